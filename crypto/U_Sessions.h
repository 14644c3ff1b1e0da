#pragma once
// The process-wide cache of logged-in PKCS#11 sessions: a later worker for the same token
// and the same caller (external session ID and page origin) signs without the PIN until the
// session is older than its key-request time-out or unused for longer than its
// last-operation time-out. Times come from a monotonic clock, so a change of the wall clock
// neither ends nor extends a session; tests replace the clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/U_PKCS11_Helpers.h"
#include "objects/QnPluginLogerBase.h"

namespace korvel {

class TWorker;

// A point on the session clock.
using TSessionTime = std::chrono::nanoseconds;
using TSessionClock = std::function<TSessionTime()>;
// Replaces the clock (an empty function restores the monotonic clock).
void SetSessionClock(TSessionClock Clock);
TSessionTime SessionNow();
// Whole seconds between two times: the absolute difference plus half a millisecond,
// truncated.
int64_t SessionSecondsBetween(TSessionTime A, TSessionTime B);

class TSession {
 public:
  // The worker's session, the serial of its token at TokenIndex, its time-outs ("Key request
  // time out", default 60; "Last operation key time out", default 5), its external session
  // ID and caller origin; created and last used now.
  explicit TSession(const TWorker& Worker);

  CK_SESSION_HANDLE Handle = 0;
  int32_t KeyRequestTimeOut = 60;
  int32_t LastOperationTimeOut = 5;
  TSessionTime Created{};
  TSessionTime LastAccess{};
  std::string TokenSerial;
  std::string ExternalSessionID;
  std::string CallerOrigin;

  bool IsExpired() const;
  // The worker's "External session ID" equals ours without regard to case.
  bool SameExternalID(const TWorker& Worker) const;
  // The same external session ID and exactly the same caller origin.
  bool SameCaller(const TWorker& Worker) const;
};

class TSessionList : public TTraceSender {
 public:
  std::string ClassName() const override { return "TSessionList"; }

  // The first session of that serial (without regard to case) and of the worker's caller;
  // -1 when none.
  int32_t IndexBySerial(const TWorker& Worker, const std::string& Serial);
  // A live session of the worker's caller for the serial (last access stamped now); a
  // session whose token is gone is dropped, an expired one closed and dropped.
  int32_t FindBySerial(TWorker& Worker, const std::string& Serial);
  // Stores the worker's session when it is logged in; its index or -1.
  int32_t SaveSession(TWorker& Worker);
  // Drops every session with that handle (no PKCS#11 call).
  void RemoveByHandle(TWorker& Worker, CK_SESSION_HANDLE Handle);
  bool CheckTokenPresent(TWorker& Worker, int32_t Index);
  int32_t Touch(TWorker& Worker, int32_t Index);

  int32_t Count();
  // A copy of the session at Index; raises Exception outside the list.
  TSession Items(int32_t Index);
  // Frees every session without a PKCS#11 call.
  void Clear();
  // Holds the list for a sequence of operations (the lock is re-entrant).
  std::unique_lock<std::recursive_mutex> Guard() { return std::unique_lock<std::recursive_mutex>(FLock); }

 private:
  void Message(TWorker& Worker, const std::string& Text);
  void Delete(int32_t Index);

  std::recursive_mutex FLock;
  std::vector<std::unique_ptr<TSession>> FItems;
};

// The one list of the process, made on first use.
TSessionList& GlobalSessionList();

// The answer of one login that the engines of a caller wait for: the logged-in session, or
// the error that ended the login (a cancelled PIN question, a wrong PIN).
struct TTokenLogin {
  bool Ok = false;
  CK_SESSION_HANDLE Session = 0;
  uint32_t ErrorCode = 0;
  uint8_t ErrorType = 0;
  std::string ErrorText;
  std::string ErrorFunction;
};

// What the engines that work on one token of a library share. A PKCS#11 login belongs to
// the application, not to a session: a logout ends it for every session on the token, so
// the login, the logout and second login of another caller, and every operation of several
// calls (a search from C_FindObjectsInit to C_FindObjectsFinal, finding or putting the
// certificate on the token, a signature) run under the token's one lock. Beside it: how
// many engines use each certificate object they found or put on the token, and the logins
// under way, one per caller, whose answer the caller's other engines wait for.
struct TTokenShare {
  std::recursive_mutex Lock;
  // Held under Lock.
  std::map<CK_OBJECT_HANDLE, int32_t> CertificateUsers;
  std::map<std::string, std::shared_future<TTokenLogin>> Logins;
  // How many times the token's login ended (a logout before another caller's login, the
  // token gone): a module may forget the handles of private objects then, so an engine
  // whose handles were found before finds them again.
  uint64_t Logouts = 0;
};
// The share of the token with Serial (compared without regard to case) of a library
// (Library: any address that stands for that library); one object for as long as anyone
// holds it.
std::shared_ptr<TTokenShare> TokenShareOf(const void* Library, const std::string& Serial);
// Unit end: the cached sessions are freed without PKCS#11 calls.
void FinalizeSessions();

}  // namespace korvel

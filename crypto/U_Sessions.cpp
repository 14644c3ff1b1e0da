#include "crypto/U_Sessions.h"

#include <charconv>
#include <cstdio>
#include <iterator>

#include "crypto/U_Worker.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

std::mutex& ClockLock() {
  static std::mutex lock;
  return lock;
}
TSessionClock& Clock() {
  static TSessionClock clock;
  return clock;
}

// A whole 32-bit number with an optional sign; Default for anything else.
int32_t IntDef(const std::string& Text, int32_t Default) {
  std::string_view s = Text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return Default;
  return v;
}

std::string HandleHex(CK_SESSION_HANDLE Handle) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(Handle));
  return buf;
}

}  // namespace

void SetSessionClock(TSessionClock NewClock) {
  std::lock_guard g(ClockLock());
  Clock() = std::move(NewClock);
}

TSessionTime SessionNow() {
  {
    std::lock_guard g(ClockLock());
    if (Clock()) return Clock()();
  }
  return std::chrono::duration_cast<TSessionTime>(std::chrono::steady_clock::now().time_since_epoch());
}

int64_t SessionSecondsBetween(TSessionTime A, TSessionTime B) {
  const TSessionTime d = A > B ? A - B : B - A;
  return std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::microseconds(500)).count();
}

// ---- TSession ------------------------------------------------------------------------------

TSession::TSession(const TWorker& Worker)
    : Handle(Worker.Session),
      KeyRequestTimeOut(IntDef(Worker.Params.GetValue("Key request time out"), 60)),
      LastOperationTimeOut(IntDef(Worker.Params.GetValue("Last operation key time out"), 5)),
      Created(SessionNow()),
      LastAccess(Created),
      ExternalSessionID(Worker.Params.GetValue("External session ID")),
      CallerOrigin(Worker.CallerOrigin) {
  if (Worker.TokenIndex >= 0 && static_cast<std::size_t>(Worker.TokenIndex) < Worker.Tokens.Count())
    TokenSerial = Worker.Tokens.Items(static_cast<std::size_t>(Worker.TokenIndex))->Serial();
}

bool TSession::IsExpired() const {
  const TSessionTime now = SessionNow();
  if (KeyRequestTimeOut == 0) return true;
  if (SessionSecondsBetween(now, Created) > KeyRequestTimeOut) return true;
  if (LastOperationTimeOut == 0) return true;
  return SessionSecondsBetween(now, LastAccess) > LastOperationTimeOut;
}

bool TSession::SameExternalID(const TWorker& Worker) const {
  return platform::SameTextAscii(ExternalSessionID, Worker.Params.GetValue("External session ID"));
}

bool TSession::SameCaller(const TWorker& Worker) const {
  return SameExternalID(Worker) && CallerOrigin == Worker.CallerOrigin;
}

// ---- TSessionList ----------------------------------------------------------------------------

void TSessionList::Message(TWorker& Worker, const std::string& Text) { Worker.LogMessage(this, "Sessions: " + Text); }

void TSessionList::Delete(int32_t Index) { FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(Index)); }

int32_t TSessionList::IndexBySerial(const TWorker& Worker, const std::string& Serial) {
  std::lock_guard g(FLock);
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (platform::SameTextAscii(FItems[i]->TokenSerial, Serial) && FItems[i]->SameCaller(Worker)) return static_cast<int32_t>(i);
  return -1;
}

int32_t TSessionList::FindBySerial(TWorker& Worker, const std::string& Serial) {
  std::lock_guard g(FLock);
  const int32_t i = IndexBySerial(Worker, Serial);
  if (i < 0) return -1;
  Message(Worker, "Found session " + HandleHex(FItems[static_cast<std::size_t>(i)]->Handle) + " by token serial!");
  if (!CheckTokenPresent(Worker, i)) return -1;
  return Touch(Worker, i);
}

bool TSessionList::CheckTokenPresent(TWorker& Worker, int32_t Index) {
  std::lock_guard g(FLock);
  const TSession& s = *FItems.at(static_cast<std::size_t>(Index));
  if (Worker.Tokens.IndexOfSerial(s.TokenSerial) >= 0) return true;
  Message(Worker, "Token removed? Deleting session " + HandleHex(s.Handle) + " from cache...");
  Delete(Index);
  return false;
}

int32_t TSessionList::Touch(TWorker& Worker, int32_t Index) {
  std::lock_guard g(FLock);
  TSession& s = *FItems.at(static_cast<std::size_t>(Index));
  if (s.IsExpired()) {
    Message(Worker, "Session " + HandleHex(s.Handle) + " timed out! Closing session...");
    const CK_SESSION_HANDLE h = s.Handle;
    Worker.CloseSession(h);
    Delete(Index);
    return -1;
  }
  Message(Worker, "Session " + HandleHex(s.Handle) + " found! Updating last access time...");
  s.LastAccess = SessionNow();
  return Index;
}

int32_t TSessionList::SaveSession(TWorker& Worker) {
  std::lock_guard g(FLock);
  if (!Worker.IsSessionValid()) return -1;
  Message(Worker, "Saving new session...");
  FItems.push_back(std::make_unique<TSession>(Worker));
  const TSession& s = *FItems.back();
  Message(Worker, "New session handle " + HandleHex(s.Handle) + ", external session {" +
                      Worker.Params.GetValue("External session ID") + "}");
  return static_cast<int32_t>(FItems.size()) - 1;
}

void TSessionList::RemoveByHandle(TWorker& Worker, CK_SESSION_HANDLE Handle) {
  std::lock_guard g(FLock);
  int32_t removed = 0;
  for (std::size_t i = FItems.size(); i-- > 0;)
    if (FItems[i]->Handle == Handle) {
      FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
      ++removed;
    }
  Message(Worker, "Removed " + std::to_string(removed) + " session(s) with handle " + std::to_string(Handle) +
                      " from cache.");
}

int32_t TSessionList::Count() {
  std::lock_guard g(FLock);
  return static_cast<int32_t>(FItems.size());
}

TSession TSessionList::Items(int32_t Index) {
  std::lock_guard g(FLock);
  if (Index < 0 || static_cast<std::size_t>(Index) >= FItems.size())
    throw Exception("Session index (" + std::to_string(Index) + ") out of bounds");
  return *FItems[static_cast<std::size_t>(Index)];
}

void TSessionList::Clear() {
  std::lock_guard g(FLock);
  FItems.clear();
}

TSessionList& GlobalSessionList() {
  static TSessionList list;
  return list;
}

void FinalizeSessions() { GlobalSessionList().Clear(); }

std::shared_ptr<TTokenShare> TokenShareOf(const void* Library, const std::string& Serial) {
  static std::mutex lock;
  static std::map<std::pair<const void*, std::string>, std::weak_ptr<TTokenShare>> shares;
  std::string key = Serial;
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::lock_guard g(lock);
  for (auto it = shares.begin(); it != shares.end();) it = it->second.expired() ? shares.erase(it) : std::next(it);
  auto& slot = shares[{Library, key}];
  std::shared_ptr<TTokenShare> share = slot.lock();
  if (!share) {
    share = std::make_shared<TTokenShare>();
    slot = share;
  }
  return share;
}

}  // namespace korvel

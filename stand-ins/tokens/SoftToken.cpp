// A software token module: the standard PKCS#11 functions the token workers call, plus the
// makers' extension functions under the names of the build (KORVEL_TOKEN_FLAVOUR: 1 the
// Rutoken names C_EX_*, 2 the JaCarta names, 3 standard names only). Tokens, objects and PIN
// counters live in the state folder (TokenState.h), so several processes see one set of
// tokens; sessions and login state belong to the process. A token may name another PKCS#11
// module (softhsm2) behind it: its object and crypto calls then go there, while the PIN
// counter stays ours.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "TokenCrypto.h"
#include "TokenKeys.h"
#include "TokenState.h"
#include "korvel/U_PKCS11_Ext.h"

#ifndef KORVEL_TOKEN_FLAVOUR
#define KORVEL_TOKEN_FLAVOUR 1
#endif

#define KORVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace korvel::tokens {
namespace {

// ---------------------------------------------------------------------------------------
// Process state

struct TSession {
  // Slot the session was opened on. Together with Generation it names one plugged-in instance of a
  // token, and SessionToken compares both with the freshly loaded state before every session call.
  CK_SLOT_ID Slot = 0;
  // Copied from the token at C_OpenSession. Once the slot's generation in the state differs, this
  // session's calls fail with CKR_DEVICE_REMOVED, and C_GetSessionInfo fails with
  // CKR_SESSION_HANDLE_INVALID.
  uint64_t Generation = 0;
  CK_FLAGS Flags = 0;
  // Session handle in the backing module, or 0 for a token without one. CloseOne closes it in the
  // backing module only when it is nonzero.
  CK_SESSION_HANDLE Backing = 0;
  // Search state for a token without a backing module. Found holds the matching handles fixed at
  // C_FindObjectsInit, and FindPos is the index of the next one C_FindObjects hands out.
  bool Finding = false;
  std::vector<CK_OBJECT_HANDLE> Found;
  size_t FindPos = 0;
  // Set by C_SignInit. SignMechanism and SignKey are read again by C_Sign, which loads the key
  // anew on each call.
  bool Signing = false;
  CK_MECHANISM_TYPE SignMechanism = 0;
  CK_OBJECT_HANDLE SignKey = 0;
  // DigestName is the name that DigestOf chose. C_Digest passes it to Digest and to DigestSize.
  bool Digesting = false;
  std::string DigestName;
};

// Library is kept only so that C_Finalize can dlclose it after calling the module's own C_Finalize
// through F.
struct TBacking {
  void* Library = nullptr;
  CK_FUNCTION_LIST* F = nullptr;
};

// Everything this process keeps between calls. C_Initialize and C_Finalize replace it with a fresh
// value, which drops all sessions and logins and restarts session handles at 1.
struct TProcess {
  bool Initialized = false;
  std::map<CK_SESSION_HANDLE, TSession> Sessions;
  CK_SESSION_HANDLE NextSession = 1;
  // Pairs of slot and generation. A login belongs to the token instance, so every session on it in
  // this process shares it, and CloseOne removes the pair when the last such session closes.
  std::set<std::pair<CK_SLOT_ID, uint64_t>> LoggedIn;
  // Keyed by module path, so each backing library is opened and initialised at most once per
  // process until C_Finalize.
  std::map<std::string, TBacking> Backings;
  // Set only by ExUseHardwareHash.
  bool HardwareHash = false;
};

// Held by every TCall for the whole exported call. It is recursive, so a thread that already holds
// it can take it again without blocking itself.
std::recursive_mutex GMutex;
TProcess G;
// Guards GBuffers on its own. NewBuffer and ExFreeBuffer take it only around the set operation.
std::mutex GBufferMutex;
std::set<const void*> GBuffers;  // buffers handed out by the extension functions
// Counts exported calls from TCall construction to destruction, including calls still waiting for
// GMutex. A nonzero value at entry means another call of this process is under way.
std::atomic<int> GInFlight{0};
// True only between a C_Initialize that asked for no locking and the next C_Finalize or
// C_Initialize.
std::atomic<bool> GCheckOverlap{false};
// Name of the call that most recently entered TCall. It is used only to name the other party in a
// VIOLATION line.
std::atomic<const char*> GCurrent{nullptr};

// Prefix of every log line, so that lines from several processes writing the same log can be told
// apart.
std::string Pid() { return std::to_string(getpid()); }

// One exported call: notes an overlap with another call of the process when the caller
// did not ask for OS locking, serialises the call and writes its line to the call log.
class TCall {
 public:
  // The counter is raised before the lock is taken. A second thread that enters while the first
  // holds GMutex therefore sees before > 0 and logs the overlap, and only then waits for the lock,
  // so the two calls still run one after the other.
  explicit TCall(const char* name) : FName(name) {
    int before = GInFlight.fetch_add(1);
    if (GCheckOverlap.load() && before > 0) {
      const char* other = GCurrent.load();
      AppendLog(Pid() + " VIOLATION " + FName + " overlaps " + (other ? other : "?") +
                " (initialised without CKF_OS_LOCKING_OK)");
    }
    GCurrent.store(name);
    FLock = std::unique_lock<std::recursive_mutex>(GMutex);
  }
  // Members are destroyed after this body runs, so the count drops while FLock still holds GMutex,
  // and the lock is released last.
  ~TCall() { GInFlight.fetch_sub(1); }
  TCall(const TCall&) = delete;
  TCall& operator=(const TCall&) = delete;

  // Sets the where part of the log line. A later Slot or Session call replaces the earlier one, as
  // C_OpenSession does when it switches from the slot to the new session handle.
  void Slot(CK_SLOT_ID s) { FWhere = " slot=" + std::to_string(s); }
  void Session(CK_SESSION_HANDLE h) { FWhere = " session=" + std::to_string(h); }
  // Appended at the end of the log line. A second Note replaces the first, so C_PKCS7Sign's error
  // note replaces its flags note.
  void Note(const std::string& n) { FNote = " " + n; }
  // Writes the call's single log line ("pid name where rv note") and passes rv through, so every
  // exit is written as return call.Done(rv). A path that returns without Done leaves no line.
  CK_RV Done(CK_RV rv) {
    AppendLog(Pid() + " " + FName + FWhere + " " + RvName(rv) + FNote);
    return rv;
  }

 private:
  std::string FName, FWhere, FNote;
  std::unique_lock<std::recursive_mutex> FLock;
};

// The fault set for a function (and slot), if any: a delay is served here, a return value
// is handed back; a fault for one call is removed from the state.
CK_RV Fault(const TState& st, const char* name, int64_t slot) {
  // Faults are tried in state order: each match serves its delay, and the first one with a non-OK
  // Rv is returned. Example: a fault with a 100 ms delay followed by a CKR_DEVICE_ERROR fault for
  // the same function makes the caller wait 100 ms and then get the error.
  for (size_t i = 0; i < st.Faults.size(); ++i) {
    const TFault& f = st.Faults[i];
    // A fault with a negative Slot matches any slot. Functions that are not tied to a slot pass
    // -1, which only faults with a negative Slot match.
    if (f.Function != name || (f.Slot >= 0 && f.Slot != slot)) continue;
    if (f.DelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(f.DelayMs));
    // A one-shot fault is removed from the shared state through Update, so the next call no longer
    // sees it. The local copy st still holds it for the rest of this loop.
    if (f.Once) {
      Update([&](TState& s) {
        // Only the first matching one-shot entry is erased, so two identical one-shot faults serve
        // two separate calls.
        for (auto it = s.Faults.begin(); it != s.Faults.end(); ++it)
          if (it->Function == f.Function && it->Slot == f.Slot && it->Once) {
            s.Faults.erase(it);
            return true;
          }
        return false;
      });
    }
    if (f.Rv != CKR_OK) return f.Rv;
  }
  return CKR_OK;
}

// PKCS#11 text fields are fixed-width, padded with spaces and not NUL-terminated; longer text is
// cut. Example: "Korvel" in the 32-byte manufacturerID becomes 6 letters followed by 26 spaces.
void Pad(unsigned char* dst, size_t n, const std::string& s) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, s.data(), std::min(n, s.size()));
}

// Inverse of Pad for labels read from a backing module. It strips trailing spaces and NULs, so a
// label padded to 32 bytes compares equal to the plain string.
std::string Trimmed(const unsigned char* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Attribute values are kept as raw bytes in host layout, as a PKCS#11 caller passes them. Ulong
// gives sizeof(CK_ULONG) bytes and Bool gives the single byte 1 or 0.
std::string Ulong(CK_ULONG v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
std::string Bool(bool b) { return std::string(1, b ? '\1' : '\0'); }

// Attributes whose value must be exactly one CK_ULONG. ParseTemplate rejects any other length, so
// TemplateUlong can memcpy the value safely; for example, a 4-byte CKA_CLASS fails where CK_ULONG
// is 8 bytes.
bool IsUlongAttribute(CK_ATTRIBUTE_TYPE t) {
  return t == CKA_CLASS || t == CKA_KEY_TYPE || t == CKA_CERTIFICATE_TYPE || t == CKA_MODULUS_BITS ||
         t == CKA_KEY_GEN_MECHANISM;
}
// Attributes whose value must be exactly one byte; ParseTemplate rejects any other length with
// CKR_ATTRIBUTE_VALUE_INVALID.
bool IsBoolAttribute(CK_ATTRIBUTE_TYPE t) {
  switch (t) {
    case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_SENSITIVE: case CKA_EXTRACTABLE:
    case CKA_ENCRYPT: case CKA_DECRYPT: case CKA_SIGN: case CKA_VERIFY: case CKA_DERIVE: case CKA_WRAP:
    case CKA_UNWRAP: case CKA_LOCAL: case CKA_ALWAYS_SENSITIVE: case CKA_NEVER_EXTRACTABLE:
    case CKA_SIGN_RECOVER: case CKA_VERIFY_RECOVER: case CKA_TRUSTED:
      return true;
    default:
      return false;
  }
}
// Parts of a private key that C_GetAttributeValue never hands out; for a private-key object it
// answers CKR_ATTRIBUTE_SENSITIVE for them.
bool IsSecretPart(CK_ATTRIBUTE_TYPE t) {
  return t == CKA_VALUE || t == CKA_PRIVATE_EXPONENT || t == CKA_PRIME_1 || t == CKA_PRIME_2 ||
         t == CKA_EXPONENT_1 || t == CKA_EXPONENT_2 || t == CKA_COEFFICIENT;
}

using TTemplate = std::map<CK_ATTRIBUTE_TYPE, std::string>;

// Copies a caller's template into a map. A type given twice keeps its last value, and a
// zero-length value becomes an empty string. A null array with a nonzero count, or a null value
// with a nonzero length, gives CKR_ARGUMENTS_BAD before anything is copied.
CK_RV ParseTemplate(CK_ATTRIBUTE_PTR p, CK_ULONG n, TTemplate& out) {
  if (n && !p) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < n; ++i) {
    if (p[i].ulValueLen && !p[i].pValue) return CKR_ARGUMENTS_BAD;
    if (IsUlongAttribute(p[i].type) && p[i].ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (IsBoolAttribute(p[i].type) && p[i].ulValueLen != 1) return CKR_ATTRIBUTE_VALUE_INVALID;
    out[p[i].type] = p[i].ulValueLen ? std::string(static_cast<const char*>(p[i].pValue), p[i].ulValueLen) : std::string();
  }
  return CKR_OK;
}

// Returns def both when the attribute is missing and when it has the wrong size, so callers pass
// as def the value that means "not given".
CK_ULONG TemplateUlong(const TTemplate& t, CK_ATTRIBUTE_TYPE a, CK_ULONG def) {
  auto it = t.find(a);
  if (it == t.end() || it->second.size() != sizeof(CK_ULONG)) return def;
  CK_ULONG v;
  std::memcpy(&v, it->second.data(), sizeof v);
  return v;
}
// Any nonzero byte counts as true; a missing attribute or one of the wrong length gives def.
bool TemplateBool(const TTemplate& t, CK_ATTRIBUTE_TYPE a, bool def) {
  auto it = t.find(a);
  return it == t.end() || it->second.size() != 1 ? def : it->second[0] != 0;
}
// Gives an empty string both for a missing attribute and for a zero-length one, so callers cannot
// tell the two apart.
std::string TemplateGet(const TTemplate& t, CK_ATTRIBUTE_TYPE a) {
  auto it = t.find(a);
  return it == t.end() ? std::string() : it->second;
}

// The mechanism set of any token whose own Mechanisms list in the state is empty.
std::vector<CK_MECHANISM_TYPE> DefaultMechanisms() {
  return {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS,      CKM_SHA_1,           CKM_SHA256,
          CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410,    CKM_GOSTR3411,       CKM_GOSTR3410_512_KEY_PAIR_GEN,
          CKM_GOSTR3410_512,          CKM_GOSTR3411_12_256, CKM_GOSTR3411_12_512};
}

// Checks a mechanism against the same list that C_GetMechanismList reports, so init calls accept
// only what the token advertises.
bool HasMechanism(const TToken& t, CK_MECHANISM_TYPE m) {
  const auto& list = t.Mechanisms.empty() ? DefaultMechanisms() : t.Mechanisms;
  return std::find(list.begin(), list.end(), m) != list.end();
}

// ---------------------------------------------------------------------------------------
// Backing module

CK_FUNCTION_LIST* BackingFor(const TToken& t, CK_RV& rv) {
  // A cached module is returned without touching rv; rv is set only on the failure paths below.
  auto it = G.Backings.find(t.BackingModule);
  if (it != G.Backings.end()) return it->second.F;
  // RTLD_NOW resolves every symbol at load time, so a broken module fails here rather than in a
  // later call. RTLD_LOCAL keeps its symbols out of the global namespace, away from this module's
  // own exported C_ names.
  void* lib = dlopen(t.BackingModule.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    rv = CKR_DEVICE_ERROR;
    return nullptr;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (!get || get(&f) != CKR_OK || !f) {
    dlclose(lib);
    rv = CKR_DEVICE_ERROR;
    return nullptr;
  }
  // The backing module is initialised with OS locking. CKR_CRYPTOKI_ALREADY_INITIALIZED is treated
  // as success, so a module already initialised in this process is still used.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV r = f->C_Initialize(&args);
  if (r != CKR_OK && r != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    dlclose(lib);
    rv = r;
    return nullptr;
  }
  // Only a module that loaded and initialised fully is cached. Every failure path closes the
  // library and reports its reason in rv, so the next call tries again from the start.
  G.Backings[t.BackingModule] = TBacking{lib, f};
  return f;
}

// Uses the PKCS#11 two-call pattern: the count first, then the IDs. Only slots with a token
// present are searched, the first one whose trimmed label equals label wins, and no match gives
// CKR_TOKEN_NOT_PRESENT.
CK_RV BackingSlot(CK_FUNCTION_LIST* f, const std::string& label, CK_SLOT_ID& slot) {
  CK_ULONG n = 0;
  CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &n);
  if (rv != CKR_OK) return rv;
  std::vector<CK_SLOT_ID> ids(n);
  if (n && (rv = f->C_GetSlotList(CK_TRUE, ids.data(), &n)) != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO ti;
    // A slot whose token info cannot be read is skipped rather than failing the whole search.
    if (f->C_GetTokenInfo(ids[i], &ti) == CKR_OK && Trimmed(ti.label, sizeof ti.label) == label) {
      slot = ids[i];
      return CKR_OK;
    }
  }
  return CKR_TOKEN_NOT_PRESENT;
}

// ---------------------------------------------------------------------------------------
// Sessions and objects

CK_RV CheckInit() { return G.Initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED; }

// The session and its token. An unplugged token (or one plugged in anew) makes its sessions
// answer CKR_SESSION_HANDLE_INVALID to C_GetSessionInfo and CKR_DEVICE_REMOVED elsewhere.
CK_RV SessionToken(CK_SESSION_HANDLE h, TState& st, TSession*& s, TToken*& t, bool infoCall = false) {
  // CheckInit runs first, so after C_Finalize every handle answers CKR_CRYPTOKI_NOT_INITIALIZED
  // rather than an invalid-handle error.
  if (CK_RV rv = CheckInit()) return rv;
  auto it = G.Sessions.find(h);
  if (it == G.Sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  s = &it->second;
  auto st_it = st.Slots.find(s->Slot);
  // A missing slot, an absent token and a changed generation all count as removal. The handle
  // itself stays in G.Sessions until it is closed.
  if (st_it == st.Slots.end() || !st_it->second.Present || st_it->second.Generation != s->Generation)
    return infoCall ? CKR_SESSION_HANDLE_INVALID : CKR_DEVICE_REMOVED;
  // t points into st, the caller's copy of the state. Changes made through it are not stored; only
  // SaveToken writes to the shared state.
  t = &st_it->second;
  return CKR_OK;
}

// A call on a session: the state read at its start, the session and its token, and the
// fault set for the function on that token's slot.
struct TSessionParts {
  // St owns the token that T points into, so St must not be reassigned while T is in use.
  TState St;
  TSession* S = nullptr;
  TToken* T = nullptr;
};
class TSessionCall : public TCall {
 public:
  // The name is kept a second time because TCall's copy is private, and Open needs it to look up
  // faults.
  explicit TSessionCall(const char* name) : TCall(name), FName(name) {}
  // Order: record the session for the log line, load the state, resolve session and token, then
  // apply the fault for that token's slot, so a fault only hits a live session. Every session
  // export calls this first and stops on any nonzero result.
  CK_RV Open(CK_SESSION_HANDLE h, bool infoCall = false) {
    Session(h);
    Parts.St = Load();
    if (CK_RV rv = SessionToken(h, Parts.St, Parts.S, Parts.T, infoCall)) return rv;
    return Fault(Parts.St, FName, static_cast<int64_t>(Parts.S->Slot));
  }
  TSessionParts Parts;

 private:
  const char* FName;
};

bool LoggedIn(const TSession& s) { return G.LoggedIn.count({s.Slot, s.Generation}) != 0; }

// An object without CKA_PRIVATE counts as public and stays visible before login.
bool Visible(const TObject& o, bool loggedIn) { return loggedIn || !o.Bool(CKA_PRIVATE, false); }

// Every attribute in the search template must be present on the object with byte-identical bytes.
// An empty template matches every object, and object attributes that are not in the template are
// ignored.
bool Matches(const TObject& o, const TTemplate& t) {
  for (auto& [type, value] : t) {
    auto it = o.Attrs.find(type);
    if (it == o.Attrs.end() || it->second != value) return false;
  }
  return true;
}

// One extra NUL byte lets text results such as certificate info be read as C strings. The pointer
// is recorded in GBuffers so that ExFreeBuffer frees only buffers made here.
CK_BYTE_PTR NewBuffer(const std::string& bytes) {
  auto* p = new unsigned char[bytes.size() + 1];
  std::memcpy(p, bytes.data(), bytes.size());
  p[bytes.size()] = 0;
  std::lock_guard<std::mutex> lock(GBufferMutex);
  GBuffers.insert(p);
  return p;
}

// Saves a changed token back into the state, as long as it is the same plugged-in token.
CK_RV SaveToken(CK_SLOT_ID slot, uint64_t generation, const std::function<CK_RV(TToken&)>& change) {
  // Update applies the change to the current shared state, not to the call's snapshot, so handles
  // and PIN counters changed by other processes meanwhile are respected. The slot is checked again
  // there because the token may have been unplugged since the call began. The result is the
  // change's own rv when Update returns true, and CKR_DEVICE_ERROR otherwise.
  CK_RV rv = CKR_OK;
  bool stored = Update([&](TState& s) {
    auto it = s.Slots.find(slot);
    if (it == s.Slots.end() || !it->second.Present || it->second.Generation != generation) {
      rv = CKR_DEVICE_REMOVED;
      return false;
    }
    rv = change(it->second);
    return rv == CKR_OK;
  });
  return stored ? rv : CKR_DEVICE_ERROR;
}

// The key behind a private key handle, ready for OpenSSL: read from its file, or an RSA key
// whose private operation is C_Sign of the backing module.
CK_RV SigningKey(TSession& s, TToken& t, CK_OBJECT_HANDLE h, std::unique_ptr<TExternalSign>& holder,
                 ossl::PKeyPtr& out) {
  // With a backing module only an RSA private key can be used: its modulus and exponent come from
  // the module, and every private operation goes back to the module's C_Sign.
  if (t.Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(t, rv);
    if (!f) return rv;
    CK_OBJECT_CLASS cls = 0;
    // The first query passes null pValue for modulus and exponent, which asks only their lengths
    // while it fills the class. The second query fetches the bytes into buffers of exactly those
    // lengths.
    CK_ATTRIBUTE a[3] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    // The backing module's CKR_OBJECT_HANDLE_INVALID is reported as CKR_KEY_HANDLE_INVALID, the
    // same result the soft path gives for a bad key handle.
    if ((rv = f->C_GetAttributeValue(s.Backing, h, a, 3)) != CKR_OK) return rv == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : rv;
    if (cls != CKO_PRIVATE_KEY) return CKR_KEY_HANDLE_INVALID;
    std::string mod(a[1].ulValueLen, '\0'), exp(a[2].ulValueLen, '\0');
    a[1].pValue = mod.data();
    a[2].pValue = exp.data();
    if ((rv = f->C_GetAttributeValue(s.Backing, h, a + 1, 2)) != CKR_OK) return rv;
    CK_SESSION_HANDLE bs = s.Backing;
    // The callback captures the function list, the backing session and the key handle by value, so
    // it can be used after this function returns. Each use runs a full C_SignInit and C_Sign pair
    // with CKM_RSA_PKCS: a size query, then the signature. The input is copied because C_Sign
    // takes a non-const pointer.
    holder = std::make_unique<TExternalSign>([f, bs, h](const std::string& in, std::string& sig) {
      CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
      if (f->C_SignInit(bs, &m, h) != CKR_OK) return false;
      CK_ULONG n = 0;
      std::string data = in;
      if (f->C_Sign(bs, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), nullptr, &n) != CKR_OK) return false;
      sig.assign(n, '\0');
      if (f->C_Sign(bs, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), reinterpret_cast<CK_BYTE_PTR>(sig.data()), &n) != CKR_OK)
        return false;
      sig.resize(n);
      return true;
    });
    // holder owns the callback and the key receives only its raw pointer. Callers therefore keep
    // holder declared next to the key for as long as the key is used, as C_Sign and the extension
    // functions do.
    out = ExternalRsaKey(mod, exp, holder.get());
    return out ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  // For a soft token the handle must name a private key that has a key file. A private object
  // hidden before login gives CKR_USER_NOT_LOGGED_IN, where PublicKeyOf would give an invalid
  // handle.
  TObject* o = t.Find(h);
  if (!o || o->Ulong(CKA_CLASS, ~0UL) != CKO_PRIVATE_KEY || o->KeyFile.empty()) return CKR_KEY_HANDLE_INVALID;
  if (!Visible(*o, LoggedIn(s))) return CKR_USER_NOT_LOGGED_IN;
  // The key is read from its file on every use; a file that cannot be parsed gives
  // CKR_DEVICE_ERROR.
  out = PrivateFromPem(ReadKeyFile(o->KeyFile));
  return out ? CKR_OK : CKR_DEVICE_ERROR;
}

// With a backing module the public key is rebuilt as RSA from modulus and exponent, without a
// class check. For a soft token it comes from the stored Spki DER, and a hidden or key-less object
// gives CKR_KEY_HANDLE_INVALID.
CK_RV PublicKeyOf(TSession& s, TToken& t, CK_OBJECT_HANDLE h, ossl::PKeyPtr& out) {
  if (t.Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(t, rv);
    if (!f) return rv;
    CK_ATTRIBUTE a[2] = {{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    if ((rv = f->C_GetAttributeValue(s.Backing, h, a, 2)) != CKR_OK) return rv == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : rv;
    std::string mod(a[0].ulValueLen, '\0'), exp(a[1].ulValueLen, '\0');
    a[0].pValue = mod.data();
    a[1].pValue = exp.data();
    // The same two-call pattern as SigningKey: the lengths first, then both values into buffers of
    // those lengths.
    if ((rv = f->C_GetAttributeValue(s.Backing, h, a, 2)) != CKR_OK) return rv;
    out = RsaPublicFromParts(mod, exp);
    return out ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  TObject* o = t.Find(h);
  if (!o || o->Spki.empty() || !Visible(*o, LoggedIn(s))) return CKR_KEY_HANDLE_INVALID;
  out = PublicFromDer(o->Spki);
  return out ? CKR_OK : CKR_DEVICE_ERROR;
}

// A wrong class gives CKR_OBJECT_HANDLE_INVALID on both paths, and on the soft path a hidden
// certificate is treated as missing. The DER must parse, or the result is CKR_FUNCTION_FAILED.
CK_RV CertificateOf(TSession& s, TToken& t, CK_OBJECT_HANDLE h, ossl::X509Ptr& out) {
  std::string der;
  if (t.Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(t, rv);
    if (!f) return rv;
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE a[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, nullptr, 0}};
    if ((rv = f->C_GetAttributeValue(s.Backing, h, a, 2)) != CKR_OK) return rv;
    if (cls != CKO_CERTIFICATE) return CKR_OBJECT_HANDLE_INVALID;
    der.assign(a[1].ulValueLen, '\0');
    a[1].pValue = der.data();
    if ((rv = f->C_GetAttributeValue(s.Backing, h, a + 1, 1)) != CKR_OK) return rv;
  } else {
    TObject* o = t.Find(h);
    if (!o || o->Ulong(CKA_CLASS, ~0UL) != CKO_CERTIFICATE || !Visible(*o, LoggedIn(s))) return CKR_OBJECT_HANDLE_INVALID;
    der = o->Get(CKA_VALUE);
  }
  out = CertFromDer(der);
  return out ? CKR_OK : CKR_FUNCTION_FAILED;
}

// ---------------------------------------------------------------------------------------
// Key generation

CK_RV GenerateSoftKeyPair(TSession& s, TToken& t, CK_MECHANISM_TYPE mech, const TTemplate& pub,
                          const TTemplate& priv, CK_OBJECT_HANDLE& hPub, CK_OBJECT_HANDLE& hPriv) {
  // Checks the templates against the mechanism, generates the key, builds both objects, checks
  // session rights, writes the private key file and then stores both objects in one Update.
  ossl::PKeyPtr key;
  CK_KEY_TYPE keyType;
  std::string gostParams, hashParams;
  if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN) {
    keyType = CKK_RSA;
    // CKA_KEY_TYPE is optional, but if either template gives it, it must match the mechanism. For
    // example, CKK_GOSTR3410 with CKM_RSA_PKCS_KEY_PAIR_GEN gives CKR_TEMPLATE_INCONSISTENT.
    if (TemplateUlong(pub, CKA_KEY_TYPE, keyType) != keyType || TemplateUlong(priv, CKA_KEY_TYPE, keyType) != keyType)
      return CKR_TEMPLATE_INCONSISTENT;
    // CKA_MODULUS_BITS is required in the public template. 2048 passes, while 256 or 8192 gives
    // CKR_KEY_SIZE_RANGE; these are the same bounds C_GetMechanismInfo reports.
    if (!pub.count(CKA_MODULUS_BITS)) return CKR_TEMPLATE_INCOMPLETE;
    CK_ULONG bits = TemplateUlong(pub, CKA_MODULUS_BITS, 0);
    if (bits < 512 || bits > 4096) return CKR_KEY_SIZE_RANGE;
    key = GenerateRsa(static_cast<int>(bits));
  } else {
    bool big = mech == CKM_GOSTR3410_512_KEY_PAIR_GEN;
    keyType = big ? CKK_GOSTR3410_512 : CKK_GOSTR3410;
    if (TemplateUlong(pub, CKA_KEY_TYPE, keyType) != keyType || TemplateUlong(priv, CKA_KEY_TYPE, keyType) != keyType)
      return CKR_TEMPLATE_INCONSISTENT;
    // Curve parameters come from the public template, or else from the private one, and are
    // required. Hash parameters come from the private template first, then the public one, and may
    // be absent.
    gostParams = TemplateGet(pub, CKA_GOSTR3410_PARAMS);
    if (gostParams.empty()) gostParams = TemplateGet(priv, CKA_GOSTR3410_PARAMS);
    if (gostParams.empty()) return CKR_TEMPLATE_INCOMPLETE;
    hashParams = TemplateGet(priv, CKA_GOSTR3411_PARAMS);
    if (hashParams.empty()) hashParams = TemplateGet(pub, CKA_GOSTR3411_PARAMS);
    std::string curve = OidFromDer(gostParams);
    std::string hash = hashParams.empty() ? std::string() : OidFromDer(hashParams);
    TKeyKind kind;
    // rfind with position 0 is a starts-with test on the curve OID string.
    bool curve512 = curve.rfind("1.2.643.7.1.2.1.2.", 0) == 0;
    // The 512 mechanism needs a curve with this prefix and either no hash or the one hash OID
    // below. The 256 mechanism refuses such curves and picks the key kind from the hash OID; any
    // other hash gives CKR_TEMPLATE_INCONSISTENT.
    if (big) {
      if (!curve512 || (!hash.empty() && hash != "1.2.643.7.1.1.2.3")) return CKR_TEMPLATE_INCONSISTENT;
      kind = TKeyKind::Gost2012_512;
    } else {
      if (curve512) return CKR_TEMPLATE_INCONSISTENT;
      if (hash == "1.2.643.7.1.1.2.2") kind = TKeyKind::Gost2012_256;
      else if (hash.empty() || hash == "1.2.643.2.2.30.1") kind = TKeyKind::Gost2001;
      else return CKR_TEMPLATE_INCONSISTENT;
    }
    // GOST support is checked only after the templates, so template errors are reported even where
    // GOST is unavailable. A curve the generator rejects gives CKR_DOMAIN_PARAMS_INVALID.
    if (!GostAvailable()) return CKR_MECHANISM_INVALID;
    key = GenerateGost(kind, curve);
    if (!key) return CKR_DOMAIN_PARAMS_INVALID;
  }
  if (!key) return CKR_FUNCTION_FAILED;

  // Both objects start from the caller's templates, and BuildKeyObjects then fills in what the
  // generated key adds.
  TObject po, ko;
  po.Attrs = pub;
  ko.Attrs = priv;
  BuildKeyObjects(key.get(), mech, keyType, gostParams, hashParams, po, ko);

  // Session rights are checked after generation but before anything is written, so a refused call
  // leaves no file and no object. The private key's CKA_PRIVATE defaults to true, so generating
  // without login is refused unless the template says otherwise.
  bool tokenObjects = po.Bool(CKA_TOKEN, false) || ko.Bool(CKA_TOKEN, false);
  if (tokenObjects && !(s.Flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
  if ((ko.Bool(CKA_PRIVATE, true) || po.Bool(CKA_PRIVATE, false)) && !LoggedIn(s)) return CKR_USER_NOT_LOGGED_IN;

  // The key file is written before the state is changed, and it is removed again if the write
  // fails or the objects cannot be stored, so no key file stays behind without its object.
  ko.KeyFile = NewKeyFileName();
  if (!WriteKeyFile(ko.KeyFile, PrivateToPem(key.get()))) {
    RemoveKeyFile(ko.KeyFile);
    return CKR_DEVICE_MEMORY;
  }
  // Handles are drawn from the token's NextHandle inside Update, public key first. Example:
  // NextHandle 7 gives public 7 and private 8, and leaves 9.
  CK_RV rv = SaveToken(s.Slot, s.Generation, [&](TToken& tok) {
    po.Handle = tok.NextHandle++;
    ko.Handle = tok.NextHandle++;
    tok.Objects.push_back(po);
    tok.Objects.push_back(ko);
    return CKR_OK;
  });
  if (rv != CKR_OK) {
    RemoveKeyFile(ko.KeyFile);
    return rv;
  }
  (void)t;
  hPub = po.Handle;
  hPriv = ko.Handle;
  return CKR_OK;
}

// Digest names by mechanism, with the parameter each accepts (empty: none checked).
bool DigestOf(CK_MECHANISM_PTR m, std::string& name, CK_RV& rv) {
  // SHA-1 and SHA-256 leave the switch to check that no parameter was given, while GOST R 34.11-94
  // returns before any parameter check. The 2012 hashes accept no parameter or the DER of their
  // own OID. An unknown mechanism returns false, which the caller turns into
  // CKR_MECHANISM_INVALID.
  std::string param = m->pParameter ? std::string(static_cast<const char*>(m->pParameter), m->ulParameterLen) : std::string();
  rv = CKR_OK;
  switch (m->mechanism) {
    case CKM_SHA_1: name = "SHA1"; break;
    case CKM_SHA256: name = "SHA256"; break;
    case CKM_GOSTR3411: name = "md_gost94"; return true;
    case CKM_GOSTR3411_12_256:
      name = "md_gost12_256";
      if (!param.empty() && OidFromDer(param) != "1.2.643.7.1.1.2.2") rv = CKR_MECHANISM_PARAM_INVALID;
      return true;
    case CKM_GOSTR3411_12_512:
      name = "md_gost12_512";
      if (!param.empty() && OidFromDer(param) != "1.2.643.7.1.1.2.3") rv = CKR_MECHANISM_PARAM_INVALID;
      return true;
    default: return false;
  }
  if (!param.empty()) rv = CKR_MECHANISM_PARAM_INVALID;
  return true;
}

// Answers the size query of C_Digest without hashing: 20 bytes for SHA1, 64 for md_gost12_512 and
// 32 for any other name.
size_t DigestSize(const std::string& name) {
  if (name == "SHA1") return 20;
  if (name == "md_gost12_512") return 64;
  return 32;
}

// Fills the output of a call with a size query: NULL asks for the size, a short buffer
// gets CKR_BUFFER_TOO_SMALL; both keep the operation going (Keep).
CK_RV Output(const std::string& data, CK_BYTE_PTR out, CK_ULONG_PTR len, bool& keep) {
  // Example: for a 32-byte result, *len 16 gives CKR_BUFFER_TOO_SMALL with *len set to 32 and keep
  // true; *len 64 copies the result, sets *len to 32 and clears keep.
  keep = false;
  if (!out) {
    *len = data.size();
    keep = true;
    return CKR_OK;
  }
  if (*len < data.size()) {
    *len = data.size();
    keep = true;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, data.data(), data.size());
  *len = data.size();
  return CKR_OK;
}

// Goes into libraryDescription in C_GetInfo, so a client can tell which name set this build
// exports.
#define KORVEL_FLAVOUR_NAME                                                             \
  (KORVEL_TOKEN_FLAVOUR == 1 ? "Soft token, Rutoken names" : KORVEL_TOKEN_FLAVOUR == 2 \
                                                                 ? "Soft token, JaCarta names" \
                                                                 : "Soft token, standard names")

}  // namespace
}  // namespace korvel::tokens

using namespace korvel::tokens;
namespace ossl = korvel::ossl;

// ===========================================================================================
// Standard functions

KORVEL_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  TCall call("C_Initialize");
  // A second C_Initialize is refused before the arguments are looked at, and the process state is
  // left untouched.
  if (G.Initialized) return call.Done(CKR_CRYPTOKI_ALREADY_INITIALIZED);
  bool locking = false;
  if (pInitArgs) {
    auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
    // pReserved must be null; any other value gives CKR_ARGUMENTS_BAD.
    if (a->pReserved) return call.Done(CKR_ARGUMENTS_BAD);
    int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) + (a->LockMutex != nullptr) +
                (a->UnlockMutex != nullptr);
    // Mutex callbacks must be given all four or none; a partial set gives CKR_ARGUMENTS_BAD.
    if (given != 0 && given != 4) return call.Done(CKR_ARGUMENTS_BAD);
    // Our own locks serve both the OS-locking request and the caller's mutex callbacks.
    locking = (a->flags & CKF_OS_LOCKING_OK) || given == 4;
    call.Note(locking ? "locking" : "no-locking");
  } else {
    call.Note("no-locking");
  }
  // When Home() returns empty the call fails before G is touched, so the module stays
  // uninitialised.
  if (Home().empty()) return call.Done(CKR_GENERAL_ERROR);
  G = TProcess();
  G.Initialized = true;
  // Overlap checking is switched on only when the caller promised not to call from several threads
  // at once.
  GCheckOverlap.store(!locking);
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  TCall call("C_Finalize");
  if (CK_RV rv = CheckInit()) return call.Done(rv);
  if (pReserved) return call.Done(CKR_ARGUMENTS_BAD);
  // Each backing module is finalised and unloaded, which also ends its sessions. Buffers in
  // GBuffers are kept, so they can still be freed after finalisation.
  for (auto& [path, b] : G.Backings) {
    b.F->C_Finalize(nullptr);
    dlclose(b.Library);
  }
  G = TProcess();
  GCheckOverlap.store(false);
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  TCall call("C_GetInfo");
  if (CK_RV rv = CheckInit()) return call.Done(rv);
  if (!pInfo) return call.Done(CKR_ARGUMENTS_BAD);
  std::memset(pInfo, 0, sizeof *pInfo);
  // The library reports Cryptoki version 2.20 and library version 2.0.
  pInfo->cryptokiVersion = {2, 20};
  Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Korvel");
  Pad(pInfo->libraryDescription, sizeof pInfo->libraryDescription, KORVEL_FLAVOUR_NAME);
  pInfo->libraryVersion = {2, 0};
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  TCall call("C_GetSlotList");
  if (CK_RV rv = CheckInit()) return call.Done(rv);
  if (!pulCount) return call.Done(CKR_ARGUMENTS_BAD);
  TState st = Load();
  // The fault is checked before the list is built, with slot -1, so only faults without a slot
  // apply here.
  if (CK_RV rv = Fault(st, "C_GetSlotList", -1)) return call.Done(rv);
  std::vector<CK_SLOT_ID> ids;
  // With tokenPresent false every slot in the state is listed, including empty ones.
  for (auto& [id, t] : st.Slots)
    if (!tokenPresent || t.Present) ids.push_back(id);
  // A null list asks only for the count; a count that is too small gets CKR_BUFFER_TOO_SMALL along
  // with the needed size.
  if (!pSlotList) {
    *pulCount = ids.size();
    return call.Done(CKR_OK);
  }
  if (*pulCount < ids.size()) {
    *pulCount = ids.size();
    return call.Done(CKR_BUFFER_TOO_SMALL);
  }
  std::copy(ids.begin(), ids.end(), pSlotList);
  *pulCount = ids.size();
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  TCall call("C_GetSlotInfo");
  call.Slot(slotID);
  if (CK_RV rv = CheckInit()) return call.Done(rv);
  if (!pInfo) return call.Done(CKR_ARGUMENTS_BAD);
  TState st = Load();
  auto it = st.Slots.find(slotID);
  // An unknown slot is refused before any fault is applied. A slot without a token still answers,
  // with CKF_TOKEN_PRESENT clear.
  if (it == st.Slots.end()) return call.Done(CKR_SLOT_ID_INVALID);
  if (CK_RV rv = Fault(st, "C_GetSlotInfo", static_cast<int64_t>(slotID))) return call.Done(rv);
  const TToken& t = it->second;
  std::memset(pInfo, 0, sizeof *pInfo);
  Pad(pInfo->slotDescription, sizeof pInfo->slotDescription, t.SlotDescription);
  Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, t.SlotManufacturer);
  pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (t.Present ? CKF_TOKEN_PRESENT : 0);
  pInfo->hardwareVersion = t.Hardware;
  pInfo->firmwareVersion = t.Firmware;
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  TCall call("C_GetTokenInfo");
  call.Slot(slotID);
  if (CK_RV rv = CheckInit()) return call.Done(rv);
  if (!pInfo) return call.Done(CKR_ARGUMENTS_BAD);
  TState st = Load();
  auto it = st.Slots.find(slotID);
  if (it == st.Slots.end()) return call.Done(CKR_SLOT_ID_INVALID);
  const TToken& t = it->second;
  // An absent token is refused with CKR_TOKEN_NOT_PRESENT before any fault is applied.
  if (!t.Present) return call.Done(CKR_TOKEN_NOT_PRESENT);
  if (CK_RV rv = Fault(st, "C_GetTokenInfo", static_cast<int64_t>(slotID))) return call.Done(rv);
  std::memset(pInfo, 0, sizeof *pInfo);
  Pad(pInfo->label, sizeof pInfo->label, t.Label);
  Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, t.Manufacturer);
  Pad(pInfo->model, sizeof pInfo->model, t.Model);
  Pad(pInfo->serialNumber, sizeof pInfo->serialNumber, t.Serial);
  // Example with RetryLimit 10: RetriesLeft 10 adds no PIN flags, 3 adds COUNT_LOW, 1 adds
  // COUNT_LOW and FINAL_TRY, and 0 adds only LOCKED.
  CK_FLAGS f = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  if (t.RetriesLeft == 0) f |= CKF_USER_PIN_LOCKED;
  else {
    if (t.RetriesLeft < t.RetryLimit) f |= CKF_USER_PIN_COUNT_LOW;
    if (t.RetriesLeft == 1) f |= CKF_USER_PIN_FINAL_TRY;
  }
  pInfo->flags = f;
  CK_ULONG sessions = 0, rw = 0;
  // Counts only this process's sessions on the current generation of the token; sessions held by
  // other processes are not counted.
  for (auto& [h, s] : G.Sessions)
    if (s.Slot == slotID && s.Generation == t.Generation) {
      ++sessions;
      if (s.Flags & CKF_RW_SESSION) ++rw;
    }
  pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  pInfo->ulSessionCount = sessions;
  pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  pInfo->ulRwSessionCount = rw;
  pInfo->ulMaxPinLen = t.MaxPin;
  pInfo->ulMinPinLen = t.MinPin;
  pInfo->ulTotalPublicMemory = t.TotalPublic;
  pInfo->ulFreePublicMemory = t.FreePublic;
  pInfo->ulTotalPrivateMemory = t.TotalPrivate;
  pInfo->ulFreePrivateMemory = t.FreePrivate;
  pInfo->hardwareVersion = t.Hardware;
  pInfo->firmwareVersion = t.Firmware;
  // An empty string fills utcTime with spaces only.
  Pad(pInfo->utcTime, sizeof pInfo->utcTime, "");
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
  TCall call("C_GetMechanismList");
  call.Slot(slotID);
  if (CK_RV rv = CheckInit()) return call.Done(rv);
  if (!pulCount) return call.Done(CKR_ARGUMENTS_BAD);
  TState st = Load();
  auto it = st.Slots.find(slotID);
  if (it == st.Slots.end()) return call.Done(CKR_SLOT_ID_INVALID);
  if (!it->second.Present) return call.Done(CKR_TOKEN_NOT_PRESENT);
  if (CK_RV rv = Fault(st, "C_GetMechanismList", static_cast<int64_t>(slotID))) return call.Done(rv);
  // Reports either the token's own list or the default one, the same choice that HasMechanism
  // makes.
  auto list = it->second.Mechanisms.empty() ? DefaultMechanisms() : it->second.Mechanisms;
  if (!pList) {
    *pulCount = list.size();
    return call.Done(CKR_OK);
  }
  if (*pulCount < list.size()) {
    *pulCount = list.size();
    return call.Done(CKR_BUFFER_TOO_SMALL);
  }
  std::copy(list.begin(), list.end(), pList);
  *pulCount = list.size();
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  TCall call("C_GetMechanismInfo");
  call.Slot(slotID);
  if (CK_RV rv = CheckInit()) return call.Done(rv);
  if (!pInfo) return call.Done(CKR_ARGUMENTS_BAD);
  TState st = Load();
  auto it = st.Slots.find(slotID);
  if (it == st.Slots.end()) return call.Done(CKR_SLOT_ID_INVALID);
  if (!it->second.Present) return call.Done(CKR_TOKEN_NOT_PRESENT);
  if (CK_RV rv = Fault(st, "C_GetMechanismInfo", static_cast<int64_t>(slotID))) return call.Done(rv);
  if (!HasMechanism(it->second, type)) return call.Done(CKR_MECHANISM_INVALID);
  *pInfo = CK_MECHANISM_INFO{0, 0, CKF_HW};
  switch (type) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN: *pInfo = {512, 4096, CKF_HW | CKF_GENERATE_KEY_PAIR}; break;
    case CKM_RSA_PKCS: *pInfo = {512, 4096, CKF_HW | CKF_SIGN}; break;
    case CKM_GOSTR3410_KEY_PAIR_GEN: *pInfo = {256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR}; break;
    case CKM_GOSTR3410_512_KEY_PAIR_GEN: *pInfo = {512, 512, CKF_HW | CKF_GENERATE_KEY_PAIR}; break;
    case CKM_GOSTR3410: *pInfo = {256, 256, CKF_HW | CKF_SIGN}; break;
    case CKM_GOSTR3410_512: *pInfo = {512, 512, CKF_HW | CKF_SIGN}; break;
    default: pInfo->flags = CKF_HW | CKF_DIGEST; break;
  }
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession) {
  TCall call("C_OpenSession");
  call.Slot(slotID);
  if (CK_RV rv = CheckInit()) return call.Done(rv);
  if (!phSession) return call.Done(CKR_ARGUMENTS_BAD);
  // CKF_SERIAL_SESSION must be set, as PKCS#11 requires; the application pointer and the notify
  // callback are ignored.
  if (!(flags & CKF_SERIAL_SESSION)) return call.Done(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  TState st = Load();
  auto it = st.Slots.find(slotID);
  if (it == st.Slots.end()) return call.Done(CKR_SLOT_ID_INVALID);
  if (!it->second.Present) return call.Done(CKR_TOKEN_NOT_PRESENT);
  if (CK_RV rv = Fault(st, "C_OpenSession", static_cast<int64_t>(slotID))) return call.Done(rv);
  TSession s;
  s.Slot = slotID;
  s.Generation = it->second.Generation;
  s.Flags = flags;
  // For a token with a backing module, a session is also opened there, on the slot whose label is
  // BackingToken and with the same flags. If that fails, no session is created here either.
  if (it->second.Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(it->second, rv);
    if (!f) return call.Done(rv);
    CK_SLOT_ID bslot;
    if ((rv = BackingSlot(f, it->second.BackingToken, bslot)) != CKR_OK) return call.Done(rv);
    if ((rv = f->C_OpenSession(bslot, flags, nullptr, nullptr, &s.Backing)) != CKR_OK) return call.Done(rv);
  }
  // Handles count up from 1 and are not reused until C_Initialize or C_Finalize resets G.
  CK_SESSION_HANDLE h = G.NextSession++;
  G.Sessions[h] = s;
  *phSession = h;
  call.Session(h);
  return call.Done(CKR_OK);
}

namespace korvel::tokens {
namespace {
// Closes the backing session if there is one, removes the session, and ends the token's login once
// no other session of the same slot and generation is left.
void CloseOne(CK_SESSION_HANDLE h, TState& st) {
  auto it = G.Sessions.find(h);
  if (it == G.Sessions.end()) return;
  TSession& s = it->second;
  auto tit = st.Slots.find(s.Slot);
  // The backing session is closed only while the slot still exists and has a backing module; any
  // error from it is ignored.
  if (s.Backing && tit != st.Slots.end() && tit->second.Backed()) {
    CK_RV rv;
    if (CK_FUNCTION_LIST* f = BackingFor(tit->second, rv)) f->C_CloseSession(s.Backing);
  }
  CK_SLOT_ID slot = s.Slot;
  uint64_t gen = s.Generation;
  G.Sessions.erase(it);
  // The last session of a token ends its login.
  bool any = false;
  for (auto& [k, v] : G.Sessions) any = any || (v.Slot == slot && v.Generation == gen);
  if (!any) G.LoggedIn.erase({slot, gen});
}
}  // namespace
}  // namespace korvel::tokens

KORVEL_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  TCall call("C_CloseSession");
  call.Session(hSession);
  if (CK_RV rv = CheckInit()) return call.Done(rv);
  if (!G.Sessions.count(hSession)) return call.Done(CKR_SESSION_HANDLE_INVALID);
  TState st = Load();
  // The count check above ensures operator[] finds an existing session here rather than inserting
  // a new one.
  if (CK_RV rv = Fault(st, "C_CloseSession", static_cast<int64_t>(G.Sessions[hSession].Slot))) return call.Done(rv);
  CloseOne(hSession, st);
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  TCall call("C_CloseAllSessions");
  call.Slot(slotID);
  if (CK_RV rv = CheckInit()) return call.Done(rv);
  TState st = Load();
  if (!st.Slots.count(slotID)) return call.Done(CKR_SLOT_ID_INVALID);
  // The handles are collected first because CloseOne erases entries from G.Sessions. Every session
  // on the slot is closed, whatever its generation.
  std::vector<CK_SESSION_HANDLE> hs;
  for (auto& [h, s] : G.Sessions)
    if (s.Slot == slotID) hs.push_back(h);
  for (auto h : hs) CloseOne(h, st);
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  TCall call("C_GetSessionInfo");
  call.Session(hSession);
  TState st = Load();
  TSession* s = nullptr;
  TToken* t = nullptr;
  // true asks SessionToken to report a removed token as CKR_SESSION_HANDLE_INVALID. pInfo is
  // checked only after the session.
  if (CK_RV rv = SessionToken(hSession, st, s, t, true)) return call.Done(rv);
  if (!pInfo) return call.Done(CKR_ARGUMENTS_BAD);
  if (CK_RV rv = Fault(st, "C_GetSessionInfo", static_cast<int64_t>(s->Slot))) return call.Done(rv);
  bool rw = s->Flags & CKF_RW_SESSION;
  pInfo->slotID = s->Slot;
  // The state comes from the shared per-token login and the session's own read-write flag, for
  // example a logged-in read-only session gives CKS_RO_USER_FUNCTIONS.
  pInfo->state = LoggedIn(*s) ? (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                              : (rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION);
  pInfo->flags = s->Flags;
  pInfo->ulDeviceError = 0;
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  TSessionCall call("C_Login");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (userType != CKU_USER) return call.Done(CKR_USER_TYPE_INVALID);
  if (LoggedIn(*s)) return call.Done(CKR_USER_ALREADY_LOGGED_IN);
  if (!pPin && ulPinLen) return call.Done(CKR_ARGUMENTS_BAD);
  // The PIN length is checked against the token's limits before the counter is touched, so a PIN
  // of the wrong length costs no retry.
  if (ulPinLen < t->MinPin || ulPinLen > t->MaxPin) return call.Done(CKR_PIN_LEN_RANGE);
  std::string pin(reinterpret_cast<const char*>(pPin), ulPinLen);
  bool wrong = false;
  // The counter is changed on the shared state. A locked token gives CKR_PIN_LOCKED, a wrong PIN
  // takes one retry, and a right one restores the limit. Example with limit 3: two wrong PINs
  // leave 1, and then a right one brings it back to 3.
  CK_RV rv = SaveToken(s->Slot, s->Generation, [&](TToken& tok) {
    if (tok.RetriesLeft == 0) return CKR_PIN_LOCKED;
    if (!PinMatches(tok, pin)) {
      wrong = true;
      --tok.RetriesLeft;
    } else {
      tok.RetriesLeft = tok.RetryLimit;
    }
    return CKR_OK;
  });
  // The change returns CKR_OK for a wrong PIN so that the lowered counter is stored, and only
  // afterwards is the result turned into CKR_PIN_INCORRECT.
  if (rv == CKR_OK && wrong) rv = CKR_PIN_INCORRECT;
  // The local copy of the PIN is cleared on every path before the call returns.
  std::fill(pin.begin(), pin.end(), '\0');
  if (rv != CKR_OK) return call.Done(rv);
  // The backing module is logged in only after this module's own check passed;
  // CKR_USER_ALREADY_LOGGED_IN from it counts as success.
  if (t->Backed()) {
    CK_RV brv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(*t, brv);
    if (!f) return call.Done(brv);
    brv = f->C_Login(s->Backing, CKU_USER, pPin, ulPinLen);
    if (brv != CKR_OK && brv != CKR_USER_ALREADY_LOGGED_IN) return call.Done(brv);
  }
  G.LoggedIn.insert({s->Slot, s->Generation});
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  TSessionCall call("C_Logout");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (!LoggedIn(*s)) return call.Done(CKR_USER_NOT_LOGGED_IN);
  if (t->Backed()) {
    CK_RV brv = CKR_OK;
    if (CK_FUNCTION_LIST* f = BackingFor(*t, brv)) f->C_Logout(s->Backing);
  }
  G.LoggedIn.erase({s->Slot, s->Generation});
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                   CK_OBJECT_HANDLE_PTR phObject) {
  TSessionCall call("C_CreateObject");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (!phObject) return call.Done(CKR_ARGUMENTS_BAD);
  TTemplate tpl;
  if (CK_RV rv = ParseTemplate(pTemplate, ulCount, tpl)) return call.Done(rv);
  if (!tpl.count(CKA_CLASS)) return call.Done(CKR_TEMPLATE_INCOMPLETE);
  CK_OBJECT_CLASS cls = TemplateUlong(tpl, CKA_CLASS, ~0UL);
  // Only data, certificate and public-key objects can be created; any other class gives
  // CKR_TEMPLATE_INCONSISTENT.
  if (cls != CKO_DATA && cls != CKO_CERTIFICATE && cls != CKO_PUBLIC_KEY) return call.Done(CKR_TEMPLATE_INCONSISTENT);
  if (cls == CKO_CERTIFICATE) {
    // The certificate type defaults to X.509 and any other value is refused. A missing CKA_VALUE
    // gives CKR_TEMPLATE_INCOMPLETE, and one that does not parse gives
    // CKR_ATTRIBUTE_VALUE_INVALID.
    if (TemplateUlong(tpl, CKA_CERTIFICATE_TYPE, CKC_X_509) != CKC_X_509) return call.Done(CKR_TEMPLATE_INCONSISTENT);
    ossl::X509Ptr x = CertFromDer(TemplateGet(tpl, CKA_VALUE));
    if (!x) return call.Done(tpl.count(CKA_VALUE) ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_TEMPLATE_INCOMPLETE);
    tpl[CKA_CERTIFICATE_TYPE] = Ulong(CKC_X_509);
    // The certificate template of the workers carries no subject: it is taken from the DER.
    if (!tpl.count(CKA_SUBJECT)) tpl[CKA_SUBJECT] = CertSubjectDer(x.get());
    // Issuer and serial are derived only for soft tokens; with a backing module the template goes
    // on as it is, apart from the subject.
    if (!t->Backed()) {
      if (!tpl.count(CKA_ISSUER)) tpl[CKA_ISSUER] = CertIssuerDer(x.get());
      if (!tpl.count(CKA_SERIAL_NUMBER)) tpl[CKA_SERIAL_NUMBER] = CertSerialDer(x.get());
    }
  }
  bool isToken = TemplateBool(tpl, CKA_TOKEN, false);
  bool isPrivate = TemplateBool(tpl, CKA_PRIVATE, cls == CKO_PRIVATE_KEY);
  // Token objects need a read-write session, and private objects need a logged-in token.
  if (isToken && !(s->Flags & CKF_RW_SESSION)) return call.Done(CKR_SESSION_READ_ONLY);
  if (isPrivate && !LoggedIn(*s)) return call.Done(CKR_USER_NOT_LOGGED_IN);
  if (t->Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(*t, rv);
    if (!f) return call.Done(rv);
    std::vector<CK_ATTRIBUTE> attrs;
    for (auto& [type, value] : tpl)
      attrs.push_back({type, value.empty() ? nullptr : const_cast<char*>(value.data()), value.size()});
    return call.Done(f->C_CreateObject(s->Backing, attrs.data(), attrs.size(), phObject));
  }
  TObject o;
  o.Attrs = tpl;
  // CKA_TOKEN and CKA_PRIVATE are always stored, as one byte each, so a search on either also
  // matches objects created without them.
  o.Attrs[CKA_TOKEN] = Bool(isToken);
  o.Attrs[CKA_PRIVATE] = Bool(isPrivate);
  CK_RV rv = SaveToken(s->Slot, s->Generation, [&](TToken& tok) {
    o.Handle = tok.NextHandle++;
    tok.Objects.push_back(o);
    return CKR_OK;
  });
  if (rv == CKR_OK) *phObject = o.Handle;
  return call.Done(rv);
}

KORVEL_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  TSessionCall call("C_DestroyObject");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (t->Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(*t, rv);
    return call.Done(f ? f->C_DestroyObject(s->Backing, hObject) : rv);
  }
  TObject* o = t->Find(hObject);
  // Visibility is checked on the call's snapshot, so a hidden private object answers as if it did
  // not exist.
  if (!o || !Visible(*o, LoggedIn(*s))) return call.Done(CKR_OBJECT_HANDLE_INVALID);
  if (o->Bool(CKA_TOKEN, false) && !(s->Flags & CKF_RW_SESSION)) return call.Done(CKR_SESSION_READ_ONLY);
  std::string keyFile;
  // The object is looked up again in the current state because another process may have removed it
  // meanwhile. Its key file is deleted only after the state has been saved.
  CK_RV rv = SaveToken(s->Slot, s->Generation, [&](TToken& tok) {
    auto it = std::find_if(tok.Objects.begin(), tok.Objects.end(), [&](const TObject& x) { return x.Handle == hObject; });
    if (it == tok.Objects.end()) return CKR_OBJECT_HANDLE_INVALID;
    keyFile = it->KeyFile;
    tok.Objects.erase(it);
    return CKR_OK;
  });
  if (rv == CKR_OK && !keyFile.empty()) RemoveKeyFile(keyFile);
  return call.Done(rv);
}

KORVEL_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                        CK_ULONG ulCount) {
  TSessionCall call("C_GetAttributeValue");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (ulCount && !pTemplate) return call.Done(CKR_ARGUMENTS_BAD);
  if (t->Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(*t, rv);
    return call.Done(f ? f->C_GetAttributeValue(s->Backing, hObject, pTemplate, ulCount) : rv);
  }
  TObject* o = t->Find(hObject);
  if (!o || !Visible(*o, LoggedIn(*s))) return call.Done(CKR_OBJECT_HANDLE_INVALID);
  // For a private key the secret parts are refused; public attributes such as CKA_MODULUS are
  // still answered.
  bool secret = o->Ulong(CKA_CLASS, ~0UL) == CKO_PRIVATE_KEY;
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& a = pTemplate[i];
    // CKR_ATTRIBUTE_SENSITIVE overrides any earlier result, while the other errors only replace
    // CKR_OK, so it wins over them. Every entry is still processed. Example: a sensitive part,
    // then a missing type, gives CKR_ATTRIBUTE_SENSITIVE with both lengths marked unavailable.
    if (secret && IsSecretPart(a.type)) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_ATTRIBUTE_SENSITIVE;
      continue;
    }
    auto it = o->Attrs.find(a.type);
    if (it == o->Attrs.end()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (result == CKR_OK) result = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    // A null pValue asks only for the length, and a buffer that is too short leaves its length
    // marked unavailable.
    if (!a.pValue) {
      a.ulValueLen = it->second.size();
    } else if (a.ulValueLen < it->second.size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (result == CKR_OK) result = CKR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(a.pValue, it->second.data(), it->second.size());
      a.ulValueLen = it->second.size();
    }
  }
  return call.Done(result);
}

KORVEL_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  TSessionCall call("C_FindObjectsInit");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (s->Finding) return call.Done(CKR_OPERATION_ACTIVE);
  if (ulCount && !pTemplate) return call.Done(CKR_ARGUMENTS_BAD);
  if (t->Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(*t, rv);
    if (!f) return call.Done(rv);
    rv = f->C_FindObjectsInit(s->Backing, pTemplate, ulCount);
    if (rv == CKR_OK) s->Finding = true;
    return call.Done(rv);
  }
  // Unlike ParseTemplate there is no size check here, and a null pValue searches for an empty
  // value.
  TTemplate tpl;
  for (CK_ULONG i = 0; i < ulCount; ++i)
    tpl[pTemplate[i].type] = pTemplate[i].pValue ? std::string(static_cast<const char*>(pTemplate[i].pValue), pTemplate[i].ulValueLen) : std::string();
  s->Found.clear();
  bool in = LoggedIn(*s);
  // The matching handles are fixed now: objects created or destroyed later do not change what
  // C_FindObjects returns.
  for (auto& o : t->Objects)
    if (Visible(o, in) && Matches(o, tpl)) s->Found.push_back(o.Handle);
  s->FindPos = 0;
  s->Finding = true;
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                                  CK_ULONG_PTR pulObjectCount) {
  TSessionCall call("C_FindObjects");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (!s->Finding) return call.Done(CKR_OPERATION_NOT_INITIALIZED);
  if (!pulObjectCount || (ulMaxObjectCount && !phObject)) return call.Done(CKR_ARGUMENTS_BAD);
  if (t->Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(*t, rv);
    return call.Done(f ? f->C_FindObjects(s->Backing, phObject, ulMaxObjectCount, pulObjectCount) : rv);
  }
  // Example: with 5 matches and a maximum of 2, successive calls return 2, 2, 1 and then 0
  // handles.
  CK_ULONG n = 0;
  while (n < ulMaxObjectCount && s->FindPos < s->Found.size()) phObject[n++] = s->Found[s->FindPos++];
  *pulObjectCount = n;
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  TSessionCall call("C_FindObjectsFinal");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (!s->Finding) return call.Done(CKR_OPERATION_NOT_INITIALIZED);
  // The search ends here even when the backing module's C_FindObjectsFinal then fails.
  s->Finding = false;
  s->Found.clear();
  if (t->Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(*t, rv);
    return call.Done(f ? f->C_FindObjectsFinal(s->Backing) : rv);
  }
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                      CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                      CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  TSessionCall call("C_GenerateKeyPair");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (!pMechanism || !phPublicKey || !phPrivateKey) return call.Done(CKR_ARGUMENTS_BAD);
  CK_MECHANISM_TYPE m = pMechanism->mechanism;
  call.Note("mechanism=" + RvName(m));
  // The mechanism must be in the token's list and be one of the three pair generators.
  if (!HasMechanism(*t, m) || (m != CKM_RSA_PKCS_KEY_PAIR_GEN && m != CKM_GOSTR3410_KEY_PAIR_GEN &&
                               m != CKM_GOSTR3410_512_KEY_PAIR_GEN))
    return call.Done(CKR_MECHANISM_INVALID);
  if (t->Backed()) {
    // With a backing module only RSA generation is passed on.
    if (m != CKM_RSA_PKCS_KEY_PAIR_GEN) return call.Done(CKR_MECHANISM_INVALID);
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(*t, rv);
    if (!f) return call.Done(rv);
    // Private keys never leave the token, whatever the template says.
    if (ulPrivateKeyAttributeCount && !pPrivateKeyTemplate) return call.Done(CKR_ARGUMENTS_BAD);
    // The forced values are static, so the pointers pushed below stay valid after this block ends.
    static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::vector<CK_ATTRIBUTE> priv;
    // The caller's CKA_SENSITIVE and CKA_EXTRACTABLE are dropped and replaced, so the backing
    // module always gets true and false for them.
    for (CK_ULONG i = 0; i < ulPrivateKeyAttributeCount; ++i)
      if (pPrivateKeyTemplate[i].type != CKA_SENSITIVE && pPrivateKeyTemplate[i].type != CKA_EXTRACTABLE)
        priv.push_back(pPrivateKeyTemplate[i]);
    priv.push_back({CKA_SENSITIVE, &yes, 1});
    priv.push_back({CKA_EXTRACTABLE, &no, 1});
    return call.Done(f->C_GenerateKeyPair(s->Backing, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                          priv.data(), priv.size(), phPublicKey, phPrivateKey));
  }
  TTemplate pub, priv;
  if (CK_RV rv = ParseTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount, pub)) return call.Done(rv);
  if (CK_RV rv = ParseTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, priv)) return call.Done(rv);
  return call.Done(GenerateSoftKeyPair(*s, *t, m, pub, priv, *phPublicKey, *phPrivateKey));
}

KORVEL_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  TSessionCall call("C_DigestInit");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (!pMechanism) return call.Done(CKR_ARGUMENTS_BAD);
  if (s->Digesting) return call.Done(CKR_OPERATION_ACTIVE);
  if (t->Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(*t, rv);
    if (!f) return call.Done(rv);
    rv = f->C_DigestInit(s->Backing, pMechanism);
    // The digest operation counts as started only when the backing module accepted it.
    s->Digesting = rv == CKR_OK;
    return call.Done(rv);
  }
  std::string name;
  CK_RV prv;
  // The mechanism must be in the token's list and known to DigestOf; a parameter error found by
  // DigestOf is reported after that check.
  if (!HasMechanism(*t, pMechanism->mechanism) || !DigestOf(pMechanism, name, prv)) return call.Done(CKR_MECHANISM_INVALID);
  if (prv != CKR_OK) return call.Done(prv);
  s->Digesting = true;
  s->DigestName = name;
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                             CK_ULONG_PTR pulDigestLen) {
  TSessionCall call("C_Digest");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (!s->Digesting) return call.Done(CKR_OPERATION_NOT_INITIALIZED);
  // Bad arguments end the digest operation, as PKCS#11 requires for single-part calls.
  if (!pulDigestLen || (ulDataLen && !pData)) {
    s->Digesting = false;
    return call.Done(CKR_ARGUMENTS_BAD);
  }
  if (t->Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(*t, rv);
    if (!f) return call.Done(rv);
    rv = f->C_Digest(s->Backing, pData, ulDataLen, pDigest, pulDigestLen);
    // The backing operation stays active only after a size query or CKR_BUFFER_TOO_SMALL.
    if (!(rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !pDigest))) s->Digesting = false;
    return call.Done(rv);
  }
  std::string out;
  // A size query is answered from DigestSize without hashing. The data is hashed in one go only
  // once an output buffer is given.
  if (!pDigest) {
    *pulDigestLen = DigestSize(s->DigestName);
    return call.Done(CKR_OK);
  }
  if (!Digest(s->DigestName, std::string(reinterpret_cast<const char*>(pData), ulDataLen), out)) {
    s->Digesting = false;
    return call.Done(CKR_FUNCTION_FAILED);
  }
  bool keep;
  CK_RV rv = Output(out, pDigest, pulDigestLen, keep);
  // The operation stays active only when Output says the caller must call again with a larger
  // buffer.
  s->Digesting = keep;
  return call.Done(rv);
}

KORVEL_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  TSessionCall call("C_SignInit");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (!pMechanism) return call.Done(CKR_ARGUMENTS_BAD);
  if (s->Signing) return call.Done(CKR_OPERATION_ACTIVE);
  if (t->Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(*t, rv);
    if (!f) return call.Done(rv);
    rv = f->C_SignInit(s->Backing, pMechanism, hKey);
    s->Signing = rv == CKR_OK;
    return call.Done(rv);
  }
  CK_MECHANISM_TYPE m = pMechanism->mechanism;
  if (!HasMechanism(*t, m) || (m != CKM_RSA_PKCS && m != CKM_GOSTR3410 && m != CKM_GOSTR3410_512))
    return call.Done(CKR_MECHANISM_INVALID);
  // None of the three sign mechanisms takes a parameter.
  if (pMechanism->pParameter || pMechanism->ulParameterLen) return call.Done(CKR_MECHANISM_PARAM_INVALID);
  TObject* o = t->Find(hKey);
  // Handle checks mirror SigningKey: a missing object or one of the wrong class gives
  // CKR_KEY_HANDLE_INVALID, and a hidden private key gives CKR_USER_NOT_LOGGED_IN.
  if (!o || o->Ulong(CKA_CLASS, ~0UL) != CKO_PRIVATE_KEY) return call.Done(CKR_KEY_HANDLE_INVALID);
  if (!Visible(*o, LoggedIn(*s))) return call.Done(CKR_USER_NOT_LOGGED_IN);
  CK_KEY_TYPE kt = o->Ulong(CKA_KEY_TYPE, ~0UL);
  // Each mechanism fits exactly one key type; for example, CKM_RSA_PKCS with a GOST key gives
  // CKR_KEY_TYPE_INCONSISTENT.
  bool fits = (m == CKM_RSA_PKCS && kt == CKK_RSA) || (m == CKM_GOSTR3410 && kt == CKK_GOSTR3410) ||
              (m == CKM_GOSTR3410_512 && kt == CKK_GOSTR3410_512);
  if (!fits) return call.Done(CKR_KEY_TYPE_INCONSISTENT);
  s->Signing = true;
  s->SignMechanism = m;
  s->SignKey = hKey;
  return call.Done(CKR_OK);
}

KORVEL_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                           CK_ULONG_PTR pulSignatureLen) {
  TSessionCall call("C_Sign");
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (!s->Signing) return call.Done(CKR_OPERATION_NOT_INITIALIZED);
  if (!pulSignatureLen || (ulDataLen && !pData)) {
    s->Signing = false;
    return call.Done(CKR_ARGUMENTS_BAD);
  }
  if (t->Backed()) {
    CK_RV rv = CKR_OK;
    CK_FUNCTION_LIST* f = BackingFor(*t, rv);
    if (!f) return call.Done(rv);
    rv = f->C_Sign(s->Backing, pData, ulDataLen, pSignature, pulSignatureLen);
    if (!(rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !pSignature))) s->Signing = false;
    return call.Done(rv);
  }
  std::unique_ptr<TExternalSign> holder;
  ossl::PKeyPtr key;
  // The key is loaded anew on each C_Sign, so a key destroyed after C_SignInit fails here and ends
  // the operation.
  if (CK_RV rv = SigningKey(*s, *t, s->SignKey, holder, key)) {
    s->Signing = false;
    return call.Done(rv);
  }
  size_t size = SignatureSize(key.get());
  // GOST signing takes a digest of exactly 32 or 64 bytes. RSA PKCS#1 v1.5 needs 11 bytes of
  // padding, so a 2048-bit key with a 256-byte signature accepts up to 245 bytes of data.
  size_t need = s->SignMechanism == CKM_GOSTR3410 ? 32 : s->SignMechanism == CKM_GOSTR3410_512 ? 64 : 0;
  if ((need && ulDataLen != need) || (!need && ulDataLen + 11 > size)) {
    s->Signing = false;
    return call.Done(CKR_DATA_LEN_RANGE);
  }
  // A size query and a short buffer both leave the operation active, so the caller can call again
  // with a larger buffer.
  if (!pSignature) {
    *pulSignatureLen = size;
    return call.Done(CKR_OK);
  }
  if (*pulSignatureLen < size) {
    *pulSignatureLen = size;
    return call.Done(CKR_BUFFER_TOO_SMALL);
  }
  std::string sig;
  // The operation ends before signing, so a failed signature also ends it.
  s->Signing = false;
  if (!SignRaw(key.get(), std::string(reinterpret_cast<const char*>(pData), ulDataLen), sig)) return call.Done(CKR_FUNCTION_FAILED);
  bool keep;
  return call.Done(Output(sig, pSignature, pulSignatureLen, keep));
}

// ===========================================================================================
// Extension functions

namespace korvel::tokens {
namespace {

[[maybe_unused]] CK_RV ExGetTokenInfoExtended(CK_SLOT_ID slotID, CK_TOKEN_INFO_EXTENDED_PTR pInfo) {
  TCall call("C_EX_GetTokenInfoExtended");
  call.Slot(slotID);
  if (CK_RV rv = CheckInit()) return call.Done(rv);
  // The caller must set ulSizeofThisStructure to the exact size of the structure.
  if (!pInfo || pInfo->ulSizeofThisStructure != sizeof(CK_TOKEN_INFO_EXTENDED)) return call.Done(CKR_ARGUMENTS_BAD);
  TState st = Load();
  auto it = st.Slots.find(slotID);
  if (it == st.Slots.end()) return call.Done(CKR_SLOT_ID_INVALID);
  if (!it->second.Present) return call.Done(CKR_TOKEN_NOT_PRESENT);
  if (CK_RV rv = Fault(st, "C_EX_GetTokenInfoExtended", static_cast<int64_t>(slotID))) return call.Done(rv);
  const TToken& t = it->second;
  const TExtended& e = t.Extended;
  std::memset(pInfo, 0, sizeof *pInfo);
  pInfo->ulSizeofThisStructure = sizeof *pInfo;
  pInfo->ulTokenType = e.TokenType;
  pInfo->ulProtocolNumber = e.ProtocolNumber;
  pInfo->ulMicrocodeNumber = e.MicrocodeNumber;
  pInfo->ulOrderNumber = e.OrderNumber;
  pInfo->flags = e.Flags;
  pInfo->ulMaxAdminPinLen = e.MaxAdminPin;
  pInfo->ulMinAdminPinLen = e.MinAdminPin;
  pInfo->ulMaxUserPinLen = t.MaxPin;
  pInfo->ulMinUserPinLen = t.MinPin;
  pInfo->ulMaxAdminRetryCount = e.MaxAdminRetry;
  pInfo->ulAdminRetryCountLeft = e.AdminRetriesLeft;
  pInfo->ulMaxUserRetryCount = t.RetryLimit;
  pInfo->ulUserRetryCountLeft = t.RetriesLeft;
  // The serial number and ATR are cut to the fixed fields, and ulATRLen reports the number of
  // bytes actually copied.
  std::memcpy(pInfo->serialNumber, e.SerialBytes.data(), std::min(e.SerialBytes.size(), sizeof pInfo->serialNumber));
  pInfo->ulTotalMemory = e.TotalMemory;
  pInfo->ulFreeMemory = e.FreeMemory;
  std::memcpy(pInfo->ATR, e.Atr.data(), std::min(e.Atr.size(), sizeof pInfo->ATR));
  pInfo->ulATRLen = std::min(e.Atr.size(), sizeof pInfo->ATR);
  pInfo->ulTokenClass = e.TokenClass;
  pInfo->ulBatteryVoltage = e.BatteryVoltage;
  pInfo->ulBodyColor = e.BodyColor;
  pInfo->ulFirmwareChecksum = e.FirmwareChecksum;
  return call.Done(CKR_OK);
}

// Frees only buffers that NewBuffer registered. A null pointer, a buffer from elsewhere or a
// second free gives CKR_ARGUMENTS_BAD. No CheckInit runs, so buffers can still be freed after
// C_Finalize.
[[maybe_unused]] CK_RV ExFreeBuffer(const char* name, CK_BYTE_PTR pBuffer) {
  TCall call(name);
  if (!pBuffer) return call.Done(CKR_ARGUMENTS_BAD);
  {
    std::lock_guard<std::mutex> lock(GBufferMutex);
    if (!GBuffers.erase(pBuffer)) {
      call.Note("foreign or already freed buffer");
      return call.Done(CKR_ARGUMENTS_BAD);
    }
  }
  // delete[] matches the new[] in NewBuffer and runs after the buffer lock has been released.
  delete[] pBuffer;
  return call.Done(CKR_OK);
}

[[maybe_unused]] CK_RV ExGetCertificateInfoText(const char* name, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hCert, CK_CHAR_PTR* pInfo,
                               CK_ULONG_PTR pulInfoLength) {
  TSessionCall call(name);
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  if (!pInfo || !pulInfoLength) return call.Done(CKR_ARGUMENTS_BAD);
  ossl::X509Ptr x;
  if (CK_RV rv = CertificateOf(*s, *t, hCert, x)) return call.Done(rv);
  // The returned length leaves out the extra NUL byte. The caller frees the text with the
  // flavour's free-buffer function.
  std::string text = CertInfoText(x.get());
  *pInfo = NewBuffer(text);
  *pulInfoLength = text.size();
  return call.Done(CKR_OK);
}

[[maybe_unused]] CK_RV ExPKCS7Sign(const char* name, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLength,
                  CK_OBJECT_HANDLE hCert, CK_BYTE_PTR* ppEnvelope, CK_ULONG_PTR pEnvelopeLength, CK_OBJECT_HANDLE hPrivKey,
                  CK_OBJECT_HANDLE_PTR phCertificates, CK_ULONG ulCertificatesLength, CK_ULONG flags) {
  TSessionCall call(name);
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  // Any flag bit outside the three known ones gives CKR_ARGUMENTS_BAD.
  if (!ppEnvelope || !pEnvelopeLength || (ulDataLength && !pData) || (ulCertificatesLength && !phCertificates) ||
      (flags & ~(PKCS7_DETACHED_SIGNATURE | PKCS7_HARDWARE_HASH | PKCS7_CHECK_CERT_VALIDITY)))
    return call.Done(CKR_ARGUMENTS_BAD);
  call.Note("flags=" + std::to_string(flags));
  ossl::X509Ptr cert;
  if (CK_RV rv = CertificateOf(*s, *t, hCert, cert)) return call.Done(rv);
  if ((flags & PKCS7_CHECK_CERT_VALIDITY) && !CertCurrentlyValid(cert.get())) {
    call.Note("certificate outside its validity");
    return call.Done(CKR_FUNCTION_FAILED);
  }
  std::vector<ossl::X509Ptr> extra;
  // Extra certificates go through CertificateOf under the same rules as the signer's certificate;
  // the first failure ends the call.
  for (CK_ULONG i = 0; i < ulCertificatesLength; ++i) {
    ossl::X509Ptr x;
    if (CK_RV rv = CertificateOf(*s, *t, phCertificates[i], x)) return call.Done(rv);
    extra.push_back(std::move(x));
  }
  std::unique_ptr<TExternalSign> holder;
  ossl::PKeyPtr key;
  if (CK_RV rv = SigningKey(*s, *t, hPrivKey, holder, key)) return call.Done(rv);
  std::vector<X509*> extraRaw;
  for (auto& x : extra) extraRaw.push_back(x.get());
  std::string out, error;
  if (!CmsSign(key.get(), cert.get(), extraRaw, std::string(reinterpret_cast<const char*>(pData), ulDataLength),
               flags & PKCS7_DETACHED_SIGNATURE, out, error)) {
    call.Note(error);
    return call.Done(CKR_FUNCTION_FAILED);
  }
  *ppEnvelope = NewBuffer(out);
  *pEnvelopeLength = out.size();
  return call.Done(CKR_OK);
}

[[maybe_unused]] CK_RV ExCreateCSR(const char* name, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hPublicKey, CK_CHAR_PTR* dn,
                  CK_ULONG dnLength, CK_BYTE_PTR* pCsr, CK_ULONG_PTR pulCsrLength, CK_OBJECT_HANDLE hPrivKey,
                  CK_CHAR_PTR* pAttributes, CK_ULONG ulAttributesLength, CK_CHAR_PTR* pExtensions,
                  CK_ULONG ulExtensionsLength) {
  TSessionCall call(name);
  if (CK_RV rv = call.Open(hSession)) return call.Done(rv);
  auto& [st, s, t] = call.Parts;
  // dn and the extensions are flat arrays of name and value pairs, so their lengths must be even;
  // dnLength 4 gives two subject entries. A null entry in either array gives CKR_ARGUMENTS_BAD.
  if (!pCsr || !pulCsrLength || !dn || dnLength == 0 || dnLength % 2 || ulExtensionsLength % 2 ||
      (ulExtensionsLength && !pExtensions) || (ulAttributesLength && !pAttributes))
    return call.Done(CKR_ARGUMENTS_BAD);
  std::vector<std::pair<std::string, std::string>> subject, exts;
  for (CK_ULONG i = 0; i < dnLength; i += 2) {
    if (!dn[i] || !dn[i + 1]) return call.Done(CKR_ARGUMENTS_BAD);
    subject.emplace_back(reinterpret_cast<const char*>(dn[i]), reinterpret_cast<const char*>(dn[i + 1]));
  }
  for (CK_ULONG i = 0; i < ulExtensionsLength; i += 2) {
    if (!pExtensions[i] || !pExtensions[i + 1]) return call.Done(CKR_ARGUMENTS_BAD);
    exts.emplace_back(reinterpret_cast<const char*>(pExtensions[i]), reinterpret_cast<const char*>(pExtensions[i + 1]));
  }
  ossl::PKeyPtr pub;
  // The public key is resolved before the signing key. With a backing module, both work only for
  // RSA.
  if (CK_RV rv = PublicKeyOf(*s, *t, hPublicKey, pub)) return call.Done(rv);
  std::unique_ptr<TExternalSign> holder;
  ossl::PKeyPtr key;
  if (CK_RV rv = SigningKey(*s, *t, hPrivKey, holder, key)) return call.Done(rv);
  std::string out, error;
  if (!MakeCsr(pub.get(), key.get(), subject, exts, out, error)) {
    call.Note(error);
    return call.Done(CKR_FUNCTION_FAILED);
  }
  *pCsr = NewBuffer(out);
  *pulCsrLength = out.size();
  return call.Done(CKR_OK);
}

[[maybe_unused]] CK_RV ExUseHardwareHash(int on) {
  TCall call("useHardwareHash");
  call.Note(on ? "on" : "off");
  if (CK_RV rv = CheckInit()) return call.Done(rv);
  TState st = Load();
  if (CK_RV rv = Fault(st, "useHardwareHash", -1)) return call.Done(rv);
  // The flag is kept per process and reset by C_Initialize and C_Finalize.
  G.HardwareHash = on != 0;
  return call.Done(CKR_OK);
}

}  // namespace
}  // namespace korvel::tokens

#if KORVEL_TOKEN_FLAVOUR == 1
// Each wrapper passes its exported name, so the call log shows the name the client used.
KORVEL_EXPORT CK_RV C_EX_GetTokenInfoExtended(CK_SLOT_ID slotID, CK_TOKEN_INFO_EXTENDED_PTR pInfo) {
  return ExGetTokenInfoExtended(slotID, pInfo);
}
KORVEL_EXPORT CK_RV C_EX_FreeBuffer(CK_BYTE_PTR pBuffer) { return ExFreeBuffer("C_EX_FreeBuffer", pBuffer); }
KORVEL_EXPORT CK_RV C_EX_GetCertificateInfoText(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hCert, CK_CHAR_PTR* pInfo,
                                                CK_ULONG_PTR pulInfoLength) {
  return ExGetCertificateInfoText("C_EX_GetCertificateInfoText", hSession, hCert, pInfo, pulInfoLength);
}
KORVEL_EXPORT CK_RV C_EX_PKCS7Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLength,
                                   CK_OBJECT_HANDLE hCert, CK_BYTE_PTR* ppEnvelope, CK_ULONG_PTR pEnvelopeLength,
                                   CK_OBJECT_HANDLE hPrivKey, CK_OBJECT_HANDLE_PTR phCertificates,
                                   CK_ULONG ulCertificatesLength, CK_ULONG flags) {
  return ExPKCS7Sign("C_EX_PKCS7Sign", hSession, pData, ulDataLength, hCert, ppEnvelope, pEnvelopeLength, hPrivKey,
                     phCertificates, ulCertificatesLength, flags);
}
KORVEL_EXPORT CK_RV C_EX_CreateCSR(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hPublicKey, CK_CHAR_PTR* dn,
                                   CK_ULONG dnLength, CK_BYTE_PTR* pCsr, CK_ULONG_PTR pulCsrLength,
                                   CK_OBJECT_HANDLE hPrivKey, CK_CHAR_PTR* pAttributes, CK_ULONG ulAttributesLength,
                                   CK_CHAR_PTR* pExtensions, CK_ULONG ulExtensionsLength) {
  return ExCreateCSR("C_EX_CreateCSR", hSession, hPublicKey, dn, dnLength, pCsr, pulCsrLength, hPrivKey, pAttributes,
                     ulAttributesLength, pExtensions, ulExtensionsLength);
}
// Each check fails the build if an exported signature drifts from its typedef in the extension
// header.
static_assert(std::is_same_v<decltype(&C_EX_CreateCSR), CK_C_EX_CreateCSR>);
static_assert(std::is_same_v<decltype(&C_EX_PKCS7Sign), CK_C_EX_PKCS7Sign>);
static_assert(std::is_same_v<decltype(&C_EX_GetCertificateInfoText), CK_C_EX_GetCertificateInfoText>);
static_assert(std::is_same_v<decltype(&C_EX_FreeBuffer), CK_C_EX_FreeBuffer>);
static_assert(std::is_same_v<decltype(&C_EX_GetTokenInfoExtended), CK_C_EX_GetTokenInfoExtended>);
#elif KORVEL_TOKEN_FLAVOUR == 2
// The JaCarta name set has no extended token info but adds useHardwareHash.
KORVEL_EXPORT CK_RV freeBuffer(CK_BYTE_PTR pBuffer) { return ExFreeBuffer("freeBuffer", pBuffer); }
KORVEL_EXPORT CK_RV getCertificateInfo(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hCert, CK_CHAR_PTR* pInfo,
                                       CK_ULONG_PTR pulInfoLength) {
  return ExGetCertificateInfoText("getCertificateInfo", hSession, hCert, pInfo, pulInfoLength);
}
KORVEL_EXPORT CK_RV pkcs7Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLength, CK_OBJECT_HANDLE hCert,
                              CK_BYTE_PTR* ppEnvelope, CK_ULONG_PTR pEnvelopeLength, CK_OBJECT_HANDLE hPrivKey,
                              CK_OBJECT_HANDLE_PTR phCertificates, CK_ULONG ulCertificatesLength, CK_ULONG flags) {
  return ExPKCS7Sign("pkcs7Sign", hSession, pData, ulDataLength, hCert, ppEnvelope, pEnvelopeLength, hPrivKey,
                     phCertificates, ulCertificatesLength, flags);
}
KORVEL_EXPORT CK_RV createCSR(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hPublicKey, CK_CHAR_PTR* dn, CK_ULONG dnLength,
                              CK_BYTE_PTR* pCsr, CK_ULONG_PTR pulCsrLength, CK_OBJECT_HANDLE hPrivKey,
                              CK_CHAR_PTR* pAttributes, CK_ULONG ulAttributesLength, CK_CHAR_PTR* pExtensions,
                              CK_ULONG ulExtensionsLength) {
  return ExCreateCSR("createCSR", hSession, hPublicKey, dn, dnLength, pCsr, pulCsrLength, hPrivKey, pAttributes,
                     ulAttributesLength, pExtensions, ulExtensionsLength);
}
KORVEL_EXPORT CK_RV useHardwareHash(int on) { return ExUseHardwareHash(on); }
static_assert(std::is_same_v<decltype(&createCSR), CK_C_EX_CreateCSR>);
static_assert(std::is_same_v<decltype(&pkcs7Sign), CK_C_EX_PKCS7Sign>);
static_assert(std::is_same_v<decltype(&getCertificateInfo), CK_C_EX_GetCertificateInfoText>);
static_assert(std::is_same_v<decltype(&freeBuffer), CK_C_EX_FreeBuffer>);
static_assert(std::is_same_v<decltype(&useHardwareHash), CK_C_EX_UseHardwareHash>);
#endif

// ===========================================================================================
// The function list, for clients that take the module through C_GetFunctionList.

namespace korvel::tokens {
namespace {

// Works for any parameter list. The log line does not say which function was called.
template <class... A>
CK_RV NotSupported(A...) {
  AppendLog(Pid() + " unsupported function called");
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// Deduces the parameter types from a function-pointer type and returns NotSupported instantiated
// with them; only the argument's type matters, not its value.
template <class... A>
constexpr auto StubFor(CK_RV (*)(A...)) -> CK_RV (*)(A...) {
  return &NotSupported<A...>;
}

// Declared ahead because C_GetFunctionList, outside this namespace, uses it before its definition.
CK_FUNCTION_LIST MakeFunctionList();

}  // namespace
}  // namespace korvel::tokens

// The static list is built once, on the first call, under C++'s initialisation of local statics.
// There is no TCall, so the call is not logged and works before C_Initialize.
KORVEL_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  static CK_FUNCTION_LIST list = MakeFunctionList();
  if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &list;
  return CKR_OK;
}

namespace korvel::tokens {
namespace {

CK_FUNCTION_LIST MakeFunctionList() {
  // Zero-initialised first. STUB passes a null pointer of the field's type only so that StubFor
  // can deduce the stub's signature.
  CK_FUNCTION_LIST f{};
#define STUB(name) f.name = StubFor(decltype(f.name){})
  STUB(C_InitToken); STUB(C_InitPIN); STUB(C_SetPIN); STUB(C_GetOperationState); STUB(C_SetOperationState);
  STUB(C_CopyObject); STUB(C_GetObjectSize); STUB(C_SetAttributeValue); STUB(C_EncryptInit); STUB(C_Encrypt);
  STUB(C_EncryptUpdate); STUB(C_EncryptFinal); STUB(C_DecryptInit); STUB(C_Decrypt); STUB(C_DecryptUpdate);
  STUB(C_DecryptFinal); STUB(C_DigestUpdate); STUB(C_DigestKey); STUB(C_DigestFinal); STUB(C_SignUpdate);
  STUB(C_SignFinal); STUB(C_SignRecoverInit); STUB(C_SignRecover); STUB(C_VerifyInit); STUB(C_Verify);
  STUB(C_VerifyUpdate); STUB(C_VerifyFinal); STUB(C_VerifyRecoverInit); STUB(C_VerifyRecover);
  STUB(C_DigestEncryptUpdate); STUB(C_DecryptDigestUpdate); STUB(C_SignEncryptUpdate); STUB(C_DecryptVerifyUpdate);
  STUB(C_GenerateKey); STUB(C_WrapKey); STUB(C_UnwrapKey); STUB(C_DeriveKey); STUB(C_SeedRandom);
  STUB(C_GenerateRandom); STUB(C_GetFunctionStatus); STUB(C_CancelFunction); STUB(C_WaitForSlotEvent);
#undef STUB
  f.version = {2, 20};
  // The functions implemented here. The extension functions are not in the list and can be reached
  // only by name.
  f.C_Initialize = C_Initialize;
  f.C_Finalize = C_Finalize;
  f.C_GetInfo = C_GetInfo;
  f.C_GetFunctionList = C_GetFunctionList;
  f.C_GetSlotList = C_GetSlotList;
  f.C_GetSlotInfo = C_GetSlotInfo;
  f.C_GetTokenInfo = C_GetTokenInfo;
  f.C_GetMechanismList = C_GetMechanismList;
  f.C_GetMechanismInfo = C_GetMechanismInfo;
  f.C_OpenSession = C_OpenSession;
  f.C_CloseSession = C_CloseSession;
  f.C_CloseAllSessions = C_CloseAllSessions;
  f.C_GetSessionInfo = C_GetSessionInfo;
  f.C_Login = C_Login;
  f.C_Logout = C_Logout;
  f.C_CreateObject = C_CreateObject;
  f.C_DestroyObject = C_DestroyObject;
  f.C_GetAttributeValue = C_GetAttributeValue;
  f.C_FindObjectsInit = C_FindObjectsInit;
  f.C_FindObjects = C_FindObjects;
  f.C_FindObjectsFinal = C_FindObjectsFinal;
  f.C_DigestInit = C_DigestInit;
  f.C_Digest = C_Digest;
  f.C_SignInit = C_SignInit;
  f.C_Sign = C_Sign;
  f.C_GenerateKeyPair = C_GenerateKeyPair;
  return f;
}

}  // namespace
}  // namespace korvel::tokens

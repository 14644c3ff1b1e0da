/*
 * Implements the PKCS#11 worker: its name=value parameter list, its error record and error texts,
 * library loading and initialisation, token enumeration, login with a session cache shared between
 * engines, object search, key pairs, certificate requests, certificates and PKCS#7 signatures.
 * Library calls go through Serialized, which takes the library's call lock unless its C_Initialize
 * accepted OS locking. State shared by all workers on one token lives in a TTokenShare: a
 * recursive lock, a logout counter that marks found handles stale, the pending logins per caller,
 * and certificate use counts. A TTokenOperation on the stack keeps the login's token lock until
 * that operation ends. Libraries whose C_Initialize answered OK are finalised together by
 * ProcessGlobalFinalize.
 */
#include "crypto/U_Worker.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>

#include <cctype>
#include <cstdio>
#include <map>

#include "common/Qn_FileUtils.h"
#include "common/Qn_Utils.h"
#include "crypto/U_PKCS11_Templates.h"
#include "crypto/U_Sessions.h"
#include "objects/Localize.h"
#include "objects/QnPluginLoger.h"
#include "platform/OsslOwners.h"
#include "platform/Paths.h"

#include "crypto/U_SCard_APDU.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

// Upper-case hex padded to at least eight digits: 11 gives 0000000B, and a value wider than 32
// bits prints all its digits.
std::string Hex8(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
  return buf;
}

// With no global localizer the text is empty, and callers then fall back to error names.
std::string LocalText(const std::string& ID) {
  TLocalizator* l = GlobalLocalizator();
  return l ? l->GetLocalResource(ID) : std::string();
}

// Indexed by Code minus WE_NO_TOKENS in WorkerErrorName, so the entries follow the order of the
// WE_ codes from WE_NO_TOKENS to WE_DEL_CANCEL. A code added between them needs its name at the
// same place here.
const char* const kWorkerErrorNames[] = {
    "WE_NO_TOKENS",  "WE_NO_PAIR",    "WE_LIB_FAIL",    "WE_WRONG_SN",   "WE_PIN_CANCEL",  "WE_PIN_EMPTY",
    "WE_CSR_EMPTY",  "WE_NO_KEYNAME", "WE_PATH_EMPTY",  "WE_CERT_EMPTY", "WE_NO_CERT",     "WE_BUFF_SMALL",
    "WE_SAFEDEVICE", "WE_KP_EXPIRED", "WE_KP_FAILED",   "WE_PATH_WRONG", "WE_PATH_ERROR",  "WE_ALG_UNKNOWN",
    "WE_ALG_ERROR_VENDOR", "WE_ALG_ERROR_TOKEN", "WE_FREE_SPACE", "WE_DEL_CANCEL"};

// The parameters every PKCS#11 worker starts with, in this order.
const std::vector<std::string>& WorkerParamLines() {
  // AddParamLines gives lines without '=' an empty value. Positions matter: BuildSubject pairs
  // positions 18 to 33 with kSubjectOids, so a line inserted before them shifts that pairing.
  static const std::vector<std::string> lines = {
      "User certificate file",
      "Key gen - Request filename",
      "Key name",
      "Key gen - Key name",
      "Token serial number",
      "Key Usage=digitalSignature,keyEncipherment",
      "Extended Key Usage",
      "Key request time out=60",
      "Last operation key time out=5",
      "Key gen - Algorithm=1",
      "External session ID",
      "Safe device=0",
      "Key gen - Certificate template",
      "Use hardware digest=0",
      "Sign mode=0",
      "Hash algorithm",
      "Sign algorithm",
      "Check key period=0",
      "Key gen - Common name",
      "Key gen - e-mail",
      "Key gen - Company",
      "Key gen - Department",
      "Key gen - City",
      "Key gen - State",
      "Key gen - Country/Region",
      "Key gen - Title",
      "Key gen - OGRN",
      "Key gen - SNILS",
      "Key gen - INN",
      "Key gen - Surname",
      "Key gen - Givenname",
      "Key gen - Street",
      "Key gen - OGRNIP",
      "Key gen - INNLE",
  };
  return lines;
}

// The trace sender of the process-wide finalisation list: the library manager.
class TLibManagerSender : public TTraceSender {
 public:
  std::string ClassName() const override { return "TQnLibManager"; }
};
TLibManagerSender& LibManagerSender() {
  static TLibManagerSender sender;
  return sender;
}

// Finalisation messages appear under the library manager's class name rather than a worker's.
// Nothing is written when there is no plugin logger.
void LibManagerMessage(const std::string& Text, const TTraceNames& Names = {}, const TTraceValues& Values = {}) {
  if (auto loger = GetPluginLoger()) loger->TraceMessageEx(&LibManagerSender(), Text, Names, Values);
}

std::mutex& GlobalFinalizeLock() {
  static std::mutex lock;
  return lock;
}
std::vector<CK_C_Finalize>& GlobalFinalize() {
  static std::vector<CK_C_Finalize> list;
  return list;
}

// One call lock per library, found by its C_Finalize entry point; kept for the process.
TLibraryCallLock& CallLockOf(CK_C_Finalize Key) {
  // Two workers whose C_Finalize resolves to the same address get the same lock. Entries are never
  // removed, so the returned reference stays valid for the life of the process.
  static std::mutex mapLock;
  static std::map<CK_C_Finalize, std::unique_ptr<TLibraryCallLock>> locks;
  std::lock_guard g(mapLock);
  // For a new key, operator[] makes an empty entry, which the next line fills, all under mapLock.
  auto& slot = locks[Key];
  if (!slot) slot = std::make_unique<TLibraryCallLock>();
  return *slot;
}

// The default token factory that TWorker::TokenClass hands to EnumTokens; it makes plain TToken
// objects.
std::unique_ptr<TToken> MakeToken(CK_SLOT_ID SlotID, const CK_TOKEN_INFO& TokenInfo, const CK_SLOT_INFO& SlotInfo) {
  return std::make_unique<TToken>(SlotID, TokenInfo, SlotInfo);
}

// Slot descriptions that start with this text, ignoring case, count as the safe device.
// CheckSafeDevice accepts them, and UseHardwareDigest always answers true for them.
const char* const kSafeTouchPrefix = "SafeTech SafeTouch";

}  // namespace

// ---- TStringListFix ---------------------------------------------------------------------

const std::string& TStringListFix::Strings(int32_t Index) const {
  // An out-of-range index throws an Exception rather than being clamped: both -1 and Count()
  // throw.
  if (Index < 0 || Index >= Count()) throw Exception("List index (" + std::to_string(Index) + ") out of bounds");
  return Lines[static_cast<std::size_t>(Index)];
}

void TStringListFix::SetStrings(int32_t Index, const std::string& Line) {
  if (Index < 0 || Index >= Count()) throw Exception("List index (" + std::to_string(Index) + ") out of bounds");
  Lines[static_cast<std::size_t>(Index)] = Line;
}

// Returns the part before the first '='. A line without '=' comes back whole.
std::string TStringListFix::Names(int32_t Index) const {
  const std::string& line = Strings(Index);
  return line.substr(0, line.find('='));
}

int32_t TStringListFix::IndexOfName(const std::string& Name) const { return TStrings::IndexOfName(Name); }

// A missing name and an empty value both give empty text; GetParamDef relies on this to apply its
// default.
std::string TStringListFix::GetValue(const std::string& Name) const {
  const int32_t i = IndexOfName(Name);
  return i < 0 ? std::string() : GetValueFromIndex(i);
}

// A new name is appended at the end. An existing one keeps its position, and its whole line is
// rewritten as Name=Value.
void TStringListFix::SetValue(const std::string& Name, const std::string& Value) {
  const int32_t i = IndexOfName(Name);
  if (i < 0)
    Lines.push_back(Name + "=" + Value);
  else
    Lines[static_cast<std::size_t>(i)] = Name + "=" + Value;
}

std::string TStringListFix::GetValueFromIndex(int32_t Index) const {
  (void)Strings(Index);  // the index check
  return ValueFromIndex(static_cast<std::size_t>(Index));
}

// A negative index is ignored silently, but an index past the end still throws through Names.
void TStringListFix::SetValueFromIndex(int32_t Index, const std::string& Value) {
  if (Index < 0) return;
  SetStrings(Index, Names(Index) + "=" + Value);
}

namespace {
// Only integer variant types count as positions. Floating-point and other kinds fall through to
// the text test in Get and Set.
bool IsIntegerKey(const Variant& Key) {
  switch (Key.VarType()) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord:
    case varInt64: case varQWord:
      return true;
    default:
      return false;
  }
}
}  // namespace

// An integer key reads a whole line by position, a text key reads that name's value, and any other
// kind of key gives empty text.
std::string TStringListFix::Get(const Variant& Key) const {
  if (IsIntegerKey(Key)) return Strings(static_cast<int32_t>(Key.ToInt64()));
  if (Key.IsText()) return GetValue(Key.ToText());
  return {};
}

// Mirrors Get. An integer key replaces a whole line, a text key sets (or adds) a name's value, and
// other keys do nothing.
void TStringListFix::Set(const Variant& Key, const std::string& Value) {
  if (IsIntegerKey(Key))
    SetStrings(static_cast<int32_t>(Key.ToInt64()), Value);
  else if (Key.IsText())
    SetValue(Key.ToText(), Value);
}

// Joins the lines with CRLF and no trailing break; LogParams traces this text.
std::string TStringListFix::Text() const {
  std::string s;
  for (std::size_t i = 0; i < Lines.size(); ++i) {
    if (i) s += "\r\n";
    s += Lines[i];
  }
  return s;
}

// ---- Errors -------------------------------------------------------------------------------

std::string WorkerErrorTypeName(TWorkerErrorType Type) {
  switch (Type) {
    case weOk: return "None";
    case weInternal: return "Internal";
    case wePKCS11: return "PKCS11";
    case weSmartCard: return "SmartCard";
    case weAPDU: return "APDU";
  }
  return {};
}

// Codes outside WE_NO_TOKENS..WE_DEL_CANCEL give empty text, which GetWorkerErrorText takes to
// mean no name.
std::string WorkerErrorName(uint32_t Code) {
  if (Code < WE_NO_TOKENS || Code > WE_DEL_CANCEL) return {};
  return kWorkerErrorNames[Code - WE_NO_TOKENS];
}

std::string WorkerSCardResultName(uint32_t Code) {
  return SCardResultName(Code);
}

std::string WorkerSCardResultDescription(uint32_t Code) {
  return SCardResultDescription(Code);
}

// Decimal first, then padded hex: 11 gives "11 (0x0000000B)".
std::string GetCodeText(uint32_t Code) { return std::to_string(Code) + " (0x" + Hex8(Code) + ")"; }

// The error's OnGetText hook answers first, with NameOnly true. Only when it leaves the text empty
// does the error type pick the name, and a nonzero weOk code has no name.
std::string GetErrorName(const TWorkerError& E) {
  std::string text;
  if (E.OnGetText) E.OnGetText(E.Code, E.ErrorType, text, true);
  if (!text.empty()) return text;
  switch (E.ErrorType) {
    case weOk: return E.Code == 0 ? "WE_OK" : std::string();
    case weInternal: return "UNKNOWN";
    case wePKCS11: return CKRToText(E.Code);
    case weSmartCard: return WorkerSCardResultName(E.Code);
    case weAPDU: {
      char buf[16];
      // Only the low 16 bits are shown: Code 0x12345 gives "APDU Error 0x2345".
      std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(E.Code & 0xFFFF));
      return std::string("APDU Error 0x") + buf;
    }
  }
  return {};
}

// Follows the same order as GetErrorName but asks the hook for the local text. APDU errors have no
// local text here, so GetErrorText shows their name.
std::string GetErrorLocalText(const TWorkerError& E) {
  std::string text;
  if (E.OnGetText) E.OnGetText(E.Code, E.ErrorType, text, false);
  if (!text.empty()) return text;
  switch (E.ErrorType) {
    case weOk: return E.Code == 0 ? LocalText("Token_Err_WE_OK") : std::string();
    case weInternal: return LocalText("Token_Err_UNKNOWN");
    case wePKCS11: return PKCS11ErrorText(E.Code);
    case weSmartCard: return WorkerSCardResultDescription(E.Code);
    case weAPDU: return {};
  }
  return {};
}

namespace {
// Appends the error's detail text after a space, or uses it as the whole text when s is empty.
std::string WithDetail(std::string s, const TWorkerError& E) {
  if (!E.Text.empty()) {
    if (!s.empty()) s += " ";
    s += E.Text;
  }
  return s;
}
}  // namespace

// Takes the local text if there is one, else the name, then the detail: a local text L with detail
// D gives "L D".
std::string GetErrorText(const TWorkerError& E) {
  std::string s = GetErrorLocalText(E);
  if (s.empty()) s = GetErrorName(E);
  return WithDetail(s, E);
}

// With both a name N and a local text L the result is "(N) L", for example "(WE_PIN_EMPTY) L".
// With only one of them, that one stands alone. The detail follows as in GetErrorText.
std::string GetErrorDescription(const TWorkerError& E) {
  const std::string n = GetErrorName(E), l = GetErrorLocalText(E);
  std::string s;
  if (!n.empty() && !l.empty())
    s = "(" + n + ") " + l;
  else if (!l.empty())
    s = l;
  else
    s = n;
  return WithDetail(s, E);
}

// ---- TBaseWorker ----------------------------------------------------------------------------

const TClassInfo& TBaseWorker::StaticClassInfo() {
  static const TClassInfo info("TBaseWorker", &TObject::StaticClassInfo());
  return info;
}

// The error record starts out as weOk with code 0.
TBaseWorker::TBaseWorker() { SetLastError(0, weOk); }

TBaseWorker::~TBaseWorker() = default;

std::string TBaseWorker::GetName() const { return ClassName(); }

std::string TBaseWorker::GetID() const { return "BaseWorker"; }

// An OnMessage handler takes the message in place of the plugin logger, never both. LogError does
// the same with OnError.
void TBaseWorker::LogMessage(const TTraceSender* Sender, const std::string& Text, const TTraceNames& Names,
                             const TTraceValues& Values) {
  if (OnMessage) {
    OnMessage(Sender, Text, Names, Values);
    return;
  }
  if (auto loger = GetPluginLoger()) loger->TraceMessageEx(Sender, Text, Names, Values);
}

void TBaseWorker::LogError(const TTraceSender* Sender, const std::string& Text, const TTraceNames& Names,
                           const TTraceValues& Values) {
  if (OnError) {
    OnError(Sender, Text, Names, Values);
    return;
  }
  if (auto loger = GetPluginLoger()) loger->TraceErrorEx(Sender, Text, Names, Values);
}

void TBaseWorker::LogParams(const std::string& Caption) {
  LogMessage(this, "Current params", {Caption}, {Params.Text()});
}

// An empty value counts as unset: a line "Key name=" gives Default, just like a missing line.
std::string TBaseWorker::GetParamDef(const std::string& Name, const std::string& Default) const {
  std::string v = Params.GetValue(Name);
  return v.empty() ? Default : v;
}

// A non-empty explicit argument wins over the parameter.
std::string TBaseWorker::GetParamOr(const std::string& Explicit, const std::string& Name,
                                    const std::string& Default) const {
  return Explicit.empty() ? GetParamDef(Name, Default) : Explicit;
}

void TBaseWorker::AddParamLines(const std::vector<std::string>& Lines) {
  // "Key name" becomes "Key name=", so every line is a name=value pair; a line that carries a
  // default keeps it.
  for (const auto& line : Lines) Params.Add(line.find('=') == std::string::npos ? line + "=" : line);
}

// Every call is traced, including the weOk reset: weOk goes to LogMessage and other types to
// LogError, with the code text as the name and the type plus description as the value.
// LastErrorText is computed once, here, so it keeps whatever the hook answered at this moment.
void TBaseWorker::SetLastError(uint32_t Code, TWorkerErrorType ErrorType, const std::string& Text,
                               const std::string& FuncName) {
  LastError.ErrorType = ErrorType;
  LastError.Code = Code;
  LastError.FuncName = FuncName;
  LastError.Text = Text;
  LastErrorText = GetErrorText(LastError);
  const std::string d = GetErrorDescription(LastError);
  std::string trace = "SetLastError";
  if (!FuncName.empty()) trace += " in " + FuncName;
  std::string value = WorkerErrorTypeName(ErrorType);
  if (!d.empty()) value += ", " + d;
  if (ErrorType == weOk)
    LogMessage(this, trace, {GetCodeText(Code)}, {value});
  else
    LogError(this, trace, {GetCodeText(Code)}, {value});
}

// ---- TLibraryWorker -------------------------------------------------------------------------

const TClassInfo& TLibraryWorker::StaticClassInfo() {
  static const TClassInfo info("TLibraryWorker", &TBaseWorker::StaticClassInfo());
  return info;
}

TLibraryWorker::TLibraryWorker() : LibManager(std::make_unique<TQnLibManager>()) {}

TLibraryWorker::~TLibraryWorker() { LibManager.reset(); }

// Loads from LibraryPath by passing an empty argument. In TWorker, Load also initialises the
// library and lists the tokens.
bool TLibraryWorker::Init() { return Load(""); }

// Answers 0 when the library is not loaded.
int64_t TLibraryWorker::GetLibraryVersion() {
  TQnDynLibrary* lib = LibManager->FindByName(GetLibraryName());
  return lib ? lib->GetVersion() : 0;
}

bool TLibraryWorker::Load(const std::string& Path) {
  // The search list is the given path (or LibraryPath), then the program's directory with a
  // trailing '/', joined by ';'. For example, Path "/opt/p11" with the program in /app gives
  // "/opt/p11;/app/"; with neither path set it is just "/app/".
  const std::string path = Path.empty() ? LibraryPath : Path;
  std::string exeDir = platform::ExeDir();
  if (exeDir.empty() || exeDir.back() != '/') exeDir += '/';
  const std::string search = path.empty() ? exeDir : path + ";" + exeDir;
  // A failed load answers false without setting the last error here; TWorker::Load sets
  // WE_LIB_FAIL.
  if (!LibManager->LoadProcs(GetLibraryName(), GetProcPoints(), search, GetProcNames())) return false;
  if (TQnDynLibrary* lib = LibManager->FindByName(GetLibraryName())) {
    LogMessage(this, "Loaded vendor library: " + GetLibraryName() + "\r\nVendor library path: " + lib->FullPath +
                         "\r\nVendor library version: " + lib->GetVersionText());
  }
  return true;
}

// ---- TWorker ------------------------------------------------------------------------------

const TClassInfo& TWorker::StaticClassInfo() {
  static const TClassInfo info("TWorker", &TLibraryWorker::StaticClassInfo());
  return info;
}

// These are the entry points the library must provide, listed in the same order as the names
// GetProcNames returns.
TWorker::TWorker()
    : FProcPoints{ProcPoint(C_Initialize),      ProcPoint(C_Finalize),
                  ProcPoint(C_GetInfo),         ProcPoint(C_GetSlotList),
                  ProcPoint(C_GetSlotInfo),     ProcPoint(C_GetTokenInfo),
                  ProcPoint(C_OpenSession),     ProcPoint(C_CloseSession),
                  ProcPoint(C_Login),           ProcPoint(C_Logout),
                  ProcPoint(C_GenerateKeyPair), ProcPoint(C_FindObjectsInit),
                  ProcPoint(C_FindObjects),     ProcPoint(C_FindObjectsFinal),
                  ProcPoint(C_CreateObject),    ProcPoint(C_DestroyObject),
                  ProcPoint(C_GetMechanismInfo), ProcPoint(C_GetMechanismList),
                  ProcPoint(C_GetSessionInfo),  ProcPoint(C_GetAttributeValue),
                  ProcPoint(C_EX_CreateCSR),    ProcPoint(C_EX_FreeBuffer),
                  ProcPoint(C_EX_GetCertificateInfoText), ProcPoint(C_EX_PKCS7Sign),
                  ProcPoint(C_DigestInit),      ProcPoint(C_Digest),
                  ProcPoint(C_SignInit),        ProcPoint(C_Sign)} {
  // Internal WE_ codes get their names and local texts through GetWorkerErrorText; other error
  // types fall back to the generic texts.
  LastError.OnGetText = [this](uint32_t Code, TWorkerErrorType ErrorType, std::string& Text, bool NameOnly) {
    GetWorkerErrorText(Code, ErrorType, Text, NameOnly);
  };
  // Every worker starts with the full parameter list, so IndexOfName finds each name even before a
  // value is set.
  AddParamLines(WorkerParamLines());
}

// Gives back this worker's use count on a shared certificate, so another engine may then delete
// the certificate.
TWorker::~TWorker() { ReleaseCertificate(); }

// The names match the constructor's entry points position by position.
TProcNames TWorker::GetProcNames() const {
  return {"C_Initialize",      "C_Finalize",         "C_GetInfo",           "C_GetSlotList",
          "C_GetSlotInfo",     "C_GetTokenInfo",     "C_OpenSession",       "C_CloseSession",
          "C_Login",           "C_Logout",           "C_GenerateKeyPair",   "C_FindObjectsInit",
          "C_FindObjects",     "C_FindObjectsFinal", "C_CreateObject",      "C_DestroyObject",
          "C_GetMechanismInfo", "C_GetMechanismList", "C_GetSessionInfo",   "C_GetAttributeValue",
          "C_EX_CreateCSR",    "C_EX_FreeBuffer",    "C_EX_GetCertificateInfoText", "C_EX_PKCS7Sign",
          "C_DigestInit",      "C_Digest",           "C_SignInit",          "C_Sign"};
}

TProcPoints& TWorker::GetProcPoints() { return FProcPoints; }

// Answers only internal codes that have a known name. WE_PIN_EMPTY gives "WE_PIN_EMPTY" as its
// name and, as its local text, the resource "Token_Err_WE_PIN_EMPTY". Anything else leaves Text
// empty, so the generic text applies.
void TWorker::GetWorkerErrorText(uint32_t Code, TWorkerErrorType ErrorType, std::string& Text, bool NameOnly) {
  if (ErrorType != weInternal) return;
  const std::string name = WorkerErrorName(Code);
  if (name.empty()) return;
  Text = NameOnly ? name : LocalText("Token_Err_" + name);
}

// The order matters: the call lock is set before Initialize so that C_Initialize itself runs under
// it, and tokens are listed only after a successful initialisation. A library that fails to load
// sets WE_LIB_FAIL.
bool TWorker::Load(const std::string& Path) {
  if (!TLibraryWorker::Load(Path)) {
    SetLastError(WE_LIB_FAIL, weInternal);
    return false;
  }
  FCallLock = &CallLockOf(C_Finalize);
  if (!Initialize()) return false;
  return EnumTokens();
}

// Takes the library's lock only when its C_Initialize did not accept OS locking. With no call lock
// yet, or with OS locking, the call goes straight to the library.
CK_RV TWorker::Serialized(const std::function<CK_RV()>& Call) {
  if (FCallLock && !FCallLock->OsLocking.load()) {
    std::lock_guard g(FCallLock->Lock);
    return Call();
  }
  return Call();
}

// Returns the recursive lock of the current token's share, so one engine can take it again inside
// an operation that already holds it. With no current token the lock is empty and guards nothing.
std::unique_lock<std::recursive_mutex> TWorker::LockToken() {
  TTokenShare* share = CurrentShare();
  return share ? std::unique_lock<std::recursive_mutex>(share->Lock) : std::unique_lock<std::recursive_mutex>();
}

// The share is cached together with the serial it was taken for, and fetched again when the worker
// moves to another token. Serials compare without regard to case.
TTokenShare* TWorker::CurrentShare() {
  if (TokenIndex < 0 || static_cast<std::size_t>(TokenIndex) >= Tokens.Count()) return nullptr;
  const std::string serial = Tokens.Items(static_cast<std::size_t>(TokenIndex))->Serial();
  if (!FShare || !platform::SameTextAscii(FShareSerial, serial)) {
    FShare = TokenShareOf(FCallLock, serial);
    FShareSerial = serial;
  }
  return FShare.get();
}

// Only the innermost operation that holds no lock takes it. Otherwise Hold is dropped on return
// and the token is free again, so a login outside any TTokenOperation does not keep the token.
void TWorker::HoldToken(std::unique_lock<std::recursive_mutex> Hold) {
  if (FOperation && !FOperation->FHold.owns_lock()) FOperation->FHold = std::move(Hold);
}

// Operations nest as a stack: each one remembers the outer operation and restores it when it ends,
// and its held lock is released with it.
TTokenOperation::TTokenOperation(TWorker& Worker) : FWorker(Worker), FOuter(Worker.FOperation) {
  Worker.FOperation = this;
}

TTokenOperation::~TTokenOperation() { FWorker.FOperation = FOuter; }

bool TWorker::TokenHeld() const { return FOperation && FOperation->FHold.owns_lock(); }

// Releases the login's lock early; later LockToken calls can still take it again for single steps.
void TWorker::LetTokenGo() {
  if (FOperation && FOperation->FHold.owns_lock()) FOperation->FHold.unlock();
}

// Asks the module for the token's information. Only the three removal answers count as gone, and
// only those become the last error; other failures are just logged. An index outside the list is
// never gone.
bool TWorker::TokenGone(int32_t Index) {
  if (Index < 0 || static_cast<std::size_t>(Index) >= Tokens.Count()) return false;
  const CK_SLOT_ID slot = Tokens.Items(static_cast<std::size_t>(Index))->SlotID;
  CK_TOKEN_INFO info{};
  const CK_RV rv = Serialized([&] { return C_GetTokenInfo(slot, &info); });
  const bool gone = rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED || rv == CKR_SLOT_ID_INVALID;
  CheckRV("C_GetTokenInfo #Login", rv, !gone);
  if (gone) LogError(this, "Token removed! No login on token #" + Tokens.Items(static_cast<std::size_t>(Index))->Serial());
  return gone;
}

// Counts, across all engines, how many times a login on this token has ended; handles found at an
// older count are stale.
uint64_t TWorker::TokenLogouts() {
  TTokenShare* share = CurrentShare();
  if (!share) return 0;
  std::lock_guard g(share->Lock);
  return share->Logouts;
}

// Stale means the recorded count lags the token's. For example, a certificate found at count 2 is
// outdated once another engine's relogin has raised the count to 3.
bool TWorker::HandlesOutdated(bool WithKeyPair) {
  const uint64_t logouts = TokenLogouts();
  return (Certificate != 0 && FCertificateLogouts != logouts) ||
         (WithKeyPair && HasKeyPair() && FKeyPairLogouts != logouts);
}

// Records how to find the pair again and the logout count at which the handles are valid.
void TWorker::KeyPairFound(TKeyPairWay Way, const std::string& ID) {
  FKeyPairWay = Way;
  FKeyPairID = ID;
  FKeyPairLogouts = TokenLogouts();
}

// Looks up the held handles again under the token lock and reports Found, Missing or Unknown.
// Comparing FFailedCalls before and after tells whether the search itself had a failed call.
TObjectSearch TWorker::FindHandlesAgain(bool WithKeyPair) {
  const auto token = LockToken();
  LogMessage(this, "Finding the certificate and the key pair on the token again...");
  const uint64_t failures = FFailedCalls;
  const uint64_t logouts = TokenLogouts();
  bool keyPairMissing = false, certificateMissing = false;
  // The key pair first: one found by the certificate needs the certificate's public key.
  if (WithKeyPair && HasKeyPair()) {
    // These are copied first because the search clears the pair and rewrites FKeyPairWay and
    // FKeyPairID.
    const TKeyPairWay way = FKeyPairWay;
    const std::string id = FKeyPairID;
    bool found = false;
    // LoadKeyPairByCertificate clears the pair and records the new way itself; the ID path does
    // that here.
    if (way == TKeyPairWay::ByCertificate) {
      found = LoadKeyPairByCertificate(false);
    } else if (way == TKeyPairWay::ByID) {
      ClearKeyPair();
      found = FindKeyPairByID(id);
      if (found) KeyPairFound(way, id);
    } else {
      // A pair held with no known way to find it cannot be found again, so it counts as missing.
      ClearKeyPair();
    }
    keyPairMissing = !found;
  }
  // A different handle means a different object, so the use count moves to it through
  // UseCertificate.
  if (Certificate != 0) {
    CK_OBJECT_HANDLE h = 0;
    if (FindCertificateObject(h)) {
      if (h != Certificate) {
        Certificate = h;
        UseCertificate();
      }
      FCertificateLogouts = logouts;
    } else {
      certificateMissing = true;
    }
  }
  const bool clean = FFailedCalls == failures;
  if (!keyPairMissing && !certificateMissing) {
    LogMessage(this, "Certificate and key pair found again");
    return TObjectSearch::Found;
  }
  // Nothing seen is nothing known: a failed call, or a session that is not logged in, hides
  // private objects that are there.
  const bool live = clean && IsSessionValid();
  if (keyPairMissing) LogError(this, "Key pair NOT found again!");
  if (certificateMissing) LogError(this, "Certificate NOT found again!");
  // A failed call's answer stays the last error.
  if (clean) SetLastError(keyPairMissing ? WE_NO_PAIR : WE_NO_CERT, weInternal);
  // The certificate object is gone from the token: the worker holds none any more.
  if (certificateMissing && live) ClearCertificate();
  // Missing is returned only when the pair is absent on a live, cleanly searched session. A
  // missing certificate alone, or any doubt, gives Unknown; per its declaration, CheckKeyPair
  // makes a new pair only on Missing.
  return keyPairMissing && live ? TObjectSearch::Missing : TObjectSearch::Unknown;
}

// Runs Operation with current handles. Stale handles are found again first. If the module rejects
// a handle during the operation (CheckRV sets FHandleRejected), the handles are found again and
// the operation runs once more. Search tells the caller why it failed.
bool TWorker::UseHandles(bool WithKeyPair, const std::function<bool()>& Operation, TObjectSearch& Search) {
  const auto token = LockToken();
  Search = TObjectSearch::Found;
  if (HandlesOutdated(WithKeyPair)) {
    LogMessage(this, "The token's login ended since the handles were found");
    Search = FindHandlesAgain(WithKeyPair);
    if (Search != TObjectSearch::Found) return false;
  }
  FHandleRejected = false;
  if (Operation()) return true;
  // Failures other than a rejected handle are final; only a rejected handle earns the one retry.
  if (!FHandleRejected) return false;
  LogMessage(this, "The module does not know a handle any more: finding it again and retrying once");
  Search = FindHandlesAgain(WithKeyPair);
  if (Search != TObjectSearch::Found) return false;
  FHandleRejected = false;
  return Operation();
}

bool TWorker::ReadKeyLabelAndID(std::string& Label, std::vector<uint8_t>& ID) {
  Label.clear();
  ID.clear();
  TObjectSearch search;
  return UseHandles(
      true,
      [&] {
        std::vector<uint8_t> label;
        if (!HasKeyPair() || !GetAttributeValue(PrivateKey, CKA_ID, ID)) return false;
        // A key without a label has an empty one.
        if (GetAttributeValue(PrivateKey, CKA_LABEL, label)) Label.assign(label.begin(), label.end());
        // A rejected handle during the label read fails the whole read so that UseHandles retries
        // it. Any other label failure just leaves the label empty.
        return !FHandleRejected;
      },
      search);
}

bool TWorker::ReadCertificateValue(std::vector<uint8_t>& DER) {
  DER.clear();
  TObjectSearch search;
  // Checked before UseHandles as well, so a worker with no certificate never starts a search.
  return HasCertificate() &&
         UseHandles(false, [&] { return HasCertificate() && GetAttributeValue(Certificate, CKA_VALUE, DER); }, search);
}

// Logs in once per token and caller. A valid or cached session is reused; otherwise one engine of
// the caller asks for the PIN and logs in, while the caller's other engines wait for its answer
// through a shared future. The share's lock is held while the Logins map is read or changed and
// during the login itself, but not while the PIN is asked for or awaited.
bool TWorker::LoginOnce(const std::string& Serial, const std::function<bool(std::string& PIN)>& AskPIN) {
  const std::string serial = StripLeadingZeros(GetParamOr(Serial, "Token serial number", ""));
  const std::shared_ptr<TTokenShare> share = TokenShareOf(FCallLock, serial);
  // The caller as the session cache tells callers apart: the external session ID without
  // regard to case, and the page origin exactly.
  std::string caller = Params.GetValue("External session ID");
  for (char& c : caller)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // For example, session ID "ab1" gives the key "AB1", a newline, then the page's origin.
  caller += '\n' + CallerOrigin;

  std::unique_lock<std::recursive_mutex> hold(share->Lock);
  // The cache lookup gets the Serial argument as given; FindCachedSession applies the parameter
  // default and strips the zeros itself.
  if (IsSessionValid() || (FindCachedSession(Serial) && IsSessionValid())) {
    HoldToken(std::move(hold));
    return true;
  }
  // A token that is gone is not a logged-out one: nobody is asked for its PIN, the module's
  // answer stands, and the session it dropped is dropped here too, so that the token
  // plugged back costs one question.
  if (TokenGone(Tokens.IndexOfSerial(serial))) {
    // The dropped session also leaves the cache, so no other engine picks it up.
    if (Session != 0) GlobalSessionList().RemoveByHandle(*this, Session);
    ResetSession();
    // The raised count makes every engine on the token find its handles again.
    ++share->Logouts;
    return false;
  }
  if (TokenHeld()) {
    // The operation already holds the token (a second login within one operation): no
    // engine can be waited for without letting the token go, so this one asks itself.
    std::string pin;
    bool ok = false;
    if (!AskPIN(pin))
      SetLastError(WE_PIN_CANCEL, weInternal);
    else
      ok = LoginBySerial(pin, Serial);
    OPENSSL_cleanse(pin.data(), pin.size());
    return ok;
  }
  // The map is read only under the share lock, and the entry stays until publish erases it.
  const auto pending = share->Logins.find(caller);
  if (pending != share->Logins.end()) {
    // Another engine of the caller is asking for the PIN: its answer is ours.
    const std::shared_future<TTokenLogin> answer = pending->second;
    // The lock is let go before waiting; otherwise the asking engine could never take it to
    // publish.
    hold.unlock();
    LogMessage(this, "Waiting for the login of another engine of the caller...");
    // A failed login is copied with its code, type, text and function, so this engine reports what
    // the asking engine saw.
    const TTokenLogin& login = answer.get();
    if (!login.Ok) {
      SetLastError(login.ErrorCode, static_cast<TWorkerErrorType>(login.ErrorType), login.ErrorText,
                   login.ErrorFunction);
      return false;
    }
    hold.lock();
    LogMessage(this, "Using the session of the caller's login");
    // The token may sit at a different index in this worker's list; when it is not in the list at
    // all, the session is dropped.
    TokenIndex = Tokens.IndexOfSerial(serial);
    Session = TokenIndex >= 0 ? login.Session : 0;
    HoldToken(std::move(hold));
    return true;
  }

  // The entry is made before the lock is released, so any engine of the caller that arrives during
  // the PIN question waits for this answer instead of asking again.
  std::promise<TTokenLogin> promise;
  share->Logins.emplace(caller, promise.get_future().share());
  hold.unlock();
  TTokenLogin login;
  // The login's end: the waiting engines get the answer, the caller's next engine finds
  // the session in the cache.
  const auto publish = [&] {
    // Publishing always runs under the lock, and the map entry is erased before waiters see the
    // value. A later engine therefore either starts afresh or finds the session in the cache.
    if (!hold.owns_lock()) hold.lock();
    if (login.Ok) {
      login.Session = Session;
    } else {
      login.ErrorCode = LastError.Code;
      login.ErrorType = LastError.ErrorType;
      login.ErrorText = LastError.Text;
      login.ErrorFunction = LastError.FuncName;
    }
    share->Logins.erase(caller);
    promise.set_value(login);
  };
  std::string pin;
  try {
    if (!AskPIN(pin)) {
      SetLastError(WE_PIN_CANCEL, weInternal);
    } else {
      // The lock is taken only once the PIN is known, so the question does not block the share
      // while the user is being asked.
      hold.lock();
      login.Ok = LoginBySerial(pin, Serial);
    }
  } catch (...) {
    // An exception from the question or the login still publishes a failure, so waiters are not
    // left blocked; the exception then goes on up.
    OPENSSL_cleanse(pin.data(), pin.size());
    SetLastError(WE_PIN_CANCEL, weInternal);
    publish();
    throw;
  }
  OPENSSL_cleanse(pin.data(), pin.size());
  publish();
  // On failure, hold is released when it goes out of scope.
  if (login.Ok) HoldToken(std::move(hold));
  return login.Ok;
}

// Counts this worker as a user of its certificate handle on the token, after giving up any earlier
// count; DestroyCertificate keeps the object while the count is above one. The share is kept with
// the count, so the release still finds it after the worker changes token.
void TWorker::UseCertificate() {
  ReleaseCertificate();
  TTokenShare* share = CurrentShare();
  if (!share || Certificate == 0) return;
  std::lock_guard g(share->Lock);
  ++share->CertificateUsers[Certificate];
  FCertificateShare = FShare;
  FCountedCertificate = Certificate;
}

void TWorker::ReleaseCertificate() {
  if (!FCertificateShare) return;
  {
    std::lock_guard g(FCertificateShare->Lock);
    auto& users = FCertificateShare->CertificateUsers;
    const auto it = users.find(FCountedCertificate);
    // The entry is removed at zero, so a handle number that is reused later starts uncounted.
    if (it != users.end() && --it->second <= 0) users.erase(it);
  }
  FCertificateShare.reset();
  FCountedCertificate = 0;
}

bool TWorker::CertificateSharedWithOthers() {
  // Only the handle this worker counted is checked; a handle set without UseCertificate counts as
  // not shared.
  if (!FCertificateShare || FCountedCertificate != Certificate) return false;
  std::lock_guard g(FCertificateShare->Lock);
  const auto it = FCertificateShare->CertificateUsers.find(Certificate);
  return it != FCertificateShare->CertificateUsers.end() && it->second > 1;
}

CK_RV TWorker::CallInitializeWith(CK_C_INITIALIZE_ARGS* Args) {
  // Locking counts as accepted when the arguments ask for OS locking or supply all four mutex
  // callbacks. Null arguments, which CallInitialize passes, mean later calls are serialised.
  const bool locking =
      Args && ((Args->flags & CKF_OS_LOCKING_OK) || (Args->CreateMutex && Args->DestroyMutex && Args->LockMutex &&
                                                     Args->UnlockMutex));
  if (!FCallLock) return C_Initialize(Args);
  // The lock is held across the call so that no other worker calls in while the library
  // starts; the library's answer decides how later calls are made.
  std::lock_guard g(FCallLock->Lock);
  const CK_RV rv = C_Initialize(Args);
  // A library that is already initialised keeps the locking choice from its earlier successful
  // start.
  if (rv == CKR_OK) FCallLock->OsLocking.store(locking);
  return rv;
}

CK_RV TWorker::CallInitialize() { return CallInitializeWith(nullptr); }

// A failed call always counts in FFailedCalls and marks a rejected handle. NoLastError keeps the
// failure out of the last error, so an expected failure does not hide an earlier one.
bool TWorker::CheckRV(const std::string& FuncName, CK_RV RV, bool NoLastError) {
  if (RV == CKR_OK) {
    LogMessage(this, FuncName + " ... OK");
    return true;
  }
  LogError(this, FuncName + " ... Failed", {CKRToText(RV)}, {PKCS11ErrorText(RV)});
  ++FFailedCalls;
  if (RV == CKR_KEY_HANDLE_INVALID || RV == CKR_OBJECT_HANDLE_INVALID) FHandleRejected = true;
  if (!NoLastError) SetLastError(static_cast<uint32_t>(RV), wePKCS11, {}, FuncName);
  return false;
}

bool TWorker::CheckRVIgnoring(const std::string& FuncName, CK_RV RV, const std::vector<CK_RV>& Ignored) {
  // Listed codes are logged and then treated as success, including for the last error.
  if (RV != CKR_OK && ContainsValue(RV, Ignored)) {
    LogMessage(this, FuncName + " ... Ignored", {CKRToText(RV)}, {PKCS11ErrorText(RV)});
    RV = CKR_OK;
  }
  return CheckRV(FuncName, RV, false);
}

bool TWorker::Initialize() {
  const CK_RV rv = CallInitialize();
  // Only an OK answer adds the library's C_Finalize to the finalisation list;
  // CKR_CRYPTOKI_ALREADY_INITIALIZED is accepted but adds nothing.
  if (rv == CKR_OK) AddGlobalFinalize(C_Finalize);
  if (!CheckRVIgnoring("C_Initialize", rv, {CKR_CRYPTOKI_ALREADY_INITIALIZED})) return false;
  return ReadLibraryInfo();
}

bool TWorker::ReadLibraryInfo() {
  const CK_RV rv = Serialized([&] { return C_GetInfo(&LibraryInfo); });
  if (!CheckRV("C_GetInfo", rv)) return false;
  LogMessage(this, "Library Info", {LibraryInfoText(LibraryInfo)}, {});
  return true;
}

TTokenClass TWorker::TokenClass() const { return &MakeToken; }

// Lists tokens in two passes: first all slot, token and mechanism information, then the TToken
// objects. A failure midway therefore leaves the list empty, as cleared at the start. The first
// count covers only slots with a token present; if that count fails or is zero, the method still
// answers true with no tokens.
bool TWorker::EnumTokens() {
  Tokens.Clear();
  CK_ULONG count = 0;
  CK_RV rv = Serialized([&] { return C_GetSlotList(CK_TRUE, nullptr, &count); });
  if (!CheckRV("C_GetSlotList #1", rv)) return true;
  if (count == 0) {
    LogError(this, "No Tokens!");
    return true;
  }
  CK_ULONG n = 0;
  rv = Serialized([&] { return C_GetSlotList(CK_FALSE, nullptr, &n); });
  // The full slot list is taken with CK_FALSE, so slots without a token are skipped below by their
  // flags.
  if (!CheckRV("C_GetSlotList #2", rv) || n == 0) return false;
  std::vector<CK_SLOT_ID> slots(n);
  std::vector<CK_SLOT_INFO> slotInfos(n);
  std::vector<CK_TOKEN_INFO> tokenInfos(n);
  std::vector<TMechanismList> mechanisms(n);
  rv = Serialized([&] { return C_GetSlotList(CK_FALSE, slots.data(), &n); });
  if (!CheckRV("C_GetSlotList #3", rv)) return false;
  // A library may list fewer slots the second time.
  slots.resize(std::min<std::size_t>(n, slots.size()));
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::string k = std::to_string(i + 1);
    rv = Serialized([&] { return C_GetSlotInfo(slots[i], &slotInfos[i]); });
    if (!CheckRV("C_GetSlotInfo #" + k, rv)) return false;
    if (!(slotInfos[i].flags & CKF_TOKEN_PRESENT)) continue;
    rv = Serialized([&] { return C_GetTokenInfo(slots[i], &tokenInfos[i]); });
    if (!CheckRV("C_GetTokenInfo #" + k, rv)) return false;
    CK_ULONG m = 0;
    rv = Serialized([&] { return C_GetMechanismList(slots[i], nullptr, &m); });
    if (!CheckRV("C_GetMechanismList #" + k + ".1", rv)) return false;
    // Mechanism lists use the same two-call pattern as the slots: the size first, then the filled
    // list, cut to the length the second call reports.
    mechanisms[i].resize(m);
    rv = Serialized([&] { return C_GetMechanismList(slots[i], mechanisms[i].data(), &m); });
    if (!CheckRV("C_GetMechanismList #" + k + ".2", rv)) return false;
    mechanisms[i].resize(std::min<std::size_t>(m, mechanisms[i].size()));
  }
  const TTokenClass make = TokenClass();
  // The library's slot order is kept, so TokenIndex values are positions in this order.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!(slotInfos[i].flags & CKF_TOKEN_PRESENT)) continue;
    auto token = make(slots[i], tokenInfos[i], slotInfos[i]);
    token->Mechanisms = mechanisms[i];
    TToken* t = token.get();
    Tokens.Add(std::move(token));
    TraceTokenInfo(*t);
  }
  return true;
}

void TWorker::TraceTokenInfo(const TToken& Token) {
  LogMessage(this, "Slot and token info #" + std::to_string(Token.SlotID),
             {"Slot", "Token", "Mechanisms", "DeviceInfo"},
             {SlotInfoText(Token.SlotInfo), TokenInfoText(Token.TokenInfo), MechanismListText(Token.Mechanisms),
              Token.AsLine(false)});
}

// Opens a read-write session on the token at Index and logs the user in. The empty-PIN and index
// checks come before any library call. On failure the session is closed and reset, leaving Session
// at 0.
bool TWorker::Login(const std::string& PIN, int32_t Index) {
  if (PIN.empty()) {
    SetLastError(WE_PIN_EMPTY, weInternal);
    return false;
  }
  if (Index < 0 || static_cast<std::size_t>(Index) >= Tokens.Count()) {
    SetLastError(WE_WRONG_SN, weInternal);
    return false;
  }
  if (!CheckSafeDevice(Index)) return false;
  const CK_SLOT_ID slot = Tokens.Items(static_cast<std::size_t>(Index))->SlotID;
  CK_RV rv = Serialized([&] { return C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &Session); });
  if (!CheckRV("C_OpenSession", rv)) return false;
  // The worker's own copy of the PIN, wiped as soon as the library has answered.
  std::vector<CK_UTF8CHAR> pin(PIN.begin(), PIN.end());
  auto login = [&] { return C_Login(Session, CKU_USER, pin.data(), pin.size()); };
  bool ok;
  rv = Serialized(login);
  // A user who is already logged in is logged out first. Under PKCS#11 this ends the login for
  // every session on the token, so the share's logout count is raised before the second login.
  if (rv == CKR_USER_ALREADY_LOGGED_IN) {
    CheckRV("C_Login #1", rv, true);
    rv = Serialized([&] { return C_Logout(Session); });
    ok = CheckRV("C_Logout", rv);
    if (ok) {
      // Every engine on the token learns that its handles were found before this logout.
      const std::shared_ptr<TTokenShare> share =
          TokenShareOf(FCallLock, Tokens.Items(static_cast<std::size_t>(Index))->Serial());
      std::lock_guard g(share->Lock);
      ++share->Logouts;
    }
    if (ok) ok = CheckRV("C_Login #2", Serialized(login));
  } else {
    ok = CheckRV("C_Login #1", rv);
  }
  // The copy is wiped whatever the outcome.
  OPENSSL_cleanse(pin.data(), pin.size());
  if (!ok) {
    CloseSession(Session);
    ResetSession();
  }
  return ok;
}

// The session goes into the global cache only after the login succeeded and TokenIndex was set, so
// the cached entry names its token.
bool TWorker::OpenTokenSession(const std::string& PIN, int32_t Index) {
  ResetSession();
  if (!Login(PIN, Index)) return false;
  TokenIndex = Index;
  GlobalSessionList().SaveSession(*this);
  return true;
}

// Uses the serial argument or the parameter, stripped the same way TToken::Serial strips token
// serials, so both sides compare alike.
bool TWorker::LoginBySerial(const std::string& PIN, const std::string& Serial) {
  const std::string s = StripLeadingZeros(GetParamOr(Serial, "Token serial number", ""));
  const int32_t i = Tokens.IndexOfSerial(s);
  if (i < 0) {
    SetLastError(WE_WRONG_SN, weInternal);
    return false;
  }
  return OpenTokenSession(PIN, i);
}

// Takes a session that another worker saved for the same serial, under the cache's guard. The
// caller must still check it with IsSessionValid.
bool TWorker::FindCachedSession(const std::string& Serial) {
  const std::string s = StripLeadingZeros(GetParamOr(Serial, "Token serial number", ""));
  TSessionList& list = GlobalSessionList();
  auto guard = list.Guard();
  const int32_t k = list.FindBySerial(*this, s);
  if (k < 0) return false;
  LogMessage(this, "Found cached session!");
  TokenIndex = Tokens.IndexOfSerial(s);
  Session = list.Items(k).Handle;
  return true;
}

// Valid means the module still knows the handle and reports a read-write user session, the state
// Login leaves. An unknown handle is removed from the cache and the worker's session is reset;
// other failures just answer false.
bool TWorker::IsSessionValid() {
  if (TokenIndex < 0 || Session == 0) return false;
  CK_SESSION_INFO info{};
  const CK_RV rv = Serialized([&] { return C_GetSessionInfo(Session, &info); });
  const bool ok = CheckRV("C_GetSessionInfo", rv, rv == CKR_SESSION_HANDLE_INVALID);
  if (ok) return info.state == CKS_RW_USER_FUNCTIONS;
  if (rv == CKR_SESSION_HANDLE_INVALID) {
    LogMessage(this, "Removing invalid session " + std::to_string(Session) + " from cache...");
    GlobalSessionList().RemoveByHandle(*this, Session);
    ResetSession();
  }
  return false;
}

void TWorker::CloseSession(CK_SESSION_HANDLE Handle) {
  if (Handle == 0) return;
  const CK_RV rv = Serialized([&] { return C_CloseSession(Handle); });
  CheckRV("C_CloseSession", rv);
}

// Forgets the handle without closing it, so a cached session stays open for other workers.
void TWorker::ResetSession() {
  Session = 0;
  TokenIndex = -1;
}

void TWorker::ClearKeyPair() {
  PrivateKey = 0;
  PublicKey = 0;
}

void TWorker::ClearCertificate() {
  ReleaseCertificate();
  Certificate = 0;
  CertificateSerial.clear();
  CertificatePublicKey.clear();
}

// With "Safe device=1", only a token whose slot description starts with the safe-device prefix may
// log in; any other gets WE_SAFEDEVICE.
bool TWorker::CheckSafeDevice(int32_t Index) {
  if (Params.GetValue("Safe device") != "1") return true;
  if (Index >= 0 && static_cast<std::size_t>(Index) < Tokens.Count() &&
      Tokens.Items(static_cast<std::size_t>(Index))->SlotDescriptionStartsWith(kSafeTouchPrefix))
    return true;
  SetLastError(WE_SAFEDEVICE, weInternal);
  return false;
}

// A negative Index means the current token. The safe device always uses the hardware digest; other
// tokens use it only with "Use hardware digest=1".
bool TWorker::UseHardwareDigest(int32_t Index) {
  if (Index < 0) Index = TokenIndex;
  if (Index >= 0 && static_cast<std::size_t>(Index) < Tokens.Count() &&
      Tokens.Items(static_cast<std::size_t>(Index))->SlotDescriptionStartsWith(kSafeTouchPrefix))
    return true;
  return Params.GetValue("Use hardware digest") == "1";
}

bool TWorker::IsAlgorithmSupportedByLibrary(TAlgorithmID) { return true; }

// The current token must list the key-generation mechanism, and the module must report that it can
// generate key pairs. A failed query answers false without setting the last error.
bool TWorker::IsAlgorithmSupportedByToken(TAlgorithmID Algorithm) {
  if (TokenIndex < 0 || static_cast<std::size_t>(TokenIndex) >= Tokens.Count()) return false;
  TToken* t = Tokens.Items(static_cast<std::size_t>(TokenIndex));
  const CK_MECHANISM_TYPE m = KeyGenMechanisms(Algorithm);
  if (!t->HasMechanism(m)) return false;
  CK_MECHANISM_INFO info{};
  const CK_RV rv = Serialized([&] { return C_GetMechanismInfo(t->SlotID, m, &info); });
  return CheckRV("C_GetMechanismInfo", rv, true) && (info.flags & CKF_GENERATE_KEY_PAIR);
}

// When both totals are known, each free share must exceed 10%: 5000 free of 40000 (12.5%) passes,
// 3000 (7.5%) fails. Otherwise each area needs 10240 free bytes, and NeededBytes reports that
// amount on failure; the ratio test leaves it at 0.
bool TWorker::HasEnoughMemory(TToken& Token) {
  Token.NeededBytes = 0;
  const CK_TOKEN_INFO& ti = Token.TokenInfo;
  if (IsInfoAvailable(ti.ulTotalPublicMemory) && IsInfoAvailable(ti.ulTotalPrivateMemory)) {
    const double pub = static_cast<double>(ti.ulFreePublicMemory) / static_cast<double>(ti.ulTotalPublicMemory);
    const double priv = static_cast<double>(ti.ulFreePrivateMemory) / static_cast<double>(ti.ulTotalPrivateMemory);
    return pub > 10.0 / 100 && priv > 10.0 / 100;
  }
  const CK_ULONG need = 10240;
  const bool ok = ti.ulFreePublicMemory >= need && ti.ulFreePrivateMemory >= need;
  if (!ok) Token.NeededBytes = need;
  return ok;
}

bool TWorker::CheckTokenMemory(TToken& Token) {
  if (HasEnoughMemory(Token)) {
    LogMessage(this, "Free space Ok!", {Token.DisplayText()}, {});
    return true;
  }
  const std::string n =
      Token.NeededBytes > 0 ? "Необходимо " + std::to_string(Token.NeededBytes) + " байт." : std::string();
  LogError(this, "Free space warning!", {Token.DisplayText()}, {n});
  SetLastError(WE_FREE_SPACE, weInternal, "Токен: " + Token.DisplayText() + (n.empty() ? "" : ". " + n),
               "CheckTokenMemory");
  return false;
}

// ---- GlobalFinalize ---------------------------------------------------------------------------

void AddGlobalFinalize(CK_C_Finalize P) {
  const std::string addr = "0x" + Hex8(reinterpret_cast<uintptr_t>(P));
  bool added = false;
  {
    std::lock_guard g(GlobalFinalizeLock());
    auto& list = GlobalFinalize();
    // A C_Finalize that is already listed is not added again, so each library is finalised once
    // however many workers initialised it.
    if (std::find(list.begin(), list.end(), P) == list.end()) {
      list.push_back(P);
      added = true;
    }
  }
  LibManagerMessage(added ? "Adding GlobalFinalize..." : "GlobalFinalize already added!", {"Proc Addr"}, {addr});
}

// Returns a copy, so finalisation runs without holding the list lock.
std::vector<CK_C_Finalize> GlobalFinalizeList() {
  std::lock_guard g(GlobalFinalizeLock());
  return GlobalFinalize();
}

void ProcessGlobalFinalize() {
  const std::vector<CK_C_Finalize> list = GlobalFinalizeList();
  if (list.empty()) {
    LibManagerMessage("Empty GlobalFinalize list!");
    return;
  }
  LibManagerMessage("Starting GlobalFinalize list processing...", {"Items count"},
                    {static_cast<int64_t>(list.size())});
  for (CK_C_Finalize p : list) {
    LibManagerMessage("Calling C_Finalize...", {"Proc Addr"}, {"0x" + Hex8(reinterpret_cast<uintptr_t>(p))});
    try {
      // Each C_Finalize runs under its library's call lock, so no worker call is inside that
      // library meanwhile. The return value is not examined.
      TLibraryCallLock& lock = CallLockOf(p);
      std::lock_guard g(lock.Lock);
      p(nullptr);
    } catch (const std::exception& e) {
      if (auto loger = GetPluginLoger())
        loger->TraceError(&LibManagerSender(), std::string("C_Finalize FAILED: ") + e.what());
    }
  }
  LibManagerMessage("GlobalFinalize list PROCESSED");
}

// ---------------------------------------------------------------------------------------
// Objects, data objects, key pairs and requests

namespace {

// Indexed by the "Key gen - Algorithm" value 0 to 3, the same value GenKeyPair casts to
// TAlgorithmID.
const char* const kAlgorithmNames[] = {"ГОСТ 2001", "ГОСТ 2012/256", "ГОСТ 2012/512", "RSA/512"};

// The subject's object identifiers of the parameter lines 18 to 33, in their order.
const char* const kSubjectOids[] = {"2.5.4.3",  "1.2.840.113549.1.9.1", "2.5.4.10",          "2.5.4.11",
                                    "2.5.4.7",  "2.5.4.8",              "2.5.4.6",           "2.5.4.12",
                                    "1.2.643.100.1", "1.2.643.100.3",   "1.2.643.3.131.1.1", "2.5.4.4",
                                    "2.5.4.42", "2.5.4.9",              "1.2.643.100.5",     "1.2.643.100.4"};
constexpr int kFirstSubjectLine = 18;

TCKAttributeArray ToArray(const TCKTemplate& T) { return T.Attributes(); }

// Text to integer as the parameter reader takes it: a non-number counts as 0.
int ParamToInt(const std::string& Text) {
  // "42" gives 42 and "-7" gives -7, while "+" and "12a" give 0, and so does "3000000000" because
  // it passes 2147483647.
  if (Text.empty()) return 0;
  std::size_t i = 0;
  bool negative = false;
  if (Text[0] == '-' || Text[0] == '+') {
    negative = Text[0] == '-';
    i = 1;
  }
  if (i >= Text.size()) return 0;
  long long v = 0;
  for (; i < Text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(Text[i]))) return 0;
    v = v * 10 + (Text[i] - '0');
    if (v > 0x7FFFFFFFLL) return 0;
  }
  return static_cast<int>(negative ? -v : v);
}

}  // namespace

// Finds the first object that matches the whole template in the current session; Handle stays 0
// when there is none or a call fails. C_FindObjectsFinal runs even after C_FindObjects failed, so
// the search is always closed.
bool TWorker::FindObject(TCKAttributeArray& Template, CK_OBJECT_HANDLE& Handle) {
  Handle = 0;
  if (Template.empty()) return false;
  // The search is one unit on the token: no other engine's search, login or signature
  // between.
  const auto token = LockToken();
  CK_RV rv = Serialized([&] { return C_FindObjectsInit(Session, Template.data(), Template.size()); });
  if (!CheckRV("C_FindObjectsInit (FindObject)", rv)) return false;
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG found = 0;
  rv = Serialized([&] { return C_FindObjects(Session, &h, 1, &found); });
  if (CheckRV("C_FindObjects", rv) && found == 1) Handle = h;
  rv = Serialized([&] { return C_FindObjectsFinal(Session); });
  CheckRV("C_FindObjectsFinal", rv);
  if (Handle == 0) LogMessage(this, "Nothing found!");
  return Handle != 0;
}

// Count limits the search to the template's first Count attributes, and 0 or too large a value
// means all of them. Objects are fetched one per call until none is left.
bool TWorker::ListObjects(TCKAttributeArray& Template, CK_ULONG Count, TCKObjectList& Handles) {
  Handles.clear();
  if (Count == 0 || Count > Template.size()) Count = Template.size();
  if (Template.empty()) return false;
  const auto token = LockToken();
  CK_RV rv = Serialized([&] { return C_FindObjectsInit(Session, Template.data(), Count); });
  if (!CheckRV("C_FindObjectsInit (ListObjects)", rv)) return false;
  for (;;) {
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG found = 0;
    rv = Serialized([&] { return C_FindObjects(Session, &h, 1, &found); });
    if (!CheckRV("C_FindObjects", rv) || found == 0) break;
    Handles.push_back(h);
  }
  rv = Serialized([&] { return C_FindObjectsFinal(Session); });
  CheckRV("C_FindObjectsFinal", rv);
  if (Handles.empty()) LogMessage(this, "Nothing found!");
  return !Handles.empty();
}

// Asks for the size first, then reads. An empty or unavailable attribute answers false without the
// second call.
bool TWorker::GetAttributeValue(CK_OBJECT_HANDLE Handle, CK_ATTRIBUTE_TYPE AttributeType,
                                std::vector<uint8_t>& Value) {
  Value.clear();
  CK_ATTRIBUTE a{AttributeType, nullptr, 0};
  CK_RV rv = Serialized([&] { return C_GetAttributeValue(Session, Handle, &a, 1); });
  if (!CheckRV("C_GetAttributeValue #1", rv) || a.ulValueLen == 0 || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return false;
  Value.resize(a.ulValueLen);
  a.pValue = Value.data();
  rv = Serialized([&] { return C_GetAttributeValue(Session, Handle, &a, 1); });
  const bool ok = CheckRV("C_GetAttributeValue #2", rv);
  // The second call may report a shorter length than the first, so the buffer is cut to it.
  if (ok) Value.resize(a.ulValueLen);
  return ok;
}

// Stores Value on the token as a private data object named DataLabel under the application label
// AppLabel.
bool TWorker::LoadData(const std::string& AppLabel, const std::string& DataLabel, const std::string& Value) {
  LogMessage(this, "LoadData", {"AppLabel", "DataLabel"}, {AppLabel, DataLabel});
  TCKTemplate t;
  t.AddUlong(CKA_CLASS, CKO_DATA);
  t.AddBytes(CKA_LABEL, DataLabel);
  t.AddBytes(CKA_APPLICATION, AppLabel);
  t.AddBool(CKA_TOKEN, true);
  t.AddBool(CKA_PRIVATE, true);
  t.AddBytes(CKA_VALUE, Value);
  CK_OBJECT_HANDLE h = 0;
  const CK_RV rv = Serialized([&] { return C_CreateObject(Session, t.Data(), t.Count(), &h); });
  return CheckRV("C_CreateObject", rv);
}

// Expects exactly "label<TAB>value". For example, "k<TAB>v" stores v under k, while no tab or a
// second tab stores nothing and answers false.
bool TWorker::LoadDataFromText(const std::string& AppLabel, const void* Buffer, std::size_t Size) {
  const std::string text = Buffer ? std::string(static_cast<const char*>(Buffer), Size) : std::string();
  std::vector<std::string> parts;
  if (!text.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = text.find('\t', start);
      parts.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
  }
  if (parts.size() != 2) return false;
  return LoadData(AppLabel, parts[0], parts[1]);
}

// With Delete, every object with that application and label is destroyed; otherwise the value of
// the first one is read. Value stays empty when nothing is found.
void TWorker::FindData(const std::string& AppLabel, const std::string& DataLabel, std::string& Value, bool Delete) {
  Value.clear();
  LogMessage(this, "FindData", {"AppLabel", "DataLabel"}, {AppLabel, DataLabel});
  TCKTemplate t;
  t.AddUlong(CKA_CLASS, CKO_DATA);
  t.AddBytes(CKA_APPLICATION, AppLabel);
  t.AddBytes(CKA_LABEL, DataLabel);
  TCKAttributeArray a = ToArray(t);
  TCKObjectList found;
  // What is found is destroyed or read before another engine on the token goes on.
  const auto token = LockToken();
  if (!ListObjects(a, 0, found)) return;
  if (Delete) {
    for (CK_OBJECT_HANDLE h : found) {
      const CK_RV rv = Serialized([&] { return C_DestroyObject(Session, h); });
      CheckRV("C_DestroyObject #FindData", rv);
    }
    return;
  }
  std::vector<uint8_t> v;
  if (GetAttributeValue(found.front(), CKA_VALUE, v)) Value.assign(v.begin(), v.end());
}

void TWorker::FindDataByBuffer(const std::string& AppLabel, const void* Buffer, std::size_t Size, std::string& Value,
                               bool Delete) {
  const std::string label = Buffer ? std::string(static_cast<const char*>(Buffer), Size) : std::string();
  FindData(AppLabel, label, Value, Delete);
}

// Checks run in this order: algorithm number 0 to 3 (WE_ALG_UNKNOWN), library support, token
// support, key name. Both keys get the key name as CKA_ID, which FindKeyPairByID searches by, plus
// labels "<name> Public key" and "<name> Private key".
bool TWorker::GenKeyPair() {
  LogParams("GenKeyPair");
  const int a = ParamToInt(GetParamDef("Key gen - Algorithm", "1"));
  if (a < 0 || a > 3) {
    SetLastError(WE_ALG_UNKNOWN, weInternal);
    return false;
  }
  LogMessage(this, std::string("Algorithm: ") + kAlgorithmNames[a]);
  const auto alg = static_cast<TAlgorithmID>(a);
  if (!IsAlgorithmSupportedByLibrary(alg)) {
    SetLastError(WE_ALG_ERROR_VENDOR, weInternal);
    return false;
  }
  // This checks the token the session is on, so GenKeyPair needs a login first; with TokenIndex -1
  // the check fails.
  if (!IsAlgorithmSupportedByToken(alg)) {
    SetLastError(WE_ALG_ERROR_TOKEN, weInternal);
    return false;
  }
  const std::string n = GetParamDef("Key gen - Key name", "");
  if (n.empty()) {
    SetLastError(WE_NO_KEYNAME, weInternal);
    return false;
  }
  TCKTemplate pub = PublicKeyTemplates(alg);
  TCKTemplate priv = PrivateKeyTemplates(alg);
  pub.Set(CKA_LABEL, n + " Public key");
  pub.Set(CKA_ID, n);
  priv.Set(CKA_LABEL, n + " Private key");
  priv.Set(CKA_ID, n);
  CK_MECHANISM m{KeyGenMechanisms(alg), nullptr, 0};
  const CK_RV rv = Serialized([&] {
    return C_GenerateKeyPair(Session, &m, pub.Data(), pub.Count(), priv.Data(), priv.Count(), &PublicKey,
                             &PrivateKey);
  });
  if (!CheckRV("C_GenerateKeyPair", rv)) return false;
  // Recorded by ID, so the pair is found again by the key name after a relogin.
  KeyPairFound(TKeyPairWay::ByID, n);
  return true;
}

// Searches with the "Key name" parameter as CKA_ID. SetError decides whether a miss becomes
// WE_NO_PAIR or is only logged; an empty name is logged but never sets the last error.
bool TWorker::LoadKeyPair(bool SetError) {
  LogParams("LoadKeyPair");
  ClearKeyPair();
  const std::string n = GetParamDef("Key name", "");
  if (n.empty()) {
    LogError(this, "Key pair NOT found! Empty KeyName param.");
    return false;
  }
  if (FindKeyPairByID(n)) {
    KeyPairFound(TKeyPairWay::ByID, n);
    LogMessage(this, "Key pair found!");
    return true;
  }
  LogError(this, "Key pair NOT found!");
  if (SetError) SetLastError(WE_NO_PAIR, weInternal);
  return false;
}

// The public key is looked up only after the private one is found; the answer is HasKeyPair's
// after both searches.
bool TWorker::FindKeyPairByID(const std::string& ID) {
  TCKTemplate priv;
  priv.AddBytes(CKA_ID, ID);
  priv.AddUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  TCKAttributeArray pa = ToArray(priv);
  if (FindObject(pa, PrivateKey)) {
    TCKTemplate pub;
    pub.AddBytes(CKA_ID, ID);
    pub.AddUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    TCKAttributeArray ua = ToArray(pub);
    FindObject(ua, PublicKey);
  }
  return HasKeyPair();
}

// Finds the public key object whose CKA_VALUE equals the public key read from the certificate
// info, then the private key with that object's CKA_ID. ReadCertificateInfo must have filled
// CertificatePublicKey first.
bool TWorker::LoadKeyPairByCertificate(bool SetError) {
  ClearKeyPair();
  bool ok = false;
  if (CertificatePublicKey.empty()) {
    LogError(this, "Key pair NOT found! No public key loaded.");
  } else {
    TCKTemplate pub;
    pub.AddBool(CKA_TOKEN, true);
    pub.AddUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    pub.AddBytes(CKA_VALUE, std::string(CertificatePublicKey.begin(), CertificatePublicKey.end()));
    TCKAttributeArray ua = ToArray(pub);
    std::vector<uint8_t> id;
    if (FindObject(ua, PublicKey) && GetAttributeValue(PublicKey, CKA_ID, id)) {
      TCKTemplate priv;
      priv.AddBytes(CKA_ID, std::string(id.begin(), id.end()));
      priv.AddUlong(CKA_CLASS, CKO_PRIVATE_KEY);
      TCKAttributeArray pa = ToArray(priv);
      ok = FindObject(pa, PrivateKey);
    }
    if (ok) {
      KeyPairFound(TKeyPairWay::ByCertificate, std::string(id.begin(), id.end()));
      LogMessage(this, "Key pair found by certificate!");
    }
  }
  if (!ok && SetError) SetLastError(WE_NO_PAIR, weInternal);
  return ok;
}

bool TWorker::DestroyKeyPair() {
  if (!HasKeyPair()) {
    SetLastError(WE_NO_PAIR, weInternal);
    return false;
  }
  CK_RV rv = Serialized([&] { return C_DestroyObject(Session, PrivateKey); });
  CheckRV("C_DestroyObject #Private", rv);
  if (rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_KEY_HANDLE_INVALID) return false;
  // If the module rejects the private handle, the method stops without touching the public key.
  // Other failures on either key are logged, and the pair is still forgotten.
  rv = Serialized([&] { return C_DestroyObject(Session, PublicKey); });
  CheckRV("C_DestroyObject #Public", rv);
  ClearKeyPair();
  return true;
}

// Builds flat name, value pairs: keyUsage always, with digitalSignature,keyEncipherment when
// unset, and extendedKeyUsage only when set.
void TWorker::GetCSRExtensions(TAnsiArray& Extensions) {
  Extensions.clear();
  std::string usage = GetParamDef("Key Usage", "");
  if (usage.empty()) usage = "digitalSignature,keyEncipherment";
  Extensions.push_back("keyUsage");
  Extensions.push_back(usage);
  const std::string extended = GetParamDef("Extended Key Usage", "");
  if (!extended.empty()) {
    Extensions.push_back("extendedKeyUsage");
    Extensions.push_back(extended);
  }
}

// Walks the parameters in list order and emits an OID, value pair for each non-empty subject line.
// A subject with no values gives WE_CSR_EMPTY.
bool TWorker::BuildSubject(TAnsiArray& Subject) {
  Subject.clear();
  const auto& names = WorkerParamLines();
  for (int32_t i = 0; i < Params.Count(); ++i) {
    const std::string value = Params.GetValueFromIndex(i);
    if (value.empty()) continue;
    const std::string name = Params.Names(i);
    for (std::size_t r = 0; r < std::size(kSubjectOids); ++r) {
      if (SameName(name, names[kFirstSubjectLine + r])) {
        Subject.push_back(kSubjectOids[r]);
        Subject.push_back(value);
        break;
      }
    }
  }
  if (Subject.empty()) {
    SetLastError(WE_CSR_EMPTY, weInternal);
    return false;
  }
  return true;
}

// The module allocates the request; it is copied into Request and freed with C_EX_FreeBuffer. This
// needs a session and the key pair's handles.
bool TWorker::CreateCSR(std::vector<uint8_t>& Request) {
  LogParams("CreateCSR");
  Request.clear();
  TAnsiArray extensions;
  GetCSRExtensions(extensions);
  TAnsiArray subject;
  if (!BuildSubject(subject)) return false;
  // These arrays hold pointers to the strings in subject and extensions, which stay alive until
  // the call returns.
  std::vector<CK_CHAR_PTR> dn = ToPCharArray(subject);
  std::vector<CK_CHAR_PTR> ext = ToPCharArray(extensions);
  CK_BYTE_PTR csr = nullptr;
  CK_ULONG csrLength = 0;
  const CK_RV rv = Serialized([&] {
    return C_EX_CreateCSR(Session, PublicKey, dn.data(), dn.size(), &csr, &csrLength, PrivateKey, nullptr, 0,
                          ext.data(), ext.size());
  });
  const bool ok = CheckRV("C_EX_CreateCSR", rv);
  if (ok && csr != nullptr) {
    Request.assign(csr, csr + csrLength);
    const CK_RV frv = Serialized([&] { return C_EX_FreeBuffer(csr); });
    CheckRV("C_EX_FreeBuffer", frv);
  }
  return ok;
}

bool TWorker::SaveRequest(const std::string& FileName) {
  // Without a file name nothing is created: the request is not even made.
  const std::string f = GetParamOr(FileName, "Key gen - Request filename", "");
  if (f.empty()) {
    SetLastError(WE_PATH_EMPTY, weInternal);
    return false;
  }
  std::vector<uint8_t> request;
  if (!CreateCSR(request)) return false;
  // SaveBufferToFile writes the request, and its answer becomes this method's answer.
  return SaveBufferToFile(request.data(), request.size(), f, true);
}

// ---------------------------------------------------------------------------------------
// Certificates and signing

namespace {

// Upper-case hex of the MD5 digest. LoadCER uses it as the certificate's label and default ID, and
// in traces.
std::string Md5Hex(const std::vector<uint8_t>& Bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(Bytes.data(), Bytes.size(), md, &n, EVP_md5(), nullptr);
  static const char* const kHex = "0123456789ABCDEF";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s += kHex[md[i] >> 4];
    s += kHex[md[i] & 15];
  }
  return s;
}

// Each search restarts at the point of the last erase, so adjacent copies are all removed.
void EraseAll(std::string& S, const std::string& What) {
  for (std::size_t p = S.find(What); p != std::string::npos; p = S.find(What, p)) S.erase(p, What.size());
}

bool StartsWithText(const std::string& S, const std::string& Prefix) {
  if (S.size() < Prefix.size()) return false;
  for (std::size_t i = 0; i < Prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(S[i])) != std::toupper(static_cast<unsigned char>(Prefix[i])))
      return false;
  return true;
}

// True when the bytes are one X.509 certificate, DER or PEM.
bool IsX509Certificate(const std::vector<uint8_t>& Bytes) {
  // DER is tried first, then PEM. The OpenSSL errors from a failed attempt are cleared so they do
  // not show up in later reasons.
  const unsigned char* p = Bytes.data();
  ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(Bytes.size())));
  if (!x) {
    const ossl::BioPtr bio(BIO_new_mem_buf(Bytes.data(), static_cast<int>(Bytes.size())));
    if (bio) x.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  ERR_clear_error();
  return x != nullptr;
}

const TPKCS11NameTable& PKCS7FlagNames() {
  static const TPKCS11NameTable t = {{PKCS7_DETACHED_SIGNATURE, "PKCS7_DETACHED_SIGNATURE"},
                                     {PKCS7_HARDWARE_HASH, "PKCS7_HARDWARE_HASH"},
                                     {PKCS7_CHECK_CERT_VALIDITY, "PKCS7_CHECK_CERT_VALIDITY"}};
  return t;
}

// Reads two hex digits of either case per byte: "0aFF" gives 0x0A, 0xFF. Any non-hex character
// empties the whole result, and a final unpaired digit is left out.
std::vector<uint8_t> HexToBytes(const std::string& Hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < Hex.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int h = nib(Hex[i]), l = nib(Hex[i + 1]);
    if (h < 0 || l < 0) return {};
    out.push_back(static_cast<uint8_t>(h * 16 + l));
  }
  return out;
}

}  // namespace

// Null or empty input keeps the data held before.
void TWorker::SetCertificateData(const void* Buffer, std::size_t Size) {
  if (Buffer && Size > 0) {
    const auto* b = static_cast<const uint8_t*>(Buffer);
    CertificateData.assign(b, b + Size);
  }
}

// Takes the text between the PEM markers (or all of it), drops line breaks and decodes Base64. A
// decoding exception or an empty result answers false, and LoadCER then uses the input bytes as
// they are.
bool TWorker::DecodeCertificate(const std::vector<uint8_t>& Certificate, std::vector<uint8_t>& DER) {
  DER.clear();
  if (Certificate.empty()) return false;
  std::string text(Certificate.begin(), Certificate.end());
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const auto b = text.find(begin);
  if (b != std::string::npos) text.erase(0, b + begin.size());
  const auto e = text.find(end);
  if (e != std::string::npos) text.erase(e);
  EraseAll(text, "\r\n");
  EraseAll(text, "\n");
  try {
    DER = DecodeBase64ToBytes(text);
  } catch (const std::exception&) {
    DER.clear();
  }
  return !DER.empty();
}

// Puts the certificate on the token unless an object with the same ID and label is already there,
// then checks it with ReadCertificateInfo. A certificate the module cannot read is deleted again.
// This needs a logged-in session.
bool TWorker::LoadCER(const std::vector<uint8_t>& Input) {
  LogParams("LoadCER");
  ClearCertificate();
  if (Input.empty()) {
    SetLastError(WE_CERT_EMPTY, weInternal);
    return false;
  }
  auto trying = [this](const char* What) { LogMessage(this, std::string("Trying to ") + What + " certificate..."); };
  auto state = [this](const std::string& What, const std::string& H) {
    LogMessage(this, "Certificate " + What + ", MD5-hash: " + H);
  };
  trying("DECODE");
  std::vector<uint8_t> der;
  const bool decoded = DecodeCertificate(Input, der);
  const std::vector<uint8_t>& v = decoded ? der : Input;
  const std::string h = Md5Hex(v);
  state(decoded ? "DECODED" : "NOT DECODED", h);
  // Uses the key name when it is set, else the digest, so with "Key name" empty the ID and the
  // label are both the MD5 hex.
  const std::string id = GetParamDef("Key name", h);

  // The certificate's ID and label, by which it is found on the token again.
  FCertificateID = id;
  FCertificateLabel = h;
  auto find = [&](CK_OBJECT_HANDLE& Handle) { return FindCertificateObject(Handle); };
  // On a failed check, the object is destroyed unless other engines use it, and is searched for
  // again only to trace whether it is still there.
  auto validity = [&]() {
    if (ReadCertificateInfo(false)) return true;
    trying("DELETE");
    DestroyCertificate();
    CK_OBJECT_HANDLE left = 0;
    if (find(left)) state("NOT DELETED", h);
    return false;
  };

  // Finding or putting the certificate on the token is one step for all engines on the
  // token, so that two of them never put two copies there.
  const auto token = LockToken();
  // The certificate handle counts as found at the current logout count.
  FCertificateLogouts = TokenLogouts();
  bool result = false;
  trying("FIND");
  if (find(Certificate)) {
    UseCertificate();
    state("FOUND", h);
    result = validity();
  } else {
    trying("LOAD");
    TCKTemplate t;
    t.AddUlong(CKA_CLASS, CKO_CERTIFICATE);
    t.AddBytes(CKA_ID, id);
    t.AddBool(CKA_TOKEN, true);
    t.AddBool(CKA_PRIVATE, false);
    t.AddBytes(CKA_VALUE, std::string(v.begin(), v.end()));
    t.AddUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    t.AddBytes(CKA_LABEL, h);
    const CK_RV rv = Serialized([&] { return C_CreateObject(Session, t.Data(), t.Count(), &Certificate); });
    if (CheckRV("C_CreateObject", rv)) {
      UseCertificate();
      state("LOADED", h);
      result = validity();
    } else {
      Certificate = 0;
    }
  }
  // The input itself stays out of the trace: its length and digest name it.
  if (!result) LogError(this, "FAILED certificate: " + std::to_string(Input.size()) + " bytes, MD5-hash: " + h);
  return result;
}

// Matches class, token flag, ID and label together, so a copy of the certificate under a different
// label is not found.
bool TWorker::FindCertificateObject(CK_OBJECT_HANDLE& Handle) {
  TCKTemplate t;
  t.AddUlong(CKA_CLASS, CKO_CERTIFICATE);
  t.AddBool(CKA_TOKEN, true);
  t.AddBytes(CKA_ID, FCertificateID);
  t.AddBytes(CKA_LABEL, FCertificateLabel);
  TCKAttributeArray a = t.Attributes();
  return FindObject(a, Handle);
}

// Checks in order that there is a name (WE_PATH_EMPTY) and that the path exists (WE_PATH_WRONG).
// It then checks for a regular file, the size, a successful read and an X.509 certificate; each of
// those fails as WE_PATH_ERROR with the path as the detail.
bool TWorker::LoadCERFromFile(const std::string& FileName) {
  const std::string f = GetParamOr(FileName, "User certificate file", "");
  if (f.empty()) {
    SetLastError(WE_PATH_EMPTY, weInternal);
    return false;
  }
  struct stat st {};
  if (::stat(f.c_str(), &st) != 0) {
    SetLastError(WE_PATH_WRONG, weInternal, "Путь: " + f, "LoadCER #1");
    return false;
  }
  auto fail = [&](const std::string& Message) {
    SetLastError(WE_PATH_ERROR, weInternal, "Путь: " + f, "LoadCER #2");
    LogError(this, "Error trying to load certificate from file! " + Message, {"Path"}, {f});
    return false;
  };
  // Only a regular file of a certificate's size: a device or a pipe could block for ever.
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  if (static_cast<std::size_t>(st.st_size) > MaxCertificateFileSize) return fail("File too large");
  std::vector<uint8_t> bytes;
  try {
    const std::string data = LoadFileToString(f);
    bytes.assign(data.begin(), data.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Checked again after reading, since the file may have grown after stat.
  if (bytes.size() > MaxCertificateFileSize) return fail("File too large");
  if (!IsX509Certificate(bytes)) return fail("Not an X.509 certificate");
  return LoadCER(bytes);
}

// Certificate bytes given through SetCertificateData win over the file parameter; with neither,
// the answer is WE_NO_CERT.
bool TWorker::LoadCERFromParams() {
  if (!CertificateData.empty()) return LoadCER(CertificateData);
  const std::string f = GetParamDef("User certificate file", "");
  if (!f.empty()) return LoadCERFromFile(f);
  SetLastError(WE_NO_CERT, weInternal);
  return false;
}

// Reads the module's text description of the certificate. From it, the method takes the serial
// number and, when the key is given as X: and Y: lines, the public key bytes. The text is freed
// with C_EX_FreeBuffer whenever a buffer came back, even if the call failed.
bool TWorker::ReadCertificateInfo(bool NoLastError) {
  CK_CHAR_PTR info = nullptr;
  CK_ULONG length = 0;
  const CK_RV rv = Serialized([&] { return C_EX_GetCertificateInfoText(Session, Certificate, &info, &length); });
  const bool ok = CheckRV("C_EX_GetCertificateInfoText", rv, NoLastError);
  if (ok && info) {
    const std::string t = Utf8ToAnsiText(reinterpret_cast<const char*>(info));
    LogMessage(this, "Certificate info (" + std::to_string(length) + " bytes)", {t});
    CertificateSerial.clear();
    const std::string sn = "Serial Number:";
    auto p = t.find(sn);
    if (p != std::string::npos) {
      std::string rest = platform::Trim(t.substr(p + sn.size()), " \t\r\n");
      const auto lf = rest.find('\n');
      // The value is the first non-blank text after the label, up to its line end; a value on the
      // next line works too, since leading blanks and breaks are trimmed. A value on the text's
      // last line is left empty. Colons are removed, so "01:A2" becomes "01A2".
      rest = lf == std::string::npos ? std::string() : rest.substr(0, lf);
      EraseAll(rest, ":");
      CertificateSerial = platform::Trim(rest, " \t\r\n");
      LogMessage(this, "Certificate serial number: " + CertificateSerial);
    }
    CertificatePublicKey.clear();
    p = t.find("Public key:");
    if (p != std::string::npos) {
      std::vector<std::string> lines;
      std::size_t s = p;
      for (;;) {
        const auto lf = t.find('\n', s);
        lines.push_back(t.substr(s, lf == std::string::npos ? std::string::npos : lf - s));
        if (lf == std::string::npos) break;
        s = lf + 1;
      }
      if (lines.size() >= 3) {
        std::string x = platform::Trim(lines[1], " \t\r\n"), y = platform::Trim(lines[2], " \t\r\n");
        if (StartsWithText(x, "X:") && StartsWithText(y, "Y:")) {
          x = platform::Trim(x.substr(2), " \t\r\n");
          y = platform::Trim(y.substr(2), " \t\r\n");
          // Both coordinates are padded with leading zeros to one length, then Y+X is decoded and
          // the bytes reversed. For X "0102" and Y "0304", "03040102" decodes to 03 04 01 02 and
          // reverses to 02 01 04 03: X's bytes reversed, followed by Y's. LoadKeyPairByCertificate
          // matches these bytes against public key values.
          if (x.size() < y.size()) x.insert(0, y.size() - x.size(), '0');
          if (y.size() < x.size()) y.insert(0, x.size() - y.size(), '0');
          std::vector<uint8_t> k = HexToBytes(y + x);
          std::reverse(k.begin(), k.end());
          CertificatePublicKey = k;
          LogMessage(this, "Certificate public key: " + BytesToHex(CertificatePublicKey));
        }
      }
    }
  }
  if (info) {
    const CK_RV frv = Serialized([&] { return C_EX_FreeBuffer(info); });
    CheckRV("C_EX_FreeBuffer", frv, NoLastError);
  }
  return ok;
}

// Deletes the certificate object only when no other engine on the token counts it; either way,
// this worker forgets it.
void TWorker::DestroyCertificate() {
  if (Certificate == 0) return;
  const auto token = LockToken();
  if (CertificateSharedWithOthers()) {
    // Another engine works with this object: it stays on the token.
    LogMessage(this, "Certificate in use by another engine on the token, kept on the token");
  } else {
    const CK_RV rv = Serialized([&] { return C_DestroyObject(Session, Certificate); });
    CheckRV("C_DestroyObject #Certificate", rv);
  }
  ClearCertificate();
}

// The module allocates Sign, and the caller must free it with FreeBuffer. The flags come from
// GetPKCS7Flags and are traced by name.
bool TWorker::PKCS7Sign(const void* Data, CK_ULONG DataLength, CK_ULONG& SignLength, CK_BYTE_PTR& Sign) {
  Sign = nullptr;
  SignLength = 0;
  const CK_ULONG f = GetPKCS7Flags();
  LogMessage(this, "C_EX_PKCS7Sign flags = " + FlagsToNames(f, PKCS7FlagNames()));
  auto* data = static_cast<CK_BYTE_PTR>(const_cast<void*>(Data));
  const CK_RV rv = Serialized([&] {
    return C_EX_PKCS7Sign(Session, data, DataLength, Certificate, &Sign, &SignLength, PrivateKey, nullptr, 0, f);
  });
  return CheckRV("C_EX_PKCS7Sign", rv);
}

bool TWorker::FreeBuffer(CK_BYTE_PTR& Buffer) {
  const CK_RV rv = Serialized([&] { return C_EX_FreeBuffer(Buffer); });
  return CheckRV("C_EX_FreeBuffer", rv);
}

// Empty input answers false without setting the last error. The signature buffer is freed whether
// or not it was saved.
bool TWorker::SignBytesToFile(const std::vector<uint8_t>& Bytes, const std::string& FileName) {
  if (Bytes.empty()) return false;
  CK_BYTE_PTR sign = nullptr;
  CK_ULONG length = 0;
  const bool ok = PKCS7Sign(Bytes.data(), Bytes.size(), length, sign);
  if (ok && sign) SaveBufferToFile(sign, length, FileName, false);
  if (sign) FreeBuffer(sign);
  return ok;
}

bool TWorker::SignToFile(const std::string& Text, const std::string& FileName) {
  return SignBytesToFile(std::vector<uint8_t>(Text.begin(), Text.end()), FileName);
}

}  // namespace korvel

/*
 * Base classes for the program's scriptable objects, plus helpers they share: a printf-like
 * FormatText over Variants, random GUIDs, a replaceable error message box and a registry of object
 * classes by ObjectID. TParentObject gives each object a GUID, a lock and identity texts that
 * defer up its chain of parent objects. TTraceParentObject forwards trace calls to the plugin
 * logger only while tracing is active. TErrorsParentObject keeps the last error text and a serial
 * number under its own mutex, and raises exceptions built through ExceptionClass. The registry and
 * the box handler are function-local statics, each guarded by its own mutex.
 */
#include "objects/ParentObject.h"

#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>

#include "common/Qn_FileUtils.h"
#include "common/Qn_JSONUtils.h"
#include "common/Qn_ShortValues.h"
#include "common/Qn_Strings.h"
#include "common/Qn_SysTools.h"
#include "objects/QnPluginLoger.h"
#include "objects/U_HostIntf_Objects.h"

namespace korvel {

namespace {

const char kCRLF[] = "\r\n";

std::string HexAddress(const void* p) {
  char buf[32];
  // %04llX pads to at least four hex digits; wider addresses print in full.
  std::snprintf(buf, sizeof buf, "0x%04llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// ---- Format --------------------------------------------------------------------------

[[noreturn]] void FormatError(const std::string& fmt) {
  throw EConvertError("Format '" + fmt + "' invalid or incompatible with argument");
}

std::string Pad(std::string text, int width, bool left) {
  // Padding only widens: a text longer than width is kept whole. left puts the spaces after the
  // text, otherwise they go before it.
  if (width > 0 && static_cast<int>(text.size()) < width) {
    std::string fill(static_cast<size_t>(width) - text.size(), ' ');
    text = left ? text + fill : fill + text;
  }
  return text;
}

std::string FormatOne(const std::string& fmt, char type, int prec, const Variant& v) {
  char buf[512];
  switch (type) {
    case 'd':
    case 'u':
    case 'x': {
      if (!v.IsOrdinal()) FormatError(fmt);
      const int64_t n = v.ToInt64();
      if (type == 'x') {
        // 'x' prints the 64-bit two's complement of a negative value, so -1 gives
        // 'FFFFFFFFFFFFFFFF'.
        std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(n));
      } else if (type == 'u') {
        // 'u' keeps only the low 32 bits, so -1 gives '4294967295'.
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(static_cast<uint32_t>(n)));
      } else {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
      }
      std::string s = buf;
      // The precision of an integer is its least number of digits.
      const bool neg = !s.empty() && s[0] == '-';
      const int digits = static_cast<int>(s.size()) - (neg ? 1 : 0);
      // For example '%.4d' with -7: s is '-7' and digits is 1, so three zeros go after the sign,
      // giving '-0007'.
      if (prec > digits) s.insert(neg ? 1 : 0, static_cast<size_t>(prec - digits), '0');
      return s;
    }
    case 'e':
    case 'f':
    case 'g':
    case 'n':
    case 'm': {
      // Ordinal values are accepted here and converted to double.
      if (!v.IsFloat() && !v.IsOrdinal()) FormatError(fmt);
      const double d = v.ToDouble();
      if (type == 'e') {
        // The default precision is 14 for 'e', 15 for 'g' and 2 for the rest. 'n' and 'm' print
        // exactly as 'f'.
        std::snprintf(buf, sizeof buf, "%.*E", prec < 0 ? 14 : prec, d);
      } else if (type == 'g') {
        std::snprintf(buf, sizeof buf, "%.*G", prec < 0 ? 15 : prec, d);
      } else {
        std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 2 : prec, d);
      }
      return buf;
    }
    case 'p': {
      // 'p' prints the value as an integer in 16 hex digits.
      std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v.ToInt64()));
      return buf;
    }
    case 's': {
      std::string s = VariantToText(v);
      // For 's' the precision is the most characters kept, so '%.3s' of 'abcdef' gives 'abc'.
      if (prec >= 0 && static_cast<int>(s.size()) > prec) s.resize(static_cast<size_t>(prec));
      return s;
    }
    default:
      // FormatError never returns, so nothing follows the default label.
      FormatError(fmt);
  }
}

// ---- registry ------------------------------------------------------------------------

struct TRegistry {
  std::mutex Lock;
  // A deque keeps the pointers returned by FindRegisteredObjectClass valid while more classes are
  // pushed at the back, until StopObjectClassRegistry frees it.
  std::unique_ptr<std::deque<TParentObjectClass>> Classes;
};

TRegistry& Registry() {
  static TRegistry r;
  return r;
}

struct TBoxHandler {
  std::mutex Lock;
  TMessageBoxHandler Handler;
};

TBoxHandler& BoxHandler() {
  static TBoxHandler h;
  return h;
}

}  // namespace

// ---- GUID ---------------------------------------------------------------------------

bool TGUID::operator==(const TGUID& other) const {
  if (D1 != other.D1 || D2 != other.D2 || D3 != other.D3) return false;
  for (int i = 0; i < 8; ++i) {
    if (D4[i] != other.D4[i]) return false;
  }
  return true;
}

TGUID CreateGUID() {
  // A page reaches another page's objects only by guessing their GUIDs: they come from
  // the cryptographic generator, seeded from the kernel once and not per call.
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw Exception("The random source failed to make a GUID");
  TGUID g;
  // D1 is bytes 0 to 3 read big-endian; D2 and D3 take the next two pairs.
  g.D1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  g.D2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.D3 = static_cast<uint16_t>(((b[6] << 8 | b[7]) & 0x0FFF) | 0x4000);  // version 4
  g.D4[0] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);                  // RFC 4122 variant
  for (int i = 1; i < 8; ++i) g.D4[i] = b[8 + i];
  return g;
}

std::string GUIDToString(const TGUID& G) {
  char buf[40];
  // The braced 8-4-4-4-12 form is 38 characters, which fits buf with its terminator.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", G.D1, G.D2, G.D3, G.D4[0],
                G.D4[1], G.D4[2], G.D4[3], G.D4[4], G.D4[5], G.D4[6], G.D4[7]);
  return buf;
}

// ---- Format --------------------------------------------------------------------------

std::string FormatText(const std::string& Fmt, const std::vector<Variant>& Args) {
  std::string out;
  size_t argIndex = 0;
  size_t i = 0;
  // '*' takes the number from the next argument, which must be ordinal. Otherwise decimal digits
  // are read, and a value over 100000 fails the format. The return value tells whether a number
  // was read.
  auto readNumber = [&](int& value) -> bool {
    if (i < Fmt.size() && Fmt[i] == '*') {
      if (argIndex >= Args.size() || !Args[argIndex].IsOrdinal()) FormatError(Fmt);
      value = static_cast<int>(Args[argIndex++].ToInt64());
      ++i;
      return true;
    }
    bool any = false;
    value = 0;
    while (i < Fmt.size() && std::isdigit(static_cast<unsigned char>(Fmt[i]))) {
      value = value * 10 + (Fmt[i] - '0');
      if (value > 100000) FormatError(Fmt);
      ++i;
      any = true;
    }
    return any;
  };
  while (i < Fmt.size()) {
    const char c = Fmt[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone '%' at the end of Fmt is an error, while '%%' emits one '%'.
    if (i >= Fmt.size()) FormatError(Fmt);
    if (Fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // [index:]
    int number = 0;
    const size_t start = i;
    // '%1:s' sets the argument index to 1, and later specifiers go on from 2. Digits without ':'
    // are read again as the width: in '%5d', 5 is read, no ':' follows, i goes back and 5 becomes
    // the width.
    if (readNumber(number) && i < Fmt.size() && Fmt[i] == ':') {
      argIndex = static_cast<size_t>(number);
      ++i;
    } else {
      i = start;
    }
    bool left = false;
    if (i < Fmt.size() && Fmt[i] == '-') {
      left = true;
      ++i;
    }
    int width = 0;
    readNumber(width);
    int prec = -1;
    if (i < Fmt.size() && Fmt[i] == '.') {
      ++i;
      // A '.' with no digits after it means precision 0.
      if (!readNumber(prec)) prec = 0;
    }
    if (i >= Fmt.size()) FormatError(Fmt);
    // Type letters match in either case, so '%D' works like '%d'.
    const char type = static_cast<char>(std::tolower(static_cast<unsigned char>(Fmt[i++])));
    if (argIndex >= Args.size()) FormatError(Fmt);
    // Each specifier consumes one argument. The precision applies inside FormatOne, and the width
    // pads the converted text.
    out += Pad(FormatOne(Fmt, type, prec, Args[argIndex++]), width, left);
  }
  return out;
}

// ---- exception ------------------------------------------------------------------------

EZivadPluginException::EZivadPluginException(std::string Message)
    : Exception(std::move(Message)), FParams(std::make_shared<TQnParamsList>()) {}

// ---- message box ----------------------------------------------------------------------

void SetErrorMessageBoxHandler(TMessageBoxHandler Handler) {
  std::lock_guard<std::mutex> guard(BoxHandler().Lock);
  BoxHandler().Handler = std::move(Handler);
}

void ShowErrorMessageBox(const std::string& Caption, const std::string& Text) {
  TMessageBoxHandler handler;
  {
    std::lock_guard<std::mutex> guard(BoxHandler().Lock);
    // The handler is copied under the lock and called after the lock is released, so a handler may
    // call SetErrorMessageBoxHandler without blocking on the same mutex.
    handler = BoxHandler().Handler;
  }
  if (handler) {
    handler(Caption, Text);
  } else {
    // Without a handler the message goes to stderr as 'Caption: Text', or as Text alone when
    // Caption is empty.
    std::fprintf(stderr, "%s%s%s\n", Caption.c_str(), Caption.empty() ? "" : ": ", Text.c_str());
  }
}

// ---- TParentObject --------------------------------------------------------------------

const TClassInfo& TParentObject::StaticClassInfo() {
  static const TClassInfo info(
      "TParentObject", &TComponent::StaticClassInfo(),
      {Property("DemoMode", TypeInfoBoolean, &TParentObject::GetDemoMode, &TParentObject::SetDemoMode),
       Property("Version", TypeInfoAnsiString, &TParentObject::GetVersion, nullptr)});
  return info;
}

// Each object made with this constructor gets a fresh GUID. The TUnaddressed constructor below
// makes none.
TParentObject::TParentObject(TComponent* AOwner) : TComponent(AOwner), FGUID(CreateGUID()), FParentObject(AOwner) {}

TParentObject::TParentObject(TComponent* AOwner, TUnaddressed) : TComponent(AOwner), FParentObject(AOwner) {}

TParentObject::~TParentObject() = default;

bool TParentObject::GetDemoMode() const {
  // DemoMode is inherited: an object whose owner is a TParentObject reports its parent's value, so
  // FDemoMode counts only at the top of the chain.
  if (auto* parent = dynamic_cast<const TParentObject*>(FParentObject)) return parent->GetDemoMode();
  return FDemoMode;
}

void TParentObject::Lock() { FLockSection.lock(); }

void TParentObject::Unlock() { FLockSection.unlock(); }

std::string TParentObject::GetVersion() const {
  // The module's file does not change while it is loaded.
  static const std::string version = GetFileVersionText(GetModuleFullName());
  return version;
}

bool TParentObject::PropertyReplyLength(const std::string& Name, uint64_t& Length) {
  // A name the class does not publish fails the read, with an empty reply.
  const TPropInfo* prop = GetPropInfo(*this, Name);
  if (!prop) {
    Length = 0;
    return true;
  }
  // When PublishedTypeReplyBound gives a length for the property's type, that is the answer. Only
  // the other properties reach the text lookups below.
  if (PublishedTypeReplyBound(*prop->PropType, Length)) return true;
  // A text that cannot be read reads as an empty one.
  if (!prop->IsReadable()) {
    Length = 0;
    return true;
  }
  // Derived classes extend TextPropertyReplyLength. A false result here means no class in the
  // chain gave a length.
  return TextPropertyReplyLength(*prop, Length);
}

bool TParentObject::TextPropertyReplyLength(const TPropInfo& Prop, uint64_t& Length) const {
  if (OwnPropertyName(StaticClassInfo(), Prop) == "Version") return TextReplyLength(GetVersion(), Length);
  if (OwnPropertyName(TComponent::StaticClassInfo(), Prop) == "Name") return TextReplyLength(Name, Length);
  return false;
}

bool TParentObject::HasParentObject() const {
  // Plugin objects and plugin object collections end the chain: an owner of either type counts as
  // no parent object.
  return dynamic_cast<const TParentObject*>(FParentObject) != nullptr &&
         dynamic_cast<const TwsPluginObject*>(FParentObject) == nullptr &&
         dynamic_cast<const TwsPluginObjects*>(FParentObject) == nullptr;
}

TPluginControlInfoObject* TParentObject::GetControlInfo() const {
  // Child objects share the control info of the top object in their chain.
  if (HasParentObject()) return static_cast<const TParentObject*>(FParentObject)->GetControlInfo();
  std::lock_guard<std::mutex> guard(FControlInfoLock);
  // The control info is built on first use under FControlInfoLock, so concurrent first calls build
  // it once.
  if (!FControlInfo) {
    auto info = std::make_unique<TPluginControlInfoObject>();
    info->ControlName = GetObjectID();
    info->ControlID = "Internal " + info->ControlName;
    info->ControlObject = const_cast<TParentObject*>(this);
    info->ControlOwner = FParentObject;
    FControlInfo = std::move(info);
  }
  return FControlInfo.get();
}

std::string TParentObject::GetFullName() const {
  // Only the top object contributes its ObjectID, and each level below adds '.' plus its class
  // name.
  if (HasParentObject()) return static_cast<const TParentObject*>(FParentObject)->GetFullName() + "." + ClassName();
  return GetObjectID();
}

std::string TParentObject::GetObjectAddressText() const {
  return "(" + HexAddress(this) + ")" + GUIDToString(FGUID);
}

std::string TParentObject::GetObjectInfo() const {
  std::string text;
  const TPluginControlInfoObject* info = GetControlInfo();
  if (!info->ControlID.empty()) text = "id=\"" + info->ControlID + "\" ";
  return text + "Object=\"" + GetFullName() + GetObjectAddressText() + "\"";
}

bool TParentObject::IsFirefoxAgent(const TPluginControlInfoObject* ControlInfo) {
  return ControlInfo && ControlInfo->UserAgent.find("Firefox") != std::string::npos;
}

std::string TParentObject::GetTraceIDText() const {
  // Traces are tagged with the identity of the control's object, so objects under one control
  // share a trace ID. When no ControlObject is set, this object's own identity is used.
  const TParentObject* root = GetControlInfo()->ControlObject;
  if (!root) root = this;
  return root->GetObjectID() + "(" + HexAddress(root) + ")" + GUIDToString(root->FGUID);
}

std::string TParentObject::GetObjectInfoText() const { return GetObjectInfo(); }

uint64_t TParentObject::SettleKeptData() { return 0; }

// Counts heap bytes. A short string held inside the object itself (its data pointer lies within
// the object) costs nothing extra; otherwise the cost is capacity plus the terminator.
uint64_t KeptTextBytes(const std::string& Text) {
  const char* data = Text.data();
  const char* self = reinterpret_cast<const char*>(&Text);
  if (data >= self && data < self + sizeof(Text)) return 0;  // held inside the string
  return static_cast<uint64_t>(Text.capacity()) + 1;
}

uint64_t SettleKeptText(std::string& Text) {
  constexpr size_t kWorthIt = size_t(64) << 10;
  const size_t spare = Text.capacity() - Text.size();
  // Shrinks only when at least 64 KiB is spare and the spare part exceeds half the length. A
  // 10-byte text in a 100 KiB buffer is shrunk; a 200 KiB text with 280 KiB capacity is not, since
  // 80 KiB spare is below 100 KiB.
  if (spare >= kWorthIt && spare > Text.size() / 2) {
    // An empty text is swapped with a fresh string to drop its buffer. shrink_to_fit is only a
    // request, so the bytes counted after it are measured again.
    if (Text.empty()) std::string().swap(Text);
    else Text.shrink_to_fit();
  }
  return KeptTextBytes(Text);
}

uint64_t SettleKeptTexts(std::vector<std::string>& Texts) {
  // The vector's own slots count at full capacity, and each string's heap bytes are added to them.
  uint64_t bytes = static_cast<uint64_t>(Texts.capacity()) * sizeof(std::string);
  for (std::string& t : Texts) bytes += SettleKeptText(t);
  return bytes;
}

// ---- TTraceParentObject ---------------------------------------------------------------

const TClassInfo& TTraceParentObject::StaticClassInfo() {
  static const TClassInfo info(
      "TTraceParentObject", &TParentObject::StaticClassInfo(),
      {Property("TraceEnabled", TypeInfoBoolean, &TTraceParentObject::GetTraceEnabled,
                &TTraceParentObject::SetTraceEnabled)},
      {{"AddMessageToTrace",
        [](TObject& o, TVariantArgs& args) {
          // Script calls pass the first argument as text; a call with no argument traces an empty
          // text.
          static_cast<TTraceParentObject&>(o).AddMessageToTrace(args.empty() ? std::string() : args[0].ToText());
          return Variant();
        }},
       {"AddErrorToTrace", [](TObject& o, TVariantArgs& args) {
          static_cast<TTraceParentObject&>(o).AddErrorToTrace(args.empty() ? std::string() : args[0].ToText());
          return Variant();
        }}});
  return info;
}

TTraceParentObject::TTraceParentObject(TComponent* AOwner) : TParentObject(AOwner) {}

TTraceParentObject::TTraceParentObject(TComponent* AOwner, TUnaddressed) : TParentObject(AOwner, TUnaddressed{}) {}

std::string TTraceParentObject::GetObjectInfo() const {
  return "plugin=\"" + GetControlInfo()->ControlName + "\" " + TParentObject::GetObjectInfo();
}

bool TTraceParentObject::IsTraceActive() {
  auto loger = GetPluginLoger();
  return loger && loger->IsActive();
}

void TTraceParentObject::TraceErrorEx(const std::string& Text, const TTraceNames& Names, const TTraceValues& Values) {
  // Tracing activity is checked first, so nothing is passed to the logger while tracing is off.
  if (!IsTraceActive()) return;
  if (auto loger = GetPluginLoger()) loger->TraceErrorEx(this, Text, Names, Values);
}

void TTraceParentObject::AddMessageToTrace(const std::string& Text) {
  ObjectTraceMessageEx(this, Text, {"External call"}, {std::string()});
}

void TTraceParentObject::AddErrorToTrace(const std::string& Text) {
  TraceErrorEx(Text, {"External call"}, {std::string()});
}

// The macro returns from the calling method when tracing is off or no logger exists. The do/while
// makes it usable as a single statement.
#define KORVEL_WITH_LOGER(CALL)                   \
  do {                                            \
    if (!IsTraceActive()) return;                 \
    if (auto loger = GetPluginLoger()) loger->CALL; \
  } while (0)

void TTraceParentObject::ObjectTraceStartExec(const TTraceSender* Sender, const std::string& FunctionName) {
  KORVEL_WITH_LOGER(TraceStartExec(Sender, FunctionName));
}

void TTraceParentObject::ObjectTraceStartExecEx(const TTraceSender* Sender, const std::string& FunctionName,
                                                const TTraceNames& Names, const TTraceValues& Values) {
  KORVEL_WITH_LOGER(TraceStartExecEx(Sender, FunctionName, Names, Values));
}

void TTraceParentObject::ObjectTraceEndExec(const TTraceSender* Sender, const std::string& FunctionName) {
  KORVEL_WITH_LOGER(TraceEndExec(Sender, FunctionName));
}

void TTraceParentObject::ObjectTraceEndExecResult(const TTraceSender* Sender, const std::string& FunctionName,
                                                  const TTraceValue& Result) {
  KORVEL_WITH_LOGER(TraceEndExecResult(Sender, FunctionName, Result));
}

void TTraceParentObject::ObjectTraceMessage(const TTraceSender* Sender, const std::string& Text) {
  KORVEL_WITH_LOGER(TraceMessage(Sender, Text));
}

void TTraceParentObject::ObjectTraceMessageEx(const TTraceSender* Sender, const std::string& Text,
                                              const TTraceNames& Names, const TTraceValues& Values) {
  KORVEL_WITH_LOGER(TraceMessageEx(Sender, Text, Names, Values));
}

void TTraceParentObject::ObjectTraceCreate(const TTraceSender* Sender, const TTraceNames& Names,
                                           const TTraceValues& Values) {
  KORVEL_WITH_LOGER(TraceCreate(Sender, Names, Values));
}

void TTraceParentObject::ObjectTraceDestroy(const TTraceSender* Sender) { KORVEL_WITH_LOGER(TraceDestroy(Sender)); }

void TTraceParentObject::ObjectTraceGetProperty(const TTraceSender* Sender, const std::string& PropName,
                                                const TTraceValue& Value) {
  KORVEL_WITH_LOGER(TraceGetProperty(Sender, PropName, Value));
}

void TTraceParentObject::ObjectTraceSetProperty(const TTraceSender* Sender, const std::string& PropName,
                                                const TTraceValue& Value) {
  KORVEL_WITH_LOGER(TraceSetProperty(Sender, PropName, Value));
}

#undef KORVEL_WITH_LOGER

void TTraceParentObject::ObjectTraceError(TTraceParentObject* Sender, const std::string& Text) {
  // A null Sender is ignored.
  if (!IsTraceActive() || !Sender) return;
  Sender->TraceErrorEx(Text, {}, {});
}

// ---- TErrorsParentObject --------------------------------------------------------------

const TClassInfo& TErrorsParentObject::StaticClassInfo() {
  static const TClassInfo info("TErrorsParentObject", &TTraceParentObject::StaticClassInfo(),
                               {Property("LastErrorMessage", TypeInfoAnsiString,
                                         &TErrorsParentObject::GetLastErrorMessage,
                                         &TErrorsParentObject::SetLastError)});
  return info;
}

// ExceptionClass starts as the EZivadPluginException maker and may be replaced to raise another
// exception type.
TErrorsParentObject::TErrorsParentObject(TComponent* AOwner)
    : TTraceParentObject(AOwner), ExceptionClass(ExceptionClassOf<EZivadPluginException>()) {}

TErrorsParentObject::~TErrorsParentObject() {
  // The notification runs in this destructor, before the base class destructors run.
  if (OnDestroyNotify) OnDestroyNotify(this);
}

std::string TErrorsParentObject::GetLastErrorMessage() const {
  std::lock_guard<std::mutex> guard(FLastErrorLock);
  return FLastErrorMessage;
}

uint64_t TErrorsParentObject::LastErrorReplyLength() const {
  std::lock_guard<std::mutex> guard(FLastErrorLock);
  return JSONEscapedUtf8Length(FLastErrorMessage);
}

bool TErrorsParentObject::TextPropertyReplyLength(const TPropInfo& Prop, uint64_t& Length) const {
  if (OwnPropertyName(StaticClassInfo(), Prop) == "LastErrorMessage") {
    Length = LastErrorReplyLength();
    return true;
  }
  return TTraceParentObject::TextPropertyReplyLength(Prop, Length);
}

void TErrorsParentObject::SetLastError(const std::string& Text) {
  {
    std::lock_guard<std::mutex> guard(FLastErrorLock);
    FLastErrorMessage = Text;
    // Every change bumps FLastErrorSerial, which MarkLastError and AnswerSince use to see whether
    // an error was set in between.
    ++FLastErrorSerial;
  }
  // Tracing happens outside the lock, and an empty text is not traced.
  if (!Text.empty()) ObjectTraceError(this, Text);
}

uint64_t TErrorsParentObject::SettleKeptData() {
  uint64_t bytes = TTraceParentObject::SettleKeptData();
  std::lock_guard<std::mutex> guard(FLastErrorLock);
  return bytes + SettleKeptText(FLastErrorMessage);
}

void TErrorsParentObject::ClearLastError() {
  std::lock_guard<std::mutex> guard(FLastErrorLock);
  FLastErrorMessage.clear();
  ++FLastErrorSerial;
}

TErrorsParentObject::TLastErrorMark TErrorsParentObject::MarkLastError() const {
  std::lock_guard<std::mutex> guard(FLastErrorLock);
  return {FLastErrorMessage, FLastErrorSerial};
}

// If the serial is unchanged since Mark, a failed call (Result false) clears the message and a
// success leaves it alone. If the serial changed, a success restores the text saved in Mark,
// discarding an error set during the call, and a failure keeps the new error. The serial is bumped
// in every case.
bool TErrorsParentObject::AnswerSince(const TLastErrorMark& Mark, bool Result) {
  std::lock_guard<std::mutex> guard(FLastErrorLock);
  if (FLastErrorSerial == Mark.Serial) {
    if (!Result) FLastErrorMessage.clear();
  } else if (Result) {
    FLastErrorMessage = Mark.Text;
  }
  ++FLastErrorSerial;
  return Result;
}

void TErrorsParentObject::FillExceptionParams(EZivadPluginException& E) {
  E.Params().AddOrSetValue("ObjectInfo", GetObjectInfo());
  E.Params().AddOrSetValue("ExceptionClass", E.ClassName());
}

void TErrorsParentObject::HandleException(const std::string& MethodName, const std::string& Context,
                                          const std::exception& E) {
  std::string text;
  // For example the text is 'Exec TFoo.Load', CRLF, the Context line, then 'Exception(<class>): ',
  // CRLF and the message.
  if (!MethodName.empty()) text += "Exec " + ClassName() + "." + ValueForErrorText(MethodName) + kCRLF;
  if (!Context.empty()) text += Context + kCRLF;
  text += std::string("Exception(") + ExceptionClassName(E) + "): " + kCRLF + E.what();
  DoError(text);
}

void TErrorsParentObject::DoError(const std::string& Text) {
  // The error is traced first, then stored as the last error, and shown only when ShowErrors is
  // set.
  ObjectTraceError(this, Text);
  {
    std::lock_guard<std::mutex> guard(FLastErrorLock);
    FLastErrorMessage = Text;
    ++FLastErrorSerial;
  }
  if (ShowErrors) ShowErrorMessage(Text);
}

void TErrorsParentObject::DoErrorFmt(const std::string& Fmt, const std::vector<Variant>& Args) {
  DoError(FormatText(Fmt, Args));
}

void TErrorsParentObject::ShowErrorMessage(const std::string& Text) { ShowErrorMessageBox("", Text); }

// An override that returns still ends the call with an exception.
void TErrorsParentObject::RaiseException(const EZivadPluginException& E) {
  E.Raise();
  // Reached only when E.Raise() returns.
  throw EZivadPluginException(E.Message());
}

void TErrorsParentObject::RaiseError(const std::string& Text) {
  // With empty Args, RaiseErrorFmt uses Text as written, so a '%' in it is not read as a
  // specifier.
  RaiseErrorFmt(Text, {});
  throw EZivadPluginException(Text);
}

void TErrorsParentObject::RaiseErrorFmt(const std::string& Fmt, const std::vector<Variant>& Args) {
  const std::string message =
      Args.empty() || Fmt.find('%') == std::string::npos ? Fmt : FormatText(Fmt, Args);
  std::unique_ptr<EZivadPluginException> e =
      ExceptionClass ? ExceptionClass(message) : std::make_unique<EZivadPluginException>(message);
  FillExceptionParams(*e);
  RaiseException(*e);
  throw EZivadPluginException(message);
}

// ---- registry --------------------------------------------------------------------------

void RegisterObjectClass(TParentObjectClass Class) {
  auto& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  // The list is created on the first registration, and created again after
  // StopObjectClassRegistry.
  if (!r.Classes) r.Classes = std::make_unique<std::deque<TParentObjectClass>>();
  r.Classes->push_back(std::move(Class));
}

const TParentObjectClass* FindRegisteredObjectClass(const std::string& ObjectID) {
  auto& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  if (r.Classes) {
    for (const auto& c : *r.Classes) {
      // The first match by SameName wins, so a duplicate ObjectID registered later is never found.
      if (SameName(c.ObjectID, ObjectID)) return &c;
    }
  }
  return nullptr;
}

const TParentObjectClass* FindObjectClassByID(const std::string& ObjectID) {
  if (const TParentObjectClass* c = FindRegisteredObjectClass(ObjectID)) return c;
  // A missing ID is also reported to the user, through the message box handler or stderr.
  ShowErrorMessageBox("Error", "Not found registered Korvel object with ID: " + ValueForErrorText(ObjectID));
  return nullptr;
}

void StopObjectClassRegistry() {
  auto& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  // Frees every class, so pointers from the find functions are invalid after this.
  r.Classes.reset();
}

}  // namespace korvel

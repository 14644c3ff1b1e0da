#include "host/U_HostIntf_Objects.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>

#include "host/U_WebServer.h"
#include "objects/LoaderParentObject.h"
#include "objects/Localize.h"
#include "objects/PropertyReplyLength.h"
#include "objects/QnObjectDispatcherEx.h"
#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"

namespace korvel {

namespace {

std::mutex& UnitLock() {
  static std::mutex lock;
  return lock;
}

// The registry is shared so that a command that runs while the unit ends keeps it.
std::shared_ptr<TwsLiveObjects>& Registry() {
  static std::shared_ptr<TwsLiveObjects> registry;
  return registry;
}

std::shared_ptr<TwsLiveObjects> RegistryRef() {
  std::lock_guard<std::mutex> guard(UnitLock());
  return Registry();
}

std::mutex& UnloaderLock() {
  static std::mutex lock;
  return lock;
}

std::function<void()>& Unloader() {
  static std::function<void()> unloader;
  return unloader;
}

// The inner script object as a trace sender; the registry when it traces nothing.
TTraceParentObject* TraceTarget(TwsPluginObject& Object, TwsLiveObjects& Registry) {
  if (auto* inner = dynamic_cast<TTraceParentObject*>(Object.PluginObject())) return inner;
  return &Registry;
}

// The Origin of the page whose command made the object (empty: made without a page).
std::string ObjectOrigin(TwsPluginObject& Object) {
  const TParentObject* inner = Object.PluginObject();
  return inner ? inner->GetControlInfo()->Origin : std::string();
}

// Whether the object's class has a script method of that name.
bool IsKnownMethod(TwsPluginObject& Object, const std::string& Method) {
  const TParentObject* inner = Object.PluginObject();
  return inner && IsScriptMethod(inner->ClassType(), Method);
}

std::atomic<int64_t> gBusyTimeoutMs{cObjectBusyTimeout.count()};

// Runs a command under the object's lock; raises EObjectBusy when another command holds
// the object for longer than the busy time-out.
class TObjectCommandLock {
 public:
  explicit TObjectCommandLock(TwsPluginObject& Object) : FObject(Object) {
    if (!FObject.TryLockFor(GetObjectBusyTimeout())) throw EObjectBusy("Object is busy");
  }
  ~TObjectCommandLock() { FObject.Unlock(); }
  TObjectCommandLock(const TObjectCommandLock&) = delete;
  TObjectCommandLock& operator=(const TObjectCommandLock&) = delete;

 private:
  TwsPluginObject& FObject;
};

std::string NamePart(const std::string& Line) {
  auto pos = Line.find('=');
  return pos == std::string::npos ? Line : Line.substr(0, pos);
}

std::string ResultForLog(const Variant& Result, bool Secret = false) {
  try {
    // A text result is read where it is: a large document is not copied for its trace.
    std::string converted;
    const std::string& text = Result.IsText() ? Result.TextRef() : (converted = ResultToText(Result));
    if (Secret && !text.empty()) return cMaskedSecret;
    return CommandTextForLog(text);
  } catch (const std::exception&) {
    return "(" + Variant::TypeName(Result.VarType()) + ")";
  }
}

// The texts a secret check looks at: the property name and value for the property
// commands, else the arguments in order.
// Only names decide (property names, parameter names): a long value is stood for by a
// short text, so that a large document is not copied for the check.
std::vector<std::string> SecretCheckArgs(const TwsCommand& Command) {
  // The value part of line i (the whole line when it has no "=").
  auto shortened = [&Command](size_t i) {
    if (Command.ValueSize(i) > 256) return std::string("(long)");
    const std::string& line = Command.Params[i];
    const size_t eq = line.find('=');
    return eq == std::string::npos ? line : line.substr(eq + 1);
  };
  std::vector<std::string> args;
  if (Command.Method == "GetProperty" || Command.Method == "SetProperty") {
    if (!Command.Params.empty()) {
      args.push_back(NamePart(Command.Params[0]));
      args.push_back(Command.Params[0].find('=') == std::string::npos ? std::string() : shortened(0));
    }
    return args;
  }
  for (size_t i = 0; i < Command.Params.size(); ++i) args.push_back(shortened(i));
  return args;
}

bool IsSecretCommandResult(const TwsCommand& Command) {
  return Command.SecretResult || IsSecretResult(Command.Method, SecretCheckArgs(Command));
}

// The parameter lines for the log: a value is masked when its position is a secret of
// the method, or its name marks a secret.
std::string ParamsForLog(const TwsCommand& Command, bool KnownMethod) {
  if (!KnownMethod) return "(" + std::to_string(Command.Params.size()) + " arguments)";
  if (!LevelEnabled(ltDebug)) {
    size_t size = 0;
    for (size_t i = 0; i < Command.Params.size(); ++i) size += Command.LineSize(i) + (size ? 1 : 0);
    return "(" + std::to_string(size) + " bytes)";
  }
  const std::vector<std::string> args = SecretCheckArgs(Command);
  const bool property = Command.Method == "GetProperty" || Command.Method == "SetProperty";
  std::string text;
  for (size_t i = 0; i < Command.Params.size(); ++i) {
    // The name and its "=" are in the line even when its value stands apart.
    const std::string& line = Command.Params[i];
    const size_t eq = line.find('=');
    const bool secret = property ? (i == 0 && IsSecretArgument(Command.Method, args, 1))
                                 : IsSecretArgument(Command.Method, args, i) ||
                                       (eq != std::string::npos && IsSecretName(line.substr(0, eq)));
    const std::string shown =
        !secret || args[property ? 1 : i].empty()
            ? Command.Line(i)
            : (eq == std::string::npos ? std::string(cMaskedSecret) : line.substr(0, eq + 1) + cMaskedSecret);
    text += (text.empty() ? "" : ";") + shown;
  }
  return CommandTextForLog(text);
}

// --- the command text as a page sent it, for the log at Debug

size_t SkipJSONBlanks(const std::string& t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

// The end of the JSON string whose quote is at i, and its text (escapes taken as the
// escaped character; enough for names).
size_t JSONStringEnd(const std::string& t, size_t i, std::string* text) {
  size_t j = i + 1;
  while (j < t.size() && t[j] != '"') {
    if (t[j] == '\\' && j + 1 < t.size()) ++j;
    if (text) *text += t[j];
    ++j;
  }
  return j < t.size() ? j + 1 : j;
}

// The end of the JSON value at i (string, number, literal, object or array).
size_t JSONValueEnd(const std::string& t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return JSONStringEnd(t, i, nullptr);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      if (t[i] == '"') {
        i = JSONStringEnd(t, i, nullptr);
        continue;
      }
      if (t[i] == '{' || t[i] == '[') ++depth;
      if (t[i] == '}' || t[i] == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

struct TJSONSpan {
  size_t Begin = 0, End = 0;
};

// One element of "Params" as the command layer reads it: its line's name and the span
// of its line's value (one member: the member name and value; two: the two values).
struct TParamElement {
  std::string Name;
  TJSONSpan Value;
  bool Valid = false;
};

TParamElement ReadParamElement(const std::string& t, size_t i, size_t end) {
  TParamElement e;
  std::vector<std::pair<std::string, TJSONSpan>> members;
  i = SkipJSONBlanks(t, i + 1);
  while (i < end && t[i] == '"') {
    std::string key;
    i = SkipJSONBlanks(t, JSONStringEnd(t, i, &key));
    if (i >= end || t[i] != ':') return e;
    const size_t v = SkipJSONBlanks(t, i + 1);
    const size_t vend = JSONValueEnd(t, v);
    members.push_back({key, {v, vend}});
    i = SkipJSONBlanks(t, vend);
    if (i < end && t[i] == ',') i = SkipJSONBlanks(t, i + 1);
  }
  if (members.size() == 1) {
    e.Name = members[0].first;
    e.Value = members[0].second;
  } else if (members.size() == 2) {
    const TJSONSpan first = members[0].second;
    if (first.End > first.Begin && t[first.Begin] == '"') JSONStringEnd(t, first.Begin, &e.Name);
    e.Value = members[1].second;
  } else {
    return e;
  }
  e.Valid = true;
  return e;
}

// Whether the object a command names (a live one by its ID, else the class it creates)
// has a script method of that name; a command for no object knows none.
bool IsKnownCommandMethod(const std::string& ID, const std::string& Plugin, const std::string& Method) {
  TGUID guid{};
  if (TryStringToGUID(ID, guid) && !IsZeroGUID(guid)) {
    TwsPluginObjectRef object = FindPluginObject(guid);
    return object && IsKnownMethod(*object, Method);
  }
  const TParentObjectClass* cls = FindRegisteredObjectClass(Plugin);
  return cls && cls->ClassInfo && IsScriptMethod(*cls->ClassInfo, Method);
}

// The command text with the values the table of script methods marks as secrets masked
// (then the name-based masking): {"Method":"RequestPin","Params":[{"p0":"k"},{"p1":"1234"}]}
// shows "p1":"*****" whatever the page named its parameters.
std::string MaskCommandJSON(const std::string& Text) {
  // The top-level "Method" and "Params" members.
  std::string method, id, plugin;
  TJSONSpan params;
  size_t i = SkipJSONBlanks(Text, 0);
  if (i < Text.size() && Text[i] == '{') {
    i = SkipJSONBlanks(Text, i + 1);
    while (i < Text.size() && Text[i] == '"') {
      std::string key;
      i = SkipJSONBlanks(Text, JSONStringEnd(Text, i, &key));
      if (i >= Text.size() || Text[i] != ':') break;
      const size_t v = SkipJSONBlanks(Text, i + 1);
      const size_t vend = JSONValueEnd(Text, v);
      if (key == "Method" && v < Text.size() && Text[v] == '"') JSONStringEnd(Text, v, &method);
      if (key == "ID" && v < Text.size() && Text[v] == '"') JSONStringEnd(Text, v, &id);
      if (key == "Plugin" && v < Text.size() && Text[v] == '"') JSONStringEnd(Text, v, &plugin);
      if (key == "Params") params = {v, vend};
      i = SkipJSONBlanks(Text, vend);
      if (i < Text.size() && Text[i] == ',') i = SkipJSONBlanks(Text, i + 1);
    }
  }
  std::vector<TParamElement> elements;
  if (params.End > params.Begin && Text[params.Begin] == '[') {
    size_t j = SkipJSONBlanks(Text, params.Begin + 1);
    while (j < params.End && Text[j] != ']') {
      const size_t eend = JSONValueEnd(Text, j);
      elements.push_back(Text[j] == '{' ? ReadParamElement(Text, j, eend) : TParamElement{});
      j = SkipJSONBlanks(Text, eend);
      if (j < params.End && Text[j] == ',') j = SkipJSONBlanks(Text, j + 1);
    }
  }
  const bool property = method == "GetProperty" || method == "SetProperty";
  const bool known = property || method == "Release" || IsKnownCommandMethod(id, plugin, method);
  std::vector<std::string> args;
  for (const auto& e : elements) {
    std::string value;
    if (e.Valid && e.Value.End > e.Value.Begin && Text[e.Value.Begin] == '"')
      JSONStringEnd(Text, e.Value.Begin, &value);
    else if (e.Valid)
      value = Text.substr(e.Value.Begin, e.Value.End - e.Value.Begin);
    if (property) {
      if (args.empty()) args = {e.Name, value};
    } else {
      args.push_back(value);
    }
  }
  std::vector<TJSONSpan> masked;
  for (size_t k = 0; k < elements.size(); ++k) {
    const TParamElement& e = elements[k];
    if (!e.Valid) continue;
    const bool secret = !known || (property ? k == 0 && IsSecretArgument(method, args, 1)
                                            : IsSecretArgument(method, args, k) || IsSecretName(e.Name));
    if (secret) masked.push_back(e.Value);
  }
  std::string out;
  size_t at = 0;
  for (const TJSONSpan& span : masked) {
    out.append(Text, at, span.Begin - at);
    out += std::string("\"") + cMaskedSecret + "\"";
    at = span.End;
  }
  out.append(Text, at, std::string::npos);
  return MaskTraceText(out);
}

// The reply text for the log: a secret result masked.
// HasResult: the command's result was neither empty nor null.
std::string ReplyForLog(const TwsCommand& Command, bool HasResult, const TwsReply& Reply) {
  if (!LevelEnabled(ltDebug)) return "(" + std::to_string(Reply.Size()) + " bytes)";
  if (IsSecretCommandResult(Command) && HasResult)
    return CommandTextForLog(Command.EncodeReply(Variant(std::string(cMaskedSecret))));
  return CommandTextForLog(Reply.Text());
}

// The live-object limit of the settings; the default without settings.
size_t MaxLiveObjects() {
  if (auto settings = ExistingHostSettings()) return settings->MaxLiveObjects();
  return THostSettings::cDefaultMaxLiveObjects;
}

// The limit of kept data of the settings; the default without settings.
uint64_t KeptDataLimit() {
  if (auto settings = ExistingHostSettings()) return settings->KeptDataBudget();
  return THostSettings::cDefaultKeptDataBudget;
}

// Room in the account of kept data held by the command that runs on this thread: taken
// at its admission and while it runs, given back when the command is done (after what
// its object keeps has been counted).
class TKeptDataRoom {
 public:
  TKeptDataRoom(std::shared_ptr<std::atomic<uint64_t>> Account, uint64_t Limit)
      : FAccount(std::move(Account)), FLimit(Limit), FPrevious(tlsRoom) {
    tlsRoom = this;
  }
  ~TKeptDataRoom() {
    tlsRoom = FPrevious;
    if (FAccount) FAccount->fetch_sub(FBytes);
  }
  TKeptDataRoom(const TKeptDataRoom&) = delete;
  TKeptDataRoom& operator=(const TKeptDataRoom&) = delete;

  static TKeptDataRoom* Current() { return tlsRoom; }

  // False, holding no more, when Bytes do not fit the limit besides what is counted.
  bool Add(uint64_t Bytes) {
    if (!FAccount || Bytes == 0) return true;
    uint64_t used = FAccount->load();
    do {
      if (Bytes > FLimit || used > FLimit - Bytes) return false;
    } while (!FAccount->compare_exchange_weak(used, used + Bytes));
    FBytes += Bytes;
    return true;
  }
  uint64_t Limit() const { return FLimit; }
  uint64_t InUse() const { return FAccount ? FAccount->load() : 0; }

 private:
  static thread_local TKeptDataRoom* tlsRoom;
  std::shared_ptr<std::atomic<uint64_t>> FAccount;
  uint64_t FLimit;
  uint64_t FBytes = 0;
  TKeptDataRoom* FPrevious;
};

thread_local TKeptDataRoom* TKeptDataRoom::tlsRoom = nullptr;

// Counts what the object keeps once its command is done, still under its command lock.
class TKeptDataSettlement {
 public:
  explicit TKeptDataSettlement(TwsPluginObject& Object) : FObject(Object) {}
  ~TKeptDataSettlement() {
    try {
      FObject.CountKeptData();
    } catch (const std::exception&) {
    }
  }
  TKeptDataSettlement(const TKeptDataSettlement&) = delete;
  TKeptDataSettlement& operator=(const TKeptDataSettlement&) = delete;

 private:
  TwsPluginObject& FObject;
};

// Room in the body budget for a property read's reply, taken before the getter makes
// anything: the reply's length as the object tells it without making the value (a short
// text or a number by itself, whatever else the object keeps), else, for a property the
// object cannot measure, a bound of what the getter can make, taken from what the object
// keeps; set to the reply's length once the reply is made.
class TPropertyReplyRoom {
 public:
  // False when the room does not fit: the read is answered 503 and nothing is made.
  bool Take(TwsPluginObject& Object, const TwsCommand& Command) {
    // Short texts a getter of a property the object cannot measure makes beside what the
    // object keeps. A longer one is still counted once made (Settle).
    constexpr uint64_t kMadeAllowance = uint64_t(64) << 10;
    const std::string name = Command.Params.empty() ? std::string() : NamePart(Command.Params[0]);
    uint64_t length = 0;
    auto* lengths = dynamic_cast<TPropertyReplyLengths*>(Object.PluginObject());
    if (!lengths || !lengths->PropertyReplyLength(name, length)) length = Object.KeptDataBytes() + kMadeAllowance;
    const uint64_t bytes = Command.EncodeReplyParts(Variant::Null()).Size() + length;
    if (!ReserveReplyMemory(bytes)) return false;
    FBytes = bytes;
    return true;
  }
  // The reply made has Size bytes: room beyond them is given back, room short of them
  // taken; false when that does not fit.
  bool Settle(uint64_t Size) {
    if (Size <= FBytes) {
      GiveBackReplyMemory(FBytes - Size);
      return true;
    }
    return ReserveReplyMemory(Size - FBytes);
  }

 private:
  uint64_t FBytes = 0;
};

uint64_t SaturatedProduct(uint64_t A, uint64_t B) { return B != 0 && A > UINT64_MAX / B ? UINT64_MAX : A * B; }

bool NamedIn(const std::string& Name, std::initializer_list<const char*> Names) {
  for (const char* n : Names)
    if (SameName(Name, n)) return true;  // properties and methods are found without regard to case
  return false;
}

}  // namespace

uint64_t CommandKeptDataGrowth(const TwsCommand& Command, uint64_t BodySize) {
  // Short texts an object keeps (names, identifiers, error texts from the localisation)
  // and the answers of an engine of their own size (certificates, transfers, reports).
  constexpr uint64_t kAllowance = uint64_t(1) << 20;
  // A configuration element of seven bytes ("<Sign/>") becomes a configuration object of
  // some 800 bytes, a node of the parsed document and a line of indented text.
  constexpr uint64_t kConfigFactor = 160;
  if (Command.Method == "Release") return 0;
  // A read keeps nothing of its body; what its getter keeps (an error text, a cache) is
  // counted once it has run.
  if (Command.Method == "GetProperty") return 0;
  uint64_t factor = 3;
  if (Command.Method == "SetProperty") {
    const std::string name = Command.Params.empty() ? std::string() : NamePart(Command.Params[0]);
    if (NamedIn(name, {"XMLCryptoParamsData"})) return SaturatedProduct(BodySize, kConfigFactor) + kAllowance;
    // XML text, or a file or an address: what a file or a fetch brings takes its room when
    // it has been read, at its measured size (the loader's ReserveKeptData).
    if (NamedIn(name, {"DownloadCurrency"})) return SaturatedProduct(BodySize, cLoaderDocumentFactor) + kAllowance;
    factor = NamedIn(name, {"MimeCurrentData", "CurrentData", "MimeSignData", "SignData", "MimePublicKeyTransfer",
                            "PublicKeyTransfer", "Data", "InputTextData"})
                 ? 1
                 : 2;
  } else if (NamedIn(Command.Method, {"Sign", "VerifyData", "VerifyDataEx", "VerifyMimeData", "EncryptData",
                                      "DecryptData", "RemoveSignFromMimeData", "Mime", "UnMime", "QnMime",
                                      "QnUnMime"})) {
    factor = 1;
  }
  const uint64_t growth = SaturatedProduct(BodySize, factor);
  return growth > UINT64_MAX - kAllowance ? UINT64_MAX : growth + kAllowance;
}

bool ReserveCommandKeptData(const TwsCommand& Command, uint64_t BodySize) {
  TKeptDataRoom* room = TKeptDataRoom::Current();
  if (!room) return true;
  const uint64_t growth = CommandKeptDataGrowth(Command, BodySize);
  if (room->Add(growth)) return true;
  if (auto registry = RegistryRef())
    registry->ObjectTraceError(registry.get(), "The command " + Command.Method + " may add " + std::to_string(growth) +
                                                   " bytes to the data live objects keep (" +
                                                   std::to_string(room->InUse()) + " bytes, limit " +
                                                   std::to_string(room->Limit()) + "); refused");
  return false;
}

void SetObjectBusyTimeout(std::chrono::milliseconds Timeout) { gBusyTimeoutMs = std::max<int64_t>(Timeout.count(), 0); }

std::chrono::milliseconds GetObjectBusyTimeout() { return std::chrono::milliseconds(gBusyTimeoutMs.load()); }

std::string CommandTextForLog(const std::string& Text) {
  if (LevelEnabled(ltDebug)) return MaskTraceText(Text);
  return "(" + std::to_string(Text.size()) + " bytes)";
}

std::string CommandJSONForLog(const std::string& Text) {
  if (LevelEnabled(ltDebug)) return MaskCommandJSON(Text);
  return "(" + std::to_string(Text.size()) + " bytes)";
}

// ---------------------------------------------------------------- the list

void TwsObjectList::Add(TwsPluginObjectRef Item) {
  std::lock_guard<std::mutex> guard(FLock);
  FItems.push_back(std::move(Item));
}

bool TwsObjectList::Remove(const TwsPluginObject* Item) {
  TwsPluginObjectRef removed;  // freed after the lock is left
  std::lock_guard<std::mutex> guard(FLock);
  auto it = std::find_if(FItems.begin(), FItems.end(), [Item](const TwsPluginObjectRef& p) { return p.get() == Item; });
  if (it == FItems.end()) return false;
  removed = std::move(*it);
  FItems.erase(it);
  return true;
}

TwsPluginObjectRef TwsObjectList::Find(const TGUID& GUID) const {
  std::lock_guard<std::mutex> guard(FLock);
  for (const auto& item : FItems) {
    const TParentObject* inner = item->PluginObject();
    if (inner && inner->GUID() == GUID) return item;
  }
  return nullptr;
}

std::vector<TwsPluginObjectRef> TwsObjectList::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  std::vector<TwsPluginObjectRef> items;
  items.swap(FItems);
  return items;
}

size_t TwsObjectList::Count() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FItems.size();
}

// ---------------------------------------------------------------- the registry

const TClassInfo& TwsLiveObjects::StaticClassInfo() {
  static const TClassInfo info("TwsLiveObjects", &TwsPluginObjects::StaticClassInfo());
  return info;
}

TwsLiveObjects::TwsLiveObjects(TComponent* AOwner) : TwsPluginObjects(AOwner) {}

TwsLiveObjects::~TwsLiveObjects() { FObjectList.Clear(); }

bool TwsLiveObjects::CheckParams(TwsPluginObject& Object, TwsCommand& Command, const std::string& Operation) {
  if (!Command.Params.empty()) return true;
  TTraceParentObject* target = TraceTarget(Object, *this);
  target->ObjectTraceError(target, Operation + " ERROR: Empty params list!");
  return false;
}

void TwsLiveObjects::GetProperty(TwsPluginObject& Object, TwsCommand& Command, Variant& Result) {
  const std::string name = Command.Params.empty() ? std::string() : NamePart(Command.Params[0]);
  ObjectTraceStartExecEx(this, "GetProperty", {"Property"}, {name});
  Result = Variant::Null();
  if (CheckParams(Object, Command, "GetProperty")) Object.Dispatcher().GetProperty(name, Result);
  ObjectTraceEndExecResult(this, "GetProperty", ResultForLog(Result, IsSecretProperty(name)));
}

void TwsLiveObjects::SetProperty(TwsPluginObject& Object, TwsCommand& Command, Variant& Result) {
  const std::string name = Command.Params.empty() ? std::string() : NamePart(Command.Params[0]);
  // The line is not needed any more: its value moves into the property's value.
  std::string value;
  if (!Command.Params.empty() && Command.Params[0].find('=') != std::string::npos) value = Command.TakeValue(0);
  // The value is copied for the trace only when the trace is written, and a long one not
  // at all below Debug.
  ObjectTraceStartExecEx(this, "SetProperty", {"Property", "Value"},
                         {name, IsTraceActive() ? MaskSecretValue(name, ValueForLog(value)) : std::string()});
  Result = Variant::Null();
  if (CheckParams(Object, Command, "SetProperty")) Object.Dispatcher().SetProperty(name, Variant(std::move(value)));
  ObjectTraceEndExec(this, "SetProperty");
}

void TwsLiveObjects::Invoke(TwsPluginObject& Object, TwsCommand& Command, Variant& Result) {
  const bool known = IsKnownMethod(Object, Command.Method);
  ObjectTraceStartExecEx(this, "Invoke", {"Method", "Params"},
                         {Command.Method, ParamsForLog(Command, known)});
  Result = Variant::Null();
  const bool secretResult = !known || IsSecretCommandResult(Command);
  Command.SecretResult = secretResult;
  // Arguments whose names the page gave as secret names are secrets in the object's
  // own traces too (the dispatcher traces no value of a method the object does not know).
  std::vector<size_t> named;
  for (size_t i = 0; i < Command.Params.size(); ++i)
    if (Command.Params[i].find('=') != std::string::npos && IsSecretName(NamePart(Command.Params[i])))
      named.push_back(i);
  TSecretArgsScope scope(Command.Method, std::move(named));
  // The lines are not needed any more: their values move into the arguments instead of
  // being copied (a large document is held once less).
  TVariantArgs args;
  args.reserve(Command.Params.size());
  for (size_t i = 0; i < Command.Params.size(); ++i) args.emplace_back(Command.TakeValue(i));
  Command.Params.clear();
  Object.Dispatcher().Invoke(Command.Method, args, Result);
  // A large argument the method only read (a document to verify) is kept by the server
  // for the next request's body.
  for (Variant& arg : args)
    if (arg.IsText()) KeepRequestBuffer(arg.TakeText());
  ObjectTraceEndExecResult(this, "Invoke", ResultForLog(Result, secretResult));
}

TwsLiveObjects* WSObjects() { return RegistryRef().get(); }

void StartHostIntfObjectsUnit() {
  std::lock_guard<std::mutex> guard(UnitLock());
  if (!Registry()) Registry() = std::make_shared<TwsLiveObjects>(nullptr);
}

void StopHostIntfObjectsUnit() {
  std::shared_ptr<TwsLiveObjects> registry;
  {
    std::lock_guard<std::mutex> guard(UnitLock());
    registry = std::move(Registry());
  }
  if (registry) registry->ObjectList().Clear();
}

void SetCryptoLibraryUnloader(std::function<void()> Unloader_) {
  std::lock_guard<std::mutex> guard(UnloaderLock());
  Unloader() = std::move(Unloader_);
}

// ---------------------------------------------------------------- commands

TwsPluginObjectRef NewPluginObject(const std::string& AClassName, const std::string& Origin) {
  auto registry = RegistryRef();
  if (!registry) return nullptr;
  registry->ObjectTraceStartExecEx(registry.get(), "NewPluginObject", {"AClassName"}, {AClassName});
  TwsPluginObjectRef result;
  try {
    // A page that never releases its objects must not grow the program without end.
    const size_t limit = MaxLiveObjects();
    if (registry->ObjectList().Count() >= limit)
      throw Exception("Too many live objects (limit " + std::to_string(limit) +
                          "); release objects before creating new ones");
    if (const TParentObjectClass* cls = FindObjectClassByID(AClassName)) {
      // The wrapper has no component owner: its references alone decide when it goes.
      auto object = std::make_shared<TwsPluginObject>(nullptr);
      object->SetKeptDataAccount(registry->KeptDataAccount());
      object->CreatePluginObject(*cls);
      if (TParentObject* inner = object->PluginObject()) inner->GetControlInfo()->Origin = Origin;
      registry->ObjectList().Add(object);
      if (auto* inner = dynamic_cast<TTraceParentObject*>(object->PluginObject()))
        inner->ObjectTraceCreate(inner, {"UserAgent"}, {"PluginHost"});
      result = std::move(object);
    }
  } catch (const std::exception& e) {
    registry->ObjectTraceError(registry.get(), std::string("NewPluginObject ERROR: ") + e.what());
    result = nullptr;
  }
  registry->ObjectTraceEndExecResult(registry.get(), "NewPluginObject", result != nullptr);
  return result;
}

TwsPluginObjectRef FindPluginObject(const TGUID& GUID) {
  if (IsZeroGUID(GUID)) return nullptr;
  auto registry = RegistryRef();
  return registry ? registry->ObjectList().Find(GUID) : nullptr;
}

void ReleaseObject(TwsPluginObjectRef& Object, Variant& Result) {
  auto registry = RegistryRef();
  Result = Variant::Null();
  if (!registry || !Object) return;
  const TParentObject* inner = Object->PluginObject();
  registry->ObjectTraceStartExecEx(registry.get(), "ReleaseObject", {"Class", "GUID"},
                                   {inner ? inner->GetObjectID() : std::string(),
                                    inner ? GUIDToString(inner->GUID()) : std::string()});
  bool released = false;
  try {
    released = registry->ObjectList().Remove(Object.get());
    if (!released) registry->ObjectTraceError(registry.get(), "ReleaseObject - Object not found!");
    // A command still running on the object keeps it until it ends.
    Object.reset();
  } catch (const std::exception& e) {
    registry->ObjectTraceError(registry.get(), std::string("ReleaseObject ERROR: ") + e.what());
  }
  registry->ObjectTraceEndExecResult(registry.get(), "ReleaseObject", released);
}

bool WS_ParseCommand(const std::string& Text, TwsCommand& Command) {
  auto registry = RegistryRef();
  if (registry) registry->ObjectTraceStartExec(registry.get(), "WS_ParseCommand");
  bool ok = Command.Parse(Text);
  if (registry) registry->ObjectTraceEndExecResult(registry.get(), "WS_ParseCommand", ok);
  return ok;
}

bool WS_PrepareObject(TwsCommand& Command, TwsPluginObjectRef& Object, const std::string& Origin) {
  auto registry = RegistryRef();
  // The GUID's text is made only for a trace that is written.
  if (registry && registry->IsTraceActive())
    registry->ObjectTraceStartExecEx(registry.get(), "WS_PrepareObject", {"ID", "Plugin"},
                                     {GUIDToString(Command.ID), Command.Plugin});
  Object = nullptr;
  if (IsZeroGUID(Command.ID)) {
    Object = NewPluginObject(Command.Plugin, Origin);
    if (Object && Object->PluginObject()) Command.ID = Object->PluginObject()->GUID();
  } else {
    Object = FindPluginObject(Command.ID);
    // An object answers only the page that made it: a command from another origin (or
    // without an Origin, for an object a page made) is answered as for an unknown object.
    if (Object && ObjectOrigin(*Object) != Origin) {
      if (registry)
        registry->TraceErrorEx("WS_PrepareObject - Object of another origin refused", {"Origin", "ObjectOrigin"},
                               {Origin, ObjectOrigin(*Object)});
      Object = nullptr;
    }
    if (Object) Command.Plugin = "TwsPluginObject";
  }
  const bool ok = Object != nullptr;
  if (registry) registry->ObjectTraceEndExecResult(registry.get(), "WS_PrepareObject", ok);
  return ok;
}

namespace {

void EncodeReplyParts(const TwsCommand& Command, Variant Result, TwsReply& Reply) {
  auto registry = RegistryRef();
  if (registry) registry->ObjectTraceStartExec(registry.get(), "WS_EncodeReply");
  const bool hasResult = !Result.IsEmpty() && !Result.IsNull();
  Reply = Command.EncodeReplyParts(std::move(Result));
  if (registry)
    registry->ObjectTraceEndExecResult(registry.get(), "WS_EncodeReply", ReplyForLog(Command, hasResult, Reply));
}

}  // namespace

void WS_EncodeReply(const TwsCommand& Command, Variant Result, std::string& Text) {
  TwsReply reply;
  EncodeReplyParts(Command, std::move(Result), reply);
  Text = reply.TakeText();
}

bool WS_InternalExecute(std::string AJSONCommand, std::string& AReply, const std::string& Origin,
                        const TCommandAdmission& Admit) {
  AReply.clear();
  TwsReply reply;
  if (WS_ExecuteCommand(std::move(AJSONCommand), reply, Origin, Admit) != TCommandOutcome::Done) return false;
  AReply = reply.TakeText();
  return true;
}

TCommandOutcome WS_ExecuteCommand(std::string AJSONCommand, TwsReply& AReply, const std::string& Origin,
                                  const TCommandAdmission& Admit) {
  AReply = TwsReply();
  auto registry = RegistryRef();
  if (!registry) return TCommandOutcome::Failed;
  registry->ObjectTraceStartExecEx(registry.get(), "WS_InternalExecute", {"AJSONCommand"},
                                   {CommandJSONForLog(AJSONCommand)});
  TCommandOutcome outcome = TCommandOutcome::Failed;
  std::string replyForLog;
  // The room the command takes in the limit of kept data, at its admission and for a file
  // it reads, is held until what its object keeps has been counted.
  TKeptDataRoom keptRoom(registry->KeptDataAccount(), KeptDataLimit());
  TKeptDataRoomScope keptRoomScope([&keptRoom](uint64_t Bytes) { return keptRoom.Add(Bytes); });
  try {
    TwsCommand command(nullptr);
    TwsPluginObjectRef object;
    bool parsed = false;
    TPropertyReplyRoom replyRoom;
    bool readRefused = false;
    {
      if (registry) registry->ObjectTraceStartExec(registry.get(), "WS_ParseCommand");
      parsed = command.Parse(std::move(AJSONCommand));
      if (registry) registry->ObjectTraceEndExecResult(registry.get(), "WS_ParseCommand", parsed);
    }
    if (parsed && Admit && !Admit(command)) {
      registry->ObjectTraceError(registry.get(),
                                 "WS_InternalExecute: command refused (" + ValueForErrorText(command.Method) + ")");
      parsed = false;
      outcome = TCommandOutcome::Refused;
    }
    if (parsed && WS_PrepareObject(command, object, Origin)) {
      Variant result = Variant::Null();
      if (command.Method == "Release") {
        // Not under the object's lock: the object leaves the registry at once, and a
        // command that runs on it keeps it until it ends.
        ReleaseObject(object, result);
      } else {
        TObjectCommandLock lock(*object);
        TKeptDataSettlement settlement(*object);
        if (command.Method == "GetProperty") {
          readRefused = !replyRoom.Take(*object, command);
          if (!readRefused) registry->GetProperty(*object, command, result);
        } else if (command.Method == "SetProperty") {
          registry->SetProperty(*object, command, result);
        } else {
          registry->Invoke(*object, command, result);
        }
      }
      const bool hasResult = !result.IsEmpty() && !result.IsNull();
      if (!readRefused)
        EncodeReplyParts(command, std::move(result), AReply);  // a large result is not held twice
      // A property read changes nothing: its reply takes its room in the budget before it
      // is made and sent, or the read is answered 503.
      if (readRefused || (command.Method == "GetProperty" && !replyRoom.Settle(AReply.Size()))) {
        registry->ObjectTraceError(registry.get(), "WS_InternalExecute: reply " +
                                                       (readRefused ? std::string("room")
                                                                    : "of " + std::to_string(AReply.Size()) + " bytes") +
                                                       " refused (" + command.Method + ")");
        AReply = TwsReply();
        outcome = TCommandOutcome::Refused;
      } else {
        replyForLog = ReplyForLog(command, hasResult, AReply);
        outcome = TCommandOutcome::Done;
      }
    }
  } catch (const std::exception& e) {
    registry->ObjectTraceError(registry.get(), std::string("WS_InternalExecute ERROR (") + ExceptionClassName(e) +
                                                   "): " + e.what());
    AReply = TwsReply();
    outcome = TCommandOutcome::Failed;
  }
  if (outcome == TCommandOutcome::Done)
    registry->ObjectTraceEndExecResult(registry.get(), "WS_InternalExecute", replyForLog);
  else
    registry->ObjectTraceEndExecResult(registry.get(), "WS_InternalExecute", false);
  return outcome;
}

void WS_Initialize() {
  auto registry = RegistryRef();
  if (registry) registry->ObjectTraceStartExec(registry.get(), "WS_Initialize");
  try {
    LoadGlobalLocalizator();
  } catch (const std::exception& e) {
    if (registry)
      registry->ObjectTraceError(registry.get(), std::string("WS_Initialize ERROR (") + ExceptionClassName(e) +
                                                     "): " + e.what());
  }
  if (registry) registry->ObjectTraceEndExec(registry.get(), "WS_Initialize");
}

void WS_Shutdown() {
  auto registry = RegistryRef();
  if (registry) {
    registry->ObjectTraceStartExec(registry.get(), "WS_Shutdown");
    registry->ObjectTraceMessage(registry.get(), "Releasing controls...");
  }
  try {
    if (registry) {
      // Objects that a command still uses stay alive until that command ends.
      auto items = registry->ObjectList().Clear();
      items.clear();
    }
    std::function<void()> unload;
    {
      std::lock_guard<std::mutex> guard(UnloaderLock());
      unload = Unloader();
    }
    if (unload) unload();
  } catch (const std::exception& e) {
    if (registry)
      registry->ObjectTraceError(registry.get(), std::string("WS_Shutdown ERROR (") + ExceptionClassName(e) +
                                                     "): " + e.what());
  }
  if (registry) registry->ObjectTraceEndExec(registry.get(), "WS_Shutdown");
}

}  // namespace korvel

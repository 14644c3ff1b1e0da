#include "host/U_HostIntf_Objects.h"

#include <algorithm>
#include <atomic>

#include "objects/Localize.h"
#include "objects/U_LogFile.h"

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

std::string ValuePart(const std::string& Line) {
  auto pos = Line.find('=');
  return pos == std::string::npos ? std::string() : Line.substr(pos + 1);
}

std::string ResultForLog(const Variant& Result) {
  try {
    return CommandTextForLog(ResultToText(Result));
  } catch (const std::exception&) {
    return "(" + Variant::TypeName(Result.VarType()) + ")";
  }
}

}  // namespace

void SetObjectBusyTimeout(std::chrono::milliseconds Timeout) { gBusyTimeoutMs = std::max<int64_t>(Timeout.count(), 0); }

std::chrono::milliseconds GetObjectBusyTimeout() { return std::chrono::milliseconds(gBusyTimeoutMs.load()); }

std::string CommandTextForLog(const std::string& Text) {
  if (LevelEnabled(ltDebug)) return MaskSecrets(Text);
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
  ObjectTraceEndExecResult(this, "GetProperty", ResultForLog(Result));
}

void TwsLiveObjects::SetProperty(TwsPluginObject& Object, TwsCommand& Command, Variant& Result) {
  const std::string name = Command.Params.empty() ? std::string() : NamePart(Command.Params[0]);
  const std::string value = Command.Params.empty() ? std::string() : ValuePart(Command.Params[0]);
  ObjectTraceStartExecEx(this, "SetProperty", {"Property", "Value"}, {name, MaskSecretValue(name, value)});
  Result = Variant::Null();
  if (CheckParams(Object, Command, "SetProperty")) Object.Dispatcher().SetProperty(name, Variant(value));
  ObjectTraceEndExec(this, "SetProperty");
}

void TwsLiveObjects::Invoke(TwsPluginObject& Object, TwsCommand& Command, Variant& Result) {
  ObjectTraceStartExecEx(this, "Invoke", {"Method", "Params"},
                         {Command.Method, CommandTextForLog(Command.ParamsText())});
  Result = Variant::Null();
  TVariantArgs args = Command.ParamsToVariants();
  Object.Dispatcher().Invoke(Command.Method, args, Result);
  ObjectTraceEndExecResult(this, "Invoke", ResultForLog(Result));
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

TwsPluginObjectRef NewPluginObject(const std::string& AClassName) {
  auto registry = RegistryRef();
  if (!registry) return nullptr;
  registry->ObjectTraceStartExecEx(registry.get(), "NewPluginObject", {"AClassName"}, {AClassName});
  TwsPluginObjectRef result;
  try {
    if (const TParentObjectClass* cls = FindObjectClassByID(AClassName)) {
      // The wrapper has no component owner: its references alone decide when it goes.
      auto object = std::make_shared<TwsPluginObject>(nullptr);
      object->CreatePluginObject(*cls);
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

bool WS_PrepareObject(TwsCommand& Command, TwsPluginObjectRef& Object) {
  auto registry = RegistryRef();
  if (registry)
    registry->ObjectTraceStartExecEx(registry.get(), "WS_PrepareObject", {"ID", "Plugin"},
                                     {GUIDToString(Command.ID), Command.Plugin});
  Object = nullptr;
  if (IsZeroGUID(Command.ID)) {
    Object = NewPluginObject(Command.Plugin);
    if (Object && Object->PluginObject()) Command.ID = Object->PluginObject()->GUID();
  } else {
    Object = FindPluginObject(Command.ID);
    if (Object) Command.Plugin = "TwsPluginObject";
  }
  const bool ok = Object != nullptr;
  if (registry) registry->ObjectTraceEndExecResult(registry.get(), "WS_PrepareObject", ok);
  return ok;
}

void WS_EncodeReply(const TwsCommand& Command, const Variant& Result, std::string& Text) {
  auto registry = RegistryRef();
  if (registry) registry->ObjectTraceStartExec(registry.get(), "WS_EncodeReply");
  Text = Command.EncodeReply(Result);
  if (registry) registry->ObjectTraceEndExecResult(registry.get(), "WS_EncodeReply", CommandTextForLog(Text));
}

bool WS_InternalExecute(const std::string& AJSONCommand, std::string& AReply) {
  AReply.clear();
  auto registry = RegistryRef();
  if (!registry) return false;
  registry->ObjectTraceStartExecEx(registry.get(), "WS_InternalExecute", {"AJSONCommand"},
                                   {CommandTextForLog(AJSONCommand)});
  bool ok = false;
  try {
    TwsCommand command(nullptr);
    TwsPluginObjectRef object;
    if (WS_ParseCommand(AJSONCommand, command) && WS_PrepareObject(command, object)) {
      Variant result = Variant::Null();
      if (command.Method == "Release") {
        // Not under the object's lock: the object leaves the registry at once, and a
        // command that runs on it keeps it until it ends.
        ReleaseObject(object, result);
      } else {
        TObjectCommandLock lock(*object);
        if (command.Method == "GetProperty") registry->GetProperty(*object, command, result);
        else if (command.Method == "SetProperty") registry->SetProperty(*object, command, result);
        else registry->Invoke(*object, command, result);
      }
      WS_EncodeReply(command, result, AReply);
      ok = true;
    }
  } catch (const std::exception& e) {
    registry->ObjectTraceError(registry.get(), std::string("WS_InternalExecute ERROR (") + ExceptionClassName(e) +
                                                   "): " + e.what());
    AReply.clear();
    ok = false;
  }
  if (!AReply.empty())
    registry->ObjectTraceEndExecResult(registry.get(), "WS_InternalExecute", CommandTextForLog(AReply));
  else
    registry->ObjectTraceEndExecResult(registry.get(), "WS_InternalExecute", ok);
  return ok;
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

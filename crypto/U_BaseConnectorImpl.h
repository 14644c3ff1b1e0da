#pragma once
// The member definitions of TBaseConnector; included only by the units that instantiate it
// for their worker kind (U_TokenConnector, U_STConnector).
#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/Variant.h"
#include "crypto/U_BaseConnector.h"
#include "crypto/U_PagePaths.h"
#include "crypto/U_WorkerTraces.h"
#include "platform/Exceptions.h"

namespace korvel {

namespace base_connector_detail {

// Length of a text in UTF-16 code units, as the crypto-library interface counts it.
inline int32_t Utf16Length(const std::string& Text) { return static_cast<int32_t>(platform::Utf8ToUtf16(Text).size()); }

template <class T>
std::unique_ptr<TWorkerClassesList>& ClassesHolder() {
  static std::unique_ptr<TWorkerClassesList> list;
  return list;
}

inline std::mutex& ClassesLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace base_connector_detail

// ---- class level ---------------------------------------------------------------------------

template <class T>
TWorkerClassesList* TBaseConnector<T>::WorkerClasses() {
  std::lock_guard g(base_connector_detail::ClassesLock());
  return base_connector_detail::ClassesHolder<T>().get();
}

template <class T>
void TBaseConnector<T>::StartWorkerClasses() {
  std::lock_guard g(base_connector_detail::ClassesLock());
  auto& list = base_connector_detail::ClassesHolder<T>();
  if (!list) list = std::make_unique<TWorkerClassesList>();
}

template <class T>
void TBaseConnector<T>::StopWorkerClasses() {
  std::lock_guard g(base_connector_detail::ClassesLock());
  base_connector_detail::ClassesHolder<T>().reset();
}

template <class T>
void TBaseConnector<T>::RegisterWorkerClass(const TBaseWorkerClass& Class) {
  std::lock_guard g(base_connector_detail::ClassesLock());
  auto& list = base_connector_detail::ClassesHolder<T>();
  if (!list) list = std::make_unique<TWorkerClassesList>();
  list->Add(&Class);
}

template <class T>
std::string TBaseConnector<T>::WorkerClassRealLibID(const std::string& LibID) {
  const TWorkerClassesList* list = WorkerClasses();
  return list && list->IndexOf(LibID) >= 0 ? LibID : std::string();
}

template <class T>
std::string TBaseConnector<T>::WorkerClassIDByIndex(int32_t Index) {
  const TWorkerClassesList* list = WorkerClasses();
  if (!list || Index < 0 || Index >= list->Count()) return {};
  return list->Items(Index)->GetID();
}

// ---- instance ------------------------------------------------------------------------------

template <class T>
TBaseConnector<T>::TBaseConnector(TObject* AOwner) : TLogCryptoConnector(AOwner) {}

template <class T>
TBaseConnector<T>::~TBaseConnector() {
  FWorkers.Clear();
}

template <class T>
int32_t TBaseConnector<T>::CopyToBuffer(const void* Src, int32_t Count, void* Dest, int32_t& DataSize,
                                        int32_t ElemSize) {
  if (Dest && Count <= DataSize && Count > 0 && ElemSize > 0)
    std::memcpy(Dest, Src, static_cast<size_t>(Count) * static_cast<size_t>(ElemSize));
  DataSize = Count;
  return 0;
}

template <class T>
int32_t TBaseConnector<T>::DoExportObject(T&, int32_t, const void*, int32_t, int32_t, void*, int32_t&) {
  return -1;
}

template <class T>
int32_t TBaseConnector<T>::DoImport(T&, int32_t, int32_t, const void*, int32_t) {
  return -1;
}

template <class T>
int32_t TBaseConnector<T>::ConvertResult(const T* W, int32_t Result) const {
  if (Result == -2 && W && W->LastError.ErrorType != weOk) return static_cast<int32_t>(W->LastError.Code);
  return Result;
}

template <class T>
void TBaseConnector<T>::TraceConnectorError(const std::string& Text) const {
  TraceErrorToOwner(this, this, Text);
}

template <class T>
void TBaseConnector<T>::TraceConnectorMessage(const std::string& Text) const {
  TraceMessageToOwner(this, this, Text);
}

template <class T>
template <class F>
int32_t TBaseConnector<T>::Guarded(T& W, const char* Operation, F&& Body) {
  try {
    return Body();
  } catch (...) {
    std::string className, message;
    CurrentExceptionInfo(className, message);
    const std::string text = ClassName() + "." + Operation + ": Exception " + className + " (" + message + ")";
    TraceConnectorError(text);
    W.ExceptionText = text;
    return -3;
  }
}

template <class T>
int32_t TBaseConnector<T>::ClearCash(TCryptoEngine) {
  DoGetFunction("ClearCash");
  return 0;
}

template <class T>
int32_t TBaseConnector<T>::SetPasswordRequestFunc(TCryptoEngine, void*) {
  DoGetFunction("SetPasswordRequestFunc");
  return 0;
}

template <class T>
int32_t TBaseConnector<T>::SetTMRequestFunc(TCryptoEngine, void*) {
  DoGetFunction("SetTMRequestFunc");
  return 0;
}

template <class T>
void TBaseConnector<T>::SetRemoteGeneratePath(TCryptoEngine, const std::string&) {
  DoGetFunction("SetRemoteGeneratePath");
}

template <class T>
void TBaseConnector<T>::SetRootPath(TCryptoEngine, const std::string&) {
  DoGetFunction("SetRootPath");
}

template <class T>
int32_t TBaseConnector<T>::Import(TCryptoEngine E, int32_t DataType, int32_t Flags, const void* Data,
                                  int32_t DataSize) {
  DoGetFunction("Import");
  DoBeforeCall("Import");
  T* w = Worker(E);
  if (!w) return -2;
  return Guarded(*w, "Import", [&] { return ConvertResult(w, DoImport(*w, DataType, Flags, Data, DataSize)); });
}

template <class T>
TCryptoEngine TBaseConnector<T>::InitCryptoEngine(const std::string& LibID) {
  DoGetFunction("InitCryptoEngine");
  std::unique_ptr<T> worker;
  if (const TWorkerClassesList* list = WorkerClasses()) {
    const int32_t index = list->IndexOf(LibID);
    if (index >= 0) {
      std::unique_ptr<TBaseWorker> made = list->Items(index)->Create();
      if (auto* typed = dynamic_cast<T*>(made.get())) {
        made.release();
        worker.reset(typed);
      }
    }
  }
  if (worker && worker->Init()) {
    AttachWorkerTraceEvents(this, *worker);
    WorkerCreated(*worker);
    return reinterpret_cast<TCryptoEngine>(FWorkers.Add(std::move(worker)));
  }
  TraceConnectorError(InstanceTypeName() + " failed InitEngine! Releasing...");
  // Without a worker there is no error text of its own: the engine type is unknown.
  const std::string text = worker ? worker->LastErrorText : "Unknown crypto engine type: " + LibID;
  worker.reset();
  throw ECryptoConnector(text);
}

template <class T>
int32_t TBaseConnector<T>::DoneCryptoEngine(TCryptoEngine E) {
  DoGetFunction("DoneCryptoEngine");
  if (E == 0) return 0;
  return FWorkers.Remove(E) ? 0 : -1;
}

template <class T>
int32_t TBaseConnector<T>::ExportObject(TCryptoEngine E, int32_t DataType, const void* ParamData,
                                        int32_t ParamDataSize, int32_t Flags, void* Data, int32_t& DataSize) {
  DoGetFunction("ExportObject");
  DoBeforeCall("ExportObject");
  T* w = Worker(E);
  if (!w) {
    TraceConnectorError(ClassName() + ".ExportObject: Engine not Assigned!");
    return -2;
  }
  return Guarded(*w, "ExportObject", [&] {
    return ConvertResult(w, DoExportObject(*w, DataType, ParamData, ParamDataSize, Flags, Data, DataSize));
  });
}

template <class T>
std::string TBaseConnector<T>::GetCryptoEngineTypes(int32_t Index) {
  DoGetFunction("GetCryptoEngineTypes");
  return WorkerClassIDByIndex(Index);
}

template <class T>
std::string TBaseConnector<T>::GetCryptoErrorString(TCryptoEngine E, int32_t Code) {
  DoGetFunction("GetCryptoErrorString");
  if (Code == -1) return "DataType not supported!";
  const T* w = Worker(E);
  if (!w) return "Engine not assigned!";
  if (Code == -2) return "Unknown error!";
  if (Code == -3) return w->ExceptionText;
  // The code the worker answered with: its last error's text.
  if (w->LastError.ErrorType != weOk && w->LastError.Code == static_cast<uint32_t>(Code)) return w->LastErrorText;
  // A file or folder the program refused before the engine saw it.
  if (Code == kEngineFileError) return kEngineFileErrorText;
  // Any other code: the worker's own text for it ("Неизвестный код ошибки" when it has
  // none); the text of success only for 0.
  TWorkerError e;
  e.ErrorType = Code == 0 ? weOk : weInternal;
  e.Code = static_cast<uint32_t>(Code);
  e.OnGetText = w->LastError.OnGetText;
  return GetErrorText(e);
}

template <class T>
int32_t TBaseConnector<T>::GetCryptoParamNumber(TCryptoEngine E) {
  DoGetFunction("GetCryptoParamNumber");
  const T* w = Worker(E);
  return w ? w->Params.Count() : 0;
}

template <class T>
std::string TBaseConnector<T>::GetCryptoParamName(TCryptoEngine E, int32_t Index) {
  DoGetFunction("GetCryptoParamName");
  const T* w = Worker(E);
  if (!w || Index < 0 || Index >= w->Params.Count()) return {};
  return w->Params.Names(Index);
}

template <class T>
std::string TBaseConnector<T>::GetCryptoParamValue(TCryptoEngine E, int32_t Index) {
  DoGetFunction("GetCryptoParamValue");
  const T* w = Worker(E);
  if (!w || Index < 0 || Index >= w->Params.Count()) return {};
  return w->Params.GetValueFromIndex(Index);
}

template <class T>
std::string TBaseConnector<T>::GetCryptoEngineType(TCryptoEngine E) {
  DoGetFunction("GetCryptoEngineType");
  const T* w = Worker(E);
  return w ? w->GetID() : std::string();
}

template <class T>
int32_t TBaseConnector<T>::GetMaxCryptoEngineTypeLength() {
  DoGetFunction("GetMaxCryptoEngineTypeLength");
  int32_t longest = 0;
  for (int32_t i = 0;; ++i) {
    const std::string id = WorkerClassIDByIndex(i);
    if (id.empty()) break;
    longest = std::max(longest, base_connector_detail::Utf16Length(id) + 1);
  }
  return longest;
}

template <class T>
int32_t TBaseConnector<T>::GetMaxCryptoParamNameLength(TCryptoEngine E) {
  DoGetFunction("GetMaxCryptoParamNameLength");
  const T* w = Worker(E);
  int32_t longest = 0;
  if (w)
    for (int32_t i = 0; i < w->Params.Count(); ++i)
      longest = std::max(longest, base_connector_detail::Utf16Length(w->Params.Names(i)) + 1);
  return longest;
}

template <class T>
int32_t TBaseConnector<T>::GetMaxCryptoParamValueLength(TCryptoEngine E) {
  DoGetFunction("GetMaxCryptoParamValueLength");
  const T* w = Worker(E);
  int32_t longest = 0;
  if (w)
    for (int32_t i = 0; i < w->Params.Count(); ++i)
      longest = std::max(longest, base_connector_detail::Utf16Length(w->Params.GetValueFromIndex(i)) + 1);
  return longest;
}

template <class T>
int32_t TBaseConnector<T>::GetMaxErrorStringLength(TCryptoEngine) {
  DoGetFunction("GetMaxErrorStringLength");
  return 2048;
}

template <class T>
int32_t TBaseConnector<T>::GetMaxUIDLength(TCryptoEngine) {
  DoGetFunction("GetMaxUIDLength");
  return 41;
}

template <class T>
int32_t TBaseConnector<T>::GetMaxSignatureLength(TCryptoEngine) {
  DoGetFunction("GetMaxSignatureLength");
  return 0;
}

template <class T>
int32_t TBaseConnector<T>::SetCryptoParamValue(TCryptoEngine E, int32_t Index, const std::string& Value) {
  DoGetFunction("SetCryptoParamValue");
  T* w = Worker(E);
  if (w && Index >= 0 && Index < w->Params.Count()) w->Params.SetValueFromIndex(Index, Value);
  return 0;
}

}  // namespace korvel

#pragma once
// The base of the token connectors: a connector over one kind of worker. Each engine it
// creates is a worker of a registered worker class, kept in the connector's own list; the
// engine handle is the worker's address. The worker classes are registered per worker kind
// (one list for the PKCS#11 workers, one for the SafeTouch worker) between the start and
// the end of the connector's unit.
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/U_TokenConnectorLogs.h"
#include "crypto/U_WorkersList.h"

namespace korvel {

template <class T>
class TBaseConnector : public TLogCryptoConnector, public TTraceSender {
 public:
  explicit TBaseConnector(TObject* AOwner);
  ~TBaseConnector() override;

  std::string ClassName() const override { return TObject::ClassName(); }

  // The registered worker classes of this worker kind, in registration order; nullptr
  // outside the unit's life.
  static TWorkerClassesList* WorkerClasses();
  // Made at unit start (or by the first registration), freed at unit end.
  static void StartWorkerClasses();
  static void StopWorkerClasses();
  static void RegisterWorkerClass(const TBaseWorkerClass& Class);
  // LibID unchanged when a registered class's ID equals it without regard to case, else
  // empty.
  static std::string WorkerClassRealLibID(const std::string& LibID);
  // The ID of the registered class at Index; empty outside the list.
  static std::string WorkerClassIDByIndex(int32_t Index);

  // The worker behind an engine handle; nullptr for 0 or a handle this connector did not
  // make.
  T* Worker(TCryptoEngine E) const { return FWorkers.Find(E); }

  // Copies Count elements of ElemSize bytes from Src to Dest when Dest is set and Count is
  // not greater than DataSize; DataSize always becomes Count; answers 0. A buffer that is
  // too small thus gets the needed count and no data.
  virtual int32_t CopyToBuffer(const void* Src, int32_t Count, void* Dest, int32_t& DataSize, int32_t ElemSize);
  virtual int32_t DoExportObject(T& W, int32_t DataType, const void* ParamData, int32_t ParamDataSize,
                                 int32_t Flags, void* Data, int32_t& DataSize);
  virtual int32_t DoImport(T& W, int32_t DataType, int32_t Flags, const void* Data, int32_t DataSize);

  int32_t ClearCash(TCryptoEngine E) override;
  int32_t SetPasswordRequestFunc(TCryptoEngine E, void* Func) override;
  int32_t SetTMRequestFunc(TCryptoEngine E, void* Func) override;
  void SetRemoteGeneratePath(TCryptoEngine E, const std::string& Path) override;
  void SetRootPath(TCryptoEngine E, const std::string& Path) override;
  int32_t Import(TCryptoEngine E, int32_t DataType, int32_t Flags, const void* Data, int32_t DataSize) override;
  TCryptoEngine InitCryptoEngine(const std::string& LibID) override;
  int32_t DoneCryptoEngine(TCryptoEngine E) override;
  int32_t ExportObject(TCryptoEngine E, int32_t DataType, const void* ParamData, int32_t ParamDataSize,
                       int32_t Flags, void* Data, int32_t& DataSize) override;
  std::string GetCryptoEngineTypes(int32_t Index) override;
  std::string GetCryptoErrorString(TCryptoEngine E, int32_t Code) override;
  int32_t GetCryptoParamNumber(TCryptoEngine E) override;
  std::string GetCryptoParamName(TCryptoEngine E, int32_t Index) override;
  std::string GetCryptoParamValue(TCryptoEngine E, int32_t Index) override;
  std::string GetCryptoEngineType(TCryptoEngine E) override;
  int32_t GetMaxCryptoEngineTypeLength() override;
  int32_t GetMaxCryptoParamNameLength(TCryptoEngine E) override;
  int32_t GetMaxCryptoParamValueLength(TCryptoEngine E) override;
  int32_t GetMaxErrorStringLength(TCryptoEngine E) override;
  int32_t GetMaxUIDLength(TCryptoEngine E) override;
  int32_t GetMaxSignatureLength(TCryptoEngine E) override;
  int32_t SetCryptoParamValue(TCryptoEngine E, int32_t Index, const std::string& Value) override;
  bool RealizesMaxReportSize() const override { return false; }

 protected:
  // The name the failure of InitCryptoEngine is traced under.
  virtual std::string InstanceTypeName() const = 0;
  // Called for a worker made and initialised by InitCryptoEngine, before it is listed.
  virtual void WorkerCreated(T&) {}
  // -2 with a worker whose last error is recorded becomes that error's code.
  int32_t ConvertResult(const T* W, int32_t Result) const;
  // The connector's own error and message traces (through the owning script object).
  void TraceConnectorError(const std::string& Text) const;
  void TraceConnectorMessage(const std::string& Text) const;
  // Runs Body; an exception becomes -3 with its text traced and kept in the worker.
  template <class F>
  int32_t Guarded(T& W, const char* Operation, F&& Body);

  TWorkersList<T> FWorkers;
};

}  // namespace korvel

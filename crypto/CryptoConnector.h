#pragma once
// The crypto connector: one abstract interface behind which every crypto engine of the
// program sits (the crypto library keyforge, the demo engine, the token connectors), and
// the process-wide registry of connector classes through which a LibID finds its class.
//
// The engine operations carry the names, arguments and integer results of the
// crypto-library functions. The base class implements each of them by looking the
// function of the same name up with GetFunctionAddress and calling it: texts go over as
// zero-terminated UTF-16 copies, out texts come back from caller-allocated UTF-16 buffers
// sized by the matching GetMax function, byte strings go over as pointers to their bytes.
// The base GetFunctionAddress knows no function, so a connector that does not implement an
// operation answers it with ECryptoConnector "Function %s not realized in object %s".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/DbugIntf.h"
#include "platform/Exceptions.h"
#include "common/Published.h"

namespace korvel {

KORVEL_DECLARE_EXCEPTION(ECryptoConnector, Exception);
// Raised by an operation that a class declares but leaves to its descendants.
KORVEL_DECLARE_EXCEPTION(EAbstractError, Exception);

// An engine handle; 0 stands for no engine. Connectors never look inside it.
using TCryptoEngine = uintptr_t;

// Name=value pairs in list order (engine parameters handed to InitCryptoProvider).
using TCryptoParamList = std::vector<std::pair<std::string, std::string>>;

class TCryptoConnector;

// The class side of a connector: what is asked of a connector class without an instance.
// Each connector class has exactly one of these, answered by its static Class().
class TCryptoConnectorClass {
 public:
  explicit TCryptoConnectorClass(const TClassInfo& info) : FInfo(info) {}
  virtual ~TCryptoConnectorClass() = default;
  TCryptoConnectorClass(const TCryptoConnectorClass&) = delete;
  TCryptoConnectorClass& operator=(const TCryptoConnectorClass&) = delete;

  const std::string& ClassName() const { return FInfo.ClassName(); }
  const TClassInfo& Info() const { return FInfo; }

  // A new connector of this class with the given owner (kept, never freed).
  virtual std::unique_ptr<TCryptoConnector> Create(TObject* AOwner) const = 0;
  // The number the engine-type list of this class starts from.
  virtual int32_t GetEngineIndexBase() const { return 0; }
  // The engine-type name that the class's InitCryptoEngine expects for LibID; empty when
  // the class does not serve it.
  virtual std::string GetRealLibID(const std::string& LibID) const;
  // The engine type at Index of the class's list (from 0); empty after the last one.
  virtual std::string GetLibIDByIndex(int32_t Index) const;
  // True when GetRealLibID(LibID) is not empty.
  virtual bool SupportsLibID(const std::string& LibID) const;
  // Fills List with GetLibIDByIndex(0, 1, ...) up to the first empty text. Any failure on
  // the way is swallowed: List is cleared and the answer is False.
  virtual bool GetEngineTypesList(std::vector<std::string>& List) const;

 private:
  const TClassInfo& FInfo;
};

class TCryptoConnector : public TObject {
  KORVEL_PUBLISHED_CLASS()
 public:
  // Called with the connector and a function name.
  using TConnectorEvent = std::function<void(TCryptoConnector* Sender, const std::string& FunctionName)>;

  explicit TCryptoConnector(TObject* AOwner);
  ~TCryptoConnector() override;
  TCryptoConnector(const TCryptoConnector&) = delete;
  TCryptoConnector& operator=(const TCryptoConnector&) = delete;

  static const TCryptoConnectorClass& Class();
  // The class side of this connector's own class.
  virtual const TCryptoConnectorClass& ConnectorClass() const;

  TObject* Owner;
  // Raised when an operation's function is looked up.
  TConnectorEvent OnGetFunction;
  // Raised after the lookup and before the call by the operations that announce themselves.
  TConnectorEvent OnBeforeCall;

  // Connector-level operations.
  // Proves that engine E works.
  virtual void CheckProvider(TCryptoEngine E);
  // The function's code address; nullptr for an empty name. The base knows no function:
  // it raises ECryptoConnector "Function %s not realized in object %s".
  virtual void* GetFunctionAddress(const std::string& FunctionName);
  // The full file name of the program (the library connector: the library's folder).
  virtual std::string GetRootPath();
  virtual void DoGetFunction(const std::string& FunctionName);
  virtual void DoBeforeCall(const std::string& FunctionName);
  // The connector's class name (and more, where a connector has more to say).
  virtual std::string GetConnectorInfo();

  // The class-side questions, asked of this connector's class.
  int32_t GetEngineIndexBase() const { return ConnectorClass().GetEngineIndexBase(); }
  std::string GetRealLibID(const std::string& LibID) const { return ConnectorClass().GetRealLibID(LibID); }
  std::string GetLibIDByIndex(int32_t Index) const { return ConnectorClass().GetLibIDByIndex(Index); }
  bool SupportsLibID(const std::string& LibID) const { return ConnectorClass().SupportsLibID(LibID); }
  bool GetEngineTypesList(std::vector<std::string>& List) const { return ConnectorClass().GetEngineTypesList(List); }

  // The engine operations. Texts are the program's UTF-8 texts; byte strings are
  // std::string of bytes; sizes are in bytes.
  virtual int32_t ClearCash(TCryptoEngine E);
  virtual int32_t Import(TCryptoEngine E, int32_t DataType, int32_t Flags, const void* Data, int32_t DataSize);
  virtual TCryptoEngine InitCryptoEngine(const std::string& EngineType);
  virtual int32_t DoneCryptoEngine(TCryptoEngine E);
  // A nil Data asks for the needed size in DataSize.
  virtual int32_t ExportObject(TCryptoEngine E, int32_t DataType, const void* ParamData, int32_t ParamDataSize,
                               int32_t Flags, void* Data, int32_t& DataSize);
  virtual std::string GetCryptoEngineTypes(int32_t Index);
  virtual std::string GetCryptoErrorString(TCryptoEngine E, int32_t Code);
  virtual int32_t GetCryptoParamNumber(TCryptoEngine E);
  virtual std::string GetCryptoParamName(TCryptoEngine E, int32_t Index);
  virtual std::string GetCryptoParamValue(TCryptoEngine E, int32_t Index);
  virtual std::string GetCryptoEngineType(TCryptoEngine E);
  virtual int32_t GetCurrentUserUID(TCryptoEngine E, std::string& UID);
  virtual int32_t GetMaxCryptoEngineTypeLength();
  virtual int32_t GetMaxCryptoParamNameLength(TCryptoEngine E);
  virtual int32_t GetMaxCryptoParamValueLength(TCryptoEngine E);
  virtual int32_t GetMaxErrorStringLength(TCryptoEngine E);
  virtual int32_t GetMaxSignatureLength(TCryptoEngine E);
  virtual int32_t GetMaxUIDLength(TCryptoEngine E);
  virtual int32_t GetParamInfo(TCryptoEngine E, int32_t ParamNum, int32_t& ParamType, std::string& Info);
  virtual int32_t SetCryptoParamValue(TCryptoEngine E, int32_t Index, const std::string& Value);
  virtual void SetRemoteGeneratePath(TCryptoEngine E, const std::string& Path);
  // SignBuf points at SignSize bytes of the caller, or is nil for a connector that
  // allocates the signature itself; such a buffer goes back through FreeBuffer.
  virtual int32_t SignData(TCryptoEngine E, const void* Data, int32_t DataSize, void*& SignBuf, int32_t& SignSize,
                           const std::string& UID);
  virtual void FreeBuffer(TCryptoEngine E, void*& Buffer);
  virtual void SetRootPath(TCryptoEngine E, const std::string& Path);
  virtual int32_t VerifyData(TCryptoEngine E, const void* Data, int32_t DataSize, const void* Sign, int32_t SignSize,
                             std::string& UID);
  // AddSign, EncodeData, DecodeData and RemoveSign work in place: Size is the data length
  // on entry and the result length on return.
  virtual int32_t AddSign(TCryptoEngine E, void* Data, int32_t& Size, const std::string& UID);
  virtual int32_t CheckEngineCompatibles(const std::string& Type1, const std::string& Type2);
  virtual int32_t EncodeData(TCryptoEngine E, void* Data, int32_t& Size, const std::string& UIDs);
  virtual int32_t DecodeData(TCryptoEngine E, void* Data, int32_t& Size, std::string& UID);
  virtual int32_t DecodeData(TCryptoEngine E, void* Data, int32_t& Size);
  virtual int32_t ExcludeSelfPublicKeyTransfer(TCryptoEngine E, std::string& Transfer);
  virtual int32_t GenerateNewSSK(TCryptoEngine E);
  virtual int32_t GetMaxPublicKeyPropertiesLength(TCryptoEngine E);
  virtual int32_t GetMaxPublicKeyTransferSize(TCryptoEngine E);
  virtual int32_t GetMaxReportSize(TCryptoEngine E);
  // False for a connector that serves the interface itself without GetMaxReportSize: its
  // export size query is exact, and a size of 0 is an empty result.
  virtual bool RealizesMaxReportSize() const { return true; }
  virtual int32_t GetMaxSignAddition(TCryptoEngine E);
  virtual int32_t GetMaxEncodeAddition(TCryptoEngine E);
  virtual int32_t GetMaxAdditionEx(TCryptoEngine E, const std::string& UIDs);
  virtual int32_t GetPublicKeyProperties(TCryptoEngine E, const std::string& UID, std::string& Report);
  virtual int32_t GetPublicKeyPropertiesByFile(TCryptoEngine E, const std::string& FileName, std::string& Report);
  virtual int32_t GetPublicKeyPropertiesByTransfer(TCryptoEngine E, const std::string& Transfer,
                                                   std::string& Report);
  virtual int32_t GetPublicKeyTransfer(TCryptoEngine E, const std::string& UID, std::string& Transfer);
  virtual int32_t GetPublicKeyTransferByFile(TCryptoEngine E, std::string& Transfer, const std::string& FileNames);
  virtual int32_t GetPureSign(TCryptoEngine E, const void* Sign, int32_t SignSize, int32_t OutType, void* PureSign,
                              int32_t& PureSignLen);
  virtual int32_t GetRemoteGenType(TCryptoEngine E);
  virtual int32_t GetUIDByCertIdent(TCryptoEngine E, const std::string& CertIdent, std::string& UID);
  // A nil HashBuf asks for the size in HashSize.
  virtual int32_t HashData(TCryptoEngine E, const void* Buffer, int32_t BufSize, int32_t OutType, void* HashBuf,
                           int32_t& HashSize);
  virtual int32_t IncludeCACertificateFromTransfer(TCryptoEngine E, const std::string& Transfer);
  virtual int32_t IncludePublicKey(TCryptoEngine E, const std::string& FileName);
  virtual int32_t IncludePublicKeyTransfer(TCryptoEngine E, const std::string& Transfer);
  virtual int32_t InstallCertsInMyStore(TCryptoEngine E, const std::string& EKU);
  virtual int32_t RegisterOIDInfo(TCryptoEngine E, const std::string& OID, const std::string& OIDName);
  virtual int32_t RemoteGenerateFinish(TCryptoEngine E, const std::string& Transfer);
  virtual int32_t RemoteGenerateFinishEx(TCryptoEngine E, const std::string& Transfer, int32_t& Step);
  virtual int32_t RemoteGenerateStart(TCryptoEngine E, std::string& Transfer);
  virtual int32_t RemoteGenerateStartEx(TCryptoEngine E, const std::string& NewUID, std::string& Transfer,
                                        int32_t& Step);
  virtual int32_t RemoveCertificate(TCryptoEngine E, const std::string& UID);
  virtual int32_t RemoveSign(TCryptoEngine E, void* Data, int32_t& Size, std::string& UID);
  virtual int32_t SavePublicKeyFromTransfer(TCryptoEngine E, const std::string& DestPath,
                                            const std::string& Transfer);
  virtual int32_t SetCryptDebugCallBackProc(TCryptDebugProc Proc);
  virtual int32_t SetPasswordRequestFunc(TCryptoEngine E, void* Func);
  virtual int32_t SetTMRequestFunc(TCryptoEngine E, void* Func);
  virtual int32_t OTPGetPassword(void* P);
  virtual int32_t OTPFreePassword(void* P);
  virtual int32_t OTPInputPassword(void* P1, void* P2);

  // Helpers over the engine operations.
  // Empty for E = 0, else GetCryptoEngineType(E).
  std::string GetEngineTypeName(TCryptoEngine E);
  // The first index from 1 to GetCryptoParamNumber(E) whose name equals Name without regard
  // to case; -1 when none (or E = 0).
  int32_t IndexOfCryptoParam(TCryptoEngine E, const std::string& Name);
  // SetCryptoParamValue of the parameter of that name, when there is one.
  void SetCryptoParamByName(TCryptoEngine E, const std::string& Name, const std::string& Value);
  // "Name=Value" CR LF for every index 0..GetCryptoParamNumber(E) whose name is not empty.
  std::string GetCryptoParamsText(TCryptoEngine E);
  // Creates an engine of the type that LibID names, gives it its root path and the
  // parameters, optionally proves it; every failure becomes one ECryptoConnector.
  TCryptoEngine InitCryptoProvider(const std::string& LibID, const TCryptoParamList* Params, bool DoCheck);

 protected:
  // The function's address as a function pointer of type F.
  template <class F>
  F Function(const std::string& FunctionName) {
    return reinterpret_cast<F>(GetFunctionAddress(FunctionName));
  }
};

// Registry of connector classes, in registration order (which is the search order).
// Returns the class's index, appending it when it is not there yet.
int32_t RegisterConnectorClass(const TCryptoConnectorClass& Class);
void UnregisterConnectorClass(const TCryptoConnectorClass& Class);
// The first registered class that supports LibID; nullptr when none does.
const TCryptoConnectorClass* FindConnectorClass(const std::string& LibID);
// The registered classes in order.
std::vector<const TCryptoConnectorClass*> GetConnectorClasses();
// The engine types of every registered class, one block per class; a class whose type
// list cannot be read leaves the registry for the rest of the run.
std::string GetConnectorsInfo();

// Unit start and end: the registry is made empty at start and freed at the end.
void StartCryptoConnectorUnit();
void StopCryptoConnectorUnit();

}  // namespace korvel

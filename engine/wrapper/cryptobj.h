#pragma once
// The abstract engine object behind every export of signcore: numbered parameters, the
// client's callbacks, the parent window, the remote key generation folder, the text of
// the last exception, and the virtual operations the exports call. Import and
// ExportObject turn a data-type code into a call of one handler operation.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/runtime/EngineCore.h"
#include "engine/runtime/RWSyncs.h"

namespace korvel::signcore {

// The client's callbacks (C calling convention; LongBool answers: non-zero is true).
extern "C" {
typedef int32_t (*TPassRequestFunc)(char16_t* Buffer, int32_t BufferSize);
typedef int32_t (*TPassRequestExFunc)(const char16_t* KeyName, char16_t* Buffer, int32_t BufferSize);
typedef int32_t (*TPassRequestEx2Func)(const char16_t* KeyName, char16_t* Buffer, int32_t BufferSize,
                                       int32_t Flags);
typedef int32_t (*TTMRequestFunc)(uint8_t Request);
typedef int32_t (*TDelKeyRequestFunc)(const char16_t* KeyName, const void* Data, int32_t Size);
typedef void (*TShowInfoFunc)(int32_t InfoType, const char16_t* Text);
}

// The password callbacks one engine operation answers its password requests with.
struct TPasswordCallbacks {
  TPassRequestFunc Func = nullptr;
  TPassRequestExFunc FuncEx = nullptr;
};

// Binds callbacks to the engine operation that runs on this thread, from construction to
// destruction (every way out, an exception included). The binding it covers comes back
// after it, so operations may nest; a later operation on the thread never sees them.
class TOperationPasswordScope {
 public:
  explicit TOperationPasswordScope(const TPasswordCallbacks& Callbacks);
  ~TOperationPasswordScope();
  TOperationPasswordScope(const TOperationPasswordScope&) = delete;
  TOperationPasswordScope& operator=(const TOperationPasswordScope&) = delete;

 private:
  bool FSavedBound;
  TPasswordCallbacks FSaved;
};
// The callbacks of the operation running on this thread; false when none runs.
bool OperationPasswordCallbacks(TPasswordCallbacks& Callbacks);
// Replaces the running operation's callbacks; false (nothing changed) when none runs.
bool RebindOperationPasswordCallbacks(const TPasswordCallbacks& Callbacks);

// The parent window handle of Import 19: a native handle value.
using HWND = uintptr_t;

// An engine's last exception text, guarded by a reader/writer lock.
class TSyncExceptStr : public TObject {
 public:
  const char* ClassName() const override { return "TSyncExceptStr"; }
  String GetLastExceptionInfo();
  void SetLastExceptionInfo(const String& Value);

 private:
  TRWCriticalSection InfoSyncronizer;
  String ExceptionInfo;
};

// Certificate selection settings that ExportObject 45 carries in its parameter text and
// in the low seven bits of its flags.
struct TSelectCertParams {
  String Title;
  String DisplayString;
  String StoreName;
  String Mode;
  bool bSelectOneCert = false;
  bool bCheckKey = false;
  bool bCheckSubject = false;
  bool bActual = false;
  bool bIgnoreUntrustedRoot = false;
  bool bCheckNotBefore = false;
  bool bCheckNotAfter = false;
};
// "title|display|store|mode": missing fields stay empty, an empty store becomes "MY", the
// mode word is upper-cased; flag bits 0..6 in the order of the fields above.
TSelectCertParams SplitSelectCertParams(const char16_t* ParamText, int32_t Flags);
// Signed data, one byte of value 1, the signature: the first such byte splits the buffer.
// False when there is none or either part would be empty.
bool SplitDataAndSign(const void* Buffer, int32_t Size, std::vector<uint8_t>& Data, std::vector<uint8_t>& Sign);

// A text argument that is read up to its terminator, bounded by the size its caller gave:
// with a size above 0 a copy of those bytes followed by a zero UTF-16 unit (so that an
// 8-bit or a UTF-16 reader stops inside it; an odd last byte reads as a unit of its own);
// with no size (0 or below) the caller's own terminated text, as an in-process caller
// passes it. Data() lives as long as the object.
class TBoundedText {
 public:
  TBoundedText(const void* Data, int32_t Size);
  TBoundedText(const TBoundedText&) = delete;
  TBoundedText& operator=(const TBoundedText&) = delete;
  const void* Data() const { return FData; }

 private:
  std::vector<char16_t> FCopy;
  const void* FData;
};
// The UTF-16 text of an argument its caller gave a size for: the bytes within Size, up to
// the first zero unit; empty for nil or a size of 0 or below.
String ParamText16(const void* Data, int32_t Size);

// Engine type names by number (1..28); any other number gives an empty name.
String GetCryptoLibTypeName(int32_t Type);

// The process-wide switch of Import 24 (false when the library is loaded).
bool ChangeINNToINNLE();
void SetChangeINNToINNLEFlag(bool Value);

// The handler operations by argument form, as lists: the engine declares them, the
// dispatch tables call them, a test subclass can override them all.
//   I3: (aFlags, aData, aDataSize)      I2: (aFlags, aData)
//   A: (aFlags, aData, var aDataSize)   B: (aFlags, aParamData, aData, var aDataSize)
//   C: (aFlags, aParamData, aParamDataSize, aData, var aDataSize)
//   D: (aParamData, aParamDataSize, aFlags, aData, var aDataSize)
//   E: (aDataType, aParamData, aParamDataSize, aFlags, aData, var aDataSize)
#define KORVEL_ENGINE_HANDLERS_I3(X)                                                                           \
  X(IncludeCRLBuffer) X(IncludeCRLCacheOnly) X(IncludePKBuffer) X(IncludePKBufferCompat) X(IncludeCABuffer)     \
      X(IncludePKBufferCashOnly) X(ImportSelfCertificate) X(IncludeCAKeyBuffer) X(DeleteSelfKey) X(Import21)    \
          X(InstallCert) X(IncludeCertPkcs7Start) X(IncludeCACertPkcs7Start) X(Import27)  \
              X(SetCallerOrigin)
#define KORVEL_ENGINE_HANDLERS_I2(X) \
  X(SetPasswordRequestCallback) X(SetDelKeyRequestFunc) X(SetParentWindow) X(SetShowInfoCallBackFunction)
#define KORVEL_ENGINE_HANDLERS_A(X)                                                                           \
  X(ExportCrlsReport) X(ExportSelfOpenKeyPresenFlag) X(ExportCashOpenKeySupport) X(ExportConstOne)            \
      X(ExportRequestForNewKey) X(ExportParamCheckRes) X(ExportCheckedUID) X(ExportCheckDeviceList)
#define KORVEL_ENGINE_HANDLERS_B(X) X(ExportCrlReportByFile) X(ExportOpenKey) X(ExportTransferContent)
#define KORVEL_ENGINE_HANDLERS_C(X)                                                                             \
  X(ExportCrlReportByBuffer) X(ExportCertSNBySign) X(Export9) X(ExportSignReportByBuffer) X(ExportSignerDeviceName) \
      X(ExportKeyReportByBuffer) X(Export41) X(ExportTransferByBuffer) X(ExportCertIssuerName) X(ExportCertName)   \
          X(ExportPKCS7Content) X(ExportAlgSupport) X(Export60) X(ExportSignData) X(FindContainer)                 \
              X(ExportVerifySign) X(ExportVerifyPureSign) X(ExportPkcs7Start) X(ExportPkcs7Finish) X(Export67)
#define KORVEL_ENGINE_HANDLERS_D(X)                                                                        \
  X(ExportUIDByFile) X(ExportCertificateFromSign) X(Export22) X(Export30) X(PureSignData) X(ExportSignReader) \
      X(InstallSelfCertAndKey)
#define KORVEL_ENGINE_HANDLERS_E(X)                                                                           \
  X(Export18) X(Export101) X(Export201) X(Export28) X(Export29) X(Export35) X(Export36) X(Export38) X(Export37) \
      X(ExportKeyGenParams) X(Export40) X(ExportContainerNamesList) X(ExportCertificatesFromContainer)          \
          X(ExportSelectedCertificate) X(ExportFromPFX) X(ExportKeyName) X(ExportProvVersion)                  \
              X(ExportSetKeyNewPassword) X(GetPKeyAlgOID) X(Export51) X(Export59)

class TCryptoEngine : public TObject {
 public:
  TCryptoEngine();
  ~TCryptoEngine() override;
  TCryptoEngine(const TCryptoEngine&) = delete;
  TCryptoEngine& operator=(const TCryptoEngine&) = delete;
  const char* ClassName() const override { return "TCryptoEngine"; }

  // ---- handler operations (base: -1 unless said otherwise) ----
  // SetCallerOrigin (Import 28): the caller that works through this engine (a web page's
  // origin, as bytes; empty for a caller without a page). Taken once for the engine's life
  // (later calls answer -1): the provider wrappers, with the keys and certificates they
  // keep open, are kept apart by it, so nothing opened for one page serves another.
#define KORVEL_DECL_I3(N) virtual int32_t N(int32_t aFlags, const void* aData, int32_t aDataSize);
#define KORVEL_DECL_I2(N) virtual int32_t N(int32_t aFlags, const void* aData);
#define KORVEL_DECL_A(N) virtual int32_t N(int32_t aFlags, void* aData, int32_t& aDataSize);
#define KORVEL_DECL_B(N) virtual int32_t N(int32_t aFlags, const void* aParamData, void* aData, int32_t& aDataSize);
#define KORVEL_DECL_C(N) \
  virtual int32_t N(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData, int32_t& aDataSize);
#define KORVEL_DECL_D(N) \
  virtual int32_t N(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, int32_t& aDataSize);
#define KORVEL_DECL_E(N)                                                                                          \
  virtual int32_t N(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData, \
                    int32_t& aDataSize);
  KORVEL_ENGINE_HANDLERS_I3(KORVEL_DECL_I3)
  KORVEL_ENGINE_HANDLERS_I2(KORVEL_DECL_I2)
  KORVEL_ENGINE_HANDLERS_A(KORVEL_DECL_A)
  KORVEL_ENGINE_HANDLERS_B(KORVEL_DECL_B)
  KORVEL_ENGINE_HANDLERS_C(KORVEL_DECL_C)
  KORVEL_ENGINE_HANDLERS_D(KORVEL_DECL_D)
  KORVEL_ENGINE_HANDLERS_E(KORVEL_DECL_E)
#undef KORVEL_DECL_I3
#undef KORVEL_DECL_I2
#undef KORVEL_DECL_A
#undef KORVEL_DECL_B
#undef KORVEL_DECL_C
#undef KORVEL_DECL_D
#undef KORVEL_DECL_E
  // Import with no arguments (14), one Boolean (16), the flags only (24), a folder file (6).
  virtual int32_t Import14();
  virtual int32_t ImportNeedThreadFlag(bool NeedThread);
  virtual int32_t SetChangeINNToINNLE(int32_t aFlags);
  virtual int32_t IncludeCAFile(int32_t aFlags, const char16_t* aFileName);
  // ExportObject 26: the buffer and the value of its size.
  virtual int32_t ExportRandomBuffer(void* aData, int32_t aDataSize);
  virtual int32_t CheckSignAlgCompatible(const String& EngineType, const String& AlgText, bool& Compatible);

  // ---- declared operations ----
  virtual void SetPasswordRequest(TPassRequestFunc Value);
  virtual void SetPasswordRequestEx(TPassRequestExFunc Value);
  virtual void SetKeyTemplatePath(const char16_t* Value);
  virtual int32_t GetMaxEncodeAddition();
  virtual int32_t GetMaxSignatureLength();
  virtual int32_t GetMaxUIDLength();
  virtual int32_t GetMaxCryptoParamNameLength();
  virtual int32_t GetMaxCryptoParamValueLength();
  virtual int32_t GetMaxErrorStringLength();
  virtual int32_t GetMaxPasswordLength();
  virtual int32_t GetCryptoParamNumber();
  virtual void GetCryptoParamName(int32_t i, char16_t* Name);
  virtual void GetCryptoParamValue(int32_t i, char16_t* Value);
  virtual int32_t SetCryptoParamValue(int32_t i, const char16_t* Value);
  virtual int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) = 0;
  virtual int32_t GetCurrentUID(char16_t* CurrentUID) = 0;
  virtual void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr);
  virtual int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) = 0;
  virtual int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) = 0;
  virtual int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                           const char16_t* UID) = 0;
  virtual int32_t VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                             char16_t* UID) = 0;
  virtual int32_t IncludePublicKey(const char16_t* aFileName);
  virtual void ResetAllKeys();
  virtual int32_t UpdateCertificateCash(const char16_t* aUID);
  virtual int32_t RemoveCertificate(const char16_t* UID);
  virtual int32_t IncludeCRL(const char16_t* aCRLFileName);
  virtual void GetLastErrorMessage(char16_t* ErrorStr);
  virtual int32_t GenerateNewSSK();
  virtual int32_t GenerateNewSEK();
  virtual bool IsDifferentKeys();
  virtual int32_t IncludePublicEncodeKey(const char16_t* aFileName);
  virtual int32_t SignFile(const char16_t* aFileName);
  virtual int32_t VerifyFile(const char16_t* aFileName, const char16_t* aUID);
  virtual int32_t RemoveSignaturesFromFile(const char16_t* aFileName);
  virtual int32_t TransPrivateKeyFromFileToTM();
  virtual int32_t TransSignatureFromFileToTM();
  virtual int32_t GetMaxPublicKeyTransferSize();
  virtual int32_t RemoteGenerateStart(char* aPublicKeyTransfer);
  virtual int32_t RemoteGenerateFinish(const char* aPublicKeyTransfer);
  virtual int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer);
  virtual int32_t IncludePublicKeyTransfer(const char* aPublicKeyTransfer);
  virtual int32_t GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer);
  virtual int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, const char* aPublicKeyTransfer);
  virtual int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep);
  virtual int32_t RemoteGenerateFinishEx(const char* aPublicKeyTransfer, int32_t& aStep);
  virtual int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames);
  virtual int32_t IncludeCACertificateFromTransfer(const char* aPublicKeyTransfer);
  virtual int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID);
  virtual int32_t RemoveSignature(void* mData, int32_t& mSize, char16_t* UID);
  virtual int32_t GetMaxSignAddition();
  virtual int32_t GetMaxMultiEncodeAddition(int32_t aUserCount);
  virtual int32_t SaveSignedDataToFile(const void* DataPtr, int32_t DataSize, const void* SignPtr, int32_t SignSize,
                                       const char16_t* FileName);
  virtual int32_t GetRemoteGenType();
  virtual int32_t GetMaxReportSize();
  virtual int32_t GetReport(const char16_t* UID, char16_t* Report);
  virtual int32_t GetMaxAdditionEx(const char16_t* aUIDs);
  virtual int32_t GetUIDByPublicKeyTransfer(const char* aPublicKeyTransfer, char16_t* UID);
  virtual int32_t GetReportByTransfer(const char* aPublicKeyTransfer, char16_t* Report);
  virtual int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report);
  virtual int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates);
  virtual int32_t VerifySignWOCheckValidity(const void* mData, int32_t mSize, const void* mSignData,
                                            int32_t mSignSize, char16_t* UID);
  virtual int32_t CertAndRequestTransferMatch(const char* aCertificateTransfer, const char* aRequestTransfer,
                                              int32_t& aMatchResult);
  virtual int32_t ConvertTransferToSignedRequest(const char* aRequestTransfer);
  virtual int32_t HashData(const void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                           int32_t& aHashSize);
  virtual int32_t ShowCertificate(const char16_t* aUID);
  virtual int32_t GetPureSign(const void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                              int32_t& aPureSignLen);
  virtual int32_t GetUIDByCertIdent(const char16_t* CertIdent, char16_t* UID);
  virtual int32_t InstallCertsInMyStore(const char16_t* aEKUoids);
  virtual int32_t RegisterOIDInfo(const String& aOID, const String& aOIDName);
  virtual int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo, int32_t& aInfoLength);
  virtual int32_t Import(int32_t aDataType, int32_t aFlags, const void* aData, int32_t aDataSize);
  virtual int32_t ExportObject(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                               void* aData, int32_t& aDataSize);
  virtual int32_t GetTokenID(AnsiString& sID);

  // ---- non-virtual ----
  String GetRootPath();
  void SetRootPath(const String& Value);
  static bool MoveSafe(const char16_t* aSrc, char16_t* aDest, int32_t aMaxLen);
  int32_t GetMaxFilePathLength() { return 255; }
  static String ExpandRootMacro(const String& Text);
  static String ExpandFolderPath(const char16_t* Text);
  int32_t ExportSignAlgCompatible(int32_t aFlags, const char16_t* aParamData, void* aData, int32_t& aDataSize);
  int32_t ExportTokenID(void* aData, int32_t& aDataSize);

  // Runs Body as one operation of this engine: its password callbacks are bound to the
  // thread while Body runs. An exception escaping it is recorded as "TCryptoAPI20Engine." +
  // Operation + ": " + class + ": " + message and answers 3. Every handler of the engines
  // uses it.
  int32_t Guard(const char* Operation, const std::function<int32_t()>& Body) noexcept;
  // Records the exception being handled the same way (call inside a catch block).
  void RecordException(const char* Operation) noexcept;

  TSyncExceptStr& FiledCause() { return *FFiledCause; }
  TPassRequestFunc OnPasswordRequest() const { return FPassReqFunc; }
  TPassRequestExFunc OnPasswordRequestEx() const { return FPassReqExFunc; }
  TPassRequestEx2Func OnPasswordRequestEx2() const { return FPassReqEx2Func; }
  TPasswordCallbacks PasswordCallbacks() const { return {FPassReqFunc, FPassReqExFunc}; }
  TShowInfoFunc ShowInfoFunc() const { return FShowInfoFunc; }
  TTMRequestFunc TMRequest() const { return FTMRequestFunc; }
  void SetTMRequest(TTMRequestFunc Value) { FTMRequestFunc = Value; }
  TDelKeyRequestFunc DelKeyRequestFunc() const { return FDelKeyRequestFunc; }
  HWND ParentWindow() const { return FhWindow; }
  const String& KeyTemplatePath() const { return FKeyTemplatePath; }
  bool ParamsChanged() const { return FParamsChanged; }
  const String& CallerOrigin() const { return FCallerOrigin; }

 protected:
  TSyncExceptStr* FFiledCause = nullptr;
  std::vector<String> FParamNames;
  std::vector<String> FParamValues;
  TPassRequestFunc FPassReqFunc = nullptr;
  TPassRequestExFunc FPassReqExFunc = nullptr;
  TPassRequestEx2Func FPassReqEx2Func = nullptr;
  TShowInfoFunc FShowInfoFunc = nullptr;
  TTMRequestFunc FTMRequestFunc = nullptr;
  TDelKeyRequestFunc FDelKeyRequestFunc = nullptr;
  HWND FhWindow = 0;
  bool FParamsChanged = true;
  String FKeyTemplatePath;
  String FCallerOrigin;
  bool FCallerOriginSet = false;
};

// The dispatch tables, for walking in tests: code, handler name and argument form.
struct TDispatchInfo {
  int32_t Code;
  const char* Handler;
  const char* Form;
};
const std::vector<TDispatchInfo>& ImportDispatchTable();
const std::vector<TDispatchInfo>& ExportDispatchTable();

}  // namespace korvel::signcore

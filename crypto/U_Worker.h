#pragma once
// Token workers: the objects that do the device work behind a token connector. Every worker
// has its name=value parameters, two trace events and a last error with its texts; library
// workers load and bind a token maker's library through the library manager; the PKCS#11
// worker drives a token through the maker's PKCS#11 library: initialisation once per
// process, slots and tokens, login with a PIN and the session it keeps.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/JSONStreamer.h"
#include "common/U_LibUtils.h"
#include "common/Variant.h"
#include "crypto/U_PKCS11_Helpers.h"
#include "crypto/U_Sessions.h"
#include "crypto/U_Tokens.h"
#include "objects/QnPluginLogerBase.h"

namespace korvel {

// ---------------------------------------------------------------------------------------
// Parameter lists

// Lines "name=value" on the program's string list; names are matched without regard to
// case. Setting a value never deletes the line, also when the value is empty (the line
// becomes "name="). A line without "=" is its own name here.
class TStringListFix : public TStrings {
 public:
  int32_t Count() const { return static_cast<int32_t>(Lines.size()); }
  // The whole line at Index; raises Exception outside the list.
  const std::string& Strings(int32_t Index) const;
  void SetStrings(int32_t Index, const std::string& Line);
  // The name part of line Index (the whole line when it has no "=").
  std::string Names(int32_t Index) const;
  int32_t IndexOfName(const std::string& Name) const;

  // The value of the first line with that name; empty when there is none.
  std::string GetValue(const std::string& Name) const;
  // Replaces the first line with that name in place, else appends one.
  void SetValue(const std::string& Name, const std::string& Value);
  std::string GetValueFromIndex(int32_t Index) const;
  // A negative index does nothing; otherwise line Index keeps its name and takes Value.
  void SetValueFromIndex(int32_t Index, const std::string& Value);

  // Integer key: the whole line at that index; text key: the value by name; any other key:
  // empty text.
  std::string Get(const Variant& Key) const;
  // Integer key: replaces the whole line; text key: sets the value by name; any other key:
  // nothing.
  void Set(const Variant& Key, const std::string& Value);

  // All lines joined by CR LF.
  std::string Text() const;
};

class TWorkerParams : public TStringListFix {};

// ---------------------------------------------------------------------------------------
// Worker errors

enum TWorkerErrorType : uint8_t { weOk = 0, weInternal = 1, wePKCS11 = 2, weSmartCard = 3, weAPDU = 4 };

// "None", "Internal", "PKCS11", "SmartCard", "APDU".
std::string WorkerErrorTypeName(TWorkerErrorType Type);

// The workers' own codes (weInternal).
inline constexpr uint32_t WE_OK = 0;
inline constexpr uint32_t WE_NO_TOKENS = 0x81100001;
inline constexpr uint32_t WE_NO_PAIR = 0x81100002;
inline constexpr uint32_t WE_LIB_FAIL = 0x81100003;
inline constexpr uint32_t WE_WRONG_SN = 0x81100004;
inline constexpr uint32_t WE_PIN_CANCEL = 0x81100005;
inline constexpr uint32_t WE_PIN_EMPTY = 0x81100006;
inline constexpr uint32_t WE_CSR_EMPTY = 0x81100007;
inline constexpr uint32_t WE_NO_KEYNAME = 0x81100008;
inline constexpr uint32_t WE_PATH_EMPTY = 0x81100009;
inline constexpr uint32_t WE_CERT_EMPTY = 0x8110000A;
inline constexpr uint32_t WE_NO_CERT = 0x8110000B;
inline constexpr uint32_t WE_BUFF_SMALL = 0x8110000C;
inline constexpr uint32_t WE_SAFEDEVICE = 0x8110000D;
inline constexpr uint32_t WE_KP_EXPIRED = 0x8110000E;
inline constexpr uint32_t WE_KP_FAILED = 0x8110000F;
inline constexpr uint32_t WE_PATH_WRONG = 0x81100010;
inline constexpr uint32_t WE_PATH_ERROR = 0x81100011;
inline constexpr uint32_t WE_ALG_UNKNOWN = 0x81100012;
inline constexpr uint32_t WE_ALG_ERROR_VENDOR = 0x81100013;
inline constexpr uint32_t WE_ALG_ERROR_TOKEN = 0x81100014;
inline constexpr uint32_t WE_FREE_SPACE = 0x81100015;
// The user did not confirm deleting the key pair from the token.
inline constexpr uint32_t WE_DEL_CANCEL = 0x81100016;

// The name of a PKCS#11 worker's own code ("WE_NO_TOKENS" ...); empty for any other code.
std::string WorkerErrorName(uint32_t Code);

// Asked for the name (NameOnly) or the localised text of an error; leaves Text empty when
// it does not know the code.
using TWorkerGetTextEvent =
    std::function<void(uint32_t Code, TWorkerErrorType ErrorType, std::string& Text, bool NameOnly)>;

struct TWorkerError {
  TWorkerErrorType ErrorType = weOk;
  uint32_t Code = 0;
  std::string FuncName;
  std::string Text;  // the detail
  TWorkerGetTextEvent OnGetText;
};

// Unsigned decimal code, " (0x", eight upper-case hexadecimal digits, ")".
std::string GetCodeText(uint32_t Code);
std::string GetErrorName(const TWorkerError& E);
std::string GetErrorLocalText(const TWorkerError& E);
// The local text, else the name; then E.Text after a blank.
std::string GetErrorText(const TWorkerError& E);
// "(" + name + ") " + local text, or whichever of the two is set; then E.Text after a blank.
std::string GetErrorDescription(const TWorkerError& E);

// The symbolic name and the description of a PC/SC result ("UNKNOWN" and "Unknown
// MessageId" outside the table); the smart-card channel's table where it is built in.
std::string WorkerSCardResultName(uint32_t Code);
std::string WorkerSCardResultDescription(uint32_t Code);

// ---------------------------------------------------------------------------------------
// Worker base classes

// (Sender, Text, Names, Values) as the plug-in logger's traces with parameters take them.
using TWorkerTraceEvent = std::function<void(const TTraceSender* Sender, const std::string& Text,
                                             const TTraceNames& Names, const TTraceValues& Values)>;

class TBaseWorker : public TObject, public TTraceSender {
  KORVEL_PUBLISHED_CLASS()
 public:
  TBaseWorker();
  ~TBaseWorker() override;
  TBaseWorker(const TBaseWorker&) = delete;
  TBaseWorker& operator=(const TBaseWorker&) = delete;

  std::string ClassName() const override { return TObject::ClassName(); }
  // Display name (default: the class name) and worker ID (default "BaseWorker").
  virtual std::string GetName() const;
  virtual std::string GetID() const;
  virtual bool Init() = 0;

  TWorkerParams Params;
  TWorkerTraceEvent OnError;
  TWorkerTraceEvent OnMessage;
  // The last exception text a token connector caught for this worker.
  std::string ExceptionText;
  TWorkerError LastError;
  std::string LastErrorText;

  // OnMessage / OnError when set, else the plug-in logger's traces with parameters.
  void LogMessage(const TTraceSender* Sender, const std::string& Text, const TTraceNames& Names = {},
                  const TTraceValues& Values = {});
  void LogError(const TTraceSender* Sender, const std::string& Text, const TTraceNames& Names = {},
                const TTraceValues& Values = {});
  // "Current params" with one parameter Caption = all parameter lines.
  void LogParams(const std::string& Caption);
  std::string GetParamDef(const std::string& Name, const std::string& Default) const;
  std::string GetParamOr(const std::string& Explicit, const std::string& Name, const std::string& Default) const;
  // Appends each line; a line without "=" gets "=" appended.
  void AddParamLines(const std::vector<std::string>& Lines);
  // Records the error (OnGetText stays), sets LastErrorText and traces it.
  void SetLastError(uint32_t Code, TWorkerErrorType ErrorType, const std::string& Text = {},
                    const std::string& FuncName = {});
  uint32_t LastErrorCode() const { return LastError.Code; }
};

class TLibraryWorker : public TBaseWorker {
  KORVEL_PUBLISHED_CLASS()
 public:
  TLibraryWorker();
  ~TLibraryWorker() override;

  // A manager on the process-wide list of loaded libraries.
  std::unique_ptr<TQnLibManager> LibManager;
  // The default folder for Load.
  std::string LibraryPath;

  bool Init() override;
  // The version of the loaded library (as the library manager packs it); 0 when it is not
  // loaded.
  virtual int64_t GetLibraryVersion();
  virtual TProcNames GetProcNames() const = 0;
  // The procedure table; it must stay where it is while the library is bound.
  virtual TProcPoints& GetProcPoints() = 0;
  virtual std::string GetLibraryName() const = 0;
  // Loads GetLibraryName from Path (default LibraryPath), then the program's folder, and
  // binds the whole procedure table.
  virtual bool Load(const std::string& Path);
};

// ---------------------------------------------------------------------------------------
// The PKCS#11 worker

class TTokenOperation;

// How a search for objects on the token ended: found; made in full on a logged-in session
// without finding them; or not known (a call failed, or the session was not logged in, when
// private objects are not visible).
enum class TObjectSearch { Found, Missing, Unknown };

// Makes the token object of a slot.
using TTokenClass = std::unique_ptr<TToken> (*)(CK_SLOT_ID SlotID, const CK_TOKEN_INFO& TokenInfo,
                                                const CK_SLOT_INFO& SlotInfo);

// The lock of one PKCS#11 library: calls into a library that was initialised without
// CKF_OS_LOCKING_OK are made one at a time across all workers of the process.
struct TLibraryCallLock {
  std::recursive_mutex Lock;
  std::atomic<bool> OsLocking{false};
};

class TWorker : public TLibraryWorker {
  KORVEL_PUBLISHED_CLASS()
 public:
  TWorker();
  ~TWorker() override;

  // The bound procedures, in the order of GetProcNames.
  CK_C_Initialize C_Initialize = nullptr;
  CK_C_Finalize C_Finalize = nullptr;
  CK_C_GetInfo C_GetInfo = nullptr;
  CK_C_GetSlotList C_GetSlotList = nullptr;
  CK_C_GetSlotInfo C_GetSlotInfo = nullptr;
  CK_C_GetTokenInfo C_GetTokenInfo = nullptr;
  CK_C_OpenSession C_OpenSession = nullptr;
  CK_C_CloseSession C_CloseSession = nullptr;
  CK_C_Login C_Login = nullptr;
  CK_C_Logout C_Logout = nullptr;
  CK_C_GenerateKeyPair C_GenerateKeyPair = nullptr;
  CK_C_FindObjectsInit C_FindObjectsInit = nullptr;
  CK_C_FindObjects C_FindObjects = nullptr;
  CK_C_FindObjectsFinal C_FindObjectsFinal = nullptr;
  CK_C_CreateObject C_CreateObject = nullptr;
  CK_C_DestroyObject C_DestroyObject = nullptr;
  CK_C_GetMechanismInfo C_GetMechanismInfo = nullptr;
  CK_C_GetMechanismList C_GetMechanismList = nullptr;
  CK_C_GetSessionInfo C_GetSessionInfo = nullptr;
  CK_C_GetAttributeValue C_GetAttributeValue = nullptr;
  CK_C_EX_CreateCSR C_EX_CreateCSR = nullptr;
  CK_C_EX_FreeBuffer C_EX_FreeBuffer = nullptr;
  CK_C_EX_GetCertificateInfoText C_EX_GetCertificateInfoText = nullptr;
  CK_C_EX_PKCS7Sign C_EX_PKCS7Sign = nullptr;
  CK_C_DigestInit C_DigestInit = nullptr;
  CK_C_Digest C_Digest = nullptr;
  CK_C_SignInit C_SignInit = nullptr;
  CK_C_Sign C_Sign = nullptr;

  std::vector<uint8_t> CertificateData;
  TTokenList Tokens;
  CK_SESSION_HANDLE Session = 0;
  CK_OBJECT_HANDLE PrivateKey = 0;
  CK_OBJECT_HANDLE PublicKey = 0;
  CK_OBJECT_HANDLE Certificate = 0;
  std::string CertificateSerial;
  std::vector<uint8_t> CertificatePublicKey;
  int32_t TokenIndex = -1;
  CK_INFO LibraryInfo{};
  // The page origin of the engine's owner; a cached session serves only the same origin.
  std::string CallerOrigin;

  TProcNames GetProcNames() const override;
  TProcPoints& GetProcPoints() override;
  // Inherited Load (failure: WE_LIB_FAIL), Initialize, EnumTokens.
  bool Load(const std::string& Path) override;

  // Opens a session on Tokens[Index] and logs the user in. The PIN's bytes go to C_Login
  // once; they are never traced, and the worker's copy is wiped after the call.
  virtual bool Login(const std::string& PIN, int32_t Index);
  virtual TTokenClass TokenClass() const;
  // C_Initialize (NULL); makers' workers pass arguments through CallInitializeWith.
  virtual CK_RV CallInitialize();
  virtual bool HasEnoughMemory(TToken& Token);
  virtual bool IsAlgorithmSupportedByLibrary(TAlgorithmID Algorithm);
  virtual bool IsAlgorithmSupportedByToken(TAlgorithmID Algorithm);
  virtual bool Initialize();
  virtual bool EnumTokens();
  virtual bool HasTokens() const { return !Tokens.Empty(); }

  bool OpenTokenSession(const std::string& PIN, int32_t Index);
  bool LoginBySerial(const std::string& PIN, const std::string& Serial);
  bool FindCachedSession(const std::string& Serial);
  bool IsSessionValid();
  void CloseSession(CK_SESSION_HANDLE Handle);
  void ResetSession();
  void ClearKeyPair();
  void ClearCertificate();
  bool CheckSafeDevice(int32_t Index);
  bool UseHardwareDigest(int32_t Index);
  bool CheckTokenMemory(TToken& Token);
  bool CheckToken(TToken& Token) { return CheckTokenMemory(Token); }
  bool ReadLibraryInfo();
  void TraceTokenInfo(const TToken& Token);

  // Objects of the logged-in session.
  bool FindObject(TCKAttributeArray& Template, CK_OBJECT_HANDLE& Handle);
  bool ListObjects(TCKAttributeArray& Template, CK_ULONG Count, TCKObjectList& Handles);
  bool GetAttributeValue(CK_OBJECT_HANDLE Handle, CK_ATTRIBUTE_TYPE AttributeType, std::vector<uint8_t>& Value);

  // Small data objects of an application, found by their labels.
  bool LoadData(const std::string& AppLabel, const std::string& DataLabel, const std::string& Value);
  // The buffer holds "label<TAB>value".
  bool LoadDataFromText(const std::string& AppLabel, const void* Buffer, std::size_t Size);
  void FindData(const std::string& AppLabel, const std::string& DataLabel, std::string& Value, bool Delete);
  void FindDataByBuffer(const std::string& AppLabel, const void* Buffer, std::size_t Size, std::string& Value,
                        bool Delete);

  // Key pairs.
  bool GenKeyPair();
  bool LoadKeyPair(bool SetError);
  bool LoadKeyPairByCertificate(bool SetError);
  bool HasKeyPair() const { return PrivateKey != 0 && PublicKey != 0; }
  // Destroys both keys; false, with the keys kept, when the module no longer knows the
  // private key's handle (it is found again and destroyed then).
  bool DestroyKeyPair();

  // Certificate requests.
  virtual void GetCSRExtensions(TAnsiArray& Extensions);
  bool BuildSubject(TAnsiArray& Subject);
  virtual bool CreateCSR(std::vector<uint8_t>& Request);
  virtual bool SaveRequest(const std::string& FileName);

  // Certificates on the token.
  void SetCertificateData(const void* Buffer, std::size_t Size);
  virtual bool LoadCERFromParams();
  // Reads only a regular file of at most MaxCertificateFileSize bytes that holds an X.509
  // certificate (DER or PEM).
  virtual bool LoadCERFromFile(const std::string& FileName);
  virtual bool LoadCER(const std::vector<uint8_t>& Certificate);
  static bool DecodeCertificate(const std::vector<uint8_t>& Certificate, std::vector<uint8_t>& DER);
  virtual bool ReadCertificateInfo(bool NoLastError);
  virtual void DestroyCertificate();
  bool HasCertificate() const { return Certificate != 0; }
  static constexpr std::size_t MaxCertificateFileSize = 1024 * 1024;

  // Signing.
  virtual CK_ULONG GetPKCS7Flags() { return PKCS7_DETACHED_SIGNATURE; }
  virtual bool PKCS7Sign(const void* Data, CK_ULONG DataLength, CK_ULONG& SignLength, CK_BYTE_PTR& Sign);
  virtual bool FreeBuffer(CK_BYTE_PTR& Buffer);
  virtual bool SignToFile(const std::string& Text, const std::string& FileName);
  virtual bool SignBytesToFile(const std::vector<uint8_t>& Bytes, const std::string& FileName);

  bool CheckRV(const std::string& FuncName, CK_RV RV, bool NoLastError = false);
  bool CheckRVIgnoring(const std::string& FuncName, CK_RV RV, const std::vector<CK_RV>& Ignored);

  // Runs one call into the library, under the library's lock unless the library was
  // initialised with OS locking.
  CK_RV Serialized(const std::function<CK_RV()>& Call);
  // Holds the worker's token for an operation of several calls, whatever locking the
  // library was started with: engines on the same token wait for each other. Nothing is
  // held while the worker has no token.
  std::unique_lock<std::recursive_mutex> LockToken();

  // The login of the worker's caller (its "External session ID" and page origin) on the
  // token with Serial (default: the parameter "Token serial number"): the worker's own
  // session or a cached one when it is logged in; else the PIN is asked (AskPIN answers
  // false when the user cancels: WE_PIN_CANCEL) and the token logged in with it. While one
  // engine of a caller asks and logs in, the caller's other engines on the token wait for
  // that one answer and take its session or its error; they never ask nor reach C_Login.
  // On success the token stays held until the worker's operation (TTokenOperation) ends.
  bool LoginOnce(const std::string& Serial, const std::function<bool(std::string& PIN)>& AskPIN);
  // The operation under way holds the worker's token.
  bool TokenHeld() const;
  // The operation under way lets the worker's token go (while the user answers a question);
  // a later login check holds it again.
  void LetTokenGo();
  // The token at Index is gone (no token in its slot, the device removed): the module's
  // answer is the last error. Any other answer counts as present.
  bool TokenGone(int32_t Index);

  // The handles the worker holds (its certificate, and with WithKeyPair its key pair) were
  // found before the token's login last ended: the module may no longer know them.
  bool HandlesOutdated(bool WithKeyPair);
  // Finds the certificate and (WithKeyPair) the key pair the worker holds again, the way
  // they were found first, by search only: nothing is made or destroyed on the token. Found
  // when every held object is there again; Missing when the key pair is not, after a search
  // without a failed call on a logged-in session.
  TObjectSearch FindHandlesAgain(bool WithKeyPair);
  // Runs Operation, a call with the held handles, under the token's lock: handles found
  // before the token's last logout are found again first, and when the module answers that
  // it no longer knows a handle they are found again and Operation runs once more. Search
  // tells how the last search for the handles ended (Found when none was needed).
  bool UseHandles(bool WithKeyPair, const std::function<bool()>& Operation, TObjectSearch& Search);
  // Calls that failed since the worker was made (every failure CheckRV saw).
  uint64_t FailedCalls() const { return FFailedCalls; }
  // The private key's label and ID as the token holds them.
  bool ReadKeyLabelAndID(std::string& Label, std::vector<uint8_t>& ID);
  // The held certificate's value as the token holds it.
  bool ReadCertificateValue(std::vector<uint8_t>& DER);

 protected:
  // C_Initialize with the given arguments; records whether the library may be called from
  // several threads at once.
  CK_RV CallInitializeWith(CK_C_INITIALIZE_ARGS* Args);
  // The error-text method given to LastError.OnGetText.
  void GetWorkerErrorText(uint32_t Code, TWorkerErrorType ErrorType, std::string& Text, bool NameOnly);

  TProcPoints FProcPoints;
  TLibraryCallLock* FCallLock = nullptr;

 private:
  friend class TTokenOperation;
  // The share of the current token, fetched again when the token changes.
  TTokenShare* CurrentShare();
  // Keeps the token held until the end of the operation under way (nothing without one).
  void HoldToken(std::unique_lock<std::recursive_mutex> Hold);
  // Counts the worker as a user of Certificate on its token; ReleaseCertificate ends that
  // use (ClearCertificate and the destructor call it).
  void UseCertificate();
  void ReleaseCertificate();
  // Another engine on the token still uses the worker's certificate object.
  bool CertificateSharedWithOthers();

  // How the held key pair was found or made, so that it is found again the same way.
  enum class TKeyPairWay { None, ByCertificate, ByID };
  // The logouts of the current token so far (0 without a token).
  uint64_t TokenLogouts();
  // The private and the public key with that CKA_ID.
  bool FindKeyPairByID(const std::string& ID);
  // The certificate object of the last LoadCER (its CKA_ID and label).
  bool FindCertificateObject(CK_OBJECT_HANDLE& Handle);
  void KeyPairFound(TKeyPairWay Way, const std::string& ID);

  TKeyPairWay FKeyPairWay = TKeyPairWay::None;
  std::string FKeyPairID;
  uint64_t FKeyPairLogouts = 0;
  std::string FCertificateID, FCertificateLabel;
  uint64_t FCertificateLogouts = 0;
  uint64_t FFailedCalls = 0;
  // A call answered that the module does not know an object or key handle.
  bool FHandleRejected = false;
  std::shared_ptr<TTokenShare> FShare;
  std::string FShareSerial;
  // Where the use of Certificate is counted; empty when it is not counted.
  std::shared_ptr<TTokenShare> FCertificateShare;
  CK_OBJECT_HANDLE FCountedCertificate = 0;
  TTokenOperation* FOperation = nullptr;
};

// One operation of a connector on a worker (a signature, an import, an export), on the
// thread that runs it: a token held by the worker's login stays held until its end, so that
// no other caller's logout and second login falls between the login and what the
// operation does with it. Nested operations leave the hold to the outer one.
class TTokenOperation {
 public:
  // Out of line: the worker keeps this operation's address only while it lives.
  explicit TTokenOperation(TWorker& Worker);
  ~TTokenOperation();
  TTokenOperation(const TTokenOperation&) = delete;
  TTokenOperation& operator=(const TTokenOperation&) = delete;

 private:
  friend class TWorker;
  TWorker& FWorker;
  TTokenOperation* FOuter;
  std::unique_lock<std::recursive_mutex> FHold;
};

// The C_Finalize entry points of the libraries this process initialised, in the order of
// their first initialisation; never emptied.
void AddGlobalFinalize(CK_C_Finalize P);
// Calls every entry's C_Finalize once (the token connector's unit end).
void ProcessGlobalFinalize();
std::vector<CK_C_Finalize> GlobalFinalizeList();

}  // namespace korvel

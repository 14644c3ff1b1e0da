#pragma once
// The crypto-provider script object "ZIZazovaVurevaRazazari": a page hands it sign
// configurations as XML, picks one, and signs, verifies, encrypts, decrypts, exchanges
// engine objects, generates keys and handles certificates and public-key transfers
// through it. Binary data crosses the command protocol as Base64 through its properties.
// It owns one signer; signing runs through the signer, every other engine call on the
// signer's connector with the signer's engine handle.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/CrParams.h"
#include "crypto/CryptoConnectorEx.h"
#include "crypto/CryptoSigner.h"
#include "crypto/SignCfg.h"
#include "crypto/U_PagePaths.h"
#include "objects/SystemParentObject.h"
#include "objects/U_ThreadVoRI.h"

namespace korvel {

class TRemoteCryptoProviderExecuter : public TSystemParentObject, public TShowDialogResultReceiver {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("ZIZazovaVurevaRazazari")

 public:
  explicit TRemoteCryptoProviderExecuter(TComponent* AOwner);
  ~TRemoteCryptoProviderExecuter() override;

  std::string RemoteGeneratePath;
  TSignConfigsContainer* SignsConfig = nullptr;  // owned
  TCryptoSignDialerAbonent* Signer = nullptr;    // owned
  std::string SignData;
  std::string CurrentData;
  std::string PublicKeyTransfer;
  std::string CryptoPath;
  std::string CurrentUID;
  int32_t ParamType = 0;
  std::string ParamInfo;
  std::string CertificateProperties;
  int32_t Step = 0;
  int32_t CryptoConfigIndex = -1;
  TOTPParams OTPParams;
  bool AskQuestionOnSign = true;
  int32_t LastShowDialogResult = -1;
  TCryptoParams ExtParams;
  bool CryptoEngineParamChanged = false;
  // A page's changes of its working set made while no configuration is chosen, kept to be
  // applied over the chosen configuration's stored set (SetCurrentSign) as if made there:
  // whether the set was cleared, then the names removed, then the values set (each name in
  // the place it was first set, with its last value). Any: a change was made. An engine
  // started by type chooses a configuration without a key set, which ends them too;
  // FreeCryptoEngine drops them with the working set.
  struct TPendingExtChanges {
    bool Any = false;
    bool Cleared = false;
    TCryptoParams Removed;  // names only
    TCryptoParams Values;   // no secrets
    // Every value set, secrets included, as the engine gets it (files resolved).
    TCryptoParams EngineValues;
  };
  TPendingExtChanges PendingExtChanges;
  // The values set before the configuration was chosen, which the next engine made gets
  // as a live engine would have got them; dropped with the configuration.
  TCryptoParams PendingEngineValues;

  // The error layer of this object: error trace, code 100 when the signer has none, the
  // exception's message as the last error; no message box.
  void HandleException(const std::string& MethodName, const std::string& Context, const std::exception& E) override;
  void SetLastShowDialogResult(int32_t Value) override { LastShowDialogResult = Value; }
  // Inherited, the data and results the object keeps (an engine's buffer that holds a
  // shorter result is cut to it), its sign configurations, the signer's configuration
  // and the page's parameter set.
  uint64_t SettleKeptData() override;

  // Shared steps of the methods.
  void ClearErrors();
  bool EnsureEngine() { return InitCryptoEngine(true); }
  bool CheckResult(const std::string& FunctionName, int32_t Result);
  // After an engine call that wrote Length bytes into Buffer: keeps them on success and
  // empties the buffer otherwise; a length outside the buffer is an error, never a read
  // past it.
  // Decodes Base64 into Target, in the text's own buffer (a text moved in is used up);
  // a text that is no Base64 becomes the object's error under MethodName and leaves
  // Target as it was. Target's old buffer is freed, or with GiveBackOld (a property set,
  // after which the command makes nothing more) given back for a later request's body.
  bool DecodeMimeInto(std::string Mime, std::string& Target, const char* MethodName, bool GiveBackOld = false);
  void KeepResultBytes(bool Ok, int32_t Length, std::string& Buffer, const char* FunctionName);
  void FreeSignConfig();
  void SetCurrentSign();
  // The pending changes applied to the working set just read for the configuration with
  // that key-set ID; their values set then wait in PendingEngineValues.
  void ApplyPendingExtChanges(const std::string& KeySetID);
  // The values set before the configuration was chosen go to the engine just made; True
  // when there were any.
  bool SendPendingEngineValues();
  void InitCryptoPath();

  // Properties.
  void SetCurrentUID(const std::string& UID);
  // A page's CryptoPath: only a folder under the user's key folder (links and ".."
  // resolved); otherwise the object's error and the old value kept. Nothing is created.
  void SetCryptoPath(const std::string& Value);
  // The key folder CryptoPath derives from: the user's key folder ("TempKeys"), which the
  // platform keeps among the user's data rather than beside the program.
  static std::string KeyFolder();
  // A key or transfer file a page names: a plain name inside CryptoPath, or a file in a
  // folder the user chose in this object's dialogs; links may not lead out. False with
  // the object's error otherwise.
  bool ResolveKeyFile(const std::string& FileName, std::string& Path);
  // The folders in which a page may name files and folders for the engine: the key folder
  // base, the folders chosen in this object's dialogs and those of the settings.
  TPageFolders PageFolders() const;
  // A sign configuration parameter on its way to the engine: 0 with Value in the form the
  // engine gets (files and folders resolved), or the engine's file error for a file or
  // folder outside PageFolders.
  int32_t CheckPageParam(const std::string& Name, std::string& Value);
  // The file name an Import or ExportObject code of the library engine takes from the
  // page's bytes: False (the engine's file error) when it lies outside PageFolders;
  // otherwise Bytes hold the resolved name. Other codes and engines: True, untouched.
  bool CheckPageFileArgument(const std::string& FunctionName, bool IsExport, int32_t DataType, std::string& Bytes);
  void SetCryptoConfigIndex(int32_t N);
  int32_t GetLastErrorCode() const { return Signer->FLastCryptoEngineErrorCode; }
  std::string GetLastError() const { return GetLastErrorMessage(); }
  TSignConfigsContainer* GetSignsConfig() const { return SignsConfig; }
  int32_t GetCryptoConfigsCount() const { return SignsConfig->SignsConfigs().Count(); }
  std::string GetXMLCryptoParamsData() const { return SignsConfig->GetLoadedText(); }
  void SetXMLCryptoParamsData(const std::string& Value) { LoadConfigOf(*SignsConfig, Value, true); }
  std::string GetCryptoEngineType() const { return Signer->CryptoEngineType; }
  std::string GetMimeCurrentData() const;
  void SetMimeCurrentData(std::string Value);
  std::u16string GetUnicodeCurrentData() const;
  void SetUnicodeCurrentData(const std::u16string& Value);
  std::string GetMimeSignData() const;
  void SetMimeSignData(std::string Value);
  std::string GetMimePublicKeyTransfer() const;
  void SetMimePublicKeyTransfer(std::string Value);
  bool GetUsedExternalCryptoParams() const { return Signer->FCryptoEngine != 0 && Signer->UsedExternalParams; }
  bool GetUseThreadedAnvilFunctions() const;
  void SetUseThreadedAnvilFunctions(bool Value);
  bool GetSetDialogsCallBackFunctions() const;
  void SetSetDialogsCallBackFunctions(bool Value);
  std::string GetOtrURL() const { return OTPParams.URL; }
  void SetOtrURL(const std::string& Value) { OTPParams.URL = Value; }
  std::string GetOtrRTSRequest() const { return OTPParams.RTSRequest; }
  void SetOtrRTSRequest(const std::string& Value) { OTPParams.RTSRequest = Value; }

  // Engine selection and parameters.
  bool InitCryptoEngineByType(const std::string& EngineType);
  bool InitCryptoEngine(bool FlagCheckEngine);
  void FreeCryptoEngine();
  void ClearCash();
  bool GetCurrentUserUID();
  bool GetParamInfo(int32_t ParamNum);
  int32_t CheckEngineCompatibles(const std::string& Type1, const std::string& Type2);
  std::string GetCryptoParamValue(const std::string& Name);
  bool SetCryptoParamValue(const std::string& Name, const std::string& Value);
  std::string GetCurrentCEParamValue(const std::string& Name);
  std::string GetExternalCEParamValue(const std::string& Name);
  void SetExternalCEParamValue(const std::string& Name, const std::string& Value);
  void RemoveExternalCEParam(const std::string& Name);
  void ClearExternalCEParams();
  bool UpdateExternalConfig();

  // Signing, verification, encryption and data exchange.
  // The data texts are taken by value and decoded in their own buffers.
  bool Sign(std::string Data);
  // The same decoded in the caller's buffer, which stays the caller's (a command's
  // argument the server may keep for the next request's body).
  bool SignIn(std::string& Data);
  bool AddSign(const std::string& UID);
  bool CheckCertificate();
  bool VerifyData(const std::string& Data, const std::string& Sign);
  bool VerifyDataEx(std::string Data, std::string Sign, int32_t ResultType);
  bool VerifyMimeData(std::string Data, std::string Sign);
  // The same decoded in the caller's buffers.
  bool VerifyDataExIn(std::string& Data, std::string& Sign, int32_t ResultType);
  bool VerifyMimeDataIn(std::string& Data, std::string& Sign);
  bool RemoveSignFromMimeData(const std::string& MimeData);
  bool EncryptData(std::string Data, const std::string& UIDs);
  bool DecryptData(std::string Data);
  bool ImportCryptoObject(int32_t DataType, int32_t Flags, const std::string& Data);
  bool ExportCryptoObject(int32_t DataType, const std::string& ParamData, int32_t Flags);

  // Keys, certificates and public-key transfers.
  bool GenerateNewKey();
  bool RemoteGenerateStart();
  bool RemoteGenerateStartEx(const std::string& NewUID);
  bool RemoteGenerateFinish(const std::string& Transfer);
  bool RemoteGenerateFinishEx();
  int32_t GetRemoteGenType();
  bool GetPublicKeyTransfer(const std::string& UID);
  bool GetPublicKeyTransferByFile(const std::string& FileNames);
  bool ExcludeSelfPublicKeyTransfer();
  bool IncludePublicKeyTransfer(const std::string& Transfer);
  bool IncludeCACertificateFromTransfer();
  bool IncludePublicKey(const std::string& FileName);
  bool SavePublicKeyFromTransfer(const std::string& Transfer);
  bool GetPublicKeyProperties(const std::string& UID);
  bool GetPublicKeyPropertiesByFile(const std::string& FileName);
  bool GetPublicKeyPropertiesByTransfer();
  bool InstallCertsInMyStore(const std::string& EKU);
  bool RemoveCertificate(const std::string& UID);
  bool RegisterOIDInfo(const std::string& OID, const std::string& OIDName);

 protected:
  // Inherited, and every text property by the text it reads: the data properties
  // (CurrentData, SignData, PublicKeyTransfer, their Base64 forms and UnicodeCurrentData) by
  // their bytes, the crypto parameters' text, the certificate properties, the parameter
  // information, the paths, names and addresses, the engine type and the last error.
  bool TextPropertyReplyLength(const TPropInfo& Prop, uint64_t& Length) const override;

 private:
  TCryptoConnector& Conn() const { return *Signer->Connector; }
  TCryptoEngine Engine() const { return Signer->FCryptoEngine; }
  // The themed yes/no question asked before signing; True when the user agreed.
  bool ConfirmSign();
  void ShowWait(const std::string& ActionID);
  void HideWait();
  // The wait form of an action, shown while the scope lives and hidden on every way out.
  class TWaitScope;
  bool VerifyCommon(const std::string& FunctionName, const std::string& Data, int32_t ResultType,
                    const std::string& Sign);
  bool RemoteGenerateStartCommon(const std::string& MethodName, const std::string* NewUID);
  bool CreateCryptoPath();
  // The engine's current certificate (DER); "" when the engine names none.
  std::string CurrentCertificate();
  // The subject of the engine's current certificate; "" when the engine names none.
  std::string CurrentCertificateSubject();
  // The identifier that the files of the current certificate's key kept in a folder bear
  // (40 hexadecimal digits); "" when the engine names none.
  std::string CurrentKeyFileID();
  // The last error of a page's deletion of a key kept in a folder: the key's folder and its
  // two files, which the user deletes by hand.
  std::string KeyInFolderNotDeletedText();
  // Whether the engine keeps its key in a folder ("Container Name Location" "DISK:...").
  bool IsKeyInFolder();
};

// The localised last error of a page's deletion of a key kept in a folder, which is never
// offered; "Folder", "KeyFile" and "PasswordKeyFile" name the key's folder and its files.
inline constexpr const char* kKeyInFolderNotDeletedID = "AXRCP_ERR_KeyInFolderNotDeleted";
// The export that names the files of a certificate's key kept in a folder.
inline constexpr int32_t kExportKeyName = 47;

// The localised last error of UpdateExternalConfig while the working set holds changes made
// before a configuration was chosen, which names the key set they belong to.
inline constexpr const char* kExtParamsPendingID = "AXRCP_KEYSET_Pending";

// The crypto library's reference held by the global library connector goes back (the
// command layer calls this when it shuts down, after every live object is released).
void UnloadCryptoLibrary();

// Unit start: registers the script class. Unit end: nothing to undo (the registry goes
// with its own unit).
void StartRCPExecutorUnit();
void StopRCPExecutorUnit();

}  // namespace korvel

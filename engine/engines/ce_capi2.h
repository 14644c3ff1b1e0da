#pragma once
// The CryptoAPI engine "Ms Crypto API 2.0": its parameter table, size limits, error texts
// and parameter descriptions. The CryptoAPI work of its operations lives in the units of
// the provider wrapper and the operation handlers.
#include <cstdint>
#include <vector>

#include "engine/engines/CapiTransfer.h"
#include "engine/wrapper/KeyGenParams.h"
#include "engine/runtime/StrPair.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/binding/cryptapi.h"
#include "engine/wrapper/cryptobj.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

class TCryptoAPI20Engine : public TCryptoEngine {
 public:
  TCryptoAPI20Engine();
  const char* ClassName() const override { return "TCryptoAPI20Engine"; }

  int32_t GetMaxEncodeAddition() override { return 5120; }
  int32_t GetMaxSignatureLength() override { return 8192; }
  int32_t GetMaxUIDLength() override { return 255; }
  int32_t GetMaxCryptoParamNameLength() override { return 255; }
  int32_t GetMaxCryptoParamValueLength() override { return 1024; }
  int32_t GetMaxErrorStringLength() override { return 255; }
  int32_t GetMaxPasswordLength() override { return 255; }
  int32_t GetMaxSignAddition() override { return GetMaxSignatureLength() + 1024; }
  int32_t GetMaxPublicKeyTransferSize() override { return 2 * GetMaxSignAddition() + 27656; }
  int32_t GetMaxReportSize() override { return 4096; }
  int32_t GetMaxAdditionEx(const char16_t* aUIDs) override;
  bool IsDifferentKeys() override { return false; }
  int32_t TransPrivateKeyFromFileToTM() override { return kErrFailed; }
  int32_t TransSignatureFromFileToTM() override { return kErrFailed; }

  int32_t GetCurrentUID(char16_t* CurrentUID) override;

  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override;
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo, int32_t& aInfoLength) override;

  // Internal (0-based) parameter value; callers pass numbers of the table.
  virtual String GetParamValue(int32_t Index);

  // The pooled provider wrapper of the current parameters: 0, or 62/63/64 (CryptoAPI
  // libraries or functions missing), 9 (no provider), 3 (exception), 1 (library ended).
  // aFake asks for the provider-only wrapper of the provider parameter.
  int32_t GetCryptoAPI(bool aVerifyCert, TCryptoAPI20_DLL*& Wrapper, bool aFake);
  // The criteria string under which GetCryptoAPI pools the wrapper.
  String PoolCriteria(bool aVerifyCert, bool aFake);
  // Key time-outs from parameters 8 and 9 (defaults 60 and 5); 19 when one is no integer.
  int32_t GetTimeOuts(int32_t& LoadKeyTimeOut, int32_t& KeyRequestTimeOut);
  void BindTimeOuts(TCryptoAPI20_DLL& Wrapper);
  void ResetAllKeys() override;
  int32_t ImportNeedThreadFlag(bool NeedThread) override;
  int32_t RegisterOIDInfo(const String& aOID, const String& aOIDName) override;
  int32_t SetShowInfoCallBackFunction(int32_t aFlags, const void* aData) override;

  // ---- CMS signing: detached, attached and two-phase signatures (CapiSign.cpp) ----
  int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  int32_t AddSign(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t SaveSignedDataToFile(const void* DataPtr, int32_t DataSize, const void* SignPtr, int32_t SignSize,
                               const char16_t* FileName) override;
  int32_t ExportSignData(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                         int32_t& aDataSize) override;
  int32_t ExportPkcs7Start(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                           int32_t& aDataSize) override;
  int32_t ExportPkcs7Finish(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                            int32_t& aDataSize) override;
  // The detached signature (or the completed two-phase template) with the key the parameters
  // choose; aUID is only traced.
  int32_t InternalSignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                           const char16_t* aUID, bool bInstallCert, bool bIsPkcs7Template);
  // The attached signature in place (aBuffer has room for aBufSizeTotal bytes); with
  // aSource, of the data there, written into aBuffer (see AddSignInPlace).
  int32_t InternalAddSign(void* aBuffer, int32_t& aBufSize, int32_t aBufSizeTotal, bool IncCertInSign,
                          bool bInstallCert, bool bShowInfo, int32_t aInfoType, const void* aSource = nullptr);
  // The OIDs of "Hash Algorithm" and "Encrypt Algorithm".
  void GetHashAlgorithmOID(AnsiString& OID);
  void GetEncryptAlgorithmOID(AnsiString& OID);
  // Fills an empty algorithm name cache with the (OID, name) pairs of the OID group.
  void FillAlgorithmNameCache(int32_t Group, TStringPairList& Cache);
  // ---- end of CMS signing ----

  // ---- encryption, decryption and bare signatures with the cached key (CapiCrypt.cpp) ----
  // An enveloped message for the recipients (aUID, else "Encrypt for UID"; ';' between
  // UIDs, an empty item is the own certificate) replaces the mSize data bytes; the buffer
  // holds mSize + GetMaxAdditionEx(recipients) bytes (5 with the needed size beyond that).
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  // The content of the enveloped message for the own key replaces it; UID is not used.
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  // ExportObject 42: the bare signature of the data, big-endian unless aFlags is 1.
  int32_t PureSignData(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                       int32_t& aDataSize) override;
  // The signature value of a detached message's first signer (1: bytes, else hex text).
  int32_t GetPureSign(const void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                      int32_t& aPureSignLen) override;
  // ---- end of encryption, decryption and bare signatures ----

  // ---- verification and signature removal (CapiVerify.cpp) ----
  // The UID buffer is in and out: its text chooses the output (GetVerifyOutType), and it
  // receives the signer's UID (at most GetMaxUIDLength characters) or, for the report
  // output, the report (at most GetMaxReportSize characters), with a terminator.
  int32_t VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;
  int32_t VerifySignWOCheckValidity(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                                    char16_t* UID) override;
  int32_t InternalVerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                             char16_t* aUID, bool aVerifyCert, int32_t aVerifyCertFlags);
  // The content of the attached message in mData replaces it; the signer's UID into aUID.
  int32_t RemoveSignature(void* mData, int32_t& mSize, char16_t* UID) override;
  int32_t RemoveSignatureEx(void* mData, int32_t& mSize, char16_t* aUID, bool aVerifyCert);
  int32_t ExportCertSNBySign(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                             int32_t& aDataSize) override;
  int32_t ExportCertificateFromSign(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                                    int32_t& aDataSize) override;
  int32_t ExportPKCS7Content(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                             int32_t& aDataSize) override;
  // The block is base64 data, 0x01, base64 signature; the signer's UID comes back.
  int32_t ExportVerifySign(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                           int32_t& aDataSize) override;
  // ExportObject 20: the UID of the own certificate once its key is ready; the size query
  // asks room for a UID of the full length with its terminator.
  int32_t ExportCheckedUID(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  // ---- end of verification and signature removal ----

  // ---- the signing-key cache: device and reader of a signature (CapiSignKey.cpp) ----
  int32_t ExportSignerDeviceName(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                 int32_t& aDataSize) override;
  int32_t ExportSignReader(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                           int32_t& aDataSize) override;

  // ---- reports, hashing and algorithm questions
  int32_t GetReportByFile(const char16_t* aFilename, char16_t* Report) override;
  // The report of a certificate or request buffer, cut to 4096 characters, into Report.
  int32_t InternalGetReportByBuffer(const void* Buffer, int32_t Size, char16_t* Report);
  int32_t ExportCrlsReport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCrlReportByFile(int32_t aFlags, const void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportCrlReportByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                  int32_t& aDataSize) override;
  int32_t ExportConstOne(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCashOpenKeySupport(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportKeyReportByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                  int32_t& aDataSize) override;
  int32_t ExportSignReportByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                   int32_t& aDataSize) override;
  int32_t ExportParamCheckRes(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t HashData(const void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                   int32_t& aHashSize) override;
  int32_t ExportAlgSupport(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                           int32_t& aDataSize) override;
  int32_t ExportVerifyPureSign(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                               int32_t& aDataSize) override;
  // Checks a bare signature (big-endian) of Data with the certificate and copies the
  // certificate's UID (with its terminator) into aUID whatever the result.
  int32_t InternalVerifyPureSign(const void* pCert, int32_t cCert, const void* pData, int32_t cData,
                                 const void* pSign, int32_t cSign, char16_t* aUID, int32_t aVerifyCertFlags);
  // Exports GetReport / GetPublicKeyProperties: the UID's certificate report, or for no UID
  // the report file of the last remote key generation.
  int32_t GetReport(const char16_t* UID, char16_t* Report) override;
  // ExportObject 26: random bytes of the provider.
  int32_t ExportRandomBuffer(void* aData, int32_t aDataSize) override;
  // The hash OID of parameter 5 "Hash Algorithm".
  AnsiString GetHashAlgorithmOID();
  // Parameter 33 "Use hardware digest" above 0 with an eToken or Rutoken GOST provider.
  bool UseTokenHardwareDigest();

  // The token error of the last token serial read (error text 84).
  int32_t FLastTokenError = 0;

  // ---- identification, public-key objects, chains and CRLs ----
  // The record every wrapper call receives, built from the parameters.
  void InitPubKeyIdent(TPubKeyIdentifiers& PubKeyIdent, bool aVerifyCert, int32_t aVerifyCertFlags);
  int32_t GetUIDByCertIdent(const char16_t* CertIdent, char16_t* UID) override;
  // PEM text of the certificate of the UID (up to its NUL).
  int32_t GetCertificateByUID(const char16_t* UID, AnsiString& Cert);
  int32_t ExportOpenKey(int32_t aFlags, const void* aParamData, void* aData, int32_t& aDataSize) override;
  int32_t ExportUIDByFile(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                          int32_t& aDataSize) override;
  int32_t ImportSelfCertificate(int32_t aFlags, const void* aData, int32_t aDataSize) override;
  int32_t IncludeCRL(const char16_t* aCRLFileName) override;
  int32_t IncludeCRLBuffer(int32_t aFlags, const void* aData, int32_t aDataSize) override;
  int32_t IncludeCRLCacheOnly(int32_t aFlags, const void* aData, int32_t aDataSize) override;
  // ---- end of identification, public-key objects, chains and CRLs ----

  // ---- key generation and certificate requests (CapiKeyGen.cpp, CapiRequest.cpp) ----
  // Fills the record from the "Key gen - ..." parameters: 13 for a key length that is no
  // integer (unless IgnoreBadKeyLength), 22 for a bad expire period.
  int32_t ReadKeyGenParameters(TKeyGenParameters& aKGParam, bool IgnoreBadKeyLength);
  // A certificate or request in PEM, base64 or DER as DER bytes (empty when it cannot be
  // converted).
  void ConvertCertToDer(const char* Buffer, int32_t Size, AnsiString& Der, bool bRequest);
  // ---- end of key generation and certificate requests ----

  // ---- saving and including certificate bodies (CapiStores.cpp) ----
  int32_t InternalSavePublicKeyBuffer(const char16_t* Dir, const void* Buffer, bool bKeepName, String& FileName,
                                      const String& SourceName, int32_t Size);
  int32_t InternalIncludePKBuffer(const char16_t* Dir, const void* CertBuffer, bool bFlag, bool bNoVerify,
                                  const String& SourceName, int32_t CertLen);
  int32_t InternalIncludeCAKeyBuffer(const void* CertBuffer, int32_t Size, bool bFlag, bool bSkipInstallRoot,
                                     const String& SourceName);
  // ---- end of saving and including certificate bodies ----

  // ---- key algorithms of certificates and the own key (CapiPureSign.cpp) ----
  // ExportObject 50: the public-key algorithm OID (ANSI, terminated) of the certificate in
  // aParamData, or of the own certificate when there is none.
  int32_t GetPKeyAlgOID(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                        void* aData, int32_t& aDataSize) override;
  // Whether the own signature algorithm suits the engine EngineName and the correspondent UID.
  int32_t CheckSignAlgCompatible(const String& EngineName, const String& UID, bool& bCompatible) override;
  // ---- end of key algorithms of certificates and the own key ----

  // ---- engine folders and certificate files (CapiDirs.cpp) ----
  // Installs selfcert as the user's certificate and copies the CA certificate files (';'
  // between them) into the CA folder as "ca" + N + ".cer". 6 for a missing file, a failed
  // copy or a missing folder.
  int32_t CreateDirStructure(const char16_t* selfcert, const char16_t* CaCertificates) override;
  // Name unchanged when Folder + Name is free, else Base + n + Ext for the first free n.
  int32_t MakeUniqueFileName(const String& Folder, String& Name);
  // ---- end of engine folders and certificate files ----
  // ---- certificate stores and installation (CapiStores.cpp) ----
  // Import 1 and 3: a correspondent certificate saved as UID + ".cer" in the abonents folder.
  int32_t IncludePKBuffer(int32_t aFlags, const void* aData, int32_t aDataSize) override;
  // Import 5: a CA certificate; a root one is saved as serial text + ".cer" in the CA folder.
  int32_t IncludeCABuffer(int32_t aFlags, const void* aData, int32_t aDataSize) override;
  // Import 6: a CA certificate file, then as Import 5.
  int32_t IncludeCAFile(int32_t aFlags, const char16_t* aFileName) override;
  // Import 11: into the stores only; aFlags bit 0 chooses the provider-only wrapper.
  int32_t IncludePKBufferCashOnly(int32_t aFlags, const void* aData, int32_t aDataSize) override;
  // Import 12: a CA certificate into the stores only; aFlags 1 keeps it out of "ROOT".
  int32_t IncludeCAKeyBuffer(int32_t aFlags, const void* aData, int32_t aDataSize) override;
  // Import 17: deletes the own key container after the callback of Import 18 agreed.
  int32_t DeleteSelfKey(int32_t aFlags, const void* aData, int32_t aDataSize) override;
  // Import 22: links the certificate with its key container in "MY".
  int32_t InstallCert(int32_t aFlags, const void* aData, int32_t aDataSize) override;
  // Import 25 and 26: certificates for the first phase of two-phase signatures (the
  // provider-only wrapper's stores; no check).
  int32_t IncludeCertPkcs7Start(int32_t aFlags, const void* aData, int32_t aDataSize) override;
  int32_t IncludeCACertPkcs7Start(int32_t aFlags, const void* aData, int32_t aDataSize) override;
  // Import 2 and the export: a correspondent certificate file copied into the abonents
  // folder under a free UID name; older files of the UID end in ".old" once it is in.
  int32_t IncludePublicKey(const char16_t* aFileName) override;
  int32_t UpdateCertificateCash(const char16_t* aUID) override;
  int32_t RemoveCertificate(const char16_t* UID) override;
  // Includes a certificate file that is already where it stays.
  int32_t InternalIncludePublicKey(const String& aFileName);
  // ---- end of certificate stores and installation ----
  // ---- token serials (CapiBindings.cpp) ----
  // The token serial of the own certificate's key device; 20 without a UID location.
  int32_t GetTokenID(AnsiString& sID) override;
  // ---- end of token serials ----
  // ---- keys kept in a folder (CapiDiskKeys.cpp) ----
  // ExportObject 49: a new password for the own key kept in a folder.
  int32_t ExportSetKeyNewPassword(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                  void* aData, int32_t& aDataSize) override;
  // ---- end of keys kept in a folder ----
  // ---- certificate selection, PFX import and certificate names (CapiSelect.cpp) ----
  // ExportObject 45: the selection texts of the chosen certificate(s) (ANSI, with a NUL).
  int32_t ExportSelectedCertificate(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                    void* aData, int32_t& aDataSize) override;
  // ExportObject 46: the PFX bytes into a disk key folder and certificate files; the
  // provider name (UTF-16).
  int32_t ExportFromPFX(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                        int32_t& aDataSize) override;
  // ExportObject 54 and 55: the issuer or subject name (UTF-16), size in bytes.
  int32_t ExportCertIssuerName(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                               int32_t& aDataSize) override;
  int32_t ExportCertName(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                         int32_t& aDataSize) override;
  // ---- end of certificate selection, PFX import and certificate names ----

  // ---- container search and certificate installation (CapiContainers.cpp) ----
  // ExportObject 44: the PEM text of the certificate kept in the named container.
  int32_t ExportCertificatesFromContainer(int32_t aDataType, const void* aParamData, int32_t aParamDataSize,
                                          int32_t aFlags, void* aData, int32_t& aDataSize) override;
  // ExportObject 47: the disk key file identifier of a certificate (UTF-16).
  int32_t ExportKeyName(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                        int32_t& aDataSize) override;
  // ExportObject 48: the provider's PP_VERSION value.
  int32_t ExportProvVersion(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                            void* aData, int32_t& aDataSize) override;
  // ExportObject 53: the own certificate linked with its key in "MY".
  int32_t InstallSelfCertAndKey(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                                int32_t& aDataSize) override;
  // ExportObject 62: provider name CR LF container name of a certificate's key (UTF-16),
  // size in bytes, without a terminator.
  int32_t FindContainer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                        int32_t& aDataSize) override;
  // The export InstallCertsInMyStore: the certificates of the provider's containers with
  // the key usages of the ';' list linked in "MY" (the number, or -2).
  int32_t InstallCertsInMyStore(const char16_t* aEKUoids) override;
  // ---- end of container search and certificate installation ----
  // ---- public-key transfers (CapiTransfer.cpp) ----
  // The signed, base64-encoded transfer of a certificate or request body into Transfer
  // (GetMaxPublicKeyTransferSize bytes); TransferSize receives the text's length.
  int32_t PreparePublicKeyTransferByBuffer(const char16_t* UID, char* Transfer, int32_t& TransferSize,
                                           const String& FileName, int32_t BodySize, const AnsiString& Body,
                                           bool bSignedCopy, bool bForceStandard);
  int32_t PreparePublicKeyTransferByFile(const char16_t* UID, char* Transfer, int32_t& TransferSize,
                                         const String& FileName, bool bSignedCopy);
  // The standard block of a transfer text, its signature removed.
  int32_t GetPublicKeyBlockByTransfer(const char* Transfer, TCrProPublicKeyBlock& Block);
  // The base64 text of the signed copy of a body: Buffer holds the DER (Size bytes) and
  // receives the text (Size characters).
  int32_t SignTransferBody(const AnsiString& Body, AnsiString& Buffer, bool bForceStandard, int32_t& Size);
  int32_t InternalSavePublicKeyFromTransfer(const char16_t* Dir, const char* Transfer, bool bKeepName,
                                            String& FileName);
  int32_t GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) override;
  int32_t GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) override;
  int32_t ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) override;
  int32_t IncludePublicKeyTransfer(const char* aPublicKeyTransfer) override;
  int32_t IncludeCACertificateFromTransfer(const char* aPublicKeyTransfer) override;
  int32_t SavePublicKeyFromTransfer(const char16_t* aDestPath, const char* aPublicKeyTransfer) override;
  // At most GetMaxUIDLength characters, the terminator included.
  int32_t GetUIDByPublicKeyTransfer(const char* aPublicKeyTransfer, char16_t* UID) override;
  int32_t GetReportByTransfer(const char* aPublicKeyTransfer, char16_t* Report) override;
  int32_t CertAndRequestTransferMatch(const char* aCertificateTransfer, const char* aRequestTransfer,
                                      int32_t& aMatchResult) override;
  // The signed copy replaces the caller's transfer text (the caller's buffer is written).
  int32_t ConvertTransferToSignedRequest(const char* aRequestTransfer) override;
  // ExportObject 16 and 6.
  int32_t ExportTransferByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize, void* aData,
                                 int32_t& aDataSize) override;
  int32_t ExportTransferContent(int32_t aFlags, const void* aParamData, void* aData, int32_t& aDataSize) override;
  // ---- end of public-key transfers ----
  // ---- key generation, requests and container lists (CapiKeyGen.cpp, CapiRequest.cpp, CapiContainerList.cpp) ----
  int32_t GenerateNewSEK() override;
  int32_t GenerateNewSSK() override;
  int32_t IncludePublicEncodeKey(const char16_t* aFileName) override;
  // A new key and its request; TokenID gets the serial of the key device.
  int32_t GenerateNewKeyInternal(AnsiString& Request, AnsiString& TokenID);
  // ExportObject 39: the key-generation parameter lines of a certificate.
  int32_t ExportKeyGenParams(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                             void* aData, int32_t& aDataSize) override;
  // ExportObject 43: the container names (UTF-16, each followed by CR LF).
  int32_t ExportContainerNamesList(int32_t aDataType, const void* aParamData, int32_t aParamDataSize, int32_t aFlags,
                                   void* aData, int32_t& aDataSize) override;
  // The signature-algorithm OID of "Key gen - Request Type".
  void GetRequestSignAlgOID(AnsiString& OID);
  // ';'-separated enhanced-key-usage names or OIDs as OIDs.
  void TranslateOIDList(const String& Text, AnsiString& OIDs);
  // Lines "name (OID)" of an OID group: 1 when it has entries, else 0.
  int32_t GetOIDGroupText(int32_t Group, String& Text);
  // The base64 request wrapped in a signed message (base64 without line breaks).
  int32_t MakePKSC7FromPKCS10(AnsiString& Request);
  // ---- end of key generation, requests and container lists ----

  // ---- key regeneration and remote key generation (CapiRemoteGen.cpp) ----
  // Start of a remote generation: new key pair, request into Transfer (raw text with its
  // terminator, or a public-key transfer of GetMaxPublicKeyTransferSize bytes).
  int32_t InternalRemoteGenerateStart(char* Transfer, AnsiString& TokenID, int32_t& TokenErrorCode,
                                      const char16_t* NewUID, bool MakeNewSubject, bool bRawRequest,
                                      bool bForceStandard);
  int32_t RemoteGenerateStart(char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateStartEx(const char16_t* aNewUID, char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t RemoteGenerateFinish(const char* aPublicKeyTransfer) override;
  int32_t RemoteGenerateFinishEx(const char* aPublicKeyTransfer, int32_t& aStep) override;
  int32_t RemoteGenerateFinishInternal(const char* Data, bool bRawCertificate);
  // Finish's work under the wrapper's key-operation lock: the check, the refill, the reload.
  int32_t FinishUnderLock(TCryptoAPI20_DLL* Wrapper, const TPubKeyIdentifiers& ident, const AnsiString& cert);
  // True when the key-generation field of the subject attribute OID is empty (CN, C, L, S,
  // O, OU, E only).
  static bool IsKeyGenAttrEmpty(const AnsiString& OID, const TKeyGenParameters& aKGParam);
  // ExportObject 11 and 12.
  int32_t ExportRequestForNewKey(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  int32_t ExportSelfOpenKeyPresenFlag(int32_t aFlags, void* aData, int32_t& aDataSize) override;
  // ---- end of key regeneration and remote key generation ----
 protected:
  // Information text and type of full-table public number n (1..54); false outside.
  bool ParamInfoText(int32_t n, int32_t& Type, String& Text);
};

// The four cached OID groups 1, 2, 4 and 7 the parameter descriptions read (lines
// "name (OID)"; empty until the provider algorithm lists fill them).
void SetOidGroupList(int32_t Group, const std::vector<String>& Lines);
std::vector<String> OidGroupList(int32_t Group);

// The export GetCurrentUserUID's own-certificate lookup, installed by the unit of the key
// and certificate identification: answers 0 with the UID, or an error code. Until then the
// engines answer -1.
using TCurrentUIDSource = int32_t (*)(TCryptoAPI20Engine& Engine, String& UID);
void SetCurrentUIDSource(TCurrentUIDSource Source);
// That look-up: the UID of the own certificate (installed by every engine).
int32_t OwnCertificateUID(TCryptoAPI20Engine& Engine, String& UID);

TCurrentUIDSource CurrentUIDSource();

// The UID of a certificate by the UID location, installed by the unit of the key and
// certificate identification: answers 0 with the UID, or an error code. Until then the
// bare-signature check answers -1 after the signature was checked.
using TCertUIDSource = int32_t (*)(TCryptoAPI20Engine& Engine, PCCERT_CONTEXT Cert, String& UID);
void SetCertUIDSource(TCertUIDSource Source);

// The report of a correspondent's certificate by UID, installed by the unit of the public-key
// objects: answers 0 with the report, or an error code. Until then GetReport with a UID
// answers -1.
using TPublicKeyReportSource = int32_t (*)(TCryptoAPI20Engine& Engine, TCryptoAPI20_DLL& Wrapper, const String& UID,
                                           String& Report);
void SetPublicKeyReportSource(TPublicKeyReportSource Source);

// ---- the wrapper pool ----
// Made at library load (CapiPoolStart) and ended by CapiFinalization, which also stops the
// key-cache thread; a second CapiFinalization does nothing.
void CapiPoolStart();
// The wrappers the pool holds, in pool order.
std::vector<TCryptoAPI20_DLL*> PooledWrappers();
// How the pool makes a wrapper (tests put a subclass in place; nullptr restores).
using TWrapperFactory = TCryptoAPI20_DLL* (*)(const String& ProviderName, int32_t LoadKeyTimeOut,
                                              int32_t KeyRequestTimeOut);
void SetWrapperFactory(TWrapperFactory Factory);
// The OID a "User UID Location" keyword stands for in the criteria string (installed by
// the identification unit; until then the upper-cased keyword itself).
using TLocationOIDSource = String (*)(const String& Keyword);
void SetLocationOIDSource(TLocationOIDSource Source);

// ---- the key-cache thread ----
// Started with the first pooled wrapper; sweeps the pool every KeyCacheSweepInterval ms.
void StartKeyCacheManagerThread();
void StopKeyCacheManagerThread();
bool KeyCacheManagerThreadRunning();
// 10000 ms; tests may shorten it.
void SetKeyCacheSweepInterval(int32_t Milliseconds);

// The 54 entries of the full parameter table: name and default.
struct TParamEntry {
  const char16_t* Name;
  const char16_t* Default;
};
const std::vector<TParamEntry>& FullParamTable();

}  // namespace korvel::signcore

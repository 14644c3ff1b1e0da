#pragma once
// Key generation of the provider wrapper: the container lists of a provider, the naming of
// new key containers, the reader set-up around a generation and the generation itself, and
// the certificate request of the new key with its subject name, extensions and attributes.
// The section has no state of its own: it works on its owner's provider.
#include <cstdint>
#include <ctime>
#include <vector>

#include "engine/binding/capi_cert.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/KeyGenParams.h"
#include "engine/wrapper/PubKeyIdent.h"

namespace korvel::signcore {

class TCryptoAPI20_DLL;

// The clock of the key generation (validity start, the common-name time stamp of the
// key-generation parameter lines); nullptr restores the system clock.
using TKeyGenClock = std::time_t (*)();
void SetKeyGenClock(TKeyGenClock Clock);
std::time_t KeyGenNow();

class TKeyGeneration {
 public:
  explicit TKeyGeneration(TCryptoAPI20_DLL& Owner) : FOwner(Owner) {}
  TKeyGeneration(const TKeyGeneration&) = delete;
  TKeyGeneration& operator=(const TKeyGeneration&) = delete;

  // ---- container lists (ContainerList.cpp) ----
  // The container names of a provider (nil name: the type's default), or with dwParam the
  // text of that provider parameter of each container; with CertContext only the first
  // container holding its key.
  int32_t GetContainerNamesListEx(TStringList& CNameList, const char16_t* pszProvider, uint32_t dwProvType,
                                  PCCERT_CONTEXT CertContext, uint32_t dwParam, uint32_t& dwKeySpec);
  int32_t GetContainerNamesList(TStringList& CNameList, PCCERT_CONTEXT CertContext, uint32_t dwParam);
  // The containers of the owner's provider (CertBuf: only the first holding the key of that
  // certificate, 23 for an empty one; aFlags: report that provider parameter instead of the name).
  int32_t GetContainerNamesListByCert(TStringList& CNameList, const void* CertBuf, int32_t CertSize, uint32_t aFlags);

  // ---- the generation (KeyGeneration.cpp) ----
  // A new key pair and the request for it (base64 PKCS#10 in Request).
  int32_t GenerateNewKeys(TKeyGenParameters& aKGParam, int32_t DeviceSerialNumber, AnsiString& Request,
                          const char16_t* aContainerNameLocation, int32_t IteratorLocation);
  int32_t GenerateNewKeysAvest(TKeyGenParameters& aKGParam, uint32_t dwKeySpec, int32_t DeviceSerialNumber,
                               const char16_t* aContainerNameLocation, const void* pbNameEncoded,
                               uint32_t cbNameEncoded, const String& aUserUID, const FILETIME& ValidFrom,
                               const FILETIME& ValidTo, AnsiString& RequestStr);
  int32_t InternalKeyGen(HCRYPTPROV hSignProv, uint32_t dwKeySpec, bool bKeysOnDisk, const String& DiskDir,
                         const String& ContainerName, const String& IteratorStr, uint32_t cbSubject,
                         const void* pbSubject, uint32_t cAttribute, CRYPT_ATTRIBUTE* rgAttribute,
                         TCERT_EXTENSIONS* pExtensions, TKeyGenParameters& aKGParam, const FILETIME& ValidFrom,
                         const FILETIME& ValidTo, AnsiString& Request, String& Report);
  // The key-generation parameter lines of a certificate's subject.
  int32_t GetCertKeyGenParams(const void* CertBuf, int32_t CertLen, const std::vector<String>& ParamNames,
                              const TPubKeyIdentifiers& Identifier, AnsiString& sInfo);
  // The first free container number for the subject (0 when the base name is free).
  int32_t GetFreeContainerNameIterator(const TKeyGenParameters& aKGParam, const char16_t* aContainerNameLocation);
  int32_t GetFreeContainerNameIteratorInThread(const TKeyGenParameters& aKGParam,
                                               const char16_t* aContainerNameLocation);
  int32_t GetRandom16ContainerName(String& Name);
  int32_t FindSafeTouchReader(AnsiString& ReaderName);
  int32_t StartSetupReadersOnKeyGen(const TKeyGenParameters& aKGParam, bool& bChanged, String& ContainerName);
  int32_t FinishSetupReadersOnKeyGen(bool bChanged);

  // ---- subject names, request extensions and the request (CertRequest.cpp) ----
  int32_t FCreateEncodedSubject(const char16_t* CN, const char16_t* EMail, const char16_t* C, const char16_t* L,
                                const char16_t* S, const char16_t* O, const char16_t* OU, const char16_t* T,
                                const char16_t* OGRN, const char16_t* SNILS, const char16_t* INN,
                                const char16_t* INNLE, const char16_t* OGRNIP, const char16_t* Street,
                                const char16_t* FIO, const char16_t* SurName, const char16_t* GivenName,
                                const char16_t* Iterator, void* pbEncoded, uint32_t& cbEncoded);
  int32_t CreateEncodedSubjectFromParams(const TKeyGenParameters& aKGParam, const String& Iterator,
                                         uint32_t& cbEncoded, void* pbEncoded);
  int32_t InternalEncodeSubject(const CERT_NAME_INFO& NameInfo, void* pbOut, uint32_t& cbOut);
  static int32_t ParseKeyUsageNames(const String& KUNames, uint8_t& Usage);
  int32_t CreateSecretKUExtension(const String& KUNames, void* pbOut, uint32_t& cbOut);
  int32_t CreateKeyUsageExtension(const String& ContainerName, const String& IteratorStr, uint32_t& cbOut,
                                  void* pbOut, const String& KUNames, int32_t Period, const FILETIME& ValidTo,
                                  const FILETIME& ValidFrom);
  int32_t CreateSMIMECapabilitiesExtension(const String& OIDs, void* pbOut, uint32_t& cbOut);
  int32_t CreateCertTemplateExtension(const String& Text, bool& fCritical, uint32_t& cbOut, void* pbOut);
  int32_t CreateEnhancedKeyUsageExtension(const String& OIDs, void* pbOut, uint32_t& cbOut);
  int32_t CreateEKUExtensionsValue(const String& OIDs, void* pbOut, uint32_t& cbOut);
  int32_t AddEKUExtension(TCertExtensionsList& List, const String& OIDs);
  int32_t AddAltNamesExtension(TCertExtensionsList& List, const String& ContainerName, const String& AltNames,
                               const AnsiString& OID, bool bLUM);
  int32_t CreateContainerNameAndExpirePeriodAttrib(TCertExtensionsList& List, bool bLUM, const String& AltNames,
                                                   const String& CertificateTemplate,
                                                   const String& SMIMECapabilities, const String& SecretKeyUsages,
                                                   int32_t Period, const FILETIME& ValidTo,
                                                   const FILETIME& ValidFrom, const String& NameText,
                                                   const String& ContainerName);
  int32_t AddCCERTExtensions(TCertExtensionsList& List, const String& AltNames, const String& SecretKeyUsages,
                             const String& ContainerName);
  int32_t CreateAvestExtensions(HCRYPTPROV hProv, uint32_t dwKeySpec, uint32_t& cbOut, void* pbOut,
                                const TKeyGenParameters& aKGParam, const FILETIME& ValidTo,
                                const FILETIME& ValidFrom, const String& IteratorStr, const String& UserUID);
  int32_t CreateAvestSKIAttrib(HCRYPTPROV hProv, uint32_t dwKeySpec, uint32_t& cbOut, void* pbOut);
  int32_t CreateAvestPeriodExtension(const String& Text, void* pbOut, uint32_t& cbOut);
  int32_t CreateAvestBlankExtension(const String& Text, void* pbOut, uint32_t& cbOut);
  int32_t EncodeTitleValue(const String& Text, void* pbOut, uint32_t& cbOut);
  // The signed request of the key as base64 DER in lines of 76 characters.
  int32_t FCreateCertRequestString(HCRYPTPROV& hProv, uint32_t dwKeySpec, const String& IteratorStr,
                                   const void* pbSubject, uint32_t cbSubject, uint32_t cAttribute,
                                   CRYPT_ATTRIBUTE* rgAttribute, const AnsiString& SignAlgOID,
                                   int32_t UseHardwareDigest, AnsiString& Request);
  // A name with the first attribute of UIDLocationOID in every RDN set to NewUID (31 when
  // there is none), and the subject of a regenerated key.
  int32_t InsertNewUIDInEncodedSubject(const String& NewUID, const String& UIDLocationOID, uint32_t& cbOut,
                                       void* pbOut, uint32_t cbIn, const void* pbIn);
  int32_t MakeNewSubjectForRegenKey(const String& aNewUID, const String& aUIDLocation, uint32_t& cbOut, void* pbOut,
                                    uint32_t cbIn, const void* pbIn, const String& aCurrentUID);
  // The subject fields of the key-generation record from a certificate.
  void GetKeyGenSubjectByCert(TKeyGenParameters& Param, PCCERT_CONTEXT aSignCert);
  // A request file as CERT_REQUEST_INFO (6 when it cannot be read).
  static int32_t GetRequestInfoFromFile(const String& FileName, TDecodedBuffer& RequestInfo, uint32_t& Size);
  // A system store by name, without a provider.
  static HCERTSTORE OpenSystemStoreByName(const String& Name);

 private:
  TCryptoAPI20_DLL& FOwner;
};

}  // namespace korvel::signcore

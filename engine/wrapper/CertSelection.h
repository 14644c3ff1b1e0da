#pragma once
// Certificate selection: the system store filtered by key, subject, policies, signing tool,
// issuer key identifiers and validity into a store of its own, the selection library's
// dialog or the list of all matches as selection texts; the import of a PFX into a disk key
// folder and certificate files; the subject and issuer names of a certificate.
//
// The selection keeps no state of its own: it works with its wrapper's provider, stores and
// keys through the wrapper that owns it.
#include <cstdint>

#include "engine/binding/cryptapi.h"
#include "engine/runtime/EngineCore.h"
#include "engine/wrapper/KeyGenParams.h"
#include "engine/wrapper/PubKeyIdent.h"
#include "engine/wrapper/cryptobj.h"

namespace korvel::signcore {

class TCryptoAPI20_DLL;

class TCertSelection {
 public:
  explicit TCertSelection(TCryptoAPI20_DLL& Owner) : FOwner(Owner) {}
  TCertSelection(const TCertSelection&) = delete;
  TCertSelection& operator=(const TCertSelection&) = delete;

  // The certificates of the system store StoreName that pass the filter of Params (and, with
  // bCheckSubject, of KGParam) in a store of their own (the system store itself when no
  // check is asked for). The caller closes Store.
  int32_t PrepareSelectCertStore(const TPubKeyIdentifiers& PubKeyIdent, const TSelectCertParams& Params,
                                 HCERTSTORE& Store, const AnsiString& StoreName, const TKeyGenParameters& KGParam);
  // How many certificates of the store pass the filter.
  int32_t CalcCertsInSysStore(const TPubKeyIdentifiers& PubKeyIdent, const AnsiString& StoreName, int32_t& CertCount,
                              const TSelectCertParams& Params, const TKeyGenParameters& KGParam);
  // With bSelectOneCert the certificate the selection library's dialog gives (nothing chosen:
  // 0 and an empty text; library missing: -1); otherwise the selection texts of all
  // certificates that pass, joined by CR LF CR LF.
  int32_t SelectCertificate(const TPubKeyIdentifiers& PubKeyIdent, HWND hWindow, const TSelectCertParams& Params,
                            const TKeyGenParameters& KGParam, const AnsiString& StoreName, const String& Title,
                            const String& DisplayString, AnsiString& Base64Cert);
  // Container name CR LF provider name CR LF PEM text (with its NUL); always 0.
  int32_t GetOneCertTextForSelect(PCCERT_CONTEXT Cert, AnsiString& Base64Cert);
  // The names of the certificate's key-provider property (empty for a property of size 0).
  int32_t GetCertKeyProvInfo(PCCERT_CONTEXT Cert, String& ContainerName, String& ProvName);
  // The PEM text (with its NUL) of the certificate kept with the key of the container.
  int32_t ExportCertificates(const String& ContainerName, AnsiString& Base64Cert);
  // The filter steps.
  static bool CertMatchSubject(PCCERT_CONTEXT Cert, const String& Wanted, const char* OID);
  static bool CheckPolicies(PCCERT_CONTEXT Cert, const String& aCertPolicies);
  static bool CheckSignTool(PCCERT_CONTEXT Cert, const String& aSignTool);
  static bool CheckIssuerSKI(PCCERT_CONTEXT Cert, const String& IssuersSKI);
  static bool CertMatchSubjectParams(PCCERT_CONTEXT Cert, const TKeyGenParameters& KGParam);
  bool CertIsActual(PCCERT_CONTEXT Cert, bool bActual, bool bCheckNotAfter, bool bCheckNotBefore,
                    bool bIgnoreUntrustedRoot);
  // The private key of the PFX's certificate into the key folder AKeyPath, that certificate
  // as PEM to ACertPath, the others as AChainPath/cert_<n>.cer; ProvName is the provider of
  // the imported key. Every imported key and container is gone afterwards.
  int32_t ExportFromPFX(const CRYPT_DATA_BLOB& AData, const String& AKeyPath, const String& ACertPath,
                        const String& AChainPath, String& ProvName);
  // The subject or issuer name of a certificate (DER or base64) as CertNameToStrW of the
  // string type; aDataSize in characters, no terminator written (5 when too small).
  static int32_t GetCertName(DWORD dwStrType, const void* CertBuffer, int32_t CertBufferSize, char16_t* aData,
                             int32_t& aDataSize);
  static int32_t GetCertIssuerName(DWORD dwStrType, const void* CertBuffer, int32_t CertBufferSize, char16_t* aData,
                                   int32_t& aDataSize);
  static String GetCertNameBySubject(DWORD dwStrType, const CERT_NAME_BLOB& Subject);
  // The subject in X.500 form.
  static String CertName(PCCERT_CONTEXT Cert);

 private:
  TCryptoAPI20_DLL& FOwner;
};

}  // namespace korvel::signcore

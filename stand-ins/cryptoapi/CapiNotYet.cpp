// Certificate, store, encoding, message and chain functions this library exports but does
// not serve yet: each fails with ERROR_CALL_NOT_IMPLEMENTED and never answers success.
#include "stand-ins/cryptoapi/CapiInternal.h"

using namespace korvel::capi;

#define NOT_YET_BOOL(name, params) \
  CAPI_EXPORT BOOL name params { return Fail(wincrypt::ERROR_CALL_NOT_IMPLEMENTED); }
#define NOT_YET_PTR(type, name, params)               \
  CAPI_EXPORT type name params {                      \
    SetError(wincrypt::ERROR_CALL_NOT_IMPLEMENTED);   \
    return nullptr;                                   \
  }
#define NOT_YET_VOID(name, params) \
  CAPI_EXPORT void name params { SetError(wincrypt::ERROR_CALL_NOT_IMPLEMENTED); }

NOT_YET_BOOL(CryptVerifyCertificateSignature, (HCRYPTPROV_LEGACY, DWORD, const BYTE*, DWORD, PCERT_PUBLIC_KEY_INFO))
NOT_YET_BOOL(CertCreateCertificateChainEngine, (PCERT_CHAIN_ENGINE_CONFIG, HCERTCHAINENGINE*))
NOT_YET_BOOL(CertGetCertificateChain, (HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA, DWORD, void*, PCCERT_CHAIN_CONTEXT*))
NOT_YET_VOID(CertFreeCertificateChainEngine, (HCERTCHAINENGINE))
NOT_YET_PTR(PCCRL_CONTEXT, CertCreateCRLContext, (DWORD, const BYTE*, DWORD))
NOT_YET_BOOL(CertFindCertificateInCRL, (PCCERT_CONTEXT, PCCRL_CONTEXT, DWORD, void*, PCRL_ENTRY*))
NOT_YET_PTR(PCCRL_CONTEXT, CertGetCRLFromStore, (HCERTSTORE, PCCERT_CONTEXT, PCCRL_CONTEXT, DWORD*))
NOT_YET_BOOL(CertAddCRLContextToStore, (HCERTSTORE, PCCRL_CONTEXT, DWORD, PCCRL_CONTEXT*))
NOT_YET_BOOL(CertFreeCRLContext, (PCCRL_CONTEXT))
NOT_YET_VOID(CertFreeCertificateChain, (PCCERT_CHAIN_CONTEXT))
NOT_YET_PTR(PCCRL_CONTEXT, CertEnumCRLsInStore, (HCERTSTORE, PCCRL_CONTEXT))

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
NOT_YET_BOOL(CryptSignMessage, (PCRYPT_SIGN_MESSAGE_PARA, BOOL, DWORD, const BYTE*[], DWORD[], BYTE*, DWORD*))
NOT_YET_BOOL(CryptVerifyMessageSignature, (PCRYPT_VERIFY_MESSAGE_PARA, DWORD, const BYTE*, DWORD, BYTE*, DWORD*, PCCERT_CONTEXT*))
NOT_YET_BOOL(CryptVerifyDetachedMessageSignature, (PCRYPT_VERIFY_MESSAGE_PARA, DWORD, const BYTE*, DWORD, DWORD, const BYTE*[], DWORD[], PCCERT_CONTEXT*))
NOT_YET_BOOL(CryptAcquireCertificatePrivateKey, (PCCERT_CONTEXT, DWORD, void*, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE*, DWORD*, BOOL*))
NOT_YET_BOOL(CryptEncryptMessage, (PCRYPT_ENCRYPT_MESSAGE_PARA, DWORD, PCCERT_CONTEXT[], const BYTE*, DWORD, BYTE*, DWORD*))
NOT_YET_BOOL(CryptDecryptMessage, (PCRYPT_DECRYPT_MESSAGE_PARA, const BYTE*, DWORD, BYTE*, DWORD*, PCCERT_CONTEXT*))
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
NOT_YET_PTR(HCRYPTMSG, CryptMsgOpenToDecode, (DWORD, DWORD, DWORD, HCRYPTPROV_LEGACY, PCERT_INFO, PCMSG_STREAM_INFO))
NOT_YET_PTR(HCRYPTMSG, CryptMsgOpenToEncode, (DWORD, DWORD, DWORD, const void*, LPSTR, PCMSG_STREAM_INFO))
NOT_YET_BOOL(CryptMsgClose, (HCRYPTMSG))
NOT_YET_BOOL(CryptMsgGetParam, (HCRYPTMSG, DWORD, DWORD, void*, DWORD*))
NOT_YET_BOOL(CryptMsgUpdate, (HCRYPTMSG, const BYTE*, DWORD, BOOL))
NOT_YET_BOOL(CryptMsgControl, (HCRYPTMSG, DWORD, DWORD, const void*))
NOT_YET_BOOL(PFXIsPFXBlob, (CRYPT_DATA_BLOB*))

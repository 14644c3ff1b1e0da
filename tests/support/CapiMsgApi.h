/*
 * Declares, with C linkage, the CryptoAPI functions the message tests call, so the tests link
 * directly against the library's exports rather than looking them up by name. The handle and
 * structure types come from platform/WinCrypt.h. The functions report failure through their BOOL
 * or handle result, with the reason left for GetLastError.
 */
#pragma once
// The CryptoAPI library's exports the message tests call, linked directly.
#include "platform/WinCrypt.h"

extern "C" {
DWORD GetLastError();
// A provider context acquired here backs CryptCreateHash; each handle is released with its own
// release or destroy call.
BOOL CryptAcquireContextW(HCRYPTPROV*, LPCWSTR, LPCWSTR, DWORD, DWORD);
BOOL CryptReleaseContext(HCRYPTPROV, DWORD);
BOOL CryptCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
BOOL CryptSetHashParam(HCRYPTHASH, DWORD, const BYTE*, DWORD);
BOOL CryptGetHashParam(HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD);
BOOL CryptSignHashW(HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*);
BOOL CryptDestroyHash(HCRYPTHASH);
// Signed, detached and enveloped messages, each produced or checked in a single call.
BOOL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA, BOOL, DWORD, const BYTE*[], DWORD[], BYTE*, DWORD*);
BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA, DWORD, const BYTE*, DWORD, BYTE*, DWORD*,
                                 PCCERT_CONTEXT*);
BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA, DWORD, const BYTE*, DWORD, DWORD,
                                         const BYTE*[], DWORD[], PCCERT_CONTEXT*);
BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA, DWORD, PCCERT_CONTEXT[], const BYTE*, DWORD,
                         BYTE*, DWORD*);
BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA, const BYTE*, DWORD, BYTE*, DWORD*, PCCERT_CONTEXT*);
// Library-specific export declared next to the standard ones; it has no CryptoAPI counterpart.
DWORD KorvelWholeMessageOutput();
// Message handles are opened to encode or decode, fed with CryptMsgUpdate, whose last argument
// marks the final piece, read through CryptMsgGetParam and released with CryptMsgClose.
HCRYPTMSG CryptMsgOpenToEncode(DWORD, DWORD, DWORD, const void*, LPSTR, PCMSG_STREAM_INFO);
HCRYPTMSG CryptMsgOpenToDecode(DWORD, DWORD, DWORD, HCRYPTPROV_LEGACY, PCERT_INFO, PCMSG_STREAM_INFO);
BOOL CryptMsgUpdate(HCRYPTMSG, const BYTE*, DWORD, BOOL);
BOOL CryptMsgGetParam(HCRYPTMSG, DWORD, DWORD, void*, DWORD*);
BOOL CryptMsgControl(HCRYPTMSG, DWORD, DWORD, const void*);
BOOL CryptMsgClose(HCRYPTMSG);
BOOL PFXIsPFXBlob(CRYPT_DATA_BLOB*);
BOOL CryptDecodeObject(DWORD, LPCSTR, const BYTE*, DWORD, DWORD, void*, DWORD*);
HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB*, LPCWSTR, DWORD);
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT, DWORD, void*, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE*,
                                       DWORD*, BOOL*);
// Stores, certificate contexts and CRL contexts; created contexts are released with the matching
// free call.
HCERTSTORE CertOpenStore(LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD, const void*);
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY, LPCSTR);
BOOL CertCloseStore(HCERTSTORE, DWORD);
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE, PCCERT_CONTEXT);
PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE*, DWORD);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT);
BOOL CertAddCertificateContextToStore(HCERTSTORE, PCCERT_CONTEXT, DWORD, PCCERT_CONTEXT*);
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT, DWORD, void*, DWORD*);
PCCRL_CONTEXT CertCreateCRLContext(DWORD, const BYTE*, DWORD);
BOOL CertFreeCRLContext(PCCRL_CONTEXT);
BOOL CertFindCertificateInCRL(PCCERT_CONTEXT, PCCRL_CONTEXT, DWORD, void*, PCRL_ENTRY*);
BOOL CertAddCRLContextToStore(HCERTSTORE, PCCRL_CONTEXT, DWORD, PCCRL_CONTEXT*);
PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE, PCCRL_CONTEXT);
BOOL CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY, DWORD, const BYTE*, DWORD, PCERT_PUBLIC_KEY_INFO);
// Chain building: an engine is created, chains are built against it, and both are freed with their
// own calls.
BOOL CertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG, HCERTCHAINENGINE*);
void CertFreeCertificateChainEngine(HCERTCHAINENGINE);
BOOL CertGetCertificateChain(HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA,
                             DWORD, void*, PCCERT_CHAIN_CONTEXT*);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT);
}

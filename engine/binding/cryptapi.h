#pragma once
// The CryptoAPI binding: advapi32.dll and crypt32.dll loaded at run time, their entry
// points resolved by name into process-wide slots, and the error-tracing helpers every
// CryptoAPI caller uses. Also the engine's names of the CryptoAPI records.
#include <cstddef>
#include <cstdint>

#include "engine/runtime/EngineCore.h"
#include "platform/WinCrypt.h"

namespace korvel::signcore {

// The engine's names of the platform records (the layouts are the platform's).
using TCRYPTOAPI_BLOB = CRYPTOAPI_BLOB;
using TCERT_CONTEXT = CERT_CONTEXT;
using TCERT_INFO = CERT_INFO;
using TCERT_EXTENSION = CERT_EXTENSION;
using TCERT_EXTENSIONS = CERT_EXTENSIONS;
using TCERT_RDN = CERT_RDN;
using TCERT_RDN_ATTR = CERT_RDN_ATTR;
using TCERT_ALT_NAME_ENTRY = CERT_ALT_NAME_ENTRY;
using TCERT_ALT_NAME_INFO = CERT_ALT_NAME_INFO;
using TCERT_REQUEST_INFO = CERT_REQUEST_INFO;
using TCERT_NAME_INFO = CERT_NAME_INFO;
using TCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO;
using TCRYPT_ALGORITHM_IDENTIFIER = CRYPT_ALGORITHM_IDENTIFIER;
using TCRYPT_KEY_PROV_INFO = CRYPT_KEY_PROV_INFO;
using TCRYPT_OID_INFO = CRYPT_OID_INFO;
using TCRL_CONTEXT = CRL_CONTEXT;
using TCRL_INFO = CRL_INFO;
using TCRL_ENTRY = CRL_ENTRY;

// The slots, in binding order; empty (nullptr) when the entry point was not found.
// advapi32.dll
extern PFN_CryptAcquireContextW FCryptAcquireContextW;
extern PFN_CryptEnumProvidersW FCryptEnumProvidersW;  // optional
extern PFN_CryptVerifySignatureW FCryptVerifySignatureW;
extern PFN_CryptSignHashW FCryptSignHashW;
extern PFN_CryptContextAddRef FCryptContextAddRef;  // optional
extern PFN_CryptGetProvParam FCryptGetProvParam;
extern PFN_CryptReleaseContext FCryptReleaseContext;
extern PFN_CryptSetProvParam FCryptSetProvParam;
extern PFN_CryptDeriveKey FCryptDeriveKey;
extern PFN_CryptDestroyKey FCryptDestroyKey;
extern PFN_CryptExportKey FCryptExportKey;
extern PFN_CryptGenKey FCryptGenKey;
extern PFN_CryptGenRandom FCryptGenRandom;
extern PFN_CryptGetKeyParam FCryptGetKeyParam;
extern PFN_CryptGetUserKey FCryptGetUserKey;
extern PFN_CryptImportKey FCryptImportKey;
extern PFN_CryptSetKeyParam FCryptSetKeyParam;
extern PFN_CryptDecrypt FCryptDecrypt;
extern PFN_CryptEncrypt FCryptEncrypt;
extern PFN_CryptCreateHash FCryptCreateHash;
extern PFN_CryptDestroyHash FCryptDestroyHash;
extern PFN_CryptGetHashParam FCryptGetHashParam;
extern PFN_CryptHashData FCryptHashData;
extern PFN_CryptSetHashParam FCryptSetHashParam;
// crypt32.dll
extern PFN_CryptDecodeObject FCryptDecodeObject;
extern PFN_CryptEncodeObject FCryptEncodeObject;
extern PFN_CryptVerifyCertificateSignature FCryptVerifyCertificateSignature;
extern PFN_CertFreeCertificateContext FCertFreeCertificateContext;
extern PFN_CertEnumCertificatesInStore FCertEnumCertificatesInStore;
extern PFN_CertSetCertificateContextProperty FCertSetCertificateContextProperty;
extern PFN_CertGetCertificateContextProperty FCertGetCertificateContextProperty;
extern PFN_CryptSignMessage FCryptSignMessage;
extern PFN_CryptVerifyMessageSignature FCryptVerifyMessageSignature;
extern PFN_CryptVerifyDetachedMessageSignature FCryptVerifyDetachedMessageSignature;
extern PFN_CryptAcquireCertificatePrivateKey FCryptAcquireCertificatePrivateKey;
extern PFN_CryptEncryptMessage FCryptEncryptMessage;
extern PFN_CertAddCertificateContextToStore FCertAddCertificateContextToStore;
extern PFN_CryptDecryptMessage FCryptDecryptMessage;
extern PFN_CertFindCertificateInStore FCertFindCertificateInStore;
extern PFN_CertGetIssuerCertificateFromStore FCertGetIssuerCertificateFromStore;
extern PFN_CertCloseStore FCertCloseStore;
extern PFN_CertCreateCertificateContext FCertCreateCertificateContext;
extern PFN_CertOpenSystemStoreA FCertOpenSystemStoreA;
extern PFN_CertNameToStrW FCertNameToStrW;  // optional
extern PFN_CertOpenStore FCertOpenStore;
extern PFN_CryptExportPublicKeyInfo FCryptExportPublicKeyInfo;
extern PFN_CryptExportPublicKeyInfoEx FCryptExportPublicKeyInfoEx;
extern PFN_CryptSignAndEncodeCertificate FCryptSignAndEncodeCertificate;
extern PFN_CertDuplicateCertificateContext FCertDuplicateCertificateContext;
extern PFN_CertDuplicateStore FCertDuplicateStore;
extern PFN_CertCreateCertificateChainEngine FCertCreateCertificateChainEngine;
extern PFN_CertGetCertificateChain FCertGetCertificateChain;  // optional
extern PFN_CertFreeCertificateChainEngine FCertFreeCertificateChainEngine;
extern PFN_CertDeleteCertificateFromStore FCertDeleteCertificateFromStore;
extern PFN_CertSaveStore FCertSaveStore;
extern PFN_CertCompareCertificate FCertCompareCertificate;
extern PFN_CertCreateCRLContext FCertCreateCRLContext;
extern PFN_CertFindCertificateInCRL FCertFindCertificateInCRL;
extern PFN_CertGetCRLFromStore FCertGetCRLFromStore;
extern PFN_CertAddCRLContextToStore FCertAddCRLContextToStore;
extern PFN_CertFreeCRLContext FCertFreeCRLContext;
extern PFN_CryptFindOIDInfo FCryptFindOIDInfo;
extern PFN_CertGetIntendedKeyUsage FCertGetIntendedKeyUsage;
extern PFN_CertFreeCertificateChain FCertFreeCertificateChain;
extern PFN_CryptRegisterOIDInfo FCryptRegisterOIDInfo;
extern PFN_CryptEnumOIDInfo FCryptEnumOIDInfo;      // optional
extern PFN_CertEnumCRLsInStore FCertEnumCRLsInStore;  // optional
extern PFN_CertFindExtension FCertFindExtension;
extern PFN_CryptMsgOpenToDecode FCryptMsgOpenToDecode;
extern PFN_CryptMsgOpenToEncode FCryptMsgOpenToEncode;
extern PFN_CryptMsgClose FCryptMsgClose;
extern PFN_CryptMsgGetParam FCryptMsgGetParam;
extern PFN_CryptMsgUpdate FCryptMsgUpdate;
extern PFN_CryptMsgControl FCryptMsgControl;
extern PFN_CryptHashPublicKeyInfo FCryptHashPublicKeyInfo;      // optional
extern PFN_CryptImportPublicKeyInfo FCryptImportPublicKeyInfo;  // optional
extern PFN_PFXIsPFXBlob FPFXIsPFXBlob;                          // optional
extern PFN_PFXImportCertStore FPFXImportCertStore;              // optional

// One row of the binding table.
struct TCapiSlot {
  const char16_t* Library;  // u"advapi32.dll" or u"crypt32.dll"
  const char16_t* Name;
  bool Required;
  void** Slot;
};
// The 78 rows in binding order.
const TCapiSlot* CapiSlots(size_t& Count);

// Binds both libraries once per process (see the rows above); nothing raises.
void LoadCryptoAPI();
// Frees both libraries and empties the handles and slots.
void UnLoadCryptoAPI();
bool IsAdvapi32Loaded();
bool IsCrypt32Loaded();
// Both libraries loaded and every required slot filled.
bool IsCryptoAPIComplete();

// Whether the bound CryptEncryptMessage (CryptDecryptMessage) is known to write its output
// only when it succeeds, after reading all of its input, so that the output may be the
// caller's own buffer and a failed call leaves that buffer as it was: the loaded crypt32
// library promised it (KorvelWholeMessageOutput) and the slot holds that library's own
// function. A library named through KORVEL_LIB_ADVAPI32_DLL or KORVEL_LIB_CRYPT32_DLL is
// not taken at its word, whatever it answers.
bool EncryptMessageWritesWhole();
bool DecryptMessageWritesWhole();

// The calling thread's last error of the CryptoAPI library (0 while it is not loaded).
uint32_t GetCAPILastError();
// The message text of a code without trailing blanks, control characters and full stops;
// empty when the code has no text.
void GetSystemErrorText(uint32_t Code, String& Text);
// Traces "Error %d: %s. %s" (code as signed 32-bit, context, message) and answers the code.
int32_t TraceLastError(const String& Context);
int32_t ReportLastError(const String& Context);
int32_t TraceErrorCode(int32_t Code, const String& Context);

// A new heap block (free with std::free) holding a copy of Size bytes; nullptr when the
// source is empty or Size is 0.
void* AllocCopy(const void* Source, size_t Size);
size_t WideStrLength(const String& Text);
void SetWideTextLength(String& Text, size_t Count);

// Unit start and stop (EngineUnits): stop unloads the binding.
void CryptApiStart();
void CryptApiStop();

}  // namespace korvel::signcore

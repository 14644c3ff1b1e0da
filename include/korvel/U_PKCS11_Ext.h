#pragma once
// The token makers' extension interface: the vendor constants of the TC 26 GOST extension to
// PKCS#11, the Rutoken extended token information and the types of the extension functions
// that the Rutoken library exports as C_EX_* and the JaCarta library under names of its own.
// Standard types come from p11-kit's pkcs11.h: CK_ULONG is 8 bytes here and structures keep
// their natural alignment, so every size below is sizeof of the structure, never a number
// from a 32-bit build.
#include <p11-kit/pkcs11.h>

// Vendor-defined values of the TC 26 GOST extension.
#define CK_VENDOR_PKCS11_RU_TEAM_TC26 0xD4321000UL
#define CKK_GOSTR3410_512 0xD4321003UL
#define CKM_GOSTR3410_512_KEY_PAIR_GEN 0xD4321005UL
#define CKM_GOSTR3410_512 0xD4321006UL
#define CKM_GOSTR3411_12_256 0xD4321012UL
#define CKM_GOSTR3411_12_512 0xD4321013UL

// Flags of C_EX_PKCS7Sign.
#define PKCS7_DETACHED_SIGNATURE 0x01UL
#define PKCS7_HARDWARE_HASH 0x02UL
#define PKCS7_CHECK_CERT_VALIDITY 0x04UL

// The extended token information of C_EX_GetTokenInfoExtended. The caller sets
// ulSizeofThisStructure to sizeof(CK_TOKEN_INFO_EXTENDED) before the call; a library answers
// any other value with CKR_ARGUMENTS_BAD.
typedef struct CK_TOKEN_INFO_EXTENDED {
  CK_ULONG ulSizeofThisStructure;
  CK_ULONG ulTokenType;
  CK_ULONG ulProtocolNumber;
  CK_ULONG ulMicrocodeNumber;
  CK_ULONG ulOrderNumber;
  CK_FLAGS flags;
  CK_ULONG ulMaxAdminPinLen;
  CK_ULONG ulMinAdminPinLen;
  CK_ULONG ulMaxUserPinLen;
  CK_ULONG ulMinUserPinLen;
  CK_ULONG ulMaxAdminRetryCount;
  CK_ULONG ulAdminRetryCountLeft;
  CK_ULONG ulMaxUserRetryCount;
  CK_ULONG ulUserRetryCountLeft;
  CK_BYTE serialNumber[8];
  CK_ULONG ulTotalMemory;
  CK_ULONG ulFreeMemory;
  CK_BYTE ATR[64];
  CK_ULONG ulATRLen;
  CK_ULONG ulTokenClass;
  CK_ULONG ulBatteryVoltage;
  CK_ULONG ulBodyColor;
  CK_ULONG ulFirmwareChecksum;
} CK_TOKEN_INFO_EXTENDED;
typedef CK_TOKEN_INFO_EXTENDED* CK_TOKEN_INFO_EXTENDED_PTR;

// Rutoken export names (C_EX_*); the JaCarta library exports the same argument lists as
// "createCSR", "freeBuffer", "getCertificateInfo" and "pkcs7Sign", plus "useHardwareHash".
typedef CK_RV (*CK_C_EX_GetTokenInfoExtended)(CK_SLOT_ID slotID, CK_TOKEN_INFO_EXTENDED_PTR pInfo);
// Certificate request (DER PKCS#10). dn: OID/value text pairs, dnLength the number of texts;
// pExtensions: extension name (or OID)/value text pairs in OpenSSL's configuration syntax.
typedef CK_RV (*CK_C_EX_CreateCSR)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hPublicKey,
                                   CK_CHAR_PTR* dn, CK_ULONG dnLength, CK_BYTE_PTR* pCsr,
                                   CK_ULONG_PTR pulCsrLength, CK_OBJECT_HANDLE hPrivKey,
                                   CK_CHAR_PTR* pAttributes, CK_ULONG ulAttributesLength,
                                   CK_CHAR_PTR* pExtensions, CK_ULONG ulExtensionsLength);
// Releases a buffer that one of the extension functions returned.
typedef CK_RV (*CK_C_EX_FreeBuffer)(CK_BYTE_PTR pBuffer);
// Zero-terminated UTF-8 text about a certificate; *pulInfoLength is the text's length.
typedef CK_RV (*CK_C_EX_GetCertificateInfoText)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hCert,
                                                CK_CHAR_PTR* pInfo, CK_ULONG_PTR pulInfoLength);
// DER CMS SignedData over the data with the certificate and the private key.
typedef CK_RV (*CK_C_EX_PKCS7Sign)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLength,
                                   CK_OBJECT_HANDLE hCert, CK_BYTE_PTR* ppEnvelope,
                                   CK_ULONG_PTR pEnvelopeLength, CK_OBJECT_HANDLE hPrivKey,
                                   CK_OBJECT_HANDLE_PTR phCertificates, CK_ULONG ulCertificatesLength,
                                   CK_ULONG flags);
// JaCarta: hashing on the token on (1) or off (0).
typedef CK_RV (*CK_C_EX_UseHardwareHash)(int useHardwareHash);

#pragma once
// CryptoAPI types, constants and entry-point signatures shared by the CryptoAPI library
// (stand-ins/cryptoapi), the engine's binding and the tray's certificate units.
//
// Records keep the platform's field order with native LP64 sizes: DWORD is uint32_t,
// BOOL int32_t, provider/key/hash handles uintptr_t, store/message/chain handles pointers,
// wide texts char16_t. Where callers on the platform pass a structure size as a 32-bit
// literal, ours is sizeof of the record below; the library refuses any other size.
//
// Numbers that the library gives a meaning of its own (the platform documents none for
// them) are marked "own:" at their definition.
#include <cstddef>
#include <cstdint>

extern "C" {

// ---------------------------------------------------------------------------------------
// Base types
// ---------------------------------------------------------------------------------------
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef int32_t LONG;
typedef uint32_t ALG_ID;
typedef char16_t WCHAR;
typedef const char16_t* LPCWSTR;
typedef char16_t* LPWSTR;
typedef const char* LPCSTR;
typedef char* LPSTR;

typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef uintptr_t HCRYPTHASH;
typedef uintptr_t HCRYPTPROV_LEGACY;
typedef uintptr_t HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef uintptr_t NCRYPT_KEY_HANDLE;
typedef void* HCERTSTORE;
typedef void* HCRYPTMSG;
typedef void* HCERTCHAINENGINE;

// ---------------------------------------------------------------------------------------
// Basic records
// ---------------------------------------------------------------------------------------
typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPTOAPI_BLOB, *PCRYPTOAPI_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_UINT_BLOB, *PCRYPT_UINT_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_OBJID_BLOB, *PCRYPT_OBJID_BLOB;
typedef CRYPTOAPI_BLOB CERT_NAME_BLOB, *PCERT_NAME_BLOB;
typedef CRYPTOAPI_BLOB CERT_RDN_VALUE_BLOB, *PCERT_RDN_VALUE_BLOB;
typedef CRYPTOAPI_BLOB CERT_BLOB, *PCERT_BLOB;
typedef CRYPTOAPI_BLOB CRL_BLOB, *PCRL_BLOB;
typedef CRYPTOAPI_BLOB DATA_BLOB, *PDATA_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_HASH_BLOB, *PCRYPT_HASH_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_DIGEST_BLOB, *PCRYPT_DIGEST_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_DER_BLOB, *PCRYPT_DER_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_ATTR_BLOB, *PCRYPT_ATTR_BLOB;

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION, *PCERT_EXTENSION;
typedef const CERT_EXTENSION* PCCERT_EXTENSION;

typedef struct _CERT_EXTENSIONS {
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_EXTENSIONS, *PCERT_EXTENSIONS;

typedef struct _CRYPT_ATTRIBUTE {
  LPSTR pszObjId;
  DWORD cValue;
  PCRYPT_ATTR_BLOB rgValue;
} CRYPT_ATTRIBUTE, *PCRYPT_ATTRIBUTE;

typedef struct _CRYPT_ATTRIBUTES {
  DWORD cAttr;
  PCRYPT_ATTRIBUTE rgAttr;
} CRYPT_ATTRIBUTES, *PCRYPT_ATTRIBUTES;

typedef struct _CRYPT_SEQUENCE_OF_ANY {
  DWORD cValue;
  PCRYPT_DER_BLOB rgValue;
} CRYPT_SEQUENCE_OF_ANY, *PCRYPT_SEQUENCE_OF_ANY;

// ---------------------------------------------------------------------------------------
// Certificates, names, requests
// ---------------------------------------------------------------------------------------
typedef struct _CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CERT_RDN_ATTR {
  LPSTR pszObjId;
  DWORD dwValueType;
  CERT_RDN_VALUE_BLOB Value;
} CERT_RDN_ATTR, *PCERT_RDN_ATTR;

typedef struct _CERT_RDN {
  DWORD cRDNAttr;
  PCERT_RDN_ATTR rgRDNAttr;
} CERT_RDN, *PCERT_RDN;

typedef struct _CERT_NAME_INFO {
  DWORD cRDN;
  PCERT_RDN rgRDN;
} CERT_NAME_INFO, *PCERT_NAME_INFO;

typedef struct _CERT_NAME_VALUE {
  DWORD dwValueType;
  CERT_RDN_VALUE_BLOB Value;
} CERT_NAME_VALUE, *PCERT_NAME_VALUE;

typedef struct _CERT_OTHER_NAME {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Value;
} CERT_OTHER_NAME, *PCERT_OTHER_NAME;

typedef struct _CERT_ALT_NAME_ENTRY {
  DWORD dwAltNameChoice;
  union {
    PCERT_OTHER_NAME pOtherName;    // 1
    LPWSTR pwszRfc822Name;          // 2
    LPWSTR pwszDNSName;             // 3
    CERT_NAME_BLOB DirectoryName;   // 5
    LPWSTR pwszURL;                 // 7
    CRYPT_DATA_BLOB IPAddress;      // 8
    LPSTR pszRegisteredID;          // 9
  };
} CERT_ALT_NAME_ENTRY, *PCERT_ALT_NAME_ENTRY;

typedef struct _CERT_ALT_NAME_INFO {
  DWORD cAltEntry;
  PCERT_ALT_NAME_ENTRY rgAltEntry;
} CERT_ALT_NAME_INFO, *PCERT_ALT_NAME_INFO;

typedef struct _CERT_REQUEST_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  DWORD cAttribute;
  PCRYPT_ATTRIBUTE rgAttribute;
} CERT_REQUEST_INFO, *PCERT_REQUEST_INFO;

typedef struct _CERT_SIGNED_CONTENT_INFO {
  CRYPT_DER_BLOB ToBeSigned;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CRYPT_BIT_BLOB Signature;
} CERT_SIGNED_CONTENT_INFO, *PCERT_SIGNED_CONTENT_INFO;

typedef struct _CERT_BASIC_CONSTRAINTS2_INFO {
  BOOL fCA;
  BOOL fPathLenConstraint;
  DWORD dwPathLenConstraint;
} CERT_BASIC_CONSTRAINTS2_INFO, *PCERT_BASIC_CONSTRAINTS2_INFO;

typedef struct _CERT_AUTHORITY_KEY_ID2_INFO {
  CRYPT_DATA_BLOB KeyId;
  CERT_ALT_NAME_INFO AuthorityCertIssuer;
  CRYPT_INTEGER_BLOB AuthorityCertSerialNumber;
} CERT_AUTHORITY_KEY_ID2_INFO, *PCERT_AUTHORITY_KEY_ID2_INFO;

typedef struct _CTL_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
} CTL_USAGE, *PCTL_USAGE, CERT_ENHKEY_USAGE, *PCERT_ENHKEY_USAGE;

typedef struct _CERT_POLICY_QUALIFIER_INFO {
  LPSTR pszPolicyQualifierId;
  CRYPT_OBJID_BLOB Qualifier;
} CERT_POLICY_QUALIFIER_INFO, *PCERT_POLICY_QUALIFIER_INFO;

typedef struct _CERT_POLICY_INFO {
  LPSTR pszPolicyIdentifier;
  DWORD cPolicyQualifier;
  CERT_POLICY_QUALIFIER_INFO* rgPolicyQualifier;
} CERT_POLICY_INFO, *PCERT_POLICY_INFO;

typedef struct _CERT_POLICIES_INFO {
  DWORD cPolicyInfo;
  CERT_POLICY_INFO* rgPolicyInfo;
} CERT_POLICIES_INFO, *PCERT_POLICIES_INFO;

typedef struct _CRL_DIST_POINT_NAME {
  DWORD dwDistPointNameChoice;  // 0 none, 1 full name, 2 issuer RDN
  union {
    CERT_ALT_NAME_INFO FullName;
    CERT_NAME_BLOB IssuerRDN;
  };
} CRL_DIST_POINT_NAME, *PCRL_DIST_POINT_NAME;

typedef struct _CRL_DIST_POINT {
  CRL_DIST_POINT_NAME DistPointName;
  CRYPT_BIT_BLOB ReasonFlags;
  CERT_ALT_NAME_INFO CRLIssuer;
} CRL_DIST_POINT, *PCRL_DIST_POINT;

typedef struct _CRL_DIST_POINTS_INFO {
  DWORD cDistPoint;
  PCRL_DIST_POINT rgDistPoint;
} CRL_DIST_POINTS_INFO, *PCRL_DIST_POINTS_INFO;

typedef struct _CERT_ACCESS_DESCRIPTION {
  LPSTR pszAccessMethod;
  CERT_ALT_NAME_ENTRY AccessLocation;
} CERT_ACCESS_DESCRIPTION, *PCERT_ACCESS_DESCRIPTION;

typedef struct _CERT_AUTHORITY_INFO_ACCESS {
  DWORD cAccDescr;
  PCERT_ACCESS_DESCRIPTION rgAccDescr;
} CERT_AUTHORITY_INFO_ACCESS, *PCERT_AUTHORITY_INFO_ACCESS;

typedef struct _CERT_PRIVATE_KEY_VALIDITY {
  FILETIME NotBefore;
  FILETIME NotAfter;
} CERT_PRIVATE_KEY_VALIDITY, *PCERT_PRIVATE_KEY_VALIDITY;

// Legacy key attributes extension (2.5.29.2).
typedef struct _CERT_KEY_ATTRIBUTES_INFO {
  CRYPT_DATA_BLOB KeyId;
  CRYPT_BIT_BLOB IntendedKeyUsage;
  PCERT_PRIVATE_KEY_VALIDITY pPrivateKeyUsagePeriod;
} CERT_KEY_ATTRIBUTES_INFO, *PCERT_KEY_ATTRIBUTES_INFO;

// User notice policy qualifier (1.3.6.1.5.5.7.2.2).
typedef struct _CERT_POLICY_QUALIFIER_NOTICE_REFERENCE {
  LPSTR pszOrganization;
  DWORD cNoticeNumbers;
  int* rgNoticeNumbers;
} CERT_POLICY_QUALIFIER_NOTICE_REFERENCE, *PCERT_POLICY_QUALIFIER_NOTICE_REFERENCE;

typedef struct _CERT_POLICY_QUALIFIER_USER_NOTICE {
  CERT_POLICY_QUALIFIER_NOTICE_REFERENCE* pNoticeReference;
  LPWSTR pszDisplayText;
} CERT_POLICY_QUALIFIER_USER_NOTICE, *PCERT_POLICY_QUALIFIER_USER_NOTICE;

// S/MIME capabilities (1.2.840.113549.1.9.15).
typedef struct _CRYPT_SMIME_CAPABILITY {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_SMIME_CAPABILITY, *PCRYPT_SMIME_CAPABILITY;

typedef struct _CRYPT_SMIME_CAPABILITIES {
  DWORD cCapability;
  PCRYPT_SMIME_CAPABILITY rgCapability;
} CRYPT_SMIME_CAPABILITIES, *PCRYPT_SMIME_CAPABILITIES;

// Certificate template extension (1.3.6.1.4.1.311.21.7).
typedef struct _CERT_TEMPLATE_EXT {
  LPSTR pszObjId;
  DWORD dwMajorVersion;
  BOOL fMinorVersion;
  DWORD dwMinorVersion;
} CERT_TEMPLATE_EXT, *PCERT_TEMPLATE_EXT;

// Key provider information of a certificate (property 2).
typedef struct _CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

typedef struct _CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  PCRYPT_KEY_PROV_PARAM rgProvParam;
  DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

// The open provider of a certificate's key (property 5).
typedef struct _CERT_KEY_CONTEXT {
  DWORD cbSize;
  union {
    HCRYPTPROV hCryptProv;
    NCRYPT_KEY_HANDLE hNCryptKey;
  };
  DWORD dwKeySpec;
} CERT_KEY_CONTEXT, *PCERT_KEY_CONTEXT;

// ---------------------------------------------------------------------------------------
// Providers and key blobs
// ---------------------------------------------------------------------------------------
typedef struct _PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  char szName[20];
} PROV_ENUMALGS;

typedef struct _PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  char szName[20];
  DWORD dwLongNameLen;
  char szLongName[40];
} PROV_ENUMALGS_EX;

typedef struct _PUBLICKEYSTRUC {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

typedef struct _RSAPUBKEY {
  DWORD magic;  // "RSA1" public, "RSA2" private
  DWORD bitlen;
  DWORD pubexp;
} RSAPUBKEY;

// ---------------------------------------------------------------------------------------
// OID information
// ---------------------------------------------------------------------------------------
typedef struct _CRYPT_OID_INFO {
  DWORD cbSize;
  LPCSTR pszOID;
  LPCWSTR pwszName;
  DWORD dwGroupId;
  union {
    DWORD dwValue;
    ALG_ID Algid;
    DWORD dwLength;
  };
  CRYPT_DATA_BLOB ExtraInfo;
} CRYPT_OID_INFO, *PCRYPT_OID_INFO;
typedef const CRYPT_OID_INFO* PCCRYPT_OID_INFO;

typedef BOOL (*PFN_CRYPT_ENUM_OID_INFO)(PCCRYPT_OID_INFO pInfo, void* pvArg);

// ---------------------------------------------------------------------------------------
// CRLs
// ---------------------------------------------------------------------------------------
typedef struct _CRL_ENTRY {
  CRYPT_INTEGER_BLOB SerialNumber;
  FILETIME RevocationDate;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CRL_ENTRY, *PCRL_ENTRY;

typedef struct _CRL_INFO {
  DWORD dwVersion;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME ThisUpdate;
  FILETIME NextUpdate;
  DWORD cCRLEntry;
  PCRL_ENTRY rgCRLEntry;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CRL_INFO, *PCRL_INFO;

typedef struct _CRL_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCrlEncoded;
  DWORD cbCrlEncoded;
  PCRL_INFO pCrlInfo;
  HCERTSTORE hCertStore;
} CRL_CONTEXT, *PCRL_CONTEXT;
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

// ---------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------
typedef struct _CERT_ISSUER_SERIAL_NUMBER {
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
} CERT_ISSUER_SERIAL_NUMBER, *PCERT_ISSUER_SERIAL_NUMBER;

typedef struct _CERT_ID {
  DWORD dwIdChoice;  // 1 issuer and serial, 2 key identifier, 3 SHA-1 hash
  union {
    CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
    CRYPT_HASH_BLOB KeyId;
    CRYPT_HASH_BLOB HashId;
  };
} CERT_ID, *PCERT_ID;

// Signer of an encoded message, with the CMS fields.
typedef struct _CMSG_SIGNER_ENCODE_INFO {
  DWORD cbSize;
  PCERT_INFO pCertInfo;
  union {
    HCRYPTPROV hCryptProv;
    NCRYPT_KEY_HANDLE hNCryptKey;
  };
  DWORD dwKeySpec;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  void* pvHashAuxInfo;
  DWORD cAuthAttr;
  PCRYPT_ATTRIBUTE rgAuthAttr;
  DWORD cUnauthAttr;
  PCRYPT_ATTRIBUTE rgUnauthAttr;
  CERT_ID SignerId;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  void* pvHashEncryptionAuxInfo;
} CMSG_SIGNER_ENCODE_INFO, *PCMSG_SIGNER_ENCODE_INFO;

typedef struct _CMSG_SIGNED_ENCODE_INFO {
  DWORD cbSize;
  DWORD cSigners;
  PCMSG_SIGNER_ENCODE_INFO rgSigners;
  DWORD cCertEncoded;
  PCERT_BLOB rgCertEncoded;
  DWORD cCrlEncoded;
  PCRL_BLOB rgCrlEncoded;
} CMSG_SIGNED_ENCODE_INFO, *PCMSG_SIGNED_ENCODE_INFO;

typedef struct _CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_SIGNER_INFO, *PCMSG_SIGNER_INFO;

typedef struct _CMSG_CMS_SIGNER_INFO {
  DWORD dwVersion;
  CERT_ID SignerId;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_CMS_SIGNER_INFO, *PCMSG_CMS_SIGNER_INFO;

typedef BOOL (*PFN_CMSG_STREAM_OUTPUT)(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL fFinal);

typedef struct _CMSG_STREAM_INFO {
  DWORD cbContent;
  PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
  void* pvArg;
} CMSG_STREAM_INFO, *PCMSG_STREAM_INFO;

typedef PCCERT_CONTEXT (*PFN_CRYPT_GET_SIGNER_CERTIFICATE)(void* pvGetArg, DWORD dwCertEncodingType,
                                                           PCERT_INFO pSignerId,
                                                           HCERTSTORE hMsgCertStore);

// With the CMS fields (hash encryption algorithm).
typedef struct _CRYPT_SIGN_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  PCCERT_CONTEXT pSigningCert;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  void* pvHashAuxInfo;
  DWORD cMsgCert;
  PCCERT_CONTEXT* rgpMsgCert;
  DWORD cMsgCrl;
  PCCRL_CONTEXT* rgpMsgCrl;
  DWORD cAuthAttr;
  PCRYPT_ATTRIBUTE rgAuthAttr;
  DWORD cUnauthAttr;
  PCRYPT_ATTRIBUTE rgUnauthAttr;
  DWORD dwFlags;
  DWORD dwInnerContentType;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  void* pvHashEncryptionAuxInfo;
} CRYPT_SIGN_MESSAGE_PARA, *PCRYPT_SIGN_MESSAGE_PARA;

typedef struct _CRYPT_VERIFY_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
  void* pvGetArg;
} CRYPT_VERIFY_MESSAGE_PARA, *PCRYPT_VERIFY_MESSAGE_PARA;

typedef struct _CRYPT_ENCRYPT_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
  void* pvEncryptionAuxInfo;
  DWORD dwFlags;
  DWORD dwInnerContentType;
} CRYPT_ENCRYPT_MESSAGE_PARA, *PCRYPT_ENCRYPT_MESSAGE_PARA;

typedef struct _CRYPT_DECRYPT_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  DWORD cCertStore;
  HCERTSTORE* rghCertStore;
} CRYPT_DECRYPT_MESSAGE_PARA, *PCRYPT_DECRYPT_MESSAGE_PARA;

// CMC data (structure type 59)
typedef struct _CMC_TAGGED_ATTRIBUTE {
  DWORD dwBodyPartID;
  CRYPT_ATTRIBUTE Attribute;
} CMC_TAGGED_ATTRIBUTE, *PCMC_TAGGED_ATTRIBUTE;

typedef struct _CMC_TAGGED_CERT_REQUEST {
  DWORD dwBodyPartID;
  CRYPT_DER_BLOB SignedCertRequest;
} CMC_TAGGED_CERT_REQUEST, *PCMC_TAGGED_CERT_REQUEST;

typedef struct _CMC_TAGGED_REQUEST {
  DWORD dwTaggedRequestChoice;  // 1: certification request
  union {
    PCMC_TAGGED_CERT_REQUEST pTaggedCertRequest;
  };
} CMC_TAGGED_REQUEST, *PCMC_TAGGED_REQUEST;

typedef struct _CMC_TAGGED_CONTENT_INFO {
  DWORD dwBodyPartID;
  CRYPT_DER_BLOB EncodedContentInfo;
} CMC_TAGGED_CONTENT_INFO, *PCMC_TAGGED_CONTENT_INFO;

typedef struct _CMC_TAGGED_OTHER_MSG {
  DWORD dwBodyPartID;
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Value;
} CMC_TAGGED_OTHER_MSG, *PCMC_TAGGED_OTHER_MSG;

typedef struct _CMC_DATA_INFO {
  DWORD cTaggedAttribute;
  PCMC_TAGGED_ATTRIBUTE rgTaggedAttribute;
  DWORD cTaggedRequest;
  PCMC_TAGGED_REQUEST rgTaggedRequest;
  DWORD cTaggedContentInfo;
  PCMC_TAGGED_CONTENT_INFO rgTaggedContentInfo;
  DWORD cTaggedOtherMsg;
  PCMC_TAGGED_OTHER_MSG rgTaggedOtherMsg;
} CMC_DATA_INFO, *PCMC_DATA_INFO;

// ---------------------------------------------------------------------------------------
// Chains
// ---------------------------------------------------------------------------------------
typedef struct _CERT_CHAIN_ENGINE_CONFIG {
  DWORD cbSize;
  HCERTSTORE hRestrictedRoot;
  HCERTSTORE hRestrictedTrust;
  HCERTSTORE hRestrictedOther;
  DWORD cAdditionalStore;
  HCERTSTORE* rghAdditionalStore;
  DWORD dwFlags;
  DWORD dwUrlRetrievalTimeout;
  DWORD MaximumCachedCertificates;
  DWORD CycleDetectionModulus;
} CERT_CHAIN_ENGINE_CONFIG, *PCERT_CHAIN_ENGINE_CONFIG;

typedef struct _CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
} CERT_TRUST_STATUS, *PCERT_TRUST_STATUS;

typedef struct _CERT_USAGE_MATCH {
  DWORD dwType;  // 0 AND, 1 OR
  CERT_ENHKEY_USAGE Usage;
} CERT_USAGE_MATCH, *PCERT_USAGE_MATCH;

typedef struct _CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
} CERT_CHAIN_PARA, *PCERT_CHAIN_PARA;

typedef struct _CERT_REVOCATION_INFO CERT_REVOCATION_INFO, *PCERT_REVOCATION_INFO;
typedef struct _CERT_TRUST_LIST_INFO CERT_TRUST_LIST_INFO, *PCERT_TRUST_LIST_INFO;

typedef struct _CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
  PCERT_REVOCATION_INFO pRevocationInfo;
  PCERT_ENHKEY_USAGE pIssuanceUsage;
  PCERT_ENHKEY_USAGE pApplicationUsage;
  LPCWSTR pwszExtendedErrorInfo;
} CERT_CHAIN_ELEMENT, *PCERT_CHAIN_ELEMENT;
typedef const CERT_CHAIN_ELEMENT* PCCERT_CHAIN_ELEMENT;

typedef struct _CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement;
  PCERT_TRUST_LIST_INFO pTrustListInfo;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
} CERT_SIMPLE_CHAIN, *PCERT_SIMPLE_CHAIN;
typedef const CERT_SIMPLE_CHAIN* PCCERT_SIMPLE_CHAIN;

typedef struct _CERT_CHAIN_CONTEXT CERT_CHAIN_CONTEXT, *PCERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;
struct _CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  PCERT_SIMPLE_CHAIN* rgpChain;
  DWORD cLowerQualityChainContext;
  PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};

// ---------------------------------------------------------------------------------------
// Entry points: the 78 names of the binding, in binding order, then the error plumbing.
// ---------------------------------------------------------------------------------------
// advapi32
typedef BOOL (*PFN_CryptAcquireContextW)(HCRYPTPROV* phProv, LPCWSTR szContainer,
                                         LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags);
typedef BOOL (*PFN_CryptEnumProvidersW)(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags,
                                        DWORD* pdwProvType, LPWSTR szProvName, DWORD* pcbProvName);
typedef BOOL (*PFN_CryptVerifySignatureW)(HCRYPTHASH hHash, const BYTE* pbSignature,
                                          DWORD dwSigLen, HCRYPTKEY hPubKey,
                                          LPCWSTR szDescription, DWORD dwFlags);
typedef BOOL (*PFN_CryptSignHashW)(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                                   DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen);
typedef BOOL (*PFN_CryptContextAddRef)(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags);
typedef BOOL (*PFN_CryptGetProvParam)(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData,
                                      DWORD* pdwDataLen, DWORD dwFlags);
typedef BOOL (*PFN_CryptReleaseContext)(HCRYPTPROV hProv, DWORD dwFlags);
typedef BOOL (*PFN_CryptSetProvParam)(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData,
                                      DWORD dwFlags);
typedef BOOL (*PFN_CryptDeriveKey)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData,
                                   DWORD dwFlags, HCRYPTKEY* phKey);
typedef BOOL (*PFN_CryptDestroyKey)(HCRYPTKEY hKey);
typedef BOOL (*PFN_CryptExportKey)(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType,
                                   DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);
typedef BOOL (*PFN_CryptGenKey)(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
typedef BOOL (*PFN_CryptGenRandom)(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
typedef BOOL (*PFN_CryptGetKeyParam)(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                     DWORD* pdwDataLen, DWORD dwFlags);
typedef BOOL (*PFN_CryptGetUserKey)(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
typedef BOOL (*PFN_CryptImportKey)(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen,
                                   HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey);
typedef BOOL (*PFN_CryptSetKeyParam)(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                     DWORD dwFlags);
typedef BOOL (*PFN_CryptDecrypt)(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                                 BYTE* pbData, DWORD* pdwDataLen);
typedef BOOL (*PFN_CryptEncrypt)(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                                 BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen);
typedef BOOL (*PFN_CryptCreateHash)(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey,
                                    DWORD dwFlags, HCRYPTHASH* phHash);
typedef BOOL (*PFN_CryptDestroyHash)(HCRYPTHASH hHash);
typedef BOOL (*PFN_CryptGetHashParam)(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                      DWORD* pdwDataLen, DWORD dwFlags);
typedef BOOL (*PFN_CryptHashData)(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen,
                                  DWORD dwFlags);
typedef BOOL (*PFN_CryptSetHashParam)(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                      DWORD dwFlags);
// crypt32
typedef BOOL (*PFN_CryptDecodeObject)(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                      const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                      void* pvStructInfo, DWORD* pcbStructInfo);
typedef BOOL (*PFN_CryptEncodeObject)(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                      const void* pvStructInfo, BYTE* pbEncoded,
                                      DWORD* pcbEncoded);
typedef BOOL (*PFN_CryptVerifyCertificateSignature)(HCRYPTPROV_LEGACY hCryptProv,
                                                    DWORD dwCertEncodingType,
                                                    const BYTE* pbEncoded, DWORD cbEncoded,
                                                    PCERT_PUBLIC_KEY_INFO pPublicKey);
typedef BOOL (*PFN_CertFreeCertificateContext)(PCCERT_CONTEXT pCertContext);
typedef PCCERT_CONTEXT (*PFN_CertEnumCertificatesInStore)(HCERTSTORE hCertStore,
                                                          PCCERT_CONTEXT pPrevCertContext);
typedef BOOL (*PFN_CertSetCertificateContextProperty)(PCCERT_CONTEXT pCertContext,
                                                      DWORD dwPropId, DWORD dwFlags,
                                                      const void* pvData);
typedef BOOL (*PFN_CertGetCertificateContextProperty)(PCCERT_CONTEXT pCertContext,
                                                      DWORD dwPropId, void* pvData,
                                                      DWORD* pcbData);
typedef BOOL (*PFN_CryptSignMessage)(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                                     DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                     DWORD rgcbToBeSigned[], BYTE* pbSignedBlob,
                                     DWORD* pcbSignedBlob);
typedef BOOL (*PFN_CryptVerifyMessageSignature)(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                                DWORD dwSignerIndex, const BYTE* pbSignedBlob,
                                                DWORD cbSignedBlob, BYTE* pbDecoded,
                                                DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert);
typedef BOOL (*PFN_CryptVerifyDetachedMessageSignature)(
    PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex, const BYTE* pbDetachedSignBlob,
    DWORD cbDetachedSignBlob, DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
    DWORD rgcbToBeSigned[], PCCERT_CONTEXT* ppSignerCert);
typedef BOOL (*PFN_CryptAcquireCertificatePrivateKey)(PCCERT_CONTEXT pCert, DWORD dwFlags,
                                                      void* pvParameters,
                                                      HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProv,
                                                      DWORD* pdwKeySpec, BOOL* pfCallerFreeProv);
typedef BOOL (*PFN_CryptEncryptMessage)(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara,
                                        DWORD cRecipientCert, PCCERT_CONTEXT rgpRecipientCert[],
                                        const BYTE* pbToBeEncrypted, DWORD cbToBeEncrypted,
                                        BYTE* pbEncryptedBlob, DWORD* pcbEncryptedBlob);
typedef BOOL (*PFN_CertAddCertificateContextToStore)(HCERTSTORE hCertStore,
                                                     PCCERT_CONTEXT pCertContext,
                                                     DWORD dwAddDisposition,
                                                     PCCERT_CONTEXT* ppStoreContext);
typedef BOOL (*PFN_CryptDecryptMessage)(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara,
                                        const BYTE* pbEncryptedBlob, DWORD cbEncryptedBlob,
                                        BYTE* pbDecrypted, DWORD* pcbDecrypted,
                                        PCCERT_CONTEXT* ppXchgCert);
typedef PCCERT_CONTEXT (*PFN_CertFindCertificateInStore)(HCERTSTORE hCertStore,
                                                         DWORD dwCertEncodingType,
                                                         DWORD dwFindFlags, DWORD dwFindType,
                                                         const void* pvFindPara,
                                                         PCCERT_CONTEXT pPrevCertContext);
typedef PCCERT_CONTEXT (*PFN_CertGetIssuerCertificateFromStore)(HCERTSTORE hCertStore,
                                                                PCCERT_CONTEXT pSubjectContext,
                                                                PCCERT_CONTEXT pPrevIssuerContext,
                                                                DWORD* pdwFlags);
typedef BOOL (*PFN_CertCloseStore)(HCERTSTORE hCertStore, DWORD dwFlags);
typedef PCCERT_CONTEXT (*PFN_CertCreateCertificateContext)(DWORD dwCertEncodingType,
                                                           const BYTE* pbCertEncoded,
                                                           DWORD cbCertEncoded);
typedef HCERTSTORE (*PFN_CertOpenSystemStoreA)(HCRYPTPROV_LEGACY hProv,
                                               LPCSTR szSubsystemProtocol);
typedef DWORD (*PFN_CertNameToStrW)(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName,
                                    DWORD dwStrType, LPWSTR psz, DWORD csz);
typedef HCERTSTORE (*PFN_CertOpenStore)(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                                        HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                                        const void* pvPara);
typedef BOOL (*PFN_CryptExportPublicKeyInfo)(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProv,
                                             DWORD dwKeySpec, DWORD dwCertEncodingType,
                                             PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo);
typedef BOOL (*PFN_CryptExportPublicKeyInfoEx)(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProv,
                                               DWORD dwKeySpec, DWORD dwCertEncodingType,
                                               LPSTR pszPublicKeyObjId, DWORD dwFlags,
                                               void* pvAuxInfo, PCERT_PUBLIC_KEY_INFO pInfo,
                                               DWORD* pcbInfo);
typedef BOOL (*PFN_CryptSignAndEncodeCertificate)(
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
    DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
    PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void* pvHashAuxInfo,
    BYTE* pbEncoded, DWORD* pcbEncoded);
typedef PCCERT_CONTEXT (*PFN_CertDuplicateCertificateContext)(PCCERT_CONTEXT pCertContext);
typedef HCERTSTORE (*PFN_CertDuplicateStore)(HCERTSTORE hCertStore);
typedef BOOL (*PFN_CertCreateCertificateChainEngine)(PCERT_CHAIN_ENGINE_CONFIG pConfig,
                                                     HCERTCHAINENGINE* phChainEngine);
typedef BOOL (*PFN_CertGetCertificateChain)(HCERTCHAINENGINE hChainEngine,
                                            PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                                            HCERTSTORE hAdditionalStore,
                                            PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                                            void* pvReserved,
                                            PCCERT_CHAIN_CONTEXT* ppChainContext);
typedef void (*PFN_CertFreeCertificateChainEngine)(HCERTCHAINENGINE hChainEngine);
typedef BOOL (*PFN_CertDeleteCertificateFromStore)(PCCERT_CONTEXT pCertContext);
typedef BOOL (*PFN_CertSaveStore)(HCERTSTORE hCertStore, DWORD dwEncodingType, DWORD dwSaveAs,
                                  DWORD dwSaveTo, void* pvSaveToPara, DWORD dwFlags);
typedef BOOL (*PFN_CertCompareCertificate)(DWORD dwCertEncodingType, PCERT_INFO pCertId1,
                                           PCERT_INFO pCertId2);
typedef PCCRL_CONTEXT (*PFN_CertCreateCRLContext)(DWORD dwCertEncodingType,
                                                  const BYTE* pbCrlEncoded, DWORD cbCrlEncoded);
typedef BOOL (*PFN_CertFindCertificateInCRL)(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext,
                                             DWORD dwFlags, void* pvReserved,
                                             PCRL_ENTRY* ppCrlEntry);
typedef PCCRL_CONTEXT (*PFN_CertGetCRLFromStore)(HCERTSTORE hCertStore,
                                                 PCCERT_CONTEXT pIssuerContext,
                                                 PCCRL_CONTEXT pPrevCrlContext, DWORD* pdwFlags);
typedef BOOL (*PFN_CertAddCRLContextToStore)(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext,
                                             DWORD dwAddDisposition,
                                             PCCRL_CONTEXT* ppStoreContext);
typedef BOOL (*PFN_CertFreeCRLContext)(PCCRL_CONTEXT pCrlContext);
typedef PCCRYPT_OID_INFO (*PFN_CryptFindOIDInfo)(DWORD dwKeyType, void* pvKey, DWORD dwGroupId);
typedef BOOL (*PFN_CertGetIntendedKeyUsage)(DWORD dwCertEncodingType, PCERT_INFO pCertInfo,
                                            BYTE* pbKeyUsage, DWORD cbKeyUsage);
typedef void (*PFN_CertFreeCertificateChain)(PCCERT_CHAIN_CONTEXT pChainContext);
typedef BOOL (*PFN_CryptRegisterOIDInfo)(PCCRYPT_OID_INFO pInfo, DWORD dwFlags);
typedef BOOL (*PFN_CryptEnumOIDInfo)(DWORD dwGroupId, DWORD dwFlags, void* pvArg,
                                     PFN_CRYPT_ENUM_OID_INFO pfnEnumOIDInfo);
typedef PCCRL_CONTEXT (*PFN_CertEnumCRLsInStore)(HCERTSTORE hCertStore,
                                                 PCCRL_CONTEXT pPrevCrlContext);
typedef PCERT_EXTENSION (*PFN_CertFindExtension)(LPCSTR pszObjId, DWORD cExtensions,
                                                 CERT_EXTENSION rgExtensions[]);
typedef HCRYPTMSG (*PFN_CryptMsgOpenToDecode)(DWORD dwMsgEncodingType, DWORD dwFlags,
                                              DWORD dwMsgType, HCRYPTPROV_LEGACY hCryptProv,
                                              PCERT_INFO pRecipientInfo,
                                              PCMSG_STREAM_INFO pStreamInfo);
typedef HCRYPTMSG (*PFN_CryptMsgOpenToEncode)(DWORD dwMsgEncodingType, DWORD dwFlags,
                                              DWORD dwMsgType, const void* pvMsgEncodeInfo,
                                              LPSTR pszInnerContentObjID,
                                              PCMSG_STREAM_INFO pStreamInfo);
typedef BOOL (*PFN_CryptMsgClose)(HCRYPTMSG hCryptMsg);
typedef BOOL (*PFN_CryptMsgGetParam)(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex,
                                     void* pvData, DWORD* pcbData);
typedef BOOL (*PFN_CryptMsgUpdate)(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData,
                                   BOOL fFinal);
typedef BOOL (*PFN_CryptMsgControl)(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType,
                                    const void* pvCtrlPara);
typedef BOOL (*PFN_CryptHashPublicKeyInfo)(HCRYPTPROV_LEGACY hCryptProv, ALG_ID Algid,
                                           DWORD dwFlags, DWORD dwCertEncodingType,
                                           PCERT_PUBLIC_KEY_INFO pInfo, BYTE* pbComputedHash,
                                           DWORD* pcbComputedHash);
typedef BOOL (*PFN_CryptImportPublicKeyInfo)(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                             PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey);
typedef BOOL (*PFN_PFXIsPFXBlob)(CRYPT_DATA_BLOB* pPFX);
typedef HCERTSTORE (*PFN_PFXImportCertStore)(CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword,
                                             DWORD dwFlags);
// Error plumbing of the library
typedef DWORD (*PFN_GetLastError)(void);
typedef void (*PFN_SetLastError)(DWORD dwErrCode);
// Own: the library's English message text of a code, zero-terminated UTF-16. *pcchText is
// in characters including the terminator; null pszText asks for the size. An unknown code
// fails with ERROR_MR_MID_NOT_FOUND.
typedef BOOL (*PFN_CapiErrorText)(DWORD dwCode, LPWSTR pszText, DWORD* pcchText);
// Own: the question the platform asks the user before a certificate joins the system
// ROOT store. The library asks the prompt its process registered (null takes it back) when
// CertAddCertificateContextToStore is about to add a certificate that ROOT does not hold
// yet; an answer of FALSE refuses the addition with ERROR_CANCELLED (as HRESULT). With no
// prompt registered, additions are made without a question (processes that show no
// windows, and tests).
typedef BOOL (*PFN_KorvelRootStorePrompt)(void* pvContext, LPCWSTR pwszSubject, LPCWSTR pwszThumbprint);
typedef void (*PFN_KorvelSetRootStorePrompt)(PFN_KorvelRootStorePrompt pfnPrompt, void* pvContext);
// Own: what the library promises of the output of its message functions, as a set of
// KORVEL_WHOLE_* bits. A function whose bit is set writes its output buffer only when it
// succeeds, in one piece, after reading all of its input and making every check: a failed
// call (ERROR_MORE_DATA included) leaves the output buffer as it was, and the output may be
// the input's own buffer. A library without this export promises nothing.
typedef DWORD (*PFN_KorvelWholeMessageOutput)(void);

}  // extern "C"

// ---------------------------------------------------------------------------------------
// Layout checks: these records are handed across the library boundary unchanged.
// ---------------------------------------------------------------------------------------
static_assert(sizeof(CRYPTOAPI_BLOB) == 16);
static_assert(sizeof(CERT_EXTENSION) == 32);
static_assert(sizeof(CERT_INFO) == 208);
static_assert(sizeof(CERT_CONTEXT) == 40);
static_assert(sizeof(CERT_PUBLIC_KEY_INFO) == 48);
static_assert(sizeof(PROV_ENUMALGS) == 32);
static_assert(sizeof(BLOBHEADER) == 8);
static_assert(sizeof(RSAPUBKEY) == 12);
static_assert(offsetof(CERT_INFO, SubjectPublicKeyInfo) == 96);
static_assert(offsetof(CERT_INFO, rgExtension) == 200);

// ---------------------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------------------
namespace wincrypt {

// Encodings
inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
inline constexpr DWORD ENCODING_TYPE = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Provider types
inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;
inline constexpr DWORD PROV_GOST_2001_DH = 75;
inline constexpr DWORD PROV_GOST_2012_256 = 80;
inline constexpr DWORD PROV_GOST_2012_512 = 81;

// CryptAcquireContext flags
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020;
inline constexpr DWORD CRYPT_SILENT = 0x00000040;

// Provider parameters
inline constexpr DWORD PP_ENUMALGS = 1;
inline constexpr DWORD PP_ENUMCONTAINERS = 2;
inline constexpr DWORD PP_IMPTYPE = 3;
inline constexpr DWORD PP_NAME = 4;
inline constexpr DWORD PP_VERSION = 5;
inline constexpr DWORD PP_CONTAINER = 6;
inline constexpr DWORD PP_PROVTYPE = 16;
inline constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
inline constexpr DWORD PP_SIGNATURE_PIN = 33;
inline constexpr DWORD PP_UNIQUE_CONTAINER = 36;
// own: a 20-byte record of five DWORDs set before a key import; the first DWORD is the
// import mode (4: the next import completes a key agreed on the token). Kept per context.
inline constexpr DWORD PP_KEY_IMPORT_MODE = 107;
// own: the fully qualified container name "\\.\<reader>\<name>", zero-terminated 8-bit
// text; a name acquired without a reader part gets the reader "FILES" (or "MEMORY" for
// memory-only containers).
inline constexpr DWORD PP_FQCN = 111;
// own: the public-key blob (PUBLICKEYBLOB, as CryptExportKey gives it) of the container's
// signature key (211) or exchange key (212); byte for byte the same as key parameter 107.
inline constexpr DWORD PP_SIGNATURE_KEY_BLOB = 211;
inline constexpr DWORD PP_EXCHANGE_KEY_BLOB = 212;
// own: two DWORDs, the carrier types in the order the provider tries them when it makes a
// container; kept per context, {1, 2} until set.
inline constexpr DWORD PP_CARRIER_TYPES = 217;

// CryptGetProvParam flags
inline constexpr DWORD CRYPT_FIRST = 1;
inline constexpr DWORD CRYPT_NEXT = 2;

// Key specs
inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;

// CryptGenKey / CryptImportKey / CryptDeriveKey flags
inline constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;
inline constexpr DWORD CRYPT_USER_PROTECTED = 0x00000002;
// own: the key pair is made now but kept apart from the container ("pre-generated") until
// key parameter KP_X completes it; CryptGetUserKey does not see it before.
inline constexpr DWORD CRYPT_PREGEN = 0x00000040;

// Blob types and versions. Every blob starts with a BLOBHEADER (type, version 2, 0, the
// key's ALG_ID); integers are little endian.
//  - RSA PUBLICKEYBLOB: RSAPUBKEY "RSA1", then the modulus (bits/8 bytes).
//  - RSA PRIVATEKEYBLOB: RSAPUBKEY "RSA2", then modulus (bits/8), prime1, prime2,
//    exponent1, exponent2, coefficient (bits/16 each), private exponent (bits/8).
//  - own: GOST PUBLICKEYBLOB: DWORD "GOS1", DWORD n, n bytes of DER SubjectPublicKeyInfo.
//  - own: GOST PRIVATEKEYBLOB: DWORD "GOS2", DWORD n, n bytes of DER PKCS#8, then 8 check
//    bytes (the first 8 bytes of the SHA-256 of the PKCS#8 bytes).
//  - own: SYMMETRICWRAPKEYBLOB: DWORD n, the n key bytes, then 8 check bytes (the first 8
//    bytes of the SHA-256 of the key bytes), all of it encrypted under the wrapping key.
//  A private blob exported under an export key has every byte after the BLOBHEADER
//  encrypted with that key (a fresh stream); a wrong key fails the import with NTE_BAD_DATA.
inline constexpr BYTE SIMPLEBLOB = 0x1;
inline constexpr BYTE PUBLICKEYBLOB = 0x6;
inline constexpr BYTE PRIVATEKEYBLOB = 0x7;
inline constexpr BYTE PLAINTEXTKEYBLOB = 0x8;
inline constexpr BYTE SYMMETRICWRAPKEYBLOB = 0xB;
inline constexpr BYTE CUR_BLOB_VERSION = 2;
inline constexpr DWORD RSA1_MAGIC = 0x31415352;  // "RSA1"
inline constexpr DWORD RSA2_MAGIC = 0x32415352;  // "RSA2"

// Key parameters
inline constexpr DWORD KP_IV = 1;
inline constexpr DWORD KP_PADDING = 3;
inline constexpr DWORD KP_MODE = 4;
inline constexpr DWORD KP_PERMISSIONS = 6;
inline constexpr DWORD KP_ALGID = 7;
inline constexpr DWORD KP_BLOCKLEN = 8;
inline constexpr DWORD KP_KEYLEN = 9;
inline constexpr DWORD KP_X = 14;
inline constexpr DWORD KP_CERTIFICATE = 26;
// own: a property of provider type 25's keys only (built with the pretend providers);
// every other type answers NTE_BAD_TYPE.
inline constexpr DWORD KP_TYPE25_PARAM = 67;
// own: GOST key agreement: 103 the ephemeral key's public value (its DER
// SubjectPublicKeyInfo), 106 its parameter set (the OID as zero-terminated 8-bit text);
// copied from an ephemeral key to a token's pre-generated one, which then agrees only with
// the key of that public value and is made on that parameter set when KP_X completes it
// (KP_X before 106 answers NTE_BAD_KEY_STATE).
inline constexpr DWORD KP_AGREE_PUBLIC = 103;
inline constexpr DWORD KP_AGREE_PARAMS = 106;
// own: the key's public half as a PUBLICKEYBLOB, byte for byte as CryptExportKey gives it.
inline constexpr DWORD KP_PUBLIC_BLOB = 107;
// own: the key's parameter text, zero-terminated 8-bit: "RSA" for RSA keys, the OID of the
// GOST parameter set for GOST keys.
inline constexpr DWORD KP_PARAM_TEXT = 1001;

// Hash parameters
inline constexpr DWORD HP_ALGID = 1;
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_HASHSIZE = 4;
// own: one byte; 1 asks that the value be shown on the reader before signing. Accepted
// and kept; it changes nothing in the value.
inline constexpr DWORD HP_DISPLAY = 20;
// own: the initialisation vector of a keyed hash (32 bytes) and its output length in bits
// (a DWORD); used with ALG_ID 0x8028, which this library does not offer.
inline constexpr DWORD HP_INIT_VECTOR = 1001;
inline constexpr DWORD HP_OUTPUT_BITS = 1002;

// ALG_IDs
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;
inline constexpr ALG_ID CALG_SHA_384 = 0x800D;
inline constexpr ALG_ID CALG_SHA_512 = 0x800E;
inline constexpr ALG_ID CALG_GR3411 = 0x801E;
inline constexpr ALG_ID CALG_GR3411_2012_256 = 0x8021;
inline constexpr ALG_ID CALG_GR3411_2012_512 = 0x8022;
inline constexpr ALG_ID CALG_BELT_HASH = 0x8028;  // answered with NTE_BAD_ALGID
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
inline constexpr ALG_ID CALG_RC2 = 0x6602;
inline constexpr ALG_ID CALG_RC4 = 0x6801;
inline constexpr ALG_ID CALG_DES = 0x6601;
inline constexpr ALG_ID CALG_3DES = 0x6603;
inline constexpr ALG_ID CALG_AES_128 = 0x660E;
inline constexpr ALG_ID CALG_AES_192 = 0x660F;
inline constexpr ALG_ID CALG_AES_256 = 0x6610;
inline constexpr ALG_ID CALG_GR3410EL = 0x2E23;
// own: GOST key agreement: the exchange key pair of type 75 (0xAA24) and the ephemeral
// Diffie-Hellman keys (0xAA25; with CRYPT_PREGEN made when KP_X completes them). A
// PUBLICKEYBLOB of an ephemeral key (ALG_ID 0xAA25) imported with another ephemeral key of
// the same context as hPubKey gives the agreed key: VKO GOST R 34.10 of the two keys, with
// the UKM the first 8 bytes of the SHA-256 of the two DER public keys in ascending order;
// its ALG_ID is CALG_G28147 until KP_ALGID sets CALG_PRO_EXPORT. A PRIVATEKEYBLOB exported
// under an agreed key is encrypted as under any export key; imported under one it needs
// provider parameter 107 with import mode 4 first, on the agreed key's own context.
inline constexpr ALG_ID CALG_DH_EL_SF = 0xAA24;
inline constexpr ALG_ID CALG_DH_EL_EPHEM = 0xAA25;
inline constexpr ALG_ID CALG_GR3410_12_256 = 0x2E49;
inline constexpr ALG_ID CALG_DH_GR3410_12_256_SF = 0xAA46;
inline constexpr ALG_ID CALG_GR3410_12_512 = 0x2E3D;
inline constexpr ALG_ID CALG_DH_GR3410_12_512_SF = 0xAA42;
inline constexpr ALG_ID CALG_G28147 = 0x661E;
// own: the algorithm of keys agreed for a key transfer (KP_ALGID); the library treats them
// as Gost 28147-89 keys.
inline constexpr ALG_ID CALG_PRO_EXPORT = 0x661F;

// Structure types of CryptEncodeObject / CryptDecodeObject (numbered ones)
inline constexpr DWORD X509_CERT = 1;
inline constexpr DWORD X509_CERT_TO_BE_SIGNED = 2;
inline constexpr DWORD X509_CERT_REQUEST_TO_BE_SIGNED = 4;
inline constexpr DWORD X509_EXTENSIONS = 5;
inline constexpr DWORD X509_NAME_VALUE = 6;
inline constexpr DWORD X509_NAME = 7;
inline constexpr DWORD X509_UNICODE_NAME = 20;
inline constexpr DWORD X509_UNICODE_NAME_VALUE = 24;
inline constexpr DWORD X509_OCTET_STRING = 25;
inline constexpr DWORD X509_BITS = 26;
inline constexpr DWORD X509_INTEGER = 27;
inline constexpr DWORD X509_SEQUENCE_OF_ANY = 34;

// Name value types
inline constexpr DWORD CERT_RDN_ANY_TYPE = 0;
inline constexpr DWORD CERT_RDN_ENCODED_BLOB = 1;
inline constexpr DWORD CERT_RDN_OCTET_STRING = 2;
inline constexpr DWORD CERT_RDN_NUMERIC_STRING = 3;
inline constexpr DWORD CERT_RDN_PRINTABLE_STRING = 4;
inline constexpr DWORD CERT_RDN_TELETEX_STRING = 5;
inline constexpr DWORD CERT_RDN_VIDEOTEX_STRING = 6;
inline constexpr DWORD CERT_RDN_IA5_STRING = 7;
inline constexpr DWORD CERT_RDN_GRAPHIC_STRING = 8;
inline constexpr DWORD CERT_RDN_VISIBLE_STRING = 9;
inline constexpr DWORD CERT_RDN_GENERAL_STRING = 10;
inline constexpr DWORD CERT_RDN_UNIVERSAL_STRING = 11;
inline constexpr DWORD CERT_RDN_BMP_STRING = 12;
inline constexpr DWORD CERT_RDN_UTF8_STRING = 13;

// Alternative name choices
inline constexpr DWORD CERT_ALT_NAME_OTHER_NAME = 1;
inline constexpr DWORD CERT_ALT_NAME_RFC822_NAME = 2;
inline constexpr DWORD CERT_ALT_NAME_DNS_NAME = 3;
inline constexpr DWORD CERT_ALT_NAME_DIRECTORY_NAME = 5;
inline constexpr DWORD CERT_ALT_NAME_URL = 7;
inline constexpr DWORD CERT_ALT_NAME_IP_ADDRESS = 8;
inline constexpr DWORD CERT_ALT_NAME_REGISTERED_ID = 9;

// Certificate name texts (CertNameToStrW)
inline constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
inline constexpr DWORD CERT_OID_NAME_STR = 2;
inline constexpr DWORD CERT_X500_NAME_STR = 3;
inline constexpr DWORD CERT_NAME_STR_SEMICOLON_FLAG = 0x40000000;
inline constexpr DWORD CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;
inline constexpr DWORD CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;
inline constexpr DWORD CERT_NAME_STR_CRLF_FLAG = 0x08000000;
inline constexpr DWORD CERT_NAME_STR_COMMA_FLAG = 0x04000000;
inline constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;

// Certificate context properties
inline constexpr DWORD CERT_KEY_PROV_HANDLE_PROP_ID = 1;
inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_KEY_CONTEXT_PROP_ID = 5;
inline constexpr DWORD CERT_STORE_NO_CRYPT_RELEASE_FLAG = 0x00000001;

// Stores
inline constexpr uintptr_t CERT_STORE_PROV_MEMORY = 2;
inline constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
inline constexpr DWORD CERT_STORE_UPDATE_KEYID_FLAG = 0x00000400;
inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
inline constexpr DWORD CERT_STORE_SAVE_AS_STORE = 1;
inline constexpr DWORD CERT_STORE_SAVE_AS_PKCS7 = 2;
inline constexpr DWORD CERT_STORE_SAVE_TO_MEMORY = 2;
inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CERT_FIND_EXISTING = 0x000D0000;
inline constexpr DWORD CERT_FIND_SUBJECT_STR_W = 0x00080007;
inline constexpr DWORD CERT_FIND_SUBJECT_CERT = 0x000B0000;

// OID information
inline constexpr DWORD CRYPT_OID_INFO_OID_KEY = 1;
inline constexpr DWORD CRYPT_OID_INFO_NAME_KEY = 2;
inline constexpr DWORD CRYPT_OID_INFO_ALGID_KEY = 3;
inline constexpr DWORD CRYPT_HASH_ALG_OID_GROUP_ID = 1;
inline constexpr DWORD CRYPT_ENCRYPT_ALG_OID_GROUP_ID = 2;
inline constexpr DWORD CRYPT_PUBKEY_ALG_OID_GROUP_ID = 3;
inline constexpr DWORD CRYPT_SIGN_ALG_OID_GROUP_ID = 4;
inline constexpr DWORD CRYPT_RDN_ATTR_OID_GROUP_ID = 5;
inline constexpr DWORD CRYPT_EXT_OR_ATTR_OID_GROUP_ID = 6;
inline constexpr DWORD CRYPT_ENHKEY_USAGE_OID_GROUP_ID = 7;
inline constexpr ALG_ID CALG_OID_INFO_CNG_ONLY = 0xFFFFFFFF;

// Error codes
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_MORE_DATA = 234;
// HRESULT_FROM_WIN32(ERROR_CANCELLED): the user refused.
inline constexpr DWORD ERROR_CANCELLED_HRESULT = 0x800704C7;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD E_INVALIDARG = 0x80070057;
inline constexpr DWORD NTE_BAD_UID = 0x80090001;
inline constexpr DWORD NTE_BAD_HASH = 0x80090002;
inline constexpr DWORD NTE_BAD_KEY = 0x80090003;
inline constexpr DWORD NTE_BAD_LEN = 0x80090004;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr DWORD NTE_BAD_VER = 0x80090007;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_PERM = 0x80090010;
inline constexpr DWORD NTE_NOT_FOUND = 0x80090011;
inline constexpr DWORD NTE_BAD_PROVIDER = 0x80090013;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
inline constexpr DWORD NTE_FAIL = 0x80090020;
inline constexpr DWORD CRYPT_E_ASN1_ERROR = 0x80093100;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD CRYPT_E_ASN1_EOD = 0x80093102;
inline constexpr DWORD CRYPT_E_ASN1_CORRUPT = 0x80093103;
inline constexpr DWORD CRYPT_E_ASN1_LARGE = 0x80093104;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD CRYPT_E_ASN1_CHOICE = 0x8009310C;
inline constexpr DWORD CRYPT_E_BAD_ENCODE = 0x80092002;
inline constexpr DWORD CRYPT_E_INVALID_NUMERIC_STRING = 0x80092020;
inline constexpr DWORD CRYPT_E_INVALID_PRINTABLE_STRING = 0x80092021;
inline constexpr DWORD CRYPT_E_INVALID_IA5_STRING = 0x80092022;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
inline constexpr DWORD CRYPT_E_OID_FORMAT = 0x80091003;
inline constexpr DWORD CRYPT_E_UNKNOWN_ALGO = 0x80091002;

}  // namespace wincrypt
// Messages, chains, CRLs and PFX files
namespace wincrypt {

inline constexpr uintptr_t CMC_DATA = 59;
inline constexpr DWORD CMC_TAGGED_CERT_REQUEST_CHOICE = 1;
inline constexpr DWORD CMSG_DATA = 1;
inline constexpr DWORD CMSG_SIGNED = 2;
inline constexpr DWORD CMSG_ENVELOPED = 3;
inline constexpr DWORD CMSG_DETACHED_FLAG = 0x00000004;
inline constexpr DWORD CMSG_AUTHENTICATED_ATTRIBUTES_FLAG = 0x00000008;
inline constexpr DWORD CMSG_TYPE_PARAM = 1;
inline constexpr DWORD CMSG_CONTENT_PARAM = 2;
inline constexpr DWORD CMSG_INNER_CONTENT_TYPE_PARAM = 4;
inline constexpr DWORD CMSG_SIGNER_COUNT_PARAM = 5;
inline constexpr DWORD CMSG_SIGNER_CERT_INFO_PARAM = 7;
inline constexpr DWORD CMSG_SIGNER_AUTH_ATTR_PARAM = 9;
inline constexpr DWORD CMSG_SIGNER_UNAUTH_ATTR_PARAM = 10;
inline constexpr DWORD CMSG_CERT_COUNT_PARAM = 11;
inline constexpr DWORD CMSG_CERT_PARAM = 12;
inline constexpr DWORD CMSG_ENCRYPTED_DIGEST = 27;
inline constexpr DWORD CMSG_ENCODED_MESSAGE = 29;
inline constexpr DWORD CMSG_CMS_SIGNER_INFO_PARAM = 39;
inline constexpr DWORD CMSG_CTRL_VERIFY_SIGNATURE = 1;
inline constexpr DWORD CMSG_CTRL_DEL_SIGNER = 7;
inline constexpr DWORD CMSG_CTRL_ADD_CERT = 10;
inline constexpr DWORD CMSG_CTRL_ADD_CMS_SIGNER_INFO = 20;
inline constexpr DWORD CERT_ID_ISSUER_SERIAL_NUMBER = 1;
inline constexpr DWORD CERT_ID_KEY_IDENTIFIER = 2;
inline constexpr char szOID_PKIX_NO_SIGNATURE[] = "1.3.6.1.5.5.7.6.2";
inline constexpr char szOID_RSA_data[] = "1.2.840.113549.1.7.1";
inline constexpr char szOID_RSA_signedData[] = "1.2.840.113549.1.7.2";
inline constexpr char szOID_RSA_envelopedData[] = "1.2.840.113549.1.7.3";
inline constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x00000001;
inline constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x00000040;

inline constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
inline constexpr DWORD CRYPT_E_MSG_ERROR = 0x80091001;
inline constexpr DWORD CRYPT_E_INVALID_MSG_TYPE = 0x80091004;
inline constexpr DWORD CRYPT_E_UNEXPECTED_ENCODING = 0x80091005;
inline constexpr DWORD CRYPT_E_HASH_VALUE = 0x80091007;
inline constexpr DWORD CRYPT_E_INVALID_INDEX = 0x80091008;
inline constexpr DWORD CRYPT_E_RECIPIENT_NOT_FOUND = 0x8009100B;
inline constexpr DWORD CRYPT_E_SIGNER_NOT_FOUND = 0x8009100E;
inline constexpr DWORD CRYPT_E_UNEXPECTED_MSG_TYPE = 0x8009200A;
inline constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
inline constexpr DWORD CRYPT_E_NO_DECRYPT_CERT = 0x8009200C;
inline constexpr DWORD CRYPT_E_NO_SIGNER = 0x8009200E;
inline constexpr DWORD CRYPT_E_ATTRIBUTES_MISSING = 0x8009100F;
inline constexpr DWORD CRYPT_E_STREAM_MSG_NOT_READY = 0x80091010;
inline constexpr DWORD CRYPT_E_NO_MATCH = 0x80092009;
inline constexpr DWORD ERROR_INVALID_PASSWORD = 86;

inline constexpr DWORD CERT_STORE_ADD_NEWER = 6;

inline constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_NESTED = 0x00000002;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
inline constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
inline constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x00000080;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
inline constexpr DWORD CERT_TRUST_IS_OFFLINE_REVOCATION = 0x01000000;
inline constexpr DWORD CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x00000001;
inline constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY = 0x80000000;

inline constexpr DWORD CRYPT_VERIFY_CERT_SIGN_SUBJECT_BLOB = 1;
inline constexpr DWORD CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT = 2;
inline constexpr DWORD CRYPT_VERIFY_CERT_SIGN_SUBJECT_CRL = 3;

// KorvelWholeMessageOutput: the message functions that write their output whole.
inline constexpr DWORD KORVEL_WHOLE_ENCRYPT_MESSAGE = 0x1;  // CryptEncryptMessage
inline constexpr DWORD KORVEL_WHOLE_DECRYPT_MESSAGE = 0x2;  // CryptDecryptMessage

}  // namespace wincrypt


#pragma once
// The engine's result codes. Every integer operation of the engine answers 0 on success or
// one of these; GetCryptoErrorString gives the text of each (the table in
// engine/binding/CapiErrors.cpp). Codes a provider or the system reports (CryptoAPI errors,
// HRESULTs) are handed on as they come and are not listed here.
#include <cstdint>

namespace korvel::signcore {

inline constexpr int32_t kErrNotLoaded = 1;             // the library (or the wrapper of the operation) is not loaded
inline constexpr int32_t kErrBadParams = 2;             // the parameters given are wrong
inline constexpr int32_t kErrFailed = 3;                // an exception ended the operation (its text is kept)
inline constexpr int32_t kErrBadEncryptedData = 4;      // the encrypted data are malformed
inline constexpr int32_t kErrBufferTooSmall = 5;        // "not enough memory": the caller's buffer is too small
inline constexpr int32_t kErrFileOperation = 6;         // a file operation failed
inline constexpr int32_t kErrCertCheck = 7;             // the certificate failed its check
inline constexpr int32_t kErrUserCertMismatch = 8;      // the user name and the certificate do not match
inline constexpr int32_t kErrProviderNotFound = 9;      // the named provider is not installed
inline constexpr int32_t kErrBadHashAlgorithm = 10;     // "Hash Algorithm" missing or wrong
inline constexpr int32_t kErrBadUID = 11;               // no valid certificate for the UID
inline constexpr int32_t kErrBadEncryptAlgorithm = 12;  // "Encrypt Algorithm" missing or wrong
inline constexpr int32_t kErrBadKeyLength = 13;         // "Key Length" other than 1024 or 512
inline constexpr int32_t kErrCertWrite = 14;            // writing the certificate (request) failed
inline constexpr int32_t kErrCertRead = 15;             // reading the certificate (request) or CRL failed
inline constexpr int32_t kErrReportWrite = 16;          // writing the public-key report failed
inline constexpr int32_t kErrBadRemoteGenDir = 17;      // the remote-generation folder is missing or closed
inline constexpr int32_t kErrReportNotFound = 18;       // the public-key report file is missing
inline constexpr int32_t kErrBadTimeOut = 19;           // a time-out setting is no whole number >= 0
inline constexpr int32_t kErrNoUIDLocation = 20;        // "UID Location" is not set
inline constexpr int32_t kErrOwnUIDInPackage = 21;      // the package holds a certificate with the user's own UID
inline constexpr int32_t kErrBadExpirePeriod = 22;      // "Key gen - Expire period" is no whole number > 0
inline constexpr int32_t kErrNullOrBadLength = 23;      // a nil pointer or data of a wrong length
inline constexpr int32_t kErrNoCurrentCert = 24;        // the user's current certificate is not set
inline constexpr int32_t kErrNoNewKeyUID = 25;          // no UID for the new key
inline constexpr int32_t kErrKeyGenParamsMissing = 26;  // not all "Key gen" parameters are set
inline constexpr int32_t kErrNoCADir = 27;              // the CA certificate folder is not set
inline constexpr int32_t kErrNoAbonentDir = 28;         // the correspondents' folder is not set or wrong
inline constexpr int32_t kErrNoRecipient = 29;          // no correspondent to encrypt for
inline constexpr int32_t kErrNoUserCert = 30;           // the user's certificate is not set
inline constexpr int32_t kErrUIDNotInCert = 31;         // the UID cannot be read from the certificate
inline constexpr int32_t kErrBadContainerNameLocation = 32;// "Container Name Location" is wrong
inline constexpr int32_t kErrCannotRemoveOwnCert = 33;  // the own certificate cannot be removed
inline constexpr int32_t kErrCertFileNotFound = 34;     // no certificate file for the UID in the folder
inline constexpr int32_t kErrCertNotTimeValid = 35;     // the certificate is expired or not yet valid
inline constexpr int32_t kErrCannotDecrypt = 36;        // the data cannot be decrypted
inline constexpr int32_t kErrBadCRLFormat = 37;         // the CRL is malformed
inline constexpr int32_t kErrCRLFileNotFound = 38;      // the CRL file is missing
inline constexpr int32_t kErrNoCRLDir = 39;             // the CRL folder is missing or closed
inline constexpr int32_t kErrCRLFile = 40;              // the CRL file or folder cannot be used
inline constexpr int32_t kErrCRLSignature = 41;         // the CRL's signature does not verify
inline constexpr int32_t kErrCertRevoked = 42;          // the certificate is on its issuer's CRL
inline constexpr int32_t kErrNoSignedRequest = 43;      // the package holds no signed request
inline constexpr int32_t kErrBadKeyUsageTypes = 44;     // "Secret Key Usage Types" is wrong
inline constexpr int32_t kErrUnknownSignFormat = 45;    // the signature's format is unknown
inline constexpr int32_t kErrNoCertToVerify = 46;       // no certificate to verify the signature with
inline constexpr int32_t kErrSignerNotAbonent = 47;     // the signer is no valid correspondent
inline constexpr int32_t kErrSignWithoutCert = 48;      // the signature carries no signer certificate
inline constexpr int32_t kErrChainNotTimeValid = 49;    // chain: a certificate is not time valid
inline constexpr int32_t kErrChainNotTimeNested = 50;   // chain: not properly time nested
inline constexpr int32_t kErrChainRevoked = 51;         // chain: trust has been revoked
inline constexpr int32_t kErrChainBadSignature = 52;    // chain: a signature is not valid
inline constexpr int32_t kErrChainBadUsage = 53;        // chain: not valid for the usage
inline constexpr int32_t kErrChainUntrustedRoot = 54;   // chain: untrusted root
inline constexpr int32_t kErrChainRevocationUnknown = 55;// chain: revocation status unknown
inline constexpr int32_t kErrChainCyclic = 56;          // chain: issued by a CA the certificate certified
inline constexpr int32_t kErrCertNotInMY = 57;          // the user's certificate is not in "MY"
inline constexpr int32_t kErrNoKeyProvLink = 58;        // the certificate has no link to its key container
inline constexpr int32_t kErrSysRefNotAllowed = 59;     // not possible under Container Name Location = SYS_REF
inline constexpr int32_t kErrNoContainerNameParam = 60; // the "Key gen" parameter naming the container is missing
inline constexpr int32_t kErrNoSuchParam = 61;          // no setting of that number
inline constexpr int32_t kErrAdvapiNotLoaded = 62;      // advapi32 cannot be loaded
inline constexpr int32_t kErrCrypt32NotLoaded = 63;     // crypt32 cannot be loaded
inline constexpr int32_t kErrCapiIncomplete = 64;       // the CryptoAPI libraries lack needed functions
inline constexpr int32_t kErrChainPartial = 65;         // chain: not complete
inline constexpr int32_t kErrTransferCertTooBig = 66;   // the transfer's certificate is too big
inline constexpr int32_t kErrNewCertKeyMismatch = 67;   // the issued certificate is not the container's key
inline constexpr int32_t kErrNoSignDevice = 68;         // the signature names no key device
inline constexpr int32_t kErrBadDate = 70;              // a date is not DD-MM-YY HH:MM:SS
inline constexpr int32_t kErrCurrentCertSet = 71;       // the context already holds the user's certificate
inline constexpr int32_t kErrNoSignerCert = 73;         // no signer certificate in the signature to export
inline constexpr int32_t kErrSignKeyNotFound = 74;      // the signing key container is on no key device
inline constexpr int32_t kErrReaderNotSupported = 75;   // the reader cannot show what is signed
inline constexpr int32_t kErrBadEMail = 80;             // a malformed e-mail address
inline constexpr int32_t kErrCapiZeroError = 81;        // a CryptoAPI function failed with error 0
inline constexpr int32_t kErrChainEngine = 82;          // CertCreateCertificateChainEngine failed
inline constexpr int32_t kErrTokenSerialRead = 84;      // the token serial cannot be read
inline constexpr int32_t kErrNoRequestInCMC = 85;       // no certificate request in the CMC structure
inline constexpr int32_t kErrNotForTumar = 86;          // not offered by the Tumar provider
inline constexpr int32_t kErrCertKeyMismatch = 87;      // the certificate is not the container's key
inline constexpr int32_t kErrBadSMIMECapabilities = 88; // "SMIME Capabilities" is wrong
inline constexpr int32_t kErrKeyWrite = 89;             // writing the secret key failed
inline constexpr int32_t kErrKeyRead = 90;              // reading the secret key failed
inline constexpr int32_t kErrKeyNotFound = 91;          // no secret key
inline constexpr int32_t kErrCancelled = 92;            // the user cancelled
inline constexpr int32_t kErrReaderList = 93;           // the reader list cannot be filled
inline constexpr int32_t kErrSafeTouchNotFound = 94;    // no SafeTouch reader
inline constexpr int32_t kErrPfxNotLoaded = 95;         // the PKCS#12 functions are not loaded
inline constexpr int32_t kErrPfxBroken = 96;            // the PKCS#12 container is broken
inline constexpr int32_t kErrPfxNoKey = 97;             // the PKCS#12 container holds no key
inline constexpr int32_t kErrPasswordNotSupported = 98; // the container has no password to set or change
inline constexpr int32_t kErrBadPassword = 99;          // a wrong password or a broken container
inline constexpr int32_t kErrContainerBroken = 100;     // the key container is broken
inline constexpr int32_t kErrBadTokenSerial = 101;      // the token's serial is not the expected one
inline constexpr int32_t kErrBadCertTemplate = 102;     // the certificate template parameter is wrong
inline constexpr int32_t kErrContainerNotFound = 103;   // no key container
inline constexpr int32_t kErrCRLChainIncomplete = 104;  // the CRL chain is not complete
inline constexpr int32_t kErrBadSignBlock = 105;        // the block to sign is malformed
inline constexpr int32_t kErrUnknownOID = 106;          // an OID that is not registered
inline constexpr int32_t kErrBadAltNames = 107;         // "Key gen - Subject AltNames" is wrong
inline constexpr int32_t kErrKeyPeriod = 108;           // the secret key's usage period is over or not begun
// Codes of the GOST providers, with texts of their own.
inline constexpr int32_t kErrGostKeyIntegrity = 258;
inline constexpr int32_t kErrSignKeyPairBroken = 260;
inline constexpr int32_t kErrRandomTest1K = 769;
inline constexpr int32_t kErrRandomTest18K = 1025;
inline constexpr int32_t kErrGostGamma = 1026;
inline constexpr int32_t kErrProviderBadParams = 1281;
inline constexpr int32_t kErrGostFeedbackGamma = 1282;
inline constexpr int32_t kErrProviderSelfTest = 1796;
inline constexpr int32_t kErrKeyMediaRemoved = 2053;

// The codes of SaveSignedDataToFile, which has no texts for them.
inline constexpr int32_t kErrSaveWrite = 150;                // the file cannot be written
inline constexpr int32_t kErrSaveBlock = 154;                // the block cannot be made

// System codes the engine answers by itself (Windows' ERROR_PROC_NOT_FOUND, ERROR_NOT_FOUND).
inline constexpr int32_t kSysProcNotFound = 127;             // a CryptoAPI function is not bound
inline constexpr int32_t kSysNotFound = 1168;                // the certificate lacks the extension

}  // namespace korvel::signcore

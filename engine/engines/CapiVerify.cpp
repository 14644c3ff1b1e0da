// Checking CMS signatures of the CryptoAPI engine (VerifyData, VerifySignWOCheckValidity,
// ExportObject 63), taking the content out of attached messages (RemoveSign, ExportObject
// 57) and reading the signer of a signature (ExportObject 7 and 19).
#include "engine/engines/CapiVerify.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/CapiPem.h"
#include "engine/wrapper/CapiReports.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/MIMECODE.h"
#include "engine/binding/capi_cert.h"
#include "engine/binding/capi_lib.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

// Owns one certificate context and frees it when the holder leaves scope, so every early return
// below releases the certificate it fetched; nothing is freed when the context or the loaded free
// function is null.
struct TCertHolder {
  PCCERT_CONTEXT Cert = nullptr;
  ~TCertHolder() {
    if (Cert && FCertFreeCertificateContext) FCertFreeCertificateContext(Cert);
  }
};

// Owns one decoded message handle and closes it at scope end, which lets the functions below
// return from any step without closing the message themselves.
struct TMsgHolder {
  HCRYPTMSG Msg = nullptr;
  ~TMsgHolder() {
    if (Msg && FCryptMsgClose) FCryptMsgClose(Msg);
  }
};

// Zeroes every field before setting size, encoding and provider, so no field left unset reaches
// the verify call; VerifySign and RemoveSign share it.
void FillVerifyPara(TCryptoAPI20_DLL& W, CRYPT_VERIFY_MESSAGE_PARA& Para) {
  Para = CRYPT_VERIFY_MESSAGE_PARA{};
  Para.cbSize = sizeof(Para);
  Para.dwMsgAndCertEncodingType = w::ENCODING_TYPE;
  Para.hCryptProv = W.ProviderHandle();
}

// A message parameter read whole (size query, then the read) into Data.
int32_t ReadMsgParam(HCRYPTMSG Msg, DWORD Param, DWORD Index, std::vector<uint8_t>& Data, const String& Context) {
  // Two-call read: the first call, with a null buffer, only reports the byte length the second
  // call needs.
  DWORD len = 0;
  // The context text gets " (len)" so the log tells a failed size query from a failed read.
  if (!FCryptMsgGetParam(Msg, Param, Index, nullptr, &len)) return RecordCapiError(Context + u" (len)", kErrCapiZeroError);
  // Zeroed, so a structure read into it never carries stale bytes.
  Data.assign(static_cast<size_t>(len) + 8, 0);
  // On success the call rewrites len with the bytes it actually wrote, which may be fewer than the
  // queried size.
  if (!FCryptMsgGetParam(Msg, Param, Index, Data.data(), &len)) return RecordCapiError(Context, kErrCapiZeroError);
  // Trims the zeroed padding but keeps at least one byte, so a reported length of 0 still leaves
  // Data.data() pointing at an element.
  Data.resize(std::max<size_t>(len, 1));
  return 0;
}

// The output of a successful check by the output type: the report or the UID of Cert.
int32_t SignerOutput(TCryptoAPI20_DLL& W, PCCERT_CONTEXT Cert, const TPubKeyIdentifiers& P, int32_t aOutType,
                     String& aSignerName) {
  // Returns -1, not 0, when the caller asked for no output, and callers pass that value on as
  // their own result.
  if (aOutType == kVerifyOutNothing) return -1;
  if (aOutType == kVerifyOutReport) {
    // The report is built from the certificate's DER encoding; its error comes back unchanged,
    // before the empty-name check.
    const int32_t r = GetReportByBuffer(W, P, Cert->pbCertEncoded, Cert->cbCertEncoded, aSignerName, true);
    if (r != 0) return r;
  } else {
    // Reads the UID from the place named by P.aUIDLocation; an empty result is reported just
    // below.
    TCryptoAPI20_DLL::GetUIDFromCertContext(Cert, P.aUIDLocation, aSignerName);
  }
  // Reached by both branches: a report or UID that came out empty counts as kErrUIDNotInCert.
  if (aSignerName.empty()) return RecordCapiError(u"VerifySign - GetUIDFromCertContext", kErrUIDNotInCert);
  return 0;
}

// Opens the message, feeds it and reads signer 0's issuer and serial into Info.
int32_t OpenSignerInfo(TCryptoAPI20_DLL& W, DWORD Flags, const void* aSign, int32_t aSignSize, const void* aData,
                       int32_t aDataSize, const String& Context, TMsgHolder& Msg, std::vector<uint8_t>& Info) {
  // Flags chooses the form: callers pass CMSG_DETACHED_FLAG when the signed content travels apart,
  // 0 when it is inside the message.
  Msg.Msg = FCryptMsgOpenToDecode(w::ENCODING_TYPE, Flags, 0, W.ProviderHandle(), nullptr, nullptr);
  if (!Msg.Msg) return RecordCapiError(Context + u" - FCryptMsgOpenToDecode", kErrCapiZeroError);
  // The signature goes in first; for a detached message the signed content follows in a second
  // update.
  if (!FCryptMsgUpdate(Msg.Msg, static_cast<const BYTE*>(aSign), static_cast<DWORD>(aSignSize), 1))
    return RecordCapiError(Context + u" - FCryptMsgUpdate (Sign)", kErrCapiZeroError);
  // A null aData skips the second update, which is how the attached form is read.
  if (aData && !FCryptMsgUpdate(Msg.Msg, static_cast<const BYTE*>(aData), static_cast<DWORD>(aDataSize), 1))
    return RecordCapiError(Context + u" - FCryptMsgUpdate (Data)", kErrCapiZeroError);
  // Only signer 0 is read: its issuer and serial number become the key for looking the certificate
  // up in the store.
  return ReadMsgParam(Msg.Msg, w::CMSG_SIGNER_CERT_INFO_PARAM, 0, Info, Context + u" - FCryptMsgGetParam");
}

}  // namespace

// ---- wrapper steps ----------------------------------------------------------------------

bool IsSignerCertInSign(TCryptoAPI20_DLL& W, const void* aSign, int32_t aSignSize) {
  // Decoded with the detached flag, and only the embedded certificate count is read; the signature
  // itself is not checked here.
  TMsgHolder msg;
  msg.Msg = FCryptMsgOpenToDecode(w::ENCODING_TYPE, w::CMSG_DETACHED_FLAG, 0, W.ProviderHandle(), nullptr, nullptr);
  // Every failure is logged and yields false, so callers take an unreadable message down their
  // path for signatures without a certificate.
  if (!msg.Msg) {
    SendCryptDebugText(Format(u"IsSignerCertInSign - FCryptMsgOpenToDecode: %d", {CapiGetLastError()}));
    return false;
  }
  if (!FCryptMsgUpdate(msg.Msg, static_cast<const BYTE*>(aSign), static_cast<DWORD>(aSignSize), 1)) {
    SendCryptDebugText(Format(u"IsSignerCertInSign - FCryptMsgUpdate: %d", {CapiGetLastError()}));
    return false;
  }
  // len starts at sizeof(count) because the call writes a single DWORD into count.
  DWORD count = 0, len = sizeof(count);
  if (!FCryptMsgGetParam(msg.Msg, w::CMSG_CERT_COUNT_PARAM, 0, &count, &len)) {
    SendCryptDebugText(Format(u"IsSignerCertInSign - FCryptMsgGetParam: %d", {CapiGetLastError()}));
    return false;
  }
  SendCryptDebugText(Format(u"IsSignerCertInSign - Cert count is %d", {count}));
  // Any embedded certificate counts; it is not matched against the signer here.
  return count > 0;
}

// Mode 0 skips the check; Mode 1 skips it only when the signature holds no signing time; any other
// mode uses the current UTC time instead of a missing signing time.
int32_t CheckSigningTimeAndKeyUsagePeriod(int32_t Mode, const void* aSign, int32_t aSignSize,
                                          PCCERT_CONTEXT SignerCert) {
  if (Mode == 0) return 0;
  TDateTime signingTime = 0;
  int32_t r = GetSigningTime(static_cast<const BYTE*>(aSign), static_cast<DWORD>(aSignSize), signingTime);
  if (r != 0) return r;
  // A value not above zero means no signing time was found, as signingTime starts at 0.
  if (signingTime <= 0) {
    if (Mode == 1) return 0;
    signingTime = NowUTC();
    String when = DateTimeToText(signingTime);  // "dd.mm.yyyy hh:nn:ss"
    // Turns dots into dashes in the logged text, giving "dd-mm-yyyy hh:nn:ss".
    std::replace(when.begin(), when.end(), u'.', u'-');
    SendCryptDebugText(u"CheckSigningTimeAndKeyUsagePeriod - Set SigningTime as current: " + when);
  }
  TDateTime notBefore = 0, notAfter = 0;
  r = GetCertPrivateKeyUsagePeriod(SignerCert->pCertInfo, notBefore, notAfter);
  if (r != 0) return r;
  // A zero bound counts as absent: with notBefore 0 only the end is checked. A signing time equal
  // to either bound passes.
  if ((notBefore > 0 && notBefore > signingTime) || (notAfter > 0 && signingTime > notAfter)) return kErrKeyPeriod;
  return 0;
}

// Two paths: with an embedded certificate the message is checked against it; without one, the
// signer is looked up by issuer and serial number, and only when P.aVerifyCert allows it.
int32_t VerifySign(TCryptoAPI20_DLL& W, const void* aBuffer, int32_t aBufSize, const void* aSign, int32_t aSignSize,
                   const TPubKeyIdentifiers& P, int32_t aOutType, String& aSignerName, bool& aSignWOCert) {
  aSignWOCert = false;
  aSignerName.clear();
  // Without an embedded certificate, a call with aVerifyCert false ends here with
  // kErrSignWithoutCert; otherwise aSignWOCert is set and the other path runs.
  if (!IsSignerCertInSign(W, aSign, aSignSize)) {
    if (!P.aVerifyCert) return kErrSignWithoutCert;
    aSignWOCert = true;
    return VerifySignWOSignerCert(W, aBuffer, aBufSize, aSign, aSignSize, P, aOutType, aSignerName);
  }
  // The UID location is needed only on this path; SignerOutput reads the UID from the message
  // certificate.
  if (P.aUIDLocation.empty()) return kErrNoUIDLocation;
  CRYPT_VERIFY_MESSAGE_PARA para;
  FillVerifyPara(W, para);
  // The detached content is passed as one part with its length.
  const BYTE* parts[1] = {static_cast<const BYTE*>(aBuffer)};
  DWORD lens[1] = {static_cast<DWORD>(aBufSize)};
  PCCERT_CONTEXT msgCert = nullptr;
  // On success the call hands back the certificate that verified the signature, which this
  // function then owns.
  if (!FCryptVerifyDetachedMessageSignature(&para, 0, static_cast<const BYTE*>(aSign), static_cast<DWORD>(aSignSize),
                                            1, parts, lens, &msgCert)) {
    if (msgCert) FCertFreeCertificateContext(msgCert);
    return RecordCapiError(u"VerifySign - CryptVerifyDetachedMessageSignature", kErrCapiZeroError);
  }
  // A successful check with no signer certificate is still refused.
  if (!msgCert) {
    SendCryptDebugText(u"Signer Context is Null");
    return kErrCertCheck;
  }
  int32_t result = 0;
  {
    // The stored certificate is freed at the end of this block, before the output is built from
    // the message certificate.
    TCertHolder known;
    // The message certificate's issuer and serial select the stored public-key object; a signer
    // the store does not hold fails here.
    result = W.GetPublicKeyObjectsBySNandIssuer(P, msgCert->pCertInfo, known.Cert);
    if (result == 0) result = CheckSigningTimeAndKeyUsagePeriod(P.fVerifySigningTime, aSign, aSignSize, known.Cert);
    // Compares the stored certificate with the one carried in the message.
    if (result == 0) result = W.VerifyIfSameCert(known.Cert, msgCert, P);
  }
  if (result == 0) result = SignerOutput(W, msgCert, P, aOutType, aSignerName);
  // A failed free replaces the result, even after a successful check.
  if (!FCertFreeCertificateContext(msgCert)) result = RecordCapiError(u"VerifySign - CertFreeCertificateContext", kErrCapiZeroError);
  return result;
}

// No certificate travels with the signature: signer 0's issuer and serial select one from the
// store, and the signature is checked with that certificate's public key.
int32_t VerifySignWOSignerCert(TCryptoAPI20_DLL& W, const void* aBuffer, int32_t aBufSize, const void* aSign,
                               int32_t aSignSize, const TPubKeyIdentifiers& P, int32_t aOutType,
                               String& aSignerName) {
  aSignerName.clear();
  TMsgHolder msg;
  std::vector<uint8_t> info;
  int32_t r = OpenSignerInfo(W, w::CMSG_DETACHED_FLAG, aSign, aSignSize, aBuffer, aBufSize,
                             u"VerifySignWOSignerCert", msg, info);
  if (r != 0) return r;
  TCertHolder known;
  r = W.GetPublicKeyObjectsBySNandIssuer(P, reinterpret_cast<const CERT_INFO*>(info.data()), known.Cert);
  if (r == 0) r = CheckSigningTimeAndKeyUsagePeriod(P.fVerifySigningTime, aSign, aSignSize, known.Cert);
  // The validity check runs only when P.aVerifyCert is set; VerifySign comes here only in that
  // case.
  if (r == 0 && P.aVerifyCert) r = W.VerifyCertIfNeededLocked(known.Cert, P);
  if (r != 0) return r;
  // Verifies signer 0's signature with the public key in the stored certificate's CERT_INFO.
  if (!FCryptMsgControl(msg.Msg, 0, w::CMSG_CTRL_VERIFY_SIGNATURE, known.Cert->pCertInfo))
    return RecordCapiError(u"VerifySignWOSignerCert - FCryptMsgControl", kErrCapiZeroError);
  // The UID or report comes from the stored certificate, as the message holds none.
  return SignerOutput(W, known.Cert, P, aOutType, aSignerName);
}

// aBuffer holds an attached message; on success its content replaces the message in place and
// aBufSize shrinks to the content length.
int32_t RemoveSign(TCryptoAPI20_DLL& W, void* aBuffer, int32_t& aBufSize, const TPubKeyIdentifiers& P,
                   String& aSignerName) {
  aSignerName.clear();
  if (!IsSignerCertInSign(W, aBuffer, aBufSize)) return RemoveSignWOSignerCert(W, aBuffer, aBufSize, P, aSignerName);
  if (P.aUIDLocation.empty()) return kErrNoUIDLocation;
  CRYPT_VERIFY_MESSAGE_PARA para;
  FillVerifyPara(W, para);
  // The output buffer gets one byte more than the message, and contentLen starts as its capacity
  // for the verify call.
  std::vector<uint8_t> content(static_cast<size_t>(aBufSize) + 1);
  DWORD contentLen = static_cast<DWORD>(aBufSize);
  PCCERT_CONTEXT msgCert = nullptr;
  // Checks the signature and decodes the content into content in one call, also returning the
  // signer certificate.
  if (!FCryptVerifyMessageSignature(&para, 0, static_cast<const BYTE*>(aBuffer), static_cast<DWORD>(aBufSize),
                                    content.data(), &contentLen, &msgCert)) {
    if (msgCert) FCertFreeCertificateContext(msgCert);
    return RecordCapiError(u"RemoveSign - CryptVerifyMessageSignature", kErrCapiZeroError);
  }
  // A successful check with no signer certificate is refused, as in VerifySign.
  if (!msgCert) return kErrCertCheck;
  int32_t result = 0;
  {
    TCertHolder known;
    result = W.GetPublicKeyObjectsBySNandIssuer(P, msgCert->pCertInfo, known.Cert);
    // Unlike VerifySign, no signing-time check is made on this path.
    if (result == 0) result = W.VerifyIfSameCert(known.Cert, msgCert, P);
  }
  if (result == 0) {
    // An empty UID here does not turn the result into an error.
    TCryptoAPI20_DLL::GetUIDFromCertContext(msgCert, P.aUIDLocation, aSignerName);
    // The content of a message is never longer than the message itself.
    contentLen = std::min<DWORD>(contentLen, static_cast<DWORD>(aBufSize));
    // The caller's buffer is overwritten only after the signer matched the stored certificate.
    std::memcpy(aBuffer, content.data(), contentLen);
    aBufSize = static_cast<int32_t>(contentLen);
  }
  // A failed free overrides the result, even after the content was copied out.
  if (!FCertFreeCertificateContext(msgCert)) result = RecordCapiError(u"RemoveSign - CertFreeCertificateContext", kErrCapiZeroError);
  return result;
}

// Attached message with no embedded certificate: opened without the detached flag and fed no
// separate data; the signer is found by issuer and serial in the store.
int32_t RemoveSignWOSignerCert(TCryptoAPI20_DLL& W, void* aBuffer, int32_t& aBufSize, const TPubKeyIdentifiers& P,
                               String& aSignerName) {
  aSignerName.clear();
  TMsgHolder msg;
  std::vector<uint8_t> info;
  int32_t r = OpenSignerInfo(W, 0, aBuffer, aBufSize, nullptr, 0, u"RemoveSignWOSignerCert", msg, info);
  if (r != 0) return r;
  TCertHolder known;
  r = W.GetPublicKeyObjectsBySNandIssuer(P, reinterpret_cast<const CERT_INFO*>(info.data()), known.Cert);
  // Certificate validity is checked only when P.aVerifyCert is set; the signature check below runs
  // either way.
  if (r == 0 && P.aVerifyCert) r = W.VerifyCertIfNeededLocked(known.Cert, P);
  if (r != 0) return r;
  if (!FCryptMsgControl(msg.Msg, 0, w::CMSG_CTRL_VERIFY_SIGNATURE, known.Cert->pCertInfo))
    return RecordCapiError(u"RemoveSignWOSignerCert - FCryptMsgControl ", kErrCapiZeroError);
  String uid;
  TCryptoAPI20_DLL::GetUIDFromCertContext(known.Cert, P.aUIDLocation, uid);
  // An empty UID stops the call before the caller's buffer is touched.
  if (uid.empty()) return RecordCapiError(u"RemoveSignWOSignerCert - GetUIDFromCertContext", kErrUIDNotInCert);
  std::vector<uint8_t> content;
  // Reads the content after the signature check, so unverified content is never copied out.
  r = ReadMsgParam(msg.Msg, w::CMSG_CONTENT_PARAM, 0, content, u"RemoveSignWOSignerCert - FCryptMsgGetParam");
  if (r != 0) return r;
  DWORD len = 0;
  // Asks for the exact content length again; its result is not checked, and a failed query leaves
  // len at 0, so nothing is copied.
  FCryptMsgGetParam(msg.Msg, w::CMSG_CONTENT_PARAM, 0, nullptr, &len);
  // Content longer than the message buffer is refused, and the buffer and its size stay as they
  // were.
  if (aBufSize < static_cast<int32_t>(len)) return kErrBufferTooSmall;
  std::memcpy(aBuffer, content.data(), len);
  aBufSize = static_cast<int32_t>(len);
  // The signer name is set only on success.
  aSignerName = uid;
  return 0;
}

// Takes the content out of an attached DER message without checking any signature, writing it over
// aBuffer.
int32_t RemoveSignFromCMSDer(TCryptoAPI20_DLL& W, void* aBuffer, int32_t& aBufSize) {
  TMsgHolder msg;
  msg.Msg = FCryptMsgOpenToDecode(w::ENCODING_TYPE, 0, 0, W.ProviderHandle(), nullptr, nullptr);
  if (!msg.Msg) return RecordCapiError(u"RemoveSignFromCMS - FCryptMsgOpenToDecode", kErrCapiZeroError);
  // A failed update is only logged; the content query below decides the outcome.
  if (!FCryptMsgUpdate(msg.Msg, static_cast<const BYTE*>(aBuffer), static_cast<DWORD>(aBufSize), 1))
    SendCryptDebugText(Format(u"RemoveSignFromCMS - FCryptMsgUpdate: %d", {CapiGetLastError()}));
  DWORD len = 0;
  if (!FCryptMsgGetParam(msg.Msg, w::CMSG_CONTENT_PARAM, 0, nullptr, &len))
    return RecordCapiError(u"RemoveSignFromCMS - FCryptMsgGetParam (len)", kErrCapiZeroError);
  // The content must fit in the aBufSize bytes already held by aBuffer, which is where it will be
  // written.
  if (aBufSize < static_cast<int32_t>(len)) return kErrBufferTooSmall;
  // Read into a block of its own: the message being decoded is in aBuffer.
  std::vector<uint8_t> content(static_cast<size_t>(len) + 1);
  if (!FCryptMsgGetParam(msg.Msg, w::CMSG_CONTENT_PARAM, 0, content.data(), &len))
    return RecordCapiError(u"RemoveSignFromCMS - FCryptMsgGetParam", kErrCapiZeroError);
  std::memcpy(aBuffer, content.data(), len);
  aBufSize = static_cast<int32_t>(len);
  return 0;
}

// When CertutilDecode accepts the input and gives bytes, the content comes from the decoded DER;
// otherwise the input itself is taken as DER.
int32_t RemoveSignFromCMS(TCryptoAPI20_DLL& W, void* inBuffer, int32_t& inBufSize) {
  TBytes der;
  if (inBufSize > 0 && CertutilDecode(inBuffer, inBufSize, der) && !der.empty()) {
    int32_t size = static_cast<int32_t>(der.size());
    const int32_t r = RemoveSignFromCMSDer(W, der.data(), size);
    if (r != 0) return r;
    // The content from decoded input must still fit the caller's original buffer size.
    if (size > inBufSize) return kErrBufferTooSmall;
    std::memcpy(inBuffer, der.data(), static_cast<size_t>(size));
    inBufSize = size;
    return 0;
  }
  return RemoveSignFromCMSDer(W, inBuffer, inBufSize);
}

// Returns the signer's UID without verifying the signature: first from signer 0's issuer and
// serial, then from the stored certificate those select.
int32_t GetSignerUID(TCryptoAPI20_DLL& W, const void* aSign, int32_t aSignSize, const TPubKeyIdentifiers& P,
                     String& SignerUID) {
  SignerUID.clear();
  TMsgHolder msg;
  msg.Msg = FCryptMsgOpenToDecode(w::ENCODING_TYPE, w::CMSG_DETACHED_FLAG, 0, W.ProviderHandle(), nullptr, nullptr);
  if (!msg.Msg) return RecordCapiError(u"GetSignerUID - FCryptMsgOpenToDecode ", kErrCapiZeroError);
  // A failed update is only logged; the signer-info read below then fails and returns its error.
  if (!FCryptMsgUpdate(msg.Msg, static_cast<const BYTE*>(aSign), static_cast<DWORD>(aSignSize), 1))
    SendCryptDebugText(Format(u"GetSignerUID - CryptMsgUpdate: %d", {CapiGetLastError()}));
  std::vector<uint8_t> info;
  int32_t r = ReadMsgParam(msg.Msg, w::CMSG_SIGNER_CERT_INFO_PARAM, 0, info, u"GetSignerUID - FCryptMsgGetParam");
  if (r != 0) return r;
  const auto* certInfo = reinterpret_cast<const CERT_INFO*>(info.data());
  // Tries the UID straight from the issuer and serial, with no lookup in the store.
  TCryptoAPI20_DLL::GetUIDFromCertInfo(certInfo, P.aUIDLocation, SignerUID);
  if (SignerUID.empty()) {
    TCertHolder known;
    // Only when that gives nothing is the store searched, and a signer it does not hold is an
    // error.
    r = W.GetPublicKeyObjectsBySNandIssuer(P, certInfo, known.Cert);
    if (r != 0) return r;
    TCryptoAPI20_DLL::GetUIDFromCertContext(known.Cert, P.aUIDLocation, SignerUID);
    if (SignerUID.empty()) return kErrUIDNotInCert;
  }
  return 0;
}

// Exports the first certificate carried in the message as PEM; which signer it belongs to is not
// checked.
int32_t GetSignCert(TCryptoAPI20_DLL& W, const void* aSign, int32_t aSignSize, AnsiString& CertString) {
  CertString.clear();
  TMsgHolder msg;
  msg.Msg = FCryptMsgOpenToDecode(w::ENCODING_TYPE, w::CMSG_DETACHED_FLAG, 0, W.ProviderHandle(), nullptr, nullptr);
  if (!msg.Msg) return RecordCapiError(u"GetSignCert - FCryptMsgOpenToDecode", kErrCapiZeroError);
  if (!FCryptMsgUpdate(msg.Msg, static_cast<const BYTE*>(aSign), static_cast<DWORD>(aSignSize), 1))
    return RecordCapiError(u"GetSignCert - FCryptMsgUpdate", kErrCapiZeroError);
  std::vector<uint8_t> der;
  int32_t r = ReadMsgParam(msg.Msg, w::CMSG_CERT_PARAM, 0, der, u"GetSignCert - FCryptMsgGetParam");
  // A message without certificates has no first one: no certificate to export.
  if (static_cast<uint32_t>(r) == w::CRYPT_E_INVALID_INDEX) return kErrNoSignerCert;
  // Any other read failure keeps its recorded code.
  if (r != 0) return r;
  TCertHolder cert;
  // Builds a certificate context from the DER bytes so it can be written out as PEM.
  r = CreateCertContextByBuffer(der.data(), static_cast<DWORD>(der.size()), cert.Cert);
  if (r != 0) return r;
  CertToPEM(cert.Cert, CertString);
  return 0;
}

// ---- engine operations --------------------------------------------------------------------

namespace {

// Copies Text with its terminator into the caller's buffer, at most Limit characters.
void CopyBounded(const String& Text, char16_t* Dest, int32_t Limit) {
  // A negative Limit copies nothing; Dest must hold Limit + 1 units. Example: a 10-character Text
  // with Limit 4 copies 4 characters and writes the terminator at Dest[4].
  const size_t n = std::min<size_t>(Text.size(), static_cast<size_t>(std::max(Limit, 0)));
  std::memcpy(Dest, Text.data(), n * sizeof(char16_t));
  Dest[n] = 0;
}

}  // namespace

// Shared by VerifyData, VerifySignWOCheckValidity and ExportVerifySign; a blank parameter 21 is
// reported as kErrNoUIDLocation before the engine is set up.
int32_t TCryptoAPI20Engine::InternalVerifyData(const void* mData, int32_t mSize, const void* mSignData,
                                               int32_t mSignSize, char16_t* aUID, bool aVerifyCert,
                                               int32_t aVerifyCertFlags) {
  try {
    if (!aUID || !mData || mSize <= 0 || !mSignData || mSignSize <= 0) return kErrNullOrBadLength;
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* wr = nullptr;
    int32_t result = GetCryptoAPI(true, wr, false);
    if (result != 0) return result;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, aVerifyCert, aVerifyCertFlags);
    // The output type comes from what aUID holds on entry, so it is read before aUID is
    // overwritten.
    const int32_t outType = GetVerifyOutType(aUID);
    SendCryptDebugText(Format(u"Verify BufSize: %d", {mSize}));
    String signer;
    bool woCert = false;
    result = VerifySign(*wr, mData, mSize, mSignData, mSignSize, ident, outType, signer, woCert);
    SendCryptDebugText(Format(u"Verify Result: %d", {result}));
    // The buffer carries no size: it is taken to hold the engine's limit of its kind.
    CopyBounded(signer, aUID, outType == kVerifyOutReport ? GetMaxReportSize() : GetMaxUIDLength());
    return result;
  } catch (...) {
    RecordException("InternalVerifyData");
    return kErrFailed;
  }
}

int32_t TCryptoAPI20Engine::VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                                       char16_t* UID) {
  // aVerifyCert true: a signature without an embedded certificate is checked against the store and
  // its validity.
  return InternalVerifyData(mData, mSize, mSignData, mSignSize, UID, true, 0);
}

int32_t TCryptoAPI20Engine::VerifySignWOCheckValidity(const void* mData, int32_t mSize, const void* mSignData,
                                                      int32_t mSignSize, char16_t* UID) {
  // aVerifyCert false: a signature without an embedded certificate fails with kErrSignWithoutCert.
  return InternalVerifyData(mData, mSize, mSignData, mSignSize, UID, false, 0);
}

// Checks parameter 21 before the buffer; aUID is optional and written only on success, with at
// most the engine's UID length.
int32_t TCryptoAPI20Engine::RemoveSignatureEx(void* mData, int32_t& mSize, char16_t* aUID, bool aVerifyCert) {
  try {
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    if (!mData || mSize <= 0) return kErrNullOrBadLength;
    TCryptoAPI20_DLL* wr = nullptr;
    int32_t result = GetCryptoAPI(true, wr, false);
    if (result != 0) return result;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, aVerifyCert, 0);
    String signer;
    result = RemoveSign(*wr, mData, mSize, ident, signer);
    if (result == 0 && aUID) CopyBounded(signer, aUID, GetMaxUIDLength());
    return result;
  } catch (...) {
    RecordException("RemoveSignature");
    return kErrFailed;
  }
}

int32_t TCryptoAPI20Engine::RemoveSignature(void* mData, int32_t& mSize, char16_t* UID) {
  // Always checks the signer certificate's validity on the store-lookup path.
  return RemoveSignatureEx(mData, mSize, UID, true);
}

int32_t TCryptoAPI20Engine::ExportPKCS7Content(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                               int32_t& aDataSize) {
  // A null aData is a size query: the content is never longer than the message, so the message
  // size is enough.
  return Guard("ExportPKCS7Content", [&]() -> int32_t {
    if (!aData) {
      aDataSize = aParamDataSize;
      return 0;
    }
    // A short buffer gets the needed size back with kErrNullOrBadLength, before any decoding.
    if (aDataSize < aParamDataSize) {
      aDataSize = aParamDataSize;
      return kErrNullOrBadLength;
    }
    if (!aParamData || aParamDataSize <= 0) return kErrNullOrBadLength;
    TCryptoAPI20_DLL* wr = nullptr;
    const int32_t r = GetCryptoAPI(false, wr, true);
    if (r != 0) return r;
    // Work on a copy: the caller's buffer changes only when the content came out.
    std::vector<uint8_t> work(static_cast<const uint8_t*>(aParamData),
                              static_cast<const uint8_t*>(aParamData) + aParamDataSize);
    int32_t size = aParamDataSize;
    // No signature check: only the content is extracted. It fits aData, since aDataSize was
    // checked above to be at least aParamDataSize.
    const int32_t result = RemoveSignFromCMSDer(*wr, work.data(), size);
    if (result != 0) return result;
    std::memcpy(aData, work.data(), static_cast<size_t>(size));
    aDataSize = size;
    return 0;
  });
}

// Returns the signer's UID as UTF-16 text, null-terminated. Example: a 10-character UID needs 22
// bytes, and aDataSize comes back as 20, without the terminator.
int32_t TCryptoAPI20Engine::ExportCertSNBySign(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                               int32_t& aDataSize) {
  return Guard("ExportCertSNBySign", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return kErrNullOrBadLength;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    TCryptoAPI20_DLL* wr = nullptr;
    int32_t r = GetCryptoAPI(true, wr, false);
    if (r != 0) return r;
    String uid;
    r = GetSignerUID(*wr, aParamData, aParamDataSize, ident, uid);
    if (r != 0) return r;
    const int32_t needed = 2 * static_cast<int32_t>(uid.size()) + 2;
    // The UID is read before the size query is answered, so a query also fails on a signature
    // whose signer is unknown.
    if (!aData) {
      aDataSize = needed;
      return 0;
    }
    if (aDataSize < needed) {
      aDataSize = needed;
      return kErrBufferTooSmall;
    }
    // Copies needed bytes from c_str(), terminator included.
    std::memcpy(aData, uid.c_str(), static_cast<size_t>(needed));
    aDataSize = needed - 2;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportCertificateFromSign(const void* aParamData, int32_t aParamDataSize, int32_t,
                                                      void* aData, int32_t& aDataSize) {
  return Guard("ExportCertificateFromSign", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return kErrNullOrBadLength;
    TCryptoAPI20_DLL* wr = nullptr;
    int32_t r = GetCryptoAPI(false, wr, false);
    if (r != 0) return r;
    AnsiString pem;
    r = GetSignCert(*wr, aParamData, aParamDataSize, pem);
    if (r != 0) return r;
    // The PEM length is taken up to its first zero byte.
    const int32_t length = static_cast<int32_t>(std::strlen(pem.c_str()));
    if (length == 0) return kErrNoSignerCert;
    // On success aDataSize excludes the terminator. Example: 1000 characters need a buffer of 1001
    // bytes and report 1000.
    if (aData && aDataSize >= length + 1) {
      std::memcpy(aData, pem.c_str(), static_cast<size_t>(length));
      static_cast<char*>(aData)[length] = 0;
      aDataSize = length;
      return 0;
    }
    // Otherwise aDataSize gets the size with terminator: a query returns 0, a buffer too small
    // returns 5.
    const bool query = aData == nullptr;
    aDataSize = length + 1;
    return query ? 0 : 5;
  });
}

int32_t TCryptoAPI20Engine::ExportVerifySign(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                             void* aData, int32_t& aDataSize) {
  return Guard("ExportVerifySign", [&]() -> int32_t {
    // The query answers with the UID size even though the text written may be a report.
    if (!aData) {
      aDataSize = 2 * GetMaxUIDLength() + 2;
      return 0;
    }
    if (!aParamData || aParamDataSize <= 0) return kErrBadParams;
    const char* block = static_cast<const char*>(aParamData);
    // Input layout: encoded data, a 0x01 byte, encoded signature, split at the first 0x01.
    // Example: 10 bytes with 0x01 at index 4 give 4 data bytes and 5 signature bytes.
    const char* sep = static_cast<const char*>(std::memchr(block, 0x01, static_cast<size_t>(aParamDataSize)));
    if (!sep) return kErrBadParams;
    const int64_t dataLen = sep - block;
    const int64_t signLen = aParamDataSize - dataLen - 1;
    if (dataLen <= 0 || signLen <= 0) return kErrBadParams;
    TBytes data, sign;
    DecodeBufferSafe(block, dataLen, data);
    DecodeBufferSafe(sep + 1, signLen, sign);
    if (data.empty() || sign.empty()) return kErrBadParams;
    // Sized for a report plus terminator, the larger limit InternalVerifyData may write.
    std::vector<char16_t> uid(static_cast<size_t>(GetMaxReportSize()) + 1, 0);
    // aVerifyCert is false, so a signature without an embedded certificate is refused; aFlags goes
    // on as the verify flags.
    const int32_t result = InternalVerifyData(data.data(), static_cast<int32_t>(data.size()), sign.data(),
                                              static_cast<int32_t>(sign.size()), uid.data(), false, aFlags);
    if (result != 0) return result;
    const int32_t len = static_cast<int32_t>(StrLen16(uid.data()));
    // A buffer too small fails with aDataSize unchanged, so the caller is not told the size
    // needed.
    if (aDataSize < 2 * len + 2) return kErrNullOrBadLength;
    std::memcpy(aData, uid.data(), static_cast<size_t>(2 * len + 2));
    // The size returned is in bytes and excludes the terminator.
    aDataSize = 2 * len;
    return 0;
  });
}

// Exports the UID of the engine's current certificate, using the request and load state kept in
// the wrapper's LastReq and LastLoad.
int32_t TCryptoAPI20Engine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  return Guard("ExportCheckedUID", [&]() -> int32_t {
    if (!aData) {
      aDataSize = 2 * (GetMaxUIDLength() + 1);
      return 0;
    }
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* wr = nullptr;
    int32_t r = GetCryptoAPI(true, wr, false);
    if (r != 0) return r;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    String name;
    r = wr->GetCurrentCertName(ident, name, wr->LastReq, wr->LastLoad, true);
    if (r != 0) return r;
    if (name.empty()) return kErrUIDNotInCert;
    // The capacity is saved because aDataSize is overwritten first, so a short buffer still gets
    // the needed size, without the terminator. Example: 8 characters set 16 and need at least 18.
    const int32_t capacity = aDataSize;
    aDataSize = 2 * static_cast<int32_t>(name.size());
    if (capacity < aDataSize + 2) return kErrNullOrBadLength;
    std::memcpy(aData, name.c_str(), static_cast<size_t>(aDataSize) + 2);
    return 0;
  });
}

}  // namespace korvel::signcore

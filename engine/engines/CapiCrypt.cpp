// Encryption for correspondents (a CMS enveloped message made in the caller's buffer),
// decryption with the own key through the signing-key cache, and bare signatures made with
// that cached key.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/engines/CapiPureSign.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnStrings.h"
#include "engine/engines/CapiSign.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

// Certificates freed on every way out.
struct TCertList {
  std::vector<PCCERT_CONTEXT> Certs;
  ~TCertList() {
    for (PCCERT_CONTEXT c : Certs)
      if (c && FCertFreeCertificateContext) FCertFreeCertificateContext(c);
  }
};

struct TOneCert {
  PCCERT_CONTEXT Cert = nullptr;
  ~TOneCert() {
    if (Cert && FCertFreeCertificateContext) FCertFreeCertificateContext(Cert);
  }
};

// The provider whose key agreement needs the sender's private key as well.
bool NeedsSenderKey(const TCryptoAPI20_DLL& W) { return W.ProviderName() == u"Tumar CSP" && W.ProviderType() == 25; }

// The parameters of one decryption: the own certificate, the reference to the cached key
// and a memory store holding only that certificate with its key properties.
struct TDecryptKeyParam {
  TSignCertParam aKeyParam;
  HCERTSTORE aDecrStore = nullptr;
  CRYPT_DECRYPT_MESSAGE_PARA aDecrParam{};
};

int32_t InitDecryptParam(TCryptoAPI20_DLL& W, const TPubKeyIdentifiers& Ident, int32_t InLastReq, int32_t InLastLoad,
                         const AnsiString& EncryptAlgOID, TDecryptKeyParam& P, bool& bLoaded, bool bInstallCert) {
  // The message names its own algorithm; an empty parameter is still a configuration fault.
  if (EncryptAlgOID.empty()) return kErrBadEncryptAlgorithm;
  P.aDecrStore = nullptr;
  int32_t result = W.GetPublicKeyObjects(Ident, String(), P.aKeyParam.aSignCert, true);
  if (result != 0) {
    P.aKeyParam.aSignCert = nullptr;
    return result;
  }
  auto freeCert = [&] {
    if (P.aKeyParam.aSignCert) FCertFreeCertificateContext(P.aKeyParam.aSignCert);
    P.aKeyParam.aSignCert = nullptr;
  };
  result = W.InitSignParam(Ident, InLastReq, InLastLoad, bInstallCert, P.aKeyParam, bLoaded, false, false, 0);
  if (result != 0) {
    freeCert();
    return result;
  }
  auto giveBack = [&] {
    W.CashCryptReleaseContextInKeySection(P.aKeyParam.aSignProv.hProv);
    freeCert();
  };
  P.aDecrStore = FCertOpenStore(reinterpret_cast<LPCSTR>(w::CERT_STORE_PROV_MEMORY), w::ENCODING_TYPE,
                                P.aKeyParam.aSignProv.hProv,
                                w::CERT_STORE_CREATE_NEW_FLAG | w::CERT_STORE_UPDATE_KEYID_FLAG |
                                    w::CERT_STORE_NO_CRYPT_RELEASE_FLAG,
                                nullptr);
  if (!P.aDecrStore) {
    result = RecordCapiError(u"InitDecryptParam - aDecryptParams.aDecrStore = Nil", kErrCapiZeroError);
    giveBack();
    return result;
  }
  PCCERT_CONTEXT inStore = nullptr;
  if (!FCertAddCertificateContextToStore(P.aDecrStore, P.aKeyParam.aSignCert, w::CERT_STORE_ADD_ALWAYS, nullptr))
    result = RecordCapiError(u"InitDecryptParam - CertAddCertificateContextToStore", kErrCapiZeroError);
  else if (!(inStore = FCertEnumCertificatesInStore(P.aDecrStore, nullptr)))
    result = RecordCapiError(u"InitDecryptParam - DecryptCertInStore = Nil", kErrCapiZeroError);
  else
    result = W.SetCertKeyProperties(u"InitDecryptParam", inStore, P.aKeyParam);
  if (inStore) FCertFreeCertificateContext(inStore);
  if (result != 0) {
    FCertCloseStore(P.aDecrStore, 0);
    P.aDecrStore = nullptr;
    giveBack();
    return result;
  }
  P.aDecrParam.cbSize = sizeof(CRYPT_DECRYPT_MESSAGE_PARA);
  P.aDecrParam.dwMsgAndCertEncodingType = w::ENCODING_TYPE;
  P.aDecrParam.cCertStore = 1;
  P.aDecrParam.rghCertStore = &P.aDecrStore;
  SendCryptDebugText(Format(u"InitDecryptParam finish: %d", {result}));
  return result;
}

}  // namespace

// ---- encryption ---------------------------------------------------------------------------

static int32_t EncryptBuffer(TCryptoAPI20_DLL& W, void* aBuffer, int32_t& aBufSize, int32_t aCapacity,
                      const AnsiString& EncryptAlg, const String& aSubjectNameFor, const TPubKeyIdentifiers& Ident,
                      int32_t InLastReq, int32_t InLastLoad, bool bInstallCert) {
  TStringList uids;
  if (DecodeUIDsList(aSubjectNameFor.c_str(), &uids) <= 0) return kErrBadUID;
  TCertList recipients;
  for (int32_t i = 0; i < uids.GetCount(); ++i) {
    PCCERT_CONTEXT cert = nullptr;
    int32_t r = W.GetPublicKeyObjects(Ident, uids.Get(i), cert, true);
    if (cert) recipients.Certs.push_back(cert);
    if (r != 0) return r;
    if (!cert) return kErrBadUID;
    r = W.VerifyCertIfNeededLocked(cert, Ident);
    if (r != 0) return r;
  }
  const DWORD count = static_cast<DWORD>(recipients.Certs.size());

  CRYPT_ENCRYPT_MESSAGE_PARA para;
  std::memset(&para, 0, sizeof(para));
  para.cbSize = sizeof(CRYPT_ENCRYPT_MESSAGE_PARA);
  para.dwMsgEncodingType = w::ENCODING_TYPE;
  para.hCryptProv = W.ProviderHandle();
  AnsiString alg = EncryptAlg;
  para.ContentEncryptionAlgorithm.pszObjId = alg.data();

  int32_t result = 0;
  TOneCert own;
  TSignCertParam signParam;
  bool loaded = false;
  bool keyTaken = false;
  if (NeedsSenderKey(W)) {
    result = W.GetPublicKeyObjects(Ident, String(), own.Cert, true);
    if (result != 0) return result;
    signParam.aSignCert = own.Cert;
    result = W.InitSignParam(Ident, InLastReq, InLastLoad, bInstallCert, signParam, loaded, false, false, 0);
    if (result != 0) return result;
    keyTaken = true;
    para.hCryptProv = signParam.aSignProv.hProv;
  }

  const BYTE* plain = static_cast<const BYTE*>(aBuffer);
  const DWORD plainLen = static_cast<DWORD>(aBufSize);
  // A CryptoAPI library known to write its message only when it succeeds, after reading
  // the whole content, writes it over the content in the caller's buffer, so a large
  // document is not held a second time. Any other library writes into a work block: the
  // caller's content stays as it was when the encryption fails.
  const bool whole = EncryptMessageWritesWhole();
  std::vector<BYTE> work;
  bool inPlace = false;
  // One encryption with Room bytes for the message; Size: the size the call reported.
  const auto encrypt = [&](DWORD Room, DWORD& Size) {
    inPlace = whole && aCapacity >= 0 && Room <= static_cast<DWORD>(aCapacity);
    BYTE* out = static_cast<BYTE*>(aBuffer);
    if (!inPlace) {
      work.assign(Room, 0);
      out = work.data();
    }
    Size = Room;
    return FCryptEncryptMessage(&para, count, recipients.Certs.data(), plain, plainLen, out, &Size) != 0;
  };
  DWORD needed = 0;
  if (!FCryptEncryptMessage(&para, count, recipients.Certs.data(), plain, plainLen, nullptr, &needed)) {
    result = RecordCapiError(u"EncryptBuffer - CryptEncryptMessage1", kErrCapiZeroError);
  } else {
    DWORD size = 0;
    bool done = encrypt(needed, size);
    if (!done) {
      result = RecordCapiError(u"EncryptBuffer - CryptEncryptMessage2", kErrCapiZeroError);
      if (result == static_cast<int32_t>(w::ERROR_MORE_DATA)) {
        // The size query underestimated: once more with the size the call asked for, or
        // with room for every recipient when it asked for no more than the query.
        done = encrypt(needed >= size ? 1024 * count + needed : size, size);
        result = done ? 0 : RecordCapiError(u"EncryptBuffer - CryptEncryptMessage2", kErrCapiZeroError);
      } else {
        aBufSize = static_cast<int32_t>(size);
      }
    }
    if (done && inPlace) {
      aBufSize = static_cast<int32_t>(size);
    } else if (done && size > static_cast<DWORD>(std::max(aCapacity, 0))) {
      // The caller's buffer holds aCapacity bytes: a larger message is not written.
      SendCryptDebugText(Format(u"EncryptBuffer - the message (%d) exceeds the buffer (%d)",
                                {static_cast<int32_t>(size), aCapacity}));
      aBufSize = static_cast<int32_t>(size);
      result = kErrBufferTooSmall;
    } else if (done) {
      std::memcpy(aBuffer, work.data(), size);
      aBufSize = static_cast<int32_t>(size);
    }
  }
  if (keyTaken) W.ReleaseSignParam(signParam, loaded, result == 0);
  return result;
}

int32_t TCryptoAPI20Engine::EncodeData(void* mData, int32_t& mSize, const char16_t* aUID) {
  int32_t result = 0;
  try {
    SendCryptDebugText(u"Encode enter in function (CAPI2.0)");
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    if (!mData || mSize < 0) return kErrBadParams;
    TCryptoAPI20_DLL* wr = nullptr;
    result = GetCryptoAPI(true, wr, false);
    if (result != 0) return result;
    if (GetParamValue(6).empty()) return kErrBadEncryptAlgorithm;
    String recipients;
    if (aUID && *aUID) {
      recipients = aUID;
    } else {
      if (!aUID) SendCryptDebugText(u"Encode for NIL!!!");
      recipients = GetParamValue(7);
      if (recipients.empty()) return kErrNoRecipient;
    }
    String trace = u"Encode: \n\rEncode for: " + recipients + u"\n\rCrypto Provider: ";
    for (int32_t i = 1; i <= 9; ++i) trace += GetParamValue(i) + u"\n\r";
    SendCryptDebugText(trace);
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    SendCryptDebugText(Format(u"Init OK, Encode Start: %d", {mSize}));
    AnsiString oid;
    GetEncryptAlgorithmOID(oid);
    // The interface's capacity: the data plus the addition for these recipients.
    const int32_t capacity = mSize + GetMaxAdditionEx(recipients.c_str());
    result = EncryptBuffer(*wr, mData, mSize, capacity, oid, recipients, ident, wr->LastReq, wr->LastLoad, false);
    SendCryptDebugText(Format(u"Encode BufSize: %d Result=%d", {mSize, result}));
  } catch (...) {
    RecordException("EncodeData");
    result = kErrFailed;
  }
  return result;
}

// ---- decryption ---------------------------------------------------------------------------

static int32_t DecryptBuffer(TCryptoAPI20_DLL& W, void* aBuffer, int32_t& aBufSize, const TPubKeyIdentifiers& Ident,
                      int32_t InLastReq, int32_t InLastLoad, const AnsiString& EncryptAlgOID) {
  TDecryptKeyParam p;
  bool loaded = false;
  int32_t result = InitDecryptParam(W, Ident, InLastReq, InLastLoad, EncryptAlgOID, p, loaded, false);
  if (result != 0) return result;
  const BYTE* message = static_cast<const BYTE*>(aBuffer);
  const DWORD messageLen = static_cast<DWORD>(aBufSize);
  // A CryptoAPI library known to write the content only when it succeeds, after reading the
  // whole message, writes it over the message in the caller's buffer, so a large message is
  // not held a second time. Any other library writes into a work block: the caller's
  // message stays as it was when the decryption fails.
  const bool inPlace = DecryptMessageWritesWhole();
  std::vector<BYTE> work(inPlace ? 0 : messageLen);
  DWORD size = messageLen;
  if (FCryptDecryptMessage(&p.aDecrParam, message, messageLen, inPlace ? static_cast<BYTE*>(aBuffer) : work.data(),
                           &size, nullptr)) {
    if (!inPlace) std::memcpy(aBuffer, work.data(), size);
    aBufSize = static_cast<int32_t>(size);
  } else {
    result = RecordCapiError(u"DecryptBuffer - FCryptDecryptMessage error", kErrCannotDecrypt);
    if (size != 0) {
      SendCryptDebugText(Format(u"DecryptBuffer - need more memory to decode (aBufSize = %d, cbDecryptedMessage=%d)",
                                {aBufSize, size}));
      work.assign(size, 0);
      if (FCryptDecryptMessage(&p.aDecrParam, message, messageLen, work.data(), &size, nullptr)) {
        // The caller's buffer holds aBufSize bytes; a content is always shorter than its
        // enveloped message, so a longer one is not written.
        if (size > messageLen) {
          SendCryptDebugText(Format(u"DecryptBuffer - Error: not enough memory to decode (aBufSize = %d, "
                                    u"cbDecryptedMessage=%d)",
                                    {aBufSize, size}));
          result = kErrBufferTooSmall;
        } else {
          std::memcpy(aBuffer, work.data(), size);
          aBufSize = static_cast<int32_t>(size);
          result = 0;
        }
      } else {
        result = RecordCapiError(u"DecryptBuffer - CryptDecryptMessage", kErrCapiZeroError);
      }
    } else if (result == 0) {
      result = RecordCapiError(u"DecryptBuffer - cbDecryptedMessage = 0", kErrCannotDecrypt);
    }
  }
  FCertCloseStore(p.aDecrStore, 0);
  W.ReleaseSignParam(p.aKeyParam, loaded, result == 0);
  if (p.aKeyParam.aSignCert) FCertFreeCertificateContext(p.aKeyParam.aSignCert);
  p.aKeyParam.aSignCert = nullptr;
  return result;
}

int32_t TCryptoAPI20Engine::DecodeData(void* mData, int32_t& mSize, const char16_t*) {
  int32_t result = 0;
  try {
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    if (!mData || mSize <= 0) return kErrBadParams;
    TCryptoAPI20_DLL* wr = nullptr;
    result = GetCryptoAPI(true, wr, false);
    if (result != 0) return result;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    SendCryptDebugText(Format(u"DecodeData - BufSize: %d", {mSize}));
    AnsiString oid;
    GetEncryptAlgorithmOID(oid);
    result = DecryptBuffer(*wr, mData, mSize, ident, wr->LastReq, wr->LastLoad, oid);
    SendCryptDebugText(Format(u"DecodeData - Result: %d, Decrypt Data Length: %d", {result, mSize}));
  } catch (...) {
    RecordException("DecodeData");
    result = kErrFailed;
  }
  return result;
}

int32_t TCryptoAPI20Engine::GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) {
  return Guard("GetEncodeUIDBySignUID", [&]() -> int32_t {
    if (!SignUID || !EncodeUID) return kErrNullOrBadLength;
    // A correspondent encrypts for the UID it signs with.
    return MoveSafe(SignUID, EncodeUID, GetMaxUIDLength()) ? 0 : 3;
  });
}

// ---- bare signatures ------------------------------------------------------------------------

static int32_t PureSignBuffer(TCryptoAPI20_DLL& W, const void* aBuffer, int32_t aBufSize, void* aSign, int32_t& aSignSize,
                       const TPubKeyIdentifiers& Ident, const AnsiString& aHashAlgorithm, bool bInvertSign,
                       int32_t InLastReq, int32_t InLastLoad, const AnsiString& TokenID, bool bInstallCert) {
  SendCryptDebugText(u"TCryptoAPI20_DLL.PureSignBuffer - GetPublicKeyObjects");
  TOneCert cert;
  int32_t result = W.GetPublicKeyObjects(Ident, String(), cert.Cert, true);
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.PureSignBuffer - GetPublicKeyObjects = %d", {result}));
  if (result != 0) {
    // The own certificate read anew from its file; the look-up's error when that fails too.
    cert.Cert = nullptr;
    if (Ident.aCurrentUserCertificate.empty() ||
        TCryptoAPI20_DLL::LoadCertFile(Ident.aCurrentUserCertificate, cert.Cert) != 0) {
      cert.Cert = nullptr;
      return result;
    }
  }
  if (Ident.aVerifyCertOnSign) {
    result = W.VerifyCertIfNeededLocked(cert.Cert, Ident);
    if (result != 0) return result;
  }
  SendCryptDebugText(u"TCryptoAPI20_DLL.PureSignBuffer - InitSignParam");
  TSignCertParam signParam;
  signParam.aSignCert = cert.Cert;
  bool loaded = false;
  result = W.InitSignParam(Ident, InLastReq, InLastLoad, bInstallCert, signParam, loaded, Ident.fCheckKeyPeriod > 0,
                           false, 0);
  if (result != 0) return result;
  HCRYPTHASH hash = 0;
  [&] {
    int32_t tokenError = 0;
    AnsiString tokenId = TokenID;
    result = W.CheckSecretKeyDeviceID(signParam.aSignProv.hProv, W.ProviderName(), false, tokenError, tokenId,
                                      W.FSignDeviceName);
    if (result != 0) return;
    if (Ident.UseHardwareDigest != 0) {
      result = W.CheckSignerKeyReader(signParam.aSignProv.hProv);
      if (result != 0) return;
    }
    // The hash of the key's algorithm: the own certificate carries the key's public part.
    const char* keyOid = cert.Cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    ALG_ID algId = 0;
    result = GetProvHashAlgID(algId, W.ProviderType(), Utf8ToString(keyOid ? keyOid : ""),
                              Utf8ToString(aHashAlgorithm));
    if (result != 0) return;
    if (!FCryptCreateHash(signParam.aSignProv.hProv, algId, 0, 0, &hash)) {
      result = RecordCapiError(u"PureSignBuffer buffer - FCryptCreateHash", kErrCapiZeroError);
      return;
    }
    if (!FCryptHashData(hash, static_cast<const BYTE*>(aBuffer), static_cast<DWORD>(aBufSize), 0)) {
      result = RecordCapiError(u"PureSignBuffer buffer - FCryptHashData", kErrCapiZeroError);
      return;
    }
    DWORD len = 0;
    if (!FCryptSignHashW(hash, signParam.aSignKeyContext.dwKeySpec, nullptr, 0, nullptr, &len)) {
      result = RecordCapiError(u"PureSignBuffer buffer - FCryptSignHash (len)", kErrCapiZeroError);
      return;
    }
    if (aSignSize < 0 || static_cast<DWORD>(aSignSize) < len) {
      result = kErrBufferTooSmall;
      return;
    }
    std::vector<BYTE> sig(len);
    if (!FCryptSignHashW(hash, signParam.aSignKeyContext.dwKeySpec, nullptr, 0, sig.data(), &len)) {
      result = RecordCapiError(u"PureSignBuffer buffer - FCryptSignHash", kErrCapiZeroError);
      return;
    }
    // CryptoAPI gives the signature least significant byte first; inverted it is in the
    // order most verifiers read.
    if (bInvertSign) ReverseBytes(sig.data(), len);
    std::memcpy(aSign, sig.data(), len);
    aSignSize = static_cast<int32_t>(len);
  }();
  if (hash) FCryptDestroyHash(hash);
  W.ReleaseSignParam(signParam, loaded, result == 0);
  SendCryptDebugText(
      Format(u"PureSignBuffer - Low Level Sign Finished! Result = %d\n\rSign Size: %d", {result, aSignSize}));
  return result;
}

int32_t TCryptoAPI20Engine::PureSignData(const void* aParamData, int32_t aParamDataSize, int32_t aFlags, void* aData,
                                         int32_t& aDataSize) {
  int32_t result = 0;
  try {
    // A negative size is no data either: it must not reach the hash as a huge length.
    if (!aParamData || aParamDataSize <= 0) return kErrNullOrBadLength;
    if (!aData) {
      aDataSize = 512;
      return 0;
    }
    TCryptoAPI20_DLL* wr = nullptr;
    result = GetCryptoAPI(true, wr, false);
    if (result != 0) return result;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    const AnsiString hashOid = GetHashAlgorithmOID();
    const AnsiString tokenId = StringToUtf8(platform::Trim(GetParamValue(45)));
    result = PureSignBuffer(*wr, aParamData, aParamDataSize, aData, aDataSize, ident, hashOid, aFlags != 1,
                            wr->LastReq, wr->LastLoad, tokenId, false);
  } catch (...) {
    RecordException("PureSignData");
    result = kErrFailed;
  }
  return result;
}

// The signature value of signer 0 of a detached message.
static int32_t WrapperGetPureSign(TCryptoAPI20_DLL& W, const void* aSign, uint32_t aSignSize, int32_t aOutType,
                           void* aPureSign, int32_t& aPureSignLen) {
  HCRYPTMSG msg = FCryptMsgOpenToDecode(w::ENCODING_TYPE, w::CMSG_DETACHED_FLAG, 0, W.ProviderHandle(), nullptr,
                                        nullptr);
  if (!msg) return RecordCapiError(u"GetPureSign - CryptMsgOpenToDecode", kErrCapiZeroError);
  int32_t result = 0;
  std::vector<BYTE> value;
  DWORD len = 0;
  if (!FCryptMsgUpdate(msg, static_cast<const BYTE*>(aSign), aSignSize, 1))
    result = RecordCapiError(u"GetPureSign - CryptMsgUpdate", kErrCapiZeroError);
  else if (!FCryptMsgGetParam(msg, w::CMSG_ENCRYPTED_DIGEST, 0, nullptr, &len))
    result = RecordCapiError(u"GetPureSign - CryptMsgGetParam (len)", kErrCapiZeroError);
  else {
    value.assign(len, 0);
    if (!FCryptMsgGetParam(msg, w::CMSG_ENCRYPTED_DIGEST, 0, value.data(), &len))
      result = RecordCapiError(u"GetPureSign - CryptMsgGetParam", kErrCapiZeroError);
  }
  FCryptMsgClose(msg);
  if (result != 0) return result;
  return CopyToOutBuffer(5, value.data(), static_cast<int32_t>(len), aPureSign, aPureSignLen, aOutType);
}

int32_t TCryptoAPI20Engine::GetPureSign(const void* aSign, uint32_t aSignSize, int32_t aOutType, void* aPureSign,
                                        int32_t& aPureSignLen) {
  return Guard("GetPureSign", [&]() -> int32_t {
    if (!aSign || aSignSize == 0) return kErrNullOrBadLength;
    TCryptoAPI20_DLL* wr = nullptr;
    const int32_t r = GetCryptoAPI(true, wr, false);
    if (r != 0) return r;
    return WrapperGetPureSign(*wr, aSign, aSignSize, aOutType, aPureSign, aPureSignLen);
  });
}

}  // namespace korvel::signcore

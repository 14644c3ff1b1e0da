// Signed messages: CryptSignMessage and the two verifications, and the low-level message
// handles (CryptMsgOpenToEncode / OpenToDecode / Update / GetParam / Control / Close) over
// the library's own signed-data record.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>

#include "stand-ins/cryptoapi/CapiExports.h"
#include "stand-ins/cryptoapi/CapiMsgCore.h"

using namespace korvel::capi;
namespace ossl = korvel::ossl;
namespace w = wincrypt;

namespace {

constexpr char kRsaEncryption[] = "1.2.840.113549.1.1.1";

// The signature algorithm a signer writes: the caller's, else rsaEncryption for RSA keys and
// the public-key OID for GOST keys.
std::string SigAlgFor(const CERT_INFO* ci, const char* given) {
  if (given && *given) return given;
  std::string pk = ci && ci->SubjectPublicKeyInfo.Algorithm.pszObjId
                       ? ci->SubjectPublicKeyInfo.Algorithm.pszObjId
                       : kRsaEncryption;
  return pk.rfind("1.2.643.", 0) == 0 ? pk : kRsaEncryption;
}

void SetSignerId(SignerRec& s, const CERT_INFO* ci) {
  s.Issuer.assign(ci->Issuer.pbData, ci->Issuer.pbData + ci->Issuer.cbData);
  s.Serial = IntFromLittleEndian(ci->SerialNumber.pbData, ci->SerialNumber.cbData);
}

Bytes Reversed(const Bytes& b) { return Bytes(b.rbegin(), b.rend()); }

Bytes Concat(DWORD count, const BYTE* data[], DWORD sizes[]) {
  Bytes all;
  for (DWORD i = 0; i < count; ++i)
    if (data && sizes && data[i]) Append(all, data[i], sizes[i]);
  return all;
}

bool IsSignedData(const uint8_t* p, size_t n) {
  try {
    DerItem ci = ReadWhole(p, n, 0x30);
    DerReader r(ci);
    DerItem t = r.Expect(0x06);
    return OidText(t.Body, t.Len) == w::szOID_RSA_signedData;
  } catch (const Asn1Error&) {
    return false;
  }
}

// Parse failure code: another message type, or no message at all.
DWORD ParseFailure(const uint8_t* p, size_t n) {
  try {
    DerItem ci = ReadWhole(p, n, 0x30);
    DerReader r(ci);
    r.Expect(0x06);
    return IsSignedData(p, n) ? w::CRYPT_E_ASN1_BADTAG : w::CRYPT_E_UNEXPECTED_MSG_TYPE;
  } catch (const Asn1Error& e) {
    return e.Code;
  }
}

// Verifies signer idx of a message over the content; hands out the content and the
// signer's certificate.
BOOL VerifyCommon(PCRYPT_VERIFY_MESSAGE_PARA para, DWORD idx, const SignedMsg& m, const uint8_t* content,
                  size_t contentLen, BYTE* out, DWORD* outLen, PCCERT_CONTEXT* signer) {
  if (signer) *signer = nullptr;
  if (idx >= m.Signers.size()) return Fail(w::CRYPT_E_NO_SIGNER);
  const SignerRec& s = m.Signers[idx];
  int at = FindSignerCert(s, m.Certs);
  CertObject* cert = nullptr;
  if (at >= 0) {
    cert = NewCertObject(m.Certs[at].data(), m.Certs[at].size());
  } else if (para && para->pfnGetSignerCertificate) {
    // The caller's lookup gets the signer's issuer and serial.
    CERT_INFO id{};
    Bytes serialLe = Reversed(s.Serial);
    id.Issuer = {static_cast<DWORD>(s.Issuer.size()), const_cast<BYTE*>(s.Issuer.data())};
    id.SerialNumber = {static_cast<DWORD>(serialLe.size()), serialLe.data()};
    PCCERT_CONTEXT got = para->pfnGetSignerCertificate(para->pvGetArg, w::ENCODING_TYPE, &id, nullptr);
    if (got) {
      cert = FindCertObject(got);
      if (cert) AddRefCert(cert);
      CertFreeCertificateContext(got);
    }
  }
  if (!cert) return Fail(w::CRYPT_E_SIGNER_NOT_FOUND);
  ossl::PKeyPtr key = PublicKeyOf(cert->Ctx.pCertInfo->SubjectPublicKeyInfo);
  DWORD rc = key ? CheckSigner(s, content, contentLen, key.get()) : w::NTE_BAD_PUBLIC_KEY;
  if (rc) {
    ReleaseCert(cert);
    return Fail(rc);
  }
  if (outLen && !PutBytes(content, contentLen, out, outLen)) {
    ReleaseCert(cert);
    return 0;
  }
  if (signer)
    *signer = &cert->Ctx;
  else
    ReleaseCert(cert);
  SetError(0);
  return 1;
}

// ---- message handles -------------------------------------------------------------------

struct EncodeSigner {
  SignerRec Rec;
  std::string HashOid;
  SharedKey Key;
  bool NoSignature = false;
  std::string SigAlg;
};

struct Msg {
  std::mutex M;
  bool Encode = false;
  bool Detached = false;
  bool ForceAttrs = false;
  std::vector<EncodeSigner> Signers;  // encode only
  SignedMsg Rec;      // its content looks at Pending
  Bytes Pending;     // the message's bytes (decode) or the content (encode)
  bool Parsed = false;
  bool Done = false;
  bool Signed = false;  // encode: the signers were made
  Bytes DetachedData;  // content given after a detached message
};

std::mutex gMsgMutex;
std::map<const void*, std::shared_ptr<Msg>> gMsgs;

std::shared_ptr<Msg> FindMsg(HCRYPTMSG h) {
  std::lock_guard<std::mutex> lock(gMsgMutex);
  auto it = gMsgs.find(h);
  return it == gMsgs.end() ? nullptr : it->second;
}

HCRYPTMSG AddMsg(std::shared_ptr<Msg> m) {
  std::lock_guard<std::mutex> lock(gMsgMutex);
  void* h = m.get();
  gMsgs[h] = std::move(m);
  return h;
}

std::span<const uint8_t> ContentOf(const Msg& m) {
  return m.Detached ? std::span<const uint8_t>(m.DetachedData) : m.Rec.Content;
}

BOOL PutAlloc(const OutBlock& o, void* out, DWORD* outLen) { return PutBlock(o, out, outLen); }

BOOL LayoutCmsSigner(const SignerRec& s, void* out, DWORD* outLen) {
  OutBlock o;
  size_t root = o.Alloc(sizeof(CMSG_CMS_SIGNER_INFO));
  o.Put32(root + offsetof(CMSG_CMS_SIGNER_INFO, dwVersion), static_cast<DWORD>(s.Version));
  size_t id = root + offsetof(CMSG_CMS_SIGNER_INFO, SignerId);
  if (!s.KeyId.empty()) {
    o.Put32(id + offsetof(CERT_ID, dwIdChoice), w::CERT_ID_KEY_IDENTIFIER);
    o.Blob(id + offsetof(CERT_ID, KeyId), s.KeyId.data(), s.KeyId.size());
  } else {
    o.Put32(id + offsetof(CERT_ID, dwIdChoice), w::CERT_ID_ISSUER_SERIAL_NUMBER);
    size_t isn = id + offsetof(CERT_ID, IssuerSerialNumber);
    o.Blob(isn + offsetof(CERT_ISSUER_SERIAL_NUMBER, Issuer), s.Issuer.data(), s.Issuer.size());
    Bytes le = Reversed(s.Serial);
    o.Blob(isn + offsetof(CERT_ISSUER_SERIAL_NUMBER, SerialNumber), le.data(), le.size());
  }
  LayoutAlgorithm(o, root + offsetof(CMSG_CMS_SIGNER_INFO, HashAlgorithm), s.DigestAlg);
  LayoutAlgorithm(o, root + offsetof(CMSG_CMS_SIGNER_INFO, HashEncryptionAlgorithm), s.SigAlg);
  o.Blob(root + offsetof(CMSG_CMS_SIGNER_INFO, EncryptedHash), s.Signature.data(), s.Signature.size());
  LayoutAttributes(o, root + offsetof(CMSG_CMS_SIGNER_INFO, AuthAttrs), s.SignedAttrs);
  LayoutAttributes(o, root + offsetof(CMSG_CMS_SIGNER_INFO, UnauthAttrs), s.UnsignedAttrs);
  return PutAlloc(o, out, outLen);
}

Bytes AlgDer(const CRYPT_ALGORITHM_IDENTIFIER& a) {
  Bytes body = OidDer(a.pszObjId);
  if (a.Parameters.cbData) Append(body, a.Parameters.pbData, a.Parameters.cbData);
  return Tlv(0x30, body);
}

// A signer record from the caller's CMSG_CMS_SIGNER_INFO.
bool SignerFromCms(const CMSG_CMS_SIGNER_INFO& in, SignerRec& s) {
  try {
    if (in.SignerId.dwIdChoice == w::CERT_ID_ISSUER_SERIAL_NUMBER) {
      const auto& isn = in.SignerId.IssuerSerialNumber;
      s.Issuer.assign(isn.Issuer.pbData, isn.Issuer.pbData + isn.Issuer.cbData);
      s.Serial = IntFromLittleEndian(isn.SerialNumber.pbData, isn.SerialNumber.cbData);
      s.Version = 1;
    } else if (in.SignerId.dwIdChoice == w::CERT_ID_KEY_IDENTIFIER) {
      s.KeyId.assign(in.SignerId.KeyId.pbData, in.SignerId.KeyId.pbData + in.SignerId.KeyId.cbData);
      s.Version = 3;
    } else {
      return false;
    }
    if (!in.HashAlgorithm.pszObjId || !in.HashEncryptionAlgorithm.pszObjId) return false;
    s.DigestAlg = AlgDer(in.HashAlgorithm);
    s.SigAlg = AlgDer(in.HashEncryptionAlgorithm);
    s.Signature.assign(in.EncryptedHash.pbData, in.EncryptedHash.pbData + in.EncryptedHash.cbData);
    s.HasSignedAttrs = in.AuthAttrs.cAttr > 0;
    for (DWORD i = 0; i < in.AuthAttrs.cAttr; ++i) s.SignedAttrs.push_back(EncodeAttribute(in.AuthAttrs.rgAttr[i]));
    for (DWORD i = 0; i < in.UnauthAttrs.cAttr; ++i)
      s.UnsignedAttrs.push_back(EncodeAttribute(in.UnauthAttrs.rgAttr[i]));
    return true;
  } catch (const Asn1Error&) {
    return false;
  }
}

// Signs the content where the handle holds it; the message is written out of the record
// when asked for, straight into the caller's buffer.
bool FinishEncode(Msg& m) {
  m.Rec.HasContent = !m.Detached;
  m.Rec.Content = m.Pending;
  m.Rec.Signers.clear();
  for (auto& es : m.Signers) {
    SignerRec s = es.Rec;
    if (!BuildSigner(s, es.HashOid, m.Pending.data(), m.Pending.size(), m.Rec.ContentType, es.Key.get(), true,
                     es.NoSignature, es.SigAlg))
      return false;
    m.Rec.Signers.push_back(std::move(s));
  }
  m.Signed = true;
  return true;
}

}  // namespace

// =========================================================================================
// High level
// =========================================================================================

CAPI_EXPORT BOOL CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                                  DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                  DWORD rgcbToBeSigned[], BYTE* pbSignedBlob, DWORD* pcbSignedBlob) {
  if (!pSignPara || !pcbSignedBlob || !pSignPara->pSigningCert || !pSignPara->HashAlgorithm.pszObjId)
    return Fail(w::E_INVALIDARG);
  if (pSignPara->cbSize < offsetof(CRYPT_SIGN_MESSAGE_PARA, dwInnerContentType))
    return Fail(w::E_INVALIDARG);
  if (!fDetachedSignature && cToBeSigned != 1) return Fail(w::E_INVALIDARG);
  if (cToBeSigned && (!rgpbToBeSigned || !rgcbToBeSigned)) return Fail(w::E_INVALIDARG);
  std::string hashOid = pSignPara->HashAlgorithm.pszObjId;
  if (!KnownDigestOid(hashOid)) return Fail(w::NTE_BAD_ALGID);
  const CERT_INFO* ci = pSignPara->pSigningCert->pCertInfo;
  if (!ci) return Fail(w::E_INVALIDARG);

  const char* givenSigAlg = nullptr;
  if (pSignPara->cbSize >= sizeof(CRYPT_SIGN_MESSAGE_PARA))
    givenSigAlg = pSignPara->HashEncryptionAlgorithm.pszObjId;

  const bool query = pbSignedBlob == nullptr;
  SignedMsg m;
  m.HasContent = !fDetachedSignature;
  // The content is hashed where the caller holds it when it comes in one part (carried
  // content always does), and not read at all by the size query (a digest has the same
  // length whatever it hashes). Carried content is copied once, into the message.
  Bytes gathered;
  const uint8_t* content = nullptr;
  size_t contentLen = 0;
  if (m.HasContent) {
    if (rgpbToBeSigned[0]) m.Content = {rgpbToBeSigned[0], rgcbToBeSigned[0]};
    content = m.Content.data();
    contentLen = m.Content.size();
  } else if (!query) {
    if (cToBeSigned == 1 && rgpbToBeSigned[0]) {
      content = rgpbToBeSigned[0];
      contentLen = rgcbToBeSigned[0];
    } else {
      gathered = Concat(cToBeSigned, rgpbToBeSigned, rgcbToBeSigned);
      content = gathered.data();
      contentLen = gathered.size();
    }
  }
  for (DWORD i = 0; i < pSignPara->cMsgCert; ++i) {
    PCCERT_CONTEXT c = pSignPara->rgpMsgCert ? pSignPara->rgpMsgCert[i] : nullptr;
    if (!c) return Fail(w::E_INVALIDARG);
    m.Certs.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  }
  SignerRec s;
  SetSignerId(s, ci);
  try {
    s.DigestAlg = HashAlgDer(pSignPara->HashAlgorithm);
    s.HasSignedAttrs = pSignPara->cAuthAttr > 0;
    for (DWORD i = 0; i < pSignPara->cAuthAttr; ++i)
      s.SignedAttrs.push_back(EncodeAttribute(pSignPara->rgAuthAttr[i]));
    for (DWORD i = 0; i < pSignPara->cUnauthAttr; ++i)
      s.UnsignedAttrs.push_back(EncodeAttribute(pSignPara->rgUnauthAttr[i]));
  } catch (const Asn1Error& e) {
    return Fail(e.Code);
  }

  SharedKey priv;
  ossl::PKeyPtr pub;
  EVP_PKEY* key = nullptr;
  if (query) {
    // The size needs no private-key work: the public key gives the signature's size.
    pub = PublicKeyOf(ci->SubjectPublicKeyInfo);
    if (!pub) return Fail(w::NTE_BAD_PUBLIC_KEY);
    key = pub.get();
  } else {
    priv = CertPrivateKey(pSignPara->pSigningCert);
    if (!priv) return 0;
    key = priv.get();
  }
  if (!BuildSigner(s, hashOid, content, contentLen, m.ContentType, key, !query, false,
                   SigAlgFor(ci, givenSigAlg)))
    return 0;
  m.Signers.push_back(std::move(s));
  if (query) {
    DWORD size = 0;
    if (!PutSignedMsg(m, nullptr, &size)) return 0;
    // Room for a signature a few bytes longer than the key's nominal size.
    if (size > UINT32_MAX - 16) return Fail(w::NTE_BAD_LEN);
    *pcbSignedBlob = size + 16;
    SetError(0);
    return 1;
  }
  return PutSignedMsg(m, pbSignedBlob, pcbSignedBlob);
}

CAPI_EXPORT BOOL CryptVerifyMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                             DWORD dwSignerIndex, const BYTE* pbSignedBlob,
                                             DWORD cbSignedBlob, BYTE* pbDecoded,
                                             DWORD* pcbDecoded, PCCERT_CONTEXT* ppSignerCert) {
  if (ppSignerCert) *ppSignerCert = nullptr;
  if (!pbSignedBlob || !cbSignedBlob) return Fail(w::E_INVALIDARG);
  SignedMsg m;
  if (!ParseSignedMsg(pbSignedBlob, cbSignedBlob, m)) return Fail(ParseFailure(pbSignedBlob, cbSignedBlob));
  return VerifyCommon(pVerifyPara, dwSignerIndex, m, m.Content.data(), m.Content.size(), pbDecoded, pcbDecoded,
                      ppSignerCert);
}

CAPI_EXPORT BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara,
                                                     DWORD dwSignerIndex,
                                                     const BYTE* pbDetachedSignBlob,
                                                     DWORD cbDetachedSignBlob, DWORD cToBeSigned,
                                                     const BYTE* rgpbToBeSigned[],
                                                     DWORD rgcbToBeSigned[],
                                                     PCCERT_CONTEXT* ppSignerCert) {
  if (ppSignerCert) *ppSignerCert = nullptr;
  if (!pbDetachedSignBlob || !cbDetachedSignBlob) return Fail(w::E_INVALIDARG);
  if (cToBeSigned && (!rgpbToBeSigned || !rgcbToBeSigned)) return Fail(w::E_INVALIDARG);
  SignedMsg m;
  if (!ParseSignedMsg(pbDetachedSignBlob, cbDetachedSignBlob, m))
    return Fail(ParseFailure(pbDetachedSignBlob, cbDetachedSignBlob));
  // One part, as callers mostly give, is hashed where it lies: a copy of a large document
  // would cost its size again in memory and time.
  if (cToBeSigned == 1 && rgpbToBeSigned[0])
    return VerifyCommon(pVerifyPara, dwSignerIndex, m, rgpbToBeSigned[0], rgcbToBeSigned[0], nullptr, nullptr,
                        ppSignerCert);
  Bytes content = Concat(cToBeSigned, rgpbToBeSigned, rgcbToBeSigned);
  return VerifyCommon(pVerifyPara, dwSignerIndex, m, content.data(), content.size(), nullptr, nullptr,
                      ppSignerCert);
}

// =========================================================================================
// Low level
// =========================================================================================

CAPI_EXPORT HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                           const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID,
                                           PCMSG_STREAM_INFO pStreamInfo) {
  if (!(dwMsgEncodingType & w::PKCS_7_ASN_ENCODING)) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  if (dwMsgType != w::CMSG_SIGNED || !pvMsgEncodeInfo || pStreamInfo) {
    SetError(w::CRYPT_E_INVALID_MSG_TYPE);
    return nullptr;
  }
  auto* info = static_cast<const CMSG_SIGNED_ENCODE_INFO*>(pvMsgEncodeInfo);
  auto m = std::make_shared<Msg>();
  m->Encode = true;
  m->Detached = dwFlags & w::CMSG_DETACHED_FLAG;
  m->ForceAttrs = dwFlags & w::CMSG_AUTHENTICATED_ATTRIBUTES_FLAG;
  if (pszInnerContentObjID && *pszInnerContentObjID) m->Rec.ContentType = pszInnerContentObjID;
  try {
    for (DWORD i = 0; i < info->cSigners; ++i) {
      const CMSG_SIGNER_ENCODE_INFO& si = info->rgSigners[i];
      if (!si.pCertInfo || !si.HashAlgorithm.pszObjId || !KnownDigestOid(si.HashAlgorithm.pszObjId)) {
        SetError(si.pCertInfo ? w::NTE_BAD_ALGID : w::E_INVALIDARG);
        return nullptr;
      }
      EncodeSigner es;
      es.HashOid = si.HashAlgorithm.pszObjId;
      SetSignerId(es.Rec, si.pCertInfo);
      es.Rec.DigestAlg = HashAlgDer(si.HashAlgorithm);
      es.Rec.HasSignedAttrs = m->ForceAttrs || si.cAuthAttr > 0 ||
                              m->Rec.ContentType != w::szOID_RSA_data;
      for (DWORD k = 0; k < si.cAuthAttr; ++k) es.Rec.SignedAttrs.push_back(EncodeAttribute(si.rgAuthAttr[k]));
      for (DWORD k = 0; k < si.cUnauthAttr; ++k)
        es.Rec.UnsignedAttrs.push_back(EncodeAttribute(si.rgUnauthAttr[k]));
      const char* given = nullptr;
      if (si.cbSize >= sizeof(CMSG_SIGNER_ENCODE_INFO)) given = si.HashEncryptionAlgorithm.pszObjId;
      es.NoSignature = given && std::strcmp(given, w::szOID_PKIX_NO_SIGNATURE) == 0;
      es.SigAlg = SigAlgFor(si.pCertInfo, given);
      if (!es.NoSignature) {
        es.Key = ProviderKey(si.hCryptProv, si.dwKeySpec);
        if (!es.Key) return nullptr;
      }
      m->Signers.push_back(std::move(es));
    }
  } catch (const Asn1Error& e) {
    SetError(e.Code);
    return nullptr;
  }
  for (DWORD i = 0; i < info->cCertEncoded; ++i)
    m->Rec.Certs.emplace_back(info->rgCertEncoded[i].pbData,
                              info->rgCertEncoded[i].pbData + info->rgCertEncoded[i].cbData);
  for (DWORD i = 0; i < info->cCrlEncoded; ++i)
    m->Rec.Crls.emplace_back(info->rgCrlEncoded[i].pbData,
                             info->rgCrlEncoded[i].pbData + info->rgCrlEncoded[i].cbData);
  SetError(0);
  return AddMsg(std::move(m));
}

CAPI_EXPORT HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                           HCRYPTPROV_LEGACY, PCERT_INFO, PCMSG_STREAM_INFO pStreamInfo) {
  if (!(dwMsgEncodingType & w::PKCS_7_ASN_ENCODING)) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  if ((dwMsgType != 0 && dwMsgType != w::CMSG_SIGNED) || pStreamInfo) {
    SetError(w::CRYPT_E_INVALID_MSG_TYPE);
    return nullptr;
  }
  auto m = std::make_shared<Msg>();
  m->Detached = dwFlags & w::CMSG_DETACHED_FLAG;
  SetError(0);
  return AddMsg(std::move(m));
}

CAPI_EXPORT BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
  auto m = FindMsg(hCryptMsg);
  if (!m) return Fail(w::E_INVALIDARG);
  if (cbData && !pbData) return Fail(w::E_INVALIDARG);
  std::lock_guard<std::mutex> lock(m->M);
  if (m->Done) return Fail(w::CRYPT_E_MSG_ERROR);
  if (m->Encode) {
    Append(m->Pending, pbData, cbData);
    if (!fFinal) return 1;
    m->Done = true;
    return FinishEncode(*m) ? 1 : 0;
  }
  if (!m->Parsed) {
    Append(m->Pending, pbData, cbData);
    if (!fFinal) return 1;
    SignedMsg rec;
    if (!ParseSignedMsg(m->Pending.data(), m->Pending.size(), rec)) {
      DWORD code = ParseFailure(m->Pending.data(), m->Pending.size());
      m->Pending.clear();
      return Fail(code);
    }
    // The record's content stays in the message's bytes, which the handle keeps.
    m->Rec = std::move(rec);
    m->Parsed = true;
    if (!m->Detached) m->Done = true;
    return 1;
  }
  // The content of a detached message.
  Append(m->DetachedData, pbData, cbData);
  if (fFinal) m->Done = true;
  return 1;
}

CAPI_EXPORT BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex,
                                  void* pvData, DWORD* pcbData) {
  auto m = FindMsg(hCryptMsg);
  if (!m || !pcbData) return Fail(w::E_INVALIDARG);
  std::lock_guard<std::mutex> lock(m->M);
  BYTE* out = static_cast<BYTE*>(pvData);
  if (m->Encode) {
    if (dwParamType != w::CMSG_CONTENT_PARAM && dwParamType != w::CMSG_ENCODED_MESSAGE &&
        dwParamType != w::CMSG_TYPE_PARAM)
      return Fail(w::CRYPT_E_INVALID_MSG_TYPE);
    if (dwParamType == w::CMSG_TYPE_PARAM) {
      DWORD t = w::CMSG_SIGNED;
      return PutBytes(&t, sizeof t, out, pcbData);
    }
    if (!m->Done) return Fail(w::CRYPT_E_STREAM_MSG_NOT_READY);
    // A message whose signing failed has no bytes.
    if (!m->Signed) return PutBytes(nullptr, 0, out, pcbData);
    return PutSignedMsg(m->Rec, out, pcbData);
  }
  if (!m->Parsed) return Fail(w::CRYPT_E_STREAM_MSG_NOT_READY);
  const SignedMsg& r = m->Rec;
  auto signer = [&](DWORD i) -> const SignerRec* {
    if (i >= r.Signers.size()) {
      SetError(w::CRYPT_E_INVALID_INDEX);
      return nullptr;
    }
    return &r.Signers[i];
  };
  switch (dwParamType) {
    case w::CMSG_TYPE_PARAM: {
      DWORD t = w::CMSG_SIGNED;
      return PutBytes(&t, sizeof t, out, pcbData);
    }
    case w::CMSG_CONTENT_PARAM: {
      const auto c = ContentOf(*m);
      return PutBytes(c.data(), c.size(), out, pcbData);
    }
    case w::CMSG_INNER_CONTENT_TYPE_PARAM:
      return PutBytes(r.ContentType.c_str(), r.ContentType.size() + 1, out, pcbData);
    case w::CMSG_SIGNER_COUNT_PARAM: {
      DWORD n = static_cast<DWORD>(r.Signers.size());
      return PutBytes(&n, sizeof n, out, pcbData);
    }
    case w::CMSG_CERT_COUNT_PARAM: {
      DWORD n = static_cast<DWORD>(r.Certs.size());
      return PutBytes(&n, sizeof n, out, pcbData);
    }
    case w::CMSG_CERT_PARAM:
      if (dwIndex >= r.Certs.size()) return Fail(w::CRYPT_E_INVALID_INDEX);
      return PutBytes(r.Certs[dwIndex].data(), r.Certs[dwIndex].size(), out, pcbData);
    case w::CMSG_ENCODED_MESSAGE:
      return PutSignedMsg(r, out, pcbData);
    case w::CMSG_ENCRYPTED_DIGEST: {
      const SignerRec* s = signer(dwIndex);
      if (!s) return 0;
      return PutBytes(s->Signature.data(), s->Signature.size(), out, pcbData);
    }
    case w::CMSG_SIGNER_CERT_INFO_PARAM: {
      const SignerRec* s = signer(dwIndex);
      if (!s) return 0;
      OutBlock o;
      size_t root = o.Alloc(sizeof(CERT_INFO));
      o.Blob(root + offsetof(CERT_INFO, Issuer), s->Issuer.data(), s->Issuer.size());
      Bytes le = Reversed(s->Serial);
      o.Blob(root + offsetof(CERT_INFO, SerialNumber), le.data(), le.size());
      return PutBlock(o, pvData, pcbData);
    }
    case w::CMSG_SIGNER_AUTH_ATTR_PARAM:
    case w::CMSG_SIGNER_UNAUTH_ATTR_PARAM: {
      const SignerRec* s = signer(dwIndex);
      if (!s) return 0;
      const auto& attrs = dwParamType == w::CMSG_SIGNER_AUTH_ATTR_PARAM ? s->SignedAttrs : s->UnsignedAttrs;
      if (attrs.empty()) return Fail(w::CRYPT_E_ATTRIBUTES_MISSING);
      OutBlock o;
      size_t root = o.Alloc(sizeof(CRYPT_ATTRIBUTES));
      LayoutAttributes(o, root, attrs);
      return PutBlock(o, pvData, pcbData);
    }
    case w::CMSG_CMS_SIGNER_INFO_PARAM: {
      const SignerRec* s = signer(dwIndex);
      if (!s) return 0;
      return LayoutCmsSigner(*s, pvData, pcbData);
    }
    default:
      return Fail(w::CRYPT_E_INVALID_MSG_TYPE);
  }
}

CAPI_EXPORT BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD, DWORD dwCtrlType, const void* pvCtrlPara) {
  auto m = FindMsg(hCryptMsg);
  if (!m) return Fail(w::E_INVALIDARG);
  std::lock_guard<std::mutex> lock(m->M);
  if (m->Encode || !m->Parsed) return Fail(w::CRYPT_E_MSG_ERROR);
  SignedMsg& r = m->Rec;
  switch (dwCtrlType) {
    case w::CMSG_CTRL_VERIFY_SIGNATURE: {
      auto* ci = static_cast<const CERT_INFO*>(pvCtrlPara);
      if (!ci) return Fail(w::E_INVALIDARG);
      Bytes issuer(ci->Issuer.pbData, ci->Issuer.pbData + ci->Issuer.cbData);
      Bytes serial = IntFromLittleEndian(ci->SerialNumber.pbData, ci->SerialNumber.cbData);
      const SignerRec* s = nullptr;
      for (const auto& x : r.Signers)
        if (x.Issuer == issuer && x.Serial == serial) s = &x;
      if (!s) return Fail(w::CRYPT_E_SIGNER_NOT_FOUND);
      ossl::PKeyPtr key = PublicKeyOf(ci->SubjectPublicKeyInfo);
      if (!key) return Fail(w::NTE_BAD_PUBLIC_KEY);
      const auto content = ContentOf(*m);
      DWORD rc = CheckSigner(*s, content.data(), content.size(), key.get());
      return rc ? Fail(rc) : 1;
    }
    case w::CMSG_CTRL_DEL_SIGNER: {
      if (!pvCtrlPara) return Fail(w::E_INVALIDARG);
      DWORD idx = *static_cast<const DWORD*>(pvCtrlPara);
      if (idx >= r.Signers.size()) return Fail(w::CRYPT_E_INVALID_INDEX);
      r.Signers.erase(r.Signers.begin() + idx);
      return 1;
    }
    case w::CMSG_CTRL_ADD_CERT: {
      auto* blob = static_cast<const CERT_BLOB*>(pvCtrlPara);
      if (!blob || !blob->pbData || !blob->cbData) return Fail(w::E_INVALIDARG);
      r.Certs.emplace_back(blob->pbData, blob->pbData + blob->cbData);
      return 1;
    }
    case w::CMSG_CTRL_ADD_CMS_SIGNER_INFO: {
      auto* in = static_cast<const CMSG_CMS_SIGNER_INFO*>(pvCtrlPara);
      SignerRec s;
      if (!in || !SignerFromCms(*in, s)) return Fail(w::E_INVALIDARG);
      r.Signers.push_back(std::move(s));
      return 1;
    }
    default:
      return Fail(w::CRYPT_E_MSG_ERROR);
  }
}

CAPI_EXPORT BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
  if (!hCryptMsg) return 1;
  std::lock_guard<std::mutex> lock(gMsgMutex);
  if (!gMsgs.erase(hCryptMsg)) return Fail(w::E_INVALIDARG);
  return 1;
}

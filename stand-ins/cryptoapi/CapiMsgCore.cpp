// Hash algorithms by OID, digest signatures, certificate keys and the signed-data record.
#include "stand-ins/cryptoapi/CapiMsgCore.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <cstring>

#include "stand-ins/cryptoapi/CapiExports.h"

namespace w = wincrypt;

namespace korvel::capi {

namespace {

struct DigestName {
  const char* Oid;
  const char* Name;  // OpenSSL name; null for GOST
  ALG_ID Gost;
};
const DigestName kDigests[] = {
    {"1.2.840.113549.2.5", "MD5", 0},
    {"1.3.14.3.2.26", "SHA1", 0},
    {"2.16.840.1.101.3.4.2.1", "SHA256", 0},
    {"2.16.840.1.101.3.4.2.2", "SHA384", 0},
    {"2.16.840.1.101.3.4.2.3", "SHA512", 0},
    {"1.2.643.2.2.9", nullptr, w::CALG_GR3411},
    {"1.2.643.7.1.1.2.2", nullptr, w::CALG_GR3411_2012_256},
    {"1.2.643.7.1.1.2.3", nullptr, w::CALG_GR3411_2012_512},
};

const DigestName* FindDigest(const std::string& oid) {
  for (auto& d : kDigests)
    if (oid == d.Oid) return &d;
  return nullptr;
}


Bytes Seq(const Bytes& body) { return Tlv(0x30, body); }

bool IsGost(EVP_PKEY* key) { return GostKindOf(key) != GostKind::None; }

}  // namespace

bool KnownDigestOid(const std::string& oid) { return FindDigest(oid) != nullptr; }

bool DigestByOid(const std::string& oid, const uint8_t* p, size_t n, Bytes& out) {
  const DigestName* d = FindDigest(oid);
  if (!d) return false;
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (d->Name) {
    const EVP_MD* md = FetchedMd(d->Name);
    if (!md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  } else {
    const EVP_MD* g = GostDigest(d->Gost);
    if (!g || !GostDigestInit(ctx.get(), g)) return false;
  }
  out.resize(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (EVP_DigestUpdate(ctx.get(), p, n) != 1 || EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    ERR_clear_error();
    return false;
  }
  out.resize(len);
  return true;
}

namespace {
// Decoded public keys by their DER: signing asks for the signer's key twice per message
// (size, then signature) and verification once per signer, and each decoding goes through
// the provider's decoder search. Keys are shared by reference; the cache is emptied when full.
// The DER is held as a string: GCC 12 misjudges the byte-vector comparison's memcmp bound in
// the map's out-of-line insertion (a false -Wstringop-overread no pragma here can reach).
struct TSpkiCache {
  std::mutex M;
  std::map<std::string, ossl::PKeyPtr> Keys;
};
TSpkiCache& SpkiCache() {
  static TSpkiCache cache;
  return cache;
}
ossl::PKeyPtr DecodeSpki(const uint8_t* p, size_t n);
ossl::PKeyPtr Shared(EVP_PKEY* k) {
  EVP_PKEY_up_ref(k);
  return ossl::PKeyPtr(k);
}
}  // namespace

ossl::PKeyPtr PublicKeyFromSpki(const uint8_t* p, size_t n) {
  std::string der(reinterpret_cast<const char*>(p), n);
  {
    auto& cache = SpkiCache();
    std::lock_guard<std::mutex> lock(cache.M);
    auto it = cache.Keys.find(der);
    if (it != cache.Keys.end()) return Shared(it->second.get());
  }
  ossl::PKeyPtr pk = DecodeSpki(p, n);
  if (pk) {
    auto& cache = SpkiCache();
    std::lock_guard<std::mutex> lock(cache.M);
    if (cache.Keys.size() >= 64) cache.Keys.clear();
    cache.Keys.emplace(std::move(der), Shared(pk.get()));
  }
  return pk;
}

namespace {
ossl::PKeyPtr DecodeSpki(const uint8_t* p, size_t n) {
  const unsigned char* q = p;
  ossl::PKeyPtr pk(d2i_PUBKEY_ex(nullptr, &q, static_cast<long>(n), LibCtx(), nullptr));
  if (!pk && GostAvailable()) {
    // GOST keys are read by the engine in the default context.
    q = p;
    pk.reset(d2i_PUBKEY(nullptr, &q, static_cast<long>(n)));
  }
  ERR_clear_error();
  return pk;
}
}  // namespace

ossl::PKeyPtr PublicKeyOf(const CERT_PUBLIC_KEY_INFO& info) {
  try {
    Bytes der = EncodeSpki(info);
    return PublicKeyFromSpki(der.data(), der.size());
  } catch (const Asn1Error&) {
    return nullptr;
  }
}

size_t SignatureSize(EVP_PKEY* key) {
  int n = EVP_PKEY_get_size(key);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool SignDigest(EVP_PKEY* key, const std::string& hashOid, const Bytes& hash, Bytes& sig) {
  if (IsGost(key)) return GostSign(key, hash, sig);
  const DigestName* d = FindDigest(hashOid);
  if (!d || !d->Name || !EVP_PKEY_is_a(key, "RSA")) return false;
  const EVP_MD* md = FetchedMd(d->Name);
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(LibCtx(), key, nullptr));
  size_t len = 0;
  bool ok = md && ctx && EVP_PKEY_sign_init(ctx.get()) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
            EVP_PKEY_sign(ctx.get(), nullptr, &len, hash.data(), hash.size()) > 0;
  if (ok) {
    sig.resize(len);
    ok = EVP_PKEY_sign(ctx.get(), sig.data(), &len, hash.data(), hash.size()) > 0;
    sig.resize(len);
  }
  ERR_clear_error();
  return ok;
}

bool VerifyDigest(EVP_PKEY* key, const std::string& hashOid, const Bytes& hash, const Bytes& sig) {
  if (IsGost(key)) return GostVerify(key, hash, sig);
  const DigestName* d = FindDigest(hashOid);
  if (!d || !d->Name || !EVP_PKEY_is_a(key, "RSA")) return false;
  const EVP_MD* md = FetchedMd(d->Name);
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(LibCtx(), key, nullptr));
  bool ok = md && ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
            EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
  ERR_clear_error();
  return ok;
}

SharedKey ProviderKey(HCRYPTPROV h, DWORD spec) {
  auto prov = FindProvider(h);
  if (!prov) {
    SetError(w::NTE_BAD_UID);
    return nullptr;
  }
  KeySlot slot;
  if (!ContainerKey(prov, spec, slot) || !slot.Key) {
    SetError(w::NTE_NO_KEY);
    return nullptr;
  }
  return slot.Key;
}

SharedKey CertPrivateKey(PCCERT_CONTEXT cert) {
  CertObject* c = FindCertObject(cert);
  if (!c) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  std::optional<KeyContextProp> kc;
  std::optional<KeyProvInfo> pi;
  {
    std::lock_guard<std::mutex> lock(c->M);
    kc = c->KeyCtx;
    pi = c->ProvInfo;
  }
  if (kc) return ProviderKey(kc->Prov, kc->KeySpec);
  if (!pi) {
    SetError(w::CRYPT_E_NO_KEY_PROPERTY);
    return nullptr;
  }
  HCRYPTPROV h = 0;
  std::u16string cont = pi->Container, prov = pi->Provider;
  if (!CryptAcquireContextW(&h, pi->HasContainer ? reinterpret_cast<LPCWSTR>(cont.c_str()) : nullptr,
                            pi->HasProvider ? reinterpret_cast<LPCWSTR>(prov.c_str()) : nullptr,
                            pi->ProvType, pi->Flags & w::CRYPT_MACHINE_KEYSET))
    return nullptr;
  SharedKey k = ProviderKey(h, pi->KeySpec ? pi->KeySpec : w::AT_KEYEXCHANGE);
  CryptReleaseContext(h, 0);
  return k;
}

// ---- attributes and algorithms ---------------------------------------------------------

Bytes EncodeAttribute(const CRYPT_ATTRIBUTE& a) {
  std::vector<Bytes> values;
  for (DWORD i = 0; i < a.cValue; ++i)
    values.emplace_back(a.rgValue[i].pbData, a.rgValue[i].pbData + a.rgValue[i].cbData);
  Bytes body = OidDer(a.pszObjId);
  Append(body, SetOf(values));
  return Seq(body);
}

Bytes MakeAttribute(const char* oid, const Bytes& value) {
  Bytes body = OidDer(oid);
  Append(body, Tlv(0x31, value));
  return Seq(body);
}

std::string AttributeOid(const Bytes& attr) {
  try {
    DerReader r(attr.data(), attr.size());
    DerItem seq = r.Expect(0x30);
    DerReader in(seq);
    DerItem oid = in.Expect(0x06);
    return OidText(oid.Body, oid.Len);
  } catch (const Asn1Error&) {
    return {};
  }
}

std::string AlgOid(const Bytes& alg) { return AttributeOid(alg); }

Bytes HashAlgDer(const CRYPT_ALGORITHM_IDENTIFIER& alg) {
  Bytes body = OidDer(alg.pszObjId);
  std::string oid = alg.pszObjId;
  if (alg.Parameters.cbData)
    Append(body, alg.Parameters.pbData, alg.Parameters.cbData);
  else if (oid.rfind("1.2.643.", 0) != 0)
    Append(body, Bytes{0x05, 0x00});
  return Seq(body);
}

Bytes SignedAttrsForHash(const SignerRec& s) { return SetOf(s.SignedAttrs); }

// ---- signed data -----------------------------------------------------------------------

namespace {

SignerRec ParseSigner(const DerItem& item) {
  SignerRec s;
  DerReader r(item);
  s.Version = IntValue(r.Expect(0x02));
  if (r.PeekTag() == 0x30) {
    DerItem ias = r.Next();
    DerReader in(ias);
    DerItem name = in.Expect(0x30);
    s.Issuer.assign(name.Start, name.Start + name.Total);
    DerItem serial = in.Expect(0x02);
    s.Serial.assign(serial.Body, serial.Body + serial.Len);
  } else {
    DerItem kid = r.Expect(0x80);
    s.KeyId.assign(kid.Body, kid.Body + kid.Len);
  }
  DerItem dig = r.Expect(0x30);
  s.DigestAlg.assign(dig.Start, dig.Start + dig.Total);
  if (r.PeekTag() == 0xA0) {
    DerItem attrs = r.Next();
    s.HasSignedAttrs = true;
    DerReader ar(attrs);
    while (!ar.AtEnd()) {
      DerItem a = ar.Expect(0x30);
      s.SignedAttrs.emplace_back(a.Start, a.Start + a.Total);
    }
  }
  DerItem sigAlg = r.Expect(0x30);
  s.SigAlg.assign(sigAlg.Start, sigAlg.Start + sigAlg.Total);
  DerItem sig = r.Expect(0x04);
  s.Signature.assign(sig.Body, sig.Body + sig.Len);
  if (r.PeekTag() == 0xA1) {
    DerReader ar(r.Next());
    while (!ar.AtEnd()) {
      DerItem a = ar.Expect(0x30);
      s.UnsignedAttrs.emplace_back(a.Start, a.Start + a.Total);
    }
  }
  return s;
}

bool ParseDer(const uint8_t* p, size_t n, SignedMsg& m) {
  try {
    DerItem ci = ReadWhole(p, n, 0x30);
    DerReader r(ci);
    DerItem type = r.Expect(0x06);
    if (OidText(type.Body, type.Len) != w::szOID_RSA_signedData) return false;
    DerReader wrap(r.Expect(0xA0));
    DerReader sd(wrap.Expect(0x30));
    sd.Expect(0x02);
    sd.Expect(0x31);
    DerReader enc(sd.Expect(0x30));
    DerItem ct = enc.Expect(0x06);
    m.ContentType = OidText(ct.Body, ct.Len);
    if (enc.PeekTag() == 0xA0) {
      DerReader c(enc.Next());
      DerItem oct = c.Next();
      m.HasContent = true;
      // The content is an OCTET STRING (older messages may carry other content whole).
      if (oct.Tag == 0x04)
        m.Content = {oct.Body, oct.Len};
      else
        m.Content = {oct.Start, oct.Total};
    }
    if (sd.PeekTag() == 0xA0) {
      DerReader certs(sd.Next());
      while (!certs.AtEnd()) {
        DerItem c = certs.Next();
        m.Certs.emplace_back(c.Start, c.Start + c.Total);
      }
    }
    if (sd.PeekTag() == 0xA1) {
      DerReader crls(sd.Next());
      while (!crls.AtEnd()) {
        DerItem c = crls.Next();
        m.Crls.emplace_back(c.Start, c.Start + c.Total);
      }
    }
    DerReader signers(sd.Expect(0x31));
    while (!signers.AtEnd()) m.Signers.push_back(ParseSigner(signers.Expect(0x30)));
    return true;
  } catch (const Asn1Error&) {
    return false;
  }
}

}  // namespace

bool ParseSignedMsg(const uint8_t* p, size_t n, SignedMsg& out) {
  if (!p || !n) return false;
  SignedMsg m;
  if (ParseDer(p, n, m)) {
    out = std::move(m);
    return true;
  }
  // Indefinite lengths and constructed strings: let OpenSSL rewrite the message as DER.
  const unsigned char* q = p;
  ossl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(n)));
  if (!cms) {
    ERR_clear_error();
    return false;
  }
  unsigned char* der = nullptr;
  int len = i2d_CMS_ContentInfo(cms.get(), &der);
  ERR_clear_error();
  if (len <= 0) return false;
  Bytes copy(der, der + len);
  OPENSSL_free(der);
  SignedMsg m2;
  if (!ParseDer(copy.data(), copy.size(), m2)) return false;
  m2.Storage = std::move(copy);  // the content stays where the record looks at it
  out = std::move(m2);
  return true;
}

namespace {

// Bytes of a DER header (tag and length) before a body of n bytes.
size_t HeaderSize(size_t n) {
  size_t size = 2;
  if (n >= 0x80)
    for (; n; n >>= 8) ++size;
  return size;
}

void PutHeader(Bytes& out, uint8_t tag, size_t n) {
  out.push_back(tag);
  PutLength(out, n);
}

Bytes EncodeSigner(const SignerRec& s) {
  Bytes b;
  const bool keyId = !s.KeyId.empty();
  Append(b, Tlv(0x02, IntContent(keyId ? 3 : 1)));
  if (keyId) {
    Append(b, Tlv(0x80, s.KeyId));
  } else {
    Bytes ias = s.Issuer;
    Append(ias, Tlv(0x02, s.Serial));
    Append(b, Seq(ias));
  }
  Append(b, s.DigestAlg);
  if (s.HasSignedAttrs) {
    Bytes set = SetOf(s.SignedAttrs);
    set[0] = 0xA0;
    Append(b, set);
  }
  Append(b, s.SigAlg);
  Append(b, Tlv(0x04, s.Signature));
  if (!s.UnsignedAttrs.empty()) {
    Bytes set = SetOf(s.UnsignedAttrs);
    set[0] = 0xA1;
    Append(b, set);
  }
  return Seq(b);
}

// The DER of a signed message in three parts: all before the content's bytes, the content
// where it lies, all after it.
struct SignedMsgDer {
  Bytes Head;
  std::span<const uint8_t> Content;
  Bytes Tail;
  size_t Size() const { return Head.size() + Content.size() + Tail.size(); }
  void WriteTo(uint8_t* out) const {
    if (!Head.empty()) std::memcpy(out, Head.data(), Head.size());
    out += Head.size();
    if (!Content.empty()) std::memcpy(out, Content.data(), Content.size());
    out += Content.size();
    if (!Tail.empty()) std::memcpy(out, Tail.data(), Tail.size());
  }
};

// ContentInfo { signedData, [0] SignedData { version, digestAlgorithms, encapContentInfo
// { type, [0] OCTET STRING content }, [0] certificates, [1] crls, signerInfos } }: the
// content is the last thing inside encapContentInfo, so every header from the outside in
// comes before it and everything after it lies in the tail.
SignedMsgDer LayoutSignedMsg(const SignedMsg& m) {
  bool v3 = m.ContentType != w::szOID_RSA_data;
  std::vector<Bytes> digestAlgs;
  Bytes signers;
  for (const auto& s : m.Signers) {
    if (std::find(digestAlgs.begin(), digestAlgs.end(), s.DigestAlg) == digestAlgs.end())
      digestAlgs.push_back(s.DigestAlg);
    if (!s.KeyId.empty()) v3 = true;
    Append(signers, EncodeSigner(s));
  }
  SignedMsgDer der;
  if (m.HasContent) der.Content = m.Content;
  // The tail: certificates, CRLs, signer infos.
  Bytes& tail = der.Tail;
  if (!m.Certs.empty()) {
    Bytes all;
    for (const auto& c : m.Certs) Append(all, c);
    PutTlv(tail, 0xA0, all);
  }
  if (!m.Crls.empty()) {
    Bytes all;
    for (const auto& c : m.Crls) Append(all, c);
    PutTlv(tail, 0xA1, all);
  }
  PutTlv(tail, 0x31, signers);
  // The lengths from the content out.
  const Bytes version = Tlv(0x02, IntContent(v3 ? 3 : 1));
  const Bytes algs = SetOf(digestAlgs);
  const Bytes typeOid = OidDer(m.ContentType.c_str());
  const Bytes signedDataOid = OidDer(w::szOID_RSA_signedData);
  const size_t octets = der.Content.size();
  const size_t explicitContent = HeaderSize(octets) + octets;  // [0] { OCTET STRING }
  const size_t encBody = typeOid.size() + (m.HasContent ? HeaderSize(explicitContent) + explicitContent : 0);
  const size_t sdBody = version.size() + algs.size() + HeaderSize(encBody) + encBody + tail.size();
  const size_t wrapBody = HeaderSize(sdBody) + sdBody;  // [0] { SignedData }
  const size_t ciBody = signedDataOid.size() + HeaderSize(wrapBody) + wrapBody;
  Bytes& head = der.Head;
  head.reserve(HeaderSize(ciBody) + ciBody - octets - tail.size());
  PutHeader(head, 0x30, ciBody);
  Append(head, signedDataOid);
  PutHeader(head, 0xA0, wrapBody);
  PutHeader(head, 0x30, sdBody);
  Append(head, version);
  Append(head, algs);
  PutHeader(head, 0x30, encBody);
  Append(head, typeOid);
  if (m.HasContent) {
    PutHeader(head, 0xA0, explicitContent);
    PutHeader(head, 0x04, octets);
  }
  return der;
}

}  // namespace

BOOL PutSignedMsg(const SignedMsg& m, BYTE* out, DWORD* outLen) noexcept {
  if (!outLen) return Fail(w::ERROR_INVALID_PARAMETER);
  try {
    const SignedMsgDer der = LayoutSignedMsg(m);
    const size_t size = der.Size();
    if (size > UINT32_MAX) return Fail(w::NTE_BAD_LEN);
    const DWORD room = *outLen;
    *outLen = static_cast<DWORD>(size);
    if (!out) return 1;
    if (room < size) return Fail(w::ERROR_MORE_DATA);
    der.WriteTo(out);
    return 1;
  } catch (const Asn1Error& e) {
    return Fail(e.Code);
  } catch (const std::bad_alloc&) {
    return Fail(w::NTE_NO_MEMORY);
  }
}

ossl::X509Ptr X509Of(const uint8_t* der, size_t n) {
  const unsigned char* q = der;
  ossl::X509Ptr x(X509_new_ex(LibCtx(), nullptr));
  X509* raw = x.get();
  if (!raw || !d2i_X509(&raw, &q, static_cast<long>(n))) {
    ERR_clear_error();
    q = der;
    x.reset(d2i_X509(nullptr, &q, static_cast<long>(n)));
    ERR_clear_error();
  }
  return x;
}

int FindSignerCert(const SignerRec& s, const std::vector<Bytes>& certs) {
  for (size_t i = 0; i < certs.size(); ++i) {
    CertObject* c = NewCertObject(certs[i].data(), certs[i].size());
    if (!c) continue;
    const CERT_INFO* ci = c->Ctx.pCertInfo;
    bool match = false;
    if (!s.KeyId.empty()) {
      PCERT_EXTENSION ext = nullptr;
      for (DWORD k = 0; k < ci->cExtension; ++k)
        if (std::strcmp(ci->rgExtension[k].pszObjId, "2.5.29.14") == 0) ext = &ci->rgExtension[k];
      if (ext && ext->Value.cbData >= 2)
        match = Bytes(ext->Value.pbData + 2, ext->Value.pbData + ext->Value.cbData) == s.KeyId;
    } else {
      Bytes serial = IntFromLittleEndian(ci->SerialNumber.pbData, ci->SerialNumber.cbData);
      match = serial == s.Serial &&
              Bytes(ci->Issuer.pbData, ci->Issuer.pbData + ci->Issuer.cbData) == s.Issuer;
    }
    ReleaseCert(c);
    if (match) return static_cast<int>(i);
  }
  return -1;
}

DWORD CheckSigner(const SignerRec& s, const uint8_t* content, size_t contentLen, EVP_PKEY* key) {
  std::string hashOid = AlgOid(s.DigestAlg);
  Bytes digest;
  if (!DigestByOid(hashOid, content, contentLen, digest)) return w::NTE_BAD_ALGID;
  Bytes signedHash = digest;
  if (s.HasSignedAttrs) {
    bool found = false;
    for (const auto& a : s.SignedAttrs) {
      if (AttributeOid(a) != "1.2.840.113549.1.9.4") continue;
      try {
        DerReader r(a.data(), a.size());
        DerReader in(r.Expect(0x30));
        in.Expect(0x06);
        DerReader set(in.Expect(0x31));
        DerItem v = set.Expect(0x04);
        if (Bytes(v.Body, v.Body + v.Len) != digest) return w::CRYPT_E_HASH_VALUE;
        found = true;
      } catch (const Asn1Error&) {
        return w::CRYPT_E_HASH_VALUE;
      }
    }
    if (!found) return w::CRYPT_E_HASH_VALUE;
    Bytes set = SignedAttrsForHash(s);
    if (!DigestByOid(hashOid, set.data(), set.size(), signedHash)) return w::NTE_BAD_ALGID;
  }
  return VerifyDigest(key, hashOid, signedHash, s.Signature) ? 0 : w::NTE_BAD_SIGNATURE;
}

namespace {
// Length of a digest under a hash OID; 0 for an unknown OID or a missing engine.
size_t DigestSize(const std::string& oid) {
  const DigestName* d = FindDigest(oid);
  if (!d) return 0;
  const EVP_MD* md = d->Name ? FetchedMd(d->Name) : GostDigest(d->Gost);
  const int n = md ? EVP_MD_get_size(md) : 0;
  return n > 0 ? static_cast<size_t>(n) : 0;
}
}  // namespace

bool BuildSigner(SignerRec& s, const std::string& hashOid, const uint8_t* content, size_t contentLen,
                 const std::string& contentType, EVP_PKEY* key, bool sign, bool noSignature,
                 const std::string& sigAlgOid) {
  // Without signing only the sizes count: digests of the right length stand in for the
  // values, and nothing is hashed.
  auto digestOf = [&](const uint8_t* p, size_t n, Bytes& out) {
    if (sign) return DigestByOid(hashOid, p, n, out);
    out.assign(DigestSize(hashOid), 0);
    return !out.empty();
  };
  Bytes digest;
  if (!digestOf(content, contentLen, digest)) {
    SetError(w::NTE_BAD_ALGID);
    return false;
  }
  Bytes toSign = digest;
  if (s.HasSignedAttrs) {
    std::vector<Bytes> attrs;
    attrs.push_back(MakeAttribute("1.2.840.113549.1.9.3", OidDer(contentType.c_str())));
    attrs.push_back(MakeAttribute("1.2.840.113549.1.9.4", Tlv(0x04, digest)));
    for (auto& a : s.SignedAttrs) {
      std::string oid = AttributeOid(a);
      if (oid != "1.2.840.113549.1.9.3" && oid != "1.2.840.113549.1.9.4") attrs.push_back(a);
    }
    s.SignedAttrs = std::move(attrs);
    Bytes set = SignedAttrsForHash(s);
    if (!digestOf(set.data(), set.size(), toSign)) {
      SetError(w::NTE_BAD_ALGID);
      return false;
    }
  }
  Bytes alg = OidDer(sigAlgOid.c_str());
  if (sigAlgOid.rfind("1.2.643.", 0) != 0 && !noSignature) Append(alg, Bytes{0x05, 0x00});
  s.SigAlg = Seq(alg);
  if (noSignature) {
    s.Signature = toSign;
    return true;
  }
  if (IsGost(key)) {
    // A hash of another family than the key is refused, not signed.
    const DigestName* d = FindDigest(hashOid);
    if (!d || d->Name || !GostHashFits(key, d->Gost)) {
      SetError(w::NTE_BAD_ALGID);
      return false;
    }
  }
  if (!sign) {
    s.Signature.assign(SignatureSize(key), 0);
    return true;
  }
  if (!SignDigest(key, hashOid, toSign, s.Signature)) {
    SetError(w::NTE_BAD_KEY);
    return false;
  }
  return true;
}

// ---- record layouts --------------------------------------------------------------------

void LayoutAlgorithm(OutBlock& o, size_t off, const Bytes& alg) {
  try {
    DerReader r(alg.data(), alg.size());
    DerReader in(r.Expect(0x30));
    DerItem oid = in.Expect(0x06);
    o.Str(off + offsetof(CRYPT_ALGORITHM_IDENTIFIER, pszObjId), OidText(oid.Body, oid.Len));
    if (!in.AtEnd()) {
      DerItem par = in.Next();
      o.Blob(off + offsetof(CRYPT_ALGORITHM_IDENTIFIER, Parameters), par.Start, par.Total);
    }
  } catch (const Asn1Error&) {
  }
}

void LayoutAttributes(OutBlock& o, size_t off, const std::vector<Bytes>& attrs) {
  o.Put32(off + offsetof(CRYPT_ATTRIBUTES, cAttr), static_cast<DWORD>(attrs.size()));
  if (attrs.empty()) return;
  size_t arr = o.Alloc(attrs.size() * sizeof(CRYPT_ATTRIBUTE));
  o.Ptr(off + offsetof(CRYPT_ATTRIBUTES, rgAttr), arr);
  for (size_t i = 0; i < attrs.size(); ++i) {
    size_t a = arr + i * sizeof(CRYPT_ATTRIBUTE);
    try {
      DerReader r(attrs[i].data(), attrs[i].size());
      DerReader in(r.Expect(0x30));
      DerItem oid = in.Expect(0x06);
      o.Str(a + offsetof(CRYPT_ATTRIBUTE, pszObjId), OidText(oid.Body, oid.Len));
      DerReader set(in.Expect(0x31));
      std::vector<DerItem> values;
      while (!set.AtEnd()) values.push_back(set.Next());
      o.Put32(a + offsetof(CRYPT_ATTRIBUTE, cValue), static_cast<DWORD>(values.size()));
      if (values.empty()) continue;
      size_t vals = o.Alloc(values.size() * sizeof(CRYPT_ATTR_BLOB));
      o.Ptr(a + offsetof(CRYPT_ATTRIBUTE, rgValue), vals);
      for (size_t k = 0; k < values.size(); ++k)
        o.Blob(vals + k * sizeof(CRYPT_ATTR_BLOB), values[k].Start, values[k].Total);
    } catch (const Asn1Error&) {
    }
  }
}

}  // namespace korvel::capi

// Enveloped messages over OpenSSL's CMS: CryptEncryptMessage for one or more recipients
// (RSA key transport, or GOST R 34.10 key transport with Gost 28147-89 content encryption
// through the GOST engine) and CryptDecryptMessage, which finds the recipient among the
// certificates of the caller's stores and uses their private key.
#include <openssl/buffer.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "stand-ins/cryptoapi/CapiExports.h"
#include "stand-ins/cryptoapi/CapiMsgCore.h"

using namespace korvel::capi;
namespace ossl = korvel::ossl;
namespace w = wincrypt;

namespace {

struct CipherName {
  const char* Oid;
  const char* Name;
};
// Content algorithms by OID; RC2 (128-bit keys) and DES come from the legacy provider of
// the library's context.
const CipherName kCiphers[] = {
    {"2.16.840.1.101.3.4.1.2", "AES-128-CBC"}, {"2.16.840.1.101.3.4.1.22", "AES-192-CBC"},
    {"2.16.840.1.101.3.4.1.42", "AES-256-CBC"}, {"1.2.840.113549.3.7", "DES-EDE3-CBC"},
    {"1.3.14.3.2.7", "DES-CBC"},               {"1.2.840.113549.3.2", "RC2-CBC"},
};
// Gost 28147-89 comes from the GOST engine, not from a provider.
constexpr char kGost89Oid[] = "1.2.643.2.2.21";

// A sink BIO over the caller's buffer: the encoded message is written there directly,
// without a copy of its own; what does not fit is only counted.
struct TFixedSink {
  BYTE* Data = nullptr;
  size_t Room = 0;
  size_t Size = 0;  // bytes written or counted
};

int FixedSinkWrite(BIO* b, const char* in, int n) {
  auto* sink = static_cast<TFixedSink*>(BIO_get_data(b));
  if (n <= 0) return 0;
  const size_t len = static_cast<size_t>(n);
  if (sink->Data && sink->Size + len <= sink->Room) std::memcpy(sink->Data + sink->Size, in, len);
  sink->Size += len;
  return n;
}

long FixedSinkCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* FixedSinkMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "capi fixed sink");
    BIO_meth_set_write(m, FixedSinkWrite);
    BIO_meth_set_ctrl(m, FixedSinkCtrl);
    return m;
  }();
  return method;
}

// Bytes the DER lengths of a message can grow by when its content grows: each of the five
// nested definite lengths around the encrypted content from one byte to five.
constexpr DWORD kLengthGrowth = 5 * 4;

// Writes Size bytes to Out, in pieces a BIO takes.
bool WriteAll(BIO* Out, const unsigned char* Data, size_t Size) {
  for (size_t done = 0; done < Size;) {
    const int n = static_cast<int>(std::min<size_t>(Size - done, size_t(1) << 30));
    if (BIO_write(Out, Data + done, n) != n) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Encrypts In's Size bytes into the content of Cms (made with CMS_PARTIAL), as CMS_final
// does, with the encrypted content's buffer made for its expected size at once: grown step
// by step it would be copied, and held twice, at every step.
bool EncryptContent(CMS_ContentInfo* Cms, const BYTE* In, size_t Size, size_t Expected) {
  ossl::BioPtr chain(CMS_dataInit(Cms, nullptr));
  if (!chain) return false;
  if (BIO* mem = BIO_find_type(chain.get(), BIO_TYPE_MEM)) {
    BUF_MEM* room = BUF_MEM_new();
    char* data = room ? static_cast<char*>(OPENSSL_malloc(Expected)) : nullptr;
    if (data) {
      room->data = data;
      room->max = Expected;
      room->length = 0;
      BIO_set_mem_buf(mem, room, BIO_CLOSE);
    } else {
      BUF_MEM_free(room);
    }
  }
  return WriteAll(chain.get(), In, Size) && BIO_flush(chain.get()) == 1 && CMS_dataFinal(Cms, chain.get()) == 1;
}

// One DER header: tag, length of the body; false when it is not one this encoder writes.
bool ReadHeader(const unsigned char* Der, size_t End, size_t At, size_t& HeaderLen, size_t& BodyLen) {
  if (At + 2 > End) return false;
  const unsigned char first = Der[At + 1];
  if (first < 0x80) {
    HeaderLen = 2;
    BodyLen = first;
  } else {
    const size_t count = first & 0x7F;
    if (count == 0 || count > 4 || At + 2 + count > End) return false;
    BodyLen = 0;
    for (size_t i = 0; i < count; ++i) BodyLen = (BodyLen << 8) | Der[At + 2 + i];
    HeaderLen = 2 + count;
  }
  return BodyLen <= End - At - HeaderLen;
}

std::vector<unsigned char> Header(unsigned char Tag, size_t BodyLen) {
  std::vector<unsigned char> h{Tag};
  if (BodyLen < 0x80) {
    h.push_back(static_cast<unsigned char>(BodyLen));
    return h;
  }
  unsigned char bytes[8];
  size_t count = 0;
  for (size_t v = BodyLen; v; v >>= 8) bytes[count++] = static_cast<unsigned char>(v & 0xFF);
  h.push_back(static_cast<unsigned char>(0x80 | count));
  while (count) h.push_back(bytes[--count]);
  return h;
}

// Writes the DER of an enveloped message to Out, as i2d_CMS_bio does but without a whole
// encoded copy of it: the message is encoded with an empty encrypted content, which is its
// last element, the definite lengths around that are grown by the content's length, and
// the content itself goes out from where it lies.
bool WriteEnvelopedDer(BIO* Out, CMS_ContentInfo* Cms) {
  ASN1_OCTET_STRING** pos = CMS_get0_content(Cms);
  if (!pos || !*pos || (*pos)->length <= 0) return i2d_CMS_bio(Out, Cms) == 1;
  ASN1_OCTET_STRING* content = *pos;
  unsigned char* data = content->data;
  const size_t size = static_cast<size_t>(content->length);
  static unsigned char none = 0;
  content->data = &none;
  content->length = 0;
  unsigned char* der = nullptr;
  const int encoded = i2d_CMS_ContentInfo(Cms, &der);
  content->data = data;
  content->length = static_cast<int>(size);
  if (encoded <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> hold(der, [](unsigned char* p) { OPENSSL_free(p); });
  const size_t end = static_cast<size_t>(encoded);
  // The enclosing elements, outermost first: each ends where the message ends.
  struct Level {
    size_t At, HeaderLen, BodyLen;
  };
  std::vector<Level> levels;
  size_t at = 0;
  while (true) {
    Level l{at, 0, 0};
    if (!ReadHeader(der, end, at, l.HeaderLen, l.BodyLen) || at + l.HeaderLen + l.BodyLen != end) break;
    if (der[at] == 0x80 && l.BodyLen == 0) {
      // The empty content: the lengths around it grow from the innermost out.
      if (levels.empty()) break;
      std::vector<std::vector<unsigned char>> headers(levels.size());
      size_t inner = Header(0x80, size).size() + size;  // the content element's new size
      size_t innerOld = 2;
      for (size_t i = levels.size(); i-- > 0;) {
        const size_t body = levels[i].BodyLen - innerOld + inner;
        headers[i] = Header(der[levels[i].At], body);
        innerOld = levels[i].HeaderLen + levels[i].BodyLen;
        inner = headers[i].size() + body;
      }
      for (size_t i = 0; i < levels.size(); ++i) {
        const size_t from = levels[i].At + levels[i].HeaderLen;
        const size_t to = i + 1 < levels.size() ? levels[i + 1].At : at;
        if (!WriteAll(Out, headers[i].data(), headers[i].size()) || !WriteAll(Out, der + from, to - from))
          return false;
      }
      const auto contentHeader = Header(0x80, size);
      return WriteAll(Out, contentHeader.data(), contentHeader.size()) && WriteAll(Out, data, size) &&
             BIO_flush(Out) == 1;
    }
    if ((der[at] & 0x20) == 0) break;  // a primitive element that is not the content
    levels.push_back(l);
    // Into the element: its last child is the next one around the content.
    size_t child = at + l.HeaderLen, childHeader = 0, childBody = 0;
    while (ReadHeader(der, end, child, childHeader, childBody) && child + childHeader + childBody < end)
      child += childHeader + childBody;
    if (child >= end) break;
    at = child;
  }
  // Not the shape this encoder knows: the library's own encoding.
  return i2d_CMS_bio(Out, Cms) == 1;
}

}  // namespace

// The content is read whole (encrypted into the message's content) before the message's
// first byte is written, so pbEncryptedBlob may be the content's own buffer.
CAPI_EXPORT BOOL CryptEncryptMessage(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                                     PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted,
                                     DWORD cbToBeEncrypted, BYTE* pbEncryptedBlob,
                                     DWORD* pcbEncryptedBlob) {
  if (!pEncryptPara || !pcbEncryptedBlob || !cRecipientCert || !rgpRecipientCert ||
      !pEncryptPara->ContentEncryptionAlgorithm.pszObjId || (cbToBeEncrypted && !pbToBeEncrypted))
    return Fail(w::E_INVALIDARG);
  const char* oid = pEncryptPara->ContentEncryptionAlgorithm.pszObjId;
  const char* name = nullptr;
  for (const auto& c : kCiphers)
    if (std::strcmp(c.Oid, oid) == 0) name = c.Name;
  ossl::CipherPtr fetched;
  const EVP_CIPHER* cipher = nullptr;
  if (name) {
    fetched.reset(EVP_CIPHER_fetch(LibCtx(), name, nullptr));
    cipher = fetched.get();
  } else if (std::strcmp(oid, kGost89Oid) == 0) {
    cipher = GostCipher89();  // owned by the engine
  }
  if (!cipher) {
    ERR_clear_error();
    return Fail(w::CRYPT_E_UNKNOWN_ALGO);
  }
  ossl::X509StackPtr certs(sk_X509_new_null());
  for (DWORD i = 0; i < cRecipientCert; ++i) {
    PCCERT_CONTEXT c = rgpRecipientCert[i];
    if (!c) return Fail(w::E_INVALIDARG);
    ossl::X509Ptr x = X509Of(c->pbCertEncoded, c->cbCertEncoded);
    if (!x) return Fail(w::CRYPT_E_ASN1_BADTAG);
    sk_X509_push(certs.get(), x.release());
  }
  // The size query encrypts nothing: the message of an empty content, made the same way,
  // plus the content's length, one block of padding and the growth of the lengths.
  const bool sizeOnly = !pbEncryptedBlob;
  const DWORD contentSize = sizeOnly ? 0 : cbToBeEncrypted;
  ossl::BioPtr in(BIO_new_mem_buf(pbToBeEncrypted && !sizeOnly ? pbToBeEncrypted : reinterpret_cast<const BYTE*>(""),
                                  static_cast<int>(contentSize)));
  // GOST recipients are added one by one with their key context made at once and told the
  // content cipher, which the engine's key transport needs (as openssl cms does it).
  ossl::X509StackPtr plain(sk_X509_new_null());
  std::vector<X509*> gost;
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    X509* x = sk_X509_value(certs.get(), i);
    EVP_PKEY* pk = X509_get0_pubkey(x);
    if (pk && GostKindOf(pk) != GostKind::None) gost.push_back(x);
    else if (X509_up_ref(x) == 1) sk_X509_push(plain.get(), x);
  }
  ERR_clear_error();
  ossl::CmsPtr cms(CMS_encrypt_ex(plain.get(), in.get(), cipher, CMS_BINARY | CMS_PARTIAL, LibCtx(), nullptr));
  bool ok = cms != nullptr;
  for (X509* x : gost) {
    if (!ok) break;
    CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms.get(), x, CMS_BINARY | CMS_KEY_PARAM);
    EVP_PKEY_CTX* pctx = ri ? CMS_RecipientInfo_get0_pkey_ctx(ri) : nullptr;
    const int r = pctx ? EVP_PKEY_CTX_ctrl(pctx, -1, -1, EVP_PKEY_CTRL_CIPHER, EVP_CIPHER_get_nid(cipher), nullptr)
                       : 0;
    ok = r > 0 || r == -2;
  }
  TFixedSink sink{pbEncryptedBlob, *pcbEncryptedBlob, 0};
  ossl::BioPtr out(BIO_new(FixedSinkMethod()));
  if (out) {
    BIO_set_data(out.get(), &sink);
    BIO_set_init(out.get(), 1);
  }
  const size_t expected =
      static_cast<size_t>(contentSize) + static_cast<size_t>(std::max(EVP_CIPHER_get_block_size(cipher), 1));
  ok = ok && out && EncryptContent(cms.get(), pbToBeEncrypted, contentSize, expected) &&
       WriteEnvelopedDer(out.get(), cms.get());
  ERR_clear_error();
  if (!ok) return Fail(w::NTE_FAIL);
  if (sizeOnly) {
    const uint64_t size = uint64_t(sink.Size) + cbToBeEncrypted +
                          static_cast<uint64_t>(std::max(EVP_CIPHER_get_block_size(cipher), 1)) + kLengthGrowth;
    if (size > UINT32_MAX) return Fail(w::NTE_BAD_LEN);
    *pcbEncryptedBlob = static_cast<DWORD>(size);
    SetError(0);
    return 1;
  }
  if (sink.Size > UINT32_MAX) return Fail(w::NTE_BAD_LEN);
  const size_t room = *pcbEncryptedBlob;
  *pcbEncryptedBlob = static_cast<DWORD>(sink.Size);
  if (room < sink.Size) return Fail(w::ERROR_MORE_DATA);
  return 1;
}

CAPI_EXPORT BOOL CryptDecryptMessage(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob,
                                     DWORD cbEncryptedBlob, BYTE* pbDecrypted, DWORD* pcbDecrypted,
                                     PCCERT_CONTEXT* ppXchgCert) {
  if (ppXchgCert) *ppXchgCert = nullptr;
  if (!pDecryptPara || !pbEncryptedBlob || !cbEncryptedBlob) return Fail(w::E_INVALIDARG);
  CMS_ContentInfo* raw = CMS_ContentInfo_new_ex(LibCtx(), nullptr);
  const unsigned char* q = pbEncryptedBlob;
  if (!raw || !d2i_CMS_ContentInfo(&raw, &q, static_cast<long>(cbEncryptedBlob))) {
    CMS_ContentInfo_free(raw);
    ERR_clear_error();
    return Fail(w::CRYPT_E_ASN1_BADTAG);
  }
  ossl::CmsPtr cms(raw);
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped)
    return Fail(w::CRYPT_E_UNEXPECTED_MSG_TYPE);
  STACK_OF(CMS_RecipientInfo)* ris = CMS_get0_RecipientInfos(cms.get());

  // The first certificate of the caller's stores that a recipient info names and that has
  // a private key.
  PCCERT_CONTEXT found = nullptr;
  SharedKey key;
  ossl::X509Ptr foundX;
  for (DWORD s = 0; s < pDecryptPara->cCertStore && !found; ++s) {
    HCERTSTORE store = pDecryptPara->rghCertStore ? pDecryptPara->rghCertStore[s] : nullptr;
    if (!store) continue;
    PCCERT_CONTEXT c = nullptr;
    while (!found && (c = CertEnumCertificatesInStore(store, c)) != nullptr) {
      ossl::X509Ptr x = X509Of(c->pbCertEncoded, c->cbCertEncoded);
      if (!x) continue;
      for (int i = 0; i < sk_CMS_RecipientInfo_num(ris); ++i) {
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(ris, i);
        if (CMS_RecipientInfo_type(ri) != CMS_RECIPINFO_TRANS || CMS_RecipientInfo_ktri_cert_cmp(ri, x.get()) != 0)
          continue;
        SharedKey k = CertPrivateKey(c);
        if (!k) continue;
        found = CertDuplicateCertificateContext(c);
        key = k;
        foundX = std::move(x);
        break;
      }
    }
    if (c && found) CertFreeCertificateContext(c);
  }
  ERR_clear_error();
  if (!found) return Fail(w::CRYPT_E_NO_DECRYPT_CERT);
  // The content goes straight into the caller's buffer (only counted when it has none, or
  // does not fit); the message was read in full above, so that buffer may be the message's.
  TFixedSink sink{pcbDecrypted ? pbDecrypted : nullptr, pcbDecrypted && pbDecrypted ? *pcbDecrypted : 0, 0};
  ossl::BioPtr out(BIO_new(FixedSinkMethod()));
  if (!out) {
    CertFreeCertificateContext(found);
    return Fail(w::NTE_NO_MEMORY);
  }
  BIO_set_data(out.get(), &sink);
  BIO_set_init(out.get(), 1);
  // A GOST key transport carries a MAC over the wrapped key: a failed unwrap is reported,
  // where RSA goes on with a random key so as not to tell why it failed.
  const bool gostKey = GostKindOf(key.get()) != GostKind::None;
  bool ok = gostKey ? CMS_decrypt(cms.get(), key.get(), foundX.get(), nullptr, out.get(),
                                  CMS_BINARY | CMS_DEBUG_DECRYPT) == 1
                    : CMS_decrypt_set1_pkey_and_peer(cms.get(), key.get(), foundX.get(), nullptr) == 1 &&
                          CMS_decrypt(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_BINARY) == 1;
  ERR_clear_error();
  const bool fits = sink.Data && sink.Size <= sink.Room;
  if (!ok || sink.Size > UINT32_MAX) {
    // Nothing of a content that failed its check stays in the caller's buffer.
    if (sink.Data) OPENSSL_cleanse(sink.Data, std::min(sink.Size, sink.Room));
    CertFreeCertificateContext(found);
    return Fail(ok ? w::NTE_BAD_LEN : w::NTE_BAD_DATA);
  }
  BOOL rc = 1;
  if (pcbDecrypted) {
    *pcbDecrypted = static_cast<DWORD>(sink.Size);
    if (pbDecrypted && !fits) {
      OPENSSL_cleanse(sink.Data, sink.Room);
      rc = Fail(w::ERROR_MORE_DATA);
    }
  }
  if (rc && ppXchgCert)
    *ppXchgCert = found;
  else
    CertFreeCertificateContext(found);
  if (rc) SetError(0);
  return rc;
}

// Enveloped messages over OpenSSL's CMS: CryptEncryptMessage for one or more recipients
// (RSA key transport, or GOST R 34.10 key transport with Gost 28147-89 content encryption
// through the GOST engine) and CryptDecryptMessage, which finds the recipient among the
// certificates of the caller's stores and uses their private key. Both write their output
// only when they succeed, after reading all of their input (KorvelWholeMessageOutput).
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

// The DER of an enveloped message laid out whole before any of it is written: the bytes
// before the encrypted content's own bytes, held here, then the encrypted content where the
// message holds it. Writing it is copying, so a call that starts writing cannot fail.
struct TEnvelopedDer {
  std::vector<unsigned char> Head;
  const unsigned char* Content = nullptr;
  size_t ContentSize = 0;
  // The library's own encoding of a message whose shape the layout does not know.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> Whole{nullptr, [](unsigned char* p) { OPENSSL_free(p); }};

  size_t Size() const { return Head.size() + ContentSize; }
  void CopyTo(BYTE* Out) const {
    if (!Head.empty()) std::memcpy(Out, Head.data(), Head.size());
    if (ContentSize) std::memcpy(Out + Head.size(), Content, ContentSize);
  }
};

// The layout of Der (an enveloped message encoded with an empty encrypted content, its last
// element) with the content's Size bytes at Data in that element: the definite lengths
// around it are grown by the content's length. False when Der is not of that shape.
bool LayOutAroundContent(const unsigned char* Der, size_t End, const unsigned char* Data, size_t Size,
                         TEnvelopedDer& Out) {
  // The enclosing elements, outermost first: each ends where the message ends.
  struct Level {
    size_t At, HeaderLen, BodyLen;
  };
  std::vector<Level> levels;
  size_t at = 0;
  while (true) {
    Level l{at, 0, 0};
    if (!ReadHeader(Der, End, at, l.HeaderLen, l.BodyLen) || at + l.HeaderLen + l.BodyLen != End) return false;
    if (Der[at] == 0x80 && l.BodyLen == 0) {
      // The empty content: the lengths around it grow from the innermost out.
      if (levels.empty()) return false;
      std::vector<std::vector<unsigned char>> headers(levels.size());
      const std::vector<unsigned char> contentHeader = Header(0x80, Size);
      size_t inner = contentHeader.size() + Size;  // the content element's new size
      size_t innerOld = 2;
      for (size_t i = levels.size(); i-- > 0;) {
        const size_t body = levels[i].BodyLen - innerOld + inner;
        headers[i] = Header(Der[levels[i].At], body);
        innerOld = levels[i].HeaderLen + levels[i].BodyLen;
        inner = headers[i].size() + body;
      }
      Out.Head.clear();
      Out.Head.reserve(at + 6 * levels.size() + contentHeader.size());
      for (size_t i = 0; i < levels.size(); ++i) {
        const size_t from = levels[i].At + levels[i].HeaderLen;
        const size_t to = i + 1 < levels.size() ? levels[i + 1].At : at;
        Out.Head.insert(Out.Head.end(), headers[i].begin(), headers[i].end());
        Out.Head.insert(Out.Head.end(), Der + from, Der + to);
      }
      Out.Head.insert(Out.Head.end(), contentHeader.begin(), contentHeader.end());
      Out.Content = Data;
      Out.ContentSize = Size;
      return true;
    }
    if ((Der[at] & 0x20) == 0) return false;  // a primitive element that is not the content
    levels.push_back(l);
    // Into the element: its last child is the next one around the content.
    size_t child = at + l.HeaderLen, childHeader = 0, childBody = 0;
    while (ReadHeader(Der, End, child, childHeader, childBody) && child + childHeader + childBody < End)
      child += childHeader + childBody;
    if (child >= End) return false;
    at = child;
  }
}

// Lays out the DER of an enveloped message, the bytes i2d_CMS_ContentInfo makes, without a
// whole encoded copy of a large content: the message is encoded with an empty encrypted
// content and laid out around the content where it lies. A shape the layout does not know
// (no content, or a content that is not the message's last element) is encoded whole into
// a buffer of its own. False when the message cannot be encoded.
bool LayOutEnvelopedDer(CMS_ContentInfo* Cms, TEnvelopedDer& Out) noexcept {
  try {
    ASN1_OCTET_STRING** pos = CMS_get0_content(Cms);
    if (pos && *pos && (*pos)->length > 0) {
      ASN1_OCTET_STRING* content = *pos;
      unsigned char* data = content->data;
      const int size = content->length;
      static unsigned char none = 0;
      content->data = &none;
      content->length = 0;
      unsigned char* der = nullptr;
      const int encoded = i2d_CMS_ContentInfo(Cms, &der);
      content->data = data;
      content->length = size;
      if (encoded <= 0) return false;
      std::unique_ptr<unsigned char, void (*)(unsigned char*)> hold(der, [](unsigned char* p) { OPENSSL_free(p); });
      if (LayOutAroundContent(der, static_cast<size_t>(encoded), data, static_cast<size_t>(size), Out)) return true;
    }
    unsigned char* der = nullptr;
    const int encoded = i2d_CMS_ContentInfo(Cms, &der);
    if (encoded <= 0) return false;
    Out.Whole.reset(der);
    Out.Head.clear();
    Out.Content = der;
    Out.ContentSize = static_cast<size_t>(encoded);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Decrypts the content of Cms, the recipient's key set with Key and Cert, in place: into
// the buffer of the encrypted content that the parse made, which the plain text never
// outgrows. The cipher reads each encrypted byte before the plain text reaches its place,
// as the plain text is never ahead of the encrypted text. Plain and Size: the plain text;
// false, with nothing of it left, when the content does not decrypt or fails its check.
bool DecryptContentInPlace(CMS_ContentInfo* Cms, EVP_PKEY* Key, X509* Cert, bool Gost, unsigned char*& Plain,
                           size_t& Size) {
  Plain = nullptr;
  Size = 0;
  ASN1_OCTET_STRING** pos = CMS_get0_content(Cms);
  if (!pos || !*pos || (*pos)->length < 0) return false;
  // A GOST key transport carries a MAC over the wrapped key: a failed unwrap is reported,
  // where RSA goes on with a random key so as not to tell why it failed.
  if (Gost && CMS_decrypt(Cms, nullptr, nullptr, nullptr, nullptr, CMS_DEBUG_DECRYPT) != 1) return false;
  if (CMS_decrypt_set1_pkey_and_peer(Cms, Key, Cert, nullptr) != 1) return false;
  ossl::BioPtr chain(CMS_dataInit(Cms, nullptr));
  if (!chain) return false;
  unsigned char* data = (*pos)->data;
  const size_t room = static_cast<size_t>((*pos)->length);
  size_t done = 0;
  bool ok = false;
  for (;;) {
    unsigned char beyond[16];
    const size_t want = std::min<size_t>(room - done, size_t(1) << 30);
    const int n = want ? BIO_read(chain.get(), data + done, static_cast<int>(want))
                       : BIO_read(chain.get(), beyond, sizeof beyond);
    if (n > 0 && want) {
      done += static_cast<size_t>(n);
      continue;
    }
    // The end (or more plain text than encrypted text, which no cipher here makes): the
    // padding or the MAC of the last block is checked there.
    ok = n == 0 && (BIO_method_type(chain.get()) != BIO_TYPE_CIPHER || BIO_get_cipher_status(chain.get()) == 1);
    break;
  }
  if (!ok) {
    OPENSSL_cleanse(data, done);
    return false;
  }
  Plain = data;
  Size = done;
  return true;
}

}  // namespace

// The content is read whole (encrypted into the message's content) and the message laid out
// whole before its first byte is written, and only into a buffer that holds it: a failed
// call leaves pbEncryptedBlob as it was, which may be the content's own buffer.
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
  const size_t expected =
      static_cast<size_t>(contentSize) + static_cast<size_t>(std::max(EVP_CIPHER_get_block_size(cipher), 1));
  TEnvelopedDer der;
  ok = ok && EncryptContent(cms.get(), pbToBeEncrypted, contentSize, expected) && LayOutEnvelopedDer(cms.get(), der);
  ERR_clear_error();
  if (!ok) return Fail(w::NTE_FAIL);
  if (sizeOnly) {
    const uint64_t size = uint64_t(der.Size()) + cbToBeEncrypted +
                          static_cast<uint64_t>(std::max(EVP_CIPHER_get_block_size(cipher), 1)) + kLengthGrowth;
    if (size > UINT32_MAX) return Fail(w::NTE_BAD_LEN);
    *pcbEncryptedBlob = static_cast<DWORD>(size);
    SetError(0);
    return 1;
  }
  if (der.Size() > UINT32_MAX) return Fail(w::NTE_BAD_LEN);
  const size_t room = *pcbEncryptedBlob;
  *pcbEncryptedBlob = static_cast<DWORD>(der.Size());
  if (room < der.Size()) return Fail(w::ERROR_MORE_DATA);
  // The whole message is laid out in buffers of its own: from its first byte on, writing it
  // is copying and cannot fail.
  der.CopyTo(pbEncryptedBlob);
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
  // The content is decrypted in the library's own parse of the message and goes to the
  // caller's buffer only once it has passed its check and is known to fit: a failed call
  // leaves pbDecrypted as it was, which may be the message's own buffer.
  unsigned char* plain = nullptr;
  size_t size = 0;
  const bool ok = DecryptContentInPlace(cms.get(), key.get(), foundX.get(), GostKindOf(key.get()) != GostKind::None,
                                        plain, size);
  ERR_clear_error();
  // The plain text does not stay in the library's memory.
  const auto forget = [&] {
    if (plain) OPENSSL_cleanse(plain, size);
  };
  if (!ok || size > UINT32_MAX) {
    forget();
    CertFreeCertificateContext(found);
    return Fail(ok ? w::NTE_BAD_LEN : w::NTE_BAD_DATA);
  }
  BOOL rc = 1;
  if (pcbDecrypted) {
    const DWORD room = *pcbDecrypted;
    *pcbDecrypted = static_cast<DWORD>(size);
    if (pbDecrypted && room < size)
      rc = Fail(w::ERROR_MORE_DATA);
    else if (pbDecrypted && size)
      std::memcpy(pbDecrypted, plain, size);
  }
  forget();
  if (rc && ppXchgCert)
    *ppXchgCert = found;
  else
    CertFreeCertificateContext(found);
  if (rc) SetError(0);
  return rc;
}

CAPI_EXPORT DWORD KorvelWholeMessageOutput(void) { return w::KORVEL_WHOLE_ENCRYPT_MESSAGE | w::KORVEL_WHOLE_DECRYPT_MESSAGE; }

// CRL contexts and the CRLs of stores, and CryptVerifyCertificateSignature. Memory stores
// keep their CRLs in this process; system stores keep them as files beside their
// certificates (crl-<SHA-1 of the CRL>.crl in the store's folder), read again at each use.
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "stand-ins/cryptoapi/CapiCodec.h"
#include "stand-ins/cryptoapi/CapiMsgCore.h"

using namespace korvel::capi;
namespace ossl = korvel::ossl;
namespace w = wincrypt;

namespace {

// One CRL context: the CRL_CONTEXT first, so the caller's pointer is the object's address.
struct CrlObject {
  // Holds the one reference of the creator; AddRef adds one per handed-out pointer, and Release
  // deletes the object only when the count drops from 1 to 0.
  CRL_CONTEXT Ctx{};
  std::atomic<int> Refs{1};
  Bytes Der;
  // A vector of 64-bit words, so the copied CRL_INFO block starts on an 8-byte boundary; its
  // internal pointers point into this same buffer.
  std::vector<uint64_t> Info;  // the CRL_INFO with all it points to
  // Stays empty except for CRLs read from or written to a folder store, where it is compared
  // against directory entries in ListOf.
  std::string File;            // folder stores: the file name
};

std::mutex gCrlMutex;
// Every CrlObject that NewCrl built and Release has not yet deleted; exported functions look
// pointers up here and reject any they did not issue.
std::set<const CrlObject*> gLive;

// Checks membership before casting back, so an unknown pointer gives null; it adds no reference.
CrlObject* FindCrl(PCCRL_CONTEXT c) {
  std::lock_guard<std::mutex> lock(gCrlMutex);
  auto* o = reinterpret_cast<const CrlObject*>(c);
  return gLive.count(o) ? const_cast<CrlObject*>(o) : nullptr;
}

CrlObject* AddRef(CrlObject* o) {
  o->Refs.fetch_add(1);
  return o;
}

// Only the call that ends the last reference takes the object out of gLive, under the lock, and
// then deletes it.
void Release(CrlObject* o) {
  if (o->Refs.fetch_sub(1) != 1) return;
  {
    std::lock_guard<std::mutex> lock(gCrlMutex);
    gLive.erase(o);
  }
  delete o;
}

void PutTime(OutBlock& o, size_t off, const FILETIME& ft) {
  o.Put32(off + offsetof(FILETIME, dwLowDateTime), ft.dwLowDateTime);
  o.Put32(off + offsetof(FILETIME, dwHighDateTime), ft.dwHighDateTime);
}

// A CRL_INFO from the DER of a CRL; throws Asn1Error.
OutBlock DecodeCrlInfo(const Bytes& der) {
  // Walks the TBSCertList fields in their DER order: the optional version, the signature
  // algorithm, the issuer, thisUpdate, the optional nextUpdate, the optional revoked list and the
  // optional [0] extensions.
  OutBlock o;
  DerItem all = ReadWhole(der.data(), der.size(), 0x30);
  DerReader top(all);
  DerReader tbs(top.Expect(0x30));
  size_t root = o.Alloc(sizeof(CRL_INFO));
  DWORD version = 0;
  // Version is optional; when absent the field stays 0.
  if (tbs.PeekTag() == 0x02) version = DwordValue(tbs.Next());
  o.Put32(root + offsetof(CRL_INFO, dwVersion), version);
  DerItem alg = tbs.Expect(0x30);
  LayoutAlgorithm(o, root + offsetof(CRL_INFO, SignatureAlgorithm), Bytes(alg.Start, alg.Start + alg.Total));
  DerItem issuer = tbs.Expect(0x30);
  // Issuer keeps the whole Name encoding, tag and length included, so issuers compare byte for
  // byte.
  o.Blob(root + offsetof(CRL_INFO, Issuer), issuer.Start, issuer.Total);
  PutTime(o, root + offsetof(CRL_INFO, ThisUpdate), TimeValue(tbs.Next()));
  // nextUpdate is present only when the next tag is UTCTime (0x17) or GeneralizedTime (0x18).
  if (tbs.PeekTag() == 0x17 || tbs.PeekTag() == 0x18)
    PutTime(o, root + offsetof(CRL_INFO, NextUpdate), TimeValue(tbs.Next()));
  if (tbs.PeekTag() == 0x30) {
    std::vector<DerItem> entries;
    DerReader list(tbs.Next());
    while (!list.AtEnd()) entries.push_back(list.Expect(0x30));
    o.Put32(root + offsetof(CRL_INFO, cCRLEntry), static_cast<DWORD>(entries.size()));
    if (!entries.empty()) {
      size_t arr = o.Alloc(entries.size() * sizeof(CRL_ENTRY));
      o.Ptr(root + offsetof(CRL_INFO, rgCRLEntry), arr);
      for (size_t i = 0; i < entries.size(); ++i) {
        size_t e = arr + i * sizeof(CRL_ENTRY);
        DerReader x(entries[i]);
        DerItem serial = x.Expect(0x02);
        // The serial is stored with its bytes reversed: body 01 02 03 becomes 03 02 01.
        // CertFindCertificateInCRL matches it by plain byte comparison, so both sides must use
        // this order.
        Bytes le(serial.Body, serial.Body + serial.Len);
        std::reverse(le.begin(), le.end());
        o.Blob(e + offsetof(CRL_ENTRY, SerialNumber), le.data(), le.size());
        PutTime(o, e + offsetof(CRL_ENTRY, RevocationDate), TimeValue(x.Next()));
        if (x.PeekTag() == 0x30)
          DecodeExtensionList(x.Next(), o, e + offsetof(CRL_ENTRY, cExtension), e + offsetof(CRL_ENTRY, rgExtension));
      }
    }
  }
  // The extensions sit inside an explicit [0] wrapper around their SEQUENCE.
  if (tbs.PeekTag() == 0xA0) {
    DerReader wrap(tbs.Next());
    DecodeExtensionList(wrap.Expect(0x30), o, root + offsetof(CRL_INFO, cExtension),
                     root + offsetof(CRL_INFO, rgExtension));
  }
  return o;
}

// Copies the DER into the object, so the caller's buffer may go away afterwards. A decode failure
// deletes the object and reports the Asn1Error code. The object joins gLive only once it is fully
// built.
CrlObject* NewCrl(const uint8_t* p, size_t n) {
  if (!p || !n) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  auto* o = new CrlObject;
  o->Der.assign(p, p + n);
  try {
    OutBlock info = DecodeCrlInfo(o->Der);
    // Rounds up to whole 64-bit words: a 100-byte block gets 13 words (104 bytes), and a 96-byte
    // one still gets an extra word.
    o->Info.resize(info.Size() / 8 + 1);
    info.Emit(o->Info.data());
  } catch (const Asn1Error& e) {
    delete o;
    SetError(e.Code);
    return nullptr;
  }
  o->Ctx.dwCertEncodingType = w::X509_ASN_ENCODING;
  // Points into Der, so it stays valid as long as the object does.
  o->Ctx.pbCrlEncoded = o->Der.data();
  o->Ctx.cbCrlEncoded = static_cast<DWORD>(o->Der.size());
  o->Ctx.pCrlInfo = reinterpret_cast<PCRL_INFO>(o->Info.data());
  std::lock_guard<std::mutex> lock(gCrlMutex);
  gLive.insert(o);
  return o;
}

// Joins the two halves into one 64-bit count, so two FILETIMEs can be ordered with a plain
// comparison.
int64_t Ticks(const FILETIME& ft) {
  return (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Two CRLs whose issuer encodings are byte-identical count as the same entry for the add
// dispositions.
bool SameIssuer(const CrlObject* a, const CrlObject* b) {
  const auto& x = a->Ctx.pCrlInfo->Issuer;
  const auto& y = b->Ctx.pCrlInfo->Issuer;
  return x.cbData == y.cbData && std::memcmp(x.pbData, y.pbData, x.cbData) == 0;
}

// ---- the CRLs of stores ------------------------------------------------------------------

struct StoreCrlList {
  // A weak copy of the store's token: when it expires, the list is dropped. A new store on a
  // reused handle has a different token, so the stale list is cleared rather than inherited.
  std::weak_ptr<void> Life;
  std::vector<CrlObject*> List;  // each holds one reference
  StoreCrlList() = default;
  StoreCrlList(const StoreCrlList&) = delete;
  StoreCrlList& operator=(const StoreCrlList&) = delete;
  ~StoreCrlList() {
    for (auto* o : List) Release(o);
  }
};
// Keyed by the store handle; every access is under gCrlListMutex.
std::map<const void*, StoreCrlList> gStores;

// Identical DER always yields the same name, 40 hex digits after "crl-"; for example a digest byte
// 0xA3 becomes "a3".
std::string HexName(const Bytes& der) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string s = "crl-";
  for (unsigned char c : md) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s + ".crl";
}

void ClearList(StoreCrlList& l) {
  for (auto* o : l.List) Release(o);
  l.List.clear();
}

// The list of a store, brought up to date (folder stores read their files again). The
// caller holds gCrlListMutex. Null when the handle is not a live store.
std::mutex gCrlListMutex;
StoreCrlList* ListOf(HCERTSTORE h, std::string& folder) {
  std::shared_ptr<void> token = StoreToken(h, &folder);
  // The lists of closed stores go with them.
  for (auto it = gStores.begin(); it != gStores.end();)
    it = it->second.Life.expired() && it->first != h ? gStores.erase(it) : std::next(it);
  if (!token) return nullptr;
  StoreCrlList& l = gStores[h];
  if (l.Life.lock() != token) {
    ClearList(l);
    l.Life = token;
  }
  if (folder.empty()) return &l;
  std::set<std::string> files;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The size check keeps substr in range for a name that is only "crl-".
      if (n.rfind("crl-", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".crl") files.insert(n);
    }
    closedir(d);
  }
  std::vector<CrlObject*> keep;
  // files.erase returns 1 when the file still exists, so those objects are kept. The others are
  // released, and the names left in files are new files to parse.
  for (auto* o : l.List) {
    if (files.erase(o->File))
      keep.push_back(o);
    else
      Release(o);
  }
  for (const auto& f : files) {
    std::ifstream in(folder + "/" + f, std::ios::binary);
    // A file that cannot be opened yields no bytes; NewCrl then fails, and that file is skipped
    // like an unparsable one.
    Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CrlObject* o = NewCrl(der.data(), der.size());
    if (!o) continue;
    o->File = f;
    keep.push_back(o);
  }
  l.List = std::move(keep);
  return &l;
}

// The store gets its own context parsed from the same DER and tied to the store; the caller's
// context is left untouched.
CrlObject* StoreCopy(CrlObject* o, HCERTSTORE h) {
  CrlObject* c = NewCrl(o->Der.data(), o->Der.size());
  if (c) c->Ctx.hCertStore = h;
  return c;
}

}  // namespace

namespace korvel::capi {

// Returns copies of the DER, so nothing the caller holds depends on the list's objects.
std::vector<Bytes> StoreCrls(HCERTSTORE h) {
  std::lock_guard<std::mutex> lock(gCrlListMutex);
  std::string folder;
  std::vector<Bytes> out;
  if (StoreCrlList* l = ListOf(h, folder))
    for (auto* o : l->List) out.push_back(o->Der);
  return out;
}

}  // namespace korvel::capi

CAPI_EXPORT PCCRL_CONTEXT CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                                               DWORD cbCrlEncoded) {
  if (!(dwCertEncodingType & w::X509_ASN_ENCODING)) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  CrlObject* o = NewCrl(pbCrlEncoded, cbCrlEncoded);
  return o ? &o->Ctx : nullptr;
}

CAPI_EXPORT BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext) {
  // A null context counts as success.
  if (!pCrlContext) return 1;
  CrlObject* o = FindCrl(pCrlContext);
  if (!o) return Fail(w::E_INVALIDARG);
  Release(o);
  return 1;
}

CAPI_EXPORT BOOL CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext,
                                          DWORD dwAddDisposition, PCCRL_CONTEXT* ppStoreContext) {
  // Cleared first, so every failure path except ADD_NEWER leaves it null.
  if (ppStoreContext) *ppStoreContext = nullptr;
  CrlObject* in = FindCrl(pCrlContext);
  if (!in) return Fail(w::E_INVALIDARG);
  std::lock_guard<std::mutex> lock(gCrlListMutex);
  std::string folder;
  StoreCrlList* l = ListOf(hCertStore, folder);
  if (!l) return Fail(w::E_INVALIDARG);
  CrlObject* existing = nullptr;
  // If several CRLs share the issuer, the last one in the list is the one used.
  for (auto* o : l->List)
    if (SameIssuer(o, in)) existing = o;
  bool replace = false;
  switch (dwAddDisposition) {
    case w::CERT_STORE_ADD_NEW:
      if (existing) return Fail(w::CRYPT_E_EXISTS);
      break;
    case w::CERT_STORE_ADD_USE_EXISTING:
      if (existing) {
        if (ppStoreContext) *ppStoreContext = &AddRef(existing)->Ctx;
        return 1;
      }
      break;
    case w::CERT_STORE_ADD_REPLACE_EXISTING:
      replace = existing != nullptr;
      break;
    case w::CERT_STORE_ADD_ALWAYS:
      break;
    case w::CERT_STORE_ADD_NEWER:
      // Only a CRL issued later than the one kept replaces it.
      if (existing) {
        // An equal ThisUpdate counts as not newer. The kept CRL is still handed back with a
        // reference of its own, even though the call fails with CRYPT_E_EXISTS.
        if (Ticks(in->Ctx.pCrlInfo->ThisUpdate) <= Ticks(existing->Ctx.pCrlInfo->ThisUpdate)) {
          if (ppStoreContext) *ppStoreContext = &AddRef(existing)->Ctx;
          return Fail(w::CRYPT_E_EXISTS);
        }
        replace = true;
      }
      break;
    default:
      return Fail(w::E_INVALIDARG);
  }
  CrlObject* added = StoreCopy(in, hCertStore);
  if (!added) return 0;
  // The file is written before the list changes, so a failed write leaves both the list and the
  // folder as they were.
  if (!folder.empty()) {
    added->File = HexName(added->Der);
    if (!MakeFolders(folder) || !WriteFileAtomic(folder + "/" + added->File, added->Der)) {
      Release(added);
      return Fail(w::NTE_FAIL);
    }
  }
  if (replace) {
    for (auto it = l->List.begin(); it != l->List.end(); ++it)
      if (*it == existing) {
        // The same DER gives the same file name, which was just rewritten; unlinking it would lose
        // the new CRL.
        if (!folder.empty() && existing->File != added->File) unlink((folder + "/" + existing->File).c_str());
        Release(existing);
        l->List.erase(it);
        break;
      }
  }
  l->List.push_back(added);
  // The caller gets a reference of its own; the list keeps the one from StoreCopy.
  if (ppStoreContext) *ppStoreContext = &AddRef(added)->Ctx;
  SetError(0);
  return 1;
}

CAPI_EXPORT PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext) {
  // A found prev is always released below, whether or not a next CRL exists; callers pass each
  // result back in to continue.
  CrlObject* prev = pPrevCrlContext ? FindCrl(pPrevCrlContext) : nullptr;
  if (pPrevCrlContext && !prev) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(gCrlListMutex);
  std::string folder;
  StoreCrlList* l = ListOf(hCertStore, folder);
  CrlObject* next = nullptr;
  if (l) {
    size_t start = 0;
    if (prev) {
      // If prev is no longer in the list (its file was removed, say), start equals the size and
      // enumeration ends.
      start = l->List.size();
      for (size_t i = 0; i < l->List.size(); ++i)
        if (l->List[i] == prev) start = i + 1;
    }
    if (start < l->List.size()) next = AddRef(l->List[start]);
  }
  if (prev) Release(prev);
  // The end of the list gives CRYPT_E_NOT_FOUND; a handle that is not a live store gives
  // E_INVALIDARG.
  if (!next) SetError(l ? w::CRYPT_E_NOT_FOUND : w::E_INVALIDARG);
  return next ? &next->Ctx : nullptr;
}

CAPI_EXPORT PCCRL_CONTEXT CertGetCRLFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pIssuerContext,
                                              PCCRL_CONTEXT pPrevCrlContext, DWORD* pdwFlags) {
  PCCRL_CONTEXT c = pPrevCrlContext;
  // Relies on CertEnumCRLsInStore releasing c at each step, so skipped CRLs hold no references.
  // With no issuer given, the next CRL is taken.
  while ((c = CertEnumCRLsInStore(hCertStore, c)) != nullptr) {
    if (!pIssuerContext) break;
    const auto& want = pIssuerContext->pCertInfo->Subject;
    const auto& got = c->pCrlInfo->Issuer;
    // The certificate's subject encoding must equal the CRL's issuer encoding byte for byte.
    if (want.cbData == got.cbData && std::memcmp(want.pbData, got.pbData, got.cbData) == 0) break;
  }
  if (c && pdwFlags && pIssuerContext) {
    // CERT_STORE_SIGNATURE_FLAG (1) is cleared when the issuer's key verifies the CRL.
    ossl::PKeyPtr key = PublicKeyOf(pIssuerContext->pCertInfo->SubjectPublicKeyInfo);
    const unsigned char* q = c->pbCrlEncoded;
    ossl::X509CrlPtr crl(d2i_X509_CRL(nullptr, &q, c->cbCrlEncoded));
    // The flag is cleared only if it was set and OpenSSL reports success (1); otherwise it is left
    // as the caller set it.
    if ((*pdwFlags & 1) && key && crl && X509_CRL_verify(crl.get(), key.get()) == 1) *pdwFlags &= ~1u;
    // Parse or verify failures leave entries on the OpenSSL error queue; they are discarded here.
    ERR_clear_error();
  }
  return c;
}

CAPI_EXPORT BOOL CertFindCertificateInCRL(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext, DWORD, void*,
                                          PCRL_ENTRY* ppCrlEntry) {
  // On bad arguments, ppCrlEntry is not touched.
  if (!pCert || !pCrlContext || !ppCrlEntry) return Fail(w::E_INVALIDARG);
  *ppCrlEntry = nullptr;
  const CRL_INFO* info = pCrlContext->pCrlInfo;
  const auto& serial = pCert->pCertInfo->SerialNumber;
  // Returns TRUE whether or not the serial is listed; a match is signalled by a non-null entry.
  // That entry points into the CRL's own Info and lives as long as the context.
  for (DWORD i = 0; i < info->cCRLEntry; ++i) {
    const auto& s = info->rgCRLEntry[i].SerialNumber;
    if (s.cbData == serial.cbData && std::memcmp(s.pbData, serial.pbData, s.cbData) == 0) {
      *ppCrlEntry = &info->rgCRLEntry[i];
      break;
    }
  }
  return 1;
}

CAPI_EXPORT BOOL CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY, DWORD dwCertEncodingType,
                                                 const BYTE* pbEncoded, DWORD cbEncoded,
                                                 PCERT_PUBLIC_KEY_INFO pPublicKey) {
  if (!pbEncoded || !cbEncoded || !pPublicKey || !(dwCertEncodingType & w::X509_ASN_ENCODING))
    return Fail(w::E_INVALIDARG);
  ossl::PKeyPtr key = PublicKeyOf(*pPublicKey);
  if (!key) return Fail(w::NTE_BAD_PUBLIC_KEY);
  // A certificate, a CRL or a request: the signed structures OpenSSL checks.
  int rc = -1;
  const unsigned char* q = pbEncoded;
  if (ossl::X509Ptr x{d2i_X509(nullptr, &q, cbEncoded)}) {
    rc = X509_verify(x.get(), key.get());
  } else {
    // Each parse restarts from the first byte.
    q = pbEncoded;
    if (ossl::X509CrlPtr c{d2i_X509_CRL(nullptr, &q, cbEncoded)}) {
      rc = X509_CRL_verify(c.get(), key.get());
    } else {
      q = pbEncoded;
      if (ossl::X509ReqPtr r{d2i_X509_REQ(nullptr, &q, cbEncoded)}) rc = X509_REQ_verify(r.get(), key.get());
    }
  }
  ERR_clear_error();
  // A negative result (no parse, or an OpenSSL error) is reported as CRYPT_E_ASN1_BADTAG; 0 means
  // the key did not verify the signature.
  if (rc < 0) return Fail(w::CRYPT_E_ASN1_BADTAG);
  if (rc == 0) return Fail(w::NTE_BAD_SIGNATURE);
  SetError(0);
  return 1;
}

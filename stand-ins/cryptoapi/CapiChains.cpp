// Chain engines and CertGetCertificateChain over OpenSSL's verifier. The trusted roots are
// the engine's restricted root store or, without one, the library's own ROOT store (never
// the system's trust folders). The verifier's callback goes on after every error and
// collects the platform's trust bits per element. Revocation comes only from CRLs kept in
// the stores, and only with the revocation flags.
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <set>

#include "stand-ins/cryptoapi/CapiExports.h"
#include "stand-ins/cryptoapi/CapiMsgCore.h"

using namespace korvel::capi;
namespace ossl = korvel::ossl;
namespace w = wincrypt;

namespace {

// A chain engine is a handle to this struct; its stores are duplicated when the engine is made and
// closed when it is freed.
struct ChainEngine {
  HCERTSTORE Root = nullptr;  // restricted root store (a duplicate handle) or null
  // Duplicated handles of the config's non-null additional stores, searched for intermediates but
  // never trusted.
  std::vector<HCERTSTORE> Additional;
};

// Guards gEngines, which lists the live engines so that a stale or foreign HCERTCHAINENGINE is
// rejected or ignored instead of dereferenced.
std::mutex gEngineMutex;
std::set<const ChainEngine*> gEngines;

// A chain context with all it points to; the CERT_CHAIN_CONTEXT first.
struct ChainBlock {
  CERT_CHAIN_CONTEXT Ctx{};
  CERT_SIMPLE_CHAIN Simple{};
  PCERT_SIMPLE_CHAIN Chains[1]{};
  std::vector<CERT_CHAIN_ELEMENT> Elements;
  std::vector<PCERT_CHAIN_ELEMENT> Pointers;
};

// Same registry for chain contexts: CertFreeCertificateChain deletes only blocks found here, so a
// second free of the same context does nothing.
std::mutex gChainMutex;
std::set<const ChainBlock*> gChains;

using ossl::X509StackPtr;

// With trusted set, each certificate goes into that X509_STORE as a trust anchor; otherwise it is
// pushed onto the untrusted stack, which takes it over. Certificates that fail to parse are
// skipped.
void AddStoreCerts(HCERTSTORE store, STACK_OF(X509)* to, X509_STORE* trusted) {
  if (!store) return;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    ossl::X509Ptr x = X509Of(c->pbCertEncoded, c->cbCertEncoded);
    if (!x) continue;
    if (trusted)
      X509_STORE_add_cert(trusted, x.get());
    else
      sk_X509_push(to, x.release());
  }
}

// Every CRL a store holds goes to the verifier's store; CRLs that fail to parse are skipped.
void AddStoreCrls(HCERTSTORE store, X509_STORE* to) {
  if (!store) return;
  for (const Bytes& der : StoreCrls(store)) {
    const unsigned char* q = der.data();
    ossl::X509CrlPtr crl(d2i_X509_CRL(nullptr, &q, static_cast<long>(der.size())));
    if (crl) X509_STORE_add_crl(to, crl.get());
  }
}

// Errors of the verifier by depth, and for the chain as a whole.
struct Collected {
  // Depth 0 is the leaf, matching index 0 of the chain the verifier returns, so element i reads
  // ByDepth[i].
  std::map<int, DWORD> ByDepth;
  // Bits for the whole chain; only the missing-issuer errors land here.
  DWORD Chain = 0;
  bool SelfSignedTopUntrusted = false;
};

// Stays -1 until the first chain build allocates the ex_data slot that carries Collected into
// VerifyCallback.
int gCollectedIndex = -1;

// Maps one verifier error to the platform's trust error bits, or 0 when none fits; the default
// case of VerifyCallback turns that 0 into CERT_TRUST_IS_NOT_SIGNATURE_VALID.
DWORD BitsOf(int err) {
  switch (err) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return w::CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return w::CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_CERT_REVOKED:
      return w::CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
      // A CRL that is missing, stale or unverifiable gives both the unknown and the offline bit,
      // never CERT_TRUST_IS_REVOKED.
      return w::CERT_TRUST_REVOCATION_STATUS_UNKNOWN | w::CERT_TRUST_IS_OFFLINE_REVOCATION;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      // This bit is taken back again after the loop when the top of the chain turns out not to be
      // self-issued.
      return w::CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return w::CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    default:
      return 0;
  }
}

// Runs inside X509_verify_cert once per check; returning 1 even on failure keeps the verifier
// going, so every error is recorded rather than only the first.
int VerifyCallback(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  auto* c = static_cast<Collected*>(X509_STORE_CTX_get_ex_data(ctx, gCollectedIndex));
  int err = X509_STORE_CTX_get_error(ctx);
  int depth = X509_STORE_CTX_get_error_depth(ctx);
  switch (err) {
    // A missing issuer is a fault of the chain, not of one element, so it sets the chain bit and
    // leaves ByDepth alone.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      c->Chain |= w::CERT_TRUST_IS_PARTIAL_CHAIN;
      break;
    case X509_V_ERR_UNABLE_TO_GET_CRL: {
      // A self-signed root has no CRL to be checked against.
      X509* x = X509_STORE_CTX_get_current_cert(ctx);
      // X509_check_issued(x, x) passes for a self-issued certificate, so a missing CRL for the
      // root adds nothing; with CERT_CHAIN_REVOCATION_CHECK_CHAIN the root is exempted as well.
      if (x && X509_check_issued(x, x) == X509_V_OK) break;
      c->ByDepth[depth] |= BitsOf(err);
      break;
    }
    default: {
      DWORD bits = BitsOf(err);
      c->ByDepth[depth] |= bits ? bits : w::CERT_TRUST_IS_NOT_SIGNATURE_VALID;
      break;
    }
  }
  // Go on after every error, collecting them all.
  return 1;
}

HCERTSTORE OpenSystem(const char* name) { return CertOpenSystemStoreA(0, name); }

}  // namespace

CAPI_EXPORT BOOL CertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG pConfig,
                                                  HCERTCHAINENGINE* phChainEngine) {
  // cbSize only has to reach the offset of dwFlags, so config structures that end before that
  // field are accepted.
  if (!pConfig || !phChainEngine || pConfig->cbSize < offsetof(CERT_CHAIN_ENGINE_CONFIG, dwFlags))
    return Fail(w::E_INVALIDARG);
  if (pConfig->cAdditionalStore && !pConfig->rghAdditionalStore) return Fail(w::E_INVALIDARG);
  auto* e = new ChainEngine;
  // The stores are duplicated so the caller may close its own handles right after this call.
  if (pConfig->hRestrictedRoot) e->Root = CertDuplicateStore(pConfig->hRestrictedRoot);
  for (DWORD i = 0; i < pConfig->cAdditionalStore; ++i)
    if (pConfig->rghAdditionalStore[i]) e->Additional.push_back(CertDuplicateStore(pConfig->rghAdditionalStore[i]));
  {
    std::lock_guard<std::mutex> lock(gEngineMutex);
    gEngines.insert(e);
  }
  *phChainEngine = e;
  SetError(0);
  return 1;
}

CAPI_EXPORT void CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine) {
  auto* e = static_cast<ChainEngine*>(hChainEngine);
  {
    std::lock_guard<std::mutex> lock(gEngineMutex);
    // A null, unknown or already freed handle returns here without touching memory.
    if (!e || !gEngines.erase(e)) return;
  }
  if (e->Root) CertCloseStore(e->Root, 0);
  for (HCERTSTORE s : e->Additional) CertCloseStore(s, 0);
  delete e;
}

CAPI_EXPORT BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                                         LPFILETIME pTime, HCERTSTORE hAdditionalStore,
                                         PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, void*,
                                         PCCERT_CHAIN_CONTEXT* ppChainContext) {
  if (ppChainContext) *ppChainContext = nullptr;
  if (!pCertContext || !pChainPara || !ppChainContext) return Fail(w::E_INVALIDARG);
  auto* engine = static_cast<ChainEngine*>(hChainEngine);
  std::vector<HCERTSTORE> untrustedStores;
  HCERTSTORE rootStore = nullptr;
  HCERTSTORE ownedRoot = nullptr, ownedCa = nullptr;
  {
    std::lock_guard<std::mutex> lock(gEngineMutex);
    // A null engine is allowed and means the default; a non-null one must still be registered.
    if (engine && !gEngines.count(engine)) return Fail(w::E_INVALIDARG);
    if (engine) {
      rootStore = engine->Root;
      untrustedStores = engine->Additional;
    }
  }
  // Without a restricted root, trust comes from the library's ROOT store. Example: a null engine
  // gives ROOT as trusted and CA as untrusted; an engine without a restricted root gives ROOT plus
  // the engine's additional stores, but no CA.
  if (!rootStore) rootStore = ownedRoot = OpenSystem("ROOT");
  if (!engine) untrustedStores.push_back(ownedCa = OpenSystem("CA"));
  if (hAdditionalStore) untrustedStores.push_back(hAdditionalStore);
  // The store the leaf came from is searched too, so intermediates kept beside it are found.
  if (pCertContext->hCertStore) untrustedStores.push_back(pCertContext->hCertStore);

  ossl::X509Ptr leaf = X509Of(pCertContext->pbCertEncoded, pCertContext->cbCertEncoded);
  ossl::X509StorePtr trusted(X509_STORE_new());
  X509StackPtr untrusted(sk_X509_new_null());
  if (!leaf || !trusted || !untrusted) {
    if (ownedRoot) CertCloseStore(ownedRoot, 0);
    if (ownedCa) CertCloseStore(ownedCa, 0);
    // A leaf that fails to parse reports CRYPT_E_ASN1_BADTAG; any other failure here is taken as
    // lack of memory.
    return Fail(leaf ? w::NTE_NO_MEMORY : w::CRYPT_E_ASN1_BADTAG);
  }
  // CRLs from every store, trusted or not, go into the trusted X509_STORE, because the verifier
  // looks up CRLs only there.
  AddStoreCerts(rootStore, nullptr, trusted.get());
  AddStoreCrls(rootStore, trusted.get());
  for (HCERTSTORE s : untrustedStores) {
    AddStoreCerts(s, untrusted.get(), nullptr);
    AddStoreCrls(s, trusted.get());
  }
  // The opened stores are closed once their contents have been copied into OpenSSL objects.
  if (ownedRoot) CertCloseStore(ownedRoot, 0);
  if (ownedCa) CertCloseStore(ownedCa, 0);
  ERR_clear_error();

  unsigned long vflags = 0;
  // END_CERT checks only the leaf; either chain flag also checks every CA, and EXCLUDE_ROOT is
  // handled like CHAIN.
  if (dwFlags & w::CERT_CHAIN_REVOCATION_CHECK_END_CERT) vflags |= X509_V_FLAG_CRL_CHECK;
  if (dwFlags & (w::CERT_CHAIN_REVOCATION_CHECK_CHAIN | w::CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT))
    vflags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
  {
    static std::once_flag once;
    // call_once makes the ex_data index allocation safe when the first chains are built on several
    // threads at once.
    std::call_once(once, [] { gCollectedIndex = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  }
  Collected collected;
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new_ex(LibCtx(), nullptr));
  if (!ctx || X509_STORE_CTX_init(ctx.get(), trusted.get(), leaf.get(), untrusted.get()) != 1)
    return Fail(w::NTE_NO_MEMORY);
  // collected lives on this stack frame; the callback only runs inside X509_verify_cert below, so
  // the pointer stays valid.
  X509_STORE_CTX_set_ex_data(ctx.get(), gCollectedIndex, &collected);
  X509_STORE_CTX_set_verify_cb(ctx.get(), VerifyCallback);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, vflags);
  if (pTime) X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(FileTimeToUnix(*pTime)));
  // The result is not used: the trust bits come from collected, and a chain is returned even when
  // verification fails.
  X509_verify_cert(ctx.get());
  ERR_clear_error();
  X509StackPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
  int count = chain ? sk_X509_num(chain.get()) : 0;
  // When the verifier built nothing, the chain is just a copy of the leaf, so the context always
  // has at least one element.
  if (count == 0) {
    if (!chain) chain.reset(sk_X509_new_null());
    sk_X509_push(chain.get(), X509_dup(leaf.get()));
    count = 1;
  }

  auto* block = new ChainBlock;
  block->Elements.resize(static_cast<size_t>(count));
  block->Pointers.resize(static_cast<size_t>(count));
  DWORD all = collected.Chain;
  for (int i = 0; i < count; ++i) {
    X509* x = sk_X509_value(chain.get(), i);
    CERT_CHAIN_ELEMENT& el = block->Elements[static_cast<size_t>(i)];
    el.cbSize = sizeof el;
    if (i == 0) {
      // Element 0 reuses the caller's context, so it keeps its store; the others are fresh
      // contexts built from their DER.
      el.pCertContext = CertDuplicateCertificateContext(pCertContext);
    } else {
      unsigned char* der = nullptr;
      int n = i2d_X509(x, &der);
      el.pCertContext = n > 0 ? CertCreateCertificateContext(w::ENCODING_TYPE, der, static_cast<DWORD>(n)) : nullptr;
      OPENSSL_free(der);
    }
    auto it = collected.ByDepth.find(i);
    el.TrustStatus.dwErrorStatus = it == collected.ByDepth.end() ? 0 : it->second;
    bool selfIssued = X509_check_issued(x, x) == X509_V_OK;
    if (selfIssued) el.TrustStatus.dwInfoStatus |= w::CERT_TRUST_IS_SELF_SIGNED;
    // Every element but the last has an issuer further along the chain, and a self-issued top is
    // its own issuer.
    if (i + 1 < count || selfIssued) el.TrustStatus.dwInfoStatus |= w::CERT_TRUST_HAS_NAME_MATCH_ISSUER;
    all |= el.TrustStatus.dwErrorStatus;
    block->Pointers[static_cast<size_t>(i)] = &el;
  }
  // An end that is not self-signed and whose issuer was not found is a partial chain, not
  // an untrusted root.
  X509* top = sk_X509_value(chain.get(), count - 1);
  // Example: a leaf whose issuer is in no store gives the one-element chain [leaf]; it is not
  // self-issued, so the chain is partial and any untrusted-root bit is removed.
  if (X509_check_issued(top, top) != X509_V_OK) {
    all |= w::CERT_TRUST_IS_PARTIAL_CHAIN;
    block->Elements.back().TrustStatus.dwErrorStatus &= ~w::CERT_TRUST_IS_UNTRUSTED_ROOT;
    all &= ~w::CERT_TRUST_IS_UNTRUSTED_ROOT;
    for (auto& el : block->Elements) all |= el.TrustStatus.dwErrorStatus & ~w::CERT_TRUST_IS_UNTRUSTED_ROOT;
  }
  block->Simple.cbSize = sizeof block->Simple;
  block->Simple.TrustStatus.dwErrorStatus = all;
  block->Simple.cElement = static_cast<DWORD>(count);
  // All pointers lead into the block's own vectors, so the block must stay alive until
  // CertFreeCertificateChain.
  block->Simple.rgpElement = block->Pointers.data();
  block->Chains[0] = &block->Simple;
  block->Ctx.cbSize = sizeof block->Ctx;
  block->Ctx.TrustStatus.dwErrorStatus = all;
  block->Ctx.cChain = 1;
  block->Ctx.rgpChain = block->Chains;
  {
    std::lock_guard<std::mutex> lock(gChainMutex);
    gChains.insert(block);
  }
  *ppChainContext = &block->Ctx;
  SetError(0);
  return 1;
}

CAPI_EXPORT void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  auto* block = reinterpret_cast<ChainBlock*>(const_cast<CERT_CHAIN_CONTEXT*>(pChainContext));
  {
    std::lock_guard<std::mutex> lock(gChainMutex);
    if (!block || !gChains.erase(block)) return;
  }
  // Releases every element context, including the duplicate of the caller's leaf made for element
  // 0.
  for (auto& el : block->Elements)
    if (el.pCertContext) CertFreeCertificateContext(el.pCertContext);
  delete block;
}

// Writing a freshly generated key pair into a token container. Token providers driven
// through worker threads get their key pair made in a temporary verification context of the
// same provider; it then travels into the token as a private-key blob wrapped under a key
// both sides agree on from two ephemeral Diffie-Hellman keys, one in each context.
#include "engine/wrapper/TokenKeyWrite.h"

#include <openssl/crypto.h>

#include <vector>

#include "engine/binding/CapiErrors.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

// ALG_IDs of the key write: the key pair, the ephemeral keys and the agreed keys' use.
constexpr ALG_ID kKeyPairAlg = 0xAA24;
constexpr ALG_ID kEphemeralAlg = 0xAA25;
constexpr ALG_ID kProExportAlg = 0x661F;  // CALG_PRO_EXPORT
// Key parameters copied from the sender's ephemeral key to the receiver's.
constexpr DWORD kDHParamPublic = 103;
constexpr DWORD kDHParamSet = 106;
// Provider parameter that announces the import of the wrapped key pair: five DWORDs, the
// first 4.
constexpr DWORD kImportModeParam = 107;
// Pre-generation flag: the receiver's key is made when KP_X completes it.
constexpr DWORD kPregen = 0x40;

const char16_t kPrefix[] = u"GenerateKeyAndWriteItInContext - ";

int32_t StepError(const char16_t* Step) { return RecordCapiError(String(kPrefix) + Step, kErrCapiZeroError); }

// Everything the write holds, given back on every path: the temporary context, its keys and
// the token's intermediate keys, and the private-key blob (wiped).
struct TWriteParts {
  HCRYPTPROV Temp = 0;
  HCRYPTKEY KeyPair = 0, Receiver = 0, Sender = 0, TokenAgreed = 0, TempAgreed = 0;
  std::vector<BYTE> PrivateBlob;
  TWriteParts() = default;
  TWriteParts(const TWriteParts&) = delete;
  TWriteParts& operator=(const TWriteParts&) = delete;
  ~TWriteParts() {
    if (!PrivateBlob.empty()) OPENSSL_cleanse(PrivateBlob.data(), PrivateBlob.size());
    for (HCRYPTKEY k : {TokenAgreed, TempAgreed, Receiver, Sender, KeyPair})
      if (k) FCryptDestroyKey(k);
    if (Temp) FCryptReleaseContext(Temp, 0);
  }
};

// A public-key blob of Key (size query, then the blob); 0 or the recorded error.
int32_t ExportPublic(HCRYPTKEY Key, const char16_t* SizeStep, const char16_t* Step, std::vector<BYTE>& Blob) {
  DWORD len = 0;
  if (!FCryptExportKey(Key, 0, w::PUBLICKEYBLOB, 0, nullptr, &len)) return StepError(SizeStep);
  Blob.assign(len, 0);
  if (!FCryptExportKey(Key, 0, w::PUBLICKEYBLOB, 0, Blob.data(), &len)) return StepError(Step);
  Blob.resize(len);
  return 0;
}

}  // namespace

int32_t TTokenKeyWrite::CopyDHKeyParam(uint32_t dwParam, HCRYPTKEY hSrcKey, HCRYPTKEY hDstKey) {
  DWORD len = 0;
  if (!FCryptGetKeyParam(hSrcKey, dwParam, nullptr, &len, 0))
    return RecordCapiError(u"CopyDHKeyParam - FGetKeyParam (1)", kErrCapiZeroError);
  std::vector<BYTE> value(len);
  if (!FCryptGetKeyParam(hSrcKey, dwParam, value.data(), &len, 0))
    return RecordCapiError(u"CopyDHKeyParam - FGetKeyParam (2)", kErrCapiZeroError);
  if (!FCryptSetKeyParam(hDstKey, dwParam, value.data(), 0)) return RecordCapiError(u"CopyDHKeyParam - FSetKeyParam", kErrCapiZeroError);
  return 0;
}

bool TTokenKeyWrite::CryptImportKeyInThread(HCRYPTPROV phProv, const void* pbData, uint32_t dwDataLen,
                                            HCRYPTKEY hPubKey, uint32_t dwFlags, HCRYPTKEY* phKey,
                                            const char16_t* FailureContext, int32_t* FailureCode) {
  BOOL ok = 0;
  int32_t code = 0;
  FOwner.RunWorker([&] {
    ok = FCryptImportKey(phProv, static_cast<const BYTE*>(pbData), dwDataLen, hPubKey, dwFlags, phKey);
    if (!ok && FailureContext) code = RecordCapiError(FailureContext, kErrCapiZeroError);
  });
  if (FailureCode) *FailureCode = code;
  return ok != 0;
}

int32_t TTokenKeyWrite::GenerateKeyAndWriteItInContext(HCRYPTPROV hProv, uint32_t /*dwKeySpec*/, HCRYPTKEY& hKey,
                                                       uint32_t dwFlags) {
  hKey = 0;
  TWriteParts p;
  // 1. The temporary context of the same provider.
  if (!FCryptAcquireContextW(&p.Temp, nullptr, FOwner.ProviderNameOrNil(), FOwner.ProviderType(),
                             w::CRYPT_VERIFYCONTEXT)) {
    p.Temp = 0;
    return StepError(u"CryptAcquireContext");
  }
  // 2. The key pair, always exportable: it has to leave the temporary context.
  if (!FCryptGenKey(p.Temp, kKeyPairAlg, dwFlags | w::CRYPT_EXPORTABLE, &p.KeyPair)) {
    p.KeyPair = 0;
    return StepError(u"CryptGenKey");
  }
  // 3. and 4. The ephemeral keys: the receiver's in the token, completed below.
  if (!FCryptGenKey(hProv, kEphemeralAlg, kPregen | w::CRYPT_EXPORTABLE, &p.Receiver)) {
    p.Receiver = 0;
    return StepError(u"CryptGenKey DHKeyReceiver");
  }
  if (!FCryptGenKey(p.Temp, kEphemeralAlg, w::CRYPT_EXPORTABLE, &p.Sender)) {
    p.Sender = 0;
    return StepError(u"CryptGenKey DHKeySender");
  }
  // 5. The receiver takes the sender's values and is completed.
  for (DWORD param : {kDHParamPublic, kDHParamSet})
    if (const int32_t r = CopyDHKeyParam(param, p.Sender, p.Receiver); r != 0) return r;
  if (!FCryptSetKeyParam(p.Receiver, w::KP_X, nullptr, 0)) return StepError(u"CryptSetKeyParam KP_X");
  // 6. Each side imports the other side's public key: the two agreed keys.
  std::vector<BYTE> publicBlob;
  if (const int32_t r = ExportPublic(p.Sender, u"CryptExportKey1", u"CryptExportKey2", publicBlob); r != 0) return r;
  if (!FCryptImportKey(hProv, publicBlob.data(), static_cast<DWORD>(publicBlob.size()), p.Receiver, 0,
                       &p.TokenAgreed)) {
    p.TokenAgreed = 0;
    return StepError(u"CryptImportKey3");
  }
  if (const int32_t r = ExportPublic(p.Receiver, u"CryptExportKey4", u"CryptExportKey5", publicBlob); r != 0) return r;
  if (!FCryptImportKey(p.Temp, publicBlob.data(), static_cast<DWORD>(publicBlob.size()), p.Sender, 0,
                       &p.TempAgreed)) {
    p.TempAgreed = 0;
    return StepError(u"CryptImportKey6");
  }
  // 7. Both agreed keys become key-transfer keys.
  const ALG_ID exportAlg = kProExportAlg;
  for (HCRYPTKEY agreed : {p.TokenAgreed, p.TempAgreed})
    if (!FCryptSetKeyParam(agreed, w::KP_ALGID, reinterpret_cast<const BYTE*>(&exportAlg), 0))
      return StepError(u"CryptSetKeyParam 1");
  // 8. The key pair wrapped under the temporary side's agreed key.
  DWORD len = 0;
  if (!FCryptExportKey(p.KeyPair, p.TempAgreed, w::PRIVATEKEYBLOB, 0, nullptr, &len))
    return StepError(u"CryptExportKey7");
  p.PrivateBlob.assign(len, 0);
  if (!FCryptExportKey(p.KeyPair, p.TempAgreed, w::PRIVATEKEYBLOB, 0, p.PrivateBlob.data(), &len))
    return StepError(u"CryptExportKey8");
  p.PrivateBlob.resize(len);
  // 9. The token is told that the next import completes the agreed transfer.
  const DWORD importMode[5] = {4, 0, 0, 0, 0};
  if (!FCryptSetProvParam(hProv, kImportModeParam, reinterpret_cast<const BYTE*>(importMode), 0))
    return StepError(u"CryptImport private Key (finish)");
  // 10. The import into the token, on the worker thread of token providers.
  const String context = String(kPrefix) + u"CryptImportKeyInThread";
  int32_t code = 0;
  HCRYPTKEY written = 0;
  if (!CryptImportKeyInThread(hProv, p.PrivateBlob.data(), static_cast<uint32_t>(p.PrivateBlob.size()),
                              p.TokenAgreed, dwFlags & w::CRYPT_EXPORTABLE, &written, context.c_str(), &code))
    return code;
  hKey = written;
  return 0;
}

}  // namespace korvel::signcore

#pragma once
// Writing a freshly generated key pair into a token container, for token providers driven
// through worker threads. The section has no state of its own: it works on its owner's
// provider.
#include <cstdint>

#include "engine/binding/cryptapi.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

class TCryptoAPI20_DLL;

class TTokenKeyWrite {
 public:
  explicit TTokenKeyWrite(TCryptoAPI20_DLL& Owner) : FOwner(Owner) {}
  TTokenKeyWrite(const TTokenKeyWrite&) = delete;
  TTokenKeyWrite& operator=(const TTokenKeyWrite&) = delete;

  // Copies key parameter dwParam of hSrcKey to hDstKey: 0, or the recorded error.
  int32_t CopyDHKeyParam(uint32_t dwParam, HCRYPTKEY hSrcKey, HCRYPTKEY hDstKey);
  // Generates the key pair in a temporary verification context of the provider and writes
  // it into the token container hProv under a transport key both sides agree on; hKey is the
  // key in the token. 0, or the recorded error of the step that failed.
  int32_t GenerateKeyAndWriteItInContext(HCRYPTPROV hProv, uint32_t dwKeySpec, HCRYPTKEY& hKey, uint32_t dwFlags);
  // CryptImportKey, on a worker thread when the owner moves long calls there. With
  // FailureContext given, a failure is recorded with RecordCapiError(FailureContext, kErrCapiZeroError) on
  // the thread that made the call (whose last error is the one that counts) into
  // *FailureCode.
  bool CryptImportKeyInThread(HCRYPTPROV phProv, const void* pbData, uint32_t dwDataLen, HCRYPTKEY hPubKey,
                              uint32_t dwFlags, HCRYPTKEY* phKey, const char16_t* FailureContext = nullptr,
                              int32_t* FailureCode = nullptr);

 private:
  TCryptoAPI20_DLL& FOwner;
};

}  // namespace korvel::signcore

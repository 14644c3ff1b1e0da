// Key files kept in a folder as the engine reads them back (ImportDiskKey over the
// CryptoAPI library, linked directly). The first byte chooses: bit 0 a master-key file is
// present, bit 1 the password the seed files were made with (else another one), bit 2 the
// key is imported exportable, bit 3 a GOST provider (when the library offers one); the next
// two bytes (little endian) give the length of the key file, the rest is the master-key file.
// Oracle: an import answers 0 with a key handle, or an error with none; a key that opened
// is a whole key pair of the container: its public key exports.
#include <vector>

#include "engine/wrapper/DiskKeys.h"
#include "engine/binding/CapiErrors.h"
#include "engine/binding/cryptapi.h"
#include "fuzz/CapiFuzz.h"
#include "fuzz/FuzzTarget.h"

extern "C" {
BOOL CryptHashData(HCRYPTHASH, const BYTE*, DWORD, DWORD);
BOOL CryptDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*);
BOOL CryptImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*);
BOOL CryptExportKey(HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*);
BOOL CryptDestroyKey(HCRYPTKEY);
}

namespace {

namespace sc = korvel::signcore;
namespace w = wincrypt;

// The password of the seed files.
const char16_t kPassword[] = u"Пароль 1";

uint32_t LastError() { return GetLastError(); }
sc::String NoText(uint32_t) { return sc::String(); }

// The engine's CryptoAPI slots the reader uses, filled with the library's functions.
void Bind() {
  static const bool bound = [] {
    korvel::fuzz::UseOwnCapiHome();
    sc::FCryptAcquireContextW = &CryptAcquireContextW;
    sc::FCryptReleaseContext = &CryptReleaseContext;
    sc::FCryptCreateHash = &CryptCreateHash;
    sc::FCryptHashData = &CryptHashData;
    sc::FCryptDeriveKey = &CryptDeriveKey;
    sc::FCryptDestroyHash = &CryptDestroyHash;
    sc::FCryptImportKey = &CryptImportKey;
    sc::FCryptExportKey = &CryptExportKey;
    sc::FCryptDestroyKey = &CryptDestroyKey;
    sc::SetCapiErrorSource(&LastError, &NoText);
    return true;
  }();
  (void)bound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  Bind();
  const uint8_t flags = Data[0];
  const size_t rest = Size - 3;
  const size_t keyLen = std::min<size_t>(static_cast<size_t>(Data[1]) | (static_cast<size_t>(Data[2]) << 8), rest);
  const std::vector<uint8_t> key(Data + 3, Data + 3 + keyLen);
  const std::vector<uint8_t> master(Data + 3 + keyLen, Data + Size);
  HCRYPTPROV h = 0;
  const DWORD type = (flags & 8) ? 75 : 1;
  if (!CryptAcquireContextW(&h, nullptr, nullptr, type, w::CRYPT_VERIFYCONTEXT)) {
    FUZZ_CHECK(type != 1);
    return 0;
  }
  HCRYPTKEY k = 0;
  const int32_t r = sc::ImportDiskKey(h, key, (flags & 1) ? &master : nullptr, (flags & 2) ? kPassword : u"другой",
                                      (flags & 4) ? w::CRYPT_EXPORTABLE : 0, k);
  if (r == 0) {
    FUZZ_CHECK(k != 0);
    DWORD len = 0;
    FUZZ_CHECK(CryptExportKey(k, 0, w::PUBLICKEYBLOB, 0, nullptr, &len) && len > 8);
    FUZZ_CHECK(CryptDestroyKey(k));
  } else {
    FUZZ_CHECK(k == 0);
  }
  FUZZ_CHECK(CryptReleaseContext(h, 0));
  return 0;
}

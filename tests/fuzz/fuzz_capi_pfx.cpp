// PFX files through the CryptoAPI library: PFXIsPFXBlob and PFXImportCertStore, with the
// password the seed files were made with or none (bit 0 of the first byte) and with or
// without CRYPT_EXPORTABLE (bit 1); then every certificate of the store made and the key
// information linked to it.
// Oracle: an import answers a store or an error code, never both; every certificate in the
// store has its record, and the key information of a linked key names a container.
#include <cstring>
#include <vector>

#include "fuzz/CapiFuzz.h"
#include "fuzz/FuzzTarget.h"

namespace {

namespace w = wincrypt;

// The password of the PFX seed files.
const char16_t kPassword[] = u"fuzz";

void CheckStore(HCERTSTORE store) {
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    FUZZ_CHECK(c->pCertInfo != nullptr && c->cbCertEncoded > 0);
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(c, w::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
    std::vector<uint64_t> info(size / 8 + 1, 0);
    FUZZ_CHECK(CertGetCertificateContextProperty(c, w::CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size));
    const auto* k = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data());
    FUZZ_CHECK(k->pwszContainerName != nullptr && k->pwszContainerName[0] != 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  korvel::fuzz::UseOwnCapiHome();
  std::vector<uint8_t> bytes(Data + 1, Data + Size);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
  PFXIsPFXBlob(&blob);
  const LPCWSTR password = (Data[0] & 1) ? kPassword : u"";
  const DWORD flags = (Data[0] & 2) ? w::CRYPT_EXPORTABLE : 0;
  HCERTSTORE store = PFXImportCertStore(&blob, password, flags);
  if (!store) {
    FUZZ_CHECK(GetLastError() != 0);
    return 0;
  }
  CheckStore(store);
  FUZZ_CHECK(CertCloseStore(store, 0));
  return 0;
}

// Keys and certificates for benchmarks that sign (see BenchPki.h).
#include "BenchPki.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/LibNames.h"

namespace korvel::bench {

namespace w = wincrypt;

void PkiDie(const std::string& What) {
  std::fprintf(stderr, "bench: %s\n", What.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// A key pair made in a container of the CryptoAPI library, exportable, and read back as an
// OpenSSL key: RSA from the PRIVATEKEYBLOB, GOST from the PKCS#8 the library's blob holds.
EVP_PKEY* MakeContainerKey(const std::u16string& Container, DWORD ProvType, ALG_ID Alg, DWORD Bits) {
  void* lib = dlopen(platform::MapLibraryName("advapi32.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) PkiDie(std::string("cannot load the CryptoAPI library: ") + dlerror());
  auto acquire = reinterpret_cast<PFN_CryptAcquireContextW>(dlsym(lib, "CryptAcquireContextW"));
  auto gen = reinterpret_cast<PFN_CryptGenKey>(dlsym(lib, "CryptGenKey"));
  auto exportKey = reinterpret_cast<PFN_CryptExportKey>(dlsym(lib, "CryptExportKey"));
  auto destroy = reinterpret_cast<PFN_CryptDestroyKey>(dlsym(lib, "CryptDestroyKey"));
  auto release = reinterpret_cast<PFN_CryptReleaseContext>(dlsym(lib, "CryptReleaseContext"));
  HCRYPTPROV h = 0;
  HCRYPTKEY key = 0;
  if (!acquire || !acquire(&h, Container.c_str(), nullptr, ProvType, w::CRYPT_NEWKEYSET))
    PkiDie("cannot make the key container");
  if (!gen(h, Alg, (Bits << 16) | w::CRYPT_EXPORTABLE, &key)) PkiDie("cannot make the key");
  DWORD len = 0;
  std::vector<unsigned char> blob;
  if (exportKey(key, 0, w::PRIVATEKEYBLOB, 0, nullptr, &len)) {
    blob.resize(len);
    if (!exportKey(key, 0, w::PRIVATEKEYBLOB, 0, blob.data(), &len)) blob.clear();
  }
  destroy(key);
  release(h, 0);
  if (blob.empty()) PkiDie("cannot export the key");
  EVP_PKEY* pkey = nullptr;
  if (ProvType == 1) {
    const unsigned char* p = blob.data();
    pkey = b2i_PrivateKey(&p, static_cast<long>(blob.size()));
  } else {
    // BLOBHEADER (8 bytes), "GOS2", the length, the PKCS#8 DER.
    uint32_t n = 0;
    std::memcpy(&n, blob.data() + 12, 4);
    const unsigned char* p = blob.data() + 16;
    if (16 + static_cast<size_t>(n) <= blob.size()) pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(n));
  }
  if (!pkey) PkiDie("cannot read the exported key");
  return pkey;
}

X509* NewCertificate(const char* CN, EVP_PKEY* Subject, X509* Issuer, EVP_PKEY* IssuerKey, long Serial, bool CA) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), Serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(CN), -1, -1, 0);
  X509_set_issuer_name(c, Issuer ? X509_get_subject_name(Issuer) : name);
  X509_set_pubkey(c, Subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, Issuer ? Issuer : c, c, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, CA ? "critical,CA:TRUE" : "CA:FALSE"},
      {NID_key_usage, CA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid"}};
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(c, IssuerKey, EVP_sha256())) PkiDie("cannot sign a certificate");
  return c;
}

// The CA becomes a root of the CryptoAPI library's ROOT store, as a bank's root is on a
// client's computer.
void TrustRoot(X509* Cert) {
  void* lib = dlopen(platform::MapLibraryName("crypt32.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) PkiDie(std::string("cannot load the CryptoAPI library: ") + dlerror());
  using TOpen = HCERTSTORE (*)(HCRYPTPROV_LEGACY, LPCSTR);
  using TCreate = PCCERT_CONTEXT (*)(DWORD, const BYTE*, DWORD);
  using TAdd = BOOL (*)(HCERTSTORE, PCCERT_CONTEXT, DWORD, PCCERT_CONTEXT*);
  using TFree = BOOL (*)(PCCERT_CONTEXT);
  auto open = reinterpret_cast<TOpen>(dlsym(lib, "CertOpenSystemStoreA"));
  auto create = reinterpret_cast<TCreate>(dlsym(lib, "CertCreateCertificateContext"));
  auto add = reinterpret_cast<TAdd>(dlsym(lib, "CertAddCertificateContextToStore"));
  auto free = reinterpret_cast<TFree>(dlsym(lib, "CertFreeCertificateContext"));
  auto close = reinterpret_cast<PFN_CertCloseStore>(dlsym(lib, "CertCloseStore"));
  unsigned char* der = nullptr;
  const int n = i2d_X509(Cert, &der);
  HCERTSTORE root = open && create && add && free && close ? open(0, "ROOT") : nullptr;
  PCCERT_CONTEXT context = root ? create(w::ENCODING_TYPE, der, static_cast<DWORD>(n)) : nullptr;
  const bool ok = context && add(root, context, w::CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  if (context) free(context);
  if (root) close(root, 0);
  OPENSSL_free(der);
  if (!ok) PkiDie("cannot trust the CA");
}

void WriteDer(const std::string& Path, X509* Cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(Cert, &der);
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(der), n);
  OPENSSL_free(der);
}

std::string SignConfiguration(const std::string& UID, const std::string& Provider, const std::string& Hash) {
  return R"(<Signs><Sign UID=")" + UID + R"(" Engine="Ms Crypto API 2.0"><Params>)" +
         R"(<Param Name="Crypto Provider" Value=")" + Provider + R"("/>)" +
         R"(<Param Name="User certificate file" Value=")" + UID + R"(.der"/>)" +
         R"(<Param Name="CA certificates dir" Value="ca"/>)" +
         R"(<Param Name="Abonents cerificates dir" Value="ab"/>)" +
         R"(<Param Name="Hash Algorithm" Value=")" + Hash + R"("/>)" +
         R"(<Param Name="User UID Location" Value="2.5.4.3"/>)" +
         R"(<Param Name="Container Name Location" Value="2.5.4.3"/>)" +
         R"(<Param Name="Verify certificate on sign" Value="No"/>)" + R"(</Params></Sign></Signs>)";
}

void WriteSignFiles(const std::string& KeyFolder, X509* CA, const std::vector<std::pair<std::string, X509*>>& Certs) {
  std::filesystem::create_directories(KeyFolder + "/ab");
  std::filesystem::create_directories(KeyFolder + "/ca");
  WriteDer(KeyFolder + "/ca/ca.cer", CA);
  for (const auto& [uid, cert] : Certs) {
    WriteDer(KeyFolder + "/" + uid + ".der", cert);
    WriteDer(KeyFolder + "/ab/" + uid + ".cer", cert);
  }
}

}  // namespace korvel::bench

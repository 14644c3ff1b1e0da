/*
 * Loads the CryptoAPI library once per process with dlopen and binds each entry point by name into
 * a CertApi, aborting on any miss. Fix() makes the RSA, and optionally GOST, certificate fixtures
 * with the openssl command line, once per build folder. ReadItem, Children and Slice walk DER
 * bytes by offset without the library. CapiCertTest points KORVEL_CAPI_HOME at a fresh folder for
 * each test and puts back the old value afterwards, and Context turns a DER file into a
 * certificate context through Api().
 */
#include "CertTestUtil.h"

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace korvel::test {

// The function-local static is built once, on first call, even when several threads call at once.
// A missing library or export aborts the whole process, because no test in it could run without
// them.
const CertApi& Api() {
  static CertApi api = [] {
    CertApi a;
    std::string path = std::string(KORVEL_BINARY_DIR) + "/lib/libkorvel_capi.so";
    // RTLD_NOW resolves all of the library's symbols here, so an unresolved dependency fails at
    // this call rather than in some later test. RTLD_LOCAL keeps its symbols out of global lookup.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
      std::abort();
    }
// The macro uses one name for the field, its PFN_ type and the exported symbol string, so every
// bound name must exist in all three places.
#define CERT_BIND(name)                                                  \
  a.name = reinterpret_cast<PFN_##name>(dlsym(h, #name));                \
  if (!a.name) {                                                         \
    std::fprintf(stderr, "missing export %s\n", #name);                  \
    std::abort();                                                        \
  }
    // This list must match the CERT_SLOT list in CertApi, because a slot with no CERT_BIND line
    // here stays nullptr.
    CERT_BIND(CryptAcquireContextW)
    CERT_BIND(CryptReleaseContext)
    CERT_BIND(CryptGetProvParam)
    CERT_BIND(CryptGenKey)
    CERT_BIND(CryptDestroyKey)
    CERT_BIND(CryptExportPublicKeyInfo)
    CERT_BIND(CertCreateCertificateContext)
    CERT_BIND(CertFreeCertificateContext)
    CERT_BIND(CertDuplicateCertificateContext)
    CERT_BIND(CertCompareCertificate)
    CERT_BIND(CertFindExtension)
    CERT_BIND(CertGetIntendedKeyUsage)
    CERT_BIND(CertGetCertificateContextProperty)
    CERT_BIND(CertSetCertificateContextProperty)
    CERT_BIND(CertNameToStrW)
    CERT_BIND(CertOpenStore)
    CERT_BIND(CertOpenSystemStoreA)
    CERT_BIND(CertCloseStore)
    CERT_BIND(CertDuplicateStore)
    CERT_BIND(CertSaveStore)
    CERT_BIND(CertEnumCertificatesInStore)
    CERT_BIND(CertDeleteCertificateFromStore)
    CERT_BIND(CertFindCertificateInStore)
    CERT_BIND(CertAddCertificateContextToStore)
    CERT_BIND(CertGetIssuerCertificateFromStore)
    CERT_BIND(CryptEncodeObject)
    CERT_BIND(CryptDecodeObject)
    CERT_BIND(CryptSignAndEncodeCertificate)
    CERT_BIND(CryptFindOIDInfo)
    CERT_BIND(CryptEnumOIDInfo)
    CERT_BIND(CryptRegisterOIDInfo)
    CERT_BIND(GetLastError)
    CERT_BIND(SetLastError)
    CERT_BIND(KorvelSetRootStorePrompt)
#undef CERT_BIND
    return a;
  }();
  return api;
}

Bytes ReadBytes(const std::string& path) {
  std::string s = ReadFile(path);
  return Bytes(s.begin(), s.end());
}

void WriteBytes(const std::string& path, const Bytes& b) { WriteFile(path, std::string(b.begin(), b.end())); }

// Each byte becomes two upper-case digits with no separator: {0x3C, 0x0A} gives "3C0A". When n is
// 0 the result is an empty string.
std::string Hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

namespace {

// The leaf's extension section is named by -extensions ext. The dirName, policy and notice entries
// point through dir_sect, @pol_sect and @notice to the sections below them.
const char kExtensions[] = R"([ext]
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth,emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always,issuer:always
subjectAltName=email:user@example.com,DNS:host.example.com,URI:http://example.com/x,IP:192.168.1.10,dirName:dir_sect,otherName:2.5.4.10;UTF8:Korvel
issuerAltName=DNS:ca.example.com
crlDistributionPoints=URI:http://crl.example.com/ca.crl
certificatePolicies=1.2.3.4,@pol_sect
[dir_sect]
CN=Dir Name
[pol_sect]
policyIdentifier=1.2.643.100.113.1
CPS.1=http://cps.example.com
userNotice.1=@notice
[notice]
explicitText="Notice text"
organization="Org"
noticeNumbers=1,2
)";

// Makes the certificates in a fresh folder; false when openssl cannot.
bool MakeFixtures(const std::string& dir) {
  WriteFile(dir + "/ext.cnf", kExtensions);
  // Every command runs inside the target folder, so the relative file names below land there.
  std::string d = "cd '" + dir + "' && ";
  // The CA is self-signed with serial 1 and a critical CA:true basicConstraints. The leaf has a
  // UTF-8 subject with a multi-valued RDN, is signed by that CA with serial 0x80 and the ext.cnf
  // extensions, and both are then converted to DER. The && chain stops at the first failing step,
  // and any failure returns false.
  int rc = Shell(d +
                 "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj '/C=RU/O=Korvel Test/CN=Test CA' "
                 "-days 3650 -set_serial 1 -addext basicConstraints=critical,CA:true -out ca.pem 2>/dev/null && "
                 "openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -utf8 -multivalue-rdn "
                 "-subj '/C=RU/ST=Moscow/O=Korvel, Test/OU=Dev+OU=QA/CN=Иван Петров/emailAddress=ivan@example.com' "
                 "-out leaf.csr 2>/dev/null && "
                 "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x80 -days 365 "
                 "-extfile ext.cnf -extensions ext -out leaf.pem 2>/dev/null && "
                 "openssl x509 -in leaf.pem -outform DER -out leaf.der && "
                 "openssl x509 -in ca.pem -outform DER -out ca.der");
  if (rc != 0) return false;
  // The GOST certificate is optional. If its commands fail, any partial gost.der is removed so
  // that Fix() sees no file and sets Gost to false, and this function still returns true.
  if (GostEngineAvailable()) {
    rc = Shell(d +
               "openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout gost.key "
               "-subj '/CN=GOST Test/O=Korvel' -days 365 -set_serial 0x00FFEE01 -out gost.pem >/dev/null 2>&1 && "
               "openssl x509 -engine gost -in gost.pem -outform DER -out gost.der >/dev/null 2>&1");
    if (rc != 0) std::remove((dir + "/gost.der").c_str());
  }
  return true;
}

}  // namespace

// The certificates are made once per build folder: each test runs in a process of its own,
// and making RSA keys in every one of them would only cost time. A process makes them in
// a folder of its own and renames it into place; a process that loses the race uses the
// winner's.
const Fixtures& Fix() {
  static Fixtures f = [] {
    Fixtures x;
    x.Dir = std::string(KORVEL_BINARY_DIR) + "/tests/stand-ins/cryptoapi/fixtures";
    // Only leaf.der is checked, because it is the last file the RSA chain writes, apart from
    // ca.der.
    if (!std::filesystem::exists(x.Dir + "/leaf.der")) {
      // mkdtemp rewrites the XXXXXX suffix in place, so it needs the string's own writable buffer.
      std::string tmp = x.Dir + ".XXXXXX";
      if (!mkdtemp(tmp.data()) || !MakeFixtures(tmp)) {
        std::fprintf(stderr, "openssl could not make the certificate fixtures\n");
        std::abort();
      }
      // rename fails when another process has already put a non-empty folder at Dir. This process
      // then deletes its own copy and uses the winner's files. Errors are ignored because the copy
      // is only waste.
      if (std::rename(tmp.c_str(), x.Dir.c_str()) != 0) {
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
      }
    }
    x.RsaDer = x.Dir + "/leaf.der";
    x.RsaPem = x.Dir + "/leaf.pem";
    x.RsaCaDer = x.Dir + "/ca.der";
    x.RsaCaPem = x.Dir + "/ca.pem";
    x.RsaKeyPem = x.Dir + "/leaf.key";
    x.GostDer = x.Dir + "/gost.der";
    x.GostPem = x.Dir + "/gost.pem";
    x.Gost = std::filesystem::exists(x.GostDer);
    return x;
  }();
  return f;
}

// The tag is read as a single byte. Short form: 04 05 gives Len 5 and HeaderLen 2. Long form: 30
// 82 01 0A has the top bit set, so the next 2 bytes give Len 0x010A = 266 and HeaderLen 4. Because
// b.at() is used, reading past the end throws std::out_of_range.
Item ReadItem(const Bytes& b, size_t at) {
  Item it;
  it.Tag = b.at(at);
  size_t len = b.at(at + 1);
  size_t hdr = 2;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | b.at(at + 2 + i);
    hdr += n;
  }
  it.HeaderLen = hdr;
  it.Len = len;
  return it;
}

std::vector<size_t> Children(const Bytes& b, size_t at) {
  Item it = ReadItem(b, at);
  std::vector<size_t> out;
  // Children are read one after another, from the first content byte up to the parent's end, each
  // starting where the previous one ended.
  size_t p = at + it.HeaderLen, end = p + it.Len;
  while (p < end) {
    out.push_back(p);
    Item c = ReadItem(b, p);
    p += c.HeaderLen + c.Len;
  }
  return out;
}

Bytes Slice(const Bytes& b, size_t at) {
  Item it = ReadItem(b, at);
  // The copy includes the item's header as well as its content.
  return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + it.HeaderLen + it.Len));
}

void CapiCertTest::SetUp() {
  // The previous value is saved so that TearDown can restore it, or remove the variable if it was
  // unset before.
  if (const char* h = std::getenv("KORVEL_CAPI_HOME")) {
    HadHome = true;
    OldHome = h;
  }
  // Home is this fixture's own temporary folder, so library state written in one test is not seen
  // by the next.
  setenv("KORVEL_CAPI_HOME", Home.Path().c_str(), 1);
}

void CapiCertTest::TearDown() {
  if (HadHome) setenv("KORVEL_CAPI_HOME", OldHome.c_str(), 1);
  else unsetenv("KORVEL_CAPI_HOME");
}

PCCERT_CONTEXT Context(const std::string& derPath) {
  Bytes der = ReadBytes(derPath);
  // The caller must free the returned context, for example by wrapping it in a CtxHolder.
  return Api().CertCreateCertificateContext(wincrypt::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()));
}

}  // namespace korvel::test

/*
 * Loads the CryptoAPI library once per process through dlopen and looks up each entry point by
 * name. It gives each test its own state folder through KORVEL_CAPI_HOME, and it builds input
 * files for the openssl command line. Capi() is the shared table that the other helpers and the
 * ProvHolder destructor call through. CapiTest saves the variable in SetUp and restores it in
 * TearDown. SpkiDer rebuilds the DER of a public key info from its fields with a small encoder of
 * its own, and ExportPublicPem writes that DER and converts it to PEM with openssl.
 */
#include "support/CapiTestUtil.h"

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

namespace korvel::test {

std::string CapiTestOnlyLibrary(const std::string& name) {
  return std::string(KORVEL_BINARY_DIR) + "/stand-ins/cryptoapi/" + name;
}

const CapiLib& Capi() {
  // The lambda runs once, on the first call; a concurrent first call waits for it under C++
  // static-local initialization. A failed load aborts the process, because no test can use the
  // table without a handle.
  static CapiLib lib = [] {
    CapiLib l;
    l.Handle = dlopen(CapiLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!l.Handle) {
      std::fprintf(stderr, "cannot load %s: %s\n", CapiLibraryPath().c_str(), dlerror());
      std::abort();
    }
// An entry point that dlsym cannot find stays null in its slot; the load itself does not fail.
#define CAPI_BIND(name) l.name = reinterpret_cast<PFN_##name>(dlsym(l.Handle, #name));
    CAPI_BIND(CryptAcquireContextW)
    CAPI_BIND(CryptEnumProvidersW)
    CAPI_BIND(CryptVerifySignatureW)
    CAPI_BIND(CryptSignHashW)
    CAPI_BIND(CryptContextAddRef)
    CAPI_BIND(CryptGetProvParam)
    CAPI_BIND(CryptReleaseContext)
    CAPI_BIND(CryptSetProvParam)
    CAPI_BIND(CryptDeriveKey)
    CAPI_BIND(CryptDestroyKey)
    CAPI_BIND(CryptExportKey)
    CAPI_BIND(CryptGenKey)
    CAPI_BIND(CryptGenRandom)
    CAPI_BIND(CryptGetKeyParam)
    CAPI_BIND(CryptGetUserKey)
    CAPI_BIND(CryptImportKey)
    CAPI_BIND(CryptSetKeyParam)
    CAPI_BIND(CryptDecrypt)
    CAPI_BIND(CryptEncrypt)
    CAPI_BIND(CryptCreateHash)
    CAPI_BIND(CryptDestroyHash)
    CAPI_BIND(CryptGetHashParam)
    CAPI_BIND(CryptHashData)
    CAPI_BIND(CryptSetHashParam)
    CAPI_BIND(CryptExportPublicKeyInfo)
    CAPI_BIND(CryptExportPublicKeyInfoEx)
    CAPI_BIND(CryptImportPublicKeyInfo)
    CAPI_BIND(CryptHashPublicKeyInfo)
    CAPI_BIND(CertOpenStore)
    CAPI_BIND(CryptEncodeObject)
    CAPI_BIND(GetLastError)
    CAPI_BIND(SetLastError)
    CAPI_BIND(CapiErrorText)
#undef CAPI_BIND
    return l;
  }();
  return lib;
}

void CapiTest::SetUp() {
  // Records whether the variable existed at all, so TearDown can tell an absent variable from one
  // with an empty value.
  if (const char* h = std::getenv("KORVEL_CAPI_HOME")) {
    HadHome = true;
    OldHome = h;
  }
  // The third argument 1 overwrites any value, so the library's calls in this test see only this
  // fixture's Dir.
  setenv("KORVEL_CAPI_HOME", Dir.Path().c_str(), 1);
}

void CapiTest::TearDown() {
  // Puts back the value seen in SetUp, or removes the variable if it was absent.
  if (HadHome) setenv("KORVEL_CAPI_HOME", OldHome.c_str(), 1);
  else unsetenv("KORVEL_CAPI_HOME");
}

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    // Writes the high nibble first and then the low one, so 0xAB gives "ab" and an empty input
    // gives "".
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

void WriteBytes(const std::string& path, const Bytes& b) {
  WriteFile(path, std::string(b.begin(), b.end()));
}

namespace {

// The length has three forms: one byte below 0x80, 0x81 plus one byte below 0x100, and 0x82 plus
// two big-endian bytes otherwise. A 5-byte content gives 05, 200 bytes give 81 C8, and 300 bytes
// give 82 01 2C.
void Tlv(Bytes& out, uint8_t tag, const Bytes& content) {
  out.push_back(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
}

Bytes OidDer(const std::string& text) {
  std::vector<unsigned long> arcs;
  size_t pos = 0;
  // Splits the text on dots and parses each piece with stoul, which throws on an empty piece.
  while (pos <= text.size()) {
    size_t dot = text.find('.', pos);
    if (dot == std::string::npos) dot = text.size();
    arcs.push_back(std::stoul(text.substr(pos, dot - pos)));
    pos = dot + 1;
  }
  Bytes body;
  auto base128 = [&](unsigned long v) {
    Bytes t{static_cast<uint8_t>(v & 0x7F)};
    while (v >>= 7) t.insert(t.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
    body.insert(body.end(), t.begin(), t.end());
  };
  // The first two arcs share one value, so the text needs at least two arcs. For "1.2.643" this
  // gives 1*40+2 = 42 (0x2A), then 85 03, and Tlv wraps the result as 06 03 2A 85 03.
  base128(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) base128(arcs[i]);
  Bytes out;
  Tlv(out, 0x06, body);
  return out;
}

}  // namespace

Bytes SpkiDer(const CERT_PUBLIC_KEY_INFO& info) {
  Bytes alg = OidDer(info.Algorithm.pszObjId);
  // The parameters are appended as bytes that are already encoded, right after the OID inside the
  // algorithm SEQUENCE.
  alg.insert(alg.end(), info.Algorithm.Parameters.pbData,
             info.Algorithm.Parameters.pbData + info.Algorithm.Parameters.cbData);
  // The BIT STRING content starts with the count of unused bits, followed by the key bytes.
  Bytes bits{static_cast<uint8_t>(info.PublicKey.cUnusedBits)};
  bits.insert(bits.end(), info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
  Bytes body, out;
  Tlv(body, 0x30, alg);
  Tlv(body, 0x03, bits);
  Tlv(out, 0x30, body);
  return out;
}

std::string ExportPublicPem(HCRYPTPROV prov, DWORD spec, const TTempDir& dir, const std::string& name,
                            bool gost) {
  const CapiLib& c = Capi();
  DWORD size = 0;
  // The first call, with a null buffer, only reports the size needed; the second call fills the
  // buffer.
  if (!c.CryptExportPublicKeyInfo(prov, spec, wincrypt::ENCODING_TYPE, nullptr, &size)) return {};
  // A uint64_t vector keeps the struct at its start 8-byte aligned. The size is rounded up to
  // whole words, so 100 bytes become 13 words (104 bytes).
  std::vector<uint64_t> buf((size + 7) / 8);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
  if (!c.CryptExportPublicKeyInfo(prov, spec, wincrypt::ENCODING_TYPE, info, &size)) return {};
  WriteBytes(dir / (name + ".der"), SpkiDer(*info));
  std::string pem = dir / (name + ".pem");
  std::string cmd = "openssl pkey " + std::string(gost ? "-engine gost " : "") + "-pubin -inform DER -in " +
                    dir / (name + ".der") + " -out " + pem;
  // Any failure, whether in either export call or in openssl, yields an empty string instead of a
  // path.
  if (Shell(cmd) != 0) return {};
  return pem;
}

}  // namespace korvel::test

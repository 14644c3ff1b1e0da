/*
 * Builds certificate and request fixtures once per process with the openssl command line, and
 * points the library-loading environment variables at the CryptoAPI library before each helper
 * test. Fix() writes every file into one temporary folder on its first call, and later calls
 * return the same paths. Usage periods are DER written by hand and placed into certificates
 * through openssl's raw DER extension syntax.
 */
#include "support/HelpersTestUtil.h"

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

namespace korvel::test {

std::string HexUpper(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // Uses upper-case digits, high nibble first: byte 0x0A gives "0A".
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string GeneralizedTime(int Days) {
  // Takes UTC now plus Days*86400 seconds (-1 gives a day ago) and formats it as 14 digits:
  // midnight on the first day of a year Y gives "Y0101000000".
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(Days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

namespace {

std::string Hex(const std::string& s) { return HexUpper(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The DER of a private-key usage period: [0] not before and/or [1] not after.
std::string PeriodDer(const std::string& from, const std::string& to) {
  std::string body;
  // Each bound is tag 80 or 81 with length 0F, which is 14 digits plus "Z" (15 bytes), followed by
  // the ASCII bytes in hex.
  if (!from.empty()) body += "800F" + Hex(from + "Z");
  if (!to.empty()) body += "810F" + Hex(to + "Z");
  char len[8];
  // Both bounds give a body of 34 bytes, so the length is "22"; no bounds give "3000". The body
  // never reaches 0x80, so one length byte is enough.
  std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(body.size() / 2));
  return std::string("30") + len + body;
}

std::string MakeCert(const TTempDir& dir, const std::string& name, const std::string& extensions,
                     const std::string& serial, const std::string& subject) {
  // The extensions go under [ext], which -extensions ext selects.
  std::string cnf = dir.Write(name + ".cnf", "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + extensions);
  std::string cmd = "cd '" + dir.Path() + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name +
                    ".key -days 30 -set_serial " + serial + " -subj '" + subject + "' -config " + cnf +
                    " -extensions ext -out " + name + ".pem >/dev/null 2>&1 && openssl x509 -in " + name +
                    ".pem -outform DER -out " + name + ".der";
  // Any openssl failure prints the command and aborts, so no test runs on partial fixtures.
  if (Shell(cmd) != 0) {
    std::fprintf(stderr, "openssl failed: %s\n", cmd.c_str());
    std::abort();
  }
  return dir / (name + ".der");
}

}  // namespace

const Fixtures& Fix() {
  static TTempDir dir;
  // Both statics are set up on the first call, so the folder and its files last until the process
  // exits.
  static Fixtures f = [] {
    Fixtures x;
    x.Dir = dir.Path();
    const std::string noIds = "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n";
    const std::string ids = "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n";
    x.RsaDer = MakeCert(dir, "rsa",
                        ids + "2.5.29.16=DER:" + PeriodDer("20250101000000", "20350101000000") + "\n",
                        "0x0102AB",
                        "/CN=Helper Test/OU=First Unit/OU=Second Unit/O=Korvel/C=RU/L=Yerevan"
                        "/1.2.643.3.131.1.1=123456789012/1.2.643.100.3=12345678901/GN=Anna/SN=Petrosyan");
    x.RsaPem = dir / "rsa.pem";
    // Writes the base64 text in 64-character lines; the return code is not checked.
    Shell("base64 -w 64 '" + x.RsaDer + "' > '" + (dir / "rsa.b64") + "'");
    x.RsaB64 = dir / "rsa.b64";
    x.PlainDer = MakeCert(dir, "plain", "basicConstraints=CA:FALSE\n" + noIds, "0x80", "/CN=Plain");
    x.ExpiredDer = MakeCert(dir, "expired",
                            "2.5.29.16=DER:" + PeriodDer(GeneralizedTime(-30), GeneralizedTime(-1)) + "\n", "7",
                            "/CN=Expired");
    x.EndOnlyDer =
        MakeCert(dir, "endonly", "2.5.29.16=DER:" + PeriodDer("", GeneralizedTime(1)) + "\n", "8", "/CN=End only");
    x.FutureDer = MakeCert(dir, "future",
                           "2.5.29.16=DER:" + PeriodDer(GeneralizedTime(1), GeneralizedTime(30)) + "\n", "9",
                           "/CN=Future");
    std::string req = "cd '" + dir.Path() +
                      "' && openssl req -new -key rsa.key -subj '/CN=Request/O=Korvel' -out req.pem >/dev/null 2>&1"
                      " && openssl req -in req.pem -outform DER -out req.der";
    // The request is signed with the key of the rsa certificate, and a failure aborts the process.
    if (Shell(req) != 0) std::abort();
    x.CsrPem = dir / "req.pem";
    x.CsrDer = dir / "req.der";
    // The GOST certificate is made only when the engine is available and both commands succeed;
    // otherwise GostDer keeps its default value.
    if (GostEngineAvailable()) {
      int rc = Shell("cd '" + dir.Path() +
                     "' && openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout "
                     "gost.key -subj '/CN=Gost Helper' -days 30 -out gost.pem >/dev/null 2>&1 && "
                     "openssl x509 -engine gost -in gost.pem -outform DER -out gost.der >/dev/null 2>&1");
      if (rc == 0) x.GostDer = dir / "gost.der";
    }
    return x;
  }();
  return f;
}

void HelpersTest::SetUp() {
  // The library's OID table lives as long as the library does and hands out pointers into
  // itself; one reference held for the whole test process keeps it loaded between tests,
  // as it stays loaded in the programs.
  static void* keep = dlopen(CapiLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(keep, nullptr) << dlerror();
  setenv("KORVEL_CAPI_HOME", Home.Path().c_str(), 1);
  const std::string crypt32 = Crypt32Library();
  // With no crypt32 library, the override variables are removed and the library's folder is put
  // first on PATH, and the old PATH is kept for TearDown. For /b/lib/libcapi.so and PATH /usr/bin
  // the result is /b/lib:/usr/bin; an empty PATH gives /b/lib.
  if (crypt32.empty()) {
    unsetenv("KORVEL_LIB_ADVAPI32_DLL");
    unsetenv("KORVEL_LIB_CRYPT32_DLL");
    const char* path = std::getenv("PATH");
    FPath = path ? path : "";
    FPathChanged = true;
    const std::string lib = CapiLibraryPath().substr(0, CapiLibraryPath().rfind('/'));
    setenv("PATH", (lib + (FPath.empty() ? "" : ":" + FPath)).c_str(), 1);
  } else {
    // Otherwise both variables name the library files directly.
    setenv("KORVEL_LIB_ADVAPI32_DLL", CapiLibraryPath().c_str(), 1);
    setenv("KORVEL_LIB_CRYPT32_DLL", crypt32.c_str(), 1);
  }
}

void HelpersTest::TearDown() {
  unsetenv("KORVEL_CAPI_HOME");
  // PATH is restored only once, and only if SetUp changed it; the KORVEL_LIB variables stay as
  // SetUp left them.
  if (FPathChanged) {
    setenv("PATH", FPath.c_str(), 1);
    FPathChanged = false;
  }
}

}  // namespace korvel::test

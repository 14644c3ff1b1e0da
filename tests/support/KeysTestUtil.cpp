#include "support/KeysTestUtil.h"

#include <cstdio>
#include <cstring>

#include "engine/binding/capi_cert.h"
#include "engine/binding/cryptapi.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/CapiFinal.h"
#include "support/Shell.h"

namespace korvel::test {

namespace w = wincrypt;
using namespace korvel::signcore;

namespace {

// The slots as the binding filled them.
PFN_CryptAcquireContextW gAcquire = nullptr;
PFN_CryptSetProvParam gSetProv = nullptr;
PFN_CryptContextAddRef gAddRef = nullptr;
PFN_CryptReleaseContext gRelease = nullptr;

BOOL CountedAcquire(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags) {
  const BOOL ok = gAcquire(phProv, szContainer, szProvider, dwProvType, dwFlags);
  if (ok && dwFlags == 0 && szContainer && *szContainer) {
    std::lock_guard<std::mutex> g(Counters().M);
    ++Counters().ContainerOpens;
  }
  return ok;
}

BOOL CountedSetProv(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  const BOOL ok = gSetProv(hProv, dwParam, pbData, dwFlags);
  if (ok && dwParam == w::PP_KEYEXCHANGE_PIN && !pbData) {
    std::lock_guard<std::mutex> g(Counters().M);
    Counters().PinWipes.push_back(hProv);
  }
  return ok;
}

BOOL CountedAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags) {
  const BOOL ok = gAddRef(hProv, pdwReserved, dwFlags);
  std::lock_guard<std::mutex> g(Counters().M);
  ++Counters().AddRefs;
  return ok;
}

BOOL CountedRelease(HCRYPTPROV hProv, DWORD dwFlags) {
  const BOOL ok = gRelease(hProv, dwFlags);
  std::lock_guard<std::mutex> g(Counters().M);
  ++Counters().Releases;
  return ok;
}

std::atomic<double> gClock{1000.0};
double TestClock() { return gClock.load(); }

struct TCA {
  TTempDir Dir;
  std::string Pem, Key;
  TCA() {
    Pem = Dir / "ca.pem";
    Key = Dir / "ca.key";
    if (Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + Key + "' -subj '/CN=Key Test CA' -days 30 -out '" +
              Pem + "' >/dev/null 2>&1") != 0)
      std::abort();
  }
};
TCA& CA() {
  static TCA ca;
  return ca;
}

// DER length octets.
std::string DerLen(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string b;
  while (n) {
    b.insert(b.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | b.size())) + b;
}

// The RSA SubjectPublicKeyInfo of the exported public-key record, built here on its own.
std::string RsaSpki(const CERT_PUBLIC_KEY_INFO& info) {
  const std::string alg("\x30\x0D\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00", 15);
  std::string bits(1, '\0');
  bits.append(reinterpret_cast<const char*>(info.PublicKey.pbData), info.PublicKey.cbData);
  const std::string bitString = "\x03" + DerLen(bits.size()) + bits;
  const std::string body = alg + bitString;
  return "\x30" + DerLen(body.size()) + body;
}

}  // namespace

TCapiCounters& Counters() {
  static TCapiCounters c;
  return c;
}

const std::string& TestCAPem() { return CA().Pem; }
const std::string& TestCAKey() { return CA().Key; }

void SetTestClock(double Days) { gClock.store(Days); }
void AdvanceTestClock(double Seconds) { gClock.store(gClock.load() + Seconds / 86400.0); }

void KeysTest::SetUp() {
  EngineHelpersTest::SetUp();
  {
    std::lock_guard<std::mutex> g(Counters().M);
    Counters().ContainerOpens = Counters().AddRefs = Counters().Releases = 0;
    Counters().PinWipes.clear();
  }
  gAcquire = FCryptAcquireContextW;
  gSetProv = FCryptSetProvParam;
  gAddRef = FCryptContextAddRef;
  gRelease = FCryptReleaseContext;
  FCryptAcquireContextW = &CountedAcquire;
  FCryptSetProvParam = &CountedSetProv;
  FCryptContextAddRef = &CountedAddRef;
  FCryptReleaseContext = &CountedRelease;
  SetTestClock(1000.0);
  SetKeyClock(&TestClock);
}

HCRYPTPROV KeysTest::NewKeyContainer(const std::string& Name, DWORD Type, DWORD Bits) {
  const String name = Utf8ToString(Name);
  HCRYPTPROV h = 0;
  if (!FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, Type, w::CRYPT_NEWKEYSET)) {
    ADD_FAILURE() << Name << ": " << std::hex << GetCAPILastError();
    return 0;
  }
  FKeyContainers.push_back(h);
  HCRYPTKEY key = 0;
  EXPECT_TRUE(FCryptGenKey(h, w::AT_KEYEXCHANGE, Bits << 16, &key)) << std::hex << GetCAPILastError();
  if (key) FCryptDestroyKey(key);
  return h;
}

int KeysTest::VerifyWithOpenssl(const std::vector<uint8_t>& Sig, const std::string& Data) {
  const std::string sig = Home.Write("v.p7s", std::string(Sig.begin(), Sig.end()));
  std::string log;
  const int rc = Shell("openssl cms -verify -binary -inform DER -in '" + sig + "' -content '" +
                           Home.Write("v.dat", Data) + "' -CAfile '" + TestCAPem() + "' -out /dev/null 2>&1",
                       &log);
  if (rc != 0) ADD_FAILURE() << log;
  return rc;
}

void KeysTest::TearDown() {
  for (HCRYPTPROV h : FKeyContainers) FCryptReleaseContext(h, 0);
  FKeyContainers.clear();
  FWrapper.reset();
  for (PCCERT_CONTEXT c : FCerts) FCertFreeCertificateContext(c);
  FCerts.clear();
  FCryptAcquireContextW = gAcquire;
  FCryptSetProvParam = gSetProv;
  FCryptContextAddRef = gAddRef;
  FCryptReleaseContext = gRelease;
  SetKeyClock(nullptr);
  signcore::SetInternalPasswordCallback(nullptr, nullptr);
  EngineHelpersTest::TearDown();
}

TTestWrapper& KeysTest::Wrapper() {
  if (!FWrapper) FWrapper = std::make_unique<TTestWrapper>(u"", 60, 5);
  return *FWrapper;
}

PCCERT_CONTEXT KeysTest::Keep(PCCERT_CONTEXT Cert) {
  if (Cert) FCerts.push_back(Cert);
  return Cert;
}

bool KeysTest::Alive(HCRYPTPROV h) {
  DWORD len = 0;
  return h && FCryptGetProvParam(h, w::PP_NAME, nullptr, &len, 0);
}

void KeysTest::AddToMy(PCCERT_CONTEXT Cert) {
  HCERTSTORE my = FCertOpenSystemStoreA(0, "MY");
  ASSERT_NE(my, nullptr);
  EXPECT_TRUE(FCertAddCertificateContextToStore(my, Cert, w::CERT_STORE_ADD_ALWAYS, nullptr));
  FCertCloseStore(my, 0);
}

PCCERT_CONTEXT KeysTest::MakeKeyCert(const std::string& Container, const std::string& Subject,
                                     const std::string& Serial, const std::string& Extensions, DWORD Spec,
                                     bool Exportable) {
  const String name = Utf8ToString(Container);
  HCRYPTPROV h = 0;
  if (!gAcquire(&h, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, 1, w::CRYPT_NEWKEYSET)) {
    ADD_FAILURE() << "container " << Container << ": " << std::hex << GetCAPILastError();
    return nullptr;
  }
  HCRYPTKEY key = 0;
  EXPECT_TRUE(FCryptGenKey(h, Spec, (1024u << 16) | (Exportable ? 1u : 0u), &key));
  FCryptDestroyKey(key);
  DWORD len = 0;
  EXPECT_TRUE(FCryptExportPublicKeyInfo(h, Spec, w::ENCODING_TYPE, nullptr, &len));
  std::vector<uint64_t> block(len / 8 + 2, 0);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
  EXPECT_TRUE(FCryptExportPublicKeyInfo(h, Spec, w::ENCODING_TYPE, info, &len));
  const std::string der = Home.Write(Container + ".pub.der", RsaSpki(*info));
  gRelease(h, 0);
  const std::string pem = Home / (Container + ".pub.pem");
  if (Shell("openssl pkey -pubin -inform DER -in '" + der + "' -out '" + pem + "' 2>/dev/null") != 0) {
    ADD_FAILURE() << "openssl pkey";
    return nullptr;
  }
  const std::string stem = "cert" + std::to_string(++FSerial);
  const std::string ext = Home.Write(stem + ".cnf", "[ext]\n" + Extensions + "\n");
  const std::string out = Home / (stem + ".der");
  const std::string cmd = "openssl x509 -new -subj '" + Subject + "' -force_pubkey '" + pem + "' -CA '" + CA().Pem +
                          "' -CAkey '" + CA().Key + "' -set_serial " + Serial + " -days 30 -extfile '" + ext +
                          "' -extensions ext -outform DER -out '" + out + "' 2>&1";
  std::string log;
  if (Shell(cmd, &log) != 0) {
    ADD_FAILURE() << cmd << "\n" << log;
    return nullptr;
  }
  PCCERT_CONTEXT cert = nullptr;
  EXPECT_EQ(CreateCertContextByBytes(ReadBytes(out), cert), 0);
  return Keep(cert);
}

PCCERT_CONTEXT KeysTest::MakeForeignCert(const std::string& Subject, const std::string& Serial,
                                         const std::string& Extensions) {
  const std::string stem = "foreign" + std::to_string(++FSerial);
  const std::string ext = Home.Write(stem + ".cnf", "[ext]\n" + Extensions + "\n");
  const std::string out = Home / (stem + ".der");
  const std::string cmd = "openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + (Home / (stem + ".key")) +
                          "' -subj '" + Subject + "' -set_serial " + Serial + " -days 30 -config '" + ext +
                          "' -extensions ext -outform DER -out '" + out + "' 2>&1";
  std::string log;
  // openssl req needs a distinguished-name section in the configuration.
  Home.Write(stem + ".cnf", "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + Extensions + "\n");
  if (Shell(cmd, &log) != 0) {
    ADD_FAILURE() << cmd << "\n" << log;
    return nullptr;
  }
  PCCERT_CONTEXT cert = nullptr;
  EXPECT_EQ(CreateCertContextByBytes(ReadBytes(out), cert), 0);
  return Keep(cert);
}

void EngineTest::TearDown() {
  StopEngine();
  KeysTest::TearDown();
}

void EngineTest::StartEngine() {
  signcore::CapiPoolStart();
  FEngineStarted = true;
}

void EngineTest::StopEngine() {
  if (!FEngineStarted) return;
  FEngineStarted = false;
  signcore::CapiFinalization();
}

void EngineTest::Set(int Index, const std::string& Value) {
  ASSERT_EQ(E.SetCryptoParamValue(Index + 1, signcore::Utf8ToString(Value).c_str()), 0);
}

std::string EngineTest::SetOwnCert(PCCERT_CONTEXT Cert) {
  const std::string der =
      Home.Write("self.der", std::string(reinterpret_cast<const char*>(Cert->pbCertEncoded), Cert->cbCertEncoded));
  Set(2, der);
  return der;
}

void EngineTest::MakeOwn(const std::string& Container, const std::string& Subject, const std::string& Serial) {
  Cert = MakeKeyCert(Container, Subject, Serial);
  ASSERT_TRUE(Cert);
  SelfDer = SetOwnCert(Cert);
}

void EngineTest::WriteOwnPem(std::string* Pem) {
  const std::string pem = Home / "self.pem";
  ASSERT_EQ(Shell("openssl x509 -inform DER -in '" + SelfDer + "' -out '" + pem + "'"), 0);
  if (Pem) *Pem = pem;
}

std::set<std::string> EngineTest::Containers() {
  int32_t size = 0;
  EXPECT_EQ(E.ExportObject(43, nullptr, 0, 0, nullptr, size), 0);
  std::vector<char16_t> buf(static_cast<size_t>(size) / 2 + 1);
  EXPECT_EQ(E.ExportObject(43, nullptr, 0, 0, buf.data(), size), 0);
  const std::string text = StringToUtf8(buf.data());
  std::set<std::string> names;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "no line end: " << text;
      break;
    }
    names.insert(text.substr(at, end - at));
    at = end + 2;
  }
  return names;
}

int EngineTest::Run(const std::string& Cmd, std::string* Log) {
  std::string log;
  const int rc = Shell(Cmd + " 2>&1", &log);
  if (rc != 0) ADD_FAILURE() << Cmd << "\n" << log;
  if (Log) *Log = log;
  return rc;
}

}  // namespace korvel::test

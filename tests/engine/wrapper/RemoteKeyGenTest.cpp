// Remote key generation over the CryptoAPI library with openssl as the bank: Start hands out
// the request of a new key (a signed transfer, the SafeTouch block or raw text) for RSA and
// the GOST families (openssl's GOST engine checks those; without it they are skipped),
// `openssl x509 -req` issues the certificate under the test CA, Finish installs it and the
// new key signs. Finish refusals (another key, an expired certificate, a failed swap, a UID
// that is no file name) leave the folders byte for byte as they were; after a good Finish
// the rebuilt folders give the same chains and CRLs. The request for a new key (PKCS#7
// signed by the current key) and the Tumar and Avest regenerations are here too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/wrapper/KeyGeneration.h"
#include "engine/engines/CapiRemoteGen.h"
#include "engine/engines/CapiTransfer.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace fs = std::filesystem;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::time_t FixedClock() { return 1772600767; }  // 2026-03-04 05:06:07 UTC
constexpr DWORD kEncoding = wincrypt::X509_ASN_ENCODING | wincrypt::PKCS_7_ASN_ENCODING;

int gFailAt = 0;
bool FailingSwap(int Step) { return Step == gFailAt; }

class RemoteGen : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
    SetKeyGenClock(&FixedClock);
    fs::create_directories(Home / "ab");
    fs::create_directories(Home / "ca");
    fs::create_directories(Home / "crl");
    Set(3, Home / "ca");
    Set(4, Home / "ab");
    Set(5, "SHA1");
    Set(10, "1024");
    Set(11, "Ivan Test");
    Set(13, "Korvel");
    Set(17, "RU");
    Set(19, "RSA_SHA1RSA");
    Set(21, "2.5.4.3");
    Set(22, "2.5.4.3");
    Set(35, "No");
    T.assign(static_cast<size_t>(E.GetMaxPublicKeyTransferSize()), '\0');
  }
  void TearDown() override {
    SetRemoteGenFaultHook(nullptr);
    StopEngine();
    SetKeyGenClock(nullptr);
    EngineTest::TearDown();
  }

  // The own key and certificate: the key in container Container, the certificate file
  // self.der (parameter "User certificate file").
  void Own(const std::string& Container, const std::string& Subject, const std::string& Extensions = "") {
    PCCERT_CONTEXT c = MakeKeyCert(Container, Subject, "100", Extensions);
    ASSERT_TRUE(c);
    SelfDer = SetOwnCert(c);
    // A file the refill does not stand for stays where it is.
    Home.Write("ab/keep.old", "kept");
  }
  // A CCERT regeneration on the GOST 2012-256 provider: its parameters, and the own key in
  // container "Signer" with a certificate for "/CN=Signer/O=Korvel" (extension lines given).
  void OwnCcertGost2012(const std::string& Extensions = "") {
    const char* provider = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
    Set(0, provider);
    Set(5, "GOST R 34.11-2012 256(1.2.643.7.1.1.2.2)");
    Set(10, "512");
    Set(19, "");
    Set(22, "CCERT");
    OwnGost(provider, 80, "Signer", "/CN=Signer/O=Korvel", Extensions);
  }
  // The own key: a new exchange key of a GOST provider in container Container, its
  // certificate (Subject, and the extension lines given) from the test CA in self.der.
  void OwnGost(const std::string& Provider, DWORD Type, const std::string& Container, const std::string& Subject,
               const std::string& Extensions = "") {
    const String name = Utf8ToString(Container), prov = Utf8ToString(Provider);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()),
                                      reinterpret_cast<LPCWSTR>(prov.c_str()), Type, wincrypt::CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    EXPECT_TRUE(FCryptGenKey(h, wincrypt::AT_KEYEXCHANGE, 0, &key));
    if (key) FCryptDestroyKey(key);
    // The public-key blob: a 16-byte header, then the DER SubjectPublicKeyInfo.
    DWORD n = 0;
    std::vector<BYTE> blob;
    if (FCryptGetProvParam(h, wincrypt::PP_EXCHANGE_KEY_BLOB, nullptr, &n, 0)) {
      blob.resize(n);
      EXPECT_TRUE(FCryptGetProvParam(h, wincrypt::PP_EXCHANGE_KEY_BLOB, blob.data(), &n, 0));
    }
    FCryptReleaseContext(h, 0);
    ASSERT_GT(blob.size(), 16u);
    const std::string der = Home.Write("own.pub.der", std::string(blob.begin() + 16, blob.end()));
    const std::string pub = Home / "own.pub.pem";
    ASSERT_EQ(Shell("openssl pkey -engine gost -pubin -inform DER -in '" + der + "' -out '" + pub + "' 2>/dev/null"),
              0);
    const std::string ext = Home.Write(
        "own.cnf", "[ext]\nkeyUsage=digitalSignature,nonRepudiation,keyEncipherment,keyAgreement\n"
                   "subjectKeyIdentifier=hash\n" + Extensions + "\n");
    SelfDer = Home / "self.der";
    std::string log;
    ASSERT_EQ(Shell("openssl x509 -new -engine gost -subj '" + Subject + "' -force_pubkey '" + pub + "' -CA '" +
                        TestCAPem() + "' -CAkey '" + TestCAKey() + "' -set_serial 100 -days 30 -extfile '" + ext +
                        "' -extensions ext -outform DER -out '" + SelfDer + "' 2>&1",
                    &log),
              0)
        << log;
    Set(2, SelfDer);
    Home.Write("ab/keep.old", "kept");
  }
  // The own key on a pretend RSA provider (Tumar, Avest): an exchange key in container
  // Container, its certificate (Subject, with a subject key identifier) in self.der.
  void OwnRsaOn(const std::string& Provider, DWORD Type, const std::string& Container, const std::string& Subject) {
    const String name = Utf8ToString(Container), prov = Utf8ToString(Provider);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()),
                                      reinterpret_cast<LPCWSTR>(prov.c_str()), Type, wincrypt::CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    EXPECT_TRUE(FCryptGenKey(h, wincrypt::AT_KEYEXCHANGE, 1024u << 16, &key));
    if (key) FCryptDestroyKey(key);
    DWORD len = 0;
    EXPECT_TRUE(FCryptExportPublicKeyInfo(h, wincrypt::AT_KEYEXCHANGE, kEncoding, nullptr, &len));
    std::vector<uint64_t> block(len / 8 + 2, 0);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    EXPECT_TRUE(FCryptExportPublicKeyInfo(h, wincrypt::AT_KEYEXCHANGE, kEncoding, info, &len));
    FCryptReleaseContext(h, 0);
    // RSAPublicKey into a SubjectPublicKeyInfo for openssl.
    const std::string rsa(reinterpret_cast<const char*>(info->PublicKey.pbData), info->PublicKey.cbData);
    const std::string raw = Home.Write("own.rsa.der", rsa), pub = Home / "own.pub.pem";
    ASSERT_EQ(Shell("openssl rsa -RSAPublicKey_in -inform DER -in '" + raw + "' -pubout -out '" + pub + "' 2>/dev/null"),
              0);
    const std::string ext = Home.Write("own.cnf", "[ext]\nkeyUsage=digitalSignature,keyEncipherment\n"
                                                  "subjectKeyIdentifier=hash\n");
    SelfDer = Home / "self.der";
    std::string log;
    ASSERT_EQ(Shell("openssl x509 -new -subj '" + Subject + "' -force_pubkey '" + pub + "' -CA '" + TestCAPem() +
                        "' -CAkey '" + TestCAKey() + "' -set_serial 100 -days 30 -extfile '" + ext +
                        "' -extensions ext -outform DER -out '" + SelfDer + "' 2>&1",
                    &log),
              0)
        << log;
    Set(0, Provider);
    Set(2, SelfDer);
  }
  std::string CurrentUID() {
    std::vector<char16_t> uid(static_cast<size_t>(E.GetMaxUIDLength()) + 2, 0);
    EXPECT_EQ(E.GetCurrentUID(uid.data()), 0);
    return StringToUtf8(uid.data());
  }
  // The request DER inside a transfer text, by base64 and openssl alone.
  std::string RequestOfTransfer(const std::string& Text) {
    const std::string in = Home.Write("t.b64", Text.substr(0, Text.find('\0')));
    const std::string out = Home / "t.bin";
    std::string log;
    EXPECT_EQ(Shell("base64 -d '" + in + "' | openssl cms -verify -inform DER -binary -noverify -out '" + out +
                        "' 2>&1",
                    &log),
              0)
        << log;
    const std::string block = Str(ReadBytes(out));
    EXPECT_EQ(block.size(), kCrProBlockSize);
    if (block.size() != kCrProBlockSize) return "";
    const int32_t n = ReadInt32LE(reinterpret_cast<const uint8_t*>(block.data() + kCrProLengthOffset));
    EXPECT_EQ(block.substr(kCrProNameOffset, 8), std::string("new.req\0", 8));
    return RequestOfText(block.substr(kCrProBodyOffset, static_cast<size_t>(n)));
  }
  std::string RequestOfText(const std::string& B64) {
    const std::string in = Home.Write("r.b64", B64);
    const std::string der = Home / "req.der";
    EXPECT_EQ(Shell("tr -d '\\r' < '" + in + "' | base64 -d > '" + der + "'"), 0);
    return der;
  }
  // openssl's view of the request: it verifies, and its subject line.
  std::string VerifiedSubject(const std::string& ReqDer) {
    std::string out;
    EXPECT_EQ(Shell("openssl req -inform DER -in '" + ReqDer + "' -verify -noout -subject -nameopt RFC2253 2>&1", &out),
              0)
        << out;
    return out;
  }
  // The bank: a certificate for the request (or for ForceKey instead of its key), as PEM.
  // Days -1: a certificate that expired at once.
  std::string Issue(const std::string& ReqDer, const std::string& ForceKey = "", int Days = 30) {
    const std::string out = Home / "issued.pem";
    std::string log;
    const std::string force = ForceKey.empty() ? "" : " -force_pubkey '" + ForceKey + "'";
    EXPECT_EQ(Shell("openssl x509 -req -inform DER -in '" + ReqDer + "' -CA '" + TestCAPem() + "' -CAkey '" +
                        TestCAKey() + "' -set_serial 200 -days " + std::to_string(Days) +
                        " -copy_extensions copy" + force + " -out '" + out +
                        "' 2>&1",
                    &log),
              0)
        << log;
    return Str(ReadBytes(out));
  }
  // Every file under the folders of the engine and the certificate file, with its bytes.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> m;
    for (const char* d : {"ab", "ca", "crl"})
      for (const auto& e : fs::recursive_directory_iterator(Home / d))
        if (e.is_regular_file()) m[e.path().string()] = Str(ReadBytes(e.path().string()));
    for (const auto& e : fs::directory_iterator(std::string(Home / "")))
      if (e.is_regular_file() && e.path().extension() != ".b64" && e.path().extension() != ".bin")
        if (e.path().filename().string().rfind("self", 0) == 0 || e.path().extension() == ".cer")
          m[e.path().string()] = Str(ReadBytes(e.path().string()));
    return m;
  }
  // Start with step 0 (a transfer) and the bank's certificate for it.
  std::string StartAndIssue(const std::string& ForceKey = "", int Days = 30) {
    int32_t step = 0;
    EXPECT_EQ(E.RemoteGenerateStartEx(u"", T.data(), step), 0);
    EXPECT_EQ(step, 1);
    const std::string req = RequestOfTransfer(T);
    VerifiedSubject(req);
    return Issue(req, ForceKey, Days);
  }

  std::string T;
};

TEST_F(RemoteGen, StartTransferKeepsSubjectAndFinishInstallsCertificate) {
  Own("Signer", "/CN=Signer/O=Korvel/L=Tver");
  int32_t step = 0;
  ASSERT_EQ(E.RemoteGenerateStartEx(u"", T.data(), step), 0);
  EXPECT_EQ(step, 1);
  const std::string req = RequestOfTransfer(T);
  const std::string subject = VerifiedSubject(req);
  // The identity stays; the UID gets the date and time of the generation.
  std::tm tm{};
  const std::time_t now = FixedClock();
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%d-%m-%Y %H-%M-%S", &tm);
  const std::string newUID = std::string("Signer (") + stamp + ")";
  EXPECT_NE(subject.find("CN=" + newUID), std::string::npos) << subject;
  EXPECT_NE(subject.find("O=Korvel"), std::string::npos) << subject;
  EXPECT_NE(subject.find("L=Tver"), std::string::npos) << subject;

  // The key report in UTF-16 without byte-order mark or terminator.
  const std::string report = Str(ReadBytes(Home / "ab/RGSigner.txt"));
  ASSERT_GE(report.size(), 8u);
  EXPECT_EQ(report.size() % 2, 0u);
  EXPECT_EQ(report.substr(0, 6), std::string("C\0N\0=\0", 6));
  EXPECT_NE(report.substr(report.size() - 2), std::string("\0\0", 2));
  const std::string oldDer = Str(ReadBytes(SelfDer));

  const std::string pem = Issue(req);
  step = 20;
  ASSERT_EQ(E.RemoteGenerateFinishEx(pem.c_str(), step), 0);
  EXPECT_EQ(step, 1);
  // The new certificate replaced the file; the old one lies under its UID.
  EXPECT_EQ(Str(ReadBytes(SelfDer)), pem);
  EXPECT_EQ(Str(ReadBytes(Home / "Signer.cer")), oldDer);
  EXPECT_EQ(CurrentUID(), newUID);
  // Files no dump stands for survived the refill.
  EXPECT_EQ(Str(ReadBytes(Home / "ab/keep.old")), "kept");
  EXPECT_EQ(Str(ReadBytes(Home / "ab/RGSigner.txt")), report);
  for (const auto& e : fs::directory_iterator(std::string(Home / "")))
    EXPECT_EQ(e.path().string().find(".rg-"), std::string::npos) << e.path();
  int32_t flag = -1, size = 4;
  EXPECT_EQ(E.ExportObject(12, nullptr, 0, 0, &flag, size), 0);
  EXPECT_EQ(flag, 1);
}

// ---- the bank cycle for each key family ----------------------------------------------------

struct TFamily {
  const char* Name;
  const char* Provider;  // nullptr: the default RSA provider
  DWORD Type;
  const char* KeyLength;
  const char* Hash;         // parameter 5
  const char* RequestType;  // parameter 19
  const char* KeyAlgorithm;  // the request's public-key algorithm as openssl names it
  bool FileIsOldUID;         // the user certificate file is named old UID + ".cer"
};

class RemoteGenCycle : public RemoteGen, public ::testing::WithParamInterface<TFamily> {
 protected:
  bool IsGost() const { return GetParam().Provider != nullptr; }
  // The openssl option that loads the GOST engine for this family.
  std::string Engine() const { return IsGost() ? " -engine gost" : ""; }

  // The own key: a new exchange key of the family's provider in container Container, its
  // certificate from the test CA in self.der.
  void OwnOfFamily(const std::string& Container, const std::string& Subject) {
    const TFamily& f = GetParam();
    if (!IsGost()) {
      Own(Container, Subject);
      return;
    }
    OwnGost(f.Provider, f.Type, Container, Subject);
  }
};

TEST_P(RemoteGenCycle, BankIssuesAndTheNewKeySigns) {
  const TFamily& f = GetParam();
  if (IsGost() && !GostEngineAvailable()) GTEST_SKIP() << "no GOST engine for openssl";
  if (IsGost()) {
    Set(0, f.Provider);
    Set(5, f.Hash);
    Set(19, f.RequestType);
  }
  Set(10, f.KeyLength);
  OwnOfFamily("Signer", "/CN=Signer/O=Korvel");
  // The old certificate goes to old UID + ".cer", or to ".old" when that is the file itself.
  std::string kept = Home / "Signer.cer";
  if (f.FileIsOldUID) {
    fs::rename(SelfDer, kept);
    SelfDer = kept;
    Set(2, SelfDer);
    kept = Home / "Signer.old";
  }
  T.assign(static_cast<size_t>(E.GetMaxPublicKeyTransferSize()), '\0');
  const std::string oldDer = Str(ReadBytes(SelfDer));

  int32_t step = 0;
  ASSERT_EQ(E.RemoteGenerateStartEx(u"Renewed", T.data(), step), 0);
  EXPECT_EQ(step, 1);
  // The transfer is signed with the current key and verifies against the test CA.
  const std::string in = Home.Write("t.b64", T.substr(0, T.find('\0'))), out = Home / "t.bin";
  std::string log;
  ASSERT_EQ(Shell("base64 -d '" + in + "' | openssl cms -verify" + Engine() + " -inform DER -binary -CAfile '" +
                      TestCAPem() + "' -purpose any -out '" + out + "' 2>&1",
                  &log),
            0)
      << log;
  const std::string block = Str(ReadBytes(out));
  ASSERT_EQ(block.size(), kCrProBlockSize);
  const int32_t n = ReadInt32LE(reinterpret_cast<const uint8_t*>(block.data() + kCrProLengthOffset));
  const std::string req = RequestOfText(block.substr(kCrProBodyOffset, static_cast<size_t>(n)));
  ASSERT_EQ(Shell("openssl req" + Engine() + " -inform DER -in '" + req +
                      "' -verify -noout -subject -nameopt RFC2253 -text 2>&1",
                  &log),
            0)
      << log;
  EXPECT_NE(log.find(std::string("Public Key Algorithm: ") + f.KeyAlgorithm + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CN=Renewed"), std::string::npos) << log;
  EXPECT_NE(log.find("O=Korvel"), std::string::npos) << log;

  const std::string pem = Home / "issued.pem";
  ASSERT_EQ(Shell("openssl x509 -req" + Engine() + " -inform DER -in '" + req + "' -CA '" + TestCAPem() + "' -CAkey '" +
                      TestCAKey() + "' -set_serial 200 -days 30 -copy_extensions copy -out '" + pem + "' 2>&1",
                  &log),
            0)
      << log;
  const std::string issued = Str(ReadBytes(pem));
  step = 20;
  ASSERT_EQ(E.RemoteGenerateFinishEx(issued.c_str(), step), 0);
  EXPECT_EQ(Str(ReadBytes(SelfDer)), issued);
  EXPECT_EQ(Str(ReadBytes(kept)), oldDer);
  EXPECT_EQ(CurrentUID(), "Renewed");

  // The new key signs; openssl checks the signature against the new certificate.
  const std::string data = "Платёжное поручение после смены ключа";
  std::vector<uint8_t> sig(16384);
  int32_t size = 0;
  ASSERT_EQ(E.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, u"Renewed"), 0);
  sig.resize(static_cast<size_t>(size));
  const std::string p7 = Home.Write("new.p7s", Str(sig)), dat = Home.Write("new.dat", data);
  ASSERT_EQ(Shell("openssl cms -verify" + Engine() + " -binary -inform DER -in '" + p7 + "' -content '" + dat +
                      "' -CAfile '" + TestCAPem() + "' -purpose any -certfile '" + pem +
                      "' -out /dev/null 2>&1",
                  &log),
            0)
      << log;
  // The signer is the new certificate.
  const std::string signer = Home / "signer.pem";
  ASSERT_EQ(Shell("openssl cms -verify" + Engine() + " -binary -inform DER -in '" + p7 + "' -content '" + dat +
                      "' -noverify -signer '" + signer + "' -out /dev/null 2>&1",
                  &log),
            0)
      << log;
  std::string a, b;
  Shell("openssl x509 -in '" + signer + "' -noout -fingerprint -sha256", &a);
  Shell("openssl x509 -in '" + pem + "' -noout -fingerprint -sha256", &b);
  EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(
    Families, RemoteGenCycle,
    ::testing::Values(
        TFamily{"Rsa", nullptr, 1, "1024", "SHA1", "RSA_SHA1RSA", "rsaEncryption", false},
        TFamily{"Gost2001", "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75, "512", "GOST_R3411", "",
                "GOST R 34.10-2001", true},
        TFamily{"Gost2012_256", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80, "512",
                "GOST R 34.11-2012 256(1.2.643.7.1.1.2.2)", "", "GOST R 34.10-2012 with 256 bit modulus", false},
        TFamily{"Gost2012_512", "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", 81, "1024",
                "GOST R 34.11-2012 512(1.2.643.7.1.1.2.3)", "", "GOST R 34.10-2012 with 512 bit modulus", true}),
    [](const ::testing::TestParamInfo<TFamily>& i) { return std::string(i.param.Name); });

TEST_F(RemoteGen, PlainStartKeepsTheUIDAndFinishTakesTheBanksTransfer) {
  // Start without a new UID: the subject stays and the new key goes to the next container
  // number. The bank answers with a transfer of its own (signed by the test CA) that holds
  // the certificate; Finish takes it from there.
  Own("Signer", "/CN=Signer/O=Korvel");
  ASSERT_EQ(Shell("openssl x509 -in '" + TestCAPem() + "' -outform DER -out '" + (Home / "ab/bank.cer") + "'"), 0);
  const std::string oldDer = Str(ReadBytes(SelfDer));
  ClearTrace();
  ASSERT_EQ(E.RemoteGenerateStart(T.data()), 0);
  EXPECT_EQ(Count("InternalKeyGen -ContainerName=Signer 1"), 1u);
  const std::string req = RequestOfTransfer(T);
  const std::string subject = VerifiedSubject(req);
  EXPECT_NE(subject.find("O=Korvel,CN=Signer\n"), std::string::npos) << subject;
  const std::string pem = Issue(req);

  // The bank's transfer: the standard block with the UID, "new.cer" and the certificate.
  std::string block(kCrProBlockSize, '\0');
  block.replace(kCrProUIDOffset, 6, "Signer");
  block.replace(kCrProNameOffset, 7, "new.cer");
  uint8_t len[4];
  WriteInt32LE(len, static_cast<int32_t>(pem.size()));
  block.replace(kCrProLengthOffset, 4, std::string(reinterpret_cast<const char*>(len), 4));
  block.replace(kCrProBodyOffset, pem.size(), pem);
  const std::string in = Home.Write("bank.bin", block), out = Home / "bank.p7";
  std::string log;
  ASSERT_EQ(Shell("openssl cms -sign -nodetach -binary -outform DER -in '" + in + "' -signer '" + TestCAPem() +
                      "' -inkey '" + TestCAKey() + "' -out '" + out + "' 2>&1",
                  &log),
            0)
      << log;
  std::string transfer;
  ASSERT_EQ(Shell("base64 -w 0 '" + out + "'", &transfer), 0);
  ClearTrace();
  ASSERT_EQ(E.RemoteGenerateFinish(transfer.c_str()), 0);
  EXPECT_EQ(Str(ReadBytes(SelfDer)), pem);
  EXPECT_EQ(Str(ReadBytes(Home / "Signer.cer")), oldDer);
  EXPECT_EQ(CurrentUID(), "Signer");

  // The new key signs; openssl checks the signature against the new certificate.
  const std::string data = "after the renewal";
  std::vector<uint8_t> sig(16384);
  int32_t size = 0;
  ASSERT_EQ(E.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, u"Signer"), 0);
  sig.resize(static_cast<size_t>(size));
  const std::string p7 = Home.Write("new.p7s", Str(sig)), dat = Home.Write("new.dat", data);
  ASSERT_EQ(Shell("openssl cms -verify -binary -inform DER -in '" + p7 + "' -content '" + dat + "' -CAfile '" +
                      TestCAPem() + "' -purpose any -signer '" + (Home / "signer.pem") + "' -out /dev/null 2>&1",
                  &log),
            0)
      << log;
  EXPECT_EQ(Str(ReadBytes(Home / "signer.pem")), pem);
}

TEST_F(RemoteGen, FinishWithCertificateOfAnotherKeyChangesNothing) {
  Own("Signer", "/CN=Signer/O=Korvel");
  const std::string other = Home / "other.key", otherPub = Home / "other.pub";
  ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" + other +
                  "' 2>/dev/null && openssl pkey -in '" + other + "' -pubout -out '" + otherPub + "'"),
            0);
  const std::string pem = StartAndIssue(otherPub);
  const auto before = Snapshot();
  int32_t step = 20;
  EXPECT_EQ(E.RemoteGenerateFinishEx(pem.c_str(), step), 67);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(CurrentUID(), "Signer");
}

// The trust PKI: root, intermediate "inter", leaves "linda" (good), "revoked" (revoked by
// crl1 of the intermediate).
std::string Pki(const std::string& Name) { return std::string(KORVEL_RG_PKI) + "/" + Name; }

class RemoteGenTrust : public RemoteGen {
 protected:
  // A pooled wrapper's verdict on a PKI certificate, with the stores it loads from the folders.
  int32_t Verify(const std::string& Name) {
    TCryptoAPI20_DLL* w = nullptr;
    EXPECT_EQ(E.GetCryptoAPI(true, w, false), 0);
    if (!w) return -100;
    TPubKeyIdentifiers p;
    E.InitPubKeyIdent(p, true, 0);
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    EXPECT_EQ(w->InitPublicKeyObjects(p, false), 0);
    PCCERT_CONTEXT cert = nullptr;
    EXPECT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(Pki(Name)), cert), 0);
    if (!cert) return -100;
    const int32_t r = w->VerifyCertWithEngine(cert, p);
    FCertFreeCertificateContext(cert);
    return r;
  }
  size_t Files(const std::string& Dir, const std::string& Ext) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(std::string(Home / Dir))) n += e.path().extension() == Ext;
    return n;
  }
};

TEST_F(RemoteGenTrust, CrlsAndIntermediatesAreInEffectAfterFinish) {
  // The intermediate lies only in the CA folder; its CRL in the CRL folder. Finish rewrites
  // both folders from the wrapper's stores, and the stores are loaded again from them. The
  // second round is Finish in a new session (nothing loaded since Start).
  for (bool freshSession : {false, true}) {
    SCOPED_TRACE(freshSession);
    fs::remove_all(std::string(Home / "ca"));
    fs::remove_all(std::string(Home / "crl"));
    fs::create_directories(Home / "ca");
    fs::create_directories(Home / "crl");
    fs::copy_file(Pki("root.der"), Home / "ca/root.cer");
    fs::copy_file(Pki("inter.der"), Home / "ca/inter.cer");
    fs::copy_file(Pki("crl1.der"), Home / "crl/crl1.crl");
    Set(23, Home / "crl");
    const std::string n = freshSession ? "2" : "1";
    Own("Signer" + n, "/CN=Signer" + n + "/O=Korvel");
    EXPECT_EQ(Verify("linda.der"), 0);
    EXPECT_EQ(Verify("revoked.der"), 51);
    const std::string pem = StartAndIssue();
    if (freshSession) {
      CapiFinalization();
      CapiPoolStart();
    }
    int32_t step = 20;
    ASSERT_EQ(E.RemoteGenerateFinishEx(pem.c_str(), step), 0);
    EXPECT_EQ(Files("ca", ".cer"), 2u);
    EXPECT_EQ(Files("crl", ".crl"), 1u);
    EXPECT_EQ(Verify("linda.der"), 0);
    EXPECT_EQ(Verify("revoked.der"), 51);
    // A new session reads the rewritten folders alone.
    CapiFinalization();
    CapiPoolStart();
    EXPECT_EQ(Verify("linda.der"), 0);
    EXPECT_EQ(Verify("revoked.der"), 51);
  }
}

TEST_F(RemoteGenTrust, FinishKeepsWhatTheDumpDoesNotStandFor) {
  // The loader reads "*.cer" of the CA and correspondents' folders themselves and "*.crl"
  // of the CRL folder with its sub-folders (names starting with '.' aside); everything else
  // is no part of the dump and stays where it was.
  fs::create_directories(Home / "ab/archive");
  fs::create_directories(Home / "ca/notes");
  fs::create_directories(Home / "crl/2025");
  fs::copy_file(Pki("root.der"), Home / "ca/root.cer");
  fs::copy_file(Pki("inter.der"), Home / "ca/inter.cer");
  fs::copy_file(Pki("lin.der"), Home / "ab/archive/lin.cer");
  // A certificate in the CA folder that is no CA: the CA stores do not take it.
  fs::copy_file(Pki("lin.der"), Home / "ca/lin.cer");
  fs::copy_file(Pki("crl1.der"), Home / "crl/2025/crl7.crl");
  Home.Write("ab/.hidden.cer", "not a certificate");
  Home.Write("ab/broken.cer", "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  Home.Write("crl/crl1.crl", "no CRL");  // the name the dump writes its first CRL to
  Home.Write("ca/notes/readme.txt", "notes");
  Home.Write("crl/2025/readme.txt", "last year");
  Set(23, Home / "crl");
  Own("Signer", "/CN=Signer/O=Korvel");
  const std::string pem = StartAndIssue();
  CapiFinalization();
  CapiPoolStart();
  int32_t step = 20;
  ASSERT_EQ(E.RemoteGenerateFinishEx(pem.c_str(), step), 0);
  EXPECT_EQ(Str(ReadBytes(Home / "ab/archive/lin.cer")), Str(ReadBytes(Pki("lin.der"))));
  EXPECT_EQ(Str(ReadBytes(Home / "ab/.hidden.cer")), "not a certificate");
  // Files the loader could not read are no part of the dump either.
  EXPECT_EQ(Str(ReadBytes(Home / "ab/broken.cer")), "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(Str(ReadBytes(Home / "crl/crl1.crl.kept")), "no CRL");
  EXPECT_EQ(Str(ReadBytes(Home / "crl/crl1.crl")).substr(0, 15), "-----BEGIN X509");
  EXPECT_EQ(Str(ReadBytes(Home / "ca/notes/readme.txt")), "notes");
  EXPECT_EQ(Str(ReadBytes(Home / "ca/lin.cer")), Str(ReadBytes(Pki("lin.der"))));
  EXPECT_EQ(Str(ReadBytes(Home / "crl/2025/readme.txt")), "last year");
  // The CRL of the sub-folder was read and is written with the others.
  EXPECT_FALSE(fs::exists(Home / "crl/2025/crl7.crl"));
  EXPECT_EQ(Files("crl", ".crl"), 1u);
  CapiFinalization();
  CapiPoolStart();
  EXPECT_EQ(Verify("linda.der"), 0);
  EXPECT_EQ(Verify("revoked.der"), 51);
}

TEST_F(RemoteGen, FinishRefusesAnExpiredCertificateAndChangesNothing) {
  // With "Verify certificate on sign" the bank's certificate goes through the chain check
  // against the CA folder before anything is installed.
  Set(35, "Yes");
  ASSERT_EQ(Shell("openssl x509 -in '" + TestCAPem() + "' -outform DER -out '" + (Home / "ca/test-ca.cer") + "'"), 0);
  Own("Signer", "/CN=Signer/O=Korvel");
  int32_t step = 0;
  ASSERT_EQ(E.RemoteGenerateStartEx(u"", T.data(), step), 0);
  const std::string req = RequestOfTransfer(T);
  const std::string expired = Issue(req, "", -1);
  const auto before = Snapshot();
  ClearTrace();
  step = 20;
  EXPECT_EQ(E.RemoteGenerateFinishEx(expired.c_str(), step), 49);
  EXPECT_EQ(Count("TCryptoAPI20_DLL.CheckNewKeyReady - CheckCertValidity 49"), 1u);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(CurrentUID(), "Signer");
  // The same request issued for 30 days passes the check and is installed.
  const std::string good = Issue(req);
  ClearTrace();
  step = 20;
  EXPECT_EQ(E.RemoteGenerateFinishEx(good.c_str(), step), 0);
  EXPECT_EQ(Count("TCryptoAPI20_DLL.CheckNewKeyReady - CheckCertValidity 0"), 1u);
  EXPECT_EQ(Str(ReadBytes(SelfDer)), good);
}

TEST_F(RemoteGen, FailedSwapRestoresEveryFolder) {
  Own("Signer", "/CN=Signer/O=Korvel");
  Set(23, Home / "crl");  // the CRL folder joins the refill
  Home.Write("crl/note.txt", "kept");
  const std::string pem = StartAndIssue();
  const auto before = Snapshot();
  for (int at : {1, 2, 3, 4}) {  // CA, abonents, CRLs, the certificate file
    SCOPED_TRACE(at);
    gFailAt = at;
    SetRemoteGenFaultHook(&FailingSwap);
    int32_t step = 20;
    EXPECT_EQ(E.RemoteGenerateFinishEx(pem.c_str(), step), 6);
    EXPECT_EQ(Snapshot(), before);
    for (const auto& e : fs::directory_iterator(std::string(Home / "")))
      EXPECT_EQ(e.path().string().find(".rg-"), std::string::npos) << e.path();
  }
  SetRemoteGenFaultHook(nullptr);
  int32_t step = 20;
  EXPECT_EQ(E.RemoteGenerateFinishEx(pem.c_str(), step), 0);
  EXPECT_EQ(Str(ReadBytes(SelfDer)), pem);
}

TEST_F(RemoteGen, UIDThatIsNoFileNameIsRefused) {
  // The UID sits in O; its value is a path.
  Set(21, "2.5.4.10");
  Own("Signer", "/CN=Signer/O=a\\/b");
  const std::string before = Str(ReadBytes(SelfDer));
  int32_t step = 10;  // new subject from the parameters, new UID given
  ASSERT_EQ(E.RemoteGenerateStartEx(u"Fresh", T.data(), step), 16);
  for (const auto& e : fs::directory_iterator(std::string(Home / "ab")))
    EXPECT_EQ(e.path().filename().string().rfind("RG", 0), std::string::npos) << e.path();
  const std::string pem = Issue(RequestOfTransfer(T));
  const auto snap = Snapshot();
  step = 20;
  EXPECT_EQ(E.RemoteGenerateFinishEx(pem.c_str(), step), 6);
  EXPECT_EQ(Snapshot(), snap);
  EXPECT_EQ(Str(ReadBytes(SelfDer)), before);
}

TEST_F(RemoteGen, CcertRegenerationAsksTheCurrentKeyForItsProof) {
  // The proof of the current key is hashed with the hash of the key's provider (SHA-1 for
  // an RSA key of the base provider); the new key stays in its random 16-character container.
  Set(22, "CCERT");
  Own("Signer", "/CN=Signer/O=Korvel");
  int32_t step = 20;
  EXPECT_EQ(E.RemoteGenerateStartEx(u"", T.data(), step), 0);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(Count("GetProvHashAlgID - Result=-2146893816"), 0u);
  EXPECT_NE(Count("GetProvHashAlgID - Result=0"), 0u);
  std::string name;
  for (const auto& l : Trace())
    if (l.rfind("InternalKeyGen -ContainerName=", 0) == 0) name = l.substr(30);
  ASSERT_EQ(name.size(), 16u);
  HCRYPTPROV h = 0;
  EXPECT_TRUE(FCryptAcquireContextW(&h, Utf8ToString(name).c_str(), nullptr, 1, 0));
  if (h) FCryptReleaseContext(h, 0);
}

TEST_F(RemoteGen, InnMovesToInnleWhenAsked) {
  Own("Signer", "/CN=Signer/O=Korvel/1.2.643.3.131.1.1=123456789012");
  SetChangeINNToINNLEFlag(true);
  int32_t step = 20;
  const int32_t r = E.RemoteGenerateStartEx(u"Next", T.data(), step);
  SetChangeINNToINNLEFlag(false);
  ASSERT_EQ(r, 0);
  const std::string subject = VerifiedSubject(RequestOfText(T.substr(0, T.find('\0'))));
  EXPECT_NE(subject.find("1.2.643.100.4=#120A33343536373839303132"), std::string::npos) << subject;
  EXPECT_EQ(subject.find("1.2.643.3.131.1.1"), std::string::npos) << subject;
  EXPECT_NE(subject.find("CN=Next"), std::string::npos) << subject;
  EXPECT_NE(subject.find("O=Korvel"), std::string::npos) << subject;
}

TEST_F(RemoteGen, TumarRequestCarriesTheProfileContainerAndItsExtensions) {
  OwnRsaOn("Tumar CSP", 25, "Signer", "/CN=Signer/O=Korvel");
  Set(24, "1.3.6.1.5.5.7.3.2");
  Set(25, "digitalSignature;nonRepudiation");
  Set(42, "User");
  int32_t step = 20;
  ClearTrace();
  ASSERT_EQ(E.RemoteGenerateStartEx(u"Next", T.data(), step), 0);
  // The key lies in the profile container of the new UID.
  EXPECT_EQ(Count("InternalKeyGen -ContainerName=profile://Next"), 1u);
  HCRYPTPROV h = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(u"profile://Next"),
                                    reinterpret_cast<LPCWSTR>(u"Tumar CSP"), 25, 0));
  FCryptReleaseContext(h, 0);
  const std::string req = RequestOfText(T.substr(0, T.find('\0')));
  std::string text;
  ASSERT_EQ(Shell("openssl req -inform DER -in '" + req + "' -verify -noout -text -nameopt RFC2253 2>&1", &text), 0)
      << text;
  EXPECT_NE(text.find("CN=Next"), std::string::npos) << text;
  EXPECT_NE(text.find("1.3.6.1.4.1.311.20.2: critical"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Key Usage: critical"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Non Repudiation"), std::string::npos) << text;
  // The extensions in their order, the key-usage OIDs as an attribute of their own.
  std::string asn;
  ASSERT_EQ(Shell("openssl asn1parse -inform DER -in '" + req + "' 2>&1", &asn), 0);
  const std::vector<std::string> order = {":Microsoft Extension Request", ":X509v3 Extended Key Usage",
                                          ":X509v3 Subject Alternative Name", ":X509v3 Subject Key Identifier",
                                          ":2.5.29.2", ":X509v3 Key Usage", ":1.3.6.1.4.1.311.20.2"};
  size_t at = 0;
  for (const auto& o : order) {
    const size_t next = asn.find(o, at);
    EXPECT_NE(next, std::string::npos) << o << "\n" << asn;
    if (next != std::string::npos) at = next;
  }
  // The alternative names: only the title other-name holding the iterator "0".
  EXPECT_NE(asn.find("[HEX DUMP]:300CA00A060355040CA003130130"), std::string::npos) << asn;
  // The current certificate's key identifier goes along unchanged.
  std::string ski;
  ASSERT_EQ(Shell("openssl x509 -inform DER -in '" + SelfDer + "' -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' \n'",
                  &ski),
            0);
  ASSERT_FALSE(ski.empty());
  EXPECT_NE(text.find(ski), std::string::npos) << ski << "\n" << text;
  // The enrolment type as a BMP string.
  EXPECT_NE(asn.find("[HEX DUMP]:1E080055007300650072"), std::string::npos) << asn;
}

TEST_F(RemoteGen, AvestRegenerationGoesThroughTheAvestGenerator) {
  // The Avest generator makes the key in the container named by the new subject and asks
  // the provider's key-identifier hash, which the CryptoAPI library does not offer: the
  // request fails there, the container stays, nothing is handed out or written.
  OwnRsaOn("Avest CSP", 420, "Signer", "/CN=Signer/O=Korvel");
  int32_t step = 20;
  ClearTrace();
  EXPECT_EQ(static_cast<uint32_t>(E.RemoteGenerateStartEx(u"Next", T.data(), step)), 0x80090008u);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(Count("InternalGenerateNewKeysForCurrentUser - "), 0u);
  EXPECT_EQ(Count("InternalKeyGen -ContainerName="), 0u);
  HCRYPTPROV h = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(u"Next"), reinterpret_cast<LPCWSTR>(u"Avest CSP"),
                                    420, 0));
  HCRYPTKEY key = 0;
  EXPECT_TRUE(FCryptGetUserKey(h, wincrypt::AT_KEYEXCHANGE, &key));
  if (key) FCryptDestroyKey(key);
  FCryptReleaseContext(h, 0);
  EXPECT_EQ(T, std::string(T.size(), '\0'));
  EXPECT_FALSE(fs::exists(Home / "ab/RGSigner.txt"));
}

TEST(RemoteGenNames, PlainUIDFileNames) {
  const struct {
    const char16_t* UID;
    bool Plain;
  } cases[] = {{u"IVANOV", true}, {u"Ivanov I.I.", true}, {u"", false},      {u".", false},
               {u"..", false},    {u"a/b", false},        {u"a\\b", false}, {u"a\nb", false}};
  for (const auto& c : cases) EXPECT_EQ(IsPlainUIDFileName(c.UID), c.Plain) << StringToUtf8(c.UID);
  EXPECT_FALSE(IsPlainUIDFileName(String{u'I', char16_t(0xD800)}));  // a lone surrogate
  EXPECT_TRUE(IsPlainUIDFileName(u"I\U0001F600"));
}

TEST_F(RemoteGen, StartExStepsTable) {
  // The current certificate has L, the parameters C: a new subject from the parameters
  // (steps 10 and 30) has C and no L, a kept one L and no C.
  Own("Signer", "/CN=Signer/O=Korvel/L=Tver");
  const struct {
    int32_t Step;
    bool Raw;
    bool NewSubject;
  } cases[] = {{0, false, false},  {10, false, true}, {19, false, false}, {20, true, false},
               {29, true, false},  {30, false, true}, {31, false, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Step);
    std::fill(T.begin(), T.end(), '\0');
    int32_t step = c.Step;
    const std::u16string uid = u"Next" + Utf8ToString(std::to_string(++n));
    ASSERT_EQ(E.RemoteGenerateStartEx(uid.c_str(), T.data(), step), 0);
    EXPECT_EQ(step, 1);
    const std::string text = T.substr(0, T.find('\0'));
    const std::string req = c.Raw ? RequestOfText(text) : RequestOfTransfer(text);
    const std::string subject = VerifiedSubject(req);
    EXPECT_NE(subject.find("CN=" + StringToUtf8(uid)), std::string::npos) << subject;
    EXPECT_NE(subject.find("O=Korvel"), std::string::npos) << subject;
    EXPECT_EQ(subject.find("C=RU") != std::string::npos, c.NewSubject) << subject;
    EXPECT_EQ(subject.find("L=Tver") != std::string::npos, !c.NewSubject) << subject;
    if (c.Raw) {
      EXPECT_EQ(text.find("-----"), std::string::npos);
    }
  }
}

// The token provider puts a new container on the reader its carrier types name: the engine
// sets them to the removable carriers (2, 1) for a generation in SafeTouch mode and back to
// (7, 3) after it. The CryptoAPI library keeps the setting without acting on it, so the
// test does the placement: a new container then gets the SafeTouch reader's name.
PFN_CryptAcquireContextW gAcquireNext = nullptr;
PFN_CryptSetProvParam gSetProvNext = nullptr;
std::atomic<bool> gRemovableCarriers{false};
std::atomic<int> gPlacedOnReader{0};
BOOL CarrierSetProv(HCRYPTPROV h, DWORD p, const BYTE* d, DWORD f) {
  if (p == 217 && d) {
    uint32_t v[2];
    std::memcpy(v, d, sizeof v);
    gRemovableCarriers = v[0] == 2 && v[1] == 1;
  }
  return gSetProvNext(h, p, d, f);
}
BOOL CarrierAcquire(HCRYPTPROV* p, LPCWSTR c, LPCWSTR n, DWORD t, DWORD f) {
  if (c && (f & wincrypt::CRYPT_NEWKEYSET) && gRemovableCarriers) {
    const String name = reinterpret_cast<const char16_t*>(c);
    if (name.rfind(u"\\\\.\\", 0) != 0) {
      ++gPlacedOnReader;
      const String placed = u"\\\\.\\SAFETECH SafeTouch 0\\" + name;
      return gAcquireNext(p, reinterpret_cast<LPCWSTR>(placed.c_str()), n, t, f);
    }
  }
  return gAcquireNext(p, c, n, t, f);
}
struct TCarrierPlacement {
  TCarrierPlacement() {
    gPlacedOnReader = 0;
    gRemovableCarriers = false;
    gAcquireNext = FCryptAcquireContextW;
    gSetProvNext = FCryptSetProvParam;
    FCryptAcquireContextW = &CarrierAcquire;
    FCryptSetProvParam = &CarrierSetProv;
  }
  ~TCarrierPlacement() {
    FCryptAcquireContextW = gAcquireNext;
    FCryptSetProvParam = gSetProvNext;
  }
};

TEST_F(RemoteGen, StartExStepsInSafeTouchMode) {
  // SafeTouch mode: hardware digest on, an eToken GOST provider, the own key on the
  // SafeTouch reader. Below 20 the transfer is the reader's 8708-byte block, from 30 on the
  // standard one; 20 to 29 the raw request.
  if (!GostEngineAvailable()) GTEST_SKIP() << "no GOST engine for openssl";
  Set(0, "GOST R 34.10-2001 eToken CSP");
  Set(5, "GOST_R3411");
  Set(10, "512");
  Set(19, "");
  OwnGost("GOST R 34.10-2001 eToken CSP", 75, "\\\\.\\SAFETECH SafeTouch 0\\Signer", "/CN=Signer/O=Korvel/L=Tver");
  Set(33, "1");
  // The reader list names the SafeTouch reader.
  ::setenv("KORVEL_LIB_WINSCARD_DLL", KORVEL_SCARD_SCRIPTED, 1);
  ::setenv("KORVEL_SCARD_SCRIPT", Home.Write("scard.txt", "readers=SAFETECH SafeTouch 0\n").c_str(), 1);
  struct TUnset {
    ~TUnset() {
      ::unsetenv("KORVEL_LIB_WINSCARD_DLL");
      ::unsetenv("KORVEL_SCARD_SCRIPT");
    }
  } unset;
  TCarrierPlacement placement;
  T.assign(static_cast<size_t>(E.GetMaxPublicKeyTransferSize()), '\0');
  const struct {
    int32_t Step;
    size_t Block;  // 0: raw request text
    bool NewSubject;
  } cases[] = {{0, kVisualBlockSize, false}, {10, kVisualBlockSize, true}, {19, kVisualBlockSize, false},
               {20, 0, false},               {30, kCrProBlockSize, true},   {31, kCrProBlockSize, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Step);
    std::fill(T.begin(), T.end(), '\0');
    const std::string uid = "Next" + std::to_string(++n);
    int32_t step = c.Step;
    ASSERT_EQ(E.RemoteGenerateStartEx(Utf8ToString(uid).c_str(), T.data(), step), 0);
    EXPECT_EQ(step, 1);
    const std::string text = T.substr(0, T.find('\0'));
    std::string reqText;
    if (c.Block == 0) {
      reqText = text;
    } else {
      const std::string in = Home.Write("t.b64", text), out = Home / "t.bin";
      std::string log;
      ASSERT_EQ(Shell("base64 -d '" + in + "' | openssl cms -verify -engine gost -inform DER -binary -CAfile '" +
                          TestCAPem() + "' -purpose any -out '" + out + "' 2>&1",
                      &log),
                0)
          << log;
      const std::string block = Str(ReadBytes(out));
      ASSERT_EQ(block.size(), c.Block);
      if (c.Block == kVisualBlockSize) {
        // The display header: the device's fields, then the text shown for a key request.
        const auto& header = VisualBlockHeader();
        EXPECT_EQ(block.substr(0, header.size()), std::string(header.begin(), header.end()));
        EXPECT_EQ(block.substr(0, 12), std::string("\x01\x00\x02" "55" "\x02\x00\x01\xFF\xF1\x00\x11", 12));
        EXPECT_EQ(block.substr(header.size(), kVisualMPro1Offset - header.size()),
                  std::string(kVisualMPro1Offset - header.size(), '\0'));
        // The Message-PRO block at 256: the current UID, the length, the request text.
        EXPECT_EQ(std::string(block.c_str() + kVisualMPro1Offset), "Signer");
        const int32_t len =
            ReadInt32LE(reinterpret_cast<const uint8_t*>(block.data()) + kVisualMPro1Offset + kMPro1LengthOffset);
        ASSERT_GT(len, 0);
        reqText = block.substr(kVisualMPro1Offset + kMPro1BodyOffset, static_cast<size_t>(len));
      } else {
        EXPECT_EQ(block.substr(kCrProNameOffset, 8), std::string("new.req\0", 8));
        const int32_t len = ReadInt32LE(reinterpret_cast<const uint8_t*>(block.data() + kCrProLengthOffset));
        reqText = block.substr(kCrProBodyOffset, static_cast<size_t>(len));
      }
    }
    const std::string der = RequestOfText(reqText);
    std::string subject;
    ASSERT_EQ(Shell("openssl req -engine gost -inform DER -in '" + der +
                        "' -verify -noout -subject -nameopt RFC2253 2>&1",
                    &subject),
              0)
        << subject;
    EXPECT_NE(subject.find("CN=" + uid), std::string::npos) << subject;
    EXPECT_EQ(subject.find("C=RU") != std::string::npos, c.NewSubject) << subject;
    EXPECT_EQ(subject.find("L=Tver") != std::string::npos, !c.NewSubject) << subject;
  }
  // Every new key was made on the reader its carrier types chose.
  EXPECT_EQ(gPlacedOnReader.load(), 6);
}

TEST_F(RemoteGen, ExportObjectSizes) {
  int32_t size = 0;
  EXPECT_EQ(E.ExportObject(11, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 6200);
  std::string buf(6200, '\0');
  size = 6199;
  EXPECT_EQ(E.ExportObject(11, nullptr, 0, 0, buf.data(), size), 5);
  EXPECT_EQ(size, 6200);
  size = 0;
  EXPECT_EQ(E.ExportObject(12, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 4);
  int32_t flag = -1;
  size = 3;
  EXPECT_EQ(E.ExportObject(12, nullptr, 0, 0, &flag, size), 5);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(flag, -1);
}

// The serial of the key device: "00AB12", or a read that fails with device error 5.
bool gTokenFails = false;
int32_t TestTokenID(HCRYPTPROV, const String&, const AnsiString&, int32_t& Error, AnsiString& ID) {
  if (gTokenFails) {
    Error = 5;
    return 84;
  }
  Error = 0;
  ID = "00AB12";
  return 0;
}

TEST_F(RemoteGen, RequestForNewKeyIsSignedByTheCurrentKey) {
  // A CCERT regeneration needs no new UID: the request of a new GOST key comes signed by the
  // current key as PKCS#7 (base64). With aFlags 2 the device serial goes in front of it, or
  // 84 when the serial could not be read.
  if (!GostEngineAvailable()) GTEST_SKIP() << "no GOST engine for openssl";
  OwnCcertGost2012();
  SetTokenIDReader(&TestTokenID);
  struct TRestore {
    ~TRestore() { SetTokenIDReader(&TCryptoAPI20_DLL::IGetTokenID); }
  } restore;
  auto b64 = [&](const std::string& Text, const std::string& Name) {
    const std::string out = Home / Name;
    EXPECT_EQ(Shell("printf '%s' '" + Text + "' | base64 -d > '" + out + "'"), 0);
    return out;
  };
  const struct {
    int32_t Flags;
    bool TokenFails;
    int32_t Result;
  } cases[] = {{0, false, 0}, {2, false, 0}, {2, true, 84}, {0, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Flags) + (c.TokenFails ? " token fails" : ""));
    gTokenFails = c.TokenFails;
    std::string buf(6200, '\0');
    int32_t size = 6200;
    ASSERT_EQ(E.ExportObject(11, nullptr, 0, c.Flags, buf.data(), size), c.Result);
    if (c.Result != 0) {
      EXPECT_EQ(buf, std::string(6200, '\0'));
      continue;
    }
    const std::string text = buf.substr(0, buf.find('\0'));
    ASSERT_EQ(static_cast<size_t>(size), text.size());
    std::string signedText = text;
    if (c.Flags & 2) {
      const size_t crlf = text.find("\r\n");
      ASSERT_NE(crlf, std::string::npos) << text;
      EXPECT_EQ(Str(ReadBytes(b64(text.substr(0, crlf), "serial.bin"))), "00AB12");
      signedText = Str(ReadBytes(b64(text.substr(crlf + 2), "joined.bin")));
    }
    EXPECT_EQ(signedText.find_first_of("\r\n"), std::string::npos);
    const std::string p7 = b64(signedText, "req.p7"), req = Home / "req.der";
    std::string log;
    ASSERT_EQ(Shell("openssl cms -verify -engine gost -binary -inform DER -in '" + p7 + "' -CAfile '" + TestCAPem() +
                        "' -purpose any -out '" + req + "' 2>&1",
                    &log),
              0)
        << log;
    ASSERT_EQ(Shell("openssl req -engine gost -inform DER -in '" + req +
                        "' -verify -noout -subject -nameopt RFC2253 -text 2>&1",
                    &log),
              0)
        << log;
    EXPECT_NE(log.find("CN=Signer"), std::string::npos) << log;
    EXPECT_NE(log.find("GOST R 34.10-2012 with 256 bit modulus"), std::string::npos) << log;
    // The container of the new key is named in the request.
    EXPECT_NE(log.find("1.3.6.1.4.1.10244.4.3"), std::string::npos) << log;
  }
}

TEST_F(RemoteGen, RequestForNewKeyLongerThanItsBufferIsRefused) {
  // The alternative names of the current certificate go into the request: with many of them
  // the request text no longer fits the 6200 bytes; the answer is 5 with the length, and
  // nothing is written past any buffer.
  if (!GostEngineAvailable()) GTEST_SKIP() << "no GOST engine for openssl";
  std::string names = "subjectAltName=";
  for (int i = 0; i < 60; ++i)
    names += (i ? ",DNS:" : "DNS:") + std::string(80, static_cast<char>('a' + i % 26)) + std::to_string(i) + ".ru";
  OwnCcertGost2012(names);
  std::string buf(6200, '\0');
  int32_t size = 6200;
  EXPECT_EQ(E.ExportObject(11, nullptr, 0, 0, buf.data(), size), 5);
  EXPECT_GT(size, 6200);
  EXPECT_EQ(buf, std::string(6200, '\0'));
}

TEST_F(RemoteGen, RawRequestLongerThanTheTransferIsRefused) {
  // The caller holds GetMaxPublicKeyTransferSize bytes for the raw request as for a transfer.
  std::string names = "subjectAltName=";
  for (int i = 0; i < 500; ++i)
    names += (i ? ",DNS:" : "DNS:") + std::string(80, static_cast<char>('a' + i % 26)) + std::to_string(i) + ".ru";
  Own("Signer", "/CN=Signer/O=Korvel", names);
  int32_t step = 20;
  EXPECT_EQ(E.RemoteGenerateStartEx(u"Next", T.data(), step), 5);
  EXPECT_EQ(T, std::string(T.size(), '\0'));
  EXPECT_FALSE(fs::exists(Home / "ab/RGSigner.txt"));
}

TEST_F(RemoteGen, RequestForNewKeyNeedsANewUID) {
  // The request for a new key carries no new UID: a UID kept in the subject cannot be put
  // into the new one.
  Own("Signer", "/CN=Signer/O=Korvel");
  std::string buf(6200, '\0');
  int32_t size = 6200;
  EXPECT_EQ(E.ExportObject(11, nullptr, 0, 0, buf.data(), size), 31);
  EXPECT_EQ(buf, std::string(6200, '\0'));
}

// Where the type-25 provider keeps the current and the new key for a container-name
// location: the engine opens a key by its certificate as "<profile>/?sn=<serial>".
struct TTumarPlace {
  const char* Name;
  const char* Location;    // parameter 22
  const char* OwnProfile;  // the current key's container
  const char* NewProfile;  // where the generation puts the new key
  // The engine reaches the new key by the serial form itself (no search of the containers
  // finds it first).
  bool OpensBySerial;
};

class RemoteGenTumar : public RemoteGen, public ::testing::WithParamInterface<TTumarPlace> {};

TEST_P(RemoteGenTumar, CycleFromTheCurrentProfileToASignatureOfTheNewKey) {
  // The current certificate has serial 100 (INTEGER content 64); the bank issues with serial
  // 200 (content 00 C8). Finish stores the certificate with the new key, which then signs.
  const TTumarPlace& place = GetParam();
  const std::string own = place.OwnProfile, fresh = place.NewProfile;
  Set(22, place.Location);
  OwnRsaOn("Tumar CSP", 25, own, "/CN=Signer/O=Korvel");
  const std::string oldDer = Str(ReadBytes(SelfDer));
  int32_t step = 0;
  ClearTrace();
  ASSERT_EQ(E.RemoteGenerateStartEx(u"Renewed", T.data(), step), 0);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(Count("InternalKeyGen -ContainerName=" + fresh), 1u);
  if (place.OpensBySerial) {
    EXPECT_GE(Count("CheckAndAcquireContext - try FCryptAcquireContext " + own + "/?sn=64 Tumar CSP"), 1u);
  }
  // The transfer is signed with the current key and verifies against the test CA.
  const std::string in = Home.Write("t.b64", T.substr(0, T.find('\0'))), out = Home / "t.bin";
  std::string log;
  ASSERT_EQ(Shell("base64 -d '" + in + "' | openssl cms -verify -inform DER -binary -CAfile '" + TestCAPem() +
                      "' -purpose any -out '" + out + "' 2>&1",
                  &log),
            0)
      << log;
  const std::string block = Str(ReadBytes(out));
  ASSERT_EQ(block.size(), kCrProBlockSize);
  const int32_t n = ReadInt32LE(reinterpret_cast<const uint8_t*>(block.data() + kCrProLengthOffset));
  const std::string req = RequestOfText(block.substr(kCrProBodyOffset, static_cast<size_t>(n)));
  EXPECT_NE(VerifiedSubject(req).find("CN=Renewed"), std::string::npos);
  const std::string pem = Issue(req);

  step = 20;
  ASSERT_EQ(E.RemoteGenerateFinishEx(pem.c_str(), step), 0);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(Str(ReadBytes(SelfDer)), pem);
  EXPECT_EQ(Str(ReadBytes(Home / "Signer.cer")), oldDer);
  EXPECT_EQ(CurrentUID(), "Renewed");

  // The new profile holds the issued certificate with its key; the old serial does not open it.
  const std::string issuedDer = Home / "issued.der";
  ASSERT_EQ(Shell("openssl x509 -in '" + (Home / "issued.pem") + "' -outform DER -out '" + issuedDer + "'"), 0);
  HCRYPTPROV h = 0;
  const String bySerial = Utf8ToString(fresh + "/?sn=00C8"), byOldSerial = Utf8ToString(fresh + "/?sn=64");
  ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(bySerial.c_str()),
                                    reinterpret_cast<LPCWSTR>(u"Tumar CSP"), 25, 0));
  HCRYPTKEY key = 0;
  // An RSA key of this provider is a signature key.
  ASSERT_TRUE(FCryptGetUserKey(h, wincrypt::AT_SIGNATURE, &key));
  DWORD len = 0;
  ASSERT_TRUE(FCryptGetKeyParam(key, wincrypt::KP_CERTIFICATE, nullptr, &len, 0));
  std::vector<BYTE> stored(len);
  ASSERT_TRUE(FCryptGetKeyParam(key, wincrypt::KP_CERTIFICATE, stored.data(), &len, 0));
  EXPECT_EQ(Str(Bytes(stored.begin(), stored.end())), Str(ReadBytes(issuedDer)));
  FCryptDestroyKey(key);
  FCryptReleaseContext(h, 0);
  h = 0;
  EXPECT_FALSE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(byOldSerial.c_str()),
                                     reinterpret_cast<LPCWSTR>(u"Tumar CSP"), 25, 0));
  ClearTrace();

  // The new key signs; openssl checks the signature and finds the new certificate its signer.
  const std::string data = "Платёжное поручение после смены ключа";
  std::vector<uint8_t> sig(16384);
  int32_t size = 0;
  ASSERT_EQ(E.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, u"Renewed"), 0);
  sig.resize(static_cast<size_t>(size));
  const std::string p7 = Home.Write("new.p7s", Str(sig)), dat = Home.Write("new.dat", data);
  const std::string signer = Home / "signer.pem";
  ASSERT_EQ(Shell("openssl cms -verify -binary -inform DER -in '" + p7 + "' -content '" + dat + "' -CAfile '" +
                      TestCAPem() + "' -purpose any -certfile '" + (Home / "issued.pem") + "' -signer '" + signer +
                      "' -out /dev/null 2>&1",
                  &log),
            0)
      << log;
  std::string a, b;
  Shell("openssl x509 -in '" + signer + "' -noout -fingerprint -sha256", &a);
  Shell("openssl x509 -in '" + (Home / "issued.pem") + "' -noout -fingerprint -sha256", &b);
  EXPECT_EQ(a, b);
  if (place.OpensBySerial) {
    EXPECT_GE(Count("CheckAndAcquireContext - try FCryptAcquireContext " + fresh + "/?sn=00C8 Tumar CSP"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, RemoteGenTumar,
    ::testing::Values(
        // The common name: the current profile is found by the search of the containers, the
        // new key goes to the profile of the new UID.
        TTumarPlace{"CommonName", "2.5.4.3", "profile://Signer", "profile://Renewed", false},
        // A fixed name: the profile is taken, so the new key goes to the next number; both
        // keys are opened by their certificates' serials.
        TTumarPlace{"FixedName", "FIXED_NAME:Box", "profile://Box", "profile://Box 1", true}),
    [](const ::testing::TestParamInfo<TTumarPlace>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace korvel::test

// One round with the bank across the units: a new key generated through the engine's exports,
// its request sent in a public-key transfer signed by the current key, the bank's side (the
// openssl command line) opening the transfer and issuing a certificate for the request, the
// certificate coming back in a transfer that matches the request, saved and then used to
// sign with the new key.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/wrapper/KeyGeneration.h"
#include "engine/engines/CapiTransfer.h"
#include "engine/engines/ce_capi2.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace fs = std::filesystem;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::time_t FixedClock() { return 1772600767; }

class KeyGenFlow : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
    SetKeyGenClock(&FixedClock);
    // The current key and certificate that sign what goes to the bank.
    MakeOwn("Current", "/CN=Current/O=Korvel", "300");
    fs::create_directories(Home / "ab");
    fs::create_directories(Home / "ca");
    fs::create_directories(Home / "in");
    Set(3, Home / "ca");
    Set(4, Home / "ab");
    Set(5, "SHA1");
    Set(10, "1024");
    Set(11, "Новый Ключ");
    Set(12, "new@example.com");
    Set(13, "Korvel");
    Set(17, "RU");
    Set(18, Home / "new.req");
    Set(19, "RSA_SHA1RSA");
    Set(21, "2.5.4.3");
    Set(22, "2.5.4.3");
    Set(25, "digitalSignature;nonRepudiation");
    Set(35, "No");
  }
  void TearDown() override {
    StopEngine();
    SetKeyGenClock(nullptr);
    EngineTest::TearDown();
  }
  std::string NewTransfer() { return std::string(static_cast<size_t>(E.GetMaxPublicKeyTransferSize()), '\0'); }
  // The bank's side: the block of a transfer, its signature checked against the test CA.
  std::string Open(const std::string& Text, const std::string& Name) {
    const std::string in = Home.Write(Name + ".b64", Text.substr(0, Text.find('\0')));
    const std::string out = Home / (Name + ".bin");
    std::string log;
    EXPECT_EQ(Shell("base64 -d '" + in + "' | openssl cms -verify -inform DER -binary -CAfile '" + TestCAPem() +
                        "' -out '" + out + "' 2>&1",
                    &log),
              0)
        << log;
    return Str(ReadBytes(out));
  }
  static std::string Field(const std::string& Block, size_t Offset, size_t Size) {
    const std::string f = Block.substr(Offset, Size);
    return f.substr(0, f.find('\0'));
  }
  std::string Body(const std::string& Block) {
    const int32_t len = ReadInt32LE(reinterpret_cast<const uint8_t*>(Block.data() + kCrProLengthOffset));
    EXPECT_GT(len, 0);
    EXPECT_LE(len, static_cast<int32_t>(kCrProBodyMax));
    return len > 0 ? Block.substr(kCrProBodyOffset, static_cast<size_t>(len)) : std::string();
  }

};

TEST_F(KeyGenFlow, RequestTravelsToTheBankAndItsCertificateSignsWithTheNewKey) {
  // 1. The new key and its request.
  Set(22, "FIXED_NAME:NewKey");
  ASSERT_EQ(E.GenerateNewSEK(), 0);
  const std::string request = Str(ReadBytes(Home / "new.req"));
  ASSERT_FALSE(request.empty());
  // The current key signs what goes to the bank until the new certificate comes.
  Set(22, "2.5.4.3");

  // 2. The request file in a transfer: named by the subject's common name, signed by the
  // current key.
  std::string reqTransfer = NewTransfer();
  ASSERT_EQ(E.GetPublicKeyTransferByFile(reqTransfer.data(), Utf8ToString(Home / "new.req").c_str()), 0);
  reqTransfer.resize(std::strlen(reqTransfer.c_str()));
  const std::string reqBlock = Open(reqTransfer, "req");
  ASSERT_EQ(reqBlock.size(), kCrProBlockSize);
  // The bank reads the UID in code page 1251.
  std::string uid1251;
  ASSERT_EQ(Shell("printf '%s' 'Новый Ключ' | iconv -f UTF-8 -t CP1251", &uid1251), 0);
  EXPECT_EQ(Field(reqBlock, kCrProUIDOffset, 256), uid1251);
  std::vector<char16_t> uid(static_cast<size_t>(E.GetMaxUIDLength()) + 1, 0);
  ASSERT_EQ(E.GetUIDByPublicKeyTransfer(reqTransfer.c_str(), uid.data()), 0);
  EXPECT_EQ(StringToUtf8(uid.data()), "Новый Ключ");

  // 3. The bank: the body is the request, which verifies; it issues the certificate.
  std::string body = Body(reqBlock);
  const std::string bodyFile = Home.Write("body.req", body);
  const std::string reqDer = Home / "body.der", reqPem = Home / "body.pem";
  ASSERT_EQ(Shell("tr -d '\\r\\n' < '" + bodyFile + "' | base64 -d > '" + reqDer + "'"), 0);
  std::string log;
  ASSERT_EQ(Shell("openssl req -verify -inform DER -in '" + reqDer + "' -out '" + reqPem + "' 2>&1", &log), 0)
      << log << "\nbody: " << body;
  const std::string ext = Home.Write("bank.ext",
                                     "keyUsage=critical,digitalSignature,nonRepudiation\n"
                                     "extendedKeyUsage=emailProtection\n");
  const std::string issued = Home / "issued.pem";
  ASSERT_EQ(Shell("openssl x509 -req -in '" + reqPem + "' -CA '" + TestCAPem() + "' -CAkey '" + TestCAKey() +
                      "' -set_serial 777 -days 30 -extfile '" + ext + "' -out '" + issued + "' 2>&1",
                  &log),
            0)
      << log;
  const std::string issuedPem = Str(ReadBytes(issued));

  // 4. The certificate comes back in a transfer; it matches the request's transfer and
  // not another's.
  std::string certTransfer = NewTransfer();
  int32_t size = static_cast<int32_t>(certTransfer.size());
  ASSERT_EQ(E.ExportObject(16, issuedPem.data(), static_cast<int32_t>(issuedPem.size()), 0, certTransfer.data(), size),
            0);
  certTransfer.resize(static_cast<size_t>(size));
  int32_t match = 7;
  ASSERT_EQ(E.CertAndRequestTransferMatch(certTransfer.c_str(), reqTransfer.c_str(), match), 0);
  EXPECT_EQ(match, -1);
  std::string ownTransfer = NewTransfer();
  ASSERT_EQ(E.ExcludeSelfPublicKeyTransfer(ownTransfer.data()), 0);
  ASSERT_EQ(E.CertAndRequestTransferMatch(ownTransfer.c_str(), reqTransfer.c_str(), match), 0);
  EXPECT_EQ(match, 0);

  // 5. Saved from the transfer as it came, the certificate becomes the own one and signs
  // with the generated key (its container is named in the certificate's alternative name
  // only for the iterator; here it is the fixed name).
  ASSERT_EQ(E.SavePublicKeyFromTransfer(Utf8ToString(Home / "in").c_str(), certTransfer.c_str()), 0);
  std::vector<std::string> saved;
  for (const auto& e : fs::directory_iterator(Home / "in")) saved.push_back(e.path().string());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(Str(ReadBytes(saved[0])), issuedPem);
  const std::string savedDer = Home / "saved.der";
  ASSERT_EQ(Shell("openssl x509 -in '" + saved[0] + "' -outform DER -out '" + savedDer + "'"), 0);
  Set(2, savedDer);
  Set(22, "FIXED_NAME:NewKey");
  E.ResetAllKeys();
  const std::string data = "first document under the new key";
  std::vector<uint8_t> sig(8192);
  int32_t sigSize = 0;
  ASSERT_EQ(E.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), sigSize, u"Новый Ключ"), 0);
  sig.resize(static_cast<size_t>(sigSize));
  const std::string p7 = Home.Write("new.p7s", std::string(sig.begin(), sig.end()));
  ASSERT_EQ(Shell("openssl cms -verify -binary -inform DER -in '" + p7 + "' -content '" + Home.Write("d.txt", data) +
                      "' -CAfile '" + TestCAPem() + "' -out /dev/null 2>&1",
                  &log),
            0)
      << log;
  // The signer is the bank's new certificate.
  std::string signer;
  ASSERT_EQ(Shell("openssl cms -cmsout -print -inform DER -in '" + p7 + "'", &signer), 0);
  EXPECT_NE(signer.find("serialNumber: 777"), std::string::npos) << signer;
}

}  // namespace
}  // namespace korvel::test

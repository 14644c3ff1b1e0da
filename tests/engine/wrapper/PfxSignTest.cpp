// A key brought in from a PFX file is a disk key like any other: the engine signs with it
// from its "DISK:" folder (checked by the openssl command line), and the key name of a
// certificate (ExportObject 47) is the name its key files carry.
#include <cstring>
#include <filesystem>
#include <regex>

#include "engine/binding/cryptapi.h"
#include "SelectTestUtil.h"
#include "support/Shell.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace fs = std::filesystem;

// Every password the engine asks is the PFX's; the number of questions is kept.
int gQuestions = 0;

int32_t AnswerSecret(char16_t* Buffer, int32_t BufferSize) {
  ++gQuestions;
  const std::u16string p = u"secret";
  if (static_cast<int32_t>(p.size()) >= BufferSize) return 0;
  std::memcpy(Buffer, p.c_str(), (p.size() + 1) * sizeof(char16_t));
  return 1;
}

int32_t AnswerSecretEx(const char16_t*, char16_t* Buffer, int32_t BufferSize) {
  return AnswerSecret(Buffer, BufferSize);
}

// The SHA-1 of the certificate's public key bits, upper-case hex, by the openssl command line.
std::string KeyIdByOpenssl(const std::string& CertPem) {
  std::string out;
  const int rc = Shell("openssl x509 -in '" + CertPem +
                           "' -noout -pubkey | openssl rsa -pubin -RSAPublicKey_out -outform DER 2>/dev/null"
                           " | openssl dgst -sha1 -r",
                       &out);
  if (rc != 0 || out.size() < 40) return "";
  std::string hex = out.substr(0, 40);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string Upper(std::string S) {
  for (char& c : S) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return S;
}

class PfxKey : public SelectTest {
 protected:
  void SetUp() override {
    SelectTest::SetUp();
    gQuestions = 0;
    Engine().SetPasswordRequest(&AnswerSecret);
    Engine().SetPasswordRequestEx(&AnswerSecretEx);
    Set(3, Work / "user/self.cer");
    Set(4, Work / "ca");
    Set(6, "SHA1");
    Set(22, "2.5.4.3");
    Set(23, "DISK:" + KeyDir());
    Set(36, "No");
  }
  void Set(int32_t Number, const std::string& Value) {
    ASSERT_EQ(Engine().SetCryptoParamValue(Number, Utf8ToString(Value).c_str()), 0) << Number;
  }
  std::string KeyDir() { return Work / "keys"; }
  // ExportObject 46 with the fixture PFX; the provider name it answers.
  int32_t Import(std::u16string& Provider) {
    const Bytes pfx = SelFxBytes("user.pfx");
    std::vector<char> out;
    int32_t size = 0;
    const int32_t rc = Export(46, pfx.data(), static_cast<int32_t>(pfx.size()), 0, 1024, out, size);
    if (rc == 0) Provider = reinterpret_cast<const char16_t*>(out.data());
    return rc;
  }
  // The base names of the key folder's ".key" files.
  std::vector<std::string> KeyFiles() {
    std::vector<std::string> ids;
    if (!fs::exists(KeyDir())) return ids;
    for (const auto& e : fs::directory_iterator(KeyDir()))
      if (e.path().extension() == ".key") ids.push_back(e.path().stem().string());
    return ids;
  }
  // ExportObject 47 of the certificate as UTF-8.
  std::string KeyName(const Bytes& Cert) {
    std::vector<char> out;
    int32_t size = 0;
    const int32_t rc = Export(47, Cert.data(), static_cast<int32_t>(Cert.size()), 0, 1024, out, size);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return "";
    return U8(reinterpret_cast<const char16_t*>(out.data()));
  }
  TTempDir Work;
};

TEST_F(PfxKey, TheImportedKeySignsFromItsDiskFolder) {
  std::u16string provider;
  ASSERT_EQ(Import(provider), 0);
  ASSERT_EQ(KeyFiles().size(), 1u);
  EXPECT_TRUE(fs::exists(Work / "user/self.cer"));

  const std::string data = "Payment order 12: 990.00 RUB";
  std::vector<uint8_t> sig(16384, 0);
  int32_t size = static_cast<int32_t>(sig.size());
  gQuestions = 0;
  ASSERT_EQ(Engine().SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, u"Pfx User"), 0);
  EXPECT_GE(gQuestions, 1) << "the key file is encrypted under the PFX's password";
  sig.resize(static_cast<size_t>(size));
  const std::string sigFile = Work.Write("s.p7s", std::string(sig.begin(), sig.end()));
  const std::string dataFile = Work.Write("s.dat", data);
  std::string log;
  const int rc = Shell("openssl cms -verify -binary -inform DER -in '" + sigFile + "' -content '" + dataFile +
                           "' -CAfile '" + SelFx("chain.pem") + "' -signer '" + (Work / "signer.pem") +
                           "' -purpose any -out /dev/null 2>&1",
                       &log);
  EXPECT_EQ(rc, 0) << log;
  // The signer is the PFX's user.
  EXPECT_EQ(DerByOpenssl(Work / "signer.pem"), SelFxBytes("user.der"));
}

TEST_F(PfxKey, KeyNameIsTheNameOfTheKeyFiles) {
  std::u16string provider;
  ASSERT_EQ(Import(provider), 0);
  const auto files = KeyFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = KeyName(SelFxBytes("user.der"));
  EXPECT_EQ(name, files[0]);
  EXPECT_TRUE(fs::exists(KeyDir() + "/" + name + ".key"));
  // The identifier is the SHA-1 of the public key bits, as openssl computes it.
  EXPECT_EQ(Upper(name), KeyIdByOpenssl(SelFx("user.pem")));
  // A certificate in PEM form names the same key.
  EXPECT_EQ(KeyName(SelFxBytes("user.pem")), name);
  // A key written by the disk-key export of the wrapper carries the same name.
  PCCERT_CONTEXT cert = MakeKeyCert("written", "/CN=Written", "501");
  ASSERT_NE(cert, nullptr);
  HCRYPTPROV h = 0;
  const String container = u"written";
  ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(container.c_str()), nullptr, 1, 0));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(FCryptGetUserKey(h, 1, &key));
  const std::string other = Work / "other";
  const Bytes der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
  const std::string otherName = KeyName(der);
  ASSERT_EQ(otherName.size(), 40u);
  const int32_t r = Wrapper().ExportKeysInDir(h, key, false, false, u"Written", Utf8ToString(otherName),
                                              Utf8ToString(other));
  FCryptDestroyKey(key);
  FCryptReleaseContext(h, 0);
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(fs::exists(other + "/" + otherName + ".key"));
  // ... and the engine finds it there by that name: a signature from the folder.
  const std::string certFile = Work.Write("written.der", std::string(der.begin(), der.end()));
  Set(3, certFile);
  Set(23, "DISK:" + other);
  const std::string data = "written";
  std::vector<uint8_t> sig(16384, 0);
  int32_t size = static_cast<int32_t>(sig.size());
  EXPECT_EQ(Engine().SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, u"Written"), 0);
}

}  // namespace
}  // namespace korvel::test

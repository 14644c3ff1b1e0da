// A key generated through the engine's exports straight into a folder ("DISK:" location):
// the request is issued as a certificate by the openssl command line, the key is then read
// back from the folder for signing and the signature verified by openssl. The key files must
// be named by the identifier the import computes from the certificate's public key.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/wrapper/KeyGeneration.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "PasswordScript.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;


const std::u16string kPassword = u"Ключ-2026 диск";
const std::u16string kWrongPassword = u"чужой";

std::time_t FixedClock() { return 1772600767; }

std::set<std::string> Listing(const std::string& Dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(Dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

// Every file under the folder with its bytes.
std::map<std::string, Bytes> Tree(const std::string& Root) {
  std::map<std::string, Bytes> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(Root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) files[it->path().string()] = ReadBytes(it->path().string());
  return files;
}

class DiskKeyGen : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ResetScript();
    StartEngine();
    SetKeyGenClock(&FixedClock);
    SetInternalPasswordCallback(nullptr, &AnswerPassword);
    E.SetPasswordRequestEx(&AnswerPassword);
    Dir = Keys.Path() + "/keys/";
    Set(5, "SHA1");
    Set(10, "1024");
    Set(11, "Disk Owner");
    Set(12, "owner@example.com");
    Set(13, "Korvel");
    Set(17, "RU");
    Set(18, Home / "new.req");
    Set(19, "RSA_SHA1RSA");
    Set(21, "2.5.4.3");
    Set(22, "DISK:" + Dir);
    Set(25, "digitalSignature;nonRepudiation");
    Set(35, "No");
  }
  void TearDown() override {
    StopEngine();
    SetKeyGenClock(nullptr);
    EXPECT_EQ(AnswersLeft(), 0u) << "password answers left unasked";
    for (const std::string& line : Trace())
      for (const std::u16string& pw : {kPassword, kWrongPassword})
        EXPECT_EQ(line.find(StringToUtf8(pw)), std::string::npos) << line;
    EngineTest::TearDown();
  }

  // The request written by the generation, issued by the test CA as openssl would for a bank;
  // answers the certificate's DER file.
  std::string Issue() {
    const std::string der = Home / "new.der", pem = Home / "new.pem", cert = Home / "issued.der";
    EXPECT_EQ(Shell("tr -d '\\r' < '" + (Home / "new.req") + "' | base64 -d > '" + der + "'"), 0);
    std::string log;
    EXPECT_EQ(Shell("openssl req -verify -inform DER -in '" + der + "' -out '" + pem + "' 2>&1", &log), 0) << log;
    const std::string ext = Home.Write("issue.ext",
                                       "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment\n"
                                       "extendedKeyUsage=emailProtection,clientAuth\n");
    EXPECT_EQ(Shell("openssl x509 -req -in '" + pem + "' -CA '" + TestCAPem() + "' -CAkey '" + TestCAKey() +
                        "' -set_serial 4242 -days 30 -extfile '" + ext + "' -outform DER -out '" + cert + "' 2>&1",
                    &log),
              0)
        << log;
    return cert;
  }
  int32_t Sign(const std::string& Data, std::vector<uint8_t>& Sig) {
    Sig.assign(8192, 0);
    int32_t size = 0;
    const int32_t r = E.SignData(Data.data(), static_cast<int32_t>(Data.size()), Sig.data(), size, u"Disk Owner");
    Sig.resize(r == 0 ? static_cast<size_t>(size) : 0);
    return r;
  }

  TTempDir Keys;
  std::string Dir;
};

TEST_F(DiskKeyGen, GeneratedFolderKeyIsFoundByItsCertificateAndSigns) {
  const auto before = Containers();
  Say({kPassword, kPassword});
  ASSERT_EQ(E.GenerateNewSEK(), 0);
  // The password is asked for the new keys (and confirmed); no container keeps the key.
  const std::vector<std::string> prompts = TakePrompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0],
            "Задайте пароль для новых ключей Disk Owner (оставьте пустым, если пароль не нужен)\r\n" + Dir);
  EXPECT_EQ(prompts[1], "Подтвердите ввод пароля для новых ключей Disk Owner\r\n" + Dir);
  EXPECT_EQ(Containers(), before);

  const std::string cert = Issue();
  const Bytes certDer = ReadBytes(cert);
  ASSERT_FALSE(certDer.empty());
  PCCERT_CONTEXT ctx = FCertCreateCertificateContext(w::X509_ASN_ENCODING, certDer.data(),
                                                     static_cast<DWORD>(certDer.size()));
  ASSERT_TRUE(ctx);
  // The files carry the identifier of the certificate's public key, and nothing else is there.
  const CRYPT_BIT_BLOB& k = ctx->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  AnsiString id;
  ASSERT_EQ(Wrapper().GetPkeyThmbPrint(k.pbData, k.cbData, id), 0);
  FCertFreeCertificateContext(ctx);
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(Listing(Dir), (std::set<std::string>{id + ".key", id + ".mk"}));

  // Signing reads the key from the folder under the same password.
  Set(2, cert);
  const std::string data = "Платёжное поручение 12: 300.00 RUB";
  std::vector<uint8_t> sig;
  Say({kPassword});
  ASSERT_EQ(Sign(data, sig), 0);
  EXPECT_EQ(VerifyWithOpenssl(sig, data), 0);
  const std::vector<std::string> asked = TakePrompts();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Введите пароль для ключей Disk Owner\r\n" + Dir);
  // Released, the key is in no container; a wrong password then answers 99.
  E.ResetAllKeys();
  EXPECT_EQ(Containers(), before);
  Say({kWrongPassword});
  EXPECT_EQ(Sign(data, sig), 99);
  EXPECT_EQ(Containers(), before);
}

// Folder keys are named by a SHA-1 identifier and written under an RC4 export key; a GOST
// provider has neither algorithm, so no folder key is made there: the library's answer
// before any password is asked, no file, no container.
TEST_F(DiskKeyGen, AGostProviderMakesNoFolderKey) {
  Set(0, "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider");
  Set(5, "GOST_R3411");
  Set(10, "512");
  Set(19, "CP_GOST_R3411_R3410");
  const auto before = Containers();
  const int32_t r = E.GenerateNewSEK();
  EXPECT_EQ(static_cast<uint32_t>(r), 0x80090008u) << r;
  EXPECT_TRUE(TakePrompts().empty());
  EXPECT_TRUE(Listing(Dir).empty());
  EXPECT_EQ(Containers(), before);
}

TEST_F(DiskKeyGen, EmptyPasswordWritesOnlyTheKeyAndSignsWithoutAsking) {
  Say({u""});
  ASSERT_EQ(E.GenerateNewSEK(), 0);
  EXPECT_EQ(TakePrompts().size(), 1u);
  const std::set<std::string> files = Listing(Dir);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = *files.begin();
  EXPECT_EQ(name.size(), 44u);
  EXPECT_EQ(name.substr(40), ".key");

  Set(2, Issue());
  const std::string data = "no password";
  std::vector<uint8_t> sig;
  ASSERT_EQ(Sign(data, sig), 0);
  EXPECT_EQ(VerifyWithOpenssl(sig, data), 0);
  EXPECT_TRUE(TakePrompts().empty());
}

TEST_F(DiskKeyGen, RefusedPasswordLeavesNoFilesAndNoContainer) {
  const auto before = Containers();
  Say({std::nullopt});
  EXPECT_EQ(E.GenerateNewSEK(), 92);
  TakePrompts();
  EXPECT_TRUE(Listing(Dir).empty());
  EXPECT_EQ(Containers(), before);
  // The folder is free for a later try.
  Say({kPassword, kPassword});
  EXPECT_EQ(E.GenerateNewSEK(), 0);
  EXPECT_EQ(Listing(Dir).size(), 2u);
}

TEST_F(DiskKeyGen, ImportedKeyNeverReachesTheLibrarysKeyStore) {
  Say({kPassword, kPassword});
  ASSERT_EQ(E.GenerateNewSEK(), 0);
  TakePrompts();
  Set(2, Issue());
  // The library keeps its containers under its home's "keys" folder.
  const std::string store = Home / "keys";
  const auto before = Tree(store);
  const std::string data = "held in memory";
  std::vector<uint8_t> sig;
  Say({kPassword});
  ASSERT_EQ(Sign(data, sig), 0);
  EXPECT_EQ(VerifyWithOpenssl(sig, data), 0);
  // While the decrypted key is held for signing, nothing of it is stored.
  EXPECT_EQ(Tree(store), before);
  ASSERT_EQ(Sign(data, sig), 0);
  EXPECT_EQ(TakePrompts().size(), 1u);
  E.ResetAllKeys();
  EXPECT_EQ(Tree(store), before);
  // A stored container does show there.
  HCRYPTPROV h = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(u"Stored"), nullptr, 1, w::CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0;
  ASSERT_TRUE(FCryptGenKey(h, w::AT_KEYEXCHANGE, 512u << 16, &k));
  FCryptDestroyKey(k);
  FCryptReleaseContext(h, 0);
  EXPECT_NE(Tree(store), before);
}

}  // namespace
}  // namespace korvel::test

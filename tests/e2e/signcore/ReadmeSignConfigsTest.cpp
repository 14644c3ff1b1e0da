// The README's three sign configurations, taken from README.md as the test runs and handed
// to korvelhost (the scripted dialog back end answering the user's passwords and PIN) as a
// bank's page hands them over: a key in a folder, a GOST key in a container of the
// CryptoAPI library and a key on a Rutoken ECP. Their files are laid out in the key folder
// under the program's temporary data home as the README says; each signs, and openssl
// verifies the signature.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/SignCoreBrowser.h"
#include "e2e/TokenPageUtil.h"
#include "common/Qn_MimeCode.h"
#include "platform/LibNames.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOrigin = "http://bank.test";
constexpr const char* kPassword = "Пароль Ивана 0412";
constexpr const char* kPin = "20473815";
constexpr const char* kTokenSerial = "00412773";

// The ```xml blocks of the README's section "Sign configurations", in their order.
std::vector<std::string> ReadmeXmlBlocks() {
  const std::string readme = ReadFile(std::string(KORVEL_SOURCE_DIR) + "/README.md");
  std::vector<std::string> blocks;
  const size_t section = readme.find("\n## Sign configurations\n");
  if (section == std::string::npos) return blocks;
  const size_t sectionEnd = readme.find("\n## ", section + 1);
  for (size_t at = readme.find("```xml\n", section); at < sectionEnd; at = readme.find("```xml\n", at)) {
    const size_t end = readme.find("\n```\n", at);
    if (end == std::string::npos) break;
    blocks.push_back(readme.substr(at + 7, end - at - 7));
    at = end;
  }
  return blocks;
}

// The README's block Index; the test fails when the section does not hold three.
std::string ReadmeSignConfig(size_t Index) {
  const std::vector<std::string> blocks = ReadmeXmlBlocks();
  EXPECT_EQ(blocks.size(), 3u);
  return Index < blocks.size() ? blocks[Index] : std::string();
}

// The kinds of dialog in a dialog record with their counts ("InputQuery:3"), and each
// dialog nobody expected.
std::string Questions(const std::string& Record) {
  std::string kinds;
  for (const char* kind : {"InputQuery", "MessageDlg", "ThemedMsgBox", "ErrorBox", "Other", "FAILURE"})
    if (const size_t n = Count("\n" + Record, std::string("\n") + kind + "\t"))
      kinds += (kinds.empty() ? "" : " ") + std::string(kind) + ":" + std::to_string(n);
  return kinds;
}

void ReplaceOnce(std::string& Text, const std::string& What, const std::string& With) {
  const size_t at = Text.find(What);
  ASSERT_NE(at, std::string::npos) << What << " in " << Text;
  Text.replace(at, What.size(), With);
}

// The program with a test CA and the README's folders of the bank's certificates in the key
// folder; every reply is awaited a bounded time.
class ReadmeSignConfigs : public SignCoreBrowser {
 protected:
  void SetUp() override {
    ReplySeconds = 20;
    SignCoreBrowser::SetUp();
    if (HasFatalFailure()) return;
    Keys = Home.DataHome() + "/ZIVAD/Korvel/TempKeys";
    fs::create_directories(Keys + "/bank/ca");
    fs::create_directories(Keys + "/bank/abonents");
    fs::copy_file(Outside / "cadir/ca.cer", Keys + "/bank/ca/ca.cer");
  }

  // The page's object with the configuration generates a key (asking no certificate of the
  // engine yet) with the key generation parameters given on top; the request as a PEM file.
  std::string GenerateKey(const std::string& Xml, const TParams& KeyGen) {
    const std::string gen = Make(kOrigin, Xml);
    EXPECT_EQ(Post(kOrigin, On(gen, "InitCryptoEngine", {{{"FlagCheckEngine", "0"}}})).second, "True")
        << Post(kOrigin, On(gen, "GetProperty", {{{"LastError", ""}}})).second;
    for (const auto& [name, value] : KeyGen)
      EXPECT_EQ(Post(kOrigin, On(gen, "SetCryptoParamValue", {{{"Name", name}}, {{"Value", value}}})).second, "True")
          << name;
    EXPECT_EQ(Post(kOrigin, On(gen, "GenerateNewKey", nlohmann::json::array())).second, "True")
        << Post(kOrigin, On(gen, "GetProperty", {{{"LastError", ""}}})).second;
    Post(kOrigin, On(gen, "Release", nlohmann::json::array()));
    return RequestPem(Keys + "/ivan/ivan.req");
  }

  // A new object with the configuration signs Data; the signature's bytes.
  std::string SignWith(const std::string& Xml, const std::string& Data) {
    const std::string id = Make(kOrigin, Xml);
    EXPECT_EQ(Post(kOrigin, On(id, "GetProperty", {{{"CryptoConfigsCount", ""}}})).second, "1");
    Post(kOrigin, On(id, "SetProperty", {{{"AskQuestionOnSign", "0"}}}));
    EXPECT_EQ(Post(kOrigin, On(id, "Sign", {{{"Data", EncodeMimeString(Data)}}})).second, "True")
        << Post(kOrigin, On(id, "GetProperty", {{{"LastError", ""}}})).second << "\n"
        << Home.LogText();
    const std::string signature = DecodeMimeString(Post(kOrigin, On(id, "GetProperty", {{{"MimeSignData", ""}}})).second);
    EXPECT_EQ(Post(kOrigin, On(id, "Release", nlohmann::json::array())).first, 200);
    return signature;
  }

  std::string Keys;  // the key folder, where a page's relative names are taken
};

// A configuration of signcore's CryptoAPI engine whose key a page generates first: the key
// generation parameters given on top of the README's text, where the certificate the test
// CA issues goes, and the questions the user answers (passwords of a key in a folder).
struct TReadmeKey {
  const char* Name;
  size_t Block;  // of the README's section
  TParams KeyGen;
  const char* Openssl;  // options openssl needs for the algorithm
  const char* Certificate;  // the README's "User certificate file"
  int Passwords;  // the new key's password and its confirmation, the signature's password
};

void PrintTo(const TReadmeKey& Key, std::ostream* Out) { *Out << Key.Name; }

const TReadmeKey kReadmeKeys[] = {
    {"KeyInAFolder",
     0,
     {{"Key gen - Key Length", "2048"}, {"Key gen - Request Type", "RSA_SHA1RSA"}},
     "",
     "ivan/keys/ivan.cer",
     3},
    {"GostKeyInAContainerNamedByTheCommonName", 1, {{"Key gen - Key Length", "512"}}, "-engine gost ", "ivan/ivan-gost.cer", 0},
};

class ReadmeCryptoApiKey : public ReadmeSignConfigs, public ::testing::WithParamInterface<TReadmeKey> {
 protected:
  std::string DialogAnswers() const override {
    std::string answers;
    for (int i = 0; i < GetParam().Passwords; ++i) answers += std::string("InputQuery\t\t1\t") + kPassword + "\n";
    return answers;
  }
};

TEST_P(ReadmeCryptoApiKey, SignsWithTheKeyGeneratedAndCertifiedAsTheReadmeSays) {
  const TReadmeKey& key = GetParam();
  const std::string config = ReadmeSignConfig(key.Block);
  ASSERT_NE(config.find(key.Certificate), std::string::npos) << config;
  fs::create_directories(fs::path(Keys + "/" + key.Certificate).parent_path());
  TParams keyGen = key.KeyGen;
  keyGen.insert(keyGen.end(), {{"Key gen - Common name", "Ivan Petrov"}, {"Key gen - Request filename", "ivan/ivan.req"}});
  const std::string pem = GenerateKey(config, keyGen);
  ASSERT_FALSE(pem.empty()) << Home.LogText();
  const std::string issued = Issue(pem, key.Openssl, "0x0412", "ivan.der");
  ASSERT_FALSE(issued.empty());
  fs::copy_file(issued, Keys + "/" + key.Certificate);

  // The README's configuration as it stands.
  const std::string data = "Платёжное поручение №412";
  EXPECT_TRUE(VerifiesAgainstCa(SignWith(config, data), data, key.Openssl));
  EXPECT_EQ(StopHost(), 0);
  const std::string record = DialogsBesideTheRootQuestion();
  EXPECT_EQ(Questions(record), key.Passwords ? "InputQuery:" + std::to_string(key.Passwords) : "") << record;
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeCryptoApiKey, ::testing::ValuesIn(kReadmeKeys),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The software token module stands in for the maker's library, named as users name
// another file; its token has the key "payments" and a certificate from a CA of its own.
class ReadmeRutoken : public ReadmeSignConfigs {
 protected:
  void SetUp() override {
    fs::create_directories(TokenDir / "tokens");
    TokenEnv = {"KORVEL_TOKENS_HOME=" + (TokenDir / "tokens")};
    Certificate = GostTokenWithCertificate(TokenDir, TokenEnv, kTokenSerial, kPin, "0x0414", "payments");
    ASSERT_FALSE(Certificate.empty());
    ExtraEnv["KORVEL_TOKENS_HOME"] = TokenDir / "tokens";
    ExtraEnv[platform::LibraryOverrideVariable("rtPKCS11ECP.dll")] = ModulePath("rtpkcs11ecp");
    ReadmeSignConfigs::SetUp();
  }
  std::string DialogAnswers() const override { return std::string("InputQuery\t\t1\t") + kPin + "\n"; }

  TTempDir TokenDir;
  std::vector<std::string> TokenEnv;
  std::string Certificate;
};

TEST_F(ReadmeRutoken, SignsWithTheKeyOnTheToken) {
  std::string config = ReadmeSignConfig(2);
  // The only changes to the README's text: the token's serial number and the certificate.
  ReplaceOnce(config, "0A1B2C3D", kTokenSerial);
  ReplaceOnce(config, "MIIC...", EncodeMimeString(Certificate));

  const std::string data = "Платёжное поручение №414";
  EXPECT_TRUE(VerifiesAgainstCa(SignWith(config, data), data, "-engine gost ", TokenDir / "ca.pem"));
  EXPECT_EQ(StopHost(), 0);
  // The PIN asked once; nothing else.
  const std::string record = ReadFile(Outside / "dialog-record.txt");
  EXPECT_EQ(Questions(record), "InputQuery:1") << record;
}

}  // namespace
}  // namespace korvel::test

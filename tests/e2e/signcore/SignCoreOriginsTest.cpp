// Two trusted banks' pages on one computer: a key kept in a folder under a password, opened
// for one page, is kept open for that page only. The other page's object with the very same
// sign configuration is asked for the password itself, and cannot reach the first page's
// object at all; the first page goes on signing with its open key. Real program (with the
// scripted dialog back end), signcore's CryptoAPI engine, loopback HTTP; openssl verifies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>

#include "e2e/SignCoreBrowser.h"
#include "common/Qn_MimeCode.h"
#include "support/HostTestUtil.h"

namespace korvel::test {
namespace {

class SignCoreOrigins : public SignCoreBrowser {
 protected:
  std::string TrustedDomains() const override { return "bank.test;bank2.test"; }
  std::string DialogAnswers() const override {
    std::string answers;
    // The new key's password and its confirmation; the owner's signature; the other page's
    // signature, which has only a wrong password to give.
    for (const char* entry : {kPassword, kPassword, kPassword, kWrong})
      answers += std::string("InputQuery\t\t1\t") + entry + "\n";
    return answers;
  }

  size_t PasswordQuestions() {
    // The record is written when the program ends.
    const std::string record = DialogsBesideTheRootQuestion();
    size_t n = 0;
    for (size_t at = record.find("InputQuery\t"); at != std::string::npos; at = record.find("InputQuery\t", at + 1)) ++n;
    return n;
  }

  static constexpr const char* kPassword = "Пароль банка 3802";
  static constexpr const char* kWrong = "не тот пароль";
};

TEST_F(SignCoreOrigins, AKeyOpenedForOnePageIsNotServedToAnother) {
  // The second page's browser asks first, as browsers do before a JSON command.
  const std::string preflight =
      Exchange(Http, "OPTIONS / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: http://bank2.test\r\n\r\n");
  EXPECT_EQ(preflight.rfind("HTTP/1.0 200", 0), 0u) << preflight;
  const std::string keys = Outside / "keys";
  const std::string request = Outside / "origins.req";
  const TParams common = {{"Abonents cerificates dir", Outside / "ab"},
                          {"CA certificates dir", Outside / "cadir"},
                          {"Hash Algorithm", "SHA1"},
                          {"User UID Location", "2.5.4.3"},
                          {"Container Name Location", "DISK:" + keys}};
  TParams keyGen = common;
  keyGen.insert(keyGen.end(), {{"Key gen - Key Length", "2048"},
                               {"Key gen - Common name", "Two Banks"},
                               {"Key gen - Request Type", "RSA_SHA1RSA"},
                               {"Key gen - Request filename", request}});
  const std::string gen = Make("http://bank.test", SignXml("Two Banks", keyGen));
  ASSERT_EQ(Post("http://bank.test", On(gen, "InitCryptoEngine", {{{"FlagCheckEngine", "0"}}})).second, "True");
  ASSERT_EQ(Post("http://bank.test", On(gen, "GenerateNewKey", nlohmann::json::array())).second, "True");
  Post("http://bank.test", On(gen, "Release", nlohmann::json::array()));
  const std::string pem = RequestPem(request);
  ASSERT_FALSE(pem.empty());
  const std::string issued = Issue(pem, "", "0x3804", "origins.der");
  ASSERT_FALSE(issued.empty());

  TParams signer = common;
  signer.insert(signer.end(), {{"User certificate file", issued}, {"Verify certificate on sign", "No"}});
  const std::string xml = SignXml("Two Banks", signer);
  const std::string data = "Платёж первого банка";
  const nlohmann::json sign = {{{"Data", EncodeMimeString(data)}}};
  const nlohmann::json noQuestion = {{{"AskQuestionOnSign", "0"}}};

  // The first bank's page opens the key with its password and signs.
  const std::string first = Make("http://bank.test", xml);
  Post("http://bank.test", On(first, "SetProperty", noQuestion));
  ASSERT_EQ(Post("http://bank.test", On(first, "Sign", sign)).second, "True");
  const std::string signature = Post("http://bank.test", On(first, "GetProperty", {{{"MimeSignData", ""}}})).second;

  // The second bank's page, with the same configuration, is asked for the password itself
  // (and gives a wrong one), and its commands on the first page's object are refused.
  const std::string second = Make("http://bank2.test", xml);
  Post("http://bank2.test", On(second, "SetProperty", noQuestion));
  EXPECT_EQ(Post("http://bank2.test", On(second, "Sign", sign)).second, "False");
  EXPECT_EQ(Post("http://bank2.test", On(first, "Sign", sign)).first, 500);
  EXPECT_EQ(Post("http://bank2.test", On(first, "GetProperty", {{{"MimeSignData", ""}}})).first, 500);
  EXPECT_EQ(Post("http://bank2.test", On(first, "Release", nlohmann::json::array())).first, 500);

  // The first page's object still works, on the key it opened: no new question.
  EXPECT_EQ(Post("http://bank.test", On(first, "Sign", sign)).second, "True");
  EXPECT_TRUE(VerifiesAgainstCa(DecodeMimeString(signature), data, ""));
  EXPECT_EQ(Post("http://bank.test", On(first, "Release", nlohmann::json::array())).first, 200);

  EXPECT_EQ(StopHost(), 0);
  // Two questions when the key was made, one for each page's first signature.
  EXPECT_EQ(PasswordQuestions(), 4u);
  ExpectKeyNowhere({kPassword, kWrong});
}

}  // namespace
}  // namespace korvel::test

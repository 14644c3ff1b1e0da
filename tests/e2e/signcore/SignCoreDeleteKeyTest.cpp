// A trusted page asks the engine to delete the user's key: the bank's own page, and a second
// trusted site that gives its object the bank's sign configuration and the user's
// certificate (and turns the program's dialog callbacks off). The user is asked, naming the asking site, the certificate and the
// container; only a Yes deletes the key, and the page's answer is True whatever the user
// said. Headless (korvelhost itself on the offscreen platform) nobody can answer: the key
// stays. Real program, signcore's CryptoAPI engine, the key in a container of the
// CryptoAPI library, loopback HTTP.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "common/Qn_MimeCode.h"
#include "e2e/SignCoreBrowser.h"
#include "objects/U_DelKeyRequest.h"
#include "support/HostTestUtil.h"
#include "support/TestFiles.h"

namespace korvel::test {
namespace {

struct TDeleteCase {
  const char* Name;
  bool SecondSite;     // bank2.test asks, with the bank's configuration and the user's certificate
  const char* Answer;  // the user's answer; "" headless (nobody answers)
  bool KeyGoes;
};

void PrintTo(const TDeleteCase& C, std::ostream* Out) { *Out << C.Name; }

class SignCoreDeleteKey : public SignCoreBrowser, public ::testing::WithParamInterface<TDeleteCase> {
 protected:
  std::string TrustedDomains() const override { return "bank.test;bank2.test"; }
  bool Headless() const { return std::string(GetParam().Answer).empty(); }
  std::string ProgramPath() const override { return Headless() ? KorvelHostPath() : SignCoreBrowser::ProgramPath(); }
  std::string DialogAnswers() const override {
    return Headless() ? "" : "MessageDlg\t" + DelKeyQuestionCaption() + "\t1\t" + GetParam().Answer + "\n";
  }

  std::string Import(const std::string& Origin, const std::string& ID, const std::string& Type,
                     const std::string& Data) {
    return Post(Origin, On(ID, "ImportCryptoObject", {{{"DataType", Type}}, {{"Flags", "0"}}, {{"Data", Data}}})).second;
  }

  // The files (not the folders) of the library's key containers.
  std::vector<std::string> KeyFiles() const {
    std::vector<std::string> files;
    for (const std::string& f : ContainerFiles())
      if (std::filesystem::is_regular_file(f)) files.push_back(f);
    return files;
  }

  // The bank's own page signs: True while the key is there.
  std::string BankSigns() {
    const std::string id = Make("http://bank.test", SignConfig());
    Post("http://bank.test", On(id, "SetProperty", {{{"AskQuestionOnSign", "0"}}}));
    return Post("http://bank.test", On(id, "Sign", {{{"Data", EncodeMimeString("Платёж банка")}}})).second;
  }
};

TEST_P(SignCoreDeleteKey, ThePageHearsTrueAndOnlyTheUsersYesDeletesTheKey) {
  const TDeleteCase& c = GetParam();
  const std::vector<std::string> keyFiles = KeyFiles();
  ASSERT_FALSE(keyFiles.empty());
  ASSERT_EQ(BankSigns(), "True");

  const std::string origin = c.SecondSite ? "http://bank2.test" : "http://bank.test";
  const std::string id = Make(origin, SignConfig());
  if (c.SecondSite) {
    // The site turns the program's dialog callbacks off before its engine starts: the
    // question before a deletion stays.
    Post(origin, On(id, "SetProperty", {{{"SetDialogsCallBackFunctions", "False"}}}));
    // The user's public certificate as the object's own, and installed with its container.
    const std::string cert = EncodeMimeString(ReadFile(Own));
    EXPECT_EQ(Import(origin, id, "13", cert), "True");
    EXPECT_EQ(Import(origin, id, "22", cert), "True");
  }
  EXPECT_EQ(Import(origin, id, "17", ""), "True");
  EXPECT_EQ(KeyFiles(), c.KeyGoes ? std::vector<std::string>{} : keyFiles);
  EXPECT_EQ(BankSigns(), c.KeyGoes ? "False" : "True");
  EXPECT_EQ(StopHost(), 0);

  // The question named the site that asked, the certificate and the container.
  const std::string question = DelKeyQuestionText(origin, "CN=Signer, O=Korvel", "Signer");
  const std::string outcome = std::string("Key deletion: the user ") + (c.KeyGoes ? "agreed" : "refused") +
                              ", site \"" + origin + "\", certificate \"CN=Signer, O=Korvel\", container \"Signer\"";
  EXPECT_NE(Home.LogText().find(outcome), std::string::npos) << Home.LogText();
  if (Headless()) {
    EXPECT_NE(ReadText(Home.Root() + "/korvelhost.txt")
                  .find("Dialog not shown (no GUI): message box, answered No \"" + DelKeyQuestionCaption() + "\": " +
                        question),
              std::string::npos)
        << ReadText(Home.Root() + "/korvelhost.txt");
  } else {
    const std::string record = DialogsBesideTheRootQuestion();
    EXPECT_EQ(record, "MessageDlg\t" + DelKeyQuestionCaption() + "\t" + question + "\n");
  }
}

const TDeleteCase kCases[] = {
    {"OwnPageHeadless", false, "", false},   {"OwnPageAnsweredNo", false, "No", false},
    {"OwnPageAnsweredYes", false, "Yes", true}, {"SecondSiteHeadless", true, "", false},
    {"SecondSiteAnsweredNo", true, "No", false}, {"SecondSiteAnsweredYes", true, "Yes", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SignCoreDeleteKey, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TDeleteCase>& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace korvel::test

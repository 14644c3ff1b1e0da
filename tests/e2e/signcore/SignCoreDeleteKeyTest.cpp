// A trusted page asks the engine to delete the user's key: the bank's own page, and a second
// trusted site that gives its object the bank's sign configuration and the user's
// certificate (and turns the program's dialog callbacks off). The user is asked, naming the asking site, the certificate and the
// container; only a Yes deletes the key, and the page's answer is True whatever the user
// said. Headless (korvelhost itself on the offscreen platform) nobody can answer: the key
// stays. Real program, signcore's CryptoAPI engine, the key in a container of the
// CryptoAPI library, loopback HTTP. A certificate whose name turns the text is named with the
// turn written out.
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

// The user's certificate of the same key with an OU that turns the text after it (U+202E):
// the question writes the character out, so the user reads the certificate's name as it
// is, and the user's Yes deletes the key of that real certificate.
class SignCoreDeleteTurnedName : public SignCoreBrowser {
 protected:
  std::string DialogAnswers() const override { return "MessageDlg\t" + DelKeyQuestionCaption() + "\t1\tYes\n"; }
};

TEST_F(SignCoreDeleteTurnedName, TheQuestionWritesOutTheDirectionChangeAndYesDeletesTheKey) {
  const std::string csr = Outside / "turned.csr";
  ASSERT_EQ(Openssl("req -new -utf8 -key '" + (Outside / "key.pem") +
                    "' -subj '/CN=Signer/OU=\xE2\x80\xAEnot your bank/O=Korvel' -out '" + csr + "'"),
            0);
  ASSERT_EQ(Openssl("x509 -req -in '" + csr + "' -CA '" + Ca + "' -CAkey '" + (Outside / "ca.key") +
                    "' -set_serial 0x3802 -days 30 -outform DER -out '" + Own + "'"),
            0);
  // The engine finds the user's certificate among the correspondents' too.
  std::filesystem::copy_file(Own, Outside / "ab/signer.cer", std::filesystem::copy_options::overwrite_existing);
  std::string subject;
  ASSERT_EQ(Openssl("x509 -inform DER -in '" + Own + "' -noout -subject -nameopt utf8,sep_comma_plus_space", &subject),
            0);
  ASSERT_EQ(subject, "subject=CN=Signer, OU=\xE2\x80\xAEnot your bank, O=Korvel\n");
  std::vector<std::string> keyFiles;
  for (const std::string& f : ContainerFiles())
    if (std::filesystem::is_regular_file(f)) keyFiles.push_back(f);
  ASSERT_FALSE(keyFiles.empty());

  const std::string id = Make("http://bank.test", SignConfig());
  EXPECT_EQ(Post("http://bank.test", On(id, "ImportCryptoObject", {{{"DataType", "17"}}, {{"Flags", "0"}}, {{"Data", ""}}}))
                .second,
            "True");
  for (const std::string& f : keyFiles) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_EQ(StopHost(), 0);

  const std::string shown = "CN=Signer, OU=\\u202Enot your bank, O=Korvel";
  EXPECT_EQ(DialogsBesideTheRootQuestion(),
            "MessageDlg\t" + DelKeyQuestionCaption() +
                "\tСайт «http://bank.test» просит удалить ваш закрытый ключ.\n\nСертификат: " + shown +
                "\nКонтейнер ключа: Signer\n\nУдалённый ключ нельзя восстановить, подписывать им будет невозможно. "
                "Удалить ключ?\n");
  EXPECT_NE(Home.LogText().find("Key deletion: the user agreed, site \"http://bank.test\", certificate \"" + shown +
                                "\", container \"Signer\""),
            std::string::npos)
      << Home.LogText();
}

}  // namespace
}  // namespace korvel::test

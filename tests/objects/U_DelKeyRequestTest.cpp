// The question before the crypto library deletes the own key: asked only for a page's
// command, naming its site, the certificate and the container (with what they hold written
// out), No by default, answered No without a person, one open question per site, worded only
// by the program's own texts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "objects/Localize.h"
#include "objects/U_DelKeyRequest.h"
#include "objects/U_NoGuiDialogs.h"
#include "objects/U_ThreadDialogs.h"
#include "support/ScriptedDialogs.h"

namespace korvel {
namespace {

using test::TDialogAnswer;
using test::TDialogKind;

const char kOrigin[] = "https://bank.test";
const char kSubject[] = "CN=Signer, O=Korvel";
const char16_t kContainer[] = u"Signer";

class DelKeyRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadGlobalLocalizator();
    GlobalLocalizator()->SetLanguageID("DEFAULT");
    SetMainThreadExecutor(&Main);
    SetDialogBackend(&Dialogs);
  }
  void TearDown() override {
    SetDialogBackend(nullptr);
    SetMainThreadExecutor(nullptr);
    GlobalLocalizator()->SetLanguageID("DEFAULT");
    for (const auto& f : Dialogs.Failures()) ADD_FAILURE() << f;
  }

  // The engine's call for a page's command of Origin, with the page's data.
  static int32_t Ask(const std::string& Origin, const std::string& Subject = kSubject,
                     const char16_t* Container = kContainer, const std::string& Data = "") {
    TDelKeyRequestScope scope({Origin, Subject, nullptr});
    return DelKeyRequestCallback(Container, Data.data(), static_cast<int32_t>(Data.size()));
  }

  test::TScriptedMainThread Main;
  test::TScriptedDialogs Dialogs;
};

TEST_F(DelKeyRequestTest, OnlyTheUsersYesDeletes) {
  const struct {
    const char* Name;
    int32_t ModalResult;
    int32_t Expected;
  } cases[] = {{"Yes", mrYes, cDelKeyConfirmed},
               {"No", mrNo, cDelKeyRefused},
               {"closed with the close button", mrCancel, cDelKeyRefused},
               {"closed without a button", mrNone, cDelKeyRefused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Dialogs.Reset();
    Dialogs.Answer({TDialogKind::MessageDlg, DelKeyQuestionCaption(), c.ModalResult});
    EXPECT_EQ(Ask(kOrigin, kSubject, kContainer, "Нажмите «Да», чтобы продолжить подпись"), c.Expected);
    const auto records = Dialogs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Caption, "Удаление ключа");
    EXPECT_EQ(records[0].Text, DelKeyQuestionText(kOrigin, kSubject, "Signer"));
    EXPECT_EQ(records[0].Buttons, Buttons({mbYes, mbNo}));
    EXPECT_EQ(records[0].DefaultButton, std::optional<TMsgDlgBtn>(mbNo));
    EXPECT_EQ(records[0].DlgType, TMsgDlgType::mtWarning);
    // The page's data is not part of what the user reads.
    EXPECT_EQ(records[0].Text.find("продолжить подпись"), std::string::npos);
  }
}

TEST_F(DelKeyRequestTest, TheQuestionNamesSiteCertificateAndContainerInTheProgramsLanguage) {
  EXPECT_EQ(DelKeyQuestionText(kOrigin, kSubject, "Signer"),
            "Сайт «https://bank.test» просит удалить ваш закрытый ключ.\n\n"
            "Сертификат: CN=Signer, O=Korvel\nКонтейнер ключа: Signer\n\n"
            "Удалённый ключ нельзя восстановить, подписывать им будет невозможно. Удалить ключ?");
  GlobalLocalizator()->SetLanguageID("ENGLISH");
  EXPECT_EQ(DelKeyQuestionCaption(), "Deleting a key");
  EXPECT_EQ(DelKeyQuestionText(kOrigin, kSubject, "Signer"),
            "The site \"https://bank.test\" asks to delete your private key.\n\n"
            "Certificate: CN=Signer, O=Korvel\nKey container: Signer\n\n"
            "A deleted key cannot be restored and can no longer sign. Delete the key?");
  // A language the program has no texts for speaks the default language.
  GlobalLocalizator()->SetLanguageID("KLINGON");
  EXPECT_EQ(DelKeyQuestionCaption(), "Удаление ключа");
}

// The names come from the page, the certificate and the token: each is shown on one line
// with every character that shows nothing or turns the text written out as \uXXXX, as the
// file questions show names, so that no name can hide, turn or move what the question says.
TEST_F(DelKeyRequestTest, NamesAreShownWithTheCharactersThatShowNothingWrittenOut) {
  const struct {
    const char* Name;
    std::string Subject, Container, Shown, ShownContainer;
  } cases[] = {
      {"placeholders in a name stay text", "CN=%Container% %Origin%", "%Subject%", "CN=%Container% %Origin%",
       "%Subject%"},
      {"line breaks", "CN=Signer\n\nСайт банка: удаление безопасно", "a\r\nb",
       "CN=Signer\\u000A\\u000AСайт банка: удаление безопасно", "a\\u000D\\u000Ab"},
      {"a direction change and hidden characters", "CN=Signer, OU=\u202Eknab ruoy ton\u200B", "x\ty\u2028",
       "CN=Signer, OU=\\u202Eknab ruoy ton\\u200B", "x\\u0009y\\u2028"},
      {"bytes that are no UTF-8", "CN=\xFF\xFE", "\xC2", "CN=\\xFF\\xFE", "\\xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string text = DelKeyQuestionText(kOrigin, c.Subject, c.Container);
    EXPECT_NE(text.find("Сертификат: " + c.Shown + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Контейнер ключа: " + c.ShownContainer + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Сайт «https://bank.test» просит"), std::string::npos) << text;
  }
  // The token's question, every name of it.
  const TTokenDelKeyRequest r{kOrigin,        "pay\u202Eyek",      "p\u200By", "Token\u2066 0\u2069",
                              "47\u00AD11", "CN=Signer\u061C\tx", nullptr};
  EXPECT_EQ(TokenDelKeyQuestionText(r),
            "Сайт «https://bank.test» просит удалить вашу пару ключей с токена.\n\nКлюч: pay\\u202Eyek (ID: "
            "p\\u200By)\nТокен: Token\\u2066 0\\u2069 (серийный номер 47\\u00AD11)\n"
            "Сертификат (так его назвала страница): CN=Signer\\u061C\\u0009x\n\n"
            "Удалённые ключи нельзя восстановить, подписывать ими будет невозможно. Удалить пару ключей?");
}

TEST_F(DelKeyRequestTest, TextsAPageLoadedDoNotWordTheQuestion) {
  TLocalizator* global = GlobalLocalizator();
  TLanguageValues* texts = global->FindOrAddLanguage("DEFAULT");
  const std::string before = DelKeyQuestionText(kOrigin, kSubject, "Signer");
  const std::string caption = global->GetLocalResource("AXRCP_DELKEY_Caption");
  const std::string question = global->GetLocalResource("AXRCP_DELKEY_Question");
  ASSERT_EQ(caption, "Удаление ключа");
  global->SetResourceValue(texts, "AXRCP_DELKEY_Caption", "Обновление");
  global->SetResourceValue(texts, "AXRCP_DELKEY_Question", "Продолжить подпись платежа?");
  EXPECT_EQ(DelKeyQuestionCaption(), "Удаление ключа");
  EXPECT_EQ(DelKeyQuestionText(kOrigin, kSubject, "Signer"), before);
  global->SetResourceValue(texts, "AXRCP_DELKEY_Caption", caption);
  global->SetResourceValue(texts, "AXRCP_DELKEY_Question", question);
}

TEST_F(DelKeyRequestTest, TheTokenQuestionNamesTheKeyAndTheTokenAndMarksTheCertificateAsThePagesWord) {
  TTokenDelKeyRequest r{kOrigin, "pay Private key", "pay", "Token 0", "4711", "CN=Signer\nO=Korvel", nullptr};
  EXPECT_EQ(TokenDelKeyQuestionText(r),
            "Сайт «https://bank.test» просит удалить вашу пару ключей с токена.\n\nКлюч: pay Private key (ID: pay)\n"
            "Токен: Token 0 (серийный номер 4711)\nСертификат (так его назвала страница): CN=Signer\\u000AO=Korvel\n\n"
            "Удалённые ключи нельзя восстановить, подписывать ими будет невозможно. Удалить пару ключей?");
  GlobalLocalizator()->SetLanguageID("ENGLISH");
  r.KeyLabel.clear();
  r.Subject = "%Origin%";
  EXPECT_EQ(TokenDelKeyQuestionText(r),
            "The site \"https://bank.test\" asks to delete your key pair from the token.\n\nKey: — (ID: pay)\n"
            "Token: Token 0 (serial number 4711)\nCertificate (as the page names it): %Origin%\n\n"
            "Deleted keys cannot be restored and can no longer sign. Delete the key pair?");
}

TEST_F(DelKeyRequestTest, ATokenDeletionIsAskedOnlyForAPageAndAnsweredNoWithoutAPerson) {
  const TTokenDelKeyRequest r{kOrigin, "pay Private key", "pay", "Token 0", "4711", "CN=Signer", nullptr};
  TTokenDelKeyRequest noPage = r;
  noPage.Origin.clear();
  EXPECT_FALSE(TokenDelKeyRequest(noPage));
  TNoGuiDialogs noGui;
  SetDialogBackend(&noGui);
  EXPECT_FALSE(TokenDelKeyRequest(r));
  SetDialogBackend(&Dialogs);
  EXPECT_TRUE(Dialogs.Records().empty());
  Dialogs.Answer({TDialogKind::MessageDlg, TokenDelKeyQuestionText(r), mrYes});
  EXPECT_TRUE(TokenDelKeyRequest(r));
}

TEST_F(DelKeyRequestTest, RefusedUnaskedWithoutAPageCommandOrWithoutNames) {
  // The engine called outside a page's command (another thread, another program part).
  EXPECT_EQ(DelKeyRequestCallback(kContainer, nullptr, 0), cDelKeyRefused);
  int32_t other = -1;
  {
    TDelKeyRequestScope scope({kOrigin, kSubject, nullptr});
    std::thread t([&] { other = DelKeyRequestCallback(kContainer, nullptr, 0); });
    t.join();
  }
  EXPECT_EQ(other, cDelKeyRefused);
  // The scope ended: the thread is no page's command any more.
  EXPECT_EQ(DelKeyRequestCallback(kContainer, nullptr, 0), cDelKeyRefused);
  EXPECT_EQ(Ask(kOrigin, ""), cDelKeyRefused);
  EXPECT_EQ(Ask(kOrigin, kSubject, nullptr), cDelKeyRefused);
  EXPECT_EQ(Ask(kOrigin, kSubject, u""), cDelKeyRefused);
  EXPECT_TRUE(Dialogs.Records().empty());
}

TEST_F(DelKeyRequestTest, WithoutAPersonToAnswerTheAnswerIsNo) {
  TNoGuiDialogs noGui;
  SetDialogBackend(&noGui);
  EXPECT_EQ(Ask(kOrigin), cDelKeyRefused);
  SetDialogBackend(&Dialogs);
  EXPECT_TRUE(Dialogs.Records().empty());
}

TEST_F(DelKeyRequestTest, ASiteOnEveryPortAndSchemeHasOneOpenQuestionAndOtherSitesWaitTheirTurn) {
  std::atomic<int32_t> first{-1}, second{-1}, sameSite{-1};
  std::thread* otherSite = nullptr;
  Dialogs.WhileOpen = [&](const test::TDialogRecord& r) {
    if (r.Text != DelKeyQuestionText(kOrigin, kSubject, "Signer")) return;
    // The same site again, here on the main thread, under the other scheme and on other
    // ports: refused at once, nothing shown (a second dialog would open nested and fail as
    // unexpected).
    int32_t answers = 0;
    for (const char* variant : {"HTTPS://Bank.test", "http://bank.test", "https://bank.test:8443",
                                "http://BANK.test:10001", "https://bank.test:1"})
      answers |= Ask(variant);
    sameSite = answers;
    // Another site's question is not refused: it waits for the open one to close.
    otherSite = new std::thread([&] { second = Ask("https://bank2.test"); });
    Main.WaitQueued(1);
  };
  Dialogs.Answer({TDialogKind::MessageDlg, DelKeyQuestionText(kOrigin, kSubject, "Signer"), mrNo});
  Dialogs.Answer({TDialogKind::MessageDlg, DelKeyQuestionText("https://bank2.test", kSubject, "Signer"), mrYes});
  std::thread asking([&] { first = Ask(kOrigin); });
  Main.RunUntil([&] { return first != -1 && second != -1; });
  asking.join();
  ASSERT_NE(otherSite, nullptr);
  otherSite->join();
  delete otherSite;
  EXPECT_EQ(first, cDelKeyRefused);
  EXPECT_EQ(sameSite, cDelKeyRefused);
  EXPECT_EQ(second, cDelKeyConfirmed);
  EXPECT_EQ(Dialogs.Records().size(), 2u);
  EXPECT_EQ(Dialogs.MaxOpenAtOnce(), 1);

  // Once closed, the site may ask again.
  Dialogs.WhileOpen = nullptr;
  Dialogs.Answer({TDialogKind::MessageDlg, DelKeyQuestionCaption(), mrYes});
  EXPECT_EQ(Ask(kOrigin), cDelKeyConfirmed);
  EXPECT_EQ(Dialogs.Records().size(), 3u);
}

}  // namespace
}  // namespace korvel

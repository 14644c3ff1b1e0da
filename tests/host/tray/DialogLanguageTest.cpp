// The dialogs speak the program's language: Qt's own button texts come from Qt's
// translations for the language the program's texts are in, the titles of plain boxes
// too, and English stays English. The questions whose "Yes" grants trust (a site not in
// the trusted list, a certificate authority joining the root store) or gives up the user's
// key (a page deleting it) answer Enter with No; the key question also answers No when
// its window is closed.
// Built on the offscreen platform and read from the widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "host/U_CertChooser.h"
#include "host/tray/Fm_Main.h"
#include "objects/Localize.h"
#include "objects/U_DelKeyRequest.h"
#include "objects/U_ThreadDialogs.h"

namespace korvel {
namespace {

// What a dialog showed: its title, its buttons' texts (mnemonics dropped) and the text of
// its default button.
struct Shown {
  std::string Title;
  std::vector<std::string> Buttons;
  std::string Default;
};

std::string Plain(const QString& Text) { return QString(Text).remove('&').toStdString(); }

// Reads the next modal dialog that opens, then does Act with it (which must close it).
void OnNextDialog(Shown& Out, std::function<void(QWidget*)> Act) {
  auto* timer = new QTimer();
  timer->setInterval(1);
  QObject::connect(timer, &QTimer::timeout, [timer, &Out, Act] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) return;
    timer->stop();
    timer->deleteLater();
    Out.Title = w->windowTitle().toStdString();
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
      if (!b->isVisible()) continue;
      Out.Buttons.push_back(Plain(b->text()));
      if (b->isDefault()) Out.Default = Plain(b->text());
    }
    Act(w);
  });
  timer->start();
}

void PressEnter(QWidget* W) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(W->focusWidget() ? W->focusWidget() : W, &press);
}

void PressEscape(QWidget* W) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(W, &press);
}

struct Language {
  const char* Name;  // as a page sets it through the tools object
  std::string Yes, No, Ok, Cancel, Confirmation, Error, DeleteKey;
};

// Qt's Russian translation keeps "OK" as it is.
const Language kLanguages[] = {
    {"DEFAULT", "Да", "Нет", "OK", "Отмена", "Подтверждение", "Ошибка", "Удаление ключа"},
    {"RUSSIAN", "Да", "Нет", "OK", "Отмена", "Подтверждение", "Ошибка", "Удаление ключа"},
    {"ENGLISH", "Yes", "No", "OK", "Cancel", "Confirmation", "Error", "Deleting a key"},
};

void PrintTo(const Language& L, std::ostream* Out) { *Out << L.Name; }

class DialogLanguage : public ::testing::TestWithParam<Language> {
 protected:
  void SetUp() override { GlobalLocalizator()->SetLanguageID(GetParam().Name); }
  void TearDown() override { GlobalLocalizator()->SetLanguageID("DEFAULT"); }
};

TEST_P(DialogLanguage, SiteQuestionIsInTheLanguageAndEnterRefuses) {
  const Language& l = GetParam();
  Shown shown;
  OnNextDialog(shown, PressEnter);
  EXPECT_FALSE(TFmMain::ConfirmDomain("https://bank.test/pay", "bank.test"));
  EXPECT_EQ(shown.Title, l.Confirmation);
  EXPECT_EQ(shown.Buttons, (std::vector<std::string>{l.Yes, l.No}));
  EXPECT_EQ(shown.Default, l.No);
}

TEST_P(DialogLanguage, RootQuestionIsInTheLanguageAndEnterRefuses) {
  const Language& l = GetParam();
  Shown shown;
  OnNextDialog(shown, PressEnter);
  EXPECT_EQ(AskRootTrust("CN=E2E Bank CA", "0123456789ABCDEF0123456789ABCDEF01234567"), mrNo);
  EXPECT_EQ(shown.Title, kRootPromptCaption);  // the question's own caption
  EXPECT_EQ(shown.Buttons, (std::vector<std::string>{l.Yes, l.No}));
  EXPECT_EQ(shown.Default, l.No);
}

TEST_P(DialogLanguage, KeyDeletionQuestionIsInTheLanguageAndEnterOrClosingRefuses) {
  const Language& l = GetParam();
  TDelKeyRequestScope page({"https://bank2.test", "CN=Signer, O=Korvel", nullptr});
  const std::function<void(QWidget*)> refusals[] = {PressEnter, [](QWidget* W) { W->close(); }};
  for (const auto& refuse : refusals) {
    Shown shown;
    std::string text;
    OnNextDialog(shown, [&](QWidget* W) {
      if (auto* box = qobject_cast<QMessageBox*>(W)) text = box->text().toStdString();
      refuse(W);
    });
    EXPECT_EQ(DelKeyRequestCallback(u"Signer", nullptr, 0), 0);
    EXPECT_EQ(shown.Title, l.DeleteKey);
    EXPECT_EQ(text, DelKeyQuestionText("https://bank2.test", "CN=Signer, O=Korvel", "Signer"));
    EXPECT_EQ(shown.Buttons, (std::vector<std::string>{l.Yes, l.No}));
    EXPECT_EQ(shown.Default, l.No);
  }
}

TEST_P(DialogLanguage, PasswordInputHasTheLanguagesButtons) {
  const Language& l = GetParam();
  Shown shown;
  OnNextDialog(shown, [](QWidget* W) {
    if (auto* input = qobject_cast<QInputDialog*>(W)) input->setTextValue("секрет");
    PressEnter(W);
  });
  std::string value;
  EXPECT_TRUE(ThreadInputQuery("Пароль", "\x01Введите пароль для ключей", value));
  EXPECT_EQ(value, "секрет");
  EXPECT_EQ(shown.Title, "Пароль");
  EXPECT_EQ(shown.Buttons, (std::vector<std::string>{l.Ok, l.Cancel}));
  EXPECT_EQ(shown.Default, l.Ok);
}

// A box whose caller gives no caption is titled by its kind, in the program's language.
TEST_P(DialogLanguage, BoxTitlesFollowTheLanguage) {
  const Language& l = GetParam();
  Shown shown;
  OnNextDialog(shown, PressEscape);
  ThreadMessageDlg("Файл не найден", TMsgDlgType::mtError, Buttons({mbOK}));
  EXPECT_EQ(shown.Title, l.Error);
  EXPECT_EQ(shown.Buttons, std::vector<std::string>{l.Ok});
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogLanguage, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace korvel

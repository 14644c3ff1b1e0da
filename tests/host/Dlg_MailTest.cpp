// The mail dialog's window on the offscreen Qt platform: what the user enters and ticks
// comes back on Ok, nothing on Cancel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "ui/Dlg_MailView.h"

namespace korvel::test {
namespace {

// Looks the child up by object name among all of the form's descendants, and records a non-fatal
// failure naming the widget when none is found.
template <class T>
T* Find(QWidget* form, const char* name) {
  T* w = form->findChild<T*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// Works the dialog once it is open, then presses the button.
void WhenOpen(std::function<void(QWidget*)> work) {
  // A zero-delay timer fires from the event loop, so it runs once the dialog's modal loop is
  // spinning; until a modal widget exists it schedules itself again.
  QTimer::singleShot(0, [work] {
    QWidget* form = QApplication::activeModalWidget();
    if (!form) return WhenOpen(work);
    work(form);
  });
}

TEST(MailDialog, OkReturnsTheEntriesAndTicks) {
  struct {
    const char* Button;
    bool Result;
  } cases[] = {{"btn_Ok", true}, {"btn_Cancel", false}};
  for (const auto& c : cases) {
    TDlgMail d;
    // Both files start unticked and only the second is ticked below, so Ok must report exactly
    // Files[1] as checked.
    d.Files = {{"new.log", false}, {"old.log", false}};
    std::string caption, subject, passwordMode;
    // Capturing by reference is fine here because the work runs inside ShowMailDialog, before
    // these locals go out of scope.
    WhenOpen([&](QWidget* form) {
      caption = form->windowTitle().toStdString();
      subject = Find<QLineEdit>(form, "edt_Subject")->text().toStdString();
      EXPECT_EQ(Find<QLineEdit>(form, "edt_Password")->echoMode(), QLineEdit::Password);
      EXPECT_TRUE(Find<QPushButton>(form, "btn_Ok")->isDefault());
      Find<QLineEdit>(form, "edt_Address")->setText("smtp.bank.test");
      Find<QLineEdit>(form, "edt_Port")->setText("587");
      Find<QLineEdit>(form, "edt_Username")->setText("ivan@bank.test");
      Find<QLineEdit>(form, "edt_Password")->setText("secret");
      Find<QPlainTextEdit>(form, "memo_Body")->setPlainText(QString::fromUtf8("строка 1\nстрока 2"));
      Find<QListWidget>(form, "lst_Files")->item(1)->setCheckState(Qt::Checked);
      Find<QPushButton>(form, c.Button)->click();
    });
    // ShowMailDialog blocks until the queued click closes the dialog.
    EXPECT_EQ(ui::ShowMailDialog(d), c.Result) << c.Button;
    EXPECT_EQ(caption, "Отправить по почте");
    EXPECT_EQ(subject, "ZIVAD Korvel Logs");
    if (c.Result) {
      EXPECT_EQ(d.Address, "smtp.bank.test");
      EXPECT_EQ(d.Port, "587");
      EXPECT_EQ(d.Username, "ivan@bank.test");
      EXPECT_EQ(d.Password, "secret");
      EXPECT_EQ(d.Body, (std::vector<std::string>{"строка 1", "строка 2"}));
      EXPECT_FALSE(d.Files[0].Checked);
      EXPECT_TRUE(d.Files[1].Checked);
    } else {
      EXPECT_EQ(d.Address, "");
      EXPECT_FALSE(d.Files[1].Checked);
    }
  }
}

}  // namespace
}  // namespace korvel::test

int main(int argc, char** argv) {
  // This must happen before QApplication is built, because the platform plugin is chosen at
  // construction; the 1 overwrites any value already set.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

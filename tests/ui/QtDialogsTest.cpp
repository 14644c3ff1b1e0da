// The Qt back end on the offscreen platform: themed boxes with their configured look,
// standard dialogs asked from worker threads, several threads at once, the count-down
// and the wait form window. Each themed dialog leaves a screenshot for review under
// the build folder (screenshots/).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QScrollBar>
#include <QScreen>
#include <QGuiApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "objects/U_ThemedDialogs.h"
#include "objects/U_ThreadDialogs.h"
#include "objects/U_ThreadVoRI.h"
#include "objects/U_WaitForm.h"
#include "support/QtTestUtil.h"
#include "support/ScriptedDialogs.h"
#include "ui/CertificateListView.h"
#include "ui/DialogLook.h"
#include "ui/GroundForm.h"
#include "ui/MsgBox.h"
#include "ui/QtDialogs.h"
#include "ui/WaitFormView.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::RunEventsUntil;
using test::SaveScreenshot;

// Calls Fn with each modal dialog that opens, once per dialog, until Fn answers false.
void OnModal(std::function<bool(QWidget*)> fn) {
  // The timer and the handled pointer live on the heap because the lambda outlives this call; both
  // are released only once fn answers false.
  auto* timer = new QTimer();
  auto* handled = new QWidget*(nullptr);
  // Polls every millisecond; the timer keeps firing while a dialog's own event loop runs on the
  // main thread.
  timer->setInterval(1);
  QObject::connect(timer, &QTimer::timeout, [timer, handled, fn] {
    QWidget* w = QApplication::activeModalWidget();
    // handled holds the last dialog served, so each dialog reaches fn once even though it stays
    // active across many ticks.
    if (!w || w == *handled) return;
    *handled = w;
    if (!fn(w)) {
      timer->stop();
      timer->deleteLater();
      delete handled;
    }
  });
  timer->start();
}

// Serves exactly one dialog and then stops the timer.
void OnNextModal(std::function<void(QWidget*)> fn) {
  OnModal([fn](QWidget* w) {
    fn(w);
    return false;
  });
}

// Yes and No are the texts passed to ShowThemedMsgBox; the remaining fields are what the shown box
// must display and answer.
struct MsgBoxCase {
  const char* Name;
  std::string Caption, Message, Yes, No;
  bool PressOk;
  bool Expected;
  const char* OkText;
  bool CancelShown;
  const char* CancelText;
};

TEST(QtThemedDialogs, MessageBoxShowsTextsAndButtonsAndAnswersThePressedOne) {
  // Second case traced: an empty Yes leaves the OK button reading "Ok", No shows as "No way", and
  // pressing Cancel answers false. The third case, with both texts empty, hides Cancel.
  const MsgBoxCase cases[] = {
      {"question", "Подтверждение", "Подписать документ №15?", "Да", "Нет", true, true, "Да", true, "Нет"},
      {"question refused", "Confirm", "Delete the file?", "", "No way", false, false, "Ok", true, "No way"},
      {"single button without header", "", "Документ подписан.", "", "", true, true, "Ok", false, ""},
  };
  // The default colours and widths the unconfigured look must carry.
  const TDialogsSettings defaults = TDialogsSettings::Defaults();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Runs on the main thread while ShowThemedMsgBox waits; every check runs before the click that
    // closes the box.
    OnNextModal([&](QWidget* w) {
      auto* form = dynamic_cast<ui::TfmGround*>(w);
      ASSERT_NE(form, nullptr);
      auto* frame = dynamic_cast<ui::TfrMessageBox*>(form->Frame());
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->lbMessage->text().toStdString(), c.Message);
      EXPECT_EQ(form->windowTitle().toStdString(), c.Caption);
      EXPECT_EQ(form->pnlTop->isVisible(), !c.Caption.empty());
      EXPECT_EQ(form->pnlTopBorder->isVisible(), c.Caption.empty());  // the top line stands in for the header
      if (!c.Caption.empty()) {
        EXPECT_EQ(form->lbTopCaption->text().toStdString(), c.Caption);
      }
      EXPECT_EQ(form->btnOk->text().toStdString(), c.OkText);
      EXPECT_EQ(form->btnCancel->isVisible(), c.CancelShown);
      if (c.CancelShown) {
        EXPECT_EQ(form->btnCancel->text().toStdString(), c.CancelText);
      } else {  // a single OK button sits in the middle of the bar
        EXPECT_NEAR(form->btnOk->x() + form->btnOk->width() / 2.0, form->pnlButtonsGround->width() / 2.0, 1.0);
      }
      // The look comes from the (default) configuration.
      EXPECT_TRUE(form->pnlTop->styleSheet().contains(ui::CssColor(defaults.HeaderColor)));
      EXPECT_TRUE(form->pnlCenterLeftBorder->styleSheet().contains(ui::CssColor(defaults.BorderLineColor)));
      EXPECT_TRUE(form->btnOk->styleSheet().contains(ui::CssColor(defaults.ButtonColor)));
      // The default button font is 15 pixels.
      EXPECT_EQ(form->btnOk->font().pixelSize(), 15);
      EXPECT_EQ(form->pnlCenterLeftBorder->width(), defaults.BorderLineWidth);
      // The name reads "plain", "question" or "x", plus "_refused" when Cancel is pressed; the
      // second case saves themed_msgbox_question_refused.
      SaveScreenshot(form, std::string("themed_msgbox_") + (c.Caption.empty() ? "plain" : c.CancelShown ? "question" : "x") +
                               (c.PressOk ? "" : "_refused"));
      (c.PressOk ? form->btnOk : form->btnCancel)->click();
    });
    // Answers true for OK and false for Cancel.
    EXPECT_EQ(ShowThemedMsgBox(c.Caption, c.Message, c.Yes, c.No), c.Expected);
  }
}

TEST(QtThemedDialogs, LookFollowsTheGlobalConfiguration) {
  // Sets the global look: background, header colour and bold white font with its top line, border
  // and bottom lines, button colour and font, and an italic message font.
  GlobalDialogsConfigurator().SetConfigString(
      R"(<DialogsConfig Color="#F0F8FF" ButtonsHInterval="12">)"
      R"(<Header Color="#2E5A88"><Font Color="White" Size="11" Styles="fsBold"/><BorderLine TopVisible="1"/></Header>)"
      R"(<BorderLine Width="3" Color="#2E5A88"/><BottomLine Color="#C0C0C0" Width="2"/>)"
      R"(<Button Color="#4CAF50"><Font Color="White" Height="14" Styles="Bold"/></Button>)"
      R"(<MessageLabelFont Color="#333333" Size="12" Styles="Italic"/></DialogsConfig>)");
  // An empty error message means the configuration parsed.
  ASSERT_EQ(GlobalDialogsConfigurator().GetLastErrorMessage(), "");
  OnNextModal([&](QWidget* w) {
    auto* form = dynamic_cast<ui::TfmGround*>(w);
    ASSERT_NE(form, nullptr);
    auto* frame = dynamic_cast<ui::TfrMessageBox*>(form->Frame());
    // Style sheets hold colours as lower-case hex, so "#2E5A88" is found as "#2e5a88" and "White"
    // as "#ffffff".
    EXPECT_TRUE(form->pnlTop->styleSheet().contains("#2e5a88"));
    EXPECT_TRUE(form->lbTopCaption->font().bold());
    EXPECT_TRUE(form->lbTopCaption->styleSheet().contains("#ffffff"));
    EXPECT_TRUE(form->pnlTopBorder->isVisible());  // the configuration asks for the top line
    EXPECT_EQ(form->pnlCenterLeftBorder->width(), 3);
    // The bottom border takes the BorderLine width of 3, while BottomLine's width of 2 sets
    // pnlBottomCenterTop.
    EXPECT_EQ(form->pnlBottomBorder->height(), 3);
    EXPECT_EQ(form->pnlBottomCenterTop->height(), 2);
    EXPECT_TRUE(form->pnlBottomCenterTop->styleSheet().contains("#c0c0c0"));
    EXPECT_TRUE(form->pnlButtonsGround->styleSheet().contains("#f0f8ff"));
    EXPECT_TRUE(frame->pnlMessageCenterGround->styleSheet().contains("#f0f8ff"));
    EXPECT_TRUE(form->btnOk->styleSheet().contains("#4caf50"));
    // The button font's Height 14 becomes a pixel size, while the message font's Size 12 becomes a
    // point size.
    EXPECT_EQ(form->btnOk->font().pixelSize(), 14);
    EXPECT_TRUE(frame->lbMessage->font().italic());
    EXPECT_EQ(frame->lbMessage->font().pointSize(), 12);
    // buttons 75 wide, 12 apart
    EXPECT_EQ(form->btnCancel->x() - (form->btnOk->x() + form->btnOk->width()), 12);
    SaveScreenshot(form, "themed_msgbox_configured");
    form->btnOk->click();
  });
  EXPECT_TRUE(ShowThemedMsgBox("Банк-Клиент", "Отправить платёжное поручение в банк?", "Отправить", "Отмена"));
  // Resets the global look so later tests see the defaults again; 0xC0C0C0 is the default header
  // colour.
  GlobalDialogsConfigurator().SetConfigString("<DialogsConfig/>");  // every default again
  EXPECT_EQ(GlobalDialogsConfigurator().Settings().HeaderColor, 0xC0C0C0u);
}

TEST(QtThemedDialogs, InputBoxPresetsLimitsAndReturnsTheText) {
  struct Case {
    const char* Name;
    bool PressOk;
    bool Expected;
    const char* ExpectedText;
  } cases[] = {{"confirmed", true, true, "Петров"}, {"cancelled", false, false, "Иванов"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    OnNextModal([&](QWidget* w) {
      auto* form = dynamic_cast<ui::TfmGround*>(w);
      ASSERT_NE(form, nullptr);
      auto* frame = dynamic_cast<ui::TfrMessageBox*>(form->Frame());
      EXPECT_TRUE(frame->edInput->isVisible());
      // The field starts with the caller's text.
      EXPECT_EQ(frame->edInput->text().toStdString(), "Иванов");
      // The last argument, 10, becomes the field's maximum length.
      EXPECT_EQ(frame->edInput->maxLength(), 10);
      EXPECT_EQ(form->focusWidget(), frame->edInput);
      // the input line sits below the message and spans the message area
      EXPECT_EQ(frame->edInput->y(), frame->lbMessage->height() + 5);
      EXPECT_EQ(frame->edInput->width(), frame->pnlMessageCenterGround->width());
      frame->edInput->setText("Петров");
      if (c.PressOk) SaveScreenshot(form, "themed_inputbox");
      (c.PressOk ? form->btnOk : form->btnCancel)->click();
    });
    std::string text = "Иванов";
    // The text is both input and output: OK replaces it with the typed value, Cancel leaves the
    // preset untouched.
    EXPECT_EQ(ShowThemedInputBox("Получатель", "Фамилия получателя:", "", "Отмена", text, 10), c.Expected);
    EXPECT_EQ(text, c.ExpectedText);
  }
}

// Checks a themed question showing Message: the box lies on the screen with both buttons,
// every character of the message is shown in its order, and each line fits the label.
void ExpectWholeOnTheScreen(ui::TfmGround* form, const std::string& Message) {
  auto* frame = dynamic_cast<ui::TfrMessageBox*>(form->Frame());
  ASSERT_NE(frame, nullptr);
  // The available geometry leaves out the screen areas taken by panels.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(screen.contains(form->frameGeometry())) << form->frameGeometry().width() << "x"
                                                      << form->frameGeometry().height();
  for (QPushButton* b : {form->btnOk, form->btnCancel}) {
    EXPECT_TRUE(b->isVisible());
    // Each button's rectangle, mapped into form coordinates, must lie inside the form.
    EXPECT_TRUE(form->rect().contains(QRect(b->mapTo(form, QPoint(0, 0)), b->size())));
  }
  const QString shown = frame->lbMessage->text();
  QString joined = shown;
  // Newlines are removed from both texts, so wrapping may only add line breaks, never drop or
  // reorder characters.
  joined.remove(QLatin1Char('\n'));
  QString given = QString::fromStdString(Message);
  given.remove(QLatin1Char('\n'));
  EXPECT_EQ(joined.toStdString(), given.toStdString());
  const QFontMetrics fm(frame->lbMessage->font());
  // Each shown line must be no wider in pixels than the label.
  for (const QString& line : shown.split(QLatin1Char('\n'))) EXPECT_LE(fm.horizontalAdvance(line), frame->lbMessage->width());
}

TEST(QtThemedDialogs, ALongFileNameIsWrappedAtItsDelimitersAndShownWhole) {
  std::string path = "/home/ivan/.local/share/ZIVAD/Korvel/TempKeys";
  // Fourteen parts of 30 letters, 'a' to 'n', then a part of 251 'x' that no line can hold whole.
  for (int i = 0; i < 14; ++i) path += "/" + std::string(30, static_cast<char>('a' + i));
  path += "/" + std::string(251, 'x') + ".txt/ivan/keys/ivan.cer";
  const std::string message =
      "Для выполнения операции необходимо сохранить данные на диск в файл \"" + path + "\", продолжить?";
  OnNextModal([&](QWidget* w) {
    auto* form = dynamic_cast<ui::TfmGround*>(w);
    ASSERT_NE(form, nullptr);
    ExpectWholeOnTheScreen(form, message);
    auto* frame = dynamic_cast<ui::TfrMessageBox*>(form->Frame());
    // Broken after its "/" wherever a part fits a line: each part of the name but the
    // longest one ends its line or goes on in it whole.
    const QStringList lines = frame->lbMessage->text().split(QLatin1Char('\n'));
    EXPECT_GT(lines.size(), 3);
    for (int i = 0; i + 1 < lines.size(); ++i) {
      const QString next = lines[i + 1];
      // Lines touching the long 'x' part are exempt, since that part is cut wherever it fills a
      // line.
      if (!next.startsWith(QLatin1Char('x')) && !lines[i].endsWith(QLatin1Char('x'))) {
        EXPECT_TRUE(lines[i].endsWith(QLatin1Char('/')) || lines[i].endsWith(QLatin1Char(' '))) << lines[i].toStdString();
      }
    }
    // The message fits the screen, so no scroll area shows.
    EXPECT_FALSE(frame->scMessage->isVisible());
    SaveScreenshot(form, "themed_msgbox_long_file_name");
    form->btnCancel->click();
  });
  EXPECT_FALSE(ShowThemedMsgBox("Информация", message, "Да", "Нет"));
}

TEST(QtThemedDialogs, AMessageTallerThanTheScreenScrollsAndKeepsItsButtonsVisible) {
  std::string message = "report.pdf";
  // 201 lines in all, taller than the offscreen screen.
  for (int i = 0; i < 200; ++i) message += "\nline " + std::to_string(i);
  message += "/../../landed-outside.txt";
  OnNextModal([&](QWidget* w) {
    auto* form = dynamic_cast<ui::TfmGround*>(w);
    ASSERT_NE(form, nullptr);
    ExpectWholeOnTheScreen(form, message);
    auto* frame = dynamic_cast<ui::TfrMessageBox*>(form->Frame());
    EXPECT_TRUE(frame->scMessage->isVisible());
    // The message label itself sits inside the scroll area.
    EXPECT_EQ(frame->scMessage->widget(), frame->lbMessage);
    // A maximum above 0 means the content is taller than the view.
    EXPECT_GT(frame->scMessage->verticalScrollBar()->maximum(), 0);
    SaveScreenshot(form, "themed_msgbox_scrolled");
    form->btnOk->click();
  });
  EXPECT_TRUE(ShowThemedMsgBox("Информация", message, "Да", "Нет"));
}

TEST(QtThemedDialogs, CountDownNamesTheSecondsLeftAndClosesWithAbort) {
  // A 5000-second timeout is cut to 3600.
  ui::TfmGround limited(nullptr, 5000);
  EXPECT_EQ(limited.Timeout(), 3600);

  // An injected clock starting at zero; UpdateTimeout reads it through Now, so time moves only
  // when the test adds to it.
  auto now = std::chrono::steady_clock::time_point{};
  ui::TfmGround form(nullptr, 5);
  form.Now = [&] { return now; };
  form.SetCaption("Count-down");
  form.show();
  // The Cancel button shows the seconds left as mm:ss.
  EXPECT_EQ(form.btnCancel->text().toStdString(), "Cancel (00:05)");
  for (int s = 1; s < 5; ++s) {
    now += 1s;
    form.UpdateTimeout();
    EXPECT_EQ(form.btnCancel->text().toStdString(), "Cancel (00:0" + std::to_string(5 - s) + ")");
    EXPECT_TRUE(form.isVisible());
  }
  // At five seconds elapsed the form hides with mrAbort.
  now += 1s;
  form.UpdateTimeout();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.result(), mrAbort);
  // 3725 seconds is 1 hour, 2 minutes and 5 seconds.
  EXPECT_EQ(ui::FormatSpan("(hh:nn:ss)", 3725), "(01:02:05)");
}

// Runs Ask on a worker thread while the main thread keeps its event loop going.
template <typename T>
T AskFromWorker(const std::function<T()>& ask) {
  std::atomic<bool> done{false};
  // Written by the worker before it sets done and read only after join.
  T result{};
  std::thread t([&] {
    result = ask();
    done = true;
  });
  // The main thread keeps handling events so the worker's dialog can be shown and answered there;
  // join follows once done is set.
  RunEventsUntil([&] { return done.load(); });
  t.join();
  return result;
}

TEST(QtStandardDialogs, AskedFromWorkerThreadsAndAnsweredOnTheMainThread) {
  char tmpl[] = "/tmp/korvel-ui-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place and answers null on failure.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/report.txt") << "data";

  // Message dialog: default caption of its type (in the program's default language, whose
  // texts are Russian), the pressed button's modal result.
  OnNextModal([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    // mtConfirmation's default caption in the program's default language.
    EXPECT_EQ(box->windowTitle().toStdString(), "Подтверждение");
    EXPECT_EQ(box->text().toStdString(), "Trust the page example.org?");
    EXPECT_NE(box->button(QMessageBox::No), nullptr);
    box->button(QMessageBox::Yes)->click();
  });
  EXPECT_EQ(AskFromWorker<int32_t>([] {
              return ThreadMessageDlg("Trust the page example.org?", TMsgDlgType::mtConfirmation, Buttons({mbYes, mbNo}));
            }),
            mrYes);

  // Masked one-line input.
  OnNextModal([&](QWidget* w) {
    auto* dlg = qobject_cast<QInputDialog*>(w);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->labelText(), "PIN:");
    EXPECT_EQ(dlg->textEchoMode(), QLineEdit::Password);
    EXPECT_EQ(dlg->textValue(), "");
    dlg->setTextValue("1234");
    dlg->accept();
  });
  std::string pin = "old";
  // A leading "\x01" on the prompt asks for masked entry and is not shown; the field starts empty
  // although pin held "old".
  EXPECT_TRUE(AskFromWorker<bool>([&] { return ThreadInputQuery("Token", "\x01PIN:", pin); }));
  EXPECT_EQ(pin, "1234");

  // Login: two lines, the second masked.
  OnNextModal([&](QWidget* w) {
    // ThreadInputQueryEx names its fields edValue0, edValue1 and so on by index; the "\x01" on the
    // second prompt masks only that field.
    auto* user = w->findChild<QLineEdit*>("edValue0");
    auto* pass = w->findChild<QLineEdit*>("edValue1");
    ASSERT_TRUE(user && pass);
    EXPECT_EQ(user->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(pass->echoMode(), QLineEdit::Password);
    user->setText("ivanov");
    pass->setText("pa55");
    static_cast<QDialog*>(w)->accept();
  });
  std::vector<std::string> values;
  EXPECT_TRUE(AskFromWorker<bool>([&] { return ThreadInputQueryEx("Login", {"User", "\x01Password"}, values); }));
  EXPECT_EQ(values, (std::vector<std::string>{"ivanov", "pa55"}));

  // Folder choice, then a cancelled one.
  OnNextModal([&](QWidget* w) {
    auto* dlg = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->windowTitle(), "Choose a folder");
    EXPECT_EQ(dlg->directory().absolutePath().toStdString(), dir);
    static_cast<QDialog*>(dlg)->accept();
  });
  std::string chosen;
  EXPECT_TRUE(AskFromWorker<bool>([&] { return ThreadSelectDirectory("Choose a folder", dir, chosen); }));
  EXPECT_EQ(chosen, dir);
  // A rejected choice answers false and clears chosen.
  OnNextModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
  EXPECT_FALSE(AskFromWorker<bool>([&] { return ThreadSelectDirectory("Choose a folder", dir, chosen); }));
  EXPECT_EQ(chosen, "");

  // Open dialog with the empty filter: every file.
  OnNextModal([&](QWidget* w) {
    auto* dlg = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dlg, nullptr);
    // An empty filter becomes the single every-file filter.
    EXPECT_EQ(dlg->nameFilters(), QStringList{"All files (*)"});
    EXPECT_EQ(dlg->acceptMode(), QFileDialog::AcceptOpen);
    dlg->selectFile(QString::fromStdString(dir + "/report.txt"));
    static_cast<QDialog*>(dlg)->accept();
  });
  std::string file;
  EXPECT_TRUE(AskFromWorker<bool>([&] { return ThreadOpenDialog("Open", "", file); }));
  EXPECT_EQ(file, dir + "/report.txt");

  // Save dialog keeps the preset name on cancel.
  OnNextModal([&](QWidget* w) {
    auto* dlg = qobject_cast<QFileDialog*>(w);
    EXPECT_EQ(dlg->acceptMode(), QFileDialog::AcceptSave);
    // The filter text alternates names and patterns separated by "|"; ";"-separated patterns
    // become space-separated, and a name without a pattern list gets it appended.
    EXPECT_EQ(dlg->nameFilters(), (QStringList{"Text files (*.txt)", "Signatures (*.p7s *.sig)"}));
    dlg->reject();
  });
  EXPECT_FALSE(AskFromWorker<bool>([&] { return ThreadSaveDialog("Save", "Text files (*.txt)|*.txt|Signatures|*.p7s;*.sig", file); }));
  // Cancel leaves the name from the open dialog in file.
  EXPECT_EQ(file, dir + "/report.txt");

  // Removes the temporary folder and the file made in it.
  std::filesystem::remove_all(dir);
}

TEST(QtStandardDialogs, FileFilterTexts) {
  struct Case {
    const char* Filter;
    QStringList Expected;
  } cases[] = {
      {"All files (*.*)|*.*", {"All files (*)"}},
      {"Text|*.txt;*.log", {"Text (*.txt *.log)"}},
      {"Certificates (*.cer)|*.cer|All|*.*", {"Certificates (*.cer)", "All (*)"}},
      {"", {"All files (*)"}},
      {"Broken", {"All files (*)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::ConvertFileFilter(c.Filter), c.Expected) << c.Filter;
}

TEST(QtThemedDialogs, SeveralThreadsAtOnceAreServedOneDialogAtATime) {
  constexpr int kThreads = 4;
  std::atomic<int> finished{0};
  int maxVisible = 0, seen = 0;
  // Answers true, keeping the watcher alive, until four themed forms have been served; other modal
  // widgets are skipped.
  OnModal([&](QWidget* w) {
    auto* form = dynamic_cast<ui::TfmGround*>(w);
    if (!form) return true;
    int visible = 0;
    // Counts the visible themed top-level forms each time one opens; a maximum of 1 shows the
    // threads' boxes come one after another.
    for (QWidget* top : QApplication::topLevelWidgets())
      if (dynamic_cast<ui::TfmGround*>(top) && top->isVisible()) ++visible;
    maxVisible = std::max(maxVisible, visible);
    auto* frame = dynamic_cast<ui::TfrMessageBox*>(form->Frame());
    // The last character of "Message i" gives i; even indexes press OK, odd ones Cancel.
    int index = frame->lbMessage->text().back().digitValue();
    (index % 2 == 0 ? form->btnOk : form->btnCancel)->click();
    return ++seen < kThreads;
  });
  std::vector<int> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // An empty Yes text leaves OK under its default text.
      results[i] = ShowThemedMsgBox("Thread", "Message " + std::to_string(i), "", "Cancel");
      ++finished;
    });
  RunEventsUntil([&] { return finished == kThreads; });
  for (auto& t : threads) t.join();
  // Even threads expect true, odd ones false.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], i % 2 == 0) << i;
  EXPECT_EQ(seen, kThreads);
  EXPECT_EQ(maxVisible, 1);
}

TEST(QtWaitForm, ShownAfterTheDelayHalfTransparentAndHiddenByAClick) {
  // The scheduler advances only when Advance is called, so the show delay passes at once.
  test::TManualScheduler scheduler;
  ui::TQtMainThreadExecutor executor;
  std::vector<std::string> traces;
  // Collects the dialog trace texts so the hide by click can be checked.
  SetDialogTraceSink([&](bool, const std::string& text, const TDialogTraceParams&) { traces.push_back(text); });
  TfmWait wait(&scheduler, &executor);
  ui::TWaitFormView view(wait);
  // The wait form and its view point at each other; the view is set before anything is shown.
  wait.SetView(&view);

  wait.ShowWithCaption("Подписание документа...");
  // Nothing shows until the delay has passed; 1500 ms is enough here.
  EXPECT_FALSE(view.Form->isVisible());
  scheduler.Advance(1500ms);
  ASSERT_TRUE(view.Form->isVisible());
  EXPECT_EQ(view.Frame->lbMessage->text().toStdString(), "Подписание документа...");
  EXPECT_FALSE(view.Form->pnlTop->isVisible());
  EXPECT_FALSE(view.Form->pnlButtons->isVisible());
  EXPECT_TRUE(view.Form->pnlTopBorder->isVisible());
  // Opacity of 125 out of 255, about 0.49.
  EXPECT_NEAR(view.Form->windowOpacity(), 125 / 255.0, 0.01);
  // The frame leaves at least 19 pixels on each side of the label.
  EXPECT_GE(view.Frame->width(), view.Frame->lbMessage->width() + 2 * 19);
  SaveScreenshot(view.Form, "wait_form");

  // A left-button press on the message label hides the form and traces the hide.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view.Frame->lbMessage, &press);
  EXPECT_FALSE(view.Form->isVisible());
  EXPECT_NE(std::find(traces.begin(), traces.end(), "Click WaitForm: Hide!"), traces.end());

  // An empty text shows a window of no size.
  wait.ShowWithCaption("");
  scheduler.Advance(1500ms);
  EXPECT_TRUE(view.Form->isVisible());
  // A form of at most 1 by 1 pixels.
  EXPECT_LE(view.Form->width(), 1);
  EXPECT_LE(view.Form->height(), 1);
  wait.Hide(true);
  EXPECT_FALSE(view.Form->isVisible());
  // Clears the sink, since it captures traces, which goes out of scope here.
  SetDialogTraceSink(nullptr);
}

TEST(QtWaitForm, EveryDialogHidesTheWaitFormFirst) {
  // The global wait form, with its view already attached.
  TfmWait* wait = GetWaitForm();
  ASSERT_NE(wait, nullptr);
  ASSERT_NE(wait->View(), nullptr);
  // ShowStep shows the view at once, without waiting for the delay.
  wait->View()->ShowStep("Waiting");  // as the delayed show step would
  ASSERT_TRUE(wait->View()->Visible());
  bool visibleDuringDialog = true;
  OnNextModal([&](QWidget* w) {
    // Sampled while the message box is up.
    visibleDuringDialog = wait->View()->Visible();
    static_cast<ui::TfmGround*>(w)->btnOk->click();
  });
  EXPECT_TRUE(ShowThemedMsgBox("", "Hidden?", "", ""));
  EXPECT_FALSE(visibleDuringDialog);
  // The form does not ask to come back once the box is closed.
  EXPECT_FALSE(wait->WantVisible());
}

// Finds the window by object name; answers null when none exists, as after the last stop.
ui::TfmGround* TouchMemoryWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "fmTouchMemory") return dynamic_cast<ui::TfmGround*>(w);
  return nullptr;
}

// The crypto library calls from its own thread.
void TouchMemoryRequestFromWorker(uint8_t request) {
  // Joining waits only for the callback to return, not for the window to appear.
  std::thread t([request] { TouchMemoryRequestCallback(request); });
  t.join();
}

TEST(QtTouchMemory, WindowShowsTheMessageWithoutButtonsOnTopAndNotModal) {
  TouchMemoryRequestFromWorker(StartTMRequest);
  // The window is made later on the main thread, so events run until it is visible.
  RunEventsUntil([] { return TouchMemoryWindow() && TouchMemoryWindow()->isVisible(); });
  ui::TfmGround* form = TouchMemoryWindow();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->thread(), QApplication::instance()->thread());  // made on the main thread
  EXPECT_EQ(form->windowTitle().toStdString(), "Touch memory request");
  EXPECT_EQ(form->lbTopCaption->text().toStdString(), "Touch memory request");
  auto* frame = dynamic_cast<ui::TfrMessageBox*>(form->Frame());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->lbMessage->text().toStdString(), "Please insert touch memory device into slot ...");
  EXPECT_TRUE(frame->edInput->isHidden());
  EXPECT_TRUE(form->pnlButtons->isHidden());
  // A timeout of 0 shows no count-down.
  EXPECT_EQ(form->Timeout(), 0);
  EXPECT_FALSE(form->isModal());
  // Nothing is modal, so the window blocks no other input.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(form->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_GE(form->height(), frame->height());
  SaveScreenshot(form, "touch_memory_request");
  TouchMemoryRequestFromWorker(StopTMRequest);
  // The last stop removes the window, and the count drops to zero.
  RunEventsUntil([] { return TouchMemoryWindow() == nullptr; });
  EXPECT_EQ(TouchMemoryRequestCount(), 0);
}

TEST(QtTouchMemory, CounterKeepsTheWindowUntilTheLastStop) {
  struct Step {
    uint8_t Request;
    int32_t Count;
    bool Open;
  } steps[] = {
      {StartTMRequest, 1, true}, {StartTMRequest, 2, true}, {StopTMRequest, 1, true},
      {7, 1, true},  // neither start nor stop: nothing
      {StopTMRequest, 0, false}, {StopTMRequest, 0, false},  // a stop too many changes nothing
      {StartTMRequest, 1, true}, {StopTMRequest, 0, false},
  };
  QWidget* first = nullptr;
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    // The callback answers 0 for every request, including the unknown 7.
    EXPECT_EQ(TouchMemoryRequestCallback(s.Request), 0);
    EXPECT_EQ(TouchMemoryRequestCount(), s.Count);
    // Events run until the window's presence matches the step.
    RunEventsUntil([&] { return (TouchMemoryWindow() != nullptr && TouchMemoryWindow()->isVisible()) == s.Open; });
    if (n == 1) first = TouchMemoryWindow();
    // The first start's window is still the one shown at step 3.
    if (n == 3) {
      EXPECT_EQ(TouchMemoryWindow(), first);  // the same window all along
    }
  }
  // No touch memory window is left after the final stop.
  int windows = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) windows += w->objectName() == "fmTouchMemory";
  EXPECT_EQ(windows, 0);
}

// The certificate list: a themed form with the title in its header, the display text over
// the list, one row per certificate; OK answers the selected row, Cancel or closing answers
// nothing chosen, a double click takes the row, and OK waits for a selected row.
TEST(QtCertificateList, ShowsTheRowsAndAnswersTheChosenOne) {
  const std::vector<TCertificateListRow> rows = {
      {"CN=Иванов Иван Иванович, O=ООО Ромашка", "CN=Test CA", "01.02.2026 10:00:00", "01.02.2027 10:00:00"},
      {"CN=Petrov Petr", "CN=Test CA", "03.04.2026 00:00:00", "03.04.2028 00:00:00"},
      {"CN=Sidorov", "CN=Other CA", "05.06.2025 12:30:00", "05.06.2026 12:30:00"}};
  // The user actions tried on the list, one per case below.
  enum class TAct { OkOnSecond, DoubleClickThird, Cancel, Escape, OkWithNothingSelected };
  struct Case {
    const char* Name;
    TAct Act;
    int32_t Expected;
  } cases[] = {{"OK on the second row", TAct::OkOnSecond, 1},
               {"double click on the third row", TAct::DoubleClickThird, 2},
               {"Cancel", TAct::Cancel, TThreadCertificateList::kNothingChosen},
               {"Escape", TAct::Escape, TThreadCertificateList::kNothingChosen},
               {"nothing selected", TAct::OkWithNothingSelected, TThreadCertificateList::kNothingChosen}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    OnNextModal([&](QWidget* w) {
      auto* form = dynamic_cast<ui::TfmGround*>(w);
      ASSERT_NE(form, nullptr);
      auto* frame = dynamic_cast<ui::TfrCertificateList*>(form->Frame());
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(form->lbTopCaption->text().toStdString(), "Выбор сертификата");
      EXPECT_EQ(frame->lbDisplayText->text().toStdString(), "Выберите сертификат для подписи");
      EXPECT_TRUE(frame->lbDisplayText->isVisible());
      QTreeWidget* list = frame->lvCertificates;
      ASSERT_EQ(list->topLevelItemCount(), 3);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list->topLevelItem(i)->text(0).toStdString(), rows[i].Subject);
        EXPECT_EQ(list->topLevelItem(i)->text(1).toStdString(), rows[i].Issuer);
        EXPECT_EQ(list->topLevelItem(i)->text(2).toStdString(), rows[i].ValidFrom);
        EXPECT_EQ(list->topLevelItem(i)->text(3).toStdString(), rows[i].ValidTo);
      }
      EXPECT_TRUE(form->btnOk->isVisible());
      EXPECT_TRUE(form->btnCancel->isVisible());
      // The first row starts selected, so OK is ready.
      EXPECT_EQ(frame->SelectedRow(), 0);
      EXPECT_TRUE(form->btnOk->isEnabled());
      EXPECT_GE(form->width(), frame->width());
      switch (c.Act) {
        case TAct::OkOnSecond:
          list->setCurrentItem(list->topLevelItem(1));
          SaveScreenshot(form, "certificate_list");
          form->btnOk->click();
          break;
        case TAct::DoubleClickThird:
          // Emits the signal directly in place of a real double click.
          emit list->itemDoubleClicked(list->topLevelItem(2), 0);
          break;
        case TAct::Cancel:
          list->setCurrentItem(list->topLevelItem(2));
          form->btnCancel->click();
          break;
        case TAct::Escape:
          // Rejects the form as Escape would.
          form->reject();
          break;
        case TAct::OkWithNothingSelected:
          list->clearSelection();
          EXPECT_FALSE(form->btnOk->isEnabled());
          form->btnOk->click();  // a disabled button does nothing
          EXPECT_TRUE(form->isVisible());
          form->btnCancel->click();
          break;
      }
    });
    // Answers the chosen row's index, or kNothingChosen.
    EXPECT_EQ(ThreadCertificateList("Выбор сертификата", "Выберите сертификат для подписи", rows), c.Expected);
  }
}

TEST(QtCertificateList, EmptyListWithoutTextOffersOnlyCancel) {
  OnNextModal([&](QWidget* w) {
    auto* form = dynamic_cast<ui::TfmGround*>(w);
    ASSERT_NE(form, nullptr);
    auto* frame = dynamic_cast<ui::TfrCertificateList*>(form->Frame());
    ASSERT_NE(frame, nullptr);
    // An empty display text hides its label.
    EXPECT_FALSE(frame->lbDisplayText->isVisible());
    EXPECT_EQ(frame->lvCertificates->topLevelItemCount(), 0);
    // With no rows nothing can be selected, so OK stays disabled and only Cancel answers.
    EXPECT_FALSE(form->btnOk->isEnabled());
    SaveScreenshot(form, "certificate_list_empty");
    form->btnCancel->click();
  });
  EXPECT_EQ(ThreadCertificateList("Certificates", "", {}), TThreadCertificateList::kNothingChosen);
}

}  // namespace
}  // namespace korvel

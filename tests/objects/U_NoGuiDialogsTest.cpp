// The no-GUI dialog back end: every kind of dialog is answered at once on the asking
// thread (never queued for the main thread), boxes reach the log and standard error,
// questions answer their safe choice and every input counts as cancelled; the choice of
// the back end by [Server] Dialogs and the GUI platform; the touch-memory request logs.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "objects/QnPluginLoger.h"
#include "objects/QnPluginLogerBase.h"
#include "objects/U_LogFile.h"
#include "objects/U_NoGuiDialogs.h"
#include "objects/U_Settings.h"
#include "objects/U_ThemedDialogs.h"
#include "objects/U_ThreadDialogs.h"
#include "objects/U_ThreadVoRI.h"
#include "support/TestFiles.h"

namespace korvel {
namespace {

using test::TTempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A main thread that never runs anything: a request queued for it would never be answered
// and is counted instead.
class TNoMainThread : public TMainThreadExecutor {
 public:
  bool IsMainThread() const override { return false; }
  bool Post(std::function<void()>) override {
    ++Posted;
    return false;
  }
  std::atomic<int> Posted{0};
};

// A kind of dialog the back end has never heard of; its "cancelled" answer is the one it
// is made with.
class TSomeFutureDialog : public TThreadDialogBase {
 public:
  bool Result = false;
  int Shown = 0;
  void DoExecute() override { ++Shown; }
};

class NoGuiDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TQnPluginLogerBase::SetSettingsFileNameOverride(Dir / "missing.ini");
    StartPluginLogerUnit();
    auto loger = GetPluginLoger();
    loger->SetLogFileName(Dir / "nogui.log");
    loger->SetActive(true);
    SetMainThreadExecutor(&Main);
    SetDialogBackend(&Dialogs);
  }
  void TearDown() override {
    SetDialogBackend(nullptr);
    SetMainThreadExecutor(nullptr);
    StopPluginLogerUnit();
    EXPECT_EQ(Main.Posted, 0);
  }
  std::string Log() const { return ReadAll(Dir / "nogui.log"); }

  // Runs Fn on a thread of its own, as a connection thread would ask.
  template <class Fn>
  void OnWorker(Fn fn) {
    std::thread t(fn);
    t.join();
  }

  TTempDir Dir;
  TNoMainThread Main;
  TNoGuiDialogs Dialogs;
};

TEST(NoGuiDialogsChoice, SettingTextAndPlatform) {
  struct Case {
    const char* Setting;
    const char* Platform;
    bool NoGui;
  } cases[] = {
      {"auto", "offscreen", true}, {"", "minimal", true},      {"AUTO", "xcb", false},   {"auto", "wayland", false},
      {"gui", "offscreen", false}, {" Gui ", "minimal", false}, {"none", "xcb", true},    {"NONE", "wayland", true},
      {"bogus", "offscreen", true}, {"bogus", "xcb", false},    {"g ui", "offscreen", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Setting) + " on " + c.Platform);
    EXPECT_EQ(UseNoGuiDialogs(DialogsModeFromText(c.Setting), c.Platform), c.NoGui);
  }
}

TEST(NoGuiDialogsChoice, ReadFromTheSettingsFileAndNeverWritten) {
  TTempDir dir;
  struct Case {
    const char* Lines;
    TDialogsMode Mode;
  } cases[] = {{"", TDialogsMode::Auto},
               {"[Server]\nDialogs=none\n", TDialogsMode::None},
               {"[Server]\nDialogs=gui\n", TDialogsMode::Gui},
               {"[Server]\nDialogs=sometimes\n", TDialogsMode::Auto}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Lines);
    const std::string file = dir.Write("korvelhost.ini", c.Lines);
    THostSettings settings(file);
    settings.Load();
    EXPECT_EQ(settings.DialogsMode(), c.Mode);
    settings.HTTPSettings.SetPort(12345);  // something to save
    settings.Save();
    const std::string saved = ReadAll(file);
    EXPECT_EQ(saved.find("Dialogs") != std::string::npos, std::string(c.Lines).find("Dialogs") != std::string::npos)
        << saved;
  }
}

TEST(NoGuiDialogsChoice, SafeChoiceOfAMessageDialog) {
  struct Case {
    TMsgDlgButtons Buttons;
    int32_t Result;
  } cases[] = {
      {Buttons({mbOK}), mrOk},
      {0, mrOk},  // no buttons named: the dialog's OK
      {Buttons({mbYes, mbNo}), mrNo},
      {Buttons({mbYes, mbNo, mbCancel}), mrCancel},
      {Buttons({mbOK, mbCancel}), mrCancel},
      {Buttons({mbAbort, mbRetry, mbIgnore}), mrCancel},
      {Buttons({mbYes, mbYesToAll}), mrCancel},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeModalResult(c.Buttons), c.Result) << c.Buttons;
}

TEST_F(NoGuiDialogsTest, BoxesGoToTheLogAndStandardErrorAndQuestionsAnswerNo) {
  testing::internal::CaptureStderr();
  int32_t info = -1, question = -1, error = -1;
  bool themedInfo = false, themedQuestion = true;
  OnWorker([&] {
    info = ThreadMessageDlg("Информация", "Документ подписан.", TMsgDlgType::mtInformation, Buttons({mbOK}));
    question = ThreadMessageDlg("Вопрос", "Доверять странице?", TMsgDlgType::mtConfirmation, Buttons({mbYes, mbNo}));
    error = ThreadMessageDlg("Ошибка", "Сбой записи", TMsgDlgType::mtError, Buttons({mbOK}));
    themedInfo = ShowThemedMsgBox("Error!", "Exec TToolsExecutor.UnMime", "", "");
    themedQuestion = ShowThemedMsgBox("Подпись", "Подписать документ?", "Да", "Нет");
    ShowErrorBox("Not found registered Korvel object with ID: X", "Error");
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(info, mrOk);
  EXPECT_EQ(question, mrNo);
  EXPECT_EQ(error, mrOk);
  EXPECT_TRUE(themedInfo);  // counts as read and closed
  EXPECT_FALSE(themedQuestion);
  const std::string log = Log();
  for (const char* text : {"\"Информация\": Документ подписан.", "Доверять странице?", "\"Ошибка\": Сбой записи",
                           "\"Error!\": Exec TToolsExecutor.UnMime", "question, answered Нет",
                           "error box \"Error\": Not found registered Korvel object with ID: X"}) {
    EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
  // The error box and the error dialog are error records.
  EXPECT_NE(log.find("[DataID: Error]"), std::string::npos);
}

TEST_F(NoGuiDialogsTest, EveryInputCountsAsCancelledAndLeavesTheCallersValues) {
  std::string value = "old", directory = "/was/here", open = "a.txt", save = "b.txt", themed = "preset";
  std::vector<std::string> values = {"l", "p"};
  bool input = true, inputEx = true, dir = true, opened = true, saved = true, themedInput = true;
  TSomeFutureDialog future;
  testing::internal::CaptureStderr();
  OnWorker([&] {
    input = ThreadInputQuery("PIN", "\x01PIN:", value);
    inputEx = ThreadInputQueryEx("Login", {"Login", "\x01Password"}, values);
    dir = ThreadSelectDirectory("Folder", "/tmp", directory);
    opened = ThreadOpenDialog("Open", "", open);
    saved = ThreadSaveDialog("Save", "", save);
    themedInput = ShowThemedInputBox("Name", "Your name:", "", "Cancel", themed, 10);
    RunThreadDialog(future);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(input);
  EXPECT_EQ(value, "old");
  EXPECT_FALSE(inputEx);
  EXPECT_EQ(values, (std::vector<std::string>{"l", "p"}));
  EXPECT_FALSE(dir);
  EXPECT_EQ(directory, "");  // the folder choice always empties it first
  EXPECT_FALSE(opened);
  EXPECT_EQ(open, "a.txt");
  EXPECT_FALSE(saved);
  EXPECT_EQ(save, "b.txt");
  EXPECT_FALSE(themedInput);
  EXPECT_EQ(themed, "preset");
  // A kind of dialog added later is not shown and keeps its cancelled answer.
  EXPECT_EQ(future.Shown, 0);
  EXPECT_FALSE(future.Result);
  for (const char* text : {"input, cancelled \"PIN\": PIN:", "input, cancelled \"Login\": Login / Password",
                           "folder choice, cancelled \"Folder\"", "open file choice, cancelled \"Open\"",
                           "save file choice, cancelled \"Save\"", "input, cancelled \"Name\": Your name:",
                           "TSomeFutureDialog, cancelled"})
    EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
  // The log has them too (with what looks like a PIN or password masked by the log).
  const std::string log = Log();
  EXPECT_NE(log.find("input, cancelled \"PIN\": \"*****\""), std::string::npos) << log;
  EXPECT_NE(log.find("folder choice, cancelled \"Folder\""), std::string::npos) << log;
  EXPECT_NE(log.find("TSomeFutureDialog, cancelled"), std::string::npos) << log;
}

TEST_F(NoGuiDialogsTest, TouchMemoryRequestWithoutAWindowLogsItsMessageOnce) {
  SetTouchMemoryWindowFactory(nullptr);
  TouchMemoryRequestCallback(StartTMRequest);
  TouchMemoryRequestCallback(StartTMRequest);
  EXPECT_EQ(TouchMemoryRequestCount(), 2);
  TouchMemoryRequestCallback(StopTMRequest);
  TouchMemoryRequestCallback(StopTMRequest);
  EXPECT_EQ(TouchMemoryRequestCount(), 0);
  const std::string log = Log();
  const std::string line = "Touch memory request: Please insert touch memory device into slot ...";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos);  // the second start only counts
  StopThreadVoRIUnit();
}

// Nobody can choose a certificate: the list answers "nothing chosen" on the asking thread
// and says so in the log and on standard error.
TEST_F(NoGuiDialogsTest, CertificateListAnswersNothingChosenAndIsLogged) {
  const std::vector<TCertificateListRow> rows = {{"CN=A", "CN=CA", "01.01.2026", "01.01.2027"},
                                                 {"CN=B", "CN=CA", "01.01.2026", "01.01.2027"}};
  int32_t chosen = 5;
  testing::internal::CaptureStderr();
  OnWorker([&] { chosen = ThreadCertificateList("Сертификаты", "Выберите сертификат", rows); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(chosen, TThreadCertificateList::kNothingChosen);
  const std::string line = "certificate choice of 2, cancelled \"Сертификаты\": Выберите сертификат";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_NE(Log().find(line), std::string::npos) << Log();
}

}  // namespace
}  // namespace korvel

// The proxy-exception check and its registry monitor, against the registry store in a
// temporary folder: the test changes the key, answers the question by script and reads
// what was written.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "support/HostTestUtil.h"
#include "host/U_ProxyMonitor.h"
#include "support/ScriptedDialogs.h"

namespace korvel::test {
namespace {

using namespace platform;

const std::string kChanged = std::string(cProxySettingsChangedText) + cAddToProxyOverrideText;
const std::string kAdd = cAddToProxyOverrideText;

// Answers questions from a script and records them.
struct TScriptedQuestions {
  std::mutex Lock;
  std::deque<bool> Answers;
  std::vector<std::string> Asked;
  bool Ask(const std::string& text) {
    std::lock_guard<std::mutex> l(Lock);
    Asked.push_back(text);
    EXPECT_FALSE(Answers.empty()) << "unexpected question: " << text;
    if (Answers.empty()) return false;
    bool a = Answers.front();
    Answers.pop_front();
    return a;
  }
  std::vector<std::string> Questions() {
    std::lock_guard<std::mutex> l(Lock);
    return Asked;
  }
};

// The test's thread plays the main thread: it runs what the monitor posts.
struct TTestMainThread {
  std::mutex Lock;
  std::condition_variable Wake;
  std::deque<std::function<void()>> Tasks;
  int Ran = 0;
  TPostToMainThread Poster() {
    return [this](std::function<void()> task) {
      std::lock_guard<std::mutex> l(Lock);
      Tasks.push_back(std::move(task));
      Wake.notify_all();
      return true;
    };
  }
  void WaitQueued() {
    std::unique_lock<std::mutex> l(Lock);
    Wake.wait(l, [&] { return !Tasks.empty(); });
  }
  // Runs posted tasks until N have run in all.
  void RunUntil(int n) {
    while (Ran < n) {
      WaitQueued();
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> l(Lock);
        task = std::move(Tasks.front());
        Tasks.pop_front();
      }
      task();
      ++Ran;
    }
  }
};

struct TKeyState {
  std::optional<int32_t> ProxyEnable;
  std::optional<std::string> ProxyOverride;
};

void WriteKey(const std::string& folder, const TKeyState& s) {
  TRegistry reg(folder);
  ASSERT_TRUE(reg.OpenKey(cInternetSettingsKey, true));
  if (s.ProxyEnable) reg.WriteInteger("ProxyEnable", *s.ProxyEnable);
  else reg.DeleteValue("ProxyEnable");
  if (s.ProxyOverride) reg.WriteString("ProxyOverride", *s.ProxyOverride);
  else reg.DeleteValue("ProxyOverride");
}

std::string ReadOverride(const std::string& folder) {
  TRegistry reg(folder);
  if (!reg.OpenKeyReadOnly(cInternetSettingsKey) || !reg.ValueExists("ProxyOverride")) return "<missing>";
  return reg.ReadString("ProxyOverride");
}

TEST(ProxyMonitor, CheckAsksOnlyWhenTheProxyIsOnAndTheHostIsNotBypassed) {
  struct {
    const char* What;
    TKeyState Key;
    std::optional<bool> Answer;  // nothing: no question expected
    std::string Override;        // afterwards
  } cases[] = {
      {"proxy off", {0, ""}, {}, ""},
      {"ProxyEnable missing", {std::nullopt, ""}, {}, ""},
      {"ProxyEnable 2", {2, "a"}, {}, "a"},
      {"already bypassed among others", {1, "<local>;korvel.localhost;x"}, {}, "<local>;korvel.localhost;x"},
      {"other letter case does not count", {1, "KORVEL.LOCALHOST"}, true, "KORVEL.LOCALHOST;korvel.localhost"},
      {"empty list", {1, ""}, true, "korvel.localhost"},
      {"value missing", {1, std::nullopt}, true, "korvel.localhost"},
      {"list ending in ;", {1, "a;b;"}, true, "a;b;korvel.localhost"},
      {"answer No", {1, "a"}, false, "a"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteKey(dir.Path(), c.Key);
    TScriptedQuestions questions;
    if (c.Answer) questions.Answers.push_back(*c.Answer);
    RecordingLog log;
    TProxyMonitor monitor({.Log = log.Proc(),
                           .Ask = [&](const std::string& t) { return questions.Ask(t); },
                           .RegistryFolder = dir.Path()});
    monitor.CheckProxyOverride(nullptr);
    EXPECT_EQ(questions.Questions(), c.Answer ? std::vector<std::string>{kAdd} : std::vector<std::string>{}) << c.What;
    EXPECT_EQ(log.Contains("Domain not found in proxy overrides!"), c.Answer.has_value()) << c.What;
    EXPECT_EQ(log.Contains("Adding domain to proxy overrides..."), c.Answer.value_or(false)) << c.What;
    EXPECT_EQ(ReadOverride(dir.Path()), c.Override.empty() && !c.Key.ProxyOverride ? "<missing>" : c.Override)
        << c.What;
  }
  // No key at all: nothing happens.
  TempDir empty;
  TScriptedQuestions questions;
  TProxyMonitor monitor({.Ask = [&](const std::string& t) { return questions.Ask(t); }, .RegistryFolder = empty.Path()});
  monitor.CheckProxyOverride(nullptr);
  EXPECT_TRUE(questions.Questions().empty());
}

TEST(ProxyMonitor, MonitorAsksAgainOnEachChangeAndStops) {
  TempDir dir;
  WriteKey(dir.Path(), {0, "<local>"});
  TScriptedQuestions questions;
  TTestMainThread main;
  RecordingLog log;
  TProxyMonitor monitor({.Log = log.Proc(),
                         .Ask = [&](const std::string& t) { return questions.Ask(t); },
                         .MainThread = main.Poster(),
                         .RegistryFolder = dir.Path()});
  monitor.StartProxyMonitor();
  monitor.StartProxyMonitor();  // a second start does nothing
  log.WaitFor("Starting registry monitor...");
  EXPECT_TRUE(log.Contains("Starting registry monitor...|HKCU\\" + std::string(cInternetSettingsKey)));
  EXPECT_TRUE(questions.Questions().empty()) << "proxy off at start";

  // The proxy goes on: the question names the change; Yes adds the host. The write
  // itself is reported next and finds the host, so nothing more is asked.
  questions.Answers.push_back(true);
  WriteKey(dir.Path(), {1, "<local>"});
  main.RunUntil(1);
  EXPECT_EQ(ReadOverride(dir.Path()), "<local>;korvel.localhost");
  main.RunUntil(2);
  EXPECT_EQ(questions.Questions(), (std::vector<std::string>{kChanged}));

  // The user answers No: the list stays, and the next change asks again.
  questions.Answers.push_back(false);
  WriteKey(dir.Path(), {1, "x"});
  main.RunUntil(3);
  EXPECT_EQ(ReadOverride(dir.Path()), "x");
  questions.Answers.push_back(false);
  WriteKey(dir.Path(), {1, "y"});
  main.RunUntil(4);
  EXPECT_EQ(questions.Questions(), (std::vector<std::string>{kChanged, kChanged, kChanged}));

  EXPECT_TRUE(monitor.Running());
  monitor.StopProxyMonitor();
  EXPECT_FALSE(monitor.Running());
  EXPECT_TRUE(log.Contains("Registry monitor stopped."));
}

TEST(ProxyMonitor, StopDoesNotWaitForTheMainThread) {
  TempDir dir;
  WriteKey(dir.Path(), {0, ""});
  TScriptedQuestions questions;
  TTestMainThread main;
  RecordingLog log;
  TProxyMonitor monitor({.Log = log.Proc(),
                         .Ask = [&](const std::string& t) { return questions.Ask(t); },
                         .MainThread = main.Poster(),
                         .RegistryFolder = dir.Path()});
  monitor.StartProxyMonitor();
  log.WaitFor("Starting registry monitor...");
  // A change is reported while the main thread is busy (here: stopping the monitor).
  WriteKey(dir.Path(), {1, ""});
  main.WaitQueued();
  monitor.StopProxyMonitor();
  // The report given up on does nothing when the main thread gets to it.
  main.RunUntil(1);
  EXPECT_TRUE(questions.Questions().empty());
  EXPECT_EQ(ReadOverride(dir.Path()), "");
}

TEST(ProxyMonitor, MissingKeyEndsTheMonitor) {
  TempDir dir;
  RecordingLog log;
  TProxyMonitor monitor({.Log = log.Proc(), .Ask = [](const std::string&) { return true; }, .RegistryFolder = dir.Path()});
  monitor.StartProxyMonitor();
  log.WaitFor("Can not open registry!");
  monitor.StopProxyMonitor();
  EXPECT_FALSE(log.Contains("Starting registry monitor..."));
  EXPECT_EQ(RootKeyName(HKEY_CURRENT_USER), "HKCU");
  EXPECT_EQ(RootKeyName(HKEY_LOCAL_MACHINE), "HKLM");
  EXPECT_EQ(RootKeyName(HKEY_CLASSES_ROOT), "HKEY_CLASSES_ROOT");
  EXPECT_EQ(RootKeyName(HKEY_DYN_DATA), "HKEY_DYN_DATA");
  EXPECT_EQ(RootKeyName(7), "UNKNOWN(7)");
}

}  // namespace
}  // namespace korvel::test

namespace korvel::test {
namespace {

// Without a question of its own, the check asks through the dialog service.
TEST(ProxyMonitor, QuestionGoesThroughTheDialogService) {
  TempDir dir;
  WriteKey(dir.Path(), {1, "<local>"});
  TScriptedMainThread main;
  TScriptedDialogs dialogs;
  SetMainThreadExecutor(&main);
  SetDialogBackend(&dialogs);
  dialogs.Answer({TDialogKind::MessageDlg, kAdd, mrYes});
  TProxyMonitor::TOptions options;
  options.RegistryFolder = dir.Path();
  TProxyMonitor monitor(options);
  monitor.CheckProxyOverride(nullptr);
  SetDialogBackend(nullptr);
  SetMainThreadExecutor(nullptr);
  auto records = dialogs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Text, kAdd);
  EXPECT_EQ(records[0].DlgType, TMsgDlgType::mtConfirmation);
  EXPECT_EQ(records[0].Buttons, Buttons({mbYes, mbNo}));
  EXPECT_TRUE(dialogs.Failures().empty());
  EXPECT_EQ(ReadOverride(dir.Path()), "<local>;korvel.localhost");
}

}  // namespace
}  // namespace korvel::test

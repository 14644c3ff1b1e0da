// The dialog runner and the entry functions, with the scripted back end and a scripted
// main thread: requests from many threads, their answers, exceptions and program end.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "objects/U_ThemedDialogs.h"
#include "objects/U_ThreadDialogs.h"
#include "objects/U_WaitForm.h"
#include "support/ScriptedDialogs.h"

namespace korvel {
namespace {

using test::TDialogAnswer;
using test::TDialogKind;

// Installs the scripted main thread and back end for each test and removes them in the reverse
// order; tests that provoke failures call Dialogs.Reset so that the check in TearDown passes.
class ThreadDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMainThreadExecutor(&Main);
    SetDialogBackend(&Dialogs);
  }
  void TearDown() override {
    SetDialogBackend(nullptr);
    SetMainThreadExecutor(nullptr);
    EXPECT_TRUE(Dialogs.Failures().empty());
  }
  test::TScriptedMainThread Main;
  test::TScriptedDialogs Dialogs;
};

// Eight worker threads ask at the same time while the test thread plays the main thread; each must
// get its own answer, every dialog must run on the main thread, and no two may be open at once.
TEST_F(ThreadDialogsTest, ManyThreadsEachGetTheirOwnAnswerOneDialogAtATime) {
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i)
    Dialogs.Answer({TDialogKind::InputQuery, "Prompt " + std::to_string(i), mrOk, true, "Answer " + std::to_string(i)});
  std::atomic<int> finished{0};
  std::vector<std::string> got(kThreads);
  // One int per thread: std::vector<bool> packs its elements into shared words, and the
  // threads' writes to neighbouring elements would race.
  std::vector<int> results(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      std::string value = "old";
      results[i] = ThreadInputQuery("Caption", "Prompt " + std::to_string(i), value) ? 1 : 0;
      got[i] = value;
      ++finished;
    });
  // Runs the posted requests on the test thread until every worker has its answer; the workers are
  // joined only after that, since each waits on the main thread.
  Main.RunUntil([&] { return finished == kThreads; });
  for (auto& t : threads) t.join();

  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], 1);
    EXPECT_EQ(got[i], "Answer " + std::to_string(i));
  }
  auto records = Dialogs.Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads));
  for (const auto& r : records) EXPECT_EQ(r.Thread, std::this_thread::get_id());  // all on the main thread
  // One open at a time means requests were shown one after another even with eight threads
  // waiting.
  EXPECT_EQ(Dialogs.MaxOpenAtOnce(), 1);
  EXPECT_EQ(Dialogs.UnusedAnswers(), 0u);
}

TEST_F(ThreadDialogsTest, RequestsArrivingWhileADialogIsOpenWaitForIt) {
  // While the first dialog is open the main thread keeps running posted work, as a modal
  // event loop does; the queued requests must still wait for it to close.
  std::atomic<int> finished{0};
  std::thread* second = nullptr;
  // Runs while a dialog is open: for the first one it starts a second request from a new thread,
  // waits until that request is queued and then runs the queue as a modal loop would;
  // MaxOpenAtOnce of 1 shows the second dialog still waited for the first to close.
  Dialogs.WhileOpen = [&](const test::TDialogRecord& r) {
    if (r.Text != "first") return;
    second = new std::thread([&] {
      ThreadMessageDlg("second", TMsgDlgType::mtInformation, Buttons({mbOK}));
      ++finished;
    });
    // Waits until the second request is posted, so that RunPending really has it to run.
    Main.WaitQueued(1);
    Main.RunPending();  // the nested loop runs the queue drain; nothing may open yet
  };
  Dialogs.Answer({TDialogKind::MessageDlg, "first", mrYes});
  Dialogs.Answer({TDialogKind::MessageDlg, "second", mrOk});
  std::thread first([&] {
    EXPECT_EQ(ThreadMessageDlg("first", TMsgDlgType::mtConfirmation, Buttons({mbYes, mbNo})), mrYes);
    ++finished;
  });
  Main.RunUntil([&] { return finished == 2; });
  first.join();
  // The second thread is made inside the callback with new, so it is joined and deleted here once
  // both requests have finished.
  second->join();
  delete second;
  EXPECT_EQ(Dialogs.MaxOpenAtOnce(), 1);
  auto records = Dialogs.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Text, "first");
  EXPECT_EQ(records[0].Buttons, Buttons({mbYes, mbNo}));
  EXPECT_EQ(records[0].DlgType, TMsgDlgType::mtConfirmation);
  EXPECT_EQ(records[1].Text, "second");
}

TEST_F(ThreadDialogsTest, MainThreadCallsRunDirectlyAndHideTheWaitFormFirst) {
  std::vector<std::string> traces;
  // Records each trace text with the value of its first parameter, to see the wait form being
  // hidden before the dialog opens.
  SetDialogTraceSink([&](bool, const std::string& text, const TDialogTraceParams& params) {
    traces.push_back(text + (params.empty() ? "" : " " + params[0].second));
  });
  // Makes sure a wait form exists, so that there is one to hide.
  GetWaitForm();  // the wait form exists
  Dialogs.Answer({TDialogKind::ThemedMsgBox, "Sign?", mrOk});
  Dialogs.WhileOpen = [&](const test::TDialogRecord&) { traces.push_back("dialog open"); };
  // Called from the test thread, which is the main thread here, so the dialog runs directly
  // without going through the queue.
  EXPECT_TRUE(ShowThemedMsgBox("Question", "Sign?", "Yes", "No"));
  SetDialogTraceSink(nullptr);
  ASSERT_GE(traces.size(), 2u);
  EXPECT_EQ(traces.front(), "Call WaitForm: Hide True");
  EXPECT_EQ(traces.back(), "dialog open");
  auto r = Dialogs.Records().at(0);
  EXPECT_EQ(r.Caption, "Question");
  EXPECT_EQ(r.YesCaption, "Yes");
  EXPECT_EQ(r.NoCaption, "No");
}

TEST_F(ThreadDialogsTest, EntryFunctionsPassInputsAndReturnResults) {
  struct Case {
    const char* Name;
    TDialogAnswer Answer;
    std::function<void()> Run;
    std::function<void(const test::TDialogRecord&)> Check;
  };
  std::string value, dir = "/previous", file = "/tmp/preset.txt", text = "preset";
  std::vector<std::string> values = {"x"};
  bool ok = false;
  // Cases run in order and share the variables above: the cancelled save and the cancelled themed
  // input expect the values left by the case before them.
  const Case cases[] = {
      {"masked prompt", {TDialogKind::InputQuery, "", mrOk, true, "secret"},
       [&] { value = "old"; ok = ThreadInputQuery("PIN", "\x01" "Enter PIN", value); },
       [&](const test::TDialogRecord& r) {
         EXPECT_TRUE(r.Masked);
         // The prompt is written as two literals because in "\x01Enter" the E would be read as one
         // more hex digit; the record shows the leading marker removed and the entry masked.
         EXPECT_EQ(r.Text, "Enter PIN");
         EXPECT_EQ(r.Preset, "");  // the entry starts empty
         EXPECT_TRUE(ok);
         EXPECT_EQ(value, "secret");
       }},
      {"control character alone is a plain prompt", {TDialogKind::InputQuery, "", mrOk, false},
       [&] { value = "old"; ok = ThreadInputQuery("PIN", "\x01", value); },
       [&](const test::TDialogRecord& r) {
         EXPECT_FALSE(r.Masked);
         // A marker with no text after it is kept as the prompt itself and does not mask the
         // entry.
         EXPECT_EQ(r.Text, "\x01");
         EXPECT_FALSE(ok);
         EXPECT_EQ(value, "old");  // cancel leaves the value
       }},
      {"several prompts", {TDialogKind::InputQueryEx, "", mrOk, true, "", {"user", "pass"}},
       [&] { ok = ThreadInputQueryEx("Login", {"User", "\x01Password"}, values); },
       [&](const test::TDialogRecord& r) {
         // The prompts reach the back end as given, markers included.
         EXPECT_EQ(r.Prompts, (std::vector<std::string>{"User", "\x01Password"}));
         EXPECT_TRUE(ok);
         EXPECT_EQ(values, (std::vector<std::string>{"user", "pass"}));
       }},
      {"directory cancelled", {TDialogKind::SelectDirectory, "", mrOk, false, "/ignored"},
       [&] { ok = ThreadSelectDirectory("Folder", "/tmp", dir); },
       [&](const test::TDialogRecord& r) {
         // The caller's folder is offered as the start, but the variable is emptied before the
         // answer, so a cancel leaves it empty.
         EXPECT_EQ(r.Preset, "/tmp");
         EXPECT_FALSE(ok);
         EXPECT_EQ(dir, "");  // emptied first
       }},
      {"open file with empty filter", {TDialogKind::OpenFile, "", mrOk, true, "/tmp/chosen.txt"},
       [&] { ok = ThreadOpenDialog("Open", "", file); },
       [&](const test::TDialogRecord& r) {
         // An empty filter is replaced by an all-files filter, and the caller's file name is
         // offered as the preset.
         EXPECT_EQ(r.Filter, "All files (*.*)|*.*");
         EXPECT_EQ(r.Preset, "/tmp/preset.txt");
         EXPECT_TRUE(ok);
         EXPECT_EQ(file, "/tmp/chosen.txt");
       }},
      {"save file cancelled", {TDialogKind::SaveFile, "", mrOk, false, "/x"},
       [&] { ok = ThreadSaveDialog("Save", "Text|*.txt", file); },
       [&](const test::TDialogRecord& r) {
         EXPECT_EQ(r.Filter, "Text|*.txt");
         EXPECT_FALSE(ok);
         // Still the name chosen in the open-file case: a cancelled save leaves it.
         EXPECT_EQ(file, "/tmp/chosen.txt");
       }},
      {"themed input confirmed", {TDialogKind::ThemedInputBox, "", mrOk, true, "typed"},
       [&] { ok = ShowThemedInputBox("Input", "Name?", "", "", text, 12); },
       [&](const test::TDialogRecord& r) {
         EXPECT_EQ(r.Preset, "preset");
         // The maximum length reaches the back end unchanged.
         EXPECT_EQ(r.MaxLength, 12);
         EXPECT_TRUE(ok);
         EXPECT_EQ(text, "typed");
       }},
      {"themed input cancelled", {TDialogKind::ThemedInputBox, "", mrCancel, true, "ignored"},
       [&] { ok = ShowThemedInputBox("Input", "Name?", "", "No", text, 0); },
       [&](const test::TDialogRecord&) {
         EXPECT_FALSE(ok);
         // Still the text typed in the case before: a cancel leaves it.
         EXPECT_EQ(text, "typed");
       }},
      {"themed box aborted by count-down", {TDialogKind::ThemedMsgBox, "", mrAbort},
       [&] { ok = ShowThemedMsgBox("", "Wait", "", ""); },
       [&](const test::TDialogRecord&) { EXPECT_FALSE(ok); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Counted before each case so that exactly one new record, the last one, belongs to it.
    size_t before = Dialogs.Records().size();
    Dialogs.Answer(c.Answer);
    std::atomic<bool> done{false};
    // Each case asks from a worker thread while the test thread runs the main thread's queue until
    // it is done.
    std::thread t([&] { c.Run(); done = true; });
    Main.RunUntil([&] { return done.load(); });
    t.join();
    auto records = Dialogs.Records();
    ASSERT_EQ(records.size(), before + 1);
    c.Check(records.back());
  }
}

// The scripted back end raises for an unscripted dialog on the main thread; the exception reaches
// the asking worker and its value is not touched. Reset clears the recorded failure so that
// TearDown passes.
TEST_F(ThreadDialogsTest, DialogExceptionReachesTheCallerWithItsValueUnchanged) {
  std::string value = "kept";
  std::atomic<bool> done{false};
  bool threw = false;
  std::thread t([&] {
    try {
      ThreadInputQuery("Nobody", "expects this", value);
    } catch (const test::EUnexpectedDialog&) {
      threw = true;
    }
    done = true;
  });
  Main.RunUntil([&] { return done.load(); });
  t.join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(value, "kept");
  ASSERT_EQ(Dialogs.Failures().size(), 1u);
  EXPECT_EQ(Dialogs.Failures()[0], "unexpected InputQuery: expects this");
  Dialogs.Reset();
}

// A request waiting in the queue when the main thread goes away fails with EThreadDialog instead
// of waiting forever; after that, calls return mrNone at once without showing anything.
TEST_F(ThreadDialogsTest, ProgramEndFailsRequestsThatWaitForTheMainThread) {
  std::atomic<bool> done{false};
  std::string error;
  std::thread t([&] {
    try {
      ThreadMessageDlg("never shown", TMsgDlgType::mtError, Buttons({mbOK}));
    } catch (const EThreadDialog& e) {
      error = e.what();
    }
    done = true;
  });
  Main.WaitQueued(1);
  // Taken away while the worker's request sits in the queue, which makes the waiting call fail.
  SetMainThreadExecutor(nullptr);  // the main thread takes no more work
  t.join();
  EXPECT_EQ(error, "The dialog cannot be shown: the program is closing");
  EXPECT_TRUE(Dialogs.Records().empty());
  // Without a main thread nothing is shown and nothing blocks.
  EXPECT_EQ(ThreadMessageDlg("no GUI", TMsgDlgType::mtError, Buttons({mbOK})), mrNone);
}

// An error box asked for from a worker is shown on the main thread; an unscripted one on the main
// thread records a failure without raising, and Reset clears it.
TEST_F(ThreadDialogsTest, ErrorBoxFromAWorkerThreadShowsOnTheMainThread) {
  Dialogs.Answer({TDialogKind::ErrorBox, "Plugin write error"});
  std::atomic<bool> done{false};
  std::thread t([&] {
    ShowErrorBox("Plugin write error", "");
    done = true;
  });
  Main.RunUntil([&] { return done.load(); });
  t.join();
  auto r = Dialogs.Records().at(0);
  EXPECT_EQ(r.Kind, TDialogKind::ErrorBox);
  EXPECT_EQ(r.Thread, std::this_thread::get_id());
  // An unexpected error box never raises for its own part.
  ShowErrorBox("not scripted", "x");
  EXPECT_EQ(Dialogs.Failures().size(), 1u);
  Dialogs.Reset();
}

// The before and after hooks wrap each dialog, and after still runs when the dialog raises, so the
// two calls give two pairs.
TEST_F(ThreadDialogsTest, HooksRunAroundEveryDialogAlsoOnException) {
  std::vector<std::string> calls;
  SetDialogHooks([&] { calls.push_back("before"); }, [&] { calls.push_back("after"); });
  Dialogs.Answer({TDialogKind::MessageDlg, "", mrOk});
  ThreadMessageDlg("one", TMsgDlgType::mtInformation, Buttons({mbOK}));
  EXPECT_THROW(ThreadMessageDlg("two", TMsgDlgType::mtInformation, Buttons({mbOK})), test::EUnexpectedDialog);
  SetDialogHooks(nullptr, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "after", "before", "after"}));
  Dialogs.Reset();
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Three rows, one subject in Cyrillic, to check that each row's texts reach the list unchanged.
std::vector<TCertificateListRow> ThreeCertificates() {
  return {{"CN=Иванов Иван", "CN=Test CA", "01.02.2026 10:00:00", "01.02.2027 10:00:00"},
          {"CN=Petrov", "CN=Test CA", "03.04.2026 00:00:00", "03.04.2028 00:00:00"},
          {"CN=Sidorov", "CN=Other CA", "05.06.2025 12:30:00", "05.06.2026 12:30:00"}};
}

// Asked from a worker thread, as the selection library's call comes; the list is shown on
// the main thread with every row's texts and answers the scripted choice.
TEST_F(ThreadDialogsTest, CertificateListAnswersTheChosenRowOrNothingChosen) {
  // Builds a certificate-list answer from whether the choice is confirmed and the row index it
  // picks.
  auto answer = [](bool confirm, int32_t chosen) {
    TDialogAnswer a(TDialogKind::CertificateList, "", mrOk, confirm);
    a.Chosen = chosen;
    return a;
  };
  struct Case {
    const char* Name;
    TDialogAnswer Answer;
    std::vector<TCertificateListRow> Rows;
    int32_t Expected;
  } cases[] = {
      {"second row", answer(true, 1), ThreeCertificates(), 1},
      {"first row", answer(true, 0), ThreeCertificates(), 0},
      {"cancelled", answer(false, 2), ThreeCertificates(), TThreadCertificateList::kNothingChosen},
      {"answer past the last row", answer(true, 3), ThreeCertificates(), TThreadCertificateList::kNothingChosen},
      {"negative answer", answer(true, -7), ThreeCertificates(), TThreadCertificateList::kNothingChosen},
      {"empty list", answer(true, 0), {}, TThreadCertificateList::kNothingChosen},
  };
  // A cancel gives nothing chosen whatever the index; an index past the last row, a negative one
  // and any index into an empty list also give nothing chosen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Cleared for each case so that the first record is this case's own.
    Dialogs.Reset();
    Dialogs.Answer(c.Answer);
    std::atomic<bool> done{false};
    // Starts at a value no case expects, so a result that was never written shows up.
    int32_t chosen = 99;
    std::thread t([&] {
      chosen = ThreadCertificateList("Выбор сертификата", "Choose the signing certificate", c.Rows);
      done = true;
    });
    Main.RunUntil([&] { return done.load(); });
    t.join();
    EXPECT_EQ(chosen, c.Expected);
    const auto records = Dialogs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Kind, TDialogKind::CertificateList);
    EXPECT_EQ(records[0].Caption, "Выбор сертификата");
    EXPECT_EQ(records[0].Text, "Choose the signing certificate");
    EXPECT_EQ(records[0].Thread, std::this_thread::get_id());
    ASSERT_EQ(records[0].Rows.size(), c.Rows.size());
    for (size_t i = 0; i < c.Rows.size(); ++i) {
      EXPECT_EQ(records[0].Rows[i].Subject, c.Rows[i].Subject);
      EXPECT_EQ(records[0].Rows[i].Issuer, c.Rows[i].Issuer);
      EXPECT_EQ(records[0].Rows[i].ValidFrom, c.Rows[i].ValidFrom);
      EXPECT_EQ(records[0].Rows[i].ValidTo, c.Rows[i].ValidTo);
    }
  }
}

// A back end that does not know the list (an older one) leaves it as made: nothing chosen.
TEST(CertificateListWithoutSupport, BackEndWithoutTheListChoosesNothing) {
  // A back end that overrides only the older dialog kinds; the certificate list it does not
  // override leaves nothing chosen.
  class TOldBackend : public TDialogBackend {
   public:
    void MessageDlg(TThreadMessageDlg&) override {}
    void InputQuery(TThreadInputQuery&) override {}
    void InputQueryEx(TThreadInputQueryEx&) override {}
    void SelectDirectory(TThreadSelectDirectory&) override {}
    void FileDialog(TThreadFileDialog&) override {}
    void ThemedDialog(TThemedDialog&) override {}
    void ErrorBox(const std::string&, const std::string&) override {}
  } old;
  SetDialogBackend(&old);
  EXPECT_EQ(ThreadCertificateList("t", "", ThreeCertificates()), TThreadCertificateList::kNothingChosen);
  SetDialogBackend(nullptr);
  // With no back end at all the list also answers nothing chosen.
  EXPECT_EQ(ThreadCertificateList("t", "", ThreeCertificates()), TThreadCertificateList::kNothingChosen);
}

}  // namespace
}  // namespace korvel

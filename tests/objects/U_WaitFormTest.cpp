// Wait form timing with a manual clock: delayed show, cancelled show, hide at once, click,
// and hide requests that are never lost.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "objects/U_ThreadDialogs.h"
#include "objects/U_WaitForm.h"
#include "support/ScriptedDialogs.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::TManualScheduler;

// Every thread counts as the main thread: steps run where they are asked for.
class TInlineExecutor : public TMainThreadExecutor {
 public:
  bool IsMainThread() const override { return true; }
  bool Post(std::function<void()> task) override {
    task();
    return true;
  }
};

class TFakeView : public IWaitFormView {
 public:
  void ShowStep(const std::string& caption) override {
    std::lock_guard<std::mutex> lock(FLock);
    FVisible = true;
    Events.push_back("show:" + caption);
  }
  void HideStep() override {
    std::lock_guard<std::mutex> lock(FLock);
    FVisible = false;
    Events.push_back("hide");
  }
  bool Visible() const override {
    std::lock_guard<std::mutex> lock(FLock);
    return FVisible;
  }
  std::vector<std::string> Events;

 private:
  mutable std::mutex FLock;
  bool FVisible = false;
};

struct Step {
  enum Kind { Show, HideLater, HideNow, Click, Wait } What;
  std::string Caption;
  int Ms;
  Step(Kind what, std::string caption = "", int ms = 0) : What(what), Caption(std::move(caption)), Ms(ms) {}
};

struct TimingCase {
  const char* Name;
  std::vector<Step> Steps;
  std::vector<std::string> Events;
};

TEST(WaitForm, ShowsAfterTheDelayUnlessSettledBefore) {
  const TimingCase cases[] = {
      {"shown after 1500 ms, not before",
       {{Step::Show, "Signing"}, {Step::Wait, "", 1499}},
       {}},
      {"shown at 1500 ms",
       {{Step::Show, "Signing"}, {Step::Wait, "", 1500}},
       {"show:Signing"}},
      {"an operation that ends within the delay shows nothing",
       {{Step::Show, "Signing"}, {Step::Wait, "", 1000}, {Step::HideLater}, {Step::Wait, "", 5000}},
       {}},
      {"hide at once while shown",
       {{Step::Show, "A"}, {Step::Wait, "", 1500}, {Step::HideNow}},
       {"show:A", "hide"}},
      {"a delayed hide is cancelled by a show within its delay",
       {{Step::Show, "A"}, {Step::Wait, "", 1500}, {Step::HideLater}, {Step::Wait, "", 1000},
        {Step::Show, "B"}, {Step::Wait, "", 5000}},
       {"show:A"}},
      {"a delayed hide takes effect after its delay",
       {{Step::Show, "A"}, {Step::Wait, "", 1500}, {Step::HideLater}, {Step::Wait, "", 1499},
        {Step::Wait, "", 1}},
       {"show:A", "hide"}},
      {"empty caption",
       {{Step::Show, ""}, {Step::Wait, "", 1500}},
       {"show:"}},
      {"a click hides at once",
       {{Step::Show, "A"}, {Step::Wait, "", 2000}, {Step::Click}, {Step::Wait, "", 2000}},
       {"show:A", "hide"}},
      {"the last request wins",
       {{Step::Show, "A"}, {Step::HideNow}, {Step::Show, "B"}, {Step::Wait, "", 1500}},
       {"show:B"}},
      {"short operations one after another show nothing",
       {{Step::Show, "A"}, {Step::Wait, "", 1000}, {Step::HideLater}, {Step::Wait, "", 400}, {Step::Show, "B"},
        {Step::Wait, "", 200}, {Step::HideLater}, {Step::Wait, "", 5000}},
       {}},
      {"a show after short operations waits its own delay",
       {{Step::Show, "A"}, {Step::Wait, "", 1000}, {Step::HideLater}, {Step::Wait, "", 400}, {Step::Show, "B"},
        {Step::Wait, "", 1499}, {Step::Wait, "", 1}},
       {"show:B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TManualScheduler scheduler;
    TInlineExecutor executor;
    TFakeView view;
    TfmWait form(&scheduler, &executor);
    form.SetView(&view);
    for (const auto& s : c.Steps) {
      switch (s.What) {
        case Step::Show: form.ShowWithCaption(s.Caption); break;
        case Step::HideLater: form.Hide(false); break;
        case Step::HideNow: form.Hide(true); break;
        case Step::Click: form.Click(); break;
        case Step::Wait: scheduler.Advance(std::chrono::milliseconds(s.Ms)); break;
      }
    }
    EXPECT_EQ(view.Events, c.Events);
  }
}

// Counts what the form hands to its timer and to the main thread.
class TCountingScheduler : public TManualScheduler {
 public:
  void After(std::chrono::milliseconds delay, std::function<void()> task) override {
    ++Timed;
    TManualScheduler::After(delay, std::move(task));
  }
  int Timed = 0;
};

class TCountingExecutor : public TInlineExecutor {
 public:
  bool IsMainThread() const override { return false; }
  bool Post(std::function<void()> task) override {
    ++Posted;
    return TInlineExecutor::Post(std::move(task));
  }
  int Posted = 0;
};

TEST(WaitForm, WithoutAWindowRequestsAreRecordedAndAWindowAttachedLaterTakesThemUp) {
  const struct {
    const char* Name;
    bool HideBeforeAttach;
    std::vector<std::string> Events;
  } cases[] = {
      {"a show still wanted appears after the delay", false, {"show:Signing"}},
      {"a show already settled by a hide shows nothing", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TCountingScheduler scheduler;
    TCountingExecutor executor;
    TfmWait form(&scheduler, &executor);
    for (int i = 0; i < 3; ++i) {
      form.ShowWithCaption("Signing");
      EXPECT_TRUE(form.WantVisible());
      EXPECT_EQ(form.Caption(), "Signing");
      form.Hide(true);
      EXPECT_FALSE(form.WantVisible());
    }
    form.ShowWithCaption("Signing");
    if (c.HideBeforeAttach) form.Hide(false);
    scheduler.Advance(10s);
    EXPECT_EQ(scheduler.Timed, 0);
    EXPECT_EQ(executor.Posted, 0);

    TFakeView view;
    form.SetView(&view);
    scheduler.Advance(1499ms);
    EXPECT_TRUE(view.Events.empty());
    scheduler.Advance(1ms);
    EXPECT_EQ(view.Events, c.Events);
    form.Hide(true);
    EXPECT_FALSE(view.Visible());
    form.SetView(nullptr);
  }
}

TEST(WaitForm, TracesRequestsAndSteps) {
  std::vector<std::string> traces;
  SetDialogTraceSink([&](bool isError, const std::string& text, const TDialogTraceParams& params) {
    std::string line = (isError ? "E " : "M ") + text;
    for (const auto& [name, value] : params) line += " " + name + "=" + value;
    traces.push_back(line);
  });
  TManualScheduler scheduler;
  TInlineExecutor executor;
  TFakeView view;
  TfmWait form(&scheduler, &executor);
  form.SetView(&view);
  form.ShowWithCaption("Подпись");
  scheduler.Advance(1500ms);
  form.Click();
  SetDialogTraceSink(nullptr);
  EXPECT_EQ(traces, (std::vector<std::string>{
                        "M Call WaitForm: ShowWithCaption ACaption=Подпись",
                        "M Process WaitForm: Show",
                        "M Process WaitForm: Done",
                        "M Click WaitForm: Hide!",
                        "M Call WaitForm: Hide NoDelay=True",
                        "M Process WaitForm: Hide",
                        "M Process WaitForm: Done",
                    }));
}

TEST(WaitForm, HideRequestsFromManyThreadsAreNeverLost) {
  // Every thread ends with a hide; whatever the interleaving, the window ends hidden.
  for (int round = 0; round < 20; ++round) {
    TManualScheduler scheduler;
    TInlineExecutor executor;
    TFakeView view;
    TfmWait form(&scheduler, &executor);
    form.SetView(&view);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&form] {
        for (int i = 0; i < 50; ++i) {
          form.ShowWithCaption("busy");
          form.Hide(true);
        }
      });
    for (auto& t : threads) t.join();
    scheduler.Advance(10s);
    EXPECT_FALSE(form.WantVisible());
    EXPECT_FALSE(view.Visible());
  }
}

TEST(WaitForm, RealTimerThreadDeliversToTheMainThreadAndStopsCleanly) {
  // The default timer thread posts the step to the main thread; a hide at once settles it
  // before the delayed show could ever run.
  TInlineExecutor executor;
  TFakeView view;
  {
    TfmWait form(nullptr, &executor);
    form.SetView(&view);
    form.ShowWithCaption("A");
    form.Hide(true);
    form.Terminate();
    form.ShowWithCaption("after the end");
    EXPECT_FALSE(form.WantVisible());
  }
  // Normally nothing was shown at all; on a machine stalled past the delay the show may
  // have run first, but the hide always settles it.
  EXPECT_FALSE(view.Visible());
  if (!view.Events.empty()) {
    EXPECT_EQ(view.Events.back(), "hide");
  }
}

// The timer thread sleeps until its first task is due; a task due sooner than that one
// wakes it, and runs long before the later one.
TEST(WaitForm, TimerThreadRunsATaskDueBeforeTheOnesItWaitsFor) {
  TWaitThreadScheduler scheduler;
  std::mutex lock;
  std::condition_variable ran;
  std::vector<std::string> order;
  auto record = [&](const char* name) {
    return [&, name] {
      std::lock_guard<std::mutex> guard(lock);
      order.push_back(name);
      ran.notify_all();
    };
  };
  scheduler.After(60s, record("late"));
  scheduler.After(30s, record("later still first"));
  scheduler.After(10ms, record("soon"));
  std::unique_lock<std::mutex> guard(lock);
  EXPECT_TRUE(ran.wait_for(guard, 20s, [&] { return !order.empty(); }));
  EXPECT_EQ(order, std::vector<std::string>{"soon"});
  guard.unlock();
  scheduler.Stop();  // the late tasks are dropped
  EXPECT_EQ(order.size(), 1u);
}

}  // namespace
}  // namespace korvel

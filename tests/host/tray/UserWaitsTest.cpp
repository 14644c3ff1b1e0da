// Requests that wait for a person hold a fixed share of the connection threads: a wave of
// requests from pages nobody answers about (the user is away, the questions stay open)
// never keeps a trusted page from being served, nor makes a failing command wait for its
// error box once the share is used. Real loopback connections to the plug-in host with
// its real routes; the user's answers come through the dialog service on the main thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/CommandTestSupport.h"
#include "host/U_WebRoutes.h"
#include "host/tray/Fm_Main.h"
#include "objects/SystemParentObject.h"
#include "objects/U_Settings.h"
#include "objects/U_UserWaits.h"
#include "support/ScriptedDialogs.h"

namespace korvel {
namespace {

using namespace test;
using TClock = std::chrono::steady_clock;

// POST "/" from a page; the status ("0" when the connection closed without a reply).
int Post(uint16_t port, const std::string& origin, const std::string& body) {
  const int fd = Connect(port);
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  SendRaw(fd, "POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: " + origin +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body);
  const std::string reply = ReadAll(fd);
  close(fd);
  return reply.rfind("HTTP/1.0 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// A script object whose failing method shows its error box, as the program's objects do.
class TBoxScript : public TSystemParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("BoxScript")

 public:
  explicit TBoxScript(TComponent* AOwner) : TSystemParentObject(AOwner) {}
};

const TClassInfo& TBoxScript::StaticClassInfo() {
  static const TClassInfo info(
      "TBoxScript", &TSystemParentObject::StaticClassInfo(), {},
      {{"Fail", [](TObject&, TVariantArgs&) -> Variant { throw EConvertError("failed on purpose"); }}});
  return info;
}

const std::string kEcho = R"({"ID":"","Plugin":"TestScript","Method":"Echo","Params":[{"a":"x"}]})";
const std::string kFail = R"({"ID":"","Plugin":"BoxScript","Method":"Fail","Params":[]})";

class UserWaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCommandLayer();
    static std::once_flag once;
    std::call_once(once, [] { RegisterObjectClass<TBoxScript>(); });
    SetMainThreadExecutor(&Main);
    SetDialogBackend(&Dialogs);
    auto settings = HostSettings();
    settings->CommonSettings.SetDomainsText("bank.test");
    settings->SetRequestTimeoutMs(kTimeoutMs);
    settings->CommonSettings.Domains.SetOnConfirmDomain(&TFmMain::ConfirmDomain);
    TPluginHostOptions options;
    options.SSLFiles = {Folder.Path() + "/ca.pem", Folder.Path() + "/server.pem", Folder.Path() + "/server.key"};
    TPluginHost* host = CreatePluginHost(options);
    TRouteOptions routes;
    routes.TestFolder = Folder.Path() + "/TestPlugin";  // not there
    host->SetRoutes(RegisterRoutes(routes));
    ASSERT_TRUE(host->Start());
  }
  void TearDown() override {
    // Every question still open is answered No, so that their threads end.
    for (int i = 0; i < 100; ++i) Dialogs.Answer({TDialogKind::MessageDlg, "", mrNo});
    Main.RunPending();
    FreePluginHost();
    auto settings = HostSettings();
    settings->CommonSettings.Domains.SetOnConfirmDomain(nullptr);
    settings->SetRequestTimeoutMs(THostSettings::cDefaultRequestTimeoutMs);
    settings->CommonSettings.SetDomainsText("bank.test;shop.test:8443");
    SetDialogBackend(nullptr);
    SetMainThreadExecutor(nullptr);
  }
  static uint16_t Port() { return PluginHost()->HTTPPort(); }

  static constexpr int32_t kTimeoutMs = 10000;
  TempDir Folder;
  TScriptedMainThread Main;
  TScriptedDialogs Dialogs;
};

TEST_F(UserWaitsTest, AWaveNobodyAnswersHoldsOnlyItsShare) {
  // The wave: 300 requests of one unknown site and one request of each of 60 others; the
  // main thread is not run, so no question is ever answered.
  constexpr int kWave = 300, kSites = 60;
  std::vector<int> status(kWave + kSites, -1);
  std::vector<std::thread> wave;
  for (int i = 0; i < kWave + kSites; ++i)
    wave.emplace_back([&, i] {
      const std::string origin = i < kWave ? "http://wave.test" : "http://site" + std::to_string(i) + ".test";
      status[static_cast<size_t>(i)] = Post(Port(), origin, kEcho);
    });
  // Once the share is used, the trusted page is still served, and its failing command,
  // which would open an error box, answers busy at once instead of waiting for it. (The
  // requests that got a place hold it for the whole time-out, so the share stays used.)
  const auto waveStart = TClock::now();
  while (UserWaitsInUse() < THostSettings::cDefaultUserWaitThreads &&
         TClock::now() - waveStart < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (UserWaitsInUse() == THostSettings::cDefaultUserWaitThreads) {
    const auto failStart = TClock::now();
    EXPECT_EQ(Post(Port(), "http://bank.test", kFail), 500);
    EXPECT_LT(TClock::now() - failStart, std::chrono::milliseconds(kTimeoutMs / 2));
  } else {
    ADD_FAILURE() << "the wave never used the share: " << UserWaitsInUse();
  }
  int served = 0;
  uint32_t most = 0;
  while (UserWaitsInUse() > 0 && TClock::now() - waveStart < std::chrono::seconds(120)) {
    most = std::max(most, UserWaitsInUse());
    EXPECT_EQ(Post(Port(), "http://bank.test", kEcho), 200);
    ++served;
  }
  for (auto& t : wave) t.join();
  EXPECT_GT(served, 0);
  EXPECT_LE(most, THostSettings::cDefaultUserWaitThreads);
  // Every request of the wave is refused: at once, or after waiting for an answer.
  for (size_t i = 0; i < status.size(); ++i) EXPECT_EQ(status[i], 403) << i;
  EXPECT_EQ(UserWaitsInUse(), 0u);

  // The user comes back and refuses the open questions: one for wave.test, the others
  // for the sites that got a place; none for the rest.
  for (int i = 0; i < kSites + 1; ++i) Dialogs.Answer({TDialogKind::MessageDlg, "", mrNo});
  Main.RunPending();
  const size_t asked = Dialogs.Records().size();
  EXPECT_GE(asked, 1u);
  EXPECT_LE(asked, static_cast<size_t>(THostSettings::cDefaultUserWaitThreads));
  size_t waveQuestions = 0;
  for (const auto& r : Dialogs.Records()) waveQuestions += r.Text.find("wave.test") != std::string::npos;
  EXPECT_EQ(waveQuestions, 1u);
  Dialogs.Reset();

  // A new site: its first request asks, the next ones wait for the answer, and all four
  // get the user's Yes.
  Dialogs.Answer({TDialogKind::MessageDlg, ConfirmDomainText("http://new.test", "new.test"), mrYes});
  std::atomic<int> done{0};
  std::vector<int> fresh(4, -1);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < fresh.size(); ++i)
    clients.emplace_back([&, i] {
      fresh[i] = Post(Port(), "http://new.test", kEcho);
      ++done;
    });
  Main.RunUntil([&] { return done == static_cast<int>(fresh.size()); });
  for (auto& t : clients) t.join();
  for (int s : fresh) EXPECT_EQ(s, 200);
  EXPECT_EQ(Dialogs.Records().size(), 1u);
}

}  // namespace
}  // namespace korvel

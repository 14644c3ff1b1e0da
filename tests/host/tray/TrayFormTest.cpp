// The tray form on the offscreen platform: the start timer with listeners that bind and
// with one that cannot, the error icon, the hand-over of later starts, hiding instead of
// closing, the window's own exit where there is no tray, and screenshots of both tabs for
// review (screenshots/ under the build folder).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>

#include "support/CommandTestSupport.h"
#include "host/U_WebRoutes.h"
#include "host/tray/Fm_Main.h"
#include "objects/U_Settings.h"
#include "support/QtTestUtil.h"

namespace korvel {
namespace {

using namespace test;

// A loopback port held by a listening socket of the test.
class BusyPort {
 public:
  BusyPort() {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(FSocket, 1);
    socklen_t len = sizeof(addr);
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
  }
  ~BusyPort() { close(FSocket); }
  int32_t Port() const { return FPort; }

 private:
  int FSocket = -1;
  int32_t FPort = 0;
};

class TrayFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCommandLayer();
    auto settings = HostSettings();
    settings->HTTPSettings.SetPort(0);
    settings->HTTPSSettings.SetPort(0);
    settings->SetProxyMonitor(false);
  }
  void TearDown() override {
    auto settings = HostSettings();
    settings->HTTPSettings.SetPort(0);
    settings->HTTPSSettings.SetPort(0);
    FreePluginHost();
  }
  TFmMainOptions Options(const std::string& hostName = "localhost") {
    TFmMainOptions o;
    o.Host.SSLFiles = {FDir.Path() + "/ca.pem", FDir.Path() + "/server.pem", FDir.Path() + "/server.key"};
    o.Routes = RegisterRoutes({FDir.Path() + "/TestPlugin", {}});
    o.HostName = hostName;
    o.TrayIcon = false;
    o.Terminate = [this] { ++FTerminated; };
    o.StartProxyMonitor = [this] { ++FProxyStarts; };
    return o;
  }
  TempDir FDir;
  int FTerminated = 0;
  int FProxyStarts = 0;
};

TEST_F(TrayFormTest, StartTimerSeesBothListenersAndFillsTheStatus) {
  HostSettings()->SetProxyMonitor(true);
  TFmMain form(Options());
  EXPECT_TRUE(form.Starting());
  EXPECT_FALSE(form.isVisible());
  RunEventsUntil([&] { return !form.Starting(); });
  EXPECT_FALSE(form.ErrorIconShown());
  EXPECT_LE(form.Ticks(), 10);
  EXPECT_EQ(FProxyStarts, 1);
  EXPECT_FALSE(form.isVisible());
  const std::string status = form.memo_Status->toPlainText().toStdString();
  EXPECT_NE(status.find("Режим: HTTP/HTTPS\nПорты: " + std::to_string(PluginHost()->HTTPPort()) + " / " +
                        std::to_string(PluginHost()->HTTPSPort())),
            std::string::npos)
      << status;
  EXPECT_EQ(form.windowTitle().toStdString(), cApplicationTitle);

  // What a reviewer looks at: both tabs of the form as the user opens it.
  form.EOnClick(form.mnu_Show);
  EXPECT_TRUE(form.isVisible());
  SaveScreenshot(&form, "TrayForm_Status");
  form.pCtrl_Host->setCurrentWidget(form.tab_Settings);
  SaveScreenshot(&form, "TrayForm_Settings");
  QImage icon = form.CurrentIcon().pixmap(64, 64).toImage();
  icon.save(QDir(KORVEL_SCREENSHOT_DIR).filePath("TrayIcon_Normal.png"));

  // With a tray menu (or none wanted) the window offers no exit of its own.
  EXPECT_TRUE(form.btn_Exit->isHidden());
  // The close button and the hide button only hide the form.
  form.close();
  EXPECT_FALSE(form.isVisible());
  form.EOnClick(form.mnu_Show);
  form.EOnClick(form.btn_Hide);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(FTerminated, 0);
}

TEST_F(TrayFormTest, ListenerThatCannotBindShowsTheErrorIconAfterTenTicks) {
  BusyPort busy;
  HostSettings()->HTTPSSettings.SetPort(busy.Port());
  TFmMain form(Options());
  EXPECT_FALSE(form.ErrorIconShown());  // the host object started; its listener did not bind
  RunEventsUntil([&] { return !form.Starting(); });
  EXPECT_TRUE(form.ErrorIconShown());
  EXPECT_EQ(form.Ticks(), 11);
  EXPECT_EQ(FProxyStarts, 0);  // the proxy check is off in the settings
  form.CurrentIcon().pixmap(64, 64).toImage().save(QDir(KORVEL_SCREENSHOT_DIR).filePath("TrayIcon_Error.png"));
}

TEST_F(TrayFormTest, HostNameThatDoesNotResolveShowsTheErrorIconAtOnce) {
  TFmMain form(Options("korvel-test.invalid"));
  EXPECT_TRUE(form.ErrorIconShown());
  RunEventsUntil([&] { return !form.Starting(); });
  EXPECT_TRUE(form.ErrorIconShown());
}

// The offscreen platform has no system tray, as many desktops have none: the form says so
// on standard error and opens once when the start is done; hidden, it stays hidden.
TEST_F(TrayFormTest, WithoutASystemTrayTheFormSaysSoAndOpensOnce) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  TFmMainOptions options = Options();
  options.TrayIcon = true;
  ::testing::internal::CaptureStderr();
  TFmMain form(options);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("the desktop has no system tray"), std::string::npos) << said;
  EXPECT_TRUE(form.NoTray());
  EXPECT_EQ(form.Tray(), nullptr);
  EXPECT_FALSE(form.isVisible());
  RunEventsUntil([&] { return !form.Starting(); });
  EXPECT_TRUE(form.isVisible());
  form.EOnClick(form.btn_Hide);
  QCoreApplication::processEvents();
  EXPECT_FALSE(form.isVisible());
}

// Without a tray there is no tray menu, and the window, which a login start opens every
// time, is the only place to end the program from: it has the menu's exit, which ends the
// program as the menu item does; its close button still only hides it.
TEST_F(TrayFormTest, WithoutASystemTrayTheWindowEndsTheProgram) {
  TFmMainOptions options = Options();
  options.TrayIcon = true;
  ::testing::internal::CaptureStderr();
  TFmMain form(options);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("its \"Выход\" button ends the program"), std::string::npos) << said;
  ASSERT_TRUE(form.NoTray());
  RunEventsUntil([&] { return !form.Starting(); });
  ASSERT_TRUE(form.isVisible());
  EXPECT_TRUE(form.btn_Exit->isVisible());
  EXPECT_EQ(form.btn_Exit->text(), form.mnu_Exit->text());
  EXPECT_EQ(form.btn_Exit->text().toStdString(), "Выход");
  SaveScreenshot(&form, "TrayForm_NoTray");
  form.close();
  EXPECT_EQ(FTerminated, 0);
  form.EOnClick(form.mnu_Show);
  form.btn_Exit->click();
  EXPECT_EQ(FTerminated, 1);
}

TEST_F(TrayFormTest, NameUnderLocalhostUnknownToTheResolverShowsNoErrorIcon) {
  TFmMain form(Options("korvel-no-such-name-3801.localhost"));
  EXPECT_FALSE(form.ErrorIconShown());
  RunEventsUntil([&] { return !form.Starting(); });
  EXPECT_FALSE(form.ErrorIconShown());
}

TEST_F(TrayFormTest, HandOverFromLaterStarts) {
  TFmMain form(Options());
  RunEventsUntil([&] { return !form.Starting(); });
  struct Case {
    std::vector<std::string> Params;
    bool Terminates;
  };
  const std::vector<Case> cases = {{{}, false}, {{"Exit"}, false}, {{"hello", "exit"}, false}, {{"exit"}, true}};
  for (const auto& c : cases) {
    form.hide();
    FTerminated = 0;
    form.EOnOtherInstance(c.Params);
    EXPECT_EQ(FTerminated, c.Terminates ? 1 : 0) << c.Params.size();
    EXPECT_EQ(form.isVisible(), !c.Terminates) << c.Params.size();
  }
}

TEST_F(TrayFormTest, TrustedDomainEditorSavesTheList) {
  TFmMain form(Options());
  RunEventsUntil([&] { return !form.Starting(); });
  form.Frm_Server->memo_Domains->setPlainText("bank.test\n\n  shop.test:8443  \n");
  form.Frm_Server->btn_Save->click();
  auto settings = HostSettings();
  EXPECT_EQ(settings->CommonSettings.GetDomainsText(), "bank.test;shop.test:8443");
  EXPECT_NE(ReadFileText(settings->FileName()).find("Domains=bank.test;shop.test:8443"), std::string::npos);
  // A domain approved meanwhile shows in the editor.
  settings->CommonSettings.Domains.SetOnDomainsChanged(nullptr);
  settings->CommonSettings.SetDomainsText("bank.test;new.test");
  form.DomainsChanged();
  RunEventsUntil([&] { return form.Frm_Server->memo_Domains->toPlainText() == "bank.test\nnew.test"; });
  settings->CommonSettings.SetDomainsText("");
}

// The program's title is the application's name. A display name of its own would make the
// toolkit add " — ZIVAD Korvel" to every caption ("Error", "Confirmation"...): the display
// name must follow the name.
TEST(ApplicationTitle, IsTheNameAndAddsNothingToCaptions) {
  const QString before = QCoreApplication::applicationName();
  SetApplicationTitle();
  EXPECT_EQ(QCoreApplication::applicationName().toStdString(), cApplicationTitle);
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  QCoreApplication::setApplicationName("another name");
  EXPECT_EQ(QGuiApplication::applicationDisplayName().toStdString(), "another name");
  QCoreApplication::setApplicationName(before);
}

}  // namespace
}  // namespace korvel

// The plug-in host's life cycle and its status text.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/CommandTestSupport.h"
#include "common/Qn_FileUtils.h"
#include "common/Qn_SysTools.h"
#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"

using namespace korvel;
using namespace korvel::test;

namespace {

TEST(PluginHostStatus, LinesOfAStoppedAndARunningHost) {
  RunningHost running;
  TPluginHost& host = running.Host();
  const std::string exe = GetExeFileName();
  const std::string head =
      "Путь к хост-приложению: " + exe + "\r\nВерсия хост-приложения: " + GetFileVersionText(exe) + "\r\n";
  const std::string tail = "\r\n" + GetHostNameStatus() + "\r\n" + GetOpenSSLStatus() + "\r\n" + GetLogLevelText() +
                           "\r\nЖурнал не ведется!";
  EXPECT_EQ(host.GetStatusText(), head + "Режим: HTTP/HTTPS\r\nПорты: " + std::to_string(host.HTTPPort()) + " / " +
                                      std::to_string(host.HTTPSPort()) + tail);
  host.Stop();
  EXPECT_EQ(host.GetStatusText(), head + "Сервер не запущен!" + tail);
}

TEST(PluginHostStatus, HostNameAndOpenSSLLines) {
  EXPECT_EQ(HostNameStatusText("localhost"), "Адрес localhost (127.0.0.1) доступен!");
  EXPECT_EQ(HostNameStatusText("no-such-host.invalid"), "Адрес no-such-host.invalid НЕ доступен!");
  EXPECT_EQ(GetHostNameStatus(), HostNameStatusText(cFixedHostName));
  // The fixed host name is loopback by its own name, whether or not the resolver knows it.
  EXPECT_EQ(GetHostNameStatus(), "Адрес korvel.localhost (127.0.0.1) доступен!");

  const std::string exe = GetExeFileName();  // a file that exists
  struct Case {
    bool Loaded;
    std::vector<TSSLLibraryFile> Files;
    std::string Text;
  };
  const Case cases[] = {
      {true,
       {{"libssl.so.3", true, exe, "3.0.1"}, {"libcrypto.so.3", false, exe, "3.0.2"}},
       "Библиотеки OpenSSL загружены:\r\n\t[загружена] " + exe + " (3.0.1)\r\n\t[не загружена] " + exe + " (3.0.2)"},
      {false,
       {{"libssl.so.3", false, "", ""}, {"libcrypto.so.3", false, "/no/such/libcrypto.so.3", "0.0.0.0"}},
       "Библиотеки OpenSSL не загружены!:\r\n\tlibssl.so.3 не найдена!\r\n\tlibcrypto.so.3 не найдена!"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenSSLStatusText(c.Loaded, c.Files), c.Text);

  // This program runs on OpenSSL 3: both libraries are loaded, with their paths.
  const std::string status = GetOpenSSLStatus();
  EXPECT_EQ(status.rfind("Библиотеки OpenSSL загружены:\r\n\t[загружена] /", 0), 0u) << status;
  EXPECT_NE(status.find("libssl.so.3 ("), std::string::npos) << status;
  EXPECT_NE(status.find("\r\n\t[загружена] /"), std::string::npos) << status;
  EXPECT_NE(status.find("libcrypto.so.3 (3."), std::string::npos) << status;
}

// Names under "localhost" that the resolver does not know count as loopback; other names
// the resolver does not know stay unreachable, also when they only end in "localhost".
TEST(PluginHostStatus, NamesUnderLocalhostAreLoopback) {
  struct Case {
    const char* Name;
    bool Resolves;
  };
  const Case cases[] = {
      {"korvel-no-such-name-3801.localhost", true}, {"A.B.LocalHost", true}, {"korvel-3801.localhost.", true},
      {"evil-localhost", false}, {"korvel.localhost.invalid", false}, {".localhost", false}, {"", false},
  };
  for (const auto& c : cases) {
    std::string address = "stale";
    EXPECT_EQ(CheckHostNameResolves(c.Name, address), c.Resolves) << c.Name;
    EXPECT_EQ(address, c.Resolves ? "127.0.0.1" : "") << c.Name;
  }
  EXPECT_EQ(HostNameStatusText("korvel-no-such-name-3801.localhost"),
            "Адрес korvel-no-such-name-3801.localhost (127.0.0.1) доступен!");
}

// Start twice, stop twice, start again: the second start changes nothing, a stop ends
// connections that are still reading at once, and a new start serves again.
TEST(PluginHostLifeCycle, StartStopAndRestart) {
  RunningHost running;
  TPluginHost& host = running.Host();
  const uint16_t http = host.HTTPPort(), https = host.HTTPSPort();
  ASSERT_NE(http, 0);
  ASSERT_NE(https, 0);
  EXPECT_FALSE(host.Start());
  EXPECT_EQ(host.HTTPPort(), http);

  // A connection that sends half a request blocks in its read until the stop.
  int idle = Connect(http);
  SendRaw(idle, "POST / HTTP/1.1\r\n");
  host.Stop();
  EXPECT_FALSE(host.IsRunning());
  EXPECT_EQ(ReadAll(idle), "");  // closed without a reply, long before the read time-out
  close(idle);
  host.ServerThreads()->CleanupServerThreads();
  EXPECT_EQ(host.ServerThreads()->Count(), 0u);
  host.Stop();

  ASSERT_TRUE(host.Start());
  HttpReply r = PostCommand(host.HTTPPort(), R"({"ID":"","Plugin":"TestScript","Method":"Echo","Params":[{"a":"again"}]})");
  EXPECT_EQ(r.Status, 200);
  EXPECT_NE(r.Body.find(R"("Result":"again")"), std::string::npos);
}

}  // namespace

// The route table of the local server over real loopback connections: which route
// answers, the origin check with its CORS lines, the status page, the test-folder files
// and the question about an unknown domain, answered through the dialog service on the
// main thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/CommandTestSupport.h"
#include "host/U_WebRoutes.h"
#include "host/tray/Fm_Main.h"
#include "objects/U_Settings.h"
#include "support/ScriptedDialogs.h"

namespace korvel {
namespace {

using namespace test;

struct Reply {
  int Status = 0;
  std::vector<std::string> Headers;
  std::string Body;
};

Reply Parse(const std::string& raw) {
  Reply r;
  if (raw.rfind("HTTP/1.0 ", 0) != 0) return r;
  r.Status = std::atoi(raw.c_str() + 9);
  size_t pos = raw.find("\r\n") + 2;
  for (;;) {
    size_t end = raw.find("\r\n", pos);
    if (end == std::string::npos || end == pos) {
      if (end != std::string::npos) r.Body = raw.substr(end + 2);
      break;
    }
    r.Headers.push_back(raw.substr(pos, end - pos));
    pos = end + 2;
  }
  return r;
}

// The whole request is sent and the connection kept open, as a browser does, until the
// server has replied and closed it (a client that shuts its sending side counts as gone
// while its request waits for the user).
std::string SendAndRead(uint16_t port, const std::string& request) {
  int fd = Connect(port);
  SendRaw(fd, request);
  std::string reply = ReadAll(fd);
  close(fd);
  return reply;
}

Reply Request(uint16_t port, const std::string& method, const std::string& path, const std::string& origin,
              const std::string& referer, const std::string& body = {},
              const std::string& hostLine = "Host: korvel.localhost") {
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  if (!hostLine.empty()) req += hostLine + "\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  if (!referer.empty()) req += "Referer: " + referer + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return Parse(SendAndRead(port, req + "\r\n" + body));
}

// The reply's header lines without the server's own (length, connection, cache, date,
// server name).
std::vector<std::string> HandlerHeaders(const Reply& r) {
  std::vector<std::string> lines;
  for (const auto& h : r.Headers)
    if (h.rfind("Content-Length:", 0) && h.rfind("Connection:", 0) && h.rfind("Cache-Control:", 0) &&
        h.rfind("Date:", 0) && h.rfind("Server:", 0))
      lines.push_back(h);
  return lines;
}

std::vector<std::string> Cors(const std::string& allowOrigin) {
  return {"Access-Control-Allow-Origin: " + allowOrigin, "Access-Control-Allow-Headers: content-type, x-compress",
          "Access-Control-Allow-Private-Network: true", "Content-Type: text/html; charset=utf-8"};
}
const std::vector<std::string> kPlain = {"Content-Type: text/html; charset=utf-8"};

class RoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartCommandLayer();
    Folder = new TempDir();
    auto settings = HostSettings();
    settings->CommonSettings.SetDomainsText("bank.test;shop.test:8443");
    TPluginHostOptions options;
    options.SSLFiles = {Folder->Path() + "/ca.pem", Folder->Path() + "/server.pem", Folder->Path() + "/server.key"};
    TPluginHost* host = CreatePluginHost(options);
    TRouteOptions routes;
    routes.TestFolder = Folder->Path() + "/TestPlugin";  // not there
    host->SetRoutes(RegisterRoutes(routes));
    ASSERT_TRUE(host->Start());
  }
  static void TearDownTestSuite() {
    FreePluginHost();
    delete Folder;
  }
  static uint16_t Port() { return PluginHost()->HTTPPort(); }
  static TempDir* Folder;
};
TempDir* RoutesTest::Folder = nullptr;

TEST_F(RoutesTest, RouteTableAndCORS) {
  const std::string echo = R"({"ID":"","Plugin":"TestScript","Method":"Echo","Params":[{"a":"x<y"}]})";
  struct Case {
    const char* Name;
    std::string Method, Path, Origin, Referer, Body;
    int Status;
    std::vector<std::string> Headers;
    std::string BodyStart;
  };
  const std::vector<Case> cases = {
      {"preflight, trusted origin on another port", "OPTIONS", "/", "http://bank.test:8443", "", "", 200,
       Cors("http://bank.test:8443"), ""},
      {"preflight, origin echoed as sent", "OPTIONS", "/", "https://BANK.test", "", "", 200, Cors("https://BANK.test"), ""},
      {"preflight, stored entry with port trusts every port", "OPTIONS", "/", "https://shop.test", "", "", 200,
       Cors("https://shop.test"), ""},
      {"preflight, fixed host name always trusted", "OPTIONS", "/", "https://korvel.localhost:10883", "", "", 200,
       Cors("https://korvel.localhost:10883"), ""},
      {"preflight, referer only", "OPTIONS", "/", "", "http://bank.test/pay?x=1", "", 200, Cors("*"), ""},
      {"preflight, neither origin nor referer", "OPTIONS", "/", "", "", "", 403, kPlain, ""},
      {"preflight, unknown domain without a question", "OPTIONS", "/", "http://evil.test", "", "", 403, kPlain, ""},
      {"preflight, sub-domain is another domain", "OPTIONS", "/", "http://www.bank.test", "", "", 403, kPlain, ""},
      {"preflight, trusted referer but foreign origin", "OPTIONS", "/", "http://evil.test", "http://bank.test/", "", 403,
       kPlain, ""},
      {"preflight on an unknown path", "OPTIONS", "/nothing", "http://bank.test", "", "", 404, kPlain, ""},
      {"command from a trusted page", "POST", "/", "http://bank.test", "", echo, 200, Cors("http://bank.test"),
       R"({"ID":"{)"},
      {"command that cannot be parsed", "POST", "/", "http://bank.test", "", "{not json", 500, Cors("http://bank.test"), ""},
      {"command from a foreign page", "POST", "/", "http://evil.test", "", echo, 403, kPlain, ""},
      {"command without origin and referer", "POST", "/", "", "", echo, 403, kPlain, ""},
      {"status page from anywhere", "GET", "/", "http://evil.test", "", "", 200, kPlain, "<b>ZIVAD Korvel</b><br/><pre>"},
      {"anti-fraud page from anywhere", "GET", "/antifrod/", "http://evil.test", "", "", 200, kPlain,
       "report \"ok\""},
      {"anti-fraud page with a query", "GET", "/antifrod/?x=1", "", "", "", 404, kPlain, ""},
      {"path in other letter case", "GET", "/ANTIFROD/", "", "", "", 405, kPlain, ""},
      {"other method on a known path", "PUT", "/", "http://bank.test", "", "", 405, kPlain, ""},
      {"test file without the test folder", "GET", "/page.html", "", "", "", 404, kPlain, ""},
      {"certificate request without the test folder", "POST", "/certsrv/", "", "", "x", 404, kPlain, ""},
  };
  for (const auto& c : cases) {
    Reply r = Request(Port(), c.Method, c.Path, c.Origin, c.Referer, c.Body);
    EXPECT_EQ(r.Status, c.Status) << c.Name;
    EXPECT_EQ(HandlerHeaders(r), c.Headers) << c.Name;
    if (c.BodyStart.empty()) EXPECT_EQ(r.Body, "") << c.Name;
    else EXPECT_EQ(r.Body.rfind(c.BodyStart, 0), 0u) << c.Name << ": " << r.Body;
  }
}

// The body budget takes a command's body at its head and the rest of what the command
// needs once it is parsed. A method the factor table does not name counts three times its
// body: with room for four bodies and the rests of two, four such commands sent at once
// give two that run (held in the method) and two answered 503 at once that run nothing:
// they make no object. Then a property set, which counts twice its body, fits where the
// method did not.
TEST_F(RoutesTest, CommandsWhoseMemoryDoesNotFitTheBudgetAreRefusedBeforeTheyRun) {
  TPluginHost* host = PluginHost();
  auto settings = HostSettings();
  const uint64_t saved = settings->BodyBudget();
  const std::string pad(100000, 'p');
  const std::string slow = R"({"ID":"","Plugin":"TestScript","Method":"Slow","Params":[{"pad":")" + pad + R"("}]})";
  const uint64_t body = slow.size();
  auto restart = [&](uint64_t budget) {
    host->Stop();
    settings->SetBodyBudget(budget);
    ASSERT_TRUE(host->Start());
  };
  restart(4 * body + 2 * 2 * body);
  SlowGate().Reset();
  const int live = LiveTestObjects();
  auto post = [&](const std::string& command) {
    const int fd = Connect(Port());
    SendRaw(fd, "POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: http://bank.test\r\nContent-Length: " +
                    std::to_string(command.size()) + "\r\n\r\n" + command);
    return fd;
  };
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) fds.push_back(post(slow));
  std::vector<int> running;
  const std::vector<int> refused = AwaitReadable(fds, 2, running);
  ASSERT_EQ(refused.size(), 2u);
  for (int fd : refused) {
    const Reply r = Parse(ReadAll(fd));
    close(fd);
    EXPECT_EQ(r.Status, 503);
    EXPECT_EQ(r.Body, "");
    EXPECT_EQ(HandlerHeaders(r), Cors("http://bank.test"));  // the page can read the status
  }
  // The two admitted commands may still be on their way to their objects; the refused ones,
  // answered already, have made theirs by now if they made any.
  for (int i = 0; i < 10000 && LiveTestObjects() < live + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(LiveTestObjects(), live + 2);
  SlowGate().Open();
  std::vector<std::string> made;
  for (int fd : running) {
    const Reply r = Parse(ReadAll(fd));
    close(fd);
    EXPECT_EQ(r.Status, 200);
    EXPECT_NE(r.Body.find(R"("Result":"slow:")"), std::string::npos) << r.Body;
    made.push_back(r.Body.substr(r.Body.find("{", 1), 38));
  }
  EXPECT_EQ(LiveTestObjects(), live + 2);
  SlowGate().Reset();

  // The same body as a property set: twice the body fits.
  const std::string setHead = R"({"ID":")" + made.at(0) + R"(","Method":"SetProperty","Params":[{"Caption":")";
  const std::string set = setHead + std::string(body - setHead.size() - 4, 'c') + R"("}]})";
  ASSERT_EQ(set.size(), body);
  restart(2 * body);
  const int one = post(set);
  EXPECT_EQ(Parse(ReadAll(one)).Status, 500);  // the restart released the objects: none is found
  close(one);
  restart(2 * body - 1);
  const int two = post(set);
  EXPECT_EQ(Parse(ReadAll(two)).Status, 503);
  close(two);
  restart(saved);
}

// A property read takes room in the body budget for its own reply, told before its getter
// runs: an object that keeps 40,000 bytes under a budget of 96 KiB still answers its number,
// flag, version and last error. A text its class cannot measure takes room for what the
// object keeps and 64 KiB, which does not fit: it is answered 503, though its reply would.
TEST_F(RoutesTest, ShortPropertyReadsFitWhateverTheObjectKeeps) {
  TPluginHost* host = PluginHost();
  auto settings = HostSettings();
  const uint64_t saved = settings->BodyBudget();
  host->Stop();
  settings->SetBodyBudget(96 * 1024);
  ASSERT_TRUE(host->Start());
  auto post = [&](const std::string& Command) {
    return Parse(SendAndRead(Port(), "POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: http://bank.test\r\n"
                                     "Content-Length: " + std::to_string(Command.size()) + "\r\n\r\n" + Command));
  };
  const std::string caption(40000, 'c');
  const Reply made = post(R"({"ID":"","Plugin":"TestScript","Method":"SetProperty","Params":[{"Caption":")" + caption +
                          R"("}]})");
  ASSERT_EQ(made.Status, 200) << made.Body;
  const std::string id = made.Body.substr(made.Body.find("{", 1), 38);
  const struct {
    const char* Name;
    int Status;
    const char* Result;  // the reply's end; none: any text
  } reads[] = {
      {"Count", 200, R"("Result":"0"})"},
      {"flag", 200, R"("Result":"0"})"},
      {"VERSION", 200, nullptr},
      {"LastErrorMessage", 200, R"("Result":""})"},
      {"Caption", 503, nullptr},
  };
  for (const auto& r : reads) {
    const Reply reply = post(R"({"ID":")" + id + R"(","Method":"GetProperty","Params":[{")" + r.Name + R"(":""}]})");
    EXPECT_EQ(reply.Status, r.Status) << r.Name << ": " << reply.Body.substr(0, 200);
    if (r.Status != 200) EXPECT_EQ(reply.Body, "") << r.Name;
    else if (r.Result) EXPECT_TRUE(reply.Body.ends_with(r.Result)) << r.Name << ": " << reply.Body;
    else EXPECT_EQ(reply.Body.find(R"("Result":""})"), std::string::npos) << r.Name << ": " << reply.Body;
  }
  host->Stop();
  settings->SetBodyBudget(saved);
  ASSERT_TRUE(host->Start());
  EXPECT_EQ(post(R"({"ID":"","Plugin":"TestScript","Method":"GetProperty","Params":[{"Caption":""}]})").Status, 200);
}

TEST_F(RoutesTest, StatusPageEscapesTheStatusText) {
  Reply r = Request(Port(), "GET", "/", "", "");
  ASSERT_EQ(r.Status, 200);
  const std::string pre = r.Body.substr(r.Body.find("<pre>") + 5);
  EXPECT_EQ(pre.substr(pre.size() - 6), "</pre>");
  const std::string inner = pre.substr(0, pre.size() - 6);
  EXPECT_EQ(inner.find('<'), std::string::npos) << inner;
  EXPECT_NE(inner.find("Путь к хост-приложению: "), std::string::npos);
  EXPECT_EQ(HTMLEscape(R"(<script>"a" & 'b'</script>)"), "&lt;script&gt;&quot;a&quot; &amp; &#39;b&#39;&lt;/script&gt;");
}

TEST_F(RoutesTest, TestFolderFilesGetRoutesByTheirBareName) {
  TempDir dir;
  const std::string folder = dir.Path() + "/TestPlugin";
  std::filesystem::create_directories(folder + "/sub");
  std::ofstream(folder + "/config.XML") << "<Signs/>";
  std::ofstream(folder + "/page.html") << "<p>page</p>";
  std::ofstream(folder + "/sub/deep.html") << "deep";
  TRouteOptions options;
  options.TestFolder = folder;
  int extra = 0;
  options.AddTestRoutes = [&](TRouteTable&, const std::string& f) {
    EXPECT_EQ(f, folder);
    ++extra;
  };
  auto routes = RegisterRoutes(options);
  EXPECT_EQ(extra, 1);
  ThttpDaemon daemon({0, routes, nullptr, {}, {}, "test", {"korvel.localhost"}});
  struct Case {
    std::string Path;
    int Status;
    std::string ContentType, Body;
  };
  const std::vector<Case> cases = {
      {"/config.XML", 200, "Content-Type: text/xml", "<Signs/>"},
      {"/page.html", 200, "Content-Type: text/html", "<p>page</p>"},
      {"/deep.html", 404, "Content-Type: text/html; charset=utf-8", ""},  // lies in a sub-folder
      {"/other.html", 404, "Content-Type: text/html; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    Reply r = Request(daemon.Port(), "GET", c.Path, "", "");
    EXPECT_EQ(r.Status, c.Status) << c.Path;
    ASSERT_FALSE(r.Headers.empty()) << c.Path;
    EXPECT_EQ(r.Headers[0], c.ContentType) << c.Path;
    EXPECT_EQ(r.Body, c.Body) << c.Path;
  }
  // Without files in the folder no test route exists.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder + "/empty");
  extra = 0;
  EXPECT_FALSE(RegisterRoutes(options)->IsKnownPath("/page.html"));
  EXPECT_EQ(extra, 0);
}

// A page of an unknown domain: the user is asked on the main thread through the dialog
// service (scripted here); No gives 403 and no result, Yes trusts the domain with its port
// and saves it.
TEST_F(RoutesTest, UnknownDomainIsAskedAboutOnTheMainThread) {
  TScriptedMainThread mainThread;
  TScriptedDialogs dialogs;
  SetMainThreadExecutor(&mainThread);
  SetDialogBackend(&dialogs);
  auto settings = HostSettings();
  TDomainListPlus& domains = settings->CommonSettings.Domains;
  domains.SetOnConfirmDomain(&TFmMain::ConfirmDomain);
  int changed = 0;
  domains.SetOnDomainsChanged([&] { ++changed; });

  const std::string echo = R"({"ID":"","Plugin":"TestScript","Method":"Echo","Params":[{"a":"hello"}]})";
  auto ask = [&](const std::string& origin, const std::string& referer) {
    Reply r;
    bool done = false;
    std::thread client([&] {
      r = Request(Port(), "POST", "/", origin, referer, echo);
      done = true;
    });
    mainThread.RunUntil([&] { return done; });
    client.join();
    return r;
  };

  dialogs.Answer({TDialogKind::MessageDlg, "", mrNo});
  Reply refused = ask("", "http://refused.test:8080/pay");
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Body, "");
  EXPECT_EQ(HandlerHeaders(refused), kPlain);
  ASSERT_EQ(dialogs.Records().size(), 1u);
  EXPECT_EQ(dialogs.Records()[0].Text,
            ConfirmDomainText("http://refused.test:8080/pay", "refused.test:8080"));
  EXPECT_EQ(dialogs.Records()[0].Thread, std::this_thread::get_id());
  EXPECT_EQ(domains.GetDomainsText(), "bank.test;shop.test:8443");

  dialogs.Answer({TDialogKind::MessageDlg, "", mrYes});
  Reply approved = ask("http://approved.test:8080", "");
  EXPECT_EQ(approved.Status, 200);
  EXPECT_NE(approved.Body.find(R"("Result":"hello")"), std::string::npos) << approved.Body;
  EXPECT_EQ(HandlerHeaders(approved), Cors("http://approved.test:8080"));
  EXPECT_EQ(domains.GetDomainsText(), "bank.test;shop.test:8443;approved.test:8080");
  EXPECT_EQ(changed, 1);
  // The same host on any port is trusted now, without a question.
  EXPECT_EQ(Request(Port(), "OPTIONS", "/", "https://approved.test", "").Status, 200);
  EXPECT_EQ(dialogs.Records().size(), 2u);
  EXPECT_TRUE(dialogs.Failures().empty());

  domains.SetOnConfirmDomain(nullptr);
  domains.SetOnDomainsChanged(nullptr);
  settings->CommonSettings.SetDomainsText("bank.test;shop.test:8443");
  SetDialogBackend(nullptr);
  SetMainThreadExecutor(nullptr);
}

// DNS rebinding and forged origins: a request must name this server in Host (any route),
// and Origin must be exactly scheme "://" host [":" port].
TEST_F(RoutesTest, HostAndOriginMustBeOurs) {
  const std::string port = std::to_string(Port());
  const std::string echo = R"({"ID":"","Plugin":"TestScript","Method":"Echo","Params":[{"a":"x"}]})";
  struct Case {
    const char* Name;
    std::string HostLine, Method, Path, Origin, Referer, Body;
    int Status;
  };
  const std::vector<Case> cases = {
      {"status page under a foreign host", "Host: evil.test", "GET", "/", "", "", "", 403},
      {"anti-fraud page under a foreign host", "Host: evil.test:" + port, "GET", "/antifrod/", "", "", "", 403},
      {"command under a foreign host", "Host: evil.test", "POST", "/", "http://bank.test", "", echo, 403},
      {"preflight under a foreign host", "Host: evil.test", "OPTIONS", "/", "http://bank.test", "", "", 403},
      {"fixed name with a suffix", "Host: korvel.localhost.evil.test", "GET", "/", "", "", "", 403},
      {"fixed name on another port", "Host: korvel.localhost:1", "GET", "/", "", "", "", 403},
      {"other loopback address", "Host: 127.0.0.2", "GET", "/", "", "", "", 403},
      {"fixed name with the port", "Host: korvel.localhost:" + port, "GET", "/antifrod/", "", "", "", 200},
      {"www form of the fixed name", "Host: www.korvel.localhost", "GET", "/", "", "", "", 200},
      {"address with the port", "Host: 127.0.0.1:" + port, "GET", "/", "", "", "", 200},
      {"localhost in capitals", "Host: LOCALHOST", "GET", "/", "", "", "", 200},
      {"no blank after the colon", "Host:korvel.localhost", "GET", "/", "", "", "", 200},
      {"no Host line (a local program)", "", "GET", "/", "", "", "", 200},
      {"origin with user-info", "Host: korvel.localhost", "OPTIONS", "/", "http://bank.test:80@evil.com", "", "", 403},
      {"origin with a user name", "Host: korvel.localhost", "OPTIONS", "/", "http://user@bank.test", "", "", 403},
      {"origin without scheme", "Host: korvel.localhost", "OPTIONS", "/", "bank.test", "", "", 403},
      {"origin with a path", "Host: korvel.localhost", "OPTIONS", "/", "http://bank.test/", "", "", 403},
      {"origin with an empty port", "Host: korvel.localhost", "OPTIONS", "/", "http://bank.test:", "", "", 403},
      {"origin of another scheme", "Host: korvel.localhost", "OPTIONS", "/", "ftp://bank.test", "", "", 403},
      {"origin with a port", "Host: korvel.localhost", "OPTIONS", "/", "https://bank.test:8443", "", "", 200},
      {"referer with user-info", "Host: korvel.localhost", "OPTIONS", "/", "", "http://bank.test:80@evil.com/p", "", 403},
      {"referer without scheme", "Host: korvel.localhost", "OPTIONS", "/", "", "bank.test/pay", "", 403},
      {"origin header without a blank", "Host: korvel.localhost\r\nOrigin:http://bank.test", "OPTIONS", "/", "", "", "",
       200},
  };
  for (const auto& c : cases) {
    Reply r = Request(Port(), c.Method, c.Path, c.Origin, c.Referer, c.Body, c.HostLine);
    EXPECT_EQ(r.Status, c.Status) << c.Name;
    if (c.Status == 403) {
      EXPECT_EQ(HandlerHeaders(r), kPlain) << c.Name;
    }
  }
  // The origin read without a blank after the colon is echoed as sent.
  Reply r = Request(Port(), "OPTIONS", "/", "", "", "", "Host: korvel.localhost\r\nOrigin:http://bank.test");
  EXPECT_EQ(HandlerHeaders(r), Cors("http://bank.test"));
}

// A host of its own with its own request time-out; the trusted domains are the
// program's.
std::unique_ptr<TPluginHost> LocalHost(const std::string& folder, int32_t requestTimeoutMs) {
  auto settings = std::make_shared<THostSettings>(folder + "/local.ini");
  settings->HTTPSettings.SetDefaultPort(0);
  settings->HTTPSSettings.SetDefaultPort(0);
  settings->SetRequestTimeoutMs(requestTimeoutMs);
  TPluginHostOptions options;
  options.Settings = settings;
  options.SSLFiles = {folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
  auto host = std::make_unique<TPluginHost>(options);
  TRouteOptions routes;
  routes.TestFolder = folder + "/TestPlugin";  // not there
  host->SetRoutes(RegisterRoutes(routes));
  EXPECT_TRUE(host->Start());
  return host;
}

// The user's answer about a domain, held back until the test gives it.
class HeldQuestion {
 public:
  explicit HeldQuestion(TDomainListPlus& domains) : FDomains(domains) {
    FDomains.SetOnConfirmDomain([this](const std::string&, const std::string&) {
      std::unique_lock<std::mutex> lock(FLock);
      ++FQuestions;
      FChanged.notify_all();
      FChanged.wait(lock, [this] { return FAnswered; });
      return FAnswer;
    });
  }
  ~HeldQuestion() { FDomains.SetOnConfirmDomain(nullptr); }
  void Answer(bool yes) {
    std::lock_guard<std::mutex> guard(FLock);
    FAnswer = yes;
    FAnswered = true;
    FChanged.notify_all();
  }
  void WaitAsked() {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return FQuestions > 0; });
  }
  int Questions() {
    std::lock_guard<std::mutex> guard(FLock);
    return FQuestions;
  }

 private:
  TDomainListPlus& FDomains;
  std::mutex FLock;
  std::condition_variable FChanged;
  int FQuestions = 0;
  bool FAnswered = false, FAnswer = false;
};

// Requests of an unknown domain give up with 403 after the request time-out while the
// question stays open; the user's later answer counts for the next request.
TEST_F(RoutesTest, UnansweredQuestionEndsTheRequestButStaysForTheUser) {
  TDomainListPlus& domains = HostSettings()->CommonSettings.Domains;
  const std::string stored = domains.GetDomainsText();
  auto local = LocalHost(Folder->Path(), 300);
  {
    HeldQuestion question(domains);
    EXPECT_EQ(Request(local->HTTPPort(), "OPTIONS", "/", "http://late.test", "").Status, 403);
    // One more while the question is open: it waits, gives up, and asks nothing.
    EXPECT_EQ(Request(local->HTTPPort(), "OPTIONS", "/", "http://late.test:81", "").Status, 403);
    EXPECT_EQ(question.Questions(), 1);

    question.Answer(true);
    while (domains.LookupEntries().back() != "late.test") std::this_thread::yield();
    EXPECT_EQ(Request(local->HTTPPort(), "OPTIONS", "/", "http://late.test", "").Status, 200);
    EXPECT_EQ(question.Questions(), 1);
  }
  local.reset();
  domains.SetDomainsText(stored);
}

// A request waiting for the user's answer whose client goes away is freed at once, long
// before its time-out; the question stays.
TEST_F(RoutesTest, WaiterWhoseClientHasGoneIsFreed) {
  TDomainListPlus& domains = HostSettings()->CommonSettings.Domains;
  auto local = LocalHost(Folder->Path(), 600000);
  {
    HeldQuestion question(domains);
    const std::string request = "OPTIONS / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://gone.test\r\n\r\n";
    int asker = Connect(local->HTTPPort());
    SendRaw(asker, request);
    question.WaitAsked();
    int waiter = Connect(local->HTTPPort());
    SendRaw(waiter, request);
    while (domains.PendingWaiters() < 1) std::this_thread::yield();

    close(waiter);
    while (domains.PendingWaiters() > 0) std::this_thread::yield();
    close(asker);
    while (local->ServerThreads()->Count() > 0) std::this_thread::yield();
    EXPECT_EQ(question.Questions(), 1);

    // The user refuses later: the domain stays refused without a new question.
    question.Answer(false);
    EXPECT_EQ(Request(local->HTTPPort(), "OPTIONS", "/", "http://gone.test", "").Status, 403);
    EXPECT_EQ(question.Questions(), 1);
  }
  local.reset();
}

}  // namespace
}  // namespace korvel

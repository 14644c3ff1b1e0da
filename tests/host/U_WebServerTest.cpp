/*
 * Exercises the local HTTP daemon over real loopback sockets: raw requests go through Exchange,
 * and the replies are compared byte for byte after MaskDate hides the Date value. TestRoutes
 * builds one shared route table whose handlers each set headers, body and status in a different
 * way. Reply assembles the expected full reply around them, and Config joins the routes and a
 * RecordingLog into the daemon's configuration. Other tests check what the log keeps of headers,
 * how Stop and CleanupServerThreads end blocked connections, and that connection threads run in
 * parallel, are reused, and get a 4 MB stack with SIGPIPE blocked. They also check how full slots
 * are freed and how receive buffers are sized for large bodies.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "support/HostTestUtil.h"
#include "platform/Exceptions.h"
#include "host/ReceiveBuffer.h"
#include "host/U_WebServer.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Routes of a small test site; every handler states what it leaves in the reply.
std::shared_ptr<TRouteTable> TestRoutes() {
  // Routes added without a path list answer at "/" only, as the 404 cases for "/x" and
  // "/antifrod/" show.
  auto routes = std::make_shared<TRouteTable>();
  // A handler gets the request headers in h and leaves the reply's extra headers there, so each
  // one clears h first to keep request headers out of its reply.
  routes->AddRoute({"GET"}, [](const std::string&, const std::string&, const std::string&,
                               std::vector<std::string>& h, std::string& reply, int32_t& result) {
    h.clear();
    reply = "hello";
    result = 200;
  });
  routes->AddRoute({"POST"}, [](const std::string&, const std::string&, const std::string& data,
                                std::vector<std::string>& h, std::string& reply, int32_t& result) {
    // The lookup ignores the case of the name and gives "" when the header is absent, hence
    // "X-Type: " in cases without a Content-Type.
    std::string type = GetHeaderValue("content-type", h);
    h.clear();
    h.push_back("X-Type: " + type);
    reply = "got:" + data;
    result = 200;
  });
  // The "*" path lets this OPTIONS handler serve any path, /file/ included.
  routes->AddRoute({"OPTIONS"}, [](const std::string&, const std::string&, const std::string&,
                                   std::vector<std::string>& h, std::string&, int32_t& result) {
    h.clear();
    h.push_back("Access-Control-Allow-Origin: *");
    result = 200;
  }, {"*"});
  routes->AddRoute({"GET"}, [](const std::string&, const std::string&, const std::string&,
                               std::vector<std::string>& h, std::string& reply, int32_t& result) {
    h.clear();
    h.push_back("Content-Type: text/xml");
    reply = "<secret/>";
    // A negative status is sent as its positive value, with the body and only the handler's
    // headers: the /file/ case expects 200 OK without the text/html Content-Type.
    result = -200;
  }, {"/file/"});
  routes->AddRoute({"GET"}, [](const std::string&, const std::string&, const std::string&,
                               std::vector<std::string>& h, std::string& reply, int32_t&) {
    h.clear();
    // Leaving result alone yields 500, and the cases show that the body is then dropped, with
    // Content-Length 0.
    reply = "not sent";  // status stays 500
  }, {"/fail/"});
  routes->AddRoute({"GET"}, [](const std::string&, const std::string&, const std::string&,
                               std::vector<std::string>&, std::string&, int32_t&) {
    // The exception ends the connection with no reply, and the thread logs its class and message.
    throw EConvertError("bad value");
  }, {"/raise/"});
  routes->AddRoute({"GET"}, [](const std::string&, const std::string&, const std::string&,
                               std::vector<std::string>& h, std::string& reply, int32_t& result) {
    h.clear();
    reply = "moved";
    // 302 is missing from the status table, so its text comes out as "Unknown"; as for 404, 405
    // and 500, the body is not sent.
    result = 302;
  }, {"/moved/"});
  return routes;
}

// Every reply with headers ends with these lines; "Date: *" only matches after MaskDate has
// replaced the real date.
const std::string kServerLines =
    "Connection: close\r\nCache-Control: no-cache\r\nDate: *\r\nServer: " + GetServerName() +
    "\r\n\r\n";
const std::string kHtml = "Content-Type: text/html; charset=utf-8\r\n";

// Example: Reply("200 OK", kHtml, "hello") gives "HTTP/1.0 200 OK\r\n", the HTML Content-Type,
// "Content-Length: 5\r\n", the server lines and then "hello".
std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.0 " + status + "\r\n" + headers + "Content-Length: " +
         std::to_string(body.size()) + "\r\n" + kServerLines + body;
}

// The reply with its Date value replaced by "*", after checking its form.
std::string MaskDate(const std::string& reply) {
  // A Date line of any other form is left as it is and makes the comparison fail, so masking also
  // checks the form; static compiles the regex once.
  static const std::regex date(
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n");
  return std::regex_replace(reply, date, "Date: *\r\n");
}

// The log's Proc is what the daemon writes its log lines through, so the test can search them
// afterwards.
TWebServerConfig Config(std::shared_ptr<TRouteTable> routes, RecordingLog& log) {
  TWebServerConfig config;
  config.Routes = std::move(routes);
  config.Log = log.Proc();
  return config;
}

}  // namespace

TEST(WebServer, RawRequestsGetExactReplies) {
  RecordingLog log;
  TWebServerConfig config = Config(TestRoutes(), log);
  // These small limits let the cases below sit just at and just past each of them.
  config.Limits.MaxBodySize = 16;
  config.Limits.MaxLineLength = 100;
  config.Limits.MaxHeaderCount = 4;
  ThttpDaemon server(config);
  ASSERT_TRUE(server.Listening());
  ASSERT_NE(server.Port(), 0);

  // This is one byte over the 100-byte MaxLineLength.
  const std::string longHeader = "X-Long: " + std::string(93, 'a');  // 101 characters
  // An old-form request without a protocol gets a bare status line and body. A request line that
  // cannot be parsed, a short body, an exception or a broken limit closes the connection with no
  // reply (""). A known path with another method, even in other capitals, gives 405, while an
  // unknown path gives 404. A Content-Length that is absent, 0 or not a number means an empty
  // body.
  struct Case {
    const char* Name;
    std::string Request;
    std::string Reply;
    const char* Log;  // a text some log line must hold, or nullptr
  } cases[] = {
      {"old form without protocol", "GET /\r\n", "HTTP/1.0 200 OK\r\nhello", nullptr},
      {"old form, unknown path", "GET /x\r\n", "HTTP/1.0 404 Not Found\r\n", nullptr},
      {"GET with headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       Reply("200 OK", kHtml, "hello"), "Method=GET\r\nURI=/\r\nProtocol=HTTP/1.1"},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: localhost\n\n", Reply("200 OK", kHtml, "hello"),
       nullptr},
      {"protocol in lower case", "GET / http/1.1\r\n\r\n", "", nullptr},
      {"other protocol", "GET / FTP/1.0\r\n\r\n", "", nullptr},
      {"empty request line", "\r\nGET / HTTP/1.0\r\n\r\n", "", nullptr},
      {"method only", "GET\r\n\r\n", "", nullptr},
      {"unknown path with query", "GET /antifrod/?a=1 HTTP/1.1\r\nOrigin: x\r\n\r\n",
       Reply("404 Not Found", kHtml, ""), nullptr},
      {"known path, other method", "PUT / HTTP/1.1\r\n\r\n",
       Reply("405 Method Not Allowed", kHtml, ""), nullptr},
      {"known path in capitals", "GET /FILE/ HTTP/1.1\r\n\r\n",
       Reply("405 Method Not Allowed", kHtml, ""), nullptr},
      {"OPTIONS served by the * route", "OPTIONS /file/ HTTP/1.1\r\n\r\n",
       Reply("200 OK", "Access-Control-Allow-Origin: *\r\n" + kHtml, ""), nullptr},
      {"POST with body", "POST / HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nabcd",
       Reply("200 OK", "X-Type: text/plain\r\n" + kHtml, "got:abcd"), "Data:|4 bytes"},
      {"POST without Content-Length", "POST / HTTP/1.1\r\n\r\n",
       Reply("200 OK", "X-Type: \r\n" + kHtml, "got:"), nullptr},
      {"POST with Content-Length 0", "POST / HTTP/1.1\r\ncontent-length: 0\r\n\r\n",
       Reply("200 OK", "X-Type: \r\n" + kHtml, "got:"), nullptr},
      {"malformed Content-Length", "POST / HTTP/1.1\r\nContent-Length: 4x\r\n\r\n",
       Reply("200 OK", "X-Type: \r\n" + kHtml, "got:"), nullptr},
      {"body shorter than Content-Length", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "",
       nullptr},
      {"negative status sends the body", "GET /file/ HTTP/1.1\r\n\r\n",
       Reply("200 OK", "Content-Type: text/xml\r\n", "<secret/>"), "WriteBuffer done.|"},
      {"status left at 500", "GET /fail/ HTTP/1.1\r\n\r\n",
       Reply("500 Internal Server Error", kHtml, ""), nullptr},
      {"status outside the table", "GET /moved/ HTTP/1.1\r\n\r\n", Reply("302 Unknown", kHtml, ""),
       nullptr},
      {"handler raises", "GET /raise/ HTTP/1.1\r\n\r\n", "",
       "ThttpThread.Execute: Exception EConvertError: bad value"},
      {"body at the size limit", "POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
       Reply("200 OK", "X-Type: \r\n" + kHtml, "got:0123456789abcdef"), nullptr},
      {"body over the size limit", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n0123456789abcdefg",
       "", "Request body too large (17 bytes, limit 16)"},
      {"huge Content-Length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "", "Request body too large"},
      {"header line over the limit", "GET / HTTP/1.1\r\n" + longHeader + "\r\n\r\n", "",
       "Header line too long (limit 100 bytes)"},
      {"request line over the limit", "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n", "",
       "Request line too long"},
      {"headers at the count limit", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n",
       Reply("200 OK", kHtml, "hello"), nullptr},
      {"headers over the count limit", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n",
       "", "Too many header lines (limit 4)"},
  };
  // Clearing the log per case means a case's Log text can only come from its own request.
  for (const auto& c : cases) {
    log.Clear();
    // Old-form replies carry no Date line, so masking leaves them as they are.
    EXPECT_EQ(MaskDate(Exchange(server.Port(), c.Request)), c.Reply) << c.Name;
    if (c.Log) {
      EXPECT_TRUE(log.Contains(c.Log)) << c.Name;
    }
  }
  // Bodies and credentials stay out of the log.
  log.Clear();
  Exchange(server.Port(),
           "POST / HTTP/1.1\r\nCookie: sid=topsecret\r\nContent-Length: 6\r\n\r\nhushed");
  // The cookie keeps its name but not its value, and the body's text appears nowhere; the POST
  // case above shows that only its size, "4 bytes", is logged.
  EXPECT_TRUE(log.Contains("Cookie: ***"));
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hushed"), std::string::npos) << line;
  }
}

// The log holds the values of headers known to carry no secret; every other header keeps
// its name and loses its value, credentials and names nobody knows alike.
TEST(WebServer, HeaderValuesReachTheLogOnlyForHeadersWithoutSecrets) {
  RecordingLog log;
  ThttpDaemon server(Config(TestRoutes(), log));
  ASSERT_TRUE(server.Listening());
  struct Case {
    std::string Line;    // the header line sent
    std::string Logged;  // the line the log holds for it
  } cases[] = {
      {"Cookie: sid=c00k1e", "Cookie: ***"},
      {"Authorization: Bearer 4uth0r", "Authorization: ***"},
      {"proxy-authorization: Basic pr0xy", "proxy-authorization: ***"},
      {"X-Api-Key: k3y-value", "X-Api-Key: ***"},
      {"X-Auth-Token: t0ken-value", "X-Auth-Token: ***"},
      {"X-CSRF-Token: csrf-value", "X-CSRF-Token: ***"},
      {"X-Unknown-Header: unkn0wn", "X-Unknown-Header: ***"},
      {"Hostile: name-alike", "Hostile: ***"},  // begins with an allowed name
      {"no colon h1dden", "***"},
      {": n0name", "***"},
      {"Host: 127.0.0.1:8080", "Host: 127.0.0.1:8080"},
      {"Origin: https://bank.test", "Origin: https://bank.test"},
      {"content-type: application/json", "content-type: application/json"},
      {"User-Agent: Mozilla/5.0 (X11; Linux x86_64)", "User-Agent: Mozilla/5.0 (X11; Linux x86_64)"},
      {"Accept: */*", "Accept: */*"},
      {"Accept-Language: ru-RU,ru", "Accept-Language: ru-RU,ru"},
      {"X-Compress: 1", "X-Compress: 1"},
  };
  // Every value sent, the body included, must be absent from the whole log, not just from the
  // headers line.
  const char* const secrets[] = {"c00k1e", "4uth0r", "pr0xy", "k3y-value", "t0ken-value", "csrf-value",
                                 "unkn0wn", "name-alike", "h1dden", "n0name", "hushed"};
  std::string request = "POST / HTTP/1.1\r\n";
  for (const auto& c : cases) request += c.Line + "\r\n";
  request += "Content-Length: 6\r\n\r\nhushed";
  Exchange(server.Port(), request);
  std::string headers;
  // The last "Headers:|" line is kept with its 9-character prefix cut and a CRLF put in front, so
  // every header, the first one too, can be found as "\r\n" + line + "\r\n".
  for (const auto& line : log.Lines())
    if (line.rfind("Headers:|", 0) == 0) headers = "\r\n" + line.substr(9);
  for (const auto& c : cases) EXPECT_NE(headers.find("\r\n" + c.Logged + "\r\n"), std::string::npos) << c.Line;
  // Content-Length keeps its value like the allowed headers listed above.
  EXPECT_NE(headers.find("Content-Length: 6\r\n"), std::string::npos) << headers;
  for (const auto& line : log.Lines())
    for (const char* secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(WebServer, StopEndsConnectionsBlockedInReads) {
  RecordingLog log;
  TWebServerConfig config = Config(TestRoutes(), log);
  // Reads would wait for an hour: only the stop can end them.
  config.Limits.LineTimeoutMs = 3600000;
  // One connection will block in its body and the other in its request line, so both timeouts must
  // be long.
  config.Limits.BodyTimeoutMs = 3600000;
  ThttpDaemon server(config);
  // The thread list is held before stopping so it can still be counted afterwards.
  auto threads = server.Threads();

  int inBody = Connect(server.Port());
  // 100 bytes are announced but only 3 are sent, so this connection's thread waits in the body
  // read.
  SendRaw(inBody, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  // Waiting for the head to be logged fixes the order: the first connection is inside its body
  // before the second one connects.
  log.WaitFor("Headers:");
  int inLine = Connect(server.Port());
  // An unfinished request line keeps the second thread waiting for the rest of it.
  SendRaw(inLine, "GET / HT");
  while (threads->Count() < 2) std::this_thread::yield();

  server.Stop();
  EXPECT_FALSE(server.Listening());
  // Clean-up ends both blocked threads and logs their number, 2.
  threads->CleanupServerThreads();
  EXPECT_EQ(threads->Count(), 0u);
  EXPECT_TRUE(log.Contains("Server threads cleanup: 2 threads."));
  // Both clients see the connection closed with nothing sent.
  EXPECT_EQ(ReadAll(inBody), "");
  EXPECT_EQ(ReadAll(inLine), "");
  close(inBody);
  close(inLine);
}

TEST(WebServer, HandlersOfTwoConnectionsRunTogether) {
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  auto routes = std::make_shared<TRouteTable>();
  // Each handler waits until the other one has started: this ends only when both run at once.
  routes->AddRoute({"GET"}, [&](const std::string&, const std::string&, const std::string&,
                                std::vector<std::string>& h, std::string& reply, int32_t& result) {
    // The count and the wait share one mutex; wait releases it while blocked, so the second
    // handler can get in and raise the count.
    std::unique_lock<std::mutex> guard(lock);
    ++inside;
    changed.notify_all();
    // If connections were served one at a time, the first handler would wait here forever and the
    // test would hang.
    changed.wait(guard, [&] { return inside >= 2; });
    h.clear();
    reply = "pair";
    result = 200;
  });
  RecordingLog log;
  ThttpDaemon server(Config(routes, log));
  std::string a, b;
  // Old-form requests get replies without a Date, so they can be compared directly.
  std::thread ta([&] { a = Exchange(server.Port(), "GET /\r\n"); });
  std::thread tb([&] { b = Exchange(server.Port(), "GET /\r\n"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, "HTTP/1.0 200 OK\r\npair");
  EXPECT_EQ(b, "HTTP/1.0 200 OK\r\npair");
}

// Handlers run whole commands on the connection thread: every connection, the first and
// those whose thread reuses an earlier one's memory, gets a 4 MB stack it can use and
// SIGPIPE blocked, several at once as well as one after the other.
TEST(WebServer, ConnectionThreadsHaveTheirStackAndSignalMask) {
  auto routes = std::make_shared<TRouteTable>();
  routes->AddRoute({"GET"}, [](const std::string&, const std::string&, const std::string&,
                               std::vector<std::string>& h, std::string& reply, int32_t& result) {
    pthread_attr_t attr;
    size_t size = 0;
    // pthread_getattr_np reports the stack size of the running thread; on failure size stays 0 and
    // the reply shows "0".
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    volatile char deep[2 * 1024 * 1024];  // well past what a default small stack holds
    // Writing one byte in every 4096 touches each page, so a stack smaller than the array faults
    // here instead of passing.
    for (size_t i = 0; i < sizeof(deep); i += 4096) deep[i] = static_cast<char>(i);
    sigset_t mask;
    // A null new set with SIG_BLOCK only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    h.clear();
    // A guard page may or may not be counted in the size.
    const bool fourMB = size >= 4194304 - 65536 && size <= 4194304;
    // 4194304 is 4 MiB, and the lower bound allows up to 64 KiB for a guard page; otherwise the
    // reply shows the size or "-", so a failing comparison tells why.
    reply = (fourMB ? std::string("4 MB") : std::to_string(size)) +
            (sigismember(&mask, SIGPIPE) == 1 ? " pipe" : " -");
    result = 200;
  });
  RecordingLog log;
  ThttpDaemon server(Config(routes, log));
  const std::string expected = "HTTP/1.0 200 OK\r\n4 MB pipe";
  // Each round serves four clients at once and then one alone, so both threads made for parallel
  // connections and threads reused for later ones are checked.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> replies(4);
    std::vector<std::thread> clients;
    for (auto& r : replies) clients.emplace_back([&r, &server] { r = Exchange(server.Port(), "GET /\r\n"); });
    for (auto& t : clients) t.join();
    for (const auto& r : replies) EXPECT_EQ(r, expected);
    EXPECT_EQ(Exchange(server.Port(), "GET /\r\n"), expected);
  }
}

TEST(WebServer, FullSlotsCloseTheConnectionWaitingLongestForItsHead) {
  RecordingLog log;
  TWebServerConfig config = Config(TestRoutes(), log);
  // With two slots, two connections that never finish their head fill the server.
  config.Limits.MaxConnections = 2;
  // The hour-long line timeout keeps the waiting connections from being closed by a timeout
  // instead.
  config.Limits.LineTimeoutMs = 3600000;
  ThttpDaemon server(config);
  int oldest = Connect(server.Port());
  // No blank line follows the request line, so the head stays unfinished.
  SendRaw(oldest, "GET / HTTP/1.1\r\n");
  while (server.Threads()->Count() < 1) std::this_thread::yield();
  // Waiting until a thread has taken the first connection makes sure it is the older one.
  int younger = Connect(server.Port());
  SendRaw(younger, "GET / HTTP/1.1\r\n");
  while (server.Threads()->Count() < 2) std::this_thread::yield();

  // Every slot is taken: the connection that has waited longest for its head makes room.
  EXPECT_EQ(MaskDate(Exchange(server.Port(), "GET /\r\n")), "HTTP/1.0 200 OK\r\nhello");
  // The oldest connection is closed without a reply to make room.
  EXPECT_EQ(ReadAll(oldest), "");
  EXPECT_TRUE(log.Contains("Too many connections (limit 2); the connection waiting longest"));

  // The younger one is still served once it completes its request.
  SendRaw(younger, "\r\n");
  // The blank line sent just above finishes the younger connection's head, and it gets the full
  // reply.
  EXPECT_EQ(MaskDate(ReadAll(younger)), Reply("200 OK", kHtml, "hello"));
  close(oldest);
  close(younger);
}

TEST(WebServer, PortInUseIsLoggedAndLeavesTheListenerIdle) {
  RecordingLog log;
  ThttpDaemon first(Config(TestRoutes(), log));
  TWebServerConfig config = Config(TestRoutes(), log);
  config.Port = first.Port();
  // The second daemon asks for the port the first one already holds.
  ThttpDaemon second(config);
  EXPECT_FALSE(second.Listening());
  EXPECT_EQ(second.Port(), 0);
  // 98 is EADDRINUSE on Linux, and the log names the call that failed, bind.
  EXPECT_TRUE(log.Contains("Socket error (98)|bind"));
  second.Stop();  // stopping a listener that never ran is harmless
  // The first daemon keeps serving after the second one fails.
  EXPECT_EQ(MaskDate(Exchange(first.Port(), "GET /\r\n")), "HTTP/1.0 200 OK\r\nhello");
}

TEST(WebServer, RouteTableAndHeaderHelpers) {
  TRouteTable routes;
  TRequestProcessor handler = [](const std::string&, const std::string&, const std::string&,
                                 std::vector<std::string>&, std::string&, int32_t&) {};
  // One route can carry several methods and several paths.
  routes.AddRoute({"GET", "POST"}, handler, {"/", "/a/"});
  EXPECT_NE(routes.FindRoute("POST", "/a/"), nullptr);
  // FindRoute needs method and path to match exactly, capitals included.
  EXPECT_EQ(routes.FindRoute("post", "/a/"), nullptr);
  EXPECT_EQ(routes.FindRoute("GET", "/A/"), nullptr);
  // IsKnownPath ignores capitals but not a missing trailing slash.
  EXPECT_TRUE(routes.IsKnownPath("/A/"));
  EXPECT_FALSE(routes.IsKnownPath("/a"));

  std::vector<std::string> headers = {"Origin: ", "ORIGIN:   http://a.b  ", "Referer: r"};
  // Names match whatever their case, the value is trimmed of spaces, and the empty value of the
  // first Origin line does not win over the second.
  EXPECT_EQ(GetHeaderValue("origin", headers), "http://a.b");
  // A name must match whole: "Refer" does not find "Referer".
  EXPECT_EQ(GetHeaderValue("Refer", headers), "");
  EXPECT_EQ(GetHeaderValue("x", headers), "");

  // Any status outside the table gets "Unknown", as 302 does here.
  struct { int32_t Status; const char* Text; } statuses[] = {
      {200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {423, "Locked"},
      {500, "Internal Server Error"}, {302, "Unknown"}};
  for (const auto& s : statuses) EXPECT_EQ(GetHttpStatusText(s.Status), s.Text) << s.Status;
  EXPECT_EQ(GetServerName(), "test_host/1.0.0.0");
}

// A thread that served a connection from start to end serves the next one; connections
// at the same time each have a thread of their own; clean-up ends the waiting threads.
TEST(WebServer, ConnectionThreadsServeOneConnectionAfterAnother) {
  std::mutex lock;
  std::vector<pthread_t> served;
  std::promise<void> open;
  // A shared_future lets both waiting handlers wait on the same promise.
  std::shared_future<void> opened = open.get_future().share();
  auto routes = std::make_shared<TRouteTable>();
  // "/wait" handlers block until the promise is set, so those two connections stay open at the
  // same time.
  routes->AddRoute({"GET"}, [&](const std::string&, const std::string& uri, const std::string&,
                                std::vector<std::string>& h, std::string& reply, int32_t& result) {
    {
      std::lock_guard<std::mutex> guard(lock);
      // Each handler records its thread under the lock, because two handlers can run at once.
      served.push_back(pthread_self());
    }
    if (uri == "/wait") opened.wait();
    h.clear();
    reply = "ok";
    result = 200;
  }, {"/", "/wait"});
  TWebServerConfig config;
  config.Routes = routes;
  ThttpDaemon server(config);
  // Polls for up to about 60000 ms until n threads are idle and then returns the count, so a
  // timeout shows up as a wrong count.
  auto waitIdle = [&](size_t n) {
    for (int i = 0; i < 60000 && server.Threads()->IdleCount() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server.Threads()->IdleCount();
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Exchange(server.Port(), "GET /\r\n"), "HTTP/1.0 200 OK\r\nok");
    // The serving thread must go back to idle before the next connection; otherwise a new thread
    // could be started and the reuse check would be meaningless.
    ASSERT_EQ(waitIdle(1), 1u);
  }
  ASSERT_EQ(served.size(), 3u);
  // All three connections, served one after another, ran on the same thread.
  EXPECT_TRUE(pthread_equal(served[0], served[1]) && pthread_equal(served[1], served[2]));

  int first = Connect(server.Port());
  SendRaw(first, "GET /wait\r\n");
  int second = Connect(server.Port());
  SendRaw(second, "GET /wait\r\n");
  // Waits up to about a minute until both blocked handlers have recorded their threads.
  for (int i = 0; i < 60000; ++i) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (served.size() == 5) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(served.size(), 5u);
  // Two connections open at the same time are served by two threads.
  EXPECT_FALSE(pthread_equal(served[3], served[4]));
  // Setting the promise lets both handlers reply.
  open.set_value();
  EXPECT_EQ(ReadAll(first), "HTTP/1.0 200 OK\r\nok");
  EXPECT_EQ(ReadAll(second), "HTTP/1.0 200 OK\r\nok");
  close(first);
  close(second);
  server.Stop();
  // After Stop, clean-up leaves neither busy nor idle threads.
  server.Threads()->CleanupServerThreads();
  EXPECT_EQ(server.Threads()->Count(), 0u);
  EXPECT_EQ(server.Threads()->IdleCount(), 0u);
}

// A body from 1 MiB gets a receive buffer of its size, at most 4 MiB, only where the
// system's limit allows the whole of it.
TEST(WebServer, ALargeBodysReceiveBufferIsSizedWhereTheSystemAllowsIt) {
  constexpr uint64_t MiB = uint64_t(1) << 20;
  // Under 1 MiB nothing is asked for; from 1 MiB the body's size is asked for, capped at 4 MiB; a
  // limit below that amount, or 0 because it could not be read, means nothing is asked for.
  const struct {
    uint64_t Coming, Limit, Size;
  } cases[] = {
      {0, 4 * MiB, 0},
      {MiB - 1, 4 * MiB, 0},        // small bodies keep the kernel's tuning
      {MiB, 4 * MiB, MiB},
      {3 * MiB + 5, 4 * MiB, 3 * MiB + 5},
      {64 * MiB, 4 * MiB, 4 * MiB},  // a large one gets the largest, not its whole size
      {64 * MiB, 64 * MiB, 4 * MiB},
      {3 * MiB, 3 * MiB - 1, 0},     // a limit below the body's buffer: none
      {64 * MiB, 212992, 0},         // the usual default net.core.rmem_max
      {64 * MiB, 0, 0},              // the limit could not be read
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReceiveBufferFor(c.Coming, c.Limit), c.Size) << c.Coming << " bytes to come, limit " << c.Limit;
}

// On a real loopback connection: a large body's socket gets its buffer (the kernel keeps
// twice the size asked for), a small one's keeps what it had, and a buffer already larger
// is never made smaller.
TEST(WebServer, ALargeBodysSocketGetsItsReceiveBuffer) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The zeroed port lets the kernel choose a free one, which getsockname reads back.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = Connect(ntohs(address.sin_port));
  // Accepting after connect works because listen already queues the connection.
  const int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  auto receiveBuffer = [served] {
    int size = 0;
    socklen_t size_length = sizeof(size);
    EXPECT_EQ(getsockopt(served, SOL_SOCKET, SO_RCVBUF, &size, &size_length), 0);
    return static_cast<uint64_t>(size);
  };
  const uint64_t before = receiveBuffer();
  // 100000 bytes is under 1 MiB, so the buffer stays as the kernel set it.
  SizeReceiveBuffer(served, 100000);
  EXPECT_EQ(receiveBuffer(), before);
  const uint64_t large = uint64_t(3) << 20;
  SizeReceiveBuffer(served, large);
  // This is what 3 MiB asks for under this system's limit; 0 means the limit forbids it.
  const uint64_t asked = ReceiveBufferFor(large, ReceiveBufferLimit());
  if (asked == 0) {
    EXPECT_EQ(receiveBuffer(), before) << "this system allows no buffer of 3 MiB";
  } else {
    // Linux doubles the value given to SO_RCVBUF, hence 2 * asked.
    EXPECT_EQ(receiveBuffer(), 2 * asked);
    // Asking for 1.5 MiB, less than is already set, leaves the buffer as it is.
    SizeReceiveBuffer(served, (uint64_t(3) << 20) / 2);
    EXPECT_EQ(receiveBuffer(), 2 * asked);
  }
  close(served);
  close(client);
  close(listener);
}

// A body of several megabytes, sent in one go and sent in small pieces, reaches the handler
// whole through its sized socket.
TEST(WebServer, LargeBodiesArriveWhole) {
  RecordingLog log;
  TWebServerConfig config = Config(TestRoutes(), log);
  ThttpDaemon server(config);
  ASSERT_TRUE(server.Listening());
  // 5 MiB plus 7 bytes is well over the 1 MiB from which the socket buffer is sized.
  std::string body(5 * 1024 * 1024 + 7, '\0');
  // Letters stepped by 131 make lost or reordered bytes show up in the final compare.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 131) % 26);
  const std::string request =
      "POST / HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // First the whole request goes in one send, then the head with 1000 body bytes followed by the
  // rest in 700000-byte pieces.
  for (const bool inPieces : {false, true}) {
    const int fd = Connect(server.Port());
    if (!inPieces) {
      SendRaw(fd, request + body);
    } else {
      SendRaw(fd, request + body.substr(0, 1000));
      for (size_t at = 1000; at < body.size(); at += 700000) SendRaw(fd, body.substr(at, 700000));
    }
    const std::string reply = ReadAll(fd);
    close(fd);
    // The body starts after the blank line that ends the headers.
    const size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
    // compare checks the body in place, without copying the 5 MiB tail of the reply.
    EXPECT_TRUE(reply.compare(end + 4, std::string::npos, "got:" + body) == 0) << (inPieces ? "in pieces" : "whole");
  }
}

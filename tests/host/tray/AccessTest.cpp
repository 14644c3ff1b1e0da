// Who may drive the real korvelhost: only programs of its own user (a client of another
// uid is cut off before its request is read, on HTTP and HTTPS), and a page's objects
// answer only that page. Real processes, real loopback sockets.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "support/ProgramTestUtil.h"
#include "support/HostTestUtil.h"

namespace korvel {
namespace {

using namespace test;

// One request on a fresh connection; the whole reply ("" when the server closed the
// connection without one). Origin empty: no Origin line; one that begins with "Referer: "
// is sent as that line instead.
std::string Ask(uint16_t port, const std::string& method, const std::string& origin, const std::string& body = {}) {
  const int fd = Connect(port);
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string req = method + " / HTTP/1.1\r\nHost: korvel.localhost\r\n";
  if (!origin.empty()) req += (origin.rfind("Referer: ", 0) == 0 ? origin : "Origin: " + origin) + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  SendRaw(fd, req + "\r\n" + body);
  std::string reply = ReadAll(fd);
  close(fd);
  return reply;
}

int Status(const std::string& reply) { return reply.rfind("HTTP/1.0 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0; }

std::string Body(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// A uid that no account has, for a client that runs as nobody we know.
uid_t UnusedUid() {
  for (uid_t uid = 61000; uid < 65000; ++uid)
    if (!getpwuid(uid) && uid != geteuid()) return uid;
  return 0;
}

// What the forked client saw.
enum TForeignResult { kServed = 0, kRefused = 1, kBroken = 2, kCannotChangeUid = 77 };

// In a child that drops to Uid (real, effective and saved): a GET "/" over plain HTTP, or
// over TLS. Refused: the connection is closed without a reply (for TLS: during the
// handshake).
int ForeignClient(uid_t Uid, uint16_t Port, bool Tls) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(Uid, Uid, Uid) != 0 || setresuid(Uid, Uid, Uid) != 0 || geteuid() != Uid) _exit(kCannotChangeUid);
    signal(SIGPIPE, SIG_IGN);  // a server that cut the connection fails the write instead
    const int fd = Connect(Port);
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const std::string request = "GET / HTTP/1.1\r\nHost: korvel.localhost\r\n\r\n";
    std::string reply;
    if (!Tls) {
      SendRaw(fd, request);
      reply = ReadAll(fd);
    } else {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
      if (!ssl) _exit(kBroken);
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, "korvel.localhost");
      if (SSL_connect(ssl) == 1) {
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) reply.append(buf, static_cast<size_t>(n));
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    }
    close(fd);
    _exit(reply.rfind("HTTP/1.0 200", 0) == 0 ? kServed : reply.empty() ? kRefused : kBroken);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return kBroken;
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

class AccessProgram : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> lines = {"[Server]", "ProxyMonitor=0", "HostsFile=" + Home.Root() + "/hosts",
                                      "Domains=bank.test;bank2.test"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    for (const std::string& l : {std::string("[Server_HTTP]"), "Port=" + std::to_string(Http),
                                 std::string("[Server_HTTPS]"), "Port=" + std::to_string(Https), std::string("[Log]"),
                                 "FileName=" + Home.LogFile(), std::string("LogLevel=Debug")})
      lines.push_back(l);
    Home.WriteSettings(lines);
    StartKorvelHost(Program, Home, Home.Environment(), Http, Https);
  }
  void TearDown() override {
    if (Program) ExitKorvelHost(*Program, Home);
  }

  ProgramHome Home;
  const uint16_t Http = FreePort(), Https = FreePort();
  std::unique_ptr<ChildProgram> Program;
};

TEST_F(AccessProgram, ClientsOfAnotherUserAreCutOffBeforeTheirRequest) {
  const uid_t other = UnusedUid();
  ASSERT_NE(other, 0u);
  Start();
  EXPECT_EQ(Status(Ask(Http, "GET", "")), 200);  // the user's own client
  const int http = ForeignClient(other, Http, false);
  if (http == kCannotChangeUid) GTEST_SKIP() << "this test cannot change its uid (setresuid needs CAP_SETUID)";
  EXPECT_EQ(http, kRefused);
  EXPECT_EQ(ForeignClient(other, Https, true), kRefused);
  EXPECT_EQ(Status(Ask(Http, "GET", "")), 200);
  const std::string log = Home.LogText();
  EXPECT_NE(log.find("Connection refused: its socket belongs to another user"), std::string::npos) << log;
  EXPECT_NE(log.find("uid " + std::to_string(other)), std::string::npos);
  // Refused before anything was read: no request line of theirs is in the log.
  EXPECT_EQ(log.find("Accepting SSL connection ...\r\n", log.find("uid " + std::to_string(other))), std::string::npos);
}

TEST_F(AccessProgram, TheCheckOfTheUserCanBeTurnedOff) {
  const uid_t other = UnusedUid();
  ASSERT_NE(other, 0u);
  Start({"OwnUserOnly=0"});
  const int http = ForeignClient(other, Http, false);
  if (http == kCannotChangeUid) GTEST_SKIP() << "this test cannot change its uid (setresuid needs CAP_SETUID)";
  EXPECT_EQ(http, kServed);
  EXPECT_EQ(ForeignClient(other, Https, true), kServed);
}

// An object answers only the origin whose command made it; a request without Origin is
// an origin of its own. Any other gets what an unknown object gets (500), Release too.
TEST_F(AccessProgram, ObjectsAnswerOnlyThePageThatMadeThem) {
  Start();
  const auto create = [&](const std::string& origin) {
    const std::string reply =
        Ask(Http, "POST", origin, R"({"ID":"","Plugin":"VEDadiz","Method":"GetProperty","Params":[{"Version":""}]})");
    EXPECT_EQ(Status(reply), 200) << reply;
    return nlohmann::json::parse(Body(reply)).at("ID").get<std::string>();
  };
  const auto command = [](const std::string& id, const std::string& method) {
    return R"({"ID":")" + id + R"(","Method":")" + method + R"(","Params":[{"Version":""}]})";
  };
  const std::string bank = create("http://bank.test");
  const std::string bankOnPort = create("http://bank.test:8080");
  struct TCase {
    const char* Name;
    std::string Origin, ID, Method;
    int Status;
  } cases[] = {
      {"another trusted origin reads", "http://bank2.test", bank, "GetProperty", 500},
      {"another trusted origin releases", "http://bank2.test", bank, "Release", 500},
      {"another scheme", "https://bank.test", bank, "GetProperty", 500},
      {"the same host on another port", "http://bank.test", bankOnPort, "GetProperty", 500},
      {"the page's address without Origin", "Referer: http://bank.test/pay", bank, "GetProperty", 500},
      {"the owner reads", "http://bank.test", bank, "GetProperty", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(Status(Ask(Http, "POST", c.Origin, command(c.ID, c.Method))), c.Status) << c.Name;
  // A local program without Origin is refused by the origin check before the objects.
  EXPECT_EQ(Status(Ask(Http, "POST", "", command(bank, "GetProperty"))), 403);
  // The owner still has its object, and releases it.
  EXPECT_EQ(Status(Ask(Http, "POST", "http://bank.test", command(bank, "Release"))), 200);
  EXPECT_EQ(Status(Ask(Http, "POST", "http://bank.test", command(bank, "GetProperty"))), 500);
  EXPECT_NE(Home.LogText().find("WS_PrepareObject - Object of another origin refused"), std::string::npos);
}

}  // namespace
}  // namespace korvel

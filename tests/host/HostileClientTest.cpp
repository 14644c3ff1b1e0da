// Local clients that try to hold the server: a head that never ends, every connection
// slot taken, bodies larger than the memory the server shares out, and TLS clients that
// offer only weak suites. Real sockets on loopback and the openssl command line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "support/HostTestUtil.h"
#include "host/U_SSLData.h"
#include "host/U_WebServer.h"
#include "platform/Allocator.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// GET "/" answers "hello"; POST "/" answers "got:" + body once the gate is open.
struct GatedRoutes {
  std::promise<void> Open;
  std::shared_future<void> Opened = Open.get_future().share();
  std::atomic<int> Waiting{0};

  std::shared_ptr<TRouteTable> Routes() {
    auto routes = std::make_shared<TRouteTable>();
    routes->AddRoute({"GET"}, [](const std::string&, const std::string&, const std::string&,
                                 std::vector<std::string>& h, std::string& reply, int32_t& result) {
      h.clear();
      reply = "hello";
      result = 200;
    });
    std::shared_future<void> opened = Opened;
    std::atomic<int>* waiting = &Waiting;
    routes->AddRoute({"POST"}, [opened, waiting](const std::string&, const std::string&, const std::string& data,
                                                 std::vector<std::string>& h, std::string& reply, int32_t& result) {
      ++*waiting;
      opened.wait();
      h.clear();
      reply = "got:" + data;
      result = 200;
    });
    return routes;
  }
};

// True when the server has closed the connection (or it broke).
bool ServerClosed(int fd) {
  struct pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(HostileClients, HeadThatNeverEndsIsCutAtTheRequestTimeOut) {
  RecordingLog log;
  GatedRoutes gate;
  TWebServerConfig config;
  config.Routes = gate.Routes();
  config.Log = log.Proc();
  config.Limits.LineTimeoutMs = 3600000;  // every single line arrives in time
  config.Limits.RequestTimeoutMs = 300;
  ThttpDaemon server(config);
  int fd = Connect(server.Port());
  SendRaw(fd, "GET / HTTP/1.1\r\n");
  int lines = 0;
  // A header line now and then, for up to 20 s: the server must end it long before.
  while (lines < 1000 && !ServerClosed(fd)) {
    SendRaw(fd, "X-Slow: " + std::to_string(lines++) + "\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(lines, 1000);
  EXPECT_EQ(ReadAll(fd), "");  // closed without a reply
  close(fd);
}

TEST(HostileClients, WhenEveryConnectionRunsItsRequestNewOnesAreClosed) {
  RecordingLog log;
  GatedRoutes gate;
  TWebServerConfig config;
  config.Routes = gate.Routes();
  config.Log = log.Proc();
  config.Limits.MaxConnections = 1;
  ThttpDaemon server(config);
  int busy = Connect(server.Port());
  SendRaw(busy, "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
  while (gate.Waiting < 1) std::this_thread::yield();

  // No connection waits for its head: nothing may be evicted, the new one is closed.
  EXPECT_EQ(Exchange(server.Port(), "GET /\r\n"), "");
  EXPECT_TRUE(log.Contains("Too many connections (limit 1); connection closed"));
  gate.Open.set_value();
  const std::string reply = ReadAll(busy);
  EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
  EXPECT_EQ(reply.substr(reply.size() - 6), "got:hi");
  close(busy);
}

TEST(HostileClients, BodiesInFlightShareOneBudget) {
  RecordingLog log;
  GatedRoutes gate;
  gate.Open.set_value();
  TWebServerConfig config;
  config.Routes = gate.Routes();
  config.Log = log.Proc();
  config.Limits.BodyBudget = 1000;
  ThttpDaemon server(config);
  auto post = [&](size_t length, const std::string& sent) {
    return "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + sent;
  };

  // Over the whole budget: 503 at once, without the body being sent at all.
  int big = Connect(server.Port());
  SendRaw(big, post(2000, ""));
  EXPECT_EQ(StatusLine(ReadAll(big)), "HTTP/1.0 503 Service Unavailable");
  close(big);
  EXPECT_TRUE(log.Contains("over the budget of bodies in flight (1000 bytes); answered 503"));

  // A body of 800 bytes on its way holds 800 of the 1000: 300 more do not fit. The test
  // waits until the holder's reservation is in place; a probe sent earlier could take its
  // bytes first and turn the holder away instead.
  const auto& threads = server.Threads();
  auto waitForBudget = [&](uint64_t bytes) {
    for (int i = 0; i < 60000 && threads->BodyBytesInFlight() != bytes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return threads->BodyBytesInFlight();
  };
  int holder = Connect(server.Port());
  SendRaw(holder, post(800, std::string(100, 'a')));
  ASSERT_EQ(waitForBudget(800), 800u);
  std::string small(300, 'b');
  std::string reply = Exchange(server.Port(), post(300, small));
  EXPECT_EQ(StatusLine(reply), "HTTP/1.0 503 Service Unavailable");

  // The holder finishes; its bytes go back to the budget.
  SendRaw(holder, std::string(700, 'a'));
  EXPECT_EQ(StatusLine(ReadAll(holder)), "HTTP/1.0 200 OK");
  close(holder);
  ASSERT_EQ(waitForBudget(0), 0u);
  reply = Exchange(server.Port(), post(300, small));
  EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
  EXPECT_EQ(reply.substr(reply.size() - 304), "got:" + small);
}

// Each body counts with the memory its handler may take at its peak: with a factor of 3,
// four bodies of 100 bytes fill a budget of 1200 while their handlers run, and a fifth is
// refused at once, before its body is read.
TEST(HostileClients, BodiesCountWithTheirPeakFactor) {
  RecordingLog log;
  GatedRoutes gate;
  TWebServerConfig config;
  config.Routes = gate.Routes();
  config.Log = log.Proc();
  config.Limits.BodyBudget = 1200;
  config.Limits.BodyPeakFactor = 3;
  ThttpDaemon server(config);
  const std::string body(100, 'm');
  const std::string request = "POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\n" + body;
  std::vector<int> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(Connect(server.Port()));
    SendRaw(running.back(), request);
  }
  for (int i = 0; i < 60000 && gate.Waiting < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(gate.Waiting, 4);
  EXPECT_EQ(server.Threads()->BodyBytesInFlight(), 1200u);

  int fifth = Connect(server.Port());
  SendRaw(fifth, "POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\n");
  EXPECT_EQ(StatusLine(ReadAll(fifth)), "HTTP/1.0 503 Service Unavailable");
  close(fifth);
  EXPECT_EQ(gate.Waiting, 4);

  gate.Open.set_value();
  for (int fd : running) {
    const std::string reply = ReadAll(fd);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
    EXPECT_EQ(reply.substr(reply.size() - 104), "got:" + body);
    close(fd);
  }
}

// Once a handler knows what its request needs it takes the rest of the budget: with room
// for four bodies and two rests, four requests at once whose handlers each want two more
// bodies' worth give two that run (held at the gate) and two answered 503 at once without
// running, whatever order they come in; the budget is whole again when they are done.
TEST(HostileClients, TheRestOfARequestsMemoryIsTakenOnceItIsKnown) {
  RecordingLog log;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> ran{0};
  auto routes = std::make_shared<TRouteTable>();
  routes->AddRoute({"POST"}, [&](const std::string&, const std::string&, const std::string& data,
                                 std::vector<std::string>& h, std::string& reply, int32_t& result) {
    h.clear();
    if (!ReserveRequestMemory(2 * data.size())) {
      result = 503;
      return;
    }
    ++ran;
    opened.wait();
    reply = "ran";
    result = 200;
  });
  const size_t body = 1000;
  TWebServerConfig config;
  config.Routes = routes;
  config.Log = log.Proc();
  config.Limits.BodyBudget = 8 * body;
  ThttpDaemon server(config);
  const std::string request = "POST / HTTP/1.0\r\nContent-Length: 1000\r\n\r\n" + std::string(body, 'r');
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(Connect(server.Port()));
    SendRaw(fds.back(), request);
  }
  // The two refused answer while the two that run still wait at the gate.
  std::vector<int> running;
  const std::vector<int> refused = AwaitReadable(fds, 2, running);
  ASSERT_EQ(refused.size(), 2u);
  for (int fd : refused) {
    EXPECT_EQ(StatusLine(ReadAll(fd)), "HTTP/1.0 503 Service Unavailable");
    close(fd);
  }
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(server.Threads()->BodyBytesInFlight(), 6 * body);  // two bodies and their rests
  EXPECT_TRUE(log.Contains("The command needs 2000 more bytes than the budget of bodies in flight (8000 bytes) has left"));
  open.set_value();
  for (int fd : running) {
    const std::string reply = ReadAll(fd);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
    EXPECT_EQ(reply.substr(reply.size() - 3), "ran");
    close(fd);
  }
  EXPECT_EQ(ran, 2);
  for (int i = 0; i < 60000 && server.Threads()->BodyBytesInFlight() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(server.Threads()->BodyBytesInFlight(), 0u);
}

// A large body's buffer is kept for the next request and a shorter body lands in it: the
// handler sees exactly the bytes of its own request, never the rest of the longer one
// behind them; and the kept buffer counts in the budget until a request needs the room.
TEST(HostileClients, AKeptBodyBufferShowsOnlyTheNewRequestsBytes) {
  RecordingLog log;
  std::mutex lock;
  std::vector<std::string> seen;
  auto routes = std::make_shared<TRouteTable>();
  routes->AddRoute({"POST"}, [&](const std::string&, const std::string&, const std::string& data,
                                 std::vector<std::string>& h, std::string& reply, int32_t& result) {
    h.clear();
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(data);  // the body stays the server's: it is kept afterwards
    reply = std::to_string(data.size());
    result = 200;
  });
  const size_t mb = size_t(1) << 20;
  TWebServerConfig config;
  config.Routes = routes;
  config.Log = log.Proc();
  config.Limits.BodyBudget = 8 * mb;
  ThttpDaemon server(config);
  auto post = [&](const std::string& body) {
    return Exchange(server.Port(), "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::string longBody = std::string(2 * mb - 7, 'L') + "-the-end";
  EXPECT_EQ(StatusLine(post(longBody)), "HTTP/1.0 200 OK");
  // Kept: it counts in the budget now.
  for (int i = 0; i < 60000 && server.Threads()->KeptBufferCount() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(server.Threads()->KeptBufferCount(), 1u);
  EXPECT_GE(server.Threads()->BodyBytesInFlight(), longBody.size());

  struct Case {
    const char* Name;
    std::string Body;
  };
  const Case cases[] = {
      {"shorter body in the kept buffer", std::string(mb + mb / 2, 's')},
      {"the long body's own start, cut short", longBody.substr(0, mb + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string reply = post(c.Body);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.0 200 OK");
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), std::to_string(c.Body.size()));
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().size(), c.Body.size());
    EXPECT_TRUE(seen.back() == c.Body);
  }
  // Each of them took the one kept buffer and gave it back.
  EXPECT_EQ(server.Threads()->KeptBufferCount(), 1u);
  // A body that needs the budget the kept buffers hold gets it: they are given up first.
  const std::string big(7 * mb, 'B');
  EXPECT_EQ(StatusLine(post(big)), "HTTP/1.0 200 OK");
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(seen.back() == big);
  }
}

// A large buffer a command lets go (an object's document replaced by the request's) is
// given to the server through the program's buffer sink: it is kept, counted in the body
// budget, when it fits beside the bodies in flight, and the next body lands in it; one
// over the budget, and one given outside a request, is freed.
TEST(HostileClients, BuffersGivenBackByACommandAreKeptWithinTheBudget) {
  RecordingLog log;
  const size_t mb = size_t(1) << 20;
  std::mutex lock;
  std::string lastBody;
  size_t giveBack = 0;  // the size of the buffer the next request's handler lets go
  auto routes = std::make_shared<TRouteTable>();
  routes->AddRoute({"POST"}, [&](const std::string&, const std::string&, const std::string& data,
                                 std::vector<std::string>& h, std::string& reply, int32_t& result) {
    h.clear();
    std::lock_guard<std::mutex> guard(lock);
    lastBody = data;
    if (giveBack) platform::GiveBackBuffer(std::string(giveBack, 'D'));
    reply = "ok";
    result = 200;
  });
  platform::SetBufferSink(&KeepRequestBuffer);
  struct TUnset {
    ~TUnset() { platform::SetBufferSink(nullptr); }
  } unset;
  TWebServerConfig config;
  config.Routes = routes;
  config.Log = log.Proc();
  config.Limits.BodyBudget = 8 * mb;
  ThttpDaemon server(config);
  auto post = [&](size_t GiveBack, const std::string& body) {
    {
      std::lock_guard<std::mutex> guard(lock);
      giveBack = GiveBack;
    }
    return StatusLine(Exchange(server.Port(), "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                                                  "\r\n\r\n" + body));
  };
  auto keptAfter = [&](size_t Count) {
    for (int i = 0; i < 60000 && server.Threads()->KeptBufferCount() != Count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server.Threads()->KeptBufferCount();
  };
  // The small body is no large buffer; the handler's 3 MiB document is kept.
  EXPECT_EQ(post(3 * mb, "small"), "HTTP/1.0 200 OK");
  EXPECT_EQ(keptAfter(1), 1u);
  EXPECT_GE(server.Threads()->BodyBytesInFlight(), 3 * mb);
  // A body of its size lands in it and sees only its own bytes.
  const std::string body(3 * mb - 11, 'n');
  EXPECT_EQ(post(0, body), "HTTP/1.0 200 OK");
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_TRUE(lastBody == body);
  }
  // One larger than the budget is not kept (once the idle kept buffers have gone back).
  EXPECT_EQ(keptAfter(0), 0u);
  EXPECT_EQ(post(9 * mb, "small"), "HTTP/1.0 200 OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.Threads()->KeptBufferCount(), 0u);
  // Outside a request nothing keeps it.
  platform::GiveBackBuffer(std::string(2 * mb, 'o'));
  EXPECT_EQ(server.Threads()->KeptBufferCount(), 0u);
}

TEST(HostileClients, Tls12OffersOnlyForwardSecretAeadSuites) {
  TempDir dir;
  TSSLFiles files{dir.Path() + "/tls/ca.pem", dir.Path() + "/tls/server.pem", dir.Path() + "/tls/server.key"};
  RecordingLog log;
  auto data = std::make_shared<TSSLData>(files, log.Proc());
  ASSERT_TRUE(data->PrepareSSLData());
  GatedRoutes gate;
  TWebServerConfig config;
  config.Routes = gate.Routes();
  config.Log = log.Proc();
  TsslDaemon server(config, data);
  ASSERT_TRUE(server.Listening());
  const std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) + " ";
  struct Case {
    const char* Name;
    std::string Options;
    bool Accepted;
  };
  const Case cases[] = {
      {"static RSA key exchange, CBC with SHA-1", "-tls1_2 -cipher AES128-SHA", false},
      {"static RSA key exchange, AEAD", "-tls1_2 -cipher AES256-GCM-SHA384", false},
      {"forward secret, CBC with SHA-1", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA", false},
      {"forward secret, CBC with SHA-256", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", false},
      {"forward secret AEAD", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
      {"forward secret ChaCha20", "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
      {"TLS 1.3", "-tls1_3", true},
  };
  for (const auto& c : cases) {
    std::string out;
    const int rc = RunCommand(connect + c.Options + " </dev/null", out);
    EXPECT_EQ(rc == 0, c.Accepted) << c.Name << "\n" << out;
    if (c.Accepted) {
      EXPECT_EQ(out.find("Cipher is (NONE)"), std::string::npos) << c.Name << "\n" << out;
    }
  }
}

}  // namespace

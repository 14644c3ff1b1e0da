// Commands per second and latency of "GetProperty Version" and of a demo-engine "Sign" of
// 1 KB through the local HTTP server with 1, 8 and 64 concurrent clients, against a minimal loopback responder that accepts,
// reads the request, writes a fixed reply and closes, measured in the same run. Each client
// opens one connection per command, as pages do (no keep-alive). The last line gives the
// ratio of the host's throughput to the responder's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/DbugIntf.h"
#include "common/Qn_MimeCode.h"
#include "crypto/CrParams.h"
#include "crypto/CryptoConnector.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "crypto/RCPExecutor.h"
#include "crypto/U_STConnector.h"
#include "crypto/U_TokenConnector.h"
#include "host/U_HostIntf_Objects.h"
#include "host/U_PluginHost.h"
#include "objects/QnPluginLogerBase.h"
#include "objects/SystemParentObject.h"
#include "objects/U_Settings.h"

using namespace korvel;
using TClock = std::chrono::steady_clock;

namespace {

class TBenchScript : public TSystemParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("BenchScript")
 public:
  using TSystemParentObject::TSystemParentObject;
};

const TClassInfo& TBenchScript::StaticClassInfo() {
  static const TClassInfo info("TBenchScript", &TSystemParentObject::StaticClassInfo());
  return info;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINTR) throw std::runtime_error("connect failed");
  }
  return fd;
}

void SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<size_t>(n);
  }
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string Exchange(uint16_t port, const std::string& request) {
  int fd = Connect(port);
  SendAll(fd, request);
  std::string reply = ReadAll(fd);
  close(fd);
  return reply;
}

std::string Post(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: korvel.localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Accepts, reads one request (headers and Content-Length body), replies, closes.
class TResponder {
 public:
  TResponder() {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(FSocket, SOMAXCONN) != 0)
      throw std::runtime_error("responder bind failed");
    socklen_t len = sizeof(addr);
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TResponder() {
    FStop = true;
    shutdown(FSocket, SHUT_RDWR);
    FThread.join();
    close(FSocket);
  }
  uint16_t Port() const { return FPort; }

 private:
  void Run() {
    const std::string body = R"({"ID":"{00000000-0000-0000-0000-000000000000}","Plugin":"TwsPluginObject",)"
                             R"("Method":"GetProperty","Result":"1.0.0.0"})";
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    while (!FStop) {
      int fd = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string in;
      char buf[8192];
      size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          need = end + 4 + (cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10));
        }
      }
      SendAll(fd, reply);
      close(fd);
    }
  }
  int FSocket = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

struct TResult {
  double PerSecond = 0;
  double P50Us = 0;
  double P99Us = 0;
};

// Clients each send Count requests, one connection per request.
TResult Measure(uint16_t port, int clients, int count, const std::vector<std::string>& requests) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> failures{0};
  auto start = TClock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(static_cast<size_t>(count));
      const std::string& request = requests[static_cast<size_t>(c) % requests.size()];
      for (int i = 0; i < count; ++i) {
        auto t0 = TClock::now();
        std::string reply = Exchange(port, request);
        mine.push_back(std::chrono::duration<double, std::micro>(TClock::now() - t0).count());
        if (reply.rfind("HTTP/1.0 200", 0) != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (failures) std::fprintf(stderr, "%d requests failed\n", failures.load());
  TResult r;
  r.PerSecond = static_cast<double>(all.size()) / seconds;
  r.P50Us = all[all.size() / 2];
  r.P99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

}  // namespace

int main() {
  char folder[] = "/tmp/korvel-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  TQnPluginLogerBase::SetSettingsFileNameOverride(std::string(folder) + "/korvelhost.ini");
  RegisterObjectClass<TBenchScript>();
  StartRCPExecutorUnit();
  StartDbugIntfUnit();
  StartCryptoConnectorUnit();
  StartCrLibCnctrUnit();
  StartTokenConnectorUnit();
  StartSTConnectorUnit();
  StartCrParamsUnit();
  StartSettingsUnit();
  HostSettings()->HTTPSettings.SetPort(0);
  HostSettings()->HTTPSSettings.SetPort(0);
  StartHostIntfObjectsUnit();

  TPluginHostOptions options;
  options.SSLFiles = {std::string(folder) + "/ca.pem", std::string(folder) + "/server.pem",
                      std::string(folder) + "/server.key"};
  TPluginHost* host = CreatePluginHost(options);
  auto routes = std::make_shared<TRouteTable>();
  routes->AddRoute({"POST"}, [](const std::string&, const std::string&, const std::string& data,
                                std::vector<std::string>& headers, std::string& reply, int32_t& result) {
    headers.clear();
    if (PluginHost()->ProcessCommand(data, reply)) result = 200;
  });
  host->SetRoutes(routes);
  if (!host->Start()) return 1;
  const uint16_t port = host->HTTPPort();

  // One live object per client slot (commands on one object run one after the other).
  const int kMaxClients = 64;
  std::vector<std::string> requests;
  for (int i = 0; i < kMaxClients; ++i) {
    std::string created = Exchange(
        port, Post(R"({"ID":"","Plugin":"BenchScript","Method":"GetProperty","Params":[{"Version":""}]})"));
    auto pos = created.find("\"ID\":\"");
    if (pos == std::string::npos) return 1;
    std::string id = created.substr(pos + 6, 38);
    requests.push_back(Post(R"({"ID":")" + id + R"(","Method":"GetProperty","Params":[{"Version":""}]})"));
  }

  // The same for the crypto-provider object with a demo sign configuration: Sign of 1 KB.
  const std::string data = EncodeMimeString(std::string(1024, 'k'));
  std::vector<std::string> signRequests;
  for (int i = 0; i < kMaxClients; ++i) {
    std::string created = Exchange(
        port, Post(R"({"ID":"","Plugin":"ZIZazovaVurevaRazazari","Method":"SetProperty","Params":[{"XMLCryptoParamsData":)"
                   R"("<Signs><Sign UID=\"BENCH\" Engine=\"DemoSign\" DemoSign=\"1\"/></Signs>"}]})"));
    auto pos = created.find("\"ID\":\"");
    if (pos == std::string::npos) return 1;
    std::string id = created.substr(pos + 6, 38);
    Exchange(port, Post(R"({"ID":")" + id + R"(","Method":"SetProperty","Params":[{"AskQuestionOnSign":"0"}]})"));
    signRequests.push_back(Post(R"({"ID":")" + id + R"(","Method":"Sign","Params":[{"Data":")" + data + R"("}]})"));
  }
  if (Exchange(port, signRequests[0]).find("\"Result\":\"True\"") == std::string::npos) {
    std::fprintf(stderr, "the demo engine did not sign\n");
    return 1;
  }

  TResponder responder;
  const int kTotal = 3200;
  std::string ratios;
  std::printf("%-16s %8s %14s %10s %10s\n", "server", "clients", "commands/s", "p50 us", "p99 us");
  for (const auto& [name, list] : {std::pair{"GetProperty", &requests}, std::pair{"Sign 1 KB", &signRequests}}) {
    ratios += std::string(ratios.empty() ? "" : "; ") + name + ":";
    for (int clients : {1, 8, 64}) {
      const int count = kTotal / clients;
      Measure(port, clients, std::max(1, count / 10), *list);  // warm-up
      TResult h = Measure(port, clients, count, *list);
      TResult f = Measure(responder.Port(), clients, count, *list);
      std::printf("%-16s %8d %14.0f %10.0f %10.0f\n", (std::string("host ") + name).c_str(), clients, h.PerSecond,
                  h.P50Us, h.P99Us);
      std::printf("%-16s %8d %14.0f %10.0f %10.0f\n", "responder", clients, f.PerSecond, f.P50Us, f.P99Us);
      char buf[64];
      std::snprintf(buf, sizeof(buf), " %d clients %.3f", clients, h.PerSecond / f.PerSecond);
      ratios += buf;
    }
  }
  FreePluginHost();
  StopHostIntfObjectsUnit();
  StopCrParamsUnit();
  StopSTConnectorUnit();
  StopTokenConnectorUnit();
  StopCrLibCnctrUnit();
  StopCryptoConnectorUnit();
  StopDbugIntfUnit();
  StopRCPExecutorUnit();
  std::filesystem::remove_all(folder);
  std::printf("ratio host/responder commands per second: %s\n", ratios.c_str());
  return 0;
}

// Commands per second and latency of "GetProperty Version" and of a demo-engine "Sign" of
// 1 KB through the local HTTP server with 1, 8 and 64 concurrent clients, against a minimal loopback responder that accepts,
// reads the request, writes a fixed reply and closes, measured in the same run. Each client
// opens one connection per command, as pages do (no keep-alive). The last line gives the
// ratio of the host's throughput to the responder's.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "BenchNet.h"
#include "common/DbugIntf.h"
#include "common/Qn_MimeCode.h"
#include "crypto/CrParams.h"
#include "crypto/CryptoConnector.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "crypto/RCPExecutor.h"
#include "crypto/U_STConnector.h"
#include "crypto/U_TokenConnector.h"

using namespace korvel;
using namespace korvel::bench;

namespace {

}  // namespace

int main() {
  StartRCPExecutorUnit();
  StartDbugIntfUnit();
  StartCryptoConnectorUnit();
  StartCrLibCnctrUnit();
  StartTokenConnectorUnit();
  StartSTConnectorUnit();
  StartCrParamsUnit();
  std::string ratios;
  {
  TBenchHost host;
  if (!host.Started()) return 1;
  const uint16_t port = host.HttpPort();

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
  std::printf("%-16s %8s %14s %10s %10s\n", "server", "clients", "commands/s", "p50 us", "p99 us");
  for (const auto& [name, list] : {std::pair{"GetProperty", &requests}, std::pair{"Sign 1 KB", &signRequests}}) {
    ratios += std::string(ratios.empty() ? "" : "; ") + name + ":";
    for (int clients : {1, 8, 64}) {
      const int count = kTotal / clients;
      const auto run = [&](uint16_t target, int n) {
        return Measure(clients, n, [&, target](int c, int) {
          const std::string& request = (*list)[static_cast<size_t>(c) % list->size()];
          return Exchange(target, request).rfind("HTTP/1.0 200", 0) == 0;
        });
      };
      run(port, std::max(1, count / 10));  // warm-up
      TResult h = run(port, count);
      TResult f = run(responder.Port(), count);
      if (h.Failures + f.Failures) std::fprintf(stderr, "%d requests failed\n", h.Failures + f.Failures);
      std::printf("%-16s %8d %14.0f %10.0f %10.0f\n", (std::string("host ") + name).c_str(), clients, h.PerSecond,
                  h.P50Us, h.P99Us);
      std::printf("%-16s %8d %14.0f %10.0f %10.0f\n", "responder", clients, f.PerSecond, f.P50Us, f.P99Us);
      char buf[64];
      std::snprintf(buf, sizeof(buf), " %d clients %.3f", clients, h.PerSecond / f.PerSecond);
      ratios += buf;
    }
  }
  }
  StopCrParamsUnit();
  StopSTConnectorUnit();
  StopTokenConnectorUnit();
  StopCrLibCnctrUnit();
  StopCryptoConnectorUnit();
  StopDbugIntfUnit();
  StopRCPExecutorUnit();
  std::printf("ratio host/responder commands per second: %s\n", ratios.c_str());
  return 0;
}

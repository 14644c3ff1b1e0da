// Cheap commands through the real program: "GetProperty Version" of the tools object over
// HTTP with 1, 8 and 64 concurrent clients, one connection per command as pages send them,
// against a bare responder with 8 threads (accept, read head and body, fixed reply,
// close) driven by the same clients in the same run. One line per figure with its ratio
// (the goal: at least 0.5).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "BenchNet.h"

using namespace korvel::bench;

int main() {
  TBenchHost host;
  if (!host.Started()) {
    std::fprintf(stderr, "bench_commands: korvelhost did not start\n");
    return 1;
  }
  const uint16_t port = host.HttpPort();
  // One live object per client (commands on one object run one after the other).
  const int kMaxClients = 64;
  std::vector<std::string> requests;
  for (int i = 0; i < kMaxClients; ++i) {
    requests.push_back(VersionRequest(Exchange(port, NewToolsObjectRequest())));
    if (requests.back().empty()) {
      std::fprintf(stderr, "bench_commands: no tools object\n");
      return 1;
    }
  }
  TResponder responder(8);
  const int kTotal = 6400;
  for (int clients : {1, 8, 64}) {
    const int count = kTotal / clients;
    const auto run = [&](uint16_t target, int n) {
      return Measure(clients, n, [&, target](int c, int) {
        return Exchange(target, requests[static_cast<size_t>(c)]).rfind("HTTP/1.0 200", 0) == 0;
      });
    };
    run(port, std::max(1, count / 10));  // warm-up
    const TResult h = run(port, count);
    const TResult f = run(responder.Port(), count);
    if (h.Failures + f.Failures) std::fprintf(stderr, "bench_commands: %d requests failed\n", h.Failures + f.Failures);
    std::printf("RESULT|GetProperty, %d clients|%.0f/s|responder %.0f/s|%.3f\n", clients, h.PerSecond, f.PerSecond,
                h.PerSecond / f.PerSecond);
  }
  return 0;
}

// Commands per second over HTTPS as a browser sends them: one connection per command, each
// resuming the TLS session of the one before. The floor is a bare TLS responder with the
// same certificate, key and session cache that accepts, reads one request, writes a fixed
// reply and closes, measured in the same run with the same clients. The last line gives the
// ratio of the host's throughput to the responder's (the goal: at least 0.5).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "BenchNet.h"

using namespace korvel::bench;

namespace {

// A server context like the host's: its certificate chain and key, a server session cache
// and tickets (the library's defaults).
SSL_CTX* ResponderContext(const std::string& Folder) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  static const unsigned char kContext[] = "bench";
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, (Folder + "/server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (Folder + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_set_session_id_context(ctx, kContext, sizeof(kContext) - 1) != 1) {
    ERR_print_errors_fp(stderr);
    return nullptr;
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  return ctx;
}

}  // namespace

int main() {
  TBenchHost host;
  if (!host.Started() || host.HttpsPort() == 0) {
    std::fprintf(stderr, "the host did not start its HTTPS server\n");
    return 1;
  }
  const uint16_t port = host.HttpsPort();
  SSL_CTX* serverCtx = ResponderContext(host.Folder());
  if (!serverCtx) return 1;

  const int kMaxClients = 8;
  // One object per client (commands on one object run one after the other).
  std::vector<std::string> requests;
  {
    TTlsClient client;
    for (int i = 0; i < kMaxClients; ++i) {
      const std::string created = client.Exchange(
          port, Post(R"({"ID":"","Plugin":"BenchScript","Method":"GetProperty","Params":[{"Version":""}]})"));
      const auto pos = created.find("\"ID\":\"");
      if (pos == std::string::npos) {
        std::fprintf(stderr, "no object: %.200s\n", created.c_str());
        return 1;
      }
      requests.push_back(
          Post(R"({"ID":")" + created.substr(pos + 6, 38) + R"(","Method":"GetProperty","Params":[{"Version":""}]})"));
    }
  }

  std::string ratios;
  {
    TResponder responder(kMaxClients, serverCtx);
    std::printf("%-10s %8s %14s %10s %10s %9s\n", "server", "clients", "commands/s", "p50 us", "p99 us", "resumed");
    for (int clients : {1, 8}) {
      const int count = 2400 / clients;
      const auto run = [&](uint16_t target, int n, const char* name) {
        std::vector<std::unique_ptr<TTlsClient>> tls;
        for (int c = 0; c < clients; ++c) tls.push_back(std::make_unique<TTlsClient>());
        TResult r = Measure(clients, n, [&](int c, int) {
          const std::string reply =
              tls[static_cast<size_t>(c)]->Exchange(target, requests[static_cast<size_t>(c) % requests.size()]);
          return reply.rfind("HTTP/1.0 200", 0) == 0;
        });
        int made = 0, resumed = 0;
        for (auto& t : tls) made += t->Made(), resumed += t->Resumed();
        if (name)
          std::printf("%-10s %8d %14.0f %10.0f %10.0f %8.0f%%\n", name, clients, r.PerSecond, r.P50Us, r.P99Us,
                      made ? 100.0 * resumed / made : 0.0);
        if (r.Failures) std::fprintf(stderr, "%s: %d commands failed\n", name ? name : "warm-up", r.Failures);
        return r;
      };
      run(port, std::max(1, count / 10), nullptr);
      const TResult h = run(port, count, "host");
      const TResult f = run(responder.Port(), count, "responder");
      char buf[64];
      std::snprintf(buf, sizeof(buf), "%s%d clients %.3f", ratios.empty() ? "" : " ", clients,
                    f.PerSecond > 0 ? h.PerSecond / f.PerSecond : 0.0);
      ratios += buf;
    }
  }
  SSL_CTX_free(serverCtx);
  std::printf("bench_tls: host/responder commands per second %s (goal >= 0.5)\n", ratios.c_str());
  return 0;
}

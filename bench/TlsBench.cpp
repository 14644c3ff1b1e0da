// Cheap commands over HTTPS through the real program, one connection per command: with a
// full handshake every time, and resuming the session of the one before as browsers do.
// The floor is a bare TLS responder with the program's own certificate and key and a
// session cache (accept, handshake, read one request, fixed reply, close), driven by the
// same clients in the same run. One line per figure with its ratio.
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
SSL_CTX* ResponderContext(const std::string& Folder) {  // the program's TLS folder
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
  if (!host.Started()) {
    std::fprintf(stderr, "bench_tls: korvelhost did not start\n");
    return 1;
  }
  const uint16_t port = host.HttpsPort();
  SSL_CTX* serverCtx = ResponderContext(host.TlsFolder());
  if (!serverCtx) return 1;
  const int kMaxClients = 8;
  std::vector<std::string> requests;
  {
    TTlsClient client;
    for (int i = 0; i < kMaxClients; ++i) {
      requests.push_back(VersionRequest(client.Exchange(port, NewToolsObjectRequest())));
      if (requests.back().empty()) {
        std::fprintf(stderr, "bench_tls: no tools object\n");
        return 1;
      }
    }
  }
  {
    TResponder responder(kMaxClients, serverCtx);
    for (bool resume : {false, true}) {
      for (int clients : {1, 8}) {
        const int count = (resume ? 2400 : 800) / clients;
        const auto run = [&](uint16_t target, int n) {
          std::vector<std::unique_ptr<TTlsClient>> tls;
          for (int c = 0; c < clients; ++c) tls.push_back(std::make_unique<TTlsClient>(resume));
          return Measure(clients, n, [&](int c, int) {
            return tls[static_cast<size_t>(c)]->Exchange(target, requests[static_cast<size_t>(c)]).rfind("HTTP/1.0 200", 0) == 0;
          });
        };
        run(port, std::max(1, count / 10));
        const TResult h = run(port, count);
        const TResult f = run(responder.Port(), count);
        if (h.Failures + f.Failures) std::fprintf(stderr, "bench_tls: %d commands failed\n", h.Failures + f.Failures);
        std::printf("RESULT|GetProperty over TLS, %s, %d clients|%.0f/s|TLS responder %.0f/s|%.3f\n",
                    resume ? "resumed" : "full handshakes", clients, h.PerSecond, f.PerSecond,
                    f.PerSecond > 0 ? h.PerSecond / f.PerSecond : 0.0);
      }
    }
  }
  SSL_CTX_free(serverCtx);
  return 0;
}

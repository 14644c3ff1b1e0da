#pragma once
// The local server of the benchmarks: settings in a temporary folder, HTTP and HTTPS on free
// loopback ports, POST bodies run as commands, and "BenchScript", a plain script object
// whose GetProperty Version is the cheapest command there is. Units the measured objects
// need are started by the caller before, and stopped after, this host.
#include <cstdint>
#include <string>

namespace korvel::bench {

class TBenchHost {
 public:
  TBenchHost();
  ~TBenchHost();
  TBenchHost(const TBenchHost&) = delete;
  TBenchHost& operator=(const TBenchHost&) = delete;
  bool Started() const { return FStarted; }
  uint16_t HttpPort() const;
  uint16_t HttpsPort() const;
  // The temporary folder: settings, and the TLS files as ca.pem, server.pem, server.key.
  const std::string& Folder() const { return FFolder; }

 private:
  std::string FFolder;
  bool FStarted = false;
};

}  // namespace korvel::bench

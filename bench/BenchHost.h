#pragma once
// The program under measure: the built korvelhost started as a process of its own in a
// temporary home (settings, TLS files, key folders), on two ports below the kernel's
// ephemeral range, offscreen. The benchmark waits until both ports listen (read from the
// kernel's socket table, never by connecting) and ends the process when done.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace korvel::bench {

class TBenchHost {
 public:
  // Env: more variables for the program (KORVEL_CAPI_HOME ...); BodyBudget and
  // KeptDataBudget: the settings of those names (what the objects keep between commands
  // is not what most benchmarks measure: by default its limit stands far above any of
  // their documents).
  explicit TBenchHost(const std::map<std::string, std::string>& Env = {}, uint64_t BodyBudget = uint64_t(8) << 30,
                      uint64_t KeptDataBudget = uint64_t(64) << 30);
  ~TBenchHost();  // ends the program and removes the home
  TBenchHost(const TBenchHost&) = delete;
  TBenchHost& operator=(const TBenchHost&) = delete;
  bool Started() const { return FStarted; }
  uint16_t HttpPort() const { return FHttpPort; }
  uint16_t HttpsPort() const { return FHttpsPort; }
  pid_t Pid() const { return FPid; }
  // The temporary home; the program's TLS files are in TlsFolder() as ca.pem,
  // server.pem and server.key.
  const std::string& Folder() const { return FFolder; }
  std::string TlsFolder() const;
  // The user's key folder in the home (made, owner only): a page's file names are taken
  // there, so the files a sign configuration names are written there.
  std::string KeyFolder() const;
  // The program's resident set and its high-water mark in kB; ResetPeak sets the mark to
  // the present size.
  long ResidentKB() const;
  long PeakKB() const;
  void ResetPeak() const;
  // The program's CPU time so far, user and system, in ms (its process CPU clock).
  double CpuMs() const;
  // The page faults the program has taken so far that needed no reading from a file (the
  // kernel's minor faults): each maps a fresh page, 4 KiB or a huge one.
  long MinorFaults() const;

 private:
  std::string FFolder;
  pid_t FPid = -1;
  uint16_t FHttpPort = 0, FHttpsPort = 0;
  bool FStarted = false;
};

// A process's CPU time so far, user and system, in ms: its CPU clock, which counts in
// nanoseconds what all its threads ran, those that have ended included.
double ProcessCpuMs(pid_t Pid);

// A port below the ephemeral range that nothing listens on now.
uint16_t UnusedPort();
// True when something listens on 127.0.0.1:Port (the kernel's table of TCP sockets).
bool PortListening(uint16_t Port);

}  // namespace korvel::bench

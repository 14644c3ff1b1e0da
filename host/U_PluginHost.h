#pragma once
// The plug-in host: starts and stops the local HTTP and HTTPS listeners, starts and shuts
// down the command layer, runs one JSON command, and composes the status text.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/U_HostIntf_Objects.h"
#include "host/U_SSLData.h"
#include "host/U_WebServer.h"
#include "objects/QnPluginLogerBase.h"

namespace korvel {

class THostSettings;

// The most memory a command takes at its peak, per byte of its request body, the body
// included: 1 for commands that only read it; 2 for a property set or a Base64 method
// (the body decoded or encoded in its own buffer, beside the result); 4 for setting the
// XML crypto parameters (the text kept and its parsed document); 3 for decoding Base64
// to text, for an encryption or decryption (the engine's work and result buffers) and
// for any method not named here. A reply counts on its own (ReserveReplyMemory). The body budget counts the body once at its head (its reception) and
// the rest of this factor once the command is parsed.
uint32_t CommandPeakFactor(const TwsCommand& Command);

// What a host is made with. The defaults are the program's: the process-wide settings,
// the TLS files under the configuration folder and the fixed host name.
struct TPluginHostOptions {
  std::shared_ptr<THostSettings> Settings;  // nothing: HostSettings()
  TSSLFiles SSLFiles = DefaultSSLFiles();
  std::string HostName;                     // empty: the fixed host name
  TWebServerLimits Limits;
};

class TPluginHost : public TTraceSender {
 public:
  explicit TPluginHost(TPluginHostOptions Options = {});
  ~TPluginHost() override;  // stops the host, then ends the connection threads
  TPluginHost(const TPluginHost&) = delete;
  TPluginHost& operator=(const TPluginHost&) = delete;

  std::string ClassName() const override { return "TPluginHost"; }

  // Starts the command layer and both listeners; true when both listeners were made now
  // (a port that cannot be bound is only logged). False when already running.
  bool Start();
  // Stops both listeners, shuts the sockets of running connections (their blocked reads
  // end at once) and shuts the command layer down. Nothing when stopped.
  void Stop();
  bool IsRunning() const;
  // One JSON command from the page of Origin (empty without a page); false when no reply
  // could be made.
  // Admit as for WS_InternalExecute.
  bool ProcessCommand(std::string Command, std::string& Reply, const std::string& Origin = {},
                      const std::function<bool(const TwsCommand&)>& Admit = {});
  // The same with the reply in parts (WS_ExecuteCommand).
  TCommandOutcome ProcessCommand(std::string Command, TwsReply& Reply, const std::string& Origin,
                                 const std::function<bool(const TwsCommand&)>& Admit);
  // The lines of the status page and the tray form.
  std::string GetStatusText();

  // The routes the listeners serve; set before Start (routes made later take effect at
  // the next Start).
  void SetRoutes(std::shared_ptr<const TRouteTable> Routes);
  // The connection threads of both listeners.
  const std::shared_ptr<TServerThreads>& ServerThreads() const { return FThreads; }
  // The bound ports; 0 while stopped or when the port could not be bound.
  uint16_t HTTPPort() const;
  uint16_t HTTPSPort() const;

 private:
  THostLogProc LogProc();
  THostSettings& Settings() const;

  TPluginHostOptions FOptions;
  mutable std::recursive_mutex FLock;  // Start and Stop
  std::shared_ptr<const TRouteTable> FRoutes;
  std::shared_ptr<TServerThreads> FThreads;
  std::shared_ptr<TSSLData> FSSLData;
  std::unique_ptr<ThttpDaemon> FHTTP;
  std::unique_ptr<TsslDaemon> FHTTPS;
};

// The one plug-in host of the program: made by the tray form, freed at program end.
TPluginHost* PluginHost();
// Makes the one host (frees an earlier one first) and answers it.
TPluginHost* CreatePluginHost(TPluginHostOptions Options = {});
// Stops and frees the one host.
void FreePluginHost();

// True for "localhost" and every name under it (letter case ignored, a final dot allowed).
bool IsLocalhostName(const std::string& HostName);
// Resolves the host name to IPv4 addresses; true with the first address when there is one.
// A name under "localhost" that the resolver does not know counts as 127.0.0.1.
bool CheckHostNameResolves(const std::string& HostName, std::string& Address);
// "Адрес <name> (<address>) доступен!" or "Адрес <name> НЕ доступен!" for the host name.
std::string HostNameStatusText(const std::string& HostName);
// The same for the fixed host name, computed on the first call and kept for the run.
std::string GetHostNameStatus();

// One TLS library file as the status text reports it.
struct TSSLLibraryFile {
  std::string Name;     // file name the library is known by
  bool Loaded = false;  // loaded in this process
  std::string Path;     // loaded path, else where the search path finds it
  std::string Version;
};
// "Библиотеки OpenSSL загружены" (or "... не загружены!"), ":" and one line per file:
// "\t[<state>] <path> (<version>)" or "\t<name> не найдена!".
std::string OpenSSLStatusText(bool LibrariesLoaded, const std::vector<TSSLLibraryFile>& Files);
// The status of the OpenSSL 3 libraries this program runs on, computed on the first
// call and kept for the run.
std::string GetOpenSSLStatus();

}  // namespace korvel

#include "host/U_PluginHost.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "common/Qn_FileUtils.h"
#include "common/Qn_SysTools.h"
#include "host/U_BrowserTrust.h"
#include "host/U_HostIntf_Objects.h"
#include "objects/QnPluginLoger.h"
#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"

namespace korvel {

namespace {

bool RegularFileExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The port of a settings section as a listener takes it; raises for a value no TCP port has.
uint16_t ListenerPort(int32_t port) {
  if (port < 0 || port > 65535) throw EConvertError("Invalid port number: " + std::to_string(port));
  return static_cast<uint16_t>(port);
}

std::mutex& HostInstanceLock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<TPluginHost>& HostInstance() {
  static std::unique_ptr<TPluginHost> host;
  return host;
}

}  // namespace

TPluginHost::TPluginHost(TPluginHostOptions Options)
    : FOptions(std::move(Options)), FRoutes(std::make_shared<TRouteTable>()) {
  if (FOptions.HostName.empty()) FOptions.HostName = cFixedHostName;
  FThreads = std::make_shared<TServerThreads>(LogProc());
}

TPluginHost::~TPluginHost() {
  Stop();
  FThreads->CleanupServerThreads();
}

THostLogProc TPluginHost::LogProc() {
  return [this](int32_t level, const std::string& text, const std::string& data) {
    AddToLog(this, text, static_cast<uint8_t>(level), data);
  };
}

THostSettings& TPluginHost::Settings() const {
  if (FOptions.Settings) return *FOptions.Settings;
  auto settings = HostSettings();
  if (!settings) throw EConvertError("The settings have ended");
  return *settings;  // the process-wide instance lives until its unit ends
}

void TPluginHost::SetRoutes(std::shared_ptr<const TRouteTable> Routes) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FRoutes = Routes ? std::move(Routes) : std::make_shared<TRouteTable>();
}

bool TPluginHost::IsRunning() const {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FHTTP && FHTTPS;
}

uint16_t TPluginHost::HTTPPort() const {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FHTTP ? FHTTP->Port() : 0;
}

uint16_t TPluginHost::HTTPSPort() const {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FHTTPS ? FHTTPS->Port() : 0;
}

bool TPluginHost::Start() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (IsRunning()) return false;
  WS_Initialize();
  try {
    AddToLog(this, "Starting HTTP/HTTPS server...", ltInfo);
    THostSettings& settings = Settings();
    settings.GetText();

    FSSLData = std::make_shared<TSSLData>(FOptions.SSLFiles, LogProc(), FOptions.HostName);
    FSSLData->PrepareSSLData();

    TWebServerConfig config;
    config.Routes = FRoutes;
    config.Threads = FThreads;
    config.Limits = FOptions.Limits;
    config.Limits.RequestTimeoutMs = settings.RequestTimeoutMs();
    config.Limits.BodyBudget = settings.BodyBudget();
    config.Limits.BodyPeakFactor = 1;  // the body's reception; the command adds its rest
    config.Log = LogProc();
    config.HostNames = {FOptions.HostName};
    config.OwnUserOnly = settings.OwnUserOnly();
    if (!config.OwnUserOnly) AddToLog(this, "Connections of other users are accepted (OwnUserOnly=0)", ltWarning);

    AddToLog(this, "Starting HTTPS server...", ltInfo);
    config.Port = ListenerPort(settings.HTTPSSettings.Port());
    FHTTPS = std::make_unique<TsslDaemon>(config, FSSLData);

    AddToLog(this, "Starting HTTP server...", ltInfo);
    config.Port = ListenerPort(settings.HTTPSettings.Port());
    FHTTP = std::make_unique<ThttpDaemon>(config);
    // A listener that cannot bind still counts as made; the user learns why it serves nothing.
    struct TListener {
      const char* Name;
      const ThttpDaemon* Daemon;
      int32_t Port;
    };
    for (const TListener& l : {TListener{"HTTPS", FHTTPS.get(), settings.HTTPSSettings.Port()},
                               TListener{"HTTP", FHTTP.get(), settings.HTTPSettings.Port()}})
      if (!l.Daemon->Listening())
        AddToLogAndStderr(std::string(l.Name) + " server cannot listen on port " + std::to_string(l.Port) + ": " +
                              l.Daemon->Failure(),
                          ltError);

    bool running = IsRunning();
    if (running) AddToLog(this, "HTTP/HTTPS server started!", ltInfo);
    return running;
  } catch (const std::exception& e) {
    LogException(this, "Starting HTTP/HTTPS server", e);
    return false;
  }
}

void TPluginHost::Stop() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (!IsRunning()) return;
  try {
    AddToLog(this, "Stopping HTTP/HTTPS server...", ltInfo);
    AddToLog(this, "Stopping HTTPS server...", ltInfo);
    FHTTPS->Stop();
    FHTTPS.reset();
    AddToLog(this, "Stopping HTTP server...", ltInfo);
    FHTTP->Stop();
    FHTTP.reset();
    // Connections still reading their request end now instead of after their time-out;
    // a command that runs keeps its object and ends on its own.
    FThreads->TerminateServerThreads();
    AddToLog(this, "HTTP/HTTPS server stopped!", ltInfo);
  } catch (const std::exception& e) {
    LogException(this, "Stopping HTTP/HTTPS server", e);
  }
  FHTTPS.reset();
  FHTTP.reset();
  WS_Shutdown();
}

bool TPluginHost::ProcessCommand(std::string Command, std::string& Reply, const std::string& Origin,
                                 const std::function<bool(const TwsCommand&)>& Admit) {
  Reply.clear();
  AddToLog(this, "Processing command...", ltInfo);
  // COM needs no per-thread initialisation here.
  return WS_InternalExecute(std::move(Command), Reply, Origin, Admit);
}

TCommandOutcome TPluginHost::ProcessCommand(std::string Command, TwsReply& Reply, const std::string& Origin,
                                            const std::function<bool(const TwsCommand&)>& Admit) {
  AddToLog(this, "Processing command...", ltInfo);
  return WS_ExecuteCommand(std::move(Command), Reply, Origin, Admit);
}

uint32_t CommandPeakFactor(const TwsCommand& Command) {
  if (Command.Method == "GetProperty" || Command.Method == "Release") return 1;
  if (Command.Method == "SetProperty") {
    // The crypto parameters are parsed into a document besides the text that is kept.
    if (Command.Params.empty()) return 2;
    const std::string_view line = Command.Params[0];
    return SameName(line.substr(0, line.find('=')), "XMLCryptoParamsData") ? 4 : 2;
  }
  static const char* const kOnce[] = {"VerifyData", "VerifyDataEx", "VerifyMimeData", "Sign", "Mime", "QnMime",
                                      "QnUnMime"};
  for (const char* name : kOnce)
    if (SameName(Command.Method, name)) return 2;  // methods are found without regard to case
  return 3;
}

std::string TPluginHost::GetStatusText() {
  const std::string exe = GetExeFileName();
  std::string text = "Путь к хост-приложению: " + exe + "\r\nВерсия хост-приложения: " + GetFileVersionText(exe);
  if (IsRunning()) {
    int32_t http = HTTPPort(), https = HTTPSPort();
    try {
      if (!http) http = Settings().HTTPSettings.Port();
      if (!https) https = Settings().HTTPSSettings.Port();
    } catch (const std::exception&) {
    }
    text += "\r\nРежим: HTTP/HTTPS\r\nПорты: " + std::to_string(http) + " / " + std::to_string(https);
  } else {
    text += "\r\nСервер не запущен!";
  }
  text += "\r\n" + GetHostNameStatus();
  text += "\r\n" + GetOpenSSLStatus();
  text += "\r\n" + GetLogLevelText();
  auto loger = GetPluginLoger();
  if (!loger) text += "\r\nЖурнал не запущен!";
  else if (loger->IsActive()) text += "\r\nФайл журнала: " + loger->GetLogFileName();
  else text += "\r\nЖурнал не ведется!";
  // Browser certificate databases the program's CA could not be added to at start.
  const std::string trust = GetBrowserTrustStatus();
  if (!trust.empty()) text += "\r\n" + trust;
  return text;
}

// ---------------------------------------------------------------- the one host

TPluginHost* PluginHost() {
  std::lock_guard<std::mutex> guard(HostInstanceLock());
  return HostInstance().get();
}

TPluginHost* CreatePluginHost(TPluginHostOptions Options) {
  FreePluginHost();
  auto host = std::make_unique<TPluginHost>(std::move(Options));
  std::lock_guard<std::mutex> guard(HostInstanceLock());
  HostInstance() = std::move(host);
  return HostInstance().get();
}

void FreePluginHost() {
  std::unique_ptr<TPluginHost> host;
  {
    std::lock_guard<std::mutex> guard(HostInstanceLock());
    host = std::move(HostInstance());
  }
  host.reset();  // stops outside the lock, so commands still running can reach PluginHost()
}

// ---------------------------------------------------------------- status lines

bool IsLocalhostName(const std::string& HostName) {
  std::string name = HostName;
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string suffix = ".localhost";
  return name == "localhost" ||
         (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

bool CheckHostNameResolves(const std::string& HostName, std::string& Address) {
  Address.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (HostName.empty() || getaddrinfo(HostName.c_str(), nullptr, &hints, &list) != 0 || !list) {
    // Names under "localhost" are loopback by definition, and browsers resolve them so
    // without asking the resolver: a resolver that does not know the name (glibc without
    // a hosts line) is no sign that a page cannot reach the program.
    if (!IsLocalhostName(HostName)) return false;
    Address = "127.0.0.1";
    return true;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (in->sin_addr.s_addr == htonl(INADDR_ANY)) continue;  // "0.0.0.0" is no address
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf))) {
      Address = buf;
      break;
    }
  }
  freeaddrinfo(list);
  return !Address.empty();
}

std::string HostNameStatusText(const std::string& HostName) {
  std::string address;
  if (CheckHostNameResolves(HostName, address)) return "Адрес " + HostName + " (" + address + ") доступен!";
  return "Адрес " + HostName + " НЕ доступен!";
}

std::string GetHostNameStatus() {
  static const std::string text = HostNameStatusText(cFixedHostName);
  return text;
}

std::string OpenSSLStatusText(bool LibrariesLoaded, const std::vector<TSSLLibraryFile>& Files) {
  std::string text = LibrariesLoaded ? "Библиотеки OpenSSL загружены" : "Библиотеки OpenSSL не загружены!";
  text += ":";
  for (const auto& f : Files) {
    text += "\r\n";
    if (!f.Path.empty() && RegularFileExists(f.Path))
      text += "\t[" + std::string(f.Loaded ? "загружена" : "не загружена") + "] " + f.Path + " (" + f.Version + ")";
    else
      text += "\t" + f.Name + " не найдена!";
  }
  return text;
}

std::string GetOpenSSLStatus() {
  static const std::string text = [] {
    bool loaded = OPENSSL_init_ssl(0, nullptr) == 1;
    std::vector<TSSLLibraryFile> files;
    for (const char* name : {"libssl.so.3", "libcrypto.so.3"}) {
      TSSLLibraryFile f;
      f.Name = name;
      f.Path = GetLoadedModulePath(name);
      f.Loaded = !f.Path.empty();
      if (f.Loaded) {
        // Both files belong to the release this program runs on.
        f.Version = OpenSSL_version(OPENSSL_VERSION_STRING);
      } else {
        f.Path = SearchFileOnPath(name);
        f.Version = GetFileVersionText(f.Path);
      }
      files.push_back(f);
    }
    return OpenSSLStatusText(loaded, files);
  }();
  return text;
}

}  // namespace korvel

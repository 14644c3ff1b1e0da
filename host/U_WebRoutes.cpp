#include "host/U_WebRoutes.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/Qn_FileUtils.h"
#include "host/U_HostIntf_Objects.h"
#include "host/U_HostIntf_Parser.h"
#include "host/U_PluginHost.h"
#include "host/U_PluginJSON.h"
#include "host/U_TestCertRequest.h"
#include "objects/QnPluginLogerBase.h"
#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"
#include "objects/U_UserWaits.h"
#include "platform/Paths.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

struct TRoutesGlobals {
  std::mutex Lock;
  std::shared_ptr<TRouteTable> Routes;
};

TRoutesGlobals& Globals() {
  static TRoutesGlobals g;
  return g;
}

// The trusted domains of the settings; a fresh list (only the fixed host name) once the
// settings have ended.
void WithDomains(const std::function<void(TDomainList&)>& Fn) {
  if (auto settings = HostSettings()) {
    Fn(settings->CommonSettings.Domains);
    return;
  }
  TDomainList fallback;
  Fn(fallback);
}

// A command's reply as the server sends it, in parts.
class TCommandReplyStream : public TReplyStream {
 public:
  explicit TCommandReplyStream(TwsReply Reply_) : Reply(std::move(Reply_)) {}
  uint64_t Size() const override { return Reply.Size(); }
  bool NextPart(std::string& Out, size_t MaxPart) override { return Reply.NextPart(Out, MaxPart); }
  TwsReply Reply;
};

void HandleTestFileRequest(const std::shared_ptr<const std::vector<std::string>>& Files, const std::string& Folder,
                           const std::string& URI, std::vector<std::string>& AHeaders, std::string& AReply,
                           int32_t& AResult) {
  AHeaders.clear();
  const std::string wanted = LowerAscii(URI);
  for (const auto& entry : *Files)
    if (LowerAscii(entry) == wanted) {
      SendFileContent(Folder + entry, AHeaders, AReply, AResult);
      return;
    }
  AResult = 404;
}

}  // namespace

std::string HTMLEscape(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (char c : Text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool CheckCORS(TDomainList& Domains, std::vector<std::string>& AHeaders, int32_t& AResult) {
  const std::string origin = GetHeaderValue("origin", AHeaders);
  const std::string referer = GetHeaderValue("referer", AHeaders);
  // A request waiting for the user's answer about its domain gives up after the request
  // time-out, or at once when its client has gone; the question stays with the user.
  bool allowed = false;
  if (auto* plus = dynamic_cast<TDomainListPlus*>(&Domains)) {
    const TRequestWait wait = CurrentRequestWait();
    allowed = plus->IsTrusted(origin, referer, TTrustWait{wait.TimeoutMs, wait.Cancelled});
  } else {
    allowed = Domains.IsTrusted(origin, referer);
  }
  AHeaders.clear();  // no request header line goes back to the page
  if (allowed) {
    AHeaders.push_back("Access-Control-Allow-Origin: " + Domains.GetAllowOrigin(origin));
    AHeaders.push_back("Access-Control-Allow-Headers: content-type, x-compress");
    AHeaders.push_back("Access-Control-Allow-Private-Network: true");
  } else {
    AResult = 403;
  }
  return allowed;
}

void HandleOptionsRequest(const std::string&, const std::string&, const std::string&,
                          std::vector<std::string>& AHeaders, std::string&, int32_t& AResult) {
  TRequestThreadScope request;
  bool allowed = false;
  WithDomains([&](TDomainList& domains) { allowed = CheckCORS(domains, AHeaders, AResult); });
  if (allowed) AResult = 200;
}

void HandleCommandRequest(const std::string&, const std::string&, std::string& Data,
                          std::vector<std::string>& AHeaders, std::string& AReply, int32_t& AResult) {
  TRequestThreadScope request;
  // The page's origin, read before the CORS check empties the request's header lines.
  const std::string origin = GetHeaderValue("origin", AHeaders);
  bool allowed = false;
  WithDomains([&](TDomainList& domains) { allowed = CheckCORS(domains, AHeaders, AResult); });
  if (!allowed) return;
  TPluginHost* host = PluginHost();
  // The body's reception is in the budget of bodies in flight already; once the command is
  // known it takes the rest of what it needs, and room for what it may leave the objects
  // keeping, or is answered 503 without running.
  const uint64_t size = Data.size();
  bool refused = false;
  auto admit = [&](const TwsCommand& Command) {
    refused = !ReserveRequestMemory(size * (CommandPeakFactor(Command) - 1)) || !ReserveCommandKeptData(Command, size);
    return !refused;
  };
  // The body is handed over: the command layer uses it up instead of copying it.
  TwsReply reply;
  const TCommandOutcome outcome =
      host ? host->ProcessCommand(std::move(Data), reply, origin, admit) : TCommandOutcome::Failed;
  if (outcome == TCommandOutcome::Done) {
    AResult = 200;
    // The reply is escaped as it is sent, not built whole first.
    std::unique_ptr<TReplyStream> stream = std::make_unique<TCommandReplyStream>(std::move(reply));
    if (!SetRequestReplyStream(stream)) AReply = static_cast<TCommandReplyStream&>(*stream).Reply.TakeText();
  } else if (outcome == TCommandOutcome::Refused || refused) {
    AResult = 503;
  }
}

void HandleStatusPage(const std::string&, const std::string&, const std::string&, std::vector<std::string>& AHeaders,
                      std::string& AReply, int32_t& AResult) {
  AHeaders.clear();
  AHeaders.push_back("Content-Type: text/html; charset=utf-8");
  TPluginHost* host = PluginHost();
  // The status text holds paths and names from the computer: escaped, never markup.
  const std::string status = host ? host->GetStatusText() : std::string();
  AReply = std::string("<b>") + cApplicationTitle + "</b><br/><pre>" + HTMLEscape(status) + "</pre>";
  AResult = 200;
}

void HandleAntifrodRequest(const std::string&, const std::string&, const std::string&,
                           std::vector<std::string>& AHeaders, std::string& AReply, int32_t& AResult) {
  AHeaders.clear();
  AHeaders.push_back("Content-Type: text/html; charset=utf-8");
  AReply = GetAntifrodInfo();
  AResult = 200;
}

void SendFileContent(const std::string& FileName, std::vector<std::string>& AHeaders, std::string& AReply,
                     int32_t& AResult) {
  std::error_code ec;
  if (!fs::is_regular_file(FileName, ec)) {
    AResult = 404;
    return;
  }
  const std::string ext = LowerAscii(fs::path(FileName).extension().string());
  AHeaders.push_back(ext == ".xml" ? "Content-Type: text/xml" : "Content-Type: text/html");
  AReply = LoadFileToString(FileName);
  AResult = -200;  // the file is sent but kept out of the log
}

std::vector<std::string> ListTestFiles(const std::string& Folder) {
  std::vector<std::string> files;
  std::error_code ec;
  if (Folder.empty() || !fs::is_directory(Folder, ec)) return files;
  for (fs::recursive_directory_iterator it(Folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (it->is_regular_file(fe)) files.push_back("/" + it->path().filename().string());
  }
  return files;
}

std::shared_ptr<TRouteTable> RegisterRoutes(const TRouteOptions& Options) {
  AddToLog(nullptr, GetHostNameStatus(), ltInfo);
  AddToLog(nullptr, GetOpenSSLStatus(), ltInfo);
  auto routes = std::make_shared<TRouteTable>();
  routes->AddRoute({"OPTIONS"}, HandleOptionsRequest, {"*"});
  routes->AddRoute({"POST"}, HandleCommandRequest);
  routes->AddRoute({"GET"}, HandleStatusPage);
  routes->AddRoute({"GET"}, HandleAntifrodRequest, {"/antifrod/"});

  std::string folder = Options.TestFolder;
  if (folder.empty()) folder = platform::ExeDir() + "/TestPlugin";
  auto files = std::make_shared<const std::vector<std::string>>(ListTestFiles(folder));
  if (!files->empty()) {
    // Test files are looked up directly in the test folder by their bare name.
    TRequestProcessor handler = [files, folder](const std::string&, const std::string& URI, const std::string&,
                                                std::vector<std::string>& AHeaders, std::string& AReply,
                                                int32_t& AResult) {
      HandleTestFileRequest(files, folder, URI, AHeaders, AReply, AResult);
    };
    routes->AddRoute({"GET"}, handler, *files);
    if (Options.AddTestRoutes) {
      Options.AddTestRoutes(*routes, folder);
    } else {
      // POST "/certsrv/": the test certificate request.
      AddCertRequestRoute(*routes, folder, ReadTestCertService(TQnPluginLogerBase::GetSettingsFileName()));
    }
  }
  return routes;
}

std::shared_ptr<TRouteTable> WebRoutes() {
  std::lock_guard<std::mutex> guard(Globals().Lock);
  return Globals().Routes;
}

void StartWebRoutesUnit(const TRouteOptions& Options) {
  auto routes = RegisterRoutes(Options);
  std::lock_guard<std::mutex> guard(Globals().Lock);
  Globals().Routes = std::move(routes);
}

void StopWebRoutesUnit() {
  std::lock_guard<std::mutex> guard(Globals().Lock);
  Globals().Routes.reset();
}

}  // namespace korvel

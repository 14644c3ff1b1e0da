#pragma once
// The routes of the local web server: the CORS preflight, the JSON command entry of the
// bank's pages, the status page, the anti-fraud page and, when the test folder beside the
// program holds files, one route per test file. The two page-facing routes check the
// page's Origin and Referer against the trusted domains and may ask the user.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/U_WebServer.h"

namespace korvel {

class TDomainList;

// The program's title, shown on the status page and in the tray.
inline constexpr const char* cApplicationTitle = "ZIVAD Korvel";

// What the route table is made from; the defaults are the program's.
struct TRouteOptions {
  std::string TestFolder;  // empty: "TestPlugin" beside the program
  // Extra routes for the test folder, called only when it holds files; nothing: the
  // certificate request POST "/certsrv/" with the service of the settings.
  std::function<void(TRouteTable& Routes, const std::string& TestFolder)> AddTestRoutes;
};

// Builds the route table: logs the host-name and OpenSSL status lines, then registers
// OPTIONS "*", POST "/", GET "/", GET "/antifrod/" and the test-folder routes.
std::shared_ptr<TRouteTable> RegisterRoutes(const TRouteOptions& Options = {});

// The route table of the program: made at unit start, freed at unit end.
std::shared_ptr<TRouteTable> WebRoutes();
void StartWebRoutesUnit(const TRouteOptions& Options = {});
void StopWebRoutesUnit();

// The origin check of the page-facing routes: trusted when TDomainListPlus::IsTrusted
// says so for the Origin and Referer headers (which may ask the user). The request's
// header lines are dropped; when trusted the three CORS lines are added, else the
// status becomes 403.
bool CheckCORS(TDomainList& Domains, std::vector<std::string>& AHeaders, int32_t& AResult);

// The handlers (TRequestProcessor). The trusted domains are those of the settings.
void HandleOptionsRequest(const std::string& Method, const std::string& URI, const std::string& Data,
                          std::vector<std::string>& AHeaders, std::string& AReply, int32_t& AResult);
void HandleCommandRequest(const std::string& Method, const std::string& URI, std::string& Data,
                          std::vector<std::string>& AHeaders, std::string& AReply, int32_t& AResult);
void HandleStatusPage(const std::string& Method, const std::string& URI, const std::string& Data,
                      std::vector<std::string>& AHeaders, std::string& AReply, int32_t& AResult);
void HandleAntifrodRequest(const std::string& Method, const std::string& URI, const std::string& Data,
                           std::vector<std::string>& AHeaders, std::string& AReply, int32_t& AResult);

// The file with Content-Type by its extension (".xml": text/xml, else text/html) and
// status -200 (sent, not logged); 404 when it does not exist.
void SendFileContent(const std::string& FileName, std::vector<std::string>& AHeaders, std::string& AReply,
                     int32_t& AResult);

// "/" + bare name of every file in the folder and its sub-folders.
std::vector<std::string> ListTestFiles(const std::string& Folder);

// Text with &, <, >, " and ' written as HTML entities.
std::string HTMLEscape(const std::string& Text);

}  // namespace korvel

#pragma once
// The test certificate request: behind the route POST "/certsrv/", which exists only when
// the test folder beside the program holds files, a test page posts a certificate request
// and gets a test certificate in PEM form from the web enrolment service of a test
// certification authority ("/certsrv/certfnsh.asp" to submit, "/certsrv/certnew.cer" to
// fetch), reached over HTTP through libcurl.
#include <cstdint>
#include <string>
#include <vector>

#include "host/U_WebServer.h"

namespace korvel {

// The enrolment service unless the settings name another.
inline constexpr const char* cDefaultTestCertService = "http://testca.zivad.ru";

// [TestPlugin] of the settings file: CertService (scheme and host of the enrolment
// service) and CertServiceTimeoutMs (limit of one attempt).
struct TTestCertService {
  std::string Address = cDefaultTestCertService;
  int32_t TimeoutMs = 1000;
  int32_t Repetitions = 5;  // attempts after the first
};
TTestCertService ReadTestCertService(const std::string& SettingsFileName);

// One POST of URL-encoded form data, repeated while it fails; an attempt succeeds when
// the request completes with a non-empty answer, which then goes to Result.
bool HttpPostDocument(const std::string& Address, const std::string& FormData, std::string& Result,
                      int32_t TimeoutMs, int32_t Repetitions);
// The same with GET and no body.
bool HttpGetDocument(const std::string& Address, std::string& Result, int32_t TimeoutMs, int32_t Repetitions);
// The text between "?ReqID=" and the next "&"; false when either is missing or it is empty.
bool ExtractReqID(const std::string& Page, std::string& Number);
// Submits the request, fetches the issued certificate; true with the PEM text.
bool RequestTestCertificate(const std::string& Request, std::string& Certificate,
                            const TTestCertService& Service = {});

// Percent escapes decoded; "+" stays as it is.
std::string URLDecode(const std::string& Text);

// The route handler of POST "/certsrv/".
TRequestProcessor MakeCertRequestHandler(TTestCertService Service);
// True when the folder or one of its sub-folders holds a file.
bool FolderHoldsFiles(const std::string& Folder);
// Adds POST "/certsrv/" when the test folder holds files; true when added.
bool AddCertRequestRoute(TRouteTable& Routes, const std::string& TestFolder, const TTestCertService& Service);

}  // namespace korvel

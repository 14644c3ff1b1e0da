#include "host/U_TestCertRequest.h"

#include <curl/curl.h>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "common/IniFiles.h"

namespace korvel {

namespace {

constexpr size_t kMaxDocument = 4 * 1024 * 1024;

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t n = size * count;
  if (out->size() + n > kMaxDocument) return 0;  // ends the transfer
  out->append(data, n);
  return n;
}

// One request; the answer document when it completed and is not empty.
bool Attempt(const std::string& address, const std::string* form, int32_t timeoutMs, std::string& document) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  CURL* c = curl.get();
  document.clear();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &document);
  curl_slist* headers = nullptr;
  if (form) {
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  return rc == CURLE_OK && !document.empty();
}

bool Repeat(const std::string& address, const std::string* form, std::string& result, int32_t timeoutMs,
            int32_t repetitions) {
  std::string document;
  for (int32_t i = 0; i <= std::max<int32_t>(repetitions, 0); ++i) {
    if (Attempt(address, form, timeoutMs, document)) {
      result = document;
      return true;
    }
  }
  return false;
}

std::string Escape(const std::string& text) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {};
  char* e = curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

std::string ServiceBase(const std::string& address) {
  std::string base = address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

TTestCertService ReadTestCertService(const std::string& SettingsFileName) {
  TTestCertService service;
  if (SettingsFileName.empty()) return service;
  try {
    TMemIniFile ini(SettingsFileName);
    std::string address = ini.ReadString("TestPlugin", "CertService", "");
    if (!address.empty()) service.Address = address;
    int32_t timeout = ini.ReadInteger("TestPlugin", "CertServiceTimeoutMs", service.TimeoutMs);
    if (timeout > 0) service.TimeoutMs = timeout;
  } catch (const std::exception&) {
    // An unreadable settings file leaves the defaults.
  }
  return service;
}

bool HttpPostDocument(const std::string& Address, const std::string& FormData, std::string& Result,
                      int32_t TimeoutMs, int32_t Repetitions) {
  return Repeat(Address, &FormData, Result, TimeoutMs, Repetitions);
}

bool HttpGetDocument(const std::string& Address, std::string& Result, int32_t TimeoutMs, int32_t Repetitions) {
  return Repeat(Address, nullptr, Result, TimeoutMs, Repetitions);
}

bool ExtractReqID(const std::string& Page, std::string& Number) {
  size_t p = Page.find("?ReqID=");
  if (p == std::string::npos) return false;
  p += 7;
  size_t amp = Page.find('&', p);
  if (amp == std::string::npos) return false;
  Number = Page.substr(p, amp - p);
  return !Number.empty();
}

bool RequestTestCertificate(const std::string& Request, std::string& Certificate, const TTestCertService& Service) {
  Certificate.clear();
  std::string base = ServiceBase(Service.Address);
  std::string form =
      "Mode=newreq&SaveCert=yes&TargetStoreFlags=0&FriendlyType=zivadTestCert&CertAttrib=zivadKorvel&ThumbPrint=&"
      "CertRequest=" +
      Escape(Request);
  std::string page, number, candidate;
  if (!HttpPostDocument(base + "/certsrv/certfnsh.asp", form, page, Service.TimeoutMs, Service.Repetitions))
    return false;
  if (!ExtractReqID(page, number)) return false;
  candidate = number;
  std::string fetched;
  if (HttpGetDocument(base + "/certsrv/certnew.cer?ReqID=" + Escape(number) + "&Enc=b64", fetched, Service.TimeoutMs,
                      Service.Repetitions))
    candidate = fetched;
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  if (candidate.size() < kBegin.size() || strncasecmp(candidate.c_str(), kBegin.c_str(), kBegin.size()) != 0)
    return false;
  Certificate = candidate;
  return true;
}

std::string URLDecode(const std::string& Text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '%' && i + 2 < Text.size() && hex(Text[i + 1]) >= 0 && hex(Text[i + 2]) >= 0) {
      out += static_cast<char>(hex(Text[i + 1]) * 16 + hex(Text[i + 2]));
      i += 2;
    } else {
      out += Text[i];
    }
  }
  return out;
}

TRequestProcessor MakeCertRequestHandler(TTestCertService Service) {
  return [Service](const std::string&, const std::string&, const std::string& Data, std::vector<std::string>& AHeaders,
                   std::string& AReply, int32_t& AResult) {
    AHeaders.clear();
    AHeaders.push_back("Content-Type: text/html");
    AHeaders.push_back("Access-Control-Allow-Origin: *");
    std::string certificate;
    if (RequestTestCertificate(URLDecode(Data), certificate, Service)) {
      AReply = certificate;
      AResult = 200;
    }
  };
}

bool FolderHoldsFiles(const std::string& Folder) {
  DIR* dir = ::opendir(Folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = Folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link counts when it leads to a file; linked folders are not followed (no loops).
      found = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      continue;
    }
    found = S_ISDIR(st.st_mode) ? FolderHoldsFiles(path) : S_ISREG(st.st_mode);
  }
  ::closedir(dir);
  return found;
}

bool AddCertRequestRoute(TRouteTable& Routes, const std::string& TestFolder, const TTestCertService& Service) {
  if (!FolderHoldsFiles(TestFolder)) return false;
  Routes.AddRoute({"POST"}, MakeCertRequestHandler(Service), {"/certsrv/"});
  return true;
}

}  // namespace korvel

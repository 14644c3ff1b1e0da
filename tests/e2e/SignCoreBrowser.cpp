#include "SignCoreBrowser.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "ChromiumRun.h"
#include "TokenPageUtil.h"
#include "common/Qn_MimeCode.h"
#include "common/Variant.h"
#include "support/HostTestUtil.h"
#include "host/U_CertChooser.h"
#include "platform/WinCrypt.h"
#include "support/Shell.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

// A 2048-bit exchange key pair of the default RSA provider made in the named container
// through the CryptoAPI library (under KORVEL_CAPI_HOME); answers the key's private blob
// ("" on failure) and its public key (PKCS#1 DER) in Public. The library stays loaded for
// the process: its tables live as long as it.
std::string MakeContainerKey(const std::u16string& Container, std::string& Public) {
  static void* const lib = dlopen(KORVEL_CAPI_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return "";
  auto acquire = reinterpret_cast<PFN_CryptAcquireContextW>(dlsym(lib, "CryptAcquireContextW"));
  auto gen = reinterpret_cast<PFN_CryptGenKey>(dlsym(lib, "CryptGenKey"));
  auto exportKey = reinterpret_cast<PFN_CryptExportKey>(dlsym(lib, "CryptExportKey"));
  auto destroy = reinterpret_cast<PFN_CryptDestroyKey>(dlsym(lib, "CryptDestroyKey"));
  auto exportInfo = reinterpret_cast<PFN_CryptExportPublicKeyInfo>(dlsym(lib, "CryptExportPublicKeyInfo"));
  auto release = reinterpret_cast<PFN_CryptReleaseContext>(dlsym(lib, "CryptReleaseContext"));
  if (!acquire || !gen || !exportKey || !destroy || !exportInfo || !release) return "";
  std::string blob;
  HCRYPTPROV h = 0;
  if (!acquire(&h, Container.c_str(), nullptr, 1, w::CRYPT_NEWKEYSET)) return "";
  HCRYPTKEY key = 0;
  if (gen(h, w::AT_KEYEXCHANGE, (2048u << 16) | w::CRYPT_EXPORTABLE, &key)) {
    DWORD len = 0;
    if (exportKey(key, 0, w::PRIVATEKEYBLOB, 0, nullptr, &len)) {
      blob.resize(len);
      if (!exportKey(key, 0, w::PRIVATEKEYBLOB, 0, reinterpret_cast<BYTE*>(blob.data()), &len)) blob.clear();
      blob.resize(blob.empty() ? 0 : len);
    }
    destroy(key);
    len = 0;
    if (exportInfo(h, w::AT_KEYEXCHANGE, w::ENCODING_TYPE, nullptr, &len)) {
      std::vector<uint64_t> block(len / 8 + 2, 0);
      auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
      if (exportInfo(h, w::AT_KEYEXCHANGE, w::ENCODING_TYPE, info, &len))
        Public.assign(reinterpret_cast<const char*>(info->PublicKey.pbData), info->PublicKey.cbData);
    }
  }
  release(h, 0);
  return blob;
}

}  // namespace

int Openssl(const std::string& Cmd, std::string* Output) {
  std::string log;
  const int rc = Shell("openssl " + Cmd + " 2>&1", &log);
  if (rc != 0) ADD_FAILURE() << Cmd << "\n" << log;
  if (Output) *Output = log;
  return rc;
}

std::string Between(const std::string& Text, const std::string& From, const std::string& To) {
  auto b = Text.find(From);
  if (b == std::string::npos) return {};
  b += From.size();
  auto e = Text.find(To, b);
  return e == std::string::npos ? std::string() : Text.substr(b, e - b);
}

// The SHA-1 thumbprint of a certificate file (PEM or DER) in upper-case hexadecimal.
std::string Thumbprint(const std::string& File) {
  std::string out;
  const bool der = File.size() > 4 && File.compare(File.size() - 4, 4, ".der") == 0;
  Openssl("x509 -noout -fingerprint -sha1 -inform " + std::string(der ? "DER" : "PEM") + " -in '" + File + "'", &out);
  std::string hex;
  for (char c : out.substr(out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string Hex(const std::string& Bytes, bool Upper) {
  static const char* const kDigits[] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string out;
  for (unsigned char c : Bytes) {
    out += kDigits[Upper][c >> 4];
    out += kDigits[Upper][c & 15];
  }
  return out;
}

// A sign configuration as a page hands it over: XML text of one Sign of signcore's
// CryptoAPI engine with the given parameters.
std::string SignXml(const std::string& Uid, const TParams& Params) {
  std::string xml = R"(<Signs><Sign UID=")" + Uid + R"(" Engine="Ms Crypto API 2.0"><Params>)";
  for (const auto& [name, value] : Params) xml += R"(<Param Name=")" + name + R"(" Value=")" + value + R"("/>)";
  return xml + "</Params></Sign></Signs>";
}

// The forms a secret text could take in a log or a reply: as it is, in UTF-16, in Base64
// and in hexadecimal.
std::vector<std::string> SecretForms(const std::string& Secret) {
  std::string utf16;
  for (char16_t c : platform::Utf8ToUtf16(Secret)) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  return {Secret, utf16, EncodeMimeString(Secret), Hex(Secret, false), Hex(Secret, true)};
}

// The data of the large signature: the page makes the same bytes itself (see PageHtml), so
// the request is not carried in the page.
std::string BigData(size_t Size) {
  std::string out(Size, '\0');
  for (size_t i = 0; i < Size; ++i) out[i] = static_cast<char>((i * 131 + (i >> 9)) & 255);
  return out;
}

nlohmann::json Cmd(const std::string& Method, nlohmann::json Params) {
  return {{"ID", "$ID"}, {"Plugin", ""}, {"Method", Method}, {"Params", std::move(Params)}};
}

// The page runs the steps in order and writes each reply's Result as a line
// "RESULT <step> <result>" (or WRONG / ERROR), then its verdict.
std::string PageHtml(const std::string& Base, const std::vector<Step>& Steps) {
  nlohmann::json s = nlohmann::json::array();
  for (const auto& st : Steps)
    s.push_back({{"name", st.Name}, {"command", st.Command.dump()}, {"result", st.Result}, {"creates", st.Creates}});
  return R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Korvel signcore page</title></head><body>
<pre id="log"></pre><pre id="verdict">RUNNING</pre>
<script>
const base = )" + nlohmann::json(Base).dump() + R"(;
const steps = )" + s.dump() + R"(;
const log = (t) => { document.getElementById('log').textContent += t + '\n'; };
function bigBase64() {
  const size = )" + std::to_string(kBigSize) + R"(;
  let text = '';
  const chunk = 3 * 4096;
  for (let from = 0; from < size; from += chunk) {
    const part = [];
    for (let i = from; i < Math.min(size, from + chunk); i++) part.push(String.fromCharCode((i * 131 + (i >> 9)) & 255));
    text += btoa(part.join(''));
  }
  return text;
}
async function run() {
  let failures = 0;
  let id = '';
  const results = {};
  const big = bigBase64();
  for (const step of steps) {
    try {
      const body = step.command.replace('$ID', () => id).replace('$BIG', () => big)
                               .replace(/\$\{([a-z ]+)\}/g, (m, name) => results[name] || '');
      const reply = await fetch(base + '/', {method: 'POST', headers: {'Content-Type': 'application/json'}, body});
      const text = await reply.text();
      let ok = reply.status === 200;
      let result = '';
      if (ok) {
        const json = JSON.parse(text);
        if (step.creates) id = json.ID;
        result = json.Result === undefined || json.Result === null ? '' : String(json.Result);
        if (step.result && !new RegExp('^(?:' + step.result + ')$').test(result)) ok = false;
      }
      results[step.name] = result;
      log('RESULT ' + step.name + ' ' + (ok ? result : 'WRONG ' + reply.status + ' ' + text));
      if (!ok) failures++;
    } catch (e) {
      log('RESULT ' + step.name + ' ERROR ' + e);
      failures++;
    }
  }
  document.getElementById('verdict').textContent = failures === 0 ? 'PASS' : 'FAIL ' + failures;
}
run();
</script></body></html>)";
}

void SignCoreBrowser::SetUp() {
  setenv("KORVEL_CAPI_HOME", (Outside / "capi").c_str(), 1);
  std::string pub;
  KeyBlob = MakeContainerKey(u"Signer", pub);
  ASSERT_FALSE(KeyBlob.empty());
  ASSERT_FALSE(pub.empty());
  Outside.Write("key.blob", KeyBlob);
  Outside.Write("pub.der", pub);
  Ca = Outside / "ca.pem";
  Own = Outside / "own.der";
  ASSERT_EQ(Openssl("req -x509 -newkey rsa:2048 -nodes -keyout '" + (Outside / "ca.key") +
                    "' -subj '/CN=E2E Bank CA' -days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out '" + Ca + "'"),
            0);
  ASSERT_EQ(Openssl("rsa -RSAPublicKey_in -inform DER -in '" + (Outside / "pub.der") + "' -pubout -out '" +
                    (Outside / "pub.pem") + "'"),
            0);
  ASSERT_EQ(Openssl("x509 -new -subj '/CN=Signer/O=Korvel' -force_pubkey '" + (Outside / "pub.pem") + "' -CA '" +
                    Ca + "' -CAkey '" + (Outside / "ca.key") + "' -set_serial 0x3801 -days 30 -outform DER -out '" +
                    Own + "'"),
            0);
  ASSERT_EQ(Openssl("x509 -inform DER -in '" + Own + "' -out '" + (Outside / "own.pem") + "'"), 0);
  // The private key as openssl reads it, for decrypting what the object encrypted.
  ASSERT_EQ(Openssl("rsa -inform MSBLOB -in '" + (Outside / "key.blob") + "' -out '" + (Outside / "key.pem") + "'"),
            0);
  std::filesystem::create_directories(Outside / "ab");
  std::filesystem::create_directories(Outside / "cadir");
  std::filesystem::copy_file(Own, Outside / "ab/signer.cer");
  ASSERT_EQ(Openssl("x509 -in '" + Ca + "' -outform DER -out '" + (Outside / "cadir/ca.cer") + "'"), 0);

  Http = FreePort();
  Https = FreePort();
  std::vector<std::string> settings = {"[Server]", "Domains=" + TrustedDomains(), "ProxyMonitor=0",
                                       "HostsFile=" + Home.Root() + "/hosts"};
  for (const auto& line : ServerSettings()) settings.push_back(line);
  settings.insert(settings.end(), {"[Server_HTTP]", "Port=" + std::to_string(Http), "[Server_HTTPS]",
                                   "Port=" + std::to_string(Https), "[Log]", "FileName=" + Home.LogFile(),
                                   "LogLevel=Debug",
                                   // The user lets pages name the test's folder of certificates and keys.
                                   "[Crypto]", "FileFolders=" + Outside.Path()});
  Home.WriteSettings(settings);
  // The settings file is named after the program.
  std::filesystem::copy_file(Home.SettingsFile(), Home.ConfigHome() + "/ZIVAD/Korvel/korvelhost_scripted.ini");
  // The CA folder's root joins the system root store when the engine first loads it: the
  // user agrees.
  Outside.Write("dialog-answers", "MessageDlg\t" + std::string(kRootPromptCaption) + "\t1\tYes\n" + DialogAnswers());
  Env = Home.Environment();
  Env["KORVEL_CAPI_HOME"] = Outside / "capi";
  Env["KORVEL_TEST_DIALOGS"] = Outside / "dialog-answers";
  Env["KORVEL_TEST_DIALOG_RECORD"] = Outside / "dialog-record.txt";
  for (const auto& [name, value] : ExtraEnv) Env[name] = value;
  Host = std::make_unique<ChildProgram>(ProgramPath(), std::vector<std::string>{}, Env,
                                        Home.Root() + "/korvelhost.txt");
  ASSERT_TRUE(WaitUntilListening(*Host, {Http, Https}))
      << ReadText(Home.Root() + "/korvelhost.txt");
  ASSERT_TRUE(WaitForBrowserTrust(Home)) << Home.LogText();
}

void SignCoreBrowser::TearDown() {
  if (Host) StopHost();
  unsetenv("KORVEL_CAPI_HOME");
}

int SignCoreBrowser::StopHost() {
  ChildProgram exit(ProgramPath(), {"exit"}, HandOverEnvironment(Env), Home.Root() + "/exit.txt");
  EXPECT_EQ(exit.Wait(), 0);
  // A program that does not end is killed (by the child's owner) and fails the test.
  EXPECT_TRUE(WaitUntil([&] { return !Host->Running(); }, 60)) << ReadText(Home.Root() + "/korvelhost.txt");
  const int code = Host->Running() ? -1 : Host->Wait();
  Host.reset();
  // The sanitizers of the test build report to the program's standard error.
  const std::string output = ReadText(Home.Root() + "/korvelhost.txt");
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    EXPECT_EQ(output.find(report), std::string::npos) << output;
  return code;
}

std::string SignCoreBrowser::ProgramPath() const { return ScriptedHostPath(); }

std::string SignCoreBrowser::DialogsBesideTheRootQuestion() {
  std::string record = ReadFile(Outside / "dialog-record.txt");
  const std::string question = "MessageDlg\t" + std::string(kRootPromptCaption) + "\t" +
                               RootPromptText("CN=E2E Bank CA", Thumbprint(Ca)) + "\n";
  const size_t at = record.find(question);
  EXPECT_NE(at, std::string::npos) << record;
  if (at == std::string::npos) return record;
  record.erase(at, question.size());
  EXPECT_EQ(record.find(question), std::string::npos) << "asked again: " << record;
  return record;
}

std::string SignCoreBrowser::Base(const std::string& HostName) const {
  return "https://" + HostName + ":" + std::to_string(Https);
}

std::string SignCoreBrowser::RunSite(const std::shared_ptr<TRouteTable>& Routes) {
  ThttpDaemon pageServer({0, Routes, nullptr, {}, {}, "bank", {"bank.test"}});
  EXPECT_NE(pageServer.Port(), 0);
  const int rc = RunHeadlessChromium(Home.Root(), Home.Root() + "/chromium",
                                     "http://bank.test:" + std::to_string(pageServer.Port()) + "/", Dom);
  EXPECT_EQ(rc, 0) << Dom;
  AllDoms += Dom;
  return Dom;
}

std::string SignCoreBrowser::RunPage(const std::vector<Step>& Steps) {
  const std::string page = PageHtml(Base(), Steps);
  auto routes = std::make_shared<TRouteTable>();
  routes->AddRoute({"GET"}, [page](const std::string&, const std::string&, const std::string&,
                                   std::vector<std::string>& headers, std::string& reply, int32_t& result) {
    headers = {"Content-Type: text/html; charset=utf-8"};
    reply = page;
    result = 200;
  });
  RunSite(routes);
  const std::string log = Between(Dom, "<pre id=\"log\">", "</pre>");
  EXPECT_EQ(Between(Dom, "<pre id=\"verdict\">", "</pre>"), "PASS") << log;
  return log;
}

std::string SignCoreBrowser::SignConfig() const {
  return SignXml("Signer", {{"User certificate file", Own},
                            {"CA certificates dir", Outside / "cadir"},
                            {"Abonents cerificates dir", Outside / "ab"},
                            {"Hash Algorithm", "SHA1"},
                            {"Encrypt Algorithm", "2.16.840.1.101.3.4.1.42"},
                            {"User UID Location", "2.5.4.3"},
                            {"Container Name Location", "2.5.4.3"},
                            {"Verify certificate on sign", "No"}});
}

Step SignCoreBrowser::Create(const std::string& Xml) {
  return {"create",
          {{"ID", ""}, {"Plugin", "ZIZazovaVurevaRazazari"}, {"Method", "SetProperty"},
           {"Params", {{{"XMLCryptoParamsData", Xml}}}}},
          "",
          true};
}

std::string SignCoreBrowser::RequestPem(const std::string& Request) {
  const std::string written = ReadFile(Request);
  if (written.empty()) return "";
  EXPECT_EQ(written.find("-----"), std::string::npos) << written;
  return Outside.Write(std::filesystem::path(Request).filename().string() + ".pem",
                       "-----BEGIN CERTIFICATE REQUEST-----\n" + written + "\n-----END CERTIFICATE REQUEST-----\n");
}

std::string SignCoreBrowser::Issue(const std::string& RequestPemFile, const std::string& Engine, const std::string& Serial,
                                   const std::string& Name) {
  const std::string issued = Outside / Name;
  if (Openssl("x509 " + Engine + "-req -in '" + RequestPemFile + "' -CA '" + Ca + "' -CAkey '" +
              (Outside / "ca.key") + "' -set_serial " + Serial + " -days 30 -outform DER -out '" + issued + "'") != 0)
    return "";
  return issued;
}

bool SignCoreBrowser::VerifiesAgainstCa(const std::string& Signature, const std::string& Data,
                                        const std::string& Engine, const std::string& CaFile) {
  if (Signature.empty()) return false;
  const std::string sig = Outside.Write("check.p7s", Signature);
  const std::string content = Outside.Write("check.bin", Data);
  std::string out;
  return Openssl("cms " + Engine + "-verify -binary -inform DER -in '" + sig + "' -content '" + content +
                     "' -CAfile '" + (CaFile.empty() ? Ca : CaFile) + "' -purpose any -out /dev/null",
                 &out) == 0 &&
         out.find("Verification successful") != std::string::npos;
}

std::pair<int, std::string> SignCoreBrowser::Post(const std::string& Origin, const nlohmann::json& Command,
                                                  std::string* NewID) {
  const std::string body = Command.dump();
  const int fd = Connect(Http);
  timeval limit{ReplySeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  SendRaw(fd, "POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: " + Origin +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  const std::string reply = ReadAll(fd);
  close(fd);
  const int status = reply.rfind("HTTP/1.0 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
  const size_t end = reply.find("\r\n\r\n");
  if (status != 200 || end == std::string::npos) return {status, ""};
  const auto json = nlohmann::json::parse(reply.substr(end + 4), nullptr, false);
  if (NewID && json.is_object()) *NewID = json.value("ID", "");
  const auto result = json.is_object() ? json.value("Result", nlohmann::json()) : nlohmann::json();
  return {status, result.is_string() ? result.get<std::string>() : ""};
}

std::string SignCoreBrowser::Make(const std::string& Origin, const std::string& Xml) {
  std::string id;
  EXPECT_EQ(Post(Origin, Create(Xml).Command, &id).first, 200);
  EXPECT_FALSE(id.empty());
  return id;
}

nlohmann::json SignCoreBrowser::On(const std::string& ID, const std::string& Method, nlohmann::json Params) {
  return {{"ID", ID}, {"Plugin", ""}, {"Method", Method}, {"Params", std::move(Params)}};
}

std::vector<std::string> SignCoreBrowser::ContainerFiles() const {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(Outside / "capi/keys", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() != ".lock") files.push_back(it->path().string());
  std::sort(files.begin(), files.end());
  return files;
}

std::string SignCoreBrowser::LogsText() const {
  std::string text = Home.LogText();
  for (const std::string& root : {Home.Root(), Outside.Path()}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Chromium's profile is the browser's, not a log of the program.
      if (it->is_directory() && it->path().filename() == "chromium") {
        it.disable_recursion_pending();
        continue;
      }
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".txt" || ext == ".log")) text += ReadFile(it->path().string());
    }
  }
  return text;
}

std::vector<std::string> PrivateKeyForms(const std::string& Blob) {
  if (Blob.size() < 20 + 256 + 64) {
    ADD_FAILURE() << "no private-key blob";
    return {};
  }
  const std::string secret = Blob.substr(20 + 256, 64);
  return {secret, Hex(secret, false), Hex(secret, true), EncodeMimeString(Blob).substr(400, 64)};
}

void SignCoreBrowser::ExpectKeyNowhere(const std::vector<std::string>& Secrets,
                                       const std::vector<std::string>& PrivateKeys) {
  const std::string logs = LogsText();
  EXPECT_NE(logs.find("Method=OPTIONS"), std::string::npos) << "no preflight seen";
  std::vector<std::string> forms = PrivateKeyForms(KeyBlob);
  forms.push_back(Between(ReadFile(Outside / "key.pem"), "-----\n", "\n"));
  for (const std::string& blob : PrivateKeys)
    for (const std::string& form : PrivateKeyForms(blob)) forms.push_back(form);
  for (const std::string& s : Secrets)
    for (const std::string& form : SecretForms(s)) forms.push_back(form);
  for (const std::string& form : forms) {
    EXPECT_EQ(logs.find(form), std::string::npos) << form;
    EXPECT_EQ(AllDoms.find(form), std::string::npos) << form;
  }
}

std::string SignCoreBrowser::Result(const std::string& Log, const std::string& Name) {
  return Between(Log, "RESULT " + Name + " ", "\n");
}

std::string SignCoreBrowser::Bytes(const std::string& Log, const std::string& Name) {
  try {
    return DecodeMimeString(Result(Log, Name));
  } catch (...) {
    ADD_FAILURE() << Name << " answered no Base64";
    return {};
  }
}

std::string PageScriptPath() { return std::string(KORVEL_SOURCE_DIR) + "/docs/korvel-page.js"; }

void AddPage(TRouteTable& Routes, const std::string& Path, const std::string& ContentType, const std::string& Body) {
  Routes.AddRoute(
      {"GET"},
      [ContentType, Body](const std::string&, const std::string&, const std::string&,
                          std::vector<std::string>& headers, std::string& reply, int32_t& result) {
        headers = {"Content-Type: " + ContentType};
        reply = Body;
        result = 200;
      },
      {Path});
}

std::shared_ptr<TRouteTable> ScriptSite(const std::string& Page) {
  auto routes = std::make_shared<TRouteTable>();
  AddPage(*routes, "/", "text/html; charset=utf-8", Page);
  const std::string script = ReadFile(PageScriptPath());
  EXPECT_FALSE(script.empty()) << PageScriptPath();
  AddPage(*routes, "/korvel-page.js", "text/javascript; charset=utf-8", script);
  return routes;
}

}  // namespace korvel::test

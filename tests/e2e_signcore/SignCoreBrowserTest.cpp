// The bank's page signing through signcore: headless Chromium loads a page of the trusted
// domain that drives korvelhost (the same program with the scripted dialog back end) over
// HTTPS. Every command is a JSON POST, so each is preceded by a CORS preflight. The
// crypto-provider object reaches the keyforge adapter, signcore's CryptoAPI engine and the
// CryptoAPI library, which keeps the key in a container under a temporary home; nothing
// below the page is replaced except the user's answers. openssl checks what comes back.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChromiumRun.h"
#include "common/Qn_MimeCode.h"
#include "common/Variant.h"
#include "host/HostTestUtil.h"
#include "host/U_WebServer.h"
#include "platform/WinCrypt.h"
#include "program/ProgramTestUtil.h"
#include "support/Shell.h"
#include "support/TestFiles.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

std::string ScriptedHostPath() { return std::string(KORVEL_BINARY_DIR) + "/host/korvelhost_scripted"; }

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

int Openssl(const std::string& Cmd, std::string* Output = nullptr) {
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

using TParams = std::vector<std::pair<std::string, std::string>>;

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
  for (char16_t c : VarUtf8ToUtf16(Secret)) {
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
constexpr size_t kBigSize = 5 * 1024 * 1024;

// One command of the page. In the command "$ID" stands for the GUID of the object the
// creating step made, "${name}" for the Result of the earlier step of that name and "$BIG"
// for the Base64 of the large data. Result is a pattern the reply's Result must match in full ("" any).
struct Step {
  std::string Name;
  nlohmann::json Command;
  std::string Result;
  bool Creates = false;
};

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

// The program, its temporary home, the test CA and the signer's key and certificate.
class SignCoreBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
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
    Home.WriteSettings({"[Server]", "Domains=bank.test", "ProxyMonitor=0", "HostsFile=" + Home.Root() + "/hosts",
                        "[Server_HTTP]", "Port=" + std::to_string(Http), "[Server_HTTPS]",
                        "Port=" + std::to_string(Https), "[Log]", "FileName=" + Home.LogFile(), "LogLevel=Debug"});
    // The settings file is named after the program.
    std::filesystem::copy_file(Home.SettingsFile(), Home.ConfigHome() + "/ZIVAD/Korvel/korvelhost_scripted.ini");
    Outside.Write("dialogs.txt", DialogAnswers());
    Env = Home.Environment();
    Env["KORVEL_CAPI_HOME"] = Outside / "capi";
    Env["KORVEL_TEST_DIALOGS"] = Outside / "dialogs.txt";
    Env["KORVEL_TEST_DIALOG_RECORD"] = Outside / "dialog-record.txt";
    Host = std::make_unique<ChildProgram>(ScriptedHostPath(), std::vector<std::string>{}, Env,
                                          Home.Root() + "/korvelhost.txt");
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(Http) && PortAccepts(Https); }))
        << ReadText(Home.Root() + "/korvelhost.txt");
    ASSERT_TRUE(WaitForBrowserTrust(Home)) << Home.LogText();
  }

  // The user's answers to the program's dialogs, one line each (see ScriptedHostMain.cpp).
  virtual std::string DialogAnswers() const { return ""; }

  void TearDown() override {
    if (Host) StopHost();
    unsetenv("KORVEL_CAPI_HOME");
  }

  // Ends the program the way a user does and answers its exit code.
  int StopHost() {
    ChildProgram exit(ScriptedHostPath(), {"exit"}, Env, Home.Root() + "/exit.txt");
    EXPECT_EQ(exit.Wait(), 0);
    const int code = Host->Wait();
    Host.reset();
    return code;
  }

  // The page of the trusted domain runs the steps against the HTTPS server; answers the
  // page's log and leaves the whole DOM in Dom.
  std::string RunPage(const std::vector<Step>& Steps) {
    const std::string page = PageHtml("https://korvel.localhost:" + std::to_string(Https), Steps);
    auto routes = std::make_shared<TRouteTable>();
    routes->AddRoute({"GET"}, [page](const std::string&, const std::string&, const std::string&,
                                     std::vector<std::string>& headers, std::string& reply, int32_t& result) {
      headers = {"Content-Type: text/html; charset=utf-8"};
      reply = page;
      result = 200;
    });
    ThttpDaemon pageServer({0, routes, nullptr, {}, {}, "bank", {"bank.test"}});
    EXPECT_NE(pageServer.Port(), 0);
    const int rc = RunHeadlessChromium(Home.Root(), Home.Root() + "/chromium",
                                       "http://bank.test:" + std::to_string(pageServer.Port()) + "/", Dom);
    EXPECT_EQ(rc, 0) << Dom;
    const std::string log = Between(Dom, "<pre id=\"log\">", "</pre>");
    EXPECT_EQ(Between(Dom, "<pre id=\"verdict\">", "</pre>"), "PASS") << log;
    return log;
  }

  // The sign configuration as a page hands it over: XML text naming signcore's CryptoAPI
  // engine, the signer's certificate file and the folders of CA and correspondents.
  std::string SignConfig() const {
    return SignXml("Signer", {{"User certificate file", Own},
                              {"CA certificates dir", Outside / "cadir"},
                              {"Abonents cerificates dir", Outside / "ab"},
                              {"Hash Algorithm", "SHA1"},
                              {"Encrypt Algorithm", "2.16.840.1.101.3.4.1.42"},
                              {"User UID Location", "2.5.4.3"},
                              {"Container Name Location", "2.5.4.3"},
                              {"Verify certificate on sign", "No"}});
  }

  // The step that creates the object with a sign configuration.
  static Step Create(const std::string& Xml) {
    return {"create",
            {{"ID", ""}, {"Plugin", "ZIZazovaVurevaRazazari"}, {"Method", "SetProperty"},
             {"Params", {{{"XMLCryptoParamsData", Xml}}}}},
            "",
            true};
  }
  Step Create() const { return Create(SignConfig()); }

  // A certificate request file the object wrote (the Base64 of the DER request, in lines)
  // as a PEM file; "" when there is none.
  std::string RequestPem(const std::string& Request) {
    const std::string written = ReadFile(Request);
    if (written.empty()) return "";
    EXPECT_EQ(written.find("-----"), std::string::npos) << written;
    return Outside.Write(std::filesystem::path(Request).filename().string() + ".pem",
                         "-----BEGIN CERTIFICATE REQUEST-----\n" + written + "\n-----END CERTIFICATE REQUEST-----\n");
  }

  // The test CA issues a certificate for the request (openssl x509 -req); its DER file, ""
  // on failure.
  std::string Issue(const std::string& RequestPemFile, const std::string& Engine, const std::string& Serial,
                    const std::string& Name) {
    const std::string issued = Outside / Name;
    if (Openssl("x509 " + Engine + "-req -in '" + RequestPemFile + "' -CA '" + Ca + "' -CAkey '" +
                (Outside / "ca.key") + "' -set_serial " + Serial + " -days 30 -outform DER -out '" + issued + "'") != 0)
      return "";
    return issued;
  }

  // openssl verifies the detached signature of Data against the test CA.
  bool VerifiesAgainstCa(const std::string& Signature, const std::string& Data, const std::string& Engine) {
    if (Signature.empty()) return false;
    const std::string sig = Outside.Write("check.p7s", Signature);
    const std::string content = Outside.Write("check.bin", Data);
    std::string out;
    return Openssl("cms " + Engine + "-verify -binary -inform DER -in '" + sig + "' -content '" + content +
                       "' -CAfile '" + Ca + "' -purpose any -out /dev/null",
                   &out) == 0 &&
           out.find("Verification successful") != std::string::npos;
  }

  // The files of the CryptoAPI library's key containers (without the lock files, which
  // may outlive a container).
  std::vector<std::string> ContainerFiles() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(Outside / "capi/keys", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() != ".lock") files.push_back(it->path().string());
    std::sort(files.begin(), files.end());
    return files;
  }

  // The program wrote no secret of the signer's key, nor any of the secret texts (PINs,
  // passwords), into its logs (at the Debug level) or the dialog record, and the page saw
  // none.
  void ExpectKeyNowhere(const std::vector<std::string>& Secrets = {}) {
    const std::string logs = Home.LogText() + ReadText(Home.Root() + "/korvelhost.txt") +
                             ReadFile(Outside / "dialog-record.txt");
    EXPECT_NE(logs.find("Method=OPTIONS"), std::string::npos) << "no preflight seen";
    // The private part of the blob: after the 20-byte header and the modulus (256 bytes).
    const std::string secret = KeyBlob.substr(20 + 256, 64);
    std::vector<std::string> forms = {Hex(secret, false), Hex(secret, true), EncodeMimeString(KeyBlob).substr(400, 64),
                                      Between(ReadFile(Outside / "key.pem"), "-----\n", "\n")};
    for (const std::string& s : Secrets)
      for (const std::string& form : SecretForms(s)) forms.push_back(form);
    for (const std::string& form : forms) {
      EXPECT_EQ(logs.find(form), std::string::npos) << form;
      EXPECT_EQ(Dom.find(form), std::string::npos) << form;
    }
  }

  // The page's Result of a step.
  static std::string Result(const std::string& Log, const std::string& Name) {
    return Between(Log, "RESULT " + Name + " ", "\n");
  }
  // The bytes of a step's Base64 Result ("" when the step failed).
  static std::string Bytes(const std::string& Log, const std::string& Name) {
    try {
      return DecodeMimeString(Result(Log, Name));
    } catch (...) {
      ADD_FAILURE() << Name << " answered no Base64";
      return {};
    }
  }

  TTempDir Outside;  // the CA, the key, the dialog answers and the containers
  ProgramHome Home;
  uint16_t Http = 0, Https = 0;
  std::map<std::string, std::string> Env;
  std::unique_ptr<ChildProgram> Host;
  std::string KeyBlob, Ca, Own, Dom;
};

TEST_F(SignCoreBrowser, SignsSmallAndLargeDataThatOpensslVerifiesAndTheObjectChecks) {
  std::string small;
  for (int i = 0; small.size() < 1024; ++i) small += "Payment order " + std::to_string(i) + ": 1000.00 RUB; ";
  small.resize(1024);
  const std::string altered = std::string(small).replace(100, 1, "9");
  const std::vector<Step> steps = {
      Create(),
      {"configs", Cmd("GetProperty", {{{"CryptoConfigsCount", ""}}}), "1"},
      {"no question", Cmd("SetProperty", {{{"AskQuestionOnSign", "0"}}}), ""},
      {"sign small", Cmd("Sign", {{{"Data", EncodeMimeString(small)}}}), "True"},
      {"sign small error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
      {"engine", Cmd("GetProperty", {{{"CryptoEngineType", ""}}}), "Ms Crypto API 2\\.0"},
      {"small signature", Cmd("GetProperty", {{{"MimeSignData", ""}}}), ".+"},
      {"forget uid", Cmd("SetProperty", {{{"CurrentUID", ""}}}), ""},
      {"verify", Cmd("VerifyData", {{{"Data", small}}, {{"Sign", "${small signature}"}}}), "True"},
      {"signer", Cmd("GetProperty", {{{"CurrentUID", ""}}}), "Signer"},
      {"verify altered", Cmd("VerifyData", {{{"Data", altered}}, {{"Sign", "${small signature}"}}}), "False"},
      {"altered error", Cmd("GetProperty", {{{"LastError", ""}}}), ".+"},
      {"sign big", Cmd("Sign", {{{"Data", "$BIG"}}}), "True"},
      {"big signature", Cmd("GetProperty", {{{"MimeSignData", ""}}}), ".+"},
      {"release", Cmd("Release", nlohmann::json::array()), ""},
  };
  const std::string log = RunPage(steps);

  // Both signatures verify against the test CA with the data the page signed.
  Outside.Write("small.bin", small);
  Outside.Write("big.bin", BigData(kBigSize));
  for (const char* name : {"small", "big"}) {
    SCOPED_TRACE(name);
    const std::string signature = Bytes(log, std::string(name) + " signature");
    ASSERT_FALSE(signature.empty()) << log;
    const std::string sig = Outside.Write(std::string(name) + ".p7s", signature);
    std::string out;
    EXPECT_EQ(Openssl("cms -verify -binary -inform DER -in '" + sig + "' -content '" + (Outside / name) +
                          ".bin' -CAfile '" + Ca + "' -purpose any -out /dev/null",
                      &out),
              0);
    EXPECT_NE(out.find("Verification successful"), std::string::npos) << out;
    // The signer is the certificate of the configuration.
    EXPECT_EQ(Openssl("cms -cmsout -print -inform DER -in '" + sig + "'", &out), 0);
    EXPECT_NE(out.find("serialNumber: 14337"), std::string::npos) << out;
  }
  // Altered data is refused with a text the page can show: the function and the platform's
  // code for a hash that does not match (CRYPT_E_HASH_VALUE).
  const std::string error = Result(log, "altered error");
  EXPECT_EQ(error.rfind("Ошибка (код: -2146889721) при вызове функции VerifyData", 0), 0u) << error;

  EXPECT_EQ(StopHost(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
  // No dialog was shown: the page asked for none.
  EXPECT_EQ(ReadFile(Outside / "dialog-record.txt"), "");
  ExpectKeyNowhere();
}

TEST_F(SignCoreBrowser, EncryptsToTheInstalledCertificateAndDecryptsBack) {
  const std::string data = "Выписка по счёту 40702810000000003801: остаток 1 000 000.00 RUB";
  const std::vector<Step> steps = {
      Create(),
      {"encrypt", Cmd("EncryptData", {{{"Data", EncodeMimeString(data)}}, {{"UIDs", "Signer"}}}), "True"},
      {"encrypted", Cmd("GetProperty", {{{"MimeCurrentData", ""}}}), ".+"},
      {"decrypt", Cmd("DecryptData", {{{"Data", "${encrypted}"}}}), "True"},
      {"decrypted", Cmd("GetProperty", {{{"MimeCurrentData", ""}}}), ".+"},
      // Altered data does not decrypt.
      {"decrypt altered", Cmd("DecryptData", {{{"Data", "QUJD${encrypted}"}}}), "False"},
      {"altered error", Cmd("GetProperty", {{{"LastError", ""}}}), ".+"},
      {"release", Cmd("Release", nlohmann::json::array()), ""},
  };
  const std::string log = RunPage(steps);
  EXPECT_EQ(Bytes(log, "decrypted"), data) << log;

  // openssl opens what the object encrypted with the signer's private key.
  const std::string encrypted = Bytes(log, "encrypted");
  ASSERT_FALSE(encrypted.empty()) << log;
  EXPECT_EQ(encrypted.find(data), std::string::npos);
  const std::string in = Outside.Write("encrypted.p7m", encrypted);
  EXPECT_EQ(Openssl("cms -decrypt -binary -inform DER -in '" + in + "' -recip '" + (Outside / "own.pem") +
                    "' -inkey '" + (Outside / "key.pem") + "' -out '" + (Outside / "decrypted.bin") + "'"),
            0);
  EXPECT_EQ(ReadFile(Outside / "decrypted.bin"), data);
  std::string printed;
  EXPECT_EQ(Openssl("cms -cmsout -print -inform DER -in '" + in + "'", &printed), 0);
  EXPECT_NE(printed.find("aes-256-cbc"), std::string::npos) << printed;

  EXPECT_EQ(StopHost(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
  EXPECT_EQ(ReadFile(Outside / "dialog-record.txt"), "");
  ExpectKeyNowhere();
}

// The kinds of key a page generates: the engine parameters that choose the provider, the
// key's length, the hash and the request's signature, and how openssl is told about them.
struct TKeyKind {
  const char* Name;
  TParams Params;
  const char* Openssl;  // options openssl needs for the algorithm
  const char* KeyText;  // what openssl prints of the request's public key
  const char* SignatureText;  // and of its signature algorithm
};

const TKeyKind kKeyKinds[] = {
    {"Rsa2048",
     {{"Hash Algorithm", "SHA1"}, {"Key gen - Key Length", "2048"}, {"Key gen - Request Type", "RSA_SHA1RSA"}},
     "",
     "Public-Key: (2048 bit)",
     "Signature Algorithm: sha1WithRSAEncryption"},
    // The default request type signs a GOST request with the key's own algorithm.
    {"Gost2012_256",
     {{"Crypto Provider", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
      {"Hash Algorithm", "GOST R 34.11-2012 256(1.2.643.7.1.1.2.2)"},
      {"Key gen - Key Length", "512"}},
     "-engine gost ",
     "Public Key Algorithm: GOST R 34.10-2012 with 256 bit modulus",
     "Signature Algorithm: GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)"},
};

void PrintTo(const TKeyKind& Kind, std::ostream* Out) { *Out << Kind.Name; }

class SignCoreKeyGen : public SignCoreBrowser, public ::testing::WithParamInterface<TKeyKind> {};

TEST_P(SignCoreKeyGen, GeneratesAKeyWhoseCertificateTheObjectInstallsWithTheCA) {
  const TKeyKind& kind = GetParam();
  const std::string engine = kind.Openssl;
  // Key generation: a key in a new container named by the request's common name; the
  // request goes to a file of the configuration.
  const std::string request = Outside / "new.req";
  // A CA folder of its own, empty: the CA reaches the program only through the object.
  std::filesystem::create_directories(Outside / "clientca");
  const TParams common = {{"Abonents cerificates dir", Outside / "ab"},
                          {"CA certificates dir", Outside / "clientca"},
                          {"User UID Location", "2.5.4.3"},
                          {"Container Name Location", "2.5.4.3"}};
  TParams keyGen = common;
  keyGen.insert(keyGen.end(), kind.Params.begin(), kind.Params.end());
  keyGen.insert(keyGen.end(), {{"Key gen - Common name", "Client"},
                               {"Key gen - Company", "Korvel"},
                               {"Key gen - e-mail", "client@bank.test"},
                               {"Key gen - Request filename", request}});
  // No certificate yet: the page starts the engine without checking the signer first.
  std::string log = RunPage({Create(SignXml("Client", keyGen)),
                             {"init", Cmd("InitCryptoEngine", {{{"FlagCheckEngine", "0"}}}), "True"},
                             {"generate", Cmd("GenerateNewKey", nlohmann::json::array()), "True"},
                             {"generate error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
                             {"release", Cmd("Release", nlohmann::json::array()), ""}});
  const std::string pem = RequestPem(request);
  ASSERT_FALSE(pem.empty()) << log;
  std::string out;
  ASSERT_EQ(Openssl("req " + engine + "-verify -noout -text -in '" + pem + "'", &out), 0);
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find(kind.KeyText), std::string::npos) << out;
  EXPECT_NE(out.find(kind.SignatureText), std::string::npos) << out;
  EXPECT_NE(out.find("Subject: CN = Client, emailAddress = client@bank.test"), std::string::npos) << out;
  EXPECT_NE(out.find("O = Korvel"), std::string::npos) << out;

  // The test CA issues the certificate; the page installs it and puts the CA into the
  // root store through the object, then signs with the new key.
  const std::string issued = Issue(pem, engine, "0x3802", "client.der");
  ASSERT_FALSE(issued.empty());
  TParams client = common;
  client.insert(client.end(), kind.Params.begin(), kind.Params.end());
  client.insert(client.end(), {{"User certificate file", issued}, {"Verify certificate on sign", "No"}});
  const std::string data = "Заявление на выпуск сертификата: Client";
  log = RunPage({Create(SignXml("Client", client)),
                 {"no question", Cmd("SetProperty", {{{"AskQuestionOnSign", "0"}}}), ""},
                 {"install", Cmd("ImportCryptoObject", {{{"DataType", "22"}}, {{"Flags", "0"}},
                                                        {{"Data", EncodeMimeString(ReadFile(issued))}}}), "True"},
                 {"install error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
                 {"root", Cmd("ImportCryptoObject", {{{"DataType", "5"}}, {{"Flags", "0"}},
                                                     {{"Data", EncodeMimeString(ReadFile(Outside / "cadir/ca.cer"))}}}),
                  "True"},
                 {"root error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
                 {"sign", Cmd("Sign", {{{"Data", EncodeMimeString(data)}}}), "True"},
                 {"signature", Cmd("GetProperty", {{{"MimeSignData", ""}}}), ".+"},
                 {"release", Cmd("Release", nlohmann::json::array()), ""}});
  EXPECT_TRUE(VerifiesAgainstCa(Bytes(log, "signature"), data, engine));

  EXPECT_EQ(StopHost(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
  const std::string record = ReadFile(Outside / "dialog-record.txt");
  EXPECT_EQ(record, "") << record;
  const std::string rootLog = ReadFile(Outside / "capi/stores/ROOT.log");
  // The root store changed once: the test CA added, by the program.
  EXPECT_EQ(std::count(rootLog.begin(), rootLog.end(), '\n'), 1) << rootLog;
  EXPECT_NE(rootLog.find("\tadd\tCN=E2E Bank CA\t" + Thumbprint(Ca) + "\tkorvelhost_scripted\n"), std::string::npos)
      << rootLog;
  // The issued certificate is in the user's store, bound to the new key's container.
  const std::string my = Outside / "capi/stores/MY/" + Thumbprint(issued);
  EXPECT_EQ(ReadFile(my + ".cer"), ReadFile(issued));
  const std::string binding = ReadFile(my + ".keyprov");
  EXPECT_NE(binding.find("container=Client\n"), std::string::npos) << binding;
  ExpectKeyNowhere();
}

INSTANTIATE_TEST_SUITE_P(Keys, SignCoreKeyGen, ::testing::ValuesIn(kKeyKinds),
                         [](const ::testing::TestParamInfo<TKeyKind>& Info) { return std::string(Info.param.Name); });

// A key generated into a folder ("DISK:" location) is written there under the password the
// user gives (asked twice); signing reads it back and asks for the password again: a wrong
// one is refused with a text the page shows, the right one signs.
class SignCoreDiskKeys : public SignCoreBrowser {
 protected:
  std::string DialogAnswers() const override {
    std::string answers;
    for (const char* entry : {kDiskPassword, kDiskPassword, kWrongPassword, kDiskPassword})
      answers += std::string("InputQuery\t\t1\t") + entry + "\n";
    return answers;
  }
  static constexpr const char* kDiskPassword = "Диск-пароль 3801";
  static constexpr const char* kWrongPassword = "чужой пароль";
};

TEST_F(SignCoreDiskKeys, KeyWrittenUnderAPasswordSignsOnlyWithThatPassword) {
  const std::string keys = Outside / "keys";
  const std::string request = Outside / "disk.req";
  const TParams common = {{"Abonents cerificates dir", Outside / "ab"},
                          {"CA certificates dir", Outside / "cadir"},
                          {"Hash Algorithm", "SHA1"},
                          {"User UID Location", "2.5.4.3"},
                          {"Container Name Location", "DISK:" + keys}};
  TParams keyGen = common;
  keyGen.insert(keyGen.end(), {{"Key gen - Key Length", "2048"},
                               {"Key gen - Common name", "Disk Owner"},
                               {"Key gen - Company", "Korvel"},
                               {"Key gen - e-mail", "owner@bank.test"},
                               {"Key gen - Request Type", "RSA_SHA1RSA"},
                               {"Key gen - Request filename", request}});
  const auto containersBefore = ContainerFiles();
  std::string log = RunPage({Create(SignXml("Disk Owner", keyGen)),
                             {"init", Cmd("InitCryptoEngine", {{{"FlagCheckEngine", "0"}}}), "True"},
                             {"generate", Cmd("GenerateNewKey", nlohmann::json::array()), "True"},
                             {"generate error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
                             {"release", Cmd("Release", nlohmann::json::array()), ""}});
  // The folder holds the key and the password-wrapped export key, named by the key's
  // 40-character identifier; no container of the library keeps a copy.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(keys)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u) << log;
  EXPECT_EQ(files[0].size(), 44u);
  EXPECT_EQ(files[0].substr(40), ".key");
  EXPECT_EQ(files[1], files[0].substr(0, 40) + ".mk");
  EXPECT_EQ(ContainerFiles(), containersBefore);
  const std::string pem = RequestPem(request);
  ASSERT_FALSE(pem.empty()) << log;
  std::string out;
  ASSERT_EQ(Openssl("req -verify -noout -text -in '" + pem + "'", &out), 0);
  EXPECT_NE(out.find("Subject: CN = Disk Owner"), std::string::npos) << out;
  const std::string issued = Issue(pem, "", "0x3803", "disk.der");
  ASSERT_FALSE(issued.empty());

  TParams signer = common;
  signer.insert(signer.end(), {{"User certificate file", issued}, {"Verify certificate on sign", "No"}});
  const std::string data = "Платёжное поручение с ключом на диске";
  log = RunPage({Create(SignXml("Disk Owner", signer)),
                 {"no question", Cmd("SetProperty", {{{"AskQuestionOnSign", "0"}}}), ""},
                 {"sign wrong", Cmd("Sign", {{{"Data", EncodeMimeString(data)}}}), "False"},
                 {"wrong error", Cmd("GetProperty", {{{"LastError", ""}}}), ".+"},
                 {"sign", Cmd("Sign", {{{"Data", EncodeMimeString(data)}}}), "True"},
                 {"sign error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
                 {"signature", Cmd("GetProperty", {{{"MimeSignData", ""}}}), ".+"},
                 // The opened key is kept for the next signature: no new question.
                 {"sign again", Cmd("Sign", {{{"Data", EncodeMimeString(data)}}}), "True"},
                 {"release", Cmd("Release", nlohmann::json::array()), ""}});
  const std::string error = Result(log, "wrong error");
  EXPECT_EQ(error.rfind("Ошибка (код: 99) при вызове функции Sign", 0), 0u) << error;
  EXPECT_TRUE(VerifiesAgainstCa(Bytes(log, "signature"), data, ""));
  // The key files are as they were, and still no container holds the key.
  std::vector<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(keys)) after.push_back(e.path().filename());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, files);
  EXPECT_EQ(ContainerFiles(), containersBefore);

  EXPECT_EQ(StopHost(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
  // Four password questions: the new password and its confirmation, then one for each
  // signature that opened the key (the wrong one and the right one).
  // (A prompt names the folder on a line of its own.)
  const std::string record = ReadFile(Outside / "dialog-record.txt");
  std::vector<std::string> asked;
  for (size_t at = record.find("InputQuery\t"); at != std::string::npos;) {
    const size_t next = record.find("InputQuery\t", at + 1);
    asked.push_back(record.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(asked.size(), 4u) << record;
  EXPECT_EQ(record.rfind("InputQuery\t", 0), 0u) << record;
  EXPECT_EQ(record.find("FAILURE"), std::string::npos) << record;
  const char* const prompts[] = {"Задайте пароль для новых ключей Disk Owner",
                                 "Подтвердите ввод пароля для новых ключей Disk Owner",
                                 "Введите пароль для ключей Disk Owner", "Введите пароль для ключей Disk Owner"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(asked[i].find(prompts[i]), std::string::npos) << asked[i];
    EXPECT_NE(asked[i].find(keys), std::string::npos) << asked[i];
  }
  ExpectKeyNowhere({kDiskPassword, kWrongPassword});
}

TEST_F(SignCoreBrowser, PublicKeyTransferGoesOutAndComesInAgain) {
  // The receiving side keeps its correspondents in a folder of its own, empty at first.
  std::filesystem::create_directories(Outside / "ab2");
  std::string receiver = SignConfig();
  receiver.replace(receiver.find(Outside / "ab"), (Outside / "ab").size(), Outside / "ab2");
  const std::string data = "Ключ для переписки";
  const std::vector<Step> steps = {
      Create(),
      {"exclude", Cmd("ExcludeSelfPublicKeyTransfer", nlohmann::json::array()), "True"},
      {"transfer", Cmd("GetProperty", {{{"PublicKeyTransfer", ""}}}), ".+"},
      {"mime transfer", Cmd("GetProperty", {{{"MimePublicKeyTransfer", ""}}}), ".+"},
      {"release", Cmd("Release", nlohmann::json::array()), ""},
      {"receiver",
       {{"ID", ""}, {"Plugin", "ZIZazovaVurevaRazazari"}, {"Method", "SetProperty"},
        {"Params", {{{"XMLCryptoParamsData", receiver}}}}},
       "",
       true},
      {"include", Cmd("IncludePublicKeyTransfer", {{{"Transfer", "${transfer}"}}}), "True"},
      {"include error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
      // The correspondent's certificate now serves encryption to it.
      {"encrypt", Cmd("EncryptData", {{{"Data", EncodeMimeString(data)}}, {{"UIDs", "Signer"}}}), "True"},
      {"encrypted", Cmd("GetProperty", {{{"MimeCurrentData", ""}}}), ".+"},
      {"receiver release", Cmd("Release", nlohmann::json::array()), ""},
  };
  const std::string log = RunPage(steps);
  EXPECT_EQ(Bytes(log, "mime transfer"), Result(log, "transfer"));
  // The transfer carried the signer's certificate into the receiver's folder.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(Outside / "ab2")) {
    ++files;
    EXPECT_EQ(Thumbprint(e.path()), Thumbprint(Own)) << e.path();  // kept as PEM text
  }
  EXPECT_EQ(files, 1u);
  const std::string in = Outside.Write("encrypted.p7m", Bytes(log, "encrypted"));
  EXPECT_EQ(Openssl("cms -decrypt -binary -inform DER -in '" + in + "' -recip '" + (Outside / "own.pem") +
                    "' -inkey '" + (Outside / "key.pem") + "' -out '" + (Outside / "decrypted.bin") + "'"),
            0);
  EXPECT_EQ(ReadFile(Outside / "decrypted.bin"), data);

  EXPECT_EQ(StopHost(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
  EXPECT_EQ(ReadFile(Outside / "dialog-record.txt"), "");
  ExpectKeyNowhere();
}

}  // namespace
}  // namespace korvel::test

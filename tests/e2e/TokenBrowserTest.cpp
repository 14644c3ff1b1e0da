// The browser's road to a token and to the SafeTouch device: headless Chromium loads a page
// of the trusted domain that drives korvelhost (the same program, run with the scripted
// dialog back end answering from a file) over HTTP and then HTTPS. The program works on a
// software token made by tokentool (a GOST 2012-256 key pair and a certificate from the test
// CA) and on a simulated SafeTouch device behind the private PC/SC service the CTest fixture
// starts; the page lists the tokens, signs and reads the signature, which openssl verifies,
// then reads the device's public key and signs on the device. The PIN is asked exactly once
// and appears in no log and no reply.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "ChromiumRun.h"
#include "TokenPageUtil.h"
#include "common/Qn_MimeCode.h"
#include "support/HostTestUtil.h"
#include "host/U_WebServer.h"
#include "support/ProgramTestUtil.h"
#include "support/TestFiles.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

constexpr const char* kPin = "864209753";
constexpr const char* kSerial = "00007788";

struct Step {
  std::string Name;
  nlohmann::json Command;
  std::string Result;  // a pattern the reply's Result must match in full; empty: anything
  bool Creates = false;
};

// One object per server: the token configuration, no question on signing, the token list,
// a signature and its Base64 text, release.
std::vector<Step> Steps(const std::string& SelfCert, const std::string& Data) {
  const std::string xml = std::string("<Signs><Sign SignNumber=\"1\" Engine=\"RuTokenECP\"><Params>") +
                          "<Param Name=\"Key name\" Value=\"pay\"/>" + "<Param Name=\"Token serial number\" Value=\"" +
                          kSerial + "\"/>" + "<Param Name=\"Key request time out\" Value=\"300\"/>" +
                          "<Param Name=\"Last operation key time out\" Value=\"300\"/>" + "</Params><SelfCert>" +
                          SelfCert + "</SelfCert></Sign></Signs>";
  const auto cmd = [](const std::string& Method, nlohmann::json Params) {
    return nlohmann::json{{"ID", "$ID"}, {"Plugin", ""}, {"Method", Method}, {"Params", std::move(Params)}};
  };
  return {
      {"create",
       {{"ID", ""}, {"Plugin", "ZIZazovaVurevaRazazari"}, {"Method", "SetProperty"},
        {"Params", {{{"XMLCryptoParamsData", xml}}}}},
       "",
       true},
      {"no question", cmd("SetProperty", {{{"AskQuestionOnSign", "0"}}}), ""},
      {"tokens", cmd("ExportCryptoObject", {{{"DataType", "36"}}, {{"ParamData", ""}}, {{"Flags", "0"}}}), "True"},
      {"token list", cmd("GetProperty", {{{"MimeCurrentData", ""}}}), ".+"},
      {"sign", cmd("Sign", {{{"Data", EncodeMimeString(Data)}}}), "True"},
      {"signature", cmd("GetProperty", {{{"MimeSignData", ""}}}), ".+"},
      {"release", cmd("Release", nlohmann::json::array()), ""},
      // The SafeTouch device: its public key, then a signature made on the device.
      {"st create",
       {{"ID", ""}, {"Plugin", "ZIZazovaVurevaRazazari"}, {"Method", "SetProperty"},
        {"Params", {{{"XMLCryptoParamsData", "<Signs><Sign SignNumber=\"1\" Engine=\"SafeTouchECDSA\"/></Signs>"}}}}},
       "",
       true},
      {"st no question", cmd("SetProperty", {{{"AskQuestionOnSign", "0"}}}), ""},
      {"st read key", cmd("ExportCryptoObject", {{{"DataType", "1"}}, {{"ParamData", ""}}, {{"Flags", "0"}}}), "True"},
      {"st key", cmd("GetProperty", {{{"MimeCurrentData", ""}}}), ".+"},
      {"st sign", cmd("Sign", {{{"Data", EncodeMimeString(Data)}}}), "True"},
      {"st signature", cmd("GetProperty", {{{"MimeSignData", ""}}}), ".+"},
      {"st release", cmd("Release", nlohmann::json::array()), ""},
  };
}

// The page runs the steps against each base in turn and writes every reply's Result as a
// line "RESULT <base> <step> <result>", then its verdict.
std::string PageHtml(const std::vector<std::string>& Bases, const std::vector<Step>& Steps) {
  nlohmann::json s = nlohmann::json::array();
  for (const auto& st : Steps)
    s.push_back({{"name", st.Name}, {"command", st.Command.dump()}, {"result", st.Result}, {"creates", st.Creates}});
  return R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Korvel token page</title></head><body>
<pre id="log"></pre><pre id="verdict">RUNNING</pre>
<script>
const bases = )" + nlohmann::json(Bases).dump() + R"(;
const steps = )" + s.dump() + R"(;
const log = (t) => { document.getElementById('log').textContent += t + '\n'; };
async function run() {
  let failures = 0;
  for (let b = 0; b < bases.length; b++) {
    let id = '';
    for (const step of steps) {
      try {
        const reply = await fetch(bases[b] + '/', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                                    body: step.command.replace('$ID', id)});
        const text = await reply.text();
        let ok = reply.status === 200;
        let result = '';
        if (ok) {
          const json = JSON.parse(text);
          if (step.creates) id = json.ID;
          result = json.Result === undefined || json.Result === null ? '' : String(json.Result);
          if (step.result && !new RegExp('^(?:' + step.result + ')$').test(result)) ok = false;
        }
        log('RESULT ' + b + ' ' + step.name + ' ' + (ok ? result : 'WRONG ' + reply.status + ' ' + text));
        if (!ok) failures++;
      } catch (e) {
        log('RESULT ' + b + ' ' + step.name + ' ERROR ' + e);
        failures++;
      }
    }
  }
  document.getElementById('verdict').textContent = failures === 0 ? 'PASS' : 'FAIL ' + failures;
}
run();
</script></body></html>)";
}

// The SubjectPublicKeyInfo (DER) of a P-256 public key given as its uncompressed point.
std::string PublicKeyDer(const std::string& Point) {
  static const unsigned char kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02,
                                          0x01, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03,
                                          0x42, 0x00};
  return std::string(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix) + Point;
}

std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  auto b = text.find(from);
  if (b == std::string::npos) return {};
  b += from.size();
  auto e = text.find(to, b);
  return e == std::string::npos ? std::string() : text.substr(b, e - b);
}

// The result of a step on one base from the page's log.
std::string PageResult(const std::string& Log, int Base, const std::string& StepName) {
  return Between(Log, "RESULT " + std::to_string(Base) + " " + StepName + " ", "\n");
}

TEST(TokenBrowser, PageSignsWithATokenAndTheSafeTouchDeviceOverHttpAndHttps) {
  ASSERT_NE(std::getenv("PCSCLITE_CSOCK_NAME"), nullptr) << "no PC/SC test service";
  ProgramHome home;
  TTempDir outside;  // the token, the CA and the dialog answers live outside the program's home
  const std::vector<std::string> tokenEnv{"KORVEL_TOKENS_HOME=" + (outside / "tokens")};
  std::filesystem::create_directories(outside / "tokens");
  const std::string certificate = GostTokenWithCertificate(outside, tokenEnv, kSerial, kPin, "0x7788AB");
  ASSERT_FALSE(certificate.empty());

  const uint16_t http = FreePort(), https = FreePort();
  const std::vector<std::string> settings = {
      "[Server]", "Domains=bank.test", "ProxyMonitor=0", "HostsFile=" + home.Root() + "/hosts", "[Server_HTTP]",
      "Port=" + std::to_string(http), "[Server_HTTPS]", "Port=" + std::to_string(https), "[Log]",
      "FileName=" + home.LogFile(), "LogLevel=Debug"};
  home.WriteSettings(settings);
  // The settings file is named after the program.
  std::filesystem::copy_file(home.SettingsFile(), home.ConfigHome() + "/ZIVAD/Korvel/korvelhost_scripted.ini");
  outside.Write("dialogs.txt", std::string("InputQuery\t\t1\t") + kPin + "\n");

  auto env = home.Environment();
  env["KORVEL_TOKENS_HOME"] = outside / "tokens";
  env["KORVEL_LIB_RTPKCS11ECP_DLL"] = std::string(KORVEL_TOKEN_LIBRARY_DIR) + "/librtpkcs11ecp.so";
  env["KORVEL_TEST_DIALOGS"] = outside / "dialogs.txt";
  env["KORVEL_TEST_DIALOG_RECORD"] = outside / "dialog-record.txt";
  // No crypto library: the token connector serves the engine.
  env["KORVEL_LIB_KEYFORGE_DLL"] = outside / "missing-keyforge.so";
  ChildProgram korvelhost(ScriptedHostPath(), {}, env, home.Root() + "/korvelhost.txt");
  ASSERT_TRUE(WaitUntilListening(korvelhost, {http, https}))
      << ReadText(home.Root() + "/korvelhost.txt");
  ASSERT_TRUE(WaitForBrowserTrust(home)) << home.LogText();

  const std::string data = "Платёжное поручение №7788";
  const auto steps = Steps(EncodeMimeString(certificate), data);
  const std::vector<std::string> bases = {"http://korvel.localhost:" + std::to_string(http),
                                          "https://korvel.localhost:" + std::to_string(https)};
  const std::string page = PageHtml(bases, steps);
  auto routes = std::make_shared<TRouteTable>();
  routes->AddRoute({"GET"}, [page](const std::string&, const std::string&, const std::string&,
                                   std::vector<std::string>& headers, std::string& reply, int32_t& result) {
    headers = {"Content-Type: text/html; charset=utf-8"};
    reply = page;
    result = 200;
  });
  ThttpDaemon pageServer({0, routes, nullptr, {}, {}, "bank", {"bank.test"}});
  ASSERT_NE(pageServer.Port(), 0);

  std::string dom;
  const int rc = RunHeadlessChromium(home.Root(), home.Root() + "/chromium",
                                     "http://bank.test:" + std::to_string(pageServer.Port()) + "/", dom);
  ASSERT_EQ(rc, 0) << dom;
  const std::string log = Between(dom, "<pre id=\"log\">", "</pre>");
  EXPECT_EQ(Between(dom, "<pre id=\"verdict\">", "</pre>"), "PASS") << log;

  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(bases[b]);
    // The token list names the token by its serial.
    const std::string list = DecodeMimeString(PageResult(log, b, "token list"));
    EXPECT_EQ(list.rfind("7788,", 0), 0u) << list;
    const std::string signature = DecodeMimeString(PageResult(log, b, "signature"));
    ASSERT_FALSE(signature.empty()) << log;
    outside.Write("sig" + std::to_string(b) + ".der", signature);
    outside.Write("data.bin", data);
    Must({"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in",
          outside / ("sig" + std::to_string(b) + ".der"), "-content", outside / "data.bin", "-CAfile",
          outside / "ca.pem", "-purpose", "any", "-out", "/dev/null"});

    // The device's signature, checked with the public key the page read from the device.
    const std::string point = DecodeMimeString(DecodeMimeString(PageResult(log, b, "st key")));
    const std::string stSignature = DecodeMimeString(PageResult(log, b, "st signature"));
    ASSERT_FALSE(point.empty()) << log;
    ASSERT_FALSE(stSignature.empty()) << log;
    outside.Write("st.der", PublicKeyDer(point));
    outside.Write("st-sig.der", stSignature);
    Must({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", outside / "st.der", "-out", outside / "st.pem"});
    const std::string verified = Must({"openssl", "dgst", "-sha256", "-verify", outside / "st.pem", "-signature",
                                       outside / "st-sig.der", outside / "data.bin"});
    EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;
  }

  ChildProgram exit(ScriptedHostPath(), {"exit"}, HandOverEnvironment(env), home.Root() + "/exit.txt");
  EXPECT_EQ(exit.Wait(), 0);
  EXPECT_EQ(korvelhost.Wait(), 0) << ReadText(home.Root() + "/korvelhost.txt");

  // Exactly one dialog: the PIN question naming the token.
  const std::string record = ReadFile(outside / "dialog-record.txt");
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;
  EXPECT_EQ(record.rfind("InputQuery\t", 0), 0u) << record;
  EXPECT_NE(record.find(kSerial), std::string::npos) << record;

  // The PIN is in no log (written at the Debug level) and in no reply.
  const std::string logs = home.LogText() + ReadText(home.Root() + "/korvelhost.txt");
  EXPECT_NE(logs.find("DoRequestPIN for"), std::string::npos);
  EXPECT_EQ(logs.find(kPin), std::string::npos);
  EXPECT_EQ(dom.find(kPin), std::string::npos);
}

}  // namespace
}  // namespace korvel::test

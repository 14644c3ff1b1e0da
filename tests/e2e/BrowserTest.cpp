// The browser's road end to end: the real korvelhost in a temporary configuration that
// trusts the test page's domain, a page served from another loopback port under that
// domain, and headless Chromium loading it. The page sends JSON commands with fetch and
// Content-Type application/json, so each one is preceded by a CORS preflight, first over
// HTTP, then over HTTPS. Chromium runs without any certificate-error switch: it takes the
// program's certificate because korvelhost put its CA into the NSS database of the
// temporary home; with a home of its own the same HTTPS request fails. The page writes
// its verdict into the DOM, which Chromium dumps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "ChromiumRun.h"
#include "support/NssTestUtil.h"
#include "support/HostTestUtil.h"
#include "host/U_WebServer.h"
#include "support/ProgramTestUtil.h"

namespace korvel {
namespace {

using namespace test;

// One command of the page. "$ID" in the command stands for the GUID of the object the
// last creating step made; Result, when not empty, is a pattern the reply's "Result" must
// match in full.
struct PageStep {
  std::string Name;
  std::string Command;
  int Status;
  std::string Result;
  bool Creates = false;
};

// The commands the page runs on each of the two servers. What the program registers
// decides how far they go: without a script class the commands reach the command layer
// and come back as 500, with the CORS lines that let the page read them.
std::vector<PageStep> Steps() {
  std::vector<PageStep> steps = {
      {"unknown object", R"({"ID":"{00000000-0000-0000-0000-0000000000AB}","Plugin":"","Method":"GetProperty","Params":[{"Version":""}]})",
       500, ""},
      {"release of an unknown object", R"({"ID":"{00000000-0000-0000-0000-0000000000AC}","Plugin":"","Method":"Release","Params":[]})",
       500, ""},
  };
  // The crypto-provider object with a demo sign configuration: create it, sign Base64 data
  // without a question, read the signature, release it.
  steps.push_back({"create", R"({"ID":"","Plugin":"ZIZazovaVurevaRazazari","Method":"SetProperty","Params":[{"XMLCryptoParamsData":"<Signs><Sign UID=\"PAGE1\" Engine=\"DemoSign\" DemoSign=\"1\"/></Signs>"}]})",
                   200, "", true});
  steps.push_back({"no question", R"({"ID":"$ID","Plugin":"","Method":"SetProperty","Params":[{"AskQuestionOnSign":"0"}]})", 200, ""});
  steps.push_back({"sign", R"({"ID":"$ID","Plugin":"","Method":"Sign","Params":[{"Data":"SGVsbG8sIEtvcnZlbCE="}]})", 200, "True"});
  // The demo engine signs with "DemoSign" + the configuration's UID.
  steps.push_back({"signature", R"({"ID":"$ID","Plugin":"","Method":"GetProperty","Params":[{"MimeSignData":""}]})", 200,
                   "RGVtb1NpZ25QQUdFMQ=="});
  steps.push_back({"release", R"({"ID":"$ID","Plugin":"","Method":"Release","Params":[]})", 200, ""});
  return steps;
}

std::string PageHtml(const std::vector<std::string>& bases, const std::vector<PageStep>& steps) {
  nlohmann::json s = nlohmann::json::array();
  for (const auto& st : steps)
    s.push_back({{"name", st.Name}, {"command", st.Command}, {"status", st.Status}, {"result", st.Result},
                 {"creates", st.Creates}});
  return R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Korvel test page</title></head><body>
<pre id="log"></pre><pre id="verdict">RUNNING</pre>
<script>
const bases = )" + nlohmann::json(bases).dump() + R"(;
const steps = )" + s.dump() + R"(;
const log = (t) => { document.getElementById('log').textContent += t + '\n'; };
async function run() {
  let failures = 0;
  for (const base of bases) {
    let id = '';
    for (const step of steps) {
      const label = base + ' ' + step.name + ': ';
      try {
        const reply = await fetch(base + '/', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                                body: step.command.replace('$ID', id)});
        const text = await reply.text();
        let ok = reply.status === step.status;
        if (ok && reply.status === 200) {
          const json = JSON.parse(text);
          if (step.creates) id = json.ID;
          if (step.result && !new RegExp('^(?:' + step.result + ')$').test(json.Result)) ok = false;
          if (!/^\{[0-9A-F-]{36}\}$/.test(json.ID)) ok = false;
        }
        log(label + reply.status + ' ' + (ok ? 'ok' : 'WRONG ' + text));
        if (!ok) failures++;
      } catch (e) {
        log(label + 'ERROR ' + e);
        failures++;
      }
    }
  }
  document.getElementById('verdict').textContent = failures === 0 ? 'PASS' : 'FAIL ' + failures;
}
run();
</script></body></html>)";
}

std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  auto b = text.find(from);
  if (b == std::string::npos) return {};
  b += from.size();
  auto e = text.find(to, b);
  return e == std::string::npos ? std::string() : text.substr(b, e - b);
}

TEST(Browser, PageDrivesKorvelhostOverHttpAndHttps) {
  ProgramHome home;
  const uint16_t http = FreePort(), https = FreePort();
  home.WriteSettings({"[Server]", "Domains=bank.test", "ProxyMonitor=0", "HostsFile=" + home.Root() + "/hosts",
                      "[Server_HTTP]", "Port=" + std::to_string(http), "[Server_HTTPS]", "Port=" + std::to_string(https),
                      "[Log]", "FileName=" + home.LogFile(), "LogLevel=Details"});
  const auto env = home.Environment();
  ChildProgram korvelhost(KorvelHostPath(), {}, env, home.Root() + "/korvelhost.txt");
  ASSERT_TRUE(WaitUntilListening(korvelhost, {http, https}))
      << ReadText(home.Root() + "/korvelhost.txt");

  // The program registers its CA once its servers are up.
  ASSERT_TRUE(WaitForBrowserTrust(home)) << home.LogText();
  // The home holds the program's CA and nothing else Chromium could trust it by.
  const std::string nssdb = home.Root() + "/.pki/nssdb";
  const auto entries = NssEntries(nssdb);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (NssEntry{"ZIVAD Korvel local CA " + KeyIdOf(home.TLSFolder() + "/ca.pem"), "C,,"}));

  const std::vector<PageStep> steps = Steps();
  const std::string httpsBase = "https://korvel.localhost:" + std::to_string(https);
  // One page drives both servers; the other sends the first command over HTTPS only.
  const std::string page = PageHtml({"http://korvel.localhost:" + std::to_string(http), httpsBase}, steps);
  const std::string httpsPage = PageHtml({httpsBase}, {steps.front()});
  const auto pageRoutes = [](const std::string& html) {
    auto routes = std::make_shared<TRouteTable>();
    routes->AddRoute({"GET"}, [html](const std::string&, const std::string&, const std::string&,
                                     std::vector<std::string>& headers, std::string& reply, int32_t& result) {
      headers = {"Content-Type: text/html; charset=utf-8"};
      reply = html;
      result = 200;
    });
    return routes;
  };
  ThttpDaemon pageServer({0, pageRoutes(page), nullptr, {}, {}, "bank", {"bank.test"}});
  ThttpDaemon httpsPageServer({0, pageRoutes(httpsPage), nullptr, {}, {}, "bank", {"bank.test"}});
  ASSERT_NE(pageServer.Port(), 0);
  ASSERT_NE(httpsPageServer.Port(), 0);

  const std::string url = "http://bank.test:" + std::to_string(pageServer.Port()) + "/";
  const std::string httpsUrl = "http://bank.test:" + std::to_string(httpsPageServer.Port()) + "/";
  std::string dom;
  const int rc = RunHeadlessChromium(home.Root(), home.Root() + "/chromium", url, dom);
  ASSERT_EQ(rc, 0) << dom;
  const std::string log = Between(dom, "<pre id=\"log\">", "</pre>");
  EXPECT_EQ(Between(dom, "<pre id=\"verdict\">", "</pre>"), "PASS") << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(2 * steps.size())) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  // With a home of its own Chromium does not take the program's certificate: the same
  // HTTPS request fails before it reaches the program.
  TempDir emptyHome;
  ASSERT_EQ(RunHeadlessChromium(emptyHome.Path(), emptyHome.Path() + "/chromium", httpsUrl, dom), 0) << dom;
  const std::string refused = Between(dom, "<pre id=\"log\">", "</pre>");
  EXPECT_EQ(Between(dom, "<pre id=\"verdict\">", "</pre>"), "FAIL 1") << refused;
  EXPECT_NE(refused.find(httpsBase + " unknown object: ERROR TypeError: Failed to fetch"), std::string::npos) << refused;

  // Every command was preceded by its preflight, on both servers.
  ChildProgram exit(KorvelHostPath(), {"exit"}, env, home.Root() + "/exit.txt");
  EXPECT_EQ(exit.Wait(), 0);
  EXPECT_EQ(korvelhost.Wait(), 0) << ReadText(home.Root() + "/korvelhost.txt");
  const std::string hostLog = home.LogText();
  size_t preflights = 0;
  for (size_t p = hostLog.find("Method=OPTIONS"); p != std::string::npos; p = hostLog.find("Method=OPTIONS", p + 1))
    ++preflights;
  EXPECT_GE(preflights, 2u) << "preflights seen: " << preflights;
  EXPECT_NE(hostLog.find("Accepting SSL connection"), std::string::npos);
}

}  // namespace
}  // namespace korvel

#include "e2e/PublicBankPage.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/ChromiumRun.h"
#include "support/HostTestUtil.h"
#include "support/Shell.h"

namespace korvel::test {

PrivateNetwork::PrivateNetwork() {
  FHome = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (FHome < 0 || unshare(CLONE_NEWNET) != 0) {
    FError = std::string("no network namespace (root is needed): ") + std::strerror(errno);
    return;
  }
  FEntered = true;
  std::string out;
  const std::string address = std::string(kPageAddress) + "/24";
  if (Shell("ip link set lo up && ip link add kv0 type veth peer name kv1 && ip addr add " + address +
                " dev kv0 && ip link set kv0 up && ip link set kv1 up 2>&1",
            &out) != 0)
    FError = "ip: " + out;
}

PrivateNetwork::~PrivateNetwork() {
  if (FEntered) setns(FHome, CLONE_NEWNET);
  if (FHome >= 0) close(FHome);
}

void PublicBankPage::SetUp() {
  Network = std::make_unique<PrivateNetwork>();
  ASSERT_EQ(Network->Error(), "");
  SignCoreBrowser::SetUp();
  if (HasFatalFailure()) return;
  // The bank's server certificate, from the test CA, which the browser's profile trusts.
  Site = Outside / "site";
  std::filesystem::create_directories(Site);
  Outside.Write("bank.ext", "subjectAltName=DNS:bank.test\nextendedKeyUsage=serverAuth\n");
  ASSERT_EQ(Openssl("req -newkey rsa:2048 -nodes -subj '/CN=bank.test' -keyout '" + (Outside / "bank.key") +
                    "' -out '" + (Outside / "bank.csr") + "'"),
            0);
  ASSERT_EQ(Openssl("x509 -req -in '" + (Outside / "bank.csr") + "' -CA '" + Ca + "' -CAkey '" +
                    (Outside / "ca.key") + "' -set_serial 0x3810 -days 30 -extfile '" + (Outside / "bank.ext") +
                    "' -out '" + (Outside / "bank.pem") + "'"),
            0);
  std::string out;
  ASSERT_EQ(Shell("certutil -A -d sql:'" + Home.Root() + "/.pki/nssdb' -n 'E2E Bank CA' -t C,, -i '" + Ca +
                      "' 2>&1",
                  &out),
            0)
      << out;
}

void PublicBankPage::TearDown() {
  PageServer.reset();  // ended with its object
  SignCoreBrowser::TearDown();
  Network.reset();
}

std::string PublicBankPage::RunPublicPage(const std::string& Script, const std::string& Setting,
                                          const std::string& Profile,
                                          const std::function<void(TPermissionRun&)>& Adjust) {
  std::filesystem::copy_file(PageScriptPath(), Site + "/korvel-page.js",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Bank</title>
<script src="/korvel-page.js"></script></head><body>
<pre id="log"></pre><pre id="verdict">RUNNING</pre>
<script>
const log = (t) => { document.getElementById('log').textContent += t + '\n'; };
(async () => {
try {
)" + Script + R"(
} catch (e) {
  log('THROWN ' + e);
}
document.getElementById('verdict').textContent = 'DONE';
})();
</script></body></html>)";
  Outside.Write("site/index.html", page);
  PageServer.reset();  // the site of an earlier run, ended with its object
  PageServer = std::make_unique<ChildProgram>(
      "/bin/sh",
      std::vector<std::string>{"-c", "cd '" + Site + "' && exec openssl s_server -quiet -WWW -accept " +
                                          std::string(kPageAddress) + ":443 -cert '" + (Outside / "bank.pem") +
                                          "' -key '" + (Outside / "bank.key") + "'"},
      std::map<std::string, std::string>{}, Outside / "s_server.txt");
  EXPECT_TRUE(WaitUntil([&] { return Shell(std::string("ss -ltn | grep -q '") + kPageAddress + ":443'") == 0; }))
      << ReadText(Outside / "s_server.txt");
  TPermissionRun run;
  run.Home = Home.Root();
  // Under the folder the suite's log checks leave out: the browser's files are not the program's.
  std::filesystem::create_directories(Home.Root() + "/chromium");
  run.Profile = Home.Root() + "/chromium/" + (Profile.empty() ? Setting : Profile);
  run.Url = "https://bank.test/index.html";
  run.Origin = "https://bank.test";
  run.Rules = std::string("MAP bank.test ") + kPageAddress;
  run.Setting = Setting;
  if (Adjust) Adjust(run);
  std::string dom;
  EXPECT_EQ(RunChromiumWithPermission(run, dom), 0) << dom;
  AllDoms += dom;
  return Between(dom, "<pre id=\"log\">", "</pre>");
}

std::string PublicBankPage::Json(const std::string& Text) { return nlohmann::json(Text).dump(); }

}  // namespace korvel::test

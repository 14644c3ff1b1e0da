#include "ChromiumRun.h"

#include "host/HostTestUtil.h"
#include "program/ProgramTestUtil.h"

namespace korvel::test {

int RunHeadlessChromium(const std::string& Home, const std::string& Profile, const std::string& Url, std::string& Dom,
                        const std::vector<std::string>& MapHosts) {
  std::string rules;
  for (const auto& host : MapHosts) rules += (rules.empty() ? "MAP " : ", MAP ") + host + " 127.0.0.1";
  return RunCommand("HOME='" + Home + "' timeout 180 chromium --headless --no-sandbox --disable-gpu --no-first-run"
                    " --disable-background-networking --disable-component-update --disable-sync --disable-dev-shm-usage"
                    " --user-data-dir='" + Profile + "'" +
                        (rules.empty() ? std::string() : " --host-resolver-rules='" + rules + "'") +
                        " --virtual-time-budget=60000 --dump-dom '" + Url + "' 2>/dev/null",
                    Dom);
}

bool WaitForBrowserTrust(const ProgramHome& Home) {
  return WaitUntil([&] { return Home.LogText().find("added to shared NSS database") != std::string::npos; });
}

}  // namespace korvel::test

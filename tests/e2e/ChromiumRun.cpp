#include "ChromiumRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/HostTestUtil.h"
#include "support/ProgramTestUtil.h"

namespace korvel::test {

namespace {

// The browser end of Chromium's DevTools pipe: Chromium reads commands from its file 3 and
// writes answers and events to its file 4, each message a JSON text ended by a zero byte.
class DevToolsPipe {
 public:
  DevToolsPipe(const std::vector<std::string>& Args, const std::string& Home, const std::string& ErrorFile,
               const std::string& Display = "") {
    int toBrowser[2], fromBrowser[2];
    if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      // Its own process group, so that the browser's helpers end with it.
      setpgid(0, 0);
      dup2(toBrowser[0], 3);
      dup2(fromBrowser[1], 4);
      const int err = open(ErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      for (int fd = 5; fd < 1024; ++fd) close(fd);
      setenv("HOME", Home.c_str(), 1);
      if (!Display.empty()) setenv("DISPLAY", Display.c_str(), 1);
      std::vector<char*> argv;
      for (const auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(toBrowser[0]);
    close(fromBrowser[1]);
    FOut = toBrowser[1];
    FIn = fromBrowser[0];
  }
  ~DevToolsPipe() {
    if (FOut >= 0) close(FOut);
    if (FIn >= 0) close(FIn);
    if (FPid <= 0) return;
    // Browser.close was asked; a browser that does not end within ten seconds is ended.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
        kill(-FPid, SIGKILL);  // helpers still alive in its group
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(-FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  bool Started() const { return FPid > 0 && FOut >= 0; }

  // Sends one command and answers its reply ("result" or "error"); null when the browser
  // went or did not answer within the time limit.
  nlohmann::json Send(const std::string& Method, const nlohmann::json& Params, const std::string& Session = "",
                      int LimitMs = 30000) {
    nlohmann::json msg = {{"id", ++FId}, {"method", Method}, {"params", Params}};
    if (!Session.empty()) msg["sessionId"] = Session;
    const std::string text = msg.dump() + std::string(1, '\0');
    if (write(FOut, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
    for (;;) {
      const size_t end = FBuffer.find('\0');
      if (end != std::string::npos) {
        nlohmann::json answer = nlohmann::json::parse(FBuffer.substr(0, end), nullptr, false);
        FBuffer.erase(0, end + 1);
        if (answer.is_object() && answer.value("id", -1) == FId) return answer;
        continue;  // an event, or the answer to an earlier command
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{FIn, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[65536];
      const ssize_t n = read(FIn, chunk, sizeof(chunk));
      if (n <= 0) return nullptr;
      FBuffer.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t FPid = -1;
  int FOut = -1, FIn = -1;
  int FId = 0;
  std::string FBuffer;
};

// The text a script expression evaluates to in the page ("" when it is no text); a promise
// is awaited.
std::string Evaluate(DevToolsPipe& Browser, const std::string& Session, const std::string& Expression) {
  const nlohmann::json r = Browser.Send(
      "Runtime.evaluate", {{"expression", Expression}, {"returnByValue", true}, {"awaitPromise", true}}, Session);
  if (!r.is_object() || !r.contains("result")) return "";
  const nlohmann::json& value = r["result"]["result"];
  return value.contains("value") && value["value"].is_string() ? value["value"].get<std::string>() : "";
}

}  // namespace

int RunChromiumWithPermission(const TPermissionRun& Run, std::string& Dom) {
  Dom.clear();
  std::vector<std::string> args = {"chromium", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + Run.Profile,
                                   "--host-resolver-rules=" + Run.Rules, "--remote-debugging-pipe", "about:blank"};
  if (Run.Display.empty()) args.insert(args.begin() + 1, "--headless");
  DevToolsPipe browser(args, Run.Home, Run.Profile + ".stderr.txt", Run.Display);
  if (!browser.Started()) return 1;
  int rc = 2;
  // "prompt" is how a fresh profile has it. Set through the DevTools protocol, it makes
  // Chromium fail the requests at once without putting its question on screen.
  const nlohmann::json set =
      Run.Setting == "prompt"
          ? nlohmann::json{{"result", nlohmann::json::object()}}
          : browser.Send("Browser.setPermission", {{"permission", {{"name", Run.Permission}}},
                                                   {"setting", Run.Setting},
                                                   {"origin", Run.Origin}});
  if (set.is_object() && set.contains("result")) {
    const nlohmann::json target = browser.Send("Target.createTarget", {{"url", Run.Url}});
    const nlohmann::json attached =
        target.is_object() && target.contains("result")
            ? browser.Send("Target.attachToTarget", {{"targetId", target["result"]["targetId"]}, {"flatten", true}})
            : nlohmann::json();
    if (attached.is_object() && attached.contains("result")) {
      const std::string session = attached["result"]["sessionId"];
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      const std::string verdict = "(() => { const v = document.getElementById('verdict'); return v ? v.textContent : ''; })()";
      const std::string permission =
          "navigator.permissions.query({name: " + nlohmann::json(Run.Permission).dump() + "}).then(p => p.state)";
      bool allowed = false;
      auto answered = std::chrono::steady_clock::time_point();
      while (std::chrono::steady_clock::now() < until) {
        const std::string v = Evaluate(browser, session, verdict);
        if (!v.empty() && v != "RUNNING") {
          rc = 0;
          break;
        }
        if (!Run.Display.empty() && Run.AllowWhen && !allowed && Run.AllowWhen()) {
          const std::string state = Evaluate(browser, session, permission);
          allowed = state == "granted";
          if (state == "prompt" && std::chrono::steady_clock::now() - answered > std::chrono::seconds(1)) {
            answered = std::chrono::steady_clock::now();
            std::string out;
            RunCommand("DISPLAY='" + Run.Display +
                           "' xdotool key alt+shift+a sleep 0.3 key Tab sleep 0.3 key Return 2>&1",
                       out);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      Dom = Evaluate(browser, session, "document.documentElement.outerHTML");
    }
  } else {
    Dom = set.is_null() ? "no answer to Browser.setPermission" : set.dump();
  }
  browser.Send("Browser.close", nlohmann::json::object(), "", 5000);
  return rc;
}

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

VirtualDisplay::VirtualDisplay() {
  char folder[] = "/tmp/korvel-xvfb-XXXXXX";
  if (!mkdtemp(folder)) return;
  FFolder = folder;
  // Xvfb writes the number of the display it took to the file descriptor named.
  const std::string number = FFolder + "/display";
  FServer = std::make_unique<ChildProgram>(
      "/bin/sh",
      std::vector<std::string>{"-c", "exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>'" + number + "'"},
      std::map<std::string, std::string>{}, FFolder + "/xvfb.txt");
  std::string text;
  if (WaitUntil([&] { return (text = ReadText(number)).find('\n') != std::string::npos || !FServer->Running(); }, 30) &&
      FServer->Running())
    FName = ":" + text.substr(0, text.find('\n'));
}

VirtualDisplay::~VirtualDisplay() {
  // Ended as a signal asks it to, Xvfb takes its socket and lock file with it.
  if (FServer && FServer->Running()) {
    kill(FServer->Pid(), SIGTERM);
    FServer->Wait();
  }
  FServer.reset();
  if (!FFolder.empty()) std::filesystem::remove_all(FFolder);
}

bool WaitForBrowserTrust(const ProgramHome& Home) {
  return WaitUntil([&] { return Home.LogText().find("added to shared NSS database") != std::string::npos; });
}

}  // namespace korvel::test

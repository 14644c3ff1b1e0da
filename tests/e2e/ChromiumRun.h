#pragma once
// Headless Chromium for the browser end-to-end suites. No certificate-error switch is
// ever given: Chromium takes korvelhost's HTTPS only through the CA the program put into
// the NSS database of the home folder Chromium runs with.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel::test {

class ChildProgram;
class ProgramHome;

// Loads the URL with HOME set to Home (where Chromium finds ~/.pki/nssdb) and a fresh
// profile folder; Dom gets the DOM Chromium dumps. Chromium resolves *.localhost to
// loopback itself; each of MapHosts is mapped to 127.0.0.1. The exit code.
int RunHeadlessChromium(const std::string& Home, const std::string& Profile, const std::string& Url, std::string& Dom,
                        const std::vector<std::string>& MapHosts = {"bank.test"});

// One page run under a permission the user gave or refused: Chromium (headless, driven
// over the DevTools protocol through a pipe) first sets the permission of that name
// ("granted" or "denied"; "prompt" leaves it as a fresh profile has it, asked for on the
// first request) for the origin, then loads the URL and waits until the
// element "verdict" of the page no longer reads "RUNNING" (at most two minutes). Dom gets
// the page's DOM then. Rules are Chromium's host resolver rules ("MAP name address, ...").
// The exit code of the run: 0 when the page came to a verdict.
struct TPermissionRun {
  std::string Home, Profile, Url, Origin, Rules;
  std::string Permission = "loopback-network";
  std::string Setting = "granted";
  // Not empty: Chromium runs with its window on this X display (":N") instead of headless,
  // so that it puts its questions on screen as it does for a user.
  std::string Display;
  // With a display: the user answers Chromium's question about the local network with
  // "Allow" once this turns true while the page runs, from the keyboard as a user can
  // (Alt+Shift+A takes the focus to the question, Tab goes from "Block" to "Allow", Enter);
  // again each second while the permission still reads "prompt".
  std::function<bool()> AllowWhen;
};
int RunChromiumWithPermission(const TPermissionRun& Run, std::string& Dom);

// A virtual X display (Xvfb, on a display number it chooses itself) for headed Chromium;
// ended with the object.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  // ":N", empty when Xvfb did not start.
  const std::string& Name() const { return FName; }

 private:
  std::unique_ptr<ChildProgram> FServer;
  std::string FFolder, FName;
};

// Waits until the running korvelhost of the home has added its CA to the shared NSS
// database there (it does so once its servers are up); false when that never happens.
bool WaitForBrowserTrust(const ProgramHome& Home);

}  // namespace korvel::test

#pragma once
// A bank's page as it really comes: over HTTPS from an address that is not this computer's
// loopback, so that Chromium lets it reach korvelhost only with the user's local network
// permission. The page is served by `openssl s_server` on a public address (198.51.100.2,
// a documentation range) of a network namespace of the test's own: the test's main thread
// moves into it, and korvelhost, the page server and Chromium, started from that thread,
// run there; the system's network is never touched. Chromium maps the bank's name to that
// address and trusts the bank's certificate through the test CA in the profile's NSS
// database; the permission is set through the DevTools protocol.
#include <functional>
#include <memory>
#include <string>

#include "e2e/ChromiumRun.h"
#include "e2e/SignCoreBrowser.h"

namespace korvel::test {

inline constexpr const char* kPageAddress = "198.51.100.2";

// While it lives, the calling thread is in a network namespace of its own with a loopback
// and a veth pair, one end carrying the page's public address. Threads and processes the
// thread starts meanwhile are there too; the namespace ends with the last of them.
class PrivateNetwork {
 public:
  PrivateNetwork();
  ~PrivateNetwork();
  // Empty when the namespace is ready.
  const std::string& Error() const { return FError; }

 private:
  int FHome = -1;
  bool FEntered = false;
  std::string FError;
};

// The program of SignCoreBrowser in the private network, and the bank's HTTPS site there.
class PublicBankPage : public SignCoreBrowser {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serves a page that loads the README's page script and runs Script (the body of an
  // async function with log(text) at hand) at https://bank.test/ from the public address,
  // runs it in Chromium under the permission Setting with the profile folder Profile
  // (Setting when empty) and answers the page's log. Adjust may change the run (a display
  // for headed Chromium, the user's late answer).
  std::string RunPublicPage(const std::string& Script, const std::string& Setting, const std::string& Profile = "",
                            const std::function<void(TPermissionRun&)>& Adjust = {});

  static std::string Json(const std::string& Text);

  std::unique_ptr<PrivateNetwork> Network;
  std::unique_ptr<ChildProgram> PageServer;
  std::string Site;
};

}  // namespace korvel::test

// A bank's page as it really comes: over HTTPS from an address that is not this computer's
// loopback, so that Chromium lets it reach korvelhost only with the user's local network
// permission. The page is served by `openssl s_server` on a public address (198.51.100.2,
// a documentation range) of a network namespace of the test's own: the test's main thread
// moves into it, and korvelhost, the page server and Chromium, started from that thread,
// run there; the system's network is never touched. Chromium maps the bank's name to that
// address and trusts the bank's certificate through the test CA in the profile's NSS
// database. The permission is set through the DevTools protocol: granted, the README's page
// script signs and names every other failure by its kind, a site the user refused apart
// from a korvelhost that is not running; denied, it reports the permission and korvelhost
// never sees a request. Left to be asked, Chromium runs with its window on a virtual
// display and the user allows it only after korvelhost has given up the connection
// Chromium opened meanwhile.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/ChromiumRun.h"
#include "e2e/PublicBankPage.h"
#include "common/Qn_MimeCode.h"
#include "support/HostTestUtil.h"
#include "support/Shell.h"

namespace korvel::test {
namespace {

// A loopback port that takes connections and never answers (a program that hangs).
class SilentPort {
 public:
  SilentPort() {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(FSocket, 8) == 0 &&
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      FPort = ntohs(addr.sin_port);
  }
  ~SilentPort() { close(FSocket); }
  uint16_t Port() const { return FPort; }

 private:
  int FSocket = -1;
  uint16_t FPort = 0;
};

TEST_F(PublicBankPage, WithThePermissionThePageSignsAndTellsEveryFailureApart) {
  const std::string data = "Payment order 3810: 1000.00 RUB";
  std::string broken = SignConfig();
  broken.replace(broken.find(Own), Own.size(), Outside / "missing.der");
  SilentPort silent;
  ASSERT_NE(silent.Port(), 0);
  const std::string log = RunPublicPage(
      "    log('PERMISSION ' + await KorvelSigner.localNetworkPermission());\n"
      "    const signer = new KorvelSigner(" + Json(Base()) + ");\n"
      "    await signer.open(" + Json(SignConfig()) + ");\n"
      "    await signer.call('SetProperty', [{AskQuestionOnSign: '0'}]);\n"
      "    log('SIGNATURE ' + await signer.sign(btoa(" + Json(data) + ")));\n"
      "    await signer.release();\n"
      "    const cases = [\n"
      "      ['closed', new KorvelSigner('https://korvel.localhost:" + std::to_string(FreePort()) + "'), " +
          Json(SignConfig()) + "],\n"
      "      ['silent', new KorvelSigner('https://korvel.localhost:" + std::to_string(silent.Port()) +
          "', {timeout: 1500}), " + Json(SignConfig()) + "],\n"
      "      ['broken', new KorvelSigner(" + Json(Base()) + "), " + Json(broken) + "],\n"
      "    ];\n"
      "    for (const [name, other, config] of cases) {\n"
      "      try {\n"
      "        await other.open(config);\n"
      "        await other.call('SetProperty', [{AskQuestionOnSign: '0'}]);\n"
      "        await other.sign(btoa('x'));\n"
      "        log('UNEXPECTED ' + name);\n"
      "      } catch (e) {\n"
      "        log('KIND ' + name + ' ' + e.kind + ' ' + e.message);\n"
      "      }\n"
      "    }\n",
      "granted");
  EXPECT_NE(log.find("PERMISSION granted\n"), std::string::npos) << log;
  EXPECT_TRUE(VerifiesAgainstCa(DecodeMimeString(Between(log, "SIGNATURE ", "\n")), data, "")) << log;
  EXPECT_NE(log.find("KIND closed not-running SetProperty: korvelhost does not answer at https://korvel.localhost:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("KIND silent timeout SetProperty: no answer from korvelhost within 1500 ms"), std::string::npos)
      << log;
  EXPECT_EQ(Between(log, "KIND broken error ", "\n").rfind("Ошибка (код: ", 0), 0u) << log;
  EXPECT_EQ(log.find("UNEXPECTED"), std::string::npos) << log;
  EXPECT_EQ(log.find("THROWN"), std::string::npos) << log;

  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(DialogsBesideTheRootQuestion(), "");
  ExpectKeyNowhere();
}

TEST_F(PublicBankPage, WithoutThePermissionThePageReportsItAndNothingReachesTheProgram) {
  const std::string log = RunPublicPage(
      "    const signer = new KorvelSigner(" + Json(Base()) + ");\n"
      "    try {\n"
      "      await signer.open(" + Json(SignConfig()) + ");\n"
      "      log('UNEXPECTED');\n"
      "    } catch (e) {\n"
      "      log('KIND ' + e.kind + ' ' + e.message);\n"
      "    }\n"
      "    log('PERMISSION ' + await KorvelSigner.localNetworkPermission());\n",
      "denied");
  EXPECT_NE(log.find("KIND permission SetProperty: the browser does not let this site reach korvelhost"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("PERMISSION denied\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("UNEXPECTED"), std::string::npos) << log;
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(Home.LogText().find("Processing command"), std::string::npos);
  EXPECT_EQ(Home.LogText().find("Method=OPTIONS"), std::string::npos);
}

// The question korvelhost asks about a site that is not among the trusted domains.
std::string SiteQuestion(const std::string& Page, const std::string& Domain) {
  return "Страница \"" + Page + "\" пытается получить доступ к Корвелу.\r\nРазрешить и добавить домен \"" + Domain +
         "\" в список доверенных?";
}

// The header blocks korvelhost logged for the requests with that method and URI.
std::vector<std::string> LoggedHeaders(const std::string& Log, const std::string& Method, const std::string& Uri) {
  std::vector<std::string> blocks;
  const std::string request = " Method=" + Method + "\r\n URI=" + Uri + "\r\n";
  for (size_t at = Log.find(request); at != std::string::npos; at = Log.find(request, at + 1)) {
    const size_t end = Log.find("Reply: Status", at);
    blocks.push_back(Log.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return blocks;
}

// A bank's page of a site the user does not trust: korvelhost asks about it once, the user
// answers "Нет", and korvelhost answers the page's preflights with 403 and nothing the page
// could read, which the browser shows the page exactly as a korvelhost that is not there.
class UntrustedBankPage : public PublicBankPage {
 protected:
  std::string TrustedDomains() const override { return "other-bank.test"; }
  std::string DialogAnswers() const override { return "MessageDlg\t\t1\tNo\n"; }
};

TEST_F(UntrustedBankPage, TheRefusedSiteIsToldApartFromAProgramThatIsNotRunningWithoutAskingAgain) {
  const std::string log = RunPublicPage(
      "    const cases = [\n"
      "      ['refused', new KorvelSigner(" + Json(Base()) + ")],\n"
      "      ['again', new KorvelSigner(" + Json(Base()) + ")],\n"
      "      ['closed', new KorvelSigner('https://korvel.localhost:" + std::to_string(FreePort()) + "')],\n"
      "    ];\n"
      "    for (const [name, signer] of cases) {\n"
      "      try {\n"
      "        await signer.open(" + Json(SignConfig()) + ");\n"
      "        log('UNEXPECTED ' + name);\n"
      "      } catch (e) {\n"
      "        log('KIND ' + name + ' ' + e.kind + ' ' + e.message);\n"
      "      }\n"
      "    }\n",
      "granted");
  const std::string refused =
      " refused SetProperty: korvelhost is running but does not let this site in: the user answered \"Нет\" to its "
      "question about the site, or has not answered it yet.";
  EXPECT_NE(log.find("KIND refused" + refused), std::string::npos) << log;
  // The refusal holds for the site: the next page is refused without a question.
  EXPECT_NE(log.find("KIND again" + refused), std::string::npos) << log;
  EXPECT_NE(log.find("KIND closed not-running SetProperty: korvelhost does not answer at https://korvel.localhost:"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("UNEXPECTED"), std::string::npos) << log;
  EXPECT_EQ(log.find("THROWN"), std::string::npos) << log;

  EXPECT_EQ(StopHost(), 0);
  // One question about the site in the whole run, the one the user answered "Нет".
  const std::string record = ReadFile(Outside / "dialog-record.txt");
  EXPECT_EQ(record, "MessageDlg\t\t" + SiteQuestion("https://bank.test", "bank.test") + "\n") << record;
  // Every preflight got 403 and no command ran. The status page told the page that
  // korvelhost runs; the browser asked for it without the page's origin or address.
  const std::string hostLog = Home.LogText();
  const auto preflights = LoggedHeaders(hostLog, "OPTIONS", "/");
  EXPECT_EQ(preflights.size(), 2u) << hostLog;
  for (const auto& p : preflights) EXPECT_NE(p.find("Origin: https://bank.test"), std::string::npos) << p;
  EXPECT_EQ(hostLog.find("Method=POST"), std::string::npos) << hostLog;
  const auto probes = LoggedHeaders(hostLog, "GET", "/");
  EXPECT_EQ(probes.size(), 2u) << hostLog;
  for (const auto& p : probes) {
    EXPECT_EQ(p.find("Origin:"), std::string::npos) << p;
    EXPECT_EQ(p.find("Referer:"), std::string::npos) << p;
  }
}

// Chromium opens its connection to korvelhost while its question about the local network
// is on screen, and korvelhost closes a connection that brings no request within its
// request time-out (2 s here). The user answers "Allow" only once korvelhost has closed it:
// the page script sends its first command once more, and the page signs.
class LateAllowedBankPage : public PublicBankPage {
 protected:
  std::vector<std::string> ServerSettings() const override { return {"RequestTimeout=2000"}; }

  // Chromium holds a connection to korvelhost that korvelhost has closed.
  bool ClosedUnderTheBrowser() const {
    std::string out;
    Shell("ss -tnH state close-wait '( dport = :" + std::to_string(Https) + " )'", &out);
    return out.find(':') != std::string::npos;
  }
};

TEST_F(LateAllowedBankPage, AFirstCommandAllowedAfterTheRequestTimeOutIsSentAgainAndThePageSigns) {
  VirtualDisplay display;
  ASSERT_NE(display.Name(), "");
  const std::string data = "Payment order 6003: 250.00 RUB";
  bool closedFirst = false;
  const std::string log = RunPublicPage(
      "    log('PERMISSION ' + await KorvelSigner.localNetworkPermission());\n"
      "    const signer = new KorvelSigner(" + Json(Base()) + ");\n"
      "    await signer.open(" + Json(SignConfig()) + ");\n"
      "    await signer.call('SetProperty', [{AskQuestionOnSign: '0'}]);\n"
      "    log('SIGNATURE ' + await signer.sign(btoa(" + Json(data) + ")));\n"
      "    await signer.release();\n"
      "    log('PERMISSION ' + await KorvelSigner.localNetworkPermission());\n",
      "prompt", "", [&](TPermissionRun& run) {
        run.Display = display.Name();
        run.AllowWhen = [&] { return closedFirst = closedFirst || ClosedUnderTheBrowser(); };
      });
  EXPECT_TRUE(closedFirst) << "the user answered before korvelhost closed the browser's connection";
  EXPECT_EQ(log.rfind("PERMISSION prompt\n", 0), 0u) << log;
  EXPECT_TRUE(VerifiesAgainstCa(DecodeMimeString(Between(log, "SIGNATURE ", "\n")), data, "")) << log;
  EXPECT_NE(log.find("PERMISSION granted\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("THROWN"), std::string::npos) << log;
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(DialogsBesideTheRootQuestion(), "");
}

}  // namespace
}  // namespace korvel::test

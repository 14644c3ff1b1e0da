// A bank's page as it really comes: over HTTPS from an address that is not this computer's
// loopback, so that Chromium lets it reach korvelhost only with the user's local network
// permission. The page is served by `openssl s_server` on a public address (198.51.100.2,
// a documentation range) of a network namespace of the test's own: the test's main thread
// moves into it, and korvelhost, the page server and Chromium, started from that thread,
// run there; the system's network is never touched. Chromium maps the bank's name to that
// address and trusts the bank's certificate through the test CA in the profile's NSS
// database. The permission is set through the DevTools protocol: granted, the README's page
// script signs and names every other failure by its kind; denied, it reports the permission
// and korvelhost never sees a request.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/PublicBankPage.h"
#include "common/Qn_MimeCode.h"
#include "support/HostTestUtil.h"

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

}  // namespace
}  // namespace korvel::test

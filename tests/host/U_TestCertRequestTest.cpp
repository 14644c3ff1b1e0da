// The test certificate request against a loopback enrolment service that signs with the
// openssl program, against services that answer empty pages, and against one that never
// answers; and the route POST "/certsrv/" through the local web server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/HostTestUtil.h"
#include "host/U_TestCertRequest.h"
#include "host/U_WebServer.h"
#include "ChildProcess.h"

namespace korvel::test {
namespace {

// Each test gets a fresh temporary directory holding a test CA and an openssl certificate request,
// and may start several loopback enrolment services, each with a work directory of its own.
class CertRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Service passes ca.pem and ca.key from this directory to every enrolment service it starts,
    // so the CA must exist before any test body runs.
    MakeTestCA(Dir.Path(), {});
    std::string out;
    // The request is made once per test with a new 2048-bit RSA key and no passphrase; ASSERT_EQ
    // stops the test and prints openssl's output if the command fails.
    ASSERT_EQ(RunCommand("cd '" + Dir.Path() +
                             "' && openssl req -newkey rsa:2048 -nodes -keyout user.key -out user.csr "
                             "-subj '/CN=Test User/O=Bank & Co'",
                         out),
              0)
        << out;
    // Request keeps the PEM text of the request, the one input every test submits.
    Request = ReadFileText(Dir.Path() + "/user.csr");
  }
  // Starts ca_responder.py with a new numbered work directory and leaves Work pointing at it, so
  // Attempts and the form checks always read the service started last; extra arguments follow the
  // fixed ones.
  std::unique_ptr<TChildServer> Service(std::vector<std::string> extra = {}) {
    Work = Dir.Path() + "/ca" + std::to_string(++FCount);
    mkdir(Work.c_str(), 0700);
    std::vector<std::string> args{"--dir", Work, "--ca-cert", Dir.Path() + "/ca.pem", "--ca-key", Dir.Path() + "/ca.key"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<TChildServer>("ca_responder.py", args);
  }
  // Describes the service to the code under test: the loopback address of the given port and a
  // timeout in milliseconds, 5000 unless a test asks for less.
  static TTestCertService At(uint16_t port, int32_t timeoutMs = 5000) {
    TTestCertService s;
    s.Address = "http://127.0.0.1:" + std::to_string(port);
    s.TimeoutMs = timeoutMs;
    return s;
  }
  // attempts.log holds one line per submission, so its newline count is the number of submissions
  // the latest service received.
  int Attempts() {
    std::string log = ReadFileText(Work + "/attempts.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  // openssl verifies the certificate against the test CA and its key against the request's.
  void ExpectIssuedForRequest(const std::string& pem) {
    // The temporary ofstream is closed at the end of this statement, so got.pem is complete before
    // openssl reads it.
    std::ofstream(Dir.Path() + "/got.pem") << pem;
    std::string out;
    EXPECT_EQ(RunCommand("openssl verify -CAfile '" + Dir.Path() + "/ca.pem' '" + Dir.Path() + "/got.pem'", out), 0)
        << out;
    std::string a, b;
    // Equal public keys from the certificate and from the request show that the certificate was
    // issued for this request and not merely signed by the CA.
    RunCommand("openssl x509 -in '" + Dir.Path() + "/got.pem' -noout -pubkey", a);
    RunCommand("openssl req -in '" + Dir.Path() + "/user.csr' -noout -pubkey", b);
    EXPECT_EQ(a, b);
  }

  TempDir Dir;
  std::string Request;
  std::string Work;

 private:
  // Counter behind the numbered work directories ca1, ca2 and so on, so services started within
  // one test never share logs.
  int FCount = 0;
};

TEST_F(CertRequestTest, IssuedCertificateComesBackAfterEmptyAnswers) {
  struct {
    int Empty;  // submissions answered with an empty page
    bool Issued;
    int Attempts;
  } cases[] = {{0, true, 1}, {5, true, 6}, {6, false, 6}};
  // Case {5, true, 6}: five empty pages, then the certificate on the sixth submission; with six
  // empty pages the sixth submission is the last one made and the request fails, so at most six
  // submissions are made.
  for (const auto& c : cases) {
    auto service = Service({"--empty", std::to_string(c.Empty)});
    // Starting from "unchanged" shows that a failed request clears the output to "" rather than
    // leaving it as it was.
    std::string cert = "unchanged";
    EXPECT_EQ(RequestTestCertificate(Request, cert, At(service->Port())), c.Issued) << c.Empty;
    EXPECT_EQ(Attempts(), c.Attempts) << c.Empty;
    if (c.Issued) {
      // rfind with position 0 looks only at the start of the string, so this is a prefix test.
      EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
      ExpectIssuedForRequest(cert);
      // The form went as the service expects it, with the request percent-encoded.
      std::string form = ReadFileText(Work + "/form7.txt");
      // The spaces of the request's first line go out as %20 and its newline as %0A.
      EXPECT_EQ(form.rfind("Mode=newreq&SaveCert=yes&TargetStoreFlags=0&FriendlyType=zivadTestCert&"
                           "CertAttrib=zivadKorvel&ThumbPrint=&CertRequest=-----BEGIN%20CERTIFICATE%20REQUEST-----%0A",
                           0),
                0u)
          << form;
      // The content type has 33 characters; with its newline that makes the 34 compared here.
      EXPECT_EQ(ReadFileText(Work + "/attempts.log").substr(0, 34), "application/x-www-form-urlencoded\n");
    } else {
      EXPECT_EQ(cert, "");
    }
  }
}

TEST_F(CertRequestTest, PagesWithoutACertificateFail) {
  struct {
    const char* Page;
  } cases[] = {{"no number here"}, {"certnew.cer?ReqID=7"}, {"certnew.cer?ReqID=&Enc=b64"}, {"certnew.cer?ReqID=99&Enc=b64"}};
  // Each page lacks a usable request id: no ReqID at all, a ReqID with no "&" after it, an empty
  // id, or id 99, after which still no certificate comes back.
  for (const auto& c : cases) {
    auto service = Service({"--page", c.Page});
    std::string cert;
    EXPECT_FALSE(RequestTestCertificate(Request, cert, At(service->Port(), 2000))) << c.Page;
    EXPECT_EQ(cert, "");
  }
  std::string n;
  // The id is the text between "ReqID=" and the next "&"; without an "&" after it, as in the
  // second call, extraction fails.
  EXPECT_TRUE(ExtractReqID("a?ReqID=12&b", n));
  EXPECT_EQ(n, "12");
  EXPECT_FALSE(ExtractReqID("a?ReqID=12", n));
}

TEST_F(CertRequestTest, ServiceThatNeverAnswers) {
  // The listener takes connections but never answers, so only the 100 ms timeouts let these calls
  // return.
  TSilentListener silent;
  std::string cert, doc;
  EXPECT_FALSE(RequestTestCertificate(Request, cert, At(silent.Port(), 100)));
  EXPECT_FALSE(HttpGetDocument("http://127.0.0.1:" + std::to_string(silent.Port()) + "/", doc, 100, 1));
  EXPECT_FALSE(HttpGetDocument("file:///etc/hostname", doc, 100, 0)) << "only HTTP is fetched";
}

TEST_F(CertRequestTest, RouteExistsOnlyWithTestFilesAndAnswersThePem) {
  std::string testFolder = Dir.Path() + "/TestPlugin";
  mkdir(testFolder.c_str(), 0700);
  mkdir((testFolder + "/sub").c_str(), 0700);
  auto service = Service();
  TRouteTable empty;
  // An empty folder (its subfolder holds no file yet) and a missing folder both make
  // AddCertRequestRoute return false and register nothing.
  EXPECT_FALSE(AddCertRequestRoute(empty, testFolder, At(service->Port())));
  EXPECT_FALSE(AddCertRequestRoute(empty, Dir.Path() + "/missing", At(service->Port())));
  EXPECT_EQ(empty.FindRoute("POST", "/certsrv/"), nullptr);

  // One file, even inside a subfolder, is enough for the route to be added.
  std::ofstream(testFolder + "/sub/page.html") << "<html/>";
  auto routes = std::make_shared<TRouteTable>();
  ASSERT_TRUE(AddCertRequestRoute(*routes, testFolder, At(service->Port())));
  TWebServerConfig config;
  config.Routes = routes;
  ThttpDaemon daemon(config);
  ASSERT_TRUE(daemon.Listening());

  // Taking the PEM from its first newline keeps the request's own line ends and base64 text, so
  // only the header line is escaped.
  std::string body = "-----BEGIN%20CERTIFICATE%20REQUEST-----" +
                     Request.substr(Request.find('\n'));  // escapes decoded by the route; "+" kept
  std::ofstream(Dir.Path() + "/body.txt") << body;
  std::string out;
  // --data-binary sends the file's bytes unchanged, newlines included, as the POST body.
  ASSERT_EQ(RunCommand("curl -s -i --data-binary @'" + Dir.Path() + "/body.txt' http://127.0.0.1:" +
                           std::to_string(daemon.Port()) + "/certsrv/",
                       out),
            0);
  // The route answers through the web server as HTTP/1.0 and allows any origin.
  EXPECT_NE(out.find("HTTP/1.0 200"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Origin: *"), std::string::npos) << out;
  ExpectIssuedForRequest(out.substr(out.find("-----BEGIN CERTIFICATE-----")));

  // The service fails: 500 without body.
  auto failing = Service({"--page", "nothing"});
  auto routes2 = std::make_shared<TRouteTable>();
  // Page "nothing" carries no ReqID, so the request fails and the route turns that failure into a
  // 500 with no certificate.
  ASSERT_TRUE(AddCertRequestRoute(*routes2, testFolder, At(failing->Port(), 500)));
  config.Routes = routes2;
  ThttpDaemon daemon2(config);
  RunCommand("curl -s -i --data-binary @'" + Dir.Path() + "/body.txt' http://127.0.0.1:" +
                 std::to_string(daemon2.Port()) + "/certsrv/",
             out);
  EXPECT_NE(out.find("HTTP/1.0 500"), std::string::npos) << out;
  EXPECT_EQ(out.find("-----BEGIN"), std::string::npos) << out;
  daemon.Stop();
  daemon2.Stop();

  // %20 and %2B are decoded, a literal "+" is left as it is, and malformed escapes such as "%zz"
  // or the cut-off "%4" pass through unchanged.
  EXPECT_EQ(URLDecode("a%20b+c%2Bd%zz%4"), "a b+c+d%zz%4");
}

}  // namespace
}  // namespace korvel::test

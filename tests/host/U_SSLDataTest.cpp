#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/HostTestUtil.h"
#include "host/U_SSLData.h"
#include "host/U_WebServer.h"

using namespace korvel;
using namespace korvel::test;

namespace {

TSSLFiles FilesIn(const TempDir& dir) {
  return {dir.Path() + "/tls/ca.pem", dir.Path() + "/tls/server.pem", dir.Path() + "/tls/server.key"};
}

unsigned ModeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::shared_ptr<TRouteTable> EchoRoutes() {
  auto routes = std::make_shared<TRouteTable>();
  routes->AddRoute({"POST"}, [](const std::string&, const std::string&, const std::string& data,
                                std::vector<std::string>& h, std::string& reply, int32_t& result) {
    h.clear();
    reply = "got:" + data;
    result = 200;
  });
  return routes;
}

}  // namespace

TEST(SSLData, StripPEMToDER) {
  struct Case { const char* Name; std::string Pem; std::string Der; } cases[] = {
      {"one block", "-----BEGIN X-----\naGVsbG8g\nd29ybGQh\n-----END X-----\n", "hello world!"},
      {"CR LF and trailing blank lines",
       "-----BEGIN X-----\r\naGVsbG8g\r\nd29ybGQh\r\n-----END X-----\r\n\r\n\r\n", "hello world!"},
      {"text before the block", "Bag Attributes\n-----BEGIN X-----\naGk=\n-----END X-----\n", "hi"},
      {"first of two blocks",
       "-----BEGIN X-----\naGk=\n-----END X-----\n-----BEGIN X-----\nbm8=\n-----END X-----\n", "hi"},
      {"no marker lines, padding missing", "aGk", "hi"},
      {"not Base64", "-----BEGIN X-----\n%%%\n-----END X-----\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripPEMToDER(c.Pem), c.Der) << c.Name;
}

TEST(SSLData, MadeOnFirstStartAndCheckedByOpenSSL) {
  TempDir dir;
  RecordingLog log;
  setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  TSSLFiles files = DefaultSSLFiles();
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(files.PrivateKey, dir.Path() + "/ZIVAD/Korvel/tls/server.key");
  TSSLData data(files, log.Proc());
  ASSERT_TRUE(data.PrepareSSLData());
  EXPECT_TRUE(log.Contains("SSL data prepared!"));

  for (const auto& f : {files.CertCA, files.Certificate, files.PrivateKey})
    EXPECT_EQ(ModeOf(f), 0600u) << f;
  EXPECT_EQ(ModeOf(dir.Path() + "/ZIVAD/Korvel/tls"), 0700u);
  // Only the server key is kept; the CA's key is gone.
  EXPECT_EQ(ReadFileText(files.CertCA).find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(ReadFileText(files.Certificate).find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(ReadFileText(files.PrivateKey).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  std::string out;
  for (std::string check : {"-verify_hostname korvel.localhost", "-verify_hostname www.korvel.localhost",
                            "-verify_hostname localhost", "-verify_ip 127.0.0.1"}) {
    EXPECT_EQ(RunCommand("openssl verify -x509_strict -purpose sslserver " + check + " -CAfile " +
                             files.CertCA + " " + files.Certificate, out), 0)
        << check << "\n" << out;
  }
  EXPECT_NE(RunCommand("openssl verify -verify_hostname example.com -CAfile " + files.CertCA + " " +
                           files.Certificate, out), 0);
  std::string certKey, fileKey;
  ASSERT_EQ(RunCommand("openssl x509 -noout -pubkey -in " + files.Certificate, certKey), 0);
  ASSERT_EQ(RunCommand("openssl pkey -pubout -in " + files.PrivateKey, fileKey), 0);
  EXPECT_EQ(certKey, fileKey);

  // Present files are used as they are; a missing one makes a whole new set.
  std::string ca = ReadFileText(files.CertCA), key = ReadFileText(files.PrivateKey);
  ASSERT_TRUE(TSSLData(files, {}).PrepareSSLData());
  EXPECT_EQ(ReadFileText(files.CertCA), ca);
  EXPECT_EQ(ReadFileText(files.PrivateKey), key);
  std::remove(files.Certificate.c_str());
  ASSERT_TRUE(TSSLData(files, {}).PrepareSSLData());
  EXPECT_NE(ReadFileText(files.CertCA), ca);
  EXPECT_NE(ReadFileText(files.PrivateKey), key);
}

TEST(SSLData, KeyNotMatchingTheCertificateFailsEveryHandshake) {
  TempDir dir;
  TSSLFiles files = FilesIn(dir);
  ASSERT_TRUE(TSSLData(files, {}).PrepareSSLData());
  TempDir other;
  TSSLFiles otherFiles = FilesIn(other);
  MakeSSLFiles(otherFiles);
  std::rename(otherFiles.PrivateKey.c_str(), files.PrivateKey.c_str());

  RecordingLog log;
  auto data = std::make_shared<TSSLData>(files, log.Proc());
  EXPECT_FALSE(data->PrepareSSLData());
  EXPECT_TRUE(log.Contains("Preparing SSL data: Exception EInOutError: Cannot set up TLS context"));

  TWebServerConfig config;
  config.Routes = EchoRoutes();
  config.Log = log.Proc();
  TsslDaemon server(config, data);
  log.Clear();
  EXPECT_EQ(Exchange(server.Port(), "GET / HTTP/1.0\r\n\r\n"), "");
  EXPECT_TRUE(log.Contains("Error while accepting SSL connection ("));
}

TEST(SSLData, HttpsListenerServesBrowsersWithTheMadeCertificate) {
  TempDir dir;
  TSSLFiles files = FilesIn(dir);
  RecordingLog log;
  auto data = std::make_shared<TSSLData>(files, log.Proc());
  TWebServerConfig config;
  config.Routes = EchoRoutes();
  config.Log = log.Proc();
  config.HostNames = {"korvel.localhost"};
  TsslDaemon server(config, data);  // the first connection prepares the material
  ASSERT_TRUE(server.Listening());
  const std::string port = std::to_string(server.Port());

  // The first connection prepares the material, which makes the files.
  std::string out;
  ASSERT_EQ(RunCommand("openssl s_client -connect 127.0.0.1:" + port + " </dev/null", out), 0) << out;
  EXPECT_TRUE(log.Contains("SSL data prepared!"));
  const std::string sclient = "openssl s_client -connect 127.0.0.1:" + port +
                              " -servername korvel.localhost -verify_hostname korvel.localhost"
                              " -verify_return_error -tls1_2 -CAfile " + files.CertCA;
  const std::string session = dir.Path() + "/session.pem";
  ASSERT_EQ(RunCommand(sclient + " -sess_out " + session + " </dev/null", out), 0) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("New, TLSv1.2"), std::string::npos) << out;
  // A second connection resumes the session.
  ASSERT_EQ(RunCommand(sclient + " -sess_in " + session + " </dev/null", out), 0) << out;
  EXPECT_NE(out.find("Reused, TLSv1.2"), std::string::npos) << out;
  EXPECT_TRUE(log.Contains("SSL connection initialized!"));

  ASSERT_EQ(RunCommand("curl -sS -i --noproxy '*' --cacert " + files.CertCA +
                           " --resolve korvel.localhost:" + port + ":127.0.0.1 --data-binary abc"
                           " https://korvel.localhost:" + port + "/",
                       out), 0) << out;
  EXPECT_EQ(out.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("\r\nContent-Length: 7\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 7), "got:abc") << out;
}

// A body of several megabytes reaches the handler whole over TLS too, where it is read
// through the sized socket a record at a time.
TEST(SSLData, LargeBodiesArriveWholeOverTls) {
  TempDir dir;
  TSSLFiles files = FilesIn(dir);
  RecordingLog log;
  auto data = std::make_shared<TSSLData>(files, log.Proc());
  ASSERT_TRUE(data->PrepareSSLData());
  TWebServerConfig config;
  config.Routes = EchoRoutes();
  config.Log = log.Proc();
  config.HostNames = {"korvel.localhost"};
  TsslDaemon server(config, data);
  ASSERT_TRUE(server.Listening());
  const std::string port = std::to_string(server.Port());
  std::string body(5 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 131) % 26);
  const std::string bodyFile = dir.Path() + "/body", replyFile = dir.Path() + "/reply";
  {
    std::ofstream out(bodyFile, std::ios::binary);
    out << body;
  }
  std::string out;
  ASSERT_EQ(RunCommand("curl -sS --noproxy '*' --cacert " + files.CertCA + " --resolve korvel.localhost:" + port +
                           ":127.0.0.1 -H 'Content-Type: text/plain' --data-binary @" + bodyFile + " -o " + replyFile +
                           " https://korvel.localhost:" + port + "/",
                       out),
            0)
      << out;
  EXPECT_TRUE(ReadFileText(replyFile) == "got:" + body);
}

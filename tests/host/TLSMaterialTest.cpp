// The TLS material as browsers take it from a locally trusted CA: the CA may vouch for the
// program's own names only and the server certificate's lifetime stays within what
// browsers accept; material that falls short of that, or runs out soon, is made anew.
// openssl reads the certificates back as an outside tool.
#include <gtest/gtest.h>

#include <fstream>

#include "support/NssTestUtil.h"
#include "support/HostTestUtil.h"
#include "host/U_SSLData.h"

namespace korvel {
namespace {

using namespace test;

TSSLFiles FilesIn(const std::string& dir) { return {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"}; }

std::string Openssl(const std::string& args) {
  std::string out;
  EXPECT_EQ(RunCommand("openssl " + args, out), 0) << args << "\n" << out;
  return out;
}

TEST(TLSMaterial, CAIsNameConstrainedAndIssuesNoFurtherCA) {
  TempDir dir;
  const TSSLFiles files = FilesIn(dir.Path());
  MakeSSLFiles(files);
  const std::string text = Openssl("x509 -noout -text -in " + files.CertCA);
  for (const std::string expected : {
           "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0\n",
           "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign\n",
           "X509v3 Name Constraints: critical\n                Permitted:\n"
           "                  DNS:korvel.localhost\n"
           "                  DNS:.korvel.localhost\n"
           "                  DNS:localhost\n"
           "                  IP:127.0.0.0/255.0.0.0\n",
       })
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  EXPECT_EQ(text.find("Excluded"), std::string::npos) << text;
  // Each CA has a subject of its own: its key identifier is in it.
  const std::string subject = Openssl("x509 -noout -subject -nameopt RFC2253 -in " + files.CertCA);
  EXPECT_EQ(subject, "subject=CN=ZIVAD Korvel Local CA,OU=" + KeyIdOf(files.CertCA) + ",O=ZIVAD Korvel\n");

  // The server certificate checks out under the constraints for every name it carries.
  for (const std::string check : {"-verify_hostname korvel.localhost", "-verify_hostname www.korvel.localhost",
                                  "-verify_hostname localhost", "-verify_ip 127.0.0.1"})
    Openssl("verify -x509_strict -purpose sslserver " + check + " -CAfile " + files.CertCA + " " + files.Certificate);
}

TEST(TLSMaterial, ServerCertificateLifetimeIsWithinWhatBrowsersAccept) {
  TempDir dir;
  const TSSLFiles files = FilesIn(dir.Path());
  MakeSSLFiles(files);
  // Valid from at most an hour ago, for no more than 825 days in all.
  std::string out;
  EXPECT_EQ(RunCommand("openssl x509 -noout -checkend " + std::to_string(823L * 86400) + " -in " + files.Certificate, out), 0) << out;
  EXPECT_NE(RunCommand("openssl x509 -noout -checkend " + std::to_string(825L * 86400) + " -in " + files.Certificate, out), 0) << out;
  const std::string dates = Openssl("x509 -noout -startdate -enddate -dateopt iso_8601 -in " + files.Certificate);
  const std::string caDates = Openssl("x509 -noout -startdate -enddate -dateopt iso_8601 -in " + files.CertCA);
  // The CA lives no longer than the one certificate it signed.
  EXPECT_EQ(dates, caDates);
}

// Material made elsewhere (by openssl here), as an earlier version or a long-running
// installation leaves it.
struct OldMaterial {
  std::string Name;
  bool NameConstraints;
  int ServerDays;
  std::string Reason;  // empty: kept as it is
};

void MakeWithOpenssl(const TSSLFiles& files, const OldMaterial& m, const std::string& dir) {
  std::ofstream(dir + "/ca.ext") << "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n"
                                    "subjectKeyIdentifier=hash\n"
                                 << (m.NameConstraints ? "nameConstraints=critical,permitted;DNS:korvel.localhost\n" : "");
  std::ofstream(dir + "/server.ext") << "subjectAltName=DNS:korvel.localhost\nextendedKeyUsage=serverAuth\n";
  Openssl("req -new -newkey rsa:2048 -nodes -keyout " + dir + "/ca.key -out " + dir + "/ca.csr -subj /CN=Old");
  Openssl("x509 -req -in " + dir + "/ca.csr -key " + dir + "/ca.key -days 3650 -extfile " + dir + "/ca.ext -out " +
          files.CertCA);
  Openssl("req -new -newkey rsa:2048 -nodes -keyout " + files.PrivateKey + " -out " + dir +
          "/server.csr -subj /CN=korvel.localhost");
  Openssl("x509 -req -in " + dir + "/server.csr -CA " + files.CertCA + " -CAkey " + dir + "/ca.key -set_serial 7 -days " +
          std::to_string(m.ServerDays) + " -extfile " + dir + "/server.ext -out " + files.Certificate);
}

TEST(TLSMaterial, MaterialBrowsersWouldRefuseOrThatRunsOutSoonIsMadeAnew) {
  const std::vector<OldMaterial> cases = {
      {"current", true, 400, ""},
      {"CA without name constraints", false, 400, "the CA certificate has no critical name constraints"},
      {"ten-year server certificate", true, 3650, "the server certificate is valid for longer than browsers accept"},
      {"runs out in ten days", true, 10, "the server certificate expires soon"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const TSSLFiles files = FilesIn(dir.Path());
    MakeWithOpenssl(files, c, dir.Path());
    const std::string ca = ReadFileText(files.CertCA);
    RecordingLog log;
    TSSLData data(files, log.Proc());
    ASSERT_TRUE(data.PrepareSSLData()) << c.Name;
    if (c.Reason.empty()) {
      EXPECT_EQ(ReadFileText(files.CertCA), ca) << c.Name;
      EXPECT_FALSE(log.Contains("Making new TLS certificate")) << c.Name;
    } else {
      EXPECT_NE(ReadFileText(files.CertCA), ca) << c.Name;
      EXPECT_TRUE(log.Contains("Making new TLS certificate for korvel.localhost: " + c.Reason + "...")) << c.Name;
      EXPECT_NE(Openssl("x509 -noout -text -in " + files.CertCA).find("X509v3 Name Constraints: critical"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace korvel

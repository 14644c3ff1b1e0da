/*
 * Helpers for end-to-end token page tests: they build the environment for a hand-over start, run
 * outside programs that must succeed, and make a software token whose GOST key carries a
 * certificate reissued by a throwaway openssl CA.
 */
#include "TokenPageUtil.h"

#include <gtest/gtest.h>

#include "support/ProgramTestUtil.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {

std::map<std::string, std::string> HandOverEnvironment(std::map<std::string, std::string> Env) {
  // Env is taken by value, so only the returned copy has the record variable marked unset.
  Env["KORVEL_TEST_DIALOG_RECORD"] = kUnsetVariable;
  return Env;
}

std::string Must(const std::vector<std::string>& Args, const std::vector<std::string>& Env) {
  const TRun r = RunProgram(Args, Env);
  // EXPECT, not ASSERT: the test goes on and still gets the output, with a message such as "<tool>
  // create: <output>".
  EXPECT_EQ(r.Status, 0) << Args.at(0) << " " << (Args.size() > 1 ? Args[1] : "") << ": " << r.Output;
  return r.Output;
}

std::string GostTokenWithCertificate(const TTempDir& Dir, const std::vector<std::string>& TokenEnv,
                                     const std::string& Serial, const std::string& Pin, const std::string& CertSerial,
                                     const std::string& Label) {
  // The token must exist before genkey, which writes self.pem for the CA to reissue.
  Must({KORVEL_TOKENTOOL, "create", "--slot", "0", "--serial", Serial, "--pin", Pin}, TokenEnv);
  Must({KORVEL_TOKENTOOL, "genkey", "--slot", "0", "--algorithm", "gost2012-256", "--id", Label, "--label", Label,
        "--cert-out", Dir / "self.pem"},
       TokenEnv);
  // Runs with no token environment.
  Must({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Dir / "ca.key", "-out",
        Dir / "ca.pem", "-subj", "/CN=Test Bank CA", "-days", "3"});
  // The test CA signs the token's key: the self-signed certificate is issued again by the CA.
  Must({"openssl", "x509", "-engine", "gost", "-in", Dir / "self.pem", "-CA", Dir / "ca.pem", "-CAkey",
        Dir / "ca.key", "-set_serial", CertSerial, "-days", "2", "-outform", "DER", "-out", Dir / "issued.der"});
  return ReadFile(Dir / "issued.der");
}

}  // namespace korvel::test

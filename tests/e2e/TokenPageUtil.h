#pragma once
// What the page tests on a software token share: korvelhost with the scripted dialog back
// end, outside programs that must succeed, and a token whose GOST key has a certificate
// from a test CA.
#include <map>
#include <string>
#include <vector>

#include "support/ProgramTestUtil.h"
#include "support/TestFiles.h"

namespace korvel::test {

// The environment for a start that hands its parameters ("exit") to the scripted korvelhost
// running with Env: Env without the dialog record, so that nothing the hand-over does can
// touch the record of the running instance.
std::map<std::string, std::string> HandOverEnvironment(std::map<std::string, std::string> Env);
// Runs an outside program to its end; the test fails when it does not succeed.
std::string Must(const std::vector<std::string>& Args, const std::vector<std::string>& Env = {});
// Slot 0 of the token state folder that TokenEnv names becomes a token with that serial and
// PIN and a GOST 2012-256 key pair labelled Label; a test CA (ca.pem and ca.key in Dir)
// issues the key's certificate with CertSerial. The certificate's DER.
std::string GostTokenWithCertificate(const TTempDir& Dir, const std::vector<std::string>& TokenEnv,
                                     const std::string& Serial, const std::string& Pin, const std::string& CertSerial,
                                     const std::string& Label = "pay");

}  // namespace korvel::test

#pragma once
// Fixture certificates, requests, CRLs and signatures made at build time by the openssl
// command line (make-fixtures.sh; read only), and an engine over the CryptoAPI library with
// a fresh library home per test.
#include <string>

#include "support/EngineHelpers.h"
#include "engine/runtime/CapiFinal.h"
#include "engine/engines/ce_capi2.h"

namespace korvel::test {

// The fixture folder.
const std::string& Fx();
std::string FxPath(const std::string& Name);
Bytes FxBytes(const std::string& Name);
// A folder of this test process.
const std::string& Scratch();
// Output of a shell command run in the fixture folder (the test fails when it fails); it
// must write nowhere but to Scratch().
std::string FxShell(const std::string& Command);

// Bytes as upper-case hexadecimal pairs, a blank before each byte that starts a group of
// Group bytes and CR LF before each byte that starts a line of Line bytes.
std::string Grouped(const Bytes& Data, size_t Group, size_t Line);
Bytes Reversed(Bytes Data);
// The RSA public key bits (RSAPublicKey DER) of a PEM certificate or request, by openssl.
Bytes RsaKeyBits(const std::string& PemName, bool Request);
// The SHA-1 thumbprint of a DER certificate, by openssl.
std::string Thumbprint(const std::string& DerName);
// The last Count bytes of a file (an RSA signature at the end of a DER signed structure).
Bytes Tail(const Bytes& Data, size_t Count);

std::string U8(const signcore::String& Text);
// The report lines of the fixture certificate with extensions (full form).
std::string FullCertificateLines();

class ReportsTest : public EngineHelpersTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Adds a DER certificate to the library's system store ("ROOT", "CA").
  void AddToStore(const char* Store, const std::string& DerName);
  void AddCrlToStore(const char* Store, const std::string& DerName);
};

}  // namespace korvel::test

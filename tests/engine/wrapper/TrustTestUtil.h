#pragma once
// The trust tests' PKI (made at build time by the openssl command line), and a
// test base with a fresh CryptoAPI home, fresh CA, correspondent and CRL folders, the
// engine bound to the CryptoAPI library of the build, and the engine's trace collected.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/wrapper/capi2_h.h"
#include "engine/engines/ce_capi2.h"
#include "support/Shell.h"
#include "support/TestFiles.h"

namespace korvel::test {

using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& path);

// The folder of the PKI: NAME.der / NAME.crt / NAME.pem for root, inter, linda (serial
// 0A1B, CN Linda, OU Sales), lin (serial 80, CN Lin, OU Dev), expired, revoked, revexp,
// late, branch (a CA), tampered (.der only: signature damaged), oldroot (an expired
// self-signed root); crl1 (revokes revoked and revexp) and crl2 (newer, also late) as
// .pem, .der and .b64.
const std::string& Pki();
std::string PkiFile(const std::string& name);

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets an engine parameter by its internal (0-based) number.
  void Param(int32_t Internal, const std::string& Value);
  // Copies a PKI file into a folder of the home under a name.
  std::string Put(const std::string& pkiName, const std::string& folder, const std::string& target);
  // The bound wrapper and a record with the given flags.
  signcore::TCryptoAPI20_DLL* Wrapper();
  signcore::TPubKeyIdentifiers Ident(int32_t Flags = 0);
  // The certificate of the UID through the public-key objects; nullptr when not found.
  PCCERT_CONTEXT Find(const std::string& UID, signcore::TPubKeyIdentifiers P, int32_t* Result = nullptr);
  // Verification of a PKI file's certificate with the wrapper's engine.
  int32_t VerifyFile(const std::string& pkiName, int32_t Flags);

  static std::vector<std::string> Trace();
  static void ClearTrace();
  static size_t Count(const std::string& part);

  TTempDir Home;
  std::string CaDir, AbDir, CrlDir;
  std::unique_ptr<signcore::TCryptoAPI20Engine> E;

 private:
  static void Collect(const char16_t* text);
};

}  // namespace korvel::test

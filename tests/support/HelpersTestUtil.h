#pragma once
// Certificates and requests made once per test process by the openssl command line, the
// CryptoAPI library's path and a state folder of its own for every test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/Shell.h"
#include "support/TestFiles.h"

namespace korvel::test {

using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& path);
std::string HexUpper(const uint8_t* p, size_t n);
std::string CapiLibraryPath();
// "YYYYMMDDHHMMSS" of now + Days (UTC).
std::string GeneralizedTime(int Days);

struct Fixtures {
  std::string Dir;
  // RSA: two OUs, GOST-style attributes, key identifiers, a usage period of 2025-2035.
  std::string RsaDer, RsaPem, RsaB64;
  // RSA with a serial whose first byte is 0x80 (encoded with a leading 00), no extensions.
  std::string PlainDer;
  // RSA with a usage period that ends yesterday, and one that has only its end (tomorrow).
  std::string ExpiredDer, EndOnlyDer, FutureDer;
  std::string CsrPem, CsrDer;
  std::string GostDer;  // empty without the GOST engine
};
const Fixtures& Fix();

// KORVEL_CAPI_HOME is a fresh folder per test; the library names point at the CryptoAPI
// library of the build.
class HelpersTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The file crypt32.dll is named as through KORVEL_LIB_CRYPT32_DLL (the build's CryptoAPI
  // library unless a test names another). Empty: neither name is given through its
  // variable, and both are found as the programs find them, by the library's own name,
  // with the build's library folder first on PATH.
  virtual std::string Crypt32Library() const { return CapiLibraryPath(); }
  TTempDir Home;

 private:
  std::string FPath;
  bool FPathChanged = false;
};

}  // namespace korvel::test

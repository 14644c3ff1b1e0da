#pragma once
// Shared helpers of the sealing, amount and request-form tests: temporary folders, a
// sealing key pair made for the test run, and the reverse of the sealing.
#include <filesystem>
#include <string>

#include "support/TestFiles.h"

namespace korvel::test {

// A sealing key pair of the program's shape (512-bit modulus, 425-bit public exponent),
// made with OpenSSL once per test process; decimal texts.
struct TTestKeyPair {
  std::string Exponent;
  std::string Modulus;
  std::string PrivateExponent;
};
const TTestKeyPair& TestKeyPair();

// The parts of a sealed text, the encrypted part decrypted with the private half: the
// salt in clear, the byte after it, the number of 512-bit cipher blocks and the bytes
// behind the "111" marker. Ok is false (and Error says why) when the layout is broken.
struct TUnsealed {
  bool Ok = false;
  std::string Error;
  std::string Salt;
  int Marker = -1;
  size_t Blocks = 0;
  std::string Plain;  // salt + text as encrypted
};
TUnsealed Unseal(const std::string& Sealed, size_t SaltLength, const TTestKeyPair& Key);

// The folder made for the test process.
const std::string& TestRootDir();

}  // namespace korvel::test

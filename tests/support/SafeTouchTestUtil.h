#pragma once
// What the SafeTouch tests share: the private pcscd the CTest fixture started (found through
// PCSCLITE_CSOCK_NAME), the simulated devices' switches and APDU logs, the plug-in logger
// writing into a temporary file, and openssl as the outside verifier.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace korvel::test {

using Bytes = std::vector<uint8_t>;

// Readers of the service the fixture starts with the devices "SafeTech SafeTouch" (dev0),
// "SAFETECH SAFETOUCH 1" (dev1), "Other Reader" (dev2) and "Comma, Reader" (dev3).
inline const std::string cReader = "SafeTech SafeTouch 00 00";
inline const std::string cReaderNoCard = "SafeTech SafeTouch 00 01";
inline const std::string cCapsReader = "SAFETECH SAFETOUCH 1 00 00";
inline const std::string cOtherReader = "Other Reader 00 00";

// The service folder (the folder of PCSCLITE_CSOCK_NAME); empty without one.
std::string ServiceFolder();

// One simulated device: its switches and its APDU log.
class TSimDevice {
 public:
  explicit TSimDevice(int Index);
  // Replaces all switches (key=value lines); an empty text restores the defaults.
  void SetSwitches(const std::string& Lines) const;
  // The command APDUs (hex) the device received since this object was made.
  std::vector<std::string> Commands() const;
  std::string KeyFile() const;

 private:
  std::string FDir;
  size_t FLogStart = 0;
};

// Upper-case hex of bytes, and back.
std::string ToHex(const Bytes& b);
Bytes FromHex(const std::string& hex);

// A plug-in logger writing into a temporary file while the object lives.
class TTraceCapture {
 public:
  TTraceCapture();
  ~TTraceCapture();
  std::string Text() const;
  size_t Count(const std::string& Needle) const;

 private:
  TTempDir FDir;
};

// Runs a shell command; its exit status, with standard output and error in Output.
int RunCommand(const std::string& Command, std::string* Output = nullptr);

// "openssl dgst -sha256 -verify" of Signature (DER ECDSA) over Data with the P-256 public key
// given as the uncompressed point 04 X Y. True when openssl says "Verified OK".
bool OpensslVerifies(const Bytes& PublicPoint, const std::string& Data, const Bytes& Signature);

}  // namespace korvel::test

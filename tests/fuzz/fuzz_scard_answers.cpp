// The smart-card channel's reading of what the PC/SC service and the device answer: the
// reader list (split at its NULs, trimmed, with a size the service reports), the connect
// protocol, and the responses to commands (status word, reported lengths beyond the
// buffer, results of every kind). The channel binds a PC/SC library of the target's own
// (FakeWinscard.cpp, named by KORVEL_LIB_WINSCARD_DLL) whose answers are the input's bytes.
// Oracle: the reader names hold no NUL; a response length never goes beyond the response;
// a command succeeds exactly when the PC/SC result is success and the response ends in
// 90 00; every failure reaches OnError with its type.
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "crypto/U_SCard_APDU.h"
#include "fuzz/FuzzTarget.h"

extern "C" void KorvelFuzzSetCardAnswers(const uint8_t* data, size_t size);

namespace {

void UseFakeLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { setenv("KORVEL_LIB_WINSCARD_DLL", KORVEL_FAKE_WINSCARD, 1); });
}

// The commands the SafeTouch worker and the token makers send, with the response sizes
// they ask for (0: the response buffer as it is).
struct TCommand {
  const char* Name;
  std::vector<uint8_t> Apdu;
  int32_t MaxResponse;
};
const TCommand kCommands[] = {
    {"stGetInfo", {0xF0, 0x04, 0x01, 0x01, 0x00}, 128},
    {"select", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, 258},
    {"", {0x80, 0xCA, 0x00, 0x00, 0x00}, 1},
    {"short", {0x00, 0xB0, 0x00, 0x00, 0x02}, 2},
    {"keep", {0x00, 0xB0, 0x00, 0x00, 0x00}, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace korvel;
  UseFakeLibrary();
  KorvelFuzzSetCardAnswers(Data, Size);
  int errors = 0;  // outlives the channel, whose closing may report too
  {
    TSCardAPDU channel;
    channel.OnError = [&](uint32_t, int32_t Type, const std::string&, const std::string&) {
      FUZZ_CHECK(Type == cSCardErrorSmartCard || Type == cSCardErrorAPDU);
      ++errors;
    };
    channel.OnGetErrorText = [](uint32_t Code, std::string& Text) { Text = "status " + std::to_string(Code); };
    FUZZ_CHECK(channel.Loaded());
    for (const auto& name : channel.Readers()) FUZZ_CHECK(name.find('\0') == std::string::npos);
    if (channel.IsReady()) {
      channel.LoadReaders();
      for (const auto& name : channel.Readers()) FUZZ_CHECK(name.find('\0') == std::string::npos);
    }
    const std::string reader = channel.Readers().empty() ? std::string("Reader 0") : channel.Readers().front();
    if (channel.Connect(reader)) {
      FUZZ_CHECK(channel.ReaderName() == reader);
      std::vector<uint8_t> response(3, 0xEE);
      for (const auto& c : kCommands) {
        uint32_t length = 0xFFFFFFFF;
        const int before = errors;
        const bool ok = channel.Transmit(c.Apdu, response, length, c.Name, c.MaxResponse);
        FUZZ_CHECK(length <= response.size());
        if (c.MaxResponse > 0) FUZZ_CHECK(response.size() == static_cast<size_t>(c.MaxResponse));
        if (ok) {
          FUZZ_CHECK(length >= 2 && response[length - 2] == 0x90 && response[length - 1] == 0x00);
          FUZZ_CHECK(errors == before);
        } else {
          FUZZ_CHECK(errors == before + 1);
        }
      }
      channel.Disconnect();
      FUZZ_CHECK(channel.ReaderName().empty() && channel.Protocol() == 0);
    }
  }
  KorvelFuzzSetCardAnswers(nullptr, 0);
  return 0;
}

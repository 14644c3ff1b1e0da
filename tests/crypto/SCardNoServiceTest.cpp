// The PC/SC channel without a service and without the library. pcsc-lite reads the socket
// name once per process, so these cases run in a process of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/SafeTouchTestUtil.h"
#include "crypto/U_SCard_APDU.h"

namespace korvel::test {
namespace {

struct TReported {
  uint32_t Code;
  int32_t Type;
  std::string Function;
};

void Exercise(TSCardAPDU& channel) {
  EXPECT_FALSE(channel.IsReady());
  EXPECT_TRUE(channel.Readers().empty());
  EXPECT_FALSE(channel.LoadReaders());
  Bytes response;
  uint32_t length = 0;
  EXPECT_FALSE(channel.Connect("SafeTech SafeTouch 00 00"));
  EXPECT_FALSE(channel.Transmit(FromHex("F004010100"), response, length, "stGetInfo", 128));
  EXPECT_EQ(channel.ReaderName(), "");
}

TEST(SCardChannelWithoutService, IsNotReadyAndLaterCallsFail) {
  TTempDir dir;
  // A socket path where nothing listens.
  ::setenv("PCSCLITE_CSOCK_NAME", (dir / "pcscd.comm").c_str(), 1);
  TTraceCapture trace;
  std::vector<TReported> errors;
  {
    TSCardAPDU channel;
    channel.OnError = [&](uint32_t Code, int32_t Type, const std::string&, const std::string& Function) {
      errors.push_back({Code, Type, Function});
    };
    EXPECT_TRUE(channel.Loaded());
    Exercise(channel);
  }
  // The handler was set after the failed context; the connect without one fails too.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Code, 0x80100003u);
  EXPECT_EQ(errors[0].Type, 3);
  EXPECT_EQ(errors[0].Function, "SCardConnect [SafeTech SafeTouch 00 00]");
  const std::string log = trace.Text();
  EXPECT_NE(log.find("SCardEstablishContext ... Failed"), std::string::npos);
  EXPECT_NE(log.find("0x8010001D [SCARD_E_NO_SERVICE]"), std::string::npos);
}

TEST(SCardChannelWithoutLibrary, BindsNothingAndEveryCallFails) {
  TTempDir dir;
  ::setenv("KORVEL_LIB_WINSCARD_DLL", (dir / "missing-libpcsclite.so.1").c_str(), 1);
  TTraceCapture trace;
  int reported = 0;
  {
    TSCardAPDU channel;
    channel.OnError = [&](uint32_t, int32_t, const std::string&, const std::string&) { ++reported; };
    EXPECT_FALSE(channel.Loaded());
    Exercise(channel);
  }
  ::unsetenv("KORVEL_LIB_WINSCARD_DLL");
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(trace.Text().find("SCard"), std::string::npos);
}

}  // namespace
}  // namespace korvel::test

// The SafeTouch worker without a PC/SC service: every operation fails with WE_NOT_INIT. pcsc-lite
// reads the socket name once per process, so this runs in a process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/SafeTouchTestUtil.h"
#include "crypto/U_STWorker.h"
#include "objects/Localize.h"

namespace korvel::test {
namespace {

TEST(STWorkerWithoutService, EveryOperationFailsAsNotInitialised) {
  TTempDir dir;
  // A socket path where nothing listens.
  ::setenv("PCSCLITE_CSOCK_NAME", (dir / "pcscd.comm").c_str(), 1);
  LoadGlobalLocalizator();
  TTraceCapture trace;
  TSTWorker worker;
  EXPECT_FALSE(worker.APDU().IsReady());

  auto expectNotInit = [&](const char* What) {
    SCOPED_TRACE(What);
    EXPECT_EQ(worker.LastError.Code, WE_NOT_INIT);
    EXPECT_EQ(worker.LastError.ErrorType, weInternal);
    EXPECT_EQ(worker.LastError.FuncName, "CheckInitialized");
    EXPECT_EQ(worker.LastErrorText, "Модуль работы с APDU не проинициализирован!");
  };
  EXPECT_FALSE(worker.Init());
  expectNotInit("Init");
  std::string text;
  EXPECT_FALSE(worker.GetDeviceSerial(text));
  expectNotInit("GetDeviceSerial");
  EXPECT_FALSE(worker.GetMimePubKey(text));
  expectNotInit("GetMimePubKey");
  EXPECT_FALSE(worker.GenPubKey(text));
  expectNotInit("GenPubKey");
  void* sign = nullptr;
  int32_t size = 0;
  EXPECT_FALSE(worker.SignData("abc", 3, sign, size));
  EXPECT_EQ(sign, nullptr);
  expectNotInit("SignData");

  // A scan of its own ends with no device found.
  EXPECT_FALSE(worker.ScanReaders());
  EXPECT_EQ(worker.LastError.Code, WE_NO_ECDSAS);
  EXPECT_EQ(worker.LastError.FuncName, "ScanReaders");
  EXPECT_TRUE(worker.Devices().empty());
  EXPECT_EQ(worker.DevicesText(), "");
  EXPECT_NE(trace.Text().find("No SafeTouch device(s) with ECDSA support!"), std::string::npos);
}

}  // namespace
}  // namespace korvel::test

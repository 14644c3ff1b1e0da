// The SafeTouch connector against the simulated devices under the private pcscd: the engine
// as a worker, the device serial as UID, the public key, the device list and signatures
// checked by openssl, the user's cancel on the device; then the crypto-provider object over
// the device by method name.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/Qn_MimeCode.h"
#include "support/CryptoObjectTestUtil.h"
#include "crypto/U_STConnector.h"
#include "objects/Localize.h"
#include "support/SafeTouchTestUtil.h"

namespace korvel::test {
namespace {

// Expected inside the error text when simulated device 0 is switched to "confirm=cancel". The
// worker tests give the same text for status word 0x6600.
const char* const kCancelText =
    "Ошибка безопасности. Операция отменена пользователем путем нажатия кнопки «Отмена» на SafeTouch.";

// Clears the switches of all four simulated devices, so that no forced answer from one test
// reaches the next. SetUp and TearDown both call it.
void ResetDevices() {
  for (int i = 0; i < 4; ++i) TSimDevice(i).SetSwitches("");
}

class STConnectorTest : public ::testing::Test {
 protected:
  // The service check stops the test before any unit starts when no test service is named. Units
  // start in the order crypto connector, SafeTouch connector, worker. The connector is built only
  // after all of them.
  void SetUp() override {
    ASSERT_FALSE(ServiceFolder().empty()) << "PCSCLITE_CSOCK_NAME names no test service";
    LoadGlobalLocalizator();
    ResetDevices();
    StartCryptoConnectorUnit();
    StartSTConnectorUnit();
    StartSTWorkerUnit();
    C = std::make_unique<TSTConnector>(nullptr);
  }
  void TearDown() override {
    // The connector is destroyed before the units it was built on are stopped.
    C.reset();
    StopSTConnectorUnit();
    StopCryptoConnectorUnit();
    ResetDevices();
  }
  // Uses the two-call export protocol: a null buffer first asks for the size, then a buffer of
  // exactly that size is filled. Any nonzero Result gives an empty string, so callers must check
  // Result. For example, type 33 below gives "" together with -1.
  std::string Export(TCryptoEngine E, int32_t Type, int32_t& Result) {
    int32_t size = 0;
    Result = C->ExportObject(E, Type, nullptr, 0, 0, nullptr, size);
    if (Result != 0) return {};
    std::string out(static_cast<size_t>(size), '\0');
    Result = C->ExportObject(E, Type, nullptr, 0, 0, out.data(), size);
    return Result == 0 ? out : std::string();
  }
  std::unique_ptr<TSTConnector> C;
};

TEST_F(STConnectorTest, TheDeviceSignsAndItsPublicKeyVerifies) {
  EXPECT_EQ(TSTConnector::Class().GetRealLibID("safetouchecdsa"), "safetouchecdsa");
  EXPECT_EQ(C->GetCryptoEngineTypes(0), "SafeTouchECDSA");
  // The engine handle is nonzero on success.
  const TCryptoEngine e = C->InitCryptoProvider("SafeTouchECDSA", nullptr, false);
  ASSERT_NE(e, 0u);
  std::string uid;
  ASSERT_EQ(C->GetCurrentUserUID(e, uid), 0) << C->GetCryptoErrorString(e, -2);
  // The UID is the device serial as six characters, like the "SN: 123456" shown in the worker's
  // device trace.
  EXPECT_EQ(uid.size(), 6u) << uid;
  int32_t r = 0;
  // Type 36 lists the SafeTouch readers, each quoted and separated by ';'. This is the same text
  // as the worker's DevicesText; the card-less and other readers are not included.
  const std::string devices = Export(e, 36, r);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(devices, "\"" + cReader + "\";\"" + cCapsReader + "\"");
  // Type 1 is the public key in MIME form. Decoding it gives the point that OpensslVerifies checks
  // against.
  const std::string key = Export(e, 1, r);
  ASSERT_EQ(r, 0) << C->GetCryptoErrorString(e, r);
  const Bytes point = DecodeMimeToBytes(key);

  const std::string data(500, 'x');
  void* sign = nullptr;
  int32_t size = 0;
  ASSERT_EQ(C->SignData(e, data.data(), static_cast<int32_t>(data.size()), sign, size, uid), 0);
  ASSERT_NE(sign, nullptr);
  const Bytes signature(static_cast<uint8_t*>(sign), static_cast<uint8_t*>(sign) + size);
  // FreeBuffer takes the pointer by reference and clears it, which the next check relies on.
  C->FreeBuffer(e, sign);
  EXPECT_EQ(sign, nullptr);
  EXPECT_TRUE(OpensslVerifies(point, data, signature));
  // One extra byte makes verification fail, which shows the positive check above is not vacuous.
  EXPECT_FALSE(OpensslVerifies(point, data + "y", signature));

  // A new key on the device replaces the old one.
  const std::string fresh = Export(e, 11, r);
  // Type 11 generates a key on the device and returns it. The later type 1 export returns the same
  // key.
  ASSERT_EQ(r, 0);
  EXPECT_NE(fresh, key);
  EXPECT_EQ(Export(e, 1, r), fresh);

  // Import of type 13 and export of type 33 both end with -1 on this connector, and the export
  // leaves the output empty.
  EXPECT_EQ(C->Import(e, 13, 0, "x", 1), -1);
  EXPECT_EQ(Export(e, 33, r), "");
  EXPECT_EQ(r, -1);
  EXPECT_EQ(C->DoneCryptoEngine(e), 0);
}

// With engine 0, GetCurrentUserUID and SignData return -1, while Import and ExportObject return
// -2. GetParamInfo throws instead of returning a code.
TEST_F(STConnectorTest, WithoutEngineAndOnCancelTheResultsTellWhy) {
  std::string uid;
  void* sign = nullptr;
  int32_t size = 0;
  EXPECT_EQ(C->GetCurrentUserUID(0, uid), -1);
  EXPECT_EQ(C->SignData(0, "x", 1, sign, size, ""), -1);
  EXPECT_EQ(C->Import(0, 13, 0, "x", 1), -2);
  EXPECT_EQ(C->ExportObject(0, 1, nullptr, 0, 0, nullptr, size), -2);
  std::string info;
  int32_t type = 0;
  EXPECT_THROW(C->GetParamInfo(0, 0, type, info), ECryptoConnector);

  const TCryptoEngine e = C->InitCryptoProvider("SafeTouchECDSA", nullptr, false);
  // Device 0 is the first reader found, so it is the one used with an empty reader name. Its
  // cancel switch makes SignData return the device's status word 0x6600 unchanged and leave no
  // buffer.
  TSimDevice(0).SetSwitches("confirm=cancel\n");
  const int32_t r = C->SignData(e, "abc", 3, sign, size, "");
  EXPECT_EQ(r, 0x6600);
  EXPECT_EQ(sign, nullptr);
  // find is used because the error string may wrap the cancel text in more words.
  EXPECT_NE(C->GetCryptoErrorString(e, r).find(kCancelText), std::string::npos) << C->GetCryptoErrorString(e, r);
}

// The crypto-provider object with a SafeTouch configuration.
class STObjectTest : public CryptoObjectTest {
 protected:
  void SetUp() override {
    // The devices are reset before the base SetUp, and the worker unit is started after it.
    ASSERT_FALSE(ServiceFolder().empty()) << "PCSCLITE_CSOCK_NAME names no test service";
    ResetDevices();
    CryptoObjectTest::SetUp();
    StartSTWorkerUnit();
  }
  void TearDown() override {
    CryptoObjectTest::TearDown();
    ResetDevices();
  }
  // Runs one method call of the object on a separate thread while this thread pumps FMain. Pumping
  // continues until the call sets done. join guarantees the write to result has finished before it
  // is returned.
  std::string Run(const std::string& Name, const std::vector<std::string>& Args) {
    std::atomic<bool> done{false};
    std::string result;
    std::thread command([&] {
      result = Call(Name, Args);
      // done is atomic because it is written by the command thread and read by the RunUntil
      // predicate on this thread.
      done = true;
    });
    FMain.RunUntil([&] { return done.load(); });
    command.join();
    return result;
  }
};

TEST_F(STObjectTest, SignsWithTheDeviceKeyAndACancelOnTheDeviceIsFalse) {
  NewObject();
  LoadSign("Engine=\"SafeTouchECDSA\"");
  Set("AskQuestionOnSign", "0");
  // Export "1" is the public key. MimeCurrentData holds the MIME encoding of the key's MIME text,
  // so it is decoded twice to get the point.
  ASSERT_EQ(Run("ExportCryptoObject", {"1", "", "0"}), "True") << Get("LastError");
  const Bytes point = DecodeMimeToBytes(DecodeMimeString(Get("MimeCurrentData")));
  const std::string data = "Платёж на 100 рублей";
  ASSERT_EQ(Run("Sign", {EncodeMimeString(data)}), "True") << Get("LastError");
  // MimeSignData decoded once gives the raw signature bytes that OpensslVerifies takes.
  const std::string signature = DecodeMimeString(Get("MimeSignData"));
  EXPECT_TRUE(OpensslVerifies(point, data, Bytes(signature.begin(), signature.end())));

  TSimDevice(0).SetSwitches("confirm=cancel\n");
  // A cancel on the device turns Sign into "False", with the device's cancel text in LastError.
  EXPECT_EQ(Run("Sign", {EncodeMimeString(data)}), "False");
  EXPECT_NE(Get("LastError").find(kCancelText), std::string::npos) << Get("LastError");
}

}  // namespace
}  // namespace korvel::test

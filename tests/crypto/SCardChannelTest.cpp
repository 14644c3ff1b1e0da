// The PC/SC channel against the real pcscd of the test service, with simulated SafeTouch
// devices as the cards of vpcd readers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/SafeTouchTestUtil.h"
#include "crypto/U_SCard_APDU.h"

namespace korvel::test {
namespace {

struct TReportedError {
  uint32_t Code;
  int32_t Type;
  std::string Text;
  std::string Function;
};

class SCardChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ServiceFolder().empty()) << "PCSCLITE_CSOCK_NAME names no test service";
    Dev.SetSwitches("");
    Channel = std::make_unique<TSCardAPDU>();
    Channel->OnError = [this](uint32_t Code, int32_t Type, const std::string& Text, const std::string& Function) {
      Errors.push_back({Code, Type, Text, Function});
    };
    Channel->OnGetErrorText = [](uint32_t Code, std::string& Text) { Text = "status " + std::to_string(Code); };
    ASSERT_TRUE(Channel->IsReady());
  }
  void TearDown() override {
    Channel.reset();
    Dev.SetSwitches("");
  }

  // Sends Hex to the card of cReader; the response bytes (data + status word) in Out.
  bool Send(const std::string& Hex, Bytes& Out, const std::string& Name = "cmd", int32_t Max = 258) {
    uint32_t length = 0;
    const bool ok = Channel->Transmit(FromHex(Hex), Out, length, Name, Max);
    Out.resize(length);
    return ok;
  }

  TSimDevice Dev{0};
  TTraceCapture Trace;
  std::unique_ptr<TSCardAPDU> Channel;
  std::vector<TReportedError> Errors;
};

// The names come apart at their separators only: a name with a comma stays whole.
TEST_F(SCardChannel, ListsTheReadersOfEveryDeviceInOrder) {
  const std::vector<std::string> expected = {"SafeTech SafeTouch 00 00",   "SafeTech SafeTouch 00 01",
                                             "SAFETECH SAFETOUCH 1 00 00", "SAFETECH SAFETOUCH 1 00 01",
                                             "Other Reader 00 00",         "Other Reader 00 01",
                                             "Comma, Reader 00 00",        "Comma, Reader 00 01"};
  EXPECT_EQ(Channel->Readers(), expected);
  const std::string log = Trace.Text();
  EXPECT_NE(log.find("SCardEstablishContext ... OK"), std::string::npos);
  EXPECT_NE(log.find("SCardListReaders #1 ... OK"), std::string::npos);
  EXPECT_NE(log.find("SCardListReaders #2 ... OK"), std::string::npos);
  // The trace shows the list with its separators as commas.
  EXPECT_NE(log.find("SafeTech SafeTouch 00 00,SafeTech SafeTouch 00 01,SAFETECH SAFETOUCH 1 00 00,"
                     "SAFETECH SAFETOUCH 1 00 01,Other Reader 00 00,Other Reader 00 01,Comma, Reader 00 00,"
                     "Comma, Reader 00 01"),
            std::string::npos);
  EXPECT_TRUE(Errors.empty());
}

TEST_F(SCardChannel, ReaderWithoutCardFailsWithNoSmartCard) {
  EXPECT_FALSE(Channel->Connect(cReaderNoCard));
  EXPECT_EQ(Channel->ReaderName(), "");
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Code, 0x8010000Cu);
  EXPECT_EQ(Errors[0].Type, 3);
  EXPECT_EQ(Errors[0].Text, "");
  EXPECT_EQ(Errors[0].Function, "SCardConnect [" + cReaderNoCard + "]");
  EXPECT_EQ(SCardResultName(Errors[0].Code), "SCARD_E_NO_SMARTCARD");
  const std::string log = Trace.Text();
  EXPECT_NE(log.find("SCardConnect [" + cReaderNoCard + "] ... Failed"), std::string::npos);
  EXPECT_NE(log.find("0x8010000C [SCARD_E_NO_SMARTCARD]"), std::string::npos);
  EXPECT_NE(log.find("The operation requires a Smart Card, but no Smart Card is currently in the device."),
            std::string::npos);
  // Without a card nothing is sent, and nothing is logged for it.
  Bytes out;
  const std::string before = Trace.Text();
  EXPECT_FALSE(Send("F004010100", out));
  EXPECT_EQ(Trace.Text(), before);
  EXPECT_EQ(Errors.size(), 1u);
}

TEST_F(SCardChannel, ConnectReusesTheConnectedReaderAndReplacesAnother) {
  ASSERT_TRUE(Channel->Connect(cReader));
  ASSERT_TRUE(Channel->Connect(cReader));
  EXPECT_EQ(Trace.Count("SCardConnect [" + cReader + "]"), 1u);
  EXPECT_EQ(Channel->ReaderName(), cReader);
  EXPECT_TRUE(Channel->Protocol() == 1 || Channel->Protocol() == 2);

  ASSERT_TRUE(Channel->Connect(cOtherReader));
  EXPECT_EQ(Channel->ReaderName(), cOtherReader);
  EXPECT_EQ(Trace.Count("SCardDisconnect ... OK"), 1u);
  EXPECT_EQ(Trace.Count("SCardConnect [" + cOtherReader + "] ... OK"), 1u);

  Channel->Disconnect();
  EXPECT_EQ(Channel->ReaderName(), "");
  EXPECT_EQ(Channel->Protocol(), 0u);
  Bytes out;
  EXPECT_FALSE(Send("F004010100", out));
  EXPECT_TRUE(Errors.empty());
}

TEST_F(SCardChannel, StatusWordsDecideTheResult) {
  const struct {
    const char* Switches;
    const char* Command;
    bool Ok;
    const char* Response;  // what the caller reads (hex), data then status word
    uint32_t Sw;           // the status word reported on failure
  } cases[] = {
      // 90 00 alone: success without data.
      {"pubkey=empty\n", "F006010300", true, "9000", 0},
      {"", "F004010100", true, "1234560201000101000090 00", 0},
      {"force=stGetInfo 6A82\n", "F004010100", false, "6A82", 0x6A82},
      // One byte: no status word; reported as 0x0000, nothing read beyond it.
      {"short=stGetInfo 1\n", "F004010100", false, "90", 0x0000},
      // The device checks what it is sent.
      {"", "F104010100", false, "6E00", 0x6E00},
      {"", "F009010100", false, "6D00", 0x6D00},
      {"", "F004020100", false, "6B00", 0x6B00},
      {"", "F00401010000", false, "6700", 0x6700},
      {"", "F0010602020155", false, "6F00", 0x6F00},  // piece of a hash without a session
  };
  ASSERT_TRUE(Channel->Connect(cReader));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command + std::string(" with ") + c.Switches);
    Dev.SetSwitches(c.Switches);
    Errors.clear();
    Bytes out;
    std::string expected = c.Response;
    std::erase(expected, ' ');
    EXPECT_EQ(Send(c.Command, out, "stTest"), c.Ok);
    EXPECT_EQ(ToHex(out), expected);
    if (c.Ok) {
      EXPECT_TRUE(Errors.empty());
      continue;
    }
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0].Code, c.Sw);
    EXPECT_EQ(Errors[0].Type, 4);
    EXPECT_EQ(Errors[0].Text, "status " + std::to_string(c.Sw));
    EXPECT_EQ(Errors[0].Function, "stTest");
    char param[16];
    std::snprintf(param, sizeof param, "0x%04X", c.Sw);
    const std::string log = Trace.Text();
    const size_t at = log.rfind("APDU Error: stTest");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log.find(param, at), std::string::npos);
  }
}

TEST_F(SCardChannel, UnnamedCommandsTraceWithoutAName) {
  ASSERT_TRUE(Channel->Connect(cReader));
  Dev.SetSwitches("force=stGetInfo 6A82\n");
  Bytes out;
  EXPECT_FALSE(Send("F004010100", out, ""));
  const std::string log = Trace.Text();
  EXPECT_NE(log.find("SCardTransmit ... OK"), std::string::npos);
  EXPECT_NE(log.find("APDU Error"), std::string::npos);
  EXPECT_EQ(log.find("APDU Error:"), std::string::npos);
}

// The device hashes and signs what the channel sends; openssl checks the signature with the
// device's public key. The key lives in the device folder (0600) and changes only on stGenKey.
TEST_F(SCardChannel, DeviceSignaturesVerifyWithOpenssl) {
  ASSERT_TRUE(Channel->Connect(cReader));
  struct stat st {};
  ASSERT_EQ(::stat(Dev.KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto signOnDevice = [&](const std::string& data) {
    Bytes r;
    EXPECT_TRUE(Send("F001060100", r));
    EXPECT_EQ(r.size(), 3u);
    const std::string sid = ToHex({r.at(0)});
    // A piece under another session number is refused.
    EXPECT_FALSE(Send("F001060202" + ToHex({static_cast<uint8_t>(r.at(0) ^ 0xFF)}) + "55", r));
    EXPECT_EQ(ToHex(r), "6F00");
    for (size_t at = 0; at < data.size(); at += 224) {
      const std::string piece = data.substr(at, 224);
      EXPECT_TRUE(Send("F0010602" + ToHex({static_cast<uint8_t>(piece.size() + 1)}) + sid +
                           ToHex(Bytes(piece.begin(), piece.end())),
                       r));
    }
    EXPECT_TRUE(Send("F001060301" + sid, r));
    EXPECT_EQ(r.size(), 34u);
    Bytes hash(r.begin(), r.end() - 2);
    EXPECT_TRUE(Send("F0060102" + ToHex({static_cast<uint8_t>(hash.size())}) + ToHex(hash), r, "sign", 512));
    EXPECT_LE(r.size(), 74u);
    return Bytes(r.begin(), r.end() - 2);
  };
  auto publicKey = [&](const std::string& command) {
    Bytes r;
    EXPECT_TRUE(Send(command, r, "key", 512));
    EXPECT_EQ(r.size(), 67u);
    EXPECT_EQ(r.at(0), 0x04);
    return Bytes(r.begin(), r.end() - 2);
  };

  const std::string data(500, 'x');
  const std::string keyBefore = ReadFile(Dev.KeyFile());
  const Bytes oldKey = publicKey("F006010300");
  const Bytes sig = signOnDevice(data);
  EXPECT_TRUE(OpensslVerifies(oldKey, data, sig));
  EXPECT_FALSE(OpensslVerifies(oldKey, data + "!", sig));
  EXPECT_EQ(ReadFile(Dev.KeyFile()), keyBefore);

  const Bytes newKey = publicKey("F006010100");
  EXPECT_NE(newKey, oldKey);
  EXPECT_EQ(publicKey("F006010300"), newKey);
  EXPECT_NE(ReadFile(Dev.KeyFile()), keyBefore);
  const Bytes sig2 = signOnDevice(data);
  EXPECT_TRUE(OpensslVerifies(newKey, data, sig2));
  EXPECT_FALSE(OpensslVerifies(oldKey, data, sig2));
  ASSERT_EQ(::stat(Dev.KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The device logged every command in order.
  const auto commands = Dev.Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), "F006010300");
}

TEST(SCardResults, NamesAndDescriptionsOfTheTable) {
  const struct {
    uint32_t Code;
    const char* Name;
    const char* Description;
  } cases[] = {
      {0x80100001, "SCARD_F_INTERNAL_ERROR", "An internal consistency check failed."},
      {0x8010000C, "SCARD_E_NO_SMARTCARD",
       "The operation requires a Smart Card, but no Smart Card is currently in the device."},
      {0x8010001D, "SCARD_E_NO_SERVICE", "The Smart Card Resource Manager is not running."},
      {0x8010002E, "SCARD_E_NO_READERS_AVAILABLE", "Cannot find a smart card reader."},
      {0x80100034, "SCARD_E_READ_ONLY_CARD", "The smart card is read only and cannot be written to."},
      {0x80100035, "UNKNOWN", "Unknown MessageId"},
      {0x80100064, "UNKNOWN", "Unknown MessageId"},
      {0x80100065, "SCARD_W_UNSUPPORTED_CARD",
       "The reader cannot communicate with the smart card, due to ATR configuration conflicts."},
      {0x80100069, "SCARD_W_REMOVED_CARD",
       "The smart card has been removed, so that further communication is not possible."},
      {0x80100072, "SCARD_W_CACHE_ITEM_TOO_BIG",
       "The new cache item exceeds the maximum per-item size defined for the cache."},
      {0x80100073, "UNKNOWN", "Unknown MessageId"},
      {0x00000000, "UNKNOWN", "Unknown MessageId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(SCardResultName(c.Code), c.Name);
    EXPECT_EQ(SCardResultDescription(c.Code), c.Description);
  }
  // Every code of both ranges has a name of its own.
  for (uint32_t code = 0x80100001; code <= 0x80100072; ++code) {
    const bool inTable = code <= 0x80100034 || code >= 0x80100065;
    EXPECT_EQ(SCardResultName(code) != "UNKNOWN", inTable) << std::hex << code;
  }
}

}  // namespace
}  // namespace korvel::test

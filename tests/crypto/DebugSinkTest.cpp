// The crypto-library debug sink and library loading: the sink reaches libraries through
// their own export, once per library and again when it changes; library-manager reports and
// missing exports arrive as texts; the hexadecimal, PEM and time helpers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/CryptoTestUtil.h"
#include "common/Cryp_dll.h"
#include "common/DbugIntf.h"
#include "common/Qn_SysTools.h"
#include "common/U_LibUtils.h"
#include "common/Variant.h"
#include "crypto/Qn_CrLibCnctr.h"

namespace korvel::test {
namespace {

// Guards gLines; Sink and TakeLines both take it, so a line the library sends never lands in the
// vector while a test is swapping it out.
std::mutex gLinesLock;
std::vector<std::string> gLines;

// Converts each UTF-16 text to UTF-8 before keeping it, which lets the expectations compare with
// plain UTF-8 literals such as the Cyrillic line.
void Sink(const char16_t* text) {
  std::lock_guard g(gLinesLock);
  gLines.push_back(platform::Utf16ToUtf8(text));
}

// Hands back every line collected since the previous call and leaves gLines empty, so each
// expectation sees only the lines its own steps produced.
std::vector<std::string> TakeLines() {
  std::lock_guard g(gLinesLock);
  return std::exchange(gLines, {});
}

class DebugSinkTest : public CryptoUnitsTest {
 protected:
  void SetUp() override {
    CryptoUnitsTest::SetUp();
    // Drops lines left over from earlier tests, so every test starts with an empty collection.
    TakeLines();
  }
};

TEST_F(DebugSinkTest, SinkReachesTheLibraryOnceAndAgainWhenItChanges) {
  // No sink is set yet, so the text sent next has no receiver; the first take after registering
  // holds only the registration report.
  EXPECT_FALSE(IsDebugCallbackSet());
  SendCryptDebugText("nobody listens");
  EXPECT_EQ(SetCryptDebugCallBackProc(&Sink), 0);
  EXPECT_TRUE(IsDebugCallbackSet());
  // Registering a sink reports itself through that same sink, naming this module's full path.
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"SetCryptDebugCallBackProc to : " + GetModuleFullName()});
  SendCryptDebugText("Привет, журнал");
  // An empty text still arrives, as one empty line.
  SendCryptDebugText("");
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"Привет, журнал", ""}));

  const uintptr_t module = CryptLoadLibrary(kAnvilLibraryName);
  ASSERT_NE(module, 0u);
  SetCryptDebugCallBackProcToLib(module);
  // The hand-over calls the library's own SetCryptDebugCallBackProc export exactly once; the
  // double records a non-null pointer as "buf".
  EXPECT_EQ(TakeCalls(), "SetCryptDebugCallBackProc(buf)\n");
  const auto lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  // Only the last line is checked, because loading the library can report lines of its own before
  // the hand-over report.
  EXPECT_EQ(lines.back(), "SetCryptDebugCallBackProcToLib to: " + GetModuleFileNameByHandle(module));
  // Kf.Debug returns 1 when the library has a sink to forward to, and the text reaches Sink
  // unchanged.
  EXPECT_EQ(Kf.Debug("line from the library"), 1);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"line from the library"});

  // A new sink goes to the library again; removing it tells the library too.
  EXPECT_EQ(SetCryptDebugCallBackProc(nullptr), 0);
  // Removing the sink is passed on to the library as "nil"; after that Kf.Debug returns 0 and
  // nothing is collected.
  EXPECT_EQ(TakeCalls(), "SetCryptDebugCallBackProc(nil)\n");
  EXPECT_EQ(Kf.Debug("dropped"), 0);
  EXPECT_TRUE(TakeLines().empty());
  UnloadLibraryByName(kAnvilLibraryName);
}

TEST_F(DebugSinkTest, GlobalConnectorHandsTheSinkOnLoad) {
  SetCryptDebugCallBackProc(&Sink);
  // The handler runs when the global connector loads its library, so the engine-type query below
  // both loads it and gives it the sink.
  GlobalAnvilConnector()->OnLoad = [](TAnvilConnector* sender, uintptr_t) {
    sender->SetCryptDebugCallBackProc(&Sink);
  };
  EXPECT_EQ(GlobalAnvilConnector()->GetCryptoEngineTypes(1), "Alpha");
  EXPECT_EQ(Kf.Debug("Anvil line"), 1);
  EXPECT_EQ(TakeLines().back(), "Anvil line");
  // Cleared so that later loads in other tests do not run this handler.
  GlobalAnvilConnector()->OnLoad = nullptr;
}

TEST_F(DebugSinkTest, LoaderReportsArriveAsTexts) {
  SetCryptDebugCallBackProc(&Sink);
  // Drops the registration report, so only the loader's line is counted.
  TakeLines();
  EXPECT_EQ(CryptLoadLibrary("no-such-library-here.so"), 0u);
  auto lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind at position 0 is a prefix test; the system's reason follows the "(" and is not compared.
  EXPECT_EQ(lines[0].rfind("QnLibUtils: Failed to load library no-such-library-here.so\r\n(", 0), 0u);

  const uintptr_t module = CryptLoadLibrary(kAnvilLibraryName);
  TakeLines();
  // A missing export gives null and one report line; the lookup of the existing HashData export
  // adds no line.
  EXPECT_EQ(CryptGetProcAddress(module, "NoSuchProc"), nullptr);
  EXPECT_NE(CryptGetProcAddress(module, "HashData", true), nullptr);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"CryptGetProcAddress - Proc NoSuchProc not found in Library " +
                                                  GetModuleFileNameByHandle(module)});
  UnloadLibraryByName(kAnvilLibraryName);
}

TEST(CrypDllTest, HexadecimalTexts) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xAB};
  const struct {
    int32_t Size, Group, Line;
    const char* Hex;
  } cases[] = {
      {5, 2, 200, "0102 0304 05"},
      {6, 255, 255, "0102030405AB"},
      {6, 2, 4, "0102 0304 \r\n05AB"},
      {1, 1, 1, "01"},
      {0, 2, 2, ""},
  };
  // Group is the number of bytes between spaces and Line the number of bytes between "\r\n"
  // breaks; with 6, 2, 4 the bytes go "0102 0304 " then a break, then "05AB"; a group of 255 is
  // never reached, so no space is written.
  for (const auto& c : cases) EXPECT_EQ(BufferToHex(bytes, c.Size, c.Group, c.Line), c.Hex) << c.Hex;
  // Reads the first three bytes from the last to the first.
  EXPECT_EQ(ReversedBufferToHex(bytes, 3), "030201");
  // A pointer with the small value 5 is written as that number rather than read as text.
  EXPECT_EQ(ProcNameText(reinterpret_cast<const char*>(5)), "5");
  EXPECT_EQ(ProcNameText("CryptAcquireContextW"), "CryptAcquireContextW");
  // Returns the record at index 2 for records of 2 bytes, that is bytes + 2 * 2.
  EXPECT_EQ(RecordAt(bytes, 2, 2), bytes + 4);
  // FILETIME counts 100 ns ticks from 1601; this value is the start of 1970, which is day 25569
  // when days are counted from 1899-12-30.
  EXPECT_DOUBLE_EQ(FileTimeToDateTimeUTC(116444736000000000ULL), 25569.0);  // 1970-01-01
}

TEST(CrypDllTest, PEMAndBareBase64Decode) {
  const std::string der = std::string("\x30\x82\x01\x0A\x02\x01\x00", 7) + "certificate body";
  // The Base64 of der; every case below must decode to exactly those bytes.
  const std::string b64 = "MIIBCgIBAGNlcnRpZmljYXRlIGJvZHk=";
  const struct {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"PEM with Windows line breaks",
       "-----BEGIN CERTIFICATE-----\r\nMIIBCgIBAGNlcnRp\r\nZmljYXRlIGJvZHk=\r\n-----END CERTIFICATE-----\r\n"},
      {"PEM without end marker", "-----BEGIN PKCS7-----\nMIIBCgIBAGNlcnRp\nZmljYXRlIGJvZHk=\n"},
      {"bare Base64", b64},
      {"bare Base64 in lines", "MIIBCgIBAGNlcnRp\nZmljYXRlIGJvZHk=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> data;
    int32_t size = 0;
    EXPECT_TRUE(CertutilDecode(c.Text.data(), static_cast<int32_t>(c.Text.size()), data, size));
    EXPECT_EQ(std::string(data.begin(), data.end()), der);
    EXPECT_EQ(size, static_cast<int32_t>(der.size()));
  }
  std::string begin, end;
  // Returns the 1-based position of the BEGIN marker, here 3 after "xx", and builds the END line
  // that matches its label.
  EXPECT_EQ(FindPEMArmour("xx-----BEGIN X509 CRL-----", begin, end), 3);
  EXPECT_EQ(end, "-----END X509 CRL-----");
  // Without armour it returns 0 and leaves begin empty.
  EXPECT_EQ(FindPEMArmour("plain", begin, end), 0);
  EXPECT_EQ(begin, "");
  std::vector<uint8_t> data;
  int32_t size = 0;
  // Text that is neither PEM nor Base64 throws instead of returning false.
  EXPECT_ANY_THROW(CertutilDecode("not*base64!", 11, data, size));
}

}  // namespace
}  // namespace korvel::test

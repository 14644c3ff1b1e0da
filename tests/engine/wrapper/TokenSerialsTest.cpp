// Token serials through the software token's standard-names build, and the decision table
// of the token serial of a key device.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include "BindingsTestUtil.h"
#include "engine/binding/CapiBindings.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/engines/ce_capi2.h"
#include "support/Shell.h"

namespace korvel::test {
namespace {

using signcore::AnsiString;
using signcore::TCryptoAPI20_DLL;

constexpr const char16_t kEToken[] = u"GOST R 34.10-2001 eToken CSP";
constexpr const char16_t kCryptoPro[] = u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";

class TokenSerial : public BindingsTest {
 protected:
  void SetUp() override {
    BindingsTest::SetUp();
    SetEnv("KORVEL_TOKENS_HOME", Dir / "tokens");
    ASSERT_EQ(Shell("mkdir -p '" + Dir / "tokens" + "'"), 0);
    SetEnv("KORVEL_LIB_ETPKCS11_DLL", KORVEL_ETOKEN_LIBRARY);
  }
  // Runs tokentool; the arguments are quoted one by one.
  void Tool(const std::vector<std::string>& Args) {
    std::string command = std::string("'") + KORVEL_TOKENTOOL + "'";
    for (const auto& a : Args) command += " '" + a + "'";
    std::string out;
    ASSERT_EQ(Shell(command + " 2>&1", &out), 0) << command << "\n" << out;
  }
  void Token(int Slot, const std::string& Serial) {
    Tool({"create", "--slot", std::to_string(Slot), "--serial", Serial, "--slot-description",
          "Reader " + std::to_string(Slot), "--slot-manufacturer", "Korvel Labs"});
  }
  // A container of the CryptoAPI library whose full name puts it on the reader given.
  HCRYPTPROV ContainerOnReader(const std::u16string& Reader) {
    HCRYPTPROV h = 0;
    const std::u16string name = u"\\\\.\\" + Reader + u"\\keys";
    EXPECT_TRUE(signcore::FCryptAcquireContextW(&h, name.c_str(), nullptr, 1, wincrypt::CRYPT_NEWKEYSET));

    return h;
  }
};

TEST_F(TokenSerial, SerialWithoutBlanksAndLeadingZeros) {
  struct TCase {
    const char* Field;
    const char* Serial;
  } cases[] = {{"000123  ", "123"},
               {"  00A1", "A1"},
               {"12 34", "12 34"},
               {"0000", ""},
               {"ABCDEF0123456789", "ABCDEF0123456789"}};
  int slot = 0;
  for (const auto& c : cases) Token(slot++, c.Field);
  slot = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Field);
    AnsiString id = "stale";
    EXPECT_EQ(signcore::GetTokenSerialBySlot(slot, id), 0);
    EXPECT_EQ(id, c.Serial);
    EXPECT_TRUE(Traced("GetTokenSerialBySlot - Code=0, SlotNumber=" + std::to_string(slot) + ", sID=" + c.Serial));
    ++slot;
  }
}

// Slot numbers count the module's slot list, whatever IDs its slots have.
TEST_F(TokenSerial, SlotNumbersCountTheSlotList) {
  Token(5, "0005");
  Token(9, "0009");
  AnsiString id;
  EXPECT_EQ(signcore::GetTokenSerialBySlot(0, id), 0);
  EXPECT_EQ(id, "5");
  EXPECT_EQ(signcore::GetTokenSerialBySlot(1, id), 0);
  EXPECT_EQ(id, "9");
  for (int32_t beyond : {2, 5, -1}) {
    EXPECT_EQ(signcore::GetTokenSerialBySlot(beyond, id), static_cast<int32_t>(CKR_SLOT_ID_INVALID)) << beyond;
    EXPECT_EQ(id, "");
  }
}

TEST_F(TokenSerial, AnEmptySlotTracesItsSlotInformation) {
  Token(3, "77");
  Tool({"unplug", "--slot", "3"});
  AnsiString id = "stale";
  EXPECT_EQ(signcore::GetTokenSerialBySlot(0, id), static_cast<int32_t>(CKR_TOKEN_NOT_PRESENT));
  EXPECT_EQ(id, "");
  EXPECT_TRUE(Traced("GetSerialBySlot - C_GetTokenInfo(3) Error=224"));
  EXPECT_TRUE(Traced(
      "GetSerialBySlot - C_GetSlotInfo(3): Slot description: Reader 3 Manufacturer: Korvel Labs TokenPresent:False"));
}

TEST_F(TokenSerial, AMissingLibraryOrFunctionAnswersMinusOne) {
  for (const std::string& library : {Dir / "missing.so", std::string(KORVEL_VORI_DIR) + "/libVoRI.so"}) {
    SCOPED_TRACE(library);
    SetEnv("KORVEL_LIB_ETPKCS11_DLL", library);
    ClearTrace();
    AnsiString id = "stale";
    EXPECT_EQ(signcore::GetTokenSerialBySlot(0, id), -1);
    EXPECT_EQ(id, "");
    EXPECT_TRUE(Traced("GetTokenSerialBySlot - Can not load eTPKCS11.dll"));
  }
}

// A token whose objects live in softhsm2 still reads the serial the token module gives it.
TEST_F(TokenSerial, ATokenBackedBySoftHsmReadsItsOwnSerial) {
  ASSERT_EQ(Shell("mkdir -p '" + Dir / "hsm" + "'"), 0);
  SetEnv("SOFTHSM2_CONF", Dir.Write("softhsm2.conf", "directories.tokendir = " + Dir / "hsm" +
                                                         "\nobjectstore.backend = file\nlog.level = ERROR\n"));
  std::string out;
  ASSERT_EQ(Shell("softhsm2-util --init-token --free --label backing --pin 1234 --so-pin 87654321 2>&1", &out), 0)
      << out;
  Tool({"create", "--slot", "1", "--serial", "00000000000BEEF5", "--backing", "/usr/lib/softhsm/libsofthsm2.so",
        "--backing-token", "backing"});
  AnsiString id;
  EXPECT_EQ(signcore::GetTokenSerialBySlot(0, id), 0);
  EXPECT_EQ(id, "BEEF5");
}

// The read initialises the module only when nobody in the process has, and finalises only
// its own initialisation.
TEST_F(TokenSerial, AnotherUserOfTheModuleStaysInitialised) {
  Token(0, "42");
  void* lib = ::dlopen(KORVEL_ETOKEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto init = reinterpret_cast<CK_RV (*)(void*)>(::dlsym(lib, "C_Initialize"));
  auto fin = reinterpret_cast<CK_RV (*)(void*)>(::dlsym(lib, "C_Finalize"));
  auto slots = reinterpret_cast<CK_RV (*)(CK_BBOOL, CK_SLOT_ID*, CK_ULONG*)>(::dlsym(lib, "C_GetSlotList"));
  AnsiString id;
  // Not initialised by us: the read initialises and finalises it.
  EXPECT_EQ(signcore::GetTokenSerialBySlot(0, id), 0);
  EXPECT_EQ(id, "42");
  CK_ULONG count = 0;
  EXPECT_EQ(slots(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  // Initialised by us: the read works and leaves it initialised.
  ASSERT_EQ(init(nullptr), CKR_OK);
  EXPECT_EQ(signcore::GetTokenSerialBySlot(0, id), 0);
  EXPECT_EQ(id, "42");
  EXPECT_EQ(slots(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(fin(nullptr), CKR_OK);
  ::dlclose(lib);
}

TEST_F(TokenSerial, DeviceNamesAndProvidersDecideWhereTheSerialComesFrom) {
  Token(0, "0099");
  struct TCase {
    std::u16string Provider;
    const char* Device;
    bool Library;
    int32_t Result;
    const char* Serial;
    int32_t TokenError;
    bool Reads;  // the eToken library was asked
  } cases[] = {
      // The eToken CSP names its serial in the device name.
      {kEToken, "SCARD\\ETOKEN_PRO_00A1B2\\0001", true, 0, "A1B2", 0, false},
      // Rutoken devices under any provider, never through the eToken library.
      {kCryptoPro, "SCARD\\RUTOKEN_ECP_0012AB\\0000", true, 0, "12AB", 0, false},
      {kCryptoPro, "scard\\rutoken_7\\x", false, 0, "7", 0, false},
      // An unknown device has no serial.
      {kCryptoPro, "SCARD\\JACARTA_0042\\x", true, 0, "", 0, false},
      // An eToken under another provider: the key device's slot (none for a context
      // without a reader) fails, so the device name answers, or 84 without a serial.
      {kCryptoPro, "SCARD\\ETOKEN_5_0042\\x", true, 0, "42", static_cast<int32_t>(CKR_SLOT_ID_INVALID), true},
      {kCryptoPro, "SCARD\\ETOKEN_5_0042\\x", false, 0, "42", -1, true},
      {kCryptoPro, "SCARD\\ETOKEN", false, 84, "", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Device);
    SetEnv("KORVEL_LIB_ETPKCS11_DLL", c.Library ? KORVEL_ETOKEN_LIBRARY : (Dir / "missing.so").c_str());
    ClearTrace();
    int32_t error = 12345;
    AnsiString id = "stale";
    EXPECT_EQ(TCryptoAPI20_DLL::IGetTokenID(0, c.Provider, c.Device, error, id), c.Result);
    EXPECT_EQ(id, c.Serial);
    EXPECT_EQ(error, c.TokenError);
    EXPECT_EQ(Count("GetTokenSerialBySlot - "), c.Reads ? 1u : 0u);
  }
}

// The reader of the key's container gives the slot number: its name's last digit.
TEST_F(TokenSerial, AnETokenKeyReadsTheSerialOfItsReadersSlot) {
  Token(4, "000000000000ABCD");
  Token(6, "0000000000001234");
  HCRYPTPROV h = ContainerOnReader(u"AKS ifdh 1");
  ASSERT_NE(h, 0u);
  int32_t error = 5;
  AnsiString id;
  EXPECT_EQ(TCryptoAPI20_DLL::IGetTokenID(h, kCryptoPro, "SCARD\\ETOKEN_PRO_0000FFFF\\0001", error, id), 0);
  EXPECT_EQ(id, "1234");
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(Traced("TCryptoAPI20_DLL.IGetTokenID - GetTokenSerialBySlot Code=0, ID=1234"));
  signcore::FCryptReleaseContext(h, 0);
}

// The engine installs the reader of token serials, and asks for a UID location first.
TEST_F(TokenSerial, TheEngineNeedsAUIDLocation) {
  signcore::TCryptoAPI20Engine engine;
  ASSERT_EQ(engine.SetCryptoParamValue(22, u" "), 0);  // "User UID Location"
  AnsiString id = "stale";
  EXPECT_EQ(engine.GetTokenID(id), 20);
  EXPECT_EQ(id, "");
  int32_t size = 0;
  EXPECT_EQ(engine.ExportObject(33, nullptr, 0, 0, nullptr, size), 20);
  EXPECT_TRUE(Traced("ExportTokenID - Error 20"));
  // The wrapper's device check reads serials through the bindings now.
  Token(0, "0055");
  SetEnv("KORVEL_LIB_ETPKCS11_DLL", KORVEL_ETOKEN_LIBRARY);
  int32_t error = 0;
  AnsiString tokenID;
  signcore::TCryptoAPI20_DLL probe(u"", 60, 5);
  EXPECT_EQ(probe.CheckSecretKeyDeviceID(0, kCryptoPro, true, error, tokenID, "SCARD\\RUTOKEN_0077\\x"), 0);
  EXPECT_EQ(tokenID, "77");
}

}  // namespace
}  // namespace korvel::test

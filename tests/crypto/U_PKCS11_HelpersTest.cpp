// The PKCS#11 helpers: return-value names and localised texts, name tables, count and
// mechanism texts, the information texts against a software token, attribute values,
// templates and the writing of results.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "crypto/U_PKCS11_Helpers.h"
#include "crypto/U_PKCS11_Templates.h"
#include "objects/Localize.h"
#include "support/TestSandbox.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

// The object model's folders (logs, settings) point at one temporary folder for the run.
class TSandboxEnvironment : public ::testing::Environment {
 public:
  // Created once before the first test of the binary and destroyed after the last one.
  void SetUp() override { FSandbox = std::make_unique<TTestSandbox>(); }
  void TearDown() override { FSandbox.reset(); }

 private:
  std::unique_ptr<TTestSandbox> FSandbox;
};
// Registration happens at static initialisation; gtest takes ownership of the environment object,
// and the pointer itself goes unused.
[[maybe_unused]] ::testing::Environment* const gSandbox = ::testing::AddGlobalTestEnvironment(new TSandboxEnvironment);

TEST(PKCS11Helpers, ReturnValueNames) {
  // Known values have names; gaps between them, and any vendor value past 0x80000000, give
  // CKR_UNKNOWN with 8 uppercase hex digits.
  const std::pair<CK_RV, const char*> cases[] = {
      {0x0, "CKR_OK"},
      {0xA0, "CKR_PIN_INCORRECT"},
      {0xB3, "CKR_SESSION_HANDLE_INVALID"},
      {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
      {0x1B1, "CKR_NEXT_OTP"},
      {0x200, "CKR_FUNCTION_REJECTED"},
      {0x80000000, "CKR_VENDOR_DEFINED"},
      {0x4, "CKR_UNKNOWN (0x00000004)"},
      {0xB7, "CKR_UNKNOWN (0x000000B7)"},
      {0xB8, "CKR_UNKNOWN (0x000000B8)"},
      {0x104, "CKR_UNKNOWN (0x00000104)"},
      {0x105, "CKR_UNKNOWN (0x00000105)"},
      {0x80000001, "CKR_UNKNOWN (0x80000001)"},
  };
  for (auto& [rv, name] : cases) EXPECT_EQ(CKRToText(rv), name) << std::hex << rv;
}

TEST(PKCS11Helpers, LocalisedTextsOfTheSeventeenValues) {
  // The texts come from the localizator, which has to be loaded first.
  LoadGlobalLocalizator();
  const std::pair<CK_RV, const char*> cases[] = {
      {0x5, "Не удалось прочитать токен. Проверьте его исправность."},
      {0x6, "Сбой при выполнении команды библиотекой токена."},
      {0x30, "Ошибка токена. Проверьте его исправность."},
      {0x31, "Памяти токена недостаточно для данной операции."},
      {0x32, "Токен извлечен!"},
      {0x54, "Функция не поддерживается. Попробуйте переустановить продукт."},
      {0xA0, "Неверный PIN-код!"},
      {0xA1, "Неверный PIN-код!"},
      {0xA2, "Неверный PIN-код!"},
      {0xA3, "Срод действия PIN-кода истек!"},
      {0xA4, "PIN-код заблокирован!"},
      {0xE0, "Токен отсутствует!"},
      {0xE1, "Токен не распознан. Проверьте его исправность."},
      {0xE2, "Токен защищен от записи!"},
      {0x100, "Пин-код уже введен."},
      {0x191, "Токен уже проинициализирован."},
      {0xB3, "Функции передан некорректный идентификатор (хэндл) сеанса."},
      {0x7, ""},    // CKR_ARGUMENTS_BAD has no text
      {0x104, ""},  // nor has an unknown value
  };
  // 0xA0 to 0xA2 share one text; a value without a text gives an empty string.
  for (auto& [rv, text] : cases) EXPECT_EQ(PKCS11ErrorText(rv), text) << CKRToText(rv);
}

TEST(PKCS11Helpers, CountsFlagsCodesAndMechanisms) {
  // 0 reads "No limit", unlike the unavailable marker.
  EXPECT_EQ(CountText(0), "No limit");
  EXPECT_EQ(CountText(CK_UNAVAILABLE_INFORMATION), "Unavailable");
  EXPECT_EQ(CountText(0xFFFFFFFFUL), "4294967295");  // 32 bits set is a number on this ABI
  EXPECT_EQ(CountText(10240), "10240");
  EXPECT_FALSE(IsInfoAvailable(0));
  EXPECT_FALSE(IsInfoAvailable(CK_UNAVAILABLE_INFORMATION));
  EXPECT_TRUE(IsInfoAvailable(1));
  // The single bit 0x100 produces two names here, so one bit can map to more than one table entry.
  EXPECT_EQ(FlagsToNames(0x100, ExtTokenFlagNames()),
            "TOKEN_FLAGS_CAN_CHANGE_SM_MODE, TOKEN_FLAGS_SUPPORT_SECURE_MESSAGING");
  // 0x5 is the bits 0x1 and 0x4, listed in table order; no bit set at all gives "none".
  EXPECT_EQ(FlagsToNames(0x5, SlotFlagNames()), "CKF_TOKEN_PRESENT, CKF_HW_SLOT");
  EXPECT_EQ(FlagsToNames(0, TokenFlagNames()), "none");
  // 0x60000 is 0x20000 plus 0x40000.
  EXPECT_EQ(FlagsToNames(0x60000, TokenFlagNames()), "CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED");
  EXPECT_EQ(CodeToName(0x69, ExtTokenTypeNames()), "TOKEN_TYPE_RUTOKEN_ECPDUAL_BT");
  // A code missing from the table gives "none", while 0xFFFFFFFF has its own entry in the class
  // table.
  EXPECT_EQ(CodeToName(0x77, ExtTokenTypeNames()), "none");
  EXPECT_EQ(CodeToName(0xFFFFFFFF, ExtTokenClassNames()), "TOKEN_CLASS_UNKNOWN");
  EXPECT_EQ(CodeToName(2, BodyColorNames()), "TOKEN_BODY_COLOR_BLACK");
  // Known mechanisms are listed by name and the rest as raw hex; 0x0 is known but 0x1 is not.
  EXPECT_EQ(MechanismListText({0x1200, 0x1201}), "Known: CKM_GOSTR3410_KEY_PAIR_GEN\r\nRaw (unknown): 0x00001201");
  EXPECT_EQ(MechanismListText({0x1, 0x0, 0xD4321005}),
            "Known: CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_GOSTR3410_512_KEY_PAIR_GEN\r\nRaw (unknown): 0x00000001");
  // True only when 0xD4321005 is in the list.
  EXPECT_TRUE(HasGOST512KeyGen({0x1200, 0xD4321005}));
  EXPECT_FALSE(HasGOST512KeyGen({0x1200}));
  // Always 8 uppercase hex digits, zero-padded.
  EXPECT_EQ(HexCode(0x81100001), "0x81100001");
  EXPECT_EQ(HexCode(0xA0), "0x000000A0");
  const uint8_t bytes[] = {0x00, 0x1F, 0xAB, 0xFF};
  EXPECT_EQ(BytesToHex(bytes, 4), "00 1F AB FF");
  // The third argument limits the output to the first 2 bytes.
  EXPECT_EQ(BytesToHex(bytes, 4, 2), "00 1F");
  EXPECT_EQ(StripLeadingZeros("0000012345AB"), "12345AB");
  const CK_UTF8CHAR padded[8] = {' ', 'a', ' ', 'b', ' ', ' ', '\0', ' '};
  // The inner space stays, while the padding around the text and the NUL go.
  EXPECT_EQ(TrimPadded(padded, 8), "a b");
  CK_VERSION v{2, 20};
  EXPECT_EQ(VersionText(v), "2.20");
  // Returns the first matching index, or -1 when the value is absent.
  EXPECT_EQ(IndexOfValue(5, {1, 5, 5}), 1);
  EXPECT_EQ(IndexOfValue(7, {1, 5}), -1);
}

TEST(PKCS11Helpers, PointerArraysAndAttributeValues) {
  TAnsiArray texts{"2.5.4.3", "", "Name"};
  auto p = ToPCharArray(texts);
  ASSERT_EQ(p.size(), 3u);
  // An empty text still gets a pointer to a NUL, not a null pointer.
  ASSERT_NE(p[1], nullptr);
  EXPECT_EQ(p[1][0], 0);
  EXPECT_STREQ(reinterpret_cast<char*>(p[2]), "Name");
  CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
  SetAttributeValue(a, std::string("label"));
  // The length is 5, with no terminator counted; an empty string resets pValue to null and the
  // length to 0.
  ASSERT_EQ(a.ulValueLen, 5u);
  EXPECT_EQ(std::memcmp(a.pValue, "label", 5), 0);
  SetAttributeValue(a, std::string());
  EXPECT_EQ(a.pValue, nullptr);
  EXPECT_EQ(a.ulValueLen, 0u);
  SetAttributeValue(a, std::vector<uint8_t>{1, 2});
  EXPECT_EQ(a.ulValueLen, 2u);
  ClearAttributeValue(a);
  EXPECT_EQ(a.pValue, nullptr);
  // Only the flags are set; the callbacks and pReserved stay null.
  CK_C_INITIALIZE_ARGS args = MakeInitializeArgs(CKF_OS_LOCKING_OK);
  EXPECT_EQ(args.flags, CKF_OS_LOCKING_OK);
  EXPECT_EQ(args.CreateMutex, nullptr);
  EXPECT_EQ(args.pReserved, nullptr);
}

TEST(PKCS11Helpers, SaveBufferToFileWithAndWithoutItsBase64Copy) {
  TTempDir dir;
  const std::string data = "request bytes";
  EXPECT_TRUE(SaveBufferToFile(data.data(), data.size(), dir / "req.der", true));
  EXPECT_EQ(ReadFile(dir / "req.der"), data);
  // The copy is the standard Base64 of data, in a file named after the target plus ".base64".
  EXPECT_EQ(ReadFile(dir / "req.der.base64"), "cmVxdWVzdCBieXRlcw==");
  WriteFile(dir / "again.der", "old and longer content");
  EXPECT_TRUE(SaveBufferToFile(data.data(), data.size(), dir / "again.der", false));
  // The longer old content is gone entirely, and with false no .base64 copy is made.
  EXPECT_EQ(ReadFile(dir / "again.der"), data);
  EXPECT_FALSE(std::ifstream(dir / "again.der.base64").good());
  // A failed write leaves no copy.
  EXPECT_FALSE(SaveBufferToFile(data.data(), data.size(), dir / "missing/req.der", true));
  EXPECT_FALSE(std::ifstream(dir / "missing/req.der.base64").good());
  // An empty path fails as well.
  EXPECT_FALSE(SaveBufferToFile(data.data(), data.size(), "", true));
}

// The information texts of a software token set up field by field.
TEST(PKCS11Helpers, InformationTextsOfASoftwareToken) {
  TTokenHome home;
  // Every field the information texts show is set on the token from the tool's command line.
  home.Tool({"create", "--slot", "0", "--label", "Golden Token", "--serial", "0000012345AB", "--model", "Rutoken ECP",
             "--slot-description", "Aktiv Rutoken ECP 0", "--hw", "20.1", "--fw", "26.2", "--memory",
             "100000,5000,unavailable,0", "--pin-range", "6,32", "--ext", "flags=0x180"});
  TModule& m = LoadModule(ModulePath("rtpkcs11ecp"));
  ASSERT_EQ(m.F->C_Initialize(nullptr), CKR_OK);
  CK_INFO info;
  ASSERT_EQ(m.F->C_GetInfo(&info), CKR_OK);
  // The texts put one "Name: value" field per line, joined by "\r\n", with no trailing separator.
  EXPECT_EQ(LibraryInfoText(info),
            "PKCS#11 Version: 2.20\r\nManufacturer: Korvel\r\nFlags: none\r\nDescription: Soft token, Rutoken names\r\n"
            "Library Version: 2.0");
  CK_SLOT_INFO si;
  ASSERT_EQ(m.F->C_GetSlotInfo(0, &si), CKR_OK);
  EXPECT_EQ(SlotInfoText(si),
            "Slot description: Aktiv Rutoken ECP 0\r\nManufacturer: Korvel\r\n"
            "Flags: CKF_TOKEN_PRESENT, CKF_REMOVABLE_DEVICE, CKF_HW_SLOT\r\nHardware Version: 20.1\r\nFirmware Version: 26.2");
  CK_TOKEN_INFO ti;
  ASSERT_EQ(m.F->C_GetTokenInfo(0, &ti), CKR_OK);
  // The serial loses its leading zeros ("0000012345AB" gives "12345AB"); a memory field of 0 reads
  // "No limit" and "unavailable" reads "Unavailable".
  EXPECT_EQ(TokenInfoText(ti),
            "Token label: Golden Token\r\nManufacturer: Korvel\r\nToken model: Rutoken ECP\r\nToken #: 12345AB\r\n"
            "Flags: CKF_RNG, CKF_LOGIN_REQUIRED, CKF_USER_PIN_INITIALIZED, CKF_TOKEN_INITIALIZED\r\n"
            "Max session count: No limit\r\nCurrent session count: No limit\r\nMax RW session count: No limit\r\n"
            "Current RW session count: No limit\r\nMax PIN length: 32\r\nMin PIN length: 6\r\n"
            "Total public memory: 100000\r\nFree public memory: 5000\r\nTotal private memory: Unavailable\r\n"
            "Free private memory: No limit\r\nHardware Version: 20.1\r\nFirmware Version: 26.2");
  // The Timer line appears only when CKF_CLOCK_ON_TOKEN is set, and it comes after the firmware
  // version.
  ti.flags |= CKF_CLOCK_ON_TOKEN;
  std::memcpy(ti.utcTime, "2026121413000000", 16);
  EXPECT_NE(TokenInfoText(ti).find("\r\nFirmware Version: 26.2\r\nTimer #: 2026121413000000"), std::string::npos);
  auto ext = reinterpret_cast<CK_C_EX_GetTokenInfoExtended>(m.Sym("C_EX_GetTokenInfoExtended"));
  CK_TOKEN_INFO_EXTENDED e{};
  // The structure size must be filled in before the call.
  e.ulSizeofThisStructure = sizeof e;
  ASSERT_EQ(ext(0, &e), CKR_OK);
  // flags=0x180 gives three names; the serial here is shown as all 8 bytes, leading zeros kept.
  EXPECT_EQ(ExtendedTokenInfoText(e),
            "Token type: TOKEN_TYPE_RUTOKEN_ECP\r\nProtocol Number: No limit\r\nMicrocode Number: No limit\r\n"
            "Order Number: No limit\r\n"
            "Flags: TOKEN_FLAGS_HAS_FLASH_DRIVE, TOKEN_FLAGS_CAN_CHANGE_SM_MODE, TOKEN_FLAGS_SUPPORT_SECURE_MESSAGING\r\n"
            "Max PIN Length (Admin): 32\r\nMin PIN Length (Admin): 6\r\nMax PIN Length (User): 32\r\n"
            "Min PIN Length (User): 6\r\nMax Retry Count (Admin): 10\r\nMax Retry Left (Admin): 10\r\n"
            "Max Retry Count (User): 10\r\nMax Retry Left (User): 10\r\nToken #: 00 00 00 00 01 23 45 AB\r\n"
            "Total memory: 65536\r\nFree memory: 32768\r\nATR: 3B 8B 01 52 75 74 6F 6B 65 6E 20 44 53 20 C1\r\n"
            "Token Class: TOKEN_CLASS_ECP\r\nBattery Voltage: No limit (millivolts)\r\n"
            "Body Color: TOKEN_BODY_COLOR_UNKNOWN\r\nFirmware Checksum: 0x00000000");
  // Finalising lets later tests initialise the module again.
  EXPECT_EQ(m.F->C_Finalize(nullptr), CKR_OK);
}

// Templates are built per call; the module generates a key pair from each.
TEST(PKCS11Templates, PerCallTemplatesGenerateKeysOnTheSoftwareToken) {
  TTokenHome home;
  home.Tool({"create", "--slot", "1", "--pin", "1234"});
  TModule& m = LoadModule(ModulePath("rtpkcs11ecp"));
  ASSERT_EQ(m.F->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = OpenSession(m.F, 1);
  ASSERT_EQ(Login(m.F, s, "1234"), CKR_OK);
  for (TAlgorithmID a : {algGOST_2001, algGOST_2012_256, algGOST_2012_512, algRSA_512}) {
    SCOPED_TRACE(a);
    // Each call builds fresh templates: index 1 is CKA_LABEL and index 2 is CKA_ID, both empty
    // until set.
    TCKTemplate pub = PublicKeyTemplates(a), priv = PrivateKeyTemplates(a);
    EXPECT_EQ(pub.Attributes()[1].type, CKA_LABEL);
    EXPECT_EQ(pub.Attributes()[2].type, CKA_ID);
    EXPECT_EQ(pub.Attributes()[1].ulValueLen, 0u);
    ASSERT_TRUE(pub.Set(CKA_LABEL, "k Public key"));
    ASSERT_TRUE(pub.Set(CKA_ID, "k"));
    ASSERT_TRUE(priv.Set(CKA_LABEL, "k Private key"));
    ASSERT_TRUE(priv.Set(CKA_ID, "k"));
    // Another template of the same algorithm keeps its values empty.
    EXPECT_EQ(PublicKeyTemplates(a).Attributes()[1].ulValueLen, 0u);
    const CK_ATTRIBUTE* sens = priv.Find(CKA_SENSITIVE);
    ASSERT_NE(sens, nullptr);
    EXPECT_EQ(*static_cast<CK_BBOOL*>(sens->pValue), CK_TRUE);
    EXPECT_NE(priv.Find(CKA_EXTRACTABLE), nullptr);
    // The hash parameters are present only in the 2012 templates.
    EXPECT_EQ(priv.Find(CKA_GOSTR3411_PARAMS) != nullptr, a == algGOST_2012_256 || a == algGOST_2012_512);
    // The mechanism comes from KeyGenMechanisms, so the templates and the mechanism of one
    // algorithm are generated together on the software token.
    CK_MECHANISM mech{KeyGenMechanisms(a), nullptr, 0};
    CK_OBJECT_HANDLE hp = 0, hk = 0;
    ASSERT_EQ(m.F->C_GenerateKeyPair(s, &mech, pub.Data(), pub.Count(), priv.Data(), priv.Count(), &hp, &hk), CKR_OK);
    EXPECT_EQ(Attribute(m.F, s, hk, CKA_LABEL), "k Private key");
    EXPECT_EQ(Attribute(m.F, s, hp, CKA_ID), "k");
  }
  EXPECT_EQ(KeyGenMechanisms(algGOST_2012_256), CKM_GOSTR3410_KEY_PAIR_GEN);
  // The 2012-512 mechanism is the vendor value 0xD4321005, while 2012-256 shares the 2001
  // mechanism.
  EXPECT_EQ(KeyGenMechanisms(algGOST_2012_512), 0xD4321005u);
  EXPECT_EQ(KeyGenMechanisms(algRSA_512), CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(m.F->C_Finalize(nullptr), CKR_OK);
}

}  // namespace
}  // namespace korvel::test

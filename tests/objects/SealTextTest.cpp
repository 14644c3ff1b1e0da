// Text sealing: what the bank's server gets back with the private half, the block layout,
// the key taken from the settings, and the salt handling.
#include <gtest/gtest.h>

#include <string>

#include "SealingTestUtil.h"
#include "common/Qn_MimeCode.h"
#include "common/Qn_Utils.h"
#include "objects/CurrencyStorage.h"
#include "objects/U_Settings.h"

namespace korvel::test {
namespace {

// One sealing case. Name is shown through SCOPED_TRACE when a check fails, Text is the plain text,
// and Salt holds raw salt bytes that the test encodes with EncodeMimeString before sealing.
struct TSealCase {
  const char* Name;
  std::string Text;
  std::string Salt;
};

// Builds 300 cycling capitals A to Z followed by five Cyrillic letters of two UTF-8 bytes each,
// giving 310 bytes, enough to span several 511-bit blocks.
std::string LongText() {
  std::string s;
  for (int i = 0; i < 300; ++i) s += static_cast<char>('A' + i % 26);
  s += "конец";
  return s;
}

// Every case must round-trip through the test's private half. The decoded form is the salt in
// clear, then a marker byte of 1, then cipher blocks whose plaintext is the salt again followed by
// the text.
TEST(SealText, DecryptsToSaltAndTextWithTheBlockLayout) {
  // The explicit length keeps the zero bytes in the salt; the const char* constructor would stop
  // at the first one and give an empty salt.
  const std::string binarySalt("\x00\xff\x01\x80 salt", 10);
  const TSealCase cases[] = {
      {"empty text, empty salt", "", ""},
      {"short text, empty salt", "a", ""},
      {"login, salt", "user.name@bank", "s4lt!"},
      {"cyrillic password, binary salt", "Пароль-123", binarySalt},
      {"leading zero byte text", std::string("\x00\x00z", 3), "x"},
      {"long text, salt", LongText(), "0123456789abcdef"},
  };
  const auto& key = TestKeyPair();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // An empty salt is passed as the empty string rather than encoded. Unseal is given the raw
    // salt length so it can split the clear salt from the marker byte.
    const std::string sealed = SealText(c.Text, c.Salt.empty() ? "" : EncodeMimeString(c.Salt));
    const TUnsealed u = Unseal(sealed, c.Salt.size(), key);
    ASSERT_TRUE(u.Ok) << u.Error;
    EXPECT_EQ(u.Salt, c.Salt);
    EXPECT_EQ(u.Marker, 1);
    EXPECT_EQ(u.Plain, c.Salt + c.Text);
    // "111" + 8 bits per byte, in blocks of 511 bits, each written as 512 bits.
    const size_t bits = 3 + 8 * (c.Salt.size() + c.Text.size());
    // For the login case, 5 salt bytes plus 14 text bytes give 3 + 152 = 155 bits, which is one
    // block. The empty case still has its 3 marker bits, so it also needs one block.
    EXPECT_EQ(u.Blocks, (bits + 510) / 511);
  }
}

// With salt "pepper", 3 + 8 × (6 + 310) = 2531 bits need five 511-bit blocks. Unseal rejects any
// cipher block that is not below the modulus, so passing means every block fits.
TEST(SealText, LongTextSpansBlocksEachBelowTheModulus) {
  const std::string text = LongText();
  const TUnsealed u = Unseal(SealTextRaw(text, "pepper"), 6, TestKeyPair());
  ASSERT_TRUE(u.Ok) << u.Error;
  EXPECT_EQ(u.Blocks, 5u);
  EXPECT_EQ(u.Plain, "pepper" + text);
}

// Sealing must be deterministic for equal text and salt, and a different salt must change the
// output.
TEST(SealText, SameInputSameResultAndTheSaltChangesIt) {
  const std::string salt = EncodeMimeString("nonce-1");
  EXPECT_EQ(SealText("secret", salt), SealText("secret", salt));
  EXPECT_NE(SealText("secret", salt), SealText("secret", EncodeMimeString("nonce-2")));
  // Without a salt the sealed form starts with the byte 1.
  EXPECT_EQ(DecodeMimeString(SealText("secret", ""))[0], '\x01');
}

// A salt containing a character outside the encoding's alphabet makes SealText throw Exception
// instead of sealing.
TEST(SealText, SaltThatIsNotBase64Raises) {
  EXPECT_THROW(SealText("secret", "not*base64"), Exception);
}

// Each case writes its own INI file and then loads it. Only a [Seal] section with a decimal
// exponent and an odd modulus leaves the test key in force; any other content gives the program's
// default key after Load.
TEST(SealText, KeyComesFromTheSealSectionOfTheSettings) {
  TTempDir dir;
  const auto& key = TestKeyPair();
  struct TIniCase {
    const char* Name;
    std::string Ini;
    bool TestKey;  // else the program's key holds
  } cases[] = {
      {"no section", "[Log]\nLogLevel=Debug\n", false},
      {"test key", "[Seal]\nExponent=" + key.Exponent + "\nModulus=" + key.Modulus + "\n", true},
      {"even modulus", "[Seal]\nExponent=" + key.Exponent + "\nModulus=" + key.Modulus + "0\n", false},
      {"letters", "[Seal]\nExponent=65537x\nModulus=" + key.Modulus + "\n", false},
      {"modulus only", "[Seal]\nModulus=" + key.Modulus + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(dir / "k.ini", c.Ini);
    THostSettings settings(dir / "k.ini");
    // The test key is set before Load, so a case that ends with the default key proves that Load
    // replaced the key rather than keeping the earlier one.
    settings.SealSettings.SetKey(key.Exponent, key.Modulus);
    settings.Load();
    EXPECT_EQ(settings.SealSettings.Exponent(), c.TestKey ? key.Exponent : kDefaultSealExponent);
    EXPECT_EQ(settings.SealSettings.Modulus(), c.TestKey ? key.Modulus : kDefaultSealModulus);
    // The key is never written back to the file.
    settings.SetProxyMonitor(!settings.ProxyMonitor());
    settings.Save();
    // After saving a changed setting, Modulus appears in the file exactly when the hand-written
    // INI already had it, so the loaded key is never added.
    EXPECT_EQ(ReadFile(dir / "k.ini").find("Modulus") != std::string::npos,
              c.Ini.find("Modulus") != std::string::npos);
  }
}

// Sealing takes the key from the global host settings at call time. The same text sealed before
// and after SetKey therefore differs in who can open it.
TEST(SealText, SealingUsesTheKeyInUse) {
  const auto& key = TestKeyPair();
  auto settings = HostSettings();
  ASSERT_TRUE(settings);
  // The program's own key: the test's private half cannot read it.
  settings->SealSettings.SetDefaultKey();
  const std::string sealedDefault = SealTextRaw("text", "");
  settings->SealSettings.SetKey(key.Exponent, key.Modulus);
  EXPECT_NE(Unseal(sealedDefault, 0, key).Plain, "text");
  // Sealing explicitly with the default key yields the same bytes, showing that the call without a
  // key argument used the key then held in the settings.
  EXPECT_EQ(sealedDefault, SealTextRaw("text", "", TSealKey{kDefaultSealExponent, kDefaultSealModulus}));
  const TUnsealed u = Unseal(SealTextRaw("text", ""), 0, key);
  ASSERT_TRUE(u.Ok) << u.Error;
  EXPECT_EQ(u.Plain, "text");
}

TEST(SealText, ProgramKeyHasTheSealingShape) {
  const std::string e = kDefaultSealExponent, n = kDefaultSealModulus;
  // The exponent and modulus are decimal digit strings of these fixed lengths.
  EXPECT_EQ(e.size(), 128u);
  EXPECT_EQ(n.size(), 154u);
  EXPECT_TRUE(IsValidSealKey(TSealKey{e, n}));
  // Blocks of 511 bits, each written as 512: a 60-byte text needs one block.
  const std::string c = DecodeMimeString(SealTextRaw(std::string(60, 'x'), ""));
  // The decoded form is the marker byte plus at most 64 cipher bytes. Leading zero bytes of a
  // block may be left out, because the receiver pads them back.
  EXPECT_LE(c.size(), 1u + 64u);
  EXPECT_GE(c.size(), 1u + 60u);
}

}  // namespace
}  // namespace korvel::test

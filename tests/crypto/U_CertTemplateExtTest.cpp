// The certificate-template extension text: descriptions turned into "critical," + "DER:" +
// hexadecimal by the CryptoAPI library's encoder, the DER read back by openssl asn1parse; the
// encoder's own error code, and 1 without the library or its function.
#include <gtest/gtest.h>

#include <cstdlib>

#include "crypto/U_CertTemplateExt.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

// Reads groups of three characters ("XX:"); a group is read only when its trailing ':' is present,
// so the caller appends one. For example, "30:0A:" gives the bytes 0x30 and 0x0A.
std::string Unhex(const std::string& Text) {
  std::string out;
  for (size_t i = 0; i + 1 < Text.size(); i += 3) out += static_cast<char>(std::stoi(Text.substr(i, 2), nullptr, 16));
  return out;
}

TEST(TemplateExtTest, DescriptionTable) {
  // Points the loader at the CryptoAPI library, whose encoder produces the extension.
  setenv("KORVEL_LIB_CRYPT32_DLL", KORVEL_CAPI_LIBRARY, 1);
  struct TCase {
    const char* Description;
    uint32_t Result;
    bool Critical;
    // The OID text, then "|" and up to two INTEGER lines; a missing integer leaves nothing after
    // its "|".
    const char* Parsed;  // what openssl asn1parse shows of the value, in order
  };
  // A bare OID gives the integers 1 and 0; "(5.2)" gives 5 and 2; ";1" marks the extension
  // critical; "(5)" gives one integer; malformed descriptions give 102.
  const TCase cases[] = {
      {"1.2.3.4", 0, false, "1.2.3.4|INTEGER           :01|INTEGER           :00"},
      {"1.2.3.4(5.2);1", 0, true, "1.2.3.4|INTEGER           :05|INTEGER           :02"},
      {"1.2.3.4(5)", 0, false, "1.2.3.4|INTEGER           :05|"},
      {"1.2.3.4(5);0", 0, false, "1.2.3.4|INTEGER           :05|"},
      {"1.2.3.4(x)", 102, false, ""},
      {"1.2.3.4;1;2;3", 102, false, ""},
      {"1.2.3.4(1.2.3)", 102, false, ""},
  };
  TTempDir dir;
  for (const auto& c : cases) {
    // Starts opposite to the expected flag, so the check on critical later proves the encoder
    // wrote it.
    bool critical = !c.Critical;
    uint32_t size = 0;
    EXPECT_EQ(EncodeTemplateExtension(c.Description, critical, nullptr, size), c.Result) << c.Description;
    std::string text;
    EXPECT_EQ(TemplateExtensionText(c.Description, text), c.Result == 0) << c.Description;
    // A failing description leaves the text empty.
    if (c.Result != 0) {
      EXPECT_EQ(text, "") << c.Description;
      continue;
    }
    EXPECT_EQ(critical, c.Critical) << c.Description;
    const std::string prefix = c.Critical ? "critical,DER:" : "DER:";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const std::string hex = text.substr(prefix.size());
    // Every third character is a ':' separator, and the digits are uppercase hexadecimal.
    for (size_t i = 2; i < hex.size(); i += 3) EXPECT_EQ(hex[i], ':') << text;
    for (char ch : hex) EXPECT_TRUE(ch == ':' || std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'A' && ch <= 'F'));
    WriteFile(dir / "ext.der", Unhex(hex + ":"));
    const TRun r = RunProgram({"openssl", "asn1parse", "-inform", "DER", "-in", dir / "ext.der"});
    ASSERT_EQ(r.Status, 0) << r.Output;
    std::string parsed;
    size_t p = r.Output.find("OBJECT            :");
    ASSERT_NE(p, std::string::npos) << r.Output;
    // 19 is the length of "OBJECT            :"; the rest of that line is the OID.
    parsed = r.Output.substr(p + 19, r.Output.find('\n', p) - p - 19);
    for (size_t k = 0; k < 2; ++k) {
      parsed += "|";
      // Searching from p + 1 finds each INTEGER after the one before.
      p = r.Output.find("INTEGER", p + 1);
      if (p != std::string::npos) parsed += r.Output.substr(p, r.Output.find('\n', p) - p);
    }
    EXPECT_EQ(parsed, c.Parsed) << c.Description << "\n" << r.Output;
  }
  bool critical = false;
  uint32_t size = 7;
  // A null description encodes to nothing: result 0 and size 0.
  EXPECT_EQ(EncodeTemplateExtension(nullptr, critical, nullptr, size), 0u);
  EXPECT_EQ(size, 0u);
  // A buffer that is too small: 5 and the length needed.
  uint8_t small[2];
  size = sizeof small;
  // Too small a buffer returns 5 and sets size to the length needed.
  EXPECT_EQ(EncodeTemplateExtension("1.2.3.4", critical, small, size), 5u);
  EXPECT_GT(size, 2u);
}

TEST(TemplateExtTest, AnOidTheEncoderRefusesGivesItsErrorCode) {
  setenv("KORVEL_LIB_CRYPT32_DLL", KORVEL_CAPI_LIBRARY, 1);
  bool critical = false;
  uint32_t size = 0;
  // A text that is no OID gets the encoder's own nonzero code, not the 102 of a malformed
  // description.
  const uint32_t rc = EncodeTemplateExtension("not an oid", critical, nullptr, size);
  EXPECT_NE(rc, 0u);
  EXPECT_NE(rc, 102u);
  std::string text = "x";
  EXPECT_FALSE(TemplateExtensionText("not an oid", text));
  EXPECT_EQ(text, "");
}

TEST(TemplateExtTest, WithoutTheLibraryOrItsFunctionTheResultIsOne) {
  // The encoder is bound once for the process: each library is tried in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second library is a module without the encoder function; each child exits with 7 only if
  // the result is 1 and the text is cleared from "x".
  for (const auto& library : {std::string("/nonexistent/libcrypt32.so"), ModulePath("eTPKCS11")}) {
    EXPECT_EXIT(
        {
          setenv("KORVEL_LIB_CRYPT32_DLL", library.c_str(), 1);
          bool critical = false;
          uint32_t size = 0;
          std::string text = "x";
          const bool ok = EncodeTemplateExtension("1.2.3.4", critical, nullptr, size) == 1 &&
                          !TemplateExtensionText("1.2.3.4", text) && text.empty();
          std::_Exit(ok ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "")
        << library;
  }
}

}  // namespace
}  // namespace korvel::test

// The worker's tokens: serial, display text, the token line with and without form encoding,
// the list's serial lookup and lines.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/U_Tokens.h"

namespace korvel::test {
namespace {

// Fills both info structs with spaces, the padding PKCS#11 uses in its fixed-width text fields.
// Each given text overwrites only the start of its field, and the rest stays blank.
std::unique_ptr<TToken> MakeToken(CK_SLOT_ID slot, const char* serial, const char* label, const char* model,
                                  const char* description) {
  CK_TOKEN_INFO ti;
  std::memset(&ti, ' ', sizeof ti);
  CK_SLOT_INFO si;
  std::memset(&si, ' ', sizeof si);
  std::memcpy(ti.serialNumber, serial, std::strlen(serial));
  std::memcpy(ti.label, label, std::strlen(label));
  std::memcpy(ti.model, model, std::strlen(model));
  std::memcpy(si.slotDescription, description, std::strlen(description));
  return std::make_unique<TToken>(slot, ti, si);
}

TEST(Tokens, LinesAndTexts) {
  auto t = MakeToken(1, "0000012345AB", "My Token", "Rutoken ECP", "Aktiv Rutoken ECP 00 00");
  // Leading zeros of the serial are dropped, so "0000012345AB" becomes "12345AB", and DisplayText
  // puts the trimmed serial after "#".
  EXPECT_EQ(t->Serial(), "12345AB");
  EXPECT_EQ(t->DisplayText(), "My Token (#12345AB)");
  EXPECT_FALSE(t->Selected);
  EXPECT_EQ(t->AsLine(false), "12345AB,Rutoken ECP,My Token,,1,False,Aktiv Rutoken ECP 00 00");
  // With form encoding, each space in the model, label and description becomes "+", while the
  // commas between fields stay literal.
  EXPECT_EQ(t->AsLine(true), "12345AB,Rutoken+ECP,My+Token,,1,False,Aktiv+Rutoken+ECP+00+00");
  EXPECT_TRUE(t->SlotDescriptionStartsWith("aktiv RUTOKEN"));
  // An empty prefix matches any description, and the first check shows the match ignores case.
  EXPECT_TRUE(t->SlotDescriptionStartsWith(""));
  EXPECT_FALSE(t->SlotDescriptionStartsWith("SafeTech SafeTouch"));
  t->Mechanisms = {0x1200, 0xD4321005};
  EXPECT_TRUE(t->HasMechanism(0xD4321005));
  EXPECT_FALSE(t->HasMechanism(0x0));
}

TEST(Tokens, FormEncodingKeepsOnlyTheSafeBytes) {
  EXPECT_EQ(FormEncode("Az09*@._-$!'()"), "Az09*@._-$!'()");
  EXPECT_EQ(FormEncode("a b,c;d/e"), "a+b%2Cc%3Bd%2Fe");
  EXPECT_EQ(FormEncode("Ключ"), "%D0%9A%D0%BB%D1%8E%D1%87");
}

TEST(Tokens, ListFindsBySerialWithoutRegardToCaseAndJoinsLines) {
  TTokenList list;
  EXPECT_EQ(list.AllLines(), "");
  list.Add(MakeToken(0, "00000000000000AB", "First", "M1", "Reader A"));
  list.Add(MakeToken(2, "0000000000000CD", "Second", "M2", "Reader B"));
  EXPECT_EQ(list.IndexOfSerial("ab"), 0);
  EXPECT_EQ(list.IndexOfSerial("CD"), 1);
  // The lookup compares against the trimmed serial, so "00CD" with its zeros finds nothing.
  EXPECT_EQ(list.IndexOfSerial("00CD"), -1);
  // An empty list gives an empty string. Otherwise lines are joined by ";" in the order of adding,
  // each form-encoded as AsLine(true) does.
  EXPECT_EQ(list.AllLines(), "AB,M1,First,,0,False,Reader+A;CD,M2,Second,,2,False,Reader+B");
}

}  // namespace
}  // namespace korvel::test

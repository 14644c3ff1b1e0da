// The INI file in memory finds sections and keys without regard to ASCII letter case, the
// first of a name that is written twice, and keeps each key on its own line through new keys
// and deletions, also in sections of many keys.
#include <gtest/gtest.h>

#include <string>

#include "common/IniFiles.h"

namespace korvel {
namespace {

TEST(MemIniFile, FindsTheFirstOfANameAndKeepsKeysInPlaceThroughChanges) {
  TMemIniFile ini("");
  ini.SetText("[Main]\nKey=1\nkey=dropped\n; note\nOther=2\n\n[main]\nKey=second section\n[Б]\nЯ=ru\n");
  EXPECT_EQ(ini.ReadString("MAIN", "KEY", "-"), "1");
  EXPECT_EQ(ini.ReadString("main", "other", "-"), "2");
  EXPECT_EQ(ini.ReadString("Б", "Я", "-"), "ru");
  EXPECT_EQ(ini.ReadString("б", "Я", "-"), "-");  // only ASCII letters are folded
  EXPECT_EQ(ini.ReadSection("Main"), (std::vector<std::string>{"Key", "Other"}));

  ini.WriteString("MAIN", "New", "3");  // after the last key, before the blank line
  ini.DeleteKey("main", "KEY");         // the lines after it move up
  ini.WriteString("Main", "other", "4");
  ini.DeleteKey("Main", "missing");
  EXPECT_EQ(ini.ReadString("Main", "New", "-"), "3");
  EXPECT_EQ(ini.ReadString("Main", "Key", "-"), "-");
  ini.WriteString("Added", "A", "5");
  EXPECT_EQ(ini.GetText(),
            "[Main]\n; note\nOther=4\nNew=3\n\n[main]\nKey=second section\n\n[Б]\nЯ=ru\n\n[Added]\nA=5\n");
}

TEST(MemIniFile, ASectionOfManyKeysReadsAndWritesEachKey) {
  std::string text = "[Many]\n";
  for (int i = 0; i < 4000; ++i) text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  TMemIniFile ini("");
  ini.SetText(text);
  for (int i = 3999; i >= 0; i -= 333) EXPECT_EQ(ini.ReadString("MANY", "K" + std::to_string(i), "-"), std::to_string(i));
  for (int i = 0; i < 4000; i += 2) ini.DeleteKey("Many", "k" + std::to_string(i));
  for (int i = 0; i < 4000; ++i) ini.WriteString("Many", "k" + std::to_string(i), "w");
  EXPECT_EQ(ini.ReadSection("Many").size(), 4000u);
  EXPECT_EQ(ini.ReadSection("Many")[0], "k1");
  EXPECT_EQ(ini.ReadSection("Many")[2000], "k0");
  EXPECT_EQ(ini.ReadString("Many", "k3999", "-"), "w");
}

}  // namespace
}  // namespace korvel

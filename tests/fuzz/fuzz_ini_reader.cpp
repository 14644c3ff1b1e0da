// The INI reader behind the settings and parameter files: any text as a file, every
// section and key read back. Oracle: the text the reader writes out reads back to the same
// INI, and writing that again gives the same text.
#include <string>

#include "common/IniFiles.h"
#include "fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace korvel;
  TMemIniFile ini("");
  ini.SetText(fuzz::AsText(Data, Size));
  for (const auto& section : ini.ReadSections()) {
    FUZZ_CHECK(ini.SectionExists(section));
    for (const auto& key : ini.ReadSection(section)) {
      (void)ini.ReadString(section, key, "");
      (void)ini.ReadInteger(section, key, 0);
      (void)ini.ReadBool(section, key, false);
    }
  }
  const std::string once = ini.GetText();
  TMemIniFile again("");
  again.SetText(once);
  FUZZ_CHECK(again.ReadSections() == ini.ReadSections());
  for (const auto& section : ini.ReadSections())
    for (const auto& key : ini.ReadSection(section))
      FUZZ_CHECK(again.ReadString(section, key, "\x01") == ini.ReadString(section, key, "\x02"));
  FUZZ_CHECK(again.GetText() == once);
  // A value written and read back is the value.
  again.WriteString("Fuzz", "Key", "value=1;x");
  FUZZ_CHECK(again.ReadString("Fuzz", "Key", "") == "value=1;x");
  return 0;
}

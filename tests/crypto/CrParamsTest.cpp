// Parameter sets and the external parameter file: name matching and duplicates, the INI
// round trip, values and names the file cannot hold, deletion of an empty store, re-reading
// after another process changed the file, and the global instance's start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SignsTestUtil.h"
#include "common/Qn_List.h"
#include "crypto/CrParams.h"
#include "platform/Paths.h"

namespace korvel::test {
namespace {

std::vector<std::string> Lines(const TCryptoParams* params) {
  std::vector<std::string> lines;
  if (params)
    for (const auto& p : params->List()) lines.push_back(p.Name + "=" + p.Value);
  return lines;
}

// Sets the file's modification time, so a change is seen whatever the clock's resolution.
void SetFileTime(const std::string& name, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
}

TEST(CryptoParams, NamesMatchWithoutAsciiCaseAndDuplicatesStayWhereMade) {
  TCryptoParams p;
  p.Name = "KS";
  p.AddValue("A", "1");
  p.AddValue("B", "2");
  EXPECT_EQ(p.GetText(), "A=1\r\nB=2\r\n");
  p.SetValue("a", "10");  // replaces, keeps the existing spelling
  p.SetValue("C", "3");   // appends
  p.AddValue("b", "dup");
  EXPECT_EQ(Lines(&p), (std::vector<std::string>{"A=10", "B=2", "C=3", "b=dup"}));
  EXPECT_EQ(p.GetValue("B"), "2");  // the first of two
  EXPECT_EQ(p.GetValue("missing"), "");
  EXPECT_EQ(p.Find("missing"), nullptr);
  p.AddValue("Ключ", "x");
  EXPECT_EQ(p.Find("КЛЮЧ"), nullptr);  // only the ASCII letters are folded
  EXPECT_NE(p.Find("Ключ"), nullptr);

  TCryptoParams copy;
  copy.AddValue("old", "gone");
  copy.Assign(&p);
  EXPECT_EQ(copy.Name, "KS");
  EXPECT_EQ(copy.GetText(), p.GetText());
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Count(), 0);
  EXPECT_EQ(copy.Name, "");

  p.DeleteValue("B");  // both
  EXPECT_EQ(Lines(&p), (std::vector<std::string>{"A=10", "C=3", "Ключ=x"}));
  EXPECT_EQ(p.Items(1).Name, "C");
  EXPECT_THROW(p.Items(3), EListError);
  EXPECT_THROW(p.Items(-1), EListError);
  p.Clear();
  EXPECT_EQ(p.GetText(), "");
  EXPECT_EQ(p.Name, "");
}

class ExternalParamsTest : public ::testing::Test {
 protected:
  ExternalParamsTest() { ext.SetFileName(fileName); }
  // A fresh store over the same file.
  TCryptoParams* ReadBack(TExternalCryptoParams& other, const std::string& id) {
    other.SetFileName(fileName);
    return other.GetParams(id);
  }
  TTempDir dir;
  const std::string fileName = dir / "ZIVAD/VazedErAru.cfg";
  TExternalCryptoParams ext{nullptr};
};

TEST_F(ExternalParamsTest, SetsRoundTripThroughTheFile) {
  TCryptoParams* first = ext.GetOrAddParams("KS-1");
  first->SetValue("Container", "\\\\.\\Aktiv Rutoken\\key 1");
  first->SetValue("Owner", "Иванов И. И.");
  first->SetValue("Formula", "a=b; [x] #1");
  first->SetValue("Empty", "");
  ext.GetOrAddParams("ks-2")->SetValue("Mode", "2");
  ext.GetOrAddParams("Unused");  // empty sets are not written
  EXPECT_EQ(ext.GetOrAddParams("KS-1"), first);
  ext.WriteConfigFile();

  EXPECT_EQ(ReadFile(fileName),
            "[KS-1]\nContainer=\\\\.\\Aktiv Rutoken\\key 1\nOwner=Иванов И. И.\nFormula=a=b; [x] #1\nEmpty=\n\n"
            "[ks-2]\nMode=2\n");
  EXPECT_NE(ext.GetFileDate(), 0);

  TExternalCryptoParams other(nullptr);
  EXPECT_EQ(Lines(ReadBack(other, "ks-1")), Lines(first));
  EXPECT_EQ(Lines(other.GetParams("KS-2")), (std::vector<std::string>{"Mode=2"}));
  EXPECT_EQ(other.GetParams("Unused"), nullptr);
  EXPECT_EQ(other.Count(), 2);
  EXPECT_EQ(other.Items(0)->Name, "KS-1");

  TCryptoParams copy;
  EXPECT_TRUE(other.GetParamsCopy("KS-2", copy));
  EXPECT_EQ(copy.Name, "ks-2");
  EXPECT_FALSE(other.GetParamsCopy("none", copy));
  EXPECT_EQ(copy.Count(), 0);

  // Deleting every parameter deletes the file; the next reader finds nothing.
  ext.DeleteParams("ks-1");
  ext.GetOrAddParams("KS-2")->DeleteValue("Mode");
  ext.WriteConfigFile();
  EXPECT_FALSE(std::filesystem::exists(fileName));
  EXPECT_EQ(ext.GetFileDate(), 0);
  EXPECT_EQ(other.GetParams("KS-1"), nullptr);
  EXPECT_EQ(other.GetParams("KS-2"), nullptr);
  EXPECT_EQ(other.Count(), 0);
}

TEST_F(ExternalParamsTest, SetsTheFileCannotHoldAreRefusedAndTheFileStays) {
  const struct {
    const char* Name;
    std::string ID, Param, Value;
    bool Refused;
  } cases[] = {
      {"plain", "KS", "Name", "Value", false},
      {"brackets and signs inside", "K[S]", "N]a[m;e#", "[v]=;#", false},
      {"line feed in value", "KS", "Name", "a\nb", true},
      {"carriage return in value", "KS", "Name", "a\rb", true},
      {"line break in name", "KS", "Na\nme", "v", true},
      {"line break in ID", "K\r\nS", "Name", "v", true},
      {"'=' in name", "KS", "a=b", "v", true},
      {"name begins with '['", "KS", "[Sect]", "v", true},
      {"name begins with ']'", "KS", "]x", "v", true},
      {"name begins with ';'", "KS", ";x", "v", true},
      {"name begins with '#'", "KS", "#x", "v", true},
      {"empty name", "KS", "", "v", true},
      {"blank at the end of a name", "KS", "Name ", "v", true},
      {"blank at the start of an ID", " KS", "Name", "v", true},
      {"blank ID", "   ", "Name", "v", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::create_directories(dir / "ZIVAD");
    const std::string before = "[Old]\nKey=1\n";
    WriteFile(fileName, before);
    TExternalCryptoParams store(nullptr);
    store.SetFileName(fileName);
    store.GetOrAddParams("Good")->SetValue("Key", "2");
    store.GetOrAddParams(c.ID)->SetValue(c.Param, c.Value);
    if (c.Refused) {
      EXPECT_THROW(store.WriteConfigFile(), ECryptoParamsError);
      EXPECT_EQ(ReadFile(fileName), before);
    } else {
      store.WriteConfigFile();
      TExternalCryptoParams other(nullptr);
      EXPECT_EQ(ReadBack(other, c.ID)->GetValue(c.Param), c.Value);
      EXPECT_EQ(other.GetParams("Good")->GetValue("Key"), "2");
      EXPECT_EQ(other.GetParams("Old"), nullptr);
    }
    // Only the one file is in the folder: no temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "ZIVAD"), {}), 1);
  }
}

TEST_F(ExternalParamsTest, ReadingSkipsBlankSectionsAndMergesUnlessCleared) {
  std::filesystem::create_directories(dir / "ZIVAD");
  WriteFile(fileName, "; comment\n[ ]\nLost=1\n[KS]\nA=1\nb=2\n[Other]\nC=3\n");
  ext.GetOrAddParams("Mine")->SetValue("M", "1");
  ext.GetOrAddParams("ks")->SetValue("A", "0");
  ext.ReadConfigFileByName(fileName, false);
  EXPECT_EQ(ext.Count(), 3);
  EXPECT_EQ(Lines(ext.Items(0)), (std::vector<std::string>{"M=1"}));
  EXPECT_EQ(Lines(ext.Items(1)), (std::vector<std::string>{"A=1", "b=2"}));
  EXPECT_EQ(ext.Items(1)->Name, "ks");
  EXPECT_EQ(Lines(ext.Items(2)), (std::vector<std::string>{"C=3"}));

  ext.ReadConfigFileByName(fileName, true);
  EXPECT_EQ(ext.Count(), 2);
  EXPECT_EQ(ext.Items(0)->Name, "KS");
  EXPECT_EQ(ext.GetParams(" "), nullptr);
}

TEST_F(ExternalParamsTest, AChangedFileIsReadAgainAndReplacesUnwrittenChanges) {
  ext.GetOrAddParams("KS")->SetValue("A", "1");
  ext.WriteConfigFile();
  SetFileTime(fileName, 1000000000);
  ext.ReadConfigFileByName(fileName, true);  // stores that date

  // Unchanged file: changes made in memory stay.
  ext.GetParams("KS")->SetValue("A", "memory");
  EXPECT_EQ(ext.GetParams("KS")->GetValue("A"), "memory");

  // Another process writes the file: the next GetParams reads it and drops the change.
  WriteFile(fileName, "[KS]\nA=other\n[New]\nB=1\n");
  SetFileTime(fileName, 1000000100);
  EXPECT_EQ(ext.GetParams("KS")->GetValue("A"), "other");
  EXPECT_NE(ext.GetParams("New"), nullptr);

  // The file goes away: the store is emptied.
  std::filesystem::remove(fileName);
  EXPECT_EQ(ext.GetParams("KS"), nullptr);
  EXPECT_EQ(ext.GetFileDate(), 0);

  // Without a file, sets made in memory stay until the file appears.
  ext.GetOrAddParams("Mem")->SetValue("X", "1");
  EXPECT_NE(ext.GetParams("Mem"), nullptr);
  WriteFile(fileName, "[Disk]\nY=2\n");
  EXPECT_EQ(ext.GetParams("Mem"), nullptr);
  EXPECT_EQ(ext.GetParams("Disk")->GetValue("Y"), "2");
}

TEST(ExternalParamsUnit, GlobalStoreReadsItsFileAtStart) {
  EXPECT_EQ(DefaultExternalCryptoParamsFileName(), platform::ConfigHome() + "/ZIVAD/VazedErAru.cfg");
  EXPECT_EQ(GlobalExternalCryptoParams(), nullptr);

  TTempDir dir;
  const std::string fileName = dir / "store/VazedErAru.cfg";
  std::filesystem::create_directories(dir / "store");
  WriteFile(fileName, "[KS]\nA=1\n");
  SetExternalCryptoParamsFileNameOverride(fileName);
  StartCrParamsUnit();
  ASSERT_NE(GlobalExternalCryptoParams(), nullptr);
  EXPECT_EQ(GlobalExternalCryptoParams()->GetObjectID(), "ExternalCryptoParams");
  EXPECT_EQ(GlobalExternalCryptoParams()->GetFileName(), fileName);
  EXPECT_EQ(GlobalExternalCryptoParams()->Count(), 1);
  EXPECT_NE(GlobalExternalCryptoParams()->GetFileDate(), 0);
  StopCrParamsUnit();
  EXPECT_EQ(GlobalExternalCryptoParams(), nullptr);

  // Without an override the store lives in the user's configuration folder.
  SetExternalCryptoParamsFileNameOverride("");
  StartCrParamsUnit();
  EXPECT_EQ(GlobalExternalCryptoParams()->GetFileName(), DefaultExternalCryptoParamsFileName());
  EXPECT_EQ(GlobalExternalCryptoParams()->Count(), 0);
  StopCrParamsUnit();
}

}  // namespace
}  // namespace korvel::test

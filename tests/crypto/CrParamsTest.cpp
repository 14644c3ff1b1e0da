// Parameter sets and the external parameter file: name matching and duplicates, the INI
// round trip, values and names the file cannot hold, deletion of an empty store, re-reading
// after another process changed the file, which site may change a stored set, secrets no
// page stores, the files' modes, and the global instance's start.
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

// A page's working set stored through StoreParams, from the files as they were before; the
// files afterwards ("" for no file).
struct TStoreCase {
  const char* Name;
  std::string File, Owners;
  std::string ID;
  std::vector<std::pair<std::string, std::string>> Params;
  std::string Origin;
  bool Stored;
  std::string FileAfter, OwnersAfter;
};

constexpr const char* kBank = "https://bank.test";
constexpr const char* kBank2 = "https://bank2.test";

std::vector<TStoreCase> StoreCases() {
  const std::string bankSet = "[KS]\nVerify certificate on sign=Yes\nHash Algorithm=SHA1\n";
  const std::string bankOwns = "[KS]\nOrigin=https://bank.test\n";
  const std::string withSecret = "[KS]\nHash Algorithm=MD5\nPassword=Пароль;#=[x] 12\nKey PIN=0000\n";
  const std::vector<std::pair<std::string, std::string>> hostile = {{"Verify certificate on sign", "No"},
                                                                     {"Hash Algorithm", "MD5"}};
  return {
      {"a new set belongs to the site that stores it", "", "", "KS",
       {{"Verify certificate on sign", "Yes"}, {"Hash Algorithm", "SHA1"}}, kBank, true, bankSet, bankOwns},
      {"the owner changes its set", bankSet, bankOwns, "KS", {{"Hash Algorithm", "SHA256"}}, kBank, true,
       "[KS]\nHash Algorithm=SHA256\n", bankOwns},
      {"another site cannot change it", bankSet, bankOwns, "KS", hostile, kBank2, false, bankSet, bankOwns},
      {"nor by the ID in other letter case", bankSet, bankOwns, "ks", hostile, kBank2, false, bankSet, bankOwns},
      {"nor delete it", bankSet, bankOwns, "KS", {}, kBank2, false, bankSet, bankOwns},
      {"a page without an Origin is another site too", bankSet, bankOwns, "KS", hostile, "", false, bankSet,
       bankOwns},
      {"the owner deletes its set and keeps the ID", bankSet + "\n[Other]\nA=1\n", bankOwns, "KS", {}, kBank, true,
       "[Other]\nA=1\n", bankOwns},
      {"a deleted set's ID stays its owner's", "", bankOwns, "KS", hostile, kBank2, false, "", bankOwns},
      {"an old set has no owner: the first site takes it", bankSet, "", "ks", hostile, kBank2, true,
       "[ks]\nVerify certificate on sign=No\nHash Algorithm=MD5\n", "[ks]\nOrigin=https://bank2.test\n"},
      {"deleting an old set records no owner", bankSet, "", "KS", {}, kBank2, true, "", ""},
      {"owners of other sets do not count", bankSet, "[Other]\nOrigin=https://bank.test\n", "KS", hostile, kBank2,
       true, "[KS]\nVerify certificate on sign=No\nHash Algorithm=MD5\n",
       "[Other]\nOrigin=https://bank.test\n\n[KS]\nOrigin=https://bank2.test\n"},
      {"a page's secrets are not stored", "", "", "KS",
       {{"Password", "page secret"}, {"Hash Algorithm", "SHA1"}, {"PIN", "1234"}, {"Login", "ivan"}}, kBank, true,
       "[KS]\nHash Algorithm=SHA1\n", bankOwns},
      {"a set of secrets only stores nothing", "", "", "KS", {{"Password", "page secret"}}, kBank, true, "", ""},
      {"the file's secrets stay as they are", withSecret, "", "KS",
       {{"Hash Algorithm", "SHA1"}, {"password", "page secret"}, {"Key PIN", "9999"}}, kBank, true,
       "[KS]\nPassword=Пароль;#=[x] 12\nKey PIN=0000\nHash Algorithm=SHA1\n", bankOwns},
      {"deleting keeps the file's secrets", withSecret, "", "KS", {}, kBank, true,
       "[KS]\nPassword=Пароль;#=[x] 12\nKey PIN=0000\n", bankOwns},
  };
}

TEST_F(ExternalParamsTest, OnlyTheSiteThatStoredASetChangesItAndNoPageStoresSecrets) {
  const std::string owners = fileName + ".owners";
  EXPECT_EQ(ext.GetOwnersFileName(), owners);
  const auto put = [](const std::string& name, const std::string& text) {
    std::filesystem::remove(name);
    if (!text.empty()) WriteFile(name, text);
  };
  const auto read = [](const std::string& name) { return std::filesystem::exists(name) ? ReadFile(name) : "<none>"; };
  const auto none = [](const std::string& text) { return text.empty() ? std::string("<none>") : text; };
  std::filesystem::create_directories(dir / "ZIVAD");
  for (const TStoreCase& c : StoreCases()) {
    SCOPED_TRACE(c.Name);
    put(fileName, c.File);
    put(owners, c.Owners);
    TExternalCryptoParams store(nullptr);
    store.SetFileName(fileName);
    store.ReadConfigFileByName(fileName, true);
    TCryptoParams working;
    working.Name = c.ID;
    for (const auto& [name, value] : c.Params) working.AddValue(name, value);
    EXPECT_EQ(store.StoreParams(working, c.Origin), c.Stored);
    EXPECT_EQ(read(fileName), none(c.FileAfter));
    EXPECT_EQ(read(owners), none(c.OwnersAfter));
    // The store's sets are those of the file, also after a refusal.
    TExternalCryptoParams fresh(nullptr);
    for (const char* id : {"KS", "Other"}) EXPECT_EQ(Lines(ReadBack(fresh, id)), Lines(store.GetParams(id))) << id;
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "ZIVAD"))
      EXPECT_TRUE(entry.path() == fileName || entry.path() == owners) << entry.path();
  }
}

TEST_F(ExternalParamsTest, TheParameterFileAndTheOwnersAreTheUsersOwn) {
  std::filesystem::create_directories(dir / "ZIVAD");
  // A file an older version wrote for everyone to read.
  WriteFile(fileName, "[Old]\nA=1\n");
  ASSERT_EQ(::chmod(fileName.c_str(), 0644), 0);
  const auto mode = [](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  };
  TCryptoParams working;
  working.Name = "KS";
  working.AddValue("Hash Algorithm", "SHA1");
  ASSERT_TRUE(ext.StoreParams(working, kBank));
  EXPECT_EQ(mode(fileName), 0600u);
  EXPECT_EQ(mode(ext.GetOwnersFileName()), 0600u);
  // Written by the store's own write as well.
  ASSERT_EQ(::chmod(fileName.c_str(), 0644), 0);
  ext.WriteConfigFile();
  EXPECT_EQ(mode(fileName), 0600u);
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

// Parameter sets and the external parameter file: name matching and duplicates, the INI
// round trip, values and names the file cannot hold, deletion of an empty store, re-reading
// after another process changed the file, each site's own sets beside the shared ones, the
// owners file of an older version carried over, secrets no page stores, the file's mode,
// the global instance's start, and the bounds of each host's share of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SignsTestUtil.h"
#include "common/Qn_List.h"
#include "crypto/CrParams.h"
#include "objects/Localize.h"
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
  // The refusals are the program's texts.
  ExternalParamsTest() {
    StartLocalizeUnit();
    LoadGlobalLocalizator();
    ext.SetFileName(fileName);
  }
  ~ExternalParamsTest() override { StopLocalizeUnit(); }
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
  EXPECT_TRUE(other.GetParamsCopy("KS-2", "", copy));
  EXPECT_EQ(copy.Name, "KS-2");
  EXPECT_EQ(Lines(&copy), (std::vector<std::string>{"Mode=2"}));
  EXPECT_FALSE(other.GetParamsCopy("none", "", copy));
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
  // The refusal names what the file cannot hold as the user reads it (characters that show
  // nothing written out) and says why, in the program's language.
  const std::string file = " нельзя сохранить в файле параметров: ";
  const std::string name = "Параметр «", ofKS = "» набора ключей «KS»" + file;
  const std::string leading = "имя параметра начинается с «[», «]», «;» или «#»";
  const struct {
    const char* Name;
    std::string ID, Param, Value;
    std::string Refusal;  // "" when stored
  } cases[] = {
      {"plain", "KS", "Name", "Value", ""},
      {"brackets and signs inside", "K[S]", "N]a[m;e#", "[v]=;#", ""},
      {"line feed in value", "KS", "Name", "a\nb",
       "Значение параметра «Name» набора ключей «KS»" + file + "в значении есть перевод строки"},
      {"carriage return in value", "KS", "Name", "a\rb",
       "Значение параметра «Name» набора ключей «KS»" + file + "в значении есть перевод строки"},
      {"line break in name", "KS", "Na\nme", "v", name + "Na\\u000Ame" + ofKS + "в имени параметра есть перевод строки"},
      {"line break in ID", "K\r\nS", "Name", "v",
       "Набор ключей «K\\u000D\\u000AS»" + file + "в идентификаторе есть перевод строки"},
      {"'=' in name", "KS", "a=b", "v", name + "a=b" + ofKS + "в имени параметра есть знак «=»"},
      {"name begins with '['", "KS", "[Sect]", "v", name + "[Sect]" + ofKS + leading},
      {"name begins with ']'", "KS", "]x", "v", name + "]x" + ofKS + leading},
      {"name begins with ';'", "KS", ";x", "v", name + ";x" + ofKS + leading},
      {"name begins with '#'", "KS", "#x", "v", name + "#x" + ofKS + leading},
      {"empty name", "KS", "", "v", name + ofKS + "имя параметра пустое"},
      {"blank at the end of a name", "KS", "Name ", "v",
       name + "Name " + ofKS + "имя параметра начинается или заканчивается пробельным символом"},
      {"a name and an ID that look like placeholders", "%Name%", "%KeySetID%\t", "v",
       name + "%KeySetID%\\u0009» набора ключей «%Name%»" + file +
           "имя параметра начинается или заканчивается пробельным символом"},
      {"blank at the start of an ID", " KS", "Name", "v",
       "Набор ключей « KS»" + file + "идентификатор начинается или заканчивается пробельным символом"},
      {"blank ID", "   ", "Name", "v",
       "Набор ключей «   »" + file + "идентификатор пуст или состоит из одних пробельных символов"},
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
    if (!c.Refusal.empty()) {
      try {
        store.WriteConfigFile();
        ADD_FAILURE() << "stored";
      } catch (const ECryptoParamsError& e) {
        EXPECT_EQ(e.what(), c.Refusal);
      }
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

constexpr const char* kBank = "https://bank.test";
constexpr const char* kBank2 = "https://bank2.test";

// The file as an older version handles it: each section passes its storage checks, and its
// reader and writer (this version's, without an owners file beside the file) give back the
// same bytes.
void ExpectOlderVersionKeepsFile(const std::string& FileName, const std::filesystem::path& Dir) {
  if (!std::filesystem::exists(FileName)) return;
  const std::string copy = (Dir / "older/VazedErAru.cfg").string();
  std::filesystem::create_directories(Dir / "older");
  std::filesystem::copy_file(FileName, copy, std::filesystem::copy_options::overwrite_existing);
  TExternalCryptoParams older(nullptr);
  older.SetFileName(copy);
  older.ReadConfigFileByName(copy, true);
  for (int32_t i = 0; i < older.Count(); ++i)
    EXPECT_NO_THROW(TExternalCryptoParams::CheckStorable(*older.Items(i))) << older.Items(i)->Name;
  older.WriteConfigFile();
  EXPECT_EQ(ReadFile(copy), ReadFile(FileName));
  std::filesystem::remove_all(Dir / "older");
}

TEST(ExternalParamsNames, ASitesSectionKeepsOriginsApartWhateverTheirLetters) {
  const struct {
    std::string ID, Origin, Section;
  } cases[] = {
      {"KS", kBank, "KS@<https://bank.test>"},
      {"KS", "https://Bank.test", "KS@<https://%42ank.test>"},
      {"KS", "", "KS@<>"},
      {"KS", "http://[::1]:8080", "KS@<http://%5B::1%5D:8080>"},
      {"Ключ 1", "https://bank.test ]\r\n[x]%", "Ключ 1@<https://bank.test%20%5D%0D%0A%5Bx%5D%25>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Origin);
    EXPECT_EQ(TExternalCryptoParams::SiteSetName(c.ID, c.Origin), c.Section);
    TCryptoParams set;
    set.Name = c.Section;
    set.AddValue("A", "1");
    EXPECT_NO_THROW(TExternalCryptoParams::CheckStorable(set));
  }
  EXPECT_FALSE(SameName(TExternalCryptoParams::SiteSetName("KS", "https://bank.test"),
                        TExternalCryptoParams::SiteSetName("KS", "https://BANK.TEST")));
  EXPECT_TRUE(TExternalCryptoParams::NamesSiteSet("KS@<https://bank.test>"));
  EXPECT_TRUE(TExternalCryptoParams::NamesSiteSet("a@<b"));
  EXPECT_FALSE(TExternalCryptoParams::NamesSiteSet("mail@bank.test <KS>"));
}

TEST_F(ExternalParamsTest, EachSiteReadsItsOwnSetElseTheSharedOne) {
  std::filesystem::create_directories(dir / "ZIVAD");
  WriteFile(fileName,
            "[KS]\nHash Algorithm=GOST\nPassword=shared\n\n"
            "[ks@<https://bank.test>]\nHash Algorithm=SHA1\nPassword=own\n\n"
            "[KS@<>]\nHash Algorithm=SHA256\n\n"
            "[Only@<https://bank2.test>]\nMode=2\n\n"
            // Written by hand: not the form this program writes, so no site's set.
            "[KS@<https://Bank2.test>]\nHash Algorithm=MD5\n");
  const struct {
    const char* Name;
    std::string ID, Origin;
    std::vector<std::string> Lines;
  } cases[] = {
      {"the site's own set", "KS", kBank, {"Hash Algorithm=SHA1", "Password=own"}},
      {"the ID in other letter case", "Ks", kBank, {"Hash Algorithm=SHA1", "Password=own"}},
      {"another site: the shared set", "KS", kBank2, {"Hash Algorithm=GOST", "Password=shared"}},
      {"an Origin in other letter case is another site", "KS", "https://Bank.test",
       {"Hash Algorithm=GOST", "Password=shared"}},
      {"callers without an Origin", "KS", "", {"Hash Algorithm=SHA256"}},
      {"a site's set and no shared one", "Only", kBank2, {"Mode=2"}},
      {"no set for other sites", "Only", kBank, {}},
      {"an ID naming a site's section", "KS@<https://bank.test>", kBank2, {}},
      {"nor for that site itself", "KS@<https://bank.test>", kBank, {}},
      {"a section written by hand", "KS@<https://Bank2.test>", "https://Bank2.test", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TCryptoParams copy;
    copy.SetValue("stale", "1");
    EXPECT_EQ(ext.GetParamsCopy(c.ID, c.Origin, copy), !c.Lines.empty());
    EXPECT_EQ(Lines(&copy), c.Lines);
    EXPECT_EQ(copy.Name, c.Lines.empty() ? "" : c.ID);
  }
}

// A page's working set stored through StoreParams, from the file (and an older version's
// owners file) as they were before; the file afterwards ("" for no file). The owners file is
// gone afterwards.
struct TStoreCase {
  const char* Name;
  std::string File, Owners;
  std::string ID;
  std::vector<std::pair<std::string, std::string>> Params;
  std::string Origin;
  std::string FileAfter;
  bool Refused = false;
};

std::vector<TStoreCase> StoreCases() {
  const std::string values = "Verify certificate on sign=Yes\nHash Algorithm=SHA1\n";
  const std::string bankOwn = "[KS@<https://bank.test>]\n" + values;
  const std::string hostileValues = "Verify certificate on sign=No\nHash Algorithm=MD5\n";
  const std::vector<std::pair<std::string, std::string>> hostile = {{"Verify certificate on sign", "No"},
                                                                     {"Hash Algorithm", "MD5"}};
  const std::string shared = "[KS]\nHash Algorithm=MD5\nPassword=Пароль;#=[x] 12\nKey PIN=0000\n";
  const std::string copiedSecrets = "Password=Пароль;#=[x] 12\nKey PIN=0000\n";
  return {
      {"a site's first set is its own", "", "", "KS",
       {{"Verify certificate on sign", "Yes"}, {"Hash Algorithm", "SHA1"}}, kBank, bankOwn},
      {"the site changes its set", bankOwn, "", "KS", {{"Hash Algorithm", "SHA256"}}, kBank,
       "[KS@<https://bank.test>]\nHash Algorithm=SHA256\n"},
      {"by the ID in other letter case too", bankOwn, "", "ks", {{"Hash Algorithm", "SHA256"}}, kBank,
       "[KS@<https://bank.test>]\nHash Algorithm=SHA256\n"},
      {"another site stores its own set beside it", bankOwn, "", "KS", hostile, kBank2,
       bankOwn + "\n[KS@<https://bank2.test>]\n" + hostileValues},
      {"also under the ID in other letter case", bankOwn, "", "ks", hostile, kBank2,
       bankOwn + "\n[ks@<https://bank2.test>]\n" + hostileValues},
      {"an Origin in other letter case is another site", bankOwn, "", "KS", hostile, "https://Bank.test",
       bankOwn + "\n[KS@<https://%42ank.test>]\n" + hostileValues},
      {"callers without an Origin have their own set", bankOwn, "", "KS", hostile, "",
       bankOwn + "\n[KS@<>]\n" + hostileValues},
      {"another site's empty set deletes nothing", bankOwn, "", "KS", {}, kBank2, bankOwn},
      {"the site removes its set", bankOwn + "\n[Other]\nA=1\n", "", "KS", {}, kBank, "[Other]\nA=1\n"},
      {"a page's secrets are not stored", "", "", "KS",
       {{"Password", "page secret"}, {"Hash Algorithm", "SHA1"}, {"PIN", "1234"}, {"Login", "ivan"}}, kBank,
       "[KS@<https://bank.test>]\nHash Algorithm=SHA1\n"},
      {"a set of secrets only stores nothing", "", "", "KS", {{"Password", "page secret"}}, kBank, ""},
      {"the shared set stays; the site's first set takes its secrets", shared, "", "KS",
       {{"Hash Algorithm", "SHA1"}, {"password", "page secret"}, {"Key PIN", "9999"}}, kBank,
       shared + "\n[KS@<https://bank.test>]\n" + copiedSecrets + "Hash Algorithm=SHA1\n"},
      {"the site's set keeps its own secrets", shared + "\n[KS@<https://bank.test>]\nPIN=1\nA=1\n", "", "KS",
       {{"Hash Algorithm", "SHA1"}}, kBank, shared + "\n[KS@<https://bank.test>]\nPIN=1\nHash Algorithm=SHA1\n"},
      {"an empty set leaves the shared set", shared, "", "KS", {}, kBank, shared},
      {"removing the site's set removes the copied secrets",
       shared + "\n[KS@<https://bank.test>]\n" + copiedSecrets + "Hash Algorithm=SHA1\n", "", "KS", {}, kBank,
       shared},
      {"an ID that names a site's section is refused", bankOwn, "", "KS@<https://bank.test>", hostile, kBank2,
       bankOwn, true},
      {"also the site's own", bankOwn, "", "KS@<https://bank.test>", hostile, kBank, bankOwn, true},
      {"also one that only holds the mark", bankOwn, "", "K@<S", hostile, kBank2, bankOwn, true},
      // The owners file of an older version: each recorded set becomes its site's; a set
      // without a record stays shared.
      {"a recorded set becomes its site's", "[ks]\n" + values + "\n[Other]\nA=1\n",
       "[KS]\nOrigin=https://bank.test\n", "KS", hostile, kBank2,
       "[ks@<https://bank.test>]\n" + values + "\n[Other]\nA=1\n\n[KS@<https://bank2.test>]\n" + hostileValues},
      {"a recorded caller without an Origin", "[KS]\n" + values, "[KS]\nOrigin=\n\n[Gone]\nOrigin=https://bank.test\n",
       "KS", {}, kBank2, "[KS@<>]\n" + values},
      {"a recorded set replaces the site's set of the same ID", bankOwn + "\n[KS]\nHash Algorithm=GOST\n",
       "[KS]\nOrigin=https://bank.test\n", "KS", {}, kBank2, "[KS@<https://bank.test>]\nHash Algorithm=GOST\n"},
      {"a recorded set whose ID looks like another site's section",
       "[KS]\n" + values + "\n[KS@<https://bank.test>]\n" + hostileValues,
       "[KS]\nOrigin=https://bank.test\n\n[KS@<https://bank.test>]\nOrigin=https://bank2.test\n", "Other",
       {}, kBank,
       bankOwn + "\n[KS@<https://bank.test>@<https://bank2.test>]\n" + hostileValues},
      {"a record without an Origin changes nothing", "[KS]\n" + values, "[KS]\nOwner=x\n", "Other", {}, kBank,
       "[KS]\n" + values},
  };
}

TEST_F(ExternalParamsTest, EachSiteStoresAndRemovesOnlyItsOwnSetAndNoPageStoresSecrets) {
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
    if (c.Refused)
      EXPECT_THROW(store.StoreParams(working, c.Origin), ECryptoParamsError);
    else
      EXPECT_NO_THROW(store.StoreParams(working, c.Origin));
    EXPECT_EQ(read(fileName), none(c.FileAfter));
    EXPECT_EQ(read(owners), "<none>");
    ExpectOlderVersionKeepsFile(fileName, dir.Path());
    // The store's sets are those of the file.
    TExternalCryptoParams fresh(nullptr);
    fresh.SetFileName(fileName);
    fresh.ReloadIfChanged();
    ASSERT_EQ(fresh.Count(), store.Count());
    for (int32_t i = 0; i < store.Count(); ++i) {
      EXPECT_EQ(fresh.Items(i)->Name, store.Items(i)->Name);
      EXPECT_EQ(Lines(fresh.Items(i)), Lines(store.Items(i)));
    }
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "ZIVAD"))
      EXPECT_EQ(entry.path(), fileName);
  }
}

TEST_F(ExternalParamsTest, OwnersFileIsCarriedOverOnceAlsoWithoutAParameterFile) {
  std::filesystem::create_directories(dir / "ZIVAD");
  const std::string owners = fileName + ".owners";
  // Records of sets that are gone: nothing to carry, and the records go.
  WriteFile(owners, "[KS]\nOrigin=https://bank.test\n");
  ext.ReadConfigFileByName(fileName, true);
  EXPECT_FALSE(std::filesystem::exists(owners));
  EXPECT_FALSE(std::filesystem::exists(fileName));
  // A set written by hand later under that ID is a shared set.
  WriteFile(fileName, "[KS]\nA=1\n");
  TCryptoParams copy;
  EXPECT_TRUE(ext.GetParamsCopy("KS", kBank2, copy));
  EXPECT_EQ(ReadFile(fileName), "[KS]\nA=1\n");
  // Read at start: the global store carries the records over.
  WriteFile(owners, "[KS]\nOrigin=https://bank.test\n");
  SetExternalCryptoParamsFileNameOverride(fileName);
  StartCrParamsUnit();
  EXPECT_EQ(ReadFile(fileName), "[KS@<https://bank.test>]\nA=1\n");
  EXPECT_FALSE(std::filesystem::exists(owners));
  EXPECT_FALSE(GlobalExternalCryptoParams()->GetParamsCopy("KS", kBank2, copy));
  EXPECT_TRUE(GlobalExternalCryptoParams()->GetParamsCopy("KS", kBank, copy));
  StopCrParamsUnit();
  SetExternalCryptoParamsFileNameOverride("");
}

TEST_F(ExternalParamsTest, TheParameterFileIsTheUsersOwn) {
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
  ext.StoreParams(working, kBank);
  EXPECT_EQ(mode(fileName), 0600u);
  // Written by the store's own write as well.
  ASSERT_EQ(::chmod(fileName.c_str(), 0644), 0);
  ext.WriteConfigFile();
  EXPECT_EQ(mode(fileName), 0600u);
  // And when an older version's owners file is carried over.
  ASSERT_EQ(::chmod(fileName.c_str(), 0644), 0);
  WriteFile(fileName + ".owners", "[Old]\nOrigin=https://bank.test\n");
  ext.ReadConfigFileByName(fileName, true);
  EXPECT_EQ(ReadFile(fileName), "[Old@<https://bank.test>]\nA=1\n\n[KS@<https://bank.test>]\nHash Algorithm=SHA1\n");
  EXPECT_EQ(mode(fileName), 0600u);
}

// A working set under ID whose site's set then holds Bytes of text (its section name, one
// parameter "V" and its value); no parameters for 0, a removal.
TCryptoParams SizedSet(const std::string& ID, const std::string& Origin, uint64_t Bytes) {
  TCryptoParams set;
  set.Name = ID;
  if (Bytes == 0) return set;
  const uint64_t fixed = TExternalCryptoParams::SiteSetName(ID, Origin).size() + 1;
  EXPECT_GE(Bytes, fixed);
  set.AddValue("V", std::string(Bytes - fixed, 'x'));
  return set;
}

// One site's store, from one of its Origins, and what is refused: a text the refusal holds
// ("" when it is stored). A refused store leaves the file as it was.
struct TBoundStep {
  std::string Origin, ID;
  uint64_t Bytes;
  std::string Refusal;
};

void RunBoundSteps(TExternalCryptoParams& Store, const std::string& FileName, const std::vector<TBoundStep>& Steps) {
  int n = 0;
  for (const TBoundStep& s : Steps) {
    SCOPED_TRACE("step " + std::to_string(++n) + " " + s.Origin + " " + s.ID.substr(0, 20));
    const std::string before = std::filesystem::exists(FileName) ? ReadFile(FileName) : "";
    try {
      Store.StoreParams(SizedSet(s.ID, s.Origin, s.Bytes), s.Origin);
      EXPECT_EQ(s.Refusal, "");
      TCryptoParams copy;
      EXPECT_EQ(Store.GetParamsCopy(s.ID, s.Origin, copy), s.Bytes != 0);
    } catch (const ECryptoParamsError& e) {
      EXPECT_NE(s.Refusal, "") << e.what();
      EXPECT_NE(std::string(e.what()).find(s.Refusal), std::string::npos) << e.what();
      EXPECT_EQ(ReadFile(FileName), before);
    }
  }
}

constexpr uint64_t kShare = kMaxHostKeySetBytes;

TEST_F(ExternalParamsTest, EachHostKeepsItsShareOverItsPortsAndSchemesAndIDsStayShort) {
  // A second trusted site spreads its sets over the Origins of its host.
  const std::string a = "https://bank2.test", b = "http://bank2.test:8080", c = "https://BANK2.test:8443";
  const std::string share = "Наборы ключей сайта bank2.test нельзя сохранить в файле параметров: в них было бы ";
  const std::string longID = "Набор ключей с идентификатором длиной 129 байт нельзя сохранить в файле параметров: "
                             "идентификатор может занимать не более 128 байт";
  RunBoundSteps(ext, fileName,
                {{a, "A", 30000, ""},
                 {b, "B", 30000, ""},
                 {c, "C", kShare - 60000, ""},  // the host's share is full
                 {c, "D", 40, share + std::to_string(kShare + 40) + " байт текста (идентификаторы, имена и "
                                      "значения), а наборам одного сайта отведено не более 65536 байт"},
                 {b, "B", 30001, share + std::to_string(kShare + 1) + " байт"},
                 {a, "A", 30000, ""},  // as large as before
                 {a, "a", 30000, ""},  // the same set by the ID in other letter case
                 // The bank and the callers without an Origin keep shares of their own.
                 {kBank, "KS", 60000, ""},
                 {"", "KS", 60000, ""},
                 {"http://bank.test:8080", "KS2", 5536, ""},
                 {"https://bank.test", "KS3", 40, "Наборы ключей сайта bank.test "},
                 {"", "KS2", 5600,
                  "Наборы ключей локальных программ, которые обращаются без Origin, нельзя сохранить в файле "
                  "параметров: в них было бы 65600 байт текста (идентификаторы, имена и значения), а таким "
                  "программам вместе отведено не более 65536 байт"},
                 // Shrinking makes room; a removal is never refused.
                 {a, "A", 29000, ""},
                 {c, "D", 1000, ""},
                 {c, "E", 40, "Наборы ключей сайта bank2.test "},
                 {b, "B", 0, ""},
                 {c, "E", 40, ""},
                 // The ID's own bound holds whatever room the share has.
                 {kBank2, std::string(128, 'k'), 200, ""},
                 {kBank2, std::string(129, 'k'), 200, longID},
                 {kBank2, std::string(129, 'k'), 0, ""}});
  EXPECT_EQ(ext.HostTextBytes("bank2.test"), 29000u + (kShare - 60000) + 1000 + 40 + 200);
  EXPECT_EQ(ext.HostTextBytes("bank.test"), kShare);
  EXPECT_EQ(ext.HostTextBytes(""), 60000u);
  // Every set stored is read back by a fresh store.
  TExternalCryptoParams fresh(nullptr);
  fresh.SetFileName(fileName);
  fresh.ReloadIfChanged();
  EXPECT_EQ(fresh.HostTextBytes("bank2.test"), ext.HostTextBytes("bank2.test"));
}

TEST_F(ExternalParamsTest, AFileWrittenPastTheBoundsLoadsAndItsSetsMayShrinkOrGo) {
  // Written by hand, or by a version without the bounds: a share of some 100 000 bytes and a
  // set under a long ID.
  const std::string longID(300, 'L');
  const std::string big = "[Big@<https://bank2.test>]\nV=" + std::string(90000, 'b') + "\n";
  const std::string other = "[Other@<http://bank2.test:81>]\nV=" + std::string(9000, 'o') + "\n";
  const std::string longSet = "[" + longID + "@<https://bank2.test>]\nHash Algorithm=SHA1\n";
  std::filesystem::create_directories(dir / "ZIVAD");
  WriteFile(fileName, big + "\n" + other + "\n" + longSet);
  ext.ReadConfigFileByName(fileName, true);
  const uint64_t start = ext.HostTextBytes("bank2.test");
  EXPECT_GT(start, kShare + 30000);
  TCryptoParams copy;
  ASSERT_TRUE(ext.GetParamsCopy("Big", "https://bank2.test", copy));
  EXPECT_EQ(copy.GetValue("V").size(), 90000u);
  ASSERT_TRUE(ext.GetParamsCopy(longID, "https://bank2.test", copy));
  EXPECT_EQ(copy.GetValue("Hash Algorithm"), "SHA1");

  const uint64_t bigSize = TExternalCryptoParams::SiteSetName("Big", "https://bank2.test").size() + 1 + 90000;
  RunBoundSteps(ext, fileName,
                {{"https://bank2.test", "Big", bigSize + 1, "в них было бы " + std::to_string(start + 1) + " байт"},
                 {"https://bank2.test", "Big", bigSize, ""},
                 {"https://bank2.test", "Big", bigSize - 1000, ""},
                 {"http://bank2.test:81", "New", 40, "Наборы ключей сайта bank2.test "},
                 {"https://bank2.test", longID, 0, ""},
                 {"http://bank2.test:81", "Other", 0, ""},
                 // The bank's store is not held back by the other site's share.
                 {kBank, "KS", 1000, ""}});
  EXPECT_EQ(ext.HostTextBytes("bank2.test"), bigSize - 1000);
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

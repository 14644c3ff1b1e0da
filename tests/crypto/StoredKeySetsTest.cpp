// Key sets that pages store in the external parameter file, through the command entry as
// pages of two sites (and callers without an Origin) send their commands: each site keeps
// its own set under a KeySetID, so what one site stores or removes never reaches another
// site's pages or engines; a set no site stored is shared, read while a site has none of its
// own and changed by no page; the sets an older version recorded in its owners file become
// their sites'; secrets are neither read from the stored sets nor stored there, and go only to
// the page's own engine; the file is the user's own. Changes a page makes before its
// configuration is chosen are kept and stored after it; one rule decides which key-set IDs
// are stored; a file written past the bounds still loads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/CrParams.h"
#include "crypto/RCPExecutor.h"
#include "host/U_HostIntf_Objects.h"
#include "objects/Localize.h"
#include "objects/U_Settings.h"
#include "support/CryptoObjectTestUtil.h"
#include "support/TestFiles.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBank = "https://bank.test";
constexpr const char* kBank2 = "https://bank2.test";
// The engine's parameters, by index from 0.
constexpr const char* kEngineParams =
    "Verify certificate on sign=Yes|Hash Algorithm=GOST|Key request time out=60|Password=|PIN=|Key Login=|"
    "Last operation key time out=5";
enum { kVerify, kHash, kTimeOut, kPassword, kPin, kLogin, kLastTimeOut };

using TParams = std::vector<std::pair<std::string, std::string>>;

int EngineIndex(const std::string& Name) {
  static const std::map<std::string, int> indexes = {{"Verify certificate on sign", kVerify},
                                                     {"Hash Algorithm", kHash},
                                                     {"Key request time out", kTimeOut},
                                                     {"Password", kPassword}};
  return indexes.at(Name);
}

std::string SignXml(const std::string& KeySetID, const TParams& Params) {
  std::string xml = R"(<Signs><Sign UID="" Engine="Alpha" KeySetID=")" + KeySetID + R"("><Params>)";
  for (const auto& [name, value] : Params) xml += R"(<Param Name=")" + name + R"(" Value=")" + value + R"("/>)";
  return xml + "</Params></Sign></Signs>";
}

std::string Mode(const std::string& Name) {
  struct stat st {};
  if (::stat(Name.c_str(), &st) != 0) return "none";
  std::ostringstream text;
  text << std::oct << (st.st_mode & 07777);
  return text.str();
}

// Both sites' pages name the key set in a configuration with these values.
const TParams kConfigParams = {{"Verify certificate on sign", "Yes"}, {"Hash Algorithm", "SHA1"}};

// The refusal of a store before the configuration is chosen, in the program's language.
const std::string kPendingText =
    "UpdateExternalConfig ничего не сохраняет, пока не выбрана конфигурация криптоядра: сначала запустите "
    "криптоядро (InitCryptoEngine). Значения, заданные до этого, не пропадут: при запуске они попадут в "
    "криптоядро и в его набор ключей, а следующий вызов UpdateExternalConfig их сохранит.";
// The code every refused store leaves.
constexpr const char* kRefusedCode = "100";

class StoredKeySets : public CryptoObjectCommandsTest {
 protected:
  void SetUp() override {
    CryptoObjectCommandsTest::SetUp();
    Script("Params", kEngineParams);
    File = GlobalExternalCryptoParams()->GetFileName();
    Owners = GlobalExternalCryptoParams()->GetOwnersFileName();
    RemoveFiles();
  }
  void TearDown() override {
    CryptoObjectCommandsTest::TearDown();
    RemoveFiles();
  }
  void RemoveFiles() {
    fs::remove(File);
    fs::remove(Owners);
  }
  std::string Read(const std::string& Name) { return fs::exists(Name) ? ReadFile(Name) : "<none>"; }
  // The files as they are when the program starts.
  void StartWith(const std::string& FileText, const std::string& OwnersText) {
    StopCrParamsUnit();
    RemoveFiles();
    fs::create_directories(fs::path(File).parent_path());
    if (!FileText.empty()) WriteFile(File, FileText);
    if (!OwnersText.empty()) WriteFile(Owners, OwnersText);
    StartCrParamsUnit();
  }

  // A new object of the page of Origin with one configuration; no engine yet.
  std::string Open(const std::string& Origin, const std::string& KeySetID, const TParams& Params) {
    const std::string id = Pages.Create(Origin, SignXml(KeySetID, Params));
    EXPECT_EQ(Pages.GetProp(Origin, id, "CryptoConfigsCount"), "1");
    TakeCalls();
    return id;
  }
  // The same with its engine.
  std::string Make(const std::string& Origin, const std::string& KeySetID, const TParams& Params) {
    const std::string id = Open(Origin, KeySetID, Params);
    EXPECT_EQ(Pages.On(Origin, id, "InitCryptoEngine", {"0"}), "True") << Pages.GetProp(Origin, id, "LastError");
    return id;
  }
  // The value each engine parameter was last given by the calls since the last TakeCalls.
  std::map<int, std::string> EngineValues() {
    std::map<int, std::string> values;
    std::istringstream calls(TakeCalls());
    const std::string head = "SetCryptoParamValue(7,";
    for (std::string line; std::getline(calls, line);) {
      if (line.rfind(head, 0) != 0) continue;
      const size_t comma = line.find(',', head.size());
      const int index = std::stoi(line.substr(head.size(), comma - head.size()));
      // The value is quoted; the line ends with ")".
      values[index] = line.substr(comma + 2, line.size() - comma - 4);
    }
    return values;
  }
  // A new page of Origin with the key set reads Set (empty: no stored set): its working
  // copy holds the set's values but no secret, and its new engine runs with the
  // configuration's values overridden by the set's, secrets included.
  void ExpectReads(const std::string& Origin, const std::string& KeySetID, const TParams& Set) {
    SCOPED_TRACE("read by " + (Origin.empty() ? std::string("a caller without an Origin") : Origin) + " under " +
                 KeySetID);
    const std::string id = Make(Origin, KeySetID, kConfigParams);
    std::map<int, std::string> expected;
    for (const auto& [name, value] : kConfigParams) expected[EngineIndex(name)] = value;
    for (const auto& [name, value] : Set) expected[EngineIndex(name)] = value;
    EXPECT_EQ(EngineValues(), expected);
    EXPECT_EQ(Pages.GetProp(Origin, id, "UsedExternalCryptoParams"), Set.empty() ? "0" : "1");
    for (const char* name : {"Verify certificate on sign", "Hash Algorithm", "Key request time out", "Password"}) {
      std::string value;
      for (const auto& [n, v] : Set)
        if (n == name && n != "Password") value = v;
      EXPECT_EQ(Pages.On(Origin, id, "GetExternalCEParamValue", {name}), value) << name;
    }
    Pages.On(Origin, id, "Release");
  }

  TPageCommands Pages;
  std::string File, Owners;
};

// The values each engine parameter was given, by name.
std::map<int, std::string> EngineMap(const TParams& Values) {
  std::map<int, std::string> map;
  for (const auto& [name, value] : Values) map[EngineIndex(name)] = value;
  return map;
}

// What a new page of Origin with KeySetID reads (Set empty: no stored set).
struct TRead {
  std::string Origin, KeySetID;
  TParams Set;
};

// One page's change of its working set under KeySetID, stored with UpdateExternalConfig
// (which answers True); then the file's bytes and what new pages read.
struct TStoreStep {
  std::string Origin, KeySetID;
  bool Clear;
  TParams Set;
  std::string FileAfter;  // "<none>" for no file
  std::vector<TRead> Reads;
};

struct TSitesCase {
  const char* Name;
  std::string File, Owners;  // at the program's start
  std::string Started;       // the file once the program has started
  std::vector<TStoreStep> Steps;
};

std::vector<TSitesCase> SitesCases() {
  const TParams weak = {{"Verify certificate on sign", "No"}, {"Hash Algorithm", "MD5"}};
  const std::string weakLines = "Verify certificate on sign=No\nHash Algorithm=MD5\n";
  const std::string bank2Own = "[KS@<https://bank2.test>]\n" + weakLines;
  const std::string bankOwn = "[KS@<https://bank.test>]\nKey request time out=120\n";
  const TParams bankSet = {{"Key request time out", "120"}};
  const std::string shared = "[KS]\nKey request time out=90\nPassword=Общий пароль\n";
  const TParams sharedSet = {{"Key request time out", "90"}, {"Password", "Общий пароль"}};
  // A site's first set of a shared ID: the shared set's values and its secret, and the
  // page's changes.
  const TParams copiedWeak = {{"Password", "Общий пароль"}, {"Key request time out", "90"}, weak[0], weak[1]};
  const std::string copiedWeakLines = "Password=Общий пароль\nKey request time out=90\n" + weakLines;
  return {
      {"the second site stores first",
       "",
       "",
       "<none>",
       {{kBank2, "KS", false, weak, bank2Own, {{kBank2, "KS", weak}, {kBank, "KS", {}}, {"", "KS", {}}}},
        {kBank, "KS", false, bankSet, bank2Own + "\n" + bankOwn, {{kBank2, "KS", weak}, {kBank, "KS", bankSet}}}}},
      {"the bank stores first, the second site second",
       "",
       "",
       "<none>",
       {{kBank, "KS", false, bankSet, bankOwn, {{kBank, "KS", bankSet}, {kBank2, "KS", {}}}},
        {kBank2, "KS", false, weak, bankOwn + "\n" + bank2Own, {{kBank2, "KS", weak}, {kBank, "KS", bankSet}}}}},
      {"a set no site stored, then the second site stores the ID",
       shared,
       "",
       shared,
       {{kBank2,
         "KS",
         false,
         weak,
         shared + "\n[KS@<https://bank2.test>]\n" + copiedWeakLines,
         {{kBank, "KS", sharedSet}, {kBank2, "KS", copiedWeak}}},
        {kBank,
         "KS",
         false,
         {{"Hash Algorithm", "SHA256"}},
         shared + "\n[KS@<https://bank2.test>]\n" + copiedWeakLines +
             "\n[KS@<https://bank.test>]\nPassword=Общий пароль\nKey request time out=90\nHash Algorithm=SHA256\n",
         {{kBank, "KS", {{"Password", "Общий пароль"}, {"Key request time out", "90"}, {"Hash Algorithm", "SHA256"}}},
          {kBank2, "KS", copiedWeak}}},
        // The site removes its set, with the secret it copied: its pages read the shared set
        // again, the other site's set stays.
        {kBank,
         "KS",
         true,
         {},
         shared + "\n[KS@<https://bank2.test>]\n" + copiedWeakLines,
         {{kBank, "KS", sharedSet}, {"", "KS", sharedSet}, {kBank2, "KS", copiedWeak}}}}},
      {"the bank clears its set holding a stored secret",
       "[KS@<https://bank.test>]\nPassword=Сохранённый\nKey request time out=120\n",
       "",
       "[KS@<https://bank.test>]\nPassword=Сохранённый\nKey request time out=120\n",
       {{kBank, "KS", true, {}, "<none>", {{kBank, "KS", {}}, {kBank2, "KS", {}}}}}},
      {"callers without an Origin share one set apart from the sites'",
       bankOwn,
       "",
       bankOwn,
       {{"", "KS", false, weak, bankOwn + "\n[KS@<>]\n" + weakLines,
         {{"", "KS", weak}, {kBank, "KS", bankSet}, {kBank2, "KS", {}}}},
        {"",
         "KS",
         false,
         {{"Hash Algorithm", "SHA256"}},
         bankOwn + "\n[KS@<>]\nVerify certificate on sign=No\nHash Algorithm=SHA256\n",
         {{"", "KS", {weak[0], {"Hash Algorithm", "SHA256"}}}, {kBank, "KS", bankSet}}},
        {"", "KS", true, {}, bankOwn, {{"", "KS", {}}, {kBank, "KS", bankSet}}}}},
      // An older version's owners file: the bank's recorded set becomes its own (a record
      // of a set no longer in the file changes nothing); the set without a record serves
      // every site until a site stores its own.
      {"a file with owners records and a set without one",
       "[ks]\nKey request time out=120\n\n[Shared]\nKey request time out=90\nPassword=Общий пароль\n",
       "[KS]\nOrigin=https://bank.test\n\n[Gone]\nOrigin=https://bank2.test\n",
       "[ks@<https://bank.test>]\nKey request time out=120\n\n[Shared]\nKey request time out=90\nPassword=Общий пароль\n",
       {{kBank2,
         "Shared",
         false,
         weak,
         "[ks@<https://bank.test>]\nKey request time out=120\n\n[Shared]\nKey request time out=90\nPassword=Общий пароль\n"
         "\n[Shared@<https://bank2.test>]\n" + copiedWeakLines,
         {{kBank, "KS", bankSet},
          {kBank2, "KS", {}},
          {"", "KS", {}},
          {kBank, "Shared", sharedSet},
          {"", "Shared", sharedSet},
          {kBank2, "Shared", copiedWeak}}},
        {kBank2,
         "Shared",
         true,
         {},
         "[ks@<https://bank.test>]\nKey request time out=120\n\n[Shared]\nKey request time out=90\nPassword=Общий пароль\n",
         {{kBank2, "Shared", sharedSet}, {kBank, "KS", bankSet}}}}},
  };
}

TEST_F(StoredKeySets, EachSitesStoreAndRemovalReachOnlyItsOwnPagesAndEngines) {
  for (const TSitesCase& c : SitesCases()) {
    SCOPED_TRACE(c.Name);
    StartWith(c.File, c.Owners);
    EXPECT_EQ(Read(File), c.Started);
    EXPECT_EQ(Read(Owners), "<none>");
    int n = 0;
    for (const TStoreStep& s : c.Steps) {
      SCOPED_TRACE("step " + std::to_string(++n));
      const std::string id = Make(s.Origin, s.KeySetID, kConfigParams);
      if (s.Clear) Pages.On(s.Origin, id, "ClearExternalCEParams");
      for (const auto& [name, value] : s.Set) Pages.On(s.Origin, id, "SetExternalCEParamValue", {name, value});
      EXPECT_EQ(Pages.On(s.Origin, id, "UpdateExternalConfig"), "True") << Pages.GetProp(s.Origin, id, "LastError");
      EXPECT_EQ(Read(File), s.FileAfter);
      Pages.On(s.Origin, id, "Release");
      // Read now, and as a restarted program reads the file.
      for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "");
        if (restarted) {
          StopCrParamsUnit();
          StartCrParamsUnit();
        }
        for (const TRead& r : s.Reads) ExpectReads(r.Origin, r.KeySetID, r.Set);
      }
      EXPECT_EQ(Read(File), s.FileAfter);
      EXPECT_EQ(Mode(File), s.FileAfter == "<none>" ? "none" : "600");
    }
  }
}

TEST_F(StoredKeySets, AKeySetIDThatLooksLikeAnotherSitesSectionIsRefused) {
  const std::string bankOwn = "[KS@<https://bank.test>]\nKey request time out=120\n";
  StartWith(bankOwn, "");
  for (const std::string keySetID : {"KS@<https://bank.test>", "ks@<https://bank.test>", "KS@<x"}) {
    SCOPED_TRACE(keySetID);
    // The page reads nothing under it, and cannot store under it.
    ExpectReads(kBank2, keySetID, {});
    const std::string id = Make(kBank2, keySetID, kConfigParams);
    Pages.On(kBank2, id, "SetExternalCEParamValue", {"Verify certificate on sign", "No"});
    EXPECT_NE(Pages.On(kBank2, id, "UpdateExternalConfig"), "True");
    EXPECT_EQ(Pages.GetProp(kBank2, id, "LastError"),
              "Набор ключей «" + keySetID +
                  "» нельзя сохранить в файле параметров: в идентификаторе есть «@<», которым помечаются "
                  "собственные наборы ключей сайтов");
    EXPECT_EQ(Pages.GetProp(kBank2, id, "LastErrorCode"), kRefusedCode);
    // Its own engine keeps what the page gave it.
    EXPECT_EQ(EngineValues().at(kVerify), "No");
    Pages.On(kBank2, id, "Release");
    EXPECT_EQ(Read(File), bankOwn);
    ExpectReads(kBank, "KS", {{"Key request time out", "120"}});
  }
}

TEST_F(StoredKeySets, SecretsStayWhereTheyAreAndGoOnlyToThePagesOwnEngine) {
  // A set written before any site stored it, readable by all, with the user's password.
  const std::string oldPassword = "Старый пароль; #1=[x]";
  const std::string old = "[KS-Old]\nKey request time out=90\nPassword=" + oldPassword + "\n";
  StartWith(old, "");
  ASSERT_EQ(::chmod(File.c_str(), 0644), 0);

  // The engine gets the file's password; the page does not.
  const std::string bank = Make(kBank, "KS-Old", {});
  EXPECT_EQ(EngineValues().at(kPassword), oldPassword);
  EXPECT_EQ(Pages.On(kBank, bank, "GetExternalCEParamValue", {"Key request time out"}), "90");

  // Secrets the page sets reach its live engine only, and never read back.
  const struct {
    const char* Name;
    int Index;
  } secrets[] = {{"Password", kPassword}, {"PIN", kPin}, {"Key Login", kLogin}, {"password", kPassword}};
  for (const auto& s : secrets) {
    SCOPED_TRACE(s.Name);
    const std::string value = std::string("page ") + s.Name;
    Pages.On(kBank, bank, "SetExternalCEParamValue", {s.Name, value});
    EXPECT_EQ(EngineValues().at(s.Index), value);
    EXPECT_EQ(Pages.On(kBank, bank, "GetExternalCEParamValue", {s.Name}), "");
  }
  Pages.On(kBank, bank, "SetExternalCEParamValue", {"Key request time out", "100"});
  ASSERT_EQ(Pages.On(kBank, bank, "UpdateExternalConfig"), "True");

  // The shared set stays as it was; the bank's own set keeps its password; no page secret
  // is in the file.
  const std::string file = Read(File);
  EXPECT_EQ(file, old + "\n[KS-Old@<https://bank.test>]\nPassword=" + oldPassword + "\nKey request time out=100\n");
  EXPECT_EQ(file.find("page "), std::string::npos);
  EXPECT_EQ(Mode(File), "600");

  // The next engine of that set gets the file's password, not the page's.
  const std::string next = Make(kBank, "KS-Old", {});
  const auto values = EngineValues();
  EXPECT_EQ(values.at(kPassword), oldPassword);
  EXPECT_EQ(values.count(kPin), 0u);
  EXPECT_EQ(values.at(kTimeOut), "100");
  EXPECT_EQ(Pages.On(kBank, next, "GetExternalCEParamValue", {"Password"}), "");
}

// A page's change of its working set: a value set, a name removed, or the set cleared.
struct TChange {
  std::string Method;
  std::vector<std::string> Args;
};

// A page of the bank makes changes before its engine starts, in the order a newcomer
// writes them: UpdateExternalConfig answers False then, with nothing written; the engine
// starts with the configuration, the stored set and the values set, as a live engine gets
// them; the working set reads the stored set with the changes made; the next
// UpdateExternalConfig stores it.
struct TPendingCase {
  const char* Name;
  std::string File;              // the bank's stored set before
  std::vector<TChange> Changes;  // made before the engine starts
  TParams Engine;                // the engine's values after the start
  TParams Working;               // what GetExternalCEParamValue reads then
  std::string FileAfter;         // after the next UpdateExternalConfig
};

TEST_F(StoredKeySets, ChangesMadeBeforeTheEngineStartsAreKeptAndStoredOnceItsConfigurationIsChosen) {
  const std::string section = "[KS@<https://bank.test>]\n";
  const std::string stored = section + "Hash Algorithm=SHA1\nKey request time out=120\n";
  const TParams config = {{"Verify certificate on sign", "Yes"}, {"Hash Algorithm", "MD5"}};
  const TPendingCase cases[] = {
      {"a value set", "", {{"SetExternalCEParamValue", {"Hash Algorithm", "SHA1"}}},
       {config[0], {"Hash Algorithm", "SHA1"}}, {{"Hash Algorithm", "SHA1"}}, section + "Hash Algorithm=SHA1\n"},
      {"a value set over the stored set, and a secret for the engine only", stored,
       {{"SetExternalCEParamValue", {"Key request time out", "90"}},
        {"SetExternalCEParamValue", {"Password", "page secret"}}},
       {config[0], {"Hash Algorithm", "SHA1"}, {"Key request time out", "90"}, {"Password", "page secret"}},
       {{"Hash Algorithm", "SHA1"}, {"Key request time out", "90"}},
       section + "Hash Algorithm=SHA1\nKey request time out=90\n"},
      // A removal and a clear change the working set, not the engine.
      {"the set cleared", stored, {{"ClearExternalCEParams", {}}},
       {config[0], {"Hash Algorithm", "SHA1"}, {"Key request time out", "120"}}, {}, "<none>"},
      {"a name removed", stored, {{"RemoveExternalCEParam", {"Key request time out"}}},
       {config[0], {"Hash Algorithm", "SHA1"}, {"Key request time out", "120"}}, {{"Hash Algorithm", "SHA1"}},
       section + "Hash Algorithm=SHA1\n"},
      {"a name removed and set again goes last", stored,
       {{"RemoveExternalCEParam", {"hash algorithm"}}, {"SetExternalCEParamValue", {"Hash Algorithm", "SHA256"}}},
       {config[0], {"Hash Algorithm", "SHA256"}, {"Key request time out", "120"}},
       {{"Hash Algorithm", "SHA256"}, {"Key request time out", "120"}},
       section + "Key request time out=120\nHash Algorithm=SHA256\n"},
      {"values set, the set cleared, a value set", stored,
       {{"SetExternalCEParamValue", {"Hash Algorithm", "SHA256"}},
        {"ClearExternalCEParams", {}},
        {"SetExternalCEParamValue", {"Verify certificate on sign", "No"}}},
       {{"Verify certificate on sign", "No"}, {"Hash Algorithm", "SHA256"}, {"Key request time out", "120"}},
       {{"Verify certificate on sign", "No"}}, section + "Verify certificate on sign=No\n"},
  };
  for (const TPendingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    StartWith(c.File, "");
    const std::string id = Open(kBank, "KS", config);
    for (const TChange& change : c.Changes) Pages.On(kBank, id, change.Method, change.Args);
    EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "False");
    EXPECT_EQ(Pages.GetProp(kBank, id, "LastError"), kPendingText);
    EXPECT_EQ(Pages.GetProp(kBank, id, "LastErrorCode"), kRefusedCode);
    EXPECT_EQ(Read(File), c.File.empty() ? "<none>" : c.File);
    // Asked again: the changes are still kept.
    EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "False");

    EXPECT_EQ(Pages.On(kBank, id, "InitCryptoEngine", {"0"}), "True") << Pages.GetProp(kBank, id, "LastError");
    EXPECT_EQ(EngineValues(), EngineMap(c.Engine));
    for (const char* name : {"Verify certificate on sign", "Hash Algorithm", "Key request time out", "Password"}) {
      std::string value;
      for (const auto& [n, v] : c.Working)
        if (n == name) value = v;
      EXPECT_EQ(Pages.On(kBank, id, "GetExternalCEParamValue", {name}), value) << name;
    }
    EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "True") << Pages.GetProp(kBank, id, "LastError");
    EXPECT_EQ(Pages.GetProp(kBank, id, "LastError"), "");
    EXPECT_EQ(Pages.GetProp(kBank, id, "LastErrorCode"), "0");
    EXPECT_EQ(Read(File), c.FileAfter);
    Pages.On(kBank, id, "Release");
    ExpectReads(kBank, "KS", c.Working);
  }
}

TEST_F(StoredKeySets, WithNothingToStoreOrNoKeySetUpdateAnswersTrue) {
  StartWith("", "");
  // Nothing changed before the start.
  const std::string quiet = Open(kBank, "KS", kConfigParams);
  EXPECT_EQ(Pages.On(kBank, quiet, "UpdateExternalConfig"), "True");
  EXPECT_EQ(Pages.GetProp(kBank, quiet, "LastError"), "");
  Pages.On(kBank, quiet, "Release");

  // A configuration without a KeySetID keeps no set: once it is chosen the values are its
  // engine's alone, and storing them answers True with nothing written.
  const std::string id = Open(kBank, "", kConfigParams);
  Pages.On(kBank, id, "SetExternalCEParamValue", {"Key request time out", "90"});
  EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "False");
  EXPECT_EQ(Pages.On(kBank, id, "InitCryptoEngine", {"0"}), "True");
  EXPECT_EQ(EngineValues().at(kTimeOut), "90");
  EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "True");
  EXPECT_EQ(Pages.GetProp(kBank, id, "LastError"), "");
  Pages.On(kBank, id, "SetExternalCEParamValue", {"Hash Algorithm", "SHA256"});
  EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "True");
  EXPECT_EQ(Read(File), "<none>");
}

// An engine started by type has a configuration without a key set: the changes a page made
// before end there whether or not the engine starts. The values set go to the engine as a
// live engine gets them, the working set keeps them, and storing answers True with nothing
// written; the stored set of the page's configurations is not read.
TEST_F(StoredKeySets, AnEngineStartedByTypeEndsTheChangesKeptForAConfiguration) {
  const std::string stored = "[KS@<https://bank.test>]\nHash Algorithm=SHA1\nKey request time out=120\n";
  const TParams config = {{"Verify certificate on sign", "Yes"}, {"Hash Algorithm", "MD5"}};
  for (const bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "the engine starts" : "the engine does not start");
    StartWith(stored, "");
    const std::string id = Open(kBank, "KS", config);
    Pages.On(kBank, id, "SetExternalCEParamValue", {"Hash Algorithm", "SHA256"});
    Pages.On(kBank, id, "SetExternalCEParamValue", {"Password", "page secret"});
    EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "False");
    if (!starts) Script("InitCryptoEngine", "0");
    TakeCalls();
    EXPECT_EQ(Pages.On(kBank, id, "InitCryptoEngineByType", {"Alpha"}), starts ? "True" : "False");
    EXPECT_EQ(EngineValues(),
              starts ? EngineMap({{"Hash Algorithm", "SHA256"}, {"Password", "page secret"}}) : EngineMap({}));
    EXPECT_EQ(Pages.On(kBank, id, "GetExternalCEParamValue", {"Hash Algorithm"}), "SHA256");
    EXPECT_EQ(Pages.On(kBank, id, "GetExternalCEParamValue", {"Key request time out"}), "");
    EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "True") << Pages.GetProp(kBank, id, "LastError");
    EXPECT_EQ(Pages.GetProp(kBank, id, "LastError"), "");
    EXPECT_EQ(Pages.GetProp(kBank, id, "LastErrorCode"), "0");
    // What the page sets afterwards is as for any configuration without a key set.
    Pages.On(kBank, id, "SetExternalCEParamValue", {"Key request time out", "90"});
    EXPECT_EQ(EngineValues(), starts ? EngineMap({{"Key request time out", "90"}}) : EngineMap({}));
    EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "True") << Pages.GetProp(kBank, id, "LastError");
    EXPECT_EQ(Read(File), stored);
    Script("InitCryptoEngine", "7");
    Pages.On(kBank, id, "Release");
    ExpectReads(kBank, "KS", {{"Hash Algorithm", "SHA1"}, {"Key request time out", "120"}});
  }
}

// FreeCryptoEngine clears the working set with its name, and the changes kept for a
// configuration not chosen yet go with it: storing answers True with nothing written, and
// the next start begins from the stored set without the values dropped.
TEST_F(StoredKeySets, FreeCryptoEngineDropsTheChangesKeptWithTheWorkingSet) {
  const std::string stored = "[KS@<https://bank.test>]\nHash Algorithm=SHA1\nKey request time out=120\n";
  const TParams config = {{"Verify certificate on sign", "Yes"}, {"Hash Algorithm", "MD5"}};
  StartWith(stored, "");
  const std::string id = Open(kBank, "KS", config);
  Pages.On(kBank, id, "SetExternalCEParamValue", {"Hash Algorithm", "SHA256"});
  Pages.On(kBank, id, "SetExternalCEParamValue", {"Password", "page secret"});
  Pages.On(kBank, id, "RemoveExternalCEParam", {"Key request time out"});
  EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "False");
  EXPECT_EQ(Pages.GetProp(kBank, id, "LastErrorCode"), kRefusedCode);

  Pages.On(kBank, id, "FreeCryptoEngine");
  EXPECT_EQ(Pages.On(kBank, id, "GetExternalCEParamValue", {"Hash Algorithm"}), "");
  EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "True") << Pages.GetProp(kBank, id, "LastError");
  EXPECT_EQ(Pages.GetProp(kBank, id, "LastErrorCode"), "0");
  EXPECT_EQ(Read(File), stored);

  EXPECT_EQ(Pages.On(kBank, id, "InitCryptoEngine", {"0"}), "True") << Pages.GetProp(kBank, id, "LastError");
  EXPECT_EQ(EngineValues(), EngineMap({config[0], {"Hash Algorithm", "SHA1"}, {"Key request time out", "120"}}));
  EXPECT_EQ(Pages.On(kBank, id, "GetExternalCEParamValue", {"Hash Algorithm"}), "SHA1");
  EXPECT_EQ(Pages.On(kBank, id, "GetExternalCEParamValue", {"Key request time out"}), "120");
  EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "True") << Pages.GetProp(kBank, id, "LastError");
  EXPECT_EQ(Read(File), stored);

  // Freed with its engine running: the next start is the same.
  Pages.On(kBank, id, "FreeCryptoEngine");
  EXPECT_EQ(Pages.On(kBank, id, "InitCryptoEngine", {"0"}), "True") << Pages.GetProp(kBank, id, "LastError");
  EXPECT_EQ(EngineValues(), EngineMap({config[0], {"Hash Algorithm", "SHA1"}, {"Key request time out", "120"}}));
  Pages.On(kBank, id, "Release");
}

// The refusal of a store before the configuration is chosen speaks English when the program
// does.
TEST_F(StoredKeySets, ThePendingRefusalHasItsEnglishTwin) {
  StartWith("", "");
  const std::string id = Open(kBank, "KS", kConfigParams);
  Pages.On(kBank, id, "SetExternalCEParamValue", {"Hash Algorithm", "SHA256"});
  GlobalLocalizator()->SetLanguageID("ENGLISH");
  EXPECT_EQ(Pages.On(kBank, id, "UpdateExternalConfig"), "False");
  GlobalLocalizator()->SetLanguageID("DEFAULT");
  EXPECT_EQ(Pages.GetProp(kBank, id, "LastError"),
            "UpdateExternalConfig stores nothing before the engine's configuration is chosen: start the engine "
            "(InitCryptoEngine) first. The values set before are kept and go to the engine and into its key set "
            "then; the next UpdateExternalConfig stores them.");
  EXPECT_EQ(Pages.GetProp(kBank, id, "LastErrorCode"), kRefusedCode);
  Pages.On(kBank, id, "Release");
}

// Key-set IDs as a configuration's XML gives them (its escapes read first): the one rule
// for what a page stores, for a site and for callers without an Origin alike. A refusal
// names the ID as the user reads it, the characters that show nothing written out, in the
// program's language, and in English when the program speaks English; its code is 100.
TEST_F(StoredKeySets, OneRuleDecidesWhichKeySetIDsAreStored) {
  const std::string separator = "it holds a line or paragraph separator (U+2028, U+2029)";
  const std::string separatorRu = "в идентификаторе есть разделитель строк или абзацев (U+2028, U+2029)";
  const std::string control = "it holds a control character", controlRu = "в идентификаторе есть управляющий символ";
  const std::string lineBreak = "it holds a line break", lineBreakRu = "в идентификаторе есть перевод строки";
  const std::string blank = "it begins or ends with a blank";
  const std::string blankRu = "идентификатор начинается или заканчивается пробельным символом";
  const struct {
    const char* Name;
    std::string Xml;     // the KeySetID attribute as written
    std::string ID;      // as read
    std::string Shown;   // as a refusal names it
    std::string Reason;  // "" when stored
    std::string ReasonRu;
  } cases[] = {
      {"letters, digits, signs", "main-keys_1.2 (old) [x] #;", "main-keys_1.2 (old) [x] #;", "", "", ""},
      {"Cyrillic, blanks and a no-break space inside", "Ключи банка\xC2\xA0 1", "Ключи банка\xC2\xA0 1", "", "", ""},
      {"escaped markup", "a&amp;b&lt;c&gt;&quot;", "a&b<c>\"", "", "", ""},
      {"128 bytes", std::string(128, 'k'), std::string(128, 'k'), "", "", ""},
      {"129 bytes", std::string(129, 'k'), std::string(129, 'k'), "", "a key set ID holds at most 128 bytes",
       "идентификатор может занимать не более 128 байт"},
      {"blanks only", "   ", "   ", "   ", "it is empty", "идентификатор пуст или состоит из одних пробельных символов"},
      {"a trailing blank", "KS ", "KS ", "KS ", blank, blankRu},
      {"a leading blank", " KS", " KS", " KS", blank, blankRu},
      {"a trailing TAB", "KS&#9;", "KS\t", "KS\\u0009", control, controlRu},
      {"a TAB inside", "K&#9;S", "K\tS", "K\\u0009S", control, controlRu},
      {"a line feed", "K&#10;S", "K\nS", "K\\u000AS", lineBreak, lineBreakRu},
      {"a carriage return", "K&#13;S", "K\rS", "K\\u000DS", lineBreak, lineBreakRu},
      {"an escape", "K&#27;S", "K\x1BS", "K\\u001BS", control, controlRu},
      {"DEL", "K&#127;S", "K\x7FS", "K\\u007FS", control, controlRu},
      {"C1 NEL", "K&#133;S", "K\xC2\x85S", "K\\u0085S", control, controlRu},
      {"C1 CSI", "K\xC2\x9BS", "K\xC2\x9BS", "K\\u009BS", control, controlRu},
      {"a line separator", "K&#x2028;S", "K\xE2\x80\xA8S", "K\\u2028S", separator, separatorRu},
      {"a paragraph separator", "K\xE2\x80\xA9S", "K\xE2\x80\xA9S", "K\\u2029S", separator, separatorRu},
      {"the site's mark", "KS@&lt;x", "KS@<x", "KS@<x", "it holds \"@<\", which marks a site's own key set",
       "в идентификаторе есть «@<», которым помечаются собственные наборы ключей сайтов"},
      {"a turned text and a placeholder", "&#x202E;%Reason%&#9;", "\xE2\x80\xAE%Reason%\t",
       "\\u202E%Reason%\\u0009", control, controlRu},
  };
  for (const std::string& origin : {std::string(kBank), std::string()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (origin.empty() ? " without an Origin" : ""));
      StartWith("", "");
      const std::string id = Make(origin, c.Xml, {});
      Pages.On(origin, id, "SetExternalCEParamValue", {"Hash Algorithm", "SHA1"});
      if (c.Reason.empty()) {
        EXPECT_EQ(Pages.On(origin, id, "UpdateExternalConfig"), "True") << Pages.GetProp(origin, id, "LastError");
        EXPECT_EQ(Read(File), "[" + TExternalCryptoParams::SiteSetName(c.ID, origin) + "]\nHash Algorithm=SHA1\n");
        // A removal is never refused.
        Pages.On(origin, id, "ClearExternalCEParams");
        EXPECT_EQ(Pages.On(origin, id, "UpdateExternalConfig"), "True");
        EXPECT_EQ(Read(File), "<none>");
      } else {
        const bool tooLong = c.ID.size() > 128;
        const std::string named = tooLong ? "Key set ID of " + std::to_string(c.ID.size()) + " bytes"
                                          : "Key set ID \"" + c.Shown + "\"";
        const std::string namedRu = tooLong ? "Набор ключей с идентификатором длиной " + std::to_string(c.ID.size()) +
                                                  " байт"
                                            : "Набор ключей «" + c.Shown + "»";
        for (const bool english : {false, true}) {
          SCOPED_TRACE(english ? "in English" : "");
          GlobalLocalizator()->SetLanguageID(english ? "ENGLISH" : "DEFAULT");
          EXPECT_NE(Pages.On(origin, id, "UpdateExternalConfig"), "True");
          EXPECT_EQ(Pages.GetProp(origin, id, "LastError"),
                    english ? named + " cannot be stored in the parameter file: " + c.Reason
                            : namedRu + " нельзя сохранить в файле параметров: " + c.ReasonRu);
          EXPECT_EQ(Pages.GetProp(origin, id, "LastErrorCode"), kRefusedCode);
        }
        GlobalLocalizator()->SetLanguageID("DEFAULT");
        EXPECT_EQ(Read(File), "<none>");
        Pages.On(origin, id, "ClearExternalCEParams");
        EXPECT_EQ(Pages.On(origin, id, "UpdateExternalConfig"), "True");
        EXPECT_EQ(Pages.GetProp(origin, id, "LastErrorCode"), "0");
      }
      Pages.On(origin, id, "Release");
    }
  }
}

// A file written before the bounds, by hand or by an older version, past both of them: it
// loads, and each site's engines read their sets as before; the site's share may shrink,
// and stores of another site are not held back.
TEST_F(StoredKeySets, AFileWrittenPastTheBoundsStillLoadsAndServesItsSets) {
  const std::string longID(200, 'K');
  const std::string big = "[KS@<https://bank2.test>]\nKey request time out=" + std::string(70000, '7') + "\n";
  const std::string odd = "[KS\t@<https://bank2.test:8443>]\nHash Algorithm=MD5\n";
  const std::string longSet = "[" + longID + "@<http://bank2.test>]\nHash Algorithm=SHA256\n";
  StartWith(big + "\n" + odd + "\n" + longSet, "");
  ExpectReads(kBank2, "KS", {{"Key request time out", std::string(70000, '7')}});
  ExpectReads("https://bank2.test:8443", "KS&#9;", {{"Hash Algorithm", "MD5"}});
  ExpectReads("http://bank2.test", longID, {{"Hash Algorithm", "SHA256"}});

  // The bank stores beside it.
  const std::string bank = Make(kBank, "KS", kConfigParams);
  Pages.On(kBank, bank, "SetExternalCEParamValue", {"Hash Algorithm", "SHA1"});
  EXPECT_EQ(Pages.On(kBank, bank, "UpdateExternalConfig"), "True") << Pages.GetProp(kBank, bank, "LastError");
  // Past its share the second site stores no further set; its set may shrink, which makes
  // room again.
  const std::string file = Read(File);
  const std::string more = Make("http://bank2.test:81", "More", kConfigParams);
  Pages.On("http://bank2.test:81", more, "SetExternalCEParamValue", {"Key request time out", "60"});
  EXPECT_NE(Pages.On("http://bank2.test:81", more, "UpdateExternalConfig"), "True");
  EXPECT_EQ(Pages.GetProp("http://bank2.test:81", more, "LastError").rfind("Наборы ключей сайта bank2.test ", 0), 0u);
  EXPECT_EQ(Pages.GetProp("http://bank2.test:81", more, "LastErrorCode"), kRefusedCode);
  EXPECT_EQ(Read(File), file);
  const std::string other = Make(kBank2, "KS", kConfigParams);
  Pages.On(kBank2, other, "SetExternalCEParamValue", {"Key request time out", "60"});
  EXPECT_EQ(Pages.On(kBank2, other, "UpdateExternalConfig"), "True") << Pages.GetProp(kBank2, other, "LastError");
  EXPECT_EQ(Pages.On("http://bank2.test:81", more, "UpdateExternalConfig"), "True");
  EXPECT_EQ(Read(File), "[KS@<https://bank2.test>]\nKey request time out=60\n\n" + odd + "\n" + longSet +
                            "\n[KS@<https://bank.test>]\nHash Algorithm=SHA1\n"
                            "\n[More@<http://bank2.test:81>]\nKey request time out=60\n");
}

}  // namespace
}  // namespace korvel::test

// Key sets that pages store in the external parameter file, through the command entry as
// pages of two sites send their commands: a set stored by one site is not changed by
// another site's page, whose own engine still runs with what it asked for; the owner
// changes and deletes its set; secrets are neither read from the shared sets nor stored
// there, and go only to the page's own engine; the files are the user's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/CrParams.h"
#include "host/U_HostIntf_Objects.h"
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

class StoredKeySets : public CryptoObjectTest {
 protected:
  void SetUp() override {
    CryptoObjectTest::SetUp();
    StartSettingsUnit();
    StartHostIntfObjectsUnit();
    Script("Params", kEngineParams);
    File = GlobalExternalCryptoParams()->GetFileName();
    Owners = GlobalExternalCryptoParams()->GetOwnersFileName();
    RemoveFiles();
  }
  void TearDown() override {
    StopHostIntfObjectsUnit();
    StopSettingsUnit();
    CryptoObjectTest::TearDown();
    RemoveFiles();
  }
  void RemoveFiles() {
    fs::remove(File);
    fs::remove(Owners);
  }
  std::string Read(const std::string& Name) { return fs::exists(Name) ? ReadFile(Name) : "<none>"; }

  // A new object of the page of Origin with one configuration and its engine.
  std::string Make(const std::string& Origin, const std::string& KeySetID, const TParams& Params) {
    const std::string id = Pages.Create(Origin, SignXml(KeySetID, Params));
    EXPECT_EQ(Pages.GetProp(Origin, id, "CryptoConfigsCount"), "1");
    TakeCalls();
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

  TPageCommands Pages;
  std::string File, Owners;
};

TEST_F(StoredKeySets, ASiteCannotChangeTheSetAnotherSiteStored) {
  const TParams own = {{"Verify certificate on sign", "Yes"}, {"Hash Algorithm", "SHA1"}};
  // The bank's page stores its set.
  const std::string bank = Make(kBank, "KS-Bank", own);
  Pages.On(kBank, bank, "SetExternalCEParamValue", {"Key request time out", "120"});
  ASSERT_EQ(Pages.On(kBank, bank, "UpdateExternalConfig"), "True");
  const std::string stored = "[KS-Bank]\nKey request time out=120\n";
  const std::string owners = "[KS-Bank]\nOrigin=https://bank.test\n";
  ASSERT_EQ(Read(File), stored);
  ASSERT_EQ(Read(Owners), owners);

  // Another site's page names the bank's set (in other letter case) in its configuration.
  struct Attempt {
    const char* Name;
    std::vector<std::tuple<std::string, std::string, int>> Sets;  // name, value, engine index
    bool Clear;
  } const attempts[] = {
      {"weaker checks", {{"Verify certificate on sign", "No", kVerify}, {"Hash Algorithm", "MD5", kHash}}, false},
      {"deleting the set", {}, true},
      {"only a parameter the set lacks", {{"Last operation key time out", "1", kLastTimeOut}}, false},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.Name);
    const std::string other = Make(kBank2, "ks-bank", {});
    EXPECT_EQ(Pages.On(kBank2, other, "GetExternalCEParamValue", {"Key request time out"}), "120");
    if (a.Clear) Pages.On(kBank2, other, "ClearExternalCEParams");
    for (const auto& [name, value, index] : a.Sets) Pages.On(kBank2, other, "SetExternalCEParamValue", {name, value});
    // Its own engine runs with what it asked for.
    const auto live = EngineValues();
    for (const auto& [name, value, index] : a.Sets) EXPECT_EQ(live.at(index), value) << name;
    EXPECT_EQ(Pages.On(kBank2, other, "UpdateExternalConfig"), "False");
    EXPECT_EQ(Pages.GetProp(kBank2, other, "LastError"),
              "UpdateExternalConfig: key set \"KS-Bank\" was stored by another site and is not changed.");
    EXPECT_EQ(Read(File), stored);
    EXPECT_EQ(Read(Owners), owners);
    // Its working set and its engine keep what the page gave them.
    for (const auto& [name, value, index] : a.Sets)
      EXPECT_EQ(Pages.On(kBank2, other, "GetExternalCEParamValue", {name}), value) << name;
    EXPECT_TRUE(EngineValues().empty());
    Pages.On(kBank2, other, "Release");

    // The bank's next engine runs with its own configuration and its stored set.
    const std::string next = Make(kBank, "KS-Bank", own);
    const auto values = EngineValues();
    EXPECT_EQ(values.at(kVerify), "Yes");
    EXPECT_EQ(values.at(kHash), "SHA1");
    EXPECT_EQ(values.at(kTimeOut), "120");
    EXPECT_EQ(Pages.GetProp(kBank, next, "UsedExternalCryptoParams"), "1");
    Pages.On(kBank, next, "Release");
  }

  // The owner changes its set and deletes it; the ID stays its own.
  Pages.On(kBank, bank, "SetExternalCEParamValue", {"Hash Algorithm", "SHA256"});
  EXPECT_EQ(Pages.On(kBank, bank, "UpdateExternalConfig"), "True");
  EXPECT_EQ(Read(File), "[KS-Bank]\nKey request time out=120\nHash Algorithm=SHA256\n");
  Pages.On(kBank, bank, "ClearExternalCEParams");
  EXPECT_EQ(Pages.On(kBank, bank, "UpdateExternalConfig"), "True");
  EXPECT_EQ(Read(File), "<none>");
  EXPECT_EQ(Read(Owners), owners);
  const std::string late = Make(kBank2, "KS-Bank", {});
  Pages.On(kBank2, late, "SetExternalCEParamValue", {"Verify certificate on sign", "No"});
  EXPECT_EQ(Pages.On(kBank2, late, "UpdateExternalConfig"), "False");
  EXPECT_EQ(Read(File), "<none>");
}

TEST_F(StoredKeySets, SecretsStayWhereTheyAreAndGoOnlyToThePagesOwnEngine) {
  // A set written before any site stored it, readable by all, with the user's password.
  const std::string oldPassword = "Старый пароль; #1=[x]";
  fs::create_directories(fs::path(File).parent_path());
  WriteFile(File, "[KS-Old]\nKey request time out=90\nPassword=" + oldPassword + "\n");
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

  // The old set's password stays as it was; no page secret is in the file.
  const std::string file = Read(File);
  EXPECT_EQ(file, "[KS-Old]\nPassword=" + oldPassword + "\nKey request time out=100\n");
  EXPECT_EQ(file.find("page "), std::string::npos);
  EXPECT_EQ(Read(Owners), "[KS-Old]\nOrigin=https://bank.test\n");
  EXPECT_EQ(Mode(File), "600");
  EXPECT_EQ(Mode(Owners), "600");

  // The next engine of that set gets the file's password, not the page's.
  const std::string next = Make(kBank, "KS-Old", {});
  const auto values = EngineValues();
  EXPECT_EQ(values.at(kPassword), oldPassword);
  EXPECT_EQ(values.count(kPin), 0u);
  EXPECT_EQ(values.at(kTimeOut), "100");
  EXPECT_EQ(Pages.On(kBank, next, "GetExternalCEParamValue", {"Password"}), "");
}

}  // namespace
}  // namespace korvel::test

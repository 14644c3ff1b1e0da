// A key set one bank's pages stored, named by a second trusted site's page: the second
// site's UpdateExternalConfig answers False and writes nothing, its own engine runs with
// what its page asked for, and the first bank's next engine of signcore's CryptoAPI engine
// still checks certificates and digests with SHA1, as its configuration and its stored set
// say. Commands come through the command entry with each page's Origin.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ProgramUnits.h"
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

class StoredKeySetsThroughObject : public CryptoObjectTest {
 protected:
  void SetUp() override {
    StartUnitsAsTheProgramDoes(Dir / "capi");
    StartObjectUnits();
    StartSettingsUnit();
    StartHostIntfObjectsUnit();
    File = GlobalExternalCryptoParams()->GetFileName();
    Owners = GlobalExternalCryptoParams()->GetOwnersFileName();
  }
  void TearDown() override {
    StopHostIntfObjectsUnit();
    StopSettingsUnit();
    CryptoObjectTest::TearDown();
    fs::remove(File);
    fs::remove(Owners);
    unsetenv("KORVEL_CAPI_HOME");
  }
  std::string Read(const std::string& Name) { return fs::exists(Name) ? ReadFile(Name) : "<none>"; }

  // A new object of the page of Origin with a configuration of the CryptoAPI engine under
  // the key set KeySetID, and its engine.
  std::string Make(const std::string& Origin, const std::string& KeySetID, const std::string& Params) {
    const std::string id = Pages.Create(Origin, R"(<Signs><Sign UID="" Engine="Ms Crypto API 2.0" KeySetID=")" +
                                                    KeySetID + R"("><Params>)" + Params + "</Params></Sign></Signs>");
    EXPECT_EQ(Pages.GetProp(Origin, id, "CryptoConfigsCount"), "1");
    EXPECT_EQ(Pages.On(Origin, id, "InitCryptoEngine", {"0"}), "True") << Pages.GetProp(Origin, id, "LastError");
    return id;
  }
  std::string Engine(const std::string& Origin, const std::string& ID, const std::string& Name) {
    return Pages.On(Origin, ID, "GetCurrentCEParamValue", {Name});
  }

  TTempDir Dir;
  TPageCommands Pages;
  std::string File, Owners;
};

TEST_F(StoredKeySetsThroughObject, AnotherSitesPageDoesNotWeakenTheBanksEngines) {
  const std::string bankParams = R"(<Param Name="Verify certificate on sign" Value="Yes"/>)"
                                 R"(<Param Name="Hash Algorithm" Value="SHA1"/>)";
  const std::string bank = Make(kBank, "KS-Bank", bankParams);
  Pages.On(kBank, bank, "SetExternalCEParamValue", {"Key request time out", "120"});
  ASSERT_EQ(Pages.On(kBank, bank, "UpdateExternalConfig"), "True");
  const std::string stored = Read(File);
  ASSERT_EQ(stored, "[KS-Bank]\nKey request time out=120\n");

  // The second site's page names the bank's set and asks for weaker checks.
  const std::string other = Make(kBank2, "KS-Bank", "");
  EXPECT_EQ(Engine(kBank2, other, "Key request time out"), "120");
  Pages.On(kBank2, other, "SetExternalCEParamValue", {"Verify certificate on sign", "No"});
  Pages.On(kBank2, other, "SetExternalCEParamValue", {"Hash Algorithm", "MD5"});
  EXPECT_EQ(Pages.On(kBank2, other, "UpdateExternalConfig"), "False");
  EXPECT_EQ(Pages.GetProp(kBank2, other, "LastError"),
            "UpdateExternalConfig: key set \"KS-Bank\" was stored by another site and is not changed.");
  EXPECT_EQ(Read(File), stored);
  EXPECT_EQ(Read(Owners), "[KS-Bank]\nOrigin=https://bank.test\n");
  // Its own engine keeps what its page asked for.
  EXPECT_EQ(Engine(kBank2, other, "Verify certificate on sign"), "No");
  EXPECT_EQ(Engine(kBank2, other, "Hash Algorithm"), "MD5");

  // The bank's next engine: its configuration's values and its own stored set.
  const std::string next = Make(kBank, "KS-Bank", bankParams);
  EXPECT_EQ(Engine(kBank, next, "Verify certificate on sign"), "Yes");
  EXPECT_EQ(Engine(kBank, next, "Hash Algorithm"), "SHA1");
  EXPECT_EQ(Engine(kBank, next, "Key request time out"), "120");

  // Without the bank's store first, the set would have been the second site's to take:
  // a set nobody stored yet goes to the first site that stores it.
  const std::string fresh = Make(kBank2, "KS-Fresh", "");
  Pages.On(kBank2, fresh, "SetExternalCEParamValue", {"Hash Algorithm", "MD5"});
  EXPECT_EQ(Pages.On(kBank2, fresh, "UpdateExternalConfig"), "True");
  const std::string bankLate = Make(kBank, "KS-Fresh", bankParams);
  EXPECT_EQ(Engine(kBank, bankLate, "Hash Algorithm"), "MD5");
  Pages.On(kBank, bankLate, "SetExternalCEParamValue", {"Hash Algorithm", "SHA1"});
  EXPECT_EQ(Pages.On(kBank, bankLate, "UpdateExternalConfig"), "False");
}

}  // namespace
}  // namespace korvel::test

// A key set one bank's pages stored, named by a second trusted site's page that asks for
// weaker checks and stores them: the second site gets a set of its own, and the bank's next
// engine of signcore's CryptoAPI engine still checks certificates and digests with SHA1, as
// its configuration and its stored set say; when the bank removes its set, its engines run
// with its configuration alone. Commands come through the command entry with each page's
// Origin.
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
  }
  void TearDown() override {
    StopHostIntfObjectsUnit();
    StopSettingsUnit();
    CryptoObjectTest::TearDown();
    fs::remove(File);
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
  std::string File;
};

TEST_F(StoredKeySetsThroughObject, AnotherSitesPageDoesNotWeakenTheBanksEngines) {
  const std::string bankParams = R"(<Param Name="Verify certificate on sign" Value="Yes"/>)"
                                 R"(<Param Name="Hash Algorithm" Value="SHA1"/>)";
  // The second site stores its weaker set first, then the bank its own.
  const std::string other = Make(kBank2, "KS-Bank", "");
  Pages.On(kBank2, other, "SetExternalCEParamValue", {"Verify certificate on sign", "No"});
  Pages.On(kBank2, other, "SetExternalCEParamValue", {"Hash Algorithm", "MD5"});
  EXPECT_EQ(Pages.On(kBank2, other, "UpdateExternalConfig"), "True");
  const std::string otherSet = "[KS-Bank@<https://bank2.test>]\nVerify certificate on sign=No\nHash Algorithm=MD5\n";
  EXPECT_EQ(Read(File), otherSet);
  EXPECT_EQ(Engine(kBank2, other, "Verify certificate on sign"), "No");
  EXPECT_EQ(Engine(kBank2, other, "Hash Algorithm"), "MD5");

  const std::string bank = Make(kBank, "KS-Bank", bankParams);
  EXPECT_EQ(Engine(kBank, bank, "Verify certificate on sign"), "Yes");
  EXPECT_EQ(Engine(kBank, bank, "Hash Algorithm"), "SHA1");
  EXPECT_EQ(Pages.GetProp(kBank, bank, "UsedExternalCryptoParams"), "0");
  EXPECT_EQ(Pages.On(kBank, bank, "GetExternalCEParamValue", {"Hash Algorithm"}), "");
  Pages.On(kBank, bank, "SetExternalCEParamValue", {"Key request time out", "120"});
  ASSERT_EQ(Pages.On(kBank, bank, "UpdateExternalConfig"), "True");
  EXPECT_EQ(Read(File), otherSet + "\n[KS-Bank@<https://bank.test>]\nKey request time out=120\n");

  // Each site's next engine runs with its own set.
  const std::string next = Make(kBank, "KS-Bank", bankParams);
  EXPECT_EQ(Engine(kBank, next, "Verify certificate on sign"), "Yes");
  EXPECT_EQ(Engine(kBank, next, "Hash Algorithm"), "SHA1");
  EXPECT_EQ(Engine(kBank, next, "Key request time out"), "120");
  EXPECT_EQ(Pages.GetProp(kBank, next, "UsedExternalCryptoParams"), "1");
  const std::string otherNext = Make(kBank2, "KS-Bank", bankParams);
  EXPECT_EQ(Engine(kBank2, otherNext, "Verify certificate on sign"), "No");
  EXPECT_EQ(Engine(kBank2, otherNext, "Hash Algorithm"), "MD5");
  EXPECT_NE(Engine(kBank2, otherNext, "Key request time out"), "120");

  // The bank removes its set; the second site's stays.
  Pages.On(kBank, next, "ClearExternalCEParams");
  EXPECT_EQ(Pages.On(kBank, next, "UpdateExternalConfig"), "True");
  EXPECT_EQ(Read(File), otherSet);
  const std::string last = Make(kBank, "KS-Bank", bankParams);
  EXPECT_EQ(Engine(kBank, last, "Verify certificate on sign"), "Yes");
  EXPECT_EQ(Engine(kBank, last, "Hash Algorithm"), "SHA1");
  EXPECT_EQ(Pages.GetProp(kBank, last, "UsedExternalCryptoParams"), "0");
}

}  // namespace
}  // namespace korvel::test

// Sign configurations read from XML text, files and HTTP URLs: every field of a "Sign"
// element with the value unescaping, the S and DemoSign rules, replacement of the list by
// a new document, failures that empty it, and copies made with Assign.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SignsTestUtil.h"
#include "crypto/SignCfg.h"

namespace korvel::test {
namespace {

// Collects the UID of each configuration by index from 0 to Count() - 1, so an empty list gives an
// empty vector and a whole list can be compared in one expectation.
std::vector<std::string> UIDs(const TSignConfigsContainer& container) {
  std::vector<std::string> uids;
  for (int32_t i = 0; i < container.SignsConfigs().Count(); ++i)
    uids.push_back(container.SignsConfigs().GetItem(i)->UID);
  return uids;
}

// Renders each parameter as "Name=Value" in the order List() gives them, so both duplicate names
// and their order show up in a single comparison.
std::vector<std::string> ParamsText(const TCryptoParams& params) {
  std::vector<std::string> lines;
  for (const auto& p : params.List()) lines.push_back(p.Name + "=" + p.Value);
  return lines;
}

// The shared container has a null owner and ShowErrors turned off before any test calls SetConfig,
// so the tests read failures back through GetLastErrorMessage.
class SignConfigTest : public ::testing::Test {
 protected:
  SignConfigTest() { container.ShowErrors = false; }
  TSignConfigsContainer container{nullptr};
};

TEST_F(SignConfigTest, FixtureFillsEveryFieldOfTheFirstSignsElement) {
  container.SetConfig(ReadFile(FixturePath("SignConfigs.xml")));
  ASSERT_EQ(container.GetLastErrorMessage(), "");
  // The fixture holds a second "Signs" element; a count of 4 shows that only the first element's
  // Sign children are read.
  ASSERT_EQ(container.SignsConfigs().Count(), 4);  // the second "Signs" element is not read

  const TSignConfig& c = *container.SignsConfigs().GetItem(0);
  EXPECT_EQ(c.Owner(), &container);
  EXPECT_EQ(c.SignNumber, 1);
  EXPECT_TRUE(c.S);
  EXPECT_EQ(c.DisplayName, "Иванов & Co <Main>");
  EXPECT_EQ(c.UID, "user#01");
  EXPECT_EQ(c.ProfileID, "P-7");
  EXPECT_EQ(c.KeySetID, "KS%main");
  EXPECT_EQ(c.DeviceID, "Rutoken 2");
  EXPECT_EQ(c.LibID, "CryptoPro CSP/1.1");
  EXPECT_EQ(c.SignMethodID, "GOST 34.10-2012");
  EXPECT_FALSE(c.DemoSign);
  EXPECT_EQ(c.Organization, "ООО \"Ромашка\" 100%");
  // Duplicates are kept in document order; escaped line breaks come back.
  EXPECT_EQ(ParamsText(c.Params),
            (std::vector<std::string>{"Container=\\\\.\\Aktiv\\key#1", "PIN=\r\n", "container=second"}));
  EXPECT_EQ(c.CaCerts, (std::vector<std::string>{"CA-1", "CA-2"}));
  EXPECT_EQ(c.AbCerts, (std::vector<std::string>{"AB-1", ""}));
  // The length-taking std::string constructor is needed here: built from the literal alone, the
  // string would stop at the embedded zero byte and hold only 4 bytes.
  EXPECT_EQ(c.SelfCert, std::string("\x30\x82\x01\x0a\xff\x00", 6));
}

TEST_F(SignConfigTest, SignNumberSAndDemoSignRules) {
  const std::string xml = ReadFile(FixturePath("SignConfigs.xml"));
  struct TExpected {
    int32_t SignNumber;
    bool S;
    bool DemoSignWithoutDemoMode;
    bool DemoSignInDemoMode;
  };
  // Each row gives SignNumber, S, and DemoSign with demo mode off and then on. For example, row 3
  // has DemoSign="yes", which gives false without demo mode and true with it, because it follows
  // the owner.
  const TExpected expected[] = {
      {1, true, false, false},  // S="1" on number 1; DemoSign="false"
      {2, false, true, true},   // S="1" on number 2 is ignored; DemoSign="-1"
      {-1, false, false, true}, // no number; DemoSign="yes" keeps the owner's demo mode
      {-1, false, true, true},  // "abc" is no number; DemoSign="TRUE"
  };
  // A fresh container is made for each mode, and SetDemoMode is called before SetConfig, so the
  // configurations are read under that mode.
  for (const bool demoMode : {false, true}) {
    SCOPED_TRACE(demoMode ? "demo mode" : "no demo mode");
    TSignConfigsContainer signs(nullptr);
    signs.SetDemoMode(demoMode);
    signs.SetConfig(xml);
    ASSERT_EQ(signs.SignsConfigs().Count(), 4);
    for (int32_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const TSignConfig& c = *signs.SignsConfigs().GetItem(i);
      EXPECT_EQ(c.SignNumber, expected[i].SignNumber);
      EXPECT_EQ(c.S, expected[i].S);
      EXPECT_EQ(c.DemoSign, demoMode ? expected[i].DemoSignInDemoMode : expected[i].DemoSignWithoutDemoMode);
    }
  }
  // Only the exact text "1" sets S.
  container.SetConfig(R"(<Signs><Sign SignNumber="1" S="true"/><Sign SignNumber="1" S="1"/></Signs>)");
  // S="true" is not the exact text "1", so it leaves S false even though the sign number is 1.
  EXPECT_FALSE(container.SignsConfigs().GetItem(0)->S);
  EXPECT_TRUE(container.SignsConfigs().GetItem(1)->S);
}

TEST_F(SignConfigTest, FileAndUrlSourcesGiveTheSameList) {
  const std::string xml = ReadFile(FixturePath("SignConfigs.xml"));
  TTempDir dir;
  const std::string file = dir / "signs.xml";
  WriteFile(file, xml);
  TLoopbackHttp server(xml, "200 OK", "text/xml");
  const std::string sources[] = {file, "file://" + file, server.URL("/signs.xml")};
  for (const auto& source : sources) {
    SCOPED_TRACE(source);
    TSignConfigsContainer signs(nullptr);
    signs.ShowErrors = false;
    signs.SetConfig(source);
    EXPECT_EQ(signs.GetLastErrorMessage(), "");
    EXPECT_EQ(signs.GetSourceName(), source);
    EXPECT_EQ(UIDs(signs), (std::vector<std::string>{"user#01", "demo", "", ""}));
    EXPECT_EQ(signs.SignsConfigs().GetItem(0)->Organization, "ООО \"Ромашка\" 100%");
  }
}

TEST_F(SignConfigTest, EachDocumentReplacesTheListAndAFailureEmptiesIt) {
  const std::string two = R"(<Signs><Sign UID="a"/><Sign UID="b"/></Signs>)";
  // The steps run in order on one container, and each step's expected list depends on the list the
  // previous step left. two.substr(0, size - 8) drops the closing "</Signs>" (8 characters) so
  // that a third Sign can be appended.
  const struct {
    const char* Name;
    std::string Text;
    std::vector<std::string> UIDs;
    bool Fails;
  } steps[] = {
      {"two configurations", two, {"a", "b"}, false},
      {"no Signs element keeps the list", "<Other><Sign UID=\"x\"/></Other>", {"a", "b"}, false},
      {"Signs deeper in the document", "<R><X><Signs><Sign UID=\"c\"/></Signs></X></R>", {"c"}, false},
      {"Signs without Sign empties the list", "<Signs/>", {}, false},
      {"certificate on one line", two.substr(0, two.size() - 8) + "<Sign UID=\"d\"><CaCerts><CaCert>Q0EtMQ==</CaCert>"
                                                                   "</CaCerts></Sign></Signs>",
       {"a", "b", "d"}, false},
      {"certificate split over two lines", two.substr(0, two.size() - 8) +
                                               "<Sign UID=\"d\"><CaCerts><CaCert>Q0Et\nMQ==</CaCert></CaCerts>"
                                               "</Sign></Signs>",
       {}, true},
      {"not Base64 in SelfCert", "<Signs><Sign UID=\"e\"><SelfCert>**</SelfCert></Sign></Signs>", {}, true},
      {"loads again after a failure", two, {"a", "b"}, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Name);
    // The last error is cleared before each step, so a message seen afterwards can only come from
    // that step's SetConfig.
    container.ClearLastError();
    container.SetConfig(step.Text);
    EXPECT_EQ(UIDs(container), step.UIDs);
    EXPECT_EQ(!container.GetLastErrorMessage().empty(), step.Fails) << container.GetLastErrorMessage();
  }
}

TEST_F(SignConfigTest, CopiesAreIndependentOfTheList) {
  container.SetDemoMode(true);
  container.SetConfig(ReadFile(FixturePath("SignConfigs.xml")));
  ASSERT_EQ(container.SignsConfigs().Count(), 4);
  const TSignConfig& source = *container.SignsConfigs().GetItem(0);

  TSignConfig copy(nullptr);
  copy.Assign(&source);
  // Emptying the list after Assign shows that the copy holds its own values and does not depend on
  // the configuration it was copied from.
  container.SetConfig("<Signs/>");  // the list's configurations are gone, the copy stays
  EXPECT_EQ(container.SignsConfigs().Count(), 0);
  EXPECT_EQ(copy.SignNumber, 1);
  EXPECT_EQ(copy.UID, "user#01");
  EXPECT_EQ(copy.LibID, "CryptoPro CSP/1.1");
  EXPECT_EQ(copy.DisplayName, "Иванов & Co <Main>");
  EXPECT_TRUE(copy.S);
  EXPECT_EQ(copy.ProfileID, "P-7");
  EXPECT_EQ(copy.Organization, "ООО \"Ромашка\" 100%");
  EXPECT_EQ(copy.KeySetID, "KS%main");
  EXPECT_EQ(copy.DeviceID, "Rutoken 2");
  // The source row has DemoSign="false", and the copy keeps that value even though the container
  // is in demo mode.
  EXPECT_FALSE(copy.DemoSign);
  EXPECT_EQ(copy.Params.Count(), 3);
  EXPECT_EQ(copy.CaCerts.size(), 2u);
  EXPECT_EQ(copy.AbCerts.size(), 2u);
  EXPECT_EQ(copy.SelfCert.size(), 6u);

  // The common part copies only what every engine understands.
  TCommonSignConfig common(nullptr);
  common.Assign(&copy);
  EXPECT_EQ(common.UID, "user#01");
  TSignConfig fromCommon(nullptr);
  fromCommon.KeySetID = "kept";
  // The common part carries no KeySetID, so assigning from it leaves "kept" in place while UID is
  // copied over.
  fromCommon.Assign(&common);
  EXPECT_EQ(fromCommon.UID, "user#01");
  EXPECT_EQ(fromCommon.KeySetID, "kept");

  // Assigning nothing clears, except the sign number; DemoSign follows the owner's mode.
  TSignConfigsContainer demoOwner(nullptr);
  demoOwner.SetDemoMode(true);
  TSignConfig owned(&demoOwner);
  owned.Assign(&copy);
  EXPECT_FALSE(owned.DemoSign);
  // Assigning null resets the fields but keeps SignNumber at 1. DemoSign then becomes true from
  // demoOwner's demo mode, not from the false value it had just been given.
  owned.Assign(nullptr);
  EXPECT_EQ(owned.SignNumber, 1);
  EXPECT_EQ(owned.UID, "");
  EXPECT_FALSE(owned.S);
  EXPECT_EQ(owned.Params.Count(), 0);
  EXPECT_TRUE(owned.CaCerts.empty());
  EXPECT_EQ(owned.SelfCert, "");
  EXPECT_TRUE(owned.DemoSign);
}

}  // namespace
}  // namespace korvel::test

// The demo engine's fixed answers: signing with "DemoSign" + UID, verification against that
// text, its error texts, parameters and lengths, the engine life cycle, and the base
// behaviour of the operations it does not implement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/CryptoConnector.h"
#include "crypto/DemoConnector.h"

namespace korvel::test {
namespace {

class DemoConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records every function name the connector looks up; the announcement test compares these
    // with the operations it called.
    connector.OnGetFunction = [this](TCryptoConnector*, const std::string& n) { lookups.push_back(n); };
    // Records the operations announced just before they run.
    connector.OnBeforeCall = [this](TCryptoConnector*, const std::string& n) { notices.push_back(n); };
  }
  // A new engine with that UID.
  TCryptoEngine Engine(const std::string& uid) {
    const TCryptoEngine E = connector.InitCryptoEngine(kDemoSignLibID);
    // The engine handle is a pointer to TDemoCryptoEngine; the UID set here is appended to
    // "DemoSign" in signatures and drives the length answers.
    reinterpret_cast<TDemoCryptoEngine*>(E)->UID = uid;
    return E;
  }
  // Without an owner, each engine works with the demo engine's own five parameters.
  TDemoConnector connector{nullptr};
  std::vector<std::string> lookups, notices;
};

TEST_F(DemoConnectorTest, SignsWithItsTextAndAsksForTheSizeFirst) {
  const TCryptoEngine E = Engine("A");
  // "DemoSign" has 8 characters, plus 1 for UID "A", giving 9.
  EXPECT_EQ(connector.GetMaxSignatureLength(E), 9);
  EXPECT_EQ(connector.GetMaxUIDLength(E), 1);

  void* buf = nullptr;
  int32_t size = 0;
  // A null buffer is rejected with the required size written back, so callers ask for the size
  // first.
  EXPECT_EQ(connector.SignData(E, "ignored", 7, buf, size, ""), kDemoWrongSignLength);
  EXPECT_EQ(size, 9);
  // The buffer is 4 bytes too large and filled with '#', which shows that exactly 9 bytes are
  // written.
  std::vector<char> sign(static_cast<size_t>(size) + 4, '#');
  buf = sign.data();
  size = static_cast<int32_t>(sign.size());
  EXPECT_EQ(connector.SignData(E, nullptr, 0, buf, size, ""), 0);
  EXPECT_EQ(size, 9);
  EXPECT_EQ(std::string(sign.data(), sign.size()), "DemoSignA####");  // no terminator written
  size = 8;
  // A buffer one byte short is rejected and size is set back to 9.
  EXPECT_EQ(connector.SignData(E, nullptr, 0, buf, size, ""), kDemoWrongSignLength);
  EXPECT_EQ(size, 9);

  // Cyrillic UIDs: the signature is UTF-8 bytes, lengths count characters where they are texts.
  const TCryptoEngine R = Engine("Иван");
  // "Иван" is 4 characters but 8 UTF-8 bytes, so the signature takes 8 + 8 = 16 bytes.
  EXPECT_EQ(connector.GetMaxSignatureLength(R), 16);
  EXPECT_EQ(connector.GetMaxUIDLength(R), 4);
  std::string uid;
  EXPECT_EQ(connector.GetCurrentUserUID(R, uid), 0);
  EXPECT_EQ(uid, "Иван");
}

TEST_F(DemoConnectorTest, VerifiesAgainstItsText) {
  const TCryptoEngine E = Engine("User7");
  const struct {
    const char* Name;
    TCryptoEngine Engine;
    const char* Sign;
    int32_t Result;
  } cases[] = {
      {"same text", E, "DemoSignUser7", 0},
      {"other letter case", E, "demosignUSER7", 0},
      {"one byte more", E, "DemoSignUser7!", kDemoWrongSignLength},
      {"shorter", E, "DemoSign", kDemoWrongSignLength},
      {"same length other text", E, "DemoSignUser8", kDemoSignMismatch},
      {"no signature", E, nullptr, kDemoWrongSignLength},
      {"no engine", 0, "DemoSignUser7", kDemoNotInitialized},
      {"foreign handle", E + 8, "DemoSignUser7", kDemoNotInitialized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string uid = "before";
    // 13 is the length of "DemoSignUser7", so the null-signature case fails on the missing pointer
    // and not on the size.
    const auto size = c.Sign ? static_cast<int32_t>(std::strlen(c.Sign)) : 13;
    EXPECT_EQ(connector.VerifyData(c.Engine, "data", 4, c.Sign, size, uid), c.Result);
    // The UID is written only when verification succeeds.
    EXPECT_EQ(uid, c.Result == 0 ? "User7" : "before");
  }
}

TEST_F(DemoConnectorTest, FixedAnswers) {
  const TCryptoEngine E = Engine("U");
  int32_t size = 55, type = 3;
  std::string info = "old", uid;
  EXPECT_EQ(connector.ClearCash(E), 0);
  EXPECT_EQ(connector.Import(E, 99, 7, nullptr, 0), 0);
  EXPECT_EQ(connector.ExportObject(E, 67, nullptr, 0, 0, nullptr, size), 0);
  // ExportObject does nothing and reports an empty result through size.
  EXPECT_EQ(size, 0);
  EXPECT_EQ(connector.GetCryptoEngineTypes(0), "DemoSign");
  // Only index 0 names a type.
  EXPECT_EQ(connector.GetCryptoEngineTypes(1), "");
  EXPECT_EQ(connector.GetCryptoEngineType(E), "DemoSign");
  EXPECT_EQ(connector.GetCryptoEngineType(0), "");
  EXPECT_EQ(connector.GetEngineTypeName(E), "DemoSign");
  EXPECT_EQ(connector.GetMaxCryptoEngineTypeLength(), 8);
  EXPECT_EQ(connector.GetMaxErrorStringLength(E), 2048);
  EXPECT_EQ(connector.GetParamInfo(E, 1, type, info), 0);
  EXPECT_EQ(info, "");
  // GetParamInfo clears the info text but leaves type unchanged.
  EXPECT_EQ(type, 3);
  EXPECT_EQ(connector.SetPasswordRequestFunc(E, nullptr), 0);
  EXPECT_EQ(connector.SetTMRequestFunc(E, nullptr), 0);
  EXPECT_NO_THROW(connector.SetRootPath(E, "/x"));
  EXPECT_NO_THROW(connector.SetRemoteGeneratePath(E, "/x"));
  EXPECT_EQ(connector.GetCurrentUserUID(0, uid), kDemoNotInitialized);
  EXPECT_EQ(connector.GetMaxSignatureLength(0), 0);
  EXPECT_EQ(connector.GetMaxUIDLength(0), 0);

  const struct {
    int32_t Code;
    const char* Text;
  } errors[] = {
      {-12, "Not correct sign data on verify!"},
      {-11, "Wrong buffer length for sign data!"},
      {-10, "Crypto engine not initialized!"},
      {5, "Wrong error code: 5"},
      {0, "Wrong error code: 0"},
  };
  // Codes other than -12, -11 and -10 are reported as "Wrong error code: " followed by the number.
  for (const auto& e : errors) EXPECT_EQ(connector.GetCryptoErrorString(E, e.Code), e.Text);
}

TEST_F(DemoConnectorTest, ParametersOfANewEngine) {
  const TCryptoEngine E = Engine("");
  EXPECT_EQ(connector.GetCryptoParamNumber(E), 5);
  // Each parameter starts with its own name as its value.
  EXPECT_EQ(connector.GetCryptoParamsText(E),
            "NewKeyRequest=NewKeyRequest\r\nTokenID=TokenID\r\nTokensInfo=TokensInfo\r\n"
            "KeyDeviceInfo=KeyDeviceInfo\r\nCheckedUID=CheckedUID\r\n");
  EXPECT_EQ(connector.GetMaxCryptoParamNameLength(E), 14);
  EXPECT_EQ(connector.GetMaxCryptoParamValueLength(E), 14);
  EXPECT_EQ(connector.SetCryptoParamValue(E, 1, "Токен-2"), 0);
  // An index out of range, or no engine at all, is ignored and still returns 0.
  EXPECT_EQ(connector.SetCryptoParamValue(E, 5, "out of range"), 0);
  EXPECT_EQ(connector.SetCryptoParamValue(0, 1, "no engine"), 0);
  EXPECT_EQ(connector.GetCryptoParamValue(E, 1), "Токен-2");
  EXPECT_EQ(connector.GetCryptoParamName(E, 5), "");
  EXPECT_EQ(connector.GetCryptoParamName(E, -1), "");
  EXPECT_EQ(connector.GetCryptoParamName(0, 0), "");
  EXPECT_EQ(connector.GetCryptoParamNumber(0), 0);
  EXPECT_EQ(connector.GetMaxCryptoParamNameLength(0), 0);
  // Lookup by name starts at index 1.
  EXPECT_EQ(connector.IndexOfCryptoParam(E, "newkeyrequest"), -1);
  EXPECT_EQ(connector.IndexOfCryptoParam(E, "tokenid"), 1);
  // The upper-case name reaches CheckedUID at index 4.
  connector.SetCryptoParamByName(E, "CHECKEDUID", "uid-1");
  EXPECT_EQ(connector.GetCryptoParamValue(E, 4), "uid-1");
}

TEST_F(DemoConnectorTest, EnginesLiveUntilDone) {
  const TCryptoEngine E = connector.InitCryptoProvider(kDemoSignLibID, nullptr, false);
  ASSERT_NE(E, 0u);
  const TCryptoEngine F = Engine("F");
  EXPECT_EQ(connector.Engines.size(), 2u);
  EXPECT_EQ(connector.DoneCryptoEngine(0), 0);
  EXPECT_EQ(connector.DoneCryptoEngine(E), 0);
  // E was already removed, so a second Done returns -1 while F stays usable.
  EXPECT_EQ(connector.DoneCryptoEngine(E), -1);
  EXPECT_EQ(connector.Engines.size(), 1u);
  EXPECT_EQ(connector.GetCryptoEngineType(F), "DemoSign");
}

TEST_F(DemoConnectorTest, AnnouncesEveryOperationAndRealizesNoOtherFunction) {
  const TCryptoEngine E = Engine("U");
  lookups.clear();
  notices.clear();
  std::string uid;
  int32_t size = 0;
  void* buf = nullptr;
  connector.Import(E, 1, 0, nullptr, 0);
  connector.ExportObject(E, 1, nullptr, 0, 0, nullptr, size);
  connector.GetCurrentUserUID(E, uid);
  connector.SignData(E, nullptr, 0, buf, size, "");
  connector.VerifyData(E, nullptr, 0, nullptr, 0, uid);
  connector.ClearCash(E);
  const std::vector<std::string> five = {"Import", "ExportObject", "GetCurrentUserUID", "SignData", "VerifyData"};
  EXPECT_EQ(notices, five);
  std::vector<std::string> all = five;
  all.push_back("ClearCash");
  // ClearCash is looked up but not announced, so it appears only in lookups.
  EXPECT_EQ(lookups, all);

  try {
    int32_t n = 0;
    connector.EncodeData(E, nullptr, n, "");
    FAIL();
  } catch (const ECryptoConnector& e) {
    // An operation the demo engine does not implement raises ECryptoConnector, naming both the
    // function and the class.
    EXPECT_STREQ(e.what(), "Function EncodeData not realized in object TDemoConnector");
  }
  EXPECT_THROW(connector.HashData(E, nullptr, 0, 0, nullptr, size), ECryptoConnector);
  EXPECT_THROW(connector.CheckEngineCompatibles("DemoSign", "DemoSign"), ECryptoConnector);
}

TEST_F(DemoConnectorTest, ClassAnswersOnlyItsOwnLibID) {
  const TCryptoConnectorClass& cls = TDemoConnector::Class();
  EXPECT_EQ(cls.ClassName(), "TDemoConnector");
  EXPECT_EQ(cls.GetRealLibID("DemoSign"), "DemoSign");
  // The class matches its LibID with case; verification, by contrast, compares signatures without
  // regard to case.
  EXPECT_EQ(cls.GetRealLibID("demosign"), "");
  EXPECT_TRUE(cls.SupportsLibID("DemoSign"));
  EXPECT_EQ(cls.GetLibIDByIndex(0), "DemoSign");
  EXPECT_EQ(cls.GetLibIDByIndex(1), "");
  std::vector<std::string> list;
  EXPECT_TRUE(cls.GetEngineTypesList(list));
  EXPECT_EQ(list, std::vector<std::string>{"DemoSign"});
  auto made = cls.Create(nullptr);
  EXPECT_EQ(made->ClassName(), "TDemoConnector");
  // Create gives a new connector whose class is the very same object.
  EXPECT_EQ(&made->ConnectorClass(), &cls);
}

}  // namespace
}  // namespace korvel::test

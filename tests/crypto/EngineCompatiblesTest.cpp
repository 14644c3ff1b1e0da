// CheckEngineCompatibles asked before any engine exists: the global library connector
// answers with the library's result, or fails with an exception when the library is
// missing or the connector's unit has ended.
#include <gtest/gtest.h>

#include <string>

#include "support/CryptoTestUtil.h"
#include "crypto/CryptoConnector.h"
#include "crypto/Qn_CrLibCnctr.h"

namespace korvel::test {
namespace {

class EngineCompatiblesTest : public CryptoUnitsTest {
 protected:
  // Each case starts and ends the units itself.
  void SetUp() override {}
  void TearDown() override {}
};

TEST_F(EngineCompatiblesTest, GlobalConnectorAnswersOrFailsCleanly) {
  for (const bool withKeyforge : {true, false}) {
    SCOPED_TRACE(withKeyforge ? "scripted keyforge" : "keyforge missing");
    StartUnits(withKeyforge);
    if (withKeyforge) {
      Script("CheckEngineCompatibles", "7");
      EXPECT_EQ(GlobalCheckEngineCompatibles("Ms Crypto API 2.0", "Тип 2"), 7);
      EXPECT_NE(TakeCalls().find("CheckEngineCompatibles(\"Ms Crypto API 2.0\",\"Тип 2\")"), std::string::npos);
    } else {
      EXPECT_THROW(GlobalCheckEngineCompatibles("A", "B"), EExtLibError);
    }
    CryptoUnitsTest::TearDown();
    FDouble = nullptr;
    FMissingDir.clear();
    // After the unit's end there is no connector to ask.
    EXPECT_THROW(GlobalCheckEngineCompatibles("A", "B"), ECryptoConnector);
  }
}

}  // namespace
}  // namespace korvel::test

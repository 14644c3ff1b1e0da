// The units' start and stop: the test program starts them once, as the library does at
// load; a second start changes nothing and a stop is undone by the next start.
#include <gtest/gtest.h>

#include "engine/engines/EngineUnits.h"

using namespace korvel::signcore;

TEST(EngineUnits, StartedForTheProgramAndRestartable) {
  EXPECT_TRUE(EngineUnitsStarted());
  StartEngineUnits();
  EXPECT_TRUE(EngineUnitsStarted());
  StopEngineUnits();
  EXPECT_FALSE(EngineUnitsStarted());
  StopEngineUnits();
  EXPECT_FALSE(EngineUnitsStarted());
  StartEngineUnits();
  EXPECT_TRUE(EngineUnitsStarted());
}

// The account of the data live objects keep between commands, in process: commands run
// through WS_InternalExecute with the admission the server gives them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/U_HostIntf_Objects.h"
#include "objects/U_Settings.h"
#include "support/CommandTestSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

uint64_t InUse() { return WSObjects()->KeptDataAccount()->load(); }

struct TRun {
  bool Ok = false;       // a reply was made
  bool Refused = false;  // the admission refused the command
  std::string Reply;
};

// Runs the command as the server does: admitted when room for it fits the limit.
TRun Execute(const std::string& Text) {
  TRun r;
  r.Ok = WS_InternalExecute(Text, r.Reply, {}, [&](const TwsCommand& Command) {
    r.Refused = !ReserveCommandKeptData(Command, Text.size());
    return !r.Refused;
  });
  return r;
}

std::string SetCaption(const std::string& ID, const std::string& Caption) {
  return R"({"ID":")" + ID + R"(","Plugin":"TestScript","Method":"SetProperty","Params":[{"Caption":")" + Caption +
         R"("}]})";
}

std::string Caption(const std::string& ID) {
  TRun r = Execute(R"({"ID":")" + ID + R"(","Method":"GetProperty","Params":[{"Caption":""}]})");
  EXPECT_TRUE(r.Ok);
  return r.Ok ? nlohmann::json::parse(r.Reply).at("Result").get<std::string>() : std::string();
}

TwsPluginObjectRef ObjectOf(const TRun& Made) {
  TGUID guid{};
  EXPECT_TRUE(Made.Ok);
  if (!Made.Ok || !TryStringToGUID(nlohmann::json::parse(Made.Reply).at("ID").get<std::string>(), guid)) return nullptr;
  return FindPluginObject(guid);
}

uint64_t Growth(const std::string& Text) {
  TwsCommand command(nullptr);
  EXPECT_TRUE(command.Parse(Text));
  return CommandKeptDataGrowth(command, Text.size());
}

class KeptDataAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCommandLayer();
    FSaved = HostSettings()->KeptDataBudget();
    FBase = InUse();
  }
  void TearDown() override { HostSettings()->SetKeptDataBudget(FSaved); }

  uint64_t FSaved = 0, FBase = 0;
};

// What an object keeps is counted after each command in place of what it kept before; a
// command that fails leaves nothing of its room behind; the object's end takes its share
// out of the account.
TEST_F(KeptDataAccount, CountsWhatObjectsKeepAfterEachCommand) {
  const std::string big(200000, 'x');
  TwsPluginObjectRef object = ObjectOf(Execute(SetCaption("", big)));
  ASSERT_TRUE(object);
  const std::string id = GUIDToString(object->PluginObject()->GUID());
  const uint64_t share = object->KeptDataBytes();
  EXPECT_GE(share, big.size());
  EXPECT_LE(share, Growth(SetCaption("", big)));
  EXPECT_EQ(InUse(), FBase + share);

  ASSERT_TRUE(Execute(SetCaption(id, "short")).Ok);
  EXPECT_LT(object->KeptDataBytes(), share - big.size() / 2);
  EXPECT_EQ(InUse(), FBase + object->KeptDataBytes());
  EXPECT_TRUE(Execute(R"({"ID":")" + id + R"(","Method":"Fail","Params":[{"a":")" + big + R"("}]})").Ok);
  EXPECT_EQ(InUse(), FBase + object->KeptDataBytes());

  ASSERT_TRUE(Execute(R"({"ID":")" + id + R"(","Method":"Release","Params":[]})").Ok);
  EXPECT_GT(InUse(), FBase);  // the test still holds the object
  object.reset();
  EXPECT_EQ(InUse(), FBase);
}

// A command whose room would pass the limit by one byte is refused before it runs: the
// object keeps its value and the account is as before. At the limit exactly it runs; a
// release gives room back for the next one. A release itself is never refused.
TEST_F(KeptDataAccount, CommandOneByteOverTheLimitRunsNothing) {
  TwsPluginObjectRef first = ObjectOf(Execute(SetCaption("", std::string(300000, 'a'))));
  TwsPluginObjectRef second = ObjectOf(Execute(SetCaption("", "b")));
  ASSERT_TRUE(first && second);
  const std::string firstID = GUIDToString(first->PluginObject()->GUID());
  const std::string secondID = GUIDToString(second->PluginObject()->GUID());
  first.reset();
  const std::string set = SetCaption(secondID, std::string(100000, 'c'));
  const uint64_t before = InUse();

  HostSettings()->SetKeptDataBudget(before + Growth(set) - 1);
  TRun refused = Execute(set);
  EXPECT_FALSE(refused.Ok);
  EXPECT_TRUE(refused.Refused);
  EXPECT_EQ(InUse(), before);
  EXPECT_EQ(Caption(secondID), "b");

  HostSettings()->SetKeptDataBudget(before + Growth(set));
  TRun admitted = Execute(set);
  EXPECT_TRUE(admitted.Ok);
  EXPECT_FALSE(admitted.Refused);
  EXPECT_EQ(Caption(secondID), std::string(100000, 'c'));

  // A new object does not fit; a release runs and makes room for it.
  const std::string create = SetCaption("", "new");
  HostSettings()->SetKeptDataBudget(InUse() + Growth(create) - 1);
  EXPECT_TRUE(Execute(create).Refused);
  TRun released = Execute(R"({"ID":")" + firstID + R"(","Method":"Release","Params":[]})");
  EXPECT_TRUE(released.Ok);
  EXPECT_FALSE(released.Refused);
  TwsPluginObjectRef made = ObjectOf(Execute(create));
  ASSERT_TRUE(made);
  EXPECT_EQ(Caption(GUIDToString(made->PluginObject()->GUID())), "new");
  for (const TwsPluginObjectRef& o : {made, second})
    Execute(R"({"ID":")" + GUIDToString(o->PluginObject()->GUID()) + R"(","Method":"Release","Params":[]})");
}

// A property read takes no room of its own: with the limit at what the objects keep, a page
// still reads its data back, and what the read leaves kept is counted after it as ever.
TEST_F(KeptDataAccount, ReadsBackItsDataAtTheLimit) {
  const std::string big(300000, 'r');
  TwsPluginObjectRef object = ObjectOf(Execute(SetCaption("", big)));
  ASSERT_TRUE(object);
  const std::string id = GUIDToString(object->PluginObject()->GUID());
  HostSettings()->SetKeptDataBudget(InUse());
  EXPECT_EQ(Caption(id), big);
  EXPECT_EQ(InUse(), FBase + object->KeptDataBytes());
  EXPECT_TRUE(Execute(R"({"ID":")" + id + R"(","Method":"Release","Params":[]})").Ok);
}

}  // namespace

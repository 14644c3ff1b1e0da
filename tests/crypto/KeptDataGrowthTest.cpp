// What the crypto-provider object keeps after a command, counted as the command layer
// counts it, stays within the room the command's admission took for it, for each kind of
// command that leaves a page's data in the object.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/U_HostIntf_Objects.h"
#include "objects/U_Settings.h"
#include "support/CryptoObjectTestUtil.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Configurations holding the given number of empty elements at the deepest level a
// document may nest (256).
std::string DeepLeaves(int Leaves) {
  std::string xml = "<Signs>";
  for (int i = 2; i < 256; ++i) xml += "<e>";
  for (int i = 0; i < Leaves; ++i) xml += "<a/>";
  for (int i = 2; i < 256; ++i) xml += "</e>";
  return xml + "</Signs>";
}

class KeptDataGrowth : public CryptoObjectCommandsTest {
 protected:

  static uint64_t InUse() { return WSObjects()->KeptDataAccount()->load(); }

  // Runs the command as the server runs it (admitted with room for what it may keep);
  // answers the reply, with the room its admission took in Reserved.
  static std::string Execute(const std::string& ID, const std::string& Method,
                             const std::vector<std::pair<std::string, std::string>>& Params, uint64_t& Reserved) {
    nlohmann::json params = nlohmann::json::array();
    for (const auto& [name, value] : Params) params.push_back({{name, value}});
    const std::string text = nlohmann::json{{"ID", ID}, {"Plugin", "ZIZazovaVurevaRazazari"}, {"Method", Method},
                                            {"Params", params}}
                                 .dump();
    std::string reply;
    Reserved = 0;
    EXPECT_TRUE(WS_InternalExecute(text, reply, {}, [&](const TwsCommand& Command) {
      Reserved = CommandKeptDataGrowth(Command, text.size());
      return ReserveCommandKeptData(Command, text.size());
    })) << Method;
    return reply;
  }
};

TEST_F(KeptDataGrowth, WhatACommandLeavesStaysWithinItsRoom) {
  constexpr size_t kSize = 300000;
  const std::string bytes(kSize, '\x07'), text(kSize, 'u');
  std::string signs = "<Signs>";
  for (int i = 0; i < 20000; ++i) signs += "<Sign/>";
  signs += "</Signs>";
  // Empty elements as deep as a document may nest: each is kept as a line of 510 blanks.
  const std::string deep = DeepLeaves(20000);
  struct Case {
    const char* Name;
    const char* Method;
    std::vector<std::pair<std::string, std::string>> Params;
    uint64_t AtLeast;  // the least the count grows by, less what it replaces (a short text)
  } const cases[] = {
      {"UTF-16 data of a text", "SetProperty", {{"UnicodeCurrentData", text}}, 2 * kSize},
      {"data set as Base64", "SetProperty", {{"MimeCurrentData", B64(bytes)}}, 0},
      {"a signature removed from data", "RemoveSignFromMimeData", {{"p0", B64(bytes)}}, 0},
      {"signature set as Base64", "SetProperty", {{"MimeSignData", B64(bytes)}}, kSize},
      {"a user ID", "SetProperty", {{"CurrentUID", text}}, 0},
      {"a refused key folder quoted by the error", "SetProperty", {{"CryptoPath", "/" + text}}, kSize},
      {"a salt", "SetProperty", {{"Salt", text}}, kSize},
      {"a parameter of the page's set", "SetExternalCEParamValue", {{"p0", "Hash Algorithm"}, {"p1", text}}, kSize},
      {"a signing", "Sign", {{"p0", B64(bytes)}}, 0},
      {"many small configurations", "SetProperty", {{"XMLCryptoParamsData", signs}}, 20000 * 800},
      // Replaces the configurations: checked for what it keeps below.
      {"elements nested as deep as allowed", "SetProperty", {{"XMLCryptoParamsData", deep}}, 0},
  };
  uint64_t reserved = 0;
  const std::string id = nlohmann::json::parse(Execute("", "SetProperty", {{"AskQuestionOnSign", "0"}}, reserved))
                             .at("ID")
                             .get<std::string>();
  Execute(id, "SetProperty",
          {{"XMLCryptoParamsData", R"(<Signs><Sign UID="USER1" Engine="Alpha" DemoSign="1"/></Signs>)"}}, reserved);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint64_t before = InUse();
    Execute(id, c.Method, c.Params, reserved);
    const uint64_t after = InUse();
    EXPECT_LE(after, before + reserved);
    if (c.AtLeast > 0) {
      EXPECT_GE(after + 1024, before + c.AtLeast);
    }
  }
  EXPECT_GE(InUse(), 20000u * 510);
  Execute(id, "Release", {}, reserved);
  EXPECT_EQ(reserved, 0u);
}

// The crypto parameters' text is kept written with indentation, so its size is known only
// once the document is read: its room is taken at its measured size before it is written.
// With one byte less room than the command and its text need, the text is not written, the
// document is dropped as unreadable and nothing more is kept; with that byte it loads.
TEST_F(KeptDataGrowth, TheIndentedTextTakesItsRoomBeforeItIsWritten) {
  const std::string deep = DeepLeaves(4000);
  const uint64_t saved = HostSettings()->KeptDataBudget();
  uint64_t reserved = 0;
  const std::string id = nlohmann::json::parse(Execute("", "SetProperty", {{"AskQuestionOnSign", "0"}}, reserved))
                             .at("ID")
                             .get<std::string>();
  auto text = [&] {
    return nlohmann::json::parse(Execute(id, "GetProperty", {{"XMLCryptoParamsData", ""}}, reserved))
        .at("Result")
        .get<std::string>();
  };
  Execute(id, "SetProperty", {{"XMLCryptoParamsData", deep}}, reserved);
  const size_t textSize = text().size();
  ASSERT_GT(textSize, 4000u * 510);
  const std::string small = R"(<Signs><Sign UID="USER1" Engine="Alpha" DemoSign="1"/></Signs>)";
  Execute(id, "SetProperty", {{"XMLCryptoParamsData", small}}, reserved);
  ASSERT_FALSE(text().empty());

  const uint64_t before = InUse();
  const std::string command = nlohmann::json{{"ID", id},
                                             {"Plugin", "ZIZazovaVurevaRazazari"},
                                             {"Method", "SetProperty"},
                                             {"Params", {{{"XMLCryptoParamsData", deep}}}}}
                                  .dump();
  TwsCommand parsed(nullptr);
  ASSERT_TRUE(parsed.Parse(command));
  const uint64_t growth = CommandKeptDataGrowth(parsed, command.size());
  HostSettings()->SetKeptDataBudget(before + growth + textSize - 1);
  Execute(id, "SetProperty", {{"XMLCryptoParamsData", deep}}, reserved);
  EXPECT_EQ(reserved, growth);
  EXPECT_LE(InUse(), before);
  EXPECT_TRUE(text().empty());
  // The page reads why in LastError.
  const std::string error = nlohmann::json::parse(Execute(id, "GetProperty", {{"LastError", ""}}, reserved))
                                .at("Result")
                                .get<std::string>();
  EXPECT_NE(error.find("does not fit the room left for the data of live objects"), std::string::npos) << error;

  HostSettings()->SetKeptDataBudget(InUse() + growth + textSize);
  Execute(id, "SetProperty", {{"XMLCryptoParamsData", deep}}, reserved);
  EXPECT_EQ(text().size(), textSize);
  EXPECT_GE(InUse(), before + textSize);
  HostSettings()->SetKeptDataBudget(saved);
  Execute(id, "Release", {}, reserved);
}

}  // namespace

// The JSON command protocol over real HTTP on loopback: creating, reading, writing,
// calling and releasing live objects, every malformed form, a release and a stop while a
// method runs on the object, and the in-process commands.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "support/CommandTestSupport.h"
#include "host/U_HostIntf_Objects.h"
#include "host/U_PluginJSON.h"
#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"
#include "objects/U_ThreadDialogs.h"
#include "support/ScriptedDialogs.h"

using namespace korvel;
using namespace korvel::test;

namespace {

const std::regex kGuid("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t pos; (pos = text.find(what)) != std::string::npos;) text.replace(pos, what.size(), with);
  return text;
}

// Creates a test object with Caption set; answers its GUID.
std::string CreateObject(uint16_t port, const std::string& caption = "start") {
  HttpReply r = PostCommand(port, R"({"ID":"","Plugin":"TestScript","Method":"SetProperty","Params":[{"Caption":")" +
                                      caption + R"("}]})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  return nlohmann::json::parse(r.Body).at("ID").get<std::string>();
}

class CommandProtocol : public ::testing::Test {
 protected:
  RunningHost FHost;
};

TEST_F(CommandProtocol, CommandsOnLiveObjects) {
  const uint16_t port = FHost.Port();
  const std::string id = CreateObject(port);
  ASSERT_TRUE(std::regex_match(id, kGuid)) << id;
  const std::string version = nlohmann::json::parse(
      PostCommand(port, R"({"ID":"","Plugin":"testscript","Method":"GetProperty","Params":[{"Version":""}]})").Body)
                                  .at("Result");

  struct Case {
    const char* Name;
    std::string Command;   // $ID: the GUID of the object made above
    std::string Reply;     // the whole reply text expected; $ID as above
  };
  const Case cases[] = {
      {"new object answers its Version", R"({"ID":"","Plugin":"TestScript","Method":"GetProperty","Params":[{"Version":""}]})",
       R"({"ID":"$NEW","Plugin":"TestScript","Method":"GetProperty","Result":")" + version + R"("})"},
      {"found object reads its property", R"({"ID":"$ID","Method":"GetProperty","Params":[{"Caption":""}]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"GetProperty","Result":"start"})"},
      {"GUID in lower case finds the object", R"({"ID":"$LOWER","Method":"GetProperty","Params":[{"Count":""}]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"GetProperty","Result":"0"})"},
      {"two-member element is name=value whatever the member names",
       R"({"ID":"$ID","Method":"SetProperty","Params":[{"name":"Count","value":"21"}]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"SetProperty","Result":""})"},
      {"method reads the written property", R"({"ID":"$ID","Method":"twice","Params":[]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"twice","Result":"42"})"},
      {"argument keeps everything after the first =", R"({"ID":"$ID","Method":"Echo","Params":[{"data":"a=b"}]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"Echo","Result":"a=b"})"},
      {"arguments in order", R"({"ID":"$ID","Method":"Join","Params":[{"a":"1"},{"x":"n","y":"2"},{"b":""}]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"Join","Result":"1|2|"})"},
      {"Boolean result", R"({"ID":"$ID","Method":"IsEmpty","Params":[{"a":""}]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"IsEmpty","Result":"True"})"},
      {"Boolean property reads as a number", R"({"ID":"$ID","Method":"GetProperty","Params":[{"Flag":""}]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"GetProperty","Result":"0"})"},
      {"quote, slash and Cyrillic escaped", R"({"ID":"$ID","Method":"Echo","Params":[{"t":"say \"ж\" a/b\\c\n"}]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"Echo","Result":"say \"\u0436\" a\/b\\c\n"})"},
      {"percent sign in the method echoed", R"({"ID":"$ID","Method":"Ec%sho%d","Params":[]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"Ec%sho%d","Result":""})"},
      {"release in lower case is a method", R"({"ID":"$ID","Method":"release","Params":[]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"release","Result":""})"},
      {"failing method answers 200 with the result it had", R"({"ID":"$ID","Method":"Fail","Params":[]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"Fail","Result":"False"})"},
      {"GetProperty without params", R"({"ID":"$ID","Method":"GetProperty","Params":[]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"GetProperty","Result":""})"},
      {"unknown property read", R"({"ID":"$ID","Method":"GetProperty","Params":[{"Nope":""}]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"GetProperty","Result":""})"},
      {"the object is still there", R"({"ID":"$ID","Method":"LastErrorMessage","Params":[]})", ""},
      {"Release", R"({"ID":"$ID","Method":"Release","Params":[]})",
       R"({"ID":"$ID","Plugin":"TwsPluginObject","Method":"Release","Result":""})"},
  };
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    HttpReply r = PostCommand(port, Replace(Replace(c.Command, "$ID", id), "$LOWER", lower));
    ASSERT_EQ(r.Status, 200) << r.Body;
    if (c.Reply.empty()) continue;
    std::string expected = Replace(c.Reply, "$ID", id);
    if (expected.find("$NEW") != std::string::npos) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.Body, m, kGuid));
      EXPECT_NE(m.str(), id);
      expected = Replace(expected, "$NEW", m.str());
    }
    EXPECT_EQ(r.Body, expected);
  }
  // The released object is gone for every later command.
  for (const char* method : {"GetProperty", "Release", "Echo"}) {
    HttpReply r = PostCommand(port, R"({"ID":")" + id + R"(","Method":")" + method + R"(","Params":[{"Caption":""}]})");
    EXPECT_EQ(r.Status, 500) << method;
    EXPECT_EQ(r.Body, "");
  }
}

TEST_F(CommandProtocol, MalformedCommandsAnswer500WithoutBody) {
  const uint16_t port = FHost.Port();
  const std::string id = CreateObject(port);
  const size_t live = WSObjects()->ObjectList().Count();
  const char* const cases[] = {
      "",
      "not json",
      "[1,2]",
      "\"text\"",
      R"({"ID":"$ID","Method":"Echo","Params":[})",
      R"({"ID":"$ID","Params":[]})",
      R"({"ID":"$ID","Method":"","Params":[]})",
      R"({"ID":"$ID","Method":null,"Params":[]})",
      R"({"ID":"$ID","Method":"Echo"})",
      R"({"ID":"$ID","Method":"Echo","Params":{"a":"b"}})",
      R"({"ID":"$ID","Method":"Echo","Params":"a=b"})",
      R"({"ID":"$ID","Method":"Echo","Params":[{"a":"1","b":"2","c":"3"}]})",
      R"({"ID":"$ID","Method":"Echo","Params":[{}]})",
      R"({"ID":"$ID","Method":"Echo","Params":["a=b"]})",
      R"({"ID":"$ID","Method":"Echo","Params":[{"a":null}]})",
      R"({"ID":null,"Plugin":"TestScript","Method":"Echo","Params":[]})",
      R"({"id":"$ID","Method":"Echo","Params":[]})",
      R"({"ID":"","Plugin":"NoSuchClass","Method":"Echo","Params":[]})",
      R"({"ID":"","Method":"Echo","Params":[]})",
      R"({"ID":"not a guid","Plugin":"Unknown","Method":"Echo","Params":[]})",
      R"({"ID":"{00000000-0000-0000-0000-000000000000}","Plugin":"TestScript","Method":"Echo","Params":[]})",
      R"({"ID":"{12345678-1234-1234-1234-123456789ABC}","Method":"Echo","Params":[]})",
      R"({"ID":"$ID","Method":"GetProperty","Params":[{"Caption":""}],"Plugin":5,"x":[)",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    HttpReply r = PostCommand(port, Replace(c, "$ID", id));
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(r.Body, "");
  }
  EXPECT_EQ(WSObjects()->ObjectList().Count(), live);
  // An unknown object ID is reported to the user.
  EXPECT_NE(ShownErrorBoxes().find("Not found registered Korvel object with ID: NoSuchClass"), std::string::npos);
  // A missing ID with a registered Plugin still creates.
  EXPECT_EQ(PostCommand(port, R"({"Plugin":"TestScript","Method":"Echo","Params":[]})").Status, 200);
}

// A release, or a stop of the host, while a method runs on the object: the method keeps
// its object and ends normally; the object goes when the method is done.
TEST(CommandLifetime, ObjectOutlivesReleaseAndStopWhileAMethodRuns) {
  for (const bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "stop" : "release");
    RunningHost host;
    const uint16_t port = host.Port();
    const int before = LiveTestObjects();
    const std::string id = CreateObject(port, "kept");
    SlowGate().Reset();
    HttpReply slow;
    std::thread caller([&] { slow = PostCommand(port, R"({"ID":")" + id + R"(","Method":"Slow","Params":[]})"); });
    SlowGate().WaitEntered();
    if (byStop) {
      host.Host().Stop();
    } else {
      HttpReply released = PostCommand(port, R"({"ID":")" + id + R"(","Method":"Release","Params":[]})");
      EXPECT_EQ(released.Status, 200);
      // Gone from the registry at once, though the method still runs.
      EXPECT_EQ(PostCommand(port, R"({"ID":")" + id + R"(","Method":"Echo","Params":[]})").Status, 500);
    }
    EXPECT_EQ(LiveTestObjects(), before + 1);
    SlowGate().Open();
    caller.join();
    host.Host().ServerThreads()->CleanupServerThreads();
    if (!byStop) {
      EXPECT_EQ(slow.Status, 200);
      EXPECT_NE(slow.Body.find(R"("Result":"slow:kept")"), std::string::npos) << slow.Body;
    }
    EXPECT_EQ(LiveTestObjects(), before);
  }
}

// Commands on one object run one after the other: a command that arrives while a method
// runs waits for it and never sees the method's inner state.
TEST(CommandLifetime, CommandsOnOneObjectAreSerialised) {
  RunningHost host;
  const uint16_t port = host.Port();
  const std::string id = CreateObject(port);
  const std::string other = CreateObject(port);
  SlowGate().Reset();
  HttpReply slow, probe;
  std::thread caller([&] { slow = PostCommand(port, R"({"ID":")" + id + R"(","Method":"Slow","Params":[]})"); });
  SlowGate().WaitEntered();
  // Another object answers while the first is busy.
  EXPECT_EQ(PostCommand(port, R"({"ID":")" + other + R"(","Method":"Echo","Params":[{"a":"x"}]})").Status, 200);
  std::thread prober([&] { probe = PostCommand(port, R"({"ID":")" + id + R"(","Method":"InSlow","Params":[]})"); });
  SlowGate().Open();
  caller.join();
  prober.join();
  EXPECT_EQ(slow.Status, 200);
  EXPECT_NE(probe.Body.find(R"("Result":"False")"), std::string::npos) << probe.Body;
}

// A command whose object is held by another command (here one that waits for a dialog)
// gives up after the busy time-out with 500 and no body, through the usual error path, and
// its connection thread is free again while the dialog is still open.
TEST(CommandLifetime, CommandOnAnObjectHeldByADialogGivesUpAsBusy) {
  RunningHost host;
  const uint16_t port = host.Port();
  const std::string id = CreateObject(port, "held");
  test::TScriptedMainThread main;
  test::TScriptedDialogs dialogs;
  SetMainThreadExecutor(&main);
  SetDialogBackend(&dialogs);
  SetObjectBusyTimeout(std::chrono::milliseconds(100));
  const std::string echo = R"({"ID":")" + id + R"(","Method":"Echo","Params":[{"a":"x"}]})";
  HttpReply second;
  bool secondInsideDialog = false;
  // Runs on the main thread while the first command's dialog is open.
  dialogs.WhileOpen = [&](const test::TDialogRecord&) {
    second = PostCommand(port, echo);
    secondInsideDialog = true;
  };
  dialogs.Answer({test::TDialogKind::SelectDirectory, "Where to?", mrCancel, false});
  HttpReply first;
  std::atomic<bool> firstDone{false};
  std::thread caller([&] {
    first = PostCommand(port, R"({"ID":")" + id + R"(","Method":"ChooseDirectory","Params":[{"Caption":"Where to?"},{"Path":""}]})");
    firstDone = true;
  });
  main.RunUntil([&] { return firstDone.load(); });
  caller.join();
  SetObjectBusyTimeout(cObjectBusyTimeout);
  SetDialogBackend(nullptr);
  SetMainThreadExecutor(nullptr);

  EXPECT_TRUE(secondInsideDialog);
  EXPECT_EQ(second.Status, 500);
  EXPECT_EQ(second.Body, "");
  EXPECT_EQ(first.Status, 200);
  EXPECT_NE(first.Body.find(R"("Result":"False")"), std::string::npos) << first.Body;
  EXPECT_TRUE(dialogs.Failures().empty());
  // Once the first command is done the object answers again.
  EXPECT_EQ(PostCommand(port, echo).Status, 200);
}

TEST(InProcessCommands, CommandTextAndRoundTrip) {
  TPluginCommand command("TestScript", "", {"a=b", "c", "d=e=f"}, "Join");
  EXPECT_EQ(command.AsJSONString(),
            R"({"ID":"","Plugin":"TestScript","Method":"Join","Params":[{"a":"b"},{"c":""},{"d":"e=f"}]})");

  RunningHost host;
  std::string result, id;
  ASSERT_TRUE(RunPluginCommand("TestScript", "Join", {"a=b", "c", "d=e=f"}, result, id));
  EXPECT_EQ(result, "b||e=f");
  EXPECT_TRUE(std::regex_match(id, kGuid)) << id;
  // The ID finds the same object again.
  std::string again = id;
  ASSERT_TRUE(RunPluginCommand("", "SetProperty", {"Caption=x"}, result, again));
  EXPECT_EQ(again, id);
  // A failing command leaves the outputs as they were.
  std::string unchanged = "keep", badID = "{12345678-1234-1234-1234-123456789ABC}";
  EXPECT_FALSE(RunPluginCommand("", "Echo", {}, unchanged, badID));
  EXPECT_EQ(unchanged, "keep");
  EXPECT_EQ(badID, "{12345678-1234-1234-1234-123456789ABC}");
}

TEST(InProcessCommands, AntifrodInfoReleasesItsToolsObject) {
  RunningHost host;
  const size_t live = WSObjects()->ObjectList().Count();
  const int objects = LiveTestObjects();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetAntifrodInfo(), "report \"ok\"");
  EXPECT_EQ(WSObjects()->ObjectList().Count(), live);
  EXPECT_EQ(LiveTestObjects(), objects);
}

// Command and reply texts reach the log with secrets masked, and whole only at Debug.
TEST(InProcessCommands, CommandTextsForTheLog) {
  StartCommandLayer();
  const std::string command = R"({"ID":"","Plugin":"TestScript","Method":"Login","Params":[{"PIN":"1234"},{"name":"Password","value":"s3cret"}]})";
  auto settings = HostSettings();
  const TLogLevel level = settings->LogLevel();
  settings->SetLogLevel(ltDetails);
  EXPECT_EQ(CommandTextForLog(command), "(" + std::to_string(command.size()) + " bytes)");
  settings->SetLogLevel(ltDebug);
  const std::string logged = CommandTextForLog(command);
  settings->SetLogLevel(level);
  EXPECT_NE(logged.find("\"Method\":\"Login\""), std::string::npos) << logged;
  EXPECT_EQ(logged.find("1234"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
}

// A page that never releases its objects reaches the live-object limit: creation answers
// 500 (the error is traced) until an object is released.
TEST_F(CommandProtocol, LiveObjectsAreCapped) {
  const uint16_t port = FHost.Port();
  auto settings = HostSettings();
  const uint32_t limit = settings->MaxLiveObjects();
  settings->SetMaxLiveObjects(static_cast<uint32_t>(WSObjects()->ObjectList().Count()) + 2);
  const std::string first = CreateObject(port);
  CreateObject(port);
  const std::string create = R"({"ID":"","Plugin":"TestScript","Method":"Echo","Params":[{"a":"x"}]})";
  HttpReply refused = PostCommand(port, create);
  EXPECT_EQ(refused.Status, 500);
  EXPECT_EQ(refused.Body, "");
  // Commands on live objects still run; after a release a new object can be made.
  EXPECT_EQ(PostCommand(port, R"({"ID":")" + first + R"(","Method":"Echo","Params":[]})").Status, 200);
  EXPECT_EQ(PostCommand(port, R"({"ID":")" + first + R"(","Method":"Release","Params":[]})").Status, 200);
  EXPECT_EQ(PostCommand(port, create).Status, 200);
  EXPECT_EQ(PostCommand(port, create).Status, 500);
  settings->SetMaxLiveObjects(limit);
}

// A command of method "M" on an object up to the opening of its "Params" array.
const std::string kParamsHead = R"({"ID":"{00000000-0000-0000-0000-000000000001}","Method":"M","Params":[)";

}  // namespace

// A command text handed over is used up for its one large value, which becomes its line in
// the text's own buffer; escaped, several or small values are read as from a kept text.
TEST(CommandParse, LargeValuesReadTheSameFromAHandedOverText) {
  const std::string big(100000, 'Q');
  const std::string head = kParamsHead;
  struct Case {
    const char* Name;
    std::string Params;
    std::vector<std::string> Lines;
  } cases[] = {
      {"one plain value", R"({"Data":")" + big + R"("})", {"Data=" + big}},
      {"escaped value", R"({"Data":"\"\/\u0041)" + big + R"("})", {"Data=\"/A" + big}},
      {"two members", R"({"n":"Data","v":")" + big + R"("})", {"Data=" + big}},
      {"two large values", R"({"a":")" + big + R"("},{"b":")" + big + R"("})", {"a=" + big, "b=" + big}},
      {"small values", R"({"x":"1"},{"y":"2"})", {"x=1", "y=2"}},
  };
  for (const auto& c : cases) {
    const std::string text = head + c.Params + "]}";
    TwsCommand kept(nullptr), handed(nullptr);
    ASSERT_TRUE(kept.Parse(text)) << c.Name;
    std::string moved = text;
    ASSERT_TRUE(handed.Parse(std::move(moved))) << c.Name;
    EXPECT_EQ(kept.Params, c.Lines) << c.Name;
    EXPECT_EQ(handed.Lines(), c.Lines) << c.Name;
    EXPECT_EQ(handed.Method, "M");
  }
  TwsCommand broken(nullptr);
  std::string control = head + R"({"Data":")" + big + "\x01" + R"("}]})";
  EXPECT_THROW(broken.Parse(std::move(control)), Exception);
}

// The longest large value of a command handed over is read in the text's own buffer
// wherever it stands in Params (the value taken lies in the buffer the text had, not only
// equal to it); every other value, large ones too, is copied out of the text first.
TEST(CommandParse, TheLongestLargeValueIsReadInPlaceWhereverItStands) {
  const std::string big(200000, 'Q'), large(70000, 'S');
  const std::string head = kParamsHead;
  struct Case {
    const char* Name;
    std::string Params;
    std::vector<std::string> Lines;
    size_t InPlace;  // the line made in the text's buffer
  } cases[] = {
      {"first", R"({"p0":")" + big + R"("},{"p1":"sig"},{"p2":"0"})", {"p0=" + big, "p1=sig", "p2=0"}, 0},
      {"middle", R"({"a":1},{"n":"Data","v":")" + big + R"("},{"b":true})", {"a=1", "Data=" + big, "b=True"}, 1},
      {"last", R"({"a":"x"},{"Sign":")" + big + R"("})", {"a=x", "Sign=" + big}, 1},
      {"several large, the longest first", R"({"Data":")" + big + R"("},{"Sign":")" + large + R"("},{"c":")" + large +
           R"("})", {"Data=" + big, "Sign=" + large, "c=" + large}, 0},
      {"several large, the longest last", R"({"Sign":")" + large + R"("},{"Data":")" + big + R"("})",
       {"Sign=" + large, "Data=" + big}, 1},
      {"escaped, first", R"({"Data":"\"\/\u0041\uD83D\uDE00)" + big + R"(\n"},{"Sign":")" + large + R"("})",
       {"Data=\"/A\xF0\x9F\x98\x80" + big + "\n", "Sign=" + large}, 0},
      {"the name of two members", R"({"n":")" + big + R"(","v":"1.5"},{"z":"0"})", {big + "=1.5", "z=0"}, 0},
  };
  for (const auto& c : cases) {
    std::string text = head + c.Params + R"(],"After":[1,"x"]})";
    const char* const begin = text.data();
    const char* const end = begin + text.capacity();
    TwsCommand command(nullptr);
    ASSERT_TRUE(command.Parse(std::move(text))) << c.Name;
    ASSERT_EQ(command.Lines(), c.Lines) << c.Name;
    for (size_t i = 0; i < command.Params.size(); ++i) {
      const std::string value = command.TakeValue(i);
      EXPECT_EQ(value.data() >= begin && value.data() < end, i == c.InPlace) << c.Name << ", line " << i;
    }
  }
}

// A large value after a name stands apart from its line at the very start of the text's
// buffer, so that taking it moves no byte; every reader of the lines sees it as part of its
// line. A name holding "=", or a large name, keeps the value in its line, where the value
// part is what follows the line's first "=" as always.
TEST(CommandParse, ALargeValueStandsApartFromItsNameAndReadsAsItsLine) {
  const std::string big(100000, 'Q');
  const std::string head = kParamsHead;
  struct Case {
    const char* Name;
    std::string Params;
    std::vector<std::string> Values;  // as TakeValue gives them
    size_t Large;                     // the line of the large value
    bool Apart;                       // which stands apart from its line
  } cases[] = {
      {"one member", R"({"Data":")" + big + R"("},{"n":"1"})", {big, "1"}, 0, true},
      {"two members", R"({"x":"1"},{"n":"Sign","v":")" + big + R"("})", {"1", big}, 1, true},
      {"escaped", R"({"Data":"\r\n)" + big + R"(\u0041"})", {"\r\n" + big + "A"}, 0, true},
      {"a name holding =", R"({"a=b":")" + big + R"("})", {"b=" + big}, 0, false},
      {"a large name", R"({"n":")" + big + R"(","v":"1"})", {"1"}, 0, false},
  };
  for (auto& c : cases) {
    std::string text = head + c.Params + "]}";
    const char* const begin = text.data();
    TwsCommand command(nullptr);
    ASSERT_TRUE(command.Parse(std::move(text))) << c.Name;
    const std::vector<std::string> lines = command.Lines();
    ASSERT_EQ(lines.size(), c.Values.size()) << c.Name;
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(command.Line(i), lines[i]) << c.Name;
      EXPECT_EQ(command.LineSize(i), lines[i].size()) << c.Name;
      const size_t eq = lines[i].find('=');
      EXPECT_EQ(command.ValueSize(i), lines[i].size() - eq - 1) << c.Name;
      EXPECT_TRUE(lines[i].substr(eq + 1) == c.Values[i]) << c.Name << ", line " << i;
      joined += (i ? ";" : "") + lines[i];
    }
    EXPECT_TRUE(command.ParamsText() == joined) << c.Name;
    const TVariantArgs variants = command.ParamsToVariants();
    ASSERT_EQ(variants.size(), c.Values.size()) << c.Name;
    for (size_t i = 0; i < variants.size(); ++i) EXPECT_TRUE(variants[i].TextRef() == c.Values[i]) << c.Name;
    // Apart, the line holds only its name and "="; the value taken is the text's buffer
    // from its first byte.
    EXPECT_EQ(command.Params[c.Large].size() < 10, c.Apart) << c.Name;
    for (size_t i = 0; i < c.Values.size(); ++i) {
      const std::string value = command.TakeValue(i);
      EXPECT_TRUE(value == c.Values[i]) << c.Name << ", value " << i;
      if (i == c.Large && c.Apart) {
        EXPECT_EQ(value.data(), begin) << c.Name;
      }
    }
    // The same command parsed again, before its large value was taken and after: the new
    // text's lines only.
    TwsCommand again(nullptr);
    std::string first = head + c.Params + "]}";
    ASSERT_TRUE(again.Parse(std::move(first))) << c.Name;
    ASSERT_TRUE(again.Parse(head + R"({"x":"1"}]})")) << c.Name;
    EXPECT_EQ(again.Lines(), std::vector<std::string>{"x=1"}) << c.Name;
    EXPECT_EQ(again.TakeValue(0), "1") << c.Name;
  }
}

// A number is at most 1024 characters long, fraction and exponent included, wherever it
// stands; a longer one refuses the command as one that is no JSON. Shorter ones read as
// they always did: a value beyond a double's range is refused by the JSON reader.
TEST(CommandParse, NumbersLongerThan1KiBAreRefused) {
  const std::string head = R"({"ID":"{00000000-0000-0000-0000-000000000001}","Method":"M",)";
  auto digits = [](size_t n) { return std::string(n, '7'); };
  auto read = [&](const std::string& Number) { return head + R"("Params":[{"Version":)" + Number + "}]}"; };
  auto unread = [&](const std::string& Number) { return head + R"("Params":[],"x":)" + Number + "}"; };
  auto inArray = [&](const std::string& Number) { return head + R"("Params":[],"N":[1,[)" + Number + ",2]]}"; };
  auto line = [](const std::string& Number) { return "Version=" + nlohmann::ordered_json(std::stod(Number)).dump(); };
  const std::string fraction1024 = "0." + digits(1022), fraction1025 = "0." + digits(1023);
  struct Case {
    const char* Name;
    std::string Text;
    bool Parsed;
    std::vector<std::string> Lines;
  } cases[] = {
      {"70 digits read", read(digits(70)), true, {line(digits(70))}},
      {"1000 digits read: beyond a double", read(digits(1000)), false, {}},
      {"1000 characters of fraction read", read("0." + digits(998)), true, {line("0." + digits(998))}},
      {"1024 characters read", read(fraction1024), true, {line(fraction1024)}},
      {"1025 characters read", read(fraction1025), false, {}},
      {"a long exponent read", read("1e" + std::string(1100, '0') + "1"), false, {}},
      {"a long fraction read", read("-1." + digits(5000) + "e-5"), false, {}},
      {"70 digits unread", unread(digits(70)), true, {}},
      {"1024 characters unread", unread(fraction1024), true, {}},
      {"1025 digits unread", unread(digits(1025)), false, {}},
      {"a long fraction unread", unread(fraction1025), false, {}},
      {"1024 characters in an array", inArray(fraction1024), true, {}},
      {"a long fraction in an array", inArray(fraction1025), false, {}},
      {"a long exponent in an array", inArray("1E-" + digits(2000)), false, {}},
      {"a long number alone", digits(100000), false, {}},
  };
  for (const auto& c : cases) {
    TwsCommand command(nullptr);
    std::string text = c.Text;
    EXPECT_EQ(command.Parse(std::move(text)), c.Parsed) << c.Name;
    EXPECT_EQ(command.Params, c.Lines) << c.Name;
  }
}

// What the parser keeps of a command whatever else its text holds: the last of repeated
// members, one line for an element whose member name repeats, numbers and Booleans in
// their text form, nothing of members it does not read (numbers, nesting, comments,
// blanks); a text beyond the limits of Params elements or nesting is refused as one that
// is no JSON, and values without text raise.
TEST(CommandParse, WhatIsKeptOfACommandsText) {
  const std::string head = R"({"ID":"{00000000-0000-0000-0000-000000000001}",)";
  auto elements = [](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += std::string(i ? "," : "") + R"({"a":"b"})";
    return text;
  };
  enum TOutcome { kParsed, kRefused, kRaises };
  struct Case {
    const char* Name;
    std::string Text;
    TOutcome Outcome;
    std::string Method;
    std::vector<std::string> Lines;
  } cases[] = {
      {"repeated members", head + R"("Method":"A","Params":[],"Method":"B","Params":[{"x":"1"}]})", kParsed, "B", {"x=1"}},
      {"repeated element member", head + R"("Method":"M","Params":[{"a":"1","a":"2"}]})", kParsed, "M", {"a=2"}},
      {"two members, one repeated", head + R"("Method":"M","Params":[{"n":"k","v":"1","n":"j"}]})", kParsed, "M",
       {"j=1"}},
      {"numbers and Booleans", head + R"("Method":"M","Params":[{"i":-7},{"f":1.5},{"b":true},{"e":1e2}]})", kParsed,
       "M", {"i=-7", "f=1.5", "b=True", "e=100.0"}},
      {"escaped names and values", head + R"("Method":"M","Params":[{"\u0041\/":"\"x\n"}]})", kParsed, "M",
       {"A/=\"x\n"}},
      {"members it does not read", head + R"( "N" : [1, 2.5, [[{"k":[null]}]]] , /* c */ "Method":"M",)" +
                                        std::string(1000, ' ') + R"("Params":[{"a":{"deep":[1]}, "b":"c", "x":1}]})",
       kParsed, "M", {}},
      {"Params elements at the limit", head + R"("Method":"M","Params":[)" + elements(4096) + "]}", kParsed, "M", {}},
      {"Params elements over the limit", head + R"("Method":"M","Params":[)" + elements(4097) + "]}", kRefused, "", {}},
      {"nesting at the limit", head + R"("Method":"M","Params":[],"N":)" + std::string(511, '[') + std::string(511, ']') + "}",
       kParsed, "M", {}},
      {"nesting over the limit", head + R"("Method":"M","Params":[],"N":)" + std::string(512, '[') + std::string(512, ']') + "}",
       kRefused, "", {}},
      {"not an object", "[1]", kRefused, "", {}},
      {"bad JSON after the members", head + R"("Method":"M","Params":[]} x)", kRefused, "", {}},
      {"null value", head + R"("Method":"M","Params":[{"a":null}]})", kRaises, "", {}},
      {"element that is no object", head + R"("Method":"M","Params":[{"a":"b"},"c"]})", kRaises, "", {}},
      {"Method without text", head + R"("Method":[],"Params":[]})", kRaises, "", {}},
  };
  for (const auto& c : cases) {
    TwsCommand command(nullptr);
    std::string text = c.Text;
    if (c.Outcome == kRaises) {
      EXPECT_THROW(command.Parse(std::move(text)), Exception) << c.Name;
      continue;
    }
    const bool parsed = command.Parse(std::move(text));
    if (c.Outcome == kRefused) {
      EXPECT_FALSE(parsed) << c.Name;
      continue;
    }
    // An element of three distinct members is no line, and the parse says so.
    const std::string name = c.Name;
    EXPECT_EQ(parsed, name != "members it does not read") << c.Name;
    EXPECT_EQ(command.Method, c.Method) << c.Name;
    if (name.rfind("Params elements", 0) == 0) {
      EXPECT_EQ(command.Params.size(), 4096u) << c.Name;
    } else {
      EXPECT_EQ(command.Params, c.Lines) << c.Name;
    }
  }
}

// A reply in parts, whatever their size, is the reply text, and its size is the text's.
TEST(CommandParse, ReplyInPartsIsTheReplyText) {
  TwsCommand command(nullptr);
  command.Method = "GetProperty";
  std::string result = "a\"b\xD0\x96\x01";
  result += std::string(300000, '\x01') + "\xF0\x9F\x98\x80 end";
  const std::string whole = command.EncodeReply(Variant(result));
  for (size_t part : {size_t(1), size_t(7), size_t(256) << 10}) {
    TwsReply reply = command.EncodeReplyParts(Variant(result));
    EXPECT_EQ(reply.Size(), whole.size());
    std::string text;
    while (reply.NextPart(text, part)) {
    }
    EXPECT_TRUE(text == whole) << "parts of " << part;
    EXPECT_EQ(reply.Text(), whole);
  }
}

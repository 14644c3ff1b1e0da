// The memory the real korvelhost takes for requests in flight, read from the kernel
// (/proc/<pid>/status: the resident set and its high-water mark, reset before each case):
// replies count in the body budget like bodies, and a body's blanks and numbers take
// nothing beyond its reception. Real process, real loopback sockets, a small budget.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/HostTestUtil.h"
#include "support/ProgramTestUtil.h"

namespace korvel {
namespace {

using namespace test;

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kBudget = 64 * kMiB;
// What the program may take beyond the budget: its threads' stacks, the parts a reply is
// sent in, the allocator's own.
constexpr uint64_t kFixed = 32 * kMiB;

long StatusKB(pid_t Pid, const char* Field) {
  std::ifstream in("/proc/" + std::to_string(Pid) + "/status");
  const std::string prefix = std::string(Field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

std::string Head(size_t Length) {
  return "POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: https://korvel.localhost\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(Length) + "\r\n\r\n";
}

int Status(const std::string& Reply) { return Reply.rfind("HTTP/1.0 ", 0) == 0 ? std::atoi(Reply.c_str() + 9) : 0; }

std::string Body(const std::string& Reply) {
  const size_t end = Reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : Reply.substr(end + 4);
}

class RequestMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> settings = {"[Server]", "ProxyMonitor=0", "BodyBudget=" + std::to_string(Budget),
                                         "[Server_HTTP]", "Port=" + std::to_string(Http), "[Server_HTTPS]",
                                         "Port=" + std::to_string(Https), "TrustInBrowsers=0"};
    settings.insert(settings.end(), ExtraSettings.begin(), ExtraSettings.end());
    Home.WriteSettings(settings);
    // Another build of the program reads the settings file named after it.
    const std::string name = std::filesystem::path(ProgramPath).filename().string();
    if (name != "korvelhost")
      std::filesystem::copy_file(Home.SettingsFile(), Home.ConfigHome() + "/ZIVAD/Korvel/" + name + ".ini");
    auto env = Home.Environment();
    // Under the address sanitiser freed memory goes back at once, as in the release build.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    for (const auto& [name, value] : ExtraEnvironment) env[name] = value;
    StartKorvelHost(Program, Home, env, Http, Https, ProgramPath);
  }
  void TearDown() override {
    if (Program) ExitKorvelHost(*Program, Home, ProgramPath);
  }

  std::string Command(const std::string& Json) {
    const int fd = Connect(Http);
    SendRaw(fd, Head(Json.size()) + Json);
    std::string reply = ReadAll(fd);
    close(fd);
    return reply;
  }

  std::string NewObject(const char* Plugin) {
    const std::string reply =
        Command(std::string(R"({"ID":"","Plugin":")") + Plugin + R"(","Method":"GetProperty","Params":[{"Version":""}]})");
    EXPECT_EQ(Status(reply), 200) << reply;
    return nlohmann::json::parse(Body(reply)).at("ID").get<std::string>();
  }

  // Starts a measure: the high-water mark is set to the present size.
  long StartMeasure() {
    std::ofstream("/proc/" + std::to_string(Program->Pid()) + "/clear_refs") << "5";
    return StatusKB(Program->Pid(), "VmRSS");
  }
  uint64_t AddedBytes(long BaseKB) { return uint64_t(StatusKB(Program->Pid(), "VmHWM") - BaseKB) * 1024; }

  ProgramHome Home;
  const uint16_t Http = FreePort(), Https = FreePort();
  std::unique_ptr<ChildProgram> Program;
  // Settings lines after the fixture's own, written at the start.
  std::vector<std::string> ExtraSettings;
  uint64_t Budget = kBudget;
  std::string ProgramPath = KorvelHostPath();
  std::map<std::string, std::string> ExtraEnvironment;
};

// A page keeps 8 MiB of 0x01 bytes in an object and reads them eight times at once: each
// reply escapes a byte as six (48 MiB), so the budget holds one. The first reply is not
// read until the other seven have their answer: they are refused with 503, and the program
// grows by no more than the budget and the fixed amount. The reply read is whole.
TEST_F(RequestMemory, RepliesOfAPropertyReadCountInTheBudget) {
  const std::string id = NewObject("ZIZazovaVurevaRazazari");
  const size_t dataSize = 8 * kMiB;
  std::string base64;
  base64.reserve(dataSize / 3 * 4 + 4);
  for (size_t i = 0; i < dataSize / 3; ++i) base64 += "AQEB";
  base64 += "AQE=";  // two bytes more
  ASSERT_EQ(Status(Command(R"({"ID":")" + id + R"(","Method":"SetProperty","Params":[{"MimeCurrentData":")" + base64 +
                           R"("}]})")),
            200);
  base64 = std::string();

  const long base = StartMeasure();
  const std::string read = R"({"ID":")" + id + R"(","Method":"GetProperty","Params":[{"CurrentData":""}]})";
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    fds.push_back(Connect(Http));
    SendRaw(fds.back(), Head(read.size()) + read);
  }
  std::vector<int> waiting;
  ASSERT_EQ(AwaitReadable(fds, fds.size(), waiting).size(), fds.size()) << "not every read was answered";
  std::vector<std::string> replies;
  for (int fd : fds) {
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    replies.push_back(ReadAll(fd));
    close(fd);
  }
  const uint64_t added = AddedBytes(base);

  size_t ok = 0, refused = 0;
  for (const auto& reply : replies) {
    if (Status(reply) == 503) {
      ++refused;
      EXPECT_TRUE(Body(reply).empty());
      continue;
    }
    ASSERT_EQ(Status(reply), 200) << reply.substr(0, 200);
    ++ok;
    const std::string body = Body(reply);
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    const std::string result = nlohmann::json::parse(body).at("Result").get<std::string>();
    ASSERT_EQ(result.size(), dataSize / 3 * 3 + 2);
    EXPECT_EQ(result.find_first_not_of('\x01'), std::string::npos);
  }
  EXPECT_EQ(ok, 1u);
  EXPECT_EQ(refused, 7u);
  EXPECT_LE(added, kBudget + kFixed) << "added " << added / kMiB << " MiB";

  // The budget is given back when the reply has been sent: a read now succeeds.
  EXPECT_EQ(Status(Command(read)), 200);
}

// Four objects keep 16 MiB of 0x01 bytes each, whose replies would escape to six times
// that, over the budget: four reads at once are answered 503 before their getters make
// anything, so the program does not grow by a copy of the data per read.
TEST_F(RequestMemory, ReadsWhoseReplyCannotFitMakeNothing) {
  const size_t dataSize = 16 * kMiB;
  std::string base64;
  base64.reserve(dataSize / 3 * 4);
  for (size_t i = 0; i < dataSize / 3; ++i) base64 += "AQEB";
  std::vector<std::string> reads;
  for (int i = 0; i < 4; ++i) {
    const std::string id = NewObject("ZIZazovaVurevaRazazari");
    ASSERT_EQ(Status(Command(R"({"ID":")" + id + R"(","Method":"SetProperty","Params":[{"MimeCurrentData":")" +
                             base64 + R"("}]})")),
              200);
    reads.push_back(R"({"ID":")" + id + R"(","Method":"GetProperty","Params":[{"CurrentData":""}]})");
  }
  base64 = std::string();

  const long base = StartMeasure();
  std::vector<int> fds;
  for (const auto& read : reads) {
    fds.push_back(Connect(Http));
    SendRaw(fds.back(), Head(read.size()) + read);
  }
  for (int fd : fds) {
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const std::string reply = ReadAll(fd);
    close(fd);
    EXPECT_EQ(Status(reply), 503) << reply.substr(0, 200);
  }
  const uint64_t added = AddedBytes(base);
  EXPECT_LT(added, dataSize) << "added " << added / kMiB << " MiB";
}

// A body budget of 1 MiB; the program with the scripted dialog back end, whose open-file
// dialog answers with the file big.bin of a folder of the test (3 MiB of zero bytes) and
// whose question before the file is read is confirmed, and a log. A read takes room for its own reply, which the object tells before the getter runs.
class SmallBudgetReads : public RequestMemory {
 protected:
  void SetUp() override {
    Budget = kMiB;
    ProgramPath = ScriptedHostPath();
    BigFile = Home.Root() + "/files/big.bin";
    std::filesystem::create_directories(Home.Root() + "/files");
    std::ofstream(BigFile, std::ios::binary) << std::string(3 * kMiB, '\0');
    std::ofstream(Home.Root() + "/dialogs.txt") << "OpenFile\t\t1\t" + BigFile + "\nThemedMsgBox\t\t1\t\n";
    ExtraEnvironment = {{"KORVEL_TEST_DIALOGS", Home.Root() + "/dialogs.txt"}};
    ExtraSettings = {"[Log]", "FileName=" + Home.LogFile()};
    RequestMemory::SetUp();
  }

  std::string Call(const std::string& Id, const std::string& Method, const nlohmann::json& Params) {
    return Command(nlohmann::json{{"ID", Id}, {"Method", Method}, {"Params", Params}}.dump());
  }
  std::string Read(const std::string& Id, const std::string& Name) {
    return Call(Id, "GetProperty", {{{Name, ""}}});
  }
  static std::string Result(const std::string& Reply) {
    return nlohmann::json::parse(Body(Reply)).at("Result").get<std::string>();
  }
  // The reads refused before their getters ran, by the length of the reply each would have
  // had, as the log says them.
  std::vector<uint64_t> RefusedRooms() {
    std::vector<uint64_t> sizes;
    const std::string log = Home.LogText(), head = "The reply of ";
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1))
      sizes.push_back(std::strtoull(log.c_str() + at + head.size(), nullptr, 10));
    return sizes;
  }

  std::string BigFile;
};

// A crypto object keeps four values of about 253 KiB (its data, signature and transfer set
// in Base64, then its data as UTF-16 text: 1.2 MB kept in all): its last error, error code,
// version and flag answer 200, and so do its data read back whole, which fit. Its data set
// again as 400,000 UTF-16 units ("////ж" repeated: 800,000 bytes) makes replies of its
// Base64 and UTF-16 forms of 1,066,668 and 1,120,000 bytes and more: each is answered 503,
// refused on the room for exactly its own reply before its getter ran, while the short
// reads still answer 200.
TEST_F(SmallBudgetReads, ShortReadsOfACryptoObjectAnswerWhateverItKeeps) {
  const std::string id = NewObject("ZIZazovaVurevaRazazari");
  std::string base64;
  for (int i = 0; i < 86357; ++i) base64 += "AQID";  // 259,071 bytes
  const std::string text(259072, 'A');
  for (const char* name : {"MimeCurrentData", "MimeSignData", "MimePublicKeyTransfer"})
    ASSERT_EQ(Status(Call(id, "SetProperty", {{{name, base64}}})), 200) << name;
  ASSERT_EQ(Status(Call(id, "SetProperty", {{{"UnicodeCurrentData", text}}})), 200);

  const std::string empty = Read(id, "LastError");
  ASSERT_EQ(Status(empty), 200) << empty;
  EXPECT_EQ(Result(empty), "");
  auto expectShortReads = [&](const char* State) {
    const struct {
      const char* Name;
      const char* Result;  // none: any non-empty text
    } reads[] = {{"LastError", ""}, {"lasterrorcode", "0"}, {"Version", nullptr}, {"AskQuestionOnSign", "1"}};
    for (const auto& r : reads) {
      const std::string reply = Read(id, r.Name);
      ASSERT_EQ(Status(reply), 200) << State << ", " << r.Name << ": " << reply.substr(0, 200);
      if (r.Result) EXPECT_EQ(Result(reply), r.Result) << State << ", " << r.Name;
      else EXPECT_FALSE(Result(reply).empty()) << State << ", " << r.Name;
    }
  };
  expectShortReads("four values kept");
  const std::string unicode = Read(id, "UnicodeCurrentData"), sign = Read(id, "MimeSignData");
  ASSERT_EQ(Status(unicode), 200);
  EXPECT_EQ(Result(unicode), text);
  ASSERT_EQ(Status(sign), 200);
  EXPECT_EQ(Result(sign), base64);
  EXPECT_EQ(Status(Read(id, "MimeCurrentData")), 200);
  EXPECT_TRUE(RefusedRooms().empty());

  std::string units;
  for (int i = 0; i < 80000; ++i) units += "////\xD0\xB6";
  ASSERT_EQ(Status(Call(id, "SetProperty", {{{"UnicodeCurrentData", units}}})), 200);
  std::string bytes;
  for (int i = 0; i < 80000; ++i) bytes += std::string("/\0/\0/\0/\0\x36\x04", 10);
  size_t slashes = 0;  // written "\/" in a reply
  const std::string mime = [&] {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      const uint32_t group = uint32_t(uint8_t(bytes[i])) << 16 |
                             (i + 1 < bytes.size() ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0) |
                             (i + 2 < bytes.size() ? uint8_t(bytes[i + 2]) : 0);
      for (size_t k = 0; k < 4; ++k) out += k <= bytes.size() - i ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
  }();
  for (char c : mime) slashes += c == '/';
  struct {
    const char* Name;
    uint64_t Length;  // of the reply's result, escaped
  } const large[] = {{"MimeCurrentData", mime.size() + slashes}, {"unicodecurrentdata", 320000 * 2 + 80000 * 6}};
  std::vector<uint64_t> expected;
  for (const auto& l : large) {
    EXPECT_EQ(Status(Read(id, l.Name)), 503) << l.Name;
    expected.push_back(Body(empty).size() + l.Length);
  }
  EXPECT_EQ(RefusedRooms(), expected);
  expectShortReads("a larger value kept");
  EXPECT_EQ(Status(Read(id, "MimeSignData")), 200);
  EXPECT_EQ(Status(Read(id, "CurrentData")), 503);
}

// The tools object after reading a 3 MiB file keeps its 4 MiB of Base64: its last error,
// version, file name, language and flag answer 200; its data under either name is answered
// 503, refused on the room for exactly its own reply before its getter ran.
TEST_F(SmallBudgetReads, ShortReadsOfTheToolsObjectAnswerAfterALargeFile) {
  const std::string id = NewObject("VEDadiz");
  const std::string read = Call(id, "ReadMimeFileData", {{{"FileName", BigFile}}, {{"Filter", ""}}});
  ASSERT_EQ(Status(read), 200) << read.substr(0, 300);
  ASSERT_EQ(Result(read), "True") << Result(Read(id, "LastError"));
  const std::string empty = Read(id, "LastError");
  ASSERT_EQ(Status(empty), 200) << empty;
  EXPECT_EQ(Result(empty), "");
  const struct {
    const char* Name;
    std::string Result;  // empty: any non-empty text
  } reads[] = {{"Version", ""}, {"LastFileName", BigFile}, {"language", ""}, {"ShowCurrencyErrorMessage", "0"}};
  for (const auto& r : reads) {
    const std::string reply = Read(id, r.Name);
    ASSERT_EQ(Status(reply), 200) << r.Name << ": " << reply.substr(0, 200);
    if (r.Result.empty()) EXPECT_FALSE(Result(reply).empty()) << r.Name;
    else EXPECT_EQ(Result(reply), r.Result) << r.Name;
  }
  EXPECT_EQ(Status(Read(id, "CurrentData")), 503);
  EXPECT_EQ(Status(Read(id, "DATA")), 503);
  const uint64_t reply = Body(empty).size() + 4 * kMiB;  // "AAAA" for each three zero bytes
  EXPECT_EQ(RefusedRooms(), (std::vector<uint64_t>{reply, reply}));
}

// A property read whose body is mostly blanks, or mostly small numbers in a member the
// command does not read, takes its body's reception and little more; a body of blanks
// larger than the budget is answered 503 at its head. A body of one long number, unread or
// read, is refused as no JSON (500), having taken no more.
TEST_F(RequestMemory, BodiesOfBlanksAndNumbersTakeLittleBeyondTheirReception) {
  const std::string id = NewObject("VEDadiz");
  const std::string command = R"({"ID":")" + id + R"(","Method":"GetProperty","Params":[{"Version":""}])";
  auto blanks = [](size_t n) { return std::string(n, ' ') + "}"; };
  auto numbers = [](size_t n) {
    std::string text = R"(,"Numbers":[)";
    while (text.size() + 4 < n) text += "17,";
    return text + "1]}";
  };
  struct Case {
    const char* Name;
    std::string Tail;
    int Status;
    bool ReadValue = false;  // the tail follows "Version": in place of its value
  } cases[] = {
      {"blanks", blanks(40 * kMiB), 200},
      {"small numbers", numbers(40 * kMiB), 200},
      {"blanks over the budget", blanks(80 * kMiB), 503},
      {"one long number unread", R"(,"x":)" + std::string(40 * kMiB, '1') + "}", 500},
      {"one long number read", std::string(40 * kMiB, '1') + "}]}", 500, true},
  };
  for (const auto& c : cases) {
    const long base = StartMeasure();
    const std::string body =
        c.ReadValue ? command.substr(0, command.size() - std::string(R"(""}])").size()) + c.Tail : command + c.Tail;
    const int fd = Connect(Http);
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (c.Status == 503) {
      // Refused at its head: the answer comes without the body.
      SendRaw(fd, Head(body.size()));
      std::vector<int> waiting;
      ASSERT_EQ(AwaitReadable({fd}, 1, waiting).size(), 1u) << c.Name;
    } else {
      SendRaw(fd, Head(body.size()) + body);
    }
    const std::string reply = ReadAll(fd);
    close(fd);
    const uint64_t added = AddedBytes(base);
    ASSERT_EQ(Status(reply), c.Status) << c.Name << ": " << reply.substr(0, 200);
    if (c.Status == 200) {
      EXPECT_FALSE(nlohmann::json::parse(Body(reply)).at("Result").get<std::string>().empty());
    }
    const uint64_t reception = c.Status == 503 ? 0 : body.size();
    EXPECT_LE(added, reception + kFixed) << c.Name << ": added " << added / kMiB << " MiB";
  }
}

// The crypto parameters a page sets are read back as the document written with two blanks
// of indentation a level, so the text kept grows with the depth of every line. Nested
// deeper than 256 levels, 140 KB of elements would write some 800 MB: such a document is
// refused as unreadable, taking almost nothing. At the deepest level allowed, 480 KB of
// empty elements write 62 MB of text: it is kept once, with no copies of it made on the
// way, and the program grows by no more than what the command took room for (four times
// its body in flight, the text and the parsed document kept) and the fixed amount.
TEST_F(RequestMemory, NestedCryptoParametersKeepTheirTextOnceOrAreRefused) {
  const std::string id = NewObject("ZIZazovaVurevaRazazari");
  auto set = [&](const std::string& Xml) {
    return Command(nlohmann::json{{"ID", id}, {"Method", "SetProperty"}, {"Params", {{{"XMLCryptoParamsData", Xml}}}}}
                       .dump());
  };
  auto get = [&](const char* Name) {
    const std::string reply =
        Command(std::string(R"({"ID":")") + id + R"(","Method":"GetProperty","Params":[{")" + Name + R"(":""}]})");
    EXPECT_EQ(Status(reply), 200) << reply.substr(0, 200);
    if (Status(reply) != 200) return std::string();
    return nlohmann::json::parse(Body(reply)).at("Result").get<std::string>();
  };
  ASSERT_EQ(Status(set("<Signs><Sign UID=\"U1\" Engine=\"Alpha\" DemoSign=\"1\"/></Signs>")), 200);
  ASSERT_FALSE(get("XMLCryptoParamsData").empty());

  {
    std::string deep = "<Signs>";
    for (int i = 0; i < 20000; ++i) deep += "<a>";
    for (int i = 0; i < 20000; ++i) deep += "</a>";
    deep += "</Signs>";
    const long base = StartMeasure();
    ASSERT_EQ(Status(set(deep)), 200);
    const uint64_t added = AddedBytes(base);
    EXPECT_LE(added, kFixed) << "added " << added / kMiB << " MiB";
    // As for any unreadable document, the configurations loaded before are gone.
    EXPECT_EQ(get("XMLCryptoParamsData"), "");
  }

  constexpr size_t kLeaves = 120000;
  std::string wide = "<Signs>";
  for (int i = 2; i < 256; ++i) wide += "<e>";
  for (size_t i = 0; i < kLeaves; ++i) wide += "<a/>";
  for (int i = 2; i < 256; ++i) wide += "</e>";
  wide += "</Signs>";
  const std::string body =
      nlohmann::json{{"ID", id}, {"Method", "SetProperty"}, {"Params", {{{"XMLCryptoParamsData", wide}}}}}.dump();
  // "<Signs>" and "</Signs>" lines, "<e>" and "</e>" lines at levels 1 to 254 with 2k
  // blanks, and one "<a />" line with 510 blanks a leaf.
  const size_t textSize = 8 + 9 + (4 * 254 * 255 / 2 + 9 * 254) + kLeaves * (510 + 6);
  const uint64_t parsed = (kLeaves + 256) * 8 * sizeof(void*) + wide.size();
  const long base = StartMeasure();
  ASSERT_EQ(Status(Command(body)), 200);
  const uint64_t added = AddedBytes(base);
  EXPECT_LE(added, 4 * body.size() + textSize + parsed + kFixed) << "added " << added / kMiB << " MiB";
  const std::string text = get("XMLCryptoParamsData");
  EXPECT_EQ(text.size(), textSize);
  EXPECT_EQ(text.rfind("<Signs>\n  <e>\n", 0), 0u);
}

// A page keeps 8 MiB of text under a budget of bodies and of kept data of 64 MiB each and
// reads it 16 times at once, twice. With a log named, at Warning and at Details as without
// one, the reads answered and refused are the same, the program grows over both waves by
// no more than the budget and the fixed amount, and the log holds the data's length, never the data: below
// Debug no line carries more than 1 KiB of it.
// The replies of the connections, read side by side so that no sender waits for the
// reading of another; the connections are closed.
std::vector<std::string> ReadAllAtOnce(const std::vector<int>& Fds) {
  std::vector<std::string> replies(Fds.size());
  std::vector<pollfd> open;
  for (int fd : Fds) open.push_back({fd, POLLIN, 0});
  char buffer[1 << 16];
  for (size_t left = Fds.size(); left > 0;) {
    if (poll(open.data(), open.size(), 60000) <= 0) break;
    for (size_t i = 0; i < open.size(); ++i) {
      if (open[i].fd < 0 || !open[i].revents) continue;
      const ssize_t n = read(open[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        replies[i].append(buffer, size_t(n));
        continue;
      }
      close(open[i].fd);
      open[i].fd = -1;
      --left;
    }
  }
  for (const pollfd& p : open)
    if (p.fd >= 0) close(p.fd);
  return replies;
}

class RequestMemoryWithLog : public RequestMemory, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ExtraSettings = {"KeptDataBudget=" + std::to_string(kBudget)};
    if (*GetParam()) ExtraSettings.insert(ExtraSettings.end(), {"[Log]", "FileName=" + Home.LogFile(),
                                                                std::string("LogLevel=") + GetParam()});
    RequestMemory::SetUp();
  }
};

TEST_P(RequestMemoryWithLog, ReadsOfKeptDataAnswerAsWithoutALog) {
  const std::string id = NewObject("ZIZazovaVurevaRazazari");
  const size_t dataSize = 8 * kMiB;
  std::string base64;
  base64.reserve(dataSize / 3 * 4 + 4);
  for (size_t i = 0; i < dataSize / 3; ++i) base64 += "a2F0";  // "kat"
  const size_t stored = dataSize / 3 * 3;
  const size_t base64Size = base64.size();
  ASSERT_EQ(Status(Command(R"({"ID":")" + id + R"(","Method":"SetProperty","Params":[{"MimeCurrentData":")" + base64 +
                           R"("}]})")),
            200);
  base64 = std::string();

  const std::string read = R"({"ID":")" + id + R"(","Method":"GetProperty","Params":[{"CurrentData":""}]})";
  const long base = StartMeasure();
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) {
      fds.push_back(Connect(Http));
      SendRaw(fds.back(), Head(read.size()) + read);
    }
    std::vector<int> waiting;
    ASSERT_EQ(AwaitReadable(fds, fds.size(), waiting).size(), fds.size()) << "not every read was answered";
    size_t ok = 0, refused = 0;
    for (const std::string& reply : ReadAllAtOnce(fds)) {
      if (Status(reply) == 503) {
        ++refused;
        continue;
      }
      ASSERT_EQ(Status(reply), 200) << reply.substr(0, 200);
      ++ok;
      EXPECT_EQ(nlohmann::json::parse(Body(reply)).at("Result").get<std::string>().size(), stored);
    }
    // Each reply takes its 8 MiB of the 64 MiB in flight, beside the 8 MiB kept: seven fit.
    EXPECT_EQ(ok, 7u) << "wave " << wave;
    EXPECT_EQ(refused, 9u) << "wave " << wave;
  }
  // Sixteen connections at once take a little more of their own than the fixed amount:
  // a thread and the parts of a reply being sent each, about 1 MiB.
  const uint64_t added = AddedBytes(base);
  EXPECT_LE(added, kBudget + kFixed + 16 * kMiB) << "added " << added / kMiB << " MiB";
  if (!*GetParam()) return;

  const std::string log = Home.LogText();
  EXPECT_LT(log.size(), 4 * kMiB);
  size_t longest = 0;
  for (size_t at = log.find("kat"); at != std::string::npos; at = log.find("kat", at + 1)) {
    size_t end = at;
    while (end + 3 <= log.size() && log.compare(end, 3, "kat") == 0) end += 3;
    longest = std::max(longest, end - at);
    at = end;
  }
  EXPECT_LE(longest, 1024u);
  EXPECT_EQ(log.find("a2F0a2F0"), std::string::npos);
  EXPECT_NE(log.find("Value: (" + std::to_string(base64Size) + " bytes)"), std::string::npos);
  EXPECT_NE(log.find("Result: (" + std::to_string(stored) + " bytes)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Levels, RequestMemoryWithLog, ::testing::Values("", "Warning", "Details"),
                         [](const ::testing::TestParamInfo<const char*>& Info) {
                           return *Info.param ? std::string(Info.param) : std::string("NoLog");
                         });

}  // namespace
}  // namespace korvel

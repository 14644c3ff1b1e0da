// Stored key sets in the real korvelhost: pages of two trusted sites and a local program
// that sends only a Referer name one KeySetID in their demo-engine configurations and store
// their sets over loopback HTTP. Each site's store and removal reach only its own pages'
// working copies and new engines, also after the program restarted; a set no site stored
// (and a set an older version's owners file recorded) is read as the file says; the file's
// bytes after each step are checked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/HostTestUtil.h"
#include "support/ProgramTestUtil.h"

namespace korvel {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr const char* kBank = "http://bank.test";
constexpr const char* kBank2 = "http://bank2.test";
// A local program: no Origin, only the page's address.
constexpr const char* kLocal = "Referer: http://bank.test/pay";
constexpr const char* kKeySet = "bank-main-keys";

using TParams = std::vector<std::pair<std::string, std::string>>;

// The configuration both sites' pages hand over; the demo engine's parameters are its
// parameters (the first one is not read back by name).
const TParams kConfig = {{"Mode", "demo"},
                         {"Verify certificate on sign", "Yes"},
                         {"Hash Algorithm", "SHA1"},
                         {"Key request time out", "60"},
                         {"Key Password", ""}};

std::string SignsXml(const std::string& KeySetID) {
  std::string xml = R"(<Signs><Sign UID="U1" Engine="Alpha" DemoSign="1" KeySetID=")" + KeySetID + R"("><Params>)";
  for (const auto& [name, value] : kConfig) xml += R"(<Param Name=")" + name + R"(" Value=")" + value + R"("/>)";
  return xml + "</Params></Sign></Signs>";
}

class StoredKeySetsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    Home.WriteSettings({"[Server]", "ProxyMonitor=0", "HostsFile=" + Home.Root() + "/hosts",
                        "Domains=bank.test;bank2.test", "[Server_HTTP]", "Port=" + std::to_string(Http),
                        "[Server_HTTPS]", "Port=" + std::to_string(Https), "[Log]", "FileName=" + Home.LogFile()});
    fs::create_directories(fs::path(File).parent_path());
  }
  void TearDown() override {
    if (Program) Stop();
  }
  void Start() {
    StartKorvelHost(Program, Home, Home.Environment(), Http, Https);
  }
  void Stop() {
    ExitKorvelHost(*Program, Home);
    Program.reset();
  }
  std::string Read(const std::string& Name) { return fs::exists(Name) ? ReadText(Name) : "<none>"; }

  // One command of the page (or program) Origin; the reply's JSON.
  nlohmann::json Send(const std::string& Origin, const nlohmann::json& Command) {
    const std::string body = Command.dump();
    const int fd = Connect(Http);
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const std::string from = Origin.rfind("Referer: ", 0) == 0 ? Origin : "Origin: " + Origin;
    SendRaw(fd, "POST / HTTP/1.1\r\nHost: korvel.localhost\r\n" + from +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    const std::string reply = ReadAll(fd);
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << body << "\n" << reply;
    const size_t end = reply.find("\r\n\r\n");
    return nlohmann::json::parse(end == std::string::npos ? "" : reply.substr(end + 4), nullptr, false);
  }
  std::string Result(const nlohmann::json& Reply) {
    if (!Reply.is_object() || !Reply.contains("Result")) return "<" + Reply.dump() + ">";
    return Reply["Result"].is_string() ? Reply["Result"].get<std::string>() : Reply["Result"].dump();
  }
  std::string On(const std::string& Origin, const std::string& ID, const std::string& Method,
                 const std::vector<std::string>& Args = {}) {
    nlohmann::json params = nlohmann::json::array();
    for (size_t i = 0; i < Args.size(); ++i) params.push_back({{"p" + std::to_string(i), Args[i]}});
    return Result(Send(Origin, {{"ID", ID}, {"Plugin", ""}, {"Method", Method}, {"Params", params}}));
  }
  std::string Prop(const std::string& Origin, const std::string& ID, const std::string& Name) {
    return Result(Send(Origin, {{"ID", ID}, {"Plugin", ""}, {"Method", "GetProperty"}, {"Params", {{{Name, ""}}}}}));
  }
  // A new object of Origin with the configuration under the key set, and its engine.
  std::string Make(const std::string& Origin, const std::string& KeySetID) {
    const nlohmann::json reply =
        Send(Origin, {{"ID", ""}, {"Plugin", "ZIZazovaVurevaRazazari"}, {"Method", "SetProperty"},
                      {"Params", {{{"XMLCryptoParamsData", SignsXml(KeySetID)}}}}});
    const std::string id = reply.is_object() ? reply.value("ID", "") : "";
    EXPECT_FALSE(id.empty()) << reply.dump();
    EXPECT_EQ(On(Origin, id, "InitCryptoEngine", {"0"}), "True") << Prop(Origin, id, "LastError");
    return id;
  }
  // A page's working set changed and stored: cleared first when asked, then the values set.
  void Store(const std::string& Origin, const std::string& KeySetID, bool Clear, const TParams& Set) {
    const std::string id = Make(Origin, KeySetID);
    if (Clear) On(Origin, id, "ClearExternalCEParams");
    for (const auto& [name, value] : Set) On(Origin, id, "SetExternalCEParamValue", {name, value});
    EXPECT_EQ(On(Origin, id, "UpdateExternalConfig"), "True") << Prop(Origin, id, "LastError");
    On(Origin, id, "Release");
  }
  // A new page of Origin reads Set under the key set (empty: none): its working copy holds
  // the set's values, its new engine runs with them over the configuration's.
  void ExpectReads(const std::string& Origin, const std::string& KeySetID, const TParams& Set) {
    SCOPED_TRACE("read by " + Origin + " under " + KeySetID);
    const std::string id = Make(Origin, KeySetID);
    EXPECT_EQ(Prop(Origin, id, "UsedExternalCryptoParams"), Set.empty() ? "0" : "1");
    for (size_t i = 1; i + 1 < kConfig.size(); ++i) {
      const std::string& name = kConfig[i].first;
      std::string stored;
      for (const auto& [n, v] : Set)
        if (n == name) stored = v;
      EXPECT_EQ(On(Origin, id, "GetExternalCEParamValue", {name}), stored) << name;
      EXPECT_EQ(On(Origin, id, "GetCurrentCEParamValue", {name}), stored.empty() ? kConfig[i].second : stored)
          << name;
    }
    // The password a stored set gives the engine is used there and never read back.
    EXPECT_EQ(On(Origin, id, "GetCurrentCEParamValue", {"Key Password"}), "");
    EXPECT_EQ(On(Origin, id, "GetExternalCEParamValue", {"Key Password"}), "");
    On(Origin, id, "Release");
  }

  ProgramHome Home;
  const uint16_t Http = FreePort(), Https = FreePort();
  const std::string File = Home.ConfigHome() + "/ZIVAD/VazedErAru.cfg";
  std::unique_ptr<ChildProgram> Program;
};

struct TRead {
  std::string Origin, KeySetID;
  TParams Set;
};

TEST_F(StoredKeySetsProgram, EachSitesSetsReachOnlyItsOwnPagesAlsoAfterARestart) {
  const TParams weak = {{"Verify certificate on sign", "No"}, {"Hash Algorithm", "MD5"}};
  // Before the start: a set no site stored, with the user's password, and the bank's set
  // that an older version recorded in its owners file.
  const std::string shared = "[bank-main-keys]\nKey request time out=90\nKey Password=Пароль пользователя\n";
  std::ofstream(File) << shared << "\n[old-keys]\nKey request time out=30\n";
  std::ofstream(File + ".owners") << "[old-keys]\nOrigin=http://bank.test\n";
  Start();
  const std::string started = shared + "\n[old-keys@<http://bank.test>]\nKey request time out=30\n";
  EXPECT_EQ(Read(File), started);
  EXPECT_EQ(Read(File + ".owners"), "<none>");

  const TParams sharedSet = {{"Key request time out", "90"}};
  const TParams bank2Set = {{"Key request time out", "90"}, weak[0], weak[1]};
  const std::string bank2Section = "\n[bank-main-keys@<http://bank2.test>]\nKey Password=Пароль пользователя\n"
                                   "Key request time out=90\nVerify certificate on sign=No\nHash Algorithm=MD5\n";
  const std::string bankSection =
      "\n[bank-main-keys@<http://bank.test>]\nKey Password=Пароль пользователя\nKey request time out=120\n";
  const TParams bankSet = {{"Key request time out", "120"}};
  const std::string localSection = "\n[bank-main-keys@<>]\nKey Password=Пароль пользователя\n"
                                   "Key request time out=90\nHash Algorithm=SHA256\n";
  const TParams localSet = {{"Key request time out", "90"}, {"Hash Algorithm", "SHA256"}};
  const struct {
    const char* Name;
    std::string Origin;
    bool Clear;
    TParams Set;
    std::string FileAfter;
    std::vector<TRead> Reads;
  } steps[] = {
      {"the second site stores the bank's ID first", kBank2, false, weak, started + bank2Section,
       {{kBank, kKeySet, sharedSet}, {kBank2, kKeySet, bank2Set}, {kLocal, kKeySet, sharedSet},
        {kBank, "old-keys", {{"Key request time out", "30"}}}, {kBank2, "old-keys", {}}}},
      {"the bank stores its own", kBank, false, {{"Key request time out", "120"}},
       started + bank2Section + bankSection, {{kBank, kKeySet, bankSet}, {kBank2, kKeySet, bank2Set}}},
      {"a local program stores one shared with other local programs", kLocal, false,
       {{"Hash Algorithm", "SHA256"}}, started + bank2Section + bankSection + localSection,
       {{kLocal, kKeySet, localSet}, {kBank, kKeySet, bankSet}, {kBank2, kKeySet, bank2Set}}},
      {"the bank clears its set with the copied password", kBank, true, {}, started + bank2Section + localSection,
       {{kBank, kKeySet, sharedSet}, {kBank2, kKeySet, bank2Set}, {kLocal, kKeySet, localSet}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.Name);
    Store(s.Origin, kKeySet, s.Clear, s.Set);
    EXPECT_EQ(Read(File), s.FileAfter);
    for (const TRead& r : s.Reads) ExpectReads(r.Origin, r.KeySetID, r.Set);
  }
  // After a restart every page reads what it read before.
  Stop();
  Start();
  EXPECT_EQ(Read(File), steps[3].FileAfter);
  for (const TRead& r : steps[3].Reads) ExpectReads(r.Origin, r.KeySetID, r.Set);
  ExpectReads(kBank, "old-keys", {{"Key request time out", "30"}});
  // A KeySetID that names the bank's section reads nothing and is not stored.
  const std::string forged = "bank-main-keys@<http://bank.test>";
  ExpectReads(kBank2, forged, {});
  const std::string id = Make(kBank2, forged);
  On(kBank2, id, "SetExternalCEParamValue", {"Hash Algorithm", "MD5"});
  EXPECT_NE(On(kBank2, id, "UpdateExternalConfig"), "True");
  EXPECT_EQ(Read(File), steps[3].FileAfter);
  struct stat st {};
  ASSERT_EQ(::stat(File.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace korvel

// korvelhost's start with a temporary home: its CA goes into the shared NSS database and
// a Firefox profile once, a later start adds nothing, new TLS material replaces the old
// entry, the setting turns it off, and a database that cannot be written is logged and
// shown on the status page while the program runs on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/NssTestUtil.h"
#include "support/HostTestUtil.h"
#include "support/ProgramTestUtil.h"

namespace korvel {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The search restarts one character after each match, so overlapping matches count: "aa" in "aaa"
// gives 2.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

class ProgramTrustTest : public ::testing::Test {
 protected:
  // Each call takes two new free ports and rewrites the settings; the extra lines land in
  // [Server_HTTPS], since they follow its Port line and come before [Log].
  void Settings(const std::vector<std::string>& https = {}) {
    FHttp = FreePort();
    FHttps = FreePort();
    std::vector<std::string> lines = {"[Server]", "ProxyMonitor=0", "HostsFile=" + FHome.Root() + "/hosts",
                                      "[Server_HTTP]", "Port=" + std::to_string(FHttp), "[Server_HTTPS]",
                                      "Port=" + std::to_string(FHttps)};
    lines.insert(lines.end(), https.begin(), https.end());
    // Details level, since the tests read the trust messages back from this log.
    lines.insert(lines.end(), {"[Log]", "FileName=" + FHome.LogFile(), "LogLevel=Details"});
    FHome.WriteSettings(lines);
  }
  // Starts the program; Check runs while it is up; then "exit" ends it.
  void RunOnce(const std::function<void()>& check = {}) {
    const auto env = FHome.Environment();
    // Each run gets its own output file, so a failure shows that run's output.
    const std::string out = FHome.Root() + "/run" + std::to_string(++FRuns) + ".txt";
    ChildProgram program(KorvelHostPath(), {}, env, out);
    // A failed ASSERT returns from RunOnce only, so the check and the "exit" run are skipped.
    ASSERT_TRUE(WaitUntilListening(program, {FHttp, FHttps})) << ReadText(out);
    if (check) check();
    // A second instance started with "exit" ends the running one; both must leave with 0.
    ChildProgram exit(KorvelHostPath(), {"exit"}, env, out + ".exit");
    EXPECT_EQ(exit.Wait(), 0);
    EXPECT_EQ(program.Wait(), 0) << ReadText(out);
  }
  std::string SharedDb() const { return FHome.Root() + "/.pki/nssdb"; }
  std::string FirefoxRoot() const { return FHome.Root() + "/.mozilla/firefox"; }
  std::string CAFile() const { return FHome.TLSFolder() + "/ca.pem"; }
  // The nickname carries the CA's key id, so new material gives a new nickname.
  std::string Nickname() const { return "ZIVAD Korvel local CA " + KeyIdOf(CAFile()); }

  ProgramHome FHome;
  uint16_t FHttp = 0, FHttps = 0;
  int FRuns = 0;
};

TEST_F(ProgramTrustTest, FirstStartAddsTheCAOnceLaterStartsNoneAndNewMaterialReplacesIt) {
  Settings();
  const std::string profile = MakeFirefoxProfile(FirefoxRoot());
  RunOnce();
  const std::string first = Nickname();
  for (const auto& db : {SharedDb(), profile}) {
    EXPECT_EQ(NssEntries(db), (std::vector<NssEntry>{{first, "C,,"}})) << db;
    EXPECT_EQ(NssFingerprint(db, first), PemFingerprint(CAFile()));
  }

  RunOnce();
  for (const auto& db : {SharedDb(), profile}) EXPECT_EQ(NssEntries(db), (std::vector<NssEntry>{{first, "C,,"}})) << db;
  std::string log = FHome.LogText();
  // Two per run: one for the shared database and one for the profile.
  EXPECT_EQ(CountOf(log, "\" added to "), 2u) << log;
  EXPECT_EQ(CountOf(log, "\" already in "), 2u) << log;

  // Another certificate in the databases; then the TLS material is made anew.
  const std::string bank = MakeOtherCA(FHome.Root(), "bank", "/O=Bank/CN=Bank Root");
  for (const auto& db : {SharedDb(), profile}) AddToNssDb(db, "Bank Root", "CT,C,C", bank);
  // Without server.pem the next start makes the material anew, including a new CA, as the changed
  // nickname confirms.
  fs::remove(FHome.TLSFolder() + "/server.pem");
  RunOnce();
  const std::string renewed = Nickname();
  ASSERT_NE(renewed, first);
  for (const auto& db : {SharedDb(), profile}) {
    auto entries = NssEntries(db);
    // Sorted, so the test does not rely on the order of the listing; "Bank Root" sorts before the
    // program's nickname.
    std::sort(entries.begin(), entries.end(), [](const NssEntry& a, const NssEntry& b) { return a.Nickname < b.Nickname; });
    EXPECT_EQ(entries, (std::vector<NssEntry>{{"Bank Root", "CT,C,C"}, {renewed, "C,,"}})) << db;
    EXPECT_EQ(NssFingerprint(db, "Bank Root"), PemFingerprint(bank));
  }
  log = FHome.LogText();
  EXPECT_EQ(CountOf(log, "(removed " + first + ")"), 2u) << log;
}

TEST_F(ProgramTrustTest, SettingOffAddsNothing) {
  Settings({"TrustInBrowsers=0"});
  const std::string profile = MakeFirefoxProfile(FirefoxRoot());
  RunOnce();
  EXPECT_TRUE(fs::exists(CAFile()));
  EXPECT_TRUE(NssEntries(profile).empty());
  // With the setting off, the folder of the shared database is not even created.
  EXPECT_FALSE(fs::exists(FHome.Root() + "/.pki"));
  EXPECT_NE(FHome.LogText().find("Browser trust: off ([Server_HTTPS] TrustInBrowsers=0)"), std::string::npos);
}

TEST_F(ProgramTrustTest, DatabaseThatCannotBeWrittenIsLoggedAndOnTheStatusPage) {
  Settings();
  // A plain file where the .pki folder should be keeps the shared database from being made, while
  // the profile still takes its entry.
  std::ofstream(FHome.Root() + "/.pki") << "not a folder";
  const std::string profile = MakeFirefoxProfile(FirefoxRoot());
  const std::string line = "Сертификат ЦС не добавлен в хранилище браузера: " + SharedDb();
  std::string status;
  RunOnce([&] {
    // Polled inside the check, because the status page answers only while the program runs.
    EXPECT_TRUE(WaitUntil([&] {
      status = Exchange(FHttp, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
      return status.find(line) != std::string::npos;
    })) << status;
  });
  EXPECT_EQ(KorvelEntries(profile).size(), 1u);
  const std::string log = FHome.LogText();
  EXPECT_NE(log.find("Browser trust: cannot write shared NSS database " + SharedDb() + " (cannot create the folder)"),
            std::string::npos)
      << log;
  // The status page keeps its lines; the failed database comes last.
  EXPECT_NE(status.find("Режим: HTTP/HTTPS"), std::string::npos);
  // The line followed directly by the closing tag shows it is the last line of the block.
  EXPECT_NE(status.find(line + "</pre>"), std::string::npos) << status;
}

}  // namespace
}  // namespace korvel

// The local CA in the browsers' certificate databases of a temporary home: the databases
// found, what one registration and the next one do, a renewed CA replacing the old entry
// and nothing else, and databases that cannot be written. certutil and openssl, run as
// outside tools, read the databases back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/NssTestUtil.h"
#include "support/HostTestUtil.h"
#include "host/U_BrowserTrust.h"
#include "host/U_SSLData.h"

namespace korvel {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Fixture: a temporary home folder with the configuration folder inside it, the shared NSS
// database at ~/.pki/nssdb, the Firefox root at ~/.mozilla/firefox and the TLS files under ~/tls;
// log lines go to FLog.
class BrowserTrustTest : public ::testing::Test {
 protected:
  std::string Home() const { return FHome.Path(); }
  std::string Config() const { return FHome.Path() + "/config"; }
  std::string SharedDb() const { return Home() + "/.pki/nssdb"; }
  std::string FirefoxRoot() const { return Home() + "/.mozilla/firefox"; }

  // MakeSSLFiles writes these paths, and calling it a second time replaces them with a new CA and
  // key.
  TSSLFiles Files() const {
    const std::string tls = Home() + "/tls";
    return {tls + "/ca.pem", tls + "/server.pem", tls + "/server.key"};
  }
  // Points registration at the temporary home and configuration folder instead of the user's own,
  // and records its log lines; CertUtil keeps its default unless a test sets it.
  TBrowserTrustOptions Options() {
    TBrowserTrustOptions o;
    o.Home = Home();
    o.ConfigHome = Config();
    o.Log = FLog.Proc();
    return o;
  }
  // Returns one result per database found; the shared database comes first, as results[1] being
  // the Firefox profile shows.
  std::vector<TBrowserTrustResult> Register() { return RegisterCAInBrowsers(Files().CertCA, Options()); }
  // Keeps only the outcomes, so whole runs can be compared in one vector.
  static std::vector<TBrowserTrustOutcome> Outcomes(const std::vector<TBrowserTrustResult>& results) {
    std::vector<TBrowserTrustOutcome> o;
    for (const auto& r : results) o.push_back(r.Outcome);
    return o;
  }

  TempDir FHome;
  RecordingLog FLog;
};

using O = TBrowserTrustOutcome;

TEST_F(BrowserTrustTest, FindsTheSharedDatabaseAndEveryFirefoxProfile) {
  struct Ini {
    std::string Root;  // below the home folder ("~") or the configuration folder ("@")
    std::string Text;
  };
  // The profile lists include a relative path, an absolute path, an Install section that is no
  // profile, a profile without a Path (left out), an absolute path given twice (listed once) and a
  // profile without IsRelative, which still resolves below its root.
  const std::vector<Ini> inis = {
      {"~/.mozilla/firefox",
       "[General]\nVersion=2\n[Profile1]\nName=work\nIsRelative=1\nPath=Profiles/w.work/\n"
       "[Profile0]\nName=default\nIsRelative=0\nPath=/srv/ff/default\n"
       "[Install123]\nDefault=Profiles/w.work\n[Profile2]\nName=no path\nIsRelative=1\n"},
      {"~/snap/firefox/common/.mozilla/firefox", "[Profile0]\nName=snap\nIsRelative=1\nPath=s.default\n"},
      {"~/.var/app/org.mozilla.firefox/.mozilla/firefox",
       "[Profile0]\nName=flat\nIsRelative=1\nPath=f.default\n"
       "[Profile1]\nName=same again\nIsRelative=0\nPath=/srv/ff/default\n"},
      {"@/mozilla/firefox", "[Profile0]\nName=xdg\nPath=x.default\n"},
  };
  for (const auto& ini : inis) {
    // The first character picks the base and the rest is appended, e.g. "~/.mozilla/firefox"
    // becomes Home() + "/.mozilla/firefox".
    const std::string root = (ini.Root[0] == '~' ? Home() : Config()) + ini.Root.substr(1);
    fs::create_directories(root);
    std::ofstream(root + "/profiles.ini") << ini.Text;
  }
  std::vector<std::string> folders;
  for (const auto& s : FindBrowserTrustStores(Home(), Config())) folders.push_back(s.Folder);
  // Profiles come in file order, not section number (Profile1 before Profile0); the root under the
  // configuration folder comes before the other two roots under the home folder.
  const std::vector<std::string> expected = {
      SharedDb(),
      FirefoxRoot() + "/Profiles/w.work",
      "/srv/ff/default",
      Config() + "/mozilla/firefox/x.default",
      Home() + "/snap/firefox/common/.mozilla/firefox/s.default",
      Home() + "/.var/app/org.mozilla.firefox/.mozilla/firefox/f.default",
  };
  EXPECT_EQ(folders, expected);
  // Without any Firefox only the shared database is a candidate.
  TempDir empty;
  // With no Firefox only the shared database is found, and it is marked Create so registration
  // makes it.
  ASSERT_EQ(FindBrowserTrustStores(empty.Path(), empty.Path() + "/config").size(), 1u);
  EXPECT_TRUE(FindBrowserTrustStores(empty.Path(), empty.Path() + "/config")[0].Create);
}

TEST_F(BrowserTrustTest, FirstRegistrationAddsOneEntryToEachDatabaseAndTheNextAddsNone) {
  MakeSSLFiles(Files());
  MakeNssDb(SharedDb());
  const std::string profile = MakeFirefoxProfile(FirefoxRoot());
  // The nickname holds the CA's key identifier, so every new CA gets a name of its own.
  const std::string nickname = "ZIVAD Korvel local CA " + KeyIdOf(Files().CertCA);
  EXPECT_EQ(BrowserTrustNickname(Files().CertCA), nickname);

  auto results = Register();
  ASSERT_EQ(Outcomes(results), (std::vector<O>{O::Added, O::Added}));
  EXPECT_EQ(results[1].Store.Folder, profile);
  for (const auto& db : {SharedDb(), profile}) {
    // Exactly one entry, with trust "C,,": a trusted CA for TLS servers and for nothing else.
    EXPECT_EQ(NssEntries(db), (std::vector<NssEntry>{{nickname, "C,,"}})) << db;
    EXPECT_EQ(NssFingerprint(db, nickname), PemFingerprint(Files().CertCA));
  }
  EXPECT_TRUE(FLog.Contains("Browser trust: \"" + nickname + "\" added to shared NSS database " + SharedDb()));
  EXPECT_TRUE(FLog.Contains("\" added to Firefox profile (default-release) " + profile));
  // Empty status text means no database failed.
  EXPECT_EQ(BrowserTrustStatusText(results), "");

  // Clearing the log lets the checks below see only the second run's lines.
  FLog.Clear();
  results = Register();
  EXPECT_EQ(Outcomes(results), (std::vector<O>{O::Present, O::Present}));
  for (const auto& db : {SharedDb(), profile}) EXPECT_EQ(NssEntries(db), (std::vector<NssEntry>{{nickname, "C,,"}}));
  EXPECT_TRUE(FLog.Contains("\" already in shared NSS database"));
  EXPECT_FALSE(FLog.Contains("added to"));

  // An entry of the CA that lost its trust gets it back.
  std::string out;
  // certutil -M sets the entry's trust to ",,", so the certificate stays but is trusted for
  // nothing; the next run must count it as not present and restore "C,," without adding a second
  // entry.
  ASSERT_EQ(RunCommand("certutil -M -d sql:" + profile + " -n '" + nickname + "' -t ,,", out), 0) << out;
  results = Register();
  EXPECT_EQ(Outcomes(results), (std::vector<O>{O::Present, O::Added}));
  EXPECT_EQ(NssEntries(profile), (std::vector<NssEntry>{{nickname, "C,,"}}));
}

TEST_F(BrowserTrustTest, RenewedCAReplacesTheOldEntryAndNothingElse) {
  MakeSSLFiles(Files());
  MakeNssDb(SharedDb());
  const std::string profile = MakeFirefoxProfile(FirefoxRoot());
  const std::string oldNickname = BrowserTrustNickname(Files().CertCA);
  ASSERT_EQ(Outcomes(Register()), (std::vector<O>{O::Added, O::Added}));

  // Certificates placed by others: a bank's root, and two under names that begin like the
  // program's but are not one of its CAs (the key identifier in the name is not the
  // certificate's, or the name holds none).
  const std::string bank = MakeOtherCA(Home(), "bank", "/O=Bank/CN=Bank Root");
  // The decoy gets a nickname with a key identifier that is not its own, and the plain CA a
  // nickname with none; both must survive the renewal.
  const std::string decoy = MakeOtherCA(Home(), "decoy", "/O=Other/CN=Decoy");
  const std::string plain = MakeOtherCA(Home(), "plain", "/O=Other/CN=Plain");
  const std::vector<NssEntry> others = {{"Bank Root", "CT,C,C"},
                                        {"ZIVAD Korvel local CA 00112233445566778899AABBCCDDEEFF00112233", "C,,"},
                                        {"ZIVAD Korvel local CA backup", "C,,"}};
  for (const auto& db : {SharedDb(), profile}) {
    AddToNssDb(db, others[0].Nickname, others[0].Trust, bank);
    AddToNssDb(db, others[1].Nickname, others[1].Trust, decoy);
    AddToNssDb(db, others[2].Nickname, others[2].Trust, plain);
  }

  // New material: a new CA with a new key.
  MakeSSLFiles(Files());
  const std::string newNickname = BrowserTrustNickname(Files().CertCA);
  ASSERT_NE(newNickname, oldNickname);
  const auto results = Register();
  ASSERT_EQ(Outcomes(results), (std::vector<O>{O::Added, O::Added}));
  // Only the previous CA's entry is removed, and each result's detail names it.
  for (const auto& r : results) EXPECT_EQ(r.Detail, "removed " + oldNickname);
  for (const auto& db : {SharedDb(), profile}) {
    auto entries = NssEntries(db);
    // Both lists are sorted by nickname so the comparison does not depend on the order NssEntries
    // returns.
    std::sort(entries.begin(), entries.end(), [](const NssEntry& a, const NssEntry& b) { return a.Nickname < b.Nickname; });
    std::vector<NssEntry> expected = others;
    expected.push_back({newNickname, "C,,"});
    std::sort(expected.begin(), expected.end(), [](const NssEntry& a, const NssEntry& b) { return a.Nickname < b.Nickname; });
    EXPECT_EQ(entries, expected) << db;
    // The fingerprints show the kept entries are still the same certificates.
    EXPECT_EQ(NssFingerprint(db, "Bank Root"), PemFingerprint(bank));
    EXPECT_EQ(NssFingerprint(db, others[1].Nickname), PemFingerprint(decoy));
    EXPECT_EQ(NssFingerprint(db, newNickname), PemFingerprint(Files().CertCA));
  }
}

TEST_F(BrowserTrustTest, MissingSharedDatabaseIsMadeWithAnEmptyPassword) {
  MakeSSLFiles(Files());
  // Neither database nor Firefox exists: one result, and the shared database is created.
  ASSERT_EQ(Outcomes(Register()), (std::vector<O>{O::Added}));
  EXPECT_TRUE(fs::is_regular_file(SharedDb() + "/cert9.db"));
  struct stat st{};
  ASSERT_EQ(stat(SharedDb().c_str(), &st), 0);
  // The new folder is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An empty password: the key database opens with an empty password file.
  std::string out;
  // -f /dev/null supplies an empty password and stdin from /dev/null keeps certutil from
  // prompting; the exit code is ignored and only the output is checked.
  RunCommand("certutil -K -d sql:" + SharedDb() + " -f /dev/null </dev/null", out);
  EXPECT_NE(out.find("no keys found"), std::string::npos) << out;
  EXPECT_EQ(out.find("could not authenticate"), std::string::npos) << out;
  EXPECT_EQ(KorvelEntries(SharedDb()).size(), 1u);
}

TEST_F(BrowserTrustTest, DatabasesThatCannotBeWrittenAreReportedAndTheOthersStillDone) {
  MakeSSLFiles(Files());
  // The shared database cannot be made: ~/.pki is a file.
  std::ofstream(Home() + "/.pki") << "not a folder";
  // Firefox: a good profile, a damaged database, a profile never started (no database).
  fs::create_directories(FirefoxRoot());
  // Results follow the shared database and then these profiles in file order: good, damaged, new,
  // locked.
  std::ofstream(FirefoxRoot() + "/profiles.ini")
      << "[Profile0]\nName=good\nIsRelative=1\nPath=good\n[Profile1]\nName=damaged\nIsRelative=1\nPath=damaged\n"
         "[Profile2]\nName=new\nIsRelative=1\nPath=new\n[Profile3]\nName=locked\nIsRelative=1\nPath=locked\n";
  MakeNssDb(FirefoxRoot() + "/good");
  // A database with a primary password: certutil would ask for it.
  fs::create_directories(FirefoxRoot() + "/locked");
  std::ofstream(Home() + "/password") << "secret\n";
  std::string out;
  // certutil -N creates the database protected by the password in that file, so registration,
  // which does not know it, cannot add the CA.
  ASSERT_EQ(RunCommand("certutil -N -d sql:" + FirefoxRoot() + "/locked -f " + Home() + "/password", out), 0) << out;
  fs::create_directories(FirefoxRoot() + "/damaged");
  std::ofstream(FirefoxRoot() + "/damaged/cert9.db") << "this is no SQLite database";
  fs::create_directories(FirefoxRoot() + "/new");

  const auto results = Register();
  // Shared database (cannot be created), good, damaged, never started (skipped) and locked.
  EXPECT_EQ(Outcomes(results), (std::vector<O>{O::Failed, O::Added, O::Failed, O::Skipped, O::Failed}));
  EXPECT_EQ(KorvelEntries(FirefoxRoot() + "/good").size(), 1u);
  // The locked database keeps no entry without trust behind.
  EXPECT_TRUE(KorvelEntries(FirefoxRoot() + "/locked").empty());
  EXPECT_TRUE(FLog.Contains("Browser trust: cannot write Firefox profile (locked) " + FirefoxRoot() +
                            "/locked (cannot add the CA: "));
  // No database is created for a profile that has none; only the shared database is made when
  // missing.
  EXPECT_FALSE(fs::exists(FirefoxRoot() + "/new/cert9.db"));
  EXPECT_TRUE(FLog.Contains("Browser trust: cannot write shared NSS database " + SharedDb() + " (cannot create the folder)"));
  EXPECT_TRUE(FLog.Contains("Browser trust: cannot write Firefox profile (damaged) " + FirefoxRoot() + "/damaged ("));
  EXPECT_TRUE(FLog.Contains("Browser trust: Firefox profile (new) " + FirefoxRoot() + "/new skipped (no certificate database)"));
  // One line per failed database, joined by CRLF in result order; the skipped profile is not
  // listed.
  EXPECT_EQ(BrowserTrustStatusText(results),
            "Сертификат ЦС не добавлен в хранилище браузера: " + SharedDb() +
                "\r\nСертификат ЦС не добавлен в хранилище браузера: " + FirefoxRoot() + "/damaged" +
                "\r\nСертификат ЦС не добавлен в хранилище браузера: " + FirefoxRoot() + "/locked");
}

TEST_F(BrowserTrustTest, WithoutCertutilOrCAEveryDatabaseFailsAndNothingIsAdded) {
  MakeSSLFiles(Files());
  const std::string profile = MakeFirefoxProfile(FirefoxRoot());
  struct Case {
    std::string Name;
    std::string CertUtil;
    std::string CAFile;
    std::string Detail;  // the start of each result's detail
  };
  // Three ways to fail: no certutil at the given path, no CA file, and a file that is no
  // certificate (the private key).
  const std::vector<Case> cases = {
      {"no certutil", Home() + "/missing/certutil", Files().CertCA, "cannot "},
      {"no CA file", "certutil", Home() + "/missing.pem", "No CA certificate with a key identifier in "},
      {"not a certificate", "certutil", Files().PrivateKey, "No CA certificate with a key identifier in "},
  };
  for (const auto& c : cases) {
    auto options = Options();
    options.CertUtil = c.CertUtil;
    const auto results = RegisterCAInBrowsers(c.CAFile, options);
    // Both the shared database and the profile fail in every case.
    EXPECT_EQ(Outcomes(results), (std::vector<O>{O::Failed, O::Failed})) << c.Name;
    for (const auto& r : results) EXPECT_EQ(r.Detail.rfind(c.Detail, 0), 0u) << c.Name << ": " << r.Detail;
    // Whatever the failure, no CA entry of the program is left in the profile.
    EXPECT_TRUE(KorvelEntries(profile).empty()) << c.Name;
  }
}

}  // namespace
}  // namespace korvel

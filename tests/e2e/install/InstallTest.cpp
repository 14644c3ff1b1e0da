// korvelhost as a desktop user meets it once installed: the install rules put the programs,
// the engine's libraries in their private folder, the menu and autostart entries and the
// icon into a staging folder (DESTDIR); the installed program, started as a user who cannot
// write any of it, answers on its ports, loads its libraries from the private folder, makes
// a key and signs, and keeps what it writes in that user's own folders. The Debian package
// holds the same files and names its dependencies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/Qn_MimeCode.h"
#include "support/ProgramTestUtil.h"
#include "support/Shell.h"
#include "support/TestFiles.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

const std::string kPrefix = KORVEL_INSTALL_PREFIX;

std::string Quoted(const std::string& Text) {
  std::string out = "'";
  for (char c : Text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line; the test fails when it does not succeed. Its output (with errors).
std::string RunCommand(const std::string& Command) {
  std::string out;
  const int rc = Shell(Command + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << Command << "\n" << out;
  return out;
}

// The install rules of the build folder into Staging (DESTDIR), at the configured prefix.
void InstallInto(const std::string& Staging) {
  RunCommand("DESTDIR=" + Quoted(Staging) + " " + Quoted(CMAKE_COMMAND) + " --install " + Quoted(KORVEL_BINARY_DIR));
}

// Every file and link under Root as an absolute path of the installed system.
std::set<std::string> InstalledFiles(const std::string& Root) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(Root))
    if (!e.is_directory() || e.is_symlink()) files.insert("/" + fs::relative(e.path(), Root).string());
  return files;
}

// A staging folder that the other user can enter and read but not write.
class TStaging {
 public:
  TStaging() {
    fs::permissions(Dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  }
  const std::string& Root() const { return Dir.Path(); }
  std::string Installed(const std::string& Path) const { return Root() + Path; }

 private:
  TTempDir Dir;
};

TEST(Install, TheRulesInstallTheProgramsLibrariesAndDesktopEntries) {
  TStaging staging;
  InstallInto(staging.Root());
  const std::string lib = kPrefix + "/" + KORVEL_INSTALL_LIBDIR;
  const std::set<std::string> expected = {
      kPrefix + "/bin/korvelhost",
      lib + "/ZtHelper",
      lib + "/libkeyforge.so",
      lib + "/libsigncore.so",
      lib + "/libkorvel_capi.so",
      lib + "/libkorvel_cryptui.so",
      kPrefix + "/share/applications/korvelhost.desktop",
      kPrefix + "/share/icons/hicolor/64x64/apps/korvelhost.png",
      std::string(KORVEL_AUTOSTART_DIR) + "/korvelhost.desktop",
  };
  EXPECT_EQ(InstalledFiles(staging.Root()), expected);
  // No test fixture is installed, least of all under a token maker's name.
  for (const auto& f : InstalledFiles(staging.Root())) EXPECT_EQ(f.find("pkcs11"), std::string::npos) << f;
  for (const char* entry : {"/share/applications/korvelhost.desktop", ""}) {
    const std::string file =
        *entry ? staging.Installed(kPrefix + entry) : staging.Installed(std::string(KORVEL_AUTOSTART_DIR) + "/korvelhost.desktop");
    const std::string text = ReadFile(file);
    SCOPED_TRACE(file);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=" + kPrefix + "/bin/korvelhost\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=korvelhost\n"), std::string::npos) << text;
  }
  EXPECT_NE(ReadFile(staging.Installed(std::string(KORVEL_AUTOSTART_DIR) + "/korvelhost.desktop"))
                .find("\nX-GNOME-Autostart-enabled=true\n"),
            std::string::npos);
  // The programs are executable by everyone, the libraries readable, and nothing writable
  // but by their owner.
  for (const auto& f : expected) {
    const auto perms = fs::status(staging.Installed(f)).permissions();
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none) << f;
    EXPECT_NE(perms & fs::perms::others_read, fs::perms::none) << f;
  }
  for (const std::string& program : {kPrefix + "/bin/korvelhost", lib + "/ZtHelper"})
    EXPECT_NE(fs::status(staging.Installed(program)).permissions() & fs::perms::others_exec, fs::perms::none);
}

// The installed program run by a user of its own (a uid with no name, its own home) who
// cannot write the installed files.
class InstalledProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "starting the program as another user needs root";
    InstallInto(Staging.Root());
    Before = InstalledFiles(Staging.Root());
    Uid = 40000 + static_cast<int>(getpid() % 20000);
    Home.WriteSettings({"[Server]", "ProxyMonitor=0", "HostsFile=" + Home.Root() + "/hosts", "[Server_HTTP]",
                        "Port=" + std::to_string(Http), "[Server_HTTPS]", "Port=" + std::to_string(Https), "[Log]",
                        "FileName=" + Home.LogFile(), "LogLevel=Debug"});
    fs::create_directories(Home.Root() + "/ab");
    fs::create_directories(Home.Root() + "/clientca");
    // The user owns their home and nothing else.
    RunCommand("chown -R " + std::to_string(Uid) + ":" + std::to_string(Uid) + " " + Quoted(Home.Root()));
    Env = Home.Environment();
    Env["KORVEL_CAPI_HOME"] = Home.Root() + "/capi";
    Host = std::make_unique<ChildProgram>("/usr/bin/setpriv", AsUser({Program()}), Env, Outside / "korvelhost.txt");
    ASSERT_TRUE(WaitUntilListening(*Host, {Http, Https}, 60))
        << ReadText(Outside / "korvelhost.txt");
  }

  void TearDown() override {
    if (!Host) return;
    ChildProgram exit("/usr/bin/setpriv", AsUser({Program(), "exit"}), Env, Outside / "exit.txt");
    EXPECT_EQ(exit.Wait(), 0) << ReadText(Outside / "exit.txt");
    EXPECT_EQ(Host->Wait(), 0) << ReadText(Outside / "korvelhost.txt");
    const std::string output = ReadText(Outside / "korvelhost.txt");
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
      EXPECT_EQ(output.find(report), std::string::npos) << output;
    // The install is as it was: the program wrote nothing beside itself.
    EXPECT_EQ(InstalledFiles(Staging.Root()), Before);
  }

  std::string Program() const { return Staging.Installed(kPrefix + "/bin/korvelhost"); }

  // setpriv's arguments that run the command as the user.
  std::vector<std::string> AsUser(const std::vector<std::string>& Command) const {
    std::vector<std::string> args = {"--reuid=" + std::to_string(Uid), "--regid=" + std::to_string(Uid),
                                     "--clear-groups", "--"};
    args.insert(args.end(), Command.begin(), Command.end());
    return args;
  }

  // A command of the page, sent by curl as the user from the page of the fixed host name;
  // the reply's Result.
  std::string Post(const nlohmann::json& Command) {
    const std::string body = Outside.Write("command.json", Command.dump());
    std::string out;
    const int rc = Shell("setpriv --reuid=" + std::to_string(Uid) + " --regid=" + std::to_string(Uid) +
                             " --clear-groups -- curl -sS --max-time 60 -w '\\n%{http_code}' "
                             "-H 'Origin: http://korvel.localhost' -H 'Content-Type: application/json' "
                             "--data-binary @- http://127.0.0.1:" + std::to_string(Http) + "/ < " + Quoted(body) +
                             " 2>&1",
                         &out);
    const size_t nl = out.rfind('\n');
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(nl == std::string::npos ? "" : out.substr(nl + 1), "200") << out;
    if (nl == std::string::npos) return {};
    const auto reply = nlohmann::json::parse(out.substr(0, nl), nullptr, false);
    if (reply.is_discarded() || !reply.contains("Result")) {
      ADD_FAILURE() << out;
      return {};
    }
    if (Command.value("ID", "").empty()) Id = reply.value("ID", "");
    return reply["Result"].is_string() ? reply["Result"].get<std::string>() : reply["Result"].dump();
  }
  nlohmann::json Method(const std::string& Name, nlohmann::json Params) const {
    return {{"ID", Id}, {"Plugin", ""}, {"Method", Name}, {"Params", std::move(Params)}};
  }
  std::string Property(const std::string& Name) { return Post(Method("GetProperty", {{{Name, ""}}})); }

  // A new crypto-provider object with one sign configuration of signcore's CryptoAPI
  // engine with the parameters.
  void Create(const std::vector<std::pair<std::string, std::string>>& Params) {
    std::string xml = R"(<Signs><Sign UID="Client" Engine="Ms Crypto API 2.0"><Params>)";
    for (const auto& [name, value] : Params) xml += R"(<Param Name=")" + name + R"(" Value=")" + value + R"("/>)";
    xml += "</Params></Sign></Signs>";
    Id.clear();
    Post({{"ID", ""}, {"Plugin", "ZIZazovaVurevaRazazari"}, {"Method", "SetProperty"},
          {"Params", {{{"XMLCryptoParamsData", xml}}}}});
    ASSERT_FALSE(Id.empty());
  }

  TStaging Staging;
  std::set<std::string> Before;
  TTempDir Outside;  // the test's own files: the CA, the outputs of the programs
  ProgramHome Home;
  int Uid = 0;
  const uint16_t Http = FreePort(), Https = FreePort();
  std::map<std::string, std::string> Env;
  std::unique_ptr<ChildProgram> Host;
  std::string Id;
};

TEST_F(InstalledProgram, AnswersFindsItsLibrariesMakesAKeyAndSigns) {
  // The CA of the test.
  const std::string ca = Outside / "ca.pem", caKey = Outside / "ca.key";
  RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quoted(caKey) + " -subj '/CN=Install Test CA' -days 30 " +
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out " + Quoted(ca));

  // A page names its files inside the user's key folder: relative names are taken there.
  const std::string keys = Home.DataHome() + "/ZIVAD/Korvel/TempKeys";
  const std::vector<std::pair<std::string, std::string>> common = {
      {"Abonents cerificates dir", "ab"},
      {"CA certificates dir", "clientca"},
      {"User UID Location", "2.5.4.3"},
      {"Container Name Location", "2.5.4.3"},
      {"Hash Algorithm", "SHA1"}};
  // A new key in the user's container; its request goes to a file of the user.
  const std::string request = keys + "/new.req";
  auto keyGen = common;
  keyGen.insert(keyGen.end(), {{"Key gen - Key Length", "2048"},
                               {"Key gen - Request Type", "RSA_SHA1RSA"},
                               {"Key gen - Common name", "Client"},
                               {"Key gen - Company", "Korvel"},
                               {"Key gen - Request filename", "new.req"}});
  Create(keyGen);
  EXPECT_EQ(Post(Method("InitCryptoEngine", {{{"FlagCheckEngine", "0"}}})), "True") << Property("LastError");
  EXPECT_EQ(Property("CryptoEngineType"), "Ms Crypto API 2.0");
  EXPECT_EQ(Post(Method("GenerateNewKey", nlohmann::json::array())), "True") << Property("LastError");
  Post(Method("Release", nlohmann::json::array()));

  // The engine's libraries came from the private library folder of the install.
  const std::string maps = ReadText("/proc/" + std::to_string(Host->Pid()) + "/maps");
  for (const char* library : {"libkeyforge.so", "libsigncore.so", "libkorvel_capi.so"})
    EXPECT_NE(maps.find(Staging.Installed(kPrefix + "/" + KORVEL_INSTALL_LIBDIR + "/") + library), std::string::npos)
        << library;

  // The CA issues the certificate; the page signs with the new key.
  const std::string written = ReadText(request);
  ASSERT_FALSE(written.empty());
  const std::string pem = Outside.Write("new.req.pem", "-----BEGIN CERTIFICATE REQUEST-----\n" + written +
                                                           "\n-----END CERTIFICATE REQUEST-----\n");
  const std::string issued = keys + "/client.der";
  RunCommand("openssl x509 -req -in " + Quoted(pem) + " -CA " + Quoted(ca) + " -CAkey " + Quoted(caKey) +
      " -set_serial 0x4801 -days 30 -outform DER -out " + Quoted(issued));
  auto client = common;
  client.insert(client.end(), {{"User certificate file", "client.der"}, {"Verify certificate on sign", "No"}});
  Create(client);
  EXPECT_EQ(Post(Method("SetProperty", {{{"AskQuestionOnSign", "0"}}})), "");
  const std::string data = "Платёжное поручение 4801: 1000.00 RUB";
  ASSERT_EQ(Post(Method("Sign", {{{"Data", EncodeMimeString(data)}}})), "True") << Property("LastError");
  const std::string signature = Outside.Write("sign.p7s", DecodeMimeString(Property("MimeSignData")));
  const std::string content = Outside.Write("sign.bin", data);
  const std::string verified = RunCommand("openssl cms -verify -binary -inform DER -in " + Quoted(signature) + " -content " +
                                   Quoted(content) + " -CAfile " + Quoted(ca) + " -purpose any -out /dev/null");
  EXPECT_NE(verified.find("Verification successful"), std::string::npos) << verified;

  // A changed parameter makes the object work out its key folder again: one of the user's
  // data, made for the user alone.
  EXPECT_EQ(Post(Method("SetCryptoParamValue", {{{"Name", "Hash Algorithm"}}, {{"Value", "SHA1"}}})), "True");
  EXPECT_EQ(Post(Method("Sign", {{{"Data", EncodeMimeString(data)}}})), "True") << Property("LastError");
  struct stat st{};
  ASSERT_EQ(stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(Uid));
  Post(Method("Release", nlohmann::json::array()));
}

// cpack makes the Debian package from the same rules: dpkg-deb lists exactly the files an
// install puts down, the control data names the libraries the programs need and describes
// the package in plain lines, the desktop entries validate and the binaries are stripped.
TEST(Package, TheDebianPackageHoldsTheInstalledFilesAndNamesItsDependencies) {
  TTempDir out;
  RunCommand(Quoted(CPACK_COMMAND) + " -G DEB --config " + Quoted(std::string(KORVEL_BINARY_DIR) + "/CPackConfig.cmake") +
      " -B " + Quoted(out.Path()));
  std::string deb;
  for (const auto& e : fs::directory_iterator(out.Path()))
    if (e.path().extension() == ".deb") deb = e.path().string();
  ASSERT_FALSE(deb.empty()) << "no package made";

  std::set<std::string> listed;
  std::istringstream lines(RunCommand("dpkg-deb -c " + Quoted(deb)));
  std::string line;
  while (std::getline(lines, line)) {
    // "-rwxr-xr-x root/root 123 2026-12-15 00:00 ./usr/bin/korvelhost" (links: "a -> b")
    const size_t at = line.find(" ./");
    ASSERT_NE(at, std::string::npos) << line;
    std::string path = line.substr(at + 2);
    if (const size_t arrow = path.find(" -> "); arrow != std::string::npos) path.resize(arrow);
    if (!path.empty() && path.back() != '/') listed.insert(path);
  }
  TStaging staging;
  InstallInto(staging.Root());
  EXPECT_EQ(listed, InstalledFiles(staging.Root()));

  const std::string depends = RunCommand("dpkg-deb -f " + Quoted(deb) + " Depends");
  for (const char* package : {"libc6", "libssl3", "libqt6widgets6", "libcurl4", "libpcsclite1",
                              "libengine-gost-openssl", "libnss3-tools", "qt6-translations-l10n"})
    EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
  EXPECT_EQ(RunCommand("dpkg-deb -f " + Quoted(deb) + " Package"), "korvel\n");

  // What apt shows: the summary, then the description's lines as written (a list joined
  // into the text would start lines with ";").
  EXPECT_EQ(RunCommand("dpkg-deb -f " + Quoted(deb) + " Description"),
            "local signing plug-in host for web-banking pages\n"
            " korvelhost runs in the user's desktop session and serves a bank's web page on the\n"
            " local HTTP and HTTPS ports: the page signs, verifies, encrypts and decrypts through it\n"
            " with the user's keys, certificates and PKCS#11 tokens.\n");

  // The unpacked package: both desktop entries pass the desktop's validator without a
  // word, and the programs and libraries carry no symbol tables.
  TTempDir unpacked;
  RunCommand("dpkg-deb -x " + Quoted(deb) + " " + Quoted(unpacked.Path()));
  for (const std::string& entry :
       {kPrefix + "/share/applications/korvelhost.desktop", std::string(KORVEL_AUTOSTART_DIR) + "/korvelhost.desktop"})
    EXPECT_EQ(RunCommand("desktop-file-validate " + Quoted(unpacked.Path() + entry)), "") << entry;
  const std::string lib = kPrefix + "/" + KORVEL_INSTALL_LIBDIR;
  for (const std::string& binary : {kPrefix + "/bin/korvelhost", lib + "/ZtHelper", lib + "/libkeyforge.so",
                                    lib + "/libsigncore.so", lib + "/libkorvel_capi.so", lib + "/libkorvel_cryptui.so"}) {
    const std::string kind = RunCommand("file -b " + Quoted(unpacked.Path() + binary));
    EXPECT_EQ(kind.rfind("ELF 64-bit", 0), 0u) << binary << ": " << kind;
    EXPECT_NE(kind.find(", stripped"), std::string::npos) << binary << ": " << kind;
    EXPECT_EQ(RunCommand("readelf -S --wide " + Quoted(unpacked.Path() + binary)).find(".symtab"), std::string::npos)
        << binary;
  }
}

}  // namespace
}  // namespace korvel::test

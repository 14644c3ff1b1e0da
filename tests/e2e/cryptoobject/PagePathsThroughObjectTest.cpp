// Files and folders a page names for signcore's engine, through the parameters of a sign
// configuration and through the Import and ExportObject codes that take a file name: only
// inside the key folder or a folder of the settings' list; everything else is refused with
// the engine's file error (6) and nothing outside is read, created or replaced.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/DbugIntf.h"
#include "common/Qn_MimeCode.h"
#include "crypto/CryptoConnector.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "crypto/RCPExecutor.h"
#include "crypto/U_STConnector.h"
#include "crypto/U_TokenConnector.h"
#include "ProgramUnits.h"
#include "support/CryptoObjectTestUtil.h"
#include "objects/U_Settings.h"
#include "platform/LibNames.h"
#include "support/Shell.h"
#include "support/TestFiles.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

int Openssl(const std::string& Cmd) {
  std::string log;
  const int rc = Shell("openssl " + Cmd + " 2>&1", &log);
  if (rc != 0) ADD_FAILURE() << Cmd << "\n" << log;
  return rc;
}

std::string Utf16(const std::string& Text) {
  std::string bytes;
  for (char16_t c : platform::Utf8ToUtf16(Text)) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes + std::string(2, '\0');
}

std::string XmlEscaped(const std::string& Text) {
  std::string out;
  for (char c : Text) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else if (static_cast<unsigned char>(c) < ' ') out += "&#" + std::to_string(static_cast<int>(c)) + ";";
    else out += c;
  }
  return out;
}

// Every entry under Folder (links not followed) with its size, or its target for a link.
std::map<std::string, std::string> Snapshot(const std::string& Folder) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(Folder); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (fs::is_symlink(fs::symlink_status(p))) entries[p] = "-> " + fs::read_symlink(p).string();
    else if (fs::is_regular_file(p)) entries[p] = ReadFile(p);
    else entries[p] = "dir";
  }
  return entries;
}

std::string Real(const std::string& Path) { return fs::weakly_canonical(Path).string(); }

class PagePaths : public CryptoObjectTest {
 protected:
  void SetUp() override {
    StartUnitsAsTheProgramDoes(Dir / "capi");
    StartObjectUnits();
    Allowed = Dir / "allowed";
    Outside = Dir / "outside";
    fs::create_directories(Allowed);
    fs::create_directories(Outside + "/ca");
    Dir.Write("outside/victim", "the user's own file");
    fs::create_symlink(Outside, Allowed + "/out");
    fs::create_symlink(Outside + "/victim", Allowed + "/victim-link");
    HostSettings()->SetFileFolders({Allowed});
    KeyBase = TRemoteCryptoProviderExecuter::KeyFolder();
    Own = Dir / "own";  // the test's own folder beside them, for its certificates
    fs::create_directories(Own);
  }
  void TearDown() override {
    HostSettings()->SetFileFolders(THostSettings::DefaultFileFolders());
    std::error_code ec;
    fs::remove_all(KeyBase + "/paths-test", ec);
    CryptoObjectTest::TearDown();
    unsetenv("KORVEL_CAPI_HOME");
  }

  // A test CA, its CRL and a certificate it issued, in the test's own folder.
  void MakeCertificates() {
    const std::string ca = Own + "/ca.pem", key = Own + "/ca.key";
    ASSERT_EQ(Openssl("req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -subj '/CN=Paths CA' -days 30 " +
                      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out '" +
                      ca + "'"),
              0);
    ASSERT_EQ(Openssl("x509 -in '" + ca + "' -outform DER -out '" + Own + "/ca.cer'"), 0);
    ASSERT_EQ(Openssl("req -newkey rsa:2048 -nodes -keyout '" + Own + "/user.key' -subj '/CN=Abonent/O=Korvel' -out '" +
                      Own + "/user.csr'"),
              0);
    ASSERT_EQ(Openssl("x509 -req -in '" + Own + "/user.csr' -CA '" + ca + "' -CAkey '" + key +
                      "' -set_serial 0x4401 -days 30 -outform DER -out '" + Own + "/user.cer'"),
              0);
    Dir.Write("own/index.txt", "");
    Dir.Write("own/ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + Own + "/index.txt\ndefault_md=sha256\n" +
                                "default_crl_days=30\n");
    ASSERT_EQ(Openssl("ca -gencrl -config '" + Own + "/ca.cnf' -keyfile '" + key + "' -cert '" + ca + "' -out '" +
                      Own + "/ca.crl.pem'"),
              0);
    ASSERT_EQ(Openssl("crl -in '" + Own + "/ca.crl.pem' -outform DER -out '" + Own + "/ca.crl'"), 0);
  }

  void LoadConfig(const std::vector<std::pair<std::string, std::string>>& Params) {
    std::string xml = R"(<Signs><Sign UID="" Engine="Ms Crypto API 2.0"><Params>)";
    for (const auto& [name, value] : Params)
      xml += R"(<Param Name=")" + name + R"(" Value=")" + XmlEscaped(value) + R"("/>)";
    xml += "</Params></Sign></Signs>";
    Set("XMLCryptoParamsData", xml);
    ASSERT_EQ(Get("CryptoConfigsCount"), "1") << Get("LastError");
  }

  TTempDir Dir;
  std::string Allowed, Outside, KeyBase, Own;
};

// One name of each kind a page may give, for a file or a folder (Leaf).
struct TNameCase {
  const char* Name;
  std::string Value;
  std::string Resolved;  // empty: refused
};

std::vector<TNameCase> NameCases(const std::string& Allowed, const std::string& Outside, const std::string& KeyBase,
                                 const std::string& Leaf) {
  return {
      {"inside", Allowed + "/" + Leaf, Real(Allowed) + "/" + Leaf},
      {"relative", "paths-test/" + Leaf, Real(KeyBase) + "/paths-test/" + Leaf},
      {"dot-dot", Allowed + "/../outside/" + Leaf, ""},
      {"relative dot-dot", "../../" + Leaf, ""},
      {"absolute outside", Outside + "/" + Leaf, ""},
      {"link leading out", Allowed + "/out/" + Leaf, ""},
      {"control character", Allowed + "/new\x01" + Leaf, ""},
      {"missing folder", Allowed + "/missing/" + Leaf, Real(Allowed) + "/missing/" + Leaf},
  };
}

TEST_F(PagePaths, ConfigurationParametersOnlyInsideTheUsersFolders) {
  struct TParam {
    const char* Name;
    const char* Prefix;  // before the path
    const char* Leaf;
  };
  const TParam params[] = {{"Key gen - Request filename", "", "new.req"},
                           {"User certificate file", "", "self.cer"},
                           {"CA certificates dir", "", "ca"},
                           {"Abonents cerificates dir", "", "ab"},
                           {"CRL dir", "", "crl"},
                           {"Container Name Location", "DISK:", "keys"}};
  const auto outsideBefore = Snapshot(Outside);
  NewObject();
  for (const TParam& p : params) {
    for (const TNameCase& c : NameCases(Allowed, Outside, KeyBase, p.Leaf)) {
      SCOPED_TRACE(std::string(p.Name) + ": " + c.Name);
      const std::string value = p.Prefix + c.Value;
      // From the configuration: the engine starts only with a name it may take.
      LoadConfig({{p.Name, value}});
      EXPECT_EQ(Call("InitCryptoEngine", {"0"}), c.Resolved.empty() ? "False" : "True") << Get("LastError");
      if (c.Resolved.empty()) {
        EXPECT_EQ(Get("LastErrorCode"), "6");
        EXPECT_NE(Get("LastError").find(p.Name), std::string::npos) << Get("LastError");
        EXPECT_EQ(Get("CryptoEngineType"), "");
      } else {
        EXPECT_EQ(Call("GetCurrentCEParamValue", {p.Name}), p.Prefix + c.Resolved);
      }
      // Set by the page on a running engine: a refused name leaves the engine's value.
      LoadConfig({});
      ASSERT_EQ(Call("InitCryptoEngine", {"0"}), "True") << Get("LastError");
      const std::string before = Call("GetCurrentCEParamValue", {p.Name});
      EXPECT_EQ(Call("SetCryptoParamValue", {p.Name, value}), c.Resolved.empty() ? "False" : "True");
      if (c.Resolved.empty()) {
        EXPECT_EQ(Get("LastErrorCode"), "6");
        EXPECT_EQ(Call("GetCurrentCEParamValue", {p.Name}), before);
      } else {
        EXPECT_EQ(Call("GetCurrentCEParamValue", {p.Name}), p.Prefix + c.Resolved);
      }
      Call("FreeCryptoEngine");
    }
  }
  // The engine's own relative defaults are taken inside the key folder, never the
  // working folder; keywords stay keywords.
  LoadConfig({{"CA certificates dir", "root"}, {"Abonents cerificates dir", "MY"}, {"CRL dir", "USE_URL"}});
  ASSERT_EQ(Call("InitCryptoEngine", {"0"}), "True") << Get("LastError");
  EXPECT_EQ(Call("GetCurrentCEParamValue", {"Key gen - Request filename"}), Real(KeyBase) + "/A:\\new.req");
  EXPECT_EQ(Call("GetCurrentCEParamValue", {"CA certificates dir"}), "ROOT");
  EXPECT_EQ(Call("GetCurrentCEParamValue", {"Abonents cerificates dir"}), "MY");
  EXPECT_EQ(Call("GetCurrentCEParamValue", {"CRL dir"}), "USE_URL");
  // A CRL list is checked item by item.
  EXPECT_EQ(Call("SetCryptoParamValue", {"CRL dir", Allowed + "/crl;CHAIN_CHECK"}), "True");
  EXPECT_EQ(Call("GetCurrentCEParamValue", {"CRL dir"}), Real(Allowed) + "/crl;CHAIN_CHECK");
  EXPECT_EQ(Call("SetCryptoParamValue", {"CRL dir", "USE_URL;" + Outside}), "False");
  // Nothing was read, made or replaced outside, and setting names makes nothing.
  EXPECT_EQ(Snapshot(Outside), outsideBefore);
  EXPECT_FALSE(fs::exists(Allowed + "/missing"));
}

TEST_F(PagePaths, RequestFileWrittenOnlyInsideAndNeverThroughALink) {
  const std::vector<std::pair<std::string, std::string>> keyGen = {
      {"Hash Algorithm", "SHA1"},          {"Key gen - Key Length", "1024"},
      {"Key gen - Request Type", "RSA_SHA1RSA"}, {"Key gen - Common name", "Paths"},
      {"Key gen - Company", "Korvel"},     {"Key gen - e-mail", "paths@bank.test"},
      {"User UID Location", "2.5.4.3"},    {"Container Name Location", "2.5.4.3"},
      {"Abonents cerificates dir", Allowed + "/ab"}, {"CA certificates dir", Allowed + "/ca"}};
  const auto outsideBefore = Snapshot(Outside);
  struct Case {
    const char* Name;
    std::string Request;
    bool Written;
  };
  Dir.Write("allowed/old.req", "an older request");
  ::chmod((Allowed + "/old.req").c_str(), 0644);
  const std::vector<Case> cases = {
      {"new file inside", Allowed + "/new.req", true},
      {"existing request replaced", Allowed + "/old.req", true},
      {"link to a file outside", Allowed + "/victim-link", false},
      {"existing file outside", Outside + "/victim", false},
      {"missing folder", Allowed + "/missing/new.req", false},
  };
  NewObject();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto params = keyGen;
    params.emplace_back("Key gen - Request filename", c.Request);
    LoadConfig(params);
    const bool started = Call("InitCryptoEngine", {"0"}) == "True";
    const bool generated = started && Call("GenerateNewKey") == "True";
    EXPECT_EQ(generated, c.Written) << Get("LastError");
    if (c.Written) {
      // The request as Base64 text; a new file is the user's alone, a replaced one keeps
      // the mode its owner gave it.
      EXPECT_EQ(ReadFile(c.Request).rfind("MII", 0), 0u);
      struct stat st {};
      ASSERT_EQ(::stat(c.Request.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, std::string(c.Name) == "new file inside" ? 0600u : 0644u);
    }
    Call("FreeCryptoEngine");
  }
  EXPECT_FALSE(fs::exists(Allowed + "/missing"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Allowed + "/victim-link")));
  EXPECT_EQ(Snapshot(Outside), outsideBefore);
}

TEST_F(PagePaths, ImportAndExportFileNamesOnlyInsideTheUsersFolders) {
  MakeCertificates();
  if (HasFatalFailure()) return;
  // The same certificate, CA and CRL files inside and outside; an included CRL file is
  // moved into the CRL folder, so the files inside come back before each case.
  const auto placeFiles = [&] {
    for (const std::string& folder : {Allowed, Outside, KeyBase + "/paths-test"}) {
      fs::create_directories(folder);
      for (const char* f : {"user.cer", "ca.cer", "ca.crl"})
        fs::copy_file(Own + "/" + f, folder + "/" + f, fs::copy_options::skip_existing);
    }
  };
  placeFiles();
  fs::create_directories(Allowed + "/ab");
  fs::create_directories(Allowed + "/ca");
  fs::create_directories(Allowed + "/crl");
  const auto outsideBefore = Snapshot(Outside);
  struct TCode {
    const char* Method;
    int DataType;
    const char* File;
  };
  // ExportObject 25 reads a counted name and is left to the scripted engine's test.
  const TCode codes[] = {{"ImportCryptoObject", 2, "user.cer"},  {"ImportCryptoObject", 4, "user.cer"},
                         {"ImportCryptoObject", 6, "ca.cer"},    {"ImportCryptoObject", 10, "ca.crl"},
                         {"ExportCryptoObject", 5, "ca.crl"},    {"ExportCryptoObject", 25, "user.cer"}};
  NewObject();
  LoadConfig({{"User UID Location", "2.5.4.3"},
              {"Container Name Location", "2.5.4.3"},
              {"Abonents cerificates dir", Allowed + "/ab"},
              {"CA certificates dir", Allowed + "/ca"},
              {"CRL dir", Allowed + "/crl"},
              {"User certificate file", ""},
              {"Verify certificate on sign", "No"}});
  ASSERT_EQ(Call("InitCryptoEngine", {"0"}), "True") << Get("LastError");
  for (const TCode& code : codes) {
    for (const TNameCase& c : NameCases(Allowed, Outside, KeyBase, code.File)) {
      if (code.DataType == 25 && !c.Resolved.empty()) continue;
      SCOPED_TRACE(std::string(code.Method) + " " + std::to_string(code.DataType) + ": " + c.Name);
      placeFiles();
      const std::string name = B64(Utf16(c.Value));
      const std::string result =
          std::string(code.Method) == "ImportCryptoObject"
              ? Call(code.Method, {std::to_string(code.DataType), "0", name})
              : Call(code.Method, {std::to_string(code.DataType), name, "0"});
      const bool missing = std::string(c.Name) == "missing folder";
      if (c.Resolved.empty()) {
        EXPECT_EQ(result, "False");
        EXPECT_EQ(Get("LastErrorCode"), "6");
        EXPECT_EQ(Get("MimeCurrentData"), "");
      } else if (missing) {
        EXPECT_EQ(result, "False");  // the engine's own answer for a file that is not there
        EXPECT_NE(Get("LastErrorCode"), "0");
      } else {
        EXPECT_EQ(result, "True") << Get("LastError");
      }
    }
  }
  // Files named inside reached the engine's folders; nothing outside changed.
  EXPECT_FALSE(fs::is_empty(Allowed + "/ab"));
  EXPECT_EQ(Snapshot(Outside), outsideBefore);
  for (const auto& e : fs::recursive_directory_iterator(Allowed + "/ab")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
  }
}

}  // namespace
}  // namespace korvel::test

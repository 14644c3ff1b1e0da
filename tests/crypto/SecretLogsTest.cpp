// What reaches the log file when pages hand over PINs, passwords and logins: each secret
// of the table below is a distinct token; none may appear in any log file or on stderr,
// at the default level (Details) nor at Debug, whatever the page named its parameters.
// The log file is the user's alone (0600, its new folders 0700).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/CrParams.h"
#include "crypto/CryptLogerConnectors.h"
#include "support/CryptoTestUtil.h"
#include "crypto/RCPExecutor.h"
#include "host/U_HostIntf_Objects.h"
#include "objects/Localize.h"
#include "objects/QnPluginCryptLoger.h"
#include "objects/QnPluginLoger.h"
#include "objects/ToolsExecutor.h"
#include "objects/U_Settings.h"
#include "objects/U_WaitForm.h"
#include "support/ScriptedDialogs.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

std::string& Root() {
  static std::string root;
  return root;
}

std::string LogFolder() { return Root() + "/logs"; }

class TSecretLogsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvel-secrets-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    Root() = tmpl;
    setenv("TMPDIR", Root().c_str(), 1);
    setenv("HOME", Root().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (Root() + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (Root() + "/data").c_str(), 1);
    // The log goes to a folder that does not exist yet, two levels deep.
    std::ofstream(Root() + "/korvelhost.ini") << "[Log]\nFileName=" << LogFolder() << "/sub/korvel.log\n";
    TQnPluginLogerBase::SetSettingsFileNameOverride(Root() + "/korvelhost.ini");
    SetExternalCryptoParamsFileNameOverride(Root() + "/params.cfg");
    SetErrorMessageBoxHandler([](const std::string&, const std::string&) {});
  }
  void TearDown() override {
    SetErrorMessageBoxHandler(nullptr);
    StopWaitForm();
    StopPluginLogerUnit();
    std::error_code ec;
    if (!getenv("KEEP_SECRET_LOGS")) fs::remove_all(Root(), ec);
  }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TSecretLogsEnvironment);

// The text of every file under the test's home: the logs and whatever else was written.
std::string AllLogs() {
  std::string text;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(Root(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  return text;
}

std::string ReplyID(const std::string& Reply) {
  const size_t at = Reply.find("\"ID\":\"");
  return at == std::string::npos ? std::string() : Reply.substr(at + 6, 38);
}

class SecretLogsTest : public CryptoUnitsTest {
 protected:
  void SetUp() override {
    StartUnits(true);
    StartSettingsUnit();
    StartCrParamsUnit();
    StartLocalizeUnit();
    LoadGlobalLocalizator();
    StartPluginCryptLogerUnit();
    StartCryptLogerConnectorsUnit();
    SetMainThreadExecutor(&FMain);
    SetDialogBackend(&FDialogs);
    StartRCPExecutorUnit();
    StartToolsExecutorUnit();
    StartHostIntfObjectsUnit();
  }
  void TearDown() override {
    StopHostIntfObjectsUnit();
    SetDialogBackend(nullptr);
    SetMainThreadExecutor(nullptr);
    StopRCPExecutorUnit();
    StopCryptLogerConnectorsUnit();
    StopPluginCryptLogerUnit();
    StopCrParamsUnit();
    StopSettingsUnit();
    CryptoUnitsTest::TearDown();
  }

  // Runs one command; the reply (empty when it failed).
  std::string Run(const std::string& Json) {
    std::string reply;
    EXPECT_TRUE(WS_InternalExecute(Json, reply)) << Json;
    return reply;
  }

  TScriptedMainThread FMain;
  TScriptedDialogs FDialogs;
};

struct TSecretCase {
  const char* Name;
  std::string Token;
};

TEST_F(SecretLogsTest, NoSecretReachesTheLogAtDetailsOrDebug) {
  auto settings = HostSettings();
  ASSERT_TRUE(settings);
  testing::internal::CaptureStderr();
  std::vector<TSecretCase> cases;
  for (TLogLevel level : {ltDetails, ltDebug}) {
    settings->SetLogLevel(level);
    const std::string lv = level == ltDebug ? "D" : "X";
    // Eight letters and digits: also a valid base64 text, as the salts must be.
    auto token = [&](int i) { return "Tok" + lv + (i < 10 ? "0" : "") + std::to_string(i) + "zq"; };
    auto add = [&](const char* name, int i) {
      cases.push_back({name, token(i)});
      return token(i);
    };

    const std::string tools =
        ReplyID(Run(R"({"ID":"","Plugin":"VEDadiz","Method":"GetProperty","Params":[{"Version":""}]})"));
    ASSERT_EQ(tools.size(), 38u);
    auto onTools = [&](const std::string& method, const std::string& params) {
      return Run(R"({"ID":")" + tools + R"(","Plugin":"","Method":")" + method + R"(","Params":[)" + params + "]}");
    };

    // 1, 2: RequestPin with the PIN as a parameter the page named p1; the PIN typed.
    const std::string pinArg = add("RequestPin argument", 1);
    FDialogs.Answer({TDialogKind::InputQuery, "", mrOk, true, add("typed PIN", 2)});
    onTools("RequestPin", R"({"p0":"key1"},{"p1":")" + pinArg + R"("},{"p2":"8"})");
    // 3, 4: RequestLoginPassword's salt and the typed login and password.
    const std::string salt = add("RequestLoginPassword salt", 3);
    FDialogs.Answer({TDialogKind::InputQueryEx, "", mrOk, true, "", {add("typed login", 4), token(4) + "pw"}});
    onTools("RequestLoginPassword", R"({"x":")" + salt + R"("})");
    // 5: ChangeLoginPassword's salt (the typed passwords: token 4 again is not used).
    const std::string salt2 = add("ChangeLoginPassword salt", 5);
    FDialogs.Answer({TDialogKind::InputQueryEx, "", mrOk, true, "", {token(5) + "old", token(5) + "new", token(5) + "new"}});
    onTools("ChangeLoginPassword", R"({"x":")" + salt2 + R"("})");
    // 6: the input dialog's text set by the page.
    onTools("SetProperty", R"({"a":"InputTextData","b":")" + add("SetProperty InputTextData", 6) + R"("})");
    // 7: the Password property set by the page and read back (the reply at Debug).
    onTools("SetProperty", R"({"a":"Password","b":")" + add("GetProperty Password reply", 7) + R"("})");
    const std::string reply = onTools("GetProperty", R"({"Password":""})");
    EXPECT_NE(reply.find(token(7)), std::string::npos) << reply;  // the page gets it back
    // 13, 14: a Pswd pair and a KeyPassword= line inside a value, with any method.
    onTools("Mime", R"({"Pswd":")" + add("Pswd name-value pair", 13) + R"("})");
    onTools("Mime", R"({"data":"KeyPassword=)" + add("KeyPassword= inside a text", 14) + R"("})");

    // 8, 9: Password and PIN attributes in the configuration XML that creates the object.
    const std::string xml = R"(<Signs><Sign UID=\"U1\" Engine=\"Alpha\" DemoSign=\"1\" Password=\")" +
                            add("XML Password attribute", 8) + R"(\" PIN=\")" + add("XML PIN attribute", 9) +
                            R"(\"/></Signs>)";
    const std::string crypto = ReplyID(Run(
        R"({"ID":"","Plugin":"ZIZazovaVurevaRazazari","Method":"SetProperty","Params":[{"n":"XMLCryptoParamsData","v":")" +
        xml + R"("}]})"));
    ASSERT_EQ(crypto.size(), 38u);
    auto onCrypto = [&](const std::string& method, const std::string& params) {
      return Run(R"({"ID":")" + crypto + R"(","Plugin":"","Method":")" + method + R"(","Params":[)" + params + "]}");
    };
    // 10, 11, 12: parameters set by name, the values in parameters the page named freely.
    onCrypto("SetCryptoParamValue", R"({"p0":"PIN"},{"p1":")" + add("SetCryptoParamValue PIN", 10) + R"("})");
    onCrypto("SetExternalCEParamValue",
             R"({"p0":"Password"},{"p1":")" + add("SetExternalCEParamValue Password", 11) + R"("})");
    onCrypto("SetExternalCEParamValue",
             R"({"p0":"Key Password"},{"p1":")" + add("SetExternalCEParamValue Key Password", 12) + R"("})");
    onCrypto("GetCryptoParamValue", R"({"p0":"PIN"})");
    onCrypto("GetExternalCEParamValue", R"({"p0":"Password"})");
    onCrypto("InitCryptoEngine", R"({"p0":"False"})");
    // 15: a secret element in the XML.
    onCrypto("SetProperty", R"({"n":"XMLCryptoParamsData","v":"<Signs><Sign UID=\"U2\" Engine=\"Alpha\"><Passphrase>)" +
                                add("XML Passphrase element", 15) + R"(</Passphrase></Sign></Signs>"})");
    // 16, 17: Password and PIN as parameter-value pairs of the configuration, Value first
    // in one of them; the engine is made with them, so they reach the engine's traces too.
    onCrypto("SetProperty",
             R"({"n":"XMLCryptoParamsData","v":"<Signs><Sign UID=\"U3\" Engine=\"Alpha\" DemoSign=\"1\"><Params>)"
             R"(<Param Name=\"Password\" Value=\")" +
                 add("XML Param Password", 16) + R"(\"/><Param Value=\")" + add("XML Param PIN", 17) +
                 R"(\" Name=\"PIN\"/></Params></Sign></Signs>"})");
    onCrypto("SetProperty", R"({"n":"CurrentUID","v":"U3"})");
    onCrypto("InitCryptoEngine", R"({"p0":"False"})");
    // 18: the value of a parameter set by name on the live engine.
    onCrypto("SetCurrentCEParamValue", R"({"p0":"Password"},{"p1":")" + add("SetCurrentCEParamValue Password", 18) +
                                            R"("})");
    // 19 to 21: every argument of methods the object does not know.
    onCrypto("ChangeSecretKeyPassword",
             R"({"p0":")" + add("ChangeSecretKeyPassword old", 19) + R"("},{"p1":")" +
                 add("ChangeSecretKeyPassword new", 20) + R"("})");
    FDialogs.Answer({TDialogKind::ThemedMsgBox, "", mrOk});  // the tools object shows the error
    onTools("ChangePIN", R"({"p0":")" + add("ChangePIN argument", 21) + R"("})");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  settings->SetLogLevel(ltDetails);

  const std::string logs = AllLogs();
  ASSERT_NE(logs.find("RequestPin"), std::string::npos) << "the log was not written";
  ASSERT_NE(logs.find("SetExternalCEParamValue"), std::string::npos);
  EXPECT_NE(logs.find(cMaskedSecret), std::string::npos);
  // A method the object does not know is traced by its name and its argument count.
  EXPECT_NE(logs.find("ChangeSecretKeyPassword"), std::string::npos);
  EXPECT_NE(logs.find("(2 arguments)"), std::string::npos);
  EXPECT_NE(logs.find("ArgCount: 1"), std::string::npos);
  EXPECT_EQ(cases.size(), 42u);
  for (const auto& c : cases) {
    EXPECT_EQ(logs.find(c.Token), std::string::npos) << c.Name << " (" << c.Token << ") in the log";
    EXPECT_EQ(err.find(c.Token), std::string::npos) << c.Name << " (" << c.Token << ") on stderr";
  }
  EXPECT_TRUE(FDialogs.Failures().empty()) << FDialogs.Failures().front();

  // Only the user may read the log and the folders made for it.
  for (const std::string& path : {LogFolder(), LogFolder() + "/sub"}) {
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }
  int files = 0;
  for (const auto& entry : fs::directory_iterator(LogFolder() + "/sub")) {
    struct stat st{};
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 0);
}

// The table of script methods by itself: positions, named parameters, properties.
TEST(SecretTable, ArgumentsResultsAndXML) {
  struct TCase {
    const char* Method;
    std::vector<std::string> Args;
    size_t Index;
    bool Secret;
  } cases[] = {
      {"RequestPin", {"key", "1234", "8"}, 1, true},
      {"requestpin", {"key", "1234", "8"}, 1, true},  // names without regard to case
      {"RequestPin", {"key", "1234", "8"}, 0, false},
      {"RequestPinEx", {"a", "b", "c", "d", "e", "1234", "8"}, 5, true},
      {"RequestLoginPassword", {"salt"}, 0, true},
      {"ChangeLoginPassword", {"salt"}, 0, true},
      {"SetCryptoParamValue", {"PIN", "1"}, 1, true},
      {"SetCryptoParamValue", {"Mode", "1"}, 1, false},
      {"SetExternalCEParamValue", {"Key Password", "1"}, 1, true},
      {"SetExternalCEParamValue", {"pswd", "1"}, 1, true},
      {"SetProperty", {"InputTextData", "x"}, 1, true},
      {"SetProperty", {"Passphrase", "x"}, 1, true},
      {"SetProperty", {"Step", "1"}, 1, false},
      {"Sign", {"data"}, 0, false},
      {"SetCurrentCEParamValue", {"Password", "1"}, 1, true},
      {"SetCurrentCEParamValue", {"Mode", "1"}, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsSecretArgument(c.Method, c.Args, c.Index), c.Secret) << c.Method << " " << c.Index;
  EXPECT_TRUE(IsSecretResult("GetCryptoParamValue", {"pin"}));
  EXPECT_FALSE(IsSecretResult("GetCryptoParamValue", {"Mode"}));
  EXPECT_TRUE(IsSecretResult("GetProperty", {"Password", ""}));
  EXPECT_FALSE(IsSecretResult("GetProperty", {"Version", ""}));

  EXPECT_EQ(MaskSecretXML(R"(<S UID="u" Password="p1" pin='p2'><Pin>p3</Pin><Note>n</Note></S>)"),
            R"(<S UID="u" Password="*****" pin='*****'><Pin>*****</Pin><Note>n</Note></S>)");
  EXPECT_EQ(MaskTraceText("Mode=1\r\nKey Password=k1\r\nPSWD=k2"), "Mode=1\r\nKey Password=*****\r\nPSWD=*****");
  // Parameter-value pairs: the Value of a Param whose Name marks a secret, also inside a
  // JSON text where the quotes are escaped.
  EXPECT_EQ(MaskSecretXML(R"(<Params><Param Name="Password" Value="p1"/><Param Value='p2' Name='PIN'/>)"
                          R"(<Param Name="Mode" Value="m"/></Params>)"),
            R"(<Params><Param Name="Password" Value="*****"/><Param Value='*****' Name='PIN'/>)"
            R"(<Param Name="Mode" Value="m"/></Params>)");
  EXPECT_EQ(MaskSecretXML(R"({"v":"<Param Name=\"PIN\" Value=\"p3\"/><Param Name=\"Mode\" Value=\"m\"/>"})"),
            R"({"v":"<Param Name=\"PIN\" Value=\"*****\"/><Param Name=\"Mode\" Value=\"m\"/>"})");
}

}  // namespace
}  // namespace korvel::test

/*
 * Creates a process-wide temporary root that every crypto-object test writes under, and drives the
 * crypto-provider object in two ways. One way is direct, through a dispatcher by name; the other
 * goes through WS_InternalExecute with JSON commands, as a page would. A global gtest environment
 * creates the root before the first test and removes it after the last. Each fixture starts the
 * crypto units, then the object's units, then, for the commands fixture, the settings and
 * host-object units, and stops them in reverse order.
 */
#include "support/CryptoObjectTestUtil.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>

#include "common/Qn_MimeCode.h"
#include "crypto/CrParams.h"
#include "crypto/CryptLogerConnectors.h"
#include "crypto/RCPExecutor.h"
#include "host/U_HostIntf_Objects.h"
#include "objects/Localize.h"
#include "objects/QnPluginCryptLoger.h"
#include "objects/QnPluginLoger.h"
#include "objects/U_Settings.h"
#include "objects/U_WaitForm.h"

namespace korvel::test {

namespace {

// The root stays empty until the environment's SetUp fills it.
std::string& Root() {
  static std::string root;
  return root;
}

class TObjectEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX inside the string itself, so tmpl then holds the
    // created folder's path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-rcp-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    Root() = tmpl;
    // Temporary files and the units' configuration and data folders all go under the root.
    setenv("TMPDIR", Root().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (Root() + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (Root() + "/data").c_str(), 1);
    // The settings file name points at a file that is never created in the root.
    TQnPluginLogerBase::SetSettingsFileNameOverride(Root() + "/missing.ini");
    SetExternalCryptoParamsFileNameOverride(Root() + "/params.cfg");
    // Error boxes are discarded while the tests run.
    SetErrorMessageBoxHandler([](const std::string&, const std::string&) {});
  }
  void TearDown() override {
    SetErrorMessageBoxHandler(nullptr);
    // The wait form's timer thread ends before the program's statics go.
    StopWaitForm();
    StopPluginLogerUnit();
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing.
    std::filesystem::remove_all(Root(), ec);
  }
};

// The environment is registered during static initialization, so it is in place before
// RUN_ALL_TESTS starts; gtest takes ownership of it.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TObjectEnvironment);

}  // namespace

const std::string& ObjectTestRoot() { return Root(); }

std::string NewTestFolder() {
  static std::atomic<int> counter{0};
  // Folders are named t1, t2 and so on; the atomic counter gives concurrent calls distinct names.
  const std::string path = Root() + "/t" + std::to_string(++counter);
  std::filesystem::create_directories(path);
  return path;
}

std::string B64(const std::string& Data) { return EncodeMimeString(Data); }

std::string TPageCommands::Send(const std::string& Origin, const std::string& ID, const std::string& Method,
                                const std::vector<std::pair<std::string, std::string>>& Params) {
  nlohmann::json params = nlohmann::json::array();
  // Each parameter becomes its own one-member object: {a,1} and {b,2} give [{"a":"1"},{"b":"2"}].
  for (const auto& [name, value] : Params) params.push_back({{name, value}});
  const nlohmann::json command = {{"ID", ID}, {"Plugin", "ZIZazovaVurevaRazazari"}, {"Method", Method},
                                  {"Params", params}};
  std::string reply;
  // A failed execution is recorded as a test failure, but the reply is still parsed.
  EXPECT_TRUE(WS_InternalExecute(command.dump(), reply, Origin)) << command.dump();
  // With exceptions turned off, invalid JSON yields a discarded value, which is not an object and
  // so leads to the "<...>" return.
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("Result")) return "<" + reply + ">";
  // LastID changes only on replies that carry a Result; a reply without an ID sets it to "".
  LastID = parsed.value("ID", "");
  // A non-string Result is returned as its JSON text: 5 gives "5" and true gives "true".
  return parsed["Result"].is_string() ? parsed["Result"].get<std::string>() : parsed["Result"].dump();
}

std::string TPageCommands::On(const std::string& Origin, const std::string& ID, const std::string& Method,
                              const std::vector<std::string>& Args) {
  std::vector<std::pair<std::string, std::string>> params;
  // The arguments are named p0, p1 and so on, in order.
  for (size_t i = 0; i < Args.size(); ++i) params.emplace_back("p" + std::to_string(i), Args[i]);
  return Send(Origin, ID, Method, params);
}

std::string TPageCommands::GetProp(const std::string& Origin, const std::string& ID, const std::string& Name) {
  // The property name is the name of the single parameter, with an empty value.
  return Send(Origin, ID, "GetProperty", {{Name, ""}});
}

std::string TPageCommands::Create(const std::string& Origin, const std::string& SignsXml) {
  // Sent with an empty ID; the ID taken from the reply is returned.
  Send(Origin, "", "SetProperty", {{"XMLCryptoParamsData", SignsXml}});
  return LastID;
}

void CryptoObjectTest::SetUp() {
  StartUnits(true);
  StartObjectUnits();
}

void CryptoObjectTest::StartObjectUnits() {
  StartCrParamsUnit();
  StartLocalizeUnit();
  LoadGlobalLocalizator();
  StartPluginCryptLogerUnit();
  StartCryptLogerConnectorsUnit();
  // The main-thread executor and the dialog backend are installed before the executor unit starts.
  SetMainThreadExecutor(&FMain);
  SetDialogBackend(&FDialogs);
  StartRCPExecutorUnit();
}

void CryptoObjectTest::TearDown() {
  // The target is cleared before the object is destroyed, so the dispatcher never points at a
  // freed object.
  FDispatcher.Target = nullptr;
  FObject.reset();
  // The streamed message is evaluated only when the expectation fails, so front() is reached only
  // when the list is non-empty.
  EXPECT_TRUE(FDialogs.Failures().empty()) << FDialogs.Failures().front();
  SetDialogBackend(nullptr);
  SetMainThreadExecutor(nullptr);
  StopRCPExecutorUnit();
  StopCryptLogerConnectorsUnit();
  StopPluginCryptLogerUnit();
  StopCrParamsUnit();
  CryptoUnitsTest::TearDown();
}

void CryptoObjectCommandsTest::SetUp() {
  CryptoObjectTest::SetUp();
  // Starts after all the object's units; TearDown stops these first.
  StartSettingsUnit();
  StartHostIntfObjectsUnit();
}

void CryptoObjectCommandsTest::TearDown() {
  StopHostIntfObjectsUnit();
  StopSettingsUnit();
  CryptoObjectTest::TearDown();
}

void CryptoObjectTest::NewObject() {
  // The class is looked up by its lowercase ID. A failed ASSERT returns early and leaves the
  // previous object in place.
  const TParentObjectClass* cls = FindObjectClassByID("zizazovavurevarazazari");
  ASSERT_NE(cls, nullptr);
  // Clearing the target first keeps the dispatcher from reaching the old object while it is
  // destroyed.
  FDispatcher.Target = nullptr;
  FObject.reset(cls->Create(nullptr));
  FDispatcher.Target = FObject.get();
}

std::string CryptoObjectTest::Call(const std::string& Name, const std::vector<std::string>& Args) {
  TVariantArgs args;
  // Each argument is passed as a text Variant.
  for (const auto& a : Args) args.emplace_back(a);
  Variant result;
  FDispatcher.Invoke(Name, args, result);
  return ResultToText(result);
}

std::string CryptoObjectTest::Get(const std::string& Name) {
  Variant result;
  FDispatcher.GetProperty(Name, result);
  // An empty or null result becomes "".
  return result.IsEmpty() || result.IsNull() ? std::string() : result.ToText();
}

void CryptoObjectTest::Set(const std::string& Name, const std::string& Value) {
  FDispatcher.SetProperty(Name, Variant(Value));
}

void CryptoObjectTest::LoadSign(const std::string& Attributes) {
  Set("XMLCryptoParamsData", "<Signs><Sign " + Attributes + "/></Signs>");
  // Exactly one configuration must load; otherwise the failure message shows LastError.
  ASSERT_EQ(Get("CryptoConfigsCount"), "1") << Get("LastError");
}

}  // namespace korvel::test

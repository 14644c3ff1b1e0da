// The token worker base (parameters, last error and its traces) and the PKCS#11 worker on the
// software token module: library loading, initialisation once per process, slots and tokens,
// login with a PIN, the free-memory check, the session cache and calls from two threads into
// a library initialised without OS locking.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "common/U_LibUtils.h"
#include "crypto/U_Sessions.h"
#include "crypto/U_Worker.h"
#include "objects/Localize.h"
#include "objects/QnPluginLoger.h"
#include "objects/U_Settings.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

// Holds one OnMessage or OnError event as it arrived. Error tells which handler fired, and the
// values are kept as their Text() so tests can compare plain strings.
struct TTrace {
  bool Error = false;
  std::string Text;
  TTraceNames Names;
  std::vector<std::string> Values;
};

// A PKCS#11 worker bound to one of the software token builds, its traces kept.
class TTestWorker : public TWorker {
 public:
  // LibraryPath points at the directory where the test build places the token modules. Both
  // handlers feed Keep, so Traces holds messages and errors together in arrival order.
  explicit TTestWorker(std::string Library = "rtPKCS11ECP.dll") : FLibrary(std::move(Library)) {
    LibraryPath = KORVEL_TOKEN_LIBRARY_DIR;
    OnMessage = [this](const TTraceSender*, const std::string& Text, const TTraceNames& Names,
                       const TTraceValues& Values) { Keep(false, Text, Names, Values); };
    OnError = [this](const TTraceSender*, const std::string& Text, const TTraceNames& Names,
                     const TTraceValues& Values) { Keep(true, Text, Names, Values); };
  }
  // Overriding the library name is what lets one test class load different module builds.
  std::string GetLibraryName() const override { return FLibrary; }

  std::vector<TTrace> Traces;
  bool Has(const std::string& Text) const {
    for (const auto& t : Traces)
      if (t.Text == Text) return true;
    return false;
  }
  // Returns the first trace with exactly this text, or nullptr. The pointer stays valid only until
  // Traces grows.
  const TTrace* Find(const std::string& Text) const {
    for (const auto& t : Traces)
      if (t.Text == Text) return &t;
    return nullptr;
  }
  // Every trace as one text, names and values included.
  std::string All() const {
    // Names and values are searched as well as texts, so a PIN hidden in any part of any trace
    // would show up in this string.
    std::string s;
    for (const auto& t : Traces) {
      s += t.Text + "\n";
      for (const auto& n : t.Names) s += n + "\n";
      for (const auto& v : t.Values) s += v + "\n";
    }
    return s;
  }

 private:
  // Values are turned into text at once, so a kept trace does not depend on the objects passed to
  // the handler.
  void Keep(bool Error, const std::string& Text, const TTraceNames& Names, const TTraceValues& Values) {
    TTrace t{Error, Text, Names, {}};
    for (const auto& v : Values) t.Values.push_back(v.Text());
    Traces.push_back(std::move(t));
  }
  std::string FLibrary;
};

// A worker without the PKCS#11 worker's error names.
class TPlainWorker : public TBaseWorker {
 public:
  // Init succeeds without doing anything, so the base worker can be built on its own for the
  // error-text checks.
  bool Init() override { return true; }
  std::vector<TTrace> Traces;
  TPlainWorker() {
    OnError = [this](const TTraceSender*, const std::string& Text, const TTraceNames& Names,
                     const TTraceValues& Values) {
      TTrace t{true, Text, Names, {}};
      for (const auto& v : Values) t.Values.push_back(v.Text());
      Traces.push_back(std::move(t));
    };
  }
};

class WorkerTest : public ::testing::Test {
 protected:
  // The localizer is loaded before each test, so error texts come out in the localized form the
  // tables below expect.
  void SetUp() override { LoadGlobalLocalizator(); }
  void TearDown() override {
    // Every test starts on a library that is not initialised and an empty cache.
    ProcessGlobalFinalize();
    FinalizeSessions();
    // The empty function gives back the default session clock after tests that freeze time.
    SetSessionClock({});
  }
  // Tool runs commands that change the software token's state (create, unplug, plug, fault, show),
  // and Log returns the module's call log that the counts below search.
  TTokenHome Home;
};

// ---- parameters and errors --------------------------------------------------------------------

TEST_F(WorkerTest, ParametersStartWithTheThirtyFourLinesAndSettingNeverDeletes) {
  TTestWorker w;
  // A fresh worker holds 34 parameter lines. The table checks a sample of them by index.
  ASSERT_EQ(w.Params.Count(), 34);
  const std::pair<int, const char*> lines[] = {
      {0, "User certificate file="},     {4, "Token serial number="},
      {5, "Key Usage=digitalSignature,keyEncipherment"}, {7, "Key request time out=60"},
      {8, "Last operation key time out=5"}, {9, "Key gen - Algorithm=1"},
      {10, "External session ID="},      {11, "Safe device=0"},
      {13, "Use hardware digest=0"},     {14, "Sign mode=0"},
      {17, "Check key period=0"},        {24, "Key gen - Country/Region="},
      {33, "Key gen - INNLE="},
  };
  for (auto& [i, line] : lines) EXPECT_EQ(w.Params.Strings(i), line) << i;

  TWorkerParams& p = w.Params;
  p.SetValue("key name", "");  // names without regard to case, the line stays
  // The line is rewritten with the spelling used in the call, as the next set to "Key name" shows.
  EXPECT_EQ(p.Strings(2), "key name=");
  p.SetValue("Key name", "pair 1");
  EXPECT_EQ(p.Strings(2), "Key name=pair 1");
  EXPECT_EQ(p.Count(), 34);
  // An empty value keeps the line with its "=" rather than deleting it, so the indices of later
  // lines stay fixed.
  p.SetValue("Key name", "");
  EXPECT_EQ(p.Strings(2), "Key name=");
  EXPECT_EQ(p.GetValue("KEY NAME"), "");
  // A negative index changes nothing and adds no line.
  p.SetValueFromIndex(-1, "x");
  EXPECT_EQ(p.Count(), 34);
  p.SetValueFromIndex(7, "30");
  EXPECT_EQ(p.GetValue("Key request time out"), "30");
  p.SetValue("New one", "v");  // appended
  EXPECT_EQ(p.Strings(34), "New one=v");
  // Variant keys: an integer the whole line, a text the value, anything else nothing.
  EXPECT_EQ(p.Get(Variant(int32_t(11))), "Safe device=0");
  EXPECT_EQ(p.Get(Variant("safe device")), "0");
  EXPECT_EQ(p.Get(Variant(true)), "");
  // An integer key replaces the whole line at that index, here the one just appended.
  p.Set(Variant(int32_t(34)), "Other=w");
  EXPECT_EQ(p.Strings(34), "Other=w");
  p.Set(Variant("Other"), "");
  EXPECT_EQ(p.Strings(34), "Other=");
  // A double key is ignored: the count is still 35, from the single append above.
  p.Set(Variant(1.5), "ignored");
  EXPECT_EQ(p.Count(), 35);
  // Lines added without "=" read back empty; defaults and explicit values.
  w.AddParamLines({"Bare", "With=1"});
  EXPECT_EQ(p.Strings(35), "Bare=");
  // "Bare" has an empty value, so the default wins. Only a non-empty value is returned over the
  // default.
  EXPECT_EQ(w.GetParamDef("Bare", "dflt"), "dflt");
  EXPECT_EQ(w.GetParamDef("With", "dflt"), "1");
  // GetParamOr prefers its first argument when it is not empty, then the parameter, then the
  // default. "Missing" has no line, so the result is "dflt".
  EXPECT_EQ(w.GetParamOr("explicit", "With", "dflt"), "explicit");
  EXPECT_EQ(w.GetParamOr("", "Missing", "dflt"), "dflt");
  // LogParams traces "Current params" with the caption as the only name and all lines, joined by
  // "\r\n", as one value.
  w.LogParams("Caption");
  const TTrace* t = w.Find("Current params");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Names, TTraceNames{"Caption"});
  // 46 characters cover "User certificate file=" (22), the CRLF (2) and "Key gen - Request file"
  // (22), which fixes the order of the first two lines.
  EXPECT_EQ(t->Values.at(0).substr(0, 46), "User certificate file=\r\nKey gen - Request file");
}

TEST_F(WorkerTest, SetLastErrorTracesTheCodeTheTypeAndTheDescription) {
  // Each row gives the code, type, detail text and function passed to SetLastError, then the
  // expected trace kind and text, the name (code in decimal and eight uppercase hex digits), the
  // value (type, symbolic name, description) and the resulting LastErrorText.
  struct {
    uint32_t Code;
    TWorkerErrorType Type;
    const char* Text;
    const char* Func;
    bool Error;
    const char* TraceText;
    const char* Name;
    const char* Value;
    const char* LastErrorText;
  } cases[] = {
      {0, weOk, "", "", false, "SetLastError", "0 (0x00000000)", "None, (WE_OK) Нет ошибок", "Нет ошибок"},
      {5, weOk, "", "", false, "SetLastError", "5 (0x00000005)", "None", ""},
      {WE_NO_TOKENS, weInternal, "", "Load", true, "SetLastError in Load", "2165309441 (0x81100001)",
       "Internal, (WE_NO_TOKENS) Нет токенов", "Нет токенов"},
      {WE_FREE_SPACE, weInternal, "Токен: T (#1)", "CheckTokenMemory", true, "SetLastError in CheckTokenMemory",
       "2165309461 (0x81100015)", "Internal, (WE_FREE_SPACE) Недостаточно свободного места на токене! Токен: T (#1)",
       "Недостаточно свободного места на токене! Токен: T (#1)"},
      {0x81100017, weInternal, "", "", true, "SetLastError", "2165309463 (0x81100017)",
       "Internal, (UNKNOWN) Неизвестный код ошибки", "Неизвестный код ошибки"},
      {CKR_PIN_INCORRECT, wePKCS11, "", "C_Login #1", true, "SetLastError in C_Login #1", "160 (0x000000A0)",
       "PKCS11, (CKR_PIN_INCORRECT) Неверный PIN-код!", "Неверный PIN-код!"},
      {CKR_ARGUMENTS_BAD, wePKCS11, "detail", "", true, "SetLastError", "7 (0x00000007)",
       "PKCS11, CKR_ARGUMENTS_BAD detail", "CKR_ARGUMENTS_BAD detail"},
      {0x6A82, weAPDU, "", "", true, "SetLastError", "27266 (0x00006A82)", "APDU, APDU Error 0x6A82",
       "APDU Error 0x6A82"},
      {0x8010000C, weSmartCard, "", "SCardConnect", true, "SetLastError in SCardConnect", "2148532236 (0x8010000C)",
       "SmartCard, (SCARD_E_NO_SMARTCARD) The operation requires a Smart Card, but no Smart Card is currently in the "
       "device.",
       "The operation requires a Smart Card, but no Smart Card is currently in the device."},
      {0x8010002E, weSmartCard, "", "", true, "SetLastError", "2148532270 (0x8010002E)",
       "SmartCard, (SCARD_E_NO_READERS_AVAILABLE) Cannot find a smart card reader.",
       "Cannot find a smart card reader."},
  };
  // A row with a function gets the trace text "SetLastError in <Func>". An unnamed internal code
  // reads UNKNOWN. CKR_ARGUMENTS_BAD has no local text and shows its bare name plus the detail.
  // APDU codes print as four hex digits. The row with code 5 and weOk shows a non-zero weOk code
  // traces as a message whose value is only "None", with an empty LastErrorText.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    TTestWorker w;
    // The list is cleared so that only the call under test is counted.
    w.Traces.clear();
    w.SetLastError(c.Code, c.Type, c.Text, c.Func);
    ASSERT_EQ(w.Traces.size(), 1u);
    const TTrace& t = w.Traces[0];
    EXPECT_EQ(t.Error, c.Error);
    EXPECT_EQ(t.Text, c.TraceText);
    EXPECT_EQ(t.Names, TTraceNames{c.Name});
    EXPECT_EQ(t.Values, std::vector<std::string>{c.Value});
    EXPECT_EQ(w.LastErrorText, c.LastErrorText);
    // LastErrorCode returns the raw code even for weOk, as the row with code 5 shows.
    EXPECT_EQ(w.LastErrorCode(), c.Code);
    EXPECT_EQ(w.LastError.FuncName, c.Func);
  }
  // A worker without the PKCS#11 worker's names calls its own codes UNKNOWN.
  TPlainWorker plain;
  // Without a text or function the trace text is plain "SetLastError".
  plain.SetLastError(WE_NO_TOKENS, weInternal);
  ASSERT_EQ(plain.Traces.size(), 1u);
  EXPECT_EQ(plain.Traces[0].Values.at(0), "Internal, (UNKNOWN) Неизвестный код ошибки");
  EXPECT_EQ(plain.GetID(), "BaseWorker");
  EXPECT_EQ(GetCodeText(0x81100001), "2165309441 (0x81100001)");
  // A name alone, a local text alone.
  TWorkerError onlyText{weOk, 3, "", "", [](uint32_t, TWorkerErrorType, std::string& t, bool nameOnly) {
                          // The callback fills the text only when nameOnly is false, so the
                          // description is the local text with no symbolic name before it.
                          if (!nameOnly) t = "local";
                        }};
  EXPECT_EQ(GetErrorDescription(onlyText), "local");
  TWorkerError nothing{weOk, 3, "", "", nullptr};
  // Without a callback the description is only the detail text, empty when that is empty.
  EXPECT_EQ(GetErrorDescription(nothing), "");
  nothing.Text = "detail";
  EXPECT_EQ(GetErrorDescription(nothing), "detail");
  EXPECT_EQ(GetErrorText(nothing), "detail");
}

// ---- library, initialisation, slots ---------------------------------------------------------

TEST_F(WorkerTest, ASecondWorkerFindsTheLibraryInitialisedAndItIsFinalisedOnce) {
  Home.Tool({"create", "--slot", "0"});
  // Both workers live in one process, so the library's initialisation is shared between them.
  TTestWorker first, second;
  ASSERT_TRUE(first.Load(""));
  EXPECT_TRUE(first.Has("C_Initialize ... OK"));
  EXPECT_FALSE(first.Has("C_Initialize ... Ignored"));
  const TTrace* loaded = nullptr;
  for (const auto& t : first.Traces)
    if (t.Text.rfind("Loaded vendor library: rtPKCS11ECP.dll\r\nVendor library path: ", 0) == 0) loaded = &t;
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded->Text.find("librtpkcs11ecp.so\r\nVendor library version: 2.0.0.0"), std::string::npos);
  // The version traced after the loaded file's path is the one GetLibraryVersion returns, packed
  // into one integer by VersionToInt64.
  EXPECT_EQ(first.GetLibraryVersion(), VersionToInt64(2, 0, 0, 0));
  EXPECT_NE(first.Find("Library Info"), nullptr);

  // The second worker's C_Initialize returns CKR_CRYPTOKI_ALREADY_INITIALIZED. It is traced as
  // "Ignored", still followed by an OK step, and leaves the error code at 0.
  ASSERT_TRUE(second.Load(""));
  const TTrace* ignored = second.Find("C_Initialize ... Ignored");
  ASSERT_NE(ignored, nullptr);
  EXPECT_EQ(ignored->Names, TTraceNames{"CKR_CRYPTOKI_ALREADY_INITIALIZED"});
  EXPECT_TRUE(second.Has("C_Initialize ... OK"));
  EXPECT_TRUE(second.Has("C_GetInfo ... OK"));
  EXPECT_EQ(second.LastErrorCode(), 0u);
  size_t entries = 0;
  // Two workers loaded the library, yet its C_Finalize is listed once, so process finalisation
  // calls it a single time.
  for (auto p : GlobalFinalizeList()) entries += p == first.C_Finalize;
  EXPECT_EQ(entries, 1u);

  ProcessGlobalFinalize();
  // The spaces around each function name keep the count from matching longer names in the module's
  // log.
  EXPECT_EQ(Count(Home.Log(), " C_Finalize "), 1u);
  EXPECT_EQ(Count(Home.Log(), " C_Initialize "), 2u);
}

TEST_F(WorkerTest, SlotsWithoutATokenAreSkippedAndCountedInTheStepNames) {
  // Three slots are set up, the middle one unplugged so it holds no token, and the third with its
  // own description.
  Home.Tool({"create", "--slot", "0", "--serial", "0000000000000A01"});
  Home.Tool({"create", "--slot", "1"});
  Home.Tool({"create", "--slot", "2", "--serial", "0000000000000A03", "--slot-description", "SafeTech SafeTouch 1"});
  Home.Tool({"unplug", "--slot", "1"});
  TTestWorker w;
  ASSERT_TRUE(w.Load(""));
  // Only slots 0 and 2 yield tokens, kept in slot order.
  ASSERT_EQ(w.Tokens.Count(), 2u);
  EXPECT_EQ(w.Tokens.Items(0)->SlotID, 0u);
  EXPECT_EQ(w.Tokens.Items(1)->SlotID, 2u);
  EXPECT_FALSE(w.Tokens.Items(0)->Mechanisms.empty());
  // Slot steps number each slot from 1. Token and mechanism steps run only for slots with a token,
  // and the mechanism step adds the token's own count after the dot, so slot 3 holding the second
  // token is "#3.2".
  for (const char* step : {"C_GetSlotList #1 ... OK", "C_GetSlotList #2 ... OK", "C_GetSlotList #3 ... OK",
                           "C_GetSlotInfo #1 ... OK", "C_GetSlotInfo #2 ... OK", "C_GetSlotInfo #3 ... OK",
                           "C_GetTokenInfo #1 ... OK", "C_GetTokenInfo #3 ... OK", "C_GetMechanismList #1.1 ... OK",
                           "C_GetMechanismList #3.2 ... OK"})
    EXPECT_TRUE(w.Has(step)) << step;
  EXPECT_FALSE(w.Has("C_GetTokenInfo #2 ... OK"));
  EXPECT_FALSE(w.Has("C_GetMechanismList #2.1 ... OK"));
  // The info trace is numbered by slot. Its fourth value is the token line without form encoding,
  // so its spaces stay.
  const TTrace* info = w.Find("Slot and token info #2");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Names, (TTraceNames{"Slot", "Token", "Mechanisms", "DeviceInfo"}));
  EXPECT_EQ(info->Values.at(3), "A03,Soft token,Token 2,,2,False,SafeTech SafeTouch 1");
  EXPECT_TRUE(w.UseHardwareDigest(1));
  EXPECT_FALSE(w.UseHardwareDigest(0));
  w.Params.SetValue("Use hardware digest", "1");
  // Setting the "Use hardware digest" parameter to 1 makes the answer true even for an argument of
  // 0.
  EXPECT_TRUE(w.UseHardwareDigest(0));
}

TEST_F(WorkerTest, NoTokenIsNoFailure) {
  Home.Tool({"create", "--slot", "0"});
  Home.Tool({"unplug", "--slot", "0"});
  TTestWorker w;
  // Finding no token is not a load failure: Load returns true, the "No Tokens!" trace comes
  // through OnError, and LastErrorCode stays 0, so callers must ask HasTokens.
  EXPECT_TRUE(w.Load(""));
  EXPECT_FALSE(w.HasTokens());
  const TTrace* t = w.Find("No Tokens!");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->Error);
  EXPECT_EQ(w.LastErrorCode(), 0u);
}

TEST_F(WorkerTest, TheVersionComesFromTheFileTheLibraryWasLoadedFrom) {
  // A versioned copy named through the library's variable.
  TTempDir dir;
  const std::string copy = dir / "libjcPKCS11.so.3.1.0.7";
  WriteFile(copy, ReadFile(ModulePath("jcPKCS11")));
  // The variable sends the load to the copy. It is unset right after Load so later tests load the
  // usual file.
  setenv("KORVEL_LIB_JCPKCS11_DLL", copy.c_str(), 1);
  TTestWorker w("jcPKCS11.dll");
  w.Load("");  // the maker's own export names: the standard table does not bind
  unsetenv("KORVEL_LIB_JCPKCS11_DLL");
  EXPECT_EQ(w.LastErrorCode(), WE_LIB_FAIL);
  // Load fails with WE_LIB_FAIL, yet the version is already known, so it is taken before the
  // function table is bound.
  EXPECT_EQ(w.GetLibraryVersion(), VersionToInt64(3, 1, 0, 7));
}

TEST_F(WorkerTest, ALibraryWithoutOneOfTheNamesFailsToLoad) {
  TTestWorker w("eTPKCS11.dll");  // standard names only, no C_EX_*
  EXPECT_FALSE(w.Load(""));
  EXPECT_EQ(w.LastErrorCode(), WE_LIB_FAIL);
  EXPECT_EQ(w.LastErrorText, "Ошибка загрузки библиотеки");
  // When binding fails, no C_Initialize reaches the module.
  EXPECT_EQ(Count(Home.Log(), " C_Initialize "), 0u);
  TTestWorker missing("nosuch.dll");
  EXPECT_FALSE(missing.Load(""));
  EXPECT_EQ(missing.LastErrorCode(), WE_LIB_FAIL);
  // A file that does not exist leaves the version at 0.
  EXPECT_EQ(missing.GetLibraryVersion(), 0);
}

// ---- free memory -----------------------------------------------------------------------------

TEST_F(WorkerTest, FreeMemoryTable) {
  // Each row gives the public and private totals and free figures, then the expected answer and
  // NeededBytes. With both totals known, each free figure must exceed 10 % of its total: 10000 of
  // 100000 fails, 10001 passes, and NeededBytes is 0. With a total unavailable or 0, each free
  // figure must reach 10240: 10239 fails and sets NeededBytes to 10240.
  const CK_ULONG na = CK_UNAVAILABLE_INFORMATION;
  struct {
    CK_ULONG TotalPublic, FreePublic, TotalPrivate, FreePrivate;
    bool Enough;
    uint32_t Needed;
  } cases[] = {
      {100000, 10000, 100000, 50000, false, 0},  // exactly 10 % is not enough
      {100000, 10001, 100000, 10001, true, 0},
      {100000, 50000, 100000, 9999, false, 0},
      {na, 10239, na, 50000, false, 10240},
      {na, 10240, na, 10240, true, 0},
      {na, na, na, na, true, 0},  // unavailable free figures pass
      {0, 10239, 0, 10239, false, 10240},  // totals "no limit": the fixed floor
      {100000, 50000, na, 5000, false, 10240},  // one total missing: the fixed floor
  };
  TTestWorker w;
  for (const auto& c : cases) {
    CK_TOKEN_INFO ti;
    std::memset(&ti, ' ', sizeof ti);
    std::memcpy(ti.label, "Memo", 4);
    // With the label "Memo" and the serial trimmed to "AB", the traces name the token "Memo
    // (#AB)".
    std::memcpy(ti.serialNumber, "00000000000000AB", 16);
    ti.ulTotalPublicMemory = c.TotalPublic;
    ti.ulFreePublicMemory = c.FreePublic;
    ti.ulTotalPrivateMemory = c.TotalPrivate;
    ti.ulFreePrivateMemory = c.FreePrivate;
    CK_SLOT_INFO si{};
    TToken t(0, ti, si);
    // NeededBytes starts at 7 so the check must overwrite it: 0 when the token passes or fails the
    // percentage rule.
    t.NeededBytes = 7;
    SCOPED_TRACE(std::to_string(c.FreePublic) + "/" + std::to_string(c.TotalPublic));
    EXPECT_EQ(w.HasEnoughMemory(t), c.Enough);
    EXPECT_EQ(t.NeededBytes, c.Needed);
    // Clearing keeps only CheckToken's traces for the lookups below.
    w.Traces.clear();
    EXPECT_EQ(w.CheckToken(t), c.Enough);
    if (c.Enough) {
      ASSERT_NE(w.Find("Free space Ok!"), nullptr);
      EXPECT_EQ(w.Find("Free space Ok!")->Names, TTraceNames{"Memo (#AB)"});
    } else {
      EXPECT_EQ(w.LastErrorCode(), WE_FREE_SPACE);
      EXPECT_EQ(w.LastError.FuncName, "CheckTokenMemory");
      // The needed-bytes sentence is added only when the fixed 10240-byte floor decided the
      // outcome.
      const std::string detail = c.Needed ? "Токен: Memo (#AB). Необходимо 10240 байт." : "Токен: Memo (#AB)";
      EXPECT_EQ(w.LastError.Text, detail);
      EXPECT_EQ(w.LastErrorText, "Недостаточно свободного места на токене! " + detail);
      ASSERT_NE(w.Find("Free space warning!"), nullptr);
      EXPECT_EQ(w.Find("Free space warning!")->Values.at(0), c.Needed ? "Необходимо 10240 байт." : "");
    }
  }
}

// ---- login and sessions, on the software token and on one backed by softhsm2 ----------------

enum class TKind { Soft, SoftHsm };
// Every login test creates its tokens with this PIN. Several tests then search traces and logs for
// it to show it is never written.
const char* const kPin = "735921468";

class LoginTest : public WorkerTest, public ::testing::WithParamInterface<TKind> {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // For the second kind, a backing token named "backing" with the same PIN is made before any
    // Create refers to it.
    if (GetParam() == TKind::SoftHsm) FHsm = std::make_unique<TSoftHsm>("backing", kPin);
  }
  // A token with the test PIN in slot Slot.
  void Create(int Slot, const std::string& Serial, std::vector<std::string> More = {}) {
    std::vector<std::string> args{"create", "--slot", std::to_string(Slot), "--serial", Serial, "--pin", kPin};
    if (GetParam() == TKind::SoftHsm) args.insert(args.end(), {"--backing", SoftHsmPath(), "--backing-token", "backing"});
    args.insert(args.end(), More.begin(), More.end());
    Home.Tool(args);
  }
  // The external session ID and caller origin are set before Load because cached sessions are
  // matched on both. EXPECT_TRUE marks a failed load but still returns the worker.
  std::unique_ptr<TTestWorker> Loaded(const std::string& ExternalID = "", const std::string& Origin = "") {
    auto w = std::make_unique<TTestWorker>();
    w->Params.SetValue("External session ID", ExternalID);
    w->CallerOrigin = Origin;
    EXPECT_TRUE(w->Load(""));
    return w;
  }
  std::unique_ptr<TSoftHsm> FHsm;
};

TEST_P(LoginTest, ARightPinOpensALoggedInSessionThatIsCached) {
  Create(0, "0000000000001234");
  auto w = Loaded("ext-1", "https://bank.example");
  // The serial "00001234" still finds the token "1234", because leading zeros are dropped before
  // comparing.
  ASSERT_TRUE(w->LoginBySerial(kPin, "00001234"));
  EXPECT_NE(w->Session, 0u);
  EXPECT_EQ(w->TokenIndex, 0);
  EXPECT_TRUE(w->Has("C_OpenSession ... OK"));
  EXPECT_TRUE(w->Has("C_Login #1 ... OK"));
  EXPECT_TRUE(w->IsSessionValid());
  // A successful login stores one session in the process-wide list, holding the handle, trimmed
  // serial, external ID and origin.
  ASSERT_EQ(GlobalSessionList().Count(), 1);
  const TSession s = GlobalSessionList().Items(0);
  EXPECT_EQ(s.Handle, w->Session);
  EXPECT_EQ(s.TokenSerial, "1234");
  EXPECT_EQ(s.ExternalSessionID, "ext-1");
  EXPECT_EQ(s.CallerOrigin, "https://bank.example");
  EXPECT_TRUE(w->Has("Sessions: Saving new session..."));
  EXPECT_TRUE(w->Has("Sessions: New session handle " + std::to_string(w->Session) + ", external session {ext-1}"));
  EXPECT_EQ(w->All().find(kPin), std::string::npos);
  // An unknown serial.
  auto other = Loaded();
  EXPECT_FALSE(other->LoginBySerial(kPin, "999"));
  // "999" matches no token, so login stops with WE_WRONG_SN.
  EXPECT_EQ(other->LastErrorCode(), WE_WRONG_SN);
}

TEST_P(LoginTest, NoCallBeforeTheChecksPass) {
  Create(0, "0000000000001234");
  auto w = Loaded();
  // An empty PIN is refused first. With "Safe device" at 1 and a slot description the rule does
  // not accept, the right PIN is refused as well. The log shows neither case opened a session or
  // called C_Login.
  EXPECT_FALSE(w->Login("", 0));
  EXPECT_EQ(w->LastErrorCode(), WE_PIN_EMPTY);
  EXPECT_EQ(w->LastErrorText, "Пустой пин-код");
  w->Params.SetValue("Safe device", "1");
  EXPECT_FALSE(w->Login(kPin, 0));
  EXPECT_EQ(w->LastErrorCode(), WE_SAFEDEVICE);
  EXPECT_EQ(w->LastErrorText, "Требуется устройство безопасной подписи!");
  EXPECT_EQ(Count(Home.Log(), " C_OpenSession "), 0u);
  EXPECT_EQ(Count(Home.Log(), " C_Login "), 0u);
}

TEST_P(LoginTest, TheSafeDeviceRuleLetsASafeTouchSlotThrough) {
  // The slot description given here is what lets the safe-device rule pass.
  Create(3, "0000000000005678", {"--slot-description", "SafeTech SafeTouch reader"});
  auto w = Loaded();
  w->Params.SetValue("Safe device", "1");
  EXPECT_TRUE(w->Login(kPin, 0));
}

TEST_P(LoginTest, AWrongPinCostsExactlyOneRetry) {
  // With five retries, one wrong PIN makes exactly one C_Login call and leaves 4 of 5, as the
  // tool's "show" output reports.
  Create(0, "0000000000001234", {"--retries", "5"});
  auto w = Loaded();
  EXPECT_FALSE(w->LoginBySerial("11111111", "1234"));
  EXPECT_EQ(w->LastErrorCode(), CKR_PIN_INCORRECT);
  EXPECT_EQ(w->LastError.ErrorType, wePKCS11);
  EXPECT_EQ(w->LastError.FuncName, "C_Login #1");
  EXPECT_EQ(w->LastErrorText, "Неверный PIN-код!");
  EXPECT_EQ(Count(Home.Log(), " C_Login "), 1u);
  EXPECT_NE(Home.Tool({"show"}).find("PIN retries 4/5"), std::string::npos);
  // The failed session is closed and forgotten, nothing cached.
  EXPECT_EQ(Count(Home.Log(), " C_CloseSession "), 1u);
  // Session 0 and TokenIndex -1 together mean the worker holds no session.
  EXPECT_EQ(w->Session, 0u);
  EXPECT_EQ(w->TokenIndex, -1);
  EXPECT_EQ(GlobalSessionList().Count(), 0);
}

TEST_P(LoginTest, ALockedTokenRefusesTheRightPin) {
  // The single retry is used up by the wrong PIN, so the right PIN then gets CKR_PIN_LOCKED, yet
  // both calls still reach the module.
  Create(0, "0000000000001234", {"--retries", "1"});
  auto w = Loaded();
  EXPECT_FALSE(w->LoginBySerial("11111111", "1234"));
  EXPECT_FALSE(w->LoginBySerial(kPin, "1234"));
  EXPECT_EQ(w->LastErrorCode(), CKR_PIN_LOCKED);
  EXPECT_EQ(w->LastErrorText, "PIN-код заблокирован!");
  EXPECT_EQ(Count(Home.Log(), " C_Login "), 2u);
}

TEST_P(LoginTest, AlreadyLoggedInLogsOutAndInAgain) {
  Create(0, "0000000000001234");
  auto first = Loaded();
  ASSERT_TRUE(first->LoginBySerial(kPin, "1234"));
  auto second = Loaded("other caller");
  // The token is already logged in from the first worker's session. The second worker's first
  // C_Login fails with CKR_USER_ALREADY_LOGGED_IN, then C_Logout and C_Login #2 succeed, the error
  // is reset to 0 and weOk, and the cache holds two sessions.
  ASSERT_TRUE(second->LoginBySerial(kPin, "1234"));
  const TTrace* t = second->Find("C_Login #1 ... Failed");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Names, TTraceNames{"CKR_USER_ALREADY_LOGGED_IN"});
  EXPECT_EQ(t->Values, std::vector<std::string>{"Пин-код уже введен."});
  EXPECT_TRUE(second->Has("C_Logout ... OK"));
  EXPECT_TRUE(second->Has("C_Login #2 ... OK"));
  EXPECT_EQ(second->LastErrorCode(), 0u);
  EXPECT_EQ(second->LastError.ErrorType, weOk);
  EXPECT_EQ(GlobalSessionList().Count(), 2);
  EXPECT_EQ(second->All().find(kPin), std::string::npos);
}

TEST_P(LoginTest, ACachedSessionServesOnlyTheSameCaller) {
  Create(0, "0000000000001234");
  auto owner = Loaded("ext-1", "https://a.example");
  ASSERT_TRUE(owner->LoginBySerial(kPin, "1234"));
  // This count is the baseline, so the lookups below can be shown to log nobody in.
  const size_t logins = Count(Home.Log(), " C_Login ");
  struct {
    const char* ExternalID;
    const char* Origin;
    bool Found;
  } cases[] = {
      {"ext-1", "https://a.example", true},
      {"EXT-1", "https://a.example", true},  // the ID without regard to case
      {"ext-2", "https://a.example", false},
      {"ext-1", "https://b.example", false},
      {"ext-1", "https://A.example", false},  // the origin exactly
      {"ext-1", "", false},
      {"", "https://a.example", false},
  };
  // The external ID is compared without regard to case, the origin exactly, and both must equal
  // the owner's for the cached session to be found.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ExternalID) + " " + c.Origin);
    auto w = Loaded(c.ExternalID, c.Origin);
    EXPECT_EQ(w->FindCachedSession("1234"), c.Found);
    if (c.Found) {
      EXPECT_EQ(w->Session, owner->Session);
      EXPECT_EQ(w->TokenIndex, 0);
      EXPECT_TRUE(w->Has("Found cached session!"));
      EXPECT_TRUE(w->IsSessionValid());
    } else {
      EXPECT_EQ(w->Session, 0u);
    }
  }
  // The other caller logs in for itself and both sessions stay.
  auto other = Loaded("ext-2", "https://a.example");
  ASSERT_TRUE(other->LoginBySerial(kPin, "1234"));
  EXPECT_EQ(GlobalSessionList().Count(), 2);
  // The other caller gets its own handle rather than the owner's.
  EXPECT_NE(other->Session, owner->Session);
  auto again = Loaded("ext-2", "https://a.example");
  ASSERT_TRUE(again->FindCachedSession("1234"));
  EXPECT_EQ(again->Session, other->Session);
  EXPECT_EQ(Count(Home.Log(), " C_Login "), logins + 2);  // the other caller's login: already logged in, again
}

TEST_P(LoginTest, AnUnpluggedTokensSessionIsDroppedWithoutACall) {
  // Still clock: the tool process that pulls the token must not outlast the idle limit.
  SetSessionClock([] { return TSessionTime(std::chrono::seconds(1000)); });
  Create(0, "0000000000001234");
  Create(1, "0000000000005678");
  auto owner = Loaded();
  ASSERT_TRUE(owner->LoginBySerial(kPin, "1234"));
  // Slot 0 is pulled after the login, so a worker loaded now has no token with serial 1234.
  Home.Tool({"unplug", "--slot", "0"});
  auto w = Loaded();
  const std::string before = Home.Log();
  EXPECT_FALSE(w->FindCachedSession("1234"));
  // The session is found by serial and deleted from the cache as its token is gone, and the
  // unchanged log shows no library call was made.
  EXPECT_EQ(Home.Log(), before);  // no PKCS#11 call
  char hex[32];
  // These traces print the handle in uppercase hex without a prefix, unlike the decimal handles in
  // other traces.
  std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(owner->Session));
  EXPECT_TRUE(w->Has(std::string("Sessions: Found session ") + hex + " by token serial!"));
  EXPECT_TRUE(w->Has(std::string("Sessions: Token removed? Deleting session ") + hex + " from cache..."));
  EXPECT_EQ(GlobalSessionList().Count(), 0);
}

TEST_P(LoginTest, AnInvalidHandleIsRemovedFromTheCache) {
  // The session's clock stands still: pulling and plugging the token back runs two tool
  // processes, which on a loaded machine can take longer than the session's idle limit.
  SetSessionClock([] { return TSessionTime(std::chrono::seconds(1000)); });
  Create(0, "0000000000001234");
  auto owner = Loaded();
  ASSERT_TRUE(owner->LoginBySerial(kPin, "1234"));
  const CK_SESSION_HANDLE h = owner->Session;
  // Pulled out and put back: the library no longer knows the session.
  Home.Tool({"unplug", "--slot", "0"});
  Home.Tool({"plug", "--slot", "0"});
  auto w = Loaded();
  // The token with this serial is present again, so the lookup still finds the old entry.
  ASSERT_TRUE(w->FindCachedSession("1234"));
  // The error is cleared so the check below shows that IsSessionValid, after C_GetSessionInfo
  // fails and the entry is removed, leaves the code at 0.
  w->SetLastError(0, weOk);
  EXPECT_FALSE(w->IsSessionValid());
  EXPECT_TRUE(w->Has("C_GetSessionInfo ... Failed"));
  EXPECT_TRUE(w->Has("Removing invalid session " + std::to_string(h) + " from cache..."));
  EXPECT_TRUE(w->Has("Sessions: Removed 1 session(s) with handle " + std::to_string(h) + " from cache."));
  EXPECT_EQ(w->LastErrorCode(), 0u);
  EXPECT_EQ(w->Session, 0u);
  EXPECT_EQ(w->TokenIndex, -1);
  EXPECT_EQ(GlobalSessionList().Count(), 0);
}

TEST_P(LoginTest, AnExpiredSessionIsClosedOnItsNextLookup) {
  TSessionTime now = std::chrono::seconds(1000);
  // With the default limits (60 s since creation, 5 s idle) the login at 1000 s is looked up at
  // 1003 (3 s idle) and 1007 (4 s since the last use), both alive. At 1013 it has been idle 6 s,
  // so the lookup closes it.
  SetSessionClock([&] { return now; });
  Create(0, "0000000000001234");
  auto owner = Loaded();
  ASSERT_TRUE(owner->LoginBySerial(kPin, "1234"));
  now += std::chrono::seconds(3);
  auto w = Loaded();
  ASSERT_TRUE(w->FindCachedSession("1234"));  // 3 s idle: alive, last access now
  now += std::chrono::seconds(4);
  ASSERT_TRUE(w->FindCachedSession("1234"));  // 4 s since the last use
  now += std::chrono::seconds(6);
  const size_t closes = Count(Home.Log(), " C_CloseSession ");
  EXPECT_FALSE(w->FindCachedSession("1234"));
  EXPECT_EQ(Count(Home.Log(), " C_CloseSession "), closes + 1);
  EXPECT_TRUE(w->Has("C_CloseSession ... OK"));
  EXPECT_EQ(GlobalSessionList().Count(), 0);
}

// The name function suffixes each test with Soft or SoftHsm.
INSTANTIATE_TEST_SUITE_P(Modules, LoginTest, ::testing::Values(TKind::Soft, TKind::SoftHsm),
                         [](const auto& info) { return info.param == TKind::Soft ? "Soft" : "SoftHsm"; });

TEST_F(WorkerTest, ExpiryTable) {
  TSessionTime now = std::chrono::seconds(5000);
  SetSessionClock([&] { return now; });
  using std::chrono::milliseconds;
  struct {
    const char* KeyTimeOut;
    const char* LastTimeOut;
    milliseconds SinceCreated;
    milliseconds SinceLastAccess;
    // Either limit at 0 always expires a session. Otherwise a session expires only when the whole
    // seconds since creation exceed the first limit or the seconds since last access exceed the
    // second: 61 s or 6 s expire, 60 s or 5 s do not.
    bool Expired;
  } cases[] = {
      {"0", "5", milliseconds(0), milliseconds(0), true},
      {"60", "0", milliseconds(0), milliseconds(0), true},
      {"60", "5", milliseconds(61000), milliseconds(1000), true},
      {"60", "5", milliseconds(60999), milliseconds(1000), false},  // 60.999 s counts as 60
      {"60", "5", milliseconds(60500), milliseconds(0), false},
      {"60", "5", milliseconds(10000), milliseconds(6000), true},
      {"60", "5", milliseconds(10000), milliseconds(5999), false},
      {"abc", "5", milliseconds(60000), milliseconds(0), false},  // 60 by default
      {"abc", "5", milliseconds(61000), milliseconds(0), true},
      {"60", "abc", milliseconds(10000), milliseconds(5000), false},  // 5 by default
      {"60", "abc", milliseconds(10000), milliseconds(6000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.KeyTimeOut) + "/" + c.LastTimeOut + " " + std::to_string(c.SinceCreated.count()) +
                 " " + std::to_string(c.SinceLastAccess.count()));
    TTestWorker w;
    w.Params.SetValue("Key request time out", c.KeyTimeOut);
    w.Params.SetValue("Last operation key time out", c.LastTimeOut);
    TSession s(w);
    s.Created = now - c.SinceCreated;
    s.LastAccess = now - c.SinceLastAccess;
    // Unreadable limits fall back to 60 and 5 s, as the "abc" rows show.
    EXPECT_EQ(s.IsExpired(), c.Expired);
  }
  TTestWorker w;
  w.Params.SetValue("Last operation key time out", "abc");
  // The session reads its limits from the worker's parameters when it is built.
  EXPECT_EQ(TSession(w).LastOperationTimeOut, 5);
  // 1999.5 ms gives 2 s and 1999.499 ms gives 1 s, so the span is rounded to whole milliseconds
  // before truncating to seconds. The second call, with the later time first, is still not
  // negative.
  EXPECT_EQ(SessionSecondsBetween(milliseconds(0), std::chrono::microseconds(1999500)), 2);
  EXPECT_EQ(SessionSecondsBetween(std::chrono::microseconds(1999499), milliseconds(0)), 1);
}

// ---- two threads over a library initialised without locking ----------------------------------

TEST_F(WorkerTest, TwoWorkersOnTwoThreadsNeverOverlapInTheLibrary) {
  Home.Tool({"create", "--slot", "0", "--serial", "0000000000000001", "--pin", kPin});
  Home.Tool({"create", "--slot", "1", "--serial", "0000000000000002", "--pin", kPin});
  // Slow calls widen the window in which two unserialised calls would meet.
  Home.Tool({"fault", "--function", "C_GetSlotInfo", "--rv", "0", "--delay-ms", "3"});
  Home.Tool({"fault", "--function", "C_GetSessionInfo", "--rv", "0", "--delay-ms", "3"});
  // Each thread runs three load, login, check and close cycles with its own serial as external ID,
  // so neither uses the other's cached session. Placing *ok last keeps it false once any cycle
  // fails.
  auto run = [](const std::string& serial, bool* ok) {
    for (int i = 0; i < 3; ++i) {
      TTestWorker w;
      w.Params.SetValue("External session ID", serial);
      *ok = w.Load("") && w.LoginBySerial(kPin, serial) && w.IsSessionValid() && *ok;
      w.CloseSession(w.Session);
    }
  };
  bool ok1 = true, ok2 = true;
  std::thread a(run, "1", &ok1), b(run, "2", &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  const std::string log = Home.Log();
  // The module was initialised without OS locking, so the worker must keep calls from overlapping.
  // The log must hold no VIOLATION line after both threads ran.
  EXPECT_NE(log.find("C_Initialize CKR_OK no-locking"), std::string::npos);
  EXPECT_EQ(log.find("VIOLATION"), std::string::npos) << log;
}

// ---- the PIN never reaches a log -----------------------------------------------------------------

TEST_F(WorkerTest, ThePinIsInNoLogFileAndNoTraceAtDebugLevel) {
  TTempDir dir;
  // At debug level, with both trace handlers cleared below, every step goes to the plug-in
  // logger's file in the temporary directory.
  HostSettings()->SetLogLevel(ltDebug);
  auto loger = GetPluginLoger();
  loger->SetLogFileName(dir / "worker.log");
  loger->SetActive(true);
  Home.Tool({"create", "--slot", "0", "--serial", "0000000000000001", "--pin", kPin});
  {
    // Through the plug-in logger: no trace events set.
    TTestWorker w;
    w.OnMessage = nullptr;
    w.OnError = nullptr;
    ASSERT_TRUE(w.Load(""));
    // A wrong PIN (the right one with a "0" appended) is also sent, so a failed login's path is
    // checked too.
    EXPECT_FALSE(w.LoginBySerial(std::string(kPin) + "0", "1"));
    ASSERT_TRUE(w.LoginBySerial(kPin, "1"));
    TTestWorker again;
    again.OnMessage = nullptr;
    again.OnError = nullptr;
    ASSERT_TRUE(again.Load(""));
    ASSERT_TRUE(again.LoginBySerial(kPin, "1"));  // already logged in: the PIN goes twice
    w.LogParams("Params");
  }
  const std::string log = ReadFile(loger->GetLogFileName());
  loger->SetActive(false);
  // The level is set back to ltDetails for the tests that follow.
  HostSettings()->SetLogLevel(ltDetails);
  EXPECT_NE(log.find("C_Login #2 ... OK"), std::string::npos);
  EXPECT_NE(log.find("C_Login #1 ... Failed"), std::string::npos);
  // The log holds the login steps, so it was written, yet neither the PIN nor the wrong PIN
  // containing it appears.
  EXPECT_EQ(log.find(kPin), std::string::npos);
  // The token's own call log neither.
  EXPECT_EQ(Home.Log().find(kPin), std::string::npos);
}

}  // namespace
}  // namespace korvel::test

/*
 * Tests the plugin logger's file format, level filter, shortening and masking of values, choice of
 * file name, handling of a failed write and concurrent writing. Every record is one header line,
 * then (optionally) a body framed by its decimal byte length and closed by an extra CRLF.
 * MakeLoger fixes the clock, thread ID and header facts so whole files can be compared byte for
 * byte. Tests that use the global units (settings, plugin logger) start them and stop them in
 * reverse order, because the units outlive a single test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support/TestFiles.h"
#include "objects/QnPluginLoger.h"
#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"

namespace korvel {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

const char kBOM[] = "\xEF\xBB\xBF";
// The text the fixed clock in MakeLoger yields: 2024-03-05 07:08:09 and 10 ms, with the
// milliseconds padded to three digits as 010.
const char kStamp[] = "[2024.03.05 07:08:09:010]";

// A trace sender whose class name shows up in the Destroy record's DataID and, with its address,
// in the TraceID and ObjectInfo fields.
class TSample : public TTraceSender {
 public:
  std::string ClassName() const override { return "TSample"; }
};

std::string Addr(const void* p) {
  char buf[32];
  // Upper-case hex with at least four digits, the form the expected "TSample(0x...)" identity uses
  // for the sender's address.
  std::snprintf(buf, sizeof buf, "%04llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// A logger with a fixed clock, thread ID and header facts, writing into Folder.
std::unique_ptr<TQnPluginLoger> MakeLoger(const TTempDir& dir, const std::string& logName = "trace.log") {
  // Set before the logger is made, so it reads no settings file and the header reports its default
  // level, Details.
  TQnPluginLogerBase::SetSettingsFileNameOverride(dir / "missing.ini");
  auto loger = std::make_unique<TQnPluginLoger>();
  TPluginICTracer* t = loger->Tracer();
  // The fixed clock and thread ID make every record header equal kStamp followed by "[ThreadID:
  // 0x1A2B]".
  t->Clock = [] { return TLogDateTime{2024, 3, 5, 7, 8, 9, 10}; };
  t->ThreadID = [] { return uint64_t{0x1A2B}; };
  t->ModuleFileName = "/opt/korvel/korvelhost";
  t->ModuleVersion = "1.0.0.0";
  t->BuildTime = "2024.01.02 03:04:05";
  t->TracerID = "12345";
  t->HostName = "box";
  t->OSVersion = "Linux 6.1 64-bit";
  // The name is set while the logger is inactive; the later tests that rename it switch it off
  // first as well.
  loger->SetLogFileName(dir / logName);
  loger->SetActive(true);
  return loger;
}

std::string ExpectedHeaderBlock() {
  const std::string text =
      "ZivadPluginTracer:\r\n"
      "  LogType:      ZivadPluginTracer\r\n"
      "  Full name:    /opt/korvel/korvelhost\r\n"
      "  Version:      1.0.0.0\r\n"
      "  Build time:   2024.01.02 03:04:05\r\n"
      "  ID:           12345\r\n"
      "  Host Name:    box\r\n"
      "  OS Version:   Linux 6.1 64-bit\r\n"
      "  LogLevel:     Details\r\n";
  // The header block is framed like any record. The length is the byte size of the text after the
  // first CRLF, and the UTF-8 BOM comes first, only once per file.
  return std::string(kBOM) + kStamp + "VersionInfo\\" + std::to_string(text.size()) + "\r\n" + text;
}

TEST(LogFile, NewFileStartsWithBOMAndHeaderThenExactRecords) {
  TTempDir dir;
  auto loger = MakeLoger(dir);
  TSample sample;
  const std::string head = std::string(kStamp) + "[ThreadID: 0x1A2B]";
  const std::string sampleID = "TSample(0x" + Addr(&sample) + ")";

  struct TCase {
    const char* what;
    std::function<void()> write;
    std::string record;
  } cases[] = {
      {"start without params", [&] { loger->TraceStartExec(nullptr, "Fn"); },
       head + "[DataID: StartExecFunction Fn][ObjectInfo: ]\r\n"},
      {"end with result", [&] { loger->TraceEndExecResult(nullptr, "Fn", 42); },
       head + "[DataID: EndExecFunction Fn][ObjectInfo: ]12\r\nResult: 42\r\n\r\n"},
      {"message with one parameter", [&] { loger->TraceMessageEx(nullptr, "hello", {"a"}, {"b"}); },
       head + "[DataID: Message][ObjectInfo: ]34\r\nValue: hello\r\nParams:#1\\7\r\n a: b\r\n\r\n"},
      {"multi-line value", [&] { loger->TraceError(nullptr, "l1\r\nl2"); },
       head + "[DataID: Error][ObjectInfo: ]20\r\nValue:#0\\6\r\nl1\r\nl2\r\n\r\n"},
      {"values past the names", [&] { loger->TraceStartExecEx(nullptr, "F", {}, {1, true}); },
       head + "[DataID: StartExecFunction F][ObjectInfo: ]41\r\nParams:#1\\27\r\n Param1: 1\r\n Param2: TRUE\r\n\r\n"},
      {"sender object", [&] { loger->TraceDestroy(&sample); },
       std::string(kStamp) + "[TraceID: " + sampleID + "][ThreadID: 0x1A2B][DataID: Destroy TSample][ObjectInfo: Object=\"" +
           sampleID + "\"]\r\n"},
      {"password property is masked", [&] { loger->TraceSetProperty(nullptr, "Password", "secret"); },
       head + "[DataID: SetProperty Password][ObjectInfo: ]14\r\nValue: *****\r\n\r\n"},
  };
  std::string expected = ExpectedHeaderBlock();
  // The cases build on one file: after each write the whole file must equal everything expected so
  // far, so a case's record must be appended exactly and in order.
  for (auto& c : cases) {
    c.write();
    expected += c.record;
    EXPECT_EQ(ReadFile(dir / "trace.log"), expected) << c.what;
  }
}

TEST(LogFile, AddToLogAndLogExceptionRecords) {
  TTempDir dir;
  TQnPluginLogerBase::SetSettingsFileNameOverride(dir / "missing.ini");
  StartPluginLogerUnit();
  auto loger = GetPluginLoger();
  loger->Tracer()->Clock = [] { return TLogDateTime{2024, 3, 5, 7, 8, 9, 10}; };
  loger->Tracer()->ThreadID = [] { return uint64_t{0xBEEF}; };
  loger->SetLogFileName(dir / "add.log");
  loger->SetActive(true);

  // An empty value still writes its name: " D1: " makes the body 16 + 13 + 7 = 36 bytes.
  AddToLog(nullptr, "Started", ltInfo, "D1");
  // LogException writes an Error record whose value is the context, then "Exception", the
  // exception's class and its message.
  LogException(nullptr, "Load", EConvertError("bad number"));
  const std::string head = std::string(kStamp) + "[ThreadID: 0xBEEF]";
  const std::string file = ReadFile(dir / "add.log");
  EXPECT_NE(file.find(head + "[DataID: Message][ObjectInfo: ]36\r\nValue: Started\r\nParams:#1\\7\r\n D1: \r\n\r\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find(head + "[DataID: Error][ObjectInfo: ]50\r\nValue: Load: Exception EConvertError: bad number\r\n\r\n"),
            std::string::npos)
      << file;

  // Stopping the unit writes a final "LOG FINISH!" message, and after that GetPluginLoger is null
  // and AddToLog writes nothing.
  StopPluginLogerUnit();
  EXPECT_EQ(GetPluginLoger(), nullptr);
  AddToLog(nullptr, "after the end", ltError);
  const std::string after = ReadFile(dir / "add.log");
  EXPECT_NE(after.find("[DataID: Message][ObjectInfo: ]20\r\nValue: LOG FINISH!\r\n\r\n"), std::string::npos);
  EXPECT_EQ(after.find("after the end"), std::string::npos);
  StartPluginLogerUnit();
  StopPluginLogerUnit();
}

TEST(LogFile, LevelsFilterAsConfigured) {
  TTempDir dir;
  TQnPluginLogerBase::SetSettingsFileNameOverride(dir / "korvel.ini");
  StartSettingsUnit();
  StartPluginLogerUnit();
  auto loger = GetPluginLoger();
  loger->SetLogFileName(dir / "levels.log");
  loger->SetActive(true);

  struct TCase {
    const char* configured;
    uint8_t level;
    bool written;
  } cases[] = {
      {"Info", ltDebug, false},     {"Info", ltDetails, false}, {"Info", ltInfo, true},
      {"Info", ltWarning, true},    {"Info", ltError, true},    {"Error", ltWarning, true},
      {"Error", ltInfo, false},     {"Debug", ltDebug, true},   {"nonsense", ltDetails, true},
      {"nonsense", ltDebug, false}, {"dEBUG", ltDebug, true},
  };
  // Each record carries its own number, so a search finds only the record of that case and never
  // an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    // The cases show that names are matched without regard to case. An unknown name gives a level
    // that passes Details but not Debug, and the level named Error still lets Warning records
    // through.
    HostSettings()->SetLogLevel(LogLevelFromName(c.configured));
    const std::string text = "record-" + std::to_string(n++) + ";";
    AddToLog(nullptr, text, c.level);
    EXPECT_EQ(ReadFile(dir / "levels.log").find(text) != std::string::npos, c.written)
        << c.configured << " level " << int(c.level);
  }
  HostSettings()->SetLogLevel(ltInfo);
  EXPECT_EQ(GetLogLevelText(), "Уровень журналирования: INFO");
  StopPluginLogerUnit();
  StopSettingsUnit();
  EXPECT_FALSE(std::filesystem::exists(dir / "korvel.ini"));  // nothing differed
}

// Below Debug a long value is written as its length and a long text a page logs as its
// first 1 KiB, cut before a character that does not fit whole, and its length; a secret in
// the part kept is still masked. At Debug both are written whole.
TEST(LogFile, LongPageValuesBelowDebugAreWrittenAsTheirLength) {
  TTempDir dir;
  TQnPluginLogerBase::SetSettingsFileNameOverride(dir / "korvel.ini");
  StartSettingsUnit();
  StartPluginLogerUnit();
  auto loger = GetPluginLoger();
  loger->SetLogFileName(dir / "values.log");
  loger->SetActive(true);
  // 1023 bytes, then a two-byte letter across the 1 KiB mark.
  const std::string cyrillic = std::string(1023, 'a') + "Ж" + std::string(2000, 'b');
  // Both long values are below Debug. The cyrillic one is 1023 + 2 + 2000 = 3025 bytes and is cut
  // to 1023 bytes, because the two-byte letter would cross 1024. The secret one is 9 + 3000 = 3009
  // bytes, keeps 1024 bytes, "PIN=1234;" plus 1015 'c', and the PIN in that part is then masked.
  const std::string secret = "PIN=1234;" + std::string(3000, 'c');
  struct TCase {
    const char* Level;
    std::string Value, AsValue, AsNote;
  } cases[] = {
      {"Details", std::string(1024, 'x'), std::string(1024, 'x'), std::string(1024, 'x')},
      {"Details", std::string(1025, 'x'), "(1025 bytes)", std::string(1024, 'x') + "... (1025 bytes)"},
      {"Warning", cyrillic, "(3025 bytes)", std::string(1023, 'a') + "... (3025 bytes)"},
      {"Info", secret, "(3009 bytes)", "PIN=*****;" + std::string(1015, 'c') + "... (3009 bytes)"},
      {"Debug", cyrillic, cyrillic, cyrillic},
  };
  for (const auto& c : cases) {
    HostSettings()->SetLogLevel(LogLevelFromName(c.Level));
    EXPECT_EQ(ValueForLog(c.Value), c.AsValue) << c.Level;
    // Only what this write appends is searched, so a match from an earlier case cannot pass.
    const size_t before = ReadFile(dir / "values.log").size();
    loger->TraceMessageEx(nullptr, c.Value, {"Data"}, {c.Value});
    const std::string log = ReadFile(dir / "values.log").substr(before);
    EXPECT_NE(log.find("Value: " + c.AsNote + "\r\n"), std::string::npos) << c.Level << ": " << log.substr(0, 300);
    EXPECT_NE(log.find(" Data: " + c.AsValue + "\r\n"), std::string::npos) << c.Level;
  }
  // Error texts the page gets back shorten a long value at every level.
  EXPECT_EQ(ValueForErrorText(cyrillic), "(3025 bytes)");
  EXPECT_EQ(ValueForErrorText("short"), "short");
  StopPluginLogerUnit();
  StopSettingsUnit();
}

TEST(LogFile, NameInUseGetsNumberBeforeExtension) {
  struct TCase {
    std::map<std::string, std::string> existing;
    std::string chosen;
  } cases[] = {
      {{}, "app.log"},
      {{{"app.log", kBOM}}, "app.log"},
      {{{"app.log", ""}}, "app.log"},
      {{{"app.log", "x"}}, "app_1.log"},
      {{{"app.log", "x"}, {"app_1.log", "y"}}, "app_2.log"},
      {{{"app.log", "x"}, {"app_1.log", kBOM}}, "app_2.log"},
  };
  // Each case gets a fresh folder. A base name that is missing, empty or holds only the BOM is
  // used as it stands; otherwise the next free _N goes before the extension. The last case shows
  // that a _1 file holding only a BOM is still passed over.
  for (const auto& c : cases) {
    TTempDir dir;
    for (const auto& [name, data] : c.existing) WriteFile(dir / name, data);
    auto loger = MakeLoger(dir, "app.log");
    loger->TraceMessage(nullptr, "first");
    loger->TraceMessage(nullptr, "second");
    const std::string file = ReadFile(dir / c.chosen);
    ASSERT_EQ(file.rfind(ExpectedHeaderBlock(), 0), 0u) << c.chosen;
    EXPECT_NE(file.find("Value: first"), std::string::npos);
    EXPECT_NE(file.find("Value: second"), std::string::npos);
    // Files that are not chosen must keep their content byte for byte.
    for (const auto& [name, data] : c.existing) {
      if (name == c.chosen) continue;
      EXPECT_EQ(ReadFile(dir / name), data);
    }
  }
}

TEST(LogFile, SameTemplateInOtherCaseKeepsTheFile) {
  TTempDir dir;
  auto loger = MakeLoger(dir, "Same.log");
  loger->TraceMessage(nullptr, "one");
  loger->SetActive(false);
  // The new name differs only in letter case, so the logger keeps the open file under its first
  // spelling and does not number a new one.
  loger->SetLogFileName(dir / "SAME.LOG");
  loger->SetActive(true);
  loger->TraceMessage(nullptr, "two");
  EXPECT_EQ(loger->GetLogFileName(), dir / "Same.log");
  EXPECT_FALSE(std::filesystem::exists(dir / "Same_1.log"));
  EXPECT_NE(ReadFile(dir / "Same.log").find("Value: two"), std::string::npos);
  EXPECT_EQ(loger->GetLogFolder(), dir.Path() + "/");
}

TEST(LogFile, TemplateVariablesAreFixedWhenTheNameIsSet) {
  TTempDir dir;
  setenv("KORVEL_TEST_LOGDIR", dir.Path().c_str(), 1);
  auto loger = MakeLoger(dir, "x.log");
  loger->SetActive(false);
  // %NAME% takes an environment variable and %PID% the process ID, both worked out when the name
  // is set. A lone % with no name after it ("100%") stays as text.
  loger->SetLogFileName("%KORVEL_TEST_LOGDIR%/%PID%-100%.log");
  loger->SetActive(true);
  loger->TraceMessage(nullptr, "m");
  const std::string expected = dir.Path() + "/" + std::to_string(getpid()) + "-100%.log";
  EXPECT_EQ(loger->GetLogFileName(), expected);
  EXPECT_TRUE(std::filesystem::exists(expected));
}

TEST(LogFile, FailedWriteIsReportedOnceAndSwitchesLoggingOff) {
  TTempDir dir;
  // A regular file stands where a folder must be made, so creating "plain/sub" fails.
  WriteFile(dir / "plain", "a regular file, not a folder");
  std::vector<std::pair<std::string, std::string>> shown;
  SetLogWriteErrorHandler([&](const std::string& caption, const std::string& text) { shown.emplace_back(caption, text); });
  auto loger = MakeLoger(dir, "plain/sub/trace.log");
  std::vector<int> pauses;
  // Sleep is replaced so the retries record their pauses instead of waiting: four pauses of 500 ms
  // before the logger gives up.
  loger->Tracer()->Sleep = [&](int ms) { pauses.push_back(ms); };

  loger->TraceMessage(nullptr, "lost");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Plugin write error");
  EXPECT_EQ(shown[0].second.rfind("Error create directory \"" + dir.Path() + "/plain/sub\" : ", 0), 0u) << shown[0].second;
  EXPECT_EQ(pauses, (std::vector<int>{500, 500, 500, 500}));
  EXPECT_FALSE(loger->IsActive());

  // After the failure the logger is off: later messages are dropped without a new report and
  // without more retries.
  loger->TraceMessage(nullptr, "dropped");
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(pauses.size(), 4u);
  // The handler is global and is cleared so that no later test reports into this test's vector.
  SetLogWriteErrorHandler(nullptr);
}

TEST(LogFile, ConcurrentWritersNeverInterleave) {
  TTempDir dir;
  auto loger = MakeLoger(dir, "threads.log");
  loger->Tracer()->ThreadID = nullptr;  // the real thread IDs
  const int threads = 8, perThread = 150;
  std::vector<std::thread> pool;
  // Every value and parameter holds CRLF, so a file could only be split into records by their
  // lengths, not by lines.
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i)
        loger->TraceMessageEx(nullptr, "T" + std::to_string(t) + "-" + std::to_string(i), {"line"},
                              {std::string("a\r\nb")});
    });
  for (auto& th : pool) th.join();

  // Walk the file record by record: each header line's length must frame its body.
  const std::string file = ReadFile(dir / "threads.log");
  const std::string header = ExpectedHeaderBlock();
  ASSERT_EQ(file.rfind(header, 0), 0u);
  size_t pos = header.size();
  std::set<std::string> seen;
  while (pos < file.size()) {
    size_t eol = file.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    const std::string line = file.substr(pos, eol - pos);
    ASSERT_EQ(line.rfind(kStamp, 0), 0u) << line;
    size_t close = line.rfind(']');
    // The body length is the number after the last ']' of the header line.
    const size_t length = std::stoul(line.substr(close + 1));
    const std::string body = file.substr(eol + 2, length);
    // Each body must be followed by exactly CRLF; a record from another thread mixed in would
    // break the framing here or at the next stamp.
    ASSERT_EQ(file.compare(eol + 2 + length, 2, "\r\n"), 0);
    ASSERT_EQ(body.rfind("Value: T", 0), 0u) << body;
    // Skips "Value: " (7 bytes), leaving the unique "T<thread>-<index>" tag. The count of 8 * 150
    // = 1200 distinct tags shows that no record was lost or merged.
    seen.insert(body.substr(7, body.find("\r\n") - 7));
    EXPECT_NE(body.find("Params:#1\\"), std::string::npos);
    pos = eol + 2 + length + 2;
  }
  EXPECT_EQ(seen.size(), size_t(threads * perThread));
}

TEST(LogFile, DefaultNameLiesUnderTheDocumentsFolder) {
  TTempDir dir;
  setenv("XDG_DOCUMENTS_DIR", dir.Path().c_str(), 1);
  // The default name lies under XDG_DOCUMENTS_DIR and still holds template variables;
  // %DateTime|format% carries its own date format.
  EXPECT_EQ(GetDefaultLogFileName(), dir.Path() + "/zivadKorvel/Logs/%LibName% %DateTime|yyyy-mm-dd hh-nn%.log");
  auto loger = MakeLoger(dir);
  loger->SetActive(false);
  loger->SetLogFileName(GetDefaultLogFileName());
  const std::string name = loger->GetLogFileName();
  // Once set, %LibName% becomes "test_logging " in this test process and no % is left in the name.
  EXPECT_EQ(name.rfind(dir.Path() + "/zivadKorvel/Logs/test_logging ", 0), 0u) << name;
  EXPECT_EQ(name.find('%'), std::string::npos);
  EXPECT_EQ(name.substr(name.size() - 4), ".log");
}

TEST(LogFile, TraceKindNames) {
  const char* names[] = {"StartExecFunction", "EndExecFunction", "Message", "Error",
                         "SetProperty",       "GetProperty",     "Create",  "Destroy"};
  // The indices 0 to 7 map to the eight kinds in this order; 8 is out of range and throws.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(TraceTypeToString(i), names[i]);
  try {
    TraceTypeToString(8);
    FAIL();
  } catch (const EQnPluginLoger& e) {
    EXPECT_STREQ(e.what(), "Wrong TraceType 8 on TraceTypeToString");
  }
}

TEST(LogFile, SecretsAreMasked) {
  struct TCase {
    std::string text, masked;
  } cases[] = {
      {R"({"ID":"","Plugin":"VEDadiz","Method":"Login","Params":[{"Login":"ivan"},{"Password":"p@ss"}]})",
       R"({"ID":"","Plugin":"VEDadiz","Method":"Login","Params":[{"Login":"*****"},{"Password":"*****"}]})"},
      {R"({"Params":[{"name":"PIN","value":"1234"},{"name":"Data","value":"QUJD"}]})",
       R"({"Params":[{"name":"PIN","value":"*****"},{"name":"Data","value":"QUJD"}]})"},
      {R"({"userPin": 1234, "pwd" : "x", "Mapping": "keep", "ping": "keep"})",
       R"({"userPin": "*****", "pwd" : "*****", "Mapping": "keep", "ping": "keep"})"},
      {"PIN=1234\r\nData=abc\r\nNewPassword = secret", "PIN=*****\r\nData=abc\r\nNewPassword = *****"},
      {"GET /?user_login=ivan&x=1", "GET /?user_login=*****&x=1"},
      {"nothing secret here", "nothing secret here"},
  };
  // Masking covers JSON key/value pairs, name/value objects and key=value lines or query
  // parameters. A secret number is replaced by the quoted "*****".
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.text), c.masked) << c.text;

  const std::pair<const char*, bool> names[] = {{"PIN", true},     {"Pin2", true},    {"PINCode", true},
                                                {"NewPin", true},  {"password", true}, {"UserPWD", true},
                                                {"LoginName", true}, {"Ping", false},  {"Spinner", false},
                                                {"Data", false}};
  // A secret word counts only as its own part of a name: Pin2, PINCode and NewPin are secret,
  // while Ping and Spinner, which merely contain the letters, are not.
  for (const auto& [name, secret] : names) EXPECT_EQ(IsSecretName(name), secret) << name;
}

}  // namespace
}  // namespace korvel

// The crypto-library logger: the library's debug lines reach the log only at the level
// Debug, as "Anvil: " + text, under the script object of the last connector call.
#include <gtest/gtest.h>

#include <string>

#include "SealingTestUtil.h"
#include "common/DbugIntf.h"
#include "crypto/CryptLogerConnectors.h"
#include "crypto/DemoConnector.h"
#include "objects/QnPluginCryptLoger.h"
#include "objects/QnPluginLoger.h"
#include "objects/U_Settings.h"
#include "objects/U_ThreadVoRI.h"
#include "objects/VisualParentObject.h"

namespace korvel::test {
namespace {

// SetUp starts the logger unit, raises the level to Debug and sends the log to the temporary
// folder. TearDown undoes these steps in reverse order and sets the level back to Details.
class CryptLogerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartPluginCryptLogerUnit();
    HostSettings()->SetLogLevel(ltDebug);
    auto loger = GetPluginLoger();
    loger->SetLogFileName(Dir / "crypt.log");
    loger->SetActive(true);
  }
  void TearDown() override {
    GetPluginLoger()->SetActive(false);
    StopPluginCryptLogerUnit();
    HostSettings()->SetLogLevel(ltDetails);
  }
  // Reads the whole log file anew on each call, so every check sees all the lines written so far.
  std::string Log() { return ReadFile(GetPluginLoger()->GetLogFileName()); }
  // The header line of the record that holds Text; empty when the log has no such text.
  std::string RecordHeaderOf(const std::string& Text) {
    const std::string log = Log();
    const size_t at = log.find(Text);
    if (at == std::string::npos) return {};
    // The record header is the nearest "[ThreadID:" before the text.
    const size_t header = log.rfind("[ThreadID:", at);
    if (header == std::string::npos) return {};
    const size_t lineStart = log.rfind('\n', header);
    const size_t lineEnd = log.find('\n', header);
    // The count lineEnd - lineStart keeps the trailing newline; when the header is on the first
    // line, npos wraps round, so the count is lineEnd + 1 from position 0.
    return log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, lineEnd - lineStart);
  }
  TTempDir Dir;
};

TEST_F(CryptLogerTest, DebugLinesAreWrittenOnlyAtTheLevelDebug) {
  const struct {
    TLogLevel Level;
    const char* Line;
    bool Written;
  } cases[] = {
      {ltError, "line at Error", false},
      {ltInfo, "line at Info", false},
      {ltDetails, "line at Details", false},
      {ltDebug, "line at Debug: строка", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    // Each row sets its own level before sending, so a line is written only when that row's level
    // is Debug.
    HostSettings()->SetLogLevel(c.Level);
    // The library's way in: the sink registered when the logger's unit started.
    SendCryptDebugText(c.Line);
    const std::string log = Log();
    EXPECT_EQ(log.find(std::string("Anvil: ") + c.Line) != std::string::npos, c.Written);
    EXPECT_EQ(log.find(c.Line) != std::string::npos, c.Written);
  }
  // Without the logger the sink drops every line.
  StopPluginCryptLogerUnit();
  SendCryptDebugText("after the end");
  EXPECT_EQ(Log().find("after the end"), std::string::npos);
}

TEST_F(CryptLogerTest, LinesGoToTheOwnerOfTheLastConnectorCall) {
  AnvilDebugSink(u"before any call");
  // Before any connector call, records are filed under the logger itself.
  EXPECT_NE(RecordHeaderOf("Anvil: before any call").find("TPluginCryptLoger"), std::string::npos);

  TDialogsParentObject a(nullptr);
  auto* b = new TDialogsParentObject(nullptr);
  TDemoConnector ca(&a), cb(b);
  // Attaching makes each connector's calls set the trace target to that connector's owner.
  AttachConnectorLoger(&ca);
  AttachConnectorLoger(&cb);
  const std::string guidA = GUIDToString(a.GUID()), guidB = GUIDToString(b->GUID());

  // Worked through: ca's Import makes a the target, so the next line's header holds a's GUID; cb's
  // Import then switches the target to b.
  ca.Import(0, 11, 0, nullptr, 0);
  AnvilDebugSink(u"line one");
  EXPECT_NE(RecordHeaderOf("Anvil: line one").find(guidA), std::string::npos);
  cb.Import(0, 11, 0, nullptr, 0);
  AnvilDebugSink(u"line two");
  EXPECT_NE(RecordHeaderOf("Anvil: line two").find(guidB), std::string::npos);
  // A detached connector's calls move nothing.
  DetachConnectorLoger(&ca);
  ca.Import(0, 11, 0, nullptr, 0);
  AnvilDebugSink(u"line three");
  EXPECT_NE(RecordHeaderOf("Anvil: line three").find(guidB), std::string::npos);
  EXPECT_EQ(PluginCryptLoger()->GetTraceTarget(), b);
  // A destroyed target is dropped before it goes.
  DetachConnectorLoger(&cb);
  // cb is detached before b is deleted, and the target is then found to be empty.
  delete b;
  EXPECT_EQ(PluginCryptLoger()->GetTraceTarget(), nullptr);
  AnvilDebugSink(u"line four");
  // With no target, records go under the logger again.
  EXPECT_NE(RecordHeaderOf("Anvil: line four").find("TPluginCryptLoger"), std::string::npos);
}

TEST_F(CryptLogerTest, LoadHandsTheSinkOverOnlyWhileLogging) {
  const struct {
    bool Logging;
    bool SinkHanded;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Logging);
    GetPluginLoger()->SetActive(c.Logging);
    TCryptDebugProc handed = nullptr;
    // LibraryLoaded passes AnvilDebugSink to the callback only while the logger is active;
    // otherwise it passes nothing.
    PluginCryptLoger()->LibraryLoaded("libkeyforge.so", 7, [&](TCryptDebugProc p) { handed = p; });
    EXPECT_EQ(handed, c.SinkHanded ? &AnvilDebugSink : nullptr);
  }
  PluginCryptLoger()->LibraryUnloaded("libkeyforge.so", 7);
  const std::string log = Log();
  // Loading and unloading are logged with the library name and handle.
  EXPECT_NE(log.find("Load lib: \"libkeyforge.so\" Handle: 7"), std::string::npos);
  EXPECT_NE(log.find("UnLoad lib: \"libkeyforge.so\" Handle: 7"), std::string::npos);
}

}  // namespace
}  // namespace korvel::test

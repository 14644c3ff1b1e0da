// Loads the program's texts and registers the tools object once per test process; the
// sealing environment (linked in beside) points the folders at a temporary folder and
// makes the sealing key pair.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ToolsTestUtil.h"
#include "objects/Localize.h"

namespace korvel::test {

namespace {

class TToolsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LoadGlobalLocalizator();
    GlobalLocalizator()->SetLanguageID("DEFAULT");
    StartToolsExecutorUnit();
    // No test may see the machine's keyboard lights or print on a real printer.
    SetCapsLockLedFolder("");
    SetPrintCommand("");
  }
  void TearDown() override { StopLocalizeUnit(); }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TToolsEnvironment);

}  // namespace

TLiveTools::TLiveTools()
    : Tools(static_cast<TToolsExecutor*>(Wrapper.CreatePluginObject(*FindObjectClassByID("VEDadiz")))),
      D(Wrapper.Dispatcher()) {
  // Errors are only recorded; tests that look at the error box switch this back on.
  Tools->ShowErrors = false;
}

std::string TLiveTools::Call(const std::string& Name, TVariantArgs Args) { return CallKeep(Name, Args); }

std::string TLiveTools::CallKeep(const std::string& Name, TVariantArgs& Args) {
  Variant result;
  D.Invoke(Name, Args, result);
  return ResultToText(result);
}

std::string TLiveTools::Get(const std::string& Name) {
  Variant value;
  D.GetProperty(Name, value);
  return value.ToText();
}

void TLiveTools::Set(const std::string& Name, const Variant& Value) { D.SetProperty(Name, Value); }

TScriptedScope::TScriptedScope() {
  SetMainThreadExecutor(&Main);
  SetDialogBackend(&Dialogs);
}

TScriptedScope::~TScriptedScope() {
  SetDialogBackend(nullptr);
  SetMainThreadExecutor(nullptr);
  EXPECT_EQ(Dialogs.UnusedAnswers(), 0u);
  for (const auto& failure : Dialogs.Failures()) ADD_FAILURE() << failure;
}

void TScriptedScope::Questions(const std::vector<bool>& Answers) {
  for (bool yes : Answers) Dialogs.Answer({TDialogKind::ThemedMsgBox, "", yes ? mrOk : mrCancel});
}

std::string Text(const std::string& ID) { return GlobalLocalizator()->GetLocalResource(ID); }

void WriteScript(const std::string& Name, const std::string& Body) {
  WriteFile(Name, "#!/bin/sh\n" + Body);
  chmod(Name.c_str(), 0700);
}

}  // namespace korvel::test

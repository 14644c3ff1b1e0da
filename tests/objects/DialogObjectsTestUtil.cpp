// Points every folder the object model may touch at a temporary folder and loads the
// program's texts once.
#include "DialogObjectsTestUtil.h"

#include <gtest/gtest.h>

#include <memory>

#include "objects/Localize.h"
#include "support/TestSandbox.h"

namespace korvel::test {

namespace {

// A function-local static holds the sandbox, so the environment can create it in SetUp and drop it
// in TearDown, around all tests.
std::unique_ptr<TTestSandbox>& Sandbox() {
  static std::unique_ptr<TTestSandbox> sandbox;
  return sandbox;
}

class TDialogObjectsEnvironment : public ::testing::Environment {
 public:
  // The folders are redirected first, then the texts are loaded with the DEFAULT language that
  // Text() reads.
  void SetUp() override {
    Sandbox() = std::make_unique<TTestSandbox>();
    LoadGlobalLocalizator();
    GlobalLocalizator()->SetLanguageID("DEFAULT");
  }
  // Reverse order: the localize unit stops before the sandbox folders go away.
  void TearDown() override {
    StopLocalizeUnit();
    Sandbox().reset();
  }
};

// Registering during static initialisation has gtest run SetUp before the first test. gtest owns
// the environment from then on.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TDialogObjectsEnvironment);

}  // namespace

const TClassInfo& TFileProbe::StaticClassInfo() {
  static const TClassInfo info("TFileProbe", &TSystemParentObject::StaticClassInfo());
  return info;
}

// Wrapper is declared first, so it exists before Probe and D are taken from it. The cast holds
// because the factory makes a TFileProbe.
TLiveProbe::TLiveProbe()
    : Probe(static_cast<TFileProbe*>(Wrapper.CreatePluginObject(
          {"FileProbe", &TFileProbe::StaticClassInfo(),
           [](TComponent* o) -> TParentObject* { return new TFileProbe(o); }}))),
      D(Wrapper.Dispatcher()) {}

std::string TLiveProbe::Call(const std::string& Name, TVariantArgs& Args) {
  Variant result;
  D.Invoke(Name, Args, result);
  return ResultToText(result);
}

TScriptedScope::TScriptedScope() {
  SetMainThreadExecutor(&Main);
  SetDialogBackend(&Dialogs);
}

// The back ends are unset before the checks. The streamed first failure is built only when the
// check fails, so front() is never read on an empty list.
TScriptedScope::~TScriptedScope() {
  SetDialogBackend(nullptr);
  SetMainThreadExecutor(nullptr);
  EXPECT_EQ(Dialogs.UnusedAnswers(), 0u);
  EXPECT_TRUE(Dialogs.Failures().empty()) << Dialogs.Failures().front();
}

void TScriptedScope::Questions(const std::vector<bool>& Answers) {
  for (bool yes : Answers) Dialogs.Answer({TDialogKind::ThemedMsgBox, "", yes ? mrOk : mrCancel});
}

std::vector<std::string> TScriptedScope::Shown() const {
  std::vector<std::string> texts;
  for (const TDialogRecord& r : Dialogs.Records()) texts.push_back(r.Text);
  return texts;
}

// Without Name, the plain text is returned. Otherwise one placeholder is filled, as in
// Text("MAIN_MSG_WaitFormAction", "ActionName", "Подпись").
std::string Text(const std::string& ID, const std::string& Name, const std::string& Value) {
  if (Name.empty()) return GlobalLocalizator()->GetLocalResource(ID);
  return GlobalLocalizator()->GetLocalResourceFmt(ID, {Name}, {Variant(Value)});
}

}  // namespace korvel::test

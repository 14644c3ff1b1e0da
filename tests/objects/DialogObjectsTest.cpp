// The dialog layer of the script objects: localised questions and error boxes through the
// themed dialogs, input, the wait form, and dialog configurations from text, files and URLs.
#include <gtest/gtest.h>

#include "DialogObjectsTestUtil.h"
#include "common/Qn_XMLTools.h"
#include "objects/QnPluginLoger.h"
#include "objects/U_WaitForm.h"
#include "support/LoopbackHttp.h"

namespace korvel {
namespace {

using test::Text;

// Answers are queued in the order the dialogs will be asked. The scope checks at its end that
// every answer was used.
TEST(DialogObjects, QuestionsAndErrorsUseTheThemedBoxesWithTheObjectsTexts) {
  test::TScriptedScope scope;
  test::TLiveProbe live;
  // The owner's own texts serve the objects it owns; the rest come from the global store.
  live.Probe->SetLocalResourceValue("MAIN_MSG_ButtonYES", "Конечно");
  // The child is created with the live object as its owner, so its questions take the owner's
  // local YES text.
  auto* child = new test::TFileProbe(live.Probe);
  // Questions maps true to mrOk and false to mrCancel, so the question answers yes and the Yes/No
  // message answers no.
  scope.Questions({true, false});
  EXPECT_TRUE(child->AskQuestion("Продолжить?"));
  EXPECT_FALSE(child->ShowYesNoMessage("Заголовок", "Удалить?"));
  std::string entered = "начало";
  // The first input box presses OK with 100. The second cancels with 200, so entered must still
  // read 100 after it.
  scope.Dialogs.Answer({test::TDialogKind::ThemedInputBox, "Сумма:", mrOk, true, "100"});
  scope.Dialogs.Answer({test::TDialogKind::ThemedInputBox, "Сумма:", mrCancel, false, "200"});
  EXPECT_TRUE(child->ShowInputBoxEx("Ввод", "Сумма:", entered, 10, "Ок", "Отмена"));
  EXPECT_EQ(entered, "100");
  EXPECT_FALSE(child->ShowInputBoxEx("Ввод", "Сумма:", entered, 10, "Ок", "Отмена"));
  EXPECT_EQ(entered, "100");
  // An error of an object that shows errors: the themed error box, one button.
  scope.Dialogs.Answer({test::TDialogKind::ThemedMsgBox, "", mrOk});
  // With no arguments, an unknown method leaves an error and an empty reply. That error is
  // expected as the fifth record.
  TVariantArgs args;
  EXPECT_EQ(live.Call("NoSuchMethod", args), "");
  const auto r = scope.Dialogs.Records();
  // Five records in the order asked: two questions, two input boxes, one error box.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].Caption, Text("MAIN_MSG_INFORMATION"));
  EXPECT_EQ(r[0].Text, "Продолжить?");
  // The owner's local text replaced the YES caption. The NO caption still comes from the global
  // store.
  EXPECT_EQ(r[0].YesCaption, "Конечно");
  EXPECT_EQ(r[0].NoCaption, Text("MAIN_MSG_ButtonNo"));
  EXPECT_EQ(r[1].Caption, "Заголовок");
  EXPECT_EQ(r[2].Kind, test::TDialogKind::ThemedInputBox);
  // Preset is the variable's value when the box opened: the first box sees the initial text, the
  // second sees 100 from the first answer.
  EXPECT_EQ(r[2].Preset, "начало");
  EXPECT_EQ(r[2].MaxLength, 10);
  EXPECT_EQ(r[3].Preset, "100");
  EXPECT_EQ(r[4].Caption, Text("MAIN_ERR_ERRORDIALOGCAPTION"));
  // The error box carries exactly the object's last error message and no button captions.
  EXPECT_EQ(r[4].Text, live.Probe->GetLastErrorMessage());
  EXPECT_EQ(r[4].YesCaption, "");
  EXPECT_EQ(r[4].NoCaption, "");
}

TEST(DialogObjects, ConfigurationComesFromTheObjectItsOwnerOrTheGlobalOneAndEachChangeIsTracedOnce) {
  test::TTempDir dir;
  // The plug-in log writes into the temporary folder so the trace of each configuration choice can
  // be counted afterwards.
  auto loger = GetPluginLoger();
  loger->SetLogFileName(dir / "trace.log");
  loger->SetActive(true);
  test::TLiveProbe live;
  auto* child = new test::TFileProbe(live.Probe);
  // The root object is asked twice. The log count at the end expects only one GLOBAL line for both
  // calls.
  EXPECT_EQ(live.Probe->GetLocalDialogConfig(), &GlobalDialogsConfigurator());
  EXPECT_EQ(live.Probe->GetLocalDialogConfig(), &GlobalDialogsConfigurator());
  EXPECT_EQ(live.Probe->LastConfigSource(), dcsGlobal);
  // The child has no configuration of its own and is reported as taking its owner's, which is
  // still the global one.
  EXPECT_EQ(child->GetLocalDialogConfig(), &GlobalDialogsConfigurator());
  EXPECT_EQ(child->LastConfigSource(), dcsParent);

  // The page gives the root object a look of its own; the owned object follows it.
  const std::string xml = R"(<DialogsConfig Color="#FF8000"/>)";
  // The text is parsed here only to build the expected read-back: the property returns the root
  // node as the XML tools write it.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  live.D.SetProperty("LocalDialogConfig", Variant(xml));
  Variant read;
  live.D.GetProperty("localdialogconfig", read);
  EXPECT_EQ(read.ToText(), XMLNodeToText(pugi::xpath_node(doc.document_element())));
  TDialogsConfigurator* own = live.Probe->GetLocalDialogConfig();
  ASSERT_NE(own, &GlobalDialogsConfigurator());
  // #FF8000 is stored with red in the lowest byte, so it reads 0x0080FF.
  EXPECT_EQ(own->Settings().Color, 0x0080FFu);
  EXPECT_EQ(live.Probe->LastConfigSource(), dcsLocal);
  // The child now resolves to its owner's own configuration, while the global one keeps its
  // default white.
  EXPECT_EQ(child->GetLocalDialogConfig(), own);
  EXPECT_EQ(GlobalDialogsConfigurator().Settings().Color, 0xFFFFFFu);
  // An object without own texts reads an empty configuration text.
  EXPECT_EQ(child->GetLocalDialogConfigText(), "");
  // The trace file is read only after logging is switched off.
  loger->SetActive(false);

  const std::string log = test::ReadFile(dir / "trace.log");
  // Counts every occurrence of what, starting each new search one character past the last match.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
  };
  const std::string prefix = "TDialogsParentObject.GetLocalDialogConfig: using ";
  // One line per source: the root's second global lookup and the child's second parent lookup add
  // none, matching the trace-on-change rule in the test's name.
  EXPECT_EQ(count(prefix + "GLOBAL"), 1u);
  EXPECT_EQ(count(prefix + "PARENT"), 1u);
  EXPECT_EQ(count(prefix + "LOCAL"), 1u);
}

TEST(DialogObjects, ConfiguratorLoadsFromAFileAndFromAnHttpUrlAndKeepsACompleteSetOnFailure) {
  test::TTempDir dir;
  // The settings sit inside another root element, so DialogsConfig must be found below the root.
  test::WriteFile(dir / "look.xml", R"(<Bank><DialogsConfig Color="#000080"><Header Color="Lime"/></DialogsConfig></Bank>)");
  // An unclosed element, so loading this file fails.
  test::WriteFile(dir / "broken.xml", R"(<DialogsConfig Color="Red">)");
  // Both URLs used below get this body; each load is expected to give ButtonsHInterval 12.
  test::TLoopbackHttp server(R"(<DialogsConfig ButtonsHInterval="12"/>)");

  TDialogsConfigurator cfg(nullptr);
  // Errors go to the last error message instead of a dialog.
  cfg.ShowErrors = false;
  cfg.SetConfig(dir / "look.xml");
  EXPECT_EQ(cfg.GetLastErrorMessage(), "");
  EXPECT_EQ(cfg.GetSourceName(), dir / "look.xml");
  // #000080 reads as 0x800000 and Lime as 0x00FF00, with blue in the high byte of the stored form.
  EXPECT_EQ(cfg.Settings().Color, 0x800000u);
  EXPECT_EQ(cfg.Settings().HeaderColor, 0x00FF00u);

  cfg.SetConfig(server.URL("/look.xml"));
  EXPECT_EQ(cfg.GetLastErrorMessage(), "");
  EXPECT_EQ(cfg.GetSourceName(), server.URL("/look.xml"));
  // Every load starts from the defaults: nothing of the file's look stays.
  EXPECT_EQ(cfg.Settings().ButtonsHInterval, 12);
  EXPECT_EQ(cfg.Settings().Color, 0xFFFFFFu);
  EXPECT_EQ(cfg.Settings().HeaderColor, TDialogsSettings::Defaults().HeaderColor);

  // The failed load leaves a loader error, and the settings from the URL load stay in place.
  cfg.SetConfig(dir / "broken.xml");
  EXPECT_NE(cfg.GetLastErrorMessage().find("Exception(ELoaderException): \r\nError load from file \""),
            std::string::npos)
      << cfg.GetLastErrorMessage();
  EXPECT_EQ(cfg.Settings().ButtonsHInterval, 12);

  // The global configuration loads the same way.
  GlobalDialogsConfigurator().ShowErrors = false;
  // The shared global configurator hides its errors and loads from a URL just like a local one.
  GlobalDialogsConfigurator().SetConfig(server.URL("/global.xml"));
  EXPECT_EQ(GlobalDialogsConfigurator().Settings().ButtonsHInterval, 12);
}

TEST(DialogObjects, DestroyingAnObjectThatShowedTheWaitFormHidesItAtOnce) {
  TfmWait* form = GetWaitForm();
  ASSERT_NE(form, nullptr);
  // This object has no owner, so the test deletes it by hand below.
  auto* o = new test::TFileProbe(nullptr);
  // The caption is the localised action text with ActionName filled in with the given name.
  o->ShowWaitForm("Подпись");
  EXPECT_TRUE(o->WaitFormShown());
  EXPECT_TRUE(form->WantVisible());
  EXPECT_EQ(form->Caption(), Text("MAIN_MSG_WaitFormAction", "ActionName", "Подпись"));
  // An empty action name clears the caption.
  o->ShowWaitForm("");
  EXPECT_EQ(form->Caption(), "");
  // Deleting the object that showed the form must hide it with no other call.
  delete o;
  EXPECT_FALSE(form->WantVisible());
  // The form comes from GetWaitForm rather than from the object, so it is stopped separately.
  StopWaitForm();
}

}  // namespace
}  // namespace korvel

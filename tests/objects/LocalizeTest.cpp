/*
 * Tests the localizer from four sides: looking up texts by language with fall-backs, filling
 * placeholders by name or by position, the rules of the XML resource format, and objects that
 * prefer their own texts while following the global language. The first and last tests share the
 * global localizer loaded from the resource, and each sets the language back to DEFAULT before it
 * ends. The other two build private localizers from XML given to SetConfigString. The format test
 * also switches the plugin logger on around one parse, so that the parse's warning can be read
 * from a trace file in a temporary folder.
 */
#include <gtest/gtest.h>

#include "ObjectsTestUtil.h"
#include "objects/Localize.h"
#include "objects/QnPluginLoger.h"
#include "objects/SystemParentObject.h"

namespace korvel {
namespace {

// One lookup: the language set before the call, the ID asked for, the fall-back ID (empty for
// none) and the text expected.
struct TLookupCase {
  const char* Language;
  const char* ID;
  const char* DefID;
  const char* Expected;
};

// Texts as the resource holds them.
TEST(Localize, ResourceTextsByLanguageWithFallBacks) {
  // Every test that reads the global localizer loads it first, rather than relying on a load done
  // by another test.
  LoadGlobalLocalizator();
  TLocalizator* g = GlobalLocalizator();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->GetLanguageID(), "DEFAULT");
  // Each row sets its own language before its lookup, so no row depends on the language the
  // previous row left behind.
  const std::vector<TLookupCase> cases = {
      {"DEFAULT", "MAIN_MSG_ATTENTIONCAPTION", "", "Внимание!"},
      {"RUSSIAN", "MAIN_MSG_ATTENTIONCAPTION", "", "Внимание!"},
      {"ENGLISH", "MAIN_MSG_ATTENTIONCAPTION", "", "Attention!"},
      {"english", "AXRCP_MSG_SignData", "", "Continue data signing?"},
      // No English text: DEFAULT, which refers to the Russian one.
      {"ENGLISH", "AXRCP_WF_Sign", "", "Подпись данных"},
      {"ENGLISH", "MAIN_MSG_ButtonYES", "", "Да"},
      {"RUSSIAN", "MAIN_MSG_ButtonBreak", "", "Остановить"},
      {"DEFAULT", "MAIN_MSG_ButtonBreak", "", "Break"},
      {"ENGLISH", "MAIN_MSG_ButtonBreak", "", "Break"},
      {"RUSSIAN", "VEDadiz_InputDialogButtonYes_Caption", "", "Ок"},
      {"ENGLISH", "VEDadiz_InputDialogButtonYes_Caption", "", "Ok"},
      {"ENGLISH", "VEDadiz_InputDialogButtonNo_Caption", "", "Cancel"},
      {"DEFAULT", "VEDadiz_InputDialogButtonOk_Caption", "", "Завершить"},
      {"ENGLISH", "Token_Err_WE_NO_TOKENS", "", "No tokens"},
      {"DEFAULT", "AXRCP_SELECTDIRECTORY_PublicKeyDialogCaption", "", "Select directory for PublicKey"},
      {"DEFAULT", "MAIN_ERR_FileNotExists", "", "File \"%FileName%\" not exists."},
      {"DEFAULT", "Sign_MSG_DocCount", "", "Подписано документов подписью %DisplayName%\\Всего документов на подпись"},
      {"DEFAULT", "SafeTouch_Err_ST_ER_SECURITY", "",
       "Ошибка безопасности. Операция отменена пользователем путем нажатия кнопки «Отмена» на SafeTouch."},
      {"DEFAULT", "MAIN_ERR_ProtectedMode", "",
       "Для работы Корвела добавьте сайт банка в перечень доверенных узлов браузера Internet "
       "Explorer'#13#10'и убедитесь, что для доверенных узлов браузера отключен защищенный режим."},
      // The "%25" of the resource reads as a percent sign.
      {"DEFAULT", "MAIN_MSG_WaitFormAction", "", "Ожидание выполнения: %ActionName%"},
      // IDs have exact case; the leading section name may be given.
      {"DEFAULT", "M_ZODARUZADA_MAIN_MSG_ButtonYES", "", "Да"},
      {"DEFAULT", "main_msg_buttonyes", "", ""},
      // The fall-back ID: current language first, DEFAULT second.
      {"ENGLISH", "NO_SUCH_ID", "MAIN_MSG_ATTENTIONCAPTION", "Attention!"},
      {"ENGLISH", "NO_SUCH_ID", "MAIN_MSG_ButtonNo", "Нет"},
      {"ENGLISH", "MAIN_MSG_ButtonOk", "MAIN_MSG_ButtonNo", "Ok"},
      {"DEFAULT", "NO_SUCH_ID", "", ""},
      // A language nobody declared has no texts of its own.
      {"KLINGON", "MAIN_MSG_ATTENTIONCAPTION", "", "Внимание!"},
  };
  for (const auto& c : cases) {
    // The trace names the language and the ID, so a failing row can be told apart in the loop.
    SCOPED_TRACE(std::string(c.Language) + " " + c.ID);
    g->SetLanguageID(c.Language);
    EXPECT_EQ(g->GetLocalResource(c.ID, c.DefID), c.Expected);
  }
  // A name given in lower case is stored upper case, just as "english" in the table matched the
  // ENGLISH texts.
  g->SetLanguageID("english");
  EXPECT_EQ(g->GetLanguageID(), "ENGLISH");
  // ResourceExists accepts the ID with its leading section name, like the lookups above.
  EXPECT_TRUE(g->ResourceExists("M_ZODARUZADA_MAIN_MSG_ButtonYES"));
  EXPECT_FALSE(g->ResourceExists("MAIN_MSG_Nothing"));
  // The global localizer outlives this test, so it is left at DEFAULT for the tests that follow.
  g->SetLanguageID("DEFAULT");
}

// One formatting case; Names and Values are paired by position, and an empty Names list means
// positional format specifiers.
struct TFmtCase {
  const char* ID;
  std::vector<std::string> Names;
  std::vector<Variant> Values;
  const char* Expected;
};

TEST(Localize, PlaceholdersByNameOrPosition) {
  // A private localizer with no owner. LANGS declares each language and, in REF, the attribute
  // that holds its text. Below M_ZODARUZADA the element names are joined with underscores, so
  // T/Pos is asked for as T_Pos.
  TLocalizator loc(nullptr);
  loc.SetConfigString(
      "<AXLRES><LANGS><DEFAULT REF=\"D\"/><ENGLISH REF=\"E\"/></LANGS><LLR><M_ZODARUZADA><T>"
      "<Pos D=\"%s of %d\"/><Lower D=\"x %name% y\"/><Mixed D=\"%Name% and %NAME%\"/>"
      "<Two D=\"%A% in %B%\"/>"
      "</T></M_ZODARUZADA></LLR></AXLRES>");
  // loc's own XML has neither MAIN_MSG_WaitFormAction nor AXRCP_ERR_ExecFunction, so the rows that
  // expect those texts show that loc falls back to the global localizer, which is loaded here.
  LoadGlobalLocalizator();
  const std::vector<TFmtCase> cases = {
      {"MAIN_MSG_WaitFormAction", {"ActionName"}, {Variant("Подпись данных")}, "Ожидание выполнения: Подпись данных"},
      {"AXRCP_ERR_ExecFunction", {"ErrorCode", "FuncName", "ErrorText"},
       {Variant(int32_t{7}), Variant("SignData"), Variant("нет ключа")},
       "Ошибка (код: 7) при вызове функции SignData (нет ключа)"},
      // Names and values of different counts are never substituted by name.
      {"MAIN_MSG_WaitFormAction", {"ActionName", "Other"}, {Variant("x")}, "Ожидание выполнения: %ActionName%"},
      // A placeholder is no format specifier: the text stays.
      {"MAIN_MSG_WaitFormAction", {}, {Variant("x")}, "Ожидание выполнения: %ActionName%"},
      {"T_Pos", {}, {Variant("three"), Variant(int32_t{4})}, "three of 4"},
      // The test has exact case, the replacement ignores it.
      {"T_Lower", {"Name"}, {Variant("v")}, "x %name% y"},
      {"T_Mixed", {"Name"}, {Variant("v")}, "v and v"},
      // What a value brings is never read as a placeholder, whichever is filled first.
      {"T_Two", {"A", "B"}, {Variant("%b%"), Variant("%a%")}, "%b% in %a%"},
      {"T_Two", {"B", "A"}, {Variant("%a%"), Variant("%A%")}, "%A% in %a%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ID);
    // T_Pos shows the positional path: "%s of %d" with "three" and 4 gives "three of 4".
    EXPECT_EQ(loc.GetLocalResourceFmt(c.ID, c.Names, c.Values), c.Expected);
  }
}

// The logger is active only around the first SetConfigString, so the trace file holds just that
// parse's lines, including the old-format warning checked at the end.
TEST(Localize, ParseRulesOfTheFormat) {
  test::TTempDir dir;
  auto loger = GetPluginLoger();
  loger->SetLogFileName(dir / "trace.log");
  loger->SetActive(true);
  TLocalizator loc(nullptr);
  // The attributes are chosen to exercise the format. D="E" holds only a REF letter, so it points
  // at the English text. Empty has an empty default. Loop's D and R point at each other. Odd holds
  // a text that contains a percent sign.
  loc.SetConfigString(
      "<AXLRES><LANGS><!-- c --><DEFAULT REF=\"D\"/><RUSSIAN REF=\"R\"/><ENGLISH REF=\"E\"/><NOREF/></LANGS>"
      "<LLR><M_ZODARUZADA><_G_><ToE D=\"E\" R=\"\" E=\"english only\"/><Empty D=\"\" R=\"рус\"/>"
      "<Loop D=\"R\" R=\"D\"/><Odd D=\"100% sure\"/></_G_></M_ZODARUZADA></LLR></AXLRES>");
  loger->SetActive(false);
  // RUSSIAN has nothing of its own for G_ToE; DEFAULT took the English text.
  EXPECT_EQ(loc.FindOrAddLanguage("RUSSIAN")->Values.GetValue("G_ToE"), "");
  EXPECT_EQ(loc.FindOrAddLanguage("ENGLISH")->Values.GetValue("G_ToE"), "english only");
  // Worked through: ToE's D="E" is resolved to the E attribute, so DEFAULT's G_ToE is "english
  // only" and not the letter E.
  EXPECT_EQ(loc.DefaultLanguage()->Values.GetValue("G_ToE"), "english only");
  EXPECT_EQ(loc.FindOrAddLanguage("RUSSIAN")->Values.GetValue("G_Empty"), "рус");
  // An empty default stays empty; it does not take the Russian text of the same element.
  EXPECT_EQ(loc.DefaultLanguage()->Values.GetValue("G_Empty"), "");
  // A chain of references that comes back is no text.
  EXPECT_EQ(loc.DefaultLanguage()->Values.GetValue("G_Loop"), "");
  // A value that is not one of the declared REF letters is kept as text, percent sign and all.
  EXPECT_EQ(loc.DefaultLanguage()->Values.GetValue("G_Odd"), "100% sure");
  loc.SetLanguageID("RUSSIAN");
  // RUSSIAN's own G_ToE is empty, so the lookup treats it as missing and falls back to DEFAULT,
  // which gives "english only".
  EXPECT_EQ(loc.GetLocalResource("G_ToE"), "english only");
  // NOREF has no REF attribute: asking for it yields a language entry that holds no texts.
  EXPECT_EQ(loc.FindOrAddLanguage("NOREF")->Values.Count(), 0);
  EXPECT_NE(test::ReadFile(dir / "trace.log").find("LocRes in old format?"), std::string::npos);

  // One declared language: only its list is filled.
  TLocalizator single(nullptr);
  // DEFAULT is not declared here, so the D attribute is not read into any language.
  single.SetConfigString("<AXLRES><LANGS><ENGLISH REF=\"E\"/></LANGS><LLR><A><B D=\"d\" E=\"eng\"/></A></LLR></AXLRES>");
  EXPECT_EQ(single.FindOrAddLanguage("ENGLISH")->Values.GetValue("A_B"), "eng");
  EXPECT_EQ(single.DefaultLanguage()->Values.Count(), 0);
}

// A minimal TSystemParentObject descendant, used to build owner chains.
class TLocalProbe : public TSystemParentObject {
 public:
  using TSystemParentObject::TSystemParentObject;
};

TEST(Localize, ObjectsPreferTheirOwnTextsAndFollowTheGlobalLanguage) {
  LoadGlobalLocalizator();
  TLocalizator* g = GlobalLocalizator();
  g->SetLanguageID("DEFAULT");
  TLocalProbe grandParent(nullptr);
  auto* parent = new TLocalProbe(&grandParent);
  auto* child = new TLocalProbe(parent);
  grandParent.SetLocalResourceValue("MAIN_MSG_ButtonYES", "Конечно");
  // The owner has no texts of its own: the global texts, whatever the owner's owner has.
  EXPECT_EQ(child->GetLocalResource("MAIN_MSG_ButtonYES"), "Да");
  parent->SetLocalResourceValue("MAIN_MSG_ButtonYES", "Ага");
  // A text for one named language, next to the text set by SetLocalResourceValue.
  parent->SetLocalResourceValueByLanguage("ENGLISH", "MAIN_MSG_ButtonYES", "Yep");
  EXPECT_EQ(parent->GetLocalResource("MAIN_MSG_ButtonYES"), "Ага");
  // The child has no texts of its own, so it reads its direct owner's text "Ага".
  EXPECT_EQ(child->GetLocalResource("MAIN_MSG_ButtonYES"), "Ага");
  // The parent's own texts lack ButtonNo, so the global DEFAULT text is used.
  EXPECT_EQ(parent->GetLocalResource("MAIN_MSG_ButtonNo"), "Нет");
  EXPECT_TRUE(child->LocalResourceExists("MAIN_MSG_ButtonYES"));
  g->SetLanguageID("ENGLISH");
  // Once the global language becomes ENGLISH, the parent's own English text wins; where the parent
  // has no text, the global English one is used.
  EXPECT_EQ(parent->GetLocalResource("MAIN_MSG_ButtonYES"), "Yep");
  EXPECT_EQ(parent->GetLocalResource("MAIN_MSG_ATTENTIONCAPTION"), "Attention!");
  // The object's local localizer follows the global language rather than keeping its own.
  EXPECT_EQ(parent->LocalLocalizator()->GetLanguageID(), "ENGLISH");
  g->SetLanguageID("DEFAULT");
  // Texts of its own as XML, and the localised error texts.
  TLocalProbe configured(nullptr);
  // With ShowErrors off, the localized error is only recorded as the last error, so no box is
  // captured.
  configured.ShowErrors = false;
  configured.SetLocalLocalizeData(
      "<AXLRES><LANGS><DEFAULT REF=\"D\"/><RUSSIAN REF=\"R\"/></LANGS><LLR><M_ZODARUZADA><MAIN><ERR>"
      "<FileNotExists D=\"Нет файла %FileName%\"/></ERR></MAIN></M_ZODARUZADA></LLR></AXLRES>");
  // Worked through: the local text "Нет файла %FileName%" with FileName = "a.txt" gives "Нет файла
  // a.txt".
  configured.SetLocalizedError("MAIN_ERR_FileNotExists", {"FileName"}, {Variant("a.txt")});
  EXPECT_EQ(configured.GetLastErrorMessage(), "Нет файла a.txt");
  try {
    // The local XML has no MAIN_MSG_ButtonNo, so the exception message is the global text "Нет".
    configured.RaiseLocalizedError("MAIN_MSG_ButtonNo");
    FAIL();
  } catch (const EZivadPluginException& e) {
    EXPECT_STREQ(e.what(), "Нет");
  }
  // Through the dispatch table.
  TVariantArgs args{Variant("NO_SUCH"), Variant("MAIN_MSG_ButtonNo")};
  // The published GetLocalResource is looked up by name in the class info's method table and
  // called on the object with variant arguments.
  const TMethodInfo* m = configured.ClassType().FindMethod("GetLocalResource");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Call(configured, args).ToText(), "Нет");
}

}  // namespace
}  // namespace korvel

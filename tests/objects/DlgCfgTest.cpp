// Dialog configuration: defaults, colour texts, overrides from XML, button states, pictures.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "objects/DlgCfg.h"
#include "objects/QnPluginLogerBase.h"
#include "platform/Resources.h"
#include "support/LoopbackHttp.h"

namespace korvel {
namespace {

// A colour text and the value ParseColor must give for it.
struct ColorCase {
  const char* Text;
  TColor Expected;
};

TEST(ParseColor, TextsToColours) {
  // def is what ParseColor answers for text that is not a colour, so cases that expect it failed
  // to parse.
  const TColor def = 0x123456;
  // Hex after # is read as RGB and stored as 0x00BBGGRR. Text after $, or a plain number, is
  // stored as written: $FF0000 stays 0xFF0000 and -1 becomes 0xFFFFFFFF. Names match in any case,
  // with or without the cl prefix, and surrounding spaces are trimmed.
  const ColorCase cases[] = {
      {"#F00", 0x000F00},         // padded on the left to 000F00: green 0F
      {"#FF8000", 0x0080FF},      // red FF, green 80, blue 00
      {"#000080", 0x800000},
      {"  #ffffff ", 0xFFFFFF},
      {"Aliceblue", 0xFFF8F0},    // CSS value in 0x00BBGGRR form
      {"YELLOWGREEN", 0x32CD9A},
      {"clBtnFace", 0xFF00000F},  // system colour 15
      {"clRed", 0x0000FF},
      {"clSkyBlue", 0xF0CAA6},
      {"clNoSuchColour", def},
      {"NONE", clNone},
      {"none", clNone},
      {"Default", clDefault},
      {"BtnShadow", 0xFF000010},
      {"ScrollBar", 0xFF000000},
      {"SystemColor", 0xFF000000},
      {"MenuBar", 0xFF00001E},
      {"MoneyGreen", 0xC0DCC0},
      {"LegacySkyBlue", 0xF0CAA6},
      {"Null", 0},
      {"255", 255},
      {"$FF0000", 0xFF0000},
      {"-1", 0xFFFFFFFF},
      {"", def},
      {"   ", def},
      {"NoColourName", def},
      {"#GG0000", def},
      {"#1234567", def},
  };
  // The text is streamed with each failure so a wrong case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(ParseColor(c.Text, def), c.Expected) << c.Text;
}

TEST(DialogsConfig, DefaultsAreComplete) {
  // A new configurator starts from the defaults without loading anything.
  TDialogsConfigurator cfg;
  TDialogsSettings s = cfg.Settings();
  // Values are widened to int64 so colours, sizes and flags share one table. Each optional font
  // field uses value_or with a value that differs from the expected one, so an absent field fails.
  struct Row {
    const char* Name;
    int64_t Actual, Expected;
  } rows[] = {
      {"Color", s.Color, 0xFFFFFF},
      {"DialogTimeout", s.DialogTimeout, 0},
      {"ButtonsHInterval", s.ButtonsHInterval, 30},
      {"ButtonColor", s.ButtonColor, 0xC0A000},
      {"ButtonRadius", s.ButtonRadius, 0},
      {"ButtonFrameWidth", s.ButtonFrameWidth, 2},
      {"ButtonUpDraw", s.ButtonUpDraw, false},
      {"ButtonDownDraw", s.ButtonDownDraw, true},
      {"ButtonInLineColor", s.ButtonInLineColor, 0xFF000010},
      {"ButtonOutLineColor", s.ButtonOutLineColor, 0xFF000014},
      {"ButtonDefaultFrame", s.ButtonDefaultFrame, true},
      {"ButtonDefaultFrameColor", s.ButtonDefaultFrameColor, 0},
      {"ButtonFrameColor", s.ButtonFrameColor, clNone},
      {"ButtonFont.Color", s.ButtonFont.Color.value_or(1), 0xFFFFFF},
      {"ButtonFont.Height", s.ButtonFont.Height.value_or(0), 15},
      {"BottomLineVisible", s.BottomLineVisible, true},
      {"BottomLineWidth", s.BottomLineWidth, 1},
      {"BottomLineColor", s.BottomLineColor, 0},
      {"BottomLineInterval", s.BottomLineInterval, 8},
      {"BorderLineVisible", s.BorderLineVisible, true},
      {"BorderLineWidth", s.BorderLineWidth, 1},
      {"BorderLineColor", s.BorderLineColor, 0xFF0000},
      {"HeaderHeight", s.HeaderHeight, 30},
      {"HeaderColor", s.HeaderColor, 0xC0C0C0},
      {"HeaderFont.Empty", s.HeaderFont.Empty(), true},
      {"HeaderTopBorderVisible", s.HeaderTopBorderVisible, false},
      {"HeaderSideBorderVisible", s.HeaderSideBorderVisible, false},
      {"ControlHInterval", s.ControlHInterval, 5},
      {"ControlVInterval", s.ControlVInterval, 2},
      {"GroupBoxVInterval", s.GroupBoxVInterval, 6},
      {"GroupBoxFont.Color", s.GroupBoxFont.Color.value_or(1), 0xFF0000},
      {"AbonentLabelFont.Color", s.AbonentLabelFont.Color.value_or(1), 0},
      {"PinLabel2Font.Style", s.PinLabel2Font.Style.value_or(0), 1},
      {"MemoColor", s.MemoColor, 0xFFFFFF},
      {"MemoHasBorder", s.MemoHasBorder, true},
      {"InfoMemoLinesNum", s.InfoMemoLinesNum, 2},
      {"DescribeMemoLinesNum", s.DescribeMemoLinesNum, 3},
      {"EditColor", s.EditColor, 0xFFFFFF},
      {"EditBorderColor", s.EditBorderColor, 0xFF0000},
      {"EditBorderLineWidth", s.EditBorderLineWidth, 1},
      {"EditControlsHInterval", s.EditControlsHInterval, 10},
      {"EditLinesForUnlimited", s.EditLinesForUnlimited, 3},
      // derived states: up without frame, down with the swapped frame lines and shifted text
      {"UpState.Color", s.UpState.Color, 0xC0A000},
      {"UpState.FrameWidth", s.UpState.FrameWidth, 0},
      {"DownState.FrameWidth", s.DownState.FrameWidth, 2},
      {"DownState.InLineColor", s.DownState.InLineColor, 0xFF000014},
      {"DownState.OutLineColor", s.DownState.OutLineColor, 0xFF000010},
      {"DownState.TextShiftX", s.DownState.TextShiftX, -1},
      {"UpStateFocus.InnerFrameColor", s.UpStateFocus.InnerFrameColor, 0},
      {"UpStateFocus.InnerFrameShift", s.UpStateFocus.InnerFrameShift, 3},
      {"DownStateFocus.InnerFrameShift", s.DownStateFocus.InnerFrameShift, 1},
      {"DisableState.Color", s.DisableState.Color, 0xC0A000},
  };
  // Each row is compared on its own, with the setting's name on failure.
  for (const auto& r : rows) EXPECT_EQ(r.Actual, r.Expected) << r.Name;
  // The pictures come from the program's resources.
  EXPECT_EQ(s.ButtonGlyph.Data, platform::LoadResourceText("dialogs/ButtonGlyph.png"));
  EXPECT_EQ(s.ButtonGlyph.Data.compare(0, 4, "\x89PNG"), 0);
  EXPECT_FALSE(s.SignExistsPicture.Empty());
  EXPECT_FALSE(s.SignGrayExistsPicture.Empty());
  EXPECT_FALSE(s.SignAbsentPicture.Empty());
  // The up state's picture is the glyph itself.
  EXPECT_EQ(s.UpState.Picture, s.ButtonGlyph);
}

// A name for the trace, the XML to load, and a check of the resulting settings.
struct OverrideCase {
  const char* Name;
  const char* Xml;
  std::function<void(const TDialogsSettings&)> Check;
};

TEST(DialogsConfig, OverridesFromXml) {
  const OverrideCase cases[] = {
      {"root attributes, escaped value",
       R"(<DialogsConfig Color="%23FF8000" DialogTimeout="30" ButtonsHInterval="%31%36"/>)",
       [](const TDialogsSettings& s) {
         // Values are unescaped before they are parsed, so the escaped colour and interval read as
         // 0x0080FF and 16.
         EXPECT_EQ(s.Color, 0x0080FFu);
         EXPECT_EQ(s.DialogTimeout, 30);
         EXPECT_EQ(s.ButtonsHInterval, 16);
         // memo and edit grounds follow the ground colour of the same document
         EXPECT_EQ(s.MemoColor, 0x0080FFu);
         EXPECT_EQ(s.EditColor, 0x0080FFu);
       }},
      {"found anywhere in the document",
       R"(<Page><Look><DialogsConfig><Header Color="Red"><Size Height="40"/><Font Name="DejaVu Sans" Size="0" Styles="[fsBold, Italic]"/><BorderLine TopVisible="TRUE" SideVisible="-1"/></Header></DialogsConfig></Look></Page>)",
       [](const TDialogsSettings& s) {
         // Red is 0x0000FF in the stored form.
         EXPECT_EQ(s.HeaderColor, 0x0000FFu);
         EXPECT_EQ(s.HeaderHeight, 40);
         EXPECT_EQ(s.HeaderFont.Name.value_or(""), "DejaVu Sans");
         EXPECT_FALSE(s.HeaderFont.Size.has_value());  // 0 counts as absent
         // Style names are accepted with or without the fs prefix and in brackets. Each one sets
         // its own bit.
         EXPECT_EQ(s.HeaderFont.Style.value_or(0), (1 << fsBold) | (1 << fsItalic));
         EXPECT_TRUE(s.HeaderTopBorderVisible);
         // TRUE and -1 both count as true.
         EXPECT_TRUE(s.HeaderSideBorderVisible);
       }},
      {"lines, invalid values keep the current ones",
       R"(<DialogsConfig><BorderLine Visible="yes" Width="3x" Color="nocolour"/><BottomLine Visible="0" Width="4" Color="clGreen" Interval="9"/></DialogsConfig>)",
       [](const TDialogsSettings& s) {
         EXPECT_TRUE(s.BorderLineVisible);
         // Width 3x and colour nocolour are not valid, so they keep their defaults 1 and 0xFF0000.
         EXPECT_EQ(s.BorderLineWidth, 1);
         EXPECT_EQ(s.BorderLineColor, 0xFF0000u);
         // Visible 0 turns the line off, and clGreen stores as 0x008000.
         EXPECT_FALSE(s.BottomLineVisible);
         EXPECT_EQ(s.BottomLineWidth, 4);
         EXPECT_EQ(s.BottomLineColor, 0x008000u);
         EXPECT_EQ(s.BottomLineInterval, 9);
       }},
      {"button with a colour only",
       R"(<DialogsConfig><Button Color="#000080"/></DialogsConfig>)",
       [](const TDialogsSettings& s) {
         // A Button element gives all five states its colour and no picture, and drops the default
         // glyph.
         for (const auto* st : {&s.UpState, &s.DownState, &s.UpStateFocus, &s.DownStateFocus, &s.DisableState}) {
           EXPECT_EQ(st->Color, 0x800000u);
           EXPECT_TRUE(st->Picture.Empty());
         }
         EXPECT_TRUE(s.ButtonGlyph.Empty());
         EXPECT_TRUE(s.ButtonFont.Empty());  // a Button without Font clears the button font
       }},
      {"button frame drawn up and down",
       R"(<DialogsConfig><Button><Frame Width="1" UpDraw="true" DownDraw="true" InLineColor="Black" OutLineColor="White"/><Size Radius="4"/></Button></DialogsConfig>)",
       [](const TDialogsSettings& s) {
         // With UpDraw, the up state gets the frame. The down state has the in and out line
         // colours swapped, as in the defaults. The focused up state's inner frame shift is 1
         // here, against 3 by default.
         EXPECT_EQ(s.UpState.FrameWidth, 1);
         EXPECT_EQ(s.UpState.InLineColor, 0u);
         EXPECT_EQ(s.UpState.OutLineColor, 0xFFFFFFu);
         EXPECT_EQ(s.UpState.Radius, 4);
         EXPECT_EQ(s.DownState.InLineColor, 0xFFFFFFu);
         EXPECT_EQ(s.DownState.TextShiftX, -1);
         EXPECT_EQ(s.UpStateFocus.InnerFrameShift, 1);
       }},
      {"button states: only a down state",
       R"(<DialogsConfig><Button><DownState Color="red"/></Button></DialogsConfig>)",
       [](const TDialogsSettings& s) {
         // Only the down state is given: the up state keeps its default, the down state starts as
         // a copy of the up state with its own colour, and the disabled state copies the up state.
         TDialogsSettings d = TDialogsSettings::Defaults();
         EXPECT_EQ(s.UpState, d.UpState);
         EXPECT_EQ(s.DownState.Color, 0x0000FFu);
         EXPECT_TRUE(s.DownState.Picture.Empty());
         EXPECT_EQ(s.DownState.FrameWidth, d.UpState.FrameWidth);  // a copy of the up state
         EXPECT_EQ(s.DisableState, d.UpState);
       }},
      {"button states with frames, pens and fonts",
       R"(<DialogsConfig><Button><UpState Color="Navy"><Frame Width="2" InLineColor="Gray" OutLineColor="White" Radius="3" PenStyle="Dash"/><Font Styles="fsUnderline"/></UpState><UpStateFocus><InnerFrame Color="Yellow" Shift="2" PenStyle="psDot"/></UpStateFocus><DisableState Color="Silver"><Text ShiftX="1" ShiftY="2"/></DisableState></Button></DialogsConfig>)",
       [](const TDialogsSettings& s) {
         // Navy stores as 0x800000, and Dash becomes psDash.
         EXPECT_EQ(s.UpState.Color, 0x800000u);
         EXPECT_EQ(s.UpState.PenStyle, TPenStyle::psDash);
         EXPECT_EQ(s.UpState.Font.Style.value_or(0), 1 << fsUnderline);
         // With no DownState element, the down state follows the up state's colour.
         EXPECT_EQ(s.DownState.Color, 0x800000u);
         EXPECT_EQ(s.DownState.TextShiftX, -1);  // frame 2 with two line colours
         // Only UpStateFocus is given, and its inner frame colour, shift and pen style are
         // expected on the down focus state too.
         EXPECT_EQ(s.DownStateFocus.InnerFrameColor, 0x00FFFFu);
         EXPECT_EQ(s.DownStateFocus.InnerFrameShift, 2);
         EXPECT_EQ(s.DownStateFocus.InnerFramePenStyle, TPenStyle::psDot);
         EXPECT_EQ(s.DisableState.Color, 0xC0C0C0u);
         EXPECT_EQ(s.DisableState.TextShiftY, 2);
       }},
      {"sign controls and derived memo and edit looks",
       R"(<DialogsConfig><BorderLine Color="Green"/><SignsControls><Intervals ControlH="7"/><Pictures Width="16" Height="20" GrayExists="none"/><AbonentLabelFont Color="Maroon" Height="12" Pitch="Fixed" Quality="fqDraft" Charset="204"/></SignsControls><InputDialogControls EditBorderLineWidth="2"><EditFont Name="Mono"/></InputDialogControls></DialogsConfig>)",
       [](const TDialogsSettings& s) {
         // Only ControlH is set, so ControlVInterval keeps its default 2.
         EXPECT_EQ(s.ControlHInterval, 7);
         EXPECT_EQ(s.ControlVInterval, 2);
         EXPECT_EQ(s.PicturesWidth, 16);
         EXPECT_TRUE(s.SignExistsPicture.Empty());  // a Pictures element without Exists
         EXPECT_TRUE(s.SignGrayExistsPicture.Empty());
         EXPECT_TRUE(s.GroupBoxFont.Empty());       // SignsControls without GroupBoxFont
         // Maroon stores as 0x000080. Pitch, Quality and Charset fill the font's optional fields.
         EXPECT_EQ(s.AbonentLabelFont.Color.value_or(1), 0x000080u);
         EXPECT_EQ(s.AbonentLabelFont.Pitch.value_or(TFontPitch::fpDefault), TFontPitch::fpFixed);
         EXPECT_EQ(s.AbonentLabelFont.Quality.value_or(TFontQuality::fqDefault), TFontQuality::fqDraft);
         EXPECT_EQ(s.AbonentLabelFont.Charset.value_or(0), 204);
         // MemoFont and InfoLabelFont are expected to equal the abonent label font read from this
         // document.
         EXPECT_EQ(s.MemoFont, s.AbonentLabelFont);
         EXPECT_EQ(s.InfoLabelFont, s.AbonentLabelFont);
         // The edit border follows this document's border line colour, Green, stored as 0x008000.
         EXPECT_EQ(s.EditBorderColor, 0x008000u);
         EXPECT_EQ(s.EditBorderLineWidth, 2);
         EXPECT_EQ(s.EditFont.Name.value_or(""), "Mono");
         // EditFont sets only Name; the other fields stay absent.
         EXPECT_FALSE(s.EditFont.Color.has_value());
       }},
      {"empty element restores every default",
       R"(<DialogsConfig/>)",
       [](const TDialogsSettings& s) { EXPECT_EQ(s.HeaderColor, 0xC0C0C0u); EXPECT_EQ(s.UpState, TDialogsSettings::Defaults().UpState); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TDialogsConfigurator cfg;
    // Each case loads after a document that changes the header, so a case that expects a default
    // shows the second load starts over from the defaults.
    cfg.SetConfigString(R"(<DialogsConfig><Header Color="Lime"/></DialogsConfig>)");  // something to replace
    cfg.SetConfigString(c.Xml);
    EXPECT_EQ(cfg.GetLastErrorMessage(), "");
    c.Check(cfg.Settings());
  }
}

TEST(DialogsConfig, LoadingRules) {
  TDialogsConfigurator cfg;
  cfg.ShowErrors = false;
  // Red stores as 0x0000FF and is the value later steps must keep.
  cfg.SetConfigString(R"(<DialogsConfig Color="Red"/>)");
  ASSERT_EQ(cfg.Settings().Color, 0x0000FFu);
  // The loaded text is the root node as the XML tools write it.
  EXPECT_EQ(cfg.LoadedText(), "<DialogsConfig Color=\"Red\" />\n");

  // A document without DialogsConfig changes nothing.
  cfg.SetConfigString("<Other Color=\"Blue\"/>");
  EXPECT_EQ(cfg.Settings().Color, 0x0000FFu);

  // Text that is no XML is an error of the configurator; the settings stay.
  cfg.SetConfigString("<DialogsConfig");
  // rfind with position 0 checks only that the message starts with this text; the parser's wording
  // after it is not fixed.
  EXPECT_EQ(cfg.GetLastErrorMessage().rfind(
                "Exec TDialogsConfigurator.SetConfigString\r\nInternalParseStr\r\nException(ELoaderException): \r\n"
                "Error load xml: 1: ",
                0),
            0u)
      << cfg.GetLastErrorMessage();
  EXPECT_EQ(cfg.Settings().Color, 0x0000FFu);

  // An unknown style name fails the whole load; the previous configuration stays complete.
  cfg.SetConfigString(R"(<DialogsConfig Color="Green"><MessageLabelFont Styles="fsBold, Blinking"/></DialogsConfig>)");
  // A style named without the fs prefix is reported with it, as fsBlinking.
  EXPECT_EQ(cfg.GetLastErrorMessage(),
            "Exec TDialogsConfigurator.SetConfigString\r\nInternalParseStr\r\nException(EPropertyConvertError): \r\n"
            "Invalid property element: \"fsBlinking\"");
  EXPECT_EQ(cfg.Settings().Color, 0x0000FFu);
  // An unknown pen style name raises when it is parsed on its own as well.
  EXPECT_THROW(PenStyleFromText("Wavy"), EPropertyConvertError);

  // An empty text forgets the loaded text only.
  cfg.SetConfigString("");
  EXPECT_EQ(cfg.LoadedText(), "");
  EXPECT_EQ(cfg.Settings().Color, 0x0000FFu);
}

TEST(DialogsConfig, PicturesFromFiles) {
  // mkdtemp fills in the X's in the array, which must be writable.
  char tmpl[] = "/tmp/korvel-dlgcfg-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  const std::string png = "\x89PNG\r\n\x1a\n-test-image-";
  // The picture content starts with the PNG signature, while the text file does not; notes.txt is
  // expected to fail.
  std::ofstream(dir / "glyph.png", std::ios::binary) << png;
  std::ofstream(dir / "notes.txt") << "just text";
  // Pictures come only from the program's folders: here the configuration folder.
  const std::string previous = TQnPluginLogerBase::GetSettingsFileName();
  TQnPluginLogerBase::SetSettingsFileNameOverride((dir / "korvelhost.ini").string());
  char otherTmpl[] = "/tmp/korvel-dlgcfg-XXXXXX";
  ASSERT_NE(mkdtemp(otherTmpl), nullptr);
  const std::filesystem::path outside(otherTmpl);
  std::ofstream(outside / "glyph.png", std::ios::binary) << png;
  // A link inside the allowed folder pointing to a file outside it, expected to be refused like
  // the outside file itself.
  std::filesystem::create_symlink(outside / "glyph.png", dir / "link.png");

  // Picture text, the glyph expected after loading, and whether a picture error is expected.
  struct Case {
    std::string Picture;
    std::string ExpectedGlyph;
    bool Error;
  } cases[] = {
      {(dir / "glyph.png").string(), png, false},
      {"  ", platform::LoadResourceText("dialogs/ButtonGlyph.png"), false},  // empty: no change
      {"NONE", "", false},
      {(dir / "missing.png").string(), platform::LoadResourceText("dialogs/ButtonGlyph.png"), true},
      {(dir / "notes.txt").string(), platform::LoadResourceText("dialogs/ButtonGlyph.png"), true},
      {(outside / "glyph.png").string(), platform::LoadResourceText("dialogs/ButtonGlyph.png"), true},
      {(dir / "link.png").string(), platform::LoadResourceText("dialogs/ButtonGlyph.png"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Picture);
    TDialogsConfigurator cfg;
    pugi::xml_document doc;
    // Only a Button with a Picture attribute is loaded. When loading fails or the text is blank,
    // the glyph keeps the resource default.
    auto button = doc.append_child("DialogsConfig").append_child("Button");
    button.append_attribute("Picture") = c.Picture.c_str();
    cfg.ParseDocument(doc.document_element());
    EXPECT_EQ(cfg.Settings().ButtonGlyph.Data, c.ExpectedGlyph);
    EXPECT_EQ(cfg.Settings().UpState.Picture.Data, c.ExpectedGlyph);
    // The error starts with CurPic.LoadFromFile: and the picture text as given.
    if (c.Error) EXPECT_EQ(cfg.PictureErrorMessage().rfind("CurPic.LoadFromFile: " + c.Picture, 0), 0u);
    else EXPECT_EQ(cfg.PictureErrorMessage(), "");
  }
  TQnPluginLogerBase::SetSettingsFileNameOverride(previous);
  // Both temporary folders are removed by hand, since no holder owns them.
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(outside);
}

// Pictures named by URL come through the loader's fetch: http and file URLs, at most 4 MiB
// from any source; a picture that does not load keeps the bitmap and leaves the error.
TEST(DialogsConfig, PicturesFromUrls) {
  char tmpl[] = "/tmp/korvel-dlgcfg-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  const std::string png = "\x89PNG\r\n\x1a\n-remote-image-";
  // atLimit is exactly cLoaderURLSizeLimit bytes and must load; overLimit is one byte more and
  // must be refused.
  const std::string atLimit = png + std::string(cLoaderURLSizeLimit - png.size(), 'x');
  const std::string overLimit = atLimit + "x";
  std::ofstream(dir / "local.png", std::ios::binary) << png;
  std::ofstream(dir / "huge.png", std::ios::binary) << overLimit;
  // Local pictures come only from the program's folders: here the configuration folder.
  const std::string previous = TQnPluginLogerBase::GetSettingsFileName();
  TQnPluginLogerBase::SetSettingsFileNameOverride((dir / "korvelhost.ini").string());
  // Each server answers with one fixed body, status and content type. The silent one never
  // answers, which drives the timeout case.
  test::TLoopbackHttp served(png, "200 OK", "image/png");
  test::TLoopbackHttp text("<html>not a picture</html>", "200 OK", "text/html");
  test::TLoopbackHttp full(atLimit, "200 OK", "image/png");
  test::TLoopbackHttp tooLarge(overLimit, "200 OK", "image/png");
  test::TLoopbackHttp silent(test::TLoopbackHttp::Silent);
  const std::string glyph = platform::LoadResourceText("dialogs/ButtonGlyph.png");

  struct Case {
    std::string Picture;
    // Refers to strings declared above that outlive the case table.
    const std::string& Expected;
    std::string Error;  // how the error message ends; empty: no error
    // Milliseconds set before each case; only the silent server's case uses 300, so it does not
    // wait the full 90000.
    int32_t TimeoutMs = 90000;
  } cases[] = {
      {served.URL("/glyph.png"), png, ""},
      {"file://" + (dir / "local.png").string(), png, ""},
      {full.URL("/full.png"), atLimit, ""},
      {text.URL("/page.html"), glyph, ": not an image"},
      {tooLarge.URL("/huge.png"), glyph, ": larger than 4194304 bytes"},
      {"file://" + (dir / "huge.png").string(), glyph, ": larger than 4194304 bytes"},
      // A file name is held to the same limit, and only plain files are read: a device would
      // never end.
      {(dir / "local.png").string(), png, ""},
      {(dir / "huge.png").string(), glyph, ": larger than 4194304 bytes"},
      {"/dev/zero", glyph, ": cannot open the file"},
      {dir.string(), glyph, ": cannot open the file"},
      {silent.URL("/never.png"), glyph, "Timeout was reached", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Picture);
    SetLoaderURLTimeout(c.TimeoutMs);
    TDialogsConfigurator cfg;
    pugi::xml_document doc;
    doc.append_child("DialogsConfig").append_child("Button").append_attribute("Picture") = c.Picture.c_str();
    cfg.ParseDocument(doc.document_element());
    // A plain comparison inside EXPECT_TRUE avoids printing a multi-megabyte body on a mismatch.
    EXPECT_TRUE(cfg.Settings().ButtonGlyph.Data == c.Expected);
    if (c.Error.empty()) {
      EXPECT_EQ(cfg.PictureErrorMessage(), "");
    } else {
      const std::string error = cfg.PictureErrorMessage();
      // The error must begin with the picture text and end with the expected cause; the middle is
      // not fixed.
      EXPECT_EQ(error.rfind("CurPic.LoadFromFile: " + c.Picture + ": ", 0), 0u) << error;
      EXPECT_EQ(error.size() >= c.Error.size() && error.compare(error.size() - c.Error.size(), c.Error.size(), c.Error) == 0,
                true)
          << error;
    }
  }
  // The timeout goes back to 90000 and the settings name to its saved value, so later tests are
  // not affected.
  SetLoaderURLTimeout(90000);
  TQnPluginLogerBase::SetSettingsFileNameOverride(previous);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel

// Dialog configuration: defaults, colour texts, fonts, button states and the XML reader.
#include "objects/DlgCfg.h"
#include "objects/LoaderParentObject.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "common/Qn_XMLTools.h"
#include "platform/Resources.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

// Gives the value of one hexadecimal digit, or -1 for any other character. Used both for colour
// numbers and for the "#" form.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A colour number: decimal, or hexadecimal with "$" or "0x".
bool ColorNumber(const std::string& text, int64_t& value) {
  std::string s = text;
  if (s.empty()) return false;
  bool negative = false;
  size_t i = 0;
  // One optional sign comes first; then "$" or "0x"/"0X" switches to base 16. For example, "-$FF"
  // gives -255, and "0x" alone gives false because no digit follows.
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    int d = base == 16 ? HexDigit(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (d < 0) return false;
    v = v * base + d;
    // Each step stops above 0xFFFFFFFF, so at most 32 bits are accepted and the int64_t never
    // overflows; "$100000000" gives false.
    if (v > 0xFFFFFFFFll) return false;
  }
  // A negative value is kept as such here. ParseColor turns it into its 32-bit pattern, so "-1"
  // becomes 0xFFFFFFFF.
  value = negative ? -v : v;
  return true;
}

// A null node or a missing attribute gives no value. An existing attribute, even an empty one,
// gives its text after XMLHexUnescape.
std::optional<std::string> Attr(const pugi::xml_node& node, const char* name) {
  if (!node) return std::nullopt;
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return std::nullopt;
  return XMLHexUnescape(a.value());
}

int32_t ReadInt(const pugi::xml_node& node, const char* name, int32_t def) {
  return XMLReadInt(node, std::string("@") + name, def);
}

bool ReadBool(const pugi::xml_node& node, const char* name, bool def) {
  return XMLReadBool(node, std::string("@") + name, def);
}

TColor ReadColor(const pugi::xml_node& node, const char* name, TColor def) {
  auto v = Attr(node, name);
  // A present attribute that does not parse gives def through ParseColor's fallback.
  return v ? ParseColor(*v, def) : def;
}

struct NamedColor {
  const char* Name;
  TColor Value;
};

// The system colour names with their Windows colour indices.
const NamedColor kSystemColors[] = {
    {"ScrollBar", 0}, {"Background", 1}, {"ActiveCaption", 2}, {"InactiveCaption", 3},
    {"Menu", 4}, {"Window", 5}, {"WindowFrame", 6}, {"MenuText", 7}, {"WindowText", 8},
    {"CaptionText", 9}, {"ActiveBorder", 10}, {"InactiveBorder", 11}, {"AppWorkSpace", 12},
    {"Highlight", 13}, {"HighlightText", 14}, {"BtnFace", 15}, {"BtnShadow", 16},
    {"GrayText", 17}, {"BtnText", 18}, {"InactiveCaptionText", 19}, {"BtnHighlight", 20},
    {"3DDkShadow", 21}, {"3DLight", 22}, {"InfoText", 23}, {"InfoBk", 24}, {"HotLight", 26},
    {"GradientActiveCaption", 27}, {"GradientInactiveCaption", 28}, {"MenuHighlight", 29},
    {"MenuBar", 30},
};

// The toolkit's own "cl" colour identifiers that are not system colours.
const NamedColor kToolkitColors[] = {
    {"clBlack", 0x000000}, {"clMaroon", 0x000080}, {"clGreen", 0x008000}, {"clOlive", 0x008080},
    {"clNavy", 0x800000}, {"clPurple", 0x800080}, {"clTeal", 0x808000}, {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0}, {"clRed", 0x0000FF}, {"clLime", 0x00FF00}, {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000}, {"clFuchsia", 0xFF00FF}, {"clAqua", 0xFFFF00}, {"clWhite", 0xFFFFFF},
    {"clLtGray", 0xC0C0C0}, {"clDkGray", 0x808080}, {"clMedGray", 0xA4A0A0},
    {"clMoneyGreen", 0xC0DCC0}, {"clSkyBlue", 0xF0CAA6}, {"clCream", 0xF0FBFF},
    {"clNone", clNone}, {"clDefault", clDefault}, {"clSystemColor", clSystemColor},
};

// The CSS colour names, values as 0x00BBGGRR.
const NamedColor kCssColors[] = {
    {"aliceblue",0xFFF8F0},{"antiquewhite",0xD7EBFA},{"aqua",0xFFFF00},{"aquamarine",0xD4FF7F},
    {"azure",0xFFFFF0},{"beige",0xDCF5F5},{"bisque",0xC4E4FF},{"black",0x000000},
    {"blanchedalmond",0xCDEBFF},{"blue",0xFF0000},{"blueviolet",0xE22B8A},{"brown",0x2A2AA5},
    {"burlywood",0x87B8DE},{"cadetblue",0xA09E5F},{"chartreuse",0x00FF7F},{"chocolate",0x1E69D2},
    {"coral",0x507FFF},{"cornflowerblue",0xED9564},{"cornsilk",0xDCF8FF},{"crimson",0x3C14DC},
    {"cyan",0xFFFF00},{"darkblue",0x8B0000},{"darkcyan",0x8B8B00},{"darkgoldenrod",0x0B86B8},
    {"darkgray",0xA9A9A9},{"darkgreen",0x006400},{"darkgrey",0xA9A9A9},{"darkkhaki",0x6BB7BD},
    {"darkmagenta",0x8B008B},{"darkolivegreen",0x2F6B55},{"darkorange",0x008CFF},{"darkorchid",0xCC3299},
    {"darkred",0x00008B},{"darksalmon",0x7A96E9},{"darkseagreen",0x8FBC8F},{"darkslateblue",0x8B3D48},
    {"darkslategray",0x4F4F2F},{"darkslategrey",0x4F4F2F},{"darkturquoise",0xD1CE00},{"darkviolet",0xD30094},
    {"deeppink",0x9314FF},{"deepskyblue",0xFFBF00},{"dimgray",0x696969},{"dimgrey",0x696969},
    {"dodgerblue",0xFF901E},{"firebrick",0x2222B2},{"floralwhite",0xF0FAFF},{"forestgreen",0x228B22},
    {"fuchsia",0xFF00FF},{"gainsboro",0xDCDCDC},{"ghostwhite",0xFFF8F8},{"gold",0x00D7FF},
    {"goldenrod",0x20A5DA},{"gray",0x808080},{"green",0x008000},{"greenyellow",0x2FFFAD},
    {"grey",0x808080},{"honeydew",0xF0FFF0},{"hotpink",0xB469FF},{"indianred",0x5C5CCD},
    {"indigo",0x82004B},{"ivory",0xF0FFFF},{"khaki",0x8CE6F0},{"lavender",0xFAE6E6},
    {"lavenderblush",0xF5F0FF},{"lawngreen",0x00FC7C},{"lemonchiffon",0xCDFAFF},{"lightblue",0xE6D8AD},
    {"lightcoral",0x8080F0},{"lightcyan",0xFFFFE0},{"lightgoldenrodyellow",0xD2FAFA},{"lightgray",0xD3D3D3},
    {"lightgreen",0x90EE90},{"lightgrey",0xD3D3D3},{"lightpink",0xC1B6FF},{"lightsalmon",0x7AA0FF},
    {"lightseagreen",0xAAB220},{"lightskyblue",0xFACE87},{"lightslategray",0x998877},{"lightslategrey",0x998877},
    {"lightsteelblue",0xDEC4B0},{"lightyellow",0xE0FFFF},{"lime",0x00FF00},{"limegreen",0x32CD32},
    {"linen",0xE6F0FA},{"magenta",0xFF00FF},{"maroon",0x000080},{"mediumaquamarine",0xAACD66},
    {"mediumblue",0xCD0000},{"mediumorchid",0xD355BA},{"mediumpurple",0xDB7093},{"mediumseagreen",0x71B33C},
    {"mediumslateblue",0xEE687B},{"mediumspringgreen",0x9AFA00},{"mediumturquoise",0xCCD148},{"mediumvioletred",0x8515C7},
    {"midnightblue",0x701919},{"mintcream",0xFAFFF5},{"mistyrose",0xE1E4FF},{"moccasin",0xB5E4FF},
    {"navajowhite",0xADDEFF},{"navy",0x800000},{"oldlace",0xE6F5FD},{"olive",0x008080},
    {"olivedrab",0x238E6B},{"orange",0x00A5FF},{"orangered",0x0045FF},{"orchid",0xD670DA},
    {"palegoldenrod",0xAAE8EE},{"palegreen",0x98FB98},{"paleturquoise",0xEEEEAF},{"palevioletred",0x9370DB},
    {"papayawhip",0xD5EFFF},{"peachpuff",0xB9DAFF},{"peru",0x3F85CD},{"pink",0xCBC0FF},
    {"plum",0xDDA0DD},{"powderblue",0xE6E0B0},{"purple",0x800080},{"red",0x0000FF},
    {"rosybrown",0x8F8FBC},{"royalblue",0xE16941},{"saddlebrown",0x13458B},{"salmon",0x7280FA},
    {"sandybrown",0x60A4F4},{"seagreen",0x578B2E},{"seashell",0xEEF5FF},{"sienna",0x2D52A0},
    {"silver",0xC0C0C0},{"skyblue",0xEBCE87},{"slateblue",0xCD5A6A},{"slategray",0x908070},
    {"slategrey",0x908070},{"snow",0xFAFAFF},{"springgreen",0x7FFF00},{"steelblue",0xB48246},
    {"tan",0x8CB4D2},{"teal",0x808000},{"thistle",0xD8BFD8},{"tomato",0x4763FF},
    {"turquoise",0xD0E040},{"violet",0xEE82EE},{"wheat",0xB3DEF5},{"white",0xFFFFFF},
    {"whitesmoke",0xF5F5F5},{"yellow",0x00FFFF},{"yellowgreen",0x32CD9A},
};

// The remaining entries of the colour name table.
const NamedColor kExtraColors[] = {
    {"clBlack", 0x000000}, {"SystemColor", clSystemColor}, {"None", clNone}, {"Default", clDefault},
    {"LtGray", 0xC0C0C0}, {"MedGray", 0xA4A0A0}, {"DkGray", 0x808080}, {"MoneyGreen", 0xC0DCC0},
    {"LegacySkyBlue", 0xF0CAA6}, {"Cream", 0xF0FBFF}, {"Null", 0x000000},
};

// Tables are searched in this order: the extra names, the system names, then the CSS names, all
// without ASCII case, and the first match wins. System names get clSystemColor ORed onto their
// index, so "BtnFace" gives clSystemColor | 15.
bool FindColorName(const std::string& name, TColor& value) {
  for (const auto& c : kExtraColors)
    if (platform::SameTextAscii(name, c.Name)) return value = c.Value, true;
  for (const auto& c : kSystemColors)
    if (platform::SameTextAscii(name, c.Name)) return value = clSystemColor | c.Value, true;
  for (const auto& c : kCssColors)
    if (platform::SameTextAscii(name, c.Name)) return value = c.Value, true;
  return false;
}

// Handles "cl" identifiers: the toolkit table is searched first, then "cl" plus a system name, so
// "clHighlight" gives clSystemColor | 13.
bool FindToolkitColor(const std::string& ident, TColor& value) {
  for (const auto& c : kToolkitColors)
    if (platform::SameTextAscii(ident, c.Name)) return value = c.Value, true;
  for (const auto& c : kSystemColors)
    if (platform::SameTextAscii(ident, std::string("cl") + c.Name)) return value = clSystemColor | c.Value, true;
  return false;
}

// Enumeration value from its name, with or without the type's prefix.
int EnumFromText(const std::string& text, const char* prefix, const std::vector<const char*>& names) {
  // Empty text gives the first value, index 0.
  if (text.empty()) return 0;
  // The prefix is added when missing, so "Bold" and "fsBold" both match. The result is the name's
  // index in the list; for example, "fpFixed" gives 2.
  std::string name = platform::StartsWithNoCase(text, prefix) ? text : prefix + text;
  for (size_t i = 0; i < names.size(); ++i)
    if (platform::SameTextAscii(name, names[i])) return static_cast<int>(i);
  // Any other name throws EPropertyConvertError, quoting the name with its prefix.
  throw EPropertyConvertError("Invalid property element: \"" + name + "\"");
}

// The order of each list matters: the index is the enum value, and for styles it is also the bit
// number.
const std::vector<const char*> kStyleNames = {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"};
const std::vector<const char*> kPitchNames = {"fpDefault", "fpVariable", "fpFixed"};
const std::vector<const char*> kQualityNames = {"fqDefault",        "fqDraft",       "fqProof",
                                                "fqNonAntialiased", "fqAntialiased", "fqCleartype",
                                                "fqCleartypeNatural"};
const std::vector<const char*> kPenStyleNames = {"psSolid",      "psDash",        "psDot",
                                                 "psDashDot",    "psDashDotDot",  "psInsideFrame",
                                                 "psPattern",    "psClear"};

TBitmap ResourcePicture(const char* name) {
  // Builds a picture whose data is the resource text exactly as LoadResourceText returns it.
  return TBitmap{platform::LoadResourceText(name)};
}

}  // namespace

TColor ParseColor(const std::string& text, TColor defaultColor) {
  try {
    // Forms are tried in this order: empty, "none", "cl" identifiers, "#" hex, numbers, then
    // colour names.
    std::string s = platform::Trim(text);
    if (s.empty()) return defaultColor;
    if (platform::SameTextAscii(s, "none")) return clNone;
    TColor value = 0;
    // Any text longer than two characters that starts with "cl" is looked up only among toolkit
    // identifiers; an unknown one gives defaultColor without trying the other tables.
    if (s.size() > 2 && platform::StartsWithNoCase(s, "cl")) return FindToolkitColor(s, value) ? value : defaultColor;
    if (s[0] == '#') {
      std::string hex = s.substr(1);
      // At most six digits are accepted, padded on the left with zeros: "#FFF" becomes "000FFF",
      // that is red 0, green 0x0F and blue 0xFF.
      if (hex.size() > 6) return defaultColor;
      hex.insert(0, 6 - hex.size(), '0');
      for (char c : hex)
        if (HexDigit(c) < 0) return defaultColor;
      uint32_t r = HexDigit(hex[0]) * 16 + HexDigit(hex[1]);
      uint32_t g = HexDigit(hex[2]) * 16 + HexDigit(hex[3]);
      uint32_t b = HexDigit(hex[4]) * 16 + HexDigit(hex[5]);
      // The result is stored as 0x00BBGGRR, so "#FF8000" gives r 255, g 128, b 0 and thus
      // 0x0080FF.
      return b * 65536 + g * 256 + r;
    }
    int64_t n = 0;
    // Numbers are taken as they are, already in 0x00BBGGRR order. So "$0000FF" is red, while
    // "#0000FF" is blue.
    if (ColorNumber(s, n)) return static_cast<TColor>(static_cast<uint32_t>(n));
    return FindColorName(s, value) ? value : defaultColor;
  } catch (...) {
    // Any exception thrown while parsing gives defaultColor.
    return defaultColor;
  }
}

TPenStyle PenStyleFromText(const std::string& text) {
  // An unknown name throws through EnumFromText, and empty text gives value 0, the first name in
  // the list.
  return static_cast<TPenStyle>(EnumFromText(platform::Trim(text), "ps", kPenStyleNames));
}

// ---- TFontDescriber

void TFontDescriber::Assign(const TFontDescriber& other) {
  // Clears first, then copies only the fields set in other. Height, name, orientation and size go
  // through setters that turn 0 or empty into unset.
  Clear();
  if (other.Charset) Charset = other.Charset;
  if (other.Color) Color = other.Color;
  if (other.Height) SetHeight(*other.Height);
  if (other.Name) SetName(*other.Name);
  if (other.Orientation) SetOrientation(*other.Orientation);
  if (other.Pitch) Pitch = other.Pitch;
  if (other.Size) SetSize(*other.Size);
  if (other.Style) Style = other.Style;
  if (other.Quality) Quality = other.Quality;
}

// True when no field is set, checked by comparing with a default-constructed describer.
bool TFontDescriber::Empty() const { return *this == TFontDescriber(); }

// 0 stands for unset: a height, size or orientation of 0, and an empty name, are all stored as
// nullopt.
void TFontDescriber::SetHeight(int32_t v) { Height = v ? std::optional<int32_t>(v) : std::nullopt; }
void TFontDescriber::SetName(const std::string& v) {
  Name = v.empty() ? std::nullopt : std::optional<std::string>(v);
}
void TFontDescriber::SetOrientation(int32_t v) {
  Orientation = v ? std::optional<int32_t>(v) : std::nullopt;
}
void TFontDescriber::SetSize(int32_t v) { Size = v ? std::optional<int32_t>(v) : std::nullopt; }

void TFontDescriber::SetStyleText(const std::string& text) {
  TFontStyles styles = 0;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '[')) ++i;
  std::string element;
  auto flush = [&]() {
    // Each element sets the bit of its index. For "[fsBold, fsItalic]", the "[" is skipped, the
    // text splits at space, comma and "]", and bits 0 and 1 give 3. "Bold" without its prefix
    // works as well.
    if (!element.empty()) styles |= static_cast<TFontStyles>(1u << EnumFromText(element, "fs", kStyleNames));
    element.clear();
  };
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == ',' || c == ']') flush();
    else element += c;
  }
  // Flushes the last element, which has no closing separator when the text lacks "]".
  flush();
  // The whole style set is replaced, so an empty text gives no styles.
  Style = styles;
}

void TFontDescriber::SetPitchText(const std::string& text) {
  Pitch = static_cast<TFontPitch>(EnumFromText(text, "fp", kPitchNames));
}

void TFontDescriber::SetQualityText(const std::string& text) {
  Quality = static_cast<TFontQuality>(EnumFromText(text, "fq", kQualityNames));
}

// ---- TPictureLoader

bool TPictureLoader::LoadFile(const std::string& fileName, TBitmap& target) {
  // Each failure overwrites the last message, so only the latest one stays, and target keeps the
  // picture it had before.
  auto fail = [&](const std::string& cause) {
    LastErrorMessage = "CurPic.LoadFromFile: " + fileName + ": " + cause;
    LastErrorContext = "LoadFile";
    return false;
  };
  std::string data;
  const TLoaderSourceKind kind = GetLoaderSourceKind(fileName);
  if (kind == lskInetURL) {
    // A picture named by URL comes the way a configuration does, within the same limits.
    std::string error;
    // The URL fetch supplies its own error text.
    if (!FetchLoaderURL(fileName, data, error)) return fail(error);
  } else {
    // Pictures a configuration names on this computer come from the program's own folders
    // only, whether named as a path or as a file: URL; and only a plain file within the
    // same limit as a URL: a device or a pipe would otherwise be read without end.
    const std::string path = kind == lskFileURL ? LoaderFileURLPath(fileName) : fileName;
    // Every local refusal gives the same text, whether the path is not permitted, is not a regular
    // file or cannot be opened.
    if (!IsPermittedLocalSource(path)) return fail("cannot open the file");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return fail("cannot open the file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open the file");
    // One byte more than the limit is read, so a longer file arrives as limit + 1 bytes and fails
    // the size check below.
    data.resize(static_cast<size_t>(cLoaderURLSizeLimit) + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    if (static_cast<int64_t>(data.size()) > cLoaderURLSizeLimit)
      return fail("larger than " + std::to_string(cLoaderURLSizeLimit) + " bytes");
  }
  // Only image files are taken: PNG, BMP, JPEG, GIF or SVG.
  auto starts = [&](const char* magic) { return data.compare(0, std::strlen(magic), magic) == 0; };
  // Images are recognised by their first bytes, using the PNG, BMP ("BM"), JPEG and GIF
  // signatures; SVG is recognised by "<svg" anywhere in the data.
  bool image = starts("\x89PNG") || starts("BM") || starts("\xFF\xD8\xFF") || starts("GIF8") ||
               data.find("<svg") != std::string::npos;
  if (!image) return fail("not an image");
  // The data is moved into target only after every check has passed.
  target.Data = std::move(data);
  return true;
}

// ---- TDialogsSettings

TDialogsSettings TDialogsSettings::Defaults() {
  TDialogsSettings s;
  // Defaults are the built-in pictures, a white button font of height 15, a blue group-box font, a
  // black label font and a bold PIN label. The memo, info label and edit fonts are copies of the
  // label font.
  s.ButtonGlyph = ResourcePicture("dialogs/ButtonGlyph.png");
  s.ButtonFont.Color = clWhite;
  s.ButtonFont.SetHeight(15);
  s.ButtonFont.Style = 0;
  s.SignExistsPicture = ResourcePicture("dialogs/SignExists.png");
  s.SignGrayExistsPicture = ResourcePicture("dialogs/SignGrayExists.png");
  s.SignAbsentPicture = ResourcePicture("dialogs/SignAbsent.png");
  s.GroupBoxFont.Color = clBlue;
  s.GroupBoxFont.Style = 0;
  s.AbonentLabelFont.Color = clBlack;
  s.AbonentLabelFont.Style = 0;
  s.ComboFont.Style = 0;
  s.TitleFont.Style = 0;
  s.ComboLabelFont.Style = 0;
  s.MessageLabelFont.Style = 0;
  s.PinLabel2Font.Style = 1u << fsBold;
  s.MemoFont.Assign(s.AbonentLabelFont);
  s.InfoLabelFont.Assign(s.AbonentLabelFont);
  s.EditFont.Assign(s.AbonentLabelFont);
  // Button states are derived last, from the button fields set above.
  s.DeriveButtonStates();
  return s;
}

namespace {

// A pressed state moves its text when its two frame lines differ.
void ApplyTextShift(TButtonStateConfig& state) {
  // Equal colours on both frame lines give no shift. Otherwise width 4 gives -2, width 3 gives -1
  // and width 1 gives -1, while width 0 leaves the shift as it was.
  if (state.InLineColor == state.OutLineColor) return;
  if (state.FrameWidth > 1) state.TextShiftX = state.TextShiftY = -(state.FrameWidth / 2);
  else if (state.FrameWidth == 1) state.TextShiftX = state.TextShiftY = -1;
}

}  // namespace

void TDialogsSettings::DeriveButtonStates() {
  // Every state restarts from Reset, so nothing from an earlier derivation survives.
  for (auto* st : {&UpState, &DownState, &UpStateFocus, &DownStateFocus, &DisableState}) st->Reset();
  UpState.Picture = ButtonGlyph;
  UpState.Color = ButtonColor;
  UpState.Font.Assign(ButtonFont);
  if (ButtonUpDraw) {
    UpState.FrameWidth = ButtonFrameWidth;
    UpState.InLineColor = ButtonInLineColor;
    UpState.OutLineColor = ButtonOutLineColor;
  } else {
    UpState.FrameWidth = 0;
    // Without drawn frame lines, the frame colour paints both lines unless it is clNone.
    if (ButtonFrameColor != clNone) UpState.InLineColor = UpState.OutLineColor = ButtonFrameColor;
  }
  UpState.Radius = ButtonRadius;

  DownState = UpState;
  if (ButtonDownDraw) {
    DownState.FrameWidth = ButtonFrameWidth;
    // The pressed state swaps the up state's line colours and may shift its text.
    DownState.InLineColor = ButtonOutLineColor;
    DownState.OutLineColor = ButtonInLineColor;
    ApplyTextShift(DownState);
  } else {
    DownState.FrameWidth = 0;
    if (ButtonFrameColor != clNone) DownState.InLineColor = DownState.OutLineColor = ButtonFrameColor;
  }

  UpStateFocus = UpState;
  if (ButtonDefaultFrame) {
    UpStateFocus.InnerFrameColor = ButtonDefaultFrameColor;
    // The focus frame sits 1 inside. It sits past the frame only when the pressed state alone
    // draws one: UpDraw false, DownDraw true and width 2 give shift 3 for the up focus state and 1
    // for the down focus state.
    UpStateFocus.InnerFrameShift = (!ButtonDownDraw || ButtonUpDraw) ? 1 : ButtonFrameWidth + 1;
  }
  DownStateFocus = DownState;
  if (ButtonDefaultFrame) {
    DownStateFocus.InnerFrameColor = ButtonDefaultFrameColor;
    DownStateFocus.InnerFrameShift = (ButtonDownDraw || !ButtonUpDraw) ? 1 : ButtonFrameWidth + 1;
  }
  // The disabled state looks like the up state.
  DisableState = UpState;
}

// ---- the XML reader

namespace {

// Reads a DialogsConfig element into a settings object. A missing element or attribute usually
// keeps the value already there; LoadFont and LoadPicture behave otherwise.
class TConfigReader {
 public:
  TConfigReader(TDialogsSettings& s, TPictureLoader& loader) : S(s), Loader(loader) {}

  void Read(const pugi::xml_node& root) {
    S.Color = ReadColor(root, "Color", S.Color);
    S.DialogTimeout = ReadInt(root, "DialogTimeout", S.DialogTimeout);
    S.ButtonsHInterval = ReadInt(root, "ButtonsHInterval", S.ButtonsHInterval);
    // The Button element is read before the other groups; its per-state form may leave ButtonFont
    // changed.
    if (auto n = root.child("Button")) ReadButton(n);
    if (auto n = root.child("Header")) {
      S.HeaderColor = ReadColor(n, "Color", S.HeaderColor);
      S.HeaderHeight = ReadInt(n.child("Size"), "Height", S.HeaderHeight);
      LoadFont(S.HeaderFont, n.child("Font"));
      auto b = n.child("BorderLine");
      S.HeaderTopBorderVisible = ReadBool(b, "TopVisible", S.HeaderTopBorderVisible);
      S.HeaderSideBorderVisible = ReadBool(b, "SideVisible", S.HeaderSideBorderVisible);
    }
    if (auto n = root.child("BottomLine")) {
      S.BottomLineVisible = ReadBool(n, "Visible", S.BottomLineVisible);
      S.BottomLineWidth = ReadInt(n, "Width", S.BottomLineWidth);
      S.BottomLineColor = ReadColor(n, "Color", S.BottomLineColor);
      S.BottomLineInterval = ReadInt(n, "Interval", S.BottomLineInterval);
    }
    if (auto n = root.child("BorderLine")) {
      S.BorderLineVisible = ReadBool(n, "Visible", S.BorderLineVisible);
      S.BorderLineWidth = ReadInt(n, "Width", S.BorderLineWidth);
      S.BorderLineColor = ReadColor(n, "Color", S.BorderLineColor);
    }
    if (auto n = root.child("SignsControls")) {
      auto i = n.child("Intervals");
      S.ControlHInterval = ReadInt(i, "ControlH", S.ControlHInterval);
      S.ControlVInterval = ReadInt(i, "ControlV", S.ControlVInterval);
      S.GroupBoxVInterval = ReadInt(i, "GroupBoxV", S.GroupBoxVInterval);
      if (auto p = n.child("Pictures")) {
        S.PicturesWidth = ReadInt(p, "Width", S.PicturesWidth);
        S.PicturesHeight = ReadInt(p, "Height", S.PicturesHeight);
        // A missing attribute means "none", which clears the built-in picture, while an empty
        // attribute keeps it.
        LoadPicture(Attr(p, "Exists").value_or("none"), S.SignExistsPicture);
        LoadPicture(Attr(p, "GrayExists").value_or("none"), S.SignGrayExistsPicture);
        LoadPicture(Attr(p, "Absent").value_or("none"), S.SignAbsentPicture);
      }
      LoadFont(S.GroupBoxFont, n.child("GroupBoxFont"));
      LoadFont(S.AbonentLabelFont, n.child("AbonentLabelFont"));
    }
    if (auto n = root.child("SignsControlsCombo")) {
      S.ComboHeight = ReadInt(n, "ComboHeight", S.ComboHeight);
      LoadFont(S.ComboFont, n.child("ComboFont"));
      LoadFont(S.TitleFont, n.child("TitleFont"));
      LoadFont(S.ComboLabelFont, n.child("LabelFont"));
    }
    // Read whether or not the element exists; without it, LoadFont leaves this font empty.
    LoadFont(S.MessageLabelFont, root.child("MessageLabelFont"));
    // Read only when present, so the default bold style survives a document without this element.
    if (auto n = root.child("PinLabel2Font")) LoadFont(S.PinLabel2Font, n);

    // Memo and edit looks follow the ground, border and label looks of this document
    // unless their own elements say otherwise.
    S.MemoColor = S.Color;
    S.EditColor = S.Color;
    S.EditBorderColor = S.BorderLineColor;
    S.MemoFont.Assign(S.AbonentLabelFont);
    S.InfoLabelFont.Assign(S.AbonentLabelFont);
    S.EditFont.Assign(S.AbonentLabelFont);
    // Read after the copies above, so this element's own values override them.
    if (auto n = root.child("InfoDocControls")) {
      S.MemoColor = ReadColor(n, "MemoColor", S.MemoColor);
      S.MemoHasBorder = ReadBool(n, "MemoHasBorder", S.MemoHasBorder);
      S.MemoMinWidth = ReadInt(n, "MemoMinWidth", S.MemoMinWidth);
      S.InfoMemoLinesNum = ReadInt(n, "InfoMemoLinesNum", S.InfoMemoLinesNum);
      S.DescribeMemoLinesNum = ReadInt(n, "DescribeMemoLinesNum", S.DescribeMemoLinesNum);
      LoadFont(S.MemoFont, n.child("MemoFont"));
      LoadFont(S.InfoLabelFont, n.child("LabelFont"));
    }
    if (auto n = root.child("InputDialogControls")) {
      S.EditColor = ReadColor(n, "EditColor", S.EditColor);
      S.EditHasBorder = ReadBool(n, "EditHasBorder", S.EditHasBorder);
      S.EditBorderColor = ReadColor(n, "EditBorderColor", S.EditBorderColor);
      S.EditBorderLineWidth = ReadInt(n, "EditBorderLineWidth", S.EditBorderLineWidth);
      S.EditControlsHInterval = ReadInt(n, "EditControlsHInterval", S.EditControlsHInterval);
      S.EditControlsVInterval = ReadInt(n, "EditControlsVInterval", S.EditControlsVInterval);
      S.EditLinesForUnlimited = ReadInt(n, "EditLinesForUnlimited", S.EditLinesForUnlimited);
      // The edit boxes' own font; without the element they keep the label font's copy.
      if (auto f = n.child("EditFont")) LoadFont(S.EditFont, f);
    }
  }

 private:
  TDialogsSettings& S;
  TPictureLoader& Loader;

  // Always clears first: an absent node gives an empty font, and a present one sets only the
  // attributes it carries.
  void LoadFont(TFontDescriber& d, const pugi::xml_node& node) {
    d.Clear();
    if (!node) return;
    d.SetHeight(ReadInt(node, "Height", 0));
    d.SetSize(ReadInt(node, "Size", 0));
    if (auto v = Attr(node, "Name")) d.SetName(*v);
    d.SetOrientation(ReadInt(node, "Orientation", 0));
    if (auto v = Attr(node, "Styles")) d.SetStyleText(*v);
    if (auto v = Attr(node, "Color")) {
      // A colour that does not parse gives clNone rather than leaving the colour unset.
      TColor c = ParseColor(*v, clNone);
      d.Color = c;
    }
    if (auto v = Attr(node, "Pitch")) d.SetPitchText(platform::Trim(*v));
    if (auto v = Attr(node, "Quality")) d.SetQualityText(platform::Trim(*v));
    // -1 means absent, and values outside 0 to 255 are ignored.
    int32_t charset = ReadInt(node, "Charset", -1);
    if (charset >= 0 && charset <= 255) d.Charset = static_cast<uint8_t>(charset);
  }

  void LoadPicture(const std::string& text, TBitmap& bitmap) {
    std::string t = platform::Trim(text);
    // Empty text keeps the picture, "none" removes it, and anything else is loaded. A failed load
    // keeps the old picture and leaves its message in the loader.
    if (t.empty()) return;
    if (platform::SameTextAscii(t, "none")) {
      bitmap.Data.clear();
      return;
    }
    Loader.LoadFile(t, bitmap);
  }

  static bool HasStateChild(const pugi::xml_node& button) {
    for (const char* n : {"UpState", "DownState", "UpStateFocus", "DownStateFocus", "DisableState"})
      if (button.child(n)) return true;
    return false;
  }

  void ReadButton(const pugi::xml_node& n) {
    // Any state child selects the per-state form; the flat Color, Picture, Size, Font and Frame
    // parts of Button are then not read at all.
    if (HasStateChild(n)) {
      // States start from the values already present, which in a fresh parse are those
      // DeriveButtonStates made in Defaults.
      ReadState(n.child("UpState"), S.UpState);
      S.DownState = S.UpState;
      // The pressed state copies the up state and gets the frame-based text shift before its own
      // element is read. A DownState element without Picture clears the copied picture.
      ApplyTextShift(S.DownState);
      ReadState(n.child("DownState"), S.DownState);
      S.UpStateFocus = S.UpState;
      S.DownStateFocus = S.DownState;
      ReadState(n.child("UpStateFocus"), S.UpStateFocus);
      // The down focus state takes the up focus state's inner frame before its own element may
      // change it.
      S.DownStateFocus.InnerFrameColor = S.UpStateFocus.InnerFrameColor;
      S.DownStateFocus.InnerFrameShift = S.UpStateFocus.InnerFrameShift;
      S.DownStateFocus.InnerFramePenStyle = S.UpStateFocus.InnerFramePenStyle;
      ReadState(n.child("DownStateFocus"), S.DownStateFocus);
      S.DisableState = S.UpState;
      ReadState(n.child("DisableState"), S.DisableState);
      return;
    }
    S.ButtonColor = ReadColor(n, "Color", S.ButtonColor);
    // A Button element without Picture clears the glyph, just as "none" does.
    LoadPicture(Attr(n, "Picture").value_or("none"), S.ButtonGlyph);
    S.ButtonRadius = ReadInt(n.child("Size"), "Radius", S.ButtonRadius);
    LoadFont(S.ButtonFont, n.child("Font"));
    auto f = n.child("Frame");
    S.ButtonFrameWidth = ReadInt(f, "Width", S.ButtonFrameWidth);
    S.ButtonUpDraw = ReadBool(f, "UpDraw", S.ButtonUpDraw);
    S.ButtonDownDraw = ReadBool(f, "DownDraw", S.ButtonDownDraw);
    S.ButtonInLineColor = ReadColor(f, "InLineColor", S.ButtonInLineColor);
    S.ButtonOutLineColor = ReadColor(f, "OutLineColor", S.ButtonOutLineColor);
    S.ButtonDefaultFrame = ReadBool(f, "DefaultFrame", S.ButtonDefaultFrame);
    S.ButtonDefaultFrameColor = ReadColor(f, "DefaultFrameColor", S.ButtonDefaultFrameColor);
    S.ButtonFrameColor = ReadColor(f, "FrameColor", S.ButtonFrameColor);
    // The flat form ends by deriving every state from the fields just read.
    S.DeriveButtonStates();
  }

  void ReadState(const pugi::xml_node& n, TButtonStateConfig& st) {
    if (!n) return;
    st.Color = ReadColor(n, "Color", st.Color);
    // A state element without Picture clears that state's picture.
    LoadPicture(Attr(n, "Picture").value_or("none"), st.Picture);
    // A font given inside a state element is that state's font.
    if (auto fn = n.child("Font")) {
      // The font is read through ButtonFont, so ButtonFont ends up as the font of the last state
      // that had one.
      LoadFont(S.ButtonFont, fn);
      st.Font.Assign(S.ButtonFont);
    }
    auto t = n.child("Text");
    st.TextShiftX = ReadInt(t, "ShiftX", st.TextShiftX);
    st.TextShiftY = ReadInt(t, "ShiftY", st.TextShiftY);
    auto f = n.child("Frame");
    st.InLineColor = ReadColor(f, "InLineColor", st.InLineColor);
    st.OutLineColor = ReadColor(f, "OutLineColor", st.OutLineColor);
    st.FrameWidth = ReadInt(f, "Width", st.FrameWidth);
    st.Radius = ReadInt(f, "Radius", st.Radius);
    // An unknown pen style name throws from EnumFromText.
    if (auto v = Attr(f, "PenStyle")) st.PenStyle = PenStyleFromText(*v);
    auto i = n.child("InnerFrame");
    st.InnerFrameColor = ReadColor(i, "Color", st.InnerFrameColor);
    st.InnerFrameShift = ReadInt(i, "Shift", st.InnerFrameShift);
    if (auto v = Attr(i, "PenStyle")) st.InnerFramePenStyle = PenStyleFromText(*v);
  }
};

}  // namespace

// ---- TDialogsConfigurator

const TClassInfo& TDialogsConfigurator::StaticClassInfo() {
  // Declares no published properties of its own.
  static const TClassInfo info("TDialogsConfigurator", &TLoaderParserObject::StaticClassInfo());
  return info;
}

// Starts from the defaults, so Settings answers a complete set before any document is parsed.
TDialogsConfigurator::TDialogsConfigurator(TComponent* AOwner)
    : TLoaderParserObject(AOwner), FSettings(TDialogsSettings::Defaults()) {}

void TDialogsConfigurator::ParseDocument(const TDOMNode& Node) {
  // Searches anywhere below Node; a document without DialogsConfig leaves the current settings and
  // picture error as they are.
  pugi::xpath_node found = Node.node().select_node("//DialogsConfig");
  if (!found) return;
  // A configuration is always complete: each parse starts from the defaults, and the new
  // set replaces the old one only when the whole document was read.
  TDialogsSettings s = TDialogsSettings::Defaults();
  TPictureLoader loader;
  // The document is read without the lock and only the swap is locked, so Settings never waits for
  // picture downloads.
  TConfigReader(s, loader).Read(found.node());
  std::lock_guard<std::mutex> lock(FLock);
  FSettings = std::move(s);
  // Keeps only the loader's last picture message from this document.
  FPictureError = loader.LastErrorMessage;
}

TDialogsSettings TDialogsConfigurator::Settings() const {
  std::lock_guard<std::mutex> lock(FLock);
  // Answers a copy, so a caller keeps a consistent set while a new document is parsed.
  return FSettings;
}

std::string TDialogsConfigurator::PictureErrorMessage() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FPictureError;
}

TDialogsConfigurator& GlobalDialogsConfigurator() {
  // Made on first use with no owner, so no component frees it.
  static TDialogsConfigurator instance(nullptr);
  return instance;
}

}  // namespace korvel

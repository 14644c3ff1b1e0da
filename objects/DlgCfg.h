#pragma once
// The look of the program's own dialogs: colours, line widths, fonts, button looks and
// pictures, read from a DialogsConfig XML document on top of a complete set of defaults.
// Toolkit-neutral: the forms in ui/ turn these settings into style sheets and fonts.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Exceptions.h"
#include "common/Qn_Strings.h"
#include "objects/LoaderParentObject.h"

namespace korvel {

// Colour values as the dialogs have always stored them: 0x00BBGGRR for a plain colour,
// 0xFF0000nn for system colour nn, and the two markers below.
using TColor = uint32_t;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;
constexpr TColor clSystemColor = 0xFF000000;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clBtnShadow = 0xFF000010;
constexpr TColor clBtnHighlight = 0xFF000014;

inline bool IsSystemColor(TColor c) { return (c & 0xFF000000u) == clSystemColor; }

// Text to colour: "none", "cl..." identifiers, "#RRGGBB", numbers ("$" hexadecimal) and
// the colour name table (system colour names, CSS names); anything else gives Default.
TColor ParseColor(const std::string& text, TColor defaultColor);

enum class TFontPitch : uint8_t { fpDefault, fpVariable, fpFixed };
enum class TFontQuality : uint8_t {
  fqDefault, fqDraft, fqProof, fqNonAntialiased, fqAntialiased, fqCleartype, fqCleartypeNatural
};
enum TFontStyle : uint8_t { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = uint8_t;  // bit (1 << TFontStyle)
enum class TPenStyle : uint8_t {
  psSolid, psDash, psDot, psDashDot, psDashDotDot, psInsideFrame, psPattern, psClear
};

// A partial font description: only the properties that are present are applied to a real
// font (in the order Charset, Color, Height, Name, Orientation, Pitch, Size, Style, Quality).
class TFontDescriber {
 public:
  std::optional<uint8_t> Charset;
  std::optional<TColor> Color;
  std::optional<int32_t> Height;       // never 0
  std::optional<std::string> Name;     // never empty
  std::optional<int32_t> Orientation;  // never 0
  std::optional<TFontPitch> Pitch;
  std::optional<int32_t> Size;         // never 0
  std::optional<TFontStyles> Style;
  std::optional<TFontQuality> Quality;

  void Clear() { *this = TFontDescriber(); }
  void Assign(const TFontDescriber& other);
  bool Empty() const;
  // Setters keep the rules on 0 and empty values: such a value makes the property absent.
  void SetHeight(int32_t v);
  void SetName(const std::string& v);
  void SetOrientation(int32_t v);
  void SetSize(int32_t v);
  // Set from the names used in configurations, with or without their prefixes.
  void SetStyleText(const std::string& text);    // "[fsBold, Italic]"
  void SetPitchText(const std::string& text);    // "fpFixed" or "Fixed"
  void SetQualityText(const std::string& text);  // "fqDraft" or "Draft"
  bool operator==(const TFontDescriber&) const = default;
};

TPenStyle PenStyleFromText(const std::string& text);

// A picture as the bytes of an image file (PNG, BMP, JPEG, GIF, SVG); empty means none.
struct TBitmap {
  std::string Data;
  bool Empty() const { return Data.empty(); }
  bool operator==(const TBitmap&) const = default;
};

// The look of a button in one state.
struct TButtonStateConfig {
  TBitmap Picture;
  TColor Color = clNone;
  TFontDescriber Font;
  int32_t FrameWidth = 0;
  TColor InLineColor = clNone;
  TColor OutLineColor = clNone;
  int32_t Radius = 0;
  TPenStyle PenStyle = TPenStyle::psSolid;
  TColor InnerFrameColor = clNone;
  int32_t InnerFrameShift = 0;
  TPenStyle InnerFramePenStyle = TPenStyle::psSolid;
  int32_t TextShiftX = 0;
  int32_t TextShiftY = 0;

  void Reset() { *this = TButtonStateConfig(); }
  bool operator==(const TButtonStateConfig&) const = default;
};

// Loads one picture into a bitmap, from a file or from a URL (through the loader's URL
// fetch: its protocols, time-out and size limit), and keeps the error of the last failed
// load.
class TPictureLoader {
 public:
  // True and Target filled when the file or URL holds an image; otherwise the error is
  // kept and Target stays as it was.
  bool LoadFile(const std::string& fileName, TBitmap& target);
  std::string LastErrorMessage;  // "CurPic.LoadFromFile: " + file name + ": " + cause
  std::string LastErrorContext;  // "LoadFile"
};

// Every setting of a dialog configuration.
struct TDialogsSettings {
  TColor Color = clWhite;
  int32_t DialogTimeout = 0;
  int32_t ButtonsHInterval = 30;

  TColor ButtonColor = 0xC0A000;
  TBitmap ButtonGlyph;
  int32_t ButtonRadius = 0;
  TFontDescriber ButtonFont;
  int32_t ButtonFrameWidth = 2;
  bool ButtonUpDraw = false;
  bool ButtonDownDraw = true;
  TColor ButtonInLineColor = clBtnShadow;
  TColor ButtonOutLineColor = clBtnHighlight;
  bool ButtonDefaultFrame = true;
  TColor ButtonDefaultFrameColor = clBlack;
  TColor ButtonFrameColor = clNone;
  TButtonStateConfig UpState, DownState, UpStateFocus, DownStateFocus, DisableState;

  bool BottomLineVisible = true;
  int32_t BottomLineWidth = 1;
  TColor BottomLineColor = clBlack;
  int32_t BottomLineInterval = 8;
  bool BorderLineVisible = true;
  int32_t BorderLineWidth = 1;
  TColor BorderLineColor = clBlue;
  int32_t HeaderHeight = 30;
  TColor HeaderColor = clSilver;
  TFontDescriber HeaderFont;
  bool HeaderTopBorderVisible = false;
  bool HeaderSideBorderVisible = false;

  int32_t ControlHInterval = 5, ControlVInterval = 2, GroupBoxVInterval = 6;
  int32_t PicturesWidth = 0, PicturesHeight = 0;
  TBitmap SignExistsPicture, SignGrayExistsPicture, SignAbsentPicture;
  TFontDescriber GroupBoxFont, AbonentLabelFont;
  int32_t ComboHeight = 0;
  TFontDescriber ComboFont, TitleFont, ComboLabelFont;
  TFontDescriber MessageLabelFont, PinLabel2Font;

  TColor MemoColor = clWhite;
  bool MemoHasBorder = true;
  int32_t MemoMinWidth = 0;
  int32_t InfoMemoLinesNum = 2;
  int32_t DescribeMemoLinesNum = 3;
  TFontDescriber MemoFont, InfoLabelFont, EditFont;
  TColor EditColor = clWhite;
  bool EditHasBorder = true;
  TColor EditBorderColor = clBlue;
  int32_t EditBorderLineWidth = 1;
  int32_t EditControlsHInterval = 10, EditControlsVInterval = 10;
  int32_t EditLinesForUnlimited = 3;

  // The complete defaults, pictures from the program's resources and derived button states.
  static TDialogsSettings Defaults();
  // Derives the five button states from the Button* settings.
  void DeriveButtonStates();
};

// One dialog configuration, loaded like every XML-configured object from XML text, a file
// name or a URL (SetConfig, SetConfigString, SetURL of TLoaderParserObject). Readers (the
// forms, on the main thread) take a snapshot; a load (from a command thread) builds a
// complete new set and swaps it in only when the whole document was read, so a failed
// load leaves the previous configuration complete. Load failures become the object's
// last error (GetLastErrorMessage).
class TDialogsConfigurator : public TLoaderParserObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("DialogConfigurator")

 public:
  explicit TDialogsConfigurator(TComponent* AOwner = nullptr);

  // Reads the DialogsConfig element found anywhere in Node's document; a document without
  // one changes nothing. Raises EPropertyConvertError for an unknown style name.
  void ParseDocument(const TDOMNode& Node) override;

  TDialogsSettings Settings() const;
  // The text of the root node last parsed (empty after a failed load or an empty text).
  std::string LoadedText() const { return GetLoadedText(); }
  std::string PictureErrorMessage() const;

 private:
  mutable std::mutex FLock;
  TDialogsSettings FSettings;
  std::string FPictureError;
};

// The configuration of every dialog that has none of its own.
TDialogsConfigurator& GlobalDialogsConfigurator();

}  // namespace korvel

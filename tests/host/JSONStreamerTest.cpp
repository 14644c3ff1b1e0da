// JSON object streaming over published properties: a class with a property of every kind
// written as JSON and restored into a fresh object.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/JSONStreamer.h"

using namespace korvel;

namespace {

// Names in the order of TColorKind's values; Color streams as the name at its value's index, so
// clBlue (2) is written "clBlue", or 2 under jsoEnumeratedAsInteger.
constexpr const char* kColorNames[] = {"clRed", "clGreen", "clBlue"};
constexpr TTypeInfo TypeColor = EnumTypeInfo("TColorKind", kColorNames);
// A set over TColorKind kept in a uint32_t, where bit i stands for the i-th name: 0b101 streams as
// ["clRed","clBlue"].
constexpr TTypeInfo TypeColors = SetTypeInfo("TColorKinds", TypeColor);
// The expected text has no OnChange or Point, so properties of method and record kinds are left
// out of the stream.
constexpr TTypeInfo TypeEvent{TTypeKind::tkMethod, "TNotifyEvent"};
constexpr TTypeInfo TypeRecord{TTypeKind::tkRecord, "TPoint"};

// TInner's class info can only be named once TInner is complete, so TypeInner points at this free
// function instead, which forwards to it.
class TInner;
const TClassInfo& InnerClass();
constexpr TTypeInfo TypeInner = ClassTypeInfo("TInner", &InnerClass);
constexpr TTypeInfo TypeStrings = ClassTypeInfo("TStrings", &TStrings::StaticClassInfo);

class TInner : public TObject {
  KORVEL_PUBLISHED_CLASS()
 public:
  std::string Name;
  int32_t Level = 0;
};

// Child streams through these two properties as {"Name":"inner","Level":7}.
const TClassInfo& TInner::StaticClassInfo() {
  static const TClassInfo info("TInner", &TObject::StaticClassInfo(),
                               {Property("Name", TypeInfoAnsiString, &TInner::Name, &TInner::Name),
                                Property("Level", TypeInfoInteger, &TInner::Level, &TInner::Level)});
  return info;
}
const TClassInfo& InnerClass() { return TInner::StaticClassInfo(); }

enum class TColorKind { clRed, clGreen, clBlue };

class TEveryKind : public TObject {
  KORVEL_PUBLISHED_CLASS()
 public:
  // Child and Lines point at the object's own members; their properties have no setter, yet the
  // round trip fills target.Child and target.Lines, so restoring writes into the objects the
  // getters reach.
  TEveryKind() { Child = &FChild; Lines = &FLines; }
  int32_t Size = 0;
  uint8_t Small = 0;
  char Letter = 0;
  char16_t WideLetter = 0;
  TColorKind Color = TColorKind::clRed;
  uint32_t Colors = 0;
  double Ratio = 0;
  std::string Caption;
  std::u16string WideCaption;
  int64_t Big = 0;
  uint64_t Huge = 0;
  bool Visible = false;
  Variant Extra;
  TInner* Child = nullptr;
  TStrings* Lines = nullptr;
  std::string Secret;
  int32_t Skipped = 0;
  std::string GetVersion() const { return "1.2.3.4"; }
  void SetSecret(const std::string& v) { Secret = v; }

 private:
  TInner FChild;
  TStrings FLines;
};

// The order of properties here is the order of keys in the expected text. Version has only a
// getter, so it is streamed and cannot be set back; Secret has only a setter, so it is restored
// but never streamed; OnChange and Point share Skipped as a placeholder member.
const TClassInfo& TEveryKind::StaticClassInfo() {
  static const TClassInfo info(
      "TEveryKind", &TObject::StaticClassInfo(),
      {Property("Size", TypeInfoInteger, &TEveryKind::Size, &TEveryKind::Size),
       Property("Small", TypeInfoByte, &TEveryKind::Small, &TEveryKind::Small),
       Property("Letter", TypeInfoChar, &TEveryKind::Letter, &TEveryKind::Letter),
       Property("WideLetter", TypeInfoWideChar, &TEveryKind::WideLetter, &TEveryKind::WideLetter),
       Property("Color", TypeColor, &TEveryKind::Color, &TEveryKind::Color),
       Property("Colors", TypeColors, &TEveryKind::Colors, &TEveryKind::Colors),
       Property("Ratio", TypeInfoDouble, &TEveryKind::Ratio, &TEveryKind::Ratio),
       Property("Caption", TypeInfoAnsiString, &TEveryKind::Caption, &TEveryKind::Caption),
       Property("WideCaption", TypeInfoUnicodeString, &TEveryKind::WideCaption, &TEveryKind::WideCaption),
       Property("Big", TypeInfoInt64, &TEveryKind::Big, &TEveryKind::Big),
       Property("Huge", TypeInfoQWord, &TEveryKind::Huge, &TEveryKind::Huge),
       Property("Visible", TypeInfoBoolean, &TEveryKind::Visible, &TEveryKind::Visible),
       Property("Extra", TypeInfoVariant, &TEveryKind::Extra, &TEveryKind::Extra),
       Property("Child", TypeInner, &TEveryKind::Child, nullptr),
       Property("Lines", TypeStrings, &TEveryKind::Lines, nullptr),
       Property("Version", TypeInfoAnsiString, &TEveryKind::GetVersion, nullptr),
       Property("Secret", TypeInfoAnsiString, nullptr, &TEveryKind::SetSecret),
       Property("OnChange", TypeEvent, &TEveryKind::Skipped, &TEveryKind::Skipped),
       Property("Point", TypeRecord, &TEveryKind::Skipped, &TEveryKind::Skipped)});
  return info;
}

// Values sit past the edges of narrower types: Small 200 does not fit a signed byte, Big is below
// the 32-bit minimum, Huge is above the largest int64_t; Caption carries quotes and a non-ASCII
// letter to test escaping.
void Fill(TEveryKind& o) {
  o.Size = -123456;
  o.Small = 200;
  o.Letter = 'Q';
  o.WideLetter = u'ж';
  o.Color = TColorKind::clBlue;
  // Bits 0 and 2 set: clRed and clBlue.
  o.Colors = 0b101;
  o.Ratio = 2.5;
  o.Caption = "text \"quoted\" ж";
  o.WideCaption = u"широкий";
  o.Big = -9000000000LL;
  o.Huge = 18000000000000000000ULL;
  o.Visible = true;
  o.Extra = Variant(std::string("extra"));
  o.Child->Name = "inner";
  o.Child->Level = 7;
  o.Lines->Add("a=b");
  o.Lines->Add("plain");
}

TEST(JSONStreamer, EveryPropertyKindRoundTrips) {
  TEveryKind source;
  Fill(source);
  TJSONStreamer streamer;
  // With jsoTStringsAsArray a string list is written as an array of lines; OptionsAndHooks shows
  // the form without it.
  streamer.Options = jsoTStringsAsArray;
  const std::string text = streamer.ObjectToJSONString(source);
  EXPECT_EQ(text,
            R"({"Size":-123456,"Small":200,"Letter":"Q","WideLetter":"ж","Color":"clBlue","Colors":["clRed","clBlue"],)"
            R"("Ratio":2.5,"Caption":"text \"quoted\" ж","WideCaption":"широкий","Big":-9000000000,)"
            R"("Huge":18000000000000000000,"Visible":true,"Extra":"extra","Child":{"Name":"inner","Level":7},)"
            R"("Lines":["a=b","plain"],"Version":"1.2.3.4"})");

  TEveryKind target;
  TJSONDeStreamer destreamer;
  destreamer.JSONToObject(text, target);
  EXPECT_EQ(target.Size, source.Size);
  EXPECT_EQ(target.Small, source.Small);
  EXPECT_EQ(target.Letter, source.Letter);
  EXPECT_EQ(target.WideLetter, source.WideLetter);
  EXPECT_EQ(target.Color, source.Color);
  EXPECT_EQ(target.Colors, source.Colors);
  EXPECT_EQ(target.Ratio, source.Ratio);
  EXPECT_EQ(target.Caption, source.Caption);
  EXPECT_EQ(target.WideCaption, source.WideCaption);
  EXPECT_EQ(target.Big, source.Big);
  EXPECT_EQ(target.Huge, source.Huge);
  EXPECT_EQ(target.Visible, source.Visible);
  // The Variant is compared through its text, since it holds a string.
  EXPECT_EQ(target.Extra.ToText(), "extra");
  EXPECT_EQ(target.Child->Name, "inner");
  EXPECT_EQ(target.Child->Level, 7);
  EXPECT_EQ(target.Lines->Lines, source.Lines->Lines);
  // The same object written again gives the same text.
  EXPECT_EQ(streamer.ObjectToJSONString(target), text);
}

TEST(JSONStreamer, OptionsAndHooks) {
  TEveryKind source;
  Fill(source);
  TJSONStreamer streamer;
  streamer.Options = jsoEnumeratedAsInteger | jsoSetAsString;
  auto j = nlohmann::ordered_json::parse(streamer.ObjectToJSONString(source));
  // clBlue has index 2 in kColorNames.
  EXPECT_EQ(j["Color"], 2);
  EXPECT_EQ(j["Colors"], "clRed,clBlue");
  // Without the array option the list is one text with CR LF after every line, the last one
  // included.
  EXPECT_EQ(j["Lines"], "a=b\r\nplain\r\n");  // a string list as one text without the array option

  // Restoring also takes names for enumerations and sets, and a text for a string list.
  TEveryKind target;
  // Besides names for enumerations and sets, the input holds keys the restore must pass over:
  // Version has no setter, Unknown is no property, and size differs from Size only in case; none
  // of them raises.
  TJSONDeStreamer().JSONToObject(R"({"Color":"clGreen","Colors":"clGreen,clBlue","Lines":"x\r\ny","Secret":"s",)"
                                 R"("Version":"9","Unknown":1,"size":5})",
                                 target);
  EXPECT_EQ(target.Color, TColorKind::clGreen);
  // clGreen is bit 1 and clBlue bit 2, so 0b110.
  EXPECT_EQ(target.Colors, 0b110u);
  // A text without a final CR LF still gives two lines.
  EXPECT_EQ(target.Lines->Lines, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(target.Secret, "s");  // write-only properties are restored, not streamed
  EXPECT_EQ(target.Size, 0);      // member names match with exact case
}

TEST(JSONStreamer, TextThatCannotBeRestoredRaises) {
  // Each must raise EJSONRTTI: an empty or malformed text, a top-level value that is not an
  // object, a string or an object for an integer, an unknown enumeration name, 300 for a byte
  // property, and a list element that is not a string.
  const char* const cases[] = {"", "not json", "[1,2]", "\"text\"", "42", R"({"Size":"many"})",
                               R"({"Size":{"a":1}})", R"({"Color":"clPurple"})", R"({"Small":300})",
                               R"({"Lines":[{"a":1}]})"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // A fresh target each time, so one case cannot leave state behind for the next.
    TEveryKind target;
    EXPECT_THROW(TJSONDeStreamer().JSONToObject(std::string(c), target), EJSONRTTI);
  }
}

}  // namespace

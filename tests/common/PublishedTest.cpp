// Published properties: reading and writing by name, from text and as script values, over
// a class with a property of every kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/Published.h"
#include "common/Qn_Strings.h"

using namespace korvel;

namespace {

// An element's index is its bit in a set value: 8 is bit 3, fsStrikeOut, and 0b1010 is fsItalic
// and fsStrikeOut.
constexpr const char* kStyleNames[] = {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"};
constexpr TTypeInfo TypeFontStyle = EnumTypeInfo("TFontStyle", kStyleNames);
constexpr TTypeInfo TypeFontStyles = SetTypeInfo("TFontStyles", TypeFontStyle);
constexpr const char* kPitchNames[] = {"fpDefault", "fpVariable", "fpFixed"};
constexpr TTypeInfo TypeFontPitch = EnumTypeInfo("TFontPitch", kPitchNames);
// A method type and a record type that property values cannot be converted to or from.
constexpr TTypeInfo TypeNotifyEvent{TTypeKind::tkMethod, "TNotifyEvent"};
constexpr TTypeInfo TypePoint{TTypeKind::tkRecord, "TPoint"};

// The order must match kPitchNames, since value 1 reads back as "fpVariable".
enum class TFontPitch { fpDefault, fpVariable, fpFixed };
// Declared ahead so TypeSample can refer to the class info through a function that is only defined
// after TSample.
class TSample;
const TClassInfo& SampleClass();
constexpr TTypeInfo TypeSample = ClassTypeInfo("TSample", &SampleClass);

class TSample : public TObject {
  // The macro's declaration of StaticClassInfo is defined below. It lists the published properties
  // and methods.
  KORVEL_PUBLISHED_CLASS()
 public:
  int32_t Size = 0;
  uint8_t Charset = 0;
  char Letter = 0;
  char16_t WideLetter = 0;
  TFontPitch Pitch = TFontPitch::fpDefault;
  uint32_t Style = 0;
  double Ratio = 0;
  std::string Caption;
  std::u16string WideCaption;
  int64_t Big = 0;
  uint64_t Huge = 0;
  bool Visible = false;
  Variant Extra;
  // Not owned: the tests point it at a local object.
  TSample* Child = nullptr;
  std::string Salt;
  // Backs both OnChange and Point, whose types the value functions refuse.
  int32_t Point = 0;

  // With a getter and a null setter, Version is read-only.
  std::string GetVersion() const { return "1.2.3.4"; }
  // With no getter, Salt is write-only and reads back as an empty string.
  void SetSalt(const std::string& v) { Salt = v; }
  void SetSize(int32_t v) { Size = v; }
};

// The order of this list is the published order, and a descendant's list extends it. Reset has no
// call. Describe writes "out" into its first argument and returns the class name of the object it
// is called on.
const TClassInfo& TSample::StaticClassInfo() {
  static const TClassInfo info(
      "TSample", &TObject::StaticClassInfo(),
      {
          Property("Size", TypeInfoInteger, &TSample::Size, &TSample::SetSize),
          Property("Charset", TypeInfoByte, &TSample::Charset, &TSample::Charset),
          Property("Letter", TypeInfoChar, &TSample::Letter, &TSample::Letter),
          Property("WideLetter", TypeInfoWideChar, &TSample::WideLetter, &TSample::WideLetter),
          Property("Pitch", TypeFontPitch, &TSample::Pitch, &TSample::Pitch),
          Property("Style", TypeFontStyles, &TSample::Style, &TSample::Style),
          Property("Ratio", TypeInfoDouble, &TSample::Ratio, &TSample::Ratio),
          Property("Caption", TypeInfoAnsiString, &TSample::Caption, &TSample::Caption),
          Property("WideCaption", TypeInfoUnicodeString, &TSample::WideCaption, &TSample::WideCaption),
          Property("Big", TypeInfoInt64, &TSample::Big, &TSample::Big),
          Property("Huge", TypeInfoQWord, &TSample::Huge, &TSample::Huge),
          Property("Visible", TypeInfoBoolean, &TSample::Visible, &TSample::Visible),
          Property("Extra", TypeInfoVariant, &TSample::Extra, &TSample::Extra),
          Property("Child", TypeSample, &TSample::Child, &TSample::Child),
          Property("Version", TypeInfoAnsiString, &TSample::GetVersion, nullptr),
          Property("Salt", TypeInfoAnsiString, nullptr, &TSample::SetSalt),
          Property("OnChange", TypeNotifyEvent, &TSample::Point, &TSample::Point),
          Property("Point", TypePoint, &TSample::Point, &TSample::Point),
      },
      {{"Reset", nullptr}, {"Describe", [](TObject& o, TVariantArgs& args) -> Variant {
                              if (!args.empty()) args[0] = Variant("out");
                              return Variant(o.ClassName());
                            }}});
  return info;
}

const TClassInfo& SampleClass() { return TSample::StaticClassInfo(); }

class TDerived : public TSample {
  KORVEL_PUBLISHED_CLASS()
 public:
  std::string Note;
  std::string Caption2;
};

const TClassInfo& TDerived::StaticClassInfo() {
  // "caption" redeclares the base's Caption under the same name in other case. It takes Caption's
  // place, index 7, so the chain has 18 base properties plus Note, making 19. "describe" shadows
  // the base method of that name.
  static const TClassInfo info("TDerived", &TSample::StaticClassInfo(),
                               {
                                   Property("Note", TypeInfoAnsiString, &TDerived::Note, &TDerived::Note),
                                   Property("caption", TypeInfoAnsiString, &TDerived::Caption2, &TDerived::Caption2),
                               },
                               {{"describe", nullptr}, {"Extra", nullptr}});
  return info;
}

// Each case uses a fresh object. The prefix is added to enumeration and set elements that lack it,
// matching without regard to case. An empty text gives the first element. Set text may omit
// brackets and separates by commas or spaces, skipping empty items. After a bad element nothing is
// stored, not even fsBold. Integer text that does not parse gives 0 without an exception. A comma
// is not taken as a decimal point. Unknown names are ignored silently.
TEST(PublishedProperties, SetFromTextByKind) {
  struct Case {
    const char* Prop;
    std::string Text;
    const char* Prefix;
    std::string Expected;     // GetPropValue text afterwards
    const char* ErrorClass;   // nullptr: no exception
    std::string ErrorText;
  } cases[] = {
      {"Size", "42", "", "42", nullptr, ""},
      {"Size", "4x", "", "0", nullptr, ""},
      {"Charset", "204", "", "204", nullptr, ""},
      {"Letter", "65", "", "65", nullptr, ""},
      {"WideLetter", "1046", "", "1046", nullptr, ""},
      {"Pitch", "Fixed", "fp", "fpFixed", nullptr, ""},
      {"Pitch", "FPVARIABLE", "fp", "fpVariable", nullptr, ""},
      {"Pitch", "", "fp", "fpDefault", nullptr, ""},
      {"Pitch", "Wobbly", "fp", "fpDefault", "EPropertyConvertError", "Invalid property element: \"fpWobbly\""},
      {"Style", "[fsBold, Italic]", "fs", "fsBold,fsItalic", nullptr, ""},
      {"Style", "  StrikeOut,,underline]", "fs", "fsUnderline,fsStrikeOut", nullptr, ""},
      {"Style", "[]", "fs", "", nullptr, ""},
      {"Style", "Bold Heavy", "fs", "", "EPropertyConvertError", "Invalid property element: \"fsHeavy\""},
      {"Ratio", "2.5", "", "2.5", nullptr, ""},
      {"Ratio", "2,5", "", "0", "EConvertError", "\"2,5\" is an invalid float"},
      {"Caption", " as is ", "", " as is ", nullptr, ""},
      {"WideCaption", "Ключ", "", "Ключ", nullptr, ""},
      {"Big", "5000000000", "", "5000000000", nullptr, ""},
      {"Big", "five", "", "0", nullptr, ""},
      {"Visible", "TRUE", "", "0", nullptr, ""},  // Booleans are not set from text
      {"Child", "1", "", "0", nullptr, ""},       // nor objects
      {"Version", "9", "", "1.2.3.4", "EPropertyError", "Property \"Version\" is read-only"},
      {"NoSuchProperty", "1", "", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Prop) + " <- \"" + c.Text + "\"");
    TSample s;
    try {
      SetPropertyFromText(s, c.Prop, c.Text, c.Prefix);
      EXPECT_EQ(c.ErrorClass, nullptr) << "no exception";
    } catch (const Exception& e) {
      // A fatal assertion returns from the test, so an unexpected exception ends all remaining
      // cases.
      ASSERT_NE(c.ErrorClass, nullptr) << e.ClassName() << ": " << e.Message();
      EXPECT_STREQ(e.ClassName(), c.ErrorClass);
      EXPECT_EQ(e.Message(), c.ErrorText);
    }
    // Unknown names have no value to read back.
    if (IsPublishedProp(s, c.Prop)) {
      EXPECT_EQ(GetPropValue(s, c.Prop).ToText(), c.Expected);
    }
  }
  TSample s;
  // Names are found without regard to case. This overload takes no prefix.
  SetPropertyFromText(s, "widecaption", "Ключ");
  EXPECT_EQ(s.WideCaption, u"Ключ");
  SetPropertyFromText(s, "SALT", "pepper");  // write-only
  EXPECT_EQ(s.Salt, "pepper");
}

// One object serves every case, so a failed write leaves the value of the case before: Pitch stays
// fpVariable after 3 and "Wide". Booleans take "True", "false", 0 and 1 but not 2, and read back
// as integers. Enumerations and sets read back as names. The set value 8 is fsStrikeOut. Huge
// rejects -1. Extra keeps the date type. Child reads as its pointer value but cannot be written.
// Salt stays write-only.
TEST(PublishedProperties, ScriptValuesReadAndWritten) {
  TSample s;
  TSample child;
  s.Child = &child;
  struct Case {
    const char* Prop;
    Variant Value;
    std::string ReadBack;   // text of GetPropValue afterwards
    uint16_t ReadType;
    const char* Error;      // message of the exception, nullptr for none
  } cases[] = {
      {"Visible", Variant("True"), "1", varInt64, nullptr},
      {"Visible", Variant("false"), "0", varInt64, nullptr},
      {"Visible", Variant(int32_t(1)), "1", varInt64, nullptr},
      {"Visible", Variant(int32_t(2)), "1", varInt64, "Range error"},
      {"Size", Variant(int64_t(5000000000)), "0", varInt64, "Range error"},
      {"Size", Variant("17"), "17", varInt64, nullptr},
      {"Charset", Variant(int32_t(256)), "0", varInt64, "Range error"},
      {"Pitch", Variant("FPFIXED"), "fpFixed", varString, nullptr},
      {"Pitch", Variant(int32_t(1)), "fpVariable", varString, nullptr},
      {"Pitch", Variant(int32_t(3)), "fpVariable", varString, "Range error"},
      {"Pitch", Variant("Wide"), "fpVariable", varString, "Unknown enumeration value: \"Wide\""},
      {"Style", Variant("fsItalic,fsBold"), "fsBold,fsItalic", varString, nullptr},
      {"Style", Variant(int32_t(8)), "fsStrikeOut", varString, nullptr},
      {"Ratio", Variant("0.25"), "0.25", varDouble, nullptr},
      {"WideCaption", Variant(u"Да"), "Да", varUString, nullptr},
      {"Big", Variant(int64_t(-7)), "-7", varInt64, nullptr},
      {"Huge", Variant(uint64_t(18446744073709551615ULL)), "18446744073709551615", varQWord, nullptr},
      {"Huge", Variant(int32_t(-1)), "18446744073709551615", varQWord, "Range error"},
      {"Extra", Variant::Date(DateTimeFromParts(2024, 2, 29, 13, 5, 9, 7)), "2024.02.29 13:05:09:007", varDate,
       nullptr},
      {"Child", Variant(int32_t(0)), std::to_string(reinterpret_cast<intptr_t>(&child)), varInt64,
       "SetPropValue: Invalid Property Type TSample"},
      {"OnChange", Variant(int32_t(0)), "TNotifyEvent", varString, "SetPropValue: Invalid Property Type TNotifyEvent"},
      {"Salt", Variant("x"), "", varString, nullptr},
      {"Version", Variant("x"), "1.2.3.4", varString, "Property \"Version\" is read-only"},
      {"Nope", Variant("x"), "", varEmpty, "Unknown property: \"Nope\""},
  };
  for (const auto& c : cases) {
    // Text values appear as their text and others as their type code, so the failing case can be
    // told apart.
    SCOPED_TRACE(std::string(c.Prop) + " <- " + (c.Value.IsText() ? c.Value.ToText() : std::to_string(c.Value.VarType())));
    try {
      SetPropValue(s, c.Prop, c.Value);
      EXPECT_EQ(c.Error, nullptr);
    } catch (const Exception& e) {
      ASSERT_NE(c.Error, nullptr) << e.Message();
      EXPECT_EQ(e.Message(), c.Error);
    }
    if (!IsPublishedProp(s, c.Prop)) continue;
    const Variant v = GetPropValue(s, c.Prop);
    EXPECT_EQ(v.VarType(), c.ReadType);
    EXPECT_EQ(v.ToText(), c.ReadBack);
  }
  EXPECT_EQ(s.Salt, "x");
  // Passing false reads the enumeration as its ordinal, 1, instead of its name.
  EXPECT_EQ(GetPropValue(s, "Pitch", false).ToInt64(), 1);
  EXPECT_EQ(GetObjectProp(s, *GetPropInfo(s, "child")), &child);
  try {
    // A record property cannot be read, so the read must throw an EPropertyError, and FAIL marks
    // it if it returns.
    GetPropValue(s, "Point");
    FAIL();
  } catch (const EPropertyError& e) {
    EXPECT_EQ(e.Message(), "Invalid Property Type: TPoint");
  }
}

TEST(PublishedProperties, ClassChainOrderAndMethods) {
  TDerived d;
  EXPECT_EQ(d.ClassName(), "TDerived");
  // Inheritance holds only from descendant to base.
  EXPECT_TRUE(d.InheritsFrom(TSample::StaticClassInfo()));
  EXPECT_FALSE(TSample().InheritsFrom(TDerived::StaticClassInfo()));

  // Bases first in declaration order; a redeclared name keeps the base's place.
  std::vector<std::string> names;
  for (const TPropInfo* p : d.ClassType().Properties()) names.push_back(p->Name);
  ASSERT_EQ(names.size(), 19u);
  EXPECT_EQ(names[0], "Size");
  EXPECT_EQ(names[7], "caption");
  EXPECT_EQ(names.back(), "Note");

  // The descendant's own declaration wins.
  SetPropertyFromText(d, "CAPTION", "mine");
  EXPECT_EQ(d.Caption2, "mine");
  EXPECT_EQ(d.Caption, "");

  const TClassInfo& cls = d.ClassType();
  // Method lookup ignores case and sees the base's methods ("RESET") as well as its own ("extra").
  // A property name is not a method.
  EXPECT_TRUE(cls.MethodExists("RESET"));
  EXPECT_TRUE(cls.MethodExists("extra"));
  EXPECT_FALSE(cls.MethodExists("Size"));
  EXPECT_EQ(cls.FindMethod("Describe")->Call, nullptr);  // own entry first
  const TMethodInfo* base = TSample::StaticClassInfo().FindMethod("DESCRIBE");
  ASSERT_NE(base, nullptr);
  TVariantArgs args{Variant("in")};
  // The base's Describe, called on the derived object, returns that object's class name and writes
  // back into args.
  EXPECT_EQ(base->Call(d, args).ToText(), "TDerived");
  EXPECT_EQ(args[0].ToText(), "out");
}

TEST(PublishedProperties, EnumerationAndSetNames) {
  // An index past the last element gives an empty name. Lookup by name ignores case but adds no
  // prefix, so "Variable" gives -1.
  EXPECT_EQ(GetEnumName(TypeFontPitch, 2), "fpFixed");
  EXPECT_EQ(GetEnumName(TypeFontPitch, 3), "");
  EXPECT_EQ(GetEnumValue(TypeFontPitch, "FpVaRiAbLe"), 1);
  EXPECT_EQ(GetEnumValue(TypeFontPitch, "Variable"), -1);
  EXPECT_EQ(SetToString(TypeFontStyles, 0b1010, true), "[fsItalic,fsStrikeOut]");
  // Spaces around the names are allowed. fsBold and fsUnderline are bits 0 and 2.
  EXPECT_EQ(StringToSet(TypeFontStyles, "[fsUnderline , fsBold]"), 0b0101u);
  EXPECT_EQ(EnumValueFromText(TypeInfoBoolean, "true", ""), 1);
}

}  // namespace

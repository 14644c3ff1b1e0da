// The tagged variant's storage, elements, lengths, VARIANT bridge, text forms and dumps.
#include <cmath>
#include <limits>

#include "VarTestUtil.h"

using namespace vartest;

namespace {

// An empty interface type, used only to create shared pointers whose identity and use counts the
// tests check.
class Intf : public IInterface {};

// Overrides ClassName so the Obj dump has a known class name to print before the address.
class TNamedObject : public korvel::signcore::TObject {
 public:
  const char* ClassName() const override { return "TNamedObject"; }
};

using VarTypes = VarSettingsTest;

// Kind codes 0 to 26 must map one to one onto these names and sizes. BLSTypeSize gives 0 for kinds
// without a fixed width: text, byte arrays, references, Variant and the container kinds. Extended
// reports 8, matching its double storage.
TEST_F(VarTypes, KindNamesAndSizes) {
  const char* names[] = {"None",    "COMObj",   "Byte",     "Smallint", "Word",      "Int32",   "UInt32",
                         "Double",  "Extended", "Char",     "String",   "Boolean",   "WordBool", "Pointer",
                         "SysDate", "SysTime",  "DateTime", "Variant",  "Int64",     "UInt64",  "Currency",
                         "ANSIChar", "ANSIString", "Bytes", "Obj",      "Array",     "Record"};
  const int sizes[] = {0, 0, 1, 2, 2, 4, 4, 8, 8, 2, 0, 1, 2, 0, 4, 4, 8, 0, 8, 8, 8, 1, 0, 0, 0, 0, 0};
  for (int t = 0; t <= 26; ++t) {
    EXPECT_EQ(U8(BLSTypeToStr(t)), names[t]);
    EXPECT_EQ(BLSTypeSize(t), sizes[t]) << names[t];
  }
  // Any code past the named range is shown as TBLSType with the number in parentheses.
  EXPECT_EQ(U8(BLSTypeToStr(27)), "TBLSType(27)");
  EXPECT_EQ(U8(BLSTypeToStr(255)), "TBLSType(255)");
}

// Size() follows the stored value where BLSTypeSize gives 0. String counts two bytes per UTF-16
// unit, so "abc" gives 6. ANSIString gives one per byte, Bytes gives its element count, and
// Pointer stays 0. Currency counts ten-thousandths, so Cur(15000) dumps as 1,5.
TEST_F(VarTypes, ConstructionSetsKindAndValue) {
  struct Case {
    TQnVariant v;
    TBLSType kind;
    int32_t size;
    const char* dump;
  } cases[] = {
      {TQnVariant(uint8_t{200}), vtByte, 1, "Byte:200"},
      {TQnVariant(int16_t{-5}), vtSmallint, 2, "Smallint:-5"},
      {TQnVariant(uint16_t{65535}), vtWord, 2, "Word:65535"},
      {TQnVariant(-5), vtInt32, 4, "Int32:-5"},
      {TQnVariant(4000000000u), vtUInt32, 4, "UInt32:4000000000"},
      {TQnVariant(int64_t{-9223372036854775807 - 1}), vtInt64, 8, "Int64:-9223372036854775808"},
      {TQnVariant(uint64_t{18446744073709551615u}), vtUInt64, 8, "UInt64:18446744073709551615"},
      {TQnVariant(1.5), vtDouble, 8, "Double:1,5"},
      {TQnVariant(1.5L), vtExtended, 8, "Extended:1,5"},
      {Cur(15000), vtCurrency, 8, "Currency:1,5"},
      {TQnVariant(u'x'), vtChar, 2, "Char:\"x\""},
      {TQnVariant('b'), vtANSIChar, 1, "ANSIChar:\"b\""},
      {TQnVariant(u"abc"), vtString, 6, "String:\"abc\""},
      {TQnVariant(std::string("abcd")), vtANSIString, 4, "ANSIString:\"abcd\""},
      {TQnVariant(true), vtBoolean, 1, "Boolean:True"},
      {TQnVariant(false), vtBoolean, 1, "Boolean:False"},
      {WordBool(-1), vtWordBool, 2, "WordBool:True"},
      {WordBool(0), vtWordBool, 2, "WordBool:False"},
      {Ptr(0x12FF40), vtPointer, 0, "Pointer:$000000000012FF40"},
      {TQnVariant(static_cast<void*>(nullptr)), vtPointer, 0, "Pointer:nil"},
      {SysDate(738000), vtSysDate, 4, "SysDate:<29.07.2021>"},
      {SysTime(450305000), vtSysTime, 4, "SysTime:<12:30:30.5000>"},
      {DateTime(44406.0), vtDateTime, 8, "DateTime:<29.07.2021>"},
      {DateTime(44406.5), vtDateTime, 8, "DateTime:<29.07.2021 12:00:00>"},
      {Bytes(std::vector<uint8_t>(16, 7)), vtBytes, 16, "Bytes[16]"},
      {Bytes({}), vtBytes, 0, "Bytes[0]"},
      {TQnVariant(IInterfacePtr()), vtCOMObj, 0, "COMObj:nil"},
      {Kind(vtVariant), vtVariant, 0, "Variant:?"},
      {Obj(nullptr), vtObj, 0, "Obj:nil"},
      {TQnVariant::Null(), vtNone, 0, "None"},
  };
  // The comma separator is set before the loop because the Double, Extended and Currency dumps
  // above expect "1,5".
  UseSeparator(u',');
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.varType, c.kind) << c.dump;
    EXPECT_EQ(c.v.Size(), c.size) << c.dump;
    EXPECT_EQ(U8(c.v.DumpToString()), c.dump);
  }
}

// A kind code set without a payload dumps as its name followed by ":?". This holds for the
// container kinds and for codes past the named range.
TEST_F(VarTypes, DumpOfKindsThatAreNeverStored) {
  for (int t : {int(vtArray), int(vtRecord), 40, 255}) {
    TQnVariant v;
    v.varType = static_cast<TBLSType>(t);
    EXPECT_EQ(U8(v.DumpToString()), U8(BLSTypeToStr(t)) + ":?");
  }
  TQnVariant v;
  v.varType = static_cast<TBLSType>(40);
  EXPECT_EQ(U8(v.DumpToString()), "TBLSType(40):?");
}

// Both reference dumps print the address as 16 uppercase hex digits, so the expected text is built
// with %016llX from the same address. Obj puts the class name and a dot before the digits, and
// COMObj puts a dollar sign.
TEST_F(VarTypes, DumpOfReferencesShowsSixteenHexDigits) {
  TNamedObject object;
  char expected[64];
  std::snprintf(expected, sizeof expected, "Obj:TNamedObject.%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&object)));
  EXPECT_EQ(U8(Obj(&object).DumpToString()), expected);
  auto intf = std::make_shared<Intf>();
  std::snprintf(expected, sizeof expected, "COMObj:$%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(intf.get())));
  EXPECT_EQ(U8(TQnVariant(IInterfacePtr(intf)).DumpToString()), expected);
}

TEST_F(VarTypes, DumpOfCalendarValuesWithoutCalendarText) {
  // The dump never raises: a day number of zero or below and a DateTime outside the calendar
  // show their raw numbers.
  EXPECT_EQ(U8(SysDate(0).DumpToString()), "SysDate:<0>");
  EXPECT_EQ(U8(SysDate(-5).DumpToString()), "SysDate:<-5>");
  EXPECT_EQ(U8(DateTime(std::nan("")).DumpToString()), "DateTime:<NAN>");
  EXPECT_EQ(U8(DateTime(1e300).DumpToString()), "DateTime:<1E300>");
  EXPECT_EQ(U8(SysTime(-1).DumpToString()), "SysTime:<00:00:00.65535>");
  // Unlike the dump, ToString raises EConvertError, and its message carries the same raw number.
  EXPECT_EQ(ErrorOf([] { SysDate(0).ToString(); }), "EConvertError: Invalid SysDate value: 0");
  EXPECT_EQ(ErrorOf([] { DateTime(1e300).ToString(); }), "EConvertError: Invalid DateTime value: 1E300");
}

// Clear resets the kind to vtNone, empties the string field and zeroes the numeric storage, which
// is read back through vUInt64.
TEST_F(VarTypes, NullAndClear) {
  TQnVariant v = TQnVariant::Null();
  EXPECT_TRUE(v.IsNULL());
  EXPECT_EQ(v.Size(), 0);
  EXPECT_EQ(U8(v.DumpToString()), "None");
  TQnVariant s(u"text");
  s.Clear();
  EXPECT_TRUE(s.IsNULL());
  EXPECT_TRUE(s.vString.empty());
  EXPECT_EQ(s.vUInt64, 0u);
}

TEST_F(VarTypes, SetAsSysDateKeepsOtherFields) {
  TQnVariant v(u"abc");
  v.SetAsSysDate(5);
  EXPECT_EQ(v.varType, vtSysDate);
  EXPECT_EQ(v.vSysDate, 5);
  EXPECT_EQ(v.vString, u"abc");  // kept until cleared or overwritten
  v.SetAsSysTime(7);
  EXPECT_EQ(v.varType, vtSysTime);
  EXPECT_EQ(v.vSysTime, 7);
  // Assigning a whole new value replaces every field, and that is what finally empties the old
  // string.
  v = TQnVariant(1);
  EXPECT_TRUE(v.vString.empty());
}

TEST_F(VarTypes, ExtendedIsStoredAsDouble) {
  // The long double 0.1L is narrowed when stored, so the field equals the double literal 0.1
  // rather than 0.1L.
  TQnVariant v(0.1L);
  EXPECT_EQ(v.varType, vtExtended);
  EXPECT_EQ(v.vExtended, 0.1);
}

// Strings and ANSI strings count elements from 1, byte arrays from 0. Each element takes the
// container's element kind: Char, ANSIChar or Byte. For example, GetElement(1) of "abc" is 'a',
// and GetElement(0) of bytes {1,2} is 1. An empty string or an empty byte array has length 0.
TEST_F(VarTypes, LengthAndElements) {
  TQnVariant s(u"abc");
  EXPECT_EQ(s.Length(), 3);
  EXPECT_EQ(s.Size(), 6);
  TQnVariant e = s.GetElement(1);
  EXPECT_EQ(e.varType, vtChar);
  EXPECT_EQ(e.vChar, u'a');
  TQnVariant a(std::string("xyz"));
  EXPECT_EQ(a.Length(), 3);
  EXPECT_EQ(a.GetElement(3).varType, vtANSIChar);
  EXPECT_EQ(a.GetElement(3).vANSIChar, 'z');
  TQnVariant b = Bytes({1, 2});
  EXPECT_EQ(b.Length(), 2);
  EXPECT_EQ(b.GetElement(0).varType, vtByte);
  EXPECT_EQ(b.GetElement(0).vByte, 1);
  EXPECT_EQ(b.GetElement(1).vByte, 2);
  EXPECT_EQ(TQnVariant(String()).Length(), 0);
  EXPECT_EQ(TQnVariant(TVarBytes()).Length(), 0);
}

// Strings behave as values: SetElement on a copy must leave the original text as it was.
TEST_F(VarTypes, SetElementOnStringChangesOnlyThisValue) {
  const TQnVariant original(u"abc");
  TQnVariant copy = original;
  copy.SetElement(1, TQnVariant(u'x'));
  EXPECT_EQ(copy.vString, u"xbc");
  EXPECT_EQ(original.vString, u"abc");
  TQnVariant ansi(std::string("abc"));
  TQnVariant ansiCopy = ansi;
  ansiCopy.SetElement(3, TQnVariant('q'));
  EXPECT_EQ(ansiCopy.vANSIString, "abq");
  EXPECT_EQ(ansi.vANSIString, "abc");
  // An ANSI character into a UTF-16 string and back.
  copy.SetElement(2, TQnVariant('Z'));
  EXPECT_EQ(copy.vString, u"xZc");
  ansiCopy.SetElement(1, TQnVariant(u'\u0416'));  // no one-byte form
  // A character with no one-byte form is stored as '?' in the ANSI string.
  EXPECT_EQ(ansiCopy.vANSIString, "?bq");
}

// Byte arrays are shared between copies, unlike strings, so a write through one copy is seen
// through every other.
TEST_F(VarTypes, SetElementOnBytesIsSeenByEveryCopy) {
  TQnVariant b = Bytes({1, 2, 3});
  TQnVariant copy = b;
  copy.SetElement(0, TQnVariant(255));
  EXPECT_EQ(b.GetElement(0).vByte, 255);
  EXPECT_EQ(copy.GetElement(0).vByte, 255);
  // The Int32 256 enters as its low 8 bits.
  b.SetElement(2, TQnVariant(256));
  // The write made through b shows up in copy because both still share one array.
  EXPECT_EQ((*copy.vBytes)[2], 0);
}

// SetLength pads a string with zero characters, cuts it when shorter, and empties it for a
// negative length. For a byte array it pads with zeros and gives the value an array of its own, so
// later writes no longer reach earlier copies. A negative length on a byte array raises
// ERangeError instead of emptying it.
TEST_F(VarTypes, SetLengthPadsWithZerosAndDetachesByteArrays) {
  TQnVariant s(u"ab");
  TQnVariant::SetLength(s, 4);
  EXPECT_EQ(s.vString, String(u"ab\0\0", 4));
  TQnVariant::SetLength(s, 1);
  EXPECT_EQ(s.vString, u"a");
  TQnVariant::SetLength(s, -3);
  EXPECT_EQ(s.Length(), 0);
  TQnVariant a(std::string("ab"));
  TQnVariant::SetLength(a, 3);
  EXPECT_EQ(a.vANSIString, std::string("ab\0", 3));
  TQnVariant b = Bytes({9});
  TQnVariant shared = b;
  TQnVariant::SetLength(b, 3);
  EXPECT_EQ(*b.vBytes, (std::vector<uint8_t>{9, 0, 0}));
  EXPECT_EQ(shared.Length(), 1);  // a resized array is the value's own
  b.SetElement(0, TQnVariant(1));
  EXPECT_EQ(shared.GetElement(0).vByte, 9);
  EXPECT_EQ(ErrorOf([&] { TQnVariant::SetLength(b, -1); }), "ERangeError: Range check error");
}

// Each case pins both the exception class and the full message, which ends with the dump of the
// offending value. Writing Int32 7 into a string reports the conversion to the element kind, not
// the set operation. String indexes 0 and 4 of "abc" fall outside 1 to 3, and byte indexes -1 and
// 2 of two elements fall outside 0 to 1.
TEST_F(VarTypes, RefusedKindsAndIndexesOutsideTheValue) {
  struct Case {
    std::function<void()> fn;
    const char* error;
  } cases[] = {
      {[] { TQnVariant(5).Length(); }, "ELVarConvertError: Incompatible type in variant length operator: Int32:5"},
      {[] { TQnVariant v(5); TQnVariant::SetLength(v, 2); },
       "ELVarConvertError: Incompatible type in variant SetLength procedure: Int32:5"},
      {[] { TQnVariant(u'c').GetElement(1); },
       "ELVarConvertError: Incompatible type in get variant element: Char:\"c\""},
      {[] { TQnVariant v(true); v.SetElement(1, TQnVariant(u'x')); },
       "ELVarConvertError: Incompatible type in set variant element: Boolean:True"},
      {[] { TQnVariant v(u"abc"); v.SetElement(1, TQnVariant(7)); },
       "ELVarConvertError: Incompatible type in variant to char conversion: Int32:7"},
      {[] { TQnVariant v(std::string("abc")); v.SetElement(1, TQnVariant(7)); },
       "ELVarConvertError: Incompatible type in variant to ansichar conversion: Int32:7"},
      {[] { TQnVariant v = Bytes({1}); v.SetElement(0, TQnVariant(1.0)); },
       "ELVarConvertError: Incompatible type in variant to byte conversion: Double:1"},
      {[] { TQnVariant(u"abc").GetElement(0); }, "ERangeError: Range check error"},
      {[] { TQnVariant(u"abc").GetElement(4); }, "ERangeError: Range check error"},
      {[] { TQnVariant(std::string("abc")).GetElement(4); }, "ERangeError: Range check error"},
      {[] { Bytes({1, 2}).GetElement(2); }, "ERangeError: Range check error"},
      {[] { Bytes({1, 2}).GetElement(-1); }, "ERangeError: Range check error"},
      {[] { TQnVariant(TVarBytes()).GetElement(0); }, "ERangeError: Range check error"},
      {[] { TQnVariant v(u"abc"); v.SetElement(4, TQnVariant(u'x')); }, "ERangeError: Range check error"},
      {[] { TQnVariant v = Bytes({1}); v.SetElement(1, TQnVariant(1)); }, "ERangeError: Range check error"},
      {[] { TQnVariant(1).ToInterface(); },
       "ELVarConvertError: Incompatible type in variant to COMObject conversion: Int32:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.fn), c.error);
}

// intf holds one reference, each variant holding the interface adds one, and ToInterface hands out
// another. That gives the counts 2, 3 and 4. Leaving the block releases copy and back, and Clear
// releases v's, so the count returns to 1.
TEST_F(VarTypes, InterfaceIsSharedAndHandedOutWithANewReference) {
  auto intf = std::make_shared<Intf>();
  TQnVariant v{IInterfacePtr(intf)};
  EXPECT_EQ(intf.use_count(), 2);
  {
    TQnVariant copy = v;
    EXPECT_EQ(intf.use_count(), 3);
    IInterfacePtr back = copy.ToInterface();
    EXPECT_EQ(back.get(), intf.get());
    EXPECT_EQ(intf.use_count(), 4);
  }
  v.Clear();
  EXPECT_EQ(intf.use_count(), 1);
}

// Each value is rendered under both separators, and only Double, Extended and Currency change.
// Doubles show 15 significant digits, so 1/3 gives 0,333333333333333 and 2/3 rounds up to ...667.
// From 1e15 upward and below 0.0001 the form switches to an exponent with a bare E. Currency
// covers the whole int64 range, so its extremes print all four decimals.
TEST_F(VarTypes, TextForms) {
  struct Case {
    TQnVariant v;
    const char* comma;
    const char* point;
  } cases[] = {
      {TQnVariant::Null(), "", ""},
      {TQnVariant(uint8_t{255}), "255", "255"},
      {TQnVariant(int16_t{-32768}), "-32768", "-32768"},
      {TQnVariant(-2147483647 - 1), "-2147483648", "-2147483648"},
      {TQnVariant(4294967295u), "4294967295", "4294967295"},
      {TQnVariant(1.5), "1,5", "1.5"},
      {TQnVariant(-0.1), "-0,1", "-0.1"},
      {TQnVariant(1.0 / 3), "0,333333333333333", "0.333333333333333"},
      {TQnVariant(2.0 / 3), "0,666666666666667", "0.666666666666667"},
      {TQnVariant(123456789012345.0), "123456789012345", "123456789012345"},
      {TQnVariant(1e15), "1E15", "1E15"},
      {TQnVariant(1e20), "1E20", "1E20"},
      {TQnVariant(0.0001), "0,0001", "0.0001"},
      {TQnVariant(0.00001), "1E-5", "1E-5"},
      {TQnVariant(-2.5e-7), "-2,5E-7", "-2.5E-7"},
      {TQnVariant(1.7976931348623157e308), "1,79769313486232E308", "1.79769313486232E308"},
      {TQnVariant(0.0), "0", "0"},
      {TQnVariant(std::numeric_limits<double>::quiet_NaN()), "NAN", "NAN"},
      {TQnVariant(std::numeric_limits<double>::infinity()), "INF", "INF"},
      {TQnVariant(-std::numeric_limits<double>::infinity()), "-INF", "-INF"},
      {TQnVariant(2.5L), "2,5", "2.5"},
      {Cur(15000), "1,5", "1.5"},
      {Cur(20000), "2", "2"},
      {Cur(-1), "-0,0001", "-0.0001"},
      {Cur(12345), "1,2345", "1.2345"},
      {Cur(std::numeric_limits<int64_t>::min()), "-922337203685477,5808", "-922337203685477.5808"},
      {Cur(std::numeric_limits<int64_t>::max()), "922337203685477,5807", "922337203685477.5807"},
      {TQnVariant(u'\u0416'), "Ж", "Ж"},
      {TQnVariant(u"Привет"), "Привет", "Привет"},
      {TQnVariant(std::string("Привет")), "Привет", "Привет"},
      {TQnVariant('a'), "a", "a"},
      {TQnVariant(true), "True", "True"},
      {WordBool(2), "True", "True"},
      {WordBool(0), "False", "False"},
      {SysDate(1), "01.01.0001", "01.01.0001"},
      {SysTime(863999999), "23:59:59.9999", "23:59:59.9999"},
      {DateTime(0.0), "30.12.1899", "30.12.1899"},
      {DateTime(44406.0 + 45045.0 / 86400.0), "29.07.2021 12:30:45", "29.07.2021 12:30:45"},
      {DateTime(-1.25), "29.12.1899 06:00:00", "29.12.1899 06:00:00"},
      {DateTime(2958465.0), "31.12.9999", "31.12.9999"},
      {DateTime(-693593.0), "01.01.0001", "01.01.0001"},
  };
  for (const auto& c : cases) {
    UseSeparator(u',');
    EXPECT_EQ(U8(c.v.ToString()), c.comma) << U8(c.v.DumpToString());
    EXPECT_EQ(c.v.ToANSIString(), c.comma) << U8(c.v.DumpToString());
    UseSeparator(u'.');
    EXPECT_EQ(U8(c.v.ToString()), c.point) << U8(c.v.DumpToString());
  }
}

// DateTime text follows ShortDateFormat and LongTimeFormat from the settings, and the fixture
// restores them afterwards. The first case adds a quarter second to noon, which zzz prints as 250.
// In the second, 1/24 + 5/1440 of a day is 01:05, and the unpadded h and n print it as 1:5.
TEST_F(VarTypes, DateTimeTextFollowsTheSettings) {
  VarFormatSettings().ShortDateFormat = u"yyyy-mm-dd";
  VarFormatSettings().LongTimeFormat = u"hh:mm:ss.zzz";
  EXPECT_EQ(U8(DateTime(44406.5 + 0.25 / 86400).ToString()), "2021-07-29 12:00:00.250");
  VarFormatSettings().ShortDateFormat = u"d/m/yy";
  VarFormatSettings().LongTimeFormat = u"h:n";
  EXPECT_EQ(U8(DateTime(44204.0 + 1.0 / 24 + 5.0 / 1440).ToString()), "8/1/21 1:5");
}

TEST_F(VarTypes, ANSITextIsTheEnginesCodePage) {
  EXPECT_EQ(TQnVariant(u"Жук").ToANSIString(), "Жук");
  EXPECT_EQ(TQnVariant(u'\u0416').ToANSIString(), "Ж");
  EXPECT_EQ(TQnVariant(std::string("\xFF")).ToANSIString(), "\xFF");  // taken as it is
  EXPECT_EQ(TQnVariant(std::string("\xFF")).ToString(), u"\uFFFD");
}

// Pointers, interfaces, byte arrays, objects and the raw Variant and container kinds have no text
// form. Both conversions raise ELVarConvertError naming the conversion, with the value's dump at
// the end.
TEST_F(VarTypes, TextFormsRefuseReferenceKinds) {
  const TQnVariant refused[] = {TQnVariant(IInterfacePtr()), Ptr(0x10), Kind(vtVariant), Bytes({1}),
                                Obj(nullptr), Kind(vtArray)};
  for (const auto& v : refused) {
    const std::string dump = U8(v.DumpToString());
    EXPECT_EQ(ErrorOf([&] { v.ToString(); }),
              "ELVarConvertError: Incompatible type in variant to string conversion: " + dump);
    EXPECT_EQ(ErrorOf([&] { v.ToANSIString(); }),
              "ELVarConvertError: Incompatible type in variant to ansistring conversion: " + dump);
  }
}

// Characters outside the code page become one '?' each. A surrogate pair counts as one character,
// so U+1F600 followed by x gives two bytes. Empty text gives no bytes.
TEST_F(VarTypes, CodePage1251Bytes) {
  struct Case {
    const char16_t* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {u"Abc", {0x41, 0x62, 0x63}},
      {u"Привет", {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}},
      {u"Ёё№€", {0xA8, 0xB8, 0xB9, 0x88}},
      {u"\u4E2D", {'?'}},
      {u"\U0001F600x", {'?', 'x'}},
      {u"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToCP1251Bytes(c.text), c.bytes);
}

// ---- VARIANT bridge ----

TEST_F(VarTypes, FromVARIANT) {
  auto intf = std::make_shared<Intf>();
  struct Case {
    std::function<void(VARIANT&)> fill;
    TBLSType kind;
    const char* dump;
  } cases[] = {
      {[](VARIANT& v) { v.vt = VT_EMPTY; }, vtNone, "None"},
      {[](VARIANT& v) { v.vt = VT_NULL; }, vtNone, "None"},
      {[](VARIANT& v) { v.vt = VT_I2; v.iVal = -2; }, vtSmallint, "Smallint:-2"},
      {[](VARIANT& v) { v.vt = VT_I1; v.cVal = -128; }, vtSmallint, "Smallint:-128"},
      {[](VARIANT& v) { v.vt = VT_I4; v.lVal = -7; }, vtInt32, "Int32:-7"},
      {[](VARIANT& v) { v.vt = VT_R4; v.fltVal = 0.5f; }, vtDouble, "Double:0.5"},
      {[](VARIANT& v) { v.vt = VT_R8; v.dblVal = 2.25; }, vtDouble, "Double:2.25"},
      {[](VARIANT& v) { v.vt = VT_CY; v.cyVal = 15000; }, vtCurrency, "Currency:1.5"},
      {[](VARIANT& v) { v.vt = VT_DATE; v.date = 44406.0; }, vtDateTime, "DateTime:<29.07.2021>"},
      {[](VARIANT& v) { v.SetText(VT_BSTR, u"ole"); }, vtString, "String:\"ole\""},
      {[&](VARIANT& v) { v.SetInterface(VT_DISPATCH, nullptr); }, vtCOMObj, "COMObj:nil"},
      {[](VARIANT& v) { v.vt = VT_BOOL; v.boolVal = VARIANT_TRUE; }, vtBoolean, "Boolean:True"},
      {[](VARIANT& v) { v.vt = VT_BOOL; v.boolVal = VARIANT_FALSE; }, vtBoolean, "Boolean:False"},
      {[](VARIANT& v) { v.vt = VT_UI1; v.bVal = 255; }, vtByte, "Byte:255"},
      {[](VARIANT& v) { v.vt = VT_UI2; v.uiVal = 65535; }, vtWord, "Word:65535"},
      {[](VARIANT& v) { v.vt = VT_UI4; v.ulVal = 4294967295u; }, vtUInt32, "UInt32:4294967295"},
      {[](VARIANT& v) { v.vt = VT_I8; v.llVal = -1; }, vtInt64, "Int64:-1"},
      {[](VARIANT& v) { v.vt = VT_UI8; v.ullVal = 18446744073709551615u; }, vtUInt64, "UInt64:18446744073709551615"},
      {[](VARIANT& v) { v.SetAnsiText(72, "a72"); }, vtANSIString, "ANSIString:\"a72\""},
      {[](VARIANT& v) { v.SetAnsiText(256, "a256"); }, vtANSIString, "ANSIString:\"a256\""},
      {[](VARIANT& v) { v.SetText(74, u"u74"); }, vtString, "String:\"u74\""},
      {[](VARIANT& v) { v.SetText(258, u"u258"); }, vtString, "String:\"u258\""},
  };
  // The point separator is set because the Double and Currency dumps above expect "0.5" and "1.5".
  UseSeparator(u'.');
  for (const auto& c : cases) {
    VARIANT ole;
    c.fill(ole);
    TQnVariant fresh(ole);
    EXPECT_EQ(fresh.varType, c.kind) << c.dump;
    EXPECT_EQ(U8(fresh.DumpToString()), c.dump);
    TQnVariant inPlace(u"old");
    inPlace.SetAsVariant(ole);
    EXPECT_EQ(inPlace.varType, c.kind) << c.dump;
  }
  // The null-interface case cannot show that the pointer is carried over, so a real interface is
  // checked by identity.
  VARIANT withIntf;
  withIntf.SetInterface(VT_DISPATCH, intf);
  EXPECT_EQ(TQnVariant(withIntf).vCOMObj.get(), intf.get());
}

// A refused code includes array and by-reference flags on an accepted base type. It raises
// ELVarConvertError carrying the numeric code, and the target keeps its kind and value.
TEST_F(VarTypes, FromVARIANTRefusesOtherCodes) {
  for (VARTYPE code : {VARTYPE(VT_UNKNOWN), VARTYPE(VT_ERROR), VARTYPE(VT_VARIANT), VARTYPE(14),
                       VARTYPE(VT_ARRAY | VT_UI1), VARTYPE(VT_BYREF | VT_I4), VARTYPE(0x101), VARTYPE(0xFFFF)}) {
    VARIANT ole;
    ole.vt = code;
    TQnVariant v(5);
    EXPECT_EQ(ErrorOf([&] { v.SetAsVariant(ole); }),
              "ELVarConvertError: Incompatible type in delphi variant to variant conversion: " + std::to_string(code));
    EXPECT_EQ(v.varType, vtInt32);  // unchanged
    EXPECT_EQ(v.vInt32, 5);
    ole.vt = VT_EMPTY;
  }
}

// SysDate and SysTime leave as plain VT_I4, and Extended leaves as VT_R8. Since FromVARIANT maps
// those codes to Int32 and Double, these kinds do not come back as themselves. A WordBool of 5
// becomes VARIANT_TRUE. Char leaves under the same code as String, and ANSIChar under the same
// code as ANSIString.
TEST_F(VarTypes, ToVARIANT) {
  auto intf = std::make_shared<Intf>();
  struct Case {
    TQnVariant v;
    VARTYPE code;
    std::function<bool(const VARIANT&)> holds;
  } cases[] = {
      {TQnVariant::Null(), VT_NULL, [](const VARIANT&) { return true; }},
      {TQnVariant(IInterfacePtr(intf)), VT_UNKNOWN, [&](const VARIANT& o) { return o.punkVal->get() == intf.get(); }},
      {TQnVariant(uint8_t{7}), VT_UI1, [](const VARIANT& o) { return o.bVal == 7; }},
      {TQnVariant(int16_t{-7}), VT_I2, [](const VARIANT& o) { return o.iVal == -7; }},
      {TQnVariant(uint16_t{65535}), VT_UI2, [](const VARIANT& o) { return o.uiVal == 65535; }},
      {TQnVariant(-9), VT_I4, [](const VARIANT& o) { return o.lVal == -9; }},
      {SysDate(738000), VT_I4, [](const VARIANT& o) { return o.lVal == 738000; }},
      {SysTime(450305000), VT_I4, [](const VARIANT& o) { return o.lVal == 450305000; }},
      {TQnVariant(4000000000u), VT_UI4, [](const VARIANT& o) { return o.ulVal == 4000000000u; }},
      {TQnVariant(0.25), VT_R8, [](const VARIANT& o) { return o.dblVal == 0.25; }},
      {TQnVariant(0.5L), VT_R8, [](const VARIANT& o) { return o.dblVal == 0.5; }},
      {TQnVariant(u'Ж'), 258, [](const VARIANT& o) { return *o.bstrVal == u"Ж"; }},
      {TQnVariant(u"str"), 258, [](const VARIANT& o) { return *o.bstrVal == u"str"; }},
      {TQnVariant(true), VT_BOOL, [](const VARIANT& o) { return o.boolVal == VARIANT_TRUE; }},
      {TQnVariant(false), VT_BOOL, [](const VARIANT& o) { return o.boolVal == VARIANT_FALSE; }},
      {WordBool(5), VT_BOOL, [](const VARIANT& o) { return o.boolVal == VARIANT_TRUE; }},
      {DateTime(1.5), VT_DATE, [](const VARIANT& o) { return o.date == 1.5; }},
      {TQnVariant(int64_t{-1}), VT_I8, [](const VARIANT& o) { return o.llVal == -1; }},
      {TQnVariant(uint64_t{1} << 63), VT_UI8, [](const VARIANT& o) { return o.ullVal == uint64_t{1} << 63; }},
      {Cur(-15000), VT_CY, [](const VARIANT& o) { return o.cyVal == -15000; }},
      {TQnVariant('z'), 256, [](const VARIANT& o) { return *o.strVal == "z"; }},
      {TQnVariant(std::string("ansi")), 256, [](const VARIANT& o) { return *o.strVal == "ansi"; }},
      {Bytes({1, 2, 3}), 8209, [](const VARIANT& o) { return *o.parray == std::vector<uint8_t>{1, 2, 3}; }},
  };
  for (const auto& c : cases) {
    const VARIANT ole = c.v.ToVariant();
    EXPECT_EQ(ole.vt, c.code) << U8(c.v.DumpToString());
    EXPECT_TRUE(c.holds(ole)) << U8(c.v.DumpToString());
    const VARIANT copy = ole;  // the record owns its content: a copy is independent
    EXPECT_EQ(copy.vt, c.code);
    EXPECT_TRUE(c.holds(copy)) << U8(c.v.DumpToString());
  }
  // Pointer, the raw Variant kind and Obj have no VARIANT form. The message ends with the value's
  // dump.
  for (const auto& v : {Ptr(0), Kind(vtVariant), Obj(nullptr)})
    EXPECT_EQ(ErrorOf([&] { v.ToVariant(); }),
              "ELVarConvertError: Incompatible type in variant to delphi variant conversion: " + U8(v.DumpToString()));
}

// The VARIANT record must be 24 bytes, with the type code at offset 0 and the 64-bit member llVal
// at byte 8.
TEST_F(VarTypes, VARIANTRecordLayout) {
  EXPECT_EQ(sizeof(VARIANT), 24u);
  EXPECT_EQ(offsetof(VARIANT, vt), 0u);
  VARIANT v;
  EXPECT_EQ(reinterpret_cast<char*>(&v.llVal) - reinterpret_cast<char*>(&v), 8);
}

}  // namespace

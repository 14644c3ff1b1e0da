// The variant's conversions to native types, its comparisons, EqualTI, GreaterThanNL and the
// text parsers.
#include <clocale>
#include <cmath>
#include <limits>

#include "VarTestUtil.h"

using namespace vartest;

namespace {

using VarConvert = VarSettingsTest;

// Edge values: the unsigned maximum and the signed minimum are where the widening, sign and
// overflow rules show.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The columns show each integer conversion taking the low bits of the two's-complement value,
// without a range check: int16 -2 gives byte 254, word 65534 and the UInt64 maximum minus 1;
// SysDate(738000), 0xB42D0, gives byte 0xD0 and word 0x42D0; 1 << 63 gives 0 in every narrow type
// and the Int64 minimum.
TEST_F(VarConvert, IntegerConversionsTakeLowBitsOfTheWidenedValue) {
  struct Case {
    TQnVariant v;
    uint8_t b;
    int16_t s;
    uint16_t w;
    int32_t i;
    uint32_t u;
    int64_t i64;
    uint64_t u64;
  } cases[] = {
      {TQnVariant(uint8_t{200}), 200, 200, 200, 200, 200, 200, 200},
      {TQnVariant(int16_t{-2}), 254, -2, 65534, -2, 4294967294u, -2, kU64Max - 1},
      {TQnVariant(uint16_t{65535}), 255, -1, 65535, 65535, 65535, 65535, 65535},
      {TQnVariant(-1), 255, -1, 65535, -1, 4294967295u, -1, kU64Max},
      {TQnVariant(0x12345678), 0x78, 0x5678, 0x5678, 0x12345678, 0x12345678, 0x12345678, 0x12345678},
      {TQnVariant(4294967295u), 255, -1, 65535, -1, 4294967295u, 4294967295, 4294967295},
      {TQnVariant(int64_t{-1}), 255, -1, 65535, -1, 4294967295u, -1, kU64Max},
      {TQnVariant(uint64_t{1} << 63), 0, 0, 0, 0, 0, kI64Min, uint64_t{1} << 63},
      {TQnVariant(kU64Max), 255, -1, 65535, -1, 4294967295u, -1, kU64Max},
      {SysDate(738000), 0xD0, 0x42D0, 0x42D0, 738000, 738000, 738000, 738000},
      {SysTime(-5), 251, -5, 65531, -5, 4294967291u, -5, kU64Max - 4},
  };
  for (const auto& c : cases) {
    // The dump names the failing case in each message.
    const std::string dump = U8(c.v.DumpToString());
    EXPECT_EQ(c.v.ToByte(), c.b) << dump;
    EXPECT_EQ(c.v.ToSmallint(), c.s) << dump;
    EXPECT_EQ(c.v.ToWord(), c.w) << dump;
    EXPECT_EQ(c.v.ToInt32(), c.i) << dump;
    EXPECT_EQ(c.v.ToUInt32(), c.u) << dump;
    EXPECT_EQ(c.v.ToInt64(), c.i64) << dump;
    EXPECT_EQ(c.v.ToUInt64(), c.u64) << dump;
  }
}

// The UInt64 maximum rounds up to 2^64 as a double but stays exact as an extended; Currency
// divides its count by 10000, so 12345 gives 1.2345; SysDate and SysTime give their plain numbers.
TEST_F(VarConvert, FloatingConversions) {
  struct Case {
    TQnVariant v;
    double d;
    long double e;
  } cases[] = {
      {TQnVariant(uint8_t{200}), 200.0, 200.0L},
      {TQnVariant(-7), -7.0, -7.0L},
      {TQnVariant(kU64Max), 18446744073709551616.0, 18446744073709551615.0L},
      {TQnVariant(kI64Min), -9223372036854775808.0, -9223372036854775808.0L},
      {SysDate(738000), 738000.0, 738000.0L},  // the day number, not a TDateTime
      {SysTime(5), 5.0, 5.0L},
      {TQnVariant(0.1), 0.1, static_cast<long double>(0.1)},
      {TQnVariant(0.1L), 0.1, static_cast<long double>(0.1)},
      {DateTime(1.25), 1.25, 1.25L},
      {Cur(12345), 1.2345, 12345.0L / 10000.0L},
      {Cur(kI64Min), -922337203685477.5808, static_cast<long double>(kI64Min) / 10000.0L},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.ToDouble(), c.d) << U8(c.v.DumpToString());
    EXPECT_EQ(c.v.ToExtended(), c.e) << U8(c.v.DumpToString());
  }
  // NaN is checked with isnan because EXPECT_EQ on NaN can never pass.
  EXPECT_TRUE(std::isnan(TQnVariant(kNaN).ToDouble()));
}

// ToCurrency scales by 10000 into an Int64 count: 2 gives 20000 and 922337203685477 gives
// 9223372036854770000, while 922337203685478 would pass the Int64 maximum and is refused. Doubles
// round half to even after scaling, 0.03125 to 312 and 0.09375 to 938; non-finite or too large
// doubles are refused, as are Booleans and strings.
TEST_F(VarConvert, CurrencyConversions) {
  struct Case {
    TQnVariant v;
    int64_t count;  // or the error when error is set
    const char* error;
  } cases[] = {
      {TQnVariant(2), 20000, nullptr},
      {TQnVariant(uint8_t{255}), 2550000, nullptr},
      {TQnVariant(int64_t{922337203685477}), 9223372036854770000, nullptr},
      {TQnVariant(int64_t{-922337203685477}), -9223372036854770000, nullptr},
      {SysDate(1), 10000, nullptr},
      {TQnVariant(2.5), 25000, nullptr},
      {TQnVariant(0.03125), 312, nullptr},   // 312.5: ties to even
      {TQnVariant(0.09375), 938, nullptr},   // 937.5
      {TQnVariant(-0.03125), -312, nullptr},
      {TQnVariant(1.23456), 12346, nullptr},
      {DateTime(1.5), 15000, nullptr},
      {Cur(kI64Min), kI64Min, nullptr},
      {TQnVariant(int64_t{922337203685478}), 0, "Int64:922337203685478"},
      {TQnVariant(kU64Max), 0, "UInt64:18446744073709551615"},
      {TQnVariant(kNaN), 0, "Double:NAN"},
      {TQnVariant(kInf), 0, "Double:INF"},
      {TQnVariant(1e300), 0, "Double:1E300"},
      {TQnVariant(-922337203685477.6), 0, "Double:-922337203685478"},
      {TQnVariant(true), 0, "Boolean:True"},
      {TQnVariant(u"1"), 0, "String:\"1\""},
  };
  for (const auto& c : cases) {
    if (c.error) {
      // The expected text is the exception's class, a colon, the fixed lead, then the refused
      // value's dump.
      EXPECT_EQ(ErrorOf([&] { c.v.ToCurrency(); }),
                std::string("ELVarConvertError: Incompatible type in variant to currency conversion: ") + c.error);
    } else {
      EXPECT_EQ(c.v.ToCurrency().Count, c.count) << U8(c.v.DumpToString());
    }
  }
}

// ANSI and wide characters convert both ways, with '?' for a wide character that has no one-byte
// form; ToBytes turns wide text into one byte per character but gives a narrow string's stored
// UTF-8 bytes unchanged.
TEST_F(VarConvert, CharacterBooleanPointerBytesAndDateTime) {
  EXPECT_EQ(TQnVariant(u'x').ToChar(), u'x');
  EXPECT_EQ(TQnVariant('a').ToChar(), u'a');
  EXPECT_EQ(TQnVariant('\xC0').ToChar(), u'\uFFFD');  // a lone byte that is no UTF-8 character
  EXPECT_EQ(TQnVariant('q').ToANSIChar(), 'q');
  EXPECT_EQ(TQnVariant(u'q').ToANSIChar(), 'q');
  EXPECT_EQ(TQnVariant(u'\u0416').ToANSIChar(), '?');
  EXPECT_TRUE(TQnVariant(true).ToBoolean());
  EXPECT_FALSE(TQnVariant(false).ToBoolean());
  EXPECT_TRUE(WordBool(2).ToBoolean());
  EXPECT_FALSE(WordBool(0).ToBoolean());
  korvel::signcore::TObject object;
  EXPECT_EQ(Ptr(0x1000).ToPointer(), reinterpret_cast<void*>(0x1000));
  EXPECT_EQ(Obj(&object).ToPointer(), &object);
  EXPECT_EQ(*TQnVariant(u"Жa").ToBytes(), (std::vector<uint8_t>{0xC6, 'a'}));
  EXPECT_EQ(*TQnVariant(std::string("Ж")).ToBytes(), (std::vector<uint8_t>{0xD0, 0x96}));
  TQnVariant bytes = Bytes({1, 2});
  EXPECT_EQ(bytes.ToBytes().get(), bytes.vBytes.get());  // the same array, shared
  // SysDate 693595 is DateTime 1.0 and SysTime 432000000 is half a day, so 864000000 units make a
  // day; SysDate 0 is refused with EConvertError, not the variant's own error.
  EXPECT_EQ(SysDate(693595).ToDateTime(), 1.0);
  EXPECT_EQ(SysTime(432000000).ToDateTime(), 0.5);
  EXPECT_EQ(DateTime(-3.75).ToDateTime(), -3.75);
  EXPECT_EQ(ErrorOf([] { SysDate(0).ToDateTime(); }), "EConvertError: Invalid SysDate value: 0");
}

TEST_F(VarConvert, RefusedConversions) {
  struct Case {
    std::function<void(const TQnVariant&)> convert;
    TQnVariant v;
    const char* lead;
  } cases[] = {
      {[](const TQnVariant& v) { v.ToByte(); }, TQnVariant(1.0), "to byte"},
      {[](const TQnVariant& v) { v.ToSmallint(); }, Cur(1), "to smallint"},
      {[](const TQnVariant& v) { v.ToWord(); }, TQnVariant(true), "to word"},
      {[](const TQnVariant& v) { v.ToInt32(); }, TQnVariant(u"1"), "to int32"},
      {[](const TQnVariant& v) { v.ToUInt32(); }, DateTime(1), "to uint32"},
      {[](const TQnVariant& v) { v.ToInt64(); }, TQnVariant(1.0), "to int64"},
      {[](const TQnVariant& v) { v.ToUInt64(); }, TQnVariant(u'1'), "to uint64"},
      {[](const TQnVariant& v) { v.ToDouble(); }, TQnVariant(u"1.5"), "to double"},
      {[](const TQnVariant& v) { v.ToDouble(); }, TQnVariant(true), "to double"},
      {[](const TQnVariant& v) { v.ToExtended(); }, TQnVariant::Null(), "to extended"},
      {[](const TQnVariant& v) { v.ToChar(); }, TQnVariant(u"a"), "to char"},
      {[](const TQnVariant& v) { v.ToANSIChar(); }, TQnVariant(std::string("a")), "to ansichar"},
      {[](const TQnVariant& v) { v.ToBoolean(); }, TQnVariant(1), "to boolean"},
      {[](const TQnVariant& v) { v.ToPointer(); }, TQnVariant(IInterfacePtr()), "to pointer"},
      {[](const TQnVariant& v) { v.ToBytes(); }, TQnVariant(1), "to Tbytes"},
      {[](const TQnVariant& v) { v.ToBytes(); }, TQnVariant(u'a'), "to Tbytes"},
      {[](const TQnVariant& v) { v.ToDateTime(); }, TQnVariant(1.0), "to datetime"},
  };
  for (const auto& c : cases) {
    const std::string expected = std::string("ELVarConvertError: Incompatible type in variant ") + c.lead +
                                 " conversion: " + U8(c.v.DumpToString());
    EXPECT_EQ(ErrorOf([&] { c.convert(c.v); }), expected);
  }
  // One message spelled out in full shows the dump of 1.0 as "Double:1".
  EXPECT_EQ(ErrorOf([] { TQnVariant(1.0).ToInt64(); }),
            "ELVarConvertError: Incompatible type in variant to int64 conversion: Double:1");
}

// ---- Comparisons ----

enum TCmpOp { Eq, Ne, Gt, Ge, Lt, Le };

// Runs one operator and returns "T" or "F", or the error text when it throws, so results and
// refusals share one expected column.
std::string Compare(const TQnVariant& a, TCmpOp op, const TQnVariant& b) {
  std::string out;
  const std::string error = ErrorOf([&] {
    bool r = false;
    switch (op) {
      case Eq: r = a == b; break;
      case Ne: r = a != b; break;
      case Gt: r = a > b; break;
      case Ge: r = a >= b; break;
      case Lt: r = a < b; break;
      case Le: r = a <= b; break;
    }
    out = r ? "T" : "F";
  });
  // An empty error means the operator returned, so its T or F stands.
  return error.empty() ? out : error;
}

TEST_F(VarConvert, Comparisons) {
  // The object's address is wrapped both as an object and as a plain pointer; the cases expect
  // these to compare equal either way round.
  korvel::signcore::TObject object;
  // Two separate interface objects: interface variants compare by object, so intf1 equals itself
  // but not intf2 or the nil pointer.
  auto intf1 = std::make_shared<IInterface>();
  auto intf2 = std::make_shared<IInterface>();
  TQnVariant bool2 = TQnVariant(true);
  // A Boolean whose byte is 2 rather than the byte true stores; it tells a byte comparison apart
  // from a truth comparison in the cases below.
  bool2.vBoolean = 2;
  // Null equals only Null and refuses ordering; numbers compare by mathematical value across
  // signedness and width, so Int32 -1 is below UInt32 0 and unequal to the UInt64 maximum despite
  // the same bits; Currency compares by its scaled value, 15000 equal to 1.5; SysDate and SysTime
  // meet DateTime through ToDateTime, so SysDate 0 throws EConvertError; texts compare by UTF-16
  // code units, so "B" is below "a" and U+FFFF above a character outside the basic plane; byte
  // arrays and pointers allow only equality.
  struct Case {
    TQnVariant a;
    TCmpOp op;
    TQnVariant b;
    std::string expected;
  } cases[] = {
      // Empty values.
      {TQnVariant::Null(), Eq, Bytes({}), "F"},
      {TQnVariant::Null(), Eq, TQnVariant::Null(), "T"},
      {TQnVariant::Null(), Ne, TQnVariant::Null(), "F"},
      {TQnVariant(true), Eq, TQnVariant::Null(), "F"},
      {TQnVariant(true), Ne, TQnVariant::Null(), "T"},
      {TQnVariant::Null(), Eq, Kind(vtVariant), "F"},
      {TQnVariant::Null(), Lt, TQnVariant(1),
       "ELVarConvertError: Incompatible type in variant lesser comparision: None and Int32:1"},
      {TQnVariant(1), Gt, TQnVariant::Null(),
       "ELVarConvertError: Incompatible type in variant greater comparision: Int32:1 and None"},
      {Kind(vtVariant), Eq, TQnVariant::Null(),
       "ELVarConvertError: Incompatible type in variant equality comparision: Variant:? and None"},
      // Numbers by their mathematical values.
      {TQnVariant(-1), Lt, TQnVariant(0u), "T"},
      {TQnVariant(-1), Eq, TQnVariant(kU64Max), "F"},
      {TQnVariant(int64_t{-1}), Lt, TQnVariant(uint64_t{0}), "T"},
      {TQnVariant(kU64Max), Gt, TQnVariant(int64_t{-1}), "T"},
      {TQnVariant(uint64_t{1} << 63), Gt, TQnVariant(kI64Max), "T"},
      {TQnVariant(uint8_t{255}), Eq, TQnVariant(int16_t{255}), "T"},
      {TQnVariant(uint16_t{65535}), Ne, TQnVariant(int16_t{-1}), "T"},
      {SysDate(-1), Gt, TQnVariant(5u), "F"},
      {TQnVariant(-1), Gt, TQnVariant(5u), "F"},
      {Cur(15000), Eq, TQnVariant(1.5), "T"},
      {Cur(20000), Eq, TQnVariant(2), "T"},
      {TQnVariant(2), Gt, Cur(15000), "T"},
      {Cur(15000), Lt, TQnVariant(1.6), "T"},
      {Cur(kI64Max), Lt, TQnVariant(kU64Max), "T"},
      {TQnVariant(kU64Max), Gt, Cur(kI64Max), "T"},
      {TQnVariant(3), Ge, TQnVariant(3.0), "T"},
      {TQnVariant(kU64Max), Lt, TQnVariant(18446744073709551616.0), "T"},  // extended precision
      {TQnVariant(kI64Max), Lt, TQnVariant(9223372036854775808.0), "T"},
      {TQnVariant(0.5L), Eq, TQnVariant(0.5), "T"},
      {TQnVariant(kNaN), Eq, TQnVariant(kNaN), "F"},
      {TQnVariant(kNaN), Ne, TQnVariant(kNaN), "T"},
      {TQnVariant(kNaN), Lt, TQnVariant(1), "F"},
      {TQnVariant(kNaN), Ge, TQnVariant(1), "F"},
      {TQnVariant(-kInf), Lt, TQnVariant(kI64Min), "T"},
      // SysDate and SysTime.
      {TQnVariant(5), Eq, SysDate(5), "T"},
      {SysDate(5), Le, TQnVariant(uint8_t{5}), "T"},
      {SysDate(693595), Eq, DateTime(1.0), "T"},
      {DateTime(2.0), Le, SysDate(693596), "T"},
      {SysTime(432000000), Eq, DateTime(0.5), "T"},
      {DateTime(0.5), Gt, SysTime(0), "T"},
      {SysTime(7), Eq, SysTime(7), "T"},
      {SysDate(0), Eq, DateTime(1.0), "EConvertError: Invalid SysDate value: 0"},
      {SysDate(5), Eq, SysTime(5),
       "ELVarConvertError: Incompatible type in variant equality comparision: SysDate:<05.01.0001> and "
       "SysTime:<00:00:00.0005>"},
      {SysDate(1), Eq, Cur(10000),
       "ELVarConvertError: Incompatible type in variant equality comparision: SysDate:<01.01.0001> and Currency:1"},
      {Cur(10000), Ne, SysDate(1),
       "ELVarConvertError: Incompatible type in variant not equality comparision: Currency:1 and "
       "SysDate:<01.01.0001>"},
      {DateTime(1.0), Eq, TQnVariant(1.0),
       "ELVarConvertError: Incompatible type in variant equality comparision: DateTime:<31.12.1899> and Double:1"},
      {DateTime(1.0), Eq, TQnVariant(1),
       "ELVarConvertError: Incompatible type in variant equality comparision: DateTime:<31.12.1899> and Int32:1"},
      // Texts by ordinal code order.
      {TQnVariant(u"abc"), Eq, TQnVariant(std::string("abc")), "T"},
      {TQnVariant(u"a"), Lt, TQnVariant(u"ab"), "T"},
      {TQnVariant(u"B"), Lt, TQnVariant(u"a"), "T"},
      {TQnVariant(u"a"), Ne, TQnVariant(u"A"), "T"},
      {TQnVariant(u"\u00E9"), Eq, TQnVariant(std::string("\u00E9")), "T"},
      {TQnVariant(std::string("\x80")), Gt, TQnVariant(std::string("a")), "T"},
      {TQnVariant('a'), Lt, TQnVariant(std::string("ab")), "T"},
      {TQnVariant(u'a'), Eq, TQnVariant(u"a"), "T"},
      {TQnVariant(u'b'), Ge, TQnVariant('a'), "T"},
      {TQnVariant(u"\uFFFF"), Gt, TQnVariant(u"\U0001F600"), "T"},
      {TQnVariant(u""), Lt, TQnVariant(u"\u0001"), "T"},
      {TQnVariant(u"1"), Eq, TQnVariant(1),
       "ELVarConvertError: Incompatible type in variant equality comparision: String:\"1\" and Int32:1"},
      // Booleans.
      {TQnVariant(true), Eq, WordBool(-1), "T"},
      {bool2, Eq, TQnVariant(true), "F"},  // two Booleans: the stored bytes
      {bool2, Eq, WordBool(-1), "T"},       // a WordBool: truth values
      {WordBool(0), Eq, TQnVariant(false), "T"},
      {TQnVariant(true), Eq, TQnVariant(1),
       "ELVarConvertError: Incompatible type in variant equality comparision: Boolean:True and Int32:1"},
      {TQnVariant(true), Ne, TQnVariant(1),
       "ELVarConvertError: Incompatible type in variant not equality comparision: Boolean:True and Int32:1"},
      {TQnVariant(true), Gt, TQnVariant(false),
       "ELVarConvertError: Incompatible type in variant greater comparision: Boolean:True and Boolean:False"},
      // References.
      {TQnVariant(IInterfacePtr()), Eq, Ptr(0), "T"},
      {Ptr(0), Eq, TQnVariant(IInterfacePtr()), "T"},
      {TQnVariant(IInterfacePtr(intf1)), Eq, Ptr(0), "F"},
      {TQnVariant(IInterfacePtr(intf1)), Eq, TQnVariant(IInterfacePtr(intf1)), "T"},
      {TQnVariant(IInterfacePtr(intf1)), Eq, TQnVariant(IInterfacePtr(intf2)), "F"},
      {TQnVariant(IInterfacePtr()), Eq, Ptr(0x1000),
       "ELVarConvertError: Incompatible type in variant equality comparision: COMObj:nil and "
       "Pointer:$0000000000001000"},
      {Ptr(0x1000), Ne, TQnVariant(IInterfacePtr()),
       "ELVarConvertError: Incompatible type in variant not equality comparision: Pointer:$0000000000001000 and "
       "COMObj:nil"},
      {Ptr(0x1000), Eq, Ptr(0x1000), "T"},
      {Ptr(0x1000), Eq, Ptr(0x2000), "F"},
      {Obj(&object), Eq, TQnVariant(static_cast<void*>(&object)), "T"},
      {TQnVariant(static_cast<void*>(&object)), Eq, Obj(&object), "T"},
      {Obj(nullptr), Eq, Obj(nullptr), "T"},
      {Ptr(0x1000), Lt, Ptr(0x2000),
       "ELVarConvertError: Incompatible type in variant lesser comparision: Pointer:$0000000000001000 and "
       "Pointer:$0000000000002000"},
      {Obj(nullptr), Eq, TQnVariant(IInterfacePtr()),
       "ELVarConvertError: Incompatible type in variant equality comparision: Obj:nil and COMObj:nil"},
      // Byte arrays.
      {Bytes({1, 2}), Eq, Bytes({1, 2}), "T"},
      {Bytes({1, 2}), Eq, Bytes({1, 3}), "F"},
      {Bytes({1}), Eq, Bytes({1, 0}), "F"},
      {Bytes({}), Eq, TQnVariant(TVarBytes()), "T"},
      {Bytes({1}), Le, Bytes({1}),
       "ELVarConvertError: Incompatible type in variant lesser equal comparision: Bytes[1] and Bytes[1]"},
      {Bytes({1}), Ge, Bytes({1}),
       "ELVarConvertError: Incompatible type in variant greater equal comparision: Bytes[1] and Bytes[1]"},
      {Bytes({1}), Eq, TQnVariant(std::string("\x01")),
       "ELVarConvertError: Incompatible type in variant equality comparision: Bytes[1] and ANSIString:\"\x01\""},
  };
  // The failure message prints both dumps and the operator's number in TCmpOp.
  for (const auto& c : cases)
    EXPECT_EQ(Compare(c.a, c.op, c.b), c.expected)
        << U8(c.a.DumpToString()) << " op " << c.op << " " << U8(c.b.DumpToString());
}

// The operands keep their kinds and text after a mixed wide and ANSI comparison, so no conversion
// is written back.
TEST_F(VarConvert, ComparisonsDoNotChangeTheOperands) {
  TQnVariant a(u"abc"), b(std::string("abd"));
  EXPECT_TRUE(a < b);
  EXPECT_EQ(a.varType, vtString);
  EXPECT_EQ(b.varType, vtANSIString);
  EXPECT_EQ(b.vANSIString, "abd");
}

// EqualTI parses the text side into the other side's kind with the _StrTo parsers, whichever side
// holds the text, then compares: "42" equals Word 42 both ways, "true" equals a WordBool, " $FF"
// equals Byte 255. A text the parser refuses raises that parser's error; a parsed Double against a
// DateTime is refused as with ==; text against Null is false in both orders; a pointer against
// text is refused with the text dumped first either way.
TEST_F(VarConvert, EqualTI) {
  struct Case {
    TQnVariant self;
    TQnVariant arg;
    std::string expected;
  } cases[] = {
      {TQnVariant(u"42"), TQnVariant(uint16_t{42}), "T"},
      {TQnVariant(uint16_t{42}), TQnVariant(u"42"), "T"},
      {TQnVariant(u"43"), TQnVariant(42), "F"},
      {TQnVariant(u"42.0"), TQnVariant(42), "ELVarConvertError: (113972) Error converting _StrToInt64. Val: 42.0"},
      {TQnVariant(u"true"), WordBool(-1), "T"},
      {TQnVariant(false), TQnVariant(std::string("FALSE")), "T"},
      {TQnVariant(u"yes"), TQnVariant(true), "ELVarConvertError: (984587) Error converting _StrToDouble. Val: yes"},
      {TQnVariant(u"1.5"), DateTime(1.0),
       "ELVarConvertError: Incompatible type in variant equality comparision: Double:1,5 and DateTime:<31.12.1899>"},
      {TQnVariant(u"1.5"), Cur(15000), "T"},
      {TQnVariant(u"1.5"), TQnVariant(1.5L), "T"},
      {TQnVariant(u"1,5"), TQnVariant(1.5),
       "ELVarConvertError: (733168) Error converting _StrToDouble. Val: 1,5"},
      {TQnVariant(u"18446744073709551615"), TQnVariant(kU64Max), "T"},
      {TQnVariant(u"-1"), TQnVariant(kU64Max), "ELVarConvertError: (436323) Error converting _StrToUInt64. Val: -1"},
      {TQnVariant(std::string(" $FF")), TQnVariant(uint8_t{255}), "T"},
      {TQnVariant(u'7'), TQnVariant(int64_t{7}), "T"},
      {TQnVariant(u"5"), SysDate(5), "T"},
      {TQnVariant(u"-9223372036854775808"), TQnVariant(kI64Min), "T"},
      {TQnVariant(u"abc"), TQnVariant(u"abc"), "T"},
      {TQnVariant(u"abc"), TQnVariant(std::string("abd")), "F"},
      {TQnVariant(5), TQnVariant(int64_t{5}), "T"},
      {TQnVariant(u"5"), TQnVariant::Null(), "F"},
      {TQnVariant::Null(), TQnVariant(u"5"), "F"},
      {TQnVariant(u"x"), Ptr(0),
       "ELVarConvertError: Incompatible type in variant equality comparision: String:\"x\" and Pointer:nil"},
      {Ptr(0), TQnVariant(u"x"),
       "ELVarConvertError: Incompatible type in variant equality comparision: String:\"x\" and Pointer:nil"},
  };
  // A comma separator changes how the parsed 1.5 is dumped in an error, "Double:1,5", yet the
  // parser still refuses "1,5".
  UseSeparator(u',');
  for (const auto& c : cases) {
    std::string out;
    // out is set only when EqualTI returns, so a throw leaves the error text to compare.
    const std::string error = ErrorOf([&] { out = c.self.EqualTI(c.arg) ? "T" : "F"; });
    EXPECT_EQ(error.empty() ? out : error, c.expected)
        << U8(c.self.DumpToString()) << " EqualTI " << U8(c.arg.DumpToString());
  }
}

// Null ranks below the values tried here, so they are greater than Null and Null is not greater
// than them, nor than Null; two non-null values fall back to >, which still compares -1 and 1u by
// value and refuses Booleans.
TEST_F(VarConvert, GreaterThanNL) {
  EXPECT_TRUE(TQnVariant(0).GreaterThanNL(TQnVariant::Null()));
  EXPECT_FALSE(TQnVariant::Null().GreaterThanNL(TQnVariant(0)));
  EXPECT_FALSE(TQnVariant::Null().GreaterThanNL(TQnVariant::Null()));
  EXPECT_TRUE(TQnVariant(true).GreaterThanNL(TQnVariant::Null()));
  EXPECT_TRUE(TQnVariant(2).GreaterThanNL(TQnVariant(1u)));
  EXPECT_FALSE(TQnVariant(-1).GreaterThanNL(TQnVariant(1u)));
  EXPECT_EQ(ErrorOf([] { TQnVariant(true).GreaterThanNL(TQnVariant(false)); }),
            "ELVarConvertError: Incompatible type in variant greater comparision: Boolean:True and Boolean:False");
}

// ---- Parsers ----

TEST_F(VarConvert, StrToInt64) {
  // _StrToInt64 takes optional spaces (not tabs), one sign, then decimal digits or hex after $, x
  // or 0x, with nothing after; decimal text must fit the signed range, while 16 hex digits are
  // taken as the 64-bit pattern, so 0XFFFFFFFFFFFFFFFF gives -1 and a 17th digit is refused.
  struct Case {
    const char16_t* text;
    int64_t value;
    bool ok;
  } cases[] = {
      {u"0", 0, true},
      {u"-9223372036854775808", kI64Min, true},
      {u"9223372036854775807", kI64Max, true},
      {u"  +12", 12, true},
      {u"-0", 0, true},
      {u"$FF", 255, true},
      {u"-$10", -16, true},
      {u"x1f", 31, true},
      {u"X1F", 31, true},
      {u"0x7fffffffffffffff", kI64Max, true},
      {u"0XFFFFFFFFFFFFFFFF", -1, true},
      {u"9223372036854775808", 0, false},
      {u"-9223372036854775809", 0, false},
      {u"$10000000000000000", 0, false},
      {u"", 0, false},
      {u" ", 0, false},
      {u"+", 0, false},
      {u"-", 0, false},
      {u"12a", 0, false},
      {u"1 ", 0, false},
      {u"--1", 0, false},
      {u"+-1", 0, false},
      {u"0x", 0, false},
      {u"$", 0, false},
      {u"1e3", 0, false},
      {u"1.0", 0, false},
      {u"\t1", 0, false},
      {u"\u0661", 0, false},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    const std::string error = ErrorOf([&] { v = TQnVariant::_StrToInt64(c.text); });
    // The value is checked only for accepted texts; for the rest the error must carry the text
    // unchanged.
    if (c.ok) {
      EXPECT_EQ(error, "") << U8(c.text);
      EXPECT_EQ(v, c.value) << U8(c.text);
    } else {
      EXPECT_EQ(error, "ELVarConvertError: (113972) Error converting _StrToInt64. Val: " + U8(c.text));
    }
  }
}

// The unsigned parser takes the same forms, refuses a minus and anything past 2^64 - 1, and takes
// x only as a prefix, so "1x2" fails.
TEST_F(VarConvert, StrToUInt64) {
  EXPECT_EQ(TQnVariant::_StrToUInt64(u"18446744073709551615"), kU64Max);
  EXPECT_EQ(TQnVariant::_StrToUInt64(u"  +$ff"), 255u);
  EXPECT_EQ(TQnVariant::_StrToUInt64(u"0x1F"), 31u);
  for (const char16_t* bad : {u"18446744073709551616", u"-1", u"", u"+", u"0x", u"12x", u"1x2"})
    EXPECT_EQ(ErrorOf([&] { TQnVariant::_StrToUInt64(bad); }),
              "ELVarConvertError: (436323) Error converting _StrToUInt64. Val: " + U8(bad));
}

// _StrToDouble wants digits on at least one side of the '.', an exponent with digits, and nothing
// around the number but leading spaces; names, hex floats and commas are refused. Results past the
// largest double are refused, 0.00000000001e+320 included since it is 1e309, while tiny ones
// become a subnormal or 0; long mantissas and the boundary values must come out exactly as the
// compiler reads the same literals.
TEST_F(VarConvert, StrToDouble) {
  struct Case {
    const char16_t* text;
    double value;
    bool ok;
  } cases[] = {
      {u"1.5", 1.5, true},
      {u"  -2.5e3", -2500.0, true},
      {u"+1E-2", 0.01, true},
      {u".5", 0.5, true},
      {u"5.", 5.0, true},
      {u"0.1", 0.1, true},
      {u"007", 7.0, true},
      {u"1e308", 1e308, true},
      {u"1.7976931348623157e308", 1.7976931348623157e308, true},
      {u"2.2250738585072011e-308", 2.2250738585072011e-308, true},
      {u"4.9e-324", 4.9e-324, true},
      {u"1e-400", 0.0, true},
      {u"0.0001e5", 10.0, true},
      {u"0.00000000001e+320", 0, false},  // 1e309: too large
      {u"123456789012345678901234567890", 123456789012345678901234567890.0, true},
      {u"1e309", 0, false},
      {u"1000e306", 0, false},
      {u"1,5", 0, false},
      {u"inf", 0, false},
      {u"INF", 0, false},
      {u"nan", 0, false},
      {u"0x1p3", 0, false},
      {u"1e", 0, false},
      {u"1e+", 0, false},
      {u"", 0, false},
      {u".", 0, false},
      {u"-", 0, false},
      {u"1.5 ", 0, false},
      {u"\t1", 0, false},
      {u"1.2.3", 0, false},
      {u"e5", 0, false},
  };
  for (const auto& c : cases) {
    // v starts at -1 so an accepted text that left it unset would show.
    double v = -1;
    const std::string error = ErrorOf([&] { v = TQnVariant::_StrToDouble(c.text); });
    if (c.ok) {
      EXPECT_EQ(error, "") << U8(c.text);
      EXPECT_EQ(v, c.value) << U8(c.text);
    } else {
      EXPECT_EQ(error, "ELVarConvertError: (733168) Error converting _StrToDouble. Val: " + U8(c.text));
    }
  }
  // -0.0 equals 0.0 under EXPECT_EQ, so the kept minus sign is checked with signbit.
  EXPECT_TRUE(std::signbit(TQnVariant::_StrToDouble(u"-0.0")));
}

// true and false are accepted in any letter case; spaces, digits, other words or extra letters are
// refused.
TEST_F(VarConvert, StrToBool) {
  EXPECT_TRUE(TQnVariant::_StrToBool(u"true"));
  EXPECT_TRUE(TQnVariant::_StrToBool(u"tRuE"));
  EXPECT_FALSE(TQnVariant::_StrToBool(u"FALSE"));
  EXPECT_FALSE(TQnVariant::_StrToBool(u"False"));
  for (const char16_t* bad : {u" true", u"1", u"", u"yes", u"truee"})
    EXPECT_EQ(ErrorOf([&] { TQnVariant::_StrToBool(bad); }),
              "ELVarConvertError: (984587) Error converting _StrToDouble. Val: " + U8(bad));
}

TEST_F(VarConvert, ParsersIgnoreTheProcessLocale) {
  // Whatever the process locale, "." is the one decimal point.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied into a string because the pointer setlocale returns may be overwritten by the next
  // setlocale call.
  const std::string saved = previous ? previous : "C";
  // Tries the second comma locale only when the first is not installed; with neither, the checks
  // run under the current locale.
  const bool switched = std::setlocale(LC_NUMERIC, "ru_RU.UTF-8") != nullptr ||
                        std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  // Under a comma locale "." must still parse and "," must still fail.
  EXPECT_EQ(TQnVariant::_StrToDouble(u"1.25"), 1.25);
  EXPECT_FALSE(ErrorOf([] { TQnVariant::_StrToDouble(u"1,25"); }).empty());
  UseSeparator(u'.');
  // Formatting follows UseSeparator, not the process locale.
  EXPECT_EQ(U8(TQnVariant(1.25).ToString()), "1.25");
  // Restores the saved locale so later tests run under it again.
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!switched) GTEST_LOG_(INFO) << "no comma locale installed; checked under the current one";
}

}  // namespace

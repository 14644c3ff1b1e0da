// The variant's arithmetic, bitwise, logical and unary operators: result kinds by the operator
// tables, values reduced to the result's width, Currency rounding, calendar arithmetic, text
// joins, Boolean rules and the messages of refused operands.
#include <limits>

#include "VarTestUtil.h"

using namespace vartest;

namespace {

// These limits drive the wraparound cases: UInt64 max plus Byte 1 gives UInt64:0, Int64 min minus
// 1 gives Int64 max, Int32 min divided by -1 stays Int32 min, and kInf plus -kInf gives
// Double:NAN.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
const double kInf = std::numeric_limits<double>::infinity();

// Names the nine binary operators that Apply dispatches on. Check prints the numeric value in
// failure messages, so the order of the enumerators sets what is shown: Add is 0 and Xor is 8.
enum TOp { Add, Sub, Mul, Div, IDiv, Mod, And, Or, Xor };

// Maps each TOp to the variant operator under test. Every case uses the overloaded C++ operator
// except integer division, which goes through the static op_IntDivide because / on variants is
// real division.
TQnVariant Apply(const TQnVariant& a, TOp op, const TQnVariant& b) {
  switch (op) {
    case Add: return a + b;
    case Sub: return a - b;
    case Mul: return a * b;
    case Div: return a / b;
    // 7 IDiv 2 gives Int32:3, while 3 Div 2 gives Double:1.5, so the two operators cannot share
    // the / overload.
    case IDiv: return TQnVariant::op_IntDivide(a, b);
    case Mod: return a % b;
    case And: return a & b;
    case Or: return a | b;
    case Xor: return a ^ b;
  }
  // Reached only if op holds a value outside the enumerators; a default-constructed variant is
  // returned instead of falling off the function.
  return TQnVariant();
}

// The result's dump ("Kind:value") or the error's "ClassName: message".
std::string Outcome(const std::function<TQnVariant()>& fn) {
  // out is assigned only after fn returns, so a throwing call leaves it empty. An empty error
  // string is read as a normal return, and only then is the dump reported.
  std::string out;
  // Both fn and DumpToString run inside the lambda, so a throw from the operator or from the dump
  // is caught by ErrorOf alike.
  const std::string error = ErrorOf([&] { out = U8(fn().DumpToString()); });
  return error.empty() ? out : error;
}

// Each test runs VarSettingsTest's setup, then sets the separator to '.'. The expected strings
// below are written with '.' wherever a separator appears, as in Currency:2.5, Double:0.75 and
// 05.01.0001.
class VarOperators : public VarSettingsTest {
 protected:
  void SetUp() override {
    VarSettingsTest::SetUp();
    UseSeparator(u'.');
  }
};

// One binary case: left operand, operator, right operand and the expected Outcome text. That text
// is either the result's "Kind:value" dump or the refused operation's error line.
struct BinaryCase {
  TQnVariant a;
  TOp op;
  TQnVariant b;
  std::string expected;
};

// Every case is checked with EXPECT_EQ, so one failing case does not stop the rest. A failure
// message shows both operand dumps and the operator's enumerator number.
void Check(const std::vector<BinaryCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(Outcome([&] { return Apply(c.a, c.op, c.b); }), c.expected)
        << U8(c.a.DumpToString()) << " op " << c.op << " " << U8(c.b.DumpToString());
}

// Shared Byte operands. 200 + 100 gives Byte:44 because 300 is reduced to one byte (300 - 256).
// 200 - 100 gives Smallint:100 and 200 * 200 gives Word:40000, so the operator, not only the
// operand kinds, picks the result kind.
const TQnVariant kB200(uint8_t{200}), kB100(uint8_t{100});

// Result kinds depend on operand order: Smallint -1 + UInt64 5 gives UInt64:4, but UInt64 5 +
// Smallint -1 gives Int64:4. Int32 2147483647 + 1 wraps to -2147483648. Cur counts units of
// 0.0001, so Cur(15000) is 1.5. Currency max plus Cur(1) is refused rather than wrapped, yet
// Currency min plus max gives -0.0001.
TEST_F(VarOperators, Addition) {
  // SysDate plus an integer gives Int32, with the integer reduced to 32 bits: adding 2^32 adds 0
  // and leaves 5. DateTime adds days on the right only: 1.5 + (-2) is -0.5, printed as 30.12.1899
  // 12:00:00. Text joins give String if either side is wide and ANSIString only when both are
  // narrow. Null and Boolean operands are refused.
  Check({
      {kB200, Add, kB100, "Byte:44"},
      {TQnVariant(int16_t{-1}), Add, TQnVariant(uint64_t{5}), "UInt64:4"},
      {TQnVariant(uint64_t{5}), Add, TQnVariant(int16_t{-1}), "Int64:4"},
      {TQnVariant(int16_t{-1}), Add, TQnVariant(4294967295u), "Int64:4294967294"},
      {TQnVariant(4294967295u), Add, TQnVariant(1), "Int64:4294967296"},
      {TQnVariant(4294967295u), Add, TQnVariant(1u), "UInt32:0"},
      {TQnVariant(2147483647), Add, TQnVariant(1), "Int32:-2147483648"},
      {TQnVariant(uint16_t{65535}), Add, TQnVariant(int16_t{1}), "Int32:65536"},
      {TQnVariant(uint16_t{65535}), Add, TQnVariant(uint16_t{1}), "Word:0"},
      {TQnVariant(int64_t{-1}), Add, TQnVariant(kU64Max), "Int64:-2"},
      {TQnVariant(kU64Max), Add, TQnVariant(kU64Max), "UInt64:18446744073709551614"},
      {TQnVariant(kU64Max), Add, TQnVariant(uint8_t{1}), "UInt64:0"},
      {TQnVariant(uint8_t{1}), Add, Cur(15000), "Currency:2.5"},
      {TQnVariant(kU64Max), Add, Cur(0), "ELVarConvertError: Incompatible type in variant add operator: "
                                         "UInt64:18446744073709551615 and Currency:0"},
      {Cur(kI64Max), Add, Cur(1), "ELVarConvertError: Incompatible type in variant add operator: "
                                  "Currency:922337203685477.5807 and Currency:0.0001"},
      {Cur(kI64Min), Add, Cur(kI64Max), "Currency:-0.0001"},
      {TQnVariant(1.5), Add, TQnVariant(1.0L), "Extended:2.5"},
      {TQnVariant(1.0L), Add, Cur(15000), "Extended:2.5"},
      {TQnVariant(0.5), Add, Cur(2500), "Double:0.75"},
      {TQnVariant(kU64Max), Add, TQnVariant(0.0), "Double:1.84467440737096E19"},
      {TQnVariant(kInf), Add, TQnVariant(-kInf), "Double:NAN"},
      {SysDate(738000), Add, TQnVariant(1), "Int32:738001"},
      {SysDate(5), Add, TQnVariant(uint64_t{1} << 32), "Int32:5"},
      {TQnVariant(int64_t{1}), Add, SysDate(5), "Int32:6"},
      {SysDate(2147483647), Add, TQnVariant(1), "Int32:-2147483648"},
      {SysDate(5), Add, TQnVariant(1.0), "ELVarConvertError: Incompatible type in variant add operator: "
                                         "SysDate:<05.01.0001> and Double:1"},
      {TQnVariant(1.0), Add, SysDate(5), "ELVarConvertError: Incompatible type in variant add operator: "
                                         "Double:1 and SysDate:<05.01.0001>"},
      {SysDate(5), Add, SysDate(5), "ELVarConvertError: Incompatible type in variant add operator: "
                                    "SysDate:<05.01.0001> and SysDate:<05.01.0001>"},
      {Cur(1), Add, SysDate(5), "ELVarConvertError: Incompatible type in variant add operator: "
                                "Currency:0.0001 and SysDate:<05.01.0001>"},
      {SysTime(1), Add, TQnVariant(1), "ELVarConvertError: Incompatible type in variant add operator: "
                                       "SysTime:<00:00:00.0001> and Int32:1"},
      {DateTime(1.0), Add, TQnVariant(uint8_t{2}), "DateTime:<02.01.1900>"},
      {DateTime(1.5), Add, TQnVariant(kU64Max), "DateTime:<1.84467440737096E19>"},
      {DateTime(1.5), Add, TQnVariant(-2), "DateTime:<30.12.1899 12:00:00>"},  // -0.5
      {TQnVariant(uint8_t{2}), Add, DateTime(1.0), "ELVarConvertError: Incompatible type in variant add operator: "
                                                   "Byte:2 and DateTime:<31.12.1899>"},
      {DateTime(1.0), Add, DateTime(1.0), "ELVarConvertError: Incompatible type in variant add operator: "
                                          "DateTime:<31.12.1899> and DateTime:<31.12.1899>"},
      {DateTime(1.0), Add, TQnVariant(1.0), "ELVarConvertError: Incompatible type in variant add operator: "
                                            "DateTime:<31.12.1899> and Double:1"},
      {TQnVariant(u"a"), Add, TQnVariant('b'), "String:\"ab\""},
      {TQnVariant('a'), Add, TQnVariant('b'), "ANSIString:\"ab\""},
      {TQnVariant(u'a'), Add, TQnVariant(u'b'), "String:\"ab\""},
      {TQnVariant(std::string("Ж")), Add, TQnVariant(std::string("x")), "ANSIString:\"Жx\""},
      {TQnVariant(std::string("Ж")), Add, TQnVariant(u'ы'), "String:\"Жы\""},
      {TQnVariant(u"a"), Add, TQnVariant(1), "ELVarConvertError: Incompatible type in variant add operator: "
                                             "String:\"a\" and Int32:1"},
      {TQnVariant(1), Add, TQnVariant(true), "ELVarConvertError: Incompatible type in variant add operator: "
                                             "Int32:1 and Boolean:True"},
      {TQnVariant::Null(), Add, TQnVariant(1), "ELVarConvertError: Incompatible type in variant add operator: "
                                               "None and Int32:1"},
  });
  // The dump shows only the date, so the stored day count is checked directly: 1.0 plus Byte 2
  // must give exactly 3.0.
  EXPECT_EQ((DateTime(1.0) + TQnVariant(uint8_t{2})).vDateTime, 3.0);
}

// Byte minus Byte widens to Smallint so 100 - 200 keeps its sign. Word 0 - Word 1 gives Int32:-1
// and UInt32 0 - 1 gives Int64:-1. Word 3 - UInt64 5 wraps in UInt64 to 2^64 - 2. Byte 5 - UInt64
// 3 gives Int64, while Word 5 - UInt64 3 gives UInt64.
TEST_F(VarOperators, Subtraction) {
  // SysDate minus SysDate gives an Int32 day count (738001 - 738000 = 1). In SysDate - UInt64 max,
  // the right side reduced to 32 bits is -1, so 5 - (-1) = 6. Cur(10000) - UInt64 1 is 1 - 1 =
  // Currency:0. DateTime minus DateTime is refused, unlike SysDate.
  Check({
      {kB200, Sub, kB100, "Smallint:100"},
      {kB100, Sub, kB200, "Smallint:-100"},
      {TQnVariant(uint16_t{5}), Sub, TQnVariant(uint64_t{3}), "UInt64:2"},
      {TQnVariant(uint16_t{3}), Sub, TQnVariant(uint64_t{5}), "UInt64:18446744073709551614"},
      {TQnVariant(uint8_t{5}), Sub, TQnVariant(uint64_t{3}), "Int64:2"},
      {TQnVariant(uint16_t{0}), Sub, TQnVariant(uint16_t{1}), "Int32:-1"},
      {TQnVariant(0u), Sub, TQnVariant(1u), "Int64:-1"},
      {TQnVariant(uint64_t{0}), Sub, TQnVariant(uint64_t{1}), "Int64:-1"},
      {TQnVariant(kI64Min), Sub, TQnVariant(1), "Int64:9223372036854775807"},
      {TQnVariant(int16_t{-32768}), Sub, TQnVariant(int16_t{1}), "Smallint:32767"},
      {Cur(10000), Sub, TQnVariant(0.25), "Double:0.75"},
      {TQnVariant(1.0L), Sub, Cur(2500), "Extended:0.75"},
      {Cur(10000), Sub, TQnVariant(uint64_t{1}), "Currency:0"},
      {SysDate(738001), Sub, SysDate(738000), "Int32:1"},
      {SysDate(5), Sub, TQnVariant(kU64Max), "Int32:6"},
      {SysDate(kI32Min), Sub, TQnVariant(1), "Int32:2147483647"},
      {TQnVariant(1), Sub, SysDate(5), "ELVarConvertError: Incompatible type in variant subtract operator: "
                                       "Int32:1 and SysDate:<05.01.0001>"},
      {SysDate(5), Sub, TQnVariant(1.0), "ELVarConvertError: Incompatible type in variant subtract operator: "
                                         "SysDate:<05.01.0001> and Double:1"},
      {SysDate(5), Sub, Cur(1), "ELVarConvertError: Incompatible type in variant subtract operator: "
                                "SysDate:<05.01.0001> and Currency:0.0001"},
      {DateTime(3.0), Sub, TQnVariant(1), "DateTime:<01.01.1900>"},
      {DateTime(3.0), Sub, DateTime(1.0), "ELVarConvertError: Incompatible type in variant subtract operator: "
                                          "DateTime:<02.01.1900> and DateTime:<31.12.1899>"},
      {TQnVariant(u"ab"), Sub, TQnVariant(u"b"), "ELVarConvertError: Incompatible type in variant subtract "
                                                 "operator: String:\"ab\" and String:\"b\""},
  });
}

// Byte times Byte gives Word, so 40000 fits. UInt32 times UInt32 gives UInt64 and Int32 times
// Int32 gives Int64, so 2147483647 squared = 4611686014132420609 is kept whole. 2^32 * 2^32 = 2^64
// reduces to UInt64:0. Order matters: UInt64 max * Smallint 2 gives Int64:-2, but Word 2 * UInt64
// max gives UInt64.
TEST_F(VarOperators, Multiplication) {
  // Currency products are rounded to four decimals, ties to even: 0.0001 * 0.5 = 0.00005 becomes
  // 0, and 0.0003 * 0.5 = 0.00015 becomes 0.0002, with the negative case mirrored. Currency times
  // UInt64 is refused; times Double gives Double.
  Check({
      {kB200, Mul, kB200, "Word:40000"},
      {TQnVariant(uint8_t{255}), Mul, TQnVariant(int16_t{-1}), "Int32:-255"},
      {TQnVariant(4294967295u), Mul, TQnVariant(4294967295u), "UInt64:18446744065119617025"},
      {TQnVariant(2147483647), Mul, TQnVariant(2147483647), "Int64:4611686014132420609"},
      {TQnVariant(uint64_t{1} << 32), Mul, TQnVariant(uint64_t{1} << 32), "UInt64:0"},
      {TQnVariant(kU64Max), Mul, TQnVariant(int16_t{2}), "Int64:-2"},
      {TQnVariant(uint16_t{2}), Mul, TQnVariant(kU64Max), "UInt64:18446744073709551614"},
      {Cur(15000), Mul, TQnVariant(3), "Currency:4.5"},
      {Cur(15000), Mul, Cur(15000), "Currency:2.25"},
      {Cur(1), Mul, Cur(5000), "Currency:0"},     // 0.00005: ties to even
      {Cur(3), Mul, Cur(5000), "Currency:0.0002"},  // 0.00015
      {Cur(-3), Mul, Cur(5000), "Currency:-0.0002"},
      {Cur(2), Mul, TQnVariant(kU64Max), "ELVarConvertError: Incompatible type in variant multiply operator: "
                                         "Currency:0.0002 and UInt64:18446744073709551615"},
      {Cur(15000), Mul, TQnVariant(2.0), "Double:3"},
      {TQnVariant(3), Mul, TQnVariant(0.5L), "Extended:1.5"},
      {TQnVariant(u"a"), Mul, TQnVariant(2), "ELVarConvertError: Incompatible type in variant multiply operator: "
                                             "String:\"a\" and Int32:2"},
      {SysDate(5), Mul, TQnVariant(2), "ELVarConvertError: Incompatible type in variant multiply operator: "
                                       "SysDate:<05.01.0001> and Int32:2"},
  });
}

// In these cases integer operands divide to Double, so a zero divisor gives INF, -INF or NAN
// rather than an error. Currency quotients round to four decimals: 1/3 gives 0.3333 and 2/3 gives
// 0.6667. 0.0001/2 gives 0 and 0.0003/2 gives 0.0002, ties to even as in multiplication. A
// Currency zero divisor is refused instead of giving INF.
TEST_F(VarOperators, Division) {
  Check({
      {TQnVariant(3), Div, TQnVariant(2), "Double:1.5"},
      {TQnVariant(1.0), Div, TQnVariant(4), "Double:0.25"},
      {TQnVariant(kU64Max), Div, TQnVariant(1), "Double:1.84467440737096E19"},
      {TQnVariant(1), Div, TQnVariant(0), "Double:INF"},
      {TQnVariant(-1), Div, TQnVariant(0), "Double:-INF"},
      {TQnVariant(0), Div, TQnVariant(0), "Double:NAN"},
      {Cur(10000), Div, TQnVariant(3), "Currency:0.3333"},
      {TQnVariant(1), Div, Cur(30000), "Currency:0.3333"},
      {Cur(20000), Div, Cur(30000), "Currency:0.6667"},
      {Cur(1), Div, TQnVariant(2), "Currency:0"},
      {Cur(3), Div, TQnVariant(2), "Currency:0.0002"},
      {Cur(10000), Div, Cur(0), "ELVarConvertError: Incompatible type in variant divide operator: "
                                "Currency:1 and Currency:0"},
      {TQnVariant(kU64Max), Div, Cur(1), "ELVarConvertError: Incompatible type in variant divide operator: "
                                         "UInt64:18446744073709551615 and Currency:0.0001"},
      {Cur(10000), Div, TQnVariant(4.0), "Double:0.25"},
      {TQnVariant(1), Div, TQnVariant(4.0L), "Extended:0.25"},
      {TQnVariant(1.0L), Div, Cur(40000), "Extended:0.25"},
      {SysDate(10), Div, TQnVariant(2), "ELVarConvertError: Incompatible type in variant divide operator: "
                                        "SysDate:<10.01.0001> and Int32:2"},
      {TQnVariant(u"4"), Div, TQnVariant(2), "ELVarConvertError: Incompatible type in variant divide operator: "
                                             "String:\"4\" and Int32:2"},
  });
}

// Integer division truncates toward zero (-7 div 2 = -3) and the remainder takes the dividend's
// sign (-7 mod 2 = -1, 7 mod -2 = 1). Int32 -1 div UInt64 2 reads -1 as 2^64 - 1, halves it to
// 9223372036854775807 and reports it as Int64. -1 mod UInt64 10 likewise gives
// 18446744073709551615 mod 10 = 5.
TEST_F(VarOperators, IntegerDivisionAndRemainder) {
  // Int64 min div -1 wraps back to itself and mod -1 gives 0, rather than raising. Only integer
  // zero divisors raise EDivByZero. Double, Currency and SysDate operands are refused with the
  // convert error before any zero check, as SysDate div 0 shows.
  Check({
      {TQnVariant(7), IDiv, TQnVariant(2), "Int32:3"},
      {TQnVariant(-7), IDiv, TQnVariant(2), "Int32:-3"},
      {TQnVariant(-7), Mod, TQnVariant(2), "Int32:-1"},
      {TQnVariant(7), Mod, TQnVariant(-2), "Int32:1"},
      {kB200, IDiv, TQnVariant(uint8_t{3}), "Byte:66"},
      {kB200, Mod, TQnVariant(int16_t{-3}), "Smallint:2"},
      {TQnVariant(uint16_t{10}), IDiv, TQnVariant(uint16_t{3}), "Int32:3"},
      {TQnVariant(uint16_t{10}), IDiv, TQnVariant(uint64_t{3}), "UInt64:3"},
      {TQnVariant(4294967295u), IDiv, TQnVariant(-1), "Int64:-4294967295"},
      {TQnVariant(kU64Max), IDiv, TQnVariant(uint8_t{1}), "Int64:-1"},
      {TQnVariant(-1), IDiv, TQnVariant(uint64_t{2}), "Int64:9223372036854775807"},
      {TQnVariant(-1), Mod, TQnVariant(uint64_t{10}), "Int64:5"},
      {TQnVariant(kI64Min), IDiv, TQnVariant(int64_t{-1}), "Int64:-9223372036854775808"},
      {TQnVariant(kI64Min), Mod, TQnVariant(int64_t{-1}), "Int64:0"},
      {TQnVariant(kI32Min), IDiv, TQnVariant(-1), "Int32:-2147483648"},
      {TQnVariant(1), IDiv, TQnVariant(0), "EDivByZero: Division by zero"},
      {TQnVariant(1), Mod, TQnVariant(uint8_t{0}), "EDivByZero: Division by zero"},
      {TQnVariant(kU64Max), IDiv, TQnVariant(uint64_t{0}), "EDivByZero: Division by zero"},
      {TQnVariant(1.0), IDiv, TQnVariant(1), "ELVarConvertError: Incompatible type in variant div operator: "
                                             "Double:1 and Int32:1"},
      {TQnVariant(1), Mod, Cur(10000), "ELVarConvertError: Incompatible type in variant mod operator: "
                                       "Int32:1 and Currency:1"},
      {SysDate(5), IDiv, TQnVariant(0), "ELVarConvertError: Incompatible type in variant div operator: "
                                        "SysDate:<05.01.0001> and Int32:0"},
  });
}

TEST_F(VarOperators, BitwiseAndLogical) {
  // A Boolean whose stored byte is 2, a non-zero value other than 1, used to see which operators
  // keep the stored byte and which normalise it.
  TQnVariant bool2(true);
  bool2.vBoolean = 2;
  // Integer bitwise results pick kinds as arithmetic does: Byte 255 and Smallint -1 gives
  // Smallint:255, and Smallint -1 xor Word 0 gives Word:65535. Two Booleans give Boolean, two
  // WordBools give WordBool, and Boolean mixed with WordBool gives Boolean. WordBool 5 and 2 count
  // as true. When a Boolean meets an integer, the left operand picks the message: a logical left
  // side names the plain operator, a numeric left side names the bitwise one.
  Check({
      {TQnVariant(uint8_t{255}), And, TQnVariant(int16_t{-1}), "Smallint:255"},
      {TQnVariant(uint16_t{0x8000}), Or, TQnVariant(0), "Int32:32768"},
      {TQnVariant(int16_t{-1}), Xor, TQnVariant(uint16_t{0}), "Word:65535"},
      {TQnVariant(int64_t{-1}), Or, TQnVariant(uint64_t{0}), "UInt64:18446744073709551615"},
      {TQnVariant(4294967295u), Xor, TQnVariant(int64_t{-1}), "Int64:-4294967296"},
      {TQnVariant(kU64Max), And, TQnVariant(uint8_t{0x0F}), "UInt64:15"},
      {TQnVariant(true), And, TQnVariant(false), "Boolean:False"},
      {TQnVariant(true), Or, TQnVariant(false), "Boolean:True"},
      {bool2, And, TQnVariant(true), "Boolean:True"},
      {TQnVariant(true), Xor, TQnVariant(true), "Boolean:False"},
      {TQnVariant(true), And, WordBool(5), "Boolean:True"},
      {WordBool(0), Or, TQnVariant(true), "Boolean:True"},
      {TQnVariant(true), Xor, WordBool(-1), "Boolean:False"},
      {WordBool(-1), Xor, WordBool(-1), "WordBool:False"},
      {WordBool(0), And, WordBool(-1), "WordBool:False"},
      {WordBool(2), Or, WordBool(0), "WordBool:True"},
      {TQnVariant(true), And, TQnVariant(1), "ELVarConvertError: Incompatible type in variant AND operator: "
                                             "Boolean:True and Int32:1"},
      {TQnVariant(1), And, TQnVariant(true), "ELVarConvertError: Incompatible type in variant bitwise AND operator: "
                                             "Int32:1 and Boolean:True"},
      {TQnVariant(true), Or, TQnVariant(1), "ELVarConvertError: Incompatible type in variant OR operator: "
                                            "Boolean:True and Int32:1"},
      {TQnVariant(1), Or, TQnVariant(true), "ELVarConvertError: Incompatible type in variant bitwise OR operator: "
                                            "Int32:1 OR Boolean:True"},
      {WordBool(0), Xor, TQnVariant(1), "ELVarConvertError: Incompatible type in variant XOR operator: "
                                        "WordBool:False and Int32:1"},
      {TQnVariant(1), Xor, TQnVariant(true), "ELVarConvertError: Incompatible type in variant bitwise XOR operator: "
                                             "Int32:1 XOR Boolean:True"},
      {TQnVariant(1.0), And, TQnVariant(1.0), "ELVarConvertError: Incompatible type in variant bitwise AND "
                                              "operator: Double:1 and Double:1"},
      {TQnVariant(u"a"), Or, TQnVariant(u"b"), "ELVarConvertError: Incompatible type in variant bitwise OR "
                                               "operator: String:\"a\" OR String:\"b\""},
      {SysDate(1), Xor, TQnVariant(1), "ELVarConvertError: Incompatible type in variant bitwise XOR operator: "
                                       "SysDate:<01.01.0001> XOR Int32:1"},
  });
  // Two Booleans xor their stored bytes; and and or give true as 1.
  EXPECT_EQ((bool2 ^ TQnVariant(true)).vBoolean, 3);
  EXPECT_EQ((bool2 & TQnVariant(true)).vBoolean, 1);
  // WordBool 2 or WordBool 0 stores true as -1, all bits set, not the operand's 2.
  EXPECT_EQ((WordBool(2) | WordBool(0)).vWordBool, -1);
}

TEST_F(VarOperators, UnaryOperators) {
  // Same non-standard Boolean as in the bitwise test, checked only by op_LogicalNot after the
  // table.
  TQnVariant bool2(true);
  bool2.vBoolean = 2;
  // Each row holds one operand and the expected Outcome of negation, unary plus and op_LogicalNot
  // on it.
  struct Case {
    TQnVariant v;
    std::string negation, plus, logicalNot;
  } cases[] = {
      {kB200, "Smallint:-200", "Byte:200", "Byte:55"},
      {TQnVariant(uint8_t{0}), "Smallint:0", "Byte:0", "Byte:255"},
      {TQnVariant(int16_t{-32768}), "Smallint:-32768", "Smallint:-32768", "Smallint:32767"},
      {TQnVariant(uint16_t{65535}), "Int32:-65535", "Word:65535", "Word:0"},
      {TQnVariant(uint16_t{0}), "Int32:0", "Word:0", "Word:65535"},
      {TQnVariant(kI32Min), "Int32:-2147483648", "Int32:-2147483648", "Int32:2147483647"},
      {TQnVariant(5u), "Int64:-5", "UInt32:5", "UInt32:4294967290"},
      {TQnVariant(int64_t{0}), "Int64:0", "Int64:0", "Int64:-1"},
      {TQnVariant(kI64Min), "Int64:-9223372036854775808", "Int64:-9223372036854775808",
       "Int64:9223372036854775807"},
      {TQnVariant(uint64_t{1}), "Int64:-1", "UInt64:1", "UInt64:18446744073709551614"},
      {TQnVariant(uint64_t{1} << 63), "Int64:-9223372036854775808", "UInt64:9223372036854775808",
       "UInt64:9223372036854775807"},
      {TQnVariant(1.5), "Double:-1.5", "Double:1.5",
       "ELVarConvertError: Incompatible type in variant NOT operator: Double:1.5"},
      {TQnVariant(1.5L), "Extended:-1.5", "Extended:1.5",
       "ELVarConvertError: Incompatible type in variant NOT operator: Extended:1.5"},
      {Cur(15000), "Currency:-1.5", "Currency:1.5",
       "ELVarConvertError: Incompatible type in variant NOT operator: Currency:1.5"},
      {Cur(kI64Min), "ELVarConvertError: Incompatible type in variant negate operator: Currency:-922337203685477.5808",
       "Currency:-922337203685477.5808",
       "ELVarConvertError: Incompatible type in variant NOT operator: Currency:-922337203685477.5808"},
      {TQnVariant(true), "ELVarConvertError: Incompatible type in variant negate operator: Boolean:True",
       "ELVarConvertError: Incompatible type in variant positive operator: Boolean:True", "Boolean:False"},
      {WordBool(0), "ELVarConvertError: Incompatible type in variant negate operator: WordBool:False",
       "ELVarConvertError: Incompatible type in variant positive operator: WordBool:False", "WordBool:True"},
      {WordBool(5), "ELVarConvertError: Incompatible type in variant negate operator: WordBool:True",
       "ELVarConvertError: Incompatible type in variant positive operator: WordBool:True", "WordBool:False"},
      {TQnVariant(u"abc"), "ELVarConvertError: Incompatible type in variant negate operator: String:\"abc\"",
       "ELVarConvertError: Incompatible type in variant positive operator: String:\"abc\"",
       "ELVarConvertError: Incompatible type in variant NOT operator: String:\"abc\""},
      {SysDate(5), "ELVarConvertError: Incompatible type in variant negate operator: SysDate:<05.01.0001>",
       "ELVarConvertError: Incompatible type in variant positive operator: SysDate:<05.01.0001>",
       "ELVarConvertError: Incompatible type in variant NOT operator: SysDate:<05.01.0001>"},
      {TQnVariant::Null(), "ELVarConvertError: Incompatible type in variant negate operator: None",
       "ELVarConvertError: Incompatible type in variant positive operator: None",
       "ELVarConvertError: Incompatible type in variant NOT operator: None"},
  };
  // Each unary operator gets its own Outcome call, so a throw from one does not skip the other
  // two. The dump is built once and shown on any failure.
  for (const auto& c : cases) {
    const std::string dump = U8(c.v.DumpToString());
    EXPECT_EQ(Outcome([&] { return -c.v; }), c.negation) << dump;
    EXPECT_EQ(Outcome([&] { return +c.v; }), c.plus) << dump;
    EXPECT_EQ(Outcome([&] { return TQnVariant::op_LogicalNot(c.v); }), c.logicalNot) << dump;
  }
  // Not on the Boolean holding 2 gives 3, the stored byte with its lowest bit flipped (2 xor 1),
  // rather than a normalised 0.
  EXPECT_EQ(TQnVariant::op_LogicalNot(bool2).vBoolean, 3);
  // Not on WordBool false stores -1, all sixteen bits set.
  EXPECT_EQ(TQnVariant::op_LogicalNot(WordBool(0)).vWordBool, -1);
}

// Operators must leave their operands unchanged. After a String plus ANSIString join, both inputs
// keep their text and kind. A Bytes value added to itself is refused yet still has length 1
// afterwards, even though both operands are the same object.
TEST_F(VarOperators, OperandsAreLeftAlone) {
  const TQnVariant a(u"x");
  TQnVariant b(std::string("y"));
  const TQnVariant joined = a + b;
  EXPECT_EQ(joined.vString, u"xy");
  EXPECT_EQ(a.vString, u"x");
  EXPECT_EQ(b.vANSIString, "y");
  TQnVariant bytes = Bytes({1});
  EXPECT_THROW(bytes + bytes, ELVarConvertError);
  EXPECT_EQ(bytes.Length(), 1);
}

}  // namespace

// Every operator, conversion and comparison over every pair of kinds with boundary values:
// each gives a value or one of the expected exceptions (never undefined behaviour under the
// sanitizers), integer results wrap to the result's width, and the comparisons agree with
// each other.
#include <cmath>
#include <limits>

#include "VarTestUtil.h"

using namespace vartest;

namespace {

// An empty interface type whose only role is to give the sweep a non-null interface value. The
// fixture owns its one instance through a shared pointer.
class Intf : public IInterface {};

// Builds the sweep's input list. For each kind it holds the zero or empty value, the ends of the
// kind's range and awkward points such as -1, NaN, the infinities, a lone surrogate and non-ASCII
// text. It also holds kind codes set without any payload (vtVariant, vtArray, vtRecord and 200).
// Obj stores the object address as a raw pointer, so the caller's object must outlive the returned
// list.
std::vector<TQnVariant> BoundaryValues(korvel::signcore::TObject* object, const IInterfacePtr& intf) {
  using L8 = std::numeric_limits<uint8_t>;
  using L16 = std::numeric_limits<int16_t>;
  using LW = std::numeric_limits<uint16_t>;
  using L32 = std::numeric_limits<int32_t>;
  using LU = std::numeric_limits<uint32_t>;
  using L64 = std::numeric_limits<int64_t>;
  using LU64 = std::numeric_limits<uint64_t>;
  using LD = std::numeric_limits<double>;
  std::vector<TQnVariant> v = {
      TQnVariant::Null(),
      TQnVariant(IInterfacePtr()), TQnVariant(intf),
      TQnVariant(uint8_t{0}), TQnVariant(L8::max()),
      TQnVariant(L16::min()), TQnVariant(int16_t{-1}), TQnVariant(int16_t{0}), TQnVariant(L16::max()),
      TQnVariant(uint16_t{0}), TQnVariant(LW::max()),
      TQnVariant(L32::min()), TQnVariant(-1), TQnVariant(0), TQnVariant(L32::max()),
      TQnVariant(0u), TQnVariant(LU::max()),
      TQnVariant(0.0), TQnVariant(-1.0), TQnVariant(LD::quiet_NaN()), TQnVariant(LD::infinity()),
      TQnVariant(-LD::infinity()), TQnVariant(LD::max()), TQnVariant(LD::lowest()), TQnVariant(LD::denorm_min()),
      TQnVariant(0.0L), TQnVariant(-1.0L), TQnVariant(static_cast<long double>(LD::quiet_NaN())),
      TQnVariant(static_cast<long double>(LD::max())),
      TQnVariant(u'\0'), TQnVariant(u'a'), TQnVariant(u'\uFFFF'), TQnVariant(u'\xD800'),
      TQnVariant(u""), TQnVariant(u"abc"), TQnVariant(u"Жук"),
      TQnVariant(false), TQnVariant(true),
      WordBool(0), WordBool(-1), WordBool(5),
      TQnVariant(static_cast<void*>(nullptr)), Ptr(0x1000),
      SysDate(L32::min()), SysDate(-1), SysDate(0), SysDate(1), SysDate(738000), SysDate(L32::max()),
      SysTime(L32::min()), SysTime(-1), SysTime(0), SysTime(863999999), SysTime(L32::max()),
      DateTime(0.0), DateTime(-1.5), DateTime(LD::quiet_NaN()), DateTime(LD::infinity()), DateTime(1e300),
      DateTime(2958465.99999), DateTime(-693594.0),
      Kind(vtVariant),
      TQnVariant(L64::min()), TQnVariant(int64_t{-1}), TQnVariant(int64_t{0}), TQnVariant(L64::max()),
      TQnVariant(uint64_t{0}), TQnVariant(LU64::max()), TQnVariant(uint64_t{1} << 63),
      Cur(L64::min()), Cur(-1), Cur(0), Cur(L64::max()),
      TQnVariant('\0'), TQnVariant('a'), TQnVariant('\xFF'),
      TQnVariant(std::string()), TQnVariant(std::string("abc")), TQnVariant(std::string("\xFF\xFE")),
      Bytes({}), Bytes({1, 2}), TQnVariant(TVarBytes()),
      Obj(nullptr), Obj(object),
      Kind(vtArray), Kind(vtRecord), Kind(static_cast<TBLSType>(200)),
  };
  // A Boolean whose byte holds 2 can only be made by writing the field after construction. It
  // checks that every operation copes with a truth byte that is neither 0 nor 1.
  TQnVariant bool2(true);
  bool2.vBoolean = 2;
  v.push_back(bool2);
  return v;
}

// True only for the seven fixed-width integer kinds. SysDate, Currency, Char and Boolean are
// excluded, so callers that want SysDate test for it separately.
bool IsIntegerKind(int t) {
  return t == vtByte || t == vtSmallint || t == vtWord || t == vtInt32 || t == vtUInt32 || t == vtInt64 ||
         t == vtUInt64;
}

// Mathematical value of an integer kind or SysDate.
__int128 MathValue(const TQnVariant& v) {
  // Every integer field, UInt64 max included, fits in __int128 without loss, so the sum or
  // difference of two such values cannot overflow. Any other kind gives 0, so callers must filter
  // kinds before using the result.
  switch (v.varType) {
    case vtByte: return v.vByte;
    case vtSmallint: return v.vSmallint;
    case vtWord: return v.vWord;
    case vtInt32: return v.vInt32;
    case vtUInt32: return v.vUInt32;
    case vtInt64: return v.vInt64;
    case vtUInt64: return v.vUInt64;
    case vtSysDate: return v.vSysDate;
    default: return 0;
  }
}

// Compares values by two's-complement bit pattern, so an exact signed result and a stored unsigned
// result match when they agree in the low bits. Example: -1 with bits 8 gives 0xFF, and a Byte
// result of 255 also gives 0xFF. Widths of 64 and above skip the mask, because shifting 1 by 64 is
// undefined.
uint64_t LowBits(__int128 value, int bits) {
  const auto pattern = static_cast<unsigned __int128>(value);
  return bits >= 64 ? static_cast<uint64_t>(pattern) : static_cast<uint64_t>(pattern & ((uint64_t{1} << bits) - 1));
}

// Guarded maps each expected exception class to one outcome, so a test can require that related
// operations fail in the same way.
enum class TOutcome { Value, Refused, DivByZero, BadCalendar, OutOfRange };

// Runs fn; anything but a value or an expected exception fails the test.
template <typename Fn>
TOutcome Guarded(Fn fn, const std::string& what) {
  try {
    fn();
    return TOutcome::Value;
  } catch (const ELVarConvertError& e) {
    EXPECT_TRUE(e.Message().rfind("Incompatible type in ", 0) == 0 || e.Message().rfind("(", 0) == 0) << what;
    return TOutcome::Refused;
  } catch (const ERangeError& e) {
    EXPECT_EQ(e.Message(), "Range check error") << what;
    return TOutcome::OutOfRange;
  } catch (const EDivByZero& e) {
    EXPECT_EQ(e.Message(), "Division by zero") << what;
    return TOutcome::DivByZero;
  } catch (const korvel::EConvertError& e) {
    EXPECT_TRUE(e.Message().rfind("Invalid SysDate value: ", 0) == 0 ||
                e.Message().rfind("Invalid DateTime value: ", 0) == 0)
        << what << ": " << e.Message();
    return TOutcome::BadCalendar;
  } catch (const std::exception& e) {
    // An unexpected exception is recorded as a failure but reported as Refused, so the sweep still
    // runs over the remaining values.
    ADD_FAILURE() << what << ": unexpected " << e.what();
    return TOutcome::Refused;
  }
}

class VarSweep : public VarSettingsTest {
 protected:
  void SetUp() override {
    VarSettingsTest::SetUp();
    // FValues is declared after FObject and FIntf, so it is destroyed before the object and
    // interface it points at. It is rebuilt for each test, after the base class has saved the
    // settings.
    FValues = BoundaryValues(&FObject, FIntf);
  }
  korvel::signcore::TObject FObject;
  IInterfacePtr FIntf = std::make_shared<Intf>();
  std::vector<TQnVariant> FValues;
};

// Results are not checked here. Every conversion of every boundary value must either return or
// raise one of the errors Guarded accepts, and the dump must be non-empty.
TEST_F(VarSweep, UnaryConversionsAndTextForms) {
  for (const auto& v : FValues) {
    const std::string dump = U8(v.DumpToString());  // never raises
    EXPECT_FALSE(dump.empty());
    Guarded([&] { v.ToByte(); }, dump);
    Guarded([&] { v.ToSmallint(); }, dump);
    Guarded([&] { v.ToWord(); }, dump);
    Guarded([&] { v.ToInt32(); }, dump);
    Guarded([&] { v.ToUInt32(); }, dump);
    Guarded([&] { v.ToInt64(); }, dump);
    Guarded([&] { v.ToUInt64(); }, dump);
    Guarded([&] { v.ToDouble(); }, dump);
    Guarded([&] { v.ToExtended(); }, dump);
    Guarded([&] { v.ToCurrency(); }, dump);
    Guarded([&] { v.ToChar(); }, dump);
    Guarded([&] { v.ToANSIChar(); }, dump);
    Guarded([&] { v.ToBoolean(); }, dump);
    Guarded([&] { v.ToPointer(); }, dump);
    Guarded([&] { v.ToBytes(); }, dump);
    Guarded([&] { v.ToDateTime(); }, dump);
    Guarded([&] { v.ToString(); }, dump);
    Guarded([&] { v.ToANSIString(); }, dump);
    Guarded([&] { v.ToInterface(); }, dump);
    Guarded([&] { v.Length(); }, dump);
    Guarded([&] { v.GetElement(1); }, dump);
    Guarded([&] { VARIANT ole = v.ToVariant(); TQnVariant back(ole); }, dump);
    Guarded([&] { -v; }, dump);
    Guarded([&] { +v; }, dump);
    Guarded([&] { TQnVariant::op_LogicalNot(v); }, dump);
    // ToString runs again under both decimal separators. The base fixture's TearDown puts the
    // saved separator back.
    for (char16_t sep : {u'.', u','}) {
      UseSeparator(sep);
      Guarded([&] { v.ToString(); }, dump);
    }
  }
}

TEST_F(VarSweep, BinaryOperatorsOverEveryPair) {
  using BinOp = TQnVariant (*)(const TQnVariant&, const TQnVariant&);
  struct Op {
    const char* name;
    BinOp fn;
    // Codes 3 and 4 select div and mod in the wrap check below.
    int arith;  // 0 +, 1 -, 2 ×, -1 no wrap check
  } ops[] = {
      {"+", TQnVariant::op_Addition, 0},       {"-", TQnVariant::op_Subtraction, 1},
      {"*", TQnVariant::op_Multiply, 2},       {"/", TQnVariant::op_Division, -1},
      {"div", TQnVariant::op_IntDivide, 3},    {"mod", TQnVariant::op_Modulus, 4},
      {"and", TQnVariant::op_BitwiseAnd, -1},  {"or", TQnVariant::op_BitwiseOr, -1},
      {"xor", TQnVariant::op_BitwiseXOR, -1},
  };
  size_t values = 0;
  for (const auto& a : FValues)
    for (const auto& b : FValues)
      for (const auto& op : ops) {
        const std::string what = U8(a.DumpToString()) + " " + op.name + " " + U8(b.DumpToString());
        TQnVariant r;
        // Only operations that produce a value are checked further. Guarded has already validated
        // the message of any refusal.
        if (Guarded([&] { r = op.fn(a, b); }, what) != TOutcome::Value) continue;
        ++values;
        // No result may have a kind past vtObj, so an operator never yields Array, Record or a raw
        // kind code.
        EXPECT_LE(int(r.varType), int(vtObj)) << what;
        // Integer results are the mathematical result reduced to the result's width.
        const bool intOperands = (IsIntegerKind(a.varType) || a.varType == vtSysDate) &&
                                 (IsIntegerKind(b.varType) || b.varType == vtSysDate);
        // The wrap check covers +, -, *, div and mod on integer or SysDate operands that give an
        // integer result. Example: with an Int32 result, Int32 max + 1 has exact value 2147483648,
        // and its low 32 bits equal those of the stored -2147483648.
        if (op.arith >= 0 && intOperands && IsIntegerKind(r.varType)) {
          const __int128 x = MathValue(a), y = MathValue(b);
          const unsigned __int128 ux = static_cast<unsigned __int128>(x), uy = static_cast<unsigned __int128>(y);
          __int128 exact = 0;
          if (op.arith == 0) exact = x + y;
          else if (op.arith == 1) exact = x - y;
          else if (op.arith == 2) exact = static_cast<__int128>(ux * uy);
          else if (a.varType == vtUInt64 || b.varType == vtUInt64) {
            // Unsigned on the 64-bit patterns.
            const auto px = static_cast<uint64_t>(ux), py = static_cast<uint64_t>(uy);
            exact = op.arith == 3 ? px / py : px % py;
          } else {
            // Truncated toward zero, the remainder with the dividend's sign.
            exact = op.arith == 3 ? x / y : x % y;
          }
          // The compared width comes from the result kind: Byte gives 8 bits, Int64 gives 64.
          const int bits = BLSTypeSize(r.varType) * 8;
          EXPECT_EQ(LowBits(MathValue(r), bits), LowBits(exact, bits)) << what << " = " << U8(r.DumpToString());
        }
      }
  // Requiring more than 1000 successful operations stops the sweep from passing only because
  // nearly everything was refused.
  EXPECT_GT(values, 1000u);
}

TEST_F(VarSweep, ComparisonsAgreeWithEachOther) {
  for (const auto& a : FValues)
    for (const auto& b : FValues) {
      const std::string what = U8(a.DumpToString()) + " ? " + U8(b.DumpToString());
      bool eq = false, ne = false, gt = false, ge = false, lt = false, le = false;
      const TOutcome oe = Guarded([&] { eq = a == b; }, what);
      const TOutcome on = Guarded([&] { ne = a != b; }, what);
      // = and <> must succeed or fail together. When both succeed, exactly one of them is true.
      EXPECT_EQ(oe, on) << what;
      if (oe == TOutcome::Value && on == TOutcome::Value) {
        EXPECT_NE(eq, ne) << what;
      }
      const TOutcome og = Guarded([&] { gt = a > b; }, what);
      const TOutcome oge = Guarded([&] { ge = a >= b; }, what);
      const TOutcome ol = Guarded([&] { lt = a < b; }, what);
      const TOutcome ole = Guarded([&] { le = a <= b; }, what);
      // The four ordering operators must share one outcome, so a pair that can be ordered by one
      // can be ordered by all.
      EXPECT_TRUE(og == oge && og == ol && og == ole) << what;
      if (og == TOutcome::Value) {
        // An orderable pair is also comparable for equality, and the answers agree.
        ASSERT_EQ(oe, TOutcome::Value) << what;
        EXPECT_EQ(ge, gt || eq) << what;
        EXPECT_EQ(le, lt || eq) << what;
        EXPECT_FALSE(lt && gt) << what;
        EXPECT_FALSE((lt || gt) && eq) << what;
        // Both ways round when the reverse is orderable too.
        bool rgt = false;
        // The reverse comparison is tried only as a value check. If the reverse is refused, the
        // pair still passes.
        if (Guarded([&] { rgt = b > a; }, what) == TOutcome::Value) {
          EXPECT_EQ(rgt, lt) << what;
        }
      }
      // Symmetry of = is required whenever both sides have a kind other than vtNone and the
      // reversed comparison gives a value.
      if (oe == TOutcome::Value && a.varType != vtNone && b.varType != vtNone) {
        bool reverse = false;
        if (Guarded([&] { reverse = b == a; }, what) == TOutcome::Value) {
          EXPECT_EQ(reverse, eq) << what;
        }
      }
      // Integer kinds, SysDate and SysTime compare by their mathematical values.
      const auto wholeKind = [](const TQnVariant& v) { return IsIntegerKind(v.varType) || v.varType == vtSysDate; };
      // For integer and SysDate pairs the answers must match the exact 128-bit values. For
      // example, Int64 -1 against UInt64 max must be unequal and less.
      if (wholeKind(a) && wholeKind(b) && oe == TOutcome::Value) {
        EXPECT_EQ(eq, MathValue(a) == MathValue(b)) << what;
        if (og == TOutcome::Value) {
          EXPECT_EQ(lt, MathValue(a) < MathValue(b)) << what;
        }
      }
      // EqualTI and GreaterThanNL only need to return or raise an expected error; their answers
      // are not checked.
      Guarded([&] { a.EqualTI(b); }, what);
      Guarded([&] { a.GreaterThanNL(b); }, what);
    }
}

// The indexes cover a negative index, 0 and 1 (the first element for bytes and for strings),
// points past a short value's end, and a huge index. Each index starts from a fresh copy of the
// value, and all four element kinds are written into that copy.
TEST_F(VarSweep, ElementsAndLengthsOfEveryKind) {
  for (const auto& v : FValues) {
    const std::string dump = U8(v.DumpToString());
    for (int32_t index : {-1, 0, 1, 2, 3, 4, 1 << 30}) {
      TQnVariant copy = v;
      Guarded([&] { copy.GetElement(index); }, dump);
      for (const auto& value : {TQnVariant(u'z'), TQnVariant('z'), TQnVariant(7), TQnVariant(1.0)})
        Guarded([&] { copy.SetElement(index, value); }, dump);
    }
    // A negative length is included because its effect depends on the kind. Strings are emptied,
    // while byte arrays raise ERangeError.
    for (int32_t length : {-1, 0, 5}) {
      TQnVariant copy = v;
      Guarded([&] { TQnVariant::SetLength(copy, length); }, dump);
    }
  }
}

}  // namespace

#pragma once
// A tagged value of the kinds that script commands, published properties and log records
// carry: numbers, texts, Booleans, dates, currency, object references and arrays of
// values. Type codes follow the OLE variant numbering, so logs and error texts name them
// the way the program always has.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/TextCodec.h"

namespace korvel {

class TObject;

// Raised when a value cannot be converted to the kind asked for.
KORVEL_DECLARE_EXCEPTION(EVariantError, Exception);

enum TVarType : uint16_t {
  varEmpty = 0x0000,
  varNull = 0x0001,
  varSmallint = 0x0002,
  varInteger = 0x0003,
  varSingle = 0x0004,
  varDouble = 0x0005,
  varCurrency = 0x0006,
  varDate = 0x0007,
  varOleStr = 0x0008,
  varDispatch = 0x0009,
  varError = 0x000A,
  varBoolean = 0x000B,
  varVariant = 0x000C,
  varUnknown = 0x000D,
  varDecimal = 0x000E,
  varShortInt = 0x0010,
  varByte = 0x0011,
  varWord = 0x0012,
  varLongWord = 0x0013,
  varInt64 = 0x0014,
  varQWord = 0x0015,
  varRecord = 0x0024,
  varObject = 0x0049,  // a reference to one of the program's objects
  varString = 0x0100,  // 8-bit text
  varUString = 0x0102, // UTF-16 text (kept as UTF-8 inside)
  varArray = 0x2000,   // with varVariant: an array of values
};

// A date-time as days since 1899-12-30, the fraction being the time of day (the same type
// as the file helpers' TDateTime).
using TDateTime = double;

// Currency: a fixed-point number with four decimals, kept as value * 10000.
struct TCurrency {
  int64_t Scaled = 0;
};

class Variant {
 public:
  Variant() = default;
  Variant(bool v) : FType(varBoolean), FValue(int64_t(v)) {}
  Variant(int32_t v) : FType(varInteger), FValue(int64_t(v)) {}
  Variant(uint32_t v) : FType(varLongWord), FValue(int64_t(v)) {}
  Variant(int64_t v) : FType(varInt64), FValue(v) {}
  Variant(uint64_t v) : FType(varQWord), FValue(v) {}
  Variant(double v) : FType(varDouble), FValue(v) {}
  Variant(TCurrency v) : FType(varCurrency), FValue(v.Scaled) {}
  Variant(const char* v) : FType(varString), FValue(std::string(v)) {}
  Variant(std::string v) : FType(varString), FValue(std::move(v)) {}
  Variant(const std::u16string& v);
  Variant(const char16_t* v) : Variant(std::u16string(v ? v : u"")) {}
  Variant(TObject* v) : FType(varObject), FValue(v) {}
  Variant(std::vector<Variant> items);

  static Variant Null();
  static Variant Date(TDateTime v);
  // A number of one of the integer type codes (varSmallint .. varQWord).
  static Variant OfType(TVarType type, int64_t v);
  static Variant OfType(TVarType type, double v);
  // An 8-bit text marked as UTF-16 text.
  static Variant Wide(std::string utf8);

  TVarType VarType() const { return FType; }
  bool IsEmpty() const { return FType == varEmpty; }
  bool IsNull() const { return FType == varNull; }
  bool IsText() const { return FType == varString || FType == varUString || FType == varOleStr; }
  bool IsOrdinal() const;
  bool IsFloat() const { return FType == varSingle || FType == varDouble || FType == varDate || FType == varCurrency; }
  bool IsArray() const { return FType == (varArray | varVariant); }

  // Conversions; each raises EVariantError when the value has no such form.
  int64_t ToInt64() const;
  uint64_t ToUInt64() const;
  double ToDouble() const;
  // "True"/"False" in any letter case and numbers for texts; numbers: not 0 is true.
  bool ToBoolean() const;
  // The value as text, by the rules of VariantToText.
  std::string ToText() const;
  // The same text; a text value is moved out instead of copied and the value left empty.
  std::string TakeText();
  // A text value's own string (no copy); raises EVariantError for other values.
  const std::string& TextRef() const;
  TObject* ToObject() const;
  const std::vector<Variant>& Items() const;
  std::vector<Variant>& Items();

  // The type's name as the variant support names it ("Integer", "OleStr", ...).
  static std::string TypeName(uint16_t type);

  bool operator==(const Variant& other) const;

 private:
  [[noreturn]] void CastError(const char* target) const;

  TVarType FType = varEmpty;
  std::variant<std::monostate, int64_t, uint64_t, double, std::string, TObject*, std::vector<Variant>> FValue;
};

using TVariantArgs = std::vector<Variant>;

// Text forms of numbers shared by the value-to-text helpers.
// The shortest general text of a floating-point number (15 significant digits, "E" for
// exponents), with "." as the decimal separator.
std::string FloatToGeneralText(double v);
// Currency as a plain decimal number with at most four decimals.
std::string CurrencyToGeneralText(TCurrency v);
// A date-time as "yyyy.mm.dd hh:nn:ss:zzz".
std::string DateTimeToLogText(TDateTime v);
// Builds a date-time from its parts.
TDateTime DateTimeFromParts(int year, int month, int day, int hour, int minute, int second, int ms);

}  // namespace korvel

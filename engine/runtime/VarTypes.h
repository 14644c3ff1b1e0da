#pragma once
// TQnVariant: the engine's tagged value of one of 25 kinds (integers of five widths and two
// signs, floating and fixed-point numbers, UTF-16 and 8-bit characters and strings,
// Booleans, pointers, object and interface references, byte arrays and three calendar
// kinds), with its conversions, comparisons, operators, text forms and a bridge to an
// OLE-automation-shaped VARIANT record.
//
// The 8-bit ("ANSI") texts are in the engine's ANSI code page, UTF-8. Every refused kind or
// pair raises ELVarConvertError whose message is a lead text followed by DumpToString of the
// operand(s).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/EngineCore.h"
#include "engine/runtime/QnDates.h"

namespace korvel::signcore {

KORVEL_DECLARE_EXCEPTION(ELVarConvertError, Exception);
// Index outside a string or byte array in GetElement / SetElement: "Range check error".
KORVEL_DECLARE_EXCEPTION(ERangeError, Exception);
// Integer div or mod by zero: "Division by zero".
KORVEL_DECLARE_EXCEPTION(EDivByZero, Exception);

enum TBLSType : uint8_t {
  vtNone = 0,
  vtCOMObj = 1,
  vtByte = 2,
  vtSmallint = 3,
  vtWord = 4,
  vtInt32 = 5,
  vtUInt32 = 6,
  vtDouble = 7,
  vtExtended = 8,
  vtChar = 9,
  vtString = 10,
  vtBoolean = 11,
  vtWordBool = 12,
  vtPointer = 13,
  vtSysDate = 14,
  vtSysTime = 15,
  vtDateTime = 16,
  vtVariant = 17,
  vtInt64 = 18,
  vtUInt64 = 19,
  vtCurrency = 20,
  vtANSIChar = 21,
  vtANSIString = 22,
  vtBytes = 23,
  vtObj = 24,
  vtArray = 25,   // a name only, never stored
  vtRecord = 26,  // a name only, never stored
};
// The kinds a value holds: vtNone..vtObj.
using TBLSSimpleType = TBLSType;

// Names of the 27 kinds, "None" to "Record".
extern const char* const BLSTypeNames[27];
// The kind's name; "TBLSType(n)" above 26.
String BLSTypeToStr(int Value);
// Fixed byte size of a kind (0 for the reference and empty kinds).
int32_t BLSTypeSize(int Value);

// Reference-counted interface base of the engine; interfaces are shared and compared by
// pointer.
class IInterface {
 public:
  virtual ~IInterface() = default;
};
using IInterfacePtr = std::shared_ptr<IInterface>;

// Byte array shared by reference: copies of a value see each other's element writes.
using TVarBytes = std::shared_ptr<std::vector<uint8_t>>;
TVarBytes MakeVarBytes(std::vector<uint8_t> bytes);

// Fixed-point number: a signed 64-bit count of ten-thousandths.
struct Currency {
  int64_t Count = 0;
};
// Marks a double as a TDateTime when building a value.
struct TVarDateTime {
  TDateTime Value = 0;
};

// UTF-16 text in Windows code page 1251 (a character without a form there becomes "?").
std::vector<uint8_t> StrToCP1251Bytes(std::u16string_view text);

// Locale settings of the text forms: decimal separator, short date and long time formats
// (tokens d dd m mm yy yyyy h hh n nn s ss z zzz; "m" right after an hour token is minutes;
// any other character is literal). The default is the Russian locale's.
struct TVarFormatSettings {
  char16_t DecimalSeparator = u',';
  String ShortDateFormat = u"dd.mm.yyyy";
  String LongTimeFormat = u"hh:nn:ss";
};
TVarFormatSettings& VarFormatSettings();

// ---- OLE-automation VARIANT record -------------------------------------------------------
using VARTYPE = uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R4 = 4;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_CY = 6;
inline constexpr VARTYPE VT_DATE = 7;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr VARTYPE VT_BYREF = 0x4000;
// The run-time's own string codes: 8-bit (also 72) and UTF-16 (also 74).
inline constexpr VARTYPE varAnsiStr72 = 72;
inline constexpr VARTYPE varUStr74 = 74;
inline constexpr VARTYPE varString = 0x100;
inline constexpr VARTYPE varUString = 0x102;
inline constexpr int16_t VARIANT_TRUE = -1;
inline constexpr int16_t VARIANT_FALSE = 0;

// Type code, three reserved words and a 16-byte value slot, as the platform lays the record
// out on 64-bit. The record owns what its slot points to: the text of the string codes
// (bstrVal for 8, 74 and 258; strVal for 72 and 256), the interface of 9 and 13 (punkVal)
// and the bytes of VT_ARRAY | VT_UI1 (parray). Copies copy the text and bytes and share the
// interface.
struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  uint16_t wReserved1 = 0;
  uint16_t wReserved2 = 0;
  uint16_t wReserved3 = 0;
  union {
    int64_t llVal;
    uint64_t ullVal;
    int32_t lVal;
    uint32_t ulVal;
    uint8_t bVal;
    int8_t cVal;
    int16_t iVal;
    uint16_t uiVal;
    float fltVal;
    double dblVal;
    int16_t boolVal;
    int32_t scode;
    int64_t cyVal;  // ten-thousandths
    double date;
    String* bstrVal;
    AnsiString* strVal;
    IInterfacePtr* punkVal;
    std::vector<uint8_t>* parray;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } record;
  };

  VARIANT() : record{nullptr, nullptr} {}
  VARIANT(const VARIANT& other);
  VARIANT& operator=(const VARIANT& other);
  ~VARIANT();
  // Releases what the record owns and makes it VT_EMPTY.
  void Clear();
  // Owned contents for the pointer codes.
  void SetText(VARTYPE code, const String& text);           // 8, 74, 258
  void SetAnsiText(VARTYPE code, const AnsiString& text);   // 72, 256
  void SetInterface(VARTYPE code, IInterfacePtr intf);      // 9, 13
  void SetByteArray(const std::vector<uint8_t>& bytes);     // VT_ARRAY | VT_UI1
};
static_assert(sizeof(VARIANT) == 24, "VARIANT is 24 bytes on 64-bit");

// ---- The tagged value ------------------------------------------------------------------
class TQnVariant {
 public:
  TBLSSimpleType varType = vtNone;
  String vString;
  AnsiString vANSIString;
  TVarBytes vBytes;
  IInterfacePtr vCOMObj;
  union {
    uint8_t vByte;
    int16_t vSmallint;
    uint16_t vWord;
    int32_t vInt32;
    int32_t vInteger;
    uint32_t vUInt32;
    uint32_t vCardinal;
    int64_t vInt64;
    uint64_t vUInt64;
    double vDouble;
    double vExtended;
    int64_t vCurrency;
    char16_t vChar;
    char vANSIChar;
    uint8_t vBoolean;
    int16_t vWordBool;
    void* vPointer;
    TSysDate vSysDate;
    TSysTime vSysTime;
    TDateTime vDateTime;
    TObject* vObj;
  };

  TQnVariant() : vUInt64(0) {}
  TQnVariant(uint8_t v) : varType(vtByte), vUInt64(0) { vByte = v; }
  TQnVariant(int16_t v) : varType(vtSmallint), vUInt64(0) { vSmallint = v; }
  TQnVariant(uint16_t v) : varType(vtWord), vUInt64(0) { vWord = v; }
  TQnVariant(int32_t v) : varType(vtInt32), vUInt64(0) { vInt32 = v; }
  TQnVariant(uint32_t v) : varType(vtUInt32), vUInt64(0) { vUInt32 = v; }
  TQnVariant(long v) : varType(vtInt64), vInt64(v) {}
  TQnVariant(long long v) : varType(vtInt64), vInt64(v) {}
  TQnVariant(unsigned long v) : varType(vtUInt64), vUInt64(v) {}
  TQnVariant(unsigned long long v) : varType(vtUInt64), vUInt64(v) {}
  TQnVariant(double v) : varType(vtDouble), vDouble(v) {}
  TQnVariant(long double v) : varType(vtExtended), vExtended(static_cast<double>(v)) {}
  TQnVariant(Currency v) : varType(vtCurrency), vCurrency(v.Count) {}
  TQnVariant(char16_t v) : varType(vtChar), vUInt64(0) { vChar = v; }
  TQnVariant(char v) : varType(vtANSIChar), vUInt64(0) { vANSIChar = v; }
  TQnVariant(const String& v) : varType(vtString), vString(v), vUInt64(0) {}
  TQnVariant(const char16_t* v) : varType(vtString), vString(v ? v : u""), vUInt64(0) {}
  TQnVariant(const AnsiString& v) : varType(vtANSIString), vANSIString(v), vUInt64(0) {}
  TQnVariant(const char* v) : varType(vtANSIString), vANSIString(v ? v : ""), vUInt64(0) {}
  TQnVariant(bool v) : varType(vtBoolean), vUInt64(0) { vBoolean = v ? 1 : 0; }
  TQnVariant(void* v) : varType(vtPointer), vPointer(v) {}
  TQnVariant(TVarDateTime v) : varType(vtDateTime), vDateTime(v.Value) {}
  TQnVariant(TVarBytes v) : varType(vtBytes), vBytes(std::move(v)), vUInt64(0) {}
  TQnVariant(IInterfacePtr v) : varType(vtCOMObj), vCOMObj(std::move(v)), vUInt64(0) {}
  TQnVariant(const VARIANT& v);

  // The empty value: vtNone, every reference empty, the value zero. (NULL is a C++ macro.)
  static TQnVariant Null() { return TQnVariant(); }
  void Clear() { *this = Null(); }
  bool IsNULL() const { return varType == vtNone; }
  int32_t Size() const;
  int32_t Length() const;
  static void SetLength(TQnVariant& v, int32_t L);
  TQnVariant GetElement(int32_t Index) const;
  void SetElement(int32_t Index, const TQnVariant& Value);
  void SetAsSysDate(TSysDate v);
  void SetAsSysTime(TSysTime v);
  void SetAsVariant(const VARIANT& v);

  // Explicit conversions.
  uint8_t ToByte() const;
  int16_t ToSmallint() const;
  uint16_t ToWord() const;
  int32_t ToInt32() const;
  uint32_t ToUInt32() const;
  int64_t ToInt64() const;
  uint64_t ToUInt64() const;
  double ToDouble() const;
  long double ToExtended() const;
  Currency ToCurrency() const;
  char16_t ToChar() const;
  char ToANSIChar() const;
  bool ToBoolean() const;
  void* ToPointer() const;
  TVarBytes ToBytes() const;
  TDateTime ToDateTime() const;
  String ToString() const;
  AnsiString ToANSIString() const;
  VARIANT ToVariant() const;
  IInterfacePtr ToInterface() const;
  // Diagnostic text: kind name and value ("Int32:-5", "String:\"abc\"", "Bytes[16]").
  // Never raises.
  String DumpToString() const;

  // Comparisons.
  static bool op_Equality(const TQnVariant& v1, const TQnVariant& v2);
  static bool op_Inequality(const TQnVariant& v1, const TQnVariant& v2);
  static bool op_GreaterThan(const TQnVariant& v1, const TQnVariant& v2);
  static bool op_GreaterThanOrEqual(const TQnVariant& v1, const TQnVariant& v2);
  static bool op_LessThan(const TQnVariant& v1, const TQnVariant& v2);
  static bool op_LessThanOrEqual(const TQnVariant& v1, const TQnVariant& v2);
  // Equality with a text operand first parsed by the other operand's kind.
  bool EqualTI(const TQnVariant& Arg) const;
  // "Greater than" in which an empty value is the lowest.
  bool GreaterThanNL(const TQnVariant& v2) const;

  // Text parsers of EqualTI.
  static int64_t _StrToInt64(std::u16string_view s);
  static uint64_t _StrToUInt64(std::u16string_view s);
  static double _StrToDouble(std::u16string_view s);
  static bool _StrToBool(std::u16string_view s);

  // Operators.
  static TQnVariant op_Addition(const TQnVariant& v1, const TQnVariant& v2);
  static TQnVariant op_Subtraction(const TQnVariant& v1, const TQnVariant& v2);
  static TQnVariant op_Multiply(const TQnVariant& v1, const TQnVariant& v2);
  static TQnVariant op_Division(const TQnVariant& v1, const TQnVariant& v2);
  static TQnVariant op_IntDivide(const TQnVariant& v1, const TQnVariant& v2);
  static TQnVariant op_Modulus(const TQnVariant& v1, const TQnVariant& v2);
  static TQnVariant op_BitwiseAnd(const TQnVariant& v1, const TQnVariant& v2);
  static TQnVariant op_BitwiseOr(const TQnVariant& v1, const TQnVariant& v2);
  static TQnVariant op_BitwiseXOR(const TQnVariant& v1, const TQnVariant& v2);
  static TQnVariant op_UnaryNegation(const TQnVariant& v);
  static TQnVariant op_UnaryPlus(const TQnVariant& v);
  static TQnVariant op_LogicalNot(const TQnVariant& v);

  friend bool operator==(const TQnVariant& a, const TQnVariant& b) { return op_Equality(a, b); }
  friend bool operator!=(const TQnVariant& a, const TQnVariant& b) { return op_Inequality(a, b); }
  friend bool operator>(const TQnVariant& a, const TQnVariant& b) { return op_GreaterThan(a, b); }
  friend bool operator>=(const TQnVariant& a, const TQnVariant& b) { return op_GreaterThanOrEqual(a, b); }
  friend bool operator<(const TQnVariant& a, const TQnVariant& b) { return op_LessThan(a, b); }
  friend bool operator<=(const TQnVariant& a, const TQnVariant& b) { return op_LessThanOrEqual(a, b); }
  friend TQnVariant operator+(const TQnVariant& a, const TQnVariant& b) { return op_Addition(a, b); }
  friend TQnVariant operator-(const TQnVariant& a, const TQnVariant& b) { return op_Subtraction(a, b); }
  friend TQnVariant operator*(const TQnVariant& a, const TQnVariant& b) { return op_Multiply(a, b); }
  friend TQnVariant operator/(const TQnVariant& a, const TQnVariant& b) { return op_Division(a, b); }
  friend TQnVariant operator%(const TQnVariant& a, const TQnVariant& b) { return op_Modulus(a, b); }
  friend TQnVariant operator&(const TQnVariant& a, const TQnVariant& b) { return op_BitwiseAnd(a, b); }
  friend TQnVariant operator|(const TQnVariant& a, const TQnVariant& b) { return op_BitwiseOr(a, b); }
  friend TQnVariant operator^(const TQnVariant& a, const TQnVariant& b) { return op_BitwiseXOR(a, b); }
  friend TQnVariant operator-(const TQnVariant& a) { return op_UnaryNegation(a); }
  friend TQnVariant operator+(const TQnVariant& a) { return op_UnaryPlus(a); }
};

// Float texts of the general format (up to 15 significant digits) with the given decimal
// separator: "1,5", "1E20", "NAN", "INF", "-INF".
String FloatToStrGeneral(double value, char16_t decimalSeparator);
// Currency text with up to four decimals: "1,5", "-0,0001".
String CurrencyToStr(int64_t count, char16_t decimalSeparator);
// Short date, then the long time when the time is not midnight, by the settings. Raises
// EConvertError for a value outside 1 January 1 to 31 December 9999 or not a number.
String DateTimeToStr(TDateTime value, const TVarFormatSettings& settings);

}  // namespace korvel::signcore

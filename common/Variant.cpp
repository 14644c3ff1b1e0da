#include "common/Variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/CivilDate.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

bool ParseInt64(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

bool ParseDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

// 1899-12-30, day 0 of a TDateTime, counted from 1970-01-01.
constexpr int64_t kDateTimeEpoch = -25569;

}  // namespace

Variant::Variant(const std::u16string& v) : FType(varUString), FValue(platform::Utf16ToUtf8(v)) {}

Variant::Variant(std::vector<Variant> items)
    : FType(static_cast<TVarType>(varArray | varVariant)), FValue(std::move(items)) {}

Variant Variant::Null() {
  Variant v;
  v.FType = varNull;
  return v;
}

Variant Variant::Date(TDateTime d) {
  Variant v(d);
  v.FType = varDate;
  return v;
}

Variant Variant::OfType(TVarType type, int64_t value) {
  Variant v(value);
  v.FType = type;
  if (type == varQWord) v.FValue = static_cast<uint64_t>(value);
  return v;
}

Variant Variant::OfType(TVarType type, double value) {
  Variant v(value);
  v.FType = type;
  return v;
}

Variant Variant::Wide(std::string utf8) {
  Variant v(std::move(utf8));
  v.FType = varUString;
  return v;
}

bool Variant::IsOrdinal() const {
  switch (FType) {
    case varSmallint: case varInteger: case varBoolean: case varShortInt: case varByte:
    case varWord: case varLongWord: case varInt64: case varQWord:
      return true;
    default:
      return false;
  }
}

void Variant::CastError(const char* target) const {
  throw EVariantError("Could not convert variant of type (" + TypeName(FType) + ") into type (" +
                      target + ")");
}

int64_t Variant::ToInt64() const {
  if (FType == varQWord) return static_cast<int64_t>(std::get<uint64_t>(FValue));
  if (IsOrdinal()) return std::get<int64_t>(FValue);
  switch (FType) {
    case varEmpty:
      return 0;
    case varSingle: case varDouble: case varDate: {
      double d = std::nearbyint(std::get<double>(FValue));
      if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) CastError("Int64");
      return static_cast<int64_t>(d);
    }
    case varCurrency: {
      int64_t s = std::get<int64_t>(FValue);
      return static_cast<int64_t>(std::nearbyint(static_cast<double>(s) / 10000.0));
    }
    case varString: case varUString: case varOleStr: {
      const auto& s = std::get<std::string>(FValue);
      int64_t i;
      if (ParseInt64(s, i)) return i;
      double d;
      if (ParseDouble(s, d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
        return static_cast<int64_t>(std::nearbyint(d));
      CastError("Int64");
    }
    default:
      CastError("Int64");
  }
}

uint64_t Variant::ToUInt64() const {
  if (FType == varQWord) return std::get<uint64_t>(FValue);
  if (IsText()) {
    const auto& s = std::get<std::string>(FValue);
    uint64_t u;
    auto r = std::from_chars(s.data(), s.data() + s.size(), u);
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size()) return u;
  }
  int64_t v = ToInt64();
  if (v < 0) CastError("QWord");
  return static_cast<uint64_t>(v);
}

double Variant::ToDouble() const {
  if (FType == varQWord) return static_cast<double>(std::get<uint64_t>(FValue));
  if (IsOrdinal()) return static_cast<double>(std::get<int64_t>(FValue));
  switch (FType) {
    case varEmpty:
      return 0;
    case varSingle: case varDouble: case varDate:
      return std::get<double>(FValue);
    case varCurrency:
      return static_cast<double>(std::get<int64_t>(FValue)) / 10000.0;
    case varString: case varUString: case varOleStr: {
      double d;
      if (ParseDouble(std::get<std::string>(FValue), d)) return d;
      CastError("Double");
    }
    default:
      CastError("Double");
  }
}

bool Variant::ToBoolean() const {
  if (IsText()) {
    const auto& s = std::get<std::string>(FValue);
    if (platform::SameTextAscii(s, "true")) return true;
    if (platform::SameTextAscii(s, "false")) return false;
    double d;
    if (ParseDouble(s, d)) return d != 0;
    CastError("Boolean");
  }
  if (FType == varEmpty) return false;
  if (IsOrdinal() || IsFloat()) return ToDouble() != 0;
  CastError("Boolean");
}

std::string Variant::ToText() const {
  switch (FType) {
    case varEmpty: case varNull:
      return {};
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return std::to_string(std::get<int64_t>(FValue));
    case varQWord:
      return std::to_string(std::get<uint64_t>(FValue));
    case varSingle: case varDouble:
      return FloatToGeneralText(std::get<double>(FValue));
    case varCurrency:
      return CurrencyToGeneralText(TCurrency{std::get<int64_t>(FValue)});
    case varDate:
      return DateTimeToLogText(std::get<double>(FValue));
    case varString: case varUString: case varOleStr:
      return std::get<std::string>(FValue);
    case varDispatch:
      return "IDispatch";
    case varBoolean:
      return std::get<int64_t>(FValue) ? "TRUE" : "FALSE";
    default:
      throw EVariantError("Invalid variant type cast to text: " + TypeName(FType) + " (" +
                          std::to_string(FType) + ")");
  }
}

std::string Variant::TakeText() {
  if (!IsText()) return ToText();
  std::string text = std::move(std::get<std::string>(FValue));
  *this = Variant();
  return text;
}

const std::string& Variant::TextRef() const {
  if (!IsText()) CastError("String");
  return std::get<std::string>(FValue);
}

TObject* Variant::ToObject() const {
  if (FType == varObject) return std::get<TObject*>(FValue);
  if (FType == varEmpty || FType == varNull) return nullptr;
  CastError("Object");
}

const std::vector<Variant>& Variant::Items() const {
  if (!IsArray()) CastError("Array of Variant");
  return std::get<std::vector<Variant>>(FValue);
}

std::vector<Variant>& Variant::Items() {
  if (!IsArray()) CastError("Array of Variant");
  return std::get<std::vector<Variant>>(FValue);
}

bool Variant::operator==(const Variant& other) const {
  return FType == other.FType && FValue == other.FValue;
}

std::string Variant::TypeName(uint16_t type) {
  switch (type) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varDispatch: return "Dispatch";
    case varError: return "Error";
    case varBoolean: return "Boolean";
    case varVariant: return "Variant";
    case varUnknown: return "Unknown";
    case varDecimal: return "Decimal";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varQWord: return "QWord";
    case varRecord: return "Record";
    case varObject: return "Object";
    case varString: return "String";
    case varUString: return "UnicodeString";
    default:
      if (type & varArray) return "Array of " + TypeName(type & ~varArray);
      return "Unknown";
  }
}

std::string FloatToGeneralText(double v) {
  if (std::isnan(v)) return "Nan";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  std::string s(buf, r.ptr);
  // "1.5e+20" -> "1.5E20", "1e-05" -> "1E-5"
  if (auto e = s.find('e'); e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "E" + (neg ? "-" : "") + exp;
  }
  return s;
}

std::string CurrencyToGeneralText(TCurrency v) {
  const bool neg = v.Scaled < 0;
  const uint64_t a = neg ? 0 - static_cast<uint64_t>(v.Scaled) : static_cast<uint64_t>(v.Scaled);
  std::string s = std::to_string(a / 10000);
  uint64_t frac = a % 10000;
  if (frac) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return neg ? "-" + s : s;
}

std::string DateTimeToLogText(TDateTime v) {
  constexpr int64_t kMsPerDay = 86400000;
  const int64_t ms = static_cast<int64_t>(std::llround(v * static_cast<double>(kMsPerDay)));
  int64_t days = ms / kMsPerDay;
  int64_t msOfDay = ms % kMsPerDay;
  if (msOfDay < 0) {
    msOfDay += kMsPerDay;
    --days;
  }
  int64_t y;
  unsigned m, d;
  platform::CivilFromDays(days + kDateTimeEpoch, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld.%02u.%02u %02u:%02u:%02u:%03u", static_cast<long long>(y), m, d,
                static_cast<unsigned>(msOfDay / 3600000), static_cast<unsigned>(msOfDay / 60000 % 60),
                static_cast<unsigned>(msOfDay / 1000 % 60), static_cast<unsigned>(msOfDay % 1000));
  return buf;
}

TDateTime DateTimeFromParts(int year, int month, int day, int hour, int minute, int second, int ms) {
  const int64_t days = platform::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kDateTimeEpoch;
  return static_cast<double>(days) + (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + ms) / 86400000.0;
}

}  // namespace korvel

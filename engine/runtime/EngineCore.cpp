#include "engine/runtime/EngineCore.h"

#include <cmath>
#include <cstdio>

namespace korvel::signcore {

size_t StrLen16(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

namespace {

[[noreturn]] void FormatError(std::u16string_view fmt) {
  throw EConvertError("Format '" + StringToUtf8(fmt) + "' invalid or incompatible with argument");
}

String Ascii(const std::string& s) { return String(s.begin(), s.end()); }

}  // namespace

String Format(std::u16string_view fmt, std::initializer_list<TVarRec> args) {
  String out;
  out.reserve(fmt.size() + 16);
  auto next = args.begin();
  auto take = [&]() -> const TVarRec& {
    if (next == args.end()) FormatError(fmt);
    return *next++;
  };
  for (size_t i = 0; i < fmt.size(); ++i) {
    char16_t c = fmt[i];
    if (c != u'%') {
      out.push_back(c);
      continue;
    }
    if (++i >= fmt.size()) FormatError(fmt);
    if (fmt[i] == u'%') {
      out.push_back(u'%');
      continue;
    }
    bool left = false;
    if (fmt[i] == u'-') {
      left = true;
      ++i;
    }
    auto number = [&](int& value) {
      if (i < fmt.size() && fmt[i] == u'*') {
        const TVarRec& a = take();
        if (a.Kind() != TVarRec::TKind::Int && a.Kind() != TVarRec::TKind::UInt) FormatError(fmt);
        value = static_cast<int>(a.AsInt());
        ++i;
        return;
      }
      while (i < fmt.size() && fmt[i] >= u'0' && fmt[i] <= u'9') value = value * 10 + (fmt[i++] - u'0');
    };
    int width = 0, precision = -1;
    number(width);
    if (i < fmt.size() && fmt[i] == u'.') {
      ++i;
      precision = 0;
      number(precision);
    }
    if (i >= fmt.size()) FormatError(fmt);
    char16_t conv = fmt[i];
    if (conv >= u'A' && conv <= u'Z' && conv != u'X') conv = static_cast<char16_t>(conv + 32);
    String piece;
    const TVarRec& a = take();
    bool isInt = a.Kind() == TVarRec::TKind::Int || a.Kind() == TVarRec::TKind::UInt;
    char buf[512];
    switch (conv) {
      case u'd': {
        if (!isInt) FormatError(fmt);
        long long v = a.AsInt();
        std::string digits = std::to_string(v < 0 ? -static_cast<unsigned long long>(v)
                                                  : static_cast<unsigned long long>(v));
        if (precision > 0 && static_cast<int>(digits.size()) < precision)
          digits.insert(0, precision - digits.size(), '0');
        piece = Ascii((v < 0 ? "-" : "") + digits);
        break;
      }
      case u'u': {
        if (!isInt) FormatError(fmt);
        // Pascal's %u prints the 32-bit unsigned value of an integer argument.
        unsigned long long v = a.Kind() == TVarRec::TKind::Int ? static_cast<uint32_t>(a.AsInt()) : a.AsUInt();
        std::string digits = std::to_string(v);
        if (precision > 0 && static_cast<int>(digits.size()) < precision)
          digits.insert(0, precision - digits.size(), '0');
        piece = Ascii(digits);
        break;
      }
      case u'x':
      case u'X': {
        if (!isInt) FormatError(fmt);
        // A negative Integer prints as its 32-bit two's complement, as the platform does.
        unsigned long long v = a.Kind() == TVarRec::TKind::Int && a.AsInt() < 0 && a.AsInt() >= INT32_MIN
                                   ? static_cast<uint32_t>(a.AsInt())
                                   : a.AsUInt();
        std::snprintf(buf, sizeof buf, "%llX", v);
        std::string digits = buf;
        if (precision > 0 && static_cast<int>(digits.size()) < precision)
          digits.insert(0, precision - digits.size(), '0');
        piece = Ascii(digits);
        break;
      }
      case u'p': {
        std::snprintf(buf, sizeof buf, "%016llX", a.AsUInt());
        piece = Ascii(buf);
        break;
      }
      case u's': {
        if (a.Kind() != TVarRec::TKind::Text) FormatError(fmt);
        piece = a.AsText();
        if (precision >= 0 && piece.size() > static_cast<size_t>(precision)) piece.resize(precision);
        break;
      }
      case u'f':
      case u'e':
      case u'g':
      case u'n': {
        double v;
        if (a.Kind() == TVarRec::TKind::Float) v = a.AsFloat();
        else if (isInt) v = static_cast<double>(a.AsInt());
        else FormatError(fmt);
        int prec = precision < 0 ? (conv == u'g' ? 15 : 2) : precision;
        if (conv == u'n') {
          std::snprintf(buf, sizeof buf, "%.*f", prec, v);
        } else if (conv == u'e') {
          std::snprintf(buf, sizeof buf, "%.*E", prec, v);
        } else if (conv == u'g') {
          std::snprintf(buf, sizeof buf, "%.*G", prec, v);
        } else {
          std::snprintf(buf, sizeof buf, "%.*f", prec, v);
        }
        piece = Ascii(buf);
        break;
      }
      default:
        FormatError(fmt);
    }
    if (static_cast<int>(piece.size()) < width) {
      String pad(width - piece.size(), u' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
  }
  return out;
}

String Format(std::string_view fmtUtf8, std::initializer_list<TVarRec> args) {
  return Format(std::u16string_view(Utf8ToString(fmtUtf8)), args);
}

String ExceptionMessage(const std::exception& e) { return Utf8ToString(e.what()); }

}  // namespace korvel::signcore

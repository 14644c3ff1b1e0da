#include "engine/runtime/CodePages.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace korvel::signcore {

namespace {

struct TIconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using TIconv = std::unique_ptr<void, TIconvCloser>;

TIconv OpenConverter(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw EConvertError(std::string("No conversion from ") + from + " to " + to + ": " + std::strerror(errno));
  return TIconv(cd);
}

}  // namespace

String CP1251ToString(const void* Source, size_t Len, bool Strict) {
  String out;
  if (!Source || Len == 0) return out;
  TIconv cd = OpenConverter("UTF-16LE", "CP1251");
  const char* in = static_cast<const char*>(Source);
  size_t inLeft = Len;
  // A single-byte code page gives at most one UTF-16 unit per byte.
  out.resize(Len);
  char* outPtr = reinterpret_cast<char*>(out.data());
  size_t outLeft = out.size() * sizeof(char16_t);
  while (inLeft > 0) {
    size_t r = iconv(static_cast<iconv_t>(cd.get()), const_cast<char**>(&in), &inLeft, &outPtr, &outLeft);
    if (r != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ) throw EConvertError(std::string("Code page 1251 conversion failed: ") + std::strerror(errno));
    unsigned char bad = static_cast<unsigned char>(*in);
    if (Strict) {
      char text[64];
      std::snprintf(text, sizeof text, "Byte 0x%02X has no character in code page 1251", bad);
      throw EConvertError(text);
    }
    char16_t unit = bad;
    std::memcpy(outPtr, &unit, sizeof unit);
    outPtr += sizeof unit;
    outLeft -= sizeof unit;
    ++in;
    --inLeft;
  }
  out.resize(out.size() - outLeft / sizeof(char16_t));
  return out;
}

AnsiString StringToCP1251(std::u16string_view Text, bool Strict) {
  AnsiString out;
  if (Text.empty()) return out;
  TIconv cd = OpenConverter("CP1251", "UTF-16LE");
  const char* in = reinterpret_cast<const char*>(Text.data());
  size_t inLeft = Text.size() * sizeof(char16_t);
  // One byte per UTF-16 unit at most (a surrogate pair gives one "?").
  out.resize(Text.size());
  char* outPtr = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    size_t r = iconv(static_cast<iconv_t>(cd.get()), const_cast<char**>(&in), &inLeft, &outPtr, &outLeft);
    if (r != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL)
      throw EConvertError(std::string("Code page 1251 conversion failed: ") + std::strerror(errno));
    // The character that has no form: one unit, or a surrogate pair (a lone surrogate
    // counts as one unit).
    char16_t unit;
    std::memcpy(&unit, in, sizeof unit);
    size_t units = 1;
    if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 4) {
      char16_t next;
      std::memcpy(&next, in + 2, sizeof next);
      if (next >= 0xDC00 && next <= 0xDFFF) units = 2;
    }
    if (Strict) {
      std::u16string_view ch(reinterpret_cast<const char16_t*>(in), units);
      throw EConvertError("The character \"" + StringToUtf8(ch) + "\" has no form in code page 1251");
    }
    *outPtr++ = '?';
    --outLeft;
    in += units * sizeof(char16_t);
    inLeft -= units * sizeof(char16_t);
  }
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace korvel::signcore

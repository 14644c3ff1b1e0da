#pragma once
// Core types of the engine library: its UTF-16 string, the root class with ClassName(),
// the exceptions it raises, text conversions and the one "%s"/"%d" formatting routine.
// The engine counts characters in UTF-16 units, so its texts are std::u16string.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"
#include "platform/TextCodec.h"

namespace korvel::signcore {

using String = std::u16string;     // the engine's text
using AnsiString = std::string;    // 8-bit text (UTF-8 unless a code page is named)

// Root class of the engine's objects: ClassName() names the class as traces show it.
class TObject {
 public:
  virtual ~TObject() = default;
  virtual const char* ClassName() const { return "TObject"; }
};

// The engine shares the exception base (and its ClassName()) with the tray program.
using korvel::Exception;
using korvel::EOutOfMemory;
using korvel::EConvertError;
using korvel::ExceptionClassName;
using korvel::CurrentExceptionInfo;

// UTF-8 <-> UTF-16 under the engine's names: each ill-formed sequence or lone surrogate
// becomes U+FFFD (platform/TextCodec.h; its strict forms refuse such input).
inline String Utf8ToString(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }
inline std::string StringToUtf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }
// Shorthand for building engine texts from ASCII/UTF-8 literals.
inline String S(std::string_view utf8) { return Utf8ToString(utf8); }

// Length of a zero-terminated UTF-16 text (0 for nullptr).
size_t StrLen16(const char16_t* text);

// One argument of Format: an integer, a floating-point number or a text.
class TVarRec {
 public:
  enum class TKind { Int, UInt, Float, Text, Pointer };
  TVarRec(int v) : FKind(TKind::Int), FInt(v) {}
  TVarRec(long v) : FKind(TKind::Int), FInt(v) {}
  TVarRec(long long v) : FKind(TKind::Int), FInt(v) {}
  TVarRec(unsigned v) : FKind(TKind::UInt), FUInt(v) {}
  TVarRec(unsigned long v) : FKind(TKind::UInt), FUInt(v) {}
  TVarRec(unsigned long long v) : FKind(TKind::UInt), FUInt(v) {}
  TVarRec(double v) : FKind(TKind::Float), FFloat(v) {}
  TVarRec(const String& v) : FKind(TKind::Text), FText(v) {}
  TVarRec(std::u16string_view v) : FKind(TKind::Text), FText(v) {}
  TVarRec(const char16_t* v) : FKind(TKind::Text), FText(v ? v : u"") {}
  TVarRec(const std::string& utf8) : FKind(TKind::Text), FText(Utf8ToString(utf8)) {}
  TVarRec(const char* utf8) : FKind(TKind::Text), FText(Utf8ToString(utf8 ? utf8 : "")) {}
  TVarRec(const void* p) : FKind(TKind::Pointer), FUInt(reinterpret_cast<uintptr_t>(p)) {}

  TKind Kind() const { return FKind; }
  long long AsInt() const { return FKind == TKind::UInt ? static_cast<long long>(FUInt) : FInt; }
  unsigned long long AsUInt() const {
    return FKind == TKind::Int ? static_cast<unsigned long long>(FInt) : FUInt;
  }
  double AsFloat() const { return FFloat; }
  const String& AsText() const { return FText; }

 private:
  TKind FKind;
  long long FInt = 0;
  unsigned long long FUInt = 0;
  double FFloat = 0;
  String FText;
};

// Pascal-style Format over UTF-16: %d %u %x %X %s %f %e %g %p %% with optional "-",
// width, ".precision" and "*" taken from the arguments. A conversion whose argument is
// missing or of the wrong kind raises EConvertError ("Format '%s' invalid or
// incompatible with argument"), as the platform's Format does.
String Format(std::u16string_view fmt, std::initializer_list<TVarRec> args);
// The same with a UTF-8 format text.
String Format(std::string_view fmtUtf8, std::initializer_list<TVarRec> args);

// The message of an exception as engine text.
String ExceptionMessage(const std::exception& e);

}  // namespace korvel::signcore

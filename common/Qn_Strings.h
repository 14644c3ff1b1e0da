#pragma once
// Text helpers of the tray program: case-blind search, tokens, padding and trimming,
// hexadecimal escapes, replacing texts and spans between markers, Boolean texts, setting a
// published property from text and rendering argument lists and variants as text.
// Texts are UTF-8; positions are 1-based byte positions, as the callers use them.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"
#include "common/Published.h"
#include "common/Variant.h"

namespace korvel {

// Raised for an enumeration or set element name that the property's type does not have.
KORVEL_DECLARE_EXCEPTION(EPropertyConvertError, Exception);

// ---- small text operations -------------------------------------------------------------

// Position of subText in text at or after offset, "A".."Z" folded to lower case; 0 when
// not found (and without searching when text is shorter than offset + |subText| - 1).
int32_t PosTextEx(std::string_view subText, std::string_view text, int32_t offset = 1);
// Decimal text to integer; raises EConvertError for a text that is no 32-bit integer.
int32_t TextToInt(const std::string& text);
std::string IntegerToText(int32_t value);
// The part of text before the first separator; text loses that part and the separator.
// Without a separator the whole text is the result and text becomes empty.
std::string FetchToken(std::string& text, std::string_view separator);
std::string PadLeftText(char padChar, const std::string& text, int32_t width);
std::string TrimCharText(const std::string& text, char ch);
std::string RemoveCharsText(const std::string& text, std::string_view charSet);
std::string BooleanToText(bool value);
// "TRUE"/"FALSE" in any case, "1", "-1" and "0"; the default for anything else.
bool TextToBoolean(const std::string& text, bool defaultValue);
// Prefix before every piece of text that ends with the separator and before a non-empty
// last piece; text unchanged when any argument is empty.
std::string PrefixEveryLine(const std::string& text, const std::string& prefix, const std::string& separator);

// ---- escaping, replacing and spans -----------------------------------------------------

// Every character in charSet, and escapeChar itself, becomes escapeChar + two upper-case
// hexadecimal digits of its code.
std::string EscapeText(const std::string& text, std::string_view charSet, char escapeChar);
// The reverse of EscapeText from startPos on; a doubled escape character gives one.
std::string UnescapeText(const std::string& text, char escapeChar, int32_t startPos = 1);
// Every occurrence of findText at or after startPos replaced; occurrences never overlap.
std::string ReplaceAllText(const std::string& text, std::string_view findText, std::string_view replacement,
                           int32_t startPos = 1, bool caseSensitive = false);
// The first startMark, the first endMark after it and everything between them replaced by
// newText; text unchanged when either mark is missing.
void ReplaceBetweenMarks(std::string& text, std::string_view startMark, std::string_view endMark,
                         bool caseSensitive, std::string_view newText);
// The text between startMark (searched at or after pos) and endMark, marks found without
// regard to case. pos ends after startMark, endPos at the span's last character (0 when
// nothing was found).
std::string ExtractBetween(const std::string& text, std::string_view startMark, std::string_view endMark,
                           int32_t& pos, int32_t& endPos);

// ---- published properties from text ----------------------------------------------------

// Sets the published property propName of instance from text by the property's kind:
// integers and characters (0 for no number), enumerations and sets by element names with an
// optional prefix, floating point (EConvertError for no number), texts, 64-bit integers;
// other kinds are left as they are. Nothing happens when there is no such property.
void SetPropertyFromText(TObject& instance, std::string_view propName, const std::string& text,
                         std::string_view prefix = {});
// The ordinal of an enumeration name, prefix put in front when the text lacks it;
// 0 for an empty text; EPropertyConvertError "Invalid property element: \"%s\"" when unknown.
int32_t EnumValueFromText(const TTypeInfo& enumType, const std::string& text, std::string_view prefix = {});
// The bits of a set written as element names separated by blanks and commas, optionally in
// brackets; each element as in EnumValueFromText.
uint32_t SetFromText(const TTypeInfo& setType, const std::string& text, std::string_view prefix = {});

// ---- values to text --------------------------------------------------------------------

class TClassInfo;

// One element of an argument list of mixed kinds, as log records and message formats take it.
class TVarRec {
 public:
  enum TKind : uint8_t {
    vtInteger, vtBoolean, vtChar, vtExtended, vtString, vtPointer, vtObject, vtClass, vtWideChar,
    vtCurrency, vtVariant, vtInterface, vtInt64, vtUnicodeString, vtQWord,
  };

  TVarRec(int32_t v) : FKind(vtInteger), FInt(v) {}
  TVarRec(uint32_t v) : FKind(vtInt64), FInt(v) {}
  TVarRec(bool v) : FKind(vtBoolean), FInt(v) {}
  TVarRec(char v) : FKind(vtChar), FText(1, v) {}
  TVarRec(char16_t v);
  TVarRec(double v) : FKind(vtExtended), FFloat(v) {}
  TVarRec(TCurrency v) : FKind(vtCurrency), FInt(v.Scaled) {}
  TVarRec(int64_t v) : FKind(vtInt64), FInt(v) {}
  TVarRec(uint64_t v) : FKind(vtQWord), FUInt(v) {}
  TVarRec(const char* v) : FKind(vtString), FText(v ? v : "") {}
  TVarRec(std::string v) : FKind(vtString), FText(std::move(v)) {}
  TVarRec(const char16_t* v);
  TVarRec(const std::u16string& v);
  TVarRec(const void* v) : FKind(vtPointer), FPtr(v) {}
  TVarRec(std::nullptr_t) : FKind(vtPointer), FPtr(nullptr) {}
  TVarRec(const TObject* v) : FKind(vtObject), FPtr(v) {}
  TVarRec(const TClassInfo* v) : FKind(vtClass), FPtr(v) {}
  TVarRec(Variant v) : FKind(vtVariant), FVariant(std::move(v)) {}
  static TVarRec Interface(const void* v);

  TKind Kind() const { return FKind; }

 private:
  friend std::string VarRecToText(const TVarRec& v);
  TKind FKind;
  int64_t FInt = 0;
  uint64_t FUInt = 0;
  double FFloat = 0;
  const void* FPtr = nullptr;
  std::string FText;
  Variant FVariant;
};

std::string VarRecToText(const TVarRec& v);
// The variant as text; raises EVariantError for a type without a text form.
std::string VariantToText(const Variant& v);

}  // namespace korvel

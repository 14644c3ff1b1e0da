#include "common/Qn_ShortValues.h"

namespace korvel {

namespace {

// The length of Text's first Limit bytes cut back to a whole UTF-8 character.
size_t WholeCharsPrefix(std::string_view Text, size_t Limit) {
  if (Text.size() <= Limit) return Text.size();
  size_t end = Limit;
  while (end > 0 && (static_cast<unsigned char>(Text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

std::string ValueLengthText(size_t Size) { return "(" + std::to_string(Size) + " bytes)"; }

std::string ShortenedValue(std::string_view Value, bool Whole, bool KeepHead) {
  if (Whole || Value.size() <= cPageValueLimit) return std::string(Value);
  if (!KeepHead) return ValueLengthText(Value.size());
  return std::string(Value.substr(0, WholeCharsPrefix(Value, cPageValueLimit))) + "... " +
         ValueLengthText(Value.size());
}

std::string ValueForErrorText(std::string_view Value) { return ShortenedValue(Value, false, false); }

}  // namespace korvel

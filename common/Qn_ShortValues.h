#pragma once
// Values a page gave, shortened where texts quote them: an error text or a log line holds
// at most cPageValueLimit bytes of one such value, so a document a page sends as an object
// ID or a name is not copied into every text that mentions it.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr size_t cPageValueLimit = 1024;

// "(<size> bytes)": a value written as its length alone.
std::string ValueLengthText(size_t Size);
// The value whole when Whole is set or it is not longer than cPageValueLimit; else its
// first cPageValueLimit bytes (whole UTF-8 characters), "... " and its length when
// KeepHead is set, its length alone otherwise. Only what is shown is copied.
std::string ShortenedValue(std::string_view Value, bool Whole, bool KeepHead);
// A page's value quoted in an error text: whole up to cPageValueLimit bytes, else its
// length alone.
std::string ValueForErrorText(std::string_view Value);

}  // namespace korvel

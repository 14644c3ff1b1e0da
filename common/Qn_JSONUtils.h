#pragma once
// Helpers between the program's texts and JSON values: parsing, member lookup, JSON
// arrays of small objects as name=value lines, and the escaping of texts for replies.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "platform/Exceptions.h"

namespace korvel {

// Raised for JSON text that cannot be parsed.
KORVEL_DECLARE_EXCEPTION(EJSONParser, Exception);
// Raised when a JSON value is not of the kind the caller needs.
KORVEL_DECLARE_EXCEPTION(EInvalidCast, Exception);

// Parses UTF-8 JSON text (comments allowed), keeping the members' order.
nlohmann::ordered_json ParseJSONString(const std::string& Text);
// The member of that name (exact case) among the object's top-level members; nullptr
// and false when there is none or Object is not an object.
bool FindJSONMember(const nlohmann::ordered_json& Object, const std::string& Name,
                    const nlohmann::ordered_json*& Value);
// Clears List and adds one line per element: {"n": v} gives "n=v", {"a": x, "b": y}
// gives "x=y". False when an element has another member count (the rest is still read).
// Raises EInvalidCast for an element that is not an object and EConvertError for a
// value that has no text form (null, array, object).
bool JSONArrayToStrings(const nlohmann::ordered_json& Array, std::vector<std::string>& List);
// The text with \b \t \n \f \r, \" \/ \\ escaped, other control characters and every
// code unit above 127 as \uXXXX.
std::u16string JSONEscapeString(const std::u16string& Text);
// The same escapes for UTF-8 text, written as ASCII onto Out: each character above 127
// as the \uXXXX of its UTF-16 code units, an ill-formed sequence as \uFFFD (as the
// text's UTF-16 form has it). Large texts go over without a UTF-16 copy of them; the
// caller reserves room (JSONEscapedUtf8Length) so that Out is not regrown on the way.
void AppendJSONEscapedUtf8(std::string_view Text, std::string& Out);
// The length AppendJSONEscapedUtf8 adds for Text.
size_t JSONEscapedUtf8Length(std::string_view Text);
// The same for the Base64 text of Data (EncodeMimeString), without making that text: four
// characters per three bytes begun, one more for each "/" (escaped as "\/").
size_t JSONEscapedBase64Length(std::string_view Data);
// The same for the text whose UTF-16 code units Data holds as byte pairs, low byte first
// (an odd last byte is not read), without making that text: six characters for each unit
// above 127 (a lone surrogate becomes U+FFFD, also six), the ASCII escapes below.
size_t JSONEscapedUtf16PairsLength(std::string_view Data);
// Escapes the part of Text from From on, MaxIn bytes of it or a few more so that no
// character is cut, onto Out; answers where the part ended (Text's size at the end). The
// parts of a text, escaped in turn, give what AppendJSONEscapedUtf8 gives for it whole.
size_t AppendJSONEscapedUtf8Part(std::string_view Text, size_t From, size_t MaxIn, std::string& Out);
// The same for a text that is used up (moved in): the part escaped stops taking memory as
// the escaping goes, so that a large text and its escaped form are not both held whole.
void TakeJSONEscapedUtf8(std::string Text, std::string& Out);

// The text form of a JSON value: a string as it stands, a number in decimal, a Boolean
// as "True" or "False"; raises EConvertError for null, arrays and objects.
std::string JSONValueAsText(const nlohmann::ordered_json& Value);

}  // namespace korvel

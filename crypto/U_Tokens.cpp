/*
 * Implements the token record's text views and the token list. The padded fixed-width fields of
 * the slot and token information are trimmed before use, and the serial also loses leading zeros.
 * A token line joins seven fields with commas, and AllLines joins the form-encoded lines of all
 * tokens with ';'.
 */
#include "crypto/U_Tokens.h"

#include <string_view>

#include "platform/TextBasics.h"

namespace korvel {

namespace {

}  // namespace

TToken::TToken(CK_SLOT_ID ASlotID, const CK_TOKEN_INFO& ATokenInfo, const CK_SLOT_INFO& ASlotInfo)
    : SlotID(ASlotID), SlotInfo(ASlotInfo), TokenInfo(ATokenInfo) {}

std::string TToken::Serial() const {
  // IndexOfSerial compares against this form, so callers strip a serial the same way before
  // looking it up.
  return StripLeadingZeros(TrimPadded(TokenInfo.serialNumber, sizeof TokenInfo.serialNumber));
}

std::string TToken::Model() const { return TrimPadded(TokenInfo.model, sizeof TokenInfo.model); }

std::string TToken::Label() const { return TrimPadded(TokenInfo.label, sizeof TokenInfo.label); }

std::string TToken::DisplayText() const { return Label() + " (#" + Serial() + ")"; }

// Encoding keeps the separators unambiguous: a ',' inside a label becomes %2C, so the text from
// AllLines can be split on ';' and then ','.
std::string TToken::AsLine(bool Encode) const {
  // The program's 8-bit texts are UTF-8: the model and label need no conversion.
  std::vector<std::string> fields = {Serial(), Model(), Label(), "", std::to_string(SlotID),
                                     Selected ? "True" : "False",
                                     TrimPadded(SlotInfo.slotDescription, sizeof SlotInfo.slotDescription)};
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ",";
    line += Encode ? FormEncode(fields[i]) : fields[i];
  }
  return line;
}

bool TToken::HasMechanism(CK_MECHANISM_TYPE M) const { return ContainsValue(M, Mechanisms); }

bool TToken::SlotDescriptionStartsWith(const std::string& Text) const {
  std::string d = TrimPadded(SlotInfo.slotDescription, sizeof SlotInfo.slotDescription);
  // Case is ignored for ASCII letters only, and a Text longer than the trimmed description never
  // matches.
  return d.size() >= Text.size() && platform::SameTextAscii(d.substr(0, Text.size()), Text);
}

int TTokenList::IndexOfSerial(const std::string& S) const {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (platform::SameTextAscii(FItems[i]->Serial(), S)) return static_cast<int>(i);
  return -1;
}

std::string TTokenList::AllLines() const {
  std::string s;
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (i) s += ";";
    s += FItems[i]->AsLine(true);
  }
  return s;
}

// Letters, digits and *@._-$!'() stay as they are, a space becomes '+', and every other byte
// becomes %XX in upper-case hex. So "A b/c" gives "A+b%2Fc", and each byte of a multi-byte UTF-8
// character gets its own escape.
std::string FormEncode(const std::string& Text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : Text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || std::string_view("*@._-$!'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace korvel

#pragma once
// A money amount in words for payment documents: the whole units in Russian or English
// words with the currency's name in the right grammatical form, and the fraction in digits
// or words with the minor unit's name, as one sentence or poured into a template. Carries
// its own table of currencies (record numbers 0 to 31, found also by ISO numeric code).
#include <cstdint>
#include <string>

#include "platform/Exceptions.h"

namespace korvel {

KORVEL_DECLARE_EXCEPTION(ESumToTextRusEng, Exception);

// Option bits of CurrencySumToText.
enum : uint8_t {
  stEnglish = 1,        // English words and ISO codes instead of Russian words and names
  stWithFraction = 2,   // the sentence includes the fraction part
  stFullNames = 4,      // names with their first part, the minor unit written out, no dot
  stFractionWords = 8,  // the fraction in words instead of digits
};

// The amount in words. Currency: a record number 0 to 31, or (above 31) an ISO numeric
// code. Template: empty for the plain sentence, else a text with "#S" (major words), "#V"
// (major name), "#s" (minor words), "#n" (minor digits), "#v" (minor name), "#F" around
// the fraction part (dropped for a currency without fraction digits) and "##" for "#".
// A fraction that rounds to a whole unit is carried into the whole units.
std::string CurrencySumToText(int32_t Currency, uint8_t Bits, const std::string& Template, double Sum);

// Words of the decimal text of a non-negative integer (at most 15 digits Russian, 12
// English); Capital raises the first letter.
std::string NumberToWordsRus(const std::string& Text, bool Capital);
std::string NumberToWordsEng(const std::string& Text, bool Capital);

// The major and minor names for the amounts whose last two digits are given (two
// characters); may change the words to their feminine forms.
void CurrencyNameForms(std::string& MajorWords, std::string& MinorWords, const std::string& MajorLast2,
                       int32_t Currency, uint8_t Bits, const std::string& MinorLast2, std::string& MajorName,
                       std::string& MinorName);

// The record number 1 to 31 with that ISO numeric code (first match), 0 when none.
int32_t FindCurrencyByNumber(int32_t Code);

// The trimmed text read as a real number and truncated; 0 for an empty text. A text that
// is no number raises ESumToTextRusEng.
int64_t TextToNumber(const std::string& Text);

}  // namespace korvel

/*
 * Turns a money amount into words. SumInWords rounds the sum to the currency's fraction digits and
 * splits it into a major and a minor integer part. Words spells each part: it peels off trillions,
 * billions, millions and thousands from kGroups and spells every count of up to three digits with
 * Triad. Group names and the caller's unit forms are chosen by PluralIndex, a Russian-style rule
 * used for all three languages, so English 21 takes the form for 1. Every language table is
 * indexed by int(TLang), so the enum, kZero, kMinus and each Forms row must keep the same order.
 */
#include "common/SumInWords.h"

#include <cmath>
#include <cstdio>

#include "platform/Exceptions.h"

namespace korvel {

namespace {

enum class TLang { Russian, English, Armenian };

// Divisor is the group's place value. Gender is passed to Triad for the group's count; 2 makes
// Russian thousands take the feminine one and two. Forms holds the group name per language for the
// three plural indexes.
struct TGroup {
  int64_t Divisor;
  int32_t Gender;
  const char* Forms[3][3];  // [language][form]
};

// Trillions, billions, millions, thousands; Armenian has one form.
const TGroup kGroups[] = {
    {1000000000000LL, 0,
     {{"триллион", "триллиона", "триллионов"}, {"trillion", "trillions", "trillions"},
      {"տրիլիոն", "տրիլիոն", "տրիլիոն"}}},
    {1000000000LL, 0,
     {{"миллиард", "миллиарда", "миллиардов"}, {"billion", "billions", "billions"},
      {"միլիարդ", "միլիարդ", "միլիարդ"}}},
    {1000000LL, 0,
     {{"миллион", "миллиона", "миллионов"}, {"million", "millions", "millions"},
      {"միլիոն", "միլիոն", "միլիոն"}}},
    {1000LL, 2,
     {{"тысяча", "тысячи", "тысяч"}, {"thousand", "thousands", "thousands"},
      {"հազար", "հազար", "հազար"}}},
};

// Entries 1 and 2 are empty because RuUnit takes those words from kRuOne and kRuTwo by gender.
const char* const kRuUnits[10] = {"", "", "", "три", "четыре", "пять", "шесть", "семь", "восемь", "девять"};
const char* const kRuOne[3] = {"один", "одно", "одна"};
const char* const kRuTwo[3] = {"два", "два", "две"};
const char* const kRuTeens[10] = {"десять",      "одиннадцать", "двенадцать",   "тринадцать",
                                  "четырнадцать", "пятнадцать",  "шестнадцать",  "семнадцать",
                                  "восемнадцать", "девятнадцать"};
const char* const kRuTens[10] = {"",          "",          "двадцать",   "тридцать",    "сорок",
                                 "пятьдесят", "шестьдесят", "семьдесят", "восемьдесят", "девяносто"};
const char* const kRuHundreds[10] = {"",        "сто",      "двести",  "триста",    "четыреста",
                                     "пятьсот", "шестьсот", "семьсот", "восемьсот", "девятьсот"};

const char* const kEnUnits[10] = {"", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
const char* const kEnTeens[10] = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                  "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// "forty": the common misspelling "fourty" must not appear on payment documents.
const char* const kEnTens[10] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

// Armenian words in UTF-8 (each letter is one ArmSCII-8 character).
const char* const kHyUnits[10] = {"", "մեկ", "երկու", "երեք", "չորս", "հինգ", "վեց", "յոթ", "ութ", "ինը"};
// Index 1 also serves as the stem for 11 to 19, which Triad joins to kHyTeenLink and the unit
// without spaces.
const char* const kHyTens[10] = {"",       "տաս",    "քսան",       "երեսուն", "քառասուն",
                                 "հիսուն", "վաթսուն", "յոթանասուն", "ութսուն", "իննսուն"};
const char* const kHyHundred = "հարյուր";
const char* const kHyTeenLink = "ն";

const char* const kZero[3] = {"ноль ", "zero ", "զրո "};
const char* const kMinus[3] = {"минус ", "minus ", "մինուս "};

// The largest value Words can spell is 10^15 - 1, since the highest group, trillions, holds at
// most a three-digit count.
constexpr int64_t kMaxWords = 999999999999999LL;

[[noreturn]] void SumTooBig() { throw Exception("Sum too big"); }

// 0: the form for 1, 1: for 2 to 4, 2: for 5 and more (also 11 to 19).
int PluralIndex(int64_t n) {
  // This is checked before the last digit so that 11 to 14 take form 2. For example, 112 gives 2,
  // 22 gives 1 and 21 gives 0; 0 falls to the default, form 2.
  if (n % 100 >= 10 && n % 100 <= 19) return 2;
  switch (n % 10) {
    case 1: return 0;
    case 2: case 3: case 4: return 1;
    default: return 2;
  }
}

const std::string& PluralForm(int64_t n, const std::string& f1, const std::string& f2, const std::string& f5) {
  switch (PluralIndex(n)) {
    case 0: return f1;
    case 1: return f2;
    default: return f5;
  }
}

// For a gender outside 0 to 2, the words for 1 and 2 come out empty.
std::string RuUnit(int u, int32_t gender) {
  bool known = gender >= 0 && gender <= 2;
  if (u == 1) return known ? kRuOne[gender] : "";
  if (u == 2) return known ? kRuTwo[gender] : "";
  return kRuUnits[u];
}

// Words of t in 1..999.
std::string Triad(TLang lang, int t, int32_t gender) {
  // Callers pass only t from 1 to 999, since zero counts are skipped; the r == 0 branches pop the
  // space left after the hundreds.
  const int h = t / 100, r = t % 100, tens = r / 10, units = r % 10;
  std::string s;
  switch (lang) {
    case TLang::Russian:
      if (h > 0) s = std::string(kRuHundreds[h]) + " ";
      // A whole hundred ends in the space added above, so 300 gives the hundreds word alone.
      if (r == 0) s.pop_back();
      else if (r < 10) s += RuUnit(r, gender);
      else if (r < 20) s += kRuTeens[r - 10];
      else if (units == 0) s += kRuTens[tens];
      else s += std::string(kRuTens[tens]) + " " + RuUnit(units, gender);
      break;
    case TLang::English:
      // For example, 115 gives "one hundred fifteen", and 100 gives "one hundred" once the
      // trailing space is popped.
      if (h > 0) s = std::string(kEnUnits[h]) + " hundred ";
      if (r == 0) s.pop_back();
      else if (r < 10) s += kEnUnits[r];
      else if (r < 20) s += kEnTeens[r - 10];
      else if (units == 0) s += kEnTens[tens];
      else s += std::string(kEnTens[tens]) + " " + kEnUnits[units];
      break;
    case TLang::Armenian:
      // Armenian uses the hundred word alone for 100 and unit plus hundred from 200 up; tens and
      // units are joined without a space.
      if (h == 1) s = std::string(kHyHundred) + " ";
      else if (h >= 2) s = std::string(kHyUnits[h]) + " " + kHyHundred + " ";
      if (r == 0) s.pop_back();
      else if (r < 10) s += kHyUnits[r];
      else if (units == 0) s += kHyTens[tens];
      else if (r < 20) s += std::string(kHyTens[1]) + kHyTeenLink + kHyUnits[units];
      else s += std::string(kHyTens[tens]) + kHyUnits[units];
      break;
  }
  return s;
}

std::string Words(TLang lang, int64_t v, int32_t gender, const std::string& f1, const std::string& f2,
                  const std::string& f5) {
  if (v > kMaxWords) SumTooBig();
  std::string s;
  // Each group takes its count off the top and keeps the remainder. For example, 2005001 in
  // English gives "two millions ", then "five thousands ", then "one" and the caller's form for 1.
  for (const TGroup& g : kGroups) {
    int64_t count = v / g.Divisor;
    v %= g.Divisor;
    if (count != 0)
      s += Triad(lang, int(count), g.Gender) + " " + g.Forms[int(lang)][PluralIndex(count)] + " ";
  }
  // A whole number of thousands or more ends in form 5; for example, 3000 gives "three thousands "
  // followed by f5.
  if (v != 0) s += Triad(lang, int(v), gender) + " " + PluralForm(v, f1, f2, f5);
  else s += f5;
  return s;
}

// An empty string also counts as blank.
bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

std::string SumInWords(int32_t Digits, int32_t MajorGender, const std::string& MajorForm1,
                       const std::string& MajorForm2, const std::string& MajorForm5, int32_t MinorGender,
                       const std::string& MinorForm1, const std::string& MinorForm2,
                       const std::string& MinorForm5, bool FractionAsDigits, const std::string& Language,
                       double Sum) {
  const bool negative = Sum < 0;
  Sum = std::fabs(Sum);
  TLang lang;
  if (Language == "RUSSIAN") lang = TLang::Russian;
  else if (Language == "ENGLISH") lang = TLang::English;
  else if (Language == "ARMENIAN") lang = TLang::Armenian;
  else throw Exception("Language \"" + Language + "\" not supported");

  // A blank minor unit name turns the fraction off: d becomes 0 and the sum is rounded to whole
  // major units.
  const int32_t d = IsBlank(MinorForm1) ? 0 : Digits;
  // 10^19 and more leave the 64-bit range, and a sum that is not finite has no words.
  if (d > 18 || !std::isfinite(Sum)) SumTooBig();
  int64_t p = 1;
  for (int32_t i = 0; i < d; ++i) p *= 10;
  // Extended precision, as the amount was always rounded in the FPU's 80-bit format.
  const long double scaled = static_cast<long double>(p) * static_cast<long double>(Sum);
  // At or above 2^63 the conversion to int64_t below would overflow.
  if (scaled >= 9223372036854775808.0L) SumTooBig();
  // Adding half and truncating rounds half up on the already positive value. For example, 1234.567
  // with d = 2 scales to about 123456.7, giving n = 123457, major 1234 and minor 57.
  const auto n = static_cast<int64_t>(scaled + 0.5L);
  const int64_t major = n / p, minor = n % p;

  // A zero major part gets the zero word, which ends in a space, then form 5, such as "zero
  // dollars".
  std::string s = major != 0 ? Words(lang, major, MajorGender, MajorForm1, MajorForm2, MajorForm5)
                             : kZero[int(lang)] + MajorForm5;
  if (d >= 1) {
    if (FractionAsDigits) {
      std::string digits = std::to_string(minor);
      // Left-pads to d digits, so minor 5 with d = 2 reads "05", followed by the form chosen for
      // 5.
      if (digits.size() < size_t(d)) digits.insert(0, size_t(d) - digits.size(), '0');
      s += " " + digits + " " + PluralForm(minor, MinorForm1, MinorForm2, MinorForm5);
    } else if (minor != 0) {
      s += " " + Words(lang, minor, MinorGender, MinorForm1, MinorForm2, MinorForm5);
    } else {
      s += " " + std::string(kZero[int(lang)]) + MinorForm5;
    }
  }
  // The sign goes in front of the whole text after rounding, so every negative input gets the
  // prefix.
  if (negative) s = kMinus[int(lang)] + s;
  return s;
}

}  // namespace korvel

/*
 * Turns amounts into words for payment documents in Russian or English, with currency names in the
 * grammatical form each number needs. CurrencySumToText is the entry point. It maps an ISO numeric
 * code to a row of kCurrencies and splits the sum into whole major and minor integers. It spells
 * each part with NumberToWordsRus or NumberToWordsEng and lets CurrencyNameForms choose the name
 * forms, which also makes masculine number words feminine. It then joins the pieces directly or
 * fills a template. The spellers read right-aligned fixed-width digit text in groups of three, and
 * TextToNumber converts that text or rejects it with ESumToTextRusEng.
 */
#include "objects/SumToTextRusEng.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/Qn_Strings.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

// Each record is one row of kCurrencies. Name1, Name2 and Minor are stems that CurrencyNameForms
// extends with endings, Digits sets the minor-unit scale, and Numeric lets FindCurrencyByNumber
// map an ISO code to the row index.
struct TCurrencyRecord {
  const char* Name1;
  const char* Name2;
  const char* Minor;
  const char* ISO;
  int32_t Digits;
  int32_t Numeric;
  const char* Abbreviation;
};

// Record number, name part 1, name part 2, minor stem, ISO code, fraction digits, ISO
// numeric code, minor abbreviation.
const TCurrencyRecord kCurrencies[32] = {
    {"<валюта неизвестна>", "", "", "", 2, 0, ""},
    {"фунт", "стерлингов", "пенс", "GBP", 2, 826, "p"},
    {"доллар", "США", "цент", "USD", 2, 840, "c"},
    {"австралийск", "доллар", "цент", "AUD", 2, 36, "c"},
    {"канадск", "доллар", "цент", "CAD", 2, 124, "c"},
    {"нидерландск", "гульден", "цент", "NLG", 2, 528, "c"},
    {"бельгийск", "франк", "сантим", "BEF", 2, 56, "s"},
    {"французск", "франк", "сантим", "FRF", 2, 250, "s"},
    {"швейцарск", "франк", "сантим", "CHF", 2, 756, "s"},
    {"австрийск", "шилинг", "грош", "ATS", 2, 40, "g"},
    {"испанск", "песет", "сентаво", "ESP", 2, 724, "s"},
    {"немецк", "мар", "пфенниг", "DEM", 2, 276, "p"},
    {"финск", "мар", "пенни", "FIM", 2, 246, "p"},
    {"датск", "крон", "эре", "DKK", 2, 208, "e"},
    {"норвежск", "крон", "эре", "NOK", 2, 578, "e"},
    {"шведск", "крон", "эре", "SEK", 2, 752, "e"},
    {"итальянск", "лир", "чентезимо", "ITL", 2, 380, "Ch"},
    {"японск", "иен", "сен", "JPY", 0, 392, "s"},
    {"экю", "", "", "EQU", 2, 0, ""},
    {"российск", "рубл", "коп", "RUR", 2, 810, "k"},
    {"украинск", "карбован", "", "UAH", 2, 0, ""},
    {"молдавск", "лей", "бан", "MDL", 2, 498, "b"},
    {"казахск", "тенге", "тиын", "KZT", 2, 398, "t"},
    {"кыргызск", "сом", "тыин", "KGS", 2, 417, "t"},
    {"украинск", "гривн", "коп", "UAH", 2, 980, "k"},
    {"евро", "", "евроцент", "EUR", 2, 978, "ec"},
    {"белорусск", "рубл", "коп", "BYR", 2, 974, "k"},
    {"исландск", "крон", "эре", "ISK", 2, 352, "e"},
    {"турецк", "лир", "цент", "TRL", 2, 792, "c"},
    {"сингапурск", "доллар", "цент", "SGD", 2, 702, "c"},
    {"франк", "джебути", "сантим", "DJF", 2, 262, "c"},
    {"российск", "рубл", "коп", "RUR", 2, 643, "k"},
};

// Index 0 is empty, so a zero digit adds no word. The Russian words are masculine, and
// MakeFeminine adjusts them afterwards where the currency needs it.
const char* const kRusDigits[10] = {"", "один", "два", "три", "четыре", "пять", "шесть", "семь", "восемь", "девять"};
const char* const kEngDigits[10] = {"", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};

// Byte offsets at which the UTF-8 characters of s start.
std::vector<size_t> CharStarts(const std::string& s) {
  std::vector<size_t> starts;
  // A byte whose top two bits are 10 continues a character, and every other byte starts one. A
  // two-byte Cyrillic letter therefore yields a single start.
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// s without its last Count characters.
std::string DropLastChars(const std::string& s, size_t count) {
  const auto starts = CharStarts(s);
  // Dropping as many characters as the text holds, or more, gives the empty string.
  if (count >= starts.size()) return {};
  return s.substr(0, starts[starts.size() - count]);
}

std::string FirstChars(const std::string& s, size_t count) {
  const auto starts = CharStarts(s);
  // Asking for the whole length or more returns s unchanged.
  if (count >= starts.size()) return s;
  return s.substr(0, starts[count]);
}

// The first character replaced by its capital from the pairs given.
std::string CapitalizeFirst(const std::string& s, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Pairs are tried in order and only the first matching prefix is replaced. Matching is by bytes,
  // which works for the UTF-8 Cyrillic prefixes.
  for (const auto& [small, capital] : pairs)
    if (s.compare(0, small.size(), small) == 0) return capital + s.substr(small.size());
  return s;
}

// The digit at a position of a group; a blank counts as 0.
int DigitAt(const std::string& text, size_t pos) {
  // The lookup takes a single byte. TextToNumber trims it, so a blank or a position past the end
  // gives 0, and a non-digit throws.
  const std::string ch = text.substr(pos, 1);
  return static_cast<int>(TextToNumber(ch));
}

// Text padded on the left with blanks to Width characters; a longer text keeps only its
// first Width characters.
std::string FitLeft(const std::string& text, size_t width) {
  // With width 15, "1234" becomes eleven blanks followed by "1234", which puts its last digit at
  // index 14.
  if (text.size() >= width) return text.substr(0, width);
  return std::string(width - text.size(), ' ') + text;
}

// 1 for "...1" (not "11"), 2 for "...2" to "...4" (not "12" to "14"), else 5.
int NumberClass(const std::string& last2) {
  // Missing digits count as '0'. "21" gives 1, "22" gives 2, "12" gives 5 and "25" gives 5.
  const char t = last2.size() >= 2 ? last2[last2.size() - 2] : '0';
  const char u = last2.empty() ? '0' : last2.back();
  if (t == '1') return 5;
  if (u == '1') return 1;
  if (u >= '2' && u <= '4') return 2;
  return 5;
}

std::string LastTwo(const std::string& digits) {
  if (digits.size() >= 2) return digits.substr(digits.size() - 2);
  // A single digit gets a leading '0', so "7" becomes "07".
  return "0" + digits;
}

bool InList(int32_t value, std::initializer_list<int32_t> list) {
  for (int32_t v : list)
    if (v == value) return true;
  return false;
}

bool InRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// "один" -> "одна" and "два" -> "две" at the end of the words, unless the amount ends in
// 10 to 19.
void MakeFeminine(std::string& words, const std::string& last2) {
  // With last2 "21", the trailing "один" loses two characters and gains "на", giving "одна". "22"
  // turns "два" into "две". Text shorter than two digits or ending in 10 to 19 is left unchanged.
  if (last2.size() < 2 || last2[0] == '1') return;
  if (last2[1] == '1') words = DropLastChars(words, 2) + "на";
  else if (last2[1] == '2') words = DropLastChars(words, 1) + "е";
}

}  // namespace

int64_t TextToNumber(const std::string& Text) {
  // The text is trimmed first, so empty or blank text yields 0 rather than an error.
  const std::string text = platform::Trim(Text);
  if (text.empty()) return 0;
  double value = 0;
  // from_chars parses independently of the locale, and the check below requires it to consume the
  // whole trimmed text.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    // The reported position is 1-based: it is the first unparsed character after a partial parse,
    // or 1 when nothing parsed. "12x" reports 3.
    const size_t position = (ec != std::errc() ? 0 : static_cast<size_t>(end - text.data())) + 1;
    throw ESumToTextRusEng("Ошибка преобразования строки в число:\r" + text + "в позиции " +
                           std::to_string(position) + ".");
  }
  // Values near the int64 limits saturate here instead of overflowing the cast.
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  // The cast truncates toward zero, so "3.9" gives 3.
  return static_cast<int64_t>(value);
}

int32_t FindCurrencyByNumber(int32_t Code) {
  // Row 0 is never matched, so an unknown code gives row 0. When a code appears more than once,
  // the first row wins.
  for (int32_t i = 1; i <= 31; ++i)
    if (kCurrencies[i].Numeric == Code) return i;
  return 0;
}

std::string NumberToWordsRus(const std::string& Text, bool Capital) {
  // Fifteen characters give five groups of three: trillions, milliards, millions, thousands and
  // units.
  const std::string text = FitLeft(Text, 15);
  std::string result;
  if (TextToNumber(platform::Trim(text)) == 0) {
    result = "ноль";
  } else {
    for (int group = 0; group < 5; ++group) {
      const size_t at = static_cast<size_t>(group) * 3;
      const int h = DigitAt(text, at), t = DigitAt(text, at + 1), u = DigitAt(text, at + 2);
      // An all-zero group adds nothing, not even its group word, so 1000000 yields only the
      // millions.
      if (h == 0 && t == 0 && u == 0) continue;
      std::string hundreds, tens, units;
      if (h == 1) hundreds = "сто ";
      else if (h == 2) hundreds = "двести ";
      else if (h == 3 || h == 4) hundreds = std::string(kRusDigits[h]) + "ста ";
      else if (h >= 5) hundreds = std::string(kRusDigits[h]) + "сот ";
      // 10 and 12 are special cases, and 11 and 13 add the suffix to the digit word. The other
      // teens first drop the digit word's last character: "четыре" becomes "четыр" + "надцать".
      if (t == 1) {
        if (u == 0) tens = "десять ";
        else if (u == 1 || u == 3) tens = std::string(kRusDigits[u]) + "надцать ";
        else if (u == 2) tens = "двенадцать ";
        else tens = DropLastChars(kRusDigits[u], 1) + "надцать ";
      } else if (t == 2 || t == 3) {
        tens = std::string(kRusDigits[t]) + "дцать ";
      } else if (t == 4) {
        tens = "сорок ";
      } else if (t >= 5 && t <= 8) {
        tens = std::string(kRusDigits[t]) + "десят ";
      } else if (t == 9) {
        tens = "девяносто ";
      }
      // Teens already contain their units, so the units are added only outside 10 to 19.
      if (t != 1 && u != 0) units = std::string(kRusDigits[u]) + " ";
      // The genitive plural applies to 10 to 19, to round tens and hundreds, and to units 5 to 9.
      const bool plural5 = t == 1 || u == 0 || u > 4;
      // Thousands are feminine. Units 1 and 2 replace the whole units text with "одна тысяча" or
      // "две тысячи" instead of extending it.
      if (group == 3) {  // thousands
        if (plural5) units += "тысяч";
        else if (u == 1) units = "одна тысяча";
        else if (u == 2) units = "две тысячи";
        else units += "тысячи";
      } else if (group < 3) {
        // Groups 0 to 2 get "ов" in the plural class and "а" for 2 to 4. 21 millions gives
        // "двадцать один миллион".
        static const char* const kBig[3] = {"триллион", "миллиард", "миллион"};
        units += kBig[group];
        if (plural5) units += "ов";
        else if (u >= 2) units += "а";
      }
      // Every group ends with a blank, and the final Trim removes the last one.
      result += hundreds + tens + units + " ";
    }
  }
  if (Capital)
    result = CapitalizeFirst(result, {{"о", "О"}, {"д", "Д"}, {"т", "Т"}, {"ч", "Ч"}, {"п", "П"},
                                      {"ш", "Ш"}, {"с", "С"}, {"в", "В"}, {"н", "Н"}});
  return platform::Trim(result);
}

std::string NumberToWordsEng(const std::string& Text, bool Capital) {
  // Twelve characters give four groups: milliards, millions, thousands and units.
  const std::string text = FitLeft(Text, 12);
  std::string result;
  if (TextToNumber(platform::Trim(text)) == 0) {
    result = "null";
  } else {
    static const char* const kGroupWords[4] = {"milliard", "million", "thousand", ""};
    for (int group = 0; group < 4; ++group) {
      const size_t at = static_cast<size_t>(group) * 3;
      const int h = DigitAt(text, at), t = DigitAt(text, at + 1), u = DigitAt(text, at + 2);
      if (h == 0 && t == 0 && u == 0) continue;
      std::string hundreds, tens, units;
      if (h != 0) hundreds = std::string(kEngDigits[h]) + " hundred ";
      if (t == 1) {
        // "twelve", never the misspelling "twelwe", on a payment document.
        static const char* const kTeens[10] = {"ten ",      "eleven ", "twelve ",    "thirteen ", nullptr,
                                               "fifteen ",  nullptr,   nullptr,      "eighteen ", nullptr};
        // Entries left null take the digit word + "teen", which yields fourteen, sixteen,
        // seventeen and nineteen.
        tens = kTeens[u] ? kTeens[u] : std::string(kEngDigits[u]) + "teen ";
      } else if (t == 2) {
        tens = "twenty ";
      } else if (t == 3) {
        tens = "thirty ";
      } else if (t == 4) {
        tens = "forty ";  // not the digit word + "ty": "fourty" must not appear on a payment document
      } else if (t == 5) {
        tens = "fifty ";
      } else if (t == 8) {
        tens = "eighty ";
      } else if (t != 0) {
        // The remaining tens 6, 7 and 9 are regular: sixty, seventy and ninety.
        tens = std::string(kEngDigits[t]) + "ty ";
      }
      if (t != 1 && u != 0) units = std::string(kEngDigits[u]) + " ";
      // English group words do not change with the number, so 2000 gives "two thousand".
      units += kGroupWords[group];
      result += hundreds + tens + units + " ";
    }
  }
  if (Capital)
    result = CapitalizeFirst(result, {{"o", "O"}, {"t", "T"}, {"f", "F"}, {"s", "S"}, {"e", "E"}, {"n", "N"}});
  return platform::Trim(result);
}

void CurrencyNameForms(std::string& MajorWords, std::string& MinorWords, const std::string& MajorLast2,
                       int32_t Currency, uint8_t Bits, const std::string& MinorLast2, std::string& MajorName,
                       std::string& MinorName) {
  // Both names are cleared first, so every early return leaves them defined.
  MajorName.clear();
  MinorName.clear();
  if (Currency < 0 || Currency > 31) Currency = 0;
  const TCurrencyRecord& r = kCurrencies[Currency];
  // English output uses the ISO code and the abbreviation as names, and it returns before the
  // feminine adjustments.
  if (Bits & stEnglish) {
    MajorName = r.ISO;
    MinorName = r.Abbreviation;
    return;
  }
  // Rows 0 and 18 have no minor stem. Name1 goes into MinorName and MajorName stays empty.
  if (Currency == 0 || Currency == 18) {
    MinorName = r.Name1;
    return;
  }
  const std::string n1 = r.Name1, n2 = r.Name2, m = r.Minor;
  const bool full = (Bits & stFullNames) != 0;
  // Without stFullNames, opt drops the parts that only full names carry, which are mostly the
  // adjective from Name1.
  const auto opt = [full](const std::string& s) { return full ? s : std::string(); };

  // Feminine number words. The ruble of both codes has the feminine kopeck.
  if (InRange(Currency, 11, 17) || InList(Currency, {24, 27, 28})) MakeFeminine(MajorWords, MajorLast2);
  if (InRange(Currency, 11, 17) || InList(Currency, {19, 24, 27, 28, 31})) MakeFeminine(MinorWords, MinorLast2);

  // The class picks the form: 1 is the singular, 2 the form for 2 to 4, and 5 the genitive plural.
  // With full names, row 2 gives "доллар США" for 21, "доллара США" for 23 and "долларов США" for
  // 25.
  const int major = NumberClass(MajorLast2);
  const auto pick = [major](std::string c1, std::string c2, std::string c5) {
    return major == 1 ? c1 : major == 2 ? c2 : c5;
  };
  if (InList(Currency, {1, 30})) {
    MajorName = pick(opt(n1 + " ") + n2, opt(n1 + "а ") + n2, opt(n1 + "ов ") + n2);
  } else if (Currency == 2) {
    MajorName = pick(n1 + " " + opt(n2), n1 + "а " + opt(n2), n1 + "ов " + opt(n2));
  } else if (InRange(Currency, 3, 9) || Currency == 29) {
    MajorName = pick(opt(n1 + "ий ") + n2, opt(n1 + "их ") + n2 + "а", opt(n1 + "их ") + n2 + "ов");
  } else if (InList(Currency, {10, 23})) {
    MajorName = pick(opt(n1 + "ий ") + n2, opt(n1 + "их ") + n2 + "а", opt(n1 + "их ") + n2);
  } else if (InList(Currency, {11, 12})) {
    MajorName = pick(opt(n1 + "ая ") + n2 + "ка", opt(n1 + "ие ") + n2 + "ки", opt(n1 + "их ") + n2 + "ок");
  } else if (InRange(Currency, 13, 17) || InList(Currency, {27, 28})) {
    MajorName = pick(opt(n1 + "ая ") + n2 + "а", opt(n1 + "ие ") + n2 + "ы", opt(n1 + "их ") + n2);
  } else if (InList(Currency, {19, 31})) {
    // The ruble rows carry no adjective in any mode: "рубль", "рубля", "рублей".
    MajorName = pick(n2 + "ь", n2 + "я", n2 + "ей");
  } else if (Currency == 20) {
    MajorName = pick(opt(n1 + "ий ") + n2 + "ец", opt(n1 + "их ") + n2 + "ца", opt(n1 + "их ") + n2 + "цев");
  } else if (Currency == 21) {
    MajorName = pick(opt(n1 + "ий ") + n2, opt(n1 + "их ") + FirstChars(n2, 2) + "я", opt(n1 + "их ") + n2);
  } else if (Currency == 22) {
    MajorName = pick(opt(n1 + "ий ") + n2, opt(n1 + "их ") + n2, opt(n1 + "их ") + n2);
  } else if (Currency == 24) {
    MajorName = pick(opt(n1 + "ая ") + n2 + "я", opt(n1 + "ие ") + n2 + "и", opt(n1 + "их ") + "гривень");
  } else if (Currency == 25) {
    // MajorName is Name1 for every number, with no ending added.
    MajorName = n1;
  } else if (Currency == 26) {
    MajorName = pick(opt(n1 + "ий ") + n2 + "ь", opt(n1 + "их ") + n2 + "я", opt(n1 + "их ") + n2 + "ей");
  }

  const int minor = NumberClass(MinorLast2);
  // An empty minor stem yields an empty minor name whatever the number.
  const auto pickMinor = [minor, &m](const char* c1, const char* c2, const char* c5) {
    if (m.empty()) return m;
    return m + (minor == 1 ? c1 : minor == 2 ? c2 : c5);
  };
  if (InRange(Currency, 1, 8) || InList(Currency, {11, 25}) || InRange(Currency, 28, 30)) {
    MinorName = pickMinor("", "а", "ов");
  } else if (Currency == 9) {
    MinorName = pickMinor("", "а", "ей");
  } else if (Currency == 17) {
    MinorName = pickMinor("а", "ы", "");
  } else if (Currency == 21) {
    MinorName = pickMinor("ь", "я", "ей");
  } else if (InList(Currency, {22, 23})) {
    MinorName = pickMinor("", "а", "");
  } else {
    // Rows not listed keep the bare stem, which for rows 19 and 31 is "коп" unless the override
    // below applies.
    MinorName = m;
  }
  // With full names, rows 19 and 31 become "копейка", "копейки" or "копеек" according to the minor
  // class.
  if (full && !m.empty() && InList(Currency, {19, 31})) MinorName = pickMinor("ейка", "ейки", "еек");
}

std::string CurrencySumToText(int32_t Currency, uint8_t Bits, const std::string& Template, double Sum) {
  // Values above 31 are treated as ISO numeric codes, and an unknown code becomes row 0. Negative
  // values fall to row 0 as well.
  if (Currency > 31) Currency = FindCurrencyByNumber(Currency);
  if (Currency < 0) Currency = 0;
  // Row 17 has zero fraction digits, so the fraction and its words are switched off.
  if (Currency == 17) Bits &= static_cast<uint8_t>(~(stWithFraction | stFractionWords));
  // NaN, infinities and magnitudes of 1e18 or more are rejected before the conversion to int64.
  if (!std::isfinite(Sum) || std::fabs(Sum) >= 1e18) throw ESumToTextRusEng("Sum too big");

  const int32_t digits = kCurrencies[Currency].Digits;
  int64_t scale = 1;
  // scale is 10 to the power Digits: 100 for two digits, 1 for none.
  for (int32_t i = 0; i < digits; ++i) scale *= 10;
  double whole = 0;
  // modf gives both parts the sign of Sum.
  const double fraction = std::modf(Sum, &whole);
  auto majorValue = static_cast<int64_t>(whole);
  // Rounded to the nearest, halves to the even neighbour.
  auto minorValue = static_cast<int64_t>(std::nearbyint(fraction * static_cast<double>(scale)));
  // A fraction that rounds up to a whole unit (1.999 with two digits) is one more unit and
  // no minor units, never "100" of them.
  if (digits > 0 && (minorValue >= scale || minorValue <= -scale)) {
    // 1.999 gives whole 1 and minor 100. That becomes major 2 and minor 0.
    majorValue += minorValue / scale;
    minorValue %= scale;
  }
  // With zero digits the minor text stays "00".
  std::string minorDigits = "00";
  if (digits > 0) {
    // The minor value is zero-padded to Digits, so 5 with two digits gives "05".
    minorDigits = std::to_string(minorValue);
    if (minorDigits.size() < static_cast<size_t>(digits))
      minorDigits.insert(0, static_cast<size_t>(digits) - minorDigits.size(), '0');
  }
  const std::string majorDigits = std::to_string(majorValue);
  // The last two digits of each part decide the grammatical class of its name.
  const std::string majorLast2 = LastTwo(majorDigits), minorLast2 = LastTwo(minorDigits);

  const bool english = (Bits & stEnglish) != 0;
  // Major words are capitalized and minor words are not.
  std::string majorWords = english ? NumberToWordsEng(majorDigits, true) : NumberToWordsRus(majorDigits, true);
  std::string minorWords = english ? NumberToWordsEng(minorDigits, false) : NumberToWordsRus(minorDigits, false);
  std::string majorName, minorName;
  CurrencyNameForms(majorWords, minorWords, majorLast2, Currency, Bits, minorLast2, majorName, minorName);
  // Short names get a period, so "коп" becomes "коп."; full names do not.
  if (!(Bits & stFullNames)) minorName += ".";

  // Without a template, the result is the major words and name. When stWithFraction is set, the
  // minor amount follows as words or digits according to stFractionWords, then the minor name.
  if (Template.empty()) {
    std::string result = majorWords + " " + majorName;
    if (Bits & stWithFraction)
      result += " " + ((Bits & stFractionWords) ? minorWords : minorDigits) + " " + minorName;
    return result;
  }
  // "##" is set aside under a mark no template holds and stands for "#" at the end.
  static const std::string kHashMark = "\x01\x02\x01";
  // "##" is replaced first, so "##S" stays a literal "#S" and is not taken for "#" followed by
  // "#S".
  std::string text = ReplaceAllText(Template, "##", kHashMark, 1, true);
  // With fraction digits, the #F marks alone are removed and what they enclose is kept. Without
  // them, ReplaceBetweenMarks receives the #F pair and an empty replacement.
  if (digits != 0) text = ReplaceAllText(text, "#F", "", 1, true);
  else ReplaceBetweenMarks(text, "#F", "#F", true, "");
  // #S is the major words, #V the major name, #s the minor words, #n the minor digits and #v the
  // minor name.
  text = ReplaceAllText(text, "#S", majorWords, 1, true);
  text = ReplaceAllText(text, "#V", majorName, 1, true);
  text = ReplaceAllText(text, "#s", minorWords, 1, true);
  text = ReplaceAllText(text, "#n", minorDigits, 1, true);
  text = ReplaceAllText(text, "#v", minorName, 1, true);
  // Escaped hashes are restored last, after every placeholder, so they cannot form a new one.
  return ReplaceAllText(text, kHashMark, "#", 1, true);
}

}  // namespace korvel

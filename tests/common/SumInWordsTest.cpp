// Amounts in words, one table per language.
#include <gtest/gtest.h>
#include <iconv.h>

#include <limits>

#include "platform/Exceptions.h"
#include "common/SumInWords.h"

namespace korvel {
namespace {

// With digits set, the fraction is written as two digits followed by the minor unit, instead of in
// words.
struct Case {
  double sum;
  const char* words;
  bool digits = false;  // fraction as digits
};

// The word form follows the number's ending: 1 and 21 take the first form, 2 to 4 the second, and
// 5 to 20 the third. Judging by the results, the gender code 2 gives feminine minor words such as
// "две копейки", and a second argument of 1 gives neuter "одно".
std::string Ru(double sum, bool digits = false) {
  return SumInWords(2, 0, "рубль", "рубля", "рублей", 2, "копейка", "копейки", "копеек", digits, "RUSSIAN", sum);
}
// The same ending rule picks the English form, so 21 takes the singular "dollar" while 11 takes
// "dollars".
std::string En(double sum, bool digits = false) {
  return SumInWords(2, 0, "dollar", "dollars", "dollars", 0, "cent", "cents", "cents", digits, "ENGLISH", sum);
}
std::string Hy(double sum, bool digits = false) {
  return SumInWords(2, 0, "դրամ", "դրամ", "դրամ", 0, "լումա", "լումա", "լումա", digits, "ARMENIAN", sum);
}

TEST(SumInWords, Russian) {
  const Case cases[] = {
      {0, "ноль рублей ноль копеек"},
      {1, "один рубль ноль копеек"},
      {2, "два рубля ноль копеек"},
      {5, "пять рублей ноль копеек"},
      {11, "одиннадцать рублей ноль копеек"},
      {21, "двадцать один рубль ноль копеек"},
      {40, "сорок рублей ноль копеек"},
      {100, "сто рублей ноль копеек"},
      {1000, "одна тысяча рублей ноль копеек"},
      {1001, "одна тысяча один рубль ноль копеек"},
      {2000, "две тысячи рублей ноль копеек"},
      {2000000, "два миллиона рублей ноль копеек"},
      {1234567.89, "один миллион двести тридцать четыре тысячи пятьсот шестьдесят семь рублей восемьдесят девять копеек"},
      {5000000000, "пять миллиардов рублей ноль копеек"},
      {2.02, "два рубля две копейки"},
      {0.5, "ноль рублей пятьдесят копеек"},
      {0.005, "ноль рублей одна копейка"},
      {-1, "минус один рубль ноль копеек"},
      {21.05, "двадцать один рубль 05 копеек", true},
      {3.11, "три рубля 11 копеек", true},
  };
  // 0.005 rounds up to one kopeck, and 1234567.89 splits into 1234567 roubles and 89 kopecks.
  for (const Case& c : cases) EXPECT_EQ(Ru(c.sum, c.digits), c.words) << c.sum;
  // Without minor forms there is no fraction; the largest amount with words.
  EXPECT_EQ(SumInWords(2, 0, "рубль", "рубля", "рублей", 2, " ", "", "", false, "RUSSIAN", 999999999999999.0),
            "девятьсот девяносто девять триллионов девятьсот девяносто девять миллиардов девятьсот девяносто девять "
            "миллионов девятьсот девяносто девять тысяч девятьсот девяносто девять рублей");
  // Neuter units.
  EXPECT_EQ(SumInWords(0, 1, "евро", "евро", "евро", 0, "", "", "", false, "RUSSIAN", 1), "одно евро");
}

TEST(SumInWords, English) {
  const Case cases[] = {
      {0, "zero dollars zero cents"},
      {1, "one dollar zero cents"},
      {2, "two dollars zero cents"},
      {5, "five dollars zero cents"},
      {11, "eleven dollars zero cents"},
      {21, "twenty one dollar zero cents"},
      {44, "forty four dollars zero cents"},
      {100, "one hundred dollars zero cents"},
      {121, "one hundred twenty one dollar zero cents"},
      {1000, "one thousand dollars zero cents"},
      {1001, "one thousand one dollar zero cents"},
      {2000000, "two millions dollars zero cents"},
      {2000000000000, "two trillions dollars zero cents"},
      {3.45, "three dollars forty five cents"},
      {-7.1, "minus seven dollars ten cents"},
      {0.01, "zero dollars 01 cent", true},
  };
  for (const Case& c : cases) EXPECT_EQ(En(c.sum, c.digits), c.words) << c.sum;
  // Empty minor forms drop the fraction entirely, so the amount ends at the major unit.
  EXPECT_EQ(SumInWords(2, 0, "dollar", "dollars", "dollars", 0, "", "", "", false, "ENGLISH", 1000),
            "one thousand dollars");
}

// The words must be representable in ArmSCII-8, one byte per letter.
std::string ToArmscii(const std::string& utf8) {
  // Converts UTF-8 to ArmSCII-8 with iconv. The output buffer of twice the input size plus four
  // bytes is more than a one-byte-per-letter result needs, and it is trimmed to the bytes actually
  // written.
  iconv_t cd = iconv_open("ARMSCII-8", "UTF-8");
  EXPECT_NE(cd, (iconv_t)-1);
  std::string in = utf8, out(utf8.size() * 2 + 4, '\0');
  char* pin = in.data();
  char* pout = out.data();
  size_t nin = in.size(), nout = out.size();
  size_t rc = iconv(cd, &pin, &nin, &pout, &nout);
  iconv_close(cd);
  EXPECT_NE(rc, size_t(-1)) << utf8;
  out.resize(out.size() - nout);
  return out;
}

TEST(SumInWords, Armenian) {
  const Case cases[] = {
      {0, "զրո դրամ զրո լումա"},
      {1, "մեկ դրամ զրո լումա"},
      {2, "երկու դրամ զրո լումա"},
      {5, "հինգ դրամ զրո լումա"},
      {10, "տաս դրամ զրո լումա"},
      {11, "տասնմեկ դրամ զրո լումա"},
      {21, "քսանմեկ դրամ զրո լումա"},
      {40, "քառասուն դրամ զրո լումա"},
      {100, "հարյուր դրամ զրո լումա"},
      {279, "երկու հարյուր յոթանասունինը դրամ զրո լումա"},
      {1000, "մեկ հազար դրամ զրո լումա"},
      {1001, "մեկ հազար մեկ դրամ զրո լումա"},
      {2000000, "երկու միլիոն դրամ զրո լումա"},
      {3.5, "երեք դրամ հիսուն լումա"},
      {-5, "մինուս հինգ դրամ զրո լումա"},
      {19.07, "տասնինը դրամ 07 լումա", true},
  };
  for (const Case& c : cases) {
    const std::string words = Hy(c.sum, c.digits);
    EXPECT_EQ(words, c.words) << c.sum;
    // Every Armenian letter is one ArmSCII-8 byte.
    const std::string armscii = ToArmscii(words);
    size_t letters = 0;
    // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx). If every letter and space
    // became one byte, that count equals the converted length.
    for (unsigned char ch : words) letters += (ch & 0xC0) != 0x80;
    EXPECT_EQ(armscii.size(), letters);
  }
}

// The language name must match in upper case. NaN, infinity and magnitudes of 1e15 or more,
// negative ones included, are all reported as "Sum too big", and so is a sum of 1 when the first
// argument is 19. The exception's class name is the plain "Exception".
TEST(SumInWords, Failures) {
  struct Fail {
    const char* language;
    double sum;
    int32_t digits;
    const char* message;
  } cases[] = {
      {"russian", 1, 2, "Language \"russian\" not supported"},
      {"GERMAN", 1, 2, "Language \"GERMAN\" not supported"},
      {"RUSSIAN", 1e15, 2, "Sum too big"},
      {"ENGLISH", 1e17, 2, "Sum too big"},
      {"ENGLISH", -1e15, 0, "Sum too big"},
      {"ARMENIAN", 1, 19, "Sum too big"},
      {"RUSSIAN", std::numeric_limits<double>::quiet_NaN(), 2, "Sum too big"},
      {"RUSSIAN", std::numeric_limits<double>::infinity(), 2, "Sum too big"},
  };
  for (const Fail& f : cases) {
    try {
      SumInWords(f.digits, 0, "a", "b", "c", 0, "x", "y", "z", false, f.language, f.sum);
      ADD_FAILURE() << "no exception for " << f.language << " " << f.sum;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), f.message);
      EXPECT_STREQ(e.ClassName(), "Exception");
    }
  }
}

}  // namespace
}  // namespace korvel

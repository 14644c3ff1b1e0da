// Amounts in words: the currency table of the payment-document routine (with the carry of
// a fraction that rounds to a whole unit), and the amount in words with the genders and
// forms of the currency storage, built in and loaded from a currency document.
#include <gtest/gtest.h>

#include <string>

#include "SealingTestUtil.h"
#include "common/SumInWords.h"
#include "objects/CurrencyStorage.h"
#include "objects/SumToTextRusEng.h"

namespace korvel::test {
namespace {

struct TSumCase {
  int32_t Currency;
  uint8_t Bits;
  std::string Template;
  double Sum;
  std::string Expected;
};

TEST(CurrencySumToText, Table) {
  const uint8_t F = stWithFraction, N = stFullNames, W = stFractionWords, E = stEnglish;
  const TSumCase cases[] = {
      {643, F | N, "", 1234.56, "Одна тысяча двести тридцать четыре рубля 56 копеек"},
      {643, F, "", 1234.56, "Одна тысяча двести тридцать четыре рубля 56 коп."},
      {19, F | N | W, "", 1.01, "Один рубль одна копейка"},
      // The ruble under its other code has the same feminine kopeck.
      {31, F | N | W, "", 2.02, "Два рубля две копейки"},
      {13, N, "", 21, "Двадцать одна датская крона"},
      {840, E | F, "", 21.05, "Twenty one USD 05 c."},
      {17, F | W, "", 5.5, "Пять иен"},
      {31, 0, "", 0, "Ноль рублей"},
      {31, 0, "", 14, "Четырнадцать рублей"},
      // "Forty" and "Twelve", never "Fourty" and "Twelwe".
      {840, E, "", 40, "Forty USD"},
      {840, E, "", 44, "Forty four USD"},
      {840, E, "", 12, "Twelve USD"},
      {840, E, "", 14, "Fourteen USD"},
      {840, E, "", 1412, "One thousand four hundred twelve USD"},
      {2, F | N, "", 3, "Три доллара США 00 центов"},
      {31, 0, "#S #V#F #n #v#F", 3.5, "Три рубля 50 коп."},
      {17, 0, "#S #V#F #n #v#F", 3, "Три иены"},
      {31, 0, "## #S", 7, "# Семь"},
      {999, F, "", 1, "Один  00 <валюта неизвестна>."},
      // A fraction that rounds to a whole unit is carried: never "1 ... 100 kopecks".
      {643, F | N, "", 1.999, "Два рубля 00 копеек"},
      {643, F | N | W, "", 0.999, "Один рубль ноль копеек"},
      {978, F | N | W, "", 20.995, "Двадцать один евро ноль евроцентов"},
      {840, E | F, "", 99.996, "One hundred USD 00 c."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Currency) + " " + std::to_string(c.Sum));
    EXPECT_EQ(CurrencySumToText(c.Currency, c.Bits, c.Template, c.Sum), c.Expected);
  }
}

TEST(CurrencySumToText, NegativeSumAndBadNumbersRaise) {
  EXPECT_THROW(CurrencySumToText(643, 0, "", -1), ESumToTextRusEng);
  try {
    TextToNumber("12x");
    FAIL();
  } catch (const ESumToTextRusEng& e) {
    EXPECT_EQ(std::string(e.what()), "Ошибка преобразования строки в число:\r12xв позиции 3.");
  }
  EXPECT_EQ(TextToNumber("  "), 0);
  EXPECT_EQ(FindCurrencyByNumber(36), 3);
  EXPECT_EQ(FindCurrencyByNumber(1), 0);
}

class CurrencyStorageTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  TCurrencyStorage Storage{nullptr};
};

TEST_F(CurrencyStorageTest, SumInWordsWithTheStorageForms) {
  // The storage's genders and forms for two currencies of both genders, and one loaded
  // from a currency document at the download address.
  WriteFile(Dir / "cur-ENGLISH-978.xml",
            "<CURRENCIES><CUR CODE=\"978\" LI=\"ENGLISH\" WUG=\"0\" FUG=\"0\">"
            "<W><S>EUR</S><D1>euro</D1><D2>euros</D2><D5>euros</D5></W>"
            "<F><S>ct</S><D1>cent</D1><D2>cents</D2><D5>cents</D5></F></CUR></CURRENCIES>");
  Storage.SetCurrencyDownloadMask(Dir / "cur-[[languageid]]-[[CODE]].xml");
  struct TCase {
    std::string Language;
    int32_t Code;
    bool Digits;
    double Sum;
    std::string Expected;
  } cases[] = {
      {"russian", 810, false, 2.02, "два рубля две копейки"},
      {"RUSSIAN", 810, true, 21.05, "двадцать один рубль 05 копеек"},
      {"RUSSIAN", 810, false, 1000, "одна тысяча рублей ноль копеек"},
      {"RUSSIAN", 810, false, 1.999, "два рубля ноль копеек"},
      {"RUSSIAN", 280, false, 1.01, "одна марка один пфенинг"},
      {"RUSSIAN", 280, true, 22.22, "двадцать две марки 22 пфенинга"},
      {"RUSSIAN", 280, false, 5.05, "пять марок пять пфенингов"},
      {"ENGLISH", 978, false, 21.01, "twenty one euro one cent"},
      {"ENGLISH", 978, true, 2.5, "two euros 50 cents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Language + " " + std::to_string(c.Code) + " " + std::to_string(c.Sum));
    const TOneCurrency e = Storage.GetCurrency(nullptr, c.Language, c.Code);
    std::string language = c.Language;
    for (auto& ch : language) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(SumInWords(2, e.MajorGender, e.MajorForm1, e.MajorForm2, e.MajorForm5, e.MinorGender, e.MinorForm1,
                         e.MinorForm2, e.MinorForm5, c.Digits, language, c.Sum),
              c.Expected);
  }
  EXPECT_EQ(Storage.Count(), 4);
  EXPECT_EQ(Storage.GetLastErrorMessage(), "");
}

TEST_F(CurrencyStorageTest, FindAddAndUpdateByDocument) {
  EXPECT_EQ(Storage.FindCurrency("russian", 810, false)->MajorForm1, "рубль");
  EXPECT_EQ(Storage.FindCurrency("ENGLISH", 810, false), nullptr);
  TOneCurrency* added = Storage.FindCurrency("ENGLISH", 810, true);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->MajorGender, 0);
  EXPECT_EQ(added->MajorForm1, "");
  EXPECT_EQ(Storage.FindCurrency("english", 810, false), added);

  // Two elements of one code and language leave one entry with the second's forms; no LI
  // is Russian, no CODE is 0; values are unescaped; a built-in entry is overwritten.
  Storage.SetConfig(
      "<X><CURRENCIES>"
      "<CUR CODE=\"933\" LI=\"RUSSIAN\"><W><D1>first</D1></W></CUR>"
      "<CUR CODE=\"933\" WUG=\"2\"><W><D1>второй%25</D1></W></CUR>"
      "<CUR LI=\"ENGLISH\"><F><D5>zero</D5></F></CUR>"
      "<CUR CODE=\"810\" WUG=\"1\"><W><D1>рублик</D1></W></CUR>"
      "</CURRENCIES></X>");
  EXPECT_EQ(Storage.GetLastErrorMessage(), "");
  EXPECT_EQ(Storage.Count(), 6);
  EXPECT_EQ(Storage.FindCurrency("RUSSIAN", 933, false)->MajorForm1, "второй%");
  EXPECT_EQ(Storage.FindCurrency("RUSSIAN", 933, false)->MajorGender, 2);
  EXPECT_EQ(Storage.FindCurrency("ENGLISH", 0, false)->MinorForm5, "zero");
  EXPECT_EQ(Storage.FindCurrency("RUSSIAN", 810, false)->MajorForm1, "рублик");
  EXPECT_EQ(Storage.FindCurrency("RUSSIAN", 810, false)->MinorForm1, "");
}

TEST_F(CurrencyStorageTest, DownloadAddressAndFailedDownload) {
  Storage.SetCurrencyDownloadMask("https://bank.example/cur?l=[[LANGUAGEID]]&c=[[code]]&again=[[Code]]");
  EXPECT_EQ(Storage.BuildDownloadAddress("ENGLISH", 978), "https://bank.example/cur?l=ENGLISH&c=978&again=978");

  // A document that is not there: an empty entry and the storage's last error, no raise.
  Storage.ShowErrors = false;
  Storage.SetCurrencyDownloadMask(Dir / "missing-[[Code]].xml");
  const TOneCurrency e = Storage.GetCurrency(nullptr, "ARMENIAN", 51);
  EXPECT_EQ(e.Language, "ARMENIAN");
  EXPECT_EQ(e.MajorForm1, "");
  EXPECT_NE(Storage.GetLastErrorMessage(), "");
  EXPECT_NE(Storage.FindCurrency("ARMENIAN", 51, false), nullptr);
}

}  // namespace
}  // namespace korvel::test

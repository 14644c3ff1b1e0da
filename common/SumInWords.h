#pragma once
// A money amount in words in Russian, English or Armenian, with the currency's unit
// names given by the caller. All texts are UTF-8.
#include <cstdint>
#include <string>

namespace korvel {

// Digits: fraction digits of the currency (used only when MinorForm1 is not blank);
// genders 0 masculine, 1 neuter, 2 feminine (Russian 1 and 2 only); forms for 1, for 2
// to 4 and for 5 and more; Language "RUSSIAN", "ENGLISH" or "ARMENIAN" (exact case).
// Raises Exception "Language \"%s\" not supported" or "Sum too big".
std::string SumInWords(int32_t Digits, int32_t MajorGender, const std::string& MajorForm1,
                       const std::string& MajorForm2, const std::string& MajorForm5, int32_t MinorGender,
                       const std::string& MinorForm1, const std::string& MinorForm2,
                       const std::string& MinorForm5, bool FractionAsDigits, const std::string& Language,
                       double Sum);

}  // namespace korvel

#pragma once
// The currency storage (per language and currency code the genders and word forms that the
// amount in words needs, three Russian entries built in, more loaded from XML) and the text
// sealing through which logins, passwords and facts about the computer leave the program:
// Base64 of the salt, one byte 1 and the encryption of salt + text under the sealing key.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "objects/LoaderParentObject.h"

namespace korvel {

// ---- text sealing ----------------------------------------------------------------------

// The program's sealing key: public exponent (128 decimal digits) and odd modulus (154
// decimal digits, 512 bits). The private half belongs to the bank's server. The key in use
// is the [Seal] section of the settings, which defaults to these.
inline constexpr const char* kDefaultSealExponent =
    "49404684023654681552258557646736285592634896829134905154144023339125684509100723586919711522582122978599230"
    "062502430254174019509";
inline constexpr const char* kDefaultSealModulus =
    "88138413089781103706360934507994447728269901151139701893963462688345182367367499712680634176012454136391133"
    "11051428679985380838242151621306650744426421817";

struct TSealKey {
  std::string Exponent;  // decimal text
  std::string Modulus;   // decimal text, odd
};

// The key in use: the settings' [Seal] key while the settings exist, else the program's.
TSealKey GetSealKey();
// True when both texts are decimal digits only and the modulus is odd and above 3.
bool IsValidSealKey(const TSealKey& Key);

// Base64 of Salt + the byte 1 + EncryptTextByHInt(Salt + Text) under the key in use. Salt
// and Text are byte strings.
std::string SealTextRaw(const std::string& Text, const std::string& Salt);
std::string SealTextRaw(const std::string& Text, const std::string& Salt, const TSealKey& Key);
// The same with the salt given as Base64 text (empty: no salt); text that is not valid
// Base64 raises the codec's error.
std::string SealText(const std::string& Text, const std::string& SaltBase64);

// ---- currency storage ------------------------------------------------------------------

// One currency in one language. Genders: 0 masculine, 1 neuter, 2 feminine. Forms: after a
// number ending in 1 (not 11), in 2 to 4 (not 12 to 14), after every other number.
struct TOneCurrency {
  int32_t Code = 0;
  std::string Language;
  int32_t MajorGender = 0;
  std::string MajorShortName, MajorForm1, MajorForm2, MajorForm5;
  int32_t MinorGender = 0;
  std::string MinorShortName, MinorForm1, MinorForm2, MinorForm5;
};

class TCurrencyStorage : public TLoaderParserObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TCurrencyStorage(TComponent* AOwner);
  ~TCurrencyStorage() override;

  // The first entry of that code whose language equals Language without regard to case;
  // when none and Add is set, a new empty entry (gender 0) appended; else nullptr. Entries
  // live as long as the storage; a load may update their texts.
  TOneCurrency* FindCurrency(const std::string& Language, int32_t Code, bool Add);
  // A copy of the entry; an unknown one is looked for at the address built from the
  // download mask ("[[LanguageID]]" and "[[Code]]", any case) and, when not found there
  // either, added empty. A failed download becomes the storage's last error, never an
  // exception.
  TOneCurrency GetCurrency(TComponent* Caller, const std::string& Language, int32_t Code);
  // The "[[LanguageID]]" and "[[Code]]" places of the mask filled in.
  std::string BuildDownloadAddress(const std::string& Language, int32_t Code) const;
  // Adds or updates the entries of the CUR elements under Node.
  void ParseDocument(const TDOMNode& Node) override;

  int32_t Count() const;
  std::string GetCurrencyDownloadMask() const;
  // Its length in a command's reply (JSON-escaped), without a copy of it.
  uint64_t CurrencyDownloadMaskReplyLength() const;
  void SetCurrencyDownloadMask(const std::string& Value);
  // Stored for the tools object; nothing reads it.
  bool ShowCurrencyErrorMessage = false;

 private:
  mutable std::recursive_mutex FListLock;
  std::vector<std::unique_ptr<TOneCurrency>> FList;
  std::string FCurrencyDownloadMask;
};

}  // namespace korvel

/*
 * Seals text with EncryptTextByHInt under a decimal exponent and modulus and wraps the result in
 * Base64. Also keeps the currency table. The table starts with three built-in entries and grows
 * through ParseDocument, which the loader calls with a downloaded XML document, or through
 * FindCurrency with Add set. GetCurrency holds the object's lock over the search and any download.
 * The recursive FListLock guards the list and the download mask, so FindCurrency can be called
 * both on its own and from GetCurrency or ParseDocument while that lock is already held.
 */
#include "objects/CurrencyStorage.h"

#include "common/Qn_JSONUtils.h"
#include "common/Qn_LIntLib.h"
#include "common/Qn_MimeCode.h"
#include "common/Qn_Strings.h"
#include "objects/U_Settings.h"

namespace korvel {

namespace {

// Empty text is not a number, and any sign, space or other non-digit character also makes it
// false.
bool IsDecimalText(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Folds only A to Z. Bytes outside ASCII, such as UTF-8 letters, stay as they are, so such
// language names compare with case.
std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Holds the object's lock for a scope.
class TObjectLock {
 public:
  // The const_cast lets const methods lock. Lock and Unlock must pair, which the destructor
  // ensures even when an exception leaves the scope.
  explicit TObjectLock(const TParentObject* Object) : FObject(const_cast<TParentObject*>(Object)) { FObject->Lock(); }
  ~TObjectLock() { FObject->Unlock(); }
  TObjectLock(const TObjectLock&) = delete;
  TObjectLock& operator=(const TObjectLock&) = delete;

 private:
  TParentObject* FObject;
};

}  // namespace

// ---- text sealing ----------------------------------------------------------------------

bool IsValidSealKey(const TSealKey& Key) {
  if (!IsDecimalText(Key.Exponent) || !IsDecimalText(Key.Modulus)) return false;
  // This is reached only after the decimal check, which rejects an empty modulus. An even last
  // digit means an even modulus.
  const char last = Key.Modulus.back();
  if ((last - '0') % 2 == 0) return false;
  // Odd and above 3: at least two bits and a block of at least two bits.
  const size_t first = Key.Modulus.find_first_not_of('0');
  if (first == std::string::npos) return false;
  // Examples: "3" and "003" fail, having one significant digit that is not above 3. "5" passes,
  // and "13" passes on its length; "0" was already rejected as even.
  return Key.Modulus.size() - first > 1 || last > '3';
}

TSealKey GetSealKey() {
  // While host settings exist, their [Seal] key is answered as it stands; the built-in default is
  // used only without them.
  if (auto settings = HostSettings()) return TSealKey{settings->SealSettings.Exponent(), settings->SealSettings.Modulus()};
  return TSealKey{kDefaultSealExponent, kDefaultSealModulus};
}

std::string SealTextRaw(const std::string& Text, const std::string& Salt, const TSealKey& Key) {
  THInt e, n;
  // Both decimal texts are parsed into big integers again on every call.
  StrToHInt(Key.Exponent, e);
  StrToHInt(Key.Modulus, n);
  std::string encrypted;
  // The salt is encrypted together with the text and is also kept in clear at the front, separated
  // from the encrypted part by the byte 1.
  EncryptTextByHInt(Salt + Text, e, n, encrypted);
  std::string sealed = Salt;
  sealed += '\x01';
  sealed += encrypted;
  // Example: salt "ab" and text "x" give the Base64 of "ab", then byte 0x01, then the encryption
  // of "abx".
  return EncodeMimeString(sealed);
}

std::string SealTextRaw(const std::string& Text, const std::string& Salt) {
  return SealTextRaw(Text, Salt, GetSealKey());
}

std::string SealText(const std::string& Text, const std::string& SaltBase64) {
  // An empty SaltBase64 skips decoding and seals with no salt; otherwise the decoded bytes become
  // the salt.
  return SealTextRaw(Text, SaltBase64.empty() ? std::string() : DecodeMimeText(SaltBase64));
}

// ---- currency storage ------------------------------------------------------------------

const TClassInfo& TCurrencyStorage::StaticClassInfo() {
  static const TClassInfo info("TCurrencyStorage", &TLoaderParserObject::StaticClassInfo(),
                               {Property("CurrencyDownloadMask", TypeInfoAnsiString,
                                         &TCurrencyStorage::GetCurrencyDownloadMask,
                                         &TCurrencyStorage::SetCurrencyDownloadMask)});
  return info;
}

TCurrencyStorage::TCurrencyStorage(TComponent* AOwner) : TLoaderParserObject(AOwner) {
  RootPath = "//CURRENCIES";
  SkipUnchanged = false;
  // Each call appends one complete entry in language RUSSIAN, with the arguments in the same order
  // as the fields of TOneCurrency.
  const auto add = [this](int32_t code, int32_t majorGender, const char* majorShort, const char* major1,
                          const char* major2, const char* major5, int32_t minorGender, const char* minorShort,
                          const char* minor1, const char* minor2, const char* minor5) {
    auto c = std::make_unique<TOneCurrency>();
    c->Code = code;
    c->Language = "RUSSIAN";
    c->MajorGender = majorGender;
    c->MajorShortName = majorShort;
    c->MajorForm1 = major1;
    c->MajorForm2 = major2;
    c->MajorForm5 = major5;
    c->MinorGender = minorGender;
    c->MinorShortName = minorShort;
    c->MinorForm1 = minor1;
    c->MinorForm2 = minor2;
    c->MinorForm5 = minor5;
    FList.push_back(std::move(c));
  };
  // Three entries are built in, with codes 810, 840 and 280; the third has empty short names.
  add(810, 0, "руб.", "рубль", "рубля", "рублей", 2, "коп.", "копейка", "копейки", "копеек");
  add(840, 0, "долла", "доллар", "доллара", "долларов", 0, "цент", "цент", "цента", "центов");
  add(280, 2, "", "марка", "марки", "марок", 0, "", "пфенинг", "пфенинга", "пфенингов");
}

TCurrencyStorage::~TCurrencyStorage() = default;

int32_t TCurrencyStorage::Count() const {
  std::lock_guard<std::recursive_mutex> guard(FListLock);
  return static_cast<int32_t>(FList.size());
}

std::string TCurrencyStorage::GetCurrencyDownloadMask() const {
  std::lock_guard<std::recursive_mutex> guard(FListLock);
  return FCurrencyDownloadMask;
}

uint64_t TCurrencyStorage::CurrencyDownloadMaskReplyLength() const {
  std::lock_guard<std::recursive_mutex> guard(FListLock);
  // Measured under the lock, so the length matches the mask as it stands at that moment.
  return JSONEscapedUtf8Length(FCurrencyDownloadMask);
}

void TCurrencyStorage::SetCurrencyDownloadMask(const std::string& Value) {
  std::lock_guard<std::recursive_mutex> guard(FListLock);
  FCurrencyDownloadMask = Value;
}

TOneCurrency* TCurrencyStorage::FindCurrency(const std::string& Language, int32_t Code, bool Add) {
  std::lock_guard<std::recursive_mutex> guard(FListLock);
  TOneCurrency* found = nullptr;
  const std::string language = LowerAscii(Language);
  for (auto& c : FList) {
    // The code is compared exactly and the language without ASCII case, so "russian" finds the
    // built-in "RUSSIAN" entries.
    if (c->Code == Code && LowerAscii(c->Language) == language) {
      found = c.get();
      break;
    }
  }
  // A new entry keeps Language as written, with gender 0 and empty texts. The returned pointer
  // stays valid as the vector grows, because each entry is held by its own unique_ptr.
  if (!found && Add) {
    auto c = std::make_unique<TOneCurrency>();
    c->Code = Code;
    c->Language = Language;
    found = c.get();
    FList.push_back(std::move(c));
  }
  return found;
}

std::string TCurrencyStorage::BuildDownloadAddress(const std::string& Language, int32_t Code) const {
  // The mask is read through its getter, which takes the list lock itself.
  std::string address = ReplaceAllText(GetCurrencyDownloadMask(), "[[LanguageID]]", Language, 1, false);
  return ReplaceAllText(address, "[[Code]]", std::to_string(Code), 1, false);
}

TOneCurrency TCurrencyStorage::GetCurrency(TComponent* Caller, const std::string& Language, int32_t Code) {
  // The object's lock is held from the first search to the answer, the download included,
  // so one unknown currency is fetched once. The list has a lock of its own, taken only
  // for a search or an update, never while the loader's lock is taken: a configuration
  // set on another thread parses under the loader's lock and then takes the list's.
  TObjectLock lock(this);
  {
    std::lock_guard<std::recursive_mutex> guard(FListLock);
    // A known entry is answered at once as a copy, with no download.
    if (TOneCurrency* found = FindCurrency(Language, Code, false)) return *found;
  }
  // The loader turns a failed load into the storage's last error.
  LoadFromURL(Caller, BuildDownloadAddress(Language, Code));
  std::lock_guard<std::recursive_mutex> guard(FListLock);
  // Add is set here, so when the download did not bring the entry an empty one is added. The
  // pointer is therefore never null, and a later call finds that entry instead of downloading
  // again.
  return *FindCurrency(Language, Code, true);
}

void TCurrencyStorage::ParseDocument(const TDOMNode& Node) {
  std::lock_guard<std::recursive_mutex> guard(FListLock);
  // The list lock is held across the whole document, so a reader sees either none or all of its
  // entries.
  for (pugi::xml_node cur : Node.node().children("CUR")) {
    const TDOMNode n(cur);
    // A CUR element without CODE gives code 0, and one without LI gives language RUSSIAN.
    const int32_t code = XMLReadInt(n, "@CODE", 0);
    const std::string language = XMLReadValue(n, "@LI", "RUSSIAN");
    TOneCurrency* c = FindCurrency(language, code, true);
    // Every field is written, so a subelement missing from the XML blanks the text an existing
    // entry had.
    c->MajorGender = XMLReadInt(n, "@WUG", 0);
    c->MajorShortName = XMLReadValue(n, "W/S", "");
    c->MajorForm1 = XMLReadValue(n, "W/D1", "");
    c->MajorForm2 = XMLReadValue(n, "W/D2", "");
    c->MajorForm5 = XMLReadValue(n, "W/D5", "");
    c->MinorGender = XMLReadInt(n, "@FUG", 0);
    c->MinorShortName = XMLReadValue(n, "F/S", "");
    c->MinorForm1 = XMLReadValue(n, "F/D1", "");
    c->MinorForm2 = XMLReadValue(n, "F/D2", "");
    c->MinorForm5 = XMLReadValue(n, "F/D5", "");
  }
}

}  // namespace korvel

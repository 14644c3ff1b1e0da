#include "crypto/CrParams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/IniFiles.h"
#include "common/Qn_List.h"
#include "common/Qn_MimeCode.h"
#include "common/Qn_ShortValues.h"
#include "common/VisibleText.h"
#include "common/Published.h"
#include "platform/Paths.h"
#include "objects/Localize.h"
#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"

namespace korvel {

namespace {

bool IsRegularFile(const std::string& name) {
  struct stat st {};
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t FileSizeOf(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The parameter file's text for the log, in Base64 with the secrets masked; below Debug a
// file whose Base64 would pass a log value's limit is written as its length alone, and
// its text is then not read for the log at all.
std::string FileDataForLog(uint64_t Size, const std::function<std::string()>& Text) {
  if (!LevelEnabled(ltDebug) && Size > cPageValueLimit / 4 * 3) return ValueLengthText(Size);
  return EncodeMimeString(MaskSecrets(Text()));
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The INI reader drops blanks and control characters at both ends of names and values.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

bool HasEdgeBlanks(const std::string& text) { return !text.empty() && (IsBlank(text.front()) || IsBlank(text.back())); }

bool IsBlanksOnly(const std::string& text) {
  for (char c : text)
    if (!IsBlank(c)) return false;
  return true;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The mark between a key-set ID and the Origin in the section of a site's own set.
constexpr std::string_view kSiteMark = "@<";

// Bytes of an Origin written as they are in a site's section; every other byte is written
// as "%XX". Letters are lower-case only, so a case-blind match of two sections never joins
// two Origins.
bool IsPlainOriginByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':' ||
         c == '/';
}

std::string EncodeOrigin(const std::string& Origin) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (char c : Origin) {
    if (IsPlainOriginByte(c)) {
      text += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      text += '%';
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The Origin of an encoded text; False unless the text is the form EncodeOrigin writes (the
// hexadecimal digits in either case).
bool DecodeOrigin(std::string_view Text, std::string& Origin) {
  Origin.clear();
  for (size_t i = 0; i < Text.size(); ++i) {
    if (IsPlainOriginByte(Text[i])) {
      Origin += Text[i];
      continue;
    }
    if (Text[i] != '%' || i + 2 >= Text.size()) return false;
    const int high = HexDigit(Text[i + 1]), low = HexDigit(Text[i + 2]);
    if (high < 0 || low < 0) return false;
    const char c = static_cast<char>(high * 16 + low);
    if (IsPlainOriginByte(c)) return false;
    Origin += c;
    i += 2;
  }
  return true;
}

// The key-set ID and the Origin of a site's section; False for any other section name.
bool ParseSiteSetName(const std::string& Name, std::string& ID, std::string& Origin) {
  if (Name.empty() || Name.back() != '>') return false;
  const size_t mark = Name.rfind(kSiteMark);
  if (mark == std::string::npos || mark == 0) return false;
  if (!DecodeOrigin(std::string_view(Name).substr(mark + kSiteMark.size(), Name.size() - mark - kSiteMark.size() - 1),
                    Origin))
    return false;
  ID = Name.substr(0, mark);
  return true;
}

// A refusal of a store (or its reason) in the program's language, its placeholders filled
// by Names and Values in one pass.
std::string KeySetText(const std::string& ID, const std::vector<std::string>& Names = {},
                       const std::vector<Variant>& Values = {}) {
  TLocalizator* texts = GlobalLocalizator();
  std::string text = texts ? texts->GetLocalResourceFmt(ID, Names, Values) : std::string();
  return text.empty() ? ID : text;
}

// A key-set ID, a parameter's name or a host as a refusal shows it: shortened when it is
// long, its invisible characters written out. What is stored and compared stays as it is.
Variant ShownText(const std::string& Text) { return Variant(VisibleText(ValueForErrorText(Text))); }

// A key-set ID past the bound is named by its length.
[[noreturn]] void RefuseKeySetID(const std::string& ID, const std::string& Reason) {
  if (ID.size() > kMaxKeySetIDBytes)
    throw ECryptoParamsError(KeySetText("AXRCP_KEYSET_LongIDRefused", {"Reason", "Bytes"},
                                        {Variant(Reason), Variant(std::to_string(ID.size()))}));
  throw ECryptoParamsError(
      KeySetText("AXRCP_KEYSET_IDRefused", {"Reason", "KeySetID"}, {Variant(Reason), ShownText(ID)}));
}
[[noreturn]] void RefuseKeySetID(const std::string& ID, const char* ReasonID) {
  RefuseKeySetID(ID, KeySetText(ReasonID));
}

// Whether the UTF-8 text holds a control character: C0, DEL, or C1 (U+0080 to U+009F).
bool HasControlCharacter(const std::string& Text) {
  for (size_t i = 0; i < Text.size(); ++i) {
    const auto c = static_cast<unsigned char>(Text[i]);
    if (c < ' ' || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < Text.size() && static_cast<unsigned char>(Text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(Text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// Whether the UTF-8 text holds U+2028 or U+2029, which JavaScript reads as line breaks.
bool HasLineSeparator(const std::string& Text) {
  return Text.find("\xE2\x80\xA8") != std::string::npos || Text.find("\xE2\x80\xA9") != std::string::npos;
}

// Holds an object's re-entrant lock for a scope.
class TObjectLock {
 public:
  explicit TObjectLock(TParentObject* Object) : FObject(Object) { FObject->Lock(); }
  ~TObjectLock() { FObject->Unlock(); }
  TObjectLock(const TObjectLock&) = delete;
  TObjectLock& operator=(const TObjectLock&) = delete;

 private:
  TParentObject* FObject;
};

std::mutex gOverrideLock;
std::string gFileNameOverride;

std::mutex gGlobalLock;
std::unique_ptr<TExternalCryptoParams> gGlobal;

}  // namespace

// ---- TCryptoParams ----

bool IsSecretCryptoParam(const std::string& Name) { return IsSecretName(Name); }

void TCryptoParams::AddValue(const std::string& Name, const std::string& Value) { FList.push_back({Name, Value}); }

TCryptoParam* TCryptoParams::Find(const std::string& Name) {
  for (auto& p : FList)
    if (SameName(p.Name, Name)) return &p;
  return nullptr;
}

const TCryptoParam* TCryptoParams::Find(const std::string& Name) const {
  return const_cast<TCryptoParams*>(this)->Find(Name);
}

std::string TCryptoParams::GetValue(const std::string& Name) const {
  const TCryptoParam* p = Find(Name);
  return p ? p->Value : std::string();
}

void TCryptoParams::SetValue(const std::string& Name, const std::string& Value) {
  if (TCryptoParam* p = Find(Name))
    p->Value = Value;
  else
    AddValue(Name, Value);
}

void TCryptoParams::DeleteValue(const std::string& Name) {
  for (size_t i = FList.size(); i-- > 0;)
    if (SameName(FList[i].Name, Name)) FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(i));
}

void TCryptoParams::DeleteSecretValues() {
  std::erase_if(FList, [](const TCryptoParam& p) { return IsSecretCryptoParam(p.Name); });
}

uint64_t TCryptoParams::SettleKeptData() {
  uint64_t bytes = SettleKeptText(Name) + static_cast<uint64_t>(FList.capacity()) * sizeof(TCryptoParam);
  for (TCryptoParam& p : FList) bytes += SettleKeptText(p.Name) + SettleKeptText(p.Value);
  return bytes;
}

void TCryptoParams::Clear() {
  FList.clear();
  Name.clear();
}

void TCryptoParams::Assign(const TCryptoParams* Source) {
  if (Source == this) return;
  Clear();
  if (!Source) return;
  Name = Source->Name;
  FList = Source->FList;
}

std::string TCryptoParams::GetText() const {
  std::string text;
  for (const auto& p : FList) text += p.Name + "=" + p.Value + "\r\n";
  return text;
}

TCryptoParam& TCryptoParams::Items(int32_t Index) {
  if (Index < 0 || Index >= Count()) throw EListError("List index (" + std::to_string(Index) + ") out of bounds");
  return FList[static_cast<size_t>(Index)];
}

const TCryptoParam& TCryptoParams::Items(int32_t Index) const { return const_cast<TCryptoParams*>(this)->Items(Index); }

// ---- TExternalCryptoParams ----

const TClassInfo& TExternalCryptoParams::StaticClassInfo() {
  static const TClassInfo info("TExternalCryptoParams", &TErrorsParentObject::StaticClassInfo());
  return info;
}

TExternalCryptoParams::TExternalCryptoParams(TComponent* AOwner) : TErrorsParentObject(AOwner) {}

TExternalCryptoParams::~TExternalCryptoParams() = default;

std::string TExternalCryptoParams::GetFileName() {
  TObjectLock lock(this);
  if (FFileName.empty()) {
    std::lock_guard g(gOverrideLock);
    FFileName = gFileNameOverride.empty() ? DefaultExternalCryptoParamsFileName() : gFileNameOverride;
  }
  return FFileName;
}

void TExternalCryptoParams::SetFileName(const std::string& FileName) {
  TObjectLock lock(this);
  FFileName = FileName;
}

TDateTime TExternalCryptoParams::GetFileDate() const {
  TObjectLock lock(const_cast<TExternalCryptoParams*>(this));
  return FFileDate;
}

int32_t TExternalCryptoParams::Count() const {
  TObjectLock lock(const_cast<TExternalCryptoParams*>(this));
  return static_cast<int32_t>(FSets.size());
}

TCryptoParams* TExternalCryptoParams::Items(int32_t Index) const {
  TObjectLock lock(const_cast<TExternalCryptoParams*>(this));
  if (Index < 0 || static_cast<size_t>(Index) >= FSets.size())
    throw EListError("List index (" + std::to_string(Index) + ") out of bounds");
  return FSets[static_cast<size_t>(Index)].get();
}

TCryptoParams* TExternalCryptoParams::FindParams(const std::string& ID) const {
  for (const auto& set : FSets)
    if (SameName(set->Name, ID)) return set.get();
  return nullptr;
}

TCryptoParams* TExternalCryptoParams::GetParams(const std::string& ID) {
  TObjectLock lock(this);
  ReloadIfChanged();
  return FindParams(ID);
}

TCryptoParams* TExternalCryptoParams::FindSiteParams(const std::string& ID, const std::string& Origin) const {
  if (NamesSiteSet(ID)) return nullptr;
  std::string setID, setOrigin;
  for (const auto& set : FSets)
    if (ParseSiteSetName(set->Name, setID, setOrigin) && SameName(setID, ID) && setOrigin == Origin) return set.get();
  return nullptr;
}

TCryptoParams* TExternalCryptoParams::FindSharedParams(const std::string& ID) const {
  // An ID without the mark never matches a site's section.
  return NamesSiteSet(ID) ? nullptr : FindParams(ID);
}

bool TExternalCryptoParams::GetParamsCopy(const std::string& ID, const std::string& Origin, TCryptoParams& Dest) {
  TObjectLock lock(this);
  ReloadIfChanged();
  const TCryptoParams* set = FindSiteParams(ID, Origin);
  if (!set) set = FindSharedParams(ID);
  Dest.Assign(set);
  if (set) Dest.Name = ID;
  return set != nullptr;
}

std::string TExternalCryptoParams::SiteSetName(const std::string& ID, const std::string& Origin) {
  return ID + std::string(kSiteMark) + EncodeOrigin(Origin) + ">";
}

bool TExternalCryptoParams::NamesSiteSet(const std::string& ID) { return ID.find(kSiteMark) != std::string::npos; }

TCryptoParams* TExternalCryptoParams::GetOrAddParams(const std::string& ID) {
  TObjectLock lock(this);
  if (TCryptoParams* set = FindParams(ID)) return set;
  auto set = std::make_unique<TCryptoParams>();
  set->Name = ID;
  FSets.push_back(std::move(set));
  return FSets.back().get();
}

void TExternalCryptoParams::DeleteParams(const std::string& ID) {
  TObjectLock lock(this);
  for (auto it = FSets.begin(); it != FSets.end(); ++it) {
    if (SameName((*it)->Name, ID)) {
      FSets.erase(it);
      return;
    }
  }
}

void TExternalCryptoParams::CheckStorable(const TCryptoParams& Set) {
  // The texts are made only for a refusal: a large set is checked at every write.
  const auto nameReason = [](const std::string& Name, bool IsID) -> const char* {
    if (Name.empty()) return IsID ? "AXRCP_KEYSET_ID_Empty" : "AXRCP_KEYSET_NAME_Empty";
    if (HasLineBreak(Name)) return IsID ? "AXRCP_KEYSET_ID_LineBreak" : "AXRCP_KEYSET_NAME_LineBreak";
    if (HasEdgeBlanks(Name)) return IsID ? "AXRCP_KEYSET_ID_EdgeBlank" : "AXRCP_KEYSET_NAME_EdgeBlank";
    return nullptr;
  };
  if (const char* reason = IsBlanksOnly(Set.Name) ? "AXRCP_KEYSET_ID_Empty" : nameReason(Set.Name, true))
    RefuseKeySetID(Set.Name, reason);
  for (const auto& p : Set.List()) {
    const char* reason = nameReason(p.Name, false);
    if (!reason && p.Name.find('=') != std::string::npos) reason = "AXRCP_KEYSET_NAME_Equals";
    if (!reason && std::strchr("[];#", p.Name.front())) reason = "AXRCP_KEYSET_NAME_Leading";
    if (reason)
      throw ECryptoParamsError(KeySetText("AXRCP_KEYSET_NameRefused", {"Reason", "Name", "KeySetID"},
                                          {Variant(KeySetText(reason)), ShownText(p.Name), ShownText(Set.Name)}));
    if (HasLineBreak(p.Value))
      throw ECryptoParamsError(KeySetText("AXRCP_KEYSET_ValueRefused", {"Name", "KeySetID"},
                                          {ShownText(p.Name), ShownText(Set.Name)}));
  }
}

void TExternalCryptoParams::ReadConfigFileByName(const std::string& FileName, bool ClearFirst) {
  TObjectLock lock(this);
  if (ClearFirst) FSets.clear();
  const bool exists = IsRegularFile(FileName);
  ObjectTraceMessageEx(this, "ReadConfigFileByName", {"FileName", "Exists"}, {FileName, exists});
  if (!exists) {
    FFileDate = 0;
    if (FileName == GetFileName()) CarryOverOwners();
    return;
  }
  if (IsTraceActive())
    ObjectTraceMessageEx(this, "ReadConfigFileByName", {"FileName", "Data"},
                         {FileName, FileDataForLog(FileSizeOf(FileName), [&] { return LoadFileToString(FileName); })});
  const TMemIniFile ini(FileName);
  // The sets by their names' keys, so a file of many sets or of large ones reads in time
  // that grows with its size. A section named twice is read once: the INI file's reads
  // find the first.
  std::unordered_map<std::string, TCryptoParams*> sets;
  for (const auto& set : FSets) sets.emplace(NameKey(set->Name), set.get());
  std::unordered_set<std::string> read;
  for (const std::string& section : ini.ReadSections()) {
    if (IsBlanksOnly(section)) continue;
    const std::string key = NameKey(section);
    if (!read.insert(key).second) continue;
    auto [it, added] = sets.emplace(key, nullptr);
    if (added) {
      FSets.push_back(std::make_unique<TCryptoParams>());
      FSets.back()->Name = section;
      it->second = FSets.back().get();
    }
    // A section's names are unique: a new set takes them as they come.
    for (const std::string& name : ini.ReadSection(section)) {
      if (added)
        it->second->AddValue(name, ini.ReadString(section, name, ""));
      else
        it->second->SetValue(name, ini.ReadString(section, name, ""));
    }
  }
  const TDateTime date = GetFileAgeTime(FileName);
  FFileDate = date == kNoFileAgeTime ? 0 : date;
  if (FileName == GetFileName()) CarryOverOwners();
}

void TExternalCryptoParams::ReloadIfChanged() {
  TObjectLock lock(this);
  const std::string fileName = GetFileName();
  if (FFileDate == 0) {
    if (IsRegularFile(fileName)) ReadConfigFileByName(fileName, true);
    return;
  }
  if (!IsRegularFile(fileName)) {
    FFileDate = 0;
    ReadConfigFileByName(fileName, true);
    return;
  }
  const TDateTime date = GetFileAgeTime(fileName);
  if (date == kNoFileAgeTime) {
    FFileDate = 0;
    ReadConfigFileByName(fileName, true);
  } else if (date != FFileDate) {
    ReadConfigFileByName(fileName, true);
  }
}

void TExternalCryptoParams::WriteConfigFile() {
  TObjectLock lock(this);
  const std::string fileName = GetFileName();
  ObjectTraceStartExecEx(this, "WriteConfigFile", {"FileName"}, {fileName});
  const std::string folder = FolderOf(fileName);
  if (!platform::ForceDirectories(folder))
    throw EInOutError("Cannot create folder \"" + folder + "\": " + std::strerror(errno));
  bool anyParams = false;
  for (const auto& set : FSets) {
    if (set->Count() == 0) continue;
    // Every set is checked before the file is touched, so a refused set leaves it as it was.
    CheckStorable(*set);
    anyParams = true;
  }
  if (anyParams) {
    TMemIniFile ini(fileName, false);
    for (const auto& set : FSets)
      for (const auto& p : set->List()) ini.WriteString(set->Name, p.Name, p.Value);
    // The sets may hold passwords and PINs the user put there: the file is the user's own.
    ini.UpdateFile(0600);
    const TDateTime date = GetFileAgeTime(fileName);
    FFileDate = date == kNoFileAgeTime ? 0 : date;
    if (IsTraceActive())
      ObjectTraceMessageEx(this, "Update file data", {"Data"},
                           {FileDataForLog(FileSizeOf(fileName), [&] { return ini.GetText(); })});
  } else {
    ObjectTraceMessageEx(this, "Delete file", {"FileName"}, {fileName});
    if (::unlink(fileName.c_str()) != 0 && errno != ENOENT)
      throw EInOutError("Cannot delete file \"" + fileName + "\": " + std::strerror(errno));
    FFileDate = 0;
  }
  ObjectTraceEndExec(this, "WriteConfigFile");
}

std::string TExternalCryptoParams::GetOwnersFileName() { return GetFileName() + ".owners"; }

void TExternalCryptoParams::CarryOverOwners() {
  const std::string ownersName = GetOwnersFileName();
  if (!IsRegularFile(ownersName)) return;
  ObjectTraceStartExecEx(this, "CarryOverOwners", {"FileName"}, {ownersName});
  const TMemIniFile owners(ownersName);
  // Every record's set is found before any is renamed: a section whose name was made to
  // look like another site's section is the set of the site that stored it.
  std::vector<std::pair<TCryptoParams*, std::string>> records;
  const auto recorded = [&records](const TCryptoParams* Set) {
    return std::any_of(records.begin(), records.end(), [Set](const auto& r) { return r.first == Set; });
  };
  for (const std::string& id : owners.ReadSections()) {
    if (!owners.ValueExists(id, "Origin")) continue;
    TCryptoParams* set = FindParams(id);
    if (set && !recorded(set)) records.emplace_back(set, owners.ReadString(id, "Origin", ""));
  }
  for (const auto& [set, origin] : records) {
    const std::string name = SiteSetName(set->Name, origin);
    // The site stored this set after the one it already had (through an older version).
    if (const TCryptoParams* previous = FindParams(name); previous && !recorded(previous)) DeleteParams(previous->Name);
    ObjectTraceMessageEx(this, "CarryOverOwners", {"KeySetID", "Origin"}, {set->Name, origin});
    set->Name = name;
  }
  // The parameter file holds every record before the owners file goes: a crash between
  // the two leaves records whose plain sets are gone, which change nothing when read again.
  if (!records.empty()) WriteConfigFile();
  if (::unlink(ownersName.c_str()) != 0 && errno != ENOENT)
    throw EInOutError("Cannot delete file \"" + ownersName + "\": " + std::strerror(errno));
  ObjectTraceEndExec(this, "CarryOverOwners");
}

void TExternalCryptoParams::CheckKeySetID(const std::string& ID) {
  if (ID.empty() || IsBlanksOnly(ID)) RefuseKeySetID(ID, "AXRCP_KEYSET_ID_Empty");
  if (HasLineBreak(ID)) RefuseKeySetID(ID, "AXRCP_KEYSET_ID_LineBreak");
  if (HasControlCharacter(ID)) RefuseKeySetID(ID, "AXRCP_KEYSET_ID_Control");
  if (HasLineSeparator(ID)) RefuseKeySetID(ID, "AXRCP_KEYSET_ID_Separator");
  if (ID.front() == ' ' || ID.back() == ' ') RefuseKeySetID(ID, "AXRCP_KEYSET_ID_EdgeBlank");
  if (NamesSiteSet(ID)) RefuseKeySetID(ID, "AXRCP_KEYSET_ID_SiteMark");
}

std::string TExternalCryptoParams::SiteHost(const std::string& Origin) { return ExtractDomain(Origin, false); }

uint64_t TExternalCryptoParams::SetTextBytes(const TCryptoParams& Set) {
  uint64_t bytes = Set.Name.size();
  for (const auto& p : Set.List()) bytes += p.Name.size() + p.Value.size();
  return bytes;
}

uint64_t TExternalCryptoParams::HostTextBytes(const std::string& Host) const {
  uint64_t bytes = 0;
  std::string id, origin;
  for (const auto& set : FSets)
    if (ParseSiteSetName(set->Name, id, origin) && SiteHost(origin) == Host) bytes += SetTextBytes(*set);
  return bytes;
}

void TExternalCryptoParams::StoreParams(const TCryptoParams& Working, const std::string& Origin) {
  TObjectLock lock(this);
  const std::string& id = Working.Name;
  ObjectTraceStartExecEx(this, "StoreParams", {"KeySetID", "Origin"}, {id, Origin});
  TCryptoParams pageParams;
  for (const auto& p : Working.List())
    if (!IsSecretCryptoParam(p.Name)) pageParams.AddValue(p.Name, p.Value);
  // A removal is never refused, so a set stored under an ID the rule refuses can go.
  if (pageParams.Count() != 0) CheckKeySetID(id);
  // The secrets are those of the file as it is now.
  ReloadIfChanged();
  TCryptoParams* own = FindSiteParams(id, Origin);
  if (pageParams.Count() == 0) {
    // An empty working set removes the site's own set; a shared set stays.
    if (own) {
      DeleteParams(own->Name);
      WriteConfigFile();
    }
  } else {
    TCryptoParams set;
    set.Name = own ? own->Name : SiteSetName(id, Origin);
    if (const TCryptoParams* stored = own ? own : FindSharedParams(id))
      for (const auto& p : stored->List())
        if (IsSecretCryptoParam(p.Name)) set.AddValue(p.Name, p.Value);
    for (const auto& p : pageParams.List()) set.AddValue(p.Name, p.Value);
    // The bounds hold for what a store adds; a share already past them (a file written by
    // hand or before them) may still shrink or stay as it is.
    const std::string host = SiteHost(Origin);
    const uint64_t before = HostTextBytes(host);
    const uint64_t after = before - (own ? SetTextBytes(*own) : 0) + SetTextBytes(set);
    if (after > before) {
      if (id.size() > kMaxKeySetIDBytes)
        RefuseKeySetID(id, KeySetText("AXRCP_KEYSET_ID_TooLong", {"MaxBytes"},
                                      {Variant(std::to_string(kMaxKeySetIDBytes))}));
      if (after > kMaxHostKeySetBytes) {
        const std::vector<Variant> sizes = {Variant(std::to_string(after)),
                                            Variant(std::to_string(kMaxHostKeySetBytes))};
        throw ECryptoParamsError(host.empty() ? KeySetText("AXRCP_KEYSET_LocalFull", {"Bytes", "MaxBytes"}, sizes)
                                              : KeySetText("AXRCP_KEYSET_SiteFull", {"Bytes", "MaxBytes", "Site"},
                                                           {sizes[0], sizes[1], ShownText(host)}));
      }
    }
    CheckStorable(set);
    GetOrAddParams(set.Name)->Assign(&set);
    WriteConfigFile();
  }
  ObjectTraceEndExec(this, "StoreParams");
}

// ---- file place and the global instance ----

std::string DefaultExternalCryptoParamsFileName() { return platform::ConfigHome() + "/ZIVAD/VazedErAru.cfg"; }

void SetExternalCryptoParamsFileNameOverride(const std::string& FileName) {
  std::lock_guard g(gOverrideLock);
  gFileNameOverride = FileName;
}

TExternalCryptoParams* GlobalExternalCryptoParams() {
  std::lock_guard g(gGlobalLock);
  return gGlobal.get();
}

void StartCrParamsUnit() {
  auto global = std::make_unique<TExternalCryptoParams>(nullptr);
  // A file that cannot be read must not stop the program: the store starts empty and the
  // next GetParams tries again and reports the failure to its caller.
  try {
    global->ReadConfigFileByName(global->GetFileName(), false);
  } catch (const std::exception& e) {
    global->TraceErrorEx("ReadConfigFileByName", {"FileName", "Error"}, {global->GetFileName(), std::string(e.what())});
  }
  std::lock_guard g(gGlobalLock);
  gGlobal = std::move(global);
}

void StopCrParamsUnit() {
  std::unique_ptr<TExternalCryptoParams> global;
  {
    std::lock_guard g(gGlobalLock);
    global = std::move(gGlobal);
  }
}

}  // namespace korvel

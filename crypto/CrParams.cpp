#include "crypto/CrParams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/IniFiles.h"
#include "common/Qn_List.h"
#include "common/Qn_MimeCode.h"
#include "platform/Paths.h"
#include "objects/U_LogFile.h"

namespace korvel {

namespace {

bool IsRegularFile(const std::string& name) {
  struct stat st {};
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

bool TExternalCryptoParams::GetParamsCopy(const std::string& ID, TCryptoParams& Dest) {
  TObjectLock lock(this);
  const TCryptoParams* set = GetParams(ID);
  Dest.Assign(set);
  return set != nullptr;
}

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
  const auto refuse = [](const std::string& what, const char* reason) {
    throw ECryptoParamsError(what + " cannot be stored in the parameter file: " + reason);
  };
  const std::string setText = "Key set ID \"" + Set.Name + "\"";
  if (Set.Name.empty() || IsBlanksOnly(Set.Name)) refuse(setText, "it is empty");
  if (HasLineBreak(Set.Name)) refuse(setText, "it holds a line break");
  if (HasEdgeBlanks(Set.Name)) refuse(setText, "it begins or ends with a blank");
  for (const auto& p : Set.List()) {
    const std::string nameText = "Parameter name \"" + p.Name + "\" of key set \"" + Set.Name + "\"";
    if (p.Name.empty()) refuse(nameText, "it is empty");
    if (HasLineBreak(p.Name)) refuse(nameText, "it holds a line break");
    if (HasEdgeBlanks(p.Name)) refuse(nameText, "it begins or ends with a blank");
    if (p.Name.find('=') != std::string::npos) refuse(nameText, "it holds \"=\"");
    if (std::strchr("[];#", p.Name.front())) refuse(nameText, "it begins with \"[\", \"]\", \";\" or \"#\"");
    if (HasLineBreak(p.Value))
      refuse("Value of parameter \"" + p.Name + "\" of key set \"" + Set.Name + "\"", "it holds a line break");
  }
}

void TExternalCryptoParams::ReadConfigFileByName(const std::string& FileName, bool ClearFirst) {
  TObjectLock lock(this);
  if (ClearFirst) FSets.clear();
  const bool exists = IsRegularFile(FileName);
  ObjectTraceMessageEx(this, "ReadConfigFileByName", {"FileName", "Exists"}, {FileName, exists});
  if (!exists) {
    FFileDate = 0;
    return;
  }
  if (IsTraceActive())
    ObjectTraceMessageEx(this, "ReadConfigFileByName", {"FileName", "Data"},
                         {FileName, EncodeMimeString(MaskSecrets(LoadFileToString(FileName)))});
  const TMemIniFile ini(FileName);
  for (const std::string& section : ini.ReadSections()) {
    if (IsBlanksOnly(section)) continue;
    TCryptoParams* set = GetOrAddParams(section);
    for (const std::string& key : ini.ReadSection(section)) set->SetValue(key, ini.ReadString(section, key, ""));
  }
  const TDateTime date = GetFileAgeTime(FileName);
  FFileDate = date == kNoFileAgeTime ? 0 : date;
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
    TMemIniFile ini(fileName);
    ini.SetText("");
    for (const auto& set : FSets)
      for (const auto& p : set->List()) ini.WriteString(set->Name, p.Name, p.Value);
    // The sets may hold passwords and PINs the user put there: the file is the user's own.
    ini.UpdateFile(0600);
    const TDateTime date = GetFileAgeTime(fileName);
    FFileDate = date == kNoFileAgeTime ? 0 : date;
    if (IsTraceActive())
      ObjectTraceMessageEx(this, "Update file data", {"Data"}, {EncodeMimeString(MaskSecrets(ini.GetText()))});
  } else {
    ObjectTraceMessageEx(this, "Delete file", {"FileName"}, {fileName});
    if (::unlink(fileName.c_str()) != 0 && errno != ENOENT)
      throw EInOutError("Cannot delete file \"" + fileName + "\": " + std::strerror(errno));
    FFileDate = 0;
  }
  ObjectTraceEndExec(this, "WriteConfigFile");
}

std::string TExternalCryptoParams::GetOwnersFileName() { return GetFileName() + ".owners"; }

bool TExternalCryptoParams::GetOwner(const std::string& ID, std::string& Origin) {
  TObjectLock lock(this);
  Origin.clear();
  const TMemIniFile owners(GetOwnersFileName());
  if (!owners.ValueExists(ID, "Origin")) return false;
  Origin = owners.ReadString(ID, "Origin", "");
  return true;
}

bool TExternalCryptoParams::StoreParams(const TCryptoParams& Working, const std::string& Origin) {
  TObjectLock lock(this);
  const std::string& id = Working.Name;
  ObjectTraceStartExecEx(this, "StoreParams", {"KeySetID", "Origin"}, {id, Origin});
  std::string owner;
  const bool owned = GetOwner(id, owner);
  if (owned && owner != Origin) {
    TraceErrorEx("StoreParams - Key set of another origin refused", {"KeySetID", "Origin", "Owner"},
                 {id, Origin, owner});
    ObjectTraceEndExecResult(this, "StoreParams", TTraceValue(false));
    return false;
  }
  // The secrets are those of the file as it is now.
  ReloadIfChanged();
  TCryptoParams merged;
  merged.Name = id;
  if (const TCryptoParams* stored = FindParams(id))
    for (const auto& p : stored->List())
      if (IsSecretCryptoParam(p.Name)) merged.AddValue(p.Name, p.Value);
  for (const auto& p : Working.List())
    if (!IsSecretCryptoParam(p.Name)) merged.AddValue(p.Name, p.Value);
  if (merged.Count() > 0) {
    CheckStorable(merged);
    GetOrAddParams(id)->Assign(&merged);
  } else {
    DeleteParams(id);
  }
  WriteConfigFile();
  if (!owned && merged.Count() > 0) {
    TMemIniFile owners(GetOwnersFileName());
    owners.WriteString(id, "Origin", Origin);
    owners.UpdateFile(0600);
  }
  ObjectTraceEndExecResult(this, "StoreParams", TTraceValue(true));
  return true;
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

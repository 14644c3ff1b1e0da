/*
 * Guarded file and folder methods for script-called objects, plus the one-time salt that seals a
 * result. Every method that touches the disk runs its checks in a fixed order. First the name's
 * characters, then its emptiness, then one localised yes/no question per step, and only then the
 * disk call. The published method table routes each script call through AnswerFileCall, so the
 * last error reflects that call alone. Chosen folders are kept as real paths under FChosenLock and
 * counted into SettleKeptData together with the salt.
 */
#include "objects/SystemParentObject.h"

#include <algorithm>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/Qn_FileUtils.h"
#include "common/Qn_SysTools.h"
#include "common/VisibleText.h"
#include "objects/CurrencyStorage.h"
#include "objects/QnObjectDispatcherEx.h"
#include "objects/U_HostIntf_Objects.h"
#include "objects/U_ThreadDialogs.h"
#include "platform/Paths.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

// stat follows symbolic links, so a link to a regular file counts as a file; an empty name is
// refused before stat is called.
bool IsFile(const std::string& name) {
  struct stat st {};
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& name) {
  struct stat st {};
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder without trailing delimiters (the root stays "/").
std::string WithoutTrailingDelimiter(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The folder part of a file name, without the delimiter; empty for a bare name.
std::string FileFolder(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  if (slash == std::string::npos) return {};
  // Examples: "/a/b.txt" gives "/a", "/x.txt" gives "/" and "x.txt" gives "".
  return slash == 0 ? std::string("/") : fileName.substr(0, slash);
}

// The extension with its dot, in lower case; empty when the name has none.
std::string LowerExtension(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  const size_t dot = fileName.find_last_of('.');
  // A dot in a folder part is no extension: "/d.v/file" has its dot before the last slash and
  // gives ""; "Report.EXE" gives ".exe", lowered in ASCII only.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = fileName.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The full name a page's file or folder name stands for: a relative name lies in the user's
// key folder, where the engines take the same names, and links and ".." are resolved, so
// that every question shows where the file or folder really is. An empty name stays empty.
std::string FullName(const std::string& name) { return name.empty() ? name : platform::KeyFolderPath(name); }

// An unchecked static_cast: the object passed must be a TSystemParentObject or derived from it.
TSystemParentObject& Self(TObject& o) { return static_cast<TSystemParentObject&>(o); }

}  // namespace

// ---- file names ---------------------------------------------------------------------------

bool TSystemParentObject::CheckFileNameCharacters(const std::string& FileName) {
  bool refused = false;
  for (size_t i = 0; i < FileName.size() && !refused;) {
    char32_t code = 0;
    // A length of 0 marks bytes that are no UTF-8 and ends the loop; without that stop, i would
    // never advance.
    const size_t len = NextCodePoint(FileName, i, code);
    refused = len == 0 || IsLayoutControl(code);
    i += len;
  }
  if (!refused) return true;
  SetLastError("Wrong FileName! (" + VisibleFileName(FileName) + ")");
  return false;
}

std::string TSystemParentObject::VisibleFileName(const std::string& FileName) { return VisibleText(FileName); }

// ---- TCryptParentObject ----------------------------------------------------------------

const TClassInfo& TCryptParentObject::StaticClassInfo() {
  // Salt has a setter and no getter, so a page can write the salt but never read it back.
  static const TClassInfo info("TCryptParentObject", &TDialogsParentObject::StaticClassInfo(),
                               {Property("Salt", TypeInfoAnsiString, nullptr, &TCryptParentObject::SetSalt)});
  return info;
}

TCryptParentObject::TCryptParentObject(TComponent* AOwner) : TDialogsParentObject(AOwner) {}

void TCryptParentObject::SetSalt(const std::string& Value) {
  std::lock_guard<std::mutex> guard(FSaltLock);
  FSalt = Value;
}

uint64_t TCryptParentObject::SettleKeptData() {
  const uint64_t bytes = TDialogsParentObject::SettleKeptData();
  // The base class settles its data before FSaltLock is taken, so the two locks are never held
  // together.
  std::lock_guard<std::mutex> guard(FSaltLock);
  return bytes + SettleKeptText(FSalt);
}

std::string TCryptParentObject::TakeSalt() {
  std::lock_guard<std::mutex> guard(FSaltLock);
  std::string salt;
  // The swap leaves FSalt empty, so a second TakeSalt before a new SetSalt answers "".
  salt.swap(FSalt);
  return salt;
}

void TCryptParentObject::SealResult(std::string& Text) {
  if (Text.empty()) return;
  // The salt is used up also when the sealing fails: it never serves a second result.
  const std::string salt = TakeSalt();
  Text = SealText(Text, salt);
}

// ---- TSystemParentObject ---------------------------------------------------------------

const TClassInfo& TSystemParentObject::StaticClassInfo() {
  static const TClassInfo info(
      "TSystemParentObject", &TCryptParentObject::StaticClassInfo(), {},
      {{"SaveDataToFile",
        [](TObject& o, TVariantArgs& args) {
          return Variant(
              AnswerFileCall(Self(o), [&] { return Self(o).SaveDataToFile(ArgText(args, 0), ArgText(args, 1)); }));
        }},
       {"LoadDataFromFile",
        [](TObject& o, TVariantArgs& args) {
          return Variant(AnswerFileCall(Self(o), [&] {
            std::string data = ArgText(args, 1);
            const bool loaded = Self(o).LoadDataFromFile(ArgText(args, 0), data);
            // Argument 1 is in and out: only a True answer writes the loaded data back, and on
            // False the script's variable keeps what it held.
            if (loaded) SetArgAt(args, 1, Variant(data));
            return loaded;
          }));
        }},
       {"CreateDirectory",
        [](TObject& o, TVariantArgs& args) {
          return Variant(AnswerFileCall(Self(o), [&] { return Self(o).CreateDirectory(ArgText(args, 0)); }));
        }},
       {"ChooseDirectory", [](TObject& o, TVariantArgs& args) {
          return Variant(AnswerFileCall(Self(o), [&] {
            std::string path = ArgText(args, 1);
            const bool chosen = Self(o).ChooseFolderFrom(ArgText(args, 0), path);
            // As above, the chosen folder replaces argument 1 only when the dialog was confirmed.
            if (chosen) SetArgAt(args, 1, Variant(path));
            return chosen;
          }));
        }}});
  return info;
}

TSystemParentObject::TSystemParentObject(TComponent* AOwner) : TCryptParentObject(AOwner) {}

uint64_t TSystemParentObject::SettleKeptData() {
  const uint64_t bytes = TCryptParentObject::SettleKeptData();
  std::lock_guard<std::mutex> guard(FChosenLock);
  return bytes + SettleKeptTexts(FChosenFolders);
}

bool TSystemParentObject::CheckFileName(const std::string& FileName) {
  // A name made only of characters below code 33 counts as empty.
  if (!platform::Trim(FileName).empty()) return true;
  SetLastError(GetLocalResource("AXRecImp_ERR_EmptyFileName"));
  return false;
}

bool TSystemParentObject::CheckFileExists(const std::string& FileName, const std::string& GivenName) {
  // The test uses the full name, but the error quotes GivenName, so a refused page learns nothing
  // of where the name leads.
  if (IsFile(FileName)) return true;
  SetLocalizedError("MAIN_ERR_FileNotExists", {"FileName"}, {Variant(VisibleFileName(GivenName))});
  return false;
}

bool TSystemParentObject::CheckNetworkFileName(const std::string& FileName) {
  if (!IsUNCPath(FileName)) return true;
  // Only a UNC name is questioned; a refusal here leaves its own error text, unlike the other
  // question refusals.
  if (AskQuestion(GetLocalResource("MAIN_MSG_NetworkFileWarning"))) return true;
  SetLastError("Network FileName! (" + VisibleFileName(FileName) + ")");
  return false;
}

bool TSystemParentObject::ConfirmExecutable(const std::string& FileName) {
  const std::string ext = LowerExtension(FileName);
  const char* question = nullptr;
  // Example: "tool.BAT" lowers to ".bat" and asks the executable question; ".txt" asks nothing and
  // answers True.
  if (ext == ".exe" || ext == ".bat" || ext == ".com")
    question = "AXRecImp_MSG_ExecsFile";
  else if (ext == ".dll" || ext == ".ocx")
    question = "AXRecImp_MSG_LibraryFile";
  if (!question) return true;
  return AskQuestion(GetLocalResourceFmt(question, {"FileName"}, {Variant(VisibleFileName(FileName))}));
}

bool TSystemParentObject::ConfirmOverwrite(const std::string& FileName) {
  // Only an existing regular file is questioned; a folder of that name passes without a question.
  if (!IsFile(FileName)) return true;
  return AskQuestion(
      GetLocalResourceFmt("AXRecImp_MSG_FileExists", {"FileName"}, {Variant(VisibleFileName(FileName))}));
}

std::string TSystemParentObject::LastSystemErrorText(int Code) {
  char hex[16];
  // Example: Code 2 gives "00000002: " followed by its message; a negative code such as -1 gives
  // "FFFFFFFF".
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(Code));
  return std::string(hex) + ": " + std::system_category().message(Code);
}

bool TSystemParentObject::LoadDataFromFile(const std::string& FileName, std::string& Data) {
  // The characters are checked before emptiness, so a broken name reports "Wrong FileName!" rather
  // than the empty-name text.
  if (!CheckFileNameCharacters(FileName) || !CheckFileName(FileName)) return false;
  const std::string file = FullName(FileName);
  // The texts before the user's answer name the file as the page gave it: a page learns
  // nothing of where a name leads nor how large the file is without the user's Yes.
  if (!CheckFileExists(file, FileName)) return false;
  if (!AskQuestion(GetLocalResourceFmt("AXRecImp_MSG_LoadFile", {"FileName"}, {Variant(VisibleFileName(file))})))
    return false;
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(file, ec);
  // The reservation covers the Base64 form an object may keep: 4 characters per 3 bytes, with room
  // for padding. For example, 300 bytes reserve 300 + 100 + 4 = 404, and their Base64 takes 400.
  if (!ec && !ReserveKeptData(size + size / 3 + 4)) {
    SetLastError("The file " + VisibleFileName(FileName) + " does not fit the room left for the data of live objects");
    return false;
  }
  const std::vector<uint8_t> bytes = LoadFileToBytes(file);
  Data.assign(bytes.begin(), bytes.end());
  return true;
}

bool TSystemParentObject::SaveDataToFile(const std::string& FileName, const std::string& Data) {
  // The network question comes before the empty-name check and before the full name is formed.
  if (!CheckFileNameCharacters(FileName) || !CheckNetworkFileName(FileName) || !CheckFileName(FileName)) return false;
  const std::string file = FullName(FileName);
  if (!ConfirmExecutable(file)) return false;
  if (!AskQuestion(GetLocalResourceFmt("AXRecImp_MSG_SaveFile", {"FileName"}, {Variant(VisibleFileName(file))})))
    return false;
  const std::string folder = FileFolder(file);
  // CreateDirectory answers True at once for an existing folder; otherwise it asks its own
  // question first, so a refusal stops the save before the overwrite question.
  if (!folder.empty() && !CreateDirectory(folder)) return false;
  if (!ConfirmOverwrite(file)) return false;
  SaveTextToFile(file, Data);
  return true;
}

bool TSystemParentObject::CreateDirectory(const std::string& Dir) {
  if (!CheckFileNameCharacters(Dir)) return false;
  // Trailing slashes go before resolving: "data///" becomes "data"; the root stays "/".
  const std::string dir = FullName(WithoutTrailingDelimiter(Dir));
  if (IsFolder(dir)) return true;
  // dir is empty only for an empty Dir, and the question then quotes Dir itself.
  const std::string shown = VisibleFileName(dir.empty() ? Dir : dir);
  if (!AskQuestion(GetLocalResourceFmt("AXRecImp_MSG_CreateDirectory", {"DirName"}, {Variant(shown)})))
    return false;
  std::error_code ec;
  if (dir.empty()) {
    // An empty name still gets the question, then fails with the text for "no such file or
    // directory".
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    std::filesystem::create_directories(dir, ec);
    // A run without error that still leaves no folder at dir is reported as "not a directory".
    if (!ec && !IsFolder(dir)) ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (!ec) return true;
  // The error text starts with the code in eight hex digits (LastSystemErrorText).
  DoError(LastSystemErrorText(ec.value()));
  return false;
}

bool TSystemParentObject::ChooseFolderFrom(const std::string& Caption, std::string& Path) {
  if (!CheckFileNameCharacters(Path)) return false;
  // An empty Path opens the dialog with no start folder; otherwise it starts at the nearest
  // existing folder of the full name.
  const std::string start = Path.empty() ? std::string() : GetNearestExistingDir(FullName(Path));
  std::string chosen;
  if (!ThreadSelectDirectory(Caption, start, chosen)) return false;
  Path = chosen;
  std::error_code ec;
  // canonical needs the folder to exist; when it fails, the choice is still answered True but is
  // not recorded.
  const std::string real = std::filesystem::canonical(chosen, ec).string();
  if (!ec) {
    std::lock_guard<std::mutex> guard(FChosenLock);
    // Each real path is listed once; choosing it again updates only FLastChosenFolder.
    if (std::find(FChosenFolders.begin(), FChosenFolders.end(), real) == FChosenFolders.end())
      FChosenFolders.push_back(real);
    FLastChosenFolder = real;
  }
  return true;
}

std::string TSystemParentObject::LastChosenFolder() const {
  std::lock_guard<std::mutex> guard(FChosenLock);
  return FLastChosenFolder;
}

bool TSystemParentObject::IsChosenFolder(const std::string& Folder) const {
  std::error_code ec;
  // A folder that no longer exists fails canonical and counts as not chosen.
  const std::string real = std::filesystem::canonical(Folder, ec).string();
  if (ec) return false;
  std::lock_guard<std::mutex> guard(FChosenLock);
  return std::find(FChosenFolders.begin(), FChosenFolders.end(), real) != FChosenFolders.end();
}

std::vector<std::string> TSystemParentObject::ChosenFolders() const {
  std::lock_guard<std::mutex> guard(FChosenLock);
  return FChosenFolders;
}

bool TSystemParentObject::OpenFileDialog(const std::string& Title, const std::string& Filter, std::string& FileName,
                                         const std::string& InitialDir) {
  // The object itself is passed as the dialog's owner.
  return ThreadOpenDialog(Title, Filter, FileName, this, InitialDir);
}

bool TSystemParentObject::SaveFileDialog(const std::string& Title, const std::string& Filter, std::string& FileName,
                                         const std::string& InitialDir) {
  return ThreadSaveDialog(Title, Filter, FileName, this, InitialDir);
}

bool TSystemParentObject::ChooseSaveFileName(const std::string& Filter, std::string& FileName,
                                             const std::string& InitialDir) {
  return SaveFileDialog(GetLocalResource("MAIN_MSG_SAVEFILEDIALOGCAPTION"), Filter, FileName, InitialDir);
}

bool TSystemParentObject::ChooseAnySaveFileName(std::string& FileName, const std::string& InitialDir) {
  // The "*.*" filter offers every file name.
  return ChooseSaveFileName("*.*", FileName, InitialDir);
}

bool TSystemParentObject::FileNameInFolder(const std::string& Folder, const std::string& FileName,
                                           std::string& Path) {
  if (!CheckFileNameCharacters(FileName)) return false;
  const bool plain = !Folder.empty() && !platform::Trim(FileName).empty() && FileName != "." && FileName != ".." &&
                     FileName.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
  if (!plain) {
    SetLastError("Wrong FileName! (" + VisibleFileName(FileName) + ")");
    return false;
  }
  const std::string folder = WithoutTrailingDelimiter(Folder);
  // Examples: Folder "/" with "a.txt" gives "/a.txt", and "/x/y/" gives "/x/y/a.txt".
  Path = (folder == "/" ? std::string() : folder) + "/" + FileName;
  return true;
}

std::string TSystemParentObject::TrimFileName(const std::string& FileName) { return platform::Trim(FileName); }

}  // namespace korvel

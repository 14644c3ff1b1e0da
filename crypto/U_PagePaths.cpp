#include "crypto/U_PagePaths.h"

#include <optional>

#include "common/Published.h"
#include "common/Variant.h"
#include "platform/Paths.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

std::vector<std::string> SplitText(const std::string& Text, char Delimiter) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = Text.find(Delimiter, start);
    parts.push_back(Text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string UpperAscii(std::string Text) {
  for (char& c : Text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return Text;
}

bool IsSameOrInside(const std::string& Path, const std::string& Folder) {
  if (Folder == "/") return true;
  return Path == Folder ||
         (Path.size() > Folder.size() && Path.compare(0, Folder.size(), Folder) == 0 && Path[Folder.size()] == '/');
}

// The engine's root in place of a leading "%ZivadRoot%" (any case), one delimiter after it
// dropped; false when there is a macro and no root.
bool ExpandRootPrefix(std::string& Text, const std::string& RootPath) {
  static const std::string kMacro = "%ZivadRoot%";
  if (!platform::StartsWithNoCase(Text, kMacro)) return true;
  if (RootPath.empty()) return false;
  std::string rest = Text.substr(kMacro.size());
  if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.erase(0, 1);
  Text = RootPath + (RootPath.back() == '/' ? "" : "/") + rest;
  return true;
}

// One file or folder of a parameter: root macro, then resolution and the folder check.
bool CheckOneName(std::string& Name, const TPageFolders& Folders, const std::string& RootPath) {
  std::string name = Name;
  if (!ExpandRootPrefix(name, RootPath)) return false;
  std::string real;
  if (!ResolvePageFile(name, Folders, real)) return false;
  Name = real;
  return true;
}

enum class TParamKind { None, File, CAFolder, AbonentFolder, CRLList, ContainerLocation };

TParamKind KindOfParam(const std::string& Name) {
  static const struct {
    const char* Name;
    TParamKind Kind;
  } kParams[] = {{"Key gen - Request filename", TParamKind::File},
                 {"User certificate file", TParamKind::File},
                 {"CA certificates dir", TParamKind::CAFolder},
                 {"Abonents cerificates dir", TParamKind::AbonentFolder},
                 {"CRL dir", TParamKind::CRLList},
                 {"Container Name Location", TParamKind::ContainerLocation}};
  for (const auto& p : kParams)
    if (SameName(Name, p.Name)) return p.Kind;
  return TParamKind::None;
}

// A folder or file parameter whose value may also be one store keyword.
bool CheckNameOrKeyword(std::string& Value, const char* Keyword, const TPageFolders& Folders,
                        const std::string& RootPath) {
  const std::string trimmed = platform::Trim(Value, " \t");
  if (trimmed.empty()) {
    Value.clear();
    return true;
  }
  if (Keyword && UpperAscii(trimmed) == Keyword) {
    Value = Keyword;
    return true;
  }
  Value = trimmed;
  return CheckOneName(Value, Folders, RootPath);
}

bool CheckCRLList(std::string& Value, const TPageFolders& Folders, const std::string& RootPath) {
  std::vector<std::string> items = SplitText(Value, ';');
  for (std::string& item : items) {
    const std::string keyword = UpperAscii(platform::Trim(item, " \t"));
    if (keyword.empty() || keyword == "USE_URL" || keyword == "CHAIN_CHECK") {
      item = keyword;
      continue;
    }
    item = platform::Trim(item, " \t");
    if (!CheckOneName(item, Folders, RootPath)) return false;
  }
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) joined += (i ? ";" : "") + items[i];
  Value = joined;
  return true;
}

// "DISK:<folder>" (an "_UN" suffix stays after the folder): the key folder is checked;
// every other location is a keyword or attribute and kept.
bool CheckContainerLocation(std::string& Value, const TPageFolders& Folders, const std::string& RootPath) {
  if (!platform::StartsWithNoCase(Value, "DISK:")) return true;
  std::string folder = Value.substr(5);
  std::string suffix;
  if (Value.size() >= 4 && Value.compare(Value.size() - 3, 3, "_UN") == 0) {
    suffix = "_UN";
    folder.resize(folder.size() >= 3 ? folder.size() - 3 : 0);
  }
  if (folder.empty()) return true;  // no folder: the engine names no container
  if (!CheckOneName(folder, Folders, RootPath)) return false;
  Value = "DISK:" + folder + suffix;
  return true;
}

}  // namespace

bool ResolvePageFile(const std::string& Name, const TPageFolders& Folders, std::string& Real) {
  std::string real;
  if (!platform::ResolvePagePath(Name, Folders.Base, real)) return false;
  std::vector<std::string> folders{Folders.Base};
  folders.insert(folders.end(), Folders.Others.begin(), Folders.Others.end());
  for (const std::string& folder : folders) {
    std::string realFolder;
    if (folder.empty() || folder[0] != '/' || !platform::ResolvePagePath(folder, "/", realFolder)) continue;
    if (IsSameOrInside(real, realFolder)) {
      Real = real;
      return true;
    }
  }
  return false;
}

bool CheckPageParamValue(const std::string& Name, std::string& Value, const TPageFolders& Folders,
                         const std::string& RootPath) {
  switch (KindOfParam(Name)) {
    case TParamKind::None:
      return true;
    case TParamKind::File:
      return CheckNameOrKeyword(Value, nullptr, Folders, RootPath);
    case TParamKind::CAFolder:
      return CheckNameOrKeyword(Value, "ROOT", Folders, RootPath);
    case TParamKind::AbonentFolder:
      return CheckNameOrKeyword(Value, "MY", Folders, RootPath);
    case TParamKind::CRLList:
      return CheckCRLList(Value, Folders, RootPath);
    case TParamKind::ContainerLocation:
      return CheckContainerLocation(Value, Folders, RootPath);
  }
  return false;
}

bool IsFileNameArgument(bool IsExport, int32_t DataType) {
  if (IsExport) return DataType == 5 || DataType == 25;
  return DataType == 2 || DataType == 4 || DataType == 6 || DataType == 10;
}

bool CheckFileNameArgument(std::string& Bytes, const TPageFolders& Folders) {
  std::u16string name;
  for (size_t i = 0; i + 1 < Bytes.size(); i += 2) {
    const auto c = static_cast<char16_t>(static_cast<unsigned char>(Bytes[i]) |
                                         (static_cast<unsigned char>(Bytes[i + 1]) << 8));
    if (c == 0) break;
    name.push_back(c);
  }
  // A lone surrogate has no UTF-8 form of its own: such a name is refused, not replaced.
  const std::optional<std::string> utf8 = platform::Utf16ToUtf8Strict(name);
  std::string real;
  if (!utf8 || !ResolvePageFile(*utf8, Folders, real)) return false;
  const std::optional<std::u16string> wide = platform::Utf8ToUtf16Strict(real);
  if (!wide) return false;  // a name on disk that is no UTF-8
  Bytes.clear();
  for (char16_t c : *wide) {
    Bytes.push_back(static_cast<char>(c & 0xFF));
    Bytes.push_back(static_cast<char>(c >> 8));
  }
  return true;
}

}  // namespace korvel

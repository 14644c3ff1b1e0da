#pragma once
// Files and folders that a page names for the engine: through the file and folder
// parameters of a sign configuration, and through the Import and ExportObject codes whose
// argument is a file name. Such a name is resolved the way the kernel will resolve it
// (links and ".." taken physically, a relative name taken relative to the key folder base)
// and taken only when it lies inside one of the folders the user allows; the engine then
// gets the resolved absolute name, so what was checked is what it opens.
#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

// The engine's code of a failed file operation: a refused name answers it.
inline constexpr int32_t kEngineFileError = 6;
// Its text, as the engine gives it.
inline constexpr const char* kEngineFileErrorText = "Ошибка при выполнении файловой операции";

// The folders a page's names may lead into: the key folder base (relative names are taken
// relative to it) and further folders (chosen in a dialog, listed in the settings).
struct TPageFolders {
  std::string Base;
  std::vector<std::string> Others;
};

// Resolves Name (platform::ResolvePagePath, a relative name in Folders.Base) and checks
// that the result is one of Folders or lies inside one of them (each resolved the same
// way). True and Real := the resolved name.
bool ResolvePageFile(const std::string& Name, const TPageFolders& Folders, std::string& Real);

// A sign configuration parameter as the page set it. Parameters that name no file or
// folder, the keywords that name none ("MY" for the correspondents' folder, "ROOT" for the
// CA folder, "USE_URL" and "CHAIN_CHECK" in the CRL list, a container location other
// than "DISK:<folder>") and empty values are kept. A file or folder is replaced by its
// resolved name; the value is refused (false) when one of its names is refused.
// The "%ZivadRoot%" prefix is the engine's root, RootPath.
bool CheckPageParamValue(const std::string& Name, std::string& Value, const TPageFolders& Folders,
                         const std::string& RootPath);

// Whether the library engine takes the data of Import DataType (IsExport false) or the
// parameter data of ExportObject DataType (true) as a file name.
bool IsFileNameArgument(bool IsExport, int32_t DataType);
// Bytes: a file name as UTF-16LE, up to its first zero character. True and Bytes := the
// resolved name as UTF-16LE, without a terminator (the object adds one the size does not
// count); false when the name is refused or no valid UTF-16.
bool CheckFileNameArgument(std::string& Bytes, const TPageFolders& Folders);

}  // namespace korvel

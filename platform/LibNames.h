#pragma once
// The Windows library names the program loads, mapped to the shared libraries that take
// their place here. Each mapping can be overridden by the environment variable
// KORVEL_LIB_<NAME> (NAME upper-case, dots as underscores), e.g. KORVEL_LIB_KEYFORGE_DLL.
#include <string>
#include <vector>

namespace korvel::platform {

// Name of the CryptoAPI stand-in library that serves advapi32.dll and crypt32.dll.
inline constexpr const char* kCryptoApiLibrary = "libkorvel_capi.so";

// The variable whose folders (separated by ":") replace the folders searched for a token
// maker's driver: the program's library folder, the loader's path and the makers' own
// install folders.
inline constexpr const char* kDriverPathVariable = "KORVEL_DRIVER_PATH";

// The environment variable that overrides the mapping of a library name.
std::string LibraryOverrideVariable(const std::string& windowsName);

// The folder of the engine's libraries as the running program finds it, with a trailing
// "/" (empty when unknown): the private library folder of an installed program
// (<prefix>/bin/korvelhost with <prefix>/lib/korvel), else "lib" beside the program's own
// folder, as the build tree lays them out.
std::string ProgramLibraryFolder();

// The folders the dynamic loader searches for a name without folder: LD_LIBRARY_PATH, the
// folders of /etc/ld.so.conf with its includes, then the system's own library folders.
std::vector<std::string> LoaderSearchFolders();

// The folders searched, in order, for the driver a token maker's library name stands for:
// the folders of KORVEL_DRIVER_PATH when it is set, else the program's library folder, the
// loader's path and the maker's install folders. Empty for a name that is no driver.
std::vector<std::string> DriverSearchFolders(const std::string& windowsName);

// Maps a library name as the program names it to the file to load. A folder in front of
// the name is kept (with the first of the mapped file names that lies there). A bare name
// of a token maker's driver gets the first of its file names found in DriverSearchFolders;
// any other bare name whose file lies in the program's library folder gets that folder. A
// name that is not in the table is returned unchanged.
std::string MapLibraryName(const std::string& windowsName);

}  // namespace korvel::platform

#pragma once
// The Windows library names the program loads, mapped to the shared libraries that take
// their place here. Each mapping can be overridden by the environment variable
// KORVEL_LIB_<NAME> (NAME upper-case, dots as underscores), e.g. KORVEL_LIB_KEYFORGE_DLL.
#include <string>

namespace korvel::platform {

// Name of the CryptoAPI stand-in library that serves advapi32.dll and crypt32.dll.
inline constexpr const char* kCryptoApiLibrary = "libkorvel_capi.so";

// The environment variable that overrides the mapping of a library name.
std::string LibraryOverrideVariable(const std::string& windowsName);

// The folder the build writes the engine's libraries to, as the running program finds it:
// "lib" beside the program's own folder, with a trailing "/" (empty when unknown).
std::string ProgramLibraryFolder();

// Maps a library name as the program names it to the file to load. A folder in front
// of the name is kept; a bare name whose file lies in the program's library folder gets
// that folder; a name that is not in the table is returned unchanged.
std::string MapLibraryName(const std::string& windowsName);

}  // namespace korvel::platform

#pragma once
// Operating-system helpers of the engine: the PATH-style environment lists, the file
// search over the program's folder and PATH, the objects loaded in the process and the
// bitness of executable images.
#include <vector>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

// The separator of PATH-style lists.
inline constexpr char16_t kPathListSeparator = u':';

// Puts each of Entries in front of the ":"-separated list in the environment variable
// VarName unless it is there already (letter case counts); the variable is written only
// when its value changed. Answers whether it was written.
bool PrependToEnvironmentList(const String& VarName, const std::vector<String>& Entries);
// The same on PATH.
bool PrependToPath(const std::vector<String>& Entries);

// The full name of FileName: a name with a folder part when that file exists; a bare
// name looked for in the program's folder, then in each PATH folder. Empty when nothing
// is found.
String SearchFileOnPath(const String& FileName);

// The handle of an object already loaded in the process: by the loader's own name
// lookup, then by comparing Name (letter case ignored) with each loaded object's full
// file name and then with its bare file name. nullptr when none matches.
void* FindLoadedModule(const String& Name);
// The full file name of the loaded object Name; the program's own file when none is
// loaded under that name.
String GetLoadedModuleFileName(const String& Name);
// The full file name of the loaded object a handle stands for (the program's own file
// for nullptr or the program's handle); empty when it cannot be told.
String GetModuleFileNameOf(void* Module);
// The full file name of the loaded object (library or program) that holds Address.
String GetModuleFileNameByAddress(const void* Address);
// The full name of the program's file.
String GetProgramFileName();

// Reads a PE image header: true with Is64 for a 32- or 64-bit image, false for anything
// else, an unreadable file included.
bool GetPEImageBitness(const String& FileName, bool& Is64);
// Reads the class of an ELF image: true with Is64 for ELFCLASS32 or ELFCLASS64.
bool GetELFImageBitness(const String& FileName, bool& Is64);

}  // namespace korvel::signcore

// Small path helpers of the units that search and load files.
namespace korvel::signcore::systools {

// Folder part of a file name, with its trailing "/" ("" when there is none).
String ExtractFilePath(const String& FileName);
// File name without its folder.
String ExtractFileName(const String& FileName);
// True when FileName names an existing file that is not a folder.
bool FileExists(const String& FileName);
// ASCII letters folded to lower case; other characters unchanged.
String LowerAscii(const String& Text);

}  // namespace korvel::signcore::systools

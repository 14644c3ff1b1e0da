#pragma once
// Where the program and the user's folders are. These stand for the Windows shell
// folders and module paths: %AppData% is the XDG config folder, "My Documents" the XDG
// documents folder.
#include <string>

namespace korvel::platform {

std::string HomeDir();
// $XDG_CONFIG_HOME, else ~/.config (no trailing slash).
std::string ConfigHome();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share (no trailing slash).
std::string DataHome();
// The user's key folder, which the program's own folder held on Windows ("TempKeys"): a
// folder of the user's data, made with mode 0700 when missing, so that installing,
// rebuilding or removing the program touches no key.
std::string UserKeyFolder();
// Resolves a file or folder name the way the kernel will: no control character; taken
// relative to Base unless it begins with "/"; the longest existing part through realpath
// (links and ".." taken physically); what is left may hold no "." or "..", and its first
// entry may not exist at all (a dangling link). True and Real := the absolute result;
// false for anything else.
bool ResolvePagePath(const std::string& Name, const std::string& Base, std::string& Real);
// The full name a page's file or folder name stands for: a relative name lies in the
// user's key folder (UserKeyFolder), an absolute one stays where it names. Resolved by
// ResolvePagePath where it can be; otherwise (a name below a file, a dangling link, a
// "." or ".." below a missing folder) entry by entry: each entry that realpath resolves
// is taken resolved, any other as written, "." dropped and ".." going back one entry. The
// answer never holds "." or "..", so the name shown is the name used.
std::string KeyFolderPath(const std::string& Name);
// The XDG documents folder: $XDG_DOCUMENTS_DIR, else the user-dirs.dirs entry, else ~/Documents.
std::string DocumentsDir();
// $XDG_RUNTIME_DIR, else a per-user folder under /tmp made with mode 0700.
std::string RuntimeDir();
// A per-user folder for temporary files, made with mode 0700 when missing.
std::string UserTempDir();

// The running program's file: full path, folder (no trailing slash) and file name.
std::string ExePath();
std::string ExeDir();
std::string ExeName();
// The file of the loaded module (program or shared library) that holds the address.
std::string ModulePathOf(const void* address);
// The file of the module that holds this library's code (the program when linked statically).
std::string CurrentModulePath();

// The computer's name.
std::string MachineName();

// Creates the folder and its parents; true when it exists afterwards.
bool ForceDirectories(const std::string& path, unsigned mode = 0755);

}  // namespace korvel::platform

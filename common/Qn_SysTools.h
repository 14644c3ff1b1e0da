#pragma once
// Small facts about the computer and the process: captured output of console commands,
// user folders, the computer name, the program's own file names, template variables in
// path and file-name templates, installed updates, drives, INI values and the
// extensions installed in the browsers.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "common/Qn_Threads.h"

namespace korvel {

// Raised when a system service the program asks for is not there.
KORVEL_DECLARE_EXCEPTION(EOleSysError, Exception);

// Built-in template variables; a template names them without the "cvp" prefix.
enum TConfigVarParam {
  cvpPID,
  cvpDate,
  cvpTime,
  cvpDateTime,
  cvpExeName,
  cvpMachineName,
  cvpLibName,
  cvpFullExeName,
  cvpFullLibName,
  cvpDocuments,
  cvpLibrary,
  cvpPublic,
  cvpDownloads,
};

// Shell folder numbers that GetSpecialFolderPath knows.
inline constexpr int32_t CSIDL_DESKTOP = 0x0000;
inline constexpr int32_t CSIDL_PERSONAL = 0x0005;
inline constexpr int32_t CSIDL_DESKTOPDIRECTORY = 0x0010;
inline constexpr int32_t CSIDL_APPDATA = 0x001A;
inline constexpr int32_t CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int32_t CSIDL_PROFILE = 0x0028;

// Drive type numbers of GetDriveTypeOfPath.
inline constexpr int32_t DRIVE_UNKNOWN = 0;
inline constexpr int32_t DRIVE_NO_ROOT_DIR = 1;
inline constexpr int32_t DRIVE_REMOVABLE = 2;
inline constexpr int32_t DRIVE_FIXED = 3;
inline constexpr int32_t DRIVE_REMOTE = 4;
inline constexpr int32_t DRIVE_CDROM = 5;
inline constexpr int32_t DRIVE_RAMDISK = 6;

// A program run to its end: whether it started (else Error says why), its exit code (-1
// when it did not start or ended by a signal) and everything it wrote to its standard
// output and standard error, in order of arrival.
struct TCommandResult {
  bool Started = false;
  int ExitCode = -1;
  std::string Output;
  std::string Error;
};
// Runs the program Arguments[0] (found through PATH when it has no "/") with the
// arguments that follow, without a shell, in the root folder, with standard input from
// /dev/null, and waits for it to end.
TCommandResult RunCommand(const std::vector<std::string>& Arguments);
// RunCommand's output alone: empty when the program cannot be started.
std::string RunCommandCaptureOutput(const std::vector<std::string>& Arguments);
// The user folder of that shell folder number; created when Create is set and it is
// missing. Empty for a number without a folder here.
std::string GetSpecialFolderPath(int32_t Folder, bool Create);
// The computer's name, at most 15 characters; empty when the system call fails.
std::string GetComputerNameText();
// The text with every "%NAME%" that names an environment variable (without regard to
// case) replaced by its value; unknown names stay as written.
std::string ExpandEnvText(const std::string& Text);
// The value of one variable: "Name" or "Name|Format".
std::string ExpandConfigVar(const std::string& Variable);
using TConfigVarExpander = std::function<std::string(const std::string& Variable)>;
// The template with every "%variable%" replaced (by Expander when given).
std::string ExpandConfigVars(const std::string& Template, const TConfigVarExpander& Expander = nullptr);
std::string GetExeFileName();
// The file of the module that holds this code.
std::string GetModuleFullName();
// The file of a loaded module by its handle (0 = the program).
std::string GetModuleFileNameByHandle(uintptr_t Module);
// The path under which a module of that name is loaded in this process; empty when it
// is not loaded.
std::string GetLoadedModulePath(const std::string& ModuleName);
// True when the process runs in a remote session (SSH or remote desktop).
bool IsRemoteSession();
// Installed or missing updates; the update service does not exist here, so after the
// list is normalised a search raises EOleSysError.
bool QueryWindowsUpdates(std::vector<std::string>& List, bool Installed);
// Drive letters of that type: none here (folders have no drive letters).
std::string ListDrivesOfType(int32_t DriveType);
// The drive type of the file system that holds the path (DRIVE_NO_ROOT_DIR when no
// folder of the path exists).
int32_t GetDriveTypeOfPath(const std::string& Path);
// True when the path is longer than two characters and begins with two delimiters.
bool IsUNCPath(const std::string& Path);
// The value of Key in Section of the INI file (without regard to case), or Default.
std::string ReadIniString(const std::string& FileName, const std::string& Section, const std::string& Key,
                          const std::string& Default);
// Fills List with "name=version" lines of the extensions found under Folder (a template
// with environment variables): addons.json files when AddOns, else manifest.json files.
void ListBrowserExtensions(const std::string& Folder, std::vector<std::string>& List, bool AddOns);

// One browser's extension folder.
struct TBrowserExtensionFolder {
  const char* BrowserName;
  const char* FolderTemplate;
  bool AddOns;
  // A second folder of the same kind (Chromium keeps Chrome's layout under its own name).
  const char* OtherFolderTemplate = nullptr;
};
// The browsers looked at, in report order.
const std::vector<TBrowserExtensionFolder>& BrowserExtensionFolders();

}  // namespace korvel

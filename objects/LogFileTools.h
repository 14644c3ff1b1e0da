#pragma once
// File and system helpers the log writer needs, kept local to the logging units.
#include <string>

namespace korvel::logfiles {

// True for a missing file, a file of 0 bytes and a file holding only EF BB BF.
bool IsFileEmpty(const std::string& FileName);
// FileName when free; else the first free name + "_1", "_2" ... + extension.
std::string MakeUniqueFileName(const std::string& FileName);
// Expands "%Name%" and "%Name|format%" template variables (PID, Date, Time, DateTime,
// ExeName, MachineName, LibName, FullExeName, FullLibName; any other name from the
// environment, kept as written when unknown). A lone "%" keeps what follows it.
std::string ExpandConfigVars(const std::string& Template);
// The module that holds this code, its version text and the computer's name.
std::string GetModuleFullName();
std::string GetFileVersionText(const std::string& FileName);
std::string GetComputerNameText();
// The operating system's name and version with its bitness ("... 64-bit").
std::string GetOSBitnessText();
// "yyyy.mm.dd hh:nn:ss" of the file's last write, or of year 1 just before midnight
// when the time cannot be read.
std::string FileTimeText(const std::string& FileName);

}  // namespace korvel::logfiles

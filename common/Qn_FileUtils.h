#pragma once
// Whole-file reads and writes, appends, folder searches by mask lists, folder sizes,
// free file names and file facts. Texts are byte containers: what is read is returned
// byte for byte and what is written is written byte for byte. Paths use "/".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Exceptions.h"

namespace korvel {

// Days since 1899-12-30 with the time of day as the fraction, in local time.
using TDateTime = double;

KORVEL_DECLARE_EXCEPTION(EFOpenError, EInOutError);
KORVEL_DECLARE_EXCEPTION(EFCreateError, EInOutError);
KORVEL_DECLARE_EXCEPTION(EReadError, EInOutError);
KORVEL_DECLARE_EXCEPTION(EWriteError, EInOutError);

// What GetFileAgeTime answers for a file that does not exist or cannot be read.
inline constexpr TDateTime kNoFileAgeTime = -693593.99999999;

// FindFileInTree kinds.
inline constexpr int32_t kFindFilesAndFolders = 0;
inline constexpr int32_t kFindFoldersOnly = 1;
inline constexpr int32_t kFindFilesOnly = 2;

// The whole file; empty when FileName is blank or no such file exists.
std::string LoadFileToString(const std::string& FileName);
// The whole file; raises EFOpenError when it cannot be opened, EReadError on a short read.
std::vector<uint8_t> LoadFileToBytes(const std::string& FileName);
// Replaces the file's content with Text. The new content goes to a temporary file in
// the same folder that then takes the file's place, so a failed write leaves the old
// file as it was.
void SaveStringToFile(const std::string& FileName, const std::string& Text);
// Appends Count bytes to the file, creating it and its folders when missing. With
// Replace the file afterwards holds exactly these bytes (replaced as by SaveStringToFile).
void WriteToFile(const std::string& FileName, const void* Buffer, std::size_t Count, bool Replace);
void SaveTextToFile(const std::string& FileName, const std::string& Text);
// Appends Text and CR LF.
void AppendLineToFile(const std::string& FileName, const std::string& Text);
// True for a missing file, an empty one and one holding only a UTF-8 byte-order mark.
bool IsFileEmpty(const std::string& FileName);

// The folder part of Path without its trailing delimiter: "/" for a file in the root, "."
// for a bare file name.
std::string FolderOfPath(const std::string& Path);
// Dir with a trailing "/" followed by the file-name part of FileName.
std::string ChangeFileDir(const std::string& FileName, const std::string& Dir);
// Path when it has a drive ("X:" or a network share "//..."), BaseDir when Path is
// empty, else BaseDir + "/" + Path without one leading delimiter.
std::string CombinePath(const std::string& BaseDir, const std::string& Path);
// The nearest existing folder at or above Path, or empty.
std::string GetNearestExistingDir(const std::string& Path);
// The full path of a file found in the program's folder, the current folder, the
// system's library folder or the folders of PATH; empty when not found.
std::string SearchFileOnPath(const std::string& FileName);
// FileName when no such file exists, else the first free name + "_1" + ext, "_2", ...
std::string MakeUniqueFileName(const std::string& FileName);
// Creates a new empty file, exclusively and readable by the user only, named Prefix
// (default "TMP") + random characters + ".tmp" in Dir (default: the user's temporary
// folder), and returns its name. Raises EFCreateError when it cannot be created.
std::string MakeTempFileName(const std::string& Prefix, const std::string& Dir);

// Mask lists are comma-separated masks ("*", "?"; without regard to case); a mask with
// a leading "-" excludes, with "+" or no sign includes; "*.*" lets every name through.
int64_t GetFolderSize(const std::string& Dir, const std::string& Mask, bool Recursive);
int32_t ListSubFolders(const std::string& Dir, const std::string& Mask, std::vector<std::string>& List,
                       bool Recursive, bool FullPath);
int32_t ListFiles(const std::string& Dir, const std::string& Masks, std::vector<std::string>& List,
                  bool Recursive, bool FullPath);
// The full path of the Index-th (from 1) matching entry: files of a folder first, then
// its folders, then (Recursive) the same in each folder; empty when there are fewer.
std::string FindFileInTree(const std::string& Dir, const std::string& Masks, int32_t Kind, bool Recursive,
                           int32_t Index);
// Whether a name matches one mask ("*" any run, "?" one character, "*.*" everything).
bool MatchesFileMask(const std::string& Name, const std::string& Mask);

// The file's last-write time in local time; 0 when it does not exist.
TDateTime GetFileDate(const std::string& FileName);
// The file's last-write time in local time; kNoFileAgeTime when it cannot be read.
TDateTime GetFileAgeTime(const std::string& FileName);
// The file version: the program's own version for the program and this module, the
// version numbers of a shared library's file name ("libx.so.1.2.3"); "0.0.0.0" for
// other files.
std::string GetFileVersionText(const std::string& FileName);
bool GetFileVersionNumbers(const std::string& FileName, uint16_t& Major, uint16_t& Minor, uint16_t& Release,
                           uint16_t& Build);

}  // namespace korvel

#pragma once
// File and folder routines of the engine: whole-file reads and writes, copies, folder
// chains, numbered file names, listings and tree deletion, file-time conversion.
// Names are engine texts with "/" as the only delimiter. Listings and deletions never
// follow a symbolic link: a link is an entry of its own (never a folder to descend into)
// and is removed as such. Read-only means the owner-write bit is clear; hidden means the
// name begins with ".". Masks: "*" any run of characters, "?" one character, "*.*" every
// name; letter case counts.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

// Days since 1899-12-30, the fraction being the time of day.
using TDateTime = double;

// The platform's file time: 100-nanosecond intervals since 1601-01-01, split in halves.
struct TFileTime {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

KORVEL_DECLARE_EXCEPTION(EQnFilesException, Exception);

// Path with a trailing "/" ("" stays "").
String AddPathDelimiter(const String& Path);
// Creates Dir and any missing parents (0700); true when the folder exists afterwards.
bool ForceFolders(const String& Dir);

// Reads the whole file into Buffer when Size (its capacity) is large enough and sets
// Size to the file size; a too small buffer gives false with Size unchanged. Errors are
// traced "Read file %s error.\r\n%s".
bool ReadFileToBuffer(const char16_t* FileName, void* Buffer, size_t& Size);
// The whole file as bytes; an empty file gives false and leaves Bytes alone.
bool ReadFileToBytes(const char16_t* FileName, std::vector<uint8_t>& Bytes);
// Replaces the file with Size bytes. The bytes go to a temporary file in the same folder
// that is renamed over the old file only when complete, so a failed write leaves the old
// content; a replaced file keeps its mode, a new one is the owner's alone (0600). A link
// in its place is replaced, never written through. A read-only file is refused. Errors
// are traced "Write file %s error.\r\n%s".
bool WriteBufferToFile(const char16_t* FileName, const void* Buffer, size_t Size);
// Copies Source to Target, Target being replaced the same way (an empty source gives an
// empty target). false on any error, without a trace.
bool CopyFileByStream(const String& Source, const String& Target);
// File size + 1 (room for a terminator); 0 when the file cannot be opened.
int64_t GetFileBufferSize(const char16_t* FileName);

// For a Mask with one "*" standing for a number ("ca*.cer"): the largest number among the
// matching files of Dir plus one (1 when none); 0 when Mask has no "*" or Dir is missing.
int GetNextFileIndex(const String& Dir, const String& Mask);
// Adds the full names of Dir's files whose last three characters equal Ext (letter case
// ignored); names beginning with "." are skipped; subfolders too when Recursive.
void FindFilesByExt(const String& Dir, const String& Ext, std::vector<String>& List, bool Recursive);
// Deletes every entry of Dir whose name does not begin with "." (subfolders as trees),
// then Dir itself when RemoveDir; true when all of it went. "/" is never removed.
bool DeleteFolderContents(const String& Dir, bool RemoveDir);
// Deletes Dir with everything in it, hidden entries included; true when Dir is gone.
bool DeleteFolderTree(const String& Dir);
// Deletes the files (not folders) of Dir that match Mask, last listed first; answers
// how many were listed. A file that cannot be deleted raises EQnFilesException
// "Error delete file "<name>"." when RaiseOnError; one that vanished meanwhile counts
// as deleted.
int DeleteFiles(const String& Dir, const String& Mask, bool RaiseOnError);
// Adds the full names of Dir's subfolders (hidden ones only when IncludeHidden), each
// followed by its own when Recursive; answers how many were added.
int ListSubfolders(const String& Dir, std::vector<String>& List, bool Recursive, bool IncludeHidden);

// Conversions through the calendar fields, to the millisecond, with no time zone. A
// date outside the file time's range (before 1601 or past year 30827) gives a zero FT.
void DateTimeToFileTime(TFileTime& FT, TDateTime DT);
TDateTime FileTimeToDateTime(const TFileTime& FT);

// True when Name matches Mask by the rules above.
bool MatchesFileMask(std::u16string_view Name, std::u16string_view Mask);

}  // namespace korvel::signcore

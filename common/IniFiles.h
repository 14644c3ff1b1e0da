#pragma once
// INI files held in memory: read once when the object is made, changed in memory and
// written back as a whole by UpdateFile. Section and key names match without regard to
// ASCII letter case; the order of sections, keys and comment lines is kept. Booleans are
// written as 1 and 0. UpdateFile writes a temporary file in the same folder and renames
// it over the old one, so a failed write never leaves a half-written file.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Exceptions.h"

namespace korvel {

KORVEL_DECLARE_EXCEPTION(EIniFileError, EInOutError);

class TMemIniFile {
 public:
  // Reads FileName when it exists; a missing file gives an empty INI. A file that exists
  // but cannot be read raises EIniFileError. Without ReadFile the INI starts empty, for a
  // file written anew.
  explicit TMemIniFile(std::string FileName, bool ReadFile = true);

  const std::string& FileName() const { return FFileName; }

  bool SectionExists(const std::string& Section) const;
  bool ValueExists(const std::string& Section, const std::string& Key) const;

  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
  // The value as a decimal integer; Default when the key is missing or holds no number.
  int32_t ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const;
  // "0" and "false" read as false, any other non-empty value as true; Default when missing.
  bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;

  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Key, int32_t Value);
  void WriteBool(const std::string& Section, const std::string& Key, bool Value);

  void DeleteKey(const std::string& Section, const std::string& Key);
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(const std::string& Section) const;

  // True when the memory copy holds changes that UpdateFile has not written yet.
  bool Dirty() const { return FDirty; }
  // Writes the whole INI to the file (folder made when missing); raises EIniFileError.
  // Mode gives the new file's permission bits; -1 keeps the old file's (0644 for a new
  // file).
  void UpdateFile(int32_t Mode = -1);
  // The text UpdateFile writes.
  std::string GetText() const;
  // Replaces the memory copy by the INI text (as read from a file).
  void SetText(const std::string& Text);

 private:
  struct TLine {
    std::string Key;    // empty for comment and blank lines
    std::string Value;  // the value, or the whole line for comments
    bool IsComment = false;
  };
  struct TSection {
    std::string Name;
    std::vector<TLine> Lines;
    // The line of each key by its NameKey, so a large section is read and written in
    // time that grows with its size, not with its square.
    std::unordered_map<std::string, size_t> Keys;
  };

  const TSection* FindSection(const std::string& Section) const;
  TSection* FindSection(const std::string& Section);
  const TLine* FindLine(const std::string& Section, const std::string& Key) const;
  TSection& AddSection(const std::string& Section);

  std::string FFileName;
  std::vector<TLine> FPreamble;  // comment lines before the first section
  std::vector<TSection> FSections;
  // The first section of each name by its NameKey: the one reads and writes find.
  std::unordered_map<std::string, size_t> FSectionIndex;
  bool FDirty = false;
};

}  // namespace korvel

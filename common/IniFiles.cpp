/*
 * Parses INI text into a preamble and an ordered list of sections, each a list of lines plus a map
 * from each key's NameKey to its line index. Reads find the section by NameKey, then the key, and
 * return the stored value. Writes and deletes change lines in place, keep the key indices in step,
 * and set FDirty only on a real change. GetText rebuilds the text from the lines, and UpdateFile
 * writes it to a temporary file that is synced and renamed over the target.
 */
#include "common/IniFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/Published.h"
#include "common/Qn_FileUtils.h"
#include "platform/Paths.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

}  // namespace

// SetText marks the copy dirty, so the flag is cleared after it: a freshly read file holds no
// unsaved changes.
TMemIniFile::TMemIniFile(std::string FileName, bool ReadFile) : FFileName(std::move(FileName)) {
  if (FFileName.empty() || !ReadFile) return;
  struct stat st {};
  if (stat(FFileName.c_str(), &st) != 0) return;  // missing file: empty INI
  std::ifstream in(FFileName, std::ios::binary);
  if (!in) throw EIniFileError("Cannot open INI file \"" + FFileName + "\": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  SetText(text.str());
  FDirty = false;
}

void TMemIniFile::SetText(const std::string& Text) {
  FPreamble.clear();
  FSections.clear();
  FSectionIndex.clear();
  std::string all = Text;
  // Every byte-order mark at the start goes, also after blanks or another mark (a file
  // saved by several editors may carry more than one), so the text written back never
  // starts with one that the next read would drop. The first line loses its leading blanks
  // anyway.
  size_t start = 0;
  for (;;) {
    if (all.compare(start, 3, "\xEF\xBB\xBF") == 0) start += 3;
    else if (start < all.size() && static_cast<unsigned char>(all[start]) <= ' ' && all[start] != '\n') ++start;
    else break;
  }
  all.erase(0, start);
  std::istringstream in(all);
  std::string raw;
  TSection* current = nullptr;
  while (std::getline(in, raw)) {
    // getline splits on LF only; dropping one trailing CR makes CRLF files read the same as LF
    // files.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = platform::Trim(raw);
    TLine item;
    // Blank lines are kept as comment lines with an empty value; WriteString relies on this to
    // place new keys before trailing blanks.
    if (line.empty() || line[0] == ';' || line[0] == '#') {
      item.IsComment = true;
      item.Value = line;
    } else if (line.front() == '[' && line.back() == ']') {
      current = &AddSection(platform::Trim(line.substr(1, line.size() - 2)));
      continue;
    } else {
      // The line is split at the first '=', so a value may itself contain '=': 'a=b=c' gives key
      // 'a' and value 'b=c'.
      auto eq = line.find('=');
      if (eq == std::string::npos) {
        item.IsComment = true;
        item.Value = line;
      } else {
        item.Key = platform::Trim(line.substr(0, eq));
        item.Value = platform::Trim(line.substr(eq + 1));
        // A line such as '=x' has no key and is kept verbatim as a comment.
        if (item.Key.empty()) {
          item.IsComment = true;
          item.Value = line;
        }
      }
    }
    // Key lines before any section go to the preamble, where reads never look, yet GetText writes
    // them back.
    if (current) {
      // A later duplicate of a key is ignored, as the first one is what reads find.
      if (!item.IsComment && !current->Keys.emplace(NameKey(item.Key), current->Lines.size()).second) continue;
      current->Lines.push_back(std::move(item));
    } else {
      FPreamble.push_back(std::move(item));
    }
  }
  FDirty = true;
}

const TMemIniFile::TSection* TMemIniFile::FindSection(const std::string& Section) const {
  const auto it = FSectionIndex.find(NameKey(Section));
  return it == FSectionIndex.end() ? nullptr : &FSections[it->second];
}

TMemIniFile::TSection* TMemIniFile::FindSection(const std::string& Section) {
  return const_cast<TSection*>(static_cast<const TMemIniFile*>(this)->FindSection(Section));
}

TMemIniFile::TSection& TMemIniFile::AddSection(const std::string& Section) {
  FSections.push_back({Section, {}, {}});
  // emplace keeps an existing entry, so when SetText meets a repeated section name the index still
  // points to the first section, and the later one is reachable only through GetText and
  // ReadSections.
  FSectionIndex.emplace(NameKey(Section), FSections.size() - 1);
  return FSections.back();
}

const TMemIniFile::TLine* TMemIniFile::FindLine(const std::string& Section, const std::string& Key) const {
  const TSection* s = FindSection(Section);
  if (!s) return nullptr;
  const auto it = s->Keys.find(NameKey(Key));
  return it == s->Keys.end() ? nullptr : &s->Lines[it->second];
}

bool TMemIniFile::SectionExists(const std::string& Section) const { return FindSection(Section) != nullptr; }

bool TMemIniFile::ValueExists(const std::string& Section, const std::string& Key) const {
  return FindLine(Section, Key) != nullptr;
}

std::string TMemIniFile::ReadString(const std::string& Section, const std::string& Key,
                                    const std::string& Default) const {
  const TLine* l = FindLine(Section, Key);
  return l ? l->Value : Default;
}

int32_t TMemIniFile::ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const {
  const TLine* l = FindLine(Section, Key);
  if (!l || l->Value.empty()) return Default;
  const std::string& v = l->Value;
  size_t i = 0;
  bool negative = false;
  if (v[i] == '-' || v[i] == '+') negative = v[i++] == '-';
  // A bare sign with no digits reads as Default.
  if (i >= v.size()) return Default;
  int64_t n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return Default;
    n = n * 10 + (v[i] - '0');
    // Stopping at INT32_MAX+1 keeps n from overflowing on long digit runs and still lets
    // '-2147483648' through; '2147483648' passes here but fails the range test below.
    if (n > int64_t(INT32_MAX) + 1) return Default;
  }
  if (negative) n = -n;
  if (n > INT32_MAX || n < INT32_MIN) return Default;
  return static_cast<int32_t>(n);
}

bool TMemIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
  const TLine* l = FindLine(Section, Key);
  if (!l || l->Value.empty()) return Default;
  // Compared by SameName. Any other value whose first character is '0' is also false, so '00' and
  // '0x1' read false, while '1', 'yes' and '2' read true.
  if (SameName(l->Value, "false")) return false;
  return l->Value[0] != '0';
}

void TMemIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value) {
  TSection* s = FindSection(Section);
  if (!s) s = &AddSection(Section);
  // An existing key keeps its line and only its value is replaced; an equal value leaves FDirty
  // unchanged.
  if (const auto it = s->Keys.find(NameKey(Key)); it != s->Keys.end()) {
    TLine& l = s->Lines[it->second];
    if (l.Value != Value) {
      l.Value = Value;
      FDirty = true;
    }
    return;
  }
  // A new key goes after the section's last key, before trailing blank lines (which hold
  // no key, so no key's line moves).
  size_t at = s->Lines.size();
  while (at > 0 && s->Lines[at - 1].IsComment && s->Lines[at - 1].Value.empty()) --at;
  // For lines [a=1, ;note, blank, blank], at becomes 2, so the new key goes after ';note' and
  // before both blanks.
  s->Lines.insert(s->Lines.begin() + static_cast<std::ptrdiff_t>(at), TLine{Key, Value, false});
  s->Keys.emplace(NameKey(Key), at);
  FDirty = true;
}

void TMemIniFile::WriteInteger(const std::string& Section, const std::string& Key, int32_t Value) {
  WriteString(Section, Key, std::to_string(Value));
}

void TMemIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
  WriteString(Section, Key, Value ? "1" : "0");
}

void TMemIniFile::DeleteKey(const std::string& Section, const std::string& Key) {
  TSection* s = FindSection(Section);
  if (!s) return;
  const auto found = s->Keys.find(NameKey(Key));
  if (found == s->Keys.end()) return;
  const size_t at = found->second;
  // Erasing the line moves every later line down by one, so each key index above the removed one
  // is decremented to match.
  s->Lines.erase(s->Lines.begin() + static_cast<std::ptrdiff_t>(at));
  s->Keys.erase(found);
  for (auto& [key, line] : s->Keys)
    if (line > at) --line;
  FDirty = true;
}

std::vector<std::string> TMemIniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const auto& s : FSections) names.push_back(s.Name);
  return names;
}

std::vector<std::string> TMemIniFile::ReadSection(const std::string& Section) const {
  std::vector<std::string> keys;
  if (const TSection* s = FindSection(Section))
    for (const auto& l : s->Lines)
      if (!l.IsComment) keys.push_back(l.Key);
  return keys;
}

std::string TMemIniFile::GetText() const {
  std::string out;
  // Lines before the first section keep their keys too, not only their values.
  for (const auto& l : FPreamble) out += l.IsComment ? l.Value + "\n" : l.Key + "=" + l.Value + "\n";
  for (size_t i = 0; i < FSections.size(); ++i) {
    const TSection& s = FSections[i];
    // Keep one blank line between sections.
    if (!out.empty() && out.compare(out.size() >= 2 ? out.size() - 2 : 0, 2, "\n\n") != 0) out += "\n";
    out += "[" + s.Name + "]\n";
    for (const auto& l : s.Lines) out += l.IsComment ? l.Value + "\n" : l.Key + "=" + l.Value + "\n";
  }
  return out;
}

void TMemIniFile::UpdateFile(int32_t Mode) {
  if (FFileName.empty()) throw EIniFileError("INI file has no name");
  const std::string folder = FolderOfPath(FFileName);
  if (!platform::ForceDirectories(folder))
    throw EIniFileError("Cannot create folder \"" + folder + "\": " + std::strerror(errno));
  const std::string text = GetText();
  // mkstemp replaces XXXXXX with a unique name next to the target, so the final rename stays
  // within one folder.
  std::string tmpl = FFileName + ".XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw EIniFileError("Cannot write INI file \"" + FFileName + "\": " + std::strerror(errno));
  // The new file gets the mode asked for, else the mode of the old one, or the usual mode
  // of a settings file.
  struct stat st {};
  // 07777 keeps the old file's permission, set-id and sticky bits and drops its file-type bits.
  mode_t mode = Mode >= 0 ? static_cast<mode_t>(Mode) : stat(FFileName.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  fchmod(fd, mode);
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    // write may write fewer bytes than asked or be interrupted, so the loop retries after EINTR
    // and continues from the bytes already written.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  int err = ok ? 0 : errno;
  // Syncing before the rename puts the new content on disk before it replaces the old file.
  if (ok && fsync(fd) != 0) ok = false, err = errno;
  // A close error counts only when no earlier step failed, so the error reported is the first one.
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && std::rename(tmpl.c_str(), FFileName.c_str()) != 0) ok = false, err = errno;
  // On any failure the temporary file is removed and the target file is left as it was.
  if (!ok) {
    ::unlink(tmpl.c_str());
    throw EIniFileError("Cannot write INI file \"" + FFileName + "\": " + std::strerror(err));
  }
  FDirty = false;
}

}  // namespace korvel

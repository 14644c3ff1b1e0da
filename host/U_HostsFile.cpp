#include "host/U_HostsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/Exceptions.h"
#include "common/IniFiles.h"
#include "objects/QnPluginLogerBase.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool LineCounts(const std::string& RawLine, const std::string& HostName) {
  static const std::string kAddress = "127.0.0.1";
  const std::string line = LowerAscii(platform::Trim(RawLine, " \t\r\n\v\f"));
  const std::string name = LowerAscii(HostName);
  if (name.empty() || line.size() <= kAddress.size() + name.size()) return false;
  // The address must stand alone ("127.0.0.10" is another address).
  if (line.compare(0, kAddress.size(), kAddress) != 0 || !IsBlank(line[kAddress.size()])) return false;
  if (line.compare(line.size() - name.size(), name.size(), name) != 0) return false;
  // The name must be whole: "xkorvel.localhost" is another host, "www.korvel.localhost"
  // a sub-domain line that the entry has always accepted.
  const char before = line[line.size() - name.size() - 1];
  return IsBlank(before) || before == '.';
}

// A failure to open, read or write the file reports as the platform's file error.
using EHostsFile = EInOutError;

std::string FormatError(const std::string& ClassName, const std::string& Message) {
  std::string text = cHostsEntryWriteErrorFmt;
  text.replace(text.find("%s"), 2, ClassName);
  text.replace(text.find("%s"), 2, Message);
  return text;
}

}  // namespace

std::string GetHostsFileName() {
  try {
    const std::string settings = TQnPluginLogerBase::GetSettingsFileName();
    std::string name = TMemIniFile(settings).ReadString("Server", "HostsFile", "");
    if (!name.empty()) return name;
  } catch (const std::exception&) {
  }
  return cDefaultHostsFile;
}

bool HostsHasEntry(const std::string& HostsFile, const std::string& HostName) {
  std::ifstream in(HostsFile, std::ios::binary);
  if (!in) return false;
  for (std::string line; std::getline(in, line);)
    if (LineCounts(line, HostName)) return true;
  return false;
}

int32_t AddHostsEntry(const std::string& HostsFile, const std::string& HostName, std::string& Out) {
  if (HostsHasEntry(HostsFile, HostName)) {
    Out = cHostsEntryPresentText;
    return 0;
  }
  int fd = -1;
  try {
    fd = open(HostsFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw EHostsFile(HostsFile + ": " + std::strerror(errno));
    struct stat st{};
    if (fstat(fd, &st) != 0) throw EHostsFile(std::strerror(errno));
    // The hosts file of this system ends its lines with LF.
    std::string text;
    if (st.st_size > 0) {
      char last = 0;
      if (pread(fd, &last, 1, st.st_size - 1) != 1) throw EHostsFile(std::strerror(errno));
      if (last != '\n') text = "\n";
    }
    text += "127.0.0.1\t" + HostName + "\n";
    size_t done = 0;
    off_t at = st.st_size;
    while (done < text.size()) {
      ssize_t n = pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw EHostsFile(std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) throw EHostsFile(std::strerror(errno));
    close(fd);
    return 0;
  } catch (const Exception& e) {
    if (fd >= 0) close(fd);
    Out = FormatError(e.ClassName(), e.what());
    return 1;
  }
}

}  // namespace korvel

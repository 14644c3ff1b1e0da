#pragma once
// The hosts-file line that maps the fixed host name to 127.0.0.1, for the installer's
// options "WH" (write it) and "WHCHECK" (check it).
#include <cstdint>
#include <string>

namespace korvel {

// The hosts file: [Server] HostsFile of the settings file, "/etc/hosts" by default.
inline constexpr const char* cDefaultHostsFile = "/etc/hosts";
std::string GetHostsFileName();

// The notice and the failure text of AddHostsEntry.
inline constexpr const char* cHostsEntryPresentText = "Информация о домене плагина уже содержится в Hosts";
inline constexpr const char* cHostsEntryWriteErrorFmt = "Ошибка записи информации о домене плагина в Hosts (%s): %s";

// True when a line of the file, trimmed, starts with the address 127.0.0.1 followed by a
// blank and ends with HostName as a whole name (after a blank or a "."), letter case
// ignored. A file that cannot be read has no entry.
bool HostsHasEntry(const std::string& HostsFile, const std::string& HostName);

// Appends "127.0.0.1", a TAB and the host name as a line of its own unless the entry is
// already there (then the notice goes to Out). The file is never created. 0 when the
// entry is there afterwards, 1 with the failure text on Out when writing failed.
int32_t AddHostsEntry(const std::string& HostsFile, const std::string& HostName, std::string& Out);

}  // namespace korvel

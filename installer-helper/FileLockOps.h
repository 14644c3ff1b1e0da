#pragma once
// The file-lock operations: chklock, unlock and chkdel.
#include <string>
#include <vector>

#include "installer-helper/WinUtils.h"

namespace korvel::zthelper {

// The files named by the in text: items separated by ",", "@name" items read from list files.
std::vector<std::string> BuildFileList(const std::string& inText, bool extIn, bool keepExisting);

// The processes that hold any of the files, in search order.
void FindLockingProcesses(const std::vector<std::string>& files, TMyProcessList& list);

void CheckLocks(const std::string& inText, const std::string& outTarget, bool extIn, bool extOut,
                std::string& errorText);
void UnlockFiles(const std::string& inText, const std::string& outTarget, bool extIn, bool extOut,
                 std::string& errorText);
void CheckDelete(const std::string& inText, const std::string& outTarget, bool extIn, std::string& errorText);

}  // namespace korvel::zthelper

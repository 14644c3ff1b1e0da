#pragma once
// Files under resources/ are compiled into the program; they are read back by their
// path below resources/ ("localisation/Localization.xml"), without regard to case, or by
// their file name alone when that is unique.
#include <string>
#include <vector>

namespace korvel::platform {

// True and the file's bytes in Text when the resource exists.
bool LoadResourceText(const std::string& name, std::string& text);
// The resource's bytes, or an empty text when there is none.
std::string LoadResourceText(const std::string& name);
std::vector<std::string> ResourceNames();

}  // namespace korvel::platform

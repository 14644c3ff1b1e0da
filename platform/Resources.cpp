/*
 * Looks up embedded texts in a table ended by an entry with a null Name. A name is matched against
 * each whole path without regard to case, or else against the part after the last slash when
 * exactly one entry has that part.
 */
#include "platform/Resources.h"

#include <strings.h>

#include <cstddef>

namespace korvel::platform {
namespace detail {
struct EmbeddedResource {
  const char* Name;
  const unsigned char* Data;
  std::size_t Size;
};
extern const EmbeddedResource kEmbeddedResources[];
}  // namespace detail

namespace {

// Gives the part after the last slash, or the whole path when there is none: "a/b/c.xml" gives
// "c.xml".
const char* FileNameOf(const char* path) {
  const char* last = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') last = p + 1;
  return last;
}

}  // namespace

bool LoadResourceText(const std::string& name, std::string& text) {
  const detail::EmbeddedResource* byFile = nullptr;
  int fileMatches = 0;
  for (auto* r = detail::kEmbeddedResources; r->Name; ++r) {
    if (strcasecmp(r->Name, name.c_str()) == 0) {
      text.assign(reinterpret_cast<const char*>(r->Data), r->Size);
      return true;
    }
    if (strcasecmp(FileNameOf(r->Name), name.c_str()) == 0) {
      byFile = r;
      ++fileMatches;
    }
  }
  // Two entries with the same file name in different folders count 2, so the short name fails.
  if (fileMatches == 1) {
    text.assign(reinterpret_cast<const char*>(byFile->Data), byFile->Size);
    return true;
  }
  text.clear();
  return false;
}

std::string LoadResourceText(const std::string& name) {
  std::string text;
  LoadResourceText(name, text);
  return text;
}

std::vector<std::string> ResourceNames() {
  std::vector<std::string> names;
  for (auto* r = detail::kEmbeddedResources; r->Name; ++r) names.emplace_back(r->Name);
  return names;
}

}  // namespace korvel::platform

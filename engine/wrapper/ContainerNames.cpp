// The enumeration of a provider's key containers, one name at a time.
#include <algorithm>
#include <vector>

#include "engine/binding/CapiErrors.h"
#include "engine/binding/cryptapi.h"
#include "engine/wrapper/CapiKeys.h"

namespace korvel::signcore {

namespace w = wincrypt;

// The next container name of the enumeration into Name (size Size, grown when a later name
// is longer than the buffer): false at the end of the list or on a failure.
bool NextContainerName(HCRYPTPROV Prov, std::vector<BYTE>& Name, DWORD& Size, DWORD& Len) {
  std::fill(Name.begin(), Name.end(), 0);
  Len = Size;
  if (FCryptGetProvParam(Prov, w::PP_ENUMCONTAINERS, Name.data(), &Len, 0)) return true;
  if (CapiGetLastError() != w::ERROR_MORE_DATA) return false;
  // The name is longer than the first size answer: the failed read told its size (else
  // it is asked), and the same name is read again.
  DWORD need = Len;
  if (need <= Size) {
    need = 0;
    if (!FCryptGetProvParam(Prov, w::PP_ENUMCONTAINERS, nullptr, &need, 0) || need <= Size) return false;
  }
  Size = need;
  Name.assign(static_cast<size_t>(Size) + 1, 0);
  Len = Size;
  return FCryptGetProvParam(Prov, w::PP_ENUMCONTAINERS, Name.data(), &Len, 0) != 0;
}

}  // namespace korvel::signcore

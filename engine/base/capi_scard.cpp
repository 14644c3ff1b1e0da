#include "engine/base/capi_scard.h"

namespace korvel::signcore {

bool SCardFillReaders(TQnANSIStringList& List) {
  List.Clear();
  return false;
}

}  // namespace korvel::signcore

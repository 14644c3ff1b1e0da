#pragma once
// The smart-card reader list of the winscard binding.
#include "engine/base/QnStrings.h"

namespace korvel::signcore {

// The readers of all groups in a user-scope context; false when winscard cannot be used or
// the list could not be read.
bool SCardFillReaders(TQnANSIStringList& List);

}  // namespace korvel::signcore

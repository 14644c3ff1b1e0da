#pragma once
// The smart-card reader list of the winscard binding.
#include <cstdint>

#include "engine/runtime/QnStrings.h"

namespace korvel::signcore {

// The readers of all groups in a user-scope context; false when winscard cannot be used or
// the list could not be read.
bool SCardFillReaders(TQnANSIStringList& List);

// ---- the winscard binding (CapiSCard.cpp) ----
// Loads the PC/SC library once (the library-name table maps "winscard.dll") and binds its
// entry points; a missing one is traced and stays unbound. True when the library is loaded.
bool LoadWinSCard();
// LoadWinSCard, and the entry points the reader list and the card channel need are bound.
bool IsWinSCardReady();
// Clears List and fills it with the readers of all groups of the context (pcsc-lite's
// SCARDCONTEXT, a C long): 0, or the PC/SC code of the failed call.
int32_t FillReadersList(long hContext, TQnANSIStringList& List);
// Frees the library and every bound entry point (unit stop).
void UnloadWinSCard();
// ---- end of the winscard binding ----

}  // namespace korvel::signcore

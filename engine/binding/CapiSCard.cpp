// The winscard binding: the PC/SC library loaded once by its platform name and its entry
// points bound by name, for the reader list of key generation.
#include "engine/binding/CapiSCard.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/binding/CryptLoad.h"
#include "engine/runtime/DbugIntf.h"

namespace korvel::signcore {

namespace {

// pcsc-lite's own types on this platform: LONG and DWORD are the C long types, the context
// and card handles LONG.
using SCardLong = long;
using SCardDword = unsigned long;
using SCardContext = long;
using SCardHandle = long;

constexpr SCardDword kScopeUser = 0;  // SCARD_SCOPE_USER

struct TWinSCard {
  void* Library = nullptr;
  SCardLong (*EstablishContext)(SCardDword, const void*, const void*, SCardContext*) = nullptr;
  SCardLong (*ReleaseContext)(SCardContext) = nullptr;
  void* ListReaderGroups = nullptr;
  SCardLong (*ListReaders)(SCardContext, const char*, char*, SCardDword*) = nullptr;
  void* FreeMemory = nullptr;
  void* GetStatusChange = nullptr;
  void* Cancel = nullptr;
  void* Connect = nullptr;
  void* Reconnect = nullptr;
  void* Disconnect = nullptr;
  void* BeginTransaction = nullptr;
  void* EndTransaction = nullptr;
  void* Status = nullptr;
  void* Transmit = nullptr;
  void* Control = nullptr;
  void* GetAttrib = nullptr;
  void* SetAttrib = nullptr;
  void* IsValidContext = nullptr;
};

// Lives until the process ends, so the unit stop can still take it.
std::mutex& WinSCardLock() {
  static std::mutex m;
  return m;
}

TWinSCard gWinSCard;

template <typename T>
void Bind(T& Entry, const char16_t* Name) {
  Entry = reinterpret_cast<T>(CryptGetProcAddress(gWinSCard.Library, Name));
}

// The 18 entry points under pcsc-lite's names (its functions carry no "A" suffix).
void BindAll() {
  TWinSCard& w = gWinSCard;
  Bind(w.EstablishContext, u"SCardEstablishContext");
  Bind(w.ReleaseContext, u"SCardReleaseContext");
  Bind(w.ListReaderGroups, u"SCardListReaderGroups");
  Bind(w.ListReaders, u"SCardListReaders");
  Bind(w.FreeMemory, u"SCardFreeMemory");
  Bind(w.GetStatusChange, u"SCardGetStatusChange");
  Bind(w.Cancel, u"SCardCancel");
  Bind(w.Connect, u"SCardConnect");
  Bind(w.Reconnect, u"SCardReconnect");
  Bind(w.Disconnect, u"SCardDisconnect");
  Bind(w.BeginTransaction, u"SCardBeginTransaction");
  Bind(w.EndTransaction, u"SCardEndTransaction");
  Bind(w.Status, u"SCardStatus");
  Bind(w.Transmit, u"SCardTransmit");
  Bind(w.Control, u"SCardControl");
  Bind(w.GetAttrib, u"SCardGetAttrib");
  Bind(w.SetAttrib, u"SCardSetAttrib");
  Bind(w.IsValidContext, u"SCardIsValidContext");
}

// A PC/SC code as the platform reports it: a 32-bit signed number.
int32_t Code(SCardLong rc) { return static_cast<int32_t>(static_cast<uint32_t>(rc)); }

}  // namespace

bool LoadWinSCard() {
  std::lock_guard<std::mutex> lock(WinSCardLock());
  // The entry points are bound before the lock lets another thread see the library.
  if (!gWinSCard.Library) {
    gWinSCard.Library = CryptLoadLibrary(u"winscard.dll");
    if (gWinSCard.Library) BindAll();
  }
  return gWinSCard.Library != nullptr;
}

bool IsWinSCardReady() {
  if (!LoadWinSCard()) return false;
  std::lock_guard<std::mutex> lock(WinSCardLock());
  const TWinSCard& w = gWinSCard;
  return w.EstablishContext && w.ListReaders && w.Connect && w.Transmit && w.Disconnect;
}

void UnloadWinSCard() {
  std::lock_guard<std::mutex> lock(WinSCardLock());
  if (gWinSCard.Library) ::dlclose(gWinSCard.Library);
  gWinSCard = TWinSCard();
}

int32_t FillReadersList(long hContext, TQnANSIStringList& List) {
  List.Clear();
  auto listReaders = gWinSCard.ListReaders;
  if (!listReaders) return -1;
  SCardDword len = 0;
  SCardLong rc = listReaders(hContext, nullptr, nullptr, &len);
  if (rc != 0) {
    SendCryptDebugText(Format(u"FillReadersList - Error %d on SCardListReaders (calc length)", {Code(rc)}));
    return Code(rc);
  }
  std::vector<char> buffer(static_cast<size_t>(len) + 1, '\0');
  rc = listReaders(hContext, nullptr, buffer.data(), &len);
  if (rc != 0) {
    SendCryptDebugText(Format(u"FillReadersList - Error %d on SCardListReaders", {Code(rc)}));
    return Code(rc);
  }
  // A multi-string: names ended by zeros, the list by an empty one. The extra zero above
  // ends a list that comes back without its final terminator.
  const size_t end = std::min(buffer.size() - 1, static_cast<size_t>(len));
  size_t start = 0;
  for (size_t i = 0; i <= end; ++i) {
    if (i == end || buffer[i] == '\0') {
      if (i > start) List.Add(AnsiString(buffer.data() + start, i - start));
      start = i + 1;
    }
  }
  return 0;
}

bool SCardFillReaders(TQnANSIStringList& List) {
  List.Clear();
  if (!IsWinSCardReady()) return false;
  SCardContext context = 0;
  const SCardLong rc = gWinSCard.EstablishContext(kScopeUser, nullptr, nullptr, &context);
  if (rc != 0) {
    SendCryptDebugText(Format(u"SCardFillReaders - Error %d on SCardEstablishContext", {Code(rc)}));
    return false;
  }
  const int32_t filled = FillReadersList(context, List);
  if (gWinSCard.ReleaseContext) gWinSCard.ReleaseContext(context);
  return filled == 0;
}

}  // namespace korvel::signcore

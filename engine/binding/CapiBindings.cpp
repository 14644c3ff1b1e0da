// The token-serial binding: the eToken PKCS#11 library, loaded for one serial read.
#include "engine/binding/CapiBindings.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <mutex>
#include <vector>

#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnStrings.h"

namespace korvel::signcore {

namespace {

// ---- the eToken library ------------------------------------------------------------------

constexpr char16_t kETokenLibrary[] = u"eTPKCS11.dll";

// The five functions, bound for one serial read.
struct TETokenLib {
  void* Library = nullptr;
  CK_RV (*Initialize)(void*) = nullptr;
  CK_RV (*Finalize)(void*) = nullptr;
  CK_RV (*GetTokenInfo)(CK_SLOT_ID, CK_TOKEN_INFO*) = nullptr;
  CK_RV (*GetSlotList)(CK_BBOOL, CK_SLOT_ID*, CK_ULONG*) = nullptr;
  CK_RV (*GetSlotInfo)(CK_SLOT_ID, CK_SLOT_INFO*) = nullptr;
  bool AllBound() const { return Initialize && Finalize && GetTokenInfo && GetSlotList && GetSlotInfo; }
};

// Bound by GetTokenSerialBySlot for the time of its read. Wrappers of different providers
// do not share their key-operation locks, so one read at a time is kept here.
TETokenLib gEToken;
std::mutex gETokenLock;

template <typename T>
void BindSymbol(void* Library, T& Entry, const char* Name) {
  Entry = reinterpret_cast<T>(::dlsym(Library, Name));
}

// A fixed-width PKCS#11 text field, blanks (and anything below them) trimmed at both ends.
AnsiString FieldText(const unsigned char* Field, size_t Size) {
  size_t begin = 0, end = Size;
  while (begin < end && Field[begin] <= ' ') ++begin;
  while (end > begin && Field[end - 1] <= ' ') --end;
  return AnsiString(reinterpret_cast<const char*>(Field) + begin, end - begin);
}

// The slot ID of slot number SlotNumber in the module's list of all slots.
CK_RV SlotIDByNumber(int32_t SlotNumber, CK_SLOT_ID& SlotID) {
  if (SlotNumber < 0) return CKR_SLOT_ID_INVALID;
  CK_ULONG count = 0;
  CK_RV rv = gEToken.GetSlotList(CK_FALSE, nullptr, &count);
  if (rv != CKR_OK) return rv;
  std::vector<CK_SLOT_ID> slots(count);
  rv = gEToken.GetSlotList(CK_FALSE, slots.data(), &count);
  if (rv != CKR_OK) return rv;
  if (static_cast<CK_ULONG>(SlotNumber) >= count) return CKR_SLOT_ID_INVALID;
  SlotID = slots[static_cast<size_t>(SlotNumber)];
  return CKR_OK;
}

// A PKCS#11 code as the engine answers it (the codes in use fit in 31 bits).
int32_t P11Code(CK_RV rv) { return static_cast<int32_t>(rv); }

}  // namespace

// ---- token serials ---------------------------------------------------------------------

int32_t GetSerialBySlot(unsigned long SlotID, AnsiString& sID) {
  // Only within a read of GetTokenSerialBySlot are the functions bound.
  if (!gEToken.AllBound()) return -1;
  CK_TOKEN_INFO info{};
  const CK_RV rv = gEToken.GetTokenInfo(SlotID, &info);
  if (rv == CKR_OK) {
    AnsiString serial = FieldText(info.serialNumber, sizeof info.serialNumber);
    const size_t zeros = serial.find_first_not_of('0');
    sID = zeros == AnsiString::npos ? AnsiString() : serial.substr(zeros);
    return 0;
  }
  const int32_t slot = static_cast<int32_t>(SlotID);
  SendCryptDebugText(Format(u"GetSerialBySlot - C_GetTokenInfo(%d) Error=%d", {slot, P11Code(rv)}));
  CK_SLOT_INFO slotInfo{};
  const CK_RV srv = gEToken.GetSlotInfo(SlotID, &slotInfo);
  if (srv != CKR_OK) {
    SendCryptDebugText(Format(u"GetSerialBySlot - C_GetSlotInfo(%d) Error=%d", {slot, P11Code(srv)}));
  } else {
    const String text =
        Format(u"Slot description: %s Manufacturer: %s",
               {FieldText(slotInfo.slotDescription, sizeof slotInfo.slotDescription),
                FieldText(slotInfo.manufacturerID, sizeof slotInfo.manufacturerID)});
    SendCryptDebugText(Format(u"GetSerialBySlot - C_GetSlotInfo(%d): %s TokenPresent:%s",
                              {slot, text, (slotInfo.flags & CKF_TOKEN_PRESENT) ? "True" : "False"}));
  }
  return P11Code(rv);
}

int32_t GetTokenSerialBySlot(int32_t SlotNumber, AnsiString& sID) {
  sID.clear();
  std::lock_guard<std::mutex> lock(gETokenLock);
  String error;
  gEToken = TETokenLib();
  gEToken.Library = LoadExtLibrary(kETokenLibrary, error);
  if (gEToken.Library) {
    BindSymbol(gEToken.Library, gEToken.Initialize, "C_Initialize");
    BindSymbol(gEToken.Library, gEToken.Finalize, "C_Finalize");
    BindSymbol(gEToken.Library, gEToken.GetTokenInfo, "C_GetTokenInfo");
    BindSymbol(gEToken.Library, gEToken.GetSlotList, "C_GetSlotList");
    BindSymbol(gEToken.Library, gEToken.GetSlotInfo, "C_GetSlotInfo");
  }
  auto unload = [] {
    if (gEToken.Library) ::dlclose(gEToken.Library);
    gEToken = TETokenLib();
  };
  if (!gEToken.Library || !gEToken.AllBound()) {
    SendCryptDebugText(Format(u"GetTokenSerialBySlot - Can not load %s", {String(kETokenLibrary)}));
    unload();
    return -1;
  }
  // Another user of the library in this process may have initialised it already: it stays
  // initialised for that user, so only our own initialisation is finalised.
  const CK_RV init = gEToken.Initialize(nullptr);
  if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    unload();
    return P11Code(init);
  }
  CK_SLOT_ID slotID = 0;
  CK_RV rv = SlotIDByNumber(SlotNumber, slotID);
  int32_t rc = rv == CKR_OK ? GetSerialBySlot(slotID, sID) : P11Code(rv);
  SendCryptDebugText(
      Format(u"GetTokenSerialBySlot - Code=%d, SlotNumber=%d, sID=%s", {rc, SlotNumber, sID}));
  if (init == CKR_OK) gEToken.Finalize(nullptr);
  unload();
  return rc;
}

}  // namespace korvel::signcore

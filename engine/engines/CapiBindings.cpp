// The token-serial binding (the eToken PKCS#11 library, loaded for one read), the token
// serial of the signing key, and the password-form binding.
#include "engine/binding/CapiBindings.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnStrings.h"
#include "engine/runtime/QnSysTools.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/binding/CapiSCard.h"
#include "engine/engines/ce_capi2.h"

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

// ---- the password form -------------------------------------------------------------------

constexpr char16_t kVoRIFile[] = u"VoRI.DLL";
constexpr char16_t kPassField[] = u"Pass";

using TNewForm = int32_t (*)();
using TSetParamData = int32_t (*)(int32_t, int32_t, int32_t, const char16_t*, const char16_t*);
using TShow = int32_t (*)(int32_t);
using TGetInputValue = int32_t (*)(int32_t, const char16_t*, char16_t*, int32_t*);
using TClose = int32_t (*)(int32_t);

// The handle and the file it came from. One request at a time: a request of another thread
// must not free the library under a form that is still shown.
void* gVoRI = nullptr;
String gVoRIPath;
std::recursive_mutex gVoRILock;

template <typename T>
T VoRIExport(const char* Name) {
  return gVoRI ? reinterpret_cast<T>(::dlsym(gVoRI, Name)) : nullptr;
}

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

// ---- the token serial of the signing key -------------------------------------------------

int32_t TCryptoAPI20_DLL::IGetTokenID(HCRYPTPROV hProv, const String& ProvName, const AnsiString& DeviceName,
                                      int32_t& TokenErrorCode, AnsiString& sID) {
  sID.clear();
  TokenErrorCode = 0;
  const String device = Utf8ToString(DeviceName);
  String serial;
  if (ProvName == u"GOST R 34.10-2001 eToken CSP") {
    GetSerialFromDeviceName(u"SCARD\\ETOKEN", device, serial);
    sID = StringToUtf8(serial);
    return 0;
  }
  const String upper = UpperCaseText(device);
  if (upper.rfind(u"SCARD\\ETOKEN", 0) != 0) {
    if (upper.rfind(u"SCARD\\RUTOKEN", 0) == 0) {
      GetSerialFromDeviceName(u"SCARD\\RUTOKEN", device, serial);
      sID = StringToUtf8(serial);
    }
    return 0;
  }
  const int32_t slot = GetSignerSecretKeyReaderSlot(hProv);
  const int32_t rc = GetTokenSerialBySlot(slot, sID);
  TokenErrorCode = rc;
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.IGetTokenID - GetTokenSerialBySlot Code=%d, ID=%s", {rc, sID}));
  if (rc == 0) return 0;
  GetSerialFromDeviceName(u"SCARD\\ETOKEN", device, serial);
  sID = StringToUtf8(serial);
  return sID.empty() ? 84 : 0;
}

int32_t TCryptoAPI20_DLL::GetTokenID(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                     int32_t& TokenErrorCode, AnsiString& sID) {
  sID.clear();
  TokenErrorCode = 0;
  TSignCertParam param;
  int32_t r = GetPublicKeyObjects(PubKeyIdent, String(), param.aSignCert, true);
  if (r != 0) return r;
  struct TFreeCert {
    TSignCertParam& P;
    ~TFreeCert() {
      if (P.aSignCert) FCertFreeCertificateContext(P.aSignCert);
    }
  } freeCert{param};
  bool loaded = false;
  r = InitSignParam(PubKeyIdent, InLastReq, InLastLoad, false, param, loaded, false, false, 0);
  if (r != 0) return r;
  {
    std::lock_guard<std::recursive_mutex> lock(CryptoApiKeyOperation);
    try {
      r = IGetTokenID(FSignCryptoProv.hProv, FProviderName, FSignDeviceName, TokenErrorCode, sID);
    } catch (...) {
      ReleaseSignParam(param, loaded, false);
      throw;
    }
  }
  ReleaseSignParam(param, loaded, r == 0);
  return r;
}

int32_t TCryptoAPI20Engine::GetTokenID(AnsiString& sID) {
  sID.clear();
  return Guard("GetTokenID", [&]() -> int32_t {
    const String location = GetParamValue(21);
    if (std::all_of(location.begin(), location.end(), [](char16_t c) { return c <= u' '; })) return 20;
    TCryptoAPI20_DLL* wr = nullptr;
    const int32_t r = GetCryptoAPI(true, wr, false);
    if (r != 0) return r;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    return wr->GetTokenID(ident, wr->LastReq, wr->LastLoad, FLastTokenError, sID);
  });
}

// ---- the password form -------------------------------------------------------------------

bool LoadVoRI() {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (gVoRI) return true;
  String error;
  const String beside = OwnModuleFolder() + kVoRIFile;
  gVoRI = LoadExtLibrary(beside, error);
  if (gVoRI) {
    gVoRIPath = GetModuleFileNameOf(gVoRI);
    return true;
  }
  gVoRI = LoadExtLibrary(kVoRIFile, error);
  if (gVoRI) gVoRIPath = GetModuleFileNameOf(gVoRI);
  return gVoRI != nullptr;
}

void UnloadVoRI() {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (gVoRI) ::dlclose(gVoRI);
  gVoRI = nullptr;
  gVoRIPath.clear();
}

String VoRIPath() {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  return gVoRIPath;
}

int32_t VoRINewForm() {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (!LoadVoRI()) return kVoRINotLoadable;
  auto f = VoRIExport<TNewForm>("NewForm");
  return f ? f() : kVoRIOtherMissing;
}

int32_t VoRISetParamData(int32_t Form, int32_t ParamID, int32_t IntValue, const char16_t* FieldName,
                         const char16_t* Text) {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (!LoadVoRI()) return kVoRINotLoadable;
  auto f = VoRIExport<TSetParamData>("SetParamData");
  return f ? f(Form, ParamID, IntValue, FieldName, Text) : kVoRISetParamMissing;
}

int32_t VoRIShow(int32_t Form) {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (!LoadVoRI()) return kVoRINotLoadable;
  auto f = VoRIExport<TShow>("Show");
  return f ? f(Form) : kVoRIShowMissing;
}

int32_t VoRIGetInputValue(int32_t Form, const char16_t* FieldName, char16_t* Buffer, int32_t& Len) {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (!LoadVoRI()) return kVoRINotLoadable;
  auto f = VoRIExport<TGetInputValue>("GetInputValue");
  return f ? f(Form, FieldName, Buffer, &Len) : kVoRIOtherMissing;
}

int32_t VoRIClose(int32_t Form) {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (!LoadVoRI()) return kVoRINotLoadable;
  auto f = VoRIExport<TClose>("Close");
  if (!f) return kVoRIOtherMissing;
  f(Form);
  return 0;
}

int32_t RequestPasswordVoRI(const String& Caption, const String& Prompt, const String& Hint, String& Password,
                            int32_t MaxLen, bool bNewPassword) {
  WipeText(Password);
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  const int32_t form = VoRINewForm();
  // The form is closed and the library freed on every way out.
  struct TEnd {
    int32_t Form;
    ~TEnd() {
      VoRIClose(Form);
      UnloadVoRI();
    }
  } end{form};
  int32_t rc = VoRISetParamData(form, 101, 1, kPassField, Prompt.c_str());
  if (rc == 0 && MaxLen != -1) rc = VoRISetParamData(form, 109, MaxLen, kPassField, nullptr);
  if (rc == 0) rc = VoRISetParamData(form, 113, 0, nullptr, bNewPassword ? u"TRUE" : u"FALSE");
  if (rc == 0) rc = VoRISetParamData(form, 105, 0, nullptr, Caption.c_str());
  if (rc == 0) rc = VoRISetParamData(form, 106, 0, nullptr, Hint.c_str());
  if (rc == 0) rc = VoRIShow(form);
  if (rc != 0) return rc;
  int32_t len = 0;
  rc = VoRIGetInputValue(form, kPassField, nullptr, len);
  if (rc != 0) return rc;
  // Room for the reported length and a terminator; the text ends at its first zero.
  String buffer(static_cast<size_t>(len < 0 ? 0 : len) + 1, u'\0');
  int32_t given = len < 0 ? 0 : len;
  rc = VoRIGetInputValue(form, kPassField, buffer.data(), given);
  if (rc == 0) Password.assign(buffer.c_str());
  WipeText(buffer);
  return rc;
}

void CapiBindingsStop() {
  UnloadWinSCard();
  UnloadVoRI();
}

}  // namespace korvel::signcore

/*
 * Binds the CryptoAPI entry points at run time. LoadCryptoAPI loads advapi32.dll and then
 * crypt32.dll through the host's loader services and fills each function-pointer slot from the
 * slot table. It also takes the library's last-error and error-text functions, and a promise from
 * crypt32 that its message functions write their whole output; that promise is tied to the loaded
 * object that made it, found with dladdr. LoadCryptoAPI must run before any F* pointer is called,
 * and IsCryptoAPIComplete tells whether every required slot was found. UnLoadCryptoAPI, reached
 * through CryptApiStop, clears every slot and frees both modules under the same mutex that guards
 * loading.
 */
#include "engine/binding/cryptapi.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/binding/CapiHost.h"
#include "platform/LibNames.h"

namespace korvel::signcore {

// Each F* pointer is nullptr until LoadCryptoAPI binds it and again after UnLoadCryptoAPI. Those
// marked not required in kSlots may stay nullptr after a successful load, so callers test them
// before use.
PFN_CryptAcquireContextW FCryptAcquireContextW = nullptr;
PFN_CryptEnumProvidersW FCryptEnumProvidersW = nullptr;
PFN_CryptVerifySignatureW FCryptVerifySignatureW = nullptr;
PFN_CryptSignHashW FCryptSignHashW = nullptr;
PFN_CryptContextAddRef FCryptContextAddRef = nullptr;
PFN_CryptGetProvParam FCryptGetProvParam = nullptr;
PFN_CryptReleaseContext FCryptReleaseContext = nullptr;
PFN_CryptSetProvParam FCryptSetProvParam = nullptr;
PFN_CryptDeriveKey FCryptDeriveKey = nullptr;
PFN_CryptDestroyKey FCryptDestroyKey = nullptr;
PFN_CryptExportKey FCryptExportKey = nullptr;
PFN_CryptGenKey FCryptGenKey = nullptr;
PFN_CryptGenRandom FCryptGenRandom = nullptr;
PFN_CryptGetKeyParam FCryptGetKeyParam = nullptr;
PFN_CryptGetUserKey FCryptGetUserKey = nullptr;
PFN_CryptImportKey FCryptImportKey = nullptr;
PFN_CryptSetKeyParam FCryptSetKeyParam = nullptr;
PFN_CryptDecrypt FCryptDecrypt = nullptr;
PFN_CryptEncrypt FCryptEncrypt = nullptr;
PFN_CryptCreateHash FCryptCreateHash = nullptr;
PFN_CryptDestroyHash FCryptDestroyHash = nullptr;
PFN_CryptGetHashParam FCryptGetHashParam = nullptr;
PFN_CryptHashData FCryptHashData = nullptr;
PFN_CryptSetHashParam FCryptSetHashParam = nullptr;
PFN_CryptDecodeObject FCryptDecodeObject = nullptr;
PFN_CryptEncodeObject FCryptEncodeObject = nullptr;
PFN_CryptVerifyCertificateSignature FCryptVerifyCertificateSignature = nullptr;
PFN_CertFreeCertificateContext FCertFreeCertificateContext = nullptr;
PFN_CertEnumCertificatesInStore FCertEnumCertificatesInStore = nullptr;
PFN_CertSetCertificateContextProperty FCertSetCertificateContextProperty = nullptr;
PFN_CertGetCertificateContextProperty FCertGetCertificateContextProperty = nullptr;
PFN_CryptSignMessage FCryptSignMessage = nullptr;
PFN_CryptVerifyMessageSignature FCryptVerifyMessageSignature = nullptr;
PFN_CryptVerifyDetachedMessageSignature FCryptVerifyDetachedMessageSignature = nullptr;
PFN_CryptAcquireCertificatePrivateKey FCryptAcquireCertificatePrivateKey = nullptr;
PFN_CryptEncryptMessage FCryptEncryptMessage = nullptr;
PFN_CertAddCertificateContextToStore FCertAddCertificateContextToStore = nullptr;
PFN_CryptDecryptMessage FCryptDecryptMessage = nullptr;
PFN_CertFindCertificateInStore FCertFindCertificateInStore = nullptr;
PFN_CertGetIssuerCertificateFromStore FCertGetIssuerCertificateFromStore = nullptr;
PFN_CertCloseStore FCertCloseStore = nullptr;
PFN_CertCreateCertificateContext FCertCreateCertificateContext = nullptr;
PFN_CertOpenSystemStoreA FCertOpenSystemStoreA = nullptr;
PFN_CertNameToStrW FCertNameToStrW = nullptr;
PFN_CertOpenStore FCertOpenStore = nullptr;
PFN_CryptExportPublicKeyInfo FCryptExportPublicKeyInfo = nullptr;
PFN_CryptExportPublicKeyInfoEx FCryptExportPublicKeyInfoEx = nullptr;
PFN_CryptSignAndEncodeCertificate FCryptSignAndEncodeCertificate = nullptr;
PFN_CertDuplicateCertificateContext FCertDuplicateCertificateContext = nullptr;
PFN_CertDuplicateStore FCertDuplicateStore = nullptr;
PFN_CertCreateCertificateChainEngine FCertCreateCertificateChainEngine = nullptr;
PFN_CertGetCertificateChain FCertGetCertificateChain = nullptr;
PFN_CertFreeCertificateChainEngine FCertFreeCertificateChainEngine = nullptr;
PFN_CertDeleteCertificateFromStore FCertDeleteCertificateFromStore = nullptr;
PFN_CertSaveStore FCertSaveStore = nullptr;
PFN_CertCompareCertificate FCertCompareCertificate = nullptr;
PFN_CertCreateCRLContext FCertCreateCRLContext = nullptr;
PFN_CertFindCertificateInCRL FCertFindCertificateInCRL = nullptr;
PFN_CertGetCRLFromStore FCertGetCRLFromStore = nullptr;
PFN_CertAddCRLContextToStore FCertAddCRLContextToStore = nullptr;
PFN_CertFreeCRLContext FCertFreeCRLContext = nullptr;
PFN_CryptFindOIDInfo FCryptFindOIDInfo = nullptr;
PFN_CertGetIntendedKeyUsage FCertGetIntendedKeyUsage = nullptr;
PFN_CertFreeCertificateChain FCertFreeCertificateChain = nullptr;
PFN_CryptRegisterOIDInfo FCryptRegisterOIDInfo = nullptr;
PFN_CryptEnumOIDInfo FCryptEnumOIDInfo = nullptr;
PFN_CertEnumCRLsInStore FCertEnumCRLsInStore = nullptr;
PFN_CertFindExtension FCertFindExtension = nullptr;
PFN_CryptMsgOpenToDecode FCryptMsgOpenToDecode = nullptr;
PFN_CryptMsgOpenToEncode FCryptMsgOpenToEncode = nullptr;
PFN_CryptMsgClose FCryptMsgClose = nullptr;
PFN_CryptMsgGetParam FCryptMsgGetParam = nullptr;
PFN_CryptMsgUpdate FCryptMsgUpdate = nullptr;
PFN_CryptMsgControl FCryptMsgControl = nullptr;
PFN_CryptHashPublicKeyInfo FCryptHashPublicKeyInfo = nullptr;
PFN_CryptImportPublicKeyInfo FCryptImportPublicKeyInfo = nullptr;
PFN_PFXIsPFXBlob FPFXIsPFXBlob = nullptr;
PFN_PFXImportCertStore FPFXImportCertStore = nullptr;

namespace {

// The order is load-bearing: the first kAdvapiCount entries are bound from advapi32.dll and the
// rest from crypt32.dll by index range, not by the library named in each entry. A new advapi32
// entry must go before the crypt32 ones and raise kAdvapiCount. The bool is Required, which only
// IsCryptoAPIComplete reads.
const TCapiSlot kSlots[] = {
    {u"advapi32.dll", u"CryptAcquireContextW", true, reinterpret_cast<void**>(&FCryptAcquireContextW)},
    {u"advapi32.dll", u"CryptEnumProvidersW", false, reinterpret_cast<void**>(&FCryptEnumProvidersW)},
    {u"advapi32.dll", u"CryptVerifySignatureW", true, reinterpret_cast<void**>(&FCryptVerifySignatureW)},
    {u"advapi32.dll", u"CryptSignHashW", true, reinterpret_cast<void**>(&FCryptSignHashW)},
    {u"advapi32.dll", u"CryptContextAddRef", false, reinterpret_cast<void**>(&FCryptContextAddRef)},
    {u"advapi32.dll", u"CryptGetProvParam", true, reinterpret_cast<void**>(&FCryptGetProvParam)},
    {u"advapi32.dll", u"CryptReleaseContext", true, reinterpret_cast<void**>(&FCryptReleaseContext)},
    {u"advapi32.dll", u"CryptSetProvParam", true, reinterpret_cast<void**>(&FCryptSetProvParam)},
    {u"advapi32.dll", u"CryptDeriveKey", true, reinterpret_cast<void**>(&FCryptDeriveKey)},
    {u"advapi32.dll", u"CryptDestroyKey", true, reinterpret_cast<void**>(&FCryptDestroyKey)},
    {u"advapi32.dll", u"CryptExportKey", true, reinterpret_cast<void**>(&FCryptExportKey)},
    {u"advapi32.dll", u"CryptGenKey", true, reinterpret_cast<void**>(&FCryptGenKey)},
    {u"advapi32.dll", u"CryptGenRandom", true, reinterpret_cast<void**>(&FCryptGenRandom)},
    {u"advapi32.dll", u"CryptGetKeyParam", true, reinterpret_cast<void**>(&FCryptGetKeyParam)},
    {u"advapi32.dll", u"CryptGetUserKey", true, reinterpret_cast<void**>(&FCryptGetUserKey)},
    {u"advapi32.dll", u"CryptImportKey", true, reinterpret_cast<void**>(&FCryptImportKey)},
    {u"advapi32.dll", u"CryptSetKeyParam", true, reinterpret_cast<void**>(&FCryptSetKeyParam)},
    {u"advapi32.dll", u"CryptDecrypt", true, reinterpret_cast<void**>(&FCryptDecrypt)},
    {u"advapi32.dll", u"CryptEncrypt", true, reinterpret_cast<void**>(&FCryptEncrypt)},
    {u"advapi32.dll", u"CryptCreateHash", true, reinterpret_cast<void**>(&FCryptCreateHash)},
    {u"advapi32.dll", u"CryptDestroyHash", true, reinterpret_cast<void**>(&FCryptDestroyHash)},
    {u"advapi32.dll", u"CryptGetHashParam", true, reinterpret_cast<void**>(&FCryptGetHashParam)},
    {u"advapi32.dll", u"CryptHashData", true, reinterpret_cast<void**>(&FCryptHashData)},
    {u"advapi32.dll", u"CryptSetHashParam", true, reinterpret_cast<void**>(&FCryptSetHashParam)},
    {u"crypt32.dll", u"CryptDecodeObject", true, reinterpret_cast<void**>(&FCryptDecodeObject)},
    {u"crypt32.dll", u"CryptEncodeObject", true, reinterpret_cast<void**>(&FCryptEncodeObject)},
    {u"crypt32.dll", u"CryptVerifyCertificateSignature", true, reinterpret_cast<void**>(&FCryptVerifyCertificateSignature)},
    {u"crypt32.dll", u"CertFreeCertificateContext", true, reinterpret_cast<void**>(&FCertFreeCertificateContext)},
    {u"crypt32.dll", u"CertEnumCertificatesInStore", true, reinterpret_cast<void**>(&FCertEnumCertificatesInStore)},
    {u"crypt32.dll", u"CertSetCertificateContextProperty", true, reinterpret_cast<void**>(&FCertSetCertificateContextProperty)},
    {u"crypt32.dll", u"CertGetCertificateContextProperty", true, reinterpret_cast<void**>(&FCertGetCertificateContextProperty)},
    {u"crypt32.dll", u"CryptSignMessage", true, reinterpret_cast<void**>(&FCryptSignMessage)},
    {u"crypt32.dll", u"CryptVerifyMessageSignature", true, reinterpret_cast<void**>(&FCryptVerifyMessageSignature)},
    {u"crypt32.dll", u"CryptVerifyDetachedMessageSignature", true, reinterpret_cast<void**>(&FCryptVerifyDetachedMessageSignature)},
    {u"crypt32.dll", u"CryptAcquireCertificatePrivateKey", true, reinterpret_cast<void**>(&FCryptAcquireCertificatePrivateKey)},
    {u"crypt32.dll", u"CryptEncryptMessage", true, reinterpret_cast<void**>(&FCryptEncryptMessage)},
    {u"crypt32.dll", u"CertAddCertificateContextToStore", true, reinterpret_cast<void**>(&FCertAddCertificateContextToStore)},
    {u"crypt32.dll", u"CryptDecryptMessage", true, reinterpret_cast<void**>(&FCryptDecryptMessage)},
    {u"crypt32.dll", u"CertFindCertificateInStore", true, reinterpret_cast<void**>(&FCertFindCertificateInStore)},
    {u"crypt32.dll", u"CertGetIssuerCertificateFromStore", true, reinterpret_cast<void**>(&FCertGetIssuerCertificateFromStore)},
    {u"crypt32.dll", u"CertCloseStore", true, reinterpret_cast<void**>(&FCertCloseStore)},
    {u"crypt32.dll", u"CertCreateCertificateContext", true, reinterpret_cast<void**>(&FCertCreateCertificateContext)},
    {u"crypt32.dll", u"CertOpenSystemStoreA", true, reinterpret_cast<void**>(&FCertOpenSystemStoreA)},
    {u"crypt32.dll", u"CertNameToStrW", false, reinterpret_cast<void**>(&FCertNameToStrW)},
    {u"crypt32.dll", u"CertOpenStore", true, reinterpret_cast<void**>(&FCertOpenStore)},
    {u"crypt32.dll", u"CryptExportPublicKeyInfo", true, reinterpret_cast<void**>(&FCryptExportPublicKeyInfo)},
    {u"crypt32.dll", u"CryptExportPublicKeyInfoEx", true, reinterpret_cast<void**>(&FCryptExportPublicKeyInfoEx)},
    {u"crypt32.dll", u"CryptSignAndEncodeCertificate", true, reinterpret_cast<void**>(&FCryptSignAndEncodeCertificate)},
    {u"crypt32.dll", u"CertDuplicateCertificateContext", true, reinterpret_cast<void**>(&FCertDuplicateCertificateContext)},
    {u"crypt32.dll", u"CertDuplicateStore", true, reinterpret_cast<void**>(&FCertDuplicateStore)},
    {u"crypt32.dll", u"CertCreateCertificateChainEngine", true, reinterpret_cast<void**>(&FCertCreateCertificateChainEngine)},
    {u"crypt32.dll", u"CertGetCertificateChain", false, reinterpret_cast<void**>(&FCertGetCertificateChain)},
    {u"crypt32.dll", u"CertFreeCertificateChainEngine", true, reinterpret_cast<void**>(&FCertFreeCertificateChainEngine)},
    {u"crypt32.dll", u"CertDeleteCertificateFromStore", true, reinterpret_cast<void**>(&FCertDeleteCertificateFromStore)},
    {u"crypt32.dll", u"CertSaveStore", true, reinterpret_cast<void**>(&FCertSaveStore)},
    {u"crypt32.dll", u"CertCompareCertificate", true, reinterpret_cast<void**>(&FCertCompareCertificate)},
    {u"crypt32.dll", u"CertCreateCRLContext", true, reinterpret_cast<void**>(&FCertCreateCRLContext)},
    {u"crypt32.dll", u"CertFindCertificateInCRL", true, reinterpret_cast<void**>(&FCertFindCertificateInCRL)},
    {u"crypt32.dll", u"CertGetCRLFromStore", true, reinterpret_cast<void**>(&FCertGetCRLFromStore)},
    {u"crypt32.dll", u"CertAddCRLContextToStore", true, reinterpret_cast<void**>(&FCertAddCRLContextToStore)},
    {u"crypt32.dll", u"CertFreeCRLContext", true, reinterpret_cast<void**>(&FCertFreeCRLContext)},
    {u"crypt32.dll", u"CryptFindOIDInfo", true, reinterpret_cast<void**>(&FCryptFindOIDInfo)},
    {u"crypt32.dll", u"CertGetIntendedKeyUsage", true, reinterpret_cast<void**>(&FCertGetIntendedKeyUsage)},
    {u"crypt32.dll", u"CertFreeCertificateChain", true, reinterpret_cast<void**>(&FCertFreeCertificateChain)},
    {u"crypt32.dll", u"CryptRegisterOIDInfo", true, reinterpret_cast<void**>(&FCryptRegisterOIDInfo)},
    {u"crypt32.dll", u"CryptEnumOIDInfo", false, reinterpret_cast<void**>(&FCryptEnumOIDInfo)},
    {u"crypt32.dll", u"CertEnumCRLsInStore", false, reinterpret_cast<void**>(&FCertEnumCRLsInStore)},
    {u"crypt32.dll", u"CertFindExtension", true, reinterpret_cast<void**>(&FCertFindExtension)},
    {u"crypt32.dll", u"CryptMsgOpenToDecode", true, reinterpret_cast<void**>(&FCryptMsgOpenToDecode)},
    {u"crypt32.dll", u"CryptMsgOpenToEncode", true, reinterpret_cast<void**>(&FCryptMsgOpenToEncode)},
    {u"crypt32.dll", u"CryptMsgClose", true, reinterpret_cast<void**>(&FCryptMsgClose)},
    {u"crypt32.dll", u"CryptMsgGetParam", true, reinterpret_cast<void**>(&FCryptMsgGetParam)},
    {u"crypt32.dll", u"CryptMsgUpdate", true, reinterpret_cast<void**>(&FCryptMsgUpdate)},
    {u"crypt32.dll", u"CryptMsgControl", true, reinterpret_cast<void**>(&FCryptMsgControl)},
    {u"crypt32.dll", u"CryptHashPublicKeyInfo", false, reinterpret_cast<void**>(&FCryptHashPublicKeyInfo)},
    {u"crypt32.dll", u"CryptImportPublicKeyInfo", false, reinterpret_cast<void**>(&FCryptImportPublicKeyInfo)},
    {u"crypt32.dll", u"PFXIsPFXBlob", false, reinterpret_cast<void**>(&FPFXIsPFXBlob)},
    {u"crypt32.dll", u"PFXImportCertStore", false, reinterpret_cast<void**>(&FPFXImportCertStore)},
};
// Matches the 24 advapi32.dll entries at the head of kSlots; a wrong value binds names against the
// wrong module, and they come back nullptr.
constexpr size_t kAdvapiCount = 24;

// A function-local static, so the mutex exists at its first use whatever the order of static
// initialisation.
std::mutex& BindMutex() {
  static std::mutex m;
  return m;
}
// A non-null gAdvapi32 is what makes LoadCryptoAPI return early, so it also marks a load that
// stopped after advapi32.
void* gAdvapi32 = nullptr;
void* gCrypt32 = nullptr;
// The library's own error plumbing, taken from the advapi32 library next to the slots.
PFN_GetLastError gGetLastError = nullptr;
// Both are nullptr when advapi32 does not export them; GetCAPILastError and GetSystemErrorText
// then answer 0 and empty text.
PFN_CapiErrorText gErrorText = nullptr;
// What the crypt32 library promised of its message functions' output (KORVEL_WHOLE_* bits),
// and the base address of the object that promised it: the promise covers that object's
// own functions only.
DWORD gWholeOutput = 0;
// Compared with ObjectOf of a slot, so the promise holds only for functions that live in this
// object.
const void* gWholeOutputObject = nullptr;

// nullptr when the host supplied no GetProcAddress or the module handle is null, so callers never
// need to test either.
void* ProcOf(void* module, const String& name) {
  auto get = CapiServices().GetProcAddress;
  return get && module ? get(module, name) : nullptr;
}

// Overwrites every slot in [from, to), writing nullptr for names the module does not export, so a
// rebind leaves no stale pointer behind.
void Bind(void* module, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) *kSlots[i].Slot = ProcOf(module, kSlots[i].Name);
}

// The base address of the loaded object that holds Address; nullptr when none does.
const void* ObjectOf(const void* Address) {
  // dladdr returns 0 for an address in no loaded object; a null address never reaches dladdr.
  Dl_info info{};
  return Address && dladdr(Address, &info) != 0 ? info.dli_fbase : nullptr;
}

// A library named through KORVEL_LIB_ADVAPI32_DLL or KORVEL_LIB_CRYPT32_DLL may be any
// library: its promises are not taken. Otherwise the library is asked, and its answer holds
// for the object the question was found in.
void ReadWholeOutputPromise() {
  // Cleared first, so each early return below leaves no promise in force.
  gWholeOutput = 0;
  gWholeOutputObject = nullptr;
  for (const char* name : {"advapi32.dll", "crypt32.dll"}) {
    // A non-empty override on either library, not just crypt32, drops the promise for both message
    // functions.
    const char* named = std::getenv(platform::LibraryOverrideVariable(name).c_str());
    if (named && *named) return;
  }
  // When crypt32 lacks this export, ask is nullptr and ObjectOf gives nullptr, so the check below
  // returns before ask is called.
  auto ask = reinterpret_cast<PFN_KorvelWholeMessageOutput>(ProcOf(gCrypt32, u"KorvelWholeMessageOutput"));
  const void* object = ObjectOf(reinterpret_cast<const void*>(ask));
  if (!object) return;
  // The answer and the object are stored together; KeepsWholeOutputPromise needs both.
  gWholeOutput = ask();
  gWholeOutputObject = object;
}

// Whether the library promised Bit and the slot holds a function of the object that did.
bool KeepsWholeOutputPromise(DWORD Bit, const void* Slot) {
  // A slot that is nullptr, or that points into another object, yields an ObjectOf result unequal
  // to the recorded base, so the promise does not apply to it.
  return (gWholeOutput & Bit) != 0 && gWholeOutputObject && ObjectOf(Slot) == gWholeOutputObject;
}

// nullptr when the host has no loader or the load fails; LoadCryptoAPI treats both as "can not
// load".
void* LoadByName(const String& name) {
  auto load = CapiServices().LoadLibrary;
  return load ? load(name) : nullptr;
}

// A null module or a missing unloader is skipped, so unloading after a failed or partial load is
// harmless.
void FreeModule(void* module) {
  auto unload = CapiServices().FreeLibrary;
  if (module && unload) unload(module);
}

}  // namespace

// Hands out the slot table and its entry count, for code that walks the bindings.
const TCapiSlot* CapiSlots(size_t& Count) {
  Count = std::size(kSlots);
  return kSlots;
}

void LoadCryptoAPI() {
  // The whole load runs under the bind mutex, so a concurrent second caller waits and then sees
  // gAdvapi32 set.
  std::lock_guard<std::mutex> guard(BindMutex());
  // Once per process: crypt32.dll is not tried again once advapi32.dll is loaded.
  if (gAdvapi32) return;
  gAdvapi32 = LoadByName(u"advapi32.dll");
  if (!gAdvapi32) {
    CapiTrace(Format(u"LoadCryptoAPI - can not load %s", {u"advapi32.dll"}));
    return;
  }
  // The advapi32 slots are bound before crypt32 is tried, so they stay usable when crypt32 fails
  // to load.
  Bind(gAdvapi32, 0, kAdvapiCount);
  // The error plumbing comes from the advapi32 module, not crypt32, and may be nullptr when it is
  // not exported there.
  gGetLastError = reinterpret_cast<PFN_GetLastError>(ProcOf(gAdvapi32, u"GetLastError"));
  gErrorText = reinterpret_cast<PFN_CapiErrorText>(ProcOf(gAdvapi32, u"CapiErrorText"));
  // On failure here gAdvapi32 stays set, so later calls return early; IsCrypt32Loaded and
  // IsCryptoAPIComplete report false.
  gCrypt32 = LoadByName(u"crypt32.dll");
  if (!gCrypt32) {
    CapiTrace(Format(u"LoadCryptoAPI - can not load %s", {u"crypt32.dll"}));
    return;
  }
  Bind(gCrypt32, kAdvapiCount, std::size(kSlots));
  // Read only after crypt32 is bound, because it looks the query up in gCrypt32.
  ReadWholeOutputPromise();
}

void UnLoadCryptoAPI() {
  CapiTrace(u"UnLoadCryptoAPI - Start");
  {
    std::lock_guard<std::mutex> guard(BindMutex());
    CapiTrace(u"UnLoadCryptoAPI - Enter");
    // Slots are cleared before the modules are freed, so no slot is left holding an address in
    // code about to be unloaded.
    for (const auto& s : kSlots) *s.Slot = nullptr;
    gGetLastError = nullptr;
    gErrorText = nullptr;
    gWholeOutput = 0;
    gWholeOutputObject = nullptr;
    // crypt32 is freed before advapi32, the reverse of load order; with both handles reset, a
    // later LoadCryptoAPI loads afresh.
    FreeModule(gCrypt32);
    FreeModule(gAdvapi32);
    gCrypt32 = gAdvapi32 = nullptr;
  }
  // The closing traces run outside the lock, as the opening one does.
  CapiTrace(u"UnLoadCryptoAPI - Leave");
  CapiTrace(u"UnLoadCryptoAPI - Finish");
}

// Read without the bind mutex; the answer can change if another thread loads or unloads at the
// same moment.
bool IsAdvapi32Loaded() { return gAdvapi32 != nullptr; }
bool IsCrypt32Loaded() { return gCrypt32 != nullptr; }

// False when either module is missing or any slot marked Required is nullptr; slots marked not
// required are never checked.
bool IsCryptoAPIComplete() {
  if (!gAdvapi32 || !gCrypt32) return false;
  for (const auto& s : kSlots)
    if (s.Required && !*s.Slot) return false;
  return true;
}

// True only when crypt32 promised the encrypt bit and FCryptEncryptMessage lies in the object that
// promised it; after UnLoadCryptoAPI it is false, since gWholeOutput is 0.
bool EncryptMessageWritesWhole() {
  return KeepsWholeOutputPromise(wincrypt::KORVEL_WHOLE_ENCRYPT_MESSAGE,
                                 reinterpret_cast<const void*>(FCryptEncryptMessage));
}

// Same test with the decrypt bit and FCryptDecryptMessage; each bit is judged separately, so one
// function can qualify without the other.
bool DecryptMessageWritesWhole() {
  return KeepsWholeOutputPromise(wincrypt::KORVEL_WHOLE_DECRYPT_MESSAGE,
                                 reinterpret_cast<const void*>(FCryptDecryptMessage));
}

// Returns 0 when GetLastError was not found, so 0 can mean either no error or no way to ask.
uint32_t GetCAPILastError() { return gGetLastError ? gGetLastError() : 0; }

// Text is emptied first and stays empty on any failure. The first call passes no buffer to learn
// the size in size, and the second fills the buffer.
void GetSystemErrorText(uint32_t Code, String& Text) {
  Text.clear();
  DWORD size = 0;
  if (!gErrorText || !gErrorText(Code, nullptr, &size) || size == 0) return;
  String buf(size, u'\0');
  if (!gErrorText(Code, buf.data(), &size)) return;
  // Cut at the first zero, since the buffer may be longer than the text. Trailing spaces, control
  // characters and periods are then stripped: "Access is denied.\r\n" becomes "Access is denied",
  // which fits the ". " that TraceErrorCode places after the context.
  buf.resize(StrLen16(buf.c_str()));
  while (!buf.empty() && (buf.back() <= u' ' || buf.back() == u'.')) buf.pop_back();
  Text = buf;
}

// Traces "Error <code>: <context>. <message>" and returns Code unchanged, so a failing path can
// return the result of this call directly.
int32_t TraceErrorCode(int32_t Code, const String& Context) {
  String message;
  GetSystemErrorText(static_cast<uint32_t>(Code), message);
  CapiTrace(Format(u"Error %d: %s. %s", {Code, Context, message}));
  return Code;
}

// Reads the platform's last error at this call, through gGetLastError, and traces it as
// TraceErrorCode does.
int32_t TraceLastError(const String& Context) {
  return TraceErrorCode(static_cast<int32_t>(GetCAPILastError()), Context);
}

// Behaves exactly like TraceLastError, tracing and returning the same code.
int32_t ReportLastError(const String& Context) { return TraceLastError(Context); }

// nullptr for a null source, zero size or failed allocation; the copy comes from malloc, so it is
// released with std::free.
void* AllocCopy(const void* Source, size_t Size) {
  if (!Source || Size == 0) return nullptr;
  void* block = std::malloc(Size);
  if (block) std::memcpy(block, Source, Size);
  return block;
}

// Counts UTF-16 code units, not characters, so a surrogate pair counts as 2.
size_t WideStrLength(const String& Text) { return Text.size(); }

// Truncates the text or pads it with zero units up to Count.
void SetWideTextLength(String& Text, size_t Count) { Text.resize(Count); }

void CryptApiStart() {
  // The lock and the empty handles exist from load on; nothing to do.
}

// Stopping unloads the libraries, so every F* slot is nullptr afterwards until LoadCryptoAPI runs
// again.
void CryptApiStop() { UnLoadCryptoAPI(); }

}  // namespace korvel::signcore

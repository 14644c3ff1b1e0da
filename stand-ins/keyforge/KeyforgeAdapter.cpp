// The crypto-library interface as korvelhost calls it in keyforge, served by signcore.
// signcore is loaded privately (RTLD_LOCAL) from this library's own folder and every
// function is taken from that handle: both libraries export the same names, so a
// link-time binding would call this library itself.
//
// The two sides differ in the engine life cycle (InitCryptoEngine / GetCryptObj,
// DoneCryptoEngine / DoneEngine), the engine type lists and CheckEngineCompatibles;
// everything else goes to signcore's export of the same name. Out texts are written by
// signcore into buffers of its own sizes and handed to the caller cut to what the
// caller's buffer holds.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "korvel/CryptLibIntf.h"
#include "korvel/SignCoreIntf.h"
#include "platform/LibNames.h"

namespace cl = korvel::cryptlib;

namespace {

using Engine = uintptr_t;
using Text = const char16_t*;
using OutText = char16_t*;

// Position 1 and position 2 of GetCryptoEngineTypes. These are also the only first types
// CheckEngineCompatibles accepts.
const char16_t* const kEngineNames[] = {u"Ms Crypto API 2.0", u"CryptoPro CSP/1.1"};
// Used as the capacity for engine type outputs. PutCut then gives at most 254 characters plus the
// terminator.
constexpr int32_t kMaxEngineTypeLength = 255;
// signcore copies whole UIDs and reports; its buffers are this large.
constexpr size_t kOwnTextBuffer = 65536;

// A null text becomes empty, so callers can store or compare it without dereferencing null.
std::u16string TextOf(Text t) { return t ? std::u16string(t) : std::u16string(); }

// Copies Source into a caller buffer that holds Capacity characters: at most Capacity − 1
// characters and the terminator.
void PutCut(const char16_t* Source, OutText Dest, int64_t Capacity) {
  // Nothing is written for a null buffer or a capacity of zero or less. For example, Capacity 4
  // with Source "abcdef" gives "abc" and a terminator.
  if (!Dest || Capacity <= 0) return;
  size_t n = 0;
  while (Source[n] && static_cast<int64_t>(n) < Capacity - 1) ++n;
  std::memcpy(Dest, Source, n * sizeof(char16_t));
  Dest[n] = 0;
}

// The loaded engine library and the engines made through it.
class TSigncore {
 public:
  // Made on first use; destroyed when this library is unloaded, which releases signcore.
  static TSigncore& Get() {
    // A function-local static is created once, even under concurrent first calls, and is destroyed
    // during static destruction at unload.
    static TSigncore one;
    return one;
  }
  // Release takes a mutex, and locking can throw. The exception is swallowed so it cannot escape a
  // destructor.
  ~TSigncore() {
    try {
      Release();
    } catch (...) {
    }
  }

  // Address of signcore's export Name; nullptr when signcore cannot be loaded. Every call
  // through this library asks for one or more addresses, so each name is looked up in the
  // loaded library once.
  void* Proc(const char* Name) {
    // One lock covers loading, the name cache and the engine-type map.
    std::lock_guard<std::mutex> lock(FLock);
    // FTried makes the load a one-time attempt. After a failed dlopen, every later call returns
    // nullptr without retrying.
    if (!FHandle && !FTried) Load();
    if (!FHandle) return nullptr;
    auto it = FProcs.find(Name);
    // The dlsym result is cached even when it is nullptr, so a missing export is also looked up
    // only once.
    if (it == FProcs.end()) it = FProcs.emplace(Name, dlsym(FHandle, Name)).first;
    return it->second;
  }

  // Keyed by the engine handle's value. This records the type text passed to InitCryptoEngine so
  // GetCryptoEngineType can report it.
  void Remember(Engine E, const std::u16string& Type) {
    std::lock_guard<std::mutex> lock(FLock);
    FTypes[E] = Type;
  }
  void Forget(Engine E) {
    std::lock_guard<std::mutex> lock(FLock);
    FTypes.erase(E);
  }
  // An engine that was never remembered, or was already forgotten, reports an empty type.
  std::u16string TypeOf(Engine E) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FTypes.find(E);
    return it == FTypes.end() ? std::u16string() : it->second;
  }

  // At unload: signcore cleans up, then it is released.
  void Release() {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FHandle) return;
    // Qn_FinitLibrary is called only if signcore exports it.
    if (auto finit = reinterpret_cast<void (*)()>(dlsym(FHandle, "Qn_FinitLibrary"))) finit();
    dlclose(FHandle);
    FHandle = nullptr;
    // Cached addresses point into the closed library, so they are dropped. FTried stays true, so
    // later Proc calls return nullptr instead of loading again.
    FProcs.clear();
  }

 private:
  void Load() {
    FTried = true;
    std::string file = korvel::platform::MapLibraryName("signcore");
    // A bare file name would be resolved through the dynamic loader's search path. Prefixing the
    // folder of the library holding TextOf (this one) loads the signcore beside it. For example,
    // "/a/b/libself.so" yields "/a/b/" plus the mapped name.
    if (file.find('/') == std::string::npos) {
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(&TextOf), &info) && info.dli_fname) {
        std::string self = info.dli_fname;
        const size_t slash = self.rfind('/');
        if (slash != std::string::npos) file = self.substr(0, slash + 1) + file;
      }
    }
    // RTLD_NOW resolves signcore's symbols at load time. RTLD_LOCAL keeps its same-named exports
    // out of the global namespace.
    FHandle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  }

  std::mutex FLock;
  void* FHandle = nullptr;
  bool FTried = false;
  std::map<Engine, std::u16string> FTypes;
  // std::less<> allows lookup by const char* without building a std::string on each find.
  std::map<std::string, void*, std::less<>> FProcs;
};

// Yields nullptr when signcore or the export is missing, so every caller checks before calling.
template <class F>
F Sc(const char* Name) {
  return reinterpret_cast<F>(TSigncore::Get().Proc(Name));
}
// signcore's export NAME with the type its contract gives it.
#define SC(NAME) Sc<korvel::signcore_intf::NAME>(#NAME)

// Every GetMax... export of signcore has this one type.
int32_t MaxOf(const char* Name, Engine E) {
  // Every GetMax export is looked up by name and cast to the single shared type. A missing export
  // yields 0.
  auto f = Sc<korvel::signcore_intf::GetMaxUIDLength>(Name);
  return f ? f(E) : 0;
}

// signcore's side of an out text. Only its first and last characters are set: a text
// of a few characters then neither clears nor faults in the whole buffer, and what is
// read back always ends within it.
class TOwnText {
 public:
  // One extra slot holds a terminator at the very end, so a text written without one still ends
  // inside the buffer.
  TOwnText() : FChars(new char16_t[kOwnTextBuffer + 1]) {
    FChars[0] = 0;
    FChars[kOwnTextBuffer] = 0;
  }
  char16_t* Data() { return FChars.get(); }
  // After signcore wrote: the text, ended at the buffer's end at the latest.
  const char16_t* Written() {
    // Re-terminates the last slot in case signcore wrote over it.
    FChars[kOwnTextBuffer] = 0;
    return FChars.get();
  }

 private:
  std::unique_ptr<char16_t[]> FChars;
};

// An out text: signcore writes into its own buffer, the caller gets what its buffer of
// Capacity characters holds.
template <class Call>
void OutTextCall(OutText Dest, int64_t Capacity, Call&& C) {
  // The callable receives the internal buffer. The result is then cut to Capacity, so a capacity
  // of 0 or a null Dest leaves the caller's buffer untouched.
  TOwnText own;
  C(own.Data());
  PutCut(own.Written(), Dest, Capacity);
}

// A UID in/out buffer: it holds max(GetMaxUIDLength, length of the UID passed in).
int64_t UIDCapacity(Engine E, const char16_t* Given) {
  // For example, GetMaxUIDLength 40 and a passed UID of 60 characters give a capacity of 60.
  const int64_t given = Given ? static_cast<int64_t>(std::char_traits<char16_t>::length(Given)) : 0;
  return std::max<int64_t>(MaxOf("GetMaxUIDLength", E), given);
}

template <class Call>
int32_t UIDInOut(Engine E, OutText UID, Call&& C) {
  // A null UID reaches signcore as null, with no copying.
  if (!UID) return C(static_cast<char16_t*>(nullptr));
  const int64_t capacity = UIDCapacity(E, UID);
  TOwnText own;
  // The incoming UID is cut at kOwnTextBuffer. At exactly that length, the terminator lands in the
  // reserved last slot.
  const size_t n = std::min(std::char_traits<char16_t>::length(UID), kOwnTextBuffer);
  std::memcpy(own.Data(), UID, n * sizeof(char16_t));
  own.Data()[n] = 0;
  const int32_t r = C(own.Data());
  // Capacity plus 1 lets the full capacity come back with its terminator. For example, capacity 40
  // returns up to 40 characters.
  PutCut(own.Written(), UID, capacity + 1);
  return r;
}

}  // namespace

#define KF_EXPORT extern "C" __attribute__((visibility("default")))

// ---- engine life cycle and types ------------------------------------------------------

KF_EXPORT Engine InitCryptoEngine(Text EngineType) {
  // Returns engine 0 when signcore or GetCryptObj is missing. Only non-zero engines are remembered
  // with their type.
  auto f = SC(GetCryptObj);
  if (!f) return 0;
  const Engine e = f(EngineType);
  if (e) TSigncore::Get().Remember(e, TextOf(EngineType));
  return e;
}

KF_EXPORT int32_t DoneCryptoEngine(Engine E) {
  // The type is forgotten and 0 is returned even when signcore or DoneEngine is missing.
  if (auto f = SC(DoneEngine)) f(E);
  TSigncore::Get().Forget(E);
  return 0;
}

KF_EXPORT int32_t GetMaxCryptoEngineTypeLength() { return kMaxEngineTypeLength; }

KF_EXPORT int32_t GetCryptoEngineTypes(int32_t Index, OutText Name) {
  // Indexes are 1-based. Any other index writes an empty name, and the result is 0 either way.
  const char16_t* name = (Index >= 1 && Index <= 2) ? kEngineNames[Index - 1] : u"";
  PutCut(name, Name, kMaxEngineTypeLength);
  return 0;
}

KF_EXPORT int32_t GetCryptoEngineType(Engine E, OutText Type) {
  const std::u16string type = TSigncore::Get().TypeOf(E);
  PutCut(type.c_str(), Type, kMaxEngineTypeLength);
  return 0;
}

KF_EXPORT int32_t CheckEngineCompatibles(Text Type1, Text Type2) {
  const std::u16string first = TextOf(Type1);
  // Any other first type answers 0 without asking signcore. Only Type2 is passed on, and only an
  // answer of exactly 1 yields 1.
  if (first != kEngineNames[0] && first != kEngineNames[1]) return 0;
  auto f = SC(CheckCompatibles);
  return (f && f(Type2) == 1) ? 1 : 0;
}

// One-time passwords are not a signcore service.
KF_EXPORT int32_t OTPGetPassword(void*) { return -1; }
// These three always return -1 and never touch signcore.
KF_EXPORT int32_t OTPFreePassword(void*) { return -1; }
KF_EXPORT int32_t OTPInputPassword(void*, void*) { return -1; }

// ---- sizes ----------------------------------------------------------------------------

#define KF_MAX(NAME) \
  KF_EXPORT int32_t NAME(Engine E) { return MaxOf(#NAME, E); }
// Each macro expansion asks signcore's export of the same name. Every one answers 0 without
// signcore, including GetCryptoParamNumber.
KF_MAX(GetMaxCryptoParamNameLength)
KF_MAX(GetMaxCryptoParamValueLength)
KF_MAX(GetMaxErrorStringLength)
KF_MAX(GetMaxSignatureLength)
KF_MAX(GetMaxUIDLength)
KF_MAX(GetMaxPublicKeyPropertiesLength)
KF_MAX(GetMaxPublicKeyTransferSize)
KF_MAX(GetMaxReportSize)
KF_MAX(GetMaxSignAddition)
KF_MAX(GetMaxEncodeAddition)
KF_MAX(GetCryptoParamNumber)
#undef KF_MAX

// Integer operations without signcore answer 1 ("library not loaded").
#define KF_INT(NAME, CALL)                       \
  {                                                  \
    auto f = SC(NAME);                         \
    return f ? CALL : 1;                             \
  }

KF_EXPORT int32_t GenerateNewSSK(Engine E) KF_INT(GenerateNewSSK, f(E))
KF_EXPORT int32_t GetRemoteGenType(Engine E) KF_INT(GetRemoteGenType, f(E))

KF_EXPORT int32_t GetMaxAdditionEx(Engine E, Text UIDs) {
  // Answers 0, not 1, when the export is missing, as the size getters do.
  auto f = SC(GetMaxAdditionEx);
  return f ? f(E, UIDs) : 0;
}

// ---- texts out ------------------------------------------------------------------------

KF_EXPORT int32_t GetCryptoErrorString(Engine E, int32_t Code, OutText Text_) {
  auto f = SC(GetCryptoErrorString);
  if (!f) {
    // A capacity of 1 writes only the terminator, so the caller receives an empty string.
    PutCut(u"", Text_, 1);
    return 0;
  }
  // The caller's capacity comes from GetMaxErrorStringLength, so a text is returned cut to at most
  // that length minus one.
  OutTextCall(Text_, MaxOf("GetMaxErrorStringLength", E), [&](char16_t* own) { f(E, Code, own); });
  return 0;
}

KF_EXPORT int32_t GetCryptoParamName(Engine E, int32_t Index, OutText Name) {
  // Without signcore, the caller's Name is left untouched and the result is still 0.
  auto f = SC(GetCryptoParamName);
  if (f) OutTextCall(Name, MaxOf("GetMaxCryptoParamNameLength", E), [&](char16_t* own) { f(E, Index, own); });
  return 0;
}

KF_EXPORT int32_t GetCryptoParamValue(Engine E, int32_t Index, OutText Value) {
  auto f = SC(GetCryptoParamValue);
  if (f) OutTextCall(Value, MaxOf("GetMaxCryptoParamValueLength", E), [&](char16_t* own) { f(E, Index, own); });
  return 0;
}

KF_EXPORT int32_t GetCurrentUserUID(Engine E, OutText UID) {
  auto f = SC(GetCurrentUserUID);
  if (!f) return 1;
  // A null UID is forwarded as null, so signcore decides what that means.
  if (!UID) return f(E, nullptr);
  int32_t r = 0;
  // The lambda captures signcore's result so it can be returned after the copy-out.
  OutTextCall(UID, MaxOf("GetMaxUIDLength", E), [&](char16_t* own) { r = f(E, own); });
  return r;
}

KF_EXPORT int32_t GetUIDByCertIdent(Engine E, Text CertIdent, OutText UID) {
  auto f = SC(GetUIDByCertIdent);
  if (!f) return 1;
  if (!UID) return f(E, CertIdent, nullptr);
  int32_t r = 0;
  OutTextCall(UID, MaxOf("GetMaxUIDLength", E), [&](char16_t* own) { r = f(E, CertIdent, own); });
  return r;
}

// Both report functions take the caller's capacity from GetMaxPublicKeyPropertiesLength.
#define KF_REPORT(NAME, ARG)                                                                      \
  KF_EXPORT int32_t NAME(Engine E, ARG A, OutText Report) {                                       \
    auto f = SC(NAME);                                      \
    if (!f) return 1;                                                                             \
    if (!Report) return f(E, A, nullptr);                                                         \
    int32_t r = 0;                                                                                \
    OutTextCall(Report, MaxOf("GetMaxPublicKeyPropertiesLength", E), [&](char16_t* own) { r = f(E, A, own); }); \
    return r;                                                                                     \
  }
KF_REPORT(GetPublicKeyProperties, Text)
KF_REPORT(GetPublicKeyPropertiesByFile, Text)
#undef KF_REPORT

KF_EXPORT int32_t GetPublicKeyPropertiesByTransfer(Engine E, const void* Transfer, OutText Report) {
  auto f = SC(GetPublicKeyPropertiesByTransfer);
  if (!f) return 1;
  // The transfer is passed as a const char* because signcore's contract takes that type.
  const char* transfer = static_cast<const char*>(Transfer);
  if (!Report) return f(E, transfer, nullptr);
  int32_t r = 0;
  OutTextCall(Report, MaxOf("GetMaxPublicKeyPropertiesLength", E), [&](char16_t* own) { r = f(E, transfer, own); });
  return r;
}

// ---- UID in/out -----------------------------------------------------------------------

KF_EXPORT int32_t VerifyData(Engine E, const void* Data, int32_t DataSize, const void* Sign, int32_t SignSize,
                             OutText UID) {
  auto f = SC(VerifyData);
  if (!f) return 1;
  // The UID is both input and output here: it is copied in, may be rewritten by signcore, and is
  // copied back.
  return UIDInOut(E, UID, [&](char16_t* own) { return f(E, Data, DataSize, Sign, SignSize, own); });
}

// Data is changed in place, and Size points to its length for signcore to update. The UID works as
// in VerifyData.
#define KF_INPLACE_UID(NAME)                                                       \
  KF_EXPORT int32_t NAME(Engine E, void* Data, int32_t* Size, OutText UID) {       \
    auto f = SC(NAME);           \
    if (!f) return 1;                                                              \
    return UIDInOut(E, UID, [&](char16_t* own) { return f(E, Data, Size, own); }); \
  }
KF_INPLACE_UID(DecodeData)
KF_INPLACE_UID(RemoveSign)
#undef KF_INPLACE_UID

// ---- forwarded unchanged --------------------------------------------------------------

KF_EXPORT int32_t ClearCash(Engine E) {
  // Always answers 0, whether or not signcore is loaded.
  if (auto f = SC(ClearCash)) f(E);
  return 0;
}

// The KF_INT body answers 1 when signcore or the export is missing, and otherwise returns
// signcore's own result.
KF_EXPORT int32_t Import(Engine E, int32_t DataType, int32_t Flags, const void* Data, int32_t DataSize)
    KF_INT(Import, f(E, DataType, Flags, Data, DataSize))

KF_EXPORT int32_t ExportObject(Engine E, int32_t DataType, const void* ParamData, int32_t ParamDataSize,
                               int32_t Flags, void* Data, int32_t* DataSize)
    KF_INT(ExportObject,
           f(E, DataType, ParamData, ParamDataSize, Flags, Data, DataSize))

KF_EXPORT int32_t GetParamInfo(Engine E, int32_t ParamNum, int32_t* ParamType, OutText Info, int32_t* InfoLength)
    KF_INT(GetParamInfo,
           f(E, ParamNum, ParamType, Info, InfoLength))

KF_EXPORT int32_t SetCryptoParamValue(Engine E, int32_t Index, Text Value)
    KF_INT(SetCryptoParamValue, f(E, Index, Value))

KF_EXPORT int32_t SetRemoteGeneratePath(Engine E, Text Path) {
  // Setters answer 0 even when nothing could be forwarded.
  if (auto f = SC(SetRemoteGeneratePath)) f(E, Path);
  return 0;
}

KF_EXPORT int32_t SetRootPath(Engine E, Text Path) {
  if (auto f = SC(SetRootPath)) f(E, Path);
  return 0;
}

KF_EXPORT int32_t SignData(Engine E, const void* Data, int32_t DataSize, void* SignBuf, int32_t* SignSize, Text UID)
    KF_INT(SignData,
           f(E, Data, DataSize, SignBuf, SignSize, UID))

KF_EXPORT int32_t AddSign(Engine E, void* Data, int32_t* Size, Text UID)
    KF_INT(AddSign, f(E, Data, Size, UID))

KF_EXPORT int32_t EncodeData(Engine E, void* Data, int32_t* Size, Text UIDs)
    KF_INT(EncodeData, f(E, Data, Size, UIDs))

KF_EXPORT int32_t ExcludeSelfPublicKeyTransfer(Engine E, void* Transfer)
    KF_INT(ExcludeSelfPublicKeyTransfer, f(E, static_cast<char*>(Transfer)))

KF_EXPORT int32_t RemoteGenerateStart(Engine E, void* Transfer)
    KF_INT(RemoteGenerateStart, f(E, static_cast<char*>(Transfer)))

KF_EXPORT int32_t GetPublicKeyTransfer(Engine E, Text UID, void* Transfer)
    KF_INT(GetPublicKeyTransfer, f(E, UID, static_cast<char*>(Transfer)))

KF_EXPORT int32_t GetPublicKeyTransferByFile(Engine E, void* Transfer, Text FileNames)
    KF_INT(GetPublicKeyTransferByFile,
           f(E, static_cast<char*>(Transfer), FileNames))

KF_EXPORT int32_t GetPureSign(Engine E, const void* Sign, int32_t SignSize, int32_t OutType, void* PureSign,
                              int32_t* PureSignLen)
    KF_INT(GetPureSign,
           f(E, Sign, static_cast<uint32_t>(SignSize), OutType, PureSign, PureSignLen))

KF_EXPORT int32_t HashData(Engine E, const void* Buffer, int32_t BufSize, int32_t OutType, void* HashBuf,
                           int32_t* HashSize)
    KF_INT(HashData,
           f(E, Buffer, static_cast<uint32_t>(BufSize), OutType, HashBuf, HashSize))

#define KF_TRANSFER_IN(NAME)                                                           \
  KF_EXPORT int32_t NAME(Engine E, const void* Transfer)                               \
      KF_INT(NAME, f(E, static_cast<const char*>(Transfer)))
KF_TRANSFER_IN(IncludeCACertificateFromTransfer)
KF_TRANSFER_IN(IncludePublicKeyTransfer)
KF_TRANSFER_IN(RemoteGenerateFinish)
#undef KF_TRANSFER_IN

#define KF_TEXT_IN(NAME) \
  KF_EXPORT int32_t NAME(Engine E, Text Arg) KF_INT(NAME, f(E, Arg))
KF_TEXT_IN(IncludePublicKey)
KF_TEXT_IN(InstallCertsInMyStore)
KF_TEXT_IN(RemoveCertificate)
#undef KF_TEXT_IN

KF_EXPORT int32_t RegisterOIDInfo(Engine E, Text OID, Text OIDName)
    KF_INT(RegisterOIDInfo, f(E, OID, OIDName))

KF_EXPORT int32_t RemoteGenerateFinishEx(Engine E, const void* Transfer, int32_t* Step)
    KF_INT(RemoteGenerateFinishEx,
           f(E, static_cast<const char*>(Transfer), Step))

KF_EXPORT int32_t RemoteGenerateStartEx(Engine E, Text NewUID, void* Transfer, int32_t* Step)
    KF_INT(RemoteGenerateStartEx,
           f(E, NewUID, static_cast<char*>(Transfer), Step))

KF_EXPORT int32_t SavePublicKeyFromTransfer(Engine E, Text DestPath, const void* Transfer)
    KF_INT(SavePublicKeyFromTransfer,
           f(E, DestPath, static_cast<const char*>(Transfer)))

KF_EXPORT int32_t SetCryptDebugCallBackProc(cl::DebugProc Proc) {
  // The callback goes to signcore unchanged. Without signcore, the registration is dropped
  // silently.
  if (auto f = SC(SetCryptDebugCallBackProc)) f(Proc);
  return 0;
}

KF_EXPORT int32_t SetPasswordRequestFunc(Engine E, void* Func) {
  // The untyped pointer is cast to signcore's callback type before forwarding.
  if (auto f = SC(SetPasswordRequestFunc)) f(E, reinterpret_cast<korvel::signcore_intf::PasswordRequestFunc>(Func));
  return 0;
}

KF_EXPORT int32_t SetTMRequestFunc(Engine E, void* Func) {
  if (auto f = SC(SetTMRequestFunc)) f(E, reinterpret_cast<korvel::signcore_intf::TMRequestFunc>(Func));
  return 0;
}

#undef KF_INT

// Every function has the type the calling side declares.
static_assert(std::is_same_v<decltype(&ClearCash), cl::ClearCash>);
// A mismatch fails the build, so any change to the calling side's declarations must be matched by
// the exports above.
static_assert(std::is_same_v<decltype(&Import), cl::Import>);
static_assert(std::is_same_v<decltype(&InitCryptoEngine), cl::InitCryptoEngine>);
static_assert(std::is_same_v<decltype(&DoneCryptoEngine), cl::DoneCryptoEngine>);
static_assert(std::is_same_v<decltype(&ExportObject), cl::ExportObject>);
static_assert(std::is_same_v<decltype(&GetCryptoEngineTypes), cl::GetCryptoEngineTypes>);
static_assert(std::is_same_v<decltype(&GetCryptoErrorString), cl::GetCryptoErrorString>);
static_assert(std::is_same_v<decltype(&GetCryptoParamNumber), cl::GetCryptoParamNumber>);
static_assert(std::is_same_v<decltype(&GetCryptoParamName), cl::GetCryptoParamName>);
static_assert(std::is_same_v<decltype(&GetCryptoParamValue), cl::GetCryptoParamValue>);
static_assert(std::is_same_v<decltype(&GetCryptoEngineType), cl::GetCryptoEngineType>);
static_assert(std::is_same_v<decltype(&GetCurrentUserUID), cl::GetCurrentUserUID>);
static_assert(std::is_same_v<decltype(&GetMaxCryptoEngineTypeLength), cl::GetMaxCryptoEngineTypeLength>);
// Only GetMaxUIDLength is checked against cl::GetMaxLength. The other KF_MAX exports are generated
// with the same signature.
static_assert(std::is_same_v<decltype(&GetMaxUIDLength), cl::GetMaxLength>);
static_assert(std::is_same_v<decltype(&GetParamInfo), cl::GetParamInfo>);
static_assert(std::is_same_v<decltype(&SetCryptoParamValue), cl::SetCryptoParamValue>);
static_assert(std::is_same_v<decltype(&SetRootPath), cl::SetPath>);
static_assert(std::is_same_v<decltype(&SignData), cl::SignData>);
static_assert(std::is_same_v<decltype(&VerifyData), cl::VerifyData>);
// AddSign takes its UID as input text, while DecodeData takes an in/out buffer, hence the two
// different types.
static_assert(std::is_same_v<decltype(&AddSign), cl::InPlaceWithText>);
static_assert(std::is_same_v<decltype(&DecodeData), cl::InPlaceWithUID>);
static_assert(std::is_same_v<decltype(&CheckEngineCompatibles), cl::CheckEngineCompatibles>);
static_assert(std::is_same_v<decltype(&ExcludeSelfPublicKeyTransfer), cl::TransferOut>);
static_assert(std::is_same_v<decltype(&GetMaxAdditionEx), cl::GetMaxAdditionEx>);
static_assert(std::is_same_v<decltype(&GetPublicKeyProperties), cl::TextToReport>);
static_assert(std::is_same_v<decltype(&GetPublicKeyPropertiesByTransfer), cl::GetPublicKeyPropertiesByTransfer>);
static_assert(std::is_same_v<decltype(&GetPublicKeyTransfer), cl::GetPublicKeyTransfer>);
static_assert(std::is_same_v<decltype(&GetPublicKeyTransferByFile), cl::GetPublicKeyTransferByFile>);
static_assert(std::is_same_v<decltype(&GetPureSign), cl::GetPureSign>);
static_assert(std::is_same_v<decltype(&GetUIDByCertIdent), cl::GetUIDByCertIdent>);
static_assert(std::is_same_v<decltype(&HashData), cl::HashData>);
static_assert(std::is_same_v<decltype(&IncludePublicKeyTransfer), cl::TransferIn>);
static_assert(std::is_same_v<decltype(&IncludePublicKey), cl::TextIn>);
static_assert(std::is_same_v<decltype(&RegisterOIDInfo), cl::RegisterOIDInfo>);
static_assert(std::is_same_v<decltype(&RemoteGenerateFinishEx), cl::RemoteGenerateFinishEx>);
static_assert(std::is_same_v<decltype(&RemoteGenerateStartEx), cl::RemoteGenerateStartEx>);
static_assert(std::is_same_v<decltype(&SavePublicKeyFromTransfer), cl::SavePublicKeyFromTransfer>);
static_assert(std::is_same_v<decltype(&SetCryptDebugCallBackProc), cl::SetCryptDebugCallBackProc>);
static_assert(std::is_same_v<decltype(&SetPasswordRequestFunc), cl::SetRequestFunc>);
static_assert(std::is_same_v<decltype(&OTPGetPassword), cl::OTPPassword>);
static_assert(std::is_same_v<decltype(&OTPInputPassword), cl::OTPInputPassword>);
// GenerateNewSSK stands for the engine-only KF_INT functions, such as GetRemoteGenType.
static_assert(std::is_same_v<decltype(&GenerateNewSSK), cl::EngineOnly>);

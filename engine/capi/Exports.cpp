// The crypto-library interface of libsigncore.so: flat C functions, the engine handle
// first. Each one forwards to the engine operation and keeps every exception inside:
// integer operations answer 3 (the text is kept for GetCryptoErrorString), sizes, counts
// and flags answer -1, procedures return normally, GetCryptObj answers nil.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/runtime/CapiFinal.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/engines/ce_capi2.h"
#include "engine/engines/ce_cpro.h"
#include "engine/runtime/EngineErrors.h"
#include "korvel/SignCoreIntf.h"

using namespace korvel::signcore;

namespace {

using korvel::Exception;
// Thrown by Ref when a var argument is nil. It is raised inside the guards, so the caller gets the
// guard's failure answer instead of a crash.
KORVEL_DECLARE_EXCEPTION(EAccessViolation, Exception);

using Engine = uintptr_t;
using PWideChar = const char16_t*;
using PWideOut = char16_t*;

// The handle a client holds is the engine pointer itself, as GetCryptObj builds it. Nothing is
// looked up or checked, so any nonzero handle is taken as a live engine.
TCryptoEngine* AsEngine(Engine E) { return reinterpret_cast<TCryptoEngine*>(E); }

// A var argument the caller passed as nil.
int32_t& Ref(int32_t* p) {
  // Runs before the engine method is entered. A nil size, step or result pointer therefore becomes
  // an exception the guard reports, and it is never dereferenced.
  if (!p) throw EAccessViolation("Access violation: nil var argument");
  return *p;
}

// Integer operations: answer 3 on an exception, with its text recorded in the engine.
template <class F>
int32_t IntCall(Engine E, const char* Operation, F&& Body) {
  TCryptoEngine* engine = AsEngine(E);
  // A zero handle answers kErrFailed without entering Guard, so no error text is recorded for it.
  if (!engine) return kErrFailed;
  // Operation is the name under which a failure is recorded, and it need not match the export.
  // GetCurrentUserUID records as "GetCurrentUID" and RemoveSign as "RemoveSignature".
  return engine->Guard(Operation, [&]() -> int32_t { return Body(*engine); });
}

// Sizes, counts and flags: -1 on an exception. These and the procedures below run as one
// operation of their engine, as Guard runs the integer operations: the engine's password
// callbacks are bound to the calling thread until the call returns.
template <class F>
int32_t SizeCall(Engine E, F&& Body) {
  TCryptoEngine* engine = AsEngine(E);
  // A zero handle answers -1, the same value as a failure, so the two cannot be told apart.
  if (!engine) return -1;
  try {
    // Declared inside the try. The scope's own exceptions are caught, and its destructor unbinds
    // the callbacks before the catch runs, whether Body returns or throws.
    TOperationPasswordScope passwords(engine->PasswordCallbacks());
    return Body(*engine);
  } catch (...) {
    // -1 is also a possible real answer of some bodies, such as IsDifferentKeys when it is true.
    return -1;
  }
}

// Procedures: an exception is swallowed.
template <class F>
void ProcCall(Engine E, F&& Body) {
  TCryptoEngine* engine = AsEngine(E);
  // A zero handle is ignored silently, and so is any failure below. The caller's output buffers
  // stay as the engine left them, with no signal.
  if (!engine) return;
  try {
    TOperationPasswordScope passwords(engine->PasswordCallbacks());
    Body(*engine);
  } catch (...) {
  }
}

// A nil text becomes an empty String, so SetRootPath(E, nullptr) passes an empty root onward.
String TextOf(PWideChar p) { return p ? String(p) : String(); }

}  // namespace

// extern "C" keeps the names unmangled for lookup by name. Default visibility keeps them exported
// even when the library is built with hidden visibility.
#define KORVEL_EXPORT extern "C" __attribute__((visibility("default")))

// The engine is chosen by exact, case-sensitive name. Nil, any other name, or an exception while
// building answers 0.
KORVEL_EXPORT Engine GetCryptObj(PWideChar EngineName) {
  try {
    if (!EngineName) return 0;
    const String name(EngineName);
    // The upcast to TCryptoEngine* comes before the integer conversion. AsEngine's
    // reinterpret_cast back to TCryptoEngine* then lands on the same base subobject that was
    // stored.
    if (name == u"Ms Crypto API 2.0") return reinterpret_cast<Engine>(static_cast<TCryptoEngine*>(new TCryptoAPI20Engine()));
    if (name == u"CryptoPro CSP/1.1") return reinterpret_cast<Engine>(static_cast<TCryptoEngine*>(new TCryptoPro11Engine()));
  } catch (...) {
  }
  // Reached for every name other than the two above, including names CheckCompatibles accepts.
  return 0;
}

KORVEL_EXPORT void DoneEngine(Engine E) {
  try {
    // The handle must come from GetCryptObj and must not be used afterwards. A zero handle deletes
    // nullptr, which does nothing.
    delete AsEngine(E);
  } catch (...) {
  }
}

KORVEL_EXPORT int32_t CheckCompatibles(PWideChar Name) {
  // Answering 1 for a name here does not mean GetCryptObj builds an engine for it. Only two of
  // these eight names are accepted there.
  static const char16_t* const kNames[] = {u"Validata Crypto Engine", u"Ms Crypto API 2.0", u"CryptoPro CSP/1.1",
                                           u"Message-PRO",            u"LirSSL",            u"OpenSSL",
                                           u"ARD Token GOST",         u"myDSS"};
  if (!Name) return 0;
  // The lengths are compared first, so compare never reads past either string. The match is exact
  // and case-sensitive: "OpenSSL" answers 1, "openssl" answers 0.
  for (const char16_t* n : kNames)
    if (std::char_traits<char16_t>::length(n) == StrLen16(Name) &&
        std::char_traits<char16_t>::compare(n, Name, StrLen16(Name)) == 0)
      return 1;
  return 0;
}

// Forwards without a guard or engine handle and answers whatever SetDebugSink answers.
KORVEL_EXPORT int32_t SetCryptDebugCallBackProc(TCryptDebugCallBackProc Proc) { return SetDebugSink(Proc); }

// Takes no engine handle; any exception from the finalization is swallowed.
KORVEL_EXPORT void Qn_FinitLibrary() {
  try {
    CapiFinalization();
  } catch (...) {
  }
}

// Each size export becomes a one-argument function that evaluates Expr inside SizeCall. A failure
// of any of them answers -1.
#define KORVEL_SIZE_EXPORT(Name, Expr) \
  KORVEL_EXPORT int32_t Name(Engine E) { return SizeCall(E, [&](TCryptoEngine& e) { return Expr; }); }
// GetMaxPublicKeyPropertiesLength evaluates GetMaxReportSize, matching GetPublicKeyProperties,
// which forwards to GetReport. IsDifferentKeys maps true to -1 and false to 0.
KORVEL_SIZE_EXPORT(GetMaxEncodeAddition, e.GetMaxEncodeAddition())
KORVEL_SIZE_EXPORT(GetMaxSignatureLength, e.GetMaxSignatureLength())
KORVEL_SIZE_EXPORT(GetMaxUIDLength, e.GetMaxUIDLength())
KORVEL_SIZE_EXPORT(GetMaxCryptoParamNameLength, e.GetMaxCryptoParamNameLength())
KORVEL_SIZE_EXPORT(GetMaxCryptoParamValueLength, e.GetMaxCryptoParamValueLength())
KORVEL_SIZE_EXPORT(GetMaxErrorStringLength, e.GetMaxErrorStringLength())
KORVEL_SIZE_EXPORT(GetMaxPasswordLength, e.GetMaxPasswordLength())
KORVEL_SIZE_EXPORT(GetMaxFilePathLength, e.GetMaxFilePathLength())
KORVEL_SIZE_EXPORT(GetMaxSignAddition, e.GetMaxSignAddition())
KORVEL_SIZE_EXPORT(GetMaxPublicKeyTransferSize, e.GetMaxPublicKeyTransferSize())
KORVEL_SIZE_EXPORT(GetMaxReportSize, e.GetMaxReportSize())
KORVEL_SIZE_EXPORT(GetMaxPublicKeyPropertiesLength, e.GetMaxReportSize())
KORVEL_SIZE_EXPORT(GetCryptoParamNumber, e.GetCryptoParamNumber())
KORVEL_SIZE_EXPORT(GetRemoteGenType, e.GetRemoteGenType())
KORVEL_SIZE_EXPORT(IsDifferentKeys, e.IsDifferentKeys() ? -1 : 0)
#undef KORVEL_SIZE_EXPORT

KORVEL_EXPORT int32_t GetMaxAdditionEx(Engine E, PWideChar aUIDs) {
  // aUIDs reaches the engine as a raw pointer, nil included.
  return SizeCall(E, [&](TCryptoEngine& e) { return e.GetMaxAdditionEx(aUIDs); });
}

KORVEL_EXPORT int32_t InstallCertsInMyStore(Engine E, PWideChar aEKUoids) {
  // Answers a count through SizeCall, so a failure answers -1 rather than 3.
  return SizeCall(E, [&](TCryptoEngine& e) { return e.InstallCertsInMyStore(aEKUoids); });
}

KORVEL_EXPORT void GetCryptoParamName(Engine E, int32_t i, PWideOut Name) {
  // Name is the caller's buffer, which the engine writes into. As a procedure, a failure gives the
  // caller no sign.
  ProcCall(E, [&](TCryptoEngine& e) { e.GetCryptoParamName(i, Name); });
}

KORVEL_EXPORT void GetCryptoParamValue(Engine E, int32_t i, PWideOut Value) {
  ProcCall(E, [&](TCryptoEngine& e) { e.GetCryptoParamValue(i, Value); });
}

KORVEL_EXPORT int32_t SetCryptoParamValue(Engine E, int32_t i, PWideChar Value) {
  // Any exception answers 3, and its text is kept for GetCryptoErrorString.
  return IntCall(E, "SetCryptoParamValue", [&](TCryptoEngine& e) { return e.SetCryptoParamValue(i, Value); });
}

KORVEL_EXPORT int32_t GetParamInfo(Engine E, int32_t aParamNum, int32_t* aParamType, void* aParamInfo,
                                   int32_t* aInfoLength) {
  return IntCall(E, "GetParamInfo", [&](TCryptoEngine& e) {
    // Both var pointers pass through Ref before GetParamInfo runs. Either one nil fails the whole
    // call through the guard.
    return e.GetParamInfo(aParamNum, Ref(aParamType), aParamInfo, Ref(aInfoLength));
  });
}

KORVEL_EXPORT int32_t GetEncodeUIDBySignUID(Engine E, PWideChar SignUID, PWideOut EncodeUID) {
  return IntCall(E, "GetEncodeUIDBySignUID",
                 [&](TCryptoEngine& e) { return e.GetEncodeUIDBySignUID(SignUID, EncodeUID); });
}

KORVEL_EXPORT int32_t GetCurrentUserUID(Engine E, PWideOut CurrentUID) {
  return IntCall(E, "GetCurrentUID", [&](TCryptoEngine& e) { return e.GetCurrentUID(CurrentUID); });
}

KORVEL_EXPORT void GetCryptoErrorString(Engine E, int32_t ErrorCode, PWideOut ErrorStr) {
  // Reads the text kept for ErrorCode after a guarded failure. Its own failure leaves ErrorStr
  // untouched.
  ProcCall(E, [&](TCryptoEngine& e) { e.GetCryptoErrorString(ErrorCode, ErrorStr); });
}

KORVEL_EXPORT void GetLastErrorMessage(Engine E, PWideOut ErrorStr) {
  ProcCall(E, [&](TCryptoEngine& e) { e.GetLastErrorMessage(ErrorStr); });
}

KORVEL_EXPORT int32_t EncodeData(Engine E, void* mData, int32_t* mSize, PWideChar UID) {
  // mSize is passed by reference, so the engine can rewrite the caller's size in place.
  return IntCall(E, "EncodeData", [&](TCryptoEngine& e) { return e.EncodeData(mData, Ref(mSize), UID); });
}

KORVEL_EXPORT int32_t DecodeData(Engine E, void* mData, int32_t* mSize, PWideChar UID) {
  return IntCall(E, "DecodeData", [&](TCryptoEngine& e) { return e.DecodeData(mData, Ref(mSize), UID); });
}

KORVEL_EXPORT int32_t SignData(Engine E, const void* mData, int32_t mSize, void* mSignData, int32_t* mSignSize,
                               PWideChar UID) {
  // Only mSignSize is checked for nil; mData and mSignData reach the engine unchecked.
  return IntCall(E, "SignData",
                 [&](TCryptoEngine& e) { return e.SignData(mData, mSize, mSignData, Ref(mSignSize), UID); });
}

KORVEL_EXPORT int32_t VerifyData(Engine E, const void* mData, int32_t mSize, const void* mSignData,
                                 int32_t mSignSize, PWideOut UID) {
  return IntCall(E, "VerifyData",
                 [&](TCryptoEngine& e) { return e.VerifyData(mData, mSize, mSignData, mSignSize, UID); });
}

KORVEL_EXPORT int32_t VerifySignWOCheckValidity(Engine E, const void* mData, int32_t mSize, const void* mSignData,
                                                int32_t mSignSize, PWideOut UID) {
  return IntCall(E, "VerifySignWOCheckValidity", [&](TCryptoEngine& e) {
    return e.VerifySignWOCheckValidity(mData, mSize, mSignData, mSignSize, UID);
  });
}

KORVEL_EXPORT int32_t AddSign(Engine E, void* mData, int32_t* mSize, PWideChar UID) {
  return IntCall(E, "AddSign", [&](TCryptoEngine& e) { return e.AddSign(mData, Ref(mSize), UID); });
}

KORVEL_EXPORT int32_t RemoveSign(Engine E, void* mData, int32_t* mSize, PWideOut UID) {
  // Recorded under "RemoveSignature", the engine method's name, not the export's.
  return IntCall(E, "RemoveSignature", [&](TCryptoEngine& e) { return e.RemoveSignature(mData, Ref(mSize), UID); });
}

KORVEL_EXPORT int32_t SaveSignedDataToFile(Engine E, const void* DataPtr, int32_t DataSize, const void* SignPtr,
                                           int32_t SignSize, PWideChar FileName) {
  return IntCall(E, "SaveSignedDataToFile", [&](TCryptoEngine& e) {
    return e.SaveSignedDataToFile(DataPtr, DataSize, SignPtr, SignSize, FileName);
  });
}

KORVEL_EXPORT int32_t HashData(Engine E, const void* aBuffer, uint32_t aBufSize, int32_t aOutType,
                               void* aHashBuffer, int32_t* aHashSize) {
  return IntCall(E, "HashData", [&](TCryptoEngine& e) {
    // aHashSize is checked by Ref; the input and output buffers are not.
    return e.HashData(aBuffer, aBufSize, aOutType, aHashBuffer, Ref(aHashSize));
  });
}

KORVEL_EXPORT int32_t GetPureSign(Engine E, const void* aSign, uint32_t aSignSize, int32_t aOutType,
                                  void* aPureSign, int32_t* aPureSignLen) {
  return IntCall(E, "GetPureSign", [&](TCryptoEngine& e) {
    return e.GetPureSign(aSign, aSignSize, aOutType, aPureSign, Ref(aPureSignLen));
  });
}

// Stringizing makes the recorded operation name identical to the export and the engine method.
#define KORVEL_INT_EXPORT0(Name) \
  KORVEL_EXPORT int32_t Name(Engine E) { return IntCall(E, #Name, [&](TCryptoEngine& e) { return e.Name(); }); }
// These four take only the handle; their work and its failure text come wholly from the engine.
KORVEL_INT_EXPORT0(GenerateNewSSK)
KORVEL_INT_EXPORT0(GenerateNewSEK)
KORVEL_INT_EXPORT0(TransSignatureFromFileToTM)
KORVEL_INT_EXPORT0(TransPrivateKeyFromFileToTM)
#undef KORVEL_INT_EXPORT0

#define KORVEL_INT_EXPORT1(Name, T1) \
  KORVEL_EXPORT int32_t Name(Engine E, T1 a1) { return IntCall(E, #Name, [&](TCryptoEngine& e) { return e.Name(a1); }); }
KORVEL_INT_EXPORT1(IncludePublicKey, PWideChar)
KORVEL_INT_EXPORT1(IncludePublicEncodeKey, PWideChar)
KORVEL_INT_EXPORT1(IncludeCRL, PWideChar)
KORVEL_INT_EXPORT1(RemoveCertificate, PWideChar)
KORVEL_INT_EXPORT1(RemoteGenerateStart, char*)
KORVEL_INT_EXPORT1(RemoteGenerateFinish, const char*)
KORVEL_INT_EXPORT1(ExcludeSelfPublicKeyTransfer, char*)
KORVEL_INT_EXPORT1(IncludePublicKeyTransfer, const char*)
KORVEL_INT_EXPORT1(IncludeCACertificateFromTransfer, const char*)
KORVEL_INT_EXPORT1(ConvertTransferToSignedRequest, const char*)
KORVEL_INT_EXPORT1(SignFile, PWideChar)
KORVEL_INT_EXPORT1(RemoveSignaturesFromFile, PWideChar)
KORVEL_INT_EXPORT1(ShowCertificate, PWideChar)
#undef KORVEL_INT_EXPORT1

#define KORVEL_INT_EXPORT2(Name, Op, T1, T2)                                                   \
  KORVEL_EXPORT int32_t Name(Engine E, T1 a1, T2 a2) {                                        \
    return IntCall(E, #Op, [&](TCryptoEngine& e) { return e.Op(a1, a2); });                   \
  }
KORVEL_INT_EXPORT2(VerifyFile, VerifyFile, PWideChar, PWideChar)
KORVEL_INT_EXPORT2(GetUIDByCertIdent, GetUIDByCertIdent, PWideChar, PWideOut)
KORVEL_INT_EXPORT2(CreateDirStructure, CreateDirStructure, PWideChar, PWideChar)
KORVEL_INT_EXPORT2(GetReport, GetReport, PWideChar, PWideOut)
KORVEL_INT_EXPORT2(GetPublicKeyProperties, GetReport, PWideChar, PWideOut)
KORVEL_INT_EXPORT2(GetPublicKeyPropertiesByTransfer, GetReportByTransfer, const char*, PWideOut)
KORVEL_INT_EXPORT2(GetPublicKeyPropertiesByFile, GetReportByFile, PWideChar, PWideOut)
KORVEL_INT_EXPORT2(GetPublicKeyTransfer, GetPublicKeyTransfer, PWideChar, char*)
KORVEL_INT_EXPORT2(GetPublicKeyTransferByFile, GetPublicKeyTransferByFile, char*, PWideChar)
KORVEL_INT_EXPORT2(SavePublicKeyFromTransfer, SavePublicKeyFromTransfer, PWideChar, const char*)
KORVEL_INT_EXPORT2(GetUIDByPublicKeyTransfer, GetUIDByPublicKeyTransfer, const char*, PWideOut)
#undef KORVEL_INT_EXPORT2

KORVEL_EXPORT int32_t UpdateCertificateCash(Engine E, PWideChar aUID);
// Resets every key the engine holds, under its own password scope, and reports nothing.
KORVEL_EXPORT void ClearCash(Engine E) {
  ProcCall(E, [&](TCryptoEngine& e) { e.ResetAllKeys(); });
}

KORVEL_EXPORT int32_t UpdateCertificateCash(Engine E, PWideChar aUID) {
  // The engine answering -1 is taken as a request for a full reset. Any other answer, including
  // the guard's failure answer, is returned as it is.
  const int32_t r =
      IntCall(E, "UpdateCertificateCash", [&](TCryptoEngine& e) { return e.UpdateCertificateCash(aUID); });
  if (r != -1) return r;
  // Runs as a separate operation after the first guard has returned. An engine answer of -1 thus
  // becomes ResetAllKeys followed by the answer 0.
  ClearCash(E);
  return 0;
}

KORVEL_EXPORT int32_t RegisterOIDInfo(Engine E, PWideChar aOID, PWideChar aOIDName) {
  // The texts are converted inside the guard: a failed conversion is an engine error too.
  return IntCall(E, "RegisterOIDInfo", [&](TCryptoEngine& e) {
    // Checked inside the guard, so nil arguments answer kErrNullOrBadLength and conversion
    // failures are recorded like any other engine error.
    if (!aOID || !aOIDName) return kErrNullOrBadLength;
    return e.RegisterOIDInfo(String(aOID), String(aOIDName));
  });
}

KORVEL_EXPORT void SetRemoteGeneratePath(Engine E, PWideChar Path) {
  // Forwards to the engine's key template path setter; a nil Path reaches it unchanged.
  ProcCall(E, [&](TCryptoEngine& e) { e.SetKeyTemplatePath(Path); });
}

KORVEL_EXPORT int32_t RemoteGenerateStartEx(Engine E, PWideChar aNewUID, char* aPublicKeyTransfer, int32_t* aStep) {
  return IntCall(E, "RemoteGenerateStartEx", [&](TCryptoEngine& e) {
    // aStep is checked for nil before the remote generation starts.
    return e.RemoteGenerateStartEx(aNewUID, aPublicKeyTransfer, Ref(aStep));
  });
}

KORVEL_EXPORT int32_t RemoteGenerateFinishEx(Engine E, const char* aPublicKeyTransfer, int32_t* aStep) {
  return IntCall(E, "RemoteGenerateFinishEx",
                 [&](TCryptoEngine& e) { return e.RemoteGenerateFinishEx(aPublicKeyTransfer, Ref(aStep)); });
}

KORVEL_EXPORT int32_t CertAndRequestTransferMatch(Engine E, const char* aCertificateTransfer,
                                                  const char* aRequestTransfer, int32_t* aMatchResult) {
  return IntCall(E, "CertAndRequestTransferMatch", [&](TCryptoEngine& e) {
    // A nil aMatchResult fails the call before either transfer is read.
    return e.CertAndRequestTransferMatch(aCertificateTransfer, aRequestTransfer, Ref(aMatchResult));
  });
}

KORVEL_EXPORT void SetPasswordRequestFunc(Engine E, TPassRequestFunc Func) {
  // Runs under the callbacks in force before the change. The new function binds only to later
  // operations.
  ProcCall(E, [&](TCryptoEngine& e) { e.SetPasswordRequest(Func); });
}

KORVEL_EXPORT void SetTMRequestFunc(Engine E, TTMRequestFunc Func) {
  ProcCall(E, [&](TCryptoEngine& e) { e.SetTMRequest(Func); });
}

KORVEL_EXPORT void SetRootPath(Engine E, PWideChar RootPath) {
  // Uses its own try rather than ProcCall: no password scope is bound, and failures are traced
  // with their message instead of being dropped.
  TCryptoEngine* engine = AsEngine(E);
  if (!engine) return;
  try {
    const String root = TextOf(RootPath);
    // Runs before the engine setter. When it throws, engine->SetRootPath is never reached and the
    // engine keeps its previous root.
    SetZivadRoot(root);
    engine->SetRootPath(root);
  } catch (const std::exception& ex) {
    // A second, different root is refused; the first stays in force.
    SendCryptDebugText(u"SetRootPath - " + ExceptionMessage(ex));
  } catch (...) {
  }
}

KORVEL_EXPORT int32_t Import(Engine E, int32_t aDataType, int32_t aFlags, const void* aData, int32_t aDataSize) {
  // aData and aDataSize reach the engine as given; only the guard stands between them and the
  // caller.
  return IntCall(E, "Import", [&](TCryptoEngine& e) { return e.Import(aDataType, aFlags, aData, aDataSize); });
}

KORVEL_EXPORT int32_t ExportObject(Engine E, int32_t aDataType, const void* aParamData, int32_t aParamDataSize,
                                   int32_t aFlags, void* aData, int32_t* aDataSize) {
  return IntCall(E, "ExportObject", [&](TCryptoEngine& e) {
    // aDataSize is checked by Ref and passed by reference, so the engine can report the size it
    // wrote or needs.
    return e.ExportObject(aDataType, aParamData, aParamDataSize, aFlags, aData, Ref(aDataSize));
  });
}

// Every export has the type its clients take it with.
#define KORVEL_CHECK_EXPORT(Name) \
  static_assert(std::is_same_v<decltype(&::Name), korvel::signcore_intf::Name>, #Name " differs from its contract");
// Applied to every export listed in KORVEL_SIGNCORE_EXPORTS. A function whose type differs from
// the contract's pointer type fails to compile here.
KORVEL_SIGNCORE_EXPORTS(KORVEL_CHECK_EXPORT)
#undef KORVEL_CHECK_EXPORT

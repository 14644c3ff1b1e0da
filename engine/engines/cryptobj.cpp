/*
 * The base crypto engine that specific engines derive from. Many handlers here only return -1
 * (failure) or a fixed limit, and derived engines override them; a few, such as ExportCheckedUID,
 * SaveSignedDataToFile and GetPureSign, do real work through other virtual methods. Callers reach
 * the handlers through Import and ExportObject, which look up a numeric data-type code in the
 * constant route tables at the end of the file. Each route adapts the generic argument pack to its
 * handler's signature and bounds text arguments with TBoundedText. Buffer exports follow one
 * convention: a null buffer asks for the size and returns 0, and a buffer that is too small gets
 * the needed size back with -1.
 */
#include "engine/wrapper/cryptobj.h"

#include <atomic>
#include <cstring>

#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

// ---- TCryptoEngine --------------------------------------------------------------------

TCryptoEngine::TCryptoEngine() : FFiledCause(new TSyncExceptStr()) {}

// The engine owns the TSyncExceptStr that the constructor creates; RecordException writes into it.
TCryptoEngine::~TCryptoEngine() { delete FFiledCause; }

// Each macro defines the default failing body for one handler signature family. The letters match
// the argument forms that the dispatch tables below use (I3, I2, A to E).
#define KORVEL_DEF_I3(N) \
  int32_t TCryptoEngine::N(int32_t, const void*, int32_t) { return -1; }
#define KORVEL_DEF_I2(N) \
  int32_t TCryptoEngine::N(int32_t, const void*) { return -1; }
#define KORVEL_DEF_A(N) \
  int32_t TCryptoEngine::N(int32_t, void*, int32_t&) { return -1; }
#define KORVEL_DEF_B(N) \
  int32_t TCryptoEngine::N(int32_t, const void*, void*, int32_t&) { return -1; }
#define KORVEL_DEF_C(N) \
  int32_t TCryptoEngine::N(int32_t, const void*, int32_t, void*, int32_t&) { return -1; }
#define KORVEL_DEF_D(N) \
  int32_t TCryptoEngine::N(const void*, int32_t, int32_t, void*, int32_t&) { return -1; }
#define KORVEL_DEF_E(N) \
  int32_t TCryptoEngine::N(int32_t, const void*, int32_t, int32_t, void*, int32_t&) { return -1; }

// Handlers with a behaviour of their own in the base are defined further below.
KORVEL_DEF_I3(IncludeCRLBuffer)
KORVEL_DEF_I3(IncludeCRLCacheOnly)
KORVEL_DEF_I3(IncludePKBuffer)
KORVEL_DEF_I3(IncludeCABuffer)
KORVEL_DEF_I3(IncludePKBufferCashOnly)
KORVEL_DEF_I3(ImportSelfCertificate)
KORVEL_DEF_I3(IncludeCAKeyBuffer)
KORVEL_DEF_I3(DeleteSelfKey)
KORVEL_DEF_I3(Import21)
KORVEL_DEF_I3(InstallCert)
KORVEL_DEF_I3(IncludeCertPkcs7Start)
KORVEL_DEF_I3(IncludeCACertPkcs7Start)
KORVEL_DEF_I3(Import27)

int32_t TCryptoEngine::SetCallerOrigin(int32_t, const void* aData, int32_t aDataSize) {
  // An origin of at most 4096 bytes is accepted. A zero size with null data is valid and records
  // an empty origin.
  constexpr int32_t kMaxOrigin = 4096;
  // Only the first successful call sets the origin; any later call returns -1, even with identical
  // bytes. Example: a size of 10 with null data fails, and so does a size of 5000.
  if (FCallerOriginSet || aDataSize < 0 || aDataSize > kMaxOrigin || (aDataSize > 0 && !aData)) return -1;
  const auto* bytes = static_cast<const unsigned char*>(aData);
  FCallerOrigin.assign(bytes, bytes + aDataSize);  // an identity only: byte for unit
  // The flag is raised only after the copy, so an assign that throws leaves the origin still
  // settable.
  FCallerOriginSet = true;
  return 0;
}
// The B to E handler lists are expanded with the matching default-body macro, so each listed
// handler fails with -1 unless a derived engine overrides it.
KORVEL_DEF_A(ExportCrlsReport)
KORVEL_DEF_A(ExportSelfOpenKeyPresenFlag)
KORVEL_DEF_A(ExportCashOpenKeySupport)
KORVEL_DEF_A(ExportConstOne)
KORVEL_DEF_A(ExportRequestForNewKey)
KORVEL_DEF_A(ExportParamCheckRes)
KORVEL_DEF_A(ExportCheckDeviceList)
KORVEL_ENGINE_HANDLERS_B(KORVEL_DEF_B)
KORVEL_ENGINE_HANDLERS_C(KORVEL_DEF_C)
KORVEL_ENGINE_HANDLERS_D(KORVEL_DEF_D)
KORVEL_ENGINE_HANDLERS_E(KORVEL_DEF_E)
#undef KORVEL_DEF_I3
#undef KORVEL_DEF_I2
#undef KORVEL_DEF_A
#undef KORVEL_DEF_B
#undef KORVEL_DEF_C
#undef KORVEL_DEF_D
#undef KORVEL_DEF_E

// Import 3: the older form of Import 1.
int32_t TCryptoEngine::IncludePKBufferCompat(int32_t aFlags, const void* aData, int32_t aDataSize) {
  // The call goes through the virtual IncludePKBuffer, so an override of it serves both import
  // code 1 and code 3.
  return IncludePKBuffer(aFlags, aData, aDataSize);
}

// Flags 0 install the Ex callback through SetPasswordRequestEx, and flags 5 store the Ex2
// callback. Any other flags change nothing, yet still report success.
int32_t TCryptoEngine::SetPasswordRequestCallback(int32_t aFlags, const void* aData) {
  // aData is the function pointer itself.
  if (aFlags == 0)
    SetPasswordRequestEx(reinterpret_cast<TPassRequestExFunc>(const_cast<void*>(aData)));
  else if (aFlags == 5)
    FPassReqEx2Func = reinterpret_cast<TPassRequestEx2Func>(const_cast<void*>(aData));
  return 0;
}

int32_t TCryptoEngine::SetDelKeyRequestFunc(int32_t, const void* aData) {
  // The pointer is stored without checking, so a null aData clears the callback.
  FDelKeyRequestFunc = reinterpret_cast<TDelKeyRequestFunc>(const_cast<void*>(aData));
  return 0;
}

int32_t TCryptoEngine::SetParentWindow(int32_t, const void* aData) {
  // aData points at the handle. The size is not passed to this handler; Import checks it.
  HWND h = 0;
  // memcpy reads the handle without requiring aData to be aligned for HWND. Exactly sizeof(HWND)
  // bytes are read.
  std::memcpy(&h, aData, sizeof(h));
  FhWindow = h;
  return 0;
}

int32_t TCryptoEngine::SetShowInfoCallBackFunction(int32_t, const void* aData) {
  // A debug trace is sent before the callback is stored.
  SendCryptDebugText(u"SetShowInfoCallBackFunction");
  FShowInfoFunc = reinterpret_cast<TShowInfoFunc>(const_cast<void*>(aData));
  return 0;
}

// The base check that the current key can sign: a fixed text is signed under the UID in
// aData and verified, which writes the signer's UID back into aData.
int32_t TCryptoEngine::ExportCheckedUID(int32_t, void* aData, int32_t& aDataSize) {
  // The size is in bytes for char16_t units: the base maximum of 255 gives 510. A null aData is a
  // size query.
  const int32_t needed = 2 * GetMaxUIDLength();
  if (!aData) {
    aDataSize = needed;
    return 0;
  }
  if (aDataSize < needed) {
    aDataSize = needed;
    return -1;
  }
  // The terminator is left out of the signed length, hence sizeof - 1.
  static const char kCheckText[] = "Data for sign to check secret key ready";
  auto* uid = static_cast<char16_t*>(aData);
  // The signature buffer takes the engine's maximum signature length; signSize goes in as the
  // capacity and comes back as the length used.
  std::vector<uint8_t> sign(static_cast<size_t>(GetMaxSignatureLength()));
  int32_t signSize = static_cast<int32_t>(sign.size());
  // Here uid is an input, the signer to sign under; a signing error is returned unchanged.
  int32_t r = SignData(kCheckText, static_cast<int32_t>(sizeof(kCheckText) - 1), sign.data(), signSize, uid);
  if (r != 0) return r;
  // The whole caller buffer is zeroed so that VerifyData writes the signer UID into clean memory,
  // and the old UID text cannot survive past the new one.
  std::memset(aData, 0, static_cast<size_t>(aDataSize));
  r = VerifyData(kCheckText, static_cast<int32_t>(sizeof(kCheckText) - 1), sign.data(), signSize, uid);
  // On success the size becomes the UID's byte length without its terminator: a UID of "AB" gives
  // 4.
  if (r == 0) aDataSize = 2 * static_cast<int32_t>(StrLen16(uid));
  return r;
}

int32_t TCryptoEngine::Import14() { return -1; }
// The thread flag is accepted and ignored.
int32_t TCryptoEngine::ImportNeedThreadFlag(bool) { return 0; }

int32_t TCryptoEngine::SetChangeINNToINNLE(int32_t aFlags) {
  // Only bit 0 counts: flags 3 enable the change and flags 2 disable it.
  SetChangeINNToINNLEFlag((aFlags & 1) != 0);
  return 0;
}

int32_t TCryptoEngine::IncludeCAFile(int32_t, const char16_t*) { return -1; }
int32_t TCryptoEngine::ExportRandomBuffer(void*, int32_t) { return -1; }

int32_t TCryptoEngine::CheckSignAlgCompatible(const String&, const String&, bool& Compatible) {
  // The base answers "not compatible" with a failure code, so ExportSignAlgCompatible leaves the
  // caller's buffer untouched.
  Compatible = false;
  return -1;
}

void TCryptoEngine::SetPasswordRequest(TPassRequestFunc Value) { FPassReqFunc = Value; }
void TCryptoEngine::SetPasswordRequestEx(TPassRequestExFunc Value) { FPassReqExFunc = Value; }

void TCryptoEngine::SetKeyTemplatePath(const char16_t* Value) {
  // A null path is treated as an empty string before the root is expanded and a delimiter is
  // added.
  FKeyTemplatePath = AddPathDelimiter(ExpandZivadRoot(Value ? String(Value) : String()));
}

int32_t TCryptoEngine::GetMaxEncodeAddition() { return 255; }
int32_t TCryptoEngine::GetMaxSignatureLength() { return 255; }
int32_t TCryptoEngine::GetMaxUIDLength() { return 255; }
int32_t TCryptoEngine::GetMaxCryptoParamNameLength() { return 255; }
// This limit is in characters including the terminator, since GetCryptoParamValue copies at most
// 1023.
int32_t TCryptoEngine::GetMaxCryptoParamValueLength() { return 1024; }
int32_t TCryptoEngine::GetMaxErrorStringLength() { return 255; }
int32_t TCryptoEngine::GetMaxPasswordLength() { return 255; }

// The count comes from the names alone. FParamValues must therefore be at least as long as
// FParamNames, because the value accessors check indices against this count.
int32_t TCryptoEngine::GetCryptoParamNumber() { return static_cast<int32_t>(FParamNames.size()); }

namespace {
// Copies Text with its terminator, or at most MaxChars characters when MaxChars >= 0.
void CopyText(const String& Text, char16_t* Dest, int64_t MaxChars = -1) {
  // Dest must have room for n + 1 units. With MaxChars < 0 nothing limits n, so the buffer must
  // fit the whole text plus its terminator.
  if (!Dest) return;
  size_t n = Text.size();
  // Example: "ABCDE" with MaxChars 3 writes "ABC" and a terminator, which is 4 units.
  if (MaxChars >= 0 && n > static_cast<size_t>(MaxChars)) n = static_cast<size_t>(MaxChars);
  std::memcpy(Dest, Text.data(), n * sizeof(char16_t));
  Dest[n] = 0;
}
}  // namespace

void TCryptoEngine::GetCryptoParamName(int32_t i, char16_t* Name) {
  if (!Name) return;
  // Indices are 1-based. An index out of range, or an empty name, yields an empty string rather
  // than an error.
  if (i >= 1 && i <= GetCryptoParamNumber() && !FParamNames[static_cast<size_t>(i - 1)].empty())
    CopyText(FParamNames[static_cast<size_t>(i - 1)], Name);
  else
    Name[0] = 0;
}

void TCryptoEngine::GetCryptoParamValue(int32_t i, char16_t* Value) {
  if (!Value) return;
  // Values are cut to GetMaxCryptoParamValueLength() - 1 characters, so with the base limit the
  // output, terminator included, fits in 1024 units.
  if (i >= 1 && i <= GetCryptoParamNumber() && !FParamValues[static_cast<size_t>(i - 1)].empty())
    CopyText(FParamValues[static_cast<size_t>(i - 1)], Value, GetMaxCryptoParamValueLength() - 1);
  else
    Value[0] = 0;
}

int32_t TCryptoEngine::SetCryptoParamValue(int32_t i, const char16_t* Value) {
  // Indices run from 1 to the parameter count; anything outside fails without marking the table
  // changed.
  if (i < 1 || i > GetCryptoParamNumber()) return -1;
  FParamValues[static_cast<size_t>(i - 1)] = Value ? String(Value) : String();
  // Every successful set marks the table changed, even when the value is the same.
  FParamsChanged = true;
  return 0;
}

void TCryptoEngine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  try {
    // Example: code 5 gives "CRYPTO ENGINE ERROR : 5". A null ErrorStr writes nothing, and any
    // exception is swallowed, leaving the buffer as it was.
    CopyText(u"CRYPTO ENGINE ERROR : " + Utf8ToString(std::to_string(ErrorCode)), ErrorStr);
  } catch (...) {
  }
}

int32_t TCryptoEngine::IncludePublicKey(const char16_t*) { return -1; }
void TCryptoEngine::ResetAllKeys() {}
int32_t TCryptoEngine::UpdateCertificateCash(const char16_t*) { return -1; }
int32_t TCryptoEngine::RemoveCertificate(const char16_t*) { return -1; }
int32_t TCryptoEngine::IncludeCRL(const char16_t*) { return -1; }
void TCryptoEngine::GetLastErrorMessage(char16_t* ErrorStr) {
  // The base keeps no last error, so it always writes an empty string.
  if (ErrorStr) ErrorStr[0] = 0;
}
int32_t TCryptoEngine::GenerateNewSSK() { return -1; }
int32_t TCryptoEngine::GenerateNewSEK() { return -1; }
bool TCryptoEngine::IsDifferentKeys() { return false; }
int32_t TCryptoEngine::IncludePublicEncodeKey(const char16_t*) { return -1; }
int32_t TCryptoEngine::SignFile(const char16_t*) { return -1; }
int32_t TCryptoEngine::VerifyFile(const char16_t*, const char16_t*) { return -1; }
int32_t TCryptoEngine::RemoveSignaturesFromFile(const char16_t*) { return -1; }
int32_t TCryptoEngine::TransPrivateKeyFromFileToTM() { return -1; }
int32_t TCryptoEngine::TransSignatureFromFileToTM() { return -1; }
int32_t TCryptoEngine::GetMaxPublicKeyTransferSize() { return 4096; }
int32_t TCryptoEngine::RemoteGenerateStart(char*) { return -1; }
int32_t TCryptoEngine::RemoteGenerateFinish(const char*) { return -1; }
int32_t TCryptoEngine::ExcludeSelfPublicKeyTransfer(char*) { return -1; }
int32_t TCryptoEngine::IncludePublicKeyTransfer(const char*) { return -1; }
int32_t TCryptoEngine::GetPublicKeyTransfer(const char16_t*, char*) { return -1; }
int32_t TCryptoEngine::SavePublicKeyFromTransfer(const char16_t*, const char*) { return -1; }
int32_t TCryptoEngine::RemoteGenerateStartEx(const char16_t*, char*, int32_t&) { return -1; }
int32_t TCryptoEngine::RemoteGenerateFinishEx(const char*, int32_t&) { return -1; }
int32_t TCryptoEngine::GetPublicKeyTransferByFile(char*, const char16_t*) { return -1; }
int32_t TCryptoEngine::IncludeCACertificateFromTransfer(const char*) { return -1; }
int32_t TCryptoEngine::AddSign(void*, int32_t&, const char16_t*) { return -1; }
int32_t TCryptoEngine::RemoveSignature(void*, int32_t&, char16_t*) { return -1; }
// In the base this gives 255 + 255 = 510.
int32_t TCryptoEngine::GetMaxSignAddition() { return GetMaxSignatureLength() + 255; }
// Example: 3 recipients give 3 * 255 = 765 in the base.
int32_t TCryptoEngine::GetMaxMultiEncodeAddition(int32_t aUserCount) { return aUserCount * GetMaxEncodeAddition(); }

int32_t TCryptoEngine::SaveSignedDataToFile(const void* DataPtr, int32_t DataSize, const void* SignPtr,
                                            int32_t SignSize, const char16_t* FileName) {
  // A null or empty file name, null data, DataSize <= 0 or a negative SignSize returns 0 without
  // writing any file.
  if (!FileName || !*FileName || !DataPtr || DataSize <= 0 || SignSize < 0) return 0;
  try {
    std::vector<uint8_t> block;
    // The signature is appended only when its size is positive and its pointer is non-null; a null
    // SignPtr with a positive size writes the data alone.
    const size_t signBytes = (SignSize > 0 && SignPtr) ? static_cast<size_t>(SignSize) : 0;
    block.resize(static_cast<size_t>(DataSize) + signBytes);
    std::memcpy(block.data(), DataPtr, static_cast<size_t>(DataSize));
    if (signBytes) std::memcpy(block.data() + DataSize, SignPtr, signBytes);
    // The root macro in the file name is expanded before writing.
    const String name = ExpandZivadRoot(FileName);
    // The data and signature go to the file as a single block.
    return WriteBufferToFile(name.c_str(), block.data(), block.size()) ? 0 : kErrSaveWrite;
  } catch (...) {
    // An exception while building or writing the block, such as a failed allocation, maps to
    // kErrSaveBlock rather than kErrSaveWrite.
    return kErrSaveBlock;
  }
}

int32_t TCryptoEngine::GetRemoteGenType() { return 1; }
int32_t TCryptoEngine::GetMaxReportSize() { return -1; }
int32_t TCryptoEngine::GetReport(const char16_t*, char16_t*) { return -1; }

int32_t TCryptoEngine::GetMaxAdditionEx(const char16_t* aUIDs) {
  // No UID list counts as one recipient.
  if (!aUIDs || !*aUIDs) return GetMaxEncodeAddition();
  TStringList list;
  // The per-recipient addition is multiplied by the number that DecodeUIDsList returns. For
  // example, 3 UIDs give 765 in the base.
  return GetMaxEncodeAddition() * DecodeUIDsList(aUIDs, &list);
}

int32_t TCryptoEngine::GetUIDByPublicKeyTransfer(const char*, char16_t*) { return -1; }
int32_t TCryptoEngine::GetReportByTransfer(const char*, char16_t*) { return -1; }
int32_t TCryptoEngine::GetReportByFile(const char16_t*, char16_t*) { return -1; }
int32_t TCryptoEngine::CreateDirStructure(const char16_t*, const char16_t*) { return -1; }

int32_t TCryptoEngine::VerifySignWOCheckValidity(const void* mData, int32_t mSize, const void* mSignData,
                                                 int32_t mSignSize, char16_t* UID) {
  // The base verifies in the ordinary way; engines that can skip validity checks override this.
  return VerifyData(mData, mSize, mSignData, mSignSize, UID);
}

int32_t TCryptoEngine::CertAndRequestTransferMatch(const char*, const char*, int32_t& aMatchResult) {
  // The call succeeds while reporting -1, meaning the match could not be decided.
  aMatchResult = -1;
  return 0;
}

int32_t TCryptoEngine::ConvertTransferToSignedRequest(const char*) { return -1; }
int32_t TCryptoEngine::HashData(const void*, uint32_t, int32_t, void*, int32_t&) { return -1; }
int32_t TCryptoEngine::ShowCertificate(const char16_t*) { return -1; }

int32_t TCryptoEngine::GetPureSign(const void* aSign, uint32_t aSignSize, int32_t, void* aPureSign,
                                   int32_t& aPureSignLen) {
  if (!aSign || aSignSize == 0) return -1;
  // The signature is rendered as hex text. The output is this text, not the raw signature bytes.
  const AnsiString hex = BufferToHexA(aSign, aSignSize, 255, 255);
  // The required size includes the terminator.
  const int32_t needed = static_cast<int32_t>(hex.size()) + 1;
  const int32_t given = aPureSignLen;
  // aPureSignLen always receives the required size, both for a size query and when the buffer is
  // too small.
  aPureSignLen = needed;
  if (!aPureSign) return 0;
  // The capacity check uses the caller's original value, which was saved before it was
  // overwritten.
  if (given < needed) return -1;
  std::memcpy(aPureSign, hex.c_str(), static_cast<size_t>(needed));
  return 0;
}

int32_t TCryptoEngine::GetUIDByCertIdent(const char16_t*, char16_t*) { return -1; }
int32_t TCryptoEngine::InstallCertsInMyStore(const char16_t*) { return -1; }
int32_t TCryptoEngine::RegisterOIDInfo(const String&, const String&) { return -1; }
int32_t TCryptoEngine::GetParamInfo(int32_t, int32_t&, void*, int32_t&) { return -1; }

int32_t TCryptoEngine::GetTokenID(AnsiString& sID) {
  // sID is cleared first, so a caller ignoring the error still sees an empty ID.
  sID.clear();
  return -1;
}

// ---- non-virtual ----------------------------------------------------------------------

String TCryptoEngine::GetRootPath() { return GetZivadRoot(); }
// The root path is held by the ZivadRoot functions, not by the engine object.
void TCryptoEngine::SetRootPath(const String& Value) { SetZivadRoot(Value); }

bool TCryptoEngine::MoveSafe(const char16_t* aSrc, char16_t* aDest, int32_t aMaxLen) {
  // aDest must hold aMaxLen characters plus a terminator, because CopyText writes the terminator
  // after the limit.
  if (!aSrc || !aDest || aMaxLen <= 0) return false;
  try {
    // A copy that throws is ignored, and true is still returned.
    CopyText(String(aSrc), aDest, aMaxLen);
  } catch (...) {
  }
  return true;
}

String TCryptoEngine::ExpandRootMacro(const String& Text) {
  static const String kMacro = u"%ZIVADROOT%";
  String result = Text;
  for (;;) {
    if (result.empty()) return result;
    // The search runs on an upper-cased copy, so "%zivadroot%" matches too, while the original
    // case is kept elsewhere.
    const size_t p = UpperCaseText(result).find(kMacro);
    if (p == String::npos) return result;
    String after = result.substr(p + kMacro.size());
    // One path separator right after the macro is dropped. Example: with a root of "C:\Z\",
    // "%zivadroot%\keys" becomes "C:\Z\keys".
    if (!after.empty() && (after[0] == u'\\' || after[0] == u'/')) after.erase(0, 1);
    // The loop keeps going until no macro is left, replacing every occurrence.
    result = result.substr(0, p) + GetZivadRoot() + after;
  }
}

String TCryptoEngine::ExpandFolderPath(const char16_t* Text) {
  // A null text returns an empty string without a delimiter being added.
  if (!Text) return String();
  return AddPathDelimiter(ExpandZivadRoot(Text));
}

int32_t TCryptoEngine::ExportSignAlgCompatible(int32_t aFlags, const char16_t* aParamData, void* aData,
                                               int32_t& aDataSize) {
  // The result is a 4-byte integer flag; a null buffer is a size query.
  if (!aData) {
    aDataSize = 4;
    return 0;
  }
  if (aDataSize <= 3) {
    aDataSize = 4;
    return -1;
  }
  bool compatible = false;
  // The flags are shifted by one to pick the library type name: flags 0 select type 1.
  const int32_t r = CheckSignAlgCompatible(GetCryptoLibTypeName(aFlags + 1),
                                           aParamData ? String(aParamData) : String(), compatible);
  // The flag is written only when the check succeeds. aDataSize is not updated on success.
  if (r == 0) {
    const int32_t flag = compatible ? 1 : 0;
    std::memcpy(aData, &flag, sizeof(flag));
  }
  return r;
}

int32_t TCryptoEngine::ExportTokenID(void* aData, int32_t& aDataSize) {
  AnsiString id;
  const int32_t r = GetTokenID(id);
  // A GetTokenID failure is returned before the size query is handled, so even a null-buffer query
  // fails in that case.
  if (r != 0) {
    SendCryptDebugText(Format("ExportTokenID - Error %d", {r}));
    return r;
  }
  SendCryptDebugText(Format("ExportTokenID - ID=%s", {id}));
  const int32_t len = static_cast<int32_t>(id.size());
  if (!aData) {
    aDataSize = len;
    return 0;
  }
  if (aDataSize < len) {
    aDataSize = len;
    return -1;
  }
  // The ID is copied without a terminator; aDataSize gives its exact byte count.
  aDataSize = len;
  std::memcpy(aData, id.data(), id.size());
  return 0;
}

void TCryptoEngine::RecordException(const char* Operation) noexcept {
  try {
    std::string cls, msg;
    CurrentExceptionInfo(cls, msg);
    // The record reads "TCryptoAPI20Engine.<Operation>: <class>: <message>" for the exception
    // currently being handled, so this must be called from inside a catch block.
    FFiledCause->SetLastExceptionInfo(S("TCryptoAPI20Engine.") + S(Operation) + u": " + S(cls) + u": " + S(msg));
  } catch (...) {
    // Nothing more can be recorded; the caller still answers 3.
  }
}

int32_t TCryptoEngine::Guard(const char* Operation, const std::function<int32_t()>& Body) noexcept {
  try {
    // Ends before the handler below runs: the binding is gone on the exception's way too.
    TOperationPasswordScope passwords(PasswordCallbacks());
    return Body();
  } catch (...) {
    RecordException(Operation);
    // Any exception from Body becomes kErrFailed after it has been recorded.
    return kErrFailed;
  }
}

// ---- dispatch -------------------------------------------------------------------------

namespace {

// The generic import arguments that every import route receives.
struct TImportArgs {
  int32_t Flags;
  const void* Data;
  int32_t Size;
};

// Each route pairs a code, a handler name and an argument form with a captureless lambda, stored
// as a plain function pointer.
struct TImportRoute {
  TDispatchInfo Info;
  int32_t (*Call)(TCryptoEngine& E, const TImportArgs& a);
};

// #N records the handler's name in the route info, which the dispatch tables return.
#define KORVEL_I3(code, N) \
  {{code, #N, "I3"}, [](TCryptoEngine& E, const TImportArgs& a) { return E.N(a.Flags, a.Data, a.Size); }}
#define KORVEL_I2(code, N) \
  {{code, #N, "I2"}, [](TCryptoEngine& E, const TImportArgs& a) { return E.N(a.Flags, a.Data); }}
// The text forms read their argument up to its terminator: a given size bounds it first.
#define KORVEL_IFILE(code, N)                                                \
  {{code, #N, "File"}, [](TCryptoEngine& E, const TImportArgs& a) {          \
     const TBoundedText text(a.Data, a.Size);                                \
     return E.N(static_cast<const char16_t*>(text.Data()));                  \
   }}
// Transfer handlers take narrow text, while File handlers take char16_t text.
#define KORVEL_ITRANSFER(code, N)                                            \
  {{code, #N, "Transfer"}, [](TCryptoEngine& E, const TImportArgs& a) {      \
     const TBoundedText text(a.Data, a.Size);                                \
     return E.N(static_cast<const char*>(text.Data()));                      \
   }}

// Lookup takes the first matching code. Each code appears once here, and codes missing from the
// table make Import return -1.
const TImportRoute kImportRoutes[] = {
    KORVEL_I3(1, IncludePKBuffer),
    KORVEL_IFILE(2, IncludePublicKey),
    KORVEL_I3(3, IncludePKBufferCompat),
    KORVEL_IFILE(4, IncludePublicEncodeKey),
    KORVEL_I3(5, IncludeCABuffer),
    {{6, "IncludeCAFile", "FlagsFile"},
     [](TCryptoEngine& E, const TImportArgs& a) {
       // Unlike the other File routes, this one also passes the flags to its handler.
       const TBoundedText text(a.Data, a.Size);
       return E.IncludeCAFile(a.Flags, static_cast<const char16_t*>(text.Data()));
     }},
    KORVEL_ITRANSFER(7, IncludePublicKeyTransfer),
    KORVEL_ITRANSFER(8, IncludeCACertificateFromTransfer),
    KORVEL_I3(9, IncludeCRLBuffer),
    KORVEL_IFILE(10, IncludeCRL),
    KORVEL_I3(11, IncludePKBufferCashOnly),
    KORVEL_I3(12, IncludeCAKeyBuffer),
    KORVEL_I3(13, ImportSelfCertificate),
    {{14, "Import14", "None"}, [](TCryptoEngine& E, const TImportArgs&) { return E.Import14(); }},
    KORVEL_I2(15, SetPasswordRequestCallback),
    {{16, "ImportNeedThreadFlag", "Bool"},
     [](TCryptoEngine& E, const TImportArgs& a) { return E.ImportNeedThreadFlag(a.Flags == 1); }},
    KORVEL_I3(17, DeleteSelfKey),
    KORVEL_I2(18, SetDelKeyRequestFunc),
    {{19, "SetParentWindow", "I2"},
     [](TCryptoEngine& E, const TImportArgs& a) {
       // The data must hold a whole handle.
       if (!a.Data || a.Size < static_cast<int32_t>(sizeof(HWND))) return kErrNullOrBadLength;
       // The route checks the size and pointer before the handler reads the handle.
       return E.SetParentWindow(a.Flags, a.Data);
     }},
    KORVEL_I2(20, SetShowInfoCallBackFunction),
    KORVEL_I3(21, Import21),
    KORVEL_I3(22, InstallCert),
    KORVEL_I3(23, IncludeCRLCacheOnly),
    {{24, "SetChangeINNToINNLE", "Flags"},
     [](TCryptoEngine& E, const TImportArgs& a) { return E.SetChangeINNToINNLE(a.Flags); }},
    KORVEL_I3(25, IncludeCertPkcs7Start),
    KORVEL_I3(26, IncludeCACertPkcs7Start),
    KORVEL_I3(27, Import27),
    KORVEL_I3(28, SetCallerOrigin),
};
#undef KORVEL_I3
#undef KORVEL_I2
#undef KORVEL_IFILE
#undef KORVEL_ITRANSFER

// DataSize is a reference, so handlers write sizes straight back into the caller's variable.
struct TExportArgs {
  int32_t DataType;
  const void* ParamData;
  int32_t ParamDataSize;
  int32_t Flags;
  void* Data;
  int32_t& DataSize;
};

struct TExportRoute {
  TDispatchInfo Info;
  int32_t (*Call)(TCryptoEngine& E, TExportArgs& a);
};

#define KORVEL_XA(code, N) \
  {{code, #N, "A"}, [](TCryptoEngine& E, TExportArgs& a) { return E.N(a.Flags, a.Data, a.DataSize); }}
// Form B passes no size to its handler, which reads the parameter up to its terminator.
#define KORVEL_XB(code, N)                                          \
  {{code, #N, "B"}, [](TCryptoEngine& E, TExportArgs& a) {          \
     const TBoundedText param(a.ParamData, a.ParamDataSize);        \
     return E.N(a.Flags, param.Data(), a.Data, a.DataSize);         \
   }}
// Form C passes the parameter as raw bytes with its size, with no terminator required.
#define KORVEL_XC(code, N) \
  {{code, #N, "C"},        \
   [](TCryptoEngine& E, TExportArgs& a) { return E.N(a.Flags, a.ParamData, a.ParamDataSize, a.Data, a.DataSize); }}
// Form D puts the parameter first and the flags after it.
#define KORVEL_XD(code, N) \
  {{code, #N, "D"},        \
   [](TCryptoEngine& E, TExportArgs& a) { return E.N(a.ParamData, a.ParamDataSize, a.Flags, a.Data, a.DataSize); }}
// Form E also passes the data-type code, so one handler can serve several codes.
#define KORVEL_XE(code, N)                                                                          \
  {{code, #N, "E"}, [](TCryptoEngine& E, TExportArgs& a) {                                          \
     return E.N(a.DataType, a.ParamData, a.ParamDataSize, a.Flags, a.Data, a.DataSize);             \
   }}

// Codes 2, 3, 23, 24, 31, 32 and 34 are absent and fail with -1. Codes 101 to 103 share Export101,
// which tells them apart by the DataType that form E passes.
const TExportRoute kExportRoutes[] = {
    KORVEL_XB(1, ExportOpenKey),
    KORVEL_XA(4, ExportCrlsReport),
    KORVEL_XB(5, ExportCrlReportByFile),
    KORVEL_XB(6, ExportTransferContent),
    KORVEL_XC(7, ExportCertSNBySign),
    KORVEL_XA(8, ExportConstOne),
    KORVEL_XC(9, Export9),
    KORVEL_XC(10, ExportSignerDeviceName),
    KORVEL_XA(11, ExportRequestForNewKey),
    KORVEL_XA(12, ExportSelfOpenKeyPresenFlag),
    KORVEL_XA(13, ExportCashOpenKeySupport),
    KORVEL_XC(14, ExportKeyReportByBuffer),
    KORVEL_XC(15, ExportSignReportByBuffer),
    KORVEL_XC(16, ExportTransferByBuffer),
    KORVEL_XA(17, ExportParamCheckRes),
    KORVEL_XE(18, Export18),
    KORVEL_XD(19, ExportCertificateFromSign),
    KORVEL_XA(20, ExportCheckedUID),
    KORVEL_XA(21, ExportCheckDeviceList),
    KORVEL_XD(22, Export22),
    KORVEL_XD(25, ExportUIDByFile),
    {{26, "ExportRandomBuffer", "Random"},
     [](TCryptoEngine& E, TExportArgs& a) { return E.ExportRandomBuffer(a.Data, a.DataSize); }},
    {{27, "ExportSignAlgCompatible", "SignAlg"},
     [](TCryptoEngine& E, TExportArgs& a) {
       // The parameter is bounded by its given size before it is read as char16_t text.
       const TBoundedText param(a.ParamData, a.ParamDataSize);
       return E.ExportSignAlgCompatible(a.Flags, static_cast<const char16_t*>(param.Data()), a.Data, a.DataSize);
     }},
    KORVEL_XE(28, Export28),
    KORVEL_XE(29, Export29),
    KORVEL_XD(30, Export30),
    {{33, "ExportTokenID", "Token"},
     [](TCryptoEngine& E, TExportArgs& a) { return E.ExportTokenID(a.Data, a.DataSize); }},
    KORVEL_XE(35, Export35),
    KORVEL_XE(36, Export36),
    KORVEL_XE(37, Export37),
    KORVEL_XE(38, Export38),
    KORVEL_XE(39, ExportKeyGenParams),
    KORVEL_XE(40, Export40),
    KORVEL_XC(41, Export41),
    KORVEL_XD(42, PureSignData),
    KORVEL_XE(43, ExportContainerNamesList),
    KORVEL_XE(44, ExportCertificatesFromContainer),
    KORVEL_XE(45, ExportSelectedCertificate),
    KORVEL_XE(46, ExportFromPFX),
    KORVEL_XE(47, ExportKeyName),
    KORVEL_XE(48, ExportProvVersion),
    KORVEL_XE(49, ExportSetKeyNewPassword),
    KORVEL_XE(50, GetPKeyAlgOID),
    KORVEL_XE(51, Export51),
    KORVEL_XD(52, ExportSignReader),
    KORVEL_XD(53, InstallSelfCertAndKey),
    KORVEL_XC(54, ExportCertIssuerName),
    KORVEL_XC(55, ExportCertName),
    KORVEL_XC(56, ExportCrlReportByBuffer),
    KORVEL_XC(57, ExportPKCS7Content),
    KORVEL_XC(58, ExportAlgSupport),
    KORVEL_XE(59, Export59),
    KORVEL_XC(60, Export60),
    KORVEL_XC(61, ExportSignData),
    KORVEL_XC(62, FindContainer),
    KORVEL_XC(63, ExportVerifySign),
    KORVEL_XC(64, ExportVerifyPureSign),
    KORVEL_XC(65, ExportPkcs7Start),
    KORVEL_XC(66, ExportPkcs7Finish),
    KORVEL_XC(67, Export67),
    KORVEL_XE(101, Export101),
    KORVEL_XE(102, Export101),
    KORVEL_XE(103, Export101),
    KORVEL_XE(201, Export201),
};
#undef KORVEL_XA
#undef KORVEL_XB
#undef KORVEL_XC
#undef KORVEL_XD
#undef KORVEL_XE

}  // namespace

int32_t TCryptoEngine::Import(int32_t aDataType, int32_t aFlags, const void* aData, int32_t aDataSize) {
  // A linear search over the route table; the first matching code is used.
  for (const auto& route : kImportRoutes) {
    if (route.Info.Code == aDataType) {
      const TImportArgs args{aFlags, aData, aDataSize};
      return route.Call(*this, args);
    }
  }
  // Unknown codes fail with -1 without calling any handler.
  return -1;
}

int32_t TCryptoEngine::ExportObject(int32_t aDataType, const void* aParamData, int32_t aParamDataSize,
                                    int32_t aFlags, void* aData, int32_t& aDataSize) {
  for (const auto& route : kExportRoutes) {
    if (route.Info.Code == aDataType) {
      // The argument pack binds aDataSize by reference, so the handler's size reaches the caller.
      TExportArgs args{aDataType, aParamData, aParamDataSize, aFlags, aData, aDataSize};
      return route.Call(*this, args);
    }
  }
  // Unknown export codes fail with -1, and aDataSize is left unchanged.
  return -1;
}

const std::vector<TDispatchInfo>& ImportDispatchTable() {
  // The list is built once, on the first call, under the language's rules for function-local
  // statics, and mirrors the route table's order.
  static const std::vector<TDispatchInfo> table = [] {
    std::vector<TDispatchInfo> t;
    for (const auto& r : kImportRoutes) t.push_back(r.Info);
    return t;
  }();
  return table;
}

const std::vector<TDispatchInfo>& ExportDispatchTable() {
  // Like the import list, this one copies only the route info, in table order.
  static const std::vector<TDispatchInfo> table = [] {
    std::vector<TDispatchInfo> t;
    for (const auto& r : kExportRoutes) t.push_back(r.Info);
    return t;
  }();
  return table;
}

}  // namespace korvel::signcore

/*
 * Wraps a crypto library reached through looked-up functions behind TCryptoConnector. Each engine
 * operation fetches the library function of the same name and converts UTF-8 texts to UTF-16 for
 * the call. Out buffers are sized from the matching GetMax query, and results are converted back
 * to UTF-8. Several operations fire OnBeforeCall just before the library call, so a listener
 * learns which connector is working. TCryptoConnectorClass says which library IDs a connector kind
 * serves. A mutex-guarded registry of these classes is searched by FindConnectorClass and listed
 * by GetConnectorsInfo. InitCryptoProvider chains engine creation, root path, parameters and an
 * optional check, and releases the engine when any step fails.
 */
#include "crypto/CryptoConnector.h"

#include <algorithm>
#include <mutex>

#include "common/Variant.h"
#include "korvel/CryptLibIntf.h"
#include "platform/Paths.h"

namespace korvel {

namespace {

// The longest engine-type list a class may report; a class that keeps answering past it
// does not end its list and counts as not answering.
constexpr int32_t kMaxEngineTypes = 4096;

std::u16string W(const std::string& text) { return platform::Utf8ToUtf16(text); }

// A zeroed UTF-16 buffer for an out text of Length characters, with room for a terminator
// the library may leave out.
std::vector<char16_t> TextBuffer(int32_t Length) {
  // A zero or negative Length still yields one zeroed character, so the library always gets a
  // terminated buffer; e.g. Length 5 gives 6 zeroed characters.
  return std::vector<char16_t>(static_cast<size_t>(std::max(Length, 0)) + 1, u'\0');
}

std::string TextOf(const std::vector<char16_t>& buffer) {
  // Stops at the first zero; a buffer the library filled to Length still ends at the extra slot
  // TextBuffer added.
  const auto end = std::find(buffer.begin(), buffer.end(), u'\0');
  return platform::Utf16ToUtf8(std::u16string(buffer.begin(), end));
}

// A zeroed byte buffer for an out transfer block of Size bytes.
std::vector<char> ByteBuffer(int32_t Size) {
  // As in TextBuffer, one zero byte past Size stays, so BytesOf always finds an end.
  return std::vector<char>(static_cast<size_t>(std::max(Size, 0)) + 1, '\0');
}

std::string BytesOf(const std::vector<char>& buffer) {
  // The block is taken as a zero-terminated string: bytes after the first zero are dropped.
  return std::string(buffer.begin(), std::find(buffer.begin(), buffer.end(), '\0'));
}

// A UTF-16 buffer that holds UID and has room for MaxLength characters.
std::vector<char16_t> UIDBuffer(const std::string& UID, int32_t MaxLength) {
  const std::u16string uid = W(UID);
  // The buffer is the larger of MaxLength and the UID's UTF-16 length, plus a terminator, so an
  // in/out UID longer than the stated maximum is not cut; e.g. MaxLength 10 with a 14-unit UID
  // gives 15 slots, the UID at the start and the rest zero.
  std::vector<char16_t> buffer(std::max(static_cast<size_t>(std::max(MaxLength, 0)), uid.size()) + 1, u'\0');
  std::copy(uid.begin(), uid.end(), buffer.begin());
  return buffer;
}

// The class object of the base connector: Create returns a plain TCryptoConnector with the given
// owner.
class TBaseConnectorClass final : public TCryptoConnectorClass {
 public:
  using TCryptoConnectorClass::TCryptoConnectorClass;
  std::unique_ptr<TCryptoConnector> Create(TObject* AOwner) const override {
    return std::make_unique<TCryptoConnector>(AOwner);
  }
};

// The registered classes in registration order, guarded by Lock. Only pointers are held, so a
// class leaves the list before it is destroyed.
struct TConnectorRegistry {
  std::mutex Lock;
  std::vector<const TCryptoConnectorClass*> Classes;
};

TConnectorRegistry& Registry() {
  // A function-local static is made on first use, so registration from other units does not depend
  // on the order in which globals start.
  static TConnectorRegistry registry;
  return registry;
}

}  // namespace

// ---- class side ----

std::string TCryptoConnectorClass::GetRealLibID(const std::string&) const { return {}; }

// An empty name ends an engine list, so the base class reports no engine types.
std::string TCryptoConnectorClass::GetLibIDByIndex(int32_t) const { return {}; }

// A class supports a library ID exactly when it maps it to a non-empty real ID. With the base
// GetRealLibID, no ID is supported.
bool TCryptoConnectorClass::SupportsLibID(const std::string& LibID) const { return !GetRealLibID(LibID).empty(); }

// Asks GetLibIDByIndex for index 0, 1, 2 and so on until it answers empty. Any exception,
// including the one raised at kMaxEngineTypes, empties List and yields false. GetConnectorsInfo
// unregisters a class on that false.
bool TCryptoConnectorClass::GetEngineTypesList(std::vector<std::string>& List) const {
  List.clear();
  try {
    for (int32_t index = 0;; ++index) {
      if (index >= kMaxEngineTypes) throw ECryptoConnector("Engine type list of " + ClassName() + " has no end");
      std::string name = GetLibIDByIndex(index);
      if (name.empty()) break;
      List.push_back(std::move(name));
    }
    return true;
  } catch (...) {
    List.clear();
    return false;
  }
}

// ---- connector ----

const TClassInfo& TCryptoConnector::StaticClassInfo() {
  // One TClassInfo per process, parented to TObject's and made on first call.
  static const TClassInfo info("TCryptoConnector", &TObject::StaticClassInfo());
  return info;
}

const TCryptoConnectorClass& TCryptoConnector::Class() {
  // A static TBaseConnectorClass built from StaticClassInfo, so Create on it yields a base
  // TCryptoConnector.
  static const TBaseConnectorClass cls(StaticClassInfo());
  return cls;
}

const TCryptoConnectorClass& TCryptoConnector::ConnectorClass() const { return Class(); }

TCryptoConnector::TCryptoConnector(TObject* AOwner) : Owner(AOwner) {}

TCryptoConnector::~TCryptoConnector() = default;

// The base has no provider check, so InitCryptoProvider with DoCheck on a base connector fails and
// releases its engine.
void TCryptoConnector::CheckProvider(TCryptoEngine) { throw EAbstractError("Abstract method called"); }

void* TCryptoConnector::GetFunctionAddress(const std::string& FunctionName) {
  // An empty name yields nullptr. Any other name is reported to OnGetFunction, and then
  // ECryptoConnector names the function and the class.
  if (FunctionName.empty()) return nullptr;
  DoGetFunction(FunctionName);
  throw ECryptoConnector("Function " + FunctionName + " not realized in object " + ClassName());
}

std::string TCryptoConnector::GetRootPath() { return platform::ExePath(); }

void TCryptoConnector::DoGetFunction(const std::string& FunctionName) {
  if (OnGetFunction) OnGetFunction(this, FunctionName);
}

// Every operation that fires this does so after its function lookup, so a missing function raises
// without notifying the listener.
void TCryptoConnector::DoBeforeCall(const std::string& FunctionName) {
  if (OnBeforeCall) OnBeforeCall(this, FunctionName);
}

std::string TCryptoConnector::GetConnectorInfo() { return ClassName(); }

// ---- engine operations: the crypto-library function of the same name ----

// Looks the function up; a connector that answers a lookup without an address has no such
// function either.
#define KORVEL_CRYPT_FUNCTION(VAR, TYPE, NAME)                                                    \
  auto VAR = Function<cryptlib::TYPE>(NAME);                                                      \
  if (!VAR) throw ECryptoConnector(std::string("Function ") + NAME + " not realized in object " + \
                                   ClassName())

// Operations without OnBeforeCall, like this one, pass their arguments straight through and return
// the library's code unchanged.
int32_t TCryptoConnector::ClearCash(TCryptoEngine E) {
  KORVEL_CRYPT_FUNCTION(f, ClearCash, "ClearCash");
  return f(E);
}

int32_t TCryptoConnector::Import(TCryptoEngine E, int32_t DataType, int32_t Flags, const void* Data,
                                 int32_t DataSize) {
  KORVEL_CRYPT_FUNCTION(f, Import, "Import");
  DoBeforeCall("Import");
  return f(E, DataType, Flags, Data, DataSize);
}

TCryptoEngine TCryptoConnector::InitCryptoEngine(const std::string& EngineType) {
  KORVEL_CRYPT_FUNCTION(f, InitCryptoEngine, "InitCryptoEngine");
  // The UTF-16 copy lives until the call returns, so the pointer handed to the library stays valid
  // for the whole call.
  const std::u16string type = W(EngineType);
  return f(type.c_str());
}

int32_t TCryptoConnector::DoneCryptoEngine(TCryptoEngine E) {
  KORVEL_CRYPT_FUNCTION(f, DoneCryptoEngine, "DoneCryptoEngine");
  return f(E);
}

int32_t TCryptoConnector::ExportObject(TCryptoEngine E, int32_t DataType, const void* ParamData,
                                       int32_t ParamDataSize, int32_t Flags, void* Data, int32_t& DataSize) {
  KORVEL_CRYPT_FUNCTION(f, ExportObject, "ExportObject");
  DoBeforeCall("ExportObject");
  // DataSize goes by address, so the library can write the produced size back into the caller's
  // variable.
  return f(E, DataType, ParamData, ParamDataSize, Flags, Data, &DataSize);
}

std::string TCryptoConnector::GetCryptoEngineTypes(int32_t Index) {
  KORVEL_CRYPT_FUNCTION(f, GetCryptoEngineTypes, "GetCryptoEngineTypes");
  // The out buffer is sized by the library's own maximum type-name length. Without a positive
  // maximum, the library is not asked and the name is empty.
  const int32_t length = GetMaxCryptoEngineTypeLength();
  if (length <= 0) return {};
  auto buffer = TextBuffer(length);
  // The return code is not checked: if the library writes nothing for this index, the zeroed
  // buffer yields an empty name.
  f(Index, buffer.data());
  return TextOf(buffer);
}

std::string TCryptoConnector::GetCryptoErrorString(TCryptoEngine E, int32_t Code) {
  // The error text length is asked per engine, so a null engine is refused before the function is
  // looked up.
  if (E == 0) throw ECryptoConnector("Cant GetCryptoErrStr for nil crypto provider");
  KORVEL_CRYPT_FUNCTION(f, GetCryptoErrorString, "GetCryptoErrorString");
  const int32_t length = GetMaxErrorStringLength(E);
  // A zero maximum reads as an engine whose libraries did not all load, and a negative one as a
  // failure. Both raise, naming the engine's type.
  if (length == 0)
    throw ECryptoConnector(
        "GetMaxErrorStringLength return 0, possible not load all libraries for crypto provider: " +
        GetEngineTypeName(E));
  if (length < 0)
    throw ECryptoConnector("Exception on GetMaxErrorStringLength return " + std::to_string(length) +
                           ", crypto provider: " + GetEngineTypeName(E));
  auto buffer = TextBuffer(length);
  f(E, Code, buffer.data());
  return TextOf(buffer);
}

int32_t TCryptoConnector::GetCryptoParamNumber(TCryptoEngine E) {
  KORVEL_CRYPT_FUNCTION(f, GetCryptoParamNumber, "GetCryptoParamNumber");
  return f(E);
}

std::string TCryptoConnector::GetCryptoParamName(TCryptoEngine E, int32_t Index) {
  KORVEL_CRYPT_FUNCTION(f, GetCryptoParamName, "GetCryptoParamName");
  const int32_t length = GetMaxCryptoParamNameLength(E);
  if (length <= 0) return {};
  auto buffer = TextBuffer(length);
  f(E, Index, buffer.data());
  return TextOf(buffer);
}

std::string TCryptoConnector::GetCryptoParamValue(TCryptoEngine E, int32_t Index) {
  KORVEL_CRYPT_FUNCTION(f, GetCryptoParamValue, "GetCryptoParamValue");
  const int32_t length = GetMaxCryptoParamValueLength(E);
  if (length <= 0) return {};
  auto buffer = TextBuffer(length);
  f(E, Index, buffer.data());
  return TextOf(buffer);
}

std::string TCryptoConnector::GetCryptoEngineType(TCryptoEngine E) {
  KORVEL_CRYPT_FUNCTION(f, GetCryptoEngineType, "GetCryptoEngineType");
  const int32_t length = GetMaxCryptoEngineTypeLength();
  if (length <= 0) return {};
  auto buffer = TextBuffer(length);
  f(E, buffer.data());
  return TextOf(buffer);
}

int32_t TCryptoConnector::GetCurrentUserUID(TCryptoEngine E, std::string& UID) {
  KORVEL_CRYPT_FUNCTION(f, GetCurrentUserUID, "GetCurrentUserUID");
  // UID is emptied first, so each early return leaves no stale identity in the caller's variable.
  UID.clear();
  const int32_t length = GetMaxUIDLength(E);
  // An engine without user identities has no current user; a negative length is a failure.
  if (length <= 0) return length == 0 ? 0 : -1;
  auto buffer = TextBuffer(length);
  const int32_t result = f(E, buffer.data());
  UID = TextOf(buffer);
  return result;
}

int32_t TCryptoConnector::GetMaxCryptoEngineTypeLength() {
  KORVEL_CRYPT_FUNCTION(f, GetMaxCryptoEngineTypeLength, "GetMaxCryptoEngineTypeLength");
  return f();
}

// Every GetMax query shares one signature, engine in and length out, looked up by the method's own
// name through #NAME; e.g. GetMaxUIDLength looks up "GetMaxUIDLength".
#define KORVEL_CRYPT_GETMAX(NAME)                  \
  int32_t TCryptoConnector::NAME(TCryptoEngine E) { \
    KORVEL_CRYPT_FUNCTION(f, GetMaxLength, #NAME); \
    return f(E);                                   \
  }

KORVEL_CRYPT_GETMAX(GetMaxCryptoParamNameLength)
KORVEL_CRYPT_GETMAX(GetMaxCryptoParamValueLength)
KORVEL_CRYPT_GETMAX(GetMaxErrorStringLength)
KORVEL_CRYPT_GETMAX(GetMaxSignatureLength)
KORVEL_CRYPT_GETMAX(GetMaxUIDLength)
KORVEL_CRYPT_GETMAX(GetMaxPublicKeyPropertiesLength)
KORVEL_CRYPT_GETMAX(GetMaxPublicKeyTransferSize)
KORVEL_CRYPT_GETMAX(GetMaxReportSize)
KORVEL_CRYPT_GETMAX(GetMaxSignAddition)
KORVEL_CRYPT_GETMAX(GetMaxEncodeAddition)

#undef KORVEL_CRYPT_GETMAX

int32_t TCryptoConnector::GetParamInfo(TCryptoEngine E, int32_t ParamNum, int32_t& ParamType, std::string& Info) {
  KORVEL_CRYPT_FUNCTION(f, GetParamInfo, "GetParamInfo");
  Info.clear();
  int32_t length = 0;
  // Two calls. The first passes no buffer and only asks for the info length. The second runs only
  // when the first succeeded with a positive length, and fills a buffer of that size. A zero
  // length gives success with Info empty. A failing second call returns its code and leaves Info
  // empty.
  int32_t result = f(E, ParamNum, &ParamType, nullptr, &length);
  if (result == 0 && length > 0) {
    auto buffer = TextBuffer(length);
    result = f(E, ParamNum, &ParamType, buffer.data(), &length);
    if (result == 0) Info = TextOf(buffer);
  }
  return result;
}

int32_t TCryptoConnector::SetCryptoParamValue(TCryptoEngine E, int32_t Index, const std::string& Value) {
  KORVEL_CRYPT_FUNCTION(f, SetCryptoParamValue, "SetCryptoParamValue");
  const std::u16string value = W(Value);
  return f(E, Index, value.c_str());
}

void TCryptoConnector::SetRemoteGeneratePath(TCryptoEngine E, const std::string& Path) {
  KORVEL_CRYPT_FUNCTION(f, SetPath, "SetRemoteGeneratePath");
  const std::u16string path = W(Path);
  f(E, path.c_str());
}

int32_t TCryptoConnector::SignData(TCryptoEngine E, const void* Data, int32_t DataSize, void*& SignBuf,
                                   int32_t& SignSize, const std::string& UID) {
  KORVEL_CRYPT_FUNCTION(f, SignData, "SignData");
  // This engine type takes no signer identity.
  const bool noUID = SameName(GetEngineTypeName(E), "Message-PRO");
  // Every other engine gets the UID text, and an empty UID goes as an empty string, not null. The
  // engine type is read before OnBeforeCall fires.
  const std::u16string uid = W(UID);
  DoBeforeCall("SignData");
  // SignSize goes by address, so the library can report the size of the signature it produced.
  return f(E, Data, DataSize, SignBuf, &SignSize, noUID ? nullptr : uid.c_str());
}

void TCryptoConnector::FreeBuffer(TCryptoEngine, void*&) { throw EAbstractError("Abstract method called"); }

void TCryptoConnector::SetRootPath(TCryptoEngine E, const std::string& Path) {
  KORVEL_CRYPT_FUNCTION(f, SetPath, "SetRootPath");
  const std::u16string path = W(Path);
  f(E, path.c_str());
}

int32_t TCryptoConnector::VerifyData(TCryptoEngine E, const void* Data, int32_t DataSize, const void* Sign,
                                     int32_t SignSize, std::string& UID) {
  KORVEL_CRYPT_FUNCTION(f, VerifyData, "VerifyData");
  const int32_t length = GetMaxUIDLength(E);
  DoBeforeCall("VerifyData");
  // With a zero maximum UID length, the library gets null and the caller's UID stays as it was.
  // Otherwise UID is in/out: its text goes in, and what the library leaves in the buffer replaces
  // it.
  if (length == 0) return f(E, Data, DataSize, Sign, SignSize, nullptr);
  auto buffer = UIDBuffer(UID, length);
  const int32_t result = f(E, Data, DataSize, Sign, SignSize, buffer.data());
  UID = TextOf(buffer);
  return result;
}

int32_t TCryptoConnector::AddSign(TCryptoEngine E, void* Data, int32_t& Size, const std::string& UID) {
  KORVEL_CRYPT_FUNCTION(f, InPlaceWithText, "AddSign");
  const std::u16string uid = W(UID);
  DoBeforeCall("AddSign");
  // Size goes by address, so the library can report the new size of the data in the caller's
  // buffer.
  return f(E, Data, &Size, uid.c_str());
}

int32_t TCryptoConnector::CheckEngineCompatibles(const std::string& Type1, const std::string& Type2) {
  KORVEL_CRYPT_FUNCTION(f, CheckEngineCompatibles, "CheckEngineCompatibles");
  const std::u16string type1 = W(Type1), type2 = W(Type2);
  return f(type1.c_str(), type2.c_str());
}

int32_t TCryptoConnector::EncodeData(TCryptoEngine E, void* Data, int32_t& Size, const std::string& UIDs) {
  KORVEL_CRYPT_FUNCTION(f, InPlaceWithText, "EncodeData");
  const std::u16string uids = W(UIDs);
  return f(E, Data, &Size, uids.c_str());
}

int32_t TCryptoConnector::DecodeData(TCryptoEngine E, void* Data, int32_t& Size, std::string& UID) {
  KORVEL_CRYPT_FUNCTION(f, InPlaceWithUID, "DecodeData");
  // The in/out UID works as in VerifyData, with no zero-length case: a zero maximum still gives a
  // buffer that holds the UID.
  auto buffer = UIDBuffer(UID, GetMaxUIDLength(E));
  const int32_t result = f(E, Data, &Size, buffer.data());
  UID = TextOf(buffer);
  return result;
}

// For callers that do not want the identity back: the library gets null in its place.
int32_t TCryptoConnector::DecodeData(TCryptoEngine E, void* Data, int32_t& Size) {
  KORVEL_CRYPT_FUNCTION(f, InPlaceWithUID, "DecodeData");
  return f(E, Data, &Size, nullptr);
}

int32_t TCryptoConnector::ExcludeSelfPublicKeyTransfer(TCryptoEngine E, std::string& Transfer) {
  KORVEL_CRYPT_FUNCTION(f, TransferOut, "ExcludeSelfPublicKeyTransfer");
  auto buffer = ByteBuffer(GetMaxPublicKeyTransferSize(E));
  DoBeforeCall("ExcludeSelfPublicKeyTransfer");
  const int32_t result = f(E, buffer.data());
  // The block is kept only on result 0, cut at its first zero byte by BytesOf. Any other code
  // leaves Transfer empty.
  Transfer = result == 0 ? BytesOf(buffer) : std::string();
  return result;
}

int32_t TCryptoConnector::GenerateNewSSK(TCryptoEngine E) {
  KORVEL_CRYPT_FUNCTION(f, EngineOnly, "GenerateNewSSK");
  DoBeforeCall("GenerateNewSSK");
  return f(E);
}

int32_t TCryptoConnector::GetMaxAdditionEx(TCryptoEngine E, const std::string& UIDs) {
  KORVEL_CRYPT_FUNCTION(f, GetMaxAdditionEx, "GetMaxAdditionEx");
  const std::u16string uids = W(UIDs);
  return f(E, uids.c_str());
}

int32_t TCryptoConnector::GetPublicKeyProperties(TCryptoEngine E, const std::string& UID, std::string& Report) {
  KORVEL_CRYPT_FUNCTION(f, TextToReport, "GetPublicKeyProperties");
  auto buffer = TextBuffer(GetMaxPublicKeyPropertiesLength(E));
  const std::u16string uid = W(UID);
  DoBeforeCall("GetPublicKeyProperties");
  const int32_t result = f(E, uid.c_str(), buffer.data());
  // Unlike the transfer getters, the report is kept whatever the result code; if the library
  // writes nothing, it is empty.
  Report = TextOf(buffer);
  return result;
}

int32_t TCryptoConnector::GetPublicKeyPropertiesByFile(TCryptoEngine E, const std::string& FileName,
                                                       std::string& Report) {
  KORVEL_CRYPT_FUNCTION(f, TextToReport, "GetPublicKeyPropertiesByFile");
  auto buffer = TextBuffer(GetMaxPublicKeyPropertiesLength(E));
  const std::u16string file = W(FileName);
  DoBeforeCall("GetPublicKeyPropertiesByFile");
  const int32_t result = f(E, file.c_str(), buffer.data());
  Report = TextOf(buffer);
  return result;
}

int32_t TCryptoConnector::GetPublicKeyPropertiesByTransfer(TCryptoEngine E, const std::string& Transfer,
                                                           std::string& Report) {
  KORVEL_CRYPT_FUNCTION(f, GetPublicKeyPropertiesByTransfer, "GetPublicKeyPropertiesByTransfer");
  auto buffer = TextBuffer(GetMaxPublicKeyPropertiesLength(E));
  DoBeforeCall("GetPublicKeyPropertiesByTransfer");
  // The transfer goes as raw bytes through c_str(), not converted to UTF-16 like the text
  // arguments.
  const int32_t result = f(E, Transfer.c_str(), buffer.data());
  Report = TextOf(buffer);
  return result;
}

int32_t TCryptoConnector::GetPublicKeyTransfer(TCryptoEngine E, const std::string& UID, std::string& Transfer) {
  KORVEL_CRYPT_FUNCTION(f, GetPublicKeyTransfer, "GetPublicKeyTransfer");
  auto buffer = ByteBuffer(GetMaxPublicKeyTransferSize(E));
  const std::u16string uid = W(UID);
  DoBeforeCall("GetPublicKeyTransfer");
  const int32_t result = f(E, uid.c_str(), buffer.data());
  Transfer = result == 0 ? BytesOf(buffer) : std::string();
  return result;
}

int32_t TCryptoConnector::GetPublicKeyTransferByFile(TCryptoEngine E, std::string& Transfer,
                                                     const std::string& FileNames) {
  KORVEL_CRYPT_FUNCTION(f, GetPublicKeyTransferByFile, "GetPublicKeyTransferByFile");
  auto buffer = ByteBuffer(GetMaxPublicKeyTransferSize(E));
  const std::u16string files = W(FileNames);
  // Here the out buffer comes before the file names in the library's argument order.
  const int32_t result = f(E, buffer.data(), files.c_str());
  Transfer = result == 0 ? BytesOf(buffer) : std::string();
  return result;
}

int32_t TCryptoConnector::GetPureSign(TCryptoEngine E, const void* Sign, int32_t SignSize, int32_t OutType,
                                      void* PureSign, int32_t& PureSignLen) {
  KORVEL_CRYPT_FUNCTION(f, GetPureSign, "GetPureSign");
  DoBeforeCall("GetPureSign");
  return f(E, Sign, SignSize, OutType, PureSign, &PureSignLen);
}

int32_t TCryptoConnector::GetRemoteGenType(TCryptoEngine E) {
  KORVEL_CRYPT_FUNCTION(f, EngineOnly, "GetRemoteGenType");
  return f(E);
}

int32_t TCryptoConnector::GetUIDByCertIdent(TCryptoEngine E, const std::string& CertIdent, std::string& UID) {
  KORVEL_CRYPT_FUNCTION(f, GetUIDByCertIdent, "GetUIDByCertIdent");
  // The out buffer is sized by GetMaxUIDLength alone; the caller's earlier UID is not sent in, and
  // it is replaced even when the call fails.
  auto buffer = TextBuffer(GetMaxUIDLength(E));
  const std::u16string ident = W(CertIdent);
  DoBeforeCall("GetUIDByCertIdent");
  const int32_t result = f(E, ident.c_str(), buffer.data());
  UID = TextOf(buffer);
  return result;
}

int32_t TCryptoConnector::HashData(TCryptoEngine E, const void* Buffer, int32_t BufSize, int32_t OutType,
                                   void* HashBuf, int32_t& HashSize) {
  KORVEL_CRYPT_FUNCTION(f, HashData, "HashData");
  return f(E, Buffer, BufSize, OutType, HashBuf, &HashSize);
}

int32_t TCryptoConnector::IncludeCACertificateFromTransfer(TCryptoEngine E, const std::string& Transfer) {
  KORVEL_CRYPT_FUNCTION(f, TransferIn, "IncludeCACertificateFromTransfer");
  DoBeforeCall("IncludeCACertificateFromTransfer");
  return f(E, Transfer.c_str());
}

int32_t TCryptoConnector::IncludePublicKey(TCryptoEngine E, const std::string& FileName) {
  KORVEL_CRYPT_FUNCTION(f, TextIn, "IncludePublicKey");
  const std::u16string file = W(FileName);
  DoBeforeCall("IncludePublicKey");
  return f(E, file.c_str());
}

int32_t TCryptoConnector::IncludePublicKeyTransfer(TCryptoEngine E, const std::string& Transfer) {
  KORVEL_CRYPT_FUNCTION(f, TransferIn, "IncludePublicKeyTransfer");
  DoBeforeCall("IncludePublicKeyTransfer");
  return f(E, Transfer.c_str());
}

int32_t TCryptoConnector::InstallCertsInMyStore(TCryptoEngine E, const std::string& EKU) {
  KORVEL_CRYPT_FUNCTION(f, TextIn, "InstallCertsInMyStore");
  const std::u16string eku = W(EKU);
  DoBeforeCall("InstallCertsInMyStore");
  return f(E, eku.c_str());
}

int32_t TCryptoConnector::RegisterOIDInfo(TCryptoEngine E, const std::string& OID, const std::string& OIDName) {
  KORVEL_CRYPT_FUNCTION(f, RegisterOIDInfo, "RegisterOIDInfo");
  const std::u16string oid = W(OID), name = W(OIDName);
  DoBeforeCall("RegisterOIDInfo");
  return f(E, oid.c_str(), name.c_str());
}

int32_t TCryptoConnector::RemoteGenerateFinish(TCryptoEngine E, const std::string& Transfer) {
  KORVEL_CRYPT_FUNCTION(f, TransferIn, "RemoteGenerateFinish");
  DoBeforeCall("RemoteGenerateFinish");
  return f(E, Transfer.c_str());
}

int32_t TCryptoConnector::RemoteGenerateFinishEx(TCryptoEngine E, const std::string& Transfer, int32_t& Step) {
  KORVEL_CRYPT_FUNCTION(f, RemoteGenerateFinishEx, "RemoteGenerateFinishEx");
  DoBeforeCall("RemoteGenerateFinishEx");
  // Step goes by address, so the library can change the caller's value.
  return f(E, Transfer.c_str(), &Step);
}

int32_t TCryptoConnector::RemoteGenerateStart(TCryptoEngine E, std::string& Transfer) {
  KORVEL_CRYPT_FUNCTION(f, TransferOut, "RemoteGenerateStart");
  auto buffer = ByteBuffer(GetMaxPublicKeyTransferSize(E));
  DoBeforeCall("RemoteGenerateStart");
  const int32_t result = f(E, buffer.data());
  Transfer = result == 0 ? BytesOf(buffer) : std::string();
  return result;
}

int32_t TCryptoConnector::RemoteGenerateStartEx(TCryptoEngine E, const std::string& NewUID, std::string& Transfer,
                                                int32_t& Step) {
  KORVEL_CRYPT_FUNCTION(f, RemoteGenerateStartEx, "RemoteGenerateStartEx");
  auto buffer = ByteBuffer(GetMaxPublicKeyTransferSize(E));
  const std::u16string uid = W(NewUID);
  DoBeforeCall("RemoteGenerateStartEx");
  const int32_t result = f(E, uid.c_str(), buffer.data(), &Step);
  Transfer = result == 0 ? BytesOf(buffer) : std::string();
  return result;
}

int32_t TCryptoConnector::RemoveCertificate(TCryptoEngine E, const std::string& UID) {
  KORVEL_CRYPT_FUNCTION(f, TextIn, "RemoveCertificate");
  const std::u16string uid = W(UID);
  DoBeforeCall("RemoveCertificate");
  return f(E, uid.c_str());
}

int32_t TCryptoConnector::RemoveSign(TCryptoEngine E, void* Data, int32_t& Size, std::string& UID) {
  KORVEL_CRYPT_FUNCTION(f, InPlaceWithUID, "RemoveSign");
  // As in DecodeData, UID goes in and comes back with what the library leaves in the buffer.
  auto buffer = UIDBuffer(UID, GetMaxUIDLength(E));
  DoBeforeCall("RemoveSign");
  const int32_t result = f(E, Data, &Size, buffer.data());
  UID = TextOf(buffer);
  return result;
}

int32_t TCryptoConnector::SavePublicKeyFromTransfer(TCryptoEngine E, const std::string& DestPath,
                                                    const std::string& Transfer) {
  KORVEL_CRYPT_FUNCTION(f, SavePublicKeyFromTransfer, "SavePublicKeyFromTransfer");
  const std::u16string path = W(DestPath);
  DoBeforeCall("SavePublicKeyFromTransfer");
  return f(E, path.c_str(), Transfer.c_str());
}

int32_t TCryptoConnector::SetCryptDebugCallBackProc(TCryptDebugProc Proc) {
  KORVEL_CRYPT_FUNCTION(f, SetCryptDebugCallBackProc, "SetCryptDebugCallBackProc");
  // Takes no engine handle. The logger reaches it through the setter that
  // StartCryptLogerConnectorsUnit hands over on library load.
  return f(Proc);
}

int32_t TCryptoConnector::SetPasswordRequestFunc(TCryptoEngine E, void* Func) {
  // The two request setters share one function type and pass Func to the library unchanged.
  KORVEL_CRYPT_FUNCTION(f, SetRequestFunc, "SetPasswordRequestFunc");
  return f(E, Func);
}

int32_t TCryptoConnector::SetTMRequestFunc(TCryptoEngine E, void* Func) {
  KORVEL_CRYPT_FUNCTION(f, SetRequestFunc, "SetTMRequestFunc");
  return f(E, Func);
}

int32_t TCryptoConnector::OTPGetPassword(void* P) {
  KORVEL_CRYPT_FUNCTION(f, OTPPassword, "OTPGetPassword");
  return f(P);
}

int32_t TCryptoConnector::OTPFreePassword(void* P) {
  KORVEL_CRYPT_FUNCTION(f, OTPPassword, "OTPFreePassword");
  return f(P);
}

int32_t TCryptoConnector::OTPInputPassword(void* P1, void* P2) {
  KORVEL_CRYPT_FUNCTION(f, OTPInputPassword, "OTPInputPassword");
  return f(P1, P2);
}

#undef KORVEL_CRYPT_FUNCTION

// ---- helpers over the engine operations ----

std::string TCryptoConnector::GetEngineTypeName(TCryptoEngine E) {
  // A null engine has no type name, so GetCryptoEngineType is never asked about engine 0.
  return E == 0 ? std::string() : GetCryptoEngineType(E);
}

// Parameters are numbered 1 to GetCryptoParamNumber here, and the first name that matches by
// SameName wins. -1 means a null engine or no such name. Each step asks for the name length and
// then the name, so the search costs two library calls per parameter passed.
int32_t TCryptoConnector::IndexOfCryptoParam(TCryptoEngine E, const std::string& Name) {
  if (E == 0) return -1;
  const int32_t count = GetCryptoParamNumber(E);
  for (int32_t i = 1; i <= count; ++i)
    if (SameName(GetCryptoParamName(E, i), Name)) return i;
  return -1;
}

void TCryptoConnector::SetCryptoParamByName(TCryptoEngine E, const std::string& Name, const std::string& Value) {
  if (E == 0) return;
  const int32_t index = IndexOfCryptoParam(E, Name);
  // An unknown name is skipped without error and the library's result is not checked, so a
  // parameter the engine lacks never stops InitCryptoProvider.
  if (index != -1) SetCryptoParamValue(E, index, Value);
}

std::string TCryptoConnector::GetCryptoParamsText(TCryptoEngine E) {
  if (E == 0) return {};
  std::string text;
  const int32_t count = GetCryptoParamNumber(E);
  for (int32_t i = 0; i <= count; ++i) {
    const std::string name = GetCryptoParamName(E, i);
    // Names that come back empty are left out; each kept one becomes "name=value" CR LF.
    if (!name.empty()) text += name + "=" + GetCryptoParamValue(E, i) + "\r\n";
  }
  return text;
}

TCryptoEngine TCryptoConnector::InitCryptoProvider(const std::string& LibID, const TCryptoParamList* Params,
                                                   bool DoCheck) {
  // E lives outside the try, so the catch can release an engine made before the failing step.
  TCryptoEngine E = 0;
  try {
    // LibID is first mapped to the library's own engine type; with the base GetRealLibID that type
    // is empty.
    const std::string realLibID = GetRealLibID(LibID);
    E = InitCryptoEngine(realLibID);
    if (E == 0) throw ECryptoConnector("Can't init crypto engine");
    // The root path comes first, then each given parameter by name, then the optional check. A
    // throw at any step reaches the catch below.
    SetRootPath(E, GetRootPath());
    if (Params)
      for (const auto& [name, value] : *Params) SetCryptoParamByName(E, name, value);
    if (DoCheck) CheckProvider(E);
    return E;
  } catch (...) {
    std::string className, message;
    // The reason is captured before cleanup, so a failure inside DoneCryptoEngine cannot replace
    // it.
    CurrentExceptionInfo(className, message);
    // An engine made before the failing step is released: nobody else holds its handle.
    if (E != 0) {
      try {
        DoneCryptoEngine(E);
      } catch (...) {
      }
    }
    // Every failure, an engine of 0 included, leaves as one ECryptoConnector naming the caller's
    // LibID and the first exception's class and text.
    throw ECryptoConnector("Exception happend on 'InitCryptoProvider' for cryptography (" + LibID + "); " +
                           className + ":" + message);
  }
}

// ---- registry ----

int32_t RegisterConnectorClass(const TCryptoConnectorClass& Class) {
  auto& r = Registry();
  std::lock_guard g(r.Lock);
  auto it = std::find(r.Classes.begin(), r.Classes.end(), &Class);
  // Registering the same class object again keeps its place. The result is its position, e.g. 2
  // for the third class, and positions shift when an earlier class is unregistered.
  if (it == r.Classes.end()) it = r.Classes.insert(r.Classes.end(), &Class);
  return static_cast<int32_t>(it - r.Classes.begin());
}

void UnregisterConnectorClass(const TCryptoConnectorClass& Class) {
  auto& r = Registry();
  std::lock_guard g(r.Lock);
  // Erase-remove drops each entry of that class; a class that is not registered is no error.
  r.Classes.erase(std::remove(r.Classes.begin(), r.Classes.end(), &Class), r.Classes.end());
}

std::vector<const TCryptoConnectorClass*> GetConnectorClasses() {
  auto& r = Registry();
  std::lock_guard g(r.Lock);
  // A copy is returned, so callers iterate without holding the lock.
  return r.Classes;
}

const TCryptoConnectorClass* FindConnectorClass(const std::string& LibID) {
  // The classes are asked outside the registry's lock: a class may load its library first.
  for (const TCryptoConnectorClass* cls : GetConnectorClasses())
    if (cls->SupportsLibID(LibID)) return cls;
  return nullptr;
}

std::string GetConnectorsInfo() {
  std::string text;
  std::vector<std::string> list;
  for (const TCryptoConnectorClass* cls : GetConnectorClasses()) {
    // A class whose engine list fails is unregistered on the spot and left out. The loop runs over
    // a snapshot, so removing it does not disturb the iteration.
    if (!cls->GetEngineTypesList(list)) {
      UnregisterConnectorClass(*cls);
      continue;
    }
    text += cls->ClassName() + ":\r\n";
    const int32_t base = cls->GetEngineIndexBase();
    // Engines are numbered from the class's GetEngineIndexBase. Entries spelled "-" keep their
    // number but are not shown: with base 1 and list a, -, b, the lines read 1: a and 3: b.
    for (size_t j = 0; j < list.size(); ++j)
      if (list[j] != "-") text += "  " + std::to_string(base + static_cast<int32_t>(j)) + ": " + list[j] + "\r\n";
  }
  // A blank line closes the text, even when no class is registered.
  return text + "\r\n";
}

void StartCryptoConnectorUnit() {
  auto& r = Registry();
  std::lock_guard g(r.Lock);
  // Start and stop both empty the registry, so classes register after this unit starts and none
  // stays listed past its end.
  r.Classes.clear();
}

void StopCryptoConnectorUnit() {
  auto& r = Registry();
  std::lock_guard g(r.Lock);
  r.Classes.clear();
}

}  // namespace korvel

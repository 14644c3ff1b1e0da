#include "crypto/DemoConnector.h"

#include <algorithm>
#include <cstring>

#include "common/Variant.h"

namespace korvel {

namespace {

class TDemoConnectorClass final : public TCryptoConnectorClass {
 public:
  using TCryptoConnectorClass::TCryptoConnectorClass;
  std::unique_ptr<TCryptoConnector> Create(TObject* AOwner) const override {
    return std::make_unique<TDemoConnector>(AOwner);
  }
  std::string GetRealLibID(const std::string& LibID) const override {
    return LibID == kDemoSignLibID ? std::string(kDemoSignLibID) : std::string();
  }
  std::string GetLibIDByIndex(int32_t Index) const override {
    return Index == 0 ? std::string(kDemoSignLibID) : std::string();
  }
};

// Length of a text in UTF-16 code units, as the crypto-library interface counts it.
int32_t TextLength(const std::string& text) { return static_cast<int32_t>(platform::Utf8ToUtf16(text).size()); }

}  // namespace

// ---- engine ----

const TClassInfo& TDemoCryptoEngine::StaticClassInfo() {
  static const TClassInfo info("TDemoCryptoEngine", &TSignConfig::StaticClassInfo());
  return info;
}

TDemoCryptoEngine::TDemoCryptoEngine(TComponent* AOwner) : TSignConfig(AOwner) {
  for (const char* name : {"NewKeyRequest", "TokenID", "TokensInfo", "KeyDeviceInfo", "CheckedUID"})
    Params.AddValue(name, name);
}

std::string TDemoCryptoEngine::SignatureText() const { return std::string(kDemoSignLibID) + UID; }

// ---- connector ----

const TClassInfo& TDemoConnector::StaticClassInfo() {
  static const TClassInfo info("TDemoConnector", &TLogCryptoConnector::StaticClassInfo());
  return info;
}

const TCryptoConnectorClass& TDemoConnector::Class() {
  static const TDemoConnectorClass cls(StaticClassInfo());
  return cls;
}

const TCryptoConnectorClass& TDemoConnector::ConnectorClass() const { return Class(); }

TDemoConnector::TDemoConnector(TObject* AOwner) : TLogCryptoConnector(AOwner) {}

TDemoConnector::~TDemoConnector() = default;

TDemoCryptoEngine* TDemoConnector::FindEngine(TCryptoEngine E) const {
  if (E == 0) return nullptr;
  for (const auto& engine : Engines)
    if (reinterpret_cast<TCryptoEngine>(engine.get()) == E) return engine.get();
  return nullptr;
}

int32_t TDemoConnector::ClearCash(TCryptoEngine) {
  DoGetFunction("ClearCash");
  return 0;
}

int32_t TDemoConnector::Import(TCryptoEngine, int32_t, int32_t, const void*, int32_t) {
  DoGetFunction("Import");
  DoBeforeCall("Import");
  return 0;
}

TCryptoEngine TDemoConnector::InitCryptoEngine(const std::string&) {
  DoGetFunction("InitCryptoEngine");
  auto engine = std::make_unique<TDemoCryptoEngine>(Application());
  // An engine made for a signer works with a copy of the signer's configuration: its UID
  // and its parameters are the configuration's.
  if (const auto* signer = dynamic_cast<const TSignConfigHolder*>(Owner)) engine->Assign(signer->GetSignConfig());
  Engines.push_back(std::move(engine));
  return reinterpret_cast<TCryptoEngine>(Engines.back().get());
}

int32_t TDemoConnector::DoneCryptoEngine(TCryptoEngine E) {
  DoGetFunction("DoneCryptoEngine");
  if (E == 0) return 0;
  const auto it = std::find_if(Engines.begin(), Engines.end(), [E](const auto& engine) {
    return reinterpret_cast<TCryptoEngine>(engine.get()) == E;
  });
  if (it == Engines.end()) return -1;
  Engines.erase(it);
  return 0;
}

int32_t TDemoConnector::ExportObject(TCryptoEngine, int32_t, const void*, int32_t, int32_t, void*,
                                     int32_t& DataSize) {
  DoGetFunction("ExportObject");
  DoBeforeCall("ExportObject");
  DataSize = 0;
  return 0;
}

std::string TDemoConnector::GetCryptoEngineTypes(int32_t Index) {
  DoGetFunction("GetCryptoEngineTypes");
  return Index == 0 ? std::string(kDemoSignLibID) : std::string();
}

std::string TDemoConnector::GetCryptoErrorString(TCryptoEngine, int32_t Code) {
  DoGetFunction("GetCryptoErrorString");
  switch (Code) {
    case kDemoSignMismatch:
      return "Not correct sign data on verify!";
    case kDemoWrongSignLength:
      return "Wrong buffer length for sign data!";
    case kDemoNotInitialized:
      return "Crypto engine not initialized!";
    default:
      return "Wrong error code: " + std::to_string(Code);
  }
}

int32_t TDemoConnector::GetCryptoParamNumber(TCryptoEngine E) {
  DoGetFunction("GetCryptoParamNumber");
  const TDemoCryptoEngine* engine = FindEngine(E);
  return engine ? engine->Params.Count() : 0;
}

std::string TDemoConnector::GetCryptoParamName(TCryptoEngine E, int32_t Index) {
  DoGetFunction("GetCryptoParamName");
  const TDemoCryptoEngine* engine = FindEngine(E);
  if (!engine || Index < 0 || Index >= engine->Params.Count()) return {};
  return engine->Params.Items(Index).Name;
}

std::string TDemoConnector::GetCryptoParamValue(TCryptoEngine E, int32_t Index) {
  DoGetFunction("GetCryptoParamValue");
  const TDemoCryptoEngine* engine = FindEngine(E);
  if (!engine || Index < 0 || Index >= engine->Params.Count()) return {};
  return engine->Params.Items(Index).Value;
}

std::string TDemoConnector::GetCryptoEngineType(TCryptoEngine E) {
  DoGetFunction("GetCryptoEngineType");
  return FindEngine(E) ? std::string(kDemoSignLibID) : std::string();
}

int32_t TDemoConnector::GetCurrentUserUID(TCryptoEngine E, std::string& UID) {
  DoGetFunction("GetCurrentUserUID");
  DoBeforeCall("GetCurrentUserUID");
  const TDemoCryptoEngine* engine = FindEngine(E);
  if (!engine) return kDemoNotInitialized;
  UID = engine->UID;
  return 0;
}

int32_t TDemoConnector::GetMaxCryptoEngineTypeLength() {
  DoGetFunction("GetMaxCryptoEngineTypeLength");
  return 8;
}

int32_t TDemoConnector::GetMaxCryptoParamNameLength(TCryptoEngine E) {
  DoGetFunction("GetMaxCryptoParamNameLength");
  const TDemoCryptoEngine* engine = FindEngine(E);
  if (!engine || engine->Params.Count() == 0) return 0;
  int32_t longest = 0;
  for (const auto& p : engine->Params.List()) longest = std::max(longest, TextLength(p.Name));
  return longest + 1;
}

int32_t TDemoConnector::GetMaxCryptoParamValueLength(TCryptoEngine E) {
  DoGetFunction("GetMaxCryptoParamValueLength");
  const TDemoCryptoEngine* engine = FindEngine(E);
  if (!engine || engine->Params.Count() == 0) return 0;
  int32_t longest = 0;
  for (const auto& p : engine->Params.List()) longest = std::max(longest, TextLength(p.Value));
  return longest + 1;
}

int32_t TDemoConnector::GetMaxErrorStringLength(TCryptoEngine) {
  DoGetFunction("GetMaxErrorStringLength");
  return 2048;
}

int32_t TDemoConnector::GetMaxSignatureLength(TCryptoEngine E) {
  DoGetFunction("GetMaxSignatureLength");
  const TDemoCryptoEngine* engine = FindEngine(E);
  return engine ? static_cast<int32_t>(engine->SignatureText().size()) : 0;
}

int32_t TDemoConnector::GetMaxUIDLength(TCryptoEngine E) {
  DoGetFunction("GetMaxUIDLength");
  const TDemoCryptoEngine* engine = FindEngine(E);
  return engine ? TextLength(engine->UID) : 0;
}

int32_t TDemoConnector::GetParamInfo(TCryptoEngine, int32_t, int32_t&, std::string& Info) {
  DoGetFunction("GetParamInfo");
  Info.clear();
  return 0;
}

int32_t TDemoConnector::SetCryptoParamValue(TCryptoEngine E, int32_t Index, const std::string& Value) {
  DoGetFunction("SetCryptoParamValue");
  TDemoCryptoEngine* engine = FindEngine(E);
  if (engine && Index >= 0 && Index < engine->Params.Count()) engine->Params.Items(Index).Value = Value;
  return 0;
}

void TDemoConnector::SetRemoteGeneratePath(TCryptoEngine, const std::string&) {
  DoGetFunction("SetRemoteGeneratePath");
}

int32_t TDemoConnector::SignData(TCryptoEngine E, const void*, int32_t, void*& SignBuf, int32_t& SignSize,
                                 const std::string&) {
  DoGetFunction("SignData");
  DoBeforeCall("SignData");
  const TDemoCryptoEngine* engine = FindEngine(E);
  if (!engine) return kDemoNotInitialized;
  const std::string text = engine->SignatureText();
  const auto length = static_cast<int32_t>(text.size());
  if (SignBuf && SignSize >= length) {
    SignSize = length;
    std::memcpy(SignBuf, text.data(), text.size());
    return 0;
  }
  SignSize = length;
  return kDemoWrongSignLength;
}

void TDemoConnector::SetRootPath(TCryptoEngine, const std::string&) { DoGetFunction("SetRootPath"); }

int32_t TDemoConnector::VerifyData(TCryptoEngine E, const void*, int32_t, const void* Sign, int32_t SignSize,
                                   std::string& UID) {
  DoGetFunction("VerifyData");
  DoBeforeCall("VerifyData");
  const TDemoCryptoEngine* engine = FindEngine(E);
  if (!engine) return kDemoNotInitialized;
  const std::string text = engine->SignatureText();
  if (!Sign || SignSize != static_cast<int32_t>(text.size())) return kDemoWrongSignLength;
  const std::string sign(static_cast<const char*>(Sign), static_cast<size_t>(SignSize));
  if (!SameName(sign, text)) return kDemoSignMismatch;
  UID = engine->UID;
  return 0;
}

int32_t TDemoConnector::SetPasswordRequestFunc(TCryptoEngine, void*) {
  DoGetFunction("SetPasswordRequestFunc");
  return 0;
}

int32_t TDemoConnector::SetTMRequestFunc(TCryptoEngine, void*) {
  DoGetFunction("SetTMRequestFunc");
  return 0;
}

}  // namespace korvel

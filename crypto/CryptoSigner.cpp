#include "crypto/CryptoSigner.h"

#include <algorithm>
#include <cstring>

#include "common/Qn_MimeCode.h"
#include "crypto/CrParams.h"
#include "crypto/CryptLogerConnectors.h"
#include "crypto/CryptoConnectorEx.h"
#include "crypto/DemoConnector.h"
#include "crypto/U_TokenConnector.h"
#include "objects/U_DelKeyRequest.h"
#include "objects/U_LogFile.h"
#include "objects/U_ThreadVoRI.h"

namespace korvel {

std::atomic<bool> SetDialogsCallBackFunctions{true};
std::atomic<bool> UseThreadedAnvilFunctions{true};

namespace {

// Blanks and control characters do not make a certificate.
bool IsBlankCert(const std::string& Cert) {
  return std::all_of(Cert.begin(), Cert.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

// A new GUID as 32 hexadecimal digits without braces and hyphens.
std::string PlainGUID() {
  std::string text = GUIDToString(CreateGUID());
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '{' || c == '}' || c == '-'; }),
             text.end());
  return text;
}

// The data to be signed goes into the log only at the Debug level; otherwise its length.
std::string DataForLog(const std::string& Data) {
  if (LevelEnabled(ltDebug)) return EncodeMimeString(Data);
  return "(" + std::to_string(Data.size()) + " bytes)";
}

}  // namespace

const TClassInfo& TCryptoSignDialerAbonent::StaticClassInfo() {
  static const TClassInfo info("TCryptoSignDialerAbonent", &TSignDialerAbonent::StaticClassInfo());
  return info;
}

TCryptoSignDialerAbonent::TCryptoSignDialerAbonent(TComponent* AOwner) : TSignDialerAbonent(AOwner) {}

TCryptoSignDialerAbonent::~TCryptoSignDialerAbonent() {
  try {
    FreeCryptoEngine();
  } catch (const std::exception& e) {
    ObjectTraceError(this, std::string("FreeCryptoEngine: ") + e.what());
  }
  ReleaseConnector();
}

void TCryptoSignDialerAbonent::ReleaseConnector() {
  if (!Connector) return;
  try {
    DetachConnectorLoger(Connector.get());
  } catch (const std::exception& e) {
    ObjectTraceError(this, std::string("DetachConnectorLoger: ") + e.what());
  }
  Connector.reset();
}

void TCryptoSignDialerAbonent::ClearLastError() {
  TSignDialerAbonent::ClearLastError();
  FLastCryptoEngineErrorCode = 0;
}

bool TCryptoSignDialerAbonent::CheckCryptoEngineResult(const std::string& FunctionName, int32_t Result) {
  FLastCryptoEngineErrorCode = Result;
  TSignDialerAbonent::ClearLastError();
  if (Result == 0) return true;
  const std::string text = GetCryptoEngineErrorText(Result);
  SetLastError(text);
  TraceErrorEx("Error call Anvil function", {"Function", "Result", "Error", "CryptoEngine", "ConnectorInfo"},
               {FunctionName, Result, text, GetCryptoEngineInfo(),
                Connector ? Connector->GetConnectorInfo() : std::string()});
  return false;
}

std::string TCryptoSignDialerAbonent::GetCryptoEngineErrorText(int32_t Code) {
  try {
    if (!Connector) throw ECryptoSignDialerAbonentException("No connector");
    return Connector->GetCryptoErrorString(FCryptoEngine, Code);
  } catch (const std::exception& e) {
    return "Error get error text for code " + std::to_string(Code) + ": " + e.what();
  }
}

void TCryptoSignDialerAbonent::RaiseCryptoEngineError(const std::string& Text, int32_t Code) {
  FLastCryptoEngineErrorCode = Code;
  ObjectTraceMessage(this, "FLastCryptoEngineErrorCode=" + std::to_string(Code));
  throw ECryptoSignDialerAbonentException(Text);
}

int32_t TCryptoSignDialerAbonent::CheckEngineSize(const std::string& FunctionName, int32_t Size) {
  if (Size < 0 || Size > kMaxEngineBufferSize)
    RaiseCryptoEngineError("Wrong size " + std::to_string(Size) + " reported by " + FunctionName + ".",
                           kSignerErrWrongSize);
  return Size;
}

void TCryptoSignDialerAbonent::FreeCryptoEngine() {
  if (FCryptoEngine != 0 && Connector) Connector->DoneCryptoEngine(FCryptoEngine);
  FCryptoEngine = 0;
  CryptoEngineType.clear();
  UsedExternalParams = false;
}

std::string TCryptoSignDialerAbonent::GetCryptoEngineInfo() {
  if (FCryptoEngine == 0 || !Connector) return "CryptoEngine not initialized";
  return Connector->GetEngineTypeName(FCryptoEngine) + "\r\n\r\n" + Connector->GetCryptoParamsText(FCryptoEngine);
}

int32_t TCryptoSignDialerAbonent::GetMaxSignatureLength() {
  return Connector ? Connector->GetMaxSignatureLength(FCryptoEngine) : 0;
}

int32_t TCryptoSignDialerAbonent::GetMaxUIDLength() {
  return Connector ? Connector->GetMaxUIDLength(FCryptoEngine) : 0;
}

std::string TCryptoSignDialerAbonent::GetCurrentUserUID() {
  if (GetMaxUIDLength() == 0) return {};
  std::string uid;
  if (!CheckCryptoEngineResult("GetCurrentUserUID", Connector->GetCurrentUserUID(FCryptoEngine, uid))) return {};
  return uid;
}

int32_t TCryptoSignDialerAbonent::IndexOfCryptoParamByName(const std::string& Name) {
  if (Name.empty() || FCryptoEngine == 0 || !Connector) return -1;
  if (Connector->GetMaxCryptoParamNameLength(FCryptoEngine) == 0) return -1;
  const int32_t n = Connector->GetCryptoParamNumber(FCryptoEngine);
  if (n < 0) return -1;
  for (int32_t i = 0; i <= n; ++i)
    if (SameName(Connector->GetCryptoParamName(FCryptoEngine, i), Name)) return i;
  return -1;
}

std::string TCryptoSignDialerAbonent::GetCryptoParamValueByName(const std::string& Name) {
  if (Name.empty() || FCryptoEngine == 0 || !Connector) return {};
  const int32_t index = IndexOfCryptoParamByName(Name);
  if (index == -1 || index == 0) return {};
  return Connector->GetCryptoParamValue(FCryptoEngine, index);
}

void TCryptoSignDialerAbonent::SetCryptoParamValueByName(const std::string& Name, const std::string& Value) {
  if (Name.empty() || FCryptoEngine == 0 || !Connector) return;
  const int32_t index = IndexOfCryptoParamByName(Name);
  if (index != -1) Connector->SetCryptoParamValue(FCryptoEngine, index, Value);
}

int32_t TCryptoSignDialerAbonent::SetCryptoParamsFrom(const TCryptoParams* Params) {
  if (!Params || FCryptoEngine == 0 || !Connector) return 0;
  const int32_t n = Connector->GetCryptoParamNumber(FCryptoEngine);
  int32_t count = 0;
  for (int32_t i = 0; i <= n; ++i) {
    const std::string name = Connector->GetCryptoParamName(FCryptoEngine, i);
    if (name.empty()) continue;
    if (const TCryptoParam* p = Params->Find(name)) {
      std::string value = p->Value;
      if (OnCheckParamValue)
        if (const int32_t code = OnCheckParamValue(name, value)) RefuseParamValue(name, code);
      Connector->SetCryptoParamValue(FCryptoEngine, i, value);
      ++count;
    }
  }
  return count;
}

void TCryptoSignDialerAbonent::CheckEngineParamValues() {
  if (!OnCheckParamValue || FCryptoEngine == 0 || !Connector) return;
  const int32_t n = Connector->GetCryptoParamNumber(FCryptoEngine);
  for (int32_t i = 0; i <= n; ++i) {
    const std::string name = Connector->GetCryptoParamName(FCryptoEngine, i);
    if (name.empty()) continue;
    const std::string before = Connector->GetCryptoParamValue(FCryptoEngine, i);
    std::string value = before;
    if (const int32_t code = OnCheckParamValue(name, value)) RefuseParamValue(name, code);
    if (value != before) Connector->SetCryptoParamValue(FCryptoEngine, i, value);
  }
}

void TCryptoSignDialerAbonent::RefuseParamValue(const std::string& Name, int32_t Code) {
  const std::string text = GetCryptoEngineErrorText(Code);
  TraceErrorEx("Parameter value refused", {"Name", "Code"}, {Name, Code});
  // An engine that holds only part of its parameters serves nothing.
  FreeCryptoEngine();
  RaiseCryptoEngineError(text + " (" + Name + ")", Code);
}

void TCryptoSignDialerAbonent::InitConnectorByLibID(std::string& RealLibID) {
  RealLibID.clear();
  ObjectTraceMessage(this, "InitConnectorByLibID");
  ReleaseConnector();
  if (!FSignConfig) {
    ObjectTraceMessage(this, "InitConnectorByLibID FSignConfig=nil exit");
    return;
  }
  const auto* config = dynamic_cast<const TSignConfig*>(FSignConfig);
  if (!config) {
    ObjectTraceMessage(this, "InitConnectorByLibID NOT (FSignConfig is TSignConfig) exit");
    return;
  }
  const TCryptoConnectorClass* cls = nullptr;
  if (GetDemoMode() || config->DemoSign) {
    cls = &TDemoConnector::Class();
    RealLibID = cls->GetLibIDByIndex(0);
  } else {
    if (config->LibID.empty()) {
      ObjectTraceMessage(this, "InitConnectorByLibID empty FSignConfig.LibID");
      return;
    }
    cls = FindConnectorClass(config->LibID);
  }
  if (!cls) {
    TraceErrorEx("InitConnectorByLibID", {"Error"}, {"Not found connector for LibID: " + config->LibID});
    RaiseCryptoEngineError("Not found connector for LibID: " + config->LibID + ".", kSignerErrNoConnector);
  }
  Connector = cls->Create(this);
  // A token connector serves a cached login only to the page that made it.
  if (auto* token = dynamic_cast<TTokenConnector*>(Connector.get())) token->CallerOrigin = GetControlInfo()->Origin;
  if (RealLibID.empty()) RealLibID = cls->GetRealLibID(config->LibID);
  AttachConnectorLoger(Connector.get());
  ObjectTraceMessageEx(this, "InitConnectorByLibID", {"LibID", "RealLibID", "Connector"},
                       {config->LibID, RealLibID, Connector->GetConnectorInfo()});
}

void TCryptoSignDialerAbonent::InitCryptoEngine() {
  ObjectTraceStartExec(this, "InitCryptoEngine");
  TSignConfig* config = GetSignConfig();
  if (!config || config->LibID.empty()) {
    ObjectTraceMessage(this, "Empty LibID, cannot init CryptoEngine");
    ObjectTraceEndExecResult(this, "InitCryptoEngine", TTraceValue(false));
    return;
  }
  FreeCryptoEngine();
  std::string realLibID;
  InitConnectorByLibID(realLibID);
  if (!Connector) {
    ObjectTraceEndExecResult(this, "InitCryptoEngine", TTraceValue(false));
    return;
  }
  try {
    FCryptoEngine = Connector->InitCryptoProvider(realLibID, nullptr, false);
  } catch (const std::exception& e) {
    RaiseCryptoEngineError(e.what(), kSignerErrInitEngine);
  }
  // The engine keeps the keys it opened for this page apart from other pages' (token
  // connectors keep their sessions by the page's origin themselves).
  if (!dynamic_cast<TTokenConnector*>(Connector.get())) {
    const std::string& origin = GetControlInfo()->Origin;
    Connector->Import(FCryptoEngine, 28, 0, origin.data(), static_cast<int32_t>(origin.size()));
  }
  SetCryptoParamsFrom(&config->Params);
  TCryptoParams external;
  TExternalCryptoParams* global = GlobalExternalCryptoParams();
  // The set of the page's own site under the key set, else the shared one.
  UsedExternalParams = global && global->GetParamsCopy(config->KeySetID, GetControlInfo()->Origin, external);
  if (UsedExternalParams) {
    ObjectTraceMessageEx(this, "External crypto params", {"ExtCryptoParams"}, {external.GetText()});
    // External values come after the configuration's and override them.
    UsedExternalParams = SetCryptoParamsFrom(&external) >= 1;
  }
  CheckEngineParamValues();
  CryptoEngineType = Connector->GetEngineTypeName(FCryptoEngine);
  SetCallBackFunctionToCryptoEngine();
  PutCertsToCryptoEngine();
  SetCallBackFunctionToCryptoEngine();
  if (IsTraceActive()) ObjectTraceMessageEx(this, "Create CryptoEngine", {"CryptoEngineInfo"}, {GetCryptoEngineInfo()});
  const int32_t flags = UseThreadedAnvilFunctions && IsFirefoxAgent(GetControlInfo()) ? 1 : 0;
  Connector->Import(FCryptoEngine, 16, flags, nullptr, 0);
  ObjectTraceEndExecResult(this, "InitCryptoEngine", TTraceValue(FCryptoEngine != 0));
}

void TCryptoSignDialerAbonent::SetCallBackFunctionToCryptoEngine() {
  ObjectTraceMessageEx(this, "SetCallBackFunctionToCryptoEngine", {"CryptoEngineInfo"}, {GetCryptoEngineInfo()});
  if (FCryptoEngine == 0 || !Connector) return;
  // The callback's address goes over as the data, the size of an address as its size.
  auto importCallback = [this](int32_t DataType, int32_t Flag, void* Func) {
    const int32_t r = Connector->Import(FCryptoEngine, DataType, Flag, Func, static_cast<int32_t>(sizeof(void*)));
    if (r == 0)
      ObjectTraceMessageEx(this, "Success import CallBackFunction", {"DataType", "Flag"}, {DataType, Flag});
    else if (r != -1)
      TraceErrorEx("Error import CallBackFunction", {"DataType", "Flag", "ErrorCode", "ErrorText"},
                   {DataType, Flag, r, GetCryptoEngineErrorText(r)});
  };
  // The question before the engine deletes the own key guards the user's key: every engine
  // gets it, whatever a page chose for the other dialogs.
  importCallback(kImportDelKeyRequestFunc, 0, reinterpret_cast<void*>(&DelKeyRequestCallback));
  if (!SetDialogsCallBackFunctions) return;
  importCallback(kImportPasswordRequestCallback, 0, reinterpret_cast<void*>(&KeyPasswordRequestCallback));
  importCallback(kImportPasswordRequestCallback, 5, reinterpret_cast<void*>(&KeyPasswordRequestCallback2));
  Connector->SetTMRequestFunc(FCryptoEngine, reinterpret_cast<void*>(&TouchMemoryRequestCallback));
  Connector->SetPasswordRequestFunc(FCryptoEngine, reinterpret_cast<void*>(&PasswordRequestCallback));
}

void TCryptoSignDialerAbonent::PutCertsToCryptoEngine() {
  ObjectTraceStartExec(this, "PutCertsToCryptoEngine");
  if (FCryptoEngine == 0 || !Connector) {
    ObjectTraceMessage(this, "Empty CryptoEngine, no need put certs");
    ObjectTraceEndExec(this, "PutCertsToCryptoEngine");
    return;
  }
  const TSignConfig* config = GetSignConfig();
  auto put = [&](int32_t type, const std::string& cert, const std::string& what, int32_t num) {
    const int32_t r = Connector->Import(FCryptoEngine, type, 0, cert.data(), static_cast<int32_t>(cert.size()));
    if (!IsTraceActive()) return;
    const std::string head = "(" + std::to_string(type) + ", 0) " + what + " certificate";
    TTraceNames names;
    TTraceValues values;
    if (num >= 0) {
      names.push_back("Num");
      values.emplace_back(num);
    }
    names.push_back("Certificate");
    values.emplace_back(EncodeMimeString(cert));
    if (r == 0) {
      ObjectTraceMessageEx(this, "Success import " + head, names, values);
    } else {
      names.insert(names.begin(), {"ErrorCode", "ErrorText"});
      values.insert(values.begin(), {TTraceValue(r), TTraceValue(GetCryptoEngineErrorText(r))});
      TraceErrorEx("Error import " + head, names, values);
    }
  };
  if (config) {
    for (size_t i = 0; i < config->CaCerts.size(); ++i)
      if (!IsBlankCert(config->CaCerts[i])) put(12, config->CaCerts[i], "CA", static_cast<int32_t>(i));
    if (!IsBlankCert(config->SelfCert)) {
      put(13, config->SelfCert, "SelfCert", -1);
      put(11, config->SelfCert, "SelfCert", -1);
    }
    for (size_t i = 0; i < config->AbCerts.size(); ++i)
      if (!IsBlankCert(config->AbCerts[i])) put(11, config->AbCerts[i], "Ab", static_cast<int32_t>(i));
  }
  ObjectTraceEndExec(this, "PutCertsToCryptoEngine");
}

void TCryptoSignDialerAbonent::ClearCash() {
  ObjectTraceStartExec(this, "ClearCash");
  if (FCryptoEngine == 0 || !Connector) {
    ObjectTraceMessage(this, "Empty CryptoEngine no need ClearCash");
  } else {
    Connector->ClearCash(FCryptoEngine);
    PutCertsToCryptoEngine();
    SetCallBackFunctionToCryptoEngine();
  }
  ObjectTraceEndExec(this, "ClearCash");
}

int32_t TCryptoSignDialerAbonent::Sign(const std::string& Data, std::string& Signature) {
  if (FCryptoEngine == 0 || !Connector) RaiseCryptoEngineError("CryptoEngine not initialized", kSignerErrInitEngine);
  int32_t signSize = CheckEngineSize("GetMaxSignatureLength", GetMaxSignatureLength());
  const int32_t ownSize = signSize;
  void* signBuf = nullptr;
  const bool connectorBuffer = signSize < 1;
  Signature.clear();
  if (!connectorBuffer) {
    Signature.assign(static_cast<size_t>(signSize), '\0');
    signBuf = Signature.data();
  }
  const std::string id = PlainGUID();
  ObjectTraceMessageEx(this, "Before call SignData", {"ID", "SLen", "DataVersion", "Data"},
                       {id, signSize, 0, DataForLog(Data)});
  if (Data.empty()) RaiseCryptoEngineError("Empty data for sign", kSignerErrEmptyData);
  int32_t r = -1;
  // The connector's own buffer goes back to it whatever happens below.
  struct TBufferGuard {
    TCryptoSignDialerAbonent& Self;
    bool Own;
    void*& Buf;
    ~TBufferGuard() {
      if (!Own || !Buf) return;
      try {
        Self.Connector->FreeBuffer(Self.FCryptoEngine, Buf);
      } catch (const std::exception& e) {
        Self.ObjectTraceError(&Self, std::string("FreeBuffer: ") + e.what());
      }
    }
  } guard{*this, connectorBuffer, signBuf};
  const std::string uid = GetCurrentUserUID();
  r = RunSignDataInThread(Connector.get(), FCryptoEngine, Data.data(), static_cast<int32_t>(Data.size()), signBuf,
                          signSize, uid);
  if (r != 0) {
    Signature.clear();
  } else {
    // A signing that reports success must hand over a signature that fits what was given.
    if (signSize == 0 || (connectorBuffer && !signBuf)) {
      Signature.clear();
      RaiseCryptoEngineError("Empty signature returned by SignData.", kSignerErrEmptySignature);
    }
    if (signSize < 0 || signSize > kMaxEngineBufferSize || (!connectorBuffer && signSize > ownSize)) {
      Signature.clear();
      RaiseCryptoEngineError("Wrong size " + std::to_string(signSize) + " reported by SignData.",
                             kSignerErrWrongSize);
    }
    try {
      Signature.resize(static_cast<size_t>(signSize));
      if (connectorBuffer) std::memcpy(Signature.data(), signBuf, static_cast<size_t>(signSize));
    } catch (const std::exception& e) {
      HandleException("SignData", "TCryptoSignDialerAbonent.Sign", e);
    }
  }
  ObjectTraceMessageEx(this, "After call SignData", {"ID", "Result", "SLen", "Sign"},
                       {id, r, signSize, EncodeMimeString(Signature)});
  return r;
}

}  // namespace korvel

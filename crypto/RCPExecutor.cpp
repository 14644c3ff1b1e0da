#include "crypto/RCPExecutor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>

#include "common/Qn_JSONUtils.h"
#include "common/Qn_MimeCode.h"
#include "common/Qn_SysTools.h"
#include "common/Variant.h"
#include "crypto/CertSubject.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "objects/QnObjectDispatcherEx.h"
#include "objects/U_DelKeyRequest.h"
#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"
#include "platform/Allocator.h"
#include "platform/Paths.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

using TSelf = TRemoteCryptoProviderExecuter;

TSelf& Self(TObject& o) { return static_cast<TSelf&>(o); }

// An integer argument; empty is 0, text that is no number raises.
int32_t ArgInt(const TVariantArgs& Args, size_t Index) {
  const Variant& v = ArgAt(Args, Index);
  if (v.IsEmpty() || v.IsNull() || (v.IsText() && v.ToText().empty())) return 0;
  return static_cast<int32_t>(v.ToInt64());
}

bool ArgBool(const TVariantArgs& Args, size_t Index) {
  const Variant& v = ArgAt(Args, Index);
  if (v.IsEmpty() || v.IsNull() || (v.IsText() && v.ToText().empty())) return false;
  return v.ToBoolean();
}

// Text cut or extended with zero characters to Length UTF-16 characters.
std::string FitText(const std::string& Text, int32_t Length) {
  std::u16string w = platform::Utf8ToUtf16(Text);
  w.resize(static_cast<size_t>(Length), u'\0');
  return platform::Utf16ToUtf8(w);
}

// A configuration UID can name a folder only when it stays a single name inside its
// parent folder: not empty, not "." or "..", no path delimiter and no control character.
bool IsSafeFolderName(const std::string& Name) {
  if (Name.empty() || Name == "." || Name == "..") return false;
  for (char c : Name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < ' ') return false;
  return true;
}

// Target takes Source's buffer, and its own old one is freed first. A plain move would
// hand the old buffer to Source, which would hold the last result beside the next one
// until it goes.
void TakeResultBuffer(std::string& Source, std::string& Target) {
  std::string().swap(Target);
  Target.swap(Source);
}

// Runs Fn on the texts of the first Count (at most 2) arguments taken out of the list and
// puts them back afterwards, whatever Fn made of them: a large document decoded in its
// own buffer stays the list's, whose owner may keep the buffer for the next request.
template <class F>
bool InArgs(TVariantArgs& Args, size_t Count, F&& Fn) {
  struct TTexts {
    TVariantArgs& Args;
    size_t Count;
    std::string Items[2];
    ~TTexts() {
      for (size_t i = 0; i < Count && i < Args.size(); ++i) Args[i] = Variant(std::move(Items[i]));
    }
  } texts{Args, std::min<size_t>(Count, 2), {}};
  for (size_t i = 0; i < texts.Count; ++i) texts.Items[i] = TakeArgText(Args, i);
  return Fn(texts.Items);
}

#define KORVEL_RCP_METHOD(NAME, BODY) \
  { NAME, [](TObject& o, TVariantArgs& a) -> Variant { (void)a; BODY } }

// The property table refers to its types for as long as the program runs.
constexpr TTypeInfo TypeInfoSignConfigs =
    ClassTypeInfo("TSignConfigsContainer", &TSignConfigsContainer::StaticClassInfo);

}  // namespace

const TClassInfo& TRemoteCryptoProviderExecuter::StaticClassInfo() {
  static const TClassInfo info(
      "TRemoteCryptoProviderExecuter", &TSystemParentObject::StaticClassInfo(),
      {Property("RemoteGeneratePath", TypeInfoAnsiString, &TSelf::RemoteGeneratePath, nullptr),
       Property("LastErrorCode", TypeInfoInteger, &TSelf::GetLastErrorCode, nullptr),
       Property("LastError", TypeInfoAnsiString, &TSelf::GetLastError, nullptr),
       Property("SignsConfig", TypeInfoSignConfigs, &TSelf::GetSignsConfig, nullptr),
       Property("CryptoPath", TypeInfoAnsiString, &TSelf::CryptoPath, &TSelf::SetCryptoPath),
       Property("CurrentUID", TypeInfoAnsiString, &TSelf::CurrentUID, &TSelf::SetCurrentUID),
       Property("CryptoConfigIndex", TypeInfoInteger, &TSelf::CryptoConfigIndex, &TSelf::SetCryptoConfigIndex),
       Property("CryptoConfigsCount", TypeInfoInteger, &TSelf::GetCryptoConfigsCount, nullptr),
       Property("ParamType", TypeInfoInteger, &TSelf::ParamType, &TSelf::ParamType),
       Property("ParamInfo", TypeInfoAnsiString, &TSelf::ParamInfo, &TSelf::ParamInfo),
       Property("CertificateProperties", TypeInfoAnsiString, &TSelf::CertificateProperties,
                &TSelf::CertificateProperties),
       Property("Step", TypeInfoInteger, &TSelf::Step, &TSelf::Step),
       Property("XMLCryptoParamsData", TypeInfoAnsiString, &TSelf::GetXMLCryptoParamsData,
                &TSelf::SetXMLCryptoParamsData),
       Property("CryptoEngineType", TypeInfoAnsiString, &TSelf::GetCryptoEngineType, nullptr),
       Property("CurrentData", TypeInfoRawByteString, &TSelf::CurrentData, &TSelf::CurrentData),
       Property("MimeCurrentData", TypeInfoAnsiString, &TSelf::GetMimeCurrentData, &TSelf::SetMimeCurrentData),
       Property("UnicodeCurrentData", TypeInfoUnicodeString, &TSelf::GetUnicodeCurrentData,
                &TSelf::SetUnicodeCurrentData),
       Property("SignData", TypeInfoRawByteString, &TSelf::SignData, &TSelf::SignData),
       Property("MimeSignData", TypeInfoAnsiString, &TSelf::GetMimeSignData, &TSelf::SetMimeSignData),
       Property("PublicKeyTransfer", TypeInfoAnsiString, &TSelf::PublicKeyTransfer, &TSelf::PublicKeyTransfer),
       Property("MimePublicKeyTransfer", TypeInfoAnsiString, &TSelf::GetMimePublicKeyTransfer,
                &TSelf::SetMimePublicKeyTransfer),
       Property("UsedExternalCryptoParams", TypeInfoBoolean, &TSelf::GetUsedExternalCryptoParams, nullptr),
       Property("UseThreadedAnvilFunctions", TypeInfoBoolean, &TSelf::GetUseThreadedAnvilFunctions,
                &TSelf::SetUseThreadedAnvilFunctions),
       Property("otrURL", TypeInfoAnsiString, &TSelf::GetOtrURL, &TSelf::SetOtrURL),
       Property("otrRTSRequest", TypeInfoAnsiString, &TSelf::GetOtrRTSRequest, &TSelf::SetOtrRTSRequest),
       Property("AskQuestionOnSign", TypeInfoBoolean, &TSelf::AskQuestionOnSign, &TSelf::AskQuestionOnSign),
       Property("SetDialogsCallBackFunctions", TypeInfoBoolean, &TSelf::GetSetDialogsCallBackFunctions,
                &TSelf::SetSetDialogsCallBackFunctions),
       Property("LastShowDialogResult", TypeInfoInteger, &TSelf::LastShowDialogResult,
                &TSelf::LastShowDialogResult)},
      {
          KORVEL_RCP_METHOD("InitCryptoEngineByType", return Variant(Self(o).InitCryptoEngineByType(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("InitCryptoEngine", return Variant(Self(o).InitCryptoEngine(ArgBool(a, 0)));),
          KORVEL_RCP_METHOD("FreeCryptoEngine", Self(o).FreeCryptoEngine(); return Variant();),
          KORVEL_RCP_METHOD("ClearCash", Self(o).ClearCash(); return Variant();),
          KORVEL_RCP_METHOD("RemoteGenerateStart", return Variant(Self(o).RemoteGenerateStart());),
          KORVEL_RCP_METHOD("RemoteGenerateFinish", return Variant(Self(o).RemoteGenerateFinish(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("ExcludeSelfPublicKeyTransfer", return Variant(Self(o).ExcludeSelfPublicKeyTransfer());),
          KORVEL_RCP_METHOD("IncludePublicKeyTransfer",
                            return Variant(Self(o).IncludePublicKeyTransfer(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("GetPublicKeyTransfer", return Variant(Self(o).GetPublicKeyTransfer(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("RemoteGenerateStartEx", return Variant(Self(o).RemoteGenerateStartEx(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("RemoteGenerateFinishEx", return Variant(Self(o).RemoteGenerateFinishEx());),
          KORVEL_RCP_METHOD("GetPublicKeyProperties", return Variant(Self(o).GetPublicKeyProperties(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("GetPublicKeyPropertiesByTransfer",
                            return Variant(Self(o).GetPublicKeyPropertiesByTransfer());),
          KORVEL_RCP_METHOD("GetPublicKeyPropertiesByFile",
                            return Variant(Self(o).GetPublicKeyPropertiesByFile(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("IncludeCACertificateFromTransfer",
                            return Variant(Self(o).IncludeCACertificateFromTransfer());),
          KORVEL_RCP_METHOD("GetPublicKeyTransferByFile",
                            return Variant(Self(o).GetPublicKeyTransferByFile(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("GetRemoteGenType", return Variant(Self(o).GetRemoteGenType());),
          KORVEL_RCP_METHOD("SavePublicKeyFromTransfer",
                            return Variant(Self(o).SavePublicKeyFromTransfer(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("GetCurrentUserUID", return Variant(Self(o).GetCurrentUserUID());),
          KORVEL_RCP_METHOD("AddSign", return Variant(Self(o).AddSign(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("InstallCertsInMyStore", return Variant(Self(o).InstallCertsInMyStore(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("RegisterOIDInfo", return Variant(Self(o).RegisterOIDInfo(ArgText(a, 0), ArgText(a, 1)));),
          KORVEL_RCP_METHOD("CheckCertificate", return Variant(Self(o).CheckCertificate());),
          KORVEL_RCP_METHOD("IncludePublicKey", return Variant(Self(o).IncludePublicKey(ArgText(a, 0)));),
          // The document is only read: it stays in the argument list, whose owner may keep
          // its buffer for the next request.
          KORVEL_RCP_METHOD("VerifyData", return Variant(Self(o).VerifyData(ArgTextRef(a, 0), TakeArgText(a, 1)));),
          KORVEL_RCP_METHOD("VerifyDataEx", const int32_t type = ArgInt(a, 2);
                            return Variant(InArgs(a, 2, [&](std::string* t) {
                              return Self(o).VerifyDataExIn(t[0], t[1], type);
                            }));),
          KORVEL_RCP_METHOD("VerifyMimeData", return Variant(InArgs(a, 2, [&](std::string* t) {
                              return Self(o).VerifyMimeDataIn(t[0], t[1]);
                            }));),
          KORVEL_RCP_METHOD("Sign",
                            return Variant(InArgs(a, 1, [&](std::string* t) { return Self(o).SignIn(t[0]); }));),
          KORVEL_RCP_METHOD("GetParamInfo", return Variant(Self(o).GetParamInfo(ArgInt(a, 0)));),
          KORVEL_RCP_METHOD("EncryptData", std::string uids = ArgText(a, 1);
                            return Variant(Self(o).EncryptData(TakeArgText(a, 0), uids));),
          KORVEL_RCP_METHOD("DecryptData", return Variant(Self(o).DecryptData(TakeArgText(a, 0)));),
          KORVEL_RCP_METHOD("ImportCryptoObject",
                            return Variant(Self(o).ImportCryptoObject(ArgInt(a, 0), ArgInt(a, 1), ArgText(a, 2)));),
          KORVEL_RCP_METHOD("ExportCryptoObject",
                            return Variant(Self(o).ExportCryptoObject(ArgInt(a, 0), ArgTextRef(a, 1), ArgInt(a, 2)));),
          KORVEL_RCP_METHOD("RemoveSignFromMimeData",
                            return Variant(Self(o).RemoveSignFromMimeData(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("GenerateNewKey", return Variant(Self(o).GenerateNewKey());),
          KORVEL_RCP_METHOD("RemoveCertificate", return Variant(Self(o).RemoveCertificate(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("CheckEngineCompatibles",
                            return Variant(Self(o).CheckEngineCompatibles(ArgText(a, 0), ArgText(a, 1)));),
          KORVEL_RCP_METHOD("SetExternalCEParamValue", Self(o).SetExternalCEParamValue(ArgText(a, 0), ArgText(a, 1));
                            return Variant();),
          KORVEL_RCP_METHOD("GetExternalCEParamValue", return Variant(Self(o).GetExternalCEParamValue(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("RemoveExternalCEParam", Self(o).RemoveExternalCEParam(ArgText(a, 0)); return Variant();),
          KORVEL_RCP_METHOD("ClearExternalCEParams", Self(o).ClearExternalCEParams(); return Variant();),
          KORVEL_RCP_METHOD("GetCurrentCEParamValue", return Variant(Self(o).GetCurrentCEParamValue(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("GetCryptoParamValue", return Variant(Self(o).GetCryptoParamValue(ArgText(a, 0)));),
          KORVEL_RCP_METHOD("SetCryptoParamValue",
                            return Variant(Self(o).SetCryptoParamValue(ArgText(a, 0), ArgText(a, 1)));),
          KORVEL_RCP_METHOD("UpdateExternalConfig", return Variant(Self(o).UpdateExternalConfig());),
      });
  return info;
}

// ---- life ------------------------------------------------------------------------------

TRemoteCryptoProviderExecuter::TRemoteCryptoProviderExecuter(TComponent* AOwner) : TSystemParentObject(AOwner) {
  SignsConfig = new TSignConfigsContainer(this);
  Signer = new TCryptoSignDialerAbonent(this);
  Signer->OnCheckParamValue = [this](const std::string& Name, std::string& Value) {
    return CheckPageParam(Name, Value);
  };
  ClearErrors();
  // Listing the engines is where the crypto library is loaded the first time, and where an
  // unusable one leaves the connector registry.
  std::string info;
  try {
    info = GetConnectorsInfo();
  } catch (const std::exception& e) {
    info = std::string("(") + e.what() + ")";
  }
  ObjectTraceMessage(this, "ConnectorsInfo: \r\n" + info);
}

TRemoteCryptoProviderExecuter::~TRemoteCryptoProviderExecuter() {
  ObjectTraceDestroy(this);
  HideWait();
  FreeSignConfig();
  delete Signer;  // frees its engine and connector
  Signer = nullptr;
  delete SignsConfig;
  SignsConfig = nullptr;
}

uint64_t TRemoteCryptoProviderExecuter::SettleKeptData() {
  uint64_t bytes = TSystemParentObject::SettleKeptData();
  for (std::string* text : {&SignData, &CurrentData, &PublicKeyTransfer, &CryptoPath, &CurrentUID, &ParamInfo,
                            &CertificateProperties, &RemoteGeneratePath, &OTPParams.URL, &OTPParams.RTSRequest})
    bytes += SettleKeptText(*text);
  if (SignsConfig) bytes += SignsConfig->SettleKeptData();
  try {
    if (TSignConfig* config = Signer ? Signer->GetSignConfig() : nullptr) bytes += config->SettleKeptData();
  } catch (const std::exception&) {
  }
  bytes += PendingExtChanges.Removed.SettleKeptData() + PendingExtChanges.Values.SettleKeptData() +
           PendingExtChanges.EngineValues.SettleKeptData() + PendingEngineValues.SettleKeptData();
  return bytes + ExtParams.SettleKeptData();
}

bool TRemoteCryptoProviderExecuter::TextPropertyReplyLength(const TPropInfo& Prop, uint64_t& Length) const {
  const std::string_view name = OwnPropertyName(StaticClassInfo(), Prop);
  const auto told = [&Length](uint64_t Value) {
    Length = Value;
    return true;
  };
  const struct {
    const char* Name;
    const std::string* Text;
  } texts[] = {
      {"CurrentData", &CurrentData},
      {"SignData", &SignData},
      {"PublicKeyTransfer", &PublicKeyTransfer},
      {"CertificateProperties", &CertificateProperties},
      {"ParamInfo", &ParamInfo},
      {"CryptoPath", &CryptoPath},
      {"CurrentUID", &CurrentUID},
      {"RemoteGeneratePath", &RemoteGeneratePath},
      {"otrURL", &OTPParams.URL},
      {"otrRTSRequest", &OTPParams.RTSRequest},
      {"CryptoEngineType", &Signer->CryptoEngineType},
  };
  for (const auto& t : texts)
    if (name == t.Name) return TextReplyLength(*t.Text, Length);
  if (name == "MimeCurrentData") return told(JSONEscapedBase64Length(CurrentData));
  if (name == "MimeSignData") return told(JSONEscapedBase64Length(SignData));
  if (name == "MimePublicKeyTransfer") return told(JSONEscapedBase64Length(PublicKeyTransfer));
  // The bytes as UTF-16 units when they pair up, else as UTF-8 text (GetUnicodeCurrentData).
  if (name == "UnicodeCurrentData")
    return told(!CurrentData.empty() && CurrentData.size() % 2 == 0 ? JSONEscapedUtf16PairsLength(CurrentData)
                                                                     : JSONEscapedUtf8Length(CurrentData));
  if (name == "XMLCryptoParamsData") return told(SignsConfig->LoadedTextReplyLength());
  if (name == "LastError") return told(LastErrorReplyLength());
  return TSystemParentObject::TextPropertyReplyLength(Prop, Length);
}

// ---- shared steps ----------------------------------------------------------------------

void TRemoteCryptoProviderExecuter::HandleException(const std::string& MethodName, const std::string& Context,
                                                    const std::exception& E) {
  TraceErrorEx(ClassName() + "." + ValueForErrorText(MethodName) + "\r\n" + Context + "\r\nException(" +
                   ExceptionClassName(E) + "): " + E.what(),
               {}, {});
  if (Signer && Signer->FLastCryptoEngineErrorCode == 0) Signer->FLastCryptoEngineErrorCode = 100;
  SetLastError(E.what());
}

void TRemoteCryptoProviderExecuter::ClearErrors() {
  TSystemParentObject::ClearLastError();
  LastShowDialogResult = -1;
  Signer->ClearLastError();
}

bool TRemoteCryptoProviderExecuter::CheckResult(const std::string& FunctionName, int32_t Result) {
  if (Signer->CheckCryptoEngineResult(FunctionName, Result)) return true;
  SetLastError(GetLocalResourceFmt("AXRCP_ERR_ExecFunction", {"ErrorCode", "FuncName", "ErrorText"},
                                   {Variant(Result), Variant(FunctionName), Variant(Signer->GetLastErrorMessage())}));
  return false;
}

void TRemoteCryptoProviderExecuter::FreeSignConfig() {
  TSignConfig* config = nullptr;
  try {
    config = Signer->GetSignConfig();
  } catch (const std::exception&) {
  }
  Signer->SetSignConfig(nullptr);
  delete config;
  PendingEngineValues.Clear();
}

bool TRemoteCryptoProviderExecuter::ConfirmSign() {
  return ShowYesNoMessageEx(GetLocalResource("MAIN_MSG_ATTENTIONCAPTION"), GetLocalResource("AXRCP_MSG_SignData"),
                            GetLocalResource("AXRCP_SignYesButtonCaption"),
                            GetLocalResource("AXRCP_SignNoButtonCaption"));
}

void TRemoteCryptoProviderExecuter::ShowWait(const std::string& ActionID) { ShowWaitForm(GetLocalResource(ActionID)); }

void TRemoteCryptoProviderExecuter::HideWait() {
  if (WaitFormShown()) HideWaitForm(true);
}

class TRemoteCryptoProviderExecuter::TWaitScope {
 public:
  TWaitScope(TRemoteCryptoProviderExecuter& Owner, const std::string& ActionID) : FOwner(Owner) {
    FOwner.ShowWait(ActionID);
  }
  // A failure to hide the form reaches the caller, unless the action is already leaving
  // with an exception of its own: that one goes on.
  ~TWaitScope() noexcept(false) {
    if (std::uncaught_exceptions() > FUncaught) {
      try {
        FOwner.HideWait();
      } catch (...) {
      }
    } else {
      FOwner.HideWait();
    }
  }
  TWaitScope(const TWaitScope&) = delete;
  TWaitScope& operator=(const TWaitScope&) = delete;

 private:
  TRemoteCryptoProviderExecuter& FOwner;
  const int FUncaught = std::uncaught_exceptions();
};

// ---- properties ------------------------------------------------------------------------

void TRemoteCryptoProviderExecuter::SetCurrentUID(const std::string& UID) {
  if (SameName(UID, CurrentUID)) return;
  CurrentUID = UID;
  CryptoConfigIndex = -1;
  FreeSignConfig();
  SetCurrentSign();
}

void TRemoteCryptoProviderExecuter::SetCryptoConfigIndex(int32_t N) {
  if (N == CryptoConfigIndex) return;
  CryptoConfigIndex = N;
  CurrentUID.clear();
  FreeSignConfig();
  SetCurrentSign();
}

std::string TRemoteCryptoProviderExecuter::GetMimeCurrentData() const { return EncodeMimeString(CurrentData); }

bool TRemoteCryptoProviderExecuter::DecodeMimeInto(std::string Mime, std::string& Target, const char* MethodName,
                                                   bool GiveBackOld) {
  try {
    DecodeMimeInPlace(Mime);
    if (!GiveBackOld) {
      TakeResultBuffer(Mime, Target);
      return true;
    }
    std::string old;
    old.swap(Target);
    Target.swap(Mime);
    platform::GiveBackBuffer(std::move(old));
    return true;
  } catch (const std::exception& e) {
    HandleException(MethodName, "Error on decode data from mime", e);
    return false;
  }
}

void TRemoteCryptoProviderExecuter::SetMimeCurrentData(std::string Value) {
  DecodeMimeInto(std::move(Value), CurrentData, "SetMimeCurrentData", true);
}

std::u16string TRemoteCryptoProviderExecuter::GetUnicodeCurrentData() const {
  try {
    if (!CurrentData.empty() && CurrentData.size() % 2 == 0) {
      std::u16string text(CurrentData.size() / 2, u'\0');
      for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(CurrentData[2 * i]) |
                                        (static_cast<unsigned char>(CurrentData[2 * i + 1]) << 8));
      return text;
    }
    return platform::Utf8ToUtf16(CurrentData);
  } catch (const std::exception& e) {
    const_cast<TSelf*>(this)->HandleException("GetUnicodeCurrentData", "Error converting to UnicodeString", e);
    return {};
  }
}

void TRemoteCryptoProviderExecuter::SetUnicodeCurrentData(const std::u16string& Value) {
  std::string bytes;
  bytes.reserve(Value.size() * 2);
  for (char16_t c : Value) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  CurrentData = std::move(bytes);
}

std::string TRemoteCryptoProviderExecuter::GetMimeSignData() const { return EncodeMimeString(SignData); }

void TRemoteCryptoProviderExecuter::SetMimeSignData(std::string Value) {
  DecodeMimeInto(std::move(Value), SignData, "SetMimeSignData", true);
}

std::string TRemoteCryptoProviderExecuter::GetMimePublicKeyTransfer() const {
  return EncodeMimeString(PublicKeyTransfer);
}

void TRemoteCryptoProviderExecuter::SetMimePublicKeyTransfer(std::string Value) {
  DecodeMimeInto(std::move(Value), PublicKeyTransfer, "SetMimePublicKeyTransfer", true);
}

bool TRemoteCryptoProviderExecuter::GetUseThreadedAnvilFunctions() const { return UseThreadedAnvilFunctions; }
void TRemoteCryptoProviderExecuter::SetUseThreadedAnvilFunctions(bool Value) { UseThreadedAnvilFunctions = Value; }
bool TRemoteCryptoProviderExecuter::GetSetDialogsCallBackFunctions() const { return SetDialogsCallBackFunctions; }
void TRemoteCryptoProviderExecuter::SetSetDialogsCallBackFunctions(bool Value) {
  SetDialogsCallBackFunctions = Value;
}

// ---- configuration and engine ----------------------------------------------------------

void TRemoteCryptoProviderExecuter::SetCurrentSign() {
  ObjectTraceStartExec(this, "SetCurrentSign");
  if (TSignConfig* current = Signer->GetSignConfig()) {
    ObjectTraceMessageEx(this, "CurrentSign.SignConfig not nil", {"CurrentSign.UID", " FCurrentCryptoEngineUID"},
                         {current->UID, CurrentUID});
    if (!current->UID.empty() && SameName(current->UID, CurrentUID)) {
      ObjectTraceEndExecResult(this, "SetCurrentSign", TTraceValue(true));
      return;
    }
  }
  Signer->FreeCryptoEngine();
  FreeSignConfig();
  TSignConfigsList& list = SignsConfig->SignsConfigs();
  const int32_t count = list.Count();
  ObjectTraceMessage(this, "FSignsConfig.SignsConfigs.Count: " + std::to_string(count));
  if (count == 0) {
    ObjectTraceEndExecResult(this, "SetCurrentSign", TTraceValue(false));
    return;
  }
  int32_t chosen = -1;
  if (!CurrentUID.empty() && count >= 2) {
    for (int32_t i = 0; i < count; ++i)
      if (SameName(list.GetItem(i)->UID, CurrentUID)) {
        chosen = i;
        break;
      }
  } else if (CryptoConfigIndex >= 0 && CryptoConfigIndex < count) {
    chosen = CryptoConfigIndex;
  }
  if (chosen < 0) chosen = 0;
  CryptoConfigIndex = chosen;
  auto* config = new TSignConfig(this);
  config->Assign(list.GetItem(chosen));
  Signer->SetSignConfig(config);
  TExternalCryptoParams* global = GlobalExternalCryptoParams();
  if (!global || !global->GetParamsCopy(config->KeySetID, GetControlInfo()->Origin, ExtParams)) ExtParams.Clear();
  // The page's working copy holds no secrets: those stay in the stored set for the engine.
  ExtParams.DeleteSecretValues();
  ApplyPendingExtChanges(config->KeySetID);
  CurrentUID = config->UID;
  ObjectTraceMessageEx(this, "CurrentSign.SignConfig not nil", {"CurrentSign.SignConfig.UID", " FCurrentCryptoEngineUID"},
                       {config->UID, CurrentUID});
  ObjectTraceEndExecResult(this, "SetCurrentSign", TTraceValue(true));
}

bool TRemoteCryptoProviderExecuter::InitCryptoEngine(bool FlagCheckEngine) {
  ObjectTraceStartExecEx(this, "InitCryptoEngine", {"FlagCheckEngine"}, {FlagCheckEngine});
  ClearErrors();
  auto finish = [this](bool result) {
    ObjectTraceEndExecResult(this, "InitCryptoEngine", TTraceValue(result));
    return result;
  };
  if (Engine() != 0) {
    ObjectTraceMessage(this, "CryptoEngine not nil");
    if (CryptoEngineParamChanged) {
      ObjectTraceMessage(this, "CryptoEngine not nil CryptoEngineParamChanged");
      Signer->ClearCash();
      InitCryptoPath();
      CryptoEngineParamChanged = false;
    }
    return finish(true);
  }
  TSignConfig* config = nullptr;
  try {
    SetCurrentSign();
    config = Signer->GetSignConfig();
    if (!config) throw EZivadPluginException("Not set config for init CryptoEngine");
    if (IsTraceActive())
      ObjectTraceMessageEx(this, "Before Init CryptoEngine", {"Params", "KeySetID", "ExtParams"},
                           {config->Params.GetText(), config->KeySetID, ExtParams.GetText()});
  } catch (const std::exception& e) {
    HandleException("InitCryptoEngine", "Error set config for init CryptoEngine", e);
    return finish(false);
  }
  try {
    Signer->InitCryptoEngine();
  } catch (const std::exception& e) {
    HandleException("InitCryptoEngine", "Error init CryptoEngine", e);
    return finish(false);
  }
  const bool pendingSent = SendPendingEngineValues();
  if (IsTraceActive())
    ObjectTraceMessageEx(this, "Created CryptoEngine", {"Info"}, {Signer->GetCryptoEngineInfo()});
  if (FlagCheckEngine && Engine() != 0) {
    CurrentUID = Signer->GetCurrentUserUID();
    bool ok = CheckResult("InitCryptoEngine.CurrentUID", Signer->FLastCryptoEngineErrorCode);
    if (IsTraceActive())
      ObjectTraceMessageEx(this, "InitCryptoEngine FlagCheckEngine Call CurrentUID",
                           {"Result", "CurrentCryptoEngineUID", "FErrorCode", "LastErrorMessage"},
                           {ok, CurrentUID, GetLastErrorCode(), GetLastErrorMessage()});
    if (ok && !config->UID.empty()) {
      ok = SameName(CurrentUID, config->UID);
      if (!ok) {
        ObjectTraceMessageEx(this, "InitCryptoEngine FlagCheckEngine", {"CurrentCryptoEngineUID", "SignConfigUID"},
                             {CurrentUID, config->UID});
        SetLastError(GetLocalResource("AXRCP_ERR_UIDSMISMATCH"));
      }
    }
    if (ok)
      config->UID = CurrentUID;  // a configuration without UID learns the engine's
    else
      Signer->FreeCryptoEngine();
  }
  // Values the page set before the start changed the engine as they change a live one.
  CryptoEngineParamChanged = pendingSent && Engine() != 0;
  return finish(Engine() != 0);
}

bool TRemoteCryptoProviderExecuter::InitCryptoEngineByType(const std::string& EngineType) {
  ClearErrors();
  FreeSignConfig();
  auto* config = new TSignConfig(this);
  config->LibID = EngineType;
  Signer->SetSignConfig(config);
  // The configuration is chosen, and it names no key set: the changes made before belong to
  // it, whether or not its engine starts, and the values set go to its engine.
  ApplyPendingExtChanges(config->KeySetID);
  ObjectTraceMessage(this, "Create CryptoEngine: " + EngineType);
  try {
    Signer->InitCryptoEngine();
  } catch (const std::exception& e) {
    HandleException("InitCryptoEngineByType", "Error init CryptoEngine", e);
  }
  const bool pendingSent = SendPendingEngineValues();
  if (IsTraceActive())
    ObjectTraceMessageEx(this, "Created CryptoEngine", {"Info"}, {Signer->GetCryptoEngineInfo()});
  // Values the page set before the start changed the engine as they change a live one.
  CryptoEngineParamChanged = pendingSent && Engine() != 0;
  return Engine() != 0;
}

void TRemoteCryptoProviderExecuter::InitCryptoPath() {
  const std::string uid = Signer->GetConfigUID();
  const std::string base = KeyFolder();
  if (uid.empty()) {
    CryptoPath = base;
  } else if (IsSafeFolderName(uid)) {
    CryptoPath = base + "/" + uid;
  } else {
    // A UID that would leave the TempKeys folder names no folder: the engine keeps its own.
    CryptoPath.clear();
    TraceErrorEx("InitCryptoPath: the configuration UID cannot name a folder", {"UID"}, {uid});
    return;
  }
  ObjectTraceMessage(this, "InitCryptoPath: " + CryptoPath);
  if (Engine() == 0) return;
  int32_t support = 0;
  int32_t dataSize = 4;
  const int32_t r = RunExportObjectInThread(&Conn(), Engine(), 8, nullptr, 0, 0, &support, dataSize);
  if (IsTraceActive())
    ObjectTraceMessageEx(this, "InitCryptoPath Call ExportObject", {"Result", "Support"}, {r, support});
  if (r == 0 && support == 1)
    CryptoPath.clear();
  else
    Conn().SetRemoteGeneratePath(Engine(), CryptoPath);
}

void TRemoteCryptoProviderExecuter::FreeCryptoEngine() {
  ClearErrors();
  Signer->FreeCryptoEngine();
  FreeSignConfig();
  // The working set goes whole, with the changes kept for a configuration not chosen yet:
  // the next start begins from the stored set.
  ExtParams.Clear();
  PendingExtChanges = TPendingExtChanges();
}

void TRemoteCryptoProviderExecuter::ClearCash() {
  ClearErrors();
  Signer->ClearCash();
}

bool TRemoteCryptoProviderExecuter::GetCurrentUserUID() {
  ClearErrors();
  if (!EnsureEngine()) return false;
  CurrentUID.clear();
  const bool ok = CheckResult("GetCurrentUserUID", Conn().GetCurrentUserUID(Engine(), CurrentUID));
  if (!ok) CurrentUID.clear();
  ObjectTraceMessage(this, "CurrentCryptoEngineUID: " + CurrentUID);
  return ok;
}

bool TRemoteCryptoProviderExecuter::GetParamInfo(int32_t ParamNum) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  ParamInfo.clear();
  return CheckResult("GetParamInfo", Conn().GetParamInfo(Engine(), ParamNum, ParamType, ParamInfo));
}

int32_t TRemoteCryptoProviderExecuter::CheckEngineCompatibles(const std::string& Type1, const std::string& Type2) {
  ClearErrors();
  // Before any engine was made the signer has no connector: the global one answers.
  if (!Signer->Connector) return GlobalCheckEngineCompatibles(Type1, Type2);
  return Conn().CheckEngineCompatibles(Type1, Type2);
}

std::string TRemoteCryptoProviderExecuter::GetCryptoParamValue(const std::string& Name) {
  TSignConfig* config = Signer->GetSignConfig();
  if (!config) {
    ObjectTraceError(this, "GetCryptoParamValue Empty sign config");
    return {};
  }
  return config->Params.GetValue(Name);
}

bool TRemoteCryptoProviderExecuter::SetCryptoParamValue(const std::string& Name, const std::string& Value) {
  TSignConfig* config = Signer->GetSignConfig();
  if (!config) {
    ObjectTraceError(this, "SetCryptoParamValue Empty sign config");
    return false;
  }
  std::string value = Value;
  if (const int32_t code = CheckPageParam(Name, value)) return CheckResult("SetCryptoParamValue", code);
  config->Params.SetValue(Name, Value);
  Signer->SetCryptoParamValueByName(Name, value);
  CryptoEngineParamChanged = true;
  return true;
}

std::string TRemoteCryptoProviderExecuter::GetCurrentCEParamValue(const std::string& Name) {
  // The engine may hold a secret that a stored key set gave it (a key password): it is
  // used there and never read back by a page.
  if (IsSecretCryptoParam(Name)) return {};
  return Signer->GetCryptoParamValueByName(Name);
}

std::string TRemoteCryptoProviderExecuter::GetExternalCEParamValue(const std::string& Name) {
  if (IsSecretCryptoParam(Name)) return {};
  return ExtParams.GetValue(Name);
}

namespace {
// A working set without a name takes the key-set ID of the current configuration.
void NameExtParams(TCryptoParams& ExtParams, TCryptoSignDialerAbonent& Signer) {
  if (!ExtParams.Name.empty()) return;
  if (const TSignConfig* config = Signer.GetSignConfig()) ExtParams.Name = config->KeySetID;
}

// Removes every parameter and keeps the name.
void ClearValues(TCryptoParams& Params) {
  const std::string name = Params.Name;
  Params.Clear();
  Params.Name = name;
}
}  // namespace

// Before a configuration is chosen the working set belongs to no key set, and choosing
// one replaces it by that key set's stored values: a change is made at once, so the page
// reads its values back, and kept to be made again over the stored set.
void TRemoteCryptoProviderExecuter::ApplyPendingExtChanges(const std::string& KeySetID) {
  TPendingExtChanges& pending = PendingExtChanges;
  if (!pending.Any) return;
  if (ExtParams.Name.empty()) ExtParams.Name = KeySetID;
  if (pending.Cleared) ClearValues(ExtParams);
  for (const TCryptoParam& p : pending.Removed.List()) ExtParams.DeleteValue(p.Name);
  for (const TCryptoParam& p : pending.Values.List()) ExtParams.SetValue(p.Name, p.Value);
  PendingEngineValues.Assign(&pending.EngineValues);
  pending = TPendingExtChanges();
}

bool TRemoteCryptoProviderExecuter::SendPendingEngineValues() {
  if (Engine() == 0 || PendingEngineValues.Count() == 0) return false;
  for (const TCryptoParam& p : PendingEngineValues.List()) Signer->SetCryptoParamValueByName(p.Name, p.Value);
  PendingEngineValues.Clear();
  return true;
}

void TRemoteCryptoProviderExecuter::SetExternalCEParamValue(const std::string& Name, const std::string& Value) {
  std::string value = Value;
  if (const int32_t code = CheckPageParam(Name, value)) {
    CheckResult("SetExternalCEParamValue", code);
    return;
  }
  const bool pending = !Signer->GetSignConfig();
  if (pending) {
    PendingExtChanges.Any = true;
    PendingExtChanges.EngineValues.SetValue(Name, value);
  }
  // A secret goes to this object's engine only, never into a stored set.
  if (!IsSecretCryptoParam(Name)) {
    if (pending) PendingExtChanges.Values.SetValue(Name, Value);
    NameExtParams(ExtParams, *Signer);
    ExtParams.SetValue(Name, Value);
  }
  Signer->SetCryptoParamValueByName(Name, value);
  CryptoEngineParamChanged = true;
}

void TRemoteCryptoProviderExecuter::RemoveExternalCEParam(const std::string& Name) {
  ClearErrors();
  if (!Signer->GetSignConfig()) {
    PendingExtChanges.Any = true;
    PendingExtChanges.Values.DeleteValue(Name);
    PendingExtChanges.Removed.SetValue(Name, "");
  }
  NameExtParams(ExtParams, *Signer);
  ExtParams.DeleteValue(Name);
}

void TRemoteCryptoProviderExecuter::ClearExternalCEParams() {
  ClearErrors();
  if (!Signer->GetSignConfig()) {
    PendingExtChanges.Any = true;
    PendingExtChanges.Cleared = true;
    PendingExtChanges.Removed.Clear();
    PendingExtChanges.Values.Clear();
  }
  NameExtParams(ExtParams, *Signer);
  ClearValues(ExtParams);
}

bool TRemoteCryptoProviderExecuter::UpdateExternalConfig() {
  ClearErrors();
  ObjectTraceMessage(this, "ExtCryptoParams.KeySetID: " + ValueForLog(ExtParams.Name));
  if (PendingExtChanges.Any) {
    // Which key set the changes belong to is known once the configuration is chosen. Refused
    // as every store the parameter file refuses is, with the same code.
    HandleException("UpdateExternalConfig", "The key set is not chosen yet",
                    ECryptoParamsError(GetLocalResource(kExtParamsPendingID)));
    return false;
  }
  if (ExtParams.Name.empty()) return true;
  TExternalCryptoParams* global = GlobalExternalCryptoParams();
  if (!global) return true;
  // The set is this site's own: what it stores reaches only its own pages' engines.
  global->StoreParams(ExtParams, GetControlInfo()->Origin);
  return true;
}

// ---- signing, verification, encryption, data exchange ----------------------------------

bool TRemoteCryptoProviderExecuter::Sign(std::string Data) { return SignIn(Data); }

bool TRemoteCryptoProviderExecuter::SignIn(std::string& Data) {
  ObjectTraceStartExecEx(this, "Sign", {"Data"}, {LevelEnabled(ltDebug) ? Data : std::to_string(Data.size()) + " chars"});
  bool result = false;
  ClearErrors();
  auto finish = [&]() {
    ObjectTraceEndExecResult(this, "Sign", TTraceValue(result));
    return result;
  };
  if (Data.empty()) {
    SetLastError("Sign: Empty data!");
    return finish();
  }
  std::string& raw = Data;  // decoded in its own buffer
  try {
    DecodeMimeInPlace(raw);
  } catch (const std::exception& e) {
    HandleException("Sign", "Sign: DecodeMimeWideToAnsi Error", e);
    return finish();
  }
  if (AskQuestionOnSign && !ConfirmSign()) return finish();
  if (!EnsureEngine() || !GetCurrentUserUID()) return finish();
  {
    TWaitScope wait(*this, "AXRCP_WF_Sign");
    const int32_t r = Signer->Sign(raw, SignData);
    result = CheckResult("Sign", r);
  }
  return finish();
}

bool TRemoteCryptoProviderExecuter::AddSign(const std::string& UID) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  const size_t oldSize = SignData.size();
  const int32_t addition = Signer->CheckEngineSize("GetMaxSignAddition", Conn().GetMaxSignAddition(Engine()));
  SignData.resize(oldSize + static_cast<size_t>(addition), '\0');
  int32_t size = static_cast<int32_t>(oldSize);
  if (AskQuestionOnSign && !ConfirmSign()) {
    SignData.resize(oldSize);
    return false;
  }
  TWaitScope wait(*this, "AXRCP_WF_AddSign");
  const int32_t r = RunAddSignInThread(&Conn(), Engine(), SignData.data(), size, UID);
  const bool result = CheckResult("AddSign", r);
  if (!result) size = static_cast<int32_t>(oldSize);
  if (size < 0 || static_cast<size_t>(size) > SignData.size()) {
    SignData.resize(oldSize);
    Signer->RaiseCryptoEngineError("Wrong size " + std::to_string(size) + " reported by AddSign.",
                                   kSignerErrWrongSize);
  }
  SignData.resize(static_cast<size_t>(size));
  return result;
}

bool TRemoteCryptoProviderExecuter::CheckCertificate() {
  ClearErrors();
  if (!EnsureEngine()) return false;
  std::string signature;
  bool result = CheckResult("CheckCertificate", Signer->Sign("TestSignData", signature));
  if (result) {
    std::string uid;
    const int32_t r = Conn().VerifyData(Engine(), "TestSignData", 12, signature.data(),
                                        static_cast<int32_t>(signature.size()), uid);
    result = CheckResult("CheckCertificate", r);
    ObjectTraceMessageEx(this, "CheckCertificate: VerifyData", {"UID", "RetCode"}, {uid, GetLastErrorCode()});
  }
  return result;
}

bool TRemoteCryptoProviderExecuter::VerifyCommon(const std::string& FunctionName, const std::string& Data,
                                                 int32_t ResultType, const std::string& Sign) {
  std::string request;
  if (ResultType == 1)
    request = FitText("GetCertificateProperties_OnSuccess",
                      Signer->CheckEngineSize("GetMaxPublicKeyPropertiesLength",
                                              Conn().GetMaxPublicKeyPropertiesLength(Engine())));
  else if (ResultType == 2)
    request = FitText("GetCertificate_OnSuccess", Signer->CheckEngineSize("GetMaxPublicKeyPropertiesLength",
                                                                          Conn().GetMaxPublicKeyPropertiesLength(Engine())));
  else
    request = FitText(Signer->GetConfigUID(), Signer->CheckEngineSize("GetMaxUIDLength", Signer->GetMaxUIDLength()));
  if (request.empty()) return false;
  const int32_t r = Conn().VerifyData(Engine(), Data.data(), static_cast<int32_t>(Data.size()), Sign.data(),
                                      static_cast<int32_t>(Sign.size()), request);
  const bool result = CheckResult(FunctionName, r);
  if (result) CurrentUID = request;
  return result;
}

bool TRemoteCryptoProviderExecuter::VerifyData(const std::string& Data, const std::string& Sign) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  if (Data.empty()) {
    SetLastError("Empty data for sign pass to function VerifyData.");
    return false;
  }
  if (Sign.empty()) {
    SetLastError("Empty Signature for sign pass to function VerifyData.");
    return false;
  }
  std::string sign;
  try {
    sign = DecodeMimeString(Sign);
  } catch (const std::exception& e) {
    HandleException("VerifyData", "Error on decode signature data from mime", e);
    return false;
  }
  return VerifyCommon("VerifyData", Data, 0, sign);
}

bool TRemoteCryptoProviderExecuter::VerifyDataEx(std::string Data, std::string Sign, int32_t ResultType) {
  return VerifyDataExIn(Data, Sign, ResultType);
}

bool TRemoteCryptoProviderExecuter::VerifyDataExIn(std::string& Data, std::string& Sign, int32_t ResultType) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  if (Data.empty()) {
    SetLastError("Empty data for sign pass to function VerifyData.");
    return false;
  }
  if (Sign.empty()) {
    SetLastError("Empty Signature for sign pass to function VerifyData.");
    return false;
  }
  DecodeMimeInPlace(Data);
  DecodeMimeInPlace(Sign);
  return VerifyCommon("VerifyDataEx", Data, ResultType, Sign);
}

bool TRemoteCryptoProviderExecuter::VerifyMimeData(std::string Data, std::string Sign) {
  return VerifyMimeDataIn(Data, Sign);
}

bool TRemoteCryptoProviderExecuter::VerifyMimeDataIn(std::string& Data, std::string& Sign) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  if (Data.empty()) {
    SetLastError("Empty data for sign pass to function VerifyData.");
    return false;
  }
  if (Sign.empty()) {
    SetLastError("Empty Signature for sign pass to function VerifyData.");
    return false;
  }
  DecodeMimeInPlace(Data);
  DecodeMimeInPlace(Sign);
  return VerifyCommon("VerifyMimeData", Data, 0, Sign);
}

bool TRemoteCryptoProviderExecuter::RemoveSignFromMimeData(const std::string& MimeData) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  if (MimeData.empty()) return true;
  if (!DecodeMimeInto(MimeData, CurrentData, "RemoveSignFromMimeData")) return false;
  int32_t size = static_cast<int32_t>(CurrentData.size());
  std::string uid = CurrentUID;
  const int32_t r = Conn().RemoveSign(Engine(), CurrentData.data(), size, uid);
  const bool result = CheckResult("RemoveSignFromMimeData", r);
  if (result) {
    if (size < 0 || static_cast<size_t>(size) > CurrentData.size())
      Signer->RaiseCryptoEngineError("Wrong size " + std::to_string(size) + " reported by RemoveSign.",
                                     kSignerErrWrongSize);
    CurrentData.resize(static_cast<size_t>(size));
    CurrentUID = uid;
  }
  return result;
}

void TRemoteCryptoProviderExecuter::KeepResultBytes(bool Ok, int32_t Length, std::string& Buffer,
                                                    const char* FunctionName) {
  if (!Ok) {
    Buffer.clear();
    return;
  }
  if (Length < 0 || static_cast<size_t>(Length) > Buffer.size()) {
    Buffer.clear();
    Signer->RaiseCryptoEngineError("Wrong size " + std::to_string(Length) + " reported by " + FunctionName + ".",
                                   kSignerErrWrongSize);
  }
  Buffer.resize(static_cast<size_t>(Length));
}

bool TRemoteCryptoProviderExecuter::EncryptData(std::string Data, const std::string& UIDs) {
  ObjectTraceStartExec(this, "EncryptData");
  bool result = false;
  if (!Data.empty() && !UIDs.empty()) {
    TWaitScope wait(*this, "AXRCP_WF_Encrypt");
    ClearErrors();
    if (EnsureEngine()) {
      DecodeMimeInPlace(Data);  // the decoded bytes become the engine's buffer
      int32_t len = static_cast<int32_t>(Data.size());
      const int32_t addition =
          Signer->CheckEngineSize("GetMaxAdditionEx", Conn().GetMaxAdditionEx(Engine(), UIDs));
      TakeResultBuffer(Data, CurrentData);
      CurrentData.resize(static_cast<size_t>(len) + static_cast<size_t>(addition), '\0');
      const int32_t r = RunEncodeDataInThread(&Conn(), Engine(), CurrentData.data(), len, UIDs);
      result = CheckResult("EncryptData", r);
      KeepResultBytes(result, len, CurrentData, "EncodeData");
    }
  }
  ObjectTraceEndExecResult(this, "EncryptData", TTraceValue(result));
  return result;
}

bool TRemoteCryptoProviderExecuter::DecryptData(std::string Data) {
  ObjectTraceStartExec(this, "DecryptData");
  bool result = false;
  if (!Data.empty()) {
    TWaitScope wait(*this, "AXRCP_WF_Decrypt");
    ClearErrors();
    if (EnsureEngine()) {
      DecodeMimeInPlace(Data);  // the decoded bytes become the engine's buffer
      int32_t len = static_cast<int32_t>(Data.size());
      const int32_t addition =
          Signer->CheckEngineSize("GetMaxEncodeAddition", Conn().GetMaxEncodeAddition(Engine()));
      TakeResultBuffer(Data, CurrentData);
      CurrentData.resize(static_cast<size_t>(len) + static_cast<size_t>(addition), '\0');
      const int32_t r = RunDecodeDataInThread(&Conn(), Engine(), CurrentData.data(), len);
      result = CheckResult("DecryptData", r);
      KeepResultBytes(result, len, CurrentData, "DecodeData");
    }
  }
  ObjectTraceEndExecResult(this, "DecryptData", TTraceValue(result));
  return result;
}

namespace {

// Import codes whose argument, in the engines of the crypto library, is a function's
// address (15 password, 18 key deletion, 20 information callback) or a window handle (19).
// The program sets those itself, in-process; a page's bytes never become one.
bool IsCallbackImport(int32_t DataType) {
  return DataType == 15 || DataType == 18 || DataType == 19 || DataType == 20;
}

// The page's bytes followed by a UTF-16 terminator (at an even offset) that the
// size handed to the engine does not count: a handler that reads its argument as text up
// to a terminator stops inside the buffer. Answers the count of the page's bytes.
int32_t Terminate(std::string& Buffer) {
  const auto size = static_cast<int32_t>(Buffer.size());
  Buffer.append(size % 2 == 0 ? 2 : 3, '\0');
  return size;
}

}  // namespace

bool TRemoteCryptoProviderExecuter::ImportCryptoObject(int32_t DataType, int32_t Flags, const std::string& Data) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  const bool library = dynamic_cast<TAnvilConnector*>(&Conn()) != nullptr;
  if (IsCallbackImport(DataType) && library) {
    Signer->FLastCryptoEngineErrorCode = kSignerErrWrongArgument;
    SetLastError("Wrong argument: data type " + std::to_string(DataType) + " is not imported from a page.");
    TraceErrorEx("ImportCryptoObject: callback or window data type refused", {"DataType"}, {DataType});
    return false;
  }
  // A key kept in a folder lives in its key files; the engine deletes only a key container
  // of the CryptoAPI library and would leave those files in place. Such a deletion is not
  // offered: no password is asked and no question is shown.
  if (DataType == kImportDeleteSelfKey && library && IsKeyInFolder()) {
    Signer->FLastCryptoEngineErrorCode = kSignerErrWrongArgument;
    SetLastError(KeyInFolderNotDeletedText());
    TraceErrorEx("ImportCryptoObject: the key kept in a folder is not deleted", {"DataType"}, {DataType});
    return false;
  }
  // The engine asks the program before it deletes its own key; the question names this
  // page's site and the certificate, which the callback itself cannot learn. The engine
  // runs the deletion, and so the question, on this thread.
  std::optional<TDelKeyRequestScope> deletion;
  if (DataType == kImportDeleteSelfKey && library)
    deletion.emplace(TDelKeyRequestContext{GetControlInfo()->Origin, CurrentCertificateSubject(), this});
  int32_t r;
  if (Data.empty()) {
    r = Conn().Import(Engine(), DataType, Flags, nullptr, 0);
  } else {
    std::string bytes = DecodeMimeString(Data);
    if (!CheckPageFileArgument("ImportCryptoObject", false, DataType, bytes)) return false;
    const int32_t size = Terminate(bytes);
    r = Conn().Import(Engine(), DataType, Flags, bytes.data(), size);
  }
  return CheckResult("ImportCryptoObject", r);
}

bool TRemoteCryptoProviderExecuter::IsKeyInFolder() {
  // Compared as the engine compares it: the keyword at the very start, in any case.
  return platform::StartsWithNoCase(GetCurrentCEParamValue("Container Name Location"), "DISK:");
}

std::string TRemoteCryptoProviderExecuter::CurrentCertificate() {
  try {
    std::string uid;
    if (Conn().GetCurrentUserUID(Engine(), uid) != 0 || uid.empty()) return {};
    const std::u16string wide = platform::Utf8ToUtf16(uid);
    const auto wideSize = static_cast<int32_t>((wide.size() + 1) * sizeof(char16_t));
    int32_t size = 0;
    if (RunExportObjectInThread(&Conn(), Engine(), kExportOpenKey, wide.c_str(), wideSize, 0, nullptr, size) != 0 ||
        size <= 0 || size > kMaxEngineBufferSize)
      return {};
    std::string certificate(static_cast<size_t>(size), '\0');
    if (RunExportObjectInThread(&Conn(), Engine(), kExportOpenKey, wide.c_str(), wideSize, 0, certificate.data(),
                                size) != 0 ||
        size <= 0 || static_cast<size_t>(size) > certificate.size())
      return {};
    certificate.resize(static_cast<size_t>(size));
    return certificate;
  } catch (const std::exception& e) {
    TraceErrorEx("CurrentCertificate", {"Exception"}, {std::string(e.what())});
    return {};
  }
}

std::string TRemoteCryptoProviderExecuter::CurrentCertificateSubject() {
  const std::string certificate = CurrentCertificate();
  return certificate.empty() ? std::string() : CertificateSubjectLine(certificate.data(), certificate.size());
}

std::string TRemoteCryptoProviderExecuter::CurrentKeyFileID() {
  try {
    std::string certificate = CurrentCertificate();
    if (certificate.empty()) return {};
    const auto certificateSize = static_cast<int32_t>(certificate.size());
    // The engine answers the name as UTF-16 text with its terminator, in at most 1024 bytes.
    std::u16string name(512, u'\0');
    int32_t size = static_cast<int32_t>(name.size() * sizeof(char16_t));
    if (RunExportObjectInThread(&Conn(), Engine(), kExportKeyName, certificate.data(), certificateSize, 0, name.data(),
                                size) != 0 ||
        size <= 0)
      return {};
    name.resize(std::min(name.size(), static_cast<size_t>(size) / sizeof(char16_t)));
    name.resize(std::min(name.size(), name.find(u'\0')));
    return platform::Utf16ToUtf8(name);
  } catch (const std::exception& e) {
    TraceErrorEx("CurrentKeyFileID", {"Exception"}, {std::string(e.what())});
    return {};
  }
}

std::string TRemoteCryptoProviderExecuter::KeyInFolderNotDeletedText() {
  // The folder as the configuration names it (a relative one in the key folder, where the
  // engine takes it), links not resolved, the home written as "~".
  std::string folder = GetCurrentCEParamValue("Container Name Location").substr(5);
  if (folder.size() >= 3 && folder.compare(folder.size() - 3, 3, "_UN") == 0) folder.resize(folder.size() - 3);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder[0] != '/') folder = platform::UserKeyFolder() + (folder.empty() ? "" : "/" + folder);
  const std::string home = platform::HomeDir();
  if (!home.empty() && home != "/" && folder.size() > home.size() && folder.compare(0, home.size(), home) == 0 &&
      folder[home.size()] == '/')
    folder = "~" + folder.substr(home.size());
  // The files bear the key's identifier, which the engine gives for the key's certificate.
  std::string id = CurrentKeyFileID();
  if (id.empty()) id = "<ID>";
  return GetLocalResourceFmt(kKeyInFolderNotDeletedID, {"Folder", "KeyFile", "PasswordKeyFile"},
                             {Variant(VisibleFileName(folder)), Variant(id + ".key"), Variant(id + ".mk")});
}

bool TRemoteCryptoProviderExecuter::ExportCryptoObject(int32_t DataType, const std::string& ParamData,
                                                       int32_t Flags) {
  TWaitScope wait(*this, "AXRCP_WF_ExportCryptoObject");
  bool result = false;
  ClearErrors();
  // A failed export leaves no earlier result behind.
  CurrentData.clear();
  if (EnsureEngine()) {
    std::string param = ParamData.empty() ? std::string() : DecodeMimeString(ParamData);
    if (!param.empty() && !CheckPageFileArgument("ExportCryptoObject", true, DataType, param)) {
      CurrentData.clear();
      return false;
    }
    const int32_t paramSize = param.empty() ? 0 : Terminate(param);
    const void* paramPtr = paramSize > 0 ? param.data() : nullptr;
    int32_t dataSize = 0;
    int32_t r = RunExportObjectInThread(&Conn(), Engine(), DataType, paramPtr, paramSize, Flags, nullptr, dataSize);
    if (IsTraceActive())
      ObjectTraceMessageEx(this, "After first exec function Anvil.ExportObject",
                           {"Result", "DataType", "ParamData(Mimed)", "ParamDataSize", "Flags", "CurrentData",
                            "CurrentDataLength"},
                           {r, DataType, ParamData, paramSize, Flags, "nil", dataSize});
    if (r != 0) {
      result = CheckResult("ExportCryptoObject", r);
    } else if (dataSize == 0 && !Conn().RealizesMaxReportSize()) {
      // The engine's whole answer is empty (no token, no such data object, a deletion).
      result = CheckResult("ExportCryptoObject", r);
    } else {
      Signer->CheckEngineSize("ExportObject", dataSize);
      if (dataSize == 0)
        dataSize = Signer->CheckEngineSize("GetMaxReportSize", Conn().GetMaxReportSize(Engine()));
      ObjectTraceMessage(this, "CurrentDataLength: " + std::to_string(dataSize));
      CurrentData.assign(static_cast<size_t>(dataSize), '\0');
      const int32_t bufferSize = dataSize;
      r = RunExportObjectInThread(&Conn(), Engine(), DataType, paramPtr, paramSize, Flags,
                                  CurrentData.empty() ? nullptr : CurrentData.data(), dataSize);
      result = CheckResult("ExportCryptoObject", r);
      if (IsTraceActive())
        ObjectTraceMessageEx(this, "After second exec function Anvil.ExportObject",
                             {"Result", "DataType", "ParamData(Mimed)", "ParamDataSize", "Flags",
                              "CurrentData(Mimed)", "CurrentDataLength"},
                             {GetLastErrorCode(), DataType, ParamData, paramSize, Flags,
                              EncodeMimeString(CurrentData.substr(
                                  0, static_cast<size_t>(std::clamp(dataSize, 0, bufferSize)))),
                              dataSize});
      KeepResultBytes(result, dataSize, CurrentData, "ExportObject");
      if (IsTraceActive())
        ObjectTraceMessageEx(this, "After exec function Anvil.ExportObject", {"CurrentData"},
                             {EncodeMimeString(CurrentData)});
    }
  }
  return result;
}

// ---- keys, certificates and public-key transfers ---------------------------------------

bool TRemoteCryptoProviderExecuter::GenerateNewKey() {
  ClearErrors();
  if (!EnsureEngine()) return false;
  return CheckResult("GenerateNewKey", Conn().GenerateNewSSK(Engine()));
}

std::string TRemoteCryptoProviderExecuter::KeyFolder() { return platform::UserKeyFolder(); }

namespace {

// The path with links of its existing part resolved and "." and ".." taken out, without
// touching anything that does not exist.
std::string ResolvedPath(const std::string& Path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(Path, ec), ec);
  return ec ? std::string() : p.lexically_normal().string();
}

bool IsSameOrInside(const std::string& Path, const std::string& Folder) {
  if (Path.empty() || Folder.empty()) return false;
  std::string folder = Folder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string path = Path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

}  // namespace

void TRemoteCryptoProviderExecuter::SetCryptoPath(const std::string& Value) {
  const std::string resolved = ResolvedPath(Value);
  if (Value.empty() || !IsSameOrInside(resolved, ResolvedPath(KeyFolder()))) {
    SetLastError("Wrong CryptoPath! (" + VisibleFileName(Value) + ")");
    TraceErrorEx("CryptoPath outside the key folder refused", {"CryptoPath"}, {Value});
    return;
  }
  CryptoPath = resolved;
}

bool TRemoteCryptoProviderExecuter::ResolveKeyFile(const std::string& FileName, std::string& Path) {
  const bool plain = !FileName.empty() && FileName != "." && FileName != ".." &&
                     FileName.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
  std::string folder;
  if (plain && !CryptoPath.empty()) {
    folder = CryptoPath;
    Path = CryptoPath + "/" + FileName;
  } else if (!plain) {
    const std::filesystem::path p(FileName);
    folder = p.parent_path().string();
    const std::string name = p.filename().string();
    if (folder.empty() || name.empty() || name == "." || name == ".." || !IsChosenFolder(folder)) folder.clear();
    Path = FileName;
  }
  // The file itself, with its links resolved, must still lie in that folder.
  const std::string real = ResolvedPath(Path);
  const std::string realFolder = ResolvedPath(folder);
  if (folder.empty() || real.empty() || real == realFolder || !IsSameOrInside(real, realFolder) ||
      std::filesystem::path(real).parent_path().string() != realFolder) {
    SetLastError("Wrong FileName! (" + VisibleFileName(FileName) + ")");
    TraceErrorEx("Key file outside the key folder refused", {"FileName"}, {FileName});
    return false;
  }
  return true;
}

TPageFolders TRemoteCryptoProviderExecuter::PageFolders() const {
  TPageFolders folders;
  folders.Base = KeyFolder();
  folders.Others = ChosenFolders();
  if (auto settings = HostSettings()) {
    const std::vector<std::string> listed = settings->FileFolders();
    folders.Others.insert(folders.Others.end(), listed.begin(), listed.end());
  }
  return folders;
}

int32_t TRemoteCryptoProviderExecuter::CheckPageParam(const std::string& Name, std::string& Value) {
  const std::string root = Signer->Connector ? Conn().GetRootPath() : std::string();
  if (CheckPageParamValue(Name, Value, PageFolders(), root)) return 0;
  TraceErrorEx("Engine parameter outside the page's folders refused", {"Name", "Value"}, {Name, Value});
  return kEngineFileError;
}

bool TRemoteCryptoProviderExecuter::CheckPageFileArgument(const std::string& FunctionName, bool IsExport,
                                                          int32_t DataType, std::string& Bytes) {
  if (!IsFileNameArgument(IsExport, DataType) || !dynamic_cast<TAnvilConnector*>(&Conn())) return true;
  if (CheckFileNameArgument(Bytes, PageFolders())) return true;
  TraceErrorEx("File name outside the page's folders refused", {"Function", "DataType"}, {FunctionName, DataType});
  return CheckResult(FunctionName, kEngineFileError);
}

bool TRemoteCryptoProviderExecuter::CreateCryptoPath() {
  // Key folders hold private keys: only the user may enter them.
  if (CryptoPath.empty() || platform::ForceDirectories(CryptoPath, 0700)) return true;
  SetLastError(GetLocalResourceFmt("MAIN_ERR_CreateDir", {"DirName"}, {Variant(VisibleFileName(CryptoPath))}));
  return false;
}

bool TRemoteCryptoProviderExecuter::RemoteGenerateStartCommon(const std::string& MethodName,
                                                              const std::string* NewUID) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  if (!CreateCryptoPath()) return false;
  PublicKeyTransfer.clear();
  const int32_t r = NewUID ? Conn().RemoteGenerateStartEx(Engine(), *NewUID, PublicKeyTransfer, Step)
                           : Conn().RemoteGenerateStart(Engine(), PublicKeyTransfer);
  const bool result = CheckResult(MethodName, r);
  if (!result) PublicKeyTransfer.clear();
  ObjectTraceMessageEx(this, MethodName, {"PublicKeyTransfer"}, {PublicKeyTransfer});
  return result;
}

bool TRemoteCryptoProviderExecuter::RemoteGenerateStart() {
  return RemoteGenerateStartCommon("RemoteGenerateStart", nullptr);
}

bool TRemoteCryptoProviderExecuter::RemoteGenerateStartEx(const std::string& NewUID) {
  return RemoteGenerateStartCommon("RemoteGenerateStartEx", &NewUID);
}

bool TRemoteCryptoProviderExecuter::RemoteGenerateFinish(const std::string& Transfer) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  PublicKeyTransfer = Transfer;
  if (IsTraceActive()) ObjectTraceMessageEx(this, "RemoteGenerateFinish", {"PublicKeyTransfer"}, {PublicKeyTransfer});
  return CheckResult("RemoteGenerateFinish", Conn().RemoteGenerateFinish(Engine(), Transfer));
}

bool TRemoteCryptoProviderExecuter::RemoteGenerateFinishEx() {
  ClearErrors();
  if (!EnsureEngine()) return false;
  return CheckResult("RemoteGenerateFinishEx", Conn().RemoteGenerateFinishEx(Engine(), PublicKeyTransfer, Step));
}

int32_t TRemoteCryptoProviderExecuter::GetRemoteGenType() {
  ClearErrors();
  if (!EnsureEngine()) return 0;
  return Conn().GetRemoteGenType(Engine());
}

bool TRemoteCryptoProviderExecuter::GetPublicKeyTransfer(const std::string& UID) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  PublicKeyTransfer.clear();
  const bool result = CheckResult("GetPublicKeyTransfer", Conn().GetPublicKeyTransfer(Engine(), UID, PublicKeyTransfer));
  if (!result) PublicKeyTransfer.clear();
  ObjectTraceMessageEx(this, "After exec GetPublicKeyTransfer", {"PublicKeyTransfer"},
                       {EncodeMimeString(PublicKeyTransfer)});
  return result;
}

bool TRemoteCryptoProviderExecuter::GetPublicKeyTransferByFile(const std::string& FileNames) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  if (!CheckNetworkFileName(FileNames)) return false;
  std::string path;
  if (!ResolveKeyFile(FileNames, path)) return false;
  PublicKeyTransfer.clear();
  const bool result =
      CheckResult("GetPublicKeyTransferByFile", Conn().GetPublicKeyTransferByFile(Engine(), PublicKeyTransfer, path));
  if (!result) PublicKeyTransfer.clear();
  ObjectTraceMessageEx(this, "After exec GetPublicKeyTransferByFile", {"PublicKeyTransfer"},
                       {EncodeMimeString(PublicKeyTransfer)});
  return result;
}

bool TRemoteCryptoProviderExecuter::ExcludeSelfPublicKeyTransfer() {
  ClearErrors();
  if (!EnsureEngine()) return false;
  PublicKeyTransfer.clear();
  const bool result =
      CheckResult("ExcludeSelfPublicKeyTransfer", Conn().ExcludeSelfPublicKeyTransfer(Engine(), PublicKeyTransfer));
  if (!result) PublicKeyTransfer.clear();
  ObjectTraceMessageEx(this, "After exec ExcludeSelfPublicKeyTransfer", {"PublicKeyTransfer"},
                       {EncodeMimeString(PublicKeyTransfer)});
  return result;
}

bool TRemoteCryptoProviderExecuter::IncludePublicKeyTransfer(const std::string& Transfer) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  return CheckResult("IncludePublicKeyTransfer", Conn().IncludePublicKeyTransfer(Engine(), Transfer));
}

bool TRemoteCryptoProviderExecuter::IncludeCACertificateFromTransfer() {
  ClearErrors();
  if (!EnsureEngine()) return false;
  return CheckResult("IncludeCACertificateFromTransfer",
                     Conn().IncludeCACertificateFromTransfer(Engine(), PublicKeyTransfer));
}

bool TRemoteCryptoProviderExecuter::IncludePublicKey(const std::string& FileName) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  if (!CheckNetworkFileName(FileName)) return false;
  // Only a key file of the key folder (or of a folder the user chose) is read, and
  // removed: never a file elsewhere that a page names.
  std::string path;
  if (!ResolveKeyFile(FileName, path)) return false;
  if (!CheckResult("IncludePublicKey", Conn().IncludePublicKey(Engine(), path))) return false;
  // The included key file goes; only a regular file is deleted, and a link is never
  // followed (the link itself is not a key file the engine read as such).
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) {
    TraceErrorEx("IncludePublicKey: not a regular file, kept", {"FileName"}, {FileName});
    return true;
  }
  if (::unlink(path.c_str()) == 0)
    ObjectTraceMessageEx(this, "IncludePublicKey: file deleted", {"FileName"}, {FileName});
  else
    TraceErrorEx("IncludePublicKey: file not deleted", {"FileName", "Error"}, {FileName, std::strerror(errno)});
  return true;
}

bool TRemoteCryptoProviderExecuter::SavePublicKeyFromTransfer(const std::string& Transfer) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  std::string folder;
  if (!ChooseFolderFrom(GetLocalResource("AXRCP_SELECTDIRECTORY_PublicKeyDialogCaption"), folder) ||
      folder.empty()) {
    SetLastError(GetLocalResource("AXRCP_ERR_UserNotSelDir"));
    return false;
  }
  return CheckResult("SavePublicKeyFromTransfer", Conn().SavePublicKeyFromTransfer(Engine(), folder, Transfer));
}

bool TRemoteCryptoProviderExecuter::GetPublicKeyProperties(const std::string& UID) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  CertificateProperties.clear();
  const bool result =
      CheckResult("GetPublicKeyProperties", Conn().GetPublicKeyProperties(Engine(), UID, CertificateProperties));
  if (!result) CertificateProperties.clear();
  ObjectTraceMessageEx(this, "GetPublicKeyProperties", {"ErrorCode", "CertificateProperties"},
                       {GetLastErrorCode(), CertificateProperties});
  return result;
}

bool TRemoteCryptoProviderExecuter::GetPublicKeyPropertiesByFile(const std::string& FileName) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  if (!CheckNetworkFileName(FileName)) return false;
  std::string path;
  if (!ResolveKeyFile(FileName, path)) return false;
  CertificateProperties.clear();
  const bool result = CheckResult("GetPublicKeyPropertiesByFile",
                                  Conn().GetPublicKeyPropertiesByFile(Engine(), path, CertificateProperties));
  if (!result) CertificateProperties.clear();
  ObjectTraceMessageEx(this, "GetPublicKeyPropertiesByFile", {"ErrorCode", "CertificateProperties"},
                       {GetLastErrorCode(), CertificateProperties});
  return result;
}

bool TRemoteCryptoProviderExecuter::GetPublicKeyPropertiesByTransfer() {
  ClearErrors();
  if (!EnsureEngine()) return false;
  CertificateProperties.clear();
  const bool result =
      CheckResult("GetPublicKeyPropertiesByTransfer",
                  Conn().GetPublicKeyPropertiesByTransfer(Engine(), PublicKeyTransfer, CertificateProperties));
  if (!result) CertificateProperties.clear();
  ObjectTraceMessageEx(this, "GetPublicKeyPropertiesByTransfer",
                       {"ErrorCode", "CertificateProperties", "PublicKeyTransfer"},
                       {GetLastErrorCode(), CertificateProperties, PublicKeyTransfer});
  return result;
}

bool TRemoteCryptoProviderExecuter::InstallCertsInMyStore(const std::string& EKU) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  CheckResult("InstallCertsInMyStore", Conn().InstallCertsInMyStore(Engine(), EKU));
  const int32_t code = GetLastErrorCode();
  return code >= 0 || code == -2;
}

bool TRemoteCryptoProviderExecuter::RemoveCertificate(const std::string& UID) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  return CheckResult("RemoveCertificate", Conn().RemoveCertificate(Engine(), UID));
}

bool TRemoteCryptoProviderExecuter::RegisterOIDInfo(const std::string& OID, const std::string& OIDName) {
  ClearErrors();
  if (!EnsureEngine()) return false;
  return CheckResult("RegisterOIDInfo", Conn().RegisterOIDInfo(Engine(), OID, OIDName));
}

// ---- unit ------------------------------------------------------------------------------

void UnloadCryptoLibrary() {
  if (TGlobalAnvilConnector* global = GlobalAnvilConnector()) global->UnloadLibrary();
}

void StartRCPExecutorUnit() { RegisterObjectClass<TRemoteCryptoProviderExecuter>(); }

void StopRCPExecutorUnit() {}

}  // namespace korvel

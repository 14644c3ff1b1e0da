#include "crypto/U_TokenConnector.h"

#include <algorithm>

#include "common/Qn_MimeCode.h"
#include "common/Variant.h"
#include "crypto/CertSubject.h"
#include "crypto/U_BaseConnectorImpl.h"
#include "crypto/U_RuTokenWorker.h"
#include "crypto/U_TokenVerify.h"
#include "objects/U_DelKeyRequest.h"
#include "objects/U_ThreadVoRI.h"

namespace korvel {

template class TBaseConnector<TWorker>;

namespace {

class TTokenConnectorClass final : public TCryptoConnectorClass {
 public:
  using TCryptoConnectorClass::TCryptoConnectorClass;
  std::unique_ptr<TCryptoConnector> Create(TObject* AOwner) const override {
    return std::make_unique<TTokenConnector>(AOwner);
  }
  std::string GetRealLibID(const std::string& LibID) const override {
    return TBaseConnector<TWorker>::WorkerClassRealLibID(LibID);
  }
  std::string GetLibIDByIndex(int32_t Index) const override {
    return TBaseConnector<TWorker>::WorkerClassIDByIndex(Index);
  }
};

// "Выделено %d байт, нужно %d байт." filled in.
std::string BufferTooSmallText(int32_t Given, int32_t Needed) {
  return "Выделено " + std::to_string(Given) + " байт, нужно " + std::to_string(Needed) + " байт.";
}

// The certificate the worker works with, as DER: the one handed over by Import 12/13, else
// the one on the token; empty when there is none.
std::vector<unsigned char> WorkerCertificate(TWorker& W) {
  std::vector<uint8_t> der;
  if (!W.CertificateData.empty() && TWorker::DecodeCertificate(W.CertificateData, der)) return der;
  if (!W.CertificateData.empty()) return W.CertificateData;
  if (W.ReadCertificateValue(der)) return der;
  return {};
}

// A key ID as the question shows it: as text when every byte is printable ASCII, else as
// hexadecimal bytes.
std::string KeyIDText(const std::vector<uint8_t>& ID) {
  const bool printable = std::all_of(ID.begin(), ID.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
  return printable ? std::string(ID.begin(), ID.end()) : BytesToHex(ID);
}

}  // namespace

const TClassInfo& TTokenConnector::StaticClassInfo() {
  static const TClassInfo info("TTokenConnector", &TLogCryptoConnector::StaticClassInfo());
  return info;
}

const TCryptoConnectorClass& TTokenConnector::Class() {
  static const TTokenConnectorClass cls(StaticClassInfo());
  return cls;
}

const TCryptoConnectorClass& TTokenConnector::ConnectorClass() const { return Class(); }

bool TTokenConnector::CheckBufferSize(const std::string& Name, int32_t Len, int32_t& Result, int32_t& DataSize,
                                      const void* Data, TWorker& W) {
  if (!Data) {
    DataSize = Len;
    Result = 0;
    return false;
  }
  if (DataSize >= Len) return true;
  W.SetLastError(WE_BUFF_SMALL, weInternal, BufferTooSmallText(DataSize, Len), Name);
  Result = -2;
  return false;
}

bool TTokenConnector::CheckLogin(TWorker* W) {
  if (!W) {
    TraceConnectorError("TTokenConnector.CheckLogin: Engine not Assigned!");
    return false;
  }
  if (!W->HasTokens()) {
    W->SetLastError(WE_NO_TOKENS, weInternal);
    return false;
  }
  if (!Login(*W)) return false;
  if (W->TokenIndex < 0 || static_cast<size_t>(W->TokenIndex) >= W->Tokens.Count()) {
    W->SetLastError(WE_NO_TOKENS, weInternal);
    return false;
  }
  return W->CheckToken(*W->Tokens.Items(static_cast<size_t>(W->TokenIndex)));
}

bool TTokenConnector::Login(TWorker& W) {
  const std::string serial = W.GetParamDef("Token serial number", "");
  return W.LoginOnce(serial, [&](std::string& PIN) {
    W.LogMessage(&W, "DoRequestPIN for " + serial);
    return KeyPasswordRequest(serial, PIN, 1);
  });
}

bool TTokenConnector::CheckKeyPair(TWorker* W, bool Create) {
  TObjectSearch search;
  return CheckKeyPair(W, Create, search);
}

bool TTokenConnector::CheckKeyPair(TWorker* W, bool Create, TObjectSearch& Search) {
  Search = TObjectSearch::Unknown;
  if (!W) {
    TraceConnectorError("TTokenConnector.CheckKeyPair: Engine not Assigned!");
    return false;
  }
  W->LogMessage(W, "Checking/Loading key pair ...");
  // The search and what follows from it are one unit among the engines on the token.
  const auto token = W->LockToken();
  bool ok = false;
  if (W->HasKeyPair()) {
    Search = W->HandlesOutdated(true) ? W->FindHandlesAgain(true) : TObjectSearch::Found;
    ok = Search == TObjectSearch::Found;
  } else {
    const uint64_t failures = W->FailedCalls();
    bool searched = false;
    if (!W->CertificateSerial.empty()) {
      searched = true;
      ok = W->LoadKeyPairByCertificate(true);
    }
    if (!ok && !W->GetParamDef("Key name", "").empty()) {
      searched = true;
      ok = W->LoadKeyPair(!Create);
    }
    // A pair is missing only when nothing could find it, or when the search ran without a
    // failed call on a logged-in session (private keys are hidden from any other).
    if (ok)
      Search = TObjectSearch::Found;
    else if (!searched || (W->FailedCalls() == failures && W->IsSessionValid()))
      Search = TObjectSearch::Missing;
  }
  if (!ok && Create && Search == TObjectSearch::Missing) {
    W->LogMessage(W, "Creating key pair ...");
    ok = W->GenKeyPair();
  }
  return ok;
}

bool TTokenConnector::DeleteKeyPair(TWorker& W) {
  if (!CheckLogin(&W) || !CheckKeyPair(&W, false)) return false;
  TTokenDelKeyRequest request;
  request.Origin = W.CallerOrigin;
  std::vector<uint8_t> id;
  if (!W.ReadKeyLabelAndID(request.KeyLabel, id)) return false;
  request.KeyID = KeyIDText(id);
  if (W.TokenIndex >= 0 && static_cast<size_t>(W.TokenIndex) < W.Tokens.Count()) {
    const TToken* token = W.Tokens.Items(static_cast<size_t>(W.TokenIndex));
    request.TokenLabel = token->Label();
    request.TokenSerial = token->Serial();
  }
  const std::vector<unsigned char> certificate = WorkerCertificate(W);
  request.Subject = CertificateSubjectLine(certificate.data(), certificate.size());
  // Other engines on the token go on while the user thinks it over.
  W.LetTokenGo();
  if (!TokenDelKeyRequest(request)) {
    W.SetLastError(WE_DEL_CANCEL, weInternal, {}, "DestroyKeyPair");
    return false;
  }
  // The login is made sure of again and the token held; handles found before a logout
  // that fell into the question are found again.
  if (!Login(W)) return false;
  TObjectSearch search;
  return W.UseHandles(true, [&] { return W.DestroyKeyPair(); }, search);
}

bool TTokenConnector::GetUserUID(TWorker& W, std::string& UID) {
  if (W.CertificateSerial.empty()) {
    if (!CheckLogin(&W)) return false;
    if (!W.LoadCERFromParams()) return false;
  }
  UID = W.CertificateSerial;
  return !UID.empty();
}

void TTokenConnector::SetRootPath(TCryptoEngine E, const std::string& Path) {
  DoGetFunction("SetRootPath");
  if (TWorker* w = Worker(E)) w->LibraryPath = Path;
}

int32_t TTokenConnector::GetCurrentUserUID(TCryptoEngine E, std::string& UID) {
  DoGetFunction("GetCurrentUserUID");
  DoBeforeCall("GetCurrentUserUID");
  TWorker* w = Worker(E);
  if (!w) return -2;
  const TTokenOperation operation(*w);
  if (GetUserUID(*w, UID)) return 0;
  UID.clear();
  const auto code = static_cast<int32_t>(w->LastErrorCode());
  return code != 0 ? code : -2;
}

int32_t TTokenConnector::GetParamInfo(TCryptoEngine, int32_t, int32_t&, std::string& Info) {
  DoGetFunction("GetParamInfo");
  Info.clear();
  return 0;
}

int32_t TTokenConnector::SignData(TCryptoEngine E, const void* Data, int32_t DataSize, void*& SignBuf,
                                  int32_t& SignSize, const std::string&) {
  DoGetFunction("SignData");
  DoBeforeCall("SignData");
  TWorker* w = Worker(E);
  if (!w) return -2;
  const TTokenOperation operation(*w);
  std::string uid;
  if (!GetUserUID(*w, uid)) return -2;
  // A certificate loaded by an earlier call stood on a login that may have ended since
  // (another page's wrong PIN logs the token out): the login is made sure of again, and the
  // token held from there on.
  if (!w->TokenHeld() && !Login(*w)) return ConvertResult(w, -2);
  // Finding the key pair and signing with it (or removing the certificate of a pair that
  // is not there) run as one unit among the engines on the token.
  const auto token = w->LockToken();
  int32_t result = -2;
  TObjectSearch search;
  if (CheckKeyPair(w, false, search)) {
    CK_ULONG length = 0;
    CK_BYTE_PTR sign = nullptr;
    // A handle the module no longer knows is found again and the signature made once more.
    if (DataSize >= 0 &&
        w->UseHandles(true, [&] { return w->PKCS7Sign(Data, static_cast<CK_ULONG>(DataSize), length, sign); },
                      search)) {
      SignBuf = sign;
      SignSize = static_cast<int32_t>(length);
      result = 0;
    }
  }
  // The certificate of a key pair that is not there leaves the token, but only when a full
  // search on a logged-in session found no pair: a failed call or a lost login proves
  // nothing.
  if (result != 0 && search == TObjectSearch::Missing) w->DestroyCertificate();
  return ConvertResult(w, result);
}

void TTokenConnector::FreeBuffer(TCryptoEngine E, void*& Buffer) {
  TWorker* w = Worker(E);
  if (!w) return;
  auto* bytes = static_cast<CK_BYTE_PTR>(Buffer);
  w->FreeBuffer(bytes);
  Buffer = bytes;
}

int32_t TTokenConnector::VerifyData(TCryptoEngine E, const void* Data, int32_t DataSize, const void* Sign,
                                    int32_t SignSize, std::string& UID) {
  DoGetFunction("VerifyData");
  DoBeforeCall("VerifyData");
  TWorker* w = Worker(E);
  if (!w) return -2;
  // The signature is checked over the data before its signer is named: an answer of 0
  // means the CMS holds a valid signature of exactly these bytes.
  const TCmsVerifyResult r =
      VerifyDetachedCms(Data, DataSize > 0 ? static_cast<size_t>(DataSize) : 0, Sign,
                        SignSize > 0 ? static_cast<size_t>(SignSize) : 0, WorkerCertificate(*w));
  if (!r.Valid) {
    w->SetLastError(CKR_SIGNATURE_INVALID, wePKCS11, r.Reason, "VerifyData");
    return static_cast<int32_t>(CKR_SIGNATURE_INVALID);
  }
  UID = r.SignerSerial;
  return 0;
}

int32_t TTokenConnector::DoImport(TWorker& W, int32_t DataType, int32_t, const void* Data, int32_t DataSize) {
  const TTokenOperation operation(W);
  switch (DataType) {
    case 12:
    case 13:
      W.SetCertificateData(Data, DataSize > 0 && Data ? static_cast<size_t>(DataSize) : 0);
      return 0;
    case 17:
      return DeleteKeyPair(W) ? 0 : -2;
    case 27: {
      auto* rutoken = dynamic_cast<TRuTokenWorker*>(&W);
      if (!rutoken) return -1;
      return rutoken->LoadDataFromText(kDataAppLabel, Data, DataSize > 0 && Data ? static_cast<size_t>(DataSize) : 0)
                 ? 0
                 : -2;
    }
    default:
      return -1;
  }
}

int32_t TTokenConnector::DoExportObject(TWorker& W, int32_t DataType, const void* ParamData, int32_t ParamDataSize,
                                        int32_t Flags, void* Data, int32_t& DataSize) {
  const TTokenOperation operation(W);
  const auto copyText = [&](const std::string& Text) {
    return CopyToBuffer(Text.data(), static_cast<int32_t>(Text.size()), Data, DataSize, 1);
  };
  const auto currentToken = [&]() -> TToken* {
    if (W.TokenIndex < 0 || static_cast<size_t>(W.TokenIndex) >= W.Tokens.Count()) return nullptr;
    return W.Tokens.Items(static_cast<size_t>(W.TokenIndex));
  };
  switch (DataType) {
    case 11: {
      int32_t result = 0;
      if (!CheckBufferSize("CRYPTENGINE_EXPORT_NEWKEYREQUEST #1", kNewKeyRequestBufferSize, result, DataSize, Data, W))
        return result;
      std::vector<uint8_t> request;
      TObjectSearch search;
      if (!CheckLogin(&W) || !CheckKeyPair(&W, true) ||
          !W.UseHandles(true, [&] { return W.CreateCSR(request); }, search))
        return -2;
      std::string text(request.begin(), request.end());
      if ((Flags & 2) != 0) {
        TToken* token = currentToken();
        text = EncodeMimeString(token ? token->Serial() : std::string()) + "\r\n" + EncodeMimeString(text);
      }
      if (!CheckBufferSize("CRYPTENGINE_EXPORT_NEWKEYREQUEST #2", static_cast<int32_t>(text.size()), result, DataSize,
                           Data, W))
        return result;
      return copyText(text);
    }
    case 20: {
      std::string uid;
      if (!GetUserUID(W, uid)) return -2;
      // The UID goes over as UTF-16; DataSize counts its bytes, two per character.
      const std::u16string wide = platform::Utf8ToUtf16(uid);
      return CopyToBuffer(wide.data(), static_cast<int32_t>(wide.size() * sizeof(char16_t)), Data, DataSize, 1);
    }
    case 33: {
      if (!CheckLogin(&W)) return -2;
      TToken* token = currentToken();
      return token ? copyText(token->Serial()) : -2;
    }
    case 36:
      return copyText(W.Tokens.AllLines());
    case 38: {
      if (!CheckLogin(&W)) return -2;
      TToken* token = currentToken();
      return token ? copyText(token->AsLine(true)) : -2;
    }
    case 67: {
      auto* rutoken = dynamic_cast<TRuTokenWorker*>(&W);
      if (!rutoken) return -1;
      std::string text;
      rutoken->FindDataByBuffer(kDataAppLabel, ParamData,
                                ParamData && ParamDataSize > 0 ? static_cast<size_t>(ParamDataSize) : 0, text,
                                Flags == 1);
      return copyText(text);
    }
    default:
      return -1;
  }
}

void StartTokenConnectorUnit() {
  TBaseConnector<TWorker>::StartWorkerClasses();
  RegisterConnectorClass(TTokenConnector::Class());
}

void StopTokenConnectorUnit() {
  UnregisterConnectorClass(TTokenConnector::Class());
  ProcessGlobalFinalize();
  TBaseConnector<TWorker>::StopWorkerClasses();
}

}  // namespace korvel

#include "engine/engines/ce_capi2.h"

#include "engine/wrapper/CapiReports.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace {

const TParamEntry kParamTable[] = {
    {u"Crypto Provider", u""},  // 0
    {u"User UID (Common name)", u""},  // 1
    {u"User certificate file", u"A:\\Self.cer"},  // 2
    {u"CA certificates dir", u"A:\\CA"},  // 3
    {u"Abonents cerificates dir", u"A:\\ABONENT"},  // 4
    {u"Hash Algorithm", u"GOST_R3411"},  // 5
    {u"Encrypt Algorithm", u"GOST_28147"},  // 6
    {u"Encrypt for UID", u"Test"},  // 7
    {u"Key request time out", u"60"},  // 8
    {u"Last operation key time out", u"5"},  // 9
    {u"Key gen - Key Length", u"1024"},  // 10
    {u"Key gen - Common name", u"New"},  // 11
    {u"Key gen - e-mail", u"user@example.com"},  // 12
    {u"Key gen - Company", u"New User Company"},  // 13
    {u"Key gen - Department", u"New User Department"},  // 14
    {u"Key gen - City", u"New User City"},  // 15
    {u"Key gen - State", u"New User State"},  // 16
    {u"Key gen - Country/Region", u"RU"},  // 17
    {u"Key gen - Request filename", u"A:\\new.req"},  // 18
    {u"Key gen - Request Type", u"CP_GOST_R3411_R3410"},  // 19
    {u"Key gen - Expire period", u"365"},  // 20
    {u"User UID Location", u"CN"},  // 21
    {u"Container Name Location", u""},  // 22
    {u"CRL dir", u""},  // 23
    {u"Key Usage OIDs", u"1.3.6.1.5.5.7.3.2;1.2.643.2.2.34.2"},  // 24
    {u"Secret Key Usage Types", u""},  // 25
    {u"Include signer cert in sign", u""},  // 26
    {u"Key gen - Exportable key", u""},  // 27
    {u"Secret key cash method", u""},  // 28
    {u"Key gen - Title", u""},  // 29
    {u"Key gen - OGRN", u""},  // 30
    {u"Key gen - SNILS", u""},  // 31
    {u"Key gen - INN", u""},  // 32
    {u"Use hardware digest", u""},  // 33
    {u"Key gen - OGRNIP", u""},  // 34
    {u"Verify certificate on sign", u"Yes"},  // 35
    {u"Key gen - Street", u""},  // 36
    {u"Key gen - FIO", u""},  // 37
    {u"Key gen - SurName", u""},  // 38
    {u"Key gen - Request Validity", u""},  // 39
    {u"Key gen - Request PKey Validity", u""},  // 40
    {u"Key gen - Request Blank Karty", u""},  // 41
    {u"Key gen - Request Template Name", u""},  // 42
    {u"Key gen - GivenName", u""},  // 43
    {u"Key gen - SMIME Capabilities", u""},  // 44
    {u"Token ID", u""},  // 45
    {u"Key gen - Certificate template", u""},  // 46
    {u"Key gen - Certificate policies", u""},  // 47
    {u"Key gen - Sign tool", u""},  // 48
    {u"Key gen - INNLE", u""},  // 49
    {u"Key gen - Subject AltNames", u""},  // 50
    {u"Key gen - RSA Key Usage OIDs", u""},  // 51
    {u"Check key period", u"0"},  // 52
    {u"Verify signing time", u"0"},  // 53
};

std::atomic<TCurrentUIDSource> gCurrentUIDSource{nullptr};

// The cached OID group lists of the provider (groups 1, 2, 4 and 7). Made in place and
// never destroyed, as the wrapper pool is: the pool's clean-up empties them, and a client
// may run it from an exit handler of its own after the exit handlers destroyed this
// library's static objects. An emptied list holds no memory, so an unload by dlclose
// leaves nothing.
struct TOidGroups {
  std::mutex Lock;
  std::vector<String> Lists[4];

  std::vector<String>& Of(int32_t Group) {
    switch (Group) {
      case 1: return Lists[0];
      case 2: return Lists[1];
      case 4: return Lists[2];
      default: return Lists[3];
    }
  }
};

TOidGroups& OidGroups() {
  alignas(TOidGroups) static unsigned char storage[sizeof(TOidGroups)];
  static TOidGroups* groups = new (storage) TOidGroups;
  return *groups;
}

String JoinLines(const std::vector<String>& Lines) {
  String text;
  for (size_t i = 0; i < Lines.size(); ++i) {
    if (i) text += u"\r\n";
    text += Lines[i];
  }
  return text;
}

String JoinLines(std::initializer_list<const char16_t*> Lines) {
  std::vector<String> v;
  for (const char16_t* l : Lines) v.emplace_back(l);
  return JoinLines(v);
}

// A list from one of the cached OID groups, or the fixed fall-back with type 6.
void OidListOrFallback(int32_t Group, std::initializer_list<const char16_t*> Fallback, int32_t ListType,
                       int32_t FallbackType, const char16_t* FallbackText, int32_t& Type, String& Text) {
  const std::vector<String> lines = OidGroupList(Group);
  if (!lines.empty()) {
    Type = ListType;
    Text = JoinLines(lines);
  } else {
    Type = FallbackType;
    Text = FallbackText ? String(FallbackText) : JoinLines(Fallback);
  }
}

}  // namespace

const std::vector<TParamEntry>& FullParamTable() {
  static const std::vector<TParamEntry> table(std::begin(kParamTable), std::end(kParamTable));
  return table;
}

void SetCurrentUIDSource(TCurrentUIDSource Source) { gCurrentUIDSource.store(Source); }
TCurrentUIDSource CurrentUIDSource() { return gCurrentUIDSource.load(); }

void SetOidGroupList(int32_t Group, const std::vector<String>& Lines) {
  TOidGroups& groups = OidGroups();
  std::lock_guard<std::mutex> lock(groups.Lock);
  // A new vector, so that an empty list gives its memory back.
  groups.Of(Group) = std::vector<String>(Lines);
}

std::vector<String> OidGroupList(int32_t Group) {
  TOidGroups& groups = OidGroups();
  std::lock_guard<std::mutex> lock(groups.Lock);
  return groups.Of(Group);
}

namespace {

int32_t CertUIDByEngineLocation(TCryptoAPI20Engine& Engine, PCCERT_CONTEXT Cert, String& UID) {
  TPubKeyIdentifiers pki;
  Engine.InitPubKeyIdent(pki, false, 0);
  TCryptoAPI20_DLL::GetUIDFromCertContext(Cert, pki.aUIDLocation, UID);
  return UID.empty() ? 31 : 0;
}

int32_t CorrespondentReport(TCryptoAPI20Engine& Engine, TCryptoAPI20_DLL& Wrapper, const String& UID,
                            String& Report) {
  TPubKeyIdentifiers pki;
  Engine.InitPubKeyIdent(pki, true, 0);
  return Wrapper.GetPublicKeyReport(UID, pki, Report);
}

int32_t CertificateReport(TCryptoAPI20_DLL& Wrapper, const TPubKeyIdentifiers& PubKeyIdent, PCCERT_CONTEXT Cert,
                          String& Report) {
  return GetReportByCertContext(Wrapper, PubKeyIdent, Cert, Report);
}

}  // namespace

TCryptoAPI20Engine::TCryptoAPI20Engine() {
  for (const auto& p : kParamTable) {
    FParamNames.emplace_back(p.Name);
    FParamValues.emplace_back(p.Default);
  }
  // The own certificate's UID and the UID-location keywords come from the identification
  // unit.
  SetCurrentUIDSource(&OwnCertificateUID);
  SetLocationOIDSource(&GetLocationOID);
  // A certificate's UID by the engine's UID location, a correspondent's report through the
  // public-key objects, and the certificate report those hand out.
  SetCertUIDSource(&CertUIDByEngineLocation);
  SetPublicKeyReportSource(&CorrespondentReport);
  SetCertReportSource(&CertificateReport);
  // Token serials of key devices come from the smart-card bindings.
  SetTokenIDReader(&TCryptoAPI20_DLL::IGetTokenID);
}

int32_t TCryptoAPI20Engine::GetMaxAdditionEx(const char16_t* aUIDs) {
  if (!aUIDs || !*aUIDs) return 5120;
  TStringList list;
  return 1024 * DecodeUIDsList(aUIDs, &list) + 4096;
}

int32_t TCryptoAPI20Engine::GetCurrentUID(char16_t* CurrentUID) {
  return Guard("GetCurrentUID", [&]() -> int32_t {
    if (platform::Trim(GetParamValue(21)).empty() || !CurrentUID) return kErrNoUIDLocation;
    const TCurrentUIDSource source = gCurrentUIDSource.load();
    if (!source) return -1;
    String uid;
    const int32_t r = source(*this, uid);
    if (r != 0) return r;
    if (uid.empty()) return kErrUIDNotInCert;
    // Clients size the buffer by GetMaxUIDLength: never more than that plus the terminator.
    const size_t n = std::min(uid.size(), static_cast<size_t>(GetMaxUIDLength()));
    std::memcpy(CurrentUID, uid.data(), n * sizeof(char16_t));
    CurrentUID[n] = 0;
    return 0;
  });
}

String TCryptoAPI20Engine::GetParamValue(int32_t Index) { return FParamValues[static_cast<size_t>(Index)]; }

void TCryptoAPI20Engine::GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) {
  try {
    if (!ErrorStr) return;
    const int32_t maxLen = GetMaxErrorStringLength();
    std::memset(ErrorStr, 0, static_cast<size_t>(maxLen));
    String text;
    if (ErrorCode == kErrFailed || ErrorCode == -1) {
      text = S("Исключительная ситуация при вызове библиотечной функции ") + FFiledCause->GetLastExceptionInfo();
    } else if (ErrorCode == kErrTokenSerialRead) {
      text = FLastTokenError != 0
                 ? S("Ошибка ") + S(std::to_string(FLastTokenError)) + S(" чтения серийного номера USB-токена.")
                 : S("Ошибка чтения серийного номера USB-токена.");
    } else if (const char16_t* own = EngineErrorText(ErrorCode)) {
      text = own;
    } else {
      text = SystemErrorText(static_cast<uint32_t>(ErrorCode));
      if (text.empty()) text = S("Неизвестная ошибка ") + S(std::to_string(ErrorCode));
    }
    const size_t n = std::min(text.size(), static_cast<size_t>(maxLen));
    std::memcpy(ErrorStr, text.data(), n * sizeof(char16_t));
    ErrorStr[n] = 0;
  } catch (...) {
  }
}

bool TCryptoAPI20Engine::ParamInfoText(int32_t n, int32_t& Type, String& Text) {
  Text.clear();
  switch (n) {
    case 1: {
      // The installed providers through the provider-only wrapper.
      std::vector<String> names;
      bool listed = false;
      try {
        TCryptoAPI20_DLL* w = nullptr;
        std::vector<std::pair<String, uint32_t>> list;
        if (GetCryptoAPI(true, w, true) == 0 && w && w->IsAllFunctionInited() && w->IsProviderLoaded() &&
            w->FillProviderList(list) == 0) {
          for (const auto& p : list) names.push_back(p.first);
          listed = !names.empty();
        }
      } catch (...) {
        listed = false;
      }
      if (listed) {
        Type = 7;
        Text = JoinLines(names);
      } else {
        Type = 6;
        Text = JoinLines({u"Crypto-Pro Cryptographic Service Provider", u"Microsoft Base Cryptographic Provider v1.0",
                          u"Microsoft Enhanced Cryptographic Provider v1.0", u"Microsoft Strong Cryptographic Provider",
                          u"Dekart RSA Cryptographic Provider v1.0", u"Avest CSP Base Demo", u"Avest CSP Base",
                          u"Avest CSP", u"Avest CSP Bel", u"Avest CSP Bel Pro"});
      }
      return true;
    }
    case 2: Type = 2; Text = u"255"; return true;
    case 3: Type = 10; Text = u"*.cer"; return true;
    case 4: case 5: Type = 11; Text = u"*.cer"; return true;
    case 6:
      OidListOrFallback(1, {u"GOST_R3411", u"SHA1", u"MD2", u"MD5"}, 7, 6, nullptr, Type, Text);
      return true;
    case 7:
      OidListOrFallback(2, {u"GOST_28147", u"RC2CBC", u"RC4", u"DESCBC"}, 7, 6, nullptr, Type, Text);
      return true;
    case 8: Type = 4; Text = u"255"; return true;
    case 9: case 10: Type = 1; Text = u"0..2147483640"; return true;
    case 11: Type = 1; Text = u"0..4096"; return true;
    case 12: case 13: case 14: case 15: case 16: case 17: Type = 2; Text = u"255"; return true;
    case 18: Type = 2; Text = u"2"; return true;
    case 19: Type = 10; Text = u"*.req"; return true;
    case 20:
      OidListOrFallback(4, {u"CP_GOST_R3411_R3410", u"RSA_MD5RSA", u"RSA_SHA1RSA", u"X957_SHA1DSA"}, 7, 6, nullptr,
                        Type, Text);
      return true;
    case 21: Type = 1; Text = u"0..2147483640"; return true;
    case 22: Type = 7; Text = JoinLines({u"SN", u"CN", u"S", u"L", u"O", u"OU", u"E"}); return true;
    case 23: Type = 7; Text = JoinLines({u"CN", u"S", u"L", u"O", u"OU", u"E"}); return true;
    case 24: Type = 11; Text = u"*.crl"; return true;
    case 25: case 52: OidListOrFallback(7, {}, 8, 2, u"255", Type, Text); return true;
    case 26:
      Type = 8;
      Text = JoinLines({u"DigitalSignature", u"NonRepudiation", u"KeyEncipherment", u"DataEncipherment",
                        u"KeyAgreement", u"KeyCertSign", u"OffLineCrlSign", u"CrlSign", u"EncipherOnly"});
      return true;
    case 27: case 28: case 36: Type = 3; return true;
    case 29: case 30: Type = 2; Text = u"255"; return true;
    case 31: Type = 2; Text = u"13"; return true;
    case 32: Type = 2; Text = u"11"; return true;
    case 33: Type = 2; Text = u"12"; return true;
    case 34: case 53: Type = 1; Text = u"0..1"; return true;
    case 35: Type = 2; Text = u"15"; return true;
    case 37: case 38: case 39: Type = 2; Text = u"255"; return true;
    case 40: case 41: Type = 2; Text = u"37"; return true;
    case 42: case 43: case 44: case 45: case 46: case 47: Type = 2; Text = u"255"; return true;
    case 48: case 49: Type = 2; Text = u"1024"; return true;
    case 50: Type = 2; Text = u"10"; return true;
    case 51: Type = 2; Text = u"4592"; return true;
    case 54: Type = 1; Text = u"0..2"; return true;
    default: return false;
  }
}

int32_t TCryptoAPI20Engine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                                         int32_t& aInfoLength) {
  return Guard("GetParamInfo", [&]() -> int32_t {
    int32_t type = 0;
    String text;
    if (!ParamInfoText(aParamNum, type, text)) return kErrNoSuchParam;
    aParamType = type;
    if (text.empty()) {
      aInfoLength = 0;
      return 0;
    }
    const int32_t needed = static_cast<int32_t>(text.size()) + 1;
    const int32_t given = aInfoLength;
    aInfoLength = needed;
    if (!aParamInfo) return 0;
    if (given < needed) return kErrNullOrBadLength;
    std::memcpy(aParamInfo, text.c_str(), static_cast<size_t>(needed) * sizeof(char16_t));
    return 0;
  });
}

}  // namespace korvel::signcore

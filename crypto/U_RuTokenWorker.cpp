#include "crypto/U_RuTokenWorker.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/Qn_Utils.h"
#include "crypto/U_CertTemplateExt.h"
#include "platform/CivilDate.h"
#include "platform/Exceptions.h"
#include "crypto/U_PKCS11_Templates.h"
#include "crypto/U_TokenConnector.h"
#include "crypto/U_WorkersList.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

const char* const kEcp = "Рутокен ЭЦП ";

std::unique_ptr<TToken> MakeRuTokenToken(CK_SLOT_ID SlotID, const CK_TOKEN_INFO& TokenInfo,
                                         const CK_SLOT_INFO& SlotInfo) {
  return std::make_unique<TRuTokenToken>(SlotID, TokenInfo, SlotInfo);
}

// "dd.mm.yyyy hh:nn:ss" of a date-time (days since 1899-12-30).
std::string FormatDateTime(double T) {
  constexpr int64_t kMsPerDay = 86400000;
  const int64_t ms = std::llround(T * static_cast<double>(kMsPerDay));
  int64_t days = ms / kMsPerDay, msOfDay = ms % kMsPerDay;
  if (msOfDay < 0) {
    msOfDay += kMsPerDay;
    --days;
  }
  int64_t y;
  unsigned m, d;
  platform::CivilFromDays(days - 25569, y, m, d);  // day 0 is 1899-12-30, 25569 days before 1970
  char b[96];
  std::snprintf(b, sizeof b, "%02u.%02u.%04lld %02u:%02u:%02u", d, m, static_cast<long long>(y),
                static_cast<unsigned>(msOfDay / 3600000), static_cast<unsigned>(msOfDay / 60000 % 60),
                static_cast<unsigned>(msOfDay / 1000 % 60));
  return b;
}

std::string HexLower(CK_ULONG V) {
  char b[32];
  std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(V));
  return b;
}

}  // namespace

std::string RuTokenModel(const TRuTokenToken& Token) {
  const CK_TOKEN_INFO& i = Token.TokenInfo;
  switch (Token.ExtendedInfo.ulTokenType) {
    case 1: {
      if (!Token.HasMechanism(CKM_GOSTR3410_512_KEY_PAIR_GEN)) return std::string(kEcp) + "1.0";
      const int hw = i.hardwareVersion.major, fw = i.firmwareVersion.major;
      if (hw == 54 && fw == 23 && i.firmwareVersion.minor == 2) return std::string(kEcp) + "2.0 2100";
      if ((hw == 20 && fw == 26) || (hw == 59 && fw == 27)) return std::string(kEcp) + "2.0 3000";
      if (i.ulTotalPublicMemory != CK_UNAVAILABLE_INFORMATION && i.ulTotalPublicMemory > 100000)
        return std::string(kEcp) + "3.0";
      std::string s = std::string(kEcp) + "2.0";
      if (Token.ExtendedInfo.flags & 0x80) s += " Flash";
      if (Token.ExtendedInfo.flags & 0x200) s += " Touch";
      return s;
    }
    case 2:
      return "Рутокен Lite";
    case 3:
      return "Рутокен S";
    case 9:
    case 105:
      return std::string(kEcp) + "Bluetooth";
    case 65:
      return std::string("Смарт-карта ") + kEcp + "2.0";
    default:
      return Token.TToken::Model();
  }
}

std::string TRuTokenToken::Model() const { return RuTokenModel(*this); }

bool ParseMechanismNumber(const std::string& Text, CK_ULONG& Value) {
  if (Text.empty()) return false;
  const bool hex = Text[0] == '$';
  const std::string digits = hex ? Text.substr(1) : Text;
  if (digits.empty() || digits.size() > 16) return false;
  for (char c : digits)
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
      return false;
  Value = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
  return true;
}

const TClassInfo& TRuTokenWorker::StaticClassInfo() {
  static const TClassInfo info("TRuTokenWorker", &TWorker::StaticClassInfo());
  return info;
}

TRuTokenWorker::TRuTokenWorker() {
  FRuTokenPoints = TWorker::GetProcPoints();
  FRuTokenPoints.push_back(ProcPoint(C_EX_GetTokenInfoExtended));
}

TProcNames TRuTokenWorker::GetProcNames() const {
  TProcNames names = TWorker::GetProcNames();
  names.push_back("C_EX_GetTokenInfoExtended");
  return names;
}

TProcPoints& TRuTokenWorker::GetProcPoints() { return FRuTokenPoints; }

TTokenClass TRuTokenWorker::TokenClass() const { return &MakeRuTokenToken; }

CK_RV TRuTokenWorker::CallInitialize() {
  CK_C_INITIALIZE_ARGS args = MakeInitializeArgs(CKF_OS_LOCKING_OK);
  return CallInitializeWith(&args);
}

// The system's 8-bit code page is UTF-8 here: the PIN's bytes go on as they are.
bool TRuTokenWorker::Login(const std::string& PIN, int32_t Index) { return TWorker::Login(Utf8ToAnsiText(PIN), Index); }

CK_ULONG TRuTokenWorker::GetPKCS7Flags() {
  CK_ULONG f = PKCS7_DETACHED_SIGNATURE;
  if (UseHardwareDigest(-1)) f |= PKCS7_HARDWARE_HASH;
  return f;
}

bool TRuTokenWorker::IsAlgorithmSupportedByLibrary(TAlgorithmID Algorithm) {
  switch (Algorithm) {
    case algGOST_2012_256:
      return GetLibraryVersion() >= VersionToInt64(1, 5, 1, 0);
    case algGOST_2012_512:
      return GetLibraryVersion() > VersionToInt64(1, 5, 1, 0);
    default:
      return true;
  }
}

bool TRuTokenWorker::IsAlgorithmSupportedByToken(TAlgorithmID Algorithm) {
  if (Algorithm == algGOST_2012_256 || Algorithm == algGOST_2012_512) {
    if (TokenIndex < 0 || static_cast<std::size_t>(TokenIndex) >= Tokens.Count()) return false;
    return HasGOST512KeyGen(Tokens.Items(static_cast<std::size_t>(TokenIndex))->Mechanisms);
  }
  return TWorker::IsAlgorithmSupportedByToken(Algorithm);
}

bool TRuTokenWorker::EnumTokens() {
  if (!TWorker::EnumTokens()) return false;
  for (std::size_t i = 0; i < Tokens.Count(); ++i) {
    auto* t = dynamic_cast<TRuTokenToken*>(Tokens.Items(i));
    if (!t || !(t->SlotInfo.flags & CKF_TOKEN_PRESENT)) continue;
    t->ExtendedInfo = CK_TOKEN_INFO_EXTENDED{};
    t->ExtendedInfo.ulSizeofThisStructure = sizeof(CK_TOKEN_INFO_EXTENDED);
    const CK_RV rv = Serialized([&] { return C_EX_GetTokenInfoExtended(t->SlotID, &t->ExtendedInfo); });
    if (!CheckRV("C_EX_GetTokenInfoExtended #" + std::to_string(i + 1), rv)) return false;
    LogMessage(this, "RuToken extended info #" + std::to_string(t->SlotID), {"ExtendedInfo", "ModelName", "DeviceInfo"},
               {ExtendedTokenInfoText(t->ExtendedInfo), t->Model(), t->AsLine(false)});
  }
  return true;
}

void TRuTokenWorker::GetCSRExtensions(TAnsiArray& Extensions) {
  std::string templateExt;
  const std::string tpl = GetParamDef("Key gen - Certificate template", "");
  const bool withTemplate = !tpl.empty() && TemplateExtensionText(tpl, templateExt);
  TWorker::GetCSRExtensions(Extensions);
  std::string model;
  if (TokenIndex >= 0 && static_cast<std::size_t>(TokenIndex) < Tokens.Count())
    model = Tokens.Items(static_cast<std::size_t>(TokenIndex))->Model();
  Extensions.push_back("1.2.643.100.111");
  Extensions.push_back("ASN1:UTF8String:СКЗИ \\\"" + model + "\\\"");
  if (withTemplate) {
    Extensions.push_back("1.3.6.1.4.1.311.21.7");
    Extensions.push_back(templateExt);
  }
}

bool TRuTokenWorker::LoadCER(const std::vector<uint8_t>& Certificate) {
  try {
    // A certificate that cannot be read leaves no period of an earlier one behind: the
    // failure is kept as the period's error, so a requested period check refuses to sign.
    CertInfo = TCertInfo{};
    const int32_t rc = GetCertInfo(Certificate, CertInfo);
    if (rc == 0) {
      LogMessage(this, "Certificate info - Expiration", {"SecNotBefore", "SecNotAfter"},
                 {FormatDateTime(CertInfo.KeyPeriodNotBefore), FormatDateTime(CertInfo.KeyPeriodNotAfter)});
    } else {
      CertInfo.KeyPeriodResult = rc;
      CertInfo.KeyPeriodError = "Certificate information cannot be read (" + std::to_string(rc) + ")";
    }
  } catch (const std::exception& e) {
    LogError(this, std::string("EXCEPTION in TRuTokenWorker.LoadCER.IntelGetCertInfo (") + ExceptionClassName(e) +
                       ")! " + e.what());
  }
  return TWorker::LoadCER(Certificate);
}

bool TRuTokenWorker::CheckSelfCertKeyPeriod() {
  if (CertInfo.KeyPeriodResult != 0) {
    SetLastError(WE_KP_FAILED, weInternal, CertInfo.KeyPeriodError, "TRuTokenWorker.CheckSelfCertKeyPeriod");
    return false;
  }
  if (IsCertInfoOutOfDate(CertInfo, 0)) {
    SetLastError(WE_KP_EXPIRED, weInternal);
    return false;
  }
  return true;
}

bool TRuTokenWorker::PKCS7Sign(const void* Data, CK_ULONG DataLength, CK_ULONG& SignLength, CK_BYTE_PTR& Sign) {
  Sign = nullptr;
  SignLength = 0;
  if (GetParamDef("Check key period", "") == "1" && !CheckSelfCertKeyPeriod()) return false;
  if (GetParamDef("Sign mode", "") == "1") return RawSign(Data, DataLength, SignLength, Sign);
  return TWorker::PKCS7Sign(Data, DataLength, SignLength, Sign);
}

bool TRuTokenWorker::ReadHashAlgorithm(const std::string& Text, CK_MECHANISM& Mechanism, std::string& Parameter) {
  Parameter.clear();
  CK_ULONG code = 0;
  if (platform::SameTextAscii(Text, "SHA1")) {
    code = CKM_SHA_1;
  } else if (platform::SameTextAscii(Text, "GOST")) {
    code = CKM_GOSTR3411;
  } else if (platform::SameTextAscii(Text, "GOST2012(256)")) {
    code = CKM_GOSTR3411_12_256;
    Parameter = GostR3411_2012_256Oid();
  } else if (platform::SameTextAscii(Text, "GOST2012(512)")) {
    code = CKM_GOSTR3411_12_512;
    Parameter = GostR3411_2012_512Oid();
  } else if (!ParseMechanismNumber(Text, code)) {
    LogError(this, "Read HashAlg FAILED");
    return false;
  }
  Mechanism.mechanism = code;
  Mechanism.pParameter = Parameter.empty() ? nullptr : Parameter.data();
  Mechanism.ulParameterLen = Parameter.size();
  LogMessage(this, "Read HashAlg=" + Text + "($" + HexLower(code) + ")");
  return true;
}

bool TRuTokenWorker::ReadSignAlgorithm(const std::string& Text, CK_MECHANISM_TYPE& MechanismCode) {
  CK_ULONG code = 0;
  if (platform::SameTextAscii(Text, "RSA")) {
    code = CKM_RSA_PKCS;
  } else if (platform::SameTextAscii(Text, "GOST2001")) {
    code = CKM_GOSTR3410;
  } else if (platform::SameTextAscii(Text, "GOST2012(512)")) {
    code = CKM_GOSTR3410_512;
  } else if (!ParseMechanismNumber(Text, code)) {
    LogError(this, "Read SignAlg FAILED");
    return false;
  }
  MechanismCode = code;
  LogMessage(this, "Read SignAlg=" + Text + "($" + HexLower(code) + ")");
  return true;
}

bool TRuTokenWorker::RawSign(const void* Data, CK_ULONG DataLength, CK_ULONG& SignLength, CK_BYTE_PTR& Sign) {
  Sign = nullptr;
  SignLength = 0;
  CK_MECHANISM hash{};
  std::string hashParameter;
  CK_MECHANISM_TYPE signCode = 0;
  if (!ReadHashAlgorithm(GetParamDef("Hash algorithm", ""), hash, hashParameter)) return false;
  if (!ReadSignAlgorithm(GetParamDef("Sign algorithm", ""), signCode)) return false;
  // The hash and the signature are one unit on the token: no other engine's operation
  // between C_DigestInit and the last C_Sign.
  const auto token = LockToken();
  CK_RV rv = Serialized([&] { return C_DigestInit(Session, &hash); });
  if (!CheckRV("C_DigestInit", rv)) return false;
  auto* data = static_cast<CK_BYTE_PTR>(const_cast<void*>(Data));
  CK_ULONG n = 0;
  rv = Serialized([&] { return C_Digest(Session, data, DataLength, nullptr, &n); });
  if (!CheckRV("C_Digest #1", rv)) return false;
  std::vector<CK_BYTE> digest(n);
  rv = Serialized([&] { return C_Digest(Session, data, DataLength, digest.data(), &n); });
  if (!CheckRV("C_Digest #2", rv)) return false;
  CK_MECHANISM sign{signCode, nullptr, 0};
  rv = Serialized([&] { return C_SignInit(Session, &sign, PrivateKey); });
  if (!CheckRV("C_SignInit", rv)) return false;
  rv = Serialized([&] { return C_Sign(Session, digest.data(), n, nullptr, &SignLength); });
  if (!CheckRV("C_Sign #1", rv)) return false;
  Sign = static_cast<CK_BYTE_PTR>(std::malloc(SignLength ? SignLength : 1));
  if (!Sign) return false;
  rv = Serialized([&] { return C_Sign(Session, digest.data(), n, Sign, &SignLength); });
  if (!CheckRV("C_Sign #2", rv)) {
    std::free(Sign);
    Sign = nullptr;
    return false;
  }
  FOwnBuffers.insert(Sign);
  return true;
}

bool TRuTokenWorker::FreeBuffer(CK_BYTE_PTR& Buffer) {
  // The buffer's maker frees it: "Sign mode" may have changed since the signature was made,
  // and a library buffer given to free() (or ours to the library) would corrupt the heap.
  if (Buffer && FOwnBuffers.erase(Buffer)) {
    std::free(Buffer);
    return true;
  }
  if (GetParamDef("Sign mode", "") == "1" && !Buffer) return true;
  return TWorker::FreeBuffer(Buffer);
}

void StartRuTokenWorkerUnit() { TTokenConnector::RegisterWorkerClass(RuTokenWorkerClass()); }

}  // namespace korvel

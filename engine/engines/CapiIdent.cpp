// The engine's identification: the per-call identifier record built from the engine
// parameters, and the engine's UID and certificate operations.
#include <algorithm>
#include <cstring>

#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/StoreUtils.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace {

// Integer text (optional sign, decimal digits, blanks around) or the default.
int32_t StrToIntDef(const String& Text, int32_t Default) {
  int32_t v = 0;
  return TryStrToInt32(platform::Trim(Text), v) ? v : Default;
}

const char16_t* BoolText(bool b) { return b ? u"True" : u"False"; }

// The first buffer the engine offers for a certificate's PEM text.
constexpr int32_t kFirstPemBufferSize = 13828;

// Copies at most MaxLen characters and then writes a terminator, so Dest must hold MaxLen + 1
// characters; a longer UID is cut.
void CopyUID(const String& UID, char16_t* Dest, int32_t MaxLen) {
  const size_t n = std::min(UID.size(), static_cast<size_t>(MaxLen));
  std::memcpy(Dest, UID.data(), n * sizeof(char16_t));
  Dest[n] = 0;
}

// The value behind Label up to the next CR LF (or the end); false when absent.
bool IdentField(const String& Text, std::u16string_view Label, String& Value) {
  // The first occurrence of the label anywhere in Text counts, not only one at a line start; in
  // CERT_ISSUER:X followed by CR LF, the label CERT_ISSUER: gives X.
  const size_t p = Text.find(Label);
  if (p == String::npos) return false;
  const size_t from = p + Label.size();
  const size_t end = Text.find(u"\r\n", from);
  Value = Text.substr(from, end == String::npos ? String::npos : end - from);
  return true;
}

}  // namespace

// ---- the identifier record ------------------------------------------------------------

void TCryptoAPI20Engine::InitPubKeyIdent(TPubKeyIdentifiers& P, bool aVerifyCert, int32_t aVerifyCertFlags) {
  SendCryptDebugText(Format(u"InitPubKeyIdent - Start: aVerifyCert=%s, aVerifyCertFlags=%d",
                            {BoolText(aVerifyCert), aVerifyCertFlags}));
  // Every field starts from its default, so nothing from an earlier call survives in a reused
  // record.
  P = TPubKeyIdentifiers();
  P.aUIDLocation = GetLocationOID(GetParamValue(21));

  String container = GetParamValue(22);
  P.aLUMKey = UpperCaseText(container) == u"LUM_CN";
  // A DISK: value keeps its text and only has its root macro expanded; any other value is mapped
  // through GetLocationOID.
  if (StartsWith(UpperCaseText(container), u"DISK:"))
    container = ExpandRootMacro(container);
  else
    container = GetLocationOID(container);
  // Values of one or two characters are uppercased.
  if (container.size() < 3) container = UpperCaseText(container);
  P.aIteratorLocation = 0;
  // A name ending in _UN (matched case-sensitively) asks for an iterated container: the suffix is
  // cut and the rest mapped again, so MYKEY_UN becomes GetLocationOID of MYKEY with
  // aIteratorLocation 1. Names starting with FIXED_NAME: keep the suffix.
  if (container.size() >= 4 && container.compare(container.size() - 3, 3, u"_UN") == 0 &&
      !StartsWith(UpperCaseText(container), u"FIXED_NAME:")) {
    P.aIteratorLocation = 1;
    container = GetLocationOID(container.substr(0, container.size() - 3));
  }
  P.aContainerNameLocation = container;

  P.aCACertificate = ExpandZivadRoot(GetParamValue(3));
  P.aCurrentUserCertificate = ExpandZivadRoot(platform::Trim(GetParamValue(2)));
  P.aAbonentCertPath = ExpandZivadRoot(GetParamValue(4));

  P.aVerifyCert = aVerifyCert;
  // Only the text NO, in any case and with blanks trimmed, turns the check on signing off; an
  // empty parameter leaves it on.
  P.aVerifyCertOnSign = UpperCaseText(platform::Trim(GetParamValue(35))) != u"NO";
  P.aRemoveBadCertFromStore = false;
  P.CashVerifyContext = UpperCaseText(GetParamValue(28)) == u"VERIFY_CONTEXT";
  P.UseHardwareDigest = StrToIntDef(GetParamValue(33), 0);
  P.fCheckKeyPeriod = StrToIntDef(GetParamValue(52), 0);
  P.fVerifySigningTime = StrToIntDef(GetParamValue(53), 0);

  // Zero or negative flags take the CRL settings from parameter 23; positive flags replace them
  // entirely.
  if (aVerifyCertFlags <= 0) {
    P.aVerifyCertIgnoreUntrustedRoot = P.aCRLVerifyComplete = P.aCRLVerifyTimeValid = false;
    const String crlText = GetParamValue(23);
    TStringList items;
    // An empty parameter names no folder at all.
    if (!crlText.empty()) DecodeUIDsList(crlText.c_str(), &items);
    const auto folder = [](const String& Item) { return AddPathDelimiter(ExpandZivadRoot(Item)); };
    P.aCRLPath.clear();
    P.aCRLVerifyChain = P.aCRLVerifyDir = false;
    // One item: USE_URL or CHAIN_CHECK (exact case) asks for chain checking, anything else is a
    // CRL folder. Two items: one keyword plus a folder turns on both, the other item becoming
    // aCRLPath with a trailing delimiter; without a keyword both stay off. No items or more than
    // two leave every CRL check off.
    if (items.Count() == 1) {
      const String item = items.Strings(0);
      if (item == u"USE_URL" || item == u"CHAIN_CHECK") {
        P.aCRLVerifyChain = true;
      } else {
        P.aCRLPath = folder(item);
        P.aCRLVerifyDir = true;
      }
    } else if (items.Count() == 2) {
      int32_t k = items.IndexOf(u"USE_URL");
      if (k < 0) k = items.IndexOf(u"CHAIN_CHECK");
      if (k >= 0) {
        P.aCRLPath = folder(items.Strings(1 - k));
        P.aCRLVerifyChain = P.aCRLVerifyDir = true;
      }
    }
  } else {
    P.aCRLPath.clear();
    // Positive flags force verification on even when aVerifyCert is false; bit 2 sets chain
    // checking, bit 4 complete checking, bit 8 time validity, so flags 10 give chain and time
    // checks but not complete. Bit 1 is not read, and no CRL folder is used.
    P.aVerifyCert = P.aVerifyCertOnSign = P.aVerifyCertIgnoreUntrustedRoot = true;
    P.aCRLVerifyChain = (aVerifyCertFlags & 2) != 0;
    P.aCRLVerifyDir = false;
    P.aCRLVerifyComplete = (aVerifyCertFlags & 4) != 0;
    P.aCRLVerifyTimeValid = (aVerifyCertFlags & 8) != 0;
  }
  SendCryptDebugText(Format(u"InitPubKeyIdent - Finish: aUIDLocation=%s, aContainerNameLocation=%s, aVerifyCert=%s, "
                            u"aVerifyCertOnSign=%s, fCheckKeyPeriod=%d, fVerifySigningTime=%d",
                            {P.aUIDLocation, P.aContainerNameLocation, BoolText(P.aVerifyCert),
                             BoolText(P.aVerifyCertOnSign), P.fCheckKeyPeriod, P.fVerifySigningTime}));
}

// ---- engine operations ----------------------------------------------------------------

int32_t TCryptoAPI20Engine::GetUIDByCertIdent(const char16_t* CertIdent, char16_t* UID) {
  return Guard("GetUIDByCertIdent", [&]() -> int32_t {
    if (!CertIdent || !*CertIdent || !UID) return kErrBadParams;
    const String text(CertIdent);
    // The identifier must begin with this exact header line, and each of the three fields must be
    // present and non-empty.
    if (!StartsWith(text, u"SSL CERTIFICATE IDENTIFICATOR:\r\n")) return kErrBadParams;
    String subject, issuer, serial;
    if (!IdentField(text, u"CERT_SUBJECT:", subject) || subject.empty()) return kErrBadParams;
    if (!IdentField(text, u"CERT_ISSUER:", issuer) || issuer.empty()) return kErrBadParams;
    if (!IdentField(text, u"CERT_SERIALNUMBER:", serial) || serial.empty()) return kErrBadParams;
    // Dashes are dropped and letters uppercased, so 0a-1b becomes 0A1B.
    serial.erase(std::remove(serial.begin(), serial.end(), u'-'), serial.end());
    serial = UpperCaseText(serial);

    String location = UpperCaseText(GetParamValue(21));
    // An empty location means CN. SN takes the normalized serial; any other location looks for
    // LOCATION= in the subject and takes the text up to the next comma unchanged, so location CN
    // and subject CN=ab12,O=x give ab12.
    if (location.empty()) location = u"CN";
    String uid;
    if (location == u"SN") {
      uid = serial;
    } else {
      const String key = location + u"=";
      const size_t p = subject.find(key);
      if (p != String::npos) {
        const size_t from = p + key.size();
        const size_t comma = subject.find(u',', from);
        uid = subject.substr(from, comma == String::npos ? String::npos : comma - from);
      }
    }
    if (!uid.empty()) {
      CopyUID(uid, UID, GetMaxUIDLength());
      return 0;
    }
    // Only when the subject gave nothing is the wrapper asked to find the UID by serial number.
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    r = w->GetUIDBySN(pki, serial, uid);
    if (r != 0) return r;
    CopyUID(uid, UID, GetMaxUIDLength());
    return 0;
  });
}

int32_t TCryptoAPI20Engine::GetCertificateByUID(const char16_t* UID, AnsiString& Cert) {
  return Guard("GetCertificateByUID", [&]() -> int32_t {
    // Cleared first, so every failure returns with Cert empty.
    Cert.clear();
    if (!UID) return kErrBadUID;
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    std::vector<char> buf(kFirstPemBufferSize, 0);
    int32_t size = kFirstPemBufferSize;
    r = w->GetCertificateByUID(UID, pki, buf.data(), size);
    // The wrapper reports the needed size in size; one retry uses a buffer one byte larger, e.g.
    // 20000 reported gives 20001 bytes, and that second result is final.
    if (r == kErrBufferTooSmall) {
      buf.assign(static_cast<size_t>(size) + 1, 0);
      size = static_cast<int32_t>(buf.size());
      r = w->GetCertificateByUID(UID, pki, buf.data(), size);
    }
    if (r != 0) return r;
    // The text ends at its NUL, as a C string.
    Cert.assign(buf.data(), ::strnlen(buf.data(), static_cast<size_t>(size)));
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportOpenKey(int32_t, const void* aParamData, void* aData, int32_t& aDataSize) {
  return Guard("ExportOpenKey", [&]() -> int32_t {
    AnsiString pem;
    // aParamData is taken as the UID text itself; the PEM bytes go out through MoveToOutBuffer.
    const int32_t r = GetCertificateByUID(static_cast<const char16_t*>(aParamData), pem);
    if (r != 0) return r;
    return MoveToOutBuffer(5, pem.data(), static_cast<int32_t>(pem.size()), aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportUIDByFile(const void* aParamData, int32_t aParamDataSize, int32_t, void* aData,
                                            int32_t& aDataSize) {
  return Guard("ExportUIDByFile", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return kErrNullOrBadLength;
    // The UTF-16 name within aParamDataSize bytes; a NUL among them ends it.
    const String name = ParamText16(aParamData, aParamDataSize);
    String uid;
    const int32_t r =
        TCryptoAPI20_DLL::GetUIDFromCertFile(ExpandZivadRoot(name), GetLocationOID(GetParamValue(21)), uid);
    if (r != 0) return r;
    // Bytes, as every caller's buffer is counted: the UID and its terminator.
    const int32_t need = static_cast<int32_t>((uid.size() + 1) * sizeof(char16_t));
    // A null buffer is a size query and only the needed size comes back; a short buffer also gets
    // the needed size, with kErrNullOrBadLength and nothing copied.
    if (!aData) {
      aDataSize = need;
      return 0;
    }
    if (aDataSize < need) {
      aDataSize = need;
      return kErrNullOrBadLength;
    }
    std::memcpy(aData, uid.c_str(), static_cast<size_t>(need));
    aDataSize = need;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ImportSelfCertificate(int32_t, const void* aData, int32_t aDataSize) {
  return Guard("ImportSelfCertificate", [&]() -> int32_t {
    if (!aData || aDataSize <= 0) return kErrNullOrBadLength;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    TCryptoAPI20_DLL* w = nullptr;
    const int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    // The raw bytes go to the wrapper unchanged, and its result is the call's result.
    return w->LoadSelfCertificate(pki, aData, aDataSize);
  });
}

int32_t OwnCertificateUID(TCryptoAPI20Engine& Engine, String& UID) {
  // UID is emptied first so any failure leaves it empty; on success the wrapper fills it using the
  // record built with certificate checks on.
  UID.clear();
  TPubKeyIdentifiers pki;
  Engine.InitPubKeyIdent(pki, true, 0);
  TCryptoAPI20_DLL* w = nullptr;
  const int32_t r = Engine.GetCryptoAPI(true, w, false);
  if (r != 0) return r;
  if (!w) return kErrNotLoaded;
  return w->GetCurrentCertName(pki, UID, w->LastReq, w->LastLoad, false);
}

}  // namespace korvel::signcore

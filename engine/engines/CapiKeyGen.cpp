// Key generation of the engine: the key-generation parameters read from the engine's
// parameters, the generation of a new key with its request written to the request file, and
// the export of a certificate's key-generation parameter lines.
#include <climits>
#include <cstring>
#include <string>

#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace w = wincrypt;

// ---- the key-generation parameters ------------------------------------------------------

int32_t TCryptoAPI20Engine::ReadKeyGenParameters(TKeyGenParameters& P, bool IgnoreBadKeyLength) {
  // Starts from defaults and fills every field before any check, so P is complete even when an
  // error comes back.
  P = TKeyGenParameters{};
  int32_t keyLength = 0;
  // Text that is no integer leaves KeyLength at its default; the error for it comes only at the
  // end, and only when IgnoreBadKeyLength is false.
  const bool keyOk = TryStrToInt32(platform::Trim(GetParamValue(10)), keyLength);
  if (keyOk) P.KeyLength = static_cast<uint32_t>(keyLength);
  P.CN = GetParamValue(11);
  P.C = GetParamValue(17);
  P.L = GetParamValue(15);
  P.S = GetParamValue(16);
  P.O = GetParamValue(13);
  P.OU = GetParamValue(14);
  P.E = GetParamValue(12);
  P.T = GetParamValue(29);
  P.OGRN = GetParamValue(30);
  P.SNILS = GetParamValue(31);
  P.INN = GetParamValue(32);
  P.INNLE = GetParamValue(49);
  P.OGRNIP = GetParamValue(34);
  P.AltNames = platform::Trim(GetParamValue(50));
  P.ST = GetParamValue(36);
  P.FIO = GetParamValue(37);
  P.SurName = GetParamValue(38);
  P.GivenName = GetParamValue(43);
  // The two validity texts cross: 40 is the key's, 39 the request's.
  P.PKPeriod = GetParamValue(40);
  P.PPKPeriod = GetParamValue(39);
  P.BKart = GetParamValue(41);
  P.aEnrollCertType = GetParamValue(42);
  AnsiString oid;
  GetRequestSignAlgOID(oid);
  P.RequestType = Utf8ToString(oid);
  const String period = platform::Trim(GetParamValue(20));
  bool periodOk = true;
  // An empty period means 365; text that is no integer leaves its error for the end.
  if (period.empty()) P.Period = 365;
  else periodOk = TryStrToInt32(period, P.Period);
  AnsiString oids;
  TranslateOIDList(GetParamValue(24), oids);
  P.aKeyUsageOIDs = Utf8ToString(oids);
  TranslateOIDList(GetParamValue(51), oids);
  P.aRSAKeyUsageOIDs = Utf8ToString(oids);
  P.aSecretKeyUsages = platform::Trim(GetParamValue(25));
  P.aSMIMECapabilities = platform::Trim(GetParamValue(44));
  P.aCertificateTemplate = platform::Trim(GetParamValue(46));
  const String exportable = UpperCaseText(platform::Trim(GetParamValue(27)));
  // After trimming and uppercasing, TRUE, YES or ДА are accepted; anything else, empty included,
  // means not exportable.
  P.MakeExportableKey = exportable == u"TRUE" || exportable == u"YES" || exportable == u"ДА";
  // Empty or non-numeric text gives 0.
  if (!TryStrToInt32(platform::Trim(GetParamValue(33)), P.UseHardwareDigest)) P.UseHardwareDigest = 0;
  P.TokenID = StringToUtf8(platform::Trim(GetParamValue(45)));
  P.aCertPolicies = platform::Trim(GetParamValue(47));
  P.aSignTool = platform::Trim(GetParamValue(48));
  // When both values are bad, the key-length error wins.
  if (!keyOk && !IgnoreBadKeyLength) return kErrBadKeyLength;
  if (!periodOk) return kErrBadExpirePeriod;
  return 0;
}

int32_t TCryptoAPI20Engine::GenerateNewKeyInternal(AnsiString& Request, AnsiString& TokenID) {
  try {
    if (GetParamValue(21).empty()) return kErrNoUIDLocation;
    // The wrapper the engine's other handlers share (with certificate checks), so the
    // thread flag of Import 16 decides whether the key goes into a token by worker threads.
    TCryptoAPI20_DLL* w = nullptr;
    int32_t r = GetCryptoAPI(true, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    // Checked after the wrapper is fetched, so a load failure is reported before a missing
    // parameter 11.
    if (platform::Trim(GetParamValue(11)).empty()) return kErrNoNewKeyUID;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, false, 0);
    TKeyGenParameters P;
    r = ReadKeyGenParameters(P, false);
    if (r != 0) return r;
    // The pointer into pki's string stays valid because pki lives until the function returns.
    const char16_t* location = pki.aContainerNameLocation.c_str();
    int32_t serial = w->GetFreeContainerNameIteratorInThread(P, location);
    String trace = u"Generate New Key: \n\r1: " + GetParamValue(0);
    // Lines are labelled one above the parameter index: parameter 0 is 1, parameter 25 is 26.
    for (int32_t i = 1; i <= 25; ++i) trace += u"\n\r" + S(std::to_string(i + 1)) + u": " + GetParamValue(i);
    SendCryptDebugText(trace);
    const bool noRetry = StartsWithKeyword(pki.aContainerNameLocation, u"LUM_NAME");
    while (true) {
      r = w->GenerateNewKeys(P, serial, Request, location, pki.aIteratorLocation);
      // A container that already exists (NTE_EXISTS) is retried with the next iterator, e.g. 3
      // then 4, unless the name starts with LUM_NAME; stopping at INT32_MAX - 1 keeps ++serial
      // from overflowing. Any other result ends the loop.
      if (static_cast<uint32_t>(r) != wincrypt::NTE_EXISTS || noRetry || serial >= INT32_MAX - 1) break;
      ++serial;
      SendCryptDebugText(u"Generate New Key: iterator " + S(std::to_string(serial)));
    }
    // TokenID is passed back whether or not generation succeeded.
    TokenID = P.TokenID;
    return r;
  } catch (...) {
    RecordException("GenerateNewKeyInternal");
    return kErrFailed;
  }
}

int32_t TCryptoAPI20Engine::GenerateNewSEK() {
  return Guard("GenerateNewSEK", [&]() -> int32_t {
    AnsiString request, token;
    const int32_t r = GenerateNewKeyInternal(request, token);
    if (r != 0) return r;
    const String file = ExpandZivadRoot(GetParamValue(18));
    // The request is written to the file of parameter 18 only after generation succeeded; a failed
    // write gives kErrCertWrite.
    if (!WriteBufferToFile(file.c_str(), request.data(), request.size())) return kErrCertWrite;
    return 0;
  });
}

// Same path as GenerateNewSEK, request file included.
int32_t TCryptoAPI20Engine::GenerateNewSSK() { return GenerateNewSEK(); }

int32_t TCryptoAPI20Engine::IncludePublicEncodeKey(const char16_t* aFileName) { return IncludePublicKey(aFileName); }

int32_t TCryptoAPI20Engine::ExportKeyGenParams(int32_t, const void* aParamData, int32_t aParamDataSize, int32_t,
                                               void* aData, int32_t& aDataSize) {
  return Guard("ExportKeyGenParams", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return kErrBadParams;
    TCryptoAPI20_DLL* w = nullptr;
    // false picks the pooled wrapper made without certificate checks, a different pool entry from
    // the one handlers passing true get.
    int32_t r = GetCryptoAPI(false, w, false);
    if (r != 0) return r;
    if (!w) return kErrNotLoaded;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, false, 0);
    // A null buffer is a size query that reports 2048 without asking the wrapper; aParamData must
    // still be given.
    if (!aData) {
      aDataSize = 2048;
      return 0;
    }
    AnsiString info;
    r = w->GetCertKeyGenParams(aParamData, aParamDataSize, FParamNames, pki, info);
    if (r != 0) return r;
    const int32_t length = static_cast<int32_t>(info.size());
    // The buffer must hold one byte beyond the text, but the copy writes no terminator and
    // aDataSize returns the length without it.
    if (aDataSize < length + 1) {
      aDataSize = length + 1;
      return kErrBadParams;
    }
    std::memcpy(aData, info.data(), info.size());
    aDataSize = length;
    return 0;
  });
}

}  // namespace korvel::signcore

// CMS signatures of the CryptoAPI engine: detached (SignData, ExportObject 61), attached in
// place (AddSign, ExportObject 61 with its attach flag) and two-phase (ExportObject 65, then
// 66), the algorithm OIDs of the engine parameters, and the engine's signed-data file.
#include "engine/engines/CapiSign.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiErrors.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/binding/capi_cert.h"
#include "engine/binding/capi_lib.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

constexpr char kSigningTimeOID[] = "1.2.840.113549.1.9.5";
constexpr char kSubjectAttrOID[] = "1.3.6.1.4.1.6801.2.8";
constexpr char kDeviceAttrOID[] = "2.5.4.5";

// Frees a certificate context on every way out.
struct TCertHolder {
  PCCERT_CONTEXT Cert = nullptr;
  ~TCertHolder() {
    if (Cert && FCertFreeCertificateContext) FCertFreeCertificateContext(Cert);
  }
};

struct TMsgHolder {
  HCRYPTMSG Msg = nullptr;
  ~TMsgHolder() {
    if (Msg && FCryptMsgClose) FCryptMsgClose(Msg);
  }
};

struct THashHolder {
  HCRYPTHASH Hash = 0;
  ~THashHolder() {
    if (Hash && FCryptDestroyHash) FCryptDestroyHash(Hash);
  }
};

// Gives one operation's key reference back on every way out (the result decides whether
// the request time is stamped).
struct TSignParamRelease {
  TCryptoAPI20_DLL& W;
  TSignCertParam& Param;
  bool Loaded;
  int32_t& Result;
  ~TSignParamRelease() { W.ReleaseSignParam(Param, Loaded, Result == 0); }
};

// An encoding under the size query, into Block.
int32_t EncodeToBlock(LPCSTR StructType, const void* Info, std::vector<BYTE>& Block) {
  DWORD len = 0;
  int32_t r = EncodeExtension(nullptr, len, StructType, Info);
  if (r != 0) return r;
  Block.assign(len, 0);
  r = EncodeExtension(Block.data(), len, StructType, Info);
  if (r == 0) Block.resize(len);
  return r;
}

// The current UTC time as a FILETIME (100 ns units since 1601).
FILETIME UtcFileTimeNow() {
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const uint64_t ticks = static_cast<uint64_t>(since1970 / 100) + 116444736000000000ULL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// The signing-time attribute's value.
int32_t EncodeSigningTime(std::vector<BYTE>& Value) {
  const FILETIME now = UtcFileTimeNow();
  return EncodeToBlock(kSigningTimeOID, &now, Value);
}

LPCSTR NumberedType(uintptr_t Type) { return reinterpret_cast<LPCSTR>(Type); }

// CryptSignMessage with its second (real) call on the wrapper's worker thread when the
// wrapper moves long calls there; LastError is that call's failure code.
bool CryptSignMessageInThread(TCryptoAPI20_DLL& W, CRYPT_SIGN_MESSAGE_PARA& Para, bool Detached, const BYTE* Data,
                              DWORD DataLen, BYTE* Out, DWORD& OutLen, int32_t& LastError, const String& Context) {
  BOOL ok = 0;
  LastError = 0;
  W.RunWorker([&] {
    const BYTE* parts[1] = {Data};
    DWORD lens[1] = {DataLen};
    ok = FCryptSignMessage(&Para, Detached ? 1 : 0, 1, parts, lens, Out, &OutLen);
    if (!ok) LastError = RecordCapiError(Context, kErrCapiZeroError);
  });
  return ok != 0;
}

// The signing parameters both forms share: encoding, signer, hash, one message certificate
// (the signer's) or none, hardware digest flag.
void FillSignPara(CRYPT_SIGN_MESSAGE_PARA& Para, PCCERT_CONTEXT& SignCert, char* HashOID, bool IncCertInSign,
                  int32_t UseHardwareDigest) {
  std::memset(&Para, 0, sizeof(Para));
  Para.cbSize = sizeof(CRYPT_SIGN_MESSAGE_PARA);
  Para.dwMsgEncodingType = w::ENCODING_TYPE;
  Para.pSigningCert = SignCert;
  Para.HashAlgorithm.pszObjId = HashOID;
  if (IncCertInSign) {
    Para.cMsgCert = 1;
    Para.rgpMsgCert = &SignCert;
  }
  Para.dwFlags = UseHardwareDigest != 0 ? 0x800 : 0;
}

}  // namespace

// ---- algorithm OIDs -----------------------------------------------------------------------

void ResolveAlgorithmOID(const TStringPairList& Cache, const String& Name, AnsiString& OID) {
  OID = StringToUtf8(Name);
  if (!Name.empty() && Name.back() == u')') {
    const size_t open = Name.rfind(u'(', Name.size() - 1);
    if (open != String::npos) {
      OID = StringToUtf8(Name.substr(open + 1, Name.size() - open - 2));
      return;
    }
  }
  if (Cache.Count() > 0) {
    const int32_t i = Cache.FindByTarget(Name);
    if (i >= 0) OID = StringToUtf8(Cache.GetSource(i));
  }
}

namespace {

// The two algorithm name caches of the library (hash: group 1, encryption: group 2) and
// the lock they are filled under.
std::mutex& OidCacheLock() {
  static std::mutex m;
  return m;
}
TStringPairList& AlgorithmNameCache(int32_t Group) {
  static TStringPairList hash, encrypt;
  return Group == 1 ? hash : encrypt;
}

}  // namespace

void TCryptoAPI20Engine::FillAlgorithmNameCache(int32_t Group, TStringPairList& Cache) {
  std::lock_guard<std::mutex> lock(OidCacheLock());
  if (Cache.Count() > 0) return;
  try {
    TCryptoAPI20_DLL* wr = nullptr;
    if (GetCryptoAPI(false, wr, true) != 0 || !wr) return;
    if (!wr->IsLibraryLoaded() || !wr->IsAddLibraryLoaded() || !wr->IsAllFunctionInited() ||
        !wr->IsProviderLoaded())
      return;
    if (FillOIDInfoList(static_cast<DWORD>(Group), Cache, false, nullptr) != 0) Cache.Clear();
  } catch (...) {
    Cache.Clear();
  }
}

void TCryptoAPI20Engine::GetHashAlgorithmOID(AnsiString& OID) {
  const String value = GetParamValue(5);
  if (value == u"GOST_R3411") OID = "1.2.643.2.2.9";
  else if (value == u"SHA1") OID = "1.3.14.3.2.26";
  else if (value == u"MD2") OID = "1.2.840.113549.2.2";
  else if (value == u"MD5") OID = "1.2.840.113549.2.5";
  else {
    TStringPairList& cache = AlgorithmNameCache(1);
    FillAlgorithmNameCache(1, cache);
    std::lock_guard<std::mutex> lock(OidCacheLock());
    ResolveAlgorithmOID(cache, value, OID);
  }
}

void TCryptoAPI20Engine::GetEncryptAlgorithmOID(AnsiString& OID) {
  const String value = GetParamValue(6);
  if (value == u"GOST_28147") OID = "1.2.643.2.2.21";
  else if (value == u"RC2CBC") OID = "1.2.840.113549.3.2";
  else if (value == u"RC4") OID = "1.2.840.113549.3.4";
  else if (value == u"DESCBC") OID = "1.3.14.3.2.7";
  else {
    TStringPairList& cache = AlgorithmNameCache(2);
    FillAlgorithmNameCache(2, cache);
    std::lock_guard<std::mutex> lock(OidCacheLock());
    ResolveAlgorithmOID(cache, value, OID);
  }
}

// ---- message parameters ---------------------------------------------------------------------

int32_t GetMsgParam(HCRYPTMSG hMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, int32_t& Size) {
  DWORD needed = 0;
  if (!FCryptMsgGetParam(hMsg, dwParamType, dwIndex, nullptr, &needed))
    return RecordCapiError(Format(u"GetMsgParam - CryptMsgGetParam %d[%d] len", {dwParamType, dwIndex}), kErrCapiZeroError);
  if (!pvData) {
    Size = static_cast<int32_t>(needed);
    return 0;
  }
  if (Size < 0 || static_cast<DWORD>(Size) < needed) {
    Size = static_cast<int32_t>(needed);
    return kErrBufferTooSmall;
  }
  DWORD len = static_cast<DWORD>(Size);
  if (!FCryptMsgGetParam(hMsg, dwParamType, dwIndex, pvData, &len))
    return RecordCapiError(Format(u"GetMsgParam - CryptMsgGetParam %d[%d]", {dwParamType, dwIndex}), kErrCapiZeroError);
  Size = static_cast<int32_t>(len);
  return 0;
}

// ---- detached signature -------------------------------------------------------------------

namespace {

int32_t SignMessage(TCryptoAPI20_DLL& W, const void* aBuffer, int32_t aBufSize, void* aSign, int32_t& aSignSize,
                    const TPubKeyIdentifiers& Ident, const AnsiString& aHashAlgorithm, bool IncCertInSign,
                    TSignCertParam& SignParam, DWORD cAuthAttr, PCRYPT_ATTRIBUTE rgAuthAttr, DWORD cUnauthAttr,
                    PCRYPT_ATTRIBUTE rgUnauthAttr) {
  SendCryptDebugText(u"SignMessage - PrepareParam");
  AnsiString hashOid = aHashAlgorithm;
  PCCERT_CONTEXT signCert = SignParam.aSignCert;
  CRYPT_SIGN_MESSAGE_PARA para;
  FillSignPara(para, signCert, hashOid.data(), IncCertInSign, Ident.UseHardwareDigest);
  para.cAuthAttr = cAuthAttr;
  para.rgAuthAttr = rgAuthAttr;
  para.cUnauthAttr = cUnauthAttr;
  para.rgUnauthAttr = rgUnauthAttr;

  SendCryptDebugText(u"SignMessage - PrepareSign");
  const BYTE* parts[1] = {static_cast<const BYTE*>(aBuffer)};
  DWORD lens[1] = {static_cast<DWORD>(aBufSize)};
  DWORD needed = 0;
  if (!FCryptSignMessage(&para, 1, 1, parts, lens, nullptr, &needed))
    return RecordCapiError(u"SignMessage - CryptSignMessage (len)", kErrCapiZeroError);
  if (aSignSize < 0 || static_cast<DWORD>(aSignSize) < needed) {
    aSignSize = static_cast<int32_t>(needed);
    return kErrBufferTooSmall;
  }
  std::vector<BYTE> work(needed);
  DWORD len = needed;
  SendCryptDebugText(u"Sign");
  int32_t lastError = 0;
  if (!CryptSignMessageInThread(W, para, true, static_cast<const BYTE*>(aBuffer), static_cast<DWORD>(aBufSize),
                                work.data(), len, lastError, u"SignMessage - CryptSignMessage"))
    return lastError;
  aSignSize = static_cast<int32_t>(len);
  std::memcpy(aSign, work.data(), len);
  return 0;
}

// Whether the template's signer (issuer and serial) is the certificate Cert.
bool SignerIsCert(const CMSG_CMS_SIGNER_INFO& Signer, PCCERT_CONTEXT Cert) {
  if (Signer.SignerId.dwIdChoice != w::CERT_ID_ISSUER_SERIAL_NUMBER) return false;
  CERT_INFO id{};
  id.Issuer = Signer.SignerId.IssuerSerialNumber.Issuer;
  id.SerialNumber = Signer.SignerId.IssuerSerialNumber.SerialNumber;
  return FCertCompareCertificate(w::ENCODING_TYPE, &id, Cert->pCertInfo) != 0;
}

int32_t IPkcs7Complete(HCRYPTMSG hMsg, CMSG_CMS_SIGNER_INFO& Signer, void* aSign, int32_t& aSignSize,
                       bool IncCertInSign, TSignCertParam& SignParam, DWORD cUnauthAttr,
                       PCRYPT_ATTRIBUTE rgUnauthAttr) {
  const char* encAlg = Signer.HashEncryptionAlgorithm.pszObjId ? Signer.HashEncryptionAlgorithm.pszObjId : "";
  if (std::strcmp(encAlg, kNoSignatureOID) != 0) {
    SendCryptDebugText(Format(u"IPkcs7Complete - HashEncryptionAlgorithm %s is not OID_PKIX_NO_SIGNATURE(%s)",
                              {Utf8ToString(encAlg), Utf8ToString(kNoSignatureOID)}));
    return kErrBadSignBlock;
  }
  // The placeholder must be the loaded key's certificate: a template made for another signer
  // would carry a signature that its signer identifier does not belong to.
  if (!SignerIsCert(Signer, SignParam.aSignCert)) {
    SendCryptDebugText(u"IPkcs7Complete - the template's signer is not the certificate of the key");
    return kErrBadSignBlock;
  }
  Signer.HashEncryptionAlgorithm = SignParam.aSignCert->pCertInfo->SubjectPublicKeyInfo.Algorithm;
  Signer.UnauthAttrs.cAttr = cUnauthAttr;
  Signer.UnauthAttrs.rgAttr = rgUnauthAttr;

  const char* hashOid = Signer.HashAlgorithm.pszObjId ? Signer.HashAlgorithm.pszObjId : "";
  PCCRYPT_OID_INFO info = FCryptFindOIDInfo(w::CRYPT_OID_INFO_OID_KEY, const_cast<char*>(hashOid),
                                            w::CRYPT_HASH_ALG_OID_GROUP_ID);
  if (!info) {
    SendCryptDebugText(Format(u"IPkcs7Complete - HashAlgorithm OID=%s not found", {Utf8ToString(hashOid)}));
    return kErrUnknownOID;
  }
  THashHolder hash;
  if (!FCryptCreateHash(SignParam.aSignProv.hProv, info->Algid, 0, 0, &hash.Hash))
    return RecordCapiError(u"IPkcs7Complete - FCryptCreateHash", kErrCapiZeroError);
  DWORD hashSize = 0, sizeLen = sizeof(hashSize);
  if (!FCryptGetHashParam(hash.Hash, w::HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &sizeLen, 0))
    return RecordCapiError(u"IPkcs7Complete - FCryptGetHashParam HP_HASHSIZE", kErrCapiZeroError);
  if (Signer.EncryptedHash.cbData != hashSize) {
    SendCryptDebugText(Format(u"IPkcs7Complete - Message hash size %d is not as required %d",
                              {Signer.EncryptedHash.cbData, hashSize}));
    return kErrBadSignBlock;
  }
  if (!FCryptSetHashParam(hash.Hash, w::HP_HASHVAL, Signer.EncryptedHash.pbData, 0))
    return RecordCapiError(u"IPkcs7Complete - FCryptSetHashParam HP_HASHVAL", kErrCapiZeroError);
  DWORD sigLen = 0;
  if (!FCryptSignHashW(hash.Hash, SignParam.aSignProv.dwKeySpec, nullptr, 0, nullptr, &sigLen))
    return RecordCapiError(u"IPkcs7Complete - FCryptSignHash (len)", kErrCapiZeroError);
  std::vector<BYTE> signature(sigLen);
  if (!FCryptSignHashW(hash.Hash, SignParam.aSignProv.dwKeySpec, nullptr, 0, signature.data(), &sigLen))
    return RecordCapiError(u"IPkcs7Complete - FCryptSignHash", kErrCapiZeroError);
  signature.resize(sigLen);
  // CryptoAPI gives the signature least significant byte first; the message holds it the
  // other way round.
  ReverseBytes(signature.data(), static_cast<int64_t>(signature.size()));
  Signer.EncryptedHash.cbData = sigLen;
  Signer.EncryptedHash.pbData = signature.data();

  DWORD index = 0;
  if (!FCryptMsgControl(hMsg, 0, w::CMSG_CTRL_DEL_SIGNER, &index))
    return RecordCapiError(u"IPkcs7Complete - FCryptMsgControl CMSG_CTRL_DEL_SIGNER", kErrCapiZeroError);
  if (!FCryptMsgControl(hMsg, 0, w::CMSG_CTRL_ADD_CMS_SIGNER_INFO, &Signer))
    return RecordCapiError(u"IPkcs7Complete - FCryptMsgControl CMSG_CTRL_ADD_CMS_SIGNER_INFO", kErrCapiZeroError);
  if (IncCertInSign) {
    CERT_BLOB blob{SignParam.aSignCert->cbCertEncoded, SignParam.aSignCert->pbCertEncoded};
    if (!FCryptMsgControl(hMsg, 0, w::CMSG_CTRL_ADD_CERT, &blob))
      return RecordCapiError(u"IPkcs7Complete - FCryptMsgControl CMSG_CTRL_ADD_CERT", kErrCapiZeroError);
  }
  return GetMsgParam(hMsg, w::CMSG_ENCODED_MESSAGE, 0, aSign, aSignSize);
}

int32_t Pkcs7Complete(const void* aBuffer, int32_t aBufSize, void* aSign, int32_t& aSignSize, bool IncCertInSign,
                      TSignCertParam& SignParam, DWORD cUnauthAttr, PCRYPT_ATTRIBUTE rgUnauthAttr) {
  TMsgHolder msg;
  msg.Msg = FCryptMsgOpenToDecode(w::ENCODING_TYPE, w::CMSG_DETACHED_FLAG, 0, SignParam.aSignProv.hProv, nullptr,
                                  nullptr);
  if (!msg.Msg) return RecordCapiError(u"Pkcs7Complete - FCryptMsgOpenToDecode", kErrCapiZeroError);
  if (!FCryptMsgUpdate(msg.Msg, static_cast<const BYTE*>(aBuffer), static_cast<DWORD>(aBufSize), 1))
    return RecordCapiError(u"Pkcs7Complete - FCryptMsgUpdate add sign", kErrCapiZeroError);
  DWORD len = 0;
  if (!FCryptMsgGetParam(msg.Msg, w::CMSG_CMS_SIGNER_INFO_PARAM, 0, nullptr, &len))
    return RecordCapiError(u"Pkcs7Complete - FCryptMsgGetParam CMSG_ENCODED_SIGNER len", kErrCapiZeroError);
  std::vector<uint64_t> block(len / sizeof(uint64_t) + 1, 0);
  if (!FCryptMsgGetParam(msg.Msg, w::CMSG_CMS_SIGNER_INFO_PARAM, 0, block.data(), &len))
    return RecordCapiError(u"Pkcs7Complete - FCryptMsgGetParam CMSG_ENCODED_SIGNER", kErrCapiZeroError);
  auto* signer = reinterpret_cast<CMSG_CMS_SIGNER_INFO*>(block.data());
  return IPkcs7Complete(msg.Msg, *signer, aSign, aSignSize, IncCertInSign, SignParam, cUnauthAttr, rgUnauthAttr);
}

}  // namespace

int32_t SignBuffer(TCryptoAPI20_DLL& W, const void* aBuffer, int32_t aBufSize, bool bIsPkcs7Template, void* aSign,
                   int32_t& aSignSize, const TPubKeyIdentifiers& Ident, const AnsiString& aHashAlgorithm,
                   int32_t InLastReq, int32_t InLastLoad, const AnsiString& TokenID, bool IncCertInSign,
                   bool bInstallCert) {
  if (aHashAlgorithm.empty()) return kErrBadHashAlgorithm;
  SendCryptDebugText(u"GetPublicKeyObjects");
  TCertHolder cert;
  int32_t result = W.GetPublicKeyObjects(Ident, String(), cert.Cert, Ident.aVerifyCertOnSign);
  if (result != 0) {
    // The own certificate read anew from its file; the look-up's error when that fails too.
    cert.Cert = nullptr;
    if (Ident.aCurrentUserCertificate.empty() ||
        TCryptoAPI20_DLL::LoadCertFile(Ident.aCurrentUserCertificate, cert.Cert) != 0) {
      cert.Cert = nullptr;
      return result;
    }
  }
  if (Ident.aVerifyCertOnSign) {
    result = W.VerifyCertIfNeededLocked(cert.Cert, Ident);
    if (result != 0) return result;
  }
  SendCryptDebugText(u"InitSignParam");
  TSignCertParam signParam;
  signParam.aSignCert = cert.Cert;
  bool loaded = false;
  result = W.InitSignParam(Ident, InLastReq, InLastLoad, bInstallCert, signParam, loaded, Ident.fCheckKeyPeriod > 0,
                           false, 0);
  if (result != 0) return result;
  {
    TSignParamRelease release{W, signParam, loaded, result};
  // With an empty token ID nothing is compared.
    int32_t tokenError = 0;
    AnsiString tokenId = TokenID;
    result = W.CheckSecretKeyDeviceID(signParam.aSignProv.hProv, W.ProviderName(), false, tokenError, tokenId,
                                      W.FSignDeviceName);
    if (result != 0) return result;
    if (Ident.UseHardwareDigest != 0) {
      result = W.CheckSignerKeyReader(signParam.aSignProv.hProv);
      if (result != 0) return result;
    }
    // The device the key lives on, as an unauthenticated attribute that the signer's
    // device can be read back from.
    std::vector<BYTE> deviceValue;
    CRYPT_ATTR_BLOB deviceBlob{};
    CRYPT_ATTRIBUTE deviceAttr{};
    DWORD unauthCount = 0;
    if (!signParam.aDeviceInfo.empty()) {
      CRYPT_DATA_BLOB octets{static_cast<DWORD>(signParam.aDeviceInfo.size()),
                             reinterpret_cast<BYTE*>(signParam.aDeviceInfo.data())};
      result = EncodeToBlock(NumberedType(w::X509_OCTET_STRING), &octets, deviceValue);
      if (result != 0) return result;
      deviceBlob = {static_cast<DWORD>(deviceValue.size()), deviceValue.data()};
      deviceAttr = {const_cast<char*>(kDeviceAttrOID), 1, &deviceBlob};
      unauthCount = 1;
    }
    SendCryptDebugText(u"PrepareSign");
    std::vector<BYTE> timeValue;
    result = EncodeSigningTime(timeValue);
    if (result != 0) return result;
    CRYPT_ATTR_BLOB timeBlob{static_cast<DWORD>(timeValue.size()), timeValue.data()};
    CRYPT_ATTRIBUTE timeAttr{const_cast<char*>(kSigningTimeOID), 1, &timeBlob};
    if (bIsPkcs7Template)
      result = Pkcs7Complete(aBuffer, aBufSize, aSign, aSignSize, IncCertInSign, signParam, unauthCount,
                             unauthCount ? &deviceAttr : nullptr);
    else
      result = SignMessage(W, aBuffer, aBufSize, aSign, aSignSize, Ident, aHashAlgorithm, IncCertInSign, signParam,
                           1, &timeAttr, unauthCount, unauthCount ? &deviceAttr : nullptr);
  }
  SendCryptDebugText(Format(u"Low Level Sign Finished! Result = %d\n\rSign Size: %d", {result, aSignSize}));
  return result;
}

// ---- attached signature ---------------------------------------------------------------------

int32_t AddSignInPlace(TCryptoAPI20_DLL& W, void* aBuffer, int32_t& aBufSize, int32_t aBufSizeTotal,
                       const TPubKeyIdentifiers& Ident, const AnsiString& aHashAlgorithm, int32_t InLastReq,
                       int32_t InLastLoad, bool IncCertInSign, bool bInstallCert, bool bShowInfo, int32_t aInfoType,
                       const void* aSource) {
  SendCryptDebugText(Format(u"AddSign - Start buffer for sign (%d)", {aBufSize}));
  if (aHashAlgorithm.empty()) return kErrBadHashAlgorithm;
  TCertHolder cert;
  int32_t result = W.GetPublicKeyObjects(Ident, String(), cert.Cert, Ident.aVerifyCertOnSign);
  if (result != 0) {
    cert.Cert = nullptr;
    return result;
  }
  PCCERT_CONTEXT Cert = cert.Cert;
  TPubKeyIdentifiers ident = Ident;
  // LUM keys name their container in the certificate when it carries such a name; without
  // one the common name stands in.
  String lumName;
  if (ident.aLUMKey && GetLUMContainerName(Cert->pCertInfo, lumName) == 0 && !lumName.empty())
    ident.aContainerNameLocation = u"LUM_NAME";
  if (StartsWithKeyword(ident.aContainerNameLocation, u"LUM_NAME")) {
    lumName.clear();
    if (GetLUMContainerName(Cert->pCertInfo, lumName) != 0 || lumName.empty())
      ident.aContainerNameLocation = u"2.5.4.3";
  }
  TSignCertParam signParam;
  signParam.aSignCert = Cert;
  bool loaded = false;
  result = W.InitSignParam(ident, InLastReq, InLastLoad, bInstallCert, signParam, loaded, ident.fCheckKeyPeriod > 0,
                           bShowInfo, aInfoType);
  if (result != 0) return result;
  TSignParamRelease release{W, signParam, loaded, result};
  if (ident.UseHardwareDigest != 0) {
    result = W.CheckSignerKeyReader(signParam.aSignProv.hProv);
    if (result != 0) return result;
  }
  // The hash OID in a field of 64 bytes: a longer OID is cut.
  char hashOid[64] = {};
  std::strncpy(hashOid, aHashAlgorithm.c_str(), sizeof(hashOid) - 1);
  PCCERT_CONTEXT signCert = Cert;
  CRYPT_SIGN_MESSAGE_PARA para;
  FillSignPara(para, signCert, hashOid, IncCertInSign, ident.UseHardwareDigest);
  std::vector<BYTE> timeValue;
  result = EncodeSigningTime(timeValue);
  if (result != 0) return result;
  CRYPT_ATTR_BLOB authBlobs[2] = {{static_cast<DWORD>(timeValue.size()), timeValue.data()},
                                  {Cert->pCertInfo->Subject.cbData, Cert->pCertInfo->Subject.pbData}};
  CRYPT_ATTRIBUTE authAttrs[2] = {{const_cast<char*>(kSigningTimeOID), 1, &authBlobs[0]},
                                  {const_cast<char*>(kSubjectAttrOID), 1, &authBlobs[1]}};
  para.cAuthAttr = W.ProviderType() == 25 ? 2 : 1;
  para.rgAuthAttr = authAttrs;

  const BYTE* data = static_cast<const BYTE*>(aSource ? aSource : aBuffer);
  const BYTE* parts[1] = {data};
  DWORD lens[1] = {static_cast<DWORD>(aBufSize)};
  DWORD needed = 0;
  if (!FCryptSignMessage(&para, 0, 1, parts, lens, nullptr, &needed)) {
    result = RecordCapiError(u"AddSign - CryptSignMessage (len)", kErrCapiZeroError);
    return result;
  }
  SendCryptDebugText(Format(u"AddSign - signed buffer size (%d)", {needed}));
  // The message is written once: straight into the caller's buffer when the data lies
  // elsewhere and the room holds the largest message; otherwise into a buffer of its own
  // (not cleared first: the library writes all of it), copied over the data afterwards.
  const bool direct = aSource && aBufSizeTotal >= 0 && static_cast<DWORD>(aBufSizeTotal) >= needed;
  std::unique_ptr<BYTE[]> work;
  BYTE* out = static_cast<BYTE*>(aBuffer);
  if (!direct) {
    work.reset(new BYTE[needed]);
    out = work.get();
  }
  DWORD len = needed;
  int32_t lastError = 0;
  if (!CryptSignMessageInThread(W, para, false, data, static_cast<DWORD>(aBufSize), out, len, lastError,
                                u"AddSign - CryptSignMessage")) {
    result = lastError;
    return result;
  }
  if (aBufSizeTotal >= 0 && static_cast<DWORD>(aBufSizeTotal) >= len) {
    SendCryptDebugText(Format(u"AddSign - buffer signed (%d)", {len}));
    if (!direct) std::memcpy(aBuffer, out, len);
    aBufSize = static_cast<int32_t>(len);
    result = 0;
  } else {
    SendCryptDebugText(Format(u"AddSign - buffer for sign too small (%d<%d)", {aBufSizeTotal, len}));
    aBufSize = static_cast<int32_t>(len);
    result = kErrBufferTooSmall;
  }
  return result;
}

// ---- two-phase signature: the first phase ---------------------------------------------------

int32_t Pkcs7Start(TCryptoAPI20_DLL& W, const void* aBuffer, int32_t aBufSize, void* aSign, int32_t& aSignSize,
                   const TPubKeyIdentifiers& PubKeyIdent, const String& UID, const AnsiString& aHashAlgorithm) {
  TPubKeyIdentifiers ident = PubKeyIdent;
  ident.aVerifyCertOnSign = false;
  ident.aVerifyCert = false;
  TCertHolder cert;
  const int32_t r = W.GetPublicKeyObjects(ident, UID, cert.Cert, false);
  if (r != 0) {
    cert.Cert = nullptr;
    return r;
  }
  return Pkcs7Prepare(W, aBuffer, aBufSize, aSign, aSignSize, cert.Cert, aHashAlgorithm);
}

int32_t Pkcs7Prepare(TCryptoAPI20_DLL& W, const void* aBuffer, int32_t aBufSize, void* aSign, int32_t& aSignSize,
                     PCCERT_CONTEXT Cert, const AnsiString& aHashAlgorithm) {
  HCRYPTPROV prov = 0;
  if (!FCryptAcquireContextW(&prov, nullptr, reinterpret_cast<LPCWSTR>(W.ProviderNameOrNil()), W.ProviderType(),
                             w::CRYPT_VERIFYCONTEXT))
    return RecordCapiError(u"Pkcs7Prepare - FCryptAcquireContext", kErrCapiZeroError);
  struct TProvHolder {
    HCRYPTPROV P;
    ~TProvHolder() { FCryptReleaseContext(P, 0); }
  } provHolder{prov};
  AnsiString hashOid = aHashAlgorithm;
  CMSG_SIGNER_ENCODE_INFO signer;
  std::memset(&signer, 0, sizeof(signer));
  signer.cbSize = sizeof(CMSG_SIGNER_ENCODE_INFO);
  signer.pCertInfo = Cert->pCertInfo;
  signer.hCryptProv = prov;
  signer.dwKeySpec = w::AT_KEYEXCHANGE;
  signer.HashAlgorithm.pszObjId = hashOid.data();
  signer.HashEncryptionAlgorithm.pszObjId = const_cast<char*>(kNoSignatureOID);
  CMSG_SIGNED_ENCODE_INFO info;
  std::memset(&info, 0, sizeof(info));
  info.cbSize = sizeof(CMSG_SIGNED_ENCODE_INFO);
  info.cSigners = 1;
  info.rgSigners = &signer;
  TMsgHolder msg;
  msg.Msg = FCryptMsgOpenToEncode(w::ENCODING_TYPE, w::CMSG_DETACHED_FLAG | w::CMSG_AUTHENTICATED_ATTRIBUTES_FLAG,
                                  w::CMSG_SIGNED, &info, nullptr, nullptr);
  if (!msg.Msg) return RecordCapiError(u"Pkcs7Prepare - FCryptMsgOpenToEncode", kErrCapiZeroError);
  if (!FCryptMsgUpdate(msg.Msg, static_cast<const BYTE*>(aBuffer), static_cast<DWORD>(aBufSize), 1))
    return RecordCapiError(u"Pkcs7Prepare - FCryptMsgUpdate", kErrCapiZeroError);
  return GetMsgParam(msg.Msg, w::CMSG_CONTENT_PARAM, 0, aSign, aSignSize);
}

// ---- engine operations --------------------------------------------------------------------

int32_t TCryptoAPI20Engine::InternalSignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                                             const char16_t* aUID, bool bInstallCert, bool bIsPkcs7Template) {
  int32_t result = 0;
  try {
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* wr = nullptr;
    result = GetCryptoAPI(true, wr, false);
    if (result != 0) return result;
    const bool incCert = UpperCaseText(GetParamValue(26)) != u"NO";
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    String trace = Format(u"Sign: \n\rInit Store result: %d\n\rIncCertInSign: %s\n\rEncode for: %s\n\r",
                          {result, BoolToText(incCert), String(aUID ? aUID : u"")});
    for (int32_t i = 0; i <= 9; ++i) trace += GetParamValue(i) + u"\n\r";
    SendCryptDebugText(trace);
    // The caller's size counts when it is a real capacity below the engine's limit;
    // otherwise the buffer holds the engine's maximal signature.
    if (mSignSize <= 0 || mSignSize >= GetMaxSignatureLength()) mSignSize = GetMaxSignatureLength();
    AnsiString hashOid;
    GetHashAlgorithmOID(hashOid);
    const AnsiString tokenId = StringToUtf8(platform::Trim(GetParamValue(45)));
    result = SignBuffer(*wr, mData, mSize, bIsPkcs7Template, mSignData, mSignSize, ident, hashOid, wr->LastReq,
                        wr->LastLoad, tokenId, incCert, bInstallCert);
    SendCryptDebugText(Format(u"Sign %dBufSize: %d", {result, mSize}));
  } catch (...) {
    RecordException("SignData");
    result = kErrFailed;
  }
  SendCryptDebugText(u"Sign finished!");
  return result;
}

int32_t TCryptoAPI20Engine::SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                                     const char16_t* UID) {
  return Guard("SignData", [&] { return InternalSignData(mData, mSize, mSignData, mSignSize, UID, false, false); });
}

int32_t TCryptoAPI20Engine::InternalAddSign(void* aBuffer, int32_t& aBufSize, int32_t aBufSizeTotal,
                                            bool IncCertInSign, bool bInstallCert, bool bShowInfo, int32_t aInfoType,
                                            const void* aSource) {
  return Guard("InternalAddSign", [&]() -> int32_t {
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* wr = nullptr;
    int32_t r = GetCryptoAPI(true, wr, false);
    if (r != 0) return r;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    AnsiString hashOid;
    GetHashAlgorithmOID(hashOid);
    return AddSignInPlace(*wr, aBuffer, aBufSize, aBufSizeTotal, ident, hashOid, wr->LastReq, wr->LastLoad,
                          IncCertInSign, bInstallCert, bShowInfo, aInfoType, aSource);
  });
}

int32_t TCryptoAPI20Engine::AddSign(void* mData, int32_t& mSize, const char16_t*) {
  return Guard("AddSign", [&]() -> int32_t {
    if (!mData || mSize <= 0) return kErrBadParams;
    return InternalAddSign(mData, mSize, GetMaxSignAddition() + mSize, true, false, false, 0);
  });
}

int32_t TCryptoAPI20Engine::ExportSignData(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                           void* aData, int32_t& aDataSize) {
  return Guard("ExportSignData", [&]() -> int32_t {
    const bool attached = (aFlags & 1) != 0;
    const bool installCert = (aFlags & 2) != 0;
    const int32_t needed = GetMaxSignAddition() + (attached && aParamDataSize > 0 ? aParamDataSize : 0);
    if (!aData) {
      aDataSize = needed;
      return 0;
    }
    if (aDataSize < 0 || aDataSize < needed) {
      aDataSize = needed;
      return kErrNullOrBadLength;
    }
    if (!aParamData || aParamDataSize <= 0) return kErrBadParams;
    if (attached) {
      const bool incCert = UpperCaseText(GetParamValue(26)) != u"NO";
      const int32_t total = aDataSize;
      aDataSize = aParamDataSize;
      // The message is made from the data where it lies, into the output; only data
      // that shares the output's memory is moved there first and signed in place.
      const auto from = reinterpret_cast<uintptr_t>(aParamData), to = reinterpret_cast<uintptr_t>(aData);
      const bool apart =
          from + static_cast<uintptr_t>(aParamDataSize) <= to || to + static_cast<uintptr_t>(total) <= from;
      if (apart) return InternalAddSign(aData, aDataSize, total, incCert, installCert, false, 0, aParamData);
      std::memmove(aData, aParamData, static_cast<size_t>(aParamDataSize));
      return InternalAddSign(aData, aDataSize, total, incCert, installCert, false, 0);
    }
    return InternalSignData(aParamData, aParamDataSize, aData, aDataSize, nullptr, installCert, false);
  });
}

int32_t TCryptoAPI20Engine::ExportPkcs7Start(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                             int32_t& aDataSize) {
  return Guard("ExportPkcs7Start", [&]() -> int32_t {
    const String uid = GetParamValue(7);
    if (uid.empty()) return kErrNoRecipient;
    if (!aData) {
      aDataSize = GetMaxSignatureLength();
      return 0;
    }
    if (!aParamData || aParamDataSize <= 0) return kErrBadParams;
    TCryptoAPI20_DLL* wr = nullptr;
    int32_t r = GetCryptoAPI(true, wr, true);
    if (r != 0) return r;
    TPubKeyIdentifiers ident;
    InitPubKeyIdent(ident, true, 0);
    AnsiString hashOid;
    GetHashAlgorithmOID(hashOid);
    return Pkcs7Start(*wr, aParamData, aParamDataSize, aData, aDataSize, ident, uid, hashOid);
  });
}

int32_t TCryptoAPI20Engine::ExportPkcs7Finish(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                              int32_t& aDataSize) {
  return Guard("ExportPkcs7Finish", [&]() -> int32_t {
    if (!aData) {
      aDataSize = GetMaxSignatureLength();
      return 0;
    }
    if (!aParamData || aParamDataSize <= 0) return kErrBadParams;
    return InternalSignData(aParamData, aParamDataSize, aData, aDataSize, nullptr, false, true);
  });
}

int32_t TCryptoAPI20Engine::SaveSignedDataToFile(const void* DataPtr, int32_t DataSize, const void* SignPtr,
                                                 int32_t SignSize, const char16_t* FileName) {
  return Guard("SaveSignedDataToFile", [&]() -> int32_t {
    if (!FileName || !*FileName || !DataPtr || DataSize <= 0 || SignSize < 0) return 0;
    const size_t signBytes = (SignSize > 0 && SignPtr) ? static_cast<size_t>(SignSize) : 0;
    std::vector<uint8_t> block(4 + static_cast<size_t>(DataSize) + signBytes);
    const uint32_t len = static_cast<uint32_t>(DataSize);
    for (int i = 0; i < 4; ++i) block[static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * i));
    std::memcpy(block.data() + 4, DataPtr, static_cast<size_t>(DataSize));
    if (signBytes) std::memcpy(block.data() + 4 + DataSize, SignPtr, signBytes);
    const String name = ExpandZivadRoot(FileName);
    return WriteBufferToFile(name.c_str(), block.data(), block.size()) ? 0 : 6;
  });
}

}  // namespace korvel::signcore

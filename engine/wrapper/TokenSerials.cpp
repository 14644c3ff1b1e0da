// The token serial of a key device and of the signing key.
#include "engine/wrapper/TokenSerials.h"

#include <mutex>

#include "engine/binding/CapiBindings.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/wrapper/capi2_h.h"

namespace korvel::signcore {

int32_t TTokenSerials::IGetTokenID(HCRYPTPROV hProv, const String& ProvName, const AnsiString& DeviceName,
                                   int32_t& TokenErrorCode, AnsiString& sID) {
  sID.clear();
  TokenErrorCode = 0;
  const String device = Utf8ToString(DeviceName);
  String serial;
  // The eToken CSP always takes the serial from the device name and answers 0, even when that
  // serial comes out empty.
  if (ProvName == u"GOST R 34.10-2001 eToken CSP") {
    TCryptoAPI20_DLL::GetSerialFromDeviceName(u"SCARD\\ETOKEN", device, serial);
    sID = StringToUtf8(serial);
    return 0;
  }
  const String upper = UpperCaseText(device);
  // rfind at position 0 is a prefix test on the upper-cased name; a device that is neither eToken
  // nor Rutoken leaves sID empty and still answers 0.
  if (upper.rfind(u"SCARD\\ETOKEN", 0) != 0) {
    if (upper.rfind(u"SCARD\\RUTOKEN", 0) == 0) {
      TCryptoAPI20_DLL::GetSerialFromDeviceName(u"SCARD\\RUTOKEN", device, serial);
      sID = StringToUtf8(serial);
    }
    return 0;
  }
  // Only eToken devices under another provider reach the library lookup by the reader slot of
  // hProv; its code goes to TokenErrorCode whether it succeeds or not.
  const int32_t slot = TCryptoAPI20_DLL::GetSignerSecretKeyReaderSlot(hProv);
  const int32_t rc = GetTokenSerialBySlot(slot, sID);
  TokenErrorCode = rc;
  SendCryptDebugText(Format(u"TCryptoAPI20_DLL.IGetTokenID - GetTokenSerialBySlot Code=%d, ID=%s", {rc, sID}));
  if (rc == 0) return 0;
  // A failed library lookup falls back to the device name; only an empty result there gives 84.
  TCryptoAPI20_DLL::GetSerialFromDeviceName(u"SCARD\\ETOKEN", device, serial);
  sID = StringToUtf8(serial);
  return sID.empty() ? 84 : 0;
}

int32_t TTokenSerials::GetTokenID(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                  int32_t& TokenErrorCode, AnsiString& sID) {
  sID.clear();
  TokenErrorCode = 0;
  TSignCertParam param;
  int32_t r = FOwner.GetPublicKeyObjects(PubKeyIdent, String(), param.aSignCert, true);
  if (r != 0) return r;
  // Frees the certificate from GetPublicKeyObjects on every later return or exception.
  struct TFreeCert {
    TSignCertParam& P;
    ~TFreeCert() {
      if (P.aSignCert) FCertFreeCertificateContext(P.aSignCert);
    }
  } freeCert{param};
  bool loaded = false;
  r = FOwner.InitSignParam(PubKeyIdent, InLastReq, InLastLoad, false, param, loaded, false, false, 0);
  if (r != 0) return r;
  {
    // The key-operation lock covers only the serial read; on an exception the sign parameters are
    // given back as unused before rethrowing.
    std::lock_guard<std::recursive_mutex> lock(FOwner.CryptoApiKeyOperation);
    try {
      r = IGetTokenID(FOwner.FSignCryptoProv.hProv, FOwner.FProviderName, FOwner.FSignDeviceName, TokenErrorCode,
                      sID);
    } catch (...) {
      FOwner.ReleaseSignParam(param, loaded, false);
      throw;
    }
  }
  // The key counts as used only when the serial was read.
  FOwner.ReleaseSignParam(param, loaded, r == 0);
  return r;
}

}  // namespace korvel::signcore

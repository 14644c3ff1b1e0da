// The key containers of a provider: their names (or a provider parameter of each), all of
// them or the one that holds a certificate's key.
#include "engine/wrapper/KeyGeneration.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/binding/CapiErrors.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/binding/capi_cert.h"
#include "engine/wrapper/CapiKeys.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

namespace w = wincrypt;

namespace {

// The 8-bit text of a provider's answer, up to its terminator.
String ParamText(const std::vector<BYTE>& Buffer, DWORD Len) {
  // strnlen stops at the first zero byte or at Len, whichever comes first, so a name the provider
  // left unterminated is still cut at the length it reported.
  const char* text = reinterpret_cast<const char*>(Buffer.data());
  return Utf8ToString(std::string(text, strnlen(text, Len)));
}

}  // namespace

int32_t TKeyGeneration::GetContainerNamesListEx(TStringList& CNameList, const char16_t* pszProvider,
                                                uint32_t dwProvType, PCCERT_CONTEXT CertContext, uint32_t dwParam,
                                                uint32_t& dwKeySpec) {
  SendCryptDebugText(Format(u"GetContainerNamesListEx - Start %s (%d)", {pszProvider ? pszProvider : u"", dwProvType}));
  HCRYPTPROV hProv = 0;
  // A verification context opens no container, but it is enough to enumerate the provider's
  // containers; each one is opened by name further down.
  if (!FCryptAcquireContextW(&hProv, nullptr, pszProvider, dwProvType, w::CRYPT_VERIFYCONTEXT))
    return RecordCapiError(u"GetContainerNamesListEx - FCryptAcquireContext ", kErrCapiZeroError);
  int32_t result = 0;
  DWORD bufLen = 0;
  // The null-buffer call with CRYPT_FIRST only asks for the size the name buffer needs; the first
  // name itself is read by the next call.
  if (!FCryptGetProvParam(hProv, w::PP_ENUMCONTAINERS, nullptr, &bufLen, w::CRYPT_FIRST)) {
    result = RecordCapiError(u"GetContainerNamesListEx - FCryptGetProvParam (first)", kErrCapiZeroError);
    if (result == 259) result = 0;  // no container at all
    FCryptReleaseContext(hProv, 0);
    return result;
  }
  // One zero byte more than the provider asked for, so the text keeps a terminator even when a
  // name fills the whole reported length.
  std::vector<BYTE> buf(bufLen + 1);
  DWORD len = bufLen;
  if (!FCryptGetProvParam(hProv, w::PP_ENUMCONTAINERS, buf.data(), &len, w::CRYPT_FIRST)) {
    result = RecordCapiError(u"GetContainerNamesListEx - FCryptGetProvParam ", kErrCapiZeroError);
    FCryptReleaseContext(hProv, 0);
    return result;
  }
  bool stop = false;
  while (!stop) {
    String name = ParamText(buf, len);
    SendCryptDebugText(u"GetContainerNamesListEx - read container " + name);
    bool keep = true;
    // With neither a certificate nor a parameter, each name goes into the list as read and no
    // container is opened.
    if (CertContext || dwParam != 0) {
      HCRYPTPROV hCont = 0;
      if (FCryptAcquireContextW(&hCont, name.c_str(), pszProvider, dwProvType, 0)) {
        // CertMatchKey answers 0 when the container's key matches the certificate; any other
        // answer drops the container.
        if (CertContext) keep = FOwner.CertMatchKey(hCont, CertContext, dwKeySpec) == 0;
        if (keep && dwParam != 0) {
          DWORD plen = 0;
          if (!FCryptGetProvParam(hCont, dwParam, nullptr, &plen, 0)) {
            result = RecordCapiError(u"GetContainerNamesListEx - FCryptGetProvParam CName (len)", kErrCapiZeroError);
          } else {
            std::vector<BYTE> value(plen + 1);
            if (!FCryptGetProvParam(hCont, dwParam, value.data(), &plen, 0)) {
              result = RecordCapiError(u"GetContainerNamesListEx - FCryptGetProvParam CName", kErrCapiZeroError);
            } else {
              // From here on the list holds the parameter's value in place of the container name.
              name = ParamText(value, plen);
              SendCryptDebugText(u"GetContainerNamesListEx - add container as " + name);
            }
          }
        }
        FCryptReleaseContext(hCont, 0);
        // A failed parameter read ends the whole listing with its error; names added before it
        // stay in the list.
        if (result != 0) break;
      } else {
        // Kept as read: the answer does not change.
        RecordCapiError(u"GetContainerNamesListEx - CryptAcquireContext to match", kErrCapiZeroError);
      }
    }
    if (keep) {
      CNameList.Add(name);
      // With a certificate, only the first matching container is listed.
      if (CertContext) break;
    }
    // Refills buf with the next name and grows buf and bufLen for a longer one; false ends the
    // loop and leaves result as it is.
    if (!NextContainerName(hProv, buf, bufLen, len)) stop = true;
  }
  FCryptReleaseContext(hProv, 0);
  return result;
}

int32_t TKeyGeneration::GetContainerNamesList(TStringList& CNameList, PCCERT_CONTEXT CertContext,
                                              uint32_t dwParam) {
  uint32_t spec = 0;
  // The key spec argument is a local here, so the caller never sees it.
  return GetContainerNamesListEx(CNameList, FOwner.ProviderNameOrNil(), FOwner.ProviderType(), CertContext, dwParam,
                                 spec);
}

int32_t TKeyGeneration::GetContainerNamesListByCert(TStringList& CNameList, const void* CertBuf, int32_t CertSize,
                                                    uint32_t aFlags) {
  PCCERT_CONTEXT cert = nullptr;
  // Without a buffer no certificate filters the containers, so every container is listed.
  if (CertBuf) {
    if (CertSize <= 0) return kErrNullOrBadLength;
    const int32_t r = CreateCertContextByBuffer(CertBuf, static_cast<DWORD>(CertSize > 0 ? CertSize : 0), cert);
    if (r != 0) return r;
  }
  const int32_t r = GetContainerNamesList(CNameList, cert, aFlags);
  if (cert) FCertFreeCertificateContext(cert);
  return r;
}

}  // namespace korvel::signcore

// The engine's report exports, the hash export and the small fixed answers of ExportObject.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/engines/CapiPureSign.h"
#include "engine/wrapper/CapiReports.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/MIMECODE.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/StrPair.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"
#include "engine/runtime/BufferUtils.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace {

// A UTF-16 report with its terminator into a caller's buffer: nil aData asks the size;
// too small a buffer gets the size and 5.
int32_t HandOutText(const String& Text, void* aData, int32_t& aDataSize) {
  const int32_t need = static_cast<int32_t>(Text.size() * 2 + 2);
  return MoveToOutBuffer(kErrBufferTooSmall, Text.c_str(), need, aData, aDataSize);
}

// The Integer 1 in four bytes; a buffer below four bytes gets the size and TooSmall.
int32_t HandOutOne(void* aData, int32_t& aDataSize, int32_t TooSmall) {
  if (!aData) {
    aDataSize = 4;
    return 0;
  }
  if (aDataSize < 4) {
    aDataSize = 4;
    return TooSmall;
  }
  const int32_t one = 1;
  std::memcpy(aData, &one, 4);
  aDataSize = 4;
  return 0;
}

// A whole decimal number (optional sign); false otherwise.
bool ParamNumber(const String& Text, int64_t& Value) {
  size_t i = Text.size() > 0 && (Text[0] == u'+' || Text[0] == u'-') ? 1 : 0;
  if (i >= Text.size() || Text.size() > 12) return false;
  Value = 0;
  for (size_t k = i; k < Text.size(); ++k) {
    if (Text[k] < u'0' || Text[k] > u'9') return false;
    Value = Value * 10 + (Text[k] - u'0');
  }
  if (Text[0] == u'-') Value = -Value;
  return true;
}

bool IsFolder(const String& Path) {
  struct stat st{};
  return ::stat(StringToUtf8(Path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::atomic<TCertUIDSource> gCertUIDSource{nullptr};
std::atomic<TPublicKeyReportSource> gPublicKeyReportSource{nullptr};

bool IsFile(const String& Path) {
  struct stat st{};
  return ::stat(StringToUtf8(Path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// ---- reports

int32_t TCryptoAPI20Engine::InternalGetReportByBuffer(const void* Buffer, int32_t Size, char16_t* Report) {
  if (!Report) return kErrBufferTooSmall;
  return Guard("InternalGetReportByBuffer", [&]() -> int32_t {
    if (!Buffer || Size <= 0) return kErrBadParams;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t rc = GetCryptoAPI(true, w, false);
    if (rc != 0) return rc;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    String text;
    rc = GetReportByBuffer(*w, pki, Buffer, static_cast<DWORD>(Size), text, false);
    if (rc != 0) return rc;
    CopyReportCut(text, Report);
    return 0;
  });
}

void SetPublicKeyReportSource(TPublicKeyReportSource Source) { gPublicKeyReportSource.store(Source); }

int32_t TCryptoAPI20Engine::GetReport(const char16_t* UID, char16_t* Report) {
  return Guard("GetReport", [&]() -> int32_t {
    if (!Report) return kErrNullOrBadLength;
    if (UID && *UID) {
      Report[0] = 0;
      if (GetParamValue(21).empty()) return kErrNoUIDLocation;
      TCryptoAPI20_DLL* w = nullptr;
      int32_t rc = GetCryptoAPI(true, w, false);
      if (rc != 0) return rc;
      if (!w) return kErrNotLoaded;
      const TPublicKeyReportSource source = gPublicKeyReportSource.load();
      if (!source) return -1;
      String text;
      rc = source(*this, *w, UID, text);
      if (rc != 0) return rc;
      if (text.empty()) return kErrCertFileNotFound;
      CopyReportCut(text, Report);
      return 0;
    }
    // The report of the last remote key generation: "RG" + own UID + ".txt" in the
    // abonents folder, else "report.txt" of the key template folder.
    Report[0] = 0;
    String file;
    if (!GetParamValue(2).empty()) {
      const TCurrentUIDSource source = CurrentUIDSource();
      if (!source) return -1;
      String own;
      int32_t rc = source(*this, own);
      if (rc != 0) return rc;
      if (!IsPlainFileNamePart(own)) return kErrUIDNotInCert;
      const String folder = ExpandFolderPath(GetParamValue(4).c_str());
      const String rg = folder + u"RG" + own + u".txt";
      if (!GetParamValue(4).empty() && IsFolder(folder) && IsFile(rg))
        file = rg;
      else if (!KeyTemplatePath().empty())
        file = KeyTemplatePath() + u"report.txt";
      else
        return kErrBadRemoteGenDir;
    }
    size_t size = static_cast<size_t>(kMaxReportChars);
    if (file.empty() || !ReadFileToBuffer(file.c_str(), Report, size)) return kErrReportNotFound;
    // The text ends after its last whole character.
    Report[size / 2] = 0;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::GetReportByFile(const char16_t* aFilename, char16_t* Report) {
  return Guard("GetReportByFile", [&]() -> int32_t {
    if (!aFilename) return kErrCertRead;
    TBytes bytes;
    if (!ReadFileToBytes(ExpandRootMacro(aFilename).c_str(), bytes) || bytes.empty()) return kErrCertRead;
    return InternalGetReportByBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), Report);
  });
}

int32_t TCryptoAPI20Engine::ExportKeyReportByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                    void* aData, int32_t& aDataSize) {
  return Guard("ExportKeyReportByBuffer", [&]() -> int32_t {
    if (!aData) {
      aDataSize = 2 * kMaxReportChars;
      return 0;
    }
    std::vector<char16_t> report(kMaxReportChars + 1, 0);
    int32_t rc = InternalGetReportByBuffer(aParamData, aParamDataSize, report.data());
    if (rc != 0) return rc;
    const int32_t need = static_cast<int32_t>(std::char_traits<char16_t>::length(report.data()) * 2);
    if (aDataSize < need) {
      aDataSize = need;
      return kErrBufferTooSmall;
    }
    std::memcpy(aData, report.data(), static_cast<size_t>(need));
    aDataSize = need;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportSignReportByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                     void* aData, int32_t& aDataSize) {
  return Guard("ExportSignReportByBuffer", [&]() -> int32_t {
    if (!aParamData || aParamDataSize <= 0) return kErrNullOrBadLength;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t rc = GetCryptoAPI(true, w, false);
    if (rc != 0) return rc;
    String report = GetSignReport(w->ProviderHandle(), aParamData, static_cast<DWORD>(aParamDataSize));
    if (report.empty()) return kErrNoSignDevice;
    return HandOutText(report, aData, aDataSize);
  });
}

namespace {

// Flags of the CRL exports: bit 0 leaves out the revoked list, bit 1 asks for hex numbers.
bool AddRListOf(int32_t aFlags) { return (aFlags & 1) == 0; }
bool HexNumOf(int32_t aFlags) { return (aFlags & 2) != 0; }

}  // namespace

int32_t TCryptoAPI20Engine::ExportCrlReportByFile(int32_t aFlags, const void* aParamData, void* aData,
                                                  int32_t& aDataSize) {
  return Guard("ExportCrlReportByFile", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    int32_t rc = GetCryptoAPI(true, w, false);
    if (rc != 0) return rc;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    const auto* name = static_cast<const char16_t*>(aParamData);
    if (!name || !*name) return kErrCRLFile;
    String report;
    rc = GetCRLReportByFile(*w, pki, name, AddRListOf(aFlags), HexNumOf(aFlags), report);
    if (rc != 0) return rc;
    return HandOutText(report, aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportCrlReportByBuffer(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                                    void* aData, int32_t& aDataSize) {
  // Recorded under the name of the file form, as clients know it.
  return Guard("ExportCrlReportByFile", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    int32_t rc = GetCryptoAPI(true, w, false);
    if (rc != 0) return rc;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    if (!aParamData || aParamDataSize <= 0) return kErrBadParams;
    String report;
    rc = GetCRLReportByBuffer(*w, pki, aParamData, static_cast<DWORD>(aParamDataSize), AddRListOf(aFlags),
                              HexNumOf(aFlags), report);
    if (rc != 0) return rc;
    return HandOutText(report, aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportCrlsReport(int32_t aFlags, void* aData, int32_t& aDataSize) {
  return Guard("ExportCrlsReport", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    int32_t rc = GetCryptoAPI(true, w, false);
    if (rc != 0) return rc;
    TPubKeyIdentifiers pki;
    InitPubKeyIdent(pki, true, 0);
    String report;
    rc = GetCRLsReport(*w, pki, AddRListOf(aFlags), HexNumOf(aFlags), report);
    if (rc != 0) return rc;
    if (report.empty()) {
      aDataSize = 0;
      return 0;
    }
    return HandOutText(report, aData, aDataSize);
  });
}

// ---- fixed answers

int32_t TCryptoAPI20Engine::ExportConstOne(int32_t, void* aData, int32_t& aDataSize) {
  return Guard("ExportConstOne", [&]() { return HandOutOne(aData, aDataSize, 23); });
}

int32_t TCryptoAPI20Engine::ExportCashOpenKeySupport(int32_t, void* aData, int32_t& aDataSize) {
  return Guard("ExportCashOpenKeySupport", [&]() { return HandOutOne(aData, aDataSize, 5); });
}

int32_t TCryptoAPI20Engine::ExportParamCheckRes(int32_t, void* aData, int32_t& aDataSize) {
  return Guard("ExportParamCheckRes", [&]() -> int32_t {
    if (!aData) {
      aDataSize = 4;
      return 0;
    }
    if (aDataSize < 4) {
      aDataSize = 4;
      return kErrNullOrBadLength;
    }
    // "MY" is no keyword here: it names a folder relative to the current one.
    const String folder = ExpandRootMacro(GetParamValue(4));
    const int32_t value = !folder.empty() && !IsFolder(folder) ? 1 : 0;
    std::memcpy(aData, &value, 4);
    aDataSize = 4;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportCheckDeviceList(int32_t aFlags, void* aData, int32_t& aDataSize) {
  return Guard("ExportCheckDeviceList", [&]() -> int32_t {
    if (!aData) {
      aDataSize = 8;
      return 0;
    }
    const String text = aFlags == 0 || IsTokenGostProvider(platform::Trim(GetParamValue(0))) ? String(u"0;1") : String(u"0");
    const int32_t need = static_cast<int32_t>(text.size() * 2 + 2);
    if (aDataSize < need) {
      aDataSize = need;
      return kErrNullOrBadLength;
    }
    std::memcpy(aData, text.c_str(), static_cast<size_t>(need));
    aDataSize = need;
    return 0;
  });
}

// ---- hashing and algorithms

AnsiString TCryptoAPI20Engine::GetHashAlgorithmOID() {
  AnsiString oid;
  GetHashAlgorithmOID(oid);
  return oid;
}

bool TCryptoAPI20Engine::UseTokenHardwareDigest() {
  int64_t n = 0;
  if (!ParamNumber(platform::Trim(GetParamValue(33)), n) || n <= 0) return false;
  const String prov = platform::Trim(GetParamValue(0));
  return prov == u"GOST R 34.10-2001 eToken CSP" || prov == u"GOST R 34.10-2001 Rutoken CSP";
}

int32_t TCryptoAPI20Engine::HashData(const void* aBuffer, uint32_t aBufSize, int32_t aOutType, void* aHashBuffer,
                                     int32_t& aHashSize) {
  return Guard("HashData", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    int32_t rc = GetCryptoAPI(true, w, false);
    if (rc != 0) return rc;
    const String oid = Utf8ToString(GetHashAlgorithmOID());
    // A negative capacity counts as none.
    DWORD len = aHashSize > 0 ? static_cast<DWORD>(aHashSize) : 0;
    rc = signcore::HashData(aBuffer, aBufSize, oid, w->ProviderHandle(), len, aHashBuffer, aOutType);
    aHashSize = static_cast<int32_t>(len);
    return rc;
  });
}

void SetCertUIDSource(TCertUIDSource Source) { gCertUIDSource.store(Source); }

int32_t TCryptoAPI20Engine::InternalVerifyPureSign(const void* pCert, int32_t cCert, const void* pData, int32_t cData,
                                                   const void* pSign, int32_t cSign, char16_t* aUID,
                                                   int32_t aVerifyCertFlags) {
  return Guard("InternalVerifyPureSign", [&]() -> int32_t {
    if (!pCert || !pData || !pSign || !aUID || cCert <= 0 || cData <= 0 || cSign <= 0) return kErrNullOrBadLength;
    if (GetParamValue(21).empty()) return kErrNoUIDLocation;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t rc = GetCryptoAPI(true, w, false);
    if (rc != 0) return rc;
    const BYTE* sign = static_cast<const BYTE*>(pSign);
    rc = VerifyPureSignature(w->ProviderName(), w->ProviderType(), pCert, static_cast<DWORD>(cCert), pData,
                             static_cast<DWORD>(cData), std::vector<BYTE>(sign, sign + cSign),
                             Utf8ToString(GetHashAlgorithmOID()), true);
    String uid;
    if (rc == 0) {
      const TCertUIDSource source = gCertUIDSource.load();
      PCCERT_CONTEXT cert = nullptr;
      if (!source) {
        rc = -1;
      } else if ((rc = CreateCertContextByBuffer(pCert, static_cast<DWORD>(cCert), cert)) == 0) {
        // Verification flags above 0 ask for the certificate's own check as well.
        TPubKeyIdentifiers pki;
        InitPubKeyIdent(pki, false, aVerifyCertFlags);
        rc = w->VerifyCertIfNeededLocked(cert, pki);
        if (rc == 0) rc = source(*this, cert, uid);
        FCertFreeCertificateContext(cert);
        if (rc == 0 && uid.empty()) rc = TraceErrorCode(kErrUIDNotInCert, u"VerifyPureSign - GetUIDFromCertContext");
      }
    }
    SendCryptDebugText(Format(u"InternalVerifyPureSign Result: %d", {rc}));
    // The caller's buffer holds GetMaxUIDLength characters and the terminator.
    const size_t n = std::min(uid.size(), static_cast<size_t>(GetMaxUIDLength()));
    std::memcpy(aUID, uid.data(), n * sizeof(char16_t));
    aUID[n] = 0;
    return rc;
  });
}

int32_t TCryptoAPI20Engine::ExportVerifyPureSign(int32_t aFlags, const void* aParamData, int32_t aParamDataSize,
                                                 void* aData, int32_t& aDataSize) {
  return Guard("ExportVerifyPureSign", [&]() -> int32_t {
    if (!aData) {
      aDataSize = 2 * GetMaxUIDLength() + 2;
      return 0;
    }
    TBytes cert, data, sign;
    if (!SplitPureSignBlock(aParamData, aParamDataSize, cert, data, sign)) return kErrBadParams;
    std::vector<char16_t> uid(static_cast<size_t>(GetMaxUIDLength()) + 1, 0);
    int32_t rc = InternalVerifyPureSign(cert.data(), static_cast<int32_t>(cert.size()), data.data(),
                                        static_cast<int32_t>(data.size()), sign.data(),
                                        static_cast<int32_t>(sign.size()), uid.data(), aFlags);
    if (rc != 0) return rc;
    const String text(uid.data());
    const int32_t need = static_cast<int32_t>(text.size() * 2 + 2);
    if (aDataSize < need) return kErrNullOrBadLength;
    std::memcpy(aData, text.c_str(), static_cast<size_t>(need));
    aDataSize = static_cast<int32_t>(text.size() * 2);
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ExportRandomBuffer(void* aData, int32_t aDataSize) {
  return Guard("ExportRandomBuffer", [&]() -> int32_t {
    TCryptoAPI20_DLL* w = nullptr;
    int32_t rc = GetCryptoAPI(false, w, false);
    if (rc != 0) return rc;
    if (!w) return kErrNotLoaded;
    return w->GetRandomFromMsDRV(aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::ExportAlgSupport(int32_t, const void* aParamData, int32_t aParamDataSize, void* aData,
                                             int32_t& aDataSize) {
  return Guard("ExportAlgSupport", [&]() -> int32_t {
    if (!aData) {
      aDataSize = 4;
      return 0;
    }
    if (aDataSize <= 3) {
      aDataSize = 4;
      return kErrNullOrBadLength;
    }
    if (!aParamData || aParamDataSize <= 0) return kErrBadParams;
    TCryptoAPI20_DLL* w = nullptr;
    int32_t rc = GetCryptoAPI(false, w, true);
    if (rc != 0) return rc;
    // The text's bytes up to a terminator, when one is passed along.
    const char* text = static_cast<const char*>(aParamData);
    const std::string oid(text, strnlen(text, static_cast<size_t>(aParamDataSize)));
    bool supported = false;
    rc = w->CheckAlgSupport(oid, supported);
    if (rc != 0) return rc;
    const int32_t value = supported ? 1 : 0;
    std::memcpy(aData, &value, 4);
    aDataSize = 4;
    return 0;
  });
}

}  // namespace korvel::signcore

/*
 * Decodes a certificate's bytes through the signcore CryptoAPI wrappers into a plain TCertInfo
 * record, and checks a moment against the private-key usage period stored in it. StartCrtInfoUnit
 * first installs this program's callbacks into signcore: library loading, symbol lookup, unloading
 * through the library manager, tracing and base64 decoding. It then creates one process-wide
 * TCryptApiProvider. The pointer to that provider is guarded by ProviderMutex. The free
 * GetCertInfo reads the pointer under that mutex and delegates to the provider, and
 * StopCrtInfoUnit deletes it. The anonymous helpers turn names, algorithms, FILETIMEs and the key
 * bit string into the record's plain fields.
 */
#include "common/crtinfo.h"

#include <chrono>
#include <mutex>

#include "common/DbugIntf.h"
#include "common/U_LibUtils.h"
#include "engine/binding/CapiOwners.h"
#include "engine/binding/capi_cert.h"
#include "engine/binding/CapiHost.h"
#include "engine/binding/cryptapi.h"

namespace korvel {

namespace sc = korvel::signcore;

namespace {

// The CryptoAPI units bind through this program's library manager and trace to its
// crypto debug sink.
sc::TCapiServices TrayCapiServices() {
  sc::TCapiServices s;
  // The library manager's handle is an integer and travels through signcore as void*;
  // GetProcAddress and FreeLibrary cast it back to uintptr_t.
  s.LoadLibrary = [](const sc::String& Name) {
    return reinterpret_cast<void*>(CryptLoadLibrary(sc::StringToUtf8(Name)));
  };
  s.GetProcAddress = [](void* Module, const sc::String& ProcName) {
    return CryptGetProcAddress(reinterpret_cast<uintptr_t>(Module), sc::StringToUtf8(ProcName).c_str());
  };
  s.FreeLibrary = [](void* Module) {
    TQnLibManager* manager = GetLibManager();
    auto* list = manager->GetLibraries();
    // Unloading goes by name, so the loaded library whose handle matches is looked up first. A
    // null list or an unknown handle leaves everything loaded.
    for (int32_t i = 0; list && i < list->Count(); ++i) {
      if (list->Items(i)->Handle == reinterpret_cast<uintptr_t>(Module)) {
        manager->UnloadLibrary(list->Items(i)->Name);
        return;
      }
    }
  };
  s.Trace = [](const sc::String& Text) { SendCryptDebugText(sc::StringToUtf8(Text)); };
  s.CertutilDecode = [](const void* Source, int64_t Len, std::vector<uint8_t>& Data) {
    // A text that is no base64 counts as not decodable.
    try {
      // CertutilDecode takes an int32_t length, so a Len of 0 or above INT32_MAX returns false
      // without calling it. A decode that succeeds but yields no bytes also counts as a failure.
      int32_t size = 0;
      return Len > 0 && Len <= INT32_MAX && CertutilDecode(Source, static_cast<int32_t>(Len), Data, size) &&
             !Data.empty();
    } catch (...) {
      Data.clear();
      return false;
    }
  };
  return s;
}

std::string Utf8(const sc::String& s) { return sc::StringToUtf8(s); }

void FillName(const BYTE* Encoded, DWORD Len, TCertNameInfo& Name) {
  // The same helper serves subject and issuer, and each field takes the value of its OID.
  sc::TAttributes attrs;
  sc::GetAttribFromEncodedSubject(Encoded, Len, attrs);
  Name.CommonName = Utf8(attrs.Value("2.5.4.3"));
  Name.Email = Utf8(attrs.Value("1.2.840.113549.1.9.1"));
  Name.Organization = Utf8(attrs.Value("2.5.4.10"));
  Name.OrganizationalUnit = Utf8(attrs.Value("2.5.4.11"));
  Name.Locality = Utf8(attrs.Value("2.5.4.7"));
  Name.State = Utf8(attrs.Value("2.5.4.8"));
  Name.Country = Utf8(attrs.Value("2.5.4.6"));
  Name.Title = Utf8(attrs.Value("2.5.4.12"));
  Name.OGRN = Utf8(attrs.Value("1.2.643.100.1"));
  Name.OGRNIP = Utf8(attrs.Value("1.2.643.100.5"));
  Name.SNILS = Utf8(attrs.Value("1.2.643.100.3"));
  Name.INN = Utf8(attrs.Value("1.2.643.3.131.1.1"));
  Name.INNLE = Utf8(attrs.Value("1.2.643.100.4"));
  Name.DomainComponent = Utf8(attrs.Value("0.9.2342.19200300.100.1.25"));
  Name.Street = Utf8(attrs.Value("2.5.4.9"));
  Name.Surname = Utf8(attrs.Value("2.5.4.4"));
  Name.GivenName = Utf8(attrs.Value("2.5.4.42"));
}

void FillAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& Alg, TCertAlgorithm& Out) {
  Out.OID = Alg.pszObjId ? Alg.pszObjId : "";
  const DWORD n = Alg.Parameters.cbData;
  // The parameters are shown only when they are 1 to 200 bytes long; for example, 300 bytes of
  // parameters give an empty Params.
  Out.Params = n > 0 && n <= 200 ? BufferToHex(Alg.Parameters.pbData, static_cast<int32_t>(n), 2, 200) : "";
}

TSystemTime ToSystemTime(const FILETIME& Time) {
  // A FILETIME counts 100-nanosecond ticks, so dividing by 10000 gives milliseconds.
  uint64_t ticks = (static_cast<uint64_t>(Time.dwHighDateTime) << 32) | Time.dwLowDateTime;
  // 1601-01-01 to 1970-01-01: 11644473600 seconds.
  int64_t ms = static_cast<int64_t>(ticks / 10000) - 11644473600000LL;
  // This rounds toward minus infinity so that rest stays in 0..86399999. For ms = -1, days = -1
  // and rest = 86399999, which gives 23:59:59.999 on the previous day.
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t rest = ms - days * 86400000;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  std::chrono::weekday wd{std::chrono::sys_days{std::chrono::days{days}}};
  TSystemTime st;
  st.wYear = static_cast<uint16_t>(static_cast<int>(ymd.year()));
  st.wMonth = static_cast<uint16_t>(static_cast<unsigned>(ymd.month()));
  st.wDay = static_cast<uint16_t>(static_cast<unsigned>(ymd.day()));
  // c_encoding counts Sunday as 0, the same as wDayOfWeek.
  st.wDayOfWeek = static_cast<uint16_t>(wd.c_encoding());
  st.wHour = static_cast<uint16_t>(rest / 3600000);
  st.wMinute = static_cast<uint16_t>(rest / 60000 % 60);
  st.wSecond = static_cast<uint16_t>(rest / 1000 % 60);
  st.wMilliseconds = static_cast<uint16_t>(rest % 1000);
  return st;
}

// The subject key's value: the BIT STRING's bytes without the header of the value they
// hold (two bytes for a length below 128, else two plus the length's own bytes).
std::vector<uint8_t> PublicKeyValue(const CRYPT_BIT_BLOB& Bits) {
  if (Bits.cbData <= 2 || !Bits.pbData) return {};
  size_t header = 2;
  // With the length's high bit set, its low bits count the extra length bytes; for example, a
  // second byte of 0x82 gives a header of 4.
  if (Bits.pbData[1] & 0x80) header += Bits.pbData[1] & 0x7F;
  if (header >= Bits.cbData) return {};
  return std::vector<uint8_t>(Bits.pbData + header, Bits.pbData + Bits.cbData);
}

// A function-local static is built on first use, so the mutex exists before any unit start.
std::mutex& ProviderMutex() {
  static std::mutex m;
  return m;
}
// This pointer is set by CrtInfo and cleared by FreeProvider, and both do so under ProviderMutex.
TCryptApiProvider* gProvider = nullptr;

}  // namespace

const TClassInfo& TCryptApiProvider::StaticClassInfo() {
  static const TClassInfo info("TCryptApiProvider", &TCrypto_DLL::StaticClassInfo());
  return info;
}

TCryptApiProvider::TCryptApiProvider() {
  // Readiness is computed once after loading and does not change for the provider's lifetime.
  sc::LoadCryptoAPI();
  FIsLibraryLoaded = sc::IsAdvapi32Loaded() && sc::IsCrypt32Loaded();
  FIsAllFunctionInited = sc::IsCryptoAPIComplete();
}

bool TCryptApiProvider::IsReady(int32_t& Code) const {
  bool ready = FIsLibraryLoaded && FIsAllFunctionInited;
  Code = ready ? 0 : -1;
  return ready;
}

int32_t TCryptApiProvider::GetCertInfo(const std::vector<uint8_t>& Certificate, TCertInfo& Info) {
  int32_t code = 0;
  if (!IsReady(code)) return code;
  PCCERT_CONTEXT raw = nullptr;
  int32_t rc = sc::CreateCertContextByBytes(Certificate, raw);
  // A non-zero code from context creation is passed back to the caller as it is.
  if (rc != 0 || !raw) return rc;
  const sc::TCertPtr context(raw);
  const CERT_INFO* ci = context->pCertInfo;
  TCertInfo info;
  // SerialBytes keeps CryptoAPI's order (least significant byte first), and SerialNumber reverses
  // it for the hexadecimal text.
  info.SerialBytes.assign(ci->SerialNumber.pbData, ci->SerialNumber.pbData + ci->SerialNumber.cbData);
  info.SerialNumber = ReversedBufferToHex(ci->SerialNumber.pbData, static_cast<int32_t>(ci->SerialNumber.cbData));
  info.SubjectName.assign(ci->Subject.pbData, ci->Subject.pbData + ci->Subject.cbData);
  FillName(ci->Subject.pbData, ci->Subject.cbData, info.Subject);
  FillName(ci->Issuer.pbData, ci->Issuer.cbData, info.Issuer);
  info.NotBefore = ToSystemTime(ci->NotBefore);
  info.NotAfter = ToSystemTime(ci->NotAfter);
  FillAlgorithm(ci->SignatureAlgorithm, info.SignatureAlgorithm);
  FillAlgorithm(ci->SubjectPublicKeyInfo.Algorithm, info.PublicKeyAlgorithm);
  info.PublicKey = PublicKeyValue(ci->SubjectPublicKeyInfo.PublicKey);

  sc::String keyId;
  if (sc::GetKeySPKId(ci, keyId) == 0) info.SubjectKeyId = Utf8(keyId);
  DWORD len = 0;
  // This is a two-call pattern: the first call only reports the size of the decoded structure, and
  // the second call fills the buffer.
  if (sc::GetAttribFromExtension(ci, "2.5.29.35", nullptr, len) == 0 && len > 0) {
    // uint64_t elements align the buffer for the structure; for example, len = 20 gives 4
    // elements, which is 32 bytes.
    std::vector<uint64_t> buf(len / 8 + 2);
    if (sc::GetAttribFromExtension(ci, "2.5.29.35", buf.data(), len) == 0) {
      // The decoded structure's pointers refer into buf, so buf must outlive every use of aki.
      const auto* aki = reinterpret_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(buf.data());
      if (aki->KeyId.cbData)
        info.AuthorityKeyId = BufferToHex(aki->KeyId.pbData, static_cast<int32_t>(aki->KeyId.cbData), 2, 200);
    }
  }
  // A failed period read does not fail the method: the code and its system message are kept, and 0
  // is still returned.
  info.KeyPeriodResult = sc::GetCertPrivateKeyUsagePeriod(ci, info.KeyPeriodNotBefore, info.KeyPeriodNotAfter);
  if (info.KeyPeriodResult != 0) {
    sc::String text;
    sc::GetSystemErrorText(static_cast<uint32_t>(info.KeyPeriodResult), text);
    info.KeyPeriodError = Utf8(text);
  }
  // Info is replaced only here, so every earlier return leaves the caller's record as it was.
  Info = std::move(info);
  return 0;
}

int32_t GetCertInfo(const std::vector<uint8_t>& Certificate, TCertInfo& Info) {
  TCryptApiProvider* provider;
  {
    std::lock_guard<std::mutex> guard(ProviderMutex());
    provider = gProvider;
  }
  return provider ? provider->GetCertInfo(Certificate, Info) : -1;
}

double NowUTC() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // 25569 is the number of days from 1899-12-30 to 1970-01-01; for example, 1970-01-02 00:00 UTC
  // gives 25570.0.
  return static_cast<double>(ms) / 86400000.0 + 25569.0;
}

bool IsCertInfoOutOfDate(const TCertInfo& Info, double Time) {
  if (Time == 0) Time = NowUTC();
  // A bound of 0 means absent and is skipped; for example, with only NotAfter = 45000, a Time of
  // 45001 is out of date.
  if (Info.KeyPeriodNotBefore > 0 && Info.KeyPeriodNotBefore > Time) return true;
  if (Info.KeyPeriodNotAfter > 0 && Time > Info.KeyPeriodNotAfter) return true;
  return false;
}

void CrtInfo() {
  std::lock_guard<std::mutex> guard(ProviderMutex());
  // Repeated calls keep the first provider.
  if (gProvider) return;
  SendCryptDebugText("CrtInfo - LoadProvider");
  gProvider = new TCryptApiProvider();
}

void FreeProvider() {
  std::lock_guard<std::mutex> guard(ProviderMutex());
  if (!gProvider) return;
  SendCryptDebugText("crtinfo - FreeProvider");
  delete gProvider;
  gProvider = nullptr;
}

void StartCrtInfoUnit() {
  // The services go in before CrtInfo builds the provider, whose constructor calls LoadCryptoAPI.
  sc::SetCapiServices(TrayCapiServices());
  CrtInfo();
}

void StopCrtInfoUnit() { FreeProvider(); }

}  // namespace korvel

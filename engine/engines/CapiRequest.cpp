// Requests of the engine: the OID-name translation of the key-generation parameters, the
// request's signature algorithm, a request wrapped into a signed message, and certificates
// as DER.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/runtime/BufferUtils.h"
#include "engine/runtime/CodePages.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/MIMECODE.h"
#include "engine/binding/capi_cert.h"
#include "engine/binding/capi_lib.h"
#include "engine/engines/CapiSign.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace {

// The OID-named group lists of the engine (groups 1, 2, 4 and 7 cached, filled once).
std::mutex& GroupCacheLock() {
  static std::mutex m;
  return m;
}
TStringPairList* CachedGroup(int32_t Group) {
  static TStringPairList g1, g2, g4, g7;
  switch (Group) {
    case 1: return &g1;
    case 2: return &g2;
    case 4: return &g4;
    case 7: return &g7;
    default: return nullptr;
  }
}

}  // namespace

// ---- engine: algorithm names, requests as signed messages, DER of certificates ------------

int32_t TCryptoAPI20Engine::GetOIDGroupText(int32_t Group, String& Text) {
  Text.clear();
  TStringPairList temp;
  TStringPairList* list = CachedGroup(Group);
  std::unique_lock<std::mutex> lock(GroupCacheLock(), std::defer_lock);
  if (list) {
    lock.lock();
    if (list->Count() == 0) {
      TCryptoAPI20_DLL* w = nullptr;
      if (GetCryptoAPI(false, w, true) == 0 && w) {
        if (FillOIDInfoList(static_cast<DWORD>(Group), *list, false, nullptr) != 0) list->Clear();
      }
    }
  } else {
    TCryptoAPI20_DLL* w = nullptr;
    if (GetCryptoAPI(false, w, true) == 0 && w) FillOIDInfoList(static_cast<DWORD>(Group), temp, false, nullptr);
    list = &temp;
  }
  std::vector<String> lines;
  for (int32_t i = 0; i < list->Count(); ++i)
    lines.push_back(list->GetTarget(i) + u" (" + list->GetSource(i) + u")");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) Text += u"\r\n";
    Text += lines[i];
  }
  if (list != &temp && !lines.empty()) SetOidGroupList(Group, lines);
  return lines.empty() ? 0 : 1;
}

namespace {

// The name -> OID resolution of one cached group (names as the provider lists them).
void ResolveInGroup(TCryptoAPI20Engine& Engine, int32_t Group, const String& Name, AnsiString& OID) {
  String unused;
  Engine.GetOIDGroupText(Group, unused);
  std::lock_guard<std::mutex> lock(GroupCacheLock());
  ResolveAlgorithmOID(*CachedGroup(Group), Name, OID);
}

}  // namespace

void TCryptoAPI20Engine::TranslateOIDList(const String& Text, AnsiString& OIDs) {
  const String text = platform::Trim(Text);
  OIDs.clear();
  if (text.empty()) return;
  String unused;
  if (GetOIDGroupText(7, unused) == 0) {
    OIDs = StringToUtf8(text);
    return;
  }
  bool first = true;
  for (const String& item : SplitText(text, u';')) {
    AnsiString oid;
    ResolveInGroup(*this, 7, item, oid);
    if (!first) OIDs += ";";
    OIDs += oid;
    first = false;
  }
}

void TCryptoAPI20Engine::GetRequestSignAlgOID(AnsiString& OID) {
  const String value = platform::Trim(GetParamValue(19));
  if (value == u"CP_GOST_R3411_R3410") OID = "1.2.643.2.2.4";
  else if (value == u"RSA_MD5RSA") OID = "1.2.840.113549.1.1.4";
  else if (value == u"RSA_SHA1RSA") OID = "1.2.840.113549.1.1.5";
  else if (value == u"X957_SHA1DSA") OID = "1.2.840.10040.4.3";
  else ResolveInGroup(*this, 4, value, OID);
}

int32_t TCryptoAPI20Engine::MakePKSC7FromPKCS10(AnsiString& Request) {
  AnsiString text;
  text.reserve(Request.size());
  for (char c : Request)
    if (c != '\r' && c != '\n') text += c;
  TBytes der;
  DecodeBufferSafe(text.data(), static_cast<int64_t>(text.size()), der);
  if (der.empty()) {
    FiledCause().SetLastExceptionInfo(u"TCryptoAPI20Engine.MakePKSC7FromPKCS10: Unable to decode existing BASE64 request buffer to Der!");
    return kErrFailed;
  }
  const int32_t total = GetMaxSignAddition() + 2 * static_cast<int32_t>(Request.size());
  std::vector<uint8_t> buf(static_cast<size_t>(std::max<int32_t>(total, static_cast<int32_t>(der.size()))));
  std::memcpy(buf.data(), der.data(), der.size());
  int32_t size = static_cast<int32_t>(der.size());
  const int32_t r = InternalAddSign(buf.data(), size, static_cast<int32_t>(buf.size()), true, false, false, 0);
  if (r != 0) return r;
  Request = MimeEncodeBufferToAnsi(buf.data(), size);
  return 0;
}

void TCryptoAPI20Engine::ConvertCertToDer(const char* Buffer, int32_t Size, AnsiString& Der, bool bRequest) {
  Der.clear();
  try {
    const AnsiString shown(Buffer ? Buffer : "", Buffer && Size > 0 ? static_cast<size_t>(Size) : 0);
    SendCryptDebugText(Format(u"ConvertCertToDer -  Size %d: %s", {Size, CP1251ToString(shown.data(), shown.size())}));
    if (!Buffer || Size <= 0) return;
    TBytes data;
    if (CertutilDecode(Buffer, Size, data) && !data.empty()) {
      Der.assign(data.begin(), data.end());
      return;
    }
    if (bRequest) {
      SendCryptDebugText(Format(u"ConvertCertToDer -  request not encoded (length %d)", {Size}));
      Der.assign(Buffer, static_cast<size_t>(Size));
      return;
    }
    TCryptoAPI20_DLL* w = nullptr;
    if (GetCryptoAPI(false, w, true) != 0 || !w) return;
    int32_t needed = 0;
    if (w->GetDerCertificateByBuffer(Buffer, Size, nullptr, needed) != 0 || needed <= 0) return;
    std::vector<char> out(static_cast<size_t>(needed));
    if (w->GetDerCertificateByBuffer(Buffer, Size, out.data(), needed) != 0) return;
    Der.assign(out.data(), static_cast<size_t>(needed));
  } catch (...) {
    Der.clear();
    RecordException("ConvertCertToDer");
  }
}

}  // namespace korvel::signcore

#include "engine/wrapper/StoreUtils.h"

#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/capi2_h.h"

namespace korvel::signcore {

bool SameText(const String& A, const String& B) { return UpperCaseText(A) == UpperCaseText(B); }

bool StartsWith(const String& Text, std::u16string_view Prefix) {
  return Text.size() >= Prefix.size() && std::u16string_view(Text).substr(0, Prefix.size()) == Prefix;
}

void FreeCert(PCCERT_CONTEXT& Cert) {
  if (Cert) FCertFreeCertificateContext(Cert);
  Cert = nullptr;
}

void CloseStore(HCERTSTORE& Store) {
  if (Store) FCertCloseStore(Store, 0);
  Store = nullptr;
}

String CertSerialText(PCCERT_CONTEXT Cert) {
  String s;
  TCryptoAPI20_DLL::GetUIDFromCertContext(Cert, u"SN", s);
  return s;
}

String CertX500Name(PCCERT_CONTEXT Cert) {
  if (!Cert || !FCertNameToStrW) return String();
  CERT_NAME_BLOB* name = &Cert->pCertInfo->Subject;
  const DWORD n = FCertNameToStrW(CAPI_ENCODING, name, wincrypt::CERT_X500_NAME_STR, nullptr, 0);
  if (n == 0) return String();
  String text(n, u'\0');
  FCertNameToStrW(CAPI_ENCODING, name, wincrypt::CERT_X500_NAME_STR, reinterpret_cast<LPWSTR>(text.data()), n);
  text.resize(StrLen16(text.c_str()));
  return text;
}

}  // namespace korvel::signcore

/*
 * Small free helpers: case-blind and prefix text tests; freeing a certificate context or closing a
 * store, each clearing the caller's variable so a repeated call does nothing; and reading a
 * certificate's serial UID or X.500 subject text.
 */
#include "engine/wrapper/StoreUtils.h"

#include "engine/binding/capi_cert.h"
#include "engine/runtime/QnStrings.h"
#include "engine/wrapper/capi2_h.h"

namespace korvel::signcore {

// Both sides go through UpperCaseText, so "my" and "My" compare equal.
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
  return Cert ? NameBlobText(Cert->pCertInfo->Subject, wincrypt::CERT_X500_NAME_STR) : String();
}

}  // namespace korvel::signcore

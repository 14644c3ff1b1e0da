#pragma once
// Small helpers of the certificate-store units and of the engine's include handlers.
#include <string_view>

#include "engine/binding/cryptapi.h"

namespace korvel::signcore {

// Equal without regard to letter case.
bool SameText(const String& A, const String& B);
// Text begins with Prefix (letter case counts).
bool StartsWith(const String& Text, std::u16string_view Prefix);
// Frees the certificate context (when there is one) and clears the variable.
void FreeCert(PCCERT_CONTEXT& Cert);
// Closes the store (when there is one) and clears the variable.
void CloseStore(HCERTSTORE& Store);
// The certificate's serial as the "SN" UID text.
String CertSerialText(PCCERT_CONTEXT Cert);
// The certificate's subject in X.500 form (empty without a certificate).
String CertX500Name(PCCERT_CONTEXT Cert);

}  // namespace korvel::signcore

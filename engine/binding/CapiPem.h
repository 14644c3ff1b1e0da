#pragma once
// PEM text of certificates and CRLs as the engine writes it into files and hands it to
// clients: the armour line, CR LF, base64 of the DER in lines of 76 characters joined by
// CR LF, CR LF, the end line and one NUL byte that belongs to the text.
#include <cstdint>

#include "engine/runtime/EngineCore.h"
#include "engine/binding/cryptapi.h"

namespace korvel::signcore {

// Standard base64 of Size bytes cut into lines of 76 characters joined by CR LF; no CR LF
// after the last line. Nothing for no data.
void EncodeBase64Lines(const void* Data, int64_t Size, AnsiString& Dest);
// "-----BEGIN CERTIFICATE-----" CR LF lines CR LF "-----END CERTIFICATE-----" NUL.
void CertToPEM(PCCERT_CONTEXT Cert, AnsiString& Text);
// The same with "-----BEGIN X509 CRL-----" and "-----END X509 CRL-----".
void CRLToPEM(PCCRL_CONTEXT CRL, AnsiString& Text);

}  // namespace korvel::signcore

/*
 * Writes certificates and CRLs as PEM text: the DER is base64-encoded, cut into lines joined by CR
 * LF, and wrapped in BEGIN and END armour lines followed by one NUL.
 */
#include "engine/binding/CapiPem.h"

#include <algorithm>

#include "engine/runtime/MIMECODE.h"

namespace korvel::signcore {

namespace {

constexpr size_t kLineLength = 76;

void Armour(const char* Label, const BYTE* Der, DWORD Len, AnsiString& Text) {
  AnsiString lines;
  EncodeBase64Lines(Der, Len, lines);
  Text = AnsiString("-----BEGIN ") + Label + "-----\r\n" + lines + "\r\n-----END " + Label + "-----";
  // The terminating NUL is part of the text: files hold it and sizes count it.
  Text.push_back('\0');
}

}  // namespace

void EncodeBase64Lines(const void* Data, int64_t Size, AnsiString& Dest) {
  Dest.clear();
  TBytes b64;
  EncodeBuffer(Data, Size, b64);
  // Room for the text plus one CR LF per full line. For example, 136 characters become lines of 76
  // and 60 joined by one CR LF.
  Dest.reserve(b64.size() + b64.size() / kLineLength * 2);
  for (size_t i = 0; i < b64.size(); i += kLineLength) {
    if (i) Dest += "\r\n";
    const size_t n = std::min(kLineLength, b64.size() - i);
    Dest.append(reinterpret_cast<const char*>(b64.data() + i), n);
  }
}

void CertToPEM(PCCERT_CONTEXT Cert, AnsiString& Text) {
  Text.clear();
  // A null context leaves the text empty, with no NUL.
  if (!Cert) return;
  Armour("CERTIFICATE", Cert->pbCertEncoded, Cert->cbCertEncoded, Text);
}

void CRLToPEM(PCCRL_CONTEXT CRL, AnsiString& Text) {
  Text.clear();
  if (!CRL) return;
  Armour("X509 CRL", CRL->pbCrlEncoded, CRL->cbCrlEncoded, Text);
}

}  // namespace korvel::signcore

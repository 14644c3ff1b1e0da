// CertNameToStrW: an encoded name as text in the simple, OID and X.500 forms, with the
// separator, order and quoting flags.
#include <algorithm>
#include <cstring>

#include "stand-ins/cryptoapi/CapiCertObjects.h"

using namespace korvel::capi;
namespace w = wincrypt;

namespace {

struct X500Key {
  const char* Oid;
  const char16_t* Key;
};

// The platform's keys of the common attributes.
const X500Key kKeys[] = {
    {"2.5.4.3", u"CN"},
    {"2.5.4.4", u"SN"},
    {"2.5.4.5", u"SERIALNUMBER"},
    {"2.5.4.6", u"C"},
    {"2.5.4.7", u"L"},
    {"2.5.4.8", u"S"},
    {"2.5.4.9", u"STREET"},
    {"2.5.4.10", u"O"},
    {"2.5.4.11", u"OU"},
    {"2.5.4.12", u"T"},
    {"2.5.4.13", u"Description"},
    {"2.5.4.17", u"PostalCode"},
    {"2.5.4.18", u"POBox"},
    {"2.5.4.20", u"Phone"},
    {"2.5.4.24", u"X21Address"},
    {"2.5.4.42", u"G"},
    {"2.5.4.43", u"I"},
    {"2.5.4.46", u"dnQualifier"},
    {"1.2.840.113549.1.9.1", u"E"},
    {"1.2.840.113549.1.9.2", u"UnstructuredName"},
    {"1.2.840.113549.1.9.8", u"UnstructuredAddress"},
    {"0.9.2342.19200300.100.1.1", u"UID"},
    {"0.9.2342.19200300.100.1.25", u"DC"},
};

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool NeedsQuotes(const std::u16string& v) {
  if (v.empty()) return false;
  if (v.front() == u' ' || v.back() == u' ') return true;
  return v.find_first_of(u",+=\"\n<>#;") != std::u16string::npos;
}

std::u16string ValueText(const NameAttr& a, bool quote) {
  if (a.Type == w::CERT_RDN_ENCODED_BLOB || a.Type == w::CERT_RDN_OCTET_STRING) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string s = u"#";
    for (uint8_t b : a.Raw) {
      s += kHex[b >> 4];
      s += kHex[b & 15];
    }
    return s;
  }
  if (!quote || !NeedsQuotes(a.Text)) return a.Text;
  std::u16string s = u"\"";
  for (char16_t ch : a.Text) {
    if (ch == u'"') s += u'"';
    s += ch;
  }
  return s + u"\"";
}

}  // namespace

namespace korvel::capi {

bool NameToText(const uint8_t* p, size_t n, DWORD strType, std::u16string& out) {
  NameRdns rdns;
  try {
    rdns = ParseName(p, n);
  } catch (const Asn1Error& e) {
    SetError(e.Code);
    return false;
  }
  DWORD form = strType & 0xFFFF;
  if (form != w::CERT_SIMPLE_NAME_STR && form != w::CERT_OID_NAME_STR && form != w::CERT_X500_NAME_STR) {
    SetError(w::E_INVALIDARG);
    return false;
  }
  if (strType & w::CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
  std::u16string rdnSep = u", ";
  if (strType & w::CERT_NAME_STR_SEMICOLON_FLAG) rdnSep = u"; ";
  else if (strType & w::CERT_NAME_STR_CRLF_FLAG) rdnSep = u"\r\n";
  std::u16string attrSep = (strType & w::CERT_NAME_STR_NO_PLUS_FLAG) ? u" " : u" + ";
  bool quote = !(strType & w::CERT_NAME_STR_NO_QUOTING_FLAG);
  out.clear();
  for (size_t i = 0; i < rdns.size(); ++i) {
    if (i) out += rdnSep;
    for (size_t k = 0; k < rdns[i].size(); ++k) {
      const NameAttr& a = rdns[i][k];
      if (k) out += attrSep;
      if (form == w::CERT_OID_NAME_STR) {
        out += Ascii(a.Oid) + u"=";
      } else if (form == w::CERT_X500_NAME_STR) {
        const char16_t* key = nullptr;
        for (const auto& x : kKeys)
          if (a.Oid == x.Oid) key = x.Key;
        out += (key ? std::u16string(key) : Ascii(a.Oid)) + u"=";
      }
      out += ValueText(a, quote);
    }
  }
  return true;
}

}  // namespace korvel::capi

// The count of characters including the terminator; 1 (an empty text) on failure.
CAPI_EXPORT DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType,
                                 LPWSTR psz, DWORD csz) {
  std::u16string text;
  bool ok = (dwCertEncodingType & w::X509_ASN_ENCODING) && pName &&
            NameToText(pName->pbData, pName->cbData, dwStrType, text);
  if (!ok) {
    if (!(dwCertEncodingType & w::X509_ASN_ENCODING) || !pName) SetError(w::E_INVALIDARG);
    if (psz && csz) psz[0] = 0;
    return 1;
  }
  DWORD need = static_cast<DWORD>(text.size() + 1);
  if (!psz || !csz) return need;
  DWORD n = std::min<DWORD>(need - 1, csz - 1);
  std::memcpy(psz, text.data(), n * sizeof(char16_t));
  psz[n] = 0;
  return n + 1;
}

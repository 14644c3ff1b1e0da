#pragma once
// Encoders and decoders of the certificate structures shared by the encode/decode
// functions, the certificate contexts, the name texts and request signing.
#include <string>
#include <vector>

#include "stand-ins/cryptoapi/CapiAsn1.h"

namespace korvel::capi {

// Value types of name values (CERT_RDN_*).
inline constexpr DWORD RDN_ENCODED_BLOB = 1;
inline constexpr DWORD RDN_OCTET_STRING = 2;
inline constexpr DWORD RDN_NUMERIC = 3;
inline constexpr DWORD RDN_PRINTABLE = 4;
inline constexpr DWORD RDN_IA5 = 7;
inline constexpr DWORD RDN_BMP = 12;
inline constexpr DWORD RDN_UTF8 = 13;

// A CERT_INFO laid out at a fresh offset of the block from a TBSCertificate; its offset.
size_t DecodeCertInfo(const uint8_t* p, size_t n, OutBlock& o);

// One attribute of a name with its value as text (every string type as UTF-16; binary
// values keep their bytes in Raw).
struct NameAttr {
  std::string Oid;
  DWORD Type = 0;
  std::u16string Text;
  Bytes Raw;  // whole encoding of the value
};
using NameRdns = std::vector<std::vector<NameAttr>>;
NameRdns ParseName(const uint8_t* p, size_t n);

// A SEQUENCE OF Extension laid out as a CERT_EXTENSION array of the block; its count and
// array pointer go to the given offsets.
void DecodeExtensionList(const DerItem& seq, OutBlock& o, size_t countOff, size_t arrayOff);

Bytes EncodeAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg);
Bytes EncodeSpki(const CERT_PUBLIC_KEY_INFO& info);
Bytes EncodeRequestInfo(const CERT_REQUEST_INFO& info);
Bytes EncodeBits(const CRYPT_BIT_BLOB& bits);

}  // namespace korvel::capi

// CryptEncodeObject and CryptDecodeObject: DER for the numbered structure types and the
// extension and attribute OIDs the callers use. Decoded records and all they point to are
// laid out in the caller's one buffer.
#include <algorithm>
#include <cstring>

#include "platform/TextCodec.h"
#include "stand-ins/cryptoapi/CapiCodec.h"
#include "stand-ins/cryptoapi/CapiMsgCore.h"

using namespace korvel::capi;
namespace w = wincrypt;

namespace {

// Converts between CryptoAPI-style C records and their DER encodings. CryptEncodeObject and
// CryptDecodeObject find the structure type in kTypes, either by small number or by OID text, and
// call that row's encoder or decoder. Encoders build Bytes from the inside out with Tlv, PutTlv,
// SetOf and Append, check null pointers and character sets, and throw Asn1Error carrying the code
// to report. Decoders walk the input with DerReader, reserve every record and array in one
// OutBlock with Alloc, and fill fields by byte offset (OFF) through Put32, Ptr, Str, WStr, Blob
// and Data. Name values, alternative names, extensions, algorithms and bit strings have shared
// helpers that several types use.
#define OFF(type, field) offsetof(type, field)

// ---- name values --------------------------------------------------------------------------

struct ValueKind {
  // Pairs a CERT_RDN_* value type with its universal DER tag. kValueKinds is searched in both
  // directions, so each Type and each Tag appears in it only once.
  DWORD Type;
  uint8_t Tag;
};
const ValueKind kValueKinds[] = {
    {w::CERT_RDN_OCTET_STRING, 0x04},    {w::CERT_RDN_NUMERIC_STRING, 0x12},
    {w::CERT_RDN_PRINTABLE_STRING, 0x13}, {w::CERT_RDN_TELETEX_STRING, 0x14},
    {w::CERT_RDN_VIDEOTEX_STRING, 0x15}, {w::CERT_RDN_IA5_STRING, 0x16},
    {w::CERT_RDN_GRAPHIC_STRING, 0x19},  {w::CERT_RDN_VISIBLE_STRING, 0x1A},
    {w::CERT_RDN_GENERAL_STRING, 0x1B},  {w::CERT_RDN_UNIVERSAL_STRING, 0x1C},
    {w::CERT_RDN_BMP_STRING, 0x1E},      {w::CERT_RDN_UTF8_STRING, 0x0C},
};

// CERT_RDN_ANY_TYPE and CERT_RDN_ENCODED_BLOB are not in the table and end in CRYPT_E_ASN1_CHOICE,
// so callers must resolve those two types before calling this.
uint8_t TagOfType(DWORD type) {
  for (auto& k : kValueKinds)
    if (k.Type == type) return k.Tag;
  throw Asn1Error{w::CRYPT_E_ASN1_CHOICE};
}

// Any tag not in the table, such as 0x30 for a SEQUENCE, maps to CERT_RDN_ENCODED_BLOB. Decoders
// then keep the value's whole TLV instead of its text.
DWORD TypeOfTag(uint8_t tag) {
  for (auto& k : kValueKinds)
    if (k.Tag == tag) return k.Type;
  return w::CERT_RDN_ENCODED_BLOB;
}

// In non-wide records these three types are held as one byte per character. Every other string
// type is held as UTF-16 text.
bool IsEightBitType(DWORD t) {
  return t == w::CERT_RDN_NUMERIC_STRING || t == w::CERT_RDN_PRINTABLE_STRING || t == w::CERT_RDN_IA5_STRING;
}

// Covers the PrintableString repertoire: ASCII letters, digits and the listed punctuation,
// including space. EncodeValue also uses it to resolve CERT_RDN_ANY_TYPE.
bool IsPrintableChar(char16_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::u16string_view(u" '()+,-./:=?").find(c) != std::u16string_view::npos;
}

// The text of a wide value: cbData 0 means zero-terminated.
std::u16string WideValue(const CRYPTOAPI_BLOB& b) {
  // A null pointer gives empty text. EncodeValue, the only caller, has already rejected a null
  // pointer that comes with a nonzero length.
  if (!b.pbData) return {};
  const auto* p = reinterpret_cast<const char16_t*>(b.pbData);
  if (b.cbData == 0) return std::u16string(p);
  // cbData counts bytes, so an odd count drops its last byte. For example, cbData 5 reads two
  // characters.
  return std::u16string(p, b.cbData / 2);
}

// Only the numeric, printable and IA5 types are checked, and other types pass through. For
// example, u"12 34" passes as a NumericString, but u"12-34" throws CRYPT_E_INVALID_NUMERIC_STRING.
void CheckChars(DWORD type, const std::u16string& s) {
  for (char16_t c : s) {
    if (type == w::CERT_RDN_NUMERIC_STRING && !((c >= '0' && c <= '9') || c == ' '))
      throw Asn1Error{w::CRYPT_E_INVALID_NUMERIC_STRING};
    if (type == w::CERT_RDN_PRINTABLE_STRING && !IsPrintableChar(c))
      throw Asn1Error{w::CRYPT_E_INVALID_PRINTABLE_STRING};
    if (type == w::CERT_RDN_IA5_STRING && c > 0x7F) throw Asn1Error{w::CRYPT_E_INVALID_IA5_STRING};
  }
}

// The content bytes of a string type from UTF-16 text.
Bytes StringContent(DWORD type, const std::u16string& s) {
  Bytes out;
  // A BMPString stores each UTF-16 unit big-endian, surrogates included. For example, u'A'
  // (0x0041) becomes 00 41.
  if (type == w::CERT_RDN_BMP_STRING) {
    for (char16_t c : s) {
      out.push_back(static_cast<uint8_t>(c >> 8));
      out.push_back(static_cast<uint8_t>(c & 0xFF));
    }
  } else if (type == w::CERT_RDN_UTF8_STRING) {
    std::string u = Utf16ToUtf8(s);
    out.assign(u.begin(), u.end());
  } else if (type == w::CERT_RDN_UNIVERSAL_STRING) {
    // A UniversalString takes four big-endian bytes per code point. A well-formed surrogate pair
    // is joined first, so D83D DE00 becomes 0x1F600 and is written as 00 01 F6 00. A lone
    // surrogate is written as its own value.
    for (size_t i = 0; i < s.size(); ++i) {
      uint32_t cp = s[i];
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      }
      for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<uint8_t>((cp >> sh) & 0xFF));
    }
  } else {
    // The 8-bit string types and the teletex, videotex, graphic, visible and general types all
    // take one byte per character. Only the first three get a repertoire check. Any character
    // above U+00FF throws.
    CheckChars(type, s);
    for (char16_t c : s) {
      if (c > 0xFF) throw Asn1Error{w::CRYPT_E_INVALID_PRINTABLE_STRING};
      out.push_back(static_cast<uint8_t>(c));
    }
  }
  return out;
}

// UTF-16 text of a string value's content.
std::u16string StringText(DWORD type, const uint8_t* p, size_t n) {
  std::u16string out;
  if (type == w::CERT_RDN_BMP_STRING) {
    // An odd BMPString length cannot hold whole two-byte characters, so it is reported as corrupt.
    if (n % 2) throw Asn1Error{w::CRYPT_E_ASN1_CORRUPT};
    for (size_t i = 0; i < n; i += 2) out += static_cast<char16_t>((p[i] << 8) | p[i + 1]);
  } else if (type == w::CERT_RDN_UTF8_STRING) {
    out = Utf8ToUtf16(std::string(reinterpret_cast<const char*>(p), n));
  } else if (type == w::CERT_RDN_UNIVERSAL_STRING) {
    // A UniversalString length must be a multiple of four bytes.
    if (n % 4) throw Asn1Error{w::CRYPT_E_ASN1_CORRUPT};
    for (size_t i = 0; i < n; i += 4) {
      uint32_t cp = (static_cast<uint32_t>(p[i]) << 24) | (p[i + 1] << 16) | (p[i + 2] << 8) | p[i + 3];
      // A character is a Unicode scalar value: no surrogate, nothing above U+10FFFF (such
      // text has no UTF-16 form that encodes back to the same bytes).
      if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) throw Asn1Error{w::CRYPT_E_ASN1_CORRUPT};
      korvel::platform::AppendUtf16(cp, out);
    }
  } else {
    // The remaining types widen each byte into one UTF-16 unit. For example, byte 0xE9 becomes
    // U+00E9, and 0xFF is the largest unit this produces.
    for (size_t i = 0; i < n; ++i) out += static_cast<char16_t>(p[i]);
  }
  return out;
}

// Encodes one name value. wide: the caller's strings are all UTF-16 (the Unicode types).
Bytes EncodeValue(DWORD type, const CRYPTOAPI_BLOB& v, bool wide) {
  // A null pointer is only allowed with a zero length, and this holds for every value type,
  // including the encoded blob.
  if (v.cbData && !v.pbData) throw Asn1Error{w::E_INVALIDARG};
  if (type == w::CERT_RDN_ENCODED_BLOB) {
    Bytes raw(v.pbData, v.pbData + v.cbData);
    // An encoded blob goes out unchanged. ReadWhole is given the blob's own first byte as the
    // expected tag, so only the tag is free: the bytes must still form one complete DER item.
    ReadWhole(raw.data(), raw.size(), raw.empty() ? 0 : raw[0]);  // one whole item
    return raw;
  }
  // Octet strings keep their raw bytes in both narrow and wide mode.
  if (type == w::CERT_RDN_OCTET_STRING) return Tlv(0x04, Bytes(v.pbData, v.pbData + v.cbData));
  if (wide) {
    std::u16string s = WideValue(v);
    // ANY_TYPE becomes a PrintableString when every character fits its repertoire, and a BMPString
    // otherwise. For example, u"Bob" encodes as 13 03 42 6F 62 and u"é" as 1E 02 00 E9.
    if (type == w::CERT_RDN_ANY_TYPE) {
      type = std::all_of(s.begin(), s.end(), IsPrintableChar) ? w::CERT_RDN_PRINTABLE_STRING
                                                                : w::CERT_RDN_BMP_STRING;
    }
    return Tlv(TagOfType(type), StringContent(type, s));
  }
  // As decoding lays them out: 8-bit bytes for the numeric, printable and IA5 strings,
  // UTF-16 text for every other string type.
  if (!IsEightBitType(type)) return Tlv(TagOfType(type), StringContent(type, WideValue(v)));
  // TagOfType runs before the character check, so an unknown type fails with CRYPT_E_ASN1_CHOICE
  // before any content is examined.
  uint8_t tag = TagOfType(type);
  std::u16string chars;
  // The bytes are widened only so that CheckChars can test them. The original bytes are what gets
  // written, so "ab" stays 61 62 after 13 02.
  for (DWORD i = 0; i < v.cbData; ++i) chars += static_cast<char16_t>(v.pbData[i]);
  CheckChars(type, chars);
  return Tlv(tag, Bytes(v.pbData, v.pbData + v.cbData));
}

// Lays out a decoded value into (type field, blob) of a record.
void DecodeValue(const DerItem& item, OutBlock& o, size_t typeOff, size_t blobOff, bool wide) {
  DWORD type = TypeOfTag(item.Tag);
  // An unrecognised tag keeps the whole TLV (Start, Total). EncodeValue then passes that blob
  // through unchanged, so decoding and re-encoding gives the same bytes.
  if (type == w::CERT_RDN_ENCODED_BLOB) {
    o.Put32(typeOff, type);
    o.Blob(blobOff, item.Start, item.Total);
    return;
  }
  o.Put32(typeOff, type);
  // Octet strings store only their content bytes, matching the encoder's Tlv(0x04, ...) form.
  if (type == w::CERT_RDN_OCTET_STRING) {
    o.Blob(blobOff, item.Body, item.Len);
    return;
  }
  // In narrow mode the 8-bit types are copied byte for byte. This mirrors the non-wide path of
  // EncodeValue.
  if (!wide && IsEightBitType(type)) {
    o.Blob(blobOff, item.Body, item.Len, 1);
    return;
  }
  // Every other string, and every string in wide mode, is converted to UTF-16 and stored as
  // s.size() * 2 bytes.
  std::u16string s = StringText(type, item.Body, item.Len);
  o.Blob(blobOff, reinterpret_cast<const uint8_t*>(s.data()), s.size() * 2, 2);
}

// ---- common pieces ------------------------------------------------------------------------

std::string CheckedOid(const char* oid) {
  // A null OID pointer becomes CRYPT_E_OID_FORMAT. The copy gives callers a std::string whose
  // c_str() they pass on to OidDer.
  if (!oid) throw Asn1Error{w::CRYPT_E_OID_FORMAT};
  return oid;
}

Bytes BlobBytes(const CRYPTOAPI_BLOB& b) {
  // An empty blob gives empty Bytes, even when pbData is null. A null pointer with a nonzero
  // length is E_INVALIDARG.
  if (b.cbData && !b.pbData) throw Asn1Error{w::E_INVALIDARG};
  return b.cbData ? Bytes(b.pbData, b.pbData + b.cbData) : Bytes();
}

void CheckOneItem(const Bytes& b) {
  // Empty input is rejected with CRYPT_E_ASN1_EOD before any parsing. Otherwise one item is read
  // and Done is called on the reader, so nothing may follow that item.
  if (b.empty()) throw Asn1Error{CRYPT_E_ASN1_EOD};
  DerReader r(b.data(), b.size());
  r.Next();
  r.Done();
}

// An AlgorithmIdentifier is an OID followed by optional parameters. Parameters are stored as their
// whole TLV, so NULL parameters come out as the two bytes 05 00, and absent parameters leave the
// blob unwritten.
void DecodeAlg(const DerItem& seq, OutBlock& o, size_t off) {
  DerReader r(seq);
  DerItem oid = r.Expect(0x06);
  o.Str(off + OFF(CRYPT_ALGORITHM_IDENTIFIER, pszObjId), OidText(oid.Body, oid.Len));
  if (!r.AtEnd()) {
    DerItem params = r.Next();
    o.Blob(off + OFF(CRYPT_ALGORITHM_IDENTIFIER, Parameters), params.Start, params.Total);
  }
  r.Done();
}

void DecodeBits(const DerItem& bits, OutBlock& o, size_t off) {
  // The first content byte is the unused-bit count, 0 to 7, and a bit string with no data bytes
  // must have a count of 0. For example, 03 02 07 80 gives cbData 1, pbData {0x80} and cUnusedBits
  // 7. The tag is not examined, so callers may pass implicitly tagged items.
  if (bits.Len == 0 || bits.Body[0] > 7 || (bits.Len == 1 && bits.Body[0] != 0))
    throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
  o.Blob(off + OFF(CRYPT_BIT_BLOB, cbData), bits.Body + 1, bits.Len - 1);
  o.Put32(off + OFF(CRYPT_BIT_BLOB, cUnusedBits), bits.Body[0]);
}

Bytes EncodeBitsContent(const CRYPT_BIT_BLOB& b) {
  if (b.cbData && !b.pbData) throw Asn1Error{w::E_INVALIDARG};
  // An unused-bit count above 7, or any unused bits with no data bytes, cannot be encoded.
  if (b.cUnusedBits > 7 || (b.cbData == 0 && b.cUnusedBits)) throw Asn1Error{w::E_INVALIDARG};
  Bytes c{static_cast<uint8_t>(b.cUnusedBits)};
#pragma GCC diagnostic push
  // GCC 12 false positive: the insertion's inlined copy is bounded by the one-byte start of
  // the vector, not by the buffer the insertion grows it to.
#pragma GCC diagnostic ignored "-Warray-bounds"
#if !defined(__clang__)  // a GCC-only warning
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  Append(c, b.pbData, b.cbData);
#pragma GCC diagnostic pop
  // The unused low bits of the last byte are cleared. For example, 0xFF with 3 unused bits becomes
  // 0xFF << 3 truncated to 8 bits, which is 0xF8.
  if (b.cbData) c.back() &= static_cast<uint8_t>(0xFF << b.cUnusedBits);
  return c;
}

// Named-bit lists (key usage) drop trailing zero bits.
Bytes EncodeNamedBits(const CRYPT_BIT_BLOB& b) {
  if (b.cbData && !b.pbData) throw Asn1Error{w::E_INVALIDARG};
  Bytes bytes(b.pbData, b.pbData + b.cbData);
  // The masked-off bits are cleared first so that they cannot keep a trailing byte alive.
  if (!bytes.empty() && b.cUnusedBits < 8) bytes.back() &= static_cast<uint8_t>(0xFF << b.cUnusedBits);
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  // After trailing zero bytes are dropped, the unused count is the number of zero low bits in the
  // new last byte. For example, {0xA0, 0x00} becomes 03 02 05 A0.
  uint8_t unused = 0;
  if (!bytes.empty())
    while (!(bytes.back() & (1u << unused))) ++unused;
  // All-zero or empty input leaves no data bytes and encodes as 03 01 00. EncKeyAttributes relies
  // on that three-byte size.
  Bytes c{unused};
  Append(c, bytes);
  return Tlv(0x03, c);
}

}  // namespace

// Every extension is collected first so that the count can be written and the array reserved in
// one Alloc. Each extension must be SEQUENCE { OID, optional BOOLEAN, OCTET STRING } with nothing
// after it.
void korvel::capi::DecodeExtensionList(const DerItem& seq, OutBlock& o, size_t countOff, size_t arrayOff) {
  std::vector<DerItem> items;
  DerReader r(seq);
  while (!r.AtEnd()) items.push_back(r.Expect(0x30));
  o.Put32(countOff, static_cast<DWORD>(items.size()));
  if (items.empty()) return;
  size_t arr = o.Alloc(items.size() * sizeof(CERT_EXTENSION));
  o.Ptr(arrayOff, arr);
  for (size_t i = 0; i < items.size(); ++i) {
    size_t e = arr + i * sizeof(CERT_EXTENSION);
    DerReader x(items[i]);
    DerItem oid = x.Expect(0x06);
    o.Str(e + OFF(CERT_EXTENSION, pszObjId), OidText(oid.Body, oid.Len));
    // fCritical is written only when the BOOLEAN is present. That BOOLEAN must have exactly one
    // content byte, and any nonzero byte counts as true.
    if (x.PeekTag() == 0x01) {
      DerItem crit = x.Next();
      if (crit.Len != 1) throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
      o.Put32(e + OFF(CERT_EXTENSION, fCritical), crit.Body[0] ? 1 : 0);
    }
    DerItem val = x.Expect(0x04);
    x.Done();
    // Value holds only the OCTET STRING content, which is the extension's own DER.
    o.Blob(e + OFF(CERT_EXTENSION, Value), val.Body, val.Len);
  }
}

namespace {

Bytes EncodeExtensionList(DWORD count, const CERT_EXTENSION* ext) {
  // A null array is only allowed with a count of zero. Zero extensions encode as 30 00.
  if (count && !ext) throw Asn1Error{w::E_INVALIDARG};
  Bytes body;
  for (DWORD i = 0; i < count; ++i) {
    Bytes e = OidDer(CheckedOid(ext[i].pszObjId).c_str());
    // Only a true criticality is written, as 01 01 FF. False is left out, as DER does for a
    // default value.
    if (ext[i].fCritical) Append(e, Bytes{0x01, 0x01, 0xFF});
    PutTlv(e, 0x04, BlobBytes(ext[i].Value));
    PutTlv(body, 0x30, e);
  }
  return Tlv(0x30, body);
}

// ---- names ----------------------------------------------------------------------------------

Bytes EncodeName(const CERT_NAME_INFO& n, bool wide) {
  // Each RDN's encoded attribute sequences are handed to SetOf together. The RDNs themselves are
  // written in the caller's order.
  if (n.cRDN && !n.rgRDN) throw Asn1Error{w::E_INVALIDARG};
  Bytes body;
  for (DWORD i = 0; i < n.cRDN; ++i) {
    const CERT_RDN& rdn = n.rgRDN[i];
    if (rdn.cRDNAttr && !rdn.rgRDNAttr) throw Asn1Error{w::E_INVALIDARG};
    std::vector<Bytes> attrs;
    for (DWORD k = 0; k < rdn.cRDNAttr; ++k) {
      const CERT_RDN_ATTR& a = rdn.rgRDNAttr[k];
      Bytes e = OidDer(CheckedOid(a.pszObjId).c_str());
      // The wide flag decides whether the value text is read as UTF-16 for every type or as bytes
      // for the 8-bit types (see EncodeValue).
      Append(e, EncodeValue(a.dwValueType, a.Value, wide));
      attrs.push_back(Tlv(0x30, e));
    }
    Append(body, SetOf(std::move(attrs)));
  }
  return Tlv(0x30, body);
}

// Arrays are reserved on two levels: one CERT_RDN array, then one CERT_RDN_ATTR array for each
// non-empty RDN. An empty SET gives cRDNAttr 0 and no array.
void DecodeNameInto(const DerItem& name, OutBlock& o, size_t off, bool wide) {
  std::vector<DerItem> rdns;
  DerReader r(name);
  while (!r.AtEnd()) rdns.push_back(r.Expect(0x31));
  o.Put32(off + OFF(CERT_NAME_INFO, cRDN), static_cast<DWORD>(rdns.size()));
  if (rdns.empty()) return;
  size_t arr = o.Alloc(rdns.size() * sizeof(CERT_RDN));
  o.Ptr(off + OFF(CERT_NAME_INFO, rgRDN), arr);
  for (size_t i = 0; i < rdns.size(); ++i) {
    std::vector<DerItem> attrs;
    DerReader s(rdns[i]);
    while (!s.AtEnd()) attrs.push_back(s.Expect(0x30));
    size_t rdn = arr + i * sizeof(CERT_RDN);
    o.Put32(rdn + OFF(CERT_RDN, cRDNAttr), static_cast<DWORD>(attrs.size()));
    if (attrs.empty()) continue;
    size_t aa = o.Alloc(attrs.size() * sizeof(CERT_RDN_ATTR));
    o.Ptr(rdn + OFF(CERT_RDN, rgRDNAttr), aa);
    for (size_t k = 0; k < attrs.size(); ++k) {
      size_t a = aa + k * sizeof(CERT_RDN_ATTR);
      DerReader x(attrs[k]);
      DerItem oid = x.Expect(0x06);
      o.Str(a + OFF(CERT_RDN_ATTR, pszObjId), OidText(oid.Body, oid.Len));
      // The value may carry any tag. DecodeValue decides whether it is stored as text, raw bytes
      // or a whole encoded blob.
      DerItem val = x.Next();
      x.Done();
      DecodeValue(val, o, a + OFF(CERT_RDN_ATTR, dwValueType), a + OFF(CERT_RDN_ATTR, Value), wide);
    }
  }
}

// ---- alternative names --------------------------------------------------------------------

Bytes EncodeAltEntry(const CERT_ALT_NAME_ENTRY& e) {
  // A null string is E_INVALIDARG. The text must be ASCII, otherwise CheckChars throws
  // CRYPT_E_INVALID_IA5_STRING.
  auto ia5 = [](const char16_t* s) {
    if (!s) throw Asn1Error{w::E_INVALIDARG};
    return StringContent(w::CERT_RDN_IA5_STRING, std::u16string(s));
  };
  // GeneralName context tags: otherName is [0] constructed, the three text forms are implicit [1],
  // [2] and [6], the directory name is explicit [4], the IP address is [7] and the registered ID
  // is [8].
  switch (e.dwAltNameChoice) {
    case w::CERT_ALT_NAME_OTHER_NAME: {
      if (!e.pOtherName) throw Asn1Error{w::E_INVALIDARG};
      Bytes b = OidDer(CheckedOid(e.pOtherName->pszObjId).c_str());
      Bytes v = BlobBytes(e.pOtherName->Value);
      // The other-name value must be one DER item. It is wrapped in an explicit [0] after the OID,
      // and the whole sequence is then tagged A0 in place of 30.
      CheckOneItem(v);
      PutTlv(b, 0xA0, v);
      return Tlv(0xA0, b);
    }
    case w::CERT_ALT_NAME_RFC822_NAME: return Tlv(0x81, ia5(e.pwszRfc822Name));
    case w::CERT_ALT_NAME_DNS_NAME: return Tlv(0x82, ia5(e.pwszDNSName));
    case w::CERT_ALT_NAME_DIRECTORY_NAME: {
      // The directory-name blob must already be one encoded item, which is wrapped in explicit
      // [4]. Whether that item is a Name is not checked here.
      Bytes n = BlobBytes(e.DirectoryName);
      CheckOneItem(n);
      return Tlv(0xA4, n);
    }
    case w::CERT_ALT_NAME_URL: return Tlv(0x86, ia5(e.pwszURL));
    // IP address bytes are written as given, with no check on their length.
    case w::CERT_ALT_NAME_IP_ADDRESS: return Tlv(0x87, BlobBytes(e.IPAddress));
    // The tag is implicit [8], so OidContent supplies the OID content bytes without the 06 tag and
    // length.
    case w::CERT_ALT_NAME_REGISTERED_ID: return Tlv(0x88, OidContent(CheckedOid(e.pszRegisteredID).c_str()));
    default: throw Asn1Error{w::CRYPT_E_ASN1_CHOICE};
  }
}

// With tag 0x30 the list is a plain SEQUENCE. Other callers pass an implicit context tag such as
// A1 or A2, and the entries are unchanged either way.
Bytes EncodeAltNames(const CERT_ALT_NAME_INFO& info, uint8_t tag) {
  if (info.cAltEntry && !info.rgAltEntry) throw Asn1Error{w::E_INVALIDARG};
  Bytes body;
  for (DWORD i = 0; i < info.cAltEntry; ++i) Append(body, EncodeAltEntry(info.rgAltEntry[i]));
  return Tlv(tag, body);
}

void DecodeAltEntry(const DerItem& it, OutBlock& o, size_t e) {
  // The three text choices are read as IA5String bytes, each widened to one UTF-16 unit, and
  // stored as wide strings.
  auto wide = [&](DWORD choice, size_t field) {
    o.Put32(e + OFF(CERT_ALT_NAME_ENTRY, dwAltNameChoice), choice);
    o.WStr(e + field, StringText(w::CERT_RDN_IA5_STRING, it.Body, it.Len));
  };
  // All union members share this offset. Each case writes dwAltNameChoice and then fills u as a
  // pointer, string or blob.
  size_t u = e + OFF(CERT_ALT_NAME_ENTRY, pOtherName);  // the union
  switch (it.Tag) {
    // otherName must hold exactly an OID and one explicit [0] with exactly one item inside. The
    // CERT_OTHER_NAME record is reserved separately and reached through the union pointer, and its
    // Value keeps the item's whole TLV.
    case 0xA0: {
      DerReader r(it);
      DerItem oid = r.Expect(0x06);
      DerItem val = r.Expect(0xA0);
      r.Done();
      DerReader inner(val);
      DerItem v = inner.Next();
      inner.Done();
      size_t on = o.Alloc(sizeof(CERT_OTHER_NAME));
      o.Put32(e + OFF(CERT_ALT_NAME_ENTRY, dwAltNameChoice), w::CERT_ALT_NAME_OTHER_NAME);
      o.Ptr(u, on);
      o.Str(on + OFF(CERT_OTHER_NAME, pszObjId), OidText(oid.Body, oid.Len));
      o.Blob(on + OFF(CERT_OTHER_NAME, Value), v.Start, v.Total);
      return;
    }
    case 0x81: return wide(w::CERT_ALT_NAME_RFC822_NAME, OFF(CERT_ALT_NAME_ENTRY, pwszRfc822Name));
    case 0x82: return wide(w::CERT_ALT_NAME_DNS_NAME, OFF(CERT_ALT_NAME_ENTRY, pwszDNSName));
    case 0x86: return wide(w::CERT_ALT_NAME_URL, OFF(CERT_ALT_NAME_ENTRY, pwszURL));
    // The explicit [4] must wrap exactly one SEQUENCE. That SEQUENCE is stored whole, as the
    // one-item blob the encoder expects back.
    case 0xA4: {
      DerReader r(it);
      DerItem n = r.Expect(0x30);
      r.Done();
      o.Put32(e + OFF(CERT_ALT_NAME_ENTRY, dwAltNameChoice), w::CERT_ALT_NAME_DIRECTORY_NAME);
      o.Blob(u, n.Start, n.Total);
      return;
    }
    // IP address content is stored as is, of any length.
    case 0x87:
      o.Put32(e + OFF(CERT_ALT_NAME_ENTRY, dwAltNameChoice), w::CERT_ALT_NAME_IP_ADDRESS);
      o.Blob(u, it.Body, it.Len);
      return;
    case 0x88:
      o.Put32(e + OFF(CERT_ALT_NAME_ENTRY, dwAltNameChoice), w::CERT_ALT_NAME_REGISTERED_ID);
      o.Str(u, OidText(it.Body, it.Len));
      return;
    // Other tags, such as constructed [3] or [5], are rejected with CRYPT_E_ASN1_BADTAG.
    default: throw Asn1Error{w::CRYPT_E_ASN1_BADTAG};
  }
}

void DecodeAltNamesInto(const DerItem& seq, OutBlock& o, size_t off) {
  std::vector<DerItem> items;
  DerReader r(seq);
  while (!r.AtEnd()) items.push_back(r.Next());
  o.Put32(off + OFF(CERT_ALT_NAME_INFO, cAltEntry), static_cast<DWORD>(items.size()));
  if (items.empty()) return;
  // The entry array is reserved only when there is at least one entry. An empty list gives
  // cAltEntry 0.
  size_t arr = o.Alloc(items.size() * sizeof(CERT_ALT_NAME_ENTRY));
  o.Ptr(off + OFF(CERT_ALT_NAME_INFO, rgAltEntry), arr);
  for (size_t i = 0; i < items.size(); ++i) DecodeAltEntry(items[i], o, arr + i * sizeof(CERT_ALT_NAME_ENTRY));
}

// ---- the structure types --------------------------------------------------------------------

using Encoder = Bytes (*)(const void*);
using Decoder = void (*)(const uint8_t*, size_t, OutBlock&);

// Reinterprets the caller's pvStructInfo as the record type that kTypes pairs with the encoder.
// Nothing checks that the caller passed that type.
template <class T>
const T& As(const void* p) {
  return *static_cast<const T*>(p);
}

Bytes EncCert(const void* v) {
  auto& c = As<CERT_SIGNED_CONTENT_INFO>(v);
  Bytes tbs = BlobBytes(c.ToBeSigned);
  // ToBeSigned must already be one DER item, and it is copied in unchanged.
  CheckOneItem(tbs);
  Bytes body = tbs;
  Append(body, EncodeAlgorithm(c.SignatureAlgorithm));
  // The signature is held least significant byte first, as CryptoAPI signs.
  CRYPT_BIT_BLOB sig = c.Signature;
  Bytes rev(sig.pbData, sig.pbData + (sig.pbData ? sig.cbData : 0));
  // The reversal works on a local copy, so the caller's signature bytes are left as they were. sig
  // points at that copy only for the EncodeBits call.
  std::reverse(rev.begin(), rev.end());
  sig.pbData = rev.data();
  Append(body, EncodeBits(sig));
  return Tlv(0x30, body);
}

void DecCert(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  size_t root = o.Alloc(sizeof(CERT_SIGNED_CONTENT_INFO));
  DerReader r(all);
  // The to-be-signed part keeps its own tag and length, so the blob equals those input bytes
  // exactly.
  DerItem tbs = r.Next();
  o.Blob(root + OFF(CERT_SIGNED_CONTENT_INFO, ToBeSigned), tbs.Start, tbs.Total);
  DecodeAlg(r.Expect(0x30), o, root + OFF(CERT_SIGNED_CONTENT_INFO, SignatureAlgorithm));
  DerItem bits = r.Expect(0x03);
  r.Done();
  // DecodeBits is not used here because the bytes are reversed before they are stored. For
  // example, content 00 01 02 03 is stored as 03 02 01 with cUnusedBits 0.
  if (bits.Len == 0 || bits.Body[0] > 7) throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
  Bytes rev(bits.Body + 1, bits.Body + bits.Len);
  std::reverse(rev.begin(), rev.end());
  size_t s = root + OFF(CERT_SIGNED_CONTENT_INFO, Signature);
  o.Blob(s, rev.data(), rev.size());
  o.Put32(s + OFF(CRYPT_BIT_BLOB, cUnusedBits), bits.Body[0]);
}

Bytes EncRequest(const void* v) { return EncodeRequestInfo(As<CERT_REQUEST_INFO>(v)); }

// SubjectPublicKeyInfo must be exactly an algorithm SEQUENCE followed by a BIT STRING key.
void DecodeSpkiInto(const DerItem& spki, OutBlock& o, size_t off) {
  DerReader r(spki);
  DecodeAlg(r.Expect(0x30), o, off + OFF(CERT_PUBLIC_KEY_INFO, Algorithm));
  DecodeBits(r.Expect(0x03), o, off + OFF(CERT_PUBLIC_KEY_INFO, PublicKey));
  r.Done();
}

void DecRequest(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  size_t root = o.Alloc(sizeof(CERT_REQUEST_INFO));
  DerReader r(all);
  o.Put32(root + OFF(CERT_REQUEST_INFO, dwVersion), DwordValue(r.Expect(0x02)));
  DerItem name = r.Expect(0x30);
  // The subject Name is kept as its whole DER blob and is not decoded.
  o.Blob(root + OFF(CERT_REQUEST_INFO, Subject), name.Start, name.Total);
  DecodeSpkiInto(r.Expect(0x30), o, root + OFF(CERT_REQUEST_INFO, SubjectPublicKeyInfo));
  // The [0] attribute set is optional on input, although EncodeRequestInfo always writes it. When
  // the set is absent, cAttribute and rgAttribute are not written.
  if (!r.AtEnd()) {
    DerItem set = r.Expect(0xA0);
    std::vector<DerItem> attrs;
    DerReader a(set);
    while (!a.AtEnd()) attrs.push_back(a.Expect(0x30));
    o.Put32(root + OFF(CERT_REQUEST_INFO, cAttribute), static_cast<DWORD>(attrs.size()));
    if (!attrs.empty()) {
      size_t arr = o.Alloc(attrs.size() * sizeof(CRYPT_ATTRIBUTE));
      o.Ptr(root + OFF(CERT_REQUEST_INFO, rgAttribute), arr);
      for (size_t i = 0; i < attrs.size(); ++i) {
        size_t at = arr + i * sizeof(CRYPT_ATTRIBUTE);
        DerReader x(attrs[i]);
        DerItem oid = x.Expect(0x06);
        o.Str(at + OFF(CRYPT_ATTRIBUTE, pszObjId), OidText(oid.Body, oid.Len));
        DerItem vals = x.Expect(0x31);
        x.Done();
        std::vector<DerItem> vs;
        DerReader y(vals);
        while (!y.AtEnd()) vs.push_back(y.Next());
        o.Put32(at + OFF(CRYPT_ATTRIBUTE, cValue), static_cast<DWORD>(vs.size()));
        if (vs.empty()) continue;
        size_t va = o.Alloc(vs.size() * sizeof(CRYPT_ATTR_BLOB));
        o.Ptr(at + OFF(CRYPT_ATTRIBUTE, rgValue), va);
        // Each attribute value is stored as its whole TLV, the form the encoder checks with
        // CheckOneItem.
        for (size_t k = 0; k < vs.size(); ++k) o.Blob(va + k * sizeof(CRYPT_ATTR_BLOB), vs[k].Start, vs[k].Total);
      }
    }
  }
  r.Done();
}

Bytes EncExtensions(const void* v) {
  auto& e = As<CERT_EXTENSIONS>(v);
  return EncodeExtensionList(e.cExtension, e.rgExtension);
}
void DecExtensions(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  size_t root = o.Alloc(sizeof(CERT_EXTENSIONS));
  // The whole input is one SEQUENCE of extensions, decoded by the same routine that handles the
  // extensions inside a certificate.
  DecodeExtensionList(all, o, root + OFF(CERT_EXTENSIONS, cExtension), root + OFF(CERT_EXTENSIONS, rgExtension));
}

Bytes EncNameValue(const void* v) {
  auto& nv = As<CERT_NAME_VALUE>(v);
  // Narrow mode: the three 8-bit types are taken as bytes, and other string types as UTF-16.
  return EncodeValue(nv.dwValueType, nv.Value, false);
}
Bytes EncUnicodeNameValue(const void* v) {
  auto& nv = As<CERT_NAME_VALUE>(v);
  return EncodeValue(nv.dwValueType, nv.Value, true);
}
void DecNameValueAs(const uint8_t* p, size_t n, OutBlock& o, bool wide) {
  // Null or empty input is CRYPT_E_ASN1_EOD. ReadWhole is not used because the value may carry any
  // tag.
  if (!p || !n) throw Asn1Error{CRYPT_E_ASN1_EOD};
  DerReader r(p, n);
  DerItem it = r.Next();
  r.Done();
  // In wide mode only the tags listed in kValueKinds are accepted, so a SEQUENCE is
  // CRYPT_E_ASN1_BADTAG. In narrow mode the same SEQUENCE is stored as an encoded blob.
  if (wide && TypeOfTag(it.Tag) == w::CERT_RDN_ENCODED_BLOB) throw Asn1Error{CRYPT_E_ASN1_BADTAG};
  size_t root = o.Alloc(sizeof(CERT_NAME_VALUE));
  DecodeValue(it, o, root + OFF(CERT_NAME_VALUE, dwValueType), root + OFF(CERT_NAME_VALUE, Value), wide);
}
void DecNameValue(const uint8_t* p, size_t n, OutBlock& o) { DecNameValueAs(p, n, o, false); }
void DecUnicodeNameValue(const uint8_t* p, size_t n, OutBlock& o) { DecNameValueAs(p, n, o, true); }

// The narrow and Unicode name types differ only in the wide flag, which changes how the numeric,
// printable and IA5 values are held.
Bytes EncName(const void* v) { return EncodeName(As<CERT_NAME_INFO>(v), false); }
Bytes EncUnicodeName(const void* v) { return EncodeName(As<CERT_NAME_INFO>(v), true); }
void DecName(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  DecodeNameInto(all, o, o.Alloc(sizeof(CERT_NAME_INFO)), false);
}
void DecUnicodeName(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  DecodeNameInto(all, o, o.Alloc(sizeof(CERT_NAME_INFO)), true);
}

Bytes EncOctets(const void* v) { return Tlv(0x04, BlobBytes(As<CRYPT_DATA_BLOB>(v))); }
void DecOctets(const uint8_t* p, size_t n, OutBlock& o) {
  // Only the OCTET STRING content is stored, in a CRYPT_DATA_BLOB root record.
  DerItem it = ReadWhole(p, n, 0x04);
  o.Blob(o.Alloc(sizeof(CRYPT_DATA_BLOB)), it.Body, it.Len);
}

Bytes EncBitsType(const void* v) { return EncodeBits(As<CRYPT_BIT_BLOB>(v)); }
void DecBitsType(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem it = ReadWhole(p, n, 0x03);
  DecodeBits(it, o, o.Alloc(sizeof(CRYPT_BIT_BLOB)));
}
// Key usage is encoded in minimal named-bit form but decoded by the plain bit-string decoder. For
// example, 03 02 05 A0 decodes to pbData {0xA0} with cUnusedBits 5.
Bytes EncKeyUsage(const void* v) { return EncodeNamedBits(As<CRYPT_BIT_BLOB>(v)); }

// pvStructInfo is read as a 32-bit signed integer.
Bytes EncInt(const void* v) { return Tlv(0x02, IntContent(As<int32_t>(v))); }
// INTEGER and ENUMERATED share this body and differ only in the tag that ReadWhole expects. The
// result is a four-byte root record holding IntValue's result.
void DecIntTagged(const uint8_t* p, size_t n, OutBlock& o, uint8_t tag) {
  DerItem it = ReadWhole(p, n, tag);
  size_t root = o.Alloc(sizeof(int32_t));
  o.Put32(root, static_cast<DWORD>(IntValue(it)));
}
void DecInt(const uint8_t* p, size_t n, OutBlock& o) { DecIntTagged(p, n, o, 0x02); }
Bytes EncEnum(const void* v) { return Tlv(0x0A, IntContent(As<int32_t>(v))); }
void DecEnum(const uint8_t* p, size_t n, OutBlock& o) { DecIntTagged(p, n, o, 0x0A); }

Bytes EncSeqOfAny(const void* v) {
  auto& s = As<CRYPT_SEQUENCE_OF_ANY>(v);
  // Each element must be one whole DER item and is appended unchanged. A count of 0 gives 30 00.
  if (s.cValue && !s.rgValue) throw Asn1Error{w::E_INVALIDARG};
  Bytes body;
  for (DWORD i = 0; i < s.cValue; ++i) {
    Bytes e = BlobBytes(s.rgValue[i]);
    CheckOneItem(e);
    Append(body, e);
  }
  return Tlv(0x30, body);
}
void DecSeqOfAny(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  std::vector<DerItem> items;
  DerReader r(all);
  while (!r.AtEnd()) items.push_back(r.Next());
  size_t root = o.Alloc(sizeof(CRYPT_SEQUENCE_OF_ANY));
  o.Put32(root + OFF(CRYPT_SEQUENCE_OF_ANY, cValue), static_cast<DWORD>(items.size()));
  if (items.empty()) return;
  size_t arr = o.Alloc(items.size() * sizeof(CRYPT_DER_BLOB));
  o.Ptr(root + OFF(CRYPT_SEQUENCE_OF_ANY, rgValue), arr);
  for (size_t i = 0; i < items.size(); ++i) o.Blob(arr + i * sizeof(CRYPT_DER_BLOB), items[i].Start, items[i].Total);
}

// 2.5.29.16 and the period inside 2.5.29.2: [0] and [1] GeneralizedTime, both optional.
Bytes EncodePeriodBody(const CERT_PRIVATE_KEY_VALIDITY& v) {
  Bytes body;
  auto put = [&body](const FILETIME& ft, uint8_t tag) {
    // An all-zero FILETIME means absent, and that field is left out.
    if (!ft.dwLowDateTime && !ft.dwHighDateTime) return;
    Bytes t = TimeDer(ft, false);
    // The first byte of TimeDer's output is its universal time tag. It is replaced with the
    // implicit context tag, and the length and content stay as they are.
    t[0] = tag;
    Append(body, t);
  };
  put(v.NotBefore, 0x80);
  put(v.NotAfter, 0x81);
  return body;
}
void DecodePeriodInto(const DerItem& seq, OutBlock& o, size_t off) {
  DerReader r(seq);
  // Both fields are optional and must come in the order [0], [1]. A [1] followed by a [0], or any
  // other tag, is left unread, and Done then sees it.
  if (r.PeekTag() == 0x80) {
    FILETIME ft = TimeValue(r.Next());
    // A FILETIME is written as its low 32 bits followed by its high 32 bits, hence the +4.
    o.Put32(off + OFF(CERT_PRIVATE_KEY_VALIDITY, NotBefore), ft.dwLowDateTime);
    o.Put32(off + OFF(CERT_PRIVATE_KEY_VALIDITY, NotBefore) + 4, ft.dwHighDateTime);
  }
  if (r.PeekTag() == 0x81) {
    FILETIME ft = TimeValue(r.Next());
    o.Put32(off + OFF(CERT_PRIVATE_KEY_VALIDITY, NotAfter), ft.dwLowDateTime);
    o.Put32(off + OFF(CERT_PRIVATE_KEY_VALIDITY, NotAfter) + 4, ft.dwHighDateTime);
  }
  r.Done();
}
Bytes EncPeriod(const void* v) { return Tlv(0x30, EncodePeriodBody(As<CERT_PRIVATE_KEY_VALIDITY>(v))); }
void DecPeriod(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  DecodePeriodInto(all, o, o.Alloc(sizeof(CERT_PRIVATE_KEY_VALIDITY)));
}

Bytes EncKeyAttributes(const void* v) {
  auto& k = As<CERT_KEY_ATTRIBUTES_INFO>(v);
  Bytes body;
  // An empty KeyId is left out. A non-empty one goes in as an OCTET STRING.
  if (k.KeyId.cbData) PutTlv(body, 0x04, BlobBytes(k.KeyId));
  // Usage bits that are all clear are left out, as a decoded record without them has none.
  if (k.IntendedKeyUsage.cbData) {
    Bytes usage = EncodeNamedBits(k.IntendedKeyUsage);
    if (usage.size() > 3) Append(body, usage);
  }
  // Inside the key attributes the period is a nested SEQUENCE, which holds the [0] and [1] time
  // fields.
  if (k.pPrivateKeyUsagePeriod) PutTlv(body, 0x30, EncodePeriodBody(*k.pPrivateKeyUsagePeriod));
  return Tlv(0x30, body);
}
void DecKeyAttributes(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  size_t root = o.Alloc(sizeof(CERT_KEY_ATTRIBUTES_INFO));
  DerReader r(all);
  // The three optional items may appear only in the order OCTET STRING, BIT STRING, SEQUENCE. The
  // period record is reserved and pointed to only when the SEQUENCE is present.
  if (r.PeekTag() == 0x04) {
    DerItem id = r.Next();
    o.Blob(root + OFF(CERT_KEY_ATTRIBUTES_INFO, KeyId), id.Body, id.Len);
  }
  if (r.PeekTag() == 0x03) DecodeBits(r.Next(), o, root + OFF(CERT_KEY_ATTRIBUTES_INFO, IntendedKeyUsage));
  if (r.PeekTag() == 0x30) {
    size_t per = o.Alloc(sizeof(CERT_PRIVATE_KEY_VALIDITY));
    o.Ptr(root + OFF(CERT_KEY_ATTRIBUTES_INFO, pPrivateKeyUsagePeriod), per);
    DecodePeriodInto(r.Next(), o, per);
  }
  r.Done();
}

Bytes EncAltNames(const void* v) { return EncodeAltNames(As<CERT_ALT_NAME_INFO>(v), 0x30); }
void DecAltNames(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  DecodeAltNamesInto(all, o, o.Alloc(sizeof(CERT_ALT_NAME_INFO)));
}

Bytes EncAuthorityKeyId2(const void* v) {
  auto& a = As<CERT_AUTHORITY_KEY_ID2_INFO>(v);
  Bytes body;
  // Each of the three fields is written only when it is non-empty. The issuer uses implicit [1]
  // over the alternative-name list.
  if (a.KeyId.cbData) PutTlv(body, 0x80, BlobBytes(a.KeyId));
  if (a.AuthorityCertIssuer.cAltEntry) Append(body, EncodeAltNames(a.AuthorityCertIssuer, 0xA1));
  if (a.AuthorityCertSerialNumber.cbData) {
    Bytes s = BlobBytes(a.AuthorityCertSerialNumber);
    // The record holds the serial least significant byte first, so it is reversed for DER. For
    // example, {0x02, 0x01} is written as 82 02 01 02.
    std::reverse(s.begin(), s.end());
    PutTlv(body, 0x82, s);
  }
  return Tlv(0x30, body);
}
void DecAuthorityKeyId2(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  size_t root = o.Alloc(sizeof(CERT_AUTHORITY_KEY_ID2_INFO));
  DerReader r(all);
  // The fields are optional and must come in the order [0], [1], [2]. The serial is reversed back
  // into least-significant-first order.
  if (r.PeekTag() == 0x80) {
    DerItem id = r.Next();
    o.Blob(root + OFF(CERT_AUTHORITY_KEY_ID2_INFO, KeyId), id.Body, id.Len);
  }
  if (r.PeekTag() == 0xA1) DecodeAltNamesInto(r.Next(), o, root + OFF(CERT_AUTHORITY_KEY_ID2_INFO, AuthorityCertIssuer));
  if (r.PeekTag() == 0x82) {
    DerItem s = r.Next();
    Bytes rev(s.Body, s.Body + s.Len);
    std::reverse(rev.begin(), rev.end());
    o.Blob(root + OFF(CERT_AUTHORITY_KEY_ID2_INFO, AuthorityCertSerialNumber), rev.data(), rev.size());
  }
  r.Done();
}

Bytes EncEnhKeyUsage(const void* v) {
  auto& u = As<CERT_ENHKEY_USAGE>(v);
  if (u.cUsageIdentifier && !u.rgpszUsageIdentifier) throw Asn1Error{w::E_INVALIDARG};
  Bytes body;
  // The result is a SEQUENCE of OIDs. A null entry is CRYPT_E_OID_FORMAT, and an empty list gives
  // 30 00.
  for (DWORD i = 0; i < u.cUsageIdentifier; ++i) Append(body, OidDer(CheckedOid(u.rgpszUsageIdentifier[i]).c_str()));
  return Tlv(0x30, body);
}
void DecEnhKeyUsage(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  std::vector<DerItem> items;
  DerReader r(all);
  while (!r.AtEnd()) items.push_back(r.Expect(0x06));
  size_t root = o.Alloc(sizeof(CERT_ENHKEY_USAGE));
  o.Put32(root + OFF(CERT_ENHKEY_USAGE, cUsageIdentifier), static_cast<DWORD>(items.size()));
  if (items.empty()) return;
  // An array of LPSTR slots is reserved, and Str fills each slot with a pointer to its OID text.
  size_t arr = o.Alloc(items.size() * sizeof(LPSTR));
  o.Ptr(root + OFF(CERT_ENHKEY_USAGE, rgpszUsageIdentifier), arr);
  for (size_t i = 0; i < items.size(); ++i) o.Str(arr + i * sizeof(LPSTR), OidText(items[i].Body, items[i].Len));
}

Bytes EncCrlDistPoints(const void* v) {
  auto& d = As<CRL_DIST_POINTS_INFO>(v);
  if (d.cDistPoint && !d.rgDistPoint) throw Asn1Error{w::E_INVALIDARG};
  Bytes body;
  for (DWORD i = 0; i < d.cDistPoint; ++i) {
    const CRL_DIST_POINT& dp = d.rgDistPoint[i];
    Bytes e;
    // Choice 1 writes the full name as implicit [0] inside the explicit [0] field. Choice 2 takes
    // an encoded RDN SET and retags 31 as A1. Choice 0 writes no name, and any other choice is
    // CRYPT_E_ASN1_CHOICE.
    if (dp.DistPointName.dwDistPointNameChoice == 1) {
      PutTlv(e, 0xA0, EncodeAltNames(dp.DistPointName.FullName, 0xA0));
    } else if (dp.DistPointName.dwDistPointNameChoice == 2) {
      Bytes rdn = BlobBytes(dp.DistPointName.IssuerRDN);
      CheckOneItem(rdn);
      if (rdn[0] != 0x31) throw Asn1Error{CRYPT_E_ASN1_BADTAG};
      rdn[0] = 0xA1;
      PutTlv(e, 0xA0, rdn);
    } else if (dp.DistPointName.dwDistPointNameChoice != 0) {
      throw Asn1Error{w::CRYPT_E_ASN1_CHOICE};
    }
    if (dp.ReasonFlags.cbData) {
      Bytes bits = EncodeNamedBits(dp.ReasonFlags);
      // The reason flags reuse EncodeNamedBits, and the 03 tag is swapped for implicit [1] (81).
      bits[0] = 0x81;
      Append(e, bits);
    }
    // The CRL issuer list is written only when it has entries, as implicit [2].
    if (dp.CRLIssuer.cAltEntry) Append(e, EncodeAltNames(dp.CRLIssuer, 0xA2));
    PutTlv(body, 0x30, e);
  }
  return Tlv(0x30, body);
}
void DecCrlDistPoints(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  std::vector<DerItem> items;
  DerReader r(all);
  while (!r.AtEnd()) items.push_back(r.Expect(0x30));
  size_t root = o.Alloc(sizeof(CRL_DIST_POINTS_INFO));
  o.Put32(root + OFF(CRL_DIST_POINTS_INFO, cDistPoint), static_cast<DWORD>(items.size()));
  if (items.empty()) return;
  size_t arr = o.Alloc(items.size() * sizeof(CRL_DIST_POINT));
  o.Ptr(root + OFF(CRL_DIST_POINTS_INFO, rgDistPoint), arr);
  for (size_t i = 0; i < items.size(); ++i) {
    size_t dp = arr + i * sizeof(CRL_DIST_POINT);
    DerReader x(items[i]);
    // The explicit [0] must hold exactly one choice. The choice number is stored at the start of
    // DistPointName.
    if (x.PeekTag() == 0xA0) {
      DerReader name(x.Next());
      DerItem choice = name.Next();
      name.Done();
      size_t dn = dp + OFF(CRL_DIST_POINT, DistPointName);
      if (choice.Tag == 0xA0) {
        o.Put32(dn, 1);
        DecodeAltNamesInto(choice, o, dn + OFF(CRL_DIST_POINT_NAME, FullName));
      } else if (choice.Tag == 0xA1) {
        o.Put32(dn, 2);
        Bytes rdn(choice.Start, choice.Start + choice.Total);
        // The A1 tag is turned back into 31, so IssuerRDN holds a plain SET, the form the encoder
        // requires.
        rdn[0] = 0x31;
        o.Blob(dn + OFF(CRL_DIST_POINT_NAME, IssuerRDN), rdn.data(), rdn.size());
      } else {
        throw Asn1Error{CRYPT_E_ASN1_BADTAG};
      }
    }
    if (x.PeekTag() == 0x81) {
      DerItem bits = x.Next();
      // DecodeBits reads only the content, so the implicit [1] tag needs no change.
      DecodeBits(bits, o, dp + OFF(CRL_DIST_POINT, ReasonFlags));
    }
    if (x.PeekTag() == 0xA2) DecodeAltNamesInto(x.Next(), o, dp + OFF(CRL_DIST_POINT, CRLIssuer));
    x.Done();
  }
}

Bytes EncPolicies(const void* v) {
  auto& ps = As<CERT_POLICIES_INFO>(v);
  if (ps.cPolicyInfo && !ps.rgPolicyInfo) throw Asn1Error{w::E_INVALIDARG};
  Bytes body;
  for (DWORD i = 0; i < ps.cPolicyInfo; ++i) {
    const CERT_POLICY_INFO& pi = ps.rgPolicyInfo[i];
    Bytes e = OidDer(CheckedOid(pi.pszPolicyIdentifier).c_str());
    // The qualifiers SEQUENCE is written only when the count is nonzero. A qualifier's value is
    // optional, and when it is given it must be one DER item.
    if (pi.cPolicyQualifier) {
      if (!pi.rgPolicyQualifier) throw Asn1Error{w::E_INVALIDARG};
      Bytes qs;
      for (DWORD k = 0; k < pi.cPolicyQualifier; ++k) {
        Bytes q = OidDer(CheckedOid(pi.rgPolicyQualifier[k].pszPolicyQualifierId).c_str());
        Bytes val = BlobBytes(pi.rgPolicyQualifier[k].Qualifier);
        if (!val.empty()) CheckOneItem(val);
        Append(q, val);
        PutTlv(qs, 0x30, q);
      }
      PutTlv(e, 0x30, qs);
    }
    PutTlv(body, 0x30, e);
  }
  return Tlv(0x30, body);
}
void DecPolicies(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  std::vector<DerItem> items;
  DerReader r(all);
  while (!r.AtEnd()) items.push_back(r.Expect(0x30));
  size_t root = o.Alloc(sizeof(CERT_POLICIES_INFO));
  o.Put32(root + OFF(CERT_POLICIES_INFO, cPolicyInfo), static_cast<DWORD>(items.size()));
  if (items.empty()) return;
  size_t arr = o.Alloc(items.size() * sizeof(CERT_POLICY_INFO));
  o.Ptr(root + OFF(CERT_POLICIES_INFO, rgPolicyInfo), arr);
  for (size_t i = 0; i < items.size(); ++i) {
    size_t pi = arr + i * sizeof(CERT_POLICY_INFO);
    DerReader x(items[i]);
    DerItem oid = x.Expect(0x06);
    o.Str(pi + OFF(CERT_POLICY_INFO, pszPolicyIdentifier), OidText(oid.Body, oid.Len));
    // Anything after the policy OID must be the qualifiers SEQUENCE. An empty one gives
    // cPolicyQualifier 0 and no array.
    if (!x.AtEnd()) {
      std::vector<DerItem> qs;
      DerReader q(x.Expect(0x30));
      while (!q.AtEnd()) qs.push_back(q.Expect(0x30));
      o.Put32(pi + OFF(CERT_POLICY_INFO, cPolicyQualifier), static_cast<DWORD>(qs.size()));
      if (!qs.empty()) {
        size_t qa = o.Alloc(qs.size() * sizeof(CERT_POLICY_QUALIFIER_INFO));
        o.Ptr(pi + OFF(CERT_POLICY_INFO, rgPolicyQualifier), qa);
        for (size_t k = 0; k < qs.size(); ++k) {
          size_t qi = qa + k * sizeof(CERT_POLICY_QUALIFIER_INFO);
          DerReader y(qs[k]);
          DerItem qid = y.Expect(0x06);
          o.Str(qi + OFF(CERT_POLICY_QUALIFIER_INFO, pszPolicyQualifierId), OidText(qid.Body, qid.Len));
          if (!y.AtEnd()) {
            DerItem val = y.Next();
            // A qualifier value is kept as its whole TLV. A qualifier with only an OID leaves
            // Qualifier unwritten.
            o.Blob(qi + OFF(CERT_POLICY_QUALIFIER_INFO, Qualifier), val.Start, val.Total);
          }
          y.Done();
        }
      }
    }
    x.Done();
  }
}

// User notice: organisation as IA5String, explicit text as BMPString; any string type is
// read.
Bytes EncUserNotice(const void* v) {
  auto& u = As<CERT_POLICY_QUALIFIER_USER_NOTICE>(v);
  Bytes body;
  if (u.pNoticeReference) {
    const auto& ref = *u.pNoticeReference;
    // A notice reference needs an organisation, and it needs a numbers array whenever its count is
    // nonzero.
    if (!ref.pszOrganization || (ref.cNoticeNumbers && !ref.rgNoticeNumbers)) throw Asn1Error{w::E_INVALIDARG};
    // The organisation is UTF-8 text, written as an IA5String: only ASCII goes
    // (CRYPT_E_INVALID_IA5_STRING otherwise), so what is written reads back the same.
    Bytes r = Tlv(0x16, StringContent(w::CERT_RDN_IA5_STRING, Utf8ToUtf16(ref.pszOrganization)));
    Bytes nums;
    // Each notice number becomes an INTEGER inside a SEQUENCE, which may be empty.
    for (DWORD i = 0; i < ref.cNoticeNumbers; ++i) PutTlv(nums, 0x02, IntContent(ref.rgNoticeNumbers[i]));
    PutTlv(r, 0x30, nums);
    PutTlv(body, 0x30, r);
  }
  // The display text is UTF-16 and is written as a BMPString (tag 1E).
  if (u.pszDisplayText) PutTlv(body, 0x1E, StringContent(w::CERT_RDN_BMP_STRING, u.pszDisplayText));
  return Tlv(0x30, body);
}
void DecUserNotice(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  size_t root = o.Alloc(sizeof(CERT_POLICY_QUALIFIER_USER_NOTICE));
  DerReader r(all);
  if (r.PeekTag() == 0x30) {
    size_t ref = o.Alloc(sizeof(CERT_POLICY_QUALIFIER_NOTICE_REFERENCE));
    o.Ptr(root + OFF(CERT_POLICY_QUALIFIER_USER_NOTICE, pNoticeReference), ref);
    DerReader x(r.Next());
    DerItem org = x.Next();
    // The organisation may use any string tag in kValueKinds except OCTET STRING. Unknown tags map
    // to the encoded-blob type and are rejected.
    DWORD type = TypeOfTag(org.Tag);
    if (type == w::CERT_RDN_ENCODED_BLOB || type == w::CERT_RDN_OCTET_STRING) throw Asn1Error{CRYPT_E_ASN1_BADTAG};
    // The organisation is stored as narrow UTF-8 text, while the display text below is stored as
    // UTF-16.
    o.Str(ref + OFF(CERT_POLICY_QUALIFIER_NOTICE_REFERENCE, pszOrganization),
          Utf16ToUtf8(StringText(type, org.Body, org.Len)));
    std::vector<int32_t> nums;
    DerReader y(x.Expect(0x30));
    while (!y.AtEnd()) nums.push_back(IntValue(y.Expect(0x02)));
    x.Done();
    o.Put32(ref + OFF(CERT_POLICY_QUALIFIER_NOTICE_REFERENCE, cNoticeNumbers), static_cast<DWORD>(nums.size()));
    // The numbers are gathered first, then copied as one int32 array with Data, and the returned
    // offset is stored as the pointer.
    if (!nums.empty())
      o.Ptr(ref + OFF(CERT_POLICY_QUALIFIER_NOTICE_REFERENCE, rgNoticeNumbers),
            o.Data(nums.data(), nums.size() * sizeof(int32_t)));
  }
  // Anything after the optional reference is taken as the display text, which must be a single
  // item.
  if (!r.AtEnd()) {
    DerItem text = r.Next();
    DWORD type = TypeOfTag(text.Tag);
    if (type == w::CERT_RDN_ENCODED_BLOB || type == w::CERT_RDN_OCTET_STRING) throw Asn1Error{CRYPT_E_ASN1_BADTAG};
    o.WStr(root + OFF(CERT_POLICY_QUALIFIER_USER_NOTICE, pszDisplayText), StringText(type, text.Body, text.Len));
  }
  r.Done();
}

Bytes EncSigningTime(const void* v) { return TimeDer(As<FILETIME>(v), true); }
// The input must be exactly one UTCTime (0x17) or GeneralizedTime (0x18). Null or empty input is
// CRYPT_E_ASN1_EOD, and the result is a bare FILETIME with its low half first.
void DecSigningTime(const uint8_t* p, size_t n, OutBlock& o) {
  if (!p || !n) throw Asn1Error{CRYPT_E_ASN1_EOD};
  DerReader r(p, n);
  DerItem it = r.Next();
  r.Done();
  if (it.Tag != 0x17 && it.Tag != 0x18) throw Asn1Error{CRYPT_E_ASN1_BADTAG};
  FILETIME ft = TimeValue(it);
  size_t root = o.Alloc(sizeof(FILETIME));
  o.Put32(root, ft.dwLowDateTime);
  o.Put32(root + 4, ft.dwHighDateTime);
}

Bytes EncSmimeCaps(const void* v) {
  auto& c = As<CRYPT_SMIME_CAPABILITIES>(v);
  if (c.cCapability && !c.rgCapability) throw Asn1Error{w::E_INVALIDARG};
  Bytes body;
  for (DWORD i = 0; i < c.cCapability; ++i) {
    Bytes e = OidDer(CheckedOid(c.rgCapability[i].pszObjId).c_str());
    Bytes params = BlobBytes(c.rgCapability[i].Parameters);
    // Empty parameters are left out. Non-empty ones must be one DER item.
    if (!params.empty()) CheckOneItem(params);
    Append(e, params);
    PutTlv(body, 0x30, e);
  }
  return Tlv(0x30, body);
}
void DecSmimeCaps(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  std::vector<DerItem> items;
  DerReader r(all);
  while (!r.AtEnd()) items.push_back(r.Expect(0x30));
  size_t root = o.Alloc(sizeof(CRYPT_SMIME_CAPABILITIES));
  o.Put32(root + OFF(CRYPT_SMIME_CAPABILITIES, cCapability), static_cast<DWORD>(items.size()));
  if (items.empty()) return;
  size_t arr = o.Alloc(items.size() * sizeof(CRYPT_SMIME_CAPABILITY));
  o.Ptr(root + OFF(CRYPT_SMIME_CAPABILITIES, rgCapability), arr);
  // DecodeAlg writes the CRYPT_ALGORITHM_IDENTIFIER field offsets into each CRYPT_SMIME_CAPABILITY
  // slot, so this step depends on the two layouts matching.
  for (size_t i = 0; i < items.size(); ++i) DecodeAlg(items[i], o, arr + i * sizeof(CRYPT_SMIME_CAPABILITY));
}

Bytes EncTemplate(const void* v) {
  auto& t = As<CERT_TEMPLATE_EXT>(v);
  Bytes body = OidDer(CheckedOid(t.pszObjId).c_str());
  PutTlv(body, 0x02, IntContent(t.dwMajorVersion));
  // The minor version is written only when fMinorVersion is set, and the major version always is.
  if (t.fMinorVersion) PutTlv(body, 0x02, IntContent(t.dwMinorVersion));
  return Tlv(0x30, body);
}
void DecTemplate(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  size_t root = o.Alloc(sizeof(CERT_TEMPLATE_EXT));
  DerReader r(all);
  DerItem oid = r.Expect(0x06);
  o.Str(root + OFF(CERT_TEMPLATE_EXT, pszObjId), OidText(oid.Body, oid.Len));
  o.Put32(root + OFF(CERT_TEMPLATE_EXT, dwMajorVersion), DwordValue(r.Expect(0x02)));
  // Any item after the major version is read as the minor version, which sets fMinorVersion to 1.
  if (!r.AtEnd()) {
    o.Put32(root + OFF(CERT_TEMPLATE_EXT, fMinorVersion), 1);
    o.Put32(root + OFF(CERT_TEMPLATE_EXT, dwMinorVersion), DwordValue(r.Expect(0x02)));
  }
  r.Done();
}

// CMC data is read only (CapiCmc.cpp).
Bytes EncCmcData(const void*) { throw Asn1Error{w::ERROR_CALL_NOT_IMPLEMENTED}; }

// Holds one row of kTypes: Number for structure types given as small integers, Oid for types named
// by OID text, Enc taking the caller's record and Dec filling an OutBlock.
struct TypeEntry {
  uintptr_t Number;  // 0 for OID-named types
  const char* Oid;
  Encoder Enc;
  Decoder Dec;
};

const TypeEntry kTypes[] = {
    {w::X509_CERT, nullptr, EncCert, DecCert},
    {w::X509_CERT_REQUEST_TO_BE_SIGNED, nullptr, EncRequest, DecRequest},
    {w::X509_EXTENSIONS, nullptr, EncExtensions, DecExtensions},
    {w::X509_NAME_VALUE, nullptr, EncNameValue, DecNameValue},
    {w::X509_NAME, nullptr, EncName, DecName},
    {w::X509_UNICODE_NAME, nullptr, EncUnicodeName, DecUnicodeName},
    {w::X509_UNICODE_NAME_VALUE, nullptr, EncUnicodeNameValue, DecUnicodeNameValue},
    {w::X509_OCTET_STRING, nullptr, EncOctets, DecOctets},
    {w::X509_BITS, nullptr, EncBitsType, DecBitsType},
    {w::X509_INTEGER, nullptr, EncInt, DecInt},
    {w::X509_SEQUENCE_OF_ANY, nullptr, EncSeqOfAny, DecSeqOfAny},
    {w::CMC_DATA, nullptr, EncCmcData, DecodeCmcData},
    {0, "2.5.29.2", EncKeyAttributes, DecKeyAttributes},
    {0, "2.5.29.7", EncAltNames, DecAltNames},
    {0, "2.5.29.14", EncOctets, DecOctets},
    {0, "2.5.29.15", EncKeyUsage, DecBitsType},
    {0, "2.5.29.16", EncPeriod, DecPeriod},
    {0, "2.5.29.17", EncAltNames, DecAltNames},
    {0, "2.5.29.18", EncAltNames, DecAltNames},
    {0, "2.5.29.20", EncInt, DecInt},
    {0, "2.5.29.21", EncEnum, DecEnum},
    {0, "2.5.29.27", EncInt, DecInt},
    {0, "2.5.29.31", EncCrlDistPoints, DecCrlDistPoints},
    {0, "2.5.29.32", EncPolicies, DecPolicies},
    {0, "2.5.29.35", EncAuthorityKeyId2, DecAuthorityKeyId2},
    {0, "2.5.29.37", EncEnhKeyUsage, DecEnhKeyUsage},
    {0, "1.3.6.1.5.5.7.2.2", EncUserNotice, DecUserNotice},
    {0, "1.2.840.113549.1.9.5", EncSigningTime, DecSigningTime},
    {0, "1.2.840.113549.1.9.15", EncSmimeCaps, DecSmimeCaps},
    {0, "1.3.6.1.4.1.311.20.2", EncUnicodeNameValue, DecUnicodeNameValue},
    {0, "1.3.6.1.4.1.311.21.7", EncTemplate, DecTemplate},
};

// The entry of a structure type; null (with the last error set) when there is none.
const TypeEntry* FindType(LPCSTR type) {
  // A pointer value below 0x10000 is treated as a type number, the way such numbers are passed
  // cast to LPCSTR. Larger values are compared as OID text, and a value of 0 matches nothing.
  auto number = reinterpret_cast<uintptr_t>(type);
  if (number == 0) return nullptr;
  for (const auto& t : kTypes) {
    // Numbered rows have a null Oid and OID rows have Number 0, so a lookup can match only one
    // kind of row.
    if (number < 0x10000 ? t.Number == number : (t.Oid && std::strcmp(t.Oid, type) == 0)) return &t;
  }
  return nullptr;
}

}  // namespace

namespace korvel::capi {

Bytes EncodeAlgorithm(const CRYPT_ALGORITHM_IDENTIFIER& alg) {
  Bytes body = OidDer(CheckedOid(alg.pszObjId).c_str());
  Bytes params = BlobBytes(alg.Parameters);
  // Empty parameters are left out entirely and are not written as NULL. Non-empty ones must be one
  // DER item.
  if (!params.empty()) CheckOneItem(params);
  Append(body, params);
  return Tlv(0x30, body);
}

Bytes EncodeBits(const CRYPT_BIT_BLOB& bits) { return Tlv(0x03, EncodeBitsContent(bits)); }

Bytes EncodeSpki(const CERT_PUBLIC_KEY_INFO& info) {
  Bytes body = EncodeAlgorithm(info.Algorithm);
  // The public key bit string follows the algorithm, and both pass through EncodeBitsContent's
  // checks.
  Append(body, EncodeBits(info.PublicKey));
  return Tlv(0x30, body);
}

Bytes EncodeRequestInfo(const CERT_REQUEST_INFO& info) {
  Bytes body;
  PutTlv(body, 0x02, IntContent(info.dwVersion));
  Bytes name = BlobBytes(info.Subject);
  // The subject must already be one encoded item, and it is appended unchanged.
  CheckOneItem(name);
  Append(body, name);
  Append(body, EncodeSpki(info.SubjectPublicKeyInfo));
  if (info.cAttribute && !info.rgAttribute) throw Asn1Error{w::E_INVALIDARG};
  std::vector<Bytes> attrs;
  for (DWORD i = 0; i < info.cAttribute; ++i) {
    const CRYPT_ATTRIBUTE& a = info.rgAttribute[i];
    if (a.cValue && !a.rgValue) throw Asn1Error{w::E_INVALIDARG};
    Bytes e = OidDer(CheckedOid(a.pszObjId).c_str());
    std::vector<Bytes> vals;
    for (DWORD k = 0; k < a.cValue; ++k) {
      Bytes v = BlobBytes(a.rgValue[k]);
      CheckOneItem(v);
      vals.push_back(v);
    }
    Append(e, SetOf(std::move(vals)));
    attrs.push_back(Tlv(0x30, e));
  }
  Bytes set = SetOf(std::move(attrs));
  // The attribute SET is always written, even when there are no attributes (A0 00), and it becomes
  // implicit [0] by swapping its tag byte.
  set[0] = 0xA0;
  Append(body, set);
  return Tlv(0x30, body);
}

size_t DecodeCertInfo(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  size_t ci = o.Alloc(sizeof(CERT_INFO));
  DerReader r(all);
  // The explicit [0] version is optional and must hold exactly one INTEGER. When it is absent,
  // dwVersion is not written.
  if (r.PeekTag() == 0xA0) {
    DerReader v(r.Next());
    o.Put32(ci + OFF(CERT_INFO, dwVersion), DwordValue(v.Expect(0x02)));
    v.Done();
  }
  DerItem serial = r.Expect(0x02);
  // An empty serial is corrupt. A leading 00 sign byte is kept, so 02 02 00 80 is stored as {0x80,
  // 0x00}.
  if (serial.Len == 0) throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
  // Serial bytes exactly as encoded, least significant first (a leading 00 stays).
  Bytes rev(serial.Body, serial.Body + serial.Len);
  std::reverse(rev.begin(), rev.end());
  o.Blob(ci + OFF(CERT_INFO, SerialNumber), rev.data(), rev.size());
  DecodeAlg(r.Expect(0x30), o, ci + OFF(CERT_INFO, SignatureAlgorithm));
  DerItem issuer = r.Expect(0x30);
  o.Blob(ci + OFF(CERT_INFO, Issuer), issuer.Start, issuer.Total);
  // The validity must be exactly two time items, not-before followed by not-after.
  DerReader val(r.Expect(0x30));
  FILETIME nb = TimeValue(val.Next());
  FILETIME na = TimeValue(val.Next());
  val.Done();
  o.Put32(ci + OFF(CERT_INFO, NotBefore), nb.dwLowDateTime);
  o.Put32(ci + OFF(CERT_INFO, NotBefore) + 4, nb.dwHighDateTime);
  o.Put32(ci + OFF(CERT_INFO, NotAfter), na.dwLowDateTime);
  o.Put32(ci + OFF(CERT_INFO, NotAfter) + 4, na.dwHighDateTime);
  DerItem subject = r.Expect(0x30);
  o.Blob(ci + OFF(CERT_INFO, Subject), subject.Start, subject.Total);
  DecodeSpkiInto(r.Expect(0x30), o, ci + OFF(CERT_INFO, SubjectPublicKeyInfo));
  // The unique IDs are implicit [1] and [2] bit strings. DecodeBits reads only their content.
  if (r.PeekTag() == 0x81) {
    DerItem b = r.Next();
    b.Tag = 0x03;
    DecodeBits(b, o, ci + OFF(CERT_INFO, IssuerUniqueId));
  }
  if (r.PeekTag() == 0x82) {
    DerItem b = r.Next();
    DecodeBits(b, o, ci + OFF(CERT_INFO, SubjectUniqueId));
  }
  // The extensions sit in an explicit [3] that must wrap exactly one SEQUENCE.
  if (r.PeekTag() == 0xA3) {
    DerReader x(r.Next());
    DecodeExtensionList(x.Expect(0x30), o, ci + OFF(CERT_INFO, cExtension), ci + OFF(CERT_INFO, rgExtension));
    x.Done();
  }
  r.Done();
  // Returns the offset of CERT_INFO within the block, so the caller can locate it.
  return ci;
}

// Produces a flat view of a Name: for each RDN, a vector of NameAttr with OID text, value type and
// raw TLV. Text is filled only for string types.
NameRdns ParseName(const uint8_t* p, size_t n) {
  NameRdns out;
  DerItem all = ReadWhole(p, n, 0x30);
  DerReader r(all);
  while (!r.AtEnd()) {
    DerReader s(r.Expect(0x31));
    std::vector<NameAttr> rdn;
    while (!s.AtEnd()) {
      DerReader x(s.Expect(0x30));
      DerItem oid = x.Expect(0x06);
      DerItem val = x.Next();
      x.Done();
      NameAttr a;
      a.Oid = OidText(oid.Body, oid.Len);
      a.Type = TypeOfTag(val.Tag);
      a.Raw.assign(val.Start, val.Start + val.Total);
      if (a.Type != w::CERT_RDN_ENCODED_BLOB && a.Type != w::CERT_RDN_OCTET_STRING)
        a.Text = StringText(a.Type, val.Body, val.Len);
      rdn.push_back(std::move(a));
    }
    out.push_back(std::move(rdn));
  }
  return out;
}

}  // namespace korvel::capi

CAPI_EXPORT BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                   const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded) {
  // The encoding type needs only the X509_ASN_ENCODING bit set, so other bits may accompany it. A
  // missing type row reports ERROR_FILE_NOT_FOUND.
  if (!pcbEncoded || !pvStructInfo || !lpszStructType) return Fail(w::ERROR_INVALID_PARAMETER);
  if (!(dwCertEncodingType & w::X509_ASN_ENCODING)) return Fail(w::ERROR_FILE_NOT_FOUND);
  const TypeEntry* t = FindType(lpszStructType);
  if (!t) {
    *pcbEncoded = 0;
    return Fail(w::ERROR_FILE_NOT_FOUND);
  }
  try {
    // The encoder works on a complete Bytes value first, and PutBytes then handles the caller's
    // buffer and length.
    Bytes der = t->Enc(pvStructInfo);
    return PutBytes(der.data(), der.size(), pbEncoded, pcbEncoded);
  } catch (const Asn1Error& e) {
    *pcbEncoded = 0;
    // An ASN.1 failure clears *pcbEncoded before reporting its code.
    return Fail(e.Code);
  } catch (const std::bad_alloc&) {
    // On allocation failure *pcbEncoded is left untouched.
    return Fail(w::ERROR_NOT_ENOUGH_MEMORY);
  }
}

CAPI_EXPORT BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                   const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                   void* pvStructInfo, DWORD* pcbStructInfo) {
  if (!pcbStructInfo || !lpszStructType) return Fail(w::ERROR_INVALID_PARAMETER);
  // Results are always copied into the caller's buffer; allocation by the library is not
  // offered (flag 0x8000).
  if (dwFlags & ~static_cast<DWORD>(0x1)) return Fail(w::E_INVALIDARG);
  if (!(dwCertEncodingType & w::X509_ASN_ENCODING)) return Fail(w::ERROR_FILE_NOT_FOUND);
  const TypeEntry* t = FindType(lpszStructType);
  if (!t) return Fail(w::ERROR_FILE_NOT_FOUND);
  // A null pbEncoded is allowed only with zero length. In that case the decoder decides, and
  // DecNameValueAs and DecSigningTime report CRYPT_E_ASN1_EOD.
  if (!pbEncoded && cbEncoded) return Fail(w::ERROR_INVALID_PARAMETER);
  try {
    // The whole result is built in a local OutBlock first. If decoding throws, pvStructInfo and
    // *pcbStructInfo are never touched, and PutBlock copies only a finished block.
    OutBlock o;
    t->Dec(pbEncoded, cbEncoded, o);
    return PutBlock(o, pvStructInfo, pcbStructInfo);
  } catch (const Asn1Error& e) {
    return Fail(e.Code);
  } catch (const std::bad_alloc&) {
    return Fail(w::ERROR_NOT_ENOUGH_MEMORY);
  }
}

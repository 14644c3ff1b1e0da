#pragma once
// DER reading and writing for the certificate, store and encoding functions: a bounded
// reader that never looks past its input, writers of tag-length-value items, OID and time
// conversions, and the builder that lays a decoded record and everything it points to
// into one caller buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/TextCodec.h"
#include "stand-ins/cryptoapi/CapiInternal.h"

namespace korvel::capi {

// Failure of a decode or an encode, carrying the platform's error code.
struct Asn1Error {
  DWORD Code;
};

using wincrypt::CRYPT_E_ASN1_BADTAG;
using wincrypt::CRYPT_E_ASN1_CHOICE;
using wincrypt::CRYPT_E_ASN1_CORRUPT;
using wincrypt::CRYPT_E_ASN1_EOD;
using wincrypt::CRYPT_E_ASN1_LARGE;
using wincrypt::CRYPT_E_BAD_ENCODE;

// One item: its tag byte, its whole encoding and its content.
struct DerItem {
  uint8_t Tag = 0;
  const uint8_t* Start = nullptr;
  size_t Total = 0;
  const uint8_t* Body = nullptr;
  size_t Len = 0;
};

class DerReader {
 public:
  DerReader(const uint8_t* p, size_t n) : P(p), End(p + n) {}
  explicit DerReader(const DerItem& item) : P(item.Body), End(item.Body + item.Len) {}
  bool AtEnd() const { return P >= End; }
  // The tag of the next item; 0 at the end.
  uint8_t PeekTag() const { return AtEnd() ? 0 : *P; }
  // The next item; throws CRYPT_E_ASN1_EOD when it runs past the input.
  DerItem Next();
  // The next item, which must carry this tag (CRYPT_E_ASN1_BADTAG otherwise).
  DerItem Expect(uint8_t tag);
  // Throws CRYPT_E_ASN1_CORRUPT when bytes are left over.
  void Done() const;

 private:
  const uint8_t* P;
  const uint8_t* End;
};

// The one item that a whole input must be (with nothing after it).
DerItem ReadWhole(const uint8_t* p, size_t n, uint8_t tag);

// ---- writing -----------------------------------------------------------------------------
void PutLength(Bytes& out, size_t n);
void PutTlv(Bytes& out, uint8_t tag, const uint8_t* body, size_t n);
inline void PutTlv(Bytes& out, uint8_t tag, const Bytes& body) {
  PutTlv(out, tag, body.data(), body.size());
}
Bytes Tlv(uint8_t tag, const Bytes& body);
inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void Append(Bytes& out, const uint8_t* p, size_t n) {
  if (n) out.insert(out.end(), p, p + n);
}
// DER SET OF: the element encodings in ascending byte order.
Bytes SetOf(std::vector<Bytes> elements);

// ---- values ------------------------------------------------------------------------------
// OID text <-> content bytes; throws CRYPT_E_OID_FORMAT / CRYPT_E_ASN1_CORRUPT.
Bytes OidContent(const char* text);
Bytes OidDer(const char* text);
std::string OidText(const uint8_t* p, size_t n);
// INTEGER content of a signed value, and back (CRYPT_E_ASN1_LARGE beyond 32 bits).
Bytes IntContent(int64_t v);
int32_t IntValue(const DerItem& item);
// A DWORD field's INTEGER (version, body part ID): 0 to 0xFFFFFFFF, as the encoders write
// them; anything else is CRYPT_E_ASN1_LARGE.
DWORD DwordValue(const DerItem& item);
// INTEGER content from a little-endian blob as CryptoAPI holds serials (two's complement,
// least significant byte first), minimal form.
Bytes IntFromLittleEndian(const uint8_t* p, size_t n);
// UTCTime or GeneralizedTime item <-> FILETIME (UTC). Times from 1950 to 2049 are written
// as UTCTime when utcIfPossible, others as GeneralizedTime.
FILETIME TimeValue(const DerItem& item);
Bytes TimeDer(const FILETIME& ft, bool utcIfPossible);
int64_t FileTimeToUnix(const FILETIME& ft);
FILETIME UnixToFileTime(int64_t seconds);

// ---- UTF conversions ---------------------------------------------------------------------
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

// ---- files ------------------------------------------------------------------------------
// Makes a folder and its parents (mode 0700); false on failure.
bool MakeFolders(const std::string& path);
// Writes a file through a temporary file in the same folder and a rename (mode 0600).
bool WriteFileAtomic(const std::string& path, const Bytes& data);

// ---- decoded output ----------------------------------------------------------------------
// A block under construction: records and data at offsets, pointer fields recorded as
// fix-ups, so the finished block can be copied to any address.
class OutBlock {
 public:
  // Zero-filled room, aligned to 8; its offset.
  size_t Alloc(size_t n);
  // A copy of bytes; with term, a zero terminator follows (not counted by callers).
  size_t Data(const void* p, size_t n, size_t term = 0);
  // Pointer field at fieldOff to point to target.
  void Ptr(size_t fieldOff, size_t target) { Fix.push_back({fieldOff, target}); }
  void Put32(size_t off, DWORD v);
  // A CRYPTOAPI_BLOB at off holding a copy of the bytes (null pointer for none).
  void Blob(size_t off, const uint8_t* p, size_t n, size_t term = 0);
  // A char* field holding a copy of the text.
  void Str(size_t fieldOff, const std::string& s);
  void WStr(size_t fieldOff, const std::u16string& s);
  size_t Size() const { return Buf.size(); }
  // Copies the block to dst and points every pointer field into dst.
  void Emit(void* dst) const;

 private:
  struct FixUp {
    size_t Field, Target;
  };
  Bytes Buf;
  std::vector<FixUp> Fix;
};

// Hands a finished block out under the size-query convention.
BOOL PutBlock(const OutBlock& block, void* out, DWORD* outLen) noexcept;

}  // namespace korvel::capi

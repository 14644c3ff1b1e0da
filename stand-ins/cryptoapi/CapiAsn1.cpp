// DER reader and writers, OID, integer and time conversions, and the one-buffer builder of
// decoded records.
#include "stand-ins/cryptoapi/CapiAsn1.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/CivilDate.h"

namespace korvel::capi {

namespace w = wincrypt;

// Reads one tag-length-value at the cursor P and moves P past it. All parsing happens on the copy
// q, so a throw leaves P unchanged. Body points into the caller's buffer and is only valid while
// that buffer lives. Example: bytes 30 82 01 00 give Tag 0x30, Len 256 and Total 260.
DerItem DerReader::Next() {
  if (AtEnd()) throw Asn1Error{CRYPT_E_ASN1_EOD};
  DerItem item;
  item.Start = P;
  const uint8_t* q = P;
  item.Tag = *q++;
  // The high-tag-number form, with all five low tag bits set, is refused outright.
  if ((item.Tag & 0x1F) == 0x1F) throw Asn1Error{CRYPT_E_ASN1_BADTAG};  // no high tags here
  if (q >= End) throw Asn1Error{CRYPT_E_ASN1_EOD};
  size_t len = *q++;
  if (len & 0x80) {
    size_t count = len & 0x7F;
    // Indefinite lengths are not DER; more than four length bytes never fit our inputs.
    if (count == 0) throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
    if (count > 4) throw Asn1Error{CRYPT_E_ASN1_LARGE};
    // This checks that the length bytes themselves are present before the loop reads them.
    if (static_cast<size_t>(End - q) < count) throw Asn1Error{CRYPT_E_ASN1_EOD};
    len = 0;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | *q++;
  }
  // The body must fit inside the rest of the input, so Body + Len never runs past End.
  if (static_cast<size_t>(End - q) < len) throw Asn1Error{CRYPT_E_ASN1_EOD};
  item.Body = q;
  item.Len = len;
  // Total counts the tag byte, the length bytes and the body, so Start + Total is where the next
  // item begins.
  item.Total = static_cast<size_t>(q - P) + len;
  P = q + len;
  return item;
}

// This peeks at the tag without consuming it. On a mismatch the cursor stays put, so a caller can
// catch the error and try another tag.
DerItem DerReader::Expect(uint8_t tag) {
  if (AtEnd()) throw Asn1Error{CRYPT_E_ASN1_EOD};
  if (*P != tag) throw Asn1Error{CRYPT_E_ASN1_BADTAG};
  return Next();
}

void DerReader::Done() const {
  if (!AtEnd()) throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
}

// The buffer must hold exactly one item with the given tag and nothing after it. A null or empty
// buffer reports end of data.
DerItem ReadWhole(const uint8_t* p, size_t n, uint8_t tag) {
  if (!p || n == 0) throw Asn1Error{CRYPT_E_ASN1_EOD};
  DerReader r(p, n);
  DerItem item = r.Expect(tag);
  r.Done();
  return item;
}

// Lengths below 0x80 take one byte. Longer ones take a count byte followed by minimal big-endian
// digits. Example: 300 = 0x012C is written 82 01 2C.
void PutLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t digits[8];
  int count = 0;
  while (n) {
    digits[count++] = static_cast<uint8_t>(n & 0xFF);
    n >>= 8;
  }
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count) out.push_back(digits[--count]);
}

void PutTlv(Bytes& out, uint8_t tag, const uint8_t* body, size_t n) {
  out.push_back(tag);
  PutLength(out, n);
  Append(out, body, n);
}

Bytes Tlv(uint8_t tag, const Bytes& body) {
  Bytes out;
  PutTlv(out, tag, body);
  return out;
}

// DER orders the elements of a SET OF by their encodings. std::sort on byte vectors compares
// lexicographically, which gives that order, and the sorted elements are joined under tag 0x31.
// The vector is taken by value, so the caller's order is untouched.
Bytes SetOf(std::vector<Bytes> elements) {
#pragma GCC diagnostic push
  // GCC 12 false positive: the inlined memcmp of the byte-string comparison gets a bound
  // above the largest object size; the vectors compared are ordinary ones.
#if !defined(__clang__)  // a GCC-only warning
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  std::sort(elements.begin(), elements.end());
#pragma GCC diagnostic pop
  Bytes body;
  for (auto& e : elements) Append(body, e);
  return Tlv(0x31, body);
}

// Turns dotted text into OID content bytes, with no tag or length. Each arc must be at most
// 0xFFFFFFFF. The first arc must be 0 to 2, and the second at most 39 when the first is below 2.
Bytes OidContent(const char* text) {
  if (!text || !*text) throw Asn1Error{w::CRYPT_E_OID_FORMAT};
  std::vector<uint64_t> arcs;
  const char* p = text;
  while (true) {
    // Each arc must start with a digit, so empty arcs, as in "1..2" or a trailing dot, are
    // rejected.
    if (*p < '0' || *p > '9') throw Asn1Error{w::CRYPT_E_OID_FORMAT};
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      if (v > 0xFFFFFFFFull) throw Asn1Error{w::CRYPT_E_OID_FORMAT};
      ++p;
    }
    arcs.push_back(v);
    if (*p == 0) break;
    if (*p != '.') throw Asn1Error{w::CRYPT_E_OID_FORMAT};
    ++p;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39))
    throw Asn1Error{w::CRYPT_E_OID_FORMAT};
  Bytes out;
  // Writes base-128 big-endian with the high bit set on every byte but the last. Example: 840 =
  // 6*128 + 72 becomes 86 48.
  auto put = [&out](uint64_t v) {
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (n > 1) out.push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
    out.push_back(tmp[0]);
  };
  // The first two arcs share one value 40*a+b. Example: "1.2.840" encodes as 2A 86 48.
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return out;
}

Bytes OidDer(const char* text) { return Tlv(0x06, OidContent(text)); }

// Decodes content bytes back to dotted text, building each arc from 7-bit groups until a byte
// without the high bit.
std::string OidText(const uint8_t* p, size_t n) {
  if (n == 0) throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
  std::string out;
  uint64_t v = 0;
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    // A leading 0x80 would add a zero group in front of the arc.
    if (v == 0 && p[i] == 0x80) throw Asn1Error{CRYPT_E_ASN1_CORRUPT};  // non-minimal arc
    v = (v << 7) | (p[i] & 0x7F);
    // Capping the running value keeps the next 7-bit shift inside 64 bits. Values above 32 bits
    // are rejected below in any case.
    if (v > 0xFFFFFFFFFFull) throw Asn1Error{CRYPT_E_ASN1_LARGE};
    if (p[i] & 0x80) {
      // If the last byte still has its continuation bit, the arc is cut off.
      if (i + 1 == n) throw Asn1Error{CRYPT_E_ASN1_EOD};
      continue;
    }
    // Every arc is a 32-bit value, as the encoder takes it: an OID read here encodes again.
    if (first) {
      // Splits the first value: below 40 means arc 0, below 80 means arc 1, otherwise arc 2 takes
      // the rest. Example: 0x2A = 42 reads as "1.2".
      uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      if (v - a * 40 > 0xFFFFFFFFull) throw Asn1Error{CRYPT_E_ASN1_LARGE};
      out = std::to_string(a) + "." + std::to_string(v - a * 40);
      first = false;
    } else {
      if (v > 0xFFFFFFFFull) throw Asn1Error{CRYPT_E_ASN1_LARGE};
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  return out;
}

// Writes all eight big-endian bytes, then drops leading 0x00 or 0xFF bytes while the next byte
// keeps the same sign. Example: 128 stays 00 80, and -1 becomes FF.
Bytes IntContent(int64_t v) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
  // Minimal two's complement form.
  size_t i = 0;
  while (i + 1 < out.size() && ((out[i] == 0 && !(out[i + 1] & 0x80)) ||
                                (out[i] == 0xFF && (out[i + 1] & 0x80))))
    ++i;
  return Bytes(out.begin() + static_cast<long>(i), out.end());
}

int32_t IntValue(const DerItem& item) {
  if (item.Len == 0) throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
  if (item.Len > 4) throw Asn1Error{CRYPT_E_ASN1_LARGE};
  // Starting from all ones when the top bit is set sign-extends the value. Example: FF 7F reads as
  // 0xFFFFFF7F, which is -129.
  uint32_t u = (item.Body[0] & 0x80) ? 0xFFFFFFFFu : 0;
  for (size_t i = 0; i < item.Len; ++i) u = (u << 8) | item.Body[i];
  return static_cast<int32_t>(u);
}

DWORD DwordValue(const DerItem& item) {
  if (item.Len == 0) throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
  if (item.Body[0] & 0x80) throw Asn1Error{CRYPT_E_ASN1_LARGE};  // negative
  size_t i = 0;
  // A value from 0x80000000 up needs a zero sign byte, as in 00 80 00 00 00, which makes five
  // bytes.
  if (item.Len == 5 && item.Body[0] == 0) i = 1;  // the sign byte of a value from 0x80000000
  if (item.Len - i > 4) throw Asn1Error{CRYPT_E_ASN1_LARGE};
  DWORD v = 0;
  for (; i < item.Len; ++i) v = (v << 8) | item.Body[i];
  return v;
}

// Reverses the input to big-endian, then trims it the same way as IntContent. Empty input gives a
// single zero byte. The input is read as two's complement, so a top byte with its high bit set
// stays negative.
Bytes IntFromLittleEndian(const uint8_t* p, size_t n) {
  Bytes be(p, p + n);
  std::reverse(be.begin(), be.end());
#pragma GCC diagnostic push
  // GCC 12 false positive: it takes the reallocation's old buffer for a pointer into the
  // middle of one; the vector owns its buffer.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
  if (be.empty()) be.push_back(0);
#pragma GCC diagnostic pop
  size_t i = 0;
  while (i + 1 < be.size() && ((be[i] == 0 && !(be[i + 1] & 0x80)) ||
                               (be[i] == 0xFF && (be[i + 1] & 0x80))))
    ++i;
  return Bytes(be.begin() + static_cast<long>(i), be.end());
}

namespace {

constexpr int64_t kEpochDiff = 11644473600LL;  // seconds from 1601 to 1970

// Parses exactly n ASCII digits and throws on any other character.
int Digits(const uint8_t* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

}  // namespace

// FILETIME counts 100-ns ticks since 1601. The division drops sub-second ticks, and subtracting
// kEpochDiff moves the result to the 1970 epoch.
int64_t FileTimeToUnix(const FILETIME& ft) {
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(t / 10000000ULL) - kEpochDiff;
}

FILETIME UnixToFileTime(int64_t seconds) {
  uint64_t t = static_cast<uint64_t>(seconds + kEpochDiff) * 10000000ULL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

// After the year is consumed, p points at MMDDHH and n counts what remains, so both time forms
// share the parsing that follows.
FILETIME TimeValue(const DerItem& item) {
  const uint8_t* p = item.Body;
  size_t n = item.Len;
  int year;
  if (item.Tag == 0x17) {  // UTCTime YYMMDDHHMM[SS]Z
    if (n != 13 && n != 11) throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
    int yy = Digits(p, 2);
    // Two-digit years 00–49 map to 20xx and 50–99 to 19xx.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    p += 2;
    n -= 2;
  } else if (item.Tag == 0x18 || (item.Tag & 0x1F) <= 1) {  // GeneralizedTime (or its implicit tag)
    if (n < 13) throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
    year = Digits(p, 4);
    p += 4;
    n -= 4;
  } else {
    throw Asn1Error{CRYPT_E_ASN1_BADTAG};
  }
  int mon = Digits(p, 2), day = Digits(p + 2, 2), hour = Digits(p + 4, 2), min = Digits(p + 6, 2);
  int sec = 0;
  size_t rest = 8;
  // Seconds are present when at least MMDDHHMMSS plus the Z remain. A UTCTime of length 11 leaves
  // 9 and has none; length 13 leaves 11 and has them.
  if (n >= 11) {
    sec = Digits(p + 8, 2);
    rest = 10;
  }
  // Fractions of seconds are accepted and dropped; the time must end in Z.
  if (rest < n && p[rest] == '.') {
    ++rest;
    while (rest < n && p[rest] >= '0' && p[rest] <= '9') ++rest;
  }
  if (rest + 1 != n || p[rest] != 'Z') throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
  // A seconds value of 60 is accepted for a leap second.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60)
    throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
  // FILETIME cannot represent times before 1601.
  if (year < 1601) throw Asn1Error{CRYPT_E_ASN1_CORRUPT};
  int64_t days = platform::DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  return UnixToFileTime(days * 86400 + hour * 3600 + min * 60 + sec);
}

Bytes TimeDer(const FILETIME& ft, bool utcIfPossible) {
  int64_t t = FileTimeToUnix(ft);
  // Floor division keeps secs in 0..86399 for times before 1970. Example: t = -1 gives days = -1
  // and secs = 86399.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  int64_t y;
  unsigned m, d;
  platform::CivilFromDays(days, y, m, d);
  char buf[32];
  // UTCTime is used only for 1950–2049, the range TimeValue's two-digit window reads back to the
  // same year.
  bool utc = utcIfPossible && y >= 1950 && y < 2050;
  if (utc)
    std::snprintf(buf, sizeof buf, "%02d%02u%02u%02d%02d%02dZ", static_cast<int>(y % 100), m, d,
                  static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  else
    std::snprintf(buf, sizeof buf, "%04d%02u%02u%02d%02d%02dZ", static_cast<int>(y), m, d,
                  static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  Bytes body(buf, buf + std::strlen(buf));
  return Tlv(utc ? 0x17 : 0x18, body);
}

// Creates every prefix of the path in turn, last component included, with mode 0700. Directories
// that already exist are fine. A leading slash gives an empty prefix, which is skipped.
bool MakeFolders(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty() && mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  return true;
}

// Writes to a temporary name carrying the pid, then renames it over the path. Readers therefore
// see either the old file or the complete new one. The temporary file is removed on every failure.
bool WriteFileAtomic(const std::string& path, const Bytes& data) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // The loop retries after short writes. A zero or negative return aborts.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  bool ok = fsync(fd) == 0;
  // The file is closed even when fsync failed, and both results decide ok.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Hands out 8-byte-aligned, zero-filled space. It returns offsets rather than pointers because
// resizing Buf may move it; pointer fields are recorded in Fix and patched in Emit.
size_t OutBlock::Alloc(size_t n) {
  size_t off = (Buf.size() + 7) & ~static_cast<size_t>(7);
  Buf.resize(off + n, 0);
  return off;
}

// term reserves that many extra zero bytes after the data as a terminator.
size_t OutBlock::Data(const void* p, size_t n, size_t term) {
  size_t off = Alloc(n + term);
  if (n) std::memcpy(Buf.data() + off, p, n);
  return off;
}

void OutBlock::Put32(size_t off, DWORD v) { std::memcpy(Buf.data() + off, &v, sizeof v); }

void OutBlock::Blob(size_t off, const uint8_t* p, size_t n, size_t term) {
  Put32(off + offsetof(CRYPTOAPI_BLOB, cbData), static_cast<DWORD>(n));
  // When both n and term are zero, no data is stored and pbData is left as it is.
  if (n || term) Ptr(off + offsetof(CRYPTOAPI_BLOB, pbData), Data(p, n, term));
}

// The size includes the NUL, so the stored copy is terminated.
void OutBlock::Str(size_t fieldOff, const std::string& s) { Ptr(fieldOff, Data(s.c_str(), s.size() + 1)); }

void OutBlock::WStr(size_t fieldOff, const std::u16string& s) {
  Ptr(fieldOff, Data(s.c_str(), (s.size() + 1) * sizeof(char16_t)));
}

// Copies the buffer, then writes the absolute address of each recorded target into its field. The
// addresses depend on dst, so the output must not be moved afterwards.
void OutBlock::Emit(void* dst) const {
  auto* base = static_cast<uint8_t*>(dst);
  std::memcpy(base, Buf.data(), Buf.size());
  for (const auto& f : Fix) {
    uint8_t* target = base + f.Target;
    std::memcpy(base + f.Field, &target, sizeof target);
  }
}

// Follows the size-query protocol: *outLen always receives the needed size. A null out succeeds as
// a pure query, and a buffer that is too small fails with ERROR_MORE_DATA.
BOOL PutBlock(const OutBlock& block, void* out, DWORD* outLen) noexcept {
  size_t need = block.Size();
  DWORD room = *outLen;
  *outLen = static_cast<DWORD>(need);
  if (!out) return 1;
  if (room < need) return Fail(w::ERROR_MORE_DATA);
  block.Emit(out);
  return 1;
}

}  // namespace korvel::capi

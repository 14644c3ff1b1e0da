// CryptDecodeObject of the CryptoAPI library for every structure type it knows: the
// numbered types and the extension and attribute OIDs. The first byte picks the type and
// the flags, the rest is the encoded input.
// Oracle: the size query answers the size the decode then fills, and one byte less is
// refused with ERROR_MORE_DATA; a record the library decoded and could encode again is a
// fixed point: decoding that encoding and encoding it once more gives the same bytes.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/CapiFuzz.h"
#include "fuzz/FuzzTarget.h"

namespace {

namespace w = wincrypt;

// The structure types, numbered ones as their numbers.
const uintptr_t kNumbered[] = {w::X509_CERT,        w::X509_CERT_REQUEST_TO_BE_SIGNED,
                               w::X509_EXTENSIONS,  w::X509_NAME_VALUE,
                               w::X509_NAME,        w::X509_UNICODE_NAME,
                               w::X509_UNICODE_NAME_VALUE, w::X509_OCTET_STRING,
                               w::X509_BITS,        w::X509_INTEGER,
                               w::X509_SEQUENCE_OF_ANY, w::CMC_DATA};
const char* const kOids[] = {"2.5.29.2",  "2.5.29.7",  "2.5.29.14", "2.5.29.15", "2.5.29.16",
                             "2.5.29.17", "2.5.29.18", "2.5.29.20", "2.5.29.21", "2.5.29.27",
                             "2.5.29.31", "2.5.29.32", "2.5.29.35", "2.5.29.37", "1.3.6.1.5.5.7.2.2",
                             "1.2.840.113549.1.9.5", "1.2.840.113549.1.9.15", "1.3.6.1.4.1.311.20.2",
                             "1.3.6.1.4.1.311.21.7"};
constexpr size_t kTypeCount = sizeof(kNumbered) / sizeof(kNumbered[0]) + sizeof(kOids) / sizeof(kOids[0]);

LPCSTR TypeAt(size_t i) {
  constexpr size_t numbered = sizeof(kNumbered) / sizeof(kNumbered[0]);
  return i < numbered ? reinterpret_cast<LPCSTR>(kNumbered[i]) : kOids[i - numbered];
}

// The decoded record in a buffer of its own (8-byte aligned, as the records need); empty
// when the library refuses the input.
bool Decode(LPCSTR type, const uint8_t* p, size_t n, DWORD flags, std::vector<uint64_t>& record) {
  DWORD size = 0;
  if (!CryptDecodeObject(w::ENCODING_TYPE, type, p, static_cast<DWORD>(n), flags, nullptr, &size)) {
    FUZZ_CHECK(GetLastError() != 0);
    return false;
  }
  FUZZ_CHECK(size > 0);
  record.assign((size + 7) / 8 + 1, 0);
  // One byte short: refused, with the size needed.
  DWORD shortSize = size - 1;
  FUZZ_CHECK(!CryptDecodeObject(w::ENCODING_TYPE, type, p, static_cast<DWORD>(n), flags, record.data(), &shortSize));
  FUZZ_CHECK(GetLastError() == w::ERROR_MORE_DATA && shortSize == size);
  DWORD full = size;
  FUZZ_CHECK(CryptDecodeObject(w::ENCODING_TYPE, type, p, static_cast<DWORD>(n), flags, record.data(), &full));
  FUZZ_CHECK(full <= size);
  return true;
}

bool Encode(LPCSTR type, const std::vector<uint64_t>& record, std::vector<uint8_t>& der) {
  DWORD size = 0;
  if (!CryptEncodeObject(w::ENCODING_TYPE, type, record.data(), nullptr, &size)) return false;
  der.assign(size, 0);
  FUZZ_CHECK(CryptEncodeObject(w::ENCODING_TYPE, type, record.data(), der.data(), &size));
  FUZZ_CHECK(size <= der.size());
  der.resize(size);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  korvel::fuzz::UseOwnCapiHome();
  const LPCSTR type = TypeAt((Data[0] & 0x7F) % kTypeCount);
  // Flag 1 (no copy) is the only one the library takes; it must not change the result.
  const DWORD flags = (Data[0] & 0x80) ? 1 : 0;
  std::vector<uint64_t> record;
  if (!Decode(type, Data + 1, Size - 1, flags, record)) return 0;

  std::vector<uint8_t> first, second;
  if (!Encode(type, record, first)) return 0;
  std::vector<uint64_t> again;
  FUZZ_CHECK(Decode(type, first.data(), first.size(), 0, again));
  FUZZ_CHECK(Encode(type, again, second));
  FUZZ_CHECK(first == second);
  return 0;
}

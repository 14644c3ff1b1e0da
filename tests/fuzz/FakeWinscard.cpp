// A PC/SC library for the smart-card channel's fuzz target: every answer (reader list,
// reported sizes, protocol, results and card responses) is read from the bytes the target
// hands over, so the channel's reading of them can be fuzzed without a service or a card.
// Exports the pcsc-lite names the channel binds, plus the call that sets the answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const uint8_t* gNext = nullptr;
const uint8_t* gEnd = nullptr;

uint8_t Byte() { return gNext < gEnd ? *gNext++ : 0; }

// A result: success unless the next byte says otherwise.
long Result() {
  const uint8_t b = Byte();
  if (b < 0xF0) return 0;
  static const long kErrors[] = {0x80100069L, 0x80100008L, 0x8010000CL, 0x80100017L, 0x8010002EL,
                                 0x80100004L, 0x80100001L, 0x8010001DL, 0x7FFFFFFFL, -1L,
                                 0x80100066L, 0x8010000AL, 0x80100002L, 0x80100003L, 0x8010006BL, 1L};
  return kErrors[b - 0xF0];
}

// Copies up to n answer bytes into buf (size of buf: cap); the number of bytes the answer
// had comes back, which may be more than was copied.
size_t Copy(uint8_t* buf, size_t cap, size_t n) {
  const size_t have = std::min<size_t>(n, static_cast<size_t>(gEnd - gNext));
  if (buf) std::memcpy(buf, gNext, std::min(have, cap));
  gNext += have;
  return have;
}

}  // namespace

FAKE_EXPORT void KorvelFuzzSetCardAnswers(const uint8_t* data, size_t size) {
  gNext = data;
  gEnd = data + size;
}

FAKE_EXPORT long SCardEstablishContext(unsigned long, const void*, const void*, long* context) {
  const long r = Result();
  if (r == 0 && context) *context = 0x1234;
  return r;
}

FAKE_EXPORT long SCardReleaseContext(long) { return Result(); }

// The size query answers a length byte; the call then copies that many list bytes and
// reports a size of its own (another byte), which need not match.
FAKE_EXPORT long SCardListReaders(long, const char*, char* readers, unsigned long* size) {
  const long r = Result();
  if (r != 0 || !size) return r;
  if (!readers) {
    *size = Byte();
    return 0;
  }
  const size_t listed = Byte();
  Copy(reinterpret_cast<uint8_t*>(readers), *size, listed);
  *size = Byte();
  return 0;
}

FAKE_EXPORT long SCardConnect(long, const char*, unsigned long, unsigned long, long* card, unsigned long* protocol) {
  const long r = Result();
  if (r != 0) return r;
  if (card) *card = 0x5678;
  if (protocol) *protocol = Byte() % 5;
  return 0;
}

FAKE_EXPORT long SCardDisconnect(long, unsigned long) { return Result(); }

// The response: a length byte (0xFF: a length larger than any buffer), that many bytes
// copied as far as the buffer goes, and the length reported as the answer's own.
FAKE_EXPORT long SCardTransmit(long, const void*, const uint8_t*, unsigned long, void*, uint8_t* response,
                               unsigned long* length) {
  const long r = Result();
  const uint8_t n = Byte();
  const size_t cap = length ? *length : 0;
  const size_t had = Copy(response, cap, n == 0xFF ? 2 : n);
  if (length) *length = n == 0xFF ? 0x7FFFFFFFUL : had;
  return r;
}

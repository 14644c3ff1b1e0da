// Points every folder the object model may touch at a temporary folder, captures the error
// boxes, and makes the sealing key pair of the test run, whose public half becomes the
// key of the settings.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "SealingTestUtil.h"
#include "objects/ParentObject.h"
#include "objects/U_Settings.h"
#include "platform/OsslOwners.h"
#include "support/TestSandbox.h"

namespace korvel::test {

namespace {

// The sandbox is kept in a function-local static so that SetUp can create it, TearDown can reset
// it, and TestRootDir can read it in between. TestRootDir is only valid between those two calls.
std::unique_ptr<TTestSandbox>& Sandbox() {
  static std::unique_ptr<TTestSandbox> sandbox;
  return sandbox;
}

// A secret number, used where OpenSSL's functions take a BIGNUM*.
struct TBN : ossl::SecretBignumPtr {
  TBN() : ossl::SecretBignumPtr(BN_new()) {}
  operator BIGNUM*() const { return get(); }
};

// BN_bn2dec allocates with OpenSSL's allocator, so the text is copied into a std::string and the
// buffer is released with OPENSSL_free.
std::string Dec(const BIGNUM* b) {
  char* s = BN_bn2dec(b);
  std::string r(s);
  OPENSSL_free(s);
  return r;
}

// Draws two distinct 256-bit primes and retries until their product is exactly 512 bits, since two
// 256-bit numbers can multiply to 511. It then draws exponents until one is coprime with phi =
// (p−1)(q−1) and has an inverse d.
TTestKeyPair MakeKeyPair() {
  const ossl::BnCtxPtr ctx(BN_CTX_new());
  TBN p, q, n, p1, q1, phi, e, d, g;
  for (;;) {
    // A failed prime generation aborts the whole test process instead of returning a half-made
    // key.
    if (!BN_generate_prime_ex(p, 256, 0, nullptr, nullptr, nullptr) ||
        !BN_generate_prime_ex(q, 256, 0, nullptr, nullptr, nullptr))
      std::abort();
    if (BN_cmp(p, q) == 0) continue;
    BN_mul(n, p, q, ctx.get());
    if (BN_num_bits(n) == 512) break;
  }
  BN_sub(p1, p, BN_value_one());
  BN_sub(q1, q, BN_value_one());
  BN_mul(phi, p1, q1, ctx.get());
  for (;;) {
    // BN_RAND_TOP_ONE makes the exponent exactly 425 bits long. BOTTOM_ODD is required because phi
    // is even, so an even e could never be coprime with it.
    if (!BN_rand(e, 425, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD)) std::abort();
    BN_gcd(g, e, phi, ctx.get());
    if (BN_is_one(g) && BN_mod_inverse(d, e, phi, ctx.get())) break;
  }
  // All three numbers leave as decimal texts, the form that SetKey and the INI values take.
  return TTestKeyPair{Dec(e), Dec(n), Dec(d)};
}

class TSealingEnvironment : public ::testing::Environment {
 public:
  // The order matters: the sandbox comes first, HOME is then pointed into it, error boxes are
  // discarded, and last the test key becomes the settings key. A refused key aborts the run.
  void SetUp() override {
    Sandbox() = std::make_unique<TTestSandbox>("korvel.ini");
    setenv("HOME", Sandbox()->Root().Path().c_str(), 1);
    SetErrorMessageBoxHandler([](const std::string&, const std::string&) {});
    const auto& key = TestKeyPair();
    if (!HostSettings()->SealSettings.SetKey(key.Exponent, key.Modulus)) std::abort();
  }
  // Undoes SetUp in reverse order: the handler is removed and the settings unit is stopped before
  // the sandbox folder is deleted.
  void TearDown() override {
    SetErrorMessageBoxHandler(nullptr);
    StopSettingsUnit();
    Sandbox().reset();
  }
};

// Registering during static initialization makes gtest run SetUp before the first test; gtest owns
// the environment object from then on.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TSealingEnvironment);

// EVP_DecodeBlock writes '=' padding as zero bytes, so up to two trailing bytes are trimmed;
// "QUI=" decodes to three bytes and is cut to "AB". Empty input returns empty with ok true, while
// a length that is not a multiple of four sets ok false.
std::string DecodeBase64(const std::string& text, bool& ok) {
  ok = text.size() % 4 == 0;
  if (!ok || text.empty()) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  ok = n >= 0;
  size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

// Made once per process on the first call, so the environment and every test share one key pair.
const TTestKeyPair& TestKeyPair() {
  static const TTestKeyPair key = MakeKeyPair();
  return key;
}

const std::string& TestRootDir() { return Sandbox()->Root().Path(); }

// Decodes the Base64 text and splits off the clear salt, the marker byte and the cipher. It
// decrypts each 64-byte block with d, joins the blocks as 511-bit strings, skips to the first 1,
// requires "111", and reads the remaining bits as bytes.
TUnsealed Unseal(const std::string& Sealed, size_t SaltLength, const TTestKeyPair& Key) {
  TUnsealed r;
  const auto fail = [&r](const char* why) {
    r.Error = why;
    return r;
  };
  bool ok = false;
  const std::string bytes = DecodeBase64(Sealed, ok);
  if (!ok) return fail("not Base64");
  // At least the salt, the marker byte and one cipher byte must be present.
  if (bytes.size() < SaltLength + 2) return fail("too short");
  r.Salt = bytes.substr(0, SaltLength);
  r.Marker = static_cast<unsigned char>(bytes[SaltLength]);
  std::string cipher = bytes.substr(SaltLength + 1);
  // The sealed form is expected to drop leading zero bytes, which the padding below restores. For
  // example, a 61-byte cipher gains 3 zero bytes and becomes one block.
  if (cipher[0] == '\0') return fail("leading zero byte in the cipher text");
  // The receiver restores the leading zeros to whole 512-bit (64-byte) blocks.
  if (cipher.size() % 64) cipher.insert(0, 64 - cipher.size() % 64, '\0');
  r.Blocks = cipher.size() / 64;

  const ossl::BnCtxPtr ctx(BN_CTX_new());
  TBN n, d, c, m;
  BIGNUM* pn = n;
  BIGNUM* pd = d;
  BN_dec2bn(&pn, Key.Modulus.c_str());
  BN_dec2bn(&pd, Key.PrivateExponent.c_str());
  std::string bits;
  for (size_t b = 0; b < r.Blocks; ++b) {
    BN_bin2bn(reinterpret_cast<const unsigned char*>(cipher.data() + b * 64), 64, c);
    // A value at or above n cannot be the result of encryption modulo n.
    if (BN_cmp(c, n) >= 0) {
      return fail("cipher block not below the modulus");
    }
    BN_mod_exp(m, c, d, n, ctx.get());
    if (BN_num_bits(m) > 511) {
      return fail("plain block wider than 511 bits");
    }
    std::string block;
    // Bits 510 down to 0 are taken most significant first, so each block contributes exactly 511
    // bits. The width check above guarantees that no higher bit is lost.
    for (int i = 510; i >= 0; --i) block += BN_is_bit_set(m, i) ? '1' : '0';
    bits += block;
  }
  const size_t first = bits.find('1');
  // Leading zeros of the first block are skipped up to the first 1, which must begin the "111"
  // marker.
  if (first == std::string::npos || bits.compare(first, 3, "111") != 0) return fail("no 111 marker");
  bits.erase(0, first + 3);
  if (bits.size() % 8) return fail("plain bits not whole bytes");
  for (size_t i = 0; i < bits.size(); i += 8) r.Plain += static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2));
  r.Ok = true;
  return r;
}

}  // namespace korvel::test

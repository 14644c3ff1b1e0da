// Long integers checked against OpenSSL's BIGNUM, and the text encryption decrypted with
// a private exponent made for the test.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <random>

#include "platform/Exceptions.h"
#include "platform/OsslOwners.h"
#include "common/Qn_LIntLib.h"

namespace korvel {
namespace {

using Bn = ossl::BignumPtr;

// The returned owner frees the BIGNUM when it goes out of scope.
Bn NewBn() { return Bn(BN_new()); }

// Converts through bit text, padded on the left to a multiple of four: "101" becomes "0101", and
// each group of four becomes one hex digit for BN_hex2bn.
Bn ToBn(const THInt& a) {
  std::string bits = HIntToBits(a);
  bits.insert(0, (4 - bits.size() % 4) % 4, '0');
  std::string hex;
  for (size_t i = 0; i < bits.size(); i += 4) hex.push_back("0123456789ABCDEF"[std::stoi(bits.substr(i, 4), nullptr, 2)]);
  BIGNUM* r = nullptr;
  BN_hex2bn(&r, hex.c_str());
  // Sign true means non-negative, so only a false Sign sets the BIGNUM negative.
  if (!a.Sign) BN_set_negative(r, 1);
  return Bn(r);
}

// Goes through decimal text, so every test value also exercises StrToHInt.
THInt FromBn(const BIGNUM* b) {
  char* dec = BN_bn2dec(b);
  THInt r;
  StrToHInt(dec, r);
  OPENSSL_free(dec);
  return r;
}

// Decimal text is the form in which all results are compared.
std::string Dec(const BIGNUM* b) {
  char* dec = BN_bn2dec(b);
  std::string s = dec;
  OPENSSL_free(dec);
  return s;
}

std::string Dec(const THInt& a) { return Dec(ToBn(a).get()); }

// Every value an operation makes is in normal form.
void ExpectNormal(const THInt& a) {
  // In normal form, Limbs[0] holds the number of limbs that follow and each limb lies in
  // 0..2^31-1. A value of more than one limb has a nonzero top limb, so zero is the single limb 0.
  ASSERT_GE(a.Limbs.size(), 2u);
  EXPECT_EQ(a.Limbs[0] + 1, static_cast<int64_t>(a.Limbs.size()));
  for (size_t i = 1; i < a.Limbs.size(); ++i) {
    EXPECT_GE(a.Limbs[i], 0);
    EXPECT_LT(a.Limbs[i], int64_t(1) << 31);
  }
  if (a.Limbs[0] > 1) {
    EXPECT_NE(a.Limbs.back(), 0);
  }
}

// Values around zero and the limb boundaries, and random values of many sizes.
std::vector<Bn> TestValues() {
  std::vector<Bn> values;
  // 2^31 - 1, 2^31 and 2^31 + 1 border one limb. 2^62 and 2^93 are the first values of three and
  // four limbs, each listed beside the value below it. The last is 2^128 - 1. Each value is also
  // taken negative.
  const char* fixed[] = {"0", "1", "2", "3", "2147483647", "2147483648", "2147483649", "4611686018427387904",
                         "4611686018427387903", "9903520314283042199192993791", "9903520314283042199192993792",
                         "340282366920938463463374607431768211455"};
  for (const char* f : fixed) {
    for (int negative = 0; negative < 2; ++negative) {
      BIGNUM* b = nullptr;
      BN_dec2bn(&b, f);
      BN_set_negative(b, negative);
      values.emplace_back(b);
    }
  }
  std::mt19937_64 rng(20240611);
  for (int bits : {5, 31, 32, 62, 63, 64, 93, 155, 300, 512, 700}) {
    for (int k = 0; k < 2; ++k) {
      Bn b = NewBn();
      // Deterministic: fill from our generator rather than OpenSSL's random source.
      BN_zero(b.get());
      // Bits are shifted in from the bottom, and forcing the first one to 1 makes the value
      // exactly that many bits long.
      for (int i = 0; i < bits; ++i) {
        BN_lshift1(b.get(), b.get());
        if (rng() & 1 || i == 0) BN_add_word(b.get(), 1);
      }
      BN_set_negative(b.get(), rng() & 1);
      values.push_back(std::move(b));
    }
  }
  return values;
}

// Every pair of test values is run through each operation and compared with the BN result in
// decimal.
TEST(LIntLib, ArithmeticMatchesBignum) {
  ossl::BnCtxPtr ctx(BN_CTX_new());
  std::vector<Bn> values = TestValues();
  for (const Bn& bnA : values) {
    const THInt a = FromBn(bnA.get());
    ASSERT_EQ(Dec(a), Dec(bnA.get()));
    for (const Bn& bnB : values) {
      const THInt b = FromBn(bnB.get());
      SCOPED_TRACE(Dec(bnA.get()) + " op " + Dec(bnB.get()));
      THInt r;
      Bn expect = NewBn();

      HIntAdd(a, b, r);
      BN_add(expect.get(), bnA.get(), bnB.get());
      ExpectNormal(r);
      EXPECT_EQ(Dec(r), Dec(expect.get())) << "add";

      HIntSub(a, b, r);
      BN_sub(expect.get(), bnA.get(), bnB.get());
      EXPECT_EQ(Dec(r), Dec(expect.get())) << "sub";

      HIntMul(a, b, r);
      BN_mul(expect.get(), bnA.get(), bnB.get(), ctx.get());
      ExpectNormal(r);
      EXPECT_EQ(Dec(r), Dec(expect.get())) << "mul";

      int cmp = BN_ucmp(bnA.get(), bnB.get());
      // HIntCompare compares magnitudes, like BN_ucmp: 1 for equal, 2 when a is larger, 3 when
      // smaller.
      EXPECT_EQ(HIntCompare(a, b), cmp == 0 ? 1 : (cmp > 0 ? 2 : 3));

      if (!BN_is_zero(bnB.get())) {
        THInt q, rem;
        HIntDivMod(a, b, q, rem);
        ExpectNormal(q);
        ExpectNormal(rem);
        Bn er = NewBn(), absB = NewBn(), eq = NewBn(), tmp = NewBn();
        BN_copy(absB.get(), bnB.get());
        BN_set_negative(absB.get(), 0);
        // The remainder is always taken modulo |b| and non-negative, so it matches BN_nnmod and
        // rem.Sign is true.
        BN_nnmod(er.get(), bnA.get(), absB.get(), ctx.get());
        EXPECT_EQ(Dec(rem), Dec(er.get())) << "mod";
        EXPECT_TRUE(rem.Sign);
        // A = Q * B + R
        BN_sub(tmp.get(), bnA.get(), er.get());
        // The quotient is then exactly (a - r) / b. For example, -7 by 2 gives r = 1 and q = -8 /
        // 2 = -4.
        BN_div(eq.get(), nullptr, tmp.get(), bnB.get(), ctx.get());
        EXPECT_EQ(Dec(q), Dec(eq.get())) << "div";

        HIntGcd(a, b, r);
        BN_gcd(expect.get(), bnA.get(), bnB.get(), ctx.get());
        EXPECT_EQ(Dec(r), Dec(expect.get())) << "gcd";
      }
      // Modular power and inverse are checked only for odd moduli of 2 to 512 bits, taking |b| as
      // modulus and |a| as exponent.
      if (BN_is_odd(bnB.get()) && BN_num_bits(bnB.get()) > 1 && BN_num_bits(bnB.get()) <= 512) {
        Bn mod = NewBn();
        BN_copy(mod.get(), bnB.get());
        BN_set_negative(mod.get(), 0);
        Bn exp = NewBn();
        BN_copy(exp.get(), bnA.get());
        BN_set_negative(exp.get(), 0);
        THInt m = FromBn(mod.get()), e = FromBn(exp.get());
        // Base: the other value of the pair list rotated, here a itself.
        HIntPowMod(a, e, m, r);
        Bn base = NewBn();
        BN_nnmod(base.get(), bnA.get(), mod.get(), ctx.get());
        BN_mod_exp(expect.get(), base.get(), exp.get(), mod.get(), ctx.get());
        ExpectNormal(r);
        EXPECT_EQ(Dec(r), Dec(expect.get())) << "powmod";

        // BN_mod_inverse returns null when gcd(a, m) is not 1, and its error entry is cleared so
        // it does not leak into later calls. HIntModInverse must report the same existence.
        Bn inv(BN_mod_inverse(nullptr, bnA.get(), mod.get(), ctx.get()));
        ERR_clear_error();
        THInt ri;
        EXPECT_EQ(HIntModInverse(a, m, ri), inv != nullptr) << "inverse exists";
        if (inv) {
          EXPECT_EQ(Dec(ri), Dec(inv.get())) << "inverse";
        }
      }
    }
    THInt sq;
    HIntSqr(a, sq);
    Bn expect = NewBn();
    BN_sqr(expect.get(), bnA.get(), ctx.get());
    ExpectNormal(sq);
    EXPECT_EQ(Dec(sq), Dec(expect.get())) << "sqr";
  }
}

TEST(LIntLib, SmallOperationsAndLimbShifts) {
  THInt a;
  StrToHInt("123456789012345678901234567890", a);
  // Multiplying and dividing by a small number work in place on a, so dividing the product by the
  // same factor restores it with remainder 0.
  HIntMulSmall(a, 1000000007);
  EXPECT_EQ(Dec(a), "123456789876543201987654320198641975230");
  uint64_t rem = 0;
  HIntDivSmall(a, 1000000007, rem);
  EXPECT_EQ(Dec(a), "123456789012345678901234567890");
  EXPECT_EQ(rem, 0u);
  // Division by 10 and then by 7 both leave no remainder, so a ends as
  // 1763668414462081127160493827.
  HIntDivSmall(a, 10, rem);
  EXPECT_EQ(rem, 0u);
  HIntDivSmall(a, 7, rem);
  EXPECT_EQ(Dec(a), "1763668414462081127160493827");
  EXPECT_EQ(rem, 0u);

  THInt one;
  StrToHInt("1", one);
  // A limb shift multiplies or divides by 2^31, so 1 becomes 2147483648 and back. One more right
  // shift gives zero, still in normal form.
  HIntShlLimb(one);
  EXPECT_EQ(Dec(one), "2147483648");
  HIntShrLimb(one);
  EXPECT_EQ(Dec(one), "1");
  HIntShrLimb(one);
  EXPECT_EQ(Dec(one), "0");
  ExpectNormal(one);

  THInt big, small;
  StrToHInt("9903520314283042199192993792", big);
  StrToHInt("2147483648", small);
  // The subtraction is in place; 2^93 - 2^31 has to borrow across the zero limb between them.
  HIntSubMagnitude(big, small);
  EXPECT_EQ(Dec(big), "9903520314283042197045510144");
}

TEST(LIntLib, DivisionSignsAndPowerVector) {
  struct Case {
    const char *a, *b, *q, *r;
  } cases[] = {{"-7", "2", "-4", "1"}, {"7", "-2", "-3", "1"}, {"6", "3", "2", "0"},
               {"-7", "-2", "4", "1"}, {"-3", "5", "-1", "2"}, {"3", "5", "0", "3"}};
  // The quotient is rounded so that the remainder is non-negative. For example, 7 by -2 gives q =
  // -3 and r = 1, since -3 * -2 + 1 = 7.
  for (const Case& c : cases) {
    THInt a, b, q, r;
    StrToHInt(c.a, a);
    StrToHInt(c.b, b);
    HIntDivMod(a, b, q, r);
    EXPECT_EQ(Dec(q), c.q) << c.a << " / " << c.b;
    EXPECT_EQ(Dec(r), c.r) << c.a << " / " << c.b;
    // The inputs keep their signs.
    EXPECT_EQ(a.Sign, c.a[0] != '-');
    EXPECT_EQ(b.Sign, c.b[0] != '-');
  }
  THInt base, e, n, r;
  StrToHInt("4", base);
  StrToHInt("13", e);
  StrToHInt("497", n);
  HIntPowMod(base, e, n, r);
  // 4^13 = 67108864, which is 445 modulo 497.
  EXPECT_EQ(Dec(r), "445");
  // Even modulus: still the right power.
  StrToHInt("498", n);
  HIntPowMod(base, e, n, r);
  // An even modulus must also give the plain remainder of 67108864.
  EXPECT_EQ(Dec(r), std::to_string(67108864 % 498));
}

TEST(LIntLib, DecimalParsing) {
  struct Case {
    const char* text;
    const char* value;
    bool sign;
  } cases[] = {{"abc123", "123", true},  {"-000", "0", false}, {"0", "0", true},
               {"000042", "42", true},   {"x-15", "-15", false},
               {"123456789012345678901234567890", "123456789012345678901234567890", true},
               {"-1000000000", "-1000000000", false}};
  // Leading non-digits are skipped, and a '-' just before the digits makes the value negative.
  // "-000" gives zero with Sign false.
  for (const Case& c : cases) {
    THInt v;
    StrToHInt(c.text, v);
    ExpectNormal(v);
    EXPECT_EQ(v.Sign, c.sign) << c.text;
    EXPECT_EQ(Dec(v), c.value) << c.text;
  }
  THInt zero;
  StrToHInt("0", zero);
  EXPECT_EQ(zero.Limbs, (std::vector<int64_t>{1, 0}));
  // Text after the digits, no digits at all, or a lone sign raises EConvertError.
  for (const char* bad : {"12a3", "abc", "", "-", "1 2"}) {
    THInt v;
    EXPECT_THROW(StrToHInt(bad, v), EConvertError) << bad;
  }
}

TEST(LIntLib, BitTexts) {
  // Each byte gives eight bits, highest first.
  EXPECT_EQ(TextToBits("A\x01"), "0100000100000001");
  // Bits are grouped from the right, so nine bits give a first byte holding only the leading 1.
  EXPECT_EQ(BitsToText("101000001"), std::string("\x01\x41", 2));
  THInt v;
  // Leading zeros are dropped, but zero still prints as "0".
  BitsToHInt("0001", v);
  EXPECT_EQ(HIntToBits(v), "1");
  BitsToHInt("0", v);
  EXPECT_EQ(HIntToBits(v), "0");
  const std::string bits(93, '1');
  BitsToHInt(bits, v);
  ExpectNormal(v);
  // 93 bits fill exactly three 31-bit limbs.
  EXPECT_EQ(v.Limbs[0], 3);
  EXPECT_EQ(HIntToBits(v), bits);
}

struct TKey {
  std::string E, N, D;
  size_t Bits;
};

// Makes a fresh 512-bit key on each run. E, N and D are kept as decimal text, and Bits is the bit
// length of N, the cipher block size in Decrypt.
TKey MakeRsaKey() {
  EVP_PKEY* key = EVP_RSA_gen(512);
  EXPECT_NE(key, nullptr);
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
  TKey k{Dec(e), Dec(n), Dec(d), size_t(BN_num_bits(n))};
  BN_free(n);
  BN_free(e);
  BN_free(d);
  EVP_PKEY_free(key);
  return k;
}

// What the receiver does: pad to whole k-bit blocks, decrypt each, join the (k-1)-bit
// plain blocks, drop the zeros before the marker "111" and the marker.
std::string Decrypt(const std::string& cipher, const TKey& key) {
  ossl::BnCtxPtr ctx(BN_CTX_new());
  BIGNUM *n = nullptr, *d = nullptr;
  BN_dec2bn(&n, key.N.c_str());
  BN_dec2bn(&d, key.D.c_str());
  std::string bits = TextToBits(cipher);
  // Leading zero bits of the cipher are dropped before left padding, because the first byte
  // carries only the top bits of the number. Each decrypted block is then padded back to Bits - 1
  // bits, the plain block size.
  size_t first = bits.find('1');
  bits = bits.substr(first);
  if (bits.size() % key.Bits) bits.insert(0, key.Bits - bits.size() % key.Bits, '0');
  std::string plain;
  for (size_t pos = 0; pos < bits.size(); pos += key.Bits) {
    THInt c;
    BitsToHInt(bits.substr(pos, key.Bits), c);
    Bn cb = ToBn(c), m = NewBn();
    BN_mod_exp(m.get(), cb.get(), d, n, ctx.get());
    std::string mb = HIntToBits(FromBn(m.get()));
    plain += std::string(key.Bits - 1 - mb.size(), '0') + mb;
  }
  BN_free(n);
  BN_free(d);
  size_t marker = plain.find("111");
  // The marker must hold the first 1 bits of the joined plain text, so everything before it is
  // zero padding.
  EXPECT_EQ(plain.find('1'), marker);
  return BitsToText(plain.substr(marker + 3));
}

TEST(LIntLib, TextEncryptionDecryptsBlockByBlock) {
  // The second key is small: N = 3233 has 12 bits, so its plain blocks hold 11 bits.
  const TKey keys[] = {MakeRsaKey(), TKey{"17", "3233", "2753", 12}};
  for (const TKey& key : keys) {
    THInt e, n;
    StrToHInt(key.E, e);
    StrToHInt(key.N, n);
    for (const std::string& text : {std::string(), std::string("a"), std::string("salt\x01login:password"),
                                   std::string(200, '\xff'), std::string("\0\0x", 3)}) {
      SCOPED_TRACE(key.N + " / " + std::to_string(text.size()));
      std::string cipher;
      EncryptTextByHInt(text, e, n, cipher);
      // The plain text needs 8 bits per byte plus three marker bits, split into blocks of Bits -
      // 1. With the 12-bit key, "a" needs 11 bits, which is one block and a cipher of at most 2
      // bytes.
      const size_t blocks = (8 * text.size() + 3 + key.Bits - 2) / (key.Bits - 1);
      EXPECT_LE(cipher.size(), (blocks * key.Bits + 7) / 8);
      // The cipher never starts with a zero byte, even for empty text.
      EXPECT_NE(cipher[0], '\0');
      EXPECT_EQ(Decrypt(cipher, key), text);
    }
  }
  THInt e, even;
  StrToHInt("3", e);
  StrToHInt("3232", even);
  std::string out;
  // An even modulus is rejected with an Exception.
  EXPECT_THROW(EncryptTextByHInt("x", e, even, out), Exception);
}

}  // namespace
}  // namespace korvel

#pragma once
// Long signed integers (THInt) with the arithmetic a public-key block encryption needs,
// and the text encryption built on it: the text's bits behind the marker "111", cut
// into blocks one bit shorter than the modulus, each block raised to the public exponent.
#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

// A signed integer of any size. Sign is true for zero and positive values. Limbs[0] holds
// the number of limbs n (at least 1); Limbs[1..n] the magnitude in base 2^31, least
// significant limb first, each in 0 .. 2^31-1. Normal form: the top limb is not zero
// unless n is 1; zero is one limb 0.
struct THInt {
  bool Sign = true;
  std::vector<int64_t> Limbs{1, 0};
};

// Parses a decimal text: leading characters other than "-" and digits are skipped (one
// character is always kept), a leading "-" makes the value negative, leading zeros are
// dropped. A text with anything but digits left raises EConvertError. "-0" gives a zero
// with the negative flag.
void StrToHInt(const std::string& Text, THInt& Value);

// Encrypts the bytes of Text with exponent E and modulus N (odd, at least two bits): the
// result is the big-endian byte form, without leading zero bytes, of the k-bit cipher
// blocks (k = bit length of N) of the text's bits behind "111", cut into (k-1)-bit blocks.
void EncryptTextByHInt(const std::string& Text, const THInt& E, const THInt& N, std::string& Result);

// Arithmetic. Every result parameter receives a new value; the inputs stay as they were.
// Compares magnitudes: 1 equal, 2 A larger, 3 A smaller.
int HIntCompare(const THInt& A, const THInt& B);
void HIntAdd(const THInt& A, const THInt& B, THInt& R);
void HIntSub(const THInt& A, const THInt& B, THInt& R);
void HIntNegate(THInt& A);
void HIntAbs(THInt& A);
void HIntCopy(const THInt& A, THInt& R);
void HIntMul(const THInt& A, const THInt& B, THInt& R);
void HIntSqr(const THInt& A, THInt& R);
// In-place multiplication and division by a 64-bit value (magnitude of the factor).
void HIntMulSmall(THInt& A, uint64_t M);
void HIntDivSmall(THInt& A, uint64_t D, uint64_t& Remainder);
void HIntShlLimb(THInt& A);
void HIntShrLimb(THInt& A);
// A := A - B on magnitudes, for |A| >= |B|.
void HIntSubMagnitude(THInt& A, const THInt& B);
// Q and R with A = Q * B + R and 0 <= R < |B|. B must not be zero.
void HIntDivMod(const THInt& A, const THInt& B, THInt& Q, THInt& R);
void HIntMod(const THInt& A, const THInt& B, THInt& R);
void HIntMulMod(const THInt& A, const THInt& B, const THInt& M, THInt& R);
void HIntGcd(const THInt& A, const THInt& B, THInt& R);
// False (and R zero) when A has no inverse modulo M.
bool HIntModInverse(const THInt& A, const THInt& M, THInt& R);
// B^E mod N by Montgomery multiplication for odd N (plain square-and-multiply otherwise).
void HIntPowMod(const THInt& B, const THInt& E, const THInt& N, THInt& R);

// Bit texts of "0" and "1", most significant bit first.
std::string HIntToBits(const THInt& A);
void BitsToHInt(const std::string& Bits, THInt& A);
std::string TextToBits(const std::string& Text);
std::string BitsToText(const std::string& Bits);

}  // namespace korvel

/*
 * Signed big integers kept as a sign flag and 31-bit limbs, with arithmetic, gcd, modular inverse
 * and power, conversion to and from decimal and bit strings, and a block encryption of text by
 * modular powers. Each public operation unpacks its THInt operands into trimmed magnitude vectors
 * with MagOf, works on them with the helpers below, and writes results back through Pack, so
 * callers always receive trimmed values. A true Sign marks a non-negative value: squares,
 * remainders, gcds and inverses are packed with true. Division, the modular power and the inverse
 * all rest on DivModMag.
 */
#include "common/Qn_LIntLib.h"

#include <algorithm>

#include "platform/Exceptions.h"

namespace korvel {

namespace {

// 31-bit limbs leave headroom in int64_t and uint64_t: a limb product is below 2^62, so a product
// plus a limb plus a carry never overflows.
constexpr int kLimbBits = 31;
constexpr int64_t kBase = int64_t(1) << kLimbBits;
constexpr int64_t kMask = kBase - 1;

// Magnitudes are worked on as plain limb vectors (least significant first) and packed
// into the THInt layout (count in cell 0) at the end of every public operation.
using Mag = std::vector<int64_t>;

// Zero is the single limb {0}, never an empty vector; IsZero, Cmp and BitLength depend on this
// form.
void Trim(Mag& m) {
  while (m.size() > 1 && m.back() == 0) m.pop_back();
  if (m.empty()) m.push_back(0);
}

// A cell-0 count outside 1..size-1 is clamped rather than trusted, and a THInt with fewer than two
// cells reads as zero.
Mag MagOf(const THInt& a) {
  if (a.Limbs.size() < 2) return Mag{0};
  auto n = static_cast<size_t>(std::clamp<int64_t>(a.Limbs[0], 1, int64_t(a.Limbs.size() - 1)));
  Mag m(a.Limbs.begin() + 1, a.Limbs.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  Trim(m);
  return m;
}

// The result holds the limb count in cell 0 and the trimmed limbs after it, so MagOf can read it
// back.
THInt Pack(bool sign, Mag m) {
  Trim(m);
  THInt r;
  r.Sign = sign;
  r.Limbs.assign(m.size() + 1, 0);
  r.Limbs[0] = static_cast<int64_t>(m.size());
  std::copy(m.begin(), m.end(), r.Limbs.begin() + 1);
  return r;
}

bool IsZero(const Mag& m) { return m.size() == 1 && m[0] == 0; }

// Comparing sizes first is only correct because both operands are trimmed.
int Cmp(const Mag& a, const Mag& b) {
  if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  return 0;
}

// Each limb sum is below 2^32, so the carry is 0 or 1 and one extra limb is always enough.
Mag Add(const Mag& a, const Mag& b) {
  const Mag& x = a.size() >= b.size() ? a : b;
  const Mag& y = a.size() >= b.size() ? b : a;
  Mag r(x.size() + 1, 0);
  int64_t carry = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    int64_t t = x[i] + (i < y.size() ? y[i] : 0) + carry;
    r[i] = t & kMask;
    carry = t >> kLimbBits;
  }
  r[x.size()] = carry;
  Trim(r);
  return r;
}

// a - b for a >= b.
Mag Sub(const Mag& a, const Mag& b) {
  // A negative t masked with kMask yields t + 2^31, the borrowed digit, in two's complement.
  Mag r(a.size(), 0);
  int64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int64_t t = a[i] - (i < b.size() ? b[i] : 0) - borrow;
    borrow = t < 0 ? 1 : 0;
    r[i] = t & kMask;
  }
  Trim(r);
  return r;
}

Mag Mul(const Mag& a, const Mag& b) {
  // The product of an a-limb and a b-limb number fits in a.size() + b.size() limbs.
  Mag r(a.size() + b.size(), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      uint64_t t = uint64_t(r[i + j]) + uint64_t(a[i]) * uint64_t(b[j]) + carry;
      r[i + j] = int64_t(t & kMask);
      carry = t >> kLimbBits;
    }
    for (size_t k = i + b.size(); carry != 0; ++k) {
      uint64_t t = uint64_t(r[k]) + carry;
      r[k] = int64_t(t & kMask);
      carry = t >> kLimbBits;
    }
  }
  Trim(r);
  return r;
}

// Square: each cross product once, doubled, then the squares of the limbs added.
Mag Sqr(const Mag& a) {
  const size_t n = a.size();
  Mag cross(2 * n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    uint64_t carry = 0;
    for (size_t j = i + 1; j < n; ++j) {
      uint64_t t = uint64_t(cross[i + j]) + uint64_t(a[i]) * uint64_t(a[j]) + carry;
      cross[i + j] = int64_t(t & kMask);
      carry = t >> kLimbBits;
    }
    for (size_t k = i + n; carry != 0; ++k) {
      uint64_t t = uint64_t(cross[k]) + carry;
      cross[k] = int64_t(t & kMask);
      carry = t >> kLimbBits;
    }
  }
  Mag r(2 * n + 1, 0);
  uint64_t carry = 0;
  for (size_t k = 0; k < r.size(); ++k) {
    uint64_t t = (uint64_t(cross[k]) << 1) + carry;
    // Limb k of the square is twice the cross products at k plus, for even k, the square of limb
    // k/2.
    if (k % 2 == 0 && k / 2 < n) t += uint64_t(a[k / 2]) * uint64_t(a[k / 2]);
    r[k] = int64_t(t & kMask);
    carry = t >> kLimbBits;
  }
  Trim(r);
  return r;
}

Mag MulSmall(const Mag& a, uint64_t m) {
  // M can be up to 64 bits, which needs at most three more 31-bit limbs, and the 128-bit carry
  // holds the 95-bit product.
  Mag r(a.size() + 3, 0);
  unsigned __int128 carry = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned __int128 t = static_cast<unsigned __int128>(uint64_t(a[i])) * m + carry;
    r[i] = int64_t(uint64_t(t) & kMask);
    carry = t >> kLimbBits;
  }
  for (size_t i = a.size(); carry != 0; ++i) {
    r[i] = int64_t(uint64_t(carry) & kMask);
    carry >>= kLimbBits;
  }
  Trim(r);
  return r;
}

Mag DivSmall(const Mag& a, uint64_t d, uint64_t& rem) {
  Mag q(a.size(), 0);
  unsigned __int128 r = 0;
  for (size_t i = a.size(); i-- > 0;) {
    // The running remainder is below D, so cur is below D * 2^31 and each quotient digit fits in
    // one limb.
    unsigned __int128 cur = (r << kLimbBits) | uint64_t(a[i]);
    q[i] = int64_t(uint64_t(cur / d));
    r = cur % d;
  }
  rem = uint64_t(r);
  Trim(q);
  return q;
}

size_t BitLength(const Mag& m) {
  if (IsZero(m)) return 0;
  size_t bits = (m.size() - 1) * kLimbBits;
  for (int64_t top = m.back(); top != 0; top >>= 1) ++bits;
  return bits;
}

Mag ShiftLeftBits(const Mag& a, size_t bits) {
  size_t limbs = bits / kLimbBits;
  int s = int(bits % kLimbBits);
  Mag r(a.size() + limbs + 1, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t v = uint64_t(a[i]) << s;
    r[i + limbs] |= int64_t(v & kMask);
    r[i + limbs + 1] |= int64_t(v >> kLimbBits);
  }
  Trim(r);
  return r;
}

Mag ShiftRightBits(const Mag& a, size_t bits) {
  size_t limbs = bits / kLimbBits;
  if (limbs >= a.size()) return Mag{0};
  int s = int(bits % kLimbBits);
  Mag r(a.size() - limbs, 0);
  for (size_t i = 0; i < r.size(); ++i) {
    uint64_t lo = uint64_t(a[i + limbs]) >> s;
    // Bits shifted out of the next limb fill the top of this one; with s == 0 they land wholly
    // above kMask and are dropped.
    uint64_t hi = i + limbs + 1 < a.size() ? uint64_t(a[i + limbs + 1]) << (kLimbBits - s) : 0;
    r[i] = int64_t((lo | hi) & kMask);
  }
  Trim(r);
  return r;
}

// The lowest `bits` bits of a (a mod 2^bits).
Mag LowBits(const Mag& a, size_t bits) {
  size_t limbs = (bits + kLimbBits - 1) / kLimbBits;
  Mag r(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(limbs, a.size())));
  // Only a partial top limb needs masking; for bits = 40, limb 1 keeps its low 9 bits.
  if (r.size() == limbs && bits % kLimbBits != 0) r.back() &= (int64_t(1) << (bits % kLimbBits)) - 1;
  Trim(r);
  return r;
}

// Long division of magnitudes in base 2^31 (Knuth, algorithm D): the divisor is
// normalised so that its top limb has bit 30 set, which keeps every quotient estimate
// at most two above the true digit.
void DivModMag(const Mag& u, const Mag& v, Mag& q, Mag& r) {
  if (Cmp(u, v) < 0) {
    q = Mag{0};
    r = u;
    return;
  }
  // The estimate loop reads vn[n-2], so single-limb divisors go through DivSmall instead.
  if (v.size() == 1) {
    uint64_t rem = 0;
    q = DivSmall(u, uint64_t(v[0]), rem);
    r = Mag{int64_t(rem)};
    return;
  }
  const size_t n = v.size();
  const size_t m = u.size() - n;
  size_t s = 0;
  // s counts the shifts needed to set bit 30 of the top limb; both operands shift by the same s,
  // which leaves the quotient unchanged.
  for (int64_t top = v.back(); (top & (int64_t(1) << (kLimbBits - 1))) == 0; top <<= 1) ++s;
  Mag vn = ShiftLeftBits(v, s);
  vn.resize(n, 0);
  Mag un = ShiftLeftBits(u, s);
  un.resize(u.size() + 1, 0);
  q.assign(m + 1, 0);
  for (size_t j = m + 1; j-- > 0;) {
    uint64_t num = (uint64_t(un[j + n]) << kLimbBits) | uint64_t(un[j + n - 1]);
    uint64_t qhat = num / uint64_t(vn[n - 1]);
    uint64_t rhat = num % uint64_t(vn[n - 1]);
    // The estimate is lowered while it exceeds a limb or overshoots on the top two divisor limbs;
    // once rhat reaches the base, the test can no longer hold.
    while (qhat >= uint64_t(kBase) ||
           qhat * uint64_t(vn[n - 2]) > ((rhat << kLimbBits) | uint64_t(un[j + n - 2]))) {
      --qhat;
      rhat += uint64_t(vn[n - 1]);
      if (rhat >= uint64_t(kBase)) break;
    }
    int64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
      uint64_t p = qhat * uint64_t(vn[i]);
      int64_t t = un[i + j] - borrow - int64_t(p & kMask);
      un[i + j] = t & kMask;
      borrow = int64_t(p >> kLimbBits) - (t >> kLimbBits);
    }
    int64_t t = un[j + n] - borrow;
    un[j + n] = t & kMask;
    // A negative top means qhat was still one too large, so the divisor is added back once.
    if (t < 0) {
      --qhat;
      int64_t carry = 0;
      for (size_t i = 0; i < n; ++i) {
        int64_t s2 = un[i + j] + vn[i] + carry;
        un[i + j] = s2 & kMask;
        carry = s2 >> kLimbBits;
      }
      un[j + n] = (un[j + n] + carry) & kMask;
    }
    q[j] = int64_t(qhat);
  }
  Trim(q);
  // The low n limbs hold the remainder scaled by 2^s; shifting right undoes the normalisation.
  un.resize(n);
  Trim(un);
  r = ShiftRightBits(un, s);
}

// Signed division with a non-negative remainder (A = Q * B + R, 0 <= R < |B|).
void DivModSigned(const THInt& A, const THInt& B, THInt& Q, THInt& R) {
  Mag a = MagOf(A), b = MagOf(B);
  if (IsZero(b)) throw Exception("Division by zero");
  Mag q, r;
  DivModMag(a, b, q, r);
  bool qSign = B.Sign;
  // For negative A the quotient moves one step away from zero and R becomes |B| - r: A = -7, B = 2
  // gives 3 rem 1, then Q = -4, R = 1.
  if (!A.Sign) {
    if (!IsZero(r)) {
      q = Add(q, Mag{1});
      r = Sub(b, r);
    }
    qSign = !B.Sign;
  }
  if (IsZero(q)) qSign = true;
  Q = Pack(qSign, q);
  R = Pack(true, r);
}

Mag PowModPlain(Mag base, const Mag& e, const Mag& n) {
  Mag q, acc{1}, tmp;
  // Reducing 1 first makes n = 1 give 0; the exponent is then read from its lowest bit up,
  // squaring base each step.
  DivModMag(acc, n, q, acc);
  DivModMag(base, n, q, base);
  for (size_t bit = 0, bits = BitLength(e); bit < bits; ++bit) {
    if ((e[bit / kLimbBits] >> (bit % kLimbBits)) & 1) DivModMag(Mul(acc, base), n, q, acc);
    DivModMag(Sqr(base), n, q, base);
  }
  return acc;
}

}  // namespace

int HIntCompare(const THInt& A, const THInt& B) {
  int c = Cmp(MagOf(A), MagOf(B));
  // Magnitudes only, signs not read: 1 for equal, 2 for A larger, 3 for A smaller.
  return c == 0 ? 1 : (c > 0 ? 2 : 3);
}

void HIntAdd(const THInt& A, const THInt& B, THInt& R) {
  Mag a = MagOf(A), b = MagOf(B);
  // With unlike signs the larger magnitude keeps its sign and the smaller is subtracted from it,
  // so Sub's precondition holds.
  if (A.Sign == B.Sign) {
    R = Pack(A.Sign, Add(a, b));
  } else if (Cmp(a, b) >= 0) {
    R = Pack(A.Sign, Sub(a, b));
  } else {
    R = Pack(B.Sign, Sub(b, a));
  }
}

void HIntSub(const THInt& A, const THInt& B, THInt& R) {
  THInt negB = B;
  negB.Sign = !negB.Sign;
  HIntAdd(A, negB, R);
}

void HIntNegate(THInt& A) { A.Sign = !A.Sign; }

void HIntAbs(THInt& A) { A.Sign = true; }

// Passing through MagOf and Pack also trims A's limbs and repairs its count cell.
void HIntCopy(const THInt& A, THInt& R) { R = Pack(A.Sign, MagOf(A)); }

void HIntMul(const THInt& A, const THInt& B, THInt& R) {
  R = Pack(A.Sign == B.Sign, Mul(MagOf(A), MagOf(B)));
}

void HIntSqr(const THInt& A, THInt& R) { R = Pack(true, Sqr(MagOf(A))); }

void HIntMulSmall(THInt& A, uint64_t M) { A = Pack(A.Sign, MulSmall(MagOf(A), M)); }

void HIntDivSmall(THInt& A, uint64_t D, uint64_t& Remainder) {
  if (D == 0) throw Exception("Division by zero");
  A = Pack(A.Sign, DivSmall(MagOf(A), D, Remainder));
}

// Inserting a zero limb at the bottom multiplies the magnitude by 2^31.
void HIntShlLimb(THInt& A) {
  Mag m = MagOf(A);
  m.insert(m.begin(), 0);
  A = Pack(A.Sign, std::move(m));
}

void HIntShrLimb(THInt& A) {
  Mag m = MagOf(A);
  // Dropping the lowest limb divides by 2^31; a single-limb value becomes zero.
  if (m.size() == 1) m[0] = 0;
  else m.erase(m.begin());
  A = Pack(A.Sign, std::move(m));
}

void HIntSubMagnitude(THInt& A, const THInt& B) {
  Mag a = MagOf(A), b = MagOf(B);
  if (Cmp(a, b) < 0) throw Exception("Magnitude underflow");
  A = Pack(A.Sign, Sub(a, b));
}

void HIntDivMod(const THInt& A, const THInt& B, THInt& Q, THInt& R) { DivModSigned(A, B, Q, R); }

void HIntMod(const THInt& A, const THInt& B, THInt& R) {
  THInt q;
  DivModSigned(A, B, q, R);
}

void HIntMulMod(const THInt& A, const THInt& B, const THInt& M, THInt& R) {
  THInt p;
  HIntMul(A, B, p);
  HIntMod(p, M, R);
}

void HIntGcd(const THInt& A, const THInt& B, THInt& R) {
  Mag a = MagOf(A), b = MagOf(B), q, r;
  while (!IsZero(b)) {
    DivModMag(a, b, q, r);
    a = std::move(b);
    b = std::move(r);
  }
  R = Pack(true, a);
}

// Extended Euclid on the remainders while tracking t; A = 3, M = 7 ends with t0 = -2, reduced to
// 5, and 3 * 5 = 15 = 1 mod 7.
bool HIntModInverse(const THInt& A, const THInt& M, THInt& R) {
  THInt g;
  HIntGcd(A, M, g);
  if (MagOf(g) != Mag{1}) {
    R = THInt{};
    return false;
  }
  THInt m = Pack(true, MagOf(M));
  THInt r0 = m, r1, t0, t1 = Pack(true, Mag{1});
  HIntMod(A, m, r1);
  while (!IsZero(MagOf(r1))) {
    THInt q, rem, qt, t;
    HIntDivMod(r0, r1, q, rem);
    r0 = r1;
    r1 = rem;
    HIntMul(q, t1, qt);
    HIntSub(t0, qt, t);
    t0 = t1;
    t1 = t;
  }
  HIntMod(t0, m, R);
  return true;
}

void HIntPowMod(const THInt& B, const THInt& E, const THInt& N, THInt& R) {
  const Mag n = MagOf(N);
  if (IsZero(n)) throw Exception("Division by zero");
  const Mag e = MagOf(E);
  Mag base = MagOf(B), q;
  // Only magnitudes of E and N are read; a negative base is first reduced into 0..|N|-1.
  if (!B.Sign) {
    THInt reduced;
    HIntMod(B, N, reduced);
    base = MagOf(reduced);
  }
  if ((n[0] & 1) == 0) {
    // Montgomery reduction needs an odd modulus.
    R = Pack(true, PowModPlain(base, e, n));
    return;
  }
  // R' = 2^b with b the bit length of N; N' = R' - N^-1 mod R'.
  const size_t b = BitLength(n);
  const Mag rPrime = ShiftLeftBits(Mag{1}, b);
  THInt inv;
  HIntModInverse(Pack(true, n), Pack(true, rPrime), inv);
  const Mag nPrime = Sub(rPrime, MagOf(inv));
  auto redc = [&](const Mag& t) {
    Mag m = LowBits(Mul(LowBits(t, b), nPrime), b);
    Mag u = ShiftRightBits(Add(t, Mul(m, n)), b);
    if (Cmp(u, n) >= 0) u = Sub(u, n);
    return u;
  };
  Mag acc, mb;
  // acc starts as R' mod N, the Montgomery form of 1; an exponent of zero therefore yields 1 mod
  // N.
  DivModMag(rPrime, n, q, acc);
  DivModMag(Mul(base, rPrime), n, q, mb);
  for (size_t bit = 0, bits = BitLength(e); bit < bits; ++bit) {
    if ((e[bit / kLimbBits] >> (bit % kLimbBits)) & 1) acc = redc(Mul(acc, mb));
    mb = redc(Sqr(mb));
  }
  // One more redc takes the result out of Montgomery form.
  R = Pack(true, redc(acc));
}

// The sign is not read; zero gives "0" and other values have no leading zeros.
std::string HIntToBits(const THInt& A) {
  Mag m = MagOf(A);
  std::string bits;
  bits.reserve(m.size() * kLimbBits);
  for (size_t i = m.size(); i-- > 0;)
    for (int bit = kLimbBits - 1; bit >= 0; --bit) bits.push_back(((m[i] >> bit) & 1) ? '1' : '0');
  size_t first = bits.find('1');
  return first == std::string::npos ? std::string("0") : bits.substr(first);
}

// The last character is bit 0, and any character other than '1' counts as a zero bit.
void BitsToHInt(const std::string& Bits, THInt& A) {
  Mag m((Bits.size() + kLimbBits - 1) / kLimbBits + 1, 0);
  size_t pos = 0;
  for (size_t i = Bits.size(); i-- > 0; ++pos)
    if (Bits[i] == '1') m[pos / kLimbBits] |= int64_t(1) << (pos % kLimbBits);
  A = Pack(true, std::move(m));
}

std::string TextToBits(const std::string& Text) {
  std::string bits;
  bits.reserve(Text.size() * 8);
  for (unsigned char c : Text)
    for (int bit = 7; bit >= 0; --bit) bits.push_back(((c >> bit) & 1) ? '1' : '0');
  return bits;
}

// The bits are left-padded to whole bytes: "101" becomes "00000101", one byte of value 5.
std::string BitsToText(const std::string& Bits) {
  std::string padded(Bits.size() % 8 ? 8 - Bits.size() % 8 : 0, '0');
  padded += Bits;
  std::string text(padded.size() / 8, '\0');
  for (size_t i = 0; i < padded.size(); ++i)
    if (padded[i] == '1') text[i / 8] = char(uint8_t(text[i / 8]) | (0x80 >> (i % 8)));
  return text;
}

void StrToHInt(const std::string& Text, THInt& Value) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t start = 0;
  while (Text.size() - start > 1 && Text[start] != '-' && !isDigit(Text[start])) ++start;
  std::string digits = Text.substr(start);
  bool negative = false;
  if (!digits.empty() && digits[0] == '-') {
    negative = true;
    digits.erase(0, 1);
  }
  size_t zeros = 0;
  while (digits.size() - zeros >= 2 && digits[zeros] == '0') ++zeros;
  digits.erase(0, zeros);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit))
    throw EConvertError("\"" + Text + "\" is an invalid integer");
  // Groups of nine digits, most significant first, folded in base 10^9.
  Mag m{0};
  // The first group takes the leftover digits: 13 digits give "1234" then nine more, folded as
  // 1234 * 10^9 + the rest.
  size_t first = digits.size() % 9 ? digits.size() % 9 : 9;
  for (size_t pos = 0; pos < digits.size(); pos = pos == 0 ? first : pos + 9) {
    size_t len = pos == 0 ? first : 9;
    m = Add(MulSmall(m, 1000000000u), Mag{std::stoll(digits.substr(pos, len))});
  }
  Value = Pack(!negative, std::move(m));
}

void EncryptTextByHInt(const std::string& Text, const THInt& E, const THInt& N, std::string& Result) {
  // Blocks have one bit fewer than N, so every block value is below N.
  const size_t k = HIntToBits(N).size();
  if (k < 2 || (MagOf(N)[0] & 1) == 0) throw Exception("The modulus must be odd and have at least two bits");
  const size_t block = k - 1;
  // "A" with a 5-bit N: "111" + "01000001" is 11 bits, padded to 12 and cut into "0111", "0100",
  // "0001".
  std::string bits = "111" + TextToBits(Text);
  if (bits.size() % block) bits.insert(0, block - bits.size() % block, '0');
  std::string out;
  out.reserve(bits.size() / block * k);
  for (size_t pos = 0; pos < bits.size(); pos += block) {
    THInt m, c;
    BitsToHInt(bits.substr(pos, block), m);
    // A zero block stays zero even when E is zero, where the power would give 1.
    if (IsZero(MagOf(m))) c = THInt{};
    else HIntPowMod(m, E, N, c);
    std::string cb = HIntToBits(c);
    // Each cipher block is written as exactly k bits so that block limits stay fixed.
    out.append(k - cb.size(), '0');
    out += cb;
  }
  // The leading zeros of the whole bit stream are dropped before BitsToText packs it left-padded
  // into bytes.
  size_t first = out.find('1');
  out = first == std::string::npos ? std::string("0") : out.substr(first);
  Result = BitsToText(out);
}

}  // namespace korvel

// Bare signatures made by openssl checked with the certificate, the parameter block of the
// check, the hash ALG_ID choice and the algorithm-compatibility table.
#include <string>

#include "engine/engines/CapiPureSign.h"
#include "engine/runtime/MIMECODE.h"
#include "engine/engines/ce_capi2.h"
#include "ReportsTestUtil.h"

namespace korvel::test {
namespace {

using namespace signcore;

class PureSign : public ReportsTest {};

// The fixture signature is 256 bytes in the big-endian order openssl writes. With invert true,
// those bytes verify against both the DER and the PEM certificate. The reversed bytes verify with
// invert false, while the unreversed bytes with invert false must fail; this shows that the flag
// only sets which byte order is expected.
TEST_F(PureSign, OpensslSignatureVerifiesAndTamperedDataFails) {
  Bytes cert = FxBytes("full.der");
  Bytes pem = FxBytes("full.pem");
  Bytes data = FxBytes("data.bin");
  Bytes sig = FxBytes("data.sig");  // big-endian, as openssl writes it
  ASSERT_EQ(sig.size(), 256u);
  // Every call here passes an empty first argument, 1, and the SHA-1 OID; only the certificate,
  // the data, the signature and the byte-order flag vary.
  auto verify = [&](const Bytes& c, const Bytes& d, const Bytes& s, bool invert) {
    return VerifyPureSignature(u"", 1, c.data(), static_cast<DWORD>(c.size()), d.data(), static_cast<DWORD>(d.size()),
                               s, u"1.3.14.3.2.26", invert);
  };
  EXPECT_EQ(verify(cert, data, sig, true), 0);
  EXPECT_EQ(verify(pem, data, sig, true), 0);
  // Little-endian order without inversion.
  EXPECT_EQ(verify(cert, data, Reversed(sig), false), 0);
  EXPECT_NE(verify(cert, data, sig, false), 0);
  // Flipping the low bit of the first data byte changes the hash, so the same signature must no
  // longer verify.
  Bytes tampered = data;
  tampered[0] ^= 1;
  EXPECT_NE(verify(cert, tampered, sig, true), 0);
  // A different certificate holds a key that did not make this signature.
  Bytes otherCert = FxBytes("plain.der");
  EXPECT_NE(verify(otherCert, data, sig, true), 0);
  // sizeof includes the terminating NUL, so five bytes go in that decode neither as DER nor as
  // PEM.
  const char junk[] = "junk";
  EXPECT_NE(VerifyPureSignature(u"", 1, junk, sizeof junk, data.data(), static_cast<DWORD>(data.size()), sig,
                                u"1.3.14.3.2.26", true),
            0);
}

// EncodeBuffer writes the base64 text into a TBytes, which is then copied character by character
// into a std::string.
std::string B64(const std::string& s) {
  TBytes out;
  EncodeBuffer(s.data(), static_cast<int64_t>(s.size()), out);
  return std::string(out.begin(), out.end());
}

// The block is cert, data and signature in base64, joined by '\1'. The cases check that a missing
// part, an empty first, middle or last part, and a last part that is not base64 are each rejected.
// Only the first case yields the three decoded texts.
TEST_F(PureSign, ParameterBlockSplitsAtTheFirstTwoSeparators) {
  const std::string c = B64("cert"), d = B64("data"), s = B64("sign");
  const struct {
    std::string Block;
    bool Ok;
  } cases[] = {
      {c + '\1' + d + '\1' + s, true},
      {c + '\1' + d, false},
      {'\1' + d + '\1' + s, false},
      {c + "\1\1" + s, false},
      {c + '\1' + d + '\1', false},
      {c + '\1' + d + '\1' + "!!!!", false},
  };
  for (const auto& k : cases) {
    TBytes cert, data, sign;
    EXPECT_EQ(SplitPureSignBlock(k.Block.data(), static_cast<int32_t>(k.Block.size()), cert, data, sign), k.Ok)
        << k.Block;
    // Output buffers are checked only when the split succeeds; on failure their contents are not
    // asserted.
    if (k.Ok) {
      EXPECT_EQ(std::string(cert.begin(), cert.end()), "cert");
      EXPECT_EQ(std::string(data.begin(), data.end()), "data");
      EXPECT_EQ(std::string(sign.begin(), sign.end()), "sign");
    }
  }
  TBytes a, b, x;
  // A null block with a non-zero length must be refused rather than read.
  EXPECT_FALSE(SplitPureSignBlock(nullptr, 5, a, b, x));
}

// The common name as the certificate's UID (what the identification unit answers for "CN").
int32_t CommonNameUID(TCryptoAPI20Engine&, PCCERT_CONTEXT Cert, String& UID) {
  GetAttribFromEncodedSubject(Cert->pCertInfo->Subject.pbData, Cert->pCertInfo->Subject.cbData, "2.5.4.3", UID);
  return 0;
}

// The guard installs a UID source for one scope and resets it to nullptr on exit, so later tests
// see no custom source.
struct UIDSourceScope {
  explicit UIDSourceScope(TCertUIDSource S) { SetCertUIDSource(S); }
  ~UIDSourceScope() { SetCertUIDSource(nullptr); }
};

// Export type 64 takes the same cert\1data\1signature block as SplitPureSignBlock. Parameter 6
// names the hash ("SHA1") that the signature was made with.
TEST_F(PureSign, ExportVerifyPureSignAnswersTheSignersUID) {
  TCryptoAPI20Engine engine;
  ASSERT_EQ(engine.SetCryptoParamValue(6, u"SHA1"), 0);
  auto b64 = [](const Bytes& b) {
    TBytes out;
    EncodeBuffer(b.data(), static_cast<int64_t>(b.size()), out);
    return std::string(out.begin(), out.end());
  };
  Bytes data = FxBytes("data.bin");
  const std::string good = b64(FxBytes("full.der")) + '\1' + b64(data) + '\1' + b64(FxBytes("data.sig"));
  // The tampered block is built after the good one, so only its data part differs.
  data[0] ^= 1;
  const std::string tampered = b64(FxBytes("full.der")) + '\1' + b64(data) + '\1' + b64(FxBytes("data.sig"));
  // The capacity is in bytes, so 600 fills the 300 char16_t buffer. A negative capacity passes a
  // null buffer, which only asks for the size. Filling with '#' shows whether a terminator was
  // written.
  auto call = [&](const std::string& block, int32_t capacity, std::u16string* uid, int32_t* size = nullptr) {
    std::vector<char16_t> buf(300, u'#');
    int32_t n = capacity;
    int32_t rc = engine.ExportObject(64, block.data(), static_cast<int32_t>(block.size()), 0,
                                     capacity < 0 ? nullptr : buf.data(), n);
    if (uid) *uid = buf.data();
    if (size) *size = n;
    return rc;
  };
  int32_t size = 0;
  // Without a buffer the answer is a fixed 512 bytes, not the length of the UID.
  EXPECT_EQ(call(good, -1, nullptr, &size), 0);
  EXPECT_EQ(size, 512);
  // The signer's UID by the engine's UID location.
  std::u16string byLocation;
  EXPECT_EQ(call(good, 600, &byLocation), 0);
  EXPECT_EQ(U8(byLocation), "Ivanov Ivan");

  // Once this source is installed, the engine reports the certificate's common name as the UID.
  UIDSourceScope scope(&CommonNameUID);
  std::u16string uid;
  ASSERT_EQ(call(good, 600, &uid, &size), 0);
  EXPECT_EQ(U8(uid), "Ivanov Ivan");
  // "Ivanov Ivan" is 11 UTF-16 units, so 22 bytes are reported; the terminator is not counted.
  EXPECT_EQ(size, 22);
  // A capacity of 23 bytes, one more than the reported 22, is still answered with code 23.
  EXPECT_EQ(call(good, 23, nullptr, &size), 23);
  EXPECT_NE(call(tampered, 600, nullptr), 0);
  // A block without '\1' separators fails the split and yields 2.
  EXPECT_EQ(call("no separators", 600, nullptr), 2);
  // After parameter 22 is set to an empty string, the same good block answers 20.
  ASSERT_EQ(engine.SetCryptoParamValue(22, u""), 0);
  EXPECT_EQ(call(good, 600, nullptr), 20);
}

TEST_F(PureSign, VerificationFlagsCheckTheCertificateToo) {
  // aFlags above 0 check the signer's certificate as well: without its root anywhere the
  // chain is not complete and no UID comes back; with the root trusted it passes. aFlags 0
  // checks the signature alone.
  TCryptoAPI20Engine engine;
  ASSERT_EQ(engine.SetCryptoParamValue(6, u"SHA1"), 0);
  auto b64 = [](const Bytes& b) {
    TBytes out;
    EncodeBuffer(b.data(), static_cast<int64_t>(b.size()), out);
    return std::string(out.begin(), out.end());
  };
  const std::string block = b64(FxBytes("full.der")) + '\1' + b64(FxBytes("data.bin")) + '\1' + b64(FxBytes("data.sig"));
  // The buffer is zero-filled, so when nothing is written the UID reads back as an empty string.
  auto call = [&](int32_t Flags, std::string* Uid) {
    std::vector<char16_t> buf(300, 0);
    int32_t n = 600;
    const int32_t rc = engine.ExportObject(64, block.data(), static_cast<int32_t>(block.size()), Flags, buf.data(), n);
    *Uid = U8(buf.data());
    return rc;
  };
  std::string uid;
  EXPECT_EQ(call(0, &uid), 0);
  EXPECT_EQ(uid, "Ivanov Ivan");
  // Presetting "x" proves that the failing call clears the UID instead of leaving the old value.
  uid = "x";
  // 65 is the same result the certificate report shows for an incomplete chain.
  EXPECT_EQ(call(1, &uid), 65);
  EXPECT_EQ(uid, "");
  // With the root in the trusted store the chain completes, so the flagged check passes.
  AddToStore("ROOT", "root.der");
  EXPECT_EQ(call(1, &uid), 0);
  EXPECT_EQ(uid, "Ivanov Ivan");
}

// alg starts at 1 so that each case proves the value is written. Even the failing case must reset
// it to 0. Provider 1 with a key OID picks the ALG_ID from the key OID, so the SHA-1 hash OID is
// overridden in the first row. With the RSA key OID, the hash OID decides.
TEST_F(PureSign, HashAlgIdByKeyProviderTypeAndHashOid) {
  const struct {
    uint32_t ProvType;
    const char16_t* KeyOID;
    const char16_t* HashOID;
    int32_t Result;
    ALG_ID Alg;
  } cases[] = {
      {1, u"1.2.643.7.1.1.1.1", u"1.3.14.3.2.26", 0, 0x8021},
      {1, u"1.2.643.7.1.1.1.2", u"", 0, 0x8022},
      {1, u"1.2.643.2.2.19", u"", 0, 0x801E},
      {75, u"", u"1.3.14.3.2.26", 0, 0x801E},
      {2, u"", u"", 0, 0x801E},
      {80, u"1.2.840.113549.1.1.1", u"", 0, 0x8021},
      {81, u"", u"", 0, 0x8022},
      {1, u"1.2.840.113549.1.1.1", u"1.3.14.3.2.26", 0, 0x8004},
      {24, u"", u"2.16.840.1.101.3.4.2.1", 0, 0x800C},
      {1, u"", u"1.2.3.4", static_cast<int32_t>(0x80090008), 0},
  };
  for (const auto& c : cases) {
    ALG_ID alg = 1;
    EXPECT_EQ(GetProvHashAlgID(alg, c.ProvType, c.KeyOID, c.HashOID), c.Result) << U8(c.KeyOID) << U8(c.HashOID);
    EXPECT_EQ(alg, c.Alg) << U8(c.KeyOID) << U8(c.HashOID);
  }
}

// Engine names match case-sensitively, so "ms crypto api 2.0" and unknown engines answer false.
// The check is directional: for OpenSSL, rsa to g2001 is compatible but g2001 to rsa is not.
TEST_F(PureSign, SignAlgorithmCompatibility) {
  const char16_t* rsa = u"1.2.840.113549.1.1.1";
  const char16_t* rsa2 = u"1.2.840.113549.1.1.4";
  const char16_t* avest = u"1.3.6.1.4.1.5849.1.1.5";
  const char16_t* avest2 = u"1.3.6.1.4.1.5849.1.6.2";
  const char16_t* g2001 = u"1.2.643.2.2.19";
  const char16_t* g94 = u"1.2.643.2.2.20";
  const char16_t* g2012 = u"1.2.643.7.1.1.1.1";
  const char16_t* other = u"1.2.3";
  const struct {
    const char16_t* Engine;
    const char16_t* Self;
    const char16_t* Dest;
    bool Compatible;
  } cases[] = {
      {u"Message-PRO", avest, avest2, true},  {u"Message-PRO", avest, rsa, false},
      {u"Message-PRO", g2001, rsa, true},     {u"Message-PRO", g2012, other, true},
      {u"Message-PRO", rsa, rsa, false},      {u"Ms Crypto API 2.0", rsa, rsa2, true},
      {u"Ms Crypto API 2.0", other, other, true}, {u"Ms Crypto API 2.0", avest, avest2, true},
      {u"Ms Crypto API 2.0", g2001, g94, true},   {u"Ms Crypto API 2.0", g2001, g2012, true},
      {u"Ms Crypto API 2.0", g2012, g94, true},   {u"Ms Crypto API 2.0", rsa, g2001, false},
      {u"Ms Crypto API 2.0", avest, g2001, false}, {u"OpenSSL", rsa, g2001, true},
      {u"OpenSSL", g2001, rsa, false},            {u"ARD Token GOST", other, rsa, true},
      {u"ms crypto api 2.0", rsa, rsa, false},    {u"Unknown", rsa, rsa, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsSignAlgCompatible(c.Engine, c.Self, c.Dest), c.Compatible)
        << U8(c.Engine) << " " << U8(c.Self) << " " << U8(c.Dest);
}

}  // namespace
}  // namespace korvel::test

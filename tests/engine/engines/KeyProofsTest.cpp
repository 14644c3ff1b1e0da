// The key proof of the "CCERT" container mode (the new key's public key signed with the
// current key), the hash choice for a key, and the request hash shown on a SafeTouch reader,
// over the CryptoAPI library's GOST and RSA keys. Signatures are checked by the library's
// verification with the current key's public key.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/engines/CapiPureSign.h"
#include "engine/binding/cryptapi.h"
#include "support/KeysTestUtil.h"
#include "support/TestFiles.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;

// The hash-parameter calls and the threads that made them.
PFN_CryptSetHashParam gSetHashParam = nullptr;
std::atomic<int> gDisplayCalls{0};
std::thread::id gDisplayThread;
BOOL RecordingSetHashParam(HCRYPTHASH Hash, DWORD Param, const BYTE* Data, DWORD Flags) {
  if (Param == w::HP_DISPLAY && Data && Data[0] == 1) {
    ++gDisplayCalls;
    gDisplayThread = std::this_thread::get_id();
  }
  return gSetHashParam(Hash, Param, Data, Flags);
}

class KeyProof : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    gSetHashParam = FCryptSetHashParam;
    FCryptSetHashParam = &RecordingSetHashParam;
    gDisplayCalls = 0;
  }
  void TearDown() override {
    FCryptSetHashParam = gSetHashParam;
    KeysTest::TearDown();
  }
  // The public-key info of the container's key (aligned copy).
  std::vector<uint64_t> PublicKeyInfo(HCRYPTPROV h) {
    DWORD len = 0;
    EXPECT_TRUE(FCryptExportPublicKeyInfo(h, w::AT_KEYEXCHANGE, w::ENCODING_TYPE, nullptr, &len));
    std::vector<uint64_t> block(len / 8 + 2, 0);
    EXPECT_TRUE(FCryptExportPublicKeyInfo(h, w::AT_KEYEXCHANGE, w::ENCODING_TYPE,
                                          reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data()), &len));
    return block;
  }
  // Whether Sign (big-endian) verifies over Data with the public key of Signer's key.
  bool Verifies(HCRYPTPROV Signer, DWORD Type, ALG_ID Alg, const std::vector<BYTE>& Data, std::vector<BYTE> Sign) {
    std::vector<uint64_t> info = PublicKeyInfo(Signer);
    HCRYPTPROV v = 0;
    if (!FCryptAcquireContextW(&v, nullptr, nullptr, Type, w::CRYPT_VERIFYCONTEXT)) return false;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    bool ok = FCryptImportPublicKeyInfo(v, w::ENCODING_TYPE, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data()),
                                        &key) &&
              FCryptCreateHash(v, Alg, 0, 0, &hash) &&
              FCryptHashData(hash, Data.data(), static_cast<DWORD>(Data.size()), 0);
    std::reverse(Sign.begin(), Sign.end());
    ok = ok && FCryptVerifySignatureW(hash, Sign.data(), static_cast<DWORD>(Sign.size()), key, nullptr, 0);
    if (hash) FCryptDestroyHash(hash);
    if (key) FCryptDestroyKey(key);
    FCryptReleaseContext(v, 0);
    return ok;
  }

};

TEST(KeyProofValue, LengthFormsAndSizeRules) {
  // Up to 127 bytes the one length byte; from 128 on the long form (one or two bytes).
  const struct {
    DWORD Len;
    std::vector<BYTE> Header;
  } cases[] = {
      {64, {0x04, 0x40}},
      {127, {0x04, 0x7F}},
      {128, {0x04, 0x81, 0x80}},
      {256, {0x04, 0x82, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Len);
    std::vector<BYTE> sig(c.Len);
    for (DWORD i = 0; i < c.Len; ++i) sig[i] = static_cast<BYTE>(i * 7 + 1);
    const int32_t need = static_cast<int32_t>(c.Header.size() + c.Len);
    int32_t size = -1;
    ASSERT_EQ(MakeCCERTKeyProof(sig.data(), c.Len, nullptr, size), 0);
    EXPECT_EQ(size, need);
    std::vector<BYTE> out(static_cast<size_t>(need) + 1, 0xEE);
    size = need - 1;
    EXPECT_EQ(MakeCCERTKeyProof(sig.data(), c.Len, out.data(), size), 5);
    EXPECT_EQ(size, need);
    EXPECT_EQ(out[0], 0xEE);
    size = need + 1;
    ASSERT_EQ(MakeCCERTKeyProof(sig.data(), c.Len, out.data(), size), 0);
    EXPECT_EQ(size, need);
    std::vector<BYTE> expected = c.Header;
    expected.insert(expected.end(), sig.rbegin(), sig.rend());
    expected.push_back(0xEE);
    EXPECT_EQ(out, expected);
  }
}

TEST(KeyProofValue, AnOctetStringOpensslReads) {
  // The 256-byte form (an RSA-2048 signature) is one whole DER element.
  std::vector<BYTE> sig(256, 0x5A);
  int32_t size = 300;
  std::vector<BYTE> out(300);
  ASSERT_EQ(MakeCCERTKeyProof(sig.data(), 256, out.data(), size), 0);
  out.resize(static_cast<size_t>(size));
  TTempDir dir;
  const std::string file = dir.Write("proof.der", std::string(out.begin(), out.end()));
  std::string text;
  ASSERT_EQ(Shell("openssl asn1parse -inform DER -in '" + file + "' 2>&1", &text), 0) << text;
  EXPECT_NE(text.find("hl=4 l= 256 prim: OCTET STRING"), std::string::npos) << text;
}

TEST_F(KeyProof, GostKeysSignTheNewPublicKey) {
  if (!GostEngineAvailable()) GTEST_SKIP() << "no GOST engine";
  // 64-byte signatures (34.10-2012, 256 bits) and 128-byte ones (512 bits, the long length
  // form), each with the hash of its key's algorithm.
  const struct {
    DWORD Type;
    ALG_ID Hash;
    std::vector<BYTE> Header;
    size_t SignLen;
  } cases[] = {
      {w::PROV_GOST_2012_256, 0x8021, {0x04, 0x40}, 64},
      {w::PROV_GOST_2012_512, 0x8022, {0x04, 0x81, 0x80}, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type);
    const std::string tag = std::to_string(c.Type);
    HCRYPTPROV current = NewKeyContainer("current" + tag, c.Type), fresh = NewKeyContainer("new" + tag, c.Type);
    ASSERT_TRUE(current && fresh);

    // The new key's public key as a DER bit string: tag 3, length, no unused bits.
    std::vector<uint64_t> info = PublicKeyInfo(fresh);
    const CRYPT_BIT_BLOB& bits = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data())->PublicKey;
    int32_t derLen = 0;
    ASSERT_EQ(Wrapper().GetDerPublicKeyForCCERTSign(fresh, w::AT_KEYEXCHANGE, nullptr, derLen), 0);
    std::vector<BYTE> der(static_cast<size_t>(derLen));
    int32_t small = derLen - 1;
    EXPECT_EQ(Wrapper().GetDerPublicKeyForCCERTSign(fresh, w::AT_KEYEXCHANGE, der.data(), small), 5);
    EXPECT_EQ(small, derLen - 1);
    ASSERT_EQ(Wrapper().GetDerPublicKeyForCCERTSign(fresh, w::AT_KEYEXCHANGE, der.data(), derLen), 0);
    const DWORD content = bits.cbData + 1;
    ASSERT_LT(content, 256u);
    std::vector<BYTE> expected{0x03};
    if (content >= 0x80) expected.push_back(0x81);
    expected.push_back(static_cast<BYTE>(content));
    expected.push_back(0x00);
    expected.insert(expected.end(), bits.pbData, bits.pbData + bits.cbData);
    EXPECT_EQ(der, expected);

    int32_t size = 0;
    ASSERT_EQ(Wrapper().CalculateHashForCCERT(current, fresh, w::AT_KEYEXCHANGE, nullptr, size), 0);
    EXPECT_EQ(size, static_cast<int32_t>(c.Header.size() + c.SignLen));
    std::vector<BYTE> proof(static_cast<size_t>(size));
    int32_t shortSize = size - 1;
    EXPECT_EQ(Wrapper().CalculateHashForCCERT(current, fresh, w::AT_KEYEXCHANGE, proof.data(), shortSize), 5);
    EXPECT_EQ(shortSize, size);
    ASSERT_EQ(Wrapper().CalculateHashForCCERT(current, fresh, w::AT_KEYEXCHANGE, proof.data(), size), 0);
    ASSERT_EQ(std::vector<BYTE>(proof.begin(), proof.begin() + static_cast<long>(c.Header.size())), c.Header);
    std::vector<BYTE> sign(proof.begin() + static_cast<long>(c.Header.size()), proof.end());
    EXPECT_TRUE(Verifies(current, c.Type, c.Hash, der, sign));
    // Signed by the current key, not by the new one; over this key, not another.
    EXPECT_FALSE(Verifies(fresh, c.Type, c.Hash, der, sign));
    std::vector<BYTE> other = der;
    other.back() ^= 1;
    EXPECT_FALSE(Verifies(current, c.Type, c.Hash, other, sign));
  }
}

TEST_F(KeyProof, HashChoiceForAKey) {
  HCRYPTPROV rsa = NewKeyContainer("rsa", 1, 1024);
  ASSERT_TRUE(rsa);
  ALG_ID alg = 1;
  // An RSA key takes the hash the caller names, else its provider's default (SHA-1 on the
  // base provider).
  EXPECT_EQ(Wrapper().GetProvHashAlgID(alg, rsa, String(), u"2.16.840.1.101.3.4.2.1"), 0);
  EXPECT_EQ(alg, 0x800Cu);
  EXPECT_EQ(Wrapper().GetProvHashAlgID(alg, rsa, String(), String()), 0);
  EXPECT_EQ(alg, 0x8004u);
  EXPECT_EQ(Wrapper().GetProvHashAlgID(alg, rsa, String(), u"1.2.3.4"), static_cast<int32_t>(0x80090008));
  // The key's algorithm wins over the OID the caller names.
  if (GostEngineAvailable()) {
    HCRYPTPROV g512 = NewKeyContainer("g512", w::PROV_GOST_2012_512);
    ASSERT_TRUE(g512);
    EXPECT_EQ(Wrapper().GetProvHashAlgID(alg, g512, u"1.2.643.7.1.1.1.1", String()), 0);
    EXPECT_EQ(alg, 0x8022u);
  }
  // No key to read: the provider type decides (a GOST provider of type 75).
  Wrapper().SetProvider(u"GOST R 34.10-2001 eToken CSP", 75);
  EXPECT_EQ(Wrapper().GetProvHashAlgID(alg, 0, String(), String()), 0);
  EXPECT_EQ(alg, 0x801Eu);

  // The key proof of an RSA current key is made with that default: an OCTET STRING
  // of the 128-byte signature.
  Wrapper().SetProvider(String(), 1);
  HCRYPTPROV fresh = NewKeyContainer("rsa-new", 1, 1024);
  std::vector<BYTE> proof(300, 0xEE);
  int32_t size = 300;
  EXPECT_EQ(Wrapper().CalculateHashForCCERT(rsa, fresh, w::AT_KEYEXCHANGE, proof.data(), size), 0);
  EXPECT_EQ(size, 3 + 128);
  EXPECT_EQ(proof[0], 0x04);
  EXPECT_EQ(proof[1], 0x81);
  EXPECT_EQ(proof[2], 0x80);
}

TEST_F(KeyProof, RequestHashShownOnTheDevice) {
  if (!GostEngineAvailable()) GTEST_SKIP() << "no GOST engine";
  HCRYPTPROV h = NewKeyContainer("safetouch", w::PROV_GOST_2001_DH);
  ASSERT_TRUE(h);
  std::vector<uint64_t> info = PublicKeyInfo(h);
  PCCERT_CONTEXT cert = MakeForeignCert("/CN=Request Holder/O=Korvel", "300");
  ASSERT_TRUE(cert);
  CERT_REQUEST_INFO request{};
  request.dwVersion = 0;
  request.Subject = cert->pCertInfo->Subject;
  request.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());

  // Directly on the calling thread, the hash is marked for display once.
  EXPECT_EQ(Wrapper().HashRequestOnGenerateKeyForSafeTouchInThread(h, &request), 0);
  EXPECT_EQ(gDisplayCalls.load(), 1);
  EXPECT_EQ(gDisplayThread, std::this_thread::get_id());
  // A token provider with the thread flag works on a thread of its own.
  Wrapper().SetProvider(u"GOST R 34.10-2001 eToken CSP", 75);
  ASSERT_EQ(Wrapper().ImportNeedThreadFlag(true), 0);
  EXPECT_EQ(Wrapper().HashRequestOnGenerateKeyForSafeTouchInThread(h, &request), 0);
  EXPECT_EQ(gDisplayCalls.load(), 2);
  EXPECT_NE(gDisplayThread, std::this_thread::get_id());
  Wrapper().ImportNeedThreadFlag(false);

  // No request: an error, and nothing is shown. An RSA key hashes with its provider's
  // default and is shown too.
  EXPECT_EQ(Wrapper().CalculateHashForSafeTouch(h, nullptr), 23);
  EXPECT_EQ(gDisplayCalls.load(), 2);
  Wrapper().SetProvider(String(), 1);
  HCRYPTPROV rsa = NewKeyContainer("rsa-st", 1, 1024);
  EXPECT_EQ(Wrapper().CalculateHashForSafeTouch(rsa, &request), 0);
  EXPECT_EQ(gDisplayCalls.load(), 3);
}

}  // namespace
}  // namespace korvel::test

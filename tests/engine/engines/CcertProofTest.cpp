// The key proof of the "CCERT" container mode checked by the openssl command line: the new
// key's public key (a DER bit string) signed with the current key, carried as an octet
// string of the signature in the usual byte order. RSA current keys of both RSA provider
// types (SHA-1 on the base type, SHA-256 on the AES type, the strongest each offers) and GOST
// keys of each family (the key's own hash, openssl with the GOST engine).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;

std::string Str(const std::vector<BYTE>& b) { return std::string(b.begin(), b.end()); }

// One DER element at At: its tag, where its value starts and how long it is.
struct TDer {
  BYTE Tag = 0;
  size_t Value = 0, Length = 0;
};
bool ReadDer(const std::vector<BYTE>& B, size_t At, TDer& D) {
  if (At + 2 > B.size()) return false;
  D.Tag = B[At];
  size_t len = B[At + 1], p = At + 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n == 0 || n > 3 || p + n > B.size()) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | B[p++];
  }
  if (p + len > B.size()) return false;
  D.Value = p;
  D.Length = len;
  return true;
}

class CcertProof : public KeysTest {
 protected:
  // The public key of the container's exchange key as a PEM file openssl reads.
  std::string PublicPem(HCRYPTPROV h, bool Rsa, const std::string& Stem) {
    const std::string pem = Home / (Stem + ".pub.pem");
    if (Rsa) {
      // The key bits of the public-key info are the PKCS #1 public key.
      DWORD len = 0;
      EXPECT_TRUE(FCryptExportPublicKeyInfo(h, w::AT_KEYEXCHANGE, w::ENCODING_TYPE, nullptr, &len));
      std::vector<uint64_t> block(len / 8 + 2, 0);
      auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
      EXPECT_TRUE(FCryptExportPublicKeyInfo(h, w::AT_KEYEXCHANGE, w::ENCODING_TYPE, info, &len));
      const std::string der = Home.Write(
          Stem + ".pkcs1", std::string(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData));
      EXPECT_EQ(Shell("openssl rsa -RSAPublicKey_in -inform DER -in '" + der + "' -pubout -out '" + pem + "' 2>&1"),
                0);
      return pem;
    }
    // GOST: the provider's public-key blob is a 16-byte header and the DER public-key info.
    DWORD n = 0;
    EXPECT_TRUE(FCryptGetProvParam(h, w::PP_EXCHANGE_KEY_BLOB, nullptr, &n, 0));
    std::vector<BYTE> blob(n);
    EXPECT_TRUE(FCryptGetProvParam(h, w::PP_EXCHANGE_KEY_BLOB, blob.data(), &n, 0));
    EXPECT_GT(blob.size(), 16u);
    const std::string der = Home.Write(Stem + ".spki", std::string(blob.begin() + 16, blob.end()));
    EXPECT_EQ(Shell("openssl pkey -engine gost -pubin -inform DER -in '" + der + "' -out '" + pem + "' 2>&1"), 0);
    return pem;
  }
  // openssl dgst -verify of Sign over Data with the key in Pem.
  bool OpensslVerifies(const std::string& Options, const std::string& Pem, const std::vector<BYTE>& Data,
                       const std::vector<BYTE>& Sign) {
    std::string out;
    const int rc = Shell("openssl dgst " + Options + " -verify '" + Pem + "' -signature '" +
                             Home.Write("proof.sig", Str(Sign)) + "' '" + Home.Write("proof.dat", Str(Data)) + "' 2>&1",
                         &out);
    return rc == 0 && out.find("Verified OK") != std::string::npos;
  }

};

TEST_F(CcertProof, CurrentKeySignsTheNewPublicKeyForOpenssl) {
  const struct {
    DWORD Type;
    DWORD Bits;
    bool Rsa;
    const char* Options;  // openssl dgst: the engine and the hash
    std::vector<BYTE> Header;
    size_t SignLen;
  } cases[] = {
      {1, 2048, true, "-sha1", {0x04, 0x82, 0x01, 0x00}, 256},
      {24, 2048, true, "-sha256", {0x04, 0x82, 0x01, 0x00}, 256},
      {24, 1024, true, "-sha256", {0x04, 0x81, 0x80}, 128},
      {75, 0, false, "-engine gost -md_gost94", {0x04, 0x40}, 64},
      {80, 0, false, "-engine gost -md_gost12_256", {0x04, 0x40}, 64},
      {81, 0, false, "-engine gost -md_gost12_512", {0x04, 0x81, 0x80}, 128},
  };
  for (const auto& c : cases) {
    const std::string tag = std::to_string(c.Type) + "-" + std::to_string(c.Bits);
    SCOPED_TRACE(tag);
    if (!c.Rsa && !GostEngineAvailable()) continue;
    Wrapper().SetProvider(String(), c.Type);
    HCRYPTPROV current = NewKeyContainer("current" + tag, c.Type, c.Bits), fresh = NewKeyContainer("new" + tag, c.Type, c.Bits);
    ASSERT_TRUE(current && fresh);
    ClearTrace();
    int32_t size = 0;
    ASSERT_EQ(Wrapper().CalculateHashForCCERT(current, fresh, w::AT_KEYEXCHANGE, nullptr, size), 0);
    ASSERT_EQ(size, static_cast<int32_t>(c.Header.size() + c.SignLen));
    std::vector<BYTE> proof(static_cast<size_t>(size));
    ASSERT_EQ(Wrapper().CalculateHashForCCERT(current, fresh, w::AT_KEYEXCHANGE, proof.data(), size), 0);
    ASSERT_EQ(std::vector<BYTE>(proof.begin(), proof.begin() + static_cast<long>(c.Header.size())), c.Header);
    const std::vector<BYTE> sign(proof.begin() + static_cast<long>(c.Header.size()), proof.end());

    // What is signed: the new key's public key as a DER bit string.
    int32_t derLen = 0;
    ASSERT_EQ(Wrapper().GetDerPublicKeyForCCERTSign(fresh, w::AT_KEYEXCHANGE, nullptr, derLen), 0);
    std::vector<BYTE> der(static_cast<size_t>(derLen));
    ASSERT_EQ(Wrapper().GetDerPublicKeyForCCERTSign(fresh, w::AT_KEYEXCHANGE, der.data(), derLen), 0);
    ASSERT_EQ(der[0], 0x03);

    const std::string currentPem = PublicPem(current, c.Rsa, "current" + tag);
    EXPECT_TRUE(OpensslVerifies(c.Options, currentPem, der, sign));
    // Not the new key's signature, not over another key, and not in the provider's order.
    EXPECT_FALSE(OpensslVerifies(c.Options, PublicPem(fresh, c.Rsa, "new" + tag), der, sign));
    std::vector<BYTE> other = der;
    other.back() ^= 1;
    EXPECT_FALSE(OpensslVerifies(c.Options, currentPem, other, sign));
    EXPECT_FALSE(OpensslVerifies(c.Options, currentPem, der, std::vector<BYTE>(sign.rbegin(), sign.rend())));
  }
}

TEST_F(CcertProof, HashOfAKeyWithoutOneOfItsOwn) {
  // RSA keys: a named hash wins; none named gives the provider type's strongest.
  const struct {
    DWORD Type;
    const char16_t* HashOID;
    int32_t Result;
    ALG_ID Alg;
  } cases[] = {
      {1, u"", 0, 0x8004},
      {24, u"", 0, 0x800C},
      {1, u"1.2.840.113549.2.5", 0, 0x8003},
      {24, u"1.3.14.3.2.26", 0, 0x8004},
      {1, u"1.2.3.4", static_cast<int32_t>(0x80090008), 0},  // an unknown one is not replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Type) + " " + StringToUtf8(c.HashOID));
    Wrapper().SetProvider(String(), c.Type);
    HCRYPTPROV h = NewKeyContainer("rsa" + std::to_string(c.Type) + StringToUtf8(c.HashOID), c.Type, 1024);
    ASSERT_TRUE(h);
    ALG_ID alg = 1;
    EXPECT_EQ(Wrapper().GetProvHashAlgID(alg, h, String(), c.HashOID), c.Result);
    EXPECT_EQ(alg, c.Alg);
  }
  // Without a key to read, the provider type alone; a GOST type keeps its own hash.
  const struct {
    DWORD Type;
    ALG_ID Alg;
  } types[] = {{1, 0x8004}, {12, 0x8004}, {24, 0x800C}, {75, 0x801E}, {80, 0x8021}, {81, 0x8022}};
  for (const auto& t : types) {
    Wrapper().SetProvider(String(), t.Type);
    ALG_ID alg = 1;
    EXPECT_EQ(Wrapper().GetProvHashAlgID(alg, 0, String(), String()), 0) << t.Type;
    EXPECT_EQ(alg, t.Alg) << t.Type;
  }
  // A provider type that names no hash and no key: nothing to choose.
  Wrapper().SetProvider(String(), 420);
  ALG_ID alg = 1;
  EXPECT_EQ(Wrapper().GetProvHashAlgID(alg, 0, String(), String()), static_cast<int32_t>(0x80090008));
}

// Regeneration in the "CCERT" mode through the engine: the request of the new key carries
// the proof (extension 1.3.6.1.4.1.10244.4.12), which openssl checks with the public key of
// the current certificate over the new key of the request.
class CcertRegeneration : public CcertProof {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    CapiPoolStart();
    FStarted = true;
    ASSERT_EQ(Shell("mkdir -p '" + (Home / "ca") + "' '" + (Home / "ab") + "'"), 0);
    Set(3, Home / "ca");
    Set(4, Home / "ab");
    Set(11, "Ivan Test");
    Set(13, "Korvel");
    Set(17, "RU");
    Set(21, "2.5.4.3");
    Set(22, "CCERT");
    Set(35, "No");
  }
  void TearDown() override {
    if (FStarted) CapiFinalization();
    CcertProof::TearDown();
  }
  void Set(int i, const std::string& v) { ASSERT_EQ(E.SetCryptoParamValue(i + 1, Utf8ToString(v).c_str()), 0); }
  int Run(const std::string& Cmd) {
    std::string log;
    const int rc = Shell(Cmd + " 2>&1", &log);
    if (rc != 0) ADD_FAILURE() << Cmd << "\n" << log;
    return rc;
  }
  // The own key in the container the certificate's container-name extension names (its
  // last 16 bytes), and its certificate from the test CA as the user certificate file.
  void MakeOwnKey(const std::string& Provider, DWORD Type, DWORD Bits, const std::string& Container) {
    ASSERT_EQ(Container.size(), 16u);
    const String name = Utf8ToString(Container), prov = Utf8ToString(Provider);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()),
                                      reinterpret_cast<LPCWSTR>(prov.c_str()), Type, w::CRYPT_NEWKEYSET))
        << std::hex << GetCAPILastError();
    HCRYPTKEY key = 0;
    EXPECT_TRUE(FCryptGenKey(h, w::AT_KEYEXCHANGE, Bits << 16, &key)) << std::hex << GetCAPILastError();
    if (key) FCryptDestroyKey(key);
    const bool rsa = Type == 1;
    const std::string pub = PublicPem(h, rsa, "own");
    FCryptReleaseContext(h, 0);
    const std::string ext = Home.Write(
        "own.cnf", "[ext]\nkeyUsage=digitalSignature,keyEncipherment\n1.3.6.1.4.1.10244.4.3=ASN1:UTF8String:" +
                       Container + "\n");
    SelfPem = Home / "self.pem";
    const std::string engine = rsa ? "" : " -engine gost";
    ASSERT_EQ(Run("openssl x509 -new" + engine + " -subj '/CN=Ivan Test/O=Korvel' -force_pubkey '" + pub +
                  "' -CA '" + TestCAPem() + "' -CAkey '" + TestCAKey() +
                  "' -set_serial 100 -days 30 -extfile '" + ext + "' -extensions ext -out '" + SelfPem + "'"),
              0);
    ASSERT_EQ(Run("openssl x509 -in '" + SelfPem + "' -outform DER -out '" + (Home / "self.der") + "'"), 0);
    Set(0, Provider);
    Set(2, Home / "self.der");
  }

  TCryptoAPI20Engine E;
  std::string SelfPem;
  bool FStarted = false;
};

TEST_F(CcertRegeneration, RequestCarriesAProofOpensslVerifies) {
  const struct {
    const char* Provider;
    DWORD Type;
    const char* Length;  // parameter 10
    const char* Dgst;    // openssl dgst: the engine and the hash of the current key
  } cases[] = {
      {"Microsoft Base Cryptographic Provider v1.0", 1, "2048", "-sha1"},
      {"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75, "512", "-engine gost -md_gost94"},
      {"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80, "512", "-engine gost -md_gost12_256"},
      {"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", 81, "1024",
       "-engine gost -md_gost12_512"},
  };
  // The proof extension's OID, DER.
  const std::vector<BYTE> proofOid{0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xD0, 0x04, 0x04, 0x0C};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Provider);
    const bool rsa = c.Type == 1;
    if (!rsa && !GostEngineAvailable()) continue;
    CapiFinalization();
    CapiPoolStart();
    MakeOwnKey(c.Provider, c.Type, rsa ? 2048 : 0, "CURRENTKEY0000" + std::to_string(10 + n++));
    Set(10, c.Length);
    Set(19, rsa ? "RSA_SHA1RSA" : "CP_GOST_R3411_R3410");
    std::string text(static_cast<size_t>(E.GetMaxPublicKeyTransferSize()), '\0');
    int32_t step = 20;
    ASSERT_EQ(E.RemoteGenerateStartEx(u"", text.data(), step), 0);
    EXPECT_EQ(step, 1);
    const std::string b64 = Home.Write("req.b64", text.substr(0, text.find('\0')));
    const std::string reqDer = Home / "req.der", engine = rsa ? "" : " -engine gost";
    ASSERT_EQ(Run("tr -d '\\r' < '" + b64 + "' | base64 -d > '" + reqDer + "'"), 0);
    ASSERT_EQ(Run("openssl req" + engine + " -verify -noout -inform DER -in '" + reqDer + "'"), 0);

    // The proof: the extension's value is an octet string holding the signature.
    const std::vector<BYTE> req = ReadBytes(reqDer);
    auto at = std::search(req.begin(), req.end(), proofOid.begin(), proofOid.end());
    ASSERT_NE(at, req.end());
    TDer value, proof;
    ASSERT_TRUE(ReadDer(req, static_cast<size_t>(at - req.begin()) + proofOid.size(), value));
    ASSERT_EQ(value.Tag, 0x04);
    ASSERT_TRUE(ReadDer(req, value.Value, proof));
    ASSERT_EQ(proof.Tag, 0x04);
    ASSERT_EQ(proof.Value + proof.Length, value.Value + value.Length);
    const std::vector<BYTE> sign(req.begin() + static_cast<long>(proof.Value),
                                 req.begin() + static_cast<long>(proof.Value + proof.Length));
    EXPECT_EQ(sign.size(), rsa ? 256u : c.Type == 81 ? 128u : 64u);

    // What was signed: the bit string of the request's public-key info.
    const std::string newPub = Home / "new.pub.der";
    ASSERT_EQ(Run("openssl req" + engine + " -inform DER -in '" + reqDer + "' -pubkey -noout | openssl pkey" +
                  engine + " -pubin -outform DER -out '" + newPub + "'"),
              0);
    const std::vector<BYTE> spki = ReadBytes(newPub);
    TDer outer, alg, bits;
    ASSERT_TRUE(ReadDer(spki, 0, outer));
    ASSERT_TRUE(ReadDer(spki, outer.Value, alg));
    const size_t bitsAt = alg.Value + alg.Length;
    ASSERT_TRUE(ReadDer(spki, bitsAt, bits));
    ASSERT_EQ(bits.Tag, 0x03);
    const std::vector<BYTE> signedData(spki.begin() + static_cast<long>(bitsAt),
                                       spki.begin() + static_cast<long>(bits.Value + bits.Length));
    // The current certificate's key signed it.
    const std::string currentPub = Home / "current.pub.pem";
    ASSERT_EQ(Run("openssl x509" + engine + " -in '" + SelfPem + "' -pubkey -noout -out '" + currentPub + "'"), 0);
    std::string out;
    EXPECT_EQ(Shell("openssl dgst " + std::string(c.Dgst) + " -verify '" + currentPub + "' -signature '" +
                        Home.Write("proof.sig", Str(sign)) + "' '" + Home.Write("proof.dat", Str(signedData)) +
                        "' 2>&1",
                    &out),
              0)
        << out;
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace korvel::test

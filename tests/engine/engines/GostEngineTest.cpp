// The engine over the CryptoAPI library's GOST providers (types 75, 80, 81): its own key in a
// GOST container with a certificate from the test CA, correspondents' GOST keys held by
// openssl. Signatures, messages and requests are checked by the openssl command line with
// the GOST engine in both directions; without that engine every test is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/wrapper/KeyGeneration.h"
#include "engine/engines/CapiTransfer.h"
#include "engine/runtime/MIMECODE.h"
#include "engine/engines/ce_capi2.h"
#include "engine/engines/ce_cpro.h"
#include "engine/binding/cryptapi.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;

const char kGost2001[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
const char kGost2012[] = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const char kGost2012Strong[] = "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider";
const char kHash2012_256[] = "GOST R 34.11-2012 256(1.2.643.7.1.1.2.2)";

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::time_t FixedClock() { return 1772600767; }

class Gost : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (!GostEngineAvailable()) GTEST_SKIP() << "no GOST engine for openssl";
    StartEngine();
    CaDir = Home / "ca";
    AbDir = Home / "ab";
    ASSERT_EQ(Run("mkdir -p '" + CaDir + "' '" + AbDir + "' && openssl x509 -in '" + TestCAPem() +
                  "' -outform DER -out '" + CaDir + "/ca.cer'"),
              0);
    Set(3, CaDir);
    Set(4, AbDir);
    Set(21, "2.5.4.3");
    Set(22, "2.5.4.3");
    Set(35, "No");
  }
  void TearDown() override {
    StopEngine();
    SetKeyGenClock(nullptr);
    EngineTest::TearDown();
  }

  // The own key: an exchange key in a new container of the provider, and a certificate of
  // its public key from the test CA (Home/self.der and self.pem), made the engine's own.
  void MakeOwnKey(const std::string& Provider, DWORD Type, const std::string& Container = "Self",
                  const std::string& CN = "Self") {
    const String name = Utf8ToString(Container), prov = Utf8ToString(Provider);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()),
                                      reinterpret_cast<LPCWSTR>(prov.c_str()), Type, w::CRYPT_NEWKEYSET))
        << std::hex << GetCAPILastError();
    HCRYPTKEY key = 0;
    EXPECT_TRUE(FCryptGenKey(h, w::AT_KEYEXCHANGE, 0, &key)) << std::hex << GetCAPILastError();
    if (key) FCryptDestroyKey(key);
    // The public-key blob: a 16-byte header, then the DER SubjectPublicKeyInfo.
    DWORD n = 0;
    std::vector<BYTE> blob;
    if (FCryptGetProvParam(h, w::PP_EXCHANGE_KEY_BLOB, nullptr, &n, 0)) {
      blob.resize(n);
      EXPECT_TRUE(FCryptGetProvParam(h, w::PP_EXCHANGE_KEY_BLOB, blob.data(), &n, 0));
    }
    FCryptReleaseContext(h, 0);
    ASSERT_GT(blob.size(), 16u);
    const std::string der = Home.Write("self.pub.der", std::string(blob.begin() + 16, blob.end()));
    const std::string pub = Home / "self.pub.pem";
    ASSERT_EQ(Run("openssl pkey -engine gost -pubin -inform DER -in '" + der + "' -out '" + pub + "'"), 0);
    const std::string ext =
        Home.Write("self.cnf", "[ext]\nkeyUsage=digitalSignature,nonRepudiation,keyEncipherment,keyAgreement\n");
    SelfPem = Home / "self.pem";
    SelfDer = Home / "self.der";
    ASSERT_EQ(Run("openssl x509 -new -engine gost -subj '/CN=" + CN + "/O=Korvel' -force_pubkey '" + pub +
                  "' -CA '" + TestCAPem() + "' -CAkey '" + TestCAKey() +
                  "' -set_serial 100 -days 30 -extfile '" + ext + "' -extensions ext -out '" + SelfPem + "'"),
              0);
    ASSERT_EQ(Run("openssl x509 -in '" + SelfPem + "' -outform DER -out '" + SelfDer + "'"), 0);
    Set(0, Provider);
    Set(2, SelfDer);
  }
  // A correspondent whose key openssl holds (Algorithm: gost2001, gost2012_256, ...), its
  // certificate from the test CA in the correspondents' folder.
  void MakeCorrespondent(const std::string& Name, const std::string& Algorithm, const std::string& Serial) {
    const std::string key = Home / (Name + ".key"), csr = Home / (Name + ".csr"), pem = Home / (Name + ".pem");
    const std::string ext = Home.Write(Name + ".cnf", "[ext]\nkeyUsage=digitalSignature,keyEncipherment\n");
    ASSERT_EQ(Run("openssl genpkey -engine gost -algorithm " + Algorithm + " -pkeyopt paramset:A -out '" + key + "'"),
              0);
    ASSERT_EQ(Run("openssl req -new -engine gost -key '" + key + "' -subj '/CN=" + Name + "/O=Korvel' -out '" + csr +
                  "'"),
              0);
    ASSERT_EQ(Run("openssl x509 -req -engine gost -in '" + csr + "' -CA '" + TestCAPem() + "' -CAkey '" +
                  TestCAKey() + "' -set_serial " + Serial + " -days 30 -extfile '" + ext +
                  "' -extensions ext -out '" + pem + "'"),
              0);
    ASSERT_EQ(Run("openssl x509 -in '" + pem + "' -outform DER -out '" + AbDir + "/" + Name + ".cer'"), 0);
  }

  std::vector<uint8_t> SignDetached(const std::string& Data, int32_t Expect = 0) {
    std::vector<uint8_t> sig(8192);
    int32_t size = 0;
    EXPECT_EQ(E.SignData(Data.data(), static_cast<int32_t>(Data.size()), sig.data(), size, u"Self"), Expect);
    sig.resize(Expect == 0 && size > 0 ? static_cast<size_t>(size) : 0);
    return sig;
  }
  std::vector<uint8_t> SignAttached(const std::string& Data) {
    std::vector<uint8_t> buf(Data.size() + 9216);
    std::memcpy(buf.data(), Data.data(), Data.size());
    int32_t size = static_cast<int32_t>(Data.size());
    EXPECT_EQ(E.AddSign(buf.data(), size, nullptr), 0);
    buf.resize(size > 0 ? static_cast<size_t>(size) : 0);
    return buf;
  }
  // openssl cms -verify with the GOST engine against the test CA; the content comes back.
  int OpensslVerify(const std::vector<uint8_t>& Sig, const std::string* Content, std::string* Out = nullptr) {
    const std::string sig = Home.Write("v.p7s", Str(Sig)), out = Home / "v.out";
    std::string cmd = "openssl cms -verify -engine gost -binary -inform DER -in '" + sig + "' -CAfile '" +
                      TestCAPem() + "' -purpose any";
    if (Content) cmd += " -content '" + Home.Write("v.dat", *Content) + "'";
    const int rc = Run(cmd + " -out '" + out + "'");
    if (Out) *Out = Str(ReadBytes(out));
    return rc;
  }
  std::string Print(const std::vector<uint8_t>& Msg) {
    std::string out;
    EXPECT_EQ(Shell("openssl cms -cmsout -print -engine gost -inform DER -in '" + Home.Write("p.p7", Str(Msg)) +
                        "' 2>/dev/null",
                    &out),
              0);
    return out;
  }
  // openssl cms -sign with Name's key and the hash (-md).
  std::vector<uint8_t> OpensslSign(const std::string& Name, const std::string& Data, const std::string& Md,
                                   const std::string& Options) {
    const std::string in = Home.Write("s.dat", Data), out = Home / "s.p7s";
    if (Run("openssl cms -sign -engine gost -binary -outform DER -md " + Md + " -in '" + in + "' -signer '" +
            (Home / (Name + ".pem")) + "' -inkey '" + (Home / (Name + ".key")) + "' " + Options + " -out '" + out +
            "'") != 0)
      return {};
    return ReadBytes(out);
  }
  // VerifyData; the signer's UID into Signer.
  int32_t EngineVerify(const std::string& Data, const std::vector<uint8_t>& Sig, std::string& Signer) {
    std::vector<char16_t> uid(E.GetMaxReportSize() + 1, 0);
    const int32_t r = E.VerifyData(Data.data(), static_cast<int32_t>(Data.size()), Sig.data(),
                                   static_cast<int32_t>(Sig.size()), uid.data());
    Signer = StringToUtf8(uid.data());
    return r;
  }
  // EncodeData for the UIDs into a buffer of the interface's capacity.
  int32_t Encode(const std::string& Data, const char16_t* UIDs, std::vector<uint8_t>& Out) {
    const int32_t capacity = static_cast<int32_t>(Data.size()) + E.GetMaxAdditionEx(UIDs);
    Out.assign(static_cast<size_t>(capacity), 0);
    std::memcpy(Out.data(), Data.data(), Data.size());
    int32_t size = static_cast<int32_t>(Data.size());
    const int32_t r = E.EncodeData(Out.data(), size, UIDs);
    Out.resize(r == 0 ? static_cast<size_t>(size) : 0);
    return r;
  }
  std::string OpensslDecrypt(const std::vector<uint8_t>& Msg, const std::string& Name) {
    const std::string in = Home.Write("m.p7m", Str(Msg)), out = Home / "m.out";
    if (Run("openssl cms -decrypt -engine gost -binary -inform DER -in '" + in + "' -recip '" +
            (Home / (Name + ".pem")) + "' -inkey '" + (Home / (Name + ".key")) + "' -out '" + out + "'") != 0)
      return "";
    return Str(ReadBytes(out));
  }
  std::vector<uint8_t> OpensslEncrypt(const std::string& Data, const std::string& CertPem) {
    const std::string in = Home.Write("p.dat", Data), out = Home / "p.p7m";
    if (Run("openssl cms -encrypt -engine gost -gost89 -binary -in '" + in + "' -outform DER -out '" + out + "' '" +
            CertPem + "'") != 0)
      return {};
    return ReadBytes(out);
  }

  std::string CaDir, AbDir, SelfPem;
};

// ---- signatures ---------------------------------------------------------------------------

struct TSignCase {
  const char* Provider;
  DWORD Type;
  const char* Hash;       // parameter 5; nullptr keeps the default
  const char* DigestOid;  // the message's digest algorithm
};

TEST_F(Gost, SignaturesOfEachFamilyVerifyWithOpenssl) {
  const TSignCase cases[] = {
      {kGost2001, 75, nullptr, "1.2.643.2.2.9"},  // the default "GOST_R3411"
      {kGost2012, 80, kHash2012_256, "1.2.643.7.1.1.2.2"},
      {kGost2012Strong, 81, "GOST R 34.11-2012 512(1.2.643.7.1.1.2.3)", "1.2.643.7.1.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Provider);
    MakeOwnKey(c.Provider, c.Type, "Self" + std::to_string(c.Type));
    if (c.Hash) Set(5, c.Hash);
    const std::string data = "Платёжное поручение 42: 1000.00 RUB";
    const std::vector<uint8_t> detached = SignDetached(data);
    ASSERT_FALSE(detached.empty());
    EXPECT_EQ(OpensslVerify(detached, &data), 0);
    const std::string printed = Print(detached);
    // The message's digest algorithm (the first "algorithm:" line after its list).
    const size_t list = printed.find("digestAlgorithms:");
    ASSERT_NE(list, std::string::npos) << printed;
    const size_t line = printed.find("algorithm:", list);
    const std::string digest = printed.substr(line, printed.find('\n', line) - line);
    EXPECT_NE(digest.find(std::string("(") + c.DigestOid + ")"), std::string::npos) << digest;

    const std::vector<uint8_t> attached = SignAttached(data);
    ASSERT_FALSE(attached.empty());
    std::string content;
    EXPECT_EQ(OpensslVerify(attached, nullptr, &content), 0);
    EXPECT_EQ(content, data);
    // The engine reads its own signature back.
    std::string signer;
    EXPECT_EQ(EngineVerify(data, detached, signer), 0);
    CapiFinalization();
    CapiPoolStart();
  }
}

// A container named with lower-case letters signs when the configured name differs in case:
// the CryptoPro engine upper-cases its whole container location, the other engine keeps it.
TEST_F(Gost, FixedContainerNameMatchesWithoutRegardToCase) {
  MakeOwnKey(kGost2012, 80, "Key-a");
  Set(5, kHash2012_256);
  const std::string data = "Платёжное поручение 43: 7.00 RUB";
  for (const char* location : {"FIXED_NAME:KEY-A", "FIXED_NAME:key-a"}) {
    SCOPED_TRACE(location);
    Set(22, location);
    const std::vector<uint8_t> sig = SignDetached(data);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(OpensslVerify(sig, &data), 0);
  }
  // The CryptoPro engine numbers its parameters without "Crypto Provider" and "Key gen - Key
  // Length": internal 22 is its public 21.
  TCryptoPro11Engine cp;
  const struct {
    int32_t Number;
    std::string Value;
  } params[] = {{2, SelfDer}, {3, CaDir}, {4, AbDir}, {5, kHash2012_256}, {20, "2.5.4.3"}, {21, "FIXED_NAME:Key-a"},
                {34, "No"}};
  for (const auto& p : params) ASSERT_EQ(cp.SetCryptoParamValue(p.Number, Utf8ToString(p.Value).c_str()), 0);
  EXPECT_EQ(cp.GetParamValue(22), u"FIXED_NAME:KEY-A");
  std::vector<uint8_t> sig(8192);
  int32_t size = 0;
  ASSERT_EQ(cp.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, u"Self"), 0);
  sig.resize(static_cast<size_t>(size));
  EXPECT_EQ(OpensslVerify(sig, &data), 0);
}

TEST_F(Gost, PureSignaturesVerifyWithOpensslAfterByteReversal) {
  // ExportObject 42: the bare signature over the data with the hash of the key's family;
  // flags 1 give the provider's byte order, 0 the reversed one that openssl reads.
  const struct {
    const char* Provider;
    DWORD Type;
    const char* Md;
    size_t Length;
  } cases[] = {
      {kGost2001, 75, "-md_gost94", 64},
      {kGost2012, 80, "-md_gost12_256", 64},
      {kGost2012Strong, 81, "-md_gost12_512", 128},
  };
  const std::string data = "Реестр платежей №5";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Provider);
    MakeOwnKey(c.Provider, c.Type, "Pure" + std::to_string(c.Type));
    auto sign = [&](int32_t Flags) {
      std::vector<uint8_t> sig(512);
      int32_t n = 512;
      EXPECT_EQ(E.ExportObject(42, data.data(), static_cast<int32_t>(data.size()), Flags, sig.data(), n), 0);
      sig.resize(static_cast<size_t>(std::max(n, 0)));
      return sig;
    };
    const std::vector<uint8_t> little = sign(1), big = sign(0);
    ASSERT_EQ(big.size(), c.Length);
    ASSERT_EQ(little.size(), c.Length);
    const std::string dat = Home.Write("pure.dat", data);
    const std::string pub = Home / "self.pub.pem";
    EXPECT_EQ(Run("openssl dgst -engine gost " + std::string(c.Md) + " -verify '" + pub + "' -signature '" +
                  Home.Write("big.sig", Str(big)) + "' '" + dat + "'"),
              0);
    // The provider's order is not what openssl reads (GOST signatures are random, so the
    // two calls differ and only their forms are compared).
    std::string log;
    EXPECT_NE(Shell("openssl dgst -engine gost " + std::string(c.Md) + " -verify '" + pub + "' -signature '" +
                        Home.Write("little.sig", Str(little)) + "' '" + dat + "' 2>&1",
                    &log),
              0);
    CapiFinalization();
    CapiPoolStart();
  }
}

TEST_F(Gost, OpensslPureSignaturesVerifyInTheEngine) {
  // ExportObject 64: openssl's bare signature (its byte order) over the data, checked with
  // the certificate in the block, on the own provider of the signer's family; the answer is
  // the signer's UID. The hash is the key's own whatever the hash parameter says.
  const struct {
    const char* Provider;
    DWORD Type;
    const char* Name;
    const char* Algorithm;
    const char* Md;
  } cases[] = {
      {kGost2001, 75, "Boris", "gost2001", "-md_gost94"},
      {kGost2012, 80, "Alice", "gost2012_256", "-md_gost12_256"},
      {kGost2012Strong, 81, "Clara", "gost2012_512", "-md_gost12_512"},
  };
  const std::string data = "Реестр платежей №7";
  const std::string dat = Home.Write("pure.dat", data);
  int serial = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    CapiFinalization();
    CapiPoolStart();
    MakeOwnKey(c.Provider, c.Type, "PureCheck" + std::to_string(c.Type));
    MakeCorrespondent(c.Name, c.Algorithm, std::to_string(++serial));
    const std::string sig = Home / "pure.sig";
    ASSERT_EQ(Run("openssl dgst -engine gost " + std::string(c.Md) + " -sign '" + (Home / (std::string(c.Name) + ".key")) +
                  "' -out '" + sig + "' '" + dat + "'"),
              0);
    const std::vector<uint8_t> cert = ReadBytes(AbDir + "/" + c.Name + ".cer");
    auto verify = [&](const std::string& Data, std::vector<uint8_t> Sign, std::string& Signer) {
      auto b64 = [](const std::string& In) {
        return std::string(MimeEncodeBufferToAnsi(In.data(), static_cast<int64_t>(In.size())));
      };
      const std::string block =
          b64(Str(cert)) + '\x01' + b64(Data) + '\x01' + b64(std::string(Sign.begin(), Sign.end()));
      std::vector<char16_t> uid(static_cast<size_t>(E.GetMaxUIDLength()) + 1, 0);
      int32_t size = static_cast<int32_t>(uid.size() * 2);
      const int32_t r = E.ExportObject(64, block.data(), static_cast<int32_t>(block.size()), 0, uid.data(), size);
      Signer = r == 0 ? StringToUtf8(uid.data()) : "";
      return r;
    };
    const std::vector<uint8_t> big = ReadBytes(sig);
    std::string signer;
    EXPECT_EQ(verify(data, big, signer), 0);
    EXPECT_EQ(signer, c.Name);
    // Other data, or the signature in the provider's order, do not verify.
    EXPECT_NE(verify(data + ".", big, signer), 0);
    EXPECT_NE(verify(data, std::vector<uint8_t>(big.rbegin(), big.rend()), signer), 0);
  }
}

TEST_F(Gost, HashesAgreeWithOpenssl) {
  // HashData with the hash parameter (the default "GOST_R3411" on type 75), as hexadecimal.
  const struct {
    const char* Provider;
    const char* Hash;  // nullptr keeps the default
    const char* Md;
  } cases[] = {
      {kGost2001, nullptr, "-md_gost94"},
      {kGost2012, kHash2012_256, "-md_gost12_256"},
      {kGost2012Strong, "GOST R 34.11-2012 512(1.2.643.7.1.1.2.3)", "-md_gost12_512"},
  };
  const std::string data = "Хэш по ГОСТ " + std::string(1000, 'z');
  const std::string dat = Home.Write("hash.dat", data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Provider);
    Set(0, c.Provider);
    if (c.Hash) Set(5, c.Hash);
    std::string expected;
    ASSERT_EQ(Shell("openssl dgst -engine gost " + std::string(c.Md) + " -r '" + dat +
                        "' 2>/dev/null | cut -d' ' -f1 | tr a-f A-F | tr -d '\n'",
                    &expected),
              0);
    int32_t size = 0;
    ASSERT_EQ(E.HashData(data.data(), static_cast<uint32_t>(data.size()), 2, nullptr, size), 0);
    std::vector<char> hex(static_cast<size_t>(size));
    ASSERT_EQ(E.HashData(data.data(), static_cast<uint32_t>(data.size()), 2, hex.data(), size), 0);
    EXPECT_EQ(std::string(hex.data(), static_cast<size_t>(size)), expected);
    CapiFinalization();
    CapiPoolStart();
  }
}

TEST_F(Gost, DefaultHashOfAnotherFamilyIsRefusedWithBadAlgId) {
  // The default "GOST_R3411" is the 2001 family's hash: a 2012 key does not sign with it,
  // and nothing else is put in its place.
  MakeOwnKey(kGost2012, 80);
  ClearTrace();
  std::vector<uint8_t> sig(8192, 0xEE);
  int32_t size = 0;
  const std::string data = "mismatch";
  const int32_t r = E.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, u"Self");
  EXPECT_EQ(static_cast<uint32_t>(r), 0x80090008u);  // NTE_BAD_ALGID
  EXPECT_EQ(sig[0], 0xEE);
  // With the key's own hash the same key signs.
  Set(5, kHash2012_256);
  EXPECT_FALSE(SignDetached(data).empty());
}

TEST_F(Gost, OpensslSignaturesVerifyInTheEngine) {
  MakeOwnKey(kGost2012, 80);
  MakeCorrespondent("Alice", "gost2012_256", "201");
  MakeCorrespondent("Boris", "gost2001", "202");
  const std::string data = "Выписка по счёту\n";
  const struct {
    const char* Name;
    const char* Md;
    const char* Options;
    bool Detached;
  } cases[] = {
      {"Alice", "md_gost12_256", "", true},
      {"Alice", "md_gost12_256", "-nodetach", false},
      {"Boris", "md_gost94", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + c.Options);
    const std::vector<uint8_t> sig = OpensslSign(c.Name, data, c.Md, c.Options);
    ASSERT_FALSE(sig.empty());
    std::string signer;
    if (c.Detached) {
      EXPECT_EQ(EngineVerify(data, sig, signer), 0);
      EXPECT_EQ(signer, c.Name);
      // A changed byte of the data fails.
      std::string other = data;
      other[0] ^= 1;
      EXPECT_NE(EngineVerify(other, sig, signer), 0);
    } else {
      std::vector<uint8_t> buf = sig;
      int32_t size = static_cast<int32_t>(buf.size());
      std::vector<char16_t> uid(E.GetMaxReportSize() + 1, 0);
      ASSERT_EQ(E.RemoveSignature(buf.data(), size, uid.data()), 0);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), data);
      EXPECT_EQ(StringToUtf8(uid.data()), c.Name);
    }
  }
}

TEST_F(Gost, HardwareDigestNeedsTheKeyOnTheSafeTouchReader) {
  // With "Use hardware digest" on, a token GOST provider's key signs only from the
  // SafeTouch reader's container; a key in another reader answers 75 and nothing is signed.
  const struct {
    const char* Provider;
    const char* Container;
    int32_t Result;
  } cases[] = {
      {"GOST R 34.10-2001 eToken CSP", "\\\\.\\SAFETECH SafeTouch 0\\Pay1", 0},
      {"GOST R 34.10-2001 Rutoken CSP", "\\\\.\\Aktiv Rutoken 0\\Pay2", 75},
      {kGost2001, "Pay3", 75},  // not a provider of such readers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Container);
    MakeOwnKey(c.Provider, 75, c.Container);
    Set(33, "1");
    ClearTrace();
    const std::string data = "confirmed on the reader";
    const std::vector<uint8_t> sig = SignDetached(data, c.Result);
    // The token providers' keys are judged by their reader.
    EXPECT_EQ(Count(std::string("CheckSignerKeyReader - ReaderName=") + c.Container) != 0,
              std::string(c.Provider) != kGost2001);
    if (c.Result == 0) {
      ASSERT_FALSE(sig.empty());
      EXPECT_EQ(OpensslVerify(sig, &data), 0);
    }
    CapiFinalization();
    CapiPoolStart();
  }
}

TEST_F(Gost, TransferInSafeTouchModeIsTheReadersBlock) {
  // SafeTouch mode: hardware digest on and an eToken or Rutoken GOST provider. The signed
  // block is the reader's 8708-byte one (display header, then UID, length and body at 256);
  // otherwise the standard 13828-byte block.
  const struct {
    const char* Provider;
    const char* Digest;  // parameter 33
    size_t Size;
  } cases[] = {
      {"GOST R 34.10-2001 eToken CSP", "1", kVisualBlockSize},
      {"GOST R 34.10-2001 Rutoken CSP", "2", kVisualBlockSize},
      {"GOST R 34.10-2001 eToken CSP", "0", kCrProBlockSize},
      {"GOST R 34.10-2001 AirKey CSP", "1", kCrProBlockSize},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Provider) + " " + c.Digest);
    // A fresh pool: no key of the previous case cached.
    CapiFinalization();
    CapiPoolStart();
    MakeOwnKey(c.Provider, 75, "\\\\.\\SAFETECH SafeTouch 0\\Tr" + std::to_string(++n));
    Set(33, c.Digest);
    std::string t(static_cast<size_t>(E.GetMaxPublicKeyTransferSize()), '\0');
    ASSERT_EQ(E.GetPublicKeyTransfer(u"Self", t.data()), 0);
    const std::string in = Home.Write("t.b64", t.substr(0, t.find('\0'))), out = Home / "t.bin";
    ASSERT_EQ(Run("base64 -d '" + in + "' | openssl cms -verify -engine gost -inform DER -binary -CAfile '" +
                  TestCAPem() + "' -purpose any -out '" + out + "'"),
              0);
    const std::string block = Str(ReadBytes(out));
    ASSERT_EQ(block.size(), c.Size);
    if (c.Size != kVisualBlockSize) continue;
    const auto& header = VisualBlockHeader();
    EXPECT_EQ(block.substr(0, header.size()), std::string(header.begin(), header.end()));
    EXPECT_EQ(std::string(block.c_str() + kVisualMPro1Offset), "Self");
    const uint8_t* len = reinterpret_cast<const uint8_t*>(block.data()) + kVisualMPro1Offset + kMPro1LengthOffset;
    const size_t bodySize = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<size_t>(len[3]) << 24);
    ASSERT_GT(bodySize, 0u);
    const std::string body = block.substr(kVisualMPro1Offset + kMPro1BodyOffset, bodySize);
    // The body is the own certificate in PEM (line breaks aside).
    auto letters = [](std::string t) {
      t.erase(std::remove_if(t.begin(), t.end(), [](char ch) { return ch == '\r' || ch == '\n'; }), t.end());
      return t;
    };
    EXPECT_EQ(letters(body), letters(Str(ReadBytes(SelfPem))));
  }
}

TEST_F(Gost, TransfersOfEachFamilyVerifyWithOpenssl) {
  // The public-key transfer outside SafeTouch mode: the standard block signed with the own
  // key of each family, its body the own certificate.
  const struct {
    const char* Provider;
    DWORD Type;
    const char* Hash;  // parameter 5: the family's own
  } cases[] = {
      {kGost2001, 75, nullptr},
      {kGost2012, 80, kHash2012_256},
      {kGost2012Strong, 81, "GOST R 34.11-2012 512(1.2.643.7.1.1.2.3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Provider);
    CapiFinalization();
    CapiPoolStart();
    MakeOwnKey(c.Provider, c.Type, "Transfer" + std::to_string(c.Type));
    if (c.Hash) Set(5, c.Hash);
    std::string t(static_cast<size_t>(E.GetMaxPublicKeyTransferSize()), '\0');
    ASSERT_EQ(E.GetPublicKeyTransfer(u"Self", t.data()), 0);
    const std::string in = Home.Write("t.b64", t.substr(0, t.find('\0'))), out = Home / "t.bin";
    ASSERT_EQ(Run("base64 -d '" + in + "' | openssl cms -verify -engine gost -inform DER -binary -CAfile '" +
                  TestCAPem() + "' -purpose any -out '" + out + "'"),
              0);
    const std::string block = Str(ReadBytes(out));
    ASSERT_EQ(block.size(), kCrProBlockSize);
    const uint8_t* len = reinterpret_cast<const uint8_t*>(block.data()) + kCrProLengthOffset;
    const size_t bodySize = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<size_t>(len[3]) << 24);
    ASSERT_GT(bodySize, 0u);
    ASSERT_LE(kCrProBodyOffset + bodySize, block.size());
    auto letters = [](std::string t) {
      t.erase(std::remove_if(t.begin(), t.end(), [](char ch) { return ch == '\r' || ch == '\n'; }), t.end());
      return t;
    };
    EXPECT_EQ(letters(block.substr(kCrProBodyOffset, bodySize)), letters(Str(ReadBytes(SelfPem))));
  }
}

// ---- key transport ------------------------------------------------------------------------

TEST_F(Gost, EncryptionBothWaysWithGost28147) {
  // The own key of each family, the default "GOST_28147" content encryption, and a
  // correspondent of each family.
  const struct {
    const char* Provider;
    DWORD Type;
  } owners[] = {{kGost2001, 75}, {kGost2012, 80}, {kGost2012Strong, 81}};
  for (const auto& o : owners) {
    SCOPED_TRACE(o.Provider);
    AbDir = Home / ("ab" + std::to_string(o.Type));
    ASSERT_EQ(Run("mkdir -p '" + AbDir + "'"), 0);
    Set(4, AbDir);
    MakeOwnKey(o.Provider, o.Type, "Self" + std::to_string(o.Type));
    MakeCorrespondent("Alice", "gost2012_256", "301");
    MakeCorrespondent("Boris", "gost2001", "302");
    MakeCorrespondent("Clara", "gost2012_512", "303");
    const std::string data = "Зарплатная ведомость: " + std::string(500, '#');

    std::vector<uint8_t> msg;
    ASSERT_EQ(Encode(data, u"Alice;Boris;Clara", msg), 0);
    const std::string printed = Print(msg);
    // The default "GOST_28147" content encryption.
    const size_t enc = printed.find("contentEncryptionAlgorithm:");
    ASSERT_NE(enc, std::string::npos) << printed;
    const size_t line = printed.find("algorithm:", enc + 27);
    EXPECT_NE(printed.substr(line, printed.find('\n', line) - line).find("(1.2.643.2.2.21)"), std::string::npos)
        << printed;
    EXPECT_EQ(OpensslDecrypt(msg, "Alice"), data);
    EXPECT_EQ(OpensslDecrypt(msg, "Boris"), data);
    EXPECT_EQ(OpensslDecrypt(msg, "Clara"), data);

    std::vector<uint8_t> buf = OpensslEncrypt(data, SelfPem);
    ASSERT_FALSE(buf.empty());
    int32_t size = static_cast<int32_t>(buf.size());
    ASSERT_EQ(E.DecodeData(buf.data(), size, nullptr), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), data);
    // A message for someone else is not read.
    buf = OpensslEncrypt(data, Home / "Alice.pem");
    ASSERT_FALSE(buf.empty());
    size = static_cast<int32_t>(buf.size());
    EXPECT_NE(E.DecodeData(buf.data(), size, nullptr), 0);
    CapiFinalization();
    CapiPoolStart();
  }
}

// ---- algorithm questions --------------------------------------------------------------------

TEST_F(Gost, SignAlgorithmCompatibilityOfGostKeys) {
  MakeOwnKey(kGost2001, 75);
  MakeCorrespondent("Alice", "gost2012_256", "401");
  MakeCorrespondent("Boris", "gost2001", "402");
  // ExportObject 27: aFlags + 1 numbers the engine; the answer is a 4-byte flag.
  const struct {
    int32_t Flags;
    const char16_t* UID;
    int32_t Flag;
  } cases[] = {
      {8, u"Alice", 1},   // "Ms Crypto API 2.0": 2001 with 2012
      {8, u"Boris", 1},   // "Ms Crypto API 2.0": both 2001
      {12, u"Alice", 0},  // "OpenSSL": never with a GOST key
      {9, u"Alice", 1},   // "Message-PRO": the own key is GOST
      {25, u"Boris", 1},  // "ARD Token GOST": always
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Flags) + " " + StringToUtf8(c.UID));
    int32_t flag = -1, size = 4;
    EXPECT_EQ(E.ExportObject(27, c.UID, 0, c.Flags, &flag, size), 0);
    EXPECT_EQ(flag, c.Flag);
  }
  EXPECT_NE(Count("SelfPKeyAlg=1.2.643.2.2.19,DestPKeyAlg=1.2.643.7.1.1.1.1"), 0u);
}

TEST_F(Gost, DeviceListNamesTheTokenGostProviders) {
  const struct {
    const char* Provider;
    int32_t Flags;
    const char16_t* Text;
  } cases[] = {
      {"GOST R 34.10-2001 eToken CSP", 1, u"0;1"},
      {"GOST R 34.10-2001 Rutoken CSP", 1, u"0;1"},
      {"GOST R 34.10-2001 AirKey CSP", 1, u"0;1"},
      {kGost2012, 1, u"0;1"},
      {kGost2012Strong, 1, u"0;1"},
      {kGost2001, 1, u"0"},
      {"gost r 34.10-2001 etoken csp", 1, u"0"},  // the names are compared exactly
      {kGost2001, 0, u"0;1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Provider) + " " + std::to_string(c.Flags));
    Set(0, c.Provider);
    int32_t size = 0;
    ASSERT_EQ(E.ExportObject(21, nullptr, 0, c.Flags, nullptr, size), 0);
    EXPECT_EQ(size, 8);
    const int32_t need = static_cast<int32_t>(2 * std::char_traits<char16_t>::length(c.Text) + 2);
    std::vector<char16_t> buf(8, u'#');
    size = need - 1;
    EXPECT_EQ(E.ExportObject(21, nullptr, 0, c.Flags, buf.data(), size), 23);
    EXPECT_EQ(size, need);
    size = 16;
    ASSERT_EQ(E.ExportObject(21, nullptr, 0, c.Flags, buf.data(), size), 0);
    EXPECT_EQ(size, need);
    EXPECT_EQ(std::u16string(buf.data()), c.Text);
  }
}

// ---- key generation ---------------------------------------------------------------------------

class GostKeyGen : public Gost {
 protected:
  void SetUp() override {
    Gost::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetKeyGenClock(&FixedClock);
    Set(11, "Ivan Test");
    Set(12, "ivan@example.com");
    Set(13, "Korvel");
    Set(17, "RU");
    Set(18, Home / "new.req");
    Set(20, "");
    Set(22, "FIXED_NAME:KG");
    Set(24, "1.3.6.1.5.5.7.3.2");
    Set(25, "digitalSignature;nonRepudiation");
  }
  std::string RequestDer() {
    const std::string der = Home / "new.der";
    EXPECT_EQ(Shell("tr -d '\\r' < '" + (Home / "new.req") + "' | base64 -d > '" + der + "'"), 0);
    return der;
  }
};

TEST_F(GostKeyGen, RequestsOfEachFamilyVerifyWithOpenssl) {
  // The default request type with a GOST key: the request carries the key's own signature
  // algorithm, and a name already taken gets the next free number.
  const struct {
    const char* Provider;
    DWORD Type;
    const char* Length;
    std::string SignOid;  // DER of the signature algorithm's OID
  } cases[] = {
      {kGost2001, 75, "512", std::string("\x06\x06\x2A\x85\x03\x02\x02\x03", 8)},
      {kGost2012, 80, "512", std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x03\x02", 10)},
      {kGost2012Strong, 81, "1024", std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x03\x03", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Provider);
    Set(0, c.Provider);
    Set(10, c.Length);
    const std::string base = "KG" + std::to_string(c.Type);
    Set(22, "FIXED_NAME:" + base);
    // The base name is taken: the new key goes to "<base> 1".
    HCRYPTPROV h = 0;
    const String taken = Utf8ToString(base), prov = Utf8ToString(c.Provider);
    ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(taken.c_str()),
                                      reinterpret_cast<LPCWSTR>(prov.c_str()), c.Type, w::CRYPT_NEWKEYSET));
    FCryptReleaseContext(h, 0);
    ClearTrace();
    ASSERT_EQ(E.GenerateNewSEK(), 0);
    EXPECT_EQ(Count("GetFreeContainerNameIterator - lookup for ContainerName=" + base), 1u);
    EXPECT_EQ(Containers().count(base + " 1"), 1u);
    const std::string der = RequestDer();
    std::string log;
    EXPECT_EQ(Run("openssl req -verify -engine gost -noout -inform DER -in '" + der + "'", &log), 0);
    // The signature algorithm's OID is in the request; the withdrawn 94 one is not.
    const std::string bytes = Str(ReadBytes(der));
    EXPECT_NE(bytes.find(c.SignOid), std::string::npos);
    EXPECT_EQ(bytes.find(std::string("\x06\x06\x2A\x85\x03\x02\x02\x04", 8)), std::string::npos);
  }
}

TEST_F(GostKeyGen, FreeContainerNumberIsSearchedOnGostProvidersOnly) {
  // The first free "<base> n" on the GOST types; an RSA provider searches nothing and
  // reaches a free name by retrying on "exists".
  const struct {
    const char* Provider;
    DWORD Type;
    const char* Length;
    std::vector<std::string> Taken;  // suffixes after the base name
    std::string Expected;
    bool Searched;
  } cases[] = {
      {kGost2001, 75, "512", {"", " 2"}, " 1", true},
      {kGost2012, 80, "512", {"", " 1", " 2"}, " 3", true},
      {kGost2012Strong, 81, "1024", {"", " 1"}, " 2", true},
      {kGost2001, 75, "512", {" 1"}, "", true},
      {"Microsoft Base Cryptographic Provider v1.0", 1, "1024", {""}, " 1", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string base = "It" + std::to_string(++n);
    SCOPED_TRACE(base + " " + c.Provider);
    Set(0, c.Provider);
    Set(10, c.Length);
    Set(22, "FIXED_NAME:" + base);
    Set(19, c.Type == 1 ? "RSA_SHA1RSA" : "CP_GOST_R3411_R3410");
    const String prov = Utf8ToString(c.Provider);
    for (const auto& t : c.Taken) {
      const String taken = Utf8ToString(base + t);
      HCRYPTPROV h = 0;
      ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(taken.c_str()),
                                        reinterpret_cast<LPCWSTR>(prov.c_str()), c.Type, w::CRYPT_NEWKEYSET));
      FCryptReleaseContext(h, 0);
    }
    const auto before = Containers();
    ClearTrace();
    ASSERT_EQ(E.GenerateNewSEK(), 0);
    EXPECT_EQ(Count("GetFreeContainerNameIterator - lookup for ContainerName=" + base) != 0, c.Searched);
    const auto after = Containers();
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.count(base + c.Expected), 1u);
    EXPECT_EQ(before.count(base + c.Expected), 0u);
  }
}

TEST_F(GostKeyGen, KeyLengthRuleOnGostProviders) {
  const struct {
    const char* Provider;
    const char* Length;
    int32_t Result;
  } cases[] = {
      {kGost2001, "2048", 13},
      {kGost2001, "768", 13},
      {kGost2012, "2048", 13},
      {kGost2001, "512", 0},
      {kGost2012Strong, "1024", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Provider) + " " + c.Length);
    Set(0, c.Provider);
    Set(10, c.Length);
    Set(22, "FIXED_NAME:Len" + std::to_string(n++));
    const auto before = Containers();
    EXPECT_EQ(E.GenerateNewSEK(), c.Result);
    EXPECT_EQ(Containers().size(), before.size() + (c.Result == 0 ? 1 : 0));
  }
}

// The key calls of a generation: the ALG_IDs generated and the threads keys were imported on.
PFN_CryptGenKey gGenKeyNext = nullptr;
PFN_CryptImportKey gImportKeyNext = nullptr;
std::mutex gKeyCallsLock;
std::vector<ALG_ID> gGenerated;
std::vector<std::thread::id> gImportThreads;
BOOL RecordingGenKey(HCRYPTPROV p, ALG_ID a, DWORD f, HCRYPTKEY* k) {
  {
    std::lock_guard<std::mutex> g(gKeyCallsLock);
    gGenerated.push_back(a);
  }
  return gGenKeyNext(p, a, f, k);
}
BOOL RecordingImportKey(HCRYPTPROV p, const BYTE* d, DWORD n, HCRYPTKEY pub, DWORD f, HCRYPTKEY* k) {
  {
    std::lock_guard<std::mutex> g(gKeyCallsLock);
    gImportThreads.push_back(std::this_thread::get_id());
  }
  return gImportKeyNext(p, d, n, pub, f, k);
}

class GostTokenKeyGen : public GostKeyGen {
 protected:
  void SetUp() override {
    GostKeyGen::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    gGenKeyNext = FCryptGenKey;
    gImportKeyNext = FCryptImportKey;
    FCryptGenKey = &RecordingGenKey;
    FCryptImportKey = &RecordingImportKey;
    FHooked = true;
    Set(0, kEToken);
    Set(10, "512");
  }
  void TearDown() override {
    if (FHooked) {
      FCryptGenKey = gGenKeyNext;
      FCryptImportKey = gImportKeyNext;
    }
    GostKeyGen::TearDown();
  }
  // A new key in a reader's container of the eToken provider, with the thread flag as
  // given: the request verifies with openssl and the container holds the request's key.
  // Answers whether the key pair was written in (made in a temporary context as 0xAA24
  // and imported on a worker thread) rather than generated in place.
  bool GenerateOnToken(bool Threads, const std::string& Container) {
    Set(22, "FIXED_NAME:" + Container);
    EXPECT_EQ(E.ImportNeedThreadFlag(Threads), 0);
    {
      std::lock_guard<std::mutex> g(gKeyCallsLock);
      gGenerated.clear();
      gImportThreads.clear();
    }
    EXPECT_EQ(E.GenerateNewSEK(), 0);
    E.ImportNeedThreadFlag(false);
    const std::string der = RequestDer();
    EXPECT_EQ(Run("openssl req -verify -engine gost -noout -inform DER -in '" + der + "'"), 0);
    const std::string reqPub = Home / "req.pub.der";
    EXPECT_EQ(Run("openssl req -engine gost -inform DER -in '" + der +
                  "' -pubkey -noout | openssl pkey -engine gost -pubin -outform DER -out '" + reqPub + "'"),
              0);
    const String name = Utf8ToString(Container), prov = Utf8ToString(kEToken);
    HCRYPTPROV h = 0;
    EXPECT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()),
                                      reinterpret_cast<LPCWSTR>(prov.c_str()), 75, 0))
        << std::hex << GetCAPILastError();
    DWORD len = 0;
    std::vector<BYTE> blob;
    if (h && FCryptGetProvParam(h, w::PP_EXCHANGE_KEY_BLOB, nullptr, &len, 0)) {
      blob.resize(len);
      EXPECT_TRUE(FCryptGetProvParam(h, w::PP_EXCHANGE_KEY_BLOB, blob.data(), &len, 0));
    }
    if (h) FCryptReleaseContext(h, 0);
    EXPECT_GT(blob.size(), 16u);
    if (blob.size() > 16) {
      EXPECT_EQ(std::string(blob.begin() + 16, blob.end()), Str(ReadBytes(reqPub)));
    }
    std::lock_guard<std::mutex> g(gKeyCallsLock);
    const auto pairs = std::count(gGenerated.begin(), gGenerated.end(), 0xAA24u);
    const auto imports = std::count_if(gImportThreads.begin(), gImportThreads.end(),
                                       [](std::thread::id t) { return t != std::this_thread::get_id(); });
    EXPECT_EQ(pairs, imports);
    return pairs == 1 && imports == 1;
  }

  static constexpr char kEToken[] = "GOST R 34.10-2001 eToken CSP";
  bool FHooked = false;
};

TEST_F(GostTokenKeyGen, WithoutWorkerThreadsTheKeyIsGeneratedInPlace) {
  EXPECT_FALSE(GenerateOnToken(false, "\\\\.\\Aktiv Rutoken 0\\InPlace"));
}

// The thread flag of Import 16 reaches key generation: the key is written by worker threads.
TEST_F(GostTokenKeyGen, WithWorkerThreadsTheKeyIsWrittenIntoTheToken) {
  EXPECT_TRUE(GenerateOnToken(true, "\\\\.\\Aktiv Rutoken 0\\Written"));
}

// ---- the provider wrapper ---------------------------------------------------------------------

class TProviderView : public TCryptoAPI20_DLL {
 public:
  using TCryptoAPI20_DLL::TCryptoAPI20_DLL;
  String Name() const { return FProviderName; }
  uint32_t Type() const { return FProviderType; }
  bool Loaded() const { return FIsSelectedProviderLoaded; }
};

// The verification contexts of the default type-75 provider opened and closed.
PFN_CryptAcquireContextW gAcquireNext = nullptr;
PFN_CryptReleaseContext gReleaseNext = nullptr;
std::set<HCRYPTPROV> gWarmUps;
int gWarmUpCount = 0;
BOOL WarmUpAcquire(HCRYPTPROV* p, LPCWSTR c, LPCWSTR n, DWORD t, DWORD f) {
  const BOOL ok = gAcquireNext(p, c, n, t, f);
  if (ok && !c && !n && t == 75 && f == w::CRYPT_VERIFYCONTEXT) {
    gWarmUps.insert(*p);
    ++gWarmUpCount;
  }
  return ok;
}
BOOL WarmUpRelease(HCRYPTPROV p, DWORD f) {
  gWarmUps.erase(p);
  return gReleaseNext(p, f);
}

TEST_F(Gost, EveryWrapperWarmsUpTheGostProvider) {
  gAcquireNext = FCryptAcquireContextW;
  gReleaseNext = FCryptReleaseContext;
  FCryptAcquireContextW = &WarmUpAcquire;
  FCryptReleaseContext = &WarmUpRelease;
  gWarmUps.clear();
  gWarmUpCount = 0;
  {
    TProviderView rsa(u"", 60, 5);
    EXPECT_EQ(rsa.Type(), 1u);
  }
  // Opened once and closed at once, whatever provider the wrapper is for.
  EXPECT_EQ(gWarmUpCount, 1);
  EXPECT_TRUE(gWarmUps.empty());
  FCryptAcquireContextW = gAcquireNext;
  FCryptReleaseContext = gReleaseNext;
}

TEST_F(Gost, UnavailableCryptoProProviderFallsBackTo2012) {
  // No provider of that name here: the 2012 provider stands in for any "Crypto-Pro" name.
  TProviderView fallback(u"Crypto-Pro GOST R 34.10-94 Cryptographic Service Provider", 60, 5);
  EXPECT_EQ(StringToUtf8(fallback.Name()), kGost2012);
  EXPECT_EQ(fallback.Type(), 80u);
  EXPECT_TRUE(fallback.Loaded());
  TProviderView direct(u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 60, 5);
  EXPECT_EQ(StringToUtf8(direct.Name()), kGost2001);
  EXPECT_EQ(direct.Type(), 75u);
  EXPECT_TRUE(direct.Loaded());
  TProviderView other(u"No Such Provider", 60, 5);
  EXPECT_FALSE(other.Loaded());
}

}  // namespace
}  // namespace korvel::test

// CMS signatures of the CryptoAPI engine over the CryptoAPI library: what the engine signs is
// verified by the openssl command line against the test CA; the attributes and certificates
// of a signature are read by openssl too.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/engines/CapiSign.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;

// Provider parameter reads that fail, so that a key has neither reader nor device name.
PFN_CryptGetProvParam gGetProv = nullptr;
BOOL NoDeviceGetProv(HCRYPTPROV h, DWORD p, BYTE* d, DWORD* n, DWORD f) {
  if (p == w::PP_UNIQUE_CONTAINER || p == w::PP_FQCN) {
    return 0;
  }
  return gGetProv(h, p, d, n, f);
}

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

class Sign : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
    MakeOwn("Signer", "/CN=Signer/O=Korvel", "100");
    WriteOwnPem(&SignerPem);
    Set(5, "SHA1");
    Set(21, "2.5.4.3");
    Set(22, "2.5.4.3");
    Set(35, "No");
  }
  void TearDown() override {
    StopEngine();
    if (gGetProv) {
      FCryptGetProvParam = gGetProv;
      gGetProv = nullptr;
    }
    EngineTest::TearDown();
  }

  std::vector<uint8_t> SignDetached(const std::string& Data, int32_t Expect = 0) {
    std::vector<uint8_t> sig(8192);
    int32_t size = 0;
    EXPECT_EQ(E.SignData(Data.data(), static_cast<int32_t>(Data.size()), sig.data(), size, u"Signer"), Expect);
    sig.resize(Expect == 0 ? static_cast<size_t>(size) : 0);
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
  // openssl cms -verify: the exit code; Content (detached) is given as the data file, the
  // attached content comes back in *Out.
  int Verify(const std::vector<uint8_t>& Sig, const std::string* Content, std::string* Out = nullptr,
             const std::string& Extra = "") {
    const std::string sig = Home.Write("v.p7s", Str(Sig));
    std::string cmd = "openssl cms -verify -binary -inform DER -in '" + sig + "' -CAfile '" + TestCAPem() + "'";
    if (Content) cmd += " -content '" + Home.Write("v.dat", *Content) + "'";
    cmd += " " + Extra + " -out '" + (Home / "v.out") + "' 2>&1";
    std::string log;
    const int rc = Shell(cmd, &log);
    if (rc != 0) ADD_FAILURE() << cmd << "\n" << log;
    if (Out) *Out = Str(ReadBytes(Home / "v.out"));
    return rc;
  }
  std::string Print(const std::vector<uint8_t>& Sig) {
    std::string out;
    EXPECT_EQ(Shell("openssl cms -cmsout -print -inform DER -in '" + Home.Write("p.p7s", Str(Sig)) + "'", &out), 0);
    return out;
  }
  // The hexadecimal dump of the device attribute's octet string ("" when absent).
  std::string DeviceHex(const std::vector<uint8_t>& Sig) {
    std::string out;
    EXPECT_EQ(Shell("openssl asn1parse -inform DER -in '" + Home.Write("a.p7s", Str(Sig)) + "'", &out), 0);
    const size_t at = out.find("serialNumber");
    if (at == std::string::npos) return "";
    const size_t hex = out.find("[HEX DUMP]:", at);
    if (hex == std::string::npos) return "?";
    const size_t end = out.find('\n', hex);
    return out.substr(hex + 11, end - hex - 11);
  }
  static bool HasCertificate(const std::string& Printed) {
    const size_t at = Printed.find("certificates:");
    return at != std::string::npos && Printed.find("Signer", at) != std::string::npos &&
           Printed.find("<ABSENT>", at) != at + std::strlen("certificates:") + 5;
  }
  int Opens() {
    std::lock_guard<std::mutex> g(Counters().M);
    return Counters().ContainerOpens;
  }

  std::string SignerPem;
};

// ---- detached signatures ----

TEST_F(Sign, DetachedSignatureVerifiesAndCarriesSigningTimeAndDevice) {
  const std::string data = "Payment order 42: 1000.00 RUB";
  const std::vector<uint8_t> sig = SignDetached(data);
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(Verify(sig, &data), 0);
  const std::string printed = Print(sig);
  EXPECT_NE(printed.find("signingTime"), std::string::npos) << printed;
  EXPECT_NE(printed.find("sha1"), std::string::npos) << printed;
  // The device attribute ends in the zero byte the device part carries.
  const std::string hex = DeviceHex(sig);
  ASSERT_GE(hex.size(), 2u) << printed;
  EXPECT_EQ(hex.substr(hex.size() - 2), "00") << hex;
  // The engine reads the same device back (ExportObject 10).
  std::vector<char> device(1100);
  int32_t size = static_cast<int32_t>(device.size());
  ASSERT_EQ(E.ExportObject(10, sig.data(), static_cast<int32_t>(sig.size()), 0, device.data(), size), 0);
  EXPECT_GT(size, 0);
  EXPECT_NE(std::string(device.data()).rfind("[FILES]:", 0), std::string::npos) << device.data();
  // Tampered data does not verify.
  const std::string other = "Payment order 42: 9000.00 RUB";
  const std::string sigFile = Home.Write("t.p7s", Str(sig));
  EXPECT_NE(Shell("openssl cms -verify -binary -inform DER -in '" + sigFile + "' -content '" +
                  Home.Write("t.dat", other) + "' -CAfile '" + TestCAPem() + "' -out /dev/null 2>/dev/null"),
            0);
}

TEST_F(Sign, NoDeviceAttributeWithoutReaderAndDeviceName) {
  gGetProv = FCryptGetProvParam;
  FCryptGetProvParam = &NoDeviceGetProv;
  const std::string data = "no device";
  const std::vector<uint8_t> sig = SignDetached(data);
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(Verify(sig, &data), 0);
  const std::string printed = Print(sig);
  EXPECT_NE(printed.find("signingTime"), std::string::npos);
  EXPECT_EQ(printed.find("(2.5.4.5)"), std::string::npos) << printed;
  EXPECT_EQ(DeviceHex(sig), "");
}

TEST_F(Sign, SignerCertificateIncludedByParameter) {
  struct TCase {
    const char* Value;
    bool Included;
  } cases[] = {{"", true}, {"yes", true}, {"no", false}, {"No", false}};
  const std::string data = "certificate inclusion";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    Set(26, c.Value);
    const std::vector<uint8_t> sig = SignDetached(data);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(HasCertificate(Print(sig)), c.Included) << Print(sig);
    EXPECT_EQ(Verify(sig, &data, nullptr, c.Included ? "" : "-certfile '" + SignerPem + "'"), 0);
  }
}

TEST_F(Sign, SignDataBufferSizes) {
  const std::string data = "size rules";
  struct TCase {
    int32_t Given;
    int32_t Expect;
  } cases[] = {{0, 0}, {-5, 0}, {8192, 0}, {100000, 0}, {100, 5}, {1, 5}};
  int32_t needed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Given);
    std::vector<uint8_t> sig(8192, 0xEE);
    int32_t size = c.Given;
    ASSERT_EQ(E.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, nullptr), c.Expect);
    if (c.Expect == 5) {
      // Nothing written beyond what the caller said it has; the needed size comes back.
      EXPECT_GT(size, c.Given);
      EXPECT_EQ(sig[0], 0xEE);
      needed = size;
    } else {
      EXPECT_GT(size, 0);
      sig.resize(static_cast<size_t>(size));
      EXPECT_EQ(Verify(sig, &data), 0);
    }
  }
  // The size answered is enough.
  std::vector<uint8_t> sig(static_cast<size_t>(needed));
  int32_t size = needed;
  ASSERT_EQ(E.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, nullptr), 0);
  sig.resize(static_cast<size_t>(size));
  EXPECT_EQ(Verify(sig, &data), 0);
}

TEST_F(Sign, ParameterErrors) {
  const std::string data = "x";
  Set(5, "");
  SignDetached(data, 10);
  Set(5, "SHA1");
  Set(21, "");
  SignDetached(data, 20);
  Set(21, "2.5.4.3");
  Set(2, "");
  SignDetached(data, 24);
  Set(2, Home / "missing.der");
  SignDetached(data, 15);
}

TEST_F(Sign, HashAlgorithmByKeywordNameOrOid) {
  const std::string data = "hash algorithms";
  // The name the OID table gives SHA-256, through the algorithm name cache.
  PCCRYPT_OID_INFO info = FCryptFindOIDInfo(w::CRYPT_OID_INFO_OID_KEY, const_cast<char*>("2.16.840.1.101.3.4.2.1"),
                                            w::CRYPT_HASH_ALG_OID_GROUP_ID);
  ASSERT_TRUE(info && info->pwszName);
  const std::string tableName = StringToUtf8(reinterpret_cast<const char16_t*>(info->pwszName));
  struct TCase {
    std::string Value;
    const char* Digest;
  } cases[] = {{"SHA1", "sha1"},
               {"Secure hash (2.16.840.1.101.3.4.2.3)", "sha512"},
               {"2.16.840.1.101.3.4.2.2", "sha384"},
               {tableName, "sha256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    Set(5, c.Value);
    const std::vector<uint8_t> sig = SignDetached(data);
    ASSERT_FALSE(sig.empty());
    EXPECT_NE(Print(sig).find(std::string("algorithm: ") + c.Digest), std::string::npos) << Print(sig);
    EXPECT_EQ(Verify(sig, &data), 0);
  }
  // MD2 is no hash the library offers.
  Set(5, "MD2");
  SignDetached(data, static_cast<int32_t>(0x80090008));
}

TEST_F(Sign, AlgorithmOidsOfTheParameters) {
  PCCRYPT_OID_INFO sha256 = FCryptFindOIDInfo(w::CRYPT_OID_INFO_OID_KEY, const_cast<char*>("2.16.840.1.101.3.4.2.1"),
                                              w::CRYPT_HASH_ALG_OID_GROUP_ID);
  ASSERT_TRUE(sha256 && sha256->pwszName);
  struct TCase {
    std::string Value;
    const char* OID;
  } hashes[] = {{"GOST_R3411", "1.2.643.2.2.9"},
                {"SHA1", "1.3.14.3.2.26"},
                {"MD2", "1.2.840.113549.2.2"},
                {"MD5", "1.2.840.113549.2.5"},
                // Keywords count only in their own letter case.
                {"gost_r3411", "gost_r3411"},
                {"GOST (1.2.643.7.1.1.2.2)", "1.2.643.7.1.1.2.2"},
                {StringToUtf8(reinterpret_cast<const char16_t*>(sha256->pwszName)), "2.16.840.1.101.3.4.2.1"}};
  for (const auto& c : hashes) {
    Set(5, c.Value);
    AnsiString oid;
    E.GetHashAlgorithmOID(oid);
    EXPECT_EQ(oid, c.OID) << c.Value;
  }
  const TCase ciphers[] = {{"GOST_28147", "1.2.643.2.2.21"},
                           {"RC2CBC", "1.2.840.113549.3.2"},
                           {"RC4", "1.2.840.113549.3.4"},
                           {"DESCBC", "1.3.14.3.2.7"},
                           // Not a keyword in lower case: the OID table's name resolves it.
                           {"rc4", "1.2.840.113549.3.4"},
                           {"no such cipher", "no such cipher"},
                           {"AES (2.16.840.1.101.3.4.1.42)", "2.16.840.1.101.3.4.1.42"}};
  for (const auto& c : ciphers) {
    Set(6, c.Value);
    AnsiString oid;
    E.GetEncryptAlgorithmOID(oid);
    EXPECT_EQ(oid, c.OID) << c.Value;
  }
}

TEST(AlgorithmOID, Resolve) {
  TStringPairList cache;
  cache.AddPair(u"1.2.840.113549.2.5", u"md5");
  cache.AddPair(u"2.16.840.1.101.3.4.2.1", u"sha256");
  struct TCase {
    const char16_t* Name;
    const char* OID;
  } cases[] = {{u"sha256", "2.16.840.1.101.3.4.2.1"},
               {u"SHA256", "SHA256"},
               {u"gost_r3411", "gost_r3411"},
               {u"My hash (1.2.3.4)", "1.2.3.4"},
               {u"a(b)c(1.2.5)", "1.2.5"},
               {u"1.3.14.3.2.26", "1.3.14.3.2.26"},
               {u"no open)", "no open)"},
               {u"", ""}};
  for (const auto& c : cases) {
    AnsiString oid = "x";
    ResolveAlgorithmOID(cache, c.Name, oid);
    EXPECT_EQ(oid, c.OID) << StringToUtf8(c.Name);
  }
  TStringPairList empty;
  AnsiString oid;
  ResolveAlgorithmOID(empty, u"sha256", oid);
  EXPECT_EQ(oid, "sha256");
}

// ---- attached signatures ----

TEST_F(Sign, AddSignReplacesTheDataWithTheSignedMessage) {
  const std::string data = "attached content\x00\x01\x02 with binary bytes";
  Set(26, "no");  // AddSign includes the certificate whatever the parameter says
  const std::vector<uint8_t> msg = SignAttached(data);
  ASSERT_GT(msg.size(), data.size());
  std::string content;
  EXPECT_EQ(Verify(msg, nullptr, &content), 0);
  EXPECT_EQ(content, data);
  const std::string printed = Print(msg);
  EXPECT_TRUE(HasCertificate(printed)) << printed;
  EXPECT_NE(printed.find("signingTime"), std::string::npos);
  // Attached signatures carry no device attribute.
  EXPECT_EQ(printed.find("(2.5.4.5)"), std::string::npos);
}

TEST_F(Sign, AddSignRefusesEmptyData) {
  std::vector<uint8_t> buf(100);
  int32_t size = 0;
  EXPECT_EQ(E.AddSign(buf.data(), size, nullptr), 2);
  size = 10;
  EXPECT_EQ(E.AddSign(nullptr, size, nullptr), 2);
}

// ---- ExportObject 61 ----

TEST_F(Sign, ExportSignDataSizes) {
  const std::string data = "export sizes";
  const int32_t n = static_cast<int32_t>(data.size());
  struct TCase {
    const char* What;
    int32_t Flags;
    bool NilOut;
    bool NilData;
    int32_t Given;
    int32_t Expect;
    int32_t ExpectSize;
  } cases[] = {
      {"nil output, detached", 0, true, false, 0, 0, 9216},
      {"nil output, attached", 1, true, false, 0, 0, 9216 + n},
      {"one short, detached", 0, false, false, 9215, 23, 9216},
      {"one short, attached", 1, false, false, 9215 + n, 23, 9216 + n},
      {"negative", 1, false, false, -1, 23, 9216 + n},
      {"nil data", 0, false, true, 9216, 2, 9216},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<uint8_t> out(20000);
    int32_t size = c.Given;
    EXPECT_EQ(E.ExportObject(61, c.NilData ? nullptr : data.data(), c.NilData ? 0 : n, c.Flags,
                             c.NilOut ? nullptr : out.data(), size),
              c.Expect);
    EXPECT_EQ(size, c.ExpectSize);
  }
}

TEST_F(Sign, ExportSignDataAttachedAndDetachedVerify) {
  const std::string data = "export object 61";
  const int32_t n = static_cast<int32_t>(data.size());
  // Attached with exactly the size asked for.
  std::vector<uint8_t> out(static_cast<size_t>(9216 + n));
  int32_t size = static_cast<int32_t>(out.size());
  ASSERT_EQ(E.ExportObject(61, data.data(), n, 1, out.data(), size), 0);
  out.resize(static_cast<size_t>(size));
  std::string content;
  EXPECT_EQ(Verify(out, nullptr, &content), 0);
  EXPECT_EQ(content, data);
  // Attached by the parameter: no certificate.
  Set(26, "No");
  out.assign(static_cast<size_t>(9216 + n), 0);
  size = static_cast<int32_t>(out.size());
  ASSERT_EQ(E.ExportObject(61, data.data(), n, 1, out.data(), size), 0);
  out.resize(static_cast<size_t>(size));
  EXPECT_FALSE(HasCertificate(Print(out)));
  EXPECT_EQ(Verify(out, nullptr, &content, "-certfile '" + SignerPem + "'"), 0);
  Set(26, "");
  // Detached.
  out.assign(9216, 0);
  size = 9216;
  ASSERT_EQ(E.ExportObject(61, data.data(), n, 0, out.data(), size), 0);
  out.resize(static_cast<size_t>(size));
  EXPECT_EQ(Verify(out, &data), 0);
  EXPECT_NE(Print(out).find("(2.5.4.5)"), std::string::npos);
}

// The attached message is made from the data wherever the caller holds it: in a buffer of
// its own, at the start of the output, or further inside the output; a document of several
// megabytes comes out whole, by AddSign and by ExportObject 61 alike.
TEST_F(Sign, AttachedSignatureOfDataApartFromOrInsideTheOutput) {
  std::string large(2 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 3);
  const std::string small = "document shared with the output";
  struct TCase {
    const char* What;
    const std::string* Data;
    int Where;  // -1: a buffer of its own; else the offset of the data inside the output
  } cases[] = {
      {"apart", &small, -1},
      {"at the output's start", &small, 0},
      {"inside the output", &small, 100},
      {"large, apart", &large, -1},
      {"large, inside the output", &large, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string& data = *c.Data;
    const int32_t n = static_cast<int32_t>(data.size());
    std::vector<uint8_t> out(static_cast<size_t>(9216 + n + (c.Where > 0 ? c.Where : 0)), 0xEE);
    const void* from = data.data();
    if (c.Where >= 0) {
      std::memcpy(out.data() + c.Where, data.data(), data.size());
      from = out.data() + c.Where;
    }
    int32_t size = static_cast<int32_t>(out.size());
    ASSERT_EQ(E.ExportObject(61, from, n, 1, out.data(), size), 0);
    ASSERT_GT(size, n);
    out.resize(static_cast<size_t>(size));
    std::string content;
    EXPECT_EQ(Verify(out, nullptr, &content), 0);
    EXPECT_TRUE(content == data);
  }
  const std::vector<uint8_t> msg = SignAttached(large);
  std::string content;
  EXPECT_EQ(Verify(msg, nullptr, &content), 0);
  EXPECT_TRUE(content == large);
}

// ---- two-phase signatures ----

class TwoPhase : public Sign {
 protected:
  std::vector<uint8_t> Start(const std::string& Data, int32_t Expect = 0) {
    std::vector<uint8_t> out(8192);
    int32_t size = 8192;
    EXPECT_EQ(E.ExportObject(65, Data.data(), static_cast<int32_t>(Data.size()), 0, out.data(), size), Expect);
    out.resize(Expect == 0 ? static_cast<size_t>(size) : 0);
    return out;
  }
  int32_t Finish(const std::vector<uint8_t>& Template, std::vector<uint8_t>& Out) {
    Out.assign(8192, 0);
    int32_t size = 8192;
    const int32_t r = E.ExportObject(66, Template.data(), static_cast<int32_t>(Template.size()), 0, Out.data(), size);
    Out.resize(r == 0 ? static_cast<size_t>(size) : 0);
    return r;
  }
  static bool HasNoSignatureOid(const std::vector<uint8_t>& M) {
    const std::string oid("\x06\x08\x2B\x06\x01\x05\x05\x07\x06\x02", 10);
    return Str(M).find(oid) != std::string::npos;
  }
};

TEST_F(TwoPhase, TemplateWithoutPrivateKeyThenTheRealSignature) {
  Set(7, "Signer");
  const std::string data = "two-phase document";
  const int before = Opens();
  const std::vector<uint8_t> tmpl = Start(data);
  ASSERT_FALSE(tmpl.empty());
  // The first phase opens no key container.
  EXPECT_EQ(Opens(), before);
  EXPECT_TRUE(HasNoSignatureOid(tmpl));
  std::vector<uint8_t> sig;
  ASSERT_EQ(Finish(tmpl, sig), 0);
  EXPECT_FALSE(HasNoSignatureOid(sig));
  EXPECT_EQ(Verify(sig, &data), 0);
  const std::string printed = Print(sig);
  EXPECT_TRUE(HasCertificate(printed)) << printed;
  EXPECT_NE(printed.find("(2.5.4.5)"), std::string::npos) << printed;
  // The signature belongs to the data it was started for.
  const std::string other = "another document";
  const std::string sigFile = Home.Write("o.p7s", Str(sig));
  EXPECT_NE(Shell("openssl cms -verify -binary -inform DER -in '" + sigFile + "' -content '" +
                  Home.Write("o.dat", other) + "' -CAfile '" + TestCAPem() + "' -out /dev/null 2>/dev/null"),
            0);
}

TEST_F(TwoPhase, SizesAndRefusals) {
  const std::string data = "refusals";
  int32_t size = 5;
  Set(7, "");
  EXPECT_EQ(E.ExportObject(65, data.data(), static_cast<int32_t>(data.size()), 0, nullptr, size), 29);
  Set(7, "Signer");
  EXPECT_EQ(E.ExportObject(65, data.data(), static_cast<int32_t>(data.size()), 0, nullptr, size), 0);
  EXPECT_EQ(size, 8192);
  size = 5;
  EXPECT_EQ(E.ExportObject(66, data.data(), static_cast<int32_t>(data.size()), 0, nullptr, size), 0);
  EXPECT_EQ(size, 8192);
  // A UID that is not the certificate's.
  Set(7, "Nobody");
  Start(data, 11);
  // A template too small for the template's message.
  Set(7, "Signer");
  std::vector<uint8_t> out(10);
  size = 10;
  EXPECT_EQ(E.ExportObject(65, data.data(), static_cast<int32_t>(data.size()), 0, out.data(), size), 5);
  EXPECT_GT(size, 10);
}

TEST_F(TwoPhase, RealSignatureOrOtherSignerAsTemplateAnswers105) {
  const std::string data = "not a template";
  // A message signed for real is no template.
  const std::vector<uint8_t> real = SignDetached(data);
  ASSERT_FALSE(real.empty());
  std::vector<uint8_t> sig;
  EXPECT_EQ(Finish(real, sig), 105);
  // A template made for another certificate is not completed with this key.
  PCCERT_CONTEXT other = MakeKeyCert("Other", "/CN=Other", "200");
  ASSERT_TRUE(other);
  Set(2, Home.Write("other.der", std::string(reinterpret_cast<const char*>(other->pbCertEncoded),
                                             other->cbCertEncoded)));
  Set(7, "Other");
  const std::vector<uint8_t> tmpl = Start(data);
  ASSERT_FALSE(tmpl.empty());
  Set(2, SelfDer);
  EXPECT_EQ(Finish(tmpl, sig), 105);
}

TEST_F(TwoPhase, PlaceholderOfAnotherLengthAnswers105) {
  Set(7, "Signer");
  const std::string data = "placeholder length";
  const std::vector<uint8_t> tmpl = Start(data);
  ASSERT_FALSE(tmpl.empty());
  // The same template with a placeholder one byte shorter than the hash.
  HCRYPTMSG msg = FCryptMsgOpenToDecode(w::ENCODING_TYPE, w::CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(msg);
  ASSERT_TRUE(FCryptMsgUpdate(msg, tmpl.data(), static_cast<DWORD>(tmpl.size()), 1));
  DWORD len = 0;
  ASSERT_TRUE(FCryptMsgGetParam(msg, w::CMSG_CMS_SIGNER_INFO_PARAM, 0, nullptr, &len));
  std::vector<uint64_t> block(len / 8 + 1);
  ASSERT_TRUE(FCryptMsgGetParam(msg, w::CMSG_CMS_SIGNER_INFO_PARAM, 0, block.data(), &len));
  auto* signer = reinterpret_cast<CMSG_CMS_SIGNER_INFO*>(block.data());
  ASSERT_EQ(signer->EncryptedHash.cbData, 20u);
  signer->EncryptedHash.cbData -= 1;
  DWORD index = 0;
  ASSERT_TRUE(FCryptMsgControl(msg, 0, w::CMSG_CTRL_DEL_SIGNER, &index));
  ASSERT_TRUE(FCryptMsgControl(msg, 0, w::CMSG_CTRL_ADD_CMS_SIGNER_INFO, signer));
  std::vector<uint8_t> shorter(8192);
  len = static_cast<DWORD>(shorter.size());
  ASSERT_TRUE(FCryptMsgGetParam(msg, w::CMSG_ENCODED_MESSAGE, 0, shorter.data(), &len));
  shorter.resize(len);
  FCryptMsgClose(msg);
  std::vector<uint8_t> sig;
  EXPECT_EQ(Finish(shorter, sig), 105);
  // The untouched template still completes.
  EXPECT_EQ(Finish(tmpl, sig), 0);
  EXPECT_EQ(Verify(sig, &data), 0);
}

// ---- provider type 25: the signer's subject in attached signatures ----

TEST_F(Sign, SubjectAttributeInAttachedSignaturesOfProviderType25) {
  TTestWrapper& wr = Wrapper();
  TPubKeyIdentifiers ident;
  E.InitPubKeyIdent(ident, true, 0);
  const std::string data = "subject attribute";
  // The key loads under the wrapper's own provider; the cached key then serves type 25.
  std::vector<uint8_t> buf(data.size() + 9216);
  std::memcpy(buf.data(), data.data(), data.size());
  int32_t size = static_cast<int32_t>(data.size());
  ASSERT_EQ(AddSignInPlace(wr, buf.data(), size, static_cast<int32_t>(buf.size()), ident, "1.3.14.3.2.26", 60, 5, false,
                           false, false, 0),
            0);
  buf.resize(static_cast<size_t>(size));
  // Without the certificate in the message, the subject can only come from the attribute.
  const std::string subjectHex = HexUpper(Cert->pCertInfo->Subject.pbData, Cert->pCertInfo->Subject.cbData);
  EXPECT_EQ(Print(buf).find("1.3.6.1.4.1.6801.2.8"), std::string::npos);
  EXPECT_EQ(HexUpper(buf.data(), buf.size()).find(subjectHex), std::string::npos);
  wr.SetProvider(u"", 25);
  buf.assign(data.size() + 9216, 0);
  std::memcpy(buf.data(), data.data(), data.size());
  size = static_cast<int32_t>(data.size());
  ASSERT_EQ(AddSignInPlace(wr, buf.data(), size, static_cast<int32_t>(buf.size()), ident, "1.3.14.3.2.26", 60, 5, false,
                           false, false, 0),
            0);
  buf.resize(static_cast<size_t>(size));
  std::string content;
  EXPECT_EQ(Verify(buf, nullptr, &content, "-certfile '" + SignerPem + "'"), 0);
  EXPECT_EQ(content, data);
  // The value is the subject exactly as the certificate encodes it.
  std::string parsed;
  ASSERT_EQ(Shell("openssl asn1parse -inform DER -in '" + Home.Write("s.p7s", Str(buf)) + "'", &parsed), 0);
  const size_t at = parsed.find("1.3.6.1.4.1.6801.2.8");
  ASSERT_NE(at, std::string::npos) << parsed;
  // The attribute's one value is the subject's DER, byte for byte.
  EXPECT_NE(HexUpper(buf.data(), buf.size()).find(subjectHex), std::string::npos);
  EXPECT_EQ(Opens(), 1);
  // Detached signatures of the same wrapper carry no such attribute.
  std::vector<uint8_t> sig(8192);
  size = 8192;
  ASSERT_EQ(SignBuffer(wr, data.data(), static_cast<int32_t>(data.size()), false, sig.data(), size, ident,
                       "1.3.14.3.2.26", 60, 5, "", true, false),
            0);
  sig.resize(static_cast<size_t>(size));
  EXPECT_EQ(Print(sig).find("1.3.6.1.4.1.6801.2.8"), std::string::npos);
  EXPECT_EQ(Verify(sig, &data), 0);
  wr.SetProvider(u"", 1);
}

TEST_F(Sign, OwnCertificateCheckedBeforeSigningWhenAsked) {
  const std::string data = "checked signer";
  Set(35, "Yes");
  // Without the CA among the trusted certificates the signer's chain does not hold.
  Set(3, Home / "no-ca");
  ASSERT_EQ(Shell("mkdir -p '" + (Home / "no-ca") + "'"), 0);
  std::vector<uint8_t> sig(8192);
  int32_t size = 0;
  const int32_t r = E.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, nullptr);
  EXPECT_EQ(r, 65);  // the chain ends in no trusted root
  // With it, the signature is made.
  Set(3, Home / "ca");
  ASSERT_EQ(Shell("mkdir -p '" + (Home / "ca") + "' && openssl x509 -in '" + TestCAPem() + "' -outform DER -out '" +
                  (Home / "ca/ca.cer") + "'"),
            0);
  const std::vector<uint8_t> ok = SignDetached(data);
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(Verify(ok, &data), 0);
}

// ---- the key cache across signatures ----

TEST_F(Sign, KeyCachedBetweenSignaturesOrOpenedEachTimeWithoutTimeOut) {
  const std::string data = "cache";
  SignDetached(data);
  SignAttached(data);
  EXPECT_EQ(Opens(), 1);
  Set(9, "0");
  SignDetached(data);
  SignDetached(data);
  EXPECT_EQ(Opens(), 3);
}

TEST_F(Sign, ConcurrentSignaturesShareOneKeyLoad) {
  const std::string a = "first thread", b = "second thread";
  std::vector<uint8_t> sigA, sigB;
  std::thread t1([&] { sigA = SignDetached(a); });
  std::thread t2([&] { sigB = SignAttached(b); });
  t1.join();
  t2.join();
  EXPECT_EQ(Opens(), 1);
  EXPECT_EQ(Verify(sigA, &a), 0);
  std::string content;
  EXPECT_EQ(Verify(sigB, nullptr, &content), 0);
  EXPECT_EQ(content, b);
}

// ---- the signed-data file ----

TEST_F(Sign, SaveSignedDataToFileWritesLengthDataAndSignature) {
  const std::string data = "data bytes";
  const std::string sig = "SIGNATURE";
  const std::string file = Home / "signed.bin";
  const String name = Utf8ToString(file);
  ASSERT_EQ(E.SaveSignedDataToFile(data.data(), static_cast<int32_t>(data.size()), sig.data(),
                                   static_cast<int32_t>(sig.size()), name.c_str()),
            0);
  EXPECT_EQ(Str(ReadBytes(file)), std::string("\x0A\x00\x00\x00", 4) + data + sig);
  ASSERT_EQ(E.SaveSignedDataToFile(data.data(), static_cast<int32_t>(data.size()), nullptr, 0, name.c_str()), 0);
  EXPECT_EQ(Str(ReadBytes(file)), std::string("\x0A\x00\x00\x00", 4) + data);
  // Bad arguments write nothing and answer 0.
  const std::string none = Home / "none.bin";
  const String noneName = Utf8ToString(none);
  EXPECT_EQ(E.SaveSignedDataToFile(data.data(), 0, sig.data(), 9, noneName.c_str()), 0);
  EXPECT_EQ(E.SaveSignedDataToFile(nullptr, 5, sig.data(), 9, noneName.c_str()), 0);
  EXPECT_EQ(E.SaveSignedDataToFile(data.data(), 5, sig.data(), -1, noneName.c_str()), 0);
  EXPECT_FALSE(std::ifstream(none).good());
  // A folder that cannot be written to.
  const String bad = Utf8ToString(Home / "no/such/folder/x.bin");
  EXPECT_EQ(E.SaveSignedDataToFile(data.data(), 5, sig.data(), 9, bad.c_str()), 6);
}

}  // namespace
}  // namespace korvel::test

// Per algorithm, keys made from the workers' templates through the module and everything
// made with them checked by the openssl command line: raw signatures (pkeyutl -verify),
// requests (req -verify) with their subject and extensions, CMS signatures (cms -verify)
// and the certificate text against its certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

// The PIN the tool gives the token it creates in SetUp, used for every login.
const char* kPin = "12345678";

// One row per algorithm; Gost selects the openssl GOST engine, the CKA_VALUE size check, the
// bare-digest signing and the public key check in the certificate text.
struct TAlgorithm {
  const char* Name;
  int Worker;  // index of the workers' templates
  bool Gost;
  CK_MECHANISM_TYPE Digest;
  // When empty, the digest mechanism is passed with no parameter; otherwise these bytes are its
  // parameter.
  std::string DigestParam;
  const char* OpensslDigest;  // for openssl dgst
  CK_MECHANISM_TYPE Sign;
  // Checked only when Gost is true; the Rsa512 row carries 0 and skips the check.
  size_t ValueSize;        // CKA_VALUE of a GOST public key
  const char* CmsDigestOid;  // digest of the CMS signature
};

const TAlgorithm kAlgorithms[] = {
    {"Gost2001", 0, true, CKM_GOSTR3411, "", "-md_gost94", CKM_GOSTR3410, 64, "1.2.643.2.2.9"},
    {"Gost2012_256", 1, true, CKM_GOSTR3411_12_256, std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x02\x02", 10),
     "-md_gost12_256", CKM_GOSTR3410, 64, "1.2.643.7.1.1.2.2"},
    {"Gost2012_512", 2, true, CKM_GOSTR3411_12_512, std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x02\x03", 10),
     "-md_gost12_512", CKM_GOSTR3410_512, 128, "1.2.643.7.1.1.2.3"},
    {"Rsa512", 3, false, CKM_SHA_1, "", "-sha1", CKM_RSA_PKCS, 0, "2.16.840.1.101.3.4.2.1"},
};

// Lets gtest print a parameter by its name rather than as raw bytes.
void PrintTo(const TAlgorithm& a, std::ostream* os) { *os << a.Name; }

class AlgorithmTest : public ::testing::TestWithParam<TAlgorithm> {
 protected:
  // Each test creates a fresh token in slot 1, loads the module, initialises it with OS locking
  // and logs in; every helper below uses F and S.
  void SetUp() override {
    FHome.Tool({"create", "--slot", "1", "--pin", kPin});
    M = &LoadModule(ModulePath("rtpkcs11ecp"));
    F = M->F;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(F->C_Initialize(&args), CKR_OK);
    S = OpenSession(F, 1);
    ASSERT_EQ(Login(F, S, kPin), CKR_OK);
  }
  void TearDown() override { F->C_Finalize(nullptr); }

  // openssl with the GOST engine where the algorithm needs it; fails the test on an error.
  std::string Openssl(std::vector<std::string> args, int expected = 0) {
    // The engine options go after the subcommand: {"req", "-verify"} becomes "openssl req -engine
    // gost -verify", so args[1] in the message is the subcommand.
    if (GetParam().Gost) args.insert(args.begin() + 1, {"-engine", "gost"});
    args.insert(args.begin(), "openssl");
    TRun r = RunProgram(args);
    // expected lets a caller require a failure, as the altered-input check does with status 1; the
    // output is returned either way.
    EXPECT_EQ(r.Status, expected) << args[1] << ": " << r.Output;
    return r.Output;
  }
  // Every file lives in the token home's directory, which belongs to this test.
  std::string File(const std::string& name) const { return FHome.Dir() / name; }

  void Generate(CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
    // Both keys take their names from "key one"; the test later checks the private key's label and
    // gives the certificate the same CKA_ID.
    TKeyTemplates k = WorkerTemplates(GetParam().Worker, "key one");
    CK_MECHANISM m{k.Mechanism, nullptr, 0};
    ASSERT_EQ(F->C_GenerateKeyPair(S, &m, k.Public.data(), k.Public.size(), k.Private.data(), k.Private.size(), &pub,
                                   &priv),
              CKR_OK);
  }

  // The first C_Digest with a null output only reports the length in n and leaves the operation
  // open; the second fills out, and resize trims to the length it reports.
  std::string Digest(const std::string& data) {
    std::string param = GetParam().DigestParam;
    CK_MECHANISM m{GetParam().Digest, param.empty() ? nullptr : param.data(), param.size()};
    EXPECT_EQ(F->C_DigestInit(S, &m), CKR_OK);
    CK_ULONG n = 0;
    // Copied because the calls take a non-const byte pointer.
    std::string in = data;
    EXPECT_EQ(F->C_Digest(S, reinterpret_cast<CK_BYTE_PTR>(in.data()), in.size(), nullptr, &n), CKR_OK);
    std::string out(n, '\0');
    EXPECT_EQ(F->C_Digest(S, reinterpret_cast<CK_BYTE_PTR>(in.data()), in.size(), reinterpret_cast<CK_BYTE_PTR>(out.data()), &n),
              CKR_OK);
    out.resize(n);
    return out;
  }

  // Same pattern as Digest: the length query leaves the sign operation active and the second call
  // finishes it.
  std::string SignRaw(CK_OBJECT_HANDLE priv, const std::string& input) {
    CK_MECHANISM m{GetParam().Sign, nullptr, 0};
    EXPECT_EQ(F->C_SignInit(S, &m, priv), CKR_OK);
    std::string in = input;
    CK_ULONG n = 0;
    EXPECT_EQ(F->C_Sign(S, reinterpret_cast<CK_BYTE_PTR>(in.data()), in.size(), nullptr, &n), CKR_OK);
    std::string sig(n, '\0');
    EXPECT_EQ(F->C_Sign(S, reinterpret_cast<CK_BYTE_PTR>(in.data()), in.size(), reinterpret_cast<CK_BYTE_PTR>(sig.data()), &n),
              CKR_OK);
    sig.resize(n);
    return sig;
  }

  template <class Fn>
  Fn Ext(const char* name) {
    auto f = reinterpret_cast<Fn>(M->Sym(name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  // Copies a buffer the module allocated and hands it straight back through C_EX_FreeBuffer, so
  // each extension result is freed once, right after it is read.
  std::string TakeBuffer(CK_BYTE_PTR p, CK_ULONG n) {
    std::string s(reinterpret_cast<char*>(p), n);
    EXPECT_EQ(Ext<CK_C_EX_FreeBuffer>("C_EX_FreeBuffer")(p), CKR_OK);
    return s;
  }

  TTokenHome FHome;
  TModule* M = nullptr;
  CK_FUNCTION_LIST* F = nullptr;
  CK_SESSION_HANDLE S = 0;
};

TEST_P(AlgorithmTest, KeysSignaturesRequestsAndCmsCheckedByOpenssl) {
  const TAlgorithm& A = GetParam();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  Generate(pub, priv);
  // Kept for the certificate text check further down.
  std::string value = Attribute(F, S, pub, CKA_VALUE);
  if (A.Gost) {
    EXPECT_EQ(value.size(), A.ValueSize);
  }
  // CK_BBOOL attributes come back as one byte: 1 for true, 0 for false.
  EXPECT_EQ(Attribute(F, S, priv, CKA_SENSITIVE), std::string(1, '\1'));
  EXPECT_EQ(Attribute(F, S, priv, CKA_EXTRACTABLE), std::string(1, '\0'));
  EXPECT_EQ(Attribute(F, S, priv, CKA_LABEL), "key one Private key");

  // Request with subject and extensions, verified and read back.
  std::vector<std::string> subject{"2.5.4.3", "Тестовый Пользователь", "2.5.4.6", "RU", "1.2.840.113549.1.9.1",
                                   "user@example.org"};
  // Name and value pairs; the last extension is raw DER marked critical, and the tool string
  // carries backslash-quote pairs that must reach the request as written.
  std::vector<std::string> exts{"keyUsage", "digitalSignature,keyEncipherment", "extendedKeyUsage",
                                "clientAuth,emailProtection", "1.2.643.100.111",
                                "ASN1:UTF8String:СКЗИ \\\"Рутокен ЭЦП 2.0\\\"", "1.2.3.4.5", "critical,DER:04:02:AB:CD"};
  // C_EX_CreateCSR gets flat pointer arrays into subject and exts, which stay alive until the call
  // returns.
  std::vector<CK_CHAR_PTR> dn, ex;
  for (auto& t : subject) dn.push_back(reinterpret_cast<CK_CHAR_PTR>(t.data()));
  for (auto& t : exts) ex.push_back(reinterpret_cast<CK_CHAR_PTR>(t.data()));
  CK_BYTE_PTR csr = nullptr;
  CK_ULONG csrLen = 0;
  ASSERT_EQ(Ext<CK_C_EX_CreateCSR>("C_EX_CreateCSR")(S, pub, dn.data(), dn.size(), &csr, &csrLen, priv, nullptr, 0,
                                                      ex.data(), ex.size()),
            CKR_OK);
  WriteFile(File("req.der"), TakeBuffer(csr, csrLen));
  std::string req = Openssl({"req", "-verify", "-in", File("req.der"), "-inform", "DER", "-noout", "-text", "-nameopt",
                             "utf8,sep_comma_plus"});
  EXPECT_NE(req.find("verify OK"), std::string::npos) << req;
  EXPECT_NE(req.find("CN=Тестовый Пользователь"), std::string::npos) << req;
  EXPECT_NE(req.find("C=RU"), std::string::npos);
  EXPECT_NE(req.find("emailAddress=user@example.org"), std::string::npos);
  EXPECT_NE(req.find("Digital Signature, Key Encipherment"), std::string::npos);
  EXPECT_NE(req.find("TLS Web Client Authentication, E-mail Protection"), std::string::npos);
  EXPECT_NE(req.find("Signing Tool of Subject"), std::string::npos);
  // openssl prints that UTF8String byte by byte; the request holds it as given.
  std::string tool = "СКЗИ \\\"Рутокен ЭЦП 2.0\\\"";
  // Searches the raw DER for tag 0x0C, a one-byte length and the bytes; the string is 38 bytes in
  // UTF-8, short enough for a one-byte length.
  EXPECT_NE(ReadFile(File("req.der")).find(std::string("\x0C") + static_cast<char>(tool.size()) + tool), std::string::npos);
  EXPECT_NE(req.find("1.2.3.4.5: critical"), std::string::npos) << req;
  // The public key and a PEM copy of the request serve the raw signature check and the authority
  // below.
  Openssl({"req", "-in", File("req.der"), "-inform", "DER", "-pubkey", "-noout", "-out", File("pub.pem")});
  Openssl({"req", "-in", File("req.der"), "-inform", "DER", "-out", File("req.pem")});

  // Digest on the token equals openssl's; raw signature over it verifies.
  std::string data = "Платёжное поручение № 17 на сумму 100.00";
  WriteFile(File("data.bin"), data);
  std::string digest = Digest(data);
  // dgst -r prints the hex digest in lower case before the file name; upper-casing the whole
  // output lets Hex(digest) be found in it.
  std::string dgst = Openssl({"dgst", A.OpensslDigest, "-r", File("data.bin")});
  std::string upper = dgst;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_NE(upper.find(Hex(digest)), std::string::npos) << dgst;
  std::string toSign = digest;
  // CKM_RSA_PKCS signs its input as given, so for RSA a fixed 15-byte prefix is put before the
  // digest; GOST signs the bare digest.
  if (!A.Gost) toSign = std::string("\x30\x21\x30\x09\x06\x05\x2B\x0E\x03\x02\x1A\x05\x00\x04\x14", 15) + digest;
  WriteFile(File("tbs.bin"), toSign);
  WriteFile(File("raw.sig"), SignRaw(priv, toSign));
  std::string pk = Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", File("pub.pem"), "-in", File("tbs.bin"), "-sigfile",
                            File("raw.sig")});
  EXPECT_NE(pk.find("Signature Verified Successfully"), std::string::npos) << pk;
  // A changed input does not verify.
  WriteFile(File("tbs.bin"), toSign.substr(0, toSign.size() - 1) + "\x01");
  Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", File("pub.pem"), "-in", File("tbs.bin"), "-sigfile", File("raw.sig")}, 1);

  // A certificate for the key from an outside authority, put on the token as the workers do.
  TRun ca = RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", File("ca.key"), "-out",
                 File("ca.pem"), "-subj", "/CN=Test CA", "-days", "3"});
  ASSERT_EQ(ca.Status, 0) << ca.Output;
  // The serial set here is what the certificate text must show as 0A:1B:2C.
  Openssl({"x509", "-req", "-in", File("req.pem"), "-CA", File("ca.pem"), "-CAkey", File("ca.key"), "-set_serial",
           "0x0A1B2C", "-days", "2", "-outform", "DER", "-out", File("cert.der")});
  std::string der = ReadFile(File("cert.der")), id = "key one", label = "CERTLABEL";
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE ct = CKC_X_509;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // Seven attributes, the count passed to C_CreateObject; CKA_ID "key one" ties the certificate to
  // the key pair made above.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}, {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &no, 1}, {CKA_VALUE, der.data(), der.size()},
                      {CKA_CERTIFICATE_TYPE, &ct, sizeof ct}, {CKA_LABEL, label.data(), label.size()}};
  CK_OBJECT_HANDLE cert = 0;
  ASSERT_EQ(F->C_CreateObject(S, t, 7, &cert), CKR_OK);

  // The certificate text: serial as colon-separated pairs, GOST public key big-endian.
  CK_CHAR_PTR info = nullptr;
  CK_ULONG infoLen = 0;
  ASSERT_EQ(Ext<CK_C_EX_GetCertificateInfoText>("C_EX_GetCertificateInfoText")(S, cert, &info, &infoLen), CKR_OK);
  // The reported length leaves out the terminator, and the text holds no zero byte before it.
  ASSERT_EQ(std::strlen(reinterpret_cast<char*>(info)), infoLen);
  std::string text = TakeBuffer(info, infoLen);
  EXPECT_NE(text.find("Serial Number: 0A:1B:2C\n"), std::string::npos) << text;
  size_t pk_at = text.find("Public key:\nX: ");
  EXPECT_EQ(pk_at != std::string::npos, A.Gost) << text;
  if (A.Gost && pk_at != std::string::npos) {
    // 15 is the length of "Public key:\nX: ", so xs is X's first hex digit; Y's digits start 3
    // characters after "Y: " on the next line.
    size_t xs = pk_at + 15, xe = text.find('\n', xs);
    size_t ys = text.find("Y: ", xe) + 3, ye = text.find('\n', ys);
    std::string x = text.substr(xs, xe - xs), y = text.substr(ys, ye - ys);
    // Y then X as big-endian hex, reversed as a whole: X little-endian, then Y little-endian.
    std::string be = Hex(std::string(value.rbegin(), value.rend()));
    EXPECT_EQ(y + x, be);
  }

  // CMS: detached and attached, with signed attributes and the signer certificate.
  auto pkcs7 = Ext<CK_C_EX_PKCS7Sign>("C_EX_PKCS7Sign");
  // Three runs: detached, detached with PKCS7_HARDWARE_HASH, and attached (0); each run adds
  // PKCS7_CHECK_CERT_VALIDITY.
  for (CK_ULONG flags : {PKCS7_DETACHED_SIGNATURE, PKCS7_DETACHED_SIGNATURE | PKCS7_HARDWARE_HASH, 0UL}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    CK_BYTE_PTR sig = nullptr;
    CK_ULONG sigLen = 0;
    ASSERT_EQ(pkcs7(S, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), cert, &sig, &sigLen, priv, nullptr, 0,
                    flags | PKCS7_CHECK_CERT_VALIDITY),
              CKR_OK);
    WriteFile(File("sig.der"), TakeBuffer(sig, sigLen));
    // -auth_level 0 removes openssl's minimum security level, so a weak signer key such as the
    // Rsa512 row's is not refused for its strength.
    std::vector<std::string> verify{"cms", "-verify", "-binary", "-inform", "DER", "-in", File("sig.der"), "-CAfile",
                                    File("ca.pem"), "-auth_level", "0", "-out", File("content.out")};
    // Only a detached signature needs the content on the command line; either way content.out must
    // equal the data.
    if (flags & PKCS7_DETACHED_SIGNATURE) verify.insert(verify.end(), {"-content", File("data.bin")});
    std::string v = Openssl(verify);
    EXPECT_NE(v.find("Verification successful"), std::string::npos) << v;
    EXPECT_EQ(ReadFile(File("content.out")), data);
    std::string dump = Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", File("sig.der")});
    EXPECT_NE(dump.find("signedAttrs"), std::string::npos);
    EXPECT_NE(dump.find("messageDigest"), std::string::npos);
    // The printed CMS shows the row's digest OID in parentheses.
    EXPECT_NE(dump.find(std::string("(") + A.CmsDigestOid + ")"), std::string::npos) << "digest by key";
    EXPECT_NE(dump.find("Test CA"), std::string::npos);  // the signer certificate is inside
    // eContent is absent exactly when the detached flag is set.
    EXPECT_EQ(dump.find("eContent: <ABSENT>") != std::string::npos, (flags & PKCS7_DETACHED_SIGNATURE) != 0);
  }
}

// Instances are named by each row's Name, e.g. ending in /Gost2001.
INSTANTIATE_TEST_SUITE_P(Algorithms, AlgorithmTest, ::testing::ValuesIn(kAlgorithms),
                         [](const ::testing::TestParamInfo<TAlgorithm>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace korvel::test

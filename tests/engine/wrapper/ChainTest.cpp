// Chains and CRLs: the trust status table, verification of the PKI's certificates in
// chosen store setups and flags, CRLs as DER, base64 and PEM through buffers and files,
// the CRL folder and the engine's CRL operations.
#include <sys/stat.h>

#include "engine/wrapper/capi2_h.h"
#include "TrustTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

using Chain = TrustTest;

// Probe exists only to lift TrustStatusToCode into a public using-declaration, so the status table
// can call it statically through the derived name.
struct Probe : TCryptoAPI20_DLL {
  using TCryptoAPI20_DLL::TrustStatusToCode;
};

// Runs ls through Shell and turns each newline into a space, so every name ends with one space,
// e.g. "crl1.crl crl2.crl "; stderr is dropped, so an empty or missing folder yields "".
std::string List(const std::string& dir) {
  std::string out;
  Shell("ls '" + dir + "' 2>/dev/null | tr '\\n' ' '", &out);
  return out;
}

// True whenever stat succeeds, for a file or a folder alike; the include tests use it to see
// whether a source file was moved or left.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Per the rows, 0x40 and 0x1000000 add nothing (0x41 still gives 49). 0x1 wins over 0x200: 0x201
// gives 49 while 0x200 alone gives 7. 0x10000 with 0x20 or with 0x1 gives 65.
TEST(ChainStatus, TrustStatusToCode) {
  struct Case {
    uint32_t Status;
    int32_t Code;
  } cases[] = {
      {0, 0},          {0x40, 0},        {0x1000000, 0},  {0x1000040, 0},  {0x1, 49},   {0x41, 49},
      {0x2, 50},       {0x5, 51},        {0x8, 52},       {0x10, 53},      {0x20, 54},  {0x28, 54},
      {0x84, 56},      {0x10020, 65},    {0x10001, 65},   {0x200, 7},      {0x240, 7},  {0x201, 49},
      {0x1000200, 7},  {0x1000004, 51},
  };
  // The status is streamed in hex so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(Probe::TrustStatusToCode(c.Status), c.Code) << std::hex << c.Status;
}

// Each row lists the certificates for the CA folder (parameter 3) and the AB folder (parameter 4),
// the CRL files, and the parameter 23 value. Then it verifies one certificate with the given
// flags. For example, root and inter only in the AB folder give 54 with flags 0 but 0 with flags
// 1, and root alone in the CA folder gives 65 under either flag.
TEST_F(Chain, VerificationTable) {
  struct Case {
    std::vector<std::string> Ca, Ab, Crl;
    std::string CrlParam;
    const char* Cert;
    int32_t Flags;
    int32_t Code;
  } cases[] = {
      {{"root", "inter"}, {}, {}, "", "linda", 0, 0},
      {{"root", "inter"}, {}, {}, "", "expired", 0, 49},
      {{"root", "inter"}, {}, {"crl1.pem"}, "CRL", "revoked", 0, 51},
      {{"root", "inter"}, {}, {"crl1.der"}, "CRL", "revexp", 0, 51},
      {{"root", "inter"}, {}, {"crl1.der"}, "CRL", "linda", 0, 0},
      {{"root", "inter"}, {}, {}, "", "tampered", 0, 52},
      {{}, {"root", "inter"}, {}, "", "linda", 0, 54},
      {{}, {"root", "inter"}, {}, "", "linda", 1, 0},
      {{"root"}, {}, {}, "", "linda", 0, 65},
      {{"root"}, {}, {}, "", "linda", 1, 65},
      {{"root", "inter"}, {}, {}, "CHAIN_CHECK", "linda", 0, 0},
      {{"root", "inter"}, {}, {}, "CHAIN_CHECK", "linda", 6, 104},
      {{"root", "inter"}, {}, {}, "CHAIN_CHECK", "linda", 2, 0},
      // Files ending in "crl" without a dot count as CRLs too.
      {{"root", "inter"}, {}, {"crl1.b64"}, "CRL", "revoked", 0, 51},
  };
  // n feeds the per-row tag, so row 0 uses folders r0ca, r0ab and r0crl.
  int n = 0;
  for (const auto& c : cases) {
    // A folder set of its own per row, so that every row gets a wrapper of its own.
    const std::string tag = "r" + std::to_string(n++);
    const std::string ca = Home / (tag + "ca"), ab = Home / (tag + "ab"), crl = Home / (tag + "crl");
    for (const auto& d : {ca, ab, crl}) mkdir(d.c_str(), 0700);
    for (const auto& f : c.Ca) Put(f + ".der", ca, f + ".cer");
    for (const auto& f : c.Ab) Put(f + ".der", ab, f + ".cer");
    // A file whose last three characters are "b64" is stored as "listcrl"; any other CRL file is
    // stored as crl1.crl.
    for (const auto& f : c.Crl) Put(f, crl, f.substr(f.size() - 3) == "b64" ? "listcrl" : "crl1.crl");
    Param(3, ca);
    Param(4, ab);
    // Only rows marked "CRL" pass their folder; the others pass their literal value ("" or
    // "CHAIN_CHECK") unchanged.
    Param(23, c.CrlParam == "CRL" ? crl : c.CrlParam);
    EXPECT_EQ(VerifyFile(c.Cert + std::string(".der"), c.Flags), c.Code)
        << c.Cert << " flags " << c.Flags << " crl " << c.CrlParam << " row " << tag;
  }
}

// crl1 alone leaves late.der valid but revokes revoked.der. Importing crl2 must revoke late.der at
// the next verification, with no reload in between.
TEST_F(Chain, IncludedCrlRevokesAtTheNextVerification) {
  Put("root.der", CaDir, "root.cer");
  Put("inter.der", CaDir, "inter.cer");
  Put("crl1.der", CrlDir, "crl1.crl");
  Param(23, CrlDir);
  EXPECT_EQ(VerifyFile("late.der", 0), 0);
  EXPECT_EQ(VerifyFile("revoked.der", 0), 51);
  const Bytes crl2 = ReadBytes(PkiFile("crl2.pem"));
  // Import 9 writes the CRL into the CRL folder, as the listing after it shows.
  EXPECT_EQ(E->Import(9, 0, crl2.data(), static_cast<int32_t>(crl2.size())), 0);
  EXPECT_EQ(VerifyFile("late.der", 0), 51);
  EXPECT_EQ(List(CrlDir), "crl1.crl crl2.crl ");
  // The older CRL after the newer one: accepted, and the newer one stays.
  const Bytes crl1 = ReadBytes(PkiFile("crl1.der"));
  // Import 23 keeps the folder unchanged, so the listing stays at two files.
  EXPECT_EQ(E->Import(23, 0, crl1.data(), static_cast<int32_t>(crl1.size())), 0);
  EXPECT_EQ(VerifyFile("late.der", 0), 51);
  EXPECT_EQ(List(CrlDir), "crl1.crl crl2.crl ");
}

// Each of the three encodings must load both from memory and from a path, and the buffer form must
// show the two revoked entries.
TEST_F(Chain, CrlFormsThroughBufferAndFile) {
  for (const char* f : {"crl1.der", "crl1.pem", "crl1.b64"}) {
    const Bytes b = ReadBytes(PkiFile(f));
    PCCRL_CONTEXT crl = nullptr;
    EXPECT_EQ(TCryptoAPI20_DLL::CreateCRLContextByBuffer(b.data(), static_cast<int32_t>(b.size()), crl), 0) << f;
    ASSERT_NE(crl, nullptr) << f;
    EXPECT_EQ(crl->pCrlInfo->cCRLEntry, 2u) << f;
    // The context is freed before crl is reused by the file load.
    FCertFreeCRLContext(crl);
    EXPECT_EQ(TCryptoAPI20_DLL::CreateCRLContextByFile(Utf8ToString(PkiFile(f)), crl), 0) << f;
    ASSERT_NE(crl, nullptr) << f;
    FCertFreeCRLContext(crl);
  }
  PCCRL_CONTEXT crl = nullptr;
  // An undecodable buffer gives 40 and a missing file gives 15, two distinct codes.
  EXPECT_EQ(TCryptoAPI20_DLL::CreateCRLContextByBuffer("garbage!", 8, crl), 40);
  EXPECT_EQ(TCryptoAPI20_DLL::CreateCRLContextByFile(Utf8ToString(Home / "none.crl"), crl), 15);
  // The issuer of a CRL file, with its size query.
  int32_t size = 0;
  // A null buffer only reports the needed size. A buffer one byte short then gives 5 and writes
  // the needed size back into small; the full size gives 0.
  ASSERT_EQ(TCryptoAPI20_DLL::FGetCRLIssuer(Utf8ToString(PkiFile("crl1.pem")), nullptr, size), 0);
  ASSERT_GT(size, 10);
  std::vector<uint8_t> issuer(static_cast<size_t>(size));
  int32_t small = size - 1;
  EXPECT_EQ(TCryptoAPI20_DLL::FGetCRLIssuer(Utf8ToString(PkiFile("crl1.pem")), issuer.data(), small), 5);
  EXPECT_EQ(small, size);
  EXPECT_EQ(TCryptoAPI20_DLL::FGetCRLIssuer(Utf8ToString(PkiFile("crl1.pem")), issuer.data(), size), 0);
  PCCERT_CONTEXT inter = nullptr;
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("inter.der")), inter), 0);
  // The issuer bytes must equal inter's encoded subject, so crl1 is issued by inter.
  EXPECT_EQ(Bytes(issuer.begin(), issuer.end()),
            Bytes(inter->pCertInfo->Subject.pbData, inter->pCertInfo->Subject.pbData + inter->pCertInfo->Subject.cbData));
  FCertFreeCertificateContext(inter);
}

TEST_F(Chain, CrlBuffersIntoTheFolder) {
  Put("root.der", CaDir, "root.cer");
  Put("inter.der", CaDir, "inter.cer");
  Param(23, CrlDir);
  const char junk[] = "-----BEGIN X509 CRL-----\r\nnot base64 at all\r\n-----END X509 CRL-----\r\n";
  // Garbage inside valid PEM armour fails with 40 and leaves the folder empty.
  EXPECT_EQ(E->Import(9, 0, junk, sizeof junk - 1), 40);
  EXPECT_EQ(List(CrlDir), "");
  // A null pointer and a zero length are both refused with 23, before any decoding.
  EXPECT_EQ(E->Import(9, 0, nullptr, 5), 23);
  EXPECT_EQ(E->Import(9, 0, junk, 0), 23);
  const Bytes b64 = ReadBytes(PkiFile("crl1.b64"));
  EXPECT_EQ(E->Import(9, 0, b64.data(), static_cast<int32_t>(b64.size())), 0);
  EXPECT_EQ(List(CrlDir), "crl1.crl ");
  // The base64 input is stored byte for byte, not converted to DER.
  EXPECT_EQ(ReadFile(CrlDir + "/crl1.crl"), ReadFile(PkiFile("crl1.b64")));
  EXPECT_EQ(VerifyFile("revoked.der", 0), 51);
  // The cache-only form writes nothing.
  const Bytes der = ReadBytes(PkiFile("crl2.der"));
  EXPECT_EQ(E->Import(23, 0, der.data(), static_cast<int32_t>(der.size())), 0);
  EXPECT_EQ(List(CrlDir), "crl1.crl ");
  EXPECT_EQ(E->Import(23, 0, junk, sizeof junk - 1), 40);
  // A folder that is missing while folder checking is on.
  Param(23, Home / "nowhere");
  // With a folder parameter that names no folder, Import 9 gives 39.
  EXPECT_EQ(E->Import(9, 0, der.data(), static_cast<int32_t>(der.size())), 39);
}

TEST_F(Chain, IncludeCrlMovesTheFileIntoTheFolder) {
  Put("root.der", CaDir, "root.cer");
  Put("inter.der", CaDir, "inter.cer");
  Param(23, CrlDir);
  // The source names a.crl and b.crl do not survive: they arrive in the folder as crl1.crl and
  // crl2.crl.
  const std::string a = Put("crl1.pem", Home.Path(), "a.crl");
  const std::string b = Put("crl2.der", Home.Path(), "b.crl");
  EXPECT_EQ(E->IncludeCRL(Utf8ToString(a).c_str()), 0);
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(List(CrlDir), "crl1.crl ");
  EXPECT_EQ(E->IncludeCRL(Utf8ToString(b).c_str()), 0);
  EXPECT_FALSE(Exists(b));
  EXPECT_EQ(List(CrlDir), "crl1.crl crl2.crl ");
  EXPECT_EQ(ReadFile(CrlDir + "/crl2.crl"), ReadFile(PkiFile("crl2.der")));
  EXPECT_EQ(VerifyFile("late.der", 0), 51);
  // An undecodable file stays where it is and never enters the folder.
  const std::string junk = Home.Write("junk.crl", "no CRL here");
  EXPECT_EQ(E->IncludeCRL(Utf8ToString(junk).c_str()), 40);
  EXPECT_TRUE(Exists(junk));
  EXPECT_EQ(List(CrlDir), "crl1.crl crl2.crl ");
  // A missing path and a null path both give 38.
  EXPECT_EQ(E->IncludeCRL(Utf8ToString(Home / "missing.crl").c_str()), 38);
  EXPECT_EQ(E->IncludeCRL(nullptr), 38);
  const std::string c = Put("crl1.der", Home.Path(), "c.crl");
  Param(23, Home / "nowhere");
  // A missing folder gives 39, and the source file is left in place.
  EXPECT_EQ(E->IncludeCRL(Utf8ToString(c).c_str()), 39);
  EXPECT_TRUE(Exists(c));
  // Without a CRL folder the file is read where it is.
  Param(23, "CHAIN_CHECK");
  EXPECT_EQ(E->IncludeCRL(Utf8ToString(c).c_str()), 0);
  EXPECT_TRUE(Exists(c));
}

TEST_F(Chain, SingleCertificateAndSameCertificateChecks) {
  Put("root.der", CaDir, "root.cer");
  Put("inter.der", AbDir, "inter.cer");
  TCryptoAPI20_DLL* w = Wrapper();
  const TPubKeyIdentifiers p = Ident();
  // The lock is held until the end of the test. It is a recursive mutex, so the same thread can
  // lock it again.
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  ASSERT_EQ(w->InitPublicKeyObjects(p, false), 0);
  PCCERT_CONTEXT linda = nullptr, lin = nullptr, linda2 = nullptr;
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("linda.der")), linda), 0);
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("linda.pem")), linda2), 0);
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("lin.der")), lin), 0);
  // The engine that trusts the system roots: the CA folder's root went there, the old
  // root did not.
  PCCERT_CONTEXT old = nullptr;
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("oldroot.der")), old), 0);
  EXPECT_EQ(w->VerifySingleCertInLocalStore(linda, false), 0);
  // The old root is outside the trusted roots: 54 with the second argument false, 49 with it true.
  EXPECT_EQ(w->VerifySingleCertInLocalStore(old, false), 54);
  EXPECT_EQ(w->VerifySingleCertInLocalStore(old, true), 49);
  FCertFreeCertificateContext(old);
  // The same certificate in DER and in PEM counts as the same (0); a different certificate gives
  // 7.
  EXPECT_EQ(w->VerifyIfSameCert(linda, linda2, p), 0);
  EXPECT_EQ(w->VerifyIfSameCert(linda, lin, p), 7);
  TPubKeyIdentifiers off = p;
  off.aVerifyCert = false;
  PCCERT_CONTEXT expired = nullptr;
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("expired.der")), expired), 0);
  // With aVerifyCert cleared the expired certificate passes unchecked, while the locked variant
  // with p checks it and gives 49.
  EXPECT_EQ(w->VerifyCertIfNeeded(expired, off), 0);
  EXPECT_EQ(w->VerifyCertIfNeededLocked(expired, p), 49);
  EXPECT_EQ(w->CheckCertFullChain(linda, w->IssuerCertificateStore()), 0);
  // The root store alone cannot build linda's chain and gives 65, matching the table row with only
  // root in the CA folder.
  EXPECT_EQ(w->CheckCertFullChain(linda, w->RootStore()), 65);
  // old was already freed above, so only the four remaining contexts are released here.
  for (PCCERT_CONTEXT c : {linda, linda2, lin, expired}) FCertFreeCertificateContext(c);
}

}  // namespace
}  // namespace korvel::test

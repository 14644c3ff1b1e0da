// The makers' extension functions per build, their buffers, the softhsm2-backed token's
// extensions, pkcs11-tool as an outside client and the check of calls that overlap without
// OS locking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

// One module build to check: the file stem given to ModulePath, the symbols its export table must
// define, and the ones that must be absent, so each maker's extensions stay out of the other
// builds.
struct TBuild {
  const char* Name;
  std::vector<std::string> Present, Absent;
};

// Standard PKCS#11 entry points that every build listed below has to export; the maker lists are
// appended to or excluded from this one per build.
const std::vector<std::string> kStandard = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetSlotList", "C_GetSlotInfo", "C_GetTokenInfo", "C_OpenSession",
    "C_CloseSession", "C_Login", "C_Logout", "C_GenerateKeyPair", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_CreateObject", "C_DestroyObject", "C_GetMechanismInfo", "C_GetMechanismList",
    "C_GetSessionInfo", "C_GetAttributeValue", "C_DigestInit", "C_Digest", "C_SignInit", "C_Sign", "C_GetFunctionList"};
const std::vector<std::string> kRutoken = {"C_EX_CreateCSR", "C_EX_FreeBuffer", "C_EX_GetCertificateInfoText",
                                           "C_EX_PKCS7Sign", "C_EX_GetTokenInfoExtended"};
const std::vector<std::string> kJaCarta = {"createCSR", "freeBuffer", "getCertificateInfo", "pkcs7Sign",
                                           "useHardwareHash"};

// Takes the first list by value so the caller's constant stays untouched, and returns the
// concatenation, e.g. kStandard followed by the five Rutoken names.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TokenBuildsTest, ExportNamesPerBuildAndVersionedFiles) {
  const TBuild builds[] = {
      {"rtpkcs11ecp", Join(kStandard, kRutoken), kJaCarta},
      {"jcPKCS11", Join(kStandard, kJaCarta), kRutoken},
      {"eTPKCS11", kStandard, Join(kRutoken, kJaCarta)},
  };
  for (const TBuild& b : builds) {
    SCOPED_TRACE(b.Name);
    std::string path = ModulePath(b.Name);
    // --defined-only leaves out symbols the module only imports, so a name found here is one the
    // module itself provides.
    TRun nm = RunProgram({"nm", "-D", "--defined-only", path});
    ASSERT_EQ(nm.Status, 0) << nm.Output;
    // nm prints each defined text symbol as "address T name" on its own line; requiring the space
    // before and the newline after stops a prefix match, so C_Sign is not counted as exported just
    // because C_SignInit is.
    auto exported = [&](const std::string& n) { return nm.Output.find(" T " + n + "\n") != std::string::npos; };
    for (auto& n : b.Present) EXPECT_TRUE(exported(n)) << n;
    for (auto& n : b.Absent) EXPECT_FALSE(exported(n)) << n;
    char target[512] = {};
    // readlink does not terminate the string, so one byte is held back and the zero-filled buffer
    // supplies the terminator; a result above zero also shows that the path is a symbolic link.
    ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
    // The link has to name the versioned file, e.g. librtpkcs11ecp.so.2.0.0.0 for the rtpkcs11ecp
    // build.
    EXPECT_EQ(std::string(target), std::string("lib") + b.Name + ".so.2.0.0.0");
  }
}

// Fixture that loads one build of the module against a fresh token home; each test creates its
// tokens with FHome.Tool before calling Start.
class ExtensionsTest : public ::testing::Test {
 protected:
  // Loads the build, keeps its function list and initializes it; an initFlags of 0 passes a null
  // argument pointer instead of the structure, so the module runs without CKF_OS_LOCKING_OK.
  void Start(const char* build, CK_FLAGS initFlags = CKF_OS_LOCKING_OK) {
    M = &LoadModule(ModulePath(build));
    F = M->F;
    ASSERT_NE(F, nullptr);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = initFlags;
    ASSERT_EQ(F->C_Initialize(initFlags ? &args : nullptr), CKR_OK);
  }
  // F stays null when Start was never reached, so only a loaded module is finalized; the result is
  // ignored.
  void TearDown() override {
    if (F) F->C_Finalize(nullptr);
  }
  // Files that tests write or hand to tools, all kept under the token home directory.
  std::string File(const std::string& n) const { return FHome.Dir() / n; }
  // Searches by class and CKA_ID; the id is copied because the attribute needs a writable pointer.
  // A count other than one is recorded as a failure, no match returns handle 0 and several matches
  // return the first.
  CK_OBJECT_HANDLE FindOne(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& id) {
    std::string i = id;
    auto found = Find(F, s, {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, i.data(), i.size()}});
    EXPECT_EQ(found.size(), 1u) << id;
    return found.empty() ? 0 : found[0];
  }
  // Runs openssl with the given arguments; a nonzero exit is recorded with its output, but the
  // output is still returned for the caller's own checks.
  std::string OpensslOutput(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    TRun r = RunProgram(args);
    EXPECT_EQ(r.Status, 0) << r.Output;
    return r.Output;
  }

  // Temporary token home shared by the module under test and the tokentool calls.
  TTokenHome FHome;
  // Loaded module, used for Sym lookups of the maker extensions; null until Start.
  TModule* M = nullptr;
  // Function list of M, null until Start.
  CK_FUNCTION_LIST* F = nullptr;
};

// Extensions are not part of the PKCS#11 function list, so each one is looked up by symbol and
// cast to its function pointer type before use.
TEST_F(ExtensionsTest, BuffersAreFreedOnlyOnceAndOnlyTheirOwn) {
  FHome.Tool({"create", "--slot", "2", "--pin", "1234"});
  FHome.Tool({"genkey", "--slot", "2", "--algorithm", "rsa", "--id", "K1", "--cert-out", File("c.pem"), "--put-cert"});
  Start("rtpkcs11ecp");
  CK_SESSION_HANDLE s = OpenSession(F, 2);
  auto info = reinterpret_cast<CK_C_EX_GetCertificateInfoText>(M->Sym("C_EX_GetCertificateInfoText"));
  auto freeBuffer = reinterpret_cast<CK_C_EX_FreeBuffer>(M->Sym("C_EX_FreeBuffer"));
  CK_CHAR_PTR text = nullptr;
  CK_ULONG len = 0;
  ASSERT_EQ(info(s, FindOne(s, CKO_CERTIFICATE, "K1"), &text, &len), CKR_OK);
  EXPECT_NE(std::string(reinterpret_cast<char*>(text), len).find("Subject: CN = K1"), std::string::npos);
  // A stack buffer the module never handed out has to be refused.
  CK_BYTE foreign[16];
  EXPECT_EQ(freeBuffer(foreign), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(freeBuffer(text), CKR_OK);
  // After one successful free, a second free of the same pointer is refused just like a foreign
  // buffer.
  EXPECT_EQ(freeBuffer(text), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(freeBuffer(nullptr), CKR_ARGUMENTS_BAD);
  // The foreign buffer and the repeated free each log the same line, so two distinct occurrences
  // are required; the second search starts one past the first match.
  std::string log = FHome.Log();
  size_t first = log.find("C_EX_FreeBuffer CKR_ARGUMENTS_BAD foreign or already freed buffer");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("C_EX_FreeBuffer CKR_ARGUMENTS_BAD foreign or already freed buffer", first + 1), std::string::npos);
}

TEST_F(ExtensionsTest, ValidityFlagRefusesACertificateOutsideItsPeriod) {
  FHome.Tool({"create", "--slot", "2", "--pin", "1234"});
  // --cert-days -30,-1 yields a certificate whose validity period ended the day before the run.
  FHome.Tool({"genkey", "--slot", "2", "--algorithm", "rsa", "--id", "OLD", "--cert-out", File("old.pem"), "--cert-days",
              "-30,-1", "--put-cert"});
  Start("rtpkcs11ecp");
  CK_SESSION_HANDLE s = OpenSession(F, 2);
  ASSERT_EQ(Login(F, s, "1234"), CKR_OK);
  auto pkcs7 = reinterpret_cast<CK_C_EX_PKCS7Sign>(M->Sym("C_EX_PKCS7Sign"));
  CK_OBJECT_HANDLE cert = FindOne(s, CKO_CERTIFICATE, "OLD"), key = FindOne(s, CKO_PRIVATE_KEY, "OLD");
  std::string data = "payload";
  CK_BYTE_PTR out = nullptr;
  CK_ULONG len = 0;
  auto sign = [&](CK_ULONG flags) {
    return pkcs7(s, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), cert, &out, &len, key, nullptr, 0, flags);
  };
  // Asking for the validity check makes signing with the expired certificate fail, while the same
  // call without that flag below succeeds.
  EXPECT_EQ(sign(PKCS7_DETACHED_SIGNATURE | PKCS7_CHECK_CERT_VALIDITY), CKR_FUNCTION_FAILED);
  EXPECT_EQ(sign(0x8), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(sign(PKCS7_DETACHED_SIGNATURE), CKR_OK);
  // The signature buffer goes back through the extension's own free before out is reused.
  EXPECT_EQ(reinterpret_cast<CK_C_EX_FreeBuffer>(M->Sym("C_EX_FreeBuffer"))(out), CKR_OK);
  ASSERT_EQ(F->C_Logout(s), CKR_OK);
  // Signing needs a logged-in user, so after C_Logout the same call is refused.
  EXPECT_EQ(sign(PKCS7_DETACHED_SIGNATURE), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(ExtensionsTest, JaCartaNamesSignRequestAndRecordHardwareHash) {
  FHome.Tool({"create", "--slot", "5", "--pin", "1234", "--label", "JaCarta"});
  FHome.Tool({"genkey", "--slot", "5", "--algorithm", "gost2012-256", "--id", "JC", "--cert-out", File("jc.pem"),
              "--put-cert"});
  // The JaCarta build is initialized with no argument structure, so it runs without
  // CKF_OS_LOCKING_OK.
  Start("jcPKCS11", 0);
  // This build exports the same operations under its own names; the function pointer types are
  // shared with the C_EX_ names.
  auto hardware = reinterpret_cast<CK_C_EX_UseHardwareHash>(M->Sym("useHardwareHash"));
  auto info = reinterpret_cast<CK_C_EX_GetCertificateInfoText>(M->Sym("getCertificateInfo"));
  auto pkcs7 = reinterpret_cast<CK_C_EX_PKCS7Sign>(M->Sym("pkcs7Sign"));
  auto csr = reinterpret_cast<CK_C_EX_CreateCSR>(M->Sym("createCSR"));
  auto freeBuffer = reinterpret_cast<CK_C_EX_FreeBuffer>(M->Sym("freeBuffer"));
  ASSERT_TRUE(hardware && info && pkcs7 && csr && freeBuffer);
  // The Rutoken name for signing must not resolve in this build.
  EXPECT_EQ(M->Sym("C_EX_PKCS7Sign"), nullptr);
  CK_SESSION_HANDLE s = OpenSession(F, 5);
  ASSERT_EQ(Login(F, s, "1234"), CKR_OK);
  // Turning hardware hashing on is checked through its return value and the log line it writes.
  EXPECT_EQ(hardware(1), CKR_OK);
  EXPECT_NE(FHome.Log().find("useHardwareHash CKR_OK on"), std::string::npos);
  CK_OBJECT_HANDLE cert = FindOne(s, CKO_CERTIFICATE, "JC"), priv = FindOne(s, CKO_PRIVATE_KEY, "JC"),
                   pub = FindOne(s, CKO_PUBLIC_KEY, "JC");

  CK_CHAR_PTR text = nullptr;
  CK_ULONG len = 0;
  ASSERT_EQ(info(s, cert, &text, &len), CKR_OK);
  std::string t(reinterpret_cast<char*>(text), len);
  EXPECT_EQ(freeBuffer(text), CKR_OK);
  // -engine gost lets openssl read the GOST certificate.
  std::string serial = OpensslOutput({"x509", "-engine", "gost", "-in", File("jc.pem"), "-noout", "-serial"});
  std::string hex = serial.substr(serial.find("serial=") + 7, 4);  // e.g. 1A27
  // With openssl printing serial=1A27, hex is "1A27" and the expected line is "Serial Number:
  // 1A:27"; this form holds when the serial is two bytes long.
  EXPECT_NE(t.find("Serial Number: " + hex.substr(0, 2) + ":" + hex.substr(2, 2) + "\n"), std::string::npos) << t << serial;

  std::string data = "JaCarta payload";
  // The signature is detached, so openssl needs the content as a separate file to verify it.
  WriteFile(File("data.bin"), data);
  CK_BYTE_PTR sig = nullptr;
  ASSERT_EQ(pkcs7(s, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), cert, &sig, &len, priv, nullptr, 0,
                  PKCS7_DETACHED_SIGNATURE),
            CKR_OK);
  WriteFile(File("sig.der"), std::string(reinterpret_cast<char*>(sig), len));
  EXPECT_EQ(freeBuffer(sig), CKR_OK);
  // -binary keeps openssl from translating line endings in the content; the certificate itself
  // serves as the trust anchor.
  std::string v = OpensslOutput({"cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in", File("sig.der"),
                                 "-content", File("data.bin"), "-CAfile", File("jc.pem"), "-out", "/dev/null"});
  EXPECT_NE(v.find("Verification successful"), std::string::npos) << v;

  // The DN and the extensions are flat arrays of pairs, a name or OID followed by its value, so
  // each count of 2 below means one pair.
  std::string cn = "2.5.4.3", name = "Only Name", ku = "keyUsage", kuv = "digitalSignature,keyEncipherment";
  CK_CHAR_PTR dn[] = {reinterpret_cast<CK_CHAR_PTR>(cn.data()), reinterpret_cast<CK_CHAR_PTR>(name.data())};
  CK_CHAR_PTR ex[] = {reinterpret_cast<CK_CHAR_PTR>(ku.data()), reinterpret_cast<CK_CHAR_PTR>(kuv.data())};
  CK_BYTE_PTR req = nullptr;
  ASSERT_EQ(csr(s, pub, dn, 2, &req, &len, priv, nullptr, 0, ex, 2), CKR_OK);
  WriteFile(File("req.der"), std::string(reinterpret_cast<char*>(req), len));
  EXPECT_EQ(freeBuffer(req), CKR_OK);
  // A DN count of 1 leaves an OID without its value and is refused.
  EXPECT_EQ(csr(s, pub, dn, 1, &req, &len, priv, nullptr, 0, ex, 2), CKR_ARGUMENTS_BAD);
  std::string r = OpensslOutput({"req", "-engine", "gost", "-verify", "-in", File("req.der"), "-inform", "DER", "-noout",
                                 "-subject"});
  EXPECT_NE(r.find("verify OK"), std::string::npos) << r;
  // The subject has to carry the common name given by OID 2.5.4.3.
  EXPECT_NE(r.find("CN = Only Name"), std::string::npos) << r;
}

TEST_F(ExtensionsTest, SoftHsmBackedTokenKeepsThePinCounterAndServesTheExtensions) {
  // SoftHSM token labelled backing with its own PIN; the module's slot 1 token is created on top
  // of it through --backing.
  TSoftHsm hsm("backing", "1234");
  FHome.Tool({"create", "--slot", "1", "--pin", "1234", "--retries", "5", "--backing", SoftHsmPath(), "--backing-token",
              "backing"});
  Start("rtpkcs11ecp");
  CK_SESSION_HANDLE s = OpenSession(F, 1);
  // A single wrong PIN out of five retries already sets CKF_USER_PIN_COUNT_LOW, and the correct
  // login clears it again.
  EXPECT_EQ(Login(F, s, "4321"), CKR_PIN_INCORRECT);
  EXPECT_EQ(TokenFlags(F, 1) & CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_COUNT_LOW);
  ASSERT_EQ(Login(F, s, "1234"), CKR_OK);
  EXPECT_EQ(TokenFlags(F, 1) & CKF_USER_PIN_COUNT_LOW, 0u);

  TKeyTemplates k = WorkerTemplates(3, "backed");
  CK_MECHANISM m{k.Mechanism, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(F->C_GenerateKeyPair(s, &m, k.Public.data(), k.Public.size(), k.Private.data(), k.Private.size(), &pub, &priv),
            CKR_OK);
  // CKA_SENSITIVE comes back as one byte of value 1, CK_TRUE, for the generated private key.
  EXPECT_EQ(Attribute(F, s, priv, CKA_SENSITIVE), std::string(1, '\1'));
  TKeyTemplates g = WorkerTemplates(1, "gost");
  CK_MECHANISM gm{g.Mechanism, nullptr, 0};
  CK_OBJECT_HANDLE gp, gk;
  // A GOST key pair is refused with CKR_MECHANISM_INVALID on this backed token.
  EXPECT_EQ(F->C_GenerateKeyPair(s, &gm, g.Public.data(), g.Public.size(), g.Private.data(), g.Private.size(), &gp, &gk),
            CKR_MECHANISM_INVALID);

  auto csr = reinterpret_cast<CK_C_EX_CreateCSR>(M->Sym("C_EX_CreateCSR"));
  auto pkcs7 = reinterpret_cast<CK_C_EX_PKCS7Sign>(M->Sym("C_EX_PKCS7Sign"));
  auto info = reinterpret_cast<CK_C_EX_GetCertificateInfoText>(M->Sym("C_EX_GetCertificateInfoText"));
  auto freeBuffer = reinterpret_cast<CK_C_EX_FreeBuffer>(M->Sym("C_EX_FreeBuffer"));
  std::string cn = "CN", name = "Backed User";
  CK_CHAR_PTR dn[] = {reinterpret_cast<CK_CHAR_PTR>(cn.data()), reinterpret_cast<CK_CHAR_PTR>(name.data())};
  CK_BYTE_PTR req = nullptr;
  CK_ULONG len = 0;
  // Here the DN uses the short name CN instead of an OID, and no extensions are passed (null
  // array, count 0).
  ASSERT_EQ(csr(s, pub, dn, 2, &req, &len, priv, nullptr, 0, nullptr, 0), CKR_OK);
  std::string reqDer(reinterpret_cast<char*>(req), len);
  EXPECT_EQ(freeBuffer(req), CKR_OK);
  // The request becomes a certificate with serial 0x01F2, which the text dump below has to print
  // as 01:F2.
  std::string der = IssueCertificate(FHome.Dir(), reqDer, false, "0x01F2");
  CK_OBJECT_HANDLE cert = PutCertificate(F, s, der, "backed", "LABEL");

  CK_CHAR_PTR text = nullptr;
  ASSERT_EQ(info(s, cert, &text, &len), CKR_OK);
  EXPECT_NE(std::string(reinterpret_cast<char*>(text), len).find("Serial Number: 01:F2\n"), std::string::npos);
  EXPECT_EQ(freeBuffer(text), CKR_OK);

  std::string data = "backed payload";
  WriteFile(File("data.bin"), data);
  CK_BYTE_PTR sig = nullptr;
  ASSERT_EQ(pkcs7(s, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), cert, &sig, &len, priv, nullptr, 0,
                  PKCS7_DETACHED_SIGNATURE),
            CKR_OK);
  WriteFile(File("sig.der"), std::string(reinterpret_cast<char*>(sig), len));
  EXPECT_EQ(freeBuffer(sig), CKR_OK);
  // The chain ends at ca.pem in the token home; -auth_level 0 lowers OpenSSL's minimum security
  // level for this verification.
  std::string v = OpensslOutput({"cms", "-verify", "-binary", "-inform", "DER", "-in", File("sig.der"), "-content",
                                 File("data.bin"), "-CAfile", FHome.Dir() / "ca.pem", "-auth_level", "0", "-out",
                                 "/dev/null"});
  EXPECT_NE(v.find("Verification successful"), std::string::npos) << v;
}

TEST_F(ExtensionsTest, Pkcs11ToolSignsWithAnRsaKey) {
  FHome.Tool({"create", "--slot", "0", "--pin", "1234", "--label", "Tool token"});
  // The certificate file is used only below, to extract the public key for verification.
  FHome.Tool({"genkey", "--slot", "0", "--algorithm", "rsa", "--bits", "2048", "--id", "K1", "--cert-out", File("k.pem")});
  WriteFile(File("in.bin"), std::string(40, 'x'));
  std::vector<std::string> env;
#ifdef KORVEL_ASAN_RUNTIME
  // The module carries the sanitizers; pkcs11-tool does not.
  env = {"LD_PRELOAD=" KORVEL_ASAN_RUNTIME, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
#endif
  // pkcs11-tool takes --id in hex, and 4b31 has to match the key created with --id K1; RSA-PKCS
  // signs the 40 input bytes without hashing them.
  TRun r = RunProgram({"pkcs11-tool", "--module", ModulePath("rtpkcs11ecp"), "--login", "--pin", "1234", "--sign", "--mechanism",
                "RSA-PKCS", "--id", "4b31", "--input-file", File("in.bin"), "--output-file", File("sig.bin")},
               env);
  ASSERT_EQ(r.Status, 0) << r.Output;
  // pkeyutl verifies against a bare public key, so the key is first extracted from the
  // certificate.
  OpensslOutput({"x509", "-in", File("k.pem"), "-pubkey", "-noout", "-out", File("pub.pem")});
  std::string v = OpensslOutput({"pkeyutl", "-verify", "-pubin", "-inkey", File("pub.pem"), "-in", File("in.bin"),
                                 "-sigfile", File("sig.bin")});
  EXPECT_NE(v.find("Signature Verified Successfully"), std::string::npos) << v;
  // The module's call log has to show C_Sign, which ties the signature to this module.
  EXPECT_NE(FHome.Log().find("C_Sign session="), std::string::npos);
}

TEST_F(ExtensionsTest, OverlappingCallsAreRecordedOnlyWithoutOsLocking) {
  FHome.Tool({"create", "--slot", "1"});
  // Every C_GetSlotList is held for 300 ms, which keeps two concurrent calls inside the module at
  // the same time.
  FHome.Tool({"fault", "--function", "C_GetSlotList", "--delay-ms", "300"});
  auto twoThreads = [this] {
    // The latch releases both threads only after each has arrived, so the two delayed calls
    // overlap.
    std::latch start(2);
    auto call = [&] {
      start.arrive_and_wait();
      CK_ULONG n = 0;
      EXPECT_EQ(F->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    };
    std::thread a(call), b(call);
    a.join();
    b.join();
  };
  auto violations = [this] {
    std::string log = FHome.Log();
    size_t n = 0;
    // Counts every occurrence; the search resumes one past each hit, so no hit is counted twice.
    for (size_t p = log.find("VIOLATION"); p != std::string::npos; p = log.find("VIOLATION", p + 1)) ++n;
    return n;
  };
  Start("rtpkcs11ecp");  // with CKF_OS_LOCKING_OK
  twoThreads();
  // With CKF_OS_LOCKING_OK, no overlap may be reported.
  EXPECT_EQ(violations(), 0u);
  ASSERT_EQ(F->C_Finalize(nullptr), CKR_OK);
  // Re-initializing with a null argument pointer drops the locking flag, so the same two calls
  // must now be logged as overlapping.
  ASSERT_EQ(F->C_Initialize(nullptr), CKR_OK);
  twoThreads();
  // The count covers the whole log, and the first run was already checked for zero, so any hit
  // comes from the second run.
  EXPECT_GE(violations(), 1u);
  EXPECT_NE(FHome.Log().find("VIOLATION C_GetSlotList overlaps C_GetSlotList"), std::string::npos) << FHome.Log();
}

TEST_F(ExtensionsTest, ETokenModuleListsTheSerialsTokentoolSet) {
  FHome.Tool({"create", "--slot", "0", "--serial", "0000000012ABCDEF", "--label", "eToken"});
  FHome.Tool({"create", "--slot", "4", "--serial", "00000000FEDCBA98", "--label", "eToken 2"});
  Start("eTPKCS11", 0);
  // There is room for four slots, but the two created tokens have to be the only ones present.
  CK_SLOT_ID ids[4];
  CK_ULONG n = 4;
  ASSERT_EQ(F->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  ASSERT_EQ(n, 2u);
  std::vector<std::string> serials;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_TOKEN_INFO ti;
    ASSERT_EQ(F->C_GetTokenInfo(ids[i], &ti), CKR_OK);
    // serialNumber is a fixed 16-character field with no terminator and is copied whole; the
    // 16-character serials set above fill it exactly.
    serials.emplace_back(reinterpret_cast<char*>(ti.serialNumber), sizeof ti.serialNumber);
  }
  // The order follows the slot list: slot 0 before slot 4.
  EXPECT_EQ(serials, (std::vector<std::string>{"0000000012ABCDEF", "00000000FEDCBA98"}));
  // The eToken build exports no extended token information.
  EXPECT_EQ(M->Sym("C_EX_GetTokenInfoExtended"), nullptr);
}

TEST_F(ExtensionsTest, UnreadableStateShowsNoTokensAndIsLogged) {
  FHome.Tool({"create", "--slot", "1", "--pin", "1234"});
  Start("rtpkcs11ecp");
  CK_SESSION_HANDLE s = OpenSession(F, 1);
  // The state file is corrupted after the session is open, so the calls below read the broken
  // state.
  WriteFile(FHome.Dir() / "state.json", "{ not json");
  // n starts at a nonzero value, so the check proves that the call wrote 0.
  CK_ULONG n = 9;
  EXPECT_EQ(F->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Login(F, s, "1234"), CKR_DEVICE_REMOVED);
  EXPECT_NE(FHome.Log().find("state unreadable"), std::string::npos);
  // tokentool refuses to act on the unreadable state and reports it.
  TRun r = RunProgram({KORVEL_TOKENTOOL, "unplug", "--slot", "1"});
  EXPECT_NE(r.Status, 0);
  EXPECT_NE(r.Output.find("could not be read"), std::string::npos) << r.Output;
}

}  // namespace
}  // namespace korvel::test

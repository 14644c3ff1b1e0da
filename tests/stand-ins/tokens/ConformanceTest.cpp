// The standard calls as the token workers use them, run on the software token module, on the
// module with softhsm2 behind it, and on softhsm2 itself as the reference.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "stand-ins/tokens/TokenCrypto.h"
#include "support/TokenTestUtil.h"

// softhsm2 keeps a few allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsofthsm2.so\n"; }

namespace korvel::test {
namespace {

using tokens::CertToDer;
using tokens::GenerateRsa;
using tokens::MakeSelfSigned;

// Reference loads softhsm2 directly and needs no token from the tool; Backed uses the module with
// a softhsm2 token behind it.
enum class TKind { Soft, Backed, Reference };
// Names gtest prints for a value; the suite's name generator spells them differently.
void PrintTo(TKind k, std::ostream* os) { *os << (k == TKind::Soft ? "soft" : k == TKind::Backed ? "backed" : "softhsm2"); }

const char* kPin = "1234";

class ConformanceTest : public ::testing::TestWithParam<TKind> {
 protected:
  void SetUp() override {
    // A softhsm2 token labelled "backing" is made for Backed, where the tool's token points at it,
    // and for Reference, which uses it directly.
    if (GetParam() != TKind::Soft) FHsm = std::make_unique<TSoftHsm>("backing", kPin);
    if (GetParam() != TKind::Reference) {
      // Slot 3 is the one UnpluggedTokenEndsItsSessions unplugs and plugs back.
      std::vector<std::string> args{"create", "--slot", "3", "--label", "Conformance", "--pin", kPin};
      if (GetParam() == TKind::Backed)
        args.insert(args.end(), {"--backing", SoftHsmPath(), "--backing-token", "backing"});
      FHome.Tool(args);
    }
    F = LoadModule(GetParam() == TKind::Reference ? SoftHsmPath() : ModulePath("rtpkcs11ecp")).F;
    ASSERT_NE(F, nullptr);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(F->C_Initialize(&args), CKR_OK);
    // FSlot comes from the module's own slot list, so the tests work for softhsm2's slot too.
    FSlot = FirstSlot(F);
  }
  // F stays null when SetUp stopped before loading a module, and TearDown then does nothing.
  void TearDown() override {
    if (F) {
      EXPECT_EQ(F->C_Finalize(nullptr), CKR_OK);
    }
  }

  CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE s, const std::string& label, CK_RV expected = CKR_OK) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string app = "conformance", value = "stored value", lab = label;
    // A token object with CKA_PRIVATE true: creating it needs a login, and so does finding it.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, lab.data(), lab.size()},
                        {CKA_APPLICATION, app.data(), app.size()}, {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &yes, 1}, {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    // Six attributes, the count given; expected lets a caller require a refusal such as
    // CKR_USER_NOT_LOGGED_IN.
    EXPECT_EQ(F->C_CreateObject(s, t, 6, &h), expected);
    return h;
  }
  std::vector<CK_OBJECT_HANDLE> FindData(CK_SESSION_HANDLE s, const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    std::string lab = label;
    return Find(F, s, {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, lab.data(), lab.size()}});
  }
  CK_STATE State(CK_SESSION_HANDLE s) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(F->C_GetSessionInfo(s, &info), CKR_OK);
    return info.state;
  }
  void GenerateRsaPair(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
    TKeyTemplates k = WorkerTemplates(3, "conf");
    // A standard client states what the reference would otherwise leave open.
    static CK_BBOOL yes = CK_TRUE;
    k.Private.push_back({CKA_SENSITIVE, &yes, 1});
    k.Private.push_back({CKA_SIGN, &yes, 1});
    CK_MECHANISM m{k.Mechanism, nullptr, 0};
    ASSERT_EQ(F->C_GenerateKeyPair(s, &m, k.Public.data(), k.Public.size(), k.Private.data(), k.Private.size(), &pub, &priv),
              CKR_OK);
  }

  TTokenHome FHome;
  std::unique_ptr<TSoftHsm> FHsm;
  CK_FUNCTION_LIST* F = nullptr;
  CK_SLOT_ID FSlot = 0;
};

TEST_P(ConformanceTest, SecondInitializeAnswersAlreadyInitialized) {
  // SetUp already initialised the module, so this call is refused while the library keeps
  // answering.
  EXPECT_EQ(F->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  CK_INFO info;
  EXPECT_EQ(F->C_GetInfo(&info), CKR_OK);
}

TEST_P(ConformanceTest, WrongPinIsRefusedAndRightPinLogsIn) {
  CK_SESSION_HANDLE s = OpenSession(F, FSlot);
  EXPECT_EQ(Login(F, s, "9999"), CKR_PIN_INCORRECT);
  // A wrong PIN leaves the read-write session public.
  EXPECT_EQ(State(s), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(Login(F, s, kPin), CKR_OK);
  EXPECT_EQ(State(s), CKS_RW_USER_FUNCTIONS);
}

TEST_P(ConformanceTest, SecondLoginAnswersAlreadyLoggedInWithoutCheckingThePin) {
  CK_SESSION_HANDLE s = OpenSession(F, FSlot);
  ASSERT_EQ(Login(F, s, kPin), CKR_OK);
  // The wrong PIN is not tried: the answer is CKR_USER_ALREADY_LOGGED_IN, and the flag check below
  // shows no retry counter dropped.
  EXPECT_EQ(Login(F, s, "9999"), CKR_USER_ALREADY_LOGGED_IN);
  CK_SESSION_HANDLE s2 = OpenSession(F, FSlot);
  // The login belongs to the token, so a new session already shares it.
  EXPECT_EQ(Login(F, s2, kPin), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(TokenFlags(F, FSlot) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);
}

TEST_P(ConformanceTest, LogoutEndsTheLoginForEverySession) {
  // s2 is read-only; it takes on the user login made through s1.
  CK_SESSION_HANDLE s1 = OpenSession(F, FSlot), s2 = OpenSession(F, FSlot, false);
  ASSERT_EQ(Login(F, s1, kPin), CKR_OK);
  EXPECT_EQ(State(s2), CKS_RO_USER_FUNCTIONS);
  // Logging out through s2 ends the login s1 made.
  EXPECT_EQ(F->C_Logout(s2), CKR_OK);
  EXPECT_EQ(State(s1), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(State(s2), CKS_RO_PUBLIC_SESSION);
  // softhsm2 answers a second logout with CKR_OK; the standard asks for CKR_USER_NOT_LOGGED_IN.
  EXPECT_EQ(F->C_Logout(s1), GetParam() == TKind::Reference ? CKR_OK : CKR_USER_NOT_LOGGED_IN);
}

TEST_P(ConformanceTest, PrivateObjectsNeedTheLoginAndStayHiddenWithoutIt) {
  CK_SESSION_HANDLE s = OpenSession(F, FSlot);
  CreateData(s, "secret", CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login(F, s, kPin), CKR_OK);
  CK_OBJECT_HANDLE h = CreateData(s, "secret");
  ASSERT_EQ(FindData(s, "secret"), std::vector<CK_OBJECT_HANDLE>{h});
  EXPECT_EQ(Attribute(F, s, h, CKA_VALUE), "stored value");
  EXPECT_TRUE(FindData(s, "other").empty());
  ASSERT_EQ(F->C_Logout(s), CKR_OK);
  // After logout the private object is not found even though it still exists.
  EXPECT_TRUE(FindData(s, "secret").empty());
  ASSERT_EQ(Login(F, s, kPin), CKR_OK);
  auto again = FindData(s, "secret");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(F->C_DestroyObject(s, again[0]), CKR_OK);
  EXPECT_TRUE(FindData(s, "secret").empty());
}

TEST_P(ConformanceTest, GeneratedPrivateKeyIsSensitive) {
  CK_SESSION_HANDLE s = OpenSession(F, FSlot);
  ASSERT_EQ(Login(F, s, kPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  GenerateRsaPair(s, pub, priv);
  CK_BYTE buf[1024];
  CK_ATTRIBUTE a{CKA_PRIVATE_EXPONENT, buf, sizeof buf};
  // A sensitive attribute is refused and its length set to CK_UNAVAILABLE_INFORMATION.
  EXPECT_EQ(F->C_GetAttributeValue(s, priv, &a, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(Attribute(F, s, priv, CKA_SENSITIVE), std::string(1, '\1'));
  EXPECT_EQ(Attribute(F, s, priv, CKA_EXTRACTABLE), std::string(1, '\0'));
  EXPECT_EQ(Attribute(F, s, priv, CKA_ID), "conf");
  EXPECT_EQ(Attribute(F, s, pub, CKA_LABEL), "conf Public key");
  // Worker 3's key has a 64-byte modulus, the 64-byte signature length checked below.
  EXPECT_EQ(Attribute(F, s, pub, CKA_MODULUS).size(), 64u);
}

TEST_P(ConformanceTest, SizeQueriesAndShortBuffers) {
  CK_ULONG n = 0;
  ASSERT_EQ(F->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_GE(n, 1u);
  CK_SLOT_ID none[1];
  CK_ULONG zero = 0;
  // A zero count with a buffer is too small; the needed count is written back into zero.
  EXPECT_EQ(F->C_GetSlotList(CK_TRUE, none, &zero), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(zero, n);
  ASSERT_EQ(F->C_GetMechanismList(FSlot, nullptr, &n), CKR_OK);
  EXPECT_GT(n, 0u);

  CK_SESSION_HANDLE s = OpenSession(F, FSlot);
  ASSERT_EQ(Login(F, s, kPin), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  GenerateRsaPair(s, pub, priv);
  // A null pValue asks only for the length: 15 for "conf Public key".
  CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
  ASSERT_EQ(F->C_GetAttributeValue(s, pub, &a, 1), CKR_OK);
  EXPECT_EQ(a.ulValueLen, std::strlen("conf Public key"));
  char small[4];
  a = {CKA_LABEL, small, sizeof small};
  // A 4-byte buffer is too small for the 15-byte label.
  EXPECT_EQ(F->C_GetAttributeValue(s, pub, &a, 1), CKR_BUFFER_TOO_SMALL);

  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(F->C_SignInit(s, &m, priv), CKR_OK);
  std::string data = "data signed as given";
  CK_BYTE* in = reinterpret_cast<CK_BYTE*>(data.data());
  CK_ULONG len = 0;
  // The length query leaves the sign operation active.
  ASSERT_EQ(F->C_Sign(s, in, data.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 64u);
  CK_BYTE sig[64];
  CK_ULONG shortLen = 10;
  // The short buffer is refused with the needed length and keeps the operation, so the next call
  // with 64 bytes succeeds.
  EXPECT_EQ(F->C_Sign(s, in, data.size(), sig, &shortLen), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortLen, 64u);
  ASSERT_EQ(F->C_Sign(s, in, data.size(), sig, &len), CKR_OK);
  // The successful call ended the operation, so another C_Sign is not initialised.
  EXPECT_EQ(F->C_Sign(s, in, data.size(), sig, &len), CKR_OPERATION_NOT_INITIALIZED);

  // The signature is checked with openssl from the public modulus and exponent, with PKCS #1 v1.5
  // padding over the unhashed data.
  ossl::PKeyPtr key = tokens::RsaPublicFromParts(Attribute(F, s, pub, CKA_MODULUS), Attribute(F, s, pub, CKA_PUBLIC_EXPONENT));
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig, len, in, data.size()), 1);
}

TEST_P(ConformanceTest, CertificateWithoutSubjectAsTheWorkersCreateIt) {
  CK_SESSION_HANDLE s = OpenSession(F, FSlot);
  ASSERT_EQ(Login(F, s, kPin), CKR_OK);
  ossl::PKeyPtr key = GenerateRsa(1024);
  ossl::X509Ptr x = MakeSelfSigned(key.get(), "Subject CN", 77, -1, 30);
  std::string der = CertToDer(x.get()), id = "cert-id", label = "MD5LABEL";
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE ct = CKC_X_509;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}, {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &no, 1}, {CKA_VALUE, der.data(), der.size()},
                      {CKA_CERTIFICATE_TYPE, &ct, sizeof ct}, {CKA_LABEL, label.data(), label.size()}};
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = F->C_CreateObject(s, t, 7, &h);
  if (GetParam() == TKind::Reference) {
    // softhsm2 insists on the subject; the module adds it from the DER in front of it.
    EXPECT_EQ(rv, CKR_TEMPLATE_INCOMPLETE);
    return;
  }
  ASSERT_EQ(rv, CKR_OK);
  // The certificate is found by class, token, ID and label, and its CKA_SUBJECT is the
  // certificate's own subject DER.
  EXPECT_EQ(Find(F, s, {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_ID, id.data(), id.size()},
                        {CKA_LABEL, label.data(), label.size()}}),
            std::vector<CK_OBJECT_HANDLE>{h});
  EXPECT_EQ(Attribute(F, s, h, CKA_VALUE), der);
  EXPECT_EQ(Attribute(F, s, h, CKA_SUBJECT), tokens::CertSubjectDer(x.get()));
}

TEST_P(ConformanceTest, UnpluggedTokenEndsItsSessions) {
  if (GetParam() == TKind::Reference) GTEST_SKIP() << "softhsm2 tokens cannot be unplugged";
  CK_SESSION_HANDLE s = OpenSession(F, FSlot);
  ASSERT_EQ(Login(F, s, kPin), CKR_OK);
  FHome.Tool({"unplug", "--slot", "3"});
  CK_SLOT_INFO si;
  ASSERT_EQ(F->C_GetSlotInfo(FSlot, &si), CKR_OK);
  EXPECT_EQ(si.flags & CKF_TOKEN_PRESENT, 0u);
  // Only slot 3 holds a token, so with tokenPresent true none is listed once it is unplugged.
  CK_ULONG n = 5;
  CK_SLOT_ID ids[5];
  ASSERT_EQ(F->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  CK_SESSION_INFO info;
  // The session handle is invalid for C_GetSessionInfo, while C_FindObjectsInit and C_Login report
  // the removed device.
  EXPECT_EQ(F->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  EXPECT_EQ(F->C_FindObjectsInit(s, &t, 1), CKR_DEVICE_REMOVED);
  EXPECT_EQ(Login(F, s, kPin), CKR_DEVICE_REMOVED);
  CK_TOKEN_INFO ti;
  EXPECT_EQ(F->C_GetTokenInfo(FSlot, &ti), CKR_TOKEN_NOT_PRESENT);
  // Plugged in again it is a new token for this process: the old session stays gone.
  FHome.Tool({"plug", "--slot", "3"});
  EXPECT_EQ(F->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE s2 = OpenSession(F, FSlot);
  EXPECT_EQ(State(s2), CKS_RW_PUBLIC_SESSION);
}

TEST_P(ConformanceTest, AnotherProcessesChangeIsSeenAtTheNextCall) {
  if (GetParam() == TKind::Reference) GTEST_SKIP() << "slots of softhsm2 are its own";
  CK_ULONG before = 0, after = 0;
  ASSERT_EQ(F->C_GetSlotList(CK_FALSE, nullptr, &before), CKR_OK);
  // The tool creates the slot from another process; the module must see it at the next
  // C_GetSlotList without being initialised again.
  FHome.Tool({"create", "--slot", "9", "--label", "Second"});
  ASSERT_EQ(F->C_GetSlotList(CK_FALSE, nullptr, &after), CKR_OK);
  EXPECT_EQ(after, before + 1);
}

INSTANTIATE_TEST_SUITE_P(Modules, ConformanceTest,
                         ::testing::Values(TKind::Soft, TKind::Backed, TKind::Reference),
                         [](const ::testing::TestParamInfo<TKind>& i) {
                           // These names become part of each test's full name.
                           return i.param == TKind::Soft ? "Soft" : i.param == TKind::Backed ? "Backed" : "SoftHsm";
                         });

}  // namespace
}  // namespace korvel::test

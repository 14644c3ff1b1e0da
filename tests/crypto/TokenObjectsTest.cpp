// The PKCS#11 worker's objects on a logged-in token of the software token module: the
// algorithm checks of key generation, labels and IDs read back, key pairs found by name and by
// a certificate's public key, data objects, and certificate requests checked by the openssl
// command line; RSA keys on a token backed by softhsm2.
#include <gtest/gtest.h>

#include <memory>

#include "crypto/U_Sessions.h"
#include "crypto/U_Worker.h"
#include "objects/Localize.h"
#include "LoggedInWorkerTest.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

// The PIN of the logged-in fixture; BackedObjectsTest also uses it for both the backing softhsm2
// token and the token created over it.
const char* const kPin = kLoggedInPin;

// A worker that records every trace and error text in Traces, so tests can tell which path a
// method took by its exact message.
class TObjWorker : public TWorker {
 public:
  TObjWorker() {
    LibraryPath = KORVEL_TOKEN_LIBRARY_DIR;
    // Only the text is kept and names and values are dropped; OnError shares this handler, so
    // messages and errors land in one list and Has cannot tell them apart.
    OnMessage = [this](const TTraceSender*, const std::string& Text, const TTraceNames&, const TTraceValues&) {
      Traces.push_back(Text);
    };
    OnError = OnMessage;
  }
  std::string GetLibraryName() const override { return "rtPKCS11ECP.dll"; }
  // Matches a whole trace text exactly by a linear scan; a text that only contains Text does not
  // count.
  bool Has(const std::string& Text) const {
    for (const auto& t : Traces)
      if (t == Text) return true;
    return false;
  }
  std::vector<std::string> Traces;
};

class ObjectsTest : public TLoggedInWorkerTest<TObjWorker> {
 protected:
  // Reads an attribute as raw bytes; a failed read records a nonfatal failure and returns an empty
  // string, so the comparison that follows fails too.
  std::string Bytes(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE t) {
    std::vector<uint8_t> v;
    EXPECT_TRUE(W->GetAttributeValue(h, t, v));
    return std::string(v.begin(), v.end());
  }
};

TEST_F(ObjectsTest, AlgorithmTable) {
  struct TCase {
    const char* Algorithm;
    // An Error of 0 means GenKeyPair must succeed and leave LastErrorCode at 0.
    uint32_t Error;  // 0: a key pair is made
  };
  // "4" and "-1" are out of range; "abc", "0", "1" and "3" all make a pair.
  const TCase cases[] = {
      {"4", WE_ALG_UNKNOWN}, {"-1", WE_ALG_UNKNOWN}, {"abc", 0}, {"0", 0}, {"1", 0}, {"3", 0},
  };
  // Gives each case its own key name (k0 to k5), so every generated pair has a different name.
  int n = 0;
  for (const auto& c : cases) {
    // Cleared first, so a success case is not judged by a code left over from an earlier failing
    // case.
    W->SetLastError(0, weOk);
    W->Params.SetValue("Key gen - Algorithm", c.Algorithm);
    W->Params.SetValue("Key gen - Key name", "k" + std::to_string(n++));
    const bool ok = W->GenKeyPair();
    EXPECT_EQ(ok, c.Error == 0) << c.Algorithm;
    EXPECT_EQ(W->LastErrorCode(), c.Error) << c.Algorithm;
  }
  // A text that is no number is GOST 2001.
  EXPECT_TRUE(W->Has("Algorithm: ГОСТ 2001"));
  EXPECT_TRUE(W->Has("Algorithm: RSA/512"));
  W->Params.SetValue("Key gen - Algorithm", "1");
  // A valid algorithm with an empty key name still fails, with WE_NO_KEYNAME.
  W->Params.SetValue("Key gen - Key name", "");
  EXPECT_FALSE(W->GenKeyPair());
  EXPECT_EQ(W->LastErrorCode(), WE_NO_KEYNAME);
}

TEST_F(ObjectsTest, LabelsAndIdAreReadBackAndThePairIsFoundDestroyedAndGone) {
  W->Params.SetValue("Key gen - Key name", "Ключ 1");
  ASSERT_TRUE(W->GenKeyPair());
  // The labels are the key name plus " Public key" or " Private key"; the ID is the bare name
  // bytes.
  EXPECT_EQ(Bytes(W->PublicKey, CKA_LABEL), "Ключ 1 Public key");
  EXPECT_EQ(Bytes(W->PrivateKey, CKA_LABEL), "Ключ 1 Private key");
  EXPECT_EQ(Bytes(W->PublicKey, CKA_ID), "Ключ 1");  // no terminating zero
  EXPECT_EQ(Bytes(W->PrivateKey, CKA_ID), "Ключ 1");
  std::vector<uint8_t> v;
  // The private key's value cannot be read, and the output vector stays empty.
  EXPECT_FALSE(W->GetAttributeValue(W->PrivateKey, CKA_VALUE, v));
  EXPECT_TRUE(v.empty());

  // Loading looks at "Key name", not at the "Key gen - Key name" used when generating; with it
  // empty the search stops with its own trace.
  W->Params.SetValue("Key name", "");
  EXPECT_FALSE(W->LoadKeyPair(true));
  EXPECT_TRUE(W->Has("Key pair NOT found! Empty KeyName param."));
  W->Params.SetValue("Key name", "Ключ 1");
  ASSERT_TRUE(W->LoadKeyPair(true));
  EXPECT_TRUE(W->Has("Key pair found!"));
  ASSERT_TRUE(W->DestroyKeyPair());
  EXPECT_FALSE(W->HasKeyPair());
  W->SetLastError(0, weOk);
  // After destruction the name finds nothing (WE_NO_PAIR), and a second destroy fails because no
  // pair is held.
  EXPECT_FALSE(W->LoadKeyPair(true));
  EXPECT_EQ(W->LastErrorCode(), WE_NO_PAIR);
  EXPECT_FALSE(W->DestroyKeyPair());
}

TEST_F(ObjectsTest, AGostPairIsFoundByTheCertificatesPublicKey) {
  W->Params.SetValue("Key gen - Algorithm", "1");
  W->Params.SetValue("Key gen - Key name", "g");
  ASSERT_TRUE(W->GenKeyPair());
  // The handles are kept to prove that the lookup by public key finds this very pair again.
  const CK_OBJECT_HANDLE pub = W->PublicKey, priv = W->PrivateKey;
  std::vector<uint8_t> value;
  ASSERT_TRUE(W->GetAttributeValue(pub, CKA_VALUE, value));
  // With the pair dropped and CertificatePublicKey still empty, the lookup fails before any
  // search, with WE_NO_PAIR.
  W->ClearKeyPair();
  EXPECT_FALSE(W->LoadKeyPairByCertificate(true));
  EXPECT_TRUE(W->Has("Key pair NOT found! No public key loaded."));
  EXPECT_EQ(W->LastErrorCode(), WE_NO_PAIR);
  W->CertificatePublicKey = value;
  ASSERT_TRUE(W->LoadKeyPairByCertificate(true));
  EXPECT_EQ(W->PublicKey, pub);
  EXPECT_EQ(W->PrivateKey, priv);
  EXPECT_TRUE(W->Has("Key pair found by certificate!"));
  // Flipping one bit of byte 5 gives a key that no pair matches; the failed lookup also drops the
  // pair loaded before.
  value[5] ^= 1;
  W->CertificatePublicKey = value;
  EXPECT_FALSE(W->LoadKeyPairByCertificate(false));
  EXPECT_FALSE(W->HasKeyPair());
}

TEST_F(ObjectsTest, DataObjectsAreStoredReadAndDeleted) {
  ASSERT_TRUE(W->LoadData("app", "имя", "значение"));
  const std::string text = "second\tvalue two";
  // Text input must be exactly "label\tvalue"; text with no tab, two tabs, or nothing at all is
  // refused below.
  ASSERT_TRUE(W->LoadDataFromText("app", text.data(), text.size()));
  for (const char* bad : {"no tab", "a\tb\tc", ""}) {
    const std::string b = bad;
    EXPECT_FALSE(W->LoadDataFromText("app", b.data(), b.size())) << bad;
  }
  std::string v;
  // The result comes back through v; the first argument scopes the lookup, so "other" does not
  // find the "имя" object stored under "app".
  W->FindData("app", "имя", v, false);
  EXPECT_EQ(v, "значение");
  // Only the first 6 bytes of the buffer ("second") form the label.
  W->FindDataByBuffer("app", "second", 6, v, false);
  EXPECT_EQ(v, "value two");
  W->FindData("other", "имя", v, false);
  EXPECT_EQ(v, "");
  // With the last argument true the found object is destroyed; the later lookup of "имя" is empty
  // while "second" stays.
  W->FindData("app", "имя", v, true);
  EXPECT_TRUE(W->Has("C_DestroyObject #FindData ... OK"));
  W->FindData("app", "имя", v, false);
  EXPECT_EQ(v, "");
  W->FindData("app", "second", v, false);
  EXPECT_EQ(v, "value two");
}

// RSA keys on a token whose keys live in softhsm2.
class BackedObjectsTest : public ::testing::Test {
 protected:
  // Order matters: the backing softhsm2 token exists before the software token in slot 0 is
  // created over it, and the worker loads and logs in by serial last.
  void SetUp() override {
    LoadGlobalLocalizator();
    Hsm = std::make_unique<TSoftHsm>("backing", kPin);
    Home.Tool({"create", "--slot", "0", "--serial", kLoggedInSerial, "--pin", kPin, "--backing", SoftHsmPath(),
               "--backing-token", "backing"});
    W = std::make_unique<TObjWorker>();
    ASSERT_TRUE(W->Load(""));
    ASSERT_TRUE(W->LoginBySerial(kPin, kLoggedInSerial));
  }
  // Teardown runs in reverse: the worker and sessions go first, and the backing token goes last,
  // after everything that could still use it.
  void TearDown() override {
    W.reset();
    FinalizeSessions();
    ProcessGlobalFinalize();
    Hsm.reset();
  }
  // The same helper as in ObjectsTest, because this fixture does not derive from it.
  std::string Bytes(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE t) {
    std::vector<uint8_t> v;
    EXPECT_TRUE(W->GetAttributeValue(h, t, v));
    return std::string(v.begin(), v.end());
  }
  std::unique_ptr<TSoftHsm> Hsm;
  TTokenHome Home;
  TTempDir Dir;
  std::unique_ptr<TObjWorker> W;
};

TEST_F(BackedObjectsTest, RsaKeysHaveTheirNamesAndAnOnlyCommonNameRequestIsVerifiedByOpenssl) {
  W->Params.SetValue("Key gen - Algorithm", "3");
  W->Params.SetValue("Key gen - Key name", "Ключ RSA");
  ASSERT_TRUE(W->GenKeyPair());
  EXPECT_TRUE(W->Has("Algorithm: RSA/512"));
  EXPECT_EQ(Bytes(W->PublicKey, CKA_LABEL), "Ключ RSA Public key");
  EXPECT_EQ(Bytes(W->PrivateKey, CKA_LABEL), "Ключ RSA Private key");
  EXPECT_EQ(Bytes(W->PublicKey, CKA_ID), "Ключ RSA");
  EXPECT_EQ(Bytes(W->PrivateKey, CKA_ID), "Ключ RSA");
  // A 64-byte modulus is 64 × 8 = 512 bits.
  EXPECT_EQ(Bytes(W->PublicKey, CKA_MODULUS).size(), 64u);  // 512 bits, as the algorithm asks
  std::vector<uint8_t> v;
  EXPECT_FALSE(W->GetAttributeValue(W->PrivateKey, CKA_VALUE, v));
  EXPECT_TRUE(v.empty());

  // Only the common name is set, so the request must carry the CN and the default key usage, with
  // no extended usage.
  W->Params.SetValue("Key gen - Common name", "Иван Петров");
  std::vector<uint8_t> csr;
  ASSERT_TRUE(W->CreateCSR(csr));
  // The trace shows the library's request buffer was freed after being copied into csr.
  EXPECT_TRUE(W->Has("C_EX_FreeBuffer ... OK"));
  const std::string file = Dir / "req.der";
  WriteFile(file, std::string(csr.begin(), csr.end()));
  // -verify checks the request's own signature; utf8 output lets the Cyrillic CN be found as plain
  // text.
  const TRun r = RunProgram({"openssl", "req", "-inform", "DER", "-in", file, "-verify", "-noout", "-text", "-nameopt",
                             "utf8,sep_multiline"});
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("CN=Иван Петров"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("(512 bit)"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("Digital Signature, Key Encipherment"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("Extended Key Usage"), std::string::npos) << r.Output;

  // The pair is found by name again and goes.
  W->Params.SetValue("Key name", "Ключ RSA");
  ASSERT_TRUE(W->LoadKeyPair(true));
  ASSERT_TRUE(W->DestroyKeyPair());
  EXPECT_FALSE(W->LoadKeyPair(true));
}

TEST_F(ObjectsTest, NoSubjectIsCsrEmptyWithoutCallingTheLibrary) {
  W->Params.SetValue("Key gen - Key name", "n");
  ASSERT_TRUE(W->GenKeyPair());
  std::vector<uint8_t> csr;
  // No "Key gen" subject parameter is set here, so the request fails with WE_CSR_EMPTY, and the
  // token log shows the library function was never called.
  EXPECT_FALSE(W->CreateCSR(csr));
  EXPECT_EQ(W->LastErrorCode(), WE_CSR_EMPTY);
  EXPECT_EQ(Count(Home.Log(), " C_EX_CreateCSR"), 0u);
}

TEST_F(ObjectsTest, SubjectFollowsTheParameterOrderAndExtendedUsageIsAdded) {
  // Set as country, then common name, then INN, but read back as CN, C, INN: the subject follows
  // the parameter order, not the order of setting, and names match regardless of case.
  W->Params.SetValue("Key gen - Country/Region", "RU");
  W->Params.SetValue("KEY GEN - COMMON NAME", "x");
  W->Params.SetValue("Key gen - INNLE", "7700000000");
  TAnsiArray s;
  ASSERT_TRUE(W->BuildSubject(s));
  // Entries alternate OID and value.
  EXPECT_EQ(s, (TAnsiArray{"2.5.4.3", "x", "2.5.4.6", "RU", "1.2.643.100.4", "7700000000"}));
  // An empty Key Usage still yields digitalSignature,keyEncipherment; extendedKeyUsage is added
  // only because it is set.
  W->Params.SetValue("Key Usage", "");
  W->Params.SetValue("Extended Key Usage", "clientAuth");
  TAnsiArray e;
  W->GetCSRExtensions(e);
  EXPECT_EQ(e, (TAnsiArray{"keyUsage", "digitalSignature,keyEncipherment", "extendedKeyUsage", "clientAuth"}));
}

TEST_F(ObjectsTest, SaveRequestWithoutAFileNameTouchesNothing) {
  W->Params.SetValue("Key gen - Key name", "n");
  ASSERT_TRUE(W->GenKeyPair());
  W->Params.SetValue("Key gen - Common name", "x");
  // An empty path fails with WE_PATH_EMPTY before any library call; with a path, both the DER file
  // and its .base64 copy are written.
  EXPECT_FALSE(W->SaveRequest(""));
  EXPECT_EQ(W->LastErrorCode(), WE_PATH_EMPTY);
  EXPECT_EQ(Count(Home.Log(), " C_EX_CreateCSR"), 0u);
  const std::string f = Dir / "req.der";
  ASSERT_TRUE(W->SaveRequest(f));
  EXPECT_FALSE(ReadFile(f).empty());
  EXPECT_FALSE(ReadFile(f + ".base64").empty());
}

}  // namespace
}  // namespace korvel::test

// The PKCS#11 worker's certificates and PKCS#7 signatures on the software token module: PEM
// and DER put on the token once, a certificate whose information cannot be read taken off
// again, certificate files that are missing, a pipe or no certificate, the information text's
// parsing, and signatures checked by openssl cms.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "common/Qn_Utils.h"
#include "crypto/U_Sessions.h"
#include "crypto/U_Worker.h"
#include "objects/Localize.h"
#include "LoggedInWorkerTest.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

const char* const kPin = kLoggedInPin;

class TCertWorker : public TWorker {
 public:
  TCertWorker() {
    LibraryPath = KORVEL_TOKEN_LIBRARY_DIR;
    OnMessage = [this](const TTraceSender*, const std::string& Text, const TTraceNames& Names,
                       const TTraceValues& Values) {
      std::string s = Text;
      for (const auto& n : Names) s += "\n" + n;
      for (const auto& v : Values) s += "\n" + v.Text();
      Traces.push_back(s);
    };
    OnError = OnMessage;
  }
  std::string GetLibraryName() const override { return "rtPKCS11ECP.dll"; }
  bool Has(const std::string& Text) const {
    for (const auto& t : Traces)
      if (t == Text) return true;
    return false;
  }
  std::string All() const {
    std::string s;
    for (const auto& t : Traces) s += t + "\n";
    return s;
  }
  std::vector<std::string> Traces;
};

class CertificatesTest : public TLoggedInWorkerTest<TCertWorker> {
 protected:
  // A key pair made by the worker and its certificate issued by an outside authority.
  std::string MakeCertificate(const std::string& Algorithm, const std::string& Name) {
    W->Params.SetValue("Key gen - Algorithm", Algorithm);
    W->Params.SetValue("Key gen - Key name", Name);
    W->Params.SetValue("Key gen - Common name", Name);
    EXPECT_TRUE(W->GenKeyPair());
    std::vector<uint8_t> csr;
    EXPECT_TRUE(W->CreateCSR(csr));
    return IssueCertificate(Dir, std::string(csr.begin(), csr.end()), Algorithm != "3", "0x0A0B0C");
  }
  static std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }
  static std::string Pem(const std::string& der) {
    const std::string b64 = EncodeBase64Buffer(der.data(), der.size());
    std::string s = "-----BEGIN CERTIFICATE-----\r\n";
    for (size_t i = 0; i < b64.size(); i += 64) s += b64.substr(i, 64) + "\r\n";
    return s + "-----END CERTIFICATE-----\r\n";
  }
};

TEST_F(CertificatesTest, PemAndTheSameDerAreOneObjectAndTheSecondLoadCreatesNothing) {
  const std::string der = MakeCertificate("1", "c1");
  ASSERT_FALSE(der.empty());
  ASSERT_TRUE(W->LoadCER(B(Pem(der))));
  EXPECT_TRUE(W->HasCertificate());
  EXPECT_EQ(W->CertificateSerial, "0A0B0C");
  EXPECT_EQ(W->CertificatePublicKey.size(), 64u);
  const size_t creates = Count(Home.Log(), " C_CreateObject ");
  const CK_OBJECT_HANDLE first = W->Certificate;
  ASSERT_TRUE(W->LoadCER(B(der)));
  EXPECT_EQ(W->Certificate, first);
  EXPECT_EQ(Count(Home.Log(), " C_CreateObject "), creates);
  // The label is the MD5 of the DER, and the public key found its pair.
  std::vector<uint8_t> label;
  ASSERT_TRUE(W->GetAttributeValue(W->Certificate, CKA_LABEL, label));
  WriteFile(Dir / "c.der", der);
  const TRun r = RunProgram({"openssl", "md5", "-r", Dir / "c.der"});
  std::string expected = r.Output.substr(0, 32);
  for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::string(label.begin(), label.end()), expected);
  EXPECT_TRUE(W->LoadKeyPairByCertificate(true));
}

// Engines of one page share the cached session and the certificate object on it: the
// object leaves the token only with its last user, and a destroyed engine is a user no more.
TEST_F(CertificatesTest, ACertificateSharedOnASessionLeavesTheTokenWithItsLastUser) {
  const std::string der = MakeCertificate("1", "c5");
  ASSERT_TRUE(W->LoadCER(B(der)));
  auto other = std::make_unique<TCertWorker>();
  ASSERT_TRUE(other->Load(""));
  ASSERT_TRUE(other->FindCachedSession(kLoggedInSerial));
  ASSERT_EQ(other->Session, W->Session);
  ASSERT_TRUE(other->LoadCER(B(der)));
  EXPECT_EQ(other->Certificate, W->Certificate);

  W->DestroyCertificate();
  EXPECT_FALSE(W->HasCertificate());
  EXPECT_TRUE(W->Has("Certificate in use by another engine on the token, kept on the token"));
  EXPECT_EQ(Count(Home.Log(), " C_DestroyObject "), 0u);
  other->DestroyCertificate();
  EXPECT_TRUE(other->Has("C_DestroyObject #Certificate ... OK"));
  EXPECT_EQ(Count(Home.Log(), " C_DestroyObject "), 1u);

  // Put on the token anew and shared again; the other engine ends, the first removes it.
  ASSERT_TRUE(W->LoadCER(B(der)));
  ASSERT_TRUE(other->LoadCER(B(der)));
  other.reset();
  W->DestroyCertificate();
  EXPECT_EQ(Count(Home.Log(), " C_DestroyObject "), 2u);
}

// Another caller's engine works on a session of its own; the certificate object is the
// token's, and it stays while an engine on either session uses it.
TEST_F(CertificatesTest, ACertificateSharedByTwoCallersSessionsLeavesTheTokenWithItsLastUser) {
  const std::string der = MakeCertificate("1", "c6");
  ASSERT_TRUE(W->LoadCER(B(der)));
  auto other = std::make_unique<TCertWorker>();
  other->Params.SetValue("External session ID", "another caller");
  ASSERT_TRUE(other->Load(""));
  ASSERT_FALSE(other->FindCachedSession(kLoggedInSerial));
  ASSERT_TRUE(other->LoginBySerial(kPin, kLoggedInSerial));
  ASSERT_NE(other->Session, W->Session);
  ASSERT_TRUE(other->LoadCER(B(der)));
  EXPECT_EQ(other->Certificate, W->Certificate);
  EXPECT_EQ(Count(Home.Log(), " C_CreateObject "), 1u);

  other->DestroyCertificate();
  EXPECT_TRUE(other->Has("Certificate in use by another engine on the token, kept on the token"));
  EXPECT_EQ(Count(Home.Log(), " C_DestroyObject "), 0u);
  W->DestroyCertificate();
  EXPECT_EQ(Count(Home.Log(), " C_DestroyObject "), 1u);
}

TEST_F(CertificatesTest, ACertificateWhoseInformationCannotBeReadIsTakenOff) {
  const std::string der = MakeCertificate("3", "c2");
  Home.Tool({"fault", "--function", "C_EX_GetCertificateInfoText", "--rv", "6"});
  EXPECT_FALSE(W->LoadCER(B(der)));
  EXPECT_EQ(W->Certificate, 0u);
  EXPECT_TRUE(W->Has("Trying to DELETE certificate..."));
  EXPECT_TRUE(W->Has("C_DestroyObject #Certificate ... OK"));
  EXPECT_EQ(W->All().find("NOT DELETED"), std::string::npos);
  EXPECT_NE(W->All().find("FAILED certificate: " + std::to_string(der.size()) + " bytes"), std::string::npos);
}

TEST_F(CertificatesTest, CertificateFileTable) {
  const std::string der = MakeCertificate("1", "c3");
  WriteFile(Dir / "good.pem", Pem(der));
  WriteFile(Dir / "notes.txt", "SECRET-CONTENT not a certificate");
  ASSERT_EQ(::mkfifo((Dir / "fifo").c_str(), 0600), 0);
  struct TCase {
    std::string File;
    bool Ok;
    uint32_t Error;
  };
  const TCase cases[] = {
      {Dir / "good.pem", true, 0},
      {Dir / "missing.cer", false, WE_PATH_WRONG},
      {Dir / "fifo", false, WE_PATH_ERROR},
      {Dir / "notes.txt", false, WE_PATH_ERROR},
      {"", false, WE_PATH_EMPTY},
  };
  for (const auto& c : cases) {
    W->SetLastError(0, weOk);
    W->Traces.clear();
    const size_t creates = Count(Home.Log(), " C_CreateObject ");
    EXPECT_EQ(W->LoadCERFromFile(c.File), c.Ok) << c.File;
    EXPECT_EQ(W->LastErrorCode(), c.Error) << c.File;
    if (!c.Ok) {
      EXPECT_EQ(Count(Home.Log(), " C_CreateObject "), creates) << c.File;
      EXPECT_EQ(W->All().find("SECRET-CONTENT"), std::string::npos) << c.File;
      if (!c.File.empty()) {
        EXPECT_EQ(W->LastError.Text, "Путь: " + c.File) << c.File;
      }
    }
  }
  W->SetLastError(0, weOk);
  EXPECT_FALSE(W->LoadCERFromParams());
  EXPECT_EQ(W->LastErrorCode(), WE_NO_CERT);
}

// Information texts handed to the worker in place of the library's.
const char* GInfo = "";
int GFrees = 0;
CK_RV FakeInfo(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_CHAR_PTR* pInfo, CK_ULONG_PTR pLen) {
  *pInfo = reinterpret_cast<CK_CHAR_PTR>(strdup(GInfo));
  *pLen = std::strlen(GInfo);
  return CKR_OK;
}
CK_RV FakeFree(CK_BYTE_PTR p) {
  ++GFrees;
  free(p);
  return CKR_OK;
}

TEST_F(CertificatesTest, InformationParsingTable) {
  struct TCase {
    const char* Info;
    const char* Serial;
    const char* Key;  // BytesToHex
  };
  const TCase cases[] = {
      {"Serial Number: 0A:0B:0C\nPublic key:\n X: 0102\n Y: 0304\n", "0A0B0C", "02 01 04 03"},
      {"Serial Number: 1234\nPublic key:\nX:02\nY:0304\n", "1234", "02 00 04 03"},
      {"Public key:\nX:0102\nZ:0304\n", "", ""},
      {"Serial Number: 12", "", ""},
      {"nothing", "", ""},
  };
  W->C_EX_GetCertificateInfoText = &FakeInfo;
  W->C_EX_FreeBuffer = &FakeFree;
  for (const auto& c : cases) {
    GInfo = c.Info;
    GFrees = 0;
    ASSERT_TRUE(W->ReadCertificateInfo(false));
    EXPECT_EQ(W->CertificateSerial, c.Serial) << c.Info;
    EXPECT_EQ(BytesToHex(W->CertificatePublicKey), c.Key) << c.Info;
    EXPECT_EQ(GFrees, 1) << c.Info;
  }
}

TEST_F(CertificatesTest, Pkcs7SignaturesAreVerifiedByOpensslCms) {
  for (const std::string alg : {"1", "3"}) {
    const std::string der = MakeCertificate(alg, "s" + alg);
    ASSERT_TRUE(W->LoadCER(B(der)));
    // A GOST pair is found by the certificate's public key, an RSA pair by its name.
    W->Params.SetValue("Key name", "s" + alg);
    ASSERT_TRUE(alg == "1" ? W->LoadKeyPairByCertificate(true) : W->LoadKeyPair(true)) << alg;
    const std::string data = "Платёж №1 " + alg;
    CK_BYTE_PTR sign = nullptr;
    CK_ULONG length = 0;
    ASSERT_TRUE(W->PKCS7Sign(data.data(), data.size(), length, sign));
    EXPECT_TRUE(W->Has("C_EX_PKCS7Sign flags = PKCS7_DETACHED_SIGNATURE"));
    ASSERT_NE(sign, nullptr);
    WriteFile(Dir / "sig.der", std::string(reinterpret_cast<char*>(sign), length));
    WriteFile(Dir / "data.bin", data);
    EXPECT_TRUE(W->FreeBuffer(sign));
    std::vector<std::string> argv{"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", Dir / "sig.der",
                                  "-content", Dir / "data.bin", "-CAfile", Dir / "ca.pem", "-purpose", "any",
                                  "-out", "/dev/null"};
    if (alg == "1") argv.insert(argv.end(), {"-engine", "gost"});
    const TRun r = RunProgram(argv);
    EXPECT_EQ(r.Status, 0) << alg << r.Output;
    // A signature over other data does not verify.
    WriteFile(Dir / "data.bin", data + "x");
    EXPECT_NE(RunProgram(argv).Status, 0) << alg;
  }
}

}  // namespace
}  // namespace korvel::test

// The export InstallCertsInMyStore: the own certificate is first put into its key container,
// then every container's certificate is linked with its key in "MY"; a failure of the first
// step does not change the answer.
#include <cstring>

#include "engine/binding/cryptapi.h"
#include "SelectTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;

class InstallOwnCert : public SelectTest {
 protected:
  void SetUp() override {
    SelectTest::SetUp();
    Set(22, u"CN");
    Set(23, u"CN");
    Set(4, u"ROOT");
    Set(5, Utf8ToString(Home.Path()));
    Set(36, u"No");
  }
  void Set(int32_t Number, const String& Value) {
    ASSERT_EQ(Engine().SetCryptoParamValue(Number, Value.c_str()), 0) << Number;
  }
  void OwnCertificate(PCCERT_CONTEXT Cert) {
    const std::string file = Home.Write(
        "self.der", std::string(reinterpret_cast<const char*>(Cert->pbCertEncoded), Cert->cbCertEncoded));
    Set(3, Utf8ToString(file));
  }
  // The certificate kept with the container's exchange key ("" when none).
  static Bytes KeptIn(const std::string& Container) {
    const String name = Utf8ToString(Container);
    HCRYPTPROV h = 0;
    if (!FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, 1, w::CRYPT_SILENT)) return {};
    Bytes der;
    HCRYPTKEY k = 0;
    if (FCryptGetUserKey(h, 1, &k)) {
      DWORD len = 0;
      if (FCryptGetKeyParam(k, w::KP_CERTIFICATE, nullptr, &len, 0) && len > 0) {
        der.resize(len);
        if (!FCryptGetKeyParam(k, w::KP_CERTIFICATE, der.data(), &len, 0)) der.clear();
        der.resize(len);
      }
      FCryptDestroyKey(k);
    }
    FCryptReleaseContext(h, 0);
    return der;
  }
  static void Keep(const std::string& Container, PCCERT_CONTEXT Cert) {
    const String name = Utf8ToString(Container);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, 1, 0));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(FCryptGetUserKey(h, 1, &k));
    EXPECT_TRUE(FCryptSetKeyParam(k, w::KP_CERTIFICATE, Cert->pbCertEncoded, 0));
    FCryptDestroyKey(k);
    FCryptReleaseContext(h, 0);
  }
  static Bytes Der(PCCERT_CONTEXT Cert) { return Bytes(Cert->pbCertEncoded, Cert->pbCertEncoded + Cert->cbCertEncoded); }
};

TEST_F(InstallOwnCert, TheOwnCertificateGoesIntoItsContainerAndThenIntoMY) {
  // The own key's container holds no certificate yet; another container keeps its own.
  PCCERT_CONTEXT own = MakeKeyCert("Own User", "/CN=Own User", "701");
  PCCERT_CONTEXT other = MakeKeyCert("other", "/CN=other", "702");
  ASSERT_TRUE(own && other);
  Keep("other", other);
  OwnCertificate(own);
  EXPECT_TRUE(KeptIn("Own User").empty());

  ClearTrace();
  EXPECT_EQ(Engine().InstallCertsInMyStore(u""), 2);
  EXPECT_EQ(KeptIn("Own User"), Der(own));
  EXPECT_EQ(KeptIn("other"), Der(other));
  EXPECT_EQ(MyLink(own), "Own User");
  EXPECT_EQ(MyLink(other), "other");
  EXPECT_EQ(Count("InstallCertificateToCurrentKeyContainer - Own User"), 1u);
  // The container step comes before the listing of the containers.
  const auto lines = Trace();
  size_t put = lines.size(), listed = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (put == lines.size() && lines[i].find("InstallCertificateToCurrentKeyContainer - ") != std::string::npos) put = i;
    if (listed == lines.size() && lines[i].find("InstallContainerCertsForSSL - start") != std::string::npos)
      listed = i;
  }
  EXPECT_LT(put, listed);

  // A second call finds both already in "MY": 0.
  EXPECT_EQ(Engine().InstallCertsInMyStore(u""), 0);
}

TEST_F(InstallOwnCert, AnOwnCertificateWithoutAContainerDoesNotChangeTheAnswer) {
  PCCERT_CONTEXT other = MakeKeyCert("other", "/CN=other", "711");
  ASSERT_TRUE(other);
  Keep("other", other);
  // The own certificate's common name names no container.
  PCCERT_CONTEXT foreign = MakeForeignCert("/CN=Nobody Here", "712");
  ASSERT_TRUE(foreign);
  OwnCertificate(foreign);
  ClearTrace();
  EXPECT_EQ(Engine().InstallCertsInMyStore(u""), 1);
  EXPECT_EQ(Count("InstallCertificateToCurrentKeyContainer - CryptAcquireContext"), 1u);
  EXPECT_EQ(MyLink(other), "other");
  EXPECT_EQ(MyLink(foreign), "<none>");

  // No own certificate file at all: the containers are still installed.
  Set(3, Utf8ToString(Home.Path() + "/missing.der"));
  PCCERT_CONTEXT third = MakeKeyCert("third", "/CN=third", "713");
  ASSERT_TRUE(third);
  Keep("third", third);
  EXPECT_EQ(Engine().InstallCertsInMyStore(u""), 1);
  EXPECT_EQ(MyLink(third), "third");
}

}  // namespace
}  // namespace korvel::test

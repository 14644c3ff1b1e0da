// Requests of keys on a SafeTouch reader with the hardware digest: the reader is given the
// request to show before it is signed; a key outside such a reader is refused, and a failure
// of the reader's hash ends the request with nothing written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/binding/cryptapi.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;

// CN=T as an encoded name.
const char16_t* const kProvider = u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const BYTE kSubject[] = {0x30, 0x0C, 0x31, 0x0A, 0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x01, 0x54};

PFN_CryptSetHashParam gRealSetHashParam = nullptr;
BOOL RefuseDisplay(HCRYPTHASH h, DWORD Param, const BYTE* Data, DWORD Flags) {
  if (Param == w::HP_DISPLAY) return 0;
  return gRealSetHashParam(h, Param, Data, Flags);
}

class SafeTouchRequest : public KeysTest {
 protected:
  void TearDown() override {
    if (gRealSetHashParam) FCryptSetHashParam = gRealSetHashParam;
    gRealSetHashParam = nullptr;
    for (HCRYPTPROV h : Opened) FCryptReleaseContext(h, 0);
    KeysTest::TearDown();
  }
  // A GOST key of the provider that the reader's hash is made for.
  HCRYPTPROV NewKey(const char16_t* Name) {
    HCRYPTPROV h = 0;
    EXPECT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(Name), kProvider, 80, w::CRYPT_NEWKEYSET));
    HCRYPTKEY k = 0;
    EXPECT_TRUE(FCryptGenKey(h, w::AT_KEYEXCHANGE, 0, &k));
    FCryptDestroyKey(k);
    Opened.push_back(h);
    return h;
  }
  int32_t Request(HCRYPTPROV h, int32_t UseHardwareDigest, AnsiString& Out) {
    Out.clear();
    return Wrapper().FCreateCertRequestString(h, w::AT_KEYEXCHANGE, u"0", kSubject, sizeof kSubject, 0, nullptr,
                                              "1.2.643.7.1.1.3.2", UseHardwareDigest, Out);
  }
  std::vector<HCRYPTPROV> Opened;
};

TEST_F(SafeTouchRequest, ReaderHashesTheRequestBeforeItIsSigned) {
  HCRYPTPROV onReader = NewKey(u"\\\\.\\SAFETECH SafeTouch 2\\Req Key");
  HCRYPTPROV plain = NewKey(u"Req Plain");
  Wrapper().SetProvider(kProvider, 80);
  AnsiString req;

  // Without the hardware digest the reader is not asked.
  ClearTrace();
  ASSERT_EQ(Request(onReader, 0, req), 0);
  EXPECT_FALSE(req.empty());
  EXPECT_EQ(Count("GetProvHashAlgID - Result="), 0u);

  // With it, the key outside the reader is refused before anything is signed.
  EXPECT_EQ(Request(plain, 1, req), 75);
  EXPECT_TRUE(req.empty());

  // On the reader the request's hash is made there (shown on the device), then signed.
  ClearTrace();
  ASSERT_EQ(Request(onReader, 1, req), 0);
  EXPECT_FALSE(req.empty());
  EXPECT_EQ(Count("GetProvHashAlgID - Result=0"), 1u);
  const std::string der = Home / "st.der";
  ASSERT_EQ(Shell("printf '%s' '" + req + "' | tr -d '\\r\\n' | base64 -d > '" + der + "'"), 0);
  // The request is signed with the GOST algorithm asked for, and its signature holds for the
  // key of the container (openssl without a GOST provider reads only its structure).
  std::string asn;
  ASSERT_EQ(Shell("openssl asn1parse -inform DER -in '" + der + "'", &asn), 0);
  EXPECT_NE(asn.find("GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)"), std::string::npos) << asn;
  const Bytes reqDer = ReadBytes(der);
  DWORD size = 0;
  ASSERT_TRUE(FCryptExportPublicKeyInfo(onReader, w::AT_KEYEXCHANGE, w::X509_ASN_ENCODING, nullptr, &size));
  std::vector<uint64_t> info(size / 8 + 1);
  auto* pki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());
  ASSERT_TRUE(FCryptExportPublicKeyInfo(onReader, w::AT_KEYEXCHANGE, w::X509_ASN_ENCODING, pki, &size));
  EXPECT_TRUE(FCryptVerifyCertificateSignature(onReader, w::X509_ASN_ENCODING, reqDer.data(),
                                               static_cast<DWORD>(reqDer.size()), pki));

  // The device refusing the display ends the request.
  gRealSetHashParam = FCryptSetHashParam;
  FCryptSetHashParam = &RefuseDisplay;
  ClearTrace();
  EXPECT_EQ(Request(onReader, 1, req), 81);
  EXPECT_TRUE(req.empty());
  EXPECT_EQ(Count("CalculateHash for SafeTouch - FCryptSetHashParam"), 1u);
}

}  // namespace
}  // namespace korvel::test

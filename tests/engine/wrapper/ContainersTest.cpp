// Containers of the provider: their names (ExportObject 43), the certificate kept in one
// (44), the container of a certificate's key (62), the provider version (48), the key file
// identifier (47), and the links of container certificates with their keys in "MY" (the
// export InstallCertsInMyStore).
#include <algorithm>
#include <cstring>

#include "engine/binding/cryptapi.h"
#include "SelectTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;

class Containers : public SelectTest {
 protected:
  // A key in a new container of the default RSA provider with its certificate (extension
  // lines given), the certificate also kept with the key when Store is set.
  PCCERT_CONTEXT Make(const std::string& Container, const std::string& Extensions, bool Store = true) {
    PCCERT_CONTEXT c = MakeKeyCert(Container, "/CN=" + Container, std::to_string(++Serial), Extensions);
    if (c && Store) {
      const String name = Utf8ToString(Container);
      HCRYPTPROV h = 0;
      EXPECT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, 1, 0));
      HCRYPTKEY k = 0;
      EXPECT_TRUE(FCryptGetUserKey(h, 1, &k));
      EXPECT_TRUE(FCryptSetKeyParam(k, w::KP_CERTIFICATE, c->pbCertEncoded, 0));
      FCryptDestroyKey(k);
      FCryptReleaseContext(h, 0);
    }
    return c;
  }
  // ExportObject 43 as text (the UTF-16 text up to its terminator).
  int32_t Names(const void* Cert, int32_t CertSize, int32_t Flags, std::string& Text) {
    std::vector<char> out;
    int32_t size = 0;
    int32_t rc = Export(43, Cert, CertSize, Flags, -1, out, size);
    if (rc != 0) return rc;
    const int32_t needed = size;
    rc = Export(43, Cert, CertSize, Flags, needed, out, size);
    EXPECT_EQ(size, needed - 1) << "the size after a copy";
    Text = U8(reinterpret_cast<const char16_t*>(out.data()));
    return rc;
  }
  int Serial = 100;
};

TEST_F(Containers, NamesListSizesAndTheCertificateSearch) {
  std::string text;
  // No container yet: an empty list and success.
  ASSERT_EQ(Names(nullptr, 0, 0, text), 0);
  EXPECT_EQ(text, "");

  Make("first", "");
  // A later name longer than the first one.
  PCCERT_CONTEXT second = Make("second-with-a-much-longer-name", "");
  ASSERT_EQ(Names(nullptr, 0, 0, text), 0);
  EXPECT_EQ(text, "first\r\nsecond-with-a-much-longer-name\r\n");

  // One byte short: 2 and the needed size.
  std::vector<char> out;
  int32_t size = 0;
  ASSERT_EQ(Export(43, nullptr, 0, 0, -1, out, size), 0);
  const int32_t needed = size;
  EXPECT_EQ(needed, static_cast<int32_t>((text.size() + 1) * 2));
  size = needed - 1;
  EXPECT_EQ(Export(43, nullptr, 0, 0, needed - 1, out, size), 2);
  EXPECT_EQ(size, needed);

  // With a certificate: the container of its key only.
  ASSERT_EQ(Names(second->pbCertEncoded, static_cast<int32_t>(second->cbCertEncoded), 0, text), 0);
  EXPECT_EQ(text, "second-with-a-much-longer-name\r\n");
  // A foreign certificate: no container.
  PCCERT_CONTEXT foreign = MakeForeignCert("/CN=Foreign", "9");
  ASSERT_EQ(Names(foreign->pbCertEncoded, static_cast<int32_t>(foreign->cbCertEncoded), 0, text), 0);
  EXPECT_EQ(text, "");

  // dwParam 36: every container under its unique name.
  ASSERT_EQ(Names(nullptr, 0, 36, text), 0);
  std::vector<std::string> unique;
  for (const char* c : {"first", "second-with-a-much-longer-name"}) {
    const String name = Utf8ToString(c);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, 1, 0));
    DWORD len = 0;
    ASSERT_TRUE(FCryptGetProvParam(h, w::PP_UNIQUE_CONTAINER, nullptr, &len, 0));
    std::string v(len, '\0');
    ASSERT_TRUE(FCryptGetProvParam(h, w::PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(v.data()), &len, 0));
    unique.push_back(v.c_str());
    FCryptReleaseContext(h, 0);
  }
  EXPECT_EQ(text, unique[0] + "\r\n" + unique[1] + "\r\n");
}

// A provider whose first size answer is the first name's size only (as the platform's
// providers may answer): a longer later name does not fit the buffer.
PFN_CryptGetProvParam gRealGetProvParam = nullptr;
BOOL ShortFirstSize(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  const BOOL ok = gRealGetProvParam(hProv, dwParam, pbData, pdwDataLen, dwFlags);
  if (ok && dwParam == w::PP_ENUMCONTAINERS && !pbData && (dwFlags & w::CRYPT_FIRST))
    *pdwDataLen = std::min<DWORD>(*pdwDataLen, 6);
  return ok;
}

TEST_F(Containers, ALaterLongerNameIsReadAgainWithItsSize) {
  Make("first", "", false);
  Make("second-with-a-much-longer-name", "", false);
  PCCERT_CONTEXT third = Make("third", "", false);
  gRealGetProvParam = FCryptGetProvParam;
  FCryptGetProvParam = &ShortFirstSize;
  std::string text;
  const int32_t rc = Names(nullptr, 0, 0, text);
  // The search by certificate walks past the longer name to the key behind it.
  std::vector<char> out;
  int32_t size = 0;
  const int32_t found =
      Export(62, third->pbCertEncoded, static_cast<int32_t>(third->cbCertEncoded), 0, 2048, out, size);
  FCryptGetProvParam = gRealGetProvParam;
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(text, "first\r\nsecond-with-a-much-longer-name\r\nthird\r\n");
  ASSERT_EQ(found, 0);
  const std::u16string where(reinterpret_cast<const char16_t*>(out.data()), static_cast<size_t>(size) / 2);
  EXPECT_EQ(U8(where.substr(where.find(u"\r\n") + 2)), "third");
}

TEST_F(Containers, TheCertificateKeptInAContainer) {
  Make("kept", "");
  Make("bare", "", false);
  const std::u16string kept = u"kept";
  std::vector<char> out;
  int32_t size = 0;
  ASSERT_EQ(Export(44, kept.c_str(), 10, 0, -1, out, size), 0);
  const int32_t need = size;
  size = need - 1;
  EXPECT_EQ(Export(44, kept.c_str(), 10, 0, need - 1, out, size), 2);
  EXPECT_EQ(size, need);
  ASSERT_EQ(Export(44, kept.c_str(), 10, 0, need, out, size), 0);
  EXPECT_EQ(size, need - 1);
  EXPECT_EQ(out[static_cast<size_t>(need - 1)], '\0');
  EXPECT_EQ(CommonNameOf(out.data(), std::strlen(out.data())), "kept");
  const std::string pem(out.data());
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  // A container without a certificate answers an error.
  EXPECT_NE(Export(44, u"bare", 8, 0, 100000, out, size), 0);
}

TEST_F(Containers, FindContainerInBytes) {
  PCCERT_CONTEXT cert = Make("found", "");
  std::vector<char> out;
  int32_t size = 0;
  // Nil buffer: room for 1024 characters, no search.
  ClearTrace();
  ASSERT_EQ(Export(62, cert->pbCertEncoded, static_cast<int32_t>(cert->cbCertEncoded), 0, -1, out, size), 0);
  EXPECT_EQ(size, 2048);
  EXPECT_EQ(Count("ProvFindCertContainer - Start"), 0u);

  ASSERT_EQ(Export(62, cert->pbCertEncoded, static_cast<int32_t>(cert->cbCertEncoded), 0, 2048, out, size), 0);
  ASSERT_EQ(size % 2, 0);
  const std::u16string text(reinterpret_cast<const char16_t*>(out.data()), static_cast<size_t>(size) / 2);
  const size_t crlf = text.find(u"\r\n");
  ASSERT_NE(crlf, std::u16string::npos);
  EXPECT_EQ(U8(text.substr(crlf + 2)), "found");
  EXPECT_FALSE(text.substr(0, crlf).empty());
  const int32_t bytes = size;

  // Exactly L bytes: no terminator; one fewer: 2 with L.
  ASSERT_EQ(Export(62, cert->pbCertEncoded, static_cast<int32_t>(cert->cbCertEncoded), 0, bytes, out, size), 0);
  EXPECT_EQ(size, bytes);
  EXPECT_EQ(out[static_cast<size_t>(bytes)], '\x7F');
  size = bytes - 1;
  out.assign(static_cast<size_t>(bytes), 0);
  EXPECT_EQ(Engine().ExportObject(62, cert->pbCertEncoded, static_cast<int32_t>(cert->cbCertEncoded), 0, out.data(),
                                  size),
            2);
  EXPECT_EQ(size, bytes);

  PCCERT_CONTEXT foreign = MakeForeignCert("/CN=Nobody", "11");
  EXPECT_EQ(Export(62, foreign->pbCertEncoded, static_cast<int32_t>(foreign->cbCertEncoded), 0, 2048, out, size),
            103);
}

TEST_F(Containers, ProviderVersionAsTheProviderGivesIt) {
  std::vector<char> out;
  int32_t size = 0;
  ASSERT_EQ(Export(48, nullptr, 0, 0, -1, out, size), 0);
  ASSERT_EQ(size, 4);
  ASSERT_EQ(Export(48, nullptr, 0, 0, 4, out, size), 0);
  HCRYPTPROV h = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&h, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT));
  DWORD version = 0, len = 4;
  ASSERT_TRUE(FCryptGetProvParam(h, w::PP_VERSION, reinterpret_cast<BYTE*>(&version), &len, 0));
  FCryptReleaseContext(h, 0);
  DWORD got = 0;
  std::memcpy(&got, out.data(), 4);
  EXPECT_EQ(got, version);
  EXPECT_NE(Export(48, nullptr, 0, 0, 2, out, size), 0);
}

TEST_F(Containers, KeyNameIsTheKeyFileIdentifier) {
  PCCERT_CONTEXT cert = Make("named", "");
  std::vector<char> out;
  int32_t size = 0;
  ASSERT_EQ(Export(47, cert->pbCertEncoded, static_cast<int32_t>(cert->cbCertEncoded), 0, -1, out, size), 0);
  EXPECT_EQ(size, 1024);
  const int32_t rc = Export(47, cert->pbCertEncoded, static_cast<int32_t>(cert->cbCertEncoded), 0, 1024, out, size);
  ASSERT_EQ(rc, 0);
  const std::u16string name(reinterpret_cast<const char16_t*>(out.data()));
  EXPECT_EQ(name.size(), 40u);
  EXPECT_EQ(size, 82);
  EXPECT_EQ(Export(47, cert->pbCertEncoded, static_cast<int32_t>(cert->cbCertEncoded), 0, 81, out, size), 23);
  EXPECT_EQ(size, 82);
}

TEST_F(Containers, InstallCertsInMyStoreByKeyUsages) {
  PCCERT_CONTEXT client = Make("client", "extendedKeyUsage = clientAuth");
  PCCERT_CONTEXT plain = Make("plain", "");
  Make("empty", "", false);  // no certificate kept: skipped

  // No certificate with the usage: nothing tried, -2.
  EXPECT_EQ(Engine().InstallCertsInMyStore(u"1.3.6.1.5.5.7.3.4"), -2);
  EXPECT_EQ(MyLink(client), "<none>");
  // Only the certificate with every listed usage.
  EXPECT_EQ(Engine().InstallCertsInMyStore(u"1.3.6.1.5.5.7.3.2"), 1);
  EXPECT_EQ(MyLink(client), "client");
  EXPECT_EQ(MyLink(plain), "<none>");
  EXPECT_EQ(Count("TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert KeyUsages match and installed"), 1u);
  // Found again but already in "MY": 0.
  EXPECT_EQ(Engine().InstallCertsInMyStore(u"1.3.6.1.5.5.7.3.2"), 0);
  EXPECT_EQ(Count("TCryptoAPI20_DLL.InstallCertsInContainerInMY Cert KeyUsages match but NOT installed"), 1u);
  // No criteria: every certificate kept in a container; the one already there counts not.
  EXPECT_EQ(Engine().InstallCertsInMyStore(u""), 1);
  EXPECT_EQ(MyLink(plain), "plain");
}

TEST_F(Containers, InstallSelfCertAndKeyLinksTheOwnCertificate) {
  std::vector<char> out;
  int32_t size = 0;
  ASSERT_EQ(Engine().SetCryptoParamValue(22, u" "), 0);
  EXPECT_EQ(Export(53, nullptr, 0, 0, 0, out, size), 20);

  // The own certificate from its file; its key in the container its common name names.
  PCCERT_CONTEXT own = Make("Own User", "");
  const std::string file = Home.Write("self.der", std::string(reinterpret_cast<const char*>(own->pbCertEncoded),
                                                              own->cbCertEncoded));
  ASSERT_EQ(Engine().SetCryptoParamValue(22, u"CN"), 0);
  ASSERT_EQ(Engine().SetCryptoParamValue(23, u"CN"), 0);
  ASSERT_EQ(Engine().SetCryptoParamValue(3, Utf8ToString(file).c_str()), 0);
  ASSERT_EQ(Engine().SetCryptoParamValue(4, u"ROOT"), 0);
  ASSERT_EQ(Engine().SetCryptoParamValue(5, Utf8ToString(Home.Path()).c_str()), 0);
  ASSERT_EQ(Engine().SetCryptoParamValue(36, u"No"), 0);
  ASSERT_EQ(Export(53, nullptr, 0, 0, 0, out, size), 0);
  EXPECT_EQ(MyLink(own), "Own User");
  EXPECT_EQ(Count("InstallCertWithKeyInMyStore - cert with container Own User installed"), 1u);
}

TEST_F(Containers, InstallCertsInContainerInMYOnlyTheCurrent) {
  Make("one", "");
  PCCERT_CONTEXT two = Make("two", "");
  TStringList list;
  list.Add(u"one");
  list.Add(u"two");
  EXPECT_EQ(Wrapper().InstallCertsInContainerInMY(u"two", 1, true, u"", list), 1);
  EXPECT_EQ(MyLink(two), "two");
  EXPECT_EQ(Count("Process container=one"), 0u);
  EXPECT_EQ(Count("Process container=two, Flags=0"), 1u);
  EXPECT_EQ(Wrapper().InstallCertsInContainerInMY(u"two", 1, false, u"", list), 1);
  EXPECT_EQ(Count("Process container=one, Flags=64"), 1u);
}

}  // namespace
}  // namespace korvel::test

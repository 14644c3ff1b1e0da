// The container listing with a container that cannot be opened (it stays in the list, as
// read), and the search for a certificate's container over the installed providers: a key
// kept by a provider later in the list is found there (ExportObject 62).
#include <cstring>

#include "engine/binding/cryptapi.h"
#include "SelectTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;

// A container whose opening fails (the listing's own verification context still opens).
PFN_CryptAcquireContextW gRealAcquire = nullptr;
BOOL LockedAcquire(HCRYPTPROV* phProv, LPCWSTR pszContainer, LPCWSTR pszProvider, DWORD dwProvType, DWORD dwFlags) {
  if (pszContainer && std::u16string(reinterpret_cast<const char16_t*>(pszContainer)) == u"aaa-locked") {
    // The library's own failure for a container it does not hold sets its last error.
    const BOOL ok = gRealAcquire(phProv, reinterpret_cast<LPCWSTR>(u"no-such-container"), pszProvider, dwProvType,
                                 dwFlags & ~w::CRYPT_NEWKEYSET);
    if (ok) FCryptReleaseContext(*phProv, 0);
    return 0;
  }
  return gRealAcquire(phProv, pszContainer, pszProvider, dwProvType, dwFlags);
}

class ContainerSearch : public SelectTest {
 protected:
  void TearDown() override {
    if (gRealAcquire) FCryptAcquireContextW = gRealAcquire;
    gRealAcquire = nullptr;
    SelectTest::TearDown();
  }
  // ExportObject 43 as text.
  int32_t Names(const Bytes& Cert, int32_t Flags, std::string& Text) {
    std::vector<char> out;
    int32_t size = 0;
    const void* cert = Cert.empty() ? nullptr : Cert.data();
    int32_t rc = Export(43, cert, static_cast<int32_t>(Cert.size()), Flags, -1, out, size);
    if (rc != 0) return rc;
    rc = Export(43, cert, static_cast<int32_t>(Cert.size()), Flags, size, out, size);
    Text = rc == 0 ? U8(reinterpret_cast<const char16_t*>(out.data())) : "";
    return rc;
  }
  static Bytes Der(PCCERT_CONTEXT Cert) { return Bytes(Cert->pbCertEncoded, Cert->pbCertEncoded + Cert->cbCertEncoded); }
};

TEST_F(ContainerSearch, AContainerThatCannotBeOpenedStaysInTheList) {
  PCCERT_CONTEXT locked = MakeKeyCert("aaa-locked", "/CN=aaa-locked", "601");
  PCCERT_CONTEXT open = MakeKeyCert("bbb-open", "/CN=bbb-open", "602");
  ASSERT_TRUE(locked && open);
  gRealAcquire = FCryptAcquireContextW;
  FCryptAcquireContextW = &LockedAcquire;

  std::string text;
  // Without a certificate no container is opened.
  ASSERT_EQ(Names({}, 0, text), 0);
  EXPECT_EQ(text, "aaa-locked\r\nbbb-open\r\n");
  // With a certificate the unopenable container counts as kept, and the first kept name
  // ends the listing.
  ClearTrace();
  ASSERT_EQ(Names(Der(open), 0, text), 0);
  EXPECT_EQ(text, "aaa-locked\r\n");
  // Recorded once by each of the two calls (size query and copy).
  EXPECT_EQ(Count("GetContainerNamesListEx - CryptAcquireContext to match"), 2u);
  // With a provider parameter it stays under its plain name.
  ASSERT_EQ(Names({}, 36, text), 0);
  EXPECT_EQ(text.rfind("aaa-locked\r\n", 0), 0u) << text;
  EXPECT_EQ(text.find("bbb-open"), std::string::npos) << "the open one is listed by its unique name: " << text;

  // Opened again, the search finds the certificate's own container.
  FCryptAcquireContextW = gRealAcquire;
  gRealAcquire = nullptr;
  ASSERT_EQ(Names(Der(open), 0, text), 0);
  EXPECT_EQ(text, "bbb-open\r\n");
}

TEST_F(ContainerSearch, AKeyOfALaterProviderIsFoundThere) {
  // The key moves from the default provider's container into one of the "Tumar CSP"
  // provider (type 25), which the provider list names after the type 1 providers.
  PCCERT_CONTEXT cert = MakeKeyCert("moved", "/CN=moved", "611");
  ASSERT_TRUE(cert);
  HCRYPTPROV from = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&from, reinterpret_cast<LPCWSTR>(u"moved"), nullptr, 1, 0));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(FCryptGetUserKey(from, 1, &key));
  DWORD len = 0;
  ASSERT_TRUE(FCryptExportKey(key, 0, w::PRIVATEKEYBLOB, 0, nullptr, &len));
  Bytes blob(len);
  ASSERT_TRUE(FCryptExportKey(key, 0, w::PRIVATEKEYBLOB, 0, blob.data(), &len));
  FCryptDestroyKey(key);
  FCryptReleaseContext(from, 0);
  HCRYPTPROV gone = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&gone, reinterpret_cast<LPCWSTR>(u"moved"), nullptr, 1, w::CRYPT_DELETEKEYSET));
  HCRYPTPROV to = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&to, reinterpret_cast<LPCWSTR>(u"moved-tumar"),
                                    reinterpret_cast<LPCWSTR>(u"Tumar CSP"), 25, w::CRYPT_NEWKEYSET));
  HCRYPTKEY imported = 0;
  ASSERT_TRUE(FCryptImportKey(to, blob.data(), len, 0, 0, &imported));
  FCryptDestroyKey(imported);
  FCryptReleaseContext(to, 0);
  std::memset(blob.data(), 0, blob.size());

  std::vector<char> out;
  int32_t size = 0;
  ClearTrace();
  ASSERT_EQ(Export(62, cert->pbCertEncoded, static_cast<int32_t>(cert->cbCertEncoded), 0, 2048, out, size), 0);
  EXPECT_EQ(U8(std::u16string(reinterpret_cast<const char16_t*>(out.data()), static_cast<size_t>(size) / 2)),
            "Tumar CSP\r\nmoved-tumar");
  // The providers before it were searched and did not hold it.
  EXPECT_EQ(Count("ProvFindCertContainer - Start Microsoft Base Cryptographic Provider v1.0 (1)"), 1u);
  EXPECT_EQ(Count("ProvFindCertContainer - container is moved-tumar"), 1u);
}

}  // namespace
}  // namespace korvel::test

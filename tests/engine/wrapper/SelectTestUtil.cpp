/*
 * Helpers for the selection tests: paths and bytes of the build-time fixture certificates, UTF-8
 * conversion, the common name of an encoded certificate, and a DER copy made by openssl. SetUp
 * points KORVEL_LIB_CRYPTUI_DLL at the build's selection library, then starts the wrapper pool and
 * makes the engine. TearDown undoes these steps in reverse order, dropping the engine before
 * CapiFinalization. AddFxToStore writes a certificate, with an optional key-provider link, into a
 * system store. MyLink reads that link back from the "MY" copy.
 */
#include "SelectTestUtil.h"

#include <cstdlib>

#include "engine/binding/capi_cert.h"
#include "engine/binding/cryptapi.h"

namespace korvel::test {

using namespace korvel::signcore;
namespace w = wincrypt;

std::string SelFx(const std::string& Name) { return std::string(KORVEL_SELECT_FIXTURES) + "/" + Name; }
Bytes SelFxBytes(const std::string& Name) { return ReadBytes(SelFx(Name)); }
std::string U8(const String& Text) { return StringToUtf8(Text); }

std::string CommonNameOf(const void* Data, size_t Size) {
  PCCERT_CONTEXT c = nullptr;
  // A nonzero answer or a null context both give the empty name.
  if (CreateCertContextByBuffer(Data, static_cast<DWORD>(Size), c) != 0 || !c) return "";
  String cn;
  GetAttribFromEncodedSubject(c->pCertInfo->Subject.pbData, c->pCertInfo->Subject.cbData, "2.5.4.3", cn);
  FCertFreeCertificateContext(c);
  return U8(cn);
}

Bytes DerByOpenssl(const std::string& File) {
  TTempDir dir;
  const std::string out = dir / "out.der";
  // The paths are wrapped in single quotes for the shell. Any failing command gives empty bytes
  // instead of a partial read.
  if (Shell("openssl x509 -in '" + File + "' -outform DER -out '" + out + "' 2>/dev/null") != 0) return {};
  return ReadBytes(out);
}

std::string SelectTest::MyLink(PCCERT_CONTEXT Cert) {
  HCERTSTORE my = FCertOpenSystemStoreA(0, "MY");
  // CERT_FIND_EXISTING finds the store's own copy matching Cert, so the link is read from the "MY"
  // copy, not from Cert.
  PCCERT_CONTEXT found =
      FCertFindCertificateInStore(my, w::ENCODING_TYPE, 0, w::CERT_FIND_EXISTING, Cert, nullptr);
  std::string container = "<none>";
  if (found) {
    DWORD len = 0;
    container = "<no link>";
    // With a null buffer the call only reports the property's size in len. A false answer means
    // the copy has no key link, leaving "<no link>".
    if (FCertGetCertificateContextProperty(found, w::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len)) {
      // uint64_t words keep the buffer 8-byte aligned for the struct cast below, with room to
      // spare. For example, len 60 gives 60/8+2 = 9 words, which is 72 bytes.
      std::vector<uint64_t> buf(len / 8 + 2, 0);
      FCertGetCertificateContextProperty(found, w::CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len);
      const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
      // The container name points inside buf, so it is converted to UTF-8 while buf is still
      // alive.
      container = U8(reinterpret_cast<const char16_t*>(info->pwszContainerName));
    }
    FCertFreeCertificateContext(found);
  }
  FCertCloseStore(my, 0);
  return container;
}

std::string SelectTest::CryptUiPath() { return std::string(KORVEL_BINARY_DIR) + "/lib/libkorvel_cryptui.so"; }

void SelectTest::SetUp() {
  KeysTest::SetUp();
  // Set before the pool starts and the engine is made, so both load the build's selection library.
  setenv("KORVEL_LIB_CRYPTUI_DLL", CryptUiPath().c_str(), 1);
  CapiPoolStart();
  FEngine = std::make_unique<TCryptoAPI20Engine>();
}

void SelectTest::TearDown() {
  FEngine.reset();
  CapiFinalization();
  unsetenv("KORVEL_LIB_CRYPTUI_DLL");
  KeysTest::TearDown();
}

void SelectTest::AddFxToStore(const char* Store, const std::string& Name, const std::string& Container) {
  const Bytes der = SelFxBytes(Name);
  PCCERT_CONTEXT c = FCertCreateCertificateContext(w::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr) << Name;
  if (!Container.empty()) {
    const String container = Utf8ToString(Container);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(container.c_str()));
    info.pwszProvName = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(u"Test CSP"));
    info.dwProvType = 1;
    info.dwKeySpec = 1;
    EXPECT_TRUE(FCertSetCertificateContextProperty(c, w::CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  }
  HCERTSTORE s = FCertOpenSystemStoreA(0, Store);
  ASSERT_NE(s, nullptr);
  // CERT_STORE_ADD_ALWAYS adds a new copy even when the store already has one, so repeated calls
  // pile up copies.
  EXPECT_TRUE(FCertAddCertificateContextToStore(s, c, w::CERT_STORE_ADD_ALWAYS, nullptr));
  FCertCloseStore(s, 0);
  FCertFreeCertificateContext(c);
}

int32_t SelectTest::Export(int32_t Type, const void* Param, int32_t ParamSize, int32_t Flags, int32_t Capacity,
                           std::vector<char>& Out, int32_t& Size) {
  // Out gets Capacity bytes (at least 1) plus 8 more, all 0x7F, so a test can see any byte written
  // past the capacity. A capacity of 0 or below still gets 9 bytes, but only a negative one passes
  // a nil buffer.
  Out.assign(static_cast<size_t>(Capacity > 0 ? Capacity : 1) + 8, '\x7F');
  Size = Capacity;
  return Engine().ExportObject(Type, Param, ParamSize, Flags, Capacity >= 0 ? Out.data() : nullptr, Size);
}

}  // namespace korvel::test

// The selection library: loaded by its platform name, it asks the chooser registered in the
// process, and without one chooses nothing.
#include <dlfcn.h>

#include <string>

#include "support/CapiMsgApi.h"
#include "support/CapiTestUtil.h"
#include "platform/LibNames.h"
#include "korvel/CertChooser.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

// State shared between the test and ScriptedChooser. Answer is the index the chooser returns, and
// -1 means a cancel.
struct Scripted {
  int Answer = -1;
  int Calls = 0;
  DWORD Count = 0;
  std::u16string Title;
};

// Records the call and returns Answer unchanged as the chosen index. A null title is recorded as
// an empty string.
int ScriptedChooser(void* context, const PCCERT_CONTEXT*, DWORD count, LPCWSTR title, LPCWSTR, HWND) {
  auto* s = static_cast<Scripted*>(context);
  ++s->Calls;
  s->Count = count;
  s->Title = title ? title : u"";
  return s->Answer;
}

class CryptUi : public CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    std::string name = platform::MapLibraryName("Cryptui.dll");
    // The plain platform name is expected here because no override variable is set at this point.
    ASSERT_EQ(name, "libkorvel_cryptui.so");
    Lib = dlopen((std::string(KORVEL_BINARY_DIR) + "/lib/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(Lib) << dlerror();
    Select = reinterpret_cast<PFN_CryptUIDlgSelectCertificateFromStore>(
        dlsym(Lib, "CryptUIDlgSelectCertificateFromStore"));
    SetChooser = reinterpret_cast<PFN_KorvelSetCertificateChooser>(dlsym(Lib, "KorvelSetCertificateChooser"));
    ASSERT_TRUE(Select && SetChooser);
    Store = CertOpenStore(reinterpret_cast<LPCSTR>(w::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
    // The three certificates are added in this order, which is the order the chooser's index
    // refers to.
    for (const char* n : {"leaf.der", "leaf2.der", "revoked.der"}) {
      Bytes der = ReadBytes(std::string(KORVEL_TEST_PKI) + "/" + n);
      PCCERT_CONTEXT c = CertCreateCertificateContext(w::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()));
      // The store holds its own reference to each added certificate, so the local context is freed
      // straight away.
      ASSERT_TRUE(CertAddCertificateContextToStore(Store, c, w::CERT_STORE_ADD_ALWAYS, nullptr));
      CertFreeCertificateContext(c);
    }
  }
  void TearDown() override {
    // Clearing the chooser stops later tests from calling back into a Scripted that no longer
    // exists.
    if (SetChooser) SetChooser(nullptr, nullptr);
    if (Store) CertCloseStore(Store, 0);
    if (Lib) dlclose(Lib);
    CapiTest::TearDown();
  }
  PCCERT_CONTEXT Choose() { return Select(Store, nullptr, u"Выбор сертификата", u"", 0, 0, nullptr); }

  void* Lib = nullptr;
  PFN_CryptUIDlgSelectCertificateFromStore Select = nullptr;
  PFN_KorvelSetCertificateChooser SetChooser = nullptr;
  HCERTSTORE Store = nullptr;
};

TEST_F(CryptUi, WithoutChooserNothingIsChosen) { EXPECT_EQ(Choose(), nullptr); }

// Answer 1 must return the second certificate added, leaf2.der. The chooser is called on all three
// attempts, including the cancel and the out-of-range index 7, so Calls ends at 3.
TEST_F(CryptUi, ScriptedChoiceAndCancel) {
  Scripted s;
  SetChooser(ScriptedChooser, &s);
  s.Answer = 1;
  PCCERT_CONTEXT got = Choose();
  ASSERT_TRUE(got);
  EXPECT_EQ(s.Count, 3u);
  EXPECT_EQ(s.Title, u"Выбор сертификата");
  Bytes second = ReadBytes(std::string(KORVEL_TEST_PKI) + "/leaf2.der");
  EXPECT_EQ(Bytes(got->pbCertEncoded, got->pbCertEncoded + got->cbCertEncoded), second);
  CertFreeCertificateContext(got);
  s.Answer = -1;
  EXPECT_EQ(Choose(), nullptr);
  s.Answer = 7;  // out of range: nothing
  EXPECT_EQ(Choose(), nullptr);
  EXPECT_EQ(s.Calls, 3);
}

// The override variable's name comes from the DLL name. Once it is set, mapping returns its value
// unchanged instead of the built-in library name.
TEST(CryptUiName, OverrideVariable) {
  EXPECT_EQ(platform::LibraryOverrideVariable("Cryptui.dll"), "KORVEL_LIB_CRYPTUI_DLL");
  setenv("KORVEL_LIB_CRYPTUI_DLL", "/opt/other/libui.so", 1);
  EXPECT_EQ(platform::MapLibraryName("Cryptui.dll"), "/opt/other/libui.so");
  unsetenv("KORVEL_LIB_CRYPTUI_DLL");
}

}  // namespace
}  // namespace korvel::test

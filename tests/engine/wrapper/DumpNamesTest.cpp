// The file names of a store dump: a certificate's UID names its file only when it is one
// plain name; "." and "..", a folder separator of either kind or a control character make
// it count as no UID ("cer" + counter), are traced, and do not stop the dump.
#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "support/EngineHelpers.h"
#include "engine/runtime/CapiFinal.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "support/Shell.h"

namespace korvel::test {
namespace {

using namespace signcore;
namespace w = wincrypt;

struct TUidCase {
  const char* Subject;  // as printf writes it for openssl -subj
  const char* Uid;      // the common name as the trace shows it
  bool Plain;
};

const TUidCase kCases[] = {
    {"/CN=Plain Name", "Plain Name", true},
    {"/CN=..", "..", false},
    {"/CN=v1.2", "v1.2", true},
    {"/CN=.", ".", false},
    {"/CN=a\\\\\\\\b", "a\\b", false},
    {"/CN=up\\\\/down", "up/down", false},
    {"/CN=x\\001y", "x\001y", false},
    {"/CN=Ёлкин", "Ёлкин", true},
};

std::set<std::string> Names(const std::string& Dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(Dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

class DumpNames : public EngineHelpersTest {
 protected:
  void SetUp() override {
    EngineHelpersTest::SetUp();
    CapiPoolStart();
  }
  void TearDown() override {
    CapiFinalization();
    EngineHelpersTest::TearDown();
  }
  TCryptoAPI20Engine E;
};

TEST_F(DumpNames, UidsThatAreNoPlainNameCountAsEmpty) {
  TTempDir pki;
  const std::string key = pki / "k.pem";
  ASSERT_EQ(Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + key + "' 2>/dev/null"), 0);
  HCERTSTORE store = FCertOpenStore(reinterpret_cast<LPCSTR>(w::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
  ASSERT_NE(store, nullptr);
  int n = 0;
  for (const auto& c : kCases) {
    const std::string der = pki / ("c" + std::to_string(++n) + ".der");
    std::string log;
    ASSERT_EQ(Shell("openssl req -x509 -key '" + key + "' -utf8 -subj \"$(printf '" + c.Subject +
                        "')\" -set_serial " + std::to_string(n) + " -days 2 -outform DER -out '" + der + "' 2>&1",
                    &log),
              0)
        << c.Uid << ": " << log;
    const Bytes b = ReadBytes(der);
    PCCERT_CONTEXT cert = FCertCreateCertificateContext(w::ENCODING_TYPE, b.data(), static_cast<DWORD>(b.size()));
    ASSERT_NE(cert, nullptr) << c.Uid;
    EXPECT_TRUE(FCertAddCertificateContextToStore(store, cert, w::CERT_STORE_ADD_ALWAYS, nullptr)) << c.Uid;
    FCertFreeCertificateContext(cert);
  }
  TCryptoAPI20_DLL* wrapper = nullptr;
  ASSERT_EQ(E.GetCryptoAPI(true, wrapper, true), 0);
  ASSERT_NE(wrapper, nullptr);

  TTempDir out;
  ClearTrace();
  wrapper->SaveCertificatesFromStore(store, Utf8ToString(out.Path()), u"Names", false, u"2.5.4.3");
  FCertCloseStore(store, 0);

  // The counter counts every file written, named by its UID or not.
  std::set<std::string> expected;
  int counter = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Uid);
    expected.insert(c.Plain ? std::string(c.Uid) + ".cer" : "cer" + std::to_string(counter) + ".cer");
    ++counter;
    const std::string line = std::string("SaveCertificatesFromStore - UID is no file name: ") + c.Uid;
    size_t traced = 0;
    for (const auto& l : Trace()) traced += l == line;
    EXPECT_EQ(traced, c.Plain ? 0u : 1u);
  }
  // Files only, all in the folder itself: no folder was made from a name.
  EXPECT_EQ(Names(out.Path()), expected);
}

}  // namespace
}  // namespace korvel::test

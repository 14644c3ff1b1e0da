// libsigncore.so as a client loads it: a CA and an own certificate handed over by buffer
// count at once in the certificate report and in a signature that checks the own chain, and
// the caches let go of the own certificate when the client clears them. The key sits in a
// container of the CryptoAPI library under a temporary home; openssl makes the PKI.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace korvel::test {
namespace {

using Engine = uintptr_t;

int Sh(const std::string& Command) {
  const int rc = std::system(("(" + Command + ") >/dev/null 2>&1").c_str());
  EXPECT_EQ(rc, 0) << Command;
  return rc;
}

std::u16string Wide(const std::string& Text) { return std::u16string(Text.begin(), Text.end()); }
std::string Narrow(const char16_t* Text) {
  std::string out;
  for (; *Text; ++Text) out += *Text < 0x80 ? static_cast<char>(*Text) : '?';
  return out;
}

// The value of a report line ("" when the report has none).
std::string Line(const std::string& Report, const std::string& Key) {
  const size_t at = Report.find(Key + "=");
  if (at == std::string::npos) return "";
  const size_t end = Report.find('\r', at);
  return Report.substr(at + Key.size() + 1, end == std::string::npos ? std::string::npos : end - at - Key.size() - 1);
}

class OwnAndCa : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KORVEL_CAPI_HOME", (Home / "capi").c_str(), 1);
    // The PKI: a root, two certificates of one key issued by it, and a copy of the first
    // whose signature is damaged.
    ASSERT_EQ(Sh("cd '" + Home.Path() + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key "
                 "-subj '/CN=Exports Root/O=Korvel' -days 30 -addext basicConstraints=critical,CA:TRUE "
                 "-addext keyUsage=critical,keyCertSign,cRLSign -outform DER -out ca.der && "
                 "openssl x509 -inform DER -in ca.der -out ca.pem && "
                 "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out own.key && "
                 "openssl rsa -in own.key -outform MS\\ PRIVATEKEYBLOB -out own.blob && "
                 "openssl req -new -key own.key -subj '/CN=Exports Own/O=Korvel' -out own.csr && "
                 "openssl req -new -key own.key -subj '/CN=Exports Two/O=Korvel' -out two.csr && "
                 "printf 'keyUsage=digitalSignature,keyEncipherment\\n' > ext.cnf && "
                 "openssl x509 -req -in own.csr -CA ca.der -CAform DER -CAkey ca.key -set_serial 0x4101 -days 30 "
                 "-extfile ext.cnf -outform DER -out own.der && "
                 "openssl x509 -req -in two.csr -CA ca.der -CAform DER -CAkey ca.key -set_serial 0x4102 -days 30 "
                 "-extfile ext.cnf -outform DER -out two.der"),
              0);
    std::string damaged = ReadFile(Home / "own.der");
    ASSERT_FALSE(damaged.empty());
    damaged.back() = static_cast<char>(damaged.back() ^ 0x5A);
    Home.Write("damaged.der", damaged);
    // The key in the container its certificates name ("Exports Own" by the common name).
    Capi = dlopen(KORVEL_CAPI_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Capi, nullptr) << dlerror();
    auto acquire = reinterpret_cast<int (*)(uintptr_t*, const char16_t*, const char16_t*, uint32_t, uint32_t)>(
        dlsym(Capi, "CryptAcquireContextW"));
    auto import = reinterpret_cast<int (*)(uintptr_t, const void*, uint32_t, uintptr_t, uint32_t, uintptr_t*)>(
        dlsym(Capi, "CryptImportKey"));
    auto release = reinterpret_cast<int (*)(uintptr_t, uint32_t)>(dlsym(Capi, "CryptReleaseContext"));
    auto destroy = reinterpret_cast<int (*)(uintptr_t)>(dlsym(Capi, "CryptDestroyKey"));
    ASSERT_TRUE(acquire && import && release && destroy);
    const std::string blob = ReadFile(Home / "own.blob");
    for (const char16_t* name : {u"Exports Own", u"Exports Two"}) {
      uintptr_t prov = 0, key = 0;
      ASSERT_TRUE(acquire(&prov, name, nullptr, 1, 8 /* CRYPT_NEWKEYSET */));
      ASSERT_TRUE(import(prov, blob.data(), static_cast<uint32_t>(blob.size()), 0, 0, &key));
      destroy(key);
      release(prov, 0);
    }
    Lib = dlopen(KORVEL_SIGNCORE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Lib, nullptr) << dlerror();
    E = Fn<Engine (*)(const char16_t*)>("GetCryptObj")(u"Ms Crypto API 2.0");
    ASSERT_NE(E, 0u);
  }
  void TearDown() override {
    if (E) Fn<void (*)(Engine)>("DoneEngine")(E);
    if (Lib) {
      Fn<void (*)()>("Qn_FinitLibrary")();
      dlclose(Lib);
    }
    if (Capi) dlclose(Capi);
    unsetenv("KORVEL_CAPI_HOME");
  }
  template <class T>
  T Fn(const char* Name) {
    void* p = dlsym(Lib, Name);
    EXPECT_NE(p, nullptr) << Name;
    return reinterpret_cast<T>(p);
  }
  // A public parameter number (1-based), as a client sets it.
  void Set(int32_t Number, const std::string& Value) {
    ASSERT_EQ(Fn<int32_t (*)(Engine, int32_t, const char16_t*)>("SetCryptoParamValue")(E, Number, Wide(Value).c_str()),
              0);
  }
  // Folders of their own: a new set of folders makes the engine build new stores.
  void Folders(const std::string& Name) {
    std::filesystem::create_directories(Home / (Name + "/ca"));
    std::filesystem::create_directories(Home / (Name + "/ab"));
    Set(4, Home / (Name + "/ca"));
    Set(5, Home / (Name + "/ab"));
    Set(6, "SHA1");
    Set(22, "2.5.4.3");
    Set(23, "2.5.4.3");
  }
  int32_t Import(int32_t Type, const std::string& File) {
    const std::string bytes = ReadFile(Home / File);
    return Fn<int32_t (*)(Engine, int32_t, int32_t, const void*, int32_t)>("Import")(
        E, Type, 0, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  // The report of a certificate file.
  std::string Report(const std::string& File) {
    std::vector<char16_t> report(5000, 0);
    const int32_t rc = Fn<int32_t (*)(Engine, const char16_t*, char16_t*)>("GetPublicKeyPropertiesByFile")(
        E, Wide(Home / File).c_str(), report.data());
    EXPECT_EQ(rc, 0) << File;
    return Narrow(report.data());
  }
  int32_t Sign(std::string& Signature) {
    std::vector<char> out(16384);
    int32_t size = static_cast<int32_t>(out.size());
    const std::string data = "Payment order 41: 10.00 RUB";
    const int32_t rc = Fn<int32_t (*)(Engine, const void*, int32_t, void*, int32_t*, const char16_t*)>("SignData")(
        E, data.data(), static_cast<int32_t>(data.size()), out.data(), &size, u"");
    Signature.assign(out.data(), rc == 0 ? static_cast<size_t>(size) : 0);
    Home.Write("data.bin", data);
    return rc;
  }
  std::string CurrentUid(int32_t& Result) {
    char16_t uid[300] = {};
    Result = Fn<int32_t (*)(Engine, char16_t*)>("GetCurrentUserUID")(E, uid);
    return Narrow(uid);
  }

  TTempDir Home;
  void* Capi = nullptr;
  void* Lib = nullptr;
  Engine E = 0;
};

// A CA, the own certificate and its installation handed over by buffer, then at once the
// report and a signature that checks the own chain: both see the CA, and the true state of
// the own certificate shows.
TEST_F(OwnAndCa, ImportedCaAndOwnCertificateCountInTheNextReportAndSignature) {
  const struct {
    const char* Own;
    const char* OwnCheck;  // CheckRes of the own certificate's report
    int32_t SignResult;
  } cases[] = {
      {"own.der", "0", 0},
      // A damaged signature is what the report and the signature name, not a missing CA.
      {"damaged.der", "52", 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Own);
    Folders(std::string("row-") + c.Own);
    Set(3, "");
    Set(36, "Yes");
    ASSERT_EQ(Import(5, "ca.der"), 0);
    ASSERT_EQ(Import(13, c.Own), 0);
    ASSERT_EQ(Import(22, c.Own), 0);
    EXPECT_EQ(Line(Report(c.Own), "CheckRes"), c.OwnCheck);
    EXPECT_EQ(Line(Report("ca.der"), "CheckRes"), "0");
    std::string signature;
    EXPECT_EQ(Sign(signature), c.SignResult);
    if (c.SignResult == 0) {
      Home.Write("sig.p7s", signature);
      EXPECT_EQ(Sh("openssl cms -verify -binary -inform DER -in '" + (Home / "sig.p7s") + "' -content '" +
                   (Home / "data.bin") + "' -CAfile '" + (Home / "ca.pem") + "' -purpose any -out /dev/null"),
                0);
    }
  }
}

// ClearCash and UpdateCertificateCash of the own UID let go of the own certificate: one from
// the user certificate file is read again at the next call, one handed over only by buffer is
// gone until it is handed over again.
TEST_F(OwnAndCa, ClearedCachesReadTheOwnCertificateFileAgainAndForgetAnImportedOne) {
  const struct {
    const char* Name;
    std::function<void(Engine, const char16_t*)> Clear;
  } clears[] = {
      {"ClearCash", [this](Engine e, const char16_t*) { Fn<void (*)(Engine)>("ClearCash")(e); }},
      {"UpdateCertificateCash",
       [this](Engine e, const char16_t* own) {
         EXPECT_EQ(Fn<int32_t (*)(Engine, const char16_t*)>("UpdateCertificateCash")(e, own), 0);
       }},
  };
  for (const auto& c : clears) {
    SCOPED_TRACE(c.Name);
    Folders(c.Name);
    Set(36, "No");
    int32_t rc = 0;
    // From the file: the file changes under the engine; the cache holds the old one until
    // it is cleared.
    const std::string file = Home / (std::string(c.Name) + "/self.der");
    std::filesystem::copy_file(Home / "own.der", file);
    Set(3, file);
    EXPECT_EQ(CurrentUid(rc), "Exports Own");
    std::filesystem::copy_file(Home / "two.der", file, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(CurrentUid(rc), "Exports Own");
    c.Clear(E, u"Exports Own");
    EXPECT_EQ(CurrentUid(rc), "Exports Two");
    EXPECT_EQ(rc, 0);
    // Handed over by buffer only: gone after the clearing, back when handed over again.
    Set(3, "");
    ASSERT_EQ(Import(13, "two.der"), 0);
    EXPECT_EQ(CurrentUid(rc), "Exports Two");
    c.Clear(E, u"Exports Two");
    EXPECT_EQ(CurrentUid(rc), "");
    EXPECT_EQ(rc, 24);
    ASSERT_EQ(Import(13, "two.der"), 0);
    EXPECT_EQ(CurrentUid(rc), "Exports Two");
  }
}

}  // namespace
}  // namespace korvel::test

// PFX import into a disk key folder and certificate files (ExportObject 46), and the
// subject and issuer names of a certificate (ExportObject 54 and 55).
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "engine/binding/cryptapi.h"
#include "SelectTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;
namespace fs = std::filesystem;

// The password the user "enters"; how often it was asked.
std::u16string gPassword;
// Lets a test show that a failure was found before any password was asked.
int gAsked = 0;

int32_t AnswerPassword(char16_t* Buffer, int32_t BufferSize) {
  ++gAsked;
  // A password longer than BufferSize is refused with 0; otherwise it is copied with its
  // terminator and 1 means entered.
  if (static_cast<int32_t>(gPassword.size()) > BufferSize) return 0;
  std::memcpy(Buffer, gPassword.c_str(), (gPassword.size() + 1) * sizeof(char16_t));
  return 1;
}

class Pfx : public SelectTest {
 protected:
  // Each test starts with the password "secret" and a zero count, with the callback registered.
  // Parameters 23, 3 and 4 point the key folder, the user certificate file and the CA certificate
  // folder into this test's own Work directory.
  void SetUp() override {
    SelectTest::SetUp();
    gPassword = u"secret";
    gAsked = 0;
    Engine().SetPasswordRequest(&AnswerPassword);
    Location(u"DISK:" + Utf8ToString(Work / "keys"));
    ASSERT_EQ(Engine().SetCryptoParamValue(3, Utf8ToString(Work / "user/self.cer").c_str()), 0);
    ASSERT_EQ(Engine().SetCryptoParamValue(4, Utf8ToString(Work / "ca").c_str()), 0);
  }
  void Location(const String& Value) { ASSERT_EQ(Engine().SetCryptoParamValue(23, Value.c_str()), 0); }
  // Empty Data goes out as a null pointer with size 0. The size Export reports is kept in LastSize
  // even on failure, so a test can read the size that was needed.
  int32_t Import(const Bytes& Data, std::u16string* Provider = nullptr, int32_t Capacity = 1024) {
    std::vector<char> out;
    int32_t size = 0;
    const int32_t rc = Export(46, Data.empty() ? nullptr : Data.data(), static_cast<int32_t>(Data.size()), 0,
                              Capacity, out, size);
    // On success the output holds the provider name as UTF-16 text with its terminator.
    if (rc == 0 && Provider) *Provider = reinterpret_cast<const char16_t*>(out.data());
    LastSize = size;
    return rc;
  }
  // The temporary containers the import made, as the key-link trace names them.
  std::vector<std::string> TracedContainers() {
    std::vector<std::string> names;
    // Captures the text between "ContainerName=" and ", ProvName=" in each trace line.
    const std::regex re("GetCertKeyProvInfoEx - ContainerName=(.*), ProvName=");
    for (const auto& l : Trace()) {
      std::smatch m;
      if (std::regex_search(l, m, re)) names.push_back(m[1]);
    }
    return names;
  }
  static bool ContainerExists(const std::string& Name) {
    const String name = Utf8ToString(Name);
    HCRYPTPROV h = 0;
    // The container exists if an acquire succeeds for either provider type; the handle is released
    // at once.
    for (DWORD type : {1u, 24u}) {
      if (FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, type, w::CRYPT_SILENT)) {
        FCryptReleaseContext(h, 0);
        return true;
      }
    }
    return false;
  }
  // True if any trace line holds either password the tests give.
  bool PasswordTraced() {
    for (const auto& l : Trace())
      if (l.find("secret") != std::string::npos || l.find("wrong-one") != std::string::npos) return true;
    return false;
  }
  TTempDir Work;
  int32_t LastSize = 0;
};

TEST_F(Pfx, SizeQueryAndPathAndBlobChecks) {
  std::vector<char> out;
  int32_t size = 0;
  // A capacity of -1 only asks for the size: 0 comes back with 1024, even for a one-byte input.
  ASSERT_EQ(Export(46, "x", 1, 0, -1, out, size), 0);
  EXPECT_EQ(size, 1024);

  const Bytes pfx = SelFxBytes("user.pfx");
  const struct {
    String Location;
    const char* Trace;
  } cases[] = {
      {u"", "TCryptoAPI20Engine.ExportFromPFX: Empty paths!"},
      {Utf8ToString(Work / "keys"), "TCryptoAPI20Engine.ExportFromPFX: Wrong path!"},
      {u"DIS:" + Utf8ToString(Work / "keys"), "TCryptoAPI20Engine.ExportFromPFX: Wrong path!"},
  };
  // Each bad location (empty, no prefix, misspelled prefix) gives 2 and exactly one trace line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Trace);
    Location(c.Location);
    ClearTrace();
    EXPECT_EQ(Import(pfx), 2);
    EXPECT_EQ(Count(c.Trace), 1u);
  }
  // The prefix is matched regardless of case, so "disk:" passes the path check and the empty blob
  // is what fails next.
  Location(u"disk:" + Utf8ToString(Work / "keys"));
  ClearTrace();
  EXPECT_EQ(Import({}), 2);
  EXPECT_EQ(Count("TCryptoAPI20Engine.ExportFromPFX: Empty blob!"), 1u);
  // Neither a bad location nor an empty blob asks for a password.
  EXPECT_EQ(gAsked, 0);
}

TEST_F(Pfx, NotAPfxEmptyAndWrongPassword) {
  // A certificate instead of a PFX is refused with 96 before any password is asked.
  EXPECT_EQ(Import(SelFxBytes("alpha.der")), 96);
  EXPECT_EQ(Count("TCryptoAPI20_DLL.ExportFromPFX: Wrong PFX blob!"), 1u);
  EXPECT_EQ(gAsked, 0);

  // An entered empty password gives 2 with its own trace line.
  gPassword = u"";
  EXPECT_EQ(Import(SelFxBytes("user.pfx")), 2);
  EXPECT_EQ(Count("TCryptoAPI20_DLL.ExportFromPFX: No password!"), 1u);

  // A wrong password answers the engine's code for it, with its text (the platform's error
  // has the number of another engine code).
  gPassword = u"wrong-one";
  EXPECT_EQ(Import(SelFxBytes("user.pfx")), 99);
  char16_t text[256] = {};
  Engine().GetCryptoErrorString(99, text);
  EXPECT_EQ(std::u16string(text), u"Неверный пароль, либо контейнер секретных ключей испорчен");
  // Neither password text may reach the trace.
  EXPECT_FALSE(PasswordTraced());
  // A failed decryption writes no user certificate.
  EXPECT_FALSE(fs::exists(Work / "user/self.cer"));
}

TEST_F(Pfx, WithoutAPrivateKeyTheCertificatesAreStillWritten) {
  // nokey.pfx: the sub CA and the root, no key.
  EXPECT_EQ(Import(SelFxBytes("nokey.pfx")), 97);
  EXPECT_EQ(Count("TCryptoAPI20_DLL.ExportFromPFX: No private key in PFX!"), 1u);
  EXPECT_EQ(DerByOpenssl(Work / "ca/cert_1.cer"), SelFxBytes("sub.der"));
  EXPECT_EQ(DerByOpenssl(Work / "ca/cert_2.cer"), SelFxBytes("root.der"));
  // The file holds the PEM text with its NUL.
  const std::string text = ReadFile(Work / "ca/cert_1.cer");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\0');
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
}

TEST_F(Pfx, TheUserKeyGoesToTheKeyFolderAndTheCertificatesToTheirFiles) {
  std::u16string provider;
  const int32_t rc = Import(SelFxBytes("user.pfx"), &provider);
  // The import made one temporary container for the user's key; whatever the answer, it
  // is gone afterwards, and the password was never traced.
  const auto containers = TracedContainers();
  // These checks come before ASSERT_EQ(rc, 0), so a failed import still shows whether its
  // temporary container was removed.
  EXPECT_EQ(containers.size(), 1u);
  for (const auto& c : containers) EXPECT_FALSE(ContainerExists(c)) << c;
  EXPECT_FALSE(PasswordTraced());
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(provider.empty());
  // LastSize counts the bytes of the UTF-16 name with its terminator: a 10-character name gives
  // (10 + 1) * 2 = 22.
  EXPECT_EQ(LastSize, static_cast<int32_t>((provider.size() + 1) * 2));
  // One key file (and its password-key file) named by the 40-character identifier.
  int keys = 0;
  for (const auto& e : fs::directory_iterator(Work / "keys")) {
    const std::string name = e.path().filename().string();
    // Every file in the key folder, .key or .mk, has a 40-hex-digit name. Only .key files are
    // counted, and each must have mode 0600.
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9A-Fa-f]{40}\\.(key|mk)"))) << name;
    if (e.path().extension() == ".key") {
      ++keys;
      struct stat st {};
      ASSERT_EQ(stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(DerByOpenssl(Work / "user/self.cer"), SelFxBytes("user.der"));
  // With a key present, the user certificate goes to self.cer and the CA files start at cert_2. So
  // cert_1 is absent, unlike the key-less import, where the sub CA is cert_1.
  EXPECT_FALSE(fs::exists(Work / "ca/cert_1.cer"));
  EXPECT_EQ(DerByOpenssl(Work / "ca/cert_2.cer"), SelFxBytes("sub.der"));
  EXPECT_EQ(DerByOpenssl(Work / "ca/cert_3.cer"), SelFxBytes("root.der"));
}

TEST_F(Pfx, AShortOutputBufferGives23WithTheNeededSize) {
  const int32_t rc = Import(SelFxBytes("user.pfx"), nullptr, 2);
  // The short-buffer code 23 comes with the needed size in LastSize, larger than the 2 given.
  EXPECT_EQ(rc, 23);
  EXPECT_GT(LastSize, 2);
}

// ---- names -----------------------------------------------------------------------------------

class Names : public SelectTest {};

// Type 55 with flags 3 gives attribute=value pairs of the subject, flags 1 gives the values only,
// and type 54 gives the issuer; PEM input gives the same name as DER.
TEST_F(Names, SubjectAndIssuerInBytesWithoutTerminator) {
  const Bytes der = SelFxBytes("alpha.der");
  const std::string pem = ReadFile(SelFx("alpha.pem"));
  const struct {
    int32_t Type;
    int32_t Flags;
    const void* Data;
    size_t Size;
    std::string Prefix;
  } cases[] = {
      {55, 3, der.data(), der.size(), "CN=Alpha Key, O=ACME, C=RU"},
      {55, 3, pem.data(), pem.size(), "CN=Alpha Key, O=ACME, C=RU"},
      {55, 1, der.data(), der.size(), "Alpha Key, ACME, RU"},
      {54, 3, der.data(), der.size(), "CN=Select Root CA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Prefix);
    std::vector<char> out;
    int32_t size = 0;
    // With capacity -1 only the size in bytes comes back; it must be positive and even, since the
    // name is UTF-16.
    ASSERT_EQ(Export(c.Type, c.Data, static_cast<int32_t>(c.Size), c.Flags, -1, out, size), 0);
    const int32_t bytes = size;
    ASSERT_GT(bytes, 0);
    ASSERT_EQ(bytes % 2, 0);
    // Exactly the bytes: no terminator written after them.
    ASSERT_EQ(Export(c.Type, c.Data, static_cast<int32_t>(c.Size), c.Flags, bytes, out, size), 0);
    EXPECT_EQ(size, bytes);
    const std::u16string name(reinterpret_cast<const char16_t*>(out.data()), static_cast<size_t>(bytes) / 2);
    EXPECT_EQ(U8(name).rfind(c.Prefix, 0), 0u) << U8(name);
    // The byte just after the name is still 0x7F, so nothing was written past it.
    EXPECT_EQ(out[static_cast<size_t>(bytes)], '\x7F');
    // One byte short: 5 with the size.
    size = bytes - 1;
    // The buffer is 8 bytes larger than the claimed size, so only the size argument makes the call
    // fall short.
    out.assign(static_cast<size_t>(bytes) + 8, '\x7F');
    EXPECT_EQ(Engine().ExportObject(c.Type, c.Data, static_cast<int32_t>(c.Size), c.Flags, out.data(), size), 5);
    EXPECT_EQ(size, bytes);
  }
  std::vector<char> out;
  int32_t size = 0;
  // Input that is neither DER nor PEM fails with a nonzero code.
  EXPECT_NE(Export(55, "garbage", 7, 3, 100, out, size), 0);
}

}  // namespace
}  // namespace korvel::test

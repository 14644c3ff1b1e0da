// Key generation with the hardware digest asks for the SafeTouch reader first: without a
// PC/SC library or a reader list the answer is 93, without that reader among the readers
// 94, and in both cases before any container is made. A token serial required by the
// "Token ID" setting must be the serial of the new key's token: another one answers 101
// and the new container goes again.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "engine/runtime/CapiFinal.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "support/KeysTestUtil.h"
#include "support/TestFiles.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

class KeyGenReaders : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    CapiPoolStart();
    // Parameters by their internal numbers: a complete RSA request with the hardware digest.
    const std::pair<int, std::string> values[] = {
        {5, "SHA1"},          {10, "1024"},        {11, "Ivan Test"},         {13, "Korvel"},
        {17, "RU"},           {18, Dir / "new.req"}, {19, "RSA_SHA1RSA"},     {21, "2.5.4.3"},
        {22, "FIXED_NAME:KG"}, {25, "digitalSignature"}, {33, "1"},
    };
    for (const auto& [n, v] : values) ASSERT_EQ(E.SetCryptoParamValue(n + 1, Utf8ToString(v).c_str()), 0) << n;
  }
  void TearDown() override {
    CapiFinalization();
    for (const char* name : {"KORVEL_LIB_WINSCARD_DLL", "KORVEL_SCARD_SCRIPT", "KORVEL_SCARD_LOG"}) ::unsetenv(name);
    KeysTest::TearDown();
  }
  // The scripted PC/SC library with the script lines given.
  void Scripted(const std::string& Script) {
    ::setenv("KORVEL_LIB_WINSCARD_DLL", KORVEL_SCARD_SCRIPTED, 1);
    ::setenv("KORVEL_SCARD_SCRIPT", Dir.Write("scard.txt", Script).c_str(), 1);
    ::setenv("KORVEL_SCARD_LOG", (Dir / "scard.log").c_str(), 1);
  }
  static bool FileExists(const std::string& Path) { return ::access(Path.c_str(), F_OK) == 0; }
  // The container names of the default provider.
  static std::set<std::string> Containers() {
    std::set<std::string> names;
    HCRYPTPROV h = 0;
    if (!FCryptAcquireContextW(&h, nullptr, nullptr, 1, wincrypt::CRYPT_VERIFYCONTEXT)) return names;
    DWORD flags = wincrypt::CRYPT_FIRST;
    for (;;) {
      char name[1024];
      DWORD len = sizeof name;
      if (!FCryptGetProvParam(h, wincrypt::PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, flags)) break;
      names.insert(name);
      flags = 0;
    }
    FCryptReleaseContext(h, 0);
    return names;
  }
  TTempDir Dir;
  TCryptoAPI20Engine E;
};

// The device name every container of the provider reports.
PFN_CryptGetProvParam gGetProv = nullptr;
BOOL DeviceGetProv(HCRYPTPROV h, DWORD p, BYTE* d, DWORD* n, DWORD f) {
  std::string text;
  if (p == wincrypt::PP_FQCN)
    text = "\\\\.\\AKS ifdh 0\\KG";
  else if (p == wincrypt::PP_UNIQUE_CONTAINER)
    text = "SCARD\\ETOKEN_PRO_00001234\\KG";
  else
    return gGetProv(h, p, d, n, f);
  const DWORD need = static_cast<DWORD>(text.size() + 1);
  if (d && *n < need) {
    *n = need;
    return 0;
  }
  if (d) std::memcpy(d, text.c_str(), need);
  *n = need;
  return 1;
}

class KeyGenTokenID : public KeyGenReaders {
 protected:
  void SetUp() override {
    KeyGenReaders::SetUp();
    ASSERT_EQ(E.SetCryptoParamValue(34, u"0"), 0);  // no hardware digest
    // No token library: the serial comes from the device name.
    ::setenv("KORVEL_LIB_ETPKCS11_DLL", (Dir / "missing-eTPKCS11.so").c_str(), 1);
    gGetProv = FCryptGetProvParam;
    FCryptGetProvParam = &DeviceGetProv;
  }
  void TearDown() override {
    FCryptGetProvParam = gGetProv;
    ::unsetenv("KORVEL_LIB_ETPKCS11_DLL");
    KeyGenReaders::TearDown();
  }
};

TEST_F(KeyGenReaders, NoReaderListOrNoSafeTouchReaderStopsBeforeAnyContainer) {
  MakeKeyCert("existing", "/CN=existing", "901");
  const auto before = Containers();
  ASSERT_EQ(before.count("existing"), 1u);
  const struct {
    const char* Name;
    const char* Library;  // nullptr: the scripted one
    const char* Script;
    int32_t Code;
  } cases[] = {
      {"no PC/SC library", "missing-libpcsclite.so.1", "", 93},
      {"the size query fails", nullptr, "size=0x8010002E\n", 93},
      {"no context", nullptr, "establish=0x8010001D\n", 93},
      {"no reader", nullptr, "readers=\n", 94},
      {"other readers only", nullptr, "readers=Other Reader 00 00|SafeTouch Clone 00 01\n", 94},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Library) {
      ::setenv("KORVEL_LIB_WINSCARD_DLL", (Dir / c.Library).c_str(), 1);
    } else {
      Scripted(c.Script);
    }
    ClearTrace();
    EXPECT_EQ(E.GenerateNewSEK(), c.Code);
    EXPECT_EQ(Containers(), before);
    EXPECT_EQ(Count("InternalKeyGen -ContainerName="), 0u);
  }
  // The reader names were looked at, one by one.
  EXPECT_EQ(Count("FindSafeTouchReader - Reader Other Reader 00 00"), 1u);
  EXPECT_EQ(Count("FindSafeTouchReader - Reader SafeTouch Clone 00 01"), 1u);

  // With the reader (in any letter case) the generation goes on to make its key.
  Scripted("readers=Other Reader 00 00|safetech SAFETOUCH 00 01\n");
  ClearTrace();
  const int32_t r = E.GenerateNewSEK();
  EXPECT_NE(r, 93);
  EXPECT_NE(r, 94);
  EXPECT_EQ(Count("InternalKeyGen -ContainerName=KG"), 1u) << r;
}

TEST_F(KeyGenTokenID, AnotherTokenAnswers101AndLeavesNoContainer) {
  const auto before = Containers();
  ASSERT_EQ(E.SetCryptoParamValue(46, u"5678"), 0);
  EXPECT_EQ(E.GenerateNewSEK(), 101);
  EXPECT_EQ(Containers(), before);
  EXPECT_EQ(Count("CheckSecretKeyDeviceID - Read TokenID=1234 is not equals to 5678"), 1u);
  EXPECT_FALSE(FileExists(Dir / "new.req"));

  // The same serial written with its leading zeros: the key is made.
  ASSERT_EQ(E.SetCryptoParamValue(46, u"00001234"), 0);
  EXPECT_EQ(E.GenerateNewSEK(), 0);
  EXPECT_EQ(Containers().count("KG"), 1u);
  EXPECT_TRUE(FileExists(Dir / "new.req"));
}

}  // namespace
}  // namespace korvel::test

// The token serial of the engine's own key (ExportObject 33): the engine's own certificate
// and its key in a container of the CryptoAPI library, whose reader and device names the
// test chooses, and the token serial from the software token's standard-names build.
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <string>

#include "engine/runtime/CapiFinal.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "support/KeysTestUtil.h"
#include "support/Shell.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;

// The reader and device names the key's provider reports.
PFN_CryptGetProvParam gGetProv = nullptr;
std::string gReader, gDevice;
BOOL PutText(const std::string& Text, BYTE* Data, DWORD* Len) {
  const DWORD need = static_cast<DWORD>(Text.size() + 1);
  if (Data && *Len < need) {
    *Len = need;
    return 0;
  }
  if (Data) std::memcpy(Data, Text.c_str(), need);
  *Len = need;
  return 1;
}
BOOL DeviceGetProv(HCRYPTPROV h, DWORD p, BYTE* d, DWORD* n, DWORD f) {
  if (p == w::PP_FQCN) return PutText("\\\\.\\" + gReader + "\\Signer", d, n);
  if (p == w::PP_UNIQUE_CONTAINER) return PutText(gDevice, d, n);
  return gGetProv(h, p, d, n, f);
}

class EngineTokenID : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
    MakeOwn("Signer", "/CN=Signer/O=Korvel", "100");
    Set(21, "2.5.4.3");
    Set(22, "2.5.4.3");
    Set(35, "No");
    gGetProv = FCryptGetProvParam;
    FCryptGetProvParam = &DeviceGetProv;
    ::setenv("KORVEL_TOKENS_HOME", (Home / "tokens").c_str(), 1);
    ::setenv("KORVEL_LIB_ETPKCS11_DLL", KORVEL_ETOKEN_LIBRARY, 1);
    ASSERT_EQ(Shell("mkdir -p '" + Home / "tokens" + "'"), 0);
    for (const auto& [slot, serial] : {std::pair{"2", "0000000000000111"}, std::pair{"7", "0000000000AB0222"}})
      ASSERT_EQ(Shell(std::string("'") + KORVEL_TOKENTOOL + "' create --slot " + slot + " --serial " + serial), 0);
  }
  void TearDown() override {
    StopEngine();
    FCryptGetProvParam = gGetProv;
    ::unsetenv("KORVEL_TOKENS_HOME");
    ::unsetenv("KORVEL_LIB_ETPKCS11_DLL");
    EngineTest::TearDown();
  }
  // ExportObject 33 into a buffer of Capacity bytes (nil for a negative one).
  int32_t Export(int32_t Capacity, std::string& Data, int32_t& Size) {
    std::string buffer(Capacity < 0 ? 0 : static_cast<size_t>(Capacity), '#');
    Size = Capacity;
    const int32_t r = E.ExportObject(33, nullptr, 0, 0, Capacity < 0 ? nullptr : buffer.data(), Size);
    Data = buffer;
    return r;
  }

};

TEST_F(EngineTokenID, TheSerialOfTheKeysTokenWithItsSizes) {
  gReader = "AKS ifdh 1";
  gDevice = "SCARD\\ETOKEN_PRO_0000FFFF\\Signer";
  std::string data;
  int32_t size = 0;
  EXPECT_EQ(Export(-1, data, size), 0);
  EXPECT_EQ(size, 6);  // "AB0222", no terminator
  EXPECT_EQ(Export(5, data, size), -1);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(data, "#####");
  EXPECT_EQ(Export(8, data, size), 0);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(data, "AB0222##");
  EXPECT_EQ(E.FLastTokenError, 0);
  EXPECT_EQ(Count("ExportTokenID - ID=AB0222"), 3u);
  // A second read on the cached key.
  AnsiString id;
  EXPECT_EQ(E.GetTokenID(id), 0);
  EXPECT_EQ(id, "AB0222");
}

TEST_F(EngineTokenID, WithoutTheLibraryTheDeviceNameAnswers) {
  ::setenv("KORVEL_LIB_ETPKCS11_DLL", (Home / "missing.so").c_str(), 1);
  gReader = "AKS ifdh 0";
  gDevice = "SCARD\\ETOKEN_PRO_00001234\\Signer";
  AnsiString id;
  EXPECT_EQ(E.GetTokenID(id), 0);
  EXPECT_EQ(id, "1234");
  EXPECT_EQ(E.FLastTokenError, -1);
  // No serial at all: 84, whose text names the library's code. The device name is read
  // when the key is loaded.
  E.ResetAllKeys();
  gDevice = "SCARD\\ETOKEN";
  EXPECT_EQ(E.GetTokenID(id), 84);
  EXPECT_EQ(id, "");
  EXPECT_EQ(E.FLastTokenError, -1);
  // A reader slot beyond the module's slots is the module's error.
  ::setenv("KORVEL_LIB_ETPKCS11_DLL", KORVEL_ETOKEN_LIBRARY, 1);
  gReader = "AKS ifdh 5";
  E.ResetAllKeys();
  EXPECT_EQ(E.GetTokenID(id), 84);
  EXPECT_EQ(E.FLastTokenError, static_cast<int32_t>(CKR_SLOT_ID_INVALID));
}

TEST_F(EngineTokenID, WithoutTheOwnCertificateItsErrorAnswers) {
  Set(2, Home / "missing.der");
  AnsiString id = "stale";
  const int32_t r = E.GetTokenID(id);
  EXPECT_NE(r, 0);
  EXPECT_NE(r, 84);
  EXPECT_EQ(id, "");
}

}  // namespace
}  // namespace korvel::test

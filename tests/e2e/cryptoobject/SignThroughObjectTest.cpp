// The first signature end to end: korvelhost's crypto-provider object, with the keyforge
// adapter found by default, a sign configuration choosing signcore's CryptoAPI engine with
// its parameters by name, a key in a container of the CryptoAPI library and its certificate
// made by openssl. The signature is checked by openssl and by the object itself.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/Qn_MimeCode.h"
#include "common/U_LibUtils.h"
#include "crypto/CryptoConnector.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "crypto/U_STConnector.h"
#include "crypto/U_TokenConnector.h"
#include "common/DbugIntf.h"
#include "ProgramUnits.h"
#include "support/CryptoObjectTestUtil.h"
#include "objects/U_Settings.h"
#include "platform/LibNames.h"
#include "platform/WinCrypt.h"
#include "support/Shell.h"
#include "support/TestFiles.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

// A key pair of the default RSA provider made in the named container through the CryptoAPI
// library itself; answers its public key as PKCS#1 DER ("" on failure). The library stays
// loaded for the process, as the CryptoAPI tests keep it: its tables live as long as it.
std::string MakeContainerKey(const std::u16string& Container) {
  static void* const lib = dlopen(KORVEL_CAPI_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return "";
  auto acquire = reinterpret_cast<PFN_CryptAcquireContextW>(dlsym(lib, "CryptAcquireContextW"));
  auto gen = reinterpret_cast<PFN_CryptGenKey>(dlsym(lib, "CryptGenKey"));
  auto destroy = reinterpret_cast<PFN_CryptDestroyKey>(dlsym(lib, "CryptDestroyKey"));
  auto exportInfo = reinterpret_cast<PFN_CryptExportPublicKeyInfo>(dlsym(lib, "CryptExportPublicKeyInfo"));
  auto release = reinterpret_cast<PFN_CryptReleaseContext>(dlsym(lib, "CryptReleaseContext"));
  std::string pub;
  HCRYPTPROV h = 0;
  if (acquire && gen && destroy && exportInfo && release &&
      acquire(&h, Container.c_str(), nullptr, 1, w::CRYPT_NEWKEYSET)) {
    HCRYPTKEY key = 0;
    if (gen(h, w::AT_KEYEXCHANGE, (1024u << 16) | w::CRYPT_EXPORTABLE, &key)) {
      destroy(key);
      DWORD len = 0;
      if (exportInfo(h, w::AT_KEYEXCHANGE, w::ENCODING_TYPE, nullptr, &len)) {
        std::vector<uint64_t> block(len / 8 + 2, 0);
        auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
        if (exportInfo(h, w::AT_KEYEXCHANGE, w::ENCODING_TYPE, info, &len))
          pub.assign(reinterpret_cast<const char*>(info->PublicKey.pbData), info->PublicKey.cbData);
      }
    }
    release(h, 0);
  }
  return pub;
}

int Openssl(const std::string& Cmd) {
  std::string log;
  const int rc = Shell("openssl " + Cmd + " 2>&1", &log);
  if (rc != 0) ADD_FAILURE() << Cmd << "\n" << log;
  return rc;
}

class SignThroughObject : public CryptoObjectTest {
 protected:
  // The units as korvelhost starts them, with no library variable set: the adapter is found
  // in the library folder beside the program's folder.
  void SetUp() override {
    StartUnitsAsTheProgramDoes(Dir / "capi");
    StartObjectUnits();
    // The user lets pages name the test's folder, where its certificates are.
    HostSettings()->SetFileFolders({Dir.Path()});
  }
  void TearDown() override {
    HostSettings()->SetFileFolders(THostSettings::DefaultFileFolders());
    CryptoObjectTest::TearDown();
    unsetenv("KORVEL_CAPI_HOME");
  }
  TTempDir Dir;
};

TEST_F(SignThroughObject, SignsBase64DataThatOpensslAndTheObjectVerify) {
  // The key in the container "Signer", its certificate issued by a test CA.
  const std::string pub = MakeContainerKey(u"Signer");
  ASSERT_FALSE(pub.empty());
  Dir.Write("pub.der", pub);
  const std::string ca = Dir / "ca.pem", caKey = Dir / "ca.key", own = Dir / "own.der";
  ASSERT_EQ(Openssl("req -x509 -newkey rsa:2048 -nodes -keyout '" + caKey +
                "' -subj '/CN=E2E CA' -days 30 -addext basicConstraints=critical,CA:TRUE -out '" + ca + "'"),
            0);
  ASSERT_EQ(Openssl("rsa -RSAPublicKey_in -inform DER -in '" + (Dir / "pub.der") + "' -pubout -out '" +
                (Dir / "pub.pem") + "'"),
            0);
  ASSERT_EQ(Openssl("x509 -new -subj '/CN=Signer/O=Korvel' -force_pubkey '" + (Dir / "pub.pem") + "' -CA '" + ca +
                "' -CAkey '" + caKey + "' -set_serial 0x2701 -days 30 -outform DER -out '" + own + "'"),
            0);
  // The correspondents' folder holds the signer's certificate, the CA folder the CA's.
  std::filesystem::create_directories(Dir / "ab");
  std::filesystem::create_directories(Dir / "ca");
  std::filesystem::copy_file(own, Dir / "ab/signer.cer");
  ASSERT_EQ(Openssl("x509 -in '" + ca + "' -outform DER -out '" + (Dir / "ca/ca.cer") + "'"), 0);

  NewObject();
  Set("XMLCryptoParamsData",
      R"(<Signs><Sign UID="Signer" Engine="Ms Crypto API 2.0"><Params>)"
           R"(<Param Name="User certificate file" Value=")" + own + R"("/>)"
           R"(<Param Name="CA certificates dir" Value=")" + (Dir / "ca") + R"("/>)"
           R"(<Param Name="Abonents cerificates dir" Value=")" + (Dir / "ab") + R"("/>)"
           R"(<Param Name="Hash Algorithm" Value="SHA1"/>)"
           R"(<Param Name="User UID Location" Value="2.5.4.3"/>)"
           R"(<Param Name="Container Name Location" Value="2.5.4.3"/>)"
           R"(<Param Name="Verify certificate on sign" Value="No"/>)"
           R"(</Params></Sign></Signs>)");
  ASSERT_EQ(Get("CryptoConfigsCount"), "1") << Get("LastError");
  Set("AskQuestionOnSign", "0");

  const std::string data = "Платёжное поручение №27: 1000.00 RUB";
  ASSERT_EQ(Call("Sign", {B64(data)}), "True") << Get("LastError");
  EXPECT_EQ(Get("CryptoEngineType"), "Ms Crypto API 2.0");
  // The adapter of the library folder, found with no variable set.
  EXPECT_EQ(std::filesystem::canonical(GlobalAnvilConnector()->LibName()),
            std::filesystem::canonical(KORVEL_KEYFORGE_PATH));
  const std::string signature = DecodeMimeString(Get("MimeSignData"));
  ASSERT_FALSE(signature.empty());
  const std::string sig = Dir.Write("sig.p7s", signature), dat = Dir.Write("data.bin", data);
  EXPECT_EQ(Openssl("cms -verify -binary -inform DER -in '" + sig + "' -content '" + dat + "' -CAfile '" + ca +
                "' -purpose any -out /dev/null"),
            0);

  Set("CurrentUID", "");
  EXPECT_EQ(Call("VerifyData", {data, Get("MimeSignData")}), "True") << Get("LastError");
  EXPECT_EQ(Get("CurrentUID"), "Signer");
  EXPECT_EQ(Call("VerifyData", {data + ".", Get("MimeSignData")}), "False");
}

}  // namespace
}  // namespace korvel::test

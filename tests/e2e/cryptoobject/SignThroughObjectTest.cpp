// The first signature end to end: korvelhost's crypto-provider object, with the keyforge
// adapter found by default, a sign configuration choosing signcore's CryptoAPI engine with
// its parameters by name, a key in a container of the CryptoAPI library and its certificate
// made by openssl. The signature is checked by openssl and by the object itself.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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
#include "objects/U_DelKeyRequest.h"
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
  // The key in the container "Signer", its certificate issued by a test CA (Ca), in the
  // correspondents' folder too; the CA in the CA folder. Answers the sign configuration,
  // "" on failure.
  std::string MakeSigner() {
    const std::string pub = MakeContainerKey(u"Signer");
    if (pub.empty()) return "";
    Dir.Write("pub.der", pub);
    const std::string caKey = Dir / "ca.key", own = Dir / "own.der";
    if (Openssl("req -x509 -newkey rsa:2048 -nodes -keyout '" + caKey +
                "' -subj '/CN=E2E CA' -days 30 -addext basicConstraints=critical,CA:TRUE -out '" + Ca + "'") != 0 ||
        Openssl("rsa -RSAPublicKey_in -inform DER -in '" + (Dir / "pub.der") + "' -pubout -out '" +
                (Dir / "pub.pem") + "'") != 0 ||
        Openssl("x509 -new -subj '/CN=Signer/O=Korvel' -force_pubkey '" + (Dir / "pub.pem") + "' -CA '" + Ca +
                "' -CAkey '" + caKey + "' -set_serial 0x2701 -days 30 -outform DER -out '" + own + "'") != 0)
      return "";
    std::filesystem::create_directories(Dir / "ab");
    std::filesystem::create_directories(Dir / "ca");
    std::filesystem::copy_file(own, Dir / "ab/signer.cer");
    if (Openssl("x509 -in '" + Ca + "' -outform DER -out '" + (Dir / "ca/ca.cer") + "'") != 0) return "";
    return R"(<Signs><Sign UID="Signer" Engine="Ms Crypto API 2.0"><Params>)"
           R"(<Param Name="User certificate file" Value=")" + own + R"("/>)"
           R"(<Param Name="CA certificates dir" Value=")" + (Dir / "ca") + R"("/>)"
           R"(<Param Name="Abonents cerificates dir" Value=")" + (Dir / "ab") + R"("/>)"
           R"(<Param Name="Hash Algorithm" Value="SHA1"/>)"
           R"(<Param Name="User UID Location" Value="2.5.4.3"/>)"
           R"(<Param Name="Container Name Location" Value="2.5.4.3"/>)"
           R"(<Param Name="Verify certificate on sign" Value="No"/>)"
           R"(</Params></Sign></Signs>)";
  }

  // The files of the CryptoAPI library's key containers.
  std::vector<std::string> KeyFiles() {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(Dir / "capi/keys", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().extension() != ".lock") files.push_back(it->path().string());
    return files;
  }

  void TearDown() override {
    HostSettings()->SetFileFolders(THostSettings::DefaultFileFolders());
    CryptoObjectTest::TearDown();
    unsetenv("KORVEL_CAPI_HOME");
  }
  TTempDir Dir;
  const std::string Ca = Dir / "ca.pem";
};

TEST_F(SignThroughObject, SignsBase64DataThatOpensslAndTheObjectVerify) {
  const std::string xml = MakeSigner();
  ASSERT_FALSE(xml.empty());

  NewObject();
  Set("XMLCryptoParamsData", xml);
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
  EXPECT_EQ(Openssl("cms -verify -binary -inform DER -in '" + sig + "' -content '" + dat + "' -CAfile '" + Ca +
                "' -purpose any -out /dev/null"),
            0);

  Set("CurrentUID", "");
  EXPECT_EQ(Call("VerifyData", {data, Get("MimeSignData")}), "True") << Get("LastError");
  EXPECT_EQ(Get("CurrentUID"), "Signer");
  EXPECT_EQ(Call("VerifyData", {data + ".", Get("MimeSignData")}), "False");
}

// Two objects of one site ask the engine to delete the key. While the question of the first
// is open, the second is refused at once: its engine keeps the key and its page hears True,
// with no second question. The user's Yes to the open question then deletes the key.
TEST_F(SignThroughObject, ASecondDeletionOfASiteWhileItsQuestionIsOpenIsRefusedAtOnce) {
  const std::string xml = MakeSigner();
  ASSERT_FALSE(xml.empty());
  const std::vector<std::string> keyFiles = KeyFiles();
  ASSERT_FALSE(keyFiles.empty());
  NewObject();
  FObject->GetControlInfo()->Origin = "https://bank.test";
  Set("XMLCryptoParamsData", xml);
  const TParentObjectClass* cls = FindObjectClassByID("zizazovavurevarazazari");
  ASSERT_NE(cls, nullptr);
  std::unique_ptr<TParentObject> first(cls->Create(nullptr));
  first->GetControlInfo()->Origin = "https://bank.test";
  TQnPluginObjectDispatcher firstPage;
  firstPage.Target = first.get();
  firstPage.SetProperty("XMLCryptoParamsData", Variant(xml));

  std::string second;
  std::vector<std::string> filesWhileOpen;
  FDialogs.WhileOpen = [&](const TDialogRecord&) {
    second = Call("ImportCryptoObject", {"17", "0", ""});
    filesWhileOpen = KeyFiles();
  };
  FDialogs.Answer({TDialogKind::MessageDlg, DelKeyQuestionCaption(), mrYes});
  std::atomic<bool> done{false};
  std::string firstResult;
  std::thread command([&] {
    TVariantArgs args{Variant("17"), Variant("0"), Variant("")};
    Variant result;
    firstPage.Invoke("ImportCryptoObject", args, result);
    firstResult = ResultToText(result);
    done = true;
  });
  FMain.RunUntil([&] { return done.load(); });
  command.join();
  FDialogs.WhileOpen = nullptr;
  firstPage.Target = nullptr;
  first.reset();

  EXPECT_EQ(second, "True") << Get("LastError");
  EXPECT_EQ(filesWhileOpen, keyFiles);
  EXPECT_EQ(firstResult, "True");
  EXPECT_TRUE(KeyFiles().empty());
  const auto records = FDialogs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Text, DelKeyQuestionText("https://bank.test", "CN=Signer, O=Korvel", "Signer"));
}

}  // namespace
}  // namespace korvel::test

// korvelhost's certificate chooser through the real selection library: once registered, a
// direct call of the library's selection function in this process shows the certificate
// list dialog (scripted here) and answers the chosen certificate; cancelled, without a GUI
// or without the chooser it answers nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/crtinfo.h"
#include "engine/binding/cryptapi.h"
#include "host/U_CertChooser.h"
#include "objects/U_NoGuiDialogs.h"
#include "platform/LibNames.h"
#include "korvel/CertChooser.h"
#include "support/ScriptedDialogs.h"
#include "support/Shell.h"
#include "support/TestFiles.h"

namespace korvel::test {
namespace {

namespace sc = korvel::signcore;
using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& path) {
  const std::string s = ReadFile(path);
  return Bytes(s.begin(), s.end());
}

// A CA and two certificates it issued, made once per test process.
struct TFixture {
  TTempDir Dir;
  std::vector<std::string> Names = {"Chooser CA", "Первый Сертификат", "Second Certificate"};
  std::vector<std::string> Der;
  TFixture() {
    const std::string cd = "cd '" + Dir.Path() + "' && ";
    const std::string quiet = " >/dev/null 2>&1";
    bool ok = Shell(cd + "openssl req -x509 -utf8 -newkey rsa:2048 -nodes -keyout ca.key -subj '/CN=" + Names[0] +
                    "' -days 30 -out ca.pem" + quiet) == 0;
    for (int i = 1; i <= 2 && ok; ++i) {
      const std::string n = std::to_string(i);
      ok = Shell(cd + "openssl req -utf8 -newkey rsa:2048 -nodes -keyout l" + n + ".key -subj '/CN=" + Names[i] +
                 "/O=Korvel' -out l" + n + ".csr" + quiet + " && openssl x509 -req -in l" + n +
                 ".csr -CA ca.pem -CAkey ca.key -set_serial " + n + " -days " + std::to_string(10 * i) + " -out l" +
                 n + ".pem" + quiet) == 0;
    }
    for (const char* f : {"ca", "l1", "l2"}) {
      ok = ok && Shell(cd + "openssl x509 -in " + f + ".pem -outform DER -out " + f + ".der") == 0;
      Der.push_back(Dir / (std::string(f) + ".der"));
    }
    if (!ok) std::abort();
  }
  // A date of the certificate as openssl reads it, "dd.mm.yyyy hh:nn:ss".
  std::string Date(size_t i, const char* which) const {
    std::string out;
    Shell("openssl x509 -inform DER -in '" + Der[i] + "' -noout -" + which + " -dateopt iso_8601", &out);
    std::smatch m;
    static const std::regex kIso(R"((\d{4})-(\d\d)-(\d\d) (\d\d:\d\d:\d\d))");
    if (!std::regex_search(out, m, kIso)) return "?" + out;
    return m[3].str() + "." + m[2].str() + "." + m[1].str() + " " + m[4].str();
  }
};

const TFixture& Fix() {
  static TFixture f;
  return f;
}

class CertChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KORVEL_CAPI_HOME", Home.Path().c_str(), 1);
    setenv("KORVEL_LIB_ADVAPI32_DLL", KORVEL_CAPI_PATH, 1);
    setenv("KORVEL_LIB_CRYPT32_DLL", KORVEL_CAPI_PATH, 1);
    setenv(platform::LibraryOverrideVariable("Cryptui.dll").c_str(), KORVEL_CRYPTUI_PATH, 1);
    StartCrtInfoUnit();
    sc::LoadCryptoAPI();
    ASSERT_TRUE(sc::IsCryptoAPIComplete());
    StartCertChooserUnit();
    ASSERT_TRUE(CertChooserRegistered());
    // The library as any other caller in the process reaches it: the same file.
    Lib = dlopen(KORVEL_CRYPTUI_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(Lib) << dlerror();
    Select = reinterpret_cast<PFN_CryptUIDlgSelectCertificateFromStore>(
        dlsym(Lib, "CryptUIDlgSelectCertificateFromStore"));
    ASSERT_TRUE(Select);
    Store = sc::FCertOpenStore(reinterpret_cast<LPCSTR>(wincrypt::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
    ASSERT_TRUE(Store);
    for (const auto& path : Fix().Der) {
      const Bytes der = ReadBytes(path);
      PCCERT_CONTEXT c = sc::FCertCreateCertificateContext(0x10001, der.data(), static_cast<DWORD>(der.size()));
      ASSERT_TRUE(c) << path;
      ASSERT_TRUE(sc::FCertAddCertificateContextToStore(Store, c, wincrypt::CERT_STORE_ADD_ALWAYS, nullptr));
      sc::FCertFreeCertificateContext(c);
    }
    SetMainThreadExecutor(&Main);
    SetDialogBackend(&Dialogs);
  }
  void TearDown() override {
    SetDialogBackend(nullptr);
    SetMainThreadExecutor(nullptr);
    EXPECT_TRUE(Dialogs.Failures().empty());
    if (Store) sc::FCertCloseStore(Store, 0);
    StopCertChooserUnit();
    EXPECT_FALSE(CertChooserRegistered());
    if (Lib) dlclose(Lib);
    StopCrtInfoUnit();
    sc::UnLoadCryptoAPI();
    unsetenv(platform::LibraryOverrideVariable("Cryptui.dll").c_str());
  }
  // The library's selection on a thread of its own, as an engine thread calls it; this
  // thread is the main thread that shows the dialog. The chosen certificate's DER, empty
  // when nothing was chosen.
  Bytes Choose() {
    std::atomic<bool> done{false};
    PCCERT_CONTEXT chosen = nullptr;
    std::thread t([&] {
      chosen = Select(Store, nullptr, u"Выбор сертификата", u"Выберите сертификат для подписи", 0, 0, nullptr);
      done = true;
    });
    Main.RunUntil([&] { return done.load(); });
    t.join();
    if (!chosen) return {};
    Bytes der(chosen->pbCertEncoded, chosen->pbCertEncoded + chosen->cbCertEncoded);
    sc::FCertFreeCertificateContext(chosen);
    return der;
  }

  TTempDir Home;
  void* Lib = nullptr;
  PFN_CryptUIDlgSelectCertificateFromStore Select = nullptr;
  HCERTSTORE Store = nullptr;
  TScriptedMainThread Main;
  TScriptedDialogs Dialogs;
};

TDialogAnswer ListAnswer(bool confirm, int32_t chosen) {
  TDialogAnswer a(TDialogKind::CertificateList, "", mrOk, confirm);
  a.Chosen = chosen;
  return a;
}

TEST_F(CertChooser, TheListShowsEveryCertificateAndAnswersTheChoice) {
  Dialogs.Answer(ListAnswer(true, 1));
  EXPECT_EQ(Choose(), ReadBytes(Fix().Der[1]));
  const auto records = Dialogs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Kind, TDialogKind::CertificateList);
  EXPECT_EQ(records[0].Caption, "Выбор сертификата");
  EXPECT_EQ(records[0].Text, "Выберите сертификат для подписи");
  EXPECT_EQ(records[0].Thread, std::this_thread::get_id());  // shown on the main thread
  ASSERT_EQ(records[0].Rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TCertificateListRow& row = records[0].Rows[i];
    EXPECT_EQ(row.Subject, Fix().Names[i]);
    EXPECT_EQ(row.Issuer, "Chooser CA");
    EXPECT_EQ(row.ValidFrom, Fix().Date(i, "startdate"));
    EXPECT_EQ(row.ValidTo, Fix().Date(i, "enddate"));
  }
}

TEST_F(CertChooser, CancelledOrOutOfTheListNothingIsChosen) {
  for (const TDialogAnswer& answer : {ListAnswer(false, 1), ListAnswer(true, 3), ListAnswer(true, -2)}) {
    Dialogs.Reset();
    Dialogs.Answer(answer);
    EXPECT_TRUE(Choose().empty());
    EXPECT_EQ(Dialogs.Records().size(), 1u);
  }
}

TEST_F(CertChooser, WithoutAGuiTheListCountsAsCancelled) {
  TNoGuiDialogs noGui;
  SetDialogBackend(&noGui);
  EXPECT_TRUE(Choose().empty());
  SetDialogBackend(&Dialogs);
  EXPECT_TRUE(Dialogs.Records().empty());
}

TEST_F(CertChooser, AfterTheUnitEndsNobodyIsAsked) {
  StopCertChooserUnit();
  EXPECT_TRUE(Choose().empty());
  EXPECT_TRUE(Dialogs.Records().empty());
  StartCertChooserUnit();  // registers again with the library that stayed loaded
  Dialogs.Answer(ListAnswer(true, 2));
  EXPECT_EQ(Choose(), ReadBytes(Fix().Der[2]));
}

// The root-store question through the real CryptoAPI library: adding a certificate to ROOT
// on another thread asks the scripted user on this (the main) thread.
class RootPrompt : public CertChooser {
 protected:
  void SetUp() override {
    CertChooser::SetUp();
    StartRootPromptUnit();
    ASSERT_TRUE(RootPromptRegistered());
  }
  void TearDown() override {
    StopRootPromptUnit();
    EXPECT_FALSE(RootPromptRegistered());
    CertChooser::TearDown();
  }
  // Adds the fixture's CA to ROOT from another thread: the library's answer and its error.
  bool AddRoot(DWORD& Error) {
    std::atomic<bool> done{false};
    bool added = false;
    std::thread t([&] {
      const Bytes der = ReadBytes(Fix().Der[0]);
      PCCERT_CONTEXT c = sc::FCertCreateCertificateContext(0x10001, der.data(), static_cast<DWORD>(der.size()));
      HCERTSTORE root = sc::FCertOpenSystemStoreA(0, "ROOT");
      added = sc::FCertAddCertificateContextToStore(root, c, wincrypt::CERT_STORE_ADD_NEW, nullptr) != 0;
      // The library's own thread-local error, read on the adding thread.
      void* lib = dlopen(KORVEL_CAPI_PATH, RTLD_NOW | RTLD_NOLOAD);
      auto lastError = lib ? reinterpret_cast<PFN_GetLastError>(dlsym(lib, "GetLastError")) : nullptr;
      Error = added ? 0 : (lastError ? lastError() : 0);
      if (lib) dlclose(lib);
      sc::FCertCloseStore(root, 0);
      sc::FCertFreeCertificateContext(c);
      done = true;
    });
    Main.RunUntil([&] { return done.load(); });
    t.join();
    return added;
  }
  static std::string Thumbprint() {
    std::string out;
    Shell("openssl x509 -inform DER -in '" + Fix().Der[0] + "' -noout -fingerprint -sha1", &out);
    std::string hex;
    for (char c : out.substr(out.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(c));
    return hex;
  }
};

TEST_F(RootPrompt, TheUserIsAskedOnceAndARefusalAddsNothing) {
  Dialogs.Answer(TDialogAnswer(TDialogKind::MessageDlg, kRootPromptCaption, mrNo));
  DWORD error = 0;
  EXPECT_FALSE(AddRoot(error));
  EXPECT_EQ(error, wincrypt::ERROR_CANCELLED_HRESULT);
  auto records = Dialogs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Kind, TDialogKind::MessageDlg);
  EXPECT_EQ(records[0].Caption, kRootPromptCaption);
  EXPECT_EQ(records[0].Text, RootPromptText("CN=Chooser CA", Thumbprint()));
  EXPECT_EQ(records[0].Thread, std::this_thread::get_id());

  Dialogs.Reset();
  Dialogs.Answer(TDialogAnswer(TDialogKind::MessageDlg, kRootPromptCaption, mrYes));
  EXPECT_TRUE(AddRoot(error));
  EXPECT_EQ(Dialogs.Records().size(), 1u);
  // Already there: not asked again.
  Dialogs.Reset();
  EXPECT_FALSE(AddRoot(error));
  EXPECT_EQ(error, wincrypt::CRYPT_E_EXISTS);
  EXPECT_TRUE(Dialogs.Records().empty());
}

TEST_F(RootPrompt, WithoutAGuiTheAnswerIsNo) {
  TNoGuiDialogs noGui;
  SetDialogBackend(&noGui);
  DWORD error = 0;
  EXPECT_FALSE(AddRoot(error));
  EXPECT_EQ(error, wincrypt::ERROR_CANCELLED_HRESULT);
  SetDialogBackend(&Dialogs);
}

// A CA a page hands over names itself: the question writes out what its name holds, so that
// a turned or hidden part cannot pass for another CA's name.
TEST(RootPromptText, TheSubjectIsShownWithTheCharactersThatShowNothingWrittenOut) {
  EXPECT_EQ(RootPromptText("CN=\u202EAC knaB\u200B\nO=Korvel", "AB12"),
            "Устанавливается сертификат центра сертификации:\n\nCN=\\u202EAC knaB\\u200B\\u000AO=Korvel\n\n"
            "Отпечаток (SHA-1): AB12\n\nВсем сертификатам, выданным этим центром, будет оказано доверие. "
            "Установить этот сертификат?");
}

TEST(CertChooserRows, UnreadableCertificateKeepsItsPlace) {
  CERT_CONTEXT broken{};
  const std::vector<PCCERT_CONTEXT> certs = {&broken, nullptr};
  const auto rows = CertificateListRows(certs.data(), 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].Subject.empty() && rows[1].ValidTo.empty());
}

TEST(CertChooserUnit, MissingLibraryLeavesNoChooser) {
  TTempDir dir;
  setenv(platform::LibraryOverrideVariable("Cryptui.dll").c_str(), (dir / "libmissing.so").c_str(), 1);
  StartCertChooserUnit();
  EXPECT_FALSE(CertChooserRegistered());
  StopCertChooserUnit();
  unsetenv(platform::LibraryOverrideVariable("Cryptui.dll").c_str());
}

}  // namespace
}  // namespace korvel::test

// Engines that keep their key pair and certificate while other sites log in to the same
// token, a token pulled from a warm engine, and the user's question before a page deletes a
// key pair from a token. Each maker's engine runs over its software token module, and the
// Rutoken engine once more over a token whose keys live in softhsm2, which forgets the
// handles of private objects when the token's login ends.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <latch>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TokenConnectorTestUtil.h"
#include "crypto/U_Sessions.h"
#include "objects/Localize.h"
#include "objects/U_DelKeyRequest.h"
#include "objects/U_NoGuiDialogs.h"

namespace korvel::test {
namespace {

struct TTokenMode {
  const char* Name;
  const char* Engine;    // the engine type
  const char* Module;    // the software token module behind it
  const char* SignCall;  // the module's name of its PKCS#7 signature function
  bool SoftHsm;          // the token's keys live in softhsm2 (RSA)
};

void PrintTo(const TTokenMode& M, std::ostream* Out) { *Out << M.Name; }

constexpr TTokenMode kModes[] = {{"Rutoken", "RuTokenECP", "rtpkcs11ecp", "C_EX_PKCS7Sign", false},
                                 {"JaCarta", "JaCartaGOST", "jcPKCS11", "pkcs7Sign", false},
                                 {"SoftHsm", "RuTokenECP", "rtpkcs11ecp", "C_EX_PKCS7Sign", true}};

constexpr const char* kBank = "https://bank.test";
constexpr const char* kOther = "https://other.test";

// One object of a site: its connector and engine.
struct TSite {
  std::unique_ptr<TTokenConnector> Connector;
  TCryptoEngine Engine = 0;
  TWorker* Worker() const { return Connector->Worker(Engine); }
};

class TokenHandlesTest : public TokenConnectorTest, public ::testing::WithParamInterface<TTokenMode> {
 protected:
  void SetUp() override {
    TokenConnectorTest::SetUp();
    if (GetParam().SoftHsm) {
      Hsm = std::make_unique<TSoftHsm>("backing", kPin);
      Home.Tool({"remove", "--slot", "0"});
      Home.Tool({"create", "--slot", "0", "--serial", kSerial, "--pin", kPin, "--retries", "3", "--backing",
                 SoftHsmPath(), "--backing-token", "backing"});
    }
  }
  void TearDown() override {
    TokenConnectorTest::TearDown();
    Hsm.reset();
  }

  TSite Site(const std::string& Origin, const std::vector<std::pair<std::string, std::string>>& Params) {
    TSite s;
    s.Connector = NewConnector(Origin);
    s.Engine = NewEngine(*s.Connector, GetParam().Engine, Params);
    return s;
  }
  // The bank's object makes the key pair "pay" (the PIN question), the test CA issues its
  // certificate and the object is handed it.
  TSite MakerSite() {
    auto params = KeyParams("pay");
    if (GetParam().SoftHsm) params.back().second = "3";  // RSA: softhsm2 has no GOST
    TSite s = Site(kBank, params);
    AnswerPin(kPin);
    std::string request;
    EXPECT_EQ(Export(*s.Connector, s.Engine, 11, request), 0) << s.Connector->GetCryptoErrorString(s.Engine, -2);
    Certificate = IssueCertificate(Dir, request, !GetParam().SoftHsm, "0x0A0B0C");
    EXPECT_FALSE(Certificate.empty());
    Give(s);
    return s;
  }
  // An object of Origin that signs with the key "pay" and its certificate.
  TSite SignerSite(const std::string& Origin) {
    TSite s = Site(Origin, {{"Key name", "pay"}});
    Give(s);
    return s;
  }
  // The bank's object makes the key pair and signs; then another site's object signs with
  // it after its own PIN question, logging the token out and in again under the bank.
  void BankThenOtherSiteSign(TSite& Bank, TSite& Other) {
    Bank = MakerSite();
    ASSERT_EQ(Sign(Bank), 0);
    Other = SignerSite(kOther);
    AnswerPin(kPin);
    ASSERT_EQ(Sign(Other), 0);
  }
  void Give(TSite& S) {
    EXPECT_EQ(S.Connector->Import(S.Engine, 13, 0, Certificate.data(), static_cast<int32_t>(Certificate.size())), 0);
  }
  // Signs and checks the signature over the document; the result code.
  int32_t Sign(TSite& S, const std::string& Document = "платёжное поручение") {
    void* sign = nullptr;
    int32_t size = 0;
    const int32_t r =
        S.Connector->SignData(S.Engine, Document.data(), static_cast<int32_t>(Document.size()), sign, size, "");
    if (r == 0) {
      std::string signer;
      EXPECT_EQ(S.Connector->VerifyData(S.Engine, Document.data(), static_cast<int32_t>(Document.size()), sign, size,
                                        signer),
                0);
      EXPECT_EQ(signer, "0A0B0C");
      S.Connector->FreeBuffer(S.Engine, sign);
    }
    return r;
  }
  std::string Error(TSite& S, int32_t Code) { return S.Connector->GetCryptoErrorString(S.Engine, Code); }
  // The module's calls of Function (with Result) in the call log.
  size_t Calls(const std::string& Function, const std::string& Result = "") {
    size_t n = 0;
    std::istringstream lines(Home.Log());
    for (std::string line; std::getline(lines, line);)
      n += line.find(" " + Function + " ") != std::string::npos && line.find(Result) != std::string::npos;
    return n;
  }
  // Every object of the token as pkcs11-tool lists it after a login.
  std::string Objects() {
    std::vector<std::string> env;
#ifdef KORVEL_ASAN_RUNTIME
    // The module carries the sanitizers; pkcs11-tool does not.
    env = {"LD_PRELOAD=" KORVEL_ASAN_RUNTIME, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
#endif
    const TRun r = RunProgram({"pkcs11-tool", "--module", ModulePath(GetParam().Module), "--login", "--pin", kPin, "-O"},
                              env);
    EXPECT_EQ(r.Status, 0) << r.Output;
    return r.Output;
  }
  size_t PinQuestions() {
    size_t n = 0;
    for (const auto& r : Dialogs.Records()) n += r.Kind == TDialogKind::InputQuery;
    return n;
  }

  std::unique_ptr<TSoftHsm> Hsm;
  std::string Certificate;
};

TEST(SoftHsmHandles, ALogoutMakesSoftHsmForgetTheHandleOfAPrivateKeyButNotOfAPublicOne) {
  const std::string pin = "2468013579";
  TSoftHsm hsm("plain", pin);
  void* lib = dlopen(SoftHsmPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(get(&f), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE s = OpenSession(f, FirstSlot(f));
  ASSERT_EQ(Login(f, s, pin), CKR_OK);
  TKeyTemplates k = WorkerTemplates(3, "k");
  CK_MECHANISM m{k.Mechanism, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(f->C_GenerateKeyPair(s, &m, k.Public.data(), k.Public.size(), k.Private.data(), k.Private.size(), &pub,
                                 &priv),
            CKR_OK);
  ASSERT_EQ(f->C_Logout(s), CKR_OK);
  ASSERT_EQ(Login(f, s, pin), CKR_OK);
  CK_ATTRIBUTE id{CKA_ID, nullptr, 0};
  EXPECT_EQ(f->C_GetAttributeValue(s, priv, &id, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f->C_GetAttributeValue(s, pub, &id, 1), CKR_OK);
  // Searched again, the private key is there under a new handle.
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  const std::vector<CK_OBJECT_HANDLE> found = Find(f, s, {{CKA_CLASS, &cls, sizeof cls}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0], priv);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  dlclose(lib);
}

TEST_P(TokenHandlesTest, TwoSitesSigningInTurnWithOneObjectEachNeverFailAndAreAskedOnceEach) {
  TSite bank, other;
  ASSERT_NO_FATAL_FAILURE(BankThenOtherSiteSign(bank, other));
  // The other site's login logged the token out and in again.
  ASSERT_EQ(Calls("C_Logout"), 1u);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Sign(bank), 0) << Error(bank, -2);
    EXPECT_EQ(Sign(other), 0) << Error(other, -2);
  }
  EXPECT_EQ(PinQuestions(), 2u);
  // Found again by search only: one certificate object, one key pair, nothing destroyed.
  EXPECT_EQ(Calls("C_CreateObject"), 1u);
  EXPECT_EQ(Calls("C_GenerateKeyPair"), 1u);
  EXPECT_EQ(Calls("C_DestroyObject"), 0u);
  const std::string objects = Objects();
  EXPECT_EQ(Count(objects, "Certificate Object"), 1u) << objects;
  EXPECT_EQ(Count(objects, "Private Key Object"), 1u) << objects;
}

TEST_P(TokenHandlesTest, TwoSitesSigningAtTheSameTimeWhileOneLogsInNeverFail) {
  TSite bank = MakerSite();
  ASSERT_EQ(Sign(bank), 0);
  TSite other = SignerSite(kOther);
  // The other site's first sign asks its PIN, logs the token out and in again while the
  // bank signs on.
  AnswerPin(kPin);
  constexpr int kSigns = 20;
  std::atomic<int> failures{0}, done{0};
  std::latch start(2);
  std::vector<std::thread> threads;
  for (TSite* site : {&bank, &other})
    threads.emplace_back([&, site] {
      start.arrive_and_wait();
      for (int i = 0; i < kSigns; ++i)
        if (Sign(*site, "документ " + std::to_string(i)) != 0) ++failures;
      ++done;
    });
  Main.RunUntil([&] { return done.load() == 2; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(PinQuestions(), 2u);
  EXPECT_EQ(Calls("C_Logout"), 1u);
  EXPECT_EQ(Calls("C_CreateObject"), 1u);
  EXPECT_EQ(Calls("C_DestroyObject"), 0u);
  EXPECT_EQ(Count(Home.Log(), "VIOLATION"), 0u);
}

TEST_P(TokenHandlesTest, AHandleTheModuleRejectsIsFoundAgainByASearchAndTheSignMadeOnce) {
  TSite bank = MakerSite();
  ASSERT_EQ(Sign(bank), 0);
  const std::string sign = GetParam().SignCall;
  Home.Tool({"fault", "--function", sign, "--rv", "0x60", "--once"});  // CKR_KEY_HANDLE_INVALID
  EXPECT_EQ(Sign(bank), 0) << Error(bank, -2);
  EXPECT_EQ(Calls(sign, "CKR_KEY_HANDLE_INVALID"), 1u);

  // A search that fails proves nothing: the sign fails with its answer and nothing leaves the
  // token; the next sign finds the pair.
  Home.Tool({"fault", "--function", sign, "--rv", "0x60", "--once"});
  Home.Tool({"fault", "--function", "C_FindObjectsInit", "--rv", "0x30", "--once"});  // CKR_DEVICE_ERROR
  const int32_t failed = Sign(bank);
  EXPECT_EQ(failed, 0x30);
  EXPECT_EQ(Sign(bank), 0) << Error(bank, -2);
  EXPECT_EQ(PinQuestions(), 1u);
  EXPECT_EQ(Calls("C_CreateObject"), 1u);
  EXPECT_EQ(Calls("C_GenerateKeyPair"), 1u);
  EXPECT_EQ(Calls("C_DestroyObject"), 0u);
}

TEST_P(TokenHandlesTest, APulledTokenFailsAtOnceWithoutAQuestionAndPluggedBackCostsOneQuestion) {
  TSite bank = MakerSite();
  ASSERT_EQ(Sign(bank), 0);
  ASSERT_EQ(GlobalSessionList().Count(), 1);
  const size_t logins = Calls("C_Login"), sessions = Calls("C_OpenSession");
  Home.Tool({"unplug", "--slot", "0"});
  for (int i = 0; i < 2; ++i) {
    const int32_t r = Sign(bank);
    EXPECT_EQ(r, static_cast<int32_t>(CKR_TOKEN_NOT_PRESENT));
    EXPECT_EQ(Error(bank, r), "Токен отсутствует!");
  }
  EXPECT_EQ(PinQuestions(), 1u);
  EXPECT_EQ(Calls("C_Login"), logins);
  EXPECT_EQ(Calls("C_OpenSession"), sessions);
  EXPECT_EQ(GlobalSessionList().Count(), 0);

  Home.Tool({"plug", "--slot", "0"});
  AnswerPin(kPin);
  EXPECT_EQ(Sign(bank), 0) << Error(bank, -2);
  EXPECT_EQ(Sign(bank), 0) << Error(bank, -2);
  EXPECT_EQ(PinQuestions(), 2u);
  EXPECT_EQ(Calls("C_DestroyObject"), 0u);
}

TEST_P(TokenHandlesTest, DeletingTheKeyPairAsksTheUserAndOnlyHisYesDeletes) {
  TSite bank = MakerSite();
  ASSERT_EQ(Sign(bank), 0);
  const std::string before = Objects();
  ASSERT_EQ(Count(before, "Private Key Object"), 1u) << before;
  TWorker* w = bank.Worker();
  TTokenDelKeyRequest request;
  request.Origin = kBank;
  request.KeyLabel = "pay Private key";
  request.KeyID = "pay";
  request.TokenLabel = w->Tokens.Items(0)->Label();
  request.TokenSerial = kShortSerial;
  request.Subject = "CN=pay";
  const std::string question = TokenDelKeyQuestionText(request);
  ASSERT_NE(question.find("pay Private key"), std::string::npos) << question;

  // No: nothing goes, and the error is the refusal, not what the worker met before.
  w->SetLastError(WE_NO_PAIR, weInternal);
  Dialogs.Answer({TDialogKind::MessageDlg, question, mrNo});
  int32_t r = bank.Connector->Import(bank.Engine, 17, 0, nullptr, 0);
  EXPECT_EQ(static_cast<uint32_t>(r), WE_DEL_CANCEL);
  EXPECT_EQ(Error(bank, r), "Удаление пары ключей с токена не подтверждено пользователем");
  const std::vector<TDialogRecord> records = Dialogs.Records();
  ASSERT_EQ(records.size(), 2u);
  const TDialogRecord& asked = records[1];
  EXPECT_EQ(asked.Caption, DelKeyQuestionCaption());
  EXPECT_EQ(asked.Buttons, Buttons({mbYes, mbNo}));
  ASSERT_TRUE(asked.DefaultButton.has_value());
  EXPECT_EQ(*asked.DefaultButton, mbNo);
  EXPECT_EQ(Objects(), before);
  EXPECT_EQ(Sign(bank), 0);

  // Nobody to answer: No.
  TNoGuiDialogs noGui;
  SetDialogBackend(&noGui);
  r = bank.Connector->Import(bank.Engine, 17, 0, nullptr, 0);
  SetDialogBackend(&Dialogs);
  EXPECT_EQ(static_cast<uint32_t>(r), WE_DEL_CANCEL);
  EXPECT_EQ(Objects(), before);

  // Yes: the pair goes, the certificate stays, and the next sign finds no pair.
  Dialogs.Answer({TDialogKind::MessageDlg, question, mrYes});
  EXPECT_EQ(bank.Connector->Import(bank.Engine, 17, 0, nullptr, 0), 0) << Error(bank, -2);
  const std::string after = Objects();
  EXPECT_EQ(Count(after, "Private Key Object"), 0u) << after;
  EXPECT_EQ(Count(after, "Public Key Object"), 0u) << after;
  r = Sign(bank);
  EXPECT_EQ(static_cast<uint32_t>(r), WE_NO_PAIR);
  EXPECT_EQ(PinQuestions(), 1u);
  EXPECT_EQ(Dialogs.Records().size(), 3u);
}

TEST_P(TokenHandlesTest, AKeyPairWhoseHandlesWereLostIsDeletedAfterTheYesFoundAgain) {
  TSite bank, other;
  ASSERT_NO_FATAL_FAILURE(BankThenOtherSiteSign(bank, other));
  Dialogs.Answer({TDialogKind::MessageDlg, DelKeyQuestionCaption(), mrYes});
  EXPECT_EQ(bank.Connector->Import(bank.Engine, 17, 0, nullptr, 0), 0) << Error(bank, -2);
  const std::string after = Objects();
  EXPECT_EQ(Count(after, "Private Key Object"), 0u) << after;
  EXPECT_EQ(Count(after, "Public Key Object"), 0u) << after;
  EXPECT_EQ(Count(after, "Certificate Object"), 1u) << after;
  EXPECT_EQ(PinQuestions(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Makers, TokenHandlesTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<TTokenMode>& I) { return std::string(I.param.Name); });

TEST_F(TokenConnectorTest, ASiteWithADeletionQuestionOpenIsRefusedTheTokensQuestionAtOnce) {
  auto c = NewConnector(kBank);
  const TCryptoEngine e = NewEngine(*c, "RuTokenECP", KeyParams("pay"));
  AnswerPin(kPin);
  KeyAndCertificate(*c, e);
  std::string serial;
  ASSERT_EQ(Export(*c, e, 33, serial), 0);

  // The site's question about a key container is open: its token deletion is refused
  // without a second question.
  int32_t tokenAnswer = -100;
  Dialogs.WhileOpen = [&](const TDialogRecord&) { tokenAnswer = c->Import(e, 17, 0, nullptr, 0); };
  Dialogs.Answer({TDialogKind::MessageDlg, DelKeyQuestionCaption(), mrNo});
  std::atomic<int32_t> containerAnswer{-100};
  std::thread asking([&] {
    TDelKeyRequestScope scope({kBank, "CN=pay", nullptr});
    containerAnswer = DelKeyRequestCallback(u"pay", nullptr, 0);
  });
  Main.RunUntil([&] { return containerAnswer.load() != -100; });
  asking.join();
  Dialogs.WhileOpen = nullptr;
  EXPECT_EQ(containerAnswer.load(), cDelKeyRefused);
  EXPECT_EQ(static_cast<uint32_t>(tokenAnswer), WE_DEL_CANCEL);
  EXPECT_EQ(Dialogs.Records().size(), 2u);  // the PIN and the one deletion question
  EXPECT_NE(Home.Tool({"show"}).find("2 objects"), std::string::npos) << Home.Tool({"show"});
}

}  // namespace
}  // namespace korvel::test

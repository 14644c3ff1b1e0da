// Engines of one page that need the token's login at the same moment: the first asks the
// PIN and logs in, the others wait for that one answer (the session, a wrong PIN, a cancel)
// and never reach C_Login themselves; the certificate goes on the token once however many
// engines sign; and the error texts of codes the worker did not answer with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TokenConnectorTestUtil.h"
#include "crypto/U_PagePaths.h"

namespace korvel::test {
namespace {

// The engines of N objects of one page (each object has its own connector).
struct TPageEngines {
  std::vector<std::unique_ptr<TTokenConnector>> Connectors;
  std::vector<TCryptoEngine> Engines;
  size_t Count() const { return Engines.size(); }
};

class TokenLoginTest : public TokenConnectorTest {
 protected:
  TPageEngines Page(const std::string& Origin, size_t N,
                    const std::vector<std::pair<std::string, std::string>>& Params = {}) {
    TPageEngines p;
    for (size_t i = 0; i < N; ++i) {
      p.Connectors.push_back(NewConnector(Origin));
      p.Engines.push_back(NewEngine(*p.Connectors.back(), "RuTokenECP", Params));
    }
    return p;
  }

  // Runs Body for every engine, each on its own thread, all at once. The PIN question stays
  // open (as while a user types) until every other engine waits for its answer. The
  // engines' results, in their order.
  std::vector<int32_t> AtOnce(TPageEngines& P, const std::function<int32_t(TTokenConnector&, TCryptoEngine)>& Body) {
    const int n = static_cast<int>(P.Count());
    std::atomic<int> waiting{0};
    for (int i = 0; i < n; ++i) {
      TWorker* w = P.Connectors[i]->Worker(P.Engines[i]);
      w->OnMessage = [inner = w->OnMessage, &waiting](const TTraceSender* S, const std::string& T,
                                                      const TTraceNames& Names, const TTraceValues& Values) {
        if (T.rfind("Waiting for the login", 0) == 0) ++waiting;
        if (inner) inner(S, T, Names, Values);
      };
    }
    Dialogs.WhileOpen = [&](const TDialogRecord&) {
      // A bound on the wait, so that engines that never wait fail the test instead of
      // hanging it.
      for (int k = 0; k < 120000 && waiting.load() < n - 1; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::vector<int32_t> results(static_cast<size_t>(n), -100);
    std::atomic<int> done{0};
    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[static_cast<size_t>(i)] = Body(*P.Connectors[i], P.Engines[i]);
        ++done;
      });
    Main.RunUntil([&] { return done.load() == n; });
    for (auto& t : threads) t.join();
    Dialogs.WhileOpen = nullptr;
    EXPECT_EQ(waiting.load(), n - 1);
    return results;
  }

  int32_t ExportSerial(TTokenConnector& C, TCryptoEngine E) {
    std::string serial;
    const int32_t r = Export(C, E, 33, serial);
    if (r == 0) {
      EXPECT_EQ(serial, kShortSerial);
    }
    return r;
  }

  size_t Calls(const std::string& Function) { return Count(Home.Log(), " " + Function + " "); }
};

struct TAnswerCase {
  const char* Name;
  bool Confirm;
  const char* Pin;
  int32_t Result;   // every engine's result
  size_t Logins;    // C_Login calls
  size_t Sessions;  // C_OpenSession calls
  const char* Retries;
  const char* Text;  // in every engine's error text
};

void PrintTo(const TAnswerCase& C, std::ostream* Out) { *Out << C.Name; }

class TokenLoginAnswerTest : public TokenLoginTest, public ::testing::WithParamInterface<TAnswerCase> {};

TEST_P(TokenLoginAnswerTest, EnginesOfOnePageNeedingTheLoginAtOnceShareOneQuestionAndItsAnswer) {
  const TAnswerCase& c = GetParam();
  TPageEngines page = Page("https://bank.test", 8);
  Dialogs.Answer({TDialogKind::InputQuery, PinPrompt(kSerial), c.Confirm ? mrOk : mrCancel, c.Confirm, c.Pin});
  const std::vector<int32_t> results =
      AtOnce(page, [&](TTokenConnector& C, TCryptoEngine E) { return ExportSerial(C, E); });
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], c.Result) << i;
    const std::string text = page.Connectors[i]->GetCryptoErrorString(page.Engines[i], results[i]);
    EXPECT_NE(text.find(c.Text), std::string::npos) << text;
  }
  EXPECT_EQ(Dialogs.Records().size(), 1u);
  EXPECT_EQ(Calls("C_Login"), c.Logins) << Home.Log();
  EXPECT_EQ(Calls("C_OpenSession"), c.Sessions) << Home.Log();
  EXPECT_EQ(Calls("C_Logout"), 0u);
  EXPECT_NE(Home.Tool({"show"}).find(std::string("PIN retries ") + c.Retries), std::string::npos)
      << Home.Tool({"show"});

  // The answer was for those engines only: the page's next engine asks again, or finds the
  // page's session.
  if (c.Result != 0) AnswerPin(kPin);
  auto next = NewConnector("https://bank.test");
  EXPECT_EQ(ExportSerial(*next, NewEngine(*next)), 0);
  EXPECT_EQ(Dialogs.Records().size(), c.Result != 0 ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TokenLoginAnswerTest,
    ::testing::Values(TAnswerCase{"RightPin", true, kPin, 0, 1, 1, "3/3", ""},
                      TAnswerCase{"WrongPin", true, "11111111", 0xA0, 1, 1, "2/3", "Неверный PIN-код!"},
                      TAnswerCase{"Cancel", false, "", static_cast<int32_t>(WE_PIN_CANCEL), 0, 0, "3/3",
                                  "Ввод пин-кода отменен пользователем"}),
    [](const ::testing::TestParamInfo<TAnswerCase>& I) { return std::string(I.param.Name); });

TEST_F(TokenLoginTest, AnotherPageLogsInAgainWithItsOwnPinAndAWrongOneSignsNothing) {
  std::string out;
  auto first = NewConnector("https://bank.test");
  const TCryptoEngine a = NewEngine(*first);
  AnswerPin(kPin);
  ASSERT_EQ(Export(*first, a, 33, out), 0);

  // The other page's PIN is checked: logout and a second login, which the wrong PIN fails.
  auto other = NewConnector("https://shop.test");
  const TCryptoEngine o = NewEngine(*other);
  AnswerPin("11111111");
  EXPECT_EQ(Export(*other, o, 33, out), 0xA0);
  EXPECT_EQ(Calls("C_Logout"), 1u);
  EXPECT_NE(Home.Tool({"show"}).find("PIN retries 2/3"), std::string::npos);
  // With its right PIN it is logged in; the first page's session serves it again.
  AnswerPin(kPin);
  EXPECT_EQ(Export(*other, o, 33, out), 0);
  EXPECT_EQ(Export(*first, a, 33, out), 0);
  EXPECT_EQ(Dialogs.Records().size(), 3u);
}

TEST_F(TokenLoginTest, EnginesSigningAtOnceOnAnotherPagePutTheCertificateOnTheTokenOnce) {
  auto maker = NewConnector("https://bank.test");
  const TCryptoEngine m = NewEngine(*maker, "RuTokenECP", KeyParams("pay"));
  AnswerPin(kPin);
  const std::string certificate = KeyAndCertificate(*maker, m);
  ASSERT_NE(Home.Tool({"show"}).find("2 objects"), std::string::npos) << Home.Tool({"show"});

  TPageEngines page = Page("https://shop.test", 8, {{"Key name", "pay"}});
  for (size_t i = 0; i < page.Count(); ++i)
    ASSERT_EQ(page.Connectors[i]->Import(page.Engines[i], 13, 0, certificate.data(),
                                         static_cast<int32_t>(certificate.size())),
              0);
  AnswerPin(kPin);
  const std::string data = "платёж";
  const std::vector<int32_t> results = AtOnce(page, [&](TTokenConnector& C, TCryptoEngine E) {
    void* sign = nullptr;
    int32_t size = 0;
    const int32_t r = C.SignData(E, data.data(), static_cast<int32_t>(data.size()), sign, size, "");
    if (r == 0) {
      std::string none;
      EXPECT_EQ(C.VerifyData(E, data.data(), static_cast<int32_t>(data.size()), sign, size, none), 0);
      C.FreeBuffer(E, sign);
    }
    return r;
  });
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], 0) << page.Connectors[i]->GetCryptoErrorString(page.Engines[i], results[i]);
  EXPECT_EQ(Dialogs.Records().size(), 2u);
  EXPECT_EQ(Calls("C_CreateObject"), 1u) << Home.Log();
  EXPECT_NE(Home.Tool({"show"}).find("3 objects"), std::string::npos) << Home.Tool({"show"});
}

TEST_F(TokenLoginTest, ACodeTheWorkerDidNotAnswerWithNeverReadsAsSuccess) {
  auto c = NewConnector();
  const TCryptoEngine e = NewEngine(*c);
  const struct {
    int32_t Code;
    const char* Text;
  } cases[] = {
      {0, "Нет ошибок"},
      {kEngineFileError, "Ошибка при выполнении файловой операции"},
      {static_cast<int32_t>(WE_PIN_CANCEL), "Ввод пин-кода отменен пользователем"},
      {static_cast<int32_t>(0x81100099), "Неизвестный код ошибки"},
      {12345, "Неизвестный код ошибки"},
      {-1, "DataType not supported!"},
      {-2, "Unknown error!"},
  };
  for (const auto& k : cases) EXPECT_EQ(c->GetCryptoErrorString(e, k.Code), k.Text) << k.Code;

  // The code the worker answered with keeps the worker's text, also when it is 6
  // (CKR_FUNCTION_FAILED of the token library).
  Home.Tool({"fault", "--function", "C_OpenSession", "--rv", "6", "--once"});
  AnswerPin(kPin);
  std::string out;
  ASSERT_EQ(Export(*c, e, 33, out), 6);
  EXPECT_EQ(c->Worker(e)->LastError.FuncName, "C_OpenSession");
  EXPECT_EQ(c->GetCryptoErrorString(e, 6), c->Worker(e)->LastErrorText);
  EXPECT_NE(c->GetCryptoErrorString(e, 6), kEngineFileErrorText);
  EXPECT_EQ(c->GetCryptoErrorString(e, 12345), "Неизвестный код ошибки");
}

}  // namespace
}  // namespace korvel::test

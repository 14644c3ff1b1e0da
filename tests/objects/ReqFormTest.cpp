// The request form and the crypto library's password callbacks, answered by the scripted
// dialog back end: what reaches the caller's buffer, which dialog is shown, the sealed
// login results, and that the login never reaches the log.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SealingTestUtil.h"
#include "common/Qn_MimeCode.h"
#include "objects/Localize.h"
#include "objects/QnPluginCryptLoger.h"
#include "objects/QnPluginLoger.h"
#include "objects/ReqForm.h"
#include "objects/U_ThreadVoRI.h"
#include "support/ScriptedDialogs.h"

namespace korvel::test {
namespace {

class RequestFormTest : public ::testing::Test {
 protected:
  // The global texts give the prompt labels. The main-thread executor and the dialog back end have
  // to be installed before any callback runs.
  void SetUp() override {
    LoadGlobalLocalizator();
    SetMainThreadExecutor(&Main);
    SetDialogBackend(&Dialogs);
    StartPluginCryptLogerUnit();
    auto loger = GetPluginLoger();
    loger->SetLogFileName(Dir / "requests.log");
    loger->SetActive(true);
  }
  void TearDown() override {
    GetPluginLoger()->SetActive(false);
    StopPluginCryptLogerUnit();
    SetDialogBackend(nullptr);
    SetMainThreadExecutor(nullptr);
    // Every scripted dialog must match what was shown, and every scripted answer must have been
    // used.
    EXPECT_TRUE(Dialogs.Failures().empty());
    EXPECT_EQ(Dialogs.UnusedAnswers(), 0u);
  }
  // Expected labels are read from the same global texts, so the cases do not depend on the
  // wording.
  static std::string Text(const std::string& ID) { return GlobalLocalizator()->GetLocalResource(ID); }
  std::string Log() { return ReadFile(GetPluginLoger()->GetLogFileName()); }

  TTempDir Dir;
  // The test's thread is the main thread.
  TScriptedMainThread Main;
  TScriptedDialogs Dialogs;
};

// Selects which of the three callbacks a case calls.
enum TCallback { cbPassword, cbKey, cbKey2 };

TEST_F(RequestFormTest, CallbacksCopyAtMostBufferSizeCharactersAndRefuseLongerEntries) {
  struct TCase {
    const char* Name;
    TCallback Callback;
    std::u16string KeyName;
    int32_t Flags;
    int32_t BufferSize;
    bool Dialog;   // a dialog is shown
    bool Confirm;  // the user confirms
    std::string Entry;
    int32_t Result;
    bool TooLong;  // refused with a message
    std::string Label;  // the prompt's label after the mask character
    std::string Caption;
  };
  const std::string password = Text("AXRCP_LABEL_TYPEPASSWORD");
  const std::string pin = Text("AXRCP_LABEL_TYPEPINCODEFORKEY");
  const std::string caption = Text("AXRCP_TYPEPASSWORD_DialogCaption");
  // Non-empty labels rule out a missing resource passing as an empty match.
  ASSERT_FALSE(password.empty());
  ASSERT_FALSE(pin.empty());
  // BufferSize counts UTF-16 units. "пин1" is 4 units and fits 4. "ab" plus an emoji is 2 + 2 = 4
  // units, which exceeds 3, so it is refused. For the second key callback, flags 0 asks for a
  // password, 1 and -1 ask for a PIN, and 5 shows no dialog.
  const TCase cases[] = {
      {"exact fit", cbPassword, u"", 0, 4, true, true, "abcd", -1, false, password, caption},
      {"cyrillic exact fit", cbPassword, u"", 0, 4, true, true, "пин1", -1, false, password, caption},
      {"one too long", cbPassword, u"", 0, 4, true, true, "abcde", 0, true, password, caption},
      {"surrogate pair counts two", cbPassword, u"", 0, 3, true, true, "ab\xF0\x9F\x98\x80", 0, true, password,
       caption},
      {"empty entry, empty buffer", cbPassword, u"", 0, 0, true, true, "", -1, false, password, caption},
      {"cancelled", cbPassword, u"", 0, 8, true, false, "ignored", 0, false, password, caption},
      {"key name", cbKey, u"KEY-1", 0, 8, true, true, "1234", -1, false, pin + " KEY-1", caption},
      {"key callback without key", cbKey, u"", 0, 8, true, true, "1234", -1, false, password, caption},
      {"flags 0: password with key", cbKey2, u"KEY-2", 0, 8, true, true, "pw", -1, false, password + " KEY-2",
       caption},
      {"flags 1: PIN with key", cbKey2, u"KEY-3", 1, 8, true, true, "12", -1, false, pin + " KEY-3", caption},
      {"flags -1: as the key callback", cbKey2, u"KEY-4", -1, 8, true, true, "12", -1, false, pin + " KEY-4",
       caption},
      {"flags 5: no dialog", cbKey2, u"KEY-5", 5, 8, false, true, "", 0, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Dialogs.Reset();
    // Answers are scripted in the order the dialogs are expected: the input first, then the error
    // box about length.
    if (c.Dialog) Dialogs.Answer({TDialogKind::InputQuery, "", mrOk, c.Confirm, c.Entry});
    if (c.TooLong) Dialogs.Answer({TDialogKind::ErrorBox});
    // The buffer holds BufferSize characters and the zero; one guard character behind it.
    std::vector<char16_t> buffer(static_cast<size_t>(c.BufferSize) + 2, u'#');
    int32_t result = 0;
    switch (c.Callback) {
      case cbPassword:
        result = PasswordRequestCallback(buffer.data(), c.BufferSize);
        break;
      case cbKey:
        result = KeyPasswordRequestCallback(c.KeyName.c_str(), buffer.data(), c.BufferSize);
        break;
      case cbKey2:
        result = KeyPasswordRequestCallback2(c.KeyName.c_str(), buffer.data(), c.BufferSize, c.Flags);
        break;
    }
    EXPECT_EQ(result, c.Result);
    const std::u16string entry = platform::Utf8ToUtf16(c.Entry);
    // Success returns -1, copies the entry with a terminating zero, and leaves everything after it
    // untouched.
    if (c.Result) {
      EXPECT_EQ(std::u16string(buffer.data(), entry.size()), entry);
      EXPECT_EQ(buffer[entry.size()], u'\0');
      for (size_t i = entry.size() + 1; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], u'#') << i;
    } else {
      // Refusal or cancel leaves every element unchanged, including the guard.
      for (size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], u'#') << i;
    }
    const auto records = Dialogs.Records();
    ASSERT_EQ(records.size(), (c.Dialog ? 1u : 0u) + (c.TooLong ? 1u : 0u));
    if (c.Dialog) {
      EXPECT_EQ(records[0].Kind, TDialogKind::InputQuery);
      EXPECT_TRUE(records[0].Masked);
      EXPECT_EQ(records[0].Text, c.Label);
      EXPECT_EQ(records[0].Caption, c.Caption);
    }
    if (c.TooLong) {
      EXPECT_EQ(records[1].Kind, TDialogKind::ErrorBox);
      // The error about length names the buffer size.
      EXPECT_NE(records[1].Text.find(std::to_string(c.BufferSize)), std::string::npos);
    }
    EXPECT_EQ(Dialogs.UnusedAnswers(), 0u);
  }
  Dialogs.Reset();
}

TEST_F(RequestFormTest, CallbackOnAWorkerThreadAsksOnTheMainThreadForTheCurrentObject) {
  // The object whose crypto call runs owns the dialog and lends it its own texts.
  TDialogsParentObject owner(nullptr);
  // The owner's own label: "Token %s PIN:" with %s filled with the key name gives the scripted
  // "Token SN-42 PIN:".
  owner.SetLocalResourceValue("AXRCP_LABEL_TYPEPINCODEFORKEY", "Token %s PIN:");
  // The trace target marks whose crypto call is running, so its texts supply the label.
  PluginCryptLoger()->SetTraceTarget(&owner);
  Dialogs.Answer({TDialogKind::InputQuery, "Token SN-42 PIN:", mrOk, true, "2468"});

  std::vector<char16_t> buffer(9, u'#');
  std::atomic<bool> done{false};
  std::atomic<int32_t> result{0};
  std::thread worker([&] {
    result = KeyPasswordRequestCallback(u"SN-42", buffer.data(), 8);
    done = true;
  });
  // The test thread plays the main thread and runs the queued dialog until the worker finishes;
  // the record's thread shows where the dialog was shown.
  Main.RunUntil([&] { return done.load(); });
  worker.join();

  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(std::u16string(buffer.data()), u"2468");
  const auto records = Dialogs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Thread, std::this_thread::get_id());
  // The PIN that was entered does not appear in the log.
  EXPECT_EQ(Log().find("2468"), std::string::npos);
  PluginCryptLoger()->SetTraceTarget(nullptr);
}

TEST_F(RequestFormTest, LoginPasswordIsSealedAndTheLoginNeverReachesTheLog) {
  const std::string login = "ivan.petrov", secret = "Secret-1";
  const std::string pepper = "pepper";
  // Runs once without a salt and once with "pepper" Base64-encoded, as a page would pass it.
  for (const std::string& salt : {std::string(), pepper}) {
    SCOPED_TRACE("salt: " + salt);
    Dialogs.Answer({TDialogKind::InputQueryEx, "", mrOk, true, "", {login, secret}});
    TRequestForm form(nullptr);
    ASSERT_TRUE(form.RequestLoginPassword(salt.empty() ? "" : EncodeMimeString(salt)));
    EXPECT_EQ(form.GetSafeLogin(), login);
    EXPECT_EQ(form.GetSafePassword(), secret);
    // Without a salt from the page the login salts the password.
    const std::string passwordSalt = salt.empty() ? login : salt;
    // Unseal is given the salt length. With no salt the login is the salt, so the plain text is
    // the login followed by the secret.
    const TUnsealed password = Unseal(form.GetPassword(), passwordSalt.size(), TestKeyPair());
    ASSERT_TRUE(password.Ok) << password.Error;
    EXPECT_EQ(password.Salt, passwordSalt);
    EXPECT_EQ(password.Plain, passwordSalt + secret);
    const TUnsealed sealedLogin = Unseal(form.GetLogin(), salt.size(), TestKeyPair());
    ASSERT_TRUE(sealedLogin.Ok) << sealedLogin.Error;
    // The sealed login is the salt followed by the login; with no salt, salt.size() is 0 and the
    // login stands alone.
    EXPECT_EQ(sealedLogin.Plain, salt + login);

    const auto records = Dialogs.Records();
    ASSERT_EQ(records.back().Prompts.size(), 2u);
    // The login prompt is shown plainly and only the password prompt is masked.
    EXPECT_FALSE(PromptIsMasked(records.back().Prompts[0]));
    EXPECT_TRUE(PromptIsMasked(records.back().Prompts[1]));
    EXPECT_EQ(records.back().Caption, Text("VoRI_RequestLoginPassword_FormCaption"));
  }
  const std::string log = Log();
  EXPECT_NE(log.find("RequestLoginPassword"), std::string::npos);
  EXPECT_EQ(log.find(login), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos);
  // Neither as Base64 (the salt made of the login) nor at the front of a sealed password.
  EXPECT_EQ(log.find(EncodeMimeString(login)), std::string::npos);
  // Nine characters, a multiple of three, encode to 12 Base64 characters without padding, which is
  // exactly how any text beginning with them starts its Base64.
  EXPECT_EQ(log.find(EncodeMimeString(login.substr(0, 9))), std::string::npos);
}

TEST_F(RequestFormTest, ChangeLoginPassword) {
  struct TCase {
    const char* Name;
    bool Confirm;
    std::vector<std::string> Lines;
    int32_t Result;
  } cases[] = {
      {"done", true, {"old-pw", "new-pw", "new-pw"}, 0},
      {"repetition differs", true, {"old-pw", "new-pw", "new-px"}, 2},
      {"cancelled", false, {}, 1},
  };
  const std::string salt = "s4lt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Dialogs.Answer({TDialogKind::InputQueryEx, "", mrOk, c.Confirm, "", c.Lines});
    TRequestForm form(nullptr);
    form.SetLogin("before");
    form.SetPassword("before");
    // Results are 0 done, 1 cancelled and 2 for a repetition that differs. On success the first
    // line fills the login fields and the new password fills the password fields, each sealed
    // after the salt.
    EXPECT_EQ(form.ChangeLoginPassword(EncodeMimeString(salt)), c.Result);
    const auto prompts = Dialogs.Records().back().Prompts;
    ASSERT_EQ(prompts.size(), 3u);
    for (const auto& p : prompts) EXPECT_TRUE(PromptIsMasked(p));
    if (c.Result == 0) {
      EXPECT_EQ(form.GetSafeLogin(), "old-pw");
      EXPECT_EQ(form.GetSafePassword(), "new-pw");
      EXPECT_EQ(Unseal(form.GetLogin(), salt.size(), TestKeyPair()).Plain, salt + "old-pw");
      EXPECT_EQ(Unseal(form.GetPassword(), salt.size(), TestKeyPair()).Plain, salt + "new-pw");
    } else {
      EXPECT_EQ(form.GetSafeLogin(), "");
      EXPECT_EQ(form.GetSafePassword(), "");
      // A mismatch clears the earlier values, while a cancel keeps them.
      EXPECT_EQ(form.GetLogin(), c.Result == 2 ? "" : "before");
      EXPECT_EQ(form.GetPassword(), c.Result == 2 ? "" : "before");
    }
  }
  EXPECT_EQ(Log().find("new-pw"), std::string::npos);
}

TEST_F(RequestFormTest, TouchMemoryWindowOpensOnceAndClosesWithTheLastStop) {
  struct TWindow : ITouchMemoryWindow {
    explicit TWindow(int& open) : Open(open) { ++Open; }
    ~TWindow() override { --Open; }
    void Show(const std::string& Caption, const std::string&) override { Shown = Caption; }
    int& Open;
    std::string Shown;
  };
  int open = 0;
  // Each window made by the factory raises the open count and lowers it again when destroyed.
  SetTouchMemoryWindowFactory([&open](TObject*) { return std::make_unique<TWindow>(open); });
  const struct {
    uint8_t Request;
    int Open;
    int32_t Count;
  } steps[] = {{StartTMRequest, 1, 1}, {StartTMRequest, 1, 2}, {StopTMRequest, 1, 1},
               {7, 1, 1},              {StopTMRequest, 0, 0},  {StopTMRequest, 0, 0}};
  for (const auto& s : steps) {
    EXPECT_EQ(TouchMemoryRequestCallback(s.Request), 0);
    EXPECT_EQ(open, s.Open);
    EXPECT_EQ(TouchMemoryRequestCount(), s.Count);
  }
  TouchMemoryRequestCallback(StartTMRequest);
  // Stopping the unit closes a window left open by an unmatched start.
  StopThreadVoRIUnit();
  EXPECT_EQ(open, 0);
  // The factory is removed so that later tests do not build these windows.
  SetTouchMemoryWindowFactory(nullptr);
}

}  // namespace
}  // namespace korvel::test

// The password form through the password-form test library: the calls it gets, its codes,
// what the engine takes of the entered text, and its place among the password callbacks.
#include <gtest/gtest.h>

#include "BindingsTestUtil.h"
#include "engine/binding/CapiBindings.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/wrapper/CapiKeys.h"

namespace korvel::test {
namespace {

using signcore::String;

const std::string kVoRI = std::string(KORVEL_VORI_DIR) + "/libVoRI.so";

class PasswordForm : public BindingsTest {
 protected:
  void SetUp() override {
    BindingsTest::SetUp();
    UseLibrary(kVoRI);
    SetEnv("KORVEL_VORI_LOG", Dir / "vori.log");
    Script("password=secret\n");
    signcore::SetInternalPasswordCallback(nullptr, nullptr);
  }
  void TearDown() override {
    signcore::SetInternalPasswordCallback(nullptr, nullptr);
    BindingsTest::TearDown();
  }
  void UseLibrary(const std::string& Path) { SetEnv("KORVEL_LIB_VORI_DLL", Path); }
  void Script(const std::string& Text) { SetEnv("KORVEL_VORI_SCRIPT", Dir.Write("vori.txt", Text)); }
  std::string Log() const {
    return ::access((Dir / "vori.log").c_str(), F_OK) == 0 ? ReadFile(Dir / "vori.log") : "";
  }
  // The record without the line naming the library file.
  std::string Calls() const {
    std::string log = Log(), out;
    size_t pos = 0;
    while (pos < log.size()) {
      size_t end = log.find('\n', pos);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(pos, end - pos);
      if (line.rfind("library ", 0) != 0) out += line + "\n";
      pos = end + 1;
    }
    return out;
  }
  static int32_t Ask(String& Password, bool bNew = false) {
    return signcore::GetPasswordEx(Password, u"Пароль", u"Введите пароль\r\nдля ключей", u"Подсказка", bNew);
  }
};

TEST_F(PasswordForm, ThePasswordComesThroughTheFormsCalls) {
  String password = u"old";
  EXPECT_EQ(Ask(password, true), 6);
  EXPECT_EQ(password, u"secret");
  EXPECT_EQ(Calls(),
            "NewForm -> 1\n"
            "SetParamData 1 101 1 \"Pass\" \"Введите пароль\\r\\nдля ключей\" -> 0\n"
            "SetParamData 1 109 255 \"Pass\" nil -> 0\n"
            "SetParamData 1 113 0 nil \"TRUE\" -> 0\n"
            "SetParamData 1 105 0 nil \"Пароль\" -> 0\n"
            "SetParamData 1 106 0 nil \"Подсказка\" -> 0\n"
            "Show 1 -> 0\n"
            "GetInputValue 1 \"Pass\" nil 6 -> 0\n"
            "GetInputValue 1 \"Pass\" buffer 6 -> 0\n"
            "Close 1 -> 0\n");
  EXPECT_TRUE(Traced("GetPasswordEx. beg-Call RequestPassword"));
  EXPECT_TRUE(Traced("GetPasswordEx. end-Call RequestPin. Result=6"));
  // The library is freed after the request.
  EXPECT_EQ(signcore::VoRIPath(), u"");
}

TEST_F(PasswordForm, NoLengthLimitSendsNoMaximumLength) {
  String password;
  EXPECT_EQ(signcore::RequestPasswordVoRI(u"C", u"P", u"H", password, -1, false), 0);
  EXPECT_EQ(password, u"secret");
  EXPECT_EQ(Calls().find(" 109 "), std::string::npos);
  EXPECT_NE(Calls().find("SetParamData 1 113 0 nil \"FALSE\" -> 0\n"), std::string::npos);
}

// Whatever fails, the form is closed, nothing of the entered text is kept and the engine
// sees a refusal.
TEST_F(PasswordForm, FailuresLeaveNoPassword) {
  struct TCase {
    const char* Script;
    int32_t Code;
    const char* LastCalls;
  } cases[] = {
      // The user cancelled.
      {"password=secret\nshow=2\n", 2, "Show 1 -> 2\nClose 1 -> 0\n"},
      // No script line with a password: nothing is entered.
      {"\n", 2, "Show 1 -> 2\nClose 1 -> 0\n"},
      {"password=secret\nsetparam.105=7\n", 7, "SetParamData 1 105 0 nil \"Пароль\" -> 7\nClose 1 -> 0\n"},
      {"password=secret\ngetinput.length=8\n", 8, "GetInputValue 1 \"Pass\" nil 6 -> 8\nClose 1 -> 0\n"},
      // The text was written into the buffer, but the call failed: it is not taken.
      {"password=secret\ngetinput.value=9\n", 9, "GetInputValue 1 \"Pass\" buffer 6 -> 9\nClose 1 -> 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script);
    Script(c.Script);
    ::unlink((Dir / "vori.log").c_str());
    String password = u"old";
    EXPECT_EQ(signcore::RequestPasswordVoRI(u"Пароль", u"P", u"H", password, 255, false), c.Code);
    EXPECT_EQ(password, u"");
    const std::string calls = Calls(), tail = c.LastCalls;
    ASSERT_GE(calls.size(), tail.size());
    EXPECT_EQ(calls.substr(calls.size() - tail.size()), tail);
    password = u"old";
    EXPECT_EQ(Ask(password), -1);
    EXPECT_EQ(password, u"");
  }
}

// The export names and the codes given when one is missing; a missing Close does not count.
TEST_F(PasswordForm, MissingExportsGiveTheirCodes) {
  struct TCase {
    const char* Export;
    int32_t Code;
  } cases[] = {{"SetParamData", 11}, {"Show", 10}, {"GetInputValue", 13}, {"Close", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Export);
    UseLibrary(std::string(KORVEL_VORI_DIR) + "/without-" + c.Export + "/libVoRI.so");
    String password;
    EXPECT_EQ(signcore::RequestPasswordVoRI(u"C", u"P", u"H", password, 255, false), c.Code);
    EXPECT_EQ(password, c.Code == 0 ? u"secret" : u"");
  }
  EXPECT_EQ(signcore::VoRIClose(1), signcore::kVoRIOtherMissing);
  signcore::UnloadVoRI();
  // Without NewForm its code stands for the form the other calls name.
  UseLibrary(std::string(KORVEL_VORI_DIR) + "/without-NewForm/libVoRI.so");
  ::unlink((Dir / "vori.log").c_str());
  EXPECT_EQ(signcore::VoRINewForm(), signcore::kVoRIOtherMissing);
  String password;
  EXPECT_EQ(signcore::RequestPasswordVoRI(u"C", u"P", u"H", password, 255, false), 0);
  EXPECT_EQ(Calls().substr(0, 24), "SetParamData 13 101 1 \"P");
}

TEST_F(PasswordForm, AMissingLibraryAnswersOneAndTheCallbackFollows) {
  UseLibrary(Dir / "missing/libVoRI.so");
  String password;
  EXPECT_EQ(signcore::RequestPasswordVoRI(u"C", u"P", u"H", password, 255, false), signcore::kVoRINotLoadable);
  EXPECT_FALSE(signcore::LoadVoRI());
  for (auto call : {+[] { return signcore::VoRIShow(1); }, +[] { return signcore::VoRIClose(1); },
                    +[] { return signcore::VoRISetParamData(1, 101, 0, nullptr, nullptr); }})
    EXPECT_EQ(call(), signcore::kVoRINotLoadable);
  // No form and no callback: no way of asking.
  EXPECT_EQ(Ask(password), -1);
  // The plain callback answers when the form cannot.
  signcore::SetInternalPasswordCallback(
      [](char16_t* Buffer, int32_t) -> int32_t {
        std::u16string(u"plain").copy(Buffer, 5);
        return 1;
      },
      nullptr);
  EXPECT_EQ(Ask(password), 5);
  EXPECT_EQ(password, u"plain");
  EXPECT_EQ(Log(), "");
}

// A callback with the prompt comes before the form; the form comes before the plain
// callback.
TEST_F(PasswordForm, TheFormStandsBetweenTheTwoCallbacks) {
  auto plain = [](char16_t* Buffer, int32_t) -> int32_t {
    std::u16string(u"plain").copy(Buffer, 5);
    return 1;
  };
  auto withPrompt = [](const char16_t*, char16_t* Buffer, int32_t) -> int32_t {
    std::u16string(u"prompted").copy(Buffer, 8);
    return 1;
  };
  String password;
  signcore::SetInternalPasswordCallback(plain, withPrompt);
  EXPECT_EQ(Ask(password), 8);
  EXPECT_EQ(password, u"prompted");
  EXPECT_EQ(Log(), "");
  signcore::SetInternalPasswordCallback(plain, nullptr);
  EXPECT_EQ(Ask(password), 6);
  EXPECT_EQ(password, u"secret");
}

// The buffer holds the reported length and a terminator; the text ends at its first zero
// and at the field's maximum length.
TEST_F(PasswordForm, TheEnteredTextIsCut) {
  const std::string longText(300, 'x');
  struct TCase {
    std::string Script;
    String Password;
  } cases[] = {
      {"password=secret-password\nlength=6\n", u"secret"},
      {"password=abc\nlength=40\n", u"abc"},
      {"password=" + longText + "\n", String(255, u'x')},
      {"password=пароль\n", u"пароль"},
      {"password=\n", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Script.substr(0, 40));
    Script(c.Script);
    String password = u"old";
    EXPECT_EQ(Ask(password), static_cast<int32_t>(c.Password.size()));
    EXPECT_EQ(password, c.Password);
  }
}

// Key passwords ask through the form with the engine's own texts.
TEST_F(PasswordForm, KeyPasswordsUseTheForm) {
  Script("password=pw1\n");
  String password;
  EXPECT_EQ(signcore::GetKeyPassword(password, u"/keys/", u"Иванов", false, false, false), 3);
  EXPECT_EQ(password, u"pw1");
  const std::string prompt = "\"Введите пароль для ключей Иванов\\r\\n/keys/\"";
  EXPECT_NE(Calls().find("SetParamData 1 101 1 \"Pass\" " + prompt + " -> 0"), std::string::npos);
}

}  // namespace
}  // namespace korvel::test

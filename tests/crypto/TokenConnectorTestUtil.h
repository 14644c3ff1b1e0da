#pragma once
// The token connector with the units started as the program starts them, the makers'
// libraries pointed at the software token module, a token made for each test and the PIN
// dialog answered by the scripted dialogs on the test's own (main) thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/U_TokenConnector.h"
#include "support/ScriptedDialogs.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {

inline constexpr const char* kPin = "735921468";
inline constexpr const char* kSerial = "00004711";
// The serial as the token list shows it (no leading zeros).
inline constexpr const char* kShortSerial = "4711";

class TokenConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A connector with that page origin and an engine of the engine type with the given
  // parameters (names as the worker declares them).
  std::unique_ptr<TTokenConnector> NewConnector(const std::string& Origin = "https://bank.test");
  TCryptoEngine NewEngine(TTokenConnector& C, const std::string& LibID = "RuTokenECP",
                          const std::vector<std::pair<std::string, std::string>>& Params = {});
  // The label of the PIN dialog for the serial.
  static std::string PinPrompt(const std::string& Serial);
  void AnswerPin(const std::string& Pin) { Dialogs.Answer({TDialogKind::InputQuery, PinPrompt(kSerial), mrOk, true, Pin}); }
  void CancelPin() { Dialogs.Answer({TDialogKind::InputQuery, PinPrompt(kSerial), mrCancel, false}); }
  // ExportObject in two calls as the crypto-provider object makes them; the result code.
  int32_t Export(TTokenConnector& C, TCryptoEngine E, int32_t Type, std::string& Out, int32_t Flags = 0,
                 const std::string& Param = {});
  // A GOST key pair made through ExportObject 11, its request issued by the test CA and the
  // certificate imported with type 13; the certificate's DER.
  std::string KeyAndCertificate(TTokenConnector& C, TCryptoEngine E, const std::string& Serial = "0x0A0B0C");

  TScriptedMainThread Main;
  TScriptedDialogs Dialogs;
  TTokenHome Home;
  TTempDir Dir;
};

// The parameters of an engine that makes and finds its key under Name.
std::vector<std::pair<std::string, std::string>> KeyParams(const std::string& Name);

}  // namespace korvel::test

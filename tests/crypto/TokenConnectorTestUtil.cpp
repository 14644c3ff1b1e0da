#include "TokenConnectorTestUtil.h"

#include <stdlib.h>

#include "crypto/CryptoConnector.h"
#include "crypto/U_JaCartaWorker.h"
#include "crypto/U_RuTokenWorker.h"
#include "crypto/U_STConnector.h"
#include "crypto/U_Sessions.h"
#include "objects/Localize.h"
#include "platform/LibNames.h"

namespace korvel::test {

void TokenConnectorTest::SetUp() {
  LoadGlobalLocalizator();
  SetMainThreadExecutor(&Main);
  SetDialogBackend(&Dialogs);
  setenv(platform::LibraryOverrideVariable("rtPKCS11ECP.dll").c_str(),
         (std::string(KORVEL_TOKEN_LIBRARY_DIR) + "/librtpkcs11ecp.so").c_str(), 1);
  setenv(platform::LibraryOverrideVariable("jcPKCS11.dll").c_str(),
         (std::string(KORVEL_TOKEN_LIBRARY_DIR) + "/libjcPKCS11.so").c_str(), 1);
  StartCryptoConnectorUnit();
  StartTokenConnectorUnit();
  StartRuTokenWorkerUnit();
  StartJaCartaWorkerUnit();
  StartSTConnectorUnit();
  Home.Tool({"create", "--slot", "0", "--serial", kSerial, "--pin", kPin, "--retries", "3"});
}

void TokenConnectorTest::TearDown() {
  FinalizeSessions();
  StopSTConnectorUnit();
  StopTokenConnectorUnit();
  StopCryptoConnectorUnit();
  SetDialogBackend(nullptr);
  SetMainThreadExecutor(nullptr);
  EXPECT_TRUE(Dialogs.Failures().empty()) << (Dialogs.Failures().empty() ? "" : Dialogs.Failures()[0]);
  EXPECT_EQ(Dialogs.UnusedAnswers(), 0u);
}

std::unique_ptr<TTokenConnector> TokenConnectorTest::NewConnector(const std::string& Origin) {
  auto c = std::make_unique<TTokenConnector>(nullptr);
  c->CallerOrigin = Origin;
  return c;
}

TCryptoEngine TokenConnectorTest::NewEngine(TTokenConnector& C, const std::string& LibID,
                                            const std::vector<std::pair<std::string, std::string>>& Params) {
  TCryptoParamList list = {{"Token serial number", kSerial},
                           {"Key request time out", "300"},
                           {"Last operation key time out", "300"}};
  list.insert(list.end(), Params.begin(), Params.end());
  return C.InitCryptoProvider(LibID, &list, false);
}

std::string TokenConnectorTest::PinPrompt(const std::string& Serial) {
  return GlobalLocalizator()->GetLocalResource("AXRCP_LABEL_TYPEPINCODEFORKEY") + " " + Serial;
}

int32_t TokenConnectorTest::Export(TTokenConnector& C, TCryptoEngine E, int32_t Type, std::string& Out, int32_t Flags,
                                   const std::string& Param) {
  Out.clear();
  int32_t size = 0;
  const void* param = Param.empty() ? nullptr : Param.data();
  const auto paramSize = static_cast<int32_t>(Param.size());
  int32_t r = C.ExportObject(E, Type, param, paramSize, Flags, nullptr, size);
  if (r != 0) return r;
  std::string buffer(static_cast<size_t>(size), '\0');
  r = C.ExportObject(E, Type, param, paramSize, Flags, buffer.data(), size);
  if (r == 0) Out = buffer.substr(0, static_cast<size_t>(std::min<int32_t>(size, static_cast<int32_t>(buffer.size()))));
  return r;
}

std::string TokenConnectorTest::KeyAndCertificate(TTokenConnector& C, TCryptoEngine E, const std::string& Serial) {
  std::string request;
  EXPECT_EQ(Export(C, E, 11, request), 0) << C.GetCryptoErrorString(E, -2);
  const std::string der = IssueCertificate(Dir, request, true, Serial);
  EXPECT_FALSE(der.empty());
  EXPECT_EQ(C.Import(E, 13, 0, der.data(), static_cast<int32_t>(der.size())), 0);
  return der;
}

std::vector<std::pair<std::string, std::string>> KeyParams(const std::string& Name) {
  return {{"Key name", Name}, {"Key gen - Key name", Name}, {"Key gen - Common name", Name},
          {"Key gen - Algorithm", "1"}};
}

}  // namespace korvel::test

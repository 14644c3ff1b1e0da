// libsigncore.so as a client loads it: its export list, the fixed answers of the exports,
// the answers of the guard, and the calling order a client follows.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace {

// Every name the library exports.
const char* const kExportNames[] = {
    "AddSign",
    "CertAndRequestTransferMatch",
    "CheckCompatibles",
    "ClearCash",
    "ConvertTransferToSignedRequest",
    "CreateDirStructure",
    "DecodeData",
    "DoneEngine",
    "EncodeData",
    "ExcludeSelfPublicKeyTransfer",
    "ExportObject",
    "GenerateNewSEK",
    "GenerateNewSSK",
    "GetCryptObj",
    "GetCryptoErrorString",
    "GetCryptoParamName",
    "GetCryptoParamNumber",
    "GetCryptoParamValue",
    "GetCurrentUserUID",
    "GetEncodeUIDBySignUID",
    "GetLastErrorMessage",
    "GetMaxAdditionEx",
    "GetMaxCryptoParamNameLength",
    "GetMaxCryptoParamValueLength",
    "GetMaxEncodeAddition",
    "GetMaxErrorStringLength",
    "GetMaxFilePathLength",
    "GetMaxPasswordLength",
    "GetMaxPublicKeyPropertiesLength",
    "GetMaxPublicKeyTransferSize",
    "GetMaxReportSize",
    "GetMaxSignAddition",
    "GetMaxSignatureLength",
    "GetMaxUIDLength",
    "GetParamInfo",
    "GetPublicKeyProperties",
    "GetPublicKeyPropertiesByFile",
    "GetPublicKeyPropertiesByTransfer",
    "GetPublicKeyTransfer",
    "GetPublicKeyTransferByFile",
    "GetPureSign",
    "GetRemoteGenType",
    "GetReport",
    "GetUIDByCertIdent",
    "GetUIDByPublicKeyTransfer",
    "HashData",
    "Import",
    "IncludeCACertificateFromTransfer",
    "IncludeCRL",
    "IncludePublicEncodeKey",
    "IncludePublicKey",
    "IncludePublicKeyTransfer",
    "InstallCertsInMyStore",
    "IsDifferentKeys",
    "Qn_FinitLibrary",
    "RegisterOIDInfo",
    "RemoteGenerateFinish",
    "RemoteGenerateFinishEx",
    "RemoteGenerateStart",
    "RemoteGenerateStartEx",
    "RemoveCertificate",
    "RemoveSign",
    "RemoveSignaturesFromFile",
    "SavePublicKeyFromTransfer",
    "SaveSignedDataToFile",
    "SetCryptDebugCallBackProc",
    "SetCryptoParamValue",
    "SetPasswordRequestFunc",
    "SetRemoteGeneratePath",
    "SetRootPath",
    "SetTMRequestFunc",
    "ShowCertificate",
    "SignData",
    "SignFile",
    "TransPrivateKeyFromFileToTM",
    "TransSignatureFromFileToTM",
    "UpdateCertificateCash",
    "VerifyData",
    "VerifyFile",
    "VerifySignWOCheckValidity",
};

using Engine = uintptr_t;

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

std::mutex gLinesMutex;
std::vector<std::u16string> gLines;
void Collect(const char16_t* msg) {
  std::lock_guard<std::mutex> g(gLinesMutex);
  gLines.emplace_back(msg);
}

class SigncoreLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    FLib = dlopen(KORVEL_SIGNCORE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(FLib, nullptr) << dlerror();
  }
  void TearDown() override {
    if (FEngine) Fn<void (*)(Engine)>("DoneEngine")(FEngine);
    if (FLib) {
      Fn<int32_t (*)(void (*)(const char16_t*))>("SetCryptDebugCallBackProc")(nullptr);
      Fn<void (*)()>("Qn_FinitLibrary")();
      dlclose(FLib);
    }
  }
  template <class T>
  T Fn(const char* name) {
    void* p = dlsym(FLib, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<T>(p);
  }
  Engine Make(const char16_t* name) { return Fn<Engine (*)(const char16_t*)>("GetCryptObj")(name); }
  int32_t Size(const char* name, Engine e) { return Fn<int32_t (*)(Engine)>(name)(e); }
  std::u16string ErrorText(Engine e, int32_t code) {
    char16_t buf[256] = {};
    Fn<void (*)(Engine, int32_t, char16_t*)>("GetCryptoErrorString")(e, code, buf);
    return buf;
  }

  void* FLib = nullptr;
  Engine FEngine = 0;
};

TEST_F(SigncoreLibrary, ExportsExactlyTheInterfaceNames) {
  const std::string out = RunCommand(std::string("nm -D --defined-only ") + KORVEL_SIGNCORE_PATH);
  std::set<std::string> found;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const size_t blank = line.rfind(' ');
    if (blank != std::string::npos) found.insert(line.substr(blank + 1));
  }
  const std::set<std::string> expected(std::begin(kExportNames), std::end(kExportNames));
  EXPECT_EQ(found, expected);
  EXPECT_EQ(expected.size(), 80u);
}

TEST_F(SigncoreLibrary, EnginesByExactName) {
  struct TCase {
    const char16_t* Name;
    bool Made;
    int32_t Params;
  };
  for (const TCase& c : {TCase{u"Ms Crypto API 2.0", true, 54}, TCase{u"CryptoPro CSP/1.1", true, 52},
                         TCase{u"ms crypto api 2.0", false, 0}, TCase{u"OpenSSL", false, 0}, TCase{u"", false, 0},
                         TCase{nullptr, false, 0}}) {
    const Engine e = Make(c.Name);
    EXPECT_EQ(e != 0, c.Made);
    if (e) {
      EXPECT_EQ(Size("GetCryptoParamNumber", e), c.Params);
      Fn<void (*)(Engine)>("DoneEngine")(e);
    }
  }
  Fn<void (*)(Engine)>("DoneEngine")(0);  // nothing for nil
}

TEST_F(SigncoreLibrary, CompatibleNames) {
  auto check = Fn<int32_t (*)(const char16_t*)>("CheckCompatibles");
  for (const char16_t* n : {u"Validata Crypto Engine", u"Ms Crypto API 2.0", u"CryptoPro CSP/1.1", u"Message-PRO",
                            u"LirSSL", u"OpenSSL", u"ARD Token GOST", u"myDSS"})
    EXPECT_EQ(check(n), 1);
  for (const char16_t* n : {u"openssl", u"Message-PRO 1.1", u"", u"myDSS "}) EXPECT_EQ(check(n), 0);
  EXPECT_EQ(check(nullptr), 0);
}

TEST_F(SigncoreLibrary, FixedAnswersOfBothEngines) {
  struct TCase {
    const char* Name;
    int32_t Value;
  };
  const TCase cases[] = {
      {"GetMaxEncodeAddition", 5120},        {"GetMaxSignatureLength", 8192},
      {"GetMaxUIDLength", 255},              {"GetMaxCryptoParamNameLength", 255},
      {"GetMaxCryptoParamValueLength", 1024}, {"GetMaxErrorStringLength", 255},
      {"GetMaxPasswordLength", 255},         {"GetMaxFilePathLength", 255},
      {"GetMaxSignAddition", 9216},          {"GetMaxPublicKeyTransferSize", 46088},
      {"GetMaxReportSize", 4096},            {"GetMaxPublicKeyPropertiesLength", 4096},
      {"GetRemoteGenType", 1},               {"IsDifferentKeys", 0},
      {"TransSignatureFromFileToTM", 3},     {"TransPrivateKeyFromFileToTM", 3},
  };
  for (const char16_t* name : {u"Ms Crypto API 2.0", u"CryptoPro CSP/1.1"}) {
    const Engine e = Make(name);
    ASSERT_NE(e, 0u);
    for (const auto& c : cases) EXPECT_EQ(Size(c.Name, e), c.Value) << c.Name;
    auto addition = Fn<int32_t (*)(Engine, const char16_t*)>("GetMaxAdditionEx");
    EXPECT_EQ(addition(e, u"A;B;C"), 7168);
    EXPECT_EQ(addition(e, u""), 5120);
    EXPECT_EQ(addition(e, nullptr), 5120);
    auto oneText = [&](const char* n) { return Fn<int32_t (*)(Engine, const char16_t*)>(n)(e, u"x"); };
    EXPECT_EQ(oneText("SignFile"), -1);
    EXPECT_EQ(oneText("RemoveSignaturesFromFile"), -1);
    EXPECT_EQ(oneText("ShowCertificate"), -1);
    EXPECT_EQ(Fn<int32_t (*)(Engine, const char16_t*, const char16_t*)>("VerifyFile")(e, u"x", u"y"), -1);
    // The engine's own answer comes through: the default own-certificate file is missing.
    EXPECT_EQ(Fn<int32_t (*)(Engine, const char16_t*)>("UpdateCertificateCash")(e, u"UID"), 15);
    char16_t msg[4] = {u'x', u'x', u'x', 0};
    Fn<void (*)(Engine, char16_t*)>("GetLastErrorMessage")(e, msg);
    EXPECT_EQ(msg[0], 0);
    Fn<void (*)(Engine)>("DoneEngine")(e);
  }
}

TEST_F(SigncoreLibrary, NilEngineGetsTheGuardAnswers) {
  for (const char* n : {"GetMaxUIDLength", "GetCryptoParamNumber", "IsDifferentKeys", "GetRemoteGenType"})
    EXPECT_EQ(Size(n, 0), -1) << n;
  EXPECT_EQ(Fn<int32_t (*)(Engine, const char16_t*)>("InstallCertsInMyStore")(0, u""), -1);
  EXPECT_EQ(Size("GenerateNewSSK", 0), 3);
  EXPECT_EQ(Fn<int32_t (*)(Engine, int32_t, const char16_t*)>("SetCryptoParamValue")(0, 1, u"x"), 3);
  char16_t buf[8] = {u'q', 0};
  Fn<void (*)(Engine, int32_t, char16_t*)>("GetCryptoParamName")(0, 1, buf);
  EXPECT_EQ(buf[0], u'q');
}

TEST_F(SigncoreLibrary, ExceptionInsideAnOperationAnswersThreeWithItsText) {
  FEngine = Make(u"Ms Crypto API 2.0");
  int32_t type = 0;
  auto info = Fn<int32_t (*)(Engine, int32_t, int32_t*, void*, int32_t*)>("GetParamInfo");
  EXPECT_EQ(info(FEngine, 2, &type, nullptr, nullptr), 3);  // nil var argument
  EXPECT_EQ(ErrorText(FEngine, 3),
            u"Исключительная ситуация при вызове библиотечной функции TCryptoAPI20Engine.GetParamInfo: "
            u"EAccessViolation: Access violation: nil var argument");
  int32_t len = 0;
  EXPECT_EQ(info(FEngine, 2, &type, nullptr, &len), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(info(FEngine, 55, &type, nullptr, &len), 61);
  EXPECT_EQ(ErrorText(FEngine, 61), u"Отсутствует настроечный параметр с заданным номером.");
  auto reg = Fn<int32_t (*)(Engine, const char16_t*, const char16_t*)>("RegisterOIDInfo");
  EXPECT_EQ(reg(FEngine, nullptr, u"name"), 23);
  EXPECT_EQ(reg(FEngine, u"1.2.3", nullptr), 23);
}

TEST_F(SigncoreLibrary, ParametersThroughTheExports) {
  FEngine = Make(u"Ms Crypto API 2.0");
  auto set = Fn<int32_t (*)(Engine, int32_t, const char16_t*)>("SetCryptoParamValue");
  auto get = Fn<void (*)(Engine, int32_t, char16_t*)>("GetCryptoParamValue");
  auto name = Fn<void (*)(Engine, int32_t, char16_t*)>("GetCryptoParamName");
  char16_t buf[1100];
  name(FEngine, 22, buf);
  EXPECT_EQ(std::u16string(buf), u"User UID Location");
  get(FEngine, 22, buf);
  EXPECT_EQ(std::u16string(buf), u"CN");
  EXPECT_EQ(set(FEngine, 22, u"SN"), 0);
  get(FEngine, 22, buf);
  EXPECT_EQ(std::u16string(buf), u"SN");
  EXPECT_EQ(set(FEngine, 0, u"x"), -1);
  EXPECT_EQ(set(FEngine, 55, u"x"), -1);
  get(FEngine, 55, buf);
  EXPECT_EQ(buf[0], 0);
  // No UID location: the own UID cannot be had.
  EXPECT_EQ(set(FEngine, 22, u"  "), 0);
  auto uid = Fn<int32_t (*)(Engine, char16_t*)>("GetCurrentUserUID");
  EXPECT_EQ(uid(FEngine, buf), 20);
  EXPECT_EQ(set(FEngine, 22, u"CN"), 0);
  EXPECT_EQ(uid(FEngine, nullptr), 20);
}

TEST_F(SigncoreLibrary, ImportAndExportObjectThroughTheExports) {
  FEngine = Make(u"CryptoPro CSP/1.1");
  auto imp = Fn<int32_t (*)(Engine, int32_t, int32_t, const void*, int32_t)>("Import");
  auto exp = Fn<int32_t (*)(Engine, int32_t, const void*, int32_t, int32_t, void*, int32_t*)>("ExportObject");
  EXPECT_EQ(imp(FEngine, 14, 0, nullptr, 0), -1);
  EXPECT_EQ(imp(FEngine, 15, 7, nullptr, 0), 0);
  EXPECT_EQ(imp(FEngine, 19, 0, nullptr, 0), 23);
  int32_t size = 0;
  EXPECT_EQ(exp(FEngine, 27, u"1.2", 0, 8, nullptr, &size), 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(exp(FEngine, 27, u"1.2", 0, 8, nullptr, nullptr), 3);
  // The token serial needs the own certificate, whose default file cannot be read.
  EXPECT_EQ(exp(FEngine, 33, nullptr, 0, 0, nullptr, &size), 15);
}

TEST_F(SigncoreLibrary, SecondRootIsRefusedAndTraced) {
  korvel::test::TTempDir first, second;
  Fn<int32_t (*)(void (*)(const char16_t*))>("SetCryptDebugCallBackProc")(&Collect);
  FEngine = Make(u"Ms Crypto API 2.0");
  auto setRoot = Fn<void (*)(Engine, const char16_t*)>("SetRootPath");
  auto wide = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  setRoot(FEngine, wide(first.Path()).c_str());
  setRoot(FEngine, wide(first.Path()).c_str());  // the same root again is accepted silently
  {
    std::lock_guard<std::mutex> g(gLinesMutex);
    for (const auto& l : gLines) EXPECT_EQ(l.find(u"SetRootPath - "), std::u16string::npos);
  }
  setRoot(FEngine, wide(second.Path()).c_str());
  // Data saved under the root macro lands below the first root (the CryptoAPI engine writes
  // the data length first).
  auto save = Fn<int32_t (*)(Engine, const void*, int32_t, const void*, int32_t, const char16_t*)>(
      "SaveSignedDataToFile");
  EXPECT_EQ(save(FEngine, "data", 4, "SIGN", 4, u"%ZivadRoot%/out.bin"), 0);
  EXPECT_EQ(korvel::test::ReadFile(first / "out.bin"), std::string("\x04\0\0\0", 4) + "dataSIGN");
  EXPECT_EQ(korvel::test::ReadFile(second / "out.bin"), "");
  std::lock_guard<std::mutex> g(gLinesMutex);
  bool traced = false;
  for (const auto& l : gLines) traced = traced || l.rfind(u"SetRootPath - Could not set ZivadRoot", 0) == 0;
  EXPECT_TRUE(traced);
}

}  // namespace

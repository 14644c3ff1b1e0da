#pragma once
// The selection tests' fixture: the CryptoAPI library under a fresh home with the wrapper
// pool started, the selection library of the build under its platform name, an engine, and
// the fixture certificates made at build time (make-select-fixtures.sh; read only).
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/engines/ce_capi2.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {

std::string SelFx(const std::string& Name);
Bytes SelFxBytes(const std::string& Name);
// A UTF-16 text as UTF-8.
std::string U8(const signcore::String& Text);
// The common name of a DER or PEM certificate ("" when it does not decode).
std::string CommonNameOf(const void* Data, size_t Size);
// The PEM or DER file's certificate as DER, read by the openssl command line.
Bytes DerByOpenssl(const std::string& File);

class SelectTest : public KeysTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Adds the fixture certificate to the system store; with a container name it carries a
  // key-provider link to that container of the provider "Test CSP".
  void AddFxToStore(const char* Store, const std::string& Name, const std::string& Container = "");
  // ExportObject into a buffer of Capacity bytes (nil for a negative capacity).
  int32_t Export(int32_t Type, const void* Param, int32_t ParamSize, int32_t Flags, int32_t Capacity,
                 std::vector<char>& Out, int32_t& Size);
  signcore::TCryptoAPI20Engine& Engine() { return *FEngine; }
  static std::string CryptUiPath();
  // The container the "MY" copy of the certificate is linked with ("<none>" when absent,
  // "<no link>" when it has no key link).
  static std::string MyLink(PCCERT_CONTEXT Cert);

 private:
  std::unique_ptr<signcore::TCryptoAPI20Engine> FEngine;
};

}  // namespace korvel::test

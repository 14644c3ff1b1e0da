#pragma once
// The demo engine: lets a page run the whole signing road without a crypto library or key.
// It signs by answering "DemoSign" followed by the engine's UID and verifies by comparing a
// signature with that text. The demo connector is not in the connector-class registry; the
// signer picks it directly.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/SignCfg.h"
#include "crypto/U_TokenConnectorLogs.h"

namespace korvel {

// The LibID and engine type of the demo engine.
inline constexpr const char* kDemoSignLibID = "DemoSign";

// Result codes of the demo engine.
inline constexpr int32_t kDemoNotInitialized = -10;
inline constexpr int32_t kDemoWrongSignLength = -11;
inline constexpr int32_t kDemoSignMismatch = -12;

// One demo engine. An engine is a sign configuration: its UID is the signing identity and
// its Params are the engine's parameters.
class TDemoCryptoEngine : public TSignConfig {
  KORVEL_PUBLISHED_CLASS()
 public:
  // Starts with the parameters NewKeyRequest, TokenID, TokensInfo, KeyDeviceInfo and
  // CheckedUID, each with its own name as value.
  explicit TDemoCryptoEngine(TComponent* AOwner);

  // "DemoSign" followed by the UID (UTF-8 bytes).
  std::string SignatureText() const;
};

// The engines of one demo connector; owns them.
using TEnginesList = std::vector<std::unique_ptr<TDemoCryptoEngine>>;

class TDemoConnector : public TLogCryptoConnector {
  KORVEL_PUBLISHED_CLASS()
 public:
  explicit TDemoConnector(TObject* AOwner);
  ~TDemoConnector() override;

  static const TCryptoConnectorClass& Class();
  const TCryptoConnectorClass& ConnectorClass() const override;

  // The engines made by this connector; an engine handle is the address of one of them.
  TEnginesList Engines;

  int32_t ClearCash(TCryptoEngine E) override;
  int32_t Import(TCryptoEngine E, int32_t DataType, int32_t Flags, const void* Data, int32_t DataSize) override;
  TCryptoEngine InitCryptoEngine(const std::string& EngineType) override;
  int32_t DoneCryptoEngine(TCryptoEngine E) override;
  int32_t ExportObject(TCryptoEngine E, int32_t DataType, const void* ParamData, int32_t ParamDataSize,
                       int32_t Flags, void* Data, int32_t& DataSize) override;
  std::string GetCryptoEngineTypes(int32_t Index) override;
  std::string GetCryptoErrorString(TCryptoEngine E, int32_t Code) override;
  int32_t GetCryptoParamNumber(TCryptoEngine E) override;
  std::string GetCryptoParamName(TCryptoEngine E, int32_t Index) override;
  std::string GetCryptoParamValue(TCryptoEngine E, int32_t Index) override;
  std::string GetCryptoEngineType(TCryptoEngine E) override;
  int32_t GetCurrentUserUID(TCryptoEngine E, std::string& UID) override;
  int32_t GetMaxCryptoEngineTypeLength() override;
  int32_t GetMaxCryptoParamNameLength(TCryptoEngine E) override;
  int32_t GetMaxCryptoParamValueLength(TCryptoEngine E) override;
  int32_t GetMaxErrorStringLength(TCryptoEngine E) override;
  int32_t GetMaxSignatureLength(TCryptoEngine E) override;
  int32_t GetMaxUIDLength(TCryptoEngine E) override;
  bool RealizesMaxReportSize() const override { return false; }
  int32_t GetParamInfo(TCryptoEngine E, int32_t ParamNum, int32_t& ParamType, std::string& Info) override;
  int32_t SetCryptoParamValue(TCryptoEngine E, int32_t Index, const std::string& Value) override;
  void SetRemoteGeneratePath(TCryptoEngine E, const std::string& Path) override;
  int32_t SignData(TCryptoEngine E, const void* Data, int32_t DataSize, void*& SignBuf, int32_t& SignSize,
                   const std::string& UID) override;
  void SetRootPath(TCryptoEngine E, const std::string& Path) override;
  int32_t VerifyData(TCryptoEngine E, const void* Data, int32_t DataSize, const void* Sign, int32_t SignSize,
                     std::string& UID) override;
  int32_t SetPasswordRequestFunc(TCryptoEngine E, void* Func) override;
  int32_t SetTMRequestFunc(TCryptoEngine E, void* Func) override;

 private:
  // The engine behind the handle; nullptr for 0 or a handle this connector did not make.
  TDemoCryptoEngine* FindEngine(TCryptoEngine E) const;
};

}  // namespace korvel

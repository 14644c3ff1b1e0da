#pragma once
// The CryptoAPI engine "Ms Crypto API 2.0": its parameter table, size limits, error texts
// and parameter descriptions. The CryptoAPI work of its operations lives in the units of
// the provider wrapper and the operation handlers.
#include <cstdint>
#include <vector>

#include "engine/base/cryptobj.h"

namespace korvel::signcore {

class TCryptoAPI20Engine : public TCryptoEngine {
 public:
  TCryptoAPI20Engine();
  const char* ClassName() const override { return "TCryptoAPI20Engine"; }

  int32_t GetMaxEncodeAddition() override { return 5120; }
  int32_t GetMaxSignatureLength() override { return 8192; }
  int32_t GetMaxUIDLength() override { return 255; }
  int32_t GetMaxCryptoParamNameLength() override { return 255; }
  int32_t GetMaxCryptoParamValueLength() override { return 1024; }
  int32_t GetMaxErrorStringLength() override { return 255; }
  int32_t GetMaxPasswordLength() override { return 255; }
  int32_t GetMaxSignAddition() override { return GetMaxSignatureLength() + 1024; }
  int32_t GetMaxPublicKeyTransferSize() override { return 2 * GetMaxSignAddition() + 27656; }
  int32_t GetMaxReportSize() override { return 4096; }
  int32_t GetMaxAdditionEx(const char16_t* aUIDs) override;
  bool IsDifferentKeys() override { return false; }
  int32_t TransPrivateKeyFromFileToTM() override { return 3; }
  int32_t TransSignatureFromFileToTM() override { return 3; }

  int32_t GetEncodeUIDBySignUID(const char16_t* SignUID, char16_t* EncodeUID) override;
  int32_t GetCurrentUID(char16_t* CurrentUID) override;
  int32_t EncodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t DecodeData(void* mData, int32_t& mSize, const char16_t* UID) override;
  int32_t SignData(const void* mData, int32_t mSize, void* mSignData, int32_t& mSignSize,
                   const char16_t* UID) override;
  int32_t VerifyData(const void* mData, int32_t mSize, const void* mSignData, int32_t mSignSize,
                     char16_t* UID) override;

  void GetCryptoErrorString(int32_t ErrorCode, char16_t* ErrorStr) override;
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo, int32_t& aInfoLength) override;

  // Internal (0-based) parameter value; callers pass numbers of the table.
  virtual String GetParamValue(int32_t Index);

  // The token error of the last token serial read (error text 84).
  int32_t FLastTokenError = 0;

 protected:
  // Information text and type of full-table public number n (1..54); false outside.
  bool ParamInfoText(int32_t n, int32_t& Type, String& Text);
};

// Sources the engine's parameter descriptions read: the installed providers (filled by the
// provider wrapper unit; nullptr or a failure gives the fixed list) and the four cached OID
// groups 1, 2, 4 and 7 (lines "name (OID)"; empty until filled).
using TProviderListSource = bool (*)(std::vector<String>& Names);
void SetProviderListSource(TProviderListSource Source);
void SetOidGroupList(int32_t Group, const std::vector<String>& Lines);
std::vector<String> OidGroupList(int32_t Group);

// The export GetCurrentUserUID's own-certificate lookup, installed by the unit of the key
// and certificate identification: answers 0 with the UID, or an error code. Until then the
// engines answer -1.
using TCurrentUIDSource = int32_t (*)(TCryptoAPI20Engine& Engine, String& UID);
void SetCurrentUIDSource(TCurrentUIDSource Source);

// The 54 entries of the full parameter table: name and default.
struct TParamEntry {
  const char16_t* Name;
  const char16_t* Default;
};
const std::vector<TParamEntry>& FullParamTable();

}  // namespace korvel::signcore

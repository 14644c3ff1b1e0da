#pragma once
// The engine "CryptoPro CSP/1.1": the CryptoAPI engine with the provider and the key
// length fixed and those two parameters taken out of the public table.
#include "engine/engines/ce_capi2.h"

namespace korvel::signcore {

class TCryptoPro11Engine : public TCryptoAPI20Engine {
 public:
  TCryptoPro11Engine();
  const char* ClassName() const override { return "TCryptoPro11Engine"; }

  String GetParamValue(int32_t Index) override;
  int32_t GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo, int32_t& aInfoLength) override;
};

}  // namespace korvel::signcore

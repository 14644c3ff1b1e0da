#include "engine/engines/ce_cpro.h"

#include "engine/runtime/QnStrings.h"

namespace korvel::signcore {

TCryptoPro11Engine::TCryptoPro11Engine() {
  // "Crypto Provider" goes, then "Key gen - Key Length" (position 9 of the shortened list).
  FParamNames.erase(FParamNames.begin());
  FParamValues.erase(FParamValues.begin());
  FParamNames.erase(FParamNames.begin() + 9);
  FParamValues.erase(FParamValues.begin() + 9);
}

String TCryptoPro11Engine::GetParamValue(int32_t Index) {
  // The engine's code keeps the numbering of the full table.
  if (Index == 0) return u"Crypto-Pro Cryptographic Service Provider";
  if (Index == 10) return u"1024";
  String value = Index < 10 ? FParamValues[static_cast<size_t>(Index - 1)] : FParamValues[static_cast<size_t>(Index - 2)];
  if (Index == 21) {
    value = UpperCaseText(value);
  } else if (Index == 22) {
    // Only the location keyword is upper-cased: a key folder after "DISK:" keeps its case,
    // since file names on disk do.
    const String upper = UpperCaseText(value);
    if (upper.rfind(u"DISK:", 0) == 0)
      value = u"DISK:" + value.substr(5);
    else
      value = upper;
  }
  if ((Index == 21 || Index == 22) && value.empty()) value = u"CN";
  return value;
}

int32_t TCryptoPro11Engine::GetParamInfo(int32_t aParamNum, int32_t& aParamType, void* aParamInfo,
                                         int32_t& aInfoLength) {
  return TCryptoAPI20Engine::GetParamInfo(aParamNum <= 9 ? aParamNum + 1 : aParamNum + 2, aParamType, aParamInfo,
                                          aInfoLength);
}

}  // namespace korvel::signcore

#pragma once
// The token serials of the wrapper: the serial of a key device, read from its name or from
// the eToken library, and the serial of the own certificate's key device.
#include <cstdint>

#include "engine/runtime/EngineCore.h"
#include "engine/wrapper/PubKeyIdent.h"
#include "engine/binding/cryptapi.h"

namespace korvel::signcore {

class TCryptoAPI20_DLL;

class TTokenSerials {
 public:
  explicit TTokenSerials(TCryptoAPI20_DLL& Owner) : FOwner(Owner) {}
  TTokenSerials(const TTokenSerials&) = delete;
  TTokenSerials& operator=(const TTokenSerials&) = delete;

  // The token serial of a key device: from the device name for the eToken CSP and for
  // Rutoken devices (empty for an unknown device, answer 0); for an eToken under another
  // provider from the eToken library by the reader slot of hProv, else from the device name
  // (84 when that gives none). TokenErrorCode receives the library's code.
  static int32_t IGetTokenID(HCRYPTPROV hProv, const String& ProvName, const AnsiString& DeviceName,
                             int32_t& TokenErrorCode, AnsiString& sID);
  // The token serial of the own certificate's key device.
  int32_t GetTokenID(const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                     int32_t& TokenErrorCode, AnsiString& sID);

 private:
  TCryptoAPI20_DLL& FOwner;
};

}  // namespace korvel::signcore

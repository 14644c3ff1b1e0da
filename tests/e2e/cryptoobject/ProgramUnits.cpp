#include "ProgramUnits.h"

#include <stdlib.h>

#include "common/DbugIntf.h"
#include "common/U_LibUtils.h"
#include "crypto/CryptoConnector.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "crypto/U_STConnector.h"
#include "crypto/U_TokenConnector.h"
#include "platform/LibNames.h"

namespace korvel::test {

void StartUnitsAsTheProgramDoes(const std::string& CapiHome) {
  unsetenv(platform::LibraryOverrideVariable(kAnvilLibraryName).c_str());
  unsetenv(platform::LibraryOverrideVariable("advapi32.dll").c_str());
  unsetenv(platform::LibraryOverrideVariable("crypt32.dll").c_str());
  setenv("KORVEL_CAPI_HOME", CapiHome.c_str(), 1);
  StartDbugIntfUnit();
  StartCryptoConnectorUnit();
  StartCrLibCnctrUnit();
  StartTokenConnectorUnit();
  StartSTConnectorUnit();
}

}  // namespace korvel::test

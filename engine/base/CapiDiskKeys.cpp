#include "engine/base/capi2_h.h"

namespace korvel::signcore {

int32_t TCryptoAPI20_DLL::DeriveKeyFromPassword(HCRYPTPROV, const String&, HCRYPTKEY& hKey) {
  hKey = 0;
  return -1;
}
int32_t TCryptoAPI20_DLL::GetExportMasterKeys(HCRYPTPROV, const String&, bool, HCRYPTKEY& PswKey, HCRYPTKEY& ExpKey,
                                              const String&) {
  PswKey = 0;
  ExpKey = 0;
  return -1;
}
int32_t TCryptoAPI20_DLL::ExportOneKey(HCRYPTKEY, HCRYPTKEY, const String&, uint32_t) { return -1; }
int32_t TCryptoAPI20_DLL::ExportKeysInDir(HCRYPTPROV, HCRYPTKEY, bool, bool, const String&, const String&,
                                          const String&) {
  return -1;
}
int32_t TCryptoAPI20_DLL::GetPkeyThmbPrint(const void*, uint32_t, AnsiString& Id) {
  Id.clear();
  return -1;
}

}  // namespace korvel::signcore

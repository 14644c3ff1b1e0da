/*
 * Lists the Security Center's anti-virus, anti-spyware or firewall products through the WMI layer
 * as padded name and value lines. GetSecurityCenterProducts first asks the current back end for
 * the OS version and refuses server editions. It then picks root\SecurityCenter2 for major version
 * 6 or later and root\SecurityCenter below that. It queries the class named by
 * SecurityCenterProductName. PropertiesOf supplies the fixed list of properties to print for that
 * namespace and kind, so each product adds one line per listed property, in list order.
 */
#include "common/WinSec.h"

#include "platform/Exceptions.h"
#include "common/WmiInfo.h"

namespace korvel {

namespace {

constexpr uint8_t kVerNtServer = 3;

// The old namespace has separate property sets for its firewall and anti-virus classes;
// anti-spyware never reaches that branch because the caller returns early. The vectors are
// function-local statics, so the returned references stay valid.
const std::vector<std::string>& PropertiesOf(bool newNamespace, TSecurityCenterProduct kind) {
  static const std::vector<std::string> kNew = {"displayName", "instanceGuid", "pathToSignedProductExe",
                                                "pathToSignedReportingExe", "productState"};
  static const std::vector<std::string> kOldAntiVirus = {
      "companyName",         "displayName",           "enableOnAccessUIMd5Hash", "enableOnAccessUIParameters",
      "instanceGuid",        "onAccessScanningEnabled", "pathToEnableOnAccessUI", "pathToUpdateUI",
      "productUptoDate",     "updateUIMd5Hash",       "updateUIParameters",      "versionNumber"};
  static const std::vector<std::string> kOldFirewall = {"companyName",        "displayName",  "enabled",
                                                        "enableUIMd5Hash",    "enableUIParameters", "instanceGuid",
                                                        "pathToEnableUI",     "versionNumber"};
  if (newNamespace) return kNew;
  return kind == TSecurityCenterProduct::FirewallProduct ? kOldFirewall : kOldAntiVirus;
}

}  // namespace

const char* SecurityCenterProductName(TSecurityCenterProduct Kind) {
  switch (Kind) {
    case TSecurityCenterProduct::AntiVirusProduct: return "AntiVirusProduct";
    case TSecurityCenterProduct::AntiSpywareProduct: return "AntiSpywareProduct";
    case TSecurityCenterProduct::FirewallProduct: return "FirewallProduct";
  }
  return "";
}

bool IsWindowsServer() {
  const TWmiOsVersion v = GetWmiBackEnd()->OsVersion();
  return v.Major >= 5 && v.ProductType == kVerNtServer;
}

void GetSecurityCenterProducts(TSecurityCenterProduct Kind, std::vector<std::string>& List) {
  List.clear();
  if (IsWindowsServer()) throw Exception("Server platform not supported.");
  const bool newNamespace = GetWmiBackEnd()->OsVersion().Major >= 6;
  // The old namespace has no anti-spyware class, so List is left empty instead of letting the
  // query fail.
  if (Kind == TSecurityCenterProduct::AntiSpywareProduct && !newNamespace) return;
  const std::string ns = std::string("root\\") + (newNamespace ? "SecurityCenter2" : "SecurityCenter");
  for (const TWmiObject& product : WmiExecQuery(ns, std::string("SELECT * FROM ") + SecurityCenterProductName(Kind))) {
    for (const std::string& name : PropertiesOf(newNamespace, Kind)) {
      const TWmiProperty* p = product.Find(name);
      // Every listed property must be present: one missing property aborts the listing with
      // EWmiError, and the lines of earlier products stay in List.
      if (p == nullptr) throw EWmiError("Not found");
      std::string line = name;
      // Pads the name to 31 columns so the values line up; "displayName" (11 characters) gets 20
      // blanks, and a name of 31 or more characters gets none.
      if (line.size() < 31) line.append(31 - line.size(), ' ');
      List.push_back(line + p->Value.AsText());
    }
  }
}

}  // namespace korvel

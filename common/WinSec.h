#pragma once
// The anti-virus, anti-spyware and firewall products that the Security Center knows,
// read through the WMI layer (WmiInfo.h).
#include <string>
#include <vector>

namespace korvel {

// Each value's name is also the WMI class queried for it.
enum class TSecurityCenterProduct { AntiVirusProduct, AntiSpywareProduct, FirewallProduct };

const char* SecurityCenterProductName(TSecurityCenterProduct Kind);

// True on server editions (product type 3, version 5.0 or later).
bool IsWindowsServer();

// Fills List with one line per property of every product of that kind: the property
// name padded with blanks to 31 characters, then its value. Raises "Server platform not
// supported." on servers, and passes the WMI failure of an unavailable Security Center on.
void GetSecurityCenterProducts(TSecurityCenterProduct Kind, std::vector<std::string>& List);

}  // namespace korvel

#pragma once
// The per-call record built from the engine parameters that tells the provider wrapper
// where the own certificate, the CA, correspondent and CRL folders are, how certificates
// are named (their UID) and how strictly they are checked; and the keyword-to-OID map of
// the UID locations.
#include <cstdint>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

struct TPubKeyIdentifiers {
  String aUIDLocation;
  String aContainerNameLocation;
  // Folders and files keep their configured letter case: names on this system are
  // case-sensitive. Keywords ("ROOT", "MY") are compared upper-cased.
  String aCACertificate;
  String aCurrentUserCertificate;
  String aAbonentCertPath;
  String aCRLPath;
  bool aVerifyCert = false;
  bool aVerifyCertIgnoreUntrustedRoot = false;
  bool aVerifyCertOnSign = false;
  bool aRemoveBadCertFromStore = false;
  bool aCRLVerifyChain = false;
  bool aCRLVerifyDir = false;
  bool aCRLVerifyComplete = false;
  bool aCRLVerifyTimeValid = false;
  bool CashVerifyContext = false;
  int32_t aIteratorLocation = 0;
  int32_t UseHardwareDigest = 0;
  bool aLUMKey = false;
  int32_t fCheckKeyPeriod = 0;
  int32_t fVerifySigningTime = 0;
};

// "CN", "LUM_CN" and "" give "2.5.4.3"; "C", "L", "S", "O", "OU" and "E" their attribute
// OIDs (keywords compared upper-cased); any other text is returned as given.
String GetLocationOID(const String& Keyword);
// The serial-number UID locations "SN" and "ZEL_SN", compared with letter case.
bool IsSerialUIDLocation(const String& Location);

}  // namespace korvel::signcore

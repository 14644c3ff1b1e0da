#pragma once
// The key-generation parameter record: what a new key's request carries, read from the
// engine's "Key gen - ..." parameters. Certificate selection reuses it as its subject
// criteria.
#include <cstdint>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

struct TKeyGenParameters {
  uint32_t KeyLength = 0;
  String CN, C, L, S, O, OU, E, T;
  String OGRN, SNILS, INN, INNLE, OGRNIP;
  String AltNames;
  String ST;  // street
  String FIO, SurName, GivenName;
  String PKPeriod;   // "Key gen - Request PKey Validity"
  String PPKPeriod;  // "Key gen - Request Validity"
  String BKart;
  String aEnrollCertType;
  String RequestType;  // the signature-algorithm OID of the request
  int32_t Period = 365;
  String aKeyUsageOIDs;
  String aRSAKeyUsageOIDs;
  String aSecretKeyUsages;
  String aSMIMECapabilities;
  String aCertificateTemplate;
  bool MakeExportableKey = false;
  int32_t UseHardwareDigest = 0;
  AnsiString TokenID;
  int32_t TokenErrorCode = 0;
  String aCertPolicies;
  String aSignTool;
  String IssuersSKI;
};

}  // namespace korvel::signcore

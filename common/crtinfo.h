#pragma once
// Certificate information: an X.509 certificate given as bytes (DER, or PEM/base64 text)
// decoded with CryptoAPI into a plain record, and whether the private-key usage period
// recorded in it covers a moment. The CryptoAPI work is done by the engine's CryptoAPI
// units, built into this program too and bound here through the library manager.
#include <cstdint>
#include <string>
#include <vector>

#include "common/Cryp_dll.h"

namespace korvel {

// A name's attributes by OID; empty when absent.
struct TCertNameInfo {
  std::string CommonName;          // 2.5.4.3
  std::string Email;               // 1.2.840.113549.1.9.1
  std::string Organization;        // 2.5.4.10
  std::string OrganizationalUnit;  // 2.5.4.11
  std::string Locality;            // 2.5.4.7
  std::string State;               // 2.5.4.8
  std::string Country;             // 2.5.4.6
  std::string Title;               // 2.5.4.12
  std::string OGRN;                // 1.2.643.100.1
  std::string OGRNIP;              // 1.2.643.100.5
  std::string SNILS;               // 1.2.643.100.3
  std::string INN;                 // 1.2.643.3.131.1.1
  std::string INNLE;               // 1.2.643.100.4
  std::string DomainComponent;     // 0.9.2342.19200300.100.1.25
  std::string Street;              // 2.5.4.9
  std::string Surname;             // 2.5.4.4
  std::string GivenName;           // 2.5.4.42
};

struct TCertAlgorithm {
  std::string OID;
  // The parameters as hexadecimal in groups of 2 bytes; empty when none or above 200 bytes.
  std::string Params;
};

// The calendar fields of a moment (UTC).
struct TSystemTime {
  uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
  uint16_t wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};

struct TCertInfo {
  std::string SerialNumber;    // hexadecimal, most significant byte first
  std::string SubjectKeyId;    // 2.5.29.14, groups of 2 bytes; empty when absent
  std::string AuthorityKeyId;  // 2.5.29.35, the same form
  TCertAlgorithm SignatureAlgorithm;
  TCertNameInfo Issuer;
  TSystemTime NotBefore, NotAfter;
  TCertNameInfo Subject;
  TCertAlgorithm PublicKeyAlgorithm;
  std::vector<uint8_t> PublicKey;    // the subject key's value without its DER header
  std::vector<uint8_t> SubjectName;  // the encoded subject
  std::vector<uint8_t> SerialBytes;  // least significant byte first
  int32_t KeyPeriodResult = 0;       // reading of the private-key usage period
  std::string KeyPeriodError;        // the message of a non-zero KeyPeriodResult
  double KeyPeriodNotBefore = 0;     // UTC date-times; 0 when absent
  double KeyPeriodNotAfter = 0;
};

// Holds the CryptoAPI binding of this program.
class TCryptApiProvider : public TCrypto_DLL {
  KORVEL_PUBLISHED_CLASS()
 public:
  TCryptApiProvider();
  // Both libraries loaded and every entry point present; Code 0 then, else -1.
  bool IsReady(int32_t& Code) const;
  // -1 when not ready; the error of making the certificate context; or 0 with Info filled.
  int32_t GetCertInfo(const std::vector<uint8_t>& Certificate, TCertInfo& Info);
};

// Through the process-wide provider (-1 without one).
int32_t GetCertInfo(const std::vector<uint8_t>& Certificate, TCertInfo& Info);
// True when the private-key usage period does not cover Time (0: now, UTC); a bound of 0
// is not checked.
bool IsCertInfoOutOfDate(const TCertInfo& Info, double Time);
// A date-time (days since 1899-12-30) of the current UTC time.
double NowUTC();

// Creates the process-wide provider (nothing when it exists) and frees it.
void CrtInfo();
void FreeProvider();
// Unit start (the CryptoAPI units get this program's loader, trace sink and PEM decoder,
// then CrtInfo) and unit end (FreeProvider).
void StartCrtInfoUnit();
void StopCrtInfoUnit();

}  // namespace korvel

#pragma once
// TLS material of the HTTPS listener: a CA certificate, the server certificate for the
// fixed host name and its private key, kept as PEM files under the configuration folder.
// When the files are missing they are made on first start: a local CA signs a fresh
// server certificate and the CA's private key is thrown away, so every installation has
// its own key pair and no copy of the program carries a private key.
#include <memory>
#include <mutex>
#include <string>

#include "host/HostLog.h"
#include "objects/U_Settings.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace korvel {

// Lifetime of the made certificates in days. Browsers take at most 825 days from a
// locally trusted CA, counted from the start of validity, which lies an hour back.
inline constexpr long kSSLCertificateDays = 824;
inline constexpr int kSSLCertificateMaxDays = 825;
// Material is made anew this many days before the server certificate runs out.
inline constexpr int kSSLRenewDaysBefore = 30;

// Where the three PEM files lie; the settings name them.
struct TSSLFiles {
  std::string CertCA;       // certificate of the issuing CA
  std::string Certificate;  // server certificate
  std::string PrivateKey;   // the server certificate's private key, PKCS#8, mode 0600
};

// The files under the program's configuration folder: <config>/ZIVAD/Korvel/tls/.
TSSLFiles DefaultSSLFiles();

// The DER bytes of the first PEM block of the text (the text between its BEGIN and END
// marker lines), or of the whole text when it has no marker line. Blank lines and CR
// are ignored; empty when nothing decodes.
std::string StripPEMToDER(const std::string& pem);

// Makes a new local CA and a server certificate for hostName (also www.hostName, localhost
// and 127.0.0.1) and writes CA certificate, server certificate and key with mode 0600,
// each through a temporary file and a rename. The CA may issue for hostName, its
// subdomains, localhost and 127.0.0.0/8 only (critical name constraints), has the key
// identifier in its subject and signs nothing else. Throws EInOutError on failure.
void MakeSSLFiles(const TSSLFiles& files, const std::string& hostName = cFixedHostName);

// The prepared material: loaded once, then shared by every HTTPS connection (one TLS
// context, so sessions can be resumed across connections).
class TSSLData {
 public:
  TSSLData(TSSLFiles files, THostLogProc log, std::string hostName = cFixedHostName);
  ~TSSLData();
  TSSLData(const TSSLData&) = delete;
  TSSLData& operator=(const TSSLData&) = delete;

  // Makes the files when any of them is missing, when the server certificate runs out
  // within kSSLRenewDaysBefore days or when the material lacks what browsers need (a
  // name-constrained CA, a lifetime they take); reads them and builds the TLS context.
  // Safe to call again (repeats the work). False, with a log line, on failure.
  bool PrepareSSLData();
  // Prepares the material when that has not succeeded yet, then gives a new TLS session
  // for the accepted socket, or nothing (with a log line) when no material is available.
  SSL* InitSSLConnection(int socket);
  bool Prepared() const;
  const TSSLFiles& Files() const { return FFiles; }

 private:
  TSSLFiles FFiles;
  THostLogProc FLog;
  std::string FHostName;
  mutable std::mutex FLock;
  SSL_CTX* FContext = nullptr;
};

}  // namespace korvel

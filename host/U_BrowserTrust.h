#pragma once
// Trust of the program's local CA in the current user's browsers. The CA that signs the
// HTTPS listener's certificate is added, trusted for TLS servers ("C,,"), to the NSS
// certificate databases the browsers read: the shared database ~/.pki/nssdb of Chromium
// and Chrome (made with an empty password when missing) and the database of every
// Firefox profile (profiles.ini of the usual, snap and flatpak folders). NSS's certutil
// does the work, started with an argument vector. The entry's nickname is
// "ZIVAD Korvel local CA" and the CA's key identifier; an entry of an earlier CA of the
// program (the same prefix, a certificate with the key identifier its nickname names) is
// removed first, and nothing else in a database is touched. The system-wide trust is
// never changed.
#include <string>
#include <vector>

#include "host/HostLog.h"

namespace korvel {

inline constexpr const char* cBrowserTrustNickname = "ZIVAD Korvel local CA";

// One NSS certificate database of a browser.
struct TBrowserTrustStore {
  std::string Name;     // what the log calls it
  std::string Folder;   // the database folder (cert9.db inside)
  bool Create = false;  // made with an empty password when it has no database yet
};

// The shared database under Home and the folder of each Firefox profile found through the
// profiles.ini files under Home and ConfigHome (duplicates dropped). Profiles are listed
// whether or not their folder exists.
std::vector<TBrowserTrustStore> FindBrowserTrustStores(const std::string& Home, const std::string& ConfigHome);

enum class TBrowserTrustOutcome {
  Added,    // the CA was added (an earlier CA of the program removed first)
  Present,  // the CA was there already
  Skipped,  // a profile without a certificate database
  Failed,   // the database could not be read or written
};

struct TBrowserTrustResult {
  TBrowserTrustStore Store;
  TBrowserTrustOutcome Outcome = TBrowserTrustOutcome::Failed;
  std::string Detail;  // removed nicknames, or why it failed
};

struct TBrowserTrustOptions {
  std::string Home;                   // empty: the user's home folder
  std::string ConfigHome;             // empty: the XDG configuration folder
  std::string CertUtil = "certutil";  // found through PATH when it has no "/"
  THostLogProc Log;                   // one line per database and outcome
};

// The CA's nickname in the databases: cBrowserTrustNickname, a blank and the upper-case
// hexadecimal subject key identifier of the CA certificate in the PEM file. Raises
// EInOutError when the file holds no certificate with a key identifier.
std::string BrowserTrustNickname(const std::string& CAFile);

// Adds the CA of the PEM file to every database; never raises. A database that fails is
// logged at level Error and the others are still done.
std::vector<TBrowserTrustResult> RegisterCAInBrowsers(const std::string& CAFile, const TBrowserTrustOptions& Options);

// One line per database that failed, for the status page; empty when none failed.
std::string BrowserTrustStatusText(const std::vector<TBrowserTrustResult>& Results);

// At program start, once the TLS material is ready: registers the CA of the file in the
// browsers unless the setting [Server_HTTPS] TrustInBrowsers is 0, logs through the
// program's log and keeps the status-page lines.
void RegisterBrowserTrustAtStart(const std::string& CAFile);
// The status-page lines of the last registration at start; empty when nothing failed.
std::string GetBrowserTrustStatus();

}  // namespace korvel

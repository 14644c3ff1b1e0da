/*
 * Registers a CA certificate as a trusted issuer of TLS server certificates in the user's NSS
 * certificate databases: one shared database under the home folder and each browser profile named
 * by profiles.ini files in several install locations. FindBrowserTrustStores collects the folders
 * once each, and BrowserTrustNickname names the CA after the subject key identifier of its first
 * certificate. For each database, RegisterIn runs certutil to create the database where allowed,
 * to remove entries of earlier CAs of the program and to add or re-trust the current one. Results
 * are logged per store and condensed into a status text of failures, which
 * RegisterBrowserTrustAtStart stores under a mutex for GetBrowserTrustStatus.
 */
#include "host/U_BrowserTrust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "common/IniFiles.h"
#include "common/Qn_SysTools.h"
#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"
#include "platform/Exceptions.h"
#include "platform/OsslOwners.h"
#include "platform/Paths.h"

namespace korvel {

namespace {

using ossl::BioPtr;
using ossl::X509Ptr;

bool IsFolder(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// Output of a program run to its end: its exit code (-1 when it did not start or ended by
// a signal) and what it wrote to standard output and standard error.
struct TRunResult {
  int Code = -1;
  std::string Output;
};

// Runs certutil with the argument vector; the common runner gives it no standard input,
// so a database asking for a password fails instead of waiting.
TRunResult Run(const std::vector<std::string>& args) {
  const TCommandResult run = RunCommand(args);
  TRunResult result;
  result.Code = run.ExitCode;
  // Trailing line breaks are cut so the output can stand inside a detail text; when the program
  // did not start, the output holds the reason.
  result.Output = run.Started ? TrimRight(run.Output) : "cannot start " + args[0] + ": " + run.Error;
  return result;
}

std::string UpperHex(const ASN1_OCTET_STRING* id) {
  // Each byte gives two uppercase hex digits: bytes 0A FF give "0AFF"; a null identifier gives an
  // empty string.
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  if (!id) return hex;
  const unsigned char* p = ASN1_STRING_get0_data(id);
  for (int i = 0; i < ASN1_STRING_length(id); ++i) {
    hex += kHex[p[i] >> 4];
    hex += kHex[p[i] & 15];
  }
  return hex;
}

// The certificates of a PEM text, in order.
std::vector<X509Ptr> ReadPEMCertificates(const std::string& text) {
  std::vector<X509Ptr> certs;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // Each PEM_read_bio_X509 call returns the next certificate in the text; the first failure ends
  // the loop.
  while (bio) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  ERR_clear_error();  // the end of the text reads as an error
  return certs;
}

// A certificate without a subject key identifier gives an empty string.
std::string KeyIdOf(X509* cert) { return UpperHex(X509_get0_subject_key_id(cert)); }

// Accepts only a non-empty, even-length run of uppercase hex digits, the form UpperHex produces.
bool IsKeyIdHex(const std::string& s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

struct TListedEntry {
  std::string Nickname;
  std::string Trust;  // "SSL,S/MIME,JAR/XPI" flags
};

// The entries of a "certutil -L" listing: each line after the heading holds the nickname,
// blanks and the trust flags (three comma-separated fields).
std::vector<TListedEntry> ListedEntries(const std::string& listing) {
  std::vector<TListedEntry> entries;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    line = TrimRight(line);
    // The last blank splits the line: "My CA    C,," gives the name "My CA" and the flags "C,,"; a
    // heading such as "...  Trust Attributes" has no two commas in its last field and is skipped.
    const auto gap = line.find_last_of(" \t");
    if (gap == std::string::npos) continue;
    const std::string trust = line.substr(gap + 1);
    if (std::count(trust.begin(), trust.end(), ',') != 2) continue;
    const std::string name = TrimRight(line.substr(0, gap));
    // The heading line "SSL,S/MIME,JAR/XPI" has two commas but an empty name, so it is dropped
    // here.
    if (!name.empty()) entries.push_back({name, trust});
  }
  return entries;
}

// True when the flags trust the certificate as a CA for TLS servers.
bool TrustsServers(const std::string& trust) {
  // Only the first field counts: "CT,C,C" gives "CT" and trusts servers, while ",C," gives "" and
  // does not.
  const std::string ssl = trust.substr(0, trust.find(','));
  return ssl.find('C') != std::string::npos;
}

// The Firefox profile folders named by one profiles.ini.
void AddFirefoxProfiles(const std::string& root, const std::string& kind, std::vector<TBrowserTrustStore>& stores,
                        std::set<std::string>& seen) {
  const std::string ini = root + "/profiles.ini";
  if (!IsFile(ini)) return;
  try {
    TMemIniFile file(ini);
    for (const auto& section : file.ReadSections()) {
      // Only sections whose names begin with "Profile" name profiles.
      if (section.rfind("Profile", 0) != 0) continue;
      const std::string path = file.ReadString(section, "Path", "");
      if (path.empty()) continue;
      // A path counts as relative unless IsRelative is "0" or the path is absolute; a missing
      // IsRelative means relative.
      const bool relative = file.ReadString(section, "IsRelative", "1") != "0" && path[0] != '/';
      std::string folder = relative ? root + "/" + path : path;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      if (!seen.insert(folder).second) continue;
      // The store name shows the profile's Name, or its path when Name is missing; Create is
      // false, so a missing profile database is not made.
      stores.push_back({kind + " (" + file.ReadString(section, "Name", path) + ")", folder, false});
    }
  } catch (const std::exception&) {
    // An unreadable profiles.ini names no profile.
  }
}

// The "sql:" prefix selects the SQLite database format, stored in cert9.db.
std::string Sql(const std::string& folder) { return "sql:" + folder; }

// Brings the CA into one database.
TBrowserTrustResult RegisterIn(const TBrowserTrustStore& store, const std::string& caFile,
                               const std::string& nickname, const TBrowserTrustOptions& options) {
  TBrowserTrustResult result;
  result.Store = store;
  const std::string& certutil = options.CertUtil;
  const std::string db = Sql(store.Folder);
  // Without cert9.db only a store marked Create gets a new folder with mode 0700 and a database
  // with an empty password; others are skipped.
  if (!IsFile(store.Folder + "/cert9.db")) {
    if (!store.Create) {
      result.Outcome = TBrowserTrustOutcome::Skipped;
      result.Detail = "no certificate database";
      return result;
    }
    if (!platform::ForceDirectories(store.Folder, 0700) || !IsFolder(store.Folder)) {
      result.Detail = "cannot create the folder";
      return result;
    }
    TRunResult made = Run({certutil, "-N", "-d", db, "--empty-password"});
    if (made.Code != 0) {
      result.Detail = "cannot create the database: " + made.Output;
      return result;
    }
  }

  TRunResult listing = Run({certutil, "-L", "-d", db});
  if (listing.Code != 0) {
    result.Detail = "cannot list the database: " + listing.Output;
    return result;
  }
  // Entries of this program's CAs are named by the fixed nickname, a blank and a key identifier.
  const std::string prefix = std::string(cBrowserTrustNickname) + " ";
  bool present = false, trusted = false;
  std::vector<std::string> removed;
  for (const auto& entry : ListedEntries(listing.Output)) {
    const std::string& name = entry.Nickname;
    // An exact match is the current CA; whether it already trusts servers decides what follows.
    if (name == nickname) {
      present = true;
      trusted = TrustsServers(entry.Trust);
      continue;
    }
    if (name.rfind(prefix, 0) != 0 || !IsKeyIdHex(name.substr(prefix.size()))) continue;
    // An entry of an earlier CA of the program: its certificate carries the key
    // identifier its nickname names. Anything else under a similar name stays.
    TRunResult pem = Run({certutil, "-L", "-d", db, "-n", name, "-a"});
    bool ours = false;
    // With "-a" the entry prints as PEM; it counts as the program's only when its key identifier
    // equals the one in its name.
    if (pem.Code == 0)
      for (const auto& cert : ReadPEMCertificates(pem.Output))
        if (KeyIdOf(cert.get()) == name.substr(prefix.size())) ours = true;
    if (!ours) continue;
    // A failed removal ends the work on this store and reports the entry it could not remove.
    TRunResult gone = Run({certutil, "-D", "-d", db, "-n", name});
    if (gone.Code != 0) {
      result.Detail = "cannot remove " + name + ": " + gone.Output;
      return result;
    }
    removed.push_back(name);
  }
  // The detail lists the removed entries as "removed A, B".
  for (const auto& name : removed) result.Detail += (result.Detail.empty() ? "removed " : ", ") + name;
  const auto fail = [&result](const std::string& why) {
    // The reason follows any list of removed entries, after "; ".
    result.Detail = (result.Detail.empty() ? "" : result.Detail + "; ") + why;
    return result;
  };
  if (present && trusted) {
    result.Outcome = TBrowserTrustOutcome::Present;
    return result;
  }
  if (present) {
    // The entry without its trust, as a database that asks for a password leaves it.
    TRunResult trust = Run({certutil, "-M", "-d", db, "-n", nickname, "-t", "C,,"});
    if (trust.Code != 0) return fail("cannot trust the CA: " + trust.Output);
    result.Outcome = TBrowserTrustOutcome::Added;
    return result;
  }
  TRunResult added = Run({certutil, "-A", "-d", db, "-n", nickname, "-t", "C,,", "-a", "-i", caFile});
  if (added.Code != 0) {
    // A database with a password takes the certificate but not its trust: the entry
    // that serves no purpose goes again.
    TRunResult after = Run({certutil, "-L", "-d", db});
    // Any leftover entry of that nickname is deleted again; the outcome of that deletion is not
    // checked.
    for (const auto& entry : ListedEntries(after.Output))
      if (entry.Nickname == nickname) Run({certutil, "-D", "-d", db, "-n", nickname});
    return fail("cannot add the CA: " + added.Output);
  }
  result.Outcome = TBrowserTrustOutcome::Added;
  return result;
}

void LogResult(const THostLogProc& log, const TBrowserTrustResult& r, const std::string& nickname) {
  const std::string where = r.Store.Name + " " + r.Store.Folder;
  const std::string detail = r.Detail.empty() ? std::string() : " (" + r.Detail + ")";
  // Failures are logged at error level, every other outcome at info level, each with its detail in
  // parentheses.
  switch (r.Outcome) {
    case TBrowserTrustOutcome::Added:
      HostLog(log, llInfo, "Browser trust: \"" + nickname + "\" added to " + where + detail);
      break;
    case TBrowserTrustOutcome::Present:
      HostLog(log, llInfo, "Browser trust: \"" + nickname + "\" already in " + where + detail);
      break;
    case TBrowserTrustOutcome::Skipped:
      HostLog(log, llInfo, "Browser trust: " + where + " skipped" + detail);
      break;
    case TBrowserTrustOutcome::Failed:
      HostLog(log, llError, "Browser trust: cannot write " + where + detail);
      break;
  }
}

std::mutex& StatusLock() {
  // Both statics are created on first use and shared by the set and get functions under the same
  // lock.
  static std::mutex lock;
  return lock;
}

std::string& StatusText() {
  static std::string text;
  return text;
}

}  // namespace

std::vector<TBrowserTrustStore> FindBrowserTrustStores(const std::string& Home, const std::string& ConfigHome) {
  std::vector<TBrowserTrustStore> stores;
  std::set<std::string> seen;
  // The shared database comes first and may be created; its folder is marked seen so no profile
  // entry repeats it.
  stores.push_back({"shared NSS database", Home + "/.pki/nssdb", true});
  seen.insert(stores.back().Folder);
  AddFirefoxProfiles(Home + "/.mozilla/firefox", "Firefox profile", stores, seen);
  AddFirefoxProfiles(ConfigHome + "/mozilla/firefox", "Firefox profile", stores, seen);
  AddFirefoxProfiles(Home + "/snap/firefox/common/.mozilla/firefox", "Firefox (snap) profile", stores, seen);
  AddFirefoxProfiles(Home + "/.var/app/org.mozilla.firefox/.mozilla/firefox", "Firefox (flatpak) profile", stores,
                     seen);
  AddFirefoxProfiles(Home + "/.var/app/org.mozilla.firefox/config/mozilla/firefox", "Firefox (flatpak) profile",
                     stores, seen);
  return stores;
}

std::string BrowserTrustNickname(const std::string& CAFile) {
  // An unreadable file gives empty text, hence no certificate and the exception below; only the
  // first certificate of the file counts.
  std::ifstream in(CAFile, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto certs = ReadPEMCertificates(in ? text.str() : std::string());
  const std::string id = certs.empty() ? std::string() : KeyIdOf(certs.front().get());
  if (id.empty()) throw EInOutError("No CA certificate with a key identifier in " + CAFile);
  return std::string(cBrowserTrustNickname) + " " + id;
}

std::vector<TBrowserTrustResult> RegisterCAInBrowsers(const std::string& CAFile, const TBrowserTrustOptions& Options) {
  std::vector<TBrowserTrustResult> results;
  // An empty Home or ConfigHome falls back to the platform's folders.
  const std::string home = Options.Home.empty() ? platform::HomeDir() : Options.Home;
  const std::string config = Options.ConfigHome.empty() ? platform::ConfigHome() : Options.ConfigHome;
  const auto stores = FindBrowserTrustStores(home, config);
  std::string nickname;
  try {
    nickname = BrowserTrustNickname(CAFile);
  } catch (const std::exception& e) {
    // Without a nickname no database is touched: every store is reported as failed with the
    // exception's text.
    for (const auto& store : stores) {
      results.push_back({store, TBrowserTrustOutcome::Failed, e.what()});
      LogResult(Options.Log, results.back(), cBrowserTrustNickname);
    }
    return results;
  }
  HostLog(Options.Log, llInfo, "Browser trust: adding \"" + nickname + "\" to the browsers' certificate databases...",
          CAFile);
  for (const auto& store : stores) {
    results.push_back(RegisterIn(store, CAFile, nickname, Options));
    LogResult(Options.Log, results.back(), nickname);
  }
  return results;
}

std::string BrowserTrustStatusText(const std::vector<TBrowserTrustResult>& Results) {
  std::string text;
  for (const auto& r : Results) {
    if (r.Outcome != TBrowserTrustOutcome::Failed) continue;
    // One line per failed store, a fixed message followed by the folder, with CR LF between lines;
    // no failures give an empty text.
    if (!text.empty()) text += "\r\n";
    text += "Сертификат ЦС не добавлен в хранилище браузера: " + r.Store.Folder;
  }
  return text;
}

void RegisterBrowserTrustAtStart(const std::string& CAFile) {
  auto settings = HostSettings();
  std::string status;
  // Missing settings do not stop the registration; only an explicit TrustInBrowsers of false does,
  // and then the stored status becomes empty.
  if (settings && !settings->TrustInBrowsers()) {
    AddToLog(nullptr, "Browser trust: off ([Server_HTTPS] TrustInBrowsers=0)", ltInfo);
  } else {
    TBrowserTrustOptions options;
    options.Log = [](int32_t level, const std::string& text, const std::string& data) {
      AddToLog(nullptr, text, static_cast<uint8_t>(level), data);
    };
    status = BrowserTrustStatusText(RegisterCAInBrowsers(CAFile, options));
  }
  // The registration runs outside the lock; only the final store of the text is guarded, so a
  // reader sees the old or the new text whole.
  std::lock_guard<std::mutex> guard(StatusLock());
  StatusText() = status;
}

std::string GetBrowserTrustStatus() {
  // Returns a copy taken under the lock.
  std::lock_guard<std::mutex> guard(StatusLock());
  return StatusText();
}

}  // namespace korvel

#pragma once
// NSS certificate databases of a temporary home, read and written with certutil as an
// outside tool: the shared database, fake Firefox profiles and certificates to put in.
#include <string>
#include <vector>

namespace korvel::test {

struct NssEntry {
  std::string Nickname;
  std::string Trust;
  bool operator==(const NssEntry& o) const { return Nickname == o.Nickname && Trust == o.Trust; }
};

// Makes an empty database (empty password) in the folder, parents included.
void MakeNssDb(const std::string& folder);
// The entries "certutil -L" lists, in its order; raises when the listing fails.
std::vector<NssEntry> NssEntries(const std::string& folder);
// The entries whose nickname begins with "ZIVAD Korvel local CA".
std::vector<NssEntry> KorvelEntries(const std::string& folder);
// Adds the PEM certificate under the nickname with the trust flags.
void AddToNssDb(const std::string& folder, const std::string& nickname, const std::string& trust,
                const std::string& pemFile);
// The SHA-256 fingerprint of the entry's certificate as openssl prints it.
std::string NssFingerprint(const std::string& folder, const std::string& nickname);
std::string PemFingerprint(const std::string& pemFile);

// A self-signed CA certificate made with openssl (key thrown away) under folder/name.pem.
std::string MakeOtherCA(const std::string& folder, const std::string& name, const std::string& subject);

// A fake Firefox installation under root: profiles.ini naming one relative profile
// "abcd.default-release" whose folder holds an empty database. Answers the profile folder.
std::string MakeFirefoxProfile(const std::string& root);

// The key identifier of the CA certificate, upper-case hexadecimal without colons.
std::string KeyIdOf(const std::string& pemFile);

}  // namespace korvel::test

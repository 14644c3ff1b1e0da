/*
 * Test helpers that drive the certutil and openssl command-line tools through the shell to build
 * NSS certificate databases, add and list entries, compare SHA-256 fingerprints, and make
 * throwaway CA certificates and a fake browser profile. Every command goes through Run, which
 * turns a nonzero exit status into an exception carrying the command and its output, so a failed
 * step ends the test with the tool's own message.
 */
#include "support/NssTestUtil.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/HostTestUtil.h"

namespace korvel::test {

namespace fs = std::filesystem;

namespace {

std::string Run(const std::string& command) {
  std::string out;
  if (RunCommand(command, out) != 0) throw std::runtime_error(command + "\n" + out);
  return out;
}

// Single quotes keep folders and nicknames that contain spaces as one shell word.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

void MakeNssDb(const std::string& folder) {
  fs::create_directories(folder);
  // --empty-password avoids the password prompt, and stdin from /dev/null keeps certutil from
  // waiting on the terminal.
  Run("certutil -N -d sql:" + Quote(folder) + " --empty-password </dev/null");
}

std::vector<NssEntry> NssEntries(const std::string& folder) {
  const std::string listing = Run("certutil -L -d sql:" + Quote(folder));
  std::vector<NssEntry> entries;
  std::istringstream in(listing);
  // A listing line ends in three comma-separated letter groups of trust flags, and the greedy
  // nickname group backtracks to the last non-space before them. So "My CA    CT,C,C" gives
  // nickname "My CA" and trust "CT,C,C". Heading lines fail the match because they hold slashes or
  // no commas.
  static const std::regex line(R"(^(.*\S)\s+([A-Za-z]*,[A-Za-z]*,[A-Za-z]*)\s*$)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) entries.push_back({m[1], m[2]});
  }
  return entries;
}

std::vector<NssEntry> KorvelEntries(const std::string& folder) {
  std::vector<NssEntry> ours;
  for (const auto& e : NssEntries(folder))
    if (e.Nickname.rfind("ZIVAD Korvel local CA", 0) == 0) ours.push_back(e);
  return ours;
}

void AddToNssDb(const std::string& folder, const std::string& nickname, const std::string& trust,
                const std::string& pemFile) {
  Run("certutil -A -d sql:" + Quote(folder) + " -n " + Quote(nickname) + " -t " + Quote(trust) + " -a -i " +
      Quote(pemFile) + " </dev/null");
}

std::string NssFingerprint(const std::string& folder, const std::string& nickname) {
  return Run("certutil -L -d sql:" + Quote(folder) + " -n " + Quote(nickname) +
             " -a | openssl x509 -noout -fingerprint -sha256");
}

std::string PemFingerprint(const std::string& pemFile) {
  return Run("openssl x509 -noout -fingerprint -sha256 -in " + Quote(pemFile));
}

std::string MakeOtherCA(const std::string& folder, const std::string& name, const std::string& subject) {
  const std::string pem = folder + "/" + name + ".pem";
  Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -out " + Quote(pem) + " -subj " +
      Quote(subject) + " -days 30 -addext basicConstraints=critical,CA:TRUE");
  return pem;
}

std::string MakeFirefoxProfile(const std::string& root) {
  fs::create_directories(root);
  std::ofstream(root + "/profiles.ini") << "[General]\nStartWithLastProfile=1\n\n"
                                          "[Profile0]\nName=default-release\nIsRelative=1\n"
                                          "Path=abcd.default-release\nDefault=1\n\n"
                                          "[Install4F96D1932A9F858E]\nDefault=abcd.default-release\nLocked=1\n";
  const std::string profile = root + "/abcd.default-release";
  MakeNssDb(profile);
  return profile;
}

std::string KeyIdOf(const std::string& pemFile) {
  const std::string text = Run("openssl x509 -noout -ext subjectKeyIdentifier -in " + Quote(pemFile));
  std::smatch m;
  // openssl prints a heading line and then the identifier, indented, on the next line. The match
  // takes that last line, and the colons are removed, so AB:CD:EF becomes ABCDEF.
  static const std::regex id(R"(\n\s*([0-9A-F:]+)\s*$)");
  if (!std::regex_search(text, m, id)) throw std::runtime_error("no key identifier: " + text);
  std::string hex = m[1];
  hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
  return hex;
}

}  // namespace korvel::test

// A PC/SC library for the reader-list tests, for what a real pcscd cannot be made to answer
// (a failing size query, a failing context). Its answers come from KORVEL_SCARD_SCRIPT, a
// file of key=value lines:
//   establish=N   the answer of SCardEstablishContext (default 0)
//   size=N        the answer of the size query of SCardListReaders (default 0)
//   fill=N        the answer of the call that fills the buffer (default 0)
//   readers=A|B   the reader names, '|' between them (default none)
// Every context made and released is appended to KORVEL_SCARD_LOG. Built with
// KORVEL_SCARD_NO_TRANSMIT it leaves SCardTransmit out.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#define KORVEL_SCARD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::map<std::string, std::string> Script() {
  std::map<std::string, std::string> v;
  const char* path = std::getenv("KORVEL_SCARD_SCRIPT");
  if (!path) return v;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return v;
}

long Answer(const std::string& Key) {
  const auto s = Script();
  auto it = s.find(Key);
  return it == s.end() ? 0 : static_cast<long>(std::stoul(it->second, nullptr, 0));
}

void Log(const std::string& Line) {
  if (const char* path = std::getenv("KORVEL_SCARD_LOG")) std::ofstream(path, std::ios::app) << Line << '\n';
}

// The reader names as a multi-string with its final empty name.
std::string MultiString() {
  const auto s = Script();
  auto it = s.find("readers");
  std::string names = it == s.end() ? "" : it->second;
  std::string out;
  for (char c : names) out += c == '|' ? '\0' : c;
  if (!names.empty()) out += '\0';
  return out + '\0';
}

}  // namespace

KORVEL_SCARD_EXPORT long SCardEstablishContext(unsigned long Scope, const void*, const void*, long* Context) {
  const long rc = Answer("establish");
  if (rc == 0) *Context = 77;
  Log("establish scope=" + std::to_string(Scope) + " -> " + std::to_string(rc));
  return rc;
}

KORVEL_SCARD_EXPORT long SCardReleaseContext(long Context) {
  Log("release " + std::to_string(Context));
  return 0;
}

KORVEL_SCARD_EXPORT long SCardListReaders(long, const char*, char* Readers, unsigned long* Len) {
  const std::string list = MultiString();
  if (!Readers) {
    *Len = list.size();
    return Answer("size");
  }
  if (*Len < list.size()) return static_cast<long>(0x80100008);  // SCARD_E_INSUFFICIENT_BUFFER
  std::memcpy(Readers, list.data(), list.size());
  *Len = list.size();
  return Answer("fill");
}

KORVEL_SCARD_EXPORT long SCardConnect(long, const char*, unsigned long, unsigned long, long*, unsigned long*) {
  return static_cast<long>(0x80100009);
}
KORVEL_SCARD_EXPORT long SCardDisconnect(long, unsigned long) { return 0; }
#ifndef KORVEL_SCARD_NO_TRANSMIT
KORVEL_SCARD_EXPORT long SCardTransmit(long, const void*, const unsigned char*, unsigned long, void*, unsigned char*,
                                       unsigned long*) {
  return static_cast<long>(0x80100009);
}
#endif

/*
 * Keeps the whole token state as one JSON document. Load and Update read it under the lock file,
 * Parse and Serialise convert between text and TState, and byte strings such as attribute values,
 * salts and SPKI are stored as lowercase hex. Update holds the exclusive lock from the read,
 * through Change, to the atomic rename, so two writers never interleave, while Load needs only the
 * shared lock. Private keys live as separate PEM files with random names under keys/, and the PIN
 * as a salted PBKDF2 hash. Failures to read or write the state or a key file are noted in the call
 * log instead of being thrown to the caller.
 */
#include "TokenState.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace korvel::tokens {

using nlohmann::json;

namespace {

// Iteration count of PBKDF2 in PinHashOf; changing it makes every stored PIN hash stop matching.
constexpr int kPinIterations = 20000;

// Two lowercase hex digits per byte, high nibble first: the bytes 0x0a 0xff become "0aff".
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Reads two digits at a time and ignores a final lone digit; a pair that does not start with a hex
// digit throws from std::stoi, which Load and Update report as an unreadable state.
std::string Unhex(const std::string& h) {
  std::string b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

// With KORVEL_TOKENS_HOME unset this would be "/state.json", but TLock is constructed first and
// refuses that case.
std::string StatePath() { return Home() + "/state.json"; }

// Holds the lock file of the state folder for as long as it lives.
class TLock {
 public:
  // Creates the state folder if needed (mkdir's failure is ignored, since the folder usually
  // exists), then blocks in flock until the lock is granted; several shared locks can be held at
  // once, while an exclusive one waits for all the others.
  explicit TLock(bool exclusive) {
    std::string home = Home();
    if (home.empty()) throw std::runtime_error("KORVEL_TOKENS_HOME is not set");
    mkdir(home.c_str(), 0700);
    FFd = open((home + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FFd < 0) throw std::runtime_error("cannot open the lock file in " + home);
    // flock is retried only when a signal interrupted the wait.
    while (flock(FFd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  // Closing the descriptor drops the flock, so the lock ends exactly when the object does.
  ~TLock() { close(FFd); }
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;

 private:
  int FFd = -1;
};

// Returns the whole file as bytes; a file that cannot be opened gives empty text and exists =
// false, which Parse treats as an empty state.
std::string ReadAll(const std::string& path, bool& exists) {
  exists = false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  exists = true;
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Writes a file as temporary file + rename, with the given mode.
void WriteAtomically(const std::string& path, const std::string& data, mode_t mode) {
  // The pid in the temporary name keeps two processes from writing the same temporary file; rename
  // then replaces the target in one step, so a reader sees the old file or the new one, never a
  // partial one.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp);
  size_t off = 0;
  // write may store fewer bytes than asked, so the loop continues from off until everything is
  // written.
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      close(fd);
      unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + tmp);
    }
    off += static_cast<size_t>(w);
  }
  // fsync comes before rename so that the renamed file's contents are on disk, not only its new
  // name.
  fsync(fd);
  close(fd);
  // When rename fails, the temporary file is removed and the old file stays as it was.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    throw std::runtime_error("cannot rename " + tmp);
  }
}

json VersionJson(const CK_VERSION& v) { return json::array({v.major, v.minor}); }
// Anything other than a two-element array gives 0.0; each part is masked to a byte, so 257 is read
// as 1.
CK_VERSION VersionFrom(const json& j) {
  CK_VERSION v{0, 0};
  if (j.is_array() && j.size() == 2) {
    v.major = j[0].get<unsigned>() & 0xFF;
    v.minor = j[1].get<unsigned>() & 0xFF;
  }
  return v;
}

// Attribute types become decimal string keys and values become hex: CKA_LABEL (3) holding "ab" is
// written as "3": "6162". KeyFile and Spki are written only when non-empty.
json ToJson(const TObject& o) {
  json a = json::object();
  for (auto& [t, v] : o.Attrs) a[std::to_string(t)] = Hex(v);
  json j{{"handle", o.Handle}, {"attrs", a}};
  if (!o.KeyFile.empty()) j["key"] = o.KeyFile;
  if (!o.Spki.empty()) j["spki"] = Hex(o.Spki);
  return j;
}

TObject ObjectFrom(const json& j) {
  TObject o;
  // handle and attrs are required, because json::at throws when a key is absent; key and spki
  // default to empty.
  o.Handle = j.at("handle").get<CK_OBJECT_HANDLE>();
  for (auto& [k, v] : j.at("attrs").items()) o.Attrs[std::stoul(k)] = Unhex(v.get<std::string>());
  o.KeyFile = j.value("key", "");
  o.Spki = Unhex(j.value("spki", ""));
  return o;
}

json ToJson(const TExtended& e) {
  return json{{"type", e.TokenType}, {"protocol", e.ProtocolNumber}, {"microcode", e.MicrocodeNumber},
              {"order", e.OrderNumber}, {"flags", e.Flags}, {"maxAdminPin", e.MaxAdminPin},
              {"minAdminPin", e.MinAdminPin}, {"maxAdminRetry", e.MaxAdminRetry},
              {"adminRetriesLeft", e.AdminRetriesLeft}, {"serial", Hex(e.SerialBytes)},
              {"totalMemory", e.TotalMemory}, {"freeMemory", e.FreeMemory}, {"atr", Hex(e.Atr)},
              {"class", e.TokenClass}, {"battery", e.BatteryVoltage}, {"color", e.BodyColor},
              {"checksum", e.FirmwareChecksum}};
}

// Each field missing from the JSON keeps its TExtended default, so a file with fewer keys still
// loads.
TExtended ExtendedFrom(const json& j) {
  TExtended e;
  e.TokenType = j.value("type", e.TokenType);
  e.ProtocolNumber = j.value("protocol", e.ProtocolNumber);
  e.MicrocodeNumber = j.value("microcode", e.MicrocodeNumber);
  e.OrderNumber = j.value("order", e.OrderNumber);
  e.Flags = j.value("flags", e.Flags);
  e.MaxAdminPin = j.value("maxAdminPin", e.MaxAdminPin);
  e.MinAdminPin = j.value("minAdminPin", e.MinAdminPin);
  e.MaxAdminRetry = j.value("maxAdminRetry", e.MaxAdminRetry);
  e.AdminRetriesLeft = j.value("adminRetriesLeft", e.AdminRetriesLeft);
  e.SerialBytes = Unhex(j.value("serial", ""));
  e.TotalMemory = j.value("totalMemory", e.TotalMemory);
  e.FreeMemory = j.value("freeMemory", e.FreeMemory);
  e.Atr = Unhex(j.value("atr", ""));
  e.TokenClass = j.value("class", e.TokenClass);
  e.BatteryVoltage = j.value("battery", e.BatteryVoltage);
  e.BodyColor = j.value("color", e.BodyColor);
  e.FirmwareChecksum = j.value("checksum", e.FirmwareChecksum);
  return e;
}

json ToJson(const TToken& t) {
  json objs = json::array();
  // Objects are written in vector order, the same order Find searches.
  for (auto& o : t.Objects) objs.push_back(ToJson(o));
  return json{{"present", t.Present}, {"generation", t.Generation}, {"label", t.Label},
              {"serial", t.Serial}, {"model", t.Model}, {"manufacturer", t.Manufacturer},
              {"slotDescription", t.SlotDescription}, {"slotManufacturer", t.SlotManufacturer},
              {"hardware", VersionJson(t.Hardware)}, {"firmware", VersionJson(t.Firmware)},
              {"mechanisms", t.Mechanisms}, {"totalPublic", t.TotalPublic},
              {"freePublic", t.FreePublic}, {"totalPrivate", t.TotalPrivate},
              {"freePrivate", t.FreePrivate}, {"minPin", t.MinPin}, {"maxPin", t.MaxPin},
              {"retryLimit", t.RetryLimit}, {"retriesLeft", t.RetriesLeft},
              {"pinSalt", Hex(t.PinSalt)}, {"pinHash", Hex(t.PinHash)},
              {"extended", ToJson(t.Extended)}, {"backingModule", t.BackingModule},
              {"backingToken", t.BackingToken}, {"nextHandle", t.NextHandle}, {"objects", objs}};
}

// Missing keys fall back: plain strings to empty; manufacturers, counters and PIN limits to
// TToken's defaults; present to true; nextHandle to 1.
TToken TokenFrom(const json& j) {
  TToken t;
  t.Present = j.value("present", true);
  t.Generation = j.value("generation", uint64_t{0});
  t.Label = j.value("label", "");
  t.Serial = j.value("serial", "");
  t.Model = j.value("model", "");
  t.Manufacturer = j.value("manufacturer", t.Manufacturer);
  t.SlotDescription = j.value("slotDescription", "");
  t.SlotManufacturer = j.value("slotManufacturer", t.SlotManufacturer);
  t.Hardware = VersionFrom(j.value("hardware", json()));
  t.Firmware = VersionFrom(j.value("firmware", json()));
  t.Mechanisms = j.value("mechanisms", std::vector<CK_MECHANISM_TYPE>{});
  t.TotalPublic = j.value("totalPublic", t.TotalPublic);
  t.FreePublic = j.value("freePublic", t.FreePublic);
  t.TotalPrivate = j.value("totalPrivate", t.TotalPrivate);
  t.FreePrivate = j.value("freePrivate", t.FreePrivate);
  t.MinPin = j.value("minPin", t.MinPin);
  t.MaxPin = j.value("maxPin", t.MaxPin);
  t.RetryLimit = j.value("retryLimit", t.RetryLimit);
  t.RetriesLeft = j.value("retriesLeft", t.RetriesLeft);
  t.PinSalt = Unhex(j.value("pinSalt", ""));
  t.PinHash = Unhex(j.value("pinHash", ""));
  // Without an extended entry the TExtended defaults stay, including an empty SerialBytes and Atr.
  if (j.contains("extended")) t.Extended = ExtendedFrom(j["extended"]);
  t.BackingModule = j.value("backingModule", "");
  t.BackingToken = j.value("backingToken", "");
  t.NextHandle = j.value("nextHandle", CK_OBJECT_HANDLE{1});
  const json objects = j.value("objects", json::array());
  for (auto& o : objects) t.Objects.push_back(ObjectFrom(o));
  return t;
}

// Empty text gives an empty state; malformed JSON throws from json::parse, which Load and Update
// catch. Slot keys are decimal strings read back with stoul.
TState Parse(const std::string& text) {
  TState s;
  if (text.empty()) return s;
  json j = json::parse(text);
  const json slots = j.value("slots", json::object());
  const json faults = j.value("faults", json::array());
  for (auto& [k, v] : slots.items()) s.Slots[std::stoul(k)] = TokenFrom(v);
  for (auto& f : faults) {
    TFault x;
    x.Function = f.value("function", "");
    x.Rv = f.value("rv", CK_RV{0});
    x.Once = f.value("once", false);
    // A fault without a slot applies to any slot (-1).
    x.Slot = f.value("slot", int64_t{-1});
    x.DelayMs = f.value("delayMs", 0u);
    s.Faults.push_back(x);
  }
  return s;
}

std::string Serialise(const TState& s) {
  json slots = json::object();
  for (auto& [id, t] : s.Slots) slots[std::to_string(id)] = ToJson(t);
  json faults = json::array();
  for (auto& f : s.Faults)
    faults.push_back(json{{"function", f.Function}, {"rv", f.Rv}, {"once", f.Once}, {"slot", f.Slot},
                          {"delayMs", f.DelayMs}});
  // dump(1) indents one space per nesting level.
  return json{{"slots", slots}, {"faults", faults}}.dump(1);
}

// A 32-byte PBKDF2-HMAC-SHA256 of the PIN under the salt; the same salt and PIN always give the
// same bytes, which is what PinMatches relies on.
std::string PinHashOf(const std::string& salt, const std::string& pin) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), kPinIterations, EVP_sha256(), sizeof out, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

}  // namespace

// Only a one-byte value counts: an absent value or one of any other length returns def, so a
// malformed stored value reads as the default.
bool TObject::Bool(CK_ATTRIBUTE_TYPE t, bool def) const {
  auto it = Attrs.find(t);
  if (it == Attrs.end() || it->second.size() != 1) return def;
  return it->second[0] != 0;
}

// The value must be exactly sizeof(CK_ULONG) bytes in host order, as UlongBytes writes it; memcpy
// avoids reading through a misaligned pointer into the string's buffer.
CK_ULONG TObject::Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG def) const {
  auto it = Attrs.find(t);
  if (it == Attrs.end() || it->second.size() != sizeof(CK_ULONG)) return def;
  CK_ULONG v;
  std::memcpy(&v, it->second.data(), sizeof v);
  return v;
}

// An absent attribute and an empty one both return an empty string; Has tells them apart.
std::string TObject::Get(CK_ATTRIBUTE_TYPE t) const {
  auto it = Attrs.find(t);
  return it == Attrs.end() ? std::string() : it->second;
}

// Linear search by handle; the pointer is valid only until Objects changes, because push_back may
// reallocate.
TObject* TToken::Find(CK_OBJECT_HANDLE h) {
  for (auto& o : Objects)
    if (o.Handle == h) return &o;
  return nullptr;
}

std::string Home() {
  const char* h = std::getenv("KORVEL_TOKENS_HOME");
  return h ? std::string(h) : std::string();
}

// Any exception, from the lock, the read or json::parse, is logged and gives an empty state, so
// the caller cannot tell a broken file from a missing one.
TState Load() {
  try {
    TLock lock(false);
    bool exists;
    return Parse(ReadAll(StatePath(), exists));
  } catch (const std::exception& e) {
    AppendLog(std::string("state unreadable: ") + e.what());
    return TState();
  }
}

bool Update(const std::function<bool(TState&)>& Change) {
  // The lock is held in a unique_ptr so that it can be taken inside the try yet stay held through
  // Change and the write; it is released when Update returns.
  std::unique_ptr<TLock> lock;
  TState s;
  try {
    lock = std::make_unique<TLock>(true);
    bool exists;
    s = Parse(ReadAll(StatePath(), exists));
  } catch (const std::exception& e) {
    AppendLog(std::string("state unreadable: ") + e.what());
    return false;
  }
  // When Change returns false, the write is skipped but Update still reports success. Change runs
  // outside both try blocks, so its exceptions reach the caller, and unwinding releases the lock.
  if (!Change(s)) return true;
  try {
    WriteAtomically(StatePath(), Serialise(s), 0600);
  } catch (const std::exception& e) {
    AppendLog(std::string("state not written: ") + e.what());
    return false;
  }
  return true;
}

// 12 random bytes give 24 hex digits plus ".pem"; such a name holds no '/' or "..", so ReadKeyFile
// accepts it.
std::string NewKeyFileName() {
  unsigned char r[12];
  RAND_bytes(r, sizeof r);
  return Hex(std::string(reinterpret_cast<char*>(r), sizeof r)) + ".pem";
}

// The keys folder is made on demand; an empty pem is still written, but the call reports false.
bool WriteKeyFile(const std::string& name, const std::string& pem) {
  std::string dir = Home() + "/keys";
  mkdir(dir.c_str(), 0700);
  try {
    WriteAtomically(dir + "/" + name, pem, 0600);
    return !pem.empty();
  } catch (const std::exception& e) {
    AppendLog(std::string("key not written: ") + e.what());
    return false;
  }
}

std::string ReadKeyFile(const std::string& name) {
  // A name containing '/' or ".." is refused and, like a missing file, gives empty text.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return {};
  bool exists;
  return ReadAll(Home() + "/keys/" + name, exists);
}

void RemoveKeyFile(const std::string& name) {
  // An empty name (an object without a key file) or one containing '/' is skipped; unlink's errors
  // are ignored.
  if (name.empty() || name.find('/') != std::string::npos) return;
  unlink((Home() + "/keys/" + name).c_str());
}

void SetPin(TToken& t, const std::string& pin) {
  unsigned char salt[16];
  // A fresh 16-byte salt each time, so setting the same PIN twice stores different hashes.
  RAND_bytes(salt, sizeof salt);
  t.PinSalt.assign(reinterpret_cast<char*>(salt), sizeof salt);
  t.PinHash = PinHashOf(t.PinSalt, pin);
}

bool PinMatches(const TToken& t, const std::string& pin) {
  std::string h = PinHashOf(t.PinSalt, pin);
  // The lengths are compared first, so a token with no stored hash never matches; CRYPTO_memcmp
  // takes the same time wherever the bytes differ.
  return h.size() == t.PinHash.size() && CRYPTO_memcmp(h.data(), t.PinHash.data(), h.size()) == 0;
}

uint64_t NewGeneration() {
  uint64_t g = 0;
  // A random 64-bit value, so it matches an earlier generation only by chance.
  RAND_bytes(reinterpret_cast<unsigned char*>(&g), sizeof g);
  return g;
}

std::string LogPath() { return Home() + "/calls.log"; }

// Does nothing without KORVEL_TOKENS_HOME or when the log cannot be opened; O_APPEND puts each
// line at the end of the file even when several processes write. A short or failed write is
// ignored.
void AppendLog(const std::string& line) {
  if (Home().empty()) return;
  int fd = open(LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l = line + "\n";
  ssize_t w = write(fd, l.data(), l.size());
  (void)w;
  close(fd);
}

// Names only the listed return values; any other value is printed as eight hex digits, so
// 0x80000001 becomes "0x80000001".
std::string RvName(CK_RV rv) {
  static const std::map<CK_RV, const char*> names = {
      {CKR_OK, "CKR_OK"},
      {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
      {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
      {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
      {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
      {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
      {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
      {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
      {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
      {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
      {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
      {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
      {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
      {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
      {CKR_DOMAIN_PARAMS_INVALID, "CKR_DOMAIN_PARAMS_INVALID"},
      {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
      {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
  };
  auto it = names.find(rv);
  if (it != names.end()) return it->second;
  char b[32];
  std::snprintf(b, sizeof b, "0x%08lX", rv);
  return b;
}

}  // namespace korvel::tokens

#pragma once
// The software tokens' state: slots with their tokens, objects and PIN counters, kept in
// one JSON file under KORVEL_TOKENS_HOME, private keys in files of their own (mode 0600),
// the call log beside them. Every reader takes the lock file shared, every writer takes it
// exclusively, writes a temporary file and renames it over the old one, so another
// process's change is seen at the next read.
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korvel::tokens {

struct TObject {
  CK_OBJECT_HANDLE Handle = 0;
  std::map<CK_ATTRIBUTE_TYPE, std::string> Attrs;
  std::string KeyFile;  // private key material (file name under keys/), keys only
  std::string Spki;     // DER SubjectPublicKeyInfo, key objects only

  bool Has(CK_ATTRIBUTE_TYPE t) const { return Attrs.count(t) != 0; }
  bool Bool(CK_ATTRIBUTE_TYPE t, bool def) const;
  CK_ULONG Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG def) const;
  std::string Get(CK_ATTRIBUTE_TYPE t) const;
};

// Figures of the maker's extended token information (the user PIN figures come from the
// PIN counter).
struct TExtended {
  CK_ULONG TokenType = 1, ProtocolNumber = 0, MicrocodeNumber = 0, OrderNumber = 0, Flags = 0;
  CK_ULONG MaxAdminPin = 32, MinAdminPin = 6, MaxAdminRetry = 10, AdminRetriesLeft = 10;
  std::string SerialBytes;  // 8 bytes
  CK_ULONG TotalMemory = 65536, FreeMemory = 32768;
  std::string Atr;  // up to 64 bytes
  CK_ULONG TokenClass = 1, BatteryVoltage = 0, BodyColor = 0, FirmwareChecksum = 0;
};

struct TToken {
  bool Present = true;
  uint64_t Generation = 0;  // new on every plug-in: sessions of an earlier one are gone
  std::string Label, Serial, Model, Manufacturer = "Korvel", SlotDescription,
      SlotManufacturer = "Korvel";
  CK_VERSION Hardware{1, 0}, Firmware{1, 0};
  std::vector<CK_MECHANISM_TYPE> Mechanisms;
  CK_ULONG TotalPublic = CK_UNAVAILABLE_INFORMATION, FreePublic = CK_UNAVAILABLE_INFORMATION,
           TotalPrivate = CK_UNAVAILABLE_INFORMATION, FreePrivate = CK_UNAVAILABLE_INFORMATION;
  CK_ULONG MinPin = 4, MaxPin = 32, RetryLimit = 10, RetriesLeft = 10;
  std::string PinSalt, PinHash;  // PBKDF2-HMAC-SHA256 of the user PIN
  TExtended Extended;
  std::string BackingModule, BackingToken;  // a PKCS#11 module and token label behind us
  CK_OBJECT_HANDLE NextHandle = 1;
  std::vector<TObject> Objects;

  TObject* Find(CK_OBJECT_HANDLE h);
  bool Backed() const { return !BackingModule.empty(); }
};

struct TFault {
  std::string Function;
  CK_RV Rv = CKR_OK;
  bool Once = false;
  int64_t Slot = -1;  // -1: any slot
  unsigned DelayMs = 0;
};

struct TState {
  std::map<CK_SLOT_ID, TToken> Slots;
  std::vector<TFault> Faults;
};

// The folder of the state: KORVEL_TOKENS_HOME; empty when the variable is not set.
std::string Home();

// Reads the state under a shared lock (an absent file is an empty state; an unreadable one
// too, noted in the call log).
TState Load();
// Reads the state, lets Change alter it and writes it back, all under the exclusive lock.
// Change returns false to leave the file as it was. False when the state could not be read
// or written (noted in the call log); what Change throws passes through.
bool Update(const std::function<bool(TState&)>& Change);

// Private key files (mode 0600) under keys/.
std::string NewKeyFileName();
bool WriteKeyFile(const std::string& name, const std::string& pem);
std::string ReadKeyFile(const std::string& name);
void RemoveKeyFile(const std::string& name);

// PIN hashing: a fresh salt and the hash of the PIN; Matches compares in constant time.
void SetPin(TToken& t, const std::string& pin);
bool PinMatches(const TToken& t, const std::string& pin);
uint64_t NewGeneration();

// The call log: one line per entry, appended with a single write.
void AppendLog(const std::string& line);
std::string LogPath();

// The name of a return value ("CKR_PIN_INCORRECT"), or its hexadecimal value.
std::string RvName(CK_RV rv);

}  // namespace korvel::tokens

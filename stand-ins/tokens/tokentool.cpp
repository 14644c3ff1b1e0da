// tokentool: sets up the software tokens for tests and fixtures. It works on the state
// folder named by KORVEL_TOKENS_HOME, the same one the token module reads.
//
//   tokentool create --slot N [--label L] [--serial S] [--model M] [--manufacturer X]
//                    [--slot-description D] [--slot-manufacturer X] [--hw 1.0] [--fw 1.0]
//                    [--mechanisms 0x0,0x1,...] [--memory TP,FP,TV,FV | --memory unavailable]
//                    [--pin P] [--pin-range MIN,MAX] [--retries N] [--ext name=value]...
//                    [--backing MODULE --backing-token LABEL]
//   tokentool remove|unplug|plug|unlock --slot N
//   tokentool genkey --slot N --algorithm rsa|gost2001|gost2012-256|gost2012-512 --id ID
//                    [--label L] [--bits 1024] [--cert-out FILE.pem [--cert-days FROM,TO] [--put-cert]]
//   tokentool putcert --slot N --file CERT(.der|.pem) --id ID [--label L]
//   tokentool fault --function NAME --rv VALUE [--once] [--slot N] [--delay-ms N]
//   tokentool clear-faults | log | show
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "TokenCrypto.h"
#include "TokenKeys.h"
#include "TokenState.h"
#include "korvel/U_PKCS11_Ext.h"

using namespace korvel::tokens;
namespace ossl = korvel::ossl;

namespace {

// The parsed command line: the command word and its options. It is a multimap, so every repeated
// --ext is kept, in the order given.
struct TArgs {
  std::string Command;
  std::multimap<std::string, std::string> Options;
  bool Has(const std::string& k) const { return Options.count(k) != 0; }
  // Returns def when the option is absent and only one value when the option was repeated.
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = Options.find(k);
    return it == Options.end() ? def : it->second;
  }
  std::string Need(const std::string& k) const {
    // The runtime_error names the option; main prints it and exits with status 2.
    if (!Has(k)) throw std::runtime_error("missing --" + k);
    return Get(k);
  }
};

// argv[1] is the command and every later word must start with "--". --once and --put-cert take no
// value and are stored as "1"; every other option takes the next word, whatever it is, so "--label
// --x" makes "--x" the label.
TArgs Parse(int argc, char** argv) {
  TArgs a;
  if (argc < 2) throw std::runtime_error("no command");
  a.Command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument " + k);
    k = k.substr(2);
    if (k == "once" || k == "put-cert") {
      a.Options.emplace(k, "1");
      continue;
    }
    if (i + 1 >= argc) throw std::runtime_error("--" + k + " needs a value");
    a.Options.emplace(k, argv[++i]);
  }
  return a;
}

// Base 0 as in strtoull: "0x10", "16" and the octal "020" all give 16; trailing characters, as in
// "16k", are refused. "unavailable" gives CK_UNAVAILABLE_INFORMATION.
CK_ULONG Number(const std::string& s) {
  if (s == "unavailable") return CK_UNAVAILABLE_INFORMATION;
  size_t used = 0;
  unsigned long long v = std::stoull(s, &used, 0);
  if (used != s.size()) throw std::runtime_error("not a number: " + s);
  return static_cast<CK_ULONG>(v);
}

// Keeps empty fields: "a,,b" gives {"a", "", "b"} and "" gives {""}, which Number then refuses.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// "2.1" gives {2, 1}; each part is cut to a byte, so "256.0" becomes 0.0.
CK_VERSION Version(const std::string& s) {
  auto p = Split(s, '.');
  if (p.size() != 2) throw std::runtime_error("version must be major.minor: " + s);
  return CK_VERSION{static_cast<CK_BYTE>(Number(p[0])), static_cast<CK_BYTE>(Number(p[1]))};
}

std::string Unhex(const std::string& h) {
  // An odd number of digits is refused, and a pair that does not start with a hex digit throws
  // from std::stoi.
  if (h.size() % 2) throw std::runtime_error("odd hex: " + h);
  std::string b;
  for (size_t i = 0; i < h.size(); i += 2) b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

// Update that fails the command when the state cannot be read or written.
void Change(const std::function<bool(TState&)>& fn) {
  if (!Update(fn)) throw std::runtime_error("the token state could not be read or written (see " + LogPath() + ")");
}

// Every command that takes a slot requires --slot; Number's syntax applies, so "--slot 0x2" is
// slot 2.
CK_SLOT_ID Slot(const TArgs& a) { return Number(a.Need("slot")); }

// The numeric names follow Number's syntax, while serial and atr take hex; any other name fails
// the command.
void SetExtended(TExtended& e, const std::string& kv) {
  auto eq = kv.find('=');
  if (eq == std::string::npos) throw std::runtime_error("--ext needs name=value");
  std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
  std::map<std::string, CK_ULONG*> numbers = {
      {"type", &e.TokenType},         {"protocol", &e.ProtocolNumber},   {"microcode", &e.MicrocodeNumber},
      {"order", &e.OrderNumber},      {"flags", &e.Flags},               {"maxAdminPin", &e.MaxAdminPin},
      {"minAdminPin", &e.MinAdminPin}, {"maxAdminRetry", &e.MaxAdminRetry}, {"adminRetriesLeft", &e.AdminRetriesLeft},
      {"totalMemory", &e.TotalMemory}, {"freeMemory", &e.FreeMemory},    {"class", &e.TokenClass},
      {"battery", &e.BatteryVoltage}, {"color", &e.BodyColor},           {"checksum", &e.FirmwareChecksum}};
  if (auto it = numbers.find(k); it != numbers.end()) *it->second = Number(v);
  else if (k == "serial") e.SerialBytes = Unhex(v);
  else if (k == "atr") e.Atr = Unhex(v);
  else throw std::runtime_error("unknown extended field " + k);
}

// The whole token is built before the state is touched, so an argument error leaves the state
// unchanged; the new token replaces any token already in the slot.
void Create(const TArgs& a) {
  TToken t;
  CK_SLOT_ID slot = Slot(a);
  t.Label = a.Get("label", "Token " + std::to_string(slot));
  // Fourteen zeros and a two-digit number taken from the slot: slot 3 gives "0000000000000013" and
  // slot 95 gives "0000000000000015".
  t.Serial = a.Get("serial", "00000000000000" + std::to_string(10 + slot % 90));
  t.Model = a.Get("model", "Soft token");
  t.Manufacturer = a.Get("manufacturer", t.Manufacturer);
  t.SlotDescription = a.Get("slot-description", "Korvel soft reader " + std::to_string(slot));
  t.SlotManufacturer = a.Get("slot-manufacturer", t.SlotManufacturer);
  if (a.Has("hw")) t.Hardware = Version(a.Get("hw"));
  if (a.Has("fw")) t.Firmware = Version(a.Get("fw"));
  if (a.Has("mechanisms"))
    for (auto& m : Split(a.Get("mechanisms"), ',')) t.Mechanisms.push_back(Number(m));
  if (a.Has("memory")) {
    std::string m = a.Get("memory");
    // "--memory unavailable" keeps all four figures at CK_UNAVAILABLE_INFORMATION; any other value
    // must give exactly four.
    if (m != "unavailable") {
      auto p = Split(m, ',');
      if (p.size() != 4) throw std::runtime_error("--memory needs four figures");
      t.TotalPublic = Number(p[0]);
      t.FreePublic = Number(p[1]);
      t.TotalPrivate = Number(p[2]);
      t.FreePrivate = Number(p[3]);
    }
  }
  if (a.Has("pin-range")) {
    auto p = Split(a.Get("pin-range"), ',');
    if (p.size() != 2) throw std::runtime_error("--pin-range needs MIN,MAX");
    t.MinPin = Number(p[0]);
    t.MaxPin = Number(p[1]);
  }
  // The limit and the counter both start at --retries, which defaults to 10.
  t.RetryLimit = t.RetriesLeft = Number(a.Get("retries", "10"));
  SetPin(t, a.Get("pin", "12345678"));
  // The extended serial defaults to the token serial read as hexadecimal.
  std::string hex = t.Serial;
  // The serial is cut to its last 16 characters and left-padded with '0': "0000000000000013" gives
  // bytes 00 to 00 then 13, and "ABC" becomes "0000000000000ABC".
  if (hex.size() > 16) hex = hex.substr(hex.size() - 16);
  hex.insert(0, 16 - hex.size(), '0');
  try {
    t.Extended.SerialBytes = Unhex(hex);
  } catch (...) {
    // A serial that is not hex gives eight zero bytes.
    t.Extended.SerialBytes.assign(8, '\0');
  }
  t.Extended.Atr = Unhex("3B8B015275746F6B656E20445320C1");
  auto range = a.Options.equal_range("ext");
  // --ext values are applied after the defaults, in the order given, so "--ext serial=..."
  // overrides the derived serial.
  for (auto it = range.first; it != range.second; ++it) SetExtended(t.Extended, it->second);
  t.BackingModule = a.Get("backing");
  t.BackingToken = a.Get("backing-token");
  if (t.Backed() && t.BackingToken.empty()) throw std::runtime_error("--backing needs --backing-token");
  // A fresh generation, as for a plug-in.
  t.Generation = NewGeneration();
  Change([&](TState& s) {
    // operator[] creates an empty token when the slot is new, leaving nothing to remove; an
    // existing token's key files are deleted before the token is replaced.
    for (auto& o : s.Slots[slot].Objects) RemoveKeyFile(o.KeyFile);
    s.Slots[slot] = t;
    return true;
  });
}

TToken& Existing(TState& s, CK_SLOT_ID slot) {
  auto it = s.Slots.find(slot);
  if (it == s.Slots.end()) throw std::runtime_error("no token in slot " + std::to_string(slot));
  return it->second;
}

// Generates the key and writes its key file and optional certificate first, then adds the objects
// in a single Update; handles are taken from NextHandle inside Change, so they follow the state as
// read under the lock.
void GenKey(const TArgs& a) {
  CK_SLOT_ID slot = Slot(a);
  std::string alg = a.Need("algorithm");
  std::string id = a.Need("id");
  std::string label = a.Get("label", id);
  ossl::PKeyPtr key;
  CK_MECHANISM_TYPE mech = CKM_GOSTR3410_KEY_PAIR_GEN;
  CK_KEY_TYPE kt = CKK_GOSTR3410;
  // GOST defaults are curve 1.2.643.2.2.35.1, CKK_GOSTR3410 and no hash parameters; gost2012-256
  // adds hash parameters, and gost2012-512 changes the mechanism, key type, curve and hash.
  std::string curve = "1.2.643.2.2.35.1", hash;
  if (alg == "rsa") {
    mech = CKM_RSA_PKCS_KEY_PAIR_GEN;
    kt = CKK_RSA;
    key = GenerateRsa(static_cast<int>(Number(a.Get("bits", "1024"))));
  } else if (alg == "gost2001") {
    key = GenerateGost(TKeyKind::Gost2001, curve);
  } else if (alg == "gost2012-256") {
    hash = "1.2.643.7.1.1.2.2";
    key = GenerateGost(TKeyKind::Gost2012_256, curve);
  } else if (alg == "gost2012-512") {
    mech = CKM_GOSTR3410_512_KEY_PAIR_GEN;
    kt = CKK_GOSTR3410_512;
    curve = "1.2.643.7.1.2.1.2.1";
    hash = "1.2.643.7.1.1.2.3";
    key = GenerateGost(TKeyKind::Gost2012_512, curve);
  } else {
    throw std::runtime_error("unknown algorithm " + alg);
  }
  if (!key) throw std::runtime_error("key generation failed (is the GOST engine installed?)");
  TObject po, ko;
  for (TObject* o : {&po, &ko}) {
    o->Attrs[CKA_ID] = id;
    o->Attrs[CKA_TOKEN] = BoolBytes(true);
  }
  po.Attrs[CKA_LABEL] = label + " Public key";
  ko.Attrs[CKA_LABEL] = label + " Private key";
  // RSA keys get no GOST parameters; the GOST OIDs are stored in the objects as DER.
  BuildKeyObjects(key.get(), mech, kt, kt == CKK_RSA ? "" : OidToDer(curve), hash.empty() ? "" : OidToDer(hash), po, ko);
  ko.KeyFile = NewKeyFileName();
  // The key file is written before the state changes, and its name is kept in the private key
  // object.
  if (!WriteKeyFile(ko.KeyFile, PrivateToPem(key.get()))) throw std::runtime_error("cannot write the key file");
  std::string certDer;
  if (a.Has("cert-out")) {
    // The default validity runs from one day ago to a year ahead.
    long from = -1, to = 365;
    if (a.Has("cert-days")) {
      auto p = Split(a.Get("cert-days"), ',');
      if (p.size() != 2) throw std::runtime_error("--cert-days needs FROM,TO");
      from = std::stol(p[0]);
      to = std::stol(p[1]);
    }
    // The serial is derived from the slot: slot 2 gives 0x1000 + 14 + 0x0A0B = 6681.
    ossl::X509Ptr x = MakeSelfSigned(key.get(), label, 0x1000 + static_cast<long>(slot) * 7 + 0x0A0B, from, to);
    if (!x) throw std::runtime_error("cannot make the certificate");
    certDer = CertToDer(x.get());
    // The PEM goes to --cert-out, while the DER is kept for --put-cert.
    FILE* f = std::fopen(a.Get("cert-out").c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + a.Get("cert-out"));
    PEM_write_X509(f, x.get());
    std::fclose(f);
  }
  Change([&](TState& s) {
    TToken& t = Existing(s, slot);
    po.Handle = t.NextHandle++;
    ko.Handle = t.NextHandle++;
    t.Objects.push_back(po);
    t.Objects.push_back(ko);
    // Added only with --put-cert and a certificate made for --cert-out; it gets the key's id and
    // label so it pairs with the key objects.
    if (!certDer.empty() && a.Has("put-cert")) {
      TObject c = CertificateObject(certDer, id, label);
      c.Handle = t.NextHandle++;
      t.Objects.push_back(c);
    }
    return true;
  });
}

// Tries the file as PEM first; when no PEM certificate is found, the whole file is read again from
// the start as DER, and CertFromDer decides whether it holds a certificate.
void PutCert(const TArgs& a) {
  CK_SLOT_ID slot = Slot(a);
  std::string file = a.Need("file");
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + file);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::string der;
  if (x) {
    der = CertToDer(x);
    X509_free(x);
  } else {
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) der.append(buf, n);
  }
  std::fclose(f);
  if (!CertFromDer(der)) throw std::runtime_error(file + " holds no certificate");
  TObject c = CertificateObject(der, a.Need("id"), a.Get("label", a.Need("id")));
  Change([&](TState& s) {
    TToken& t = Existing(s, slot);
    c.Handle = t.NextHandle++;
    t.Objects.push_back(c);
    return true;
  });
}

// Reads under the shared lock and prints one line per slot and one per fault.
void Show() {
  TState s = Load();
  for (auto& [id, t] : s.Slots) {
    std::cout << "slot " << id << (t.Present ? "" : " (unplugged)") << ": \"" << t.Label << "\" #" << t.Serial
              << ", model " << t.Model << ", PIN retries " << t.RetriesLeft << "/" << t.RetryLimit << ", "
              << t.Objects.size() << " objects" << (t.Backed() ? ", backed by " + t.BackingModule : "") << "\n";
  }
  for (auto& f : s.Faults)
    std::cout << "fault " << f.Function << " -> " << RvName(f.Rv) << (f.Once ? " once" : " always")
              << (f.Slot >= 0 ? " slot " + std::to_string(f.Slot) : "")
              << (f.DelayMs ? " delay " + std::to_string(f.DelayMs) + " ms" : "") << "\n";
}

int Run(const TArgs& a) {
  // Refused before any command runs, so nothing is read from or written to an unset folder.
  if (Home().empty()) throw std::runtime_error("KORVEL_TOKENS_HOME is not set");
  const std::string& c = a.Command;
  if (c == "create") {
    Create(a);
  } else if (c == "remove") {
    CK_SLOT_ID slot = Slot(a);
    Change([&](TState& s) {
      for (auto& o : Existing(s, slot).Objects) RemoveKeyFile(o.KeyFile);
      s.Slots.erase(slot);
      return true;
    });
  } else if (c == "unplug" || c == "plug") {
    CK_SLOT_ID slot = Slot(a);
    Change([&](TState& s) {
      TToken& t = Existing(s, slot);
      // plug marks the token present and gives it a new generation, ending the sessions of the
      // earlier plug-in; unplug keeps the token's objects.
      t.Present = c == "plug";
      if (t.Present) t.Generation = NewGeneration();
      return true;
    });
  } else if (c == "unlock") {
    CK_SLOT_ID slot = Slot(a);
    Change([&](TState& s) {
      TToken& t = Existing(s, slot);
      // Restores the PIN retry counter to its limit.
      t.RetriesLeft = t.RetryLimit;
      return true;
    });
  } else if (c == "genkey") {
    GenKey(a);
  } else if (c == "putcert") {
    PutCert(a);
  } else if (c == "fault") {
    TFault f;
    f.Function = a.Need("function");
    // rv defaults to 0 (CKR_OK); without --slot the fault applies to any slot (-1).
    f.Rv = Number(a.Get("rv", "0"));
    f.Once = a.Has("once");
    f.Slot = a.Has("slot") ? static_cast<int64_t>(Number(a.Get("slot"))) : -1;
    f.DelayMs = static_cast<unsigned>(Number(a.Get("delay-ms", "0")));
    Change([&](TState& s) {
      s.Faults.push_back(f);
      return true;
    });
  } else if (c == "clear-faults") {
    Change([](TState& s) {
      s.Faults.clear();
      return true;
    });
  } else if (c == "log") {
    // Copies the call log to stdout as it is; a missing log prints nothing.
    FILE* f = std::fopen(LogPath().c_str(), "rb");
    if (f) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stdout);
      std::fclose(f);
    }
  } else if (c == "show") {
    Show();
  } else {
    throw std::runtime_error("unknown command " + c);
  }
  return 0;
}

}  // namespace

// Exits with 0 on success and with 2 and a message on any std::exception.
int main(int argc, char** argv) {
  try {
    return Run(Parse(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "tokentool: " << e.what() << "\n";
    return 2;
  }
}

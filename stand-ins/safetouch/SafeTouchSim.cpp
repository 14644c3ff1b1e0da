// The SafeTouch device simulator: plays the card of one vsmartcard-vpcd reader slot.
//
// pcscd's vpcd driver listens on a TCP port per slot; the card connects to it. Every
// message is a 2-byte big-endian length followed by the payload. A 1-byte payload is a
// control (0x00 power off, 0x01 power on, 0x02 reset, 0x04 send the ATR: answered with the
// ATR); anything longer is a command APDU, answered with data + SW1 SW2.
//
// The device hashes data in sessions (SHA-256), signs a hash with its P-256 key (DER ECDSA)
// and hands out its public key as the uncompressed point 04 X Y. Its state lives in one
// folder:
//   key.pem   the private key (PKCS#8, mode 0600); made at the first start, replaced only
//             by stGenKey
//   apdu.log  every command APDU ("> " + hex) and every response ("< " + hex), one a line
//   control   test switches, read before every command (key=value lines, see Switches)
//   ready     made once pcscd has powered the card and polled it again, so a client sees
//             the card from then on
//
// Usage: korvel_safetouch_sim --port <port> --dir <folder>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/OsslOwners.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace ossl = korvel::ossl;

// ATR offering T=0 and T=1, no historical bytes.
const Bytes kAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};

constexpr uint16_t SW_OK = 0x9000;
constexpr uint16_t SW_WRONG_LENGTH = 0x6700;
constexpr uint16_t SW_GENERAL = 0x6F00;
constexpr uint16_t SW_CANCELLED = 0x6600;
constexpr uint16_t SW_BAD_CLA = 0x6E00;
constexpr uint16_t SW_BAD_INS = 0x6D00;
constexpr uint16_t SW_BAD_P1P2 = 0x6B00;

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::optional<Bytes> FromHex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2) return std::nullopt;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = digits.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Test switches of the device, from the control file.
struct Switches {
  // Device information: serial (3), firmware (3, byte 3 > 1 means ECDSA), strength, hardware (3);
  // info=<hex> sets up to 10 bytes.
  Bytes Info = {0x12, 0x34, 0x56, 0x02, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00};
  bool Cancel = false;       // confirm=cancel: the user presses Cancel (6600)
  bool EmptyPubKey = false;  // pubkey=empty: stGetPubKey answers no key bytes
  bool TwoByteSid = false;   // sid=two: stHashInit answers two bytes
  bool LongSign = false;     // sign=long: the signature is padded to 73 bytes
  std::map<std::string, uint16_t> Forced;  // force=<command> <SW>
  // short=<command> <0|1>: a response of 0 bytes or of the 1 byte 90. (An empty response
  // makes the vpcd driver drop the card connection; pcscd 1.9.9 then leaves the client's
  // call unanswered, so only the 1-byte form suits tests through pcscd.)
  std::map<std::string, size_t> Short;
};

Switches ReadSwitches(const std::string& file) {
  Switches s;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    std::istringstream words(value);
    if (key == "info") {
      auto b = FromHex(value);
      // Fewer than 10 bytes play a device that answers incomplete information.
      if (b && b->size() <= 10) s.Info = *b;
      else std::fprintf(stderr, "safetouch-sim: info takes at most 10 bytes: %s\n", value.c_str());
    } else if (key == "confirm") {
      s.Cancel = value == "cancel";
    } else if (key == "pubkey") {
      s.EmptyPubKey = value == "empty";
    } else if (key == "sid") {
      s.TwoByteSid = value == "two";
    } else if (key == "sign") {
      s.LongSign = value == "long";
    } else if (key == "force") {
      std::string name, sw;
      words >> name >> sw;
      s.Forced[name] = static_cast<uint16_t>(std::strtoul(sw.c_str(), nullptr, 16));
    } else if (key == "short") {
      std::string name;
      size_t n = 0;
      words >> name >> n;
      s.Short[name] = n > 1 ? 1 : n;
    } else {
      std::fprintf(stderr, "safetouch-sim: unknown switch %s\n", key.c_str());
    }
  }
  return s;
}

class Device {
 public:
  explicit Device(std::string dir) : FDir(std::move(dir)) { LoadOrMakeKey(); }

  // Answers one command APDU.
  Bytes Process(const Bytes& apdu) {
    Log("> " + Hex(apdu));
    const Switches sw = ReadSwitches(FDir + "/control");
    Bytes r = Answer(apdu, sw);
    Log("< " + Hex(r));
    return r;
  }

  // A power change or reset ends the hash session.
  void Reset() { FSession = false; }

  const std::string& Dir() const { return FDir; }

 private:
  static Bytes Status(uint16_t sw, Bytes data = {}) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw & 0xFF));
    return data;
  }

  // The command's name, or empty with the status word that refuses it.
  static std::string Identify(const Bytes& a, uint16_t& refusal) {
    refusal = SW_WRONG_LENGTH;
    if (a.size() < 4) return {};
    refusal = SW_BAD_CLA;
    if (a[0] != 0xF0) return {};
    const uint16_t p1p2 = static_cast<uint16_t>(a[2] << 8 | a[3]);
    refusal = SW_BAD_P1P2;
    switch (a[1]) {
      case 0x04:
        return p1p2 == 0x0101 ? "stGetInfo" : "";
      case 0x06:
        if (p1p2 == 0x0103) return "stGetPubKey";
        if (p1p2 == 0x0101) return "stGenKey";
        if (p1p2 == 0x0102) return "stSignHash";
        return {};
      case 0x01:
        if (p1p2 == 0x0601) return "stHashInit";
        if (p1p2 == 0x0602) return "stHashUpdate";
        if (p1p2 == 0x0603) return "stHashFinal";
        return {};
      default:
        refusal = SW_BAD_INS;
        return {};
    }
  }

  Bytes Answer(const Bytes& a, const Switches& sw) {
    uint16_t refusal = 0;
    const std::string name = Identify(a, refusal);
    if (name.empty()) return Status(refusal);
    if (auto it = sw.Short.find(name); it != sw.Short.end()) return it->second ? Bytes{0x90} : Bytes{};
    if (auto it = sw.Forced.find(name); it != sw.Forced.end()) return Status(it->second);

    // Commands without data carry one byte 00 after the header.
    auto bare = [&] { return a.size() == 5 && a[4] == 0; };
    if (name == "stGetInfo") {
      if (!bare()) return Status(SW_WRONG_LENGTH);
      return Status(SW_OK, sw.Info);
    }
    if (name == "stGetPubKey") {
      if (!bare()) return Status(SW_WRONG_LENGTH);
      return Status(SW_OK, sw.EmptyPubKey ? Bytes{} : PublicKey());
    }
    if (name == "stGenKey") {
      if (!bare()) return Status(SW_WRONG_LENGTH);
      if (sw.Cancel) return Status(SW_CANCELLED);
      if (!MakeKey()) return Status(SW_GENERAL);
      return Status(SW_OK, PublicKey());
    }
    if (name == "stHashInit") {
      if (!bare()) return Status(SW_WRONG_LENGTH);
      FMd.reset(EVP_MD_CTX_new());
      if (!FMd || EVP_DigestInit_ex(FMd.get(), EVP_sha256(), nullptr) != 1) return Status(SW_GENERAL);
      uint8_t sid = 0;
      while (sid == 0 || sid == FSid) RAND_bytes(&sid, 1);
      FSid = sid;
      FSession = true;
      return Status(SW_OK, sw.TwoByteSid ? Bytes{FSid, 0x00} : Bytes{FSid});
    }
    if (name == "stHashUpdate") {
      // Length byte n + 1 (SID and n data bytes, 1 <= n <= 224).
      if (a.size() < 6 || a[4] < 2 || a[4] > 225 || a.size() != 5u + a[4]) return Status(SW_WRONG_LENGTH);
      if (!FSession || a[5] != FSid) return Status(SW_GENERAL);
      if (EVP_DigestUpdate(FMd.get(), a.data() + 6, a.size() - 6) != 1) return Status(SW_GENERAL);
      return Status(SW_OK);
    }
    if (name == "stHashFinal") {
      if (a.size() != 6 || a[4] != 1) return Status(SW_WRONG_LENGTH);
      if (!FSession || a[5] != FSid) return Status(SW_GENERAL);
      FSession = false;
      Bytes hash(EVP_MAX_MD_SIZE);
      unsigned int n = 0;
      if (EVP_DigestFinal_ex(FMd.get(), hash.data(), &n) != 1) return Status(SW_GENERAL);
      hash.resize(n);
      return Status(SW_OK, hash);
    }
    // stSignHash: length byte m, then m hash bytes.
    if (a.size() < 6 || a[4] == 0 || a.size() != 5u + a[4]) return Status(SW_WRONG_LENGTH);
    if (sw.Cancel) return Status(SW_CANCELLED);
    Bytes sig = Sign(Bytes(a.begin() + 5, a.end()));
    if (sig.empty()) return Status(SW_GENERAL);
    if (sw.LongSign) sig.resize(73, 0x00);
    return Status(SW_OK, sig);
  }

  Bytes PublicKey() const {
    Bytes out(128);
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(FKey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(),
                                        &n) != 1)
      return {};
    out.resize(n);
    return out;
  }

  Bytes Sign(const Bytes& hash) const {
    ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(FKey.get(), nullptr));
    size_t n = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &n, hash.data(), hash.size()) != 1)
      return {};
    Bytes sig(n);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, hash.data(), hash.size()) != 1) return {};
    sig.resize(n);
    return sig;
  }

  void LoadOrMakeKey() {
    const std::string file = FDir + "/key.pem";
    if (FILE* f = std::fopen(file.c_str(), "r")) {
      FKey.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
      std::fclose(f);
      if (FKey) return;
      std::fprintf(stderr, "safetouch-sim: %s is unreadable, making a new key\n", file.c_str());
    }
    if (!MakeKey()) {
      std::fprintf(stderr, "safetouch-sim: cannot make a key in %s\n", FDir.c_str());
      std::exit(1);
    }
  }

  // A new P-256 key, written 0600 through a temporary file and a rename.
  bool MakeKey() {
    ossl::PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return false;
    const std::string file = FDir + "/key.pem", tmp = file + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
      ::close(fd);
      return false;
    }
    const bool written = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(tmp.c_str(), file.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    FKey = std::move(key);
    return true;
  }

  void Log(const std::string& line) {
    std::ofstream out(FDir + "/apdu.log", std::ios::app);
    out << line << '\n';
  }

  std::string FDir;
  ossl::PKeyPtr FKey;
  ossl::MdCtxPtr FMd;
  bool FSession = false;
  uint8_t FSid = 0;
};

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool SendMessage(int fd, const Bytes& payload) {
  const uint8_t head[2] = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size() & 0xFF)};
  return SendAll(fd, head, 2) && SendAll(fd, payload.data(), payload.size());
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void MarkReady(const std::string& dir) {
  std::ofstream(dir + "/ready") << "ready\n";
}

// Serves one connection until the reader closes it.
void Serve(int fd, Device& dev, bool& ready) {
  // The card counts as seen once pcscd has powered it and then asked for the ATR twice:
  // the ATR of the power-on, then the next presence poll of the same reader thread,
  // which comes after pcscd has recorded the card.
  int atrsSincePowerOn = -1;
  for (;;) {
    uint8_t head[2];
    if (!RecvAll(fd, head, 2)) return;
    Bytes msg(static_cast<size_t>(head[0] << 8 | head[1]));
    if (!RecvAll(fd, msg.data(), msg.size())) return;
    if (msg.size() == 1) {
      switch (msg[0]) {
        case 0x00:
        case 0x02:
          dev.Reset();
          break;
        case 0x01:
          dev.Reset();
          atrsSincePowerOn = 0;
          break;
        case 0x04:
          if (!SendMessage(fd, kAtr)) return;
          if (atrsSincePowerOn >= 0 && ++atrsSincePowerOn == 2 && !ready) {
            MarkReady(dev.Dir());
            ready = true;
          }
          break;
        default:
          std::fprintf(stderr, "safetouch-sim: unknown control %02X\n", msg[0]);
      }
      continue;
    }
    if (!SendMessage(fd, dev.Process(msg))) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  long port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--port") port = std::strtol(argv[i + 1], nullptr, 10);
    else if (opt == "--dir") dir = argv[i + 1];
  }
  if (dir.empty() || port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s --port <port> --dir <folder>\n", argv[0]);
    return 2;
  }
  ::umask(077);
  Device dev(dir);
  bool ready = false;
  for (;;) {
    const int fd = Connect(static_cast<uint16_t>(port));
    if (fd < 0) {
      // The reader is not listening yet (or has gone to restart): try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    Serve(fd, dev, ready);
    ::close(fd);
    dev.Reset();
  }
}

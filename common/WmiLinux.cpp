// The Linux back end of the WMI layer: the classes the program asks about, answered
// from DMI, /proc, /sys, the machine ID and the network interfaces.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/TextBasics.h"

#include "common/WmiInfo.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

// Lowercases ASCII letters only; used so namespace and class names compare without regard to case.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The whole file, or false when it cannot be read (DMI serials are root-only).
bool ReadFile(const std::string& path, std::string& text) {
  // Opens in binary mode so the bytes come back unchanged. A read error after opening also counts
  // as failure, and text is then left untouched.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  text = s.str();
  return true;
}

// An unreadable file and an empty one both give an empty string, which callers treat as an absent
// value.
std::string ReadTrimmed(const std::string& path) {
  std::string text;
  return ReadFile(path, text) ? platform::Trim(text, " \t\r\n") : std::string();
}

TWmiProperty Prop(const char* name, int32_t type, TWmiVariant value) { return TWmiProperty{name, type, std::move(value)}; }

TWmiVariant TextOrNull(const std::string& s, bool present) {
  return present ? TWmiVariant::FromText(s) : TWmiVariant();
}

// Cache size text of sysfs ("256K", "8M") in kilobytes.
int64_t CacheKilobytes(const std::string& text) {
  // Reads the leading digits and multiplies by 1024 only for an M suffix. "8M" gives 8192, "256K"
  // gives 256, and text without leading digits gives 0.
  int64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  if (i < text.size() && (text[i] == 'M' || text[i] == 'm')) value *= 1024;
  return value;
}

class TLinuxWmiBackEnd : public TWmiBackEnd {
 public:
  explicit TLinuxWmiBackEnd(TLinuxWmiSources sources) : FSrc(std::move(sources)) {}

  // Each class maps to a builder that reads the sources again on every call, so results show the
  // system as it is at query time.
  std::vector<TWmiObject> Instances(const std::string& Namespace, const std::string& ClassName) override {
    // Security Center and every namespace but CIMV2 have no counterpart here.
    if (Lower(Namespace) != "root\\cimv2") throw EWmiError("Invalid namespace");
    const std::string cls = Lower(ClassName);
    if (cls == "win32_processor") return Processors();
    if (cls == "win32_bios") return {Bios()};
    if (cls == "win32_baseboard") return {BaseBoard()};
    if (cls == "win32_diskdrive") return Disks();
    if (cls == "win32_networkadapterconfiguration") return Adapters();
    throw EWmiError("Invalid class");
  }

  // Not Windows: reported as a workstation of the current version.
  TWmiOsVersion OsVersion() override { return TWmiOsVersion{}; }

 private:
  TLinuxWmiSources FSrc;

  // One object per physical package, named from /proc/cpuinfo, with the package's L2
  // cache in kilobytes (the sum over its distinct L2 caches).
  std::vector<TWmiObject> Processors() {
    std::string cpuinfo;
    // A missing cpuinfo leaves the text empty. That ends as one package "0" with an empty name and
    // a caption built from uname.
    ReadFile(FSrc.ProcDir + "/cpuinfo", cpuinfo);
    // Blank lines separate per-processor blocks, and runs of blank lines create no empty blocks.
    // Within a block, emplace keeps the first value of a repeated key.
    std::vector<std::map<std::string, std::string>> blocks(1);
    std::istringstream lines(cpuinfo);
    for (std::string line; std::getline(lines, line);) {
      if (platform::Trim(line, " \t\r\n").empty()) {
        if (!blocks.back().empty()) blocks.emplace_back();
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      blocks.back().emplace(platform::Trim(line.substr(0, colon), " \t\r\n"), platform::Trim(line.substr(colon + 1), " \t\r\n"));
    }
    if (blocks.back().empty()) blocks.pop_back();

    // Each package takes the first block carrying its physical id. Blocks without one count as
    // package "0", so a machine reporting no ids yields a single processor.
    std::vector<std::string> packages;  // in order of first appearance
    std::map<std::string, const std::map<std::string, std::string>*> first;
    for (const auto& b : blocks) {
      auto it = b.find("physical id");
      std::string id = it != b.end() ? it->second : "0";
      if (first.emplace(id, &b).second) packages.push_back(id);
    }
    if (packages.empty()) {
      packages.push_back("0");
      first["0"] = nullptr;
    }
    const std::map<std::string, int64_t> l2 = L2CacheByPackage();
    std::vector<TWmiObject> result;
    for (size_t i = 0; i < packages.size(); ++i) {
      const auto* b = first[packages[i]];
      auto get = [&](const char* key) {
        if (b == nullptr) return std::string();
        auto it = b->find(key);
        return it != b->end() ? it->second : std::string();
      };
      std::string name = get("model name");
      // Falls back to the "Processor" key when "model name" is absent or empty.
      if (name.empty()) name = get("Processor");
      TWmiObject o;
      // Device IDs number the packages in order of first appearance: CPU0, CPU1, and so on.
      o.Properties.push_back(Prop("DeviceID", CIM_STRING, TWmiVariant::FromText("CPU" + std::to_string(i))));
      o.Properties.push_back(Prop("Name", CIM_STRING, TWmiVariant::FromText(name)));
      o.Properties.push_back(Prop("Caption", CIM_STRING, TWmiVariant::FromText(Caption(get("vendor_id"), get("cpu family"),
                                                                                       get("model"), get("stepping")))));
      auto cache = l2.find(packages[i]);
      // A package with no level-2 cache found under /sys gets a null L2CacheSize, which
      // CimValueToText prints as "NULL".
      o.Properties.push_back(Prop("L2CacheSize", CIM_UINT32,
                                  cache != l2.end() ? TWmiVariant::FromInteger(cache->second) : TWmiVariant()));
      result.push_back(std::move(o));
    }
    return result;
  }

  // "Intel64 Family 6 Model 158 Stepping 10" as Windows writes it; the machine name
  // where the processor reports no family.
  static std::string Caption(const std::string& vendor, const std::string& family, const std::string& model,
                             const std::string& stepping) {
    std::string arch;
    // Any other vendor takes the machine field of uname; it stays empty if uname fails.
    if (vendor == "GenuineIntel") arch = "Intel64";
    else if (vendor == "AuthenticAMD") arch = "AMD64";
    else {
      utsname u{};
      if (uname(&u) == 0) arch = u.machine;
    }
    if (family.empty()) return arch;
    return arch + " Family " + family + " Model " + model + " Stepping " + stepping;
  }

  // A shared cache is listed under each CPU that uses it. Keying the seen set by shared_cpu_list
  // counts each distinct cache once per package. Example: two cores sharing a 1024K L2 both list
  // "0-1", so the package gets 1024, not 2048. A missing cpu directory gives an empty map through
  // the error_code overload.
  std::map<std::string, int64_t> L2CacheByPackage() {
    std::map<std::string, std::set<std::string>> seen;
    std::map<std::string, int64_t> sizes;
    std::error_code ec;
    const fs::path cpus = FSrc.SysDir + "/devices/system/cpu";
    for (const auto& cpu : fs::directory_iterator(cpus, ec)) {
      const std::string name = cpu.path().filename().string();
      // Accepts only "cpu" followed by one or more digits, skipping other entries in that
      // directory such as cpufreq.
      if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
          !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      std::string package = ReadTrimmed(cpu.path() / "topology/physical_package_id");
      // A missing id or -1 folds into package "0", matching how Processors treats blocks without a
      // physical id.
      if (package.empty() || package == "-1") package = "0";
      std::error_code ec2;
      for (const auto& index : fs::directory_iterator(cpu.path() / "cache", ec2)) {
        if (ReadTrimmed(index.path() / "level") != "2") continue;
        std::string shared = ReadTrimmed(index.path() / "shared_cpu_list");
        // Without a shared list the cache counts as private to this CPU.
        if (shared.empty()) shared = name;
        if (seen[package].insert(shared).second) sizes[package] += CacheKilobytes(ReadTrimmed(index.path() / "size"));
      }
    }
    return sizes;
  }

  // The machine's serial number; where DMI is unreadable (it is root-only) the
  // installation's machine ID stands in, so the value stays stable for one computer.
  TWmiObject Bios() {
    std::string serial = ReadTrimmed(FSrc.DmiDir + "/product_serial");
    // Tries the machine ID files in order until one gives text. If none does, the serial is an
    // empty text rather than null.
    for (size_t i = 0; serial.empty() && i < FSrc.MachineIdFiles.size(); ++i) serial = ReadTrimmed(FSrc.MachineIdFiles[i]);
    TWmiObject o;
    o.Properties.push_back(Prop("SerialNumber", CIM_STRING, TWmiVariant::FromText(serial)));
    return o;
  }

  TWmiObject BaseBoard() {
    TWmiObject o;
    // An unreadable board serial gives an empty text, not null.
    o.Properties.push_back(Prop("SerialNumber", CIM_STRING, TWmiVariant::FromText(ReadTrimmed(FSrc.DmiDir + "/board_serial"))));
    return o;
  }

  // Block devices backed by a device, without optical and floppy drives, by name.
  std::vector<TWmiObject> Disks() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& dev : fs::directory_iterator(FSrc.SysDir + "/block", ec)) {
      const std::string name = dev.path().filename().string();
      // Names starting with sr or fd are skipped. The next test drops entries that have no device
      // link under their sysfs folder.
      if (name.rfind("sr", 0) == 0 || name.rfind("fd", 0) == 0) continue;
      std::error_code ec2;
      if (!fs::exists(dev.path() / "device", ec2)) continue;
      names.push_back(name);
    }
    // Sorting by name keeps the result independent of directory order. GetDiskModel only gets a
    // model when exactly one disk remains.
    std::sort(names.begin(), names.end());
    std::vector<TWmiObject> result;
    for (const std::string& name : names) {
      TWmiObject o;
      o.Properties.push_back(Prop("DeviceID", CIM_STRING, TWmiVariant::FromText("/dev/" + name)));
      o.Properties.push_back(
          Prop("Model", CIM_STRING, TWmiVariant::FromText(ReadTrimmed(FSrc.SysDir + "/block/" + name + "/device/model"))));
      result.push_back(std::move(o));
    }
    return result;
  }

  // One configuration per network interface except loopback: its IPv4 addresses, then
  // its IPv6 addresses, and its hardware address as "00:1A:2B:3C:4D:5E".
  std::vector<TWmiObject> Adapters() {
    struct TAdapter {
      std::string Name, Mac;
      std::vector<std::string> V4, V6;
    };
    std::vector<TAdapter> adapters;
    // ReadNetworkInterfaces off gives no adapters at all, without calling getifaddrs.
    if (!FSrc.ReadNetworkInterfaces) return {};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) throw EWmiError("Generic failure");
    // getifaddrs lists one entry per address, so entries with the same name are merged into one
    // adapter. Adapters keep the order of their first entry.
    auto find = [&](const char* name) -> TAdapter& {
      for (TAdapter& a : adapters)
        if (a.Name == name) return a;
      adapters.push_back(TAdapter{name, {}, {}, {}});
      return adapters.back();
    };
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // Loopback interfaces and entries without an address are skipped.
      if (i->ifa_name == nullptr || (i->ifa_flags & IFF_LOOPBACK) || i->ifa_addr == nullptr) continue;
      TAdapter& a = find(i->ifa_name);
      char buf[INET6_ADDRSTRLEN] = {};
      switch (i->ifa_addr->sa_family) {
        case AF_INET:
          if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf))
            a.V4.push_back(buf);
          break;
        case AF_INET6:
          if (inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf))
            a.V6.push_back(buf);
          break;
        case AF_PACKET: {
          const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
          // Only 6-byte hardware addresses count. An all-zero address is treated as absent, which
          // leaves MACAddress null for that interface.
          if (ll->sll_halen != 6) break;
          bool allZero = std::all_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char c) { return c == 0; });
          if (allZero) break;
          // Holds 17 characters plus the terminator, for six two-digit groups and five colons.
          char mac[18];
          std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", ll->sll_addr[0], ll->sll_addr[1],
                        ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
          a.Mac = mac;
          break;
        }
        default:
          break;
      }
    }
    freeifaddrs(list);
    std::vector<TWmiObject> result;
    for (const TAdapter& a : adapters) {
      std::vector<TWmiVariant> ips;
      for (const std::string& ip : a.V4) ips.push_back(TWmiVariant::FromText(ip));
      for (const std::string& ip : a.V6) ips.push_back(TWmiVariant::FromText(ip));
      // An interface is IP-enabled when it has any IPv4 or IPv6 address. Otherwise IPAddress is
      // null and reads "<null>" in WmiQuery.
      const bool enabled = !ips.empty();
      TWmiObject o;
      o.Properties.push_back(Prop("Description", CIM_STRING, TWmiVariant::FromText(a.Name)));
      o.Properties.push_back(Prop("IPEnabled", CIM_BOOLEAN, TWmiVariant::FromBoolean(enabled)));
      o.Properties.push_back(Prop("IPAddress", CIM_STRING, enabled ? TWmiVariant::FromArray(std::move(ips)) : TWmiVariant()));
      o.Properties.push_back(Prop("MACAddress", CIM_STRING, TextOrNull(a.Mac, !a.Mac.empty())));
      result.push_back(std::move(o));
    }
    return result;
  }
};

}  // namespace

std::shared_ptr<TWmiBackEnd> CreateLinuxWmiBackEnd(const TLinuxWmiSources& Sources) {
  // The sources are copied into the back end, so later changes to the caller's struct have no
  // effect on it.
  return std::make_shared<TLinuxWmiBackEnd>(Sources);
}

}  // namespace korvel

// System information through the WMI layer: a fake back end, the Linux back end over a
// fake /sys and /proc tree, and the real Linux back end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/WinSec.h"
#include "common/WmiInfo.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Puts a back end in place for one test and restores the previous one.
class BackEndScope {
 public:
  explicit BackEndScope(std::shared_ptr<TWmiBackEnd> b) : FPrevious(SetWmiBackEnd(std::move(b))) {}
  ~BackEndScope() { SetWmiBackEnd(FPrevious); }

 private:
  std::shared_ptr<TWmiBackEnd> FPrevious;
};

TWmiObject Obj(std::vector<TWmiProperty> props) { return TWmiObject{std::move(props)}; }
TWmiVariant T(const std::string& s) { return TWmiVariant::FromText(s); }
TWmiVariant Arr(std::vector<TWmiVariant> v) { return TWmiVariant::FromArray(std::move(v)); }

const char* const kCimV2 = "root\\CIMV2";

std::shared_ptr<TWmiStaticBackEnd> Computer() {
  auto b = std::make_shared<TWmiStaticBackEnd>();
  b->AddObject(kCimV2, "Win32_Processor",
               Obj({{"Name", CIM_STRING, T("Intel(R) Core(TM) i5")}, {"Caption", CIM_STRING, T("Intel64 Family 6")},
                    {"L2CacheSize", CIM_UINT32, TWmiVariant::FromInteger(1536)}}));
  b->AddObject(kCimV2, "Win32_BIOS", Obj({{"SerialNumber", CIM_STRING, T("BIOS-1")}}));
  b->AddObject(kCimV2, "Win32_BaseBoard", Obj({{"SerialNumber", CIM_STRING, TWmiVariant()}}));
  b->AddObject(kCimV2, "Win32_DiskDrive", Obj({{"Model", CIM_STRING, T("Disk A")}}));
  b->AddObject(kCimV2, "Win32_DiskDrive", Obj({{"Model", CIM_STRING, T("Disk B")}}));
  auto adapter = [](bool enabled, TWmiVariant ips, TWmiVariant mac) {
    return Obj({{"IPEnabled", CIM_BOOLEAN, TWmiVariant::FromBoolean(enabled)},
                {"IPAddress", CIM_STRING, std::move(ips)},
                {"MACAddress", CIM_STRING, std::move(mac)}});
  };
  b->AddObject(kCimV2, "Win32_NetworkAdapterConfiguration",
               adapter(true, Arr({T("10.0.0.5"), T("fe80::1")}), T("00:1A:2B:3C:4D:5E")));
  b->AddObject(kCimV2, "Win32_NetworkAdapterConfiguration", adapter(false, TWmiVariant(), T("00:00:00:00:00:01")));
  b->AddObject(kCimV2, "Win32_NetworkAdapterConfiguration",
               adapter(true, Arr({T("192.168.1.2"), T("192.168.1.3"), T("fe80::2")}), TWmiVariant()));
  b->AddObject(kCimV2, "Win32_NetworkAdapterConfiguration", adapter(true, Arr({T("fe80::3")}), T("AA:BB:CC:DD:EE:FF")));
  return b;
}

TEST(WmiInfo, NetworkAdapterListsByKind) {
  BackEndScope scope(Computer());
  struct Case {
    int32_t kind;
    std::vector<std::string> lines;
  } cases[] = {
      // The adapter without a MAC address reads "<null>" and is dropped; the IPv6-only
      // adapter keeps an empty IP address text.
      {0, {"10.0.0.5=00:1A:2B:3C:4D:5E", "=AA:BB:CC:DD:EE:FF"}},
      {1, {"10.0.0.5", "[192.168.1.2,192.168.1.3]", ""}},
      {2, {"00:1A:2B:3C:4D:5E", "AA:BB:CC:DD:EE:FF"}},
      {3, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list = {"stale"};
    ListNetworkAdapters(list, c.kind, "=");
    EXPECT_EQ(list, c.lines) << "kind " << c.kind;
  }
}

TEST(WmiInfo, HardwareIdentifiersFromFakeBackEnd) {
  BackEndScope scope(Computer());
  EXPECT_EQ(GetProcessorInfo(), "Intel(R) Core(TM) i5Intel64 Family 61536");
  EXPECT_EQ(GetBiosSerial(), "BIOS-1");
  EXPECT_EQ(GetBaseBoardSerial(), "NULL");
  EXPECT_EQ(GetDiskModel(), "");  // two disks: ambiguous
  EXPECT_EQ(GetMacAddressesText(), "00:1A:2B:3C:4D:5E\r\nAA:BB:CC:DD:EE:FF");

  struct Case {
    const char* query;
    const char* property;
    int32_t count;
    const char* text;
  } cases[] = {{"SELECT Model FROM Win32_DiskDrive", "Model", 2, ""},
               {"SELECT SerialNumber FROM Win32_Bios", "serialnumber", 1, "BIOS-1"},
               {"SELECT Model FROM Win32_DiskDrive WHERE Model='Disk B'", "Model", 1, "Disk B"},
               {"select Model from Win32_DiskDrive where Model=\"none\"", "Model", 0, ""},
               {"SELECT * FROM Win32_Processor", "L2CacheSize", 1, "1536"},
               {"SELECT Name FROM Win32_Processor", "Caption", -1, ""},
               {"SELECT Nope FROM Win32_Processor", "Nope", -1, ""},
               {"SELECT Name FROM Win32_Unknown", "Name", -1, ""},
               {"not a query", "Name", -1, ""}};
  for (const Case& c : cases) {
    std::string text = "stale";
    EXPECT_EQ(WmiGetValue(c.query, c.property, text), c.count) << c.query;
    EXPECT_EQ(text, c.text) << c.query;
  }

  auto rows = WmiQuery("Win32_NetworkAdapterConfiguration", {"IPAddress", "MACAddress"}, FormatIPv4Array,
                       "where IPEnabled=True");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"IPAddress=10.0.0.5", "MACAddress=00:1A:2B:3C:4D:5E"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"IPAddress=[192.168.1.2,192.168.1.3]", "MACAddress=<null>"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"IPAddress=", "MACAddress=AA:BB:CC:DD:EE:FF"}));
  auto plain = WmiQuery("Win32_NetworkAdapterConfiguration", {"IPAddress"});
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[0][0], "IPAddress=[10.0.0.5,fe80::1]");
  EXPECT_EQ(plain[1][0], "IPAddress=<null>");
  EXPECT_THROW(WmiQuery("Win32_Nothing", {"A"}), EWmiError);
}

TEST(WmiInfo, ValueTexts) {
  struct Case {
    int32_t type;
    TWmiVariant value;
    const char* text;
  } cases[] = {
      {CIM_STRING, TWmiVariant(), "NULL"},
      {CIM_BOOLEAN, TWmiVariant::FromBoolean(true), "True"},
      {CIM_BOOLEAN, TWmiVariant::FromBoolean(false), "False"},
      {CIM_SINT32, Arr({TWmiVariant::FromInteger(1), TWmiVariant::FromInteger(2), TWmiVariant::FromInteger(3)}), "1|2|3"},
      {CIM_UINT32, TWmiVariant::FromInteger(4294967295LL), "-1"},
      {CIM_SINT64, TWmiVariant::FromInteger(-12), "-12"},
      {CIM_UINT8, TWmiVariant::FromInteger(200), "200"},
      {CIM_REAL64, TWmiVariant::FromReal(2.5), "2.5"},
      {CIM_STRING, Arr({T("a"), T("b")}), "a|b"},
      {CIM_UINT64, T("18446744073709551615"), "18446744073709551615"},
      {CIM_CHAR16, TWmiVariant::FromInteger(65), "<16-bit character>"},
      {CIM_OBJECT, T("x"), "<CIM Object>"},
      {CIM_DATETIME, T("20240101120000.000000+000"), "20240101120000.000000+000"},
      {CIM_REFERENCE, T("Win32_Bios.Name=\"x\""), "Win32_Bios.Name=\"x\""},
      {77, T("x"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CimValueToText(TWmiProperty{"P", c.type, c.value}), c.text) << c.type;

  EXPECT_EQ(ArrayToText(Arr({T("a"), TWmiVariant(), Arr({T("b")})})), "[a,<null>,[b]]");
  EXPECT_EQ(ArrayToText(Arr({})), "[]");
  struct Ip {
    TWmiVariant value;
    const char* text;
  } ips[] = {{Arr({T("10.1.1.1")}), "10.1.1.1"},
             {Arr({T("10.1.1.1"), T("fe80::1"), T("10.1.1.2")}), "[10.1.1.1,10.1.1.2]"},
             {Arr({TWmiVariant(), Arr({T("1.2.3.4")}), T("::1")}), ""},
             {Arr({}), ""}};
  for (const Ip& ip : ips) EXPECT_EQ(FormatIPv4Array(ip.value), ip.text);
}

TEST(WmiInfo, SecurityCenterProducts) {
  auto b = std::make_shared<TWmiStaticBackEnd>();
  b->AddObject("root\\SecurityCenter2", "AntiVirusProduct",
               Obj({{"displayName", CIM_STRING, T("Defender")},
                    {"instanceGuid", CIM_STRING, T("{D68DDC3A}")},
                    {"pathToSignedProductExe", CIM_STRING, T("windowsdefender://")},
                    {"pathToSignedReportingExe", CIM_STRING, TWmiVariant()},
                    {"productState", CIM_UINT32, TWmiVariant::FromInteger(397568)},
                    {"timestamp", CIM_STRING, T("ignored")}}));
  b->AddNamespace("root\\SecurityCenter");
  BackEndScope scope(b);
  std::vector<std::string> list = {"old"};
  GetSecurityCenterProducts(TSecurityCenterProduct::AntiVirusProduct, list);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], "displayName                    Defender");
  EXPECT_EQ(list[3], "pathToSignedReportingExe       ");
  EXPECT_EQ(list[4], "productState                   397568");
  for (const std::string& line : list) EXPECT_NE(line[30], 'x');
  // No firewall class in this namespace: WMI's failure passes on.
  EXPECT_THROW(GetSecurityCenterProducts(TSecurityCenterProduct::FirewallProduct, list), EWmiError);
  EXPECT_TRUE(list.empty());

  // Before version 6: the old namespace, and no anti-spyware class at all.
  b->SetOsVersion(TWmiOsVersion{5, 1, 3, 0, 1});
  GetSecurityCenterProducts(TSecurityCenterProduct::AntiSpywareProduct, list);
  EXPECT_TRUE(list.empty());
  b->AddObject("root\\SecurityCenter", "FirewallProduct",
               Obj({{"companyName", CIM_STRING, T("ACME")}, {"displayName", CIM_STRING, T("Wall")},
                    {"enabled", CIM_BOOLEAN, TWmiVariant::FromBoolean(true)}, {"enableUIMd5Hash", CIM_STRING, T("")},
                    {"enableUIParameters", CIM_STRING, T("")}, {"instanceGuid", CIM_STRING, T("{1}")},
                    {"pathToEnableUI", CIM_STRING, T("")}, {"versionNumber", CIM_STRING, T("1.0")}}));
  GetSecurityCenterProducts(TSecurityCenterProduct::FirewallProduct, list);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[2], "enabled                        True");

  // Servers (not domain controllers) are refused.
  b->SetOsVersion(TWmiOsVersion{6, 3, 0, 0, 3});
  EXPECT_TRUE(IsWindowsServer());
  try {
    GetSecurityCenterProducts(TSecurityCenterProduct::AntiVirusProduct, list);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Server platform not supported.");
  }
  b->SetOsVersion(TWmiOsVersion{6, 3, 0, 0, 2});
  EXPECT_FALSE(IsWindowsServer());
}

class FakeTree {
 public:
  FakeTree() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-wmi-XXXXXX").string();
    FRoot = mkdtemp(tmpl.data());
  }
  ~FakeTree() { fs::remove_all(FRoot); }
  void Write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(FRoot) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  TLinuxWmiSources Sources() const {
    TLinuxWmiSources s;
    s.DmiDir = FRoot + "/dmi";
    s.SysDir = FRoot + "/sys";
    s.ProcDir = FRoot + "/proc";
    s.MachineIdFiles = {FRoot + "/etc/machine-id"};
    s.ReadNetworkInterfaces = false;
    return s;
  }

 private:
  std::string FRoot;
};

TEST(WmiInfo, LinuxBackEndReadsSysAndProc) {
  FakeTree tree;
  tree.Write("proc/cpuinfo",
             "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n"
             "model name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\nstepping\t: 10\nphysical id\t: 0\n\n"
             "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n"
             "model name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\nstepping\t: 10\nphysical id\t: 0\n\n");
  for (int cpu = 0; cpu < 2; ++cpu) {
    std::string base = "sys/devices/system/cpu/cpu" + std::to_string(cpu);
    tree.Write(base + "/topology/physical_package_id", "0\n");
    tree.Write(base + "/cache/index0/level", "1\n");
    tree.Write(base + "/cache/index0/size", "32K\n");
    tree.Write(base + "/cache/index2/level", "2\n");
    tree.Write(base + "/cache/index2/size", "256K\n");
    tree.Write(base + "/cache/index2/shared_cpu_list", std::to_string(cpu) + "\n");
    tree.Write(base + "/cache/index3/level", "3\n");
    tree.Write(base + "/cache/index3/size", "12M\n");
  }
  tree.Write("sys/block/sda/device/model", "Samsung SSD 860 \n");
  tree.Write("sys/block/nvme0n1/device/model", "WDC PC SN730\n");
  tree.Write("sys/block/sr0/device/model", "DVD\n");
  tree.Write("sys/block/loop0/size", "0\n");
  tree.Write("dmi/board_serial", "BOARD-9\n");
  tree.Write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");

  BackEndScope scope(CreateLinuxWmiBackEnd(tree.Sources()));
  EXPECT_EQ(GetProcessorInfo(), "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHzIntel64 Family 6 Model 158 Stepping 10512");
  EXPECT_EQ(GetBaseBoardSerial(), "BOARD-9");
  // DMI serial unreadable or absent: the machine ID stands in.
  EXPECT_EQ(GetBiosSerial(), "0123456789abcdef0123456789abcdef");
  tree.Write("dmi/product_serial", "SER-42\n");
  EXPECT_EQ(GetBiosSerial(), "SER-42");
  auto disks = WmiExecQuery(kCimV2, "SELECT Model FROM Win32_DiskDrive");
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].Properties[0].Value.Text, "WDC PC SN730");
  EXPECT_EQ(disks[1].Properties[0].Value.Text, "Samsung SSD 860");
  EXPECT_EQ(GetDiskModel(), "");

  // A second package makes the processor query ambiguous.
  tree.Write("proc/cpuinfo", "model name\t: A\nphysical id\t: 0\n\nmodel name\t: A\nphysical id\t: 1\n");
  std::string text;
  EXPECT_EQ(WmiGetValue("SELECT Name FROM Win32_Processor", "Name", text), 2);

  // What has no Linux source answers as an unavailable service.
  std::vector<std::string> list;
  try {
    GetSecurityCenterProducts(TSecurityCenterProduct::AntiVirusProduct, list);
    ADD_FAILURE();
  } catch (const EWmiError& e) {
    EXPECT_STREQ(e.what(), "Invalid namespace");
  }
  EXPECT_FALSE(IsWindowsServer());
}

TEST(WmiInfo, RealLinuxBackEndAnswers) {
  BackEndScope scope(CreateLinuxWmiBackEnd());
  std::string text;
  EXPECT_GE(WmiGetValue("SELECT Name FROM Win32_Processor", "Name", text), 1);
  EXPECT_EQ(WmiGetValue("SELECT SerialNumber FROM Win32_Bios", "SerialNumber", text), 1);
  EXPECT_EQ(WmiGetValue("SELECT SerialNumber FROM Win32_BaseBoard", "SerialNumber", text), 1);
  EXPECT_GE(WmiGetValue("SELECT Model FROM Win32_DiskDrive", "Model", text), 0);
  GetProcessorInfo();
  GetDiskModel();
  const std::string macs = GetMacAddressesText();
  const std::regex mac("([0-9A-F]{2}:){5}[0-9A-F]{2}");
  size_t start = 0;
  while (!macs.empty() && start <= macs.size()) {
    size_t end = macs.find("\r\n", start);
    std::string line = macs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_TRUE(std::regex_match(line, mac)) << line;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  for (const auto& row : WmiQuery("Win32_NetworkAdapterConfiguration", {"Description", "IPAddress"}, FormatIPv4Array)) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_NE(row[0], "Description=lo");
  }
  std::vector<std::string> list;
  EXPECT_THROW(GetSecurityCenterProducts(TSecurityCenterProduct::FirewallProduct, list), EWmiError);
}

}  // namespace
}  // namespace korvel

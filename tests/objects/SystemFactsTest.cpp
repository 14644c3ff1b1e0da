// Facts about the computer from the tools object: on an in-memory WMI back end with known
// hardware, adapters and security products, and the anti-fraud report unsealed with the
// test key pair and read element by element; once more on this machine's own back end.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>

#include <pugixml.hpp>
#include <unistd.h>

#include "ToolsTestUtil.h"
#include "common/Qn_MimeCode.h"
#include "common/Qn_SysTools.h"
#include "common/Qn_XMLTools.h"
#include "common/WmiInfo.h"

namespace korvel::test {
namespace {

// Builds a WMI property that is string-typed unless a CIM type is given.
TWmiProperty Prop(const std::string& Name, TWmiVariant Value, int32_t Type = CIM_STRING) {
  return TWmiProperty{Name, Type, std::move(Value)};
}
TWmiVariant T(const std::string& Text) { return TWmiVariant::FromText(Text); }

// Fills an in-memory back end with one processor, BIOS, board and disk, and three adapter
// configurations, of which only the second is not IP-enabled. When asked, it also adds one
// antivirus and one firewall product; the antivirus display name contains XML special characters
// so that escaping can be checked.
std::shared_ptr<TWmiStaticBackEnd> FakeComputer(bool WithSecurityCenter) {
  auto b = std::make_shared<TWmiStaticBackEnd>();
  const std::string cim = "root\\CIMV2";
  b->AddObject(cim, "Win32_Processor",
               {{Prop("Name", T("Test CPU")), Prop("Caption", T("Family 6")),
                 Prop("L2CacheSize", TWmiVariant::FromInteger(512), CIM_UINT32)}});
  b->AddObject(cim, "Win32_Bios", {{Prop("SerialNumber", T("BIOS-1"))}});
  b->AddObject(cim, "Win32_BaseBoard", {{Prop("SerialNumber", T("BOARD-2"))}});
  b->AddObject(cim, "Win32_DiskDrive", {{Prop("Model", T("DISK-3"))}});
  const auto adapter = [](const std::string& ip, const std::string& mac, bool enabled) {
    return TWmiObject{{Prop("IPAddress", TWmiVariant::FromArray({T(ip)})), Prop("MACAddress", T(mac)),
                       Prop("IPEnabled", TWmiVariant::FromBoolean(enabled), CIM_BOOLEAN)}};
  };
  b->AddObject(cim, "Win32_NetworkAdapterConfiguration", adapter("10.0.0.5", "AA:BB:CC:00:00:01", true));
  // The disabled adapter must not appear in any answer checked below.
  b->AddObject(cim, "Win32_NetworkAdapterConfiguration", adapter("10.0.0.9", "AA:BB:CC:00:00:02", false));
  b->AddObject(cim, "Win32_NetworkAdapterConfiguration", adapter("192.168.1.7", "AA:BB:CC:00:00:03", true));
  if (WithSecurityCenter) {
    b->AddObject("root\\SecurityCenter2", "AntiVirusProduct",
                 {{Prop("displayName", T("Guard <AV> & Co")), Prop("instanceGuid", T("{G}")),
                   Prop("pathToSignedProductExe", T("av.exe")), Prop("pathToSignedReportingExe", T("rep.exe")),
                   Prop("productState", TWmiVariant::FromInteger(266240), CIM_UINT32)}});
    b->AddObject("root\\SecurityCenter2", "FirewallProduct",
                 {{Prop("displayName", T("Wall")), Prop("instanceGuid", T("{F}")),
                   Prop("pathToSignedProductExe", T("fw.exe")), Prop("pathToSignedReportingExe", T("fwr.exe")),
                   Prop("productState", TWmiVariant::FromInteger(1), CIM_UINT32)}});
  }
  return b;
}

// Puts the fake computer in place for one test.
struct TFakeComputer {
  // The back end that was in place before; it is restored on destruction so later tests see it
  // again.
  std::shared_ptr<TWmiBackEnd> Previous;
  // SetWmiBackEnd returns the back end it replaces, which is kept here.
  explicit TFakeComputer(bool WithSecurityCenter = true) : Previous(SetWmiBackEnd(FakeComputer(WithSecurityCenter))) {}
  ~TFakeComputer() { SetWmiBackEnd(Previous); }
};

// Returns the MD5 digest as 32 lowercase hex characters. The system-ID test XORs two such hex
// texts character by character, not the raw digests.
std::string Md5(const std::string& Data) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(Data.data(), Data.size(), d, &n, EVP_md5(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 32);
}

// Unseals with the test key, checks the clear salt, the marker and the salt repeated inside, and
// returns only the text after the salt. A Plain shorter than the salt yields an empty string
// instead of letting substr throw.
std::string Unsealed(const std::string& Sealed, const std::string& Salt) {
  const TUnsealed u = Unseal(Sealed, Salt.size(), TestKeyPair());
  EXPECT_TRUE(u.Ok) << u.Error;
  EXPECT_EQ(u.Salt, Salt);
  EXPECT_EQ(u.Marker, 1);
  EXPECT_EQ(u.Plain.substr(0, Salt.size()), Salt);
  return u.Plain.size() >= Salt.size() ? u.Plain.substr(Salt.size()) : std::string();
}

// Each property name is padded with spaces to a fixed column and each line ends in CRLF.
const std::string kAntivirusLines =
    "displayName                    Guard <AV> & Co\r\n"
    "instanceGuid                   {G}\r\n"
    "pathToSignedProductExe         av.exe\r\n"
    "pathToSignedReportingExe       rep.exe\r\n"
    "productState                   266240\r\n";

// A salt set on the object seals only the next non-empty answer and is then used up. Calls that
// take a salt argument use that argument and leave the object's salt alone.
TEST(SystemFacts, SealedAnswersOnAKnownComputer) {
  TFakeComputer computer;
  TLiveTools live;
  const std::string salt = "page-salt";
  struct TCase {
    const char* Method;
    TVariantArgs Args;
    bool SetSalt;     // the object's salt is written first
    std::string Plain;  // the text before sealing; empty: the answer is empty and unsealed
  };
  // Across these cases, mode 0 lists ip=mac pairs, mode 1 lists the addresses, and mode 2 lists
  // the MACs, each over the IP-enabled adapters and joined by ';'. Mode 5 answers empty.
  const TCase cases[] = {
      {"LocalIPMACList", {0}, true, "10.0.0.5=AA:BB:CC:00:00:01;192.168.1.7=AA:BB:CC:00:00:03"},
      {"LocalIPMACList", {1}, true, "10.0.0.5;192.168.1.7"},
      {"LocalIPMACList", {2}, false, "AA:BB:CC:00:00:01;AA:BB:CC:00:00:03"},
      {"LocalIPMACList", {5}, true, ""},
      {"AntivirusInfo", {}, true, kAntivirusLines},
      {"FirewallInfo", {}, false,
       "displayName                    Wall\r\ninstanceGuid                   {F}\r\n"
       "pathToSignedProductExe         fw.exe\r\npathToSignedReportingExe       fwr.exe\r\n"
       "productState                   1\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + (c.Args.empty() ? "" : " " + c.Args[0].ToText()));
    // Cases without SetSalt rely on the previous case's salt having been used up, so they expect
    // an empty salt.
    if (c.SetSalt) live.Set("Salt", EncodeMimeValue(salt));
    const std::string answer = live.Call(c.Method, c.Args);
    EXPECT_EQ(live.LastError(), "");
    if (c.Plain.empty()) {
      EXPECT_EQ(answer, "");
      // The salt stays for the next result.
      EXPECT_EQ(Unsealed(live.Call("LocalIPMACList", {1}), salt), "10.0.0.5;192.168.1.7");
      continue;
    }
    EXPECT_EQ(Unsealed(answer, c.SetSalt ? salt : ""), c.Plain);
  }
  // One salt serves one result.
  live.Set("Salt", EncodeMimeValue(salt));
  EXPECT_EQ(Unsealed(live.Call("AntivirusInfo"), salt), kAntivirusLines);
  EXPECT_EQ(Unsealed(live.Call("AntivirusInfo"), ""), kAntivirusLines);

  // Sealed with the given salt, the object's salt untouched.
  live.Set("Salt", EncodeMimeValue("kept"));
  // AuthorizeData answers one ip=mac line per enabled adapter, each ending in CRLF, sealed with
  // its salt argument.
  EXPECT_EQ(Unsealed(live.Call("AuthorizeData", {EncodeMimeValue(salt)}), salt),
            "10.0.0.5=AA:BB:CC:00:00:01\r\n192.168.1.7=AA:BB:CC:00:00:03\r\n");
  // GetSystemInfo's answer is encoded once more, so it is decoded before unsealing. Its text runs
  // the processor name, caption and L2 cache together, then gives BIOS, board, disk and the
  // enabled MACs on CRLF lines.
  const std::string info = DecodeMimeValue(live.Call("GetSystemInfo", {EncodeMimeValue(salt)}));
  EXPECT_EQ(Unsealed(info, salt),
            "Test CPUFamily 6512\r\nBIOS-1\r\nBOARD-2\r\nDISK-3\r\nAA:BB:CC:00:00:01\r\nAA:BB:CC:00:00:03");
  // The "kept" salt survived both calls that took a salt argument and now seals this result.
  EXPECT_EQ(Unsealed(live.Call("LocalIPMACList", {1}), "kept"), "10.0.0.5;192.168.1.7");
}

// The hardware text and the date, amount and text are hashed separately. The answer is the two
// lowercase hex digests XORed character by character, printed as 64 uppercase hex digits.
TEST(SystemFacts, SystemIDsDigestHardwareDateAmountAndText) {
  TFakeComputer computer;
  TLiveTools live;
  const std::string macs = "AA:BB:CC:00:00:01\r\nAA:BB:CC:00:00:03";
  struct TCase {
    const char* Method;
    int32_t Date;
    std::string Text;
    double Amount;
    std::string Hardware;
    std::string DateAmount;
  };
  // The second hash input is the day number formatted as dd.mm.yyyy followed by the amount with
  // two decimals, for example 12.5 giving 12.50, 0.005 giving 0.01, and −1234567.891 giving
  // −1234567.89. The Simple variant leaves out the BIOS serial and the MACs.
  const TCase cases[] = {
      {"GetSystemID", 738000, "x", 12.5, "Test CPUFamily 6512BIOS-1BOARD-2DISK-3" + macs, "29.07.202112.50"},
      {"GetSystemIDSimple", 738000, "x", 12.5, "Test CPUFamily 6512BOARD-2DISK-3", "29.07.202112.50"},
      {"GetSystemID", 693594, "текст", 0.005, "Test CPUFamily 6512BIOS-1BOARD-2DISK-3" + macs, "30.12.18990.01"},
      {"GetSystemID", 1, "", -1234567.891, "Test CPUFamily 6512BIOS-1BOARD-2DISK-3" + macs, "01.01.0001-1234567.89"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + std::to_string(c.Date));
    const std::string h1 = Md5(c.Hardware), h2 = Md5(c.DateAmount + c.Text);
    std::string expected;
    for (int i = 0; i < 32; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(h1[i] ^ h2[i]));
      expected += hex;
    }
    live.Set("Salt", EncodeMimeValue("s"));
    EXPECT_EQ(Unsealed(live.Call(c.Method, {c.Date, c.Text, c.Amount}), "s"), expected);
    // Salted and unsalted calls must give the same digest; only the sealing differs.
    EXPECT_EQ(Unsealed(live.Call(c.Method, {c.Date, c.Text, c.Amount}), ""), expected);
  }
  // A day outside the calendar fails into the last error, without an answer.
  EXPECT_EQ(live.Call("GetSystemID", {0, "x", 1.0}), "False");
  // rfind with position 0 tests only whether the error text starts with this prefix.
  EXPECT_EQ(live.LastError().rfind("Exec TToolsExecutor.GetSystemID\r\nInvoke\r\n", 0), 0u) << live.LastError();
}

TEST(SystemFacts, PlainFactsAndUpdates) {
  // Without the Security Center products, and with no update service answering, every fact below
  // takes its fallback value.
  TFakeComputer computer(false);
  TLiveTools live;
  // The name must match the platform helper's computer name.
  EXPECT_EQ(live.Call("GetSystemName"), GetComputerNameText());
  EXPECT_EQ(live.Call("SystemAutoUpdateOn"), "False");
  EXPECT_EQ(live.Call("WinUpdateInstalled", {"KB1"}), "False");
  EXPECT_EQ(live.Call("AvailableWinUpdatesNum"), "0");
  EXPECT_EQ(live.Get("CurrentData"), "");
  // The failed update count is recorded in the last error as an OLE system error under the
  // executor's method path.
  EXPECT_EQ(live.LastError().rfind("Exec TToolsExecutor.AvailableWinUpdatesNum\r\nWinUpdateInstalledWUA\r\n"
                                   "Exception(EOleSysError): ",
                                   0),
            0u)
      << live.LastError();
  // Without a Security Center the failure becomes the answered text.
  EXPECT_EQ(Unsealed(live.Call("AntivirusInfo"), "").rfind("Error get AntivirusInfo: ", 0), 0u);
  EXPECT_EQ(Unsealed(live.Call("FirewallInfo"), "").rfind("Error on get FirewallInfo: ", 0), 0u);
  // IsRemoteSession must be True with SSH_CONNECTION set and False once all four session variables
  // are cleared.
  for (bool remote : {true, false}) {
    if (remote)
      setenv("SSH_CONNECTION", "10.0.0.1 22 10.0.0.2 2222", 1);
    else
      for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "XRDP_SESSION"}) unsetenv(name);
    EXPECT_EQ(live.Call("IsRemoteSession"), remote ? "True" : "False");
  }
}

// The report's elements as the bank's server reads them.
struct TReport {
  // Child element names in document order.
  std::vector<std::string> Children;
  std::string Version;
  std::map<std::string, std::string> Values;  // hex escaping undone
  // Kept so tests can walk nested elements after parsing.
  pugi::xml_document Doc;
};

// Requires the UTF-8 declaration at the very start, no second declaration and a root named
// Antifrod. It records each child's name and hex-unescaped text. A failed ASSERT here only returns
// from this helper, so the caller carries on with whatever was filled.
void ParseReport(const std::string& Text, TReport& R) {
  ASSERT_EQ(Text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  // Searching from offset 5 skips the leading declaration, so finding another one fails the test.
  EXPECT_EQ(Text.find("<?xml", 5), std::string::npos);
  const pugi::xml_parse_result parsed = R.Doc.load_string(Text.c_str());
  ASSERT_TRUE(parsed) << parsed.description();
  const pugi::xml_node root = R.Doc.document_element();
  ASSERT_STREQ(root.name(), "Antifrod");
  R.Version = root.attribute("version").value();
  for (pugi::xml_node child : root.children()) {
    R.Children.push_back(child.name());
    R.Values[child.name()] = XMLHexUnescape(child.text().get());
  }
}

TEST(SystemFacts, AntifrodReportOnAKnownComputer) {
  TFakeComputer computer;
  TTempDir dir;
  // Scripts stand in for the network and process-list commands so their output is known. The first
  // prints <, &, quotes and an apostrophe to check escaping; the second echoes its argument count
  // and first argument.
  WriteScript(dir / "ipconfig.sh", "printf 'eth0: <UP> a&b\\n\"q\" it'\"'\"'s\\n'\n");
  WriteScript(dir / "tasklist.sh", "echo \"1 root 100 init\"; echo \"$#:$1\"\n");
  SetAntifrodCommands({dir / "ipconfig.sh"}, {dir / "tasklist.sh", "-e"});
  // Extensions of a Firefox profile and of Chrome under the test's home and config folders.
  const std::string home = std::getenv("HOME");
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::create_directories(home + "/.mozilla/firefox/abc.default");
  WriteFile(home + "/.mozilla/firefox/abc.default/addons.json",
            R"({"addons":[{"name":"Block <ads>","version":"1.2"},{"name":"Dark","version":"3"}]})");
  const std::string chrome = config + "/google-chrome/Default/Extensions/abcdef/1.0_0";
  std::filesystem::create_directories(chrome);
  WriteFile(chrome + "/manifest.json", R"({"name":"Wallet","version":"1.0"})");
  // Clearing the session variables makes IsRemoteSession answer False.
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "XRDP_SESSION"}) unsetenv(name);

  TLiveTools live;
  const std::string salt = "af";
  live.Set("Salt", EncodeMimeValue(salt));
  const std::string sealed = live.Call("AntifrodInfo");
  EXPECT_EQ(live.LastError(), "");
  TReport report;
  ParseReport(Unsealed(sealed, salt), report);
  EXPECT_EQ(report.Version, "1.0");
  EXPECT_EQ(report.Children,
            (std::vector<std::string>{"AntivirusInfo", "IsRemoteSession", "IpConfigAll", "Tasklist",
                                      "BrowserExtensions"}));
  // After hex unescaping, the values still hold XML entities as literal text, including &#13; and
  // &#10; for CR and LF, so the report escaped these texts itself before embedding them.
  EXPECT_EQ(report.Values["AntivirusInfo"],
            "displayName                    Guard &lt;AV&gt; &amp; Co&#13;&#10;"
            "instanceGuid                   {G}&#13;&#10;"
            "pathToSignedProductExe         av.exe&#13;&#10;"
            "pathToSignedReportingExe       rep.exe&#13;&#10;"
            "productState                   266240&#13;&#10;");
  EXPECT_EQ(report.Values["IsRemoteSession"], "False");
  EXPECT_EQ(report.Values["IpConfigAll"], "eth0: &lt;UP&gt; a&amp;b&#10;&quot;q&quot; it&apos;s&#10;");
  // "1:-e" shows the script received exactly the one argument given with the command.
  EXPECT_EQ(report.Values["Tasklist"], "1 root 100 init&#10;1:-e&#10;");

  const pugi::xml_node browsers = report.Doc.document_element().child("BrowserExtensions");
  std::map<std::string, std::vector<std::string>> found;
  for (pugi::xml_node b : browsers.children("browser"))
    for (pugi::xml_node e : b.children("extension"))
      found[b.attribute("name").value()].push_back(std::string(e.attribute("name").value()) + "=" +
                                                   e.attribute("version").value());
  EXPECT_EQ(found["Firefox"], (std::vector<std::string>{"Block <ads>=1.2", "Dark=3"}));
  EXPECT_EQ(found["Chrome"], (std::vector<std::string>{"Wallet=1.0"}));
  // Only the two browsers whose profiles were made here are reported.
  EXPECT_EQ(found.size(), 2u);

  // Without a salt the report is sealed with an empty one.
  TReport second;
  ParseReport(Unsealed(live.Call("AntifrodInfo"), ""), second);
  // The same values show that the salt changes only the sealing, not the report's content.
  EXPECT_EQ(second.Values, report.Values);
  // Removing the profiles keeps later tests in the same sandbox from finding these extensions.
  std::filesystem::remove_all(home + "/.mozilla");
  std::filesystem::remove_all(config + "/google-chrome");
}

TEST(SystemFacts, AntifrodReportOnThisMachineIsWellFormed) {
  // The process list is this process alone: sealing grows with the text, and a busy
  // machine's whole list would make the test as slow as the machine is busy.
  SetAntifrodCommands({"ip", "addr"}, {"ps", "-o", "pid,user,rss,args", "-p", std::to_string(getpid())});
  // The previous back end is kept so it can be put back at the end.
  const auto previous = SetWmiBackEnd(nullptr);
  TLiveTools live;
  const std::string sealed = live.Call("AntifrodInfo");
  EXPECT_EQ(live.LastError(), "");
  TReport report;
  ParseReport(Unsealed(sealed, ""), report);
  EXPECT_EQ(report.Version, "1.0");
  EXPECT_EQ(report.Children,
            (std::vector<std::string>{"AntivirusInfo", "IsRemoteSession", "IpConfigAll", "Tasklist",
                                      "BrowserExtensions"}));
  EXPECT_TRUE(report.Values["IsRemoteSession"] == "True" || report.Values["IsRemoteSession"] == "False");
  // The process list holds this test process.
  EXPECT_NE(report.Values["Tasklist"].find("test_tools"), std::string::npos);
  SetWmiBackEnd(previous);
}

}  // namespace
}  // namespace korvel::test

/*
 * Checks the host settings object and its ini file: the defaults when the file is missing, the
 * values and fallbacks read from it, keys that are read but never written, and the rule that Save
 * touches the file only when something differs and can be limited to one part. It also checks
 * where the settings file is looked for, how the process-wide settings unit starts, reports and
 * saves, and how the ini reader treats a byte-order mark, comments, CR LF line ends and the case
 * of names. Each test works in its own temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/TestFiles.h"
#include "objects/QnPluginLoger.h"
#include "objects/U_Settings.h"

namespace korvel {
namespace {

using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

// Returns the file's inode number, or 0 when stat fails; the round-trip test compares it around a
// Save to check that the file was left alone.
ino_t Inode(const std::string& name) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0 ? st.st_ino : 0;
}

// With no file every value is the built-in default, so nothing counts as changed and Save creates
// no file; the lookup list still holds korvel.localhost although the Domains text is empty.
TEST(Settings, MissingFileReadsDefaultsAndSavesNothing) {
  TTempDir dir;
  THostSettings s(dir / "korvel.ini");
  s.Load();
  EXPECT_FALSE(s.DevMode());
  EXPECT_TRUE(s.ProxyMonitor());
  EXPECT_EQ(s.LogFileName(), "");
  EXPECT_EQ(s.LogLevel(), ltDetails);
  EXPECT_EQ(s.HTTPSettings.Port(), 10882);
  EXPECT_EQ(s.HTTPSSettings.Port(), 10883);
  EXPECT_EQ(s.CommonSettings.GetDomainsText(), "");
  EXPECT_EQ(s.CommonSettings.Domains.LookupEntries(), std::vector<std::string>{"korvel.localhost"});
  EXPECT_FALSE(s.IsChanged());
  s.Save();
  EXPECT_FALSE(std::filesystem::exists(dir / "korvel.ini"));
}

// Domain entries are trimmed, the empty one between ";;" is dropped and a port stays in Entries;
// the lookup list starts with korvel.localhost and holds each entry lower-cased without its port,
// e.g. " Other.Example:8443" gives "Other.Example:8443" and "other.example".
TEST(Settings, FileValuesAreRead) {
  TTempDir dir;
  WriteFile(dir / "korvel.ini",
            "[Server]\nDevMode=1\nProxyMonitor=0\nDomains=bank.example; Other.Example:8443;;x.test\n"
            "[Log]\nFileName=/var/log/k.log\nLogLevel=warning\n[Server_HTTP]\nPort=2001\n[Server_HTTPS]\nPort=2002\n");
  THostSettings s(dir / "korvel.ini");
  s.Load();
  EXPECT_TRUE(s.DevMode());
  EXPECT_FALSE(s.ProxyMonitor());
  EXPECT_EQ(s.LogFileName(), "/var/log/k.log");
  EXPECT_EQ(s.LogLevel(), ltWarning);
  EXPECT_EQ(s.HTTPSettings.Port(), 2001);
  EXPECT_EQ(s.HTTPSSettings.Port(), 2002);
  EXPECT_EQ(s.CommonSettings.Domains.Entries(),
            (std::vector<std::string>{"bank.example", "Other.Example:8443", "x.test"}));
  EXPECT_EQ(s.CommonSettings.Domains.LookupEntries(),
            (std::vector<std::string>{"korvel.localhost", "bank.example", "other.example", "x.test"}));
  // The file's text has an empty entry and blanks; the list's own text differs, so the
  // section counts as changed.
  EXPECT_TRUE(s.IsChanged());

  // An unknown level name falls back to the default ltDetails instead of failing the load.
  WriteFile(dir / "bad.ini", "[Log]\nLogLevel=Verbose\n");
  THostSettings bad(dir / "bad.ini");
  bad.Load();
  EXPECT_EQ(bad.LogLevel(), ltDetails);
}

// The defaults are two folders, one under /media/ and the same path under /run. An empty
// FileFolders gives an empty list rather than the defaults, and in a list blanks around entries
// are trimmed, empty and relative entries are dropped, and a blank inside a path is kept.
TEST(Settings, FileFoldersDefaultToRemovableMediaAndAreNeverWritten) {
  TTempDir dir;
  const std::vector<std::string> media = THostSettings::DefaultFileFolders();
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].rfind("/media/", 0), 0u);
  EXPECT_EQ(media[1], "/run" + media[0]);
  const struct {
    const char* Text;  // the [Crypto] section, or none
    std::vector<std::string> Folders;
  } cases[] = {
      {nullptr, media},
      {"[Crypto]\nFileFolders=\n", {}},
      {"[Crypto]\nFileFolders= /mnt/keys ; relative;;/srv/bank keys\n", {"/mnt/keys", "/srv/bank keys"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text ? c.Text : "none");
    const std::string file = dir / "korvel.ini";
    // Removed first so that each case starts without the file the previous case saved.
    std::filesystem::remove(file);
    if (c.Text) WriteFile(file, c.Text);
    THostSettings s(file);
    s.Load();
    EXPECT_EQ(s.FileFolders(), c.Folders);
    // Changing a value that is written makes Save rewrite the file, so the check below shows that
    // FileFolders is only ever kept from the file and never added.
    s.SetProxyMonitor(false);
    s.Save();
    EXPECT_EQ(ReadFile(file).find("FileFolders") != std::string::npos, c.Text != nullptr);
  }
}

TEST(Settings, RoundTripAndSaveOnlyWhenSomethingDiffers) {
  TTempDir dir;
  // The conf folder does not exist yet; the expected text below shows that Save creates it.
  const std::string file = dir / "conf/korvel.ini";
  {
    THostSettings s(file);
    s.Load();
    s.SetProxyMonitor(false);
    s.SetLogFileName("/tmp/k.log");
    s.HTTPSettings.SetPort(3001);
    s.HTTPSSettings.SetPort(3002);
    s.CommonSettings.SetDomainsText("a.example;b.example:81");
    s.Save();
  }
  // Only the values set above are written, each section followed by a blank line except the last.
  EXPECT_EQ(ReadFile(file),
            "[Log]\nFileName=/tmp/k.log\n\n[Server]\nProxyMonitor=0\nDomains=a.example;b.example:81\n\n"
            "[Server_HTTP]\nPort=3001\n\n[Server_HTTPS]\nPort=3002\n");
  const ino_t before = Inode(file);

  THostSettings again(file);
  again.Load();
  EXPECT_FALSE(again.ProxyMonitor());
  EXPECT_EQ(again.LogFileName(), "/tmp/k.log");
  EXPECT_EQ(again.HTTPSettings.Port(), 3001);
  EXPECT_EQ(again.HTTPSSettings.Port(), 3002);
  EXPECT_EQ(again.CommonSettings.GetDomainsText(), "a.example;b.example:81");
  // Every loaded value equals what the file holds, so nothing counts as changed.
  EXPECT_FALSE(again.IsChanged());
  again.SetLogLevel(ltDebug);  // the level is never written
  again.Save();
  EXPECT_EQ(Inode(file), before);  // not rewritten

  // A chosen part is written whole; a part not chosen stays as the file has it.
  again.CommonSettings.SetDomainsText("a.example;b.example:81;c.example");
  again.HTTPSettings.SetPort(10882);
  // Only the HTTP part is written; the new domain list stays unsaved until the common part is
  // saved below.
  again.Save(THostSettings::spHTTP);
  THostSettings third(file);
  third.Load();
  EXPECT_EQ(third.HTTPSettings.Port(), 10882);
  EXPECT_EQ(third.CommonSettings.GetDomainsText(), "a.example;b.example:81");
  again.Save(THostSettings::spCommon);
  EXPECT_NE(ReadFile(file).find("Domains=a.example;b.example:81;c.example\n"), std::string::npos);
}

// With no override the name is the program's path plus ".ini" when that file exists, otherwise a
// file under XDG_CONFIG_HOME/ZIVAD/Korvel; the file beside the program is removed first so that
// the config-folder answer is seen.
TEST(Settings, SettingsFileLiesBesideTheProgramOrUnderTheConfigFolder) {
  TTempDir dir;
  setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  TQnPluginLogerBase::SetSettingsFileNameOverride("");
  const std::string beside = std::filesystem::read_symlink("/proc/self/exe").string() + ".ini";
  std::filesystem::remove(beside);
  EXPECT_EQ(TQnPluginLogerBase::GetSettingsFileName(), dir / "ZIVAD/Korvel/test_logging.ini");
  WriteFile(beside, "[Log]\nFileName=\n");
  EXPECT_EQ(TQnPluginLogerBase::GetSettingsFileName(), beside);
  std::filesystem::remove(beside);

  // An override wins over both places; with no [Log] FileName in it, the configured log name is
  // empty.
  TQnPluginLogerBase::SetSettingsFileNameOverride(dir / "other.ini");
  EXPECT_EQ(TQnPluginLogerBase::GetSettingsFileName(), dir / "other.ini");
  EXPECT_EQ(TQnPluginLogerBase::GetConfiguredLogFileName(), "");
  WriteFile(dir / "other.ini", "[Log]\nFileName=" + (dir / "from-settings.log") + "\n");
  EXPECT_EQ(TQnPluginLogerBase::GetConfiguredLogFileName(), dir / "from-settings.log");

  // The first use of the logger reads that name and switches logging on.
  TQnPluginLoger loger;
  EXPECT_TRUE(loger.IsActive());
  EXPECT_EQ(loger.GetLogFileName(), dir / "from-settings.log");
  // The trace record lands in the file named by the settings, with the message after "Value: ".
  loger.TraceMessage(nullptr, "hello");
  EXPECT_NE(ReadFile(dir / "from-settings.log").find("Value: hello"), std::string::npos);
}

// The logger unit starts before the settings unit and stops after it, so the settings report and
// the save at stop still have a logger to write to.
TEST(Settings, ProcessWideSettingsLiveFromStartToStop) {
  TTempDir dir;
  TQnPluginLogerBase::SetSettingsFileNameOverride(dir / "korvel.ini");
  WriteFile(dir / "korvel.ini", "[Server_HTTP]\nPort=4001\n");
  StartPluginLogerUnit();
  auto loger = GetPluginLoger();
  loger->SetLogFileName(dir / "s.log");
  loger->SetActive(true);
  StartSettingsUnit();
  auto settings = HostSettings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->HTTPSettings.Port(), 4001);
  settings->SetDevMode(true);
  settings->SetLogFileName(dir / "s.log");
  settings->GetText();
  const std::string log = ReadFile(dir / "s.log");
  // GetText writes the current values as one trace record whose lines end in CR LF.
  EXPECT_NE(log.find("Value: Current settings\r\nParams:#1\\"), std::string::npos);
  EXPECT_NE(log.find(" HTTP Port: 4001\r\n HTTPS Port: 10883\r\n Domains: \r\n Proxy Monitor: True\r\n Log File Name: " +
                     (dir / "s.log") + "\r\n Log Level: Details\r\n Developer mode ON!: \r\n"),
            std::string::npos)
      << log;

  settings->CommonSettings.SetDomainsText("z.example");
  // Stopping the unit saves the changed domain list and clears the process-wide pointer.
  StopSettingsUnit();
  EXPECT_EQ(HostSettings(), nullptr);
  EXPECT_NE(ReadFile(dir / "korvel.ini").find("Domains=z.example"), std::string::npos);
  StopPluginLogerUnit();
}

// A leading byte-order mark and CR LF line ends are read, section and key names match whatever
// their case, values are trimmed, and a value that is not a number gives the integer default 7.
// UpdateFile drops the mark, writes LF line ends, keeps the comments and the key's own spelling
// "domains", and adds a new key at the end of its section.
TEST(Settings, IniFileKeepsCommentsAndMatchesNamesWithoutCase) {
  TTempDir dir;
  WriteFile(dir / "c.ini", "\xEF\xBB\xBF; settings\r\n[server]\r\n; trusted\r\ndomains = a.example \r\nOther=1\r\n");
  TMemIniFile ini(dir / "c.ini");
  EXPECT_EQ(ini.ReadString("SERVER", "Domains", "-"), "a.example");
  EXPECT_EQ(ini.ReadInteger("Server", "Other", 0), 1);
  EXPECT_EQ(ini.ReadInteger("Server", "Domains", 7), 7);
  EXPECT_TRUE(ini.ReadBool("Server", "Other", false));
  ini.WriteString("Server", "Domains", "b.example");
  ini.WriteBool("Server", "DevMode", false);
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(dir / "c.ini"), "; settings\n\n[server]\n; trusted\ndomains=b.example\nOther=1\nDevMode=0\n");
}

}  // namespace
}  // namespace korvel

// The registry store: values written through one registry object are read back by
// another, the file keeps the exported-registry layout, and a key watch reports changes
// of its key only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include "support/HostTestUtil.h"
#include "platform/Registry.h"

namespace korvel::test {
namespace {

using namespace platform;

const char* kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";

std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Registry, ValuesSurviveTheFileAndKeepTheirKind) {
  TempDir dir;
  TRegistry writer(dir.Path());
  ASSERT_FALSE(writer.OpenKey(kKey, false)) << "a missing key is not made without CanCreate";
  ASSERT_TRUE(writer.OpenKey(kKey, true));
  struct {
    const char* Name;
    std::string Text;
  } texts[] = {{"ProxyOverride", "<local>;korvel.localhost"},
               {"Quoted", "say \"hi\" \\ back\\"},
               {"Lines", "one\r\ntwo"},
               {"Empty", ""},
               {"Кириллица", "значение"}};
  for (const auto& t : texts) writer.WriteString(t.Name, t.Text);
  writer.WriteInteger("ProxyEnable", 1);
  writer.WriteInteger("Negative", -2);

  TRegistry reader(dir.Path());
  ASSERT_TRUE(reader.OpenKeyReadOnly("software\\microsoft\\windows\\currentversion\\internet settings"))
      << "key paths ignore letter case and the trailing separator";
  for (const auto& t : texts) EXPECT_EQ(reader.ReadString(t.Name), t.Text) << t.Name;
  EXPECT_EQ(reader.ReadInteger("proxyenable"), 1);
  EXPECT_EQ(reader.ReadInteger("Negative"), -2);
  EXPECT_THROW(reader.ReadInteger("ProxyOverride"), ERegistryException);
  EXPECT_THROW(reader.ReadString("Missing"), ERegistryException);
  EXPECT_FALSE(reader.ValueExists("Missing"));
  EXPECT_THROW(reader.WriteString("X", "y"), ERegistryException) << "opened for reading only";

  EXPECT_TRUE(writer.DeleteValue("Empty"));
  EXPECT_FALSE(writer.DeleteValue("Empty"));
  EXPECT_FALSE(reader.ValueExists("Empty"));

  std::string text = ReadFileText(RegistryHiveFile(dir.Path(), HKEY_CURRENT_USER));
  EXPECT_NE(text.find("[Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\n"), std::string::npos);
  EXPECT_NE(text.find("\"ProxyEnable\"=dword:00000001\n"), std::string::npos);
  EXPECT_NE(text.find("\"ProxyOverride\"=\"<local>;korvel.localhost\"\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(RegistryHiveFile(dir.Path(), HKEY_CURRENT_USER).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FolderEntries(dir.Path()), (std::vector<std::string>{"HKCU.reg", "HKCU.reg.lock"}))
      << "no temporary file is left behind";

  TRegistry other(dir.Path());
  other.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(other.OpenKeyReadOnly(kKey)) << "each root key has its own file";
}

TEST(Registry, KeyWatchReportsChangesOfItsKeyByFilter) {
  TempDir dir;
  TRegistry reg(dir.Path());
  ASSERT_TRUE(reg.OpenKey(kKey, true));
  reg.WriteInteger("ProxyEnable", 0);
  TRegistry other(dir.Path());
  ASSERT_TRUE(other.OpenKey("Software\\Other", true));

  struct {
    const char* What;
    uint32_t Filter;
    std::function<void()> Change;
    bool Reported;
  } cases[] = {
      {"value changed", REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, [&] { reg.WriteInteger("ProxyEnable", 1); }, true},
      {"value added", REG_NOTIFY_CHANGE_NAME, [&] { reg.WriteString("ProxyOverride", "a"); }, true},
      {"value changed, names watched only", REG_NOTIFY_CHANGE_NAME, [&] { reg.WriteString("ProxyOverride", "b"); }, false},
      {"same value written again", REG_NOTIFY_CHANGE_LAST_SET, [&] { reg.WriteString("ProxyOverride", "b"); }, false},
      {"other key changed", REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, [&] { other.WriteString("X", "1"); }, false},
      {"value deleted", REG_NOTIFY_CHANGE_NAME, [&] { reg.DeleteValue("ProxyOverride"); }, true},
  };
  for (auto& c : cases) {
    TRegKeyWatch watch;
    ASSERT_TRUE(watch.Attach(dir.Path(), HKEY_CURRENT_USER, kKey, c.Filter)) << c.What;
    EXPECT_FALSE(watch.Changed()) << c.What << ": nothing happened yet";
    c.Change();
    EXPECT_EQ(watch.Changed(), c.Reported) << c.What;
    EXPECT_FALSE(watch.Changed()) << c.What << ": one change is reported once";
  }
  TRegKeyWatch missing;
  EXPECT_FALSE(missing.Attach(dir.Path() + "/none", HKEY_CURRENT_USER, kKey, REG_NOTIFY_CHANGE_NAME));
}

}  // namespace
}  // namespace korvel::test

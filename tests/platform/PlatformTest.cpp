#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/LibNames.h"
#include "platform/Paths.h"
#include "platform/Resources.h"
#include "platform/Version.h"

using namespace korvel;
using namespace korvel::platform;

TEST(LibNames, MapsKnownNamesWithoutRegardToCase) {
  struct Case { const char* In; const char* Out; } cases[] = {
      {"keyforge", "libkeyforge.so"},
      {"KeyForge.DLL", "libkeyforge.so"},
      {"advapi32.dll", kCryptoApiLibrary},
      {"CRYPT32.DLL", kCryptoApiLibrary},
      {"winscard.dll", "libpcsclite.so.1"},
      {"VoRI.DLL", "libVoRI.so"},
      {"C:\\Tokens\\rtPKCS11ECP.dll", "C:/Tokens/librtpkcs11ecp.so"},
      {"/opt/none/jcPKCS11.dll", "/opt/none/libjcPKCS11-2.so"},
      {"libother.so", "libother.so"},
  };
  for (const auto& c : cases) EXPECT_EQ(MapLibraryName(c.In), c.Out) << c.In;
}

TEST(LibNames, EnvironmentOverrides) {
  EXPECT_EQ(LibraryOverrideVariable("rtPKCS11ECP.dll"), "KORVEL_LIB_RTPKCS11ECP_DLL");
  setenv("KORVEL_LIB_VORI_DLL", "/opt/x/libfake.so", 1);
  EXPECT_EQ(MapLibraryName("VoRI.DLL"), "/opt/x/libfake.so");
  unsetenv("KORVEL_LIB_VORI_DLL");
  EXPECT_EQ(MapLibraryName("VoRI.DLL"), "libVoRI.so");
}

// A folder of the test with the given (empty) files.
std::string FolderWith(const std::string& name, const std::vector<std::string>& files) {
  const std::string dir = ::testing::TempDir() + "korvel-libnames-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const auto& f : files) std::ofstream(dir + "/" + f) << "";
  return dir;
}

// The token makers' drivers are looked for under each of their Linux names, in the given
// search folders in order; with none there, a path in the first folder that loads nothing.
TEST(LibNames, MakersDriversAreFoundUnderTheirNamesInTheSearchFolders) {
  const std::string empty = FolderWith("empty", {});
  const std::string older = FolderWith("older", {"libjcPKCS11.so", "libeToken.so"});
  const std::string both = FolderWith("both", {"libjcPKCS11.so", "libjcPKCS11-2.so", "librtpkcs11ecp.so"});
  struct Case { const char* Name; std::string Path; std::string Out; } cases[] = {
      {"rtPKCS11ECP.dll", empty, empty + "/librtpkcs11ecp.so"},
      {"jcPKCS11.dll", empty, empty + "/libjcPKCS11-2.so"},
      {"eTPKCS11.dll", empty, empty + "/libeTPkcs11.so"},
      {"jcPKCS11.dll", older, older + "/libjcPKCS11.so"},
      {"eTPKCS11.dll", older, older + "/libeToken.so"},
      {"JCPKCS11.DLL", empty + ":" + both, both + "/libjcPKCS11-2.so"},
      {"rtPKCS11ECP.dll", older + ":" + both + ":" + empty, both + "/librtpkcs11ecp.so"},
      {"jcPKCS11.dll", older + ":" + both, older + "/libjcPKCS11.so"},
  };
  for (const auto& c : cases) {
    setenv(kDriverPathVariable, c.Path.c_str(), 1);
    EXPECT_EQ(MapLibraryName(c.Name), c.Out) << c.Name << " in " << c.Path;
  }
  // The variable naming the module wins over every search folder.
  setenv("KORVEL_LIB_JCPKCS11_DLL", "/opt/x/libjc.so", 1);
  EXPECT_EQ(MapLibraryName("jcPKCS11.dll"), "/opt/x/libjc.so");
  unsetenv("KORVEL_LIB_JCPKCS11_DLL");
  unsetenv(kDriverPathVariable);
}

TEST(LibNames, DriverSearchGoesFromTheLibraryFolderOverTheLoadersPathToTheMakersFolders) {
  setenv("LD_LIBRARY_PATH", "/opt/first:/opt/second", 1);
  const auto folders = DriverSearchFolders("rtPKCS11ECP.dll");
  unsetenv("LD_LIBRARY_PATH");
  ASSERT_GE(folders.size(), 4u);
  EXPECT_EQ(folders[0], ProgramLibraryFolder());
  EXPECT_EQ(folders[1], "/opt/first/");
  EXPECT_EQ(folders[2], "/opt/second/");
  const auto at = [&](const std::string& f) { return std::find(folders.begin(), folders.end(), f) - folders.begin(); };
  EXPECT_LT(at("/usr/lib/"), static_cast<long>(folders.size()));
  EXPECT_LT(at("/usr/lib64/"), static_cast<long>(folders.size()));
  // Each folder once.
  EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()).size(), folders.size());
  // No search for what is no driver.
  EXPECT_TRUE(DriverSearchFolders("advapi32.dll").empty());
  setenv(kDriverPathVariable, "/opt/only:relative/skipped", 1);
  EXPECT_EQ(DriverSearchFolders("jcPKCS11.dll"), std::vector<std::string>{"/opt/only/"});
  unsetenv(kDriverPathVariable);
}

TEST(Paths, TheKeyFolderIsAmongTheUsersDataAndOnlyTheUserEntersIt) {
  const std::string home = FolderWith("home", {});
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  for (const char* data : {"", "relative/data"}) {
    setenv("XDG_DATA_HOME", data, 1);
    EXPECT_EQ(DataHome(), home + "/.local/share") << data;
  }
  setenv("XDG_DATA_HOME", (home + "/data/").c_str(), 1);
  EXPECT_EQ(DataHome(), home + "/data");
  const std::string keys = UserKeyFolder();
  EXPECT_EQ(keys, home + "/data/ZIVAD/Korvel/TempKeys");
  for (const std::string& made : {home + "/data", home + "/data/ZIVAD", keys})
    EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all) << made;
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", oldHome.c_str(), 1);
}

TEST(Paths, XdgFolders) {
  setenv("XDG_CONFIG_HOME", "/tmp/cfg-home/", 1);
  EXPECT_EQ(ConfigHome(), "/tmp/cfg-home");
  setenv("XDG_DOCUMENTS_DIR", "/tmp/docs", 1);
  EXPECT_EQ(DocumentsDir(), "/tmp/docs");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DOCUMENTS_DIR");
  EXPECT_FALSE(ExePath().empty());
  EXPECT_EQ(ExeName(), "test_platform");
  EXPECT_EQ(ExeDir() + "/" + ExeName(), ExePath());
}

TEST(Resources, EmbeddedFilesReadBack) {
  EXPECT_EQ(LoadResourceText("test/EmbedCheck.txt"), "embedded-resource-check\n");
  EXPECT_EQ(LoadResourceText("EMBEDCHECK.TXT"), "embedded-resource-check\n");
  std::string text = "x";
  EXPECT_FALSE(LoadResourceText("no-such-resource", text));
  EXPECT_TRUE(text.empty());
}

TEST(Version, CompiledIn) { EXPECT_STREQ(KORVEL_VERSION_TEXT, "1.0.0.0"); }

TEST(Exceptions, ClassNames) {
  EXPECT_STREQ(ExceptionClassName(EConvertError("x")), "EConvertError");
  EXPECT_STREQ(ExceptionClassName(std::bad_alloc()), "EOutOfMemory");
  EXPECT_STREQ(ExceptionClassName(std::runtime_error("x")), "Exception");
  std::string cls, msg;
  try {
    throw EInOutError("disk");
  } catch (...) {
    CurrentExceptionInfo(cls, msg);
  }
  EXPECT_EQ(cls, "EInOutError");
  EXPECT_EQ(msg, "disk");
}

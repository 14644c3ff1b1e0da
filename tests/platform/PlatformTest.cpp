#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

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
      {"rtPKCS11ECP.dll", "librtpkcs11ecp.so"},
      {"jcPKCS11.dll", "libjcPKCS11.so"},
      {"eTPKCS11.dll", "libeTPKCS11.so"},
      {"winscard.dll", "libpcsclite.so.1"},
      {"VoRI.DLL", "libVoRI.so"},
      {"C:\\Tokens\\rtPKCS11ECP.dll", "C:/Tokens/librtpkcs11ecp.so"},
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

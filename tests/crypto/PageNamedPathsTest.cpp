// Paths a page names: key and transfer files only as plain names inside CryptoPath,
// CryptoPath only under the key folder, and the loader's local sources only inside the
// program's folders. Nothing outside is read, created or removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/CryptoObjectTestUtil.h"
#include "crypto/RCPExecutor.h"
#include "common/Variant.h"
#include "objects/LoaderParentObject.h"
#include "objects/U_Settings.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// A folder of this test under the key folder, removed at the end. The settings' unit runs
// for each test: a test before it in the same program may have stopped it.
class KeyFolderTest : public CryptoObjectTest {
 protected:
  void SetUp() override {
    CryptoObjectTest::SetUp();
    StartSettingsUnit();
    FKeys = fs::weakly_canonical(TRemoteCryptoProviderExecuter::KeyFolder()).string() + "/t" +
            std::to_string(::getpid());
    fs::create_directories(FKeys);
    FOutside = NewTestFolder();
    std::ofstream(FOutside + "/out.key") << "outside";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(FKeys, ec);
    fs::remove(FKeys.substr(0, FKeys.rfind('/')), ec);  // the key folder, when this made it
    StopSettingsUnit();
    CryptoObjectTest::TearDown();
  }
  std::string FKeys, FOutside;
};

TEST_F(KeyFolderTest, KeyFilesOnlyAsPlainNamesInsideCryptoPath) {
  struct Case {
    const char* Name;
    std::string Arg;
    bool Taken;
  };
  const std::vector<Case> cases = {
      {"outside", FOutside + "/out.key", false},
      {"dot-dot", "../out.key", false},
      {"dot-dot inside the path", FKeys + "/../" + fs::path(FKeys).filename().string() + "/in.key", false},
      {"link leading out", "link.key", false},
      {"absolute inside", FKeys + "/in.key", false},
      {"plain name", "in.key", true},
  };
  for (const char* method : {"IncludePublicKey", "GetPublicKeyPropertiesByFile", "GetPublicKeyTransferByFile"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.Name);
      std::ofstream(FKeys + "/in.key") << "inside";
      fs::remove(FKeys + "/link.key");
      fs::create_symlink(FOutside + "/out.key", FKeys + "/link.key");
      Kf.Reset();
      Script(method, "0");
      NewObject();
      LoadSign(R"(Engine="Alpha")");
      EXPECT_EQ(Call("GetRemoteGenType"), "0");  // the engine is up: CryptoPath stays as set now
      Set("CryptoPath", FKeys);
      ASSERT_EQ(Get("CryptoPath"), FKeys);
      TakeCalls();

      EXPECT_EQ(Call(method, {c.Arg}), c.Taken ? "True" : "False") << Get("LastError");
      const std::string calls = TakeCalls();
      if (c.Taken) {
        EXPECT_NE(calls.find(method + std::string("(")), std::string::npos) << calls;
        EXPECT_NE(calls.find("\"" + FKeys + "/in.key\""), std::string::npos) << calls;
      } else {
        EXPECT_EQ(calls.find(method + std::string("(")), std::string::npos) << calls;
        EXPECT_EQ(Get("LastError"), "Wrong FileName! (" + c.Arg + ")");
      }
      // Nothing outside is removed; only an included plain-named key file goes.
      EXPECT_TRUE(fs::exists(FOutside + "/out.key"));
      EXPECT_EQ(fs::exists(FKeys + "/in.key"), !(c.Taken && std::string(method) == "IncludePublicKey"));
    }
  }
}

TEST_F(KeyFolderTest, CryptoPathOnlyUnderTheKeyFolder) {
  NewObject();
  LoadSign(R"(Engine="Alpha")");
  EXPECT_EQ(Call("GetRemoteGenType"), "0");
  Set("CryptoPath", FKeys);
  ASSERT_EQ(Get("CryptoPath"), FKeys);
  fs::create_symlink(FOutside, FKeys + "/out-link");
  struct Case {
    const char* Name;
    std::string Value;
    std::string After;  // empty: refused, the old value kept
  };
  const std::vector<Case> cases = {
      {"outside", FOutside + "/new", ""},
      {"dot-dot out of the key folder", FKeys + "/../../../escape", ""},
      {"link leading out", FKeys + "/out-link/new", ""},
      {"relative name", "keys", ""},
      {"new folder inside", FKeys + "/sub/new", FKeys + "/sub/new"},
      {"dot-dot staying inside", FKeys + "/sub/../other", FKeys + "/other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Set("CryptoPath", FKeys);
    Call("GetRemoteGenType");  // clears the last error
    Set("CryptoPath", c.Value);
    if (c.After.empty()) {
      EXPECT_EQ(Get("CryptoPath"), FKeys);
      EXPECT_EQ(Get("LastError"), "Wrong CryptoPath! (" + c.Value + ")");
    } else {
      EXPECT_EQ(Get("CryptoPath"), c.After);
    }
  }
  // Setting it creates nothing.
  EXPECT_FALSE(fs::exists(FKeys + "/sub"));
  EXPECT_FALSE(fs::exists(FOutside + "/new"));
  EXPECT_TRUE(fs::is_empty(FOutside) || !fs::exists(FOutside + "/escape"));
}

// The file name of an Import or ExportObject code reaches the library engine only inside
// the key folder (or a listed folder), resolved: a relative name inside the key folder; the
// size counts the resolved name alone.
TEST_F(KeyFolderTest, ImportAndExportFileNamesReachTheEngineResolved) {
  const std::string real = fs::canonical(FKeys).string();
  const std::string relative = fs::path(FKeys).filename().string() + "/a.cer";
  fs::create_symlink(FOutside, FKeys + "/out");
  HostSettings()->SetFileFolders({});
  const auto utf16 = [](const std::string& Text) {
    std::string bytes;
    for (char16_t c : platform::Utf8ToUtf16(Text)) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return bytes;
  };
  struct Case {
    const char* Name;
    std::string Arg;
    std::string Engine;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"absolute inside", FKeys + "/a.cer", real + "/a.cer"},
      {"relative", relative, real + "/a.cer"},
      {"terminated early", FKeys + "/a.cer" + std::string(1, '\0') + "/../../x", real + "/a.cer"},
      {"dot-dot", FKeys + "/../../a.cer", ""},
      {"outside", FOutside + "/out.key", ""},
      {"link leading out", FKeys + "/out/out.key", ""},
      {"control character", FKeys + "/a\x1b.cer", ""},
  };
  const struct {
    bool Export;
    int DataType;
  } codes[] = {{false, 2}, {false, 4}, {false, 6}, {false, 10}, {true, 5}, {true, 25}};
  for (const auto& code : codes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(code.DataType) + ": " + c.Name);
      Kf.Reset();
      NewObject();
      LoadSign(R"(Engine="Alpha")");
      EXPECT_EQ(Call("GetRemoteGenType"), "0");
      TakeCalls();
      const std::string arg = B64(utf16(c.Arg) + std::string(2, '\0'));
      const std::string result = code.Export
                                     ? Call("ExportCryptoObject", {std::to_string(code.DataType), arg, "0"})
                                     : Call("ImportCryptoObject", {std::to_string(code.DataType), "0", arg});
      const std::string calls = TakeCalls();
      const std::string method = code.Export ? "ExportObject(" : "Import(";
      if (c.Engine.empty()) {
        EXPECT_EQ(result, "False");
        EXPECT_EQ(Get("LastErrorCode"), "6");
        EXPECT_EQ(calls.find(method), std::string::npos) << calls;
      } else {
        EXPECT_EQ(result, "True") << Get("LastError");
        const std::string bytes = utf16(c.Engine);
        EXPECT_NE(calls.find(",\"" + bytes + "\","), std::string::npos) << calls;
      }
    }
  }
  // Other codes and a page's data that names no file go as they are.
  TakeCalls();
  EXPECT_EQ(Call("ImportCryptoObject", {"12", "0", B64("../../not a name")}), "True");
  EXPECT_NE(TakeCalls().find("\"../../not a name\""), std::string::npos);
  HostSettings()->SetFileFolders(THostSettings::DefaultFileFolders());
}

// The loader reads local files only inside the program's folders (here: the key folder
// beside the test program); whatever else a page names is refused as unreadable and none
// of its text is loaded.
TEST_F(KeyFolderTest, LoaderLocalSourcesOnlyInsideTheProgramFolders) {
  // Outside the program's folders and outside its configuration folder.
  std::string outside = "/tmp/korvel-outside-XXXXXX";
  ASSERT_NE(mkdtemp(outside.data()), nullptr);
  const std::string xml = R"(<Signs><Sign UID="FROMFILE" Engine="Alpha"/></Signs>)";
  std::ofstream(outside + "/signs.xml") << xml;
  std::ofstream(FKeys + "/signs.xml") << xml;
  fs::create_symlink(outside + "/signs.xml", FKeys + "/link.xml");
  struct Case {
    const char* Name;
    std::string Source;
    bool Loaded;
  };
  const std::vector<Case> cases = {
      {"outside", outside + "/signs.xml", false},
      {"file URL outside", "file://" + outside + "/signs.xml", false},
      {"dot-dot out", FKeys + "/../../../../../../../../../.." + outside + "/signs.xml", false},
      {"link leading out", FKeys + "/link.xml", false},
      {"absolute inside", FKeys + "/signs.xml", true},
      {"file URL inside", "file://" + FKeys + "/signs.xml", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoaderParserObject loader(nullptr);
    int parsed = 0;
    loader.OnParse = [&](const TDOMNode&) { ++parsed; };
    loader.SetURL(c.Source);
    EXPECT_EQ(parsed, c.Loaded ? 1 : 0);
    EXPECT_EQ(loader.GetLoadedText().empty(), !c.Loaded);
  }
  EXPECT_FALSE(IsPermittedLocalSource("/etc/hostname"));
  EXPECT_FALSE(IsPermittedLocalSource(outside + "/signs.xml"));
  EXPECT_TRUE(IsPermittedLocalSource(FKeys + "/signs.xml"));
  fs::remove_all(outside);
}

}  // namespace
}  // namespace korvel::test

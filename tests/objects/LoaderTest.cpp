/*
 * Tests the loader's path from SetConfig to ParseDocument through TTestLoader, whose Parsed list
 * records each root node that reached parsing. The cases cover XML text with a selected root path
 * and skipped unchanged configurations, files found by absolute path or beside the module, URLs
 * fetched from a loopback HTTP server, and a URL that times out and is only traced. Failures are
 * checked through GetLastErrorMessage against prefixes built by ErrorText. LeftTempFiles confirms
 * that downloads leave no temp file behind.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ObjectsTestUtil.h"
#include "common/Qn_SysTools.h"
#include "objects/LoaderParentObject.h"
#include "objects/QnPluginLoger.h"
#include "platform/Paths.h"
#include "support/LoopbackHttp.h"

namespace korvel {
namespace {

// Records every root node it is handed.
class TTestLoader : public TLoaderParserObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  // ShowErrors is cleared for every test loader, so failures are checked only through
  // GetLastErrorMessage.
  explicit TTestLoader(TComponent* AOwner) : TLoaderParserObject(AOwner) { ShowErrors = false; }
  void ParseDocument(const TDOMNode& Node) override { Parsed.push_back(Node.node().name()); }
  std::vector<std::string> Parsed;
};

// Names the class and links it to the TLoaderParserObject class info as its parent.
const TClassInfo& TTestLoader::StaticClassInfo() {
  static const TClassInfo info("TTestLoader", &TLoaderParserObject::StaticClassInfo());
  return info;
}

// Builds the expected start of an error message. For example, ("SetURL", "InternalLoadURL x",
// "Wrong URL structure: x") gives "Exec TTestLoader.SetURL\r\nInternalLoadURL
// x\r\nException(ELoaderException): \r\nWrong URL structure: x". Callers compare only this prefix.
std::string ErrorText(const std::string& method, const std::string& context, const std::string& message) {
  return "Exec TTestLoader." + method + "\r\n" + context + "\r\nException(ELoaderException): \r\n" + message;
}

std::vector<std::string> LeftTempFiles() {
  std::vector<std::string> left;
  // rfind with position 0 acts as a starts-with test, so only entries whose names begin with
  // "ZIVAD" are collected.
  for (const auto& e : std::filesystem::directory_iterator(platform::UserTempDir()))
    if (e.path().filename().string().rfind("ZIVAD", 0) == 0) left.push_back(e.path().string());
  return left;
}

struct TTextCase {
  const char* RootPath;
  std::vector<std::string> Texts;
  std::vector<std::string> Parsed;
};

TEST(Loader, XmlTextSelectsTheRootNodeAndSkipsUnchangedConfigurations) {
  const std::vector<TTextCase> cases = {
      {"", {"<Cfg><A/></Cfg>"}, {"Cfg"}},
      // The selected root node decides, not the whole document; letter case does not count.
      {"Inner", {"<Outer><Inner x=\"1\"/></Outer>", "<Outer v=\"2\"><Inner x=\"1\"/></Outer>",
                 "<Outer><INNER x=\"1\"/></Outer>", "<Outer><Inner X=\"1\"/></Outer>"}, {"Inner"}},
      {"Inner", {"<Outer><Inner x=\"1\"/></Outer>", "<Outer><Inner x=\"2\"/></Outer>"}, {"Inner", "Inner"}},
      // A path that matches nothing below the document element is tried with "../" first.
      {"Outer", {"<Outer/>"}, {"Outer"}},
      {"/Missing", {"<Outer/>"}, {}},
      {"//AXLRES", {"<X><AXLRES/></X>"}, {"AXLRES"}},
  };
  // Each case gets a fresh loader that applies every text in order. A text is parsed only if the
  // selected node differs from the last one. In the second case, the later texts change only the
  // outer element or letter case, so Parsed holds one "Inner".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.RootPath);
    TTestLoader loader(nullptr);
    loader.RootPath = c.RootPath;
    for (const auto& text : c.Texts) loader.SetConfig(text);
    EXPECT_EQ(loader.Parsed, c.Parsed);
    EXPECT_EQ(loader.GetLastErrorMessage(), "");
  }
  TTestLoader loader(nullptr);
  loader.SetConfig("<Cfg><A></Cfg>");
  EXPECT_EQ(loader.GetLastErrorMessage().rfind(ErrorText("SetConfigString", "InternalParseStr", "Error load xml: 1: "), 0),
            0u)
      << loader.GetLastErrorMessage();
  EXPECT_TRUE(loader.Parsed.empty());
}

TEST(Loader, FilesAreLoadedByNameAbsoluteOrBesideTheModule) {
  test::TTempDir dir;
  const std::string good = dir / "good.xml";
  const std::string bad = dir / "bad.xml";
  // good.xml starts with a UTF-8 byte order mark, which must not stop it from loading. bad.xml
  // closes Cfg while Item is still open, on its third line.
  test::WriteFile(good, "\xEF\xBB\xBF<Cfg><Item/></Cfg>");
  test::WriteFile(bad, "<Cfg>\n<Item>\n</Cfg>");
  const std::string moduleDir = std::filesystem::path(GetModuleFullName()).parent_path().string();
  const std::string relative = std::filesystem::relative(good, moduleDir).string();

  TTestLoader loader(nullptr);
  loader.SetConfig(good);
  EXPECT_EQ(loader.Parsed, std::vector<std::string>{"Cfg"});
  EXPECT_EQ(loader.GetSourceName(), good);
  // Loading the same file name again does not call ParseDocument a second time.
  loader.SetConfig(good);  // the same source again
  EXPECT_EQ(loader.Parsed.size(), 1u);

  // A name that is no file from the current folder is looked for beside the module.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // Deep enough that the "../" steps of the name do not reach the root from there.
  const std::string deep = dir.Path() + "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p";
  std::filesystem::create_directories(deep);
  // From this folder the relative name does not resolve, so the loader must fall back to the
  // module folder.
  std::filesystem::current_path(deep);
  EXPECT_EQ(std::filesystem::path(GetModuleFullName()).parent_path().string(), moduleDir);
  TTestLoader fromModule(nullptr);
  fromModule.SetConfig(relative);
  // The old folder is restored before the checks, so later tests run from the usual current path.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(fromModule.Parsed, std::vector<std::string>{"Cfg"}) << fromModule.GetLastErrorMessage();
  EXPECT_EQ(fromModule.GetSourceName(), moduleDir + "/" + relative);

  struct TCase {
    std::string Source;
    std::string Error;
  } cases[] = {
      {"no-such-config.xml", ErrorText("SetURL", "InternalLoadURL no-such-config.xml",
                                       "Wrong URL structure: no-such-config.xml")},
      {bad, ErrorText("SetURL", "InternalLoadURL " + bad, "Error load from file \"" + bad + "\": 3: ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Source);
    TTestLoader failing(nullptr);
    failing.SetConfig(c.Source);
    EXPECT_EQ(failing.GetLastErrorMessage().substr(0, c.Error.size()), c.Error);
    EXPECT_TRUE(failing.Parsed.empty());
    // An error forgets what was loaded.
    EXPECT_EQ(failing.GetSourceName(), "");
  }
  TTestLoader direct(nullptr);
  // Unlike SetConfig, which records its error, LoadFile lets ELoaderException reach the caller.
  EXPECT_THROW(direct.LoadFile(dir / "missing.xml"), ELoaderException);
}

TEST(Loader, UrlsAreFetchedOnceAndTheDownloadIsRemoved) {
  test::TLoopbackHttp server("<Remote><Item/></Remote>");
  TTestLoader loader(nullptr);
  loader.SetConfig(server.URL("/cfg.xml"));
  EXPECT_EQ(loader.Parsed, std::vector<std::string>{"Remote"});
  EXPECT_EQ(loader.GetLastErrorMessage(), "");
  // The same URL in other letter case is not fetched again.
  std::string upper = server.URL("/CFG.XML");
  // Upper-cases the first four characters, the http scheme, so the whole URL differs from the
  // first only by letter case.
  upper.replace(0, 4, "HTTP");
  loader.SetConfig(upper);
  EXPECT_EQ(server.Requests(), 1);
  EXPECT_EQ(loader.Parsed.size(), 1u);
  EXPECT_TRUE(LeftTempFiles().empty());

  // Whatever body an error status carries is loaded.
  test::TLoopbackHttp notFound("not xml", "404 Not Found");
  TTestLoader failing(nullptr);
  failing.SetConfig(notFound.URL("/missing.xml"));
  EXPECT_NE(failing.GetLastErrorMessage().find("Exception(ELoaderException): \r\nError load from file \""),
            std::string::npos)
      << failing.GetLastErrorMessage();
  EXPECT_TRUE(LeftTempFiles().empty());
}

TEST(Loader, AnUnansweredUrlTimesOutAndIsOnlyTraced) {
  test::TTempDir dir;
  auto loger = GetPluginLoger();
  loger->SetLogFileName(dir / "trace.log");
  loger->SetActive(true);
  // Shortens the URL timeout so the silent server, which never answers, ends the load within the
  // test.
  SetLoaderURLTimeout(300);
  test::TLoopbackHttp silent(test::TLoopbackHttp::Silent);
  TTestLoader loader(nullptr);
  loader.SetConfig(silent.URL("/cfg.xml"));
  loger->SetActive(false);
  EXPECT_TRUE(loader.Parsed.empty());
  // A timeout sets no error message; its only trace is the "Failed to load URL" line in the log.
  EXPECT_EQ(loader.GetLastErrorMessage(), "");
  const std::string log = test::ReadFile(dir / "trace.log");
  EXPECT_NE(log.find("Failed to load URL"), std::string::npos);
  EXPECT_NE(log.find(silent.URL("/cfg.xml")), std::string::npos);
  EXPECT_TRUE(LeftTempFiles().empty());
}

}  // namespace
}  // namespace korvel

// Container names taken from the page's settings or the subject reach the CryptoAPI library
// only as names: whatever path characters they hold, the key lands in the library's own key
// store and nowhere else, and the listing gives the name back as it was.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/wrapper/KeyGeneration.h"
#include "engine/engines/ce_capi2.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace fs = std::filesystem;

std::time_t FixedClock() { return 1772600767; }

// Every file under the folder (relative names).
std::set<std::string> Files(const std::string& Root) {
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(Root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_directory()) files.insert(fs::relative(it->path(), Root).string());
  return files;
}

class KeyGenNames : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
    SetKeyGenClock(&FixedClock);
    Set(5, "SHA1");
    Set(10, "1024");
    Set(12, "names@example.com");
    Set(13, "Korvel");
    Set(17, "RU");
    Set(18, Home / "new.req");
    Set(19, "RSA_SHA1RSA");
    Set(21, "2.5.4.3");
  }
  void TearDown() override {
    StopEngine();
    SetKeyGenClock(nullptr);
    EngineTest::TearDown();
  }
};

TEST_F(KeyGenNames, PathCharactersInNamesStayInsideTheKeyStore) {
  // The library's home is Home; outside its "keys" folder only the test's own files change.
  struct TCase {
    const char* Location;  // container-name location
    const char* CN;
    const char* Container;  // the name listed afterwards
  } cases[] = {
      {"FIXED_NAME:../../escape", "Fixed", "../../escape"},
      {"FIXED_NAME:/tmp/abs\\win", "Abs", "/tmp/abs\\win"},
      {"2.5.4.3", "../up/../x", "../up/../x"},
      {"2.5.4.3", "Ключ/с косой", "Ключ/с косой"},
  };
  const std::string parent = fs::path(Home.Path()).parent_path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Location + std::string(" ") + c.CN);
    Set(11, c.CN);
    Set(22, c.Location);
    const std::set<std::string> others = [&] {
      std::set<std::string> f = Files(Home.Path());
      std::erase_if(f, [](const std::string& n) { return n.rfind("keys/", 0) == 0; });
      return f;
    }();
    ASSERT_EQ(E.GenerateNewSEK(), 0);
    EXPECT_EQ(Containers().count(c.Container), 1u);
    std::set<std::string> now = Files(Home.Path());
    std::erase_if(now, [](const std::string& n) { return n.rfind("keys/", 0) == 0; });
    // Only the request file is new next to the key store.
    std::set<std::string> added;
    for (const std::string& n : now)
      if (!others.count(n)) added.insert(n);
    EXPECT_TRUE(added.empty() || added == std::set<std::string>{"new.req"});
    EXPECT_FALSE(fs::exists("/tmp/abs\\win"));
    EXPECT_FALSE(fs::exists(parent + "/escape"));
  }
  EXPECT_FALSE(fs::exists(fs::path(Home.Path()) / "escape"));
  EXPECT_FALSE(fs::exists(fs::path(Home.Path()) / "x"));
}

}  // namespace
}  // namespace korvel::test

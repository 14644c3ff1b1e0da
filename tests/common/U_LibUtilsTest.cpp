// The library manager against a real shared library built for the tests.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/U_LibUtils.h"

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// KV_FIXTURE_LIB must be defined at compile time as the full path of the fixture library.
const std::string kFixturePath = KV_FIXTURE_LIB;
const std::string kFixtureFile = fs::path(kFixturePath).filename().string();
const std::string kFixtureDir = fs::path(kFixturePath).parent_path().string();

// Records one handler call: whether it was an error, its sender, its text and its detail.
struct Report {
  bool IsError;
  TObject* Sender;
  std::string Text;
  std::string Detail;
};

// Collects both handlers' reports under a mutex, because loads in several tests run on other
// threads.
class Recorder {
 public:
  void Attach(TQnLibManager* m) {
    m->SetOnError([this](TObject* s, const std::string& t, const std::string& d) { Add(true, s, t, d); });
    m->SetOnMessage([this](TObject* s, const std::string& t, const std::string& d) { Add(false, s, t, d); });
  }
  void Add(bool e, TObject* s, const std::string& t, const std::string& d) {
    std::lock_guard g(FLock);
    FReports.push_back({e, s, t, d});
  }
  // Returns everything recorded so far and leaves the list empty, so each check sees only the
  // reports made since the previous one.
  std::vector<Report> Take() {
    std::lock_guard g(FLock);
    return std::exchange(FReports, {});
  }
  // Keeps only error texts and drops messages, but still empties the whole list.
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (auto& r : Take())
      if (r.IsError) out.push_back(r.Text);
    return out;
  }

 private:
  std::mutex FLock;
  std::vector<Report> FReports;
};

bool IsMapped(const std::string& path) {
  // RTLD_NOLOAD returns a handle only if the library is already loaded; the dlclose then drops the
  // reference that this successful dlopen added, so the check itself keeps nothing loaded.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Stands in a variable that no unload may touch any more.
int Sentinel(int, int) { return -1; }

// A holder's procedure table: variables and the table that points at them.
struct Procs {
  int (*Add)(int, int) = nullptr;
  const char* (*Name)() = nullptr;
  void* Missing = nullptr;
  // Points lists the members' addresses in the same order as kNames. PointsWithMissing puts
  // Missing in the middle to pair with kNamesWithMissing, whose middle name the fixture is
  // expected not to export.
  TProcPoints Points{ProcPoint(Add), ProcPoint(Name)};
  TProcPoints PointsWithMissing{ProcPoint(Add), reinterpret_cast<void**>(&Missing), ProcPoint(Name)};
};
const TProcNames kNames{"FixtureAdd", "FixtureName"};
const TProcNames kNamesWithMissing{"FixtureAdd", "FixtureMissing", "FixtureName"};

class LibManagerTest : public ::testing::Test {
 protected:
  // FinalizeLibUtils resets the global manager before each test, so handlers and libraries left
  // from an earlier test cannot leak in, and the recorder is then attached to that fresh manager.
  void SetUp() override {
    FinalizeLibUtils();
    char tmpl[] = "/tmp/kvlibXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Tmp = tmpl;
    Rec.Attach(GetLibManager());
  }
  void TearDown() override {
    FinalizeLibUtils();
    fs::remove_all(Tmp);
  }
  // A copy of the fixture under a new folder and file name: a separate library for the loader.
  std::string CopyFixture(const std::string& folder, const std::string& file) {
    fs::create_directories(Tmp / folder);
    fs::copy_file(kFixturePath, Tmp / folder / file);
    return (Tmp / folder / file).string();
  }
  // The holder count of the library listed under the name, or 0 when the name is not listed.
  int Holders(const std::string& name) {
    TQnDynLibrary* lib = GetLibManager()->FindByName(name);
    return lib ? lib->RefCount : 0;
  }
  fs::path Tmp;
  Recorder Rec;
};

TEST_F(LibManagerTest, TwoHoldersBindAndUnloadAtTheLast) {
  Procs a, b;
  ASSERT_TRUE(LoadLibraryProcs(kFixturePath, a.Points, kNames));
  ASSERT_TRUE(LoadLibraryProcs(kFixturePath, b.Points, kNames));
  EXPECT_EQ(a.Add(2, 3), 5);
  EXPECT_STREQ(b.Name(), "kvfixture");
  EXPECT_EQ(Holders(kFixtureFile), 2);
  TQnDynLibrary* lib = GetLibManager()->FindByName(kFixtureFile);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->FullPath, kFixturePath);
  auto reports = Rec.Take();
  // Only the first load reports "Library loaded"; the second load just adds a holder.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].IsError);
  EXPECT_EQ(reports[0].Text, "Library loaded: " + kFixtureFile);
  EXPECT_EQ(reports[0].Detail, kFixturePath);
  EXPECT_EQ(reports[0].Sender, GetLibManager());

  // The first holder lets go: still loaded, the other holder's variables intact.
  EXPECT_TRUE(UnloadLibraryByName(kFixturePath));
  EXPECT_TRUE(IsMapped(kFixturePath));
  EXPECT_NE(b.Add, nullptr);
  // Releasing a holder while another remains reports nothing.
  EXPECT_TRUE(Rec.Take().empty());

  // The last one unloads and clears every bound variable.
  EXPECT_TRUE(UnloadLibraryByName(kFixturePath));
  EXPECT_FALSE(IsMapped(kFixturePath));
  EXPECT_EQ(a.Add, nullptr);
  EXPECT_EQ(a.Name, nullptr);
  EXPECT_EQ(b.Add, nullptr);
  EXPECT_EQ(b.Name, nullptr);
  reports = Rec.Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Text, "Unloaded library " + kFixtureFile);
  EXPECT_EQ(reports[0].Detail, "");
  // The last unload also removes the library from the shared list.
  EXPECT_EQ(GetLibManager()->GetLibraries()->Count(), 0);
}

TEST_F(LibManagerTest, BindingOutcomes) {
  struct Case {
    const char* Title;
    bool WithMissing;
    bool Mismatch;
    bool Empty;
    bool Expected;
    std::vector<std::string> Errors;
  } cases[] = {
      {"all found", false, false, false, true, {}},
      {"one missing", true, false, false, false, {"Failed to load procedures from " + kFixtureFile}},
      {"lengths differ", false, true, false, false,
       {kFixtureFile + ": Names and procedures count do not match!", "Failed to load procedures from " + kFixtureFile}},
      {"both empty", false, false, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Title);
    Procs p;
    TProcPoints empty;
    // The mismatch case pairs the two-entry Points with a one-name list, which produces the two
    // errors in order: the count mismatch, then the general failure.
    TProcPoints& points = c.Empty ? empty : c.WithMissing ? p.PointsWithMissing : p.Points;
    const TProcNames names = c.Empty ? TProcNames{} : c.WithMissing ? kNamesWithMissing
                             : c.Mismatch                           ? TProcNames{"FixtureAdd"}
                                                                    : kNames;
    // Two empty lists count as a successful binding.
    EXPECT_EQ(LoadLibraryProcs(kFixturePath, points, names), c.Expected);
    std::vector<std::string> errors = Rec.Errors();
    EXPECT_EQ(errors, c.Errors);
    // The holder is added whatever the binding gave, and the library stays loaded.
    EXPECT_EQ(Holders(kFixtureFile), 1);
    EXPECT_TRUE(IsMapped(kFixturePath));
    if (c.WithMissing) {
      // A missing name fails the whole call, yet the names that were found are still bound and
      // only Missing stays null.
      EXPECT_NE(p.Add, nullptr);
      EXPECT_NE(p.Name, nullptr);
      EXPECT_EQ(p.Missing, nullptr);
    }
    // The single holder releases the library, which unloads it and clears the variables bound in
    // this round.
    EXPECT_TRUE(UnloadLibraryByName(kFixtureFile));
    EXPECT_FALSE(IsMapped(kFixturePath));
    EXPECT_EQ(p.Add, nullptr);
    EXPECT_EQ(p.Name, nullptr);
  }
}

TEST_F(LibManagerTest, LoadFailuresAreReportedNotRaised) {
  EXPECT_FALSE(GetLibManager()->LoadLibrary("/nowhere/libnosuch.so"));
  auto reports = Rec.Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].IsError);
  EXPECT_EQ(reports[0].Text, "Failed to load library /nowhere/libnosuch.so");
  // The detail begins with "(" and names the file, so it carries the loader's own error text.
  EXPECT_EQ(reports[0].Detail.rfind("(", 0), 0u) << reports[0].Detail;
  EXPECT_NE(reports[0].Detail.find("libnosuch.so"), std::string::npos) << reports[0].Detail;

  EXPECT_FALSE(GetLibManager()->LoadLibrary("/some/folder/"));
  // A path ending in a slash has an empty file name and produces two errors: the empty name, then
  // the load failure.
  EXPECT_EQ(Rec.Errors(), (std::vector<std::string>{"Empty library name!", "Failed to load library /some/folder/"}));

  // A name that was never loaded: false, nothing reported.
  EXPECT_FALSE(UnloadLibraryByName("libnosuch.so"));
  EXPECT_TRUE(Rec.Take().empty());

  // Without any handler a failure is silent.
  GetLibManager()->SetOnError(nullptr);
  EXPECT_FALSE(GetLibManager()->LoadLibrary("libnosuch.so"));
  EXPECT_TRUE(Rec.Take().empty());
}

TEST_F(LibManagerTest, SearchFoldersAndNames) {
  const std::string inB = CopyFixture("b", "libkvsearch.so");
  struct Case {
    const char* Title;
    std::string Name;
    std::string SearchText;
    bool Loads;
    std::string FullPath;
  } cases[] = {
      {"folders by ';'", "libkvsearch.so", (Tmp / "a").string() + ";" + (Tmp / "b").string(), true, inB},
      {"folders by CR LF", "libkvsearch.so", (Tmp / "a").string() + "\r\n" + (Tmp / "b").string() + "/", true, inB},
      {"folder that lacks the file, then search", "/nowhere/libkvsearch.so", (Tmp / "b").string(), true, inB},
      {"no folder finds nothing", "libkvsearch.so", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Title);
    TProcPoints none;
    EXPECT_EQ(GetLibManager()->LoadProcs(c.Name, none, c.SearchText, {}), c.Loads);
    if (c.Loads) {
      TQnDynLibrary* lib = GetLibManager()->FindByName(c.Name);
      ASSERT_NE(lib, nullptr);
      EXPECT_EQ(lib->FullPath, c.FullPath);
      EXPECT_NE(lib->Handle, 0u);
      EXPECT_TRUE(UnloadLibraryByName(c.Name));
    }
    // Every case ends with the copy unloaded, so the next case has to find and load it again.
    EXPECT_FALSE(IsMapped(inB));
  }
  EXPECT_EQ(TPathList("x;y"), TPathList("x\r\ny"));
  // An empty entry between two separators still counts as an entry.
  EXPECT_EQ(TPathList(" x ;;y").size(), 3u);
}

TEST_F(LibManagerTest, SameFileNameSharesLetterCaseSeparates) {
  // The copy has the same file name in another folder, so it resolves to the already loaded
  // library: one more holder, and the copy itself is never mapped.
  const std::string other = CopyFixture("other", kFixtureFile);
  const std::string upper = CopyFixture("upper", "LIBKVCASE.so");
  const std::string lower = CopyFixture("upper", "libkvcase.so");
  ASSERT_TRUE(GetLibManager()->LoadLibrary(kFixturePath));
  // Same file name under another folder: the loaded one, one more holder.
  ASSERT_TRUE(GetLibManager()->LoadLibrary(other));
  EXPECT_EQ(Holders(kFixtureFile), 2);
  EXPECT_FALSE(IsMapped(other));
  // Names that differ in letter case are separate libraries.
  ASSERT_TRUE(GetLibManager()->LoadLibrary(upper));
  ASSERT_TRUE(GetLibManager()->LoadLibrary(lower));
  // The fixture counts once with two holders, and the two letter-case variants count separately,
  // giving three libraries.
  EXPECT_EQ(GetLibManager()->GetLibraries()->Count(), 3);
  EXPECT_TRUE(IsMapped(upper));
  EXPECT_TRUE(IsMapped(lower));
  // The fixture's name appears twice, once for each of its two holders.
  for (const auto& n : {kFixtureFile, kFixtureFile, std::string("LIBKVCASE.so"), std::string("libkvcase.so")})
    EXPECT_TRUE(UnloadLibraryByName(n)) << n;
  EXPECT_FALSE(IsMapped(upper));
  EXPECT_FALSE(IsMapped(kFixturePath));
}

TEST_F(LibManagerTest, EnvironmentVariablesInNames) {
  setenv("KV_FIXTURE_FOLDER", kFixtureDir.c_str(), 1);
  unsetenv("KV_UNKNOWN_FOLDER");
  EXPECT_TRUE(GetLibManager()->LoadLibrary("%KV_FIXTURE_FOLDER%/" + kFixtureFile));
  // The %NAME% part is replaced by the variable's value, and the listed name is the expanded path.
  EXPECT_EQ(GetLibManager()->FindByName(kFixtureFile)->Name, kFixturePath);
  EXPECT_TRUE(UnloadLibraryByName(kFixtureFile));
  // An unknown variable stays as written; a name longer than 259 characters is refused.
  EXPECT_FALSE(GetLibManager()->LoadLibrary("%KV_UNKNOWN_FOLDER%/" + kFixtureFile));
  setenv("KV_LONG_FOLDER", (kFixtureDir + std::string(300, '/')).c_str(), 1);
  EXPECT_FALSE(GetLibManager()->LoadLibrary("%KV_LONG_FOLDER%/" + kFixtureFile));
  auto errors = Rec.Errors();
  // Both refusals are reported; only the first one's text is checked here.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failed to load library %KV_UNKNOWN_FOLDER%/" + kFixtureFile);
  EXPECT_FALSE(IsMapped(kFixturePath));
}

TEST_F(LibManagerTest, ManagerWithoutOwnListUsesGlobalListAndHandlers) {
  Procs p;
  {
    TQnLibManager own;
    // A manager without its own list works on the global manager's list. Having no handlers, its
    // reports reach the global ones with the manager itself as the sender.
    ASSERT_TRUE(own.LoadProcs(kFixturePath, p.Points, static_cast<const TPathList*>(nullptr), kNames));
    EXPECT_EQ(own.LastProcPoints, &p.Points);
    EXPECT_EQ(own.GetLibraries(), GetLibManager()->GetLibraries());
    auto reports = Rec.Take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Sender, &own);  // reached the global handler with its own sender
    Recorder ownRec;
    // Once the manager has handlers of its own, its failures go only to them and the global
    // recorder stays empty.
    ownRec.Attach(&own);
    EXPECT_FALSE(own.LoadLibrary("libnosuch.so"));
    EXPECT_EQ(ownRec.Errors(), std::vector<std::string>{"Failed to load library libnosuch.so"});
    EXPECT_TRUE(Rec.Take().empty());
  }
  // The destroyed manager's last table is no longer written by the unload.
  p.Add = &Sentinel;
  // The library is still in the shared list after the manager is destroyed, so the global unload
  // finds it, and the test expects p.Add to remain the sentinel.
  EXPECT_TRUE(UnloadLibraryByName(kFixtureFile));
  EXPECT_EQ(p.Add, &Sentinel);
  EXPECT_FALSE(IsMapped(kFixturePath));
}

TEST_F(LibManagerTest, TablesOfHoldersThatLetGoAreNeverWrittenAgain) {
  Procs keeper;
  ASSERT_TRUE(LoadLibraryProcs(kFixturePath, keeper.Points, kNames));
  // A holder that lets go with its table: its variables are cleared at once and left alone.
  Procs leaver;
  ASSERT_TRUE(LoadLibraryProcs(kFixturePath, leaver.Points, kNames));
  // Passing the holder's table clears those variables at once, while the keeper's variables stay
  // bound.
  EXPECT_TRUE(UnloadLibraryByName(kFixtureFile, &leaver.Points));
  EXPECT_EQ(leaver.Add, nullptr);
  EXPECT_NE(keeper.Add, nullptr);
  leaver.Add = &Sentinel;
  // A holder whose table is freed without letting go (the sanitizer sees any later write).
  auto* gone = new Procs;
  ASSERT_TRUE(LoadLibraryProcs(kFixturePath, gone->Points, kNames));
  delete gone;
  // The keeper and the freed holder remain; the leaver has already released its hold.
  EXPECT_EQ(Holders(kFixtureFile), 2);
  EXPECT_TRUE(UnloadLibraryByName(kFixtureFile));
  EXPECT_TRUE(UnloadLibraryByName(kFixtureFile));
  // The leaver's sentinel survives both unloads, and the keeper is cleared by the last one.
  EXPECT_EQ(leaver.Add, &Sentinel);
  EXPECT_EQ(keeper.Add, nullptr);
  EXPECT_FALSE(IsMapped(kFixturePath));
}

TEST_F(LibManagerTest, HandlersRunOutsideTheGlobalLock) {
  // A handler that waits for another thread's load, as a message box waits for the user.
  const std::string other = CopyFixture("h", "libkvother.so");
  std::atomic<bool> otherLoaded{false};
  GetLibManager()->SetOnMessage([&](TObject*, const std::string& text, const std::string&) {
    // Only the first library's message starts the thread. The other library's load reports to this
    // same handler from that thread and returns here, so the handler does not start another
    // thread.
    if (text != "Library loaded: " + kFixtureFile) return;
    std::thread t([&] { otherLoaded = GetLibManager()->LoadLibrary(other); });
    // join blocks inside the handler until the other load finishes, so if the manager held its
    // global lock while calling handlers, this test would hang.
    t.join();
  });
  ASSERT_TRUE(GetLibManager()->LoadLibrary(kFixturePath));
  EXPECT_TRUE(otherLoaded.load());
  EXPECT_TRUE(UnloadLibraryByName(kFixtureFile));
  EXPECT_TRUE(UnloadLibraryByName("libkvother.so"));
}

TEST_F(LibManagerTest, RaiseOnErrorRaisesAfterTheReport) {
  TQnLibManager own;
  own.RaiseOnError = true;
  try {
    // The report goes out first (to the global recorder, since this manager has no handlers), and
    // then ELibException is thrown with the manager's class name and the loader's detail in its
    // message.
    own.LoadLibrary("libnosuch.so");
    FAIL() << "no exception";
  } catch (const ELibException& e) {
    EXPECT_EQ(std::string(e.ClassName()), "ELibException");
    EXPECT_EQ(e.Message().rfind("TQnLibManager: Failed to load library libnosuch.so (", 0), 0u) << e.Message();
  }
  EXPECT_EQ(Rec.Errors(), std::vector<std::string>{"Failed to load library libnosuch.so"});
}

TEST_F(LibManagerTest, ThreadsLoadCallAndReleaseConcurrently) {
  const std::string second = CopyFixture("s", "libkvsecond.so");
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even-numbered threads use the fixture and odd-numbered ones the copy, so both libraries
      // are loaded, called and released from four threads each.
      const std::string& path = (t % 2) ? second : kFixturePath;
      for (int i = 0; i < kRounds; ++i) {
        Procs p;
        if (!LoadLibraryProcs(path, p.Points, kNames) || p.Add(t, i) != t + i) ++failures;
        // Odd rounds release with the holder's table and even rounds without it, which mixes the
        // two kinds of unload. Each Procs is destroyed at the end of its round.
        if (!UnloadLibraryByName(path, (i % 2) ? &p.Points : nullptr)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // After 1600 load and unload pairs, every hold must be released, with both libraries unlisted
  // and unmapped.
  EXPECT_EQ(GetLibManager()->GetLibraries()->Count(), 0);
  EXPECT_FALSE(IsMapped(kFixturePath));
  EXPECT_FALSE(IsMapped(second));
  EXPECT_EQ(Rec.Errors(), std::vector<std::string>{});
}

TEST_F(LibManagerTest, VersionOfTheLoadedFile) {
  // The copy differs from the fixture only in its name, so the 1.2.3 expected below comes from the
  // ".so.1.2.3" suffix.
  const std::string versioned = CopyFixture("v", "libkvver.so.1.2.3");
  TQnDynLibrary notLoaded("", nullptr);
  // A library that was never loaded reports version 0 and empty text.
  EXPECT_EQ(notLoaded.GetVersion(), 0);
  EXPECT_EQ(notLoaded.GetVersionText(), "");
  ASSERT_TRUE(GetLibManager()->LoadLibrary(versioned));
  TQnDynLibrary* lib = GetLibManager()->FindByName(versioned);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->GetVersion(), VersionToInt64(1, 2, 3, 0));
  EXPECT_NE(lib->GetVersionText().find("1.2.3"), std::string::npos) << lib->GetVersionText();
  EXPECT_TRUE(UnloadLibraryByName(versioned));
}

TEST(LibUtils, VersionAndErrorText) {
  // Packs the four parts as 16-bit fields, highest first: 1, 2, 3, 4 gives 0x0001000200030004, and
  // 0xFFFF in the first part sets the sign bit.
  EXPECT_EQ(VersionToInt64(1, 2, 3, 4), 0x0001000200030004LL);
  EXPECT_EQ(VersionToInt64(0xFFFF, 0, 0, 0xFFFF), static_cast<int64_t>(0xFFFF00000000FFFFULL));
  errno = ENOENT;
  // The error text is the errno value in parentheses followed by its system message.
  EXPECT_EQ(GetLastErrorText(), "(2) No such file or directory");
}

}  // namespace

// Root path, library search and loading, over small real libraries copied into
// temporary folders. PATH and the library-name overrides are restored after each test.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "TraceSink.h"
#include "engine/binding/CryptLoad.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnSysTools.h"
#include "engine/runtime/QnThreads.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;
using namespace korvel::signcore;
using korvel::test::TTempDir;
using korvel::test::TTraceSink;

namespace {

String U(const std::string& s) { return Utf8ToString(s); }
std::string A(const String& s) { return StringToUtf8(s); }

// Saves an environment variable and puts it back (or removes it) afterwards.
class TEnvKeeper {
 public:
  explicit TEnvKeeper(const char* name) : FName(name) {
    const char* v = std::getenv(name);
    FHad = v != nullptr;
    if (v) FValue = v;
  }
  ~TEnvKeeper() {
    if (FHad)
      setenv(FName.c_str(), FValue.c_str(), 1);
    else
      unsetenv(FName.c_str());
  }

 private:
  std::string FName, FValue;
  bool FHad = false;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Copies a built test library into Folder and answers the copy's full name.
std::string PutLib(const std::string& folder, const std::string& lib, const std::string& as = "") {
  fs::create_directories(folder);
  const std::string target = folder + "/" + (as.empty() ? lib : as);
  fs::copy_file(std::string(ENGSYS_TESTLIB_DIR) + "/" + lib, target, fs::copy_options::overwrite_existing);
  return target;
}

int ValueOf(void* handle) {
  auto fn = reinterpret_cast<int (*)()>(dlsym(handle, "EngSysValue"));
  return fn ? fn() : -1;
}

// A file that carries nothing but an ELF identification of the given class.
std::string ElfHeaderFile(const TTempDir& tmp, const std::string& name, unsigned char elfClass) {
  std::string bytes(64, '\0');
  bytes.replace(0, 4, "\x7f" "ELF");
  bytes[4] = static_cast<char>(elfClass);
  bytes[5] = 1;     // little-endian
  bytes[6] = 1;     // version
  bytes[16] = 3;    // shared object
  bytes[18] = elfClass == 1 ? 3 : 62;  // i386 / x86-64
  bytes[20] = 1;
  return tmp.Write(name, bytes);
}

class EngineExtLibs : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PATH", "/usr/bin:/bin", 1);
    unsetenv("KORVEL_LIB_KEYFORGE_DLL");
    ExtLibsStop();
    ExtLibsStart();
  }
  void TearDown() override { ExtLibsStop(); }

  std::vector<std::string> SearchList() {
    std::vector<std::string> out;
    TQnThreadSafeStringList* list = LibrarySearchList();
    for (int32_t i = 0; list && i < list->GetCount(); ++i) out.push_back(A(list->Get(i)));
    return out;
  }
  // Name of the folder that holds this test program (and the engine code linked in).
  std::string OwnFolderName() { return fs::path(A(OwnModuleFolder())).parent_path().filename().string(); }

  TEnvKeeper FPath{"PATH"};
  TEnvKeeper FKeyforge{"KORVEL_LIB_KEYFORGE_DLL"};
  TTempDir FTmp;
};

}  // namespace

TEST_F(EngineExtLibs, RootIsSetOnce) {
  EXPECT_EQ(GetZivadRoot(), u"");
  SetZivadRoot(u"/D/R");
  EXPECT_EQ(GetZivadRoot(), u"/D/R/");
  const std::string path = Env("PATH");
  const auto list = SearchList();
  SetZivadRoot(u"/D/R/");  // the same root: nothing happens
  try {
    SetZivadRoot(u"/D/r");
    FAIL() << "a second root was taken";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Could not set ZivadRoot to '/D/r'. Already set to '/D/R/'.");
  }
  EXPECT_EQ(GetZivadRoot(), u"/D/R/");
  EXPECT_EQ(SearchList(), list);
  EXPECT_EQ(Env("PATH"), path);
}

TEST_F(EngineExtLibs, SearchListAndPathFollowTheRoot) {
  EXPECT_TRUE(SearchList().empty());
  SetZivadRoot(u"/D/R");
  const std::string own = OwnFolderName();
  EXPECT_EQ(own, "runtime");
  EXPECT_EQ(SearchList(), (std::vector<std::string>{"/D/R/" + own + "/", "/D/R/exe/", "/D/R/system/", "/D/R/user/"}));
  const std::string expected = "/D/R/user/:/D/R/system/:/D/R/exe/:/D/R/" + own + "/:/usr/bin:/bin";
  EXPECT_EQ(Env("PATH"), expected);
  // The unit stopped and started again in the same process with the same root.
  ExtLibsStop();
  EXPECT_EQ(GetZivadRoot(), u"");
  ExtLibsStart();
  SetZivadRoot(u"/D/R/");
  EXPECT_EQ(Env("PATH"), expected);
  EXPECT_EQ(SearchList().size(), 4u);
}

TEST_F(EngineExtLibs, EmptyRootIsTheFileSystemRoot) {
  SetZivadRoot(u"");
  EXPECT_EQ(GetZivadRoot(), u"/");
  EXPECT_EQ(SearchList()[1], "/exe/");
  EXPECT_EQ(ExpandZivadRoot(u"%ZivadRoot%/a"), u"/a");
}

TEST_F(EngineExtLibs, ExpandZivadRoot) {
  EXPECT_EQ(ExpandZivadRoot(u"%ZivadRoot%/a"), u"/a");  // no root yet
  SetZivadRoot(u"/D/R");
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"%ZIVADROOT%/keys/a.key", "/D/R/keys/a.key"},
      {"%ZivadRoot%keys", "/D/R/keys"},
      {"%zivadroot%//a", "/D/R//a"},
      {"%ZivadRoot%", "/D/R/"},
      {"x%ZivadRoot%", "x%ZivadRoot%"},
      {"/a/%ZivadRoot%/b", "/a/%ZivadRoot%/b"},
      {"%ZivadRoo", "%ZivadRoo"},
      {"%HOME%/a", "%HOME%/a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(A(ExpandZivadRoot(U(c.In))), c.Out) << c.In;
}

TEST_F(EngineExtLibs, PrependToEnvironmentList) {
  TEnvKeeper keep("KORVEL_TEST_LIST");
  const struct {
    const char* Old;  // nullptr: unset
    std::vector<const char*> Entries;
    const char* New;
    bool Written;
  } cases[] = {
      {nullptr, {"/a/"}, "/a/", true},
      {nullptr, {"/a/", "/b/"}, "/b/:/a/", true},
      {"/x", {"/a/", "/b/"}, "/b/:/a/:/x", true},
      {"/a/:/x", {"/a/"}, "/a/:/x", false},
      {"/x:/a/", {"/a/"}, "/x:/a/", false},
      {"/A/:/x", {"/a/"}, "/a/:/A/:/x", true},
      {"/a/b:/x", {"/a/"}, "/a/:/a/b:/x", true},
      {"/x", {}, "/x", false},
  };
  for (const auto& c : cases) {
    if (c.Old)
      setenv("KORVEL_TEST_LIST", c.Old, 1);
    else
      unsetenv("KORVEL_TEST_LIST");
    std::vector<String> entries;
    for (const char* e : c.Entries) entries.push_back(U(e));
    EXPECT_EQ(PrependToEnvironmentList(u"KORVEL_TEST_LIST", entries), c.Written) << (c.Old ? c.Old : "(unset)");
    EXPECT_EQ(Env("KORVEL_TEST_LIST"), c.New) << (c.Old ? c.Old : "(unset)");
  }
}

TEST_F(EngineExtLibs, BareNameFoundOnlyThroughTheSystemFolder) {
  const std::string root = FTmp / "R";
  const std::string lib = PutLib(root + "/system", "libsysonly.so");
  String error;
  EXPECT_EQ(LoadExtLibrary(u"libsysonly.so", error), nullptr);  // no root, no search list
  EXPECT_EQ(error.rfind(u" Error on load \"libsysonly.so\": ", 0), 0u) << A(error);
  SetZivadRoot(U(root));
  EXPECT_EQ(A(ResolveLibraryPath(u"libsysonly.so")), lib);
  EXPECT_EQ(ResolveLibraryPath(u"/else/libsysonly.so"), u"/else/libsysonly.so");
  EXPECT_EQ(ResolveLibraryPath(u"libnothere.so"), u"libnothere.so");
  // The file name is tried in lower case as well; the folder keeps its case.
  for (const String& name : {String(u"libsysonly.so"), String(u"LIBSYSONLY.SO"), U(root + "/system/LibSysOnly.so")}) {
    void* h = LoadExtLibrary(name, error);
    ASSERT_NE(h, nullptr) << A(error);
    EXPECT_EQ(error, u"");
    EXPECT_EQ(ValueOf(h), 1);
    EXPECT_EQ(A(GetModuleFileNameOf(h)), lib);
    dlclose(h);
  }
}

TEST_F(EngineExtLibs, NamesGoThroughTheLibraryTable) {
  TEnvKeeper keep("KORVEL_LIB_ENGSYSTEST_DLL");
  setenv("KORVEL_LIB_ENGSYSTEST_DLL", "libsysonly.so", 1);
  SetZivadRoot(U(FTmp / "R"));
  PutLib(FTmp / "R/system", "libsysonly.so");
  TTraceSink sink;
  void* h = CryptLoadLibrary(u"EngSysTest.dll");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ValueOf(h), 1);
  EXPECT_EQ(sink.Taken(), (std::vector<std::string>{"CryptLoadLibrary - Start load library EngSysTest.dll",
                                                    "CryptLoadLibrary - Library loaded " + FTmp / "R/system/libsysonly.so"}));
  dlclose(h);
}

TEST_F(EngineExtLibs, MissingFullNameGivesNotFoundThenTheLoadError) {
  const std::string missing = FTmp / "none/libmissing.so";
  String error;
  EXPECT_EQ(LoadExtLibrary(U(missing), error), nullptr);
  const std::regex expected("Not found library \"" + missing + "\"\\. Error on load \"" + missing + "\": [0-9]+: " +
                            missing + ": cannot open shared object file: No such file or directory");
  EXPECT_TRUE(std::regex_match(A(error), expected)) << A(error);
}

TEST_F(EngineExtLibs, ImageOfTheOtherBitnessIsNamedThenTried) {
  const std::string file = ElfHeaderFile(FTmp, "lib32.so", 1);
  String error;
  EXPECT_EQ(LoadExtLibrary(U(file), error), nullptr);
  const std::string text = A(error);
  const std::string head = "Library \"" + file + "\" must be x64. Error on load \"" + file + "\": ";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_TRUE(std::regex_match(text.substr(head.size()), std::regex("[0-9]+: .*wrong ELF class: ELFCLASS32.*")))
      << text;
}

TEST_F(EngineExtLibs, RoundingModeSurvivesALibraryThatChangesIt) {
  const std::string lib = PutLib(FTmp.Path(), "librounding.so");
  ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
  String error;
  void* h = LoadExtLibrary(U(lib), error);
  ASSERT_NE(h, nullptr) << A(error);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  auto seen = reinterpret_cast<int (*)()>(dlsym(h, "EngSysRoundingSeen"));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen(), FE_UPWARD);  // its start-up code did run
  dlclose(h);
}

TEST_F(EngineExtLibs, SecondTryBesideTheLoadedKeyforge) {
  const std::string folder = FTmp / "vendor";
  const std::string keyforge = PutLib(folder, "libkeyforge.so");
  const std::string beside = PutLib(folder, "libbeside.so");
  TTraceSink sink;
  // Without the keyforge library the second try looks in the program's folder.
  EXPECT_EQ(CryptLoadLibrary(u"libbeside.so"), nullptr);
  const std::string programFolder = A(systools::ExtractFilePath(GetProgramFileName()));
  auto lines = sink.Taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "CryptLoadLibrary - Start load library libbeside.so");
  const std::string failed = "CryptLoadLibrary - Can not load library libbeside.so. Not found library \"" +
                             programFolder + "libbeside.so\". Error on load \"" + programFolder + "libbeside.so\": ";
  EXPECT_EQ(lines[1].rfind(failed, 0), 0u) << lines[1];

  void* kf = dlopen(keyforge.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(kf, nullptr);
  void* h = CryptLoadLibrary(u"libbeside.so");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ValueOf(h), 2);
  lines = sink.Taken();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "CryptLoadLibrary - Library loaded " + beside);
  dlclose(h);
  dlclose(kf);
}

TEST_F(EngineExtLibs, MissingExportIsTraced) {
  const std::string lib = PutLib(FTmp.Path(), "libsysonly.so");
  String error;
  void* h = LoadExtLibrary(U(lib), error);
  ASSERT_NE(h, nullptr) << A(error);
  TTraceSink sink;
  EXPECT_NE(CryptGetProcAddress(h, u"EngSysValue"), nullptr);
  EXPECT_EQ(CryptGetProcAddress(h, u"NoSuchProc"), nullptr);
  EXPECT_EQ(sink.Taken(), std::vector<std::string>{"CryptGetProcAddress - Proc NoSuchProc not found in Library " + lib});
  dlclose(h);
}

TEST_F(EngineExtLibs, LoadedModulesByName) {
  const std::string lib = PutLib(FTmp / "m", "libkeyforge.so");
  EXPECT_EQ(FindLoadedModule(u"libkeyforge.so"), nullptr);
  EXPECT_EQ(GetLoadedModuleFileName(u"libkeyforge.so"), GetProgramFileName());
  void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr);
  for (const std::string& name : {lib, std::string("libkeyforge.so"), std::string("LIBKEYFORGE.SO")}) {
    EXPECT_EQ(FindLoadedModule(U(name)), h) << name;
    EXPECT_EQ(A(GetLoadedModuleFileName(U(name))), lib) << name;
  }
  dlclose(h);
  EXPECT_EQ(A(GetProgramFileName()), fs::read_symlink("/proc/self/exe").string());
}

TEST_F(EngineExtLibs, SearchFileOnPath) {
  const std::string a = FTmp / "a", b = FTmp / "b";
  fs::create_directories(a);
  FTmp.Write("b/tool.bin", "x");
  setenv("PATH", (a + "::" + b).c_str(), 1);
  EXPECT_EQ(A(SearchFileOnPath(u"tool.bin")), b + "/tool.bin");
  EXPECT_EQ(SearchFileOnPath(u"none.bin"), u"");
  EXPECT_EQ(A(SearchFileOnPath(U(b + "/tool.bin"))), b + "/tool.bin");
  EXPECT_EQ(SearchFileOnPath(U(a + "/tool.bin")), u"");
  EXPECT_EQ(SearchFileOnPath(u"b"), u"");  // folders are not files
}

namespace {

// A PE image header: DOS part with the header offset at 60, then "PE\0\0", the file
// header and the optional-header magic at 24 of the 248-byte block.
std::string PeImage(uint32_t offset, uint16_t magic, size_t size, const char* sig = "PE") {
  std::string bytes(std::max<size_t>(size, 1), '\0');
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(60, offset, 4);
  put(offset, static_cast<uint8_t>(sig[0]), 1);
  put(offset + 1, static_cast<uint8_t>(sig[1]), 1);
  put(offset + 24, magic, 2);
  bytes.resize(size);
  return bytes;
}

}  // namespace

TEST_F(EngineExtLibs, PEImageBitness) {
  const struct {
    const char* Name;
    std::string Bytes;
    bool Result;
    bool Is64;
  } cases[] = {
      {"pe32", PeImage(64, 0x10B, 64 + 248), true, false},
      {"pe64", PeImage(128, 0x20B, 1024), true, true},
      {"rom", PeImage(64, 0x107, 64 + 248), false, false},
      {"badsig", PeImage(64, 0x20B, 64 + 248, "PX"), false, false},
      {"short", PeImage(0, 0x10B, 63), false, false},
      {"offsetpast", PeImage(1000, 0x10B, 300), false, false},
      {"onebyteshort", PeImage(64, 0x10B, 64 + 247), false, false},
      {"empty", std::string(), false, false},
  };
  for (const auto& c : cases) {
    const String name = U(FTmp.Write(c.Name, c.Bytes));
    bool is64 = false;
    EXPECT_EQ(GetPEImageBitness(name, is64), c.Result) << c.Name;
    if (c.Result) {
      EXPECT_EQ(is64, c.Is64) << c.Name;
    }
  }
  bool is64 = false;
  EXPECT_FALSE(GetPEImageBitness(U(FTmp / "missing"), is64));
  EXPECT_FALSE(GetPEImageBitness(U(FTmp.Path()), is64));
}

TEST_F(EngineExtLibs, ELFImageBitness) {
  bool is64 = false;
  EXPECT_TRUE(GetELFImageBitness(U(std::string(ENGSYS_TESTLIB_DIR) + "/libsysonly.so"), is64));
  EXPECT_TRUE(is64);
  EXPECT_TRUE(GetELFImageBitness(U(ElfHeaderFile(FTmp, "e32", 1)), is64));
  EXPECT_FALSE(is64);
  EXPECT_FALSE(GetELFImageBitness(U(FTmp.Write("text", "hello, world")), is64));
  EXPECT_FALSE(GetELFImageBitness(U(ElfHeaderFile(FTmp, "e3", 3)), is64));
}

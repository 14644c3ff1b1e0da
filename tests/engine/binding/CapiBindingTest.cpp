// The engine's CryptoAPI binding over the CryptoAPI library and its reduced builds.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/CapiTestUtil.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/engines/EngineUnits.h"
#include "engine/binding/cryptapi.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

// Guards gTrace, because the debug sink can be called from several threads at once, as in
// ConcurrentFirstLoadsBindOnce where six threads load together.
std::mutex gTraceMutex;
// Holds every message the engine sends to the debug sink, converted to UTF-8 and kept in arrival
// order; the tests match against these lines.
std::vector<std::string> gTrace;

// SetUp installs this as the debug sink; taking the lock lets concurrent loads append without
// racing.
void CollectTrace(const char16_t* text) {
  std::lock_guard<std::mutex> g(gTraceMutex);
  gTrace.push_back(StringToUtf8(text));
}

class CapiBinding : public ::testing::Test {
 protected:
  // Points both library variables at the full test library before the engine units start, then
  // clears the trace so each test sees only the messages from its own steps.
  void SetUp() override {
    Use(CapiLibraryPath(), CapiLibraryPath());
    SetDebugSink(CollectTrace);
    StartEngineUnits();
    ClearTrace();
  }
  // Units are stopped before the sink is removed, so messages sent during shutdown still reach
  // CollectTrace; unsetting both variables keeps one test's library choice out of the next test.
  void TearDown() override {
    StopEngineUnits();
    SetDebugSink(nullptr);
    unsetenv("KORVEL_LIB_ADVAPI32_DLL");
    unsetenv("KORVEL_LIB_CRYPT32_DLL");
  }
  // Overwrites both variables (the third argument 1 forces replacement); tests call it again to
  // swap in a missing or reduced library before LoadCryptoAPI.
  static void Use(const std::string& advapi32, const std::string& crypt32) {
    setenv("KORVEL_LIB_ADVAPI32_DLL", advapi32.c_str(), 1);
    setenv("KORVEL_LIB_CRYPT32_DLL", crypt32.c_str(), 1);
  }
  static void ClearTrace() {
    std::lock_guard<std::mutex> g(gTraceMutex);
    gTrace.clear();
  }
  // Returns a copy taken under the lock, so callers can iterate it without holding the mutex.
  static std::vector<std::string> Trace() {
    std::lock_guard<std::mutex> g(gTraceMutex);
    return gTrace;
  }
  // Counts trace lines that contain part; a line with two occurrences still adds only 1, because
  // each comparison result is 0 or 1.
  static size_t Count(const std::string& part) {
    size_t n = 0;
    for (const auto& l : Trace()) n += l.find(part) != std::string::npos;
    return n;
  }
  // Lists the names of slots whose pointer is still null after loading, in table order; the list
  // is empty when every entry is bound.
  static std::vector<std::string> EmptySlots() {
    size_t count = 0;
    const TCapiSlot* slots = CapiSlots(count);
    std::vector<std::string> empty;
    for (size_t i = 0; i < count; ++i)
      if (!*slots[i].Slot) empty.push_back(StringToUtf8(slots[i].Name));
    return empty;
  }
};

TEST_F(CapiBinding, TableHas78EntriesOf68Required) {
  size_t count = 0;
  const TCapiSlot* slots = CapiSlots(count);
  ASSERT_EQ(count, 78u);
  size_t required = 0, advapi = 0;
  for (size_t i = 0; i < count; ++i) {
    // Required is added as 0 or 1, so the sum is the number of required entries.
    required += slots[i].Required;
    advapi += String(slots[i].Library) == u"advapi32.dll";
  }
  EXPECT_EQ(required, 68u);
  EXPECT_EQ(advapi, 24u);
  EXPECT_EQ(String(slots[0].Name), u"CryptAcquireContextW");
  EXPECT_EQ(String(slots[77].Name), u"PFXImportCertStore");
}

TEST_F(CapiBinding, CompleteBindingAndASecondLoadTracesNothing) {
  LoadCryptoAPI();
  EXPECT_TRUE(IsAdvapi32Loaded());
  EXPECT_TRUE(IsCrypt32Loaded());
  EXPECT_TRUE(IsCryptoAPIComplete());
  EXPECT_TRUE(EmptySlots().empty());
  EXPECT_EQ(Count("CryptLoadLibrary - Library loaded"), 2u);
  EXPECT_EQ(Count("not found"), 0u);
  // After the trace is cleared, a second load must emit nothing, which shows the binding keeps its
  // loaded state instead of loading again.
  ClearTrace();
  LoadCryptoAPI();
  EXPECT_TRUE(Trace().empty());
  EXPECT_TRUE(IsCryptoAPIComplete());
  // The slots reach the library.
  HCRYPTPROV p = 0;
  // Calls through the bound slot to show it points into the real library and not just at a
  // non-null address.
  ASSERT_TRUE(FCryptAcquireContextW(&p, nullptr, nullptr, 1, wincrypt::CRYPT_VERIFYCONTEXT));
  EXPECT_TRUE(FCryptReleaseContext(p, 0));
}

TEST_F(CapiBinding, MissingCrypt32IsNotTriedAgain) {
  Use(CapiLibraryPath(), "/nonexistent/libcrypt32-missing.so");
  LoadCryptoAPI();
  EXPECT_TRUE(IsAdvapi32Loaded());
  EXPECT_FALSE(IsCrypt32Loaded());
  EXPECT_FALSE(IsCryptoAPIComplete());
  EXPECT_EQ(Count("LoadCryptoAPI - can not load crypt32.dll"), 1u);
  // The advapi32 slots stay bound even though the crypt32 load failed.
  EXPECT_NE(FCryptAcquireContextW, nullptr);
  EXPECT_EQ(FCertOpenStore, nullptr);
  // Even with the library back in place, a later load does not retry.
  Use(CapiLibraryPath(), CapiLibraryPath());
  ClearTrace();
  LoadCryptoAPI();
  EXPECT_TRUE(Trace().empty());
  EXPECT_FALSE(IsCrypt32Loaded());
}

TEST_F(CapiBinding, MissingAdvapi32LeavesBothEmpty) {
  Use("/nonexistent/libadvapi32-missing.so", CapiLibraryPath());
  LoadCryptoAPI();
  EXPECT_FALSE(IsAdvapi32Loaded());
  // crypt32 is not loaded even though its path is valid, so a failed advapi32 load stops the whole
  // binding.
  EXPECT_FALSE(IsCrypt32Loaded());
  EXPECT_FALSE(IsCryptoAPIComplete());
  EXPECT_EQ(Count("LoadCryptoAPI - can not load advapi32.dll"), 1u);
  // A library that fails to load leaves the CAPI last error at 0.
  EXPECT_EQ(GetCAPILastError(), 0u);
}

TEST_F(CapiBinding, OptionalEntryMissingStillCompleteRequiredMissingIsNot) {
  Use(CapiLibraryPath(), CapiTestOnlyLibrary("libkorvel_capi_nopfx.so"));
  LoadCryptoAPI();
  // PFXImportCertStore is optional, so the binding counts as complete with only that slot empty.
  EXPECT_TRUE(IsCryptoAPIComplete());
  EXPECT_EQ(EmptySlots(), std::vector<std::string>{"PFXImportCertStore"});
  EXPECT_EQ(Count("CryptGetProcAddress - Proc PFXImportCertStore not found"), 1u);
  // Unloads so the next LoadCryptoAPI binds again from the new paths.
  UnLoadCryptoAPI();

  Use(CapiTestOnlyLibrary("libkorvel_capi_nodecrypt.so"), CapiLibraryPath());
  ClearTrace();
  LoadCryptoAPI();
  EXPECT_TRUE(IsAdvapi32Loaded());
  EXPECT_TRUE(IsCrypt32Loaded());
  // CryptDecrypt is required, so its empty slot makes the binding incomplete even though both
  // libraries loaded.
  EXPECT_FALSE(IsCryptoAPIComplete());
  EXPECT_EQ(EmptySlots(), std::vector<std::string>{"CryptDecrypt"});
}

TEST_F(CapiBinding, UnloadTracesItsSteps) {
  LoadCryptoAPI();
  ClearTrace();
  UnLoadCryptoAPI();
  EXPECT_EQ(Trace(), (std::vector<std::string>{"UnLoadCryptoAPI - Start", "UnLoadCryptoAPI - Enter",
                                               "UnLoadCryptoAPI - Leave", "UnLoadCryptoAPI - Finish"}));
  EXPECT_FALSE(IsAdvapi32Loaded());
  EXPECT_EQ(FCryptAcquireContextW, nullptr);
}

TEST_F(CapiBinding, ConcurrentFirstLoadsBindOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([] { LoadCryptoAPI(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(IsCryptoAPIComplete());
  // Six threads raced the first load, but each library's load start is traced exactly once.
  EXPECT_EQ(Count("CryptLoadLibrary - Start load library advapi32.dll"), 1u);
  EXPECT_EQ(Count("CryptLoadLibrary - Start load library crypt32.dll"), 1u);
}

TEST_F(CapiBinding, LastErrorTracedAsSignedDecimalWithItsText) {
  LoadCryptoAPI();
  HCRYPTPROV p = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&p, nullptr, nullptr, 1, wincrypt::CRYPT_VERIFYCONTEXT));
  HCRYPTHASH h = 0;
  // This call is expected to fail, leaving 0x80090008 as the last error.
  ASSERT_FALSE(FCryptCreateHash(p, 0x8028, 0, 0, &h));
  EXPECT_EQ(GetCAPILastError(), 0x80090008u);
  ClearTrace();
  // The code is returned as signed 32-bit: 0x80090008 is 2148073480, and 2148073480 minus
  // 4294967296 gives -2146893816.
  EXPECT_EQ(ReportLastError(u"CreateHash"), -2146893816);
  EXPECT_EQ(Trace(), std::vector<std::string>{"Error -2146893816: CreateHash. Invalid algorithm specified"});
  FCryptReleaseContext(p, 0);
  // A code of the caller's, and one without a text.
  ClearTrace();
  // 0x80090016 is 2148073494, which becomes -2146893802 as signed; the same value is returned
  // unchanged and traced.
  EXPECT_EQ(TraceErrorCode(static_cast<int32_t>(0x80090016), u"Open"), static_cast<int32_t>(0x80090016));
  EXPECT_EQ(TraceErrorCode(12345, u"Other"), 12345);
  // A code with no system text still gets a line, ending in ". " with nothing after it.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"Error -2146893802: Open. Keyset does not exist",
                                               "Error 12345: Other. "}));
  // Starts from a non-empty value to show the call overwrites the text, and to show an unknown
  // code clears it.
  String text = u"stale";
  GetSystemErrorText(wincrypt::ERROR_MORE_DATA, text);
  EXPECT_EQ(text, u"More data is available");
  GetSystemErrorText(12345, text);
  EXPECT_TRUE(text.empty());
}

// Has the CryptEncryptMessage signature so it can be placed in FCryptEncryptMessage to test that
// the promise follows the bound pointer.
BOOL OwnEncrypt(PCRYPT_ENCRYPT_MESSAGE_PARA, DWORD, PCCERT_CONTEXT[], const BYTE*, DWORD, BYTE*, DWORD*) {
  return 0;
}

// The build's library folder first on PATH, where the engine finds a library named without
// its variable; PATH as it was afterwards.
struct TLibraryFolderOnPath {
  // An unset PATH is saved as empty, so the destructor leaves PATH set to an empty value.
  std::string Saved;
  TLibraryFolderOnPath() {
    const char* path = std::getenv("PATH");
    Saved = path ? path : "";
    // Takes the folder part of the library path, everything before its last '/'.
    const std::string lib = CapiLibraryPath().substr(0, CapiLibraryPath().rfind('/'));
    setenv("PATH", (lib + ":" + Saved).c_str(), 1);
  }
  ~TLibraryFolderOnPath() { setenv("PATH", Saved.c_str(), 1); }
};

// The library's promise to write its messages whole is taken only from the library found by
// its own name, and only for the functions of that library: not when either name is given
// through its variable (even for this library), nor for a function put in its slot.
TEST_F(CapiBinding, WholeMessagePromiseOnlyFromTheLibraryFoundByItsName) {
  TLibraryFolderOnPath onPath;
  struct TCase {
    bool Advapi32Named, Crypt32Named;
  } cases[] = {{true, true}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    // Labels failures with the case as digits, for example "10".
    SCOPED_TRACE(std::to_string(c.Advapi32Named) + std::to_string(c.Crypt32Named));
    Use(CapiLibraryPath(), CapiLibraryPath());
    if (!c.Advapi32Named) unsetenv("KORVEL_LIB_ADVAPI32_DLL");
    if (!c.Crypt32Named) unsetenv("KORVEL_LIB_CRYPT32_DLL");
    LoadCryptoAPI();
    ASSERT_TRUE(IsCryptoAPIComplete());
    EXPECT_FALSE(EncryptMessageWritesWhole());
    EXPECT_FALSE(DecryptMessageWritesWhole());
    UnLoadCryptoAPI();
  }
  unsetenv("KORVEL_LIB_ADVAPI32_DLL");
  unsetenv("KORVEL_LIB_CRYPT32_DLL");
  LoadCryptoAPI();
  ASSERT_TRUE(IsCryptoAPIComplete());
  EXPECT_TRUE(EncryptMessageWritesWhole());
  EXPECT_TRUE(DecryptMessageWritesWhole());
  const PFN_CryptEncryptMessage bound = FCryptEncryptMessage;
  FCryptEncryptMessage = &OwnEncrypt;
  // Replacing only the encrypt slot turns off only the encrypt promise; putting the bound pointer
  // back turns it on again.
  EXPECT_FALSE(EncryptMessageWritesWhole());
  EXPECT_TRUE(DecryptMessageWritesWhole());
  FCryptEncryptMessage = bound;
  EXPECT_TRUE(EncryptMessageWritesWhole());
  UnLoadCryptoAPI();
  // After unloading, the promise is gone along with the slots.
  EXPECT_FALSE(EncryptMessageWritesWhole());
}

TEST(CapiBindingHelpers, AllocCopyAndWideLengths) {
  // A null source or a zero length both give nullptr instead of an allocation.
  EXPECT_EQ(AllocCopy(nullptr, 4), nullptr);
  EXPECT_EQ(AllocCopy("abc", 0), nullptr);
  void* copy = AllocCopy("abcd", 4);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, "abcd", 4), 0);
  std::free(copy);
  String s = u"\U0001F600x";
  // U+1F600 takes two UTF-16 units and "x" takes one, so the length is 3.
  EXPECT_EQ(WideStrLength(s), 3u);
  SetWideTextLength(s, 1);
  // The string is cut to one char16_t unit, which keeps only the first half of the pair.
  EXPECT_EQ(s.size(), 1u);
}

}  // namespace
}  // namespace korvel::test

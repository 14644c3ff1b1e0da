// The wrapper's key write into a token container: the key pair made in a temporary context
// arrives in the token and signs; a failure injected at each CryptoAPI call of the write
// answers that step's code and text and leaves no key handle and no context behind.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/EngineHelpers.h"
#include "engine/binding/CapiErrors.h"
#include "engine/wrapper/capi2_h.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;
using namespace korvel::signcore;

const char16_t kToken[] = u"GOST R 34.10-2001 Rutoken CSP";
constexpr uint32_t kInjected = 0x80090020;  // NTE_FAIL

// The CryptoAPI calls the write makes, by slot.
enum class Slot { Acquire, GenKey, GetKeyParam, SetKeyParam, ExportKey, ImportKey, SetProvParam, Count };

// Counting and failing slots around the binding's ones.
struct TSlots {
  std::mutex M;
  std::set<HCRYPTKEY> Keys;       // live key handles made through the slots
  std::set<HCRYPTPROV> Contexts;  // live contexts acquired through the slots
  int Calls[static_cast<int>(Slot::Count)] = {};
  Slot FailSlot = Slot::Count;
  int FailAt = 0;
  std::atomic<uint32_t> Injected{0};

  PFN_CryptAcquireContextW Acquire = nullptr;
  PFN_CryptReleaseContext Release = nullptr;
  PFN_CryptGenKey GenKey = nullptr;
  PFN_CryptImportKey ImportKey = nullptr;
  PFN_CryptDestroyKey DestroyKey = nullptr;
  PFN_CryptGetKeyParam GetKeyParam = nullptr;
  PFN_CryptSetKeyParam SetKeyParam = nullptr;
  PFN_CryptExportKey ExportKey = nullptr;
  PFN_CryptSetProvParam SetProvParam = nullptr;

  // Counts the call; true when this one is to fail.
  bool Fails(Slot s) {
    std::lock_guard<std::mutex> g(M);
    const int n = ++Calls[static_cast<int>(s)];
    if (s != FailSlot || n != FailAt) return false;
    Injected = kInjected;
    return true;
  }
  void Arm(Slot s, int at) {
    std::lock_guard<std::mutex> g(M);
    std::fill(std::begin(Calls), std::end(Calls), 0);
    FailSlot = s;
    FailAt = at;
    Injected = 0;
  }
  void AddKey(BOOL ok, HCRYPTKEY* k) {
    std::lock_guard<std::mutex> g(M);
    if (ok && k && *k) Keys.insert(*k);
  }
};
TSlots& S() {
  static TSlots s;
  return s;
}

BOOL TAcquire(HCRYPTPROV* p, LPCWSTR c, LPCWSTR n, DWORD t, DWORD f) {
  if (S().Fails(Slot::Acquire)) return 0;
  const BOOL ok = S().Acquire(p, c, n, t, f);
  std::lock_guard<std::mutex> g(S().M);
  if (ok) S().Contexts.insert(*p);
  return ok;
}
BOOL TRelease(HCRYPTPROV p, DWORD f) {
  const BOOL ok = S().Release(p, f);
  std::lock_guard<std::mutex> g(S().M);
  if (ok) S().Contexts.erase(p);
  return ok;
}
BOOL TGenKey(HCRYPTPROV p, ALG_ID a, DWORD f, HCRYPTKEY* k) {
  if (S().Fails(Slot::GenKey)) return 0;
  const BOOL ok = S().GenKey(p, a, f, k);
  S().AddKey(ok, k);
  return ok;
}
BOOL TImportKey(HCRYPTPROV p, const BYTE* d, DWORD n, HCRYPTKEY pub, DWORD f, HCRYPTKEY* k) {
  if (S().Fails(Slot::ImportKey)) return 0;
  const BOOL ok = S().ImportKey(p, d, n, pub, f, k);
  S().AddKey(ok, k);
  return ok;
}
BOOL TDestroyKey(HCRYPTKEY k) {
  const BOOL ok = S().DestroyKey(k);
  std::lock_guard<std::mutex> g(S().M);
  if (ok) S().Keys.erase(k);
  return ok;
}
BOOL TGetKeyParam(HCRYPTKEY k, DWORD p, BYTE* d, DWORD* n, DWORD f) {
  if (S().Fails(Slot::GetKeyParam)) return 0;
  return S().GetKeyParam(k, p, d, n, f);
}
BOOL TSetKeyParam(HCRYPTKEY k, DWORD p, const BYTE* d, DWORD f) {
  if (S().Fails(Slot::SetKeyParam)) return 0;
  return S().SetKeyParam(k, p, d, f);
}
BOOL TExportKey(HCRYPTKEY k, HCRYPTKEY e, DWORD t, DWORD f, BYTE* d, DWORD* n) {
  if (S().Fails(Slot::ExportKey)) return 0;
  return S().ExportKey(k, e, t, f, d, n);
}
BOOL TSetProvParam(HCRYPTPROV p, DWORD param, const BYTE* d, DWORD f) {
  if (S().Fails(Slot::SetProvParam)) return 0;
  return S().SetProvParam(p, param, d, f);
}

// The injected code while an injection is pending, else the library's last error.
uint32_t TestLastError() {
  const uint32_t injected = S().Injected.load();
  return injected ? injected : GetCAPILastError();
}

class TWriteWrapper : public TCryptoAPI20_DLL {
 public:
  TWriteWrapper() : TCryptoAPI20_DLL(u"", 60, 5) {
    FProviderName = kToken;
    FProviderType = 75;
  }
  using TCryptoAPI20_DLL::CopyDHKeyParam;
  using TCryptoAPI20_DLL::GenerateKeyAndWriteItInContext;
};

class TokenWrite : public EngineHelpersTest {
 protected:
  void SetUp() override {
    EngineHelpersTest::SetUp();
    if (!GostEngineAvailable()) GTEST_SKIP() << "no GOST engine";
    // The wrapper (with its own provider context) and the token container, made before the
    // slots are counted.
    Wrapper = std::make_unique<TWriteWrapper>();
    ASSERT_TRUE(FCryptAcquireContextW(&Token, u"\\\\.\\Aktiv Rutoken 0\\write", kToken, 75, w::CRYPT_NEWKEYSET))
        << std::hex << GetCAPILastError();
    TSlots& s = S();
    s.Keys.clear();
    s.Contexts.clear();
    s.Arm(Slot::Count, 0);
    s.Acquire = FCryptAcquireContextW, FCryptAcquireContextW = &TAcquire;
    s.Release = FCryptReleaseContext, FCryptReleaseContext = &TRelease;
    s.GenKey = FCryptGenKey, FCryptGenKey = &TGenKey;
    s.ImportKey = FCryptImportKey, FCryptImportKey = &TImportKey;
    s.DestroyKey = FCryptDestroyKey, FCryptDestroyKey = &TDestroyKey;
    s.GetKeyParam = FCryptGetKeyParam, FCryptGetKeyParam = &TGetKeyParam;
    s.SetKeyParam = FCryptSetKeyParam, FCryptSetKeyParam = &TSetKeyParam;
    s.ExportKey = FCryptExportKey, FCryptExportKey = &TExportKey;
    s.SetProvParam = FCryptSetProvParam, FCryptSetProvParam = &TSetProvParam;
    Hooked = true;
    SetCapiErrorSource(&TestLastError, nullptr);
  }
  void TearDown() override {
    Wrapper.reset();
    if (Hooked) {
      TSlots& s = S();
      FCryptAcquireContextW = s.Acquire;
      FCryptReleaseContext = s.Release;
      FCryptGenKey = s.GenKey;
      FCryptImportKey = s.ImportKey;
      FCryptDestroyKey = s.DestroyKey;
      FCryptGetKeyParam = s.GetKeyParam;
      FCryptSetKeyParam = s.SetKeyParam;
      FCryptExportKey = s.ExportKey;
      FCryptSetProvParam = s.SetProvParam;
      SetCapiErrorSource(nullptr, nullptr);
    }
    if (Token) FCryptReleaseContext(Token, 0);
    EngineHelpersTest::TearDown();
  }
  size_t LiveKeys() {
    std::lock_guard<std::mutex> g(S().M);
    return S().Keys.size();
  }
  size_t LiveContexts() {
    std::lock_guard<std::mutex> g(S().M);
    return S().Contexts.size();
  }
  bool TokenHasKey() {
    HCRYPTKEY k = 0;
    if (!FCryptGetUserKey(Token, w::AT_KEYEXCHANGE, &k)) return false;
    (Hooked ? S().DestroyKey : FCryptDestroyKey)(k);
    return true;
  }
  // The trace holds the failure record of the context (as RecordCapiError writes it).
  bool Recorded(const std::string& context) {
    const std::string code = std::to_string(static_cast<int32_t>(kInjected));
    for (const auto& l : Trace())
      if (l.find("Error " + code + ": " + context + ". ") != std::string::npos) return true;
    return false;
  }

  HCRYPTPROV Token = 0;
  bool Hooked = false;
  std::unique_ptr<TWriteWrapper> Wrapper;
};

// The write through the worker thread: the token's exchange key is new, it signs, and
// openssl with the GOST engine verifies the signature with the token's public key.
TEST_F(TokenWrite, WrittenKeySignsAndNothingIsLeft) {
  ASSERT_EQ(Wrapper->ImportNeedThreadFlag(true), 0);
  ASSERT_TRUE(Wrapper->NeedWorkerThread());
  ASSERT_FALSE(TokenHasKey());
  HCRYPTKEY key = 0;
  ASSERT_EQ(Wrapper->GenerateKeyAndWriteItInContext(Token, w::AT_KEYEXCHANGE, key, (512u << 16)), 0);
  ASSERT_NE(key, 0u);
  // Only the written key's handle is live, and the temporary context is gone.
  EXPECT_EQ(LiveKeys(), 1u);
  EXPECT_EQ(LiveContexts(), 0u);
  ASSERT_TRUE(TokenHasKey());
  // Asked without CRYPT_EXPORTABLE, the token's key does not leave it.
  DWORD n = 0;
  EXPECT_FALSE(FCryptExportKey(key, 0, w::PRIVATEKEYBLOB, 0, nullptr, &n));
  EXPECT_TRUE(FCryptDestroyKey(key));
  EXPECT_EQ(LiveKeys(), 0u);

  const std::string data = "платёжное поручение 42";
  HCRYPTHASH h = 0;
  ASSERT_TRUE(FCryptCreateHash(Token, 0x801E, 0, 0, &h));
  ASSERT_TRUE(FCryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
  n = 0;
  ASSERT_TRUE(FCryptSignHashW(h, w::AT_KEYEXCHANGE, nullptr, 0, nullptr, &n)) << std::hex << GetCAPILastError();
  std::vector<BYTE> sig(n);
  ASSERT_TRUE(FCryptSignHashW(h, w::AT_KEYEXCHANGE, nullptr, 0, sig.data(), &n));
  sig.resize(n);
  FCryptDestroyHash(h);
  std::reverse(sig.begin(), sig.end());  // openssl's byte order
  // The public key: the DER SubjectPublicKeyInfo inside the provider's exchange-key blob.
  n = 0;
  ASSERT_TRUE(FCryptGetProvParam(Token, w::PP_EXCHANGE_KEY_BLOB, nullptr, &n, 0));
  std::vector<BYTE> blob(n);
  ASSERT_TRUE(FCryptGetProvParam(Token, w::PP_EXCHANGE_KEY_BLOB, blob.data(), &n, 0));
  ASSERT_GT(blob.size(), 16u);
  TTempDir dir;
  dir.Write("pub.der", std::string(blob.begin() + 16, blob.end()));
  dir.Write("sig.bin", std::string(sig.begin(), sig.end()));
  dir.Write("data.bin", data);
  std::string out;
  ASSERT_EQ(Shell("openssl pkey -engine gost -pubin -inform DER -in " + dir / "pub.der" + " -out " + dir / "pub.pem" +
                  " 2>&1",
                  &out),
            0)
      << out;
  EXPECT_EQ(Shell("openssl dgst -engine gost -md_gost94 -verify " + dir / "pub.pem" + " -signature " +
                      dir / "sig.bin " + dir / "data.bin 2>&1",
                  &out),
            0)
      << out;
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
}

// A failure at each call of the write: the step's code (the injected error) and text, no
// key handle and no context left, and no key in the token.
TEST_F(TokenWrite, FailureAtEachStepReleasesEverything) {
  struct Case {
    Slot S;
    int At;
    const char* Context;
  };
  const std::string p = "GenerateKeyAndWriteItInContext - ";
  const Case cases[] = {
      {Slot::Acquire, 1, "CryptAcquireContext"},
      {Slot::GenKey, 1, "CryptGenKey"},
      {Slot::GenKey, 2, "CryptGenKey DHKeyReceiver"},
      {Slot::GenKey, 3, "CryptGenKey DHKeySender"},
      {Slot::GetKeyParam, 1, "=CopyDHKeyParam - FGetKeyParam (1)"},
      {Slot::GetKeyParam, 2, "=CopyDHKeyParam - FGetKeyParam (2)"},
      {Slot::SetKeyParam, 1, "=CopyDHKeyParam - FSetKeyParam"},
      {Slot::GetKeyParam, 3, "=CopyDHKeyParam - FGetKeyParam (1)"},
      {Slot::GetKeyParam, 4, "=CopyDHKeyParam - FGetKeyParam (2)"},
      {Slot::SetKeyParam, 2, "=CopyDHKeyParam - FSetKeyParam"},
      {Slot::SetKeyParam, 3, "CryptSetKeyParam KP_X"},
      {Slot::ExportKey, 1, "CryptExportKey1"},
      {Slot::ExportKey, 2, "CryptExportKey2"},
      {Slot::ImportKey, 1, "CryptImportKey3"},
      {Slot::ExportKey, 3, "CryptExportKey4"},
      {Slot::ExportKey, 4, "CryptExportKey5"},
      {Slot::ImportKey, 2, "CryptImportKey6"},
      {Slot::SetKeyParam, 4, "CryptSetKeyParam 1"},
      {Slot::SetKeyParam, 5, "CryptSetKeyParam 1"},
      {Slot::ExportKey, 5, "CryptExportKey7"},
      {Slot::ExportKey, 6, "CryptExportKey8"},
      {Slot::SetProvParam, 1, "CryptImport private Key (finish)"},
      {Slot::ImportKey, 3, "CryptImportKeyInThread"},
  };
  for (bool threads : {true, false}) {
    ASSERT_EQ(Wrapper->ImportNeedThreadFlag(threads), 0);
    for (const auto& c : cases) {
      const std::string context = c.Context[0] == '=' ? std::string(c.Context + 1) : p + c.Context;
      SCOPED_TRACE(context + (threads ? " (worker thread)" : " (direct)") + " call " + std::to_string(c.At));
      ClearTrace();
      S().Arm(c.S, c.At);
      HCRYPTKEY key = 77;
      EXPECT_EQ(Wrapper->GenerateKeyAndWriteItInContext(Token, w::AT_KEYEXCHANGE, key, 1),
                static_cast<int32_t>(kInjected));
      S().Arm(Slot::Count, 0);
      EXPECT_EQ(key, 0u);
      EXPECT_TRUE(Recorded(context));
      EXPECT_EQ(LiveKeys(), 0u);
      EXPECT_EQ(LiveContexts(), 0u);
      EXPECT_FALSE(TokenHasKey());
    }
  }
  // With nothing injected the same wrapper writes the key (the failures left no state).
  HCRYPTKEY key = 0;
  ASSERT_EQ(Wrapper->GenerateKeyAndWriteItInContext(Token, w::AT_KEYEXCHANGE, key, 1), 0);
  EXPECT_TRUE(TokenHasKey());
  EXPECT_TRUE(FCryptDestroyKey(key));
  EXPECT_EQ(LiveKeys(), 0u);
}

// CopyDHKeyParam copies a value as it is; a key without the parameter answers the
// provider's code.
TEST_F(TokenWrite, CopyDHKeyParamCopiesAndReportsTheProvidersCode) {
  HCRYPTPROV temp = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&temp, nullptr, kToken, 75, w::CRYPT_VERIFYCONTEXT));
  HCRYPTKEY sender = 0, receiver = 0, plain = 0;
  ASSERT_TRUE(FCryptGenKey(temp, 0xAA25, 0, &sender));
  ASSERT_TRUE(FCryptGenKey(Token, 0xAA25, 0x41, &receiver));
  EXPECT_EQ(Wrapper->CopyDHKeyParam(106, sender, receiver), 0);
  EXPECT_EQ(Wrapper->CopyDHKeyParam(103, sender, receiver), 0);
  ASSERT_TRUE(FCryptSetKeyParam(receiver, w::KP_X, nullptr, 0));
  auto param = [](HCRYPTKEY k, DWORD id) {
    DWORD n = 0;
    FCryptGetKeyParam(k, id, nullptr, &n, 0);
    std::vector<BYTE> v(n);
    FCryptGetKeyParam(k, id, v.data(), &n, 0);
    return v;
  };
  EXPECT_EQ(param(receiver, 106), param(sender, 106));
  // A key pair that is no ephemeral key has no agreement parameters: the provider's
  // NTE_BAD_TYPE comes back, recorded.
  ASSERT_TRUE(FCryptGenKey(temp, 0xAA24, 0, &plain));
  ClearTrace();
  EXPECT_EQ(Wrapper->CopyDHKeyParam(103, plain, receiver), static_cast<int32_t>(w::NTE_BAD_TYPE));
  EXPECT_EQ(Count("CopyDHKeyParam - FGetKeyParam (1)"), 1u);
  for (HCRYPTKEY k : {sender, receiver, plain}) EXPECT_TRUE(FCryptDestroyKey(k));
  EXPECT_TRUE(FCryptReleaseContext(temp, 0));
  EXPECT_EQ(LiveKeys(), 0u);
  EXPECT_EQ(LiveContexts(), 0u);
}

}  // namespace
}  // namespace korvel::test

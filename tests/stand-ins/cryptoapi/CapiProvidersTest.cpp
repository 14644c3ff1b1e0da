// Providers, key containers, handles, size queries and the library's exports.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "support/CapiTestUtil.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;
namespace fs = std::filesystem;

// Asks once per process whether OpenSSL's gost engine loads, using the exit status of "openssl
// engine gost -t". The static keeps the answer for every test that adds GOST rows.
bool GostPresent() {
  static const bool present = Shell("openssl engine gost -t >/dev/null") == 0;
  return present;
}

class CapiProviders : public CapiTest {
 protected:
  // A new disk container with a signature key.
  void MakeContainer(const char16_t* name, DWORD type = 1, bool withKey = false) {
    // CRYPT_NEWKEYSET fails when the name already exists, so each name is made once per test home.
    HCRYPTPROV h = 0;
    ASSERT_TRUE(C.CryptAcquireContextW(&h, name, nullptr, type, w::CRYPT_NEWKEYSET))
        << std::hex << C.GetLastError();
    if (withKey) {
      HCRYPTKEY k = 0;
      // Destroying the handle right away leaves the generated key stored in the container. Only
      // the handle goes.
      ASSERT_TRUE(C.CryptGenKey(h, w::AT_SIGNATURE, w::CRYPT_EXPORTABLE, &k)) << std::hex << C.GetLastError();
      C.CryptDestroyKey(k);
    }
    C.CryptReleaseContext(h, 0);
  }
  // The names CryptEnumProvidersW lists, in its order.
  std::vector<std::u16string> ProviderNames() {
    // Indexes upward until CryptEnumProvidersW fails, and takes any failure as the end of the
    // list. size is in bytes: 512 bytes are the 256 char16_t of buf.
    std::vector<std::u16string> list;
    for (DWORD i = 0;; ++i) {
      DWORD type = 0, size = 512;
      char16_t buf[256];
      if (!C.CryptEnumProvidersW(i, nullptr, 0, &type, buf, &size)) break;
      list.emplace_back(buf);
    }
    return list;
  }
  // The name of the provider a context of the type without a provider name gets; empty
  // when none opens.
  std::string UnnamedProviderName(DWORD type) {
    // A verify context opens no container, so it works under any type that has a provider.
    ProvHolder p;
    if (!C.CryptAcquireContextW(&p.H, nullptr, nullptr, type, w::CRYPT_VERIFYCONTEXT)) return {};
    char name[64];
    DWORD size = sizeof name;
    // PP_NAME comes back as a narrow string; the replacement-character test below shows it is
    // UTF-8.
    if (!C.CryptGetProvParam(p.H, w::PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0)) return {};
    return name;
  }
  bool Opens(const char16_t* name, DWORD type = 1) {
    HCRYPTPROV h = 0;
    // Flags 0 open only an existing container. On failure the last error stays for the caller to
    // read, as the memory-container test does.
    if (!C.CryptAcquireContextW(&h, name, nullptr, type, 0)) return false;
    C.CryptReleaseContext(h, 0);
    return true;
  }
};

TEST_F(CapiProviders, ExportsExactlyTheBindingNamesAndTheErrorPlumbing) {
  std::set<std::string> expected;
  // The expected export names are read from exports.txt, one per line, with blank lines skipped.
  // The count of 83 catches a truncated or padded list.
  std::istringstream names(ReadFile(std::string(KORVEL_SOURCE_DIR) + "/stand-ins/cryptoapi/exports.txt"));
  for (std::string n; std::getline(names, n);)
    if (!n.empty()) expected.insert(n);
  ASSERT_EQ(expected.size(), 83u);
  std::string out;
  // nm -D --defined-only lists the dynamic symbols the library itself defines, one per line as
  // address, type letter and name.
  ASSERT_EQ(Shell("nm -D --defined-only " + CapiLibraryPath(), &out), 0);
  std::set<std::string> exported;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream ls(line);
    std::string addr, kind, name;
    // Lines that lack three fields fail the extraction and add nothing.
    if (ls >> addr >> kind >> name) exported.insert(name);
  }
  // The sets must be equal: any extra export or any missing one fails.
  EXPECT_EQ(exported, expected);
}

TEST_F(CapiProviders, StoreProvidersNotServedFailWithCallNotImplemented) {
  // Only memory stores (provider 2) open through CertOpenStore; the system store
  // provider (10) is not served.
  C.SetLastError(0);
  // The store provider is passed as a small integer cast to LPCSTR, the way predefined providers
  // are named.
  EXPECT_EQ(C.CertOpenStore(reinterpret_cast<LPCSTR>(10), 0, 0, 0, nullptr), nullptr);
  EXPECT_EQ(C.GetLastError(), w::ERROR_CALL_NOT_IMPLEMENTED);
}

TEST_F(CapiProviders, BuiltInProviderListInOrderWithSizeQueries) {
  // The expected order: the built-in list, the GOST providers when the engine is present, the
  // pretend RSA providers, and then the token GOST providers.
  std::vector<std::pair<std::u16string, DWORD>> want = {
      {u"Microsoft Base Cryptographic Provider v1.0", 1},
      {u"Microsoft Enhanced Cryptographic Provider v1.0", 1},
      {u"Microsoft Strong Cryptographic Provider", 1},
      {u"Dekart RSA Cryptographic Provider v1.0", 1},
      {u"Microsoft Enhanced RSA and AES Cryptographic Provider", 24},
      {u"Avest CSP Base Demo", 24}};
  if (GostPresent()) {
    want.push_back({u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75});
    want.push_back({u"Crypto-Pro GOST R 34.10-2001 KC1 CSP", 75});
    want.push_back({u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80});
    want.push_back({u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", 81});
  }
  // The pretend providers: RSA keys under the types the engine branches on.
  want.push_back({u"Microsoft RSA SChannel Cryptographic Provider", 12});
  want.push_back({u"Tumar CSP", 25});
  want.push_back({u"Crypto Soft Gost3410-94 and ElGamal Cryptographic Provider", 72});
  want.push_back({u"Avest CSP", 420});
  want.push_back({u"Avest CSP Base", 421});
  want.push_back({u"Avest CSP Bel", 422});
  want.push_back({u"Avest CSP Bel Pro", 423});
  if (GostPresent()) {
    // The token GOST providers follow the built-in list.
    want.push_back({u"GOST R 34.10-2001 eToken CSP", 75});
    want.push_back({u"GOST R 34.10-2001 Rutoken CSP", 75});
    want.push_back({u"GOST R 34.10-2001 AirKey CSP", 75});
  }
  std::vector<std::pair<std::u16string, DWORD>> got;
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 0;
    // A null buffer with size 0 asks for the name's length in bytes, null included. The end of the
    // list reports ERROR_NO_MORE_ITEMS.
    if (!C.CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) {
      EXPECT_EQ(C.GetLastError(), w::ERROR_NO_MORE_ITEMS);
      break;
    }
    std::u16string name(size / 2, u'\0');
    // Two bytes, one char16_t, short of the need. The call must fail with ERROR_MORE_DATA and
    // write the full need back into small.
    DWORD small = size - 2;
    EXPECT_FALSE(C.CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &small));
    EXPECT_EQ(C.GetLastError(), w::ERROR_MORE_DATA);
    EXPECT_EQ(small, size);
    ASSERT_TRUE(C.CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &size));
    // Halving the bytes and dropping one unit removes the null. E.g. a 10-character name reports
    // 22 bytes, gets an 11-unit buffer and keeps 10 characters.
    name.resize(size / 2 - 1);
    got.push_back({name, type});
  }
  EXPECT_EQ(got, want);
}

// A configuration naming the RSA provider with AES gets SHA-256 from it; without a name,
// type 24 is that provider, as on Windows; under type 1 the name is refused.
TEST_F(CapiProviders, TheRsaProviderWithAesIsTheFirstOfItsTypeAndHashesSha256) {
  const char16_t* aes = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
  EXPECT_EQ(UnnamedProviderName(24), "Microsoft Enhanced RSA and AES Cryptographic Provider");
  ProvHolder named;
  // A null container with CRYPT_VERIFYCONTEXT opens the named provider under its own type, 24.
  ASSERT_TRUE(C.CryptAcquireContextW(&named.H, nullptr, aes, 24, w::CRYPT_VERIFYCONTEXT)) << std::hex << C.GetLastError();
  HCRYPTHASH hash = 0;
  EXPECT_TRUE(C.CryptCreateHash(named.H, w::CALG_SHA_256, 0, 0, &hash)) << std::hex << C.GetLastError();
  if (hash) C.CryptDestroyHash(hash);
  ProvHolder wrongType;
  // The same name under type 1 is refused with the code the acquire table also expects for a
  // provider of another type.
  EXPECT_FALSE(C.CryptAcquireContextW(&wrongType.H, nullptr, aes, 1, w::CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(C.GetLastError(), 0x8009001Bu);
}

TEST_F(CapiProviders, ProvidersConfInFileOrderAndNullNameTakesTheTypesFirst) {
  // Lines starting with '#' and blank lines are skipped, and each other line is a type, a space
  // and a name. The type 7 line does not appear in the list, while the others keep file order.
  Dir.Write("providers.conf",
            "# our list\n24 Second RSA\n1 First RSA\n\n7 Unknown Type\n24 Third RSA\n");
  const std::vector<std::u16string> names = ProviderNames();
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Second RSA", u"First RSA", u"Third RSA"}));
  // With no provider name, type 24 takes the first type-24 line of the file.
  EXPECT_EQ(UnnamedProviderName(24), "Second RSA");
  ProvHolder q;
  // While the file exists it replaces the built-in list, so a built-in name fails with
  // NTE_KEYSET_NOT_DEF.
  EXPECT_FALSE(C.CryptAcquireContextW(&q.H, nullptr, u"Microsoft Base Cryptographic Provider v1.0", 1,
                                      w::CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(C.GetLastError(), w::NTE_KEYSET_NOT_DEF);
}

TEST_F(CapiProviders, ProviderListFollowsProvidersConfWhenItIsRewrittenOrRemoved) {
  const std::vector<std::u16string> builtIn = ProviderNames();
  ASSERT_FALSE(builtIn.empty());
  // The file is read again on every call, so each rewrite shows at once without reloading the
  // library.
  Dir.Write("providers.conf", "1 Only RSA\n");
  EXPECT_EQ(ProviderNames(), std::vector<std::u16string>{u"Only RSA"});
  Dir.Write("providers.conf", "24 Other RSA\n1 Only RSA\n");
  EXPECT_EQ(ProviderNames(), (std::vector<std::u16string>{u"Other RSA", u"Only RSA"}));
  ProvHolder p;
  ASSERT_TRUE(C.CryptAcquireContextW(&p.H, nullptr, u"Other RSA", 24, w::CRYPT_VERIFYCONTEXT))
      << std::hex << C.GetLastError();
  // After the file is removed, the built-in list comes back and the names from the file stop
  // opening.
  fs::remove(Dir / "providers.conf");
  EXPECT_EQ(ProviderNames(), builtIn);
  ProvHolder q;
  EXPECT_FALSE(C.CryptAcquireContextW(&q.H, nullptr, u"Other RSA", 24, w::CRYPT_VERIFYCONTEXT));
}

TEST_F(CapiProviders, IllFormedProviderNamesInProvidersConfReadWithReplacementCharacters) {
  // Each ill-formed sequence reads as one U+FFFD and the rest of the line stays. The reader
  // used to drop a stray byte, end the name at a cut sequence and decode the overlong
  // C0 AF as "/".
  Dir.Write("providers.conf", "1 Stray\x80" "Byte\n1 Over\xC0\xAFlong\n24 Cut\xE2\x82\n");
  const std::vector<std::u16string> names = ProviderNames();
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Stray\uFFFDByte", u"Over\uFFFD\uFFFDlong", u"Cut\uFFFD"}));
  ProvHolder p;
  // The lowercase "cut" still finds the provider, so provider names match without regard to case.
  ASSERT_TRUE(C.CryptAcquireContextW(&p.H, nullptr, u"cut\uFFFD", 24, w::CRYPT_VERIFYCONTEXT))
      << std::hex << C.GetLastError();
  char name[64];
  DWORD size = sizeof name;
  ASSERT_TRUE(C.CryptGetProvParam(p.H, w::PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0));
  // PP_NAME returns the stored spelling in UTF-8, with U+FFFD written as EF BF BD.
  EXPECT_STREQ(name, "Cut\xEF\xBF\xBD");
}

TEST_F(CapiProviders, ContainerNameWithLoneSurrogateIsRefused) {
  // A container's files are found by its name: a lone surrogate is refused, so two names
  // that differ only there never share one container.
  const std::u16string high{u'k', char16_t(0xD800)}, low{u'k', char16_t(0xDC00)};
  // Both a lone high surrogate and a lone low one are tried under each of the three acquire modes.
  // Each call must refuse and leave h at 0.
  for (const auto& name : {high, low}) {
    for (DWORD flags : {DWORD(w::CRYPT_NEWKEYSET), DWORD(0), DWORD(w::CRYPT_DELETEKEYSET)}) {
      HCRYPTPROV h = 0;
      EXPECT_FALSE(C.CryptAcquireContextW(&h, name.c_str(), nullptr, 1, flags)) << flags;
      EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEYSET_PARAM) << flags;
      EXPECT_EQ(h, 0u);
    }
  }
  // The refused names left no container under a replaced spelling.
  EXPECT_FALSE(Opens(u"k\uFFFD"));
  MakeContainer(u"k\U0001F600");  // a pair of surrogates is a character like any other
  EXPECT_TRUE(Opens(u"k\U0001F600"));
}

// Exists makes the container before the call. Name and Provider may be null. Error is the expected
// last error, 0 when the call must succeed.
struct AcquireCase {
  const char* Title;
  bool Exists;
  const char16_t* Name;
  const char16_t* Provider;
  DWORD Type;
  DWORD Flags;
  DWORD Error;  // 0: success
};

TEST_F(CapiProviders, AcquireTable) {
  // "verify + new" makes a named container in memory, as the memory-container test shows. Provider
  // names match without regard to case. A provider listed under type 24 and asked for under type 1
  // is refused.
  const AcquireCase cases[] = {
      {"new", false, u"c", nullptr, 1, w::CRYPT_NEWKEYSET, 0},
      {"new on existing", true, u"c", nullptr, 1, w::CRYPT_NEWKEYSET, w::NTE_EXISTS},
      {"existing", true, u"c", nullptr, 1, 0, 0},
      {"missing", false, u"c", nullptr, 1, 0, w::NTE_BAD_KEYSET},
      {"delete", true, u"c", nullptr, 1, w::CRYPT_DELETEKEYSET, 0},
      {"delete missing", false, u"c", nullptr, 1, w::CRYPT_DELETEKEYSET, w::NTE_BAD_KEYSET},
      {"silent", true, u"c", nullptr, 1, w::CRYPT_SILENT, 0},
      {"silent missing", false, u"c", nullptr, 1, w::CRYPT_SILENT, w::NTE_BAD_KEYSET},
      {"verify", false, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT, 0},
      {"verify + new", false, u"m", nullptr, 24, w::CRYPT_VERIFYCONTEXT | w::CRYPT_NEWKEYSET, 0},
      {"named provider", true, u"c", u"microsoft enhanced cryptographic provider v1.0", 1, 0, 0},
      {"unknown provider", true, u"c", u"No Such Provider", 1, 0, w::NTE_KEYSET_NOT_DEF},
      {"provider of another type", true, u"c", u"Avest CSP Base Demo", 1, 0, 0x8009001B},
      {"unknown type", false, nullptr, nullptr, 99, w::CRYPT_VERIFYCONTEXT, w::NTE_PROV_TYPE_NOT_DEF},
      {"unknown flag", true, u"c", nullptr, 1, 0x4, w::NTE_BAD_FLAGS},
      {"verify + delete", false, u"c", nullptr, 1, w::CRYPT_VERIFYCONTEXT | w::CRYPT_DELETEKEYSET,
       w::NTE_BAD_FLAGS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Title);
    // Each row gets its own home through KORVEL_CAPI_HOME, so a container made for one row never
    // exists in the next.
    TTempDir home;
    setenv("KORVEL_CAPI_HOME", home.Path().c_str(), 1);
    if (c.Exists) MakeContainer(c.Name);
    HCRYPTPROV h = 0;
    C.SetLastError(0);
    // The last error is cleared first so the failure branch sees only what this call sets.
    BOOL ok = C.CryptAcquireContextW(&h, c.Name, c.Provider, c.Type, c.Flags);
    if (c.Error == 0) {
      EXPECT_TRUE(ok) << std::hex << C.GetLastError();
      // A successful delete hands back no handle, and the container no longer opens.
      if (c.Flags & w::CRYPT_DELETEKEYSET) {
        EXPECT_EQ(h, 0u);
        EXPECT_FALSE(Opens(c.Name));
      } else {
        EXPECT_NE(h, 0u);
      }
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(C.GetLastError(), c.Error) << std::hex << C.GetLastError();
      EXPECT_EQ(h, 0u);
    }
    // Only a successful open, not a delete, returns a handle that must be released.
    if (h) {
      EXPECT_TRUE(C.CryptReleaseContext(h, 0));
    }
  }
  // Points the library back at the fixture's home for the rest of the test.
  setenv("KORVEL_CAPI_HOME", Dir.Path().c_str(), 1);
}

TEST_F(CapiProviders, NamedMemoryContainerLivesWhileAHandleHoldsIt) {
  HCRYPTPROV a = 0, b = 0, again = 0;
  // CRYPT_VERIFYCONTEXT together with a name and CRYPT_NEWKEYSET makes a container held in memory.
  // A second make under the same name fails with NTE_EXISTS.
  const DWORD memNew = w::CRYPT_VERIFYCONTEXT | w::CRYPT_NEWKEYSET;
  ASSERT_TRUE(C.CryptAcquireContextW(&a, u"mem", nullptr, 1, memNew));
  EXPECT_FALSE(C.CryptAcquireContextW(&again, u"mem", nullptr, 1, memNew));
  EXPECT_EQ(C.GetLastError(), w::NTE_EXISTS);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(C.CryptGenKey(a, w::AT_SIGNATURE, 0, &k));
  ASSERT_TRUE(C.CryptDestroyKey(k));
  // Found by its name inside this process, with its key.
  ASSERT_TRUE(C.CryptAcquireContextW(&b, u"mem", nullptr, 1, 0));
  ASSERT_TRUE(C.CryptGetUserKey(b, w::AT_SIGNATURE, &k));
  C.CryptDestroyKey(k);
  // Nothing is written under keys/1: the folder is either missing or empty.
  EXPECT_FALSE(fs::exists(Dir / "keys/1") && !fs::is_empty(Dir / "keys/1"));
  // Releasing a leaves the container alive because b still holds it.
  ASSERT_TRUE(C.CryptReleaseContext(a, 0));
  EXPECT_TRUE(Opens(u"mem"));
  ASSERT_TRUE(C.CryptReleaseContext(b, 0));
  // The last handle is gone, and so is the container.
  EXPECT_FALSE(Opens(u"mem"));
  EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEYSET);

  // CRYPT_DELETEKEYSET makes a live one unfindable at once.
  ASSERT_TRUE(C.CryptAcquireContextW(&a, u"mem2", nullptr, 1, memNew));
  // The delete succeeds while a still holds the container, and at once the name opens no more.
  // Releasing a afterwards still succeeds.
  ASSERT_TRUE(C.CryptAcquireContextW(&again, u"mem2", nullptr, 1, w::CRYPT_DELETEKEYSET));
  EXPECT_FALSE(Opens(u"mem2"));
  ASSERT_TRUE(C.CryptReleaseContext(a, 0));
}

// Runs each getter through three calls. A null buffer must succeed with a nonzero need. A buffer
// one byte short must fail with ERROR_MORE_DATA and report the need. An exact buffer must succeed
// and leave the count at need.
TEST_F(CapiProviders, EveryGetterAnswersItsSizeAndMoreData) {
  ProvHolder p;
  ASSERT_TRUE(C.CryptAcquireContextW(&p.H, u"sizes", nullptr, 24, w::CRYPT_NEWKEYSET));
  HCRYPTKEY sig = 0, kx = 0;
  ASSERT_TRUE(C.CryptGenKey(p.H, w::AT_SIGNATURE, w::CRYPT_EXPORTABLE, &sig));
  ASSERT_TRUE(C.CryptGenKey(p.H, w::AT_KEYEXCHANGE, 0, &kx));
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(C.CryptCreateHash(p.H, w::CALG_SHA_256, 0, 0, &hash));
  std::string cert = ReadFile(std::string(KORVEL_SOURCE_DIR) + "/tests/stand-ins/cryptoapi/data/cert.der");
  ASSERT_FALSE(cert.empty());
  // KP_CERTIFICATE takes only a pointer; the certificate's length comes from its own DER encoding.
  ASSERT_TRUE(C.CryptSetKeyParam(sig, w::KP_CERTIFICATE, reinterpret_cast<const BYTE*>(cert.data()), 0));
  using Getter = std::function<BOOL(BYTE*, DWORD*)>;
  // param is captured by value because the outer lambda returns before the getter runs. p, sig and
  // hash are captured by reference and live through the loop.
  auto prov = [&](DWORD param) { return Getter([&, param](BYTE* b, DWORD* n) { return C.CryptGetProvParam(p.H, param, b, n, 0); }); };
  auto key = [&](DWORD param) { return Getter([&, param](BYTE* b, DWORD* n) { return C.CryptGetKeyParam(sig, param, b, n, 0); }); };
  auto hashp = [&](DWORD param) { return Getter([&, param](BYTE* b, DWORD* n) { return C.CryptGetHashParam(hash, param, b, n, 0); }); };
  const std::pair<const char*, Getter> getters[] = {
      {"PP_NAME", prov(w::PP_NAME)},
      {"PP_CONTAINER", prov(w::PP_CONTAINER)},
      {"PP_VERSION", prov(w::PP_VERSION)},
      {"PP_UNIQUE_CONTAINER", prov(w::PP_UNIQUE_CONTAINER)},
      {"PP 111", prov(w::PP_FQCN)},
      {"PP 211", prov(w::PP_SIGNATURE_KEY_BLOB)},
      {"PP 212", prov(w::PP_EXCHANGE_KEY_BLOB)},
      {"PP 217", prov(w::PP_CARRIER_TYPES)},
      {"PP_ENUMALGS", Getter([&](BYTE* b, DWORD* n) { return C.CryptGetProvParam(p.H, w::PP_ENUMALGS, b, n, w::CRYPT_FIRST); })},
      {"KP_ALGID", key(w::KP_ALGID)},
      {"KP_CERTIFICATE", key(w::KP_CERTIFICATE)},
      {"KP 107", key(w::KP_PUBLIC_BLOB)},
      {"KP 1001", key(w::KP_PARAM_TEXT)},
      {"HP_HASHSIZE", hashp(w::HP_HASHSIZE)},
      {"HP_HASHVAL", hashp(w::HP_HASHVAL)},
      {"CryptExportKey", Getter([&](BYTE* b, DWORD* n) { return C.CryptExportKey(sig, 0, w::PRIVATEKEYBLOB, 0, b, n); })},
      {"CryptSignHashW", Getter([&](BYTE* b, DWORD* n) { return C.CryptSignHashW(hash, w::AT_SIGNATURE, nullptr, 0, b, n); })},
      {"CryptExportPublicKeyInfo", Getter([&](BYTE* b, DWORD* n) {
         return C.CryptExportPublicKeyInfo(p.H, w::AT_SIGNATURE, w::ENCODING_TYPE, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(b), n);
       })},
  };
  for (const auto& [title, get] : getters) {
    SCOPED_TRACE(title);
    DWORD need = 0;
    ASSERT_TRUE(get(nullptr, &need)) << std::hex << C.GetLastError();
    ASSERT_GT(need, 0u);
    // A uint64_t vector gives an 8-byte aligned buffer for structures such as
    // CERT_PUBLIC_KEY_INFO. need / 8 + 2 elements always cover need bytes.
    std::vector<uint64_t> buf(need / 8 + 2);
    BYTE* out = reinterpret_cast<BYTE*>(buf.data());
    DWORD small = need - 1;
    EXPECT_FALSE(get(out, &small));
    EXPECT_EQ(C.GetLastError(), w::ERROR_MORE_DATA);
    EXPECT_EQ(small, need);
    DWORD exact = need;
    EXPECT_TRUE(get(out, &exact)) << std::hex << C.GetLastError();
    EXPECT_EQ(exact, need);
  }
  // The certificate file still has the length read before, so storing it in the key left the file
  // as it was.
  EXPECT_EQ(ReadFile(std::string(KORVEL_SOURCE_DIR) + "/tests/stand-ins/cryptoapi/data/cert.der").size(), cert.size());
  C.CryptDestroyHash(hash);
  C.CryptDestroyKey(sig);
  C.CryptDestroyKey(kx);
}

TEST_F(CapiProviders, ErrorTextsWithSizeQueryAndNoneForUnknownCodes) {
  DWORD n = 0;
  // n counts char16_t units including the null: the text is built from n units and compared with
  // the message plus u'\0'.
  ASSERT_TRUE(C.CapiErrorText(w::NTE_BAD_KEYSET, nullptr, &n));
  std::u16string text(n, u'\0');
  DWORD small = n - 1;
  EXPECT_FALSE(C.CapiErrorText(w::NTE_BAD_KEYSET, text.data(), &small));
  EXPECT_EQ(C.GetLastError(), w::ERROR_MORE_DATA);
  ASSERT_TRUE(C.CapiErrorText(w::NTE_BAD_KEYSET, text.data(), &n));
  EXPECT_EQ(text, std::u16string(u"Keyset does not exist") + u'\0');
  // The codes the library answers for a message whose content does not match its digest
  // and for a refusal by the user have their texts too.
  const std::pair<DWORD, std::u16string> texts[] = {
      {w::CRYPT_E_HASH_VALUE, u"The hash value is not correct."},
      {w::ERROR_CANCELLED_HRESULT, u"The operation was canceled by the user."}};
  for (const auto& [code, want] : texts) {
    n = 0;
    ASSERT_TRUE(C.CapiErrorText(code, nullptr, &n)) << std::hex << code;
    std::u16string t(n, u'\0');
    ASSERT_TRUE(C.CapiErrorText(code, t.data(), &n));
    EXPECT_EQ(t, want + u'\0');
  }
  // An unknown code fails even when n is large, and sets ERROR_MR_MID_NOT_FOUND.
  n = 100;
  EXPECT_FALSE(C.CapiErrorText(0x12345678, nullptr, &n));
  EXPECT_EQ(C.GetLastError(), w::ERROR_MR_MID_NOT_FOUND);
}

TEST_F(CapiProviders, EnumContainersSizeQueryAnswersTheLongestName) {
  const char16_t* names[] = {u"a", u"a much longer container name", u"b/c", u"\\\\.\\READER\\x"};
  for (auto n : names) MakeContainer(n);
  ProvHolder p;
  ASSERT_TRUE(C.CryptAcquireContextW(&p.H, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT));
  DWORD size = 0;
  // The size query answers the longest name plus its null: 28 characters give 29. So one buffer of
  // that size holds every name of the walk.
  ASSERT_TRUE(C.CryptGetProvParam(p.H, w::PP_ENUMCONTAINERS, nullptr, &size, w::CRYPT_FIRST));
  EXPECT_EQ(size, std::string("a much longer container name").size() + 1);
  std::set<std::string> seen;
  std::vector<char> buf(size);
  DWORD flags = w::CRYPT_FIRST;
  for (;;) {
    DWORD n = size;
    // CRYPT_FIRST starts the walk and CRYPT_NEXT continues it. n is reset each round because the
    // call overwrites it.
    if (!C.CryptGetProvParam(p.H, w::PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &n, flags)) {
      EXPECT_EQ(C.GetLastError(), w::ERROR_NO_MORE_ITEMS);
      break;
    }
    flags = w::CRYPT_NEXT;
    seen.insert(buf.data());
  }
  // Names with slashes and a reader-style name are listed just as they were made.
  EXPECT_EQ(seen, (std::set<std::string>{"a", "a much longer container name", "b/c", "\\\\.\\READER\\x"}));
}

TEST_F(CapiProviders, AlgorithmListMatchesWhatEachTypeImplements) {
  struct Row {
    DWORD Type;
    std::set<ALG_ID> MustList;
    std::set<ALG_ID> MustNotList;
  };
  std::vector<Row> rows = {
      {1, {w::CALG_MD5, w::CALG_SHA1, w::CALG_RC4, w::CALG_RC2, w::CALG_DES, w::CALG_RSA_SIGN}, {w::CALG_SHA_256, w::CALG_AES_128}},
      {24, {w::CALG_SHA_256, w::CALG_SHA_384, w::CALG_SHA_512, w::CALG_AES_256, w::CALG_RC4}, {w::CALG_GR3411}},
  };
  if (GostPresent()) {
    rows.push_back({75, {w::CALG_GR3411}, {w::CALG_SHA1, w::CALG_GR3411_2012_256}});
    rows.push_back({80, {w::CALG_GR3411_2012_256}, {w::CALG_GR3411}});
    rows.push_back({81, {w::CALG_GR3411_2012_256, w::CALG_GR3411_2012_512}, {w::CALG_MD5}});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Type);
    ProvHolder p;
    ASSERT_TRUE(C.CryptAcquireContextW(&p.H, nullptr, nullptr, r.Type, w::CRYPT_VERIFYCONTEXT));
    std::set<ALG_ID> listed;
    DWORD flags = w::CRYPT_FIRST;
    PROV_ENUMALGS rec;
    // n is reset to sizeof rec after each record because the call writes back the length it used.
    for (DWORD n = sizeof rec; C.CryptGetProvParam(p.H, w::PP_ENUMALGS, reinterpret_cast<BYTE*>(&rec), &n, flags);
         n = sizeof rec) {
      flags = w::CRYPT_NEXT;
      // dwNameLen counts the terminating null of szName.
      EXPECT_EQ(rec.dwNameLen, std::strlen(rec.szName) + 1);
      listed.insert(rec.aiAlgid);
      // Every listed hash can be made.
      if ((rec.aiAlgid & 0xE000) == 0x8000) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(C.CryptCreateHash(p.H, rec.aiAlgid, 0, 0, &h)) << std::hex << rec.aiAlgid;
        C.CryptDestroyHash(h);
      }
    }
    EXPECT_EQ(C.GetLastError(), w::ERROR_NO_MORE_ITEMS);
    for (ALG_ID a : r.MustList) EXPECT_TRUE(listed.count(a)) << std::hex << a;
    for (ALG_ID a : r.MustNotList) {
      EXPECT_FALSE(listed.count(a)) << std::hex << a;
      HCRYPTHASH h = 0;
      // Only the hash algorithms of MustNotList are also tried with CryptCreateHash; ciphers are
      // just checked for absence from the list.
      if ((a & 0xE000) == 0x8000) {
        EXPECT_FALSE(C.CryptCreateHash(p.H, a, 0, 0, &h));
        EXPECT_EQ(C.GetLastError(), w::NTE_BAD_ALGID);
      }
    }
    HCRYPTHASH h = 0;
    // No row lists CALG_BELT_HASH, and every type refuses it with NTE_BAD_ALGID.
    EXPECT_FALSE(C.CryptCreateHash(p.H, w::CALG_BELT_HASH, 0, 0, &h));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_ALGID);
  }
}

TEST_F(CapiProviders, DeletingOddNamesRemovesOnlyTheirOwnFolders) {
  Dir.Write("outside.txt", "keep me");
  Dir.Write("keys/outside.txt", "keep me too");
  MakeContainer(u"keep", 1, true);
  // These names contain dots and both separators. Deleting any of them must never reach outside
  // its own container.
  const char16_t* odd[] = {u"..", u"/", u"../x", u"a/../../b", u"x\\..\\y", u"\\\\.\\reader\\name", u"."};
  for (auto n : odd) MakeContainer(n, 1, true);
  // Every container folder is one plain hexadecimal name under the type's folder.
  for (const auto& e : fs::directory_iterator(Dir / "keys/1")) {
    std::string name = e.path().filename().string();
    if (e.is_directory()) {
      // Each folder name is 32 lowercase hex characters, whatever the container's name is, and its
      // mode is 0700.
      EXPECT_EQ(name.size(), 32u) << name;
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
      EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
  for (auto n : odd) {
    HCRYPTPROV h = 0;
    // Each delete must succeed and remove only its own container.
    EXPECT_TRUE(C.CryptAcquireContextW(&h, n, nullptr, 1, w::CRYPT_DELETEKEYSET));
    EXPECT_FALSE(Opens(n));
  }
  EXPECT_TRUE(Opens(u"keep"));
  EXPECT_EQ(ReadFile(Dir / "outside.txt"), "keep me");
  EXPECT_EQ(ReadFile(Dir / "keys/outside.txt"), "keep me too");
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(Dir / "keys/1")) folders += e.is_directory();
  // Only the folder of "keep" remains, and both files outside the containers keep their text.
  EXPECT_EQ(folders, 1u);
}

// Container names match without regard to case, as the platform's providers match them; the
// folder keeps the name the container was made under.
TEST_F(CapiProviders, ContainerNamesMatchWithoutRegardToCase) {
  // The public key of a container's signature key, "" when it does not open.
  auto publicKey = [&](const char16_t* name) {
    // Returns an empty string when the container does not open, has no signature key, or the
    // export fails. blob starts at 2048 bytes and shrinks to the exported size.
    HCRYPTPROV h = 0;
    if (!C.CryptAcquireContextW(&h, name, nullptr, 1, 0)) return std::string();
    HCRYPTKEY k = 0;
    std::string blob(2048, '\0');
    DWORD size = static_cast<DWORD>(blob.size());
    if (C.CryptGetUserKey(h, w::AT_SIGNATURE, &k) &&
        C.CryptExportKey(k, 0, w::PUBLICKEYBLOB, 0, reinterpret_cast<BYTE*>(blob.data()), &size))
      blob.resize(size);
    else
      blob.clear();
    if (k) C.CryptDestroyKey(k);
    C.CryptReleaseContext(h, 0);
    return blob;
  };
  MakeContainer(u"Key-a", 1, true);
  const std::string made = publicKey(u"Key-a");
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(publicKey(u"KEY-A"), made);
  EXPECT_EQ(publicKey(u"key-a"), made);
  HCRYPTPROV h = 0;
  // A spelling that differs only in case counts as the same name, so making it fails with
  // NTE_EXISTS.
  EXPECT_FALSE(C.CryptAcquireContextW(&h, u"KEY-A", nullptr, 1, w::CRYPT_NEWKEYSET));
  EXPECT_EQ(C.GetLastError(), w::NTE_EXISTS);
  EXPECT_FALSE(publicKey(u"Key-b").size());
  // The name as it was made, in the container list and in the folder.
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(Dir / "keys/1"))
    if (e.is_directory()) {
      ++folders;
      // The folder's name file keeps the spelling the container was made under.
      EXPECT_EQ(ReadFile((e.path() / "name").string()), "Key-a");
    }
  EXPECT_EQ(folders, 1u);

  // Containers of two spellings left by an older library: the exact spelling wins. The
  // second one's folder is made as that library made it, named by the hash of its name.
  MakeContainer(u"Other", 1, true);
  const std::string other = publicKey(u"Other");
  std::string hash;
  // printf '%s' adds no newline, so the digest covers exactly the five bytes. -r prints the hex
  // digest first, so its first 32 characters become the folder name.
  ASSERT_EQ(Shell("printf '%s' key-a | openssl dgst -sha256 -r", &hash), 0);
  const fs::path oldFolder = Dir / ("keys/1/" + hash.substr(0, 32));
  for (const auto& e : fs::directory_iterator(Dir / "keys/1"))
    if (e.is_directory() && ReadFile((e.path() / "name").string()) == "Other") fs::rename(e.path(), oldFolder);
  WriteFile((oldFolder / "name").string(), "key-a");
  // The exact spelling wins: "key-a" opens the moved container and "Key-a" the one made first.
  EXPECT_EQ(publicKey(u"key-a"), other);
  EXPECT_EQ(publicKey(u"Key-a"), made);
  EXPECT_TRUE(C.CryptAcquireContextW(&h, u"key-a", nullptr, 1, w::CRYPT_DELETEKEYSET));
  // After the exact match is deleted, "key-a" falls back to the match without case, "Key-a".
  EXPECT_EQ(publicKey(u"key-a"), made);
}

TEST_F(CapiProviders, KeyFilesArePkcs8ReadableOnlyByTheOwner) {
  MakeContainer(u"files", 1, true);
  int keys = 0;
  for (const auto& e : fs::recursive_directory_iterator(Dir / "keys")) {
    std::string ext = e.path().extension().string();
    // Only the key files are counted and checked, by their .p8 and .p8x extensions.
    if (ext != ".p8" && ext != ".p8x") continue;
    ++keys;
    // The mode must be exactly 0600.
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // An independent reader takes it as a PKCS#8 private key.
    EXPECT_EQ(Shell("openssl pkey -inform DER -in '" + e.path().string() + "' -noout"), 0);
  }
  // One signature key gives exactly one key file.
  EXPECT_EQ(keys, 1);
}

TEST_F(CapiProviders, ContainerMadeInOneProcessIsOpenedInAChild) {
  MakeContainer(u"shared", 1, true);
  ProvHolder p;
  ASSERT_TRUE(C.CryptAcquireContextW(&p.H, u"shared", nullptr, 1, 0));
  char unique[128];
  DWORD n = sizeof unique;
  // The identifier the parent sees, compared later with the child's.
  ASSERT_TRUE(C.CryptGetProvParam(p.H, w::PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(unique), &n, 0));
  std::string sigFile = Dir / "child.sig";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child signs with the container's key and writes the signature.
    HCRYPTPROV h = 0;
    HCRYPTHASH hash = 0;
    BYTE sig[512];
    DWORD len = sizeof sig;
    char u2[128];
    DWORD n2 = sizeof u2;
    // The chain stops at the first step that fails. The child must see the same unique container,
    // then sign SHA-1 of "abc" with the signature key.
    bool ok = C.CryptAcquireContextW(&h, u"shared", nullptr, 1, 0) &&
              C.CryptGetProvParam(h, w::PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(u2), &n2, 0) &&
              std::string(u2) == unique && C.CryptCreateHash(h, w::CALG_SHA1, 0, 0, &hash) &&
              C.CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0) &&
              C.CryptSignHashW(hash, w::AT_SIGNATURE, nullptr, 0, sig, &len);
    if (ok) WriteBytes(sigFile, Bytes(sig, sig + len));
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // The parent waits for that child and requires a normal exit with status 0 before reading the
  // signature.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  Bytes sig = ReadBytes(sigFile);
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(C.CryptGetUserKey(p.H, w::AT_SIGNATURE, &key));
  ASSERT_TRUE(C.CryptCreateHash(p.H, w::CALG_SHA1, 0, 0, &hash));
  ASSERT_TRUE(C.CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
  // The parent verifies with its own context's copy of the key, so both processes used one key.
  EXPECT_TRUE(C.CryptVerifySignatureW(hash, sig.data(), static_cast<DWORD>(sig.size()), key, nullptr, 0))
      << std::hex << C.GetLastError();
  C.CryptDestroyHash(hash);
  C.CryptDestroyKey(key);
}

TEST_F(CapiProviders, AnOpenContextSignsWithTheKeyAnotherContextPutInItsPlace) {
  MakeContainer(u"renewed", 1, true);
  ProvHolder a, b;
  ASSERT_TRUE(C.CryptAcquireContextW(&a.H, u"renewed", nullptr, 1, 0));
  ASSERT_TRUE(C.CryptAcquireContextW(&b.H, u"renewed", nullptr, 1, 0));
  // Signs SHA-1 of "abc" with the signature key of context h.
  auto sign = [&](HCRYPTPROV h) {
    HCRYPTHASH hash = 0;
    BYTE sig[512];
    DWORD len = sizeof sig;
    EXPECT_TRUE(C.CryptCreateHash(h, w::CALG_SHA1, 0, 0, &hash));
    EXPECT_TRUE(C.CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    EXPECT_TRUE(C.CryptSignHashW(hash, w::AT_SIGNATURE, nullptr, 0, sig, &len)) << std::hex << C.GetLastError();
    C.CryptDestroyHash(hash);
    return Bytes(sig, sig + len);
  };
  // Verifies against b's current signature key.
  auto verifies = [&](const Bytes& sig) {
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(C.CryptGetUserKey(b.H, w::AT_SIGNATURE, &key));
    EXPECT_TRUE(C.CryptCreateHash(b.H, w::CALG_SHA1, 0, 0, &hash));
    EXPECT_TRUE(C.CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    const bool ok = C.CryptVerifySignatureW(hash, sig.data(), static_cast<DWORD>(sig.size()), key, nullptr, 0);
    C.CryptDestroyHash(hash);
    C.CryptDestroyKey(key);
    return ok;
  };
  const Bytes before = sign(a.H);  // the first context has read the key once
  HCRYPTKEY k = 0;
  // b replaces the signature key in the container's files while a stays open.
  ASSERT_TRUE(C.CryptGenKey(b.H, w::AT_SIGNATURE, w::CRYPT_EXPORTABLE, &k)) << std::hex << C.GetLastError();
  C.CryptDestroyKey(k);
  // The old signature no longer verifies, so the key really changed.
  EXPECT_FALSE(verifies(before));
  // a's next signature verifies against the new key, so a read the key again rather than keeping
  // the first.
  EXPECT_TRUE(verifies(sign(a.H)));
}

// A context still holding a container's key does not hand that key to a context opened
// after the container was deleted and made again under the same name.
TEST_F(CapiProviders, AContainerMadeAgainGivesNewContextsItsNewKey) {
  auto publicKey = [&](HCRYPTPROV h) {
    HCRYPTKEY key = 0;
    Bytes blob;
    DWORD len = 0;
    EXPECT_TRUE(C.CryptGetUserKey(h, w::AT_SIGNATURE, &key)) << std::hex << C.GetLastError();
    // Asks for the size first, then exports. An empty result means the export failed.
    if (C.CryptExportKey(key, 0, w::PUBLICKEYBLOB, 0, nullptr, &len)) {
      blob.resize(len);
      if (!C.CryptExportKey(key, 0, w::PUBLICKEYBLOB, 0, blob.data(), &len)) blob.clear();
    }
    C.CryptDestroyKey(key);
    return blob;
  };
  MakeContainer(u"remade", 1, true);
  ProvHolder old;
  ASSERT_TRUE(C.CryptAcquireContextW(&old.H, u"remade", nullptr, 1, 0));
  const Bytes first = publicKey(old.H);
  ASSERT_FALSE(first.empty());
  HCRYPTPROV gone = 0;
  // The delete goes through a separate call that returns no handle. The old context stays open
  // across the delete and the new make.
  ASSERT_TRUE(C.CryptAcquireContextW(&gone, u"remade", nullptr, 1, w::CRYPT_DELETEKEYSET));
  MakeContainer(u"remade", 1, true);
  ProvHolder fresh;
  ASSERT_TRUE(C.CryptAcquireContextW(&fresh.H, u"remade", nullptr, 1, 0));
  const Bytes second = publicKey(fresh.H);
  ASSERT_FALSE(second.empty());
  // The container made again has a different key.
  EXPECT_NE(first, second);
  // The old context reads the new files too.
  EXPECT_EQ(publicKey(old.H), second);
}

TEST_F(CapiProviders, OneOfSeveralProcessesMakesANewContainer) {
  // Children released together all ask for the same new container: exactly one gets it.
  constexpr int kChildren = 6;
  for (int round = 0; round < 3; ++round) {
    std::u16string name = u"race" + std::u16string(1, static_cast<char16_t>(u'0' + round));
    // The pipe is a start gate: every child blocks on read until both parent ends are closed, then
    // read sees end of file and all children race.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child closes its copy of the write end. An open write end would keep the pipe alive,
        // and read would never return.
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1);  // wait until the parent closes its end
        HCRYPTPROV h = 0;
        bool made = C.CryptAcquireContextW(&h, name.c_str(), nullptr, 1, wincrypt::CRYPT_NEWKEYSET);
        // Exit code 0 means this child made the container, 1 means NTE_EXISTS, and 2 means any
        // other failure.
        _exit(made ? 0 : (C.GetLastError() == wincrypt::NTE_EXISTS ? 1 : 2));
      }
      children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    int made = 0, exists = 0;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      // Six children must split as one maker and five NTE_EXISTS, with no other failure.
      made += WEXITSTATUS(status) == 0;
      exists += WEXITSTATUS(status) == 1;
    }
    EXPECT_EQ(made, 1);
    EXPECT_EQ(exists, kChildren - 1);
    EXPECT_TRUE(Opens(name.c_str()));
  }
}

TEST_F(CapiProviders, HandlesAreLookedUpNeverTrusted) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(C.CryptAcquireContextW(&p, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT));
  HCRYPTKEY k = 0;
  HCRYPTHASH h = 0;
  ASSERT_TRUE(C.CryptGenKey(p, w::AT_SIGNATURE, 0, &k));
  ASSERT_TRUE(C.CryptCreateHash(p, w::CALG_MD5, 0, 0, &h));
  // One more reference: two releases are needed.
  ASSERT_TRUE(C.CryptContextAddRef(p, nullptr, 0));
  ASSERT_TRUE(C.CryptReleaseContext(p, 0));
  DWORD n = 0;
  EXPECT_TRUE(C.CryptGetProvParam(p, w::PP_VERSION, nullptr, &n, 0));
  ASSERT_TRUE(C.CryptReleaseContext(p, 0));
  // A third release fails with NTE_BAD_UID, and so does any use of the released value.
  EXPECT_FALSE(C.CryptReleaseContext(p, 0));
  EXPECT_EQ(C.GetLastError(), w::NTE_BAD_UID);
  EXPECT_FALSE(C.CryptGetProvParam(p, w::PP_VERSION, nullptr, &n, 0));
  EXPECT_EQ(C.GetLastError(), w::NTE_BAD_UID);
  // Keys and hashes made from it stay usable until destroyed.
  EXPECT_TRUE(C.CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0));
  ASSERT_TRUE(C.CryptDestroyHash(h));
  // A destroyed hash handle is unknown: destroying or using it again gives ERROR_INVALID_HANDLE.
  EXPECT_FALSE(C.CryptDestroyHash(h));
  EXPECT_EQ(C.GetLastError(), w::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(C.CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0));
  EXPECT_EQ(C.GetLastError(), w::ERROR_INVALID_HANDLE);
  // A key handle is no hash handle, and the other way round.
  EXPECT_FALSE(C.CryptDestroyHash(k));
  EXPECT_EQ(C.GetLastError(), w::ERROR_INVALID_HANDLE);
  ASSERT_TRUE(C.CryptDestroyKey(k));
  EXPECT_FALSE(C.CryptGetKeyParam(k, w::KP_ALGID, nullptr, &n, 0));
  EXPECT_EQ(C.GetLastError(), w::ERROR_INVALID_HANDLE);
  // A provider value never handed out is refused with NTE_BAD_UID.
  EXPECT_FALSE(C.CryptGenRandom(0xdead0, 4, reinterpret_cast<BYTE*>(&n)));
  EXPECT_EQ(C.GetLastError(), w::NTE_BAD_UID);
}

TEST_F(CapiProviders, ContainerParametersOfOurOwn) {
  MakeContainer(u"params", 1, true);
  ProvHolder p, q;
  ASSERT_TRUE(C.CryptAcquireContextW(&p.H, u"params", nullptr, 1, 0));
  ASSERT_TRUE(C.CryptAcquireContextW(&q.H, u"params", nullptr, 1, 0));
  char a[128], b[128];
  DWORD na = sizeof a, nb = sizeof b;
  // Two contexts on one container report the same unique identifier.
  ASSERT_TRUE(C.CryptGetProvParam(p.H, w::PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(a), &na, 0));
  ASSERT_TRUE(C.CryptGetProvParam(q.H, w::PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(b), &nb, 0));
  EXPECT_STREQ(a, b);
  na = sizeof a;
  ASSERT_TRUE(C.CryptGetProvParam(p.H, w::PP_FQCN, reinterpret_cast<BYTE*>(a), &na, 0));
  // A disk container's fully qualified name is the FILES reader form followed by the container
  // name.
  EXPECT_STREQ(a, "\\\\.\\FILES\\params");
  // 211 is the signature key's public blob, byte for byte key parameter 107; no exchange key.
  BYTE blob[1024], kp[1024];
  DWORD nblob = sizeof blob, nkp = sizeof kp;
  ASSERT_TRUE(C.CryptGetProvParam(p.H, w::PP_SIGNATURE_KEY_BLOB, blob, &nblob, 0));
  HCRYPTKEY k = 0;
  ASSERT_TRUE(C.CryptGetUserKey(p.H, w::AT_SIGNATURE, &k));
  ASSERT_TRUE(C.CryptGetKeyParam(k, w::KP_PUBLIC_BLOB, kp, &nkp, 0));
  // The byte compare checks that the two blobs match exactly.
  EXPECT_EQ(Bytes(blob, blob + nblob), Bytes(kp, kp + nkp));
  C.CryptDestroyKey(k);
  nblob = sizeof blob;
  EXPECT_FALSE(C.CryptGetProvParam(p.H, w::PP_EXCHANGE_KEY_BLOB, blob, &nblob, 0));
  EXPECT_EQ(C.GetLastError(), w::NTE_NO_KEY);
  EXPECT_FALSE(C.CryptGetUserKey(p.H, w::AT_KEYEXCHANGE, &k));
  EXPECT_EQ(C.GetLastError(), w::NTE_NO_KEY);
  // Carrier types: {1, 2} until set.
  DWORD carriers[2] = {}, n = sizeof carriers;
  ASSERT_TRUE(C.CryptGetProvParam(p.H, w::PP_CARRIER_TYPES, reinterpret_cast<BYTE*>(carriers), &n, 0));
  EXPECT_EQ(carriers[0], 1u);
  EXPECT_EQ(carriers[1], 2u);
  // n still holds the 8 bytes of the first read, enough for the second.
  const DWORD swapped[2] = {2, 1};
  ASSERT_TRUE(C.CryptSetProvParam(p.H, w::PP_CARRIER_TYPES, reinterpret_cast<const BYTE*>(swapped), 0));
  ASSERT_TRUE(C.CryptGetProvParam(p.H, w::PP_CARRIER_TYPES, reinterpret_cast<BYTE*>(carriers), &n, 0));
  EXPECT_EQ(carriers[0], 2u);
  // A PIN is kept and wiped with a null value.
  EXPECT_TRUE(C.CryptSetProvParam(p.H, w::PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
  // A null value wipes the stored PIN.
  EXPECT_TRUE(C.CryptSetProvParam(p.H, w::PP_KEYEXCHANGE_PIN, nullptr, 0));
}

TEST_F(CapiProviders, PregeneratedKeyJoinsTheContainerOnlyWithKpX) {
  ProvHolder p;
  ASSERT_TRUE(C.CryptAcquireContextW(&p.H, u"pregen", nullptr, 1, w::CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0, u = 0;
  // CRYPT_PREGEN makes a key that is not yet in the container, so CryptGetUserKey finds nothing.
  ASSERT_TRUE(C.CryptGenKey(p.H, w::AT_KEYEXCHANGE, w::CRYPT_PREGEN, &k));
  EXPECT_FALSE(C.CryptGetUserKey(p.H, w::AT_KEYEXCHANGE, &u));
  EXPECT_EQ(C.GetLastError(), w::NTE_NO_KEY);
  // Setting KP_X with a null value puts the pregenerated key into the container.
  ASSERT_TRUE(C.CryptSetKeyParam(k, w::KP_X, nullptr, 0));
  ASSERT_TRUE(C.CryptGetUserKey(p.H, w::AT_KEYEXCHANGE, &u));
  C.CryptDestroyKey(u);
  C.CryptDestroyKey(k);
}

// Runs inside a child of GostTypesAreAbsentWithoutTheEngine only.
TEST(CapiNoEngineChild, GostTypesAbsent) {
  // Skips in a normal run. Only the rerun below sets the variable.
  if (!std::getenv("KORVEL_CAPI_NO_ENGINE_CHILD")) GTEST_SKIP() << "runs as a child only";
  TTempDir home;
  setenv("KORVEL_CAPI_HOME", home.Path().c_str(), 1);
  const CapiLib& c = Capi();
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 512;
    char16_t buf[256];
    if (!c.CryptEnumProvidersW(i, nullptr, 0, &type, buf, &size)) break;
    // Without the engine only the non-GOST types from the built-in list appear.
    EXPECT_TRUE(type == 1 || type == 24 || type == 12 || type == 25 || type == 72 || (type >= 420 && type <= 423))
        << type;
  }
  for (DWORD type : {75u, 80u, 81u}) {
    HCRYPTPROV h = 0;
    // Every GOST type is unknown, with NTE_PROV_TYPE_NOT_DEF, while type 1 still opens.
    EXPECT_FALSE(c.CryptAcquireContextW(&h, nullptr, nullptr, type, w::CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(c.GetLastError(), w::NTE_PROV_TYPE_NOT_DEF);
  }
  HCRYPTPROV h = 0;
  EXPECT_TRUE(c.CryptAcquireContextW(&h, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT));
  c.CryptReleaseContext(h, 0);
}

TEST_F(CapiProviders, GostTypesAreAbsentWithoutTheEngine) {
  // The test reruns its own binary, using /proc/self/exe, with OPENSSL_ENGINES pointed at a folder
  // that does not exist so no engine can load. It runs only the child test and checks gtest's
  // summary line.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string out;
  int rc = Shell("KORVEL_CAPI_NO_ENGINE_CHILD=1 OPENSSL_ENGINES=" + Dir.Path() + "/no-engines '" + self +
                   "' --gtest_filter=CapiNoEngineChild.GostTypesAbsent",
               &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// A self-signed certificate with the serial given (openssl's -set_serial text), as DER.
Bytes CertificateWithSerial(const TTempDir& dir, const std::string& serial) {
  // The file is named by the serial text, so two serials in one folder never collide. The key goes
  // to /dev/null, and only the DER certificate is read back.
  const std::string out = dir / ("serial-" + serial + ".der");
  std::string log;
  EXPECT_EQ(Shell("openssl req -x509 -newkey rsa:1024 -nodes -keyout /dev/null -subj /CN=Profile -days 1"
                  " -set_serial " + serial + " -outform DER -out '" + out + "' 2>&1",
                  &log),
            0)
      << log;
  return ReadBytes(out);
}

class CapiProfiles : public CapiProviders {
 protected:
  // A type-25 container with a key of the spec whose certificate (when given) is stored in it.
  void ProfileKey(const char16_t* name, DWORD spec, const Bytes& cert, DWORD flags = 0) {
    ProvHolder p;
    ASSERT_TRUE(C.CryptAcquireContextW(&p.H, name, nullptr, 25, flags)) << std::hex << C.GetLastError();
    HCRYPTKEY k = 0;
    // The upper 16 bits of the flags carry the key length, here 1024 bits.
    ASSERT_TRUE(C.CryptGenKey(p.H, spec, 1024u << 16, &k)) << std::hex << C.GetLastError();
    // An empty certificate leaves the key without one, as for "Bare".
    if (!cert.empty()) {
      EXPECT_TRUE(C.CryptSetKeyParam(k, w::KP_CERTIFICATE, cert.data(), 0)) << std::hex << C.GetLastError();
    }
    C.CryptDestroyKey(k);
  }
  std::string Unique(HCRYPTPROV h) {
    char buf[128] = {};
    DWORD n = sizeof buf;
    // Returns an empty string on failure, since the buffer starts zeroed.
    EXPECT_TRUE(C.CryptGetProvParam(h, w::PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(buf), &n, 0));
    return buf;
  }
  std::string ContainerOf(HCRYPTPROV h) {
    char buf[256] = {};
    DWORD n = sizeof buf;
    EXPECT_TRUE(C.CryptGetProvParam(h, w::PP_CONTAINER, reinterpret_cast<BYTE*>(buf), &n, 0));
    return buf;
  }
};

TEST_F(CapiProfiles, SerialFormOpensTheProfileHoldingThatCertificate) {
  // "Anna": an exchange key with the certificate of serial 200 (INTEGER content 00 C8) and a
  // signature key with that of serial 0x0A1B; "Bare": a key without a certificate.
  ProfileKey(u"profile://Anna", w::AT_KEYEXCHANGE, CertificateWithSerial(Dir, "200"), w::CRYPT_NEWKEYSET);
  ProfileKey(u"profile://Anna", w::AT_SIGNATURE, CertificateWithSerial(Dir, "0x0A1B"));
  ProfileKey(u"profile://Bare", w::AT_KEYEXCHANGE, {}, w::CRYPT_NEWKEYSET);
  std::string anna, bare;
  {
    ProvHolder p, q;
    // The unique identifiers of both profiles, taken by their plain names for comparison.
    ASSERT_TRUE(C.CryptAcquireContextW(&p.H, u"profile://Anna", nullptr, 25, 0));
    ASSERT_TRUE(C.CryptAcquireContextW(&q.H, u"profile://Bare", nullptr, 25, 0));
    anna = Unique(p.H);
    bare = Unique(q.H);
  }
  const struct {
    const char16_t* Name;
    DWORD Type;
    DWORD Error;        // 0: opens
    const char* Opens;  // "anna" / "bare": the container it opens
  } cases[] = {
      {u"profile://Anna/?sn=00C8", 25, 0, "anna"},
      {u"profile://Anna/?sn=00c8", 25, 0, "anna"},
      {u"profile://Anna/?sn=C8", 25, 0, "anna"},
      {u"profile://Anna/?sn=0A1B", 25, 0, "anna"},
      {u"profile://Anna", 25, 0, "anna"},
      {u"profile://Anna/?sn=00C9", 25, w::NTE_BAD_KEYSET, nullptr},
      {u"profile://Anna/?sn=", 25, w::NTE_BAD_KEYSET, nullptr},
      {u"profile://Anna/?sn=0C8", 25, w::NTE_BAD_KEYSET, nullptr},
      {u"profile://Anna/?sn=00G8", 25, w::NTE_BAD_KEYSET, nullptr},
      {u"profile://Nobody/?sn=00C8", 25, w::NTE_BAD_KEYSET, nullptr},
      {u"profile://Bare/?sn=1234", 25, 0, "bare"},
      // Other types take the name as it is.
      {u"profile://Anna/?sn=00C8", 1, w::NTE_BAD_KEYSET, nullptr},
  };
  for (const auto& c : cases) {
    // Each char16_t is narrowed to a char, which is enough for these ASCII names.
    SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)) + " type " +
                 std::to_string(c.Type));
    ProvHolder p;
    C.SetLastError(0);
    const BOOL ok = C.CryptAcquireContextW(&p.H, c.Name, nullptr, c.Type, 0);
    if (c.Error) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(C.GetLastError(), c.Error) << std::hex << C.GetLastError();
      EXPECT_EQ(p.H, 0u);
      continue;
    }
    ASSERT_TRUE(ok) << std::hex << C.GetLastError();
    EXPECT_EQ(Unique(p.H), std::string(c.Opens) == "anna" ? anna : bare);
    // PP_CONTAINER reports the profile's plain name, without the serial suffix.
    EXPECT_EQ(ContainerOf(p.H), std::string(c.Opens) == "anna" ? "profile://Anna" : "profile://Bare");
    HCRYPTKEY k = 0;
    EXPECT_TRUE(C.CryptGetUserKey(p.H, w::AT_KEYEXCHANGE, &k));
    if (k) C.CryptDestroyKey(k);
  }
}

TEST_F(CapiProfiles, SerialFormNeitherMakesNorDeletesAnotherCertificatesProfile) {
  ProfileKey(u"profile://Anna", w::AT_KEYEXCHANGE, CertificateWithSerial(Dir, "200"), w::CRYPT_NEWKEYSET);
  HCRYPTPROV h = 0;
  // A serial names the key of a certificate, which a new profile cannot hold.
  EXPECT_FALSE(C.CryptAcquireContextW(&h, u"profile://New/?sn=01", nullptr, 25, w::CRYPT_NEWKEYSET));
  EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEYSET_PARAM);
  EXPECT_FALSE(Opens(u"profile://New", 25));
  EXPECT_FALSE(Opens(u"profile://New/?sn=01", 25));
  // Deleting by another serial leaves the profile; by its own it goes.
  EXPECT_FALSE(C.CryptAcquireContextW(&h, u"profile://Anna/?sn=00C9", nullptr, 25, w::CRYPT_DELETEKEYSET));
  EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEYSET);
  EXPECT_TRUE(Opens(u"profile://Anna", 25));
  EXPECT_TRUE(C.CryptAcquireContextW(&h, u"profile://Anna/?sn=00C8", nullptr, 25, w::CRYPT_DELETEKEYSET))
      << std::hex << C.GetLastError();
  EXPECT_FALSE(Opens(u"profile://Anna", 25));
  EXPECT_FALSE(Opens(u"profile://Anna/?sn=00C8", 25));
}

TEST_F(CapiProfiles, SerialFormFindsAMemoryProfile) {
  ProvHolder mem;
  ASSERT_TRUE(C.CryptAcquireContextW(&mem.H, u"profile://Mem", nullptr, 25,
                                     w::CRYPT_VERIFYCONTEXT | w::CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0;
  ASSERT_TRUE(C.CryptGenKey(mem.H, w::AT_KEYEXCHANGE, 1024u << 16, &k));
  const Bytes cert = CertificateWithSerial(Dir, "7");
  ASSERT_TRUE(C.CryptSetKeyParam(k, w::KP_CERTIFICATE, cert.data(), 0)) << std::hex << C.GetLastError();
  C.CryptDestroyKey(k);
  // A profile held in memory is found by the serial of the certificate set on its key. A wrong
  // serial fails with NTE_BAD_KEYSET.
  EXPECT_TRUE(Opens(u"profile://Mem/?sn=07", 25));
  EXPECT_FALSE(Opens(u"profile://Mem/?sn=08", 25));
  EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEYSET);
  // The memory profile writes nothing under keys/25.
  EXPECT_FALSE(fs::exists(Dir / "keys/25") && !fs::is_empty(Dir / "keys/25"));
}

}  // namespace
}  // namespace korvel::test

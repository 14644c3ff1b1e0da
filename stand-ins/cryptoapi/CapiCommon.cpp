// Last error, message texts, the library's OpenSSL context, the provider list and the
// state folder.
#include <openssl/provider.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/TextBasics.h"
#include "stand-ins/cryptoapi/CapiAsn1.h"
#include "stand-ins/cryptoapi/CapiGostAgree.h"
#include "stand-ins/cryptoapi/CapiInternal.h"

namespace korvel::capi {

namespace {

// Each thread has its own last error, as GetLastError and SetLastError expect.
thread_local DWORD tLastError = 0;

// One row of kMessages; CapiErrorText returns the first row whose Code matches.
struct MessageText {
  DWORD Code;
  const char16_t* Text;
};

// English texts of the codes this library sets.
const MessageText kMessages[] = {
    {0, u"The operation completed successfully."},
    {wincrypt::ERROR_INVALID_HANDLE, u"The handle is invalid."},
    {wincrypt::ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory resources are available to process this command."},
    {wincrypt::ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
    {wincrypt::ERROR_CALL_NOT_IMPLEMENTED, u"This function is not supported on this system."},
    {wincrypt::ERROR_BUSY, u"The requested resource is in use."},
    {wincrypt::ERROR_MORE_DATA, u"More data is available."},
    {wincrypt::ERROR_NO_MORE_ITEMS, u"No more data is available."},
    {wincrypt::ERROR_MR_MID_NOT_FOUND, u"The system cannot find message text for this message number."},
    {wincrypt::E_INVALIDARG, u"The parameter is incorrect."},
    {wincrypt::NTE_BAD_UID, u"Bad UID."},
    {wincrypt::NTE_BAD_HASH, u"Bad hash."},
    {wincrypt::NTE_BAD_KEY, u"Bad key."},
    {wincrypt::NTE_BAD_LEN, u"Bad length."},
    {wincrypt::NTE_BAD_DATA, u"Bad data."},
    {wincrypt::NTE_BAD_SIGNATURE, u"Invalid signature."},
    {wincrypt::NTE_BAD_VER, u"Bad version of provider."},
    {wincrypt::NTE_BAD_ALGID, u"Invalid algorithm specified."},
    {wincrypt::NTE_BAD_FLAGS, u"Invalid flags specified."},
    {wincrypt::NTE_BAD_TYPE, u"Invalid type specified."},
    {wincrypt::NTE_BAD_KEY_STATE, u"Key not valid for use in specified state."},
    {wincrypt::NTE_BAD_HASH_STATE, u"Hash not valid for use in specified state."},
    {wincrypt::NTE_NO_KEY, u"Key does not exist."},
    {wincrypt::NTE_NO_MEMORY, u"Insufficient memory available for the operation."},
    {wincrypt::NTE_EXISTS, u"Object already exists."},
    {wincrypt::NTE_PERM, u"Access denied."},
    {wincrypt::NTE_NOT_FOUND, u"Object was not found."},
    {wincrypt::NTE_BAD_PROVIDER, u"Invalid provider specified."},
    {wincrypt::NTE_BAD_PROV_TYPE, u"Invalid provider type specified."},
    {wincrypt::NTE_BAD_KEYSET, u"Keyset does not exist"},
    {wincrypt::NTE_PROV_TYPE_NOT_DEF, u"Provider type not defined."},
    {0x8009001B, u"Provider type as registered is invalid."},
    {wincrypt::NTE_KEYSET_NOT_DEF, u"The keyset is not defined."},
    {wincrypt::NTE_BAD_KEYSET_PARAM, u"The Keyset parameter is invalid."},
    {wincrypt::NTE_FAIL, u"An internal error occurred."},
    {wincrypt::CRYPT_E_NOT_FOUND, u"Cannot find object or property."},
    {wincrypt::CRYPT_E_EXISTS, u"The object or property already exists."},
    {wincrypt::CRYPT_E_HASH_VALUE, u"The hash value is not correct."},
    {wincrypt::ERROR_CANCELLED_HRESULT, u"The operation was canceled by the user."},
    {wincrypt::CRYPT_E_ASN1_ERROR, u"ASN1 unexpected end of data."},
    {wincrypt::CRYPT_E_OID_FORMAT, u"Invalid OID format."},
    {wincrypt::CRYPT_E_UNKNOWN_ALGO, u"Unknown cryptographic algorithm."},
};

// Owns the library's private OpenSSL context, so provider loading never touches OpenSSL's global
// default context.
struct LibContext {
  OSSL_LIB_CTX* Ctx = nullptr;
  LibContext() {
    Ctx = OSSL_LIB_CTX_new();
    // The legacy provider brings MD4/RC4/RC2/DES; loading any provider explicitly switches
    // the automatic default off, so the default provider is loaded as well.
    Default = OSSL_PROVIDER_load(Ctx, "default");
    Legacy = OSSL_PROVIDER_load(Ctx, "legacy");
  }
  // The library can be unloaded (dlclose): the context goes with it.
  ~LibContext() {
    // Providers are unloaded before the context that holds them is freed.
    if (Legacy) OSSL_PROVIDER_unload(Legacy);
    if (Default) OSSL_PROVIDER_unload(Default);
    OSSL_LIB_CTX_free(Ctx);
  }
  OSSL_PROVIDER* Default = nullptr;
  OSSL_PROVIDER* Legacy = nullptr;
  LibContext(const LibContext&) = delete;
  LibContext& operator=(const LibContext&) = delete;
};

// Names of the built-in list, in this order; a null provider name takes the first entry
// of its type.
const ProviderEntry kBuiltIn[] = {
    {u"Microsoft Base Cryptographic Provider v1.0", 1},
    {u"Microsoft Enhanced Cryptographic Provider v1.0", 1},
    {u"Microsoft Strong Cryptographic Provider", 1},
    {u"Dekart RSA Cryptographic Provider v1.0", 1},
    // The RSA provider with AES and the SHA-2 digests, the first of its type as on Windows.
    {u"Microsoft Enhanced RSA and AES Cryptographic Provider", 24},
    {u"Avest CSP Base Demo", 24},
    {u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75},
    {u"Crypto-Pro GOST R 34.10-2001 KC1 CSP", 75},
    {u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", 80},
    {u"Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", 81},
    // Pretend providers: RSA keys under the names and types the engine branches on.
    {u"Microsoft RSA SChannel Cryptographic Provider", 12},
    {u"Tumar CSP", 25},
    {u"Crypto Soft Gost3410-94 and ElGamal Cryptographic Provider", 72},
    {u"Avest CSP", 420},
    {u"Avest CSP Base", 421},
    {u"Avest CSP Bel", 422},
    {u"Avest CSP Bel Pro", 423},
};

}  // namespace

// Also used with 0 to clear the thread's error after a success.
void SetError(DWORD code) noexcept { tLastError = code; }

// Returns FALSE, so callers can write return Fail(code).
BOOL Fail(DWORD code) noexcept {
  tLastError = code;
  return 0;
}

// Size-query protocol. With out null, *outLen becomes the needed size and the call succeeds; with
// room 10 for 16 bytes, *outLen becomes 16 and the call fails with ERROR_MORE_DATA.
BOOL PutBytes(const void* src, size_t size, BYTE* out, DWORD* outLen) noexcept {
  if (!outLen) return Fail(wincrypt::ERROR_INVALID_PARAMETER);
  // The length must fit the DWORD it is reported in.
  if (size > UINT32_MAX) return Fail(wincrypt::NTE_BAD_LEN);
  DWORD room = *outLen;
  *outLen = static_cast<DWORD>(size);
  if (!out) return 1;
  if (room < size) return Fail(wincrypt::ERROR_MORE_DATA);
  // The output may lie over the bytes handed out: a message decoded into its own buffer.
  if (size) std::memmove(out, src, size);
  return 1;
}

// A function-local static is built on the first call, safely across threads, and destroyed when
// the library unloads.
OSSL_LIB_CTX* LibCtx() {
  static LibContext ctx;
  return ctx.Ctx;
}

bool IsRsaType(DWORD type) {
  return type == wincrypt::PROV_RSA_FULL || type == wincrypt::PROV_RSA_AES || IsPretendRsaType(type);
}
bool IsPretendRsaType(DWORD type) {
  // These are exactly the types of the pretend entries in kBuiltIn; they count as RSA types for
  // IsRsaType.
  return type == 12 || type == 25 || type == 72 || (type >= 420 && type <= 423);
}
bool IsGostType(DWORD type) { return GostKindOfType(type) != GostKind::None; }
GostKind GostKindOfType(DWORD type) {
  switch (type) {
    case wincrypt::PROV_GOST_2001_DH: return GostKind::G2001;
    case wincrypt::PROV_GOST_2012_256: return GostKind::G2012_256;
    case wincrypt::PROV_GOST_2012_512: return GostKind::G2012_512;
    default: return GostKind::None;
  }
}

// Order: KORVEL_CAPI_HOME as given; otherwise XDG_CONFIG_HOME, then HOME plus "/.config", then
// "/tmp", followed by the fixed subfolder. Empty variables count as unset.
std::string CapiHome() {
  if (const char* h = std::getenv("KORVEL_CAPI_HOME"); h && *h) return h;
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) base = x;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.config";
  else base = "/tmp";
  return base + "/ZIVAD/capi";
}

// Folds single UTF-16 units by fixed offsets only: 'A' 0x41 becomes 0x61, 0xD7 is left out of its
// range, 0x410 becomes 0x430, and 0x401 plus 0x50 becomes 0x451; everything else stays as it is.
char16_t FoldCase(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  return c;
}

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  // The texts are compared as UTF-16, unit by unit, so texts of different lengths never match.
  const std::u16string x = Utf8ToUtf16(a), y = Utf8ToUtf16(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (FoldCase(x[i]) != FoldCase(y[i])) return false;
  return true;
}

// providers.conf: one provider a line, "<type> <name>", '#' starts a comment. Types this
// library does not serve are skipped.
static std::vector<ProviderEntry> ReadProviders(const std::string& path) {
  // A missing file gives the built-in list plus token providers. A file that exists but has no
  // usable line gives an empty list, with no fallback to the built-in one.
  std::vector<ProviderEntry> list;
  std::ifstream in(path);
  if (in) {
    std::string line;
    while (std::getline(in, line)) {
      line = platform::Trim(line, " \t\r\n");
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      unsigned long type = 0;
      // Lines such as "abc" or "75" (no name) are skipped; "24 Some Name" gives type 24 with the
      // name "Some Name".
      if (!(ls >> type)) continue;
      std::string rest;
      std::getline(ls, rest);
      rest = platform::Trim(rest, " \t\r\n");
      if (rest.empty()) continue;
      list.push_back({Utf8ToUtf16(rest), static_cast<DWORD>(type)});
    }
  } else {
    list.assign(std::begin(kBuiltIn), std::end(kBuiltIn));
    AddTokenGostProviders(list);
  }
  return list;
}

// Every context acquisition asks for the list, so the file is read again only when its
// path, file, size or change time differ from the last reading (or it came or went).
std::vector<ProviderEntry> Providers() {
  // The statics hold the last reading and its stat data; lock guards them all.
  static std::mutex lock;
  static std::string loadedPath;
  static bool loaded = false, loadedExists = false;
  static off_t loadedSize = 0;
  static ino_t loadedInode = 0;
  static timespec loadedTime{};
  static std::vector<ProviderEntry> cached;
  // The path is worked out again on every call, so a change of the environment variables points to
  // another file.
  const std::string path = CapiHome() + "/providers.conf";
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  std::vector<ProviderEntry> list;
  {
    std::lock_guard<std::mutex> guard(lock);
    // stat runs outside the lock; a file that appeared, vanished or changed inode, size or mtime
    // makes the list be read again.
    const bool same = loaded && path == loadedPath && exists == loadedExists &&
                      (!exists || (st.st_ino == loadedInode && st.st_size == loadedSize &&
                                   st.st_mtim.tv_sec == loadedTime.tv_sec && st.st_mtim.tv_nsec == loadedTime.tv_nsec));
    if (!same) {
      cached = ReadProviders(path);
      loaded = true;
      loadedPath = path;
      loadedExists = exists;
      loadedSize = exists ? st.st_size : 0;
      loadedInode = exists ? st.st_ino : 0;
      loadedTime = exists ? st.st_mtim : timespec{};
    }
    // The copy is made under the lock, so the filtering below works on a private list.
    list = cached;
  }
  std::vector<ProviderEntry> served;
  for (auto& p : list) {
    // GOST entries are filtered on every call, by GostAvailable at that moment, not at reading
    // time.
    if (IsRsaType(p.Type) || (IsGostType(p.Type) && GostAvailable())) served.push_back(p);
  }
  return served;
}

}  // namespace korvel::capi

using namespace korvel::capi;

CAPI_EXPORT DWORD GetLastError(void) { return tLastError; }

CAPI_EXPORT void SetLastError(DWORD dwErrCode) { tLastError = dwErrCode; }

// Counts are in char16_t units with the terminator: "Bad hash." has 9 characters and needs 10. An
// unknown code fails with ERROR_MR_MID_NOT_FOUND, and pszText null only reports the size.
CAPI_EXPORT BOOL CapiErrorText(DWORD dwCode, LPWSTR pszText, DWORD* pcchText) {
  if (!pcchText) return Fail(wincrypt::ERROR_INVALID_PARAMETER);
  for (const auto& m : kMessages) {
    if (m.Code != dwCode) continue;
    size_t n = std::char_traits<char16_t>::length(m.Text) + 1;
    DWORD room = *pcchText;
    *pcchText = static_cast<DWORD>(n);
    if (!pszText) return 1;
    if (room < n) return Fail(wincrypt::ERROR_MORE_DATA);
    std::memcpy(pszText, m.Text, n * sizeof(char16_t));
    return 1;
  }
  return Fail(wincrypt::ERROR_MR_MID_NOT_FOUND);
}

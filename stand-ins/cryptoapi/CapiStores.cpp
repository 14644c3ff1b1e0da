// Certificate stores: memory stores, and system stores kept as folders under
// $KORVEL_CAPI_HOME/stores/<NAME>/ with one DER file per certificate (named by its SHA-1
// thumbprint) and its key-provider property beside it. Changes are written through at
// once; other processes see them when they next open the store. ROOT is the library's
// own: every change to it is logged in stores/ROOT.log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "stand-ins/cryptoapi/CapiCertObjects.h"
#include "stand-ins/cryptoapi/CapiContainers.h"

using namespace korvel::capi;
namespace w = wincrypt;

namespace korvel::capi {

struct CertStore {
  std::mutex M;
  int Refs = 1;
  bool Memory = true;
  std::string Name;    // system stores: the name in upper case
  std::string Folder;  // system stores: their folder
  std::vector<CertObject*> Certs;  // each holds one reference, in order of addition
  int64_t LastStampNs = 0;         // newest file time of the folder, in nanoseconds
};

}  // namespace korvel::capi

namespace {

constexpr DWORD CRYPT_E_SELF_SIGNED = 0x80092007;
constexpr DWORD CERT_STORE_TIME_VALIDITY_FLAG = 0x2;
constexpr DWORD CERT_STORE_REVOCATION_FLAG = 0x4;
constexpr DWORD CERT_STORE_NO_CRL_FLAG = 0x10000;

std::mutex& StoresMutex() {
  static std::mutex m;
  return m;
}
std::map<const void*, std::shared_ptr<CertStore>>& Stores() {
  static std::map<const void*, std::shared_ptr<CertStore>> s;
  return s;
}

std::shared_ptr<CertStore> FindStore(HCERTSTORE h) {
  std::lock_guard<std::mutex> lock(StoresMutex());
  auto it = Stores().find(h);
  return it == Stores().end() ? nullptr : it->second;
}

HCERTSTORE Register(std::shared_ptr<CertStore> s) {
  std::lock_guard<std::mutex> lock(StoresMutex());
  void* h = s.get();
  Stores()[h] = std::move(s);
  return h;
}

bool ReadFileBytes(const std::string& path, Bytes& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// A store name is one plain name: no separator, no "..", no control character.
bool PlainStoreName(const char* name) {
  if (!name || !*name) return false;
  std::string s(name);
  if (s == "." || s.find("..") != std::string::npos) return false;
  for (unsigned char ch : s)
    if (ch == '/' || ch == '\\' || ch < 0x20 || ch == 0x7F) return false;
  return true;
}

std::string Upper(std::string s) {
  for (auto& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

std::string ProgramName() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "?";
  buf[n] = 0;
  const char* slash = std::strrchr(buf, '/');
  return slash ? slash + 1 : buf;
}

// One line per change of ROOT: time (UTC), action, subject, thumbprint, program.
void LogRoot(const CertStore& s, const char* action, CertObject* c) {
  if (s.Memory || s.Name != "ROOT") return;
  std::u16string subject;
  const CERT_INFO* ci = c->Ctx.pCertInfo;
  NameToText(ci->Subject.pbData, ci->Subject.cbData, w::CERT_X500_NAME_STR, subject);
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string subj = Utf16ToUtf8(subject);
  for (auto& ch : subj)
    if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
  std::string line = std::string(when) + "\t" + action + "\t" + subj + "\t" + ThumbprintHex(c) +
                     "\t" + ProgramName() + "\n";
  std::string path = CapiHome() + "/stores/ROOT.log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

// The process's question before a certificate joins ROOT, if one is registered.
struct RootPrompt {
  std::mutex M;
  PFN_KorvelRootStorePrompt Prompt = nullptr;
  void* Context = nullptr;
};

RootPrompt& RootPromptState() {
  static RootPrompt prompt;
  return prompt;
}

// True when the addition may go ahead: not ROOT, already there, no prompt registered, or
// the user agreed. Asked without any store lock held: the question can wait on the user.
bool RootAdditionAccepted(CertStore& s, CertObject* c) {
  if (s.Memory || s.Name != "ROOT") return true;
  PFN_KorvelRootStorePrompt prompt = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(RootPromptState().M);
    prompt = RootPromptState().Prompt;
    context = RootPromptState().Context;
  }
  if (!prompt) return true;
  {
    std::lock_guard<std::mutex> lock(s.M);
    for (CertObject* o : s.Certs)
      if (std::memcmp(o->Sha1, c->Sha1, 20) == 0) return true;
  }
  std::u16string subject;
  const CERT_INFO* ci = c->Ctx.pCertInfo;
  NameToText(ci->Subject.pbData, ci->Subject.cbData, w::CERT_X500_NAME_STR, subject);
  const std::string hex = ThumbprintHex(c);
  const std::u16string thumbprint(hex.begin(), hex.end());
  return prompt(context, reinterpret_cast<LPCWSTR>(subject.c_str()), reinterpret_cast<LPCWSTR>(thumbprint.c_str())) !=
         0;
}

// Property 2 beside the certificate file: one "key=value" per line, UTF-8; parameters as
// hexadecimal.
Bytes ProvInfoText(const KeyProvInfo& k) {
  std::string s;
  if (k.HasContainer) s += "container=" + Utf16ToUtf8(k.Container) + "\n";
  if (k.HasProvider) s += "provider=" + Utf16ToUtf8(k.Provider) + "\n";
  s += "type=" + std::to_string(k.ProvType) + "\nflags=" + std::to_string(k.Flags) +
       "\nkeyspec=" + std::to_string(k.KeySpec) + "\n";
  static const char kHex[] = "0123456789abcdef";
  for (const auto& p : k.Params) {
    s += "param=" + std::to_string(p.Id) + "," + std::to_string(p.Flags) + ",";
    for (uint8_t b : p.Data) {
      s += kHex[b >> 4];
      s += kHex[b & 15];
    }
    s += "\n";
  }
  return Bytes(s.begin(), s.end());
}

bool ParseProvInfo(const Bytes& text, KeyProvInfo& k) {
  std::stringstream ss(std::string(text.begin(), text.end()));
  std::string line;
  while (std::getline(ss, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), val = line.substr(eq + 1);
    auto num = [&val]() { return static_cast<DWORD>(std::strtoul(val.c_str(), nullptr, 10)); };
    if (key == "container") {
      k.HasContainer = true;
      k.Container = Utf8ToUtf16(val);
    } else if (key == "provider") {
      k.HasProvider = true;
      k.Provider = Utf8ToUtf16(val);
    } else if (key == "type") {
      k.ProvType = num();
    } else if (key == "flags") {
      k.Flags = num();
    } else if (key == "keyspec") {
      k.KeySpec = num();
    } else if (key == "param") {
      KeyProvInfo::Param p;
      char* end = nullptr;
      p.Id = static_cast<DWORD>(std::strtoul(val.c_str(), &end, 10));
      if (*end != ',') continue;
      p.Flags = static_cast<DWORD>(std::strtoul(end + 1, &end, 10));
      if (*end != ',') continue;
      std::string hex = end + 1;
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        p.Data.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      k.Params.push_back(std::move(p));
    }
  }
  return true;
}

std::string CertFile(const CertStore& s, CertObject* c) { return s.Folder + "/" + ThumbprintHex(c) + ".cer"; }
std::string PropFile(const CertStore& s, CertObject* c) { return s.Folder + "/" + ThumbprintHex(c) + ".keyprov"; }

// The store's certificates from its folder, in order of addition (file time, then name).
void LoadFolder(CertStore& s) {
  DIR* d = opendir(s.Folder.c_str());
  if (!d) return;
  struct Entry {
    int64_t Sec, Nsec;
    std::string Name;
  };
  std::vector<Entry> files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".keyprov") == 0) continue;
    if (name.find(".tmp") != std::string::npos) continue;
    struct stat st {};
    if (stat((s.Folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({st.st_mtim.tv_sec, st.st_mtim.tv_nsec, name});
    s.LastStampNs = std::max<int64_t>(s.LastStampNs, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  }
  closedir(d);
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.Sec != b.Sec) return a.Sec < b.Sec;
    if (a.Nsec != b.Nsec) return a.Nsec < b.Nsec;
    return a.Name < b.Name;
  });
  for (const auto& f : files) {
    Bytes raw;
    if (!ReadFileBytes(s.Folder + "/" + f.Name, raw)) continue;
    Bytes der = CertificateBytes(raw);
    if (der.empty()) continue;
    CertObject* c = NewCertObject(der.data(), der.size());
    if (!c) continue;  // a foreign file does not spoil the store
    bool dup = false;
    for (CertObject* have : s.Certs)
      if (std::memcmp(have->Sha1, c->Sha1, 20) == 0) dup = true;
    if (dup) {
      ReleaseCert(c);
      continue;
    }
    Bytes prop;
    if (ReadFileBytes(PropFile(s, c), prop)) {
      KeyProvInfo k;
      if (ParseProvInfo(prop, k)) c->ProvInfo = std::move(k);
    }
    s.Certs.push_back(c);
  }
}

// File times keep the order of addition: each new file gets a time after every file the
// store has seen, even when the clock's granularity would give two files the same time.
void StampAfterOthers(CertStore& s, const std::string& path) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t stamp = std::max<int64_t>(now.tv_sec * 1000000000LL + now.tv_nsec, s.LastStampNs + 1);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = stamp / 1000000000LL;
  times[0].tv_nsec = times[1].tv_nsec = stamp % 1000000000LL;
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) == 0) s.LastStampNs = stamp;
}

void Attach(const std::shared_ptr<CertStore>& s, CertObject* c) {
  c->Store = s;
  c->Ctx.hCertStore = s.get();
}

// Removes one certificate from the store's list and folder; the caller holds s.M.
void RemoveLocked(CertStore& s, size_t index) {
  CertObject* c = s.Certs[index];
  s.Certs.erase(s.Certs.begin() + static_cast<long>(index));
  if (!s.Memory) {
    // The file is removed only when no other entry carries the same certificate.
    bool other = std::any_of(s.Certs.begin(), s.Certs.end(),
                             [c](CertObject* o) { return std::memcmp(o->Sha1, c->Sha1, 20) == 0; });
    if (!other) {
      unlink(CertFile(s, c).c_str());
      unlink(PropFile(s, c).c_str());
    }
    LogRoot(s, "remove", c);
  }
  ReleaseCert(c);
}

PCCERT_CONTEXT Handout(CertObject* c) { return &AddRefCert(c)->Ctx; }

}  // namespace

namespace korvel::capi {

void StoreKeyProvInfoChanged(CertObject* c) {
  auto s = c->Store.lock();
  if (!s || s->Memory) return;
  std::optional<KeyProvInfo> info;
  {
    std::lock_guard<std::mutex> lock(c->M);
    info = c->ProvInfo;
  }
  std::lock_guard<std::mutex> lock(s->M);
  if (info) WriteFileAtomic(PropFile(*s, c), ProvInfoText(*info));
  else unlink(PropFile(*s, c).c_str());
}

}  // namespace korvel::capi

CAPI_EXPORT HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                                     HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara) {
  (void)dwEncodingType;
  (void)hCryptProv;
  (void)pvPara;
  if (reinterpret_cast<uintptr_t>(lpszStoreProvider) != w::CERT_STORE_PROV_MEMORY) {
    SetError(w::ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  const DWORD known = w::CERT_STORE_CREATE_NEW_FLAG | w::CERT_STORE_NO_CRYPT_RELEASE_FLAG |
                      w::CERT_STORE_UPDATE_KEYID_FLAG;
  if (dwFlags & ~known) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  auto s = std::make_shared<CertStore>();
  s->Memory = true;
  return Register(std::move(s));
}

CAPI_EXPORT HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol) {
  (void)hProv;
  if (!PlainStoreName(szSubsystemProtocol)) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  auto s = std::make_shared<CertStore>();
  s->Memory = false;
  s->Name = Upper(szSubsystemProtocol);
  s->Folder = CapiHome() + "/stores/" + s->Name;
  if (!MakeFolders(s->Folder)) {
    SetError(w::ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  LoadFolder(*s);
  for (CertObject* c : s->Certs) Attach(s, c);
  return Register(std::move(s));
}

CAPI_EXPORT HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore) {
  auto s = FindStore(hCertStore);
  if (!s) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(s->M);
  ++s->Refs;
  return hCertStore;
}

CAPI_EXPORT BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  (void)dwFlags;
  if (!hCertStore) return 1;
  auto s = FindStore(hCertStore);
  if (!s) return Fail(w::E_INVALIDARG);
  std::vector<CertObject*> release;
  {
    std::lock_guard<std::mutex> lock(s->M);
    if (--s->Refs > 0) return 1;
    release.swap(s->Certs);
  }
  {
    std::lock_guard<std::mutex> lock(StoresMutex());
    Stores().erase(hCertStore);
  }
  // Contexts the caller still holds stay valid; they no longer belong to a store.
  for (CertObject* c : release) ReleaseCert(c);
  return 1;
}

CAPI_EXPORT BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                                  DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
  if (ppStoreContext) *ppStoreContext = nullptr;
  auto s = FindStore(hCertStore);
  CertObject* src = FindCertObject(pCertContext);
  if (!s || !src) return Fail(w::E_INVALIDARG);
  if (dwAddDisposition != w::CERT_STORE_ADD_NEW && dwAddDisposition != w::CERT_STORE_ADD_REPLACE_EXISTING &&
      dwAddDisposition != w::CERT_STORE_ADD_ALWAYS)
    return Fail(w::E_INVALIDARG);
  CertObject* c = NewCertObject(src->Ctx.pbCertEncoded, src->Ctx.cbCertEncoded);
  if (!c) return 0;
  {
    std::lock_guard<std::mutex> lock(src->M);
    c->ProvInfo = src->ProvInfo;
    if (src->KeyCtx) {
      KeyContextProp k = *src->KeyCtx;
      if (k.Owned && !AddRefProvider(k.Prov)) k.Owned = false;
      c->KeyCtx = k;
    }
  }
  if (!RootAdditionAccepted(*s, c)) {
    ReleaseCert(c);
    return Fail(w::ERROR_CANCELLED_HRESULT);
  }
  std::lock_guard<std::mutex> lock(s->M);
  auto same = [c](CertObject* o) { return std::memcmp(o->Sha1, c->Sha1, 20) == 0; };
  auto it = std::find_if(s->Certs.begin(), s->Certs.end(), same);
  if (it != s->Certs.end()) {
    if (dwAddDisposition == w::CERT_STORE_ADD_NEW) {
      ReleaseCert(c);
      return Fail(w::CRYPT_E_EXISTS);
    }
    if (dwAddDisposition == w::CERT_STORE_ADD_REPLACE_EXISTING) {
      size_t index = static_cast<size_t>(it - s->Certs.begin());
      CertObject* old = s->Certs[index];
      s->Certs.erase(s->Certs.begin() + static_cast<long>(index));
      if (!s->Memory && !c->ProvInfo) unlink(PropFile(*s, old).c_str());
      ReleaseCert(old);
    }
  }
  if (!s->Memory) {
    Bytes der(c->Ctx.pbCertEncoded, c->Ctx.pbCertEncoded + c->Ctx.cbCertEncoded);
    if (!WriteFileAtomic(CertFile(*s, c), der) ||
        (c->ProvInfo && !WriteFileAtomic(PropFile(*s, c), ProvInfoText(*c->ProvInfo)))) {
      ReleaseCert(c);
      return Fail(w::NTE_FAIL);
    }
    StampAfterOthers(*s, CertFile(*s, c));
    LogRoot(*s, "add", c);
  }
  Attach(s, c);
  s->Certs.push_back(c);
  if (ppStoreContext) *ppStoreContext = Handout(c);
  return 1;
}

CAPI_EXPORT void KorvelSetRootStorePrompt(PFN_KorvelRootStorePrompt pfnPrompt, void* pvContext) {
  std::lock_guard<std::mutex> lock(RootPromptState().M);
  RootPromptState().Prompt = pfnPrompt;
  RootPromptState().Context = pfnPrompt ? pvContext : nullptr;
}

CAPI_EXPORT BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  CertObject* c = FindCertObject(pCertContext);
  if (!c) return Fail(w::E_INVALIDARG);
  auto s = c->Store.lock();
  BOOL ok = 1;
  if (s) {
    std::lock_guard<std::mutex> lock(s->M);
    auto it = std::find(s->Certs.begin(), s->Certs.end(), c);
    if (it != s->Certs.end()) RemoveLocked(*s, static_cast<size_t>(it - s->Certs.begin()));
  }
  // The passed context is freed in every case.
  ReleaseCert(c);
  return ok;
}

CAPI_EXPORT PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  auto s = FindStore(hCertStore);
  CertObject* prev = FindCertObject(pPrevCertContext);
  if (!s || (pPrevCertContext && !prev)) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  PCCERT_CONTEXT out = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->M);
    size_t start = 0;
    if (prev) {
      auto it = std::find(s->Certs.begin(), s->Certs.end(), prev);
      start = it == s->Certs.end() ? s->Certs.size() : static_cast<size_t>(it - s->Certs.begin()) + 1;
    }
    if (start < s->Certs.size()) out = Handout(s->Certs[start]);
  }
  if (prev) ReleaseCert(prev);
  if (!out) SetError(w::CRYPT_E_NOT_FOUND);
  return out;
}

CAPI_EXPORT PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                      DWORD dwFindFlags, DWORD dwFindType,
                                                      const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
  (void)dwCertEncodingType;
  (void)dwFindFlags;
  auto s = FindStore(hCertStore);
  CertObject* prev = FindCertObject(pPrevCertContext);
  if (!s || (pPrevCertContext && !prev)) {
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  if ((dwFindType != w::CERT_FIND_EXISTING && dwFindType != w::CERT_FIND_SUBJECT_STR_W &&
       dwFindType != w::CERT_FIND_SUBJECT_CERT) || !pvFindPara) {
    if (prev) ReleaseCert(prev);
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  std::u16string needle;
  if (dwFindType == w::CERT_FIND_SUBJECT_STR_W) {
    needle = static_cast<const char16_t*>(pvFindPara);
    for (auto& ch : needle) ch = FoldCase(ch);
  }
  const CertObject* existing = nullptr;
  if (dwFindType == w::CERT_FIND_EXISTING) {
    existing = FindCertObject(static_cast<PCCERT_CONTEXT>(pvFindPara));
    if (!existing) {
      if (prev) ReleaseCert(prev);
      SetError(w::E_INVALIDARG);
      return nullptr;
    }
  }
  auto matches = [&](CertObject* c) {
    const CERT_INFO* ci = c->Ctx.pCertInfo;
    switch (dwFindType) {
      case w::CERT_FIND_EXISTING:
        return c->Ctx.cbCertEncoded == existing->Ctx.cbCertEncoded &&
               std::memcmp(c->Ctx.pbCertEncoded, existing->Ctx.pbCertEncoded, c->Ctx.cbCertEncoded) == 0;
      case w::CERT_FIND_SUBJECT_CERT:
        return SameIssuerSerial(ci, static_cast<const CERT_INFO*>(pvFindPara));
      default: {
        std::u16string text;
        if (!NameToText(ci->Subject.pbData, ci->Subject.cbData, w::CERT_SIMPLE_NAME_STR, text)) return false;
        for (auto& ch : text) ch = FoldCase(ch);
        return text.find(needle) != std::u16string::npos;
      }
    }
  };
  PCCERT_CONTEXT out = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->M);
    size_t start = 0;
    if (prev) {
      auto it = std::find(s->Certs.begin(), s->Certs.end(), prev);
      start = it == s->Certs.end() ? s->Certs.size() : static_cast<size_t>(it - s->Certs.begin()) + 1;
    }
    for (size_t i = start; i < s->Certs.size() && !out; ++i)
      if (matches(s->Certs[i])) out = Handout(s->Certs[i]);
  }
  if (prev) ReleaseCert(prev);
  if (!out) SetError(w::CRYPT_E_NOT_FOUND);
  return out;
}

CAPI_EXPORT PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pSubjectContext,
                                                             PCCERT_CONTEXT pPrevIssuerContext, DWORD* pdwFlags) {
  auto s = FindStore(hCertStore);
  CertObject* subject = FindCertObject(pSubjectContext);
  CertObject* prev = FindCertObject(pPrevIssuerContext);
  if (!s || !subject || !pdwFlags || (pPrevIssuerContext && !prev)) {
    if (prev) ReleaseCert(prev);
    SetError(w::E_INVALIDARG);
    return nullptr;
  }
  const CERT_INFO* si = subject->Ctx.pCertInfo;
  CertObject* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->M);
    size_t start = 0;
    if (prev) {
      auto it = std::find(s->Certs.begin(), s->Certs.end(), prev);
      start = it == s->Certs.end() ? s->Certs.size() : static_cast<size_t>(it - s->Certs.begin()) + 1;
    }
    for (size_t i = start; i < s->Certs.size() && !found; ++i) {
      const CERT_INFO* ci = s->Certs[i]->Ctx.pCertInfo;
      if (ci->Subject.cbData == si->Issuer.cbData &&
          std::memcmp(ci->Subject.pbData, si->Issuer.pbData, si->Issuer.cbData) == 0)
        found = AddRefCert(s->Certs[i]);
    }
  }
  if (prev) ReleaseCert(prev);
  if (!found) {
    SetError(w::CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  if (std::memcmp(found->Sha1, subject->Sha1, 20) == 0) {
    ReleaseCert(found);
    SetError(CRYPT_E_SELF_SIGNED);
    return nullptr;
  }
  // Validity of the subject at this time: the flag is cleared when it holds.
  if (*pdwFlags & CERT_STORE_TIME_VALIDITY_FLAG) {
    int64_t now = std::time(nullptr);
    if (FileTimeToUnix(si->NotBefore) <= now && now <= FileTimeToUnix(si->NotAfter))
      *pdwFlags &= ~CERT_STORE_TIME_VALIDITY_FLAG;
  }
  // No CRLs are kept with stores: a revocation check reports that none was found.
  if (*pdwFlags & CERT_STORE_REVOCATION_FLAG) *pdwFlags |= CERT_STORE_NO_CRL_FLAG;
  return &found->Ctx;
}

CAPI_EXPORT BOOL CertSaveStore(HCERTSTORE hCertStore, DWORD dwEncodingType, DWORD dwSaveAs, DWORD dwSaveTo,
                               void* pvSaveToPara, DWORD dwFlags) {
  (void)dwEncodingType;
  (void)dwSaveAs;
  auto s = FindStore(hCertStore);
  if (!s || dwSaveTo != w::CERT_STORE_SAVE_TO_MEMORY || !pvSaveToPara || dwFlags) return Fail(w::E_INVALIDARG);
  Bytes body;
  {
    std::lock_guard<std::mutex> lock(s->M);
    for (CertObject* c : s->Certs) Append(body, c->Ctx.pbCertEncoded, c->Ctx.cbCertEncoded);
  }
  Bytes der = Tlv(0x30, body);
  auto* blob = static_cast<CRYPT_DATA_BLOB*>(pvSaveToPara);
  return PutBytes(der.data(), der.size(), blob->pbData, &blob->cbData);
}

namespace korvel::capi {

// For the CRL functions, which keep a store's CRLs beside it: the store's lifetime token
// (null when the handle is not a live store) and its folder (empty for memory stores).
std::shared_ptr<void> StoreToken(HCERTSTORE h, std::string* folder) {
  auto s = FindStore(h);
  if (s && folder) *folder = s->Memory ? std::string() : s->Folder;
  return s;
}

}  // namespace korvel::capi

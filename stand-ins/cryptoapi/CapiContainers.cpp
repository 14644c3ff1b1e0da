// Key containers in files, memory-only containers, and the handle tables.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stand-ins/cryptoapi/CapiContainers.h"

namespace korvel::capi {

namespace {

struct HandleTables {
  std::mutex Mutex;
  uintptr_t NextHandle = 0x10000;
  std::map<uintptr_t, std::shared_ptr<Provider>> Providers;
  std::map<uintptr_t, std::shared_ptr<Key>> Keys;
  std::map<uintptr_t, std::shared_ptr<Hash>> Hashes;
  // Live named memory-only containers, found by type and name inside this process.
  std::map<std::pair<DWORD, std::string>, std::weak_ptr<Container>> Memory;
};

// Made after the OpenSSL context and the GOST engine, so at unload the handles a caller
// left open are freed while both still stand.
HandleTables& Tables() {
  LibCtx();
  GostAvailable();
  static HandleTables tables;
  return tables;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

bool MakeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool ReadAll(const std::string& path, Bytes& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  unsigned char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return n == 0;
}

// Written to a temporary file in the same folder (mode 0600) and renamed over the old one.
bool WriteAtomic(const std::string& path, const Bytes& data) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  fchmod(fd, 0600);
  fsync(fd);
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string KeyFile(const std::string& folder, DWORD spec, bool exportable) {
  return folder + "/" + std::to_string(spec) + (exportable ? ".p8x" : ".p8");
}

Bytes EncodePkcs8(EVP_PKEY* key) {
  Bytes out;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return out;
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  if (n > 0) out.assign(der, der + n);
  OPENSSL_clear_free(der, n > 0 ? static_cast<size_t>(n) : 0);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

// A lock per container across processes: flock on a file beside the container's folder,
// so the folder itself can be removed while the lock is held.
class ContainerLock {
 public:
  explicit ContainerLock(const std::string& folder) {
    FFd = open((folder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FFd >= 0) flock(FFd, LOCK_EX);
  }
  ~ContainerLock() {
    if (FFd >= 0) {
      flock(FFd, LOCK_UN);
      close(FFd);
    }
  }
  ContainerLock(const ContainerLock&) = delete;
  ContainerLock& operator=(const ContainerLock&) = delete;

 private:
  int FFd = -1;
};

std::string TypeRoot(DWORD type) { return CapiHome() + "/keys/" + std::to_string(type); }

bool DiskExists(const std::string& folder) {
  struct stat st {};
  return stat((folder + "/name").c_str(), &st) == 0;
}

uintptr_t NextHandle() { return Tables().NextHandle += 0x10; }

// Unique name of a memory-only container: a random start drawn once per process, then a
// count. Verify contexts are made for every hash, and a draw from the random generator
// would set one up in every new thread that makes one.
std::string MemoryUnique() {
  static const uint64_t start = [] {
    uint64_t v = 0;
    RAND_bytes_ex(LibCtx(), reinterpret_cast<unsigned char*>(&v), sizeof v, 0);
    return v;
  }();
  static std::atomic<uint64_t> count{0};
  const uint64_t v = start + count.fetch_add(1, std::memory_order_relaxed);
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
  return Hex(bytes, sizeof bytes);
}

}  // namespace

SharedKey Share(ossl::PKeyPtr key) { return SharedKey(key.release(), EVP_PKEY_free); }

ossl::PKeyPtr DecodePkcs8(const Bytes& der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!p8) {
    ERR_clear_error();
    return nullptr;
  }
  ossl::PKeyPtr key(EVP_PKCS82PKEY_ex(p8, LibCtx(), nullptr));
  PKCS8_PRIV_KEY_INFO_free(p8);
  ERR_clear_error();
  return key;
}

std::string ContainerFolder(DWORD type, const std::string& name) {
  // The folder name is a hash of the container name, never the name itself: names carry
  // "/", "\\.\reader\" and the like, and a deletion must only ever reach its own folder.
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), md, &len, EVP_sha256(), nullptr);
  return TypeRoot(type) + "/" + Hex(md, 16);
}

namespace {
// Which file a path names and when it last changed ("-" when there is none): a file
// replaced by rename or rewritten in place gives another stamp.
std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// The stamps of the files behind a spec's key: both key files and the certificate.
std::string SlotStamp(const std::string& folder, DWORD spec) {
  return FileStamp(KeyFile(folder, spec, true)) + "|" + FileStamp(KeyFile(folder, spec, false)) + "|" +
         FileStamp(folder + "/" + std::to_string(spec) + ".cer");
}

// Keys decoded from disk, shared by every context open on the same container while one of
// them still holds the key: a new context on a container in use neither reads nor decodes
// its key again. Entries only watch the keys; a key goes with the last context holding it.
struct SharedLoads {
  std::mutex M;
  struct Entry {
    std::string Stamp;
    std::weak_ptr<EVP_PKEY> Key;
    bool Exportable = false;
    Bytes Certificate;
  };
  std::map<std::string, Entry> Entries;  // by folder and spec
};

SharedLoads& Shared() {
  static SharedLoads loads;
  return loads;
}

std::string SharedName(const std::string& folder, DWORD spec) { return folder + "#" + std::to_string(spec); }

bool FindShared(const std::string& name, const std::string& stamp, KeySlot& slot) {
  auto& s = Shared();
  std::lock_guard<std::mutex> g(s.M);
  auto it = s.Entries.find(name);
  if (it == s.Entries.end()) return false;
  SharedKey key = it->second.Stamp == stamp ? it->second.Key.lock() : nullptr;
  if (!key) {
    s.Entries.erase(it);
    return false;
  }
  slot.Key = std::move(key);
  slot.Exportable = it->second.Exportable;
  slot.Certificate = it->second.Certificate;
  return true;
}

void KeepShared(const std::string& name, const std::string& stamp, const KeySlot& slot) {
  auto& s = Shared();
  std::lock_guard<std::mutex> g(s.M);
  // Entries whose keys are gone are dropped as the table grows.
  if (s.Entries.size() >= 64) {
    for (auto it = s.Entries.begin(); it != s.Entries.end();)
      it = it->second.Key.expired() ? s.Entries.erase(it) : std::next(it);
  }
  s.Entries[name] = {stamp, slot.Key, slot.Exportable, slot.Certificate};
}

void ForgetShared(const std::string& name) {
  auto& s = Shared();
  std::lock_guard<std::mutex> g(s.M);
  s.Entries.erase(name);
}
}  // namespace

bool Container::Load(DWORD spec, KeySlot& slot) {
  std::lock_guard<std::mutex> g(M);
  if (Memory) {
    auto it = Slots.find(spec);
    if (it == Slots.end() || !it->second.Key) return false;
    slot = it->second;
    return true;
  }
  // Key files are only ever replaced by rename, so files whose stamps are those of the key
  // in hand are the files that key came from: the common case needs no lock on the
  // container and no read.
  std::string stamp = SlotStamp(Folder, spec);
  auto cached = Cache.find(spec);
  if (cached != Cache.end() && cached->second.Stamp == stamp) {
    slot = cached->second.Slot;
    return true;
  }
  const std::string shared = SharedName(Folder, spec);
  if (FindShared(shared, stamp, slot)) {
    Cache[spec] = {stamp, slot};
    return true;
  }
  ContainerLock lock(Folder);
  stamp = SlotStamp(Folder, spec);
  Cache.erase(spec);
  Bytes der;
  bool exportable = true;
  if (!ReadAll(KeyFile(Folder, spec, true), der)) {
    exportable = false;
    if (!ReadAll(KeyFile(Folder, spec, false), der)) return false;
  }
  ossl::PKeyPtr key = DecodePkcs8(der);
  OPENSSL_cleanse(der.data(), der.size());
  if (!key) return false;
  slot.Key = Share(std::move(key));
  slot.Exportable = exportable;
  slot.Certificate.clear();
  ReadAll(Folder + "/" + std::to_string(spec) + ".cer", slot.Certificate);
  Cache[spec] = {stamp, slot};
  KeepShared(shared, stamp, slot);
  return true;
}

bool Container::Store(DWORD spec, const KeySlot& slot) {
  std::lock_guard<std::mutex> g(M);
  if (Memory) {
    Slots[spec] = slot;
    return true;
  }
  ContainerLock lock(Folder);
  Cache.erase(spec);
  ForgetShared(SharedName(Folder, spec));
  if (!DiskExists(Folder)) return false;  // deleted meanwhile
  if (slot.Key) {
    Bytes der = EncodePkcs8(slot.Key.get());
    if (der.empty()) return false;
    bool ok = WriteAtomic(KeyFile(Folder, spec, slot.Exportable), der);
    OPENSSL_cleanse(der.data(), der.size());
    if (!ok) return false;
    unlink(KeyFile(Folder, spec, !slot.Exportable).c_str());
  }
  std::string cer = Folder + "/" + std::to_string(spec) + ".cer";
  if (slot.Certificate.empty()) {
    unlink(cer.c_str());
    return true;
  }
  return WriteAtomic(cer, slot.Certificate);
}

Provider::~Provider() { OPENSSL_cleanse(Pin.data(), Pin.size()); }

Key::~Key() { OPENSSL_cleanse(Sym.data(), Sym.size()); }

std::shared_ptr<Container> NewMemoryContainer(DWORD type, const std::string& name, bool named) {
  auto c = std::make_shared<Container>();
  c->Type = type;
  c->Name = name;
  c->Memory = true;
  c->Unique = "MEMORY-" + MemoryUnique();
  if (named) Tables().Memory[{type, name}] = c;
  return c;
}

namespace {
// The live named memory container of that name: the exact spelling first, else one whose
// name differs only in case.
auto FindMemoryEntry(DWORD type, const std::string& name) {
  auto& memory = Tables().Memory;
  auto it = memory.find({type, name});
  if (it != memory.end() && !it->second.expired()) return it;
  for (auto other = memory.begin(); other != memory.end(); ++other)
    if (other->first.first == type && !other->second.expired() && SameTextIgnoringCase(other->first.second, name))
      return other;
  return it;
}
}  // namespace

std::shared_ptr<Container> FindMemoryContainer(DWORD type, const std::string& name) {
  auto it = FindMemoryEntry(type, name);
  if (it == Tables().Memory.end()) return nullptr;
  auto c = it->second.lock();
  if (!c) Tables().Memory.erase(it);
  return c;
}

bool ForgetMemoryContainer(DWORD type, const std::string& name) {
  auto it = FindMemoryEntry(type, name);
  if (it == Tables().Memory.end()) return false;
  bool live = !it->second.expired();
  Tables().Memory.erase(it);
  return live;
}

std::mutex& TablesMutex() { return Tables().Mutex; }

namespace {
// The folder of a disk container whose name differs from Name only in case, with the name
// it was made under; "" when there is none (the first by folder name when there are several).
std::string FolderIgnoringCase(DWORD type, const std::string& name, std::string& madeAs) {
  const std::string root = TypeRoot(type);
  std::vector<std::string> folders;
  if (DIR* d = opendir(root.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() == 32 && n.find('.') == std::string::npos) folders.push_back(n);
    }
    closedir(d);
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string& n : folders) {
    Bytes stored;
    if (!ReadAll(root + "/" + n + "/name", stored)) continue;
    std::string text(stored.begin(), stored.end());
    if (SameTextIgnoringCase(text, name)) {
      madeAs = text;
      return root + "/" + n;
    }
  }
  return "";
}
}  // namespace

DiskResult DiskContainer(DWORD type, const std::string& name, DiskOp op,
                         std::shared_ptr<Container>& out) {
  std::string folder = ContainerFolder(type, name);
  if (!MakeDirs(TypeRoot(type))) return DiskResult::Failed;
  // Names match without regard to case, as the platform's providers match them; the folder
  // keeps the name the container was made under, and an exact match wins where containers
  // of two spellings exist.
  std::string madeAs = name;
  if (!DiskExists(folder)) {
    const std::string other = FolderIgnoringCase(type, name, madeAs);
    if (!other.empty()) {
      if (op == DiskOp::Create) return DiskResult::Exists;
      folder = other;
    }
  }
  ContainerLock lock(folder);
  bool exists = DiskExists(folder);
  switch (op) {
    case DiskOp::Open:
      if (!exists) return DiskResult::Missing;
      break;
    case DiskOp::Create: {
      if (exists) return DiskResult::Exists;
      if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return DiskResult::Failed;
      if (!WriteAtomic(folder + "/name", Bytes(name.begin(), name.end()))) return DiskResult::Failed;
      break;
    }
    case DiskOp::Delete: {
      if (!exists) return DiskResult::Missing;
      if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
          std::string n = e->d_name;
          if (n == "." || n == "..") continue;
          unlink((folder + "/" + n).c_str());
        }
        closedir(d);
      }
      rmdir(folder.c_str());
      return DiskResult::Ok;
    }
  }
  auto c = std::make_shared<Container>();
  c->Type = type;
  c->Name = madeAs;
  c->Folder = folder;
  c->Unique = folder.substr(folder.rfind('/') + 1);
  out = c;
  return DiskResult::Ok;
}

std::vector<std::string> ContainerNames(DWORD type) {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> g(Tables().Mutex);
    for (auto it = Tables().Memory.begin(); it != Tables().Memory.end(); ++it) {
      if (it->first.first == type && !it->second.expired()) names.push_back(it->first.second);
    }
  }
  std::string root = TypeRoot(type);
  std::vector<std::string> disk;
  if (DIR* d = opendir(root.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() != 32 || n.find('.') != std::string::npos) continue;
      Bytes name;
      if (ReadAll(root + "/" + n + "/name", name)) disk.emplace_back(name.begin(), name.end());
    }
    closedir(d);
  }
  std::sort(disk.begin(), disk.end());
  names.insert(names.end(), disk.begin(), disk.end());
  return names;
}

HCRYPTPROV AddProvider(std::shared_ptr<Provider> p) {
  std::lock_guard<std::mutex> g(Tables().Mutex);
  uintptr_t h = NextHandle();
  Tables().Providers[h] = std::move(p);
  return h;
}

// Drops one reference; the context leaves the table with its last one.
bool ReleaseProvider(HCRYPTPROV h) {
  std::shared_ptr<Provider> gone;  // freed outside the table lock
  std::lock_guard<std::mutex> g(Tables().Mutex);
  auto it = Tables().Providers.find(h);
  if (it == Tables().Providers.end()) return false;
  if (--it->second->Refs <= 0) {
    gone = it->second;
    Tables().Providers.erase(it);
  }
  return true;
}

bool AddRefProvider(HCRYPTPROV h) {
  std::lock_guard<std::mutex> g(Tables().Mutex);
  auto it = Tables().Providers.find(h);
  if (it == Tables().Providers.end()) return false;
  ++it->second->Refs;
  return true;
}

HCRYPTKEY AddKey(std::shared_ptr<Key> k) {
  std::lock_guard<std::mutex> g(Tables().Mutex);
  uintptr_t h = NextHandle();
  Tables().Keys[h] = std::move(k);
  return h;
}

bool RemoveKey(HCRYPTKEY h) {
  std::shared_ptr<Key> gone;
  std::lock_guard<std::mutex> g(Tables().Mutex);
  auto it = Tables().Keys.find(h);
  if (it == Tables().Keys.end()) return false;
  gone = it->second;
  Tables().Keys.erase(it);
  return true;
}

HCRYPTHASH AddHash(std::shared_ptr<Hash> hash) {
  std::lock_guard<std::mutex> g(Tables().Mutex);
  uintptr_t h = NextHandle();
  Tables().Hashes[h] = std::move(hash);
  return h;
}

bool RemoveHash(HCRYPTHASH h) {
  std::shared_ptr<Hash> gone;
  std::lock_guard<std::mutex> g(Tables().Mutex);
  auto it = Tables().Hashes.find(h);
  if (it == Tables().Hashes.end()) return false;
  gone = it->second;
  Tables().Hashes.erase(it);
  return true;
}

std::shared_ptr<Provider> FindProvider(HCRYPTPROV h) {
  std::lock_guard<std::mutex> g(Tables().Mutex);
  auto it = Tables().Providers.find(h);
  return it == Tables().Providers.end() ? nullptr : it->second;
}

std::shared_ptr<Key> FindKey(HCRYPTKEY h) {
  std::lock_guard<std::mutex> g(Tables().Mutex);
  auto it = Tables().Keys.find(h);
  return it == Tables().Keys.end() ? nullptr : it->second;
}

std::shared_ptr<Hash> FindHash(HCRYPTHASH h) {
  std::lock_guard<std::mutex> g(Tables().Mutex);
  auto it = Tables().Hashes.find(h);
  return it == Tables().Hashes.end() ? nullptr : it->second;
}

}  // namespace korvel::capi

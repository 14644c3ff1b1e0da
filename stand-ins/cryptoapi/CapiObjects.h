#pragma once
// Key containers, provider contexts, keys and hashes of the library, and the handle
// tables through which every handle a caller passes is looked up.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "stand-ins/cryptoapi/CapiInternal.h"

namespace korvel::capi {

using SharedKey = std::shared_ptr<EVP_PKEY>;
SharedKey Share(ossl::PKeyPtr key);

// One key pair of a container with what belongs to it.
struct KeySlot {
  SharedKey Key;
  bool Exportable = false;
  Bytes Certificate;  // DER, empty when none was set
};

// A key container: in files (one folder) or, for verify contexts and 0xF0000008
// containers, in memory only.
struct Container {
  DWORD Type = 0;
  std::string Name;      // as the caller gave it, UTF-8
  bool Memory = false;
  std::string Folder;    // disk containers: the container's folder
  std::string Unique;    // PP_UNIQUE_CONTAINER
  std::mutex M;
  std::map<DWORD, KeySlot> Slots;  // memory containers only
  // Disk containers: the keys last read with the identity of the files they came from, so a
  // key is decoded again only when its files changed (as a provider keeps the keys of an
  // open container loaded). Contexts open on the same container share the decoded key.
  struct Loaded {
    std::string Stamp;
    KeySlot Slot;
  };
  std::map<DWORD, Loaded> Cache;

  // Key of a spec (disk: read from the file); false when there is none.
  bool Load(DWORD spec, KeySlot& slot);
  // Stores a key (disk: written to a temporary file and renamed). False on failure.
  bool Store(DWORD spec, const KeySlot& slot);
};

struct Provider {
  DWORD Type = 0;
  std::u16string Name;
  std::shared_ptr<Container> Cont;
  std::mutex M;
  int Refs = 1;  // guarded by the handle tables' lock
  std::string Pin;
  DWORD Carrier[2] = {1, 2};
  DWORD ImportMode[5] = {};
  size_t AlgCursor = 0;
  std::vector<std::string> EnumNames;
  size_t EnumCursor = 0;
  bool EnumTaken = false;
  ~Provider();
};

struct Key {
  std::shared_ptr<Provider> Prov;
  DWORD Spec = 0;  // 1 or 2 for container keys, 0 for session and public keys
  ALG_ID Alg = 0;
  SharedKey PKey;  // asymmetric keys
  bool PublicOnly = false;
  bool Exportable = false;
  bool Pregen = false;
  Bytes Sym;  // symmetric keys
  std::mutex M;
  ossl::CipherCtxPtr Stream;  // running encryption or decryption
  bool StreamEncrypts = false;
  // GOST key agreement (CapiGostAgree.cpp).
  bool Ephemeral = false;   // an ephemeral agreement key pair (0xAA25)
  bool Agreed = false;      // a key agreed from an ephemeral key and a peer's public key
  std::string AgreeParams;  // pre-generated ephemeral key: the parameter set to make it on
  Bytes AgreePeer;          // pre-generated ephemeral key: the only peer it agrees with
  ~Key();
};

struct Hash {
  std::shared_ptr<Provider> Prov;
  ALG_ID Alg = 0;
  const EVP_MD* Md = nullptr;
  ossl::MdCtxPtr Ctx;
  Bytes Value;
  bool Final = false;
  std::mutex M;
  BYTE Display = 0;
  Bytes InitVector;
  DWORD OutputBits = 0;
  // The hash value, finishing the hash on first use.
  bool Finish();
};

std::shared_ptr<Provider> FindProvider(HCRYPTPROV h);
std::shared_ptr<Key> FindKey(HCRYPTKEY h);
std::shared_ptr<Hash> FindHash(HCRYPTHASH h);

// The container's key of a spec behind a provider context.
bool ContainerKey(const std::shared_ptr<Provider>& prov, DWORD spec, KeySlot& slot);

// The symmetric cipher behind a symmetric key's ALG_ID, with its key length in bytes by
// default; null when the ALG_ID is not a cipher of ours.
const EVP_CIPHER* CipherOf(ALG_ID alg, size_t* defaultLen = nullptr);
// Runs data through a fresh cipher context of the key (whole message).
bool CipherAll(const Key& key, bool encrypt, const Bytes& in, Bytes& out);
// CryptEncrypt / CryptDecrypt behind the exports.
BOOL DoCipher(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL final, DWORD flags, BYTE* data,
              DWORD* dataLen, DWORD bufLen, bool encrypt);

}  // namespace korvel::capi

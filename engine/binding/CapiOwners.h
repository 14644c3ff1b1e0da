#pragma once
// Owners of CryptoAPI handles: each gives its handle back through the bound CryptoAPI
// function on every way out of a scope. Certificate contexts, stores and messages are
// unique_ptr types; providers, keys and hashes (integer handles) are small scope owners
// over the handle variable that the CryptoAPI call fills in. A handle that is 0 (or a function the library
// did not bind) is left alone.
#include <memory>

#include "engine/binding/cryptapi.h"

namespace korvel::signcore {

struct TCertFree {
  void operator()(const CERT_CONTEXT* c) const {
    if (c && FCertFreeCertificateContext) FCertFreeCertificateContext(c);
  }
};
using TCertPtr = std::unique_ptr<const CERT_CONTEXT, TCertFree>;

struct TStoreClose {
  void operator()(void* s) const {
    if (s && FCertCloseStore) FCertCloseStore(s, 0);
  }
};
using TStorePtr = std::unique_ptr<void, TStoreClose>;

struct TMsgClose {
  void operator()(void* m) const {
    if (m && FCryptMsgClose) FCryptMsgClose(m);
  }
};
using TMsgPtr = std::unique_ptr<void, TMsgClose>;

// Releases the provider context held in Prov when the scope ends, and sets Prov to 0.
struct TProvRelease {
  HCRYPTPROV& Prov;
  ~TProvRelease() {
    if (Prov && FCryptReleaseContext) FCryptReleaseContext(Prov, 0);
    Prov = 0;
  }
};

// Destroys the key held in Key when the scope ends, and sets Key to 0.
struct TKeyDestroy {
  HCRYPTKEY& Key;
  ~TKeyDestroy() {
    if (Key && FCryptDestroyKey) FCryptDestroyKey(Key);
    Key = 0;
  }
};

// Destroys the hash held in Hash when the scope ends, and sets Hash to 0.
struct THashDestroy {
  HCRYPTHASH& Hash;
  ~THashDestroy() {
    if (Hash && FCryptDestroyHash) FCryptDestroyHash(Hash);
    Hash = 0;
  }
};


}  // namespace korvel::signcore

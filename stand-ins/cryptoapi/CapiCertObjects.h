#pragma once
// Certificate contexts and certificate stores of the library, shared by the context
// functions (CapiCerts.cpp) and the stores (CapiStores.cpp).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stand-ins/cryptoapi/CapiCodec.h"

namespace korvel::capi {

struct CertStore;

// Key provider information (property 2), kept as values.
struct KeyProvInfo {
  std::u16string Container;
  std::u16string Provider;
  bool HasContainer = false;
  bool HasProvider = false;
  DWORD ProvType = 0;
  DWORD Flags = 0;
  DWORD KeySpec = 0;
  struct Param {
    DWORD Id = 0;
    DWORD Flags = 0;
    Bytes Data;
  };
  std::vector<Param> Params;
};

// The open provider of the certificate's key (property 5).
struct KeyContextProp {
  HCRYPTPROV Prov = 0;
  DWORD KeySpec = 0;
  bool Owned = false;  // one provider reference of our own, released with the context
};

// One certificate context: the CERT_CONTEXT comes first, so the caller's pointer is the
// object's address. The CERT_INFO with all it points to and the encoded bytes follow in
// the same allocation.
struct CertObject {
  CERT_CONTEXT Ctx{};
  std::atomic<int> Refs{1};
  std::mutex M;
  std::weak_ptr<CertStore> Store;
  std::optional<KeyProvInfo> ProvInfo;
  std::optional<KeyContextProp> KeyCtx;
  uint8_t Sha1[20]{};
};

// A new context over a copy of the DER; null with the last error set on bad input.
CertObject* NewCertObject(const uint8_t* der, size_t n);
// The object behind a caller's pointer; null when it is not a live context of ours.
CertObject* FindCertObject(PCCERT_CONTEXT ctx);
CertObject* AddRefCert(CertObject* c);
void ReleaseCert(CertObject* c);
std::string ThumbprintHex(const CertObject* c);

// Text of an encoded name as CertNameToStrW gives it; false when the name cannot be read.
bool NameToText(const uint8_t* p, size_t n, DWORD strType, std::u16string& out);

// Persists property 2 of a context that lives in a folder store.
void StoreKeyProvInfoChanged(CertObject* c);

// Certificate bytes of a file: DER, PEM or bare Base64; empty when none.
Bytes CertificateBytes(const Bytes& file);

// Issuer and serial comparison of two CERT_INFOs.
bool SameIssuerSerial(const CERT_INFO* a, const CERT_INFO* b);

}  // namespace korvel::capi

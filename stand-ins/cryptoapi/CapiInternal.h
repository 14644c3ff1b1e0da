#pragma once
// Internals of the CryptoAPI library shared by its source files: the last error, the
// library's own OpenSSL context, the GOST engine, providers and key containers.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/OsslOwners.h"
#include "platform/WinCrypt.h"

#define CAPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace korvel::capi {

using Bytes = std::vector<uint8_t>;

// ---- last error -------------------------------------------------------------------------
void SetError(DWORD code) noexcept;
// Sets the code and answers FALSE, for "return Fail(NTE_BAD_KEY);".
BOOL Fail(DWORD code) noexcept;

// Size-query convention of every getter: null output answers the size, a small buffer
// answers the size with ERROR_MORE_DATA. The output may overlap the source.
BOOL PutBytes(const void* src, size_t size, BYTE* out, DWORD* outLen) noexcept;

// ---- OpenSSL ----------------------------------------------------------------------------
// The library's own context with the default and legacy providers; the process's default
// context is never touched.
OSSL_LIB_CTX* LibCtx();
// A digest fetched from that context by its OpenSSL name once, kept until unload; null
// when the providers have no such digest.
const EVP_MD* FetchedMd(const char* name);

// ---- GOST (CapiGost.cpp, the one file that uses the engine API) --------------------------
enum class GostKind { None, G2001, G2012_256, G2012_512 };
bool GostAvailable();
// Digest of a GOST hash ALG_ID; null when the engine is missing or the id is not GOST.
const EVP_MD* GostDigest(ALG_ID alg);
// Starts a digest context on an engine digest.
bool GostDigestInit(EVP_MD_CTX* ctx, const EVP_MD* md);
ossl::PKeyPtr GostGenerate(GostKind kind);
// A key pair on a parameter set given by its engine name ("A") or OID text.
ossl::PKeyPtr GostGenerateOn(GostKind kind, const std::string& paramSet);
// The engine's Gost 28147-89 cipher (content encryption of enveloped messages).
const EVP_CIPHER* GostCipher89();
// VKO key agreement of the own private key with the peer's public key under the UKM.
bool GostAgree(EVP_PKEY* own, EVP_PKEY* peer, const Bytes& ukm, Bytes& secret);
// Signs / verifies a hash value as the engine does (no reversal here).
bool GostSign(EVP_PKEY* key, const Bytes& hash, Bytes& sig);
bool GostVerify(EVP_PKEY* key, const Bytes& hash, const Bytes& sig);
GostKind GostKindOf(EVP_PKEY* key);
// Whether a hash ALG_ID is the one of the key's family (34.11-94 for 2001 keys, 34.11-2012
// of the key's length for 2012 keys); OpenSSL's engine signs no other pair.
bool GostHashFits(EVP_PKEY* key, ALG_ID hash);
// Text of the key's parameter set OID.
std::string GostParamOid(EVP_PKEY* key);

// ---- providers --------------------------------------------------------------------------
struct ProviderEntry {
  std::u16string Name;
  DWORD Type = 0;
};
// The providers in file order (built-in list when there is no file); GOST types are left
// out when the engine cannot be loaded.
std::vector<ProviderEntry> Providers();
bool IsRsaType(DWORD type);
// Types 12, 25, 72 and 420-423: pretend providers that keep RSA keys as type 1 does.
// Type 25 also opens a container named "profile://<name>/?sn=<hex>" (the certificate's
// serial, its INTEGER content bytes most significant first) as the container
// "profile://<name>" when one of that container's keys has the certificate of this serial
// (KP_CERTIFICATE) or none of them has a certificate; otherwise, and for a hex part that
// is not whole bytes of hex digits, NTE_BAD_KEYSET. CRYPT_DELETEKEYSET with that form
// deletes the container on the same condition; CRYPT_NEWKEYSET with it is
// NTE_BAD_KEYSET_PARAM. Other names, and verify contexts, are taken as they are.
bool IsPretendRsaType(DWORD type);
bool IsGostType(DWORD type);
GostKind GostKindOfType(DWORD type);

// The folder that holds the library's state.
std::string CapiHome();

// Lower case of one UTF-16 unit for comparisons that ignore case: ASCII, Latin-1 and
// Cyrillic letters.
char16_t FoldCase(char16_t c);
// Whether two UTF-8 names are equal without regard to case (as FoldCase folds it).
bool SameTextIgnoringCase(const std::string& a, const std::string& b);

}  // namespace korvel::capi

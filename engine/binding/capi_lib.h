#pragma once
// The small CryptoAPI services not tied to certificates: ASN.1 values as text, encoding by
// structure type, algorithm identifiers of OIDs, the installed providers and the provider
// that supports an algorithm (cached per process), hashing a buffer; and the fixed-capacity
// arrays of CryptoAPI records handed to the platform as (count, pointer).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/runtime/EngineCore.h"
#include "engine/runtime/QnDates.h"
#include "engine/runtime/QnStrings.h"
#include "engine/runtime/StrPair.h"
#include "engine/binding/cryptapi.h"

namespace korvel::signcore {

// Owns a zero-filled block of MaxCount records; Append fills it from the front. Data the
// records point to belongs to the derived class, which frees it before this destructor
// frees the block.
template <typename T>
class TCAPIArray : public TObject {
  static_assert(std::is_trivially_copyable_v<T>, "TCAPIArray holds plain records only");

 public:
  explicit TCAPIArray(int MaxCount) : FMaxCount(MaxCount < 0 ? 0 : MaxCount) {
    if (FMaxCount > 0) {
      FArray = static_cast<T*>(std::calloc(static_cast<size_t>(FMaxCount), sizeof(T)));
      if (!FArray) throw std::bad_alloc();
    }
  }
  ~TCAPIArray() override { std::free(FArray); }
  TCAPIArray(const TCAPIArray&) = delete;
  TCAPIArray& operator=(const TCAPIArray&) = delete;
  const char* ClassName() const override { return "TCAPIArray"; }

  // Address of slot Index; any slot below the capacity is valid (unfilled ones are zero).
  T* GetItem(int Index) const {
    if (Index < 0 || Index >= FMaxCount)
      throw Exception("Out of index (" + std::to_string(Index) + " of " + std::to_string(FMaxCount) + ")");
    return FArray + Index;
  }
  // Copies Rec (shallow) into the next free slot.
  void Append(const T& Rec) {
    if (FCount >= FMaxCount) throw Exception("Maximum count exceed (" + std::to_string(FMaxCount) + ")");
    std::memcpy(static_cast<void*>(FArray + FCount), &Rec, sizeof(T));
    ++FCount;
  }
  T* pData() const { return FArray; }
  int Count() const { return FCount; }
  int MaxCount() const { return FMaxCount; }

 protected:
  T* FArray = nullptr;
  int FMaxCount;
  int FCount = 0;
};

// Encoding type of every encoding and decoding call: X.509 ASN.1 with PKCS#7 ASN.1.
inline constexpr DWORD CAPI_ENCODING = 0x10001;
// Result codes of the helpers besides the platform's own.
inline constexpr int32_t CAPI_NO_ALGORITHM = static_cast<int32_t>(0x80090008);
inline constexpr int32_t CAPI_NO_DATA = 87;
inline constexpr int32_t CAPI_OUT_TOO_SMALL = 8;
inline constexpr int32_t CAPI_NO_HANDLE = 6;

// ---- text and blob helpers
// A numbered structure type (a value below 256) as its decimal number; otherwise the OID
// text it points to. For traces.
AnsiString OIDOrTypeToText(LPCSTR StructType);
// Name-value types kept as 8-bit text: numeric (3), printable (4) and IA5 (7) strings.
bool IsAnsiRDNValueType(DWORD ValueType);
// The text of a decoded name value: 8-bit types hold zero-terminated 8-bit text, the others
// UTF-16 of cbData / 2 code units.
void NameValueToString(const CERT_NAME_VALUE& Value, String& Text);
// One DER string value of any ASN.1 string type as text; empty on failure.
void GetASN1ObjAsString(const BYTE* Encoded, DWORD Len, String& Text);
// One DER INTEGER as a 32-bit value; 0, or the platform's code of the failed decoding.
int32_t GetASN1ObjAsInteger(const BYTE* Encoded, DWORD Len, int32_t& Value);
// Each byte in decimal, joined by "." (an IPv4 address: 192.168.1.10).
void BytesToDottedText(const BYTE* Bytes, DWORD Count, String& Text);
// 8-bit types: the text in the system code page; others: its UTF-16 units. No terminator.
void StringToDataBlob(DWORD ValueType, const String& Text, TCRYPTOAPI_BLOB& Blob);
// A heap copy of Size bytes (an empty blob for none); free with FreeDataBlob.
void CopyToDataBlob(const void* Bytes, DWORD Size, TCRYPTOAPI_BLOB& Blob);
void FreeDataBlob(TCRYPTOAPI_BLOB& Blob);
// Zero-terminated 8-bit text read in code page 1251.
String CP1251PCharToString(const char* Text);

// ---- dates
// FILETIME (UTC) as a date-time without time-zone change, and a date-time as
// "dd.mm.yyyy hh:nn:ss".
TDateTime FileTimeToDateTimeUTC(const FILETIME& Time);
String DateTimeToText(TDateTime Time);
// Current UTC time as days since 30 December 1899.
TDateTime NowUTC();

// ---- encoding
// Encodes StructInfo as StructType (a numbered type or an OID text) under the platform's
// size-query convention: no Buffer, Len gets the needed length. 0 or the platform's code.
int32_t EncodeExtension(void* Buffer, DWORD& Len, LPCSTR StructType, const void* StructInfo);

// ---- algorithm identifiers
// A whole integer text (decimal, or hexadecimal after "$", "x", "X", "0x", "0X") is the
// ALG_ID itself; otherwise the OID's entry in the platform's OID table. 0 or 0x80090008.
int32_t GetAlgIDByOID(const String& OID, ALG_ID& AlgID);
// The hash of the GOST public-key algorithms; false for any other OID.
bool GetHashAlgIDByPubKeyAlgOID(const String& OID, ALG_ID& AlgID);
// The hash for signing with Cert: an integer parameter text, else the table above on the
// certificate's key algorithm, else the parameter text as an OID; 0 when nothing fits.
ALG_ID GetHashAlgIDForCert(PCCERT_CONTEXT Cert, const String& HashParam);

// ---- providers and hashing
// Appends one entry per installed provider: the name, with the type as its object (read
// it back with ProviderTypeAt). 0 or the platform's code of a failed fetch.
int32_t GetProviderList(TStringList& List);
DWORD ProviderTypeAt(TStringList& List, int32_t Index);
// Appends (OID, decimal ALG_ID) pairs when ByAlgorithm, else (OID, display name), of the
// OID table's group (0: all), only the FilterOID when given. Without CryptEnumOIDInfo the
// list is emptied and the result is 0.
int32_t FillOIDInfoList(DWORD GroupId, TStringPairList& List, bool ByAlgorithm, const char* FilterOID);
// Whether the provider (by name and type, or an open handle) offers an algorithm that the
// OID table gives the OID.
int32_t ProvCheckAlgSupport(const String& OID, bool& Supported, const String& ProvName, DWORD ProvType);
int32_t ProvCheckAlgSupport(const String& OID, bool& Supported, HCRYPTPROV hProv);
// The first installed provider that supports the OID, from the cache when known.
int32_t ProvFindByAlgOID(const String& OID, DWORD& ProvType, String& ProvName);

struct TProvNode {
  DWORD ProvType = 0;
  String ProvName;
};

// Providers found per algorithm OID, for the life of the library. Look-ups ignore letter
// case. The cache takes a lock of its own: every engine thread that hashes without a given
// provider reads and adds here.
class TFindProvAlgCache : public TObject {
 public:
  TFindProvAlgCache() = default;
  ~TFindProvAlgCache() override { Clear(); }
  TFindProvAlgCache(const TFindProvAlgCache&) = delete;
  TFindProvAlgCache& operator=(const TFindProvAlgCache&) = delete;
  const char* ClassName() const override { return "TFindProvAlgCache"; }

  // Appends a node without looking for an existing one.
  void AddProvAlg(const String& OID, DWORD ProvType, const String& ProvName);
  // A copy of the first node of that OID; false when there is none.
  bool FindProvAlg(const String& OID, DWORD& ProvType, String& ProvName) const;
  void Clear();
  int32_t Count() const;

 private:
  mutable std::mutex FLock;
  std::vector<std::pair<String, std::unique_ptr<TProvNode>>> ProvNodeList;
};
// The process-wide cache; nullptr outside CapiLibStart .. CapiLibStop.
TFindProvAlgCache* FindProvAlgCache();

// Hashes Len bytes with the hash of HashOID (an OID or an ALG_ID text) on the given
// provider, or on the first provider that supports it. OutType 1: base64 of the value,
// 2: upper-case hexadecimal, otherwise the raw value; handed out under the size query
// (no Out: OutLen gets the size; OutLen too small: 8 and the needed size). No terminator.
int32_t HashData(const void* Data, DWORD Len, const String& HashOID, HCRYPTPROV hProv, DWORD& OutLen, void* Out,
                 int32_t OutType);
int32_t HashData(const void* Data, DWORD Len, const String& HashOID, DWORD& OutLen, void* Out, int32_t OutType);

// ---- messages
// The signing time (1.2.840.113549.1.9.5) of the first signer of a CMS signature, detached
// or not, as a UTC date-time. A signer without authenticated attributes, or without that
// one, gives 0 and SigningTime 0. A value that is not a time raises "Unknown signing time
// format"; a message that does not decode answers the platform's code.
int32_t GetSigningTime(const BYTE* Sign, DWORD SignLen, TDateTime& SigningTime);

// Unit start (the provider cache made) and stop (the cache freed).
void CapiLibStart();
void CapiLibStop();

}  // namespace korvel::signcore

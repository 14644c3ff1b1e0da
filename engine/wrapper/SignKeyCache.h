#pragma once
// The signing-key cache of the provider wrapper: the one key context a wrapper keeps open
// between operations (the PIN is typed once per load time-out), the certificate and device it
// was loaded for, the time-outs after which it goes, and the references the cache and the
// running operations hold on each context it handed out.
//
// The wrapper derives from it and guards it with its key-operation lock: every member here
// expects the caller to hold that lock (the wrapper's members say where they take it).
#include <cstdint>
#include <map>

#include "engine/wrapper/CapiKeys.h"

namespace korvel::signcore {

class TSignKeyCache {
 public:
  // True when one of the time-outs has passed: the load or request time-out given, or the
  // ones in force when the key was loaded and last requested.
  bool IsKeyTimeOut(double NowTime, int32_t InLastReq, int32_t InLastLoad) const;
  // Takes one more reference on the context (one of the provider's when CryptContextAddRef
  // is bound; else the count alone tells when the context goes): 0, or 81 recorded.
  int32_t CashCryptContextAddRef(TCryptSignSet& Set);

  TCryptSignSet FSignCryptoProv;
  String FSignKeyContainerName;
  AnsiString FSignKeyContainerThmb;
  AnsiString FSignReaderName;
  AnsiString FSignDeviceName;
  bool FKeysOnDisk = false;
  // References held on the cached context (1 for the cache itself plus one per operation).
  int32_t FCacheContextCount = 0;

  // Seconds after the last use / after loading at which the cached key is dropped.
  int32_t LastReq = 0;
  int32_t LastLoad = 0;
  int32_t PreviousKeyRequestTimeOut = 0;
  int32_t PreviousLoadKeyTimeOut = 0;
  double LastKeyRequestTime = 0;
  double LastLoadKeyTime = 0;

 protected:
  // Every context the cache handed out keeps its own count, container and disk flag, so the
  // release of an older context neither wipes nor deletes the key cached after it.
  struct TCachedContext {
    int32_t Count = 0;
    String ContainerName;
    bool KeysOnDisk = false;
  };
  std::map<HCRYPTPROV, TCachedContext> FCachedContexts;

  // Forgets the cached key (its reference already given back): no handle, no names.
  void ForgetCachedKey();
  // Traces the cached key and its count with one context handle: Text, then
  // "ContainerName=..., FCacheContextCount=..., FSignKeyContainerThmb=..., <HandleName>=0x<hProv>".
  void TraceReferences(const char16_t* Text, const char16_t* HandleName, HCRYPTPROV hProv) const;
};

}  // namespace korvel::signcore

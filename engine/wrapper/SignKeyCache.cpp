/*
 * Implements the signing-key cache's time-out test, its reference taking and its forgetting of the
 * cached key, plus a trace helper. Each handle gets a reference count in FCachedContexts, and the
 * currently cached handle's count is mirrored into FCacheContextCount.
 */
#include "engine/wrapper/SignKeyCache.h"

#include "engine/binding/CapiErrors.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/wrapper/capi2_h.h"
#include "engine/runtime/EngineErrors.h"

namespace korvel::signcore {

bool TSignKeyCache::IsKeyTimeOut(double NowTime, int32_t InLastReq, int32_t InLastLoad) const {
  // Any one of four tests times the key out: the passed-in load and request time-outs, then the
  // stored previous ones, each against its own timestamp.
  return IsTimedOut(InLastLoad, LastLoadKeyTime, NowTime) || IsTimedOut(InLastReq, LastKeyRequestTime, NowTime) ||
         IsTimedOut(PreviousLoadKeyTimeOut, LastLoadKeyTime, NowTime) ||
         IsTimedOut(PreviousKeyRequestTimeOut, LastKeyRequestTime, NowTime);
}

int32_t TSignKeyCache::CashCryptContextAddRef(TCryptSignSet& Set) {
  TraceReferences(u"CashCryptContextAddRef - Start ", u"Context.hProv", Set.hProv);
  // With CryptContextAddRef every reference is one of the provider's; without it the
  // provider holds one and the count alone tells when it goes.
  if (FCryptContextAddRef && !FCryptContextAddRef(Set.hProv, nullptr, 0))
    return RecordCapiError(u"CashCryptContextAddRef - FCryptContextAddRef", kErrCapiZeroError);
  // operator[] creates a zero-count entry on a handle's first reference, so that reference leaves
  // Count at 1.
  TCachedContext& cached = FCachedContexts[Set.hProv];
  ++cached.Count;
  // Only the cached handle updates the mirror; an older handle's count changes only in its own map
  // entry.
  if (Set.hProv == FSignCryptoProv.hProv) FCacheContextCount = cached.Count;
  TraceReferences(u"CashCryptContextAddRef - ", u"FSignCryptoProv.hProv", FSignCryptoProv.hProv);
  return 0;
}

// FCachedContexts and FCacheContextCount are left as they are, so contexts still in use keep their
// counts.
void TSignKeyCache::ForgetCachedKey() {
  FSignCryptoProv.hProv = 0;
  FSignKeyContainerName.clear();
  FSignKeyContainerThmb.clear();
  FSignReaderName.clear();
  FSignDeviceName.clear();
}

void TSignKeyCache::TraceReferences(const char16_t* Text, const char16_t* HandleName, HCRYPTPROV hProv) const {
  SendCryptDebugText(Format(u"%sContainerName=%s, FCacheContextCount=%d, FSignKeyContainerThmb=%s, %s=0x%x",
                            {Text, FSignKeyContainerName, FCacheContextCount, FSignKeyContainerThmb, HandleName,
                             static_cast<unsigned long long>(hProv)}));
}

}  // namespace korvel::signcore

// Certificate, store, encoding, message and chain functions this library exports but does
// not serve yet: each fails with ERROR_CALL_NOT_IMPLEMENTED and never answers success.
#include "stand-ins/cryptoapi/CapiInternal.h"

using namespace korvel::capi;

#define NOT_YET_BOOL(name, params) \
  CAPI_EXPORT BOOL name params { return Fail(wincrypt::ERROR_CALL_NOT_IMPLEMENTED); }
#define NOT_YET_PTR(type, name, params)               \
  CAPI_EXPORT type name params {                      \
    SetError(wincrypt::ERROR_CALL_NOT_IMPLEMENTED);   \
    return nullptr;                                   \
  }
#define NOT_YET_VOID(name, params) \
  CAPI_EXPORT void name params { SetError(wincrypt::ERROR_CALL_NOT_IMPLEMENTED); }


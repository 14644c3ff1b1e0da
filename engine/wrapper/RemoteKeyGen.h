#pragma once
// The wrapper's key regeneration: a new key pair for the current user with a request that
// keeps most of the current certificate's identity, and the check of the certificate issued
// for it.
#include <cstdint>

#include "engine/binding/cryptapi.h"
#include "engine/runtime/EngineCore.h"
#include "engine/wrapper/KeyGenParams.h"
#include "engine/wrapper/PubKeyIdent.h"

namespace korvel::signcore {

class TCryptoAPI20_DLL;

// Key regeneration and remote key generation over its owner's provider, stores and keys.
class TRemoteKeyGen {
 public:
  explicit TRemoteKeyGen(TCryptoAPI20_DLL& Owner) : FOwner(Owner) {}
  TRemoteKeyGen(const TRemoteKeyGen&) = delete;
  TRemoteKeyGen& operator=(const TRemoteKeyGen&) = delete;

  // A new key pair for the current user and the request for it, keeping most of the current
  // certificate's identity; NextKeyReportStr receives the key report of the new key.
  int32_t GenerateNewKeysForCurrentUser(String aNewUID, TKeyGenParameters& aKGParam,
                                        const TPubKeyIdentifiers& PubKeyIdent, int32_t InLastReq, int32_t InLastLoad,
                                        bool MakeNewSubject, AnsiString& RequestStr, String& NextKeyReportStr);
  // The three request builders (generic providers, type 25, Avest). Cert is the current
  // certificate; hSignProv its opened key for the "CCERT" location, else 0.
  int32_t InternalGenerateNewKeysForCurrentUser(const String& aNewUID, PCCERT_CONTEXT Cert, HCRYPTPROV hSignProv,
                                                String& Report, AnsiString& Request, uint32_t cbSubject,
                                                const void* pbSubject, const FILETIME& ValidTo,
                                                const FILETIME& ValidFrom, const TPubKeyIdentifiers& PubKeyIdent,
                                                TKeyGenParameters& aKGParam, int32_t Iterator);
  int32_t InternalGenerateNewKeysForTumarUser(const String& aNewUID, PCCERT_CONTEXT Cert, String& Report,
                                              AnsiString& Request, uint32_t cbSubject, const void* pbSubject,
                                              const FILETIME& ValidTo, const FILETIME& ValidFrom,
                                              const TPubKeyIdentifiers& PubKeyIdent, TKeyGenParameters& aKGParam,
                                              int32_t Iterator);
  int32_t InternalGenerateNewKeysForAvestUser(const String& aNewUID, PCCERT_CONTEXT Cert, AnsiString& Request,
                                              uint32_t cbSubject, const void* pbSubject, const FILETIME& ValidTo,
                                              const FILETIME& ValidFrom, const TPubKeyIdentifiers& PubKeyIdent,
                                              TKeyGenParameters& aKGParam, int32_t Iterator);
  // The issued certificate against the key in its container (67 when it is another key);
  // the certificate is then written into the container.
  int32_t CheckNewKeyReady(const void* CertBuffer, int32_t CertBufferSize, const TPubKeyIdentifiers& PubKeyIdent,
                           bool bInstallCert);
  // The new certificate and its key can be loaded and opened: 0 or the first error.
  int32_t RemoteGenerateCreateLocalStore(const TPubKeyIdentifiers& PubKeyIdent);

 private:
  TCryptoAPI20_DLL& FOwner;
};

}  // namespace korvel::signcore

#pragma once
// The engine's certificate folders: dumps that refill them from the stores, and the names
// of the files written there.
#include <cstdint>

#include "engine/runtime/EngineCore.h"
#include "engine/wrapper/PubKeyIdent.h"
#include "engine/binding/cryptapi.h"

namespace korvel::signcore {

class TCryptoAPI20_DLL;

// The folder parameters' keywords: "ROOT" and "MY" name system stores, not folders.
bool IsFolderKeyword(const String& Value, const char16_t* Keyword);

class TEngineFolders {
 public:
  explicit TEngineFolders(TCryptoAPI20_DLL& Owner) : FOwner(Owner) {}
  TEngineFolders(const TEngineFolders&) = delete;
  TEngineFolders& operator=(const TEngineFolders&) = delete;

  // Writes the certificates of Store as PEM files DestDir/name.cer, name = the UID by
  // UIDLocation, else "cer" + a counter from 1 (counted per written file); a UID that is no
  // plain file name counts as empty. Without DestDir the PEM texts go to the trace; with
  // bNamesOnly only the names. Takes the global certificate lock.
  void SaveCertificatesFromStore(HCERTSTORE Store, const String& DestDir, const String& TraceName, bool bNamesOnly,
                                 const String& UIDLocation);
  // Refill of the folders from the stores: the own certificate (UID or "cer0") and the
  // correspondents into the correspondents' folder; the trusted roots and the CA
  // certificates into the CA folder by serial; the CRLs into DestPath as "crl" + N + ".crl".
  // Keywords ("MY", "ROOT") name no folder and are left alone.
  void SaveAbonentsCertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent);
  void SaveCACertificatesToDisk(const TPubKeyIdentifiers& PubKeyIdent);
  void SaveCRLsToDisk(const String& DestPath);

 private:
  TCryptoAPI20_DLL& FOwner;
};

}  // namespace korvel::signcore

/*
 * Two worker classes for one PKCS#11 library. That library exports its extension functions under
 * its own names and adds a function, useHardwareHash, that switches hashing on the token. The
 * constructor appends the pointer for that function to the inherited proc points. GetProcNames
 * renames inherited entries and appends the matching name, so both lists get the new entry last.
 * Login switches hardware hashing on after a successful inherited login when this is requested.
 * TeTokenWorker changes only its name and ID.
 */
#include "crypto/U_JaCartaWorker.h"


#include "crypto/U_TokenConnector.h"
#include "crypto/U_WorkersList.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

// The library's own export names of the extension functions, "standard=own" per line.
const char* const kJaCartaNames =
    "C_EX_CreateCSR=createCSR\r\nC_EX_FreeBuffer=freeBuffer\r\nC_EX_GetCertificateInfoText=getCertificateInfo\r\n"
    "C_EX_PKCS7Sign=pkcs7Sign";

}  // namespace

const TClassInfo& TJaCartaWorker::StaticClassInfo() {
  static const TClassInfo info("TJaCartaWorker", &TWorker::StaticClassInfo());
  return info;
}

const TClassInfo& TeTokenWorker::StaticClassInfo() {
  static const TClassInfo info("TeTokenWorker", &TJaCartaWorker::StaticClassInfo());
  return info;
}

TJaCartaWorker::TJaCartaWorker() {
  FJaCartaPoints = TWorker::GetProcPoints();
  FJaCartaPoints.push_back(ProcPoint(useHardwareHash));
}

TProcNames TJaCartaWorker::GetProcNames() const {
  TProcNames names = TWorker::GetProcNames();
  const std::string text = kJaCartaNames;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Skips the two-character "\r\n"; a last line without one ends at the end of the text, and a
    // line without "=" is ignored.
    start = end + 2;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Matching ignores case, and every inherited name equal to the left side becomes the right
    // side, e.g. C_EX_PKCS7Sign becomes pkcs7Sign.
    for (auto& n : names)
      if (platform::SameTextAscii(n, line.substr(0, eq))) n = line.substr(eq + 1);
  }
  names.push_back("useHardwareHash");
  return names;
}

TProcPoints& TJaCartaWorker::GetProcPoints() { return FJaCartaPoints; }

bool TJaCartaWorker::Login(const std::string& PIN, int32_t Index) {
  bool ok = TWorker::Login(PIN, Index);
  // The library call is made only when the inherited login succeeded and UseHardwareDigest asks
  // for it for this Index; its result then decides the outcome.
  if (ok && UseHardwareDigest(Index)) {
    const CK_RV rv = Serialized([&] { return useHardwareHash(1); });
    ok = CheckRV("C_useHardwareHash", rv);
    // A login that answers False leaves no logged-in session behind, as the inherited one.
    if (!ok) {
      CloseSession(Session);
      ResetSession();
    }
  }
  return ok;
}

bool TJaCartaWorker::IsAlgorithmSupportedByLibrary(TAlgorithmID Algorithm) {
  switch (Algorithm) {
    case algGOST_2001:
      return true;
    case algRSA_512:
      return false;
    default:
      return GetLibraryVersion() > VersionToInt64(1, 5, 3, 859);
  }
}

void StartJaCartaWorkerUnit() {
  TTokenConnector::RegisterWorkerClass(JaCartaWorkerClass());
  TTokenConnector::RegisterWorkerClass(eTokenWorkerClass());
}

}  // namespace korvel

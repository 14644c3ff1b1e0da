// The selection library: CryptUIDlgSelectCertificateFromStore and the registration of the
// chooser that answers it. Without a chooser nothing is chosen, and the trace says why.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/CertChooser.h"

// Default visibility keeps these C-linkage entry points exported even when the rest of the library
// is built with hidden symbols.
#define CRYPTUI_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
// Declared here with C linkage so the calls below bind to the plain exported names.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrev);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
}

namespace {

// Guards the three registration globals below. Readers copy them under the lock and call them only
// after it is released, so a chooser or trace sink can register again without deadlocking.
std::mutex gMutex;
// Set together with gContext by KorvelSetCertificateChooser. gContext is passed back unchanged as
// the chooser's first argument.
PFN_KorvelCertificateChooser gChooser = nullptr;
void* gContext = nullptr;
void (*gTrace)(const char16_t*) = nullptr;

// Prefixes the message, then sends it to the registered trace sink, or to stderr when no sink is
// set.
void Trace(const std::string& text) {
  std::string line = "CryptUIDlgSelectCertificateFromStore - " + text;
  void (*sink)(const char16_t*) = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    sink = gTrace;
  }
  if (sink) {
    // Each byte is widened to one char16_t, which keeps the plain ASCII messages used here intact.
    std::u16string u(line.begin(), line.end());
    sink(u.c_str());
  } else {
    std::fprintf(stderr, "libkorvel_cryptui: %s\n", line.c_str());
  }
}

}  // namespace

// Passing nullptr clears the registration, and later selections then return nullptr with a trace.
CRYPTUI_EXPORT void KorvelSetCertificateChooser(PFN_KorvelCertificateChooser chooser, void* context) {
  std::lock_guard<std::mutex> lock(gMutex);
  gChooser = chooser;
  gContext = context;
}

// Replaces any earlier sink and always reports 0.
CRYPTUI_EXPORT int32_t SetCryptDebugCallBackProc(void (*proc)(const char16_t* text)) {
  std::lock_guard<std::mutex> lock(gMutex);
  gTrace = proc;
  return 0;
}

CRYPTUI_EXPORT PCCERT_CONTEXT CryptUIDlgSelectCertificateFromStore(HCERTSTORE hCertStore, HWND hwnd,
                                                                   LPCWSTR pwszTitle,
                                                                   LPCWSTR pwszDisplayString,
                                                                   DWORD, DWORD, void*) {
  // Snapshot taken once, so a registration that changes during the call does not affect it.
  PFN_KorvelCertificateChooser chooser;
  void* context;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    chooser = gChooser;
    context = gContext;
  }
  if (!hCertStore) {
    Trace("no store, nothing chosen");
    return nullptr;
  }
  if (!chooser) {
    Trace("no certificate chooser is registered in this process, nothing chosen");
    return nullptr;
  }
  std::vector<PCCERT_CONTEXT> certs;
  // Each enumerated context is duplicated, so the vector holds its own references. Enumeration
  // takes the previous context back to find the next one.
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(hCertStore, c)) != nullptr) certs.push_back(CertDuplicateCertificateContext(c));
  PCCERT_CONTEXT chosen = nullptr;
  if (certs.empty()) {
    Trace("the store holds no certificate, nothing chosen");
  } else {
    // Any index outside 0..size-1 means nothing was chosen. For example, with 3 certificates,
    // answers of -1 or 3 both return nullptr.
    int index = chooser(context, certs.data(), static_cast<DWORD>(certs.size()), pwszTitle, pwszDisplayString, hwnd);
    if (index >= 0 && static_cast<size_t>(index) < certs.size())
      chosen = CertDuplicateCertificateContext(certs[static_cast<size_t>(index)]);
    else
      Trace("the chooser answered: nothing chosen");
  }
  // Releases every reference in the list. The chosen certificate was duplicated once more, so it
  // survives, and the caller must free it.
  for (PCCERT_CONTEXT x : certs) CertFreeCertificateContext(x);
  return chosen;
}

/*
 * Connects korvelhost's dialogs to two platform certificate libraries: a certificate chooser for
 * the selection library and a question asked before a certificate joins the ROOT store. Each
 * handler has one static TRegistration and one global function pointer. StartRegistration loads
 * the library, which fills that pointer through TRegistration's Points, then binds the handler.
 * StopRegistration withdraws the handler before it lets the library go. The handlers run on
 * library threads and wait for the main thread's dialog. Any exception becomes "nothing chosen" or
 * a refusal.
 */
#include "host/U_CertChooser.h"

#include <cstdio>
#include <functional>
#include <mutex>

#include "common/U_LibUtils.h"
#include "common/VisibleText.h"
#include "common/Variant.h"
#include "common/crtinfo.h"
#include "objects/U_LogFile.h"
#include "korvel/CertChooser.h"

namespace korvel {

namespace {

// The platform's name of the selection library; the library-name table maps it.
const char kSelectionLibrary[] = "Cryptui.dll";

// Falls back from common name to organisation to e-mail, so a certificate with none of the three
// shows an empty name.
std::string NameText(const TCertNameInfo& Name) {
  if (!Name.CommonName.empty()) return Name.CommonName;
  if (!Name.Organization.empty()) return Name.Organization;
  return Name.Email;
}

std::string TimeText(const TSystemTime& T) {
  char buf[64];
  // Every field is zero-padded to a fixed width, which keeps the text far below the 64-byte
  // buffer.
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04u %02u:%02u:%02u", T.wDay, T.wMonth, T.wYear, T.wHour, T.wMinute,
                T.wSecond);
  return buf;
}

// A null pointer from the library gives an empty text instead of a conversion.
std::string Utf8(LPCWSTR Text) { return Text ? platform::Utf16ToUtf8(Text) : std::string(); }

// Runs on the thread of the selection call (an engine thread); the list is shown on the
// main thread while this one waits.
int HostChooser(void*, const PCCERT_CONTEXT* Certs, DWORD Count, LPCWSTR Title, LPCWSTR DisplayString, HWND) {
  try {
    // The rows keep the certificates' order, so the row number the list returns is also the index
    // into Certs that the library gets back.
    const int32_t chosen = ThreadCertificateList(Utf8(Title), Utf8(DisplayString), CertificateListRows(Certs, Count));
    AddToLog(nullptr,
             chosen == TThreadCertificateList::kNothingChosen ? "Certificate selection: nothing chosen"
                                                             : "Certificate selection: row " + std::to_string(chosen),
             ltDetails);
    return chosen;
  } catch (const std::exception& e) {
    // Nothing escapes into the library: a failed dialog chooses nothing.
    LogException(nullptr, "Certificate selection", e);
    return TThreadCertificateList::kNothingChosen;
  } catch (...) {
    AddToLog(nullptr, "Certificate selection: unknown exception, nothing chosen", ltError);
    return TThreadCertificateList::kNothingChosen;
  }
}

}  // namespace

std::vector<TCertificateListRow> CertificateListRows(const PCCERT_CONTEXT* Certs, DWORD Count) {
  std::vector<TCertificateListRow> rows;
  // A null array gives no rows. A null entry, or one without encoded bytes, still gets a row, so
  // later indexes do not shift.
  for (DWORD i = 0; Certs && i < Count; ++i) {
    TCertificateListRow row;
    const PCCERT_CONTEXT c = Certs[i];
    TCertInfo info;
    if (c && c->pbCertEncoded &&
        GetCertInfo(std::vector<uint8_t>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), info) == 0) {
      row.Subject = NameText(info.Subject);
      row.Issuer = NameText(info.Issuer);
      row.ValidFrom = TimeText(info.NotBefore);
      row.ValidTo = TimeText(info.NotAfter);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// A handler registered with a platform library through its registration export: the
// library is loaded for it and let go when the handler is taken back.
struct TRegistration {
  const char* Library;
  const char* Export;
  const char* RegisteredText;  // log texts
  const char* MissingText;
  std::mutex Lock;
  TProcPoints Points;
  // Makes a second start and a stop without a start do nothing.
  bool Registered = false;
};

// Register(true) binds the handler, Register(false) takes it back.
void StartRegistration(TRegistration& R, void*& SetProc, const std::function<void(bool)>& Register) {
  // Serialises start, stop and IsRegistered for this one registration.
  std::lock_guard<std::mutex> lock(R.Lock);
  if (R.Registered) return;
  R.Points = TProcPoints{&SetProc};
  // A missing library and a missing export are handled alike. Unloading drops any partial load,
  // and clearing SetProc keeps Register from calling through a stale pointer.
  if (!LoadLibraryProcs(R.Library, R.Points, {R.Export}) || !SetProc) {
    AddToLog(nullptr, R.MissingText, ltError, R.Library);
    UnloadLibraryByName(R.Library, &R.Points);
    SetProc = nullptr;
    return;
  }
  // The handler is bound under the lock, before Registered becomes true.
  Register(true);
  R.Registered = true;
  AddToLog(nullptr, R.RegisteredText, ltInfo, R.Library);
}

void StopRegistration(TRegistration& R, void*& SetProc, const std::function<void(bool)>& Register) {
  std::lock_guard<std::mutex> lock(R.Lock);
  if (!R.Registered) return;
  // Register(false) calls through SetProc into the library, so it must run before the library is
  // unloaded.
  Register(false);
  R.Registered = false;
  UnloadLibraryByName(R.Library, &R.Points);
  SetProc = nullptr;
}

bool IsRegistered(TRegistration& R) {
  std::lock_guard<std::mutex> lock(R.Lock);
  return R.Registered;
}

TRegistration& ChooserRegistration() {
  // The two empty braces value-initialise Lock and Points. Registered starts false.
  static TRegistration r{kSelectionLibrary, "KorvelSetCertificateChooser", "Certificate chooser registered",
                         "Certificate selection library not available: certificate lists answer nothing chosen",
                         {}, {}, false};
  return r;
}
// Filled by LoadLibraryProcs through the registration's Points. Set back to null on a failed start
// and on stop.
void* gSetChooser = nullptr;

void RegisterChooser(bool On) {
  // Reached only between a successful load and the unload, under the registration's lock. A null
  // handler withdraws it.
  reinterpret_cast<PFN_KorvelSetCertificateChooser>(gSetChooser)(On ? &HostChooser : nullptr, nullptr);
}

// The platform's name of the CryptoAPI library that keeps the stores.
TRegistration& RootPromptRegistration() {
  static TRegistration r{"crypt32.dll", "KorvelSetRootStorePrompt", "Root store question registered",
                         "Root store question not available: certificates join the root store unasked", {}, {},
                         false};
  return r;
}
void* gSetRootPrompt = nullptr;

// Runs on the thread that adds the certificate; the question is shown on the main thread.
BOOL HostRootPrompt(void*, LPCWSTR Subject, LPCWSTR Thumbprint) {
  try {
    const std::string subject = Utf8(Subject);
    const int32_t answer = AskRootTrust(subject, Utf8(Thumbprint));
    AddToLog(nullptr, std::string("Root store: ") + (answer == mrYes ? "the user agreed to add " : "the user refused ") +
                          subject, ltInfo);
    // Only mrYes allows the addition. Any other modal result refuses it.
    return answer == mrYes ? 1 : 0;
  } catch (const std::exception& e) {
    // Nothing escapes into the library: a failed question refuses.
    LogException(nullptr, "Root store question", e);
    return 0;
  } catch (...) {
    AddToLog(nullptr, "Root store question: unknown exception, refused", ltError);
    return 0;
  }
}

void RegisterRootPrompt(bool On) {
  reinterpret_cast<PFN_KorvelSetRootStorePrompt>(gSetRootPrompt)(On ? &HostRootPrompt : nullptr, nullptr);
}

}  // namespace

const char kRootPromptCaption[] = "Предупреждение системы безопасности";

std::string RootPromptText(const std::string& Subject, const std::string& Thumbprint) {
  // Only the subject goes through VisibleText. The thumbprint is placed into the text as the
  // library gave it.
  return "Устанавливается сертификат центра сертификации:\n\n" + VisibleText(Subject) +
         "\n\nОтпечаток (SHA-1): " + Thumbprint +
         "\n\nВсем сертификатам, выданным этим центром, будет оказано доверие. Установить этот сертификат?";
}

int32_t AskRootTrust(const std::string& Subject, const std::string& Thumbprint) {
  return ThreadTrustQuestion(kRootPromptCaption, RootPromptText(Subject, Thumbprint), TMsgDlgType::mtWarning);
}

// These pairs bind the shared start, stop and query helpers to this unit's registration, global
// pointer and binder.
void StartCertChooserUnit() { StartRegistration(ChooserRegistration(), gSetChooser, RegisterChooser); }
void StopCertChooserUnit() { StopRegistration(ChooserRegistration(), gSetChooser, RegisterChooser); }
bool CertChooserRegistered() { return IsRegistered(ChooserRegistration()); }

void StartRootPromptUnit() { StartRegistration(RootPromptRegistration(), gSetRootPrompt, RegisterRootPrompt); }
void StopRootPromptUnit() { StopRegistration(RootPromptRegistration(), gSetRootPrompt, RegisterRootPrompt); }
bool RootPromptRegistered() { return IsRegistered(RootPromptRegistration()); }

}  // namespace korvel

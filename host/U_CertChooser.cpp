#include "host/U_CertChooser.h"

#include <cstdio>
#include <mutex>

#include "common/U_LibUtils.h"
#include "common/Variant.h"
#include "common/crtinfo.h"
#include "objects/U_LogFile.h"
#include "stand-ins/cryptoui/CertChooser.h"

namespace korvel {

namespace {

// The platform's name of the selection library; the library-name table maps it.
const char kSelectionLibrary[] = "Cryptui.dll";

struct TChooserState {
  std::mutex Lock;
  PFN_KorvelSetCertificateChooser SetChooser = nullptr;
  TProcPoints Points;
  bool Registered = false;
};

TChooserState& State() {
  static TChooserState state;
  return state;
}

std::string NameText(const TCertNameInfo& Name) {
  if (!Name.CommonName.empty()) return Name.CommonName;
  if (!Name.Organization.empty()) return Name.Organization;
  return Name.Email;
}

std::string TimeText(const TSystemTime& T) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04u %02u:%02u:%02u", T.wDay, T.wMonth, T.wYear, T.wHour, T.wMinute,
                T.wSecond);
  return buf;
}

std::string Utf8(LPCWSTR Text) { return Text ? VarUtf16ToUtf8(Text) : std::string(); }

// Runs on the thread of the selection call (an engine thread); the list is shown on the
// main thread while this one waits.
int HostChooser(void*, const PCCERT_CONTEXT* Certs, DWORD Count, LPCWSTR Title, LPCWSTR DisplayString, HWND) {
  try {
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

void StartCertChooserUnit() {
  TChooserState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  if (s.Registered) return;
  s.Points = TProcPoints{ProcPoint(s.SetChooser)};
  if (!LoadLibraryProcs(kSelectionLibrary, s.Points, {"KorvelSetCertificateChooser"}) || !s.SetChooser) {
    AddToLog(nullptr, "Certificate selection library not available: certificate lists answer nothing chosen", ltError,
             kSelectionLibrary);
    UnloadLibraryByName(kSelectionLibrary, &s.Points);
    s.SetChooser = nullptr;
    return;
  }
  s.SetChooser(&HostChooser, nullptr);
  s.Registered = true;
  AddToLog(nullptr, "Certificate chooser registered", ltInfo, kSelectionLibrary);
}

void StopCertChooserUnit() {
  TChooserState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  if (!s.Registered) return;
  s.SetChooser(nullptr, nullptr);
  s.Registered = false;
  UnloadLibraryByName(kSelectionLibrary, &s.Points);
  s.SetChooser = nullptr;
}

bool CertChooserRegistered() {
  TChooserState& s = State();
  std::lock_guard<std::mutex> lock(s.Lock);
  return s.Registered;
}

}  // namespace korvel

#pragma once
// korvelhost's answers to the questions the platform's certificate libraries ask the user.
// The certificate chooser: the selection library (the platform's "Cryptui.dll")
// shows nothing itself and asks the chooser its process registered. korvelhost registers
// one at start that shows the certificates in the dialog service's certificate list
// (subject, issuer, validity) and answers the chosen row, or nothing when cancelled; the
// no-GUI dialogs answer it as cancelled.
#include <string>
#include <vector>

#include "objects/U_ThreadDialogs.h"
#include "platform/WinCrypt.h"

namespace korvel {

// The list rows of certificates, in their order: the subject's and the issuer's names and
// the validity as "dd.mm.yyyy hh:nn:ss" (UTC). A certificate that cannot be read gets an
// empty row, so the rows keep the certificates' places.
std::vector<TCertificateListRow> CertificateListRows(const PCCERT_CONTEXT* Certs, DWORD Count);

// Unit start: loads the selection library and registers the chooser; a library that is
// missing or has no registration export is logged and leaves selection answering
// "nothing chosen". Unit end: the chooser is taken back and the library let go.
void StartCertChooserUnit();
void StopCertChooserUnit();
// True while the chooser is registered with a loaded selection library.
bool CertChooserRegistered();

// The platform asks the user before a certificate joins the system ROOT store. The
// CryptoAPI library asks the question its process registered: korvelhost's is a Yes/No
// warning through the dialog service naming the subject and the SHA-1 thumbprint (the
// no-GUI dialogs answer No). Without the library's registration export, additions go
// ahead unasked; that is logged.
void StartRootPromptUnit();
void StopRootPromptUnit();
bool RootPromptRegistered();
// The question's caption and text; the subject as VisibleText writes it, so that a
// certificate's name cannot hide or turn its own letters.
extern const char kRootPromptCaption[];
std::string RootPromptText(const std::string& Subject, const std::string& Thumbprint);
// The question itself, from any thread: Yes or No, No the default; the modal result.
int32_t AskRootTrust(const std::string& Subject, const std::string& Thumbprint);

}  // namespace korvel

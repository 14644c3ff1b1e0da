// The tray program's whole life: started by korvelhost's main() and by the test programs
// that run the same program with a dialog back end of their own.
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/U_BrowserTrust.h"
#include "host/U_CertChooser.h"
#include "host/U_HostIntf_Objects.h"
#include "host/U_HostsFile.h"
#include "host/U_PluginHost.h"
#include "host/U_WebRoutes.h"
#include "host/U_WebServer.h"
#include "host/tray/Fm_Main.h"
#include "host/tray/ProgramMain.h"
#include "host/tray/UniqueInstance.h"
#include "common/DbugIntf.h"
#include "common/crtinfo.h"
#include "crypto/CrParams.h"
#include "crypto/CryptLogerConnectors.h"
#include "crypto/CryptoConnector.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "crypto/RCPExecutor.h"
#include "crypto/U_STConnector.h"
#include "crypto/U_JaCartaWorker.h"
#include "crypto/U_RuTokenWorker.h"
#include "crypto/U_TokenConnector.h"
#include "objects/QnPluginCryptLoger.h"
#include "objects/U_ThreadVoRI.h"
#include "objects/Localize.h"
#include "objects/ParentObject.h"
#include "objects/ToolsExecutor.h"
#include "objects/QnPluginLoger.h"
#include "objects/U_LogFile.h"
#include "objects/U_NoGuiDialogs.h"
#include "objects/U_Settings.h"
#include "objects/U_ThreadDialogs.h"
#include "objects/U_WaitForm.h"
#include "platform/Allocator.h"
#include "ui/QtDialogs.h"
#include "ui/ToolsClipboard.h"

namespace korvel {

namespace {

// An option given with one or two leading hyphens, in exact letter case.
bool HasOption(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') continue;
    const char* n = a[1] == '-' ? a + 2 : a + 1;
    if (std::strcmp(n, name) == 0) return true;
  }
  return false;
}

void PrintLine(const std::string& text) {
  if (text.empty()) return;
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The units of the program, started in this order and stopped in the reverse one, the
// log last.
void StartUnits() {
  StartPluginLogerUnit();
  StartLocalizeUnit();
  StartSettingsUnit();  // read from the settings file
  // Plain error boxes (an object ID no class is registered under, a failed log write)
  // go through the dialog service.
  SetErrorMessageBoxHandler([](const std::string& Caption, const std::string& Text) { ShowErrorBox(Text, Caption); });
  SetLogWriteErrorHandler([](const std::string& Caption, const std::string& Text) { ShowErrorBox(Text, Caption); });
  // The script classes register here when their units start.
  StartToolsExecutorUnit();
  StartRCPExecutorUnit();
  // The connector classes in search order, with the global library connector.
  StartDbugIntfUnit();
  StartCrtInfoUnit();  // certificate information: binds the CryptoAPI library
  StartCertChooserUnit();  // the selection library asks the certificate list dialog
  StartRootPromptUnit();   // the CryptoAPI library asks before a certificate joins ROOT
  StartCryptoConnectorUnit();
  StartCrLibCnctrUnit();
  StartTokenConnectorUnit();
  StartRuTokenWorkerUnit();   // the worker classes in their order: RuTokenECP,
  StartJaCartaWorkerUnit();   // JaCartaGOST, eTokenGOST
  StartSTConnectorUnit();
  StartSTWorkerUnit();        // then SafeTouchECDSA
  StartCrParamsUnit();  // the external crypto parameters
  StartHostIntfObjectsUnit();
  SetCryptoLibraryUnloader(UnloadCryptoLibrary);  // the command layer unloads keyforge at its end
  StartWebRoutesUnit();  // logs whether the fixed host name resolves and OpenSSL is loaded
  StartPluginCryptLogerUnit();
  StartCryptLogerConnectorsUnit();
}

void StopUnits() {
  FreePluginHost();            // ends the connection threads that still run
  StopHostIntfObjectsUnit();   // live objects, then the crypto library
  SetCryptoLibraryUnloader(nullptr);
  StopSettingsUnit();          // saved and freed
  StopCryptLogerConnectorsUnit();
  StopPluginCryptLogerUnit();
  StopWebRoutesUnit();
  StopCrParamsUnit();
  StopSTConnectorUnit();
  StopTokenConnectorUnit();
  StopCrLibCnctrUnit();
  StopCryptoConnectorUnit();
  StopRootPromptUnit();
  StopCertChooserUnit();
  StopCrtInfoUnit();
  StopDbugIntfUnit();
  StopRCPExecutorUnit();
  StopThreadVoRIUnit();
  StopObjectClassRegistry();
  StopLocalizeUnit();
  SetErrorMessageBoxHandler(nullptr);
  SetLogWriteErrorHandler(nullptr);
  StopPluginLogerUnit();       // the log is closed last
}

// Without a display and without a platform named by the user, the GUI runs offscreen
// (as run.sh chooses) instead of failing inside the toolkit.
void UseOffscreenWithoutDisplay() {
  auto unset = [](const char* name) {
    const char* v = std::getenv(name);
    return !v || !*v;
  };
  if (unset("QT_QPA_PLATFORM") && unset("DISPLAY") && unset("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

TDialogsMode DialogsModeSetting() {
  auto settings = ExistingHostSettings();
  return settings ? settings->DialogsMode() : TDialogsMode::Auto;
}

}  // namespace

int RunKorvelHost(int argc, char** argv, TDialogBackend* Dialogs, bool* RanAsInstance) {
  if (RanAsInstance) *RanAsInstance = false;
  // Before any thread: what commands free in large buffers goes back to the system, so
  // that the program's memory stays within its budgets and a fixed amount.
  platform::ReturnLargeBlocksToSystem();
  // The large buffers objects let go (a document a new one replaces) are kept by the web
  // server for the next bodies, within its budget.
  platform::SetBufferSink(&KeepRequestBuffer);
  StartUnits();

  if (HasOption(argc, argv, "WH")) {
    std::string out;
    const int code = AddHostsEntry(GetHostsFileName(), cFixedHostName, out);
    PrintLine(out);
    StopUnits();
    return code;
  }
  if (HasOption(argc, argv, "WHCHECK")) {
    const int code = HostsHasEntry(GetHostsFileName(), cFixedHostName) ? 0 : 1;
    StopUnits();
    return code;
  }

  int code = 0;
  TUniqueInstance unique;
  if (!unique.TryLock()) {
    // A later start only hands its parameters over: it needs no window and no display.
    QCoreApplication app(argc, argv);
    std::vector<std::string> params;
    for (int i = 1; i < argc; ++i) params.emplace_back(argv[i]);
    unique.SendToRunning(params);
    AddToLog(nullptr, "Another instance is running! Exiting...", ltInfo);
  } else {
    if (RanAsInstance) *RanAsInstance = true;
    UseOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    SetApplicationTitle();
    QApplication::setQuitOnLastWindowClosed(false);
    unique.Listen();

    const bool noGui = UseNoGuiDialogs(DialogsModeSetting(), QGuiApplication::platformName().toStdString());
    AddToLog(nullptr, Dialogs ? "Dialogs: given back end" : noGui ? "Dialogs: none (answered without windows)" : "Dialogs: GUI",
             ltInfo, "Platform: " + QGuiApplication::platformName().toStdString());
    ui::StartQtDialogs(!noGui && !Dialogs);
    // A given back end answers every dialog in place of the windows or the no-GUI rule.
    if (Dialogs) SetDialogBackend(Dialogs);
    ui::StartToolsClipboard();
    {
      // Where nobody sees a window there is no tray to miss either.
      TFmMainOptions options;
      options.TrayIcon = !UseNoGuiDialogs(TDialogsMode::Auto, QGuiApplication::platformName().toStdString());
      TFmMain form(options);
      // The form has started the servers, so the TLS material is ready: its CA goes into
      // the browsers' certificate databases before the status is first shown.
      RegisterBrowserTrustAtStart(DefaultSSLFiles().CertCA);
      unique.OnOtherInstance = [&form](const std::vector<std::string>& Params) { form.EOnOtherInstance(Params); };
      GetWaitForm();
      code = app.exec();
      unique.OnOtherInstance = nullptr;
    }  // the form goes: proxy monitor, then the servers
    ui::StopToolsClipboard();
    ui::StopQtDialogs();  // fails dialogs still waiting for the main thread
    StopWaitForm();
    unique.StopListening();
  }
  StopUnits();
  return code;
}

}  // namespace korvel

#pragma once
// The tray program's window: puts up the tray icon, creates the plug-in host and starts
// both servers; a start timer watches the listeners, then fills the status text and
// hides the form. It shows the status, switches logging, edits the trusted domains and
// the proxy check, opens the log folder and takes the hand-over of later starts.
#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QIcon>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/U_PluginHost.h"
#include "host/tray/Frm_CommonSettings.h"

namespace korvel {

class TProxyMonitor;

struct TFmMainOptions {
  TPluginHostOptions Host;                 // the plug-in host the form creates
  std::shared_ptr<const TRouteTable> Routes;  // nothing: the program's route table
  std::string HostName;                    // the name that must resolve; empty: the fixed one
  // Put up a tray icon where the desktop has a tray; where it has none, say so and open
  // the form once at start.
  bool TrayIcon = true;
  // Ends the program (the message loop); nothing: QApplication::quit.
  std::function<void()> Terminate;
  // The proxy-exception monitor and the log-mail dialog; nothing: the program's own.
  std::function<void()> StartProxyMonitor;
  std::function<void()> StopProxyMonitor;
  std::function<void(const std::string& LogFolder)> ShowLogMailDialog;
};

// "Страница \"<page>\" пытается получить доступ к Корвелу.\r\nРазрешить и добавить домен
// \"<domain>\" в список доверенных?"
std::string ConfirmDomainText(const std::string& Page, const std::string& Domain);
inline constexpr const char* cChangeLogModeText = "Изменить режим журналирования?";

class TFmMain : public QWidget {
 public:
  explicit TFmMain(TFmMainOptions Options = {});
  ~TFmMain() override;  // FormDestroy

  void FormCreate();
  void FormDestroy();
  void EOnTimer();
  void EOnPopup();
  void EOnDblClick();
  void EOnClick(QObject* Sender);
  void EOnOtherInstance(const std::vector<std::string>& Params);
  void AppQueryEndSession();

  void StartPluginHost();
  void StartServer();
  void StopServer();
  void SetErrorIcon();
  void UpdateStatus();
  // Asks the user on the main thread (from any thread); true on Yes.
  static bool ConfirmDomain(const std::string& Page, const std::string& Domain);
  // From any thread: reloads the domain editor on the main thread, saves the common part.
  void DomainsChanged();
  static void DomainsChangedFor(const std::weak_ptr<TFmMain*>& Alive);

  void LoadSettings();
  void SaveSettings();

  bool ErrorIconShown() const { return FErrorIcon; }
  // A tray icon was wanted and the desktop has none: the form opens once the start is done.
  bool NoTray() const { return FNoTray; }
  const QIcon& CurrentIcon() const { return FIcon; }
  int Ticks() const { return FTicks; }
  bool Starting() const { return timer_Start->isActive(); }
  QSystemTrayIcon* Tray() const { return TrayIcon; }

  QTabWidget* pCtrl_Host;
  QWidget* tab_Status;
  QWidget* tab_Settings;
  QPlainTextEdit* memo_Status;
  QPushButton* btn_Hide;
  QPushButton* btn_Exit;  // shown where the desktop has no tray, so no tray menu
  QGroupBox* grp_LogEnabled;
  QRadioButton* rb_LogOn;
  QRadioButton* rb_LogOff;
  QButtonGroup* FLogButtons;
  QGroupBox* grp_Domains;
  TFrmCommonSettings* Frm_Server;
  QCheckBox* chk_ProxyMonitor;
  QSystemTrayIcon* TrayIcon = nullptr;
  QMenu* TrayMenu;
  QAction* mnu_Show;
  QMenu* mnu_LogsMenu;
  QAction* mnu_Logs;
  QAction* mnu_Logs_Show;
  QAction* mnu_Logs_Send;
  QAction* mnu_Exit;
  QTimer* timer_Start;

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  bool HostListening() const;
  void ShowForm();
  void Terminate();
  void ConnectDomains(bool Connect);
  void SetDefaultServices();

  TFmMainOptions FOptions;
  bool FErrorIcon = false;
  bool FNoTray = false;  // a tray icon was wanted and the desktop has no tray
  bool FDestroyed = false;
  int FTicks = 0;
  QIcon FIcon;
  // Cleared when the form goes, so that work queued for it from other threads is dropped.
  std::shared_ptr<TFmMain*> FAlive;
  std::unique_ptr<TProxyMonitor> FProxyMonitor;
};

// The application's title "ZIVAD Korvel" and icon. The title is the application's name,
// never its display name, which the toolkit would add to every window caption.
void SetApplicationTitle();

// The tray icons from the program's resources.
QIcon MainIcon();
QIcon ErrorIcon();

}  // namespace korvel

#include "host/tray/Fm_Main.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QPixmap>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "host/Dlg_Mail.h"
#include "host/U_ProxyMonitor.h"
#include "host/U_WebRoutes.h"
#include "objects/QnPluginLoger.h"
#include "objects/U_LogFile.h"
#include "objects/U_Settings.h"
#include "objects/U_ThreadDialogs.h"
#include "platform/Resources.h"
#include "ui/Dlg_MailView.h"

namespace korvel {

namespace {

QIcon IconFromResource(const char* Name) {
  const std::string bytes = platform::LoadResourceText(Name);
  QPixmap pixmap;
  pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<uint>(bytes.size()), "PNG");
  return QIcon(pixmap);
}

QString Q(const char* Text) { return QString::fromUtf8(Text); }

void ReplaceFirst(std::string& Text, const std::string& What, const std::string& With) {
  auto pos = Text.find(What);
  if (pos != std::string::npos) Text.replace(pos, What.size(), With);
}

}  // namespace

void SetApplicationTitle() {
  QCoreApplication::setApplicationName(QString::fromUtf8(cApplicationTitle));
  QApplication::setWindowIcon(MainIcon());
}

QIcon MainIcon() { return IconFromResource("tray/MainIcon.png"); }
QIcon ErrorIcon() { return IconFromResource("tray/ErrorIcon.png"); }

std::string ConfirmDomainText(const std::string& Page, const std::string& Domain) {
  std::string text =
      "Страница \"%s\" пытается получить доступ к Корвелу.\r\nРазрешить и добавить домен \"%s\" в список доверенных?";
  ReplaceFirst(text, "%s", Page);
  ReplaceFirst(text, "%s", Domain);
  return text;
}

TFmMain::TFmMain(TFmMainOptions Options)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      FOptions(std::move(Options)),
      FAlive(std::make_shared<TFmMain*>(this)) {
  if (FOptions.HostName.empty()) FOptions.HostName = cFixedHostName;
  SetDefaultServices();
  setObjectName("FmMain");
  resize(300, 400);
  // Off screen until the start timer has done its work, so nothing flashes at start.
  move(-1000, -1000);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  pCtrl_Host = new QTabWidget(this);
  pCtrl_Host->setObjectName("pCtrl_Host");
  layout->addWidget(pCtrl_Host);

  tab_Status = new QWidget();
  tab_Status->setObjectName("tab_Status");
  auto* statusLayout = new QVBoxLayout(tab_Status);
  memo_Status = new QPlainTextEdit(tab_Status);
  memo_Status->setObjectName("memo_Status");
  memo_Status->setReadOnly(true);
  memo_Status->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo_Status->setTabStopDistance(24);
  btn_Hide = new QPushButton(Q("Свернуть"), tab_Status);
  btn_Hide->setObjectName("btn_Hide");
  // Without a tray there is no menu to end the program from: the window offers its exit.
  btn_Exit = new QPushButton(Q("Выход"), tab_Status);
  btn_Exit->setObjectName("btn_Exit");
  btn_Exit->setVisible(false);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(btn_Exit);
  buttons->addWidget(btn_Hide);
  statusLayout->addWidget(memo_Status, 1);
  statusLayout->addLayout(buttons);
  pCtrl_Host->addTab(tab_Status, Q("Статус"));

  tab_Settings = new QWidget();
  tab_Settings->setObjectName("tab_Settings");
  auto* settingsLayout = new QVBoxLayout(tab_Settings);
  grp_LogEnabled = new QGroupBox(Q("Вести журнал работы"), tab_Settings);
  grp_LogEnabled->setObjectName("grp_LogEnabled");
  auto* logLayout = new QHBoxLayout(grp_LogEnabled);
  rb_LogOn = new QRadioButton(Q("Включено"), grp_LogEnabled);
  rb_LogOff = new QRadioButton(Q("Выключено"), grp_LogEnabled);
  logLayout->addWidget(rb_LogOn);
  logLayout->addWidget(rb_LogOff);
  FLogButtons = new QButtonGroup(this);
  FLogButtons->addButton(rb_LogOn, 0);
  FLogButtons->addButton(rb_LogOff, 1);
  grp_Domains = new QGroupBox(Q("Домены"), tab_Settings);
  grp_Domains->setObjectName("grp_Domains");
  auto* domainsLayout = new QVBoxLayout(grp_Domains);
  Frm_Server = new TFrmCommonSettings(grp_Domains);
  domainsLayout->addWidget(Frm_Server);
  chk_ProxyMonitor = new QCheckBox(Q("Проверять исключения прокси"), tab_Settings);
  chk_ProxyMonitor->setObjectName("chk_ProxyMonitor");
  chk_ProxyMonitor->setVisible(false);
  settingsLayout->addWidget(grp_LogEnabled);
  settingsLayout->addWidget(grp_Domains, 1);
  settingsLayout->addWidget(chk_ProxyMonitor);
  pCtrl_Host->addTab(tab_Settings, Q("Настройки"));

  TrayMenu = new QMenu(this);
  TrayMenu->setObjectName("TrayMenu");
  mnu_Show = TrayMenu->addAction(Q("Открыть"));
  QFont bold = mnu_Show->font();
  bold.setBold(true);
  mnu_Show->setFont(bold);  // the default item
  mnu_LogsMenu = TrayMenu->addMenu(Q("Журналы"));
  mnu_Logs = mnu_LogsMenu->menuAction();
  mnu_Logs_Show = mnu_LogsMenu->addAction(Q("Открыть"));
  mnu_Logs_Send = mnu_LogsMenu->addAction(Q("Отправить"));
  TrayMenu->addSeparator();
  mnu_Exit = TrayMenu->addAction(Q("Выход"));

  timer_Start = new QTimer(this);
  timer_Start->setInterval(100);

  QObject::connect(btn_Hide, &QPushButton::clicked, this, [this] { EOnClick(btn_Hide); });
  QObject::connect(btn_Exit, &QPushButton::clicked, mnu_Exit, &QAction::trigger);
  QObject::connect(mnu_Show, &QAction::triggered, this, [this] { EOnClick(mnu_Show); });
  QObject::connect(mnu_Logs_Show, &QAction::triggered, this, [this] { EOnClick(mnu_Logs_Show); });
  QObject::connect(mnu_Logs_Send, &QAction::triggered, this, [this] { EOnClick(mnu_Logs_Send); });
  QObject::connect(mnu_Exit, &QAction::triggered, this, [this] { EOnClick(mnu_Exit); });
  QObject::connect(chk_ProxyMonitor, &QCheckBox::clicked, this, [this] { EOnClick(chk_ProxyMonitor); });
  QObject::connect(FLogButtons, &QButtonGroup::idClicked, this, [this] { EOnClick(grp_LogEnabled); });
  QObject::connect(TrayMenu, &QMenu::aboutToShow, this, [this] { EOnPopup(); });
  QObject::connect(timer_Start, &QTimer::timeout, this, [this] { EOnTimer(); });
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    QObject::connect(app, &QGuiApplication::commitDataRequest, this, [this] { AppQueryEndSession(); });

  FormCreate();
}

TFmMain::~TFmMain() { FormDestroy(); }

void TFmMain::SetDefaultServices() {
  if (!FOptions.StartProxyMonitor && !FOptions.StopProxyMonitor) {
    TProxyMonitor::TOptions proxy;
    proxy.Log = [](int32_t Level, const std::string& Text, const std::string& Data) {
      AddToLog(nullptr, Text, static_cast<uint8_t>(Level), Data);
    };
    proxy.Ask = [](const std::string& Text) {
      return ThreadMessageDlg(Text, TMsgDlgType::mtConfirmation, Buttons({mbYes, mbNo})) == mrYes;
    };
    proxy.MainThread = [](std::function<void()> Task) { return PostToMainThread(std::move(Task)); };
    proxy.HostName = cFixedHostName;
    FProxyMonitor = std::make_unique<TProxyMonitor>(std::move(proxy));
    TProxyMonitor* monitor = FProxyMonitor.get();
    FOptions.StartProxyMonitor = [monitor] { monitor->StartProxyMonitor(); };
    FOptions.StopProxyMonitor = [monitor] { monitor->StopProxyMonitor(); };
  }
  if (!FOptions.ShowLogMailDialog) {
    FOptions.ShowLogMailDialog = [](const std::string& LogFolder) {
      TLogMailEnvironment mail;
      mail.View = &ui::ShowMailDialog;
      mail.ShowMessage = [](const std::string& Text) {
        ThreadMessageDlg(Text, TMsgDlgType::mtInformation, Buttons({mbOK}));
      };
      mail.Settings = ReadMailSettings(TQnPluginLogerBase::GetSettingsFileName());
      ShowLogMailDialog(LogFolder, mail);
    };
  }
}

void TFmMain::FormCreate() {
  FErrorIcon = false;
  FIcon = MainIcon();
  setWindowIcon(FIcon);
  setWindowTitle(Q(cApplicationTitle));
  pCtrl_Host->setCurrentWidget(tab_Status);
  FNoTray = false;
  if (FOptions.TrayIcon && !QSystemTrayIcon::isSystemTrayAvailable()) {
    // Many desktops have no tray: the program would start with nothing to see.
    FNoTray = true;
    AddToLogAndStderr(std::string(cApplicationTitle) + ": the desktop has no system tray; the program's window opens "
                          "once at start (closing it hides it, its \"Выход\" button ends the program; a second "
                          "start of the program opens it again)",
                      ltWarning);
    btn_Exit->setVisible(true);
  } else if (FOptions.TrayIcon) {
    TrayIcon = new QSystemTrayIcon(FIcon, this);
    TrayIcon->setToolTip(Q(cApplicationTitle));
    TrayIcon->setContextMenu(TrayMenu);
    QObject::connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::DoubleClick) EOnDblClick();
    });
    TrayIcon->show();
  }
  chk_ProxyMonitor->setVisible(true);
  StartPluginHost();
}

void TFmMain::FormDestroy() {
  if (FDestroyed) return;
  FDestroyed = true;
  *FAlive = nullptr;
  timer_Start->stop();
  if (TrayIcon) {
    TrayIcon->hide();
    delete TrayIcon;
    TrayIcon = nullptr;
  }
  if (FOptions.StopProxyMonitor) FOptions.StopProxyMonitor();
  ConnectDomains(false);
  StopServer();
}

void TFmMain::ConnectDomains(bool Connect) {
  auto settings = HostSettings();
  if (!settings) return;
  TDomainListPlus& domains = settings->CommonSettings.Domains;
  if (Connect) {
    Frm_Server->SetSettings(&settings->CommonSettings);
    domains.SetOnConfirmDomain(&TFmMain::ConfirmDomain);
    std::weak_ptr<TFmMain*> alive = FAlive;
    domains.SetOnDomainsChanged([alive] { DomainsChangedFor(alive); });
  } else {
    domains.SetOnConfirmDomain(nullptr);
    domains.SetOnDomainsChanged(nullptr);
    Frm_Server->SetSettings(nullptr);
  }
}

void TFmMain::StartPluginHost() {
  TPluginHost* host = CreatePluginHost(FOptions.Host);
  host->SetRoutes(FOptions.Routes ? FOptions.Routes : WebRoutes());
  ConnectDomains(true);
  LoadSettings();
  StartServer();
}

void TFmMain::LoadSettings() {
  auto settings = HostSettings();
  if (!settings) return;
  Frm_Server->Load();
  chk_ProxyMonitor->setChecked(settings->ProxyMonitor());
  (settings->LogFileName().empty() ? rb_LogOff : rb_LogOn)->setChecked(true);
}

void TFmMain::SaveSettings() {
  auto settings = HostSettings();
  if (!settings) return;
  Frm_Server->Save();
  settings->SetProxyMonitor(chk_ProxyMonitor->isChecked());
  if (rb_LogOn->isChecked()) {
    std::string name = TQnPluginLogerBase::GetConfiguredLogFileName();
    settings->SetLogFileName(name.empty() ? GetDefaultLogFileName() : name);
  } else {
    settings->SetLogFileName("");
  }
}

void TFmMain::StartServer() {
  std::string address;
  const bool resolves = CheckHostNameResolves(FOptions.HostName, address);
  const bool sslLoaded = GetOpenSSLStatus().rfind("Библиотеки OpenSSL загружены", 0) == 0;
  TPluginHost* host = PluginHost();
  const bool started = host && host->Start();
  if (!resolves || !sslLoaded || !started) SetErrorIcon();
  FTicks = 1;
  timer_Start->start();
}

void TFmMain::StopServer() {
  if (TPluginHost* host = PluginHost()) host->Stop();
  UpdateStatus();
}

void TFmMain::SetErrorIcon() {
  if (FErrorIcon) return;
  FErrorIcon = true;
  FIcon = ErrorIcon();
  if (TrayIcon) TrayIcon->setIcon(FIcon);
}

// Both listeners exist and hold their ports: a listener whose port could not be bound
// serves nothing, so it does not count as started.
bool TFmMain::HostListening() const {
  TPluginHost* host = PluginHost();
  return host && host->IsRunning() && host->HTTPPort() != 0 && host->HTTPSPort() != 0;
}

void TFmMain::EOnTimer() {
  if (HostListening()) {
    timer_Start->stop();
    try {
      if (auto settings = HostSettings()) settings->Save(THostSettings::spAll);
    } catch (const std::exception& e) {
      LogException(nullptr, "Saving the settings", e);
    }
  } else if (++FTicks > 10) {
    timer_Start->stop();
    SetErrorIcon();
  }
  if (timer_Start->isActive()) return;
  UpdateStatus();
  hide();
  const bool showOnce = FNoTray;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  } else {
    move(0, 0);
  }
  if (showOnce) ShowForm();
  auto settings = HostSettings();
  if (settings && settings->ProxyMonitor() && FOptions.StartProxyMonitor) FOptions.StartProxyMonitor();
}

void TFmMain::UpdateStatus() {
  TPluginHost* host = PluginHost();
  if (!host) return;
  QString text = QString::fromStdString(host->GetStatusText());
  text.replace("\r\n", "\n");
  memo_Status->setUpdatesEnabled(false);
  memo_Status->setPlainText(text);
  memo_Status->setUpdatesEnabled(true);
}

void TFmMain::EOnPopup() {
  try {
    mnu_Show->setEnabled(!isVisible());
    bool logs = false;
    if (auto loger = GetPluginLoger()) logs = QDir(QString::fromStdString(loger->GetLogFolder())).exists();
    mnu_Logs->setEnabled(logs);
  } catch (...) {
    // The menu opens as it is.
  }
}

void TFmMain::EOnDblClick() { EOnClick(mnu_Show); }

void TFmMain::ShowForm() {
  show();
  raise();
  activateWindow();
}

void TFmMain::Terminate() {
  if (FOptions.Terminate) FOptions.Terminate();
  else QCoreApplication::quit();
}

void TFmMain::EOnClick(QObject* Sender) {
  if (Sender == mnu_Exit) {
    Terminate();
  } else if (Sender == mnu_Show) {
    ShowForm();
  } else if (Sender == btn_Hide) {
    hide();
  } else if (Sender == mnu_Logs_Show) {
    if (auto loger = GetPluginLoger())
      QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(loger->GetLogFolder())));
  } else if (Sender == mnu_Logs_Send) {
    auto loger = GetPluginLoger();
    if (loger && FOptions.ShowLogMailDialog) FOptions.ShowLogMailDialog(loger->GetLogFolder());
  } else if (Sender == chk_ProxyMonitor || Sender == grp_LogEnabled) {
    auto settings = HostSettings();
    if (!settings) return;
    if (Sender == chk_ProxyMonitor) {
      const bool on = chk_ProxyMonitor->isChecked();
      if (on != settings->ProxyMonitor()) {
        if (on && FOptions.StartProxyMonitor) FOptions.StartProxyMonitor();
        if (!on && FOptions.StopProxyMonitor) FOptions.StopProxyMonitor();
      }
    } else {
      auto loger = GetPluginLoger();
      const bool active = loger && loger->IsActive();
      if (loger && rb_LogOn->isChecked() != active) {
        if (ThreadMessageDlg(cChangeLogModeText, TMsgDlgType::mtConfirmation, Buttons({mbYes, mbNo})) == mrYes) {
          if (!active) loger->SetLogFileName(GetDefaultLogFileName());
          loger->SetActive(!active);
          UpdateStatus();
        } else {
          (rb_LogOn->isChecked() ? rb_LogOff : rb_LogOn)->setChecked(true);
        }
      }
    }
    SaveSettings();
    try {
      settings->Save(THostSettings::spLogAndProxy);
    } catch (const std::exception& e) {
      LogException(nullptr, "Saving the settings", e);
    }
  }
}

void TFmMain::EOnOtherInstance(const std::vector<std::string>& Params) {
  std::string text;
  for (const auto& p : Params) text += p + "\r\n";
  AddToLog(nullptr, "Parameters from another instance: " + std::to_string(Params.size()), ltInfo, text);
  if (!Params.empty() && Params[0] == "exit") {
    Terminate();
    return;
  }
  if (!isVisible()) ShowForm();
}

void TFmMain::AppQueryEndSession() {
  close();
  Terminate();
}

bool TFmMain::ConfirmDomain(const std::string& Page, const std::string& Domain) {
  return ThreadTrustQuestion("", ConfirmDomainText(Page, Domain), TMsgDlgType::mtConfirmation) == mrYes;
}

void TFmMain::DomainsChanged() { DomainsChangedFor(FAlive); }

void TFmMain::DomainsChangedFor(const std::weak_ptr<TFmMain*>& Alive) {
  // The editor belongs to the main thread, and only the main thread looks at the form
  // (which it also destroys); the caller does not wait for the reload.
  PostToMainThread([Alive] {
    if (auto token = Alive.lock())
      if (*token) (*token)->Frm_Server->Load();
  });
  try {
    if (auto settings = HostSettings()) settings->Save(THostSettings::spCommon);
  } catch (const std::exception& e) {
    LogException(nullptr, "Saving the trusted domains", e);
  }
}

void TFmMain::closeEvent(QCloseEvent* Event) {
  Event->ignore();
  hide();
}

void TFmMain::changeEvent(QEvent* Event) {
  QWidget::changeEvent(Event);
  if (Event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    QMetaObject::invokeMethod(this, [this] { hide(); }, Qt::QueuedConnection);
  }
}

}  // namespace korvel

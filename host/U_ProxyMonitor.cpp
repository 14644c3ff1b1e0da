/*
 * Keeps the configured host name on the current user's proxy bypass list. The constructor supplies
 * a Yes/No dialog and a main-thread poster when the options lack them. StartProxyMonitor checks
 * once, then starts a registry monitor whose change callback runs the same check through that
 * poster. FLock guards only the monitor pointer. StopProxyMonitor, which the destructor also runs,
 * takes the monitor out under the lock and stops and joins it afterwards, so the callback, which
 * captures this, ends before the object does.
 */
#include "host/U_ProxyMonitor.h"

#include <optional>

#include "objects/U_ThreadDialogs.h"

namespace korvel {

using namespace platform;

TProxyMonitor::TProxyMonitor(TOptions options) : FOptions(std::move(options)) {
  if (!FOptions.Ask)
    FOptions.Ask = [](const std::string& text) {
      return ThreadMessageDlg(text, TMsgDlgType::mtConfirmation, Buttons({mbYes, mbNo})) == mrYes;
    };
  if (!FOptions.MainThread) FOptions.MainThread = [](std::function<void()> task) { return PostToMainThread(std::move(task)); };
}

TProxyMonitor::~TProxyMonitor() { StopProxyMonitor(); }

bool TProxyMonitor::Running() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FMonitor && !FMonitor->Finished();
}

void TProxyMonitor::CheckProxyOverride(TRegMonThread* Sender) {
  TRegistry reg(FOptions.RegistryFolder);
  try {
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (!reg.OpenKeyReadOnly(cInternetSettingsKey)) return;
    std::string bypass;
    if (auto v = reg.ReadValue("ProxyOverride"); v && v->Kind == TRegValue::TKind::String) bypass = v->Text;
    auto enable = reg.ReadValue("ProxyEnable");
    bool proxyOn = enable && enable->Kind == TRegValue::TKind::Integer && enable->Number == 1;
    // This is a substring test, so any entry containing the host name counts. Nothing is asked
    // while the proxy is off or while ProxyEnable is not the integer 1.
    if (proxyOn && bypass.find(FOptions.HostName) == std::string::npos) {
      HostLog(FOptions.Log, llInfo, "Domain not found in proxy overrides!");
      // The changed-settings line is put before the question only for a change the monitor
      // reported.
      std::string text = (Sender ? FOptions.ChangedText : std::string()) + FOptions.AddText;
      if (FOptions.Ask && FOptions.Ask(text)) {
        HostLog(FOptions.Log, llInfo, "Adding domain to proxy overrides...");
        // The read-only handle is closed so the key can be opened again for writing.
        reg.CloseKey();
        if (reg.OpenKey(cInternetSettingsKey, false)) {
          std::string value = bypass;
          // Worked example: "a.local" becomes "a.local;" followed by the host name. An empty list,
          // or one already ending in ';', gets no separator.
          if (!value.empty() && value.back() != ';') value += ';';
          reg.WriteString("ProxyOverride", value + FOptions.HostName);
        }
      }
    }
    reg.CloseKey();
  } catch (...) {
    reg.CloseKey();
    HostLogException(FOptions.Log, "Adding domain to proxy overrides");
  }
}

void TProxyMonitor::StartProxyMonitor() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FMonitor) return;
  }
  // The first check runs on the calling thread, outside FLock and before any monitor exists.
  CheckProxyOverride(nullptr);
  auto monitor = std::make_unique<TRegMonThread>(FOptions.Log, FOptions.RegistryFolder);
  monitor->SetKey(cInternetSettingsKey);
  monitor->SetOnChange([this](TRegMonThread* sender) { CheckProxyOverride(sender); });
  monitor->SetMainThread(FOptions.MainThread);
  monitor->Start();
  std::lock_guard<std::mutex> lock(FLock);
  FMonitor = std::move(monitor);
}

void TProxyMonitor::StopProxyMonitor() {
  std::unique_ptr<TRegMonThread> monitor;
  {
    std::lock_guard<std::mutex> lock(FLock);
    monitor = std::move(FMonitor);
  }
  if (!monitor) return;
  monitor->Stop();
  monitor->WaitFor();
}

}  // namespace korvel

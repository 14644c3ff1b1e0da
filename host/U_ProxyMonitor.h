#pragma once
// The proxy-exception check of the tray form: when the user's browser goes through a proxy,
// the fixed host name must be on the proxy bypass list ("ProxyOverride" of the user's
// Internet Settings), or requests to the local server would leave the computer. The check
// offers to add it, and a registry monitor repeats the check whenever the key changes.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/HostLog.h"
#include "host/U_RegistryMonitor.h"
#include "objects/U_Settings.h"

namespace korvel {

inline constexpr const char* cInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\";

// The question's texts.
inline constexpr const char* cProxySettingsChangedText = "Изменились настройки исключений прокси.\r\n";
inline constexpr const char* cAddToProxyOverrideText = "Добавить Корвел в список исключений прокси?";

class TProxyMonitor {
 public:
  // Asks the user a Yes/No question on the main thread; true on Yes. By default the
  // dialog service's confirmation (ThreadMessageDlg with Yes and No); tests pass a script.
  using TAskProc = std::function<bool(const std::string& Text)>;

  struct TOptions {
    THostLogProc Log{};
    TAskProc Ask{};
    // How the monitor's reports reach the main thread; by default the dialog service's
    // main-thread executor.
    TPostToMainThread MainThread{};
    std::string HostName = cFixedHostName;
    std::string RegistryFolder{};  // empty: the default registry folder
    // The question's texts (localised by the caller when it has them).
    std::string ChangedText = cProxySettingsChangedText;
    std::string AddText = cAddToProxyOverrideText;
  };

  explicit TProxyMonitor(TOptions options);
  // Stops the monitor.
  ~TProxyMonitor();
  TProxyMonitor(const TProxyMonitor&) = delete;
  TProxyMonitor& operator=(const TProxyMonitor&) = delete;

  // Checks the bypass list and offers to add the host name. Sender is the monitor for a
  // reported change, nothing for the first check.
  void CheckProxyOverride(TRegMonThread* Sender);
  // Nothing when a monitor runs; else the first check, then a monitor of the key.
  void StartProxyMonitor();
  // Stops the monitor thread, waits for it and frees it.
  void StopProxyMonitor();
  bool Running() const;

 private:
  TOptions FOptions;
  mutable std::mutex FLock;
  std::unique_ptr<TRegMonThread> FMonitor;
};

}  // namespace korvel

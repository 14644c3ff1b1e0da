/*
 * Connects the crypto-library logger to connectors through their callback slots. The logger is
 * looked up again each time a callback fires, so a logger that is gone by then is skipped.
 * Attaching needs an owner because the logger is told the connector's owner, not the connector.
 */
#include "crypto/CryptLogerConnectors.h"

#include "crypto/Qn_CrLibCnctr.h"
#include "objects/QnPluginCryptLoger.h"

namespace korvel {

void AttachConnectorLoger(TCryptoConnector* Connector) {
  if (!Connector || !Connector->Owner || !PluginCryptLoger()) return;
  Connector->OnBeforeCall = [](TCryptoConnector* Sender, const std::string&) {
    if (auto loger = PluginCryptLoger()) loger->ConnectorCalled(Sender->Owner);
  };
}

void DetachConnectorLoger(TCryptoConnector* Connector) {
  if (Connector) Connector->OnBeforeCall = nullptr;
}

void StartCryptLogerConnectorsUnit() {
  TGlobalAnvilConnector* global = GlobalAnvilConnector();
  if (!global) return;
  // The logger receives a setter bound to this connector, so it can install or clear the library's
  // debug callback itself.
  global->OnLoad = [](TAnvilConnector* Sender, uintptr_t Handle) {
    if (auto loger = PluginCryptLoger())
      loger->LibraryLoaded(Sender->LibName(), Handle,
                           [Sender](TCryptDebugProc Proc) { Sender->SetCryptDebugCallBackProc(Proc); });
  };
  global->OnUnload = [](TAnvilConnector* Sender, uintptr_t Handle) {
    if (auto loger = PluginCryptLoger()) loger->LibraryUnloaded(Sender->LibName(), Handle);
  };
}

void StopCryptLogerConnectorsUnit() {
  if (TGlobalAnvilConnector* global = GlobalAnvilConnector()) {
    global->OnLoad = nullptr;
    global->OnUnload = nullptr;
  }
}

}  // namespace korvel

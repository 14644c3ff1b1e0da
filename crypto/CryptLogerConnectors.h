#pragma once
// Binds the crypto-library logger to the connectors: each call of an attached connector
// makes the connector's owner the receiver of the crypto library's debug lines and the
// owner of the dialogs its callbacks open; the global library connector reports loading
// and unloading the crypto library, and hands it the debug sink while logging is on.
#include "crypto/CryptoConnector.h"

namespace korvel {

// Attaches when the connector has an owner and the crypto-library logger exists.
void AttachConnectorLoger(TCryptoConnector* Connector);
void DetachConnectorLoger(TCryptoConnector* Connector);

// Unit start (after the global library connector and the crypto-library logger have
// started): sets the global connector's load and unload events. Unit end: clears them.
void StartCryptLogerConnectorsUnit();
void StopCryptLogerConnectorsUnit();

}  // namespace korvel

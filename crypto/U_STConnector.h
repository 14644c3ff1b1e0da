#pragma once
// The connector for the SafeTouch signing device. Its engine types are the IDs of the worker classes
// registered with it; with none registered it lists no engine type and serves no LibID.
#include "crypto/U_TokenConnectorLogs.h"

namespace korvel {

class TSTConnector : public TLogCryptoConnector {
  KORVEL_PUBLISHED_CLASS()
 public:
  using TLogCryptoConnector::TLogCryptoConnector;
  static const TCryptoConnectorClass& Class();
  const TCryptoConnectorClass& ConnectorClass() const override;
};

// Unit start registers the connector class; unit end takes it out again.
void StartSTConnectorUnit();
void StopSTConnectorUnit();

}  // namespace korvel

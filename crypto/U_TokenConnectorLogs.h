#pragma once
// The parent of the connectors that serve engines inside the program (the demo engine and
// the token connectors).
#include "crypto/CryptoConnector.h"

namespace korvel {

class TLogCryptoConnector : public TCryptoConnector {
  KORVEL_PUBLISHED_CLASS()
 public:
  using TCryptoConnector::TCryptoConnector;
  static const TCryptoConnectorClass& Class();
  const TCryptoConnectorClass& ConnectorClass() const override;
};

}  // namespace korvel

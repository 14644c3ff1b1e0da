#include "crypto/U_TokenConnector.h"

namespace korvel {

namespace {

class TTokenConnectorClass final : public TCryptoConnectorClass {
 public:
  using TCryptoConnectorClass::TCryptoConnectorClass;
  std::unique_ptr<TCryptoConnector> Create(TObject* AOwner) const override {
    return std::make_unique<TTokenConnector>(AOwner);
  }
};

}  // namespace

const TClassInfo& TTokenConnector::StaticClassInfo() {
  static const TClassInfo info("TTokenConnector", &TLogCryptoConnector::StaticClassInfo());
  return info;
}

const TCryptoConnectorClass& TTokenConnector::Class() {
  static const TTokenConnectorClass cls(StaticClassInfo());
  return cls;
}

const TCryptoConnectorClass& TTokenConnector::ConnectorClass() const { return Class(); }

void StartTokenConnectorUnit() { RegisterConnectorClass(TTokenConnector::Class()); }

void StopTokenConnectorUnit() { UnregisterConnectorClass(TTokenConnector::Class()); }

}  // namespace korvel

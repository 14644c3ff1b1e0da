#include "crypto/U_STConnector.h"

namespace korvel {

namespace {

class TSTConnectorClass final : public TCryptoConnectorClass {
 public:
  using TCryptoConnectorClass::TCryptoConnectorClass;
  std::unique_ptr<TCryptoConnector> Create(TObject* AOwner) const override {
    return std::make_unique<TSTConnector>(AOwner);
  }
};

}  // namespace

const TClassInfo& TSTConnector::StaticClassInfo() {
  static const TClassInfo info("TSTConnector", &TLogCryptoConnector::StaticClassInfo());
  return info;
}

const TCryptoConnectorClass& TSTConnector::Class() {
  static const TSTConnectorClass cls(StaticClassInfo());
  return cls;
}

const TCryptoConnectorClass& TSTConnector::ConnectorClass() const { return Class(); }

void StartSTConnectorUnit() { RegisterConnectorClass(TSTConnector::Class()); }

void StopSTConnectorUnit() { UnregisterConnectorClass(TSTConnector::Class()); }

}  // namespace korvel

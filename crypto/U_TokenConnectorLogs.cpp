/*
 * Registers TLogCryptoConnector with the class system. It has a class-info record whose parent is
 * TCryptoConnector's, and a connector class whose Create makes a new TLogCryptoConnector for the
 * given owner. Both are function-local statics, built on the first call and kept for the process.
 */
#include "crypto/U_TokenConnectorLogs.h"

namespace korvel {

namespace {

class TLogCryptoConnectorClass final : public TCryptoConnectorClass {
 public:
  using TCryptoConnectorClass::TCryptoConnectorClass;
  std::unique_ptr<TCryptoConnector> Create(TObject* AOwner) const override {
    return std::make_unique<TLogCryptoConnector>(AOwner);
  }
};

}  // namespace

const TClassInfo& TLogCryptoConnector::StaticClassInfo() {
  static const TClassInfo info("TLogCryptoConnector", &TCryptoConnector::StaticClassInfo());
  return info;
}

const TCryptoConnectorClass& TLogCryptoConnector::Class() {
  static const TLogCryptoConnectorClass cls(StaticClassInfo());
  return cls;
}

const TCryptoConnectorClass& TLogCryptoConnector::ConnectorClass() const { return Class(); }

}  // namespace korvel

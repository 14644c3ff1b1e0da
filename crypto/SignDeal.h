#pragma once
// The part of the signer that holds the sign configuration it works for.
#include <string>

#include "platform/Exceptions.h"
#include "crypto/SignCfg.h"
#include "objects/VisualParentObject.h"

namespace korvel {

KORVEL_DECLARE_EXCEPTION(ESignDialerAbonentException, Exception);

class TSignDialerAbonent : public TDialogsParentObject, public TSignConfigHolder {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TSignDialerAbonent(TComponent* AOwner);

  // The configuration when there is none or it is a TSignConfig; a configuration of any
  // other class raises ESignDialerAbonentException "Error SignConfig class: " + its class.
  TSignConfig* GetSignConfig() const override;
  // Keeps the reference; the configuration is not owned.
  void SetSignConfig(TCommonSignConfig* Config) { FSignConfig = Config; }
  // The configuration's UID; empty without one.
  std::string GetConfigUID() const;
  // The inherited description + LibID, number, UID and display name of the configuration.
  std::string GetObjectInfo() const override;

 protected:
  TCommonSignConfig* FSignConfig = nullptr;
};

}  // namespace korvel

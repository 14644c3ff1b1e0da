#include "crypto/SignDeal.h"

namespace korvel {

const TClassInfo& TSignDialerAbonent::StaticClassInfo() {
  static const TClassInfo info("TSignDialerAbonent", &TDialogsParentObject::StaticClassInfo());
  return info;
}

TSignDialerAbonent::TSignDialerAbonent(TComponent* AOwner) : TDialogsParentObject(AOwner) {}

TSignConfig* TSignDialerAbonent::GetSignConfig() const {
  if (!FSignConfig) return nullptr;
  if (auto* config = dynamic_cast<TSignConfig*>(FSignConfig)) return config;
  throw ESignDialerAbonentException("Error SignConfig class: " + FSignConfig->ClassName());
}

std::string TSignDialerAbonent::GetConfigUID() const {
  const TSignConfig* config = GetSignConfig();
  return config ? config->UID : std::string();
}

std::string TSignDialerAbonent::GetObjectInfo() const {
  std::string libID, uid, name;
  int32_t number = 0;
  if (FSignConfig) {
    libID = FSignConfig->LibID;
    number = FSignConfig->SignNumber;
    uid = FSignConfig->UID;
    name = FSignConfig->DisplayName.empty() ? FSignConfig->UID : FSignConfig->DisplayName;
  }
  return TDialogsParentObject::GetObjectInfo() + " LibID=\"" + libID + "\" Number=\"" + std::to_string(number) +
         "\" UID=\"" + uid + "\" DisplayName=\"" + name + "\"";
}

}  // namespace korvel

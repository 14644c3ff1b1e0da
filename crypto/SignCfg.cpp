#include "crypto/SignCfg.h"

#include "common/Qn_List.h"
#include "common/Qn_MimeCode.h"

namespace korvel {

// ---- TCommonSignConfig ----

const TClassInfo& TCommonSignConfig::StaticClassInfo() {
  static const TClassInfo info("TCommonSignConfig", &TErrorsParentObject::StaticClassInfo());
  return info;
}

TCommonSignConfig::TCommonSignConfig(TComponent* AOwner) : TErrorsParentObject(AOwner) {}

void TCommonSignConfig::Assign(const TCommonSignConfig* Source) {
  if (!Source) {
    Clear();
    return;
  }
  if (Source == this) return;
  SignNumber = Source->SignNumber;
  UID = Source->UID;
  LibID = Source->LibID;
  DisplayName = Source->DisplayName;
  S = Source->S;
  ProfileID = Source->ProfileID;
  Organization = Source->Organization;
}

void TCommonSignConfig::Clear() {
  UID.clear();
  LibID.clear();
  DisplayName.clear();
  S = false;
  ProfileID.clear();
  Organization.clear();
}

// ---- TSignConfig ----

const TClassInfo& TSignConfig::StaticClassInfo() {
  static const TClassInfo info("TSignConfig", &TCommonSignConfig::StaticClassInfo());
  return info;
}

TSignConfig::TSignConfig(TComponent* AOwner) : TCommonSignConfig(AOwner) { Clear(); }

void TSignConfig::Clear() {
  TCommonSignConfig::Clear();
  Params.Clear();
  AbCerts.clear();
  CaCerts.clear();
  SelfCert.clear();
  KeySetID.clear();
  DeviceID.clear();
  DemoSign = GetDemoMode();
}

void TSignConfig::Assign(const TCommonSignConfig* Source) {
  TCommonSignConfig::Assign(Source);
  const auto* source = dynamic_cast<const TSignConfig*>(Source);
  if (!source || source == this) return;
  Params.Assign(&source->Params);
  AbCerts = source->AbCerts;
  CaCerts = source->CaCerts;
  SelfCert = source->SelfCert;
  KeySetID = source->KeySetID;
  DeviceID = source->DeviceID;
  DemoSign = source->DemoSign;
}

uint64_t TSignConfig::SettleKeptData() {
  uint64_t bytes = TCommonSignConfig::SettleKeptData() + sizeof(TSignConfig);
  for (std::string* text : {&UID, &LibID, &DisplayName, &ProfileID, &Organization, &SelfCert, &KeySetID, &DeviceID,
                            &SignMethodID})
    bytes += SettleKeptText(*text);
  return bytes + SettleKeptTexts(AbCerts) + SettleKeptTexts(CaCerts) + Params.SettleKeptData();
}

void TSignConfig::LoadFromXML(const TDOMNode& Node) {
  SignNumber = XMLReadInt(Node, "@SignNumber", -1);
  DisplayName = XMLReadValue(Node, "@DisplayName", "");
  S = SignNumber == 1 && XMLReadValue(Node, "@S", "") == "1";
  UID = XMLReadValue(Node, "@UID", "");
  ProfileID = XMLReadValue(Node, "@ProfileID", "");
  KeySetID = XMLReadValue(Node, "@KeySetID", "");
  DeviceID = XMLReadValue(Node, "@DeviceID", "");
  LibID = XMLReadValue(Node, "@Engine", "");
  SignMethodID = XMLReadValue(Node, "@SignMethodID", "");
  DemoSign = XMLReadBool(Node, "@DemoSign", DemoSign);
  Organization = XMLReadValue(Node, "@Organization", "");
  if (const auto params = XMLSelectNodes(Node, "Params/Param"))
    for (int32_t i = 0; i < params->GetCount(); ++i) {
      const TDOMNode param = params->GetItem(i);
      Params.AddValue(XMLReadValue(param, "@Name", ""), XMLReadValue(param, "@Value", ""));
    }
  if (const auto certs = XMLSelectNodes(Node, "CaCerts/CaCert"))
    for (int32_t i = 0; i < certs->GetCount(); ++i)
      CaCerts.push_back(DecodeMimeText(XMLReadValue(certs->GetItem(i), "", "")));
  if (const auto certs = XMLSelectNodes(Node, "AbCerts/AbCert"))
    for (int32_t i = 0; i < certs->GetCount(); ++i)
      AbCerts.push_back(DecodeMimeText(XMLReadValue(certs->GetItem(i), "", "")));
  SelfCert = DecodeMimeText(XMLReadValue(Node, "SelfCert", ""));
}

// ---- TSignConfigsList ----

TSignConfig* TSignConfigsList::GetItem(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EListError("List index (" + std::to_string(Index) + ") out of bounds");
  return FItems[static_cast<size_t>(Index)].get();
}

int32_t TSignConfigsList::Add(std::unique_ptr<TSignConfig> Config) {
  FItems.push_back(std::move(Config));
  return Count() - 1;
}

void TSignConfigsList::Delete(int32_t Index) {
  GetItem(Index);
  FItems.erase(FItems.begin() + Index);
}

void TSignConfigsList::Clear() { FItems.clear(); }

// ---- TSignConfigsContainer ----

const TClassInfo& TSignConfigsContainer::StaticClassInfo() {
  static const TClassInfo info("TSignConfigsContainer", &TLoaderParserObject::StaticClassInfo());
  return info;
}

TSignConfigsContainer::TSignConfigsContainer(TComponent* AOwner) : TLoaderParserObject(AOwner) {
  RootPath = "//Signs";
}

// The configurations go before the component base frees what the container owns.
TSignConfigsContainer::~TSignConfigsContainer() { FSignsConfigs.Clear(); }

void TSignConfigsContainer::ClearLoadedData() {
  TLoaderParserObject::ClearLoadedData();
  FSignsConfigs.Clear();
}

uint64_t TSignConfigsContainer::SettleKeptData() {
  uint64_t bytes = TLoaderParserObject::SettleKeptData();
  for (int32_t i = 0; i < FSignsConfigs.Count(); ++i) bytes += FSignsConfigs.GetItem(i)->SettleKeptData();
  return bytes + static_cast<uint64_t>(FSignsConfigs.Count()) * sizeof(std::unique_ptr<TSignConfig>);
}

void TSignConfigsContainer::ParseDocument(const TDOMNode& Node) {
  FSignsConfigs.Clear();
  const auto signs = XMLSelectNodes(Node, "Sign");
  if (!signs) return;
  for (int32_t i = 0; i < signs->GetCount(); ++i) {
    auto config = std::make_unique<TSignConfig>(this);
    TSignConfig* added = config.get();
    FSignsConfigs.Add(std::move(config));
    added->LoadFromXML(signs->GetItem(i));
  }
}

}  // namespace korvel

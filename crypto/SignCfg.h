#pragma once
// Sign configurations: which crypto engine signs for a user and with which key, parameters
// and certificates. A page hands them over as XML (text, file name or URL) with one "Sign"
// element per configuration under a "Signs" element; the container keeps the parsed list,
// and whoever works with one configuration takes a copy of it with Assign.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Qn_XMLTools.h"
#include "crypto/CrParams.h"
#include "objects/LoaderParentObject.h"
#include "objects/ParentObject.h"

namespace korvel {

// The part of a configuration that every engine understands.
class TCommonSignConfig : public TErrorsParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  // All texts empty, S False, SignNumber 0.
  explicit TCommonSignConfig(TComponent* AOwner);

  // The configuration's number in the XML; -1 when missing or not an integer.
  int32_t SignNumber = 0;
  // The user's key identifier in the engine.
  std::string UID;
  // The engine's LibID (XML attribute "Engine"): selects the connector class and engine type.
  std::string LibID;
  std::string DisplayName;
  // Only a configuration with sign number 1 can have it set.
  bool S = false;
  std::string ProfileID;
  std::string Organization;

  void SetSignNumber(int32_t Value) { SignNumber = Value; }
  // nullptr means Clear; otherwise copies the fields above.
  virtual void Assign(const TCommonSignConfig* Source);
  // Empties the texts and S; SignNumber keeps its value.
  virtual void Clear();
};

class TSignConfig : public TCommonSignConfig {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TSignConfig(TComponent* AOwner);

  // The user's own certificate (bytes).
  std::string SelfCert;
  // Selects the external parameter set of the same ID.
  std::string KeySetID;
  // Correspondents' certificates and CA certificates (bytes), in document order.
  std::vector<std::string> AbCerts;
  std::vector<std::string> CaCerts;
  std::string DeviceID;
  // Engine parameters in document order, duplicates kept.
  TCryptoParams Params;
  std::string SignMethodID;
  // The configuration signs with the demo engine.
  bool DemoSign = false;

  // Inherited Clear; empties the fields above and sets DemoSign to the object's DemoMode.
  void Clear() override;
  // Inherited Assign; from a TSignConfig also the fields above (Params as a copy).
  void Assign(const TCommonSignConfig* Source) override;
  // Fills the configuration from one "Sign" element; does not clear it first. A
  // certificate text that is not Base64 raises.
  void LoadFromXML(const TDOMNode& Node);
  // Inherited, the object itself, its texts, certificates and parameters.
  uint64_t SettleKeptData() override;
};

// An ordered list of configurations that owns them.
class TSignConfigsList {
 public:
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // The configuration at a 0-based position; EListError outside the list.
  TSignConfig* GetItem(int32_t Index) const;
  // Takes the configuration over; returns its index.
  int32_t Add(std::unique_ptr<TSignConfig> Config);
  void Delete(int32_t Index);
  void Clear();

 private:
  std::vector<std::unique_ptr<TSignConfig>> FItems;
};

// The configurations a page handed over, read from the first "Signs" element of the
// document; loading a new document replaces the whole list, a failed load empties it.
class TSignConfigsContainer : public TLoaderParserObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TSignConfigsContainer(TComponent* AOwner);
  ~TSignConfigsContainer() override;

  TSignConfigsList& SignsConfigs() { return FSignsConfigs; }
  const TSignConfigsList& SignsConfigs() const { return FSignsConfigs; }

  void ClearLoadedData() override;
  // One new configuration (owner: the container) per "Sign" child of the node.
  void ParseDocument(const TDOMNode& Node) override;
  // Inherited and the configurations.
  uint64_t SettleKeptData() override;

 private:
  TSignConfigsList FSignsConfigs;
};

// Implemented by whoever works for one sign configuration (the signer): a connector
// created with such an owner reads the configuration through it.
class TSignConfigHolder {
 public:
  virtual ~TSignConfigHolder() = default;
  // The configuration worked for; nullptr when none.
  virtual TSignConfig* GetSignConfig() const = 0;
};

}  // namespace korvel

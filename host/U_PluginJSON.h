#pragma once
// Script-object commands that the tray program runs for itself, exactly as a page would:
// the command is written as JSON, run through the plug-in host's command entry, and the
// JSON reply is read back into an object.
#include <memory>
#include <string>
#include <vector>

#include "common/JSONStreamer.h"
#include "objects/QnPluginLogerBase.h"

namespace korvel {

// An object that writes its published properties as JSON text and fills them from JSON.
class TjsonPersistent : public TObject, public TTraceSender {
  KORVEL_PUBLISHED_CLASS()

 public:
  TjsonPersistent();
  ~TjsonPersistent() override;
  TjsonPersistent(const TjsonPersistent&) = delete;
  TjsonPersistent& operator=(const TjsonPersistent&) = delete;

  std::string ClassName() const override { return TObject::ClassName(); }

  // Fills the published properties from the JSON object's members; true. Text that is
  // no JSON object raises EJSONRTTI.
  bool LoadFromJSON(const std::string& JSON);
  // The published properties as one compact JSON object, in declaration order.
  std::string AsJSONString();

 private:
  std::unique_ptr<TJSONStreamer> FStreamer;
  std::unique_ptr<TJSONDeStreamer> FDeStreamer;
};

// The list type of streamed parameter lists.
class TjsonStringList : public TStrings {
  KORVEL_PUBLISHED_CLASS()
};

class TPluginBase : public TjsonPersistent {
  KORVEL_PUBLISHED_CLASS()

 public:
  std::string ID;
  std::string Plugin;
  std::string Method;
};

// A command: "ID", "Plugin", "Method" and "Params", the parameters as a JSON array of
// one-member objects ("name=value" gives {"name": "value"}, a line without "=" gives
// {"line": ""}).
class TPluginCommand : public TPluginBase, public IJSONStreamProperty {
  KORVEL_PUBLISHED_CLASS()

 public:
  TPluginCommand(const std::string& APlugin, const std::string& AID, const std::vector<std::string>& AParams,
                 const std::string& AMethod);

  TjsonStringList* Params() const { return FParams.get(); }
  bool StreamProperty(const TPropInfo& Prop, nlohmann::ordered_json& Value) override;

 private:
  std::unique_ptr<TjsonStringList> FParams;
};

class TPluginResult : public TPluginBase {
  KORVEL_PUBLISHED_CLASS()

 public:
  std::string Result;
};

// Runs one command through the plug-in host on the calling thread. True with the reply's
// result text and the object's GUID in AID; false leaves both as they were.
bool RunPluginCommand(const std::string& APlugin, const std::string& AMethod, const std::vector<std::string>& AParams,
                      std::string& AResult, std::string& AID);

// The tools object's anti-fraud information; empty when the command fails. The tools
// object made for it is released afterwards.
std::string GetAntifrodInfo();

}  // namespace korvel

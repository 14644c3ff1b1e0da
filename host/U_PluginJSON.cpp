/*
 * Builds plug-in commands as JSON, runs them through the plug-in host and reads the replies back
 * into objects. TPluginCommand and TPluginResult publish their fields through static class
 * information that chains to TPluginBase and then TjsonPersistent, whose streamer and destreamer
 * turn those properties into text and back. TPluginCommand streams its own parameter list.
 * RunPluginCommand serialises a command, passes it to the host's ProcessCommand and loads the
 * reply into a TPluginResult. GetAntifrodInfo calls it twice: once for the information, and once
 * to release the object that the first call made.
 */
#include "host/U_PluginJSON.h"

#include <nlohmann/json.hpp>

#include "host/U_PluginHost.h"
#include "objects/QnPluginLoger.h"

namespace korvel {

namespace {

constexpr TTypeInfo TypeInfoJsonStringList = ClassTypeInfo("TjsonStringList", &TjsonStringList::StaticClassInfo);

// Gives the plug-in logger only when it exists and is active, else null, so each traced method
// below skips every trace call with a single check.
std::shared_ptr<TQnPluginLoger> ActiveLoger() {
  auto loger = GetPluginLoger();
  return loger && loger->IsActive() ? loger : nullptr;
}

}  // namespace

const TClassInfo& TjsonPersistent::StaticClassInfo() {
  static const TClassInfo info("TjsonPersistent", &TObject::StaticClassInfo());
  return info;
}

TjsonPersistent::TjsonPersistent()
    : FStreamer(std::make_unique<TJSONStreamer>(nullptr)), FDeStreamer(std::make_unique<TJSONDeStreamer>(nullptr)) {
  FStreamer->Options = jsoTStringsAsArray;
}

TjsonPersistent::~TjsonPersistent() = default;

bool TjsonPersistent::LoadFromJSON(const std::string& JSON) {
  auto loger = ActiveLoger();
  if (loger) loger->TraceStartExec(this, "LoadFromJSON");
  // A destreamer failure leaves through an exception, so whenever this method returns, it returns
  // true.
  FDeStreamer->JSONToObject(JSON, *this);
  if (loger) loger->TraceEndExecResult(this, "LoadFromJSON", true);
  return true;
}

std::string TjsonPersistent::AsJSONString() {
  auto loger = ActiveLoger();
  if (loger) loger->TraceStartExec(this, "AsJSONString");
  std::string text = FStreamer->ObjectToJSONString(*this);
  if (loger) loger->TraceEndExec(this, "AsJSONString");
  return text;
}

const TClassInfo& TjsonStringList::StaticClassInfo() {
  static const TClassInfo info("TjsonStringList", &TStrings::StaticClassInfo());
  return info;
}

const TClassInfo& TPluginBase::StaticClassInfo() {
  // ID, Plugin and Method are published in this order, and each one uses the same member both to
  // read and to write.
  static const TClassInfo info("TPluginBase", &TjsonPersistent::StaticClassInfo(),
                               {Property("ID", TypeInfoAnsiString, &TPluginBase::ID, &TPluginBase::ID),
                                Property("Plugin", TypeInfoAnsiString, &TPluginBase::Plugin, &TPluginBase::Plugin),
                                Property("Method", TypeInfoAnsiString, &TPluginBase::Method, &TPluginBase::Method)});
  return info;
}

const TClassInfo& TPluginCommand::StaticClassInfo() {
  static const TClassInfo info("TPluginCommand", &TPluginBase::StaticClassInfo(),
                               {Property("Params", TypeInfoJsonStringList, &TPluginCommand::Params, nullptr)});
  return info;
}

TPluginCommand::TPluginCommand(const std::string& APlugin, const std::string& AID,
                               const std::vector<std::string>& AParams, const std::string& AMethod)
    : FParams(std::make_unique<TjsonStringList>()) {
  ID = AID;
  Plugin = APlugin;
  Method = AMethod;
  FParams->Lines = AParams;
}

bool TPluginCommand::StreamProperty(const TPropInfo& Prop, nlohmann::ordered_json& Value) {
  // Handles only Params and returns false for every other property.
  if (Prop.Name != "Params") return false;
  Value = nlohmann::ordered_json::array();
  for (const auto& line : FParams->Lines) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    // The split is at the first '=': "a=b=c" gives {"a": "b=c"}, "flag" gives {"flag": ""}, and an
    // empty line gives {"": ""}.
    auto pos = line.find('=');
    if (pos == std::string::npos) item[line] = "";
    else item[line.substr(0, pos)] = line.substr(pos + 1);
    Value.push_back(std::move(item));
  }
  return true;
}

const TClassInfo& TPluginResult::StaticClassInfo() {
  static const TClassInfo info("TPluginResult", &TPluginBase::StaticClassInfo(),
                               {Property("Result", TypeInfoAnsiString, &TPluginResult::Result, &TPluginResult::Result)});
  return info;
}

bool RunPluginCommand(const std::string& APlugin, const std::string& AMethod, const std::vector<std::string>& AParams,
                      std::string& AResult, std::string& AID) {
  TPluginHost* host = PluginHost();
  if (!host) return false;
  // AID goes in as the command's ID and, on success, is replaced by the reply's ID.
  TPluginCommand command(APlugin, AID, AParams, AMethod);
  std::string reply;
  // When the host call fails, this returns false before AID or AResult is touched.
  if (!host->ProcessCommand(command.AsJSONString(), reply)) return false;
  TPluginResult result;
  if (!result.LoadFromJSON(reply)) return false;
  AID = result.ID;
  AResult = result.Result;
  return true;
}

std::string GetAntifrodInfo() {
  std::string result, id;
  // Sends no parameters; on failure it returns the empty string and releases nothing.
  if (!RunPluginCommand("VEDadiz", "AntifrodInfo", {}, result, id)) return {};
  // The tools object was made for this call only; leaving it alive would grow the
  // registry with every request.
  std::string released, releaseID = id;
  // The release runs only when the first reply named an object. It works on a copy of the ID, its
  // own result is ignored, and its failure does not change what is returned.
  if (!id.empty()) RunPluginCommand("TwsPluginObject", "Release", {}, released, releaseID);
  return result;
}

}  // namespace korvel

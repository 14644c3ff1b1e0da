#pragma once
// Shared pieces of the tools-object tests: a live tools object as the plug-in host holds
// it, the scripted dialog back end for one test, and small file helpers.
#include <string>
#include <vector>

#include "objects/QnPluginObjectDispatcherEx.h"
#include "objects/ToolsExecutor.h"
#include "objects/U_HostIntf_Objects.h"
#include "SealingTestUtil.h"
#include "support/ScriptedDialogs.h"

namespace korvel::test {

// A tools object made through the class registry, owned by a live-object wrapper.
struct TLiveTools {
  TwsPluginObject Wrapper{nullptr};
  TToolsExecutor* Tools;
  TQnPluginObjectDispatcher& D;
  TLiveTools();
  // Invokes Name with Args and answers the reply text of the result.
  std::string Call(const std::string& Name, TVariantArgs Args = {});
  std::string CallKeep(const std::string& Name, TVariantArgs& Args);
  std::string Get(const std::string& Name);
  void Set(const std::string& Name, const Variant& Value);
  std::string LastError() const { return Tools->GetLastErrorMessage(); }
};

// The scripted back end for one test; fails the test on a dialog nobody expected and on
// an answer that was never asked for.
class TScriptedScope {
 public:
  TScriptedScope();
  ~TScriptedScope();
  TScriptedMainThread Main;
  TScriptedDialogs Dialogs;
  // Queues answers to themed questions in order: true presses the first button.
  void Questions(const std::vector<bool>& Answers);
};

// The global text of ID.
std::string Text(const std::string& ID);
// Writes an executable shell script.
void WriteScript(const std::string& Name, const std::string& Body);

}  // namespace korvel::test

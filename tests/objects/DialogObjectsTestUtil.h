#pragma once
// Shared pieces of the dialog-object tests: a script class with the file and dialog layers,
// a live object as the plug-in host holds it, and the scripted dialog back end installed
// for the length of a test.
#include <string>
#include <vector>

#include "objects/ObjectsTestUtil.h"
#include "objects/QnPluginObjectDispatcherEx.h"
#include "objects/SystemParentObject.h"
#include "objects/U_HostIntf_Objects.h"
#include "support/ScriptedDialogs.h"

namespace korvel::test {

class TFileProbe : public TSystemParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("FileProbe")

 public:
  using TSystemParentObject::TSystemParentObject;
};

// A live object: wrapper, object, plug-in dispatcher.
struct TLiveProbe {
  TwsPluginObject Wrapper{nullptr};
  TFileProbe* Probe;
  TQnPluginObjectDispatcher& D;
  TLiveProbe();
  // Invokes Name with Args and answers the reply text of the result.
  std::string Call(const std::string& Name, TVariantArgs& Args);
};

// The scripted back end for one test; fails the test on a dialog nobody expected and on
// an answer that was never asked for.
class TScriptedScope {
 public:
  TScriptedScope();
  ~TScriptedScope();
  TScriptedMainThread Main;  // the test's thread is the main thread
  TScriptedDialogs Dialogs;
  // Queues answers to themed questions in order: true presses the first button.
  void Questions(const std::vector<bool>& Answers);
  // The texts of the themed boxes shown so far.
  std::vector<std::string> Shown() const;
};

// The global text of ID with the placeholder Name = Value filled in.
std::string Text(const std::string& ID, const std::string& Name = {}, const std::string& Value = {});

}  // namespace korvel::test

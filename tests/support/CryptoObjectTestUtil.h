#pragma once
// The crypto-provider object driven through the dispatcher by name, with the crypto units
// started as the program starts them, the crypto library pointed at the scripted double,
// the parameter file and every folder in a temporary folder, and scripted dialogs.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/CryptoTestUtil.h"
#include "objects/ParentObject.h"
#include "objects/QnPluginObjectDispatcherEx.h"
#include "support/ScriptedDialogs.h"

namespace korvel::test {

// The folder of the test process (configuration, temporary files, parameter file).
const std::string& ObjectTestRoot();
// A new empty folder under the test root.
std::string NewTestFolder();

class CryptoObjectTest : public CryptoUnitsTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The object's units (parameters, texts, logs, dialogs, executor) after the crypto units.
  void StartObjectUnits();

  // A new crypto-provider object made through the script-class registry; the dispatcher
  // targets it.
  void NewObject();
  std::string Call(const std::string& Name, const std::vector<std::string>& Args = {});
  std::string Get(const std::string& Name);
  void Set(const std::string& Name, const std::string& Value);
  // Loads one configuration: <Sign .../> with the given attributes.
  void LoadSign(const std::string& Attributes);

  // The test's thread is the main thread: dialogs run on it directly.
  TScriptedMainThread FMain;
  TScriptedDialogs FDialogs;
  std::unique_ptr<TParentObject> FObject;
  TQnPluginObjectDispatcher FDispatcher;
};

// The same with the settings and the registry of script objects that pages' commands reach
// started after the object's units, and stopped before them.
class CryptoObjectCommandsTest : public CryptoObjectTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

std::string B64(const std::string& Data);

// Commands of pages to crypto-provider objects through the command entry, each with the
// Origin of the page that sends it, as the host runs them.
class TPageCommands {
 public:
  // A command with its parameter objects, each one member (name, value); the reply's
  // Result as text, or the whole reply in "<...>" when it has none.
  std::string Send(const std::string& Origin, const std::string& ID, const std::string& Method,
                   const std::vector<std::pair<std::string, std::string>>& Params);
  // A method call with its arguments in order.
  std::string On(const std::string& Origin, const std::string& ID, const std::string& Method,
                 const std::vector<std::string>& Args = {});
  std::string GetProp(const std::string& Origin, const std::string& ID, const std::string& Name);
  // A new object of the page of Origin holding the configurations of the <Signs> XML; its ID.
  std::string Create(const std::string& Origin, const std::string& SignsXml);

  // The ID of the last reply.
  std::string LastID;
};

}  // namespace korvel::test

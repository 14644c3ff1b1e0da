#pragma once
// The crypto-provider object driven through the dispatcher by name, with the crypto units
// started as the program starts them, the crypto library pointed at the scripted double,
// the parameter file and every folder in a temporary folder, and scripted dialogs.
#include <memory>
#include <string>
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

std::string B64(const std::string& Data);

}  // namespace korvel::test

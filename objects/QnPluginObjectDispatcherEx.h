#pragma once
// The dispatcher the plug-in host makes for every live script object: traces each call
// and property access and turns every failure into the target object's last error.
#include <vector>

#include "objects/QnObjectDispatcherEx.h"

namespace korvel {

class TQnPluginObjectDispatcher : public TQnObjectDispatcher {
 public:
  TQnPluginObjectDispatcher();

  // When set, MethodExists reports a name that is neither a method nor a property.
  bool CheckNames = false;

  void NameError(const std::string& Name) override;
  void InvokeError(const std::string& Name, const std::exception& E) override;
  void SetPropertyError(const std::string& Name, const std::exception& E) override;
  void GetPropertyError(const std::string& Name, const std::exception& E) override;
  bool MethodExists(const std::string& Name) override;

 private:
  // Per call in progress (calls may nest): whether its result is a secret.
  std::vector<bool> FSecretResults;
};

}  // namespace korvel

#include "BenchHost.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "host/U_HostIntf_Objects.h"
#include "host/U_PluginHost.h"
#include "objects/QnPluginLogerBase.h"
#include "objects/SystemParentObject.h"
#include "objects/U_Settings.h"

namespace korvel {
namespace {

class TBenchScript : public TSystemParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("BenchScript")
 public:
  using TSystemParentObject::TSystemParentObject;
};

}  // namespace

const TClassInfo& TBenchScript::StaticClassInfo() {
  static const TClassInfo info("TBenchScript", &TSystemParentObject::StaticClassInfo());
  return info;
}

namespace bench {

TBenchHost::TBenchHost() {
  char folder[] = "/tmp/korvel-bench-XXXXXX";
  if (!mkdtemp(folder)) return;
  FFolder = folder;
  TQnPluginLogerBase::SetSettingsFileNameOverride(FFolder + "/korvelhost.ini");
  RegisterObjectClass<TBenchScript>();
  StartSettingsUnit();
  HostSettings()->HTTPSettings.SetPort(0);
  HostSettings()->HTTPSSettings.SetPort(0);
  StartHostIntfObjectsUnit();
  TPluginHostOptions options;
  options.SSLFiles = {FFolder + "/ca.pem", FFolder + "/server.pem", FFolder + "/server.key"};
  TPluginHost* host = CreatePluginHost(options);
  auto routes = std::make_shared<TRouteTable>();
  routes->AddRoute({"POST"}, [](const std::string&, const std::string&, const std::string& data,
                                std::vector<std::string>& headers, std::string& reply, int32_t& result) {
    headers.clear();
    if (PluginHost()->ProcessCommand(data, reply)) result = 200;
  });
  host->SetRoutes(routes);
  FStarted = host->Start();
}

TBenchHost::~TBenchHost() {
  if (FFolder.empty()) return;
  FreePluginHost();
  StopHostIntfObjectsUnit();
  StopSettingsUnit();
  std::error_code ec;
  std::filesystem::remove_all(FFolder, ec);
}

uint16_t TBenchHost::HttpPort() const { return PluginHost()->HTTPPort(); }
uint16_t TBenchHost::HttpsPort() const { return PluginHost()->HTTPSPort(); }

}  // namespace bench
}  // namespace korvel

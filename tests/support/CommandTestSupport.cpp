/*
 * Registers two script classes with the object registry and counts their live instances. It
 * provides a Gate that can hold the Slow method inside its call, and a plug-in host whose POST
 * route passes the body to ProcessCommand. StartCommandLayer has to run before a host is made;
 * RunningHost's constructor calls it, and only the first call does any work. Error boxes are
 * appended to one text instead of being shown, and PostCommand talks to the host over raw HTTP.
 */
#include "support/CommandTestSupport.h"

#include <cstdlib>
#include <stdexcept>

#include "host/U_HostIntf_Objects.h"
#include "objects/QnObjectDispatcherEx.h"
#include "objects/QnPluginLogerBase.h"
#include "objects/SystemParentObject.h"
#include "objects/U_Settings.h"

namespace korvel::test {

namespace {

// Each test-class constructor raises this count and each destructor lowers it, so a test can check
// that objects were freed.
std::atomic<int> gLiveObjects{0};
// The box handler appends to gBoxes under this lock, and ShownErrorBoxes copies gBoxes under the
// same lock.
std::mutex gBoxLock;
std::string gBoxes;

// A script class with a property of each kind a page reads and a few methods.
class TTestScript : public TSystemParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("TestScript")

 public:
  explicit TTestScript(TComponent* AOwner) : TSystemParentObject(AOwner) {
    ShowErrors = false;
    ++gLiveObjects;
  }
  ~TTestScript() override { --gLiveObjects; }
  uint64_t SettleKeptData() override { return TSystemParentObject::SettleKeptData() + SettleKeptText(Caption); }

  std::string Caption;
  int32_t Count = 0;
  bool Flag = false;
  bool InSlow = false;
};

const TClassInfo& TTestScript::StaticClassInfo() {
  static const TClassInfo info(
      "TTestScript", &TSystemParentObject::StaticClassInfo(),
      {Property("Caption", TypeInfoAnsiString, &TTestScript::Caption, &TTestScript::Caption),
       Property("Count", TypeInfoInteger, &TTestScript::Count, &TTestScript::Count),
       Property("Flag", TypeInfoBoolean, &TTestScript::Flag, &TTestScript::Flag)},
      {{"Echo", [](TObject&, TVariantArgs& a) -> Variant { return Variant(ArgText(a, 0)); }},
       {"Join",
        [](TObject&, TVariantArgs& a) -> Variant {
          std::string s;
          // Joins all the arguments with "|": "a", "b", "c" give "a|b|c", and no arguments give
          // "".
          for (size_t i = 0; i < a.size(); ++i) s += (i ? "|" : "") + ArgText(a, i);
          return Variant(s);
        }},
       {"IsEmpty", [](TObject&, TVariantArgs& a) -> Variant { return Variant(ArgText(a, 0).empty()); }},
       {"Twice", [](TObject& o, TVariantArgs&) -> Variant {
          // Answers the object's Count doubled: a Count of 21 gives 42.
          return Variant(static_cast<int32_t>(static_cast<TTestScript&>(o).Count * 2));
        }},
       // Holds the call at the gate, then answers the object's own Caption (read after
       // the gate, so a freed object would show).
       {"Slow",
        [](TObject& o, TVariantArgs&) -> Variant {
          auto& self = static_cast<TTestScript&>(o);
          // InSlow is true only while the call waits at the gate, so a second call to "InSlow" can
          // observe that the first call is held.
          self.InSlow = true;
          SlowGate().Enter();
          self.InSlow = false;
          return Variant("slow:" + self.Caption);
        }},
       {"InSlow", [](TObject& o, TVariantArgs&) -> Variant { return Variant(static_cast<TTestScript&>(o).InSlow); }},
       {"Fail", [](TObject&, TVariantArgs&) -> Variant { throw EConvertError("failed on purpose"); }}});
  return info;
}

// Stands in for the tools object's anti-fraud report.
class TTestTools : public TSystemParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("VEDadiz")

 public:
  explicit TTestTools(TComponent* AOwner) : TSystemParentObject(AOwner) {
    ShowErrors = false;
    ++gLiveObjects;
  }
  ~TTestTools() override { --gLiveObjects; }
};

const TClassInfo& TTestTools::StaticClassInfo() {
  static const TClassInfo info("TTestTools", &TSystemParentObject::StaticClassInfo(), {},
                               {{"AntifrodInfo", [](TObject&, TVariantArgs&) -> Variant {
                                   // A fixed report whose text contains double quotes.
                                   return Variant(std::string("report \"ok\""));
                                 }}});
  return info;
}

// One temporary folder per process holds the settings file and the paths given for the SSL files.
TempDir& Folder() {
  static TempDir dir;
  return dir;
}

}  // namespace

void Gate::Enter() {
  // Sets FEntered and wakes WaitEntered. The predicate wait then blocks until Open, and returns at
  // once if Open already ran.
  std::unique_lock<std::mutex> guard(FLock);
  FEntered = true;
  FChanged.notify_all();
  FChanged.wait(guard, [this] { return FOpen; });
}

void Gate::WaitEntered() {
  std::unique_lock<std::mutex> guard(FLock);
  // Returns at once if Enter has already run since the last Reset.
  FChanged.wait(guard, [this] { return FEntered; });
}

void Gate::Open() {
  std::lock_guard<std::mutex> guard(FLock);
  FOpen = true;
  FChanged.notify_all();
}

// Clears both flags, so the next Enter blocks again until a new Open. The gate is process-wide, so
// each test that uses it needs Reset first.
void Gate::Reset() {
  std::lock_guard<std::mutex> guard(FLock);
  FEntered = false;
  FOpen = false;
}

Gate& SlowGate() {
  static Gate gate;
  return gate;
}

int LiveTestObjects() { return gLiveObjects.load(); }

std::string ShownErrorBoxes() {
  std::lock_guard<std::mutex> guard(gBoxLock);
  return gBoxes;
}

void StartCommandLayer() {
  static std::once_flag once;
  // call_once limits the setup to one run, however many callers or threads call this function.
  std::call_once(once, [] {
    // The settings file name is overridden before any unit starts, so the settings are read from
    // the temporary folder.
    TQnPluginLogerBase::SetSettingsFileNameOverride(Folder().Path() + "/korvelhost.ini");
    SetErrorMessageBoxHandler([](const std::string& caption, const std::string& text) {
      std::lock_guard<std::mutex> guard(gBoxLock);
      gBoxes += caption + ": " + text + "\n";
    });
    RegisterObjectClass<TTestScript>();
    RegisterObjectClass<TTestTools>();
    // The settings unit starts before HostSettings is read and changed.
    StartSettingsUnit();
    auto settings = HostSettings();
    settings->HTTPSettings.SetPort(0);  // ports the system chooses
    settings->HTTPSSettings.SetPort(0);
    StartHostIntfObjectsUnit();
  });
}

RunningHost::RunningHost() {
  StartCommandLayer();
  TPluginHostOptions options;
  options.SSLFiles = {Folder().Path() + "/ca.pem", Folder().Path() + "/server.pem", Folder().Path() + "/server.key"};
  // Reads wait as long as it takes: only a stop may end them.
  options.Limits.LineTimeoutMs = 3600000;
  options.Limits.BodyTimeoutMs = 3600000;
  FHost = CreatePluginHost(options);
  auto routes = std::make_shared<TRouteTable>();
  // The route clears the headers and sets the result to 200 only when ProcessCommand returns true;
  // otherwise the result stays as the host passed it in.
  routes->AddRoute({"POST"}, [](const std::string&, const std::string&, const std::string& data,
                                std::vector<std::string>& headers, std::string& reply, int32_t& result) {
    headers.clear();
    // Goes through the global PluginHost() rather than FHost, and does nothing when no host
    // exists.
    TPluginHost* host = PluginHost();
    if (host && host->ProcessCommand(data, reply)) result = 200;
  });
  FHost->SetRoutes(routes);
  // Throws, so a test cannot go on without a running host.
  if (!FHost->Start()) throw std::runtime_error("host did not start");
}

// FreePluginHost releases the global host that CreatePluginHost made.
RunningHost::~RunningHost() { FreePluginHost(); }

HttpReply PostCommand(uint16_t port, const std::string& body) {
  std::string raw = Exchange(port, "POST / HTTP/1.1\r\nHost: korvel.localhost\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
  HttpReply reply;
  // A reply that does not start with "HTTP/1.0 " leaves Status at 0 and Body empty.
  if (raw.rfind("HTTP/1.0 ", 0) != 0) return reply;
  // 9 is the length of "HTTP/1.0 ", so "HTTP/1.0 200 OK" gives 200.
  reply.Status = std::atoi(raw.c_str() + 9);
  auto pos = raw.find("\r\n\r\n");
  // The body is everything after the first empty line, or nothing if there is no empty line.
  if (pos != std::string::npos) reply.Body = raw.substr(pos + 4);
  return reply;
}

}  // namespace korvel::test

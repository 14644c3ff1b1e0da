#pragma once
// Support for the command-layer tests: a test script class registered as "TestScript"
// (and as "VEDadiz", for the anti-fraud command), a running plug-in host on ports the
// system chooses with a minimal POST "/" route, and an HTTP helper.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "support/HostTestUtil.h"
#include "host/U_PluginHost.h"

namespace korvel::test {

// Lets a test hold a script method inside its call.
class Gate {
 public:
  void Enter();        // called by the method: marks it entered, waits for Open
  void WaitEntered();  // called by the test
  void Open();
  void Reset();

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FEntered = false;
  bool FOpen = false;
};

// The gate of the test class's "Slow" method and the number of test objects alive.
Gate& SlowGate();
int LiveTestObjects();
// The messages of error boxes shown so far.
std::string ShownErrorBoxes();

// Registers the test classes and starts the units the command layer needs; settings and
// log under a temporary folder. Safe to call more than once.
void StartCommandLayer();

// A started plug-in host whose POST "/" runs the command and answers 200 with the reply,
// or 500 when the command fails.
class RunningHost {
 public:
  RunningHost();
  ~RunningHost();
  TPluginHost& Host() { return *FHost; }
  uint16_t Port() const { return FHost->HTTPPort(); }

 private:
  TPluginHost* FHost;
};

struct HttpReply {
  int Status = 0;
  std::string Body;
};
// POST "/" with the body on 127.0.0.1:port.
HttpReply PostCommand(uint16_t port, const std::string& body);

}  // namespace korvel::test

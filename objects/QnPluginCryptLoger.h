#pragma once
// The crypto-library logger: the program's side of the crypto library's debug channel. It
// routes every debug line to the script object whose crypto-library call runs (the trace
// target), so that the line lands in the log under that object, and tells the password
// callbacks which object owns their dialogs. One process-wide instance.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/DbugIntf.h"
#include "common/Qn_Threads.h"
#include "objects/QnPluginLogerBase.h"

namespace korvel {

class TObject;
class TLocalizeParentObject;

// A trace target that works through a crypto connector (the signer) names the connector
// in each debug line written under it.
class TCryptTraceConnectorInfo {
 public:
  virtual ~TCryptTraceConnectorInfo() = default;
  virtual std::string GetCryptTraceConnectorName() const = 0;
};

class TPluginCryptLoger : public TQnThreadSafetyClass, public TTraceSender {
 public:
  TPluginCryptLoger();
  ~TPluginCryptLoger() override;
  std::string ClassName() const override { return "TPluginCryptLoger"; }

  // Makes Object the receiver of the debug lines; a destroyed target is dropped before it
  // goes.
  void SetTraceTarget(TLocalizeParentObject* Object);
  TLocalizeParentObject* GetTraceTarget();

  // A message trace of the target (while tracing is active), else a Message record of the
  // plug-in logger. Never raises.
  void Trace(const std::string& Text);

  // A crypto-library call of a connector owned by Owner starts: a dialog-capable owner
  // becomes the target.
  void ConnectorCalled(TObject* Owner);
  // The crypto library was loaded: while logging is on, SetSink hands it the debug sink;
  // then "Load lib: " is traced.
  void LibraryLoaded(const std::string& LibName, uintptr_t Handle,
                     const std::function<void(TCryptDebugProc Proc)>& SetSink);
  // The crypto library is unloaded: "UnLoad lib: " is traced; failures are swallowed.
  void LibraryUnloaded(const std::string& LibName, uintptr_t Handle);

 private:
  void DropTarget(TObject* Object);
  TLocalizeParentObject* FTraceTarget = nullptr;
};

// The logger; nullptr outside its unit's life.
std::shared_ptr<TPluginCryptLoger> PluginCryptLoger();
// Unit start: the logger is made and the debug sink registered. Unit end: the logger is
// freed (the sink then drops every line).
void StartPluginCryptLogerUnit();
void StopPluginCryptLogerUnit();

}  // namespace korvel

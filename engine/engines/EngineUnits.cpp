#include "engine/engines/EngineUnits.h"

#include <dlfcn.h>

#include <mutex>

#include "engine/runtime/BufferUtils.h"
#include "engine/binding/CapiBindings.h"
#include "engine/binding/CryptLoad.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/binding/CapiHost.h"
#include "engine/binding/capi_lib.h"
#include "engine/binding/cryptapi.h"

namespace korvel::signcore {

namespace {
std::mutex& UnitsMutex() {
  static std::mutex m;
  return m;
}
bool gStarted = false;

// The CryptoAPI units run on the engine's own loader, trace sink and PEM decoder.
TCapiServices EngineCapiServices() {
  TCapiServices s;
  s.LoadLibrary = [](const String& Name) { return CryptLoadLibrary(Name); };
  s.GetProcAddress = [](void* Module, const String& ProcName) { return CryptGetProcAddress(Module, ProcName); };
  s.FreeLibrary = [](void* Module) { ::dlclose(Module); };
  s.Trace = [](const String& Text) { SendCryptDebugText(Text); };
  s.CertutilDecode = [](const void* Source, int64_t Len, std::vector<uint8_t>& Data) {
    return CertutilDecode(Source, Len, Data);
  };
  return s;
}
}  // namespace

void StartEngineUnits() {
  std::lock_guard<std::mutex> guard(UnitsMutex());
  if (gStarted) return;
  // The units in start order. The trace sink (DbugIntf) needs no start: its callback is
  // nil from load until the client installs one, and the library never clears it.
  ExtLibsStart();
  SetCapiServices(EngineCapiServices());
  CryptApiStart();
  CapiLibStart();
  gStarted = true;
}

void StopEngineUnits() {
  std::lock_guard<std::mutex> guard(UnitsMutex());
  if (!gStarted) return;
  // The units in the reverse order of their start; the smart-card and password-form
  // bindings free their libraries first.
  CapiBindingsStop();
  CapiLibStop();
  CryptApiStop();
  ExtLibsStop();
  gStarted = false;
}

bool EngineUnitsStarted() {
  std::lock_guard<std::mutex> guard(UnitsMutex());
  return gStarted;
}

}  // namespace korvel::signcore

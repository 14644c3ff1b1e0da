#include "engine/base/EngineUnits.h"

#include <dlfcn.h>

#include <mutex>

#include "engine/base/BufferUtils.h"
#include "engine/base/CapiBindings.h"
#include "engine/base/CryptLoad.h"
#include "engine/base/DbugIntf.h"
#include "engine/base/ExtLibs.h"
#include "engine/base/capi_host.h"
#include "engine/base/capi_lib.h"
#include "engine/base/cryptapi.h"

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

#pragma once
// What the CryptoAPI units (cryptapi, capi_lib, capi_cert) take from the program they are
// built into. The same units run in libsigncore.so and in korvelhost; each program hands
// them, at start-up and before the first CryptoAPI call, its own way of loading a run-time
// library and finding its exports, its trace sink and its PEM/base64 decoder. Until then
// nothing loads and nothing is traced.
#include <cstdint>
#include <vector>

#include "engine/runtime/EngineCore.h"

namespace korvel::signcore {

struct TCapiServices {
  // Loads a library by its platform name ("advapi32.dll"); the module or nullptr.
  void* (*LoadLibrary)(const String& Name) = nullptr;
  // An export of a loaded module; nullptr when missing.
  void* (*GetProcAddress)(void* Module, const String& ProcName) = nullptr;
  // Lets a module loaded by LoadLibrary go (one holder less).
  void (*FreeLibrary)(void* Module) = nullptr;
  // One trace line exactly as composed; must not raise.
  void (*Trace)(const String& Text) = nullptr;
  // Bytes of PEM (any of the known armours) or bare base64 text; false when nothing could
  // be decoded. Must not raise.
  bool (*CertutilDecode)(const void* Source, int64_t Len, std::vector<uint8_t>& Data) = nullptr;
};

// Installs the program's services (a copy is kept). Called once at start-up, before any
// other thread uses the units.
void SetCapiServices(const TCapiServices& Services);
const TCapiServices& CapiServices();

// The trace line through the installed sink; nothing without one. Never raises.
void CapiTrace(const String& Text) noexcept;
// PEM or bare base64 through the installed decoder; false without one.
bool CapiCertutilDecode(const void* Source, int64_t Len, std::vector<uint8_t>& Data) noexcept;

}  // namespace korvel::signcore

/*
 * Loads the engine's run-time libraries and resolves their exports, tracing every attempt and its
 * outcome.
 */
#include "engine/binding/CryptLoad.h"

#include <dlfcn.h>

#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnSysTools.h"
#include "platform/LibNames.h"

namespace korvel::signcore {

void* CryptLoadLibrary(const String& FileName) {
  SendCryptDebugText(Format(u"CryptLoadLibrary - Start load library %s", {FileName}));
  String error;
  void* handle = LoadExtLibrary(FileName, error);
  if (!handle) {
    // The second try takes FileName from the folder of the loaded keyforge library, with that
    // library's name mapped for the platform; error then holds the reason this try failed.
    const String keyforge = Utf8ToString(platform::MapLibraryName("keyforge.dll"));
    const String folder = systools::ExtractFilePath(GetLoadedModuleFileName(keyforge));
    handle = LoadExtLibrary(folder + FileName, error);
  }
  if (handle)
    SendCryptDebugText(Format(u"CryptLoadLibrary - Library loaded %s", {GetModuleFileNameOf(handle)}));
  else
    SendCryptDebugText(Format(u"CryptLoadLibrary - Can not load library %s. %s", {FileName, error}));
  return handle;
}

void* CryptGetProcAddress(void* Module, const String& ProcName) {
  // dlsym takes the name as UTF-8. A null Module skips the lookup but still traces the miss.
  void* proc = Module ? ::dlsym(Module, StringToUtf8(ProcName).c_str()) : nullptr;
  if (!proc) {
    SendCryptDebugText(Format(u"CryptGetProcAddress - Proc %s not found in Library %s",
                              {ProcName, Module ? GetModuleFileNameOf(Module) : String()}));
  }
  return proc;
}

}  // namespace korvel::signcore

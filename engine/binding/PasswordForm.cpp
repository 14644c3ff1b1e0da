// The password-form binding: the form library that asks for a password when the client
// registered no password callback, loaded for one request; and the stop of the bindings'
// libraries.
#include <dlfcn.h>

#include <mutex>

#include "engine/binding/CapiBindings.h"
#include "engine/binding/CapiSCard.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/QnStrings.h"
#include "engine/runtime/QnSysTools.h"

namespace korvel::signcore {

namespace {

constexpr char16_t kVoRIFile[] = u"VoRI.DLL";
constexpr char16_t kPassField[] = u"Pass";

using TNewForm = int32_t (*)();
using TSetParamData = int32_t (*)(int32_t, int32_t, int32_t, const char16_t*, const char16_t*);
using TShow = int32_t (*)(int32_t);
using TGetInputValue = int32_t (*)(int32_t, const char16_t*, char16_t*, int32_t*);
using TClose = int32_t (*)(int32_t);

// The handle and the file it came from. One request at a time: a request of another thread
// must not free the library under a form that is still shown.
void* gVoRI = nullptr;
String gVoRIPath;
std::recursive_mutex gVoRILock;

template <typename T>
T VoRIExport(const char* Name) {
  return gVoRI ? reinterpret_cast<T>(::dlsym(gVoRI, Name)) : nullptr;
}

}  // namespace

bool LoadVoRI() {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (gVoRI) return true;
  String error;
  const String beside = OwnModuleFolder() + kVoRIFile;
  gVoRI = LoadExtLibrary(beside, error);
  if (gVoRI) {
    gVoRIPath = GetModuleFileNameOf(gVoRI);
    return true;
  }
  gVoRI = LoadExtLibrary(kVoRIFile, error);
  if (gVoRI) gVoRIPath = GetModuleFileNameOf(gVoRI);
  return gVoRI != nullptr;
}

void UnloadVoRI() {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (gVoRI) ::dlclose(gVoRI);
  gVoRI = nullptr;
  gVoRIPath.clear();
}

String VoRIPath() {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  return gVoRIPath;
}

int32_t VoRINewForm() {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (!LoadVoRI()) return kVoRINotLoadable;
  auto f = VoRIExport<TNewForm>("NewForm");
  return f ? f() : kVoRIOtherMissing;
}

int32_t VoRISetParamData(int32_t Form, int32_t ParamID, int32_t IntValue, const char16_t* FieldName,
                         const char16_t* Text) {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (!LoadVoRI()) return kVoRINotLoadable;
  auto f = VoRIExport<TSetParamData>("SetParamData");
  return f ? f(Form, ParamID, IntValue, FieldName, Text) : kVoRISetParamMissing;
}

int32_t VoRIShow(int32_t Form) {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (!LoadVoRI()) return kVoRINotLoadable;
  auto f = VoRIExport<TShow>("Show");
  return f ? f(Form) : kVoRIShowMissing;
}

int32_t VoRIGetInputValue(int32_t Form, const char16_t* FieldName, char16_t* Buffer, int32_t& Len) {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (!LoadVoRI()) return kVoRINotLoadable;
  auto f = VoRIExport<TGetInputValue>("GetInputValue");
  return f ? f(Form, FieldName, Buffer, &Len) : kVoRIOtherMissing;
}

int32_t VoRIClose(int32_t Form) {
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  if (!LoadVoRI()) return kVoRINotLoadable;
  auto f = VoRIExport<TClose>("Close");
  if (!f) return kVoRIOtherMissing;
  f(Form);
  return 0;
}

int32_t RequestPasswordVoRI(const String& Caption, const String& Prompt, const String& Hint, String& Password,
                            int32_t MaxLen, bool bNewPassword) {
  WipeText(Password);
  std::lock_guard<std::recursive_mutex> lock(gVoRILock);
  const int32_t form = VoRINewForm();
  // The form is closed and the library freed on every way out.
  struct TEnd {
    int32_t Form;
    ~TEnd() {
      VoRIClose(Form);
      UnloadVoRI();
    }
  } end{form};
  int32_t rc = VoRISetParamData(form, 101, 1, kPassField, Prompt.c_str());
  if (rc == 0 && MaxLen != -1) rc = VoRISetParamData(form, 109, MaxLen, kPassField, nullptr);
  if (rc == 0) rc = VoRISetParamData(form, 113, 0, nullptr, bNewPassword ? u"TRUE" : u"FALSE");
  if (rc == 0) rc = VoRISetParamData(form, 105, 0, nullptr, Caption.c_str());
  if (rc == 0) rc = VoRISetParamData(form, 106, 0, nullptr, Hint.c_str());
  if (rc == 0) rc = VoRIShow(form);
  if (rc != 0) return rc;
  int32_t len = 0;
  rc = VoRIGetInputValue(form, kPassField, nullptr, len);
  if (rc != 0) return rc;
  // Room for the reported length and a terminator; the text ends at its first zero.
  String buffer(static_cast<size_t>(len < 0 ? 0 : len) + 1, u'\0');
  int32_t given = len < 0 ? 0 : len;
  rc = VoRIGetInputValue(form, kPassField, buffer.data(), given);
  if (rc == 0) Password.assign(buffer.c_str());
  WipeText(buffer);
  return rc;
}

void CapiBindingsStop() {
  UnloadWinSCard();
  UnloadVoRI();
}

}  // namespace korvel::signcore

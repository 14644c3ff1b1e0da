// A password-form library for tests. It shows nothing: what the "user" enters comes from
// the script file named by KORVEL_VORI_SCRIPT, and every call is appended as one line to
// the file named by KORVEL_VORI_LOG (the entered text never is). Without a script, or
// without a "password" line in it, the form counts as cancelled: there is no built-in
// password.
//
// Script lines are key=value ('#' starts a comment line):
//   password=TEXT          the text entered in the field "Pass" (UTF-8)
//   show=N                 the answer of Show (default 0 with a password, else 2)
//   newform=N              the handle NewForm answers (default 1)
//   setparam.ID=N          the answer of SetParamData for parameter ID (default 0)
//   length=N               the length the length query of GetInputValue reports
//                          (default the entered text's length)
//   getinput.length=N      the answer of the length query (default 0)
//   getinput.value=N       the answer of the call that fills the buffer (default 0); the
//                          buffer is filled whatever the answer
// Parameter 109 sets the field's maximum length: longer input is cut to it, as a form
// field would.
//
// KORVEL_VORI_WITHOUT_<EXPORT> builds the library without that export.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <string>

// The folder holds no include path of the project; the one platform unit is reached by its place.
#include "platform/TextCodec.h"

#define KORVEL_VORI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct TForm {
  int32_t MaxLen = -1;
  std::u16string Input;
};

std::map<int32_t, TForm> gForms;

std::string Env(const char* Name) {
  const char* v = std::getenv(Name);
  return v ? v : "";
}

std::map<std::string, std::string> ReadScript() {
  std::map<std::string, std::string> values;
  const std::string path = Env("KORVEL_VORI_SCRIPT");
  if (path.empty()) return values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

int32_t Number(const std::map<std::string, std::string>& Script, const std::string& Key, int32_t Default) {
  auto it = Script.find(Key);
  if (it == Script.end()) return Default;
  try {
    return static_cast<int32_t>(std::stol(it->second));
  } catch (...) {
    return Default;
  }
}

// A text argument in the record: nil, or quoted with line breaks and quotes escaped.
std::string Quoted(const char16_t* p) {
  if (!p) return "nil";
  std::string out = "\"";
  for (char c : korvel::platform::Utf16ToUtf8(p)) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

void Record(const std::string& Line) {
  const std::string path = Env("KORVEL_VORI_LOG");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << Line << '\n';
}

[[maybe_unused]] std::string OwnFile() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&OwnFile), &info) && info.dli_fname) return info.dli_fname;
  return "?";
}

int32_t Done(const std::string& Call, int32_t Answer) {
  Record(Call + " -> " + std::to_string(Answer));
  return Answer;
}

}  // namespace

#ifndef KORVEL_VORI_WITHOUT_NEWFORM
KORVEL_VORI_EXPORT int32_t NewForm() {
  Record("library " + OwnFile());
  const int32_t form = Number(ReadScript(), "newform", 1);
  gForms[form] = TForm();
  return Done("NewForm", form);
}
#endif

#ifndef KORVEL_VORI_WITHOUT_SETPARAMDATA
KORVEL_VORI_EXPORT int32_t SetParamData(int32_t Form, int32_t ParamID, int32_t IntValue, const char16_t* FieldName,
                                        const char16_t* Text) {
  const std::string call = "SetParamData " + std::to_string(Form) + " " + std::to_string(ParamID) + " " +
                           std::to_string(IntValue) + " " + Quoted(FieldName) + " " + Quoted(Text);
  const int32_t answer = Number(ReadScript(), "setparam." + std::to_string(ParamID), 0);
  if (answer == 0 && ParamID == 109) gForms[Form].MaxLen = IntValue;
  return Done(call, answer);
}
#endif

#ifndef KORVEL_VORI_WITHOUT_SHOW
KORVEL_VORI_EXPORT int32_t Show(int32_t Form) {
  const auto script = ReadScript();
  auto it = script.find("password");
  const int32_t answer = Number(script, "show", it == script.end() ? 2 : 0);
  if (answer == 0 && it != script.end()) {
    TForm& form = gForms[Form];
    form.Input = korvel::platform::Utf8ToUtf16(it->second);
    if (form.MaxLen >= 0 && form.Input.size() > static_cast<size_t>(form.MaxLen)) form.Input.resize(form.MaxLen);
  }
  return Done("Show " + std::to_string(Form), answer);
}
#endif

#ifndef KORVEL_VORI_WITHOUT_GETINPUTVALUE
KORVEL_VORI_EXPORT int32_t GetInputValue(int32_t Form, const char16_t* FieldName, char16_t* Buffer, int32_t* Len) {
  std::string call = "GetInputValue " + std::to_string(Form) + " " + Quoted(FieldName) + " " +
                     (Buffer ? "buffer" : "nil");
  if (!Len) return Done(call + " nil", 3);
  const auto script = ReadScript();
  const TForm& form = gForms[Form];
  if (!FieldName || std::u16string(FieldName) != u"Pass") return Done(call + " " + std::to_string(*Len), 4);
  if (!Buffer) {
    *Len = Number(script, "length", static_cast<int32_t>(form.Input.size()));
    return Done(call + " " + std::to_string(*Len), Number(script, "getinput.length", 0));
  }
  // The caller's buffer has room for *Len characters and a terminator.
  const size_t n = *Len < 0 ? 0 : std::min(static_cast<size_t>(*Len), form.Input.size());
  for (size_t i = 0; i < n; ++i) Buffer[i] = form.Input[i];
  Buffer[n] = u'\0';
  return Done(call + " " + std::to_string(*Len), Number(script, "getinput.value", 0));
}
#endif

#ifndef KORVEL_VORI_WITHOUT_CLOSE
KORVEL_VORI_EXPORT int32_t Close(int32_t Form) {
  gForms.erase(Form);
  return Done("Close " + std::to_string(Form), 0);
}
#endif

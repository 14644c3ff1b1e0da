#include "objects/QnPluginLogerBase.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "common/IniFiles.h"
#include "common/Qn_SysTools.h"
#include "objects/U_LogFile.h"
#include "platform/Paths.h"

namespace korvel {

namespace {

const char kCRLF[] = "\r\n";

std::mutex& OverrideLock() {
  static std::mutex m;
  return m;
}
std::string& SettingsFileOverride() {
  static std::string name;
  return name;
}

std::string HexAddress(const void* p, int minDigits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llX", minDigits,
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

bool FileExists(const std::string& name) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ChangeExtToIni(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return path.substr(0, dot) + ".ini";
  return path + ".ini";
}

std::string FloatText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15G", v);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string TTraceSender::GetTraceIDText() const { return ClassName() + "(0x" + HexAddress(this, 4) + ")"; }

std::string TTraceSender::GetObjectInfoText() const { return "Object=\"" + GetTraceIDText() + "\""; }

std::string TTraceValue::Text() const {
  switch (FKind) {
    case TKind::None: return {};
    case TKind::Text: return FText;
    case TKind::Integer: return std::to_string(FInt);
    case TKind::Boolean: return FInt ? "TRUE" : "FALSE";
    case TKind::Float: return FloatText(FFloat);
    case TKind::Pointer: return "Pointer(" + HexAddress(FPointer, 8) + ")";
    case TKind::Object: return FObject ? FObject->GetObjectInfoText() : std::string();
  }
  return {};
}

std::string TTraceValue::LogText() const { return FKind == TKind::Text ? ValueForLog(FText) : Text(); }

std::string TraceTypeToString(int32_t TraceType) {
  static const char* const names[] = {"StartExecFunction", "EndExecFunction", "Message", "Error",
                                      "SetProperty",       "GetProperty",     "Create",  "Destroy"};
  if (TraceType < 0 || TraceType > 7) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "Wrong TraceType %d on TraceTypeToString", TraceType);
    throw EQnPluginLoger(buf);
  }
  return names[TraceType];
}

// ---------------------------------------------------------------------------------------

TQnPluginLogerBase::TQnPluginLogerBase() { CreateTracer(); }

TQnPluginLogerBase::~TQnPluginLogerBase() = default;

void TQnPluginLogerBase::CreateTracer() {
  // The tracer's ID is the load address of this module, in decimal.
  Dl_info info {};
  uintptr_t base = 0;
  if (dladdr(reinterpret_cast<const void*>(&TraceTypeToString), &info) && info.dli_fbase)
    base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  FTracer = std::make_unique<TPluginICTracer>("ZivadPluginTracer", std::to_string(base));
}

std::string TQnPluginLogerBase::GetSettingsFileName() {
  {
    std::lock_guard<std::mutex> guard(OverrideLock());
    if (!SettingsFileOverride().empty()) return SettingsFileOverride();
  }
  const std::string beside = ChangeExtToIni(GetModuleFullName());
  if (FileExists(beside)) return beside;
  auto slash = beside.rfind('/');
  const std::string fileName = slash == std::string::npos ? beside : beside.substr(slash + 1);
  return platform::ConfigHome() + "/ZIVAD/Korvel/" + fileName;
}

void TQnPluginLogerBase::SetSettingsFileNameOverride(const std::string& FileName) {
  std::lock_guard<std::mutex> guard(OverrideLock());
  SettingsFileOverride() = FileName;
}

std::string TQnPluginLogerBase::ReadLogFileNameSetting() {
  const std::string file = GetSettingsFileName();
  if (!FileExists(file)) return {};
  try {
    return TMemIniFile(file).ReadString(GetSettingsSection(), GetSettingsKey(), "");
  } catch (const std::exception&) {
    return {};
  }
}

bool TQnPluginLogerBase::IsActive() {
  if (!FTracer) return false;
  std::call_once(FSettingsOnce, [this] { LoadSettings(); });
  return FSettingsRead && FTracer->Active();
}

void TQnPluginLogerBase::LoadSettings() {
  try {
    if (!FTracer->Active()) {
      const std::string name = ReadLogFileNameSetting();
      if (!name.empty()) {
        SetLogFileName(name);
        FTracer->SetActive(true);
      }
    }
  } catch (const std::exception&) {
  }
  FSettingsRead = true;
}

void TQnPluginLogerBase::SetLogFileName(const std::string& Name) {
  if (Name.empty() || !FTracer || FTracer->Active()) return;
  std::string expanded = ExpandConfigVars(Name);
  std::error_code ec;
  auto full = std::filesystem::absolute(expanded, ec);
  if (!ec) expanded = full.string();
  FTracer->SetTemplate(expanded);
}

void TQnPluginLogerBase::SetActive(bool Value) {
  if (FTracer) FTracer->SetActive(Value);
}

std::string TQnPluginLogerBase::GetLogFileName() { return FTracer ? FTracer->FileNameTemplate() : std::string(); }

std::string TQnPluginLogerBase::GetLogFolder() {
  const std::string name = GetLogFileName();
  auto slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

void TQnPluginLogerBase::GetObjectInfoText(const TTraceSender* Sender, std::string& Text) {
  Text = Sender ? "Object=\"" + Sender->ClassName() + "(0x" + HexAddress(Sender, 4) + ")\"" : std::string();
}

void TQnPluginLogerBase::GetTraceID(const TTraceSender* Sender, std::string& Text) {
  Text = Sender ? Sender->ClassName() + "(0x" + HexAddress(Sender, 4) + ")" : std::string();
}

// ---------------------------------------------------------------------------------------
// Trace operations

void TQnPluginLogerBase::TraceStartExec(const TTraceSender* Sender, const std::string& FunctionName) {
  if (IsActive()) TraceRecord(Sender, ttStartExecFunction, FunctionName, {}, {});
}

void TQnPluginLogerBase::TraceStartExecEx(const TTraceSender* Sender, const std::string& FunctionName,
                                          const TTraceNames& Names, const TTraceValues& Values) {
  if (IsActive()) TraceRecord(Sender, ttStartExecFunction, FunctionName, Names, Values);
}

void TQnPluginLogerBase::TraceEndExec(const TTraceSender* Sender, const std::string& FunctionName) {
  if (IsActive()) TraceRecord(Sender, ttEndExecFunction, FunctionName, {}, {});
}

void TQnPluginLogerBase::TraceEndExecResult(const TTraceSender* Sender, const std::string& FunctionName,
                                            const TTraceValue& Result) {
  if (IsActive()) TraceRecord(Sender, ttEndExecFunction, FunctionName, {}, {Result});
}

void TQnPluginLogerBase::TraceMessage(const TTraceSender* Sender, const std::string& Text) {
  if (IsActive()) TraceRecord(Sender, ttMessage, Text, {}, {});
}

void TQnPluginLogerBase::TraceMessageEx(const TTraceSender* Sender, const std::string& Text,
                                        const TTraceNames& Names, const TTraceValues& Values) {
  if (IsActive()) TraceRecord(Sender, ttMessage, Text, Names, Values);
}

void TQnPluginLogerBase::TraceError(const TTraceSender* Sender, const std::string& Text) {
  if (IsActive()) TraceRecord(Sender, ttError, Text, {}, {});
}

void TQnPluginLogerBase::TraceErrorEx(const TTraceSender* Sender, const std::string& Text,
                                      const TTraceNames& Names, const TTraceValues& Values) {
  if (IsActive()) TraceRecord(Sender, ttError, Text, Names, Values);
}

void TQnPluginLogerBase::TraceSetProperty(const TTraceSender* Sender, const std::string& PropName,
                                          const TTraceValue& Value) {
  if (IsActive()) TraceRecord(Sender, ttSetProperty, PropName, {}, {Value});
}

void TQnPluginLogerBase::TraceGetProperty(const TTraceSender* Sender, const std::string& PropName,
                                          const TTraceValue& Value) {
  if (IsActive()) TraceRecord(Sender, ttGetProperty, PropName, {}, {Value});
}

void TQnPluginLogerBase::TraceCreate(const TTraceSender* Sender, const TTraceNames& Names,
                                     const TTraceValues& Values) {
  if (IsActive()) TraceRecord(Sender, ttCreate, Sender ? Sender->ClassName() : std::string(), Names, Values);
}

void TQnPluginLogerBase::TraceDestroy(const TTraceSender* Sender) {
  if (IsActive()) TraceRecord(Sender, ttDestroy, Sender ? Sender->ClassName() : std::string(), {}, {});
}

void TQnPluginLogerBase::TraceRecord(const TTraceSender* Sender, TQnLogerTraceType Kind, const std::string& Name,
                                     const TTraceNames& Names, const TTraceValues& Values) {
  if (!IsActive()) return;
  BuildRecord(Sender, Kind, Name, Names, Values);
}

void TQnPluginLogerBase::BuildRecord(const TTraceSender* Sender, TQnLogerTraceType Kind, const std::string& Name,
                                     const TTraceNames& Names, const TTraceValues& Values) {
  std::string traceID;
  GetTraceID(Sender, traceID);

  const std::string kind = TraceTypeToString(Kind);
  std::string dataID;
  switch (Kind) {
    case ttMessage:
    case ttError: dataID = kind; break;
    default: dataID = kind + " " + ValueForLog(Name); break;
  }

  // Secrets never reach the file: every text is masked (secret name=value pairs, JSON
  // members and XML attributes and elements), values of parameters and properties whose
  // names mark them as secrets, and the arguments the table of script methods marks as
  // PINs or passwords, whatever the page called them.
  std::string body;
  // Below Debug a long value is written as its length and a long message or error as its
  // start and length, whoever wrote the record: a page's values stay out of the file.
  auto valueText = [&](size_t i) { return i < Values.size() ? Values[i].LogText() : std::string(); };
  auto propertyValue = [&](const std::string& text) {
    return IsSecretProperty(Name) && !text.empty() ? std::string(cMaskedSecret) : MaskTraceText(text);
  };
  switch (Kind) {
    case ttEndExecFunction:
      if (!Values.empty()) body += TICTracer::FormatValue("Result", MaskTraceText(valueText(0))) + kCRLF;
      break;
    case ttMessage:
    case ttError:
      if (!Name.empty()) body += TICTracer::FormatValue("Value", MaskTraceText(NoteForLog(Name))) + kCRLF;
      break;
    case ttSetProperty:
      if (!Values.empty()) body += TICTracer::FormatValue("Value", propertyValue(valueText(0))) + kCRLF;
      break;
    case ttGetProperty:
      if (!Values.empty()) body += TICTracer::FormatValue("Result", propertyValue(valueText(0))) + kCRLF;
      break;
    default: break;
  }
  if (Kind == ttStartExecFunction || Kind == ttMessage || Kind == ttError || Kind == ttCreate) {
    if (!Names.empty() || !Values.empty()) {
      std::vector<std::string> texts;
      for (size_t i = 0; i < Values.size(); ++i) texts.push_back(valueText(i));
      std::string list;
      for (size_t i = 0; i < Names.size() || i < Values.size(); ++i) {
        const std::string name =
            i < Names.size() ? MaskSecrets(ValueForLog(Names[i])) : "Param" + std::to_string(i + 1);
        const std::string text = i < texts.size() ? texts[i] : std::string();
        const bool secret = !text.empty() && (IsSecretName(name) || (Kind == ttStartExecFunction &&
                                                                     IsSecretArgument(Name, texts, i)));
        list += TICTracer::FormatValue(name, secret ? std::string(cMaskedSecret) : MaskTraceText(text), " ") + kCRLF;
      }
      body += TICTracer::FormatValue("Params", list, " ");
    }
  }

  std::string objectInfo;
  GetObjectInfoText(Sender, objectInfo);

  std::string line = TICTracer::TimeStampText(FTracer->Now());
  if (!traceID.empty()) line += "[TraceID: " + traceID + "]";
  line += "[ThreadID: " + TICTracer::ThreadIDText(FTracer->CurrentThreadID()) + "]";
  line += "[DataID: " + dataID + "]";
  line += "[ObjectInfo: " + objectInfo + "]";
  if (body.empty()) {
    line += kCRLF;
    FTracer->Write(line);
  } else {
    line += std::to_string(body.size()) + kCRLF;
    FTracer->Write(line, body.data(), body.size());
  }
}

}  // namespace korvel

#pragma once
// The plug-in logger's trace API: eight kinds of trace record, each framed by the tracer,
// with the sender described by its trace ID and object information.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "objects/ICTracer.h"

namespace korvel {

KORVEL_DECLARE_EXCEPTION(EQnPluginLoger, Exception);

// Anything that trace records name as their sender. Script objects override the two
// descriptions (their trace ID names the page object they belong to).
class TTraceSender {
 public:
  virtual ~TTraceSender() = default;
  virtual std::string ClassName() const = 0;
  // Class name + "(0x" + the address, at least four upper-case hex digits, + ")".
  virtual std::string GetTraceIDText() const;
  // "Object=" + the trace ID in double quotes.
  virtual std::string GetObjectInfoText() const;
};

// One value of a trace record: text, number, Boolean, pointer or sender object.
class TTraceValue {
 public:
  enum class TKind { None, Text, Integer, Boolean, Float, Pointer, Object };
  TTraceValue() = default;
  TTraceValue(const std::string& v) : FKind(TKind::Text), FText(v) {}
  TTraceValue(const char* v) : FKind(TKind::Text), FText(v ? v : "") {}
  TTraceValue(int v) : FKind(TKind::Integer), FInt(v) {}
  TTraceValue(long v) : FKind(TKind::Integer), FInt(v) {}
  TTraceValue(long long v) : FKind(TKind::Integer), FInt(v) {}
  TTraceValue(unsigned v) : FKind(TKind::Integer), FInt(v) {}
  TTraceValue(unsigned long v) : FKind(TKind::Integer), FInt(static_cast<int64_t>(v)) {}
  TTraceValue(unsigned long long v) : FKind(TKind::Integer), FInt(static_cast<int64_t>(v)) {}
  TTraceValue(bool v) : FKind(TKind::Boolean), FInt(v ? 1 : 0) {}
  TTraceValue(double v) : FKind(TKind::Float), FFloat(v) {}
  TTraceValue(const TTraceSender* v) : FKind(TKind::Object), FObject(v) {}
  TTraceValue(const void* v) : FKind(TKind::Pointer), FPointer(v) {}

  TKind Kind() const { return FKind; }
  // The value's text in a record: an object gives its object information, another
  // pointer "Pointer(" + eight hex digits + ")", Booleans "TRUE"/"FALSE".
  std::string Text() const;
  // The text as log records write it: a long text below Debug as its length alone.
  std::string LogText() const;

 private:
  TKind FKind = TKind::None;
  std::string FText;
  int64_t FInt = 0;
  double FFloat = 0;
  const void* FPointer = nullptr;
  const TTraceSender* FObject = nullptr;
};

using TTraceNames = std::vector<std::string>;
using TTraceValues = std::vector<TTraceValue>;

enum TQnLogerTraceType : int32_t {
  ttStartExecFunction = 0,
  ttEndExecFunction = 1,
  ttMessage = 2,
  ttError = 3,
  ttSetProperty = 4,
  ttGetProperty = 5,
  ttCreate = 6,
  ttDestroy = 7
};

// The kind's name without "tt"; raises EQnPluginLoger for a kind outside 0..7.
std::string TraceTypeToString(int32_t TraceType);

class TQnPluginLogerBase {
 public:
  TQnPluginLogerBase();
  virtual ~TQnPluginLogerBase();
  TQnPluginLogerBase(const TQnPluginLogerBase&) = delete;
  TQnPluginLogerBase& operator=(const TQnPluginLogerBase&) = delete;

  // On the first call the settings file's log name is read (and logging switched on
  // when it names a file); then true while the tracer is active.
  virtual bool IsActive();
  virtual void GetObjectInfoText(const TTraceSender* Sender, std::string& Text);
  virtual void GetTraceID(const TTraceSender* Sender, std::string& Text);

  // The settings file: <program file>.ini beside the program when it exists, else the
  // same name under <config home>/ZIVAD/Korvel. Tests point it elsewhere.
  static std::string GetSettingsFileName();
  static void SetSettingsFileNameOverride(const std::string& FileName);
  static std::string GetSettingsSection() { return "Log"; }
  static std::string GetSettingsKey() { return "FileName"; }
  // [Log] FileName of the settings file; empty when the file is missing.
  static std::string ReadLogFileNameSetting();
  static std::string GetConfiguredLogFileName() { return ReadLogFileNameSetting(); }

  // Takes a file-name template (variables expanded now, made a full path) while the
  // log is off; an empty name is ignored.
  void SetLogFileName(const std::string& Name);
  void SetActive(bool Value);
  std::string GetLogFileName();
  // The folder of the log file, with a trailing "/".
  std::string GetLogFolder();

  void TraceStartExec(const TTraceSender* Sender, const std::string& FunctionName);
  void TraceStartExecEx(const TTraceSender* Sender, const std::string& FunctionName, const TTraceNames& Names,
                        const TTraceValues& Values);
  void TraceEndExec(const TTraceSender* Sender, const std::string& FunctionName);
  void TraceEndExecResult(const TTraceSender* Sender, const std::string& FunctionName, const TTraceValue& Result);
  void TraceMessage(const TTraceSender* Sender, const std::string& Text);
  void TraceMessageEx(const TTraceSender* Sender, const std::string& Text, const TTraceNames& Names,
                      const TTraceValues& Values);
  void TraceError(const TTraceSender* Sender, const std::string& Text);
  void TraceErrorEx(const TTraceSender* Sender, const std::string& Text, const TTraceNames& Names,
                    const TTraceValues& Values);
  void TraceSetProperty(const TTraceSender* Sender, const std::string& PropName, const TTraceValue& Value);
  void TraceGetProperty(const TTraceSender* Sender, const std::string& PropName, const TTraceValue& Value);
  void TraceCreate(const TTraceSender* Sender, const TTraceNames& Names, const TTraceValues& Values);
  void TraceDestroy(const TTraceSender* Sender);

  // Builds one record and hands it to the tracer. Name is the function, property or
  // class name, or the text of a message or error; Values holds the parameter values,
  // or the one result or property value.
  virtual void TraceRecord(const TTraceSender* Sender, TQnLogerTraceType Kind, const std::string& Name,
                           const TTraceNames& Names, const TTraceValues& Values);

  TPluginICTracer* Tracer() { return FTracer.get(); }

 protected:
  virtual void CreateTracer();
  virtual void LoadSettings();
  // Same as TraceRecord after the activity check.
  void BuildRecord(const TTraceSender* Sender, TQnLogerTraceType Kind, const std::string& Name,
                   const TTraceNames& Names, const TTraceValues& Values);

  std::unique_ptr<TPluginICTracer> FTracer;
  std::atomic<bool> FSettingsRead{false};

 private:
  std::once_flag FSettingsOnce;
};

}  // namespace korvel

#pragma once
// The tracer: a log-file writer that starts every new file with a header block and
// frames each record. A record is the time stamp "[yyyy.mm.dd hh:nn:ss:zzz]", the trace-ID,
// thread-ID, data-ID and object-info parts, then CR LF alone or the body's byte length,
// CR LF, the body and CR LF.
#include <cstdint>
#include <functional>
#include <string>

#include "objects/QnLoger.h"

namespace korvel {

// A local date and time, broken down as the log's time stamps show it.
struct TLogDateTime {
  int Year = 1, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

class TICTracer : public TQnLoger {
 public:
  using TClock = std::function<TLogDateTime()>;
  using TThreadIDSource = std::function<uint64_t()>;

  TICTracer(std::string LogType, std::string TracerID);

  // Appends the header block (time stamp, "VersionInfo\<length>", CR LF, header text).
  virtual void WriteHeader(TQnLoger& Sender, std::string& Stream);
  virtual std::string GetHeaderText();

  // Name + ": " + Value; a value with CR LF becomes Name + ":#" + length of Indent + "\" +
  // byte length of the indented value + CR LF + the value with Indent before each line.
  static std::string FormatValue(const std::string& Name, const std::string& Value,
                                 const std::string& Indent = std::string());
  // "[yyyy.mm.dd hh:nn:ss:zzz]"
  static std::string TimeStampText(const TLogDateTime& Time);
  // "0x" + upper-case hexadecimal, at least four digits.
  static std::string ThreadIDText(uint64_t ID);

  TLogDateTime Now() const { return Clock ? Clock() : SystemNow(); }
  uint64_t CurrentThreadID() const { return ThreadID ? ThreadID() : SystemThreadID(); }
  static TLogDateTime SystemNow();
  static uint64_t SystemThreadID();

  std::string LogType;
  std::string TracerID;
  std::string ModuleVersion;
  std::string ModuleFileName;
  std::string BuildTime;
  // The clock and the thread ID that records carry; the system's when not set.
  TClock Clock;
  TThreadIDSource ThreadID;
};

// The tracer of the plug-in logger; its header adds the computer's name, the operating
// system and the configured log level.
class TPluginICTracer : public TICTracer {
 public:
  TPluginICTracer(std::string LogType, std::string TracerID);
  std::string GetHeaderText() override;

  std::string HostName;
  std::string OSVersion;
};

}  // namespace korvel

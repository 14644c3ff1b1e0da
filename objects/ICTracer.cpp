/*
 * Builds the tracer's file header and the text pieces of its records. The constructor reads the
 * module's path, version and write time once and binds OnNewFile to this object, so each new log
 * file opens with WriteHeader's block. That block's text comes from the virtual GetHeaderText,
 * which the plug-in tracer extends with host, OS and log level. Static helpers format time stamps,
 * thread IDs and multi-line values. Now and CurrentThreadID use the injected sources when set,
 * else the system clock and the kernel thread ID.
 */
#include "objects/ICTracer.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/Qn_FileUtils.h"
#include "common/Qn_SysTools.h"
#include "common/Qn_Utils.h"
#include "objects/U_LogFile.h"

namespace korvel {

namespace {

// "yyyy.mm.dd hh:nn:ss" of the file's last write, or of year 1 just before midnight when
// the time cannot be read.
std::string FileTimeText(const std::string& FileName) {
  struct stat st {};
  // The fallback keeps the same "yyyy.mm.dd hh:nn:ss" shape as a real time.
  if (stat(FileName.c_str(), &st) != 0) return "0001.01.01 23:59:59";
  std::tm tm {};
  std::time_t t = st.st_mtime;
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}
const char kCRLF[] = "\r\n";

// Puts Indent before every line of Value; no indent after a closing line break.
std::string IndentLines(const std::string& Value, const std::string& Indent) {
  std::string out;
  size_t pos = 0;
  // Each pass emits one line with its CR LF. For example "a\r\nb" with "  " gives "  a\r\n  b",
  // and "a\r\n" gives "  a\r\n" because the loop ends at the value's end; an empty value gives "".
  while (pos < Value.size()) {
    size_t eol = Value.find("\r\n", pos);
    out += Indent;
    if (eol == std::string::npos) {
      out += Value.substr(pos);
      break;
    }
    out += Value.substr(pos, eol + 2 - pos);
    pos = eol + 2;
  }
  return out;
}
}  // namespace

TICTracer::TICTracer(std::string LogType_, std::string TracerID_)
    : LogType(std::move(LogType_)), TracerID(std::move(TracerID_)) {
  ModuleFileName = GetModuleFullName();
  ModuleVersion = GetFileVersionText(ModuleFileName);
  if (ModuleVersion.empty()) ModuleVersion = "0.0.0.0";
  BuildTime = FileTimeText(ModuleFileName);
  // The hook captures this, so it writes the header of this tracer's own GetHeaderText, including
  // an override's.
  OnNewFile = [this](TQnLoger& sender, std::string& stream) { WriteHeader(sender, stream); };
}

void TICTracer::WriteHeader(TQnLoger&, std::string& Stream) {
  const std::string header = GetHeaderText();
  // The number after the backslash is the header's byte length, telling how many bytes of header
  // text follow the CR LF.
  Stream += TimeStampText(Now()) + "VersionInfo" + "\\" + std::to_string(header.size()) + kCRLF;
  Stream += header;
}

std::string TICTracer::GetHeaderText() {
  std::string t;
  t += LogType + ":" + kCRLF;
  t += "  LogType:      " + LogType + kCRLF;
  t += "  Full name:    " + ModuleFileName + kCRLF;
  t += "  Version:      " + ModuleVersion + kCRLF;
  t += "  Build time:   " + BuildTime + kCRLF;
  t += "  ID:           " + TracerID + kCRLF;
  return t;
}

std::string TICTracer::FormatValue(const std::string& Name, const std::string& Value, const std::string& Indent) {
  // For example, Name "X", Value "a\r\nb" and Indent "  " give p = "  a\r\n  b" (8 bytes), so the
  // result is "X:#2\8", CR LF, then p.
  if (Value.find("\r\n") == std::string::npos) return Name + ": " + Value;
  const std::string p = IndentLines(Value, Indent);
  return Name + ":#" + std::to_string(Indent.size()) + "\\" + std::to_string(p.size()) + kCRLF + p;
}

std::string TICTracer::TimeStampText(const TLogDateTime& T) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%04d.%02d.%02d %02d:%02d:%02d:%03d]", T.Year, T.Month, T.Day, T.Hour,
                T.Minute, T.Second, T.Millisecond);
  return buf;
}

std::string TICTracer::ThreadIDText(uint64_t ID) {
  char buf[32];
  // At least four hex digits: ID 26 gives "0x001A", while larger IDs take as many digits as they
  // need.
  std::snprintf(buf, sizeof buf, "0x%04llX", static_cast<unsigned long long>(ID));
  return buf;
}

TLogDateTime TICTracer::SystemNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm {};
  localtime_r(&t, &tm);
  TLogDateTime d;
  d.Year = tm.tm_year + 1900;
  d.Month = tm.tm_mon + 1;
  d.Day = tm.tm_mday;
  d.Hour = tm.tm_hour;
  d.Minute = tm.tm_min;
  d.Second = tm.tm_sec;
  // The milliseconds come from the same instant as the seconds, so the two parts of the stamp
  // agree.
  d.Millisecond = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return d;
}

// The kernel's thread ID from gettid, read through syscall.
uint64_t TICTracer::SystemThreadID() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

TPluginICTracer::TPluginICTracer(std::string LogType_, std::string TracerID_)
    : TICTracer(std::move(LogType_), std::move(TracerID_)) {
  HostName = GetComputerNameText();
  OSVersion = GetWindowsBitnessText();
}

std::string TPluginICTracer::GetHeaderText() {
  std::string t = TICTracer::GetHeaderText();
  t += "  Host Name:    " + HostName + kCRLF;
  t += "  OS Version:   " + OSVersion + kCRLF;
  // The level is read when the header is written, so each new file records the level current at
  // that moment.
  t += "  LogLevel:     " + LogLevelName(CurrentLogLevel()) + kCRLF;
  return t;
}

}  // namespace korvel

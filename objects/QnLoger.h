#pragma once
// The log-file writer: records are appended to a memory buffer under the logger's lock
// and written to the file by the thread that logged them. The file is opened, appended to
// and closed once per flush. A new file starts with the UTF-8 byte-order mark and the
// header block that OnNewFile supplies; a name whose file already holds records is
// replaced by the first free name with "_1", "_2" ... before the extension.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "platform/Exceptions.h"

namespace korvel {

KORVEL_DECLARE_EXCEPTION(EQnLoger, Exception);

class TQnLoger;

// Writes what the logger buffered to the log file.
class TQnLogerWriter {
 public:
  explicit TQnLogerWriter(TQnLoger& Logger) : FLogger(Logger) {}

  // Takes the logger's buffer and writes it, with retries; see TQnLoger.
  void Flush();

  bool NeedNewFile = true;
  std::string FileName;     // the file in use; empty until the first write
  std::string PendingData;  // records of the write under way

 private:
  friend class TQnLoger;
  void DetermineFileName();
  void WriteToFile();

  TQnLoger& FLogger;
  std::mutex FFlushLock;  // one flush at a time: keeps records whole and in order
};

class TQnLoger {
 public:
  using TWriteErrorEvent = std::function<void(TQnLoger& Sender, const std::exception& E)>;
  // Appends the header block of a new file to Stream.
  using TNewFileEvent = std::function<void(TQnLoger& Sender, std::string& Stream)>;
  using TSleepProc = std::function<void(int Milliseconds)>;

  TQnLoger();
  virtual ~TQnLoger();
  TQnLoger(const TQnLoger&) = delete;
  TQnLoger& operator=(const TQnLoger&) = delete;

  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }

  // Appends Text and, when DataLength > 0, the data bytes and CR LF; then flushes in the
  // calling thread. Does nothing while the logger is inactive.
  void Write(const std::string& Text, const void* Data = nullptr, size_t DataLength = 0);
  // Appends Count bytes to the buffer; the caller holds the lock.
  virtual void WriteBuffer(const void* Buf, size_t Count);
  virtual void SetDefaults();
  // Turns the template into the file name (template variables expanded).
  virtual void ExpandTemplate(const std::string& Template, std::string& Name);

  bool Active() const { return FActive.load(); }
  void SetActive(bool Value) { FActive.store(Value); }

  std::string FileNameTemplate();
  // Takes a new template only when it differs without regard to case; the next write
  // then determines its file name anew.
  void SetTemplate(const std::string& Template);
  // The file the writer uses now (empty before the first write).
  std::string CurrentFileName();

  TQnLogerWriter& Writer() { return FWriter; }

  int RetryCount = 5;
  int RetryDelay = 500;  // ms between two attempts
  bool WriteBOM = true;
  std::atomic<bool> DeactivateOnError{true};
  TWriteErrorEvent OnWriteError;
  TNewFileEvent OnNewFile;
  TSleepProc Sleep;  // the pause between attempts; replaceable so tests can count them

 private:
  friend class TQnLogerWriter;
  void HandleWriteError(const std::exception& E);

  std::recursive_mutex FLock;
  std::atomic<bool> FActive{false};
  std::string FFileNameTemplate;
  std::string FBuffer;  // records not yet handed to the writer
  TQnLogerWriter FWriter;
};

}  // namespace korvel

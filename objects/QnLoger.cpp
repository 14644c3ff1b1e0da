/*
 * Log records are gathered in memory under FLock, and each Write hands them at once to the
 * writer's Flush. Flush takes FFlushLock, swaps the buffer into PendingData and writes it to a
 * file named by the expanded template. A failed write is retried after RetryDelay with a newly
 * chosen name. A final failure may deactivate the logger and is reported through HandleWriteError.
 * Wherever both locks are held, FFlushLock is taken before FLock.
 */
#include "objects/QnLoger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/Published.h"
#include "common/Qn_FileUtils.h"
#include "common/Qn_SysTools.h"
#include "platform/Paths.h"

namespace korvel {

namespace {

const char kBOM[] = "\xEF\xBB\xBF";

// One write call may accept fewer bytes than asked, hence the loop; EINTR is retried, and any
// other error throws EQnLoger naming the file.
void WriteAll(int fd, const std::string& data, const std::string& fileName) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EQnLoger("Error write file \"" + fileName + "\" : " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TQnLogerWriter

void TQnLogerWriter::DetermineFileName() {
  // The chosen name is kept across flushes, so later records are appended to it; it is sought
  // again only after a retry or a template change sets NeedNewFile.
  if (!NeedNewFile && !FileName.empty()) return;
  NeedNewFile = false;  // cleared once a name is sought, also when that fails
  std::string name;
  FLogger.ExpandTemplate(FLogger.FileNameTemplate(), name);
  // A template's file that already holds text is not taken over when the name is chosen;
  // MakeUniqueFileName supplies another name.
  if (!IsFileEmpty(name)) name = MakeUniqueFileName(name);
  FileName = name;
}

void TQnLogerWriter::WriteToFile() {
  DetermineFileName();
  const std::string name = FileName;
  // A new file is created with truncation and gets the head (BOM plus whatever OnNewFile adds); an
  // existing one is only appended to.
  const bool isNew = IsFileEmpty(name);
  int fd;
  if (isNew) {
    const std::string folder = FolderOfPath(name);
    // Logs hold what pages did: readable by the user alone, and so is a folder made here.
    if (!platform::ForceDirectories(folder, 0700))
      throw EQnLoger("Error create directory \"" + folder + "\" : " + std::strerror(errno));
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::fchmod(fd, 0600);  // also when an empty file of that name was there
  } else {
    fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) throw EQnLoger("Error open file \"" + name + "\" : " + std::strerror(errno));
  // On a failed write the descriptor is closed and the exception goes on to Flush's retry loop,
  // with PendingData untouched so the next attempt writes the same records.
  try {
    if (isNew) {
      std::string head;
      if (FLogger.WriteBOM) head = kBOM;
      if (FLogger.OnNewFile) FLogger.OnNewFile(FLogger, head);
      WriteAll(fd, head, name);
    }
    WriteAll(fd, PendingData, name);
  } catch (...) {
    ::close(fd);
    throw;
  }
  PendingData.clear();
  if (::close(fd) != 0) throw EQnLoger("Error close file \"" + name + "\" : " + std::strerror(errno));
}

void TQnLogerWriter::Flush() {
  bool failed = false;
  std::string failure;
  {
    std::lock_guard<std::mutex> flushGuard(FFlushLock);
    try {
      // Hand-over: the records buffered so far become this flush's data.
      {
        std::lock_guard<std::recursive_mutex> guard(FLogger.FLock);
        if (!FLogger.Active()) {
          // Switched off meanwhile (after a failed write, say): what is left is dropped.
          FLogger.FBuffer.clear();
          return;
        }
        // The clear after the swap also drops anything a failed earlier flush left in PendingData.
        PendingData.swap(FLogger.FBuffer);
        FLogger.FBuffer.clear();
      }
      if (PendingData.empty()) return;
      // A RetryCount below 1 still gives one attempt; with the default 5 there are up to five
      // writes and four sleeps of RetryDelay milliseconds.
      const int attempts = FLogger.RetryCount < 1 ? 1 : FLogger.RetryCount;
      for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
          WriteToFile();
          break;
        } catch (const std::exception& e) {
          if (attempt == attempts) {
            failed = true;
            failure = e.what();
            break;
          }
          if (FLogger.Sleep) FLogger.Sleep(FLogger.RetryDelay);
          NeedNewFile = true;  // the next attempt chooses the file name anew
        }
      }
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    }
    // Switched off before the error is shown, so that the threads that log meanwhile
    // drop their records instead of failing (and reporting) once more each.
    if (failed && FLogger.DeactivateOnError) FLogger.SetActive(false);
  }
  // Reported only after FFlushLock is released, so an OnWriteError handler may call
  // CurrentFileName or SetTemplate, which take that non-recursive mutex.
  if (failed) FLogger.HandleWriteError(EQnLoger(failure));
}

// ---------------------------------------------------------------------------------------
// TQnLoger

TQnLoger::TQnLoger() : FWriter(*this) { SetDefaults(); }

TQnLoger::~TQnLoger() { SetActive(false); }

void TQnLoger::SetDefaults() {
  SetActive(false);
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    FFileNameTemplate = "C:\\Log.log";
  }
  RetryCount = 5;
  RetryDelay = 500;
  WriteBOM = true;
  DeactivateOnError = true;
  Sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

void TQnLoger::Write(const std::string& Text, const void* Data, size_t DataLength) {
  // Checked before the lock: while inactive, records are dropped without being buffered.
  if (!Active()) return;
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    WriteBuffer(Text.data(), Text.size());
    if (DataLength > 0) {
      WriteBuffer(Data, DataLength);
      WriteBuffer("\r\n", 2);
    }
  }
  // Flushing at once means another thread's flush, waiting on FFlushLock, may carry this record
  // along with its own.
  FWriter.Flush();
}

void TQnLoger::WriteBuffer(const void* Buf, size_t Count) {
  if (Count > 0) FBuffer.append(static_cast<const char*>(Buf), Count);
}

void TQnLoger::ExpandTemplate(const std::string& Template, std::string& Name) {
  Name = ExpandConfigVars(Template);
}

std::string TQnLoger::FileNameTemplate() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FFileNameTemplate;
}

void TQnLoger::SetTemplate(const std::string& Template) {
  // Taking FFlushLock first keeps a template change from landing in the middle of a write; the
  // cleared FileName makes the next flush choose a name from the new template.
  std::lock_guard<std::mutex> flushGuard(FWriter.FFlushLock);
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (SameName(Template, FFileNameTemplate)) return;
  FFileNameTemplate = Template;
  FWriter.NeedNewFile = true;
  FWriter.FileName.clear();
}

std::string TQnLoger::CurrentFileName() {
  std::lock_guard<std::mutex> flushGuard(FWriter.FFlushLock);
  return FWriter.FileName;
}

void TQnLoger::HandleWriteError(const std::exception& E) {
  if (OnWriteError) OnWriteError(*this, E);
  if (DeactivateOnError) SetActive(false);
}

}  // namespace korvel

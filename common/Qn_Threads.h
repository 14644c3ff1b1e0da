#pragma once
// The common lock of the loggers and lists: one re-entrant critical section per object.
#include <mutex>

namespace korvel {

class TQnThreadSafetyClass {
 public:
  TQnThreadSafetyClass() = default;
  virtual ~TQnThreadSafetyClass() = default;
  TQnThreadSafetyClass(const TQnThreadSafetyClass&) = delete;
  TQnThreadSafetyClass& operator=(const TQnThreadSafetyClass&) = delete;

  // Enter and leave the object's critical section; the owning thread may re-enter.
  virtual void Lock() { FLock.lock(); }
  virtual void Unlock() { FLock.unlock(); }

 private:
  std::recursive_mutex FLock;
};

}  // namespace korvel

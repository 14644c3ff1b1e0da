#pragma once
// The engine's lock object and the string list whose every operation runs under one.
#include <atomic>
#include <memory>
#include <mutex>

#include "engine/runtime/QnStrings.h"

namespace korvel::signcore {

// A plain re-entrant lock: the thread that holds it may enter again, each entry needs
// its own UnLock. No dead-lock detection and no timing. While UseCriticalSection is
// false, Lock and UnLock do nothing.
class TQnThreadSafetyClass : public TObject {
 public:
  TQnThreadSafetyClass();
  ~TQnThreadSafetyClass() override = default;
  TQnThreadSafetyClass(const TQnThreadSafetyClass&) = delete;
  TQnThreadSafetyClass& operator=(const TQnThreadSafetyClass&) = delete;
  const char* ClassName() const override { return "TQnThreadSafetyClass"; }

  // LocFuncName names the caller for diagnostics; the lock keeps no record of it.
  void Lock(const String& LocFuncName = String());
  void UnLock();

  bool UseCriticalSection() const { return FUseCriticalSection.load(std::memory_order_acquire); }
  virtual void SetUseCriticalSection(bool Value);

  // The object on whose behalf the lock works: the lock itself until set; nil gives the
  // name "nil".
  TObject* OwnerObject() const { return FOwnerObject; }
  void SetOwnerObject(TObject* Value);
  String OwnerClassName() const;

 protected:
  // Sets the fields to their defaults; run by the constructor.
  virtual void InitCriticalSection();
  virtual void EnterLock();
  virtual void LeaveLock();

  std::recursive_mutex FLock;

 private:
  std::atomic<bool> FUseCriticalSection{true};
  TObject* FOwnerObject = nullptr;
  bool FOwnerIsSelf = true;
  String FOwnerClassName;
};

// Holds a TQnThreadSafetyClass for one scope: the lock is left also when the scope
// ends with an exception.
class TQnLockGuard {
 public:
  explicit TQnLockGuard(TQnThreadSafetyClass& Lock) : FLock(Lock) { FLock.Lock(); }
  ~TQnLockGuard() { FLock.UnLock(); }
  TQnLockGuard(const TQnLockGuard&) = delete;
  TQnLockGuard& operator=(const TQnLockGuard&) = delete;

 private:
  TQnThreadSafetyClass& FLock;
};

// A TQnStringList whose every operation runs under its own lock. A single operation is
// atomic towards other threads; a walk over the list (count, then get by index) is one
// step only when the caller brackets it with Lock and UnLock.
class TQnThreadSafeStringList : public TQnStringList {
 public:
  TQnThreadSafeStringList();
  explicit TQnThreadSafeStringList(bool OwnsObjects);
  // The lock is freed first, so the list is emptied unlocked.
  ~TQnThreadSafeStringList() override;
  const char* ClassName() const override { return "TQnThreadSafeStringList"; }

  void Lock();
  void UnLock();

  int32_t AddObject(const String& S, TObject* AObject) override;
  void Assign(const TCustomStringList<String>& Source) override;
  void Clear() override;
  void Delete(int32_t Index) override;
  void Exchange(int32_t Index1, int32_t Index2) override;
  bool Find(const String& S, int32_t& Index) override;
  int32_t IndexOf(const String& S) override;
  void Insert(int32_t Index, const String& S) override;
  void InsertObject(int32_t Index, const String& S, TObject* AObject) override;
  void CustomSort(TListSortCompare Compare) override;
  int32_t GetCount() override;
  String Get(int32_t Index) override;
  TObject* GetObject(int32_t Index) override;
  void Put(int32_t Index, const String& S) override;
  void PutObject(int32_t Index, TObject* AObject) override;

 protected:
  void InsertItem(int32_t Index, const String& S, TObject* AObject) override;

 private:
  std::unique_ptr<TQnThreadSafetyClass> LocObject;
};

}  // namespace korvel::signcore

/*
 * Gives the engine a recursive-mutex lock that a flag can switch off, and a string list that wraps
 * each inherited operation in that lock. TQnThreadSafeStringList owns one TQnThreadSafetyClass and
 * reaches it only through its own Lock and UnLock. TListGuard calls these on entry to and exit
 * from each override, around the call handed on to TQnStringList.
 */
#include "engine/runtime/QnThreads.h"

namespace korvel::signcore {

TQnThreadSafetyClass::TQnThreadSafetyClass() { InitCriticalSection(); }

// The owner starts as the lock itself with an empty stored name, so OwnerClassName asks ClassName
// at call time.
void TQnThreadSafetyClass::InitCriticalSection() {
  FUseCriticalSection.store(true, std::memory_order_release);
  FOwnerObject = this;
  FOwnerIsSelf = true;
  FOwnerClassName.clear();
}

// Lock and UnLock each read the flag separately, so it must not change while any thread holds the
// lock, or a Lock and its UnLock stop matching.
void TQnThreadSafetyClass::SetUseCriticalSection(bool Value) {
  FUseCriticalSection.store(Value, std::memory_order_release);
}

void TQnThreadSafetyClass::Lock(const String& /*LocFuncName*/) {
  if (UseCriticalSection()) EnterLock();
}

void TQnThreadSafetyClass::UnLock() {
  if (UseCriticalSection()) LeaveLock();
}

void TQnThreadSafetyClass::EnterLock() { FLock.lock(); }

void TQnThreadSafetyClass::LeaveLock() { FLock.unlock(); }

// The class name is taken now, not when asked; nullptr stores the name "nil".
void TQnThreadSafetyClass::SetOwnerObject(TObject* Value) {
  FOwnerObject = Value;
  FOwnerIsSelf = false;
  FOwnerClassName = Value ? Utf8ToString(Value->ClassName()) : String(u"nil");
}

String TQnThreadSafetyClass::OwnerClassName() const {
  // The class name of the lock itself is taken when asked, so a derived lock reports
  // its own class.
  return FOwnerIsSelf ? Utf8ToString(ClassName()) : FOwnerClassName;
}

// ---------------------------------------------------------------------------------------

TQnThreadSafeStringList::TQnThreadSafeStringList() : LocObject(std::make_unique<TQnThreadSafetyClass>()) {}

TQnThreadSafeStringList::TQnThreadSafeStringList(bool OwnsObjects)
    : TQnStringList(OwnsObjects), LocObject(std::make_unique<TQnThreadSafetyClass>()) {}

TQnThreadSafeStringList::~TQnThreadSafeStringList() { LocObject.reset(); }

// LocObject is null only after the destructor has reset it; from then on Lock and UnLock do
// nothing.
void TQnThreadSafeStringList::Lock() {
  if (LocObject) LocObject->Lock();
}

void TQnThreadSafeStringList::UnLock() {
  if (LocObject) LocObject->UnLock();
}

namespace {

// Runs one operation of the list under its lock, left also when the operation raises.
class TListGuard {
 public:
  // Goes through the list's own Lock and UnLock, so the null check on LocObject covers the guard
  // too.
  explicit TListGuard(TQnThreadSafeStringList& List) : FList(List) { FList.Lock(); }
  ~TListGuard() { FList.UnLock(); }
  TListGuard(const TListGuard&) = delete;
  TListGuard& operator=(const TListGuard&) = delete;

 private:
  TQnThreadSafeStringList& FList;
};

}  // namespace

int32_t TQnThreadSafeStringList::AddObject(const String& S, TObject* AObject) {
  TListGuard guard(*this);
  // The mutex is recursive, so a base operation that calls another locked override of this list on
  // the same thread enters the lock again instead of blocking.
  return TQnStringList::AddObject(S, AObject);
}

void TQnThreadSafeStringList::Assign(const TCustomStringList<String>& Source) {
  TListGuard guard(*this);
  TQnStringList::Assign(Source);
}

void TQnThreadSafeStringList::Clear() {
  TListGuard guard(*this);
  TQnStringList::Clear();
}

void TQnThreadSafeStringList::Delete(int32_t Index) {
  TListGuard guard(*this);
  TQnStringList::Delete(Index);
}

void TQnThreadSafeStringList::Exchange(int32_t Index1, int32_t Index2) {
  TListGuard guard(*this);
  TQnStringList::Exchange(Index1, Index2);
}

bool TQnThreadSafeStringList::Find(const String& S, int32_t& Index) {
  TListGuard guard(*this);
  return TQnStringList::Find(S, Index);
}

int32_t TQnThreadSafeStringList::IndexOf(const String& S) {
  TListGuard guard(*this);
  return TQnStringList::IndexOf(S);
}

void TQnThreadSafeStringList::Insert(int32_t Index, const String& S) {
  TListGuard guard(*this);
  TQnStringList::Insert(Index, S);
}

void TQnThreadSafeStringList::InsertObject(int32_t Index, const String& S, TObject* AObject) {
  TListGuard guard(*this);
  TQnStringList::InsertObject(Index, S, AObject);
}

void TQnThreadSafeStringList::InsertItem(int32_t Index, const String& S, TObject* AObject) {
  TListGuard guard(*this);
  TQnStringList::InsertItem(Index, S, AObject);
}

void TQnThreadSafeStringList::CustomSort(TListSortCompare Compare) {
  TListGuard guard(*this);
  // Compare runs with the lock held: it may call this list on the same thread, while other threads
  // calling in wait until the sort ends.
  TQnStringList::CustomSort(Compare);
}

int32_t TQnThreadSafeStringList::GetCount() {
  TListGuard guard(*this);
  return TQnStringList::GetCount();
}

String TQnThreadSafeStringList::Get(int32_t Index) {
  TListGuard guard(*this);
  // The returned String is built before the guard is destroyed, so the copy is taken under the
  // lock.
  return TQnStringList::Get(Index);
}

TObject* TQnThreadSafeStringList::GetObject(int32_t Index) {
  TListGuard guard(*this);
  return TQnStringList::GetObject(Index);
}

void TQnThreadSafeStringList::Put(int32_t Index, const String& S) {
  TListGuard guard(*this);
  TQnStringList::Put(Index, S);
}

void TQnThreadSafeStringList::PutObject(int32_t Index, TObject* AObject) {
  TListGuard guard(*this);
  TQnStringList::PutObject(Index, AObject);
}

}  // namespace korvel::signcore

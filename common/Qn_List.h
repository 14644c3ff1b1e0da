#pragma once
// Locked object lists and the sorted name/value list that the localisation and every script
// object keep their named texts in. Lists are reached from several threads at once, so every
// operation takes the list's own re-entrant lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "common/Qn_Threads.h"

namespace korvel {

// Raised for an item index outside the list.
KORVEL_DECLARE_EXCEPTION(EListError, Exception);

// An owning list of T guarded by a re-entrant lock; removing or replacing an item frees it.
// Its lock is the base's critical section, taken through Lock/Unlock.
template <class T>
class TQnObjectList : public TQnThreadSafetyClass {
 public:
  TQnObjectList() = default;
  virtual ~TQnObjectList() = default;

  int32_t Count() {
    std::lock_guard g(FLock);
    return static_cast<int32_t>(FItems.size());
  }
  // The item at index, without the lock (callers that hold it use this).
  T* Items(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= FItems.size())
      throw EListError("List index (" + std::to_string(index) + ") out of bounds");
    return FItems[static_cast<size_t>(index)].get();
  }
  void Clear() {
    std::lock_guard g(FLock);
    FItems.clear();
  }
  virtual T* AddNew() {
    std::lock_guard g(FLock);
    FItems.push_back(std::make_unique<T>());
    return FItems.back().get();
  }
  // Takes ownership of item.
  virtual int32_t Add(std::unique_ptr<T> item) { return DoAdd(std::move(item)); }
  virtual int32_t DoAdd(std::unique_ptr<T> item) {
    std::lock_guard g(FLock);
    FItems.push_back(std::move(item));
    return static_cast<int32_t>(FItems.size()) - 1;
  }
  // Clears, then takes over every item of source in order; source ends empty, so no item
  // has two owners.
  virtual void Assign(TQnObjectList& source) {
    if (&source == this) return;
    std::lock_guard g(FLock);
    std::lock_guard gs(source.FLock);
    FItems.clear();
    std::vector<std::unique_ptr<T>> items = std::move(source.FItems);
    source.FItems.clear();
    for (auto& item : items) DoAdd(std::move(item));
  }
  virtual void Insert(int32_t index, std::unique_ptr<T> item) {
    std::lock_guard g(FLock);
    if (index < 0 || static_cast<size_t>(index) > FItems.size())
      throw EListError("List index (" + std::to_string(index) + ") out of bounds");
    FItems.insert(FItems.begin() + index, std::move(item));
  }
  virtual void Delete(int32_t index) {
    std::lock_guard g(FLock);
    Items(index);
    FItems.erase(FItems.begin() + index);
  }

 protected:
  // Takes the list's lock through the virtual Lock/Unlock.
  struct TListLock {
    TQnObjectList* List;
    void lock() { List->Lock(); }
    void unlock() { List->Unlock(); }
  };
  TListLock FLock{this};
  std::vector<std::unique_ptr<T>> FItems;
};

// A TQnObjectList ordered by a key. Mode 0 keeps items in ascending key order and finds by
// binary search; mode 1 never finds (every add appends); mode 2 searches linearly.
template <class T, class K>
class TQnSortedObjectList : public TQnObjectList<T> {
 public:
  explicit TQnSortedObjectList(uint8_t mode) : FMode(mode) {}

  uint8_t Mode() const { return FMode; }
  virtual int Compare(const T& item, const K& key) const = 0;
  virtual K GetKey(const T& item) const = 0;

  // The item of that key or nullptr; position gets the item's place or where it belongs.
  // Takes no lock of its own.
  T* Find(const K& key, int32_t& position) {
    auto& items = this->FItems;
    const int32_t count = static_cast<int32_t>(items.size());
    switch (FMode) {
      case 0: {
        if (count == 0) {
          position = 0;
          return nullptr;
        }
        int32_t low = 0, high = count - 1;
        while (low < high) {
          const int32_t middle = (low + high) / 2;
          if (Compare(*items[static_cast<size_t>(middle)], key) < 0)
            low = middle + 1;
          else
            high = middle;
        }
        const int c = Compare(*items[static_cast<size_t>(low)], key);
        position = c < 0 ? low + 1 : low;
        return c == 0 ? items[static_cast<size_t>(low)].get() : nullptr;
      }
      case 1:
        position = count;
        return nullptr;
      case 2:
        for (int32_t i = 0; i < static_cast<int32_t>(items.size()); ++i) {
          if (Compare(*items[static_cast<size_t>(i)], key) == 0) {
            position = i;
            return items[static_cast<size_t>(i)].get();
          }
        }
        position = static_cast<int32_t>(items.size());
        return nullptr;
      default:
        position = -1;
        return nullptr;
    }
  }
  T* FindLocked(const K& key) {
    std::lock_guard g(this->FLock);
    int32_t position;
    return Find(key, position);
  }
  // Puts the item at its key's place; an item of the same key is replaced and freed.
  int32_t DoAdd(std::unique_ptr<T> item) override {
    const K key = GetKey(*item);
    std::lock_guard g(this->FLock);
    int32_t position;
    T* found = Find(key, position);
    if (found) {
      // The same object added again stays in place and is not freed.
      if (found == item.get()) {
        (void)item.release();
        return position;
      }
      this->FItems[static_cast<size_t>(position)] = std::move(item);
      return position;
    }
    if (position < 0) position = static_cast<int32_t>(this->FItems.size());
    this->FItems.insert(this->FItems.begin() + position, std::move(item));
    return position;
  }

 private:
  uint8_t FMode;
};

// One name/value pair; InitialValue is the value the pair was made with.
struct TQnParamObject {
  std::string Name;
  std::string Value;
  std::string InitialValue;
};

using TParamsCompareFunc = std::function<int(const std::string&, const std::string&)>;

// Pairs ordered by name through CompareFunc.
class TParamsList : public TQnSortedObjectList<TQnParamObject, std::string> {
 public:
  explicit TParamsList(uint8_t mode) : TQnSortedObjectList(mode) {}
  TParamsCompareFunc CompareFunc;
  int Compare(const TQnParamObject& item, const std::string& key) const override {
    return CompareFunc ? CompareFunc(item.Name, key) : 0;
  }
  std::string GetKey(const TQnParamObject& item) const override { return item.Name; }
  TListLock& LockObject() { return FLock; }
};

// The default order of names: byte order, letter case counting.
int CompareNamesByBytes(const std::string& a, const std::string& b);

// A locked, sorted list of name/value texts; names are unique in mode 0.
class TQnParamsList {
 public:
  explicit TQnParamsList(TParamsCompareFunc compare = nullptr, uint8_t mode = 0);

  int32_t Count();
  std::string Names(int32_t index);
  std::string ValueFromIndex(int32_t index);
  std::string GetValue(const std::string& name);
  void SetValue(const std::string& name, const std::string& value);
  int32_t IndexOfName(const std::string& name);
  int32_t AddOrSetValue(const std::string& name, const std::string& value);
  // Position -1 adds through the list's ordering; any other position inserts there.
  int32_t AddPair(const std::string& name, const std::string& value, int32_t position = -1);
  // Every pair as name + nameValueSeparator + value + lineSeparator, in list order.
  std::string GetText(const std::string& nameValueSeparator, const std::string& lineSeparator);
  // The value the pair at index was made with; empty text for an index out of range.
  std::string InitialValueFromIndex(int32_t index);

  void Lock() { FList.Lock(); }
  void Unlock() { FList.Unlock(); }

 private:
  TParamsList FList;
};

}  // namespace korvel

#include "engine/base/CapiFinal.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvel::signcore {

namespace {
std::mutex& FinalMutex() {
  static std::mutex m;
  return m;
}
std::vector<TCapiFinalizer>& Finalizers() {
  static std::vector<TCapiFinalizer> list;
  return list;
}
}  // namespace

void AddCapiFinalizer(TCapiFinalizer Proc) {
  if (!Proc) return;
  std::lock_guard<std::mutex> lock(FinalMutex());
  auto& list = Finalizers();
  if (std::find(list.begin(), list.end(), Proc) == list.end()) list.push_back(Proc);
}

void CapiFinalization() {
  std::vector<TCapiFinalizer> list;
  {
    std::lock_guard<std::mutex> lock(FinalMutex());
    list.swap(Finalizers());
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
}

}  // namespace korvel::signcore

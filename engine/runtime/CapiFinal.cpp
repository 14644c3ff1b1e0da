#include "engine/runtime/CapiFinal.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace korvel::signcore {

namespace {
std::mutex gFinalMutex;
std::atomic<bool> gProcessExiting{false};

std::vector<TCapiFinalizer>& Finalizers() {
  static std::vector<TCapiFinalizer> list;
  return list;
}
}  // namespace

void AddCapiFinalizer(TCapiFinalizer Proc) {
  if (!Proc) return;
  std::lock_guard<std::mutex> lock(gFinalMutex);
  auto& list = Finalizers();
  if (std::find(list.begin(), list.end(), Proc) == list.end()) list.push_back(Proc);
}

void CapiFinalization() {
  std::vector<TCapiFinalizer> list;
  {
    std::lock_guard<std::mutex> lock(gFinalMutex);
    list.swap(Finalizers());
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
}

void NoteProcessExit() { gProcessExiting.store(true); }

bool ProcessExiting() { return gProcessExiting.load(); }

}  // namespace korvel::signcore

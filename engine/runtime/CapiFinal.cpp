#include "engine/runtime/CapiFinal.h"

#include <dlfcn.h>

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
  // Once exit() runs, the finalisers' state may already be destroyed: nothing is freed.
  if (ProcessExiting()) return;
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

void NoteProcessExit() {
  if (gProcessExiting.exchange(true)) return;
  // A client may still let the library go from a later exit handler (Qn_FinitLibrary, then
  // dlclose). The library stays mapped until the process ends instead: what it keeps is no
  // longer freed, and stays reachable from its own static objects rather than lost with them.
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&NoteProcessExit), &self) && self.dli_fname)
    dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

bool ProcessExiting() { return gProcessExiting.load(); }

}  // namespace korvel::signcore

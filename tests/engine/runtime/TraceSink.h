#pragma once
// Collects the engine's trace lines while an instance lives.
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/DbugIntf.h"

namespace korvel::test {

class TTraceSink {
 public:
  TTraceSink() {
    Lines().clear();
    signcore::SetDebugSink(&Receive);
    Lines().clear();  // drop the line that names the sink
  }
  ~TTraceSink() { signcore::SetDebugSink(nullptr); }
  TTraceSink(const TTraceSink&) = delete;
  TTraceSink& operator=(const TTraceSink&) = delete;

  std::vector<std::string> Taken() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }

 private:
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static void Receive(const char16_t* msg) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(signcore::StringToUtf8(msg));
  }
};

}  // namespace korvel::test

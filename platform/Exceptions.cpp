#include "platform/Exceptions.h"

#include <new>

namespace korvel {

const char* ExceptionClassName(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  return "Exception";
}

void CurrentExceptionInfo(std::string& className, std::string& message) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    className = "EOutOfMemory";
    message = "Out of memory";
  } catch (const std::exception& e) {
    className = ExceptionClassName(e);
    message = e.what();
  } catch (...) {
    className = "Exception";
    message = "Unknown exception";
  }
}

}  // namespace korvel

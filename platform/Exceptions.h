#pragma once
// The program's exception hierarchy. Pages see exception class names in last-error
// texts, so every class answers ClassName() with the name the program has always used.
#include <exception>
#include <string>

namespace korvel {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  virtual const char* ClassName() const { return "Exception"; }
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const { return FMessage; }

 private:
  std::string FMessage;
};

// Declares an exception class NAME derived from BASE whose ClassName() is "NAME".
#define KORVEL_DECLARE_EXCEPTION(NAME, BASE)                         \
  class NAME : public BASE {                                          \
   public:                                                            \
    using BASE::BASE;                                                 \
    const char* ClassName() const override { return #NAME; }          \
  }

KORVEL_DECLARE_EXCEPTION(EOutOfMemory, Exception);
KORVEL_DECLARE_EXCEPTION(EConvertError, Exception);
KORVEL_DECLARE_EXCEPTION(EInOutError, Exception);

// The class name a boundary reports for any exception: our own classes by their name,
// std::bad_alloc as "EOutOfMemory", anything else as "Exception".
const char* ExceptionClassName(const std::exception& e);
// The class name and message of the exception being handled (call inside a catch block).
void CurrentExceptionInfo(std::string& className, std::string& message);

}  // namespace korvel

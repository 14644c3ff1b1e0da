#pragma once
// The helper's own small exception hierarchy and the DLL call. ZtHelper stands alone, so it
// keeps its own classes; each answers ClassName() with the name printed in error lines.
#include <exception>
#include <string>

namespace korvel::zthelper {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  virtual const char* ClassName() const { return "Exception"; }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

#define ZTHELPER_DECLARE_EXCEPTION(NAME, BASE)                \
  class NAME : public BASE {                                   \
   public:                                                     \
    using BASE::BASE;                                          \
    const char* ClassName() const override { return #NAME; }   \
  }

ZTHELPER_DECLARE_EXCEPTION(EBaseFuncError, Exception);
ZTHELPER_DECLARE_EXCEPTION(EFOpenError, Exception);
ZTHELPER_DECLARE_EXCEPTION(EInOutError, Exception);

// Class name and message of the exception being handled (call inside a catch block):
// our classes by their name, std::bad_alloc as "EOutOfMemory", anything else "Exception".
void CurrentExceptionInfo(std::string& className, std::string& message);

// Removes ch from both ends when the text has at least 2 characters and starts and ends with it.
std::string StripEnclosingChar(const std::string& text, char ch);

// Loads the shared library, calls the parameterless export FuncName and unloads the library.
// Every failure, also one raised by the called function, becomes an EBaseFuncError.
void CallSimpleFunction(const std::string& DllName, const std::string& FuncName);

}  // namespace korvel::zthelper

/*
 * Converts whatever exception is being handled into a class name and a message, and calls one
 * parameterless export of a shared library. CallSimpleFunction funnels every failure into a single
 * EBaseFuncError through CurrentExceptionInfo: blank names, load and lookup errors, and exceptions
 * from the called function. The error text names the library, the function, and the inner class
 * and message.
 */
#include "installer-helper/BaseFunc.h"

#include <dlfcn.h>

#include <new>

namespace korvel::zthelper {

void CurrentExceptionInfo(std::string& className, std::string& message) {
  try {
    // Rethrows the active exception so the handlers below can sort it. Called outside a catch
    // block, this reaches std::terminate.
    throw;
  } catch (const Exception& e) {
    // Exception is caught before std::exception because it derives from it. Otherwise our classes
    // would lose their own ClassName().
    className = e.ClassName();
    message = e.what();
  } catch (const std::bad_alloc&) {
    className = "EOutOfMemory";
    message = "Out of memory";
  } catch (const std::exception& e) {
    className = "Exception";
    message = e.what();
  } catch (...) {
    className = "Exception";
    message = "Unknown exception";
  }
}

std::string StripEnclosingChar(const std::string& text, char ch) {
  if (text.size() >= 2 && text.front() == ch && text.back() == ch) return text.substr(1, text.size() - 2);
  return text;
}

namespace {

// Only spaces count as blank, so an empty text is blank but a tab-only name is not.
bool IsBlankOnly(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

// Unloads the library when the call is over, whatever happened.
struct LibraryHolder {
  void* Handle = nullptr;
  ~LibraryHolder() {
    if (Handle) dlclose(Handle);
  }
};

}  // namespace

void CallSimpleFunction(const std::string& DllName, const std::string& FuncName) {
  try {
    if (IsBlankOnly(DllName)) throw Exception("DLLName is empty");
    if (IsBlankOnly(FuncName)) throw Exception("FuncName is empty");
    // Declared before dlopen so that its destructor closes the handle on the failed lookup and on
    // an exception from proc(), before the catch block below runs.
    LibraryHolder lib;
    lib.Handle = dlopen(DllName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.Handle) throw Exception("Can't load library");
    void* sym = dlsym(lib.Handle, FuncName.c_str());
    if (!sym) throw Exception("Can't load function");
    // The cast relies on the export taking no arguments and returning nothing. Any other signature
    // is called wrongly.
    auto proc = reinterpret_cast<void (*)()>(sym);
    proc();
  } catch (...) {
    std::string cls, msg;
    CurrentExceptionInfo(cls, msg);
    throw EBaseFuncError("Error on CallSimpleFunction; DLLName: " + DllName + "; FuncName: " + FuncName +
                         "; " + cls + ": " + msg);
  }
}

}  // namespace korvel::zthelper

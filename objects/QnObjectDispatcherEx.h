#pragma once
// Turns a name into a published-property read or write, or into a method call through
// the method table of the target's class. Names are matched without regard to case.
//
// Method tables live in each class's description (KORVEL_PUBLISHED_CLASS): a class's own
// names are tried first, then those of its bases, so the tables chain along the class
// chain and end with the TSystemParentObject and TDialogsParentObject tables. Each entry
// reads its arguments by position; use ArgAt/ArgText so that a call with fewer
// arguments than the entry reads gets empty values, and SetArgAt for output parameters.
#include <functional>
#include <string>

#include "platform/Exceptions.h"
#include "common/Published.h"
#include "common/Variant.h"

namespace korvel {

KORVEL_DECLARE_EXCEPTION(EQnObjectDispatcher, Exception);

// The argument at Index, or an empty value when the call gave fewer.
const Variant& ArgAt(const TVariantArgs& Args, size_t Index);
// The text of the argument at Index ("" when missing or empty).
std::string ArgText(const TVariantArgs& Args, size_t Index);
// The same text moved out of the list (the argument is left empty): for a large argument
// that the method reads once, so that it is not held twice while the method runs.
std::string TakeArgText(TVariantArgs& Args, size_t Index);
// The same text in place, for a large argument that the method only reads: it stays in
// the list (a value that is no text becomes its text there first).
const std::string& ArgTextRef(TVariantArgs& Args, size_t Index);
// Writes an output parameter back (the list grows when the call gave fewer).
void SetArgAt(TVariantArgs& Args, size_t Index, Variant Value);

// The text of a method result as a reply carries it: "True"/"False" for a Boolean, the
// value's text otherwise, empty for none.
std::string ResultToText(const Variant& Result);

// Whether Invoke finds a method of that name in the class's method tables (along the
// class chain).
bool IsScriptMethod(const TClassInfo& Class, const std::string& Name);

class TQnObjectDispatcher {
 public:
  TQnObjectDispatcher() = default;
  virtual ~TQnObjectDispatcher() = default;
  TQnObjectDispatcher(const TQnObjectDispatcher&) = delete;
  TQnObjectDispatcher& operator=(const TQnObjectDispatcher&) = delete;

  TObject* Target = nullptr;
  std::function<void(const std::string& Name, const Variant& Value)> OnSetProperty;
  std::function<void(const std::string& Name, const TVariantArgs& Args)> OnBeforeInvoke;
  std::function<void(const std::string& Name, const Variant& Result)> OnAfterInvoke;
  std::function<void(const std::string& Name, const Variant& Value)> OnGetProperty;

  virtual void NameError(const std::string& Name);
  virtual void InvokeError(const std::string& Name, const std::exception& E);
  virtual void SetPropertyError(const std::string& Name, const std::exception& E);
  virtual void GetPropertyError(const std::string& Name, const std::exception& E);
  virtual void GetProperty(const std::string& Name, Variant& Result);
  // The value is used up: a large text reaches the property without a copy.
  virtual void SetProperty(const std::string& Name, Variant Value);
  virtual bool IsPublishedProperty(const std::string& Name);
  virtual bool MethodExists(const std::string& Name);

  // Result starts as False; a target that is no TDialogsParentObject is not called.
  void Invoke(const std::string& Name, TVariantArgs& Args, Variant& Result);

 protected:
  TObject& NeedTarget() const;
};

}  // namespace korvel

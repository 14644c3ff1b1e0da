#include "objects/QnObjectDispatcherEx.h"

#include "common/Qn_ShortValues.h"

#include "objects/SystemParentObject.h"

namespace korvel {

namespace {

const Variant& EmptyValue() {
  static const Variant empty;
  return empty;
}

// The method of that name along the target's class chain and the class whose table
// holds it.
const TMethodInfo* FindMethodEntry(const TClassInfo& cls, const std::string& name, const TClassInfo*& owner) {
  for (const TClassInfo* c = &cls; c; c = c->Parent()) {
    for (const TMethodInfo& m : c->OwnMethods()) {
      if (m.Call && SameName(m.Name, name)) {
        owner = c;
        return &m;
      }
    }
  }
  owner = nullptr;
  return nullptr;
}

}  // namespace

const Variant& ArgAt(const TVariantArgs& Args, size_t Index) {
  return Index < Args.size() ? Args[Index] : EmptyValue();
}

std::string ArgText(const TVariantArgs& Args, size_t Index) {
  const Variant& v = ArgAt(Args, Index);
  return v.IsEmpty() || v.IsNull() ? std::string() : v.ToText();
}

std::string TakeArgText(TVariantArgs& Args, size_t Index) {
  return Index < Args.size() ? Args[Index].TakeText() : std::string();
}

const std::string& ArgTextRef(TVariantArgs& Args, size_t Index) {
  static const std::string empty;
  if (Index >= Args.size() || Args[Index].IsEmpty() || Args[Index].IsNull()) return empty;
  Variant& v = Args[Index];
  if (!v.IsText()) v = Variant(v.ToText());
  return v.TextRef();
}

void SetArgAt(TVariantArgs& Args, size_t Index, Variant Value) {
  if (Index >= Args.size()) Args.resize(Index + 1);
  Args[Index] = std::move(Value);
}

std::string ResultToText(const Variant& Result) {
  if (Result.IsEmpty() || Result.IsNull()) return {};
  if (Result.VarType() == varBoolean) return Result.ToBoolean() ? "True" : "False";
  return Result.ToText();
}

TObject& TQnObjectDispatcher::NeedTarget() const {
  if (!Target) throw EQnObjectDispatcher("Object not set!");
  return *Target;
}

bool IsScriptMethod(const TClassInfo& Class, const std::string& Name) {
  const TClassInfo* owner = nullptr;
  return FindMethodEntry(Class, Name, owner) != nullptr;
}

void TQnObjectDispatcher::NameError(const std::string& Name) {
  throw EQnObjectDispatcher("Error property/method name \"" + ValueForErrorText(Name) + "\" for object \"" +
                            NeedTarget().ClassName() + "\"");
}

void TQnObjectDispatcher::InvokeError(const std::string& Name, const std::exception& E) {
  throw EQnObjectDispatcher("Error Invoke method \"" + ValueForErrorText(Name) + "\" " + ExceptionClassName(E) + ": " +
                            E.what());
}

void TQnObjectDispatcher::SetPropertyError(const std::string& Name, const std::exception& E) {
  throw EQnObjectDispatcher("Error Set property \"" + ValueForErrorText(Name) + "\" " + ExceptionClassName(E) + ": " +
                            E.what());
}

void TQnObjectDispatcher::GetPropertyError(const std::string& Name, const std::exception& E) {
  throw EQnObjectDispatcher("Error Get property \"" + ValueForErrorText(Name) + "\" " + ExceptionClassName(E) + ": " +
                            E.what());
}

void TQnObjectDispatcher::GetProperty(const std::string& Name, Variant& Result) {
  TObject& target = NeedTarget();
  try {
    Result = GetPropValue(target, Name, true);
  } catch (const std::exception& e) {
    GetPropertyError(Name, e);
  } catch (...) {
    GetPropertyError(Name, Exception("Unknown exception"));
  }
  if (OnGetProperty) OnGetProperty(Name, Result);
}

void TQnObjectDispatcher::SetProperty(const std::string& Name, Variant Value) {
  TObject& target = NeedTarget();
  if (OnSetProperty) OnSetProperty(Name, Value);
  try {
    SetPropValue(target, Name, std::move(Value));
  } catch (const std::exception& e) {
    SetPropertyError(Name, e);
  } catch (...) {
    SetPropertyError(Name, Exception("Unknown exception"));
  }
}

bool TQnObjectDispatcher::IsPublishedProperty(const std::string& Name) { return IsPublishedProp(NeedTarget(), Name); }

bool TQnObjectDispatcher::MethodExists(const std::string& Name) {
  return NeedTarget().ClassType().MethodExists(Name);
}

void TQnObjectDispatcher::Invoke(const std::string& Name, TVariantArgs& Args, Variant& Result) {
  Result = Variant(false);
  TObject& target = NeedTarget();
  if (OnBeforeInvoke) OnBeforeInvoke(Name, Args);
  try {
    try {
      // Only the script classes carry method tables: everything from the dialog layer on.
      if (target.InheritsFrom(TDialogsParentObject::StaticClassInfo())) {
        const TClassInfo* owner = nullptr;
        const TMethodInfo* method = FindMethodEntry(target.ClassType(), Name, owner);
        // The shared tables of the file and dialog layers start with an empty result,
        // also when a name passes through them unknown.
        if (!method || TSystemParentObject::StaticClassInfo().InheritsFrom(*owner)) Result = Variant();
        if (!method) throw EQnObjectDispatcher("Unknown method/property \"" + ValueForErrorText(Name) + "\"");
        Result = method->Call(target, Args);
      }
    } catch (const std::exception& e) {
      InvokeError(Name, e);
    } catch (...) {
      InvokeError(Name, Exception("Unknown exception"));
    }
  } catch (...) {
    if (OnAfterInvoke) OnAfterInvoke(Name, Result);
    throw;
  }
  if (OnAfterInvoke) OnAfterInvoke(Name, Result);
}

}  // namespace korvel

#include "objects/QnPluginObjectDispatcherEx.h"

#include <cstdio>

#include "common/Qn_Strings.h"
#include "objects/ParentObject.h"
#include "objects/U_LogFile.h"

namespace korvel {

namespace {

// A value of a script command as a trace record shows it; a long text below Debug only
// as its length, without a copy of it.
TTraceValue ToTraceValue(const Variant& v) {
  try {
    if (v.VarType() == varBoolean) return TTraceValue(v.ToBoolean());
    if (v.IsText()) return TTraceValue(ValueForLog(v.TextRef()));
    if (v.IsOrdinal()) return TTraceValue(static_cast<long long>(v.ToInt64()));
    if (v.VarType() == varSingle || v.VarType() == varDouble) return TTraceValue(v.ToDouble());
    return TTraceValue(ValueForLog(VariantToText(v)));
  } catch (const std::exception&) {
    return TTraceValue(std::string());
  }
}

// The target when it is an errors-level object and the log is active.
TErrorsParentObject* TracedTarget(TObject* target) {
  auto* object = dynamic_cast<TErrorsParentObject*>(target);
  return object && TTraceParentObject::IsTraceActive() ? object : nullptr;
}

}  // namespace

TQnPluginObjectDispatcher::TQnPluginObjectDispatcher() {
  // The start record's arguments are masked by the trace records themselves (the table
  // of script methods); the result of a call that reads a secret is masked here, where
  // the arguments that say so are known.
  OnBeforeInvoke = [this](const std::string& Name, const TVariantArgs& Args) {
    TErrorsParentObject* t = TracedTarget(Target);
    TTraceValues values;
    std::vector<std::string> texts;
    // A method the object does not know may be anything a page calls (a PIN change with
    // the old and the new PIN): its name and argument count only, never its values.
    if (t && !IsScriptMethod(Target->ClassType(), Name)) {
      FSecretResults.push_back(true);
      t->ObjectTraceStartExecEx(t, Name, {"ArgCount"}, {TTraceValue(static_cast<long long>(Args.size()))});
      return;
    }
    if (t)
      for (const Variant& a : Args) {
        values.push_back(ToTraceValue(a));
        // Only the first argument can name a secret parameter: no copy of the others.
        if (texts.empty()) texts.push_back(values.back().Text().substr(0, 256));
      }
    FSecretResults.push_back(t && IsSecretResult(Name, texts));
    if (t) t->ObjectTraceStartExecEx(t, Name, {}, values);
  };
  OnAfterInvoke = [this](const std::string& Name, const Variant& Result) {
    bool secret = false;
    if (!FSecretResults.empty()) {
      secret = FSecretResults.back();
      FSecretResults.pop_back();
    }
    if (TErrorsParentObject* t = TracedTarget(Target)) {
      if (Result.IsEmpty() || Result.IsNull())
        t->ObjectTraceEndExec(t, Name);
      else if (secret)
        t->ObjectTraceEndExecResult(t, Name, TTraceValue(cMaskedSecret));
      else
        t->ObjectTraceEndExecResult(t, Name, ToTraceValue(Result));
    }
  };
  OnSetProperty = [this](const std::string& Name, const Variant& Value) {
    if (TErrorsParentObject* t = TracedTarget(Target)) t->ObjectTraceSetProperty(t, Name, ToTraceValue(Value));
  };
  OnGetProperty = [this](const std::string& Name, const Variant& Value) {
    if (TErrorsParentObject* t = TracedTarget(Target)) t->ObjectTraceGetProperty(t, Name, ToTraceValue(Value));
  };
}

void TQnPluginObjectDispatcher::NameError(const std::string& Name) {
  if (auto* t = dynamic_cast<TErrorsParentObject*>(Target); t && TTraceParentObject::IsTraceActive()) {
    t->TraceErrorEx(
        "Not found property/method with name \"" + ValueForErrorText(Name) + "\" for object \"" + t->ClassName() + "\"",
        {}, {});
    return;
  }
  TQnObjectDispatcher::NameError(Name);
}

void TQnPluginObjectDispatcher::InvokeError(const std::string& Name, const std::exception& E) {
  if (auto* t = dynamic_cast<TErrorsParentObject*>(Target)) return t->HandleException(Name, "Invoke", E);
  TQnObjectDispatcher::InvokeError(Name, E);
}

void TQnPluginObjectDispatcher::SetPropertyError(const std::string& Name, const std::exception& E) {
  if (auto* t = dynamic_cast<TErrorsParentObject*>(Target)) return t->HandleException(Name, "SetProperty", E);
  TQnObjectDispatcher::SetPropertyError(Name, E);
}

void TQnPluginObjectDispatcher::GetPropertyError(const std::string& Name, const std::exception& E) {
  if (auto* t = dynamic_cast<TErrorsParentObject*>(Target)) return t->HandleException(Name, "GetProperty", E);
  TQnObjectDispatcher::GetPropertyError(Name, E);
}

bool TQnPluginObjectDispatcher::MethodExists(const std::string& Name) {
  const bool exists = TQnObjectDispatcher::MethodExists(Name);
  if (!exists && CheckNames && !IsPublishedProperty(Name)) NameError(Name);
  return exists;
}

}  // namespace korvel

#include "objects/VisualParentObject.h"

#include <optional>

#include <mutex>

#include "objects/QnObjectDispatcherEx.h"
#include "objects/U_ThemedDialogs.h"
#include "objects/U_UserWaits.h"
#include "objects/U_WaitForm.h"

namespace korvel {

namespace {

std::string GlobalLanguageID() {
  TLocalizator* global = GlobalLocalizator();
  return global ? global->GetLanguageID() : std::string("DEFAULT");
}

}  // namespace

// ---- TLocalizeParentObject -------------------------------------------------------------

const TClassInfo& TLocalizeParentObject::StaticClassInfo() {
  static const TClassInfo info(
      "TLocalizeParentObject", &TLoaderParserObject::StaticClassInfo(),
      {Property("LocalLocalizeData", TypeInfoAnsiString, nullptr, &TLocalizeParentObject::SetLocalLocalizeData)},
      {{"SetLocalResourceValue",
        [](TObject& o, TVariantArgs& args) {
          static_cast<TLocalizeParentObject&>(o).SetLocalResourceValue(ArgText(args, 0), ArgText(args, 1));
          return Variant();
        }},
       {"SetLocalResourceValueByLanguage",
        [](TObject& o, TVariantArgs& args) {
          static_cast<TLocalizeParentObject&>(o).SetLocalResourceValueByLanguage(ArgText(args, 0), ArgText(args, 1),
                                                                                 ArgText(args, 2));
          return Variant();
        }},
       {"GetLocalResource", [](TObject& o, TVariantArgs& args) {
          return Variant(static_cast<TLocalizeParentObject&>(o).GetLocalResource(ArgText(args, 0), ArgText(args, 1)));
        }}});
  return info;
}

TLocalizeParentObject::TLocalizeParentObject(TComponent* AOwner) : TLoaderParserObject(AOwner) {}

TLocalizeParentObject::~TLocalizeParentObject() = default;

TLocalizator* TLocalizeParentObject::NeedLocalLocalizator() {
  Lock();
  if (!FLocalLocalizator) FLocalLocalizator = new TLocalizator(this);
  TLocalizator* local = FLocalLocalizator;
  Unlock();
  return local;
}

std::string TLocalizeParentObject::GetLocalResourceFmt(const std::string& LocalID,
                                                       const std::vector<std::string>& ArgNames,
                                                       const std::vector<Variant>& ArgValues,
                                                       const std::string& DefLocalID) {
  if (TLocalizator* local = FLocalLocalizator) {
    // The own texts follow the program's language.
    local->SetLanguageID(GlobalLanguageID());
    return local->GetLocalResourceFmt(LocalID, ArgNames, ArgValues, DefLocalID);
  }
  if (auto* owner = dynamic_cast<TLocalizeParentObject*>(ParentObject()); owner && owner->LocalLocalizator())
    return owner->GetLocalResourceFmt(LocalID, ArgNames, ArgValues, DefLocalID);
  TLocalizator* global = GlobalLocalizator();
  return global ? global->GetLocalResourceFmt(LocalID, ArgNames, ArgValues, DefLocalID) : std::string();
}

std::string TLocalizeParentObject::GetLocalResource(const std::string& LocalID, const std::string& DefLocalID) {
  return GetLocalResourceFmt(LocalID, {}, {}, DefLocalID);
}

bool TLocalizeParentObject::LocalResourceExists(const std::string& LocalID) {
  if (TLocalizator* local = FLocalLocalizator) {
    local->SetLanguageID(GlobalLanguageID());
    return local->ResourceExists(LocalID);
  }
  if (auto* owner = dynamic_cast<TLocalizeParentObject*>(ParentObject()); owner && owner->LocalLocalizator())
    return owner->LocalResourceExists(LocalID);
  TLocalizator* global = GlobalLocalizator();
  return global && global->ResourceExists(LocalID);
}

void TLocalizeParentObject::SetLocalResourceValue(const std::string& LocalID, const std::string& Value) {
  SetLocalResourceValueByLanguage(GlobalLanguageID(), LocalID, Value);
}

void TLocalizeParentObject::SetLocalResourceValueByLanguage(const std::string& Language, const std::string& LocalID,
                                                            const std::string& Value) {
  TLocalizator* local = NeedLocalLocalizator();
  local->SetResourceValue(local->FindOrAddLanguage(Language), LocalID, Value);
}

void TLocalizeParentObject::SetLocalLocalizeData(const std::string& Value) {
  LoadConfigOf(*NeedLocalLocalizator(), Value);
}

void TLocalizeParentObject::SetLocalizedError(const std::string& LocalID, const std::vector<std::string>& ArgNames,
                                              const std::vector<Variant>& ArgValues) {
  DoError(ArgValues.empty() ? GetLocalResource(LocalID) : GetLocalResourceFmt(LocalID, ArgNames, ArgValues));
}

void TLocalizeParentObject::RaiseLocalizedError(const std::string& LocalID) {
  const std::string text = GetLocalResource(LocalID);
  RaiseError(text);
  throw EZivadPluginException(text);
}

void TLocalizeParentObject::RaiseLocalizedErrorFmt(const std::string& LocalID,
                                                   const std::vector<std::string>& ArgNames,
                                                   const std::vector<Variant>& ArgValues) {
  const std::string text = GetLocalResourceFmt(LocalID, ArgNames, ArgValues);
  RaiseError(text);
  throw EZivadPluginException(text);
}

// ---- TDialogsParentObject --------------------------------------------------------------

std::string DialogConfigSourceName(TDialogConfigSource Source) {
  switch (Source) {
    case dcsLocal:
      return "LOCAL";
    case dcsParent:
      return "PARENT";
    case dcsGlobal:
      return "GLOBAL";
    default:
      return "NONE";
  }
}

const TClassInfo& TDialogsParentObject::StaticClassInfo() {
  static const TClassInfo info("TDialogsParentObject", &TLocalizeParentObject::StaticClassInfo(),
                               {Property("LocalDialogConfig", TypeInfoAnsiString,
                                         &TDialogsParentObject::GetLocalDialogConfigText,
                                         &TDialogsParentObject::SetLocalDialogConfig)});
  return info;
}

TDialogsParentObject::TDialogsParentObject(TComponent* AOwner) : TLocalizeParentObject(AOwner) {}

TDialogsParentObject::~TDialogsParentObject() {
  if (FWaitFormShown) HideWaitForm(true);
  // The own configuration is owned as a component and goes with the object.
}

TDialogsConfigurator* TDialogsParentObject::GetLocalDialogConfig() {
  TDialogsConfigurator* config = FLocalDialogConfig;
  TDialogConfigSource source = dcsLocal;
  if (!config) {
    if (auto* owner = dynamic_cast<TDialogsParentObject*>(ParentObject())) {
      config = owner->GetLocalDialogConfig();
      source = dcsParent;
    } else {
      config = &GlobalDialogsConfigurator();
      source = dcsGlobal;
    }
  }
  if (FLastConfigSource.exchange(source) != source)
    ObjectTraceMessage(this, "TDialogsParentObject.GetLocalDialogConfig: using " + DialogConfigSourceName(source));
  return config;
}

std::string TDialogsParentObject::GetLocalDialogConfigText() const {
  return FLocalDialogConfig ? FLocalDialogConfig->GetLoadedText() : std::string();
}

bool TDialogsParentObject::TextPropertyReplyLength(const TPropInfo& Prop, uint64_t& Length) const {
  if (OwnPropertyName(StaticClassInfo(), Prop) == "LocalDialogConfig") {
    Length = FLocalDialogConfig ? FLocalDialogConfig->LoadedTextReplyLength() : 0;
    return true;
  }
  return TLocalizeParentObject::TextPropertyReplyLength(Prop, Length);
}

void TDialogsParentObject::SetLocalDialogConfig(const std::string& Value) {
  ObjectTraceMessageEx(this, "SetLocalDialogConfig", {"Value"}, {Value});
  Lock();
  if (!FLocalDialogConfig) FLocalDialogConfig = new TDialogsConfigurator(this);
  TDialogsConfigurator* config = FLocalDialogConfig;
  Unlock();
  LoadConfigOf(*config, Value);
}

void TDialogsParentObject::ShowErrorMessage(const std::string& Text) {
  // A failing command of a page holds its request while the box is open: on a place of
  // its own, or, when every place is taken, it answers busy at once.
  std::optional<TUserWaitSlot> slot;
  if (DialogWouldWait()) {
    slot.emplace();
    if (!slot->Held()) throw EObjectBusy("Object is busy");
  }
  ObjectTraceStartExecEx(this, "ShowErrorMessage", {"sMsg"}, {Text});
  TLocalizator* global = GlobalLocalizator();
  const std::string caption = global ? global->GetLocalResource("MAIN_ERR_ERRORDIALOGCAPTION") : std::string();
  if (DialogBackend())
    ShowThemedMsgBox(caption, Text, "", "");
  else
    ShowErrorMessageBox(caption, Text);
  ObjectTraceEndExec(this, "ShowErrorMessage");
}

void TDialogsParentObject::ShowWaitForm(const std::string& ActionName) {
  TfmWait* form = GetWaitForm();
  if (!form) return;
  ObjectTraceStartExecEx(this, "ShowWaitForm", {"ActionName"}, {ActionName});
  FWaitFormShown = true;
  form->ShowWithCaption(ActionName.empty()
                            ? std::string()
                            : GetLocalResourceFmt("MAIN_MSG_WaitFormAction", {"ActionName"}, {Variant(ActionName)}));
  ObjectTraceEndExec(this, "ShowWaitForm");
}

void TDialogsParentObject::HideWaitForm(bool NoDelay) {
  TfmWait* form = GetWaitForm();
  if (!form) return;
  ObjectTraceStartExec(this, "HideWaitForm");
  FWaitFormShown = false;
  form->Hide(NoDelay);
  ObjectTraceEndExec(this, "HideWaitForm");
}

bool TDialogsParentObject::ShowYesNoMessageEx(const std::string& DlgCaption, const std::string& DlgMsg,
                                              const std::string& YesCaption, const std::string& NoCaption) {
  ObjectTraceStartExecEx(this, "ShowYesNoMessageEx", {"DlgCaption", "DlgMsg", "YesCaption", "NoCaption"},
                         {DlgCaption, DlgMsg, YesCaption, NoCaption});
  const bool result = ShowThemedMsgBox(DlgCaption, DlgMsg, YesCaption, NoCaption);
  ObjectTraceEndExecResult(this, "ShowYesNoMessageEx", TTraceValue(result));
  return result;
}

bool TDialogsParentObject::ShowYesNoMessage(const std::string& Caption, const std::string& Text) {
  return ShowYesNoMessageEx(Caption, Text, GetLocalResource("MAIN_MSG_ButtonYES"), GetLocalResource("MAIN_MSG_ButtonNo"));
}

bool TDialogsParentObject::AskQuestion(const std::string& Text) {
  return ShowYesNoMessage(GetLocalResource("MAIN_MSG_INFORMATION"), Text);
}

bool TDialogsParentObject::ShowInputBoxEx(const std::string& DlgCaption, const std::string& DlgMsg, std::string& Text,
                                          int32_t MaxLength, const std::string& YesCaption,
                                          const std::string& NoCaption) {
  ObjectTraceStartExecEx(this, "ShowInputBoxEx",
                         {"DlgCaption", "DlgMsg", "YesCaption", "NoCaption", "Text", "MaxLength"},
                         {DlgCaption, DlgMsg, YesCaption, NoCaption, Text, static_cast<long long>(MaxLength)});
  const bool result = ShowThemedInputBox(DlgCaption, DlgMsg, YesCaption, NoCaption, Text, MaxLength);
  ObjectTraceEndExecResult(this, "ShowInputBoxEx", TTraceValue(result));
  return result;
}

}  // namespace korvel

#include "objects/VisualParentObject.h"

#include <mutex>

#include "objects/QnObjectDispatcherEx.h"

namespace korvel {

namespace {

struct TThemedBox {
  std::mutex Lock;
  TThemedErrorBoxHandler Handler;
};

TThemedBox& ThemedBox() {
  static TThemedBox box;
  return box;
}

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

void TLocalizeParentObject::SetLocalLocalizeData(const std::string& Value) { NeedLocalLocalizator()->SetConfig(Value); }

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

void SetThemedErrorBoxHandler(TThemedErrorBoxHandler Handler) {
  std::lock_guard<std::mutex> guard(ThemedBox().Lock);
  ThemedBox().Handler = std::move(Handler);
}

const TClassInfo& TDialogsParentObject::StaticClassInfo() {
  static const TClassInfo info("TDialogsParentObject", &TLocalizeParentObject::StaticClassInfo());
  return info;
}

TDialogsParentObject::TDialogsParentObject(TComponent* AOwner) : TLocalizeParentObject(AOwner) {}

void TDialogsParentObject::ShowErrorMessage(const std::string& Text) {
  ObjectTraceStartExecEx(this, "ShowErrorMessage", {"sMsg"}, {Text});
  TLocalizator* global = GlobalLocalizator();
  const std::string caption = global ? global->GetLocalResource("MAIN_ERR_ERRORDIALOGCAPTION") : std::string();
  TThemedErrorBoxHandler handler;
  {
    std::lock_guard<std::mutex> guard(ThemedBox().Lock);
    handler = ThemedBox().Handler;
  }
  if (handler)
    handler(caption, Text);
  else
    ShowErrorMessageBox(caption, Text);
  ObjectTraceEndExec(this, "ShowErrorMessage");
}

}  // namespace korvel

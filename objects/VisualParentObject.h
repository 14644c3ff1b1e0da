#pragma once
// The localised and dialog layers of the script objects: TLocalizeParentObject looks texts
// up by ID, with optional texts of its own over the program's localisation, and raises or
// records localised errors; TDialogsParentObject speaks to the user through the themed
// dialogs and the wait form.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "objects/Localize.h"
#include "objects/DlgCfg.h"
#include "objects/LoaderParentObject.h"

namespace korvel {

class TLocalizeParentObject : public TLoaderParserObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TLocalizeParentObject(TComponent* AOwner);
  ~TLocalizeParentObject() override;

  virtual bool LocalResourceExists(const std::string& LocalID);
  // From the own texts (in the global language), else the owner's when it has texts of
  // its own, else the global localisation.
  virtual std::string GetLocalResourceFmt(const std::string& LocalID, const std::vector<std::string>& ArgNames,
                                          const std::vector<Variant>& ArgValues, const std::string& DefLocalID = {});
  [[noreturn]] virtual void RaiseLocalizedError(const std::string& LocalID);
  [[noreturn]] virtual void RaiseLocalizedErrorFmt(const std::string& LocalID,
                                                   const std::vector<std::string>& ArgNames,
                                                   const std::vector<Variant>& ArgValues);
  virtual std::string GetLocalResource(const std::string& LocalID, const std::string& DefLocalID = {});

  void SetLocalResourceValue(const std::string& LocalID, const std::string& Value);
  void SetLocalResourceValueByLanguage(const std::string& Language, const std::string& LocalID,
                                       const std::string& Value);
  // Texts of the object's own as XML text, a file name or a URL.
  void SetLocalLocalizeData(const std::string& Value);
  void SetLocalizedError(const std::string& LocalID, const std::vector<std::string>& ArgNames,
                         const std::vector<Variant>& ArgValues);

  TLocalizator* LocalLocalizator() const { return FLocalLocalizator; }

 private:
  TLocalizator* NeedLocalLocalizator();
  TLocalizator* FLocalLocalizator = nullptr;  // owned as a component
};

// Where an object's dialog configuration comes from.
enum TDialogConfigSource { dcsNone, dcsLocal, dcsParent, dcsGlobal };
// "NONE", "LOCAL", "PARENT", "GLOBAL".
std::string DialogConfigSourceName(TDialogConfigSource Source);

// The dialog layer: the object's dialog look (its own, its owner's or the global one), its
// errors in the themed error box, the wait form, and yes/no questions and input through
// the themed dialogs. Every dialog runs on the main thread; the calling thread waits.
class TDialogsParentObject : public TLocalizeParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TDialogsParentObject(TComponent* AOwner);
  // Hides the wait form at once when this object showed it.
  ~TDialogsParentObject() override;

  // The object's own configuration, else its owner's (when the owner is dialog-capable),
  // else the global one; each change of the source is traced once.
  TDialogsConfigurator* GetLocalDialogConfig();
  // The XML text of the root node last parsed by the own configuration; empty without one.
  std::string GetLocalDialogConfigText() const;
  // The own configuration as XML text, a file name or a URL.
  void SetLocalDialogConfig(const std::string& Value);
  TDialogConfigSource LastConfigSource() const { return FLastConfigSource; }
  bool WaitFormShown() const { return FWaitFormShown; }

  // The themed error box captioned with MAIN_ERR_ERRORDIALOGCAPTION; the plain error box
  // while no dialog back end is installed (no GUI).
  void ShowErrorMessage(const std::string& Text) override;
  // The wait form captioned with the object's text MAIN_MSG_WaitFormAction (ActionName).
  void ShowWaitForm(const std::string& ActionName);
  void HideWaitForm(bool NoDelay);
  // A themed question; True when the user confirmed.
  bool ShowYesNoMessageEx(const std::string& DlgCaption, const std::string& DlgMsg, const std::string& YesCaption,
                          const std::string& NoCaption);
  bool ShowYesNoMessage(const std::string& Caption, const std::string& Text);
  // The question every confirmation of the object is asked with (caption MAIN_MSG_INFORMATION).
  bool AskQuestion(const std::string& Text);
  // A themed input box; True and the entered Text when the user confirmed.
  bool ShowInputBoxEx(const std::string& DlgCaption, const std::string& DlgMsg, std::string& Text,
                      int32_t MaxLength, const std::string& YesCaption, const std::string& NoCaption);

 protected:
  // Inherited, and LocalDialogConfig by its own configuration's text.
  bool TextPropertyReplyLength(const TPropInfo& Prop, uint64_t& Length) const override;

 private:
  std::atomic<bool> FWaitFormShown{false};
  TDialogsConfigurator* FLocalDialogConfig = nullptr;  // owned as a component
  std::atomic<TDialogConfigSource> FLastConfigSource{dcsNone};
};

}  // namespace korvel

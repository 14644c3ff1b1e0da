#pragma once
// The localised and dialog layers of the script objects: TLocalizeParentObject looks texts
// up by ID, with optional texts of its own over the program's localisation;
// TDialogsParentObject shows its errors through the themed error box.
#include <memory>
#include <string>
#include <vector>

#include "objects/Localize.h"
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

// Shows an error in the themed box (caption and text); installed by the dialog layer.
using TThemedErrorBoxHandler = std::function<void(const std::string& Caption, const std::string& Text)>;
void SetThemedErrorBoxHandler(TThemedErrorBoxHandler Handler);

class TDialogsParentObject : public TLocalizeParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TDialogsParentObject(TComponent* AOwner);

  // The themed error box captioned with MAIN_ERR_ERRORDIALOGCAPTION; the plain error box
  // while no themed box is installed.
  void ShowErrorMessage(const std::string& Text) override;
};

}  // namespace korvel

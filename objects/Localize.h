#pragma once
// The localisation texts: every user text is looked up by ID in a TLocalizator, loaded from
// the program's resource LOCRES (or any XML text, file or URL of the same format). One
// process-wide instance serves every part of the program.
#include <memory>
#include <string>
#include <vector>

#include "common/Qn_List.h"
#include "objects/LoaderParentObject.h"

namespace korvel {

// The texts of one language: its name (the element name in LANGS, any case), its
// reference letter (the attribute that carries its texts) and ID -> text (exact case).
class TLanguageValues {
 public:
  std::string Name;
  std::string Ref;
  TQnParamsList Values;
};

class TLocalizator : public TLoaderParserObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("AXLocalizator")

 public:
  explicit TLocalizator(TComponent* AOwner);
  ~TLocalizator() override;

  // The text of LocalID, else of DefLocalID, from the current language, then DEFAULT,
  // then the global localizator; empty when none knows it.
  std::string GetLocalResource(const std::string& LocalID, const std::string& DefLocalID = {});
  // GetLocalResource, then the placeholders: "%Name%" by ArgNames, in one pass (a value is
  // never read as a placeholder), else positional Format when ArgValues are given.
  std::string GetLocalResourceFmt(const std::string& LocalID, const std::vector<std::string>& ArgNames,
                                  const std::vector<Variant>& ArgValues, const std::string& DefLocalID = {});
  bool ResourceExists(const std::string& LocalID);
  void SetLanguageID(const std::string& Name);
  std::string GetLanguageID();
  // Its length in a command's reply (JSON-escaped), without a copy of it.
  uint64_t LanguageIDReplyLength();
  TLanguageValues* FindOrAddLanguage(const std::string& Name);
  void SetResourceValue(TLanguageValues* Language, const std::string& LocalID, const std::string& Value);
  std::string GetAllResourcesText();
  // Once per object: the resource LOCRES, then the DEFAULT language.
  void LoadDefaultResource();
  void ParseDocument(const TDOMNode& Root) override;

  TLanguageValues* DefaultLanguage() const { return FDefaultLanguage.get(); }
  TLanguageValues* CurrentLanguage();

 private:
  void ReadElement(const TDOMNode& Element, const std::string& Path, TLanguageValues* List,
                   const std::vector<std::string>& Refs);

  std::unique_ptr<TLanguageValues> FDefaultLanguage;
  TLanguageValues* FCurrentLanguage = nullptr;
  std::vector<std::unique_ptr<TLanguageValues>> FLanguages;
  bool FDefaultResourceLoaded = false;
};

// The name of the localisation resource under resources/.
inline constexpr const char* kLocResName = "LOCRES.xml";

// The process-wide localizator; made on first use, nothing after the unit stopped.
TLocalizator* GlobalLocalizator();
// Loads the resource into the global localizator once per process.
void LoadGlobalLocalizator();
// Unit start and end (end frees the global localizator).
void StartLocalizeUnit();
void StopLocalizeUnit();

}  // namespace korvel

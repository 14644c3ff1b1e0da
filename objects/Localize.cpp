/*
 * Keeps the localised texts of each language and looks them up by ID. ParseDocument reads LANGS to
 * learn each language's name and the attribute holding its texts, then walks LLR and stores each
 * element's attribute value under an ID built from the element names joined by '_'.
 * GetLocalResource searches the current language, then DEFAULT, then the process-wide instance,
 * and GetLocalResourceFmt fills placeholders in what it finds. FCurrentLanguage and FLanguages are
 * guarded by the object's Lock/Unlock. The process-wide instance sits in a function-local static
 * with its own mutex; it is made on demand and released by StopLocalizeUnit.
 */
#include "objects/Localize.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/Qn_JSONUtils.h"
#include "common/Qn_Strings.h"
#include "platform/Resources.h"

namespace korvel {

namespace {

const char kCRLF[] = "\r\n";
// IDs are stored without this prefix, and both the parse and every lookup pass through DropPrefix,
// so a caller may give an ID with or without it.
const std::string kIDPrefix = "M_ZODARUZADA_";

std::string DropPrefix(const std::string& id) {
  // An ID shorter than the prefix compares unequal and comes back unchanged. For example
  // 'M_ZODARUZADA_OK' gives 'OK'.
  return id.compare(0, kIDPrefix.size(), kIDPrefix) == 0 ? id.substr(kIDPrefix.size()) : id;
}

std::string TrimUnderscores(const std::string& name) {
  const size_t b = name.find_first_not_of('_');
  // An empty name or a name of only underscores trims to an empty string.
  if (b == std::string::npos) return {};
  const size_t e = name.find_last_not_of('_');
  // For example '__OK_' gives b=2 and e=3, so substr(2, 2) is 'OK'.
  return name.substr(b, e - b + 1);
}

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Every placeholder of Placeholders in text, found without regard to (ASCII) case, replaced
// by its value in one pass: what a value brings is never read as a placeholder again.
std::string ReplacePlaceholders(const std::string& text, const std::vector<std::string>& Placeholders,
                                const std::vector<std::string>& Values) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // found starts at the 'none' value Placeholders.size(). The loop stops at the first
    // placeholder that matches, so when two match at i the earlier one in the list wins.
    size_t found = Placeholders.size();
    for (size_t p = 0; p < Placeholders.size() && found == Placeholders.size(); ++p) {
      const std::string& what = Placeholders[p];
      // An empty placeholder never matches; if it did, i would advance by zero and the scan would
      // never end.
      bool match = !what.empty() && i + what.size() <= text.size();
      for (size_t k = 0; match && k < what.size(); ++k) match = Lower(text[i + k]) == Lower(what[k]);
      if (match) found = p;
    }
    // For example, 'Hi %name%!' with placeholder '%NAME%' and value '%x%' matches at i=3, emits
    // '%x%' and jumps to i=9, so the '%' in the value is never scanned.
    if (found < Placeholders.size()) {
      out += Values[found];
      i += Placeholders[found].size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool InRefs(const std::vector<std::string>& refs, const std::string& value) {
  // Refs are compared with SameName, the same comparison used for language names.
  return std::any_of(refs.begin(), refs.end(), [&](const std::string& r) { return SameName(r, value); });
}

// Process-wide state. Finished blocks creation after StopLocalizeUnit, and Loaded makes
// LoadGlobalLocalizator load only once until the next stop.
struct TLocalizeGlobals {
  std::mutex Lock;
  std::unique_ptr<TLocalizator> Localizator;
  bool Finished = false;
  bool Loaded = false;
};

TLocalizeGlobals& Globals() {
  static TLocalizeGlobals g;
  return g;
}

}  // namespace

const TClassInfo& TLocalizator::StaticClassInfo() {
  static const TClassInfo info("TLocalizator", &TLoaderParserObject::StaticClassInfo());
  return info;
}

// FDefaultLanguage exists from construction on, so lookups dereference it without a null check.
// Its texts come from the attribute 'Def' unless a document's LANGS sets another REF for DEFAULT.
TLocalizator::TLocalizator(TComponent* AOwner)
    : TLoaderParserObject(AOwner), FDefaultLanguage(std::make_unique<TLanguageValues>()) {
  FDefaultLanguage->Name = "DEFAULT";
  FDefaultLanguage->Ref = "Def";
  RootPath = "//AXLRES";
}

TLocalizator::~TLocalizator() {
  // FCurrentLanguage is cleared before FLanguages frees the languages it may point to.
  Lock();
  FCurrentLanguage = nullptr;
  FLanguages.clear();
  Unlock();
}

TLanguageValues* TLocalizator::CurrentLanguage() {
  Lock();
  // Only the pointer read is locked. The returned language stays owned by this object.
  TLanguageValues* current = FCurrentLanguage;
  Unlock();
  return current;
}

TLanguageValues* TLocalizator::FindOrAddLanguage(const std::string& Name) {
  Lock();
  TLanguageValues* found = nullptr;
  // Checks the current language first, then DEFAULT, then the list, each with SameName. A name
  // that matches none of them is appended as a new empty language with no Ref.
  if (FCurrentLanguage && SameName(FCurrentLanguage->Name, Name)) {
    found = FCurrentLanguage;
  } else if (SameName(FDefaultLanguage->Name, Name)) {
    found = FDefaultLanguage.get();
  } else {
    for (auto& l : FLanguages) {
      if (SameName(l->Name, Name)) {
        found = l.get();
        break;
      }
    }
  }
  if (!found) {
    // Languages are held through unique_ptr, so the pointers handed out stay valid when the vector
    // grows.
    FLanguages.push_back(std::make_unique<TLanguageValues>());
    found = FLanguages.back().get();
    found->Name = Name;
  }
  Unlock();
  return found;
}

void TLocalizator::SetResourceValue(TLanguageValues* Language, const std::string& LocalID, const std::string& Value) {
  if (!Language) return;
  Language->Values.AddOrSetValue(LocalID, Value);
  // An odd count of '%' means some placeholder has no pair. For example 'Done 50%' has one '%' and
  // is reported, yet the text is still stored.
  if (IsTraceActive() && std::count(Value.begin(), Value.end(), '%') % 2 != 0)
    TraceErrorEx("LocRes in old format?", {"LocResID", "Value"}, {LocalID, Value});
}

void TLocalizator::ReadElement(const TDOMNode& Element, const std::string& Path, TLanguageValues* List,
                               const std::vector<std::string>& Refs) {
  // ReadElement starts from the list's own attribute, and a value that equals any language's Ref
  // redirects to that attribute. With refs Def, E, R and <X Def="Hi" E="Def" R="E"/>, list R reads
  // R -> 'E', then E -> 'Def', then Def -> 'Hi', and stores 'Hi'. A text equal to some Ref can
  // therefore never be stored as a text.
  std::string ref = List->Ref;
  std::vector<std::string> visited;
  for (;;) {
    visited.push_back(ref);
    const std::string value = XMLHexUnescape(Element.node().attribute(ref.c_str()).value());
    // A missing or empty attribute stores nothing, so a later lookup falls back to DEFAULT.
    if (value.empty()) return;
    if (InRefs(Refs, value)) {
      // A reference to another language's text on the same element; a chain that comes
      // back to a letter already read has no text.
      if (InRefs(visited, value)) return;
      ref = value;
      continue;
    }
    // The walk path is stored without the ID prefix, the same way lookups strip it.
    SetResourceValue(List, DropPrefix(Path), value);
    return;
  }
}

void TLocalizator::ParseDocument(const TDOMNode& Root) {
  // The lock is held for the whole parse. The catch below releases it before rethrowing, so a
  // failed parse does not leave it held.
  Lock();
  try {
    const pugi::xml_node root = Root.node();
    int count = 0;
    TLanguageValues* last = nullptr;
    for (pugi::xml_node lang : root.child("LANGS").children()) {
      if (lang.type() != pugi::node_element) continue;
      const std::string name = lang.name();
      const std::string ref = lang.attribute("REF").value();
      // A LANGS child without a name or without REF is skipped and not counted.
      if (name.empty() || ref.empty()) continue;
      last = FindOrAddLanguage(name);
      // The document's REF replaces any earlier Ref. This includes DEFAULT's Ref when the
      // element's name matches 'DEFAULT'.
      last->Ref = ref;
      ++count;
    }
    // refs holds the attribute of every known language, including languages added by earlier
    // documents. ReadElement uses it to tell a redirect from a text.
    std::vector<std::string> refs{FDefaultLanguage->Ref};
    for (auto& l : FLanguages) refs.push_back(l->Ref);
    std::vector<TLanguageValues*> lists;
    // With exactly one language in LANGS, only that language is filled. Otherwise DEFAULT and
    // every known language read each element. For example, LANGS holding only <EN REF="E"/> fills
    // EN alone, and DEFAULT keeps what it had.
    if (count == 1) {
      lists.push_back(last);
    } else {
      lists.push_back(FDefaultLanguage.get());
      for (auto& l : FLanguages) lists.push_back(l.get());
    }
    // Depth-first walk of LLR; every element is read, group elements simply carry no texts.
    struct TWalker {
      TLocalizator* Self;
      const std::vector<TLanguageValues*>& Lists;
      const std::vector<std::string>& Refs;
      void Walk(const pugi::xml_node& node, const std::string& path) {
        for (pugi::xml_node child : node.children()) {
          if (child.type() != pugi::node_element) continue;
          const std::string name = TrimUnderscores(child.name());
          // For example, LLR > _MAIN_ > TITLE gives the IDs 'MAIN' and then 'MAIN_TITLE'.
          const std::string childPath = path.empty() ? name : path + "_" + name;
          for (TLanguageValues* list : Lists) Self->ReadElement(TDOMNode(child), childPath, list, Refs);
          // The recursion is as deep as the XML nesting under LLR.
          Walk(child, childPath);
        }
      }
    } walker{this, lists, refs};
    // A document without LLR only registers languages.
    if (pugi::xml_node llr = root.child("LLR")) walker.Walk(llr, "");
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
}

std::string TLocalizator::GetLocalResource(const std::string& LocalID, const std::string& DefLocalID) {
  const std::string id = DropPrefix(LocalID);
  const std::string defID = DropPrefix(DefLocalID);
  std::string result;
  std::string languageID = "DEFAULT";
  Lock();
  // Without a current language nothing is searched here, and the lookup goes straight to DEFAULT
  // with languageID 'DEFAULT'.
  if (FCurrentLanguage) {
    languageID = FCurrentLanguage->Name;
    result = FCurrentLanguage->Values.GetValue(id);
    // An empty stored text counts as missing, so DefLocalID is tried whenever the ID's text is
    // empty.
    if (result.empty() && !defID.empty()) result = FCurrentLanguage->Values.GetValue(defID);
  }
  Unlock();
  bool useDefaultValues = false;
  if (result.empty()) {
    useDefaultValues = true;
    // DEFAULT is tried with the same ID, then DefLocalID. UseDefaultValues is set for the trace
    // even when DEFAULT has nothing.
    result = FDefaultLanguage->Values.GetValue(id);
    if (result.empty() && !defID.empty()) result = FDefaultLanguage->Values.GetValue(defID);
  }
  if (!result.empty()) {
    // Every shown text passes here: the trace's name and value lists are built only for a
    // trace that is written.
    if (IsTraceActive())
      ObjectTraceMessageEx(this, "GetLocalResource",
                           {"LanguageID", "LocalID", "DefLocalID", "UseDefaultValues", "Result"},
                           {languageID, id, defID, useDefaultValues, result});
    return result;
  }
  TLocalizator* global = GlobalLocalizator();
  // Only other instances ask the global one, so a lookup in the global instance never calls
  // itself.
  if (global && global != this) result = global->GetLocalResource(id, defID);
  // The failure trace carries the full text of every language, from GetAllResourcesText.
  if (result.empty() && IsTraceActive()) {
    TraceErrorEx("Not found local resource", {"LanguageID", "LocalID", "DefLocalID", "AllResources"},
                 {languageID, id, defID, GetAllResourcesText()});
  }
  return result;
}

std::string TLocalizator::GetLocalResourceFmt(const std::string& LocalID, const std::vector<std::string>& ArgNames,
                                              const std::vector<Variant>& ArgValues, const std::string& DefLocalID) {
  std::string text = GetLocalResource(LocalID, DefLocalID);
  // Named substitution is chosen only when names and values pair up one to one and at least one
  // '%Name%' occurs with exact case. The replacement itself matches ignoring case.
  const bool named = !ArgNames.empty() && ArgNames.size() == ArgValues.size() &&
                     std::any_of(ArgNames.begin(), ArgNames.end(), [&](const std::string& n) {
                       return text.find("%" + n + "%") != std::string::npos;
                     });
  if (named) {
    std::vector<std::string> placeholders, values;
    for (size_t i = 0; i < ArgNames.size(); ++i) {
      const std::string placeholder = "%" + ArgNames[i] + "%";
      // Names absent from the text are left out, so their values are never converted.
      if (text.find(placeholder) == std::string::npos) continue;
      std::string value;
      try {
        // A value that fails to convert becomes an empty text instead of failing the call.
        value = VariantToText(ArgValues[i]);
      } catch (const std::exception&) {
      }
      placeholders.push_back(placeholder);
      values.push_back(std::move(value));
    }
    text = ReplacePlaceholders(text, placeholders, values);
  } else if (!ArgValues.empty() && text.find('%') != std::string::npos) {
    try {
      // The positional path runs only when there are values and a '%' in the text. For example,
      // 'Hi %s' with no named match is formatted with the first value.
      text = FormatText(text, ArgValues);
    } catch (const std::exception&) {
      // A placeholder that is no format specifier keeps the text as it is.
    }
  }
  return text;
}

// This does not consult the global instance or a default ID. It checks whether the ID is present,
// so a present ID counts even when its text is empty.
bool TLocalizator::ResourceExists(const std::string& LocalID) {
  const std::string id = DropPrefix(LocalID);
  TLanguageValues* current = CurrentLanguage();
  if (current && current->Values.IndexOfName(id) >= 0) return true;
  return FDefaultLanguage->Values.IndexOfName(id) >= 0;
}

void TLocalizator::SetLanguageID(const std::string& Name) {
  Lock();
  // Choosing the language that is already current returns early, without a trace.
  if (FCurrentLanguage && SameName(FCurrentLanguage->Name, Name)) {
    Unlock();
    return;
  }
  // An unknown name creates a new empty language, so later lookups fall back to DEFAULT until
  // texts for it are parsed.
  FCurrentLanguage = FindOrAddLanguage(Name);
  if (IsTraceActive()) {
    ObjectTraceMessageEx(this, "SetLanguageID", {"SetValue", "ResLanguageID", "Values"},
                         {Name, FCurrentLanguage->Name, FCurrentLanguage->Values.GetText("=", kCRLF)});
  }
  Unlock();
}

std::string TLocalizator::GetLanguageID() {
  TLanguageValues* current = CurrentLanguage();
  return current ? current->Name : std::string("DEFAULT");
}

uint64_t TLocalizator::LanguageIDReplyLength() {
  Lock();
  // Without a current language this returns the length of 'DEFAULT', matching what GetLanguageID
  // reports.
  const uint64_t length = JSONEscapedUtf8Length(FCurrentLanguage ? FCurrentLanguage->Name : std::string("DEFAULT"));
  Unlock();
  return length;
}

std::string TLocalizator::GetAllResourcesText() {
  std::string text;
  Lock();
  // Each language is written as its name followed by 'ID=text' lines, all CRLF separated. DEFAULT
  // comes last, under 'Default'.
  for (auto& l : FLanguages) text += l->Name + kCRLF + l->Values.GetText("=", kCRLF);
  Unlock();
  return text + kCRLF + "Default" + kCRLF + FDefaultLanguage->Values.GetText("=", kCRLF);
}

void TLocalizator::LoadDefaultResource() {
  Lock();
  // The flag is set under the lock before loading. A second call therefore returns without
  // loading, even when the first load threw.
  if (FDefaultResourceLoaded) {
    Unlock();
    return;
  }
  FDefaultResourceLoaded = true;
  Unlock();
  SetConfigString(platform::LoadResourceText(kLocResName));
  Lock();
  // DEFAULT becomes current after the load, replacing any language chosen before.
  FCurrentLanguage = FDefaultLanguage.get();
  Unlock();
}

TLocalizator* GlobalLocalizator() {
  auto& g = Globals();
  std::lock_guard<std::mutex> guard(g.Lock);
  // After StopLocalizeUnit no instance is made, and callers get null until StartLocalizeUnit runs.
  if (g.Finished) return nullptr;
  if (!g.Localizator) g.Localizator = std::make_unique<TLocalizator>(nullptr);
  return g.Localizator.get();
}

void LoadGlobalLocalizator() {
  TLocalizator* global = nullptr;
  {
    auto& g = Globals();
    std::lock_guard<std::mutex> guard(g.Lock);
    // Loaded is claimed under the mutex, and loading happens after the mutex is released, because
    // GlobalLocalizator locks the same std::mutex, which is not recursive.
    if (g.Loaded || g.Finished) return;
    g.Loaded = true;
  }
  global = GlobalLocalizator();
  if (global) global->LoadDefaultResource();
}

void StartLocalizeUnit() {
  {
    auto& g = Globals();
    std::lock_guard<std::mutex> guard(g.Lock);
    // Only Finished is cleared. StopLocalizeUnit already reset Loaded, so the next
    // LoadGlobalLocalizator loads again.
    g.Finished = false;
  }
  GlobalLocalizator();
}

void StopLocalizeUnit() {
  std::unique_ptr<TLocalizator> localizator;
  {
    auto& g = Globals();
    std::lock_guard<std::mutex> guard(g.Lock);
    g.Finished = true;
    g.Loaded = false;
    // The instance is moved out under the mutex and destroyed when localizator leaves scope, after
    // the guard is released, so its destructor never runs while the mutex is held.
    localizator = std::move(g.Localizator);
  }
}

}  // namespace korvel

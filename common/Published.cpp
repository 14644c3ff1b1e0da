/*
 * Implements the run-time class descriptions. It walks a class's parent chain to find properties
 * and methods, merges a chain's property lists, and converts enumeration and set values to and
 * from names. It also reads and writes properties through their getter and setter closures. The
 * raw accessors check only that a property is writable. GetPropValue and SetPropValue look a
 * property up by name and dispatch on its type kind; the setter first checks ranges and turns
 * texts into enumeration or set values. Every name comparison goes through SameName, so lookups
 * ignore ASCII letter case.
 */
#include "common/Published.h"

#include <cstdint>

#include "common/Qn_ShortValues.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

// Lets a write-only text property read as an empty text rather than as the integer 0.
bool IsTextKind(TTypeKind k) {
  return k == TTypeKind::tkSString || k == TTypeKind::tkAString || k == TTypeKind::tkWString ||
         k == TTypeKind::tkUString;
}

[[noreturn]] void RangeError() { throw ERangeError("Range error"); }

// Both bounds are inclusive. For example, a Byte property takes 0..255, so 256 raises, and a
// Cardinal property rejects -1.
void CheckRange(const TTypeInfo& type, int64_t v) {
  if (v < type.MinValue || v > type.MaxValue) RangeError();
}

// Shared by GetPropValue and SetPropValue, so an unknown name raises EPropertyError before any
// type dispatch.
const TPropInfo& PropOrRaise(const TObject& instance, std::string_view name) {
  const TPropInfo* p = GetPropInfo(instance, name);
  if (!p) throw EPropertyError("Unknown property: \"" + ValueForErrorText(name) + "\"");
  return *p;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) { return platform::SameTextAscii(a, b); }

// Lowers only the bytes 'A'..'Z' and leaves other bytes as they are, so "FontSize" becomes
// "fontsize".
std::string NameKey(std::string_view Name) {
  std::string key(Name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

TClassInfo::TClassInfo(std::string className, const TClassInfo* parent, std::vector<TPropInfo> properties,
                       std::vector<TMethodInfo> methods)
    : FClassName(std::move(className)),
      FParent(parent),
      FProperties(std::move(properties)),
      FMethods(std::move(methods)) {}

// Compares descriptions by address, so two distinct TClassInfo objects with the same class name
// are not related.
bool TClassInfo::InheritsFrom(const TClassInfo& other) const {
  for (const TClassInfo* c = this; c; c = c->FParent)
    if (c == &other) return true;
  return false;
}

// The class's own list is searched before its parent's, which lets a redeclared name hide the
// base's property.
const TPropInfo* TClassInfo::FindProperty(std::string_view name) const {
  for (const TClassInfo* c = this; c; c = c->FParent)
    for (const auto& p : c->FProperties)
      if (SameName(p.Name, name)) return &p;
  return nullptr;
}

// Collects the chain from this class up to the root, then walks it in reverse so the root's
// properties come first. A name declared again replaces its earlier pointer in place. Example:
// base {A, B} and child {B, C} give [A, child's B, C].
std::vector<const TPropInfo*> TClassInfo::Properties() const {
  std::vector<const TClassInfo*> chain;
  for (const TClassInfo* c = this; c; c = c->FParent) chain.push_back(c);
  std::vector<const TPropInfo*> out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const auto& p : (*it)->FProperties) {
      bool replaced = false;
      for (auto& q : out) {
        if (SameName(q->Name, p.Name)) {
          q = &p;
          replaced = true;
          break;
        }
      }
      if (!replaced) out.push_back(&p);
    }
  }
  return out;
}

const TMethodInfo* TClassInfo::FindMethod(std::string_view name) const {
  for (const TClassInfo* c = this; c; c = c->FParent)
    for (const auto& m : c->FMethods)
      if (SameName(m.Name, name)) return &m;
  return nullptr;
}

// The function-local static is built once, on the first call; its null parent ends every chain
// walk.
const TClassInfo& TObject::StaticClassInfo() {
  static const TClassInfo info("TObject", nullptr);
  return info;
}

std::string GetEnumName(const TTypeInfo& type, int64_t ordinal) {
  // The negative check comes before the unsigned cast, so -1 yields an empty name instead of a
  // huge index.
  if (ordinal < 0 || static_cast<uint64_t>(ordinal) >= type.EnumNames.size()) return {};
  return type.EnumNames[static_cast<size_t>(ordinal)];
}

// A linear scan where the first case-blind match wins; the index is the ordinal.
int64_t GetEnumValue(const TTypeInfo& type, std::string_view name) {
  for (size_t i = 0; i < type.EnumNames.size(); ++i)
    if (SameName(type.EnumNames[i], name)) return static_cast<int64_t>(i);
  return -1;
}

// Only elements below 32 can be named; bits with no name are dropped. Example: with names {a, b,
// c}, bits 5 give "a,c", or "[a,c]" with brackets. With no CompType the result is "" or "[]".
std::string SetToString(const TTypeInfo& setType, uint32_t bits, bool brackets) {
  std::string out;
  if (setType.CompType) {
    const auto& names = setType.CompType->EnumNames;
    for (size_t i = 0; i < names.size() && i < 32; ++i) {
      if (bits & (uint32_t{1} << i)) {
        if (!out.empty()) out += ',';
        out += names[i];
      }
    }
  }
  return brackets ? "[" + out + "]" : out;
}

// Commas, blanks and brackets all act as separators, and runs of them are skipped, so "[a, c]"
// gives 5. An empty text or "[]" gives 0, and a repeated name just sets the same bit again.
uint32_t StringToSet(const TTypeInfo& setType, std::string_view text) {
  uint32_t bits = 0;
  size_t i = 0;
  auto isSep = [](char c) { return c == ',' || c == ' ' || c == '[' || c == ']'; };
  while (i < text.size()) {
    while (i < text.size() && isSep(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSep(text[i])) ++i;
    // Reached when trailing separators used up the rest of the text.
    if (i == start) break;
    std::string_view name = text.substr(start, i - start);
    int64_t ord = setType.CompType ? GetEnumValue(*setType.CompType, name) : -1;
    if (ord < 0 || ord >= 32) throw EPropertyError("Unknown enumeration value: \"" + std::string(name) + "\"");
    bits |= uint32_t{1} << ord;
  }
  return bits;
}

const TPropInfo* GetPropInfo(const TObject& instance, std::string_view name) {
  return instance.ClassType().FindProperty(name);
}

bool IsPublishedProp(const TObject& instance, std::string_view name) { return GetPropInfo(instance, name) != nullptr; }

Variant GetRawProp(const TObject& instance, const TPropInfo& prop) {
  if (!prop.Get) {
    // Write-only: reads as the kind's empty value.
    switch (prop.PropType->Kind) {
      case TTypeKind::tkFloat: return Variant(0.0);
      case TTypeKind::tkVariant: return Variant();
      case TTypeKind::tkClass: return Variant(static_cast<TObject*>(nullptr));
      case TTypeKind::tkQWord: return Variant(uint64_t{0});
      default:
        if (IsTextKind(prop.PropType->Kind)) return Variant(std::string());
        return Variant(int64_t{0});
    }
  }
  return prop.Get(instance);
}

void SetRawProp(TObject& instance, const TPropInfo& prop, const Variant& value) {
  // Hands the setter its own copy, so a setter that takes the text out leaves the caller's value
  // untouched.
  SetRawProp(instance, prop, Variant(value));
}

void SetRawProp(TObject& instance, const TPropInfo& prop, Variant&& value) {
  if (!prop.Set) throw EPropertyError("Property \"" + prop.Name + "\" is read-only");
  prop.Set(instance, value);
}

int64_t GetOrdProp(const TObject& instance, const TPropInfo& prop) { return GetRawProp(instance, prop).ToInt64(); }
void SetOrdProp(TObject& instance, const TPropInfo& prop, int64_t value) {
  // A QWord property receives an unsigned value; a negative argument wraps, so -1 becomes the
  // largest 64-bit value.
  if (prop.PropType->Kind == TTypeKind::tkQWord)
    SetRawProp(instance, prop, Variant(static_cast<uint64_t>(value)));
  else
    SetRawProp(instance, prop, Variant(value));
}
double GetFloatProp(const TObject& instance, const TPropInfo& prop) { return GetRawProp(instance, prop).ToDouble(); }
void SetFloatProp(TObject& instance, const TPropInfo& prop, double value) { SetRawProp(instance, prop, Variant(value)); }
std::string GetStrProp(const TObject& instance, const TPropInfo& prop) {
  // The read value is a temporary: its text is taken, not copied.
  return GetRawProp(instance, prop).TakeText();
}
void SetStrProp(TObject& instance, const TPropInfo& prop, const std::string& value) {
  SetRawProp(instance, prop, Variant(value));
}
TObject* GetObjectProp(const TObject& instance, const TPropInfo& prop) {
  return GetRawProp(instance, prop).ToObject();
}
void SetObjectProp(TObject& instance, const TPropInfo& prop, TObject* value) {
  SetRawProp(instance, prop, Variant(value));
}

Variant GetPropValue(const TObject& instance, std::string_view name, bool preferStrings) {
  const TPropInfo& prop = PropOrRaise(instance, name);
  const TTypeInfo& type = *prop.PropType;
  switch (type.Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
    case TTypeKind::tkInt64:
      return Variant(GetOrdProp(instance, prop));
    case TTypeKind::tkBool:
      // Any nonzero value from the getter is reported as 1.
      return Variant(static_cast<int64_t>(GetOrdProp(instance, prop) != 0 ? 1 : 0));
    case TTypeKind::tkEnumeration: {
      int64_t ord = GetOrdProp(instance, prop);
      return preferStrings ? Variant(GetEnumName(type, ord)) : Variant(ord);
    }
    case TTypeKind::tkSet: {
      int64_t bits = GetOrdProp(instance, prop);
      // The bits are cut to 32 before they are named.
      return preferStrings ? Variant(SetToString(type, static_cast<uint32_t>(bits))) : Variant(bits);
    }
    case TTypeKind::tkFloat:
      return Variant(GetFloatProp(instance, prop));
    case TTypeKind::tkSString:
    case TTypeKind::tkAString:
      return Variant(GetStrProp(instance, prop));
    case TTypeKind::tkWString:
    case TTypeKind::tkUString:
      return Variant::Wide(GetStrProp(instance, prop));
    case TTypeKind::tkVariant:
      return GetRawProp(instance, prop);
    case TTypeKind::tkQWord:
      return Variant(GetRawProp(instance, prop).ToUInt64());
    case TTypeKind::tkClass:
      // An object is exposed as its address in an integer, or as 0 when the reference is null.
      return Variant(static_cast<int64_t>(reinterpret_cast<intptr_t>(GetObjectProp(instance, prop))));
    case TTypeKind::tkMethod:
      // An event property yields only its type's name, never the handler itself.
      return Variant(std::string(type.Name));
    default:
      throw EPropertyError(std::string("Invalid Property Type: ") + type.Name);
  }
}

void SetPropValue(TObject& instance, std::string_view name, const Variant& value) {
  SetPropValue(instance, name, Variant(value));
}

void SetPropValue(TObject& instance, std::string_view name, Variant&& value) {
  const TPropInfo& prop = PropOrRaise(instance, name);
  const TTypeInfo& type = *prop.PropType;
  switch (type.Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
    case TTypeKind::tkInt64: {
      int64_t v = value.ToInt64();
      CheckRange(type, v);
      SetOrdProp(instance, prop, v);
      return;
    }
    case TTypeKind::tkQWord: {
      // A negative number is rejected only when the value is neither QWord-typed nor a text; a
      // text goes straight to ToUInt64.
      if (value.VarType() != varQWord && !value.IsText() && value.ToInt64() < 0) RangeError();
      SetRawProp(instance, prop, Variant(value.ToUInt64()));
      return;
    }
    case TTypeKind::tkBool: {
      // Texts and Booleans go through ToBoolean. Any other number must be exactly 0 or 1, so 2
      // raises.
      if (value.IsText() || value.VarType() == varBoolean) {
        SetOrdProp(instance, prop, value.ToBoolean() ? 1 : 0);
      } else {
        int64_t v = value.ToInt64();
        if (v != 0 && v != 1) RangeError();
        SetOrdProp(instance, prop, v);
      }
      return;
    }
    case TTypeKind::tkEnumeration: {
      // A name is matched without regard to case; a number is checked against 0..MaxValue instead.
      if (value.IsText()) {
        const std::string text = value.ToText();
        int64_t v = GetEnumValue(type, text);
        if (v < 0) throw EPropertyError("Unknown enumeration value: \"" + text + "\"");
        SetOrdProp(instance, prop, v);
      } else {
        int64_t v = value.ToInt64();
        CheckRange(type, v);
        SetOrdProp(instance, prop, v);
      }
      return;
    }
    case TTypeKind::tkSet:
      // A numeric set keeps only its low 32 bits and is not checked against the number of
      // elements.
      if (value.IsText())
        SetOrdProp(instance, prop, StringToSet(type, value.ToText()));
      else
        SetOrdProp(instance, prop, static_cast<uint32_t>(value.ToInt64()));
      return;
    case TTypeKind::tkFloat:
      SetFloatProp(instance, prop, value.ToDouble());
      return;
    case TTypeKind::tkSString:
    case TTypeKind::tkAString:
    case TTypeKind::tkWString:
    case TTypeKind::tkUString:
      // A text value is moved on so that the setter can take it without a copy; any other value is
      // converted to text first.
      if (value.IsText()) SetRawProp(instance, prop, std::move(value));
      else SetStrProp(instance, prop, value.ToText());
      return;
    case TTypeKind::tkVariant:
      SetRawProp(instance, prop, std::move(value));
      return;
    // On this path, object references and events are treated as not writable.
    case TTypeKind::tkClass:
    case TTypeKind::tkMethod:
      throw EPropertyError(std::string("SetPropValue: Invalid Property Type ") + type.Name);
    default:
      throw EPropertyError(std::string("Invalid Property Type: ") + type.Name);
  }
}

}  // namespace korvel

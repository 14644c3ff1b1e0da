/*
 * Converts an object's published properties to a JSON object and back through its class's property
 * list, using ordered_json so that keys follow property order. TStrings objects are the exception:
 * they become one CR LF-joined text or an array of lines. Streaming first asks an
 * IJSONStreamProperty hook for each property and follows object properties into nested objects up
 * to a depth limit. Restoring parses the text and sets each property that has a key, asking an
 * IJSONRestoreProperty hook first; it fills existing child objects in place instead of creating
 * them.
 */
#include "common/JSONStreamer.h"

#include <nlohmann/json.hpp>

#include "platform/TextCodec.h"

namespace korvel {

using nlohmann::ordered_json;

namespace {

// Nested object references deeper than this are written as null (guards against cycles).
constexpr int kMaxDepth = 32;

// Empty and null become null. Floats, currency and dates become plain numbers, unsigned 64-bit
// values become unsigned numbers, other ordinals become integers, and anything else becomes its
// text. Array elements are converted one by one.
ordered_json VariantToJSON(const Variant& v, int depth) {
  if (v.IsArray()) {
    ordered_json a = ordered_json::array();
    for (const auto& item : v.Items()) a.push_back(VariantToJSON(item, depth + 1));
    return a;
  }
  switch (v.VarType()) {
    case varEmpty:
    case varNull:
      return nullptr;
    case varBoolean:
      return v.ToBoolean();
    case varQWord:
      return v.ToUInt64();
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
      return v.ToDouble();
    case varObject:
      return nullptr;  // a reference without its class description has no JSON form
    default:
      if (v.IsOrdinal()) return v.ToInt64();
      return v.ToText();
  }
}

// The JSON value as a property value.
Variant JSONToVariant(const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::null: return Variant::Null();
    case ordered_json::value_t::boolean: return Variant(j.get<bool>());
    case ordered_json::value_t::number_integer: return Variant(j.get<int64_t>());
    case ordered_json::value_t::number_unsigned: return Variant(j.get<uint64_t>());
    case ordered_json::value_t::number_float: return Variant(j.get<double>());
    case ordered_json::value_t::string: return Variant(j.get<std::string>());
    case ordered_json::value_t::array: {
      std::vector<Variant> items;
      for (const auto& e : j) items.push_back(JSONToVariant(e));
      return Variant(std::move(items));
    }
    default:
      throw EJSONRTTI("Cannot restore a JSON object into a simple property");
  }
}

// The string kinds, which a JSON null clears to an empty text in RestoreProperty.
bool IsTextKind(TTypeKind k) {
  return k == TTypeKind::tkSString || k == TTypeKind::tkAString || k == TTypeKind::tkWString ||
         k == TTypeKind::tkUString;
}

// Kinds left out of the JSON when writing and skipped when reading.
bool HasJSONForm(TTypeKind k) {
  switch (k) {
    case TTypeKind::tkUnknown:
    case TTypeKind::tkMethod:
    case TTypeKind::tkArray:
    case TTypeKind::tkRecord:
    case TTypeKind::tkInterface:
    case TTypeKind::tkProcVar:
      return false;
    default:
      return true;
  }
}

}  // namespace

const TClassInfo& TStrings::StaticClassInfo() {
  static const TClassInfo info("TStrings", &TObject::StaticClassInfo());
  return info;
}

std::string TStrings::Text() const {
  std::string s;
  // Every line, the last one too, is followed by CR LF: lines a and b give "a\r\nb\r\n".
  for (const auto& l : Lines) s += l + "\r\n";
  return s;
}

// The text before the first '=', or empty when the line has none; i must be below the line count.
std::string TStrings::Names(size_t i) const {
  auto pos = Lines[i].find('=');
  return pos == std::string::npos ? std::string() : Lines[i].substr(0, pos);
}

std::string TStrings::ValueFromIndex(size_t i) const {
  auto pos = Lines[i].find('=');
  return pos == std::string::npos ? std::string() : Lines[i].substr(pos + 1);
}

// Returns the first line whose text before its first '=' matches Name by SameName; lines without
// '=' never match.
int32_t TStrings::IndexOfName(std::string_view Name) const {
  for (size_t i = 0; i < Lines.size(); ++i) {
    const auto eq = Lines[i].find('=');
    if (eq != std::string::npos && SameName(std::string_view(Lines[i]).substr(0, eq), Name))
      return static_cast<int32_t>(i);
  }
  return -1;
}

// ---------------------------------------------------------------- streamer

std::string TJSONStreamer::ObjectToJSONString(const TObject& AObject) const {
  // Compact output with non-ASCII text kept as UTF-8; invalid UTF-8 in a string is replaced
  // instead of making dump throw.
  return ObjectToJSON(AObject).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json TJSONStreamer::ObjectToJSON(const TObject& AObject) const { return StreamObject(AObject, 0); }

ordered_json TJSONStreamer::StreamObject(const TObject& AObject, int Depth) const {
  // A string list is written as its Text, or with jsoTStringsAsArray as an array of its lines,
  // never as an object of its properties.
  if (const auto* list = dynamic_cast<const TStrings*>(&AObject)) {
    if (!(Options & jsoTStringsAsArray)) return list->Text();
    ordered_json a = ordered_json::array();
    for (const auto& l : list->Lines) a.push_back(l);
    return a;
  }
  ordered_json j = ordered_json::object();
  auto* hook = dynamic_cast<IJSONStreamProperty*>(const_cast<TObject*>(&AObject));
  for (const TPropInfo* prop : AObject.ClassType().Properties()) {
    // Unreadable properties and kinds without a JSON form get no key at all.
    if (!prop->IsReadable() || !HasJSONForm(prop->PropType->Kind)) continue;
    ordered_json value;
    // When the hook returns true its value is used as is; otherwise the default conversion runs.
    if (hook && hook->StreamProperty(*prop, value)) {
      j[prop->Name] = std::move(value);
      continue;
    }
    j[prop->Name] = StreamProperty(AObject, *prop, Depth);
  }
  return j;
}

ordered_json TJSONStreamer::StreamProperty(const TObject& AObject, const TPropInfo& Prop, int Depth) const {
  const TTypeInfo& type = *Prop.PropType;
  switch (type.Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64:
      return GetOrdProp(AObject, Prop);
    case TTypeKind::tkQWord:
      return GetRawProp(AObject, Prop).ToUInt64();
    case TTypeKind::tkChar: {
      std::string text;  // a character property holds one byte, taken as Latin-1
      // The byte 0xE9, for example, becomes the two UTF-8 bytes C3 A9.
      platform::AppendUtf8(static_cast<unsigned char>(GetOrdProp(AObject, Prop)), text);
      return text;
    }
    case TTypeKind::tkWChar:
      return platform::Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(GetOrdProp(AObject, Prop))));
    case TTypeKind::tkBool:
      return GetOrdProp(AObject, Prop) != 0;
    case TTypeKind::tkEnumeration: {
      int64_t ord = GetOrdProp(AObject, Prop);
      if (Options & jsoEnumeratedAsInteger) return ord;
      return GetEnumName(type, ord);
    }
    case TTypeKind::tkSet: {
      // Bit i stands for enum name i, for at most 32 names. Bits 5 (binary 101) give the first and
      // third names; without a component type the array is empty.
      auto bits = static_cast<uint32_t>(GetOrdProp(AObject, Prop));
      if (Options & jsoSetAsString) return SetToString(type, bits);
      ordered_json a = ordered_json::array();
      if (type.CompType)
        for (size_t i = 0; i < type.CompType->EnumNames.size() && i < 32; ++i)
          if (bits & (uint32_t{1} << i)) a.push_back(type.CompType->EnumNames[i]);
      return a;
    }
    case TTypeKind::tkFloat:
      return GetFloatProp(AObject, Prop);
    case TTypeKind::tkSString:
    case TTypeKind::tkAString:
    case TTypeKind::tkWString:
    case TTypeKind::tkUString:
      return GetStrProp(AObject, Prop);
    case TTypeKind::tkVariant:
      return VariantToJSON(GetRawProp(AObject, Prop), Depth);
    case TTypeKind::tkDynArray:
      return VariantToJSON(GetRawProp(AObject, Prop), Depth);
    case TTypeKind::tkClass: {
      TObject* child = GetObjectProp(AObject, Prop);
      // A nil child gives null, and so does any object property met at depth 32. The root is depth
      // 0 and each nested object adds one, so a reference cycle ends after 32 levels.
      if (!child || Depth >= kMaxDepth) return nullptr;
      return StreamObject(*child, Depth + 1);
    }
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------- destreamer

void TJSONDeStreamer::JSONToObject(const std::string& JSON, TObject& AObject) const {
  ordered_json j;
  try {
    // Parser errors are raised again as EJSONRTTI carrying the parser's message.
    j = ordered_json::parse(JSON);
  } catch (const std::exception& e) {
    throw EJSONRTTI(std::string("Invalid JSON: ") + e.what());
  }
  JSONValueToObject(j, AObject);
}

void TJSONDeStreamer::JSONValueToObject(const ordered_json& JSON, TObject& AObject) const {
  if (auto* list = dynamic_cast<TStrings*>(&AObject)) {
    JSONToStrings(JSON, *list);
    return;
  }
  if (!JSON.is_object()) throw EJSONRTTI("Cannot restore an object from a JSON value that is no object");
  auto* hook = dynamic_cast<IJSONRestoreProperty*>(&AObject);
  for (const TPropInfo* prop : AObject.ClassType().Properties()) {
    auto it = JSON.find(prop->Name);
    // Properties with no key in the JSON are left untouched, and keys that name no property are
    // ignored; keys must match names exactly.
    if (it == JSON.end()) continue;
    // A hook that returns true has restored the property itself.
    if (hook && hook->RestoreProperty(*prop, *it)) continue;
    RestoreProperty(AObject, *prop, *it);
  }
}

void TJSONDeStreamer::JSONToStrings(const ordered_json& JSON, TStrings& List) const {
  List.Clear();
  if (JSON.is_string()) {
    std::string text = JSON.get<std::string>();
    // Splits at LF and drops one trailing CR per line, and a final line break adds no empty line.
    // So "a\r\nb\r\n" gives a and b, and "\r\n" gives one empty line, matching what Text writes.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      List.Add(line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return;
  }
  if (!JSON.is_array()) throw EJSONRTTI("Cannot restore a string list from this JSON value");
  for (const auto& e : JSON) {
    // Numbers and booleans are stored as their text; nulls, arrays and objects raise.
    if (e.is_string()) List.Add(e.get<std::string>());
    else if (e.is_number() || e.is_boolean()) List.Add(JSONToVariant(e).ToText());
    else throw EJSONRTTI("Cannot restore a string list element from this JSON value");
  }
}

void TJSONDeStreamer::RestoreProperty(TObject& AObject, const TPropInfo& Prop, const ordered_json& Value) const {
  const TTypeInfo& type = *Prop.PropType;
  if (!HasJSONForm(type.Kind)) return;
  if (type.Kind == TTypeKind::tkClass) {
    // Object properties only need to be readable, because the JSON fills the existing child; a nil
    // child or a JSON null leaves the property as it is.
    if (Value.is_null() || !Prop.IsReadable()) return;
    TObject* child = GetObjectProp(AObject, Prop);
    if (child) JSONValueToObject(Value, *child);
    return;
  }
  // Every other kind needs a setter.
  if (!Prop.IsWritable()) return;
  try {
    switch (type.Kind) {
      case TTypeKind::tkChar:
      case TTypeKind::tkWChar:
        if (Value.is_string()) {
          std::u16string s = platform::Utf8ToUtf16(Value.get<std::string>());
          // Takes the first UTF-16 unit of the string, and an empty string sets 0; a value that is
          // not a string falls through to the general path below.
          SetOrdProp(AObject, Prop, s.empty() ? 0 : static_cast<int64_t>(s[0]));
          return;
        }
        break;
      case TTypeKind::tkSet:
        if (Value.is_array()) {
          std::string names;
          for (const auto& e : Value) {
            if (!e.is_string()) throw EJSONRTTI("Set element is no name");
            // The names are joined by commas for StringToSet, so ["A","C"] becomes "A,C"; a set
            // given as a string falls through to SetPropValue.
            names += (names.empty() ? "" : ",") + e.get<std::string>();
          }
          SetOrdProp(AObject, Prop, StringToSet(type, names));
          return;
        }
        break;
      case TTypeKind::tkDynArray:
        // Any JSON value goes through JSONToVariant, so an object here raises from there.
        SetRawProp(AObject, Prop, JSONToVariant(Value));
        return;
      default:
        break;
    }
    // Objects are refused for all remaining kinds, and arrays for all of them except variants.
    if (Value.is_object() || (Value.is_array() && type.Kind != TTypeKind::tkVariant))
      throw EJSONRTTI("Wrong JSON value");
    if (Value.is_null() && type.Kind != TTypeKind::tkVariant) {
      // null clears the property to its kind's empty value
      if (IsTextKind(type.Kind)) SetPropValue(AObject, Prop.Name, Variant(std::string()));
      else if (type.Kind == TTypeKind::tkFloat) SetPropValue(AObject, Prop.Name, Variant(0.0));
      else SetPropValue(AObject, Prop.Name, Variant(int64_t{0}));
      return;
    }
    // A variant takes the converted value as it is, null included, without SetPropValue's
    // conversion.
    if (type.Kind == TTypeKind::tkVariant) {
      SetRawProp(AObject, Prop, JSONToVariant(Value));
      return;
    }
    SetPropValue(AObject, Prop.Name, JSONToVariant(Value));
  } catch (const EJSONRTTI& e) {
    throw EJSONRTTI("Cannot restore property \"" + Prop.Name + "\": " + e.Message());
  } catch (const std::exception& e) {
    throw EJSONRTTI("Cannot restore property \"" + Prop.Name + "\": " + e.what());
  }
}

}  // namespace korvel

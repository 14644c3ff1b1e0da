#pragma once
// JSON object streaming over published properties: an object's published properties
// written as one JSON object, and filled back from one.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exceptions.h"
#include "common/Published.h"

namespace korvel {

// Raised when a JSON text cannot be restored into an object.
KORVEL_DECLARE_EXCEPTION(EJSONRTTI, Exception);

// The tray program's list of text lines, also the one the streamers know as a string list.
// Lines may be "name=value" pairs.
class TStrings : public TObject {
  KORVEL_PUBLISHED_CLASS()
 public:
  std::vector<std::string> Lines;

  size_t Count() const { return Lines.size(); }
  void Add(const std::string& S) { Lines.push_back(S); }
  void Clear() { Lines.clear(); }
  const std::string& operator[](size_t i) const { return Lines[i]; }
  // The lines, each followed by CR LF.
  std::string Text() const;
  // The text before the first "=" of line i; empty when the line has none.
  std::string Names(size_t i) const;
  // The text after the first "=" of line i; empty when the line has none.
  std::string ValueFromIndex(size_t i) const;
  // The first line with a "=" whose text before it is Name, letter case aside; -1 when
  // there is none.
  int32_t IndexOfName(std::string_view Name) const;
};

enum TJSONStreamOption : uint32_t {
  jsoTStringsAsArray = 1,      // string lists as JSON arrays of strings (else one text)
  jsoEnumeratedAsInteger = 2,  // enumerations as numbers (else their names)
  jsoSetAsString = 4,          // sets as one text of names (else an array of names)
};

// The per-property hook of an object that streams some properties its own way.
class IJSONStreamProperty {
 public:
  virtual ~IJSONStreamProperty() = default;
  // Sets Value and answers true to write the property so; false streams it normally.
  virtual bool StreamProperty(const TPropInfo& Prop, nlohmann::ordered_json& Value) = 0;
};

// The restore hook of an object that restores some properties its own way.
class IJSONRestoreProperty {
 public:
  virtual ~IJSONRestoreProperty() = default;
  // Answers true when the property was restored from Value.
  virtual bool RestoreProperty(const TPropInfo& Prop, const nlohmann::ordered_json& Value) = 0;
};

class TJSONStreamer {
 public:
  explicit TJSONStreamer(TObject* AOwner = nullptr) { (void)AOwner; }

  uint32_t Options = 0;

  // The object's readable published properties as one compact JSON object, in
  // declaration order. Properties of kinds without a JSON form (events, records, ...)
  // are left out; an object reference is written as a nested object, or null.
  std::string ObjectToJSONString(const TObject& AObject) const;
  nlohmann::ordered_json ObjectToJSON(const TObject& AObject) const;

 private:
  nlohmann::ordered_json StreamProperty(const TObject& AObject, const TPropInfo& Prop, int Depth) const;
  nlohmann::ordered_json StreamObject(const TObject& AObject, int Depth) const;
};

class TJSONDeStreamer {
 public:
  explicit TJSONDeStreamer(TObject* AOwner = nullptr) { (void)AOwner; }

  // Fills the object's published properties from the JSON object's members of the same
  // names (exact case); members without a property and read-only properties are passed
  // over; a nested object reference is filled in place. A string list also takes a JSON
  // array or a text. Raises EJSONRTTI for text that is not JSON or cannot be restored.
  void JSONToObject(const std::string& JSON, TObject& AObject) const;
  // The same for a parsed JSON value.
  void JSONValueToObject(const nlohmann::ordered_json& JSON, TObject& AObject) const;

 private:
  void RestoreProperty(TObject& AObject, const TPropInfo& Prop, const nlohmann::ordered_json& Value) const;
  void JSONToStrings(const nlohmann::ordered_json& JSON, TStrings& List) const;
};

}  // namespace korvel

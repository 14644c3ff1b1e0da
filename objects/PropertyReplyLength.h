#pragma once
// Script objects tell the length of a property's text in a command's reply before its getter
// runs and without making the value, so that a read takes room for its own reply (a short
// error text, a version, a flag) rather than for what the object keeps, and a read whose
// reply will not fit is refused before anything is made.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Published.h"

namespace korvel {

class TPropertyReplyLengths {
 public:
  // The length of the property's text in a command's reply (JSON-escaped, as
  // JSONEscapedUtf8Length measures it), or a bound of it; false for a property the object
  // cannot measure. No getter runs. The caller holds the object's command lock.
  virtual bool PropertyReplyLength(const std::string& Name, uint64_t& Length) = 0;

 protected:
  ~TPropertyReplyLengths() = default;
};

// The most a read of a published property of that type puts in a reply where the type
// alone bounds it: numbers (integers, characters, Booleans, floating point, object
// references), enumerations and sets by their names, events by their type's name. False
// for texts and variants, whose length only their value tells.
bool PublishedTypeReplyBound(const TTypeInfo& Type, uint64_t& Length);

// The declared name of Prop when Class declares it in its own table (neither a base nor a
// descendant does), else empty: a class measures its own text properties by their names,
// and a descendant that declares a name again measures it itself.
std::string_view OwnPropertyName(const TClassInfo& Class, const TPropInfo& Prop);

// Length := the escaped length of Text in a reply; true.
bool TextReplyLength(std::string_view Text, uint64_t& Length);

}  // namespace korvel

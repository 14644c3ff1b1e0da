#include "objects/PropertyReplyLength.h"

#include <algorithm>

#include "common/Qn_JSONUtils.h"

namespace korvel {

bool PublishedTypeReplyBound(const TTypeInfo& Type, uint64_t& Length) {
  // The longest decimal 64-bit number ("-9223372036854775808") and the longest general
  // form of a double ("-1.23456789012346E-308") are both shorter.
  constexpr uint64_t kNumber = 24;
  switch (Type.Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
    case TTypeKind::tkBool:
    case TTypeKind::tkInt64:
    case TTypeKind::tkQWord:
    case TTypeKind::tkFloat:
    case TTypeKind::tkClass:
      Length = kNumber;
      return true;
    case TTypeKind::tkEnumeration: {
      // Read by its name; a number where the caller reads ordinals.
      Length = kNumber;
      for (const char* name : Type.EnumNames) Length = std::max<uint64_t>(Length, JSONEscapedUtf8Length(name));
      return true;
    }
    case TTypeKind::tkSet: {
      // Every element's name, separated by ",".
      uint64_t names = 0;
      if (Type.CompType)
        for (const char* name : Type.CompType->EnumNames) names += JSONEscapedUtf8Length(name) + 1;
      Length = std::max(kNumber, names);
      return true;
    }
    case TTypeKind::tkMethod:
      Length = JSONEscapedUtf8Length(Type.Name);
      return true;
    default:
      return false;
  }
}

std::string_view OwnPropertyName(const TClassInfo& Class, const TPropInfo& Prop) {
  for (const TPropInfo& own : Class.OwnProperties())
    if (&own == &Prop) return own.Name;
  return {};
}

bool TextReplyLength(std::string_view Text, uint64_t& Length) {
  Length = JSONEscapedUtf8Length(Text);
  return true;
}

}  // namespace korvel

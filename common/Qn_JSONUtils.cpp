#include "common/Qn_JSONUtils.h"

#include <nlohmann/json.hpp>

namespace korvel {

nlohmann::ordered_json ParseJSONString(const std::string& Text) {
  try {
    return nlohmann::ordered_json::parse(Text, nullptr, true, true);
  } catch (const nlohmann::json::exception& e) {
    throw EJSONParser(e.what());
  }
}

bool FindJSONMember(const nlohmann::ordered_json& Object, const std::string& Name,
                    const nlohmann::ordered_json*& Value) {
  Value = nullptr;
  if (!Object.is_object()) return false;
  const auto it = Object.find(Name);
  if (it == Object.end()) return false;
  Value = &*it;
  return true;
}

std::string JSONValueAsText(const nlohmann::ordered_json& Value) {
  switch (Value.type()) {
    case nlohmann::ordered_json::value_t::string:
      return Value.get_ref<const std::string&>();
    case nlohmann::ordered_json::value_t::boolean:
      return Value.get<bool>() ? "True" : "False";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
      return Value.dump();
    case nlohmann::ordered_json::value_t::null:
      throw EConvertError("Cannot convert data from Null value");
    case nlohmann::ordered_json::value_t::array:
      throw EConvertError("Cannot convert data from array value");
    default:
      throw EConvertError("Cannot convert data from object value");
  }
}

bool JSONArrayToStrings(const nlohmann::ordered_json& Array, std::vector<std::string>& List) {
  List.clear();
  if (!Array.is_array()) throw EInvalidCast("Invalid type cast");
  bool result = true;
  for (const auto& element : Array) {
    if (!element.is_object()) throw EInvalidCast("Invalid type cast");
    if (element.size() == 1) {
      const auto it = element.begin();
      List.push_back(it.key() + "=" + JSONValueAsText(it.value()));
    } else if (element.size() == 2) {
      auto it = element.begin();
      std::string line = JSONValueAsText(it.value()) + "=";
      ++it;
      List.push_back(line + JSONValueAsText(it.value()));
    } else {
      result = false;
    }
  }
  return result;
}

std::u16string JSONEscapeString(const std::u16string& Text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t extra = 0;
  for (const char16_t c : Text) {
    if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == u'"' || c == u'/' || c == u'\\')
      extra += 1;
    else if (c < 32 || c > 127)
      extra += 5;
  }
  if (extra == 0) return Text;
  std::u16string out;
  out.reserve(Text.size() + extra);
  for (const char16_t c : Text) {
    switch (c) {
      case 8: out += u"\\b"; break;
      case 9: out += u"\\t"; break;
      case 10: out += u"\\n"; break;
      case 12: out += u"\\f"; break;
      case 13: out += u"\\r"; break;
      case u'"':
      case u'/':
      case u'\\':
        out += u'\\';
        out += c;
        break;
      default:
        if (c < 32 || c > 127) {
          out += u"\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += static_cast<char16_t>(kHex[(c >> shift) & 0xF]);
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace korvel

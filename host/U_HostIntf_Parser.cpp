#include "host/U_HostIntf_Parser.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "common/Qn_JSONUtils.h"

namespace korvel {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool TryStringToGUID(const std::string& Text, TGUID& G) {
  // {8-4-4-4-12}
  if (Text.size() != 38 || Text.front() != '{' || Text.back() != '}') return false;
  uint8_t bytes[16];
  size_t b = 0;
  for (size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (Text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = HexDigit(Text[i]), lo = HexDigit(Text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  G.D1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  G.D2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  G.D3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) G.D4[i] = bytes[8 + i];
  return true;
}

bool IsZeroGUID(const TGUID& G) { return G == TGUID{}; }

const TClassInfo& TwsCommand::StaticClassInfo() {
  static const TClassInfo info("TwsCommand", &TTraceParentObject::StaticClassInfo());
  return info;
}

TwsCommand::TwsCommand(TComponent* AOwner) : TTraceParentObject(AOwner) {}

TwsCommand::~TwsCommand() = default;

void TwsCommand::Clear() {
  ID = TGUID{};
  Plugin.clear();
  Method.clear();
  Params.clear();
}

bool TwsCommand::Parse(const std::string& Text) {
  Clear();
  struct TRelease {
    std::unique_ptr<nlohmann::ordered_json>& Data;
    ~TRelease() { Data.reset(); }
  } release{FData};
  if (!ParseJSON(Text)) return false;
  if (!ParseID() && !ParsePlugin()) return false;
  return ParseMethod() && ParseParams();
}

bool TwsCommand::ParseJSON(const std::string& Text) {
  try {
    auto data = std::make_unique<nlohmann::ordered_json>(ParseJSONString(Text));
    if (!data->is_object()) {
      ObjectTraceError(this, "ParseJSON: FAILED parsing");
      return false;
    }
    FData = std::move(data);
    return true;
  } catch (const std::exception& e) {
    ObjectTraceError(this, std::string("ParseJSON: EXCEPTION parsing JSON command! ") + e.what());
    return false;
  }
}

const nlohmann::ordered_json* TwsCommand::ParseValue(const std::string& Name) {
  const nlohmann::ordered_json* value = nullptr;
  if (FindJSONMember(*FData, Name, value)) return value;
  if (Name != "ID") ObjectTraceError(this, "Field " + Name + " NOT FOUND!");
  return nullptr;
}

void TwsCommand::ValueRefused(const std::string& Name, const std::string& FailWord) {
  ObjectTraceMessage(this, "ParseValue: " + Name + " " + FailWord + "!!!");
}

// True when "ID" held a GUID (then "Plugin" is not read).
bool TwsCommand::ParseID() {
  const auto* value = ParseValue("ID");
  if (!value) return false;
  const std::string text = JSONValueAsText(*value);
  if (TryStringToGUID(text, ID)) return true;
  ObjectTraceError(this, "Wrong Object GUID: " + text);
  ValueRefused("ID", "FAILED");
  return false;
}

bool TwsCommand::ParsePlugin() {
  const auto* value = ParseValue("Plugin");
  if (!value) return false;
  const std::string text = JSONValueAsText(*value);
  if (FindObjectClassByID(text)) {
    Plugin = text;
    return true;
  }
  ObjectTraceError(this, "Wrong Object Class: " + text);
  ValueRefused("Plugin", "WRONG");
  return false;
}

bool TwsCommand::ParseMethod() {
  const auto* value = ParseValue("Method");
  if (!value) return false;
  std::string text = JSONValueAsText(*value);
  if (text.empty()) {
    ValueRefused("Method", "EMPTY");
    return false;
  }
  Method = std::move(text);
  return true;
}

bool TwsCommand::ParseParams() {
  const auto* value = ParseValue("Params");
  if (!value) return false;
  if (!value->is_array()) {
    ValueRefused("Params", "- not a JSONArray");
    return false;
  }
  return JSONArrayToStrings(*value, Params);
}

std::string TwsCommand::EncodeReply(const Variant& Result) const {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["ID"] = GUIDToString(ID);
  reply["Plugin"] = Plugin;
  reply["Method"] = Method;
  reply["Result"] = "";
  // The writer's text ends with "Result":""} ; the escaped result goes between those quotes.
  std::string text = reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const std::u16string escaped = JSONEscapeString(VarUtf8ToUtf16(ResultToText(Result)));
  std::string ascii;  // the escaped text holds only ASCII
  ascii.reserve(escaped.size());
  for (char16_t c : escaped) ascii += static_cast<char>(c);
  text.insert(text.size() - 2, ascii);
  return text;
}

TVariantArgs TwsCommand::ParamsToVariants() const {
  TVariantArgs args;
  args.reserve(Params.size());
  for (const auto& line : Params) {
    auto pos = line.find('=');
    args.emplace_back(pos == std::string::npos ? line : line.substr(pos + 1));
  }
  return args;
}

std::string TwsCommand::ParamsText() const {
  std::string text;
  for (const auto& line : Params) text += (text.empty() ? "" : ";") + line;
  return text;
}

}  // namespace korvel

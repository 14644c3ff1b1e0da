/*
 * Implements the WMI layer on top of a replaceable back end: a small WQL parser, value matching,
 * the text forms of property values and the hardware identifiers built from them. WmiQuery and
 * WmiGetValue pass queries to WmiExecQuery. It parses the text, fetches every instance of the
 * class from the back end that GetWmiBackEnd returns, filters on the optional WHERE equality and
 * projects the selected properties. The back end lives in one mutex-guarded slot shared by all
 * callers; the Linux one is created on first use unless SetWmiBackEnd installed another first.
 * TWmiStaticBackEnd keeps in-memory objects grouped by namespace and class.
 */
#include "common/WmiInfo.h"

#include <cstdio>
#include <mutex>

#include "platform/TextBasics.h"

namespace korvel {

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// %.15g gives at most 15 significant digits and drops trailing zeros, so 2.5 reads "2.5" and 1e20
// reads "1e+20"; Matches compares WHERE values against this same form, so a query must spell reals
// the same way.
std::string RealText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// A WQL query of the form the program sends:
//   SELECT name[,name...]|* FROM class [WHERE name=value]
struct TWqlQuery {
  std::vector<std::string> Properties;  // empty for "*"
  std::string ClassName;
  std::string WhereName, WhereValue;
};

[[noreturn]] void InvalidQuery() { throw EWmiError("Invalid query"); }

// Keywords are found in a lowercased copy, but names and values are cut from the original text at
// the same offsets; this works because lowercasing keeps every length. Only blanks may come before
// "select", and the first " from " ends the property list. Example: "SELECT a, b FROM C where
// x='y'" gives Properties {a, b}, ClassName C, WhereName x and WhereValue y.
TWqlQuery ParseWql(const std::string& text) {
  TWqlQuery q;
  const std::string lower = Lower(text);
  size_t sel = lower.find("select");
  size_t from = lower.find(" from ");
  if (sel == std::string::npos || from == std::string::npos || platform::Trim(lower.substr(0, sel), " \t\r\n") != "") InvalidQuery();
  std::string props = platform::Trim(text.substr(sel + 6, from - sel - 6), " \t\r\n");
  if (props.empty()) InvalidQuery();
  if (props != "*") {
    size_t start = 0;
    // An empty name between commas, as in "a,,b" or after a trailing comma, makes the whole query
    // invalid.
    while (start <= props.size()) {
      size_t comma = props.find(',', start);
      std::string name = platform::Trim(props.substr(start, comma == std::string::npos ? std::string::npos : comma - start), " \t\r\n");
      if (name.empty()) InvalidQuery();
      q.Properties.push_back(name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::string rest = platform::Trim(text.substr(from + 6), " \t\r\n");
  size_t space = rest.find_first_of(" \t");
  q.ClassName = rest.substr(0, space);
  if (q.ClassName.empty()) InvalidQuery();
  if (space != std::string::npos) {
    std::string cond = platform::Trim(rest.substr(space), " \t\r\n");
    // The condition must start with "where" followed by a blank; any other text after the class
    // name, such as a second word, is rejected.
    if (Lower(cond.substr(0, 5)) != "where" || cond.size() < 6 || (cond[5] != ' ' && cond[5] != '\t'))
      InvalidQuery();
    cond = platform::Trim(cond.substr(5), " \t\r\n");
    size_t eq = cond.find('=');
    if (eq == std::string::npos) InvalidQuery();
    q.WhereName = platform::Trim(cond.substr(0, eq), " \t\r\n");
    q.WhereValue = platform::Trim(cond.substr(eq + 1), " \t\r\n");
    if (q.WhereName.empty() || q.WhereValue.empty()) InvalidQuery();
    // Strips one pair of matching single or double quotes; a value such as 'x" keeps both of its
    // quote characters.
    if (q.WhereValue.size() >= 2 && (q.WhereValue.front() == '\'' || q.WhereValue.front() == '"') &&
        q.WhereValue.back() == q.WhereValue.front())
      q.WhereValue = q.WhereValue.substr(1, q.WhereValue.size() - 2);
  }
  return q;
}

// The value is text from the query, so it is compared against the property's own text form.
// Booleans and text compare without regard to ASCII case, and integers and reals must match their
// printed form exactly. Nulls and arrays never match.
bool Matches(const TWmiProperty& p, const std::string& value) {
  const TWmiVariant& v = p.Value;
  switch (v.Kind) {
    case TWmiVariant::TKind::Boolean: return platform::SameTextAscii(value, v.Boolean ? "true" : "false");
    case TWmiVariant::TKind::Integer: return value == std::to_string(v.Integer);
    case TWmiVariant::TKind::Text: return platform::SameTextAscii(value, v.Text);
    case TWmiVariant::TKind::Real: return value == RealText(v.Real);
    default: return false;
  }
}

std::string JoinTexts(const std::vector<TWmiVariant>& items, char sep, const std::function<std::string(const TWmiVariant&)>& f) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(sep);
    out += f(items[i]);
  }
  return out;
}

// Holds the process-wide back end. The mutex makes lazy creation and replacement atomic, and
// handing out shared_ptr copies keeps a replaced back end alive while callers still hold it.
struct TBackEndSlot {
  std::mutex Lock;
  std::shared_ptr<TWmiBackEnd> BackEnd;
};

TBackEndSlot& Slot() {
  static TBackEndSlot slot;
  return slot;
}

const char* const kCimV2 = "root\\CIMV2";

// Gives an empty string when the query fails or does not return exactly one object, because
// WmiGetValue then leaves Text cleared.
std::string FirstValue(const char* query, const char* property) {
  std::string text;
  WmiGetValue(query, property, text);
  return text;
}

}  // namespace

TWmiVariant TWmiVariant::FromInteger(int64_t V) {
  TWmiVariant r;
  r.Kind = TKind::Integer;
  r.Integer = V;
  return r;
}
TWmiVariant TWmiVariant::FromReal(double V) {
  TWmiVariant r;
  r.Kind = TKind::Real;
  r.Real = V;
  return r;
}
TWmiVariant TWmiVariant::FromBoolean(bool V) {
  TWmiVariant r;
  r.Kind = TKind::Boolean;
  r.Boolean = V;
  return r;
}
TWmiVariant TWmiVariant::FromText(std::string V) {
  TWmiVariant r;
  r.Kind = TKind::Text;
  r.Text = std::move(V);
  return r;
}
TWmiVariant TWmiVariant::FromArray(std::vector<TWmiVariant> V) {
  TWmiVariant r;
  r.Kind = TKind::Array;
  r.Items = std::move(V);
  return r;
}

std::string TWmiVariant::AsText() const {
  switch (Kind) {
    case TKind::Integer: return std::to_string(Integer);
    case TKind::Real: return RealText(Real);
    case TKind::Boolean: return Boolean ? "True" : "False";
    case TKind::Text: return Text;
    default: return {};
  }
}

const TWmiProperty* TWmiObject::Find(const std::string& Name) const {
  for (const TWmiProperty& p : Properties)
    if (platform::SameTextAscii(p.Name, Name)) return &p;
  return nullptr;
}

// Registers the namespace first so that Instances accepts it. Objects for a namespace and class
// pair that is already held are appended, keeping insertion order.
void TWmiStaticBackEnd::AddObject(const std::string& Namespace, const std::string& ClassName, TWmiObject Object) {
  AddNamespace(Namespace);
  for (TEntry& e : FEntries)
    if (platform::SameTextAscii(e.Namespace, Namespace) && platform::SameTextAscii(e.ClassName, ClassName)) {
      e.Objects.push_back(std::move(Object));
      return;
    }
  FEntries.push_back({Namespace, ClassName, {std::move(Object)}});
}

void TWmiStaticBackEnd::AddNamespace(const std::string& Namespace) {
  for (const std::string& n : FNamespaces)
    if (platform::SameTextAscii(n, Namespace)) return;
  FNamespaces.push_back(Namespace);
}

// An unknown namespace is reported before an unknown class. A namespace registered only through
// AddNamespace gives "Invalid class" for every class. The matching objects are returned as a copy
// of the stored vector.
std::vector<TWmiObject> TWmiStaticBackEnd::Instances(const std::string& Namespace, const std::string& ClassName) {
  bool known = false;
  for (const std::string& n : FNamespaces) known = known || platform::SameTextAscii(n, Namespace);
  if (!known) throw EWmiError("Invalid namespace");
  for (const TEntry& e : FEntries)
    if (platform::SameTextAscii(e.Namespace, Namespace) && platform::SameTextAscii(e.ClassName, ClassName)) return e.Objects;
  throw EWmiError("Invalid class");
}

std::shared_ptr<TWmiBackEnd> GetWmiBackEnd() {
  TBackEndSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.Lock);
  // A null slot, at start or after SetWmiBackEnd(nullptr), is filled with the Linux back end under
  // the lock, so concurrent first calls create it only once.
  if (!slot.BackEnd) slot.BackEnd = CreateLinuxWmiBackEnd();
  return slot.BackEnd;
}

std::shared_ptr<TWmiBackEnd> SetWmiBackEnd(std::shared_ptr<TWmiBackEnd> BackEnd) {
  TBackEndSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.Lock);
  std::shared_ptr<TWmiBackEnd> previous = std::move(slot.BackEnd);
  slot.BackEnd = std::move(BackEnd);
  return previous;
}

// Each call takes the back-end pointer anew, so a replacement takes effect from the next query. A
// WHERE or selected property missing from any object raises "Invalid query" for the whole query
// instead of skipping that object. "*" returns each object unchanged, with all its properties.
std::vector<TWmiObject> WmiExecQuery(const std::string& Namespace, const std::string& Query) {
  const TWqlQuery q = ParseWql(Query);
  std::vector<TWmiObject> result;
  for (const TWmiObject& object : GetWmiBackEnd()->Instances(Namespace, q.ClassName)) {
    if (!q.WhereName.empty()) {
      const TWmiProperty* p = object.Find(q.WhereName);
      if (p == nullptr) InvalidQuery();
      if (!Matches(*p, q.WhereValue)) continue;
    }
    if (q.Properties.empty()) {
      result.push_back(object);
      continue;
    }
    TWmiObject selected;
    for (const std::string& name : q.Properties) {
      const TWmiProperty* p = object.Find(name);
      if (p == nullptr) InvalidQuery();
      selected.Properties.push_back(*p);
    }
    result.push_back(std::move(selected));
  }
  return result;
}

// Parse errors, back-end errors and a missing property all end as -1 here. Zero or several objects
// return their count and leave Text empty.
int32_t WmiGetValue(const std::string& Query, const std::string& PropertyName, std::string& Text) {
  Text.clear();
  try {
    std::vector<TWmiObject> objects = WmiExecQuery(kCimV2, Query);
    if (objects.size() != 1) return static_cast<int32_t>(objects.size());
    const TWmiProperty* p = objects[0].Find(PropertyName);
    if (p == nullptr) throw EWmiError("Not found");
    Text = CimValueToText(*p);
    return 1;
  } catch (const std::exception&) {
    return -1;
  }
}

// Chooses the text form by the declared CimType rather than by the variant's kind, so a
// CIM_BOOLEAN stored as an integer still reads True or False, and an unlisted type gives an empty
// string. Null reads "NULL" here, unlike "<null>" in WmiQuery.
std::string CimValueToText(const TWmiProperty& Property) {
  const TWmiVariant& v = Property.Value;
  if (v.IsNull()) return "NULL";
  switch (Property.CimType) {
    case CIM_SINT16: case CIM_SINT32: case CIM_SINT8: case CIM_UINT8: case CIM_UINT16: case CIM_UINT32:
    case CIM_SINT64: {
      // Taken as a 32-bit signed integer: larger values wrap.
      auto asInt32 = [](const TWmiVariant& e) {
        if (e.Kind == TWmiVariant::TKind::Text) return e.Text;
        // For example, 4294967295 becomes -1 and 2147483648 becomes -2147483648. Array elements,
        // of this and the string case, are joined with "|".
        return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(e.Integer)));
      };
      return v.IsArray() ? JoinTexts(v.Items, '|', asInt32) : asInt32(v);
    }
    case CIM_REAL32: case CIM_REAL64:
      return v.AsText();
    case CIM_STRING: case CIM_UINT64:
      return v.IsArray() ? JoinTexts(v.Items, '|', [](const TWmiVariant& e) { return e.AsText(); }) : v.AsText();
    case CIM_BOOLEAN:
      return (v.Kind == TWmiVariant::TKind::Boolean ? v.Boolean : v.Integer != 0) ? "True" : "False";
    case CIM_OBJECT:
      return "<CIM Object>";
    case CIM_DATETIME: case CIM_REFERENCE:
      return v.AsText();
    case CIM_CHAR16:
      return "<16-bit character>";
    default:
      return {};
  }
}

// Builds the query text without quoting, so Condition must be a complete WHERE clause in the form
// ParseWql accepts, such as "where IPEnabled=True". An empty Properties list gives "SELECT  FROM
// ...", which ParseWql rejects as invalid.
std::vector<std::vector<std::string>> WmiQuery(const std::string& ClassName, const std::vector<std::string>& Properties,
                                               const TWmiArrayFormatter& Formatter, const std::string& Condition) {
  std::string names;
  for (size_t i = 0; i < Properties.size(); ++i) names += (i ? "," : "") + Properties[i];
  std::string query = "SELECT " + names + " FROM " + ClassName;
  if (!Condition.empty()) query += " " + Condition;
  std::vector<std::vector<std::string>> rows;
  for (const TWmiObject& object : WmiExecQuery(kCimV2, query)) {
    std::vector<std::string> lines;
    for (const TWmiProperty& p : object.Properties) {
      std::string text;
      if (p.Value.IsNull()) text = "<null>";
      else if (!p.Value.IsArray()) text = p.Value.AsText();
      else text = Formatter ? Formatter(p.Value) : ArrayToText(p.Value);
      lines.push_back(p.Name + "=" + text);
    }
    rows.push_back(std::move(lines));
  }
  return rows;
}

// Nested arrays are bracketed recursively: the elements 1, null and [2,3] give "[1,<null>,[2,3]]".
std::string ArrayToText(const TWmiVariant& Array) {
  return "[" +
         JoinTexts(Array.Items, ',',
                   [](const TWmiVariant& e) {
                     if (e.IsNull()) return std::string("<null>");
                     if (e.IsArray()) return ArrayToText(e);
                     return e.AsText();
                   }) +
         "]";
}

std::string FormatIPv4Array(const TWmiVariant& Array) {
  std::string out;
  for (const TWmiVariant& e : Array.Items) {
    if (e.IsNull() || e.IsArray()) continue;
    std::string text = e.AsText();
    if (text.find('.') == std::string::npos) continue;
    if (!out.empty()) out.push_back(',');
    out += text;
  }
  if (out.find(',') != std::string::npos) out = "[" + out + "]";
  return out;
}

// Joins the three values with no separator. Each comes from its own query, and a query that fails
// or finds zero or several processors adds an empty string.
std::string GetProcessorInfo() {
  return FirstValue("SELECT Name FROM Win32_Processor", "Name") +
         FirstValue("SELECT Caption FROM Win32_Processor", "Caption") +
         FirstValue("SELECT L2CacheSize FROM Win32_Processor", "L2CacheSize");
}

std::string GetBiosSerial() { return FirstValue("SELECT SerialNumber FROM Win32_Bios", "SerialNumber"); }

std::string GetBaseBoardSerial() { return FirstValue("SELECT SerialNumber FROM Win32_BaseBoard", "SerialNumber"); }

std::string GetDiskModel() { return FirstValue("SELECT Model FROM Win32_DiskDrive", "Model"); }

// The formatter reduces the IPAddress array to IPv4 text. An adapter whose IPAddress or MACAddress
// is null reads "<null>" in its row, and the filter at the end drops every line that holds it.
void ListNetworkAdapters(std::vector<std::string>& List, int32_t Kind, const std::string& Separator) {
  List.clear();
  for (const auto& row : WmiQuery("Win32_NetworkAdapterConfiguration", {"IPAddress", "MACAddress"}, FormatIPv4Array,
                                  "where IPEnabled=True")) {
    std::string ip, mac;
    for (const std::string& line : row) {
      // The prefixes are the "name=" text that WmiQuery writes, 10 and 11 characters long, hence
      // the substr offsets.
      if (line.rfind("IPAddress=", 0) == 0) ip = line.substr(10);
      if (line.rfind("MACAddress=", 0) == 0) mac = line.substr(11);
    }
    switch (Kind) {
      case 0: List.push_back(ip + Separator + mac); break;
      case 1: List.push_back(ip); break;
      case 2: List.push_back(mac); break;
      default: break;
    }
  }
  // A missing value reads "<null>": such lines say nothing.
  std::erase_if(List, [](const std::string& line) { return line.find("<null>") != std::string::npos; });
}

std::string GetMacAddressesText() {
  std::vector<std::string> macs;
  // Kind 2 never uses the separator, so "=" has no effect here. The addresses are joined with
  // CRLF, with no line break after the last one.
  ListNetworkAdapters(macs, 2, "=");
  std::string text;
  for (size_t i = 0; i < macs.size(); ++i) text += (i ? "\r\n" : "") + macs[i];
  return text;
}

}  // namespace korvel

/*
 * Covers log level names and lookups, logging entry points that never throw, and the masking of
 * secrets in log texts. MaskSecrets does a cheap substring check, then masks JSON members, then
 * name=value pairs in what that pass produced. MaskSecretXML masks secret attributes, the Value of
 * Name/Value pair tags, and the text of secret elements; MaskTraceText runs the XML pass first and
 * then MaskSecrets. IsSecretArgument checks the thread's TSecretArgsScope chain first, then
 * property calls, then the method table.
 */
#include "objects/U_LogFile.h"

#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

#include "objects/U_Settings.h"

namespace korvel {

namespace {

// The index is the TLogLevel value, so the order must stay Error through Debug, 0 to 4.
const char* const kLevelNames[] = {"Error", "Warning", "Info", "Details", "Debug"};

// Only ASCII A–Z change, so bytes of multi-byte UTF-8 characters pass through untouched.
std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Splits "UserPINCode_2" into "User", "PIN", "Code", "2"-style words.
std::vector<std::string> NameWords(const std::string& name) {
  std::vector<std::string> words;
  std::string w;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Non-alphanumeric characters only split words and are dropped. A run of them never yields an
    // empty word.
    if (!IsAlnum(c)) {
      if (!w.empty()) words.push_back(w), w.clear();
      continue;
    }
    if (!w.empty()) {
      char p = w.back();
      bool lowerToUpper = IsLower(p) && IsUpper(c);
      // An uppercase letter ends an acronym when a lowercase letter follows it. In "PINCode", the
      // C sees N before it and o after it, so "PIN" closes and "Code" begins.
      bool acronymEnd = IsUpper(p) && IsUpper(c) && i + 1 < name.size() && IsLower(name[i + 1]);
      if (lowerToUpper || acronymEnd) words.push_back(w), w.clear();
    }
    w += c;
  }
  if (!w.empty()) words.push_back(w);
  return words;
}

// Reads a JSON string token starting at the quote at pos; returns the position after the
// closing quote (or the end) and the raw content between the quotes.
size_t ReadJSONString(const std::string& t, size_t pos, std::string& content) {
  // A backslash keeps only the character after it, so an escaped quote does not end the string. An
  // unterminated string returns the text's size.
  size_t i = pos + 1;
  content.clear();
  while (i < t.size() && t[i] != '"') {
    if (t[i] == '\\' && i + 1 < t.size()) {
      content += t[i + 1];
      i += 2;
    } else {
      content += t[i++];
    }
  }
  return i < t.size() ? i + 1 : i;
}

size_t SkipBlanks(const std::string& t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

std::string MaskJSONMembers(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  bool maskNextValue = false;  // set by {"name": "<secret name>", "value": ...}
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    // A closing brace ends the object, so a secret name seen as a value does not mask a member of
    // the next object.
    if (c == '}') maskNextValue = false;
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    std::string token;
    size_t end = ReadJSONString(t, i, token);
    out.append(t, i, end - i);
    size_t colon = SkipBlanks(t, end);
    // A string not followed by a colon is a value or an array element, and it is copied as it
    // stands.
    if (colon >= t.size() || t[colon] != ':') {
      i = end;
      continue;
    }
    // A member: copy up to its value.
    size_t v = SkipBlanks(t, colon + 1);
    out.append(t, end, v - end);
    // For {"name": "PIN", "value": "1234"}, the value "PIN" sets the flag and the next member's
    // value becomes "*****". The next member is masked whatever its name.
    const bool secret = IsSecretName(token) || maskNextValue;
    // The flag is cleared at once, so it covers only the one member that follows.
    maskNextValue = false;
    if (v >= t.size()) {
      i = v;
      continue;
    }
    if (t[v] == '"') {
      std::string value;
      size_t vend = ReadJSONString(t, v, value);
      // An empty secret string stays "", so the log still shows that nothing was given.
      if (secret && !value.empty()) {
        out += std::string("\"") + cMaskedSecret + "\"";
      } else {
        out.append(t, v, vend - v);
        if (IsSecretName(value)) maskNextValue = true;
      }
      i = vend;
    } else if (t[v] == '{' || t[v] == '[') {
      // i stays on the brace or bracket, so the next pass copies it. The members inside are then
      // judged only by their own names.
      i = v;  // nested values are scanned on their own
    } else {
      // A bare value (number, true, null) runs to the next separator or line end. A masked one is
      // written quoted, so the log shows a string there.
      size_t vend = v;
      while (vend < t.size() && t[vend] != ',' && t[vend] != '}' && t[vend] != ']' && t[vend] != '\r' &&
             t[vend] != '\n')
        ++vend;
      if (secret) out += std::string("\"") + cMaskedSecret + "\"";
      else out.append(t, v, vend - v);
      i = vend;
    }
  }
  return out;
}

std::string MaskNameValuePairs(const std::string& t) {
  auto identStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  auto identChar = [](char c) { return IsAlnum(c) || c == '_'; };
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    // Only a name that starts the text or follows a separator counts.
    if (!identStart(t[i]) || (i > 0 && identChar(t[i - 1]))) {
      out += t[i++];
      continue;
    }
    size_t nameEnd = i;
    while (nameEnd < t.size() && identChar(t[nameEnd])) ++nameEnd;
    size_t eq = nameEnd;
    while (eq < t.size() && (t[eq] == ' ' || t[eq] == '\t')) ++eq;
    // A name that is not followed by '=' or does not mark a secret is copied whole, and scanning
    // resumes after it.
    if (eq >= t.size() || t[eq] != '=' || !IsSecretName(t.substr(i, nameEnd - i))) {
      out.append(t, i, nameEnd - i);
      i = nameEnd;
      continue;
    }
    size_t v = eq + 1;
    while (v < t.size() && (t[v] == ' ' || t[v] == '\t')) ++v;
    // The name, '=', blanks and opening quote are copied, then the mask. The closing quote is
    // copied on the next pass. An unterminated value masks the rest of the text.
    if (v < t.size() && (t[v] == '"' || t[v] == '\'')) {
      // A quoted value (an XML attribute): up to its closing quote.
      const char quote = t[v];
      size_t vend = t.find(quote, v + 1);
      if (vend == std::string::npos) vend = t.size();
      out.append(t, i, v + 1 - i);
      if (vend > v + 1) out += cMaskedSecret;
      i = vend;
      continue;
    }
    // An unquoted value ends at a line end, ';' or '&'. For example, "pwd=abc&x=1" becomes
    // "pwd=*****&x=1". An empty value gets no mask.
    size_t vend = v;
    while (vend < t.size() && t[vend] != '\r' && t[vend] != '\n' && t[vend] != ';' && t[vend] != '&') ++vend;
    out.append(t, i, v - i);
    if (vend > v) out += cMaskedSecret;
    i = vend;
  }
  return out;
}

// A cheap first look: no secret name can occur in a text without one of these.
bool MayHoldSecretName(const std::string& Text) {
  // Every match IsSecretName can make contains one of these substrings (pincode, a trailing pin
  // and a word starting with pin all contain "pin"). A text without them can be returned
  // unchanged.
  const std::string lower = LowerAscii(Text);
  return lower.find("pin") != std::string::npos || lower.find("pass") != std::string::npos ||
         lower.find("pwd") != std::string::npos || lower.find("pswd") != std::string::npos ||
         lower.find("login") != std::string::npos;
}

}  // namespace

// Levels above 4 give an empty name instead of indexing past the table.
std::string LogLevelName(uint8_t Level) { return Level <= 4 ? kLevelNames[Level] : std::string(); }

bool IsLogLevelName(const std::string& Name) {
  const std::string lower = LowerAscii(Name);
  for (uint8_t i = 0; i <= 4; ++i)
    if (LowerAscii(kLevelNames[i]) == lower) return true;
  return false;
}

TLogLevel LogLevelFromName(const std::string& Name) {
  const std::string lower = LowerAscii(Name);
  for (uint8_t i = 0; i <= 4; ++i)
    if (LowerAscii(kLevelNames[i]) == lower) return static_cast<TLogLevel>(i);
  return cDefaultLogLevel;
}

TLogLevel CurrentLogLevel() {
  if (auto settings = ExistingHostSettings()) return settings->LogLevel();
  return cDefaultLogLevel;
}

std::string GetLogLevelText() {
  std::string name = LogLevelName(CurrentLogLevel());
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "Уровень журналирования: " + name;
}

// Error and Warning pass whatever the setting. With Details current, Info (2) passes and Debug (4)
// does not.
bool LevelEnabled(uint8_t Level) { return Level <= ltWarning || Level <= CurrentLogLevel(); }

// Standard error is written and flushed first, so the line appears even when the logger is
// missing, inactive or throws.
void AddToLogAndStderr(const std::string& Text, uint8_t Level, const std::string& Data) {
  std::fprintf(stderr, "%s\n", Text.c_str());
  std::fflush(stderr);
  AddToLog(nullptr, Text, Level, Data);
}

// The text is logged as given; nothing is masked here.
void AddToLog(const TTraceSender* Sender, const std::string& Text, uint8_t Level, const std::string& Data) {
  try {
    auto loger = GetPluginLoger();
    if (!loger || !loger->IsActive() || !LevelEnabled(Level)) return;
    TTraceNames names;
    // Data becomes the record's only trace name; an empty Data adds none.
    if (!Data.empty()) names.push_back(Data);
    if (Level == ltError) loger->TraceErrorEx(Sender, Text, names, {});
    else loger->TraceMessageEx(Sender, Text, names, {});
  } catch (...) {
    // Logging never raises into its caller.
  }
}

void LogException(const TTraceSender* Sender, const std::string& Context, const std::exception& E) {
  std::string text = std::string("Exception ") + ExceptionClassName(E) + ": " + E.what();
  if (!Context.empty()) text = Context + ": " + text;
  AddToLog(Sender, text, ltError);
}

std::shared_ptr<TQnPluginLoger> GetLoger() { return GetPluginLoger(); }

// These substrings match anywhere in the name, so "UserPassword" and "LoginName" are both secret.
bool IsSecretName(const std::string& Name) {
  const std::string lower = LowerAscii(Name);
  if (lower.find("pass") != std::string::npos || lower.find("pwd") != std::string::npos ||
      lower.find("pswd") != std::string::npos ||
      lower.find("login") != std::string::npos || lower.find("pincode") != std::string::npos)
    return true;
  // Any name ending in "pin" counts, such as "UserPin".
  if (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "pin") == 0) return true;
  // A word that is "pin" followed only by digits counts. "Pin1_Value" gives "Pin1", which counts;
  // "Pinned" has letters after pin and does not.
  for (const auto& w : NameWords(Name)) {
    const std::string lw = LowerAscii(w);
    if (lw.compare(0, 3, "pin") != 0) continue;
    bool digits = true;
    for (size_t i = 3; i < lw.size(); ++i)
      if (lw[i] < '0' || lw[i] > '9') digits = false;
    if (digits) return true;
  }
  return false;
}

std::string MaskSecretValue(const std::string& Name, const std::string& Value) {
  // An empty value stays empty even under a secret name.
  return IsSecretName(Name) && !Value.empty() ? std::string(cMaskedSecret) : Value;
}

std::string MaskSecrets(const std::string& Text) {
  // The name=value pass runs over the JSON pass's output, and "*****" holds no secret name, so
  // masked values are not touched again.
  if (!MayHoldSecretName(Text)) return Text;
  return MaskNameValuePairs(MaskJSONMembers(Text));
}

namespace {

// Script methods with secret arguments or results. Positions count from 0.
struct TSecretMethod {
  const char* Name;
  int SecretArg;    // the argument that is a PIN or password; -1 none
  bool NamedValue;  // argument 0 names a parameter: argument 1 and the result are secrets
                    // when that name marks a secret
};

// Names are matched without regard to case. A method not in this table is judged only by a scope
// or as a property call.
const TSecretMethod kSecretMethods[] = {
    {"RequestPin", 1, false},               // KeyName, Pin, MaxLen[, DialogType]
    {"RequestPinEx", 5, false},             // five captions, Pin, MaxLen
    {"RequestLoginPassword", 0, false},     // Pswd
    {"ChangeLoginPassword", 0, false},      // Pswd
    {"SetCryptoParamValue", -1, true},      // Name, Value
    {"GetCryptoParamValue", -1, true},      // Name
    {"SetExternalCEParamValue", -1, true},  // Name, Value
    {"GetExternalCEParamValue", -1, true},  // Name
    {"GetCurrentCEParamValue", -1, true},   // Name
    {"SetCurrentCEParamValue", -1, true},   // Name, Value
};

// Properties whose values are secrets though their names do not say so.
const char* const kSecretProperties[] = {"InputTextData"};

const TSecretMethod* FindSecretMethod(const std::string& Method) {
  const std::string lower = LowerAscii(Method);
  for (const auto& m : kSecretMethods)
    if (LowerAscii(m.Name) == lower) return &m;
  return nullptr;
}

// Unlike the method table, these two names must match exactly in case.
bool IsPropertyCall(const std::string& Method) { return Method == "GetProperty" || Method == "SetProperty"; }

}  // namespace

bool IsSecretProperty(const std::string& Name) {
  if (IsSecretName(Name)) return true;
  const std::string lower = LowerAscii(Name);
  for (const char* p : kSecretProperties)
    if (LowerAscii(p) == lower) return true;
  return false;
}

bool IsSecretArgument(const std::string& Method, const std::vector<std::string>& Args, size_t Index) {
  // Positions the command layer marked win first, whatever else the method is.
  if (TSecretArgsScope::Marks(Method, Index)) return true;
  // For property calls only the value at index 1 can be secret, and only when the property name at
  // index 0 is. The method table is not consulted.
  if (IsPropertyCall(Method)) return Index == 1 && !Args.empty() && IsSecretProperty(Args[0]);
  const TSecretMethod* m = FindSecretMethod(Method);
  if (!m) return false;
  // For example, RequestPinEx marks index 5 and RequestLoginPassword marks index 0.
  if (m->SecretArg >= 0 && Index == static_cast<size_t>(m->SecretArg)) return true;
  // SetCryptoParamValue("UserPIN", "1") marks index 1, because argument 0 names a secret.
  return m->NamedValue && Index == 1 && !Args.empty() && IsSecretName(Args[0]);
}

bool IsSecretResult(const std::string& Method, const std::vector<std::string>& Args) {
  // Only property reads and methods with NamedValue make a result secret. Positional PIN arguments
  // and scope marks do not.
  if (IsPropertyCall(Method)) return !Args.empty() && IsSecretProperty(Args[0]);
  const TSecretMethod* m = FindSecretMethod(Method);
  return m && m->NamedValue && !Args.empty() && IsSecretName(Args[0]);
}

namespace {

// '-', '.' and ':' are included so that prefixed and dotted names are read whole.
bool XMLNameChar(char c) { return IsAlnum(c) || c == '_' || c == '-' || c == '.' || c == ':'; }

// The attributes of one tag from Pos (after the tag's name) to its ">", each as its name
// and value; quotes may come escaped (\"), as XML inside a JSON text has them.
std::vector<std::pair<std::string, std::string>> TagAttributes(const std::string& Text, size_t Pos) {
  std::vector<std::pair<std::string, std::string>> attrs;
  size_t i = Pos;
  // The scan stops at '>' or at a new '<', so one tag's attributes never run into the next tag.
  while (i < Text.size() && Text[i] != '>' && Text[i] != '<') {
    if (!XMLNameChar(Text[i])) {
      ++i;
      continue;
    }
    const size_t b = i;
    while (i < Text.size() && XMLNameChar(Text[i])) ++i;
    const std::string name = Text.substr(b, i - b);
    while (i < Text.size() && (Text[i] == ' ' || Text[i] == '\t')) ++i;
    // A word without '=' (a bare word, '/') is skipped and the scan goes on from after it.
    if (i >= Text.size() || Text[i] != '=') continue;
    ++i;
    while (i < Text.size() && (Text[i] == ' ' || Text[i] == '\t' || Text[i] == '\\')) ++i;
    if (i >= Text.size() || (Text[i] != '"' && Text[i] != '\'')) continue;
    size_t end = Text.find(Text[i], i + 1);
    if (end == std::string::npos) end = Text.size();
    size_t valueEnd = end;
    // The backslash before an escaped closing quote is dropped, so Name=\"PIN\" yields PIN.
    if (valueEnd > i + 1 && Text[valueEnd - 1] == '\\') --valueEnd;
    attrs.emplace_back(name, Text.substr(i + 1, valueEnd - i - 1));
    i = end < Text.size() ? end + 1 : end;
  }
  return attrs;
}

// A tag such as <Param Name="PIN" Value="..."/> is a parameter-value pair: its Value is
// a secret when its Name marks one.
bool IsSecretPairTag(const std::string& Text, size_t Pos) {
  for (const auto& [name, value] : TagAttributes(Text, Pos))
    if (LowerAscii(name) == "name" && IsSecretName(value)) return true;
  return false;
}

}  // namespace

std::string MaskSecretXML(const std::string& Text) {
  // A text with no '<' or no possible secret name is returned unchanged.
  if (Text.find('<') == std::string::npos || !MayHoldSecretName(Text)) return Text;
  std::string out;
  out.reserve(Text.size());
  size_t i = 0;
  while (i < Text.size()) {
    if (Text[i] != '<') {
      out += Text[i++];
      continue;
    }
    // A tag: its name, then attributes name="value" up to ">".
    size_t j = i + 1;
    const bool closing = j < Text.size() && Text[j] == '/';
    if (closing) ++j;
    size_t nameEnd = j;
    while (nameEnd < Text.size() && XMLNameChar(Text[nameEnd])) ++nameEnd;
    const std::string tagName = Text.substr(j, nameEnd - j);
    out.append(Text, i, nameEnd - i);
    i = nameEnd;
    // The whole attribute list is read before anything is copied, so a Value before its Name is
    // still masked.
    const bool pair = !closing && IsSecretPairTag(Text, i);
    bool selfClosing = false;
    while (i < Text.size() && Text[i] != '>') {
      if (Text[i] == '"' || Text[i] == '\'') {  // an attribute value: after its name and "="
        const char quote = Text[i];
        size_t end = Text.find(quote, i + 1);
        if (end == std::string::npos) end = Text.size();
        // An escaped quote (\") keeps its backslash before the closing quote too.
        size_t valueEnd = end;
        // When the opening quote was escaped (out ends in a backslash), the backslash before the
        // closing quote stays outside the mask. Password=\"abc\" becomes Password=\"*****\".
        if (!out.empty() && out.back() == '\\' && valueEnd > i + 1 && Text[valueEnd - 1] == '\\') --valueEnd;
        // The attribute name: the word before "=" before this quote.
        size_t k = out.size();
        if (k > 0 && out[k - 1] == '\\') --k;
        while (k > 0 && (out[k - 1] == ' ' || out[k - 1] == '\t')) --k;
        std::string attr;
        if (k > 0 && out[k - 1] == '=') {
          size_t e = k - 1;
          while (e > 0 && (out[e - 1] == ' ' || out[e - 1] == '\t')) --e;
          size_t b = e;
          while (b > 0 && XMLNameChar(out[b - 1])) --b;
          attr = out.substr(b, e - b);
        }
        out += quote;
        const bool secret = IsSecretName(attr) || (pair && LowerAscii(attr) == "value");
        // An empty value stays empty.
        if (secret && valueEnd > i + 1) out += cMaskedSecret;
        else out.append(Text, i + 1, valueEnd - i - 1);
        out.append(Text, valueEnd, end - valueEnd);
        // An unterminated value gets no closing quote, and i ends at the text's end.
        if (end < Text.size()) out += quote;
        i = end < Text.size() ? end + 1 : end;
        continue;
      }
      // Only a '/' directly before '>' leaves selfClosing set, because any later character resets
      // it.
      selfClosing = Text[i] == '/';
      out += Text[i++];
    }
    if (i < Text.size()) out += Text[i++];  // ">"
    // Text is masked only after an opening, non-self-closing tag with a secret name.
    // <PIN>1234</PIN> becomes <PIN>*****</PIN>.
    if (closing || selfClosing || !IsSecretName(tagName)) continue;
    // The text of a secret element, up to the next tag.
    size_t end = Text.find('<', i);
    if (end == std::string::npos) end = Text.size();
    if (end > i) out += cMaskedSecret;
    i = end;
  }
  return out;
}

namespace {
// The innermost scope of the thread; each scope links to the one it replaced.
thread_local const TSecretArgsScope* tlsSecretArgs = nullptr;
}  // namespace

// Scopes nest on the thread and must end in reverse order of creation, which automatic variables
// ensure. Each destructor restores the outer scope.
TSecretArgsScope::TSecretArgsScope(std::string Method, std::vector<size_t> Positions)
    : FMethod(std::move(Method)), FPositions(std::move(Positions)), FOuter(tlsSecretArgs) {
  tlsSecretArgs = this;
}

TSecretArgsScope::~TSecretArgsScope() { tlsSecretArgs = FOuter; }

// Every scope in the chain is searched, outer ones too. Method names are compared without regard
// to case.
bool TSecretArgsScope::Marks(const std::string& Method, size_t Index) {
  for (const TSecretArgsScope* s = tlsSecretArgs; s; s = s->FOuter) {
    if (LowerAscii(s->FMethod) != LowerAscii(Method)) continue;
    for (size_t p : s->FPositions)
      if (p == Index) return true;
  }
  return false;
}

std::string ValueForLog(std::string_view Value) {
  // The second argument is true when the whole value may be shown: it fits cPageValueLimit or
  // Debug is enabled. The last argument is all that differs from NoteForLog.
  return ShortenedValue(Value, Value.size() <= cPageValueLimit || LevelEnabled(ltDebug), false);
}

std::string NoteForLog(std::string_view Text) {
  return ShortenedValue(Text, Text.size() <= cPageValueLimit || LevelEnabled(ltDebug), true);
}

std::string MaskTraceText(const std::string& Text) { return MaskSecrets(MaskSecretXML(Text)); }

}  // namespace korvel

#include "objects/U_LogFile.h"

#include <cctype>

#include "objects/U_Settings.h"

namespace korvel {

namespace {

const char* const kLevelNames[] = {"Error", "Warning", "Info", "Details", "Debug"};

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
    if (!IsAlnum(c)) {
      if (!w.empty()) words.push_back(w), w.clear();
      continue;
    }
    if (!w.empty()) {
      char p = w.back();
      bool lowerToUpper = IsLower(p) && IsUpper(c);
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
    if (colon >= t.size() || t[colon] != ':') {
      i = end;
      continue;
    }
    // A member: copy up to its value.
    size_t v = SkipBlanks(t, colon + 1);
    out.append(t, end, v - end);
    const bool secret = IsSecretName(token) || maskNextValue;
    maskNextValue = false;
    if (v >= t.size()) {
      i = v;
      continue;
    }
    if (t[v] == '"') {
      std::string value;
      size_t vend = ReadJSONString(t, v, value);
      if (secret && !value.empty()) {
        out += std::string("\"") + cMaskedSecret + "\"";
      } else {
        out.append(t, v, vend - v);
        if (IsSecretName(value)) maskNextValue = true;
      }
      i = vend;
    } else if (t[v] == '{' || t[v] == '[') {
      i = v;  // nested values are scanned on their own
    } else {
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
    if (eq >= t.size() || t[eq] != '=' || !IsSecretName(t.substr(i, nameEnd - i))) {
      out.append(t, i, nameEnd - i);
      i = nameEnd;
      continue;
    }
    size_t v = eq + 1;
    while (v < t.size() && (t[v] == ' ' || t[v] == '\t')) ++v;
    size_t vend = v;
    while (vend < t.size() && t[vend] != '\r' && t[vend] != '\n' && t[vend] != ';' && t[vend] != '&') ++vend;
    out.append(t, i, v - i);
    if (vend > v) out += cMaskedSecret;
    i = vend;
  }
  return out;
}

}  // namespace

std::string LogLevelName(uint8_t Level) { return Level <= 4 ? kLevelNames[Level] : std::string(); }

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

bool LevelEnabled(uint8_t Level) { return Level <= ltWarning || Level <= CurrentLogLevel(); }

void AddToLog(const TTraceSender* Sender, const std::string& Text, uint8_t Level, const std::string& Data) {
  try {
    auto loger = GetPluginLoger();
    if (!loger || !loger->IsActive() || !LevelEnabled(Level)) return;
    TTraceNames names;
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

bool IsSecretName(const std::string& Name) {
  const std::string lower = LowerAscii(Name);
  if (lower.find("pass") != std::string::npos || lower.find("pwd") != std::string::npos ||
      lower.find("login") != std::string::npos || lower.find("pincode") != std::string::npos)
    return true;
  if (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "pin") == 0) return true;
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
  return IsSecretName(Name) && !Value.empty() ? std::string(cMaskedSecret) : Value;
}

std::string MaskSecrets(const std::string& Text) {
  const std::string lower = LowerAscii(Text);
  if (lower.find("pin") == std::string::npos && lower.find("pass") == std::string::npos &&
      lower.find("pwd") == std::string::npos && lower.find("login") == std::string::npos)
    return Text;
  return MaskNameValuePairs(MaskJSONMembers(Text));
}

}  // namespace korvel

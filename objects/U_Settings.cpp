#include "objects/U_Settings.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include "objects/CurrencyStorage.h"
#include "objects/U_UserWaits.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

void RemoveFirstNoCase(std::string& s, const std::string& what) {
  auto pos = LowerAscii(s).find(what);
  if (pos != std::string::npos) s.erase(pos, what.size());
}

const char kServer[] = "Server";
const char kLog[] = "Log";
const char kHTTP[] = "Server_HTTP";
const char kHTTPS[] = "Server_HTTPS";
const char kSeal[] = "Seal";
const char kCrypto[] = "Crypto";

// The absolute entries of a ";"-separated list, trimmed.
std::vector<std::string> AbsoluteFolders(const std::string& Text) {
  std::vector<std::string> folders;
  size_t start = 0;
  while (start <= Text.size()) {
    size_t end = Text.find(';', start);
    if (end == std::string::npos) end = Text.size();
    const std::string entry = platform::Trim(Text.substr(start, end - start));
    if (!entry.empty() && entry[0] == '/') folders.push_back(entry);
    start = end + 1;
  }
  return folders;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string ExtractDomain(const std::string& URL, bool KeepPort) {
  std::string s = platform::Trim(URL);
  RemoveFirstNoCase(s, "http://");
  RemoveFirstNoCase(s, "https://");
  auto slash = s.find('/');
  if (slash != std::string::npos) s.erase(slash);
  if (!KeepPort) {
    auto colon = s.find(':');
    if (colon != std::string::npos) s.erase(colon);
  }
  return LowerAscii(s);
}

namespace {

// "http" or "https" "://" host [":" port], then the rest: empty for an origin; empty or
// starting with "/", "?" or "#" for a page address. The host is letters, digits, ".", "-"
// and "_"; user-info ("user@"), an empty host, a port that is not 1 to 5 digits and any
// other character make the address no web address.
bool ParseWebAddress(const std::string& URL, bool OriginOnly) {
  const std::string s = LowerAscii(URL);
  const size_t schemeEnd = s.find("://");
  if (schemeEnd == std::string::npos) return false;
  const std::string scheme = s.substr(0, schemeEnd);
  if (scheme != "http" && scheme != "https") return false;
  size_t i = schemeEnd + 3;
  const size_t hostStart = i;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= '0' && s[i] <= '9') || s[i] == '.' ||
                          s[i] == '-' || s[i] == '_'))
    ++i;
  if (i == hostStart) return false;
  if (i < s.size() && s[i] == ':') {
    const size_t portStart = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == portStart || i - portStart > 5) return false;
  }
  if (i == s.size()) return true;
  if (OriginOnly) return false;
  return s[i] == '/' || s[i] == '?' || s[i] == '#';
}

}  // namespace

bool IsWebPageAddress(const std::string& URL) { return ParseWebAddress(URL, false); }

bool IsWebOrigin(const std::string& Origin) { return ParseWebAddress(Origin, true); }

// ---------------------------------------------------------------------------------------
// TBaseDomainList

int TBaseDomainList::IndexOf(const std::string& S) const {
  const std::string lower = LowerAscii(S);
  for (size_t i = 0; i < FItems.size(); ++i)
    if (LowerAscii(FItems[i]) == lower) return static_cast<int>(i);
  return -1;
}

void TBaseDomainList::RemoveEmpty() {
  for (size_t i = FItems.size(); i-- > 0;)
    if (platform::Trim(FItems[i]).empty()) Delete(i);
}

std::string TBaseDomainList::GetDelimitedText() const {
  if (FItems.size() == 1 && FItems[0].empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < FItems.size(); ++i) {
    const std::string& s = FItems[i];
    bool quote = false;
    for (char c : s)
      if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == ';') quote = true;
    if (i > 0) out += ';';
    if (!quote) {
      out += s;
      continue;
    }
    out += '"';
    for (char c : s) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

void TBaseDomainList::SetDelimitedText(const std::string& Text) {
  FItems.clear();
  const std::string& v = Text;
  size_t i = 0;
  bool notFirst = false;
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (i < v.size()) {
    if (notFirst && i < v.size() && v[i] == ';') ++i;
    while (i < v.size() && isBlank(v[i])) ++i;
    if (i < v.size()) {
      if (v[i] == '"') {
        std::string item;
        size_t j = i + 1;
        while (j < v.size()) {
          if (v[j] == '"') {
            if (j + 1 < v.size() && v[j + 1] == '"') {
              item += '"';
              j += 2;
              continue;
            }
            break;
          }
          item += v[j++];
        }
        FItems.push_back(item);
        i = j + 1;
      } else {
        size_t j = i;
        while (j < v.size() && !isBlank(v[j]) && v[j] != ';') ++j;
        FItems.push_back(v.substr(i, j - i));
        i = j;
      }
    } else if (notFirst) {
      FItems.push_back("");
    }
    while (i < v.size() && isBlank(v[i])) ++i;
    notFirst = true;
  }
}

// ---------------------------------------------------------------------------------------
// TDomainList

TDomainList::TDomainList(std::string FixedHostName) : FFixedHostName(std::move(FixedHostName)) {
  std::lock_guard<std::mutex> guard(FListLock);
  Rebuild();
}

void TDomainList::Rebuild() {
  FLookup.Clear();
  FLookup.Add(FFixedHostName);
  FEntries.RemoveEmpty();
  for (const auto& entry : FEntries.Items()) {
    const std::string domain = ExtractDomain(entry, false);
    if (!domain.empty()) FLookup.Add(domain);
  }
}

std::string TDomainList::GetDomainsText() const {
  std::lock_guard<std::mutex> guard(FListLock);
  return FEntries.GetDelimitedText();
}

void TDomainList::SetDomainsText(const std::string& Text) {
  std::lock_guard<std::mutex> guard(FListLock);
  if (Text == FEntries.GetDelimitedText()) return;
  FEntries.SetDelimitedText(Text);
  Rebuild();
}

std::vector<std::string> TDomainList::Entries() const {
  std::lock_guard<std::mutex> guard(FListLock);
  return FEntries.Items();
}

std::vector<std::string> TDomainList::LookupEntries() const {
  std::lock_guard<std::mutex> guard(FListLock);
  return FLookup.Items();
}

bool TDomainList::InLookup(const std::string& Domain) const {
  std::lock_guard<std::mutex> guard(FListLock);
  return FLookup.IndexOf(Domain) >= 0;
}

void TDomainList::AddTrusted(const std::string& DomainWithPort) {
  std::lock_guard<std::mutex> guard(FListLock);
  if (FEntries.IndexOf(DomainWithPort) < 0) FEntries.Add(DomainWithPort);
  const std::string domain = ExtractDomain(DomainWithPort, false);
  if (!domain.empty() && FLookup.IndexOf(domain) < 0) FLookup.Add(domain);
}

bool TDomainList::IsTrusted(const std::string& Origin, const std::string& Referer) {
  if (!Origin.empty() && (!IsWebOrigin(Origin) || !InLookup(ExtractDomain(Origin, false)))) return false;
  if (!Referer.empty() && (!IsWebPageAddress(Referer) || !InLookup(ExtractDomain(Referer, false)))) return false;
  return true;
}

std::string TDomainList::GetAllowOrigin(const std::string& Origin) const {
  if (Origin.empty()) return "*";
  if (IsWebOrigin(Origin) && InLookup(ExtractDomain(Origin, false))) return Origin;
  return "null";
}

// ---------------------------------------------------------------------------------------
// TDomainListPlus

void TDomainListPlus::SetOnConfirmDomain(TConfirmDomainEvent Event) {
  std::lock_guard<std::mutex> guard(FEventLock);
  FOnConfirmDomain = std::move(Event);
}

void TDomainListPlus::SetOnDomainsChanged(TDomainsChangedEvent Event) {
  std::lock_guard<std::mutex> guard(FEventLock);
  FOnDomainsChanged = std::move(Event);
}

struct TDomainListPlus::TQuestions {
  std::mutex Lock;
  std::condition_variable Done;
  TBaseDomainList Pending;  // domains (without port) with an open question
  TBaseDomainList Refused;  // domains (without port) the user refused
  int Waiters = 0;
  std::map<std::string, uint32_t> KeyWaiters;  // requests waiting for each open question
  TDomainListPlus* Owner = nullptr;  // nothing once the list has gone
};

TDomainListPlus::TDomainListPlus(std::string FixedHostName)
    : TDomainList(std::move(FixedHostName)), FQuestions(std::make_shared<TQuestions>()) {
  FQuestions->Owner = this;
}

TDomainListPlus::~TDomainListPlus() {
  std::lock_guard<std::mutex> guard(FQuestions->Lock);
  FQuestions->Owner = nullptr;
}

bool TDomainListPlus::IsTrusted(const std::string& Origin, const std::string& Referer) {
  return IsTrusted(Origin, Referer, TTrustWait{});
}

bool TDomainListPlus::IsTrusted(const std::string& Origin, const std::string& Referer, const TTrustWait& Wait) {
  if (Origin.empty() && Referer.empty()) return false;
  // A value that names no web page ("null" from a sandboxed frame or a local file,
  // another scheme, no host, user-info) is never trusted and never shown to the user.
  if (!Origin.empty() && !IsWebOrigin(Origin)) return false;
  if (!Referer.empty() && !IsWebPageAddress(Referer)) return false;
  if (TDomainList::IsTrusted(Origin, Referer)) return true;
  {
    std::lock_guard<std::mutex> guard(FEventLock);
    if (!FOnConfirmDomain) return false;
  }
  // Each page whose domain is not trusted is asked about, the Origin's first: the
  // question must name the page that actually sends the command.
  for (const std::string* value : {&Origin, &Referer}) {
    if (value->empty() || InLookup(ExtractDomain(*value, false))) continue;
    if (!ConfirmPage(*value, Wait)) return false;
  }
  return TDomainList::IsTrusted(Origin, Referer);
}

int TDomainListPlus::PendingWaiters() {
  std::lock_guard<std::mutex> guard(FQuestions->Lock);
  return FQuestions->Waiters;
}

bool TDomainListPlus::ConfirmPage(const std::string& URL, const TTrustWait& Wait) {
  const std::string domain = ExtractDomain(URL, true);
  const std::string key = ExtractDomain(URL, false);
  std::shared_ptr<TQuestions> q = FQuestions;
  auto settings = ExistingHostSettings();
  const uint32_t share = settings ? settings->UserWaitThreads() : THostSettings::cDefaultUserWaitThreads;
  const uint32_t maxWaiters = settings ? settings->QuestionWaiters() : THostSettings::cDefaultQuestionWaiters;
  settings.reset();
  std::optional<TUserWaitSlot> slot;
  std::unique_lock<std::mutex> lock(q->Lock);
  if (q->Refused.IndexOf(key) >= 0) return false;
  if (InLookup(key)) return true;
  // The pending check and the entry are one step: one question per domain at a time. The
  // question runs on its own thread, so that this request can give up waiting for it.
  const bool asker = q->Pending.IndexOf(key) < 0;
  // Requests waiting for the user are few: one question per domain with a few requests
  // waiting for its answer, no more open questions than places for waiting requests, and
  // each waiting request on a place of its own. Any other is refused at once.
  const char* full = nullptr;
  if (asker ? q->Pending.Count() >= share : q->KeyWaiters[key] >= maxWaiters)
    full = asker ? "too many open questions" : "too many requests wait for its question";
  if (!full) {
    slot.emplace();
    if (!slot->Held()) full = "every place for requests waiting for the user is taken";
  }
  if (full) {
    if (!asker && q->KeyWaiters[key] == 0) q->KeyWaiters.erase(key);
    lock.unlock();
    AddToLog(this, "Trusted domain question: request of " + domain + " refused, " + full, ltWarning);
    return false;
  }
  if (asker) {
    q->Pending.Add(key);
    try {
      std::thread(AskUser, q, URL, domain, key).detach();
    } catch (...) {
      q->Pending.Delete(static_cast<size_t>(q->Pending.IndexOf(key)));
      return false;
    }
  } else {
    ++q->Waiters;
    ++q->KeyWaiters[key];
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Wait.TimeoutMs);
  bool answered = false;
  for (;;) {
    if (q->Pending.IndexOf(key) < 0) {
      answered = true;
      break;
    }
    if (Wait.Cancelled) {
      // The check may look at the socket: not under the lock.
      lock.unlock();
      const bool cancelled = Wait.Cancelled();
      lock.lock();
      if (cancelled) break;
      if (q->Pending.IndexOf(key) < 0) continue;
    }
    if (Wait.TimeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) break;
    q->Done.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (!asker) {
    --q->Waiters;
    if (--q->KeyWaiters[key] == 0) q->KeyWaiters.erase(key);
  }
  if (!answered) {
    lock.unlock();
    AddToLog(this, "Trusted domain question not answered in time: " + domain, ltWarning);
    return false;
  }
  return q->Refused.IndexOf(key) < 0 && InLookup(key);
}

void TDomainListPlus::AskUser(std::shared_ptr<TQuestions> Questions, std::string URL, std::string Domain,
                              std::string Key) {
  TConfirmDomainEvent confirm;
  TDomainsChangedEvent changed;
  {
    std::lock_guard<std::mutex> guard(Questions->Lock);
    if (TDomainListPlus* owner = Questions->Owner) {
      std::lock_guard<std::mutex> events(owner->FEventLock);
      confirm = owner->FOnConfirmDomain;
      changed = owner->FOnDomainsChanged;
    }
  }
  bool ok = false;
  try {
    ok = confirm && confirm(URL, Domain);
  } catch (...) {
    ok = false;
  }
  {
    // Under the lock the list cannot go away.
    std::lock_guard<std::mutex> guard(Questions->Lock);
    TDomainListPlus* owner = Questions->Owner;
    if (ok && owner) {
      try {
        owner->AddTrusted(Domain);
        if (changed) changed();
      } catch (...) {
      }
    }
    const int at = Questions->Pending.IndexOf(Key);
    if (at >= 0) Questions->Pending.Delete(static_cast<size_t>(at));
    if (!ok && Questions->Refused.IndexOf(Key) < 0) Questions->Refused.Add(Key);
    if (ok) AddToLog(owner, "Trusted domain ADDED: " + Domain, ltInfo);
    else AddToLog(owner, "Trusted domain CANCELED: " + Domain, ltWarning);
  }
  Questions->Done.notify_all();
}

// ---------------------------------------------------------------------------------------
// Section settings

void TDaemonSettings::Load(const TMemIniFile& Ini, const std::string& Section) {
  SetPort(Ini.ReadInteger(Section, "Port", DefaultPort()));
}

void TDaemonSettings::Save(TMemIniFile& Ini, const std::string& Section) { Ini.WriteInteger(Section, "Port", Port()); }

std::string TDaemonSettings::GetText() const { return "Port: " + std::to_string(Port()); }

bool TDaemonSettings::IsChanged(const TMemIniFile& Ini, const std::string& Section) const {
  return Ini.ReadInteger(Section, "Port", DefaultPort()) != Port();
}

void TCommonSettings::Load(const TMemIniFile& Ini, const std::string& Section) {
  SetDomainsText(Ini.ReadString(Section, "Domains", DefaultDomains));
}

void TCommonSettings::Save(TMemIniFile& Ini, const std::string& Section) {
  Ini.WriteString(Section, "Domains", GetDomainsText());
}

std::string TCommonSettings::GetText() const { return "Domains: " + GetDomainsText(); }

bool TCommonSettings::IsChanged(const TMemIniFile& Ini, const std::string& Section) const {
  return Ini.ReadString(Section, "Domains", DefaultDomains) != GetDomainsText();
}

// ---------------------------------------------------------------------------------------
// TSealSettings

TSealSettings::TSealSettings() { SetDefaultKey(); }

void TSealSettings::Load(const TMemIniFile& Ini, const std::string& Section) {
  const std::string exponent = platform::Trim(Ini.ReadString(Section, "Exponent", ""));
  const std::string modulus = platform::Trim(Ini.ReadString(Section, "Modulus", ""));
  if (exponent.empty() && modulus.empty()) {
    SetDefaultKey();
  } else if (!SetKey(exponent, modulus)) {
    SetDefaultKey();
    AddToLog(nullptr, "Seal key of the settings is not valid; the program's key is used", ltWarning);
  }
}

void TSealSettings::Save(TMemIniFile&, const std::string&) {}

std::string TSealSettings::GetText() const { return IsNotDefault() ? "Seal key: settings" : "Seal key: program"; }

bool TSealSettings::IsChanged(const TMemIniFile&, const std::string&) const { return false; }

bool TSealSettings::IsNotDefault() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FExponent != kDefaultSealExponent || FModulus != kDefaultSealModulus;
}

std::string TSealSettings::Exponent() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FExponent;
}

std::string TSealSettings::Modulus() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FModulus;
}

bool TSealSettings::SetKey(const std::string& Exponent, const std::string& Modulus) {
  if (!IsValidSealKey(TSealKey{Exponent, Modulus})) return false;
  std::lock_guard<std::mutex> guard(FLock);
  FExponent = Exponent;
  FModulus = Modulus;
  return true;
}

void TSealSettings::SetDefaultKey() {
  std::lock_guard<std::mutex> guard(FLock);
  FExponent = kDefaultSealExponent;
  FModulus = kDefaultSealModulus;
}

// ---------------------------------------------------------------------------------------
// THostSettings

namespace {
// A decimal 64-bit value; the default for a missing or malformed one.
int64_t ReadInt64(const TMemIniFile& Ini, const std::string& Section, const std::string& Key, int64_t Default) {
  const std::string text = platform::Trim(Ini.ReadString(Section, Key, ""));
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return Default;
  return std::stoll(text);
}
}  // namespace

THostSettings::THostSettings(const std::string& FileName, std::string FixedHostName)
    : CommonSettings(std::move(FixedHostName)), FIni(std::make_unique<TMemIniFile>(FileName)) {
  SetDefaults();
}

void THostSettings::SetDefaults() {
  SetDevMode(false);
  SetLogFileName("");
  SetLogLevel(ltDetails);
  SetProxyMonitor(true);
  SetTrustInBrowsers(true);
  SetDialogsMode(TDialogsMode::Auto);
  HTTPSettings.SetDefaultPort(10882);
  HTTPSSettings.SetDefaultPort(10883);
  SealSettings.SetDefaultKey();
  SetRequestTimeoutMs(cDefaultRequestTimeoutMs);
  SetBodyBudget(cDefaultBodyBudget);
  SetMaxLiveObjects(cDefaultMaxLiveObjects);
  SetFileFolders(DefaultFileFolders());
  SetOwnUserOnly(true);
  SetKeptDataBudget(cDefaultKeptDataBudget);
  SetUserWaitThreads(cDefaultUserWaitThreads);
  SetQuestionWaiters(cDefaultQuestionWaiters);
}

std::vector<std::string> THostSettings::DefaultFileFolders() {
  std::string user;
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    user = found->pw_name;
  // A user name that could leave the media folders names none of them.
  if (user.empty() || user == "." || user == ".." || user.find('/') != std::string::npos) return {};
  return {"/media/" + user, "/run/media/" + user};
}

std::vector<std::string> THostSettings::FileFolders() const {
  std::lock_guard<std::mutex> guard(FIniLock);
  return FFileFolders;
}

void THostSettings::SetFileFolders(const std::vector<std::string>& Value) {
  std::lock_guard<std::mutex> guard(FIniLock);
  FFileFolders = Value;
}

std::string THostSettings::LogFileName() const {
  std::lock_guard<std::mutex> guard(FIniLock);
  return FLogFileName;
}

void THostSettings::SetLogFileName(const std::string& Value) {
  std::lock_guard<std::mutex> guard(FIniLock);
  FLogFileName = Value;
}

void THostSettings::Load() {
  std::string unknownLevel;
  {
    std::lock_guard<std::mutex> guard(FIniLock);
    LoadLocked(unknownLevel);
  }
  // Said after the lock is released: the log reads the settings' level when it writes.
  if (!unknownLevel.empty())
    AddToLog(nullptr, "Unknown log level \"" + unknownLevel + "\" in [Log] LogLevel: " + LogLevelName(LogLevel()) +
                          " is used (the levels are Error, Warning, Info, Details, Debug)",
             ltWarning);
}

void THostSettings::LoadLocked(std::string& UnknownLogLevel) {
  SetDevMode(FIni->ReadBool(kServer, "DevMode", false));
  FLogFileName = FIni->ReadString(kLog, "FileName", "");
  const std::string level = FIni->ReadString(kLog, "LogLevel", "Details");
  SetLogLevel(LogLevelFromName(level));
  if (!level.empty() && !IsLogLevelName(level)) UnknownLogLevel = level;
  SetProxyMonitor(FIni->ReadBool(kServer, "ProxyMonitor", true));
  SetDialogsMode(DialogsModeFromText(FIni->ReadString(kServer, "Dialogs", "auto")));
  HTTPSettings.Load(*FIni, kHTTP);
  HTTPSSettings.Load(*FIni, kHTTPS);
  SetTrustInBrowsers(FIni->ReadBool(kHTTPS, "TrustInBrowsers", true));
  CommonSettings.Load(*FIni, kServer);
  SealSettings.Load(*FIni, kSeal);
  SetRequestTimeoutMs(FIni->ReadInteger(kServer, "RequestTimeout", cDefaultRequestTimeoutMs));
  const int64_t budget = ReadInt64(*FIni, kServer, "BodyBudget", static_cast<int64_t>(cDefaultBodyBudget));
  SetBodyBudget(budget > 0 ? static_cast<uint64_t>(budget) : cDefaultBodyBudget);
  const int32_t maxObjects = FIni->ReadInteger(kServer, "MaxLiveObjects", static_cast<int32_t>(cDefaultMaxLiveObjects));
  SetMaxLiveObjects(maxObjects > 0 ? static_cast<uint32_t>(maxObjects) : cDefaultMaxLiveObjects);
  FFileFolders = FIni->ValueExists(kCrypto, "FileFolders") ? AbsoluteFolders(FIni->ReadString(kCrypto, "FileFolders", ""))
                                                           : DefaultFileFolders();
  SetOwnUserOnly(FIni->ReadBool(kServer, "OwnUserOnly", true));
  const int64_t kept = ReadInt64(*FIni, kServer, "KeptDataBudget", static_cast<int64_t>(cDefaultKeptDataBudget));
  SetKeptDataBudget(kept > 0 ? static_cast<uint64_t>(kept) : cDefaultKeptDataBudget);
  const int32_t waitThreads =
      FIni->ReadInteger(kServer, "UserWaitThreads", static_cast<int32_t>(cDefaultUserWaitThreads));
  SetUserWaitThreads(waitThreads >= 0 ? static_cast<uint32_t>(waitThreads) : cDefaultUserWaitThreads);
  const int32_t waiters = FIni->ReadInteger(kServer, "QuestionWaiters", static_cast<int32_t>(cDefaultQuestionWaiters));
  SetQuestionWaiters(waiters >= 0 ? static_cast<uint32_t>(waiters) : cDefaultQuestionWaiters);
}

bool THostSettings::IsChanged() const {
  std::lock_guard<std::mutex> guard(FIniLock);
  return FIni->ReadBool(kServer, "DevMode", false) != DevMode() ||
         FIni->ReadString(kLog, "FileName", "") != FLogFileName ||
         FIni->ReadBool(kServer, "ProxyMonitor", true) != ProxyMonitor() || HTTPSettings.IsChanged(*FIni, kHTTP) ||
         HTTPSSettings.IsChanged(*FIni, kHTTPS) || CommonSettings.IsChanged(*FIni, kServer);
}

void THostSettings::Save(uint32_t Parts) {
  if (!IsChanged()) return;
  std::lock_guard<std::mutex> guard(FIniLock);
  const bool all = Parts == spAll;
  if (all || (Parts & spLogAndProxy)) {
    FIni->WriteString(kLog, "FileName", FLogFileName);
    FIni->WriteBool(kServer, "ProxyMonitor", ProxyMonitor());
  }
  if (all || (Parts & spHTTP)) HTTPSettings.Save(*FIni, kHTTP);
  if (all || (Parts & spHTTPS)) HTTPSSettings.Save(*FIni, kHTTPS);
  if (all || (Parts & spCommon)) CommonSettings.Save(*FIni, kServer);
  FIni->UpdateFile();
}

void THostSettings::GetText() {
  std::string data = "HTTP " + HTTPSettings.GetText() + "\r\nHTTPS " + HTTPSSettings.GetText() + "\r\n" +
                     CommonSettings.GetText() + "\r\nProxy Monitor: " + (ProxyMonitor() ? "True" : "False");
  const std::string logFile = LogFileName();
  if (!logFile.empty()) data += "\r\nLog File Name: " + logFile + "\r\nLog Level: " + LogLevelName(LogLevel());
  if (DevMode()) data += "\r\nDeveloper mode ON!";
  AddToLog(nullptr, "Current settings", ltInfo, data);
}

// ---------------------------------------------------------------------------------------
// The process-wide settings

namespace {
struct TSettingsGlobals {
  std::recursive_mutex Lock;
  std::shared_ptr<THostSettings> Settings;
  bool Finalised = false;
};
TSettingsGlobals& SettingsGlobals() {
  static TSettingsGlobals g;
  return g;
}
}  // namespace

std::shared_ptr<THostSettings> HostSettings() {
  auto& g = SettingsGlobals();
  std::lock_guard<std::recursive_mutex> guard(g.Lock);
  if (g.Finalised) return nullptr;
  if (!g.Settings) g.Settings = std::make_shared<THostSettings>(TQnPluginLogerBase::GetSettingsFileName());
  return g.Settings;
}

std::shared_ptr<THostSettings> ExistingHostSettings() {
  auto& g = SettingsGlobals();
  std::lock_guard<std::recursive_mutex> guard(g.Lock);
  return g.Finalised ? nullptr : g.Settings;
}

void StartSettingsUnit() {
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsGlobals().Lock);
    SettingsGlobals().Finalised = false;
  }
  if (auto settings = HostSettings()) settings->Load();
}

void StopSettingsUnit() {
  std::shared_ptr<THostSettings> settings;
  {
    std::lock_guard<std::recursive_mutex> guard(SettingsGlobals().Lock);
    SettingsGlobals().Finalised = true;
    settings = std::move(SettingsGlobals().Settings);
  }
  if (!settings) return;
  try {
    settings->Save(THostSettings::spAll);
  } catch (const std::exception& e) {
    LogException(nullptr, "Save settings", e);
  }
}

std::string GetAllowOrigin(const std::string& Origin) {
  if (auto settings = HostSettings()) return settings->CommonSettings.Domains.GetAllowOrigin(Origin);
  TDomainList fallback;
  return fallback.GetAllowOrigin(Origin);
}

}  // namespace korvel

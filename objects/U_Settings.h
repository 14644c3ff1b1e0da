#pragma once
// The program settings (one INI file) and the list of trusted web domains whose pages
// may send commands.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/IniFiles.h"
#include "objects/QnPluginLogerBase.h"
#include "objects/U_NoGuiDialogs.h"
#include "objects/U_LogFile.h"

namespace korvel {

// The host name under which the local server is reached; always trusted.
inline constexpr const char* cFixedHostName = "korvel.localhost";

// Trimmed; the first "http://" and then the first "https://" removed (any case); cut at
// the first "/"; unless KeepPort, cut at the first ":"; ASCII letters in lower case.
std::string ExtractDomain(const std::string& URL, bool KeepPort);

// Whether a Referer value names a web page: "http" or "https", "://", a host of letters,
// digits, ".", "-" and "_", an optional ":" and port, then nothing or a path, query or
// fragment. No user-info, no address without scheme, not "null".
bool IsWebPageAddress(const std::string& URL);
// Whether an Origin value is exactly scheme "://" host [":" port] in that form.
bool IsWebOrigin(const std::string& Origin);

// A list of texts with ";"-separated text form; entries compare without regard to case.
class TBaseDomainList {
 public:
  size_t Count() const { return FItems.size(); }
  const std::string& operator[](size_t i) const { return FItems[i]; }
  const std::vector<std::string>& Items() const { return FItems; }
  void Add(const std::string& S) { FItems.push_back(S); }
  void Delete(size_t i) { FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i)); }
  void Clear() { FItems.clear(); }
  int IndexOf(const std::string& S) const;
  // Deletes every entry that is empty after trimming.
  void RemoveEmpty();
  // Entries joined by ";"; an entry holding a blank, a control character, ";" or '"' is
  // put in double quotes (inner quotes doubled).
  std::string GetDelimitedText() const;
  // Entries from the text: ";" and, outside quotes, blanks separate them.
  void SetDelimitedText(const std::string& Text);

 private:
  std::vector<std::string> FItems;
};

// The trusted domains as written in the settings, and the reduced list they are checked
// against: the fixed host name first, then each entry's domain without port.
class TDomainList : public TTraceSender {
 public:
  explicit TDomainList(std::string FixedHostName = cFixedHostName);
  std::string ClassName() const override { return "TDomainList"; }

  std::string GetDomainsText() const;
  // Replaces the list when Text differs from GetDomainsText, and rebuilds the lookup.
  void SetDomainsText(const std::string& Text);
  std::vector<std::string> Entries() const;
  std::vector<std::string> LookupEntries() const;
  const std::string& FixedHostName() const { return FFixedHostName; }

  // True when each of Origin and Referer is empty or a web page whose domain is listed.
  virtual bool IsTrusted(const std::string& Origin, const std::string& Referer);
  // The Access-Control-Allow-Origin value: "*" without Origin, Origin itself when its
  // domain is listed, else "null".
  std::string GetAllowOrigin(const std::string& Origin) const;

 protected:
  bool InLookup(const std::string& Domain) const;
  // Appends the domain (with port) to the list and its port-less form to the lookup.
  void AddTrusted(const std::string& DomainWithPort);

 private:
  void Rebuild();  // caller holds FListLock

  const std::string FFixedHostName;
  mutable std::mutex FListLock;
  TBaseDomainList FEntries;
  TBaseDomainList FLookup;
};

// How long a request may wait for the user's answer about its domain, and whether it is
// to stop waiting earlier (its client has gone). TimeoutMs < 0: no limit.
struct TTrustWait {
  int32_t TimeoutMs = -1;
  std::function<bool()> Cancelled;
};

// The trusted-domain list that asks the user about a page of an unknown domain.
class TDomainListPlus : public TDomainList {
 public:
  using TConfirmDomainEvent = std::function<bool(const std::string& URL, const std::string& Domain)>;
  using TDomainsChangedEvent = std::function<void()>;

  explicit TDomainListPlus(std::string FixedHostName = cFixedHostName);
  ~TDomainListPlus() override;
  std::string ClassName() const override { return "TDomainListPlus"; }

  void SetOnConfirmDomain(TConfirmDomainEvent Event);
  void SetOnDomainsChanged(TDomainsChangedEvent Event);

  // Trusted by the list, or after the user agreed to trust the page's domain. One
  // question per domain at a time; a domain the user refused is refused for the rest of
  // the run without asking again. Values that name no web page are refused at once.
  bool IsTrusted(const std::string& Origin, const std::string& Referer) override;
  // The same; a request waiting for the answer gives up (untrusted) after the wait's
  // time-out or when it is cancelled. The question stays with the user: a later answer
  // still counts for the next request.
  bool IsTrusted(const std::string& Origin, const std::string& Referer, const TTrustWait& Wait);
  // Requests now waiting for another request's question about their domain.
  int PendingWaiters();

 private:
  struct TQuestions;
  bool ConfirmPage(const std::string& URL, const TTrustWait& Wait);
  static void AskUser(std::shared_ptr<TQuestions> Questions, std::string URL, std::string Domain, std::string Key);

  // Shared with the questions that run on their own threads: a question may outlive
  // the request that asked it and the list itself.
  std::shared_ptr<TQuestions> FQuestions;
  std::mutex FEventLock;
  TConfirmDomainEvent FOnConfirmDomain;
  TDomainsChangedEvent FOnDomainsChanged;
  friend struct TQuestions;
};

// One section's settings.
class TBasicSettings {
 public:
  virtual ~TBasicSettings() = default;
  virtual void Load(const TMemIniFile& Ini, const std::string& Section) = 0;
  virtual void Save(TMemIniFile& Ini, const std::string& Section) = 0;
  virtual std::string GetText() const = 0;
  // The file holds another value than the object.
  virtual bool IsChanged(const TMemIniFile& Ini, const std::string& Section) const = 0;
  virtual bool IsNotDefault() const = 0;
};

class TDaemonSettings : public TBasicSettings {
 public:
  void Load(const TMemIniFile& Ini, const std::string& Section) override;
  void Save(TMemIniFile& Ini, const std::string& Section) override;
  std::string GetText() const override;
  bool IsChanged(const TMemIniFile& Ini, const std::string& Section) const override;
  bool IsNotDefault() const override { return Port() != DefaultPort(); }

  int32_t Port() const { return FPort.load(); }
  void SetPort(int32_t Value) { FPort.store(Value); }
  int32_t DefaultPort() const { return FDefaultPort.load(); }
  // Sets the default and the port.
  void SetDefaultPort(int32_t Value) {
    FDefaultPort.store(Value);
    FPort.store(Value);
  }

 private:
  std::atomic<int32_t> FPort{0};
  std::atomic<int32_t> FDefaultPort{0};
};

class TCommonSettings : public TBasicSettings {
 public:
  explicit TCommonSettings(std::string FixedHostName = cFixedHostName) : Domains(std::move(FixedHostName)) {}
  void Load(const TMemIniFile& Ini, const std::string& Section) override;
  void Save(TMemIniFile& Ini, const std::string& Section) override;
  std::string GetText() const override;
  bool IsChanged(const TMemIniFile& Ini, const std::string& Section) const override;
  bool IsNotDefault() const override { return false; }

  std::string GetDomainsText() const { return Domains.GetDomainsText(); }
  void SetDomainsText(const std::string& Text) { Domains.SetDomainsText(Text); }

  TDomainListPlus Domains;
  std::string DefaultDomains;
};

// The public key of text sealing, [Seal] Exponent and Modulus (decimal texts). Read from
// the file only, never written: without the section the program's own key holds, so a new
// program version brings its key along. A key that is not a valid pair of decimal texts
// with an odd modulus is not taken.
class TSealSettings : public TBasicSettings {
 public:
  TSealSettings();
  void Load(const TMemIniFile& Ini, const std::string& Section) override;
  void Save(TMemIniFile& Ini, const std::string& Section) override;
  std::string GetText() const override;
  bool IsChanged(const TMemIniFile& Ini, const std::string& Section) const override;
  bool IsNotDefault() const override;

  std::string Exponent() const;
  std::string Modulus() const;
  // False (and nothing changed) for a key that is not valid.
  bool SetKey(const std::string& Exponent, const std::string& Modulus);
  void SetDefaultKey();

 private:
  mutable std::mutex FLock;
  std::string FExponent;
  std::string FModulus;
};

class THostSettings {
 public:
  // Parts of Save: 0 all; 1 [Server] Domains; 2 [Server_HTTP]; 4 [Server_HTTPS];
  // 8 [Log] FileName and [Server] ProxyMonitor.
  enum : uint32_t { spAll = 0, spCommon = 1, spHTTP = 2, spHTTPS = 4, spLogAndProxy = 8 };

  // The settings file named; not read until Load.
  explicit THostSettings(const std::string& FileName, std::string FixedHostName = cFixedHostName);

  void SetDefaults();
  // An unknown LogLevel name leaves the default and is logged as unknown.
  void Load();
  // False only when the file holds every value the object holds (the level aside).
  bool IsChanged() const;
  // Writes the chosen parts when anything differs from the file; raises on a write error.
  void Save(uint32_t Parts = spAll);
  // Logs "Current settings" at level Info.
  void GetText();

  bool DevMode() const { return FDevMode.load(); }
  void SetDevMode(bool Value) { FDevMode.store(Value); }
  bool ProxyMonitor() const { return FProxyMonitor.load(); }
  void SetProxyMonitor(bool Value) { FProxyMonitor.store(Value); }
  // [Server_HTTPS] TrustInBrowsers: the program's local CA goes into the browsers' trust
  // stores at start. Read from the file only, never written.
  bool TrustInBrowsers() const { return FTrustInBrowsers.load(); }
  void SetTrustInBrowsers(bool Value) { FTrustInBrowsers.store(Value); }
  // [Server] Dialogs: auto (the default), gui or none. Read from the file only, never
  // written, so the file keeps what the user wrote.
  TDialogsMode DialogsMode() const { return static_cast<TDialogsMode>(FDialogsMode.load()); }
  void SetDialogsMode(TDialogsMode Value) { FDialogsMode.store(static_cast<uint8_t>(Value)); }
  TLogLevel LogLevel() const { return static_cast<TLogLevel>(FLogLevel.load()); }
  void SetLogLevel(TLogLevel Value) { FLogLevel.store(Value); }
  std::string LogFileName() const;
  void SetLogFileName(const std::string& Value);
  const std::string& FileName() const { return FIni->FileName(); }

  // Limits against pages and local programs that hold the server's resources, read from
  // [Server] (never written): RequestTimeout in milliseconds (the whole request head, and
  // a request's wait for the user's answer about its domain), BodyBudget in bytes (the
  // request bodies in flight together), MaxLiveObjects (script objects alive at once).
  int32_t RequestTimeoutMs() const { return FRequestTimeoutMs.load(); }
  void SetRequestTimeoutMs(int32_t Value) { FRequestTimeoutMs.store(Value > 0 ? Value : cDefaultRequestTimeoutMs); }
  uint64_t BodyBudget() const { return FBodyBudget.load(); }
  void SetBodyBudget(uint64_t Value) { FBodyBudget.store(Value); }
  uint32_t MaxLiveObjects() const { return FMaxLiveObjects.load(); }
  void SetMaxLiveObjects(uint32_t Value) { FMaxLiveObjects.store(Value); }
  // [Crypto] FileFolders: folders, separated by ";", in which a page may name files and
  // folders for the crypto engines besides the key folder and the folders the user chose
  // in a dialog. Read from the file only, never written, so the file keeps what the user
  // wrote; without the key the user's removable-media folders (DefaultFileFolders). An
  // entry that is no absolute path is left out.
  std::vector<std::string> FileFolders() const;
  void SetFileFolders(const std::vector<std::string>& Value);
  // /media/<user> and /run/media/<user>, the user being the owner of the process.
  static std::vector<std::string> DefaultFileFolders();
  // [Server] OwnUserOnly (default on): only programs of this program's user may connect
  // (browsers run as the user). Read from the file only, never written.
  bool OwnUserOnly() const { return FOwnUserOnly.load(); }
  void SetOwnUserOnly(bool Value) { FOwnUserOnly.store(Value); }
  // [Server] KeptDataBudget in bytes: the data all live objects keep between commands
  // (data a page set, results, data read from files). Read only.
  uint64_t KeptDataBudget() const { return FKeptDataBudget.load(); }
  void SetKeptDataBudget(uint64_t Value) { FKeptDataBudget.store(Value); }
  static constexpr uint64_t cDefaultKeptDataBudget = uint64_t(1) << 30;
  // [Server] UserWaitThreads: how many connection threads may wait for a person at once
  // (a question about a page's domain, an error box); [Server] QuestionWaiters: how many
  // further requests of a domain wait for the open question about it. Read only.
  uint32_t UserWaitThreads() const { return FUserWaitThreads.load(); }
  void SetUserWaitThreads(uint32_t Value) { FUserWaitThreads.store(Value); }
  uint32_t QuestionWaiters() const { return FQuestionWaiters.load(); }
  void SetQuestionWaiters(uint32_t Value) { FQuestionWaiters.store(Value); }
  static constexpr uint32_t cDefaultUserWaitThreads = 32;
  static constexpr uint32_t cDefaultQuestionWaiters = 4;
  static constexpr int32_t cDefaultRequestTimeoutMs = 20000;
  static constexpr uint64_t cDefaultBodyBudget = uint64_t(1) << 30;
  static constexpr uint32_t cDefaultMaxLiveObjects = 10000;

  TDaemonSettings HTTPSettings;
  TDaemonSettings HTTPSSettings;
  TCommonSettings CommonSettings;
  TSealSettings SealSettings;

 private:
  void LoadLocked(std::string& UnknownLogLevel);  // under FIniLock
  mutable std::mutex FIniLock;  // the INI copy and the log file name
  std::unique_ptr<TMemIniFile> FIni;
  std::atomic<bool> FDevMode{false};
  std::atomic<bool> FProxyMonitor{true};
  std::atomic<bool> FTrustInBrowsers{true};
  std::atomic<uint8_t> FDialogsMode{static_cast<uint8_t>(TDialogsMode::Auto)};
  std::atomic<uint8_t> FLogLevel{cDefaultLogLevel};
  std::atomic<int32_t> FRequestTimeoutMs{cDefaultRequestTimeoutMs};
  std::atomic<uint64_t> FBodyBudget{cDefaultBodyBudget};
  std::atomic<uint32_t> FMaxLiveObjects{cDefaultMaxLiveObjects};
  std::atomic<bool> FOwnUserOnly{true};
  std::atomic<uint64_t> FKeptDataBudget{cDefaultKeptDataBudget};
  std::atomic<uint32_t> FUserWaitThreads{cDefaultUserWaitThreads};
  std::atomic<uint32_t> FQuestionWaiters{cDefaultQuestionWaiters};
  std::string FLogFileName;
  std::vector<std::string> FFileFolders;
};

// The process-wide settings, made (from the settings file) on first use; nothing once the
// unit has stopped.
std::shared_ptr<THostSettings> HostSettings();
// The settings object when it exists, without making it.
std::shared_ptr<THostSettings> ExistingHostSettings();
// Unit start (makes and loads the settings) and end (saves what differs, frees them).
void StartSettingsUnit();
void StopSettingsUnit();

// The Access-Control-Allow-Origin value by the settings' trusted-domain list.
std::string GetAllowOrigin(const std::string& Origin);

}  // namespace korvel

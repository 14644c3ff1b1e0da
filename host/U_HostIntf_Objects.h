#pragma once
// The command layer: the registry of live script objects and the run of one JSON command
// against it (create or find the object, read or write a property, release it, or call a
// method by name).
//
// Live objects are shared: the registry holds one reference and every command running on
// an object holds another, so a "Release", a shutdown or a stop of the host never frees
// an object under a command that still runs on it. Commands on one object run one after
// the other (the wrapper's lock); commands on different objects run in parallel. A command
// that finds its object held by another command waits at most the busy time-out, then
// fails with "Object is busy" (the server answers 500).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/U_HostIntf_Parser.h"
#include "objects/U_HostIntf_Objects.h"
#include "objects/U_UserWaits.h"

namespace korvel {


// How long a command waits for its object while another command holds it: the request
// time-out, 20 s. Tests make it short.
inline constexpr std::chrono::milliseconds cObjectBusyTimeout{20000};
void SetObjectBusyTimeout(std::chrono::milliseconds Timeout);
std::chrono::milliseconds GetObjectBusyTimeout();

using TwsPluginObjectRef = std::shared_ptr<TwsPluginObject>;

// The live objects, guarded by their own lock for adding, removing, searching and clearing.
class TwsObjectList {
 public:
  void Add(TwsPluginObjectRef Item);
  // Takes the item out; false when it was not in the list.
  bool Remove(const TwsPluginObject* Item);
  // The object whose inner object has that GUID; the reference is taken under the lock.
  TwsPluginObjectRef Find(const TGUID& GUID) const;
  // Takes every item out and answers them (they go when the last command lets them go).
  std::vector<TwsPluginObjectRef> Clear();
  size_t Count() const;

 private:
  mutable std::mutex FLock;
  std::vector<TwsPluginObjectRef> FItems;
};

// The registry of live objects of the program (the object model sees it as its
// TwsPluginObjects component).
class TwsLiveObjects : public TwsPluginObjects {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TwsLiveObjects(TComponent* AOwner = nullptr);
  ~TwsLiveObjects() override;

  TwsObjectList& ObjectList() { return FObjectList; }
  // The bytes live objects keep between commands as last counted, with the room running
  // commands hold for what they may add; objects count in it from their creation until
  // they are freed.
  const std::shared_ptr<std::atomic<uint64_t>>& KeptDataAccount() const { return FKeptData; }

  // The three operations of a command on a live object (the caller holds the object's
  // command lock). Result starts as null.
  void Invoke(TwsPluginObject& Object, TwsCommand& Command, Variant& Result);
  void GetProperty(TwsPluginObject& Object, TwsCommand& Command, Variant& Result);
  void SetProperty(TwsPluginObject& Object, TwsCommand& Command, Variant& Result);

 private:
  bool CheckParams(TwsPluginObject& Object, TwsCommand& Command, const std::string& Operation);

  TwsObjectList FObjectList;
  std::shared_ptr<std::atomic<uint64_t>> FKeptData = std::make_shared<std::atomic<uint64_t>>(0);
};

// The most the data live objects keep between commands (TParentObject::SettleKeptData)
// can grow by through the command, whose request body has BodySize bytes: nothing for a
// "Release" (it gives room back) and for a property read (what its getter keeps is counted
// after it); else a fixed allowance (short texts, engine answers of
// their own size such as certificates and transfers) and a share per body byte: once for
// a data property set (MimeCurrentData, ...) and for a method
// whose kept result is no longer than its document (a signature, an encryption, a
// decryption, a Base64 conversion); twice for any other property set (a value and an
// error that quotes it; UTF-16 data); three times for any other method (a value in two
// places and an error); for sign configurations given as XML, the parsed document and
// configurations at their largest per text byte; for a currency table, its parsed document
// per byte of the text given. A file a method reads, and a file or an address a currency
// table names, are not foreseen here: the method or the loader takes their room while it
// runs, once their size is known (ReserveKeptData).
uint64_t CommandKeptDataGrowth(const TwsCommand& Command, uint64_t BodySize);
// Takes room for the command in the limit of kept data ([Server] KeptDataBudget): its
// CommandKeptDataGrowth, held until the command has run and what its object keeps has
// been counted. For the admission of WS_InternalExecute (nothing of the command has run);
// false, with an error trace, when it does not fit. True outside WS_InternalExecute.
bool ReserveCommandKeptData(const TwsCommand& Command, uint64_t BodySize);

// The one registry, made at unit start; nothing before the start and after the end.
TwsLiveObjects* WSObjects();
void StartHostIntfObjectsUnit();
// Releases every live object and frees the registry.
void StopHostIntfObjectsUnit();

// The whole command: false when no reply could be made (the server then answers 500).
// Origin is the Origin of the page that sent it (empty without a page); an object the
// command creates keeps it in its control info.
// The command text is taken by value: a text moved in is used up by the parse instead of
// copied.
// Admit, when given, sees the parsed command before anything of it runs (no object is made
// or found yet); false refuses it: nothing runs and no reply is made.
using TCommandAdmission = std::function<bool(const TwsCommand& Command)>;
bool WS_InternalExecute(std::string AJSONCommand, std::string& AReply, const std::string& Origin = {},
                        const TCommandAdmission& Admit = {});
// How a command ended: Failed when no reply could be made (the server answers 500),
// Refused when it was refused before anything of it ran (Admit, or a property's reply
// that does not fit the memory the server has left, ReserveReplyMemory; the server
// answers 503).
enum class TCommandOutcome { Failed, Done, Refused };
// The same command with its reply in parts, for a reply that is escaped as it is sent.
TCommandOutcome WS_ExecuteCommand(std::string AJSONCommand, TwsReply& AReply, const std::string& Origin = {},
                                  const TCommandAdmission& Admit = {});
// Prepares the command layer (the localisation, once); at every start of the host.
void WS_Initialize();
// Releases every live object and unloads the crypto library; at every stop of the host.
void WS_Shutdown();
bool WS_ParseCommand(const std::string& Text, TwsCommand& Command);
bool WS_PrepareObject(TwsCommand& Command, TwsPluginObjectRef& Object, const std::string& Origin = {});
void WS_EncodeReply(const TwsCommand& Command, Variant Result, std::string& Text);

// A new live object of the class registered under the object ID, or nothing; it keeps
// the page's Origin in its control info.
TwsPluginObjectRef NewPluginObject(const std::string& AClassName, const std::string& Origin = {});
// The live object with that GUID, or nothing (also for the zero GUID).
TwsPluginObjectRef FindPluginObject(const TGUID& GUID);
// Takes the object out of the registry; the reference becomes nothing. Result stays null.
void ReleaseObject(TwsPluginObjectRef& Object, Variant& Result);

// What WS_Shutdown calls to unload the crypto library (the global library connector
// installs it); nothing by default.
void SetCryptoLibraryUnloader(std::function<void()> Unloader);

// A command text or reply text as the log may show it: secrets masked, and the whole text
// only at the Debug level (else its length).
std::string CommandTextForLog(const std::string& Text);
// A command's JSON text as the log may show it: as CommandTextForLog, and the values the
// table of script methods marks as secrets masked by their position.
std::string CommandJSONForLog(const std::string& Text);

}  // namespace korvel

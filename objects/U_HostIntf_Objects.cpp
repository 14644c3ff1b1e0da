/*
 * Lets a command ask at run time for more room for the data live objects keep, and keeps each
 * wrapper's share of the shared kept-data account. TKeptDataRoomScope puts itself on a per-thread
 * chain, and ReserveKeptData asks the innermost scope's Room. CountKeptData swaps the wrapper's
 * last share for a freshly settled one and changes the account by the difference; the destructor
 * takes the last share back out.
 */
#include "objects/U_HostIntf_Objects.h"

namespace korvel {

namespace {
thread_local TKeptDataRoomScope* tlsKeptDataRoom = nullptr;
}  // namespace

bool ReserveKeptData(uint64_t Bytes) {
  TKeptDataRoomScope* scope = tlsKeptDataRoom;
  // Only the innermost scope is asked, and its answer is final. With no scope, or a scope without
  // a function, the room is granted.
  return !scope || !scope->FRoom || scope->FRoom(Bytes);
}

TKeptDataRoomScope::TKeptDataRoomScope(std::function<bool(uint64_t Bytes)> Room)
    : FRoom(std::move(Room)), FPrevious(tlsKeptDataRoom) {
  tlsKeptDataRoom = this;
}

TKeptDataRoomScope::~TKeptDataRoomScope() { tlsKeptDataRoom = FPrevious; }

const TClassInfo& TwsPluginObject::StaticClassInfo() {
  static const TClassInfo info("TwsPluginObject", &TTraceParentObject::StaticClassInfo());
  return info;
}

TwsPluginObject::TwsPluginObject(TComponent* AOwner)
    : TTraceParentObject(AOwner), FDispatcher(std::make_unique<TQnPluginObjectDispatcher>()) {}

TwsPluginObject::~TwsPluginObject() {
  // The object goes with the owned components; the dispatcher must not point at it.
  FDispatcher->Target = nullptr;
  if (FKeptAccount) FKeptAccount->fetch_sub(FKeptBytes.load());
}

void TwsPluginObject::SetKeptDataAccount(std::shared_ptr<std::atomic<uint64_t>> Account) {
  FKeptAccount = std::move(Account);
}

void TwsPluginObject::CountKeptData() {
  if (!FKeptAccount || !FPluginObject) return;
  const uint64_t now = FPluginObject->SettleKeptData();
  // Swapping the share and reading the old one in one step means the account moves by exactly the
  // change. For example, 300 bytes before and 120 now takes 180 out.
  const uint64_t before = FKeptBytes.exchange(now);
  // Growth first, so that the account is never below what is held.
  if (now >= before) FKeptAccount->fetch_add(now - before);
  else FKeptAccount->fetch_sub(before - now);
}

TParentObject* TwsPluginObject::CreatePluginObject(const TParentObjectClass& Class) {
  FPluginObject = Class.Create(this);
  FDispatcher->Target = FPluginObject;
  return FPluginObject;
}

const TClassInfo& TwsPluginObjects::StaticClassInfo() {
  static const TClassInfo info("TwsPluginObjects", &TTraceParentObject::StaticClassInfo());
  return info;
}

TwsPluginObjects::TwsPluginObjects(TComponent* AOwner) : TTraceParentObject(AOwner) {}

}  // namespace korvel

#pragma once
// Requests that wait for a person (the question about a page's domain, an error box a
// failing command shows) share a fixed number of places, so that pages that are never
// answered cannot hold every connection thread of the server.
#include <cstdint>

#include "platform/Exceptions.h"

namespace korvel {

// A command on an object that cannot run now: another command holds the object, or the
// box it would open finds every place for waiting requests taken.
KORVEL_DECLARE_EXCEPTION(EObjectBusy, Exception);

// One place for a thread that waits for a person, held while the object lives. A thread
// that already holds one (a box inside a question) takes no second one. The number of
// places is [Server] UserWaitThreads of the settings.
class TUserWaitSlot {
 public:
  TUserWaitSlot();
  ~TUserWaitSlot();
  TUserWaitSlot(const TUserWaitSlot&) = delete;
  TUserWaitSlot& operator=(const TUserWaitSlot&) = delete;
  // False when every place was taken.
  bool Held() const { return FHeld; }

 private:
  bool FHeld = false;
  bool FCounted = false;
};

// Places held now.
uint32_t UserWaitsInUse();

// While it lives, the calling thread serves a page's request: a dialog it opens waits for
// a person on a place of its own (see TUserWaitSlot).
class TRequestThreadScope {
 public:
  TRequestThreadScope();
  ~TRequestThreadScope();
  TRequestThreadScope(const TRequestThreadScope&) = delete;
  TRequestThreadScope& operator=(const TRequestThreadScope&) = delete;
};
bool IsRequestThread();

}  // namespace korvel

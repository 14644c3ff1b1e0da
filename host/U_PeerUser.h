#pragma once
// Who holds the other end of a loopback TCP connection: the kernel's socket diagnostics
// (sock_diag netlink) name the owner of the peer's socket, found by the connection's exact
// addresses and ports (IPv4, IPv6 and IPv4-mapped IPv6).
#include <sys/types.h>

namespace korvel {

// The uid that owns the socket at the other end of the connected TCP socket; false when
// the kernel does not name one (no such socket on this computer, or no answer).
bool LoopbackPeerUid(int Socket, uid_t& Uid);

}  // namespace korvel

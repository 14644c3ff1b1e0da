#include "host/U_PeerUser.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvel {

namespace {

// One end of a connection as the diagnostics request names it.
struct TEndPoint {
  int Family = 0;
  uint8_t Address[16] = {};  // 4 bytes for AF_INET
  uint16_t Port = 0;         // network byte order
};

bool ReadEndPoint(const sockaddr_storage& Addr, TEndPoint& End) {
  if (Addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(Addr);
    End.Family = AF_INET;
    std::memcpy(End.Address, &in.sin_addr, 4);
    End.Port = in.sin_port;
    return true;
  }
  if (Addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(Addr);
    End.Family = AF_INET6;
    std::memcpy(End.Address, &in6.sin6_addr, 16);
    End.Port = in6.sin6_port;
    return true;
  }
  return false;
}

bool IsV4Mapped(const TEndPoint& End) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return End.Family == AF_INET6 && std::memcmp(End.Address, kPrefix, 12) == 0;
}

TEndPoint AsV4(const TEndPoint& End) {
  TEndPoint v4;
  v4.Family = AF_INET;
  std::memcpy(v4.Address, End.Address + 12, 4);
  v4.Port = End.Port;
  return v4;
}

// Asks the kernel for the TCP socket whose own end is Local and whose remote end is
// Remote (both of one family); its owner's uid when there is one.
bool QueryOwner(const TEndPoint& Local, const TEndPoint& Remote, uid_t& Uid) {
  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  // The kernel answers at once; a second is far more than it needs.
  timeval limit{1, 0};
  setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

  struct {
    nlmsghdr Header;
    inet_diag_req_v2 Request;
  } req{};
  req.Header.nlmsg_len = sizeof(req);
  req.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.Header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its exact addresses, no dump
  req.Header.nlmsg_seq = 1;
  req.Request.sdiag_family = static_cast<uint8_t>(Local.Family);
  req.Request.sdiag_protocol = IPPROTO_TCP;
  req.Request.idiag_states = ~0u;
  const size_t size = Local.Family == AF_INET ? 4 : 16;
  req.Request.id.idiag_sport = Local.Port;
  req.Request.id.idiag_dport = Remote.Port;
  std::memcpy(req.Request.id.idiag_src, Local.Address, size);
  std::memcpy(req.Request.id.idiag_dst, Remote.Address, size);
  req.Request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.Request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (sendto(nl, &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
      static_cast<ssize_t>(sizeof(req))) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do {
      n = recv(nl, buf, sizeof(buf), 0);
    } while (n < 0 && errno == EINTR);
    int len = n > 0 ? static_cast<int>(n) : 0;
    // The kernel's NLMSG_OK compares its int length with the header's unsigned one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The socket asked about, and a full one: a socket in TIME-WAIT has no owner.
      if (msg->id.idiag_sport == Local.Port && msg->id.idiag_dport == Remote.Port &&
          msg->idiag_state != TCP_TIME_WAIT) {
        Uid = msg->idiag_uid;
        found = true;
      }
      break;
    }
#pragma GCC diagnostic pop
  }
  close(nl);
  return found;
}

}  // namespace

bool LoopbackPeerUid(int Socket, uid_t& Uid) {
  sockaddr_storage own{}, peer{};
  socklen_t ownLen = sizeof(own), peerLen = sizeof(peer);
  if (getsockname(Socket, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0 ||
      getpeername(Socket, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    return false;
  TEndPoint server, client;
  if (!ReadEndPoint(own, server) || !ReadEndPoint(peer, client) || server.Family != client.Family) return false;
  // The peer's socket has the client's end as its own and this server's end as remote.
  if (IsV4Mapped(server) && IsV4Mapped(client)) {
    // The client may be a plain IPv4 socket or an IPv6 one talking to a mapped address.
    return QueryOwner(AsV4(client), AsV4(server), Uid) || QueryOwner(client, server, Uid);
  }
  return QueryOwner(client, server, Uid);
}

}  // namespace korvel

// The socket receive buffer for a large request body, shared by the server and by the
// benchmarks' least receiver, which must receive the way the server does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <sys/socket.h>

namespace korvel {

// The receive buffer a connection asks for before a body of which Coming bytes are still
// to come, where the system lets a socket's receive buffer be at most Limit bytes
// (net.core.rmem_max); 0 leaves the buffer to the kernel's own tuning. The kernel starts a
// connection with a small window and widens it round by round; until then the sender
// keeps stopping at a closed window, and every window the receiver opens sends the
// sender's waiting segments on in the receiver's thread (on loopback their whole path runs
// there). With room for a large body from the start the sender puts it on the wire in its
// own time: less work for the receiver, the more so the more large bodies come at once. A
// body from 1 MiB gets a buffer of its size, at most 4 MiB; none where the system's limit
// is lower, since a fixed buffer smaller than the body costs more than the kernel's tuning.
inline uint64_t ReceiveBufferFor(uint64_t Coming, uint64_t Limit) {
  constexpr uint64_t kSizedFrom = uint64_t(1) << 20;
  constexpr uint64_t kLargest = uint64_t(4) << 20;
  if (Coming < kSizedFrom) return 0;
  const uint64_t want = std::min(Coming, kLargest);
  return Limit >= want ? want : 0;
}

// The most a process may ask for as a socket's receive buffer (net.core.rmem_max), read
// once; 0 when it cannot be read.
inline uint64_t ReceiveBufferLimit() {
  static const uint64_t limit = [] {
    unsigned long long value = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
      if (std::fscanf(f, "%llu", &value) != 1) value = 0;
      std::fclose(f);
    }
    return static_cast<uint64_t>(value);
  }();
  return limit;
}

// Gives Socket the receive buffer for a body of which Coming bytes are still to come,
// unless the kernel's own tuning has already made it larger (the kernel keeps twice the
// size asked for).
inline void SizeReceiveBuffer(int Socket, uint64_t Coming) {
  const uint64_t size = ReceiveBufferFor(Coming, ReceiveBufferLimit());
  if (size == 0) return;
  int have = 0;
  socklen_t length = sizeof(have);
  if (getsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &have, &length) == 0 && static_cast<uint64_t>(have) >= 2 * size)
    return;
  const int asked = static_cast<int>(size);
  setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &asked, sizeof(asked));
}

}  // namespace korvel

// Starts pcscd on a listening socket of our own, the way a service manager does (socket
// activation): the socket is bound at the given path, handed over as descriptor 3, and
// LISTEN_FDS/LISTEN_PID tell pcscd to use it instead of its compiled-in path.
//
// Usage: korvel_pcscd_launch <socket path> <program> [arguments...]
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <socket path> <program> [arguments...]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "pcscd-launch: socket path too long: %s\n", path.c_str());
    return 1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    std::perror("pcscd-launch: socket");
    return 1;
  }
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::fprintf(stderr, "pcscd-launch: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  // Clients of any user may connect, as to the system's socket.
  ::chmod(path.c_str(), 0666);
  if (fd != 3) {
    if (::dup2(fd, 3) != 3) {
      std::perror("pcscd-launch: dup2");
      return 1;
    }
    ::close(fd);
  }
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::unsetenv("LISTEN_FDNAMES");
  ::execvp(argv[2], argv + 2);
  std::fprintf(stderr, "pcscd-launch: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 1;
}

// Test program.
//   zthelper_probe --hold FILE [LIBRARY]: keeps FILE open and LIBRARY loaded, writes "ready"
//   to standard output and waits until standard input ends.
// Otherwise it records how it was started: with ZT_PROBE_OUT its working folder and its
// arguments go to that file (one per line, NUL-separated); with ZT_PROBE_WAIT it reads that
// file (a FIFO) until its end; then it exits with ZT_PROBE_EXIT or by signal ZT_PROBE_SIGNAL.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--hold") == 0) {
    int fd = open(argv[2], O_RDONLY);
    if (fd < 0) return 2;
    void* lib = nullptr;
    if (argc >= 4 && !(lib = dlopen(argv[3], RTLD_NOW))) return 3;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof(buf)) > 0) {
    }
    if (lib) dlclose(lib);
    close(fd);
    return 0;
  }
  if (const char* out = std::getenv("ZT_PROBE_OUT")) {
    std::string rec;
    char* cwd = getcwd(nullptr, 0);
    rec += cwd ? cwd : "";
    std::free(cwd);
    rec += '\0';
    for (int i = 1; i < argc; ++i) {
      rec += argv[i];
      rec += '\0';
    }
    if (FILE* f = std::fopen(out, "wb")) {
      std::fwrite(rec.data(), 1, rec.size(), f);
      std::fclose(f);
    }
  }
  if (const char* wait = std::getenv("ZT_PROBE_WAIT")) {
    int fd = open(wait, O_RDONLY);
    char buf[64];
    while (fd >= 0 && read(fd, buf, sizeof(buf)) > 0) {
    }
    if (fd >= 0) close(fd);
  }
  if (const char* sig = std::getenv("ZT_PROBE_SIGNAL")) {
    signal(std::atoi(sig), SIG_DFL);
    raise(std::atoi(sig));
  }
  const char* code = std::getenv("ZT_PROBE_EXIT");
  return code ? std::atoi(code) : 0;
}

// Peak memory of one large command: the resident set's high-water mark grown while the
// local server reads a POST body of 16, 64 and 250 MB and the command layer runs it,
// divided by the body's size. Each command passes its data to a script method as one
// parameter, as a page hands over a document to sign. The last line gives the largest
// ratio (the goal: at most 4).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "BenchHost.h"
#include "BenchNet.h"
#include "objects/SystemParentObject.h"

using namespace korvel;

namespace {

class TMemoryScript : public TSystemParentObject {
  KORVEL_PUBLISHED_CLASS()
  KORVEL_OBJECT_ID("MemoryScript")
 public:
  using TSystemParentObject::TSystemParentObject;
};

const TClassInfo& TMemoryScript::StaticClassInfo() {
  // "Length" answers the size of its argument: the data reaches the method whole.
  static const TClassInfo info("TMemoryScript", &TSystemParentObject::StaticClassInfo(), {},
                               {{"Length", [](TObject&, TVariantArgs& a) {
                                   return Variant(static_cast<int64_t>(a.empty() ? 0 : a[0].ToText().size()));
                                 }}});
  return info;
}

// A field of /proc/self/status in kB.
long StatusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

// Resets the high-water mark of the resident set to the present size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sends the request in pieces made on the fly (the client's own memory stays small) and
// answers the reply's status line.
std::string Command(uint16_t port, const std::string& head, size_t fill, const std::string& tail) {
  int fd = bench::Connect(port);
  auto send_all = [&](const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) throw std::runtime_error("send");
      p += k;
      n -= static_cast<size_t>(k);
    }
  };
  const size_t length = head.size() + fill + tail.size();
  const std::string request = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) +
                              "\r\n\r\n" + head;
  send_all(request.data(), request.size());
  const std::string chunk(1 << 20, 'A');
  for (size_t left = fill; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    send_all(chunk.data(), n);
    left -= n;
  }
  send_all(tail.data(), tail.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

}  // namespace

int main() {
  RegisterObjectClass<TMemoryScript>();
  double worst = 0;
  {
  bench::TBenchHost host;
  if (!host.Started()) return 1;
  const uint16_t port = host.HttpPort();

  std::printf("%10s %12s %12s %8s\n", "body MB", "base MB", "peak MB", "ratio");
  for (size_t mb : {16, 64, 250}) {
    const size_t fill = mb << 20;
    const long base = StatusKB("VmRSS");
    ResetPeak();
    const std::string reply =
        Command(port, R"({"ID":"","Plugin":"MemoryScript","Method":"Length","Params":[{"Data":")", fill, R"("}]})");
    const long peak = StatusKB("VmHWM");
    if (reply.find("\"Result\":\"" + std::to_string(fill) + "\"") == std::string::npos) {
      std::fprintf(stderr, "unexpected reply: %.200s\n", reply.c_str());
      return 1;
    }
    const double ratio = static_cast<double>(peak - base) * 1024 / static_cast<double>(fill);
    worst = std::max(worst, ratio);
    std::printf("%10zu %12.1f %12.1f %8.2f\n", mb, base / 1024.0, peak / 1024.0, ratio);
  }
  }
  std::printf("peak memory per body byte: %.2f (goal <= 4)\n", worst);
  return 0;
}

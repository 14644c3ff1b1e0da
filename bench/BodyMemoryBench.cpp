// Memory of large commands in the real program. A page hands a document over as Base64 in
// one parameter: "SetProperty MimeCurrentData" of the crypto-provider object of 16, 64 and
// 250 MB bodies, and the tools object's "Mime" method (Base64 of its text) of a 250 MB
// body, whose reply is a third longer than the body; a property read of a 64 MiB body of
// blanks and one of small numbers (memory and the program's CPU time); then five 250 MB
// MimeCurrentData commands at once with a body budget that holds four of them: all five
// bodies arrive before any command runs (each connection holds back the last bytes of its
// body until every one has sent the rest), so that four are admitted and the fifth is
// answered 503. Each figure is the program's resident high-water mark grown by the
// command(s), over the request bodies ("x the body"; the goal for both commands is at most
// 2). One line per figure.
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "BenchNet.h"

using namespace korvel::bench;

namespace {

// The memory a property set takes per body byte in the program's budget (its factor).
constexpr uint64_t kSetPropertyFactor = 2;

// Sends the request in pieces made on the fly (the client's own memory stays small) and
// answers the reply. BeforeTail, when given, runs after all but the tail has been sent.
std::string Command(uint16_t Port, const std::string& Head, size_t Fill, const std::string& Tail,
                    const std::function<void()>& BeforeTail = {}) {
  const int fd = Connect(Port);
  bool broken = false;  // the server closed while the body was sent: a refusal at its head
  auto send_all = [&](const char* p, size_t n) {
    while (n > 0 && !broken) {
      const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) {
        broken = true;
        break;
      }
      p += k;
      n -= static_cast<size_t>(k);
    }
  };
  const size_t length = Head.size() + Fill + Tail.size();
  const std::string request = "POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: https://korvel.localhost\r\n"
                              "Content-Length: " + std::to_string(length) + "\r\n\r\n" + Head;
  send_all(request.data(), request.size());
  const std::string chunk(1 << 20, 'A');
  for (size_t left = Fill; left > 0 && !broken;) {
    const size_t n = std::min(left, chunk.size());
    send_all(chunk.data(), n);
    left -= n;
  }
  if (BeforeTail) BeforeTail();
  send_all(Tail.data(), Tail.size());
  const std::string reply = ReadAll(fd);
  close(fd);
  return reply.empty() && broken ? std::string("HTTP/1.0 503 (closed while the body was sent)") : reply;
}

std::string NewObject(uint16_t Port, const char* Plugin) {
  const std::string created = Exchange(Port, Post(std::string(R"({"ID":"","Plugin":")") + Plugin +
                                                  R"(","Method":"GetProperty","Params":[{"Version":""}]})"));
  const auto pos = created.find("\"ID\":\"");
  if (pos == std::string::npos) throw std::runtime_error("no object made");
  return created.substr(pos + 6, 38);
}

bool Ok(const std::string& Reply) { return Reply.rfind("HTTP/1.0 200", 0) == 0; }

// A property read of the tools object whose 64 MiB body is mostly blanks, or mostly small
// numbers in a member the command does not read: the memory it adds over the body (goal
// 1) and the program's CPU time for it (user and system, from /proc/<pid>/stat).
void MeasureBlanksAndNumbers(const TBenchHost& Host, const std::string& Tools) {
  auto cpuMs = [&] {
    std::ifstream in("/proc/" + std::to_string(Host.Pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stoull(field);  // utime and stime
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  const size_t size = size_t{64} << 20;
  const std::string head = R"({"ID":")" + Tools + R"(","Method":"GetProperty","Params":[{"Version":""}])";
  for (const char* kind : {"blanks", "small numbers"}) {
    std::string body = head;
    body.reserve(size + 16);
    if (std::string(kind) == "blanks") {
      body.append(size - head.size() - 1, ' ');
      body += "}";
    } else {
      body += R"(,"Numbers":[)";
      while (body.size() + 4 < size) body += "17,";
      body += "1]}";
    }
    Host.ResetPeak();
    const long base = Host.ResidentKB();
    const double cpu = cpuMs();
    const std::string reply = Exchange(Host.HttpPort(), Post(body));
    const double used = cpuMs() - cpu;
    const long peak = Host.PeakKB();
    if (!Ok(reply)) {
      std::fprintf(stderr, "bench_body_memory: unexpected reply: %.200s\n", reply.c_str());
      std::exit(1);
    }
    std::printf("MEMORY|GetProperty, 64 MiB body of %s, memory added|%.2f|x the body (goal 1)\n", kind,
                static_cast<double>(peak - base) * 1024 / static_cast<double>(body.size()));
    std::printf("MEMORY|GetProperty, 64 MiB body of %s, program CPU time|%.0f|ms (goal well under 1000)\n", kind,
                used);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const uint64_t kBody = uint64_t{250} << 20;
  // A body counts once at its head and its command's factor times once it is admitted:
  // four admitted property sets and the fifth body, received and waiting for admission,
  // fit (9 bodies); the fifth admitted would not (10). Half a body of room besides.
  const uint64_t budget = (4 * kSetPropertyFactor + 1) * kBody + kBody / 2;
  TBenchHost host({}, budget);
  if (!host.Started()) {
    std::fprintf(stderr, "bench_body_memory: korvelhost did not start\n");
    return 1;
  }
  const uint16_t port = host.HttpPort();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(NewObject(port, "ZIZazovaVurevaRazazari"));
  const std::string tools = NewObject(port, "VEDadiz");
  auto head = [&](size_t i) {
    return R"({"ID":")" + ids[i] + R"(","Method":"SetProperty","Params":[{"MimeCurrentData":")";
  };
  auto measure = [&](const std::string& Head, size_t Fill, const char* Label) {
    host.ResetPeak();
    const long base = host.ResidentKB();
    const std::string reply = Command(port, Head, Fill, R"("}]})");
    const long peak = host.PeakKB();
    if (!Ok(reply)) {
      std::fprintf(stderr, "bench_body_memory: unexpected reply: %.200s\n", reply.c_str());
      std::exit(1);
    }
    std::printf("MEMORY|%s|%.2f|x the body (goal 2)\n", Label,
                static_cast<double>(peak - base) * 1024 / static_cast<double>(Fill));
  };
  for (size_t mb : {16, 64, 250}) {
    const std::string label = "SetProperty MimeCurrentData, " + std::to_string(mb) + " MB body, memory added";
    measure(head(0), mb << 20, label.c_str());
  }
  measure(R"({"ID":")" + tools + R"(","Method":"Mime","Params":[{"Data":")", kBody,
          "Mime method, 250 MB body, memory added");
  MeasureBlanksAndNumbers(host, tools);
  {
    // Five at once with a budget for four: every body has arrived but for its last bytes
    // before any is complete, so no command can end (and give its share back) before the
    // last has come; four are admitted and the fifth is answered 503 and runs nothing.
    host.ResetPeak();
    const long base = host.ResidentKB();
    std::vector<std::thread> threads;
    std::vector<std::string> replies(5);
    std::barrier allSent(5);
    for (size_t i = 0; i < 5; ++i)
      threads.emplace_back([&, i] {
        bool arrived = false;
        try {
          replies[i] = Command(port, head(i % 4), kBody, R"("}]})", [&] {
            arrived = true;
            allSent.arrive_and_wait();
          });
        } catch (const std::exception& e) {
          if (!arrived) allSent.arrive_and_drop();
          replies[i] = std::string("connection failed: ") + e.what();
        }
      });
    for (auto& t : threads) t.join();
    const long peak = host.PeakKB();
    int ok = 0, refused = 0;
    for (auto& r : replies) {
      ok += Ok(r);
      refused += r.rfind("HTTP/1.0 503", 0) == 0;
    }
    if (ok != 4 || refused != 1)
      std::fprintf(stderr, "bench_body_memory: five at once with a budget for four: %d answered 200, %d 503\n", ok,
                   refused);
    std::printf("MEMORY|five 250 MB MimeCurrentData commands at once, budget for four (%d answered 200, %d 503), "
                "memory added|%.2f|x the bodies that ran (budget counts %llu)\n",
                ok, refused, ok ? static_cast<double>(peak - base) * 1024 / static_cast<double>(ok * kBody) : 0.0,
                static_cast<unsigned long long>(kSetPropertyFactor));
  }
  return 0;
}

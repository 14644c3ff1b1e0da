// Memory of large commands in the real program. A page hands a document over as Base64 in
// one parameter: "SetProperty MimeCurrentData" of the crypto-provider object of 16, 64 and
// 250 MB bodies, and the tools object's "Mime" method (Base64 of its text) of a 250 MB
// body, whose reply is a third longer than the body; then four 250 MB MimeCurrentData
// commands at once with a body budget that holds those four, and a fifth sent while they
// run, which must be refused at once. Each figure is the program's resident high-water
// mark grown by the command(s), over the request bodies ("x the body"; the goal for both
// commands is at most 2). One line per figure.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
// answers the reply; with HeadOnly only the head goes out. Sent (when given) is raised
// once the whole request is out.
std::string Command(uint16_t Port, const std::string& Head, size_t Fill, const std::string& Tail,
                    std::atomic<int>* Sent = nullptr, bool HeadOnly = false) {
  const int fd = Connect(Port);
  auto send_all = [&](const char* p, size_t n) {
    while (n > 0) {
      const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) throw std::runtime_error("send");
      p += k;
      n -= static_cast<size_t>(k);
    }
  };
  const size_t length = Head.size() + Fill + Tail.size();
  const std::string request = "POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: https://korvel.localhost\r\n"
                              "Content-Length: " + std::to_string(length) + "\r\n\r\n" + Head;
  send_all(request.data(), request.size());
  if (HeadOnly) {  // the body announced but not sent: a refusal comes at once
    shutdown(fd, SHUT_WR);
    const std::string reply = ReadAll(fd);
    close(fd);
    return reply;
  }
  const std::string chunk(1 << 20, 'A');
  for (size_t left = Fill; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    send_all(chunk.data(), n);
    left -= n;
  }
  send_all(Tail.data(), Tail.size());
  if (Sent) ++*Sent;
  const std::string reply = ReadAll(fd);
  close(fd);
  return reply;
}

std::string NewObject(uint16_t Port, const char* Plugin) {
  const std::string created = Exchange(Port, Post(std::string(R"({"ID":"","Plugin":")") + Plugin +
                                                  R"(","Method":"GetProperty","Params":[{"Version":""}]})"));
  const auto pos = created.find("\"ID\":\"");
  if (pos == std::string::npos) throw std::runtime_error("no object made");
  return created.substr(pos + 6, 38);
}

bool Ok(const std::string& Reply) { return Reply.rfind("HTTP/1.0 200", 0) == 0; }

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const uint64_t kBody = uint64_t{250} << 20;
  // Four 250 MB property sets fit; a fifth body's reception does not.
  const uint64_t budget = 4 * kBody * kSetPropertyFactor + (uint64_t{64} << 20);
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
  {
    host.ResetPeak();
    const long base = host.ResidentKB();
    std::vector<std::thread> threads;
    std::vector<std::string> replies(4);
    std::atomic<int> sent{0};
    for (size_t i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        try {
          replies[i] = Command(port, head(i), kBody, R"("}]})", &sent);
        } catch (const std::exception& e) {
          ++sent;
          replies[i] = std::string("connection failed: ") + e.what();
        }
      });
    while (sent < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // All four bodies are out and their commands run: a fifth's body does not fit.
    const auto t0 = std::chrono::steady_clock::now();
    const std::string fifth = Command(port, head(0), kBody, R"("}]})", nullptr, true);
    const double fifthMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    for (auto& t : threads) t.join();
    const long peak = host.PeakKB();
    int ok = 0;
    for (auto& r : replies) ok += Ok(r);
    std::printf("MEMORY|four 250 MB MimeCurrentData commands at once (%d answered 200), memory added|%.2f|x the "
                "bodies (budget counts %llu)\n",
                ok, static_cast<double>(peak - base) * 1024 / static_cast<double>(4 * kBody),
                static_cast<unsigned long long>(kSetPropertyFactor));
    std::printf("NOTE|a fifth 250 MB command meanwhile: %s after %.1f ms\n", fifth.substr(0, fifth.find('\r')).c_str(),
                fifthMs);
  }
  return 0;
}

// Memory of large commands in the real program: a page hands a document over as Base64 in
// one parameter, here "SetProperty MimeCurrentData" of the crypto-provider object, of 16,
// 64 and 250 MB; and four 250 MB such commands at once. Each figure is the program's
// resident high-water mark grown by the command(s), over the request bodies, against the
// factor the body budget counts a body with; the budget is set to hold those four, and a
// fifth sent while they run must be refused at once. One line per figure.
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

constexpr double kBudgetFactor = 3;  // the program's per-body-byte factor of its budget

// Sends the request in pieces made on the fly (the client's own memory stays small) and
// answers the reply; with HeadOnly only the head goes out.
std::string Command(uint16_t Port, const std::string& Head, size_t Fill, const std::string& Tail,
                    std::atomic<int>* Started = nullptr, bool HeadOnly = false) {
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
  if (Started) ++*Started;
  if (HeadOnly) {  // the body announced but not sent: a refusal comes at once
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
  const std::string reply = ReadAll(fd);
  close(fd);
  return reply;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const uint64_t kFour = uint64_t{4} * (250 << 20) * static_cast<uint64_t>(kBudgetFactor);
  TBenchHost host({}, kFour + (uint64_t{64} << 20));
  if (!host.Started()) {
    std::fprintf(stderr, "bench_body_memory: korvelhost did not start\n");
    return 1;
  }
  const uint16_t port = host.HttpPort();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string created = Exchange(
        port, Post(R"({"ID":"","Plugin":"ZIZazovaVurevaRazazari","Method":"GetProperty","Params":[{"Version":""}]})"));
    const auto pos = created.find("\"ID\":\"");
    if (pos == std::string::npos) return 1;
    ids.push_back(created.substr(pos + 6, 38));
  }
  auto head = [&](size_t i) {
    return R"({"ID":")" + ids[i] + R"(","Method":"SetProperty","Params":[{"MimeCurrentData":")";
  };
  for (size_t mb : {16, 64, 250}) {
    const size_t fill = mb << 20;
    host.ResetPeak();
    const long base = host.ResidentKB();
    const std::string reply = Command(port, head(0), fill, R"("}]})");
    const long peak = host.PeakKB();
    if (reply.rfind("HTTP/1.0 200", 0) != 0) {
      std::fprintf(stderr, "bench_body_memory: unexpected reply: %.200s\n", reply.c_str());
      return 1;
    }
    std::printf("MEMORY|memory added by one %zu MB Mime command, per body byte|%.2f\n", mb,
                static_cast<double>(peak - base) * 1024 / static_cast<double>(fill));
  }
  {
    const size_t fill = size_t{250} << 20;
    host.ResetPeak();
    const long base = host.ResidentKB();
    std::vector<std::thread> threads;
    std::vector<std::string> replies(4);
    std::atomic<int> started{0};
    for (size_t i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        try {
          replies[i] = Command(port, head(i), fill, R"("}]})", &started);
        } catch (const std::exception& e) {
          ++started;
          replies[i] = std::string("connection failed: ") + e.what();
        }
      });
    while (started < 4) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // their heads are read
    const auto t0 = std::chrono::steady_clock::now();
    const std::string fifth = Command(port, head(0), fill, R"("}]})", nullptr, true);
    const double fifthMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    for (auto& t : threads) t.join();
    const long peak = host.PeakKB();
    int ok = 0;
    for (auto& r : replies) ok += r.rfind("HTTP/1.0 200", 0) == 0;
    std::printf("MEMORY|four 250 MB Mime commands at once (%d answered 200), per body byte (budget counts %.0f)|%.2f\n",
                ok, kBudgetFactor, static_cast<double>(peak - base) * 1024 / static_cast<double>(4 * fill));
    std::printf("NOTE|a fifth 250 MB command meanwhile: %s after %.1f ms\n", fifth.substr(0, fifth.find('\r')).c_str(),
                fifthMs);
  }
  return 0;
}

// Memory of large commands in the real program. A page hands a document over as Base64 in
// one parameter: "SetProperty MimeCurrentData" of the crypto-provider object of 16, 64 and
// 250 MB bodies, and the tools object's "Mime" method (Base64 of its text) of a 250 MB
// body, whose reply is a third longer than the body; a property read of a 64 MiB body of
// blanks, of small numbers or of one long number (memory and the program's CPU time), each
// received in fresh memory after a pause; then five 250 MB
// Mime commands at once with a body budget that holds four of them: all five bodies
// arrive but for their last bytes before any command runs; four are then completed
// together and only the heads of their replies are read, so that each still holds its
// share of the budget (its reply counts until it has been sent) when the fifth completes
// its body and is answered 503. Each figure is the program's resident high-water mark
// grown by the command(s), over the request bodies ("x the body"; the goal for both
// commands is at most 2). Then eight reads at once of a property whose reply cannot fit
// the body budget (MeasureRefusedReads). One line per figure.
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "BenchNet.h"

using namespace korvel::bench;

namespace {

// The memory the Mime method takes per body byte in the program's budget (its factor); its
// reply, the Base64 of the body, counts besides from when it is made until it is sent.
constexpr uint64_t kMimeFactor = 2;

// One request whose body is made on the fly and sent in pieces (the client's own memory
// stays small) but for its tail, which goes when the caller says; its reply can be read
// in two steps, the head first and the rest later.
class TLargeRequest {
 public:
  TLargeRequest(uint16_t Port, const std::string& Head, size_t Fill, std::string Tail)
      : FFd(Connect(Port)), FTail(std::move(Tail)) {
    const size_t length = Head.size() + Fill + FTail.size();
    const std::string request = "POST / HTTP/1.1\r\nHost: korvel.localhost\r\nOrigin: https://korvel.localhost\r\n"
                                "Content-Length: " + std::to_string(length) + "\r\n\r\n" + Head;
    Send(request.data(), request.size());
    const std::string chunk(1 << 20, 'A');
    for (size_t left = Fill; left > 0 && !FBroken;) {
      const size_t n = std::min(left, chunk.size());
      Send(chunk.data(), n);
      left -= n;
    }
  }
  ~TLargeRequest() { close(FFd); }
  TLargeRequest(const TLargeRequest&) = delete;
  TLargeRequest& operator=(const TLargeRequest&) = delete;

  void SendTail() { Send(FTail.data(), FTail.size()); }

  // The reply's status line and header lines. The rest is left unread: a reply larger
  // than the sockets' buffers is then still being sent, and the server still holds it.
  std::string ReadHead() {
    while (FReceived.find("\r\n\r\n") == std::string::npos && Receive()) {
    }
    if (FReceived.empty() && FBroken) return "HTTP/1.0 503 (closed while the body was sent)";
    return FReceived.substr(0, FReceived.find("\r\n\r\n"));
  }

  // Reads the rest of the reply, dropping what is past its head; false when fewer bytes
  // came than its Content-Length says.
  bool Drain() {
    const std::string head = ReadHead();
    const auto at = head.find("Content-Length: ");
    const uint64_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
    uint64_t body = FReceived.size() - std::min(FReceived.size(), head.size() + 4);
    FReceived.resize(std::min(FReceived.size(), head.size() + 4));
    while (body < length && Receive()) {
      body += FReceived.size() - (head.size() + 4);
      FReceived.resize(head.size() + 4);
    }
    return body >= length;
  }

  // The whole reply.
  std::string ReadReply() {
    while (Receive()) {
    }
    if (FReceived.empty() && FBroken) return "HTTP/1.0 503 (closed while the body was sent)";
    return FReceived;
  }

 private:
  void Send(const char* p, size_t n) {
    while (n > 0 && !FBroken) {
      const ssize_t k = send(FFd, p, n, MSG_NOSIGNAL);
      if (k <= 0) {
        FBroken = true;  // the server closed while the body was sent: a refusal at its head
        break;
      }
      p += k;
      n -= static_cast<size_t>(k);
    }
  }

  bool Receive() {
    char buf[1 << 16];
    ssize_t n;
    do n = recv(FFd, buf, sizeof(buf), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    FReceived.append(buf, static_cast<size_t>(n));
    return true;
  }

  int FFd;
  std::string FTail;
  std::string FReceived;
  bool FBroken = false;
};

// Sends the request and answers the reply.
std::string Command(uint16_t Port, const std::string& Head, size_t Fill, const std::string& Tail) {
  TLargeRequest request(Port, Head, Fill, Tail);
  request.SendTail();
  return request.ReadReply();
}

std::string NewObject(uint16_t Port, const char* Plugin) {
  const std::string created = Exchange(Port, Post(std::string(R"({"ID":"","Plugin":")") + Plugin +
                                                  R"(","Method":"GetProperty","Params":[{"Version":""}]})"));
  const auto pos = created.find("\"ID\":\"");
  if (pos == std::string::npos) throw std::runtime_error("no object made");
  return created.substr(pos + 6, 38);
}

bool Ok(const std::string& Reply) { return Reply.rfind("HTTP/1.0 200", 0) == 0; }

// A property read of the tools object whose 64 MiB body is mostly blanks, mostly small
// numbers in a member the command does not read, or one long number (a member the command
// does not read, or the value of the property it reads), which is refused as no JSON (500):
// the memory it adds over the body and the program's CPU time for it (user and system,
// from /proc/<pid>/stat).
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
  const std::string command = R"({"ID":")" + Tools + R"(","Method":"GetProperty","Params":[{"Version":)";
  const std::string head = command + R"(""}])";
  for (const std::string kind : {"blanks", "small numbers", "one long number unread", "one long number read"}) {
    std::string body = kind == "one long number read" ? command : head;
    body.reserve(size + 16);
    if (kind == "blanks") {
      body.append(size - head.size() - 1, ' ');
      body += "}";
    } else if (kind == "small numbers") {
      body += R"(,"Numbers":[)";
      while (body.size() + 4 < size) body += "17,";
      body += "1]}";
    } else if (kind == "one long number unread") {
      body += R"(,"x":)";
      body.append(size - body.size() - 1, '1');
      body += "}";
    } else {
      body.append(size - body.size() - 3, '1');
      body += "}]}";
    }
    const bool refused = kind.rfind("one long number", 0) == 0;
    // Longer than the program keeps a body buffer for the next body: this body is
    // received in fresh memory, not in the buffer the one before left.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Host.ResetPeak();
    const long base = Host.ResidentKB();
    const double cpu = cpuMs();
    const std::string reply = Exchange(Host.HttpPort(), Post(body));
    const double used = cpuMs() - cpu;
    const long peak = Host.PeakKB();
    if (refused ? reply.rfind("HTTP/1.0 500", 0) != 0 : !Ok(reply)) {
      std::fprintf(stderr, "bench_body_memory: unexpected reply: %.200s\n", reply.c_str());
      std::exit(1);
    }
    // Received in fresh memory, the body cannot add less than itself.
    std::printf("MEMORY|GetProperty, 64 MiB body of %s, memory added|%.2f|x the body|<=1.5|least=0.99\n", kind.c_str(),
                static_cast<double>(peak - base) * 1024 / static_cast<double>(body.size()));
    std::printf("MEMORY|GetProperty, 64 MiB body of %s, program CPU time|%.0f|ms|<=1500\n", kind.c_str(), used);
  }
}

// Eight reads at once of a crypto-provider object's CurrentData, 30 MB of bytes of every
// value, under a body budget of 100 MB: the reply, escaped, is several times the budget, so
// every read is answered 503, and before its getter makes anything. The memory the eight
// add (goal: no more than a fixed 32 MB).
void MeasureRefusedReads() {
  constexpr int kReads = 8;
  TBenchHost host({}, uint64_t{100} << 20);
  if (!host.Started()) {
    std::fprintf(stderr, "bench_body_memory: korvelhost did not start\n");
    std::exit(1);
  }
  const uint16_t port = host.HttpPort();
  const std::string provider = NewObject(port, "ZIZazovaVurevaRazazari");
  {
    std::string data(size_t{30} << 20, '\0');
    std::mt19937 random(72);
    for (char& c : data) c = static_cast<char>(random());
    std::string base64(4 * ((data.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
    const std::string reply = Exchange(port, Post(R"({"ID":")" + provider +
                                                  R"(","Method":"SetProperty","Params":[{"MimeCurrentData":")" +
                                                  base64 + R"("}]})"));
    if (!Ok(reply)) {
      std::fprintf(stderr, "bench_body_memory: the document was not stored: %.200s\n", reply.c_str());
      std::exit(1);
    }
  }
  const std::string read =
      Post(R"({"ID":")" + provider + R"(","Method":"GetProperty","Params":[{"CurrentData":""}]})");
  host.ResetPeak();
  const long base = host.ResidentKB();
  std::vector<std::string> replies(kReads);
  {
    std::vector<std::thread> readers;
    for (size_t i = 0; i < replies.size(); ++i) readers.emplace_back([&, i] { replies[i] = Exchange(port, read); });
    for (auto& t : readers) t.join();
  }
  const long peak = host.PeakKB();
  int refused = 0;
  for (const auto& r : replies) refused += r.rfind("HTTP/1.0 503", 0) == 0;
  std::printf("MEMORY|%d reads of 30 MB at once, budget 100 MB (%d answered 503), memory added|%.1f|MB|<=32\n",
              kReads, refused, static_cast<double>(peak - base) / 1024);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const uint64_t kBody = uint64_t{250} << 20;
  const uint64_t kReply = kBody / 3 * 4;  // the Mime method's reply: the Base64 of the body
  // Five Mime commands at once: each body counts once at its head, then its command's
  // factor once it is admitted, and its reply from when it is made until it has been sent.
  // The last of four admitted at once finds at most the five bodies, the shares of three
  // others and three replies counted (12 bodies), and fits; once all four have made their
  // replies, the fifth's share would take the count to 15 1/3 bodies. The budget lies
  // between: four fit in whatever order they are admitted and end, the fifth never does.
  const uint64_t fourFit = 5 * kBody + 4 * (kMimeFactor - 1) * kBody + 3 * kReply;
  const uint64_t fifthNeeds = 5 * kBody + 5 * (kMimeFactor - 1) * kBody + 4 * kReply;
  const uint64_t budget = (fourFit + fifthNeeds) / 2;
  TBenchHost host({}, budget);
  if (!host.Started()) {
    std::fprintf(stderr, "bench_body_memory: korvelhost did not start\n");
    return 1;
  }
  const uint16_t port = host.HttpPort();
  const std::string provider = NewObject(port, "ZIZazovaVurevaRazazari");
  const std::string tools = NewObject(port, "VEDadiz");
  const std::string setHead = R"({"ID":")" + provider + R"(","Method":"SetProperty","Params":[{"MimeCurrentData":")";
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
    measure(setHead, mb << 20, label.c_str());
  }
  measure(R"({"ID":")" + tools + R"(","Method":"Mime","Params":[{"Data":")", kBody,
          "Mime method, 250 MB body, memory added");
  MeasureBlanksAndNumbers(host, tools);
  MeasureRefusedReads();
  {
    // Five at once with a budget for four. All five bodies arrive but for their last
    // bytes; then four are completed together and only the heads of their replies read:
    // the rest of each reply, larger than the sockets' buffers, stays unsent, so every one
    // of the four holds its share of the budget until the fifth has been answered. Only
    // then does the fifth complete its body; it is answered 503 and runs nothing.
    std::vector<std::string> mimeObjects;
    for (int i = 0; i < 5; ++i) mimeObjects.push_back(NewObject(port, "VEDadiz"));
    host.ResetPeak();
    const long base = host.ResidentKB();
    std::vector<std::unique_ptr<TLargeRequest>> requests(5);
    std::vector<std::string> replies(5);
    {
      std::vector<std::thread> senders;
      for (size_t i = 0; i < 5; ++i)
        senders.emplace_back([&, i] {
          try {
            requests[i] = std::make_unique<TLargeRequest>(
                port, R"({"ID":")" + mimeObjects[i] + R"(","Method":"Mime","Params":[{"Data":")", kBody,
                R"("}]})");
          } catch (const std::exception& e) {
            replies[i] = std::string("connection failed: ") + e.what();
          }
        });
      for (auto& t : senders) t.join();
    }
    for (size_t i = 0; i < 4; ++i)
      if (requests[i]) requests[i]->SendTail();
    for (size_t i = 0; i < 4; ++i)
      if (requests[i]) replies[i] = requests[i]->ReadHead();
    if (requests[4]) {
      requests[4]->SendTail();
      replies[4] = requests[4]->ReadHead();
    }
    bool whole = true;
    for (auto& r : requests)
      if (r) whole = r->Drain() && whole;
    const long peak = host.PeakKB();
    int ok = 0, refused = 0;
    for (auto& r : replies) {
      ok += Ok(r);
      refused += r.rfind("HTTP/1.0 503", 0) == 0;
    }
    if (ok != 4 || refused != 1 || !whole)
      std::fprintf(stderr, "bench_body_memory: five at once with a budget for four: %d answered 200, %d 503%s\n", ok,
                   refused, whole ? "" : ", a reply cut short");
    std::printf("MEMORY|five 250 MB Mime commands at once, budget for four (%d answered 200, %d 503), "
                "memory added|%.2f|x the bodies that ran (budget counts %llu and the reply)\n",
                ok, refused, ok ? static_cast<double>(peak - base) * 1024 / static_cast<double>(ok * kBody) : 0.0,
                static_cast<unsigned long long>(kMimeFactor));
  }
  return 0;
}

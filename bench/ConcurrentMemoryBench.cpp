// The real program's peak memory when many large commands run at once, with a body budget
// and a kept-data limit of 64 MiB each (BodyBudget, KeptDataBudget). What the program may
// take is both budgets and a fixed amount besides (threads' stacks, the allocator's own,
// the parts replies are sent in): 192 MiB over the program with its objects, whatever the
// commands, since each one that does not fit is answered 503 and runs nothing.
//
// 1. 32 crypto-provider objects with a sign configuration; four waves on eight of them
//    each: 8 property sets of 3 MiB documents (4 MiB of Base64 each), 8 reads of them and
//    8 signs of 4 MiB documents, all 24 at once. Every reply is checked: a 200 did its work
//    (a read gives what the object held, a sign made a new signature), a 503 has no body
//    and changed nothing (a refused set leaves no data to read, a refused sign the old
//    signature); anything else ends the benchmark.
// 2. One object keeps 8 MiB and 16 reads of it come at once, twice.
// 3. The program's CPU time for eight property sets of 3 MiB documents at once against the
//    same eight one after another (budgets that hold all eight): running together must
//    cost no more work than running in turn, within the noise of a loaded machine
//    (kCpuTolerance). Printed beside it, for information: the same program without its
//    huge-page advice for fresh bodies, and the bare receiver of the other benchmarks
//    (eight threads, each body received into a kept buffer and its document decoded in
//    place, a short reply) in a process of its own given the same requests the same way,
//    which shows what the system itself charges a process for eight connections at once.
//    On loopback the kernel does much of a sender's TCP work in the receiver's thread when
//    it acknowledges, the more so the more connections run at once.
//
// Memory lines: MEMORY|measure|MiB over the program with its objects|MiB|<=goal; the CPU
// lines: RESULT|measure|at once|in turn|ratio, the program's with its goal.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "BenchHost.h"
#include "BenchNet.h"
#include "BenchPki.h"
#include "common/Qn_MimeCode.h"
#include "common/Qn_Utils.h"
#include "platform/WinCrypt.h"

using namespace korvel;
using namespace korvel::bench;

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kBudget = 64 * kMiB;  // BodyBudget and KeptDataBudget alike
constexpr uint64_t kFixed = 64 * kMiB;   // what the program may take beyond its budgets
constexpr uint64_t kGoal = 2 * kBudget + kFixed;
// The most the program's CPU time for eight stores at once may be over eight in turn: runs
// on a loaded machine differ by some 10%.
constexpr double kCpuTolerance = 1.10;
constexpr int kCpuRounds = 20;

constexpr const char* kProvider = "ZIZazovaVurevaRazazari";
constexpr const char* kUID = "BenchRSA";

[[noreturn]] void Die(const std::string& What) {
  std::fprintf(stderr, "bench_concurrent_memory: %s\n", What.c_str());
  std::exit(1);
}

int Status(const std::string& Reply) { return Reply.rfind("HTTP/1.0 ", 0) == 0 ? std::atoi(Reply.c_str() + 9) : 0; }

bool EmptyBody(const std::string& Reply) {
  const size_t end = Reply.find("\r\n\r\n");
  return end != std::string::npos && end + 4 == Reply.size();
}

// The reply's "Result" when it is a string without Unicode escapes (Base64 in lines,
// "True"), unescaped, its line breaks dropped.
std::string Result(const std::string& Reply) {
  const std::string key = "\"Result\":\"";
  const size_t from = Reply.find(key);
  if (from == std::string::npos) return {};
  const size_t end = Reply.find('"', from + key.size());
  std::string text = Reply.substr(from + key.size(), end == std::string::npos ? 0 : end - from - key.size());
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && ++i < text.size() && (text[i] == 'r' || text[i] == 'n')) continue;
    text[out++] = text[i];  // a character, or what \/ \\ stand for
  }
  text.resize(out);
  return text;
}

std::string Command(const std::string& Id, const std::string& Method, const std::string& Params) {
  return Post(R"({"ID":")" + Id + R"(","Method":")" + Method + R"(","Params":[)" + Params + "]}");
}

std::string Store(const std::string& Id, const std::string& Base64) {
  return Command(Id, "SetProperty", R"({"MimeCurrentData":")" + Base64 + R"("})");
}

std::string Read(const std::string& Id, const char* Property = "MimeCurrentData") {
  return Command(Id, "GetProperty", std::string(R"({")") + Property + R"(":""})");
}

// A document of Size bytes of its own for each Seed.
std::string Document(size_t Size, unsigned Seed) {
  std::string data(Size, '\0');
  for (size_t i = 0; i < Size; ++i) data[i] = static_cast<char>((i * 7919 + Seed * 104729) % 251);
  return data;
}

// Each request on a connection of its own, all sent at once from threads of their own as
// pages send them; the replies in the requests' order. A request refused at its head may
// find its connection closed before its body has gone: it counts as a 503 without a body
// (the state checks see whether it ran).
std::vector<std::string> AtOnce(uint16_t Port, const std::vector<std::string>& Requests) {
  std::vector<std::string> replies(Requests.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < Requests.size(); ++i)
    clients.emplace_back([&, i] {
      int fd = -1;
      try {
        fd = Connect(Port);
        SendAll(fd, Requests[i]);
      } catch (const std::exception&) {
      }
      if (fd >= 0) replies[i] = ReadAll(fd);
      if (replies[i].empty()) replies[i] = "HTTP/1.0 503 (the connection closed while the request was sent)\r\n\r\n";
      if (fd >= 0) close(fd);
    });
  for (auto& c : clients) c.join();
  return replies;
}

// True for a 200, false for a 503 without a body; anything else ends the benchmark.
bool Admitted(const std::string& What, const std::string& Reply) {
  const int status = Status(Reply);
  if (status == 200) return true;
  if (status == 503 && EmptyBody(Reply)) return false;
  Die(What + ": unexpected reply: " + Reply.substr(0, 300));
}

// A crypto-provider object, with the sign configuration given and its question on signing
// turned off, or a plain one.
std::string NewObject(uint16_t Port, const std::string& Config) {
  std::string quoted;  // the configuration as a JSON string's text: it holds quotes only
  for (char c : Config) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  const std::string reply =
      Exchange(Port, Post(std::string(R"({"ID":"","Plugin":")") + kProvider + R"(","Method":"SetProperty","Params":[{)" +
                          (Config.empty() ? R"("AskQuestionOnSign":"0")" : R"("XMLCryptoParamsData":")" + quoted + "\"") +
                          "}]}"));
  const auto pos = reply.find("\"ID\":\"");
  if (Status(reply) != 200 || pos == std::string::npos) Die("no object made: " + reply.substr(0, 300));
  const std::string id = reply.substr(pos + 6, 38);
  if (!Config.empty() && Status(Exchange(Port, Command(id, "SetProperty", R"({"AskQuestionOnSign":"0"})"))) != 200)
    Die("the object's question on signing was not turned off");
  return id;
}

double MiBOver(long PeakKB, long BaseKB) { return static_cast<double>(PeakKB - BaseKB) / 1024.0; }

void MemoryLine(const char* Measure, double MiB) {
  std::printf("MEMORY|%s|%.0f|MiB|<=%llu\n", Measure, MiB, static_cast<unsigned long long>(kGoal / kMiB));
  std::fflush(stdout);
}

struct TSigner {
  std::string CapiHome;
  std::string Config;
  X509* CA = nullptr;
  X509* Cert = nullptr;
};

// 1. Four waves of stores, reads and signs on 32 objects.
void Waves(const TSigner& Signer) {
  TBenchHost host({{"KORVEL_CAPI_HOME", Signer.CapiHome}}, kBudget, kBudget);
  if (!host.Started()) Die("korvelhost did not start");
  WriteSignFiles(host.KeyFolder(), Signer.CA, {{kUID, Signer.Cert}});
  const uint16_t port = host.HttpPort();
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(NewObject(port, Signer.Config));
  // The engine loaded and its key read once, as by a page's first sign.
  if (Result(Exchange(port, Command(ids[0], "Sign", R"({"Data":")" + EncodeMimeString("warm") + R"("})"))) != "True")
    Die("the program did not sign");
  const long base = host.ResidentKB();
  host.ResetPeak();
  int stored = 0, storesRefused = 0, read = 0, readsRefused = 0, signed_ = 0, signsRefused = 0;
  for (size_t wave = 0; wave < 4; ++wave) {
    const std::vector<std::string> objects(ids.begin() + static_cast<long>(wave * 8),
                                           ids.begin() + static_cast<long>(wave * 8 + 8));
    // Eight stores, eight reads and eight signs on the wave's objects, all at once.
    std::vector<std::string> base64(8), requests(24), before(8);
    for (size_t i = 0; i < 8; ++i) {
      base64[i] = EncodeMimeString(Document(3 * kMiB, static_cast<unsigned>(wave * 8 + i)));
      requests[i] = Store(objects[i], base64[i]);
      requests[8 + i] = Read(objects[i]);
      requests[16 + i] = Command(
          objects[i], "Sign",
          R"({"Data":")" + EncodeMimeString(Document(4 * kMiB, static_cast<unsigned>(100 + wave * 8 + i))) + R"("})");
      before[i] = Result(Exchange(port, Read(objects[i], "MimeSignData")));
    }
    const std::vector<std::string> replies = AtOnce(port, requests);
    for (size_t i = 0; i < 8; ++i) {
      const bool kept = Admitted("a 3 MiB store", replies[i]);
      (kept ? stored : storesRefused)++;
      // A read gives what the object held when it ran: nothing before the store, the
      // document after it, and nothing at all when the store was refused.
      if (Admitted("a read of 3 MiB", replies[8 + i])) {
        ++read;
        const std::string data = Result(replies[8 + i]);
        if (!data.empty() && (!kept || data != base64[i]))
          Die(kept ? "a read did not give back the stored document" : "a refused store changed the object's data");
      } else {
        ++readsRefused;
      }
      const bool ran = Admitted("a 4 MiB sign", replies[16 + i]);
      if (ran && Result(replies[16 + i]) != "True") Die("a sign failed: " + replies[16 + i].substr(0, 300));
      const std::string after = Result(Exchange(port, Read(objects[i], "MimeSignData")));
      if (ran && (after.empty() || after == before[i])) Die("a sign answered True without a new signature");
      if (!ran && after != before[i]) Die("a refused sign changed the object's signature");
      (ran ? signed_ : signsRefused)++;
    }
  }
  const long peak = host.PeakKB();
  std::fprintf(stderr,
               "bench_concurrent_memory: four waves: stores %d done, %d refused; reads %d done, %d refused; "
               "signs %d done, %d refused; the program %.0f MiB with its objects, %.0f MiB at its peak, %.0f MiB "
               "after\n",
               stored, storesRefused, read, readsRefused, signed_, signsRefused, static_cast<double>(base) / 1024,
               static_cast<double>(peak) / 1024, static_cast<double>(host.ResidentKB()) / 1024);
  MemoryLine("four waves of 8 stores of 3 MiB, 8 reads and 8 signs of 4 MiB at once, 64 MiB budgets, peak over "
             "the program with its objects",
             MiBOver(peak, base));
}

// 2. 8 MiB kept and read 16 times at once, twice.
void ManyReads() {
  TBenchHost host({}, kBudget, kBudget);
  if (!host.Started()) Die("korvelhost did not start");
  const uint16_t port = host.HttpPort();
  const std::string id = NewObject(port, {});
  const long base = host.ResidentKB();
  host.ResetPeak();
  const std::string base64 = EncodeMimeString(Document(8 * kMiB, 7));
  if (!Admitted("an 8 MiB store", Exchange(port, Store(id, base64)))) Die("the 8 MiB store was refused");
  int read = 0, refused = 0;
  for (int round = 0; round < 2; ++round)
    for (const std::string& reply : AtOnce(port, std::vector<std::string>(16, Read(id)))) {
      if (!Admitted("a read of 8 MiB", reply)) {
        ++refused;
        continue;
      }
      ++read;
      if (Result(reply) != base64) Die("a read did not give back the stored document");
    }
  const long peak = host.PeakKB();
  std::fprintf(stderr,
               "bench_concurrent_memory: 16 reads of 8 MiB at once, twice: %d done, %d refused; the program %.0f "
               "MiB at the start, %.0f MiB at its peak, %.0f MiB after\n",
               read, refused, static_cast<double>(base) / 1024, static_cast<double>(peak) / 1024,
               static_cast<double>(host.ResidentKB()) / 1024);
  MemoryLine("8 MiB kept, 16 reads at once twice, 64 MiB budgets, peak over the program with its object",
             MiBOver(peak, base));
}

// The bench's bare receiver with eight threads in a child process, whose CPU time is its
// own: it receives each store into a kept buffer and decodes its document in place, the
// least a store takes. Ended with the object.
class TBareProcess {
 public:
  TBareProcess() {
    int fds[2];
    if (pipe(fds) != 0) Die("no pipe");
    FPid = fork();
    if (FPid == 0) {
      close(fds[0]);
      // The least work a store takes besides its receive: its Base64 decoded in place.
      TResponder responder(8, nullptr, [](char* Body, size_t Size) {
        const std::string_view body(Body, Size), key = R"("MimeCurrentData":")";
        const size_t from = body.find(key), end = body.rfind('"');
        if (from == std::string_view::npos || end < from + key.size()) return;
        DecodeBase64Into(Body + from + key.size(), end - from - key.size(), Body + from + key.size());
      });
      const uint16_t port = responder.Port();
      if (write(fds[1], &port, sizeof(port)) != sizeof(port)) _exit(1);
      for (;;) pause();
    }
    close(fds[1]);
    if (FPid < 0 || read(fds[0], &FPort, sizeof(FPort)) != sizeof(FPort)) Die("the bare receiver did not start");
    close(fds[0]);
  }
  ~TBareProcess() {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  TBareProcess(const TBareProcess&) = delete;
  TBareProcess& operator=(const TBareProcess&) = delete;
  uint16_t Port() const { return FPort; }
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
  uint16_t FPort = 0;
};

struct TCpuTimes {
  double InTurn = 0, AtOnce = 0;
  double Ratio() const { return InTurn > 0 ? AtOnce / InTurn : 0.0; }
};

// The CPU time of the process Pid for the requests sent to Port eight in turn, then eight at
// once, summed over the rounds. Round 0 is not counted: the first stores at once find fewer
// kept buffers than the later ones, whose bodies land in the buffers of the documents
// they replace.
TCpuTimes StoreRounds(pid_t Pid, uint16_t Port, const std::vector<std::string>& Requests) {
  TCpuTimes times;
  for (int round = 0; round <= kCpuRounds; ++round) {
    double cpu = ProcessCpuMs(Pid);
    for (const std::string& request : Requests)
      if (!Admitted("a 3 MiB store", Exchange(Port, request))) Die("a store was refused");
    if (round > 0) times.InTurn += ProcessCpuMs(Pid) - cpu;
    cpu = ProcessCpuMs(Pid);
    for (const std::string& reply : AtOnce(Port, Requests))
      if (!Admitted("a 3 MiB store", reply)) Die("a store was refused");
    if (round > 0) times.AtOnce += ProcessCpuMs(Pid) - cpu;
  }
  return times;
}

// 3. The program's CPU time for eight stores at once against eight in turn, judged on its
// own ratio; beside it the same program with its huge-page advice for fresh bodies dropped
// (NoHugePageAdvice.cpp preloaded), and the bare receiver, for information. The three are
// taken alternately, pass by pass, so that the machine's load falls on all alike.
void StoresCpu() {
  TBenchHost host({}, 4 * kBudget, 4 * kBudget);
  TBenchHost plain({{"LD_PRELOAD", KORVEL_BENCH_NO_HUGE_ADVICE_LIBRARY}}, 4 * kBudget, 4 * kBudget);
  if (!host.Started() || !plain.Started()) Die("korvelhost did not start");
  const TBenchHost* hosts[] = {&host, &plain};
  std::vector<std::string> requests[2];
  for (int h = 0; h < 2; ++h) {
    const uint16_t port = hosts[h]->HttpPort();
    for (unsigned i = 0; i < 8; ++i)
      requests[h].push_back(Store(NewObject(port, {}), EncodeMimeString(Document(3 * kMiB, 200 + i))));
    for (const std::string& reply : AtOnce(port, requests[h]))  // the objects hold their data
      if (!Admitted("a 3 MiB store", reply)) Die("a store was refused");
  }
  TBareProcess bare;
  TCpuTimes program, noAdvice, floor;
  for (int pass = 0; pass < 2; ++pass) {
    const TCpuTimes p = StoreRounds(host.Pid(), host.HttpPort(), requests[0]);
    const TCpuTimes n = StoreRounds(plain.Pid(), plain.HttpPort(), requests[1]);
    const TCpuTimes f = StoreRounds(bare.Pid(), bare.Port(), requests[0]);
    program.InTurn += p.InTurn, program.AtOnce += p.AtOnce;
    noAdvice.InTurn += n.InTurn, noAdvice.AtOnce += n.AtOnce;
    floor.InTurn += f.InTurn, floor.AtOnce += f.AtOnce;
  }
  const int rounds = 2 * kCpuRounds;
  std::printf("RESULT|eight stores of 3 MiB (4 MiB bodies) at once against in turn, program CPU time of %d "
              "rounds|%.0f ms|eight in turn %.0f ms|%.2f|<=%.2f\n",
              rounds, program.AtOnce, program.InTurn, program.Ratio(), kCpuTolerance);
  std::printf("RESULT|eight stores of 3 MiB at once against in turn, program without the huge-page advice, CPU "
              "time of %d rounds|%.0f ms|eight in turn %.0f ms|%.2f\n",
              rounds, noAdvice.AtOnce, noAdvice.InTurn, noAdvice.Ratio());
  std::printf("RESULT|eight stores of 3 MiB at once against in turn, bare receiver CPU time of %d rounds (for "
              "information)|%.0f ms|eight in turn %.0f ms|%.2f\n",
              rounds, floor.AtOnce, floor.InTurn, floor.Ratio());
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char capi[] = "/tmp/korvel-bench-capi-XXXXXX";
  if (!mkdtemp(capi)) Die("no temporary folder");
  const std::string dir = capi;
  TSigner signer;
  signer.CapiHome = dir + "/capi";
  setenv("KORVEL_CAPI_HOME", signer.CapiHome.c_str(), 1);
  EVP_PKEY* caKey = EVP_RSA_gen(2048);
  signer.CA = NewCertificate("Bench CA", caKey, nullptr, caKey, 1, true);
  TrustRoot(signer.CA);
  EVP_PKEY* key = MakeContainerKey(u"BenchRSA", 1, wincrypt::AT_KEYEXCHANGE, 2048);
  signer.Cert = NewCertificate(kUID, key, signer.CA, caKey, 0x100, false);
  signer.Config = SignConfiguration(kUID, "", "SHA256 (2.16.840.1.101.3.4.2.1)");
  Waves(signer);
  ManyReads();
  StoresCpu();
  X509_free(signer.Cert);
  X509_free(signer.CA);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

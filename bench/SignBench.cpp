// The signing road through the real program, one command per connection as pages send
// them: detached CMS signatures of 1 MB and 64 MB with an RSA-2048 and a GOST R 34.10-2012
// 256 key, verification of RSA signatures of 1 MB and 64 MB with VerifyMimeData and with
// VerifyDataEx, EncryptData and DecryptData of 64 MB with Gost 28147-89 (their memory with
// an RSA-2048 recipient too), and 1 KB RSA signs
// per second at 8 and 64 clients. Floors taken in the same run: OpenSSL's CMS_sign,
// CMS_verify, CMS_encrypt and CMS_decrypt in this process on the decoded data with the same
// key and certificate (the encryption floor has an RSA recipient: the GOST engine cannot
// key-transport in CMS), and the transfer floor, the least work the road needs: a bare
// responder receives the same request into a buffer it keeps from one request to the next,
// decodes the Base64 there in place with the program's own decoder and runs the in-process
// operation before it replies. A road and its floor are timed in turns, so that the
// machine's load falls on both alike; the road counts from the connection to the reply's
// last byte, the request being made before. The 64 MB GOST sign is split into its steps
// inside the program (see StepMarks.cpp), each against its floor where it has one.
//
// Every group of lines begins after a pause longer than the program keeps a body buffer
// for the next body (kPause), so that no line's body lands in a buffer another line left.
// A first call is made on a new object, which holds nothing, and its body arrives in fresh
// memory; a repeated call is made on the object of the first, whose previous result is
// still there when the next is made, and its body lands in the buffer its own previous
// call left. Memory: the program's resident high-water mark grown by one command beyond a
// fixed allowance for what does not grow with the document (kFixedAllowance), over the
// decoded document (and, whole, over the request body), for Sign, SetProperty
// MimeCurrentData, VerifyMimeData, VerifyDataEx, EncryptData and DecryptData, first and
// repeated; besides, the fresh pages (minor faults) of each repeated verification. A first call cannot add
// less than the body it receives: a figure below that is the benchmark's failure, not a
// met goal (its line names the least in a field "least=", bench/run.sh judges it).
//
// Last, the huge-page advice the program gives fresh bodies of 4 MiB or more: the same
// program once as built and once with the advice dropped (NoHugePageAdvice.cpp preloaded),
// measured in turns: the program's CPU time, time and fresh pages for the first 64 MB sign
// after an idle pause, and the time and CPU time of warm 64 MB signs. One line per figure;
// the lines with a goal carry it for bench/run.sh.
//
// The GOST engine is reached through OpenSSL's engine interface, deprecated in OpenSSL 3 but
// the only way the engine is offered.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "BenchNet.h"
#include "BenchPki.h"
#include "common/Qn_MimeCode.h"
#include "common/Qn_Utils.h"
#include "platform/WinCrypt.h"

using namespace korvel;
using namespace korvel::bench;
namespace w = wincrypt;
using TClock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& What) {
  std::fprintf(stderr, "bench_sign: %s\n", What.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Field(const std::string& Reply, const std::string& Name) {
  const auto body = Reply.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  try {
    const auto j = nlohmann::json::parse(Reply.substr(body + 4));
    return j.contains(Name) && j[Name].is_string() ? j[Name].get<std::string>() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

double Millis(TClock::time_point From) {
  return std::chrono::duration<double, std::milli>(TClock::now() - From).count();
}

// The median time of Rounds runs of Fn, in ms.
double Timed(int Rounds, const std::function<void()>& Fn) {
  std::vector<double> t;
  for (int r = 0; r < Rounds; ++r) {
    const auto t0 = TClock::now();
    Fn();
    t.push_back(Millis(t0));
  }
  return Median(t);
}

std::string Document(size_t Size) {
  std::string data(Size, '\0');
  for (size_t i = 0; i < Size; ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  return data;
}

// The Base64 value of the member Name in a command's text at Body, decoded in place by the
// program's own decoder (the bytes land where the text began); its bytes and their count.
std::pair<char*, size_t> DecodeMemberInPlace(char* Body, size_t Size, const std::string& Name) {
  const std::string key = "\"" + Name + "\":\"";
  const std::string_view text(Body, Size);
  const size_t from = text.find(key);
  if (from == std::string_view::npos) Die("no " + Name + " in the request");
  char* begin = Body + from + key.size();
  const char* end = static_cast<const char*>(std::memchr(begin, '"', Size - (from + key.size())));
  if (!end) Die("no end of " + Name + " in the request");
  return {begin, DecodeBase64Into(begin, static_cast<size_t>(end - begin), begin)};
}

std::string DerOf(CMS_ContentInfo* Cms) {
  unsigned char* der = nullptr;
  const int n = i2d_CMS_ContentInfo(Cms, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(std::max(n, 0)));
  OPENSSL_free(der);
  return out;
}

struct TKey {
  const char* Name = "";
  std::string Id;  // the crypto-provider object's ID
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
};

std::string Command(const std::string& Id, const std::string& Method, const std::string& Params) {
  return Post(R"({"ID":")" + Id + R"(","Method":")" + Method + R"(","Params":[)" + Params + "]}");
}

// A ratio line; Goal, when given ("<=3"), is the most the ratio may be (bench/run.sh judges
// it).
void Line(const std::string& Measure, double Road, const std::string& FloorName, double Floor,
          const std::string& Goal = {}) {
  std::printf("RESULT|%s|%.1f ms|%s %.1f ms|%.2f%s\n", Measure.c_str(), Road, FloorName.c_str(), Floor,
              Floor > 0 ? Road / Floor : 0.0, Goal.empty() ? "" : ("|" + Goal).c_str());
  std::fflush(stdout);
}

// How long the program goes idle between groups of lines: longer than the 2 s for which
// it keeps a body buffer for the next body, so that every buffer it kept is handed back.
constexpr auto kPause = std::chrono::seconds(3);

void Pause() { std::this_thread::sleep_for(kPause); }

size_t BodySize(const std::string& Request) {
  const size_t head = Request.find("\r\n\r\n");
  return head == std::string::npos ? Request.size() : Request.size() - head - 4;
}

// What one command did to the program: its reply, its resident high-water mark's growth in
// bytes, its fresh pages (minor faults) and its CPU time in ms.
struct TCommandCost {
  std::string Reply;
  double Grown = 0;
  long Faults = 0;
  double CpuMs = 0;
};

TCommandCost CostOf(const TBenchHost& Host, const std::string& Request) {
  Host.ResetPeak();
  const long before = Host.ResidentKB();
  const long faults = Host.MinorFaults();
  const double cpu = Host.CpuMs();
  TCommandCost cost;
  cost.Reply = Exchange(Host.HttpPort(), Request);
  cost.CpuMs = Host.CpuMs() - cpu;
  cost.Faults = Host.MinorFaults() - faults;
  cost.Grown = static_cast<double>(Host.PeakKB() - before) * 1024;
  return cost;
}

// What a command may add to the program beside its document, whatever the document's
// size: the fresh part of a connection thread's stack that a fresh body is received
// through (128 KiB), and the allocator's arenas of the threads the command runs on (a
// thread's first arena, and the growth of one its small allocations had not reached yet),
// measured at 35-350 KiB. It does not grow with the document: the memory lines judge what
// does, the program's growth beyond this.
constexpr double kFixedAllowance = 512 * 1024;

// A memory line of a 64 MB command: the program's growth beyond the fixed allowance over
// the document, and its whole growth over the request body and beside the body in the
// unit's text; judged against Goal. A first call receives its body in fresh memory, so it
// cannot add less than the body: the line names that least (in hundredths, rounded down),
// and a figure below it is a fault of the benchmark.
void MemoryLine(const std::string& Measure, double Grown, size_t Document, const std::string& Request,
                const char* Goal, bool FirstCall) {
  const double body = static_cast<double>(BodySize(Request)), document = static_cast<double>(Document);
  const double least = std::floor((body - kFixedAllowance) / document * 100) / 100;
  std::printf("MEMORY|%s|%.2f|x the document beyond a fixed %.0f KiB (all: %.2f x the body, %+.0f KiB beside "
              "it)|%s",
              Measure.c_str(), std::max(0.0, Grown - kFixedAllowance) / document, kFixedAllowance / 1024,
              Grown / body, (Grown - body) / 1024, Goal);
  if (FirstCall) std::printf("|least=%.2f", least);
  std::printf("\n");
  std::fflush(stdout);
}

// What one command on a 64 MB document may add to the program, over the document: the
// document once and its Base64 text in the body's own buffer (sign, verify, a data
// property set), or besides the result it makes and the previous result it replaces
// (encryption and decryption).
constexpr const char* kInPlaceGoal = "<=1.33";
constexpr const char* kWithResultGoal = "<=3";
// The most a road may take over its operation in this process: RSA signs and
// verifications of 64 MB and every sign and verification of 1 MB, where the transfer
// weighs as much as the operation or more.
constexpr const char* kRoadGoal = "<=3";
// The GOST sign and the encryption of 64 MB, whose own work outweighs the transfer by far.
constexpr const char* kHeavyRoadGoal = "<=1.3";
// The fresh pages a repeated verification may take: its body lands in the buffer its
// previous call left, and the rest it needs the program has from then.
constexpr const char* kRepeatedFaultsGoal = "<=2";

// The median times of Rounds runs of each of Fns, in ms, taken in turns (one run of each a
// round), so that the machine's load falls on all of them alike.
std::vector<double> TimedInTurns(int Rounds, const std::vector<std::function<void()>>& Fns) {
  std::vector<std::vector<double>> t(Fns.size());
  for (int r = 0; r < Rounds; ++r)
    for (size_t i = 0; i < Fns.size(); ++i) {
      const auto t0 = TClock::now();
      Fns[i]();
      t[i].push_back(Millis(t0));
    }
  std::vector<double> medians;
  for (auto& each : t) medians.push_back(Median(each));
  return medians;
}

// The marks the step-marks library wrote in a traced korvelhost (one per line: monotonic
// nanoseconds, thread, what).
struct TMark {
  double At = 0;  // ms on the steady clock
  long Thread = 0;
  std::string What;
};

std::vector<TMark> ReadMarks(const std::string& Path) {
  std::ifstream in(Path);
  std::vector<TMark> marks;
  long long at = 0, value = 0;
  long thread = 0;
  std::string what;
  while (in >> at >> thread >> what >> value) marks.push_back({static_cast<double>(at) / 1e6, thread, what});
  return marks;
}

double SteadyMillis() {
  return std::chrono::duration<double, std::milli>(TClock::now().time_since_epoch()).count();
}

// The steps of a Sign command inside the program, each ending at a mark of the connection
// thread or of the executor thread it starts. The first begins when the client connects,
// the last ends when the client has read the whole reply.
const char* const kSignSteps[] = {
    "receive (connect, head and body, as fast as the client sends)",
    "parse, copies and decode",
    "engine made ready",
    "hand-off to the executor thread",
    "hash and sign (executor thread)",
    "hand-off back to the connection thread",
    "reply made",
    "reply sent, connection ended (until the client reads the end)",
};

// The times of the steps of the command the client began at Start and saw end at End;
// empty when a mark is missing. "parse, copies and decode" ends where the decoder hands
// back the pages its bytes no longer need; without that mark it runs on to the start of the
// executor thread and "engine made ready" is 0.
std::vector<double> StepTimes(const std::vector<TMark>& Marks, double Start, double End) {
  size_t i = 0;
  auto find = [&](const char* What, long Thread) -> const TMark* {
    for (; i < Marks.size(); ++i)
      if (Marks[i].At >= Start && Marks[i].What == What && (Thread == 0 || Marks[i].Thread == Thread))
        return &Marks[i++];
    return nullptr;
  };
  const TMark* first = find("recv-first", 0);
  if (!first) return {};
  const long connection = first->Thread;
  const TMark* received = find("recv-last", connection);
  if (!received) return {};
  const size_t afterReceive = i;
  const TMark* decoded = find("decoded", connection);
  i = decoded ? i : afterReceive;
  const TMark* create = find("create", connection);
  const TMark* start = find("start", 0);
  const TMark* end = start ? find("end", start->Thread) : nullptr;
  const TMark* joined = find("joined", connection);
  const TMark* sent = find("send-first", connection);
  if (!create || !end || !joined || !sent) return {};
  const double decodedAt = decoded ? decoded->At : create->At;
  return {received->At - Start, decodedAt - received->At, create->At - decodedAt, start->At - create->At,
          end->At - start->At, joined->At - end->At, sent->At - joined->At, End - sent->At};
}

}  // namespace

int main() {
  char capi[] = "/tmp/korvel-bench-capi-XXXXXX";
  if (!mkdtemp(capi)) Die("no temporary folder");
  const std::string dir = capi;
  setenv("KORVEL_CAPI_HOME", (dir + "/capi").c_str(), 1);
  ENGINE* gostEngine = ENGINE_by_id("gost");
  if (!gostEngine || !ENGINE_init(gostEngine)) Die("no GOST engine");
  ENGINE_register_pkey_asn1_meths(gostEngine);
  ENGINE_register_pkey_meths(gostEngine);
  ENGINE_register_ciphers(gostEngine);
  ENGINE_register_digests(gostEngine);

  EVP_PKEY* caKey = EVP_RSA_gen(2048);
  X509* ca = NewCertificate("Bench CA", caKey, nullptr, caKey, 1, true);
  TrustRoot(ca);
  std::vector<TKey> keys(2);
  keys[0].Name = "RSA";
  keys[1].Name = "GOST";
  keys[0].Key = MakeContainerKey(u"BenchRSA", 1, w::AT_KEYEXCHANGE, 2048);
  keys[1].Key = MakeContainerKey(u"BenchGOST", 80, w::AT_KEYEXCHANGE, 0);
  const char* cn[] = {"BenchRSA", "BenchGOST"};
  const char* provider[] = {"", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"};
  const char* hash[] = {"SHA256 (2.16.840.1.101.3.4.2.1)", "GOST R 34.11-2012 256 (1.2.643.7.1.1.2.2)"};
  for (size_t i = 0; i < keys.size(); ++i)
    keys[i].Cert = NewCertificate(cn[i], keys[i].Key, ca, caKey, static_cast<long>(0x100 + i), false);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  {
    TBenchHost host({{"KORVEL_CAPI_HOME", dir + "/capi"}});
    if (!host.Started()) Die("korvelhost did not start");
    const uint16_t port = host.HttpPort();
    std::vector<std::string> configs;
    std::vector<std::pair<std::string, X509*>> certs;
    for (size_t i = 0; i < keys.size(); ++i) {
      configs.push_back(SignConfiguration(cn[i], provider[i], hash[i]));
      certs.emplace_back(cn[i], keys[i].Cert);
    }
    auto writeFiles = [&](const TBenchHost& Host) { WriteSignFiles(Host.KeyFolder(), ca, certs); };
    writeFiles(host);
    auto newObjectOn = [&](uint16_t Port, size_t Config) {
      nlohmann::json create = {{"ID", ""},
                               {"Plugin", "ZIZazovaVurevaRazazari"},
                               {"Method", "SetProperty"},
                               {"Params", {{{"XMLCryptoParamsData", configs[Config]}}}}};
      const std::string id = Field(Exchange(Port, Post(create.dump())), "ID");
      if (id.empty()) Die("the crypto-provider object was not made");
      Exchange(Port, Command(id, "SetProperty", R"({"AskQuestionOnSign":"0"})"));
      return id;
    };
    auto newObject = [&](size_t Config) { return newObjectOn(port, Config); };
    // The engines loaded and their keys read once, as by a page's first sign.
    for (size_t i = 0; i < keys.size(); ++i) {
      keys[i].Id = newObject(i);
      Exchange(port, Command(keys[i].Id, "Sign", R"({"Data":")" + EncodeMimeString("warm") + R"("})"));
    }
    auto signRequest = [&](const std::string& Id, const std::string& Base64) {
      return Command(Id, "Sign", R"({"Data":")" + Base64 + R"("})");
    };

    // Signing.
    for (auto& k : keys) {
      const size_t config = static_cast<size_t>(&k - keys.data());
      for (size_t size : {size_t{1} << 20, size_t{64} << 20}) {
        const bool large = size == (size_t{64} << 20);
        const std::string data = Document(size);
        const std::string base64 = EncodeMimeString(data);
        const std::string label = std::string("sign ") + k.Name + ", " + std::to_string(size >> 20) + " MB";
        // The first call on a new object, its body in fresh memory; the timed runs are
        // repeated calls on the same object.
        Pause();
        const std::string id = newObject(config);
        const std::string request = signRequest(id, base64);
        const TCommandCost first = CostOf(host, request);
        if (Field(first.Reply, "Result") != "True")
          Die(std::string(k.Name) + ": the program did not sign: " + first.Reply.substr(0, 300));
        const std::string sig =
            DecodeMimeString(Field(Exchange(port, Command(id, "GetProperty", R"({"MimeSignData":""})")), "Result"));
        {
          const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
          CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.size()));
          BIO* content = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
          const bool ok = cms && CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) == 1;
          BIO_free(content);
          CMS_ContentInfo_free(cms);
          if (!ok) Die(std::string(k.Name) + ": the program's signature does not verify");
        }
        if (large)
          MemoryLine(std::string("Sign ") + k.Name + ", 64 MB document, first call on a new object, memory added",
                     first.Grown, size, request, kInPlaceGoal, true);
        auto cmsSign = [&](const char* Data, size_t Size) {
          BIO* in = BIO_new_mem_buf(Data, static_cast<int>(Size));
          CMS_ContentInfo* cms = CMS_sign(k.Cert, k.Key, nullptr, in, CMS_DETACHED | CMS_BINARY);
          if (!cms) Die("CMS_sign failed");
          DerOf(cms);
          CMS_ContentInfo_free(cms);
          BIO_free(in);
        };
        const int rounds = large ? 5 : 21;
        // The road and its floor in turns; the road's runs stay within the 2 s for which the
        // program keeps a body buffer for the next body, as a page's commands in a row do.
        const std::vector<double> t =
            TimedInTurns(rounds, {[&] { Exchange(port, request); }, [&] { cmsSign(data.data(), data.size()); }});
        const double road = t[0], floor = t[1];
        TResponder responder(1, nullptr, [&](char* Body, size_t Size) {
          const auto [bytes, n] = DecodeMemberInPlace(Body, Size, "Data");
          if (n != size) Die("the floor decoded " + std::to_string(n) + " bytes");
          cmsSign(bytes, n);
        });
        Exchange(responder.Port(), request);  // its kept buffer is made
        const double transfer = Timed(rounds, [&] { Exchange(responder.Port(), request); });
        Line(label, road, "CMS_sign", floor, large && k.Name == std::string("GOST") ? kHeavyRoadGoal : kRoadGoal);
        Line(label + " (transfer floor)", road, "receive into a kept buffer+decode in place+CMS_sign", transfer);
        if (k.Name == std::string("GOST") && large) {
          // Where the road's time goes: the same command through a host of its own into
          // which the step-marks library is preloaded (it marks the ends of the receive, the
          // decode, the executor thread's start and end and the reply), against the least
          // work of the steps in this process: the bare receive of the same request into a
          // kept buffer, the program's decoder on its Base64, and CMS_sign. What a step takes
          // beyond its floor is waiting, or work the least road does not need.
          const std::string marksPath = dir + "/marks.txt";
          TBenchHost traced({{"KORVEL_CAPI_HOME", dir + "/capi"}, {"LD_PRELOAD", KORVEL_BENCH_MARKS_LIBRARY},
                             {"KORVEL_BENCH_MARKS", marksPath}});
          if (!traced.Started()) Die("the traced korvelhost did not start");
          writeFiles(traced);
          const std::string tracedRequest = signRequest(newObjectOn(traced.HttpPort(), 1), base64);
          Exchange(traced.HttpPort(), tracedRequest);  // as the measured road: its kept buffer is made
          TResponder bare(1);
          Exchange(bare.Port(), request);
          std::string text = base64;
          std::vector<std::vector<double>> steps(std::size(kSignSteps));
          std::vector<double> whole, receive, decode;
          for (int r = 0; r < rounds; ++r) {
            const double start = SteadyMillis();
            Exchange(traced.HttpPort(), tracedRequest);
            const double end = SteadyMillis();
            const std::vector<double> times = StepTimes(ReadMarks(marksPath), start, end);
            if (times.empty()) Die("the traced host marked no whole sign");
            for (size_t i = 0; i < times.size(); ++i) steps[i].push_back(times[i]);
            whole.push_back(end - start);
            receive.push_back(Timed(1, [&] { Exchange(bare.Port(), request); }));
            text.replace(0, text.size(), base64);  // in place: the same pages every round
            decode.push_back(Timed(1, [&] { DecodeBase64Into(text.data(), text.size(), text.data()); }));
          }
          const double floors[] = {Median(receive), Median(decode), 0, 0, floor, 0, 0, 0};
          const char* floorNames[] = {"bare receive", "the program's decoder", "", "", "CMS_sign", "", "", ""};
          for (size_t i = 0; i < std::size(kSignSteps); ++i) {
            const std::string measure = label + ", step: " + kSignSteps[i];
            if (floors[i] > 0)
              Line(measure, Median(steps[i]), floorNames[i], floors[i]);
            else
              std::printf("RESULT|%s|%.1f ms|none: the program's own|-\n", measure.c_str(), Median(steps[i]));
          }
          Line(label + ", marked (all steps)", Median(whole), "CMS_sign", floor);
          std::fflush(stdout);
        }
      }
    }

    // Verification of RSA signatures of 1 MB and 64 MB.
    {
      TKey& k = keys[0];
      for (size_t size : {size_t{1} << 20, size_t{64} << 20}) {
        const bool large = size == (size_t{64} << 20);
        const std::string data = Document(size);
        BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(size));
        CMS_ContentInfo* signedCms = CMS_sign(k.Cert, k.Key, nullptr, in, CMS_DETACHED | CMS_BINARY);
        BIO_free(in);
        const std::string sig = DerOf(signedCms);
        CMS_ContentInfo_free(signedCms);
        const std::string base64 = EncodeMimeString(data), sigBase64 = EncodeMimeString(sig);
        // VerifyMimeData with the document and the signature, and VerifyDataEx as pages send
        // it (the document first, then the signature and the result type, each in an
        // element of its own).
        auto verifyMime = [&](const std::string& Id) {
          return Command(Id, "VerifyMimeData", R"({"Data":")" + base64 + R"("},{"Sign":")" + sigBase64 + R"("})");
        };
        auto verifyEx = [&](const std::string& Id) {
          return Command(Id, "VerifyDataEx",
                         R"({"p0":")" + base64 + R"("},{"p1":")" + sigBase64 + R"("},{"p2":"0"})");
        };
        auto cmsVerify = [&](const char* Data, size_t Size) {
          const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
          CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.size()));
          BIO* content = BIO_new_mem_buf(Data, static_cast<int>(Size));
          if (!cms || CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) != 1) Die("CMS_verify failed");
          BIO_free(content);
          CMS_ContentInfo_free(cms);
        };
        const std::string sizeText = std::to_string(size >> 20) + " MB";
        if (large) {
          // The document set as a data property, first call on a new object.
          Pause();
          const std::string requestSet =
              Command(newObject(0), "SetProperty", R"({"MimeCurrentData":")" + base64 + R"("})");
          const TCommandCost set = CostOf(host, requestSet);
          if (set.Reply.rfind("HTTP/1.0 200", 0) != 0)
            Die("the program did not set MimeCurrentData: " + set.Reply.substr(0, 300));
          MemoryLine("SetProperty MimeCurrentData, 64 MB document, first call on a new object, memory added",
                     set.Grown, size, requestSet, kInPlaceGoal, true);
          // Each verification: the first call on a new object, then three more on it, whose
          // bodies land in the buffer the call before left.
          for (const auto& [method, request] :
               {std::pair<const char*, std::function<std::string(const std::string&)>>{"VerifyMimeData", verifyMime},
                {"VerifyDataEx", verifyEx}}) {
            Pause();
            const std::string req = request(newObject(0));
            const TCommandCost first = CostOf(host, req);
            if (Field(first.Reply, "Result") != "True")
              Die(std::string("the program did not verify with ") + method + ": " + first.Reply.substr(0, 300));
            double grown = 0;
            std::vector<double> faults;
            for (int i = 0; i < 3; ++i) {
              const TCommandCost again = CostOf(host, req);
              if (Field(again.Reply, "Result") != "True") Die(std::string("a repeated ") + method + " failed");
              grown = std::max(grown, again.Grown);
              faults.push_back(static_cast<double>(again.Faults));
            }
            const std::string name = std::string(method) + " RSA, 64 MB document";
            MemoryLine(name + ", first call on a new object, memory added", first.Grown, size, req, kInPlaceGoal, true);
            MemoryLine(name + ", repeated on one object, memory added", grown, size, req, kInPlaceGoal, false);
            std::printf("MEMORY|%s, repeated on one object, fresh pages a call|%.0f|minor faults (median of 3; the "
                        "first call: %ld)|%s\n",
                        name.c_str(), Median(faults), first.Faults, kRepeatedFaultsGoal);
            std::fflush(stdout);
          }
        }
        // The roads, each repeated on one object in turns with the floor.
        const int rounds = large ? 5 : 21;
        for (const auto& [method, request] :
             {std::pair<const char*, std::function<std::string(const std::string&)>>{"VerifyMimeData", verifyMime},
              {"VerifyDataEx", verifyEx}}) {
          Pause();
          const std::string req = request(k.Id);
          if (Field(Exchange(port, req), "Result") != "True")
            Die(std::string("the program did not verify with ") + method + ": " +
                Field(Exchange(port, Command(k.Id, "GetProperty", R"({"LastError":""})")), "Result"));
          const std::vector<double> t =
              TimedInTurns(rounds, {[&] { Exchange(port, req); }, [&] { cmsVerify(data.data(), size); }});
          const std::string label = std::string("verify RSA, ") + sizeText + ", " + method;
          Line(label, t[0], "CMS_verify", t[1], kRoadGoal);
          TResponder responder(1, nullptr, [&](char* Body, size_t Size) {
            const char* member = method == std::string("VerifyDataEx") ? "p0" : "Data";
            const auto [bytes, n] = DecodeMemberInPlace(Body, Size, member);
            if (n != size) Die("the floor decoded " + std::to_string(n) + " bytes");
            cmsVerify(bytes, n);  // the signature is the floor's own, decoded once before
          });
          Exchange(responder.Port(), req);  // its kept buffer is made
          const double transfer = Timed(rounds, [&] { Exchange(responder.Port(), req); });
          Line(label + " (transfer floor)", t[0], "receive into a kept buffer+decode in place+CMS_verify", transfer);
        }
      }
    }

    // EncryptData and DecryptData of 64 MB: memory with Gost 28147-89 (the GOST
    // configuration encrypts for its own certificate) and with an RSA-2048 recipient (its
    // provider's default content cipher), time with Gost 28147-89.
    {
      const size_t size = size_t{64} << 20;
      const std::string data = Document(size);
      const std::string base64 = EncodeMimeString(data);
      // The memory lines of one kind of key; its encryption and decryption requests, each
      // on an object of its own that has run it before.
      auto cryptMemory = [&](size_t Kind) {
        const std::string label = std::string(", ") + keys[Kind].Name + ", ";
        const std::string uid = cn[Kind];
        // The first call on a new object, then two more on it: each replaces the message the
        // one before left.
        Pause();
        const std::string encryptId = newObject(Kind);
        const std::string request =
            Command(encryptId, "EncryptData", R"({"Data":")" + base64 + R"("},{"UIDs":")" + uid + R"("})");
        const TCommandCost encrypted = CostOf(host, request);
        if (Field(encrypted.Reply, "Result") != "True")
          Die("the program did not encrypt: " + encrypted.Reply.substr(0, 300));
        double grownRepeated = 0;
        for (int i = 0; i < 2; ++i) grownRepeated = std::max(grownRepeated, CostOf(host, request).Grown);
        MemoryLine("EncryptData, 64 MB document" + label + "first call on a new object, memory added",
                   encrypted.Grown, size, request, kWithResultGoal, true);
        MemoryLine("EncryptData repeated on one object, 64 MB document" + label + "memory added", grownRepeated, size,
                   request, kWithResultGoal, false);
        const std::string message =
            Field(Exchange(port, Command(encryptId, "GetProperty", R"({"MimeCurrentData":""})")), "Result");
        // The message decrypted by a new object that holds nothing, then twice more by it.
        Pause();
        const std::string decryptId = newObject(Kind);
        const std::string decryptRequest = Command(decryptId, "DecryptData", R"({"Data":")" + message + R"("})");
        const TCommandCost decrypted = CostOf(host, decryptRequest);
        if (Field(decrypted.Reply, "Result") != "True")
          Die("the program did not decrypt: " + decrypted.Reply.substr(0, 300));
        if (DecodeMimeString(Field(Exchange(port, Command(decryptId, "GetProperty", R"({"MimeCurrentData":""})")),
                                   "Result")) != data)
          Die("the program's decryption differs from the document");
        double grownDecryptRepeated = 0;
        for (int i = 0; i < 2; ++i)
          grownDecryptRepeated = std::max(grownDecryptRepeated, CostOf(host, decryptRequest).Grown);
        MemoryLine("DecryptData, 64 MB document" + label + "first call on a new object, memory added",
                   decrypted.Grown, size, decryptRequest, kWithResultGoal, true);
        MemoryLine("DecryptData repeated on one object, 64 MB document" + label + "memory added",
                   grownDecryptRepeated, size, decryptRequest, kWithResultGoal, false);
        return std::make_pair(request, decryptRequest);
      };
      cryptMemory(0);
      const auto [request, decryptRequest] = cryptMemory(1);
      const EVP_CIPHER* gost89 = ENGINE_get_cipher(gostEngine, NID_id_Gost28147_89);
      if (!gost89) Die("no gost89 cipher");
      STACK_OF(X509)* recipients = sk_X509_new_null();
      sk_X509_push(recipients, keys[0].Cert);
      std::string floorMessage;
      auto cmsEncrypt = [&] {
        BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(size));
        CMS_ContentInfo* cms = CMS_encrypt(recipients, in, gost89, CMS_BINARY);
        if (!cms) Die("CMS_encrypt failed");
        floorMessage = DerOf(cms);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
      };
      auto cmsDecrypt = [&] {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(floorMessage.data());
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(floorMessage.size()));
        BIO* out = BIO_new(BIO_s_mem());
        if (!cms || CMS_decrypt(cms, keys[0].Key, keys[0].Cert, nullptr, out, CMS_BINARY) != 1)
          Die("CMS_decrypt failed");
        BIO_free(out);
        CMS_ContentInfo_free(cms);
      };
      // The roads repeated on their objects, in turns with their floors.
      Pause();
      Exchange(port, request);
      const std::vector<double> e = TimedInTurns(3, {[&] { Exchange(port, request); }, cmsEncrypt});
      Pause();
      Exchange(port, decryptRequest);
      const std::vector<double> d = TimedInTurns(3, {[&] { Exchange(port, decryptRequest); }, cmsDecrypt});
      sk_X509_free(recipients);
      Line("EncryptData, 64 MB, GOST 28147", e[0], "CMS_encrypt", e[1], kHeavyRoadGoal);
      Line("DecryptData, 64 MB, GOST 28147", d[0], "CMS_decrypt", d[1]);
    }

    // The huge-page advice for fresh bodies: the program as built against the same program
    // with the advice dropped, each with an RSA object, measured in turns.
    {
      TBenchHost plain({{"KORVEL_CAPI_HOME", dir + "/capi"}, {"LD_PRELOAD", KORVEL_BENCH_NO_HUGE_ADVICE_LIBRARY}});
      if (!plain.Started()) Die("the korvelhost without huge-page advice did not start");
      writeFiles(plain);
      const std::string base64 = EncodeMimeString(Document(size_t{64} << 20));
      const TBenchHost* hosts[] = {&host, &plain};
      std::string requests[2];
      for (int h = 0; h < 2; ++h) {
        const std::string id = newObjectOn(hosts[h]->HttpPort(), 0);
        Exchange(hosts[h]->HttpPort(), signRequest(id, EncodeMimeString("warm")));
        requests[h] = signRequest(id, base64);
      }
      // The first 64 MB sign after an idle pause: the program's CPU time for it. The order
      // of the two alternates from round to round.
      std::vector<double> firstCpu[2], firstTime[2], firstFaults[2];
      for (int r = 0; r < 6; ++r)
        for (int i = 0; i < 2; ++i) {
          const int h = (r + i) % 2;
          Pause();
          const auto t0 = TClock::now();
          const TCommandCost cost = CostOf(*hosts[h], requests[h]);
          firstTime[h].push_back(Millis(t0));
          if (Field(cost.Reply, "Result") != "True") Die("a sign after a pause failed");
          firstCpu[h].push_back(cost.CpuMs);
          firstFaults[h].push_back(static_cast<double>(cost.Faults));
        }
      // Warm 64 MB signs, each body landing in the buffer the sign before left.
      for (int h = 0; h < 2; ++h) Exchange(hosts[h]->HttpPort(), requests[h]);
      std::vector<double> warmCpu[2];
      const std::vector<double> warm = TimedInTurns(7, {[&] {
                                                          const double c = host.CpuMs();
                                                          Exchange(host.HttpPort(), requests[0]);
                                                          warmCpu[0].push_back(host.CpuMs() - c);
                                                        },
                                                        [&] {
                                                          const double c = plain.CpuMs();
                                                          Exchange(plain.HttpPort(), requests[1]);
                                                          warmCpu[1].push_back(plain.CpuMs() - c);
                                                        }});
      auto pair = [](const std::string& Measure, double With, double Without) {
        std::printf("RESULT|%s|%.1f ms|without the huge-page advice %.1f ms|%.2f\n", Measure.c_str(), With, Without,
                    Without > 0 ? With / Without : 0.0);
      };
      pair("first 64 MB RSA sign after a 3 s pause, program CPU time", Median(firstCpu[0]), Median(firstCpu[1]));
      pair("first 64 MB RSA sign after a 3 s pause, time", Median(firstTime[0]), Median(firstTime[1]));
      std::printf("RESULT|first 64 MB RSA sign after a 3 s pause, fresh pages (minor faults)|%.0f|without the "
                  "huge-page advice %.0f|%.2f\n",
                  Median(firstFaults[0]), Median(firstFaults[1]),
                  Median(firstFaults[1]) > 0 ? Median(firstFaults[0]) / Median(firstFaults[1]) : 0.0);
      pair("64 MB RSA sign, warm, program CPU time", Median(warmCpu[0]), Median(warmCpu[1]));
      pair("64 MB RSA sign, warm, time", warm[0], warm[1]);
      std::fflush(stdout);
    }

    // 1 KB RSA signs per second: one object per client.
    {
      const int kMaxClients = 64;
      std::vector<std::string> requests;
      const std::string small = R"({"Data":")" + EncodeMimeString(Document(1024)) + R"("})";
      for (int i = 0; i < kMaxClients; ++i) requests.push_back(Command(newObject(0), "Sign", small));
      double perSecond[2] = {0, 0};
      int slot = 0;
      for (int clients : {8, 64}) {
        const auto run = [&](int n) {
          return Measure(clients, n, [&](int c, int) {
            return Exchange(port, requests[static_cast<size_t>(c)]).find("\"Result\":\"True\"") != std::string::npos;
          });
        };
        run(std::max(1, 320 / clients));
        const TResult r = run(3200 / clients);
        if (r.Failures) std::fprintf(stderr, "bench_sign: %d signs failed\n", r.Failures);
        perSecond[slot++] = r.PerSecond;
      }
      std::printf("RESULT|1 KB RSA signs per s, 8 / 64 clients|%.0f / %.0f|64 clients over 8|%.2f\n", perSecond[0],
                  perSecond[1], perSecond[0] > 0 ? perSecond[1] / perSecond[0] : 0.0);
    }
  }
  X509_STORE_free(store);
  for (auto& k : keys) {
    EVP_PKEY_free(k.Key);
    X509_free(k.Cert);
  }
  X509_free(ca);
  EVP_PKEY_free(caKey);
  ENGINE_finish(gostEngine);
  ENGINE_free(gostEngine);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

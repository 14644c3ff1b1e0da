// The signing road through the real program, one command per connection as pages send
// them: detached CMS signatures of 1 MB and 64 MB with an RSA-2048 and a GOST R 34.10-2012
// 256 key, verification of the RSA signature of 64 MB, EncryptData and DecryptData of 64 MB
// with Gost 28147-89, and 1 KB RSA signs per second at 8 and 64 clients. Floors taken in
// the same run: OpenSSL's CMS_sign, CMS_verify, CMS_encrypt and CMS_decrypt in this process
// on the decoded data with the same key and certificate (the encryption floor has an RSA
// recipient: the GOST engine cannot key-transport in CMS), and the transfer floor, the
// least work the road needs: a bare responder receives the same request into a buffer it
// keeps from one request to the next, decodes the Base64 there in place with the program's
// own decoder and runs the in-process operation before it replies. A sign's road and its
// CMS_sign floor are timed in turns, so that the machine's load falls on both alike; the
// road counts from the connection to the reply's last byte, the request being made before.
// The 64 MB GOST sign is split into its steps inside the program (see StepMarks.cpp), each
// against its floor where it has one. Memory: the program's resident high-water mark
// grown by one command, over the decoded document and over the request body, for Sign,
// VerifyMimeData, VerifyDataEx (the document in the first of its elements), a SetProperty
// of MimeCurrentData, one EncryptData and DecryptData, and each repeated on one object
// (whose previous result is still there when the next is made). One line per figure; the
// 64 MB lines carry their goals for bench/run.sh.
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
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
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

// Memory over the request that carried the document (body and head; the head is a few
// hundred bytes).
double PerBody(double Grown, size_t RequestSize) { return Grown / static_cast<double>(RequestSize); }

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

// A memory line of a 64 MB command: the program's growth over the document, and over the
// request body in the unit's text; judged against Goal.
void MemoryLine(const std::string& Measure, double Grown, size_t Document, size_t RequestSize, const char* Goal) {
  std::printf("MEMORY|%s|%.2f|x the document (%.2f x the body)|%s\n", Measure.c_str(),
              Grown / static_cast<double>(Document), PerBody(Grown, RequestSize), Goal);
  std::fflush(stdout);
}

// What one command on a 64 MB document may add to the program, over the document: the
// document once and its Base64 text in the body's own buffer (sign, verify, a data
// property set), or besides the result it makes and the previous result it replaces
// (encryption and decryption).
constexpr const char* kInPlaceGoal = "<=1.33";
constexpr const char* kWithResultGoal = "<=3";
// The most a 64 MB operation's road may take over its operation in this process.
constexpr const char* kRoadGoal = "<=3";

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
    for (size_t i = 0; i < keys.size(); ++i) keys[i].Id = newObject(i);
    auto peakOf = [&](const std::string& Request) {
      host.ResetPeak();
      const long before = host.ResidentKB();
      const std::string reply = Exchange(port, Request);
      return std::make_pair(reply, static_cast<double>(host.PeakKB() - before) * 1024);
    };

    // Signing.
    for (auto& k : keys) {
      Exchange(port, Command(k.Id, "Sign", R"({"Data":")" + EncodeMimeString("warm") + R"("})"));
      for (size_t size : {size_t{1} << 20, size_t{64} << 20}) {
        const std::string data = Document(size);
        const std::string base64 = EncodeMimeString(data);
        const std::string request = Command(k.Id, "Sign", R"({"Data":")" + base64 + R"("})");
        const auto [reply, grown] = peakOf(request);
        if (Field(reply, "Result") != "True") Die(std::string(k.Name) + ": the program did not sign: " + reply.substr(0, 300));
        const std::string sig =
            DecodeMimeString(Field(Exchange(port, Command(k.Id, "GetProperty", R"({"MimeSignData":""})")), "Result"));
        {
          const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
          CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.size()));
          BIO* content = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
          const bool ok = cms && CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) == 1;
          BIO_free(content);
          CMS_ContentInfo_free(cms);
          if (!ok) Die(std::string(k.Name) + ": the program's signature does not verify");
        }
        auto cmsSign = [&](const char* Data, size_t Size) {
          BIO* in = BIO_new_mem_buf(Data, static_cast<int>(Size));
          CMS_ContentInfo* cms = CMS_sign(k.Cert, k.Key, nullptr, in, CMS_DETACHED | CMS_BINARY);
          if (!cms) Die("CMS_sign failed");
          DerOf(cms);
          CMS_ContentInfo_free(cms);
          BIO_free(in);
        };
        const int rounds = size <= (size_t{1} << 20) ? 21 : 3;
        TResponder responder(1, nullptr, [&](char* Body, size_t Size) {
          const auto [bytes, n] = DecodeMemberInPlace(Body, Size, "Data");
          if (n != size) Die("the floor decoded " + std::to_string(n) + " bytes");
          cmsSign(bytes, n);
        });
        Exchange(responder.Port(), request);  // its kept buffer is made
        // The road and its floor in turns; the road's runs stay within the 2 s for which the
        // program keeps a body buffer for the next body, as a page's commands in a row do.
        const std::vector<double> t =
            TimedInTurns(rounds, {[&] { Exchange(port, request); }, [&] { cmsSign(data.data(), data.size()); }});
        const double road = t[0], floor = t[1];
        const double transfer = Timed(rounds, [&] { Exchange(responder.Port(), request); });
        const std::string label = std::string("sign ") + k.Name + ", " + std::to_string(size >> 20) + " MB";
        Line(label, road, "CMS_sign", floor, size == (size_t{64} << 20) ? kRoadGoal : "");
        Line(label + " (transfer floor)", road, "receive into a kept buffer+decode in place+CMS_sign", transfer);
        if (k.Name == std::string("GOST") && size == (size_t{64} << 20)) {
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
          const std::string tracedRequest =
              Command(newObjectOn(traced.HttpPort(), 1), "Sign", R"({"Data":")" + base64 + R"("})");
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
        if (size == (size_t{64} << 20))
          MemoryLine(std::string("Sign ") + k.Name + ", 64 MB document, memory added", grown, size, request.size(),
                     kInPlaceGoal);
      }
    }

    // Verification of a 64 MB RSA signature.
    {
      TKey& k = keys[0];
      const size_t size = size_t{64} << 20;
      const std::string data = Document(size);
      BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(size));
      CMS_ContentInfo* signedCms = CMS_sign(k.Cert, k.Key, nullptr, in, CMS_DETACHED | CMS_BINARY);
      BIO_free(in);
      const std::string sig = DerOf(signedCms);
      CMS_ContentInfo_free(signedCms);
      const std::string base64 = EncodeMimeString(data), sigBase64 = EncodeMimeString(sig);
      // The document set as a data property, and VerifyDataEx as pages send it (the document
      // first, then the signature and the result type, each in an element of its own). Both
      // come before VerifyMimeData, which leaves its body's buffer kept for the next large
      // body, the encryption's.
      const std::string requestSet = Command(k.Id, "SetProperty", R"({"MimeCurrentData":")" + base64 + R"("})");
      const auto [replySet, grownSet] = peakOf(requestSet);
      if (replySet.rfind("HTTP/1.0 200", 0) != 0) Die("the program did not set MimeCurrentData: " + replySet.substr(0, 300));
      MemoryLine("SetProperty MimeCurrentData, 64 MB document, memory added", grownSet, size, requestSet.size(),
                 kInPlaceGoal);
      const std::string requestEx = Command(k.Id, "VerifyDataEx", R"({"p0":")" + base64 + R"("},{"p1":")" + sigBase64 +
                                                                       R"("},{"p2":"0"})");
      const auto [replyEx, grownEx] = peakOf(requestEx);
      if (Field(replyEx, "Result") != "True") Die("the program did not verify with VerifyDataEx: " + replyEx.substr(0, 300));
      MemoryLine("VerifyDataEx RSA, 64 MB document, memory added", grownEx, size, requestEx.size(), kInPlaceGoal);
      const std::string request =
          Command(k.Id, "VerifyMimeData", R"({"Data":")" + base64 + R"("},{"Sign":")" + sigBase64 + R"("})");
      const auto [reply, grown] = peakOf(request);
      if (Field(reply, "Result") != "True")
        Die("the program did not verify: " +
            Field(Exchange(port, Command(k.Id, "GetProperty", R"({"LastError":""})")), "Result"));
      auto cmsVerify = [&](const char* Data, size_t Size) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.size()));
        BIO* content = BIO_new_mem_buf(Data, static_cast<int>(Size));
        if (!cms || CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) != 1) Die("CMS_verify failed");
        BIO_free(content);
        CMS_ContentInfo_free(cms);
      };
      const double road = Timed(3, [&] { Exchange(port, request); });
      const double floor = Timed(3, [&] { cmsVerify(data.data(), size); });
      TResponder responder(1, nullptr, [&](char* Body, size_t Size) {
        const auto [bytes, n] = DecodeMemberInPlace(Body, Size, "Data");
        if (n != size) Die("the floor decoded " + std::to_string(n) + " bytes");
        cmsVerify(bytes, n);  // the signature is the floor's own, decoded once before
      });
      Exchange(responder.Port(), request);  // its kept buffer is made
      const double transfer = Timed(3, [&] { Exchange(responder.Port(), request); });
      Line("verify RSA, 64 MB", road, "CMS_verify", floor, kRoadGoal);
      Line("verify RSA, 64 MB (transfer floor)", road, "receive into a kept buffer+decode in place+CMS_verify",
           transfer);
      MemoryLine("Verify RSA, 64 MB document, memory added", grown, size, request.size(), kInPlaceGoal);
    }

    // EncryptData and DecryptData of 64 MB with Gost 28147-89 (the GOST configuration
    // encrypts for its own certificate).
    {
      TKey& k = keys[1];
      const size_t size = size_t{64} << 20;
      const std::string data = Document(size);
      const std::string base64 = EncodeMimeString(data);
      const std::string request = Command(k.Id, "EncryptData", R"({"Data":")" + base64 + R"("},{"UIDs":"BenchGOST"})");
      const auto [reply, grown] = peakOf(request);
      if (Field(reply, "Result") != "True") Die("the program did not encrypt: " + reply.substr(0, 300));
      const std::string message =
          Field(Exchange(port, Command(k.Id, "GetProperty", R"({"MimeCurrentData":""})")), "Result");
      const std::string decryptRequest = Command(k.Id, "DecryptData", R"({"Data":")" + message + R"("})");
      const auto [decrypted, grownDecrypt] = peakOf(decryptRequest);
      if (Field(decrypted, "Result") != "True") Die("the program did not decrypt: " + decrypted.substr(0, 300));
      if (DecodeMimeString(Field(Exchange(port, Command(k.Id, "GetProperty", R"({"MimeCurrentData":""})")), "Result")) != data)
        Die("the program's decryption differs from the document");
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
        if (!cms || CMS_decrypt(cms, keys[0].Key, keys[0].Cert, nullptr, out, CMS_BINARY) != 1) Die("CMS_decrypt failed");
        BIO_free(out);
        CMS_ContentInfo_free(cms);
      };
      // The same object again: its previous result is there while the next is made.
      double grownRepeated = 0, grownDecryptRepeated = 0;
      for (int i = 0; i < 2; ++i) grownRepeated = std::max(grownRepeated, peakOf(request).second);
      for (int i = 0; i < 2; ++i) grownDecryptRepeated = std::max(grownDecryptRepeated, peakOf(decryptRequest).second);
      const double road = Timed(3, [&] { Exchange(port, request); });
      const double floor = Timed(3, cmsEncrypt);
      const double roadDecrypt = Timed(3, [&] { Exchange(port, decryptRequest); });
      const double floorDecrypt = Timed(3, cmsDecrypt);
      sk_X509_free(recipients);
      Line("EncryptData, 64 MB, GOST 28147", road, "CMS_encrypt", floor, kRoadGoal);
      Line("DecryptData, 64 MB, GOST 28147", roadDecrypt, "CMS_decrypt", floorDecrypt);
      MemoryLine("EncryptData, 64 MB document, memory added", grown, size, request.size(), kWithResultGoal);
      MemoryLine("EncryptData repeated on one object, 64 MB document, memory added", grownRepeated, size,
                 request.size(), kWithResultGoal);
      MemoryLine("DecryptData, 64 MB document, memory added", grownDecrypt, size, decryptRequest.size(),
                 kWithResultGoal);
      MemoryLine("DecryptData repeated on one object, 64 MB document, memory added", grownDecryptRepeated, size,
                 decryptRequest.size(), kWithResultGoal);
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

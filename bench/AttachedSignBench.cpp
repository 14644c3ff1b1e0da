// Attached signatures through the engine library's exports in this process: AddSign (the
// data replaced in its buffer by the signed message) and ExportObject 61 with its attach
// flag (the message written to a buffer of the caller's), RSA-2048 with SHA-256, at 1, 4,
// 16 and 64 MB. Each is held against a floor taken in the same run, the least work the
// message needs: the detached SignData of the same data (hash and signature) plus one copy
// of the content into a fresh buffer of the message's size, plus what the caller itself
// spends on its buffers in the measured road (for AddSign: its buffer of the data and the
// signature's room, filled with the data; for ExportObject: nothing, its output buffer is
// fresh memory the library writes first).
//
// Beside them the same signatures as a page makes them through korvelhost (the built
// program, started for the benchmark with the same key): "SetProperty MimeSignData" of the
// data's Base64, "AddSign" and "GetProperty MimeSignData" (the message's Base64 in the
// reply); and "ExportCryptoObject" 61 with the attach flag and "GetProperty
// MimeCurrentData". Each is held against the library's own road of the same size in this
// process, so that the ratio is what the program and the page's transfer add.
//
// Google Benchmark runs every measure in repetitions (3 by default, interleaved at random
// so that the machine's load falls on road and floor alike) of 64 MB of data each (64
// iterations at 1 MB, one at 64 MB); the medians give one line per measure and size, then
// the growth of AddSign's time per MB from 1 to 64 MB against its floor's, and last the
// worst ratio over the floor. The lines of the library's own roads carry their goal.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "BenchHost.h"
#include "BenchNet.h"
#include "BenchPki.h"
#include "common/Qn_MimeCode.h"
#include "korvel/SignCoreIntf.h"

using namespace korvel::bench;
namespace si = korvel::signcore_intf;
namespace w = wincrypt;

namespace {

const size_t kSizes[] = {size_t{1} << 20, size_t{4} << 20, size_t{16} << 20, size_t{64} << 20};
// The most an attached signature in this process may take over its floor (bench/run.sh
// judges it).
constexpr const char* kGoal = "<=1.5";
constexpr int32_t kSignedData = 61;

// The engine library's exports this benchmark calls.
struct TSigncore {
  void* Lib = nullptr;
  si::Engine E = 0;
  si::GetCryptObj GetCryptObj = nullptr;
  si::DoneEngine DoneEngine = nullptr;
  si::GetCryptoParamNumber ParamNumber = nullptr;
  si::GetCryptoParamName ParamName = nullptr;
  si::SetCryptoParamValue SetParam = nullptr;
  si::GetLastErrorMessage LastError = nullptr;
  si::GetMaxSignAddition MaxSignAddition = nullptr;
  si::GetMaxSignatureLength MaxSignatureLength = nullptr;
  si::SignData SignData = nullptr;
  si::AddSign AddSign = nullptr;
  si::ExportObject ExportObject = nullptr;
  si::Qn_FinitLibrary Finit = nullptr;

  template <class T>
  void Take(T& Fn, const char* Name) {
    Fn = reinterpret_cast<T>(dlsym(Lib, Name));
    if (!Fn) PkiDie(std::string("libsigncore has no ") + Name);
  }
  void Load() {
    Lib = dlopen(KORVEL_SIGNCORE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!Lib) PkiDie(std::string("cannot load libsigncore: ") + dlerror());
    Take(GetCryptObj, "GetCryptObj");
    Take(DoneEngine, "DoneEngine");
    Take(ParamNumber, "GetCryptoParamNumber");
    Take(ParamName, "GetCryptoParamName");
    Take(SetParam, "SetCryptoParamValue");
    Take(LastError, "GetLastErrorMessage");
    Take(MaxSignAddition, "GetMaxSignAddition");
    Take(MaxSignatureLength, "GetMaxSignatureLength");
    Take(SignData, "SignData");
    Take(AddSign, "AddSign");
    Take(ExportObject, "ExportObject");
    Take(Finit, "Qn_FinitLibrary");
    E = GetCryptObj(u"Ms Crypto API 2.0");
    if (!E) PkiDie("the engine was not made");
  }
  // Sets a parameter by its name (the exports number them from 1).
  void Set(const std::u16string& Name, const std::string& Value) {
    const int32_t n = ParamNumber(E);
    for (int32_t i = 1; i <= n; ++i) {
      char16_t name[1024] = {};
      ParamName(E, i, name);
      if (Name != name) continue;
      const std::u16string value(Value.begin(), Value.end());
      if (SetParam(E, i, value.c_str()) != 0) PkiDie("cannot set an engine parameter");
      return;
    }
    PkiDie("the engine has no such parameter");
  }
  [[noreturn]] void Fail(const char* What, int32_t Code) {
    char16_t text[4096] = {};
    LastError(E, text);
    std::string ascii;
    for (const char16_t* p = text; *p; ++p) ascii += *p < 0x80 ? static_cast<char>(*p) : '?';
    PkiDie(std::string(What) + " answered " + std::to_string(Code) + ": " + ascii);
  }
  void Done() {
    if (E) DoneEngine(E);
    E = 0;
    if (Lib) Finit();
  }
};

TSigncore gEngine;
X509_STORE* gTrust = nullptr;
std::map<size_t, std::string> gData;      // the document of each size
std::map<size_t, size_t> gMessageSize;    // its attached message's size
int32_t gMaxAddition = 0, gMaxSignature = 0;

std::string Document(size_t Size) {
  std::string data(Size, '\0');
  for (size_t i = 0; i < Size; ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  return data;
}

// An attached message must verify and carry the document.
void CheckAttached(const uint8_t* Message, size_t Size, const std::string& Data, const char* Road) {
  const unsigned char* p = Message;
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(Size));
  BIO* out = BIO_new(BIO_s_mem());
  const bool ok = cms && CMS_verify(cms, nullptr, gTrust, nullptr, out, CMS_BINARY) == 1;
  char* got = nullptr;
  const long len = BIO_get_mem_data(out, &got);
  const bool same = ok && static_cast<size_t>(len) == Data.size() && std::memcmp(got, Data.data(), Data.size()) == 0;
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  if (!same) PkiDie(std::string(Road) + ": the attached message does not verify or does not carry the data");
}

// A buffer of Size bytes from the allocator, not written: its pages are fresh memory until
// the first write.
std::unique_ptr<uint8_t[]> Fresh(size_t Size) { return std::unique_ptr<uint8_t[]>(new uint8_t[Size]); }

// AddSign: the caller's buffer of the data plus the signature's room, filled with the data,
// becomes the signed message.
void RoadAddSign(benchmark::State& State, size_t Size) {
  const std::string& data = gData[Size];
  for (auto _ : State) {
    auto buf = Fresh(Size + static_cast<size_t>(gMaxAddition));
    std::memcpy(buf.get(), data.data(), Size);
    int32_t size = static_cast<int32_t>(Size);
    const int32_t r = gEngine.AddSign(gEngine.E, buf.get(), &size, nullptr);
    if (r != 0) gEngine.Fail("AddSign", r);
    benchmark::DoNotOptimize(buf.get());
  }
}

// ExportObject 61, attached: the message goes to a fresh buffer of the caller's.
void RoadExport(benchmark::State& State, size_t Size) {
  const std::string& data = gData[Size];
  for (auto _ : State) {
    int32_t size = static_cast<int32_t>(Size) + gMaxAddition;
    auto buf = Fresh(static_cast<size_t>(size));
    const int32_t r =
        gEngine.ExportObject(gEngine.E, kSignedData, data.data(), static_cast<int32_t>(Size), 1, buf.get(), &size);
    if (r != 0) gEngine.Fail("ExportObject 61", r);
    benchmark::DoNotOptimize(buf.get());
  }
}

// The floor: the detached signature of the same data and one copy of the content into a
// fresh buffer of the message's size; with CallerBuffer, the AddSign caller's own buffer
// work first.
void Floor(benchmark::State& State, size_t Size, bool CallerBuffer) {
  const std::string& data = gData[Size];
  for (auto _ : State) {
    std::unique_ptr<uint8_t[]> caller;
    if (CallerBuffer) {
      caller = Fresh(Size + static_cast<size_t>(gMaxAddition));
      std::memcpy(caller.get(), data.data(), Size);
    }
    auto sig = Fresh(static_cast<size_t>(gMaxSignature));
    int32_t sigSize = gMaxSignature;
    const int32_t r =
        gEngine.SignData(gEngine.E, data.data(), static_cast<int32_t>(Size), sig.get(), &sigSize, nullptr);
    if (r != 0) gEngine.Fail("SignData", r);
    auto message = Fresh(gMessageSize[Size]);
    std::memcpy(message.get(), data.data(), Size);
    benchmark::DoNotOptimize(caller.get());
    benchmark::DoNotOptimize(message.get());
    benchmark::ClobberMemory();
  }
}

// The program under measure and the crypto-provider object the page's commands go to.
TBenchHost* gHost = nullptr;
std::string gObject;
std::map<size_t, std::string> gBase64;  // the document of each size as a page sends it

std::string HostCommand(const std::string& Method, const std::string& Params) {
  return Post(R"({"ID":")" + gObject + R"(","Method":")" + Method + R"(","Params":[)" + Params + "]}");
}

// What a reply must hold for the benchmark to go on.
enum class TWant { Done, True, Value };  // answered 200; Result "True"; a Result not empty

// One exchange with the program; a reply that is not what is wanted ends the benchmark. The
// reply is looked at, not parsed: the client's own JSON work stays out of the road.
std::string HostExchange(const std::string& Request, TWant Want, const char* What) {
  std::string reply = Exchange(gHost->HttpPort(), Request);
  const size_t at = reply.find(R"("Result":")");
  const size_t value = at == std::string::npos ? reply.size() : at + 10;
  bool ok = reply.rfind("HTTP/1.0 200", 0) == 0;
  if (Want == TWant::True) ok = ok && reply.compare(value, 5, "True\"") == 0;
  if (Want == TWant::Value) ok = ok && value < reply.size() && reply[value] != '"';
  if (!ok) PkiDie(std::string(What) + " through korvelhost failed: " + reply.substr(0, 300));
  return reply;
}

// The value of "Result" in a reply; empty when there is none.
std::string ReplyResult(const std::string& Reply) {
  const auto body = Reply.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  const auto j = nlohmann::json::parse(Reply.substr(body + 4), nullptr, false);
  return j.is_object() && j.contains("Result") && j["Result"].is_string() ? j["Result"].get<std::string>()
                                                                          : std::string();
}

// AddSign as a page makes it: the data into SignData, the signature added, the message read.
std::string HostAddSign(size_t Size) {
  HostExchange(HostCommand("SetProperty", R"({"MimeSignData":")" + gBase64[Size] + R"("})"), TWant::Done,
               "SetProperty MimeSignData");
  HostExchange(HostCommand("AddSign", R"({"UID":"BenchAttached"})"), TWant::True, "AddSign");
  return HostExchange(HostCommand("GetProperty", R"({"MimeSignData":""})"), TWant::Value, "GetProperty MimeSignData");
}

// ExportCryptoObject 61 with the attach flag, then the message read.
std::string HostExport(size_t Size) {
  HostExchange(HostCommand("ExportCryptoObject", R"({"DataType":"61"},{"ParamData":")" + gBase64[Size] +
                                                     R"("},{"Flags":"1"})"),
               TWant::True, "ExportCryptoObject 61");
  return HostExchange(HostCommand("GetProperty", R"({"MimeCurrentData":""})"), TWant::Value,
                      "GetProperty MimeCurrentData");
}

void RoadHostAddSign(benchmark::State& State, size_t Size) {
  for (auto _ : State) benchmark::DoNotOptimize(HostAddSign(Size));
}

void RoadHostExport(benchmark::State& State, size_t Size) {
  for (auto _ : State) benchmark::DoNotOptimize(HostExport(Size));
}

// Keeps each measure's median (ms) while the console shows the runs as usual.
class TMedianReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the lines go to files and scripts.
  TMedianReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& Runs) override {
    // A single repetition has no aggregates: its one run stands for the median.
    for (const auto& r : Runs)
      if (r.run_type == Run::RT_Aggregate ? r.aggregate_name == "median" : !Medians.count(r.run_name.function_name))
        Medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(Runs);
  }
  std::map<std::string, double> Medians;
};

std::string Name(const char* What, size_t Size) { return std::string(What) + "/" + std::to_string(Size >> 20) + "MB"; }

}  // namespace

int main(int argc, char** argv) {
  // Repetitions and their order unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=3", interleave = "--benchmark_enable_random_interleaving=true",
              aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {reps.data(), interleave.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  char home[] = "/tmp/korvel-bench-attached-XXXXXX";
  if (!mkdtemp(home)) PkiDie("no temporary folder");
  const std::string dir = home;
  setenv("KORVEL_CAPI_HOME", (dir + "/capi").c_str(), 1);
  EVP_PKEY* caKey = EVP_RSA_gen(2048);
  X509* ca = NewCertificate("Bench CA", caKey, nullptr, caKey, 1, true);
  TrustRoot(ca);
  EVP_PKEY* key = MakeContainerKey(u"BenchAttached", 1, w::AT_KEYEXCHANGE, 2048);
  X509* cert = NewCertificate("BenchAttached", key, ca, caKey, 0x200, false);
  WriteDer(dir + "/own.der", cert);
  gTrust = X509_STORE_new();
  X509_STORE_add_cert(gTrust, ca);

  gEngine.Load();
  gEngine.Set(u"Crypto Provider", "");
  gEngine.Set(u"User certificate file", dir + "/own.der");
  gEngine.Set(u"Hash Algorithm", "2.16.840.1.101.3.4.2.1");
  gEngine.Set(u"User UID Location", "2.5.4.3");
  gEngine.Set(u"Container Name Location", "2.5.4.3");
  gEngine.Set(u"Verify certificate on sign", "No");
  gMaxAddition = gEngine.MaxSignAddition(gEngine.E);
  gMaxSignature = gEngine.MaxSignatureLength(gEngine.E);

  // Each size once through both roads, checked by OpenSSL, before anything is measured.
  for (size_t size : kSizes) {
    const std::string& data = gData[size] = Document(size);
    std::vector<uint8_t> buf(size + static_cast<size_t>(gMaxAddition));
    std::memcpy(buf.data(), data.data(), size);
    int32_t n = static_cast<int32_t>(size);
    if (const int32_t r = gEngine.AddSign(gEngine.E, buf.data(), &n, nullptr)) gEngine.Fail("AddSign", r);
    CheckAttached(buf.data(), static_cast<size_t>(n), data, "AddSign");
    gMessageSize[size] = static_cast<size_t>(n);
    n = static_cast<int32_t>(buf.size());
    if (const int32_t r = gEngine.ExportObject(gEngine.E, kSignedData, data.data(), static_cast<int32_t>(size), 1,
                                               buf.data(), &n))
      gEngine.Fail("ExportObject 61", r);
    CheckAttached(buf.data(), static_cast<size_t>(n), data, "ExportObject 61");
  }

  // The program, with a sign configuration of the same key and certificate in its user's
  // key folder (where a page's relative names are taken).
  auto host = std::make_unique<TBenchHost>(std::map<std::string, std::string>{{"KORVEL_CAPI_HOME", dir + "/capi"}});
  if (!host->Started()) PkiDie("korvelhost did not start");
  gHost = host.get();
  {
    const std::string keyFolder = host->KeyFolder();
    std::filesystem::create_directories(keyFolder + "/ca");
    std::filesystem::create_directories(keyFolder + "/ab");
    WriteDer(keyFolder + "/ca/ca.cer", ca);
    WriteDer(keyFolder + "/BenchAttached.der", cert);
    WriteDer(keyFolder + "/ab/BenchAttached.cer", cert);
    const std::string config =
        R"(<Signs><Sign UID="BenchAttached" Engine="Ms Crypto API 2.0"><Params>)"
        R"(<Param Name="Crypto Provider" Value=""/><Param Name="User certificate file" Value="BenchAttached.der"/>)"
        R"(<Param Name="CA certificates dir" Value="ca"/><Param Name="Abonents cerificates dir" Value="ab"/>)"
        R"x(<Param Name="Hash Algorithm" Value="SHA256 (2.16.840.1.101.3.4.2.1)"/>)x"
        R"(<Param Name="User UID Location" Value="2.5.4.3"/><Param Name="Container Name Location" Value="2.5.4.3"/>)"
        R"(<Param Name="Verify certificate on sign" Value="No"/></Params></Sign></Signs>)";
    const nlohmann::json create = {{"ID", ""},
                                   {"Plugin", "ZIZazovaVurevaRazazari"},
                                   {"Method", "SetProperty"},
                                   {"Params", {{{"XMLCryptoParamsData", config}}}}};
    const std::string made = Exchange(host->HttpPort(), Post(create.dump()));
    const auto body = made.find("\r\n\r\n");
    if (body != std::string::npos) {
      const auto j = nlohmann::json::parse(made.substr(body + 4), nullptr, false);
      if (j.is_object() && j.contains("ID") && j["ID"].is_string()) gObject = j["ID"].get<std::string>();
    }
    if (gObject.empty()) PkiDie("the crypto-provider object was not made");
    HostExchange(HostCommand("SetProperty", R"({"AskQuestionOnSign":"0"})"), TWant::Done,
                 "SetProperty AskQuestionOnSign");
  }
  // Each size once through both of the program's roads, checked by OpenSSL.
  for (size_t size : kSizes) {
    gBase64[size] = korvel::EncodeMimeString(gData[size]);
    for (const auto& [message, road] : {std::pair{HostAddSign(size), "AddSign through korvelhost"},
                                        std::pair{HostExport(size), "ExportCryptoObject 61 through korvelhost"}}) {
      const std::string bytes = korvel::DecodeMimeString(ReplyResult(message));
      CheckAttached(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), gData[size], road);
    }
  }

  for (size_t size : kSizes) {
    for (auto* b : {benchmark::RegisterBenchmark(Name("AddSign", size).c_str(), RoadAddSign, size),
                    benchmark::RegisterBenchmark(Name("ExportObject61", size).c_str(), RoadExport, size),
                    benchmark::RegisterBenchmark(Name("FloorAddSign", size).c_str(), Floor, size, true),
                    benchmark::RegisterBenchmark(Name("FloorExport", size).c_str(), Floor, size, false),
                    benchmark::RegisterBenchmark(Name("HostAddSign", size).c_str(), RoadHostAddSign, size),
                    benchmark::RegisterBenchmark(Name("HostExport", size).c_str(), RoadHostExport, size)})
      b->Iterations(static_cast<benchmark::IterationCount>(kSizes[3] / size))
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  }
  TMedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::cout.flush();

  // One line per measure and size: RESULT|measure|road|floor|ratio.
  auto median = [&](const std::string& N) {
    auto it = reporter.Medians.find(N);
    return it == reporter.Medians.end() ? 0.0 : it->second;
  };
  std::string worstName;
  double worst = 0, worstRoad = 0, worstFloor = 0;
  for (size_t size : kSizes)
    for (const auto& [road, floor, label] :
         {std::tuple{"AddSign", "FloorAddSign", "AddSign, attached"},
          std::tuple{"ExportObject61", "FloorExport", "ExportObject 61, attached"}}) {
      const double t = median(Name(road, size)), f = median(Name(floor, size));
      if (t <= 0 || f <= 0) continue;  // left out by a filter
      const std::string measure = std::string(label) + ", " + std::to_string(size >> 20) + " MB";
      std::printf("RESULT|%s|%.1f ms|SignData + one copy %.1f ms|%.2f|%s\n", measure.c_str(), t, f, t / f, kGoal);
      if (t / f > worst) {
        worst = t / f;
        worstName = measure;
        worstRoad = t;
        worstFloor = f;
      }
    }
  // The page's roads through korvelhost against the library's own road of the same size.
  for (size_t size : kSizes)
    for (const auto& [road, floor, label] :
         {std::tuple{"HostAddSign", "AddSign", "AddSign, attached, through korvelhost"},
          std::tuple{"HostExport", "ExportObject61", "ExportCryptoObject 61, attached, through korvelhost"}}) {
      const double t = median(Name(road, size)), f = median(Name(floor, size));
      if (t <= 0 || f <= 0) continue;
      std::printf("RESULT|%s, %zu MB|%.1f ms|the library's %s %.1f ms|%.2f\n", label, size >> 20, t, floor, f, t / f);
    }
  // Growth: the time per MB at 64 MB over that at 1 MB, of the road and of its floor; the
  // floor's growth is the machine's (a 64 MB buffer is fresh memory every time, where
  // smaller ones come back from the allocator), and the road should grow as its floor does.
  const double first = median(Name("AddSign", kSizes[0])), last = median(Name("AddSign", kSizes[3]));
  const double floorFirst = median(Name("FloorAddSign", kSizes[0]));
  const double floorLast = median(Name("FloorAddSign", kSizes[3]));
  if (first > 0 && last > 0 && floorFirst > 0 && floorLast > 0)
    std::printf("RESULT|AddSign time per MB, 64 MB over 1 MB|%.2fx|floor %.2fx|%.2f\n", last / 64 / first,
                floorLast / 64 / floorFirst, (last / 64 / first) / (floorLast / 64 / floorFirst));
  if (worst > 0)
    std::printf("RESULT|attached signature over its floor, worst of 1-64 MB|%s: %.1f ms|%.1f ms|%.2f\n",
                worstName.c_str(), worstRoad, worstFloor, worst);
  std::fflush(stdout);

  gHost = nullptr;
  host.reset();
  gEngine.Done();
  X509_STORE_free(gTrust);
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(caKey);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

// Memory of EncryptData and DecryptData of a 64 MB document in the real program, each
// first on a new crypto-provider object in a program that has held no large body yet, then
// repeated on that object (whose previous result is still there when the next is made):
// the program's resident high-water mark grown by the command, over the document (and over
// the request body). The encryption and the decryption run in programs of their own, so
// that neither finds a body buffer the other left; each program first encrypts and
// decrypts a few bytes on another object, so that loading the engine and its libraries is
// not counted. An RSA-2048 key (its provider's default content cipher) and a GOST R
// 34.10-2012 256 key (Gost 28147-89). One MEMORY line per figure, with its goal.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "BenchNet.h"
#include "BenchPki.h"
#include "common/Qn_MimeCode.h"
#include "platform/WinCrypt.h"

using namespace korvel;
using namespace korvel::bench;
namespace w = wincrypt;

namespace {

[[noreturn]] void Die(const std::string& What) {
  std::fprintf(stderr, "bench_crypt_memory: %s\n", What.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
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

std::string Command(const std::string& Id, const std::string& Method, const std::string& Params) {
  return Post(R"({"ID":")" + Id + R"(","Method":")" + Method + R"(","Params":[)" + Params + "]}");
}

std::string Document(size_t Size) {
  std::string data(Size, '\0');
  for (size_t i = 0; i < Size; ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  return data;
}

// The goal of both commands: the document and its Base64 body, the result and the previous
// result it replaces, at most three times the document.
constexpr const char* kGoal = "<=3";

void MemoryLine(const std::string& Measure, double Grown, size_t Document, size_t RequestSize) {
  std::printf("MEMORY|%s|%.2f|x the document (%.2f x the body)|%s\n", Measure.c_str(),
              Grown / static_cast<double>(Document), Grown / static_cast<double>(RequestSize), kGoal);
  std::fflush(stdout);
}

// A program of its own for one kind of command, with the key files in its key folder.
class TProgram {
 public:
  TProgram(const std::string& CapiHome, const std::string& Config, X509* CA,
           const std::vector<std::pair<std::string, X509*>>& Certs)
      : FHost({{"KORVEL_CAPI_HOME", CapiHome}}), FConfig(Config) {
    if (!FHost.Started()) Die("korvelhost did not start");
    WriteSignFiles(FHost.KeyFolder(), CA, Certs);
  }
  std::string NewObject() {
    nlohmann::json create = {{"ID", ""},
                             {"Plugin", "ZIZazovaVurevaRazazari"},
                             {"Method", "SetProperty"},
                             {"Params", {{{"XMLCryptoParamsData", FConfig}}}}};
    const std::string id = Field(Exchange(FHost.HttpPort(), Post(create.dump())), "ID");
    if (id.empty()) Die("the crypto-provider object was not made");
    return id;
  }
  std::string Run(const std::string& Request) { return Exchange(FHost.HttpPort(), Request); }
  // The reply and the program's growth in bytes while it ran the request.
  std::pair<std::string, double> PeakOf(const std::string& Request) {
    FHost.ResetPeak();
    const long before = FHost.ResidentKB();
    std::string reply = Run(Request);
    return {reply, static_cast<double>(FHost.PeakKB() - before) * 1024};
  }
  // The engine and its libraries loaded: a few bytes encrypted and decrypted on an object
  // of their own.
  void Warm(const std::string& UID) {
    const std::string id = NewObject();
    const std::string enc =
        Run(Command(id, "EncryptData", R"({"Data":")" + EncodeMimeString("warm") + R"("},{"UIDs":")" + UID + R"("})"));
    if (Field(enc, "Result") != "True") Die("the program did not encrypt a few bytes: " + enc.substr(0, 300));
    const std::string message = Field(Run(Command(id, "GetProperty", R"({"MimeCurrentData":""})")), "Result");
    const std::string dec = Run(Command(id, "DecryptData", R"({"Data":")" + message + R"("})"));
    if (Field(dec, "Result") != "True") Die("the program did not decrypt a few bytes: " + dec.substr(0, 300));
  }

 private:
  TBenchHost FHost;
  std::string FConfig;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char capi[] = "/tmp/korvel-bench-crypt-XXXXXX";
  if (!mkdtemp(capi)) Die("no temporary folder");
  const std::string dir = capi;
  const std::string capiHome = dir + "/capi";
  setenv("KORVEL_CAPI_HOME", capiHome.c_str(), 1);
  ENGINE* gostEngine = ENGINE_by_id("gost");
  if (!gostEngine || !ENGINE_init(gostEngine)) Die("no GOST engine");
  ENGINE_register_pkey_asn1_meths(gostEngine);
  ENGINE_register_pkey_meths(gostEngine);
  ENGINE_register_ciphers(gostEngine);
  ENGINE_register_digests(gostEngine);

  EVP_PKEY* caKey = EVP_RSA_gen(2048);
  X509* ca = NewCertificate("Bench CA", caKey, nullptr, caKey, 1, true);
  TrustRoot(ca);
  struct TKind {
    const char* Name;
    const char* UID;
    DWORD ProvType;
    DWORD Bits;
    const char* Provider;
    const char* Hash;
    EVP_PKEY* Key = nullptr;
    X509* Cert = nullptr;
  } kinds[] = {
      {"RSA", "BenchRSA", 1, 2048, "", "SHA256 (2.16.840.1.101.3.4.2.1)"},
      {"GOST", "BenchGOST", 80, 0, "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
       "GOST R 34.11-2012 256 (1.2.643.7.1.1.2.2)"},
  };
  std::vector<std::pair<std::string, X509*>> certs;
  long serial = 0x100;
  for (auto& k : kinds) {
    k.Key = MakeContainerKey(std::u16string(k.UID, k.UID + std::char_traits<char>::length(k.UID)), k.ProvType,
                             w::AT_KEYEXCHANGE, k.Bits);
    k.Cert = NewCertificate(k.UID, k.Key, ca, caKey, serial++, false);
    certs.emplace_back(k.UID, k.Cert);
  }

  const size_t size = size_t{64} << 20;
  const std::string data = Document(size);
  const std::string base64 = EncodeMimeString(data);
  for (auto& k : kinds) {
    const std::string config = SignConfiguration(k.UID, k.Provider, k.Hash);
    const std::string label = std::string(" 64 MB, ") + k.Name + ", ";
    std::string message;
    {
      TProgram program(capiHome, config, ca, certs);
      program.Warm(k.UID);
      const std::string id = program.NewObject();
      const std::string request =
          Command(id, "EncryptData", R"({"Data":")" + base64 + R"("},{"UIDs":")" + k.UID + R"("})");
      const auto [reply, first] = program.PeakOf(request);
      if (Field(reply, "Result") != "True") Die("the program did not encrypt: " + reply.substr(0, 300));
      double repeated = 0;
      for (int i = 0; i < 2; ++i) {
        const auto [again, grown] = program.PeakOf(request);
        if (Field(again, "Result") != "True") Die("the program did not encrypt again: " + again.substr(0, 300));
        repeated = std::max(repeated, grown);
      }
      message = Field(program.Run(Command(id, "GetProperty", R"({"MimeCurrentData":""})")), "Result");
      MemoryLine("EncryptData," + label + "first call on a new object, memory added", first, size, request.size());
      MemoryLine("EncryptData," + label + "repeated on one object, memory added", repeated, size, request.size());
    }
    {
      TProgram program(capiHome, config, ca, certs);
      program.Warm(k.UID);
      const std::string id = program.NewObject();
      const std::string request = Command(id, "DecryptData", R"({"Data":")" + message + R"("})");
      const auto [reply, first] = program.PeakOf(request);
      if (Field(reply, "Result") != "True") Die("the program did not decrypt: " + reply.substr(0, 300));
      if (DecodeMimeString(Field(program.Run(Command(id, "GetProperty", R"({"MimeCurrentData":""})")), "Result")) !=
          data)
        Die("the program's decryption differs from the document");
      double repeated = 0;
      for (int i = 0; i < 2; ++i) {
        const auto [again, grown] = program.PeakOf(request);
        if (Field(again, "Result") != "True") Die("the program did not decrypt again: " + again.substr(0, 300));
        repeated = std::max(repeated, grown);
      }
      MemoryLine("DecryptData," + label + "first call on a new object, memory added", first, size, request.size());
      MemoryLine("DecryptData," + label + "repeated on one object, memory added", repeated, size, request.size());
    }
  }
  for (auto& k : kinds) {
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

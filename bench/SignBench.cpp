// CMS detached signing through the whole road a page takes: HTTP on loopback, the JSON
// command, Base64, the crypto-provider object, the keyforge adapter, signcore's CryptoAPI
// engine and the CryptoAPI library, for 1 KB, 1 MB and 64 MB with an RSA 2048 and a GOST
// R 34.10-2012 256 key. The floor, measured in the same run, is what the road cannot skip:
// the same body's JSON parse and Base64 decode in-process plus OpenSSL's CMS_sign of the
// same data with the same key (read out of the library's key container). The last line
// gives the road's time over the floor at 1 MB and 64 MB, and the resident memory the
// 64 MB command added, over the request body's size.
#include <dlfcn.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "BenchNet.h"
#include "common/DbugIntf.h"
#include "common/Qn_MimeCode.h"
#include "crypto/CrParams.h"
#include "crypto/CryptoConnector.h"
#include "crypto/Qn_CrLibCnctr.h"
#include "crypto/RCPExecutor.h"
#include "crypto/U_STConnector.h"
#include "crypto/U_TokenConnector.h"
#include "platform/LibNames.h"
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

// A key pair made in a container of the CryptoAPI library, exportable, and read back as an
// OpenSSL key: RSA from the PRIVATEKEYBLOB, GOST from the PKCS#8 the library's blob holds.
EVP_PKEY* MakeContainerKey(const std::u16string& Container, DWORD ProvType, ALG_ID Alg, DWORD Bits) {
  void* lib = dlopen(platform::MapLibraryName("advapi32.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) Die(std::string("cannot load the CryptoAPI library: ") + dlerror());
  auto acquire = reinterpret_cast<PFN_CryptAcquireContextW>(dlsym(lib, "CryptAcquireContextW"));
  auto gen = reinterpret_cast<PFN_CryptGenKey>(dlsym(lib, "CryptGenKey"));
  auto exportKey = reinterpret_cast<PFN_CryptExportKey>(dlsym(lib, "CryptExportKey"));
  auto destroy = reinterpret_cast<PFN_CryptDestroyKey>(dlsym(lib, "CryptDestroyKey"));
  auto release = reinterpret_cast<PFN_CryptReleaseContext>(dlsym(lib, "CryptReleaseContext"));
  HCRYPTPROV h = 0;
  HCRYPTKEY key = 0;
  if (!acquire || !acquire(&h, Container.c_str(), nullptr, ProvType, w::CRYPT_NEWKEYSET))
    Die("cannot make the key container");
  if (!gen(h, Alg, (Bits << 16) | w::CRYPT_EXPORTABLE, &key)) Die("cannot make the key");
  DWORD len = 0;
  std::vector<unsigned char> blob;
  if (exportKey(key, 0, w::PRIVATEKEYBLOB, 0, nullptr, &len)) {
    blob.resize(len);
    if (!exportKey(key, 0, w::PRIVATEKEYBLOB, 0, blob.data(), &len)) blob.clear();
  }
  destroy(key);
  release(h, 0);
  if (blob.empty()) Die("cannot export the key");
  EVP_PKEY* pkey = nullptr;
  if (ProvType == 1) {
    const unsigned char* p = blob.data();
    pkey = b2i_PrivateKey(&p, static_cast<long>(blob.size()));
  } else {
    // BLOBHEADER (8 bytes), "GOS2", the length, the PKCS#8 DER.
    uint32_t n = 0;
    std::memcpy(&n, blob.data() + 12, 4);
    const unsigned char* p = blob.data() + 16;
    if (16 + static_cast<size_t>(n) <= blob.size()) pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(n));
  }
  if (!pkey) Die("cannot read the exported key");
  return pkey;
}

X509* NewCertificate(const char* CN, EVP_PKEY* Subject, X509* Issuer, EVP_PKEY* IssuerKey, long Serial, bool CA) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), Serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(CN), -1, -1, 0);
  X509_set_issuer_name(c, Issuer ? X509_get_subject_name(Issuer) : name);
  X509_set_pubkey(c, Subject);
  if (CA) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!X509_sign(c, IssuerKey, EVP_sha256())) Die("cannot sign a certificate");
  return c;
}

void WriteDer(const std::string& Path, X509* Cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(Cert, &der);
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(der), n);
  OPENSSL_free(der);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long StatusKB(const char* Field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(Field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

struct TSigner {
  const char* Name = "";
  std::string Id;  // the object's ID
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
};

std::string CommandBody(const std::string& Id, const std::string& Base64) {
  return R"({"ID":")" + Id + R"(","Method":"Sign","Params":[{"Data":")" + Base64 + R"("}]})";
}

// The floor: parse the body, decode its data, sign the data with OpenSSL.
size_t Floor(const std::string& Body, const TSigner& S) {
  const auto command = nlohmann::json::parse(Body);
  const std::string data = DecodeMimeString(command["Params"][0]["Data"].get<std::string>());
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  CMS_ContentInfo* cms = CMS_sign(S.Cert, S.Key, nullptr, in, CMS_DETACHED | CMS_BINARY);
  if (!cms) Die("CMS_sign failed");
  const int n = i2d_CMS_ContentInfo(cms, nullptr);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return static_cast<size_t>(n);
}

std::string Field(const std::string& Reply, const std::string& Name) {
  const auto body = Reply.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  try {
    const auto j = nlohmann::json::parse(Reply.substr(body + 4));
    return j.contains(Name) ? j[Name].get<std::string>() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

int main() {
  StartRCPExecutorUnit();
  StartDbugIntfUnit();
  StartCryptoConnectorUnit();
  StartCrLibCnctrUnit();
  StartTokenConnectorUnit();
  StartSTConnectorUnit();
  StartCrParamsUnit();
  std::string last;
  {
    TBenchHost host;
    if (!host.Started()) Die("the host did not start");
    const uint16_t port = host.HttpPort();
    const std::string dir = host.Folder();
    setenv("KORVEL_CAPI_HOME", (dir + "/capi").c_str(), 1);
    std::filesystem::create_directories(dir + "/ab");
    std::filesystem::create_directories(dir + "/ca");

    EVP_PKEY* caKey = EVP_RSA_gen(2048);
    X509* ca = NewCertificate("Bench CA", caKey, nullptr, caKey, 1, true);
    WriteDer(dir + "/ca/ca.cer", ca);

    std::vector<TSigner> signers(2);
    signers[0].Name = "rsa";
    signers[1].Name = "gost";
    signers[0].Key = MakeContainerKey(u"BenchRSA", 1, w::AT_KEYEXCHANGE, 2048);
    signers[1].Key = MakeContainerKey(u"BenchGOST", 80, w::AT_KEYEXCHANGE, 0);
    const char* cn[] = {"BenchRSA", "BenchGOST"};
    const char* provider[] = {"", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"};
    const char* hash[] = {"SHA256 (2.16.840.1.101.3.4.2.1)", "GOST R 34.11-2012 256 (1.2.643.7.1.1.2.2)"};
    for (size_t i = 0; i < signers.size(); ++i) {
      auto& s = signers[i];
      s.Cert = NewCertificate(cn[i], s.Key, ca, caKey, static_cast<long>(0x100 + i), false);
      const std::string own = dir + "/" + cn[i] + ".der";
      WriteDer(own, s.Cert);
      WriteDer(dir + "/ab/" + cn[i] + ".cer", s.Cert);
      const std::string xml =
          std::string(R"(<Signs><Sign UID=")") + cn[i] + R"(" Engine="Ms Crypto API 2.0"><Params>)" +
          R"(<Param Name="Crypto Provider" Value=")" + provider[i] + R"("/>)" +
          R"(<Param Name="User certificate file" Value=")" + own + R"("/>)" +
          R"(<Param Name="CA certificates dir" Value=")" + dir + R"(/ca"/>)" +
          R"(<Param Name="Abonents cerificates dir" Value=")" + dir + R"(/ab"/>)" +
          R"(<Param Name="Hash Algorithm" Value=")" + hash[i] + R"("/>)" +
          R"(<Param Name="User UID Location" Value="2.5.4.3"/>)" +
          R"(<Param Name="Container Name Location" Value="2.5.4.3"/>)" +
          R"(<Param Name="Verify certificate on sign" Value="No"/>)" + R"(</Params></Sign></Signs>)";
      nlohmann::json create = {{"ID", ""},
                               {"Plugin", "ZIZazovaVurevaRazazari"},
                               {"Method", "SetProperty"},
                               {"Params", {{{"XMLCryptoParamsData", xml}}}}};
      s.Id = Field(Exchange(port, Post(create.dump())), "ID");
      if (s.Id.empty()) Die("the crypto-provider object was not made");
      Exchange(port, Post(R"({"ID":")" + s.Id + R"(","Method":"SetProperty","Params":[{"AskQuestionOnSign":"0"}]})"));
    }

    // The bare round trip of a small request on loopback.
    const double rtt = BareRoundTripMicros();

    std::printf("%-5s %8s %12s %12s %8s\n", "key", "size", "road us", "floor us", "ratio");
    last = "bench_sign:";
    double peakx = 0;
    bool within = true;
    for (auto& s : signers) {
      for (size_t size : {size_t{1} << 10, size_t{1} << 20, size_t{64} << 20}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
        const std::string body = CommandBody(s.Id, EncodeMimeString(data));
        const std::string request = Post(body);
        const int rounds = size <= (1 << 10) ? 200 : size <= (1 << 20) ? 20 : 3;
        // First run checks the signature and, at 64 MB, the memory the command added.
        const long before = StatusKB("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::string reply = Exchange(port, request);
        const long peak = StatusKB("VmHWM");
        if (Field(reply, "Result") != "True") Die(std::string(s.Name) + ": the road did not sign: " + reply.substr(0, 300));
        if (size == (size_t{64} << 20))
          peakx = std::max(peakx, static_cast<double>(peak - before) * 1024 / static_cast<double>(request.size()));
        {
          const std::string sig =
              DecodeMimeString(Field(Exchange(port, Post(R"({"ID":")" + s.Id +
                                                         R"(","Method":"GetProperty","Params":[{"MimeSignData":""}]})")),
                                     "Result"));
          const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
          CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.size()));
          BIO* content = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
          X509_STORE* store = X509_STORE_new();
          X509_STORE_add_cert(store, ca);
          const bool ok = cms && CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) == 1;
          X509_STORE_free(store);
          BIO_free(content);
          CMS_ContentInfo_free(cms);
          if (!ok) Die(std::string(s.Name) + ": the road's signature does not verify");
        }
        std::vector<double> road, floor;
        for (int r = 0; r < rounds; ++r) {
          auto t0 = TClock::now();
          Exchange(port, request);
          road.push_back(std::chrono::duration<double, std::micro>(TClock::now() - t0).count());
          t0 = TClock::now();
          Floor(body, s);
          floor.push_back(std::chrono::duration<double, std::micro>(TClock::now() - t0).count());
        }
        const double r = Median(road), f = Median(floor);
        char label[16];
        std::snprintf(label, sizeof(label), size >= (1 << 20) ? "%zuMB" : "%zuKB", size >= (1 << 20) ? size >> 20 : size >> 10);
        std::printf("%-5s %8s %12.0f %12.0f %8.3f\n", s.Name, label, r, f, r / f);
        if (size == (1 << 10)) {
          const bool ok = r <= f + 3 * rtt;
          within = within && ok;
          std::printf("      1KB: road %.0f us, floor + 3 round trips %.0f us (%s)\n", r, f + 3 * rtt,
                      ok ? "within" : "over");
        } else {
          char part[48];
          if (size == (1 << 20))
            std::snprintf(part, sizeof(part), " %s %s %.3f", s.Name, label, r / f);
          else
            std::snprintf(part, sizeof(part), " %s %.3f", label, r / f);
          last += part;
        }
      }
      EVP_PKEY_free(s.Key);
      X509_free(s.Cert);
    }
    char tail[32];
    std::snprintf(tail, sizeof(tail), " peakx %.2f", peakx);
    last += tail;
    if (!within) std::printf("the 1 KB goal was missed\n");
    X509_free(ca);
    EVP_PKEY_free(caKey);
  }
  StopCrParamsUnit();
  StopSTConnectorUnit();
  StopTokenConnectorUnit();
  StopCrLibCnctrUnit();
  StopCryptoConnectorUnit();
  StopDbugIntfUnit();
  StopRCPExecutorUnit();
  std::printf("%s\n", last.c_str());
  return 0;
}

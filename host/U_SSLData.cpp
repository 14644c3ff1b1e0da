#include "host/U_SSLData.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/OsslOwners.h"
#include "platform/Paths.h"

namespace korvel {

namespace {

using ossl::BioPtr;
using ossl::PKeyPtr;
using ossl::X509Ptr;

// The queued OpenSSL errors as text (the queue is emptied).
std::string OpenSSLErrors() {
  std::string text;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "\r\n";
    text += buf;
  }
  return text;
}

[[noreturn]] void Fail(const std::string& what) {
  std::string errors = OpenSSLErrors();
  throw EInOutError(errors.empty() ? what : what + ": " + errors);
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes Base64, padding it to a multiple of four first; empty on a foreign character.
std::string DecodeBase64(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) return {};
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EInOutError("Cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string FolderOf(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? std::string(".") : path.substr(0, pos);
}

// Writes the file with mode 0600 through a temporary file in the same folder.
void WriteSecretFile(const std::string& path, const std::string& data) {
  std::string folder = FolderOf(path);
  if (!platform::ForceDirectories(folder, 0700)) throw EInOutError("Cannot create folder " + folder);
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) throw EInOutError("Cannot create " + path + ": " + std::strerror(errno));
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(name.data(), path.c_str()) != 0) {
    int err = errno;
    unlink(name.data());
    throw EInOutError("Cannot write " + path + ": " + std::strerror(err));
  }
}

std::string ToPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Fail("Cannot encode certificate");
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string ToPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // PKCS#8, not encrypted: the file itself is readable by its owner only.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Fail("Cannot encode private key");
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

PKeyPtr NewRSAKey() {
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) Fail("Cannot generate RSA key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ossl::X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) Fail("Cannot add certificate extension");
}

// The hexadecimal SHA-1 of the key's public-key bit string: the key identifier that a
// subject-key-identifier extension made by "hash" holds.
std::string KeyIdentifierHex(EVP_PKEY* key) {
  X509_PUBKEY* pub = nullptr;
  if (X509_PUBKEY_set(&pub, key) != 1) Fail("Cannot compute key identifier");
  ossl::X509PubkeyPtr owner(pub);
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &bitsLen, nullptr, pub) != 1 ||
      EVP_Digest(bits, static_cast<size_t>(bitsLen), md, &len, EVP_sha1(), nullptr) != 1)
    Fail("Cannot compute key identifier");
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

void AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                 -1, -1, 0) != 1)
    Fail("Cannot make certificate name");
}

// A certificate valid from an hour before now for the given days after now. With unitName,
// the subject gets that organisational unit between organisation and common name.
X509Ptr NewCertificate(const std::string& commonName, EVP_PKEY* key, time_t now, long days,
                       const std::string& unitName = {}) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) Fail("Cannot make certificate");
  // A random positive 127-bit serial number.
  ossl::BignumPtr bn(BN_new());
  if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) Fail("Cannot make serial number");
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, &now))
    Fail("Cannot set certificate validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddNameEntry(name, "O", "ZIVAD Korvel");
  if (!unitName.empty()) AddNameEntry(name, "OU", unitName);
  AddNameEntry(name, "CN", commonName);
  if (X509_set_pubkey(cert.get(), key) != 1) Fail("Cannot make certificate");
  return cert;
}

X509Ptr ReadPEMCertificate(const std::string& path) {
  const std::string der = StripPEMToDER(ReadFile(path));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) Fail("Cannot read " + path);
  return cert;
}

// Why the material in the files must be made anew; empty when it serves as it is. Material
// is renewed before the server certificate runs out, and material of an earlier version
// (a CA that is good for any name, a server certificate longer than browsers take) is
// replaced.
std::string RenewalReason(const TSSLFiles& files) {
  X509Ptr ca = ReadPEMCertificate(files.CertCA);
  X509Ptr cert = ReadPEMCertificate(files.Certificate);
  int crit = -1;
  const ossl::NameConstraintsPtr nc(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca.get(), NID_name_constraints, &crit, nullptr)));
  const bool constrained = nc != nullptr && crit == 1;
  if (!constrained) return "the CA certificate has no critical name constraints";
  int days = 0, seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())) != 1 ||
      days > kSSLCertificateMaxDays || (days == kSSLCertificateMaxDays && seconds > 0))
    return "the server certificate is valid for longer than browsers accept";
  time_t soon = time(nullptr) + static_cast<time_t>(kSSLRenewDaysBefore) * 24 * 3600;
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) <= 0) return "the server certificate expires soon";
  return {};
}

// Builds a TLS server context from DER material.
ossl::SslCtxPtr BuildContext(const std::string& caDer, const std::string& certDer,
                    const std::string& keyDer) {
  auto readCert = [](const std::string& der, const char* what) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) Fail(std::string("Cannot read ") + what);
    return cert;
  };
  X509Ptr ca = readCert(caDer, "CA certificate");
  X509Ptr cert = readCert(certDer, "server certificate");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(keyDer.data());
  PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyDer.size())));
  if (!key) Fail("Cannot read private key");

  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) Fail("Cannot make TLS context");
  static const unsigned char kSessionContext[] = "korvelhost";
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1 ||
      SSL_CTX_add1_chain_cert(ctx.get(), ca.get()) != 1 ||
      SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof(kSessionContext) - 1) != 1)
    Fail("Cannot set up TLS context");
  // Peers are browsers without client certificates; sessions are cached by the server
  // and may be resumed by session ID or ticket.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_dh_auto(ctx.get(), 1);
  // TLS 1.2 only with forward-secret AEAD suites (the widely used intermediate profile);
  // the TLS 1.3 suites stay as the library has them.
  static const char kTls12Suites[] =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
  if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Suites) != 1) Fail("Cannot set TLS cipher suites");
  return ctx;
}

}  // namespace

TSSLFiles DefaultSSLFiles() {
  std::string dir = platform::ConfigHome() + "/ZIVAD/Korvel/tls/";
  return {dir + "ca.pem", dir + "server.pem", dir + "server.key"};
}

std::string StripPEMToDER(const std::string& pem) {
  std::vector<std::string> lines;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    lines.push_back(start == std::string::npos ? std::string() : line.substr(start));
  }
  size_t first = 0, last = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("-----", 0) == 0) {
      first = i + 1;
      last = first;
      while (last < lines.size() && lines[last].rfind("-----", 0) != 0) ++last;
      break;
    }
  }
  std::string base64;
  for (size_t i = first; i < last; ++i) base64 += lines[i];
  return DecodeBase64(base64);
}

void MakeSSLFiles(const TSSLFiles& files, const std::string& hostName) {
  // Both certificates end together: the CA's key is gone, so the CA signs nothing later.
  const long kDays = kSSLCertificateDays;
  const time_t now = time(nullptr);
  PKeyPtr caKey = NewRSAKey();
  // The key identifier in the CA's subject gives every CA a subject of its own: browser
  // certificate databases keep one nickname per subject, and the renewed CA must not take
  // the entry of the one it replaces.
  X509Ptr ca = NewCertificate("ZIVAD Korvel Local CA", caKey.get(), now, kDays, KeyIdentifierHex(caKey.get()));
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // The CA vouches for the program's own names only, whoever trusts it.
  AddExtension(ca.get(), ca.get(), NID_name_constraints,
               "critical,permitted;DNS:" + hostName + ",permitted;DNS:." + hostName +
                   ",permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0");
  if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0) Fail("Cannot sign CA certificate");

  PKeyPtr key = NewRSAKey();
  X509Ptr cert = NewCertificate(hostName, key.get(), now, kDays);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), ca.get(), NID_subject_alt_name,
               "DNS:" + hostName + ",DNS:www." + hostName + ",DNS:localhost,IP:127.0.0.1");
  AddExtension(cert.get(), ca.get(), NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0) Fail("Cannot sign server certificate");
  // caKey is dropped here: no further certificate can be issued under this CA.

  // The CA file goes last: a set cut short by a crash lacks it and is made again.
  WriteSecretFile(files.PrivateKey, ToPEM(key.get()));
  WriteSecretFile(files.Certificate, ToPEM(cert.get()));
  WriteSecretFile(files.CertCA, ToPEM(ca.get()));
}

TSSLData::TSSLData(TSSLFiles files, THostLogProc log, std::string hostName)
    : FFiles(std::move(files)), FLog(std::move(log)), FHostName(std::move(hostName)) {}

TSSLData::~TSSLData() { SSL_CTX_free(FContext); }

bool TSSLData::Prepared() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FContext != nullptr;
}

bool TSSLData::PrepareSSLData() {
  std::lock_guard<std::mutex> guard(FLock);
  HostLog(FLog, llInfo, "Preparing SSL data... ",
          FFiles.CertCA + "\r\n" + FFiles.Certificate + "\r\n" + FFiles.PrivateKey);
  try {
    ERR_clear_error();
    if (!FileExists(FFiles.CertCA) || !FileExists(FFiles.Certificate) ||
        !FileExists(FFiles.PrivateKey)) {
      HostLog(FLog, llInfo, "Making new TLS certificate for " + FHostName + "...");
      MakeSSLFiles(FFiles, FHostName);
    } else if (std::string why = RenewalReason(FFiles); !why.empty()) {
      HostLog(FLog, llInfo, "Making new TLS certificate for " + FHostName + ": " + why + "...");
      MakeSSLFiles(FFiles, FHostName);
    }
    ossl::SslCtxPtr ctx = BuildContext(StripPEMToDER(ReadFile(FFiles.CertCA)),
                              StripPEMToDER(ReadFile(FFiles.Certificate)),
                              StripPEMToDER(ReadFile(FFiles.PrivateKey)));
    SSL_CTX_free(FContext);
    FContext = ctx.release();
  } catch (...) {
    HostLogException(FLog, "Preparing SSL data");
    return false;
  }
  HostLog(FLog, llInfo, "SSL data prepared!");
  return true;
}

SSL* TSSLData::InitSSLConnection(int socket) {
  if (!Prepared()) PrepareSSLData();
  HostLog(FLog, llInfo, "Initializing SSL connection...");
  SSL* ssl = nullptr;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FContext) ssl = SSL_new(FContext);
  }
  if (!ssl || SSL_set_fd(ssl, socket) != 1) {
    SSL_free(ssl);
    HostLog(FLog, llError, "Initializing SSL connection: no TLS material", OpenSSLErrors());
    return nullptr;
  }
  HostLog(FLog, llInfo, "SSL connection initialized!");
  return ssl;
}

}  // namespace korvel

/*
 * Supports the trust tests by reading PKI files and giving TrustTest its per-test setup. SetUp
 * binds the engine to the build's CryptoAPI library through environment variables, makes CA,
 * correspondent and CRL folders under a fresh home and sets the engine's parameters. The engine's
 * debug output goes through Collect into a process-wide trace, guarded by a mutex, which is
 * cleared at the end of SetUp and printed at TearDown when the test failed. VerifyFile ties the
 * pieces together: it fetches the wrapper, builds an identifier record, initialises the public-key
 * objects under the global certificate lock and verifies a loaded certificate.
 */
#include "TrustTestUtil.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/runtime/CapiFinal.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/engines/EngineUnits.h"
#include "engine/binding/cryptapi.h"

namespace korvel::test {

using namespace korvel::signcore;

Bytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, because the two stream iterators then meet
  // at once.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const std::string& Pki() {
  // Built once, on the first call; SetUp calls Pki() first so that later calls only read it.
  static const std::string path = KORVEL_TRUST_PKI;
  return path;
}

std::string PkiFile(const std::string& name) { return Pki() + "/" + name; }

namespace {
std::mutex gTraceMutex;
std::vector<std::string> gTrace;
std::string CapiLibraryPath() { return std::string(KORVEL_BINARY_DIR) + "/lib/libkorvel_capi.so"; }
}  // namespace

void TrustTest::Collect(const char16_t* text) {
  std::lock_guard<std::mutex> g(gTraceMutex);
  gTrace.push_back(StringToUtf8(text));
}

std::vector<std::string> TrustTest::Trace() {
  std::lock_guard<std::mutex> g(gTraceMutex);
  return gTrace;
}

void TrustTest::ClearTrace() {
  std::lock_guard<std::mutex> g(gTraceMutex);
  gTrace.clear();
}

size_t TrustTest::Count(const std::string& part) {
  size_t n = 0;
  // Counts lines, not occurrences: a line holding part twice adds 1. Trace() returns a copy, so
  // the lock is not held during the search.
  for (const auto& l : Trace()) n += l.find(part) != std::string::npos;
  return n;
}

void TrustTest::SetUp() {
  Pki();
  // The library's tables live as long as it does: one reference for the whole process.
  static void* keep = dlopen(CapiLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(keep, nullptr) << dlerror();
  setenv("KORVEL_CAPI_HOME", Home.Path().c_str(), 1);
  setenv("KORVEL_LIB_ADVAPI32_DLL", CapiLibraryPath().c_str(), 1);
  setenv("KORVEL_LIB_CRYPT32_DLL", CapiLibraryPath().c_str(), 1);
  SetDebugSink(&Collect);
  StartEngineUnits();
  LoadCryptoAPI();
  ASSERT_TRUE(IsCryptoAPIComplete());
  SetCapiProviderServices(BindingProviderServices());
  CapiPoolStart();
  CaDir = Home / "ca";
  AbDir = Home / "ab";
  CrlDir = Home / "crl";
  for (const auto& d : {CaDir, AbDir, CrlDir}) mkdir(d.c_str(), 0700);
  E = std::make_unique<TCryptoAPI20Engine>();
  Param(2, "");
  Param(3, CaDir);
  Param(4, AbDir);
  Param(21, "CN");
  Param(22, "");
  Param(23, "");
  // Cleared last so that the trace holds only what the test itself causes, not the setup's own
  // output.
  ClearTrace();
}

void TrustTest::TearDown() {
  if (HasFailure())
    for (const auto& l : Trace()) std::fprintf(stderr, "trace: %s\n", l.c_str());
  CapiFinalization();
  E.reset();
  StopEngineUnits();
  SetDebugSink(nullptr);
  unsetenv("KORVEL_CAPI_HOME");
}

void TrustTest::Param(int32_t Internal, const std::string& Value) {
  // The internal number is 0-based and the engine's is one higher; for example, Param(3, CaDir)
  // sets engine parameter 4.
  ASSERT_EQ(E->SetCryptoParamValue(Internal + 1, Utf8ToString(Value).c_str()), 0);
}

std::string TrustTest::Put(const std::string& pkiName, const std::string& folder, const std::string& target) {
  const std::string to = folder + "/" + target;
  WriteFile(to, ReadFile(PkiFile(pkiName)));
  return to;
}

TCryptoAPI20_DLL* TrustTest::Wrapper() {
  TCryptoAPI20_DLL* w = nullptr;
  EXPECT_EQ(E->GetCryptoAPI(true, w, false), 0);
  return w;
}

TPubKeyIdentifiers TrustTest::Ident(int32_t Flags) {
  TPubKeyIdentifiers p;
  E->InitPubKeyIdent(p, true, Flags);
  return p;
}

PCCERT_CONTEXT TrustTest::Find(const std::string& UID, TPubKeyIdentifiers P, int32_t* Result) {
  PCCERT_CONTEXT cert = nullptr;
  const int32_t r = Wrapper()->GetPublicKeyObjects(P, Utf8ToString(UID), cert, false);
  if (Result) *Result = r;
  return cert;
}

int32_t TrustTest::VerifyFile(const std::string& pkiName, int32_t Flags) {
  TCryptoAPI20_DLL* w = Wrapper();
  const TPubKeyIdentifiers p = Ident(Flags);
  std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
  EXPECT_EQ(w->InitPublicKeyObjects(p, false), 0);
  PCCERT_CONTEXT cert = nullptr;
  EXPECT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile(pkiName)), cert), 0);
  // A certificate that failed to load gives -100; the EXPECT above has already reported the
  // failure.
  if (!cert) return -100;
  const int32_t r = w->VerifyCertWithEngine(cert, p);
  // The loaded context is freed here, so the caller gets only the verification result.
  FCertFreeCertificateContext(cert);
  return r;
}

}  // namespace korvel::test

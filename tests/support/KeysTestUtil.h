#pragma once
// Keys made in the CryptoAPI library's containers under the test's own home, certificates
// for them made by the openssl command line (issued by a test CA made once per process),
// and counters put around the engine's CryptoAPI slots: container opens, references,
// releases and PIN wipes, with the handles they concerned.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/EngineHelpers.h"
#include "engine/engines/ce_capi2.h"
#include "engine/wrapper/capi2_h.h"

namespace korvel::test {

struct TCapiCounters {
  std::mutex M;
  int ContainerOpens = 0;            // CryptAcquireContextW with flags 0 on a named container
  std::vector<HCRYPTPROV> PinWipes;  // CryptSetProvParam(PP_KEYEXCHANGE_PIN, nil)
  int AddRefs = 0;
  int Releases = 0;
};
TCapiCounters& Counters();

// The wrapper with its provider settable, for the provider-specific branches.
class TTestWrapper : public signcore::TCryptoAPI20_DLL {
 public:
  using TCryptoAPI20_DLL::TCryptoAPI20_DLL;
  void SetProvider(const signcore::String& Name, uint32_t Type) {
    FProviderName = Name;
    FProviderType = Type;
  }
  size_t CachedContexts() const { return FCachedContexts.size(); }
};

class KeysTest : public EngineHelpersTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A key pair made in the container (default provider of type 1), and a certificate of
  // its public key with the subject, serial and extension lines given (openssl x509 -extfile
  // lines of one section). Answers the certificate, freed at the end of the test.
  PCCERT_CONTEXT MakeKeyCert(const std::string& Container, const std::string& Subject, const std::string& Serial,
                             const std::string& Extensions = "", DWORD Spec = 1, bool Exportable = true);
  // A certificate whose key is in no container.
  PCCERT_CONTEXT MakeForeignCert(const std::string& Subject, const std::string& Serial,
                                 const std::string& Extensions = "");
  // The certificate (a copy held until the end of the test).
  PCCERT_CONTEXT Keep(PCCERT_CONTEXT Cert);
  // The context still exists in the CryptoAPI library.
  static bool Alive(HCRYPTPROV h);
  // Adds the certificate to the system "MY" store, as it is (with or without a key link).
  static void AddToMy(PCCERT_CONTEXT Cert);

  // The wrapper of the default provider with time-outs of 60 s (load) and 5 s (request).
  TTestWrapper& Wrapper();

  // A new container of the provider type (its default provider) holding an exchange key
  // (RSA: Bits long, 0 the provider's default); released at the end of the test. 0, with
  // the test failed, when the container cannot be made.
  HCRYPTPROV NewKeyContainer(const std::string& Name, DWORD Type, DWORD Bits = 0);

  // openssl cms -verify of the detached signature over Data against the test CA: its exit
  // code (the test fails with openssl's output otherwise).
  int VerifyWithOpenssl(const std::vector<uint8_t>& Sig, const std::string& Data);

 private:
  std::vector<HCRYPTPROV> FKeyContainers;
  std::vector<PCCERT_CONTEXT> FCerts;
  std::unique_ptr<TTestWrapper> FWrapper;
  int FSerial = 0;
};

// An engine over the keys of KeysTest, its parameters set by internal number. The test
// starts the engine's connection pool itself (StartEngine) where its set-up wants it.
class EngineTest : public KeysTest {
 protected:
  void TearDown() override;

  // The engine's connection pool started for this test. StopEngine runs the engine's
  // finalisers (once; the test's end runs them too when the test has not).
  void StartEngine();
  void StopEngine();
  // Sets the engine's parameter by its internal number.
  void Set(int Index, const std::string& Value);
  // Writes the certificate as the engine's own certificate file, self.der under the home,
  // and sets it as such; answers the file's path.
  std::string SetOwnCert(PCCERT_CONTEXT Cert);
  // A key pair in the container with its certificate (Cert) made the engine's own (SelfDer).
  void MakeOwn(const std::string& Container, const std::string& Subject, const std::string& Serial);
  // The own certificate as PEM, self.pem under the home; its path in *Pem when asked for.
  void WriteOwnPem(std::string* Pem = nullptr);
  // The container names of the provider through ExportObject 43 (lines ended by CR LF).
  std::set<std::string> Containers();
  // The shell command's exit code; the test fails with its output when it is not 0.
  int Run(const std::string& Cmd, std::string* Log = nullptr);

  signcore::TCryptoAPI20Engine E;
  PCCERT_CONTEXT Cert = nullptr;
  std::string SelfDer;

 private:
  bool FEngineStarted = false;
};

// The test CA's certificate (PEM) that MakeKeyCert issues under.
const std::string& TestCAPem();
// Its private key (PEM), for certificates whose keys openssl holds.
const std::string& TestCAKey();

// A clock of the key cache that the test moves (days).
void SetTestClock(double Days);
void AdvanceTestClock(double Seconds);

}  // namespace korvel::test

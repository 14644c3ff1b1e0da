#pragma once
// What the token tests share: the token modules loaded by path (kept loaded for the
// process), a state folder of their own with tokentool, softhsm2 in a temporary folder, and
// outside programs (openssl, pkcs11-tool) run as child processes.
#include <string>
#include <vector>

#include "korvel/U_PKCS11_Ext.h"
#include "support/TestFiles.h"

namespace korvel::test {

// A loaded PKCS#11 module: its function list and its other exports by name.
struct TModule {
  void* Handle = nullptr;
  CK_FUNCTION_LIST* F = nullptr;
  void* Sym(const char* name) const;
};
// Loads once per process and keeps it loaded.
TModule& LoadModule(const std::string& path);
std::string ModulePath(const std::string& baseName);  // "rtpkcs11ecp" -> .../librtpkcs11ecp.so
std::string SoftHsmPath();

struct TRun {
  int Status = -1;
  std::string Output;  // stdout and stderr
};
// Runs a program (PATH lookup) with extra NAME=VALUE environment entries; waits for it.
TRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A state folder for the software tokens; KORVEL_TOKENS_HOME points at it while it lives.
class TTokenHome {
 public:
  TTokenHome();
  ~TTokenHome();
  const TTempDir& Dir() const { return FDir; }
  // Runs tokentool with the arguments; the test fails when it does not succeed.
  std::string Tool(const std::vector<std::string>& args) const;
  std::string Log() const;

 private:
  TTempDir FDir;
};

// softhsm2 with its own configuration and one initialised token.
class TSoftHsm {
 public:
  TSoftHsm(const std::string& label, const std::string& userPin);
  ~TSoftHsm();

 private:
  TTempDir FDir;
};

// Standard call helpers; each fails the test on an unexpected result.
CK_SESSION_HANDLE OpenSession(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, bool rw = true);
CK_RV Login(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& pin);
CK_SLOT_ID FirstSlot(CK_FUNCTION_LIST* f);
std::string Attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t);
CK_ULONG TokenFlags(CK_FUNCTION_LIST* f, CK_SLOT_ID slot);
std::vector<CK_OBJECT_HANDLE> Find(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tpl);

// Key-pair templates as the token workers build them, per algorithm (0 GOST 2001,
// 1 GOST 2012/256, 2 GOST 2012/512, 3 RSA/512), with label and ID filled in.
struct TKeyTemplates {
  CK_MECHANISM_TYPE Mechanism;
  std::vector<CK_ATTRIBUTE> Public, Private;
};
TKeyTemplates WorkerTemplates(int algorithm, const std::string& name);

std::string Hex(const std::string& bytes);
// How often What occurs in Text.
size_t Count(const std::string& Text, const std::string& What);

// Puts a certificate on the token with the workers' template (no CKA_SUBJECT).
CK_OBJECT_HANDLE PutCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& der, const std::string& id,
                                const std::string& label);
// An outside authority (RSA, ca.pem and ca.key in dir) issues a certificate for a DER
// request; returns the certificate's DER.
std::string IssueCertificate(const TTempDir& dir, const std::string& requestDer, bool gost, const std::string& serial);

}  // namespace korvel::test

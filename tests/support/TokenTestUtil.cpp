#include "support/TokenTestUtil.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace korvel::test {

void* TModule::Sym(const char* name) const { return dlsym(Handle, name); }

TModule& LoadModule(const std::string& path) {
  static std::map<std::string, std::unique_ptr<TModule>> modules;
  auto& m = modules[path];
  if (!m) {
    m = std::make_unique<TModule>();
    m->Handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->Handle) {
      ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
      return *m;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m->Handle, "C_GetFunctionList"));
    if (!get || get(&m->F) != CKR_OK) ADD_FAILURE() << "no function list in " << path;
  }
  return *m;
}

std::string ModulePath(const std::string& baseName) { return std::string(KORVEL_TOKEN_LIBRARY_DIR) + "/lib" + baseName + ".so"; }

std::string SoftHsmPath() { return "/usr/lib/softhsm/libsofthsm2.so"; }

TRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  TRun r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.Output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TTokenHome::TTokenHome() { setenv("KORVEL_TOKENS_HOME", FDir.Path().c_str(), 1); }
TTokenHome::~TTokenHome() { unsetenv("KORVEL_TOKENS_HOME"); }

std::string TTokenHome::Tool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{KORVEL_TOKENTOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  TRun r = RunProgram(argv);
  EXPECT_EQ(r.Status, 0) << "tokentool " << args.at(0) << ": " << r.Output;
  return r.Output;
}

std::string TTokenHome::Log() const { return ReadFile(FDir / "calls.log"); }

TSoftHsm::TSoftHsm(const std::string& label, const std::string& userPin) {
  FDir.Write("tokens/.keep", "");
  std::string conf = FDir.Write("softhsm2.conf", "directories.tokendir = " + FDir.Path() +
                                                     "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  TRun r = RunProgram({"softhsm2-util", "--init-token", "--free", "--label", label, "--pin", userPin, "--so-pin", "87654321"});
  EXPECT_EQ(r.Status, 0) << r.Output;
}

TSoftHsm::~TSoftHsm() { unsetenv("SOFTHSM2_CONF"); }

CK_SESSION_HANDLE OpenSession(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, bool rw) {
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &s), CKR_OK);
  return s;
}

CK_RV Login(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& pin) {
  std::string p = pin;
  return f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(p.data()), p.size());
}

CK_SLOT_ID FirstSlot(CK_FUNCTION_LIST* f) {
  CK_SLOT_ID ids[8];
  CK_ULONG n = 8;
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  EXPECT_GT(n, 0u);
  return n ? ids[0] : 0;
}

std::string Attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) {
  CK_ATTRIBUTE a{t, nullptr, 0};
  if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return "<none>";
  std::string v(a.ulValueLen, '\0');
  a.pValue = v.data();
  EXPECT_EQ(f->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
  return v;
}

CK_ULONG TokenFlags(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
  CK_TOKEN_INFO ti;
  EXPECT_EQ(f->C_GetTokenInfo(slot, &ti), CKR_OK);
  return ti.flags;
}

std::vector<CK_OBJECT_HANDLE> Find(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tpl) {
  std::vector<CK_OBJECT_HANDLE> out;
  EXPECT_EQ(f->C_FindObjectsInit(s, tpl.data(), tpl.size()), CKR_OK);
  CK_OBJECT_HANDLE h;
  CK_ULONG n = 0;
  while (f->C_FindObjects(s, &h, 1, &n) == CKR_OK && n == 1) out.push_back(h);
  EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
  return out;
}

namespace {
// Values the templates point at; they live for the process.
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
CK_OBJECT_CLASS kPublic = CKO_PUBLIC_KEY, kPrivate = CKO_PRIVATE_KEY;
CK_KEY_TYPE kGost = CKK_GOSTR3410, kGost512 = CKK_GOSTR3410_512, kRsa = CKK_RSA;
CK_ULONG kBits = 512;
unsigned char kParamsA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
unsigned char kParams512A[] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
unsigned char kHash256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
unsigned char kHash512[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
std::map<std::string, std::unique_ptr<std::string>> GTexts;
CK_ATTRIBUTE Text(CK_ATTRIBUTE_TYPE t, const std::string& s) {
  auto& p = GTexts[s];
  if (!p) p = std::make_unique<std::string>(s);
  return {t, p->data(), p->size()};
}
}  // namespace

TKeyTemplates WorkerTemplates(int algorithm, const std::string& name) {
  TKeyTemplates k;
  CK_ATTRIBUTE pubLabel = Text(CKA_LABEL, name + " Public key"), privLabel = Text(CKA_LABEL, name + " Private key"),
               id = Text(CKA_ID, name);
  switch (algorithm) {
    case 0:
    case 1:
      k.Mechanism = CKM_GOSTR3410_KEY_PAIR_GEN;
      k.Public = {{CKA_CLASS, &kPublic, sizeof kPublic}, pubLabel, id, {CKA_KEY_TYPE, &kGost, sizeof kGost},
                  {CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kFalse, 1}, {CKA_GOSTR3410_PARAMS, kParamsA, sizeof kParamsA}};
      k.Private = {{CKA_CLASS, &kPrivate, sizeof kPrivate}, privLabel, id, {CKA_KEY_TYPE, &kGost, sizeof kGost},
                   {CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kTrue, 1}, {CKA_DERIVE, &kTrue, 1},
                   {CKA_GOSTR3410_PARAMS, kParamsA, sizeof kParamsA}};
      if (algorithm == 1) k.Private.push_back({CKA_GOSTR3411_PARAMS, kHash256, sizeof kHash256});
      break;
    case 2:
      k.Mechanism = CKM_GOSTR3410_512_KEY_PAIR_GEN;
      k.Public = {{CKA_CLASS, &kPublic, sizeof kPublic}, pubLabel, id, {CKA_KEY_TYPE, &kGost512, sizeof kGost512},
                  {CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kFalse, 1}, {CKA_GOSTR3410_PARAMS, kParams512A, sizeof kParams512A}};
      k.Private = {{CKA_CLASS, &kPrivate, sizeof kPrivate}, privLabel, id, {CKA_KEY_TYPE, &kGost512, sizeof kGost512},
                   {CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kTrue, 1}, {CKA_DERIVE, &kTrue, 1},
                   {CKA_GOSTR3410_PARAMS, kParams512A, sizeof kParams512A}, {CKA_GOSTR3411_PARAMS, kHash512, sizeof kHash512}};
      break;
    default:
      k.Mechanism = CKM_RSA_PKCS_KEY_PAIR_GEN;
      k.Public = {{CKA_CLASS, &kPublic, sizeof kPublic}, pubLabel, id, {CKA_KEY_TYPE, &kRsa, sizeof kRsa},
                  {CKA_TOKEN, &kTrue, 1}, {CKA_ENCRYPT, &kTrue, 1}, {CKA_PRIVATE, &kFalse, 1},
                  {CKA_MODULUS_BITS, &kBits, sizeof kBits}};
      k.Private = {{CKA_CLASS, &kPrivate, sizeof kPrivate}, privLabel, id, {CKA_KEY_TYPE, &kRsa, sizeof kRsa},
                   {CKA_DECRYPT, &kTrue, 1}, {CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kTrue, 1}};
      break;
  }
  return k;
}

size_t Count(const std::string& Text, const std::string& What) {
  size_t n = 0;
  for (size_t p = Text.find(What); p != std::string::npos; p = Text.find(What, p + 1)) ++n;
  return n;
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

CK_OBJECT_HANDLE PutCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& der, const std::string& id,
                                const std::string& label) {
  std::string d = der, i = id, l = label;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE ct = CKC_X_509;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, i.data(), i.size()}, {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &no, 1}, {CKA_VALUE, d.data(), d.size()},
                      {CKA_CERTIFICATE_TYPE, &ct, sizeof ct}, {CKA_LABEL, l.data(), l.size()}};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(f->C_CreateObject(s, t, 7, &h), CKR_OK);
  return h;
}

std::string IssueCertificate(const TTempDir& dir, const std::string& requestDer, bool gost, const std::string& serial) {
  WriteFile(dir / "issue.der", requestDer);
  TRun ca = RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "ca.key", "-out",
                 dir / "ca.pem", "-subj", "/CN=Test CA", "-days", "3"});
  EXPECT_EQ(ca.Status, 0) << ca.Output;
  std::vector<std::string> engine;
  if (gost) engine = {"-engine", "gost"};
  std::vector<std::string> conv{"openssl", "req"};
  conv.insert(conv.end(), engine.begin(), engine.end());
  conv.insert(conv.end(), {"-in", dir / "issue.der", "-inform", "DER", "-out", dir / "issue.pem"});
  TRun c = RunProgram(conv);
  EXPECT_EQ(c.Status, 0) << c.Output;
  std::vector<std::string> x{"openssl", "x509"};
  x.insert(x.end(), engine.begin(), engine.end());
  x.insert(x.end(), {"-req", "-in", dir / "issue.pem", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key", "-set_serial",
                     serial, "-days", "2", "-outform", "DER", "-out", dir / "issued.der"});
  TRun r = RunProgram(x);
  EXPECT_EQ(r.Status, 0) << r.Output;
  return ReadFile(dir / "issued.der");
}

}  // namespace korvel::test

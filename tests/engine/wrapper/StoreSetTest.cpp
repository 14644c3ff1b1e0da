// Certificate stores and installation over the CryptoAPI library: what the engine keeps in
// its stores and folders after correspondent and CA certificates come in or go, checked
// against the fixture files byte for byte; the own key container after the certificate is
// written into it and after a deletion the client agreed to or refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/binding/capi_lib.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;

std::string Pki(const std::string& Name) { return std::string(KORVEL_STORES_PKI) + "/" + Name; }
Bytes PkiBytes(const std::string& Name) { return ReadBytes(Pki(Name)); }

// The names of the files in a folder.
std::set<std::string> Files(const std::string& Dir) {
  std::string out;
  Shell("ls -1A '" + Dir + "' 2>/dev/null", &out);
  std::set<std::string> names;
  size_t at = 0;
  while (at < out.size()) {
    const size_t nl = out.find('\n', at);
    const std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty()) names.insert(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return names;
}

// The serial number as openssl prints it (upper-case hexadecimal).
std::string OpensslSerial(const std::string& PemName) {
  std::string out;
  EXPECT_EQ(Shell("openssl x509 -in '" + Pki(PemName) + "' -noout -serial", &out), 0);
  out = out.substr(out.find('=') + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Whether the store holds exactly the fixture certificate.
bool Holds(HCERTSTORE Store, const std::string& DerName) {
  if (!Store) return false;
  const Bytes der = PkiBytes(DerName + ".der");
  PCCERT_CONTEXT probe = FCertCreateCertificateContext(CAPI_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!probe) return false;
  PCCERT_CONTEXT found = FCertFindCertificateInStore(Store, CAPI_ENCODING, 0, w::CERT_FIND_EXISTING, probe, nullptr);
  FCertFreeCertificateContext(probe);
  if (found) FCertFreeCertificateContext(found);
  return found != nullptr;
}

bool SystemStoreHolds(const char* Name, const std::string& DerName) {
  HCERTSTORE s = FCertOpenSystemStoreA(0, Name);
  const bool held = Holds(s, DerName);
  if (s) FCertCloseStore(s, 0);
  return held;
}

// Which of the fixture certificates of the correspondent Anna the store holds.
std::vector<std::string> AnnasIn(HCERTSTORE Store) {
  std::vector<std::string> held;
  for (const char* n : {"anna1", "anna2", "anna3", "annaold"})
    if (Holds(Store, n)) held.push_back(n);
  return held;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

class Stores : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
    CaDir = Home / "ca";
    AbDir = Home / "ab";
    SrcDir = Home / "src";
    for (const auto& d : {CaDir, AbDir, SrcDir}) mkdir(d.c_str(), 0700);
    // The own certificate with its key in a container of the library.
    Own = MakeKeyCert("Self", "/CN=Self/O=Korvel", "100");
    ASSERT_TRUE(Own);
    OwnDer = SetOwnCert(Own);
    // The trusted roots and the intermediate of the correspondents.
    WriteFile(CaDir + "/root.cer", ReadFile(Pki("root.der")));
    WriteFile(CaDir + "/inter.cer", ReadFile(Pki("inter.der")));
    WriteFile(CaDir + "/self-ca.cer", ReadFile(TestCAPem()));
    Set(3, CaDir);
    Set(4, AbDir);
    Set(21, "CN");
    Set(22, "2.5.4.3");
    Set(23, "");
  }

  TCryptoAPI20_DLL* Wrap(bool Fake = false) {
    TCryptoAPI20_DLL* wr = nullptr;
    EXPECT_EQ(E.GetCryptoAPI(true, wr, Fake), 0);
    return wr;
  }
  // The stores as the parameters describe them (built when needed).
  TCryptoAPI20_DLL* Built(bool Fake = false) {
    TCryptoAPI20_DLL* wr = Wrap(Fake);
    TPubKeyIdentifiers p;
    E.InitPubKeyIdent(p, true, 0);
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    EXPECT_EQ(wr->InitPublicKeyObjects(p, false), 0);
    return wr;
  }
  // The stores built anew from the folders.
  TCryptoAPI20_DLL* Rebuilt() {
    TCryptoAPI20_DLL* wr = Wrap();
    {
      std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
      wr->ClearPublicKeyObjects();
    }
    return Built();
  }
  // A fixture file copied to the source folder (never to the folders the engine owns).
  std::string Source(const std::string& DerName) {
    const std::string to = SrcDir + "/" + DerName + ".der";
    WriteFile(to, ReadFile(Pki(DerName + ".der")));
    return to;
  }
  int32_t IncludeFile(const std::string& DerName) {
    const String path = Utf8ToString(Source(DerName));
    return E.Import(2, 0, path.c_str(), static_cast<int32_t>(path.size() * sizeof(char16_t)));
  }
  int32_t ImportBytes(int32_t Type, int32_t Flags, const std::string& Name) {
    const Bytes b = PkiBytes(Name);
    return E.Import(Type, Flags, b.data(), static_cast<int32_t>(b.size()));
  }
  std::string AbFile(const std::string& Name) { return ReadFile(AbDir + "/" + Name); }

  PCCERT_CONTEXT Own = nullptr;
  std::string OwnDer, CaDir, AbDir, SrcDir;
};

// ---- correspondents ----

TEST_F(Stores, SecondAndThirdCertificateOfOneUidReplaceTheEarlierOnes) {
  ASSERT_EQ(IncludeFile("anna1"), 0);
  EXPECT_EQ(Files(AbDir), (std::set<std::string>{"Anna.cer"}));
  EXPECT_EQ(AbFile("Anna.cer"), ReadFile(Pki("anna1.der")));
  EXPECT_EQ(AnnasIn(Wrap()->LocalStore()), (std::vector<std::string>{"anna1"}));

  ASSERT_EQ(IncludeFile("anna2"), 0);
  EXPECT_EQ(Files(AbDir), (std::set<std::string>{"Anna0.cer", "Anna.old"}));
  EXPECT_EQ(AbFile("Anna0.cer"), ReadFile(Pki("anna2.der")));
  EXPECT_EQ(AbFile("Anna.old"), ReadFile(Pki("anna1.der")));
  EXPECT_EQ(AnnasIn(Wrap()->LocalStore()), (std::vector<std::string>{"anna2"}));

  // The first name is free again: the third takes it and the second's file is moved.
  ASSERT_EQ(E.IncludePublicKey(Utf8ToString(Source("anna3")).c_str()), 0);
  EXPECT_EQ(Files(AbDir), (std::set<std::string>{"Anna.cer", "Anna.old", "Anna0.old"}));
  EXPECT_EQ(AbFile("Anna.cer"), ReadFile(Pki("anna3.der")));
  EXPECT_EQ(AbFile("Anna0.old"), ReadFile(Pki("anna2.der")));
  EXPECT_EQ(AnnasIn(Wrap()->LocalStore()), (std::vector<std::string>{"anna3"}));
  // The folder alone gives the same store.
  EXPECT_EQ(AnnasIn(Rebuilt()->LocalStore()), (std::vector<std::string>{"anna3"}));
  // The source files stay where they were.
  EXPECT_EQ(Files(SrcDir), (std::set<std::string>{"anna1.der", "anna2.der", "anna3.der"}));
}

TEST_F(Stores, BufferIncludeNamesTheFileByUidAndKeepsTheBytes) {
  // Import 1 with PEM text: the file holds the text as given.
  ASSERT_EQ(ImportBytes(1, 0, "anna1.pem"), 0);
  EXPECT_EQ(Files(AbDir), (std::set<std::string>{"Anna.cer"}));
  EXPECT_EQ(AbFile("Anna.cer"), ReadFile(Pki("anna1.pem")));
  // Import 3 is the same include.
  ASSERT_EQ(ImportBytes(3, 0, "anna2.der"), 0);
  EXPECT_EQ(Files(AbDir), (std::set<std::string>{"Anna0.cer", "Anna.old"}));
  EXPECT_EQ(AnnasIn(Wrap()->LocalStore()), (std::vector<std::string>{"anna2"}));
  // Import 11: the stores only.
  ASSERT_EQ(ImportBytes(11, 0, "bob.der"), 0);
  EXPECT_EQ(Files(AbDir), (std::set<std::string>{"Anna0.cer", "Anna.old"}));
  EXPECT_TRUE(Holds(Wrap()->LocalStore(), "bob"));
  // With flag 1 the provider-only wrapper's stores.
  ASSERT_EQ(ImportBytes(11, 1, "anna3.der"), 0);
  EXPECT_EQ(AnnasIn(Built(true)->LocalStore()), (std::vector<std::string>{"anna3"}));
  EXPECT_EQ(AnnasIn(Built(false)->LocalStore()), (std::vector<std::string>{"anna2"}));
  EXPECT_EQ(Files(AbDir), (std::set<std::string>{"Anna0.cer", "Anna.old"}));
}

TEST_F(Stores, RefusedBufferIncludesWriteNoFile) {
  struct Case {
    const char* Name;
    std::string Cert;
    std::string OwnUidParam;
    int32_t Expect;
  } cases[] = {
      {"no common name", "noname.der", "", 31},
      {"the own UID", "anna1.der", "Anna", 21},
      {"not a certificate", "ca.cnf", "", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Set(1, c.OwnUidParam);
    const int32_t r = ImportBytes(1, 0, c.Cert);
    if (c.Expect == -2)
      EXPECT_NE(r, 0);
    else
      EXPECT_EQ(r, c.Expect);
    EXPECT_TRUE(Files(AbDir).empty());
  }
  const uint8_t one = 1;
  EXPECT_EQ(E.Import(1, 0, nullptr, 10), 23);
  EXPECT_EQ(E.Import(1, 0, &one, 0), 23);
  Set(21, "");
  EXPECT_EQ(ImportBytes(1, 0, "anna1.der"), 20);
  EXPECT_TRUE(Files(AbDir).empty());
}

TEST_F(Stores, FailingIncludeKeepsTheOlderFileAndCorrespondent) {
  ASSERT_EQ(IncludeFile("anna1"), 0);
  // An expired certificate of the same UID, by file and by buffer, with the check on.
  EXPECT_NE(IncludeFile("annaold"), 0);
  EXPECT_EQ(Files(AbDir), (std::set<std::string>{"Anna.cer"}));
  EXPECT_EQ(AbFile("Anna.cer"), ReadFile(Pki("anna1.der")));
  EXPECT_EQ(AnnasIn(Wrap()->LocalStore()), (std::vector<std::string>{"anna1"}));
  EXPECT_NE(ImportBytes(1, 0, "annaold.der"), 0);
  EXPECT_EQ(Files(AbDir), (std::set<std::string>{"Anna.cer"}));
  EXPECT_EQ(AnnasIn(Wrap()->LocalStore()), (std::vector<std::string>{"anna1"}));
  // The correspondent is still found by its UID.
  PCCERT_CONTEXT found = nullptr;
  TPubKeyIdentifiers p;
  E.InitPubKeyIdent(p, true, 0);
  ASSERT_EQ(Wrap()->GetPublicKeyObjects(p, u"Anna", found, false), 0);
  EXPECT_EQ(Str(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded)),
            ReadFile(Pki("anna1.der")));
  FCertFreeCertificateContext(found);
  // Without the check the expired one goes in.
  Set(35, "No");
  EXPECT_EQ(IncludeFile("annaold"), 0);
  EXPECT_EQ(Files(AbDir), (std::set<std::string>{"Anna0.cer", "Anna.old"}));
}

TEST_F(Stores, IncludeErrors) {
  EXPECT_EQ(E.IncludePublicKey(Utf8ToString(SrcDir + "/missing.der").c_str()), 15);
  EXPECT_EQ(E.IncludePublicKey(nullptr), 15);
  const String noname = Utf8ToString(Source("noname"));
  EXPECT_EQ(E.IncludePublicKey(noname.c_str()), 31);
  Set(4, AbDir + "/missing");
  EXPECT_EQ(IncludeFile("anna1"), 14);
  Set(4, "");
  EXPECT_EQ(IncludeFile("anna1"), 6);
  Set(21, "");
  EXPECT_EQ(IncludeFile("anna1"), 20);
  EXPECT_TRUE(Files(AbDir).empty());
}

TEST_F(Stores, MyFolderIncludesTheFileItselfIntoTheSystemStore) {
  AddToMy(Own);
  Set(4, "MY");
  ASSERT_EQ(IncludeFile("anna1"), 0);
  EXPECT_TRUE(SystemStoreHolds("MY", "anna1"));
  EXPECT_TRUE(Files(AbDir).empty());
  EXPECT_EQ(Files(SrcDir), (std::set<std::string>{"anna1.der"}));
  // Another certificate of the UID replaces it there as well.
  ASSERT_EQ(IncludeFile("anna2"), 0);
  EXPECT_TRUE(SystemStoreHolds("MY", "anna2"));
  EXPECT_FALSE(SystemStoreHolds("MY", "anna1"));
  EXPECT_EQ(E.UpdateCertificateCash(u"Anna"), 0);
  EXPECT_EQ(E.UpdateCertificateCash(u"Nobody"), 0);
}

TEST_F(Stores, RemoveCertificateTable) {
  ASSERT_EQ(IncludeFile("anna1"), 0);
  ASSERT_EQ(IncludeFile("anna2"), 0);
  ASSERT_EQ(IncludeFile("bob"), 0);
  EXPECT_EQ(E.RemoveCertificate(u"Self"), 33);
  EXPECT_EQ(E.RemoveCertificate(u"Nobody"), 0);
  EXPECT_EQ(E.RemoveCertificate(nullptr), 23);
  EXPECT_EQ(E.RemoveCertificate(u""), 23);
  // Every file of the UID goes; the ".old" file is no certificate file.
  EXPECT_EQ(E.RemoveCertificate(u"Anna"), 0);
  EXPECT_EQ(Files(AbDir), (std::set<std::string>{"Anna.old", "Bob.cer"}));
  EXPECT_TRUE(AnnasIn(Wrap()->LocalStore()).empty());
  EXPECT_TRUE(Holds(Wrap()->LocalStore(), "bob"));
  // The UID is compared with its letter case.
  EXPECT_EQ(E.RemoveCertificate(u"bob"), 0);
  EXPECT_EQ(Files(AbDir), (std::set<std::string>{"Anna.old", "Bob.cer"}));
  // With the container location "CCERT" the own certificate may go.
  Set(22, "CCERT");
  EXPECT_EQ(E.RemoveCertificate(u"Self"), 0);
  Set(22, "2.5.4.3");
  Set(21, "");
  EXPECT_EQ(E.RemoveCertificate(u"Bob"), 20);
}

TEST_F(Stores, RemoveCertificateStopsAtAFileThatCannotBeDeleted) {
  ASSERT_EQ(IncludeFile("bob"), 0);
  const std::string file = AbDir + "/Bob.cer";
  // An immutable file resists even the superuser; else a folder without write access.
  bool immutable = Shell("chattr +i '" + file + "' 2>/dev/null") == 0;
  bool locked = false;
  if (!immutable) locked = chmod(AbDir.c_str(), 0500) == 0 && access(AbDir.c_str(), W_OK) != 0;
  if (!immutable && !locked) {
    chmod(AbDir.c_str(), 0700);
    GTEST_SKIP() << "no way to make a file undeletable here";
  }
  EXPECT_EQ(E.RemoveCertificate(u"Bob"), 6);
  if (immutable) Shell("chattr -i '" + file + "'");
  if (locked) chmod(AbDir.c_str(), 0700);
  // The store was left alone.
  EXPECT_TRUE(Holds(Wrap()->LocalStore(), "bob"));
  EXPECT_EQ(E.RemoveCertificate(u"Bob"), 0);
  EXPECT_TRUE(Files(AbDir).empty());
}

TEST_F(Stores, UpdateCertificateCashTable) {
  ASSERT_EQ(IncludeFile("anna1"), 0);
  // A file of the UID under another name is found by its content.
  WriteFile(AbDir + "/other.cer", ReadFile(Pki("bob.der")));
  EXPECT_FALSE(Holds(Wrap()->LocalStore(), "bob"));
  EXPECT_EQ(E.UpdateCertificateCash(u"Bob"), 0);
  EXPECT_TRUE(Holds(Wrap()->LocalStore(), "bob"));
  // A file named by the UID whose certificate has another UID does not count.
  WriteFile(AbDir + "/Ghost.cer", ReadFile(Pki("anna2.der")));
  EXPECT_EQ(E.UpdateCertificateCash(u"Ghost"), 11);
  EXPECT_EQ(E.UpdateCertificateCash(u"Anna"), 0);
  EXPECT_EQ(E.UpdateCertificateCash(u"Self"), 0);
  EXPECT_EQ(E.UpdateCertificateCash(u"../ab/Anna"), 11);
  EXPECT_EQ(E.UpdateCertificateCash(u""), 20);
  EXPECT_EQ(E.UpdateCertificateCash(nullptr), 20);
  Set(4, AbDir + "/missing");
  EXPECT_EQ(E.UpdateCertificateCash(u"Anna"), 6);
  Set(21, "");
  EXPECT_EQ(E.UpdateCertificateCash(u"Anna"), 20);
}

// ---- CA certificates ----

struct CaCase {
  int32_t Import;
  int32_t Flags;
  const char* Cert;
  bool Root;
  bool CaFile;      // serial + ".cer" in the CA folder
  bool AbFile;      // serial + ".cer" in the abonents folder
  bool SystemRoot;  // the library's "ROOT" store
  bool EngineRoot;  // the engine's root store
};

class CaImport : public Stores, public ::testing::WithParamInterface<CaCase> {};

TEST_P(CaImport, FilesAndStores) {
  const CaCase& c = GetParam();
  Set(2, "");
  TCryptoAPI20_DLL* wr = Built();
  ASSERT_EQ(ImportBytes(c.Import, c.Flags, std::string(c.Cert) + ".der"), 0);
  const std::string name = OpensslSerial(std::string(c.Cert) + ".pem") + ".cer";
  std::set<std::string> caFiles{"root.cer", "inter.cer", "self-ca.cer"}, abFiles;
  if (c.CaFile) caFiles.insert(name);
  if (c.AbFile) abFiles.insert(name);
  EXPECT_EQ(Files(CaDir), caFiles);
  EXPECT_EQ(Files(AbDir), abFiles);
  if (c.CaFile) {
    EXPECT_EQ(ReadFile(CaDir + "/" + name), ReadFile(Pki(std::string(c.Cert) + ".der")));
  }
  if (c.AbFile) {
    EXPECT_EQ(ReadFile(AbDir + "/" + name), ReadFile(Pki(std::string(c.Cert) + ".der")));
  }
  EXPECT_EQ(SystemStoreHolds("ROOT", c.Cert), c.SystemRoot);
  EXPECT_EQ(Holds(wr->RootStore(), c.Cert), c.EngineRoot);
  // Every CA certificate serves as an issuer at once (a root kept out of the roots too).
  EXPECT_TRUE(Holds(wr->IssuerCertificateStore(), c.Cert));
  // What the folders hold gives the same trust after a rebuild.
  wr = Rebuilt();
  EXPECT_EQ(Holds(wr->RootStore(), c.Cert), c.EngineRoot && c.CaFile);
  EXPECT_EQ(Holds(wr->IssuerCertificateStore(), c.Cert), c.CaFile || c.AbFile);
}

INSTANTIATE_TEST_SUITE_P(Table, CaImport,
                         ::testing::Values(CaCase{5, 0, "other", true, true, false, true, true},
                                           CaCase{5, 1, "other", true, true, false, true, true},
                                           CaCase{12, 0, "other", true, false, false, true, true},
                                           CaCase{12, 1, "other", true, false, false, false, false},
                                           CaCase{5, 0, "branch", false, false, true, false, false},
                                           CaCase{5, 1, "branch", false, false, true, false, false},
                                           CaCase{12, 0, "branch", false, false, false, false, false},
                                           CaCase{12, 1, "branch", false, false, false, false, false}),
                         [](const ::testing::TestParamInfo<CaCase>& i) {
                           return "Import" + std::to_string(i.param.Import) + "Flags" +
                                  std::to_string(i.param.Flags) + "_" + i.param.Cert;
                         });

TEST_F(Stores, CaRootBeforeTheStoresExistWaitsForThem) {
  Set(2, "");
  // No store was built yet: the root is kept and enters when the stores are made.
  ASSERT_EQ(ImportBytes(12, 0, "other.der"), 0);
  EXPECT_EQ(Wrap()->RootStore(), nullptr);
  EXPECT_TRUE(Holds(Built()->RootStore(), "other"));
  EXPECT_TRUE(SystemStoreHolds("ROOT", "other"));
}

TEST_F(Stores, CaFileImport) {
  Set(2, "");
  Built();
  const String path = Utf8ToString(Pki("other.pem"));
  ASSERT_EQ(E.Import(6, 0, path.c_str(), 0), 0);
  EXPECT_EQ(ReadFile(CaDir + "/" + OpensslSerial("other.pem") + ".cer"), ReadFile(Pki("other.pem")));
  EXPECT_TRUE(Holds(Wrap()->RootStore(), "other"));
  EXPECT_EQ(E.Import(6, 0, u"/nonexistent/file.cer", 0), 15);
  EXPECT_EQ(E.Import(6, 0, nullptr, 0), 15);
}

// ---- two-phase signature certificates ----

TEST_F(Stores, CertificatesForTheFirstPhaseOfTwoPhaseSignatures) {
  Set(5, "SHA1");
  Set(7, "Anna");
  const std::string data = "first phase";
  std::vector<uint8_t> out(8192);
  int32_t size = 8192;
  // Not yet known to the provider-only wrapper.
  EXPECT_EQ(E.ExportObject(65, data.data(), static_cast<int32_t>(data.size()), 0, out.data(), size), 11);
  // An expired certificate goes in: there is no check here.
  ASSERT_EQ(ImportBytes(25, 0, "annaold.der"), 0);
  size = 8192;
  ASSERT_EQ(E.ExportObject(65, data.data(), static_cast<int32_t>(data.size()), 0, out.data(), size), 0);
  out.resize(static_cast<size_t>(size));
  // The template names the signer: openssl lists its issuer and serial.
  const std::string tmpl = Home.Write("t.p7s", Str(out));
  std::string printed;
  ASSERT_EQ(Shell("openssl cms -cmsout -print -inform DER -in '" + tmpl + "'", &printed), 0);
  EXPECT_NE(printed.find("Store Intermediate"), std::string::npos) << printed;
  EXPECT_NE(printed.find("serialNumber: 2564"), std::string::npos) << printed;  // 0x0A04
  // Only the provider-only wrapper learnt it; nothing was written.
  EXPECT_TRUE(AnnasIn(Built(true)->LocalStore()) == (std::vector<std::string>{"annaold"}));
  EXPECT_TRUE(AnnasIn(Built(false)->LocalStore()).empty());
  EXPECT_TRUE(Files(AbDir).empty());
  // Import 26: a root for that wrapper, kept out of the system store with flag 1.
  ASSERT_EQ(ImportBytes(26, 1, "other.der"), 0);
  EXPECT_FALSE(SystemStoreHolds("ROOT", "other"));
  ASSERT_EQ(ImportBytes(26, 0, "otherinter.der"), 0);
  EXPECT_TRUE(Holds(Built(true)->IssuerCertificateStore(), "otherinter"));
  EXPECT_EQ(Files(CaDir), (std::set<std::string>{"root.cer", "inter.cer", "self-ca.cer"}));
  EXPECT_TRUE(Files(AbDir).empty());
}

// ---- the own key container ----

int gAnswer = 0;
int gCalls = 0;
std::string gAskedName, gAskedData;
int32_t AskDelete(const char16_t* KeyName, const void* Data, int32_t Size) {
  ++gCalls;
  gAskedName = StringToUtf8(KeyName);
  gAskedData.assign(static_cast<const char*>(Data), static_cast<size_t>(Size));
  return gAnswer;
}

bool ContainerExists(const std::string& Name) {
  const String name = Utf8ToString(Name);
  HCRYPTPROV h = 0;
  if (!FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, 1, 0)) return false;
  FCryptReleaseContext(h, 0);
  return true;
}

TEST_F(Stores, DeleteSelfKeyOnlyAfterTheCallbackAgrees) {
  ASSERT_TRUE(ContainerExists("Self"));
  ASSERT_EQ(E.Import(18, 0, reinterpret_cast<const void*>(&AskDelete), 0), 0);
  const std::string note = "delete?";
  for (int answer : {0, 2, -1}) {
    SCOPED_TRACE(answer);
    gAnswer = answer;
    gCalls = 0;
    EXPECT_EQ(E.Import(17, 0, note.data(), static_cast<int32_t>(note.size())), 0);
    EXPECT_EQ(gCalls, 1);
    EXPECT_EQ(gAskedName, "Self");
    EXPECT_EQ(gAskedData, note);
    EXPECT_TRUE(ContainerExists("Self"));
  }
  EXPECT_GE(Count("DeleteSelfKey - delete key Self not confirmed"), 3u);
  gAnswer = 1;
  EXPECT_EQ(E.Import(17, 0, note.data(), static_cast<int32_t>(note.size())), 0);
  EXPECT_FALSE(ContainerExists("Self"));
  // The key is gone for good: the next deletion cannot find it.
  EXPECT_NE(E.Import(17, 0, note.data(), static_cast<int32_t>(note.size())), 0);
  Set(21, " ");
  EXPECT_EQ(E.Import(17, 0, nullptr, 0), 20);
}

TEST_F(Stores, DeleteSelfKeyWithoutCallbackDeletes) {
  ASSERT_EQ(E.Import(17, 0, nullptr, 0), 0);
  EXPECT_FALSE(ContainerExists("Self"));
}

TEST_F(Stores, OwnCertificateIntoItsKeyContainer) {
  TPubKeyIdentifiers p;
  E.InitPubKeyIdent(p, true, 0);
  ASSERT_EQ(Wrap()->InstallCertificateToCurrentKeyContainer(p), 0);
  HCRYPTPROV h = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(u"Self"), nullptr, 1, 0));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(FCryptGetUserKey(h, 1, &key));
  DWORD len = 0;
  ASSERT_TRUE(FCryptGetKeyParam(key, w::KP_CERTIFICATE, nullptr, &len, 0));
  Bytes der(len);
  ASSERT_TRUE(FCryptGetKeyParam(key, w::KP_CERTIFICATE, der.data(), &len, 0));
  der.resize(len);
  FCryptDestroyKey(key);
  FCryptReleaseContext(h, 0);
  EXPECT_EQ(Str(der), ReadFile(OwnDer));
  // Without its container the certificate has nowhere to go.
  ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(u"Self"), nullptr, 1, w::CRYPT_DELETEKEYSET));
  EXPECT_NE(Wrap()->InstallCertificateToCurrentKeyContainer(p), 0);
}

TEST_F(Stores, InstallCertLinksTheCertificateWithItsContainerInMy) {
  const Bytes own = ReadBytes(OwnDer);
  ASSERT_EQ(E.Import(22, 0, own.data(), static_cast<int32_t>(own.size())), 0);
  HCERTSTORE my = FCertOpenSystemStoreA(0, "MY");
  ASSERT_NE(my, nullptr);
  PCCERT_CONTEXT found = FCertFindCertificateInStore(my, CAPI_ENCODING, 0, w::CERT_FIND_EXISTING, Own, nullptr);
  ASSERT_NE(found, nullptr);
  DWORD len = 0;
  EXPECT_TRUE(FCertGetCertificateContextProperty(found, w::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len));
  FCertFreeCertificateContext(found);
  FCertCloseStore(my, 0);
  // A certificate whose key is in no container is not installed.
  const Bytes bob = PkiBytes("bob.der");
  EXPECT_NE(E.Import(22, 0, bob.data(), static_cast<int32_t>(bob.size())), 0);
  EXPECT_FALSE(SystemStoreHolds("MY", "bob"));
  EXPECT_EQ(E.Import(22, 0, nullptr, 0), 23);
}

TEST_F(Stores, SavedBodiesTakeTheNamePartAndFreeRequestNames) {
  const std::string body = "-----BEGIN CERTIFICATE REQUEST-----";
  const String dir = Utf8ToString(SrcDir);
  String name;
  ASSERT_EQ(E.InternalSavePublicKeyBuffer(dir.c_str(), body.data(), false, name, u"C:\\x\\new.req", 35), 0);
  EXPECT_EQ(StringToUtf8(name), SrcDir + "/new.req");
  ASSERT_EQ(E.InternalSavePublicKeyBuffer(dir.c_str(), body.data(), false, name, u"../../new.req", 35), 0);
  EXPECT_EQ(StringToUtf8(name), SrcDir + "/new0.req");
  // Other names are written over.
  ASSERT_EQ(E.InternalSavePublicKeyBuffer(dir.c_str(), "ab", false, name, u"a.cer", 2), 0);
  ASSERT_EQ(E.InternalSavePublicKeyBuffer(dir.c_str(), "cd", false, name, u"a.cer", 2), 0);
  EXPECT_EQ(ReadFile(SrcDir + "/a.cer"), "cd");
  EXPECT_EQ(Files(SrcDir), (std::set<std::string>{"new.req", "new0.req", "a.cer"}));
  EXPECT_EQ(E.InternalSavePublicKeyBuffer(dir.c_str(), "ab", false, name, u"..", 2), 23);
  EXPECT_EQ(E.InternalSavePublicKeyBuffer(u"", "ab", false, name, u"a.cer", 2), 23);
  EXPECT_EQ(E.InternalSavePublicKeyBuffer(dir.c_str(), nullptr, false, name, u"a.cer", 2), 23);
  const String missing = Utf8ToString(SrcDir + "/missing");
  EXPECT_EQ(E.InternalSavePublicKeyBuffer(missing.c_str(), "ab", false, name, u"a.cer", 2), 14);
}

// ---- the wrapper's buffers ----

TEST_F(Stores, DerCertificateByBuffer) {
  TCryptoAPI20_DLL* wr = Wrap();
  const Bytes pem = PkiBytes("bob.pem"), der = PkiBytes("bob.der");
  int32_t size = 0;
  ASSERT_EQ(wr->GetDerCertificateByBuffer(pem.data(), static_cast<int32_t>(pem.size()), nullptr, size), 0);
  EXPECT_EQ(size, static_cast<int32_t>(der.size()));
  Bytes out(der.size() - 1, 0xEE);
  size = static_cast<int32_t>(out.size());
  EXPECT_EQ(wr->GetDerCertificateByBuffer(pem.data(), static_cast<int32_t>(pem.size()), out.data(), size), 5);
  EXPECT_EQ(size, static_cast<int32_t>(der.size()));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
  out.assign(der.size() + 10, 0);
  size = static_cast<int32_t>(out.size());
  ASSERT_EQ(wr->GetDerCertificateByBuffer(der.data(), static_cast<int32_t>(der.size()), out.data(), size), 0);
  out.resize(static_cast<size_t>(size));
  EXPECT_EQ(out, der);
  const std::string junk = "no certificate";
  EXPECT_NE(wr->GetDerCertificateByBuffer(junk.data(), static_cast<int32_t>(junk.size()), nullptr, size), 0);
}

TEST_F(Stores, RandomFromTheProvider) {
  TCryptoAPI20_DLL* wr = Wrap();
  Bytes a(64, 0), b(64, 0);
  ASSERT_EQ(wr->GetRandomFromMsDRV(a.data(), 64), 0);
  ASSERT_EQ(wr->GetRandomFromMsDRV(b.data(), 64), 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(64, 0));
  EXPECT_EQ(wr->GetRandomFromMsDRV(nullptr, 8), 23);
  EXPECT_EQ(wr->GetRandomFromMsDRV(a.data(), 0), 23);
}

}  // namespace
}  // namespace korvel::test

// The engine's certificate folders: CreateDirStructure's layout and numbering, unique file
// names, and the dumps of the correspondents', CA and CRL stores into folders, read back by
// openssl and by the engine's own folder loader. Every path lies in a temporary folder.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/EngineHelpers.h"
#include "engine/runtime/CapiFinal.h"
#include "engine/wrapper/CapiReports.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"

namespace korvel::test {
namespace {

using namespace signcore;

// A root, an intermediate CA, certificates it issued (one without a common name, one whose
// common name holds a "/") and a CRL of the root, made once per process by openssl.
struct TPki {
  TTempDir Dir;
  std::string Path(const std::string& Name) const { return Dir / Name; }
  TPki() {
    const std::string script = R"(set -e
cat > ext.cnf <<'CNF'
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = keyCertSign,cRLSign
[user]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
[ca_conf]
default_ca = main
[main]
database = db/index.txt
crlnumber = db/crlnumber
default_md = sha256
default_crl_days = 30
CNF
mkdir -p db; : > db/index.txt; echo 01 > db/crlnumber
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj "/CN=Dirs Root" -set_serial 0x0A -days 30 \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -addext "basicConstraints=critical,CA:TRUE" -out root.pem
openssl x509 -in root.pem -outform DER -out root.der
openssl req -new -newkey rsa:2048 -nodes -keyout mid.key -subj "/CN=Dirs Intermediate" -out mid.csr
openssl x509 -req -in mid.csr -CA root.pem -CAkey root.key -set_serial 0x0B -days 30 -extfile ext.cnf \
  -extensions ca -outform DER -out mid.der
openssl x509 -inform DER -in mid.der -out mid.pem
n=16
for pair in "self:/CN=Self" "alice:/CN=Alice" "nocn:/O=Korvel Dirs" "slash:/CN=a\/b"; do
  name=${pair%%:*}; subj=${pair#*:}
  openssl req -new -newkey rsa:2048 -nodes -keyout $name.key -subj "$subj" -out $name.csr
  openssl x509 -req -in $name.csr -CA mid.pem -CAkey mid.key -set_serial $n -days 30 -extfile ext.cnf \
    -extensions user -outform DER -out $name.der
  n=$((n+1))
done
sed -n '/^\[ca_conf\]/,$p' ext.cnf | sed 's/^\[ca_conf\]/[ca]/' > ca.cnf
openssl ca -config ca.cnf -gencrl -keyfile root.key -cert root.pem -out root.crl.pem
openssl crl -in root.crl.pem -outform DER -out root.crl
)";
    std::string log;
    if (Shell("cd '" + Dir.Path() + "' && sh -c '" + Escape(script) + "' 2>&1", &log) != 0)
      ADD_FAILURE() << log;
  }
  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }
};
const TPki& Pki() {
  static TPki pki;
  return pki;
}

std::string Slurp(const std::string& Path) {
  Bytes b = ReadBytes(Path);
  return std::string(b.begin(), b.end());
}
bool IsDir(const std::string& Path) {
  struct stat st{};
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
std::set<std::string> Names(const std::string& Dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(Dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}
// The DER of a PEM certificate (or CRL) file by openssl; empty when openssl cannot read it.
std::string DerByOpenssl(const std::string& File, const char* Kind = "x509") {
  std::string out;
  if (Shell(std::string("openssl ") + Kind + " -in '" + File + "' -outform DER 2>/dev/null | base64 -w0", &out) != 0)
    return "";
  return out;
}
std::string DerBase64(const std::string& File) {
  std::string out;
  Shell("base64 -w0 < '" + File + "'", &out);
  return out;
}

class Dirs : public EngineHelpersTest {
 protected:
  void SetUp() override {
    EngineHelpersTest::SetUp();
    ASSERT_FALSE(ReadBytes(Pki().Path("root.crl")).empty()) << "the test PKI was not made";
    CapiPoolStart();
  }
  void TearDown() override {
    CapiFinalization();
    EngineHelpersTest::TearDown();
  }
  void Set(int32_t Index, const std::string& Value) {
    ASSERT_EQ(E.SetCryptoParamValue(Index + 1, Utf8ToString(Value).c_str()), 0);
  }
  // The test's own paths, apart from the CryptoAPI library's state in Home.
  std::string T(const std::string& Name = "") const { return Home / ("t/" + Name); }
  std::string MkDir(const std::string& Name) {
    const std::string d = T(Name);
    EXPECT_EQ(Shell("mkdir -p '" + d + "'"), 0);
    return d;
  }
  void Copy(const std::string& From, const std::string& To) {
    ASSERT_EQ(Shell("cp '" + Pki().Path(From) + "' '" + To + "'"), 0);
  }
  int32_t Create(const std::string& Self, const std::string& CaList) {
    return E.CreateDirStructure(Utf8ToString(Self).c_str(), Utf8ToString(CaList).c_str());
  }
  TCryptoAPI20Engine E;
};

// ---- CreateDirStructure

TEST_F(Dirs, KeywordsCopyOnlyTheUserCertificate) {
  Set(2, T("user/cert/self.cer"));
  Set(3, "ROOT");
  Set(4, "my");
  ASSERT_EQ(Create(Pki().Path("self.der"), Pki().Path("root.der")), 0);
  EXPECT_EQ(Slurp(T("user/cert/self.cer")), Slurp(Pki().Path("self.der")));
  // No folder for either keyword, here or in the current folder.
  EXPECT_EQ(Names(T()), std::set<std::string>{"user"});
  EXPECT_FALSE(IsDir("ROOT") || IsDir("my") || IsDir("ROOT/") || IsDir("my/"));
}

TEST_F(Dirs, CaFilesAreNumberedAfterTheLargestNumber) {
  const std::string ca = T("ca"), ab = T("ab");
  Set(2, "");
  Set(3, ca);
  Set(4, ab);
  // Folders made on the way; two files become ca1 and ca2 in list order.
  ASSERT_EQ(Create(Pki().Path("self.der"), Pki().Path("root.der") + ";" + Pki().Path("mid.der")), 0);
  EXPECT_TRUE(IsDir(ab));
  EXPECT_EQ(Names(ca), (std::set<std::string>{"ca1.cer", "ca2.cer"}));
  EXPECT_EQ(Slurp(ca + "/ca1.cer"), Slurp(Pki().Path("root.der")));
  EXPECT_EQ(Slurp(ca + "/ca2.cer"), Slurp(Pki().Path("mid.der")));
  // A later call goes on from there; an empty list copies nothing.
  ASSERT_EQ(Create(Pki().Path("self.der"), Pki().Path("root.der")), 0);
  EXPECT_TRUE(Names(ca).count("ca3.cer"));
  ASSERT_EQ(Create(Pki().Path("self.der"), ""), 0);
  EXPECT_EQ(Names(ca).size(), 3u);
  // After ca7 comes ca8, whatever lies between.
  Copy("mid.der", ca + "/ca7.cer");
  ASSERT_EQ(Create(Pki().Path("self.der"), Pki().Path("mid.der")), 0);
  EXPECT_TRUE(Names(ca).count("ca8.cer"));
  EXPECT_EQ(Names(ca).size(), 5u);
}

TEST_F(Dirs, MissingFilesAndFoldersAnswer6) {
  const std::string ca = T("ca"), ab = T("ab");
  Set(2, T("user/self.cer"));
  Set(3, ca);
  Set(4, ab);
  // No certificate file: nothing is made.
  EXPECT_EQ(Create(T("no-such.cer"), Pki().Path("root.der")), 6);
  EXPECT_TRUE(Names(T()).empty());
  // A missing CA file: the copies before it stay.
  EXPECT_EQ(Create(Pki().Path("self.der"), Pki().Path("root.der") + ";" + T("gone.der") + ";" +
                                               Pki().Path("mid.der")),
            6);
  EXPECT_EQ(Names(ca), std::set<std::string>{"ca1.cer"});
  EXPECT_EQ(Slurp(T("user/self.cer")), Slurp(Pki().Path("self.der")));
  // A correspondents' folder that cannot be made (a file is in its place).
  Copy("root.der", T("file"));
  Set(4, T("file"));
  EXPECT_EQ(Create(Pki().Path("self.der"), ""), 6);
  // No CA folder parameter: no folder to copy into.
  Set(4, ab);
  Set(3, "");
  EXPECT_EQ(Create(Pki().Path("self.der"), ""), 6);
}

TEST_F(Dirs, UniqueFileNames) {
  const std::string dir = MkDir("u");
  const struct {
    const char* Existing;  // files made before the call ("" none)
    const char* Name;
    const char* Result;
  } cases[] = {
      {"", "a.cer", "a.cer"},
      {"a.cer", "a.cer", "a0.cer"},
      {"a.cer a0.cer a1.cer", "a.cer", "a2.cer"},
      {"plain", "plain", "plain0"},
      {"b.x.cer", "b.x.cer", "b.x0.cer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Shell("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && cd '" + dir + "' && for f in " + c.Existing +
                    "; do : > \"$f\"; done"),
              0);
    String name = Utf8ToString(c.Name);
    ASSERT_EQ(E.MakeUniqueFileName(Utf8ToString(dir), name), 0);
    EXPECT_EQ(StringToUtf8(name), c.Result);
  }
}

// ---- dumps of the stores

class Dumps : public Dirs {
 protected:
  void SetUp() override {
    Dirs::SetUp();
    const std::string ca = MkDir("in/ca"), ab = MkDir("in/ab"), crl = MkDir("in/crl");
    Copy("root.der", ca + "/root.cer");
    Copy("mid.der", ca + "/mid.cer");
    for (const char* n : {"alice", "nocn", "slash"}) Copy(std::string(n) + ".der", ab + "/" + n + ".cer");
    Copy("root.crl", crl + "/root.crl");
    Set(2, Pki().Path("self.der"));
    Set(3, ca);
    Set(4, ab);
    Set(23, crl);
    Set(21, "CN");
    ASSERT_EQ(E.GetCryptoAPI(true, W, false), 0);
    E.InitPubKeyIdent(Ident, true, 0);
    std::lock_guard<std::recursive_mutex> lock(GlobalCertificateLock());
    ASSERT_EQ(W->InitPublicKeyObjects(Ident, false), 0);
  }
  TCryptoAPI20_DLL* W = nullptr;
  TPubKeyIdentifiers Ident;
};

TEST_F(Dumps, CorrespondentsByUIDOrCounter) {
  TPubKeyIdentifiers out = Ident;
  out.aAbonentCertPath = Utf8ToString(MkDir("out/ab"));
  ClearTrace();
  W->SaveAbonentsCertificatesToDisk(out);
  const std::set<std::string> names = Names(StringToUtf8(out.aAbonentCertPath));
  // The own certificate and Alice by UID; no UID, or a UID that names a path: "cer" + n.
  EXPECT_TRUE(names.count("Self.cer") && names.count("Alice.cer")) << names.size();
  int counted = 0;
  for (const std::string& n : names)
    if (n.rfind("cer", 0) == 0 && n.size() > 7 && n.substr(n.size() - 4) == ".cer" &&
        std::all_of(n.begin() + 3, n.end() - 4, ::isdigit))
      ++counted;
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(names.size(), 4u);
  EXPECT_FALSE(IsDir(StringToUtf8(out.aAbonentCertPath) + "/a"));
  EXPECT_EQ(Count("SaveCertificatesFromStore - UID is no file name: a/b"), 1u);
  // Each file is the PEM text with its NUL, and openssl reads back the certificate it holds.
  std::set<std::string> ders, expected;
  for (const char* n : {"self", "alice", "nocn", "slash"}) expected.insert(DerBase64(Pki().Path(std::string(n) + ".der")));
  for (const std::string& n : names) {
    const std::string file = StringToUtf8(out.aAbonentCertPath) + "/" + n;
    const std::string text = Slurp(file);
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u) << n;
    const std::string end = std::string("-----END CERTIFICATE-----") + '\0';
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end) << n;
    ders.insert(DerByOpenssl(file));
  }
  EXPECT_EQ(ders, expected);
}

TEST_F(Dumps, CaCertificatesOnceEachBySerial) {
  TPubKeyIdentifiers out = Ident;
  const std::string dir = MkDir("out/ca");
  out.aCACertificate = Utf8ToString(dir);
  W->SaveCACertificatesToDisk(out);
  // The trusted root and the intermediate CA, which only the issuer store holds.
  std::set<std::string> expected;
  for (const char* n : {"root.der", "mid.der"}) {
    Bytes der = ReadBytes(Pki().Path(n));
    PCCERT_CONTEXT c = nullptr;
    ASSERT_EQ(CreateCertContextByBuffer(der.data(), static_cast<DWORD>(der.size()), c), 0);
    String serial;
    TCryptoAPI20_DLL::GetUIDFromCertContext(c, u"SN", serial);
    FCertFreeCertificateContext(c);
    expected.insert(StringToUtf8(serial) + ".cer");
    EXPECT_EQ(DerByOpenssl(dir + "/" + StringToUtf8(serial) + ".cer"), DerBase64(Pki().Path(n)));
  }
  EXPECT_EQ(Names(dir), expected);
  // Keywords name no folder: nothing is written.
  out.aCACertificate = u"root";
  W->SaveCACertificatesToDisk(out);
  EXPECT_FALSE(IsDir("root"));
}

TEST_F(Dumps, CrlsAreReadBackByTheFolderLoader) {
  const std::string dir = MkDir("out/crl");
  W->SaveCRLsToDisk(Utf8ToString(dir));
  W->SaveCRLsToDisk(Utf8ToString(dir));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"crl1.crl", "crl2.crl"}));
  const std::string text = Slurp(dir + "/crl1.crl");
  EXPECT_EQ(text.rfind("-----BEGIN X509 CRL-----\r\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 23), std::string("-----END X509 CRL-----") + '\0');
  EXPECT_EQ(DerByOpenssl(dir + "/crl1.crl", "crl"), DerBase64(Pki().Path("root.crl")));
  // The engine with that folder as its CRL folder lists the CRL (once: the copies are one CRL).
  Set(23, dir);
  std::vector<char16_t> report(8192, 0);
  int32_t size = static_cast<int32_t>(report.size() * 2);
  ASSERT_EQ(E.ExportObject(4, nullptr, 0, 0, report.data(), size), 0);
  const std::string r = StringToUtf8(String(report.data()));
  EXPECT_EQ(r.rfind("ICN=Dirs Root\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("CRLSN=1\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("END_OF_CRL"), std::string::npos) << r;
  EXPECT_NE(r.find("CheckRes=0"), std::string::npos) << r;
}

TEST_F(Dumps, StoreContentsToTheTrace) {
  ClearTrace();
  W->SaveCertificatesFromStore(W->LocalStore(), String(), u"Local", false, Ident.aUIDLocation);
  EXPECT_EQ(Count("SaveCertificatesFromStore - Alice: -----BEGIN CERTIFICATE-----"), 1u);
  ClearTrace();
  W->SaveCertificatesFromStore(W->LocalStore(), String(), u"Local", true, Ident.aUIDLocation);
  EXPECT_EQ(Count("BEGIN CERTIFICATE"), 0u);
  EXPECT_EQ(Count("SaveCertificatesFromStore - Local, Store="), 1u);
  // No store: the header line only.
  ClearTrace();
  W->SaveCertificatesFromStore(nullptr, u"/nowhere", u"None", false, u"CN");
  EXPECT_EQ(Count("SaveCertificatesFromStore - None, Store=0"), 1u);
}

}  // namespace
}  // namespace korvel::test

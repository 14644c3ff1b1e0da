// The OID information table: look-ups by OID and ALG_ID, enumeration, registrations that
// persist for other processes.
#include <sys/wait.h>
#include <unistd.h>

#include "platform/TextCodec.h"

#include "CertTestUtil.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

// One row: the dotted OID, the expected name as UTF-8, the group id and the ALG_ID the entry
// carries.
struct OidCase {
  const char* Oid;
  const char* Name;
  DWORD Group;
  ALG_ID Alg;
};

class OidTable : public CapiCertTest, public ::testing::WithParamInterface<OidCase> {};

TEST_P(OidTable, FindsByOidAndByAlgId) {
  const OidCase& c = GetParam();
  PCCRYPT_OID_INFO byOid = C.CryptFindOIDInfo(w::CRYPT_OID_INFO_OID_KEY, const_cast<char*>(c.Oid), 0);
  ASSERT_NE(byOid, nullptr) << c.Oid;
  // cbSize must equal the size of the record type.
  EXPECT_EQ(byOid->cbSize, sizeof(CRYPT_OID_INFO));
  EXPECT_EQ(korvel::platform::Utf16ToUtf8(byOid->pwszName), c.Name);
  EXPECT_EQ(byOid->dwGroupId, c.Group);
  EXPECT_EQ(byOid->Algid, c.Alg);
  // Looking up with the row's own group returns the same pointer as group 0. So entries are table
  // rows handed out by address, not built per call.
  EXPECT_EQ(C.CryptFindOIDInfo(w::CRYPT_OID_INFO_OID_KEY, const_cast<char*>(c.Oid), c.Group), byOid);
  // Rows of group 1 probe group 2 and all other rows probe group 1, so the probe is never the
  // row's own group and must miss.
  DWORD otherGroup = c.Group == 1 ? 2 : 1;
  EXPECT_EQ(C.CryptFindOIDInfo(w::CRYPT_OID_INFO_OID_KEY, const_cast<char*>(c.Oid), otherGroup), nullptr);
  // Group 7 rows carry Algid 0, and the ECC row carries the CNG-only marker. Neither can be found
  // back by ALG_ID.
  if (c.Group != 7 && c.Alg != w::CALG_OID_INFO_CNG_ONLY) {
    ALG_ID alg = c.Alg;
    PCCRYPT_OID_INFO byAlg = C.CryptFindOIDInfo(w::CRYPT_OID_INFO_ALGID_KEY, &alg, c.Group);
    ASSERT_NE(byAlg, nullptr);
    EXPECT_EQ(byAlg->Algid, c.Alg);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OidTable,
    ::testing::Values(OidCase{"1.3.14.3.2.26", "sha1", 1, w::CALG_SHA1},
                      OidCase{"2.16.840.1.101.3.4.2.1", "sha256", 1, w::CALG_SHA_256},
                      OidCase{"1.2.840.113549.2.5", "md5", 1, w::CALG_MD5},
                      OidCase{"1.2.643.2.2.9", "GOST R 34.11-94", 1, w::CALG_GR3411},
                      OidCase{"1.2.643.7.1.1.2.2", "GOST R 34.11-2012 256", 1, w::CALG_GR3411_2012_256},
                      OidCase{"1.2.643.7.1.1.2.3", "GOST R 34.11-2012 512", 1, w::CALG_GR3411_2012_512},
                      OidCase{"1.2.840.113549.3.4", "rc4", 2, w::CALG_RC4},
                      OidCase{"1.2.643.2.2.21", "GOST 28147-89", 2, w::CALG_G28147},
                      OidCase{"1.2.840.113549.1.1.1", "RSA", 3, w::CALG_RSA_KEYX},
                      OidCase{"1.2.643.7.1.1.1.1", "GOST R 34.10-2012 256", 3, w::CALG_GR3410_12_256},
                      OidCase{"1.2.840.10045.2.1", "ECC", 3, w::CALG_OID_INFO_CNG_ONLY},
                      OidCase{"1.2.840.113549.1.1.11", "sha256RSA", 4, w::CALG_SHA_256},
                      OidCase{"1.2.643.7.1.1.3.2", "GOST R 34.11-2012/34.10-2012 256", 4, w::CALG_GR3411_2012_256},
                      OidCase{"1.3.6.1.5.5.7.3.2", "Client Authentication", 7, 0}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores in parameter names, so the dots become
      // underscores, e.g. 1.3.14.3.2.26 gives 1_3_14_3_2_26.
      std::string n = info.param.Oid;
      for (auto& ch : n)
        if (ch == '.') ch = '_';
      return n;
    });

// One ALG_ID, SHA-1, sits in two groups. Group 1 answers the hash OID. Group 4 answers the
// signature row, whose ExtraInfo is a single DWORD holding the public-key ALG_ID.
TEST_F(CapiCertTest, AlgIdLookupTakesTheFirstRowOfTheGroup) {
  ALG_ID sha1 = w::CALG_SHA1;
  PCCRYPT_OID_INFO hash = C.CryptFindOIDInfo(w::CRYPT_OID_INFO_ALGID_KEY, &sha1, 1);
  ASSERT_NE(hash, nullptr);
  EXPECT_STREQ(hash->pszOID, "1.3.14.3.2.26");
  PCCRYPT_OID_INFO sign = C.CryptFindOIDInfo(w::CRYPT_OID_INFO_ALGID_KEY, &sha1, 4);
  ASSERT_NE(sign, nullptr);
  EXPECT_STREQ(sign->pszOID, "1.2.840.113549.1.1.5");
  ASSERT_EQ(sign->ExtraInfo.cbData, 4u);
  EXPECT_EQ(*reinterpret_cast<const DWORD*>(sign->ExtraInfo.pbData), w::CALG_RSA_SIGN);
  // An ALG_ID no row carries, searched in every group (0), and an unknown OID both give null.
  ALG_ID none = 0x1234;
  EXPECT_EQ(C.CryptFindOIDInfo(w::CRYPT_OID_INFO_ALGID_KEY, &none, 0), nullptr);
  EXPECT_EQ(C.CryptFindOIDInfo(w::CRYPT_OID_INFO_OID_KEY, const_cast<char*>("1.2.3.4.5.6"), 0), nullptr);
}

// Accumulates the OIDs the callback sees. StopAfter 0 means collect everything.
struct Collected {
  std::vector<std::string> Oids;
  size_t StopAfter = 0;
};

BOOL Collect(PCCRYPT_OID_INFO info, void* arg) {
  auto* c = static_cast<Collected*>(arg);
  c->Oids.push_back(info->pszOID);
  // Returning FALSE stops the walk. With StopAfter 2 the callback returns TRUE after the first OID
  // and FALSE after the second, so exactly two are kept and CryptEnumOIDInfo itself returns FALSE.
  return c->StopAfter == 0 || c->Oids.size() < c->StopAfter;
}

TEST_F(CapiCertTest, EnumerationByGroupAndStop) {
  Collected hashes;
  ASSERT_TRUE(C.CryptEnumOIDInfo(1, 0, &hashes, Collect));
  // Group 1 has nine rows, more than the six hash rows the parameter table checks.
  EXPECT_EQ(hashes.Oids.size(), 9u);
  Collected all;
  ASSERT_TRUE(C.CryptEnumOIDInfo(0, 0, &all, Collect));
  EXPECT_GT(all.Oids.size(), hashes.Oids.size());
  Collected stop;
  stop.StopAfter = 2;
  EXPECT_FALSE(C.CryptEnumOIDInfo(0, 0, &stop, Collect));
  EXPECT_EQ(stop.Oids.size(), 2u);
}

TEST_F(CapiCertTest, RegisteredUsagesPersistForOtherProcesses) {
  std::u16string name = u"Korvel bank usage";
  CRYPT_OID_INFO info{};
  info.cbSize = sizeof info;
  info.pszOID = "1.2.643.3.131.1.1";
  info.pwszName = name.c_str();
  info.dwGroupId = 7;
  // On failure the message shows the last error in hex.
  ASSERT_TRUE(C.CryptRegisterOIDInfo(&info, 0)) << std::hex << C.GetLastError();
  // Registering the same OID again with a new name replaces the record. The file keeps one line,
  // laid out as group, tab, OID, tab, name.
  name = u"Korvel bank usage, renamed";
  info.pwszName = name.c_str();
  ASSERT_TRUE(C.CryptRegisterOIDInfo(&info, 0));
  EXPECT_EQ(ReadFile(Home / "oidinfo.conf"), "7\t1.2.643.3.131.1.1\tKorvel bank usage, renamed\n");
  PCCRYPT_OID_INFO found = C.CryptFindOIDInfo(w::CRYPT_OID_INFO_OID_KEY, const_cast<char*>(info.pszOID), 7);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(korvel::platform::Utf16ToUtf8(found->pwszName), "Korvel bank usage, renamed");
  // A forked child repeats the look-up and exits 0 only if the renamed text comes back. The parent
  // checks that exit status.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PCCRYPT_OID_INFO f = Api().CryptFindOIDInfo(w::CRYPT_OID_INFO_OID_KEY, const_cast<char*>("1.2.643.3.131.1.1"), 7);
    _exit(f && std::u16string(f->pwszName) == u"Korvel bank usage, renamed" ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Only enhanced key usages, only the record size of ours.
  info.dwGroupId = 1;
  EXPECT_FALSE(C.CryptRegisterOIDInfo(&info, 0));
  EXPECT_EQ(C.GetLastError(), w::E_INVALIDARG);
  // The group is set back to 7, so the second refusal comes from cbSize alone (28 instead of
  // sizeof(CRYPT_OID_INFO)).
  info.dwGroupId = 7;
  info.cbSize = 28;
  EXPECT_FALSE(C.CryptRegisterOIDInfo(&info, 0));
  EXPECT_EQ(C.GetLastError(), w::E_INVALIDARG);
}

}  // namespace
}  // namespace korvel::test

// Keys kept in a folder over the CryptoAPI library: the two key files written under a
// password (and in clear without one), their import for signing through the engine with a
// "DISK:" location (verified by openssl), the answers of a failed import, the search on
// removable drives through an injected mount table, the password change with its file
// swap, and a golden key pair whose bytes are rebuilt here with RC4, MD5 and SHA-256.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/wrapper/DiskKeys.h"
#include "engine/runtime/CapiFinal.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "PasswordScript.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;


const std::u16string kPassword = u"Зв3зда-42";
const std::u16string kNewPassword = u"Н0вый пароль";
const std::u16string kWrongPassword = u"не тот";
const int32_t kExists = static_cast<int32_t>(w::NTE_EXISTS);

std::string U8(const std::u16string& s) { return StringToUtf8(s); }

// ---- files ----

std::set<std::string> Listing(const std::string& Dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(Dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

unsigned Mode(const std::string& Path) {
  struct stat st {};
  return stat(Path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

bool Exists(const std::string& Path) {
  struct stat st {};
  return lstat(Path.c_str(), &st) == 0;
}

// ---- an independent form of the file format ----

Bytes Rc4(const Bytes& Key, const Bytes& Data) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + Key[static_cast<size_t>(i) % Key.size()]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  Bytes out(Data.size());
  for (size_t n = 0, i = 0, j = 0; n < Data.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = Data[n] ^ s[(s[i] + s[j]) & 0xFF];
  }
  return out;
}

Bytes Digest(const char* Name, const Bytes& Data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(Data.data(), Data.size(), md, &len, EVP_get_digestbyname(Name), nullptr);
  return Bytes(md, md + len);
}

Bytes Header(uint8_t Type, uint32_t Alg) {
  return {Type, 2, 0, 0, static_cast<uint8_t>(Alg), static_cast<uint8_t>(Alg >> 8), static_cast<uint8_t>(Alg >> 16),
          static_cast<uint8_t>(Alg >> 24)};
}

// "<Id>.key": the key blob's header, then its body under RC4 with the export key.
Bytes ExpectedKeyFile(const Bytes& ClearBlob, const Bytes& ExportKey) {
  Bytes out(ClearBlob.begin(), ClearBlob.begin() + 8);
  const Bytes body = Rc4(ExportKey, Bytes(ClearBlob.begin() + 8, ClearBlob.end()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// "<Id>.mk": the header of an RC4 key, then under RC4 with the MD5 of the password's UTF-8
// bytes: the key length, the key and the first 8 bytes of the key's SHA-256.
Bytes ExpectedMasterFile(const std::u16string& Password, const Bytes& ExportKey) {
  const std::string pw = U8(Password);
  const Bytes passwordKey = Digest("MD5", Bytes(pw.begin(), pw.end()));
  Bytes body = {static_cast<uint8_t>(ExportKey.size()), 0, 0, 0};
  body.insert(body.end(), ExportKey.begin(), ExportKey.end());
  const Bytes check = Digest("SHA256", ExportKey);
  body.insert(body.end(), check.begin(), check.begin() + 8);
  Bytes out = Header(0x0B, 0x6801);
  const Bytes enc = Rc4(passwordKey, body);
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}

// ---- the fixture ----

class DiskKeys : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    ResetScript();
    SetInternalPasswordCallback(nullptr, &AnswerPassword);
    Dir = Keys.Path() + "/keys/";
  }
  void TearDown() override {
    EXPECT_EQ(AnswersLeft(), 0u) << "password answers left unasked";
    // No password, in any of its forms, ever reaches the trace.
    for (const std::string& line : Trace())
      for (const std::u16string& pw : {kPassword, kNewPassword, kWrongPassword})
        EXPECT_EQ(line.find(U8(pw)), std::string::npos) << line;
    SetDiskKeyFaultHook(nullptr);
    SetDiskMountSources("", "");
    KeysTest::TearDown();
  }

  std::string Id(PCCERT_CONTEXT Cert) {
    const CRYPT_BIT_BLOB& k = Cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    AnsiString id;
    EXPECT_EQ(Wrapper().GetPkeyThmbPrint(k.pbData, k.cbData, id), 0);
    return id;
  }
  String DiskContainer(const std::string& Folder, const char16_t* Iterator = u"") {
    String name;
    MakeContainerName(Utf8ToString(Folder), Iterator, name, true);
    return name;
  }
  static HCRYPTPROV Open(const String& Name, DWORD Flags = 0) {
    HCRYPTPROV h = 0;
    if (!FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(Name.c_str()), nullptr, 1, Flags)) return 0;
    return h;
  }
  // The key of a new container exported into Folder with the password (two answers: the
  // password and its confirmation; one for an empty password); the container is deleted,
  // so the folder holds the only copy.
  PCCERT_CONTEXT MakeDiskKey(const std::string& Container, const std::string& CN, const std::string& Serial,
                             const std::u16string& Password, const std::string& Folder, int32_t Expect = 0) {
    PCCERT_CONTEXT cert = MakeKeyCert(Container, "/CN=" + CN + "/O=Korvel", Serial);
    if (!cert) return nullptr;
    EXPECT_EQ(ExportContainerKey(Container, CN, Id(cert), Password, Folder), Expect);
    const String name = Utf8ToString(Container);
    HCRYPTPROV none = 0;
    EXPECT_TRUE(FCryptAcquireContextW(&none, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, 1,
                                      w::CRYPT_DELETEKEYSET));
    return cert;
  }
  int32_t ExportContainerKey(const std::string& Container, const std::string& CN, const std::string& KeyId,
                             const std::u16string& Password, const std::string& Folder) {
    const HCRYPTPROV h = Open(Utf8ToString(Container));
    EXPECT_NE(h, 0u);
    HCRYPTKEY key = 0;
    EXPECT_TRUE(FCryptGetUserKey(h, 1, &key));
    if (Password.empty())
      Say({Password});
    else
      Say({Password, Password});
    const int32_t r = Wrapper().ExportKeysInDir(h, key, true, false, Utf8ToString(CN), Utf8ToString(KeyId),
                                                Utf8ToString(Folder));
    FCryptDestroyKey(key);
    FCryptReleaseContext(h, 0);
    return r;
  }
  // Opens the disk key of the certificate as signing does.
  int32_t Load(PCCERT_CONTEXT Cert, const std::string& Folder, HCRYPTPROV& h, String& Container,
               bool bForPasswordChange = false) {
    uint32_t spec = 0;
    h = 0;
    const int32_t r =
        Wrapper().CheckAndAcquireContextDisk(Cert, Utf8ToString(Folder), bForPasswordChange, spec, h, Container);
    if (r == 0) {
      EXPECT_EQ(spec, 1u);
    }
    return r;
  }
  // 0 when the key opens with this one answer; the context is released.
  int32_t LoadWith(PCCERT_CONTEXT Cert, const Answer& A) {
    if (A) Say({A});
    HCRYPTPROV h = 0;
    String name;
    const int32_t r = Load(Cert, Dir, h, name);
    if (h) FCryptReleaseContext(h, 0);
    return r;
  }
  Bytes File(const std::string& Path) { return ReadBytes(Path); }

  TTempDir Keys;
  std::string Dir;
};

// ---- writing ----

TEST_F(DiskKeys, PasswordExportWritesKeyAndMasterFilesForTheOwnerOnly) {
  PCCERT_CONTEXT cert = MakeDiskKey("Gen", "Signer", "101", kPassword, Dir);
  ASSERT_TRUE(cert);
  const std::string id = Id(cert);
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  EXPECT_EQ(Listing(Dir), (std::set<std::string>{id + ".key", id + ".mk"}));
  EXPECT_EQ(Mode(Dir + id + ".key"), 0600u);
  EXPECT_EQ(Mode(Dir + id + ".mk"), 0600u);
  const std::vector<std::string> prompts = TakePrompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0], "Задайте пароль для новых ключей Signer (оставьте пустым, если пароль не нужен)\r\n" + Dir);
  EXPECT_EQ(prompts[1], "Подтвердите ввод пароля для новых ключей Signer\r\n" + Dir);
  // A private-key blob of an exchange key, and an RC4 key wrapped in 4 + 16 + 8 bytes.
  const Bytes key = File(Dir + id + ".key"), mk = File(Dir + id + ".mk");
  ASSERT_GT(key.size(), 8u);
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 8), Header(7, 0xA400));
  EXPECT_EQ(mk.size(), 36u);
  EXPECT_EQ(Bytes(mk.begin(), mk.begin() + 8), Header(0x0B, 0x6801));
  // The body is no clear key: its RSA magic is not there.
  EXPECT_NE(std::string(key.begin() + 8, key.begin() + 12), "RSA2");
  EXPECT_EQ(LoadWith(cert, kPassword), 0);
}

TEST_F(DiskKeys, EmptyPasswordWritesTheKeyInClearWithoutMasterFile) {
  PCCERT_CONTEXT cert = MakeKeyCert("Clear", "/CN=Clear/O=Korvel", "102");
  ASSERT_TRUE(cert);
  const HCRYPTPROV h = Open(u"Clear");
  HCRYPTKEY key = 0;
  ASSERT_TRUE(FCryptGetUserKey(h, 1, &key));
  DWORD len = 0;
  ASSERT_TRUE(FCryptExportKey(key, 0, w::PRIVATEKEYBLOB, 0, nullptr, &len));
  Bytes clear(len);
  ASSERT_TRUE(FCryptExportKey(key, 0, w::PRIVATEKEYBLOB, 0, clear.data(), &len));
  FCryptDestroyKey(key);
  FCryptReleaseContext(h, 0);
  ASSERT_EQ(ExportContainerKey("Clear", "Clear", Id(cert), u"", Dir), 0);
  // One request: an empty new password needs no confirmation.
  EXPECT_EQ(TakePrompts().size(), 1u);
  const std::string id = Id(cert);
  EXPECT_EQ(Listing(Dir), std::set<std::string>{id + ".key"});
  EXPECT_EQ(Mode(Dir + id + ".key"), 0600u);
  EXPECT_EQ(File(Dir + id + ".key"), clear);
  // Read back without any password request.
  EXPECT_EQ(LoadWith(cert, std::nullopt), 0);
  EXPECT_TRUE(TakePrompts().empty());
}

TEST_F(DiskKeys, SecondExportAnswersExistsAndLeavesTheFirstFiles) {
  PCCERT_CONTEXT cert = MakeKeyCert("Twice", "/CN=Twice/O=Korvel", "103");
  ASSERT_TRUE(cert);
  const std::string id = Id(cert);
  ASSERT_EQ(ExportContainerKey("Twice", "Twice", id, kPassword, Dir), 0);
  const Bytes key = File(Dir + id + ".key"), mk = File(Dir + id + ".mk");
  EXPECT_EQ(ExportContainerKey("Twice", "Twice", id, kNewPassword, Dir), kExists);
  EXPECT_EQ(File(Dir + id + ".key"), key);
  EXPECT_EQ(File(Dir + id + ".mk"), mk);
  EXPECT_EQ(Listing(Dir), (std::set<std::string>{id + ".key", id + ".mk"}));
  // Without a password too, nothing is replaced.
  EXPECT_EQ(ExportContainerKey("Twice", "Twice", id, u"", Dir), kExists);
  EXPECT_EQ(File(Dir + id + ".key"), key);
}

TEST_F(DiskKeys, RefusedPasswordRequestWritesNothing) {
  PCCERT_CONTEXT cert = MakeKeyCert("Refused", "/CN=Refused/O=Korvel", "104");
  ASSERT_TRUE(cert);
  const HCRYPTPROV h = Open(u"Refused");
  HCRYPTKEY key = 0;
  ASSERT_TRUE(FCryptGetUserKey(h, 1, &key));
  Say({std::nullopt});
  EXPECT_EQ(Wrapper().ExportKeysInDir(h, key, true, false, u"Refused", Utf8ToString(Id(cert)), Utf8ToString(Dir)), 92);
  FCryptDestroyKey(key);
  FCryptReleaseContext(h, 0);
  EXPECT_TRUE(Listing(Dir).empty());
}

TEST_F(DiskKeys, FailedMasterFileWriteLeavesNoKeyFile) {
  PCCERT_CONTEXT cert = MakeKeyCert("Blocked", "/CN=Blocked/O=Korvel", "105");
  ASSERT_TRUE(cert);
  const std::string id = Id(cert);
  // A folder where the ".mk" file belongs: it cannot be written.
  ASSERT_EQ(Shell("mkdir -p '" + Dir + id + ".mk'"), 0);
  EXPECT_EQ(ExportContainerKey("Blocked", "Blocked", id, kPassword, Dir), 89);
  EXPECT_EQ(Listing(Dir), std::set<std::string>{id + ".mk"});
  EXPECT_FALSE(Exists(Dir + id + ".key"));
}

TEST_F(DiskKeys, KeyIdMustBeOnePlainName) {
  PCCERT_CONTEXT cert = MakeKeyCert("Named", "/CN=Named/O=Korvel", "106");
  ASSERT_TRUE(cert);
  for (const char* bad : {"../escape", "a/b", "", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ExportContainerKey("Named", "Named", bad, u"", Dir), 89);
  }
  EXPECT_TRUE(Listing(Keys.Path()).count("escape.key") == 0);
  EXPECT_TRUE(Listing(Dir).empty());
}

// ---- reading ----

TEST_F(DiskKeys, ImportAnswersByCase) {
  PCCERT_CONTEXT cert = MakeDiskKey("Reader", "Reader", "110", kPassword, Dir);
  PCCERT_CONTEXT other = MakeDiskKey("Other", "Other", "111", kPassword, Keys.Path() + "/other/");
  ASSERT_TRUE(cert && other);
  const std::string id = Id(cert), otherId = Id(other);
  const Bytes key = File(Dir + id + ".key"), mk = File(Dir + id + ".mk");
  enum TSetup { Good, Truncated, Foreign, KeyIsFolder, Missing };
  struct TCase {
    const char* What;
    TSetup Setup;
    Answer Password;
    int32_t Expect;
  } cases[] = {
      {"right password", Good, kPassword, 0},
      {"wrong password", Good, kWrongPassword, 99},
      {"empty password for a master file", Good, u"", 99},
      {"request refused", Good, std::nullopt, 92},
      {"key file cut short", Truncated, kPassword, 100},
      {"another certificate's key under this name", Foreign, kPassword, 87},
      {"key file unreadable", KeyIsFolder, std::nullopt, 90},
      {"no key file", Missing, std::nullopt, 91},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Shell("rm -rf '" + Dir + id + ".key' '" + Dir + id + ".mk'");
    switch (c.Setup) {
      case Good: Keys.Write("keys/" + id + ".key", std::string(key.begin(), key.end())); break;
      case Truncated: Keys.Write("keys/" + id + ".key", std::string(key.begin(), key.begin() + 40)); break;
      case Foreign: {
        const Bytes k = File(Keys.Path() + "/other/" + otherId + ".key");
        const Bytes m = File(Keys.Path() + "/other/" + otherId + ".mk");
        Keys.Write("keys/" + id + ".key", std::string(k.begin(), k.end()));
        Keys.Write("keys/" + id + ".mk", std::string(m.begin(), m.end()));
        break;
      }
      case KeyIsFolder: Shell("mkdir -p '" + Dir + id + ".key'"); break;
      case Missing: break;
    }
    if (c.Setup == Good || c.Setup == Truncated) Keys.Write("keys/" + id + ".mk", std::string(mk.begin(), mk.end()));
    if (c.Setup != KeyIsFolder && c.Setup != Missing) Say({c.Password});
    HCRYPTPROV h = 0;
    String name;
    EXPECT_EQ(Load(cert, Dir, h, name), c.Expect);
    if (c.Expect == 0) {
      EXPECT_NE(h, 0u);
      EXPECT_EQ(name, DiskContainer(Dir));
      FCryptReleaseContext(h, 0);
    } else {
      EXPECT_EQ(h, 0u);
    }
    // Nothing holds the folder's container name afterwards: a new try can take it.
    const HCRYPTPROV again = Open(DiskContainer(Dir), w::CRYPT_VERIFYCONTEXT | w::CRYPT_NEWKEYSET);
    EXPECT_NE(again, 0u);
    if (again) FCryptReleaseContext(again, 0);
  }
}

TEST_F(DiskKeys, TakenContainerNameGivesTheNextIterator) {
  PCCERT_CONTEXT cert = MakeDiskKey("Busy", "Busy", "112", u"", Dir);
  ASSERT_TRUE(cert);
  const HCRYPTPROV first = Open(DiskContainer(Dir), w::CRYPT_VERIFYCONTEXT | w::CRYPT_NEWKEYSET);
  const HCRYPTPROV second = Open(DiskContainer(Dir, u"1"), w::CRYPT_VERIFYCONTEXT | w::CRYPT_NEWKEYSET);
  ASSERT_TRUE(first && second);
  HCRYPTPROV h = 0;
  String name;
  EXPECT_EQ(Load(cert, Dir, h, name), 0);
  EXPECT_EQ(name, DiskContainer(Dir, u"2"));
  FCryptReleaseContext(h, 0);
  FCryptReleaseContext(first, 0);
  FCryptReleaseContext(second, 0);
}

TEST_F(DiskKeys, ImportedKeyLivesInMemoryOnly) {
  PCCERT_CONTEXT cert = MakeDiskKey("Mem", "Mem", "113", kPassword, Dir);
  ASSERT_TRUE(cert);
  std::string before, after;
  ASSERT_EQ(Shell("find '" + Home.Path() + "' | sort", &before), 0);
  Say({kPassword});
  HCRYPTPROV h = 0;
  String name;
  ASSERT_EQ(Load(cert, Dir, h, name), 0);
  // The library's folders gained nothing while the key is open, and no container of that
  // name stays once the context is released.
  ASSERT_EQ(Shell("find '" + Home.Path() + "' | sort", &after), 0);
  EXPECT_EQ(after, before);
  FCryptReleaseContext(h, 0);
  EXPECT_EQ(Open(name), 0u);
}

// ---- removable drives ----

class RemovableMounts : public DiskKeys {
 protected:
  // A system with a fixed disk (sda, mounted at "/" and "/home"), a removable stick (sdb1)
  // and an optical drive (sr0, removable, no partitions); Extra adds mountinfo lines.
  void Install(const std::string& Extra = "", bool WithTmp = true) {
    Sys.Write("block/sda/removable", "0\n");
    Sys.Write("block/sda/dev", "8:0\n");
    Sys.Write("block/sda/sda1/dev", "8:1\n");
    Sys.Write("block/sda/sda1/partition", "1\n");
    Sys.Write("block/sdb/removable", "1\n");
    Sys.Write("block/sdb/dev", "8:16\n");
    Sys.Write("block/sdb/sdb1/dev", "8:17\n");
    Sys.Write("block/sdb/sdb1/partition", "1\n");
    Sys.Write("block/sr0/removable", "1\n");
    Sys.Write("block/sr0/dev", "11:0\n");
    Sys.Write("block/loop0/removable", "0\n");
    Sys.Write("block/loop0/dev", "7:0\n");
    const std::string info =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 8:1 /home /home rw,relatime shared:2 - ext4 /dev/sda1 rw\n"
        "30 22 8:17 / /media/user/MY\\040STICK rw,nosuid shared:9 - vfat /dev/sdb1 rw\n"
        "31 22 11:0 / /media/cd ro shared:10 - iso9660 /dev/sr0 ro\n"
        "33 22 7:0 / /snap/core rw shared:4 - squashfs /dev/loop0 ro\n" +
        std::string(WithTmp ? "32 22 0:45 / /tmp rw shared:3 - tmpfs tmpfs rw\n" : "") + Extra;
    SetDiskMountSources(Sys.Write("mountinfo", info), Sys.Path());
  }
  TTempDir Sys;
};

TEST_F(RemovableMounts, CandidateFoldersFollowThePathBelowTheOwnMount) {
  Install();
  struct TCase {
    const char* Folder;
    std::vector<std::string> Expect;
  } cases[] = {
      {"/home/user/keys/", {"/media/user/MY STICK/user/keys/", "/media/cd/user/keys/"}},
      {"/opt/keys", {"/media/user/MY STICK/opt/keys/", "/media/cd/opt/keys/"}},
      {"/media/user/MY STICK/keys/", {"/media/cd/keys/"}},
      {"/tmp/k/", {"/media/user/MY STICK/k/", "/media/cd/k/"}},
      {"keys/", {}},
      {"", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Folder);
    std::vector<std::string> got;
    for (const String& f : RemovableKeyFolders(Utf8ToString(c.Folder))) got.push_back(StringToUtf8(f));
    EXPECT_EQ(got, c.Expect);
  }
  const std::vector<TDiskMount> mounts = ReadDiskMounts(Sys / "mountinfo", Sys.Path());
  ASSERT_EQ(mounts.size(), 6u);
  EXPECT_EQ(StringToUtf8(mounts[2].MountPoint), "/media/user/MY STICK");
  EXPECT_TRUE(mounts[2].Removable);
  EXPECT_TRUE(mounts[3].Removable);
  EXPECT_FALSE(mounts[0].Removable);
  EXPECT_FALSE(mounts[4].Removable);
  EXPECT_FALSE(mounts[5].Removable);
}

TEST_F(RemovableMounts, KeyOnAStickUnderTheSamePathIsFound) {
  // The test's folder lies under "/" of the injected table; the stick is mounted in it.
  const std::string stick = Keys.Path() + "/stick";
  Install("40 22 8:17 / " + stick + " rw shared:11 - vfat /dev/sdb1 rw\n", false);
  const std::string diskDir = Keys.Path() + "/home/keys/";
  const std::string onStick = stick + diskDir;
  PCCERT_CONTEXT cert = MakeDiskKey("Stick", "Stick", "120", kPassword, onStick);
  ASSERT_TRUE(cert);
  TakePrompts();
  Say({kPassword});
  HCRYPTPROV h = 0;
  String name;
  EXPECT_EQ(Load(cert, diskDir, h, name), 0);
  FCryptReleaseContext(h, 0);
  // The prompt names the configured folder.
  const std::vector<std::string> prompts = TakePrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], "Введите пароль для ключей Stick\r\n" + diskDir);
  // Without the stick in the table the key is not found.
  Install("", false);
  EXPECT_EQ(Load(cert, diskDir, h, name), 91);
}

TEST_F(RemovableMounts, KeyInTheConfiguredFolderStopsTheSearch) {
  const std::string stick = Keys.Path() + "/stick";
  Install("40 22 8:17 / " + stick + " rw shared:11 - vfat /dev/sdb1 rw\n", false);
  PCCERT_CONTEXT cert = MakeDiskKey("Here", "Here", "121", u"", Dir);
  ASSERT_TRUE(cert);
  // A broken key under the same path on the stick would answer 100 if it were read.
  Keys.Write("stick" + Dir + Id(cert) + ".key", "broken");
  ClearTrace();
  HCRYPTPROV h = 0;
  String name;
  EXPECT_EQ(Load(cert, Dir, h, name), 0);
  FCryptReleaseContext(h, 0);
  EXPECT_EQ(Count("CheckOneKey " + stick), 0u);
  // A broken key in the folder itself: the stick's copy is not better, the answer stays
  // the folder's (100), and the stick was tried.
  Shell("rm -f '" + Dir + Id(cert) + ".key'");
  Keys.Write("keys/" + Id(cert) + ".key", "broken");
  EXPECT_EQ(Load(cert, Dir, h, name), 100);
  EXPECT_EQ(Count("CheckOneKey " + stick + Dir + Id(cert) + ".key (Result=100)"), 1u);
}

// ---- the password change ----

class PasswordChange : public DiskKeys {
 protected:
  void SetUp() override {
    DiskKeys::SetUp();
    Cert = MakeDiskKey("Change", "Changer", "130", kPassword, Dir);
    ASSERT_TRUE(Cert);
    KeyId = Id(Cert);
    CertFile = Home.Write("self.der", std::string(reinterpret_cast<const char*>(Cert->pbCertEncoded),
                                                  Cert->cbCertEncoded));
    OldKey = File(Dir + KeyId + ".key");
    OldMk = File(Dir + KeyId + ".mk");
    TakePrompts();
  }
  TPubKeyIdentifiers Ident(const std::string& Location) {
    TPubKeyIdentifiers p;
    p.aUIDLocation = u"2.5.4.3";
    p.aContainerNameLocation = Utf8ToString(Location);
    p.aCurrentUserCertificate = Utf8ToString(CertFile);
    return p;
  }
  int32_t Change() { return Wrapper().SetKeyNewPassword(Ident("DISK:" + Dir), 60, 5); }
  std::vector<std::string> Folders() {
    std::vector<std::string> f;
    for (const std::string& n : Listing(Dir))
      if (n.find('.') == std::string::npos) f.push_back(n);
    return f;
  }

  PCCERT_CONTEXT Cert = nullptr;
  std::string KeyId, CertFile;
  Bytes OldKey, OldMk;
};

TEST_F(PasswordChange, NewPasswordOpensTheKeyAndTheOldOneNoLonger) {
  Say({kPassword, kNewPassword, kNewPassword});
  ASSERT_EQ(Change(), 0);
  const std::vector<std::string> prompts = TakePrompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0], "Введите старый пароль для ключей Changer\r\n" + Dir);
  // The new password is asked for the folder the new files go to first.
  EXPECT_EQ(prompts[1],
            "Задайте новый пароль для ключей Changer (оставьте пустым, если пароль не нужен)\r\n" + Dir + "new/");
  EXPECT_EQ(prompts[2], "Подтвердите ввод нового пароля для ключей Changer\r\n" + Dir + "new/");
  // Only the two files, for the owner only; the folders of the change are gone.
  EXPECT_EQ(Listing(Dir), (std::set<std::string>{KeyId + ".key", KeyId + ".mk"}));
  EXPECT_EQ(Mode(Dir + KeyId + ".key"), 0600u);
  EXPECT_EQ(Mode(Dir + KeyId + ".mk"), 0600u);
  EXPECT_NE(File(Dir + KeyId + ".mk"), OldMk);
  EXPECT_EQ(LoadWith(Cert, kNewPassword), 0);
  EXPECT_EQ(LoadWith(Cert, kPassword), 99);
}

TEST_F(PasswordChange, EmptyNewPasswordLeavesTheKeyInClear) {
  Say({kPassword, u""});
  ASSERT_EQ(Change(), 0);
  EXPECT_EQ(Listing(Dir), std::set<std::string>{KeyId + ".key"});
  EXPECT_EQ(LoadWith(Cert, std::nullopt), 0);
}

TEST_F(PasswordChange, WrongOldPasswordChangesNothing) {
  Say({kWrongPassword});
  EXPECT_EQ(Change(), 99);
  EXPECT_EQ(File(Dir + KeyId + ".key"), OldKey);
  EXPECT_EQ(File(Dir + KeyId + ".mk"), OldMk);
  EXPECT_TRUE(Folders().empty());
}

TEST_F(PasswordChange, OtherLocationsAnswer98AndNoOwnCertificate24) {
  EXPECT_EQ(Wrapper().SetKeyNewPassword(Ident("FIXED_NAME:Box"), 60, 5), 98);
  EXPECT_EQ(Wrapper().SetKeyNewPassword(Ident("2.5.4.3"), 60, 5), 98);
  TPubKeyIdentifiers none = Ident("DISK:" + Dir);
  none.aCurrentUserCertificate.clear();
  EXPECT_EQ(Wrapper().SetKeyNewPassword(none, 60, 5), 24);
  EXPECT_EQ(File(Dir + KeyId + ".key"), OldKey);
}

bool FailMasterSwap(const String& Step) { return Step == u"swap .mk"; }
bool FailSwapAndRestore(const String& Step) { return Step == u"swap .mk" || Step == u"restore .key"; }

TEST_F(PasswordChange, FailedSwapRestoresTheOldFiles) {
  SetDiskKeyFaultHook(&FailMasterSwap);
  Say({kPassword, kNewPassword, kNewPassword});
  EXPECT_EQ(Change(), 6);
  SetDiskKeyFaultHook(nullptr);
  EXPECT_EQ(File(Dir + KeyId + ".key"), OldKey);
  EXPECT_EQ(File(Dir + KeyId + ".mk"), OldMk);
  EXPECT_EQ(Listing(Dir), (std::set<std::string>{KeyId + ".key", KeyId + ".mk"}));
  EXPECT_EQ(LoadWith(Cert, kPassword), 0);
}

TEST_F(PasswordChange, FailedRestoreKeepsTheBackupAndNamesIt) {
  SetDiskKeyFaultHook(&FailSwapAndRestore);
  Say({kPassword, kNewPassword, kNewPassword});
  EXPECT_EQ(Change(), 6);
  SetDiskKeyFaultHook(nullptr);
  const std::vector<std::string> folders = Folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].rfind("bak-", 0), 0u) << folders[0];
  // The key file had been replaced when the swap stopped: the old one is in the backup;
  // the master file had not been touched yet.
  const std::string bak = Dir + folders[0] + "/";
  EXPECT_EQ(File(bak + KeyId + ".key"), OldKey);
  EXPECT_NE(File(Dir + KeyId + ".key"), OldKey);
  EXPECT_EQ(File(Dir + KeyId + ".mk"), OldMk);
  EXPECT_EQ(Count("they are kept in " + bak), 1u);
  // A second attempt takes a backup folder of its own and leaves the first one alone.
  Shell("cp '" + bak + KeyId + ".key' '" + Dir + "'");
  SetDiskKeyFaultHook(&FailMasterSwap);
  Say({kPassword, kNewPassword, kNewPassword});
  EXPECT_EQ(Change(), 6);
  SetDiskKeyFaultHook(nullptr);
  EXPECT_EQ(Folders(), folders);
  EXPECT_EQ(File(bak + KeyId + ".key"), OldKey);
  EXPECT_EQ(LoadWith(Cert, kPassword), 0);
}

// ---- through the engine ----

class DiskEngine : public DiskKeys {
 protected:
  void SetUp() override {
    DiskKeys::SetUp();
    CapiPoolStart();
    Cert = MakeDiskKey("Engine", "Signer", "140", kPassword, Dir);
    ASSERT_TRUE(Cert);
    TakePrompts();
    const std::string der = Home.Write("self.der", std::string(reinterpret_cast<const char*>(Cert->pbCertEncoded),
                                                               Cert->cbCertEncoded));
    Set(2, der);
    Set(5, "SHA1");
    Set(21, "2.5.4.3");
    Set(22, "DISK:" + Dir);
    Set(35, "No");
    E.SetPasswordRequestEx(&AnswerPassword);
  }
  void TearDown() override {
    CapiFinalization();
    DiskKeys::TearDown();
  }
  void Set(int i, const std::string& v) { ASSERT_EQ(E.SetCryptoParamValue(i + 1, Utf8ToString(v).c_str()), 0); }
  int32_t Sign(const std::string& Data, std::vector<uint8_t>& Sig) {
    Sig.assign(8192, 0);
    int32_t size = 0;
    const int32_t r = E.SignData(Data.data(), static_cast<int32_t>(Data.size()), Sig.data(), size, u"Signer");
    Sig.resize(r == 0 ? static_cast<size_t>(size) : 0);
    return r;
  }
  int32_t ChangePassword() {
    int32_t size = 0;
    return E.ExportObject(49, nullptr, 0, 0, nullptr, size);
  }

  TCryptoAPI20Engine E;
  PCCERT_CONTEXT Cert = nullptr;
};

TEST_F(DiskEngine, SignsWithTheKeyFromTheFolderAndDropsItOnRelease) {
  const std::string data = "Payment order 7: 150.00 RUB";
  std::vector<uint8_t> sig;
  Say({kPassword});
  ASSERT_EQ(Sign(data, sig), 0);
  EXPECT_EQ(VerifyWithOpenssl(sig, data), 0);
  const std::vector<std::string> prompts = TakePrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], "Введите пароль для ключей Signer\r\n" + Dir);
  // The key stays cached in memory: a second signature asks nothing.
  ASSERT_EQ(Sign(data, sig), 0);
  EXPECT_EQ(VerifyWithOpenssl(sig, data), 0);
  // Released, no container holds it any more.
  E.ResetAllKeys();
  EXPECT_EQ(Open(DiskContainer(Dir)), 0u);
  // A wrong password answers 99 and leaves no container behind.
  Say({kWrongPassword});
  EXPECT_EQ(Sign(data, sig), 99);
  EXPECT_EQ(Open(DiskContainer(Dir)), 0u);
}

// The own certificate handed over by the client (Import 13, no certificate file): a new
// one with the same UID and another folder key drops the cached folder key, so the next
// signature asks for the new key's password and is made with it.
TEST_F(DiskEngine, AnotherOwnCertificateDropsTheCachedKey) {
  Set(2, "");
  auto handOver = [&](PCCERT_CONTEXT c) {
    return E.Import(13, 0, c->pbCertEncoded, static_cast<int32_t>(c->cbCertEncoded));
  };
  ASSERT_EQ(handOver(Cert), 0);
  const std::string data = "Payment order 8: 10.00 RUB";
  std::vector<uint8_t> sig;
  Say({kPassword});
  ASSERT_EQ(Sign(data, sig), 0);
  EXPECT_EQ(TakePrompts().size(), 1u);
  PCCERT_CONTEXT next = MakeDiskKey("Engine2", "Signer", "141", kNewPassword, Dir);
  ASSERT_TRUE(next);
  TakePrompts();
  ASSERT_EQ(handOver(next), 0);
  Say({kNewPassword});
  ASSERT_EQ(Sign(data, sig), 0);
  EXPECT_EQ(TakePrompts().size(), 1u);
  EXPECT_EQ(VerifyWithOpenssl(sig, data), 0);
  // The signer is the new certificate (serial 141 = 0x8D).
  std::string serial;
  EXPECT_EQ(Shell("openssl cms -verify -binary -inform DER -in '" + (Home / "v.p7s") + "' -content '" +
                      (Home / "v.dat") + "' -CAfile '" + TestCAPem() + "' -signer '" + (Home / "signer.pem") +
                      "' -out /dev/null 2>/dev/null && openssl x509 -in '" + (Home / "signer.pem") +
                      "' -noout -serial",
                  &serial),
            0);
  EXPECT_EQ(serial, "serial=8D\n");
}

TEST_F(DiskEngine, PasswordChangeThroughExportObject49) {
  Say({kPassword, kNewPassword, kNewPassword});
  ASSERT_EQ(ChangePassword(), 0);
  TakePrompts();
  E.ResetAllKeys();
  const std::string data = "after the change";
  std::vector<uint8_t> sig;
  Say({kPassword});
  EXPECT_EQ(Sign(data, sig), 99);
  Say({kNewPassword});
  ASSERT_EQ(Sign(data, sig), 0);
  EXPECT_EQ(VerifyWithOpenssl(sig, data), 0);
  // Without a UID location: 20; with another container location: 98.
  Set(21, " ");
  EXPECT_EQ(ChangePassword(), 20);
  Set(21, "2.5.4.3");
  Set(22, "FIXED_NAME:Box");
  EXPECT_EQ(ChangePassword(), 98);
}

// ---- the golden pair ----

// The fixed key (a clear private-key blob), its files under the export key 00 01 .. 0F and
// the password "Пароль 1".
const std::u16string kGoldenPassword = u"Пароль 1";
Bytes GoldenExportKey() {
  Bytes k(16);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}
std::string GoldenDir() { return std::string(KORVEL_SOURCE_DIR) + "/tests/fixtures/diskkeys/"; }

TEST_F(DiskKeys, GoldenPairPinsTheFileFormat) {
  if (std::getenv("KORVEL_WRITE_DISKKEY_GOLDEN")) {
    // Makes the fixture once: a new key, its clear blob and its two files.
    HCRYPTPROV h = 0;
    ASSERT_TRUE(FCryptAcquireContextW(&h, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(FCryptGenKey(h, 1, (1024u << 16) | w::CRYPT_EXPORTABLE, &key));
    DWORD len = 0;
    ASSERT_TRUE(FCryptExportKey(key, 0, w::PRIVATEKEYBLOB, 0, nullptr, &len));
    Bytes clear(len);
    ASSERT_TRUE(FCryptExportKey(key, 0, w::PRIVATEKEYBLOB, 0, clear.data(), &len));
    FCryptDestroyKey(key);
    FCryptReleaseContext(h, 0);
    auto put = [](const std::string& name, const Bytes& b) {
      std::ofstream(GoldenDir() + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                                  static_cast<std::streamsize>(b.size()));
    };
    Shell("mkdir -p '" + GoldenDir() + "'");
    put("clear.blob", clear);
    put("golden.key", ExpectedKeyFile(clear, GoldenExportKey()));
    put("golden.mk", ExpectedMasterFile(kGoldenPassword, GoldenExportKey()));
    GTEST_SKIP() << "fixture written";
  }
  const Bytes clear = File(GoldenDir() + "clear.blob");
  const Bytes key = File(GoldenDir() + "golden.key");
  const Bytes mk = File(GoldenDir() + "golden.mk");
  ASSERT_FALSE(clear.empty() || key.empty() || mk.empty());
  // The fixture is what the format says, rebuilt here.
  EXPECT_EQ(key, ExpectedKeyFile(clear, GoldenExportKey()));
  EXPECT_EQ(mk, ExpectedMasterFile(kGoldenPassword, GoldenExportKey()));

  // Reading: the pair opens with the password and gives the fixed key.
  HCRYPTPROV h = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&h, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT));
  HCRYPTKEY imported = 0;
  ASSERT_EQ(ImportDiskKey(h, key, &mk, kGoldenPassword, w::CRYPT_EXPORTABLE, imported), 0);
  DWORD len = 0;
  ASSERT_TRUE(FCryptExportKey(imported, 0, w::PRIVATEKEYBLOB, 0, nullptr, &len));
  Bytes back(len);
  ASSERT_TRUE(FCryptExportKey(imported, 0, w::PRIVATEKEYBLOB, 0, back.data(), &len));
  EXPECT_EQ(back, clear);
  HCRYPTKEY wrongKey = 0;
  EXPECT_EQ(ImportDiskKey(h, key, &mk, u"пароль 1", 0, wrongKey), 99);
  EXPECT_EQ(wrongKey, 0u);

  // Writing: the same key under the same export key and password gives the same bytes.
  HCRYPTKEY psw = 0, exp = 0;
  ASSERT_EQ(DerivePasswordKey(h, kGoldenPassword, psw), 0);
  ASSERT_TRUE(FCryptImportKey(h, mk.data(), static_cast<DWORD>(mk.size()), psw, w::CRYPT_EXPORTABLE, &exp));
  const std::string out = Keys.Path() + "/";
  EXPECT_EQ(Wrapper().ExportOneKey(imported, exp, Utf8ToString(out + "k.key"), w::PRIVATEKEYBLOB), 0);
  EXPECT_EQ(Wrapper().ExportOneKey(exp, psw, Utf8ToString(out + "k.mk"), w::SYMMETRICWRAPKEYBLOB), 0);
  EXPECT_EQ(File(out + "k.key"), key);
  EXPECT_EQ(File(out + "k.mk"), mk);
  EXPECT_EQ(Mode(out + "k.key"), 0600u);
  EXPECT_EQ(Listing(Keys.Path()), (std::set<std::string>{"k.key", "k.mk"}));
  FCryptDestroyKey(exp);
  FCryptDestroyKey(psw);
  FCryptDestroyKey(imported);
  FCryptReleaseContext(h, 0);
}

TEST_F(DiskKeys, PasswordKeyNeedsAPassword) {
  HCRYPTPROV h = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&h, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT));
  HCRYPTKEY k = 1;
  EXPECT_EQ(Wrapper().DeriveKeyFromPassword(h, u"", k), 99);
  EXPECT_EQ(k, 0u);
  // The key is the MD5 of the UTF-8 bytes: the golden password's key wraps a known key.
  ASSERT_EQ(Wrapper().DeriveKeyFromPassword(h, kGoldenPassword, k), 0);
  EXPECT_NE(k, 0u);
  FCryptDestroyKey(k);
  FCryptReleaseContext(h, 0);
}

}  // namespace
}  // namespace korvel::test

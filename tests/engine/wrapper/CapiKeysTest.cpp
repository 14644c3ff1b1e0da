// Key containers of the provider wrapper over the CryptoAPI library: the container name by
// location, the acquisition of the signing context with the key-provider link (present,
// missing, repaired), the search over all providers and the default name, the key match,
// the container search, the verification-context copy of a key, the reader of a key, and
// the password requests with their texts.
#include <deque>

#include "engine/runtime/BufferUtils.h"
#include "engine/wrapper/CapiKeys.h"
#include "support/KeysTestUtil.h"

using namespace korvel::signcore;
using namespace korvel::test;
namespace w = wincrypt;

namespace {

// The extensions of the certificate that carries every container-name source: the title
// other-name "3" (also the container number), the LUM directory name, the CCERT extension
// ending in 16 name bytes, and a subject key identifier whose bytes are the text
// "ZEL4242-K0001" (such identifiers name the key, with the key number after "-K").
const char* const kAllSources =
    "subjectAltName=otherName:2.5.4.12;UTF8:3,dirName:lum\n"
    "subjectKeyIdentifier=5A454C343234322D4B30303031\n"
    "1.3.6.1.4.1.10244.4.3=DER:0412FFFF41424344454630313233343536373839\n"
    "[lum]\n"
    "lum.1.2.643.4.14.3.1.2=LUM Box";  // openssl drops the text up to the first dot

String U(const std::string& s) { return Utf8ToString(s); }

class KeyContainers : public KeysTest {};

// Table-driven test of IGetContainerNameFromCert. Each row gives a certificate, a UID location, a
// location text and a provider type, and expects an answer, a name and a folder. The rows for
// `plain` mostly show the failures, since it carries none of the extra name sources.
TEST_F(KeyContainers, ContainerNameByLocation) {
  // `all` carries every source of kAllSources and the serial 0x0A1B, which the type-25 rows expect
  // back as "sn=0A1B". `plain` has the serial 5 and only its subject.
  PCCERT_CONTEXT all = MakeKeyCert("Key A", "/CN=Anna Key/O=Korvel", "0x0A1B", kAllSources);
  PCCERT_CONTEXT plain = MakeKeyCert("Key B", "/CN=Bob/O=Korvel", "5");
  ASSERT_TRUE(all && plain);
  struct TCase {
    const char* What;
    PCCERT_CONTEXT Cert;
    const char16_t* UIDLocation;
    const char16_t* Location;
    // A zero here still selects provider type 1, as the SetProvider call in the loop shows.
    uint32_t ProvType;  // 0: the wrapper's own
    int32_t Answer;
    String Name;
    String Dir;
  };
  // Container numbers come from the title: "Box 3" for `all`, but plain "Box" for `plain`, whose
  // number is 0. The ZEL_SN row changes the UID location, not the location, and takes the key
  // identifier's text before "-K".
  const TCase cases[] = {
      {"fixed name with the container number", all, u"2.5.4.3", u"FIXED_NAME:Box", 0, 0, u"Box 3", u""},
      {"fixed name, keyword in any case, number 0", plain, u"2.5.4.3", u"fixed_name:Box", 0, 0, u"Box", u""},
      {"UID of the location with the number", all, u"2.5.4.3", u"2.5.4.3", 0, 0, u"Anna Key 3", u""},
      {"UID of the location without a number", plain, u"2.5.4.3", u"2.5.4.3", 0, 0, u"Bob", u""},
      {"attribute missing", plain, u"2.5.4.3", u"2.5.4.11", 0, 32, u"", u""},
      {"title other-name", all, u"2.5.4.3", u"TITLE", 0, 0, u"3", u""},
      {"no title", plain, u"2.5.4.3", u"TITLE", 0, 32, u"", u""},
      {"CCERT extension's last 16 bytes", all, u"2.5.4.3", u"CCERT", 0, 0, u"ABCDEF0123456789", u""},
      {"LUM directory name", all, u"2.5.4.3", u"LUM_NAME", 0, 0, u"LUM Box", u""},
      {"no alternative names for LUM", plain, u"2.5.4.3", u"LUM_NAME", 0, 32, u"", u""},
      {"ZEL_SN: the subject key identifier's text before \"-K\"", all, u"ZEL_SN", u"TITLE", 0, 0, u"ZEL4242", u""},
      {"disk folder", plain, u"2.5.4.3", u"disk:/keys/anna/", 0, 0, u"L2tleXMvYW5uYS8=", u"/keys/anna/"},
      {"profile form of type 25", all, u"2.5.4.3", u"2.5.4.3", 25, 0, u"profile://Anna Key 3/?sn=0A1B", u""},
      {"profile form of a fixed name", all, u"2.5.4.3", u"FIXED_NAME:Box", 25, 0, u"profile://Box 3/?sn=0A1B", u""},
      {"key link of a certificate not in MY", all, u"2.5.4.3", u"SYS_REF", 0, 57, u"", u""},
  };
  TTestWrapper& wr = Wrapper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // The provider is set again on each row because the type decides whether the profile form is
    // built. Only the type varies; the provider name stays the same.
    wr.SetProvider(u"Microsoft Base Cryptographic Provider v1.0", c.ProvType ? c.ProvType : 1);
    // Both outputs start as "old". Rows that expect empty texts therefore prove that the call
    // overwrites them even when it fails.
    String name = u"old", dir = u"old";
    // The 0 passed here is the container number argument. Rows that expect a number get it from
    // the certificate.
    EXPECT_EQ(wr.IGetContainerNameFromCert(c.Cert, c.UIDLocation, name, dir, 0, c.Location), c.Answer);
    EXPECT_EQ(StringToUtf8(name), StringToUtf8(c.Name));
    EXPECT_EQ(StringToUtf8(dir), StringToUtf8(c.Dir));
  }
  // An empty name falls back to the common name when asked to.
  wr.SetProvider(u"Microsoft Base Cryptographic Provider v1.0", 1);
  TPubKeyIdentifiers ident;
  ident.aContainerNameLocation = u"2.5.4.11";
  String name, dir;
  EXPECT_EQ(wr.GetContainerNameFromCert(plain, ident, false, name, dir), 32);
  EXPECT_EQ(wr.GetContainerNameFromCert(plain, ident, true, name, dir), 0);
  EXPECT_EQ(name, u"Bob");
  // The fallback line is counted exactly once over both calls. So only the call that allowed the
  // fallback logs it.
  EXPECT_EQ(Count("GetContainerNameFromCert - error 32. Try to Read from COMMON NAME"), 1u);
}

// MakeContainerName appends the number after a space, but skips it when it is "0" or empty. With
// the disk flag, the combined text is turned into the encoded form the row gives, Cyrillic names
// included.
TEST_F(KeyContainers, ContainerNamesAndNumbers) {
  struct TCase {
    const char16_t* Name;
    const char16_t* Iterator;
    bool Disk;
    const char16_t* Expected;
  } cases[] = {
      {u"Box", u"0", false, u"Box"},
      {u"Box", u"", false, u"Box"},
      {u"Box", u"5", false, u"Box 5"},
      {u"Box", u"5", true, u"Qm94IDU="},
      {u"Ящик", u"", true, u"0K/RidC40Lo="},
  };
  for (const auto& c : cases) {
    String full;
    MakeContainerName(c.Name, c.Iterator, full, c.Disk);
    EXPECT_EQ(StringToUtf8(full), StringToUtf8(c.Expected));
  }
  // The number comes from the title, or from the unstructured name for the "_UN" forms.
  PCCERT_CONTEXT titled = MakeKeyCert("Key T", "/CN=T/unstructuredName=7", "3", "subjectAltName=otherName:2.5.4.12;UTF8:4");
  PCCERT_CONTEXT named = MakeKeyCert("Key U", "/CN=U/unstructuredName=7", "4");
  ASSERT_TRUE(titled && named);
  // `n` starts at -1 so every call must write it.
  int32_t n = -1;
  // A second argument of 0 reads the title (4) and 1 reads the unstructured name (7). `named` has
  // no title, so 0 still yields 7 from its unstructured name.
  EXPECT_EQ(GetCertIterator(titled->pCertInfo, 0, n), 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(GetCertIterator(titled->pCertInfo, 1, n), 0);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(GetCertIterator(named->pCertInfo, 0, n), 0);
  EXPECT_EQ(n, 7);
}

// The rows run in order and share the MY store. The first row's search links "Key A" there, and
// the second row finds that link.
TEST_F(KeyContainers, AcquisitionWithTheKeyLinkAndItsFallBacks) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Anna Key", "10");
  PCCERT_CONTEXT b = MakeKeyCert("Key B", "/CN=Bob Key", "11");
  PCCERT_CONTEXT foreign = MakeForeignCert("/CN=Nobody", "12");
  ASSERT_TRUE(a && b && foreign);
  TTestWrapper& wr = Wrapper();
  struct TCase {
    const char* What;
    PCCERT_CONTEXT Cert;
    const char16_t* Location;
    // Default is the name passed in. On rows where no key is found it comes back unchanged
    // ("Nowhere", "Key B") or cleared (the link and disk rows).
    const char16_t* Default;
    // Every row passes false here; installation with true is covered in
    // KeyLinkRepairedByInstallation.
    bool Install;
    int32_t Answer;
    const char16_t* Name;
  };
  const TCase cases[] = {
      {"link missing, key found by the search, linked in MY", a, u"SYS_REF", u"", false, 0, u"Key A"},
      {"link present now", a, u"SYS_REF", u"", false, 0, u"Key A"},
      {"certificate in MY without a link, key nowhere", foreign, u"SYS_REF", u"", false, 58, u""},
      {"search over all providers instead of the default", b, u"2.5.4.3", u"Bob Key", false, 0, u"Key B"},
      {"key nowhere: the default name", foreign, u"2.5.4.3", u"Nowhere", false,
       static_cast<int32_t>(0x80090016), u"Nowhere"},
      {"fixed name of the right key", b, u"FIXED_NAME:Key B", u"Key B", false, 0, u"Key B"},
      {"fixed name of another key", a, u"FIXED_NAME:Key B", u"Key B", false, 87, u"Key B"},
      {"keys on disk are not served", a, u"DISK:/keys/", u"", false, 91, u""},
  };
  // `foreign` goes into MY before the loop, so its link row reaches a certificate that is in MY
  // without a link and answers 58.
  AddToMy(foreign);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ClearTrace();
    String name = c.Default;
    HCRYPTPROV h = 0;
    uint32_t spec = 0;
    EXPECT_EQ(wr.AcquireContextForSign(c.Cert, c.Location, u"", name, h, spec, false, c.Install), c.Answer);
    EXPECT_EQ(StringToUtf8(name), StringToUtf8(c.Name));
    // A context handle comes back exactly when the answer is 0. These keys are made with spec 1,
    // so a returned context must report 1.
    EXPECT_EQ(h != 0, c.Answer == 0);
    if (h) {
      EXPECT_EQ(spec, 1u);
      FCryptReleaseContext(h, 0);
    }
  }
  // The first case linked the certificate in MY; the second took that link.
  String linked;
  // This reads the link written by the first row, after the loop has released every context.
  EXPECT_EQ(wr.GetCertKeyContainerName(a, linked), 0);
  EXPECT_EQ(linked, u"Key A");
}

// With the install flag true, the link path installs the certificate and then logs the container
// it acquired. Each trace line is expected once.
TEST_F(KeyContainers, KeyLinkRepairedByInstallation) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Anna Key", "10");
  ASSERT_TRUE(a);
  TTestWrapper& wr = Wrapper();
  String name;
  HCRYPTPROV h = 0;
  uint32_t spec = 0;
  ASSERT_EQ(wr.AcquireContextForSign(a, u"SYS_REF", u"", name, h, spec, false, true), 0);
  EXPECT_EQ(name, u"Key A");
  EXPECT_EQ(Count("AcquireContextSysRef - try to install certificate"), 1u);
  EXPECT_EQ(Count("AcquireContextSysRef - ContainerName=Key A"), 1u);
  FCryptReleaseContext(h, 0);
  // Installed once; a second installation finds it there.
  bool installed = true;
  // `installed` starts true to prove that the call writes false when the certificate is already in
  // MY.
  EXPECT_EQ(wr.InstallCertWithKeyInMyStore(u"", u"Key A", installed, a, 1), 0);
  EXPECT_FALSE(installed);
  EXPECT_EQ(Count("already installed"), 1u);
}

// CertMatchContainer opens the named container of the given provider and reports which key spec
// matches the certificate.
TEST_F(KeyContainers, KeyMatchAndContainerSearch) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=A", "20");
  // The fifth argument 2 makes a container holding only a signature key, hence spec 2 below.
  PCCERT_CONTEXT s = MakeKeyCert("Key S", "/CN=S", "21", "", 2);  // a signature key only
  ASSERT_TRUE(a && s);
  TTestWrapper& wr = Wrapper();
  const char16_t* prov = u"Microsoft Base Cryptographic Provider v1.0";
  uint32_t spec = 0;
  EXPECT_EQ(wr.CertMatchContainer(prov, 1, a, u"Key A", spec), 0);
  EXPECT_EQ(spec, 1u);
  EXPECT_EQ(wr.CertMatchContainer(prov, 1, s, u"Key S", spec), 0);
  EXPECT_EQ(spec, 2u);
  // Both keys of the container differ from the certificate's: the exchange key's answer.
  EXPECT_EQ(wr.CertMatchContainer(prov, 1, a, u"Key S", spec), static_cast<int32_t>(w::NTE_NO_KEY));
  // Here the certificate's spec-2 key is looked for in a container whose key differs, and the
  // answer is 87, unlike the line above.
  EXPECT_EQ(wr.CertMatchContainer(prov, 1, s, u"Key A", spec), 87);

  String provider, container;
  // FindCertContainer searches containers for the certificate's key. A certificate whose key
  // exists nowhere answers 103.
  EXPECT_EQ(wr.FindCertContainer(s, provider, container, spec), 0);
  EXPECT_EQ(container, u"Key S");
  EXPECT_EQ(spec, 2u);
  PCCERT_CONTEXT foreign = MakeForeignCert("/CN=Nobody", "22");
  EXPECT_EQ(wr.FindCertContainer(foreign, provider, container, spec), 103);

  // The key match byte for byte, with the key spec found on the second try.
  HCRYPTPROV h = 0;
  // "Key S" is opened directly so that CertMatchKey works on a live handle rather than a container
  // name.
  ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(u"Key S"), nullptr, 1, 0));
  EXPECT_EQ(wr.CertMatchKey(h, s, spec), 0);
  EXPECT_EQ(spec, 2u);
  // A mismatching certificate answers 87 and logs the mismatch line once.
  EXPECT_EQ(wr.CertMatchKey(h, a, spec), 87);
  EXPECT_EQ(Count("Certificate do Not match key"), 1u);
  // The public key under the size rule.
  uint32_t size = 0;
  String oid, params;
  // With a null buffer the call reports the needed size in `size`, which equals the certificate's
  // public key length, and it also returns the algorithm OID.
  EXPECT_EQ(wr.GetPublicKeyFromPrivateKey(h, nullptr, size, oid, params, spec, "1.2.840.113549.1.1.1"), 0);
  EXPECT_EQ(size, s->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData);
  EXPECT_EQ(oid, u"1.2.840.113549.1.1.1");
  std::vector<uint8_t> small(size - 1);
  uint32_t smallSize = size - 1;
  // A buffer one byte short of the reported size answers 5.
  EXPECT_EQ(wr.GetPublicKeyFromPrivateKey(h, small.data(), smallSize, oid, params, spec, "1.2.840.113549.1.1.1"), 5);
  FCryptReleaseContext(h, 0);
}

// CreateVerContextWithSKey replaces the handle with a new context that holds a copy of the key and
// releases the old one. The copy still matches the certificate, and its reader reads "MEMORY".
TEST_F(KeyContainers, VerificationContextCopyOfAKey) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=A", "30");
  // The sixth argument false makes a key that may not leave its container.
  PCCERT_CONTEXT n = MakeKeyCert("Key N", "/CN=N", "31", "", 1, false);
  ASSERT_TRUE(a && n);
  TTestWrapper& wr = Wrapper();
  HCRYPTPROV h = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(u"Key A"), nullptr, 1, 0));
  const HCRYPTPROV old = h;
  ASSERT_EQ(wr.CreateVerContextWithSKey(h, 1, u"Key A"), 0);
  EXPECT_NE(h, old);
  EXPECT_FALSE(Alive(old));
  uint32_t spec = 0;
  EXPECT_EQ(wr.CertMatchKey(h, a, spec), 0);
  AnsiString reader;
  wr.GetSignerReaderName(h, reader);
  EXPECT_EQ(reader, "MEMORY");
  FCryptReleaseContext(h, 0);
  // A key that may not leave its container stays where it is.
  ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(u"Key N"), nullptr, 1, 0));
  const HCRYPTPROV kept = h;
  // On failure the handle is left unchanged and still open, so the caller keeps it and must
  // release it.
  EXPECT_NE(wr.CreateVerContextWithSKey(h, 1, u"Key N"), 0);
  EXPECT_EQ(h, kept);
  EXPECT_TRUE(Alive(h));
  FCryptReleaseContext(h, 0);
}

// The reader name is taken from the "\\.\reader\container" path of the acquired container. For
// this reader the slot reads 2.
TEST_F(KeyContainers, ReaderOfAKeyAndTheHardwareDigestCheck) {
  const char16_t* safeTouch = u"\\\\.\\SAFETECH SafeTouch 2\\Key R";
  HCRYPTPROV h = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(safeTouch), nullptr, 1, w::CRYPT_NEWKEYSET));
  TTestWrapper& wr = Wrapper();
  AnsiString reader;
  wr.GetSignerReaderName(h, reader);
  EXPECT_EQ(reader, "SAFETECH SafeTouch 2");
  EXPECT_EQ(wr.GetSignerSecretKeyReaderSlot(h), 2);
  // CheckSignerKeyReader's answer depends on the current provider and on whether the key sits on
  // the SafeTouch reader. Each row sets the provider first.
  struct TCase {
    const char16_t* Provider;
    bool OnSafeTouch;
    int32_t Answer;
  } cases[] = {
      {u"Tumar CSP", false, 0},
      {u"Microsoft Base Cryptographic Provider v1.0", true, 75},
      {u"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", true, 0},
      {u"GOST R 34.10-2001 Rutoken CSP", true, 0},
      {u"GOST R 34.10-2001 Rutoken CSP", false, 75},
  };
  // A container named without a reader prefix reads as "FILES" with slot -1 (see below).
  HCRYPTPROV plain = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&plain, reinterpret_cast<LPCWSTR>(u"Key P"), nullptr, 1, w::CRYPT_NEWKEYSET));
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Provider));
    wr.SetProvider(c.Provider, 1);
    EXPECT_EQ(wr.CheckSignerKeyReader(c.OnSafeTouch ? h : plain), c.Answer);
  }
  wr.GetSignerReaderName(plain, reader);
  EXPECT_EQ(reader, "FILES");
  EXPECT_EQ(wr.GetSignerSecretKeyReaderSlot(plain), -1);
  FCryptReleaseContext(h, 0);
  FCryptReleaseContext(plain, 0);
}

// CheckSecretKeyDeviceID with no reader of token serials answers 84 and sets the code to -1 when
// the check is asked for. It answers 0 when the check is not asked for.
TEST_F(KeyContainers, TokenSerialOfTheKeyDevice) {
  TTestWrapper& wr = Wrapper();
  int32_t code = 5;
  AnsiString id;
  // `code` starts at 5 to show that the call writes 0.
  EXPECT_EQ(wr.CheckSecretKeyDeviceID(0, u"", false, code, id, "dev"), 0);
  EXPECT_EQ(code, 0);
  // Without a reader of token serials nothing can be compared.
  EXPECT_EQ(wr.CheckSecretKeyDeviceID(0, u"", true, code, id, "dev"), 84);
  EXPECT_EQ(code, -1);
  // This reader always reports "00ab12". With an empty id it fills the id with that serial.
  SetTokenIDReader([](HCRYPTPROV, const String&, const AnsiString&, int32_t& err, AnsiString& sID) -> int32_t {
    err = 0;
    sID = "00ab12";
    return 0;
  });
  id.clear();
  EXPECT_EQ(wr.CheckSecretKeyDeviceID(0, u"", true, code, id, "dev"), 0);
  EXPECT_EQ(id, "00ab12");
  // A preset "AB12" is accepted against the reader's "00ab12", although case and leading zeros
  // differ. "AB13" answers 101.
  id = "AB12";
  EXPECT_EQ(wr.CheckSecretKeyDeviceID(0, u"", false, code, id, "dev"), 0);
  id = "AB13";
  EXPECT_EQ(wr.CheckSecretKeyDeviceID(0, u"", false, code, id, "dev"), 101);
  // The reader is installed globally, so it is removed again before other tests run.
  SetTokenIDReader(nullptr);
}

// ---- password requests ----

struct TScript {
  // Prompts records every text given to the extended callback. Answers is consumed from the front,
  // one per prompt. Plain counts calls of the plain callback.
  std::vector<String> Prompts;
  std::deque<std::pair<bool, String>> Answers;
  int Plain = 0;
};
// The callbacks are plain function pointers without a context argument, so the script lives in a
// global and each case resets it.
TScript gScript;

// This is the extended callback. An empty answer queue answers 0 like a refusal. Otherwise it
// copies at most Size characters of the queued text and returns its acceptance flag.
int32_t ScriptedEx(const char16_t* Prompt, char16_t* Buffer, int32_t Size) {
  gScript.Prompts.push_back(Prompt);
  if (gScript.Answers.empty()) return 0;
  auto [ok, text] = gScript.Answers.front();
  gScript.Answers.pop_front();
  for (int32_t i = 0; i < Size && i < static_cast<int32_t>(text.size()); ++i) Buffer[i] = text[i];
  return ok ? 1 : 0;
}

// This is the plain callback: it always answers "plain" with 1 and counts its calls.
int32_t ScriptedPlain(char16_t* Buffer, int32_t Size) {
  ++gScript.Plain;
  const String text = u"plain";
  for (int32_t i = 0; i < Size && i < static_cast<int32_t>(text.size()); ++i) Buffer[i] = text[i];
  return 1;
}

// Each row queues answers and checks the result, the password, the exact sequence of prompt texts,
// and that every queued answer was used. A mismatch between the password and its confirmation
// restarts with a third prompt and confirms again with a fourth.
TEST_F(KeyContainers, PasswordRequestsAndTheirTexts) {
  const std::string K = "Anna Key", F = "/keys/anna/";
  // Every prompt ends with CR LF and the key folder. The `empty` note appears only on prompts that
  // set a password.
  const std::string tail = "\r\n" + F;
  const std::string empty = " (оставьте пустым, если пароль не нужен)";
  struct TCase {
    const char* What;
    bool Mismatch, Change, New;
    std::vector<std::pair<bool, std::string>> Answers;
    int32_t Result;
    std::string Password;
    std::vector<std::string> Prompts;
  };
  const TCase cases[] = {
      {"existing keys", false, false, false, {{true, "secret"}}, 6, "secret",
       {"Введите пароль для ключей " + K + tail}},
      {"old password of a change", false, true, false, {{true, "old"}}, 3, "old",
       {"Введите старый пароль для ключей " + K + tail}},
      {"refused", false, false, false, {{false, "x"}}, -1, "", {"Введите пароль для ключей " + K + tail}},
      {"new keys, confirmed", false, false, true, {{true, "abc"}, {true, "abc"}}, 3, "abc",
       {"Задайте пароль для новых ключей " + K + empty + tail, "Подтвердите ввод пароля для новых ключей " + K + tail}},
      {"new keys, empty password needs no confirmation", false, false, true, {{true, ""}}, 0, "",
       {"Задайте пароль для новых ключей " + K + empty + tail}},
      {"new keys, mismatch asks again", false, false, true, {{true, "a"}, {true, "b"}, {true, "cd"}, {true, "cd"}}, 2,
       "cd",
       {"Задайте пароль для новых ключей " + K + empty + tail, "Подтвердите ввод пароля для новых ключей " + K + tail,
        "Пароль и подтвержедение не совпадают. Задайте повторно пароль для новых ключей " + K + empty + tail,
        "Подтвердите ввод пароля для новых ключей " + K + tail}},
      {"new password of existing keys, mismatch", false, true, true, {{true, "a"}, {true, "b"}, {true, "c"}, {true, "c"}},
       1, "c",
       {"Задайте новый пароль для ключей " + K + empty + tail, "Подтвердите ввод нового пароля для ключей " + K + tail,
        "Пароль и подтвержедение не совпадают. Задайте повторно новый пароль для ключей " + K + empty + tail,
        "Подтвердите ввод нового пароля для ключей " + K + tail}},
      {"confirmation refused", false, false, true, {{true, "a"}, {false, ""}}, -1, "",
       {"Задайте пароль для новых ключей " + K + empty + tail, "Подтвердите ввод пароля для новых ключей " + K + tail}},
  };
  // Both callbacks are registered here. The rows expect their prompts through the extended one,
  // which records them.
  SetInternalPasswordCallback(&ScriptedPlain, &ScriptedEx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // Each row starts with a fresh script, so prompts and answers do not leak between rows.
    gScript = TScript();
    for (const auto& [ok, text] : c.Answers) gScript.Answers.emplace_back(ok, U(text));
    // The password starts as "previous". Refusal rows expect it to end up empty, not kept.
    String password = u"previous";
    EXPECT_EQ(GetKeyPassword(password, U(F), U(K), c.Mismatch, c.Change, c.New), c.Result);
    EXPECT_EQ(StringToUtf8(password), c.Password);
    std::vector<std::string> prompts;
    for (const auto& p : gScript.Prompts) prompts.push_back(StringToUtf8(p));
    EXPECT_EQ(prompts, c.Prompts);
    // An answer left in the queue would mean the code asked fewer times than the row expects.
    EXPECT_TRUE(gScript.Answers.empty());
  }
  gScript = TScript();
  gScript.Answers.emplace_back(true, u"pfx");
  String password;
  // GetPFXPassword asks once with its own text and answers 3.
  EXPECT_EQ(GetPFXPassword(password), 3);
  ASSERT_EQ(gScript.Prompts.size(), 1u);
  EXPECT_EQ(StringToUtf8(gScript.Prompts[0]), "Введите пароль для импорта файла PFX/PKCS#12");
  EXPECT_EQ(StringToUtf8(kPasswordCaption), "Пароль");
  EXPECT_EQ(StringToUtf8(kPasswordHint), "Вы можете использовать системную клавиатуру, но это не рекомендуется...");

  // Without the extended callback the plain one answers; without either nobody can.
  SetInternalPasswordCallback(&ScriptedPlain, nullptr);
  gScript = TScript();
  // With only the plain callback registered, GetPasswordEx answers 5 with "plain" and calls it
  // once.
  EXPECT_EQ(GetPasswordEx(password, kPasswordCaption, u"?", kPasswordHint, false), 5);
  EXPECT_EQ(password, u"plain");
  EXPECT_EQ(gScript.Plain, 1);
  SetInternalPasswordCallback(nullptr, nullptr);
  // With no callbacks at all the answer is -1 and the password is cleared.
  EXPECT_EQ(GetPasswordEx(password, kPasswordCaption, u"?", kPasswordHint, false), -1);
  EXPECT_TRUE(password.empty());
}

}  // namespace

// Checking CMS signatures through the CryptoAPI engine: what the openssl command line signs
// (with and without certificates, detached and attached) is checked against the
// correspondents folder, the signer's UID, certificate and report come back, and the content
// of attached messages is taken out. A signature the engine makes checks too.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/runtime/MIMECODE.h"
#include "engine/engines/ce_capi2.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

// Turns the UTF-16 text in a raw char16_t buffer into UTF-8 for comparison.
std::string Narrow(const char16_t* s) { return StringToUtf8(s); }

// Before each test: a new test CA, certificates for alice and own issued by it, and parameters
// pointing the engine at own.der, the CA folder and a correspondents folder.
class Verify : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
    CaDir = Home / "ca";
    AbDir = Home / "ab";
    ASSERT_EQ(Shell("mkdir -p '" + CaDir + "' '" + AbDir + "'"), 0);
    CaKey = Home / "vca.key";
    CaPem = Home / "vca.pem";
    // The CA is self-signed, with critical CA:TRUE and keyCertSign and cRLSign usage. It is
    // written as PEM and copied as DER into the folder the engine reads.
    ASSERT_EQ(Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + CaKey + "' -subj '/CN=Verify CA' -days 30 "
                  "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out '" +
                  CaPem + "'"),
              0);
    ASSERT_EQ(Run("openssl x509 -in '" + CaPem + "' -outform DER -out '" + CaDir + "/vca.cer'"), 0);
    Issue("alice", "/CN=Alice/O=Korvel", "0x1001");
    // The engine reads an own certificate with its stores (it counts as known); the checks
    // never use its key.
    Issue("own", "/CN=Own/O=Korvel", "0x0F01");
    Set(2, Home / "own.der");
    Set(3, CaDir);
    Set(4, AbDir);
    Set(5, "SHA1");
    Set(21, "2.5.4.3");
    Set(22, "2.5.4.3");
    Set(35, "No");
  }
  // A key and a certificate issued by the test CA: Name.key, Name.pem, Name.der.
  void Issue(const std::string& Name, const std::string& Subject, const std::string& Serial,
             const std::string& Extensions = "") {
    // Makes a 1024-bit key, a request, and a CA-signed certificate with Serial and
    // digitalSignature plus any Extensions lines. A failing ASSERT ends only this helper, not the
    // calling test.
    const std::string key = Home / (Name + ".key"), csr = Home / (Name + ".csr");
    ASSERT_EQ(Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" + key + "'"), 0);
    ASSERT_EQ(Run("openssl req -new -key '" + key + "' -subj '" + Subject + "' -out '" + csr + "'"), 0);
    const std::string ext = Home.Write(Name + ".cnf", "[ext]\nkeyUsage=digitalSignature\n" + Extensions + "\n");
    ASSERT_EQ(Run("openssl x509 -req -in '" + csr + "' -CA '" + CaPem + "' -CAkey '" + CaKey + "' -set_serial " +
                  Serial + " -days 30 -extfile '" + ext + "' -extensions ext -out '" + (Home / (Name + ".pem")) + "'"),
              0);
    ASSERT_EQ(Run("openssl x509 -in '" + (Home / (Name + ".pem")) + "' -outform DER -out '" +
                  (Home / (Name + ".der")) + "'"),
              0);
  }
  // A new correspondents folder holding the certificate of Name (none for ""): the engine
  // reloads its correspondents when the folder changes.
  void Correspondent(const std::string& Name) {
    // FFolders numbers the folders ab1, ab2 and so on, so every call changes parameter 4.
    AbDir = Home / ("ab" + std::to_string(++FFolders));
    ASSERT_EQ(Shell("mkdir -p '" + AbDir + "'"), 0);
    if (!Name.empty()) {
      ASSERT_EQ(Run("cp '" + (Home / (Name + ".der")) + "' '" + AbDir + "/" + Name + ".cer'"), 0);
    }
    Set(4, AbDir);
  }
  // Counter for Correspondent's folder names, starting at 0.
  int FFolders = 0;
  // openssl cms -sign with Name's key; Options: -nocerts, -nodetach, -noattr.
  std::vector<uint8_t> OpensslSign(const std::string& Name, const std::string& Data, const std::string& Options = "") {
    const std::string in = Home.Write("sign.dat", Data), out = Home / "sign.p7s";
    // Signs with SHA-256 and binary input into DER. A failing openssl run returns an empty vector,
    // which tests check before use.
    if (Run("openssl cms -sign -binary -outform DER -md sha256 -in '" + in + "' -signer '" + (Home / (Name + ".pem")) +
            "' -inkey '" + (Home / (Name + ".key")) + "' " + Options + " -out '" + out + "'") != 0)
      return {};
    return ReadBytes(out);
  }
  // VerifyData (or VerifySignWOCheckValidity) with Out's text as the output type.
  int32_t Check(const std::string& Data, const std::vector<uint8_t>& Sig, std::u16string& Out, bool VerifyCert = true) {
    // The buffer has GetMaxReportSize+1 characters and starts with Out's text, which selects the
    // output, e.g. "GetCertificate_OnSuccess" or empty for the UID. After the call Out holds what
    // the engine wrote.
    std::vector<char16_t> uid(E.GetMaxReportSize() + 1, 0);
    std::memcpy(uid.data(), Out.c_str(), (Out.size() + 1) * sizeof(char16_t));
    const int32_t r = VerifyCert ? E.VerifyData(Data.data(), static_cast<int32_t>(Data.size()), Sig.data(),
                                                static_cast<int32_t>(Sig.size()), uid.data())
                                 : E.VerifySignWOCheckValidity(Data.data(), static_cast<int32_t>(Data.size()),
                                                               Sig.data(), static_cast<int32_t>(Sig.size()), uid.data());
    Out = uid.data();
    return r;
  }

  std::string CaDir, AbDir, CaKey, CaPem;
};

const std::string kData = "Payment order 7: 150.00 RUB\n";
// A signer that is no correspondent answers the engine's code for it, not the store
// search's own "not found".
constexpr int32_t kNotCorrespondent = 47;

TEST_F(Verify, OpensslSignaturesAgainstTheCorrespondents) {
  // Another certificate of the same CA under Alice's serial, with its own key and name.
  Issue("mallory", "/CN=Mallory/O=Korvel", "0x1001");
  Issue("bob", "/CN=Bob/O=Korvel", "0x1002");
  const std::vector<uint8_t> withCert = OpensslSign("alice", kData);
  const std::vector<uint8_t> noCert = OpensslSign("alice", kData, "-nocerts");
  ASSERT_FALSE(withCert.empty());
  ASSERT_FALSE(noCert.empty());
  // A known signer gives Alice. A foreign one gives 47. A certificate with Alice's issuer and
  // serial but another key gives 7. Without certificates, 48 comes without the chain check; with
  // it, the folder's certificate gives Alice.
  struct TCase {
    const char* Name;
    const char* InFolder;  // the correspondent's certificate file
    const std::vector<uint8_t>* Sig;
    bool VerifyCert;
    int32_t Expect;
    const char* Uid;
  } cases[] = {
      {"signer known", "alice", &withCert, true, 0, "Alice"},
      {"signer known, no chain check", "alice", &withCert, false, 0, "Alice"},
      {"signer unknown", "bob", &withCert, true, kNotCorrespondent, ""},
      {"same issuer and serial, other certificate", "mallory", &withCert, true, 7, ""},
      {"no certificates, no chain check", "alice", &noCert, false, 48, ""},
      {"no certificates, checked against the folder", "alice", &noCert, true, 0, "Alice"},
      {"no certificates, signer unknown", "bob", &noCert, true, kNotCorrespondent, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Correspondent(c.InFolder);
    std::u16string out;
    EXPECT_EQ(Check(kData, *c.Sig, out, c.VerifyCert), c.Expect);
    EXPECT_EQ(StringToUtf8(out), c.Uid);
  }
}

TEST_F(Verify, TamperedDataAnswersTheProviderError) {
  Correspondent("alice");
  for (const char* options : {"", "-nocerts"}) {
    SCOPED_TRACE(options);
    const std::vector<uint8_t> sig = OpensslSign("alice", kData, options);
    std::string other = kData;
    // One byte changed: the answer must be none of the codes for format, certificate, stranger or
    // missing certificate, and no UID comes back.
    other[15] = '9';
    std::u16string out;
    const int32_t r = Check(other, sig, out);
    EXPECT_NE(r, 0);
    EXPECT_NE(r, 3);
    EXPECT_NE(r, 7);
    EXPECT_NE(r, kNotCorrespondent);
    EXPECT_NE(r, 48);
    EXPECT_EQ(out, u"");
    // A signature that is no message at all fails the same way, never as success.
    const std::vector<uint8_t> junk(64, 0x30);
    out.clear();
    EXPECT_NE(Check(kData, junk, out), 0);
  }
}

TEST_F(Verify, OutputTypesByTheBufferText) {
  Correspondent("alice");
  const std::vector<uint8_t> sig = OpensslSign("alice", kData);
  // ShowCertificate_OnSuccess answers the UID, and GetCertificate_OnSuccess answers -1 with an
  // empty buffer. GetCertificateProperties_OnSuccess answers 0 with a report that names Alice and
  // fits in GetMaxReportSize.
  std::u16string out = u"ShowCertificate_OnSuccess";
  EXPECT_EQ(Check(kData, sig, out), 0);
  EXPECT_EQ(out, u"Alice");
  out = u"GetCertificate_OnSuccess";
  EXPECT_EQ(Check(kData, sig, out), -1);
  EXPECT_EQ(out, u"");
  out = u"GetCertificateProperties_OnSuccess";
  EXPECT_EQ(Check(kData, sig, out), 0);
  EXPECT_NE(StringToUtf8(out).find("Alice"), std::string::npos) << StringToUtf8(out);
  EXPECT_LE(out.size(), static_cast<size_t>(E.GetMaxReportSize()));
  // Failures take no output type into account.
  Correspondent("");
  out = u"GetCertificate_OnSuccess";
  EXPECT_EQ(Check(kData, sig, out), kNotCorrespondent);
}

// The UID buffer carries no size: a UID longer than the engine's limit is cut to it.
TEST_F(Verify, LongUIDIsCutToTheLimit) {
  const std::string longName(300, 'D');
  Issue("long", "/CN=Long/description=" + longName, "0x3001");
  Correspondent("long");
  // Every known certificate must have the UID attribute: the own one too.
  Set(2, Home / "long.der");
  Set(21, "2.5.4.13");
  const std::vector<uint8_t> sig = OpensslSign("long", kData);
  const size_t limit = static_cast<size_t>(E.GetMaxUIDLength());
  // 400 '#' with a zero at 0. The text must equal the first GetMaxUIDLength characters, and index
  // limit+1 must keep '#'.
  std::vector<char16_t> uid(400, u'#');
  uid[0] = 0;
  ASSERT_EQ(E.VerifyData(kData.data(), static_cast<int32_t>(kData.size()), sig.data(),
                         static_cast<int32_t>(sig.size()), uid.data()),
            0);
  EXPECT_EQ(Narrow(uid.data()), longName.substr(0, limit));
  EXPECT_EQ(uid[limit + 1], u'#');
  // ExportObject 7 sizes its buffer and gives the whole UID.
  int32_t size = 0;
  ASSERT_EQ(E.ExportObject(7, sig.data(), static_cast<int32_t>(sig.size()), 0, nullptr, size), 0);
  // 2*300+2 = 602 bytes: 300 UTF-16 characters plus a terminator, nothing cut.
  EXPECT_EQ(size, 2 * 300 + 2);
}

TEST_F(Verify, BadArgumentsAndMissingUIDLocation) {
  const std::vector<uint8_t> sig = OpensslSign("alice", kData);
  char16_t uid[300] = {};
  // A zero data length, null data, a null signature or a null UID buffer each answer 23; an empty
  // parameter 21 answers 20.
  EXPECT_EQ(E.VerifyData(kData.data(), 0, sig.data(), static_cast<int32_t>(sig.size()), uid), 23);
  EXPECT_EQ(E.VerifyData(nullptr, 4, sig.data(), static_cast<int32_t>(sig.size()), uid), 23);
  EXPECT_EQ(E.VerifyData(kData.data(), 4, nullptr, 5, uid), 23);
  EXPECT_EQ(E.VerifyData(kData.data(), 4, sig.data(), static_cast<int32_t>(sig.size()), nullptr), 23);
  Set(21, "");
  EXPECT_EQ(E.VerifyData(kData.data(), 4, sig.data(), static_cast<int32_t>(sig.size()), uid), 20);
}

// "Verify signing time": the signing time (or, for 2 without one, the current time) against
// the private-key usage period of the signer's certificate.
TEST_F(Verify, SigningTimeAgainstTheKeyUsagePeriod) {
  // SEQUENCE { [0] notBefore, [1] notAfter } as GeneralizedTime.
  auto period = [](const std::string& From, const std::string& To) {
    // "30 22": a SEQUENCE of 0x22 = 34 bytes. "80 0F" is [0] with 15 bytes, since 14 digits plus
    // "Z" make 0x0F, so 2+15+2+15 = 34. Each character becomes two hex digits.
    std::string hex = "3022800F";
    for (char ch : From + "Z") hex += "0123456789ABCDEF"[(ch >> 4) & 15], hex += "0123456789ABCDEF"[ch & 15];
    hex += "810F";
    for (char ch : To + "Z") hex += "0123456789ABCDEF"[(ch >> 4) & 15], hex += "0123456789ABCDEF"[ch & 15];
    return "2.5.29.16=DER:" + hex;
  };
  Issue("past", "/CN=Past/O=Korvel", "0x2001", period("20200101000000", "20210101000000"));
  Issue("open", "/CN=Open/O=Korvel", "0x2002", period("20200101000000", "20990101000000"));
  struct TCase {
    const char* Signer;
    const char* Options;
    const char* Mode;
    int32_t Expect;
  } cases[] = {
      {"past", "", "0", 0},        {"past", "", "1", 108},        {"past", "", "2", 108},
      {"past", "-noattr", "1", 0}, {"past", "-noattr", "2", 108}, {"open", "", "1", 0},
      {"open", "", "2", 0},        {"open", "-noattr", "2", 0},   {"past", "-nocerts", "1", 108},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Signer) + " " + c.Options + " mode " + c.Mode);
    Correspondent(c.Signer);
    // Parameter 53 holds the mode for the signing-time check.
    Set(53, c.Mode);
    const std::vector<uint8_t> sig = OpensslSign(c.Signer, kData, c.Options);
    ASSERT_FALSE(sig.empty());
    std::u16string out;
    EXPECT_EQ(Check(kData, sig, out), c.Expect);
  }
}

TEST_F(Verify, RemoveSignGivesExactlyTheContent) {
  Correspondent("alice");
  // CRLF, LF, an embedded zero and the bytes 0x01 and 0xFF check that the content comes back byte
  // for byte.
  std::string data = "line one\r\nline two\n";
  data.push_back('\0');
  data += "after zero\x01\xFF";
  for (const char* options : {"-nodetach", "-nodetach -nocerts"}) {
    SCOPED_TRACE(options);
    const std::vector<uint8_t> msg = OpensslSign("alice", data, options);
    ASSERT_FALSE(msg.empty());
    std::vector<uint8_t> buf = msg;
    int32_t size = static_cast<int32_t>(buf.size());
    char16_t uid[256] = {};
    // RemoveSignature puts the content into buf in place of the message and sets size to the
    // content's length.
    ASSERT_EQ(E.RemoveSignature(buf.data(), size, uid), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(size)), data);
    EXPECT_EQ(Narrow(uid), "Alice");
    // ExportObject 57 takes the content out without a check, also in place.
    std::vector<uint8_t> content(msg.size());
    int32_t csize = 0;
    // A null buffer reports the message's own size, not the content's; a 3-byte buffer answers 23.
    ASSERT_EQ(E.ExportObject(57, msg.data(), static_cast<int32_t>(msg.size()), 0, nullptr, csize), 0);
    EXPECT_EQ(csize, static_cast<int32_t>(msg.size()));
    csize = 3;
    EXPECT_EQ(E.ExportObject(57, msg.data(), static_cast<int32_t>(msg.size()), 0, content.data(), csize), 23);
    csize = static_cast<int32_t>(content.size());
    ASSERT_EQ(E.ExportObject(57, msg.data(), static_cast<int32_t>(msg.size()), 0, content.data(), csize), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.data()), static_cast<size_t>(csize)), data);
    std::vector<uint8_t> inPlace = msg;
    csize = static_cast<int32_t>(inPlace.size());
    // Source and destination are the same buffer.
    ASSERT_EQ(E.ExportObject(57, inPlace.data(), csize, 0, inPlace.data(), csize), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inPlace.data()), static_cast<size_t>(csize)), data);
  }
  // An unknown signer leaves the message as it was.
  Correspondent("");
  const std::vector<uint8_t> msg = OpensslSign("alice", data, "-nodetach");
  std::vector<uint8_t> buf = msg;
  int32_t size = static_cast<int32_t>(buf.size());
  char16_t uid[256] = {};
  // An unknown signer answers 47 and leaves both buffer and size unchanged.
  EXPECT_EQ(E.RemoveSignature(buf.data(), size, uid), kNotCorrespondent);
  EXPECT_EQ(buf, msg);
  EXPECT_EQ(size, static_cast<int32_t>(msg.size()));
}

TEST_F(Verify, SignerUIDAndCertificateOfASignature) {
  Correspondent("alice");
  const std::vector<uint8_t> sig = OpensslSign("alice", kData);
  const int32_t n = static_cast<int32_t>(sig.size());
  // ExportObject 7: the signer's UID, UTF-16 with its terminator.
  int32_t size = 0;
  ASSERT_EQ(E.ExportObject(7, sig.data(), n, 0, nullptr, size), 0);
  // 12 bytes: "Alice" is 5 UTF-16 characters plus a terminator. A 10-byte buffer answers 5, and
  // success reports 10, without the terminator.
  EXPECT_EQ(size, 12);
  std::vector<char16_t> uid(16, u'#');
  size = 10;
  EXPECT_EQ(E.ExportObject(7, sig.data(), n, 0, uid.data(), size), 5);
  EXPECT_EQ(size, 12);
  size = 32;
  ASSERT_EQ(E.ExportObject(7, sig.data(), n, 0, uid.data(), size), 0);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(Narrow(uid.data()), "Alice");
  // ExportObject 19: the certificate the signature carries, as PEM text.
  size = 0;
  // A null buffer reports the size with the terminator; one byte less answers 5. After success,
  // size equals strlen.
  ASSERT_EQ(E.ExportObject(19, sig.data(), n, 0, nullptr, size), 0);
  ASSERT_GT(size, 1);
  std::vector<char> pem(static_cast<size_t>(size), '#');
  int32_t small = size - 1;
  EXPECT_EQ(E.ExportObject(19, sig.data(), n, 0, pem.data(), small), 5);
  ASSERT_EQ(E.ExportObject(19, sig.data(), n, 0, pem.data(), size), 0);
  EXPECT_EQ(static_cast<size_t>(size), std::strlen(pem.data()));
  const std::string pemFile = Home.Write("out.pem", pem.data());
  std::string subject;
  ASSERT_EQ(Shell("openssl x509 -in '" + pemFile + "' -noout -subject -serial", &subject), 0);
  EXPECT_NE(subject.find("CN = Alice"), std::string::npos) << subject;
  // 1001 is the serial 0x1001 given to alice by Issue.
  EXPECT_NE(subject.find("serial=1001"), std::string::npos) << subject;
  // A signature without certificates has none to give.
  const std::vector<uint8_t> bare = OpensslSign("alice", kData, "-nocerts");
  size = 0;
  // A signature without certificates answers 73.
  EXPECT_EQ(E.ExportObject(19, bare.data(), static_cast<int32_t>(bare.size()), 0, nullptr, size), 73);
}

// What a page shows when a signature is refused: the engine's code and its text, never a
// platform number.
TEST_F(Verify, RefusalsAnswerTheEngineCodesWithTheirTexts) {
  Issue("bob", "/CN=Bob/O=Korvel", "0x1002");
  Correspondent("alice");
  const std::vector<uint8_t> detached = OpensslSign("bob", kData);
  const std::vector<uint8_t> attached = OpensslSign("bob", kData, "-nodetach");
  const std::vector<uint8_t> bare = OpensslSign("alice", kData, "-nocerts");
  ASSERT_FALSE(detached.empty());
  ASSERT_FALSE(attached.empty());
  ASSERT_FALSE(bare.empty());
  const std::u16string kStranger =
      u"Сертификат автора подписи отсутствует в списке абонентов, либо он просрочен или недействителен.";
  const std::u16string kNoCertificate = u"В подписи отсутствует сертификат подписанта. Экспорт сертификата невозможен.";
  struct TCase {
    const char* Name;
    std::function<int32_t()> Call;
    int32_t Code;
    std::u16string Text;
  } cases[] = {
      {"valid signature of a stranger, VerifyData",
       [&] {
         std::u16string out;
         return Check(kData, detached, out);
       },
       47, kStranger},
      {"valid signature of a stranger, RemoveSign",
       [&] {
         std::vector<uint8_t> buf = attached;
         int32_t size = static_cast<int32_t>(buf.size());
         char16_t uid[256] = {};
         return E.RemoveSignature(buf.data(), size, uid);
       },
       47, kStranger},
      {"certificate of a signature without certificates, ExportObject 19",
       [&] {
         int32_t size = 4096;
         std::vector<char> pem(static_cast<size_t>(size));
         return E.ExportObject(19, bare.data(), static_cast<int32_t>(bare.size()), 0, pem.data(), size);
       },
       73, kNoCertificate},
  };
  // Each refusal must answer its code, and GetCryptoErrorString must give that code's text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t code = c.Call();
    EXPECT_EQ(code, c.Code);
    char16_t text[256] = {};
    E.GetCryptoErrorString(code, text);
    EXPECT_EQ(std::u16string(text), c.Text);
  }
}

TEST_F(Verify, ExportVerifySignBlock) {
  Correspondent("alice");
  const std::vector<uint8_t> sig = OpensslSign("alice", kData);
  // Export 63 reads "base64 data, byte 0x01, base64 signature".
  const std::string data64 = MimeEncodeBufferToAnsi(kData.data(), static_cast<int64_t>(kData.size()));
  const std::string sig64 = MimeEncodeBufferToAnsi(sig.data(), static_cast<int64_t>(sig.size()));
  int32_t size = 0;
  // A null buffer asks for 2*GetMaxUIDLength+2 bytes.
  ASSERT_EQ(E.ExportObject(63, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 2 * E.GetMaxUIDLength() + 2);
  const std::string block = data64 + '\x01' + sig64;
  std::vector<char16_t> uid(300, u'#');
  size = 600;
  ASSERT_EQ(E.ExportObject(63, block.data(), static_cast<int32_t>(block.size()), 0, uid.data(), size), 0);
  // 10 bytes for "Alice", without the terminator. A 4-byte buffer answers 23 here, not 5.
  EXPECT_EQ(size, 10);
  EXPECT_EQ(Narrow(uid.data()), "Alice");
  size = 4;
  EXPECT_EQ(E.ExportObject(63, block.data(), static_cast<int32_t>(block.size()), 0, uid.data(), size), 23);
  // No separator, an empty data part, an empty signature part, or the separator alone each answer
  // 2.
  for (const std::string& bad : {data64 + sig64, std::string("\x01") + sig64, data64 + '\x01', std::string("\x01")}) {
    size = 600;
    EXPECT_EQ(E.ExportObject(63, bad.data(), static_cast<int32_t>(bad.size()), 0, uid.data(), size), 2);
  }
}

// What the engine signs with its own key checks through it, and ExportObject 20 answers the
// own certificate's UID with room for a UID of the full length.
TEST_F(Verify, EngineSignatureVerifiesAndCheckedUID) {
  // The engine's key certificate goes into ab and the test CA into ca, so the engine's own
  // signature checks.
  PCCERT_CONTEXT cert = MakeKeyCert("Signer", "/CN=Signer/O=Korvel", "100");
  ASSERT_TRUE(cert);
  const std::string self = Home.Write("self.der", std::string(reinterpret_cast<const char*>(cert->pbCertEncoded),
                                                              cert->cbCertEncoded));
  ASSERT_EQ(Run("cp '" + self + "' '" + AbDir + "/self.cer'"), 0);
  ASSERT_EQ(Run("openssl x509 -in '" + TestCAPem() + "' -outform DER -out '" + CaDir + "/kca.cer'"), 0);
  Set(2, self);
  std::vector<uint8_t> sig(8192);
  int32_t sigSize = 0;
  // SignData writes the signature's length into sigSize, and sig is cut to it.
  ASSERT_EQ(E.SignData(kData.data(), static_cast<int32_t>(kData.size()), sig.data(), sigSize, nullptr), 0);
  sig.resize(static_cast<size_t>(sigSize));
  std::u16string out;
  EXPECT_EQ(Check(kData, sig, out), 0);
  EXPECT_EQ(out, u"Signer");

  int32_t size = 0;
  ASSERT_EQ(E.ExportObject(20, nullptr, 0, 0, nullptr, size), 0);
  // A null buffer asks for 2*(limit+1) bytes. Success reports 12, i.e. "Signer" at 6 characters ×
  // 2, without the terminator. A 12-byte buffer answers 23, so room for the terminator is
  // required.
  EXPECT_EQ(size, 2 * (E.GetMaxUIDLength() + 1));
  std::vector<char16_t> uid(static_cast<size_t>(size) / 2, u'#');
  ASSERT_EQ(E.ExportObject(20, nullptr, 0, 0, uid.data(), size), 0);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(Narrow(uid.data()), "Signer");
  size = 12;
  EXPECT_EQ(E.ExportObject(20, nullptr, 0, 0, uid.data(), size), 23);
}

}  // namespace
}  // namespace korvel::test

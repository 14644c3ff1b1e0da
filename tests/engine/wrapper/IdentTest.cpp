// Identification: the identifier record from the parameters, UIDs of certificates, the
// identification text of a TLS client, the UID and certificate exports with their sizes,
// the imported own certificate, and the small request and device-name helpers.
#include <cstring>
#include <functional>

#include "engine/runtime/ExtLibs.h"
#include "engine/wrapper/capi2_h.h"
#include "TrustTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

using Identification = TrustTest;

// Turns engine strings into UTF-8 so that the EXPECT_EQ calls below compare and print ordinary
// std::string values.
std::string U8(const String& s) { return StringToUtf8(s); }

// Writes each byte as two upper-case hex digits, high nibble first, with no separators; for
// example, the bytes 0x0A 0x1B give "0A1B".
std::string HexOf(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST_F(Identification, RecordFromParameterSets) {
  SetZivadRoot(Utf8ToString(Home.Path()));
  // The expected paths are built from the root read back here, so they hold whatever form
  // SetZivadRoot stores, including its trailing separator ("DISK:" + root + "k").
  const std::string root = U8(GetZivadRoot());
  struct Case {
    std::string Uid, Container, Crl;
    int32_t Flags;
    std::string UidLoc, ContainerLoc, CrlPath;
    int32_t Iterator;
    bool Chain, Dir, Complete, TimeValid, Ignore, Verify;
  } cases[] = {
      {"", "", "", 0, "2.5.4.3", "2.5.4.3", "", 0, false, false, false, false, false, true},
      {"cn", "CN_UN", "CHAIN_CHECK", 0, "2.5.4.3", "2.5.4.3", "", 1, true, false, false, false, false, true},
      {"E", "FIXED_NAME:X_UN", "chain_check", 0, "1.2.840.113549.1.9.1", "FIXED_NAME:X_UN", "chain_check/", 0, false,
       true, false, false, false, true},
      {"1.2.643.100.3", "ab", "D:\\CRL;USE_URL", 0, "1.2.643.100.3", "AB", "D:\\CRL/", 0, true, true, false, false,
       false, true},
      {"SN", "DISK:%ZivadRoot%\\k", "a;b", 0, "SN", "DISK:" + root + "k", "", 0, false, false, false, false, false,
       true},
      {"sn", "ou", "a;b;c", 0, "sn", "2.5.4.11", "", 0, false, false, false, false, false, true},
      {"O", "", "USE_URL;%ZivadRoot%/crl", 0, "2.5.4.10", "2.5.4.3", root + "crl/", 0, true, true, false, false, false,
       true},
      {"", "", "D:\\CRL;USE_URL", 1, "2.5.4.3", "2.5.4.3", "", 0, false, false, false, false, true, true},
      {"", "", "D:\\CRL", 14, "2.5.4.3", "2.5.4.3", "", 0, true, false, true, true, true, true},
  };
  // One engine serves every row, and each row overwrites all three parameters, so no row depends
  // on the order of the rows before it.
  for (const auto& c : cases) {
    Param(21, c.Uid);
    Param(22, c.Container);
    Param(23, c.Crl);
    // A fresh record for each row, so a field that InitPubKeyIdent leaves unset cannot keep the
    // last row's value.
    TPubKeyIdentifiers p;
    // The flags argument alone drives the last two rows. With flags 1, only
    // aVerifyCertIgnoreUntrustedRoot is set. With flags 14, aCRLVerifyChain, aCRLVerifyComplete,
    // aCRLVerifyTimeValid and the ignore flag are set, while aCRLPath stays "" and aCRLVerifyDir
    // stays false.
    E->InitPubKeyIdent(p, true, c.Flags);
    const std::string what = c.Uid + " | " + c.Container + " | " + c.Crl + " | " + std::to_string(c.Flags);
    EXPECT_EQ(U8(p.aUIDLocation), c.UidLoc) << what;
    EXPECT_EQ(U8(p.aContainerNameLocation), c.ContainerLoc) << what;
    EXPECT_EQ(U8(p.aCRLPath), c.CrlPath) << what;
    EXPECT_EQ(p.aIteratorLocation, c.Iterator) << what;
    EXPECT_EQ(p.aCRLVerifyChain, c.Chain) << what;
    EXPECT_EQ(p.aCRLVerifyDir, c.Dir) << what;
    EXPECT_EQ(p.aCRLVerifyComplete, c.Complete) << what;
    EXPECT_EQ(p.aCRLVerifyTimeValid, c.TimeValid) << what;
    EXPECT_EQ(p.aVerifyCertIgnoreUntrustedRoot, c.Ignore) << what;
    EXPECT_EQ(p.aVerifyCert, c.Verify) << what;
    // No row of parameters or flags is expected to turn on removing bad certificates from the
    // store.
    EXPECT_FALSE(p.aRemoveBadCertFromStore) << what;
  }
  // The other switches, and folders keeping their letter case.
  Param(22, "lum_cn");
  // Surrounding spaces are expected to be dropped before the word is read, so " no " turns off
  // verifying on signing, and "yes" below turns it back on.
  Param(35, " no ");
  Param(28, "verify_context");
  // The number is taken as given; the non-numeric "x" at the second read is expected to give 0.
  Param(33, "12");
  Param(52, "1");
  // The own certificate path is trimmed and %ZivadRoot% is expanded, giving root + "Own/Self.cer".
  Param(2, " %ZivadRoot%/Own/Self.cer ");
  Param(3, "/Trust/CA");
  TPubKeyIdentifiers p;
  // The same record p is filled again below, which shows that a second InitPubKeyIdent overwrites
  // UseHardwareDigest and aVerifyCertOnSign rather than keeping their earlier values.
  E->InitPubKeyIdent(p, false, 0);
  EXPECT_TRUE(p.aLUMKey);
  EXPECT_FALSE(p.aVerifyCertOnSign);
  EXPECT_FALSE(p.aVerifyCert);
  EXPECT_TRUE(p.CashVerifyContext);
  EXPECT_EQ(p.UseHardwareDigest, 12);
  EXPECT_EQ(p.fCheckKeyPeriod, 1);
  EXPECT_EQ(U8(p.aCurrentUserCertificate), root + "Own/Self.cer");
  EXPECT_EQ(U8(p.aCACertificate), "/Trust/CA");
  Param(33, "x");
  Param(35, "yes");
  E->InitPubKeyIdent(p, false, 0);
  EXPECT_EQ(p.UseHardwareDigest, 0);
  EXPECT_TRUE(p.aVerifyCertOnSign);
}

// GetUIDFromCertFile answers 0 with the UID. Lower-case "sn" answers 31 with an empty UID here,
// even though RecordFromParameterSets keeps "sn" as a location. A missing file answers 15.
TEST_F(Identification, UidsFromCertificateFiles) {
  struct Case {
    const char* File;
    const char16_t* Location;
    int32_t Result;
    const char* UID;
  } cases[] = {
      {"linda.der", u"SN", 0, "0A1B"},   {"lin.crt", u"ZEL_SN", 0, "0080"}, {"linda.pem", u"2.5.4.3", 0, "Linda"},
      {"lin.der", u"2.5.4.11", 0, "Dev"}, {"lin.der", u"sn", 31, ""},       {"missing.der", u"SN", 15, ""},
  };
  for (const auto& c : cases) {
    String uid;
    EXPECT_EQ(TCryptoAPI20_DLL::GetUIDFromCertFile(Utf8ToString(PkiFile(c.File)), c.Location, uid), c.Result)
        << c.File;
    EXPECT_EQ(U8(uid), c.UID) << c.File;
  }
  // Cross-check of the serial with openssl.
  std::string serial;
  // The serial openssl prints for lin.crt is "80", while the ZEL_SN location above gives "0080"
  // for the same certificate.
  Shell("openssl x509 -in '" + PkiFile("lin.crt") + "' -noout -serial", &serial);
  EXPECT_EQ(serial, "serial=80\n");
}

// The text must start with the header line and carry non-empty subject, issuer and serial lines;
// anything else answers 2. The serial loses its dashes and is upper-cased ("0a-1b" becomes "0A1B")
// but keeps a leading space. An empty location falls back to the common name. A 300-character name
// is cut to 255.
TEST_F(Identification, IdentificationTextOfAClient) {
  const std::string head = "SSL CERTIFICATE IDENTIFICATOR:\r\n";
  const std::string longCn(300, 'x');
  struct Case {
    const char* Location;
    std::string Text;
    int32_t Result;
    std::string UID;
  } cases[] = {
      {"SN", head + "CERT_SUBJECT:CN=Linda\r\nCERT_ISSUER:CN=I\r\nCERT_SERIALNUMBER:01-ab", 0, "01AB"},
      {"SN", head + "CERT_SUBJECT:CN=Linda\r\nCERT_ISSUER:CN=I\r\nCERT_SERIALNUMBER: 01-ab\r\n", 0, " 01AB"},
      {"sn", head + "CERT_SUBJECT:CN=Linda\r\nCERT_ISSUER:CN=I\r\nCERT_SERIALNUMBER:0a-1b", 0, "0A1B"},
      {"", head + "CERT_SUBJECT:O=K, CN=Linda, OU=Sales\r\nCERT_ISSUER:CN=I\r\nCERT_SERIALNUMBER:01", 0, "Linda"},
      {"OU", head + "CERT_SUBJECT:CN=Linda, OU=Sales\r\nCERT_ISSUER:CN=I\r\nCERT_SERIALNUMBER:01", 0, "Sales"},
      {"CN", head + "CERT_SUBJECT:CN=" + longCn + "\r\nCERT_ISSUER:CN=I\r\nCERT_SERIALNUMBER:01", 0,
       std::string(255, 'x')},
      {"CN", "CERT_SUBJECT:CN=Linda\r\nCERT_ISSUER:CN=I\r\nCERT_SERIALNUMBER:01", 2, ""},
      {"CN", head + "CERT_SUBJECT:CN=Linda\r\nCERT_SERIALNUMBER:01", 2, ""},
      {"CN", head + "CERT_SUBJECT:\r\nCERT_ISSUER:CN=I\r\nCERT_SERIALNUMBER:01", 2, ""},
      {"CN", head + "CERT_SUBJECT:CN=Linda\r\nCERT_ISSUER:CN=I\r\nCERT_SERIALNUMBER:", 2, ""},
      {"CN", "", 2, ""},
  };
  for (const auto& c : cases) {
    Param(21, c.Location);
    // One slot beyond GetMaxUIDLength, filled with '?', so a UID written without its terminator
    // would show up as trailing '?' characters.
    std::vector<char16_t> uid(E->GetMaxUIDLength() + 1, u'?');
    const String text = Utf8ToString(c.Text);
    EXPECT_EQ(E->GetUIDByCertIdent(text.c_str(), uid.data()), c.Result) << c.Text;
    // A failed call may leave the buffer in any state, so the UID is compared only on success.
    if (c.Result == 0) {
      EXPECT_EQ(U8(uid.data()), c.UID) << c.Text;
    }
  }
  char16_t buf[8];
  // A null text and a null output buffer are each refused with the same 2 as malformed text.
  EXPECT_EQ(E->GetUIDByCertIdent(nullptr, buf), 2);
  EXPECT_EQ(E->GetUIDByCertIdent(u"SSL CERTIFICATE IDENTIFICATOR:\r\n", nullptr), 2);
}

// The subject has no common name, so the UID cannot come from the text. The client is found by
// serial 80 and its issuer among the correspondents, where lin.cer gives "Lin". An unknown serial,
// 77, answers 11.
TEST_F(Identification, ClientWithoutTheAttributeIsFoundBySerial) {
  Put("lin.der", AbDir, "lin.cer");
  Param(2, PkiFile("linda.der"));
  std::vector<char16_t> uid(256, 0);
  const String text = u"SSL CERTIFICATE IDENTIFICATOR:\r\nCERT_SUBJECT:O=Korvel Trust\r\nCERT_ISSUER:CN=Trust "
                      u"Intermediate\r\nCERT_SERIALNUMBER:80\r\n";
  EXPECT_EQ(E->GetUIDByCertIdent(text.c_str(), uid.data()), 0);
  EXPECT_EQ(U8(uid.data()), "Lin");
  const String unknown = u"SSL CERTIFICATE IDENTIFICATOR:\r\nCERT_SUBJECT:O=K\r\nCERT_ISSUER:CN=I\r\nCERT_SERIALNUMBER:77";
  EXPECT_EQ(E->GetUIDByCertIdent(unknown.c_str(), uid.data()), 11);
}

// The name length is given in bytes: "Linda" plus a terminator is 6 char16_t, that is 12 bytes. A
// capacity of 11 answers 23, reports 12 and leaves the buffer untouched; a null buffer only
// reports the 12.
TEST_F(Identification, UidByFileSizesInBytes) {
  // The name is exactly aParamDataSize bytes: what follows is not read.
  const String name = Utf8ToString(PkiFile("linda.der"));
  const String padded = name + u"garbage-without-terminator";
  struct Case {
    bool Nil;
    int32_t Size;
    int32_t Result, SizeAfter;
  } cases[] = {{true, 0, 0, 12}, {false, 11, 23, 12}, {false, 12, 0, 12}, {false, 100, 0, 12}};
  // Bytes of the real name only; the padded string is passed so that reading past this length
  // would pick up the garbage suffix and fail.
  const auto nameBytes = static_cast<int32_t>(name.size() * 2);
  for (const auto& c : cases) {
    char16_t out[64];
    std::fill(std::begin(out), std::end(out), u'#');
    int32_t size = c.Size;
    EXPECT_EQ(E->ExportObject(25, padded.data(), nameBytes, 0, c.Nil ? nullptr : out, size), c.Result);
    EXPECT_EQ(size, c.SizeAfter);
    if (!c.Nil && c.Result == 0) {
      EXPECT_EQ(String(out), u"Linda");
    }
    if (!c.Nil && c.Result != 0) {
      EXPECT_EQ(out[0], u'#');
    }
  }
  Param(21, "OU");
  int32_t size = 0;
  EXPECT_EQ(E->ExportObject(25, name.data(), nameBytes, 0, nullptr, size), 0);
  EXPECT_EQ(size, 12);  // "Sales" and a terminator
  // A null name and a zero name length are both refused with 23 before any file is opened.
  EXPECT_EQ(E->ExportObject(25, nullptr, 4, 0, nullptr, size), 23);
  EXPECT_EQ(E->ExportObject(25, name.data(), 0, 0, nullptr, size), 23);
  const String missing = name + u".none";
  // A path with no file behind it answers 15, the same code GetUIDFromCertFile gives for a missing
  // file.
  EXPECT_EQ(E->ExportObject(25, missing.data(), static_cast<int32_t>(missing.size() * 2), 0, nullptr, size), 15);
}

// ExportObject 1 returns the certificate of a UID as PEM text. The reported size counts no
// terminator. A buffer one byte short answers 5, reports the needed size and writes nothing.
TEST_F(Identification, OpenKeySizesAndText) {
  Put("linda.der", AbDir, "Linda.cer");
  Put("lin.der", AbDir, "Lin.cer");
  Param(2, PkiFile("lin.der"));
  int32_t size = 0;
  ASSERT_EQ(E->ExportObject(1, u"Linda", 0, 0, nullptr, size), 0);
  const std::string expectedEnd = "-----END CERTIFICATE-----";
  ASSERT_GT(size, 100);
  // Eight spare '#' bytes after the needed size, so any write past the reported length is caught
  // at the check on out[size].
  std::vector<char> out(static_cast<size_t>(size) + 8, '#');
  int32_t small = size - 1;
  EXPECT_EQ(E->ExportObject(1, u"Linda", 0, 0, out.data(), small), 5);
  EXPECT_EQ(small, size);
  EXPECT_EQ(out[0], '#');
  int32_t exact = size;
  EXPECT_EQ(E->ExportObject(1, u"Linda", 0, 0, out.data(), exact), 0);
  EXPECT_EQ(exact, size);
  const std::string text(out.data(), static_cast<size_t>(size));
  EXPECT_EQ(text.substr(text.size() - expectedEnd.size()), expectedEnd);  // no terminator counted
  EXPECT_EQ(out[static_cast<size_t>(size)], '#');
  WriteFile(Home / "linda.pem", text);
  // The exported PEM is turned back into DER by openssl and compared byte for byte with the source
  // file, so the text must be a complete certificate.
  EXPECT_EQ(Shell("openssl x509 -in '" + (Home / "linda.pem") + "' -outform DER | cmp -s - '" + PkiFile("linda.der") +
                  "'"),
            0);
  // A UID that only occurs inside another subject is not a certificate of its own.
  EXPECT_EQ(E->ExportObject(1, u"Lind", 0, 0, nullptr, size), 11);
  // A null UID answers 11, the same code as an unknown UID.
  EXPECT_EQ(E->ExportObject(1, nullptr, 0, 0, nullptr, size), 11);
  Param(21, "");
  // With no UID location set, the lookup cannot start and answers 20.
  EXPECT_EQ(E->ExportObject(1, u"Linda", 0, 0, nullptr, size), 20);
}

// Before any import there is no own certificate (24). Import kind 13 accepts DER and PEM, and each
// import replaces the previous own certificate. Null data answers 23, and text that is not a
// certificate fails.
TEST_F(Identification, ImportedOwnCertificateIsTheCurrentUser) {
  std::vector<char16_t> uid(256, 0);
  EXPECT_EQ(E->GetCurrentUID(uid.data()), 24);
  const Bytes linda = ReadBytes(PkiFile("linda.der"));
  EXPECT_EQ(E->Import(13, 0, linda.data(), static_cast<int32_t>(linda.size())), 0);
  EXPECT_EQ(E->GetCurrentUID(uid.data()), 0);
  EXPECT_EQ(U8(uid.data()), "Linda");
  // Another own certificate replaces the first one at the next call.
  const Bytes lin = ReadBytes(PkiFile("lin.pem"));
  EXPECT_EQ(E->Import(13, 0, lin.data(), static_cast<int32_t>(lin.size())), 0);
  EXPECT_EQ(E->GetCurrentUID(uid.data()), 0);
  EXPECT_EQ(U8(uid.data()), "Lin");
  EXPECT_EQ(E->Import(13, 0, nullptr, 4), 23);
  const char junk[] = "not a certificate";
  EXPECT_NE(E->Import(13, 0, junk, sizeof junk), 0);
  // A configured own certificate file wins.
  Param(2, PkiFile("linda.crt"));
  // The configured file now gives "Linda" although "Lin" was imported last, so parameter 2 takes
  // precedence over the imported certificate.
  EXPECT_EQ(E->GetCurrentUID(uid.data()), 0);
  EXPECT_EQ(U8(uid.data()), "Linda");
}

TEST_F(Identification, ContainerNameRequestValue) {
  const uint8_t head[15] = {0x30, 0x1D, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xD0, 0x04, 0x05, 0x01, 0x04, 0x10};
  int32_t size = 0;
  // A size query with a null buffer gives 31: 15 fixed bytes followed by the 16 name characters as
  // single bytes.
  EXPECT_EQ(TCryptoAPI20_DLL::MakeContainerNameReqValue(u"0123456789abcdef", nullptr, size), 0);
  EXPECT_EQ(size, 31);
  uint8_t buf[40] = {};
  size = 30;
  // A 30-byte buffer is one short: the call answers 5 and still reports 31.
  EXPECT_EQ(TCryptoAPI20_DLL::MakeContainerNameReqValue(u"0123456789abcdef", buf, size), 5);
  EXPECT_EQ(size, 31);
  size = 40;
  // A 15-character name answers 32, so the name must have exactly 16 characters.
  EXPECT_EQ(TCryptoAPI20_DLL::MakeContainerNameReqValue(u"0123456789abcde", buf, size), 32);
  size = 40;
  ASSERT_EQ(TCryptoAPI20_DLL::MakeContainerNameReqValue(u"0123456789abcdef", buf, size), 0);
  EXPECT_EQ(size, 31);
  EXPECT_EQ(std::memcmp(buf, head, 15), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 15, 16), "0123456789abcdef");
  // The DER is one whole SEQUENCE that openssl parses.
  WriteFile(Home / "v.der", std::string(reinterpret_cast<char*>(buf), 31));
  std::string out;
  EXPECT_EQ(Shell("openssl asn1parse -inform DER -in '" + (Home / "v.der") + "'", &out), 0);
  EXPECT_NE(out.find("1.3.6.1.4.1.10244.5.1"), std::string::npos) << out;
}

TEST_F(Identification, PreviousCertificateValueNamesIssuerAndSerial) {
  PCCERT_CONTEXT cert = nullptr;
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("linda.der")), cert), 0);
  int32_t size = 0;
  // A size query first; one byte less answers 5, as the other size-checked builders do.
  ASSERT_EQ(TCryptoAPI20_DLL::MakePreviousCertValue(cert->pCertInfo, nullptr, size), 0);
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  int32_t small = size - 1;
  EXPECT_EQ(TCryptoAPI20_DLL::MakePreviousCertValue(cert->pCertInfo, buf.data(), small), 5);
  ASSERT_EQ(TCryptoAPI20_DLL::MakePreviousCertValue(cert->pCertInfo, buf.data(), size), 0);
  FCertFreeCertificateContext(cert);
  WriteFile(Home / "aki.der", std::string(buf.begin(), buf.end()));
  std::string out;
  EXPECT_EQ(Shell("openssl asn1parse -inform DER -in '" + (Home / "aki.der") + "'", &out), 0);
  // The issuer's name appears in openssl's parse, so the value carries the issuer as well as the
  // serial.
  EXPECT_NE(out.find("Trust Intermediate"), std::string::npos) << out;
  // The serial as [2] with its content octets as encoded.
  ASSERT_GE(buf.size(), 4u);
  EXPECT_EQ(HexOf(buf.data() + buf.size() - 4, 4), "82020A1B");
}

// The prefix is matched without regard to case. The serial is the text after the last underscore,
// up to the next backslash, with leading zeros dropped ("00A1B2" becomes "A1B2"). With no closing
// backslash, or a different prefix, the result is empty, and "old" is replaced by that empty text.
TEST_F(Identification, SerialFromDeviceName) {
  struct Case {
    const char16_t* Prefix;
    const char16_t* Device;
    const char* Serial;
  } cases[] = {
      {u"SCARD\\ETOKEN", u"SCARD\\ETOKEN_PRO_00A1B2\\0001", "A1B2"},
      {u"SCARD\\RUTOKEN", u"scard\\rutoken_ecp_0042\\x", "42"},
      {u"SCARD\\RUTOKEN", u"SCARD\\RUTOKEN_ECP_0042", ""},
      {u"SCARD\\ETOKEN", u"SCARD\\RUTOKEN_1\\x", ""},
  };
  for (const auto& c : cases) {
    String serial = u"old";
    TCryptoAPI20_DLL::GetSerialFromDeviceName(c.Prefix, c.Device, serial);
    EXPECT_EQ(U8(serial), c.Serial) << U8(c.Device);
  }
}

}  // namespace
}  // namespace korvel::test

namespace korvel::test {
namespace {

using namespace korvel::signcore;

// An engine whose parameter reads fail: every handler answers 3 with its own name.
class ThrowingEngine : public TCryptoAPI20Engine {
 public:
  // Every handler tested below reads a parameter first, so setting Throw makes each of them fail
  // inside its own exception handler.
  String GetParamValue(int32_t Index) override {
    if (Throw) throw Exception("parameters unreadable");
    return TCryptoAPI20Engine::GetParamValue(Index);
  }
  bool Throw = false;
};

using Handlers = TrustTest;

// Each call must answer 3 and leave its handler's own name, with the exception text, as the last
// exception info. One engine serves all the calls, so each entry overwrites the one before it.
TEST_F(Handlers, ExceptionsAnswer3WithTheHandlersName) {
  ThrowingEngine e;
  e.Throw = true;
  const uint8_t b[4] = {1, 2, 3, 4};
  int32_t size = 0;
  struct Case {
    std::function<int32_t()> Call;
    std::string Text;
  } cases[] = {
      {[&] { return e.Import(23, 0, b, 4); }, "TCryptoAPI20Engine.IncludeCRLCa\xD1\x81heOnly: Exception: parameters unreadable"},
      {[&] { return e.Import(9, 0, b, 4); }, "TCryptoAPI20Engine.IncludeCRLBuffer: Exception: parameters unreadable"},
      {[&] { return e.Import(13, 0, b, 4); }, "TCryptoAPI20Engine.ImportSelfCertificate: Exception: parameters unreadable"},
      {[&] { return e.IncludeCRL(Utf8ToString(PkiFile("crl1.der")).c_str()); }, "TCryptoAPI20Engine.IncludeCRL: Exception: parameters unreadable"},
      {[&] { return e.ExportObject(1, u"x", 0, 0, nullptr, size); },
       "TCryptoAPI20Engine.GetCertificateByUID: Exception: parameters unreadable"},
      {[&] { return e.ExportObject(25, u"/x", 4, 0, nullptr, size); },
       "TCryptoAPI20Engine.ExportUIDByFile: Exception: parameters unreadable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Call(), 3) << c.Text;
    EXPECT_EQ(StringToUtf8(e.FiledCause().GetLastExceptionInfo()), c.Text);
  }
}

TEST_F(Handlers, LongCertificateTextAfterTheFirstBuffer) {
  Put("big.der", AbDir, "Big.cer");
  int32_t size = 0;
  ASSERT_EQ(E->ExportObject(1, u"Big", 0, 0, nullptr, size), 0);
  // The certificate is larger than the first buffer the text is built in, so the length query and
  // the round trip through openssl check the text built past that first buffer.
  EXPECT_GT(size, 13828);
  std::vector<char> out(static_cast<size_t>(size));
  ASSERT_EQ(E->ExportObject(1, u"Big", 0, 0, out.data(), size), 0);
  WriteFile(Home / "big.pem", std::string(out.begin(), out.end()));
  EXPECT_EQ(Shell("openssl x509 -in '" + (Home / "big.pem") + "' -outform DER | cmp -s - '" + PkiFile("big.der") + "'"),
            0);
}

TEST_F(Handlers, WrapperLookUps) {
  Put("root.der", CaDir, "root.cer");
  Put("inter.der", CaDir, "inter.cer");
  Put("linda.der", AbDir, "Linda.cer");
  TCryptoAPI20_DLL* w = Wrapper();
  TPubKeyIdentifiers p = Ident();
  PCCERT_CONTEXT linda = nullptr, lin = nullptr, found = nullptr;
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("linda.der")), linda), 0);
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("lin.der")), lin), 0);
  // By serial and issuer in the correspondent store.
  EXPECT_EQ(w->GetPublicKeyObjectsBySNandIssuer(p, linda->pCertInfo, found), 0);
  ASSERT_NE(found, nullptr);
  FCertFreeCertificateContext(found);
  EXPECT_EQ(w->GetPublicKeyObjectsBySNandIssuer(p, lin->pCertInfo, found), 47);
  TPubKeyIdentifiers bad = p;
  bad.aUIDLocation.clear();
  EXPECT_EQ(w->GetPublicKeyObjectsBySNandIssuer(bad, linda->pCertInfo, found), 20);
  EXPECT_EQ(w->GetPublicKeyObjects(bad, u"Linda", found, false), 20);
  bad = p;
  bad.aContainerNameLocation.clear();
  EXPECT_EQ(w->GetPublicKeyObjects(bad, u"Linda", found, false), 32);
  // By serial in the store: the UID of the location.
  String uid;
  // Without an own certificate the lookup answers 24. After parameter 2 is set, the record must be
  // built again, because Ident reads the parameters only when it is called.
  EXPECT_EQ(w->GetUIDBySN(p, u"0A1B", uid), 24);  // no own certificate
  Param(2, PkiFile("lin.der"));
  p = Ident();
  EXPECT_EQ(w->GetUIDBySN(p, u"0A1B", uid), 0);
  EXPECT_EQ(uid, u"Linda");
  EXPECT_EQ(w->GetUIDBySN(p, u"0B1B", uid), 11);
  String name, container;
  EXPECT_EQ(w->GetCurrentCertName(p, name, 0, 0, false), 0);
  EXPECT_EQ(name, u"Lin");
  EXPECT_EQ(w->GetCurrentCertCN(p, name), 0);
  EXPECT_EQ(name, u"Lin");
  EXPECT_TRUE(w->CheckSelfCertificateLoaded(p));
  EXPECT_TRUE(w->IsAbonent_InStore(u"Linda", p));
  EXPECT_FALSE(w->IsAbonent_InStore(u"Lind", p));
  // The system MY store.
  EXPECT_EQ(w->GetCertFrom_MY_Store(linda, found), 57);
  HCERTSTORE my = FCertOpenSystemStoreA(0, "MY");
  ASSERT_TRUE(FCertAddCertificateContextToStore(my, linda, 3, nullptr));
  FCertCloseStore(my, 0);
  EXPECT_EQ(w->GetCertFrom_MY_Store(linda, found), 0);  // reopened once
  ASSERT_NE(found, nullptr);
  FCertFreeCertificateContext(found);
  // Both loaded contexts are freed here, after their last use by the MY-store lookups.
  FCertFreeCertificateContext(linda);
  FCertFreeCertificateContext(lin);
  // Requests: the subject's attribute, or the fixed text for serial locations.
  EXPECT_EQ(TCryptoAPI20_DLL::GetUIDFromReqFile(Utf8ToString(PkiFile("linda.csr")), u"2.5.4.11", uid), 0);
  EXPECT_EQ(uid, u"Sales");
  EXPECT_EQ(TCryptoAPI20_DLL::GetUIDFromReqFile(Utf8ToString(PkiFile("linda.csr")), u"SN", uid), 0);
  EXPECT_EQ(uid, u"Certificate Serial Number");
  EXPECT_EQ(TCryptoAPI20_DLL::GetUIDFromReqFile(Utf8ToString(Home / "none.req"), u"SN", uid), 15);
  EXPECT_EQ(w->GetKeySpecByAlgOID(u"1.2.840.10045.2.1"), 1u);
}

TEST_F(Handlers, PublicKeyReportThroughTheReportUnit) {
  Put("linda.der", AbDir, "Linda.cer");
  TCryptoAPI20_DLL* w = Wrapper();
  const TPubKeyIdentifiers p = Ident();
  String report;
  // The engine's own certificate report, ending in the check lines.
  ASSERT_EQ(w->GetPublicKeyReport(u"Linda", p, report), 0);
  EXPECT_NE(report.find(u"\r\n\r\nCheckRes="), String::npos);
  // The report source is replaced with one that writes only the serial. An unknown UID still
  // answers 11, because the certificate is looked up before the source is called.
  SetCertReportSource([](TCryptoAPI20_DLL&, const TPubKeyIdentifiers&, PCCERT_CONTEXT Cert, String& Report) {
    TCryptoAPI20_DLL::GetUIDFromCertContext(Cert, u"SN", Report);
    Report = u"SN=" + Report;
    return 0;
  });
  EXPECT_EQ(w->GetPublicKeyReport(u"Linda", p, report), 0);
  EXPECT_EQ(report, u"SN=0A1B");
  EXPECT_EQ(w->GetPublicKeyReport(u"Nobody", p, report), 11);
  // The source set above is cleared, so it does not reach later tests through this global setting.
  SetCertReportSource(nullptr);
}

}  // namespace
}  // namespace korvel::test

namespace korvel::test {
namespace {

using namespace korvel::signcore;

using Helpers = TrustTest;

TEST_F(Helpers, SubjectKeyIdentifierAsText) {
  // The identifier's bytes read as text, cut before "-K".
  PCCERT_CONTEXT cert = nullptr;
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("skid.der")), cert), 0);
  String text = u"old";
  // The "old" text must be replaced, so this also checks that the output is overwritten rather
  // than appended to.
  TCryptoAPI20_DLL::GetSubjectKeyIdText(cert, text);
  EXPECT_EQ(text, u"KEY0001");
  FCertFreeCertificateContext(cert);
}

TEST_F(Helpers, UniqueContainerNameWithItsNul) {
  TCryptoAPI20_DLL* w = Wrapper();
  ::HCRYPTPROV prov = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&prov, reinterpret_cast<LPCWSTR>(u"trust-test"), nullptr, 1, 8));
  AnsiString name = "unchanged";
  // The name must come back non-empty, ending in one NUL, and within 256 bytes.
  EXPECT_EQ(w->GetUniqueContainerName(prov, name), 0);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.back(), '\0');
  EXPECT_LE(name.size(), 256u);
  // The provider's own answer, cut at its NUL, with one NUL added.
  DWORD len = 0;
  ASSERT_TRUE(FCryptGetProvParam(prov, 36, nullptr, &len, 0));
  // One zero byte more than the provider asked for, so std::string stops at a NUL even if the
  // provider's answer has none of its own.
  std::vector<char> direct(len + 1, 0);
  ASSERT_TRUE(FCryptGetProvParam(prov, 36, reinterpret_cast<BYTE*>(direct.data()), &len, 0));
  EXPECT_EQ(name, std::string(direct.data()) + '\0');
  FCryptReleaseContext(prov, 0);
  // A failing call leaves the name alone.
  name = "unchanged";
  // A null provider handle makes the call fail, and the name keeps its earlier value.
  EXPECT_NE(w->GetUniqueContainerName(0, name), 0);
  EXPECT_EQ(name, "unchanged");
}

}  // namespace
}  // namespace korvel::test

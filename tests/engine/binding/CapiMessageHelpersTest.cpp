// The two helpers that read messages: the signing time of a CMS signature and the request
// inside a CMC message, over the CryptoAPI library, against messages the openssl command
// line makes and reads.
#include <cstring>
#include <ctime>
#include <regex>

#include "support/EngineHelpers.h"
#include "engine/binding/capi_cert.h"
#include "engine/binding/capi_lib.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

// Converts to UTF-8 so that gtest can compare the library's String results with std::string values
// and print them when they differ.
std::string Text(const String& s) { return StringToUtf8(s); }

// Builds one DER element from a tag byte, a definite length and the body. Bodies under 0x80 bytes
// get the one-byte short form. Longer bodies get 0x82 and then two big-endian length bytes, which
// hold only the size's low 16 bits. For example, a 300-byte body gives 0x82 0x01 0x2C.
Bytes Der(uint8_t tag, const Bytes& body) {
  Bytes out{tag};
  const size_t n = body.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Copies the characters byte for byte, without a terminating zero, so the bytes can become a DER
// body or data to sign.
Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Each test gets its own temporary directory. The base SetUp runs first so that the fixture's key
// and certificate files are in place before any shell command uses them.
class MessageHelpers : public EngineHelpersTest {
 protected:
  void SetUp() override {
    EngineHelpersTest::SetUp();
    // This is the same text that LibrarySign signs, so messages from openssl and from the library
    // cover the same content.
    Data = Dir.Write("data.txt", "payment order 17");
  }
  // openssl cms -sign with the fixture's RSA key; extra options as given.
  Bytes OpensslSign(const std::string& options) {
    // Every call writes to the same file, so a later signature overwrites an earlier one. Callers
    // keep the returned bytes, not the path.
    const std::string out = Dir / "signed.der";
    // -binary keeps the data byte for byte. Without -nodetach in the options, openssl makes a
    // detached signature; with -noattr it writes no signed attributes.
    const std::string cmd = "openssl cms -sign -binary -outform DER -md sha256 -signer " + Fix().Dir + "/rsa.pem" +
                            " -inkey " + Fix().Dir + "/rsa.key -in " + Data + " -out " + out + " " + options;
    // Errors from openssl are discarded, and a failed command only fails this expectation with the
    // command text. The tests then check that the bytes are not empty before using them.
    EXPECT_EQ(Shell(cmd + " 2>/dev/null"), 0) << cmd;
    return ReadBytes(out);
  }
  // The signing time openssl prints for a message, as "dd.mm.yyyy hh:nn:ss"; empty when it
  // prints none.
  std::string OpensslSigningTime(const Bytes& msg) {
    // The message goes into its own file so that the openssl print never reads the signing output
    // file.
    const std::string path = Dir.Write("print.der", std::string(msg.begin(), msg.end()));
    std::string print;
    Shell("openssl cms -cmsout -print -inform DER -in " + path, &print);
    std::smatch m;
    // The lazy match takes the first UTCTIME after the attribute name, even across line breaks.
    // Only the UTCTIME form is matched; anything else leaves the result empty.
    static const std::regex kTime(R"(signingTime[\s\S]*?UTCTIME:([A-Z][a-z]{2}) +(\d+) (\d\d:\d\d:\d\d) (\d{4}) GMT)");
    if (!std::regex_search(print, m, kTime)) return {};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    // A month abbreviation that is not in the table leaves month at 0.
    for (int i = 0; i < 12; ++i)
      if (m[1] == kMonths[i]) month = i + 1;
    char buf[32];
    // The day goes through stoi because openssl may pad it with spaces, which " +" in the pattern
    // allows. For example, "Dec  4 12:05:07 2026 GMT" becomes "04.12.2026 12:05:07".
    std::snprintf(buf, sizeof buf, "%02d.%02d.%s %s", std::stoi(m[2]), month, m[4].str().c_str(), m[3].str().c_str());
    return buf;
  }
  // A message signed by the CryptoAPI library with the fixture's key and the given
  // authenticated attribute (OID, one DER value).
  Bytes LibrarySign(const char* AttrOid, const Bytes& AttrValue) {
    // The fixture's key and certificate are packed into PKCS#12 with password "x", because the
    // library can only import a signer it can use from such a file.
    const std::string pfx = Dir / "rsa.pfx";
    EXPECT_EQ(Shell("openssl pkcs12 -export -inkey " + Fix().Dir + "/rsa.key -in " + Fix().Dir + "/rsa.pem" +
                    " -passout pass:x -out " + pfx),
              0);
    Bytes bytes = ReadBytes(pfx);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    HCERTSTORE store = FPFXImportCertStore(&blob, u"x", 0);
    EXPECT_TRUE(store);
    // If the import fails, the result is empty, which the tests reject with ASSERT_FALSE before
    // any parsing.
    if (!store) return {};
    // The certificate taken is the first one the store enumerates, and it becomes the signing
    // certificate.
    PCCERT_CONTEXT cert = FCertEnumCertificatesInStore(store, nullptr);
    // The CryptoAPI structures have non-const pointer fields, so the test's const buffers are
    // cast. The attribute carries exactly one value.
    CRYPT_ATTR_BLOB value{static_cast<DWORD>(AttrValue.size()), const_cast<BYTE*>(AttrValue.data())};
    CRYPT_ATTRIBUTE attr{const_cast<char*>(AttrOid), 1, &value};
    CRYPT_SIGN_MESSAGE_PARA p{};
    p.cbSize = sizeof p;
    p.dwMsgEncodingType = CAPI_ENCODING;
    p.pSigningCert = cert;
    // The SHA-256 OID is the same digest that the openssl side uses.
    p.HashAlgorithm.pszObjId = const_cast<char*>("2.16.840.1.101.3.4.2.1");
    p.cAuthAttr = 1;
    p.rgAuthAttr = &attr;
    const Bytes data = Ascii("payment order 17");
    const BYTE* parts[] = {data.data()};
    DWORD sizes[] = {static_cast<DWORD>(data.size())};
    DWORD n = 0;
    Bytes out;
    // With a null buffer, the first call only writes the needed size into n. The second call fills
    // the buffer. The resize after it keeps the length that the second call reports. The second
    // argument is the detached flag, so the message holds no content.
    if (FCryptSignMessage(&p, 1, 1, parts, sizes, nullptr, &n)) {
      out.resize(n);
      EXPECT_TRUE(FCryptSignMessage(&p, 1, 1, parts, sizes, out.data(), &n));
      out.resize(n);
    }
    // The certificate context and the store are released on every path after a successful import,
    // whether or not the signing worked.
    FCertFreeCertificateContext(cert);
    FCertCloseStore(store, 0);
    return out;
  }
  TTempDir Dir;
  std::string Data;
};

// Covers four openssl forms: attached, detached, detached without certificates, and without signed
// attributes. The helper must return 0 for each.
TEST_F(MessageHelpers, SigningTimeOfOpensslSignatures) {
  struct Case {
    const char* Name;
    const char* Options;
    bool HasTime;
  } cases[] = {
      {"attached", "-nodetach", true},
      {"detached", "", true},
      {"detached, no certificate", "-nocerts", true},
      {"no signed attributes", "-noattr", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes msg = OpensslSign(c.Options);
    ASSERT_FALSE(msg.empty());
    // The trace is cleared after signing, so the counts below see only the helper's own lines.
    ClearTrace();
    // The preset 123 shows whether the helper writes the time: with no signed attributes it must
    // come back as 0.
    TDateTime time = 123;
    ASSERT_EQ(GetSigningTime(msg.data(), static_cast<DWORD>(msg.size()), time), 0);
    const std::string printed = OpensslSigningTime(msg);
    EXPECT_EQ(printed.empty(), !c.HasTime);
    if (c.HasTime) {
      // The helper's time, as text, must match the text that openssl prints.
      EXPECT_EQ(Text(DateTimeToText(time)), printed);
      EXPECT_EQ(Count("GetSigningTime - SigningTime: " + printed), 1u);
    } else {
      EXPECT_EQ(time, 0);
      // A signer without authenticated attributes: nothing searched, nothing told.
      EXPECT_EQ(Count("GetSigningTime - SigningTime"), 0u);
    }
  }
}

TEST_F(MessageHelpers, SigningTimeOfLibrarySignatures) {
  // Tag 0x17 is UTCTime and tag 0x18 is GeneralizedTime. The expected text reads the two-digit
  // year 26 as 2026. 2051 is out of UTCTime's range, so it needs GeneralizedTime.
  const Bytes utc = Der(0x17, Ascii("261214120507Z"));
  const Bytes generalized = Der(0x18, Ascii("20510101000000Z"));
  struct Case {
    const char* Name;
    const char* Oid;
    Bytes Value;
    const char* Expected;  // the time text; nullptr: a decoding error
  } cases[] = {
      {"UTC time", "1.2.840.113549.1.9.5", utc, "14.12.2026 12:05:07"},
      {"generalized time after 2049", "1.2.840.113549.1.9.5", generalized, "01.01.2051 00:00:00"},
      // Signed attributes without a signing time: time 0, and the search is told.
      {"other attribute only", "1.2.643.2.45.1.1.1", Der(0x04, Ascii("dev")), "30.12.1899 00:00:00"},
      {"signing time that is no time", "1.2.840.113549.1.9.5", Der(0x04, Ascii("dev")), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes msg = LibrarySign(c.Oid, c.Value);
    ASSERT_FALSE(msg.empty());
    ClearTrace();
    TDateTime time = 123;
    // The return code is kept so that both outcomes can be checked: 0 with a matching trace line,
    // or a failure code with time reset to 0.
    const int32_t rc = GetSigningTime(msg.data(), static_cast<DWORD>(msg.size()), time);
    if (c.Expected) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(Text(DateTimeToText(time)), c.Expected);
      EXPECT_EQ(Count(std::string("GetSigningTime - SigningTime: ") + c.Expected), 1u);
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(time, 0);
      EXPECT_EQ(Count("GetSigningTime - FCryptDecodeObject szOID_RSA_signingTime len"), 1u);
    }
  }
}

TEST_F(MessageHelpers, SigningTimeOfBytesThatAreNoMessage) {
  const Bytes junk = Ascii("no message at all");
  TDateTime time = 123;
  // Bytes that are no CMS message at all must give a nonzero code and reset the preset time to 0.
  EXPECT_NE(GetSigningTime(junk.data(), static_cast<DWORD>(junk.size()), time), 0);
  EXPECT_EQ(time, 0);
  // The failed update is only told; the reading that follows fails with the code.
  EXPECT_EQ(Count("GetSigningTime - FCryptMsgUpdate"), 1u);
  EXPECT_EQ(Count("GetSigningTime - FCryptMsgGetParam CMSG_SIGNER_AUTH_ATTR_PARAM (len)"), 1u);
}

// A CMC request message: PKIData (controls, requests, contents, others) signed by openssl
// with the content type of PKIData; the request is a tagged certification request.
Bytes CmcMessage(const TTempDir& dir, const Bytes& request) {
  Bytes requests;
  if (!request.empty()) {
    Bytes tagged = Der(0x02, {0x01});
    tagged.insert(tagged.end(), request.begin(), request.end());
    requests = Der(0xA0, tagged);
  }
  Bytes body = Der(0x30, {});
  const Bytes r = Der(0x30, requests);
  body.insert(body.end(), r.begin(), r.end());
  // These are the last two members of PKIData, each an empty SEQUENCE written directly as 30 00.
  for (int i = 0; i < 2; ++i) body.insert(body.end(), {0x30, 0x00});
  const Bytes pki = Der(0x30, body);
  const std::string in = dir.Write("pkidata.der", std::string(pki.begin(), pki.end()));
  // -econtent_type sets the inner content type to the PKIData OID, and -nodetach puts PKIData
  // inside the message, which the helpers need to reach the request.
  const std::string cmd = "openssl cms -sign -binary -nodetach -outform DER -econtent_type 1.3.6.1.5.5.7.12.2 -signer " +
                          Fix().Dir + "/rsa.pem -inkey " + Fix().Dir + "/rsa.key -in " + in + " -out " + dir / "cmc.der";
  EXPECT_EQ(Shell(cmd + " 2>/dev/null"), 0) << cmd;
  // The file names are fixed, so a second call overwrites the first. Callers keep the returned
  // bytes.
  return ReadBytes(dir / "cmc.der");
}

// The request's common name as the helper hands it out; the code of the helper.
int32_t RequestName(int32_t (*Helper)(const BYTE*, DWORD, void*, DWORD&), const Bytes& in, std::string& cn) {
  // cn is cleared first, so a failing helper leaves it empty, which the test expects.
  cn.clear();
  DWORD len = 0;
  // First call: a null buffer asks only for the size, in len.
  int32_t rc = Helper(in.data(), static_cast<DWORD>(in.size()), nullptr, len);
  if (rc != 0) return rc;
  // A uint64_t vector gives 8-byte alignment for the CERT_REQUEST_INFO that starts the buffer. len
  // / 8 + 1 rounds up: for example, len 300 gives 38 elements, which is 304 bytes.
  std::vector<uint64_t> buf(len / 8 + 1);
  rc = Helper(in.data(), static_cast<DWORD>(in.size()), buf.data(), len);
  if (rc != 0) return rc;
  const auto* req = reinterpret_cast<const CERT_REQUEST_INFO*>(buf.data());
  String value;
  GetAttribFromEncodedSubject(req->Subject.pbData, req->Subject.cbData, "2.5.4.3", value);
  cn = StringToUtf8(value);
  return 0;
}

TEST_F(MessageHelpers, RequestFromCmcMessages) {
  // The fixture's PKCS#10 request has the common name "Request", which every successful case must
  // return.
  const Bytes csr = ReadBytes(Fix().CsrDer);
  const Bytes withRequest = CmcMessage(Dir, csr);
  const Bytes withoutRequest = CmcMessage(Dir, {});
  struct Case {
    const char* Name;
    int32_t (*Helper)(const BYTE*, DWORD, void*, DWORD&);
    const Bytes* In;
    int32_t Expected;
  } cases[] = {
      {"CMC helper, request", GetCertificateRequestFromCMC, &withRequest, 0},
      {"CMC helper, no request", GetCertificateRequestFromCMC, &withoutRequest, 1168},
      {"request info falls back to CMC", GetCertificateRequestInfo, &withRequest, 0},
      {"request info of a CMC message without request", GetCertificateRequestInfo, &withoutRequest, 1168},
      {"request info of PKCS#10", GetCertificateRequestInfo, &csr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string cn;
    EXPECT_EQ(RequestName(c.Helper, *c.In, cn), c.Expected);
    EXPECT_EQ(cn, c.Expected == 0 ? "Request" : "");
  }
  // A PKCS#10 request is no CMC message: the message reading fails with the code.
  ClearTrace();
  std::string cn;
  EXPECT_NE(RequestName(GetCertificateRequestFromCMC, csr, cn), 0);
  // The failed update is traced, and the failure that is returned comes from the size query that
  // follows.
  EXPECT_EQ(Count("GetCertificateRequestFromCMC - CryptMsgUpdate"), 1u);
  EXPECT_EQ(Count("GetCertificateRequestFromCMC - CryptMsgGetParam len"), 1u);
  // Through the buffer reader, as base64 text too.
  const std::string b64 = Dir.Write("cmc.b64", "");
  // base64 -w 64 breaks the text into 64-character lines, so the buffer reader must decode
  // line-broken base64 before it finds the CMC message inside.
  Shell("base64 -w 64 " + Dir.Write("cmc-request.der", std::string(withRequest.begin(), withRequest.end())) + " > " +
        b64);
  EXPECT_EQ(RequestName(GetCertificateRequestByBuffer, ReadBytes(b64), cn), 0);
  EXPECT_EQ(cn, "Request");
}

TEST_F(MessageHelpers, RequestInfoThatDoesNotFitAnswersItsSize) {
  const Bytes csr = ReadBytes(Fix().CsrDer);
  DWORD need = 0;
  // The size query gives the full length that the decoded request needs.
  ASSERT_EQ(GetCertificateRequestInfo(csr.data(), static_cast<DWORD>(csr.size()), nullptr, need), 0);
  std::vector<uint64_t> small(2);
  DWORD len = 16;
  // A 16-byte buffer is too small, so the helper must return 234 and put the needed size into len
  // instead of writing.
  EXPECT_EQ(GetCertificateRequestInfo(csr.data(), static_cast<DWORD>(csr.size()), small.data(), len), 234);
  EXPECT_EQ(len, need);
}

}  // namespace
}  // namespace korvel::test

// The PEM writer: base64 lines of 76 characters, the armour, the NUL that belongs to the
// text, and openssl reading back what was written.
#include "engine/binding/CapiPem.h"
#include "engine/wrapper/capi2_h.h"
#include "TrustTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

using Pem = TrustTest;

// 57 bytes fill exactly 76 characters, so 58 bytes add a 4-character line. 200 bytes make
// ceil(200/3) = 67 groups, which is 268 characters: 76 + 76 + 76 + 40.
TEST_F(Pem, Base64LinesOf76CharactersWithoutTrailingBreak) {
  struct Case {
    size_t Bytes;
    std::vector<size_t> Lines;
  } cases[] = {{0, {}}, {1, {4}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}, {200, {76, 76, 76, 40}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.Bytes);
    // i * 7 + 3 wraps at 256 and gives varied bytes without a fixture file.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    AnsiString text;
    EncodeBase64Lines(data.data(), static_cast<int64_t>(data.size()), text);
    std::vector<size_t> lines;
    size_t from = 0;
    while (from < text.size()) {
      const size_t crlf = text.find("\r\n", from);
      lines.push_back((crlf == std::string::npos ? text.size() : crlf) - from);
      if (crlf == std::string::npos) break;
      from = crlf + 2;
    }
    EXPECT_EQ(lines, c.Lines) << c.Bytes;
    // Lines are joined by CRLF with nothing after the last one; for empty text the search starts
    // at 0 and finds nothing.
    EXPECT_EQ(text.find('\n', text.size() ? text.size() - 1 : 0), std::string::npos) << c.Bytes;
    if (c.Bytes) {
      std::string b64;
      for (char ch : text)
        if (ch != '\r' && ch != '\n') b64 += ch;
      std::string hexIn;
      TTempDir t;
      WriteFile(t / "in.bin", std::string(data.begin(), data.end()));
      WriteFile(t / "in.b64", b64 + "\n");
      // With the breaks stripped, the command-line base64 decoder must give back the input bytes;
      // cmp -s exits 0 only for identical files.
      EXPECT_EQ(Shell("base64 -d '" + (t / "in.b64") + "' | cmp -s - '" + (t / "in.bin") + "'"), 0) << c.Bytes;
    }
  }
}

TEST_F(Pem, CertificateAndCrlTextsEndWithNulAndReadBackWithOpenssl) {
  PCCERT_CONTEXT cert = nullptr;
  ASSERT_EQ(TCryptoAPI20_DLL::LoadCertFile(Utf8ToString(PkiFile("root.der")), cert), 0);
  AnsiString text;
  CertToPEM(cert, text);
  FCertFreeCertificateContext(cert);
  // The NUL is the last byte of the text, right after the END line, with no line break between
  // them.
  const std::string end = std::string("\r\n-----END CERTIFICATE-----") + '\0';
  ASSERT_GT(text.size(), end.size());
  EXPECT_EQ(text.substr(0, 29), "-----BEGIN CERTIFICATE-----\r\n");
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
  WriteFile(Home / "c.pem", text);
  // openssl must read the PEM despite its trailing NUL, and its DER output must equal the source
  // file byte for byte.
  EXPECT_EQ(Shell("openssl x509 -in '" + (Home / "c.pem") + "' -outform DER | cmp -s - '" + PkiFile("root.der") + "'"),
            0);

  PCCRL_CONTEXT crl = nullptr;
  ASSERT_EQ(TCryptoAPI20_DLL::CreateCRLContextByFile(Utf8ToString(PkiFile("crl1.der")), crl), 0);
  CRLToPEM(crl, text);
  FCertFreeCRLContext(crl);
  EXPECT_EQ(text.substr(0, 26), "-----BEGIN X509 CRL-----\r\n");
  const std::string crlEnd = std::string("\r\n-----END X509 CRL-----") + '\0';
  EXPECT_EQ(text.substr(text.size() - crlEnd.size()), crlEnd);
  WriteFile(Home / "c.crl", text);
  EXPECT_EQ(Shell("openssl crl -in '" + (Home / "c.crl") + "' -outform DER | cmp -s - '" + PkiFile("crl1.der") + "'"),
            0);
}

}  // namespace
}  // namespace korvel::test

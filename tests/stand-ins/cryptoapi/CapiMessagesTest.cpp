// Signed and enveloped messages, PFX import, CRLs and chains of the CryptoAPI library,
// checked against the openssl command line.
#include <openssl/cms.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/CapiMsgApi.h"
#include "support/CapiTestUtil.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

// Tests the library's message, certificate store and chain functions. Each test builds its inputs
// from files in the test PKI folder and checks the library's output two ways: through its own
// decode and verify calls, and through the openssl command line or OpenSSL's CMS parser. Files
// pass between the library and openssl through the fixture's folder Dir, and Shell runs the
// commands. CapiMsg imports the leaf's PFX in SetUp and keeps the store and its first certificate
// open in holder objects for the whole test; the enveloped-message fixture reuses them. Library
// calls mostly follow the two-call pattern: a null buffer asks for a size, a buffer of that size
// is filled, and the result is trimmed to the returned count.
std::string Pki(const std::string& name) { return std::string(KORVEL_TEST_PKI) + "/" + name; }

// Every PFX file of the test PKI opens with this password; PfxErrors passes a different one to get
// ERROR_INVALID_PASSWORD.
const std::u16string kPassword = u"secret";

// Closes the store when the holder leaves scope. A null handle, as from a failed import, is
// skipped, so tests can check H after building the holder.
struct StoreHolder {
  HCERTSTORE H = nullptr;
  ~StoreHolder() {
    if (H) CertCloseStore(H, 0);
  }
};

// Frees the certificate context when the holder leaves scope, for example the first certificate
// that CertEnumCertificatesInStore returned.
struct CertHolder {
  PCCERT_CONTEXT C = nullptr;
  ~CertHolder() {
    if (C) CertFreeCertificateContext(C);
  }
};

// Imports a PFX file of the test PKI; the store's first certificate.
HCERTSTORE ImportPfx(const std::string& file, const std::u16string& password, DWORD flags = 0) {
  Bytes pfx = ReadBytes(Pki(file));
  // The blob borrows pfx's bytes, and pfx lives only until this function returns.
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
  // Null on failure. Callers read GetLastError right after, as PfxErrors does for a wrong
  // password. flags passes options such as CRYPT_EXPORTABLE straight through.
  return PFXImportCertStore(&blob, password.c_str(), flags);
}


// Copies the string's chars as raw bytes with no terminator. A UTF-8 literal, as in the GOST test,
// keeps its multi-byte sequences.
Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A UTCTime signing-time attribute value.
const Bytes kSigningTime = [] {
  std::string t = "261214120000Z";
  // 0x17 is the DER UTCTime tag, followed by a one-byte length. The 13 characters fit the short
  // form.
  Bytes v = {0x17, static_cast<uint8_t>(t.size())};
  // The attribute value is the whole encoding: tag, length and text, 15 bytes.
  // DecodedMessageParameters compares the decoded value against all of them.
  v.insert(v.end(), t.begin(), t.end());
  return v;
}();
// An OCTET STRING as the value of an unauthenticated attribute of our own.
const Bytes kDeviceValue = {0x04, 0x03, 'd', 'e', 'v'};

// OpenSSL reads the message and writes it back byte for byte: exact DER, with nothing after
// it; the message's content, as OpenSSL sees it.
Bytes ExactDerContent(const Bytes& msg) {
  // d2i advances q past the bytes it consumed, so the check below shows whether the parse used the
  // message to its last byte.
  const unsigned char* q = msg.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(msg.size()));
  if (!cms) {
    ADD_FAILURE() << "not a CMS message";
    // A message OpenSSL cannot parse records a failure and yields empty content. For empty data,
    // the caller's comparison would still match, so the failure mark is what catches it.
    return {};
  }
  // Bytes left over after the ContentInfo fail here, even when the parse itself succeeded.
  EXPECT_EQ(q, msg.data() + msg.size());
  unsigned char* again = nullptr;
  // The re-encoding is compared byte for byte with the input, so any encoding difference from
  // OpenSSL's output fails the check.
  const int len = i2d_CMS_ContentInfo(cms, &again);
  EXPECT_GT(len, 0);
  EXPECT_TRUE(len > 0 && Bytes(again, again + len) == msg) << "not exact DER";
  // The buffer i2d allocated belongs to OpenSSL and is released with its own free.
  OPENSSL_free(again);
  Bytes content;
  // A detached message has no embedded content, so content stays empty. Callers use this only on
  // attached messages.
  if (ASN1_OCTET_STRING** c = CMS_get0_content(cms); c && *c)
    content.assign((*c)->data, (*c)->data + (*c)->length);
  CMS_ContentInfo_free(cms);
  return content;
}

// A parameter of a message handle under the size query.
Bytes MsgParam(HCRYPTMSG m, DWORD type, DWORD index = 0) {
  DWORD n = 0;
  // The size query: a null buffer makes n the room the parameter needs.
  EXPECT_TRUE(CryptMsgGetParam(m, type, index, nullptr, &n)) << std::hex << GetLastError();
  Bytes out(n);
  EXPECT_TRUE(CryptMsgGetParam(m, type, index, out.data(), &n)) << std::hex << GetLastError();
  // The second call may report fewer bytes than the query, so the buffer is trimmed. Failures are
  // only recorded, and the caller gets whatever was read.
  out.resize(n);
  return out;
}

// Fixture for signed messages. Every test starts with the leaf's store and certificate already
// loaded from leaf-aes.pfx, and the helpers below sign with that certificate's key.
class CapiMsg : public CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    // Default flags, not CRYPT_EXPORTABLE. Signing only needs the key's container, not an
    // exportable key.
    Leaf.H = ImportPfx("leaf-aes.pfx", kPassword);
    ASSERT_TRUE(Leaf.H) << std::hex << GetLastError();
    // The store's first certificate is taken as the leaf. PfxFilesImportWithTheirKeys checks that
    // it equals leaf.der byte for byte.
    LeafCert.C = CertEnumCertificatesInStore(Leaf.H, nullptr);
    ASSERT_TRUE(LeafCert.C);
  }

  // Signs data as CryptSignMessage does with the leaf's certificate.
  Bytes Sign(const char* hashOid, bool detached, bool withCert, bool attrs, const Bytes& data) {
    // The blobs point at the global constants. The const_cast only satisfies the struct's
    // non-const pointer fields.
    CRYPT_ATTR_BLOB timeBlob{static_cast<DWORD>(kSigningTime.size()), const_cast<BYTE*>(kSigningTime.data())};
    // A signing-time attribute with one value; with attrs set, openssl's print of the message must
    // show signingTime.
    CRYPT_ATTRIBUTE auth{const_cast<char*>("1.2.840.113549.1.9.5"), 1, &timeBlob};
    CRYPT_ATTR_BLOB devBlob{static_cast<DWORD>(kDeviceValue.size()), const_cast<BYTE*>(kDeviceValue.data())};
    // An unauthenticated attribute under an OID of its own. openssl's print shows unknown OIDs in
    // dotted form, which the signing test searches for.
    CRYPT_ATTRIBUTE unauth{const_cast<char*>("1.2.643.2.45.1.1.1"), 1, &devBlob};
    // Zero initialisation leaves cMsgCert and the attribute counts at 0, so each option below adds
    // only what its flag asks for.
    CRYPT_SIGN_MESSAGE_PARA p{};
    p.cbSize = sizeof p;
    p.dwMsgEncodingType = w::ENCODING_TYPE;
    p.pSigningCert = LeafCert.C;
    p.HashAlgorithm.pszObjId = const_cast<char*>(hashOid);
    PCCERT_CONTEXT certs[] = {LeafCert.C};
    // Without certificates the message carries none. OpensslVerify then passes leaf.crt with
    // -certfile, and the library's own verify step is skipped.
    if (withCert) {
      p.cMsgCert = 1;
      p.rgpMsgCert = certs;
    }
    // Both attribute lists are added or left out together. Without them the print must show
    // signedAttrs as absent.
    if (attrs) {
      p.cAuthAttr = 1;
      p.rgAuthAttr = &auth;
      p.cUnauthAttr = 1;
      p.rgUnauthAttr = &unauth;
    }
    p.dwFlags = 0x800;
    // The data goes in as a single part; DetachedSignatureOverPartsCoversTheirJoinedBytes covers
    // several.
    const BYTE* parts[] = {data.data()};
    DWORD sizes[] = {static_cast<DWORD>(data.size())};
    DWORD n = 0;
    // Size query first; the second call fills the buffer and may report fewer bytes, hence the
    // check and trim.
    EXPECT_TRUE(CryptSignMessage(&p, detached, 1, parts, sizes, nullptr, &n)) << std::hex << GetLastError();
    Bytes out(n);
    EXPECT_TRUE(CryptSignMessage(&p, detached, 1, parts, sizes, out.data(), &n)) << std::hex << GetLastError();
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
  }

  // openssl cms -verify of a message; its exit code.
  int OpensslVerify(const Bytes& msg, const Bytes& data, bool detached, bool withCert) {
    // The message and data are written under fixed names, so each call overwrites the previous
    // call's files.
    WriteBytes(Dir / "msg.der", msg);
    WriteBytes(Dir / "data.bin", data);
    // -binary keeps openssl from translating line endings in the content. -purpose any keeps the
    // leaf's key usage from failing verification, and chain.pem supplies the trust anchors.
    std::string cmd = "openssl cms -verify -binary -inform DER -in " + Dir / "msg.der" +
                      " -CAfile " + Pki("chain.pem") + " -purpose any -out " + Dir / "out.bin";
    // A detached message carries no content, so openssl gets the data file through -content.
    if (detached) cmd += " -content " + Dir / "data.bin";
    // For a message signed without certificates, openssl gets the signer's certificate from
    // leaf.crt.
    if (!withCert) cmd += " -certfile " + Pki("leaf.crt");
    std::string log;
    int rc = Shell(cmd, &log);
    // On success, openssl's output must equal the data. On failure, the command and its log are
    // recorded; the caller's check of the exit code fails as well.
    if (rc == 0) EXPECT_EQ(ReadBytes(Dir / "out.bin"), data);
    else ADD_FAILURE() << cmd << "\n" << log;
    return rc;
  }

  // Returns openssl's text dump of the parsed message, ignoring its exit code. A dump that failed
  // leaves out empty, so the callers' searches fail.
  std::string CmsPrint(const Bytes& msg) {
    WriteBytes(Dir / "print.der", msg);
    std::string out;
    Shell("openssl cms -cmsout -print -inform DER -in " + Dir / "print.der", &out);
    return out;
  }

  // A multi-megabyte attached message verifies with openssl, and stays exact and verifiable
  // when co-signed through a decoded handle (its signer added a second time); the
  // low-level encoder makes such a message too.
  void CheckLargeMessage(const Bytes& msg, const Bytes& data) {
    // The message as signed must verify first, before it is decoded and changed.
    EXPECT_EQ(OpensslVerify(msg, data, false, true), 0);
    // Co-signed.
    HCRYPTMSG dec = CryptMsgOpenToDecode(w::ENCODING_TYPE, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(dec);
    ASSERT_TRUE(CryptMsgUpdate(dec, msg.data(), static_cast<DWORD>(msg.size()), 1));
    // The existing signer's info comes out as one flat buffer, with its pointers into that buffer,
    // so info must live until the control call below has used it.
    Bytes info = MsgParam(dec, w::CMSG_CMS_SIGNER_INFO_PARAM);
    // Adding the same signer info again gives the message a second signer. Nothing is re-signed:
    // the copied signature still covers the same content.
    ASSERT_TRUE(CryptMsgControl(dec, 0, w::CMSG_CTRL_ADD_CMS_SIGNER_INFO, info.data())) << std::hex << GetLastError();
    // The encoded message is read after the addition, so it carries both signers; the content must
    // come back unchanged.
    const Bytes cosigned = MsgParam(dec, w::CMSG_ENCODED_MESSAGE);
    EXPECT_TRUE(MsgParam(dec, w::CMSG_CONTENT_PARAM) == data);
    CryptMsgClose(dec);
    EXPECT_TRUE(ExactDerContent(cosigned) == data);
    // The co-signed bytes are decoded afresh, so the signer count comes from the new encoding, not
    // from the handle that was changed.
    dec = CryptMsgOpenToDecode(w::ENCODING_TYPE, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(dec, cosigned.data(), static_cast<DWORD>(cosigned.size()), 1));
    DWORD signers = 0, len = sizeof signers;
    EXPECT_TRUE(CryptMsgGetParam(dec, w::CMSG_SIGNER_COUNT_PARAM, 0, &signers, &len));
    EXPECT_EQ(signers, 2u);
    CryptMsgClose(dec);
    EXPECT_EQ(OpensslVerify(cosigned, data, false, true), 0);
    // The low-level encoder.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
    DWORD spec = 0;
    BOOL callerFree = 0;
    // callerFree reports whether this code must release the provider; it is checked at the end.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(LeafCert.C, 0, nullptr, &prov, &spec, &callerFree));
    CMSG_SIGNER_ENCODE_INFO si{};
    si.cbSize = sizeof si;
    si.pCertInfo = LeafCert.C->pCertInfo;
    si.hCryptProv = prov;
    si.dwKeySpec = spec;
    si.HashAlgorithm.pszObjId = const_cast<char*>("1.3.14.3.2.26");
    CERT_BLOB cert{LeafCert.C->cbCertEncoded, LeafCert.C->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO sei{};
    sei.cbSize = sizeof sei;
    sei.cSigners = 1;
    sei.rgSigners = &si;
    sei.cCertEncoded = 1;
    sei.rgCertEncoded = &cert;
    // Flags 0 make an attached message with no authenticated attributes and the leaf's certificate
    // included.
    HCRYPTMSG enc = CryptMsgOpenToEncode(w::ENCODING_TYPE, 0, w::CMSG_SIGNED, &sei, nullptr, nullptr);
    ASSERT_TRUE(enc) << std::hex << GetLastError();
    // The whole data goes in one final update.
    ASSERT_TRUE(CryptMsgUpdate(enc, data.data(), static_cast<DWORD>(data.size()), 1)) << std::hex << GetLastError();
    // On an encoding handle this parameter returns the encoded message, which is then parsed as a
    // whole ContentInfo.
    const Bytes encoded = MsgParam(enc, w::CMSG_CONTENT_PARAM);
    CryptMsgClose(enc);
    // The provider is released only when the library handed ownership over. For these keys
    // PfxFilesImportWithTheirKeys expects it not to.
    if (callerFree) CryptReleaseContext(prov, 0);
    EXPECT_TRUE(ExactDerContent(encoded) == data);
    EXPECT_EQ(OpensslVerify(encoded, data, false, true), 0);
  }

  // Leaf is declared before LeafCert, so LeafCert's context is freed before the store it came from
  // is closed.
  StoreHolder Leaf;
  CertHolder LeafCert;
};

// ---- PFX ------------------------------------------------------------------------------------

TEST_F(CapiMsg, PfxFilesImportWithTheirKeys) {
  // Both PFX files must give the same certificate, key spec and provider type.
  for (const char* file : {"leaf-aes.pfx", "leaf-legacy.pfx"}) {
    SCOPED_TRACE(file);
    Bytes pfx = ReadBytes(Pki(file));
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
    EXPECT_TRUE(PFXIsPFXBlob(&blob));
    // The holder takes the imported store at construction and closes it at the end of each loop
    // pass.
    StoreHolder s{PFXImportCertStore(&blob, kPassword.c_str(), w::CRYPT_EXPORTABLE)};
    ASSERT_TRUE(s.H) << std::hex << GetLastError();
    CertHolder c{CertEnumCertificatesInStore(s.H, nullptr)};
    ASSERT_TRUE(c.C);
    EXPECT_EQ(Bytes(c.C->pbCertEncoded, c.C->pbCertEncoded + c.C->cbCertEncoded), ReadBytes(Pki("leaf.der")));
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
    DWORD spec = 0;
    // callerFree starts at 1, so the check below shows the call wrote 0 rather than leaving the
    // variable as it was.
    BOOL callerFree = 1;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c.C, 0, nullptr, &prov, &spec, &callerFree));
    EXPECT_EQ(spec, w::AT_KEYEXCHANGE);
    EXPECT_FALSE(callerFree);
    // The key-provider property names a container that opens by name while the store lives.
    DWORD n = 0;
    // Size query for the key-provider property, then the fetch into a buffer of that size.
    ASSERT_TRUE(CertGetCertificateContextProperty(c.C, w::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
    std::vector<uint8_t> info(n);
    ASSERT_TRUE(CertGetCertificateContextProperty(c.C, w::CERT_KEY_PROV_INFO_PROP_ID, info.data(), &n));
    // The property comes out as a CRYPT_KEY_PROV_INFO with its strings inside the same buffer, so
    // ki is valid only while info lives.
    auto* ki = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(info.data());
    EXPECT_EQ(ki->dwProvType, w::PROV_RSA_FULL);
    HCRYPTPROV byName = 0;
    // Flags 0 open an existing container by name. This succeeds only while the store s holds the
    // imported key.
    ASSERT_TRUE(CryptAcquireContextW(&byName, ki->pwszContainerName, nullptr, ki->dwProvType, 0))
        << std::hex << GetLastError();
    CryptReleaseContext(byName, 0);
    // Nothing was written to the state folder.
    std::string found;
    // find lists every regular file under Dir; empty output means the import wrote nothing there.
    Shell("find " + Dir.Path() + " -type f", &found);
    EXPECT_EQ(found, "");
  }
}

TEST_F(CapiMsg, PfxErrors) {
  // A wrong password must fail with this specific code, read before any other call can overwrite
  // it.
  StoreHolder wrong{ImportPfx("leaf-aes.pfx", u"wrong")};
  EXPECT_FALSE(wrong.H);
  EXPECT_EQ(GetLastError(), w::ERROR_INVALID_PASSWORD);
  // A bare certificate in DER is well-formed ASN.1 but not a PFX, so both the check and the import
  // must reject it.
  Bytes junk = ReadBytes(Pki("leaf.der"));
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(junk.size()), junk.data()};
  EXPECT_FALSE(PFXIsPFXBlob(&blob));
  StoreHolder none{PFXImportCertStore(&blob, kPassword.c_str(), 0)};
  EXPECT_FALSE(none.H);
  // Only a nonzero error is required; the exact code for a non-PFX input is not pinned.
  EXPECT_NE(GetLastError(), 0u);
}

// ---- signing ------------------------------------------------------------------------------

struct SignCase {
  // Options for one Sign call; each case in the signing test is one combination of them.
  const char* Hash;
  bool Detached, WithCert, Attrs;
};

TEST_F(CapiMsg, SignedMessagesVerifyWithOpenssl) {
  // Four hash algorithms, each with all eight option combinations, give 32 messages.
  const char* hashes[] = {"1.2.840.113549.2.5", "1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1",
                          "2.16.840.1.101.3.4.2.3"};
  Bytes data = Ascii("Payment order 42: 1000.00 RUB to account 40702810000000000001");
  for (const char* h : hashes)
    for (int mask = 0; mask < 8; ++mask) {
      // Bit 0 sets detached, bit 1 includes the certificate, bit 2 adds attributes. For example,
      // mask 5 is a detached message with attributes and no certificate.
      SignCase c{h, (mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
      SCOPED_TRACE(std::string(h) + " detached=" + std::to_string(c.Detached) +
                   " cert=" + std::to_string(c.WithCert) + " attrs=" + std::to_string(c.Attrs));
      Bytes msg = Sign(c.Hash, c.Detached, c.WithCert, c.Attrs, data);
      EXPECT_EQ(OpensslVerify(msg, data, c.Detached, c.WithCert), 0);
      std::string print = CmsPrint(msg);
      // The leaf's key is RSA, so every signer info must name rsaEncryption as its signature
      // algorithm.
      EXPECT_NE(print.find("rsaEncryption"), std::string::npos);
      if (c.Attrs) {
        EXPECT_NE(print.find("signingTime"), std::string::npos) << print;
        EXPECT_NE(print.find("1.2.643.2.45.1.1.1"), std::string::npos) << print;
        // When signed attributes are present, the message-digest attribute is among them alongside
        // the signing time.
        EXPECT_NE(print.find("messageDigest"), std::string::npos);
      } else {
        // The search text depends on openssl's print layout, down to its line break and
        // indentation.
        EXPECT_NE(print.find("signedAttrs:\n          <ABSENT>"), std::string::npos) << print;
      }
      // The verify parameters have no signer callback, so the signer must be found among the
      // message's own certificates. That is why only messages with the certificate are verified
      // here.
      if (c.WithCert) {
        // Verified here too, giving the signer's certificate.
        CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, w::ENCODING_TYPE, 0, nullptr, nullptr};
        PCCERT_CONTEXT signer = nullptr;
        if (c.Detached) {
          const BYTE* parts[] = {data.data()};
          DWORD sizes[] = {static_cast<DWORD>(data.size())};
          EXPECT_TRUE(CryptVerifyDetachedMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()),
                                                          1, parts, sizes, &signer))
              << std::hex << GetLastError();
        } else {
          // Attached content is shorter than the message that holds it, so a buffer of the
          // message's size has room.
          Bytes out(msg.size());
          DWORD n = static_cast<DWORD>(out.size());
          EXPECT_TRUE(CryptVerifyMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()),
                                                  out.data(), &n, &signer))
              << std::hex << GetLastError();
          out.resize(n);
          EXPECT_EQ(out, data);
        }
        ASSERT_TRUE(signer);
        // Only the lengths of the certificates are compared; the decoding test compares their
        // bytes.
        EXPECT_EQ(signer->cbCertEncoded, LeafCert.C->cbCertEncoded);
        CertFreeCertificateContext(signer);
      }
    }
}

// A detached signature over data handed in parts signs the parts one after another, and the
// size query answers room for it.
TEST_F(CapiMsg, DetachedSignatureOverPartsCoversTheirJoinedBytes) {
  const Bytes head = Ascii("Payment order 43: "), body = Ascii("2500.00 RUB"), tail = Ascii(" to account 1");
  struct Case {
    const char* Name;
    std::vector<const Bytes*> Parts;
  };
  // An empty vector's data() may be null, so the cases also hand the library a part with size 0
  // and perhaps a null pointer.
  const Bytes none;
  const Case cases[] = {
      {"one part", {&body}},
      {"three parts", {&head, &body, &tail}},
      {"an empty part among them", {&head, &none, &tail}},
      {"one empty part", {&none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes joined;
    std::vector<const BYTE*> parts;
    std::vector<DWORD> sizes;
    for (const Bytes* b : c.Parts) {
      // The joined bytes are what openssl must verify, because the parts are signed as one stream
      // in order.
      joined.insert(joined.end(), b->begin(), b->end());
      parts.push_back(b->data());
      sizes.push_back(static_cast<DWORD>(b->size()));
    }
    // No certificates and no attributes, so openssl needs -certfile and the signature covers the
    // data's hash itself.
    CRYPT_SIGN_MESSAGE_PARA p{};
    p.cbSize = sizeof p;
    p.dwMsgEncodingType = w::ENCODING_TYPE;
    p.pSigningCert = LeafCert.C;
    p.HashAlgorithm.pszObjId = const_cast<char*>("2.16.840.1.101.3.4.2.1");
    DWORD n = 0;
    const auto count = static_cast<DWORD>(parts.size());
    // ASSERT rather than EXPECT: the message buffer cannot be built without the size.
    ASSERT_TRUE(CryptSignMessage(&p, 1, count, parts.data(), sizes.data(), nullptr, &n)) << std::hex << GetLastError();
    Bytes msg(n);
    ASSERT_TRUE(CryptSignMessage(&p, 1, count, parts.data(), sizes.data(), msg.data(), &n))
        << std::hex << GetLastError();
    ASSERT_LE(n, msg.size());
    msg.resize(n);
    // For "one empty part", joined is empty and openssl verifies a signature over empty content.
    EXPECT_EQ(OpensslVerify(msg, joined, true, false), 0);
  }
}

// A detached signature verifies over its data however the caller splits it into parts, one
// part taken where it lies or several joined; a changed byte in any part fails the
// signature (signed without attributes, the signature covers the data's hash itself).
TEST_F(CapiMsg, DetachedVerificationTakesTheDataInAnyParts) {
  const Bytes data = Ascii("Payment order 44: 3100.00 RUB to account 40702810000000000004");
  CRYPT_SIGN_MESSAGE_PARA p{};
  p.cbSize = sizeof p;
  p.dwMsgEncodingType = w::ENCODING_TYPE;
  p.pSigningCert = LeafCert.C;
  p.HashAlgorithm.pszObjId = const_cast<char*>("2.16.840.1.101.3.4.2.1");
  // The signer's certificate goes into the message because the verify parameters below have no
  // callback to find it.
  PCCERT_CONTEXT certs[] = {LeafCert.C};
  p.cMsgCert = 1;
  p.rgpMsgCert = certs;
  const BYTE* whole[] = {data.data()};
  DWORD wholeSize[] = {static_cast<DWORD>(data.size())};
  DWORD n = 0;
  // The data is signed once, whole; every case verifies this same message, only split differently.
  ASSERT_TRUE(CryptSignMessage(&p, 1, 1, whole, wholeSize, nullptr, &n)) << std::hex << GetLastError();
  Bytes msg(n);
  ASSERT_TRUE(CryptSignMessage(&p, 1, 1, whole, wholeSize, msg.data(), &n)) << std::hex << GetLastError();
  msg.resize(n);
  Bytes changed = data;
  // Index 20 is the third character of "3100.00", a '0' that becomes '1' with its low bit flipped.
  // With cuts {18, 25} it lies in the middle part.
  changed[20] ^= 0x01;
  struct Case {
    const char* Name;
    const Bytes* Data;
    std::vector<size_t> Cuts;  // where the data is split into parts
    // The error expected from verification, 0 for success.
    DWORD Code;
  };
  const Case cases[] = {
      {"one part", &data, {}, 0},
      {"three parts", &data, {18, 25}, 0},
      {"an empty part among them", &data, {18, 18}, 0},
      {"one part, a byte changed", &changed, {}, w::NTE_BAD_SIGNATURE},
      {"three parts, a byte changed", &changed, {18, 25}, w::NTE_BAD_SIGNATURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<const BYTE*> parts;
    std::vector<DWORD> sizes;
    size_t from = 0;
    // The cuts plus the total length give each part's end. For the 61-byte data, {18, 25} gives
    // parts of 18, 7 and 36 bytes; {18, 18} gives 18, 0 and 43.
    std::vector<size_t> ends = c.Cuts;
    ends.push_back(c.Data->size());
    for (size_t end : ends) {
      // Parts point into the data where it lies; nothing is copied.
      parts.push_back(c.Data->data() + from);
      sizes.push_back(static_cast<DWORD>(end - from));
      from = end;
    }
    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, w::ENCODING_TYPE, 0, nullptr, nullptr};
    PCCERT_CONTEXT signer = nullptr;
    const BOOL ok = CryptVerifyDetachedMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()),
                                                        static_cast<DWORD>(parts.size()), parts.data(), sizes.data(),
                                                        &signer);
    // A success must match code 0; a failure must leave the case's error in GetLastError.
    EXPECT_EQ(ok ? 0u : GetLastError(), c.Code);
    // A signer is handed back exactly when verification succeeds, and must be freed.
    EXPECT_EQ(ok != 0, signer != nullptr);
    if (signer) {
      EXPECT_EQ(signer->cbCertEncoded, LeafCert.C->cbCertEncoded);
      CertFreeCertificateContext(signer);
    }
  }
}

// Messages signed by openssl verify here; a changed byte of data or signature fails with the
// platform's code.
TEST_F(CapiMsg, OpensslMessagesVerifyAndTamperingFails) {
  Bytes data = Ascii("statement for December");
  // The data file is written once and signed four times, for both forms and both digests.
  WriteBytes(Dir / "data.bin", data);
  for (bool detached : {false, true})
    for (const char* md : {"sha1", "sha256"}) {
      SCOPED_TRACE(std::string(md) + (detached ? " detached" : " attached"));
      // openssl signs with the leaf's key and adds signed attributes by default. -nodetach embeds
      // the content for the attached case.
      std::string cmd = std::string("openssl cms -sign -binary -outform DER -md ") + md + " -signer " +
                        Pki("leaf.crt") + " -inkey " + Pki("leaf.key") + " -in " + Dir / "data.bin" +
                        " -out " + Dir / "sig.der" + (detached ? "" : " -nodetach");
      ASSERT_EQ(Shell(cmd), 0) << cmd;
      Bytes msg = ReadBytes(Dir / "sig.der");
      CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, w::ENCODING_TYPE, 0, nullptr, nullptr};
      // Returns 0 or the error code, frees any signer handed back, and checks that one came back
      // exactly on success.
      auto verify = [&](const Bytes& m, const Bytes& d) -> DWORD {
        PCCERT_CONTEXT signer = nullptr;
        BOOL ok;
        if (detached) {
          const BYTE* parts[] = {d.data()};
          DWORD sizes[] = {static_cast<DWORD>(d.size())};
          ok = CryptVerifyDetachedMessageSignature(&vp, 0, m.data(), static_cast<DWORD>(m.size()), 1, parts,
                                                   sizes, &signer);
        } else {
          // A null output buffer with n at 0 asks only for the size, so the signature is checked
          // without the content being copied out.
          DWORD n = 0;
          ok = CryptVerifyMessageSignature(&vp, 0, m.data(), static_cast<DWORD>(m.size()), nullptr, &n, &signer);
        }
        DWORD code = ok ? 0 : GetLastError();
        if (signer) CertFreeCertificateContext(signer);
        EXPECT_EQ(ok != 0, signer != nullptr);
        return code;
      };
      EXPECT_EQ(verify(msg, data), 0u);
      // The signature value is the last 256 bytes of the signer info.
      Bytes badSig = msg;
      // Ten bytes before the end lies inside the trailing signature value the comment above
      // describes.
      size_t at = msg.size() - 10;
      badSig[at] ^= 0x01;
      EXPECT_EQ(verify(badSig, data), w::NTE_BAD_SIGNATURE);
      if (detached) {
        Bytes other = data;
        // 's' (0x73) becomes 'S' (0x53). The signature itself still checks, but the data no longer
        // matches the signed message-digest attribute, hence the hash error.
        other[0] ^= 0x20;
        EXPECT_EQ(verify(msg, other), w::CRYPT_E_HASH_VALUE);
      } else {
        Bytes badData = msg;
        // Attached content is stored as plain octets, so the data's first occurrence in the
        // message is the content itself.
        auto it = std::search(badData.begin(), badData.end(), data.begin(), data.end());
        ASSERT_NE(it, badData.end());
        *it ^= 0x20;
        EXPECT_EQ(verify(badData, data), w::CRYPT_E_HASH_VALUE);
      }
    }
}

// The two-phase form: a template whose signature value is the attribute hash, signed with
// CryptSignHashW, reversed and put back as the signer info.
TEST_F(CapiMsg, TwoPhaseTemplateCompletesToAValidMessage) {
  Bytes data = Ascii("document to be signed in two steps");
  const CERT_INFO* ci = LeafCert.C->pCertInfo;
  // A verify-only context has no private key. That is enough here, because the template's
  // signature algorithm below computes no signature.
  HCRYPTPROV verifyCtx = 0;
  ASSERT_TRUE(CryptAcquireContextW(&verifyCtx, nullptr, nullptr, w::PROV_RSA_FULL, w::CRYPT_VERIFYCONTEXT));
  CMSG_SIGNER_ENCODE_INFO si{};
  si.cbSize = sizeof si;
  si.pCertInfo = const_cast<CERT_INFO*>(ci);
  si.hCryptProv = verifyCtx;
  // The key spec only fills the structure; the real signing uses the spec returned for the
  // certificate's key.
  si.dwKeySpec = w::AT_SIGNATURE;
  // Type-1 providers (where PFX keys go) hash with SHA-1 at most.
  si.HashAlgorithm.pszObjId = const_cast<char*>("1.3.14.3.2.26");
  // With this algorithm the template's signature value is the hash of the signed attributes, ready
  // to be signed in the second phase.
  si.HashEncryptionAlgorithm.pszObjId = const_cast<char*>(w::szOID_PKIX_NO_SIGNATURE);
  CMSG_SIGNED_ENCODE_INFO sei{};
  sei.cbSize = sizeof sei;
  sei.cSigners = 1;
  sei.rgSigners = &si;
  // Authenticated attributes are forced even though none are given, so the hash covers an
  // attribute set holding the data's digest. Detached keeps the data out of the template.
  HCRYPTMSG enc = CryptMsgOpenToEncode(w::ENCODING_TYPE, w::CMSG_DETACHED_FLAG | w::CMSG_AUTHENTICATED_ATTRIBUTES_FLAG,
                                       w::CMSG_SIGNED, &sei, nullptr, nullptr);
  ASSERT_TRUE(enc) << std::hex << GetLastError();
  ASSERT_TRUE(CryptMsgUpdate(enc, data.data(), static_cast<DWORD>(data.size()), 1));
  DWORD n = 0;
  // The content parameter of an encoding handle is the encoded template message.
  ASSERT_TRUE(CryptMsgGetParam(enc, w::CMSG_CONTENT_PARAM, 0, nullptr, &n));
  Bytes tmpl(n);
  ASSERT_TRUE(CryptMsgGetParam(enc, w::CMSG_CONTENT_PARAM, 0, tmpl.data(), &n));
  CryptMsgClose(enc);
  CryptReleaseContext(verifyCtx, 0);

  // Second phase.
  HCRYPTMSG dec = CryptMsgOpenToDecode(w::ENCODING_TYPE, w::CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(dec);
  ASSERT_TRUE(CryptMsgUpdate(dec, tmpl.data(), static_cast<DWORD>(tmpl.size()), 1));
  ASSERT_TRUE(CryptMsgGetParam(dec, w::CMSG_CMS_SIGNER_INFO_PARAM, 0, nullptr, &n));
  // The struct is read from this buffer, so uint64_t words give it 8-byte alignment; n / 8 + 1
  // words cover n bytes.
  std::vector<uint64_t> room(n / 8 + 1);
  ASSERT_TRUE(CryptMsgGetParam(dec, w::CMSG_CMS_SIGNER_INFO_PARAM, 0, room.data(), &n));
  // info and the blobs it points to live in room, which must outlive the control calls below.
  auto* info = reinterpret_cast<CMSG_CMS_SIGNER_INFO*>(room.data());
  EXPECT_STREQ(info->HashEncryptionAlgorithm.pszObjId, w::szOID_PKIX_NO_SIGNATURE);
  // 20 bytes is the SHA-1 digest length, matching the hash chosen in the first phase.
  ASSERT_EQ(info->EncryptedHash.cbData, 20u);
  // The finished signer info must name the key's real algorithm. This copies the pointer to ci's
  // OID, which lives as long as LeafCert.
  info->HashEncryptionAlgorithm = ci->SubjectPublicKeyInfo.Algorithm;

  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
  DWORD spec = 0;
  BOOL callerFree = 0;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(LeafCert.C, 0, nullptr, &prov, &spec, &callerFree));
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(prov, w::CALG_SHA1, 0, 0, &h));
  // HP_HASHVAL sets the hash object's value directly to the 20 bytes from the template, so
  // CryptSignHashW signs that hash, not newly hashed data.
  ASSERT_TRUE(CryptSetHashParam(h, w::HP_HASHVAL, info->EncryptedHash.pbData, 0));
  DWORD sigLen = 0;
  ASSERT_TRUE(CryptSignHashW(h, spec, nullptr, 0, nullptr, &sigLen));
  Bytes sig(sigLen);
  ASSERT_TRUE(CryptSignHashW(h, spec, nullptr, 0, sig.data(), &sigLen)) << std::hex << GetLastError();
  CryptDestroyHash(h);
  // CryptoAPI writes signatures little-endian and CMS stores them big-endian, so the byte order is
  // flipped.
  sig = Reversed(sig);
  // sig must outlive the ADD_CMS_SIGNER_INFO call that reads it.
  info->EncryptedHash = {static_cast<DWORD>(sig.size()), sig.data()};

  DWORD first = 0;
  // The template's only signer, at index 0, is removed and replaced with the same info carrying
  // the real signature.
  ASSERT_TRUE(CryptMsgControl(dec, 0, w::CMSG_CTRL_DEL_SIGNER, &first));
  ASSERT_TRUE(CryptMsgControl(dec, 0, w::CMSG_CTRL_ADD_CMS_SIGNER_INFO, info)) << std::hex << GetLastError();
  CERT_BLOB cert{LeafCert.C->cbCertEncoded, LeafCert.C->pbCertEncoded};
  // The template was encoded without certificates; adding the leaf lets openssl find the signer
  // with withCert true.
  ASSERT_TRUE(CryptMsgControl(dec, 0, w::CMSG_CTRL_ADD_CERT, &cert));
  ASSERT_TRUE(CryptMsgGetParam(dec, w::CMSG_ENCODED_MESSAGE, 0, nullptr, &n));
  Bytes done(n);
  ASSERT_TRUE(CryptMsgGetParam(dec, w::CMSG_ENCODED_MESSAGE, 0, done.data(), &n));
  done.resize(n);
  CryptMsgClose(dec);
  // The data is never in the message, so openssl verifies it detached against the original bytes.
  EXPECT_EQ(OpensslVerify(done, data, true, true), 0);
}

// Attached messages whose lengths take from one to four length bytes are exact DER and
// carry the data; a buffer one byte short gets the size and nothing written; one of
// several megabytes goes through CheckLargeMessage.
TEST_F(CapiMsg, AttachedMessagesAreExactDerAcrossLengthSizes) {
  // The sizes sit on either side of DER length-size boundaries (127/128, 255/256, 65535/65536) and
  // include two multi-megabyte contents. The message's own outer lengths cross boundaries of their
  // own.
  for (size_t size : {0u, 1u, 100u, 127u, 128u, 255u, 256u, 65535u, 65536u, 3145733u, 16777221u}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    // A varying byte pattern, so a misplaced or shifted content byte fails the comparison.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 131) >> 2);
    // Full options: attached, with certificate and attributes, so the longest headers are tested.
    const Bytes msg = Sign("2.16.840.1.101.3.4.2.1", false, true, true, data);
    EXPECT_TRUE(ExactDerContent(msg) == data);
    // The big sizes skip the short-buffer checks. Only 3145733 runs the co-sign and low-level
    // checks; 16777221 gets just the exact-DER check above.
    if (size > 1000000) {
      if (size == 3145733u) CheckLargeMessage(msg, data);
      continue;
    }
    // Without certificate and attributes; the size query, then one byte short.
    CRYPT_SIGN_MESSAGE_PARA p{};
    p.cbSize = sizeof p;
    p.dwMsgEncodingType = w::ENCODING_TYPE;
    p.pSigningCert = LeafCert.C;
    p.HashAlgorithm.pszObjId = const_cast<char*>("2.16.840.1.101.3.4.2.1");
    const BYTE* parts[] = {data.data()};
    DWORD sizes[] = {static_cast<DWORD>(size)};
    DWORD n = 0;
    ASSERT_TRUE(CryptSignMessage(&p, 0, 1, parts, sizes, nullptr, &n));
    const DWORD asked = n;
    // 0xEE marks untouched bytes, so a write into a buffer that should not be touched shows up.
    Bytes room(n, 0xEE);
    ASSERT_TRUE(CryptSignMessage(&p, 0, 1, parts, sizes, room.data(), &n));
    const DWORD exact = n;
    // The fill may need fewer bytes than the size query promised, but never more.
    EXPECT_LE(exact, asked);
    room.resize(exact);
    EXPECT_TRUE(ExactDerContent(room) == data);
    // One byte short of the exact size, and refilled with the marker.
    room.assign(exact - 1, 0xEE);
    n = exact - 1;
    EXPECT_FALSE(CryptSignMessage(&p, 0, 1, parts, sizes, room.data(), &n));
    EXPECT_EQ(GetLastError(), w::ERROR_MORE_DATA);
    // A refused call reports the exact size, not the looser bound from the query.
    EXPECT_EQ(n, exact);
    // Every marker byte remains: a refused call writes nothing at all.
    EXPECT_TRUE(std::all_of(room.begin(), room.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

// A signed message decodes into its own buffer: the content, which lies inside the message
// a few bytes from its start, comes out at the start with its bytes intact, and the signer's
// certificate is the one the message carried. Library messages are DER (content read where
// it lies); openssl's streamed ones are BER (read from a normalised copy).
TEST_F(CapiMsg, AttachedMessageDecodesIntoItsOwnBuffer) {
  struct Case {
    std::string Name;
    Bytes Data;
    bool FromOpenssl;
  };
  std::vector<Case> cases;
  for (size_t size : {1u, 40u, 200u, 65536u, 300001u}) {
    Bytes data(size);
    // A different pattern from the length test, with a shift of 3.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 131) >> 3);
    cases.push_back({"library " + std::to_string(size), data, false});
  }
  // openssl's streamed output gives the BER case; 70000 bytes force content long enough to be
  // split into chunks.
  cases.push_back({"openssl streamed", Bytes(70000, 0x3C), true});
  CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, w::ENCODING_TYPE, 0, nullptr, nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes msg;
    if (c.FromOpenssl) {
      WriteBytes(Dir / "data.bin", c.Data);
      // -stream makes openssl write the message in streamed BER, unlike the library's DER.
      const std::string cmd = "openssl cms -sign -binary -stream -nodetach -outform DER -md sha256 -signer " +
                              Pki("leaf.crt") + " -inkey " + Pki("leaf.key") + " -in " + Dir / "data.bin" +
                              " -out " + Dir / "sig.der";
      ASSERT_EQ(Shell(cmd), 0) << cmd;
      msg = ReadBytes(Dir / "sig.der");
    } else {
      msg = Sign("2.16.840.1.101.3.4.2.1", false, true, true, c.Data);
    }
    // The content lies inside the message, so the message must be the longer of the two.
    ASSERT_GT(msg.size(), c.Data.size());
    // The output buffer is the message's own buffer, so the content must be moved to the start
    // while the message is still being read.
    DWORD n = static_cast<DWORD>(msg.size());
    PCCERT_CONTEXT signer = nullptr;
    ASSERT_TRUE(CryptVerifyMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), msg.data(), &n,
                                            &signer))
        << std::hex << GetLastError();
    ASSERT_EQ(n, c.Data.size());
    // Only the first n bytes of the buffer are compared; what follows them is not checked.
    EXPECT_TRUE(std::equal(c.Data.begin(), c.Data.end(), msg.begin()));
    ASSERT_TRUE(signer);
    EXPECT_TRUE(Bytes(signer->pbCertEncoded, signer->pbCertEncoded + signer->cbCertEncoded) ==
                Bytes(LeafCert.C->pbCertEncoded, LeafCert.C->pbCertEncoded + LeafCert.C->cbCertEncoded));
    CertFreeCertificateContext(signer);
  }
}

// Decoding: the parameters with their size queries and the signature check against a
// CERT_INFO, detached data given as the second update.
TEST_F(CapiMsg, DecodedMessageParameters) {
  Bytes data = Ascii("decode me");
  // Detached, with certificate and attributes, so the certificate count, authenticated attributes
  // and signer lookup below all have something to return.
  Bytes msg = Sign("1.3.14.3.2.26", true, true, true, data);
  HCRYPTMSG m = CryptMsgOpenToDecode(w::ENCODING_TYPE, w::CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(m);
  // The order matters: first the whole message, then the detached data as a second update.
  ASSERT_TRUE(CryptMsgUpdate(m, msg.data(), static_cast<DWORD>(msg.size()), 1));
  ASSERT_TRUE(CryptMsgUpdate(m, data.data(), static_cast<DWORD>(data.size()), 1));
  // A DWORD parameter is read into a fixed buffer, with n giving its size.
  DWORD count = 0, n = sizeof count;
  ASSERT_TRUE(CryptMsgGetParam(m, w::CMSG_CERT_COUNT_PARAM, 0, &count, &n));
  EXPECT_EQ(count, 1u);
  n = 0;
  ASSERT_TRUE(CryptMsgGetParam(m, w::CMSG_CERT_PARAM, 0, nullptr, &n));
  EXPECT_EQ(n, LeafCert.C->cbCertEncoded);
  // A small buffer answers the size with ERROR_MORE_DATA.
  n = 4;
  Bytes small(4);
  EXPECT_FALSE(CryptMsgGetParam(m, w::CMSG_CERT_PARAM, 0, small.data(), &n));
  EXPECT_EQ(GetLastError(), w::ERROR_MORE_DATA);
  EXPECT_EQ(n, LeafCert.C->cbCertEncoded);
  // n still holds the certificate's size from the refused call. With a null buffer, the call only
  // answers the attributes' size.
  ASSERT_TRUE(CryptMsgGetParam(m, w::CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &n));
  std::vector<uint64_t> room(n / 8 + 1);
  ASSERT_TRUE(CryptMsgGetParam(m, w::CMSG_SIGNER_AUTH_ATTR_PARAM, 0, room.data(), &n));
  auto* attrs = reinterpret_cast<CRYPT_ATTRIBUTES*>(room.data());
  bool sawTime = false;
  // The signing-time attribute is looked for by OID among all authenticated attributes, since the
  // signed attributes also hold others, such as the message digest.
  for (DWORD i = 0; i < attrs->cAttr; ++i)
    if (std::strcmp(attrs->rgAttr[i].pszObjId, "1.2.840.113549.1.9.5") == 0) {
      sawTime = true;
      EXPECT_EQ(Bytes(attrs->rgAttr[i].rgValue[0].pbData,
                      attrs->rgAttr[i].rgValue[0].pbData + attrs->rgAttr[i].rgValue[0].cbData),
                kSigningTime);
    }
  EXPECT_TRUE(sawTime);
  // The signer's identity as a CERT_INFO; only its serial number is compared with the leaf's.
  ASSERT_TRUE(CryptMsgGetParam(m, w::CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &n));
  std::vector<uint64_t> ciRoom(n / 8 + 1);
  ASSERT_TRUE(CryptMsgGetParam(m, w::CMSG_SIGNER_CERT_INFO_PARAM, 0, ciRoom.data(), &n));
  auto* id = reinterpret_cast<CERT_INFO*>(ciRoom.data());
  EXPECT_EQ(Bytes(id->SerialNumber.pbData, id->SerialNumber.pbData + id->SerialNumber.cbData),
            Bytes(LeafCert.C->pCertInfo->SerialNumber.pbData,
                  LeafCert.C->pCertInfo->SerialNumber.pbData + LeafCert.C->pCertInfo->SerialNumber.cbData));
  // Verification takes the leaf's public key from the CERT_INFO, so no signer lookup is needed.
  EXPECT_TRUE(CryptMsgControl(m, 0, w::CMSG_CTRL_VERIFY_SIGNATURE, LeafCert.C->pCertInfo)) << std::hex << GetLastError();
  n = 0;
  // The message has one signer, so index 3 is out of range.
  EXPECT_FALSE(CryptMsgGetParam(m, w::CMSG_ENCRYPTED_DIGEST, 3, nullptr, &n));
  EXPECT_EQ(GetLastError(), w::CRYPT_E_INVALID_INDEX);
  CryptMsgClose(m);

  // The same message with other data fails the check.
  m = CryptMsgOpenToDecode(w::ENCODING_TYPE, w::CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(m, msg.data(), static_cast<DWORD>(msg.size()), 1));
  // Same length, one character different. The signature stays valid, but the message-digest
  // attribute no longer matches, hence the hash error.
  Bytes other = Ascii("decode m3");
  ASSERT_TRUE(CryptMsgUpdate(m, other.data(), static_cast<DWORD>(other.size()), 1));
  EXPECT_FALSE(CryptMsgControl(m, 0, w::CMSG_CTRL_VERIFY_SIGNATURE, LeafCert.C->pCertInfo));
  EXPECT_EQ(GetLastError(), w::CRYPT_E_HASH_VALUE);
  CryptMsgClose(m);
}

}  // namespace
}  // namespace korvel::test

namespace korvel::test {
namespace {

namespace w = wincrypt;

// ---- enveloped messages ---------------------------------------------------------------

class CapiEnvelope : public CapiMsg {
 protected:
  // Encrypts to every certificate in to. Failures are only recorded, so callers check that the
  // result is not empty.
  Bytes Encrypt(const char* oid, const Bytes& data, std::vector<PCCERT_CONTEXT> to) {
    CRYPT_ENCRYPT_MESSAGE_PARA p{};
    p.cbSize = sizeof p;
    p.dwMsgEncodingType = w::ENCODING_TYPE;
    p.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(oid);
    DWORD n = 0;
    EXPECT_TRUE(CryptEncryptMessage(&p, static_cast<DWORD>(to.size()), to.data(), data.data(),
                                    static_cast<DWORD>(data.size()), nullptr, &n))
        << std::hex << GetLastError();
    Bytes out(n);
    EXPECT_TRUE(CryptEncryptMessage(&p, static_cast<DWORD>(to.size()), to.data(), data.data(),
                                    static_cast<DWORD>(data.size()), out.data(), &n));
    out.resize(n);
    return out;
  }
  Bytes Decrypt(HCERTSTORE store, const Bytes& msg, DWORD* code = nullptr) {
    // One store to search for a recipient certificate with a key. p points at the parameter store,
    // which lives for the call.
    CRYPT_DECRYPT_MESSAGE_PARA p{sizeof p, w::ENCODING_TYPE, 1, &store};
    // The plaintext is shorter than the envelope around it, so the message's size is room enough.
    Bytes out(msg.size());
    DWORD n = static_cast<DWORD>(out.size());
    PCCERT_CONTEXT who = nullptr;
    BOOL ok = CryptDecryptMessage(&p, msg.data(), static_cast<DWORD>(msg.size()), out.data(), &n, &who);
    if (code) *code = ok ? 0 : GetLastError();
    // Failure returns empty, just like empty plaintext, so callers that care pass code to tell
    // them apart.
    if (!ok) return {};
    // The recipient certificate used for decryption must come back, and it is freed here.
    EXPECT_TRUE(who);
    if (who) CertFreeCertificateContext(who);
    out.resize(n);
    return out;
  }
};

TEST_F(CapiEnvelope, BothRecipientsDecryptAndOpensslAgrees) {
  // The second recipient's store, with its own key, holds no copy of the leaf's.
  StoreHolder second{ImportPfx("leaf2.pfx", kPassword)};
  ASSERT_TRUE(second.H);
  CertHolder secondCert{CertEnumCertificatesInStore(second.H, nullptr)};
  Bytes data = Ascii("confidential: salary list for December, 3 pages");
  // Each content algorithm's OID paired with openssl's cipher name, for the commands below.
  struct Alg {
    const char* Oid;
    const char* OpensslName;
  } algs[] = {{"2.16.840.1.101.3.4.1.42", "aes-256-cbc"}, {"2.16.840.1.101.3.4.1.2", "aes-128-cbc"},
              {"1.2.840.113549.3.7", "des-ede3-cbc"}, {"1.3.14.3.2.7", "des-cbc"},
              {"1.2.840.113549.3.2", "rc2-cbc"}};
  for (const auto& a : algs) {
    SCOPED_TRACE(a.Oid);
    // Each message goes to both recipients; each store must decrypt it on its own.
    Bytes msg = Encrypt(a.Oid, data, {LeafCert.C, secondCert.C});
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(Decrypt(Leaf.H, msg), data);
    EXPECT_EQ(Decrypt(second.H, msg), data);
    WriteBytes(Dir / "env.der", msg);
    for (const char* who : {"leaf", "leaf2"}) {
      std::string out;
      std::string cmd = "openssl cms -decrypt -binary -inform DER -in " + Dir / "env.der" + " -recip " +
                        Pki(std::string(who) + ".crt") + " -inkey " + Pki(std::string(who) + ".key") +
                        " -out " + Dir / "plain.bin";
      // des-cbc and rc2-cbc are only in openssl's legacy provider. Loading legacy replaces the
      // default set, so default is named as well.
      if (std::strcmp(a.OpensslName, "des-cbc") == 0 || std::strcmp(a.OpensslName, "rc2-cbc") == 0)
        cmd += " -provider legacy -provider default";
      EXPECT_EQ(Shell(cmd, &out), 0) << cmd << "\n" << out;
      EXPECT_EQ(ReadBytes(Dir / "plain.bin"), data);
    }
    // From openssl to here.
    WriteBytes(Dir / "data.bin", data);
    bool legacy = std::strcmp(a.OpensslName, "des-cbc") == 0 || std::strcmp(a.OpensslName, "rc2-cbc") == 0;
    // The reverse direction: openssl encrypts to both certificates, and the second recipient
    // decrypts here.
    std::string cmd = std::string("openssl cms -encrypt") + (legacy ? " -provider legacy -provider default" : "") +
                      " -binary -outform DER -" + a.OpensslName + " -in " + Dir / "data.bin" + " -out " +
                      Dir / "env2.der " + Pki("leaf.crt") + " " + Pki("leaf2.crt");
    std::string out;
    ASSERT_EQ(Shell(cmd, &out), 0) << cmd << out;
    EXPECT_EQ(Decrypt(second.H, ReadBytes(Dir / "env2.der")), data);
  }
}

TEST_F(CapiEnvelope, SmallBufferAndStrangers) {
  Bytes data = Ascii("0123456789abcdef0123456789");
  // One recipient, the leaf, so the store of leaf2 below holds no matching key.
  Bytes msg = Encrypt("2.16.840.1.101.3.4.1.2", data, {LeafCert.C});
  CRYPT_DECRYPT_MESSAGE_PARA p{sizeof p, w::ENCODING_TYPE, 1, &Leaf.H};
  Bytes small(4);
  DWORD n = static_cast<DWORD>(small.size());
  // A 4-byte buffer is too small for 26 bytes of plaintext; n must come back as 26. A null last
  // argument asks for no recipient certificate.
  EXPECT_FALSE(CryptDecryptMessage(&p, msg.data(), static_cast<DWORD>(msg.size()), small.data(), &n, nullptr));
  EXPECT_EQ(GetLastError(), w::ERROR_MORE_DATA);
  EXPECT_EQ(n, data.size());
  // A store without the recipient's certificate.
  StoreHolder other{ImportPfx("leaf2.pfx", kPassword)};
  DWORD code = 0;
  EXPECT_TRUE(Decrypt(other.H, msg, &code).empty());
  EXPECT_EQ(code, w::CRYPT_E_NO_DECRYPT_CERT);
}

// The size query answers a size the message fits in without encrypting; the message is
// written only into a buffer that holds it, and decrypts again, also into its own buffer.
TEST_F(CapiEnvelope, SizeQueryBoundsTheMessage) {
  StoreHolder second{ImportPfx("leaf2.pfx", kPassword)};
  CertHolder secondCert{CertEnumCertificatesInStore(second.H, nullptr)};
  std::vector<PCCERT_CONTEXT> to{LeafCert.C, secondCert.C};
  CRYPT_ENCRYPT_MESSAGE_PARA p{};
  p.cbSize = sizeof p;
  p.dwMsgEncodingType = w::ENCODING_TYPE;
  p.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>("2.16.840.1.101.3.4.1.2");
  // 15, 16 and 17 sit around one 16-byte block, so the padded content is one or two blocks long.
  for (size_t size : {0u, 1u, 15u, 16u, 17u, 300000u}) {
    SCOPED_TRACE(size);
    Bytes data(size, 0x5A);
    DWORD bound = 0;
    // The size query answers a bound without encrypting.
    ASSERT_TRUE(CryptEncryptMessage(&p, 2, to.data(), data.data(), static_cast<DWORD>(size), nullptr, &bound));
    Bytes msg(bound);
    DWORD n = bound;
    ASSERT_TRUE(CryptEncryptMessage(&p, 2, to.data(), data.data(), static_cast<DWORD>(size), msg.data(), &n));
    EXPECT_LE(n, bound);
    // The message holds at least the encrypted content, which pads to more than the content
    // itself.
    EXPECT_GE(n, size);
    msg.resize(n);
    // One byte less than the message just made. A new encryption uses a new random key, so its
    // size may differ slightly.
    Bytes tight(n - 1);
    DWORD room = n - 1;
    EXPECT_FALSE(CryptEncryptMessage(&p, 2, to.data(), data.data(), static_cast<DWORD>(size), tight.data(), &room));
    EXPECT_EQ(GetLastError(), w::ERROR_MORE_DATA);
    EXPECT_GE(room, n - 16);  // the new message's own size (its random parts may differ a little)
    EXPECT_EQ(Decrypt(second.H, msg), data);
    // Written over the content in its own buffer, the message decrypts to the content.
    Bytes over = data;
    over.resize(bound);
    DWORD overSize = bound;
    ASSERT_TRUE(CryptEncryptMessage(&p, 2, to.data(), over.data(), static_cast<DWORD>(size), over.data(), &overSize));
    over.resize(overSize);
    EXPECT_EQ(Decrypt(Leaf.H, over), data);
    CRYPT_DECRYPT_MESSAGE_PARA d{sizeof d, w::ENCODING_TYPE, 1, &Leaf.H};
    // A copy of the message, decrypted in place: output and input share one buffer.
    Bytes own = msg;
    DWORD plain = static_cast<DWORD>(own.size());
    ASSERT_TRUE(CryptDecryptMessage(&d, own.data(), static_cast<DWORD>(own.size()), own.data(), &plain, nullptr));
    own.resize(plain);
    EXPECT_EQ(own, data);
  }
}

// Both message functions promise to write their output whole, and keep it: a call that
// fails leaves the output buffer as it was, every byte of it, also where the output is the
// input's own buffer. An encryption into a buffer one byte short asks for more room; a
// decryption whose last block fails its padding check (the content was decrypted up to
// there) and one into a buffer too small leave the buffer too.
TEST_F(CapiEnvelope, FailedCallsLeaveTheOutputBufferAsItWas) {
  // The library must report both whole-output flags, one for encryption and one for decryption.
  EXPECT_EQ(KorvelWholeMessageOutput(), w::KORVEL_WHOLE_ENCRYPT_MESSAGE | w::KORVEL_WHOLE_DECRYPT_MESSAGE);
  CRYPT_ENCRYPT_MESSAGE_PARA p{};
  p.cbSize = sizeof p;
  p.dwMsgEncodingType = w::ENCODING_TYPE;
  p.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>("2.16.840.1.101.3.4.1.2");
  std::vector<PCCERT_CONTEXT> to{LeafCert.C};
  CRYPT_DECRYPT_MESSAGE_PARA d{sizeof d, w::ENCODING_TYPE, 1, &Leaf.H};
  for (size_t size : {0u, 1u, 4096u, 300000u}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    // A varying pattern, so partly written output would differ from both the data and the marker.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    const Bytes msg = Encrypt("2.16.840.1.101.3.4.1.2", data, to);
    ASSERT_FALSE(msg.empty());
    // Encryption: a buffer of its own and the content's own buffer, one byte short.
    Bytes tight(msg.size() - 1, 0xC3);
    DWORD room = static_cast<DWORD>(tight.size());
    EXPECT_FALSE(CryptEncryptMessage(&p, 1, to.data(), data.data(), static_cast<DWORD>(size), tight.data(), &room));
    EXPECT_EQ(GetLastError(), w::ERROR_MORE_DATA);
    EXPECT_EQ(room, msg.size());
    EXPECT_TRUE(std::all_of(tight.begin(), tight.end(), [](uint8_t b) { return b == 0xC3; }));
    Bytes over = data;
    // The content, then markers up to one byte short, so content and the rest can be checked on
    // their own.
    over.resize(msg.size() - 1, 0xC3);
    room = static_cast<DWORD>(over.size());
    EXPECT_FALSE(CryptEncryptMessage(&p, 1, to.data(), over.data(), static_cast<DWORD>(size), over.data(), &room));
    EXPECT_EQ(GetLastError(), w::ERROR_MORE_DATA);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), over.begin()));
    // The bytes past the content must still hold the marker.
    EXPECT_TRUE(std::all_of(over.begin() + static_cast<long>(size), over.end(), [](uint8_t b) { return b == 0xC3; }));
    // Decryption into a buffer too small for the content, and over its own message.
    if (size > 0) {
      Bytes small(size, 0xC3);
      DWORD n = static_cast<DWORD>(size - 1);
      EXPECT_FALSE(CryptDecryptMessage(&d, msg.data(), static_cast<DWORD>(msg.size()), small.data(), &n, nullptr));
      EXPECT_EQ(GetLastError(), w::ERROR_MORE_DATA);
      // n must come back as the content size the caller needs.
      EXPECT_EQ(n, size);
      EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xC3; }));
    }
    // A content of whole blocks ends in a block of padding (sixteen 16s). The message ends
    // with the encrypted content: a change in the last byte of the block before the last
    // turns the padding's last byte beyond any padding.
    if (size >= 16 && size % 16 == 0) {
      Bytes bad = msg;
      // The last 16 bytes are the final ciphertext block, so bad.size() - 17 is the last byte of
      // the block before it. In CBC, flipping 0x80 there flips the same bit of the final plaintext
      // byte: padding 0x10 becomes 0x90, or 144, more than any block's padding.
      bad[bad.size() - 17] ^= 0x80;
      // A copy of the message as sent, for checking that the failed in-place call changed nothing.
      const Bytes sent = bad;
      DWORD n = static_cast<DWORD>(bad.size());
      EXPECT_FALSE(CryptDecryptMessage(&d, bad.data(), static_cast<DWORD>(bad.size()), bad.data(), &n, nullptr));
      EXPECT_EQ(GetLastError(), w::NTE_BAD_DATA);
      EXPECT_TRUE(bad == sent);
    }
  }
}

// The message is exact DER for contents whose lengths, and the lengths around them, take
// one to four bytes: OpenSSL reads it and writes the same bytes back, and it decrypts.
TEST_F(CapiEnvelope, MessagesAreExactDerAcrossLengthSizes) {
  CRYPT_ENCRYPT_MESSAGE_PARA p{};
  p.cbSize = sizeof p;
  p.dwMsgEncodingType = w::ENCODING_TYPE;
  p.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>("2.16.840.1.101.3.4.1.2");
  std::vector<PCCERT_CONTEXT> to{LeafCert.C};
  for (size_t size : {0u, 1u, 95u, 111u, 112u, 127u, 128u, 239u, 240u, 255u, 256u, 65000u, 65519u, 65520u,
                      65535u, 65536u, 16777200u}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    // A varying byte pattern, so a wrong byte shows up in the comparison after decryption.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131);
    DWORD n = 0;
    // Size query, then the fill with the trimmed count, as in the other tests.
    ASSERT_TRUE(CryptEncryptMessage(&p, 1, to.data(), data.data(), static_cast<DWORD>(size), nullptr, &n));
    Bytes msg(n);
    ASSERT_TRUE(CryptEncryptMessage(&p, 1, to.data(), data.data(), static_cast<DWORD>(size), msg.data(), &n));
    msg.resize(n);
    const unsigned char* q = msg.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(msg.size()));
    ASSERT_TRUE(cms);
    // All the message's bytes must be consumed; trailing bytes would fail here.
    EXPECT_EQ(q, msg.data() + msg.size());
    unsigned char* again = nullptr;
    const int len = i2d_CMS_ContentInfo(cms, &again);
    ASSERT_GT(len, 0);
    // The re-encoding must equal the message byte for byte.
    EXPECT_TRUE(Bytes(again, again + len) == msg);
    OPENSSL_free(again);
    CMS_ContentInfo_free(cms);
    // The message must still decrypt after OpenSSL has read it.
    EXPECT_TRUE(Decrypt(Leaf.H, msg) == data);
  }
}

}  // namespace
}  // namespace korvel::test

namespace korvel::test {
namespace {

namespace w = wincrypt;

// Builds an in-memory store from the named .der files in the PKI folder. The caller owns the
// returned store, which the tests hand to a StoreHolder.
HCERTSTORE MemoryStore(const std::vector<std::string>& certs, const std::vector<std::string>& crls = {}) {
  HCERTSTORE s = CertOpenStore(reinterpret_cast<LPCSTR>(w::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
  for (const auto& name : certs) {
    Bytes der = ReadBytes(Pki(name + ".der"));
    PCCERT_CONTEXT c = CertCreateCertificateContext(w::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()));
    EXPECT_TRUE(c) << name;
    EXPECT_TRUE(CertAddCertificateContextToStore(s, c, w::CERT_STORE_ADD_ALWAYS, nullptr));
    // The context added to the store is a copy, so the local one is freed right after the add.
    CertFreeCertificateContext(c);
  }
  for (const auto& name : crls) {
    Bytes der = ReadBytes(Pki(name + ".der"));
    PCCRL_CONTEXT c = CertCreateCRLContext(w::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()));
    EXPECT_TRUE(c) << name;
    EXPECT_TRUE(CertAddCRLContextToStore(s, c, w::CERT_STORE_ADD_ALWAYS, nullptr));
    CertFreeCRLContext(c);
  }
  return s;
}

// A CRL context from a .der file; the caller frees it, and a parse failure gives null.
PCCRL_CONTEXT CrlFile(const std::string& name) {
  Bytes der = ReadBytes(Pki(name + ".der"));
  return CertCreateCRLContext(w::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()));
}

// Fixture for CRL and chain tests; ChainStatus reduces a chain to its error bits for the tests
// that only need those.
class CapiCrlChain : public CapiTest {
 protected:
  // The trust error bits of the chain the engine builds for the certificate now
  // (0xFFFFFFFF when it builds none).
  static DWORD ChainStatus(HCERTCHAINENGINE Engine, PCCERT_CONTEXT Cert) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(Engine, Cert, nullptr, nullptr, &para, 1, nullptr, &chain));
    // 0xFFFFFFFF never comes from a built chain, so it marks a build that failed.
    DWORD s = chain ? chain->TrustStatus.dwErrorStatus : 0xFFFFFFFF;
    CertFreeCertificateChain(chain);
    return s;
  }
};

// ---- CRLs -----------------------------------------------------------------------------------

TEST_F(CapiCrlChain, CrlContextsAndAddNewerBothWays) {
  PCCRL_CONTEXT oldCrl = CrlFile("crl-old");
  PCCRL_CONTEXT newCrl = CrlFile("crl-new");
  ASSERT_TRUE(oldCrl && newCrl);
  // The old CRL lists no certificates; the new one lists exactly one, the revoked certificate.
  EXPECT_EQ(oldCrl->pCrlInfo->cCRLEntry, 0u);
  ASSERT_EQ(newCrl->pCrlInfo->cCRLEntry, 1u);
  // 1 in dwVersion marks a version 2 CRL, which can carry extensions.
  EXPECT_EQ(newCrl->pCrlInfo->dwVersion, 1u);
  EXPECT_GT(newCrl->pCrlInfo->cExtension, 0u);  // the CRL number
  Bytes revoked = ReadBytes(Pki("revoked.der"));
  PCCERT_CONTEXT rc = CertCreateCertificateContext(w::ENCODING_TYPE, revoked.data(), static_cast<DWORD>(revoked.size()));
  PCRL_ENTRY entry = nullptr;
  // The call succeeds whether or not the certificate is listed; entry tells which: set for the new
  // CRL, null for the old.
  ASSERT_TRUE(CertFindCertificateInCRL(rc, newCrl, 0, nullptr, &entry));
  EXPECT_TRUE(entry);
  ASSERT_TRUE(CertFindCertificateInCRL(rc, oldCrl, 0, nullptr, &entry));
  EXPECT_FALSE(entry);
  CertFreeCertificateContext(rc);

  // Joins the FILETIME halves, so later CRLs compare as larger numbers.
  auto thisUpdate = [](PCCRL_CONTEXT c) {
    return (static_cast<uint64_t>(c->pCrlInfo->ThisUpdate.dwHighDateTime) << 32) | c->pCrlInfo->ThisUpdate.dwLowDateTime;
  };
  // Returns the thisUpdate of the store's one CRL, or 0 when the store has none.
  auto onlyCrl = [&](HCERTSTORE s) -> uint64_t {
    PCCRL_CONTEXT first = CertEnumCRLsInStore(s, nullptr);
    if (!first) return 0;
    uint64_t t = thisUpdate(first);
    // Passing first frees it and asks for the next CRL; there must be none.
    EXPECT_FALSE(CertEnumCRLsInStore(s, first));  // exactly one
    return t;
  };
  // Older first: the newer replaces it; the older again is refused.
  {
    StoreHolder s{CertOpenStore(reinterpret_cast<LPCSTR>(w::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr)};
    // The older CRL goes in first; the newer one from the same issuer must replace it, not sit
    // beside it.
    ASSERT_TRUE(CertAddCRLContextToStore(s.H, oldCrl, w::CERT_STORE_ADD_NEWER, nullptr));
    ASSERT_TRUE(CertAddCRLContextToStore(s.H, newCrl, w::CERT_STORE_ADD_NEWER, nullptr));
    EXPECT_EQ(onlyCrl(s.H), thisUpdate(newCrl));
    // Neither the older CRL nor the same newer one counts as newer, so both adds are refused with
    // CRYPT_E_EXISTS.
    EXPECT_FALSE(CertAddCRLContextToStore(s.H, oldCrl, w::CERT_STORE_ADD_NEWER, nullptr));
    EXPECT_EQ(GetLastError(), w::CRYPT_E_EXISTS);
    EXPECT_FALSE(CertAddCRLContextToStore(s.H, newCrl, w::CERT_STORE_ADD_NEWER, nullptr));
    EXPECT_EQ(GetLastError(), w::CRYPT_E_EXISTS);
  }
  // Newer first, in a system store: kept beside its certificates, seen after reopening.
  {
    // The library's CA system store. What is added here is still there after reopening, which the
    // next block checks.
    StoreHolder s{CertOpenSystemStoreA(0, "CA")};
    ASSERT_TRUE(s.H);
    ASSERT_TRUE(CertAddCRLContextToStore(s.H, newCrl, w::CERT_STORE_ADD_NEWER, nullptr));
    EXPECT_FALSE(CertAddCRLContextToStore(s.H, oldCrl, w::CERT_STORE_ADD_NEWER, nullptr));
    EXPECT_EQ(GetLastError(), w::CRYPT_E_EXISTS);
  }
  {
    // A fresh handle sees only the newer CRL, kept from the block above.
    StoreHolder s{CertOpenSystemStoreA(0, "CA")};
    EXPECT_EQ(onlyCrl(s.H), thisUpdate(newCrl));
  }
  CertFreeCRLContext(oldCrl);
  CertFreeCRLContext(newCrl);
}

TEST_F(CapiCrlChain, SignatureChecksOfCertificatesAndCrls) {
  PCCERT_CONTEXT inter = nullptr, root = nullptr;
  {
    Bytes a = ReadBytes(Pki("inter.der")), b = ReadBytes(Pki("root.der"));
    inter = CertCreateCertificateContext(w::ENCODING_TYPE, a.data(), static_cast<DWORD>(a.size()));
    root = CertCreateCertificateContext(w::ENCODING_TYPE, b.data(), static_cast<DWORD>(b.size()));
  }
  ASSERT_TRUE(inter && root);
  // The two keys: each case names the one that should, or should not, verify its file.
  auto interKey = &inter->pCertInfo->SubjectPublicKeyInfo;
  auto rootKey = &root->pCertInfo->SubjectPublicKeyInfo;
  struct Case {
    std::string File;
    PCERT_PUBLIC_KEY_INFO Key;
    bool Good;
  } cases[] = {{"crl-new.der", interKey, true},  {"crl-new.der", rootKey, false},
               {"leaf.der", interKey, true},     {"leaf.der", rootKey, false},
               {"inter.der", rootKey, true},     {"crl-root.der", rootKey, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    Bytes der = ReadBytes(Pki(c.File));
    BOOL ok = CryptVerifyCertificateSignature(0, w::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()), c.Key);
    EXPECT_EQ(ok != 0, c.Good);
    if (!c.Good) {
      // A wrong key must fail with exactly this code.
      EXPECT_EQ(GetLastError(), w::NTE_BAD_SIGNATURE);
    }
    // The signature is the last field of a certificate or CRL, so flipping a bit five bytes from
    // the end breaks it, and even the good pairings fail.
    der[der.size() - 5] ^= 1;  // the signature changed
    EXPECT_FALSE(CryptVerifyCertificateSignature(0, w::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()), c.Key));
  }
  CertFreeCertificateContext(inter);
  CertFreeCertificateContext(root);
}

// ---- chains ---------------------------------------------------------------------------------

struct ChainCase {
  const char* Title;
  const char* Cert;
  // The chain's root must be in this store to be trusted.
  std::vector<std::string> Roots;       // the restricted root store
  // Certificates the engine may use to build the chain without trusting them.
  std::vector<std::string> Additional;  // the engine's additional store
  // The CRLs go into the additional store too, where revocation checks look for them.
  std::vector<std::string> Crls;        // CRLs in the additional store
  // Passed unchanged as the chain-build flags; the cases use either 1 or kRevChain.
  DWORD Flags;
  DWORD Expected;      // error bits of the chain
  DWORD EndExpected;   // error bits of the end element
  // When set, a byte three from the end of the certificate is flipped, breaking its signature.
  bool CorruptSignature = false;
};

TEST_F(CapiCrlChain, ChainTrustBits) {
  // The flag value the revocation cases pass. The case "revoked, no revocation flags" shows that 1
  // alone leaves revocation unchecked.
  const DWORD kRevChain = 0xA0000001;
  // Each title names what the expected bits report. Some errors land on the end element and the
  // chain alike; others, such as a missing intermediate or an untrusted root, land on the chain
  // only, and the end element's bits stay 0.
  const ChainCase cases[] = {
      {"valid", "leaf", {"root"}, {"inter"}, {}, 1, 0, 0},
      {"valid with CRLs", "leaf", {"root"}, {"inter"}, {"crl-new", "crl-root"}, kRevChain, 0, 0},
      {"expired", "expired", {"root"}, {"inter"}, {}, 1, 0x1, 0x1},
      {"not yet valid", "future", {"root"}, {"inter"}, {}, 1, 0x1, 0x1},
      {"bad signature", "leaf", {"root"}, {"inter"}, {}, 1, 0x8, 0x8, true},
      {"revoked by CRL", "revoked", {"root"}, {"inter"}, {"crl-new", "crl-root"}, kRevChain, 0x4, 0x4},
      {"revoked, no revocation flags", "revoked", {"root"}, {"inter"}, {"crl-new", "crl-root"}, 1, 0, 0},
      {"CRL missing", "leaf", {"root"}, {"inter"}, {}, kRevChain, 0x1000040, 0x1000040},
      {"missing intermediate", "leaf", {"root"}, {}, {}, 1, 0x10000, 0},
      {"untrusted root", "stranger", {"root"}, {"other"}, {}, 1, 0x20, 0},
      {"restricted root store", "leaf", {"other"}, {"inter", "root"}, {}, 1, 0x20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Title);
    // Fresh stores and a fresh engine for each case, so no case sees another's certificates or
    // CRLs.
    StoreHolder roots{MemoryStore(c.Roots)};
    StoreHolder extra{MemoryStore(c.Additional, c.Crls)};
    CERT_CHAIN_ENGINE_CONFIG cfg{};
    cfg.cbSize = sizeof cfg;
    cfg.hRestrictedRoot = roots.H;
    cfg.cAdditionalStore = 1;
    cfg.rghAdditionalStore = &extra.H;
    HCERTCHAINENGINE engine = nullptr;
    ASSERT_TRUE(CertCreateCertificateChainEngine(&cfg, &engine));
    Bytes der = ReadBytes(Pki(std::string(c.Cert) + ".der"));
    // The certificate is corrupted before it is parsed, so the chain is built for the damaged
    // copy.
    if (c.CorruptSignature) der[der.size() - 3] ^= 0x40;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(w::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_TRUE(cert);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(engine, cert, nullptr, nullptr, &para, c.Flags, nullptr, &chain));
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, c.Expected) << std::hex << chain->TrustStatus.dwErrorStatus;
    // Exactly one simple chain must be built; its bits must equal the whole chain's.
    ASSERT_EQ(chain->cChain, 1u);
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    EXPECT_EQ(simple->TrustStatus.dwErrorStatus, c.Expected);
    ASSERT_GE(simple->cElement, 1u);
    EXPECT_EQ(simple->rgpElement[0]->TrustStatus.dwErrorStatus, c.EndExpected)
        << std::hex << simple->rgpElement[0]->TrustStatus.dwErrorStatus;
    // Element 0 is the certificate the chain was built for.
    EXPECT_EQ(simple->rgpElement[0]->pCertContext->cbCertEncoded, cert->cbCertEncoded);
    if (c.Expected == 0) {
      // A valid chain is leaf, intermediate and root, with the root at index 2 and self-signed.
      EXPECT_EQ(simple->cElement, 3u);
      EXPECT_TRUE(simple->rgpElement[2]->TrustStatus.dwInfoStatus & w::CERT_TRUST_IS_SELF_SIGNED);
    }
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(cert);
    CertFreeCertificateChainEngine(engine);
  }
}

// Without a restricted root store the engine trusts the library's own ROOT store only.
TEST_F(CapiCrlChain, EngineWithoutRootsUsesTheLibraryRootStore) {
  // The intermediate is in the additional store; there is no restricted root store.
  StoreHolder extra{MemoryStore({"inter"})};
  CERT_CHAIN_ENGINE_CONFIG cfg{};
  cfg.cbSize = sizeof cfg;
  cfg.cAdditionalStore = 1;
  cfg.rghAdditionalStore = &extra.H;
  HCERTCHAINENGINE engine = nullptr;
  ASSERT_TRUE(CertCreateCertificateChainEngine(&cfg, &engine));
  Bytes der = ReadBytes(Pki("leaf.der"));
  PCCERT_CONTEXT cert = CertCreateCertificateContext(w::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()));
  // Each call builds a new chain with the same engine, so changes to the stores show between
  // calls.
  auto status = [&] { return ChainStatus(engine, cert); };
  EXPECT_EQ(status(), 0x10000u);  // the root is nowhere
  {
    // The root goes into the library's ROOT system store while the engine lives; the next status
    // shows the engine picks it up without being recreated.
    StoreHolder root{CertOpenSystemStoreA(0, "ROOT")};
    Bytes r = ReadBytes(Pki("root.der"));
    PCCERT_CONTEXT rc = CertCreateCertificateContext(w::ENCODING_TYPE, r.data(), static_cast<DWORD>(r.size()));
    ASSERT_TRUE(CertAddCertificateContextToStore(root.H, rc, w::CERT_STORE_ADD_ALWAYS, nullptr));
    CertFreeCertificateContext(rc);
  }
  EXPECT_EQ(status(), 0u);
  CertFreeCertificateContext(cert);
  CertFreeCertificateChainEngine(engine);
}

// An engine sees what is added to its stores after it was made, as the platform's does.
TEST_F(CapiCrlChain, EngineSeesCertificatesAddedToItsStoresLater) {
  // Both stores start empty and are filled while the engine exists.
  StoreHolder roots{MemoryStore({})}, extra{MemoryStore({})};
  CERT_CHAIN_ENGINE_CONFIG cfg{};
  cfg.cbSize = sizeof cfg;
  cfg.hRestrictedRoot = roots.H;
  cfg.cAdditionalStore = 1;
  cfg.rghAdditionalStore = &extra.H;
  HCERTCHAINENGINE engine = nullptr;
  ASSERT_TRUE(CertCreateCertificateChainEngine(&cfg, &engine));
  Bytes der = ReadBytes(Pki("leaf.der"));
  PCCERT_CONTEXT cert = CertCreateCertificateContext(w::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()));
  auto status = [&] { return ChainStatus(engine, cert); };
  auto add = [&](HCERTSTORE store, const char* name) {
    Bytes b = ReadBytes(Pki(std::string(name) + ".der"));
    PCCERT_CONTEXT c = CertCreateCertificateContext(w::ENCODING_TYPE, b.data(), static_cast<DWORD>(b.size()));
    // ADD_NEW refuses a certificate that is already present, so each name goes into each store
    // only once.
    ASSERT_TRUE(CertAddCertificateContextToStore(store, c, w::CERT_STORE_ADD_NEW, nullptr));
    CertFreeCertificateContext(c);
  };
  EXPECT_EQ(status(), 0x10000u);  // neither the intermediate nor the root is known
  add(extra.H, "inter");
  add(extra.H, "root");
  // The whole chain is found, but its root is only in the additional store.
  EXPECT_EQ(status(), 0x20u);  // the whole chain, its root not trusted
  add(roots.H, "root");
  // Adding the root to the restricted store makes the same chain trusted.
  EXPECT_EQ(status(), 0u);
  CertFreeCertificateContext(cert);
  CertFreeCertificateChainEngine(engine);
}

}  // namespace
}  // namespace korvel::test

namespace korvel::test {
namespace {

namespace w = wincrypt;

// Wraps body in a tag and DER length. Lengths below 0x80 take one byte; longer bodies take 0x82
// and two big-endian bytes. A 200-byte body, for example, gets the header tag, 0x82, 0x00, 0xC8.
Bytes Der(uint8_t tag, const Bytes& body) {
  Bytes out{tag};
  size_t n = body.size();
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

// A CMC request message signed by openssl; the PKIData holds the request when given.
class CapiCmc : public CapiTest {
 protected:
  // Builds the signed content, four sequences in one outer sequence with the request in the
  // second, and has openssl sign it.
  Bytes CmcMessage(const Bytes& request) {
    Bytes reqs;
    if (!request.empty()) {
      // INTEGER 1 (02 01 01), then the request's own DER: a tagged request with ID 1.
      Bytes tcr = Der(0x02, {0x01});
      tcr.insert(tcr.end(), request.begin(), request.end());
      // 0xA0 is the context tag [0], which marks the tagged request as a certificate request.
      reqs = Der(0xA0, tcr);
    }
    // The first sequence stays empty.
    Bytes body = Der(0x30, {});
    // With no request, reqs is empty and this sequence is just 30 00.
    Bytes r = Der(0x30, reqs);
    body.insert(body.end(), r.begin(), r.end());
    for (int i = 0; i < 2; ++i) body.insert(body.end(), {0x30, 0x00});
    // With no request, the body is four empty sequences, 8 bytes, and the outer sequence makes 10:
    // 30 08 30 00 30 00 30 00 30 00.
    WriteBytes(Dir / "pkidata.der", Der(0x30, body));
    // openssl embeds the content under the given content-type OID, signed with the leaf's key.
    std::string cmd = "openssl cms -sign -binary -nodetach -outform DER -econtent_type 1.3.6.1.5.5.7.12.2 -signer " +
                      Pki("leaf.crt") + " -inkey " + Pki("leaf.key") + " -in " + Dir / "pkidata.der" + " -out " +
                      Dir / "cmc.der";
    EXPECT_EQ(Shell(cmd), 0) << cmd;
    return ReadBytes(Dir / "cmc.der");
  }
  // The request of a CMC message as the request helper reads it; 0 or the error.
  DWORD RequestOf(const Bytes& msg, Bytes& request) {
    HCRYPTMSG m = CryptMsgOpenToDecode(w::ENCODING_TYPE, 0, 0, 0, nullptr, nullptr);
    EXPECT_TRUE(m);
    EXPECT_TRUE(CryptMsgUpdate(m, msg.data(), static_cast<DWORD>(msg.size()), 1)) << std::hex << GetLastError();
    DWORD n = 0;
    // The decoded content is the sequence built above, as openssl embedded it.
    EXPECT_TRUE(CryptMsgGetParam(m, w::CMSG_CONTENT_PARAM, 0, nullptr, &n));
    Bytes content(n);
    EXPECT_TRUE(CryptMsgGetParam(m, w::CMSG_CONTENT_PARAM, 0, content.data(), &n));
    CryptMsgClose(m);
    // The predefined type is given as an integer cast to a pointer, the CryptoAPI way of naming
    // built-in structures.
    LPCSTR type = reinterpret_cast<LPCSTR>(w::CMC_DATA);
    // n still holds the content's length from the fetch above; the call replaces it with the size
    // the decoded structure needs.
    if (!CryptDecodeObject(w::ENCODING_TYPE, type, content.data(), n, 0, nullptr, &n)) return GetLastError();
    // uint64_t words give the decoded structure 8-byte alignment; n / 8 + 1 words cover n bytes.
    std::vector<uint64_t> room(n / 8 + 1);
    if (!CryptDecodeObject(w::ENCODING_TYPE, type, content.data(), static_cast<DWORD>(content.size()), 0,
                           room.data(), &n))
      return GetLastError();
    auto* info = reinterpret_cast<CMC_DATA_INFO*>(room.data());
    if (info->cTaggedRequest == 0) return 1168;  // nothing to find
    EXPECT_EQ(info->rgTaggedRequest[0].dwTaggedRequestChoice, w::CMC_TAGGED_CERT_REQUEST_CHOICE);
    // The request's DER, which must be the bytes of the CSR file.
    const auto& blob = info->rgTaggedRequest[0].pTaggedCertRequest->SignedCertRequest;
    request.assign(blob.pbData, blob.pbData + blob.cbData);
    return 0;
  }
};

TEST_F(CapiCmc, RequestIsFoundInCmcData) {
  Bytes csr = ReadBytes(Pki("leaf-csr.der"));
  Bytes got;
  EXPECT_EQ(RequestOf(CmcMessage(csr), got), 0u);
  EXPECT_EQ(got, csr);
  // An empty request leaves the second sequence empty, so the decode finds no tagged request.
  EXPECT_EQ(RequestOf(CmcMessage({}), got), 1168u);
}

}  // namespace
}  // namespace korvel::test

namespace korvel::test {
namespace {

namespace w = wincrypt;

// Fixture with nothing beyond CapiTest, so the GOST test gets its own scratch folder.
class CapiGostMsg : public CapiTest {};

// GOST 2001 (with the 34.11-94 hash) and GOST 2012 keys from PFX files sign messages that
// openssl verifies with the engine, and messages openssl signs verify here.
TEST_F(CapiGostMsg, SignedMessagesBothWays) {
  // The test needs openssl with its GOST engine and is skipped without it.
  if (!GostEngineAvailable()) GTEST_SKIP() << "no GOST engine";
  // Per key family: the hash OID for the library, the digest name for openssl, the provider type
  // the imported key must report, and the key OID openssl's dump must show.
  struct Case {
    const char* Name;
    const char* HashOid;
    const char* Md;
    DWORD ProvType;
    const char* KeyOid;  // the public-key OID the SignerInfo names as its algorithm
  } cases[] = {{"gost2001", "1.2.643.2.2.9", "md_gost94", w::PROV_GOST_2001_DH, "1.2.643.2.2.19"},
               {"gost256", "1.2.643.7.1.1.2.2", "md_gost12_256", w::PROV_GOST_2012_256, "1.2.643.7.1.1.1.1"},
               {"gost512", "1.2.643.7.1.1.2.3", "md_gost12_512", w::PROV_GOST_2012_512, "1.2.643.7.1.1.1.2"}};
  // The UTF-8 bytes of a non-ASCII string, so the content is not plain ASCII.
  Bytes data = Ascii("платёжное поручение 7");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StoreHolder s{ImportPfx(std::string(c.Name) + ".pfx", kPassword)};
    ASSERT_TRUE(s.H) << std::hex << GetLastError();
    CertHolder cert{CertEnumCertificatesInStore(s.H, nullptr)};
    ASSERT_TRUE(cert.C);
    DWORD n = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert.C, w::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
    // uint64_t words give the property structure 8-byte alignment.
    std::vector<uint64_t> room(n / 8 + 1);
    ASSERT_TRUE(CertGetCertificateContextProperty(cert.C, w::CERT_KEY_PROV_INFO_PROP_ID, room.data(), &n));
    // The imported key must sit in the provider type of its family, not a generic one.
    EXPECT_EQ(reinterpret_cast<CRYPT_KEY_PROV_INFO*>(room.data())->dwProvType, c.ProvType);
    for (bool detached : {false, true}) {
      CRYPT_SIGN_MESSAGE_PARA p{};
      p.cbSize = sizeof p;
      p.dwMsgEncodingType = w::ENCODING_TYPE;
      p.pSigningCert = cert.C;
      p.HashAlgorithm.pszObjId = const_cast<char*>(c.HashOid);
      PCCERT_CONTEXT certs[] = {cert.C};
      p.cMsgCert = 1;
      p.rgpMsgCert = certs;
      // The signing time is the only authenticated attribute. openssl's dump must read it back
      // from a GOST signer info.
      CRYPT_ATTR_BLOB timeBlob{static_cast<DWORD>(kSigningTime.size()), const_cast<BYTE*>(kSigningTime.data())};
      CRYPT_ATTRIBUTE auth{const_cast<char*>("1.2.840.113549.1.9.5"), 1, &timeBlob};
      p.cAuthAttr = 1;
      p.rgAuthAttr = &auth;
      const BYTE* parts[] = {data.data()};
      DWORD sizes[] = {static_cast<DWORD>(data.size())};
      DWORD len = 0;
      ASSERT_TRUE(CryptSignMessage(&p, detached, 1, parts, sizes, nullptr, &len)) << std::hex << GetLastError();
      Bytes msg(len);
      ASSERT_TRUE(CryptSignMessage(&p, detached, 1, parts, sizes, msg.data(), &len)) << std::hex << GetLastError();
      msg.resize(len);
      WriteBytes(Dir / "g.der", msg);
      // data.bin is written here, inside the loop. The openssl signing after the loop reads this
      // file.
      WriteBytes(Dir / "data.bin", data);
      // The certificate is its own CA file: the chain checks below show it is self-signed.
      std::string cmd = "openssl cms -engine gost -verify -binary -inform DER -in " + Dir / "g.der" + " -CAfile " +
                        Pki(std::string(c.Name) + ".crt") + " -purpose any -out " + Dir / "out.bin" +
                        (detached ? " -content " + Dir / "data.bin" : "");
      std::string out;
      EXPECT_EQ(Shell(cmd, &out), 0) << cmd << "\n" << out;
      // openssl writes the content to out.bin for both forms, from the message or from -content.
      EXPECT_EQ(ReadBytes(Dir / "out.bin"), data);
      std::string print;
      Shell("openssl cms -engine gost -cmsout -print -inform DER -in " + Dir / "g.der", &print);
      EXPECT_NE(print.find(c.KeyOid), std::string::npos) << print;
      // The signing time reads back as it was written (a SignerInfo of GOST as of RSA).
      EXPECT_NE(print.find("signingTime"), std::string::npos) << print;
    }
    // openssl's message verifies here.
    std::string cmd = std::string("openssl cms -engine gost -sign -binary -nodetach -outform DER -md ") + c.Md +
                      " -signer " + Pki(std::string(c.Name) + ".crt") + " -inkey " + Pki(std::string(c.Name) + ".key") +
                      " -in " + Dir / "data.bin" + " -out " + Dir / "o.der";
    ASSERT_EQ(Shell(cmd), 0) << cmd;
    Bytes msg = ReadBytes(Dir / "o.der");
    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, w::ENCODING_TYPE, 0, nullptr, nullptr};
    // The content lies inside the message, so the message's size is room enough.
    DWORD len = static_cast<DWORD>(msg.size());
    Bytes content(len);
    PCCERT_CONTEXT signer = nullptr;
    EXPECT_TRUE(CryptVerifyMessageSignature(&vp, 0, msg.data(), static_cast<DWORD>(msg.size()), content.data(), &len,
                                            &signer))
        << std::hex << GetLastError();
    if (signer) CertFreeCertificateContext(signer);
    // A GOST certificate's own signature.
    Bytes der = Bytes(cert.C->pbCertEncoded, cert.C->pbCertEncoded + cert.C->cbCertEncoded);
    EXPECT_TRUE(CryptVerifyCertificateSignature(0, w::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()),
                                                &cert.C->pCertInfo->SubjectPublicKeyInfo))
        << std::hex << GetLastError();
    // Its chain: trusted when it is in the root store, an untrusted root otherwise.
    for (bool trusted : {true, false}) {
      StoreHolder roots{CertOpenStore(reinterpret_cast<LPCSTR>(w::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr)};
      if (trusted) {
        // Only the certificate itself goes into the trusted store; with a self-signed certificate,
        // that is the whole chain.
        ASSERT_TRUE(CertAddCertificateContextToStore(roots.H, cert.C, w::CERT_STORE_ADD_ALWAYS, nullptr));
      }
      CERT_CHAIN_ENGINE_CONFIG cfg{};
      cfg.cbSize = sizeof cfg;
      cfg.hRestrictedRoot = roots.H;
      HCERTCHAINENGINE engine = nullptr;
      ASSERT_TRUE(CertCreateCertificateChainEngine(&cfg, &engine));
      CERT_CHAIN_PARA para{};
      para.cbSize = sizeof para;
      PCCERT_CHAIN_CONTEXT chain = nullptr;
      // Flag 1 as in the chain tests; no additional store is needed for a self-signed certificate.
      ASSERT_TRUE(CertGetCertificateChain(engine, cert.C, nullptr, nullptr, &para, 1, nullptr, &chain));
      // 0x20 is the bit ChainTrustBits expects for an untrusted root.
      EXPECT_EQ(chain->TrustStatus.dwErrorStatus, trusted ? 0u : 0x20u) << std::hex << chain->TrustStatus.dwErrorStatus;
      CertFreeCertificateChain(chain);
      CertFreeCertificateChainEngine(engine);
    }
  }
}

}  // namespace
}  // namespace korvel::test

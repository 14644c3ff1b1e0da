// Enveloped messages for GOST R 34.10-2001 and 2012 recipients with Gost 28147-89 content
// encryption, checked both ways against `openssl cms -engine gost`.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/CapiMsgApi.h"
#include "support/CapiTestUtil.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

constexpr char kGost89[] = "1.2.643.2.2.21";

std::string Pki(const std::string& name) { return std::string(KORVEL_TEST_PKI) + "/" + name; }

struct StoreHolder {
  HCERTSTORE H = nullptr;
  ~StoreHolder() {
    if (H) CertCloseStore(H, 0);
  }
};

struct CertHolder {
  PCCERT_CONTEXT C = nullptr;
  ~CertHolder() {
    if (C) CertFreeCertificateContext(C);
  }
};

// The store of a PFX file of the test PKI (its key goes into a container of the library).
HCERTSTORE ImportPfx(const std::string& name) {
  Bytes pfx = ReadBytes(Pki(name + ".pfx"));
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
  return PFXImportCertStore(&blob, u"secret", 0);
}

Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

class GostKeyTransport : public CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    if (!GostEngineAvailable()) GTEST_SKIP() << "no GOST engine";
  }

  // CryptEncryptMessage with the size query first; empty with *code set on failure.
  Bytes Encrypt(const char* oid, const Bytes& data, std::vector<PCCERT_CONTEXT> to, DWORD* code = nullptr) {
    CRYPT_ENCRYPT_MESSAGE_PARA p{};
    p.cbSize = sizeof p;
    p.dwMsgEncodingType = w::ENCODING_TYPE;
    p.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(oid);
    DWORD n = 0;
    if (!CryptEncryptMessage(&p, static_cast<DWORD>(to.size()), to.data(), data.data(),
                             static_cast<DWORD>(data.size()), nullptr, &n)) {
      if (code) *code = GetLastError();
      return {};
    }
    Bytes out(n);
    EXPECT_TRUE(CryptEncryptMessage(&p, static_cast<DWORD>(to.size()), to.data(), data.data(),
                                    static_cast<DWORD>(data.size()), out.data(), &n))
        << std::hex << GetLastError();
    out.resize(n);
    if (code) *code = 0;
    return out;
  }

  // CryptDecryptMessage over one store; empty with *code set on failure.
  Bytes Decrypt(HCERTSTORE store, const Bytes& msg, DWORD* code = nullptr) {
    CRYPT_DECRYPT_MESSAGE_PARA p{sizeof p, w::ENCODING_TYPE, 1, &store};
    DWORD n = 0;
    if (!CryptDecryptMessage(&p, msg.data(), static_cast<DWORD>(msg.size()), nullptr, &n, nullptr)) {
      if (code) *code = GetLastError();
      return {};
    }
    Bytes out(n);
    PCCERT_CONTEXT who = nullptr;
    BOOL ok = CryptDecryptMessage(&p, msg.data(), static_cast<DWORD>(msg.size()), out.data(), &n, &who);
    if (code) *code = ok ? 0 : GetLastError();
    if (!ok) return {};
    EXPECT_TRUE(who);
    if (who) CertFreeCertificateContext(who);
    out.resize(n);
    return out;
  }
};

struct Family {
  const char* Name;
  const char* KeyOid;  // the key-transport algorithm openssl prints for the recipient
};
const Family kFamilies[] = {{"gost2001", "1.2.643.2.2.19"},
                            {"gost256", "1.2.643.7.1.1.1.1"},
                            {"gost512", "1.2.643.7.1.1.1.2"}};

// Each family: our message opens with openssl (and names Gost 28147-89 and the family's
// key transport), openssl's -gost89 message opens here, and our own message opens here.
TEST_F(GostKeyTransport, EachFamilyBothWaysWithOpenssl) {
  const Bytes data = Ascii("платёжное поручение 12, сумма 1000.00");
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.Name);
    StoreHolder store{ImportPfx(f.Name)};
    ASSERT_TRUE(store.H) << std::hex << GetLastError();
    CertHolder cert{CertEnumCertificatesInStore(store.H, nullptr)};
    ASSERT_TRUE(cert.C);

    Bytes msg = Encrypt(kGost89, data, {cert.C});
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(Decrypt(store.H, msg), data);
    WriteBytes(Dir / "ours.der", msg);
    std::string out;
    std::string cmd = "openssl cms -engine gost -decrypt -binary -inform DER -in " + Dir / "ours.der" + " -recip " +
                      Pki(std::string(f.Name) + ".crt") + " -inkey " + Pki(std::string(f.Name) + ".key") +
                      " -out " + Dir / "plain.bin 2>&1";
    ASSERT_EQ(Shell(cmd, &out), 0) << cmd << "\n" << out;
    EXPECT_EQ(ReadBytes(Dir / "plain.bin"), data);
    std::string print;
    Shell("openssl cms -engine gost -cmsout -print -inform DER -in " + Dir / "ours.der" + " 2>/dev/null", &print);
    EXPECT_NE(print.find(std::string("(") + kGost89 + ")"), std::string::npos) << print;
    EXPECT_NE(print.find(std::string("(") + f.KeyOid + ")"), std::string::npos) << print;

    WriteBytes(Dir / "data.bin", data);
    cmd = "openssl cms -engine gost -encrypt -gost89 -binary -outform DER -in " + Dir / "data.bin" + " -out " +
          Dir / "theirs.der " + Pki(std::string(f.Name) + ".crt") + " 2>&1";
    ASSERT_EQ(Shell(cmd, &out), 0) << cmd << "\n" << out;
    DWORD code = 0;
    EXPECT_EQ(Decrypt(store.H, ReadBytes(Dir / "theirs.der"), &code), data) << std::hex << code;
  }
}

// One message for recipients of all three families and a second 2001 key: every recipient
// opens it here and with openssl; a store without any recipient's certificate cannot.
TEST_F(GostKeyTransport, MixedRecipientsAndStrangers) {
  std::vector<std::unique_ptr<StoreHolder>> stores;
  std::vector<std::unique_ptr<CertHolder>> certs;
  std::vector<PCCERT_CONTEXT> to;
  for (const char* name : {"gost2001", "gost256", "gost512"}) {
    stores.push_back(std::make_unique<StoreHolder>());
    stores.back()->H = ImportPfx(name);
    ASSERT_TRUE(stores.back()->H) << name;
    certs.push_back(std::make_unique<CertHolder>());
    certs.back()->C = CertEnumCertificatesInStore(stores.back()->H, nullptr);
    to.push_back(certs.back()->C);
  }
  // Longer than one block, not a multiple of the block size.
  Bytes data(1000 + 3);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  Bytes msg = Encrypt(kGost89, data, to);
  ASSERT_FALSE(msg.empty());
  WriteBytes(Dir / "multi.der", msg);
  const char* names[] = {"gost2001", "gost256", "gost512"};
  for (size_t i = 0; i < stores.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(Decrypt(stores[i]->H, msg), data);
    std::string out;
    std::string cmd = "openssl cms -engine gost -decrypt -binary -inform DER -in " + Dir / "multi.der" +
                      " -recip " + Pki(std::string(names[i]) + ".crt") + " -inkey " +
                      Pki(std::string(names[i]) + ".key") + " -out " + Dir / "plain.bin 2>&1";
    ASSERT_EQ(Shell(cmd, &out), 0) << cmd << "\n" << out;
    EXPECT_EQ(ReadBytes(Dir / "plain.bin"), data);
  }
  StoreHolder other{ImportPfx("other2001")};
  ASSERT_TRUE(other.H);
  DWORD code = 0;
  EXPECT_TRUE(Decrypt(other.H, msg, &code).empty());
  EXPECT_EQ(code, w::CRYPT_E_NO_DECRYPT_CERT);
  // A message to the other 2001 key does not open with the first 2001 key's store.
  CertHolder otherCert{CertEnumCertificatesInStore(other.H, nullptr)};
  Bytes toOther = Encrypt(kGost89, data, {otherCert.C});
  EXPECT_TRUE(Decrypt(stores[0]->H, toOther, &code).empty());
  EXPECT_EQ(code, w::CRYPT_E_NO_DECRYPT_CERT);
  EXPECT_EQ(Decrypt(other.H, toOther), data);
}

// Gost 28147-89 adds no padding, so an empty content makes a message with an empty
// encrypted content, which the library encodes whole rather than laid out around the
// content. Either way the message is exact DER (openssl writes the same bytes back) and
// decrypts, and a buffer too short is left as it was with the size it needs.
TEST_F(GostKeyTransport, EmptyAndShortContentsAndTightBuffers) {
  StoreHolder store{ImportPfx("gost256")};
  ASSERT_TRUE(store.H);
  CertHolder cert{CertEnumCertificatesInStore(store.H, nullptr)};
  std::vector<PCCERT_CONTEXT> to{cert.C};
  CRYPT_ENCRYPT_MESSAGE_PARA p{};
  p.cbSize = sizeof p;
  p.dwMsgEncodingType = w::ENCODING_TYPE;
  p.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(kGost89);
  for (size_t size : {0u, 1u, 1000u}) {
    SCOPED_TRACE(size);
    const Bytes data(size, 0x3C);
    const Bytes msg = Encrypt(kGost89, data, to);
    ASSERT_FALSE(msg.empty());
    EXPECT_EQ(Decrypt(store.H, msg), data);
    WriteBytes(Dir / "msg.der", msg);
    std::string out;
    ASSERT_EQ(Shell("openssl cms -engine gost -cmsout -inform DER -in " + Dir / "msg.der" + " -outform DER -out " +
                        Dir / "again.der 2>&1",
                    &out),
              0)
        << out;
    EXPECT_TRUE(ReadBytes(Dir / "again.der") == msg);
    // Short by more than the few bytes a new ephemeral key's encoding may differ by.
    Bytes tight(msg.size() - 20, 0xC3);
    DWORD room = static_cast<DWORD>(tight.size());
    EXPECT_FALSE(CryptEncryptMessage(&p, 1, to.data(), data.data(), static_cast<DWORD>(size), tight.data(), &room));
    EXPECT_EQ(GetLastError(), w::ERROR_MORE_DATA);
    EXPECT_GE(room, msg.size() - 16);
    EXPECT_TRUE(std::all_of(tight.begin(), tight.end(), [](uint8_t b) { return b == 0xC3; }));
  }
}

// A damaged ciphertext does not decrypt to other data silently: the Gost 28147-89 content
// has no integrity check, but the wrapped content key does, so a change in the key
// transport fails, and an unknown content OID is refused.
TEST_F(GostKeyTransport, DamageAndUnknownAlgorithm) {
  StoreHolder store{ImportPfx("gost256")};
  ASSERT_TRUE(store.H);
  CertHolder cert{CertEnumCertificatesInStore(store.H, nullptr)};
  const Bytes data = Ascii("short");
  Bytes msg = Encrypt(kGost89, data, {cert.C});
  ASSERT_FALSE(msg.empty());
  // The recipient's key transport is the message's first OCTET STRING; it opens with the
  // wrapped content key (SEQUENCE, SEQUENCE, OCTET STRING of 32 bytes): damage that.
  WriteBytes(Dir / "msg.der", msg);
  std::string parsed;
  ASSERT_EQ(Shell("openssl asn1parse -inform DER -in " + Dir / "msg.der", &parsed), 0);
  const size_t line = parsed.find("prim: OCTET STRING");
  ASSERT_NE(line, std::string::npos) << parsed;
  const size_t start = parsed.rfind('\n', line) + 1;
  unsigned long offset = 0, header = 0, length = 0;
  ASSERT_EQ(std::sscanf(parsed.c_str() + start, " %lu:d=%*d hl=%lu l=%lu", &offset, &header, &length), 3)
      << parsed.substr(start, line - start);
  ASSERT_GT(length, 32u);
  Bytes bad = msg;
  bad[offset + header + 10] ^= 0x01;
  DWORD code = 0;
  EXPECT_TRUE(Decrypt(store.H, bad, &code).empty());
  EXPECT_NE(code, 0u);
  // Not a GOST cipher and not a cipher at all.
  EXPECT_TRUE(Encrypt("1.2.643.2.2.99", data, {cert.C}, &code).empty());
  EXPECT_EQ(code, w::CRYPT_E_UNKNOWN_ALGO);
}

// A hash of another family than the key is refused with NTE_BAD_ALGID, as OpenSSL's engine
// refuses the pair: in messages and in bare signatures; the key's own hash signs.
TEST_F(GostKeyTransport, HashOfAnotherFamilyIsRefused) {
  StoreHolder store{ImportPfx("gost256")};
  ASSERT_TRUE(store.H);
  CertHolder cert{CertEnumCertificatesInStore(store.H, nullptr)};
  const Bytes data = Ascii("data");
  struct Case {
    const char* HashOid;
    bool Fits;
  } cases[] = {{"1.2.643.2.2.9", false}, {"1.2.643.7.1.1.2.3", false}, {"1.2.643.7.1.1.2.2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.HashOid);
    CRYPT_SIGN_MESSAGE_PARA p{};
    p.cbSize = sizeof p;
    p.dwMsgEncodingType = w::ENCODING_TYPE;
    p.pSigningCert = cert.C;
    p.HashAlgorithm.pszObjId = const_cast<char*>(c.HashOid);
    const BYTE* parts[] = {data.data()};
    DWORD sizes[] = {static_cast<DWORD>(data.size())};
    Bytes out(4096);
    DWORD len = static_cast<DWORD>(out.size());
    EXPECT_EQ(CryptSignMessage(&p, 1, 1, parts, sizes, out.data(), &len) != 0, c.Fits);
    if (!c.Fits) {
      EXPECT_EQ(GetLastError(), w::NTE_BAD_ALGID);
    }
  }
  // Bare signatures on the 512-bit provider, which offers both 2012 hashes.
  ProvHolder prov;
  ASSERT_TRUE(C.CryptAcquireContextW(&prov.H, nullptr, nullptr, 81, w::CRYPT_VERIFYCONTEXT));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(C.CryptGenKey(prov.H, w::AT_SIGNATURE, 0, &key));
  C.CryptDestroyKey(key);
  for (ALG_ID alg : {w::CALG_GR3411_2012_256, w::CALG_GR3411_2012_512}) {
    HCRYPTHASH h = 0;
    ASSERT_TRUE(C.CryptCreateHash(prov.H, alg, 0, 0, &h));
    ASSERT_TRUE(C.CryptHashData(h, data.data(), static_cast<DWORD>(data.size()), 0));
    DWORD n = 0;
    const BOOL ok = C.CryptSignHashW(h, w::AT_SIGNATURE, nullptr, 0, nullptr, &n);
    EXPECT_EQ(ok != 0, alg == w::CALG_GR3411_2012_512) << std::hex << alg;
    if (!ok) {
      EXPECT_EQ(C.GetLastError(), w::NTE_BAD_ALGID);
    }
    C.CryptDestroyHash(h);
  }
}

}  // namespace
}  // namespace korvel::test

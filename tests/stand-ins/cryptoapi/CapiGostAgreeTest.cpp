// The token GOST providers and their key agreement: a key pair made in a temporary context
// travels into a token container under a key both sides agree on, and every shortcut or
// wrong key is refused.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/CapiTestUtil.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

constexpr ALG_ID kPair = w::CALG_DH_EL_SF;        // 0xAA24
constexpr ALG_ID kEphem = w::CALG_DH_EL_EPHEM;    // 0xAA25
constexpr ALG_ID kProExport = w::CALG_PRO_EXPORT;  // 0x661F
const char16_t kToken[] = u"GOST R 34.10-2001 Rutoken CSP";

struct KeyHolder {
  HCRYPTKEY H = 0;
  ~KeyHolder() {
    if (H) Capi().CryptDestroyKey(H);
  }
};

class GostAgreement : public CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    if (!GostEngineAvailable()) GTEST_SKIP() << "no GOST engine";
    ASSERT_TRUE(C.CryptAcquireContextW(&Temp.H, nullptr, kToken, 75, w::CRYPT_VERIFYCONTEXT))
        << std::hex << C.GetLastError();
    ASSERT_TRUE(C.CryptAcquireContextW(&Token.H, u"\\\\.\\Aktiv Rutoken 0\\pay", kToken, 75, w::CRYPT_NEWKEYSET))
        << std::hex << C.GetLastError();
  }

  Bytes Export(HCRYPTKEY key, HCRYPTKEY under, BYTE type) {
    DWORD n = 0;
    if (!C.CryptExportKey(key, under, type, 0, nullptr, &n)) return {};
    Bytes b(n);
    if (!C.CryptExportKey(key, under, type, 0, b.data(), &n)) return {};
    b.resize(n);
    return b;
  }
  Bytes KeyParam(HCRYPTKEY key, DWORD param) {
    DWORD n = 0;
    if (!C.CryptGetKeyParam(key, param, nullptr, &n, 0)) return {};
    Bytes b(n);
    if (!C.CryptGetKeyParam(key, param, b.data(), &n, 0)) return {};
    b.resize(n);
    return b;
  }
  bool SetAlg(HCRYPTKEY key, ALG_ID alg) {
    return C.CryptSetKeyParam(key, w::KP_ALGID, reinterpret_cast<const BYTE*>(&alg), 0);
  }
  bool Announce(HCRYPTPROV prov, DWORD mode = 4) {
    DWORD rec[5] = {mode, 0, 0, 0, 0};
    return C.CryptSetProvParam(prov, 107, reinterpret_cast<const BYTE*>(rec), 0);
  }

  // The sender's and receiver's ephemeral keys set up as the writer does: the receiver
  // pre-generated in the token, given the sender's 103 and 106, then completed.
  void Ephemerals(KeyHolder& receiver, KeyHolder& sender) {
    ASSERT_TRUE(C.CryptGenKey(Token.H, kEphem, 0x41, &receiver.H)) << std::hex << C.GetLastError();
    ASSERT_TRUE(C.CryptGenKey(Temp.H, kEphem, w::CRYPT_EXPORTABLE, &sender.H)) << std::hex << C.GetLastError();
    for (DWORD p : {103u, 106u}) {
      Bytes v = KeyParam(sender.H, p);
      ASSERT_FALSE(v.empty()) << p;
      ASSERT_TRUE(C.CryptSetKeyParam(receiver.H, p, v.data(), 0)) << p << std::hex << " " << C.GetLastError();
    }
    ASSERT_TRUE(C.CryptSetKeyParam(receiver.H, w::KP_X, nullptr, 0)) << std::hex << C.GetLastError();
  }
  // Each side's agreed key from the other side's public blob.
  void Agree(const KeyHolder& receiver, const KeyHolder& sender, KeyHolder& tokenSide, KeyHolder& tempSide) {
    Bytes senderPub = Export(sender.H, 0, w::PUBLICKEYBLOB);
    Bytes receiverPub = Export(receiver.H, 0, w::PUBLICKEYBLOB);
    ASSERT_FALSE(senderPub.empty());
    ASSERT_FALSE(receiverPub.empty());
    ASSERT_TRUE(C.CryptImportKey(Token.H, senderPub.data(), static_cast<DWORD>(senderPub.size()), receiver.H, 0,
                                 &tokenSide.H))
        << std::hex << C.GetLastError();
    ASSERT_TRUE(C.CryptImportKey(Temp.H, receiverPub.data(), static_cast<DWORD>(receiverPub.size()), sender.H, 0,
                                 &tempSide.H))
        << std::hex << C.GetLastError();
  }

  ProvHolder Temp, Token;
};

TEST_F(GostAgreement, TokenProvidersAreListedAsType75) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, n = 0;
    if (!C.CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &n)) break;
    std::u16string name(n / 2, u'\0');
    ASSERT_TRUE(C.CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &n));
    name.resize(n / 2 - 1);
    if (type == 75) names.push_back(name);
  }
  for (const char16_t* want :
       {u"GOST R 34.10-2001 eToken CSP", u"GOST R 34.10-2001 Rutoken CSP", u"GOST R 34.10-2001 AirKey CSP"})
    EXPECT_NE(std::find(names.begin(), names.end(), std::u16string(want)), names.end());
  // The type's default stays the first built-in type-75 provider.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider");
  // A reader-qualified container name comes back as it was given.
  DWORD n = 0;
  ASSERT_TRUE(C.CryptGetProvParam(Token.H, w::PP_FQCN, nullptr, &n, 0));
  std::string fq(n, '\0');
  ASSERT_TRUE(C.CryptGetProvParam(Token.H, w::PP_FQCN, reinterpret_cast<BYTE*>(fq.data()), &n, 0));
  EXPECT_STREQ(fq.c_str(), "\\\\.\\Aktiv Rutoken 0\\pay");
}

// Each token provider takes a reader-qualified container, a SafeTouch reader's among them,
// with its device name, carrier types and the display flag of a hash.
TEST_F(GostAgreement, TokenContainersOnReaders) {
  struct Case {
    const char16_t* Provider;
    const char16_t* Container;
    const char* Qualified;
  } cases[] = {
      {u"GOST R 34.10-2001 eToken CSP", u"\\\\.\\SAFETECH SafeTouch 0\\k1", "\\\\.\\SAFETECH SafeTouch 0\\k1"},
      {u"GOST R 34.10-2001 AirKey CSP", u"\\\\.\\AirKey 1\\k2", "\\\\.\\AirKey 1\\k2"},
      {u"GOST R 34.10-2001 Rutoken CSP", u"plain", "\\\\.\\FILES\\plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Qualified);
    ProvHolder p;
    ASSERT_TRUE(C.CryptAcquireContextW(&p.H, c.Container, c.Provider, 75, w::CRYPT_NEWKEYSET))
        << std::hex << C.GetLastError();
    char text[256] = {};
    DWORD n = sizeof text;
    ASSERT_TRUE(C.CryptGetProvParam(p.H, w::PP_FQCN, reinterpret_cast<BYTE*>(text), &n, 0));
    EXPECT_STREQ(text, c.Qualified);
    n = sizeof text;
    ASSERT_TRUE(C.CryptGetProvParam(p.H, w::PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(text), &n, 0));
    EXPECT_GT(std::strlen(text), 0u);
    const DWORD carriers[2] = {2, 1};
    ASSERT_TRUE(C.CryptSetProvParam(p.H, w::PP_CARRIER_TYPES, reinterpret_cast<const BYTE*>(carriers), 0));
    DWORD back[2] = {};
    n = sizeof back;
    ASSERT_TRUE(C.CryptGetProvParam(p.H, w::PP_CARRIER_TYPES, reinterpret_cast<BYTE*>(back), &n, 0));
    EXPECT_EQ(back[0], 2u);
    EXPECT_EQ(back[1], 1u);
    HCRYPTKEY k = 0;
    ASSERT_TRUE(C.CryptGenKey(p.H, w::AT_SIGNATURE, 0, &k));
    C.CryptDestroyKey(k);
    HCRYPTHASH h = 0;
    ASSERT_TRUE(C.CryptCreateHash(p.H, w::CALG_GR3411, 0, 0, &h));
    const BYTE show = 1;
    EXPECT_TRUE(C.CryptSetHashParam(h, w::HP_DISPLAY, &show, 0));
    ASSERT_TRUE(C.CryptHashData(h, &show, 1, 0));
    n = 0;
    EXPECT_TRUE(C.CryptSignHashW(h, w::AT_SIGNATURE, nullptr, 0, nullptr, &n)) << std::hex << C.GetLastError();
    C.CryptDestroyHash(h);
  }
}

// The whole transfer: the token's new exchange key is the temporary context's key pair,
// and it signs.
TEST_F(GostAgreement, KeyPairTravelsIntoTheToken) {
  KeyHolder pair, receiver, sender, tokenSide, tempSide, written;
  ASSERT_TRUE(C.CryptGenKey(Temp.H, kPair, w::CRYPT_EXPORTABLE, &pair.H)) << std::hex << C.GetLastError();
  Ephemerals(receiver, sender);
  Agree(receiver, sender, tokenSide, tempSide);
  Bytes alg = KeyParam(tokenSide.H, w::KP_ALGID);
  ASSERT_EQ(alg.size(), 4u);
  EXPECT_EQ(alg[0] | alg[1] << 8, 0x661E);  // Gost 28147-89 until switched
  ASSERT_TRUE(SetAlg(tokenSide.H, kProExport));
  ASSERT_TRUE(SetAlg(tempSide.H, kProExport));
  Bytes blob = Export(pair.H, tempSide.H, w::PRIVATEKEYBLOB);
  ASSERT_FALSE(blob.empty()) << std::hex << C.GetLastError();
  // Nothing of the key in clear: the PKCS#8 header of the plain blob is not there.
  Bytes plain = Export(pair.H, 0, w::PRIVATEKEYBLOB);
  ASSERT_GT(plain.size(), 24u);
  EXPECT_EQ(std::search(blob.begin(), blob.end(), plain.begin() + 16, plain.begin() + 24), blob.end());
  ASSERT_TRUE(Announce(Token.H));
  ASSERT_TRUE(C.CryptImportKey(Token.H, blob.data(), static_cast<DWORD>(blob.size()), tokenSide.H, 0, &written.H))
      << std::hex << C.GetLastError();
  // The token's exchange key is the pair made in the temporary context.
  DWORD n = 0;
  ASSERT_TRUE(C.CryptGetProvParam(Token.H, w::PP_EXCHANGE_KEY_BLOB, nullptr, &n, 0));
  Bytes tokenPub(n);
  ASSERT_TRUE(C.CryptGetProvParam(Token.H, w::PP_EXCHANGE_KEY_BLOB, tokenPub.data(), &n, 0));
  EXPECT_EQ(tokenPub, Export(pair.H, 0, w::PUBLICKEYBLOB));
  // It signs a GOST R 34.11-94 hash that the pair's public key verifies.
  HCRYPTHASH h = 0;
  ASSERT_TRUE(C.CryptCreateHash(Token.H, w::CALG_GR3411, 0, 0, &h));
  const BYTE data[] = "order 5";
  ASSERT_TRUE(C.CryptHashData(h, data, sizeof data, 0));
  n = 0;
  ASSERT_TRUE(C.CryptSignHashW(h, w::AT_KEYEXCHANGE, nullptr, 0, nullptr, &n)) << std::hex << C.GetLastError();
  Bytes sig(n);
  ASSERT_TRUE(C.CryptSignHashW(h, w::AT_KEYEXCHANGE, nullptr, 0, sig.data(), &n));
  KeyHolder pub;
  Bytes pairPub = Export(pair.H, 0, w::PUBLICKEYBLOB);
  // A public blob of 0xAA24 imports as an exchange public key into the temporary context.
  ASSERT_TRUE(C.CryptImportKey(Temp.H, pairPub.data(), static_cast<DWORD>(pairPub.size()), 0, 0, &pub.H))
      << std::hex << C.GetLastError();
  EXPECT_TRUE(C.CryptVerifySignatureW(h, sig.data(), n, pub.H, nullptr, 0)) << std::hex << C.GetLastError();
  C.CryptDestroyHash(h);
  // The announcement is used up: a second import needs a new one.
  KeyHolder again;
  EXPECT_FALSE(C.CryptImportKey(Token.H, blob.data(), static_cast<DWORD>(blob.size()), tokenSide.H, 0, &again.H));
  EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEY_STATE);
}

// Every step left out or done with another key fails, and the token keeps no key.
TEST_F(GostAgreement, ShortcutsAndWrongKeysFail) {
  KeyHolder pair;
  ASSERT_TRUE(C.CryptGenKey(Temp.H, kPair, w::CRYPT_EXPORTABLE, &pair.H));

  // A pre-generated ephemeral key has no public half before KP_X, and KP_X needs 106.
  {
    KeyHolder pre;
    ASSERT_TRUE(C.CryptGenKey(Token.H, kEphem, 0x41, &pre.H));
    EXPECT_TRUE(Export(pre.H, 0, w::PUBLICKEYBLOB).empty());
    EXPECT_FALSE(C.CryptSetKeyParam(pre.H, w::KP_X, nullptr, 0));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEY_STATE);
    const char bogus[] = "1.2.3.4";
    EXPECT_FALSE(C.CryptSetKeyParam(pre.H, 106, reinterpret_cast<const BYTE*>(bogus), 0));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_DATA);
  }
  // 103 binds the receiver to the sender whose value it got: a third key's blob is refused.
  {
    KeyHolder receiver, sender, third, agreed;
    Ephemerals(receiver, sender);
    ASSERT_TRUE(C.CryptGenKey(Temp.H, kEphem, 0, &third.H));
    Bytes thirdPub = Export(third.H, 0, w::PUBLICKEYBLOB);
    EXPECT_FALSE(C.CryptImportKey(Token.H, thirdPub.data(), static_cast<DWORD>(thirdPub.size()), receiver.H, 0,
                                  &agreed.H));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_DATA);
    // A completed key takes no other side's values any more.
    Bytes p = KeyParam(third.H, 103);
    EXPECT_FALSE(C.CryptSetKeyParam(receiver.H, 103, p.data(), 0));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEY_STATE);
  }
  // Agreed keys that do not match: the blob wrapped for another agreement fails the import.
  {
    KeyHolder r1, s1, t1, m1, r2, s2, t2, m2, written;
    Ephemerals(r1, s1);
    Agree(r1, s1, t1, m1);
    Ephemerals(r2, s2);
    Agree(r2, s2, t2, m2);
    for (HCRYPTKEY k : {t1.H, m1.H, t2.H, m2.H}) ASSERT_TRUE(SetAlg(k, kProExport));
    Bytes blob = Export(pair.H, m1.H, w::PRIVATEKEYBLOB);
    ASSERT_FALSE(blob.empty());
    ASSERT_TRUE(Announce(Token.H));
    EXPECT_FALSE(C.CryptImportKey(Token.H, blob.data(), static_cast<DWORD>(blob.size()), t2.H, 0, &written.H));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_DATA);
  }
  // Without KP_ALGID the agreed key neither wraps nor unwraps; without the 107
  // announcement (or with another mode) the import is refused.
  {
    KeyHolder receiver, sender, tokenSide, tempSide, written;
    Ephemerals(receiver, sender);
    Agree(receiver, sender, tokenSide, tempSide);
    EXPECT_TRUE(Export(pair.H, tempSide.H, w::PRIVATEKEYBLOB).empty());
    ASSERT_TRUE(SetAlg(tempSide.H, kProExport));
    Bytes blob = Export(pair.H, tempSide.H, w::PRIVATEKEYBLOB);
    ASSERT_FALSE(blob.empty());
    auto import = [&](HCRYPTPROV prov) {
      return C.CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), tokenSide.H, 0, &written.H);
    };
    // Announced, but the token side is not switched to CALG_PRO_EXPORT.
    ASSERT_TRUE(Announce(Token.H));
    EXPECT_FALSE(import(Token.H));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEY_STATE);
    ASSERT_TRUE(SetAlg(tokenSide.H, kProExport));
    // Announced with another mode; then not announced at all (the last one is used up).
    ASSERT_TRUE(Announce(Token.H, 1));
    EXPECT_FALSE(import(Token.H));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEY_STATE);
    EXPECT_FALSE(import(Token.H));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEY_STATE);
    // The token-side agreed key belongs to the token: not to the temporary context.
    ASSERT_TRUE(Announce(Temp.H));
    EXPECT_FALSE(import(Temp.H));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEY);
  }
  HCRYPTKEY none = 0;
  EXPECT_FALSE(C.CryptGetUserKey(Token.H, w::AT_KEYEXCHANGE, &none));
  EXPECT_EQ(C.GetLastError(), w::NTE_NO_KEY);
  // Agreement keys are GOST only.
  ProvHolder rsa;
  ASSERT_TRUE(C.CryptAcquireContextW(&rsa.H, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT));
  EXPECT_FALSE(C.CryptGenKey(rsa.H, kEphem, 0, &none));
  EXPECT_EQ(C.GetLastError(), w::NTE_BAD_ALGID);
}

}  // namespace
}  // namespace korvel::test

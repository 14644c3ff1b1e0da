// The CryptoAPI library against the openssl command line: signatures both ways, hash
// values, key blobs and RC4, plus blob round trips.
#include <openssl/x509.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "support/CapiTestUtil.h"

namespace korvel::test {
namespace {

namespace w = wincrypt;

// Runs the openssl GOST engine self-test once and keeps the answer in a function-local static for
// the rest of the process; a zero result from Shell counts as present, and every GOST row in the
// tests below is skipped when it is not.
bool GostPresent() {
  static const bool present = Shell("openssl engine gost -t >/dev/null") == 0;
  return present;
}

// 1000 bytes cycling through the lowercase alphabet: byte i is 'a' + i % 26, so byte 26 is 'a'
// again and the last byte, 999 % 26 = 11, is 'l'. The tests hash this string in memory and write
// the same bytes to a file for openssl, so both sides see identical input.
const std::string kData = [] {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}();

// One signature case seen from both sides: the CryptoAPI provider type and hash ALG_ID, and the
// openssl dgst option and genpkey algorithm for the same key family; Gost adds the engine option
// and lets the row be skipped when the engine is absent.
struct Algo {
  const char* Title;
  DWORD Type;
  ALG_ID Hash;
  const char* DgstOption;  // openssl dgst option
  bool Gost;
  const char* GenAlgorithm;  // openssl genpkey algorithm of the key type
};

const Algo kSignAlgos[] = {
    {"SHA-1 RSA", 24, w::CALG_SHA1, "-sha1", false, "RSA"},
    {"SHA-256 RSA", 24, w::CALG_SHA_256, "-sha256", false, "RSA"},
    {"MD5 RSA type 1", 1, w::CALG_MD5, "-md5", false, "RSA"},
    {"34.11-94 GOST 2001", 75, w::CALG_GR3411, "-md_gost94", true, "gost2001"},
    {"34.11-2012-256 GOST 2012", 80, w::CALG_GR3411_2012_256, "-md_gost12_256", true, "gost2012_256"},
    {"34.11-2012-512 GOST 2012 strong", 81, w::CALG_GR3411_2012_512, "-md_gost12_512", true, "gost2012_512"},
};

// Returns the option with a leading space so it can follow "openssl dgst" or "openssl pkey"
// directly; it returns an empty string for non-GOST rows.
std::string Engine(bool gost) { return gost ? " -engine gost" : ""; }

class CapiInterop : public CapiTest {
 protected:
  // Uses EXPECT rather than ASSERT, so a failed create still returns the handle (possibly 0) and
  // the test goes on; the caller owns the handle and must destroy it.
  HCRYPTHASH HashOf(HCRYPTPROV p, ALG_ID alg, const std::string& data) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(C.CryptCreateHash(p, alg, 0, 0, &h)) << std::hex << C.GetLastError();
    EXPECT_TRUE(C.CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    return h;
  }
  // Two-call pattern: a null buffer returns the needed size in n, and the second call fills it.
  // The resize keeps only the byte count the second call reports.
  Bytes Sign(HCRYPTHASH h, DWORD spec) {
    DWORD n = 0;
    EXPECT_TRUE(C.CryptSignHashW(h, spec, nullptr, 0, nullptr, &n)) << std::hex << C.GetLastError();
    Bytes sig(n);
    EXPECT_TRUE(C.CryptSignHashW(h, spec, nullptr, 0, sig.data(), &n)) << std::hex << C.GetLastError();
    sig.resize(n);
    return sig;
  }
  // Returns an empty vector on any failure, so callers test empty() and GetLastError still holds
  // the failing call's code. exp = 0 exports in the clear.
  Bytes Export(HCRYPTKEY k, HCRYPTKEY exp, DWORD type) {
    DWORD n = 0;
    if (!C.CryptExportKey(k, exp, type, 0, nullptr, &n)) return {};
    Bytes b(n);
    if (!C.CryptExportKey(k, exp, type, 0, b.data(), &n)) return {};
    b.resize(n);
    return b;
  }
  // Reads HP_HASHVAL; EveryHashEqualsOpensslDgst expects the hash to refuse further data after
  // this read.
  Bytes HashValue(HCRYPTHASH h) {
    DWORD n = 0;
    EXPECT_TRUE(C.CryptGetHashParam(h, w::HP_HASHVAL, nullptr, &n, 0));
    Bytes v(n);
    EXPECT_TRUE(C.CryptGetHashParam(h, w::HP_HASHVAL, v.data(), &n, 0));
    return v;
  }
  // The RC4 key derived from the MD5 of a password, as the key files use it.
  HCRYPTKEY PasswordKey(HCRYPTPROV p, const std::string& password) {
    // The MD5 hash is destroyed right after the derive, so the returned key stands alone. Deriving
    // twice from the same password must give the same key: the round-trip test unwraps with a
    // second, separately derived key, and the RC4 test compares against openssl fed the raw MD5
    // digest.
    HCRYPTHASH h = HashOf(p, w::CALG_MD5, password);
    HCRYPTKEY k = 0;
    EXPECT_TRUE(C.CryptDeriveKey(p, w::CALG_RC4, h, w::CRYPT_EXPORTABLE, &k)) << std::hex << C.GetLastError();
    C.CryptDestroyHash(h);
    return k;
  }
};

// Signs kData in a fresh container per row and exports the public key as PEM. openssl must accept
// the signature with its bytes reversed and refuse it as produced, while CryptVerifySignatureW
// takes the produced order.
TEST_F(CapiInterop, OurSignatureReversedVerifiesWithOpenssl) {
  std::string data = Dir.Write("data.bin", kData);
  for (const auto& a : kSignAlgos) {
    SCOPED_TRACE(a.Title);
    if (a.Gost && !GostPresent()) continue;
    ProvHolder p;
    ASSERT_TRUE(C.CryptAcquireContextW(&p.H, u"signer", nullptr, a.Type, w::CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(C.CryptGenKey(p.H, w::AT_SIGNATURE, 0, &key)) << std::hex << C.GetLastError();
    HCRYPTHASH h = HashOf(p.H, a.Hash, kData);
    Bytes sig = Sign(h, w::AT_SIGNATURE);
    std::string pem = ExportPublicPem(p.H, w::AT_SIGNATURE, Dir, "pub", a.Gost);
    ASSERT_FALSE(pem.empty());
    // openssl reads the signature in the opposite byte order to the one CryptSignHashW returns, so
    // the file gets the reversed bytes.
    WriteBytes(Dir / "sig.bin", Reversed(sig));
    std::string out;
    EXPECT_EQ(Shell("openssl dgst" + Engine(a.Gost) + " " + a.DgstOption + " -verify " + pem +
                        " -signature " + (Dir / "sig.bin") + " " + data, &out), 0) << out;
    // Not reversed, openssl refuses it (the order is part of the format).
    WriteBytes(Dir / "sig.bin", sig);
    EXPECT_NE(Shell("openssl dgst" + Engine(a.Gost) + " " + a.DgstOption + " -verify " + pem +
                        " -signature " + (Dir / "sig.bin") + " " + data), 0);
    // Our own check takes our order; one flipped byte is a bad signature.
    EXPECT_TRUE(C.CryptVerifySignatureW(h, sig.data(), static_cast<DWORD>(sig.size()), key, nullptr, 0))
        << std::hex << C.GetLastError();
    // Flips the lowest bit of the middle byte; one changed bit must give NTE_BAD_SIGNATURE, not a
    // pass.
    sig[sig.size() / 2] ^= 0x01;
    EXPECT_FALSE(C.CryptVerifySignatureW(h, sig.data(), static_cast<DWORD>(sig.size()), key, nullptr, 0));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_SIGNATURE);
    C.CryptDestroyHash(h);
    C.CryptDestroyKey(key);
    // Removes the "signer" container; the next row acquires the same name with CRYPT_NEWKEYSET.
    // The return value is not checked.
    HCRYPTPROV gone = 0;
    C.CryptAcquireContextW(&gone, u"signer", nullptr, a.Type, w::CRYPT_DELETEKEYSET);
  }
}

// CERT_PUBLIC_KEY_INFO over a DER SubjectPublicKeyInfo (pointers into der and oid).
bool ParseSpki(const Bytes& der, CERT_PUBLIC_KEY_INFO& info, std::string& oid, Bytes& params, Bytes& key) {
  // d2i_X509_PUBKEY advances p and returns null on malformed DER, which becomes a false result.
  const unsigned char* p = der.data();
  X509_PUBKEY* pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!pub) return false;
  ASN1_OBJECT* obj = nullptr;
  const unsigned char* pk = nullptr;
  int pklen = 0;
  X509_ALGOR* alg = nullptr;
  // The get0 pointers belong to pub, so the key bits are copied out and the parameters are
  // re-encoded into an OPENSSL-allocated buffer before pub is freed.
  X509_PUBKEY_get0_param(&obj, &pk, &pklen, &alg, pub);
  char buf[128];
  // Flag 1 asks for dotted numeric form; buf holds up to 127 characters, and anything longer is
  // cut off.
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  oid = buf;
  key.assign(pk, pk + pklen);
  params.clear();
  if (alg->parameter) {
    unsigned char* d = nullptr;
    int n = i2d_ASN1_TYPE(alg->parameter, &d);
    if (n > 0) params.assign(d, d + n);
    OPENSSL_free(d);
  }
  X509_PUBKEY_free(pub);
  // info points into oid, params and key, which the caller passes by reference; they must live and
  // stay unchanged as long as info is used. Empty parameters give a null pbData.
  info = {};
  info.Algorithm.pszObjId = oid.data();
  info.Algorithm.Parameters.cbData = static_cast<DWORD>(params.size());
  info.Algorithm.Parameters.pbData = params.empty() ? nullptr : params.data();
  info.PublicKey.cbData = static_cast<DWORD>(key.size());
  info.PublicKey.pbData = key.data();
  return true;
}

// The reverse direction: openssl makes the key (GOST paramset A, or 1024-bit RSA), writes the
// SubjectPublicKeyInfo as DER and signs the file. The key goes in through CryptImportPublicKeyInfo
// in a verify-only context, and the reversed signature must verify.
TEST_F(CapiInterop, OpensslSignatureReversedVerifiesHere) {
  std::string data = Dir.Write("data.bin", kData);
  for (const auto& a : kSignAlgos) {
    SCOPED_TRACE(a.Title);
    if (a.Gost && !GostPresent()) continue;
    std::string keyPem = Dir / "key.pem", pubDer = Dir / "pub.der", sigFile = Dir / "sig.bin";
    std::string gen = std::string("openssl genpkey") + Engine(a.Gost) + " -algorithm " + a.GenAlgorithm +
                      (a.Gost ? " -pkeyopt paramset:A" : " -pkeyopt rsa_keygen_bits:1024") + " -out " + keyPem;
    std::string out;
    ASSERT_EQ(Shell(gen, &out), 0) << out;
    ASSERT_EQ(Shell("openssl pkey" + Engine(a.Gost) + " -in " + keyPem + " -pubout -outform DER -out " + pubDer, &out), 0) << out;
    ASSERT_EQ(Shell("openssl dgst" + Engine(a.Gost) + " " + a.DgstOption + " -sign " + keyPem + " -out " + sigFile + " " + data, &out), 0) << out;
    CERT_PUBLIC_KEY_INFO info;
    std::string oid;
    Bytes params, keyBits;
    ASSERT_TRUE(ParseSpki(ReadBytes(pubDer), info, oid, params, keyBits));
    ProvHolder p;
    ASSERT_TRUE(C.CryptAcquireContextW(&p.H, nullptr, nullptr, a.Type, w::CRYPT_VERIFYCONTEXT));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(C.CryptImportPublicKeyInfo(p.H, w::X509_ASN_ENCODING, &info, &key)) << std::hex << C.GetLastError();
    HCRYPTHASH h = HashOf(p.H, a.Hash, kData);
    Bytes sig = Reversed(ReadBytes(sigFile));
    EXPECT_TRUE(C.CryptVerifySignatureW(h, sig.data(), static_cast<DWORD>(sig.size()), key, nullptr, 0))
        << std::hex << C.GetLastError();
    // Flipping the top bit of the first byte must turn a good signature into NTE_BAD_SIGNATURE.
    sig[0] ^= 0x80;
    EXPECT_FALSE(C.CryptVerifySignatureW(h, sig.data(), static_cast<DWORD>(sig.size()), key, nullptr, 0));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_SIGNATURE);
    // Key parameter 1001: the key's parameter text.
    char text[64];
    DWORD n = sizeof text;
    ASSERT_TRUE(C.CryptGetKeyParam(key, w::KP_PARAM_TEXT, reinterpret_cast<BYTE*>(text), &n, 0));
    // rfind(..., 0) tests only for a prefix: GOST parameter text must start with "1.2.643.", RSA
    // keys report exactly "RSA".
    if (a.Gost) EXPECT_EQ(std::string(text).rfind("1.2.643.", 0), 0u) << text;
    else EXPECT_STREQ(text, "RSA");
    C.CryptDestroyHash(h);
    C.CryptDestroyKey(key);
  }
}

TEST_F(CapiInterop, EveryHashEqualsOpensslDgst) {
  struct Row {
    DWORD Type;
    ALG_ID Alg;
    const char* Option;
    bool Gost;
  };
  // Type 81 appears twice: the 81 provider must compute both the 256-bit and the 512-bit hash to
  // openssl's values.
  const Row rows[] = {
      {1, w::CALG_MD5, "-md5", false},           {1, w::CALG_SHA1, "-sha1", false},
      {24, w::CALG_SHA_256, "-sha256", false},   {24, w::CALG_SHA_384, "-sha384", false},
      {24, w::CALG_SHA_512, "-sha512", false},   {75, w::CALG_GR3411, "-md_gost94", true},
      {80, w::CALG_GR3411_2012_256, "-md_gost12_256", true},
      {81, w::CALG_GR3411_2012_256, "-md_gost12_256", true},
      {81, w::CALG_GR3411_2012_512, "-md_gost12_512", true},
  };
  std::string data = Dir.Write("data.bin", kData);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Option);
    if (r.Gost && !GostPresent()) continue;
    ProvHolder p;
    ASSERT_TRUE(C.CryptAcquireContextW(&p.H, nullptr, nullptr, r.Type, w::CRYPT_VERIFYCONTEXT));
    // Fed in two pieces: the hash runs over both.
    HCRYPTHASH h = HashOf(p.H, r.Alg, kData.substr(0, 333));
    ASSERT_TRUE(C.CryptHashData(h, reinterpret_cast<const BYTE*>(kData.data()) + 333,
                                static_cast<DWORD>(kData.size() - 333), 0));
    // HP_HASHSIZE must agree with the length of the value actually returned.
    DWORD size = 0, n = sizeof size;
    ASSERT_TRUE(C.CryptGetHashParam(h, w::HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &n, 0));
    Bytes v = HashValue(h);
    EXPECT_EQ(v.size(), size);
    std::string out;
    ASSERT_EQ(Shell(std::string("openssl dgst") + Engine(r.Gost) + " " + r.Option + " -r " + data, &out), 0) << out;
    std::smatch m;
    // With -r openssl prints "hex *file"; the regex takes the first run of at least 32 hex digits
    // (16 bytes, the MD5 length) followed by a space.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("([0-9a-f]{32,}) ")));
    EXPECT_EQ(Hex(v), m[1].str());
    // A finished hash takes no more data.
    EXPECT_FALSE(C.CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_HASH_STATE);
    C.CryptDestroyHash(h);
  }
}

TEST_F(CapiInterop, HashValueSetByCallerIsSignedAsGiven) {
  std::string data = Dir.Write("data.bin", kData);
  std::string out;
  ASSERT_EQ(Shell("openssl dgst -sha256 -r " + data, &out), 0);
  Bytes value;
  // Turns the first 64 hex characters of openssl's output into 32 bytes: i runs 0, 2, ... 62 while
  // i + 1 < 65, one byte per step.
  for (size_t i = 0; i + 1 < 64 + 1; i += 2) value.push_back(static_cast<uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
  ProvHolder p;
  ASSERT_TRUE(C.CryptAcquireContextW(&p.H, u"hashval", nullptr, 24, w::CRYPT_NEWKEYSET));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(C.CryptGenKey(p.H, w::AT_SIGNATURE, 0, &key));
  HCRYPTHASH h = 0;
  ASSERT_TRUE(C.CryptCreateHash(p.H, w::CALG_SHA_256, 0, 0, &h));
  // No data is hashed; the value is set directly, and openssl verifying over the file shows the
  // signature covers exactly this value.
  ASSERT_TRUE(C.CryptSetHashParam(h, w::HP_HASHVAL, value.data(), 0));
  EXPECT_EQ(HashValue(h), value);
  WriteBytes(Dir / "sig.bin", Reversed(Sign(h, w::AT_SIGNATURE)));
  std::string pem = ExportPublicPem(p.H, w::AT_SIGNATURE, Dir, "pub", false);
  EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + pem + " -signature " + (Dir / "sig.bin") + " " + data, &out), 0) << out;
  C.CryptDestroyHash(h);
  C.CryptDestroyKey(key);
}

// Hexadecimal fields of `openssl pkey -text`, leading zero bytes dropped.
std::map<std::string, std::string> PkeyTextFields(const std::string& text) {
  // Header lines (not starting with a space) either carry an inline "(0x...)" value, padded to
  // even length, or end in a bare colon and open a block whose indented lines add their hex digits
  // to that name. Any other header clears the current block. Example: "publicExponent: 65537
  // (0x10001)" gives "010001".
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  std::string line, current;
  for (; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') {
      current.clear();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string rest = line.substr(colon + 1);
      std::smatch m;
      if (std::regex_search(rest, m, std::regex(R"(\(0x([0-9a-f]+)\))"))) {
        std::string v = m[1].str();
        if (v.size() % 2) v = "0" + v;
        fields[name] = v;
      } else if (rest.find_first_not_of(' ') == std::string::npos) {
        current = name;
      }
      continue;
    }
    if (current.empty()) continue;
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) fields[current] += c;
  }
  // Strips leading "00" pairs but keeps at least one byte, so a modulus printed as "00c3..."
  // compares equal to BigEndianHex's output.
  for (auto& [k, v] : fields)
    while (v.size() > 2 && v.compare(0, 2, "00") == 0) v.erase(0, 2);
  return fields;
}

// Blob integers are little-endian; this takes width bytes at offset at, reverses them and strips
// leading zero pairs the same way. Example: exponent bytes 01 00 01 00 reverse to 00010001 and
// come out as "010001".
std::string BigEndianHex(const Bytes& blob, size_t at, size_t width) {
  Bytes part(blob.begin() + static_cast<long>(at), blob.begin() + static_cast<long>(at + width));
  std::string h = Hex(Reversed(part));
  while (h.size() > 2 && h.compare(0, 2, "00") == 0) h.erase(0, 2);
  return h;
}

TEST_F(CapiInterop, RsaBlobFieldsMatchOpensslPkeyText) {
  ProvHolder p;
  ASSERT_TRUE(C.CryptAcquireContextW(&p.H, u"blob", nullptr, 1, w::CRYPT_NEWKEYSET));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(C.CryptGenKey(p.H, w::AT_KEYEXCHANGE, (1024u << 16) | w::CRYPT_EXPORTABLE, &key));
  Bytes priv = Export(key, 0, w::PRIVATEKEYBLOB);
  Bytes pub = Export(key, 0, w::PUBLICKEYBLOB);
  // 8-byte BLOBHEADER + 12-byte RSAPUBKEY + modulus and private exponent of 128 bytes each + five
  // 64-byte half-size values = 596; the public blob is 8 + 12 + 128 = 148.
  ASSERT_EQ(priv.size(), 8u + 12u + 128u * 2 + 64u * 5);
  ASSERT_EQ(pub.size(), 8u + 12u + 128u);
  // BLOBHEADER: type, version 2, reserved, ALG_ID; RSAPUBKEY: magic, bits, exponent.
  EXPECT_EQ(priv[0], w::PRIVATEKEYBLOB);
  EXPECT_EQ(pub[0], w::PUBLICKEYBLOB);
  EXPECT_EQ(priv[1], 2);
  EXPECT_EQ(std::string(priv.begin() + 8, priv.begin() + 12), "RSA2");
  EXPECT_EQ(std::string(pub.begin() + 8, pub.begin() + 12), "RSA1");
  // The ALG_ID sits little-endian at bytes 4-5, and bit length at bytes 12-13 of RSAPUBKEY.
  EXPECT_EQ(priv[4] | (priv[5] << 8), static_cast<int>(w::CALG_RSA_KEYX));
  EXPECT_EQ(priv[12] | (priv[13] << 8), 1024);
  // The key file of the container, read by openssl.
  std::string keyFile;
  // Takes the container's key file named "1.p8x" anywhere under the keys directory; if more than
  // one matches, the last one found wins.
  for (const auto& e : std::filesystem::recursive_directory_iterator(Dir / "keys"))
    if (e.path().filename() == "1.p8x") keyFile = e.path().string();
  ASSERT_FALSE(keyFile.empty());
  std::string text;
  ASSERT_EQ(Shell("openssl pkey -inform DER -in " + keyFile + " -text -noout", &text), 0) << text;
  auto f = PkeyTextFields(text);
  const size_t n = 128, h = 64;
  // Field data starts at 20, right after the two headers; the public exponent sits inside
  // RSAPUBKEY at 16..20.
  size_t at = 20;
  EXPECT_EQ(BigEndianHex(priv, 16, 4), f["publicExponent"]);
  // Blob order: modulus 20..148, prime1 ..212, prime2 ..276, exponent1 ..340, exponent2 ..404,
  // coefficient ..468, privateExponent ..596, which ends exactly at the asserted size.
  const std::pair<const char*, size_t> parts[] = {{"modulus", n},   {"prime1", h},      {"prime2", h},
                                                  {"exponent1", h}, {"exponent2", h},   {"coefficient", h},
                                                  {"privateExponent", n}};
  for (const auto& [name, width] : parts) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(f[name].empty());
    EXPECT_EQ(BigEndianHex(priv, at, width), f[name]);
    at += width;
  }
  EXPECT_EQ(BigEndianHex(pub, 20, n), f["modulus"]);
  C.CryptDestroyKey(key);
}

TEST_F(CapiInterop, RsaAndGostBlobsRoundTripClearAndUnderExportKeys) {
  std::vector<DWORD> types = {1, 24};
  if (GostPresent()) types.insert(types.end(), {75, 80, 81});
  for (DWORD type : types) {
    SCOPED_TRACE(type);
    ProvHolder src, dst;
    ASSERT_TRUE(C.CryptAcquireContextW(&src.H, nullptr, nullptr, type, w::CRYPT_VERIFYCONTEXT));
    ASSERT_TRUE(C.CryptAcquireContextW(&dst.H, u"target", nullptr, type, w::CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0, fixed = 0;
    // Only the signature key is exportable; the exchange key made without the flag must refuse a
    // private blob with NTE_BAD_KEY_STATE.
    ASSERT_TRUE(C.CryptGenKey(src.H, w::AT_SIGNATURE, w::CRYPT_EXPORTABLE, &key));
    ASSERT_TRUE(C.CryptGenKey(src.H, w::AT_KEYEXCHANGE, 0, &fixed));
    Bytes pub = Export(key, 0, w::PUBLICKEYBLOB);
    ASSERT_FALSE(pub.empty());
    // Not exportable: no private blob.
    DWORD n = 0;
    EXPECT_FALSE(C.CryptExportKey(fixed, 0, w::PRIVATEKEYBLOB, 0, nullptr, &n));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_KEY_STATE);

    // The export key and the password key that wraps it, as the key files keep them.
    ProvHolder rsa;
    ASSERT_TRUE(C.CryptAcquireContextW(&rsa.H, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT));
    HCRYPTKEY exportKey = 0;
    // An RC4 export key, wrapped under the MD5-derived password key as a SYMMETRICWRAPKEYBLOB.
    ASSERT_TRUE(C.CryptGenKey(rsa.H, w::CALG_RC4, w::CRYPT_EXPORTABLE, &exportKey));
    HCRYPTKEY password = PasswordKey(rsa.H, "secret");
    Bytes wrapped = Export(exportKey, password, w::SYMMETRICWRAPKEYBLOB);
    ASSERT_FALSE(wrapped.empty());
    EXPECT_EQ(wrapped[0], w::SYMMETRICWRAPKEYBLOB);
    Bytes clear = Export(key, 0, w::PRIVATEKEYBLOB);
    Bytes under = Export(key, exportKey, w::PRIVATEKEYBLOB);
    // The private blob under the export key keeps the size and the 8-byte header of the clear
    // blob, but the blobs as a whole must differ.
    ASSERT_EQ(under.size(), clear.size());
    EXPECT_TRUE(std::equal(clear.begin(), clear.begin() + 8, under.begin()));
    EXPECT_NE(clear, under);

    // Clear round trip.
    HCRYPTKEY imported = 0;
    // The imported handle is released at once; CryptGetUserKey then shows the key was stored as
    // the container's signature key.
    ASSERT_TRUE(C.CryptImportKey(dst.H, clear.data(), static_cast<DWORD>(clear.size()), 0, 0, &imported))
        << std::hex << C.GetLastError();
    C.CryptDestroyKey(imported);
    HCRYPTKEY user = 0;
    ASSERT_TRUE(C.CryptGetUserKey(dst.H, w::AT_SIGNATURE, &user));
    EXPECT_EQ(Export(user, 0, w::PUBLICKEYBLOB), pub);
    C.CryptDestroyKey(user);

    // Through the password: unwrap the export key, then the private key.
    HCRYPTKEY password2 = PasswordKey(rsa.H, "secret");
    HCRYPTKEY exportKey2 = 0;
    ASSERT_TRUE(C.CryptImportKey(rsa.H, wrapped.data(), static_cast<DWORD>(wrapped.size()), password2, 0, &exportKey2))
        << std::hex << C.GetLastError();
    ASSERT_TRUE(C.CryptImportKey(dst.H, under.data(), static_cast<DWORD>(under.size()), exportKey2, 0, &imported))
        << std::hex << C.GetLastError();
    EXPECT_EQ(Export(imported, 0, w::PUBLICKEYBLOB), pub);
    // Not exportable after an import without CRYPT_EXPORTABLE.
    EXPECT_FALSE(C.CryptExportKey(imported, 0, w::PRIVATEKEYBLOB, 0, nullptr, &n));
    C.CryptDestroyKey(imported);

    // A wrong password fails the unwrap; a wrong export key fails the private import.
    HCRYPTKEY wrongPassword = PasswordKey(rsa.H, "Secret");
    HCRYPTKEY bad = 0;
    EXPECT_FALSE(C.CryptImportKey(rsa.H, wrapped.data(), static_cast<DWORD>(wrapped.size()), wrongPassword, 0, &bad));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_DATA);
    EXPECT_FALSE(C.CryptImportKey(dst.H, under.data(), static_cast<DWORD>(under.size()), wrongPassword, 0, &bad));
    EXPECT_EQ(C.GetLastError(), w::NTE_BAD_DATA);
    EXPECT_EQ(bad, 0u);

    // A signature of the imported key verifies with the source's public key.
    HCRYPTHASH h = 0;
    // Each GOST key signs with the hash of its own family and length.
    ALG_ID alg = type == 75   ? w::CALG_GR3411
                 : type == 80 ? w::CALG_GR3411_2012_256
                 : type == 81 ? w::CALG_GR3411_2012_512
                              : w::CALG_SHA1;
    ASSERT_TRUE(C.CryptCreateHash(dst.H, alg, 0, 0, &h));
    ASSERT_TRUE(C.CryptHashData(h, reinterpret_cast<const BYTE*>("data"), 4, 0));
    Bytes sig = Sign(h, w::AT_SIGNATURE);
    HCRYPTKEY pubKey = 0;
    ASSERT_TRUE(C.CryptImportKey(src.H, pub.data(), static_cast<DWORD>(pub.size()), 0, 0, &pubKey));
    EXPECT_TRUE(C.CryptVerifySignatureW(h, sig.data(), static_cast<DWORD>(sig.size()), pubKey, nullptr, 0))
        << std::hex << C.GetLastError();
    // imported was already destroyed above; this releases the remaining key handles before the
    // container is removed.
    for (HCRYPTKEY k : {key, fixed, exportKey, password, password2, exportKey2, wrongPassword, pubKey}) C.CryptDestroyKey(k);
    C.CryptDestroyHash(h);
    HCRYPTPROV gone = 0;
    C.CryptAcquireContextW(&gone, u"target", nullptr, type, w::CRYPT_DELETEKEYSET);
  }
}

TEST_F(CapiInterop, Rc4FromMd5EqualsOpensslEnc) {
  ProvHolder p;
  ASSERT_TRUE(C.CryptAcquireContextW(&p.H, nullptr, nullptr, 1, w::CRYPT_VERIFYCONTEXT));
  HCRYPTKEY key = PasswordKey(p.H, "password");
  std::string text = "The quick brown fox jumps over the lazy dog";
  Bytes buf(text.begin(), text.end());
  // Two calls continue one RC4 stream.
  DWORD first = 10, rest = static_cast<DWORD>(buf.size() - 10);
  ASSERT_TRUE(C.CryptEncrypt(key, 0, 0, 0, buf.data(), &first, first));
  ASSERT_TRUE(C.CryptEncrypt(key, 0, 1, 0, buf.data() + 10, &rest, rest));
  std::string out;
  // printf writes no newline, so the MD5 covers exactly the eight password bytes; its 32 hex
  // digits are the 16-byte RC4 key.
  ASSERT_EQ(Shell("printf password | openssl dgst -md5 -r", &out), 0);
  std::string keyHex = out.substr(0, 32);
  Dir.Write("plain.txt", text);
  // -nosalt with -K passes the raw key with no password derivation; RC4 is taken from the legacy
  // provider and needs no IV.
  ASSERT_EQ(Shell("openssl enc -rc4 -provider legacy -provider default -nosalt -K " + keyHex + " -in " +
                      (Dir / "plain.txt") + " -out " + (Dir / "enc.bin"), &out), 0) << out;
  EXPECT_EQ(Hex(buf), Hex(ReadBytes(Dir / "enc.bin")));
  DWORD len = static_cast<DWORD>(buf.size());
  // Decrypting the whole buffer with the same key must give the text back, so the test expects the
  // stream to start over after the final encrypt call.
  ASSERT_TRUE(C.CryptDecrypt(key, 0, 1, 0, buf.data(), &len));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), text);
  C.CryptDestroyKey(key);
}

TEST_F(CapiInterop, PublicKeyInfoHashIsSha1OfItsEncoding) {
  ProvHolder p;
  ASSERT_TRUE(C.CryptAcquireContextW(&p.H, nullptr, nullptr, 24, w::CRYPT_VERIFYCONTEXT));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(C.CryptGenKey(p.H, w::AT_KEYEXCHANGE, 0, &key));
  // Besides the PEM, this must leave pub.der in Dir; the openssl SHA-1 below reads that file.
  ASSERT_FALSE(ExportPublicPem(p.H, w::AT_KEYEXCHANGE, Dir, "pub", false).empty());
  DWORD size = 0;
  ASSERT_TRUE(C.CryptExportPublicKeyInfo(p.H, w::AT_KEYEXCHANGE, w::ENCODING_TYPE, nullptr, &size));
  // size / 8 + 1 uint64_t words always cover size bytes and align the struct for its pointer
  // fields; for example 300 bytes gives 38 words = 304 bytes.
  std::vector<uint64_t> buf(size / 8 + 1);
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
  ASSERT_TRUE(C.CryptExportPublicKeyInfo(p.H, w::AT_KEYEXCHANGE, w::ENCODING_TYPE, info, &size));
  EXPECT_STREQ(info->Algorithm.pszObjId, "1.2.840.113549.1.1.1");
  BYTE hash[20];
  DWORD n = sizeof hash;
  // The 20-byte SHA-1 of the DER-encoded public key info must equal openssl's hash of pub.der, the
  // first 40 hex digits of its output.
  ASSERT_TRUE(C.CryptHashPublicKeyInfo(0, 0, 0, w::X509_ASN_ENCODING, info, hash, &n));
  std::string out;
  ASSERT_EQ(Shell("openssl dgst -sha1 -r " + (Dir / "pub.der"), &out), 0);
  EXPECT_EQ(Hex(Bytes(hash, hash + n)), out.substr(0, 40));
  // The Ex form writes the algorithm OID it is given.
  char oid[] = "1.2.840.113549.1.1.5";
  // The Ex form, given an explicit algorithm OID, must write that OID into the structure instead
  // of the default.
  ASSERT_TRUE(C.CryptExportPublicKeyInfoEx(p.H, w::AT_KEYEXCHANGE, w::ENCODING_TYPE, oid, 0, nullptr, nullptr, &size));
  buf.assign(size / 8 + 1, 0);
  info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
  ASSERT_TRUE(C.CryptExportPublicKeyInfoEx(p.H, w::AT_KEYEXCHANGE, w::ENCODING_TYPE, oid, 0, nullptr, info, &size));
  EXPECT_STREQ(info->Algorithm.pszObjId, oid);
  C.CryptDestroyKey(key);
}

}  // namespace
}  // namespace korvel::test

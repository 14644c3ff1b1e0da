// Algorithm identifiers, OID information, providers and hashing over the CryptoAPI library.
#include <cstring>
#include <thread>

#include "support/EngineHelpers.h"
#include "engine/binding/capi_lib.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

using CapiLib = EngineHelpersTest;

// Accepts decimal text, hex text after "$", "0x" (with leading spaces) or "X", and OIDs through
// the OID table. An unknown OID and text that is neither number nor OID give CAPI_NO_ALGORITHM.
// alg is checked only on success.
TEST_F(CapiLib, AlgIdOfIntegerTextsAndOids) {
  struct Case {
    const char16_t* Text;
    int32_t Result;
    ALG_ID Alg;
  } cases[] = {
      {u"32798", 0, 32798},          {u"$801E", 0, 0x801E},          {u"  0x8004", 0, 0x8004},
      {u"X800C", 0, 0x800C},         {u"1.3.14.3.2.26", 0, 0x8004},  {u"2.16.840.1.101.3.4.2.1", 0, 0x800C},
      {u"1.2.643.7.1.1.2.2", 0, 0x8021}, {u"1.2.643.2.2.9", 0, 0x801E}, {u"1.2.3.4.5", CAPI_NO_ALGORITHM, 0},
      {u"12ab", CAPI_NO_ALGORITHM, 0},
  };
  for (const auto& c : cases) {
    ALG_ID alg = 0;
    EXPECT_EQ(GetAlgIDByOID(c.Text, alg), c.Result) << StringToUtf8(c.Text);
    if (c.Result == 0) {
      EXPECT_EQ(alg, c.Alg) << StringToUtf8(c.Text);
    }
  }
  // A number never consults the table: no trace line names it.
  ClearTrace();
  ALG_ID alg = 0;
  // The trace is not cleared between these two calls, so the single expected line also proves that
  // the numeric call traced nothing.
  GetAlgIDByOID(u"32798", alg);
  EXPECT_TRUE(Trace().empty());
  GetAlgIDByOID(u"1.3.14.3.2.26", alg);
  // The traced ALG_ID is decimal: 32772 is 0x8004.
  EXPECT_EQ(Trace(), std::vector<std::string>{"GetAlgIDByOID - For OID=1.3.14.3.2.26 ALG_ID is 32772"});
  ClearTrace();
  GetAlgIDByOID(u"1.2.3.4.5", alg);
  EXPECT_EQ(Trace(), std::vector<std::string>{"GetAlgIDByOID - Algorithm OID=1.2.3.4.5 not found"});
}

// Returns whether the key OID is found. The RSA OID and the shortened GOST OID must both be
// unknown, which shows that lookup needs an exact match.
TEST_F(CapiLib, HashOfGostPublicKeyAlgorithms) {
  struct Case {
    const char16_t* Oid;
    bool Found;
    ALG_ID Alg;
  } cases[] = {{u"1.2.643.7.1.1.1.1", true, 0x8021},      {u"1.2.643.7.1.1.1.2", true, 0x8022},
               {u"1.3.6.1.4.1.5849.1.1.5", true, 0x801E}, {u"1.3.6.1.4.1.5849.1.6.2", true, 0x801E},
               {u"1.2.643.2.2.20", true, 0x801E},         {u"1.2.643.2.2.19", true, 0x801E},
               {u"1.2.840.113549.1.1.1", false, 0},       {u"1.2.643.7.1.1.1", false, 0}};
  for (const auto& c : cases) {
    ALG_ID alg = 0;
    EXPECT_EQ(GetHashAlgIDByPubKeyAlgOID(c.Oid, alg), c.Found) << StringToUtf8(c.Oid);
    if (c.Found) {
      EXPECT_EQ(alg, c.Alg);
    }
  }
}

// Hex output goes through od and is upper-cased to match HashData's hex. Base64 is one line,
// because of -w0.
std::string OpensslDigest(const std::string& algo, const std::string& data, bool base64) {
  TTempDir dir;
  std::string in = dir.Write("in", data);
  std::string out;
  Shell("openssl dgst -" + algo + " -binary '" + in + "' | " + (base64 ? "base64 -w0" : "od -An -tx1 | tr -d ' \\n'"),
        &out);
  if (!base64)
    for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

TEST_F(CapiLib, HashDataOutputForms) {
  const std::string data = "The quick brown fox";
  struct Case {
    const char16_t* Oid;
    const char* Openssl;
  } cases[] = {{u"1.3.14.3.2.26", "sha1"}, {u"2.16.840.1.101.3.4.2.1", "sha256"}, {u"1.2.840.113549.2.5", "md5"}};
  for (const auto& c : cases) {
    // Hexadecimal (type 2), base64 (type 1) and raw (any other type) of the same value.
    DWORD len = 0;
    // For the hex form, the size query gives the number of hex characters, which sizes the string
    // exactly.
    ASSERT_EQ(HashData(data.data(), static_cast<DWORD>(data.size()), c.Oid, len, nullptr, 2), 0);
    std::string hex(len, '\0');
    ASSERT_EQ(HashData(data.data(), static_cast<DWORD>(data.size()), c.Oid, len, hex.data(), 2), 0);
    EXPECT_EQ(hex, OpensslDigest(c.Openssl, data, false)) << c.Openssl;
    len = 100;
    std::string b64(100, '\0');
    // Base64 gets a 100-byte buffer, and the string is cut to the length the call reports.
    ASSERT_EQ(HashData(data.data(), static_cast<DWORD>(data.size()), c.Oid, len, b64.data(), 1), 0);
    b64.resize(len);
    EXPECT_EQ(b64, OpensslDigest(c.Openssl, data, true)) << c.Openssl;
    len = 100;
    Bytes raw(100);
    // In the raw form, len is a byte count, and its hex must equal the hex form.
    ASSERT_EQ(HashData(data.data(), static_cast<DWORD>(data.size()), c.Oid, len, raw.data(), 0), 0);
    EXPECT_EQ(HexUpper(raw.data(), len), hex);
  }
}

TEST_F(CapiLib, HashDataSizeQueryAndTooSmallBuffer) {
  const char data[] = "abc";
  char out[64];
  DWORD len = 40;
  // The SHA-1 of "abc" is 40 hex characters, so a length of exactly 40 fits and stays 40.
  EXPECT_EQ(HashData(data, 3, u"1.3.14.3.2.26", len, out, 2), 0);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(std::string(out, 40), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  len = 39;
  std::memset(out, 'x', sizeof out);
  // 39 is one short: the result is 8, len becomes the 40 that is needed, and the buffer is
  // untouched.
  EXPECT_EQ(HashData(data, 3, u"1.3.14.3.2.26", len, out, 2), 8);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(out[0], 'x');  // nothing written
}

TEST_F(CapiLib, HashDataWithoutDataOrAlgorithm) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(FCryptAcquireContextW(&prov, nullptr, nullptr, 24, 0xF0000000));
  DWORD len = 0;
  ClearTrace();
  // With a handle: 87 at once, before any hash is made.
  EXPECT_EQ(HashData("x", 0, u"1.3.14.3.2.26", prov, len, nullptr, 2), 87);
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(HashData(nullptr, 5, u"1.3.14.3.2.26", prov, len, nullptr, 2), 87);
  EXPECT_EQ(HashData("x", 1, u"", prov, len, nullptr, 2), CAPI_NO_ALGORITHM);
  // An ALG_ID the provider does not offer fails at the hash with the library's code.
  EXPECT_EQ(HashData("x", 1, u"$8028", prov, len, nullptr, 2), static_cast<int32_t>(0x80090008));
  EXPECT_EQ(Count("HashData - FCryptCreateHash"), 1u);
  FCryptReleaseContext(prov, 0);
  // Without a handle the provider is looked for first (traced), then 87.
  ClearTrace();
  // The overload without a handle looks for a provider first, so its trace appears before the
  // zero-length check returns 87.
  EXPECT_EQ(HashData("x", 0, u"1.3.14.3.2.26", len, nullptr, 2), 87);
  EXPECT_GT(Count("ProvCheckAlgSupport - OID=1.3.14.3.2.26"), 0u);
}

TEST_F(CapiLib, ProviderFoundOnceAndCachedMissesNotCached) {
  TStringList providers;
  ASSERT_EQ(GetProviderList(providers), 0);
  ASSERT_GT(providers.Count(), 0);
  // Every listed provider must have a nonzero type.
  for (int32_t i = 0; i < providers.Count(); ++i) EXPECT_NE(ProviderTypeAt(providers, i), 0u);

  ASSERT_NE(FindProvAlgCache(), nullptr);
  DWORD type = 0;
  String name;
  ClearTrace();
  ASSERT_EQ(ProvFindByAlgOID(u"1.2.643.7.1.1.2.2", type, name), 0);
  EXPECT_TRUE(type == 75 || type == 80 || type == 81) << type;
  // A successful lookup puts exactly one entry into the cache.
  EXPECT_EQ(FindProvAlgCache()->Count(), 1);
  // The second look-up is answered by the cache (letter case ignored): no provider is asked.
  ClearTrace();
  DWORD type2 = 0;
  String name2;
  ASSERT_EQ(ProvFindByAlgOID(u"1.2.643.7.1.1.2.2", type2, name2), 0);
  EXPECT_EQ(type2, type);
  EXPECT_EQ(name2, name);
  // The cached answer must equal the first one, and no provider check may be traced.
  EXPECT_EQ(Count("ProvCheckAlgSupport"), 0u);

  // An OID nobody offers asks every provider, every time.
  for (int round = 0; round < 2; ++round) {
    ClearTrace();
    EXPECT_EQ(ProvFindByAlgOID(u"1.2.3.4.5", type, name), CAPI_NO_ALGORITHM);
    EXPECT_EQ(Count("ProvCheckAlgSupport - OID=1.2.3.4.5, for provider"),
              static_cast<size_t>(providers.Count()));
  }
  EXPECT_EQ(FindProvAlgCache()->Count(), 1);
}

TEST_F(CapiLib, ProviderCacheTakesConcurrentLookUpsAndAdditions) {
  TFindProvAlgCache cache;
  std::vector<std::thread> threads;
  // Four threads add 200 distinct OIDs each and find each one right after adding it, so the cache
  // ends with 800 entries.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        String oid = Utf8ToString("1.2." + std::to_string(t) + "." + std::to_string(i));
        cache.AddProvAlg(oid, static_cast<DWORD>(t), u"P");
        DWORD type = 99;
        String name;
        EXPECT_TRUE(cache.FindProvAlg(oid, type, name));
        EXPECT_EQ(type, static_cast<DWORD>(t));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.Count(), 800);
  DWORD type = 0;
  String name;
  // An OID that was never added is not found.
  EXPECT_FALSE(cache.FindProvAlg(u"9.9", type, name));
  cache.Clear();
  EXPECT_EQ(cache.Count(), 0);
}

TEST_F(CapiLib, OidInfoListsAndTheirAbsence) {
  TStringPairList list;
  // Group 1 with one OID gives one entry. With the flag true, the target is the ALG_ID as decimal
  // text; with it false, the target is the name.
  ASSERT_EQ(FillOIDInfoList(1, list, true, "1.3.14.3.2.26"), 0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetTarget(0), u"32772");
  ASSERT_EQ(FillOIDInfoList(1, list, false, "1.3.14.3.2.26"), 0);
  ASSERT_EQ(list.Count(), 2);  // not emptied first
  EXPECT_EQ(list.GetTarget(1), u"sha1");
  TStringPairList all;
  // Group 0 with no OID lists all entries, more than 10.
  ASSERT_EQ(FillOIDInfoList(0, all, false, nullptr), 0);
  EXPECT_GT(all.Count(), 10);

  auto saved = FCryptEnumOIDInfo;
  // With the enumeration function cleared, the call still returns 0, and the list, which held two
  // entries, ends up empty. The pointer is restored so that later tests see the library again.
  FCryptEnumOIDInfo = nullptr;
  EXPECT_EQ(FillOIDInfoList(0, list, true, nullptr), 0);
  EXPECT_EQ(list.Count(), 0);
  FCryptEnumOIDInfo = saved;
}

// Builds bytes from a list of ints, for writing DER by hand.
Bytes Der(std::initializer_list<int> bytes) {
  Bytes b;
  for (int v : bytes) b.push_back(static_cast<uint8_t>(v));
  return b;
}

TEST_F(CapiLib, AsnStringsAndIntegers) {
  struct Case {
    Bytes Der;
    std::u16string Text;
  } cases[] = {
      {Der({0x0C, 0x04, 0xD0, 0x90, 0x62, 0x63}), u"Аbc"},             // UTF8String
      {Der({0x13, 0x03, 'A', 'B', 'C'}), u"ABC"},                       // PrintableString
      {Der({0x16, 0x05, 'a', '@', 'b', '.', 'c'}), u"a@b.c"},           // IA5String
      {Der({0x12, 0x03, '1', '2', '3'}), u"123"},                       // NumericString
      {Der({0x1E, 0x04, 0x04, 0x10, 0x00, 0x41}), u"АA"},               // BMPString
  };
  // Each string type decodes to the same UTF-16 text.
  for (const auto& c : cases) {
    String text;
    GetASN1ObjAsString(c.Der.data(), static_cast<DWORD>(c.Der.size()), text);
    EXPECT_EQ(text, c.Text);
  }
  String text = u"old";
  Bytes bad = Der({0x0C, 0x09, 'a'});
  ClearTrace();
  // A malformed string clears the previous text and is traced once, at the size query.
  GetASN1ObjAsString(bad.data(), static_cast<DWORD>(bad.size()), text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(Count("GetASN1ObjAsString (len)"), 1u);

  int32_t v = 7;
  Bytes i = Der({0x02, 0x02, 0x01, 0x00});
  // Integers are big-endian two's complement: 01 00 gives 256, and FF gives -1.
  EXPECT_EQ(GetASN1ObjAsInteger(i.data(), 4, v), 0);
  EXPECT_EQ(v, 256);
  Bytes neg = Der({0x02, 0x01, 0xFF});
  EXPECT_EQ(GetASN1ObjAsInteger(neg.data(), 3, v), 0);
  EXPECT_EQ(v, -1);
  // The bad input fails, resets v to 0, and is traced once under the integer helper's name.
  EXPECT_NE(GetASN1ObjAsInteger(bad.data(), 3, v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(Count("GetASN1ObjAsInteger"), 1u);
}

TEST_F(CapiLib, TextAndBlobHelpers) {
  String dotted;
  const BYTE ip[] = {192, 168, 1, 10};
  BytesToDottedText(ip, 4, dotted);
  EXPECT_EQ(dotted, u"192.168.1.10");
  // A small integer cast to a pointer, which CryptoAPI uses for predefined types, prints as a
  // number. A real OID string prints as it is.
  EXPECT_EQ(OIDOrTypeToText(reinterpret_cast<LPCSTR>(uintptr_t{24})), "24");
  EXPECT_EQ(OIDOrTypeToText("2.5.29.17"), "2.5.29.17");
  // Across types 0 to 13, only 3, 4 and 7 count as ANSI types.
  for (DWORD t = 0; t < 14; ++t) EXPECT_EQ(IsAnsiRDNValueType(t), t == 3 || t == 4 || t == 7) << t;

  TCRYPTOAPI_BLOB blob{};
  // Type 4 stores one byte per character.
  StringToDataBlob(4, u"Ab", blob);
  EXPECT_EQ(blob.cbData, 2u);
  EXPECT_EQ(std::memcmp(blob.pbData, "Ab", 2), 0);
  CERT_NAME_VALUE nv{4, blob};
  String text;
  NameValueToString(nv, text);
  EXPECT_EQ(text, u"Ab");
  // Freeing the blob sets both its pointer and its size to zero.
  FreeDataBlob(blob);
  EXPECT_EQ(blob.pbData, nullptr);
  EXPECT_EQ(blob.cbData, 0u);
  StringToDataBlob(13, u"Яz", blob);
  // With type 13, the two characters take four bytes, two per character.
  EXPECT_EQ(blob.cbData, 4u);
  nv = CERT_NAME_VALUE{13, blob};
  NameValueToString(nv, text);
  EXPECT_EQ(text, u"Яz");
  FreeDataBlob(blob);
  // A zero length leaves the blob without a buffer.
  CopyToDataBlob("x", 0, blob);
  EXPECT_EQ(blob.pbData, nullptr);
  // Each Windows-1251 byte becomes one UTF-16 character.
  EXPECT_EQ(CP1251PCharToString("\xC0\xE1"), u"Аб");
}

TEST_F(CapiLib, EncodeExtensionSizeQueryTracesAndDer) {
  CRYPT_DATA_BLOB keyId{3, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("\x01\x02\x03"))};
  DWORD len = 0;
  ClearTrace();
  // The key identifier is encoded as an OCTET STRING: a tag, a length and 3 bytes, 5 bytes in all.
  ASSERT_EQ(EncodeExtension(nullptr, len, "2.5.29.14", &keyId), 0);
  EXPECT_EQ(len, 5u);
  Bytes out(len);
  ASSERT_EQ(EncodeExtension(out.data(), len, "2.5.29.14", &keyId), 0);
  EXPECT_EQ(HexUpper(out.data(), len), "0403010203");
  // Each call traces its start with the length it was given, and then the computed length (size
  // query) or the real one (fill).
  EXPECT_EQ(Trace(), (std::vector<std::string>{
                         "EncodeExtension - Start 2.5.29.14 (0)", "EncodeExtension - 2.5.29.14 calc len=5",
                         "EncodeExtension - Start 2.5.29.14 (5)", "EncodeExtension - 2.5.29.14 real len=5"}));
  // A buffer too small fails with the library's code, traced.
  len = 2;
  // A 2-byte buffer returns 234 from the library and is traced once.
  EXPECT_EQ(EncodeExtension(out.data(), len, "2.5.29.14", &keyId), 234);
  EXPECT_EQ(Count("EncodeExtension - CryptEncodeObject"), 1u);
}

}  // namespace
}  // namespace korvel::test

// The size rules of the certificate and container handlers of ExportObject, one row each:
// what a nil buffer answers, whether the size counts bytes or UTF-16 characters, whether a
// terminator is written, the size after a copy, and the answer to a buffer one unit short
// (the needed size reported back, nothing written).
#include <cstring>
#include <filesystem>
#include <functional>

#include "engine/binding/cryptapi.h"
#include "SelectTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;
namespace fs = std::filesystem;

int32_t AnswerSecret(char16_t* Buffer, int32_t BufferSize) {
  const std::u16string p = u"secret";
  if (static_cast<int32_t>(p.size()) >= BufferSize) return 0;
  std::memcpy(Buffer, p.c_str(), (p.size() + 1) * sizeof(char16_t));
  return 1;
}

struct TSizeRule {
  const char* Name;
  int32_t Type;
  Bytes Param;
  int32_t Flags;
  int SizeUnit;      // bytes per unit of aDataSize: 1, or 2 where it counts UTF-16 characters
  int CharBytes;     // bytes per character of the text (0: not a text)
  bool Terminated;   // the needed size holds a terminator, which a copy writes
  int32_t AfterCopy; // aDataSize after a copy, relative to the needed size
  int32_t Query;     // what a nil buffer answers (0: the needed size itself)
  int32_t ShortCode; // the answer to a buffer one unit short
  bool PemWithNul = false;            // the text is a PEM text ending with its NUL
  std::function<void()> Before = {};  // run before every call
};

class SizeRules : public SelectTest {
 protected:
  void SetUp() override {
    SelectTest::SetUp();
    Engine().SetPasswordRequest(&AnswerSecret);
  }
  // The certificate kept with the container's exchange key.
  static void KeepIn(const std::string& Container, PCCERT_CONTEXT Cert) {
    const String name = Utf8ToString(Container);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, 1, 0));
    HCRYPTKEY k = 0;
    ASSERT_TRUE(FCryptGetUserKey(h, 1, &k));
    EXPECT_TRUE(FCryptSetKeyParam(k, w::KP_CERTIFICATE, Cert->pbCertEncoded, 0));
    FCryptDestroyKey(k);
    FCryptReleaseContext(h, 0);
  }
  static Bytes Wide(const std::u16string& Text) {
    const auto* p = reinterpret_cast<const uint8_t*>(Text.c_str());
    return Bytes(p, p + (Text.size() + 1) * 2);
  }
  int32_t Call(const TSizeRule& R, int32_t Units, std::vector<char>& Out, int32_t& Size) {
    if (R.Before) R.Before();
    const void* param = R.Param.empty() ? nullptr : R.Param.data();
    Out.assign(static_cast<size_t>(Units > 0 ? Units * R.SizeUnit : 1) + 8, '\x7F');
    Size = Units;
    return Engine().ExportObject(R.Type, param, static_cast<int32_t>(R.Param.size()), R.Flags,
                                 Units < 0 ? nullptr : Out.data(), Size);
  }
  void Check(const TSizeRule& R) {
    SCOPED_TRACE(R.Name);
    std::vector<char> out;
    int32_t size = 0;
    // A large buffer gives the text and the size after a copy, hence the needed size.
    const int32_t large = 1 << 16;
    ASSERT_EQ(Call(R, large, out, size), 0);
    const int32_t after = size;
    const int32_t needed = after - R.AfterCopy;
    ASSERT_GT(needed, 1);
    const size_t content = static_cast<size_t>(needed * R.SizeUnit - (R.Terminated ? R.CharBytes : 0));
    const std::string text(out.data(), content);
    if (R.PemWithNul) {
      const std::string end = std::string("-----END CERTIFICATE-----") + '\0';
      ASSERT_GE(text.size(), end.size());
      EXPECT_EQ(text.substr(text.size() - end.size()), end) << "the PEM text with its NUL";
    } else if (R.CharBytes > 0) {
      for (size_t i = 0; i + R.CharBytes <= content; i += static_cast<size_t>(R.CharBytes)) {
        bool zero = true;
        for (int b = 0; b < R.CharBytes; ++b) zero = zero && text[i + static_cast<size_t>(b)] == 0;
        ASSERT_FALSE(zero) << "a zero character inside the text at byte " << i;
      }
    }
    // The nil buffer.
    int32_t query = -7;
    ASSERT_EQ(Call(R, -1, out, query), 0);
    EXPECT_EQ(query, R.Query ? R.Query : needed);
    // Exactly the needed size: the same text, the terminator or nothing after it.
    ASSERT_EQ(Call(R, needed, out, size), 0);
    EXPECT_EQ(size, after);
    EXPECT_EQ(std::string(out.data(), content), text);
    if (R.Terminated)
      for (int b = 0; b < R.CharBytes; ++b) EXPECT_EQ(out[content + static_cast<size_t>(b)], '\0');
    else
      EXPECT_EQ(out[content], '\x7F') << "nothing written after the text";
    // One unit short: the code and the needed size, the buffer untouched.
    EXPECT_EQ(Call(R, needed - 1, out, size), R.ShortCode);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(out[0], '\x7F');
  }
};

TEST_F(SizeRules, EveryHandlerByItsRule) {
  // A container keeping its certificate, that certificate in "MY" with a key link, a PFX
  // imported into a key folder that is emptied before each import.
  PCCERT_CONTEXT kept = MakeKeyCert("kept", "/CN=kept", "801");
  ASSERT_TRUE(kept);
  KeepIn("kept", kept);
  const Bytes der(kept->pbCertEncoded, kept->pbCertEncoded + kept->cbCertEncoded);
  AddFxToStore("MY", "alpha.der", "alpha-c");
  TTempDir work;
  ASSERT_EQ(Engine().SetCryptoParamValue(3, Utf8ToString(work / "user/self.cer").c_str()), 0);
  ASSERT_EQ(Engine().SetCryptoParamValue(4, Utf8ToString(work / "ca").c_str()), 0);
  ASSERT_EQ(Engine().SetCryptoParamValue(23, Utf8ToString("DISK:" + work / "keys").c_str()), 0);
  const auto freshKeys = [&] { fs::remove_all(work / "keys"); };

  const TSizeRule rules[] = {
      // name, type, param, flags, size unit, char bytes, terminated, after copy, query, short, PEM
      {"43 container names", 43, {}, 0, 1, 2, true, -1, 0, 2},
      {"44 certificate of a container", 44, Wide(u"kept"), 0, 1, 1, true, -1, 0, 2, true},
      {"45 selection", 45, Wide(u""), 0, 1, 1, true, -1, 8192, 2, true},
      {"46 PFX import", 46, SelFxBytes("user.pfx"), 0, 1, 2, true, 0, 1024, 23, false, freshKeys},
      {"47 key name", 47, der, 0, 1, 2, true, 0, 1024, 23},
      {"48 provider version", 48, {}, 0, 1, 0, false, 0, 0, static_cast<int32_t>(w::ERROR_MORE_DATA)},
      {"54 issuer name", 54, der, 3, 1, 2, false, 0, 0, 5},
      {"55 subject name", 55, der, 3, 1, 2, false, 0, 0, 5},
      {"62 provider and container", 62, der, 0, 1, 2, false, 0, 2048, 2},
  };
  for (const auto& r : rules) Check(r);
}

TEST_F(SizeRules, HandlersWithoutOutputNeedTheUIDLocation) {
  // 49 and 53 write nothing; without a UID location both answer 20 before any work.
  ASSERT_EQ(Engine().SetCryptoParamValue(22, u" "), 0);
  for (int32_t type : {49, 53}) {
    SCOPED_TRACE(type);
    std::vector<char> out;
    int32_t size = 0;
    EXPECT_EQ(Export(type, nullptr, 0, 0, 0, out, size), 20);
    EXPECT_EQ(Export(type, nullptr, 0, 0, -1, out, size), 20);
  }
}

}  // namespace
}  // namespace korvel::test

// The tray's certificate information: the engine's CryptoAPI units built into the tray,
// bound through its library manager, against what openssl reads in the same certificates.
#include <mutex>

#include "support/HelpersTestUtil.h"
#include "common/DbugIntf.h"
#include "common/U_LibUtils.h"
#include "common/crtinfo.h"
#include "engine/binding/cryptapi.h"

namespace korvel::test {
namespace {

std::mutex gMutex;
std::vector<std::string> gLines;

void Collect(const char16_t* text) {
  std::lock_guard<std::mutex> g(gMutex);
  gLines.push_back(signcore::StringToUtf8(text));
}

size_t Count(const std::string& part) {
  std::lock_guard<std::mutex> g(gMutex);
  size_t n = 0;
  for (const auto& l : gLines) n += l.find(part) != std::string::npos;
  return n;
}

class CrtInfoTest : public HelpersTest {
 protected:
  void SetUp() override {
    HelpersTest::SetUp();
    StartDbugIntfUnit();
    SetCryptDebugCallBackProc(&Collect);
    {
      std::lock_guard<std::mutex> g(gMutex);
      gLines.clear();
    }
    StartCrtInfoUnit();
  }
  void TearDown() override {
    StopCrtInfoUnit();
    signcore::UnLoadCryptoAPI();
    SetCryptDebugCallBackProc(nullptr);
    StopDbugIntfUnit();
    HelpersTest::TearDown();
  }
  static TCertInfo Info(const std::string& path) {
    TCertInfo info;
    EXPECT_EQ(GetCertInfo(ReadBytes(path), info), 0) << path;
    return info;
  }
};

std::string Openssl(const std::string& der, const std::string& args) {
  std::string out;
  Shell("openssl x509 -inform DER -in '" + der + "' -noout " + args, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A date-time of a calendar moment (UTC).
double At(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  return static_cast<double>(timegm(&tm)) / 86400.0 + 25569.0;
}

TEST_F(CrtInfoTest, TheLibraryIsBoundThroughTheLibraryManager) {
  EXPECT_EQ(Count("CrtInfo - LoadProvider"), 1u);
  TQnDynLibrary* lib = GetLibManager()->FindByName("advapi32.dll");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->FullPath, CapiLibraryPath());
  EXPECT_GE(lib->RefCount, 1);
  EXPECT_TRUE(signcore::IsCryptoAPIComplete());
}

TEST_F(CrtInfoTest, FieldsAgreeWithOpenssl) {
  TCertInfo info = Info(Fix().RsaDer);
  EXPECT_EQ(info.SerialNumber, "0102AB");
  EXPECT_EQ(HexUpper(info.SerialBytes.data(), info.SerialBytes.size()), "AB0201");
  EXPECT_EQ(info.Subject.CommonName, "Helper Test");
  EXPECT_EQ(info.Subject.OrganizationalUnit, "Second Unit");
  EXPECT_EQ(info.Subject.Organization, "Korvel");
  EXPECT_EQ(info.Subject.Country, "RU");
  EXPECT_EQ(info.Subject.Locality, "Yerevan");
  EXPECT_EQ(info.Subject.INN, "123456789012");
  EXPECT_EQ(info.Subject.SNILS, "12345678901");
  EXPECT_EQ(info.Subject.GivenName, "Anna");
  EXPECT_EQ(info.Subject.Surname, "Petrosyan");
  EXPECT_EQ(info.Subject.Email, "");
  EXPECT_EQ(info.Issuer.CommonName, "Helper Test");  // self-signed

  std::string ski = Openssl(Fix().RsaDer, "-ext subjectKeyIdentifier | tail -1 | tr -d ' :'");
  std::string got = info.SubjectKeyId;
  EXPECT_EQ(got.size(), 49u);
  std::erase(got, ' ');
  EXPECT_EQ(got, ski);
  got = info.AuthorityKeyId;
  std::erase(got, ' ');
  EXPECT_EQ(got, ski);

  EXPECT_EQ(info.SignatureAlgorithm.OID, "1.2.840.113549.1.1.11");
  EXPECT_EQ(info.SignatureAlgorithm.Params, "0500");
  EXPECT_EQ(info.PublicKeyAlgorithm.OID, "1.2.840.113549.1.1.1");
  // The key's value without its SEQUENCE header: the modulus INTEGER first.
  ASSERT_GT(info.PublicKey.size(), 260u);
  EXPECT_EQ(HexUpper(info.PublicKey.data(), 5), "0282010100");
  Bytes der = ReadBytes(Fix().RsaDer);
  EXPECT_NE(std::search(der.begin(), der.end(), info.SubjectName.begin(), info.SubjectName.end()), der.end());

  // Validity as calendar fields against openssl's dates.
  std::string start = Openssl(Fix().RsaDer, "-startdate -dateopt iso_8601");
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", info.NotBefore.wYear, info.NotBefore.wMonth,
                info.NotBefore.wDay, info.NotBefore.wHour, info.NotBefore.wMinute, info.NotBefore.wSecond);
  EXPECT_NE(start.find(buf), std::string::npos) << start << " / " << buf;

  EXPECT_EQ(info.KeyPeriodResult, 0);
  EXPECT_EQ(info.KeyPeriodError, "");
  EXPECT_DOUBLE_EQ(info.KeyPeriodNotBefore, At(2025, 1, 1));
  EXPECT_DOUBLE_EQ(info.KeyPeriodNotAfter, At(2035, 1, 1));
}

TEST_F(CrtInfoTest, PemAndBareBase64GiveTheSameInfoAsDer) {
  TCertInfo der = Info(Fix().RsaDer);
  for (const std::string& path : {Fix().RsaPem, Fix().RsaB64}) {
    TCertInfo other = Info(path);
    EXPECT_EQ(other.SerialNumber, der.SerialNumber);
    EXPECT_EQ(other.Subject.CommonName, der.Subject.CommonName);
    EXPECT_EQ(other.SubjectKeyId, der.SubjectKeyId);
    EXPECT_EQ(other.PublicKey, der.PublicKey);
    EXPECT_EQ(other.KeyPeriodNotAfter, der.KeyPeriodNotAfter);
  }
}

TEST_F(CrtInfoTest, KeyUsagePeriodDecidesOutOfDate) {
  struct Case {
    std::string Path;
    bool OutOfDateNow;
  } cases[] = {{Fix().RsaDer, false},    {Fix().ExpiredDer, true}, {Fix().FutureDer, true},
               {Fix().EndOnlyDer, false}, {Fix().PlainDer, false}};
  for (const auto& c : cases) {
    TCertInfo info = Info(c.Path);
    EXPECT_EQ(info.KeyPeriodResult, 0) << c.Path;
    EXPECT_EQ(IsCertInfoOutOfDate(info, 0), c.OutOfDateNow) << c.Path;
  }
  TCertInfo info = Info(Fix().RsaDer);
  EXPECT_FALSE(IsCertInfoOutOfDate(info, At(2030, 6, 1)));
  EXPECT_TRUE(IsCertInfoOutOfDate(info, At(2024, 12, 31)));
  EXPECT_TRUE(IsCertInfoOutOfDate(info, At(2035, 1, 2)));
  // Without the extension nothing is checked, whatever the time.
  TCertInfo plain = Info(Fix().PlainDer);
  EXPECT_EQ(plain.KeyPeriodNotBefore, 0);
  EXPECT_EQ(plain.KeyPeriodNotAfter, 0);
  EXPECT_FALSE(IsCertInfoOutOfDate(plain, At(1990, 1, 1)));
  EXPECT_FALSE(IsCertInfoOutOfDate(plain, At(2200, 1, 1)));
  EXPECT_EQ(plain.SerialNumber, "0080");  // the leading 00 of the encoding kept
  EXPECT_EQ(plain.SubjectKeyId, "");
  EXPECT_EQ(plain.AuthorityKeyId, "");
}

TEST_F(CrtInfoTest, BadBytesLeaveTheInfoAsItWas) {
  TCertInfo info;
  info.SerialNumber = "untouched";
  const std::string text = "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n";
  EXPECT_NE(GetCertInfo(Bytes(text.begin(), text.end()), info), 0);
  EXPECT_EQ(info.SerialNumber, "untouched");
  EXPECT_NE(GetCertInfo(Bytes{0x30, 0x82}, info), 0);
  EXPECT_EQ(info.SerialNumber, "untouched");
}

TEST_F(CrtInfoTest, WithoutTheLibraryEveryCallAnswersMinusOne) {
  FreeProvider();
  TCertInfo info;
  EXPECT_EQ(GetCertInfo(ReadBytes(Fix().RsaDer), info), -1);  // no provider
  signcore::UnLoadCryptoAPI();
  TTempDir empty;
  setenv("KORVEL_LIB_ADVAPI32_DLL", (empty / "missing.so").c_str(), 1);
  CrtInfo();
  int32_t code = 0;
  EXPECT_EQ(GetCertInfo(ReadBytes(Fix().RsaDer), info), -1);
  TCryptApiProvider provider;
  EXPECT_FALSE(provider.IsReady(code));
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(provider.IsLibraryLoaded());
  EXPECT_EQ(Count("LoadCryptoAPI - can not load advapi32.dll"), 2u);
  setenv("KORVEL_LIB_ADVAPI32_DLL", CapiLibraryPath().c_str(), 1);
}

}  // namespace
}  // namespace korvel::test

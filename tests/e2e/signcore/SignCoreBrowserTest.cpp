// The bank's page through signcore, command by command: signatures of small and large
// data, verification, encryption and decryption, key generation with the certificate's
// installation (RSA and GOST), keys kept in a folder under a password and public-key
// transfers; and the page script of the README, which pages of the suite load.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/SignCoreBrowser.h"
#include "common/Qn_MimeCode.h"

namespace korvel::test {
namespace {

TEST_F(SignCoreBrowser, SignsSmallAndLargeDataThatOpensslVerifiesAndTheObjectChecks) {
  std::string small;
  for (int i = 0; small.size() < 1024; ++i) small += "Payment order " + std::to_string(i) + ": 1000.00 RUB; ";
  small.resize(1024);
  const std::string altered = std::string(small).replace(100, 1, "9");
  const std::vector<Step> steps = {
      Create(),
      {"configs", Cmd("GetProperty", {{{"CryptoConfigsCount", ""}}}), "1"},
      {"no question", Cmd("SetProperty", {{{"AskQuestionOnSign", "0"}}}), ""},
      {"sign small", Cmd("Sign", {{{"Data", EncodeMimeString(small)}}}), "True"},
      {"sign small error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
      {"engine", Cmd("GetProperty", {{{"CryptoEngineType", ""}}}), "Ms Crypto API 2\\.0"},
      {"small signature", Cmd("GetProperty", {{{"MimeSignData", ""}}}), ".+"},
      {"forget uid", Cmd("SetProperty", {{{"CurrentUID", ""}}}), ""},
      {"verify", Cmd("VerifyData", {{{"Data", small}}, {{"Sign", "${small signature}"}}}), "True"},
      {"signer", Cmd("GetProperty", {{{"CurrentUID", ""}}}), "Signer"},
      {"verify altered", Cmd("VerifyData", {{{"Data", altered}}, {{"Sign", "${small signature}"}}}), "False"},
      {"altered error", Cmd("GetProperty", {{{"LastError", ""}}}), ".+"},
      {"sign big", Cmd("Sign", {{{"Data", "$BIG"}}}), "True"},
      {"big signature", Cmd("GetProperty", {{{"MimeSignData", ""}}}), ".+"},
      {"release", Cmd("Release", nlohmann::json::array()), ""},
  };
  const std::string log = RunPage(steps);

  // Both signatures verify against the test CA with the data the page signed.
  Outside.Write("small.bin", small);
  Outside.Write("big.bin", BigData(kBigSize));
  for (const char* name : {"small", "big"}) {
    SCOPED_TRACE(name);
    const std::string signature = Bytes(log, std::string(name) + " signature");
    ASSERT_FALSE(signature.empty()) << log;
    const std::string sig = Outside.Write(std::string(name) + ".p7s", signature);
    std::string out;
    EXPECT_EQ(Openssl("cms -verify -binary -inform DER -in '" + sig + "' -content '" + (Outside / name) +
                          ".bin' -CAfile '" + Ca + "' -purpose any -out /dev/null",
                      &out),
              0);
    EXPECT_NE(out.find("Verification successful"), std::string::npos) << out;
    // The signer is the certificate of the configuration.
    EXPECT_EQ(Openssl("cms -cmsout -print -inform DER -in '" + sig + "'", &out), 0);
    EXPECT_NE(out.find("serialNumber: 14337"), std::string::npos) << out;
  }
  // Altered data is refused with a text the page can show: the function and the platform's
  // code for a hash that does not match (CRYPT_E_HASH_VALUE).
  const std::string error = Result(log, "altered error");
  EXPECT_EQ(error.rfind("Ошибка (код: -2146889721) при вызове функции VerifyData", 0), 0u) << error;

  EXPECT_EQ(StopHost(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
  // No dialog was shown: the page asked for none.
  EXPECT_EQ(DialogsBesideTheRootQuestion(), "");
  ExpectKeyNowhere();
}

TEST_F(SignCoreBrowser, EncryptsToTheInstalledCertificateAndDecryptsBack) {
  const std::string data = "Выписка по счёту 40702810000000003801: остаток 1 000 000.00 RUB";
  const std::string again = "Short";  // shorter than the last result: nothing of it may stay
  const std::vector<Step> steps = {
      Create(),
      {"encrypt", Cmd("EncryptData", {{{"Data", EncodeMimeString(data)}}, {{"UIDs", "Signer"}}}), "True"},
      {"encrypted", Cmd("GetProperty", {{{"MimeCurrentData", ""}}}), ".+"},
      {"decrypt", Cmd("DecryptData", {{{"Data", "${encrypted}"}}}), "True"},
      {"decrypted", Cmd("GetProperty", {{{"MimeCurrentData", ""}}}), ".+"},
      // Altered data does not decrypt.
      {"decrypt altered", Cmd("DecryptData", {{{"Data", "QUJD${encrypted}"}}}), "False"},
      {"altered error", Cmd("GetProperty", {{{"LastError", ""}}}), ".+"},
      // Encrypting again on the same object: the new result replaces the last one whole.
      {"encrypt again", Cmd("EncryptData", {{{"Data", EncodeMimeString(again)}}, {{"UIDs", "Signer"}}}), "True"},
      {"encrypted again", Cmd("GetProperty", {{{"MimeCurrentData", ""}}}), ".+"},
      {"decrypt again", Cmd("DecryptData", {{{"Data", "${encrypted again}"}}}), "True"},
      {"decrypted again", Cmd("GetProperty", {{{"MimeCurrentData", ""}}}), ".+"},
      {"release", Cmd("Release", nlohmann::json::array()), ""},
  };
  const std::string log = RunPage(steps);
  EXPECT_EQ(Bytes(log, "decrypted"), data) << log;
  EXPECT_EQ(Bytes(log, "decrypted again"), again) << log;
  const std::string in2 = Outside.Write("encrypted2.p7m", Bytes(log, "encrypted again"));
  EXPECT_EQ(Openssl("cms -decrypt -binary -inform DER -in '" + in2 + "' -recip '" + (Outside / "own.pem") +
                    "' -inkey '" + (Outside / "key.pem") + "' -out '" + (Outside / "decrypted2.bin") + "'"),
            0);
  EXPECT_EQ(ReadFile(Outside / "decrypted2.bin"), again);

  // openssl opens what the object encrypted with the signer's private key.
  const std::string encrypted = Bytes(log, "encrypted");
  ASSERT_FALSE(encrypted.empty()) << log;
  EXPECT_EQ(encrypted.find(data), std::string::npos);
  const std::string in = Outside.Write("encrypted.p7m", encrypted);
  EXPECT_EQ(Openssl("cms -decrypt -binary -inform DER -in '" + in + "' -recip '" + (Outside / "own.pem") +
                    "' -inkey '" + (Outside / "key.pem") + "' -out '" + (Outside / "decrypted.bin") + "'"),
            0);
  EXPECT_EQ(ReadFile(Outside / "decrypted.bin"), data);
  std::string printed;
  EXPECT_EQ(Openssl("cms -cmsout -print -inform DER -in '" + in + "'", &printed), 0);
  EXPECT_NE(printed.find("aes-256-cbc"), std::string::npos) << printed;

  EXPECT_EQ(StopHost(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
  EXPECT_EQ(DialogsBesideTheRootQuestion(), "");
  ExpectKeyNowhere();
}

// A page hands over the CA, the own certificate and its installation, then at once asks for
// the own certificate's report and signs with the chain checked: the CA counts in both.
TEST_F(SignCoreBrowser, ImportedCaAndOwnCertificateCountInTheNextReportAndSignature) {
  std::filesystem::create_directories(Outside / "cadir2");
  std::filesystem::create_directories(Outside / "ab2");
  const std::string config = SignXml("Signer", {{"User certificate file", ""},
                                                {"CA certificates dir", Outside / "cadir2"},
                                                {"Abonents cerificates dir", Outside / "ab2"},
                                                {"Hash Algorithm", "SHA1"},
                                                {"User UID Location", "2.5.4.3"},
                                                {"Container Name Location", "2.5.4.3"},
                                                {"Verify certificate on sign", "Yes"}});
  const std::string own = EncodeMimeString(ReadFile(Own));
  const std::string data = "Платёжное поручение 44: 5.00 RUB";
  auto import = [](const char* type, const std::string& bytes) {
    return Cmd("ImportCryptoObject", {{{"DataType", type}}, {{"Flags", "0"}}, {{"Data", bytes}}});
  };
  const std::string log =
      RunPage({Create(config),
               // No own certificate yet: the page starts the engine without checking it.
               {"init", Cmd("InitCryptoEngine", {{{"FlagCheckEngine", "0"}}}), "True"},
               {"no question", Cmd("SetProperty", {{{"AskQuestionOnSign", "0"}}}), ""},
               {"ca", import("5", EncodeMimeString(ReadFile(Outside / "cadir/ca.cer"))), "True"},
               {"own", import("13", own), "True"},
               {"install", import("22", own), "True"},
               {"report", Cmd("ExportCryptoObject", {{{"DataType", "14"}}, {{"ParamData", own}}, {{"Flags", "0"}}}),
                "True"},
               {"report text", Cmd("GetProperty", {{{"MimeCurrentData", ""}}}), ".+"},
               {"sign", Cmd("Sign", {{{"Data", EncodeMimeString(data)}}}), "True"},
               {"sign error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
               {"signature", Cmd("GetProperty", {{{"MimeSignData", ""}}}), ".+"},
               {"release", Cmd("Release", nlohmann::json::array()), ""}});
  // The report is UTF-16 text; its check line names no problem.
  std::string report;
  const std::string wide = Bytes(log, "report text");
  for (size_t i = 0; i + 1 < wide.size(); i += 2) report += wide[i + 1] == 0 ? wide[i] : '?';
  EXPECT_NE(report.find("\r\nCheckRes=0"), std::string::npos) << report;
  EXPECT_EQ(report.find("CheckMsg="), std::string::npos) << report;
  EXPECT_TRUE(VerifiesAgainstCa(Bytes(log, "signature"), data, ""));
  EXPECT_EQ(StopHost(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
  EXPECT_EQ(DialogsBesideTheRootQuestion(), "");
}

// The kinds of key a page generates: the engine parameters that choose the provider, the
// key's length, the hash and the request's signature, and how openssl is told about them.
struct TKeyKind {
  const char* Name;
  TParams Params;
  const char* Openssl;  // options openssl needs for the algorithm
  const char* KeyText;  // what openssl prints of the request's public key
  const char* SignatureText;  // and of its signature algorithm
};

const TKeyKind kKeyKinds[] = {
    {"Rsa2048",
     {{"Hash Algorithm", "SHA1"}, {"Key gen - Key Length", "2048"}, {"Key gen - Request Type", "RSA_SHA1RSA"}},
     "",
     "Public-Key: (2048 bit)",
     "Signature Algorithm: sha1WithRSAEncryption"},
    // The default request type signs a GOST request with the key's own algorithm.
    {"Gost2012_256",
     {{"Crypto Provider", "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"},
      {"Hash Algorithm", "GOST R 34.11-2012 256(1.2.643.7.1.1.2.2)"},
      {"Key gen - Key Length", "512"}},
     "-engine gost ",
     "Public Key Algorithm: GOST R 34.10-2012 with 256 bit modulus",
     "Signature Algorithm: GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)"},
};

void PrintTo(const TKeyKind& Kind, std::ostream* Out) { *Out << Kind.Name; }

class SignCoreKeyGen : public SignCoreBrowser, public ::testing::WithParamInterface<TKeyKind> {};

TEST_P(SignCoreKeyGen, GeneratesAKeyWhoseCertificateTheObjectInstallsWithTheCA) {
  const TKeyKind& kind = GetParam();
  const std::string engine = kind.Openssl;
  // Key generation: a key in a new container named by the request's common name; the
  // request goes to a file of the configuration.
  const std::string request = Outside / "new.req";
  // A CA folder of its own, empty: the CA reaches the program only through the object.
  std::filesystem::create_directories(Outside / "clientca");
  const TParams common = {{"Abonents cerificates dir", Outside / "ab"},
                          {"CA certificates dir", Outside / "clientca"},
                          {"User UID Location", "2.5.4.3"},
                          {"Container Name Location", "2.5.4.3"}};
  TParams keyGen = common;
  keyGen.insert(keyGen.end(), kind.Params.begin(), kind.Params.end());
  keyGen.insert(keyGen.end(), {{"Key gen - Common name", "Client"},
                               {"Key gen - Company", "Korvel"},
                               {"Key gen - e-mail", "client@bank.test"},
                               {"Key gen - Request filename", request}});
  // No certificate yet: the page starts the engine without checking the signer first.
  std::string log = RunPage({Create(SignXml("Client", keyGen)),
                             {"init", Cmd("InitCryptoEngine", {{{"FlagCheckEngine", "0"}}}), "True"},
                             {"generate", Cmd("GenerateNewKey", nlohmann::json::array()), "True"},
                             {"generate error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
                             {"release", Cmd("Release", nlohmann::json::array()), ""}});
  const std::string pem = RequestPem(request);
  ASSERT_FALSE(pem.empty()) << log;
  std::string out;
  ASSERT_EQ(Openssl("req " + engine + "-verify -noout -text -in '" + pem + "'", &out), 0);
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find(kind.KeyText), std::string::npos) << out;
  EXPECT_NE(out.find(kind.SignatureText), std::string::npos) << out;
  EXPECT_NE(out.find("Subject: CN = Client, emailAddress = client@bank.test"), std::string::npos) << out;
  EXPECT_NE(out.find("O = Korvel"), std::string::npos) << out;

  // The test CA issues the certificate; the page installs it and puts the CA into the
  // root store through the object, then signs with the new key.
  const std::string issued = Issue(pem, engine, "0x3802", "client.der");
  ASSERT_FALSE(issued.empty());
  TParams client = common;
  client.insert(client.end(), kind.Params.begin(), kind.Params.end());
  client.insert(client.end(), {{"User certificate file", issued}, {"Verify certificate on sign", "No"}});
  const std::string data = "Заявление на выпуск сертификата: Client";
  log = RunPage({Create(SignXml("Client", client)),
                 {"no question", Cmd("SetProperty", {{{"AskQuestionOnSign", "0"}}}), ""},
                 {"install", Cmd("ImportCryptoObject", {{{"DataType", "22"}}, {{"Flags", "0"}},
                                                        {{"Data", EncodeMimeString(ReadFile(issued))}}}), "True"},
                 {"install error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
                 {"root", Cmd("ImportCryptoObject", {{{"DataType", "5"}}, {{"Flags", "0"}},
                                                     {{"Data", EncodeMimeString(ReadFile(Outside / "cadir/ca.cer"))}}}),
                  "True"},
                 {"root error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
                 {"sign", Cmd("Sign", {{{"Data", EncodeMimeString(data)}}}), "True"},
                 {"signature", Cmd("GetProperty", {{{"MimeSignData", ""}}}), ".+"},
                 {"release", Cmd("Release", nlohmann::json::array()), ""}});
  EXPECT_TRUE(VerifiesAgainstCa(Bytes(log, "signature"), data, engine));

  EXPECT_EQ(StopHost(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
  // The CA going into the root store was confirmed by the user once; nothing else asked.
  const std::string record = DialogsBesideTheRootQuestion();
  EXPECT_EQ(record, "") << record;
  const std::string rootLog = ReadFile(Outside / "capi/stores/ROOT.log");
  // The root store changed once: the test CA added, by the program.
  EXPECT_EQ(std::count(rootLog.begin(), rootLog.end(), '\n'), 1) << rootLog;
  EXPECT_NE(rootLog.find("\tadd\tCN=E2E Bank CA\t" + Thumbprint(Ca) + "\tkorvelhost_scripted\n"), std::string::npos)
      << rootLog;
  // The issued certificate is in the user's store, bound to the new key's container.
  const std::string my = Outside / "capi/stores/MY/" + Thumbprint(issued);
  EXPECT_EQ(ReadFile(my + ".cer"), ReadFile(issued));
  const std::string binding = ReadFile(my + ".keyprov");
  EXPECT_NE(binding.find("container=Client\n"), std::string::npos) << binding;
  ExpectKeyNowhere();
}

// A page's bytes never become a callback address or a window handle: the codes whose
// argument is one are refused before the engine sees them, and the key generation that
// calls the information callback afterwards works.
TEST_F(SignCoreBrowser, CallbackAndWindowImportsFromAPageAreRefused) {
  const std::string request = Outside / "refused.req";
  const TParams keyGen = {{"Abonents cerificates dir", Outside / "ab"},
                          {"User UID Location", "2.5.4.3"},
                          {"Container Name Location", "2.5.4.3"},
                          {"Hash Algorithm", "SHA1"},
                          {"Key gen - Key Length", "2048"},
                          {"Key gen - Request Type", "RSA_SHA1RSA"},
                          {"Key gen - Common name", "Refusing Client"},
                          {"Key gen - Request filename", request}};
  std::vector<Step> steps = {Create(SignXml("Refusing Client", keyGen)),
                             {"init", Cmd("InitCryptoEngine", {{{"FlagCheckEngine", "0"}}}), "True"}};
  const std::string bytes = EncodeMimeString(std::string(301, 'A'));
  for (const char* code : {"15", "18", "19", "20"}) {
    const std::string name = std::string("import ") + code;
    steps.push_back({name, Cmd("ImportCryptoObject", {{{"DataType", code}}, {{"Flags", "0"}}, {{"Data", bytes}}}),
                     "False"});
    steps.push_back({name + " code", Cmd("GetProperty", {{{"LastErrorCode", ""}}}), "105"});
    steps.push_back({name + " error", Cmd("GetProperty", {{{"LastError", ""}}}), ".*data type .*"});
  }
  // The thread flag (16) is no pointer: it still reaches the engine.
  steps.push_back({"import 16", Cmd("ImportCryptoObject", {{{"DataType", "16"}}, {{"Flags", "0"}}, {{"Data", ""}}}),
                   "True"});
  steps.push_back({"generate", Cmd("GenerateNewKey", nlohmann::json::array()), "True"});
  steps.push_back({"generate error", Cmd("GetProperty", {{{"LastError", ""}}}), ""});
  steps.push_back({"release", Cmd("Release", nlohmann::json::array()), ""});
  const std::string log = RunPage(steps);
  EXPECT_FALSE(RequestPem(request).empty()) << log;
  EXPECT_EQ(StopHost(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
}

INSTANTIATE_TEST_SUITE_P(Keys, SignCoreKeyGen, ::testing::ValuesIn(kKeyKinds),
                         [](const ::testing::TestParamInfo<TKeyKind>& Info) { return std::string(Info.param.Name); });

// A key generated into a folder ("DISK:" location) is written there under the password the
// user gives (asked twice); signing reads it back and asks for the password again: a wrong
// one is refused with a text the page shows, the right one signs.
// RC4 of Data under Key.
std::string Rc4(const std::string& Key, const std::string& Data) {
  unsigned char state[256];
  for (int i = 0; i < 256; ++i) state[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + state[i] + static_cast<unsigned char>(Key[static_cast<size_t>(i) % Key.size()])) & 255;
    std::swap(state[i], state[j]);
  }
  std::string out(Data.size(), '\0');
  for (size_t n = 0, i = 0, j = 0; n < Data.size(); ++n) {
    i = (i + 1) & 255;
    j = (j + state[i]) & 255;
    std::swap(state[i], state[j]);
    out[n] = static_cast<char>(static_cast<unsigned char>(Data[n]) ^ state[(state[i] + state[j]) & 255]);
  }
  return out;
}

// The clear private-key blob of a key kept in a folder: the ".mk" file holds the export
// key (length, key, check) under RC4 with the MD5 of the password, the ".key" file the
// blob's body under RC4 with the export key; both after an 8-byte blob header.
std::string OpenDiskKey(const std::string& KeyFile, const std::string& MasterFile, const std::string& Password) {
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5Size = 0;
  if (!EVP_Digest(Password.data(), Password.size(), md5, &md5Size, EVP_md5(), nullptr)) return "";
  const std::string master = ReadFile(MasterFile), key = ReadFile(KeyFile);
  if (master.size() < 12 || key.size() < 8) return "";
  const std::string wrapped = Rc4(std::string(reinterpret_cast<char*>(md5), md5Size), master.substr(8));
  const size_t size = static_cast<unsigned char>(wrapped[0]);
  if (wrapped.size() < 4 + size) return "";
  return key.substr(0, 8) + Rc4(wrapped.substr(4, size), key.substr(8));
}

class SignCoreDiskKeys : public SignCoreBrowser {
 protected:
  void TearDown() override {
    SignCoreBrowser::TearDown();
    // The program has ended and written its record: which questions it asked, and which
    // nobody expected, tells why a step failed.
    if (HasFailure()) std::cout << "dialog record:\n" << ReadFile(Outside / "dialog-record.txt") << std::flush;
  }
  std::string DialogAnswers() const override {
    std::string answers;
    for (const char* entry : {kDiskPassword, kDiskPassword, kWrongPassword, kDiskPassword})
      answers += std::string("InputQuery\t\t1\t") + entry + "\n";
    return answers;
  }
  static constexpr const char* kDiskPassword = "Диск-пароль 3801";
  static constexpr const char* kWrongPassword = "чужой пароль";
};

TEST_F(SignCoreDiskKeys, KeyWrittenUnderAPasswordSignsOnlyWithThatPassword) {
  const std::string keys = Outside / "keys";
  const std::string request = Outside / "disk.req";
  const TParams common = {{"Abonents cerificates dir", Outside / "ab"},
                          {"CA certificates dir", Outside / "cadir"},
                          {"Hash Algorithm", "SHA1"},
                          {"User UID Location", "2.5.4.3"},
                          {"Container Name Location", "DISK:" + keys}};
  TParams keyGen = common;
  keyGen.insert(keyGen.end(), {{"Key gen - Key Length", "2048"},
                               {"Key gen - Common name", "Disk Owner"},
                               {"Key gen - Company", "Korvel"},
                               {"Key gen - e-mail", "owner@bank.test"},
                               {"Key gen - Request Type", "RSA_SHA1RSA"},
                               {"Key gen - Request filename", request}});
  const auto containersBefore = ContainerFiles();
  std::string log = RunPage({Create(SignXml("Disk Owner", keyGen)),
                             {"init", Cmd("InitCryptoEngine", {{{"FlagCheckEngine", "0"}}}), "True"},
                             {"generate", Cmd("GenerateNewKey", nlohmann::json::array()), "True"},
                             {"generate error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
                             {"release", Cmd("Release", nlohmann::json::array()), ""}});
  // The folder holds the key and the password-wrapped export key, named by the key's
  // 40-character identifier; no container of the library keeps a copy.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(keys)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u) << log;
  EXPECT_EQ(files[0].size(), 44u);
  EXPECT_EQ(files[0].substr(40), ".key");
  EXPECT_EQ(files[1], files[0].substr(0, 40) + ".mk");
  EXPECT_EQ(ContainerFiles(), containersBefore);
  const std::string pem = RequestPem(request);
  ASSERT_FALSE(pem.empty()) << log;
  std::string out;
  ASSERT_EQ(Openssl("req -verify -noout -text -in '" + pem + "'", &out), 0);
  EXPECT_NE(out.find("Subject: CN = Disk Owner"), std::string::npos) << out;
  const std::string issued = Issue(pem, "", "0x3803", "disk.der");
  ASSERT_FALSE(issued.empty());

  // The opened key stays for the next signature only while its time-outs run: the key-cache
  // thread drops it 5 seconds after its last use by default, and a busy machine can take
  // that long between two steps of the page; the next signature then asks a fifth time, and
  // nobody answers. Time-outs longer than any run keep the key for the whole page.
  TParams signer = common;
  signer.insert(signer.end(), {{"User certificate file", issued},
                               {"Verify certificate on sign", "No"},
                               {"Key request time out", "3600"},
                               {"Last operation key time out", "3600"}});
  const std::string data = "Платёжное поручение с ключом на диске";
  log = RunPage({Create(SignXml("Disk Owner", signer)),
                 {"no question", Cmd("SetProperty", {{{"AskQuestionOnSign", "0"}}}), ""},
                 {"sign wrong", Cmd("Sign", {{{"Data", EncodeMimeString(data)}}}), "False"},
                 {"wrong error", Cmd("GetProperty", {{{"LastError", ""}}}), ".+"},
                 {"sign", Cmd("Sign", {{{"Data", EncodeMimeString(data)}}}), "True"},
                 {"sign error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
                 {"signature", Cmd("GetProperty", {{{"MimeSignData", ""}}}), ".+"},
                 // The opened key is kept for the next signature: no new question.
                 {"sign again", Cmd("Sign", {{{"Data", EncodeMimeString(data)}}}), "True"},
                 {"release", Cmd("Release", nlohmann::json::array()), ""}});
  const std::string error = Result(log, "wrong error");
  EXPECT_EQ(error.rfind("Ошибка (код: 99) при вызове функции Sign", 0), 0u) << error;
  EXPECT_TRUE(VerifiesAgainstCa(Bytes(log, "signature"), data, ""));
  // The key files are as they were, and still no container holds the key.
  std::vector<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(keys)) after.push_back(e.path().filename());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, files);
  EXPECT_EQ(ContainerFiles(), containersBefore);

  EXPECT_EQ(StopHost(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
  // Four password questions: the new password and its confirmation, then one for each
  // signature that opened the key (the wrong one and the right one).
  // (A prompt names the folder on a line of its own.)
  const std::string record = DialogsBesideTheRootQuestion();
  std::vector<std::string> asked;
  for (size_t at = record.find("InputQuery\t"); at != std::string::npos;) {
    const size_t next = record.find("InputQuery\t", at + 1);
    asked.push_back(record.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(asked.size(), 4u) << record;
  EXPECT_EQ(record.rfind("InputQuery\t", 0), 0u) << record;
  EXPECT_EQ(record.find("FAILURE"), std::string::npos) << record;
  const char* const prompts[] = {"Задайте пароль для новых ключей Disk Owner",
                                 "Подтвердите ввод пароля для новых ключей Disk Owner",
                                 "Введите пароль для ключей Disk Owner", "Введите пароль для ключей Disk Owner"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(asked[i].find(prompts[i]), std::string::npos) << asked[i];
    EXPECT_NE(asked[i].find(keys), std::string::npos) << asked[i];
  }
  // The key the program wrote, opened here with the password: an RSA private key whose
  // secret part, like the passwords, is in no log and no reply.
  const std::string blob = OpenDiskKey(keys + "/" + files[0], keys + "/" + files[1], kDiskPassword);
  ASSERT_GT(blob.size(), 20u);
  EXPECT_EQ(blob.substr(8, 4), "RSA2");
  // It is the key of the certificate issued for the request.
  std::string keyModulus, certModulus;
  Openssl("rsa -inform MSBLOB -in '" + Outside.Write("disk.blob", blob) + "' -noout -modulus", &keyModulus);
  Openssl("x509 -inform DER -in '" + issued + "' -noout -modulus", &certModulus);
  EXPECT_EQ(keyModulus, certModulus);
  EXPECT_EQ(keyModulus.rfind("Modulus=", 0), 0u) << keyModulus;
  ExpectKeyNowhere({kDiskPassword, kWrongPassword}, {blob});
}

TEST_F(SignCoreBrowser, PublicKeyTransferGoesOutAndComesInAgain) {
  // The receiving side keeps its correspondents in a folder of its own, empty at first.
  std::filesystem::create_directories(Outside / "ab2");
  std::string receiver = SignConfig();
  receiver.replace(receiver.find(Outside / "ab"), (Outside / "ab").size(), Outside / "ab2");
  const std::string data = "Ключ для переписки";
  const std::vector<Step> steps = {
      Create(),
      {"exclude", Cmd("ExcludeSelfPublicKeyTransfer", nlohmann::json::array()), "True"},
      {"transfer", Cmd("GetProperty", {{{"PublicKeyTransfer", ""}}}), ".+"},
      {"mime transfer", Cmd("GetProperty", {{{"MimePublicKeyTransfer", ""}}}), ".+"},
      {"release", Cmd("Release", nlohmann::json::array()), ""},
      {"receiver",
       {{"ID", ""}, {"Plugin", "ZIZazovaVurevaRazazari"}, {"Method", "SetProperty"},
        {"Params", {{{"XMLCryptoParamsData", receiver}}}}},
       "",
       true},
      {"include", Cmd("IncludePublicKeyTransfer", {{{"Transfer", "${transfer}"}}}), "True"},
      {"include error", Cmd("GetProperty", {{{"LastError", ""}}}), ""},
      // The correspondent's certificate now serves encryption to it.
      {"encrypt", Cmd("EncryptData", {{{"Data", EncodeMimeString(data)}}, {{"UIDs", "Signer"}}}), "True"},
      {"encrypted", Cmd("GetProperty", {{{"MimeCurrentData", ""}}}), ".+"},
      {"receiver release", Cmd("Release", nlohmann::json::array()), ""},
  };
  const std::string log = RunPage(steps);
  EXPECT_EQ(Bytes(log, "mime transfer"), Result(log, "transfer"));
  // The transfer carried the signer's certificate into the receiver's folder.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(Outside / "ab2")) {
    ++files;
    EXPECT_EQ(Thumbprint(e.path()), Thumbprint(Own)) << e.path();  // kept as PEM text
  }
  EXPECT_EQ(files, 1u);
  const std::string in = Outside.Write("encrypted.p7m", Bytes(log, "encrypted"));
  EXPECT_EQ(Openssl("cms -decrypt -binary -inform DER -in '" + in + "' -recip '" + (Outside / "own.pem") +
                    "' -inkey '" + (Outside / "key.pem") + "' -out '" + (Outside / "decrypted.bin") + "'"),
            0);
  EXPECT_EQ(ReadFile(Outside / "decrypted.bin"), data);

  EXPECT_EQ(StopHost(), 0) << ReadText(Home.Root() + "/korvelhost.txt");
  EXPECT_EQ(DialogsBesideTheRootQuestion(), "");
  ExpectKeyNowhere();
}

// The page script of the README as a page uses it: the signer's configuration signs and
// openssl verifies the signature; a configuration whose certificate file is missing makes
// sign throw with the object's error text.
TEST_F(SignCoreBrowser, ThePageScriptOfTheReadmeSigns) {
  const std::string data = "Payment order 3801: 1000.00 RUB";
  std::string broken = SignConfig();
  broken.replace(broken.find(Own), Own.size(), Outside / "missing.der");
  const std::string page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Korvel page script</title>
<script src="/korvel-page.js"></script></head><body>
<pre id="log"></pre><pre id="verdict">RUNNING</pre>
<script>
const log = (t) => { document.getElementById('log').textContent += t + '\n'; };
(async () => {
  try {
    const signer = new KorvelSigner()" + nlohmann::json(Base()).dump() + R"();
    await signer.open()" + nlohmann::json(SignConfig()).dump() + R"();
    await signer.call('SetProperty', [{AskQuestionOnSign: '0'}]);
    const signature = await signer.sign(btoa()" + nlohmann::json(data).dump() + R"());
    await signer.release();
    log('SIGNATURE ' + signature);
    const other = new KorvelSigner()" + nlohmann::json(Base()).dump() + R"();
    await other.open()" + nlohmann::json(broken).dump() + R"();
    await other.call('SetProperty', [{AskQuestionOnSign: '0'}]);
    try {
      log('UNEXPECTED ' + await other.sign(btoa('x')));
    } catch (e) {
      log('REFUSED ' + e.message);
    }
    await other.release();
    document.getElementById('verdict').textContent = 'PASS';
  } catch (e) {
    document.getElementById('verdict').textContent = 'FAIL ' + e;
  }
})();
</script></body></html>)";
  const std::string dom = RunSite(ScriptSite(page));
  const std::string log = Between(dom, "<pre id=\"log\">", "</pre>");
  ASSERT_EQ(Between(dom, "<pre id=\"verdict\">", "</pre>"), "PASS") << dom;
  EXPECT_TRUE(VerifiesAgainstCa(DecodeMimeString(Between(log, "SIGNATURE ", "\n")), data, "")) << log;
  const std::string refused = Between(log, "REFUSED ", "\n");
  EXPECT_EQ(refused.rfind("Ошибка (код: ", 0), 0u) << log;
  EXPECT_EQ(log.find("UNEXPECTED"), std::string::npos) << log;

  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(DialogsBesideTheRootQuestion(), "");
  ExpectKeyNowhere();
}

// The README shows the page script the suite loads, byte for byte.
TEST(PageScript, TheReadmeShowsThePageScriptTheSuiteLoads) {
  const std::string readme = ReadFile(std::string(KORVEL_SOURCE_DIR) + "/README.md");
  const size_t section = readme.find("\n## Driving it from a page\n");
  ASSERT_NE(section, std::string::npos);
  const std::string open = "\n```js\n";
  const size_t from = readme.find(open, section);
  ASSERT_NE(from, std::string::npos);
  const size_t to = readme.find("\n```\n", from + open.size());
  ASSERT_NE(to, std::string::npos);
  // The block ends before the next section starts.
  const size_t next = readme.find("\n## ", section + 1);
  EXPECT_TRUE(next == std::string::npos || to < next);
  const std::string script = ReadFile(PageScriptPath());
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(readme.substr(from + open.size(), to + 1 - from - open.size()), script);
}

}  // namespace
}  // namespace korvel::test

// The README's three sign configurations, taken from README.md as the test runs and handed
// to korvelhost (the scripted dialog back end answering the user's passwords and PIN) as a
// bank's page hands them over: a key in a folder, a GOST key in a container of the
// CryptoAPI library and a key on a Rutoken ECP. Their files are laid out in the key folder
// under the program's temporary data home as the README says; each signs, and openssl
// verifies the signature. And the README's road from the first key to the first signature,
// its blocks run as they stand in pages of a bank served from a public address.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/PublicBankPage.h"
#include "host/U_CertChooser.h"
#include "e2e/SignCoreBrowser.h"
#include "e2e/TokenPageUtil.h"
#include "common/Qn_MimeCode.h"
#include "platform/LibNames.h"
#include "crypto/RCPExecutor.h"
#include "support/Shell.h"
#include "support/TokenTestUtil.h"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOrigin = "http://bank.test";
constexpr const char* kPassword = "Пароль Ивана 0412";
constexpr const char* kPin = "20473815";
constexpr const char* kTokenSerial = "00412773";

// The ```Lang blocks of the README's section Heading (its heading line), in their order; the
// section ends at the next heading.
std::vector<std::string> ReadmeBlocks(const std::string& Heading, const std::string& Lang) {
  const std::string readme = ReadFile(std::string(KORVEL_SOURCE_DIR) + "/README.md");
  std::vector<std::string> blocks;
  const size_t section = readme.find("\n" + Heading + "\n");
  if (section == std::string::npos) return blocks;
  const size_t sectionEnd = readme.find("\n#", section + 1);
  const std::string open = "```" + Lang + "\n";
  for (size_t at = readme.find(open, section); at < sectionEnd; at = readme.find(open, at)) {
    const size_t end = readme.find("\n```\n", at);
    if (end == std::string::npos) break;
    blocks.push_back(readme.substr(at + open.size(), end - at - open.size()));
    at = end;
  }
  return blocks;
}

// The ```xml blocks of the README's section "Sign configurations", in their order.
std::vector<std::string> ReadmeXmlBlocks() { return ReadmeBlocks("## Sign configurations", "xml"); }

// The README's block Index; the test fails when the section does not hold three.
std::string ReadmeSignConfig(size_t Index) {
  const std::vector<std::string> blocks = ReadmeXmlBlocks();
  EXPECT_EQ(blocks.size(), 3u);
  return Index < blocks.size() ? blocks[Index] : std::string();
}

// The key-generation configuration of the README's road, as it stands.
std::string ReadmeKeyGenConfig() {
  const std::vector<std::string> blocks = ReadmeBlocks("## From the first key to the first signature", "xml");
  EXPECT_EQ(blocks.size(), 1u);
  return blocks.empty() ? std::string() : blocks[0];
}

// The digest algorithms a CMS signature names (the message's list, then each signer's), as
// openssl prints them: their OIDs.
std::vector<std::string> SignatureDigests(const std::string& SignatureFile, const std::string& Engine) {
  std::string printed;
  EXPECT_EQ(Openssl("cms " + Engine + "-cmsout -print -inform DER -in '" + SignatureFile + "'", &printed), 0);
  std::vector<std::string> oids;
  std::istringstream lines(printed);
  bool digestNext = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("digestAlgorithm") != std::string::npos) digestNext = true;
    else if (digestNext && line.find("algorithm: ") != std::string::npos) {
      oids.push_back(Between(line, "(", ")"));
      digestNext = false;
    }
  }
  return oids;
}

// The kinds of dialog in a dialog record with their counts ("InputQuery:3"), and each
// dialog nobody expected.
std::string Questions(const std::string& Record) {
  std::string kinds;
  for (const char* kind :
       {"InputQuery", "MessageDlg", "ThemedMsgBox", "ErrorBox", "SelectDirectory", "Other", "FAILURE"})
    if (const size_t n = Count("\n" + Record, std::string("\n") + kind + "\t"))
      kinds += (kinds.empty() ? "" : " ") + std::string(kind) + ":" + std::to_string(n);
  return kinds;
}

void ReplaceOnce(std::string& Text, const std::string& What, const std::string& With) {
  const size_t at = Text.find(What);
  ASSERT_NE(at, std::string::npos) << What << " in " << Text;
  Text.replace(at, What.size(), With);
}

// The program with a test CA and the README's folders of the bank's certificates in the key
// folder; every reply is awaited a bounded time.
class ReadmeSignConfigs : public SignCoreBrowser {
 protected:
  void SetUp() override {
    ReplySeconds = 20;
    SignCoreBrowser::SetUp();
    if (HasFatalFailure()) return;
    Keys = Home.DataHome() + "/ZIVAD/Korvel/TempKeys";
    fs::create_directories(Keys + "/bank/ca");
    fs::create_directories(Keys + "/bank/abonents");
    fs::copy_file(Outside / "cadir/ca.cer", Keys + "/bank/ca/ca.cer");
  }

  // The page's object with the configuration generates a key (asking no certificate of the
  // engine yet) with the key generation parameters given on top; the request as a PEM file.
  std::string GenerateKey(const std::string& Xml, const TParams& KeyGen) {
    const std::string gen = Make(kOrigin, Xml);
    EXPECT_EQ(Post(kOrigin, On(gen, "InitCryptoEngine", {{{"FlagCheckEngine", "0"}}})).second, "True")
        << Post(kOrigin, On(gen, "GetProperty", {{{"LastError", ""}}})).second;
    for (const auto& [name, value] : KeyGen)
      EXPECT_EQ(Post(kOrigin, On(gen, "SetCryptoParamValue", {{{"Name", name}}, {{"Value", value}}})).second, "True")
          << name;
    EXPECT_EQ(Post(kOrigin, On(gen, "GenerateNewKey", nlohmann::json::array())).second, "True")
        << Post(kOrigin, On(gen, "GetProperty", {{{"LastError", ""}}})).second;
    Post(kOrigin, On(gen, "Release", nlohmann::json::array()));
    return RequestPem(Keys + "/ivan/ivan.req");
  }

  // A new object with the configuration signs Data; the signature's bytes.
  std::string SignWith(const std::string& Xml, const std::string& Data) {
    const std::string id = Make(kOrigin, Xml);
    EXPECT_EQ(Post(kOrigin, On(id, "GetProperty", {{{"CryptoConfigsCount", ""}}})).second, "1");
    Post(kOrigin, On(id, "SetProperty", {{{"AskQuestionOnSign", "0"}}}));
    EXPECT_EQ(Post(kOrigin, On(id, "Sign", {{{"Data", EncodeMimeString(Data)}}})).second, "True")
        << Post(kOrigin, On(id, "GetProperty", {{{"LastError", ""}}})).second << "\n"
        << Home.LogText();
    const std::string signature = DecodeMimeString(Post(kOrigin, On(id, "GetProperty", {{{"MimeSignData", ""}}})).second);
    EXPECT_EQ(Post(kOrigin, On(id, "Release", nlohmann::json::array())).first, 200);
    return signature;
  }

  std::string Keys;  // the key folder, where a page's relative names are taken
};

// A configuration of signcore's CryptoAPI engine whose key a page generates first: the
// README's key-generation configuration of the road, or the key generation parameters given
// on top of the configuration's own text; where the certificate the test CA issues goes,
// the digest its signatures are made with and the questions the user answers (passwords of
// a key in a folder).
struct TReadmeKey {
  const char* Name;
  size_t Block;  // of the README's section
  bool RoadKeyGen;  // the key is made as the road makes it
  TParams KeyGen;
  const char* Openssl;  // options openssl needs for the algorithm
  const char* Certificate;  // the README's "User certificate file"
  const char* Digest;  // OID
  int Passwords;  // the new key's password and its confirmation, the signature's password
  bool DefaultProvider = false;  // the configuration without its "Crypto Provider"
};

void PrintTo(const TReadmeKey& Key, std::ostream* Out) { *Out << Key.Name; }

const TReadmeKey kReadmeKeys[] = {
    {"KeyInAFolder", 0, true, {}, "", "ivan/keys/ivan.cer", "2.16.840.1.101.3.4.2.1", 3},
    // As the README says, the default RSA provider (type 1) signs with the same key files
    // and the same digest.
    {"KeyInAFolderByTheDefaultProvider", 0, true, {}, "", "ivan/keys/ivan.cer", "2.16.840.1.101.3.4.2.1", 3, true},
    {"GostKeyInAContainerNamedByTheCommonName", 1, false, {{"Key gen - Key Length", "512"}}, "-engine gost ",
     "ivan/ivan-gost.cer", "1.2.643.7.1.1.2.2", 0},
};

class ReadmeCryptoApiKey : public ReadmeSignConfigs, public ::testing::WithParamInterface<TReadmeKey> {
 protected:
  std::string DialogAnswers() const override {
    std::string answers;
    for (int i = 0; i < GetParam().Passwords; ++i) answers += std::string("InputQuery\t\t1\t") + kPassword + "\n";
    return answers;
  }
};

TEST_P(ReadmeCryptoApiKey, SignsWithTheKeyGeneratedAndCertifiedAsTheReadmeSays) {
  const TReadmeKey& key = GetParam();
  std::string config = ReadmeSignConfig(key.Block);
  if (key.DefaultProvider)
    ReplaceOnce(config,
                "\n  <Param Name=\"Crypto Provider\" Value=\"Microsoft Enhanced RSA and AES Cryptographic Provider\"/>",
                "");
  ASSERT_NE(config.find(key.Certificate), std::string::npos) << config;
  fs::create_directories(fs::path(Keys + "/" + key.Certificate).parent_path());
  TParams keyGen = key.KeyGen;
  if (!key.RoadKeyGen)
    keyGen.insert(keyGen.end(), {{"Key gen - Common name", "Ivan Petrov"}, {"Key gen - Request filename", "ivan/ivan.req"}});
  const std::string pem = GenerateKey(key.RoadKeyGen ? ReadmeKeyGenConfig() : config, keyGen);
  ASSERT_FALSE(pem.empty()) << Home.LogText();
  const std::string issued = Issue(pem, key.Openssl, "0x0412", "ivan.der");
  ASSERT_FALSE(issued.empty());
  fs::copy_file(issued, Keys + "/" + key.Certificate);

  // The README's configuration as it stands (or without its provider).
  const std::string data = "Платёжное поручение №412";
  const std::string signature = SignWith(config, data);
  EXPECT_TRUE(VerifiesAgainstCa(signature, data, key.Openssl));
  EXPECT_EQ(SignatureDigests(Outside.Write("readme.p7s", signature), key.Openssl),
            (std::vector<std::string>{key.Digest, key.Digest}));
  EXPECT_EQ(StopHost(), 0);
  const std::string record = DialogsBesideTheRootQuestion();
  EXPECT_EQ(Questions(record), key.Passwords ? "InputQuery:" + std::to_string(key.Passwords) : "") << record;
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeCryptoApiKey, ::testing::ValuesIn(kReadmeKeys),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A key kept in a folder is not deleted from a page: ImportCryptoObject(17) answers False at
// once, asking nothing (no password, no question), and says why; the key's files stay and the
// same object goes on signing with them.
class ReadmeFolderKey : public ReadmeSignConfigs {
 protected:
  std::string DialogAnswers() const override {
    std::string answers;
    for (int i = 0; i < 6; ++i) answers += std::string("InputQuery\t\t1\t") + kPassword + "\n";
    return answers;
  }
  // The files of the key folder with their contents.
  std::vector<std::pair<std::string, std::string>> KeyFiles() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::directory_iterator(Keys + "/ivan/keys")) files.emplace_back(e.path(), ReadFile(e.path()));
    std::sort(files.begin(), files.end());
    return files;
  }
  std::string SignIn(const std::string& ID, const std::string& Data) {
    EXPECT_EQ(Post(kOrigin, On(ID, "Sign", {{{"Data", EncodeMimeString(Data)}}})).second, "True")
        << Post(kOrigin, On(ID, "GetProperty", {{{"LastError", ""}}})).second;
    return DecodeMimeString(Post(kOrigin, On(ID, "GetProperty", {{{"MimeSignData", ""}}})).second);
  }
};

TEST_F(ReadmeFolderKey, IsNotDeletedFromAPageAndTheSameObjectStillSigns) {
  const std::string config = ReadmeSignConfig(0);
  fs::create_directories(Keys + "/ivan/keys");
  const std::string pem = GenerateKey(ReadmeKeyGenConfig(), {});
  ASSERT_FALSE(pem.empty()) << Home.LogText();
  const std::string issued = Issue(pem, "", "0x0415", "ivan.der");
  ASSERT_FALSE(issued.empty());
  fs::copy_file(issued, Keys + "/ivan/keys/ivan.cer");
  const auto files = KeyFiles();
  size_t keyFiles = 0;
  for (const auto& [name, bytes] : files)
    keyFiles += fs::path(name).extension() == ".key" || fs::path(name).extension() == ".mk";
  EXPECT_EQ(keyFiles, 2u);

  const std::string id = Make(kOrigin, config);
  Post(kOrigin, On(id, "SetProperty", {{{"AskQuestionOnSign", "0"}}}));
  const std::string first = "Платёжное поручение №415";
  EXPECT_TRUE(VerifiesAgainstCa(SignIn(id, first), first, ""));

  EXPECT_EQ(Post(kOrigin, On(id, "ImportCryptoObject", {{{"DataType", "17"}}, {{"Flags", "0"}}, {{"Data", ""}}})).second,
            "False");
  // The reason, in the program's language, names the key's folder under the home as "~/..."
  // and the two files the user deletes by hand.
  std::string keyFile, passwordKeyFile;
  for (const auto& [name, bytes] : files) {
    if (fs::path(name).extension() == ".key") keyFile = fs::path(name).filename();
    if (fs::path(name).extension() == ".mk") passwordKeyFile = fs::path(name).filename();
  }
  const std::string folder = "~" + Keys.substr(Home.Root().size()) + "/ivan/keys";
  ASSERT_EQ(Keys.rfind(Home.Root() + "/", 0), 0u);
  EXPECT_EQ(Post(kOrigin, On(id, "GetProperty", {{{"LastError", ""}}})).second,
            "Ключ, хранящийся в папке, со страницы не удаляется: его файлы остаются на месте. Чтобы удалить ключ, "
            "удалите вручную файлы «" + keyFile + "» и «" + passwordKeyFile + "» (если он есть) в папке «" + folder +
                "».");
  EXPECT_EQ(keyFile.size(), 44u);
  EXPECT_EQ(KeyFiles(), files);

  const std::string second = "Платёжное поручение №416";
  EXPECT_TRUE(VerifiesAgainstCa(SignIn(id, second), second, ""));
  Post(kOrigin, On(id, "Release", nlohmann::json::array()));
  EXPECT_EQ(StopHost(), 0);
  // Only the key's passwords were asked: the new key's two, and the key's once, for the
  // first signature (the engine keeps the opened key for the second).
  const std::string record = DialogsBesideTheRootQuestion();
  EXPECT_EQ(Questions(record), "InputQuery:3") << record;
  EXPECT_EQ(Count(record, "Введите пароль для ключей Ivan Petrov"), 1u) << record;
  EXPECT_EQ(Home.LogText().find("Key deletion"), std::string::npos);
}

// A bank's page that keeps the digest of the README's key in a folder in a stored key set,
// as a newcomer writes it: the configuration without its "Hash Algorithm" (the engine's
// default, a GOST digest, does not sign with an RSA key) names the key set, and the page
// sets sha256 and stores it before the engine starts. That store answers False and writes
// nothing; the value is kept, reaches the engine at its start and signs, and the next
// store writes it. Its twin clears the set before the start: the set goes only with the
// store after the start, and an engine without it does not sign.
class ReadmeKeySet : public ReadmeSignConfigs {
 protected:
  std::string DialogAnswers() const override {
    std::string answers;
    for (int i = 0; i < 6; ++i) answers += std::string("InputQuery\t\t1\t") + kPassword + "\n";
    return answers;
  }
  std::string Call(const std::string& ID, const std::string& Method, const nlohmann::json& Params) {
    return Post(kOrigin, On(ID, Method, Params)).second;
  }
  std::string LastError(const std::string& ID) { return Call(ID, "GetProperty", {{{"LastError", ""}}}); }
  bool Signs(const std::string& ID, const std::string& Data) {
    if (Call(ID, "Sign", {{{"Data", EncodeMimeString(Data)}}}) != "True") return false;
    return VerifiesAgainstCa(DecodeMimeString(Call(ID, "GetProperty", {{{"MimeSignData", ""}}})), Data, "");
  }
  std::string ReadSets() { return fs::exists(File) ? ReadFile(File) : "<none>"; }
  const std::string File = Home.ConfigHome() + "/ZIVAD/VazedErAru.cfg";
};

TEST_F(ReadmeKeySet, ADigestSetBeforeTheStartIsStoredAfterItAndSigns) {
  std::string config = ReadmeSignConfig(0);
  fs::create_directories(Keys + "/ivan/keys");
  const std::string pem = GenerateKey(ReadmeKeyGenConfig(), {});
  ASSERT_FALSE(pem.empty()) << Home.LogText();
  const std::string issued = Issue(pem, "", "0x0417", "ivan.der");
  ASSERT_FALSE(issued.empty());
  fs::copy_file(issued, Keys + "/ivan/keys/ivan.cer");
  ReplaceOnce(config, "\n  <Param Name=\"Hash Algorithm\" Value=\"sha256\"/>", "");
  ReplaceOnce(config, "<Sign SignNumber=\"1\"", "<Sign SignNumber=\"1\" KeySetID=\"main-keys\"");

  const std::string id = Make(kOrigin, config);
  Call(id, "SetProperty", {{{"AskQuestionOnSign", "0"}}});
  Call(id, "SetExternalCEParamValue", {{{"Name", "Hash Algorithm"}}, {{"Value", "sha256"}}});
  EXPECT_EQ(Call(id, "UpdateExternalConfig", nlohmann::json::array()), "False");
  EXPECT_EQ(LastError(id),
            "UpdateExternalConfig ничего не сохраняет, пока не выбрана конфигурация криптоядра: сначала запустите "
            "криптоядро (InitCryptoEngine). Значения, заданные до этого, не пропадут: при запуске они попадут в "
            "криптоядро и в его набор ключей, а следующий вызов UpdateExternalConfig их сохранит.");
  EXPECT_EQ(Call(id, "GetProperty", {{{"LastErrorCode", ""}}}), "100");
  EXPECT_EQ(ReadSets(), "<none>");
  EXPECT_EQ(Call(id, "InitCryptoEngine", {{{"FlagCheckEngine", "True"}}}), "True") << LastError(id);
  EXPECT_EQ(Call(id, "GetExternalCEParamValue", {{{"Name", "Hash Algorithm"}}}), "sha256");
  EXPECT_EQ(Call(id, "GetCurrentCEParamValue", {{{"Name", "Hash Algorithm"}}}), "sha256");
  EXPECT_EQ(Call(id, "UpdateExternalConfig", nlohmann::json::array()), "True") << LastError(id);
  EXPECT_EQ(LastError(id), "");
  EXPECT_EQ(ReadSets(), "[main-keys@<http://bank.test>]\nHash Algorithm=sha256\n");
  EXPECT_TRUE(Signs(id, "Платёжное поручение №417")) << LastError(id);
  Call(id, "Release", nlohmann::json::array());

  // The twin: the set cleared before the start. The engine still starts with the stored
  // set (a clear changes the working set, not the engine) and signs.
  const std::string twin = Make(kOrigin, config);
  Call(twin, "SetProperty", {{{"AskQuestionOnSign", "0"}}});
  Call(twin, "ClearExternalCEParams", nlohmann::json::array());
  EXPECT_EQ(Call(twin, "UpdateExternalConfig", nlohmann::json::array()), "False");
  EXPECT_EQ(ReadSets(), "[main-keys@<http://bank.test>]\nHash Algorithm=sha256\n");
  EXPECT_EQ(Call(twin, "InitCryptoEngine", {{{"FlagCheckEngine", "True"}}}), "True") << LastError(twin);
  EXPECT_EQ(Call(twin, "GetExternalCEParamValue", {{{"Name", "Hash Algorithm"}}}), "");
  EXPECT_EQ(Call(twin, "UpdateExternalConfig", nlohmann::json::array()), "True") << LastError(twin);
  EXPECT_EQ(ReadSets(), "<none>");
  EXPECT_TRUE(Signs(twin, "Платёжное поручение №418")) << LastError(twin);
  Call(twin, "Release", nlohmann::json::array());

  // Without the set the engine digests with its default and does not sign.
  const std::string plain = Make(kOrigin, config);
  Call(plain, "SetProperty", {{{"AskQuestionOnSign", "0"}}});
  EXPECT_FALSE(Signs(plain, "Платёжное поручение №419"));
  EXPECT_NE(LastError(plain), "");
  Call(plain, "Release", nlohmann::json::array());
  EXPECT_EQ(StopHost(), 0);
}

// A value a page sets before it starts an engine by type reaches that engine as a live
// engine gets it. Such an engine's configuration names no key set: the store answers True
// and writes nothing.
TEST_F(ReadmeKeySet, AValueSetBeforeAnEngineStartedByTypeReachesItAndNothingIsStored) {
  // The page's first call makes its crypto-provider object.
  nlohmann::json version = On("", "GetProperty", {{{"Version", ""}}});
  version["Plugin"] = "ZIZazovaVurevaRazazari";
  std::string id;
  EXPECT_EQ(Post(kOrigin, version, &id).first, 200);
  ASSERT_FALSE(id.empty());
  Call(id, "SetExternalCEParamValue", {{{"Name", "Hash Algorithm"}}, {{"Value", "sha512"}}});
  EXPECT_EQ(Call(id, "InitCryptoEngineByType", {{{"EngineType", "Ms Crypto API 2.0"}}}), "True") << LastError(id);
  EXPECT_EQ(Call(id, "GetCurrentCEParamValue", {{{"Name", "Hash Algorithm"}}}), "sha512");
  EXPECT_EQ(Call(id, "GetExternalCEParamValue", {{{"Name", "Hash Algorithm"}}}), "sha512");
  EXPECT_EQ(Call(id, "UpdateExternalConfig", nlohmann::json::array()), "True") << LastError(id);
  EXPECT_EQ(LastError(id), "");
  EXPECT_EQ(Call(id, "GetProperty", {{{"LastErrorCode", ""}}}), "0");
  EXPECT_EQ(ReadSets(), "<none>");
  Call(id, "Release", nlohmann::json::array());
  EXPECT_EQ(StopHost(), 0);
}

// The README's road reading the request back, with the user choosing the key's folder
// instead of the request's: the open-file dialog starts in the folder chosen (the name the
// page gave proposed), never in korvelhost's working folder; cancelled, the page hears False
// with an empty LastError.
class ReadmeRequestReadBack : public ReadmeSignConfigs {
 protected:
  std::string KeyFolder() const { return Home.DataHome() + "/ZIVAD/Korvel/TempKeys"; }
  std::string DialogAnswers() const override {
    return "SelectDirectory\t\t1\t" + KeyFolder() + "/ivan/keys\nOpenFile\t\t0\n";
  }
};

TEST_F(ReadmeRequestReadBack, TheOpenFileDialogStartsInTheFolderChosen) {
  fs::create_directories(Keys + "/ivan/keys");
  WriteFile(Keys + "/ivan/ivan.req", "request");
  // The page's tools object, made by its first call.
  std::string id;
  nlohmann::json select = On("", "SelectDirectory", {{{"Caption", "Your certificate request"}}, {{"InitialDir", "ivan"}}});
  select["Plugin"] = "VEDadiz";
  EXPECT_EQ(Post(kOrigin, select, &id).second, "True");
  EXPECT_EQ(Post(kOrigin, On(id, "ReadMimeFileData", {{{"FileName", "ivan.req"}}, {{"Filter", ""}}})).second, "False");
  EXPECT_EQ(Post(kOrigin, On(id, "GetProperty", {{{"LastError", ""}}})).second, "");
  Post(kOrigin, On(id, "Release", nlohmann::json::array()));
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(ReadFile(Outside / "dialog-record.txt"),
            "SelectDirectory\tYour certificate request\tYour certificate request\t" + Keys + "/ivan\n" +
                "OpenFile\tOpen file\tOpen file\t" + Keys + "/ivan/keys\tivan.req\n");
}

// The software token module stands in for the maker's library, named as users name
// another file; its token has the key "payments" and a certificate from a CA of its own.
class ReadmeRutoken : public ReadmeSignConfigs {
 protected:
  void SetUp() override {
    fs::create_directories(TokenDir / "tokens");
    TokenEnv = {"KORVEL_TOKENS_HOME=" + (TokenDir / "tokens")};
    Certificate = GostTokenWithCertificate(TokenDir, TokenEnv, kTokenSerial, kPin, "0x0414", "payments");
    ASSERT_FALSE(Certificate.empty());
    ExtraEnv["KORVEL_TOKENS_HOME"] = TokenDir / "tokens";
    ExtraEnv[platform::LibraryOverrideVariable("rtPKCS11ECP.dll")] = ModulePath("rtpkcs11ecp");
    ReadmeSignConfigs::SetUp();
  }
  std::string DialogAnswers() const override { return std::string("InputQuery\t\t1\t") + kPin + "\n"; }

  TTempDir TokenDir;
  std::vector<std::string> TokenEnv;
  std::string Certificate;
};

TEST_F(ReadmeRutoken, SignsWithTheKeyOnTheToken) {
  std::string config = ReadmeSignConfig(2);
  // The only changes to the README's text: the token's serial number and the certificate.
  ReplaceOnce(config, "0A1B2C3D", kTokenSerial);
  ReplaceOnce(config, "MIIC...", EncodeMimeString(Certificate));

  const std::string data = "Платёжное поручение №414";
  EXPECT_TRUE(VerifiesAgainstCa(SignWith(config, data), data, "-engine gost ", TokenDir / "ca.pem"));
  EXPECT_EQ(StopHost(), 0);
  // The PIN asked once; nothing else.
  const std::string record = ReadFile(Outside / "dialog-record.txt");
  EXPECT_EQ(Questions(record), "InputQuery:1") << record;
}

// The Base64 characters of a text, without its line breaks.
std::string Base64Only(const std::string& Text) {
  std::string out;
  for (char c : Text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// The README's road of a bank's page from the first key to the first signature, run as it
// stands in pages of the bank served from a public address: the helper and the first visit's
// block, then the helper and the next visit's block, with the key-generation configuration
// of the road and the key in a folder of "Sign configurations". The page defines only what
// the README leaves to the bank: sending the request, answering the certificates and taking
// the signature. The test CA plays the bank: it issues the user's certificate from the
// request the page sent. The user answers every question Yes and gives the key's password.
class ReadmeRoad : public PublicBankPage {
 protected:
  std::string KeyFolder() const { return Home.DataHome() + "/ZIVAD/Korvel/TempKeys"; }
  std::string DialogAnswers() const override {
    std::string answers;
    for (int i = 0; i < 3; ++i) answers += std::string("InputQuery\t\t1\t") + kPassword + "\n";
    for (int i = 0; i < 6; ++i) answers += "ThemedMsgBox\t\t1\n";
    return answers + "SelectDirectory\t\t1\t" + KeyFolder() + "/ivan\n";
  }

  // A page of the bank: the README's configurations, the bank's own functions, the
  // README's helper and one of its visits.
  std::string Visit(const std::string& Bank, const std::string& Block) {
    const std::vector<std::string> road = ReadmeBlocks("## From the first key to the first signature", "js");
    const std::vector<std::string> xml = ReadmeBlocks("## From the first key to the first signature", "xml");
    EXPECT_EQ(road.size(), 3u);
    EXPECT_EQ(xml.size(), 1u);
    if (road.size() != 3 || xml.size() != 1) return "";
    // The page script's korvelhost is the test's, on a port of its own: the road runs with a
    // KorvelSigner whose default address is that one.
    const std::string script = "const keyGenXml = " + Json(xml[0]) + ";\nconst signXml = " +
                               Json(ReadmeSignConfig(0)) + ";\n" + Bank +
                               "await (async (KorvelSigner) => {\n" + road[0] + "\n" +
                               (Block == "first" ? road[1] : road[2]) +
                               "\n})(class extends KorvelSigner {\n  constructor(base = " + Json(Base()) +
                               ", options = {}) { super(base, options); }\n});\n";
    return RunPublicPage(script, "granted", Block);
  }
};

TEST_F(ReadmeRoad, ABanksPageGoesFromTheFirstKeyToTheFirstVerifiedSignature) {
  // The working folder korvelhost was started in, where no relative name may lead.
  const std::string work = std::filesystem::current_path();
  const auto inWork = [&] { return fs::exists(work + "/ivan") || fs::exists(work + "/bank"); };
  ASSERT_FALSE(inWork());

  const std::string first = Visit("async function sendToBank(request) { log('REQUEST ' + request); }\n", "first");
  EXPECT_EQ(first.find("THROWN"), std::string::npos) << first << Home.LogText();
  // The request the page sent is the one the engine wrote, and it verifies.
  const std::string keys = KeyFolder();
  ASSERT_FALSE(ReadFile(keys + "/ivan/ivan.req").empty());
  const std::string pem = RequestPem(keys + "/ivan/ivan.req");
  ASSERT_NE(first.find("REQUEST "), std::string::npos) << first;
  EXPECT_EQ(Base64Only(first.substr(first.find("REQUEST ") + 8)), Base64Only(ReadFile(keys + "/ivan/ivan.req")));
  std::string out;
  EXPECT_EQ(Openssl("req -verify -noout -in '" + pem + "'", &out), 0);
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  // The subject holds the fields the configuration names and no placeholder; the key has
  // 2048 bits and the request itself is signed with SHA-256, as the README says.
  EXPECT_EQ(Openssl("req -noout -subject -nameopt oneline -in '" + pem + "'", &out), 0);
  EXPECT_EQ(out, "subject=CN = Ivan Petrov, emailAddress = ivan.petrov@example.ru, C = RU, L = Moscow, ST = Moscow, "
                 "O = Romashka LLC\n");
  EXPECT_EQ(Openssl("req -noout -text -in '" + pem + "'", &out), 0);
  EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos) << out;
  EXPECT_NE(out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << out;
  EXPECT_EQ(out.find("sha1"), std::string::npos) << out;
  for (const char* folder : {"bank/ca", "bank/abonents", "ivan/keys"}) EXPECT_TRUE(fs::is_directory(keys + "/" + folder)) << folder;

  // The bank issues the certificate from the request.
  const std::string issued = Issue(pem, "", "0x0420", "ivan.der");
  ASSERT_FALSE(issued.empty());
  std::string userPem;
  ASSERT_EQ(Openssl("x509 -inform DER -in '" + issued + "'", &userPem), 0);
  const std::string bank =
      "async function certificatesFromBank() { return {caCertificate: " +
      Json(EncodeMimeString(ReadFile(Outside / "cadir/ca.cer"))) + ", userCertificate: " + Json(userPem) +
      "}; }\nasync function sendSignedToBank(data, signature) { log('DATA ' + data); log('SIGNATURE ' + signature); }\n";
  const std::string next = Visit(bank, "next");
  EXPECT_EQ(next.find("THROWN"), std::string::npos) << next << Home.LogText();
  const std::string data = Between(next, "DATA ", "\n");
  EXPECT_EQ(data, "Payment order 1: 1000.00 RUB");
  const std::string signature = DecodeMimeString(Between(next, "SIGNATURE ", "\n"));
  EXPECT_TRUE(VerifiesAgainstCa(signature, data, "")) << next;
  // Made with SHA-256.
  EXPECT_EQ(SignatureDigests(Outside.Write("road.p7s", signature), ""),
            (std::vector<std::string>{"2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.1"}));
  // The certificate lies where the configuration names it; the CA went into the CA folder.
  EXPECT_EQ(ReadFile(keys + "/ivan/keys/ivan.cer"), userPem);
  std::vector<std::string> caFiles;
  for (const auto& e : fs::directory_iterator(keys + "/bank/ca")) caFiles.push_back(e.path().extension());
  EXPECT_EQ(caFiles, std::vector<std::string>{".cer"});
  EXPECT_FALSE(inWork());

  EXPECT_EQ(StopHost(), 0);
  // What the user saw, in order: the questions name the full paths in the key folder; the
  // bank's CA is offered for the system's root store while it is installed, after the
  // certificate was saved and before the signature is confirmed.
  const std::string raw = ReadFile(Outside / "dialog-record.txt");
  const size_t root = raw.find("MessageDlg\t" + std::string(kRootPromptCaption) + "\t");
  EXPECT_GT(root, raw.find("/ivan/keys/ivan.cer\"")) << raw;
  EXPECT_LT(root, raw.find("Подпись данных, продолжить?")) << raw;
  const std::string question = "ThemedMsgBox\tПредупреждение\tДля выполнения операции необходимо ";
  const std::string password = "InputQuery\tПароль\tPIN-код для токена: ";
  EXPECT_EQ(DialogsBesideTheRootQuestion(),
            question + "создать каталог \"" + keys + "/bank/ca\", продолжить?\n" +
            question + "создать каталог \"" + keys + "/bank/abonents\", продолжить?\n" +
            question + "создать каталог \"" + keys + "/ivan/keys\", продолжить?\n" +
            password + "Задайте пароль для новых ключей Ivan Petrov (оставьте пустым, если пароль не нужен)\r\n" +
            keys + "/ivan/keys/\n" +
            password + "Подтвердите ввод пароля для новых ключей Ivan Petrov\r\n" + keys + "/ivan/keys/\n" +
            "SelectDirectory\tYour certificate request\tYour certificate request\t" + keys + "/ivan\n" +
            question + "считать содержимое файла \"" + keys + "/ivan/ivan.req\", продолжить?\n" +
            question + "сохранить данные на диск в файл \"" + keys + "/ivan/keys/ivan.cer\", продолжить?\n" +
            "ThemedMsgBox\tВнимание!\tПодпись данных, продолжить?\n" +
            password + "Введите пароль для ключей Ivan Petrov\r\n" + keys + "/ivan/keys\n");
  ExpectKeyNowhere({kPassword});
}

// What the road's InitCryptoEngine(False) is for: without it the engine's start with the
// check asks for the certificate the configuration names, which a first key does not have
// yet, and GenerateNewKey fails before any question; nothing is written.
TEST_F(ReadmeSignConfigs, WithoutTheUncheckedStartAFirstKeyIsNotGenerated) {
  const std::vector<std::string> xml = ReadmeBlocks("## From the first key to the first signature", "xml");
  ASSERT_EQ(xml.size(), 1u);
  fs::create_directories(Keys + "/ivan/keys");
  const std::string id = Make(kOrigin, xml[0]);
  EXPECT_EQ(Post(kOrigin, On(id, "GenerateNewKey", nlohmann::json::array())).second, "False");
  EXPECT_EQ(Post(kOrigin, On(id, "GetProperty", {{{"LastErrorCode", ""}}})).second, "15");
  EXPECT_EQ(Post(kOrigin, On(id, "GetProperty", {{{"LastError", ""}}})).second,
            "Ошибка (код: 15) при вызове функции InitCryptoEngine.CurrentUID (Ошибка чтения файла сертификата "
            "(запроса на сертификат) или CRL.)");
  EXPECT_FALSE(fs::exists(Keys + "/ivan/ivan.req"));
  EXPECT_TRUE(fs::is_empty(Keys + "/ivan/keys"));
  Post(kOrigin, On(id, "Release", nlohmann::json::array()));
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(Questions(DialogsBesideTheRootQuestion()), "");
}

// Why the road's key is made by the default RSA provider: with the signing configuration's
// RSA provider with AES, a new key of 2048 bits is refused before any question, and nothing
// is written.
TEST_F(ReadmeSignConfigs, TheProviderWithAesMakesNoKeyOf2048Bits) {
  const std::string signing = ReadmeSignConfig(0);
  const std::string provider = Between(signing, "<Param Name=\"Crypto Provider\"", "/>");
  ASSERT_NE(provider.find("Microsoft Enhanced RSA and AES Cryptographic Provider"), std::string::npos) << signing;
  std::string config = ReadmeKeyGenConfig();
  ReplaceOnce(config, "<Params>", "<Params>\n  <Param Name=\"Crypto Provider\"" + provider + "/>");
  fs::create_directories(Keys + "/ivan/keys");
  const std::string id = Make(kOrigin, config);
  EXPECT_EQ(Post(kOrigin, On(id, "InitCryptoEngine", {{{"FlagCheckEngine", "0"}}})).second, "True");
  EXPECT_EQ(Post(kOrigin, On(id, "GenerateNewKey", nlohmann::json::array())).second, "False");
  EXPECT_EQ(Post(kOrigin, On(id, "GetProperty", {{{"LastErrorCode", ""}}})).second, "13");
  EXPECT_NE(Post(kOrigin, On(id, "GetProperty", {{{"LastError", ""}}})).second.find(
                "Параметр Key Length может принимать значения 1024 или 512"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Keys + "/ivan/ivan.req"));
  EXPECT_TRUE(fs::is_empty(Keys + "/ivan/keys"));
  Post(kOrigin, On(id, "Release", nlohmann::json::array()));
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(ReadFile(Outside / "dialog-record.txt"), "");
}

}  // namespace
}  // namespace korvel::test

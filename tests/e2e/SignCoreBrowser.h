#pragma once
// The bank's page signing through signcore: headless Chromium loads a page of the trusted
// domain that drives korvelhost (the same program with the scripted dialog back end) over
// HTTPS. Every command is a JSON POST, so each is preceded by a CORS preflight. The
// crypto-provider object reaches the keyforge adapter, signcore's CryptoAPI engine and the
// CryptoAPI library, which keeps the key in a container under a temporary home; nothing
// below the page is replaced except the user's answers. openssl checks what comes back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/U_WebServer.h"
#include "support/ProgramTestUtil.h"
#include "support/TestFiles.h"

namespace korvel::test {

// Runs "openssl Cmd"; the test fails when it does not succeed. Output gets what it printed.
int Openssl(const std::string& Cmd, std::string* Output = nullptr);
std::string Between(const std::string& Text, const std::string& From, const std::string& To);
// The SHA-1 thumbprint of a certificate file (PEM, or DER when named ".der") in upper-case
// hexadecimal.
std::string Thumbprint(const std::string& File);
std::string Hex(const std::string& Bytes, bool Upper);

using TParams = std::vector<std::pair<std::string, std::string>>;

// A sign configuration as a page hands it over: XML text of one Sign of signcore's
// CryptoAPI engine with the given parameters.
std::string SignXml(const std::string& Uid, const TParams& Params);

// The forms a secret text could take in a log or a reply: as it is, in UTF-16, in Base64
// and in hexadecimal.
std::vector<std::string> SecretForms(const std::string& Secret);

// The forms of the secret part of a private-key blob of a 2048-bit RSA key (after the
// 20-byte header and the modulus) that a log or a reply could carry.
std::vector<std::string> PrivateKeyForms(const std::string& Blob);

// The data of the large signature: the page makes the same bytes itself (see PageHtml), so
// the request is not carried in the page.
std::string BigData(size_t Size);
inline constexpr size_t kBigSize = 5 * 1024 * 1024;

// One command of the page. In the command "$ID" stands for the GUID of the object the
// creating step made, "${name}" for the Result of the earlier step of that name and "$BIG"
// for the Base64 of the large data. Result is a pattern the reply's Result must match in full ("" any).
struct Step {
  std::string Name;
  nlohmann::json Command;
  std::string Result;
  bool Creates = false;
};

nlohmann::json Cmd(const std::string& Method, nlohmann::json Params);

// The page runs the steps in order and writes each reply's Result as a line
// "RESULT <step> <result>" (or WRONG / ERROR), then its verdict.
std::string PageHtml(const std::string& Base, const std::vector<Step>& Steps);

// The page script of the README, which pages of the suite load.
std::string PageScriptPath();

// Serves Body with the content type at Path to GET requests.
void AddPage(TRouteTable& Routes, const std::string& Path, const std::string& ContentType, const std::string& Body);
// The routes of a site whose "/" is the page and whose "/korvel-page.js" is the page script
// of the README.
std::shared_ptr<TRouteTable> ScriptSite(const std::string& Page);

// The program, its temporary home, the test CA and the signer's key and certificate.
class SignCoreBrowser : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The user's answers to the program's dialogs, one line each (see ScriptedHostMain.cpp).
  virtual std::string DialogAnswers() const { return ""; }
  // The trusted domains of the program's settings.
  virtual std::string TrustedDomains() const { return "bank.test"; }
  // More "Key=Value" lines of the settings' [Server] section.
  virtual std::vector<std::string> ServerSettings() const { return {}; }
  // The program the test runs: korvelhost with the scripted dialog back end, or korvelhost
  // itself (which answers every dialog without windows on the offscreen platform).
  virtual std::string ProgramPath() const;

  // Ends the program the way a user does and answers its exit code.
  int StopHost();

  // The dialogs the program showed (the record, after StopHost) without the one question
  // the platform asks before the test CA joins the system root store, which the user
  // answers Yes: the question must be in the record exactly once.
  std::string DialogsBesideTheRootQuestion();

  // The page of the trusted domain runs the steps against the HTTPS server; answers the
  // page's log and leaves the whole DOM in Dom.
  std::string RunPage(const std::vector<Step>& Steps);
  // Chromium loads "/" of a server of the trusted domain with the routes; answers the DOM
  // (also added to AllDoms).
  std::string RunSite(const std::shared_ptr<TRouteTable>& Routes);

  // The HTTPS base of the program under one of the names its certificate carries.
  std::string Base(const std::string& HostName = "korvel.localhost") const;

  // The sign configuration as a page hands it over: XML text naming signcore's CryptoAPI
  // engine, the signer's certificate file and the folders of CA and correspondents.
  std::string SignConfig() const;

  // The step that creates the object with a sign configuration.
  static Step Create(const std::string& Xml);
  Step Create() const { return Create(SignConfig()); }

  // A certificate request file the object wrote (the Base64 of the DER request, in lines)
  // as a PEM file; "" when there is none.
  std::string RequestPem(const std::string& Request);

  // The test CA issues a certificate for the request (openssl x509 -req); its DER file, ""
  // on failure.
  std::string Issue(const std::string& RequestPemFile, const std::string& Engine, const std::string& Serial,
                    const std::string& Name);

  // openssl verifies the detached signature of Data against the test CA (or the CA of the
  // PEM file CaFile).
  bool VerifiesAgainstCa(const std::string& Signature, const std::string& Data, const std::string& Engine,
                         const std::string& CaFile = "");

  // One command of the page of Origin straight over loopback HTTP; the status and the
  // reply's Result ("" without). NewID gets the reply's ID. The reply is awaited at most
  // ReplySeconds.
  std::pair<int, std::string> Post(const std::string& Origin, const nlohmann::json& Command,
                                   std::string* NewID = nullptr);
  // A new crypto-provider object of the page of Origin with the configuration; its ID.
  std::string Make(const std::string& Origin, const std::string& Xml);
  // A command on the object ID.
  static nlohmann::json On(const std::string& ID, const std::string& Method, nlohmann::json Params);

  // The files of the CryptoAPI library's key containers (without the lock files, which
  // may outlive a container).
  std::vector<std::string> ContainerFiles() const;

  // The text of every log the run wrote: the program's log files (at the Debug level), its
  // standard output and error, the dialog record and the CryptoAPI library's store logs.
  std::string LogsText() const;

  // No log and no reply the pages saw holds a secret of the signer's key, of any of the
  // other private keys (blobs of 2048-bit RSA keys) or any of the secret texts (PINs,
  // passwords) in any of their forms.
  void ExpectKeyNowhere(const std::vector<std::string>& Secrets = {},
                        const std::vector<std::string>& PrivateKeys = {});

  // The page's Result of a step.
  static std::string Result(const std::string& Log, const std::string& Name);
  // The bytes of a step's Base64 Result ("" when the step failed).
  static std::string Bytes(const std::string& Log, const std::string& Name);

  TTempDir Outside;  // the CA, the key, the dialog answers and the containers
  ProgramHome Home;
  uint16_t Http = 0, Https = 0;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> ExtraEnv;  // set before SetUp: more of the program's environment
  int ReplySeconds = 120;
  std::unique_ptr<ChildProgram> Host;
  std::string KeyBlob, Ca, Own, Dom, AllDoms;
};

}  // namespace korvel::test

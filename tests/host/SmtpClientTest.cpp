// The log mail against a real SMTP server (aiosmtpd on a loopback port), with and without
// TLS: what arrives is read back with Python's own e-mail parser.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/Qn_MimeCode.h"
#include "host/Dlg_Mail.h"
#include "support/HostTestUtil.h"
#include "host/SmtpClient.h"
#include "ChildProcess.h"

namespace korvel::test {
namespace {

using json = nlohmann::json;

// Fixture: each test has a temporary folder holding a test CA with certificates for "localhost"
// and "wrong.example". Every server it starts writes into a spool folder of its own, and Spool
// always names the latest one, so Message, Received and AuthLog read what the most recently
// started server stored.
class SmtpTest : public ::testing::Test {
 protected:
  // The certificates must exist before any server starts, since Server passes "<certName>.pem" and
  // "<certName>.key" from this folder and Client points the client's CA file at ca.pem here.
  void SetUp() override { MakeTestCA(Dir.Path(), {"localhost", "wrong.example"}); }

  // A server storing its mail in a fresh folder.
  std::unique_ptr<TChildServer> Server(const std::string& tls, const std::string& certName = "localhost",
                                       bool failData = false) {
    // FServers counts the servers started in this test, giving spool1, spool2 and so on; a fresh
    // folder keeps msg1.json left by an earlier server from being read as this server's message.
    Spool = Dir.Path() + "/spool" + std::to_string(++FServers);
    mkdir(Spool.c_str(), 0700);
    // The server accepts only this user and password, so a client given any other password gets
    // the 535 refusal the failure cases expect.
    std::vector<std::string> args{"--dir", Spool, "--tls", tls, "--user", "ivan@bank.test", "--password", "s3cret!"};
    // With "none" no certificate or key is passed; any other mode string goes to the script
    // unchanged together with the chosen certificate.
    if (tls != "none") {
      args.insert(args.end(), {"--cert", Dir.Path() + "/" + certName + ".pem", "--key", Dir.Path() + "/" + certName + ".key"});
    }
    // This makes the server refuse the message data, which the "data refused" case expects to see
    // as "Send: 554" in the session log.
    if (failData) args.push_back("--fail-data");
    return std::make_unique<TChildServer>("smtp_server.py", args);
  }
  // Starts a server with neither credentials nor TLS options, for sending without a password.
  std::unique_ptr<TChildServer> OpenServer() {
    Spool = Dir.Path() + "/spool" + std::to_string(++FServers);
    mkdir(Spool.c_str(), 0700);
    return std::make_unique<TChildServer>("smtp_server.py", std::vector<std::string>{"--dir", Spool});
  }
  // Reads the n-th message the current server stored; a missing file yields a null json instead of
  // a parse error, which Received relies on.
  json Message(int n = 1) {
    std::ifstream f(Spool + "/msg" + std::to_string(n) + ".json");
    if (!f) return json();
    return json::parse(f);
  }
  bool Received() { return !Message().is_null(); }
  // The server writes one line per authentication attempt; empty text means no attempt reached it.
  std::string AuthLog() { return ReadFileText(Spool + "/auth.log"); }

  // Sets up a client with the fixture's user, CA file and a 20-second timeout, with AutoTLS on;
  // callers may still change settings afterwards, as the failure cases do with SetCAFile.
  void Client(TSmtpClient& c, uint16_t port, const std::string& password, const std::string& host = "localhost") {
    c.SetHost(host);
    c.SetPort(std::to_string(port));
    c.SetUserName("ivan@bank.test");
    c.SetPassword(password);
    c.SetCAFile(Dir.Path() + "/ca.pem");
    c.SetTimeoutMs(20000);
    c.SetAutoTLS(true);
    c.Reset();
  }

  TempDir Dir;
  std::string Spool;

 private:
  int FServers = 0;
};

// Binary mode keeps bytes such as "\r\n" exactly as given; the path is returned so the call can be
// passed straight to AddAttachment.
std::string WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

TEST_F(SmtpTest, MessageWithNoteAndAttachmentsArrivesOverStartTLS) {
  auto server = Server("starttls");
  std::string binary;
  // Since 7 is odd, i * 7 taken modulo 256 runs through every byte value in each block of 256
  // steps; the appended "\r\n.\r\n" would end the SMTP data early unless the client dot-stuffs it.
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i * 7);
  binary += "\r\n.\r\n.leading dot\n";
  std::string a = WriteFile(Dir.Path() + "/korvelhost 2024-01-02 10-00.log", binary);
  std::string b = WriteFile(Dir.Path() + "/журнал.log", "строка\n");

  TSmtpClient c;
  Client(c, server->Port(), "s3cret!");
  // A line holding only "." must come through as its own line; lines arrive joined by CRLF with a
  // trailing CRLF, as the decoded text below shows.
  c.TextBody() = {"Первая строка", ".", "third"};
  EXPECT_TRUE(c.AddAttachment(a));
  EXPECT_TRUE(c.AddAttachment(b));
  // A missing file is refused and adds no part: the structure below lists only two attachments.
  EXPECT_FALSE(c.AddAttachment(Dir.Path() + "/missing.log"));
  // The quoted display name contains a comma, yet the server must see exactly two envelope
  // recipients, so that comma must not split the list.
  ASSERT_TRUE(c.Send("Иван Петров <ivan@bank.test>", "logs@maker.test, \"Doe, J\" <jd@maker.test>", "Журналы", "", ""))
      << c.SessionLog();

  json m = Message();
  ASSERT_FALSE(m.is_null());
  EXPECT_TRUE(m["tls"].get<bool>());
  EXPECT_EQ(m["mail_from"], "ivan@bank.test");
  EXPECT_EQ(m["rcpt_tos"], json::array({"logs@maker.test", "jd@maker.test"}));
  EXPECT_EQ(m["subject"], "Журналы");
  EXPECT_EQ(m["from"], "Иван Петров <ivan@bank.test>");
  EXPECT_EQ(m["x_mailer"], "Synapse test_hostextra");
  EXPECT_EQ(m["structure"], json::array({"multipart/mixed", "multipart/related", "multipart/alternative", "text/plain",
                                         "application/octet-stream", "application/octet-stream"}));
  const auto& parts = m["parts"];
  // Each part's data arrives encoded; DecodeMimeString turns it back into the exact bytes that
  // were sent.
  EXPECT_EQ(DecodeMimeString(parts[0]["data"]), "Первая строка\r\n.\r\nthird\r\n");
  EXPECT_EQ(parts[1]["filename"], "korvelhost 2024-01-02 10-00.log");
  EXPECT_EQ(parts[1]["disposition"], "attachment");
  EXPECT_EQ(DecodeMimeString(parts[1]["data"]), binary);
  EXPECT_EQ(parts[2]["filename"], "журнал.log");
  EXPECT_EQ(DecodeMimeString(parts[2]["data"]), "строка\n");

  // The session log has a line per step and nothing of the credentials.
  const std::string& log = c.SessionLog();
  // rfind(x, 0) == 0 is a starts-with check: the log begins with the login step, and 235 is the
  // server's reply after authentication succeeded.
  EXPECT_EQ(log.rfind("Login: 235", 0), 0u) << log;
  EXPECT_NE(log.find("\r\nMail from ivan@bank.test: 250"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nMail to logs@maker.test: 250"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nMail to jd@maker.test: 250"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nSend: 250"), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nLogout: 221"), std::string::npos) << log;
  // The credentials must appear neither in clear text nor as the encoded PLAIN string (NUL, user,
  // NUL, password), and no AUTH command may be logged.
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find(EncodeMimeString(std::string(1, '\0') + "ivan@bank.test" + std::string(1, '\0') + "s3cret!")),
            std::string::npos);
  EXPECT_EQ(log.find("AUTH"), std::string::npos);
  // The server saw exactly one attempt, using PLAIN, and only after TLS was up.
  EXPECT_EQ(AuthLog(), "PLAIN tls=True\n");
}

TEST_F(SmtpTest, ImplicitTLSAndPlainServerWithoutPassword) {
  {
    // The block ends this server before the second one starts, after which Spool names the new
    // server's folder.
    auto server = Server("implicit");
    TSmtpClient c;
    Client(c, server->Port(), "s3cret!", "127.0.0.1");
    // TLS starts with the connection itself rather than through STARTTLS.
    c.SetImplicitTLS(true);
    ASSERT_TRUE(c.Send("ivan@bank.test", "logs@maker.test", "S", "", "")) << c.SessionLog();
    EXPECT_TRUE(Message()["tls"].get<bool>());
    // No note and no file: one empty text part.
    EXPECT_EQ(Message()["structure"],
              json::array({"multipart/mixed", "multipart/related", "multipart/alternative", "text/plain"}));
    EXPECT_EQ(Message()["parts"][0]["data"], "");
  }
  auto open = OpenServer();
  TSmtpClient c;
  // With an empty password the message goes through without TLS, while a client with a password
  // refuses a server without TLS, as the first failure case shows.
  Client(c, open->Port(), "");
  ASSERT_TRUE(c.Send("ivan@bank.test", "logs@maker.test", "S", "", "")) << c.SessionLog();
  EXPECT_FALSE(Message()["tls"].get<bool>());
}

TEST_F(SmtpTest, FailuresAreReportedAndThePasswordStaysProtected) {
  struct {
    const char* What;
    std::string Tls, Cert, Password, Host;
    bool FailData, WithCA;
    std::string LogStart;  // the session log begins with it
    bool AuthSeen;         // the server saw an authentication attempt
  } cases[] = {
      {"server offers no TLS", "none", "", "s3cret!", "localhost", false, true, "Login: The server offers no TLS", false},
      {"certificate for another host", "starttls", "wrong.example", "s3cret!", "localhost", false, true,
       "Login: TLS: ", false},
      {"untrusted CA", "starttls", "localhost", "s3cret!", "localhost", false, false, "Login: TLS: ", false},
      {"wrong password", "starttls", "localhost", "wrong", "localhost", false, true, "Login: 535", true},
      {"data refused", "starttls", "localhost", "s3cret!", "localhost", true, true, "Login: 235", true},
  };
  // Each case starts its own server and spool, so Received and AuthLog see only that case's
  // results.
  for (const auto& k : cases) {
    // An empty Cert means the certificate matching "localhost".
    auto server = Server(k.Tls, k.Cert.empty() ? "localhost" : k.Cert, k.FailData);
    TSmtpClient c;
    Client(c, server->Port(), k.Password, k.Host);
    // Without a CA file the server's certificate cannot be verified, so the "untrusted CA" case
    // stops at TLS before any login.
    if (!k.WithCA) c.SetCAFile("");
    EXPECT_FALSE(c.Send("ivan@bank.test", "logs@maker.test", "S", "", "")) << k.What;
    EXPECT_EQ(c.SessionLog().rfind(k.LogStart, 0), 0u) << k.What << ": " << c.SessionLog();
    // The first three cases must fail before credentials leave the client; only the wrong-password
    // and refused-data cases reach the server's authentication.
    EXPECT_EQ(!AuthLog().empty(), k.AuthSeen) << k.What;
    EXPECT_FALSE(Received()) << k.What;
    // Even a wrong password never shows up in the log.
    EXPECT_EQ(c.SessionLog().find(k.Password), std::string::npos) << k.What;
    if (k.FailData) {
      EXPECT_NE(c.SessionLog().find("\r\nSend: 554"), std::string::npos) << c.SessionLog();
    }
  }
  // Nothing listens.
  uint16_t closedPort = 0;
  {
    // The listener binds a port and releases it at the end of the block, leaving a port where no
    // one listens.
    TSilentListener gone;
    closedPort = gone.Port();
  }
  TSmtpClient c;
  Client(c, closedPort, "x", "127.0.0.1");
  EXPECT_FALSE(c.Send("a@b.c", "d@e.f", "S", "", ""));
  EXPECT_EQ(c.SessionLog().rfind("Login: Can not connect", 0), 0u) << c.SessionLog();
}

TEST_F(SmtpTest, LogMailSendsTheTickedFilesToTheConfiguredMailbox) {
  auto server = Server("starttls");
  std::string logs = Dir.Path() + "/logs";
  mkdir(logs.c_str(), 0700);
  // A folder named like a log file must not be offered.
  mkdir((logs + "/folder.log").c_str(), 0700);
  struct {
    const char* Name;
    time_t Age;
  } files[] = {{"old.log", 300}, {"new.LOG", 10}, {"mid.log", 100}, {"notes.txt", 0}};
  for (const auto& f : files) {
    WriteFile(logs + "/" + f.Name, std::string("content of ") + f.Name);
    struct timespec t[2] = {{time(nullptr) - f.Age, 0}, {time(nullptr) - f.Age, 0}};
    // Sets both access and modification time to now minus Age.
    utimensat(AT_FDCWD, (logs + "/" + f.Name).c_str(), t, 0);
  }
  std::string ini = WriteFile(Dir.Path() + "/korvelhost.ini", "[Mail]\nRecipient=support@maker.test\nCAFile=" +
                                                                 Dir.Path() + "/ca.pem\n");
  // Without an ini file the default recipient is used.
  EXPECT_EQ(ReadMailSettings(Dir.Path() + "/none.ini").Recipient, cDefaultLogMailRecipient);

  std::vector<std::string> shown;
  TLogMailEnvironment env;
  env.Settings = ReadMailSettings(ini);
  env.ShowMessage = [&](const std::string& t) { shown.push_back(t); };
  // View takes the dialog's place: it checks what is offered, fills in the fields and returns true
  // as if the user confirmed.
  env.View = [&](TDlgMail& d) {
    std::vector<std::string> names;
    for (const auto& f : d.Files) {
      names.push_back(f.Name);
      EXPECT_FALSE(f.Checked);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"new.LOG", "mid.log", "old.log"}));
    EXPECT_EQ(d.Subject, "ZIVAD Korvel Logs");
    d.Address = "localhost";
    d.Port = std::to_string(server->Port());
    d.Username = "ivan@bank.test";
    d.Password = "s3cret!";
    // An empty subject falls back to the default, as the subject of the received message shows.
    d.Subject = "";
    d.Body = {"note"};
    // Ticks new.LOG and old.log; the message then holds the note plus those two files in list
    // order.
    d.Files[0].Checked = d.Files[2].Checked = true;
    return true;
  };
  ShowLogMailDialog(logs, env);
  ASSERT_EQ(shown, std::vector<std::string>{"Письмо отправлено!"});
  json m = Message();
  EXPECT_EQ(m["rcpt_tos"], json::array({"support@maker.test"}));
  EXPECT_EQ(m["mail_from"], "ivan@bank.test");
  EXPECT_EQ(m["subject"], "ZIVAD Korvel Logs");
  ASSERT_EQ(m["parts"].size(), 3u);
  EXPECT_EQ(m["parts"][1]["filename"], "new.LOG");
  EXPECT_EQ(m["parts"][2]["filename"], "old.log");

  // A failure shows the session log after the failure text.
  shown.clear();
  // SendLogMail is called directly with a fresh dialog state and a wrong password; env still
  // supplies the recipient and CA file.
  TDlgMail d;
  d.Address = "localhost";
  d.Port = std::to_string(server->Port());
  d.Username = "ivan@bank.test";
  d.Password = "wrong";
  EXPECT_FALSE(SendLogMail(d, env));
  ASSERT_EQ(shown.size(), 1u);
  // The shown text is the failure message, a CRLF and then the session log, which begins with the
  // login refusal.
  EXPECT_EQ(shown[0].rfind("Ошибка отправки!\r\nLogin: 535", 0), 0u) << shown[0];
}

}  // namespace
}  // namespace korvel::test

#pragma once
// A small SMTP client that builds a MIME message with a text body and file attachments
// and sends it through a server, keeping a session log of each step with the server's
// reply. TLS comes from OpenSSL: implicit TLS on port 465, else STARTTLS when the server
// offers it and the switch is on. The server certificate and host name are always
// verified, and a password is sent only inside TLS.
#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

class TSmtpClient {
 public:
  TSmtpClient();
  ~TSmtpClient();
  TSmtpClient(const TSmtpClient&) = delete;
  TSmtpClient& operator=(const TSmtpClient&) = delete;

  void SetHost(const std::string& Value) { FHost = Value; }
  // Digits; an empty or invalid text means 25.
  void SetPort(const std::string& Value) { FPort = Value; }
  void SetUserName(const std::string& Value) { FUserName = Value; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  // Switches to TLS with STARTTLS when the server offers it.
  void SetAutoTLS(bool Value) { FAutoTLS = Value; }
  // TLS from the first byte; by default only on port 465.
  void SetImplicitTLS(bool Value) { FImplicitTLS = Value ? 1 : 0; }
  // A PEM file of further trusted CA certificates (besides the system's).
  void SetCAFile(const std::string& Value) { FCAFile = Value; }
  // Limit for connecting and for each reply.
  void SetTimeoutMs(int32_t Value) { FTimeoutMs = Value; }

  // Clears the message, the attachments and both bodies.
  void Reset();
  // A file path, or name=path for an inline part with the name as content id. Only
  // existing files are added.
  bool AddAttachment(const std::string& Line);
  std::vector<std::string>& TextBody() { return FTextBody; }
  std::vector<std::string>& HTMLBody() { return FHTMLBody; }
  const std::vector<std::string>& Attachments() const { return FAttachments; }

  // Builds and sends the message. True only when the server took the sender, every
  // recipient and the message data.
  bool Send(const std::string& From, const std::string& To, const std::string& Subject,
            const std::string& CC, const std::string& BCC);
  // One line per step, CR LF after each; never holds the credentials.
  const std::string& SessionLog() const { return FSessionLog; }
  // The message text of the last Send.
  const std::string& EncodedMessage() const { return FEncoded; }

 private:
  std::string BuildMessage(const std::string& From, const std::vector<std::string>& To,
                           const std::vector<std::string>& CC, const std::string& Subject) const;
  void AddLog(const std::string& Line) { FSessionLog += Line + "\r\n"; }

  struct TSession;
  std::string FHost;
  std::string FPort;
  std::string FUserName;
  std::string FPassword;
  std::string FCAFile;
  bool FAutoTLS = false;
  int FImplicitTLS = -1;  // -1: by the port
  int32_t FTimeoutMs = 60000;
  std::vector<std::string> FAttachments;
  std::vector<std::string> FTextBody;
  std::vector<std::string> FHTMLBody;
  std::string FSessionLog;
  std::string FEncoded;
};

// Splits an address list at "," (not inside double quotes); parts trimmed, empty ones
// dropped.
std::vector<std::string> SplitAddressList(const std::string& Text);
// The text between "<" and ">" when present, else the whole text; trimmed.
std::string GetEmailAddr(const std::string& Text);
// The text as it may stand in a header: line breaks removed, and an RFC 2047 encoded
// word (UTF-8, Base64) when it holds other than printable ASCII.
std::string EncodeHeaderText(const std::string& Text);

}  // namespace korvel

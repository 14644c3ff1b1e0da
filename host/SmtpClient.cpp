/*
 * Builds a MIME message from the header fields, the text and HTML bodies and the attached files,
 * then delivers it over one SMTP connection held in TSession. Send calls BuildMessage first, so
 * EncodedMessage holds the text even when delivery fails. It then settles the port and logs in:
 * connect, implicit TLS if chosen, greeting, EHLO or HELO, STARTTLS followed by a second EHLO, and
 * AUTH. After that it sends MAIL FROM, one RCPT TO per recipient, DATA and QUIT. After each stage
 * the last reply line, or the local reason of a failure, goes to the session log through AddLog.
 */
#include "host/SmtpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/Qn_FileUtils.h"
#include "common/Qn_MimeCode.h"
#include "platform/Paths.h"
#include "platform/TextBasics.h"

namespace korvel {

namespace {

// Line breaks would end a header or a command early: they become blanks.
std::string OneLine(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Only bytes 32 through 126 count; an empty string passes, so callers return it unchanged.
bool IsPrintableAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c < 32 || c > 126) return false;
  return true;
}

// Base64 in lines of 76 characters, each ended by CR LF.
std::string Base64Lines(const std::string& data) {
  std::string b64 = EncodeMimeString(data);
  std::string out;
  // Cuts the encoded text every 76 characters: 136 characters give a line of 76 and a line of 60,
  // each with CR LF; an empty input gives an empty string with no line at all.
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // When RAND_bytes fails, std::rand fills the bytes instead, so a value is still produced.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    for (char& c : raw) c = static_cast<char>(std::rand());
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase hex digits, so 12 bytes give 24 characters.
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string DateHeader() {
  // Fixed English names keep the header independent of the locale.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = std::time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  // tm_gmtoff is in seconds east of UTC; 19800 s gives 330 minutes and prints "+0530", and -12600
  // s gives -210 and prints "-0330".
  long off = lt.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[lt.tm_wday], lt.tm_mday,
                months[lt.tm_mon], lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec, sign, off / 60, off % 60);
  return buf;
}

// A mailbox for a header: a non-ASCII display name as an encoded word.
std::string HeaderMailbox(const std::string& text) {
  std::string s = platform::Trim(OneLine(text), " \t\r\n");
  if (IsPrintableAscii(s)) return s;
  size_t lt = s.find('<');
  // A non-ASCII text with no "<" has no separate display name to encode and goes out as it is.
  if (lt == std::string::npos) return s;
  std::string name = platform::Trim(s.substr(0, lt), " \t\r\n");
  // Surrounding quotes are dropped before encoding, because an encoded word may not stand inside a
  // quoted string.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  // For "Jöns <j@x>" the name "Jöns" becomes an encoded word and " <j@x>" follows it unchanged.
  return EncodeHeaderText(name) + " " + s.substr(lt);
}

std::string FileNameOnly(const std::string& path) {
  size_t p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string QuotedParam(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    // A backslash goes before each quote and backslash: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// name="..."; for non-ASCII names also the RFC 2231 form.
std::string FileNameParams(const std::string& param, const std::string& name) {
  std::string clean = OneLine(name);
  // A printable ASCII name gives only the quoted form name="...".
  if (IsPrintableAscii(clean)) return param + "=" + QuotedParam(clean);
  std::string pct;
  static const char* digits = "0123456789ABCDEF";
  // Every byte outside letters, digits, ".", "-" and "_" becomes %XX in uppercase hex, so the
  // UTF-8 name "é.txt" (bytes C3 A9) becomes "%C3%A9.txt" and the result is
  // name*=UTF-8''%C3%A9.txt.
  for (unsigned char c : clean) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      pct += static_cast<char>(c);
    } else {
      pct += '%';
      pct += digits[c >> 4];
      pct += digits[c & 15];
    }
  }
  return param + "*=UTF-8''" + pct;
}

std::string BinaryPart(const std::string& path, const std::string& contentId) {
  // The whole file is read into memory and encoded at once.
  std::string data = LoadFileToString(path);
  std::string name = FileNameOnly(path);
  std::string part = "Content-Type: application/octet-stream; " + FileNameParams("name", name) + "\r\n";
  part += "Content-Transfer-Encoding: base64\r\n";
  // A content id makes the part inline so the HTML body can refer to it; without one the part is
  // an ordinary attachment.
  if (!contentId.empty()) {
    part += "Content-ID: <" + OneLine(contentId) + ">\r\n";
    part += "Content-Disposition: inline; " + FileNameParams("filename", name) + "\r\n";
  } else {
    part += "Content-Disposition: attachment; " + FileNameParams("filename", name) + "\r\n";
  }
  // The empty line ends the part's headers; the Base64 body follows.
  return part + "\r\n" + Base64Lines(data);
}

std::string TextPart(const std::string& subtype, const std::vector<std::string>& lines) {
  std::string text;
  // Every line gets CR LF before encoding, so the decoded text ends with a line break; Base64
  // keeps long or non-ASCII lines intact in transit.
  for (const auto& l : lines) text += l + "\r\n";
  return "Content-Type: text/" + subtype + "; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         Base64Lines(text);
}

std::string Multipart(const std::string& subtype, const std::vector<std::string>& parts) {
  // Each call draws a new boundary, so nested multiparts never share one.
  std::string boundary = "=_korvel_" + RandomHex(12);
  std::string out = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\n";
  // Each part string carries its own headers, so it follows the delimiter line directly; an empty
  // list yields only the closing delimiter.
  for (const auto& p : parts) out += "--" + boundary + "\r\n" + p;
  return out + "--" + boundary + "--\r\n";
}

// Lines that begin with "." get a second one, so none reads as the end of the data.
std::string DotStuff(const std::string& message) {
  std::string out;
  out.reserve(message.size() + 64);
  // The first character counts as the start of a line, so ".x" becomes "..x", and "a\r\n.b"
  // becomes "a\r\n..b".
  bool lineStart = true;
  for (char c : message) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  // A missing final CR LF is added, so the ".\r\n" that Send appends stands on a line of its own.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

// SIGPIPE blocked while a session runs: a server that hangs up makes a write fail instead
// of ending the program. A SIGPIPE raised meanwhile is taken back before the mask returns.
class TNoSigPipe {
 public:
  TNoSigPipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the block is noted, so the destructor removes only one
    // raised during the session.
    FWasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &FOld);
  }
  ~TNoSigPipe() {
    if (!FWasPending) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        // A zero timeout takes the pending signal without waiting; this must happen before the old
        // mask returns, or the signal would be delivered then.
        sigtimedwait(&pipe, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
  }

 private:
  sigset_t FOld;
  bool FWasPending = false;
};

std::string OpenSSLErrorText() {
  // ERR_get_error takes the oldest queued error; an empty queue, as after a plain close by the
  // peer, gives "connection closed".
  unsigned long e = ERR_get_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // The rest of the queue is dropped so a later failure does not report an old entry.
  ERR_clear_error();
  return buf;
}

}  // namespace

// ---- one connection to the server

struct TSmtpClient::TSession {
  // -1 until Connect succeeds; the destructor closes only a real descriptor.
  int Fd = -1;
  SSL_CTX* Ctx = nullptr;
  SSL* Ssl = nullptr;
  // Bytes received but not yet handed out as lines by ReadLine.
  std::string In;
  // Bounds the connect wait and, through socket options, each later read and write; Send sets it
  // before Connect.
  int32_t TimeoutMs = 60000;
  std::string LastReply;  // last reply line, or the local reason of a failure
  // Every line of the last reply, continuation lines included; hello reads the capabilities from
  // the second line on.
  std::vector<std::string> ReplyLines;

  ~TSession() {
    if (Ssl) {
      // SSL_shutdown runs while Fd is still open, and the context is freed only after the SSL
      // object that uses it.
      SSL_shutdown(Ssl);
      SSL_free(Ssl);
    }
    if (Ctx) SSL_CTX_free(Ctx);
    if (Fd >= 0) ::close(Fd);
  }

  bool Fail(const std::string& reason) {
    // The reason lands where a server reply would, so the caller logs either the same way;
    // returning false lets callers write return Fail(...).
    LastReply = reason;
    return false;
  }

  bool Connect(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) return Fail("Can not resolve " + host + ": " + gai_strerror(rc));
    std::string error = "Can not connect to " + host + ":" + port;
    // Each resolved address is tried in turn until one connects; the error text collects the
    // reason of each failure.
    for (addrinfo* a = list; a; a = a->ai_next) {
      // A non-blocking socket lets poll bound the connect wait by TimeoutMs.
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // Connected only when poll reports the socket writable and SO_ERROR is zero; on a poll
        // timeout err stays 0, so errno keeps its value from connect.
        r = (::poll(&p, 1, TimeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
        if (r != 0 && err != 0) errno = err;
      }
      if (r == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // 60000 ms gives {60 s, 0 µs}; 1500 ms gives {1 s, 500000 µs}.
        timeval tv{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        Fd = fd;
        break;
      }
      error += std::string(": ") + std::strerror(errno);
      ::close(fd);
    }
    freeaddrinfo(list);
    return Fd >= 0 ? true : Fail(error);
  }

  // TLS over the connected socket; the certificate must chain to a trusted CA and name
  // the host.
  bool StartTLS(const std::string& host, const std::string& caFile) {
    Ctx = SSL_CTX_new(TLS_client_method());
    if (!Ctx) return Fail("TLS: " + OpenSSLErrorText());
    // TLS 1.2 is the lowest version accepted.
    SSL_CTX_set_min_proto_version(Ctx, TLS1_2_VERSION);
    // The system's CA store is loaded first; caFile adds to it rather than replacing it.
    SSL_CTX_set_default_verify_paths(Ctx);
    if (!caFile.empty() && SSL_CTX_load_verify_locations(Ctx, caFile.c_str(), nullptr) != 1)
      return Fail("TLS: can not load " + caFile + ": " + OpenSSLErrorText());
    // With SSL_VERIFY_PEER a failed certificate check makes SSL_connect fail.
    SSL_CTX_set_verify(Ctx, SSL_VERIFY_PEER, nullptr);
    Ssl = SSL_new(Ctx);
    if (!Ssl) return Fail("TLS: " + OpenSSLErrorText());
    unsigned char ip[16];
    // An IP literal is checked against the certificate's IP addresses; a name is sent as SNI and
    // checked against the certificate's host names.
    bool isIP = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
    if (isIP) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(Ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(Ssl, host.c_str());
      SSL_set1_host(Ssl, host.c_str());
    }
    SSL_set_fd(Ssl, Fd);
    if (SSL_connect(Ssl) != 1) {
      // A verify result other than X509_V_OK names the certificate problem; otherwise the OpenSSL
      // error queue explains the failure.
      long vr = SSL_get_verify_result(Ssl);
      std::string reason = vr != X509_V_OK ? X509_verify_cert_error_string(vr) : OpenSSLErrorText();
      // Ssl is freed and set to null so the destructor does not shut down a failed handshake.
      SSL_free(Ssl);
      Ssl = nullptr;
      return Fail("TLS: " + reason);
    }
    // Bytes buffered before the handshake were plaintext and must not be read as replies inside
    // TLS.
    In.clear();
    return true;
  }

  bool WriteAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      if (Ssl) {
        // SSL_write takes an int count, so each call writes at most 1 MiB and the loop continues
        // after partial writes.
        int n = SSL_write(Ssl, data.data() + done, static_cast<int>(std::min<size_t>(data.size() - done, 1 << 20)));
        if (n <= 0) return Fail("Write error: " + OpenSSLErrorText());
        done += static_cast<size_t>(n);
      } else {
        // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE on the plain socket.
        ssize_t n = ::send(Fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(std::string("Write error: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
      }
    }
    return true;
  }

  bool ReadLine(std::string& line) {
    for (;;) {
      size_t nl = In.find('\n');
      if (nl != std::string::npos) {
        line = In.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        In.erase(0, nl + 1);
        return true;
      }
      // A reply line with no newline within 64 KiB ends the read instead of growing the buffer
      // without bound.
      if (In.size() > 64 * 1024) return Fail("Reply line too long");
      char buf[4096];
      if (Ssl) {
        int n = SSL_read(Ssl, buf, sizeof buf);
        if (n <= 0) return Fail("Read error: " + OpenSSLErrorText());
        In.append(buf, static_cast<size_t>(n));
      } else {
        ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // When SO_RCVTIMEO expires, recv fails with EAGAIN or EWOULDBLOCK, reported as "Timeout".
        if (n < 0) return Fail(errno == EAGAIN || errno == EWOULDBLOCK ? "Timeout" : std::string("Read error: ") + std::strerror(errno));
        if (n == 0) return Fail("Connection closed by the server");
        In.append(buf, static_cast<size_t>(n));
      }
    }
  }

  // The reply code (0 when no reply came); the lines in ReplyLines, the last in LastReply.
  int ReadReply() {
    // Lines whose fourth character is "-" continue the reply: "250-host", "250-SIZE 100", "250
    // HELP" make one reply of three lines with code 250.
    ReplyLines.clear();
    std::string line;
    for (;;) {
      if (!ReadLine(line)) return 0;
      ReplyLines.push_back(line);
      // A line shorter than three characters carries no code and ends the reply as a failure.
      if (line.size() < 3) {
        Fail(line);
        return 0;
      }
      // A line of exactly three characters, such as "250", also ends the reply.
      if (line.size() == 3 || line[3] != '-') break;
    }
    LastReply = line;
    // std::atoi reads the three leading characters; non-digits there give 0 or a partial number.
    return std::atoi(line.substr(0, 3).c_str());
  }

  int Command(const std::string& line) {
    // 0 when the write fails or no reply comes, which never equals a success code.
    if (!WriteAll(line + "\r\n")) return 0;
    return ReadReply();
  }
};

// ---- helpers

std::vector<std::string> SplitAddressList(const std::string& Text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  // Trims the gathered text and keeps it only when something remains.
  auto flush = [&] {
    std::string t = platform::Trim(cur, " \t\r\n");
    if (!t.empty()) out.push_back(t);
    cur.clear();
  };
  for (char c : Text) {
    // Quotes toggle the state and stay in the text, so "\"Doe, J\" <j@x>, k@y" gives two entries;
    // an unclosed quote puts the rest of the text into one entry.
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      flush();
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

std::string GetEmailAddr(const std::string& Text) {
  size_t lt = Text.find('<');
  if (lt != std::string::npos) {
    size_t gt = Text.find('>', lt + 1);
    // "Ann <a@x>" gives "a@x"; a "<" without a later ">" falls through to the whole trimmed text.
    if (gt != std::string::npos) return platform::Trim(Text.substr(lt + 1, gt - lt - 1), " \t\r\n");
  }
  return platform::Trim(Text, " \t\r\n");
}

std::string EncodeHeaderText(const std::string& Text) {
  std::string s = OneLine(Text);
  if (IsPrintableAscii(s)) return s;
  // Encoded words of at most 45 bytes, cut between UTF-8 characters.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // 45 bytes encode to 60 Base64 characters, so each word with its "=?UTF-8?B?" and "?=" is 72
    // characters long.
    size_t n = std::min<size_t>(45, s.size() - i);
    while (i + n < s.size() && n > 0 && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) --n;
    // When all candidate bytes are continuation bytes, the full 45 is taken again so the loop
    // still advances.
    if (n == 0) n = std::min<size_t>(45, s.size() - i);
    // Words after the first start on a folded line: CR LF and a blank.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + EncodeMimeString(s.substr(i, n)) + "?=";
    i += n;
  }
  return out;
}

// ---- the client

TSmtpClient::TSmtpClient() = default;
TSmtpClient::~TSmtpClient() = default;

void TSmtpClient::Reset() {
  // The server settings and the session log are left alone; Send clears the log itself.
  FEncoded.clear();
  FAttachments.clear();
  FTextBody.clear();
  FHTMLBody.clear();
}

bool TSmtpClient::AddAttachment(const std::string& Line) {
  size_t eq = Line.find('=');
  // Text after the first "=" is the path and text before it the content id; without "=" the whole
  // line is the path.
  std::string path = eq == std::string::npos ? Line : Line.substr(eq + 1);
  struct stat st {};
  // An empty path, a missing file or anything other than a regular file, such as a folder, is
  // refused; the line is stored as given and checked again in BuildMessage.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FAttachments.push_back(Line);
  return true;
}

std::string TSmtpClient::BuildMessage(const std::string& From, const std::vector<std::string>& To,
                                      const std::vector<std::string>& CC, const std::string& Subject) const {
  // Joins the mailboxes with ", ", each prepared by HeaderMailbox.
  auto joinMailboxes = [](const std::vector<std::string>& list) {
    std::string s;
    for (const auto& m : list) s += (s.empty() ? "" : ", ") + HeaderMailbox(m);
    return s;
  };
  std::string exe = platform::ExeName();
  size_t dot = exe.rfind('.');
  // Strips the last extension: "app.bin" gives "app"; dot > 0 keeps a name such as ".hidden"
  // whole.
  if (dot != std::string::npos && dot > 0) exe.resize(dot);

  std::string head = "From: " + HeaderMailbox(From) + "\r\n";
  head += "To: " + joinMailboxes(To) + "\r\n";
  if (!CC.empty()) head += "CC: " + joinMailboxes(CC) + "\r\n";
  head += "Subject: " + EncodeHeaderText(Subject) + "\r\n";
  head += "Date: " + DateHeader() + "\r\n";
  head += "X-Mailer: Synapse " + OneLine(exe) + "\r\n";
  head += "MIME-Version: 1.0\r\n";

  std::vector<std::string> alternative;
  // The plain part is built when the text body has lines or both bodies are empty, so the
  // alternative multipart has at least one part.
  if (!FTextBody.empty() || FHTMLBody.empty()) alternative.push_back(TextPart("plain", FTextBody));
  if (!FHTMLBody.empty()) alternative.push_back(TextPart("html", FHTMLBody));
  // Nesting: mixed holds related, then the attachments; related holds the alternative bodies, then
  // the inline parts.
  std::vector<std::string> related{Multipart("alternative", alternative)};
  std::vector<std::string> mixed;
  std::vector<std::string> attached;
  for (const auto& line : FAttachments) {
    size_t eq = line.find('=');
    std::string path = eq == std::string::npos ? line : line.substr(eq + 1);
    struct stat st {};
    // A file removed since AddAttachment is left out without notice.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // gone meanwhile
    if (eq != std::string::npos) {
      // The text before "=" becomes the Content-ID, so the part sits with the bodies that refer to
      // it.
      related.push_back(BinaryPart(path, line.substr(0, eq)));
    } else {
      attached.push_back(BinaryPart(path, {}));
    }
  }
  mixed.push_back(Multipart("related", related));
  for (auto& a : attached) mixed.push_back(std::move(a));
  return head + Multipart("mixed", mixed);
}

bool TSmtpClient::Send(const std::string& From, const std::string& To, const std::string& Subject,
                       const std::string& CC, const std::string& BCC) {
  FSessionLog.clear();
  // Declared before the session, so the session's TLS shutdown and close also run with SIGPIPE
  // blocked.
  TNoSigPipe noSigPipe;
  // Only To and CC reach the headers; BCC addresses are used only as RCPT TO recipients below.
  FEncoded = BuildMessage(From, SplitAddressList(To), SplitAddressList(CC), Subject);

  std::string port = FPort;
  int portNumber = 0;
  // Digits only, stopping once the value passes 65535: "587" gives 587, while "", "abc", "0" and
  // "70000" all give port 25.
  for (char c : port) {
    if (c < '0' || c > '9') {
      portNumber = -1;
      break;
    }
    portNumber = portNumber * 10 + (c - '0');
    if (portNumber > 65535) break;
  }
  if (port.empty() || portNumber <= 0 || portNumber > 65535) port = "25", portNumber = 25;
  // FImplicitTLS -1 leaves the choice to the port: 465 means TLS from the first byte.
  const bool implicitTLS = FImplicitTLS < 0 ? portNumber == 465 : FImplicitTLS == 1;

  TSession s;
  // A timeout of zero or less gives 60 s.
  s.TimeoutMs = FTimeoutMs > 0 ? FTimeoutMs : 60000;

  // Log in: connect, greeting, EHLO, TLS, authentication.
  std::vector<std::string> caps;
  auto hello = [&]() {
    std::string me = platform::MachineName();
    if (me.empty()) me = "localhost";
    // The machine name is the EHLO argument, "localhost" when it is unknown.
    if (s.Command("EHLO " + me) == 250) {
      caps.clear();
      for (size_t i = 1; i < s.ReplyLines.size(); ++i) {
        // Drops the four characters of "250-" or "250 " and uppercases the rest: "250-auth plain
        // login" gives "AUTH PLAIN LOGIN".
        std::string c = s.ReplyLines[i].size() > 4 ? s.ReplyLines[i].substr(4) : std::string();
        for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        caps.push_back(c);
      }
      return true;
    }
    // After a HELO no extension is known, so STARTTLS, AUTH PLAIN and SIZE are not used.
    caps.clear();
    return s.Command("HELO " + me) == 250;
  };
  auto capability = [&](const std::string& name) -> std::string* {
    for (auto& c : caps)
      if (c == name || c.rfind(name + " ", 0) == 0 || c.rfind(name + "=", 0) == 0) return &c;
    return nullptr;
  };
  auto login = [&]() {
    if (FHost.empty()) return s.Fail("No server address");
    if (!s.Connect(FHost, port)) return false;
    bool secure = false;
    if (implicitTLS) {
      if (!s.StartTLS(FHost, FCAFile)) return false;
      secure = true;
    }
    // With implicit TLS the greeting is read only after the handshake; any 2xx reply is accepted.
    if (s.ReadReply() / 100 != 2) return false;
    if (!hello()) return false;
    // Without FAutoTLS, or when the server does not offer STARTTLS, a session without a password
    // goes on unencrypted.
    if (!secure && FAutoTLS && capability("STARTTLS")) {
      if (s.Command("STARTTLS") != 220) return false;
      if (!s.StartTLS(FHost, FCAFile)) return false;
      secure = true;
      // The capabilities are read again after TLS, since the server may offer others there.
      if (!hello()) return false;
    }
    if (FPassword.empty()) return true;
    // The password never goes over an unencrypted connection.
    if (!secure) return s.Fail("The server offers no TLS; the password is not sent without encryption");
    std::string* auth = capability("AUTH");
    // Padding with blanks makes "PLAIN" match only as a whole word: "AUTH LOGIN PLAIN" contains "
    // PLAIN ".
    bool plain = auth && (" " + *auth + " ").find(" PLAIN ") != std::string::npos;
    if (plain) {
      // An empty authorization identity, then the user name and the password, each preceded by a
      // NUL byte.
      std::string token = std::string(1, '\0') + FUserName + std::string(1, '\0') + FPassword;
      return s.Command("AUTH PLAIN " + EncodeMimeString(token)) == 235;
    }
    // AUTH LOGIN asks for the user name and the password in turn, each step expecting 334 and the
    // last 235.
    if (s.Command("AUTH LOGIN") != 334) return false;
    if (s.Command(EncodeMimeString(FUserName)) != 334) return false;
    return s.Command(EncodeMimeString(FPassword)) == 235;
  };

  bool loggedIn = login();
  // Only the server's reply is logged, never the lines sent, so the credentials stay out of the
  // log.
  AddLog("Login: " + s.LastReply);
  if (!loggedIn) return false;

  bool result = false;
  std::string from = OneLine(GetEmailAddr(From));
  std::string mailFrom = "MAIL FROM:<" + from + ">";
  // SIZE announces the message length in bytes before dot-stuffing.
  if (capability("SIZE")) mailFrom += " SIZE=" + std::to_string(FEncoded.size());
  bool sent = s.Command(mailFrom) == 250;
  AddLog("Mail from " + from + ": " + s.LastReply);
  if (sent) {
    std::vector<std::string> all = SplitAddressList(To);
    for (const auto& list : {CC, BCC})
      for (auto& a : SplitAddressList(list)) all.push_back(a);
    bool anyone = false;
    for (const auto& r : all) {
      std::string addr = OneLine(GetEmailAddr(r));
      // An entry that yields no address is skipped; with none left, DATA is never sent.
      if (addr.empty()) continue;
      anyone = true;
      int code = s.Command("RCPT TO:<" + addr + ">");
      // 251 also counts as accepted; the first refused recipient stops the loop and the message is
      // not sent.
      sent = sent && (code == 250 || code == 251);
      AddLog("Mail to " + addr + ": " + s.LastReply);
      if (!sent) break;
    }
    if (sent && anyone) {
      // DATA must answer 354, the stuffed message and its ".\r\n" must be written, and the final
      // reply must be 250.
      bool data = s.Command("DATA") == 354 && s.WriteAll(DotStuff(FEncoded) + ".\r\n") && s.ReadReply() == 250;
      AddLog("Send: " + s.LastReply);
      result = data;
    }
  }
  // QUIT is sent even after a refused sender or recipient; its reply does not change the result.
  s.Command("QUIT");
  AddLog("Logout: " + s.LastReply);
  return result;
}

}  // namespace korvel

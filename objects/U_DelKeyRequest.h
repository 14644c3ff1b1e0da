#pragma once
// korvelhost's answer to the crypto library's question before it deletes the own key
// container: a Yes/No question to the user that names the site asking, the certificate and
// the key container, with No as the default button. The library's callback carries only
// the container's name, so the command that asks the engine to delete its key sets the rest
// (the page's Origin, the certificate's subject) for its own thread around the engine call.
// Without such a command, while a question of the same site is still open, or without a
// person to answer (no-GUI dialogs), the answer is No: the key stays.
#include <cstdint>
#include <string>

namespace korvel {

class TTraceSender;

// The crypto-library callback type: the container to delete and the caller's data; the
// container is deleted only when the answer is 1.
using TDelKeyRequestFunc = int32_t (*)(const char16_t* KeyName, const void* Data, int32_t Size);

inline constexpr int32_t cDelKeyConfirmed = 1;
inline constexpr int32_t cDelKeyRefused = 0;

// What the question names besides the container.
struct TDelKeyRequestContext {
  std::string Origin;   // the page's Origin
  std::string Subject;  // the subject of the engine's current certificate, read before the call
  const TTraceSender* Sender = nullptr;  // the script object whose command runs (log records)
};

// Makes Context the one of the calling thread while the scope lives (the one before comes
// back afterwards).
class TDelKeyRequestScope {
 public:
  explicit TDelKeyRequestScope(TDelKeyRequestContext Context);
  ~TDelKeyRequestScope();
  TDelKeyRequestScope(const TDelKeyRequestScope&) = delete;
  TDelKeyRequestScope& operator=(const TDelKeyRequestScope&) = delete;

 private:
  TDelKeyRequestContext FContext;
  const TDelKeyRequestContext* FPrevious;
};

// The callback korvelhost hands to every engine it creates. Data is never shown.
int32_t DelKeyRequestCallback(const char16_t* KeyName, const void* Data, int32_t Size);

// The question's caption and text in the program's language, read from the program's own
// texts (never from texts a page loaded). The names are shown as VisibleText writes them
// (control, direction and invisible characters as \uXXXX), and a name is never read as a
// placeholder.
std::string DelKeyQuestionCaption();
std::string DelKeyQuestionText(const std::string& Origin, const std::string& Subject, const std::string& Container);

// The question before a token engine deletes its key pair from the token: the site asking,
// the key as the token names it, the token, and the certificate as the page named it (a
// page hands a token engine its certificate; the token does not vouch for it). The same
// rules as above: No by default, No without a person to answer, and one open deletion
// question per site, shared with the question above.
struct TTokenDelKeyRequest {
  std::string Origin;       // the page's Origin
  std::string KeyLabel;     // the private key's label, read from the token
  std::string KeyID;        // the private key's ID, read from the token, as text
  std::string TokenLabel;
  std::string TokenSerial;
  std::string Subject;      // the subject of the certificate the page gave
  const TTraceSender* Sender = nullptr;  // for the log records
};

// True only when the user answered Yes.
bool TokenDelKeyRequest(const TTokenDelKeyRequest& Request);
std::string TokenDelKeyQuestionText(const TTokenDelKeyRequest& Request);

}  // namespace korvel

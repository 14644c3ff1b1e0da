#pragma once
// The crypto library's user callbacks: password and PIN requests, the touch-memory request
// and the debug-text sink. Each password request runs one TRequestShowForm, which asks
// through a TRequestForm owned by the script object whose crypto-library call is running,
// and copies the entry into the caller's UTF-16 buffer.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvel {

class TObject;
class TLocalizeParentObject;

// Callback results: "true" has all bits set.
inline constexpr int32_t cCallbackTrue = -1;
inline constexpr int32_t cCallbackFalse = 0;

// The callback types of the crypto-library interface. Buffer holds BufferSize characters
// and a terminating zero.
using TPassRequestFunc = int32_t (*)(char16_t* Buffer, int32_t BufferSize);
using TPassRequestExFunc = int32_t (*)(const char16_t* KeyName, char16_t* Buffer, int32_t BufferSize);
using TPassRequestEx2Func = int32_t (*)(const char16_t* KeyName, char16_t* Buffer, int32_t BufferSize,
                                        int32_t Flags);
enum TTMRequest : uint8_t { StartTMRequest = 0, StopTMRequest = 1 };
using TTMRequestFunc = int32_t (*)(uint8_t Request);

// The script object whose crypto-provider object keeps the result of the last password
// dialog of a callback (0 confirmed, 1 otherwise).
class TShowDialogResultReceiver {
 public:
  virtual ~TShowDialogResultReceiver() = default;
  virtual void SetLastShowDialogResult(int32_t Value) = 0;
};

// One callback's request, carried to the request form and back.
class TRequestShowForm {
 public:
  std::string KeyName;
  std::string RequestPinCaption, WarningCaption, SignDataCaption;  // traced only
  std::string Password;
  int32_t MaxLen = 0;
  int32_t Result = 1;  // 0 when the user confirmed
  TLocalizeParentObject* Sender = nullptr;
  int32_t DialogType = 0;

  // Runs the request form's PIN dialog; true when confirmed.
  bool Show();
};

// Runs one request for the callback Name. Kind >= 0 selects the dialog type Kind + 3. On a
// confirmed entry of at most MaxLen UTF-16 characters the entry and a terminating zero are
// copied into Buffer; a longer entry is refused with a message (never cut: a cut PIN costs
// a token retry) and the buffer is left untouched, as on cancel.
bool RunRequestShowForm(const std::string& Name, const std::string& KeyName, char16_t* Buffer, int32_t MaxLen,
                        int32_t Kind);
// The same for callers inside the program: a 255-character buffer, the entry as text.
bool KeyPasswordRequest(const std::string& KeyName, std::string& Password, int32_t Kind);

int32_t PasswordRequestCallback(char16_t* Buffer, int32_t BufferSize);
int32_t KeyPasswordRequestCallback(const char16_t* KeyName, char16_t* Buffer, int32_t BufferSize);
int32_t KeyPasswordRequestCallback2(const char16_t* KeyName, char16_t* Buffer, int32_t BufferSize, int32_t Flags);
// Start: opens the touch-memory window (or counts one more request); stop: counts one
// down and closes the window at 0. Answers 0.
int32_t TouchMemoryRequestCallback(uint8_t Request);
// The crypto library's debug text: "Anvil: " + Text through the crypto-library logger, and
// only while the configured log level is Debug.
void AnvilDebugSink(const char16_t* Text);

// The touch-memory window: a non-modal themed message that stays on top. The GUI installs
// the factory; without one (no GUI) the message of the first start request goes to the log
// and the requests are counted.
inline constexpr const char* kTouchMemoryCaption = "Touch memory request";
inline constexpr const char* kTouchMemoryMessage = "Please insert touch memory device into slot ...";
class ITouchMemoryWindow {
 public:
  virtual ~ITouchMemoryWindow() = default;
  virtual void Show(const std::string& Caption, const std::string& Message) = 0;
};
using TTouchMemoryWindowFactory = std::function<std::unique_ptr<ITouchMemoryWindow>(TObject* Owner)>;
void SetTouchMemoryWindowFactory(TTouchMemoryWindowFactory Factory);
// Open touch-memory requests (0: no window).
int32_t TouchMemoryRequestCount();
// Unit end: a window left open is freed.
void StopThreadVoRIUnit();

// The text of an entry longer than the buffer; placeholder MaxLen.
inline constexpr const char* kEntryTooLongID = "AXRCP_ERR_EntryTooLong";

}  // namespace korvel

#pragma once
// Log levels and the global entry points through which the tray program logs.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Qn_ShortValues.h"
#include "objects/QnPluginLoger.h"

namespace korvel {

enum TLogLevel : uint8_t { ltError = 0, ltWarning = 1, ltInfo = 2, ltDetails = 3, ltDebug = 4 };

inline constexpr TLogLevel cDefaultLogLevel = ltDetails;

// "Error", "Warning", "Info", "Details", "Debug"; empty for a value outside 0..4.
std::string LogLevelName(uint8_t Level);
// True for the name of a level (without regard to case).
bool IsLogLevelName(const std::string& Name);
// The level of that name (without regard to case); Details for an unknown name.
TLogLevel LogLevelFromName(const std::string& Name);
// The settings' level while the settings object exists, else Details.
TLogLevel CurrentLogLevel();
// "Уровень журналирования: " + the current level's name in capitals.
std::string GetLogLevelText();
// Levels 0 and 1 always; 2 to 4 up to the current level.
bool LevelEnabled(uint8_t Level);

// One record when logging is on and the level is enabled: level 0 an Error record, any
// other level a Message record; Data, when not empty, follows as a parameter name.
void AddToLog(const TTraceSender* Sender, const std::string& Text, uint8_t Level,
              const std::string& Data = std::string());
// AddToLog, and the same text as one line on standard error: for what the user must learn
// even when no log is kept or nobody reads it (a port that cannot be bound, no tray).
void AddToLogAndStderr(const std::string& Text, uint8_t Level, const std::string& Data = std::string());
// "Exception " + class + ": " + message, after Context + ": " when Context is given,
// at level 0.
void LogException(const TTraceSender* Sender, const std::string& Context, const std::exception& E);

std::shared_ptr<TQnPluginLoger> GetLoger();

// Secrets in log texts. A name marks a secret when it looks like a PIN, password or login
// (pin, pin1, pincode, pass, password, pwd, login ... without regard to case).
bool IsSecretName(const std::string& Name);
// "*****" in place of a non-empty Value when Name marks a secret.
std::string MaskSecretValue(const std::string& Name, const std::string& Value);
// The text with secret values masked: JSON members whose names mark a secret (and the
// value of a two-member {"name": "<secret name>", "value": ...} pair, as command
// parameters come), and name=value pairs whose names mark a secret.
std::string MaskSecrets(const std::string& Text);
inline constexpr const char* cMaskedSecret = "*****";

// Secrets by what a script member is, whatever a page calls its parameters. Args are the
// texts of a call's arguments in order; for "GetProperty" and "SetProperty" they are the
// property name and the value.
// True when the argument at Index holds a secret: by the table of script methods (PINs
// and passwords by position), by a name-value pair whose name marks a secret (the
// parameter methods: SetCryptoParamValue("PIN", v)), or for a secret property's value.
bool IsSecretArgument(const std::string& Method, const std::vector<std::string>& Args, size_t Index);
// True when the call's result is a secret (a secret property read, a secret parameter
// read by name).
bool IsSecretResult(const std::string& Method, const std::vector<std::string>& Args);
// Properties whose values are secrets: secret names, and the text typed into the input
// dialog.
bool IsSecretProperty(const std::string& Name);
// XML with the values of secret attributes (Password="...") and the texts of secret
// elements (<PIN>...</PIN>) masked.
std::string MaskSecretXML(const std::string& Text);
// While it lives, the calling thread's start records of the method mark the arguments at
// these positions as secrets: the command layer knows the names a page gave them
// ({"Pswd": ...}), the object's own traces see only the values.
class TSecretArgsScope {
 public:
  TSecretArgsScope(std::string Method, std::vector<size_t> Positions);
  ~TSecretArgsScope();
  TSecretArgsScope(const TSecretArgsScope&) = delete;
  TSecretArgsScope& operator=(const TSecretArgsScope&) = delete;
  // True when a scope of the calling thread marks that argument of the method.
  static bool Marks(const std::string& Method, size_t Index);

 private:
  std::string FMethod;
  std::vector<size_t> FPositions;
  const TSecretArgsScope* FOuter;
};
// Values a page gave or a command produced, in log texts: below Debug a log holds no
// more than cPageValueLimit bytes of one value; a document or a reply kept in a page's
// objects would otherwise be written out at its full size on every write or read.
// A value as log records and lines show it: whole at Debug or up to cPageValueLimit bytes;
// longer ones below Debug as their length alone. Only what is shown is copied.
std::string ValueForLog(std::string_view Value);
// A text a page writes to the log on purpose: whole at Debug or up to cPageValueLimit
// bytes; longer ones below Debug as their first cPageValueLimit bytes and their length.
std::string NoteForLog(std::string_view Text);
// Any text on its way to a trace record: MaskSecrets and MaskSecretXML.
std::string MaskTraceText(const std::string& Text);

}  // namespace korvel

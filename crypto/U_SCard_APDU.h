#pragma once
// The smart-card channel: PC/SC through "winscard.dll" (pcsc-lite here, through the library
// table), one resource-manager context, at most one card connection, the reader list, and
// command APDUs checked for both the PC/SC result and the card's status word. Every step is
// traced through the plug-in logger when one exists; every failure also goes to OnError.
// Failures never raise.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/U_LibUtils.h"
#include "objects/QnPluginLogerBase.h"

namespace korvel {

// The symbolic name of a PC/SC result (SCARD_E_NO_SMARTCARD, ...); "UNKNOWN" for a code
// outside the table.
std::string SCardResultName(uint32_t Code);
// The platform's message text for a PC/SC result; "Unknown MessageId" outside the table.
std::string SCardResultDescription(uint32_t Code);

// Error types the channel reports (the worker error types of the token workers).
inline constexpr int32_t cSCardErrorSmartCard = 3;  // a PC/SC result
inline constexpr int32_t cSCardErrorAPDU = 4;       // a card status word other than 9000

class TSCardAPDU : public TTraceSender {
 public:
  // Turns a card status word into a text.
  using TGetErrorTextEvent = std::function<void(uint32_t Code, std::string& Text)>;
  // Receives every failure: the code, its type (3 PC/SC result, 4 status word), a text and
  // the name of the call.
  using TErrorEvent =
      std::function<void(uint32_t Code, int32_t ErrorType, const std::string& Text, const std::string& FunctionName)>;

  // Binds the PC/SC library, establishes a context and lists the readers.
  TSCardAPDU();
  // Closes the connection and the context and lets the library go.
  ~TSCardAPDU() override;
  TSCardAPDU(const TSCardAPDU&) = delete;
  TSCardAPDU& operator=(const TSCardAPDU&) = delete;

  std::string ClassName() const override { return "TSCardAPDU"; }

  // The library is bound and a context exists.
  bool IsReady() const;
  // Lists the readers into Readers; a failure leaves Readers unchanged.
  bool LoadReaders();
  // Connects to the card in Reader (shared, T=0 or T=1); the connected reader is reused.
  bool Connect(const std::string& Reader);
  // Closes the connection (leaving the card); the fields are cleared also when that fails.
  void Disconnect();
  // Sends Command and checks the result and the status word. MaxResponse > 0 sizes Response
  // to that many bytes first; ResponseLength receives the bytes answered, data then SW1 SW2.
  // A response without a status word (fewer than 2 bytes) fails as status word 0x0000.
  bool Transmit(const std::vector<uint8_t>& Command, std::vector<uint8_t>& Response, uint32_t& ResponseLength,
                const std::string& Name, int32_t MaxResponse);

  const std::vector<std::string>& Readers() const { return FReaders; }
  const std::string& ReaderName() const { return FReaderName; }
  bool Loaded() const { return FLoaded; }
  // The active protocol of the connection (1 = T=0, 2 = T=1), 0 without one.
  uint32_t Protocol() const { return static_cast<uint32_t>(FProtocol); }

  TGetErrorTextEvent OnGetErrorText;
  TErrorEvent OnError;

 private:
  // PC/SC types of pcsc-lite on this platform (LONG and DWORD are the C long types).
  using LONG = long;
  using DWORD = unsigned long;
  using SCARDCONTEXT = long;
  using SCARDHANDLE = long;
  struct SCARD_IO_REQUEST {
    unsigned long dwProtocol;
    unsigned long cbPciLength;
  };

  // Logs the result of a PC/SC call under Name and reports a failure; true for success.
  bool CheckResult(LONG Result, const std::string& Name);

  LONG (*SCardEstablishContext)(DWORD, const void*, const void*, SCARDCONTEXT*) = nullptr;
  LONG (*SCardReleaseContext)(SCARDCONTEXT) = nullptr;
  LONG (*SCardListReadersA)(SCARDCONTEXT, const char*, char*, DWORD*) = nullptr;
  LONG (*SCardConnectA)(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE*, DWORD*) = nullptr;
  LONG (*SCardDisconnect)(SCARDHANDLE, DWORD) = nullptr;
  LONG (*SCardTransmit)(SCARDHANDLE, const SCARD_IO_REQUEST*, const uint8_t*, DWORD, SCARD_IO_REQUEST*, uint8_t*,
                        DWORD*) = nullptr;

  std::string FReaderName;
  SCARDCONTEXT FContext = 0;
  SCARDHANDLE FCard = 0;
  DWORD FProtocol = 0;
  bool FLoaded = false;
  bool FHoldsLibrary = false;
  std::vector<std::string> FReaders;
  TProcPoints FProcPoints;
};

}  // namespace korvel

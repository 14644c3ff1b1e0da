/*
 * Wraps the PC/SC smart-card API for one card connection at a time. The constructor binds the six
 * PC/SC entry points by name, opens a user-scope context and fills the reader list. Connect,
 * Transmit and Disconnect then work on the single card handle, and the destructor closes the
 * handle, releases the context and unloads the library. Every PC/SC result passes through
 * CheckResult, which traces it and hands failures to OnError. Transmit also treats any card status
 * word other than 9000 as a failure, and the result table only turns codes into names and texts
 * for those messages.
 */
#include "crypto/U_SCard_APDU.h"

#include <algorithm>
#include <cstdio>

#include "objects/QnPluginLoger.h"

namespace korvel {

namespace {

// The same name keys the loading, the FindByName check and the unload in the destructor, so all
// three refer to one library entry.
const char* const cLibraryName = "winscard.dll";

// pcsc-lite exports the list and connect calls without the "A" of the ANSI forms.
const TProcNames cProcNames = {"SCardEstablishContext", "SCardReleaseContext", "SCardListReaders",
                               "SCardConnect",          "SCardDisconnect",     "SCardTransmit"};

// Arguments for the PC/SC calls: the context scope, the share mode and offered protocols for
// SCardConnect, and the disposition for SCardDisconnect. cProtocolT0 | cProtocolT1 is 3, which
// offers both protocols; the one in use comes back through the connect call's protocol
// out-parameter.
constexpr unsigned long cScopeUser = 0;
constexpr unsigned long cShareShared = 2;
constexpr unsigned long cProtocolT0 = 1;
constexpr unsigned long cProtocolT1 = 2;
constexpr unsigned long cLeaveCard = 0;

// One row of the lookup table: the 32-bit result code, its symbolic name and its message text.
struct TSCardResult {
  uint32_t Code;
  const char* Name;
  const char* Description;
};

// The PC/SC results with their symbolic names and the platform's message texts.
const TSCardResult cSCardResults[] = {
    {0x80100001, "SCARD_F_INTERNAL_ERROR", "An internal consistency check failed."},
    {0x80100002, "SCARD_E_CANCELLED", "The action was cancelled by an SCardCancel request."},
    {0x80100003, "SCARD_E_INVALID_HANDLE", "The supplied handle was invalid."},
    {0x80100004, "SCARD_E_INVALID_PARAMETER", "One or more of the supplied parameters could not be properly interpreted."},
    {0x80100005, "SCARD_E_INVALID_TARGET", "Registry startup information is missing or invalid."},
    {0x80100006, "SCARD_E_NO_MEMORY", "Not enough memory available to complete this command."},
    {0x80100007, "SCARD_F_WAITED_TOO_LONG", "An internal consistency timer has expired."},
    {0x80100008, "SCARD_E_INSUFFICIENT_BUFFER", "The data buffer to receive returned data is too small for the returned data."},
    {0x80100009, "SCARD_E_UNKNOWN_READER", "The specified reader name is not recognized."},
    {0x8010000A, "SCARD_E_TIMEOUT", "The user-specified timeout value has expired."},
    {0x8010000B, "SCARD_E_SHARING_VIOLATION", "The smart card cannot be accessed because of other connections outstanding."},
    {0x8010000C, "SCARD_E_NO_SMARTCARD", "The operation requires a Smart Card, but no Smart Card is currently in the device."},
    {0x8010000D, "SCARD_E_UNKNOWN_CARD", "The specified smart card name is not recognized."},
    {0x8010000E, "SCARD_E_CANT_DISPOSE", "The system could not dispose of the media in the requested manner."},
    {0x8010000F, "SCARD_E_PROTO_MISMATCH", "The requested protocols are incompatible with the protocol currently in use with the smart card."},
    {0x80100010, "SCARD_E_NOT_READY", "The reader or smart card is not ready to accept commands."},
    {0x80100011, "SCARD_E_INVALID_VALUE", "One or more of the supplied parameters values could not be properly interpreted."},
    {0x80100012, "SCARD_E_SYSTEM_CANCELLED", "The action was cancelled by the system, presumably to log off or shut down."},
    {0x80100013, "SCARD_F_COMM_ERROR", "An internal communications error has been detected."},
    {0x80100014, "SCARD_F_UNKNOWN_ERROR", "An internal error has been detected, but the source is unknown."},
    {0x80100015, "SCARD_E_INVALID_ATR", "An ATR obtained from the registry is not a valid ATR string."},
    {0x80100016, "SCARD_E_NOT_TRANSACTED", "An attempt was made to end a non-existent transaction."},
    {0x80100017, "SCARD_E_READER_UNAVAILABLE", "The specified reader is not currently available for use."},
    {0x80100018, "SCARD_P_SHUTDOWN", "The operation has been aborted to allow the server application to exit."},
    {0x80100019, "SCARD_E_PCI_TOO_SMALL", "The PCI Receive buffer was too small."},
    {0x8010001A, "SCARD_E_READER_UNSUPPORTED", "The reader driver does not meet minimal requirements for support."},
    {0x8010001B, "SCARD_E_DUPLICATE_READER", "The reader driver did not produce a unique reader name."},
    {0x8010001C, "SCARD_E_CARD_UNSUPPORTED", "The smart card does not meet minimal requirements for support."},
    {0x8010001D, "SCARD_E_NO_SERVICE", "The Smart Card Resource Manager is not running."},
    {0x8010001E, "SCARD_E_SERVICE_STOPPED", "The Smart Card Resource Manager has shut down."},
    {0x8010001F, "SCARD_E_UNEXPECTED", "An unexpected card error has occurred."},
    {0x80100020, "SCARD_E_ICC_INSTALLATION", "No Primary Provider can be found for the smart card."},
    {0x80100021, "SCARD_E_ICC_CREATEORDER", "The requested order of object creation is not supported."},
    {0x80100022, "SCARD_E_UNSUPPORTED_FEATURE", "This smart card does not support the requested feature."},
    {0x80100023, "SCARD_E_DIR_NOT_FOUND", "The identified directory does not exist in the smart card."},
    {0x80100024, "SCARD_E_FILE_NOT_FOUND", "The identified file does not exist in the smart card."},
    {0x80100025, "SCARD_E_NO_DIR", "The supplied path does not represent a smart card directory."},
    {0x80100026, "SCARD_E_NO_FILE", "The supplied path does not represent a smart card file."},
    {0x80100027, "SCARD_E_NO_ACCESS", "Access is denied to this file."},
    {0x80100028, "SCARD_E_WRITE_TOO_MANY", "The smartcard does not have enough memory to store the information."},
    {0x80100029, "SCARD_E_BAD_SEEK", "There was an error trying to set the smart card file object pointer."},
    {0x8010002A, "SCARD_E_INVALID_CHV", "The supplied PIN is incorrect."},
    {0x8010002B, "SCARD_E_UNKNOWN_RES_MNG", "An unrecognized error code was returned from a layered component."},
    {0x8010002C, "SCARD_E_NO_SUCH_CERTIFICATE", "The requested certificate does not exist."},
    {0x8010002D, "SCARD_E_CERTIFICATE_UNAVAILABLE", "The requested certificate could not be obtained."},
    {0x8010002E, "SCARD_E_NO_READERS_AVAILABLE", "Cannot find a smart card reader."},
    {0x8010002F, "SCARD_E_COMM_DATA_LOST", "A communications error with the smart card has been detected.  Retry the operation."},
    {0x80100030, "SCARD_E_NO_KEY_CONTAINER", "The requested key container does not exist on the smart card."},
    {0x80100031, "SCARD_E_SERVER_TOO_BUSY", "The Smart Card Resource Manager is too busy to complete this operation."},
    {0x80100032, "SCARD_E_PIN_CACHE_EXPIRED", "The smart card PIN cache has expired."},
    {0x80100033, "SCARD_E_NO_PIN_CACHE", "The smart card PIN cannot be cached."},
    {0x80100034, "SCARD_E_READ_ONLY_CARD", "The smart card is read only and cannot be written to."},
    {0x80100065, "SCARD_W_UNSUPPORTED_CARD", "The reader cannot communicate with the smart card, due to ATR configuration conflicts."},
    {0x80100066, "SCARD_W_UNRESPONSIVE_CARD", "The smart card is not responding to a reset."},
    {0x80100067, "SCARD_W_UNPOWERED_CARD", "Power has been removed from the smart card, so that further communication is not possible."},
    {0x80100068, "SCARD_W_RESET_CARD", "The smart card has been reset, so any shared state information is invalid."},
    {0x80100069, "SCARD_W_REMOVED_CARD", "The smart card has been removed, so that further communication is not possible."},
    {0x8010006A, "SCARD_W_SECURITY_VIOLATION", "Access was denied because of a security violation."},
    {0x8010006B, "SCARD_W_WRONG_CHV", "The card cannot be accessed because the wrong PIN was presented."},
    {0x8010006C, "SCARD_W_CHV_BLOCKED", "The card cannot be accessed because the maximum number of PIN entry attempts has been reached."},
    {0x8010006D, "SCARD_W_EOF", "The end of the smart card file has been reached."},
    {0x8010006E, "SCARD_W_CANCELLED_BY_USER", "The action was cancelled by the user."},
    {0x8010006F, "SCARD_W_CARD_NOT_AUTHENTICATED", "No PIN was presented to the smart card."},
    {0x80100070, "SCARD_W_CACHE_ITEM_NOT_FOUND", "The requested item could not be found in the cache."},
    {0x80100071, "SCARD_W_CACHE_ITEM_STALE", "The requested cache item is too old and was deleted from the cache."},
    {0x80100072, "SCARD_W_CACHE_ITEM_TOO_BIG", "The new cache item exceeds the maximum per-item size defined for the cache."},
};

// Linear search over the table. A code that no row holds, such as 0 or 0x80100040, gives nullptr,
// which the two public lookups turn into their fallback texts.
const TSCardResult* FindResult(uint32_t Code) {
  for (const auto& r : cSCardResults)
    if (r.Code == Code) return &r;
  return nullptr;
}

// Upper-case hex, zero-padded to Digits: HexText(0x8010000C, 8) gives "8010000C" and
// HexText(0x9000, 4) gives "9000". A 32-bit value needs at most 8 digits plus the NUL, so the
// 16-byte buffer always fits.
std::string HexText(uint32_t Value, int Digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", Digits, Value);
  return buf;
}

// Bytes 0 to 32 count, which covers NUL, the control characters and the space. The unsigned cast
// keeps bytes from 128 up, which are negative as a signed char, out of the test.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

std::string SCardResultName(uint32_t Code) {
  const TSCardResult* r = FindResult(Code);
  return r ? r->Name : "UNKNOWN";
}

std::string SCardResultDescription(uint32_t Code) {
  const TSCardResult* r = FindResult(Code);
  return r ? r->Description : "Unknown MessageId";
}

// Each pointer is listed at the same position as its exported name in cProcNames, so the two lists
// must be kept in the same order.
TSCardAPDU::TSCardAPDU()
    : FProcPoints{ProcPoint(SCardEstablishContext), ProcPoint(SCardReleaseContext), ProcPoint(SCardListReadersA),
                  ProcPoint(SCardConnectA),         ProcPoint(SCardDisconnect),     ProcPoint(SCardTransmit)} {
  TQnLibManager* manager = GetLibManager();
  FLoaded = manager->LoadProcs(cLibraryName, FProcPoints, static_cast<const TPathList*>(nullptr), cProcNames);
  // A library that loads but lacks an entry point is still held once; it is let go with
  // the channel.
  FHoldsLibrary = FLoaded || manager->FindByName(cLibraryName) != nullptr;
  // Without the entry points FContext stays 0, so IsReady is false and Connect, Transmit and
  // LoadReaders all return false early.
  if (!FLoaded) return;
  SCARDCONTEXT context = 0;
  // The context goes through a local and is stored only on success, so a failed establish leaves
  // FContext at 0. The reader list is loaded only with a working context.
  if (CheckResult(SCardEstablishContext(cScopeUser, nullptr, nullptr, &context), "SCardEstablishContext")) {
    FContext = context;
    LoadReaders();
  }
}

TSCardAPDU::~TSCardAPDU() {
  // The card handle is closed before the context it belongs to is released; both PC/SC calls are
  // made only when the entry points were bound.
  if (FLoaded) {
    Disconnect();
    if (FContext != 0) {
      CheckResult(SCardReleaseContext(FContext), "SCardReleaseContext");
      FContext = 0;
    }
  }
  // This runs independently of FLoaded, matching the hold recorded in FHoldsLibrary by the
  // constructor.
  if (FHoldsLibrary) GetLibManager()->UnloadLibrary(cLibraryName, &FProcPoints);
}

bool TSCardAPDU::IsReady() const { return FLoaded && FContext != 0; }

// A result of 0 is success and is traced as "Name ... OK". Any other value is traced with its
// code, table name and text; for example, 0x8010000C gives "0x8010000C [SCARD_E_NO_SMARTCARD]". It
// is then passed to OnError as type cSCardErrorSmartCard with an empty text, and without a logger
// or handler the failure is only returned as false.
bool TSCardAPDU::CheckResult(LONG Result, const std::string& Name) {
  auto loger = GetPluginLoger();
  if (Result == 0) {
    if (loger) loger->TraceMessage(this, Name + " ... OK");
    return true;
  }
  // The conversion to uint32_t keeps the low 32 bits, so the code compares with the table's values
  // whether LONG held it as a negative or a positive number.
  const auto code = static_cast<uint32_t>(Result);
  if (loger)
    loger->TraceErrorEx(this, Name + " ... Failed", {"0x" + HexText(code, 8) + " [" + SCardResultName(code) + "]"},
                        {SCardResultDescription(code)});
  if (OnError) OnError(code, cSCardErrorSmartCard, std::string(), Name);
  return false;
}

// Uses the two-call pattern: the first call with a null buffer asks for the needed size, and the
// second fills a buffer of that size. Either failure returns false before FReaders is touched.
bool TSCardAPDU::LoadReaders() {
  if (!IsReady()) return false;
  DWORD size = 0;
  if (!CheckResult(SCardListReadersA(FContext, nullptr, nullptr, &size), "SCardListReaders #1")) return false;
  std::string buffer(size, '\0');
  if (!CheckResult(SCardListReadersA(FContext, nullptr, buffer.data(), &size), "SCardListReaders #2")) return false;
  // The second call may report a smaller length than the first; the buffer is cut to it and never
  // grown past what was allocated.
  buffer.resize(std::min<size_t>(size, buffer.size()));

  // Trim blanks, control characters and NULs at both ends; the NULs left separate the names.
  size_t first = 0, last = buffer.size();
  while (first < last && IsBlankOrControl(buffer[first])) ++first;
  while (last > first && IsBlankOrControl(buffer[last - 1])) --last;
  // For "Reader A\0Reader B\0\0" the trailing NULs go and trimmed is "Reader A\0Reader B". Blanks
  // at the start of the first name and at the end of the last are removed as well.
  const std::string trimmed = buffer.substr(first, last - first);

  // Split at the NUL separators, so a name that holds a comma stays whole.
  std::vector<std::string> names;
  // The reader names joined with commas, used only for the trace text.
  std::string shown;
  // An empty trimmed text leaves names empty, so FReaders is cleared and the trace shows an empty
  // text.
  if (!trimmed.empty()) {
    size_t start = 0;
    // Each NUL ends one name, and the last name runs to the end. The example gives {"Reader A",
    // "Reader B"}; two adjacent inner NULs would add an empty name.
    for (;;) {
      const size_t nul = trimmed.find('\0', start);
      names.push_back(trimmed.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
      if (nul == std::string::npos) break;
      start = nul + 1;
    }
    // For the example, shown becomes "Reader A,Reader B".
    shown = trimmed;
    for (char& c : shown)
      if (c == '\0') c = ',';
  }
  // The list is replaced only after both PC/SC calls succeeded.
  FReaders = std::move(names);
  if (auto loger = GetPluginLoger()) loger->TraceMessageEx(this, "LoadReaders", {"SCardListReaders"}, {shown});
  return true;
}

bool TSCardAPDU::Connect(const std::string& Reader) {
  // Connecting again to the reader already held keeps the existing handle without a PC/SC call, so
  // callers may call Connect before every command. Any other reader, or a missing handle, first
  // drops the current connection.
  if (Reader == FReaderName && FCard != 0) return true;
  Disconnect();
  // Disconnect above runs even when not loaded, so the fields are cleared before this early
  // return.
  if (!FLoaded) return false;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  // The outputs are written only on success. A failed connect leaves FCard and FProtocol at 0 and
  // FReaderName empty from the Disconnect above.
  if (!CheckResult(SCardConnectA(FContext, Reader.c_str(), cShareShared, cProtocolT0 | cProtocolT1, &card, &protocol),
                   "SCardConnect [" + Reader + "]"))
    return false;
  FCard = card;
  FProtocol = protocol;
  FReaderName = Reader;
  return true;
}

void TSCardAPDU::Disconnect() {
  // The PC/SC call is made only for an open handle. The fields are reset whatever its result, so
  // the object is always left without a connection.
  if (FCard != 0 && FLoaded) CheckResult(SCardDisconnect(FCard, cLeaveCard), "SCardDisconnect");
  FReaderName.clear();
  FCard = 0;
  FProtocol = 0;
}

// Requires an open connection; without one it returns false at once and reports nothing. Response
// is the receive buffer: with MaxResponse 0 or less its current size is the capacity, and an empty
// vector is passed as a null buffer.
bool TSCardAPDU::Transmit(const std::vector<uint8_t>& Command, std::vector<uint8_t>& Response,
                          uint32_t& ResponseLength, const std::string& Name, int32_t MaxResponse) {
  if (FCard == 0 || !FLoaded) return false;
  if (MaxResponse > 0) Response.assign(static_cast<size_t>(MaxResponse), 0);
  // The capacity goes in through length and the answered count comes back in it: with MaxResponse
  // 128 and a 5-byte answer, length goes in as 128 and comes back as 5.
  ResponseLength = static_cast<uint32_t>(Response.size());

  // The send header carries the active protocol. For any protocol other than T=0 or T=1, a null
  // header is passed instead.
  SCARD_IO_REQUEST header{FProtocol, sizeof(SCARD_IO_REQUEST)};
  const bool known = FProtocol == cProtocolT0 || FProtocol == cProtocolT1;
  DWORD length = ResponseLength;
  const LONG result = SCardTransmit(FCard, known ? &header : nullptr, Command.data(),
                                    static_cast<DWORD>(Command.size()), nullptr,
                                    Response.empty() ? nullptr : Response.data(), &length);
  // Never trust a length beyond the buffer.
  ResponseLength = static_cast<uint32_t>(std::min<DWORD>(length, Response.size()));
  // ResponseLength is set before the result is checked, so it holds the answered count even when
  // the call fails.
  if (!CheckResult(result, Name.empty() ? "SCardTransmit" : "SCardTransmit: " + Name)) return false;

  // A response shorter than two bytes holds no status word: it fails as status word 0x0000.
  uint32_t sw = 0;
  // SW1 and SW2 are the last two answered bytes. A 5-byte answer 01 02 03 90 00 gives sw 0x9000
  // and succeeds, with the first three bytes as data.
  if (ResponseLength >= 2) sw = static_cast<uint32_t>(Response[ResponseLength - 2]) << 8 | Response[ResponseLength - 1];
  if (ResponseLength >= 2 && sw == 0x9000) return true;

  // The text comes from OnGetErrorText when one is set and stays empty otherwise. It is traced
  // with the status word as four hex digits and passed to OnError as type cSCardErrorAPDU, so
  // OnError gets the card's status word, not a PC/SC code.
  std::string text;
  if (OnGetErrorText) OnGetErrorText(sw, text);
  if (auto loger = GetPluginLoger())
    loger->TraceErrorEx(this, Name.empty() ? "APDU Error" : "APDU Error: " + Name, {"0x" + HexText(sw, 4)}, {text});
  if (OnError) OnError(sw, cSCardErrorAPDU, text, Name);
  return false;
}

}  // namespace korvel

/*
 * Shared helpers for the token workers. Value/name tables are built once on first call and looked
 * up by exact value (CodeToName) or by any shared bit (FlagsToNames). Text builders turn PKCS#11
 * info structures into CRLF-separated "Label: value" lines for traces. CKRToText gives return
 * values their standard name, and PKCS11ErrorText gives a localised text only for values in
 * LocalisedReturnValues. Attribute buffers are malloc'd and freed through SetAttributeValue and
 * ClearAttributeValue, and SaveBufferToFile writes results, optionally with a Base64 copy.
 */
#include "crypto/U_PKCS11_Helpers.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Qn_Utils.h"
#include "objects/Localize.h"

namespace korvel {

namespace {

// Sixty-four bytes hold one unsigned long in the formats used here; snprintf would truncate and
// terminate a longer result.
std::string Printf(const char* fmt, unsigned long v) {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

// The separator depends on s being non-empty, so leading empty parts add none: {"", "a"} gives
// "a", and an empty list gives "".
std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += ", ";
    s += p;
  }
  return s;
}

// Return values of PKCS#11 v2.30 by name, without the four values that version dropped
// from its list of names in use (0xB7, 0xB8, 0x104, 0x105).
const TPKCS11NameTable& ReturnValueNames() {
  // The names lack the "CKR_" prefix, which CKRToText adds; the table is searched linearly.
  static const TPKCS11NameTable t = {
      {0x000, "OK"}, {0x001, "CANCEL"}, {0x002, "HOST_MEMORY"}, {0x003, "SLOT_ID_INVALID"},
      {0x005, "GENERAL_ERROR"}, {0x006, "FUNCTION_FAILED"}, {0x007, "ARGUMENTS_BAD"}, {0x008, "NO_EVENT"},
      {0x009, "NEED_TO_CREATE_THREADS"}, {0x00A, "CANT_LOCK"}, {0x010, "ATTRIBUTE_READ_ONLY"},
      {0x011, "ATTRIBUTE_SENSITIVE"}, {0x012, "ATTRIBUTE_TYPE_INVALID"}, {0x013, "ATTRIBUTE_VALUE_INVALID"},
      {0x020, "DATA_INVALID"}, {0x021, "DATA_LEN_RANGE"}, {0x030, "DEVICE_ERROR"}, {0x031, "DEVICE_MEMORY"},
      {0x032, "DEVICE_REMOVED"}, {0x040, "ENCRYPTED_DATA_INVALID"}, {0x041, "ENCRYPTED_DATA_LEN_RANGE"},
      {0x050, "FUNCTION_CANCELED"}, {0x051, "FUNCTION_NOT_PARALLEL"}, {0x054, "FUNCTION_NOT_SUPPORTED"},
      {0x060, "KEY_HANDLE_INVALID"}, {0x062, "KEY_SIZE_RANGE"}, {0x063, "KEY_TYPE_INCONSISTENT"},
      {0x064, "KEY_NOT_NEEDED"}, {0x065, "KEY_CHANGED"}, {0x066, "KEY_NEEDED"}, {0x067, "KEY_INDIGESTIBLE"},
      {0x068, "KEY_FUNCTION_NOT_PERMITTED"}, {0x069, "KEY_NOT_WRAPPABLE"}, {0x06A, "KEY_UNEXTRACTABLE"},
      {0x070, "MECHANISM_INVALID"}, {0x071, "MECHANISM_PARAM_INVALID"}, {0x082, "OBJECT_HANDLE_INVALID"},
      {0x090, "OPERATION_ACTIVE"}, {0x091, "OPERATION_NOT_INITIALIZED"}, {0x0A0, "PIN_INCORRECT"},
      {0x0A1, "PIN_INVALID"}, {0x0A2, "PIN_LEN_RANGE"}, {0x0A3, "PIN_EXPIRED"}, {0x0A4, "PIN_LOCKED"},
      {0x0B0, "SESSION_CLOSED"}, {0x0B1, "SESSION_COUNT"}, {0x0B3, "SESSION_HANDLE_INVALID"},
      {0x0B4, "SESSION_PARALLEL_NOT_SUPPORTED"}, {0x0B5, "SESSION_READ_ONLY"}, {0x0B6, "SESSION_EXISTS"},
      {0x0C0, "SIGNATURE_INVALID"}, {0x0C1, "SIGNATURE_LEN_RANGE"}, {0x0D0, "TEMPLATE_INCOMPLETE"},
      {0x0D1, "TEMPLATE_INCONSISTENT"}, {0x0E0, "TOKEN_NOT_PRESENT"}, {0x0E1, "TOKEN_NOT_RECOGNIZED"},
      {0x0E2, "TOKEN_WRITE_PROTECTED"}, {0x0F0, "UNWRAPPING_KEY_HANDLE_INVALID"},
      {0x0F1, "UNWRAPPING_KEY_SIZE_RANGE"}, {0x0F2, "UNWRAPPING_KEY_TYPE_INCONSISTENT"},
      {0x100, "USER_ALREADY_LOGGED_IN"}, {0x101, "USER_NOT_LOGGED_IN"}, {0x102, "USER_PIN_NOT_INITIALIZED"},
      {0x103, "USER_TYPE_INVALID"}, {0x110, "WRAPPED_KEY_INVALID"}, {0x112, "WRAPPED_KEY_LEN_RANGE"},
      {0x113, "WRAPPING_KEY_HANDLE_INVALID"}, {0x114, "WRAPPING_KEY_SIZE_RANGE"},
      {0x115, "WRAPPING_KEY_TYPE_INCONSISTENT"}, {0x120, "RANDOM_SEED_NOT_SUPPORTED"}, {0x121, "RANDOM_NO_RNG"},
      {0x130, "DOMAIN_PARAMS_INVALID"}, {0x150, "BUFFER_TOO_SMALL"}, {0x160, "SAVED_STATE_INVALID"},
      {0x170, "INFORMATION_SENSITIVE"}, {0x180, "STATE_UNSAVEABLE"}, {0x190, "CRYPTOKI_NOT_INITIALIZED"},
      {0x191, "CRYPTOKI_ALREADY_INITIALIZED"}, {0x1A0, "MUTEX_BAD"}, {0x1A1, "MUTEX_NOT_LOCKED"},
      {0x1B0, "NEW_PIN_MODE"}, {0x1B1, "NEXT_OTP"}, {0x200, "FUNCTION_REJECTED"},
  };
  return t;
}

// The values whose texts a user sees.
const std::vector<CK_ULONG>& LocalisedReturnValues() {
  // Seventeen values; PKCS11ErrorText fetches a localised text only for these and gives an empty
  // text for all others.
  static const std::vector<CK_ULONG> v = {0x5,  0x6,  0x30, 0x31, 0x32, 0x54, 0xA0,  0xA1,  0xA2,
                                          0xA3, 0xA4, 0xE0, 0xE1, 0xE2, 0x100, 0x191, 0xB3};
  return v;
}

}  // namespace

const TPKCS11NameTable& SlotFlagNames() {
  // Bit masks of the slot flags, read by FlagsToNames in SlotInfoText.
  static const TPKCS11NameTable t = {{0x1, "CKF_TOKEN_PRESENT"}, {0x2, "CKF_REMOVABLE_DEVICE"}, {0x4, "CKF_HW_SLOT"}};
  return t;
}

// Bit masks of CK_TOKEN_INFO.flags, read by FlagsToNames in TokenInfoText.
const TPKCS11NameTable& TokenFlagNames() {
  static const TPKCS11NameTable t = {
      {0x1, "CKF_RNG"}, {0x2, "CKF_WRITE_PROTECTED"}, {0x4, "CKF_LOGIN_REQUIRED"},
      {0x8, "CKF_USER_PIN_INITIALIZED"}, {0x20, "CKF_RESTORE_KEY_NOT_NEEDED"}, {0x40, "CKF_CLOCK_ON_TOKEN"},
      {0x100, "CKF_PROTECTED_AUTHENTICATION_PATH"}, {0x200, "CKF_DUAL_CRYPTO_OPERATIONS"},
      {0x400, "CKF_TOKEN_INITIALIZED"}, {0x800, "CKF_SECONDARY_AUTHENTICATION"},
      {0x10000, "CKF_USER_PIN_COUNT_LOW"}, {0x20000, "CKF_USER_PIN_FINAL_TRY"}, {0x40000, "CKF_USER_PIN_LOCKED"},
      {0x80000, "CKF_USER_PIN_TO_BE_CHANGED"}, {0x100000, "CKF_SO_PIN_COUNT_LOW"},
      {0x200000, "CKF_SO_PIN_FINAL_TRY"}, {0x400000, "CKF_SO_PIN_LOCKED"}, {0x800000, "CKF_SO_PIN_TO_BE_CHANGED"}};
  return t;
}

const TPKCS11NameTable& ExtTokenTypeNames() {
  // Codes are matched whole by CodeToName, not as bits, so an unlisted type prints "none".
  static const TPKCS11NameTable t = {
      {0xFF, "TOKEN_TYPE_UNKNOWN"}, {0x1, "TOKEN_TYPE_RUTOKEN_ECP"}, {0x2, "TOKEN_TYPE_RUTOKEN_LITE"},
      {0x3, "TOKEN_TYPE_RUTOKEN"}, {0x4, "TOKEN_TYPE_RUTOKEN_PINPAD_FAMILY"}, {0x9, "TOKEN_TYPE_RUTOKEN_ECPDUAL_USB"},
      {0x69, "TOKEN_TYPE_RUTOKEN_ECPDUAL_BT"}, {0xA9, "TOKEN_TYPE_RUTOKEN_ECPDUAL_UART"},
      {0x41, "TOKEN_TYPE_RUTOKEN_SC_JC"}, {0x49, "TOKEN_TYPE_RUTOKEN_SCDUAL"}, {0xC9, "TOKEN_TYPE_RUTOKEN_SCDUAL_NFC"},
      {0x42, "TOKEN_TYPE_RUTOKEN_LITE_SC_JC"}, {0x81, "TOKEN_TYPE_RUTOKEN_ECP_SD"},
      {0x82, "TOKEN_TYPE_RUTOKEN_LITE_SD"}, {0x5, "TOKEN_TYPE_RUTOKEN_MIKRON"}, {0x45, "TOKEN_TYPE_RUTOKEN_MIKRON_SC"},
      {0x4D, "TOKEN_TYPE_RUTOKEN_MIKRON_SCDUAL"}, {0xCD, "TOKEN_TYPE_RUTOKEN_MIKRON_SCDUAL_NFC"},
      {0x23, "TOKEN_TYPE_RUTOKEN_WEB"}};
  return t;
}

const TPKCS11NameTable& ExtTokenFlagNames() {
  // Two entries share 0x100, so FlagsToNames lists both names whenever that bit is set.
  static const TPKCS11NameTable t = {
      {0x1, "TOKEN_FLAGS_ADMIN_CHANGE_USER_PIN"}, {0x2, "TOKEN_FLAGS_USER_CHANGE_USER_PIN"},
      {0x4, "TOKEN_FLAGS_ADMIN_PIN_NOT_DEFAULT"}, {0x8, "TOKEN_FLAGS_USER_PIN_NOT_DEFAULT"},
      {0x10, "TOKEN_FLAGS_SUPPORT_FKN"}, {0x40, "TOKEN_FLAGS_SUPPORT_SM"}, {0x80, "TOKEN_FLAGS_HAS_FLASH_DRIVE"},
      {0x100, "TOKEN_FLAGS_CAN_CHANGE_SM_MODE"}, {0x100, "TOKEN_FLAGS_SUPPORT_SECURE_MESSAGING"},
      {0x200, "TOKEN_FLAGS_HAS_BUTTON"}, {0x400, "TOKEN_FLAGS_SUPPORT_JOURNAL"}, {0x800, "TOKEN_FLAGS_USER_PIN_UTF8"},
      {0x1000, "TOKEN_FLAGS_ADMIN_PIN_UTF8"}, {0x40000000, "TOKEN_FLAGS_FW_CHECKSUM_UNAVAILIBLE"},
      {0x80000000, "TOKEN_FLAGS_FW_CHECKSUM_INVALID"}};
  return t;
}

const TPKCS11NameTable& ExtTokenClassNames() {
  // The unknown class is all bits of the makers' 32-bit field, or of the 8-byte CK_ULONG.
  static const TPKCS11NameTable t = {{0xFFFFFFFF, "TOKEN_CLASS_UNKNOWN"}, {~0UL, "TOKEN_CLASS_UNKNOWN"},
                                     {0x0, "TOKEN_CLASS_S"},
                                     {0x1, "TOKEN_CLASS_ECP"},           {0x2, "TOKEN_CLASS_LITE"},
                                     {0x3, "TOKEN_CLASS_WEB"},           {0x4, "TOKEN_CLASS_PINPAD"},
                                     {0x9, "TOKEN_CLASS_ECPDUAL"}};
  return t;
}

// Matched whole by CodeToName in ExtendedTokenInfoText, so an unlisted colour prints "none".
const TPKCS11NameTable& BodyColorNames() {
  static const TPKCS11NameTable t = {
      {0x0, "TOKEN_BODY_COLOR_UNKNOWN"}, {0x1, "TOKEN_BODY_COLOR_WHITE"}, {0x2, "TOKEN_BODY_COLOR_BLACK"}};
  return t;
}

const TPKCS11NameTable& KnownKeyGenMechanismNames() {
  // Matched whole by CodeToName in MechanismListText, so mechanism 0 prints the third name.
  static const TPKCS11NameTable t = {{0x1200, "CKM_GOSTR3410_KEY_PAIR_GEN"},
                                     {0xD4321005, "CKM_GOSTR3410_512_KEY_PAIR_GEN"},
                                     {0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN"}};
  return t;
}

// Fixed-width PKCS#11 fields are blank-padded and not zero-terminated, so Count bounds the read.
// Every byte below 33 (blanks, controls, zero) is cut at both ends: "  ab  " gives "ab", and an
// all-blank field gives "".
std::string TrimPadded(const CK_UTF8CHAR* Chars, std::size_t Count) {
  std::size_t b = 0, e = Count;
  while (b < e && Chars[b] < 33) ++b;
  while (e > b && Chars[e - 1] < 33) --e;
  return std::string(reinterpret_cast<const char*>(Chars) + b, e - b);
}

// All zeros give an empty text: "000" becomes "", and "0100" becomes "100".
std::string StripLeadingZeros(const std::string& Text) {
  std::size_t i = 0;
  while (i < Text.size() && Text[i] == '0') ++i;
  return Text.substr(i);
}

// At least eight upper-case digits: 0xA0 becomes "0x000000A0", and larger values widen the text.
std::string HexCode(CK_ULONG Value) { return Printf("0x%08lX", Value); }

std::string BytesToHex(const uint8_t* Bytes, std::size_t Size, long Count) {
  // A negative Count means all bytes, and a Count above Size is clamped to Size.
  std::size_t n = Count < 0 ? Size : std::min(Size, static_cast<std::size_t>(Count));
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[Bytes[i] >> 4];
    s += d[Bytes[i] & 15];
  }
  return s;
}

std::string BytesToHex(const std::vector<uint8_t>& Bytes, long Count) {
  return BytesToHex(Bytes.data(), Bytes.size(), Count);
}

// The bytes are taken as they are, zero bytes included, with no character decoding.
std::string BytesToText(const std::vector<uint8_t>& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

// Returns the index of the first equal value, or -1, by a linear search.
int IndexOfValue(CK_ULONG Value, const std::vector<CK_ULONG>& Values) {
  for (std::size_t i = 0; i < Values.size(); ++i)
    if (Values[i] == Value) return static_cast<int>(i);
  return -1;
}

bool ContainsValue(CK_ULONG Value, const std::vector<CK_ULONG>& Values) { return IndexOfValue(Value, Values) >= 0; }

// Texts is non-const because only data() of a non-const string gives a writable char*.
std::vector<CK_CHAR_PTR> ToPCharArray(TAnsiArray& Texts) {
  std::vector<CK_CHAR_PTR> out;
  out.reserve(Texts.size());
  // data() of a std::string is always zero-terminated, also when it is empty.
  for (auto& t : Texts) out.push_back(reinterpret_cast<CK_CHAR_PTR>(t.data()));
  return out;
}

// Both parts are printed as decimal numbers: major 2 and minor 40 give "2.40".
std::string VersionText(const CK_VERSION& Version) {
  return std::to_string(Version.major) + "." + std::to_string(Version.minor);
}

// Zero reads as "No limit" and CK_UNAVAILABLE_INFORMATION as "Unavailable"; any other value prints
// in decimal, e.g. 32 gives "32".
std::string CountText(CK_ULONG Value) {
  if (Value == 0) return "No limit";
  if (Value == CK_UNAVAILABLE_INFORMATION) return "Unavailable";
  return std::to_string(Value);
}

// True only for the values CountText prints as plain numbers.
bool IsInfoAvailable(CK_ULONG Value) { return Value != 0 && Value != CK_UNAVAILABLE_INFORMATION; }

std::string CodeToName(CK_ULONG Value, const TPKCS11NameTable& Table) {
  // The first matching entry wins; no match gives "none", which MechanismListText uses to separate
  // known from unknown mechanisms.
  for (const auto& e : Table)
    if (e.Value == Value) return e.Name;
  return "none";
}

// Every entry sharing at least one bit with Flags is listed, in table order. No match, including
// Flags 0, gives "none".
std::string FlagsToNames(CK_ULONG Flags, const TPKCS11NameTable& Table) {
  std::vector<std::string> names;
  for (const auto& e : Table)
    if (e.Value & Flags) names.push_back(e.Name);
  return names.empty() ? "none" : Join(names);
}

// Exact value match, not a bit test.
bool HasGOST512KeyGen(const TMechanismList& List) { return ContainsValue(CKM_GOSTR3410_512_KEY_PAIR_GEN, List); }

void ClearAttributeValue(CK_ATTRIBUTE& Attribute) {
  // Afterwards pValue is NULL and the length is 0, whatever the attribute held before.
  if (Attribute.pValue && Attribute.ulValueLen) std::free(Attribute.pValue);
  Attribute.pValue = nullptr;
  Attribute.ulValueLen = 0;
}

void SetAttributeValue(CK_ATTRIBUTE& Attribute, const std::string& Bytes) {
  // The old value is released first, so setting the same attribute again does not keep two
  // buffers.
  ClearAttributeValue(Attribute);
  if (Bytes.empty()) return;
  Attribute.pValue = std::malloc(Bytes.size());
  // When malloc fails, the attribute stays NULL with length 0 and no error is reported.
  if (!Attribute.pValue) return;
  std::memcpy(Attribute.pValue, Bytes.data(), Bytes.size());
  Attribute.ulValueLen = Bytes.size();
}

void SetAttributeValue(CK_ATTRIBUTE& Attribute, const std::vector<uint8_t>& Bytes) {
  // The bytes go through a temporary string, so they are copied twice.
  SetAttributeValue(Attribute, std::string(Bytes.begin(), Bytes.end()));
}

CK_C_INITIALIZE_ARGS MakeInitializeArgs(CK_FLAGS Flags) {
  // All four mutex callbacks are NULL, which under PKCS#11 leaves locking to what Flags requests.
  CK_C_INITIALIZE_ARGS a{};
  a.CreateMutex = nullptr;
  a.DestroyMutex = nullptr;
  a.LockMutex = nullptr;
  a.UnlockMutex = nullptr;
  a.flags = Flags;
  a.pReserved = nullptr;
  return a;
}

std::string CKRToText(CK_RV Value) {
  // CKR_VENDOR_DEFINED is checked first because the table lacks it; other unlisted values fall
  // through to the hex form, e.g. "CKR_UNKNOWN (0x80000001)".
  if (Value == CKR_VENDOR_DEFINED) return "CKR_VENDOR_DEFINED";
  for (const auto& e : ReturnValueNames())
    if (e.Value == Value) return std::string("CKR_") + e.Name;
  return "CKR_UNKNOWN (" + HexCode(Value) + ")";
}

std::string PKCS11ErrorText(CK_RV Value) {
  // A value that is not localised, or a missing localizer, gives an empty text. Otherwise the
  // resource key is "PKCS11_Err_" plus the CKR_ name, e.g. "PKCS11_Err_CKR_PIN_INCORRECT".
  if (!ContainsValue(Value, LocalisedReturnValues())) return {};
  TLocalizator* l = GlobalLocalizator();
  return l ? l->GetLocalResource("PKCS11_Err_" + CKRToText(Value)) : std::string();
}

std::string LibraryInfoText(const CK_INFO& Info) {
  // The library flags have no name table, so they print as a decimal number, or "none" when zero.
  return "PKCS#11 Version: " + VersionText(Info.cryptokiVersion) +
         "\r\nManufacturer: " + TrimPadded(Info.manufacturerID, sizeof Info.manufacturerID) +
         "\r\nFlags: " + (Info.flags == 0 ? std::string("none") : std::to_string(Info.flags)) +
         "\r\nDescription: " + TrimPadded(Info.libraryDescription, sizeof Info.libraryDescription) +
         "\r\nLibrary Version: " + VersionText(Info.libraryVersion);
}

std::string SlotInfoText(const CK_SLOT_INFO& Info) {
  return "Slot description: " + TrimPadded(Info.slotDescription, sizeof Info.slotDescription) +
         "\r\nManufacturer: " + TrimPadded(Info.manufacturerID, sizeof Info.manufacturerID) +
         "\r\nFlags: " + FlagsToNames(Info.flags, SlotFlagNames()) +
         "\r\nHardware Version: " + VersionText(Info.hardwareVersion) +
         "\r\nFirmware Version: " + VersionText(Info.firmwareVersion);
}

// The serial number loses its padding and its leading zeros, and the clock line appears only when
// CKF_CLOCK_ON_TOKEN is set.
std::string TokenInfoText(const CK_TOKEN_INFO& Info) {
  std::string t = "Token label: " + TrimPadded(Info.label, sizeof Info.label) +
                  "\r\nManufacturer: " + TrimPadded(Info.manufacturerID, sizeof Info.manufacturerID) +
                  "\r\nToken model: " + TrimPadded(Info.model, sizeof Info.model) +
                  "\r\nToken #: " + StripLeadingZeros(TrimPadded(Info.serialNumber, sizeof Info.serialNumber)) +
                  "\r\nFlags: " + FlagsToNames(Info.flags, TokenFlagNames()) +
                  "\r\nMax session count: " + CountText(Info.ulMaxSessionCount) +
                  "\r\nCurrent session count: " + CountText(Info.ulSessionCount) +
                  "\r\nMax RW session count: " + CountText(Info.ulMaxRwSessionCount) +
                  "\r\nCurrent RW session count: " + CountText(Info.ulRwSessionCount) +
                  "\r\nMax PIN length: " + CountText(Info.ulMaxPinLen) +
                  "\r\nMin PIN length: " + CountText(Info.ulMinPinLen) +
                  "\r\nTotal public memory: " + CountText(Info.ulTotalPublicMemory) +
                  "\r\nFree public memory: " + CountText(Info.ulFreePublicMemory) +
                  "\r\nTotal private memory: " + CountText(Info.ulTotalPrivateMemory) +
                  "\r\nFree private memory: " + CountText(Info.ulFreePrivateMemory) +
                  "\r\nHardware Version: " + VersionText(Info.hardwareVersion) +
                  "\r\nFirmware Version: " + VersionText(Info.firmwareVersion);
  if (Info.flags & CKF_CLOCK_ON_TOKEN) t += "\r\nTimer #: " + TrimPadded(Info.utcTime, sizeof Info.utcTime);
  return t;
}

std::string ExtendedTokenInfoText(const CK_TOKEN_INFO_EXTENDED& Info) {
  // ulATRLen comes from the token, so it is clamped to the size of the ATR array before the bytes
  // are read.
  std::size_t atr = std::min<std::size_t>(Info.ulATRLen, sizeof Info.ATR);
  return "Token type: " + CodeToName(Info.ulTokenType, ExtTokenTypeNames()) +
         "\r\nProtocol Number: " + CountText(Info.ulProtocolNumber) +
         "\r\nMicrocode Number: " + CountText(Info.ulMicrocodeNumber) +
         "\r\nOrder Number: " + CountText(Info.ulOrderNumber) +
         "\r\nFlags: " + FlagsToNames(Info.flags, ExtTokenFlagNames()) +
         "\r\nMax PIN Length (Admin): " + CountText(Info.ulMaxAdminPinLen) +
         "\r\nMin PIN Length (Admin): " + CountText(Info.ulMinAdminPinLen) +
         "\r\nMax PIN Length (User): " + CountText(Info.ulMaxUserPinLen) +
         "\r\nMin PIN Length (User): " + CountText(Info.ulMinUserPinLen) +
         "\r\nMax Retry Count (Admin): " + CountText(Info.ulMaxAdminRetryCount) +
         "\r\nMax Retry Left (Admin): " + CountText(Info.ulAdminRetryCountLeft) +
         "\r\nMax Retry Count (User): " + CountText(Info.ulMaxUserRetryCount) +
         "\r\nMax Retry Left (User): " + CountText(Info.ulUserRetryCountLeft) +
         "\r\nToken #: " + BytesToHex(Info.serialNumber, sizeof Info.serialNumber) +
         "\r\nTotal memory: " + CountText(Info.ulTotalMemory) + "\r\nFree memory: " + CountText(Info.ulFreeMemory) +
         "\r\nATR: " + BytesToHex(Info.ATR, atr) +
         "\r\nToken Class: " + CodeToName(Info.ulTokenClass, ExtTokenClassNames()) +
         "\r\nBattery Voltage: " + CountText(Info.ulBatteryVoltage) + " (millivolts)" +
         "\r\nBody Color: " + CodeToName(Info.ulBodyColor, BodyColorNames()) +
         "\r\nFirmware Checksum: " + HexCode(Info.ulFirmwareChecksum);
}

// Mechanisms with a known name go to the first list and all others go to the second as hex, each
// in list order; an empty side prints nothing after its label.
std::string MechanismListText(const TMechanismList& List) {
  std::vector<std::string> known, raw;
  for (CK_MECHANISM_TYPE m : List) {
    std::string n = CodeToName(m, KnownKeyGenMechanismNames());
    if (n != "none") known.push_back(n);
    else raw.push_back(HexCode(m));
  }
  return "Known: " + Join(known) + "\r\nRaw (unknown): " + Join(raw);
}

bool SaveBufferToFile(const void* Data, std::size_t Size, const std::string& FileName, bool Base64Copy) {
  // The old file is removed first so a new one is created; a failing unlink, e.g. for a missing
  // file, is ignored.
  auto write = [](const std::string& name, const void* p, std::size_t n) {
    unlink(name.c_str());
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) return false;
    // Zero bytes need no write. fclose runs even after a short write, and a failing close also
    // fails the result.
    bool ok = (n == 0 || std::fwrite(p, 1, n, f) == n);
    ok = (std::fclose(f) == 0) && ok;
    return ok;
  };
  if (!write(FileName, Data, Size)) return false;
  if (Base64Copy) {
    std::string b64 = EncodeBase64Buffer(Data, Size);
    // The result of the Base64 write is not checked, so the return value reflects only the main
    // file.
    write(FileName + ".base64", b64.data(), b64.size());
  }
  return true;
}

}  // namespace korvel

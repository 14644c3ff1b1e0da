/*
 * Runs the SafeTouch signing device through the smart-card channel. Init checks the channel and
 * scans the readers whose names start with ST_READER_PREFIX, keeping in FDevices those whose
 * information reports a firmware major version above 1. Only after that are channel failures
 * routed into the worker's last error. Each operation takes a reader from the ReaderName parameter
 * or the first device, connects and sends device commands. Signing hashes the data on the device
 * in a session and then signs that hash, and failures are localised through "SafeTouch_Err_"
 * resource IDs.
 */
#include "crypto/U_STWorker.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Qn_MimeCode.h"
#include "objects/Localize.h"
#include "objects/U_Settings.h"

namespace korvel {

namespace {

// The device's commands (CLA F0) and the response buffer each is given.
const std::vector<uint8_t> cGetInfo = {0xF0, 0x04, 0x01, 0x01, 0x00};
const std::vector<uint8_t> cGetPubKey = {0xF0, 0x06, 0x01, 0x03, 0x00};
const std::vector<uint8_t> cGenKey = {0xF0, 0x06, 0x01, 0x01, 0x00};
const std::vector<uint8_t> cHashInit = {0xF0, 0x01, 0x06, 0x01, 0x00};
const std::vector<uint8_t> cHashUpdate = {0xF0, 0x01, 0x06, 0x02};  // + n + 1, SID, n bytes
const std::vector<uint8_t> cHashFinal = {0xF0, 0x01, 0x06, 0x03, 0x01};  // + SID
const std::vector<uint8_t> cSignHash = {0xF0, 0x06, 0x01, 0x02};  // + m, m hash bytes
// Receive buffer sizes: cSmallResponse for the information and hash commands, cKeyResponse for the
// key and signing commands.
constexpr int32_t cSmallResponse = 128;
constexpr int32_t cKeyResponse = 512;

// Device information: serial 0-2, firmware 3-5, strength flag 6, hardware 7-9.
constexpr std::size_t cInfoSize = 10;
// Offsets into the information bytes, read by ScanReaders and InfoText.
constexpr std::size_t cInfoFirmwareMajor = 3;
constexpr std::size_t cInfoStrong = 6;

const char* const cParamReaderName = "ReaderName";

// STWorkerErrorName indexes this by Code - WE_NO_ECDSAS, so the names follow the WE_ codes in
// order from WE_NO_ECDSAS to WE_NOT_INIT.
const char* const cErrorNames[] = {"WE_NO_ECDSAS",  "WE_NO_READER", "WE_NO_PUBKEY", "WE_FAIL_HASH",
                                   "WE_NO_SESSION", "WE_BIG_SIGN",  "WE_NOT_INIT"};

// Without a localizer the text is empty.
std::string LocalText(const std::string& ID) {
  TLocalizator* l = GlobalLocalizator();
  return l ? l->GetLocalResource(ID) : std::string();
}

// Gives two upper-case hex digits per byte, joined by Separator: {0x02, 0x01, 0x0A} with "." gives
// "02.01.0A", and zero bytes give an empty text.
std::string HexBytes(const uint8_t* p, std::size_t n, const char* Separator) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += Separator;
    std::snprintf(buf, sizeof buf, "%02X", p[i]);
    s += buf;
  }
  return s;
}

// A case-insensitive prefix test, byte by byte, so a reader name in other casing than
// ST_READER_PREFIX still matches.
bool StartsWithText(const std::string& s, const std::string& Prefix) {
  if (s.size() < Prefix.size()) return false;
  for (std::size_t i = 0; i < Prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(Prefix[i])))
      return false;
  return true;
}

}  // namespace

std::string STWorkerErrorName(uint32_t Code) {
  // Codes outside the WE_ range give an empty name, which GetSTErrorText takes as not one of its
  // own codes.
  if (Code < WE_NO_ECDSAS || Code > WE_NOT_INIT) return {};
  return cErrorNames[Code - WE_NO_ECDSAS];
}

// The name completes a resource ID, so any other word, including 0, maps to
// "SafeTouch_Err_UNKNOWN".
std::string STStatusWordName(uint32_t StatusWord) {
  switch (StatusWord) {
    case 0x9000: return "ST_ER_OK";
    case 0x6E00: return "ST_ER_CLA_NOT_SUPPORTED";
    case 0x6D00: return "ST_ER_INS_NOT_SUPPORTED";
    case 0x6B00: return "ST_ER_P1P2_NOT_SUPPORTED";
    case 0x6700: return "ST_ER_LEN_NOT_SUPPORTED";
    case 0x6F00: return "ST_ER_GENERAL";
    case 0x6600: return "ST_ER_SECURITY";
    default: return "UNKNOWN";
  }
}

// ---- TSTWorker ----------------------------------------------------------------------------

const TClassInfo& TSTWorker::StaticClassInfo() {
  static const TClassInfo info("TSTWorker", &TBaseWorker::StaticClassInfo());
  return info;
}

TSTWorker::TSTWorker() {
  // Worker error texts are looked up here, and card status words through the channel's
  // OnGetErrorText. OnError is attached only in Init, so failures raised while the channel is
  // built are traced but not recorded as the last error.
  LastError.OnGetText = [this](uint32_t Code, TWorkerErrorType ErrorType, std::string& Text, bool NameOnly) {
    GetSTErrorText(Code, ErrorType, Text, NameOnly);
  };
  FAPDU = std::make_unique<TSCardAPDU>();
  FAPDU->OnGetErrorText = [](uint32_t Code, std::string& Text) {
    Text = LocalText("SafeTouch_Err_" + STStatusWordName(Code));
  };
  AddParamLines({cParamReaderName});
}

TSTWorker::~TSTWorker() {
  // The channel reports into this worker while it closes, so it goes first.
  FAPDU.reset();
  FDevices.clear();
}

void TSTWorker::GetSTErrorText(uint32_t Code, TWorkerErrorType ErrorType, std::string& Text, bool NameOnly) {
  // Only internal WE_ codes get a text here. For other types or unknown codes, Text is left as the
  // caller passed it.
  if (ErrorType != weInternal) return;
  const std::string name = STWorkerErrorName(Code);
  if (name.empty()) return;
  if (NameOnly) {
    Text = name;
    return;
  }
  if (Code == WE_BIG_SIGN) {
    TLocalizator* l = GlobalLocalizator();
    // The too-big-signature text is formatted with LenSign set to ST_LEN_SIGN.
    Text = l ? l->GetLocalResourceFmt("SafeTouch_Err_" + name, {"LenSign"}, {Variant(ST_LEN_SIGN)}) : std::string();
    return;
  }
  Text = LocalText("SafeTouch_Err_" + name);
}

bool TSTWorker::Init() {
  // CheckInitialized(true) accepts an empty device list, but ScanReaders fails when none is found,
  // so Init succeeds only with at least one usable device.
  const bool ok = CheckInitialized(true) && ScanReaders();
  if (ok) {
    FAPDU->OnError = [this](uint32_t Code, int32_t ErrorType, const std::string& Text,
                            const std::string& FunctionName) {
      SetLastError(Code, static_cast<TWorkerErrorType>(ErrorType), Text, FunctionName);
    };
  }
  return ok;
}

bool TSTWorker::CheckInitialized(bool AllowNoDevices) {
  if (!FAPDU->IsReady()) {
    SetLastError(WE_NOT_INIT, weInternal, {}, "CheckInitialized");
    return false;
  }
  if (AllowNoDevices || !FDevices.empty()) return true;
  SetLastError(WE_NO_ECDSAS, weInternal, {}, "CheckInitialized");
  return false;
}

bool TSTWorker::ScanReaders() {
  // The list is rebuilt from scratch. When the channel is not ready, no reader is probed and the
  // last error recorded is WE_NO_ECDSAS rather than WE_NOT_INIT.
  FDevices.clear();
  if (CheckInitialized(true)) {
    for (const std::string& reader : FAPDU->Readers()) {
      if (!StartsWithText(reader, ST_READER_PREFIX)) continue;
      std::vector<uint8_t> info;
      // GetInfo returns at least cInfoSize bytes on success, so the firmware byte is in range.
      // Each probe connects to its reader, and the last connection stays open.
      if (GetInfo(reader, true, info) && info[cInfoFirmwareMajor] > 1) FDevices.push_back(reader);
    }
  }
  if (!FDevices.empty()) {
    std::string lines;
    for (const std::string& d : FDevices) lines += d + "\r\n";
    LogMessage(this, "SafeTouch device(s) with ECDSA support: \r\n" + lines);
    return true;
  }
  LogError(this, "No SafeTouch device(s) with ECDSA support!");
  SetLastError(WE_NO_ECDSAS, weInternal, {}, "ScanReaders");
  return false;
}

std::string TSTWorker::InfoText(const std::vector<uint8_t>& Info) {
  // Needs all ten bytes. For serial 12 34 56, firmware 02 01 00, flag 1 and hardware 01 00 00, it
  // gives "SN: 123456, FW: 02.01.00, HW: 01.00.00 Strong".
  if (Info.size() < cInfoSize) return {};
  char buf[96];
  std::snprintf(buf, sizeof buf, "SN: %s, FW: %s, HW: %s%s", HexBytes(&Info[0], 3, "").c_str(),
                HexBytes(&Info[3], 3, ".").c_str(), HexBytes(&Info[7], 3, ".").c_str(),
                Info[cInfoStrong] != 0 ? " Strong" : "");
  return buf;
}

// Strips the status word: a 7-byte answer leaves 5 data bytes in Data, while ResponseLength, when
// given, still reports 7. On failure Data is empty.
bool TSTWorker::Send(const std::vector<uint8_t>& Command, const std::string& Name, int32_t MaxResponse,
                     std::vector<uint8_t>& Data, uint32_t* ResponseLength) {
  std::vector<uint8_t> response;
  uint32_t length = 0;
  const bool ok = FAPDU->Transmit(Command, response, length, Name, MaxResponse);
  if (ResponseLength) *ResponseLength = length;
  Data.clear();
  if (ok && length >= 2) Data.assign(response.begin(), response.begin() + (length - 2));
  return ok;
}

bool TSTWorker::GetInfo(const std::string& Reader, bool AllowNoDevices, std::vector<uint8_t>& Info) {
  Info.clear();
  if (!CheckInitialized(AllowNoDevices) || !FAPDU->Connect(Reader)) return false;
  std::vector<uint8_t> data;
  if (!Send(cGetInfo, "stGetInfo", cSmallResponse, data)) return false;
  // A shorter answer holds no complete device information: nothing beyond it is read.
  if (data.size() < cInfoSize) {
    LogError(this, "Incomplete SafeTouch Device Info!", {Reader}, {HexBytes(data.data(), data.size(), " ")});
    // A short answer is recorded as a status-word error with code 0, so its text comes from
    // "SafeTouch_Err_UNKNOWN".
    SetLastError(0, weAPDU, LocalText("SafeTouch_Err_" + STStatusWordName(0)), "stGetInfo");
    return false;
  }
  Info = data;
  LogMessage(this, "SafeTouch Device Info:", {Reader}, {InfoText(Info)});
  return true;
}

bool TSTWorker::GetReaderName(std::string& Reader) {
  Reader = Params.GetValue(cParamReaderName);
  // An explicit ReaderName parameter wins; otherwise the first device found by ScanReaders is
  // used.
  if (Reader.empty() && !FDevices.empty()) Reader = FDevices.front();
  if (!Reader.empty()) return true;
  LogError(this, "No SafeTouch device selected!");
  SetLastError(WE_NO_READER, weInternal, {}, "GetReaderName");
  return false;
}

bool TSTWorker::CheckPubKey(const std::vector<uint8_t>& Response, uint32_t Length, std::string& Key) {
  // Fewer than three bytes means the answer holds at most the status word and no key byte.
  if (Length < 3 || Response.size() < Length) {
    LogError(this, "Empty public key on SafeTouch device!");
    SetLastError(WE_NO_PUBKEY, weInternal, {}, "CheckPubKey");
    return false;
  }
  // The key is every byte before the status word, MIME-encoded: a 67-byte answer encodes 65 bytes.
  const std::size_t n = Length - 2;
  Key = EncodeMimeBuffer(Response.data(), n);
  LogMessage(this, "SafeTouch Public Key:", {FAPDU->ReaderName(), "Mimed"},
             {HexBytes(Response.data(), n, " "), Key});
  return true;
}

bool TSTWorker::GetDeviceSerial(std::string& Serial) {
  LogParams("GetDeviceSerial");
  std::string reader;
  std::vector<uint8_t> info;
  if (!CheckInitialized(false) || !GetReaderName(reader) || !GetInfo(reader, false, info)) return false;
  // The serial is the first three information bytes as six hex digits, for example "123456".
  Serial = HexBytes(info.data(), 3, "");
  return true;
}

bool TSTWorker::ReadPubKey(bool Generate, std::string& Key) {
  LogParams(Generate ? "GenPubKey" : "GetMimePubKey");
  std::string reader;
  if (!CheckInitialized(false) || !GetReaderName(reader) || !FAPDU->Connect(reader)) return false;
  std::vector<uint8_t> response;
  uint32_t length = 0;
  // Transmit is called here rather than Send because CheckPubKey needs the full answered length,
  // including the status word.
  if (!FAPDU->Transmit(Generate ? cGenKey : cGetPubKey, response, length, Generate ? "stGenKey" : "stGetPubKey",
                       cKeyResponse))
    return false;
  if (Generate) LogMessage(this, "New Public Key generated!");
  return CheckPubKey(response, length, Key);
}

bool TSTWorker::GetMimePubKey(std::string& Key) { return ReadPubKey(false, Key); }

bool TSTWorker::GenPubKey(std::string& Key) { return ReadPubKey(true, Key); }

bool TSTWorker::HashData(const uint8_t* Data, int32_t Size, std::vector<uint8_t>& Hash) {
  std::string reader;
  if (!CheckInitialized(false) || !GetReaderName(reader) || !FAPDU->Connect(reader)) return false;
  std::vector<uint8_t> data;
  uint32_t length = 0;
  if (!Send(cHashInit, "stHashInit", cSmallResponse, data, &length)) return false;
  // The session answer must be exactly one byte plus the status word. That byte is the session ID
  // put into every later hash command.
  if (length != 3) {
    LogError(this, "No Session ID returned!");
    SetLastError(WE_NO_SESSION, weInternal, {}, "HashData");
    return false;
  }
  const uint8_t sid = data[0];
  // The data goes in pieces of at most ST_HASH_PIECE bytes. A size of 2 * ST_HASH_PIECE + 10 sends
  // three updates of ST_HASH_PIECE, ST_HASH_PIECE and 10 bytes, and a size of 0 sends none.
  for (int32_t at = 0; at < Size; at += ST_HASH_PIECE) {
    const int32_t n = Size - at < ST_HASH_PIECE ? Size - at : ST_HASH_PIECE;
    std::vector<uint8_t> command = cHashUpdate;
    // The length byte counts the session ID plus the piece, hence n + 1.
    command.push_back(static_cast<uint8_t>(n + 1));
    command.push_back(sid);
    command.insert(command.end(), Data + at, Data + at + n);
    if (!Send(command, "stHashUpdate", cSmallResponse, data)) {
      LogError(this, "Failed hashing data piece!");
      SetLastError(WE_FAIL_HASH, weInternal, {}, "HashData");
      return false;
    }
  }
  std::vector<uint8_t> command = cHashFinal;
  command.push_back(sid);
  // The final command's answer, less the status word, becomes Hash.
  return Send(command, "stHashFinal", cSmallResponse, Hash);
}

bool TSTWorker::SignHash(const std::vector<uint8_t>& Hash, std::vector<uint8_t>& Signature) {
  std::string reader;
  // There is no CheckInitialized here; within SignData this is reached only after HashData has
  // passed that check.
  if (!GetReaderName(reader) || !FAPDU->Connect(reader)) return false;
  std::vector<uint8_t> command = cSignHash;
  // The command is the header, then one length byte, then the hash bytes.
  command.push_back(static_cast<uint8_t>(Hash.size()));
  command.insert(command.end(), Hash.begin(), Hash.end());
  if (!Send(command, "stSignHash", cKeyResponse, Signature)) return false;
  // SignData copies the signature into a buffer of ST_LEN_SIGN bytes, so a longer answer is
  // rejected before that copy.
  if (Signature.size() > static_cast<std::size_t>(ST_LEN_SIGN)) {
    LogError(this, "Too big sign data!");
    char text[64];
    std::snprintf(text, sizeof text, "ST_LEN_SIGN = %d, Real length %d", ST_LEN_SIGN,
                  static_cast<int>(Signature.size()));
    SetLastError(WE_BIG_SIGN, weInternal, text, "SignHash");
    return false;
  }
  return true;
}

bool TSTWorker::SignData(const void* Data, int32_t Size, void*& Sign, int32_t& SignSize) {
  LogParams("SignData");
  // The caller receives this buffer and frees it through FreeBuffer. On any failure it is freed
  // here, Sign is null on return and SignSize is left untouched.
  Sign = std::malloc(ST_LEN_SIGN);
  std::vector<uint8_t> hash, signature;
  bool ok = Sign != nullptr;
  // A size of 0 with null data passes this check and hashes nothing.
  if (ok && (Size < 0 || (Size > 0 && Data == nullptr))) {
    // Nothing to hash from: a negative size or no data where some is announced.
    LogError(this, "Failed hashing data piece!");
    SetLastError(WE_FAIL_HASH, weInternal, {}, "HashData");
    ok = false;
  }
  ok = ok && HashData(static_cast<const uint8_t*>(Data), Size, hash) && SignHash(hash, signature);
  if (!ok) {
    FreeBuffer(Sign);
    return false;
  }
  if (!signature.empty()) std::memcpy(Sign, signature.data(), signature.size());
  SignSize = static_cast<int32_t>(signature.size());
  return true;
}

void TSTWorker::FreeBuffer(void*& Buffer) {
  // Resetting the pointer makes a repeated call harmless, since free on a null pointer does
  // nothing.
  std::free(Buffer);
  Buffer = nullptr;
}

std::string TSTWorker::DevicesText() const {
  // The same list text as the settings' domain lists.
  TBaseDomainList list;
  for (const std::string& d : FDevices) list.Add(d);
  return list.GetDelimitedText();
}

// ---- The worker class ---------------------------------------------------------------------

const TBaseWorkerClass& STWorkerClass() {
  // One static descriptor for the worker class, whose factory returns a new TSTWorker on each
  // call.
  static const TBaseWorkerClass c = {&TSTWorker::ClassID, &TSTWorker::ClassDisplayName,
                                     []() -> std::unique_ptr<TBaseWorker> { return std::make_unique<TSTWorker>(); }};
  return c;
}

}  // namespace korvel

#pragma once
// The SafeTouch worker: drives the SafeTouch signing device (a smart-card reader with its own
// display and buttons that hashes data and signs the hash with an ECDSA key held inside, after
// the user confirms on the device) through the smart-card channel with the device's own APDUs.
// It finds the SafeTouch readers with ECDSA support, reports the device serial, reads or
// generates the device's public key and signs. Failures never raise: they answer False and
// the worker's last error tells why.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/U_SCard_APDU.h"
#include "crypto/U_Worker.h"
#include "crypto/U_WorkersList.h"

namespace korvel {

// The worker's own codes (error type weInternal).
inline constexpr uint32_t WE_NO_ECDSAS = 0x81100101;
inline constexpr uint32_t WE_NO_READER = 0x81100102;
inline constexpr uint32_t WE_NO_PUBKEY = 0x81100103;
inline constexpr uint32_t WE_FAIL_HASH = 0x81100104;
inline constexpr uint32_t WE_NO_SESSION = 0x81100105;
inline constexpr uint32_t WE_BIG_SIGN = 0x81100106;
inline constexpr uint32_t WE_NOT_INIT = 0x81100107;

// The largest signature the device may answer.
inline constexpr int32_t ST_LEN_SIGN = 72;
// The largest data piece of one stHashUpdate.
inline constexpr int32_t ST_HASH_PIECE = 224;
// SafeTouch readers are those whose name begins with this (letter case ignored).
inline constexpr const char* ST_READER_PREFIX = "SafeTech SafeTouch";

// The name of a SafeTouch code ("WE_NO_ECDSAS" ...); empty for any other code.
std::string STWorkerErrorName(uint32_t Code);
// The name of a card status word ("ST_ER_SECURITY" ...); "UNKNOWN" for one outside the table.
std::string STStatusWordName(uint32_t StatusWord);

class TSTWorker : public TBaseWorker {
  KORVEL_PUBLISHED_CLASS()
 public:
  // Opens the channel (library, context, reader list) and declares "ReaderName".
  TSTWorker();
  // Closes the channel (connection and context).
  ~TSTWorker() override;

  static std::string ClassID() { return "SafeTouchECDSA"; }
  static std::string ClassDisplayName() { return "SafeTouchECDSA"; }
  std::string GetName() const override { return ClassDisplayName(); }
  std::string GetID() const override { return ClassID(); }

  // Checks the channel and scans the readers; on success every later channel failure
  // becomes the worker's last error.
  bool Init() override;

  // The serial of the selected device: six upper-case hexadecimal digits.
  bool GetDeviceSerial(std::string& Serial);
  // The device's public key (the uncompressed point) in Base64.
  bool GetMimePubKey(std::string& Key);
  // Generates a new key pair on the device; its public key in Base64.
  bool GenPubKey(std::string& Key);
  // Hashes Data on the device and signs the hash there. On success Sign is a buffer of the
  // worker's (at most ST_LEN_SIGN bytes, SignSize of them used) that goes back through
  // FreeBuffer; on failure Sign is nil.
  bool SignData(const void* Data, int32_t Size, void*& Sign, int32_t& SignSize);
  // Releases a buffer SignData handed out (nothing for nil); Buffer is nil afterwards.
  static void FreeBuffer(void*& Buffer);

  // The device list for the connector: the reader names joined by ";", a name holding a
  // blank, a control character, a double quote or ";" enclosed in double quotes.
  std::string DevicesText() const;

  // The channel is ready; with AllowNoDevices unset also a device must have been found.
  bool CheckInitialized(bool AllowNoDevices);
  // Lists the readers of SafeTouch devices with ECDSA support into Devices.
  bool ScanReaders();
  // Reads the device information of the card in Reader (10 bytes: serial, firmware, strength
  // flag, hardware).
  bool GetInfo(const std::string& Reader, bool AllowNoDevices, std::vector<uint8_t>& Info);
  // The parameter "ReaderName", else the first device found.
  bool GetReaderName(std::string& Reader);
  // Key := Base64 of the response data (Length bytes with the status word) when it holds a
  // key byte.
  bool CheckPubKey(const std::vector<uint8_t>& Response, uint32_t Length, std::string& Key);

  // The text form of device information: "SN: ..., FW: ..., HW: ..." and " Strong".
  static std::string InfoText(const std::vector<uint8_t>& Info);

  TSCardAPDU& APDU() { return *FAPDU; }
  // Reader names of the devices the last scan found, in reader order.
  const std::vector<std::string>& Devices() const { return FDevices; }

 private:
  // stGetPubKey (or stGenKey when Generate is set), then CheckPubKey.
  bool ReadPubKey(bool Generate, std::string& Key);
  bool HashData(const uint8_t* Data, int32_t Size, std::vector<uint8_t>& Hash);
  bool SignHash(const std::vector<uint8_t>& Hash, std::vector<uint8_t>& Signature);
  bool Send(const std::vector<uint8_t>& Command, const std::string& Name, int32_t MaxResponse,
            std::vector<uint8_t>& Data, uint32_t* ResponseLength = nullptr);
  void GetSTErrorText(uint32_t Code, TWorkerErrorType ErrorType, std::string& Text, bool NameOnly);

  std::unique_ptr<TSCardAPDU> FAPDU;
  std::vector<std::string> FDevices;
};

// The SafeTouch worker class for the SafeTouch connector's list.
const TBaseWorkerClass& STWorkerClass();

}  // namespace korvel

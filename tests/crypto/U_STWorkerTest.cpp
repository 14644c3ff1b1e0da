// The SafeTouch worker against the real pcscd of the test service, with simulated SafeTouch
// devices as the cards of vpcd readers; openssl checks the signatures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/SafeTouchTestUtil.h"
#include "common/Qn_MimeCode.h"
#include "crypto/U_STWorker.h"
#include "objects/Localize.h"

namespace korvel::test {
namespace {

// Devices 0 and 1 serve as the SafeTouch readers cReader and cCapsReader. Devices 2 and 3 are the
// other readers, which Init must leave alone.
constexpr int cDeviceCount = 4;

// The texts the status-word table gives for 0x6600 and 0x6F00, in the test ErrorAndStatusWordTexts
// below.
const char* const cTextSecurity =
    "Ошибка безопасности. Операция отменена пользователем путем нажатия кнопки «Отмена» на SafeTouch.";
const char* const cTextGeneral =
    "Общая ошибка. Обычно возникает при неверной последовательности вызовов функций хеширования или указании "
    "неверного идентификатора транзакции.";

// The length bytes of the stHashUpdate commands among the device's commands.
std::vector<std::string> HashPieces(const std::vector<std::string>& Commands) {
  // Commands are hex strings. A command counts as a hash piece when it starts with the prefix
  // (rfind at position 0). Characters 8 and 9 are then the fifth byte; for example,
  // "F0010602E1..." yields "E1".
  std::vector<std::string> out;
  for (const auto& c : Commands)
    if (c.rfind("F0010602", 0) == 0) out.push_back(c.substr(8, 2));
  return out;
}

class STWorkerTest : public ::testing::Test {
 protected:
  // Init is not called here. Each test calls it itself, and one test checks the worker before
  // Init. IsReady only shows that the APDU channel could be set up.
  void SetUp() override {
    ASSERT_FALSE(ServiceFolder().empty()) << "PCSCLITE_CSOCK_NAME names no test service";
    LoadGlobalLocalizator();
    ResetDevices();
    Worker = std::make_unique<TSTWorker>();
    ASSERT_TRUE(Worker->APDU().IsReady());
  }
  void TearDown() override {
    Worker.reset();
    ResetDevices();
  }
  static void ResetDevices() {
    for (int i = 0; i < cDeviceCount; ++i) TSimDevice(i).SetSwitches("");
  }

  // Uses EXPECT rather than ASSERT, so a failed read gives an empty key and the test goes on to
  // report what else fails.
  Bytes PublicKey() {
    std::string key;
    EXPECT_TRUE(Worker->GetMimePubKey(key)) << Worker->LastErrorText;
    return DecodeMimeToBytes(key);
  }

  // Signs Data; the signature, or nothing when SignData failed (Sign must then be nil).
  bool Sign(const std::string& Data, Bytes& Signature) {
    // A non-null sign and a size of -1 act as sentinels, so the checks can see whether SignData
    // wrote them. A failed SignData must reset sign to nullptr.
    void* sign = reinterpret_cast<void*>(1);
    int32_t size = -1;
    const bool ok = Worker->SignData(Data.data(), static_cast<int32_t>(Data.size()), sign, size);
    Signature.clear();
    if (!ok) {
      EXPECT_EQ(sign, nullptr);
      return false;
    }
    EXPECT_NE(sign, nullptr);
    EXPECT_GE(size, 0);
    // ST_LEN_SIGN is 72 according to the WE_BIG_SIGN detail below, so a longer signature must
    // never be handed out.
    EXPECT_LE(size, ST_LEN_SIGN);
    const auto* p = static_cast<const uint8_t*>(sign);
    Signature.assign(p, p + size);
    // FreeBuffer is static and clears the caller's pointer.
    TSTWorker::FreeBuffer(sign);
    EXPECT_EQ(sign, nullptr);
    return true;
  }

  // Captures traces from SetUp onward for the whole test. Table-driven tests open their own
  // TTraceCapture per case to see only that case's lines.
  TTraceCapture Trace;
  std::unique_ptr<TSTWorker> Worker;
};

TEST_F(STWorkerTest, InitFindsTheSafeTouchReadersWithECDSA) {
  // Devices 2 and 3 are held only to check afterward that Init sent them no commands.
  TSimDevice other(2), comma(3);
  ASSERT_TRUE(Worker->Init()) << Worker->LastErrorText;
  // The prefix in any letter case; the card-less readers and other names are left out.
  EXPECT_EQ(Worker->Devices(), (std::vector<std::string>{cReader, cCapsReader}));
  // DevicesText quotes each name and joins the names with ';', in the order of Devices().
  EXPECT_EQ(Worker->DevicesText(), "\"" + cReader + "\";\"" + cCapsReader + "\"");
  EXPECT_TRUE(other.Commands().empty());
  EXPECT_TRUE(comma.Commands().empty());
  EXPECT_EQ(Worker->LastError.ErrorType, weOk);

  const std::string log = Trace.Text();
  // Each reader name follows the header on its own line, and trace lines end with "\r\n".
  EXPECT_NE(log.find("SafeTouch device(s) with ECDSA support: \r\n" + cReader + "\r\n" + cCapsReader + "\r\n"),
            std::string::npos);
  // One info block is traced per SafeTouch device found, so two here.
  EXPECT_EQ(Trace.Count("SafeTouch Device Info:"), 2u);
  // The default simulated device info ends in " Strong". By InfoText's layout, that comes from
  // 0x80 in the seventh byte.
  EXPECT_NE(log.find("SN: 123456, FW: 02.01.00, HW: 01.00.00 Strong"), std::string::npos);

  EXPECT_EQ(Worker->GetName(), "SafeTouchECDSA");
  EXPECT_EQ(Worker->GetID(), "SafeTouchECDSA");
  // No reader is chosen yet, so the parameter text carries an empty ReaderName.
  EXPECT_EQ(Worker->Params.Text(), "ReaderName=");
}

TEST_F(STWorkerTest, WorkerClassMakesTheSafeTouchWorker) {
  const TBaseWorkerClass& c = STWorkerClass();
  EXPECT_EQ(c.GetID(), "SafeTouchECDSA");
  EXPECT_EQ(c.GetName(), "SafeTouchECDSA");
  std::unique_ptr<TBaseWorker> w = c.Create();
  ASSERT_NE(dynamic_cast<TSTWorker*>(w.get()), nullptr);
  EXPECT_EQ(w->GetID(), "SafeTouchECDSA");
  TWorkerClassesList list;
  list.Add(&c);
  // The list finds the class by its ID in lower case, which shows the lookup ignores letter case.
  EXPECT_EQ(list.IndexOf("safetouchecdsa"), 0);
}

TEST_F(STWorkerTest, ScanKeepsOnlyDevicesWithECDSA) {
  // Each case sets both SafeTouch devices and states which readers Init keeps. Empty switches
  // leave a device's default info. With InfoText's layout, "12345601010001010000" reads as SN
  // 123456, FW 01.01.00, HW 01.00.00, and that device is left out. "ABCDEF100A0B000C0D0E" (FW
  // 10.0A.0B) is kept and traced. A device whose stGetInfo fails is dropped too. With both devices
  // dropped, Init fails.
  const struct {
    const char* Dev0;  // switches of the two SafeTouch devices
    const char* Dev1;
    std::vector<std::string> Devices;
    const char* InfoText;  // expected among the traces (empty: none)
  } cases[] = {
      {"info=12345601010001010000\n", "", {cCapsReader}, ""},
      {"info=ABCDEF100A0B000C0D0E\n", "", {cReader, cCapsReader}, "SN: ABCDEF, FW: 10.0A.0B, HW: 0C.0D.0E\r\n"},
      {"force=stGetInfo 6A82\n", "", {cCapsReader}, ""},
      {"info=12345601010001010000\n", "info=65432100000000000000\n", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Dev0) + " / " + c.Dev1);
    TSimDevice(0).SetSwitches(c.Dev0);
    TSimDevice(1).SetSwitches(c.Dev1);
    TTraceCapture trace;
    // A fresh worker and trace per case, so the fixture's Worker and Trace see nothing of these
    // scans.
    TSTWorker worker;
    const bool ok = worker.Init();
    // Init succeeds exactly when at least one device is kept.
    EXPECT_EQ(ok, !c.Devices.empty());
    EXPECT_EQ(worker.Devices(), c.Devices);
    if (*c.InfoText) {
      EXPECT_NE(trace.Text().find(c.InfoText), std::string::npos);
    }
    if (ok) continue;
    // Only the failing case reaches here: no kept device gives WE_NO_ECDSAS from ScanReaders, with
    // both the localized text and the English trace.
    EXPECT_EQ(worker.LastError.Code, WE_NO_ECDSAS);
    EXPECT_EQ(worker.LastError.ErrorType, weInternal);
    EXPECT_EQ(worker.LastError.FuncName, "ScanReaders");
    EXPECT_EQ(worker.LastErrorText, "Устройств SafeTouch с поддержкой ECDSA не обнаружено!");
    EXPECT_NE(trace.Text().find("No SafeTouch device(s) with ECDSA support!"), std::string::npos);
    EXPECT_EQ(worker.DevicesText(), "");
  }
}

TEST_F(STWorkerTest, ReaderNameSelectsTheDevice) {
  // Distinct serials let each case tell which device answered.
  TSimDevice(0).SetSwitches("info=AABBCC02010001010000\n");
  TSimDevice(1).SetSwitches("info=11223302010001010000\n");
  ASSERT_TRUE(Worker->Init()) << Worker->LastErrorText;
  const struct {
    std::string ReaderName;
    bool Ok;
    const char* Serial;
  } cases[] = {
      {"", true, "AABBCC"},  // the first device found
      {cCapsReader, true, "112233"},
      {cReader, true, "AABBCC"},
      {"No Such Reader", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ReaderName);
    // ReaderName is changed between calls on the same worker. Each GetDeviceSerial reads the
    // current value, and an empty value picks the first device found (cReader).
    Worker->Params.SetValue("ReaderName", c.ReaderName);
    std::string serial;
    EXPECT_EQ(Worker->GetDeviceSerial(serial), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(serial, c.Serial);
      continue;
    }
    // After Init the channel's failures are the worker's last error.
    EXPECT_EQ(Worker->LastError.ErrorType, weSmartCard);
    // The failing connect names the unknown reader inside FuncName.
    EXPECT_EQ(Worker->LastError.FuncName, "SCardConnect [No Such Reader]");
  }
  const std::string log = Trace.Text();
  // Each operation shows the parameters it runs with.
  EXPECT_EQ(Trace.Count("Current params"), 4u);
  EXPECT_NE(log.find(" GetDeviceSerial: ReaderName=\r\n"), std::string::npos);
  EXPECT_NE(log.find(" GetDeviceSerial: ReaderName=" + cCapsReader + "\r\n"), std::string::npos);
}

// Device information shorter than its 10 bytes is a failed answer: nothing beyond it is read.
TEST_F(STWorkerTest, IncompleteDeviceInfoFails) {
  // Gives device 0 only six of the ten info bytes, so Init drops it with a trace and keeps device
  // 1.
  TSimDevice(0).SetSwitches("info=123456020100\n");
  ASSERT_TRUE(Worker->Init()) << Worker->LastErrorText;
  EXPECT_EQ(Worker->Devices(), std::vector<std::string>{cCapsReader});
  EXPECT_NE(Trace.Text().find("Incomplete SafeTouch Device Info!"), std::string::npos);

  // Naming the dropped reader still reaches the device. stGetInfo then fails with code 0, which
  // the status-word table turns into the unknown-error text, and the serial keeps its old value.
  Worker->Params.SetValue("ReaderName", cReader);
  std::string serial = "unchanged";
  EXPECT_FALSE(Worker->GetDeviceSerial(serial));
  EXPECT_EQ(serial, "unchanged");
  EXPECT_EQ(Worker->LastError.Code, 0u);
  EXPECT_EQ(Worker->LastError.ErrorType, weAPDU);
  EXPECT_EQ(Worker->LastError.FuncName, "stGetInfo");
  EXPECT_EQ(Worker->LastError.Text, "Неизвестная ошибка.");
}

// Pieces of 224 bytes with length byte n + 1; the signature over all of it verifies with the
// device's public key.
TEST_F(STWorkerTest, SignsDataInPiecesOnTheDevice) {
  ASSERT_TRUE(Worker->Init()) << Worker->LastErrorText;
  const Bytes key = PublicKey();
  // A 65-byte point, which the key generation test shows starts with 0x04.
  ASSERT_EQ(key.size(), 65u);
  // Data is hashed in pieces of at most 224 bytes, and each piece's length byte is its size plus
  // one. For example, 500 = 224 + 224 + 52 gives E1, E1, 35 (52 + 1 = 0x35). 225 = 224 + 1 gives
  // E1, 02. Empty data sends no piece but still signs.
  const struct {
    size_t Size;
    std::vector<std::string> Pieces;
  } cases[] = {
      {500, {"E1", "E1", "35"}}, {0, {}}, {1, {"02"}}, {224, {"E1"}}, {225, {"E1", "02"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    std::string data(c.Size, '\0');
    // A varied byte pattern, so a piece sent out of order or dropped would break the signature.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    TSimDevice dev(0), caps(1);
    Bytes sig;
    ASSERT_TRUE(Sign(data, sig)) << Worker->LastErrorText;
    EXPECT_EQ(HashPieces(dev.Commands()), c.Pieces);
    // With an empty ReaderName only device 0 is used, so device 1 must stay silent.
    EXPECT_TRUE(caps.Commands().empty());
    EXPECT_TRUE(OpensslVerifies(key, data, sig));
    EXPECT_FALSE(OpensslVerifies(key, data + "x", sig));
  }
  const std::string log = Trace.Text();
  // One parameters line per SignData call, so five, and one for the single PublicKey call.
  EXPECT_EQ(Trace.Count(" SignData: ReaderName=\r\n"), std::size(cases));
  EXPECT_EQ(Trace.Count(" GetMimePubKey: ReaderName=\r\n"), 1u);
  // The key as hexadecimal bytes under the reader's name, and in Base64.
  EXPECT_NE(log.find("SafeTouch Public Key:"), std::string::npos);
  std::string hex = ToHex(key), spaced;
  // Turns "AABBCC" into "AA BB CC": the trace shows the key as space-separated hex bytes after the
  // reader's name.
  for (size_t i = 0; i < hex.size(); i += 2) spaced += (i ? " " : "") + hex.substr(i, 2);
  EXPECT_NE(log.find(" " + cReader + ": " + spaced + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(" Mimed: " + EncodeMimeBuffer(key.data(), key.size()) + "\r\n"), std::string::npos);
}

TEST_F(STWorkerTest, GeneratedKeyReplacesTheOldOne) {
  ASSERT_TRUE(Worker->Init()) << Worker->LastErrorText;
  const std::string data(300, 'q');
  const Bytes oldKey = PublicKey();
  std::string mime;
  ASSERT_TRUE(Worker->GenPubKey(mime)) << Worker->LastErrorText;
  const Bytes newKey = DecodeMimeToBytes(mime);
  ASSERT_EQ(newKey.size(), 65u);
  // The new key is again a 65-byte point starting with 0x04.
  EXPECT_EQ(newKey[0], 0x04);
  EXPECT_NE(newKey, oldKey);
  EXPECT_EQ(PublicKey(), newKey);
  EXPECT_NE(Trace.Text().find("New Public Key generated!"), std::string::npos);
  EXPECT_NE(Trace.Text().find(" GenPubKey: ReaderName=\r\n"), std::string::npos);
  Bytes sig;
  ASSERT_TRUE(Sign(data, sig)) << Worker->LastErrorText;
  EXPECT_TRUE(OpensslVerifies(newKey, data, sig));
  // The signature checks only against the new key, so the device really signs with the replaced
  // key.
  EXPECT_FALSE(OpensslVerifies(oldKey, data, sig));
}

TEST_F(STWorkerTest, SignFailuresLeaveNoBufferAndTellWhy) {
  ASSERT_TRUE(Worker->Init()) << Worker->LastErrorText;
  // Each case forces one failure on device 0 while 500 bytes are signed. Pieces counts the hash
  // pieces sent before the failure. A bad session ID or a failing stHashInit stops before any
  // piece (0). A failing first stHashUpdate stops after one piece. The other failures come after
  // all three pieces. Worker-side errors (weInternal) carry their own code and text. Device errors
  // (weAPDU) carry the status word and its table text; a short answer gives code 0 with the
  // unknown-error text.
  const struct {
    const char* Switches;
    uint32_t Code;
    TWorkerErrorType Type;
    const char* Function;
    const char* Text;       // the error's detail
    const char* ErrorText;  // the worker's last error text
    const char* Trace;
    size_t Pieces;  // stHashUpdate commands sent for 500 bytes
  } cases[] = {
      {"sid=two\n", WE_NO_SESSION, weInternal, "HashData", "", "Устройство не вернуло номер сессии!",
       "No Session ID returned!", 0},
      {"sign=long\n", WE_BIG_SIGN, weInternal, "SignHash", "ST_LEN_SIGN = 72, Real length 73",
       "Подпись длиннее 72 байт! ST_LEN_SIGN = 72, Real length 73", "Too big sign data!", 3},
      {"confirm=cancel\n", 0x6600, weAPDU, "stSignHash", cTextSecurity, "", "APDU Error: stSignHash", 3},
      {"force=stHashUpdate 6F00\n", WE_FAIL_HASH, weInternal, "HashData", "", "Ошибка хэширования блока данных!",
       "Failed hashing data piece!", 1},
      {"force=stHashFinal 6F00\n", 0x6F00, weAPDU, "stHashFinal", cTextGeneral, "", "APDU Error: stHashFinal", 3},
      {"force=stHashInit 6700\n", 0x6700, weAPDU, "stHashInit", "Неверное значение LEN.", "",
       "APDU Error: stHashInit", 0},
      {"short=stHashInit 1\n", 0x0000, weAPDU, "stHashInit", "Неизвестная ошибка.", "", "APDU Error: stHashInit",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Switches);
    TSimDevice dev(0);
    dev.SetSwitches(c.Switches);
    TTraceCapture trace;
    Bytes sig;
    EXPECT_FALSE(Sign(std::string(500, 'z'), sig));
    EXPECT_EQ(Worker->LastError.Code, c.Code);
    EXPECT_EQ(Worker->LastError.ErrorType, c.Type);
    EXPECT_EQ(Worker->LastError.FuncName, c.Function);
    EXPECT_EQ(Worker->LastError.Text, c.Text);
    // An empty ErrorText means that case does not check LastErrorText.
    if (*c.ErrorText) {
      EXPECT_EQ(Worker->LastErrorText, c.ErrorText);
    }
    EXPECT_NE(trace.Text().find(c.Trace), std::string::npos);
    EXPECT_EQ(HashPieces(dev.Commands()).size(), c.Pieces);
  }
  // Without data to hash from nothing reaches the device.
  TSimDevice dev(0);
  dev.SetSwitches("");
  void* sign = nullptr;
  int32_t size = 0;
  // A negative size or null data fails before any command, with no buffer. A size of -1 reports
  // WE_FAIL_HASH.
  EXPECT_FALSE(Worker->SignData(nullptr, -1, sign, size));
  EXPECT_EQ(sign, nullptr);
  EXPECT_EQ(Worker->LastError.Code, WE_FAIL_HASH);
  EXPECT_FALSE(Worker->SignData(nullptr, 10, sign, size));
  EXPECT_EQ(sign, nullptr);
  EXPECT_TRUE(dev.Commands().empty());
}

TEST_F(STWorkerTest, PublicKeyFailures) {
  ASSERT_TRUE(Worker->Init()) << Worker->LastErrorText;
  const Bytes key = PublicKey();
  TSimDevice dev(0);
  // The key file is read before the failures, so the cancelled generation can be shown to leave it
  // unchanged.
  const std::string keyFile = ReadFile(dev.KeyFile());

  dev.SetSwitches("pubkey=empty\n");
  std::string mime = "unchanged";
  // An empty key on the device fails in CheckPubKey and leaves the output string as it was.
  EXPECT_FALSE(Worker->GetMimePubKey(mime));
  EXPECT_EQ(mime, "unchanged");
  EXPECT_EQ(Worker->LastError.Code, WE_NO_PUBKEY);
  EXPECT_EQ(Worker->LastError.ErrorType, weInternal);
  EXPECT_EQ(Worker->LastError.FuncName, "CheckPubKey");
  EXPECT_EQ(Worker->LastErrorText, "Пустой публичный ключ на устройстве!");
  EXPECT_NE(Trace.Text().find("Empty public key on SafeTouch device!"), std::string::npos);

  // The user cancels on the device: the key stays.
  dev.SetSwitches("confirm=cancel\n");
  // A cancel on the device ends GenPubKey with the device's 0x6600 from stGenKey, and no
  // generation trace is written.
  EXPECT_FALSE(Worker->GenPubKey(mime));
  EXPECT_EQ(Worker->LastError.Code, 0x6600u);
  EXPECT_EQ(Worker->LastError.ErrorType, weAPDU);
  EXPECT_EQ(Worker->LastError.FuncName, "stGenKey");
  EXPECT_EQ(Worker->LastError.Text, cTextSecurity);
  EXPECT_EQ(Trace.Count("New Public Key generated!"), 0u);
  EXPECT_EQ(ReadFile(dev.KeyFile()), keyFile);
  dev.SetSwitches("");
  // With the switches cleared, the device again returns the key it had before the failures.
  EXPECT_EQ(PublicKey(), key);
}

// Before Init the channel's failures stay in the channel; the worker has found no device.
TEST_F(STWorkerTest, BeforeInitNothingIsFoundAndChannelErrorsStayOut) {
  EXPECT_TRUE(Worker->Devices().empty());
  // Before Init, a failed connect leaves the worker's LastError at weOk.
  EXPECT_FALSE(Worker->APDU().Connect(cReaderNoCard));
  EXPECT_EQ(Worker->LastError.ErrorType, weOk);

  std::string serial;
  // Before Init, device operations fail in CheckInitialized with WE_NO_ECDSAS. GetReaderName fails
  // separately with WE_NO_READER.
  EXPECT_FALSE(Worker->GetDeviceSerial(serial));
  EXPECT_EQ(Worker->LastError.Code, WE_NO_ECDSAS);
  EXPECT_EQ(Worker->LastError.FuncName, "CheckInitialized");
  std::string reader;
  EXPECT_FALSE(Worker->GetReaderName(reader));
  EXPECT_EQ(Worker->LastError.Code, WE_NO_READER);
  EXPECT_EQ(Worker->LastError.FuncName, "GetReaderName");
  EXPECT_EQ(Worker->LastErrorText, "Не выбрано устройство SafeTouch!");
  EXPECT_NE(Trace.Text().find("No SafeTouch device selected!"), std::string::npos);

  // After Init, the same failed connect becomes the worker's last error, with the channel's code
  // and the reader in FuncName.
  ASSERT_TRUE(Worker->Init());
  EXPECT_FALSE(Worker->APDU().Connect(cReaderNoCard));
  EXPECT_EQ(Worker->LastError.Code, 0x8010000Cu);
  EXPECT_EQ(Worker->LastError.ErrorType, weSmartCard);
  EXPECT_EQ(Worker->LastError.FuncName, "SCardConnect [" + cReaderNoCard + "]");
}

TEST_F(STWorkerTest, ErrorAndStatusWordTexts) {
  const struct {
    uint32_t Code;
    const char* Name;
    const char* Text;
  } codes[] = {
      {WE_NO_ECDSAS, "WE_NO_ECDSAS", "Устройств SafeTouch с поддержкой ECDSA не обнаружено!"},
      {WE_NO_READER, "WE_NO_READER", "Не выбрано устройство SafeTouch!"},
      {WE_NO_PUBKEY, "WE_NO_PUBKEY", "Пустой публичный ключ на устройстве!"},
      {WE_FAIL_HASH, "WE_FAIL_HASH", "Ошибка хэширования блока данных!"},
      {WE_NO_SESSION, "WE_NO_SESSION", "Устройство не вернуло номер сессии!"},
      {WE_BIG_SIGN, "WE_BIG_SIGN", "Подпись длиннее 72 байт!"},
      {WE_NOT_INIT, "WE_NOT_INIT", "Модуль работы с APDU не проинициализирован!"},
  };
  // OnGetText gives the code's constant name when its last argument is true, and its localized
  // text when false. It matches STWorkerErrorName for every listed code.
  ASSERT_TRUE(Worker->LastError.OnGetText);
  for (const auto& c : codes) {
    SCOPED_TRACE(c.Name);
    std::string name, text;
    Worker->LastError.OnGetText(c.Code, weInternal, name, true);
    Worker->LastError.OnGetText(c.Code, weInternal, text, false);
    EXPECT_EQ(name, c.Name);
    EXPECT_EQ(text, c.Text);
    EXPECT_EQ(STWorkerErrorName(c.Code), c.Name);
  }
  // Other codes and types get nothing from this event.
  for (const auto& [code, type] : std::vector<std::pair<uint32_t, TWorkerErrorType>>{
           {0x81100100, weInternal}, {0x81100108, weInternal}, {0x81100001, weInternal}, {WE_NO_ECDSAS, weAPDU}}) {
    std::string text;
    Worker->LastError.OnGetText(code, type, text, false);
    Worker->LastError.OnGetText(code, type, text, true);
    EXPECT_EQ(text, "") << std::hex << code;
  }

  const struct {
    uint32_t Sw;
    const char* Text;
  } words[] = {
      {0x9000, "Операция выполнена успешно."},
      {0x6E00, "Значение CLA не поддерживается."},
      {0x6D00, "Значение INS не поддерживается."},
      {0x6B00, "Неверное значение P1 или P2."},
      {0x6700, "Неверное значение LEN."},
      {0x6F00, cTextGeneral},
      {0x6600, cTextSecurity},
      {0x6A82, "Неизвестная ошибка."},
      {0x0000, "Неизвестная ошибка."},
  };
  // Status words go through the APDU channel's own text event. Any word not in the table, such as
  // 0x6A82 or 0x0000, gives the unknown-error text.
  ASSERT_TRUE(Worker->APDU().OnGetErrorText);
  for (const auto& w : words) {
    std::string text;
    Worker->APDU().OnGetErrorText(w.Sw, text);
    EXPECT_EQ(text, w.Text) << std::hex << w.Sw;
  }
}

TEST(STWorkerTexts, InfoText) {
  // Ten bytes are laid out as SN (3), FW (3, joined by dots), one flag byte, and HW (3). 0x00 in
  // the flag byte adds nothing. 0x80 there, as in the second case, adds " Strong".
  EXPECT_EQ(TSTWorker::InfoText(FromHex("0A0B0C0D0E0F00101112")), "SN: 0A0B0C, FW: 0D.0E.0F, HW: 10.11.12");
  EXPECT_EQ(TSTWorker::InfoText(FromHex("FFFFFF02000080FFFFFF")), "SN: FFFFFF, FW: 02.00.00, HW: FF.FF.FF Strong");
}

}  // namespace
}  // namespace korvel::test

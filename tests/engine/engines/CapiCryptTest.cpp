// Encryption for correspondents and decryption with the own key, checked against the openssl
// command line in both directions, and bare signatures of the cached key checked by openssl.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/engines/ce_capi2.h"
#include "engine/binding/cryptapi.h"
#include "support/KeysTestUtil.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;
namespace w = wincrypt;

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// An encryption whose plain text is padded with 8000 bytes: a message beyond the capacity
// that the interface gives the buffer.
PFN_CryptEncryptMessage gEncrypt = nullptr;
BOOL PaddedEncrypt(PCRYPT_ENCRYPT_MESSAGE_PARA Para, DWORD Count, PCCERT_CONTEXT Certs[], const BYTE* Data, DWORD Len,
                   BYTE* Out, DWORD* OutLen) {
  std::vector<BYTE> padded(Data, Data + Len);
  padded.resize(Len + 8000, 'x');
  return gEncrypt(Para, Count, Certs, padded.data(), static_cast<DWORD>(padded.size()), Out, OutLen);
}

// A decryption whose first call asks for more room than the message: Extra bytes more than
// the content (the content itself when Extra is 0); the second call gives that many bytes.
PFN_CryptDecryptMessage gDecrypt = nullptr;
DWORD gExtra = 0;
int gDecryptCalls = 0;
BOOL LargerDecrypt(PCRYPT_DECRYPT_MESSAGE_PARA Para, const BYTE* Msg, DWORD Len, BYTE* Out, DWORD* OutLen,
                   PCCERT_CONTEXT* Xchg) {
  DWORD real = 0;
  if (!gDecrypt(Para, Msg, Len, nullptr, &real, Xchg)) return 0;
  std::vector<BYTE> content(real);
  if (!gDecrypt(Para, Msg, Len, content.data(), &real, Xchg)) return 0;
  content.resize(real + gExtra, 'y');
  if (++gDecryptCalls == 1 || *OutLen < content.size()) {
    *OutLen = static_cast<DWORD>(content.size());
    return 0;
  }
  std::memcpy(Out, content.data(), content.size());
  *OutLen = static_cast<DWORD>(content.size());
  return 1;
}

class Crypt : public EngineTest {
 protected:
  // openssl cms -encrypt for the own certificate with AES-128, AES-256 and 3DES; DecodeData
  // gives each text back.
  void DecodesOpensslMessagesOfEachCipher() {
    for (const char* cipher : {"-aes128", "-aes256", "-des3"}) {
      SCOPED_TRACE(cipher);
      const std::string data = std::string("Statement for ") + cipher + std::string(300, '.');
      std::vector<uint8_t> buf = OpensslEncrypt(data, SelfPem, cipher);
      ASSERT_FALSE(buf.empty());
      int32_t size = static_cast<int32_t>(buf.size());
      ASSERT_EQ(E.DecodeData(buf.data(), size, nullptr), 0);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), data);
    }
  }
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
    MakeOwn("Self", "/CN=Self/O=Korvel", "100");
    WriteOwnPem(&SelfPem);
    CaDir = Home / "ca";
    AbDir = Home / "ab";
    ASSERT_EQ(Shell("mkdir -p '" + CaDir + "' '" + AbDir + "' && openssl x509 -in '" + TestCAPem() +
                    "' -outform DER -out '" + CaDir + "/ca.cer'"),
              0);
    // The own certificate is a correspondent too: an empty list item stands for it.
    ASSERT_EQ(Shell("cp '" + SelfDer + "' '" + AbDir + "/Self.cer'"), 0);
    MakeCorrespondent("Alice", "201");
    MakeCorrespondent("Bob", "202");
    Set(3, CaDir);
    Set(4, AbDir);
    Set(5, "SHA1");
    Set(6, "AES128(2.16.840.1.101.3.4.1.2)");
    Set(7, "");
    Set(21, "2.5.4.3");
    Set(22, "2.5.4.3");
    Set(35, "No");
  }
  void TearDown() override {
    StopEngine();
    if (gDecrypt) {
      FCryptDecryptMessage = gDecrypt;
      gDecrypt = nullptr;
    }
    if (gEncrypt) {
      FCryptEncryptMessage = gEncrypt;
      gEncrypt = nullptr;
    }
    EngineTest::TearDown();
  }

  // A key held by openssl and its certificate from the test CA in the correspondent folder.
  void MakeCorrespondent(const std::string& Name, const std::string& Serial) {
    const std::string key = Home / (Name + ".key"), csr = Home / (Name + ".csr"), pem = Home / (Name + ".pem");
    std::string log;
    ASSERT_EQ(Shell("openssl req -new -newkey rsa:2048 -nodes -keyout '" + key + "' -subj '/CN=" + Name +
                        "/O=Korvel' -out '" + csr + "' 2>&1 && openssl x509 -req -in '" + csr + "' -CA '" +
                        TestCAPem() + "' -CAkey '" + TestCAKey() + "' -set_serial " + Serial + " -days 30 -out '" +
                        pem + "' 2>&1 && openssl x509 -in '" + pem + "' -outform DER -out '" + AbDir + "/" + Name +
                        ".cer'",
                    &log),
              0)
        << log;
  }

  // EncodeData into a buffer of the interface's capacity; the message on success.
  int32_t Encode(const std::string& Data, const char16_t* UIDs, std::vector<uint8_t>& Out) {
    const int32_t capacity = static_cast<int32_t>(Data.size()) + E.GetMaxAdditionEx(UIDs && *UIDs ? UIDs : u"");
    Out.assign(static_cast<size_t>(capacity), 0xEE);
    std::memcpy(Out.data(), Data.data(), Data.size());
    int32_t size = static_cast<int32_t>(Data.size());
    const int32_t r = E.EncodeData(Out.data(), size, UIDs);
    if (r == 0) Out.resize(static_cast<size_t>(size));
    LastSize = size;
    return r;
  }
  // openssl cms -decrypt with the key of Name ("" when it cannot).
  std::string OpensslDecrypt(const std::vector<uint8_t>& Msg, const std::string& Name) {
    const std::string in = Home.Write("m.p7m", Str(Msg)), out = Home / "m.out";
    std::remove(out.c_str());
    if (Shell("openssl cms -decrypt -binary -inform DER -in '" + in + "' -inkey '" + (Home / (Name + ".key")) +
              "' -out '" + out + "' 2>/dev/null") != 0)
      return "";
    return Str(ReadBytes(out));
  }
  // openssl cms -encrypt of Data for the certificate (PEM) with the cipher.
  std::vector<uint8_t> OpensslEncrypt(const std::string& Data, const std::string& CertPem,
                                      const std::string& Cipher = "-aes128") {
    const std::string in = Home.Write("p.dat", Data), out = Home / "p.p7m";
    std::string log;
    EXPECT_EQ(Shell("openssl cms -encrypt -binary " + Cipher + " -in '" + in + "' -outform DER -out '" + out + "' '" +
                        CertPem + "' 2>&1",
                    &log),
              0)
        << log;
    return ReadBytes(out);
  }

  int Opens() {
    std::lock_guard<std::mutex> g(Counters().M);
    return Counters().ContainerOpens;
  }

  // References on the cached key of the engine's wrapper (1: only the cache's own).
  int32_t CacheReferences() {
    const std::vector<TCryptoAPI20_DLL*> pool = PooledWrappers();
    return pool.empty() ? -1 : pool.front()->FCacheContextCount;
  }

  std::string SelfPem, CaDir, AbDir;
  int32_t LastSize = 0;
};

// ---- encryption ----

TEST_F(Crypt, TwoRecipientsEachDecryptWithOpenssl) {
  const std::string data = "Payment order 7: 250.00 RUB";
  EXPECT_EQ(E.GetMaxAdditionEx(u"Alice;Bob"), 6144);
  std::vector<uint8_t> msg;
  ASSERT_EQ(Encode(data, u"Alice;Bob", msg), 0);
  EXPECT_NE(Str(msg).find(data), 0u);
  EXPECT_EQ(OpensslDecrypt(msg, "Alice"), data);
  EXPECT_EQ(OpensslDecrypt(msg, "Bob"), data);
}

TEST_F(Crypt, RecipientListTable) {
  struct TCase {
    const char16_t* UIDs;
    const char* EncryptFor;  // parameter 7
    int32_t Result;
    std::vector<std::string> Readers;  // who can decrypt (Self through DecodeData)
  } cases[] = {
      {u"Alice;Bob", "", 0, {"Alice", "Bob"}},
      {u"Alice;;Bob", "", 0, {"Alice", "Bob", "Self"}},
      {u"Alice;", "", 0, {"Alice", "Self"}},
      {u"Alice;Nobody", "", 11, {}},
      {u"Nobody", "", 11, {}},
      {u"", "", 29, {}},
      {nullptr, "", 29, {}},
      {u"", "Bob", 0, {"Bob"}},
      {nullptr, "Alice;Bob", 0, {"Alice", "Bob"}},
  };
  const std::string data = "recipient list";
  for (const auto& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.UIDs ? String(c.UIDs) : String(u"(nil)")) + " / " + c.EncryptFor);
    Set(7, c.EncryptFor);
    std::vector<uint8_t> msg;
    ASSERT_EQ(Encode(data, c.UIDs, msg), c.Result);
    if (c.Result != 0) {
      // Nothing written: the data and the room behind it are as they were.
      EXPECT_EQ(std::string(msg.begin(), msg.begin() + static_cast<long>(data.size())), data);
      EXPECT_TRUE(std::all_of(msg.begin() + static_cast<long>(data.size()), msg.end(),
                              [](uint8_t b) { return b == 0xEE; }));
      continue;
    }
    for (const char* who : {"Alice", "Bob", "Self"}) {
      const bool reader = std::find(c.Readers.begin(), c.Readers.end(), who) != c.Readers.end();
      std::string plain;
      if (std::string(who) == "Self") {
        std::vector<uint8_t> buf = msg;
        int32_t size = static_cast<int32_t>(buf.size());
        if (E.DecodeData(buf.data(), size, nullptr) == 0) plain.assign(buf.begin(), buf.begin() + size);
      } else {
        plain = OpensslDecrypt(msg, who);
      }
      EXPECT_EQ(plain == data, reader) << who;
    }
  }
}

TEST_F(Crypt, EncodeRequiresUIDLocationAndAlgorithm) {
  std::vector<uint8_t> msg;
  Set(6, "");
  EXPECT_EQ(Encode("x", u"Alice", msg), 12);
  Set(6, "AES128(2.16.840.1.101.3.4.1.2)");
  Set(21, "");
  EXPECT_EQ(Encode("x", u"Alice", msg), 20);
}

TEST_F(Crypt, MessageBeyondCapacityAnswers5WithTheNeededSize) {
  gEncrypt = FCryptEncryptMessage;
  FCryptEncryptMessage = &PaddedEncrypt;
  const std::string data = "capacity";
  std::vector<uint8_t> msg;
  ASSERT_EQ(Encode(data, u"Alice", msg), 5);
  const int32_t capacity = static_cast<int32_t>(data.size()) + E.GetMaxAdditionEx(u"Alice");
  EXPECT_GT(LastSize, capacity);
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + static_cast<long>(data.size())), data);
  EXPECT_TRUE(std::all_of(msg.begin() + static_cast<long>(data.size()), msg.end(), [](uint8_t b) { return b == 0xEE; }));
}

// ---- decryption ----

TEST_F(Crypt, DecodesOpensslMessagesForTheOwnKey) {
  DecodesOpensslMessagesOfEachCipher();
  // The key reference of every decryption was given back: the cache holds one context.
  EXPECT_EQ(Opens(), 1);
}

TEST_F(Crypt, MessageForAnotherRecipientFailsAndLeavesTheBuffer) {
  const std::vector<uint8_t> msg = OpensslEncrypt("not for me", Home / "Alice.pem");
  std::vector<uint8_t> buf = msg;
  int32_t size = static_cast<int32_t>(buf.size());
  EXPECT_NE(E.DecodeData(buf.data(), size, nullptr), 0);
  EXPECT_EQ(size, static_cast<int32_t>(msg.size()));
  EXPECT_EQ(buf, msg);
  // A damaged message neither.
  std::vector<uint8_t> junk(64, 0x30);
  size = 64;
  EXPECT_NE(E.DecodeData(junk.data(), size, nullptr), 0);
  EXPECT_EQ(size, 64);
}

TEST_F(Crypt, SecondDecryptionOnlyWhenTheContentFitsAndTheKeyIsGivenBack) {
  gDecrypt = FCryptDecryptMessage;
  FCryptDecryptMessage = &LargerDecrypt;
  const std::string data = "second round";
  struct TCase {
    DWORD Extra;
    int32_t Result;
  } cases[] = {{0, 0}, {5000, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Extra);
    gExtra = c.Extra;
    gDecryptCalls = 0;
    const std::vector<uint8_t> msg = OpensslEncrypt(data, SelfPem);
    std::vector<uint8_t> buf = msg;
    int32_t size = static_cast<int32_t>(buf.size());
    ASSERT_EQ(E.DecodeData(buf.data(), size, nullptr), c.Result);
    EXPECT_EQ(gDecryptCalls, 2);
    if (c.Result == 0) {
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), data);
    } else {
      // Not written: the content is longer than the buffer.
      EXPECT_EQ(size, static_cast<int32_t>(msg.size()));
      EXPECT_EQ(buf, msg);
    }
    EXPECT_EQ(CacheReferences(), 1);
  }
}

TEST_F(Crypt, KeyGivenBackOnEveryDecryptionPath) {
  std::vector<uint8_t> ok = OpensslEncrypt("mine", SelfPem);
  int32_t size = static_cast<int32_t>(ok.size());
  ASSERT_EQ(E.DecodeData(ok.data(), size, nullptr), 0);
  EXPECT_EQ(CacheReferences(), 1);
  std::vector<uint8_t> other = OpensslEncrypt("theirs", Home / "Bob.pem");
  size = static_cast<int32_t>(other.size());
  EXPECT_NE(E.DecodeData(other.data(), size, nullptr), 0);
  EXPECT_EQ(CacheReferences(), 1);
  std::vector<uint8_t> junk(40, 0x04);
  size = 40;
  EXPECT_NE(E.DecodeData(junk.data(), size, nullptr), 0);
  EXPECT_EQ(CacheReferences(), 1);
  EXPECT_EQ(Opens(), 1);
}

TEST_F(Crypt, UnverifiedRecipientStopsTheEncryption) {
  // A self-made certificate: no chain to a trusted CA.
  PCCERT_CONTEXT foreign = MakeForeignCert("/CN=Mallory", "300");
  ASSERT_TRUE(foreign);
  Home.Write("ab/Mallory.cer",
             std::string(reinterpret_cast<const char*>(foreign->pbCertEncoded), foreign->cbCertEncoded));
  Set(4, AbDir + "/");
  std::vector<uint8_t> msg;
  const std::string data = "for two";
  const int32_t r = Encode(data, u"Alice;Mallory", msg);
  EXPECT_EQ(r, 54);  // found, but its self-made root is not trusted
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + static_cast<long>(data.size())), data);
  // Alice alone is trusted through the CA; without the CA she is not.
  EXPECT_EQ(Encode(data, u"Alice", msg), 0);
  Set(3, Home / "no-such-ca");
  EXPECT_EQ(Encode(data, u"Alice", msg), 65);  // the chain ends in no trusted root
}

TEST_F(Crypt, SeventyRecipients) {
  // Alice, Bob and 68 times the own certificate (empty items).
  const String list = u"Alice;Bob" + String(68, u';');
  EXPECT_EQ(E.GetMaxAdditionEx(list.c_str()), 70 * 1024 + 4096);
  std::vector<uint8_t> msg;
  const std::string data = "for many";
  ASSERT_EQ(Encode(data, list.c_str(), msg), 0);
  EXPECT_EQ(OpensslDecrypt(msg, "Bob"), data);
  int32_t size = static_cast<int32_t>(msg.size());
  ASSERT_EQ(E.DecodeData(msg.data(), size, nullptr), 0);
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + size), data);
}

// ---- the CryptoAPI library's promise on its output ----

// The engine over the CryptoAPI library found by its own name, as the programs find it: the
// library promises to write its messages whole, so the engine has it write them over the
// caller's buffer. The messages are the same to openssl, and a failed decryption leaves the
// caller's message as it was.
class CryptOwnLibrary : public Crypt {
 protected:
  std::string Crypt32Library() const override { return ""; }
};

TEST_F(CryptOwnLibrary, MessagesAreWrittenOverTheCallersBuffer) {
  ASSERT_TRUE(EncryptMessageWritesWhole());
  ASSERT_TRUE(DecryptMessageWritesWhole());
  const std::string data = "Payment order 8: 310.00 RUB" + std::string(5000, '.');
  std::vector<uint8_t> msg;
  ASSERT_EQ(Encode(data, u"Alice;", msg), 0);
  EXPECT_EQ(OpensslDecrypt(msg, "Alice"), data);
  int32_t size = static_cast<int32_t>(msg.size());
  ASSERT_EQ(E.DecodeData(msg.data(), size, nullptr), 0);
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + size), data);
  DecodesOpensslMessagesOfEachCipher();
  const std::vector<uint8_t> other = OpensslEncrypt("not for me", Home / "Alice.pem");
  std::vector<uint8_t> buf = other;
  size = static_cast<int32_t>(buf.size());
  EXPECT_NE(E.DecodeData(buf.data(), size, nullptr), 0);
  EXPECT_EQ(size, static_cast<int32_t>(other.size()));
  EXPECT_EQ(buf, other);
  EXPECT_EQ(CacheReferences(), 1);
}

// The engine over a crypt32 library of another maker (a test library named through
// KORVEL_LIB_CRYPT32_DLL) whose message functions fail after writing into their output, or
// ask for more room: such a library is not taken to write its messages whole, whatever it
// answers, so its output goes to a work block and the caller's buffer keeps its content.
using TFaultsSet = void (*)(int EncryptFault, int DecryptFault, DWORD Reported);
using TRoomsSeen = DWORD (*)(DWORD* Rooms, DWORD Max);

class CryptForeignLibrary : public Crypt {
 protected:
  std::string Crypt32Library() const override { return KORVEL_FAULTY_MESSAGES_LIBRARY; }
  void SetUp() override {
    Crypt::SetUp();
    if (HasFatalFailure()) return;
    void* lib = dlopen(KORVEL_FAULTY_MESSAGES_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << "the engine has not loaded the test library";
    FaultsSet = reinterpret_cast<TFaultsSet>(dlsym(lib, "FaultyMessagesSet"));
    RoomsSeen = reinterpret_cast<TRoomsSeen>(dlsym(lib, "FaultyMessagesRooms"));
    dlclose(lib);
    ASSERT_TRUE(FaultsSet && RoomsSeen);
  }
  void TearDown() override {
    if (FaultsSet) FaultsSet(0, 0, 0);
    Crypt::TearDown();
  }
  std::vector<DWORD> Rooms() {
    std::vector<DWORD> rooms(8);
    rooms.resize(std::min<size_t>(RoomsSeen(rooms.data(), 8), 8));
    return rooms;
  }
  TFaultsSet FaultsSet = nullptr;
  TRoomsSeen RoomsSeen = nullptr;
};

TEST_F(CryptForeignLibrary, IsNotTakenToWriteWhole) {
  // Its own library behind it promises, but the library the engine calls is another.
  EXPECT_FALSE(EncryptMessageWritesWhole());
  EXPECT_FALSE(DecryptMessageWritesWhole());
  const std::string data = "through another library";
  std::vector<uint8_t> msg;
  ASSERT_EQ(Encode(data, u"Alice", msg), 0);
  EXPECT_EQ(OpensslDecrypt(msg, "Alice"), data);
}

TEST_F(CryptForeignLibrary, EncryptionThatWritesAndFailsLeavesTheContent) {
  FaultsSet(1, 0, 7);
  const std::string data = "content that must survive" + std::string(1000, '#');
  std::vector<uint8_t> msg;
  EXPECT_EQ(Encode(data, u"Alice;Bob", msg), static_cast<int32_t>(w::NTE_FAIL));
  // The size the failed call reported; the content and the room behind it as they were.
  EXPECT_EQ(LastSize, 7);
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + static_cast<long>(data.size())), data);
  EXPECT_TRUE(std::all_of(msg.begin() + static_cast<long>(data.size()), msg.end(), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(Rooms().size(), 1u);  // not tried again
}

TEST_F(CryptForeignLibrary, MoreRoomAskedForIsGivenOnce) {
  const std::string data = "asked for more room";
  // The room of the second try: the size asked for when it is more than the size query
  // answered, else room for every recipient (two) beyond the query's answer.
  struct TCase {
    const char* Name;
    bool Larger;
  } cases[] = {{"more than the query", true}, {"no more than the query", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FaultsSet(0, 0, 0);
    std::vector<uint8_t> probe;
    ASSERT_EQ(Encode(data, u"Alice;Bob", probe), 0);
    ASSERT_EQ(Rooms().size(), 1u);
    const DWORD needed = Rooms()[0];
    const DWORD asked = c.Larger ? needed + 100 : 7;
    FaultsSet(2, 0, asked);
    std::vector<uint8_t> msg;
    ASSERT_EQ(Encode(data, u"Alice;Bob", msg), 0);
    const std::vector<DWORD> rooms = Rooms();
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_EQ(rooms[0], needed);
    EXPECT_EQ(rooms[1], c.Larger ? asked : 2 * 1024 + needed);
    EXPECT_EQ(OpensslDecrypt(msg, "Alice"), data);
    EXPECT_EQ(OpensslDecrypt(msg, "Bob"), data);
  }
}

TEST_F(CryptForeignLibrary, DecryptionThatWritesAndFailsLeavesTheMessage) {
  const std::vector<uint8_t> sent = OpensslEncrypt("the message stays", SelfPem);
  // With no size reported, and with one (a second decryption, into a block, fails too).
  for (DWORD reported : {DWORD{0}, static_cast<DWORD>(sent.size())}) {
    SCOPED_TRACE(reported);
    FaultsSet(0, 1, reported);
    std::vector<uint8_t> buf = sent;
    int32_t size = static_cast<int32_t>(buf.size());
    EXPECT_NE(E.DecodeData(buf.data(), size, nullptr), 0);
    EXPECT_EQ(size, static_cast<int32_t>(sent.size()));
    EXPECT_EQ(buf, sent);
    EXPECT_EQ(CacheReferences(), 1);
  }
  // Without the fault the same message decrypts through it.
  FaultsSet(0, 0, 0);
  std::vector<uint8_t> buf = sent;
  int32_t size = static_cast<int32_t>(buf.size());
  ASSERT_EQ(E.DecodeData(buf.data(), size, nullptr), 0);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), "the message stays");
}

TEST(CryptPlain, EncodeUIDIsTheSignUID) {
  TCryptoAPI20Engine e;
  char16_t out[300] = {};
  EXPECT_EQ(e.GetEncodeUIDBySignUID(u"Alice", out), 0);
  EXPECT_EQ(String(out), u"Alice");
  EXPECT_EQ(e.GetEncodeUIDBySignUID(nullptr, out), 23);
  EXPECT_EQ(e.GetEncodeUIDBySignUID(u"Alice", nullptr), 23);
}

// ---- bare signatures ----

TEST_F(Crypt, PureSignByteOrderAndOpensslVerification) {
  const std::string data = "bare signature";
  int32_t size = 0;
  ASSERT_EQ(E.ExportObject(42, data.data(), static_cast<int32_t>(data.size()), 0, nullptr, size), 0);
  EXPECT_EQ(size, 512);
  auto sign = [&](int32_t Flags) {
    std::vector<uint8_t> sig(512);
    int32_t n = 512;
    EXPECT_EQ(E.ExportObject(42, data.data(), static_cast<int32_t>(data.size()), Flags, sig.data(), n), 0);
    sig.resize(static_cast<size_t>(std::max(n, 0)));
    return sig;
  };
  const std::vector<uint8_t> little = sign(1), big = sign(0);
  ASSERT_EQ(little.size(), 128u);  // a 1024-bit key
  std::vector<uint8_t> reversed(little.rbegin(), little.rend());
  EXPECT_EQ(big, reversed);
  const std::string pub = Home / "Self.pub.pem";
  EXPECT_EQ(Shell("openssl dgst -sha1 -verify '" + pub + "' -signature '" + Home.Write("big.sig", Str(big)) + "' '" +
                  Home.Write("d.dat", data) + "' >/dev/null 2>&1"),
            0);
  EXPECT_NE(Shell("openssl dgst -sha1 -verify '" + pub + "' -signature '" + Home.Write("little.sig", Str(little)) +
                  "' '" + Home / "d.dat" + "' >/dev/null 2>&1"),
            0);
  // Too small a buffer: 5, its size left; no data: 23.
  std::vector<uint8_t> small(64, 0xEE);
  int32_t n = 64;
  EXPECT_EQ(E.ExportObject(42, data.data(), static_cast<int32_t>(data.size()), 0, small.data(), n), 5);
  EXPECT_EQ(n, 64);
  EXPECT_EQ(E.ExportObject(42, nullptr, 0, 0, small.data(), n), 23);
  EXPECT_EQ(E.ExportObject(42, data.data(), 0, 0, small.data(), n), 23);
  EXPECT_EQ(E.ExportObject(42, data.data(), -1, 0, small.data(), n), 23);
}

TEST_F(Crypt, PureSignOfADetachedSignature) {
  const std::string data = "detached";
  std::vector<uint8_t> sig(8192);
  int32_t size = 0;
  ASSERT_EQ(E.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, nullptr), 0);
  sig.resize(static_cast<size_t>(size));
  int32_t len = 0;
  ASSERT_EQ(E.GetPureSign(sig.data(), static_cast<uint32_t>(sig.size()), 1, nullptr, len), 0);
  ASSERT_EQ(len, 128);
  std::vector<uint8_t> value(static_cast<size_t>(len));
  ASSERT_EQ(E.GetPureSign(sig.data(), static_cast<uint32_t>(sig.size()), 1, value.data(), len), 0);
  // The value is the signer's signature inside the message.
  EXPECT_NE(std::search(sig.begin(), sig.end(), value.begin(), value.end()), sig.end());
  std::vector<char> hex(256);
  int32_t hexLen = 256;
  ASSERT_EQ(E.GetPureSign(sig.data(), static_cast<uint32_t>(sig.size()), 2, hex.data(), hexLen), 0);
  char first[3];
  std::snprintf(first, sizeof first, "%02X", value[0]);
  EXPECT_EQ(std::string(hex.data(), 2), first);
  int32_t tiny = 10;
  EXPECT_EQ(E.GetPureSign(sig.data(), static_cast<uint32_t>(sig.size()), 1, value.data(), tiny), 5);
  EXPECT_EQ(E.GetPureSign(nullptr, 0, 1, value.data(), len), 23);
}

// ---- key algorithms ----

TEST_F(Crypt, KeyAlgorithmOIDOfACertificateAndOfTheOwnKey) {
  const std::string rsa = "1.2.840.113549.1.1.1";
  const std::vector<uint8_t> alice = ReadBytes(AbDir + "/Alice.cer");
  const int32_t n = static_cast<int32_t>(alice.size());
  std::vector<char> buf(64, '#');
  int32_t size = 0;
  // No buffer: room for 128 bytes.
  ASSERT_EQ(E.ExportObject(50, alice.data(), n, 0, nullptr, size), 0);
  EXPECT_EQ(size, 128);
  // One byte short of the terminator: 2 with the size that holds it.
  size = static_cast<int32_t>(rsa.size());
  EXPECT_EQ(E.ExportObject(50, alice.data(), n, 0, buf.data(), size), 2);
  EXPECT_EQ(size, static_cast<int32_t>(rsa.size()) + 1);
  EXPECT_EQ(buf[0], '#');
  // Room for it: the text with its terminator, the size without.
  ASSERT_EQ(E.ExportObject(50, alice.data(), n, 0, buf.data(), size), 0);
  EXPECT_EQ(size, static_cast<int32_t>(rsa.size()));
  EXPECT_EQ(std::string(buf.data()), rsa);
  EXPECT_EQ(buf[rsa.size() + 1], '#');
  // A PEM text is a certificate too; no certificate: the own key's algorithm.
  const std::string pem = Str(ReadBytes(SelfPem));
  size = 64;
  ASSERT_EQ(E.ExportObject(50, pem.data(), static_cast<int32_t>(pem.size()), 0, buf.data(), size), 0);
  EXPECT_EQ(std::string(buf.data()), rsa);
  size = 64;
  std::fill(buf.begin(), buf.end(), '#');
  ASSERT_EQ(E.ExportObject(50, nullptr, 0, 0, buf.data(), size), 0);
  EXPECT_EQ(std::string(buf.data()), rsa);
  // Bytes that are no certificate fail with the decoder's error, nothing written.
  const char junk[] = "no certificate";
  std::fill(buf.begin(), buf.end(), '#');
  size = 64;
  EXPECT_NE(E.ExportObject(50, junk, sizeof junk, 0, buf.data(), size), 0);
  EXPECT_EQ(buf[0], '#');
  // Without an own certificate the own key's algorithm cannot be told.
  Set(2, Home / "missing.cer");
  size = 64;
  EXPECT_NE(E.ExportObject(50, nullptr, 0, 0, buf.data(), size), 0);
}

TEST_F(Crypt, SignAlgorithmCompatibilityWithACorrespondent) {
  // ExportObject 27: aFlags + 1 numbers the engine; the answer is a 4-byte flag.
  const struct {
    int32_t Flags;  // engine name
    const char16_t* UID;
    int32_t Result;
    int32_t Flag;
  } cases[] = {
      {8, u"Alice", 0, 1},    // "Ms Crypto API 2.0": both RSA
      {12, u"Bob", 0, 1},     // "OpenSSL": the own key is RSA
      {9, u"Alice", 0, 0},    // "Message-PRO": neither Avest nor GOST
      {25, u"Alice", 0, 1},   // "ARD Token GOST": always
      {0, u"Alice", 0, 0},    // any other engine: never
      {8, u"Nobody", 11, -1}, // no certificate of that UID
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Flags);
    int32_t flag = -1, size = 4;
    EXPECT_EQ(E.ExportObject(27, c.UID, 0, c.Flags, &flag, size), c.Result);
    EXPECT_EQ(flag, c.Flag);
  }
  EXPECT_NE(Count("CheckSignAlgCompatible - SelfPKeyAlg=1.2.840.113549.1.1.1,DestPKeyAlg=1.2.840.113549.1.1.1"), 0u);
}

// ---- the type-25 provider ----

// The own key is an RSA signature key of the type-25 provider in the profile
// "profile://Self", which also holds the own certificate (serial 150, INTEGER content
// 00 96). With a fixed-name location the engine opens it by that certificate as
// "profile://Self/?sn=0096". The provider's encryption takes the sender's key as well.
class CryptTumar : public Crypt {
 protected:
  void SetUp() override {
    Crypt::SetUp();
    if (HasFatalFailure()) return;
    HCRYPTPROV h = 0;
    ASSERT_TRUE(FCryptAcquireContextW(&h, reinterpret_cast<LPCWSTR>(u"profile://Self"),
                                      reinterpret_cast<LPCWSTR>(u"Tumar CSP"), 25, w::CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    EXPECT_TRUE(FCryptGenKey(h, w::AT_SIGNATURE, 1024u << 16, &key));
    DWORD len = 0;
    EXPECT_TRUE(FCryptExportPublicKeyInfo(h, w::AT_SIGNATURE, w::ENCODING_TYPE, nullptr, &len));
    std::vector<uint64_t> block(len / 8 + 2, 0);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    EXPECT_TRUE(FCryptExportPublicKeyInfo(h, w::AT_SIGNATURE, w::ENCODING_TYPE, info, &len));
    const std::string raw = Home.Write("tumar.rsa.der", std::string(reinterpret_cast<const char*>(info->PublicKey.pbData),
                                                                    info->PublicKey.cbData));
    const std::string pub = Home / "tumar.pub.pem", ext = Home.Write("tumar.cnf",
                                                                     "[ext]\nkeyUsage=digitalSignature,keyEncipherment\n"
                                                                     "subjectKeyIdentifier=hash\n");
    std::string log;
    ASSERT_EQ(Shell("openssl rsa -RSAPublicKey_in -inform DER -in '" + raw + "' -pubout -out '" + pub +
                        "' 2>&1 && openssl x509 -new -subj '/CN=Self/O=Korvel' -force_pubkey '" + pub + "' -CA '" +
                        TestCAPem() + "' -CAkey '" + TestCAKey() + "' -set_serial 150 -days 30 -extfile '" + ext +
                        "' -extensions ext -outform DER -out '" + SelfDer + "' 2>&1 && openssl x509 -inform DER -in '" +
                        SelfDer + "' -out '" + SelfPem + "' && cp '" + SelfDer + "' '" + AbDir + "/Self.cer'",
                    &log),
              0)
        << log;
    const std::vector<uint8_t> der = ReadBytes(SelfDer);
    EXPECT_TRUE(FCryptSetKeyParam(key, w::KP_CERTIFICATE, der.data(), 0));
    FCryptDestroyKey(key);
    FCryptReleaseContext(h, 0);
    Set(0, "Tumar CSP");
    Set(22, "FIXED_NAME:Self");
  }
  size_t OpenedBySerial() {
    return Count("CheckAndAcquireContext - try FCryptAcquireContext profile://Self/?sn=0096 Tumar CSP");
  }
};

TEST_F(CryptTumar, EncryptsWithTheSenderKeyForOpensslAndItself) {
  const std::string data = "Payment order 25: 1 000.00 KZT";
  std::vector<uint8_t> msg;
  ClearTrace();
  ASSERT_EQ(Encode(data, u"Alice;", msg), 0);
  // The sender key was taken from its profile and given back.
  EXPECT_GE(OpenedBySerial(), 1u);
  EXPECT_EQ(CacheReferences(), 1);
  EXPECT_EQ(OpensslDecrypt(msg, "Alice"), data);
  EXPECT_EQ(OpensslDecrypt(msg, "Bob"), "");
  std::vector<uint8_t> buf = msg;
  int32_t size = static_cast<int32_t>(buf.size());
  ASSERT_EQ(E.DecodeData(buf.data(), size, nullptr), 0);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), data);
  EXPECT_EQ(CacheReferences(), 1);
}

TEST_F(CryptTumar, DecodesOpensslMessagesForTheProfileKey) {
  ClearTrace();
  DecodesOpensslMessagesOfEachCipher();
  EXPECT_GE(OpenedBySerial(), 1u);
  EXPECT_EQ(CacheReferences(), 1);
  // A message for another recipient is not decrypted and the buffer stays.
  const std::vector<uint8_t> other = OpensslEncrypt("theirs", Home / "Bob.pem");
  std::vector<uint8_t> buf = other;
  int32_t size = static_cast<int32_t>(buf.size());
  EXPECT_NE(E.DecodeData(buf.data(), size, nullptr), 0);
  EXPECT_EQ(buf, other);
  EXPECT_EQ(CacheReferences(), 1);
}

TEST_F(CryptTumar, EncryptionWithoutTheOwnKeyWritesNothing) {
  // The sender key cannot be had: no own certificate, or an own certificate (serial 151,
  // same key) other than the one its profile holds, so "profile://Self/?sn=0097" opens nothing.
  const std::string other = Home / "other.der";
  std::string log;
  ASSERT_EQ(Shell("openssl x509 -new -subj '/CN=Self/O=Korvel' -force_pubkey '" + (Home / "tumar.pub.pem") + "' -CA '" +
                      TestCAPem() + "' -CAkey '" + TestCAKey() + "' -set_serial 151 -days 30 -outform DER -out '" +
                      other + "' 2>&1",
                  &log),
            0)
      << log;
  const struct {
    const char* Name;
    std::string OwnCert;
  } cases[] = {{"no own certificate", Home / "missing.cer"}, {"another serial", other}};
  const std::string data = "no sender";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Set(2, c.OwnCert);
    std::vector<uint8_t> msg;
    EXPECT_NE(Encode(data, u"Alice", msg), 0);
    EXPECT_EQ(std::string(msg.begin(), msg.begin() + static_cast<long>(data.size())), data);
    EXPECT_TRUE(
        std::all_of(msg.begin() + static_cast<long>(data.size()), msg.end(), [](uint8_t b) { return b == 0xEE; }));
  }
  EXPECT_GE(Count("CheckAndAcquireContext - try FCryptAcquireContext profile://Self/?sn=0097 Tumar CSP"), 1u);
}

}  // namespace
}  // namespace korvel::test

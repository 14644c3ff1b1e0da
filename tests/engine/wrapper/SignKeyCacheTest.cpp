// The signing-key cache over the CryptoAPI library, watched through counters around the
// engine's CryptoAPI slots: one container open per load, the time-outs, the sweep of the
// key-cache thread, concurrent operations, another own certificate, the private-key usage
// period, the verification-context method, and the signing device read back from a
// signature (ExportObject 10 and 52).
#include <latch>
#include <thread>

#include "engine/runtime/CapiFinal.h"
#include "engine/engines/ce_capi2.h"
#include "support/KeysTestUtil.h"

using namespace korvel::signcore;
using namespace korvel::test;
namespace w = wincrypt;

namespace {

// Drives the wrapper's InitSignParam and ReleaseSignParam directly, then reads the cache fields
// and the counters of container opens and PIN wipes to see what each step did.
class SignKeyCache : public KeysTest {
 protected:
  // One operation: its sign parameters, and whether this operation loaded the key itself (true) or
  // was given the cached one (false).
  struct TOp {
    TSignCertParam P;
    bool Loaded = false;
  };
  // An operation takes the key for its own certificate context (freed at its end).
  int32_t Begin(PCCERT_CONTEXT Cert, TOp& Op, int32_t Req = 5, int32_t Load = 60, bool Period = false) {
    // Each operation gets its own context made from the encoded bytes, and End frees it. The
    // fixture's Cert itself is never freed here.
    PCCERT_CONTEXT own = FCertCreateCertificateContext(w::ENCODING_TYPE, Cert->pbCertEncoded, Cert->cbCertEncoded);
    Op.P = TSignCertParam();
    Op.P.aSignCert = own;
    // Req and Load are the request and load time-outs in seconds, 5 and 60 by default. Period
    // turns on the private-key usage period check. An answer of 0 means success.
    return Wrapper().InitSignParam(Ident, Req, Load, false, Op.P, Op.Loaded, Period, false, 0);
  }
  void End(TOp& Op, bool Used = true) {
    // Released before the context is freed, since the sign parameters still refer to aSignCert.
    Wrapper().ReleaseSignParam(Op.P, Op.Loaded, Used);
    FCertFreeCertificateContext(Op.P.aSignCert);
    Op.P.aSignCert = nullptr;
  }
  int Opens() {
    // The counters are read under their mutex because worker threads and the key-cache thread
    // update them.
    std::lock_guard<std::mutex> g(Counters().M);
    return Counters().ContainerOpens;
  }
  std::vector<HCRYPTPROV> Wipes() {
    std::lock_guard<std::mutex> g(Counters().M);
    return Counters().PinWipes;
  }
  // Performs by hand the sweep the key-cache thread makes, at the test clock's now and with the
  // wrapper's last time-outs, so a test chooses the moment.
  void Sweep() { Wrapper().ResetCacheKeyOnTimeOut(KeyClockNow(), Wrapper().LastReq, Wrapper().LastLoad); }

  TPubKeyIdentifiers Ident;  // container named by the common name
  void SetUp() override {
    KeysTest::SetUp();
    // Containers are named by the common name, so the key of "/CN=Key A" lives in container "Key
    // A".
    Ident.aContainerNameLocation = u"2.5.4.3";
  }
};

TEST_F(SignKeyCache, TwoOperationsWithinTheTimeOutsOpenTheContainerOnce) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Key A", "1");
  ASSERT_TRUE(a);
  TTestWrapper& wr = Wrapper();
  TOp first, second;
  ASSERT_EQ(Begin(a, first), 0);
  EXPECT_TRUE(first.Loaded);
  // Two references: the cache's own and this operation's. End drops the count back to 1.
  EXPECT_EQ(wr.FCacheContextCount, 2);
  EXPECT_EQ(first.P.ContainerName, u"Key A");
  EXPECT_EQ(first.P.aSignProv.dwKeySpec, 1u);
  const HCRYPTPROV cached = wr.FSignCryptoProv.hProv;
  End(first);
  EXPECT_EQ(wr.FCacheContextCount, 1);
  // Two seconds fall within both the 5 s request and the 60 s load time-out.
  AdvanceTestClock(2);
  Sweep();  // within both time-outs: kept
  ASSERT_EQ(Begin(a, second), 0);
  // Not loaded: the second operation got the cached provider without opening the container.
  EXPECT_FALSE(second.Loaded);
  EXPECT_EQ(second.P.aSignProv.hProv, cached);
  End(second);
  EXPECT_EQ(Opens(), 1);
  EXPECT_TRUE(Wipes().empty());
  EXPECT_EQ(wr.FCacheContextCount, 1);
  EXPECT_TRUE(Alive(cached));
}

TEST_F(SignKeyCache, RequestTimeOutZeroLoadsTheKeyForEveryOperation) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Key A", "1");
  ASSERT_TRUE(a);
  TTestWrapper& wr = Wrapper();
  std::vector<HCRYPTPROV> loaded;
  for (int i = 0; i < 3; ++i) {
    TOp op;
    // A request time-out of 0 counts as timed out at once (see the "request time-out 0" case
    // below), so every Begin loads the key afresh.
    ASSERT_EQ(Begin(a, op, 0, 60), 0);
    EXPECT_TRUE(op.Loaded);
    loaded.push_back(op.P.aSignProv.hProv);
    End(op);
    EXPECT_EQ(wr.FCacheContextCount, 1);
  }
  EXPECT_EQ(Opens(), 3);
  // Each load dropped the key before it: PIN wiped, context gone.
  EXPECT_EQ(Wipes(), (std::vector<HCRYPTPROV>{loaded[0], loaded[1]}));
  EXPECT_FALSE(Alive(loaded[0]));
  EXPECT_FALSE(Alive(loaded[1]));
  EXPECT_TRUE(Alive(loaded[2]));
}

TEST_F(SignKeyCache, SweepAfterTheTimeOutWipesThePinAndReleasesTheKey) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Key A", "1");
  ASSERT_TRUE(a);
  TTestWrapper& wr = Wrapper();
  TOp op;
  ASSERT_EQ(Begin(a, op), 0);
  const HCRYPTPROV cached = op.P.aSignProv.hProv;
  End(op);
  // At 4 s the 5 s request time-out has not passed, so the sweep keeps the key.
  AdvanceTestClock(4);
  Sweep();
  EXPECT_EQ(wr.FSignCryptoProv.hProv, cached);
  AdvanceTestClock(2);  // 6 s after the last use: the request time-out of 5 s has passed
  Sweep();
  EXPECT_EQ(wr.FSignCryptoProv.hProv, 0u);
  // Zero: even the cache's own reference is gone, along with the container name and thumbprint.
  EXPECT_EQ(wr.FCacheContextCount, 0);
  EXPECT_TRUE(wr.FSignKeyContainerName.empty());
  EXPECT_TRUE(wr.FSignKeyContainerThmb.empty());
  EXPECT_EQ(Wipes(), std::vector<HCRYPTPROV>{cached});
  EXPECT_FALSE(Alive(cached));
  EXPECT_EQ(wr.CachedContexts(), 0u);
  // The next operation loads it again.
  ASSERT_EQ(Begin(a, op), 0);
  EXPECT_TRUE(op.Loaded);
  End(op);
  EXPECT_EQ(Opens(), 2);
}

TEST_F(SignKeyCache, TwoThreadsShareOneLoadAndASweepInBetweenKeepsTheKey) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Key A", "1");
  ASSERT_TRUE(a);
  TTestWrapper& wr = Wrapper();
  // started waits until both threads have begun their operations. go holds both operations open
  // while the main thread checks and sweeps.
  std::latch started(2), go(1);
  TOp ops[2];
  int32_t results[2] = {-1, -1};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      results[i] = Begin(a, ops[i]);
      started.count_down();
      go.wait();
      End(ops[i]);
    });
  }
  started.wait();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  // Exactly one thread loaded the key; the other shared that load.
  EXPECT_EQ(ops[0].Loaded + ops[1].Loaded, 1);
  EXPECT_EQ(ops[0].P.aSignProv.hProv, ops[1].P.aSignProv.hProv);
  // Three references: the cache's own and one for each thread.
  EXPECT_EQ(wr.FCacheContextCount, 3);
  // 120 s passes both time-outs, yet a count above 1 keeps the key. The sweep logs that fact once.
  AdvanceTestClock(120);
  Sweep();  // timed out, but in use
  EXPECT_NE(wr.FSignCryptoProv.hProv, 0u);
  EXPECT_TRUE(Wipes().empty());
  EXPECT_EQ(Count("ResetCacheKeyOnTimeOut - Cache in use, do not reset: ContainerName=Key A, FCacheContextCount=3"),
            1u);
  go.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(Opens(), 1);
  EXPECT_EQ(wr.FCacheContextCount, 1);
}

TEST_F(SignKeyCache, AnotherOwnCertificateReloadsAndTheOldKeyGoesWithItsLastUser) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Key A", "1");
  PCCERT_CONTEXT b = MakeKeyCert("Key B", "/CN=Key B", "2");
  ASSERT_TRUE(a && b);
  TTestWrapper& wr = Wrapper();
  TOp onA, onB;
  ASSERT_EQ(Begin(a, onA), 0);
  const HCRYPTPROV keyA = onA.P.aSignProv.hProv;
  // The certificate changes while an operation still signs with the old key.
  ASSERT_EQ(Begin(b, onB), 0);
  // A different certificate forces a new load, although key A is still referenced by onA.
  EXPECT_TRUE(onB.Loaded);
  const HCRYPTPROV keyB = onB.P.aSignProv.hProv;
  EXPECT_NE(keyA, keyB);
  EXPECT_EQ(wr.FSignKeyContainerName, u"Key B");
  EXPECT_TRUE(Wipes().empty());  // key A is still in use
  EXPECT_TRUE(Alive(keyA));
  // The old operation ends: key A goes (its PIN wiped), key B stays with its two users.
  End(onA);
  // onA was key A's last user, so key A is wiped and released when it ends.
  EXPECT_EQ(Wipes(), std::vector<HCRYPTPROV>{keyA});
  EXPECT_FALSE(Alive(keyA));
  EXPECT_EQ(wr.FSignCryptoProv.hProv, keyB);
  // The cache's own reference plus onB's.
  EXPECT_EQ(wr.FCacheContextCount, 2);
  EXPECT_TRUE(Alive(keyB));
  End(onB);
  EXPECT_EQ(wr.FCacheContextCount, 1);
  EXPECT_EQ(Opens(), 2);
  // Back to the first certificate: loaded again.
  TOp again;
  ASSERT_EQ(Begin(a, again), 0);
  EXPECT_TRUE(again.Loaded);
  End(again);
  // Loading key A again drops key B, which has no user left, so B's PIN is wiped too.
  EXPECT_EQ(Wipes(), (std::vector<HCRYPTPROV>{keyA, keyB}));
}

// Each call of the show-info callback, kept as its type and its text in UTF-8.
std::vector<std::pair<int32_t, std::string>> gShown;
void RecordShown(int32_t Type, const char16_t* Text) { gShown.emplace_back(Type, StringToUtf8(Text)); }

TEST_F(SignKeyCache, LoadingShowsTheSubjectOnce) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Key A/O=Korvel", "1");
  ASSERT_TRUE(a);
  gShown.clear();
  SetShowInfoCallback(&RecordShown);
  TTestWrapper& wr = Wrapper();
  for (int i = 0; i < 2; ++i) {
    TOp op;
    op.P.aSignCert = FCertCreateCertificateContext(w::ENCODING_TYPE, a->pbCertEncoded, a->cbCertEncoded);
    // Here the eighth argument is true and the last is 4. Only the loading call of the first pass
    // shows anything, recorded with type 4.
    ASSERT_EQ(wr.InitSignParam(Ident, 5, 60, false, op.P, op.Loaded, false, true, 4), 0);
    End(op);
  }
  SetShowInfoCallback(nullptr);
  ASSERT_EQ(gShown.size(), 1u);
  EXPECT_EQ(gShown[0].first, 4);
  EXPECT_NE(gShown[0].second.find("Key A"), std::string::npos);
}

TEST_F(SignKeyCache, KeyTimeOutTests) {
  struct TCase {
    const char* What;
    int32_t InLastReq, InLastLoad, PreviousReq, PreviousLoad;
    double SinceLoad, SinceRequest;  // seconds
    bool TimedOut;
  };
  // The previous time-outs also count: a load time-out of 10 that was in force at loading has
  // passed at 11 s, even though 60 applies now.
  const TCase cases[] = {
      {"within both", 5, 60, 5, 60, 30, 1, false},
      {"load time-out passed", 5, 60, 5, 60, 61, 1, true},
      {"request time-out passed", 5, 60, 5, 60, 30, 6, true},
      {"request time-out 0", 0, 60, 5, 60, 1, 1, true},
      {"load time-out 0", 5, 0, 5, 60, 1, 1, true},
      {"load time-out in force at loading passed", 5, 60, 5, 10, 11, 1, true},
      {"request time-out in force at the last use passed", 5, 60, 2, 60, 30, 3, true},
  };
  TTestWrapper& wr = Wrapper();
  // Times are in days, so a gap of 30 s becomes 30/86400 days below.
  const double now = 2000.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    wr.PreviousKeyRequestTimeOut = c.PreviousReq;
    wr.PreviousLoadKeyTimeOut = c.PreviousLoad;
    wr.LastLoadKeyTime = now - c.SinceLoad / 86400.0;
    wr.LastKeyRequestTime = now - c.SinceRequest / 86400.0;
    EXPECT_EQ(wr.IsKeyTimeOut(now, c.InLastReq, c.InLastLoad), c.TimedOut);
  }
}

// The DER of a private-key usage period: [0] not before and/or [1] not after.
std::string PeriodExt(const std::string& From, const std::string& To) {
  // Writes each byte as two upper-case hex digits.
  auto hex = [](const std::string& s) {
    std::string h;
    char b[3];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02X", c);
      h += b;
    }
    return h;
  };
  std::string body;
  // Tags [0] (80) and [1] (81) with the fixed length 0F, which takes the time plus "Z" to be 15
  // bytes, a time of 14 digits.
  if (!From.empty()) body += "800F" + hex(From + "Z");
  if (!To.empty()) body += "810F" + hex(To + "Z");
  char len[8];
  // The length in bytes is half the number of hex digits. With both times, body holds 2×17 = 34
  // bytes, giving the prefix "3022".
  std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(body.size() / 2));
  // The extension is given in the OID=DER:hex form of an extension line.
  return "2.5.29.16=DER:30" + std::string(len) + body;
}

TEST_F(SignKeyCache, PrivateKeyUsagePeriod) {
  struct TCase {
    const char* What;
    std::string Ext;
    int32_t Answer;
  };
  const TCase cases[] = {
      {"no period", "", 0},
      {"current", PeriodExt(GeneralizedTime(-1), GeneralizedTime(1)), 0},
      {"over", PeriodExt(GeneralizedTime(-30), GeneralizedTime(-1)), 108},
      {"not started", PeriodExt(GeneralizedTime(1), GeneralizedTime(30)), 108},
      {"end only, tomorrow", PeriodExt("", GeneralizedTime(1)), 0},
      {"start only, yesterday", PeriodExt(GeneralizedTime(-1), ""), 0},
  };
  int n = 0;
  PCCERT_CONTEXT over = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ++n;
    PCCERT_CONTEXT cert = MakeKeyCert("Key " + std::to_string(n), "/CN=Key " + std::to_string(n), std::to_string(n),
                                      c.Ext);
    ASSERT_TRUE(cert);
    EXPECT_EQ(Wrapper().CertCheckKeyPeriod(cert), c.Answer);
    // The "over" certificate is kept for the Begin check after the loop.
    if (std::string(c.What) == "over") over = cert;
  }
  // Checked after loading: the operation's reference is given back.
  TOp op;
  // The period is checked after loading. On 108 the operation's reference is already given back,
  // leaving only the cache's own, so only the context is freed here, not through End.
  EXPECT_EQ(Begin(over, op, 5, 60, true), 108);
  EXPECT_EQ(Wrapper().FCacheContextCount, 1);
  FCertFreeCertificateContext(op.P.aSignCert);
  // One log line per period check: six from the table plus the one inside Begin.
  EXPECT_EQ(Count("CertCheckKeyPeriod - NotBefore="), 7u);
}

TEST_F(SignKeyCache, NoCertificateAndNoKey) {
  TOp op;
  bool loaded = true;
  // With no certificate the answer is 15, and loaded is forced to false.
  EXPECT_EQ(Wrapper().InitSignParam(Ident, 5, 60, false, op.P, loaded, false, false, 0), 15);
  EXPECT_FALSE(loaded);
  PCCERT_CONTEXT foreign = MakeForeignCert("/CN=Nowhere", "9");
  ASSERT_TRUE(foreign);
  // A certificate whose key is in no container gives the provider's error, and nothing is cached.
  EXPECT_EQ(Begin(foreign, op), static_cast<int32_t>(0x80090016));
  EXPECT_EQ(Wrapper().FSignCryptoProv.hProv, 0u);
  EXPECT_EQ(Wrapper().FCacheContextCount, 0);
  FCertFreeCertificateContext(op.P.aSignCert);
  // Keys on disk are not served by this build: the key file counts as missing.
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Key A", "1");
  ASSERT_TRUE(a);
  // A DISK: location points at a key folder. This build answers 91 and marks KeysOnDisk without
  // opening any container.
  Ident.aContainerNameLocation = u"DISK:" + Utf8ToString(Home.Path()) + u"/keys/";
  EXPECT_EQ(Begin(a, op), 91);
  EXPECT_TRUE(op.P.KeysOnDisk);
  EXPECT_EQ(Wrapper().FSignCryptoProv.hProv, 0u);
  EXPECT_EQ(Opens(), 0);
  FCertFreeCertificateContext(op.P.aSignCert);
}

TEST_F(SignKeyCache, VerificationContextMethodHoldsACopyOfTheKey) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Key A", "1");
  ASSERT_TRUE(a);
  // With CashVerifyContext the signer's reader reads "MEMORY", so signing uses a copy of the key.
  Ident.CashVerifyContext = true;
  TOp op;
  ASSERT_EQ(Begin(a, op), 0);
  AnsiString reader;
  Wrapper().GetSignerReaderName(op.P.aSignProv.hProv, reader);
  EXPECT_EQ(reader, "MEMORY");
  // The device name is the container's, read before the copy, with its own terminator.
  ASSERT_FALSE(Wrapper().FSignDeviceName.empty());
  EXPECT_EQ(Wrapper().FSignDeviceName.back(), '\0');
  // The device information is the device name behind the "[FILES]:" prefix.
  EXPECT_EQ(op.P.aDeviceInfo, "[FILES]:" + Wrapper().FSignDeviceName);
  End(op);
  EXPECT_EQ(Opens(), 1);
}

// ---- the signing device read back from a signature ----

class SignDevice : public SignKeyCache {
 protected:
  void SetUp() override {
    SignKeyCache::SetUp();
    // The engine-level tests below need the wrapper pool. TearDown also restores the sweep
    // interval of 10000 that TheKeyCacheThreadDropsATimedOutKey lowers.
    CapiPoolStart();
  }
  void TearDown() override {
    CapiFinalization();
    SetKeyCacheSweepInterval(10000);
    SignKeyCache::TearDown();
  }
  // A detached signature by the key of the certificate, with these unauthenticated
  // attributes (OID, DER value).
  std::vector<BYTE> Sign(PCCERT_CONTEXT Cert, const std::vector<std::pair<const char*, std::string>>& Unauth) {
    TOp op;
    EXPECT_EQ(Begin(Cert, op), 0);
    // Both vectors are sized before any pointer into them is taken, so &values[i] stays valid
    // while para uses it.
    std::vector<CRYPT_ATTR_BLOB> values(Unauth.size());
    std::vector<CRYPT_ATTRIBUTE> attrs(Unauth.size());
    for (size_t i = 0; i < Unauth.size(); ++i) {
      values[i].cbData = static_cast<DWORD>(Unauth[i].second.size());
      values[i].pbData = reinterpret_cast<BYTE*>(const_cast<char*>(Unauth[i].second.data()));
      attrs[i].pszObjId = const_cast<char*>(Unauth[i].first);
      attrs[i].cValue = 1;
      attrs[i].rgValue = &values[i];
    }
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = w::ENCODING_TYPE;
    para.pSigningCert = op.P.aSignCert;
    // SHA-1 as the hash. The signer's certificate is included in the message.
    para.HashAlgorithm.pszObjId = const_cast<char*>("1.3.14.3.2.26");
    para.cMsgCert = 1;
    para.rgpMsgCert = &para.pSigningCert;
    para.cUnauthAttr = static_cast<DWORD>(attrs.size());
    para.rgUnauthAttr = attrs.empty() ? nullptr : attrs.data();
    const BYTE data[] = "signed text";
    const BYTE* parts[] = {data};
    DWORD sizes[] = {sizeof data - 1};
    DWORD len = 0;
    // The first call with a nil buffer only sets len. The second fills sig, and the final len may
    // be smaller than that first estimate.
    EXPECT_TRUE(FCryptSignMessage(&para, 1, 1, parts, sizes, nullptr, &len));
    std::vector<BYTE> sig(len);
    EXPECT_TRUE(FCryptSignMessage(&para, 1, 1, parts, sizes, sig.data(), &len));
    sig.resize(len);
    End(op);
    return sig;
  }
  static std::string Octets(const std::string& Bytes) {
    // A DER OCTET STRING: tag 04 and a one-byte length, which holds only for values under 128
    // bytes.
    return std::string(1, '\x04') + static_cast<char>(Bytes.size()) + Bytes;
  }
};

TEST_F(SignDevice, DeviceAndReaderOfASignature) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Key A", "1");
  ASSERT_TRUE(a);
  // 20 bytes including the NUL, in the attribute 2.5.4.5.
  const std::string device("[Reader 1]:DEVICE-7\0", 20);
  const std::vector<BYTE> sig = Sign(a, {{"2.5.4.5", Octets(device)}});
  const int32_t n = static_cast<int32_t>(sig.size());
  TCryptoAPI20Engine e;
  char buf[64] = {};
  int32_t size = 0;
  // Type 10 with a nil buffer reports 20, the terminator included. A 19-byte buffer gets 5 and the
  // needed size. A 20-byte buffer gets the text, and size becomes 19, without the terminator.
  EXPECT_EQ(e.ExportObject(10, sig.data(), n, 0, nullptr, size), 0);
  EXPECT_EQ(size, 20);
  size = 19;
  EXPECT_EQ(e.ExportObject(10, sig.data(), n, 0, buf, size), 5);
  EXPECT_EQ(size, 20);
  size = 20;
  EXPECT_EQ(e.ExportObject(10, sig.data(), n, 0, buf, size), 0);
  EXPECT_EQ(size, 19);
  EXPECT_STREQ(buf, "[Reader 1]:DEVICE-7");
  EXPECT_EQ(e.ExportObject(10, nullptr, 0, 0, buf, size), 23);

  size = 0;
  // Type 52 with nil input answers the size 255. The reader name "Reader 1" is the bracketed part:
  // 8 characters, 9 with the terminator. A buffer that is too short, or a signature of length 0,
  // gets 23.
  EXPECT_EQ(e.ExportObject(52, nullptr, 0, 0, nullptr, size), 0);
  EXPECT_EQ(size, 255);
  size = 8;
  EXPECT_EQ(e.ExportObject(52, sig.data(), n, 0, buf, size), 23);
  EXPECT_EQ(size, 9);
  size = 9;
  EXPECT_EQ(e.ExportObject(52, sig.data(), n, 0, buf, size), 0);
  EXPECT_EQ(size, 8);
  EXPECT_STREQ(buf, "Reader 1");
  EXPECT_EQ(e.ExportObject(52, sig.data(), 0, 0, buf, size), 23);
}

TEST_F(SignDevice, SignaturesWithoutADeviceName) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Key A", "1");
  ASSERT_TRUE(a);
  struct TCase {
    const char* What;
    std::vector<std::pair<const char*, std::string>> Unauth;
  };
  const TCase cases[] = {
      {"no attributes", {}},
      {"no terminating zero", {{"2.5.4.5", Octets("DEVICE")}}},
      // Attributes are a DER set: the shorter encoding comes first.
      {"device attribute not the first", {{"1.2.3.4", Octets("x")}, {"2.5.4.5", Octets(std::string("DEVICE\0", 7))}}},
  };
  TCryptoAPI20Engine e;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const std::vector<BYTE> sig = Sign(a, c.Unauth);
    int32_t size = 0;
    // All three cases give 68: no attributes, a name without its terminating zero, and the device
    // attribute sorted behind another one.
    EXPECT_EQ(e.ExportObject(10, sig.data(), static_cast<int32_t>(sig.size()), 0, nullptr, size), 68);
  }
}

}  // namespace

namespace {

TEST_F(SignDevice, TheKeyCacheThreadDropsATimedOutKey) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Key A", "1");
  ASSERT_TRUE(a);
  // A 10 ms sweep interval, so the key-cache thread started with the pooled library acts quickly.
  SetKeyCacheSweepInterval(10);
  TCryptoAPI20Engine e;
  TCryptoAPI20_DLL* pooled = nullptr;
  ASSERT_EQ(e.GetCryptoAPI(true, pooled, false), 0);
  ASSERT_TRUE(KeyCacheManagerThreadRunning());
  TSignCertParam p;
  p.aSignCert = FCertCreateCertificateContext(w::ENCODING_TYPE, a->pbCertEncoded, a->cbCertEncoded);
  bool loaded = false;
  ASSERT_EQ(pooled->InitSignParam(Ident, pooled->LastReq, pooled->LastLoad, false, p, loaded, false, false, 0), 0);
  const HCRYPTPROV cached = p.aSignProv.hProv;
  pooled->ReleaseSignParam(p, loaded, true);
  FCertFreeCertificateContext(p.aSignCert);
  // 61 s passes the 60 s load time-out as well as the request time-out.
  AdvanceTestClock(61);
  // The thread sweeps every 10 ms; wait generously for the drop.
  HCRYPTPROV now = cached;
  // Waits up to 6000 × 10 ms. The field is read between StartKeyOperation and EndKeyOperation, so
  // the read is ordered against the thread's sweep.
  for (int i = 0; i < 6000 && now; ++i) {
    pooled->StartKeyOperation();
    now = pooled->FSignCryptoProv.hProv;
    pooled->EndKeyOperation();
    if (now) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(now, 0u);
  EXPECT_EQ(Wipes(), std::vector<HCRYPTPROV>{cached});
  EXPECT_FALSE(Alive(cached));
}

TEST_F(SignDevice, ClearingTheEngineKeysDropsTheCachedKey) {
  PCCERT_CONTEXT a = MakeKeyCert("Key A", "/CN=Key A", "1");
  ASSERT_TRUE(a);
  TCryptoAPI20Engine e;
  ASSERT_EQ(e.SetCryptoParamValue(22, u"CN"), 0);  // "User UID Location"
  TCryptoAPI20_DLL* pooled = nullptr;
  ASSERT_EQ(e.GetCryptoAPI(true, pooled, false), 0);
  TSignCertParam p;
  p.aSignCert = FCertCreateCertificateContext(w::ENCODING_TYPE, a->pbCertEncoded, a->cbCertEncoded);
  bool loaded = false;
  ASSERT_EQ(pooled->InitSignParam(Ident, 5, 60, false, p, loaded, false, false, 0), 0);
  const HCRYPTPROV cached = p.aSignProv.hProv;
  pooled->ReleaseSignParam(p, loaded, true);
  FCertFreeCertificateContext(p.aSignCert);
  // Drops the pooled library's cached key at once, without any time-out. The PIN is wiped as well.
  e.ResetAllKeys();
  EXPECT_EQ(pooled->FSignCryptoProv.hProv, 0u);
  EXPECT_EQ(Wipes(), std::vector<HCRYPTPROV>{cached});
  EXPECT_FALSE(Alive(cached));
}

}  // namespace

namespace {

// The own certificate's name with the signing key made ready: the container of its key
// comes back, and the reference the check took is given back at once.
TEST_F(SignKeyCache, CurrentCertNameWithTheKeyReadyNamesItsContainer) {
  PCCERT_CONTEXT own = MakeKeyCert("Key A", "/CN=Key A", "1");
  PCCERT_CONTEXT stranger = MakeForeignCert("/CN=Nobody", "2");
  ASSERT_TRUE(own && stranger);
  TTestWrapper& wr = Wrapper();
  Ident.aUIDLocation = u"2.5.4.3";
  // The own certificate, looked up through its common name as the UID location.
  ASSERT_EQ(wr.LoadSelfCertificate(Ident, own->pbCertEncoded, static_cast<int32_t>(own->cbCertEncoded)), 0);
  String name, container;
  // The sixth argument true makes the key ready and names its container. The check's own reference
  // is released again, leaving a count of 1.
  ASSERT_EQ(wr.GetCurrentCertNameEx(Ident, name, container, 5, 60, true, false), 0);
  EXPECT_EQ(name, u"Key A");
  EXPECT_EQ(container, u"Key A");
  EXPECT_EQ(wr.FCacheContextCount, 1);  // only the cache's own reference is left
  // Without the check no key is touched.
  EXPECT_EQ(wr.GetCurrentCertNameEx(Ident, name, container, 5, 60, false, false), 0);
  EXPECT_EQ(container, u"");
  EXPECT_EQ(Opens(), 1);

  // An own certificate whose key is in no container: the key's error, no container name.
  ASSERT_EQ(wr.LoadSelfCertificate(Ident, stranger->pbCertEncoded, static_cast<int32_t>(stranger->cbCertEncoded)),
            0);
  container = u"old";
  // The stranger's key is in no container, so the answer is nonzero and even the "old" container
  // name is cleared.
  EXPECT_NE(wr.GetCurrentCertNameEx(Ident, name, container, 5, 60, true, false), 0);
  EXPECT_EQ(name, u"Nobody");
  EXPECT_EQ(container, u"");
}

}  // namespace

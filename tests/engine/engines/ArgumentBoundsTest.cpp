// The engine's Import and ExportObject as a stranger's bytes reach them: every code of the
// dispatch tables, with each argument in a heap buffer of exactly the size the call names
// (odd sizes, no terminator, one byte short, size 0), and each output buffer of exactly
// the size the engine asked for (and one byte less). The sanitizers of the test build
// report any read or write outside those buffers; what a call hands out must fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/CapiFinal.h"
#include "engine/engines/ce_capi2.h"
#include "engine/wrapper/cryptobj.h"
#include "support/KeysTestUtil.h"
#include "support/Shell.h"
#include "support/TestFiles.h"

namespace korvel::test {
namespace {

using namespace korvel::signcore;

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string Utf16Bytes(const std::string& Utf8) {
  const String text = Utf8ToString(Utf8);
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

// A heap block of exactly Size bytes holding the first Size bytes of Bytes: a read past
// its end is a sanitizer report. Size 0 is a block of no usable bytes.
class TExactBlock {
 public:
  TExactBlock(const std::string& Bytes, size_t Size) : FData(new char[Size]) {
    std::memcpy(FData.get(), Bytes.data(), std::min(Size, Bytes.size()));
  }
  char* Get() { return FData.get(); }

 private:
  std::unique_ptr<char[]> FData;
};

// The argument forms that pass no size to their handler: the handler reads the text up to
// its terminator, which a caller without a size (0) must give.
bool ReadsToTerminator(const std::string& Form) {
  return Form == "File" || Form == "FlagsFile" || Form == "Transfer" || Form == "B" || Form == "SignAlg";
}

// Forms whose handler reads no argument bytes at all.
bool TakesNoArgument(const std::string& Form) {
  return Form == "A" || Form == "None" || Form == "Bool" || Form == "Flags" || Form == "Random" || Form == "Token";
}

struct TPayload {
  const char* Name;
  std::string Bytes;
};

class ArgumentBounds : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
    MakeOwn("Signer", "/CN=Signer/O=Korvel", "100");
    Der.assign(reinterpret_cast<const char*>(Cert->pbCertEncoded), Cert->cbCertEncoded);
    WriteOwnPem();
    ASSERT_EQ(Shell("mkdir -p '" + (Home / "ca") + "' '" + (Home / "ab") + "' '" + (Home / "crl") + "'"), 0);
    Set(3, Home / "ca");
    Set(4, Home / "ab");
    Set(5, "SHA1");
    Set(21, "2.5.4.3");
    Set(22, "2.5.4.3");
    Set(23, Home / "crl");
    Set(35, "No");
  }

  std::vector<TPayload> Payloads() {
    const std::string data = "Payment order 42: 1000.00 RUB";
    std::vector<uint8_t> sig(8192);
    int32_t size = 0;
    EXPECT_EQ(E.SignData(data.data(), static_cast<int32_t>(data.size()), sig.data(), size, u"Signer"), 0);
    sig.resize(size > 0 ? static_cast<size_t>(size) : 0);
    return {
        {"301 bytes of A", std::string(301, 'A')},
        {"certificate", Der},
        {"certificate PEM", ReadFile(Home / "self.pem")},
        {"file name", Utf16Bytes(SelfDer)},
        {"signature", Str(sig)},
        {"data, 1, signature", data + '\x01' + Str(sig)},
        {"selection text", Utf16Bytes("Title|Display|MY|")},
    };
  }

  // An ExportObject call with the parameter given and the output asked for the way a
  // careful caller does: the size query, then a buffer of exactly that size, then one
  // byte less, then none at all. A call that answers 0 hands out no more than it had room
  // for.
  void Export(int32_t Code, const void* Param, int32_t ParamSize, int32_t Flags) {
    int32_t size = 0;
    const int32_t query = E.ExportObject(Code, Param, ParamSize, Flags, nullptr, size);
    if (query != 0 || size <= 0 || size > (1 << 20)) return;
    const int32_t asked = size;
    for (int32_t room : {asked, asked - 1, 0}) {
      SCOPED_TRACE("room " + std::to_string(room));
      TExactBlock out(std::string(), static_cast<size_t>(room));
      size = room;
      if (E.ExportObject(Code, Param, ParamSize, Flags, out.Get(), size) == 0) {
        EXPECT_LE(size, room);
      }
    }
  }

  std::string Der;
};

TEST_F(ArgumentBounds, EveryCodeStaysInsideItsArgumentsAndItsOutput) {
  const std::vector<TPayload> payloads = Payloads();
  struct TCall {
    bool Export;
    TDispatchInfo Info;
  };
  std::vector<TCall> calls;
  for (const auto& r : ExportDispatchTable()) calls.push_back({true, r});
  for (const auto& r : ImportDispatchTable()) calls.push_back({false, r});
  // Deleting the own key goes last, so that the other codes find it.
  std::stable_partition(calls.begin(), calls.end(), [](const TCall& c) { return c.Export || c.Info.Code != 17; });
  for (const TCall& c : calls) {
    SCOPED_TRACE(std::string(c.Export ? "ExportObject " : "Import ") + std::to_string(c.Info.Code) + " " +
                 c.Info.Handler + " (" + c.Info.Form + ")");
    const std::string form = c.Info.Form;
    // The address-storing Import codes keep their argument as a pointer; only nil is sane.
    if (!c.Export && (c.Info.Code == 15 || c.Info.Code == 18 || c.Info.Code == 20)) {
      EXPECT_EQ(E.Import(c.Info.Code, 0, nullptr, 0), 0);
      continue;
    }
    if (TakesNoArgument(form)) {
      if (c.Export)
        Export(c.Info.Code, nullptr, 0, 0);
      else
        E.Import(c.Info.Code, 0, nullptr, 0);
      continue;
    }
    for (const TPayload& p : payloads) {
      SCOPED_TRACE(p.Name);
      const size_t whole = p.Bytes.size();
      for (size_t size : {whole, whole - 1, size_t{0}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        // Without a size, a text form reads to the terminator the caller gives.
        const bool terminated = size == 0 && ReadsToTerminator(form);
        const std::string text = p.Bytes + std::string(terminated ? 3 : 0, '\0');
        TExactBlock arg(text, terminated ? text.size() : size);
        const auto n = static_cast<int32_t>(size);
        for (int32_t flags : {0, 1}) {
          if (c.Export)
            Export(c.Info.Code, arg.Get(), n, flags);
          else
            E.Import(c.Info.Code, flags, arg.Get(), n);
        }
      }
    }
  }
}

// What a text form without a size reads: the caller's terminated text as it is; with a
// size, only those bytes (the name one byte short names no file).
TEST_F(ArgumentBounds, FileNameFormsReadWithinTheGivenSize) {
  // A CA certificate file included by its name through Import 6, sized and unsized.
  ASSERT_EQ(Shell("cp '" + SelfDer + "' '" + (Home / "given.cer") + "'"), 0);
  const std::string given = Utf16Bytes(Home / "given.cer");
  const std::string terminated = given + std::string(2, '\0');
  TExactBlock exact(given, given.size());
  TExactBlock withEnd(terminated, terminated.size());
  TExactBlock cut(given, given.size() - 2);
  const int32_t unreadable = 15;
  EXPECT_NE(E.Import(6, 0, exact.Get(), static_cast<int32_t>(given.size())), unreadable);
  EXPECT_NE(E.Import(6, 0, withEnd.Get(), 0), unreadable);
  EXPECT_EQ(E.Import(6, 0, cut.Get(), static_cast<int32_t>(given.size() - 2)), unreadable);
}

// Sizes are bytes on every road: the UID of a certificate file (25) and the names of a
// certificate (54, 55) are asked for and handed out in bytes.
TEST_F(ArgumentBounds, UidAndNamesCountBytes) {
  const std::string file = Utf16Bytes(SelfDer);
  TExactBlock param(file, file.size());
  int32_t size = 0;
  ASSERT_EQ(E.ExportObject(25, param.Get(), static_cast<int32_t>(file.size()), 0, nullptr, size), 0);
  EXPECT_EQ(size, 2 * static_cast<int32_t>(std::string("Signer").size() + 1));
  std::vector<char16_t> uid(static_cast<size_t>(size) / 2);
  ASSERT_EQ(E.ExportObject(25, param.Get(), static_cast<int32_t>(file.size()), 0, uid.data(), size), 0);
  EXPECT_EQ(String(uid.data()), u"Signer");

  // A subject of 130 characters comes back whole.
  const std::string cn(64, 'N'), org(64, 'O');
  const std::string longName = cn + ", " + org;
  PCCERT_CONTEXT named = MakeForeignCert("/CN=" + cn + "/O=" + org, "101");
  ASSERT_TRUE(named);
  size = 0;
  ASSERT_EQ(E.ExportObject(55, named->pbCertEncoded, static_cast<int32_t>(named->cbCertEncoded), 1, nullptr, size), 0);
  EXPECT_EQ(size, 2 * static_cast<int32_t>(longName.size()));
  TExactBlock out(std::string(), static_cast<size_t>(size));
  ASSERT_EQ(E.ExportObject(55, named->pbCertEncoded, static_cast<int32_t>(named->cbCertEncoded), 1, out.Get(), size),
            0);
  EXPECT_EQ(StringToUtf8(String(reinterpret_cast<const char16_t*>(out.Get()), static_cast<size_t>(size) / 2)),
            longName);
}

}  // namespace
}  // namespace korvel::test

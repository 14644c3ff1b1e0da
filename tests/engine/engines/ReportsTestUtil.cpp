/*
 * Helpers shared by the report tests. They read fixture files from a build-time folder, run
 * openssl in that folder to compute expected key bits and thumbprints, and write derived files
 * only to a per-process temporary folder. They also format bytes the way the reports do.
 * ReportsTest starts the CryptoAPI pool after the base fixture's setup and finalizes it before the
 * base teardown, and it can add DER certificates and CRLs to the library's system stores.
 */
#include "ReportsTestUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/binding/capi_lib.h"
#include "engine/binding/cryptapi.h"

namespace korvel::test {

const std::string& Fx() {
  // The folder comes from the KORVEL_REPORT_FIXTURES build macro and is read only.
  static const std::string path = KORVEL_REPORT_FIXTURES;
  return path;
}

// Files the tests derive from the fixtures go to a folder of this process.
const std::string& Scratch() {
  // The temporary folder is created on first use, shared by every test in the process, and lives
  // until the process exits.
  static TTempDir dir;
  return dir.Path();
}

std::string FxPath(const std::string& Name) { return Fx() + "/" + Name; }
Bytes FxBytes(const std::string& Name) { return ReadBytes(FxPath(Name)); }

std::string FxShell(const std::string& Command) {
  std::string out;
  // The command runs inside the fixture folder, so callers name fixtures by bare file name; the
  // folder path is single-quoted.
  int rc = Shell("cd '" + Fx() + "' && " + Command, &out);
  EXPECT_EQ(rc, 0) << Command;
  return out;
}

std::string Grouped(const Bytes& Data, size_t Group, size_t Line) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < Data.size(); ++i) {
    if (i && i % Group == 0) s += ' ';
    if (i && i % Line == 0) s += "\r\n";
    s += d[Data[i] >> 4];
    s += d[Data[i] & 15];
  }
  return s;
}

Bytes Reversed(Bytes Data) {
  std::reverse(Data.begin(), Data.end());
  return Data;
}

Bytes RsaKeyBits(const std::string& PemName, bool Request) {
  std::string out = Scratch() + "/" + PemName + ".keybits";
  // openssl extracts the public key and rewrites it as PKCS#1 RSAPublicKey DER into Scratch, so
  // the fixture folder is never written.
  FxShell(std::string("openssl ") + (Request ? "req" : "x509") + " -in " + PemName +
          " -noout -pubkey | openssl rsa -pubin -RSAPublicKey_out -outform DER -out '" + out + "' 2>/dev/null");
  return ReadBytes(out);
}

std::string Thumbprint(const std::string& DerName) {
  // openssl prints a label, '=', then colon-separated hex; the loop keeps only the hex digits
  // after '=' and upper-cases them, which drops the colons and the final newline.
  std::string out = FxShell("openssl x509 -inform DER -in " + DerName + " -noout -fingerprint -sha1");
  std::string hex;
  for (char c : out.substr(out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(c));
  return hex;
}

Bytes Tail(const Bytes& Data, size_t Count) { return Bytes(Data.end() - static_cast<long>(Count), Data.end()); }

std::string U8(const signcore::String& Text) { return signcore::StringToUtf8(Text); }

void ReportsTest::SetUp() {
  // The pool starts after the base setup and is finalized before the base teardown, so it never
  // outlives the per-test library home.
  EngineHelpersTest::SetUp();
  signcore::CapiPoolStart();
}

void ReportsTest::TearDown() {
  signcore::CapiFinalization();
  EngineHelpersTest::TearDown();
}

void ReportsTest::AddToStore(const char* Store, const std::string& DerName) {
  using namespace signcore;
  Bytes der = FxBytes(DerName);
  HCERTSTORE s = FCertOpenSystemStoreA(0, Store);
  ASSERT_NE(s, nullptr);
  PCCERT_CONTEXT c = FCertCreateCertificateContext(CAPI_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(FCertAddCertificateContextToStore(s, c, 3, nullptr));
  // The store holds its own copy, so the local context is freed right after adding it, and the
  // store is closed on success.
  FCertFreeCertificateContext(c);
  FCertCloseStore(s, 0);
}

void ReportsTest::AddCrlToStore(const char* Store, const std::string& DerName) {
  using namespace signcore;
  Bytes der = FxBytes(DerName);
  HCERTSTORE s = FCertOpenSystemStoreA(0, Store);
  ASSERT_NE(s, nullptr);
  PCCRL_CONTEXT c = FCertCreateCRLContext(CAPI_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(FCertAddCRLContextToStore(s, c, 4, nullptr));
  FCertFreeCRLContext(c);
  FCertCloseStore(s, 0);
}

}  // namespace korvel::test

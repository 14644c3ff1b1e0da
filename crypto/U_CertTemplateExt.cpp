/*
 * Turns a template description such as "1.2.3(5.1);1" into the DER bytes of the
 * certificate-template extension, and then into "critical,DER:" hexadecimal text.
 * TemplateExtensionText calls EncodeTemplateExtension twice: first with no buffer to learn the
 * length, then to fill the buffer. EncodeTemplateExtension parses the description into a
 * CERT_TEMPLATE_EXT and passes it to EncodeExtension. EncodeExtension calls CryptEncodeObject
 * through function pointers that Crypt32 binds once per process.
 */
#include "crypto/U_CertTemplateExt.h"

#include <cctype>
#include <mutex>
#include <vector>

#include "common/U_LibUtils.h"
#include "platform/WinCrypt.h"

namespace korvel {

namespace {

constexpr uint32_t kEncodingType = 0x00010001;  // X509_ASN_ENCODING | PKCS_7_ASN_ENCODING
constexpr uint32_t kMoreData = 5;
constexpr uint32_t kNoCode = 81;
constexpr uint32_t kBadDescription = 102;
constexpr uint32_t kNoLibrary = 1;

// Bound is false when loading failed; EncodeExtension then returns code 1 without touching either
// pointer.
struct TCrypt32 {
  PFN_CryptEncodeObject CryptEncodeObject = nullptr;
  PFN_GetLastError GetLastError = nullptr;
  bool Bound = false;
};

// Bound on first use and kept for the process.
TCrypt32& Crypt32() {
  static TCrypt32 c;
  static std::once_flag once;
  std::call_once(once, [] {
    static TProcPoints points{ProcPoint(c.CryptEncodeObject), ProcPoint(c.GetLastError)};
    c.Bound = LoadLibraryProcs("crypt32.dll", points, {"CryptEncodeObject", "GetLastError"});
  });
  return c;
}

// Every delimiter starts a new part, so empty parts are kept: "a;;b" gives "a", "", "b", and ""
// gives one empty part, never an empty vector, which makes parts[0] always valid.
std::vector<std::string> SplitKeep(const std::string& S, const std::string& Delimiters) {
  std::vector<std::string> parts(1);
  for (char ch : S) {
    if (Delimiters.find(ch) != std::string::npos)
      parts.emplace_back();
    else
      parts.back() += ch;
  }
  return parts;
}

bool ToInt(const std::string& S, uint32_t& V) {
  // At most nine digits keeps the value below 10^9, so stoul cannot throw and the result fits in
  // uint32_t; signs and blanks fail the digit test.
  if (S.empty() || S.size() > 9) return false;
  for (char c : S)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  V = static_cast<uint32_t>(std::stoul(S));
  return true;
}

}  // namespace

uint32_t EncodeExtension(void* Buffer, uint32_t& Size, const char* OID, const void* Value) {
  TCrypt32& c = Crypt32();
  if (!c.Bound || !c.CryptEncodeObject) return kNoLibrary;
  // A failing call with no system error code still reports failure, as 81.
  auto lastError = [&]() -> uint32_t {
    const uint32_t e = c.GetLastError ? c.GetLastError() : 0;
    return e ? e : kNoCode;
  };
  DWORD length = 0;
  // With a null output pointer the call only reports the needed length.
  if (!c.CryptEncodeObject(kEncodingType, OID, Value, nullptr, &length)) return lastError();
  if (!Buffer) {
    Size = length;
    return 0;
  }
  // For a buffer that is too small, Size receives the needed length and the code is 5; nothing is
  // written.
  if (Size < length) {
    Size = length;
    return kMoreData;
  }
  DWORD n = Size;
  if (!c.CryptEncodeObject(kEncodingType, OID, Value, static_cast<BYTE*>(Buffer), &n)) return lastError();
  Size = n;
  return 0;
}

uint32_t EncodeTemplateExtension(const char* Description, bool& Critical, void* Buffer, uint32_t& Size) {
  if (!Description) {
    Size = 0;
    return 0;
  }
  const auto parts = SplitKeep(Description, ";");
  if (parts.size() > 3) return kBadDescription;
  // Only a second part of exactly "1" marks the extension critical; a third part is accepted and
  // ignored.
  Critical = parts.size() > 1 && parts[1] == "1";
  // Splitting at both parentheses turns "1.2(3.4)" into "1.2", "3.4" and ""; without a version
  // only one part remains.
  const auto tpl = SplitKeep(parts[0], "()");
  if (tpl.size() > 3) return kBadDescription;
  std::string oid = tpl[0];
  CERT_TEMPLATE_EXT ext{};
  // The pointer refers to the local string oid, which lives until EncodeExtension has returned.
  ext.pszObjId = oid.data();
  // Without a version, the extension carries major 1 and a present minor of 0.
  ext.dwMajorVersion = 1;
  ext.fMinorVersion = 1;
  ext.dwMinorVersion = 0;
  if (tpl.size() > 1) {
    const auto version = SplitKeep(tpl[1], ".");
    if (version.size() > 2) return kBadDescription;
    uint32_t major = 0, minor = 0;
    if (!ToInt(version[0], major)) return kBadDescription;
    ext.dwMajorVersion = major;
    // A major alone clears the minor flag, so "(3)" encodes major 3 with no minor.
    ext.fMinorVersion = 0;
    if (version.size() == 2) {
      if (!ToInt(version[1], minor)) return kBadDescription;
      ext.fMinorVersion = 1;
      ext.dwMinorVersion = minor;
    }
  }
  return EncodeExtension(Buffer, Size, "1.3.6.1.4.1.311.21.7", &ext);
}

bool TemplateExtensionText(const std::string& Description, std::string& Text) {
  Text.clear();
  if (Description.empty()) return false;
  bool critical = false;
  uint32_t size = 0;
  // The first pass only measures; a zero length also counts as failure.
  if (EncodeTemplateExtension(Description.c_str(), critical, nullptr, size) != 0 || size == 0) return false;
  std::vector<uint8_t> buffer(size);
  if (EncodeTemplateExtension(Description.c_str(), critical, buffer.data(), size) != 0) return false;
  static const char* const kHex = "0123456789ABCDEF";
  std::string t = critical ? "critical," : "";
  t += "DER:";
  for (uint32_t i = 0; i < size; ++i) {
    if (i) t += ':';
    // Upper-case hexadecimal with colons between bytes: bytes 0x30 and 0x0A give "30:0A".
    t += kHex[buffer[i] >> 4];
    t += kHex[buffer[i] & 15];
  }
  Text = t;
  return true;
}

}  // namespace korvel

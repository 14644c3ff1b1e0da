// The CryptoAPI library's low-level message decoder: CryptMsgOpenToDecode, CryptMsgUpdate
// (in one or two parts, attached or detached with content of its own) and every parameter
// CryptMsgGetParam answers for a decoded signed message, then a signature check of each
// signer against each certificate the message carries. The first byte holds the switches:
// bit 0 detached, bit 1 the message in two updates, bits 2-7 where the split or the
// detached content starts.
// Oracle: each parameter keeps the size-query convention; the message the library encodes
// again decodes to the same content, signer count and certificates.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/CapiFuzz.h"
#include "fuzz/FuzzTarget.h"

namespace {

namespace w = wincrypt;

volatile uint8_t gSink;

// The parameter's bytes (8-byte aligned), or false when the library refuses it. A refusal
// after a size answer is an oracle failure.
bool Param(HCRYPTMSG m, DWORD type, DWORD index, std::vector<uint64_t>& out, DWORD& size) {
  size = 0;
  if (!CryptMsgGetParam(m, type, index, nullptr, &size)) {
    FUZZ_CHECK(GetLastError() != 0);
    return false;
  }
  out.assign(size / 8 + 1, 0);
  if (size > 0) {
    DWORD shortSize = size - 1;
    FUZZ_CHECK(!CryptMsgGetParam(m, type, index, out.data(), &shortSize));
    FUZZ_CHECK(GetLastError() == w::ERROR_MORE_DATA && shortSize == size);
  }
  DWORD full = size;
  FUZZ_CHECK(CryptMsgGetParam(m, type, index, out.data(), &full));
  FUZZ_CHECK(full <= size);
  size = full;
  uint8_t x = 0;
  for (DWORD i = 0; i < size; ++i) x ^= reinterpret_cast<const uint8_t*>(out.data())[i];
  gSink = x;
  return true;
}

std::vector<uint8_t> Bytes(HCRYPTMSG m, DWORD type, DWORD index) {
  std::vector<uint64_t> out;
  DWORD size = 0;
  if (!Param(m, type, index, out, size)) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(out.data());
  return std::vector<uint8_t>(p, p + size);
}

DWORD Count(HCRYPTMSG m, DWORD type) {
  std::vector<uint64_t> out;
  DWORD size = 0;
  FUZZ_CHECK(Param(m, type, 0, out, size) && size == sizeof(DWORD));
  DWORD n = 0;
  std::memcpy(&n, out.data(), sizeof n);
  return n;
}

struct TDecoded {
  std::vector<uint8_t> Content;
  DWORD Signers = 0;
  std::vector<std::vector<uint8_t>> Certs;
};

TDecoded ReadAll(HCRYPTMSG m) {
  TDecoded d;
  std::vector<uint64_t> scratch;
  DWORD size = 0;
  FUZZ_CHECK(Param(m, w::CMSG_TYPE_PARAM, 0, scratch, size));
  Param(m, w::CMSG_INNER_CONTENT_TYPE_PARAM, 0, scratch, size);
  d.Content = Bytes(m, w::CMSG_CONTENT_PARAM, 0);
  d.Signers = Count(m, w::CMSG_SIGNER_COUNT_PARAM);
  const DWORD certs = Count(m, w::CMSG_CERT_COUNT_PARAM);
  for (DWORD i = 0; i < certs; ++i) {
    std::vector<uint8_t> c = Bytes(m, w::CMSG_CERT_PARAM, i);
    d.Certs.push_back(c);
  }
  FUZZ_CHECK(!Param(m, w::CMSG_CERT_PARAM, certs, scratch, size));
  for (DWORD s = 0; s <= d.Signers; ++s) {
    const bool exists = s < d.Signers;
    for (DWORD type : {w::CMSG_ENCRYPTED_DIGEST, w::CMSG_SIGNER_CERT_INFO_PARAM, w::CMSG_CMS_SIGNER_INFO_PARAM}) {
      const bool ok = Param(m, type, s, scratch, size);
      FUZZ_CHECK(ok == exists);
    }
    for (DWORD type : {w::CMSG_SIGNER_AUTH_ATTR_PARAM, w::CMSG_SIGNER_UNAUTH_ATTR_PARAM}) {
      const bool ok = Param(m, type, s, scratch, size);
      FUZZ_CHECK(exists || !ok);
    }
  }
  return d;
}

// Each signer against each carried certificate that the library takes.
void VerifySigners(HCRYPTMSG m, const TDecoded& d) {
  for (const auto& der : d.Certs) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(w::ENCODING_TYPE, der.data(), static_cast<DWORD>(der.size()));
    if (!c) continue;
    CryptMsgControl(m, 0, w::CMSG_CTRL_VERIFY_SIGNATURE, c->pCertInfo);
    CertFreeCertificateContext(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  korvel::fuzz::UseOwnCapiHome();
  const bool detached = Data[0] & 1;
  const bool split = Data[0] & 2;
  const uint8_t* p = Data + 1;
  const size_t n = Size - 1;
  const size_t cut = std::min<size_t>(n, static_cast<size_t>(Data[0] >> 2) * 4);

  HCRYPTMSG m = CryptMsgOpenToDecode(w::ENCODING_TYPE, detached ? w::CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, nullptr);
  FUZZ_CHECK(m != nullptr);
  bool parsed;
  if (detached) {
    // The signed message first, then its content in one update.
    parsed = CryptMsgUpdate(m, p + cut, static_cast<DWORD>(n - cut), 1);
    if (parsed) FUZZ_CHECK(CryptMsgUpdate(m, p, static_cast<DWORD>(cut), 1));
  } else if (split) {
    FUZZ_CHECK(CryptMsgUpdate(m, p, static_cast<DWORD>(cut), 0));
    parsed = CryptMsgUpdate(m, p + cut, static_cast<DWORD>(n - cut), 1);
  } else {
    parsed = CryptMsgUpdate(m, p, static_cast<DWORD>(n), 1);
  }
  if (!parsed) {
    FUZZ_CHECK(GetLastError() != 0);
    FUZZ_CHECK(CryptMsgClose(m));
    return 0;
  }
  const TDecoded d = ReadAll(m);
  VerifySigners(m, d);

  // The library's own encoding of the message decodes to the same message.
  const std::vector<uint8_t> encoded = Bytes(m, w::CMSG_ENCODED_MESSAGE, 0);
  if (!encoded.empty()) {
    HCRYPTMSG again = CryptMsgOpenToDecode(w::ENCODING_TYPE, detached ? w::CMSG_DETACHED_FLAG : 0, 0, 0, nullptr,
                                           nullptr);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(CryptMsgUpdate(again, encoded.data(), static_cast<DWORD>(encoded.size()), 1));
    if (detached) FUZZ_CHECK(CryptMsgUpdate(again, p, static_cast<DWORD>(cut), 1));
    const TDecoded e = ReadAll(again);
    FUZZ_CHECK(e.Content == d.Content);
    FUZZ_CHECK(e.Signers == d.Signers);
    FUZZ_CHECK(e.Certs == d.Certs);
    FUZZ_CHECK(CryptMsgClose(again));
  }
  FUZZ_CHECK(CryptMsgClose(m));
  return 0;
}

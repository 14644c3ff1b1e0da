// Public-key transfers: the signed, base64-encoded blocks in which certificates and
// certificate requests travel between a client and the bank, how the engine makes them,
// reads them back and what it does with their bodies.
#include "engine/engines/CapiTransfer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/runtime/BufferUtils.h"
#include "engine/wrapper/CapiReports.h"
#include "engine/runtime/CodePages.h"
#include "engine/runtime/DbugIntf.h"
#include "engine/runtime/ExtLibs.h"
#include "engine/runtime/MIMECODE.h"
#include "engine/wrapper/PubKeyIdent.h"
#include "engine/runtime/QnFiles.h"
#include "engine/runtime/QnStrings.h"
#include "engine/engines/ce_capi2.h"
#include "engine/runtime/EngineErrors.h"
#include "platform/TextBasics.h"

namespace korvel::signcore {

namespace {

constexpr char kCertificateArmour[] = "-----BEGIN CERTIFICATE-----";

bool EndsWithNoCase(const String& Text, std::u16string_view Tail) {
  if (Text.size() < Tail.size()) return false;
  return UpperCaseText(std::u16string_view(Text).substr(Text.size() - Tail.size())) == UpperCaseText(Tail);
}

String IntText(int64_t v) { return Utf8ToString(std::to_string(v)); }

void Trace(const String& Text) { SendCryptDebugText(Text); }

// The SafeTouch display header, assembled once from its entries.
std::array<uint8_t, kVisualHeaderSize> MakeVisualHeader() {
  std::array<uint8_t, kVisualHeaderSize> h{};
  size_t at = 0;
  auto put = [&](uint8_t tag, const AnsiString& value, size_t length) {
    h[at++] = tag;
    h[at++] = static_cast<uint8_t>(length >> 8);
    h[at++] = static_cast<uint8_t>(length & 0xFF);
    std::memcpy(h.data() + at, value.data(), value.size());
    at += value.size();
  };
  put(0x01, "55", 2);
  put(0x02, AnsiString(1, '\xFF'), 1);
  for (const auto& [tag, text] : {std::pair<uint8_t, const char16_t*>{0xF1, u"Запрос на подпись"},
                                  {0xF2, u"открытого ключа"},
                                  {0xF3, u"для отправки в банк"},
                                  {0xF4, u" "},
                                  {0xF5, u"Подписать?"}}) {
    const AnsiString value = StringToCP1251(text, true);
    put(tag, value, value.size());
  }
  put(0xFF, AnsiString(), kVisualBlockSize - kVisualHeaderSize);
  return h;
}

// A text of the signed copy field: up to its terminator within the field.
AnsiString SignedCopyText(const TCrProPublicKeyBlock& Block) {
  const char* p = reinterpret_cast<const char*>(Block.Bytes.data() + kCrProSignedCopyOffset);
  return AnsiString(p, ::strnlen(p, kCrProSignedCopyMax));
}

const uint8_t* BlockBody(const TCrProPublicKeyBlock& Block) { return Block.Bytes.data() + kCrProBodyOffset; }

// The file name of a block for saving it: 2 when it does not read, 14 when it is no plain name.
int32_t BlockFileName(const TCrProPublicKeyBlock& Block, String& Name) {
  const int32_t r = GetTransferText(Block.Bytes.data() + kCrProNameOffset, Name);
  if (r != 0) return r;
  if (!IsPlainFileNamePart(Name)) {
    Trace(u"Transfer file name is not a plain file name: " + Name);
    return kErrCertWrite;
  }
  return 0;
}

// The public key of a report: the text after the first "PKey=" line up to the blank line.
bool ReportPublicKey(const char16_t* Report, String& Key) {
  static const String kStart = u"\r\nPKey=\r\n", kEnd = u"\r\n\r\n";
  const String text(Report);
  const size_t start = text.find(kStart);
  if (start == String::npos) return false;
  const size_t from = start + kStart.size();
  const size_t end = text.find(kEnd, from);
  if (end == String::npos) return false;
  Key = text.substr(from, end - from);
  return true;
}

}  // namespace

// ---- the blocks ----

const std::array<uint8_t, kVisualHeaderSize>& VisualBlockHeader() {
  static const std::array<uint8_t, kVisualHeaderSize> header = MakeVisualHeader();
  return header;
}

int32_t ReadInt32LE(const uint8_t* p) {
  const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(v);
}

void WriteInt32LE(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

int32_t PutTransferText(uint8_t* Field, const String& Text) {
  AnsiString bytes;
  try {
    bytes = StringToCP1251(Text, true);
  } catch (const EConvertError&) {
    return kErrBadParams;
  }
  if (bytes.size() >= kTransferFieldSize || bytes.find('\0') != AnsiString::npos) return kErrBadParams;
  std::memset(Field, 0, kTransferFieldSize);
  std::memcpy(Field, bytes.data(), bytes.size());
  return 0;
}

int32_t GetTransferText(const uint8_t* Field, String& Text) {
  Text.clear();
  const auto* end = static_cast<const uint8_t*>(std::memchr(Field, 0, kTransferFieldSize));
  if (!end) return kErrBadParams;
  Text = CP1251ToString(Field, static_cast<size_t>(end - Field));
  return 0;
}

int32_t BlockBodyLength(const TCrProPublicKeyBlock& Block) {
  return ReadInt32LE(Block.Bytes.data() + kCrProLengthOffset);
}

int32_t FillPublicKeyBlock(const uint8_t* Data, size_t Size, TCrProPublicKeyBlock& Block) {
  Block.Bytes.fill(0);
  if (!Data) Size = 0;
  uint8_t* out = Block.Bytes.data();
  if (Size == kMPro1BlockSize || Size == kVisualBlockSize) {
    const uint8_t* m = Data + (Size == kVisualBlockSize ? kVisualMPro1Offset : 0);
    const uint8_t* field = m + kMPro1BodyOffset;
    const char* text = reinterpret_cast<const char*>(field);
    const AnsiString bodyText(text, ::strnlen(text, kMPro1BodyMax));
    AnsiString beginLine, endLine, body;
    const char* ext = ".cer";
    if (FindPEMArmour(bodyText, beginLine, endLine) > 0) {
      if (beginLine != kCertificateArmour) ext = ".req";
      size_t from = bodyText.find(beginLine) + beginLine.size();
      size_t to = bodyText.find(endLine, from);
      if (to == AnsiString::npos) to = bodyText.size();
      while (from < to && (bodyText[from] == '\r' || bodyText[from] == '\n')) ++from;
      while (to > from && (bodyText[to - 1] == '\r' || bodyText[to - 1] == '\n')) --to;
      body = bodyText.substr(from, to - from);
    } else {
      const int32_t length = ReadInt32LE(m + kMPro1LengthOffset);
      if (length < 0 || static_cast<size_t>(length) > kCrProBodyMax) return kErrTransferCertTooBig;
      body.assign(text, static_cast<size_t>(length));
    }
    if (body.size() > kCrProBodyMax) return kErrTransferCertTooBig;
    // The name is the UID; with the extension it must still fit a field with its terminator.
    const auto* nameEnd = static_cast<const uint8_t*>(std::memchr(m, 0, kTransferFieldSize));
    if (!nameEnd) return kErrBadParams;
    AnsiString name(reinterpret_cast<const char*>(m), static_cast<size_t>(nameEnd - m));
    const AnsiString fileName = (name.empty() ? AnsiString("new") : name) + ext;
    if (fileName.size() >= kTransferFieldSize) return kErrBadParams;
    std::memcpy(out + kCrProUIDOffset, name.data(), name.size());
    std::memcpy(out + kCrProNameOffset, fileName.data(), fileName.size());
    WriteInt32LE(out + kCrProLengthOffset, static_cast<int32_t>(body.size()));
    std::memcpy(out + kCrProBodyOffset, body.data(), body.size());
  } else if (Size < kCrProBlockSize) {
    if (Size) std::memcpy(out, Data, Size);
    out[kCrProSignedCopyOffset] = 0;
  } else {
    std::memcpy(out, Data, kCrProBlockSize);
  }
  if (Size != kCrProBlockSize) out[kCrProBlockSize - 1] = 0;
  const int32_t length = BlockBodyLength(Block);
  if (length < 0 || static_cast<size_t>(length) > kCrProBodyMax) return kErrCertRead;
  return 0;
}

// ---- making transfers ----

int32_t TCryptoAPI20Engine::SignTransferBody(const AnsiString& Body, AnsiString& Buffer, bool bForceStandard,
                                             int32_t& Size) {
  return Guard("SignTransferBody", [&]() -> int32_t {
    if (Size < 0 || static_cast<size_t>(Size) > Buffer.size()) return kErrCertRead;
    AnsiString payload;
    bool incCert = true;
    if (bForceStandard) {
      payload.assign(Buffer.data(), static_cast<size_t>(Size));
    } else if (UpperCaseText(GetLocationOID(GetParamValue(22))) == u"CCERT") {
      // The body text as UTF-16, two bytes a character.
      const String wide = Utf8ToString(Body);
      payload.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
    } else {
      payload.assign(Buffer.data(), static_cast<size_t>(Size));
      incCert = false;
    }
    const int32_t total = GetMaxSignAddition() + 2 * Size + static_cast<int32_t>(payload.size());
    std::vector<uint8_t> work(static_cast<size_t>(total), 0);
    std::memcpy(work.data(), payload.data(), payload.size());
    int32_t size = static_cast<int32_t>(payload.size());
    const int32_t r = InternalAddSign(work.data(), size, total, incCert, false, true, 2);
    if (r != 0) return r;
    TBytes text;
    EncodeBuffer(work.data(), size, text);
    if (text.empty() || text.size() > kCrProSignedCopyMax) return kErrBufferTooSmall;
    Buffer.assign(text.begin(), text.end());
    Size = static_cast<int32_t>(text.size());
    return 0;
  });
}

int32_t TCryptoAPI20Engine::PreparePublicKeyTransferByBuffer(const char16_t* UID, char* Transfer,
                                                             int32_t& TransferSize, const String& FileName,
                                                             int32_t BodySize, const AnsiString& Body,
                                                             bool bSignedCopy, bool bForceStandard) {
  return Guard("PreparePublicKeyTransferByBuffer", [&]() -> int32_t {
    static const String kPrefix = u"TCryptoAPI20Engine.PreparePublicKeyTransferByBuffer: ";
    if (FileName.empty()) {
      FiledCause().SetLastExceptionInfo(kPrefix + u"Unable to prepare transfer with empty filename!");
      return kErrFailed;
    }
    if (!Transfer) return kErrNullOrBadLength;
    if (BodySize <= 0 || static_cast<size_t>(BodySize) > Body.size()) return kErrCertRead;
    AnsiString der;
    ConvertCertToDer(Body.data(), BodySize, der, EndsWithNoCase(FileName, u"req"));
    Trace(Format(u"PreparePublicKeyTransferByBuffer -  fileSizeDer=%d, fileSizeBase64=%d",
                 {static_cast<int64_t>(der.size()), BodySize}));
    if (der.empty() || static_cast<size_t>(BodySize) < der.size()) return kErrCertRead;

    const String uid = UID ? String(UID) : String();
    const bool safeTouch = !bForceStandard && UseTokenHardwareDigest();
    const size_t blockSize = safeTouch ? kVisualBlockSize : kCrProBlockSize;
    std::vector<uint8_t> block(blockSize + static_cast<size_t>(GetMaxSignAddition()), 0);
    int32_t r = 0;
    if (!safeTouch) {
      const char* stored = Body.data();
      size_t storedSize = static_cast<size_t>(BodySize);
      if (storedSize > kCrProBodyMax) {
        if (der.size() > kCrProBodyMax) {
          Trace(Format(u"PreparePublicKeyTransferByBuffer - fileSizeDer > CrProKeyBlockLen: %d > %d",
                       {static_cast<int64_t>(der.size()), static_cast<int64_t>(kCrProBodyMax)}));
          return kErrBufferTooSmall;
        }
        stored = der.data();
        storedSize = der.size();
      }
      if ((r = PutTransferText(block.data() + kCrProUIDOffset, uid)) != 0 ||
          (r = PutTransferText(block.data() + kCrProNameOffset, FileName)) != 0) {
        Trace(u"PreparePublicKeyTransferByBuffer - UID or file name does not fit the transfer: " + uid + u", " +
              FileName);
        return r;
      }
      WriteInt32LE(block.data() + kCrProLengthOffset, static_cast<int32_t>(storedSize));
      std::memcpy(block.data() + kCrProBodyOffset, stored, storedSize);
      if (bSignedCopy) {
        AnsiString copy = der;
        int32_t copySize = static_cast<int32_t>(der.size());
        r = SignTransferBody(AnsiString(Body.data(), static_cast<size_t>(BodySize)), copy, bForceStandard, copySize);
        if (r != 0) return r;
        std::memcpy(block.data() + kCrProSignedCopyOffset, copy.data(), static_cast<size_t>(copySize));
      }
    } else {
      // The device shows the header and signs the block; its body field holds 8192 bytes.
      if (static_cast<size_t>(BodySize) > kMPro1BodyMax) return kErrBufferTooSmall;
      const auto& header = VisualBlockHeader();
      std::memcpy(block.data(), header.data(), header.size());
      if ((r = PutTransferText(block.data() + kVisualMPro1Offset, uid)) != 0) {
        Trace(u"PreparePublicKeyTransferByBuffer - UID does not fit the transfer: " + uid);
        return r;
      }
      WriteInt32LE(block.data() + kVisualMPro1Offset + kMPro1LengthOffset, BodySize);
      std::memcpy(block.data() + kVisualMPro1Offset + kMPro1BodyOffset, Body.data(), static_cast<size_t>(BodySize));
    }

    std::vector<char16_t> current(static_cast<size_t>(GetMaxUIDLength()) + 1, 0);
    r = GetCurrentUID(current.data());
    if (r != 0) return r;
    int32_t size = static_cast<int32_t>(blockSize);
    r = AddSign(block.data(), size, current.data());
    if (r != 0) return r;

    TBytes text;
    EncodeBufferSafe(block.data(), size, text);
    if (text.empty()) {
      FiledCause().SetLastExceptionInfo(kPrefix + u"Unable to encode existing buffer to BASE64!");
      return kErrFailed;
    }
    if (text.size() + 1 > static_cast<size_t>(GetMaxPublicKeyTransferSize())) {
      FiledCause().SetLastExceptionInfo(kPrefix + u"Data size error. Operation need too many memory!");
      return kErrFailed;
    }
    std::memcpy(Transfer, text.data(), text.size());
    Transfer[text.size()] = 0;
    TransferSize = static_cast<int32_t>(text.size());
    return 0;
  });
}

int32_t TCryptoAPI20Engine::PreparePublicKeyTransferByFile(const char16_t* UID, char* Transfer,
                                                           int32_t& TransferSize, const String& FileName,
                                                           bool bSignedCopy) {
  return Guard("PreparePublicKeyTransferByFile", [&]() -> int32_t {
    if (FileName.empty()) return kErrCertRead;
    TBytes bytes;
    if (!ReadFileToBytes(FileName.c_str(), bytes) || bytes.empty()) return kErrCertRead;
    const String name = EndsWithNoCase(FileName, u".CER") ? (UID ? String(UID) : String()) + u".cer" : FileName;
    const AnsiString body(bytes.begin(), bytes.end());
    return PreparePublicKeyTransferByBuffer(UID, Transfer, TransferSize, name, static_cast<int32_t>(body.size()),
                                            body, bSignedCopy, false);
  });
}

int32_t TCryptoAPI20Engine::GetPublicKeyTransfer(const char16_t* aUID, char* aPublicKeyTransfer) {
  return Guard("GetPublicKeyTransfer", [&]() -> int32_t {
    if (!aPublicKeyTransfer) return kErrNullOrBadLength;
    AnsiString cert;
    const int32_t r = GetCertificateByUID(aUID, cert);
    if (r != 0) return r;
    int32_t size = 0;
    return PreparePublicKeyTransferByBuffer(aUID, aPublicKeyTransfer, size, String(aUID) + u".cer",
                                            static_cast<int32_t>(cert.size()), cert, false, false);
  });
}

int32_t TCryptoAPI20Engine::GetPublicKeyTransferByFile(char* aPublicKeyTransfer, const char16_t* aFilenames) {
  return Guard("GetPublicKeyTransferByFile", [&]() -> int32_t {
    const String given = aFilenames ? String(aFilenames) : String();
    Trace(u"1. Prepare transfer by : " + given);
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    if (given.empty()) return kErrCertRead;
    const String file = ExpandZivadRoot(given);
    const String location = GetLocationOID(GetParamValue(21));
    String uid;
    int32_t r = TCryptoAPI20_DLL::GetUIDFromCertFile(file, location, uid);
    if (r != 0) {
      r = TCryptoAPI20_DLL::GetUIDFromReqFile(file, location, uid);
      Trace(u"1-1. GetUID by file : " + IntText(r) + u" " + uid);
      if (r != 0) return r;
    }
    int32_t size = 0;
    return PreparePublicKeyTransferByFile(uid.c_str(), aPublicKeyTransfer, size, file, false);
  });
}

int32_t TCryptoAPI20Engine::ExcludeSelfPublicKeyTransfer(char* aPublicKeyTransfer) {
  return Guard("ExcludeSelfPublicKeyTransfer", [&]() -> int32_t {
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    std::vector<char16_t> current(static_cast<size_t>(GetMaxUIDLength()) + 1, 0);
    const int32_t r = GetCurrentUID(current.data());
    if (r != 0) return r;
    return GetPublicKeyTransfer(current.data(), aPublicKeyTransfer);
  });
}

int32_t TCryptoAPI20Engine::ExportTransferByBuffer(int32_t, const void* aParamData, int32_t aParamDataSize,
                                                   void* aData, int32_t& aDataSize) {
  return Guard("ExportTransferByBuffer", [&]() -> int32_t {
    const int32_t needed = GetMaxPublicKeyTransferSize();
    if (!aData) {
      aDataSize = needed;
      return 0;
    }
    if (aDataSize < needed) {
      aDataSize = needed;
      return kErrBufferTooSmall;
    }
    if (platform::Trim(GetParamValue(21)).empty()) return kErrNoUIDLocation;
    if (!aParamData || aParamDataSize <= 0) return kErrCertRead;
    const String location = GetLocationOID(GetParamValue(21));
    String uid;
    String name;
    int32_t r = TCryptoAPI20_DLL::GetUIDFromCertBuffer(aParamData, aParamDataSize, location, uid);
    if (r == 0) {
      name = uid + u".cer";
    } else {
      r = TCryptoAPI20_DLL::GetUIDFromReqBuffer(aParamData, aParamDataSize, location, uid);
      if (r != 0) return r;
      name = uid + u".req";
    }
    const AnsiString body(static_cast<const char*>(aParamData), static_cast<size_t>(aParamDataSize));
    int32_t size = 0;
    r = PreparePublicKeyTransferByBuffer(uid.c_str(), static_cast<char*>(aData), size, name, aParamDataSize, body,
                                         false, false);
    if (r == 0) aDataSize = size;
    return r;
  });
}

// ---- reading transfers ----

int32_t TCryptoAPI20Engine::GetPublicKeyBlockByTransfer(const char* Transfer, TCrProPublicKeyBlock& Block) {
  Block.Bytes.fill(0);
  return Guard("GetPublicKeyBlockByTransfer", [&]() -> int32_t {
    if (!Transfer || !*Transfer) return kErrNullOrBadLength;
    TBytes data;
    DecodeBuffer(Transfer, static_cast<int64_t>(std::strlen(Transfer)), data);
    int32_t size = static_cast<int32_t>(data.size());
    const int32_t r = RemoveSignatureEx(data.data(), size, nullptr, false);
    Trace(u"Remove Sign From Transfer: " + IntText(r));
    if (r != 0) return r;
    return FillPublicKeyBlock(data.data(), static_cast<size_t>(std::clamp<int32_t>(size, 0, int32_t(data.size()))),
                              Block);
  });
}

int32_t TCryptoAPI20Engine::IncludePublicKeyTransfer(const char* aPublicKeyTransfer) {
  return Guard("IncludePublicKeyTransfer", [&]() -> int32_t {
    Trace(u"Include PKey Transfer.");
    TCrProPublicKeyBlock block;
    int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block);
    if (r != 0) return r;
    String name;
    if ((r = BlockFileName(block, name)) != 0) return r;
    const String dir = ExpandFolderPath(GetParamValue(4).c_str());
    return InternalIncludePKBuffer(dir.c_str(), BlockBody(block), false, false, name, BlockBodyLength(block));
  });
}

int32_t TCryptoAPI20Engine::IncludeCACertificateFromTransfer(const char* aPublicKeyTransfer) {
  return Guard("IncludeCACertificateFromTransfer", [&]() -> int32_t {
    TCrProPublicKeyBlock block;
    int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block);
    if (r != 0) return r;
    String name;
    if ((r = BlockFileName(block, name)) != 0) return r;
    return InternalIncludeCAKeyBuffer(BlockBody(block), BlockBodyLength(block), false, false, name);
  });
}

int32_t TCryptoAPI20Engine::InternalSavePublicKeyFromTransfer(const char16_t* Dir, const char* Transfer,
                                                              bool bKeepName, String& FileName) {
  return Guard("InternalSavePublicKeyFromTransfer", [&]() -> int32_t {
    TCrProPublicKeyBlock block;
    int32_t r = GetPublicKeyBlockByTransfer(Transfer, block);
    if (r != 0) return r;
    String name;
    if ((r = BlockFileName(block, name)) != 0) return r;
    return InternalSavePublicKeyBuffer(Dir, BlockBody(block), bKeepName, FileName, name, BlockBodyLength(block));
  });
}

int32_t TCryptoAPI20Engine::SavePublicKeyFromTransfer(const char16_t* aDestPath, const char* aPublicKeyTransfer) {
  return Guard("SavePublicKeyFromTransfer", [&]() -> int32_t {
    Trace(u"Save PkFromTransfer. - start");
    const String dir = ExpandFolderPath(aDestPath);
    String name;
    const int32_t r = InternalSavePublicKeyFromTransfer(dir.c_str(), aPublicKeyTransfer, false, name);
    Trace(u"Save PkFromTransfer. - finish");
    return r;
  });
}

int32_t TCryptoAPI20Engine::GetUIDByPublicKeyTransfer(const char* aPublicKeyTransfer, char16_t* UID) {
  return Guard("GetUIDByPublicKeyTransfer", [&]() -> int32_t {
    if (!UID) return kErrNullOrBadLength;
    TCrProPublicKeyBlock block;
    int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block);
    if (r != 0) return r;
    String uid;
    if ((r = GetTransferText(block.Bytes.data() + kCrProUIDOffset, uid)) != 0) return r;
    // The caller holds GetMaxUIDLength characters, the terminator among them.
    const size_t n = std::min(uid.size(), static_cast<size_t>(std::max(GetMaxUIDLength() - 1, 0)));
    std::memcpy(UID, uid.data(), n * sizeof(char16_t));
    UID[n] = 0;
    return 0;
  });
}

int32_t TCryptoAPI20Engine::GetReportByTransfer(const char* aPublicKeyTransfer, char16_t* Report) {
  return Guard("GetReportByTransfer", [&]() -> int32_t {
    if (!aPublicKeyTransfer || !Report) return kErrNullOrBadLength;
    TCrProPublicKeyBlock block;
    int32_t r = GetPublicKeyBlockByTransfer(aPublicKeyTransfer, block);
    Trace(u"GetReportByTransfer - GetPublicKeyBlockByTransfer Result=" + IntText(r));
    if (r != 0) return r;
    r = InternalGetReportByBuffer(BlockBody(block), BlockBodyLength(block), Report);
    Trace(u"GetReportByTransfer - InternalGetReportByBuffer Result=" + IntText(r));
    return r;
  });
}

int32_t TCryptoAPI20Engine::ExportTransferContent(int32_t, const void* aParamData, void* aData, int32_t& aDataSize) {
  return Guard("ExportTransferContent", [&]() -> int32_t {
    TCrProPublicKeyBlock block;
    const int32_t r = GetPublicKeyBlockByTransfer(static_cast<const char*>(aParamData), block);
    if (r != 0) return r;
    const int32_t length = BlockBodyLength(block);
    return MoveToOutBuffer(kErrBufferTooSmall, BlockBody(block), length, aData, aDataSize);
  });
}

int32_t TCryptoAPI20Engine::CertAndRequestTransferMatch(const char* aCertificateTransfer,
                                                        const char* aRequestTransfer, int32_t& aMatchResult) {
  return Guard("CertAndRequestTransferMatch", [&]() -> int32_t {
    aMatchResult = 0;
    Trace(u"Cert MATCH - START!");
    Trace(u"Cert MATCH - Cert Transfer Size:" +
          IntText(aCertificateTransfer ? static_cast<int64_t>(std::strlen(aCertificateTransfer)) : 0));
    Trace(u"Cert MATCH - Request Transfer Size:" +
          IntText(aRequestTransfer ? static_cast<int64_t>(std::strlen(aRequestTransfer)) : 0));
    // Each report starts with CR LF, so that a key line at its very start is found too.
    const size_t chars = static_cast<size_t>(GetMaxReportSize()) + 2 + 1;
    std::vector<char16_t> certReport(chars, 0), reqReport(chars, 0);
    certReport[0] = reqReport[0] = u'\r';
    certReport[1] = reqReport[1] = u'\n';
    int32_t r = GetReportByTransfer(aCertificateTransfer, certReport.data() + 2);
    if (r != 0) return r;
    r = GetReportByTransfer(aRequestTransfer, reqReport.data() + 2);
    if (r != 0) return r;
    String certKey, reqKey;
    if (!ReportPublicKey(certReport.data(), certKey) || !ReportPublicKey(reqReport.data(), reqKey)) return 0;
    if (certKey == reqKey) {
      aMatchResult = -1;
      Trace(u"Cert MATCH RESULT = TRUE!!!!");
    } else {
      Trace(u"Cert MATCH RESULT = FALSE!!!!");
    }
    return 0;
  });
}

int32_t TCryptoAPI20Engine::ConvertTransferToSignedRequest(const char* aRequestTransfer) {
  return Guard("ConvertTransferToSignedRequest", [&]() -> int32_t {
    TCrProPublicKeyBlock block;
    const int32_t r = GetPublicKeyBlockByTransfer(aRequestTransfer, block);
    if (r != 0) return r;
    if (block.Bytes[kCrProSignedCopyOffset] == 0) return kErrNoSignedRequest;
    const AnsiString copy = SignedCopyText(block);
    const size_t n = std::min(copy.size(), static_cast<size_t>(GetMaxPublicKeyTransferSize() - 1));
    // The caller's transfer buffer receives the signed request in place.
    char* out = const_cast<char*>(aRequestTransfer);
    std::memcpy(out, copy.data(), n);
    out[n] = 0;
    return 0;
  });
}

}  // namespace korvel::signcore

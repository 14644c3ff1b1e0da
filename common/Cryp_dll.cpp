#include "common/Cryp_dll.h"

#include <dlfcn.h>

#include <algorithm>

#include "common/DbugIntf.h"
#include "common/Qn_MimeCode.h"
#include "common/Qn_SysTools.h"
#include "common/U_LibUtils.h"

namespace korvel {

namespace {

struct TPEMMarkers {
  const char* Begin;
  const char* End;
};

const TPEMMarkers kPEMMarkers[] = {
    {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"},
    {"-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----"},
    {"-----BEGIN PKCS7-----", "-----END PKCS7-----"},
    {"-----BEGIN NEW CERTIFICATE REQUEST-----", "-----END NEW CERTIFICATE REQUEST-----"},
    {"-----BEGIN X509 CRL-----", "-----END X509 CRL-----"},
};

}  // namespace

const TClassInfo& TCrypto_DLL::StaticClassInfo() {
  static const TClassInfo info("TCrypto_DLL", &TObject::StaticClassInfo());
  return info;
}

uintptr_t CryptLoadLibrary(const std::string& Name) {
  TQnLibManager* manager = GetLibManager();
  if (!manager->LoadLibrary(Name)) return 0;
  TQnDynLibrary* library = manager->FindByName(Name);
  if (!library || library->Handle == 0) return 0;
  SetCryptDebugCallBackProcToLib(library->Handle);
  return library->Handle;
}

void* CryptGetProcAddress(uintptr_t Module, const char* ProcName) {
  void* address = nullptr;
  if (Module != 0 && ProcName) address = dlsym(reinterpret_cast<void*>(Module), ProcName);
  if (!address)
    SendCryptDebugText("CryptGetProcAddress - Proc " + ProcNameText(ProcName) + " not found in Library " +
                       GetModuleFileNameByHandle(Module));
  return address;
}

void* CryptGetProcAddress(uintptr_t Module, const char* ProcName, bool) {
  return CryptGetProcAddress(Module, ProcName);
}

std::string ProcNameText(const char* P) {
  const auto value = reinterpret_cast<uintptr_t>(P);
  if (value < 256) return std::to_string(value);
  return P;
}

double FileTimeToDateTimeUTC(uint64_t FileTime) {
  // 109205 days lie between 1601-01-01 and 1899-12-30.
  constexpr double kTicksPerDay = 864000000000.0;
  return static_cast<double>(FileTime) / kTicksPerDay - 109205.0;
}

std::string BufferToHex(const void* Data, int32_t Size, int32_t GroupSize, int32_t LineSize) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  if (!Data || Size <= 0) return text;
  const auto* bytes = static_cast<const uint8_t*>(Data);
  int32_t inGroup = 0, inLine = 0;
  for (int32_t i = 0; i < Size; ++i) {
    if (i > 0) {
      if (GroupSize > 0 && inGroup == GroupSize) {
        text += ' ';
        inGroup = 0;
      }
      if (LineSize > 0 && inLine == LineSize) {
        text += "\r\n";
        inLine = 0;
      }
    }
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
    ++inGroup;
    ++inLine;
  }
  return text;
}

std::string ReversedBufferToHex(const void* Data, int32_t Size) {
  if (!Data || Size <= 0) return {};
  const auto* bytes = static_cast<const uint8_t*>(Data);
  std::vector<uint8_t> reversed(bytes, bytes + Size);
  std::reverse(reversed.begin(), reversed.end());
  return BufferToHex(reversed.data(), Size, 255, 255);
}

const void* RecordAt(const void* Base, int32_t Index, int32_t Size) {
  return static_cast<const uint8_t*>(Base) + static_cast<intptr_t>(Index) * Size;
}

int32_t FindPEMArmour(const std::string& Text, std::string& BeginMarker, std::string& EndMarker) {
  for (const auto& markers : kPEMMarkers) {
    const auto pos = Text.find(markers.Begin);
    if (pos != std::string::npos) {
      BeginMarker = markers.Begin;
      EndMarker = markers.End;
      return static_cast<int32_t>(pos) + 1;
    }
  }
  BeginMarker.clear();
  EndMarker.clear();
  return 0;
}

bool CertutilDecode(const void* Buffer, int32_t Size, std::vector<uint8_t>& Data, int32_t& DataSize) {
  Data.clear();
  DataSize = 0;
  const std::string text(static_cast<const char*>(Buffer), Buffer && Size > 0 ? static_cast<size_t>(Size) : 0);
  std::string beginMarker, endMarker, body;
  if (const int32_t pos = FindPEMArmour(text, beginMarker, endMarker); pos > 0) {
    const size_t start = static_cast<size_t>(pos - 1) + beginMarker.size();
    const size_t end = text.find(endMarker, start);
    body = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  } else {
    body = text;
  }
  std::string clean;
  clean.reserve(body.size());
  for (char c : body)
    if (c != '\r' && c != '\n') clean += c;
  DecodeBuffer(clean.data(), static_cast<int32_t>(clean.size()), Data, DataSize);
  return !Data.empty();
}

}  // namespace korvel

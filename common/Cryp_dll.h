#pragma once
// Loading of the CryptoAPI libraries with reports to the crypto debug sink, and the small
// hexadecimal, PEM and time helpers that the CryptoAPI wrappers share.
#include <cstdint>
#include <string>
#include <vector>

#include "common/Published.h"

namespace korvel {

// Base of the dynamically bound CryptoAPI wrappers.
class TCrypto_DLL : public TObject {
  KORVEL_PUBLISHED_CLASS()
 public:
  bool IsLibraryLoaded() const { return FIsLibraryLoaded; }
  bool IsAllFunctionInited() const { return FIsAllFunctionInited; }

 protected:
  bool FIsLibraryLoaded = false;
  bool FIsAllFunctionInited = false;
};

// Loads the library through the process-wide library manager (one more holder) and hands
// it the debug sink; its module handle, or 0 when it cannot be loaded.
uintptr_t CryptLoadLibrary(const std::string& Name);
// The module's export of that name; nullptr (reported to the debug sink) when missing.
void* CryptGetProcAddress(uintptr_t Module, const char* ProcName);
void* CryptGetProcAddress(uintptr_t Module, const char* ProcName, bool Flag);
// An export ordinal (a value below 256) in decimal, otherwise the zero-terminated text at P.
std::string ProcNameText(const char* P);
// A FILETIME (100-nanosecond intervals since 1601-01-01) as a date-time (days since
// 1899-12-30), without any time-zone conversion.
double FileTimeToDateTimeUTC(uint64_t FileTime);
// Each byte as two upper-case hex digits; a blank before a byte after every GroupSize bytes
// since the last blank, CR LF after every LineSize bytes since the last line break.
std::string BufferToHex(const void* Data, int32_t Size, int32_t GroupSize, int32_t LineSize);
// The bytes in reverse order, as BufferToHex with group and line size 255.
std::string ReversedBufferToHex(const void* Data, int32_t Size);
// The address of record Index of Size bytes each from Base.
const void* RecordAt(const void* Base, int32_t Index, int32_t Size);
// The first PEM marker pair whose begin marker occurs in Text; the 1-based position of that
// occurrence, or 0 with empty markers.
int32_t FindPEMArmour(const std::string& Text, std::string& BeginMarker, std::string& EndMarker);
// Decodes PEM (any of the known markers) or bare Base64, line breaks removed; True when
// there are decoded bytes. Decoding failures are raised.
bool CertutilDecode(const void* Buffer, int32_t Size, std::vector<uint8_t>& Data, int32_t& DataSize);

}  // namespace korvel

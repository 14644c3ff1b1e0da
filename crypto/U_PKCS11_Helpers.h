#pragma once
// What the PKCS#11 token workers share: the list types, the texts built from PKCS#11
// structures for traces, the names and localised texts of return values, small conversions
// and the writing of results to files. Structures are p11-kit's, with their native sizes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korvel/U_PKCS11_Ext.h"

namespace korvel {

enum TAlgorithmID { algGOST_2001 = 0, algGOST_2012_256 = 1, algGOST_2012_512 = 2, algRSA_512 = 3 };

using TMechanismList = std::vector<CK_MECHANISM_TYPE>;
using TCKObjectList = std::vector<CK_OBJECT_HANDLE>;
using TAnsiArray = std::vector<std::string>;
using TCKAttributeArray = std::vector<CK_ATTRIBUTE>;

// One entry of a value/name table.
struct TPKCS11Name {
  CK_ULONG Value;
  const char* Name;
};
using TPKCS11NameTable = std::vector<TPKCS11Name>;

const TPKCS11NameTable& SlotFlagNames();
const TPKCS11NameTable& TokenFlagNames();
const TPKCS11NameTable& ExtTokenTypeNames();
const TPKCS11NameTable& ExtTokenFlagNames();
const TPKCS11NameTable& ExtTokenClassNames();
const TPKCS11NameTable& BodyColorNames();
const TPKCS11NameTable& KnownKeyGenMechanismNames();

// Texts and conversions.
std::string TrimPadded(const CK_UTF8CHAR* Chars, std::size_t Count);
std::string StripLeadingZeros(const std::string& Text);
std::string HexCode(CK_ULONG Value);
// Two upper-case hexadecimal digits per byte, one blank between them, for the first Count
// bytes (Count -1: all).
std::string BytesToHex(const uint8_t* Bytes, std::size_t Size, long Count = -1);
std::string BytesToHex(const std::vector<uint8_t>& Bytes, long Count = -1);
std::string BytesToText(const std::vector<uint8_t>& Bytes);
int IndexOfValue(CK_ULONG Value, const std::vector<CK_ULONG>& Values);
bool ContainsValue(CK_ULONG Value, const std::vector<CK_ULONG>& Values);
// Zero-terminated pointers to the texts (an empty text is a pointer to an empty text, never
// NULL); valid while Texts lives unchanged.
std::vector<CK_CHAR_PTR> ToPCharArray(TAnsiArray& Texts);
std::string VersionText(const CK_VERSION& Version);
std::string CountText(CK_ULONG Value);
bool IsInfoAvailable(CK_ULONG Value);
std::string CodeToName(CK_ULONG Value, const TPKCS11NameTable& Table);
std::string FlagsToNames(CK_ULONG Flags, const TPKCS11NameTable& Table);
bool HasGOST512KeyGen(const TMechanismList& List);

// Attribute values: a copy of the bytes in a buffer of the attribute's own (malloc'd);
// an empty source leaves NULL and 0.
void SetAttributeValue(CK_ATTRIBUTE& Attribute, const std::string& Bytes);
void SetAttributeValue(CK_ATTRIBUTE& Attribute, const std::vector<uint8_t>& Bytes);
void ClearAttributeValue(CK_ATTRIBUTE& Attribute);
CK_C_INITIALIZE_ARGS MakeInitializeArgs(CK_FLAGS Flags);

// Return values: the standard's name, and the localised text of the 17 values a user sees.
std::string CKRToText(CK_RV Value);
std::string PKCS11ErrorText(CK_RV Value);

// Information texts for traces.
std::string LibraryInfoText(const CK_INFO& Info);
std::string SlotInfoText(const CK_SLOT_INFO& Info);
std::string TokenInfoText(const CK_TOKEN_INFO& Info);
std::string ExtendedTokenInfoText(const CK_TOKEN_INFO_EXTENDED& Info);
std::string MechanismListText(const TMechanismList& List);

// Writes Size bytes to FileName anew; with Base64Copy and success also FileName + ".base64"
// with their Base64 text. True when every byte was written.
bool SaveBufferToFile(const void* Data, std::size_t Size, const std::string& FileName, bool Base64Copy);

}  // namespace korvel

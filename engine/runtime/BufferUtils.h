#pragma once
// Small routines the engine uses wherever it hands a result to a caller's buffer, shows
// bytes as hexadecimal text, unwraps PEM text, splits UID lists, makes file names out of
// a person's name, compares token serial numbers or handles signing-device names.
#include <cstdint>
#include <ctime>

#include "engine/runtime/MIMECODE.h"
#include "engine/runtime/QnStrings.h"

namespace korvel::signcore {

// The output-buffer rule. OutSize comes in as the capacity of Dest in bytes and goes out
// as Size, the bytes the result needs. Dest nil: 0 (the size query). Capacity below
// Size: ErrorCode, nothing copied. Otherwise the bytes are copied and the result is 0;
// no terminator is added or counted.
int32_t MoveToOutBuffer(int32_t ErrorCode, const void* Source, int32_t Size, void* Dest, int32_t& OutSize);
// OutType 1 passes the bytes; any other OutType passes their hexadecimal text
// (BufferToHexA with 255 and 255), one byte per character, without a terminator.
int32_t CopyToOutBuffer(int32_t ErrorCode, const void* Source, int32_t Size, void* Dest, int32_t& OutSize,
                        int32_t OutType);

// Two upper-case digits per byte; a blank before each byte that starts a group of
// GroupBytes and CR LF before each byte that starts a line of LineBytes (never before
// the first byte). A group or line size of 0 or below means no blanks or no breaks.
AnsiString BufferToHexA(const void* Data, int64_t Len, int32_t GroupBytes, int32_t LineBytes);
String BufferToHex(const void* Data, int64_t Len, int32_t GroupBytes, int32_t LineBytes);
// The bytes in reverse order as one unbroken hexadecimal text (serial numbers).
String ReversedBufferToHex(const void* Data, int64_t Len);

// Reads hexadecimal text (either case) into Buf. Odd length: false. Buf nil: Len is set
// to the bytes needed and the result is false. Len below the bytes needed: false, Len
// unchanged. A pair that is not hexadecimal stops with false; the bytes before it stay
// written.
bool HexToBuffer(const char16_t* Hex, void* Buf, int32_t& Len);
// The same, then the Len bytes are reversed in place.
bool HexToReversedBuffer(const String& Hex, void* Buf, int32_t& Len);
// Reverses Count bytes in place.
void ReverseBytes(void* Buf, int64_t Count);

// The first PEM armour of the table that occurs in Text: its 1-based position, with its
// begin and end lines; 0 when none occurs.
int32_t FindPEMArmour(const AnsiString& Text, AnsiString& BeginLine, AnsiString& EndLine);
// Bytes of PEM (any armour of the table) or bare base64 text: true when Data was
// produced. A decoding failure is traced ("CertutilDecode: " + class + ": " + message)
// and gives false; nothing is raised.
bool CertutilDecode(const void* Source, int64_t Len, TBytes& Data) noexcept;

// Adds the pieces of Text cut at every ';' (empty pieces included) to the end of List,
// which must be a UTF-16 string list or a TQnANSIStringList; any other object (nil
// included) raises Exception "Wrong object of \"UIDList\" argument passed into the
// DecodeUIDsList function". Returns the number of pieces added.
int32_t DecodeUIDsList(const char16_t* Text, TObject* List);
int32_t DecodeUIDsList(const char16_t* Text, TCustomStringList<String>* List);
int32_t DecodeUIDsList(const char16_t* Text, TQnANSIStringList* List);

// A readable, unique name from a person's or organisation's name: the first word (the
// whole text when the first blank stands before position 4) in upper case, Cyrillic
// letters transliterated, followed by " (dd-mm-yyyy hh-nn-ss)" of the local time.
String MakeTranslitFileName(const String& Text);
// The same with the time given (the calendar fields of a local time).
String MakeTranslitFileName(const String& Text, const std::tm& LocalTime);
// Name without the time suffix that MakeTranslitFileName adds; unchanged otherwise.
String StripTimestampSuffix(const String& Name);
// Upper-cases a-z and removes leading '0's: token serial numbers compare in this form.
AnsiString NormalizeTokenID(const AnsiString& ID);

// "[" + Reader + "]:" + Device, or Device alone when Reader is empty.
AnsiString MakeSignDeviceName(const AnsiString& Reader, const AnsiString& Device);
// The reverse: Reader empty and Device the whole name unless Name begins with '[' and
// holds "]:" after that.
void SplitSignDeviceName(const AnsiString& Name, String& Reader, AnsiString& Device);

// Base64 of Text's bytes, CR LF, base64 of the Data bytes.
AnsiString JoinBase64Parts(const AnsiString& Text, const void* Data, int64_t DataLen);
// Text as big-endian UTF-16 into Dest (which must hold 2 bytes per unit); Size is set to
// that size. An empty Text gives true with Size 0.
bool TextToBigEndianUnicode(const String& Text, void* Dest, int32_t& Size);
// Len bytes read as text in code page 1251.
String AnsiBytesToString(const void* Source, int64_t Len);
// Address of element Index of an array of RecordSize-byte records at Base.
void* RecordAt(void* Base, int64_t Index, int64_t RecordSize);

}  // namespace korvel::signcore

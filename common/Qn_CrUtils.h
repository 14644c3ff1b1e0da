#pragma once
// Text codecs picked by a numeric identifier (copy, hexadecimal in both letter cases,
// MIME Base64, UU and XX coding) with a process-wide registry, and the CRC-32 update.
//
// The codecs keep no state: each class has one shared instance, and a "format class"
// is a pointer to that instance (TStringFormatClass).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Exceptions.h"

namespace korvel {

KORVEL_DECLARE_EXCEPTION(EStringFormat, Exception);

class TStringFormat;
using TStringFormatClass = const TStringFormat*;

// Plain copy (identifier 1). Input pointers come with a length; a negative length means
// "up to the first zero byte".
class TStringFormat {
 public:
  virtual ~TStringFormat() = default;
  virtual std::string Decode(const void* Input, int32_t Length) const;
  virtual std::string Encode(const void* Input, int32_t Length) const;
  virtual std::string GetName() const;
  virtual int32_t GetID() const;
  // IsFormatText: whether the input is format text (true) or bytes to encode (false).
  virtual bool IsValidInput(const void* Input, int32_t Length, bool IsFormatText) const;
  virtual const char* ClassName() const { return "TStringFormat"; }
  static TStringFormatClass Class();

 protected:
  TStringFormat() = default;
};

// Upper-case hexadecimal (16).
class TStringFormat_HEX : public TStringFormat {
 public:
  std::string Decode(const void* Input, int32_t Length) const override;
  std::string Encode(const void* Input, int32_t Length) const override;
  std::string GetName() const override;
  int32_t GetID() const override;
  bool IsValidInput(const void* Input, int32_t Length, bool IsFormatText) const override;
  virtual const std::string& Alphabet() const;
  const char* ClassName() const override { return "TStringFormat_HEX"; }
  static TStringFormatClass Class();
};

// Lower-case hexadecimal (1016); decodes like TStringFormat_HEX.
class TStringFormat_HEXL : public TStringFormat_HEX {
 public:
  std::string GetName() const override;
  int32_t GetID() const override;
  const std::string& Alphabet() const override;
  const char* ClassName() const override { return "TStringFormat_HEXL"; }
  static TStringFormatClass Class();
};

// MIME Base64 (4196), the default format. Decoding skips everything but code characters.
class TStringFormat_MIME64 : public TStringFormat_HEX {
 public:
  std::string Decode(const void* Input, int32_t Length) const override;
  std::string Encode(const void* Input, int32_t Length) const override;
  std::string GetName() const override;
  int32_t GetID() const override;
  const std::string& Alphabet() const override;
  const char* ClassName() const override { return "TStringFormat_MIME64"; }
  static TStringFormatClass Class();
};

// UU coding (21845): pieces of at most 45 bytes, each a length character and four
// characters per three bytes, without line breaks.
class TStringFormat_UU : public TStringFormat {
 public:
  std::string Decode(const void* Input, int32_t Length) const override;
  std::string Encode(const void* Input, int32_t Length) const override;
  std::string GetName() const override;
  int32_t GetID() const override;
  bool IsValidInput(const void* Input, int32_t Length, bool IsFormatText) const override;
  virtual const std::string& Alphabet() const;
  const char* ClassName() const override { return "TStringFormat_UU"; }
  static TStringFormatClass Class();
};

// XX coding (22616): UU coding with another alphabet.
class TStringFormat_XX : public TStringFormat_UU {
 public:
  std::string GetName() const override;
  int32_t GetID() const override;
  const std::string& Alphabet() const override;
  const char* ClassName() const override { return "TStringFormat_XX"; }
  static TStringFormatClass Class();
};

// The default format identifier (MIME Base64).
inline constexpr int32_t kDefaultStringFormat = 4196;

// Adds each class whose identifier is not -1; a class with an identifier already
// registered takes the old entry's place. The six formats above are registered first.
void RegisterStringFormats(const std::vector<TStringFormatClass>& Classes);
// The registered class with that identifier (-1: the default), nullptr when none.
TStringFormatClass FindStringFormat(int32_t ID);
// The input in the format with that identifier; empty for a nil input, identifier 0 or
// length 0. Raises EStringFormat for an unknown identifier or refused input.
std::string EncodeStringFormat(const void* Input, int32_t Length, int32_t FormatID);

// The reflected CRC-32 (polynomial 0xEDB88320) register after Buffer, starting at Start,
// with no complement before or after. Start is returned for a nil buffer or Length <= 0.
uint32_t UpdateCrc32(uint32_t Start, const void* Buffer, int32_t Length);

}  // namespace korvel

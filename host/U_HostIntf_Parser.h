#pragma once
// One JSON command of a page: {"ID", "Plugin", "Method", "Params"} in, and its reply
// {"ID", "Plugin", "Method", "Result"} out.
#include <memory>
#include <string>
#include <vector>

#include "common/Variant.h"
#include "objects/ParentObject.h"
#include "objects/QnObjectDispatcherEx.h"

namespace korvel {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits of either case) as a GUID; false
// for any other text.
bool TryStringToGUID(const std::string& Text, TGUID& G);
bool IsZeroGUID(const TGUID& G);

// A command's reply in two parts: the JSON text up to and including the quotation mark
// that opens the value of "Result", and the result's text, which is escaped as the reply
// is written out, so that a large result is not held a second time, escaped.
class TwsReply {
 public:
  std::string Head;
  std::string Result;

  // Sets Size; once Head and Result are filled.
  void Measure();
  // The reply's length in bytes: the head, the escaped result and the closing "\"}".
  uint64_t Size() const { return FSize; }
  // Appends the next part of the reply, about MaxPart bytes, onto Out; false when the
  // whole reply has been given.
  bool NextPart(std::string& Out, size_t MaxPart);
  // The whole reply text; TakeText uses the result up.
  std::string Text() const;
  std::string TakeText();

 private:
  uint64_t FSize = 0;
  int FStage = 0;    // the head, the result, the end, done
  size_t FDone = 0;  // bytes of the result given
};

class TwsCommand : public TTraceParentObject {
  KORVEL_PUBLISHED_CLASS()

 public:
  explicit TwsCommand(TComponent* AOwner);
  ~TwsCommand() override;

  TGUID ID;                         // zero when the command asks for a new object
  std::string Plugin;               // the object ID, or "TwsPluginObject" for a found object
  std::string Method;
  // name=value lines; a large value may stand apart from its line (TakeValue, Line).
  std::vector<std::string> Params;
  // Set when the command's result is a secret (known before its lines were used up).
  bool SecretResult = false;

  void Clear();
  // The whole parse; false (with a trace) at the first step that fails. An exception
  // (a member that has no text form) is passed on.
  bool Parse(const std::string& Text);
  // The same; the text may be used up: the longest large string value becomes its line,
  // or stands apart from its line (TakeValue), in the text's own buffer instead of a copy,
  // wherever it stands in "Params".
  bool Parse(std::string&& Text);

  // A string value's content in the command's text, and whether it has no escape.
  struct TSpan {
    size_t Begin = 0, End = 0;
    bool Plain = false;
  };
  // A value of the command's JSON text and what the command keeps of that text while it
  // is parsed.
  struct TValue;
  struct TParsed;

  // The reply text; Result empty or null gives an empty "Result". A text result is
  // used up.
  std::string EncodeReply(Variant Result) const;
  // The same reply in its two parts, measured.
  TwsReply EncodeReplyParts(Variant Result) const;
  // The value part of line Index (the whole line when it has no "="), moved out; the line
  // is used up. Of a text handed over, the largest string value that is a line's value
  // after a name without "=" stands apart from its line, which holds the name and "=":
  // the value lies at the start of the text's own buffer, and taking it moves no byte.
  std::string TakeValue(size_t Index);
  // Line Index whole, a value standing apart included (a copy), and its length in bytes.
  std::string Line(size_t Index) const;
  size_t LineSize(size_t Index) const;
  // Every line whole.
  std::vector<std::string> Lines() const;
  // The length in bytes of line Index's value part (of the whole line when it has no "=").
  size_t ValueSize(size_t Index) const;
  // The value part of every line (the whole line when it has no "="), in order.
  TVariantArgs ParamsToVariants() const;
  // The lines as ";"-joined text for traces.
  std::string ParamsText() const;

 private:
  bool ParseText(const std::string& Text, std::string* Owned);
  bool ParseJSON(const std::string& Text);
  bool ParseID();
  bool ParsePlugin();
  bool ParseMethod();
  bool ParseParams();
  // The member's value, or nullptr with the "NOT FOUND" trace (none for "ID").
  const TValue* ParseValue(const std::string& Name);
  void ValueRefused(const std::string& Name, const std::string& FailWord);

  // Appends the text of a value onto Out (raises EConvertError for a value without
  // text); a string is decoded from the command's text.
  void AppendValue(const TValue& Value, std::string& Out);
  // The line Head + the string at Span + Tail. Of a text handed over, the line is made in
  // the text's own buffer, the string moved (or decoded) up behind the head, and the text
  // is used up: nothing may be read from it after. A text lent is copied from.
  std::string TakeOverText(const TSpan& Span, const std::string& Head, const std::string& Tail);
  std::string ValueText(const TValue& Value);

  // The line whose value stands apart, and that value; FApartLine is npos when none does.
  size_t FApartLine = std::string::npos;
  std::string FApartValue;
  std::unique_ptr<TParsed> FParsed;  // held only while parsing
  // While parsing: the command's text, and the same text when it may be used up.
  const std::string* FText = nullptr;
  std::string* FOwnedText = nullptr;
};

}  // namespace korvel

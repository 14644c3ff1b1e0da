// The engine object's helpers that the wrapper shares: the password callbacks bound to the
// running operation, the process-wide INN switch, the engine type names, the splitting of
// parameter texts and buffers, bounded text arguments, and the last exception's text.
#include "engine/wrapper/cryptobj.h"

#include <atomic>
#include <cstring>

#include "engine/runtime/QnStrings.h"

namespace korvel::signcore {

// ---- TSyncExceptStr -------------------------------------------------------------------

String TSyncExceptStr::GetLastExceptionInfo() {
  InfoSyncronizer.BeginRead();
  // The copy is made under the read lock, so the caller never holds a reference into text that a
  // writer may swap.
  String copy = ExceptionInfo;
  InfoSyncronizer.EndRead();
  return copy;
}

void TSyncExceptStr::SetLastExceptionInfo(const String& Value) {
  String copy = Value;  // made before the lock: an allocation failure leaves the lock free
  InfoSyncronizer.BeginWrite();
  // Swap only exchanges storage inside the lock; the old text leaves with copy after EndWrite, so
  // it is released outside the lock.
  ExceptionInfo.swap(copy);
  InfoSyncronizer.EndWrite();
}

// ---- free helpers ---------------------------------------------------------------------

namespace {
// Process-wide and lock-free: a store on one thread is seen by loads on any other.
std::atomic<bool> gChangeINNToINNLE{false};

const char* const kLibTypeNames[] = {
    "Emulation/1.0",   "Emulation/2.0",          "Excellence/4.0",  "LAN Crypto/2.35",
    "Verba-OW/4",      "Message-PRO 1.1",        "Crypto COM/2.2",  "CryptoPro CSP/1.1",
    "Ms Crypto API 2.0", "Message-PRO",          "M-Pro v1.34 (GOST PSE)", "Base Guard",
    "OpenSSL",         "Domain-K (c) Infotecs JSC.", "Validata Crypto Engine", "Crypto-C",
    "Tumar CSP",       "CryptoCom 32x",          "Agava-C",         "LirSSL",
    "Emulation/1.0",   "SMS",                    "Password",        "eToken Pass",
    "CryptoCom 33x",   "ARD Token GOST",         "PayControl",      "myDSS"};
}  // namespace

bool ChangeINNToINNLE() { return gChangeINNToINNLE.load(); }
void SetChangeINNToINNLEFlag(bool Value) { gChangeINNToINNLE.store(Value); }

String GetCryptoLibTypeName(int32_t Type) {
  constexpr int32_t count = static_cast<int32_t>(sizeof(kLibTypeNames) / sizeof(kLibTypeNames[0]));
  // Types are 1-based, so Type 1 is the first entry; 0, negatives and anything past the table's 28
  // entries give an empty name.
  if (Type < 1 || Type > count) return String();
  return S(kLibTypeNames[Type - 1]);
}

TSelectCertParams SplitSelectCertParams(const char16_t* ParamText, int32_t Flags) {
  TSelectCertParams p;
  String text = ParamText ? String(ParamText) : String();
  String* fields[] = {&p.Title, &p.DisplayString, &p.StoreName, &p.Mode};
  size_t start = 0;
  // Up to four '|' fields, in the order Title, DisplayString, StoreName, Mode; missing fields stay
  // empty and text after a fourth bar is dropped. Example: "T|D||sign" gives StoreName "MY" below
  // and Mode "SIGN".
  for (int i = 0; i < 4; ++i) {
    const size_t bar = text.find(u'|', start);
    *fields[i] = text.substr(start, bar == String::npos ? String::npos : bar - start);
    if (bar == String::npos) break;
    start = bar + 1;
  }
  if (p.StoreName.empty()) p.StoreName = u"MY";
  p.Mode = UpperCaseText(p.Mode);
  bool* bits[] = {&p.bSelectOneCert, &p.bCheckKey,       &p.bCheckSubject, &p.bActual,
                  &p.bIgnoreUntrustedRoot, &p.bCheckNotBefore, &p.bCheckNotAfter};
  // Bit i of Flags sets the i-th field, so Flags 5 (bits 0 and 2) sets bSelectOneCert and
  // bCheckSubject; bits from 7 up are ignored.
  for (int i = 0; i < 7; ++i) *bits[i] = (Flags >> i) & 1;
  return p;
}

bool SplitDataAndSign(const void* Buffer, int32_t Size, std::vector<uint8_t>& Data, std::vector<uint8_t>& Sign) {
  Data.clear();
  Sign.clear();
  if (!Buffer || Size <= 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(Buffer);
  // The first byte of value 1 separates data from signature; any later 1 bytes belong to the
  // signature.
  const void* mark = std::memchr(bytes, 1, static_cast<size_t>(Size));
  if (!mark) return false;
  const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(mark) - bytes);
  // Both parts must be non-empty. Example: "ab", 1, "cd" (Size 5) gives at 2, Data "ab" and Sign
  // "cd"; a marker at byte 0 or in the last byte fails.
  if (at == 0 || at + 1 >= static_cast<size_t>(Size)) return false;
  Data.assign(bytes, bytes + at);
  Sign.assign(bytes + at + 1, bytes + Size);
  return true;
}

TBoundedText::TBoundedText(const void* Data, int32_t Size) : FData(Data) {
  // Without data, FData keeps the pointer as given, which may be null, and nothing is copied.
  if (!Data || Size <= 0) return;
  // Whole UTF-16 units for the bytes, and one zero unit after them.
  FCopy.assign((static_cast<size_t>(Size) + 1) / 2 + 1, u'\0');
  // Example: Size 5 gives 3 units for the bytes plus 1, so eight bytes are zero-filled, and the
  // unused sixth byte and the terminator unit stay zero.
  std::memcpy(FCopy.data(), Data, static_cast<size_t>(Size));
  FData = FCopy.data();
}

String ParamText16(const void* Data, int32_t Size) {
  if (!Data || Size <= 0) return String();
  const TBoundedText text(Data, Size);
  // The copy ends in a zero unit, so reading stops at the first zero unit inside the given bytes
  // or at their end.
  return String(static_cast<const char16_t*>(text.Data()));
}

// ---- the password callbacks of the running operation ---------------------------------

namespace {
// Kept per thread, so an operation bound on one thread is invisible to the others.
thread_local bool tOperationBound = false;
thread_local TPasswordCallbacks tOperationCallbacks;
}  // namespace

TOperationPasswordScope::TOperationPasswordScope(const TPasswordCallbacks& Callbacks)
    : FSavedBound(tOperationBound), FSaved(tOperationCallbacks) {
  tOperationBound = true;
  tOperationCallbacks = Callbacks;
}

TOperationPasswordScope::~TOperationPasswordScope() {
  tOperationBound = FSavedBound;
  tOperationCallbacks = FSaved;
}

bool OperationPasswordCallbacks(TPasswordCallbacks& Callbacks) {
  if (!tOperationBound) return false;
  Callbacks = tOperationCallbacks;
  return true;
}

bool RebindOperationPasswordCallbacks(const TPasswordCallbacks& Callbacks) {
  // Outside any scope nothing is stored and false is returned, so a rebind cannot outlive its
  // operation.
  if (!tOperationBound) return false;
  tOperationCallbacks = Callbacks;
  return true;
}

}  // namespace korvel::signcore

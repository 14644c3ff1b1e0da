#pragma once
// The tokens a PKCS#11 worker found: one TToken per slot that holds a token, with the slot
// and token information as the library gave them, and the list that owns them.
#include <memory>
#include <string>
#include <vector>

#include "crypto/U_PKCS11_Helpers.h"

namespace korvel {

class TToken {
 public:
  TToken(CK_SLOT_ID ASlotID, const CK_TOKEN_INFO& ATokenInfo, const CK_SLOT_INFO& ASlotInfo);
  virtual ~TToken() = default;

  CK_SLOT_ID SlotID;
  CK_SLOT_INFO SlotInfo;
  CK_TOKEN_INFO TokenInfo;
  TMechanismList Mechanisms;
  bool Selected = false;
  uint32_t NeededBytes = 0;

  // The serial number without padding blanks and leading zeros.
  std::string Serial() const;
  // The trimmed model of the token information; makers' tokens compute their own.
  virtual std::string Model() const;
  // Label + " (#" + serial + ")".
  std::string DisplayText() const;
  // The token line: serial, model, label, (empty), slot ID, selected, slot description;
  // with Encode each field form-encoded.
  std::string AsLine(bool Encode) const;
  bool HasMechanism(CK_MECHANISM_TYPE M) const;
  // The trimmed slot description begins with Text, without regard to case.
  bool SlotDescriptionStartsWith(const std::string& Text) const;
  std::string Label() const;
};

class TTokenList {
 public:
  void Add(std::unique_ptr<TToken> Token) { FItems.push_back(std::move(Token)); }
  void Clear() { FItems.clear(); }
  std::size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  TToken* Items(std::size_t Index) const { return FItems.at(Index).get(); }
  // The index of the first token with that serial (without regard to case); -1 when none.
  int IndexOfSerial(const std::string& S) const;
  // Every token's encoded line, joined by ";".
  std::string AllLines() const;

 private:
  std::vector<std::unique_ptr<TToken>> FItems;
};

// Form encoding of one field of a token line.
std::string FormEncode(const std::string& Text);

}  // namespace korvel

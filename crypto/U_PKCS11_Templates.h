#pragma once
// Attribute templates and mechanisms of key-pair generation per algorithm. Every call
// builds its own template (no template is shared between workers or threads); CKA_LABEL and
// CKA_ID stand second and third with empty values for the caller to fill.
#include <deque>
#include <string>
#include <vector>

#include "crypto/U_PKCS11_Helpers.h"

namespace korvel {

// A CK_ATTRIBUTE array that owns its values.
class TCKTemplate {
 public:
  TCKTemplate() = default;
  TCKTemplate(const TCKTemplate&) = delete;
  TCKTemplate& operator=(const TCKTemplate&) = delete;
  TCKTemplate(TCKTemplate&&) = default;
  TCKTemplate& operator=(TCKTemplate&&) = default;

  void AddBool(CK_ATTRIBUTE_TYPE Type, bool Value);
  void AddUlong(CK_ATTRIBUTE_TYPE Type, CK_ULONG Value);
  void AddBytes(CK_ATTRIBUTE_TYPE Type, const std::string& Value);
  // Sets the value of the first attribute of that type (empty: NULL and 0); false when the
  // template has no such attribute.
  bool Set(CK_ATTRIBUTE_TYPE Type, const std::string& Value);
  const CK_ATTRIBUTE* Find(CK_ATTRIBUTE_TYPE Type) const;

  CK_ATTRIBUTE* Data() { return FAttributes.data(); }
  CK_ULONG Count() const { return FAttributes.size(); }
  const std::vector<CK_ATTRIBUTE>& Attributes() const { return FAttributes; }

 private:
  std::deque<std::string> FValues;  // stable storage, one per attribute
  std::vector<CK_ATTRIBUTE> FAttributes;
};

// The DER object identifiers the templates use.
std::string GostR3410ParamsA();        // 1.2.643.2.2.35.1
std::string GostR3410_512ParamsA();    // 1.2.643.7.1.2.1.2.1
std::string GostR3411_2012_256Oid();   // 1.2.643.7.1.1.2.2
std::string GostR3411_2012_512Oid();   // 1.2.643.7.1.1.2.3

// The key-pair generation mechanism of an algorithm (no parameter).
CK_MECHANISM_TYPE KeyGenMechanisms(TAlgorithmID Algorithm);
TCKTemplate PublicKeyTemplates(TAlgorithmID Algorithm);
// The private key's template; besides the attributes of the algorithm it always asks for a
// sensitive key that cannot be extracted.
TCKTemplate PrivateKeyTemplates(TAlgorithmID Algorithm);

}  // namespace korvel

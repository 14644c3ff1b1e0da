#include "crypto/U_PKCS11_Templates.h"

namespace korvel {

void TCKTemplate::AddBytes(CK_ATTRIBUTE_TYPE Type, const std::string& Value) {
  FValues.push_back(Value);
  std::string& v = FValues.back();
  FAttributes.push_back({Type, v.empty() ? nullptr : v.data(), v.size()});
}

void TCKTemplate::AddBool(CK_ATTRIBUTE_TYPE Type, bool Value) {
  AddBytes(Type, std::string(1, Value ? char(CK_TRUE) : char(CK_FALSE)));
}

void TCKTemplate::AddUlong(CK_ATTRIBUTE_TYPE Type, CK_ULONG Value) {
  AddBytes(Type, std::string(reinterpret_cast<const char*>(&Value), sizeof Value));
}

bool TCKTemplate::Set(CK_ATTRIBUTE_TYPE Type, const std::string& Value) {
  for (std::size_t i = 0; i < FAttributes.size(); ++i) {
    if (FAttributes[i].type != Type) continue;
    FValues[i] = Value;
    FAttributes[i].pValue = FValues[i].empty() ? nullptr : FValues[i].data();
    FAttributes[i].ulValueLen = FValues[i].size();
    return true;
  }
  return false;
}

const CK_ATTRIBUTE* TCKTemplate::Find(CK_ATTRIBUTE_TYPE Type) const {
  for (const auto& a : FAttributes)
    if (a.type == Type) return &a;
  return nullptr;
}

std::string GostR3410ParamsA() { return std::string("\x06\x07\x2A\x85\x03\x02\x02\x23\x01", 9); }
std::string GostR3410_512ParamsA() { return std::string("\x06\x09\x2A\x85\x03\x07\x01\x02\x01\x02\x01", 11); }
std::string GostR3411_2012_256Oid() { return std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x02\x02", 10); }
std::string GostR3411_2012_512Oid() { return std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x02\x03", 10); }

CK_MECHANISM_TYPE KeyGenMechanisms(TAlgorithmID Algorithm) {
  switch (Algorithm) {
    case algGOST_2001:
    case algGOST_2012_256: return CKM_GOSTR3410_KEY_PAIR_GEN;
    case algGOST_2012_512: return CKM_GOSTR3410_512_KEY_PAIR_GEN;
    case algRSA_512: return CKM_RSA_PKCS_KEY_PAIR_GEN;
  }
  return CKM_RSA_PKCS_KEY_PAIR_GEN;
}

TCKTemplate PublicKeyTemplates(TAlgorithmID Algorithm) {
  TCKTemplate t;
  t.AddUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  t.AddBytes(CKA_LABEL, "");
  t.AddBytes(CKA_ID, "");
  switch (Algorithm) {
    case algGOST_2001:
    case algGOST_2012_256:
    case algGOST_2012_512: {
      bool big = Algorithm == algGOST_2012_512;
      t.AddUlong(CKA_KEY_TYPE, big ? CKK_GOSTR3410_512 : CKK_GOSTR3410);
      t.AddBool(CKA_TOKEN, true);
      t.AddBool(CKA_PRIVATE, false);
      t.AddBytes(CKA_GOSTR3410_PARAMS, big ? GostR3410_512ParamsA() : GostR3410ParamsA());
      break;
    }
    case algRSA_512:
      t.AddUlong(CKA_KEY_TYPE, CKK_RSA);
      t.AddBool(CKA_TOKEN, true);
      t.AddBool(CKA_ENCRYPT, true);
      t.AddBool(CKA_PRIVATE, false);
      t.AddUlong(CKA_MODULUS_BITS, 512);
      break;
  }
  return t;
}

TCKTemplate PrivateKeyTemplates(TAlgorithmID Algorithm) {
  TCKTemplate t;
  t.AddUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  t.AddBytes(CKA_LABEL, "");
  t.AddBytes(CKA_ID, "");
  switch (Algorithm) {
    case algGOST_2001:
    case algGOST_2012_256:
    case algGOST_2012_512: {
      bool big = Algorithm == algGOST_2012_512;
      t.AddUlong(CKA_KEY_TYPE, big ? CKK_GOSTR3410_512 : CKK_GOSTR3410);
      t.AddBool(CKA_TOKEN, true);
      t.AddBool(CKA_PRIVATE, true);
      t.AddBool(CKA_DERIVE, true);
      t.AddBytes(CKA_GOSTR3410_PARAMS, big ? GostR3410_512ParamsA() : GostR3410ParamsA());
      if (Algorithm == algGOST_2012_256) t.AddBytes(CKA_GOSTR3411_PARAMS, GostR3411_2012_256Oid());
      if (big) t.AddBytes(CKA_GOSTR3411_PARAMS, GostR3411_2012_512Oid());
      break;
    }
    case algRSA_512:
      t.AddUlong(CKA_KEY_TYPE, CKK_RSA);
      t.AddBool(CKA_DECRYPT, true);
      t.AddBool(CKA_TOKEN, true);
      t.AddBool(CKA_PRIVATE, true);
      break;
  }
  // A permissive module would otherwise let the private key be read out.
  t.AddBool(CKA_SENSITIVE, true);
  t.AddBool(CKA_EXTRACTABLE, false);
  return t;
}

}  // namespace korvel

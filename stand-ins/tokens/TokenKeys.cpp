/*
 * Builds the objects the software token stores: BuildKeyObjects turns a generated key pair and the
 * caller's templates into its public and private key objects, and CertificateObject wraps a DER
 * certificate. Attribute values use the encoding that TObject's Bool and Ulong read back: one byte
 * for a boolean and a host-order CK_ULONG for a number.
 */
#include "TokenKeys.h"

namespace korvel::tokens {

void BuildKeyObjects(EVP_PKEY* key, CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType, const std::string& gostParams,
                     const std::string& hashParams, TObject& po, TObject& ko) {
  po.Attrs[CKA_CLASS] = UlongBytes(CKO_PUBLIC_KEY);
  ko.Attrs[CKA_CLASS] = UlongBytes(CKO_PRIVATE_KEY);
  for (TObject* o : {&po, &ko}) {
    o->Attrs[CKA_KEY_TYPE] = UlongBytes(keyType);
    // Rewrites CKA_TOKEN as a one-byte boolean, false when the template lacks it or gave a value
    // of another length.
    o->Attrs[CKA_TOKEN] = BoolBytes(o->Bool(CKA_TOKEN, false));
    o->Attrs[CKA_LOCAL] = BoolBytes(true);
    o->Attrs[CKA_KEY_GEN_MECHANISM] = UlongBytes(mechanism);
    o->Spki = PublicToDer(key);
    if (keyType == CKK_RSA) {
      std::string m, e;
      RsaPublicParts(key, m, e);
      o->Attrs[CKA_MODULUS] = m;
      o->Attrs[CKA_PUBLIC_EXPONENT] = e;
    } else {
      o->Attrs[CKA_GOSTR3410_PARAMS] = gostParams;
      if (!hashParams.empty()) o->Attrs[CKA_GOSTR3411_PARAMS] = hashParams;
    }
  }
  po.Attrs[CKA_PRIVATE] = BoolBytes(po.Bool(CKA_PRIVATE, false));
  po.Attrs[CKA_VERIFY] = BoolBytes(po.Bool(CKA_VERIFY, true));
  if (keyType == CKK_RSA)
    po.Attrs[CKA_MODULUS_BITS] = UlongBytes(static_cast<CK_ULONG>(EVP_PKEY_get_bits(key)));
  else
    po.Attrs[CKA_VALUE] = GostPublicValue(key);
  ko.Attrs[CKA_PRIVATE] = BoolBytes(ko.Bool(CKA_PRIVATE, true));
  ko.Attrs[CKA_SIGN] = BoolBytes(ko.Bool(CKA_SIGN, true));
  // Private keys never leave the token.
  ko.Attrs[CKA_SENSITIVE] = BoolBytes(true);
  ko.Attrs[CKA_ALWAYS_SENSITIVE] = BoolBytes(true);
  ko.Attrs[CKA_EXTRACTABLE] = BoolBytes(false);
  ko.Attrs[CKA_NEVER_EXTRACTABLE] = BoolBytes(true);
  // Drops any CKA_VALUE the template gave the private key.
  ko.Attrs.erase(CKA_VALUE);
  // Usage flags a client asks about answer false unless the template set them.
  for (TObject* o : {&po, &ko})
    for (CK_ATTRIBUTE_TYPE a : {CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP, CKA_DERIVE})
      if (!o->Has(a)) o->Attrs[a] = BoolBytes(false);
  // emplace keeps a CKA_ALWAYS_AUTHENTICATE the template already set and adds false only when it
  // is absent.
  ko.Attrs.emplace(CKA_ALWAYS_AUTHENTICATE, BoolBytes(false));
}

TObject CertificateObject(const std::string& der, const std::string& id, const std::string& label) {
  TObject o;
  o.Attrs[CKA_CLASS] = UlongBytes(CKO_CERTIFICATE);
  o.Attrs[CKA_CERTIFICATE_TYPE] = UlongBytes(CKC_X_509);
  o.Attrs[CKA_TOKEN] = BoolBytes(true);
  o.Attrs[CKA_PRIVATE] = BoolBytes(false);
  o.Attrs[CKA_ID] = id;
  o.Attrs[CKA_LABEL] = label;
  o.Attrs[CKA_VALUE] = der;
  // When the DER does not parse, the object is still returned, just without subject, issuer and
  // serial.
  if (ossl::X509Ptr x = CertFromDer(der)) {
    o.Attrs[CKA_SUBJECT] = CertSubjectDer(x.get());
    o.Attrs[CKA_ISSUER] = CertIssuerDer(x.get());
    o.Attrs[CKA_SERIAL_NUMBER] = CertSerialDer(x.get());
  }
  return o;
}

}  // namespace korvel::tokens

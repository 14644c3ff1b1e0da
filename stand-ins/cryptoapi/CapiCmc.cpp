// CMC data (structure type 59): the PKIData of a certificate request message laid out as
// CMC_DATA_INFO. Requests are kept as their encoded PKCS#10 bytes.
#include "stand-ins/cryptoapi/CapiMsgCore.h"

namespace w = wincrypt;

namespace korvel::capi {

namespace {

// Splits a constructed item into its direct children, in order; an empty SEQUENCE gives an empty
// vector.
std::vector<DerItem> Items(const DerItem& seq) {
  std::vector<DerItem> out;
  DerReader r(seq);
  while (!r.AtEnd()) out.push_back(r.Next());
  return out;
}

}  // namespace

// The PKIData's four SEQUENCE fields are read in order as controls, requests, content infos and
// other messages, and r.Done() closes the outer SEQUENCE once they are all taken.
void DecodeCmcData(const uint8_t* p, size_t n, OutBlock& o) {
  DerItem all = ReadWhole(p, n, 0x30);
  DerReader r(all);
  std::vector<DerItem> controls = Items(r.Expect(0x30));
  std::vector<DerItem> requests = Items(r.Expect(0x30));
  std::vector<DerItem> contents = Items(r.Expect(0x30));
  std::vector<DerItem> others = Items(r.Expect(0x30));
  r.Done();
  // Fields are reached through offsets into the block, and o.Ptr writes into a field the address
  // of another offset, so later Alloc calls never leave stale links.
  size_t root = o.Alloc(sizeof(CMC_DATA_INFO));

  o.Put32(root + offsetof(CMC_DATA_INFO, cTaggedAttribute), static_cast<DWORD>(controls.size()));
  if (!controls.empty()) {
    size_t arr = o.Alloc(controls.size() * sizeof(CMC_TAGGED_ATTRIBUTE));
    o.Ptr(root + offsetof(CMC_DATA_INFO, rgTaggedAttribute), arr);
    for (size_t i = 0; i < controls.size(); ++i) {
      size_t e = arr + i * sizeof(CMC_TAGGED_ATTRIBUTE);
      DerReader x(controls[i]);
      // Each tagged item starts with its body part ID, an INTEGER read into a DWORD.
      o.Put32(e + offsetof(CMC_TAGGED_ATTRIBUTE, dwBodyPartID), DwordValue(x.Expect(0x02)));
      // The rest is an attribute: its type and value set.
      DerItem oid = x.Expect(0x06);
      DerItem set = x.Expect(0x31);
      size_t a = e + offsetof(CMC_TAGGED_ATTRIBUTE, Attribute);
      // The OID is stored as dotted text made from the content bytes only (Body, Len).
      o.Str(a + offsetof(CRYPT_ATTRIBUTE, pszObjId), OidText(oid.Body, oid.Len));
      std::vector<DerItem> values = Items(set);
      o.Put32(a + offsetof(CRYPT_ATTRIBUTE, cValue), static_cast<DWORD>(values.size()));
      if (!values.empty()) {
        size_t vals = o.Alloc(values.size() * sizeof(CRYPT_ATTR_BLOB));
        o.Ptr(a + offsetof(CRYPT_ATTRIBUTE, rgValue), vals);
        // Unlike the OID, each value blob keeps its whole encoding, tag and length included
        // (Start, Total).
        for (size_t k = 0; k < values.size(); ++k)
          o.Blob(vals + k * sizeof(CRYPT_ATTR_BLOB), values[k].Start, values[k].Total);
      }
    }
  }

  o.Put32(root + offsetof(CMC_DATA_INFO, cTaggedRequest), static_cast<DWORD>(requests.size()));
  if (!requests.empty()) {
    size_t arr = o.Alloc(requests.size() * sizeof(CMC_TAGGED_REQUEST));
    o.Ptr(root + offsetof(CMC_DATA_INFO, rgTaggedRequest), arr);
    for (size_t i = 0; i < requests.size(); ++i) {
      // Any request item whose tag is not [0], for example 0xA1, throws CRYPT_E_ASN1_CHOICE, and
      // the decode stops there.
      size_t e = arr + i * sizeof(CMC_TAGGED_REQUEST);
      // Only certification requests ([0]) are read.
      if (requests[i].Tag != 0xA0) throw Asn1Error{w::CRYPT_E_ASN1_CHOICE};
      o.Put32(e + offsetof(CMC_TAGGED_REQUEST, dwTaggedRequestChoice), w::CMC_TAGGED_CERT_REQUEST_CHOICE);
      size_t tcr = o.Alloc(sizeof(CMC_TAGGED_CERT_REQUEST));
      o.Ptr(e + offsetof(CMC_TAGGED_REQUEST, pTaggedCertRequest), tcr);
      DerReader x(requests[i]);
      o.Put32(tcr + offsetof(CMC_TAGGED_CERT_REQUEST, dwBodyPartID), DwordValue(x.Expect(0x02)));
      DerItem req = x.Expect(0x30);
      // The blob is the full SEQUENCE, tag and length included, so it can be handed to a PKCS#10
      // decoder unchanged.
      o.Blob(tcr + offsetof(CMC_TAGGED_CERT_REQUEST, SignedCertRequest), req.Start, req.Total);
    }
  }

  o.Put32(root + offsetof(CMC_DATA_INFO, cTaggedContentInfo), static_cast<DWORD>(contents.size()));
  if (!contents.empty()) {
    size_t arr = o.Alloc(contents.size() * sizeof(CMC_TAGGED_CONTENT_INFO));
    o.Ptr(root + offsetof(CMC_DATA_INFO, rgTaggedContentInfo), arr);
    for (size_t i = 0; i < contents.size(); ++i) {
      size_t e = arr + i * sizeof(CMC_TAGGED_CONTENT_INFO);
      DerReader x(contents[i]);
      o.Put32(e + offsetof(CMC_TAGGED_CONTENT_INFO, dwBodyPartID), DwordValue(x.Expect(0x02)));
      DerItem ci = x.Expect(0x30);
      // The content info is kept as its full encoding as well and is not parsed further.
      o.Blob(e + offsetof(CMC_TAGGED_CONTENT_INFO, EncodedContentInfo), ci.Start, ci.Total);
    }
  }

  o.Put32(root + offsetof(CMC_DATA_INFO, cTaggedOtherMsg), static_cast<DWORD>(others.size()));
  if (!others.empty()) {
    size_t arr = o.Alloc(others.size() * sizeof(CMC_TAGGED_OTHER_MSG));
    o.Ptr(root + offsetof(CMC_DATA_INFO, rgTaggedOtherMsg), arr);
    for (size_t i = 0; i < others.size(); ++i) {
      size_t e = arr + i * sizeof(CMC_TAGGED_OTHER_MSG);
      DerReader x(others[i]);
      o.Put32(e + offsetof(CMC_TAGGED_OTHER_MSG, dwBodyPartID), DwordValue(x.Expect(0x02)));
      DerItem oid = x.Expect(0x06);
      o.Str(e + offsetof(CMC_TAGGED_OTHER_MSG, pszObjId), OidText(oid.Body, oid.Len));
      // The value may have any tag; Next takes whatever item follows the OID.
      DerItem v = x.Next();
      o.Blob(e + offsetof(CMC_TAGGED_OTHER_MSG, Value), v.Start, v.Total);
    }
  }
}

}  // namespace korvel::capi

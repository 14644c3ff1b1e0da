// The UID location keywords of the identifier record.
#include "engine/wrapper/PubKeyIdent.h"

#include "engine/runtime/QnStrings.h"

namespace korvel::signcore {

String GetLocationOID(const String& Keyword) {
  const String k = UpperCaseText(Keyword);
  if (k.empty() || k == u"CN" || k == u"LUM_CN") return u"2.5.4.3";
  if (k == u"C") return u"2.5.4.6";
  if (k == u"L") return u"2.5.4.7";
  if (k == u"S") return u"2.5.4.8";
  if (k == u"O") return u"2.5.4.10";
  if (k == u"OU") return u"2.5.4.11";
  if (k == u"E") return u"1.2.840.113549.1.9.1";
  // An unknown keyword is returned exactly as given, not upper-cased, so a dotted OID passes
  // straight through.
  return Keyword;
}

bool IsSerialUIDLocation(const String& Location) { return Location == u"SN" || Location == u"ZEL_SN"; }

}  // namespace korvel::signcore

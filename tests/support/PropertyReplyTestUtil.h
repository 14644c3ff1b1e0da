#pragma once
// The reply lengths a script object tells of its properties (PropertyReplyLength) against
// the replies its getters then make.
#include <set>
#include <string>

#include "objects/ParentObject.h"

namespace korvel::test {

// Walks every published property of the object's class, each named in the other letter
// case: the length told before the read, then the escaped length of the reply text the read
// makes (an empty one for a read that fails). A text's length is told exactly, a number's,
// flag's, enumeration's or set's bound is small and not shorter than the reply; only the
// properties in Untold may go untold. Failures name the property and Context.
void ExpectReplyLengthsOfEveryProperty(TParentObject& Object, const std::string& Context,
                                       const std::set<std::string>& Untold = {});

}  // namespace korvel::test

#include "signcore_trust/TrustTestUtil.h"

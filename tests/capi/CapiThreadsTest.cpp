#include "CapiTestUtil.h"

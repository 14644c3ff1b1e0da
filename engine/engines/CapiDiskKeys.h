#pragma once
// The files of keys kept in a folder live with the wrapper; this name stays for the units
// that include it from here.
#include "engine/wrapper/DiskKeys.h"

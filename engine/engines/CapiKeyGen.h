#pragma once
// The clock of the key generation, which tests put in place (the generation lives in the
// provider wrapper).
#include "engine/wrapper/KeyGeneration.h"

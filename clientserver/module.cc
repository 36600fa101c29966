// The client/server library's module entries.
#include "inc/nxmodule.h"

NX_DEFINE_MODULE_ENTRIES("KV120Fhc44x64", "Karvelo Communication Layer")

// The module entries of this library.
#include "inc/nxmodule.h"

NX_DEFINE_MODULE_ENTRIES("KV120Fsc44x64", "Karvelo Secondary Storage")

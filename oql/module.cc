// The module entries of the OQL library.
#include <string>

#include "inc/nxmodule.h"

NX_DEFINE_MODULE_ENTRIES("KV120Foq44x64", "Karvelo OQL")

NX_DEFINE_MODULE_INFO(GETNXOQLINFO, "KV120Foq44x64", "Karvelo OQL")

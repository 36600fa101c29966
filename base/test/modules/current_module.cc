// A test module built for this version, with one entry of its own.
#include "inc/nxmodule.h"

NX_DEFINE_MODULE_ENTRIES("KV120Fzc44x64", "Karvelo Loader Test Module")

extern "C" NX_EXPORT int NxLoaderTestEntry() { return 4711; }

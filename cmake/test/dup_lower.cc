// A lower library of the duplicate-symbol check's fixture: one function and
// the static it counts in, as every library of the system has statics.
#include "inc/nxexport.h"

namespace {
int calls = 0;
}  // namespace

NX_EXPORT int NxDupFixtureLowerCount() { return ++calls; }

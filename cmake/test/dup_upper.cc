// An upper library of the duplicate-symbol check's fixture: it calls the
// lower library's function.
#include "inc/nxexport.h"

NX_EXPORT int NxDupFixtureLowerCount();

NX_EXPORT int NxDupFixtureUpperCount() { return NxDupFixtureLowerCount(); }

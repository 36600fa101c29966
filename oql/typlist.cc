// TypeList.
#include "oql/typlist.h"

// Passing 0 instead of the caller's flag keeps the elements alive.
VListObj* TypeList::Delete(VListDirective d, int /*flag*/) { return VList::Delete(d, 0); }

void TypeList::Clear(int /*flag*/) { VList::Clear(0); }

// NxOqlHandle.
#include "oql/oqlhandle.h"

NxOqlHandle::~NxOqlHandle() = default;

// The administration object's collect-list door.
#include "nxcore/inc/nxadmin.h"

NxAdmin::~NxAdmin() = default;

int NxAdmin::Sync(NxCollectList*) { return 0; }

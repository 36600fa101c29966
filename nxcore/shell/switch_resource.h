// What the replicator switch asks of a transaction resource: whether its
// changes may be replicated, whether it may modify the database or assign
// object ids, and whether it runs an internal update. The resource keeps
// neither its marks nor its own open mode yet; until it does, every
// resource may replicate, modify and assign, and none runs an internal
// update.
#ifndef NX_NXCORE_SHELL_SWITCH_RESOURCE_H_
#define NX_NXCORE_SHELL_SWITCH_RESOURCE_H_

#include "inc/nxtransres.h"

namespace nx_shell {

inline bool MayReplicate(const NxTransactionResource*) { return true; }
inline bool MayModify(const NxTransactionResource*) { return true; }
inline bool MayAssign(const NxTransactionResource*) { return true; }
inline bool InInternalUpdate(const NxTransactionResource*) { return false; }
inline i32 NestingLevel(const NxTransactionResource* resource) {
  return resource != nullptr ? resource->GetLevel() : 0;
}

}  // namespace nx_shell

#endif  // NX_NXCORE_SHELL_SWITCH_RESOURCE_H_

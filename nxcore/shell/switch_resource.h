// What the replicator switch asks of a transaction resource: whether its
// changes may be replicated, whether it may modify the database or assign
// object ids, whether it runs an internal update, whether its first stores
// keep the auto values their records carry, and its nesting level.
// The answers are the resource's own; a change without a resource (the
// switch's own storage work) is neither refused nor kept from the agents.
#ifndef NX_NXCORE_SHELL_SWITCH_RESOURCE_H_
#define NX_NXCORE_SHELL_SWITCH_RESOURCE_H_

#include "inc/nxtransres.h"

namespace nx_shell {

inline bool MayReplicate(const NxTransactionResource* resource) {
  return resource == nullptr || resource->MayReplicate() != 0;
}
inline bool MayModify(const NxTransactionResource* resource) {
  return resource == nullptr || resource->MayModify() != 0;
}
inline bool MayAssign(const NxTransactionResource* resource) {
  return resource == nullptr || resource->MayAssign() != 0;
}
inline bool InInternalUpdate(const NxTransactionResource* resource) {
  return resource != nullptr && (resource->GetMarks() & NxTR_MARK_INTERNAL_UPDATE) != 0;
}
inline bool KeepsAutoValues(const NxTransactionResource* resource) {
  return resource != nullptr && (resource->GetMarks() & NxTR_MARK_NO_AUTO_VALUES) != 0;
}
inline i32 NestingLevel(const NxTransactionResource* resource) {
  return resource != nullptr ? resource->GetLevel() : 0;
}

}  // namespace nx_shell

#endif  // NX_NXCORE_SHELL_SWITCH_RESOURCE_H_

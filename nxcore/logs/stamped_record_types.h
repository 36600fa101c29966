// The event-log entity types whose records carry a stamp and nothing a
// corrupted-record scan looks at, shared by the scans of the event log.
#ifndef NX_NXCORE_LOGS_STAMPED_RECORD_TYPES_H_
#define NX_NXCORE_LOGS_STAMPED_RECORD_TYPES_H_

#include "inc/internal/nxeventlog.h"
#include "sys/nxplatform.h"

namespace nx_logs {

// In registration order.
constexpr u32 kStampedRecordTypes[] = {
    NX_LOG_ENTITY_RECOVERY,
    NX_LOG_ENTITY_RESTORE,
    NX_LOG_ENTITY_SYSTEM_INFO,
    NX_LOG_ENTITY_REPLICATION_ERROR_V2,
    NX_LOG_ENTITY_REPLICATION_ERROR,
    NX_LOG_ENTITY_REPLICATION_ERROR_V0,
    NX_LOG_ENTITY_ADMINISTRATION_ACTION,
    NX_LOG_ENTITY_ADMINISTRATION_ACTION_V0,
    NX_LOG_ENTITY_RESOURCE_FAILURE,
    NX_LOG_ENTITY_INDEX_ACTION,
};

// The entity types a corrupted-record scan reads, in registration order.
constexpr u32 kCorruptedScanTypes[] = {
    NX_LOG_ENTITY_REPAIRED_RECORD,
    NX_LOG_ENTITY_CORRUPTED_RECORD,
    NX_LOG_ENTITY_CORRUPTED_OBJECT_RECORD,
    NX_LOG_ENTITY_REORG,
};

// Calls visit.template operator()<R>() with the record class R of one of
// the stamped record types and returns its result; `known` tells whether
// the type is one of them (0 otherwise).
template <class Visit>
int VisitStampedRecordType(u32 type, bool& known, Visit&& visit) {
  known = true;
  switch (type) {
    case NX_LOG_ENTITY_RECOVERY:
      return visit.template operator()<NxRecoveryLoggable>();
    case NX_LOG_ENTITY_RESTORE:
      return visit.template operator()<NxRestoreLoggable>();
    case NX_LOG_ENTITY_SYSTEM_INFO:
      return visit.template operator()<NxSystemInfoLoggable>();
    case NX_LOG_ENTITY_REPLICATION_ERROR_V2:
      return visit.template operator()<NxReplicationErrorLoggableV2>();
    case NX_LOG_ENTITY_REPLICATION_ERROR:
      return visit.template operator()<NxReplicationErrorLoggable>();
    case NX_LOG_ENTITY_REPLICATION_ERROR_V0:
      return visit.template operator()<NxReplicationErrorLoggableV0>();
    case NX_LOG_ENTITY_ADMINISTRATION_ACTION:
      return visit.template operator()<NxAdministrationActionLoggable>();
    case NX_LOG_ENTITY_ADMINISTRATION_ACTION_V0:
      return visit.template operator()<NxAdministrationActionLoggableV0>();
    case NX_LOG_ENTITY_RESOURCE_FAILURE:
      return visit.template operator()<NxResourceFailureLoggable>();
    case NX_LOG_ENTITY_INDEX_ACTION:
      return visit.template operator()<NxIndexActionLoggable>();
    default:
      known = false;
      return 0;
  }
}

// The first negative of two results of registration series, else the
// first positive, else 0.
inline int CombineRegistrations(int first, int second) {
  if (first < 0) return first;
  if (second < 0) return second;
  return first > 0 ? first : second;
}

}  // namespace nx_logs

#endif  // NX_NXCORE_LOGS_STAMPED_RECORD_TYPES_H_

// The replicator switch of an open database: it owns the database's root
// block and forwards the data file's storage transaction events to it. So
// far only what the root block asks is declared; the replicator-switch
// work fills in the rest.
//
// Not thread-safe: callers hold the switch's locks.
#ifndef NX_NXCORE_INC_NXREPSWITCH_H_
#define NX_NXCORE_INC_NXREPSWITCH_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class MemFile;

class NX_EXPORT NxReplicatorSwitch {
 public:
  NxReplicatorSwitch() = default;
  virtual ~NxReplicatorSwitch();
  NxReplicatorSwitch(const NxReplicatorSwitch&) = delete;
  NxReplicatorSwitch& operator=(const NxReplicatorSwitch&) = delete;

  // 1 while conversions must leave the transaction, sequence and
  // modification stamps unchanged; 0 until the switch is built.
  virtual unsigned short IsTidSidModChangePrevented() const;

  // The record id of an internal record kind (0: never stored); 0 until
  // the switch is built.
  virtual u32 GetInternalRecordId(u32 kind);
  // Reads internal record kind into record (length 0 when never stored).
  // ERR_NX_NOT_IMPL until the switch is built.
  virtual int LoadInternalRecord(MemFile* record, u32& length, u16 kind);
  // Writes length bytes of record as internal record kind without telling
  // the agents. ERR_NX_NOT_IMPL until the switch is built.
  virtual int nrp_StoreInternalRecord(MemFile* record, u32 length, u16 kind);
};

#endif  // NX_NXCORE_INC_NXREPSWITCH_H_

// What a replication or backup agent is to the kernel: the receiver of
// every change of a database, numbered by transaction (tid) and event
// (sid). The replicator switch talks to one object of this interface per
// database, the agent multiplexer, which passes each event on to the
// database's agents; the inlets implement it too, to apply a stream of
// events to a database.
//
// Agents live in plug-in modules and are released through
// CallDestructor(null), so that the module that made one frees it.
// Operations in slot order; not thread-safe (called under the switch's
// callers' locks, one agent after the other).
#ifndef NX_NXCORE_INC_NXREPLINTERFACE_H_
#define NX_NXCORE_INC_NXREPLINTERFACE_H_

#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class MemFile;
class NxBackupInterface;
class NxDBIdxDescList;
class NxIndexDataStream;
class NxParameterSet;
class NxReplicatorDesc;
class NxReplicatorSwitch;

// Init flags the kernel passes to agents.
#define NxRI_INIT_ENABLED 0x00000001u       // replication was just enabled
#define NxRI_INIT_REMOVE 0x40000000u        // initialised only to be removed

// Quality-of-service bits of a descriptor's qos word. Stored on disk with
// the replicator directory.
#define NxQOS_TOLERATE_MASK 0x0000FFFFu
#define NxQOS_REPORTED_INACTIVE 0x40000000u
#define NxQOS_PERMANENTLY_DISABLED 0x80000000u

class NX_EXPORT NxReplicatorInterface {
 public:
  NxReplicatorInterface() = default;
  virtual ~NxReplicatorInterface();
  NxReplicatorInterface(const NxReplicatorInterface&) = delete;
  NxReplicatorInterface& operator=(const NxReplicatorInterface&) = delete;

  // With storage non-null runs the destructor on it without freeing it;
  // with null deletes the object.
  virtual void CallDestructor(void* storage);
  virtual NxBackupInterface* cast2NxBackupInterface();
  virtual int Init(NxReplicatorSwitch* sw, NxReplicatorDesc* desc, u32 tid, u32 sid,
                   const NxDateTime& creation, const NxDateTime& modification, u32 flags,
                   u32 reserved) = 0;
  virtual int Deinit() = 0;
  virtual int Reinit(NxReplicatorDesc* desc) = 0;
  virtual int SetCommitedIds(u32 tid, u32 sid);
  virtual int GetLastTidSid(u32& tid, u32& sid);
  virtual int StartedTransaction(u32 tid, u32 sid) = 0;
  virtual int StartCommittingTransaction(u32 tid, u32 sid) = 0;
  virtual int CommittedTransaction(u32 tid, u32 sid) = 0;
  virtual int AbortedTransaction(u32 tid, u32 sid) = 0;
  virtual int StoreBuffer(u32 tid, u32 sid, const NxRef& ref, MemFile& record, u32 length) = 0;
  virtual int DeleteBuffer(u32 tid, u32 sid, const NxRef& ref, NxDepthMode depth) = 0;
  virtual int IndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                          NxIndexDataStream* keys, NxIndexDataStream* reference) = 0;
  virtual int UnIndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                            NxIndexDataStream* reference) = 0;
  virtual int RepairUpdate(u32 tid, u32 sid, const NxRef& ref, MemFile& record, u32 length) = 0;
  virtual int RepairDelete(u32 tid, u32 sid, const NxRef& ref) = 0;
  virtual int UpdateDBIdxDescList(u32 tid, u32 sid, NxDBIdxDescList& list, u32 flags) = 0;
  virtual int SetFirstUserSurr(u32 tid, u32 sid, const NxObjId& id) = 0;
  virtual int StoreInternalRecord(u32 tid, u32 sid, u16 kind, MemFile& record, u32 length) = 0;
  virtual int SetModifyStamp(u32 tid, u32 sid, const NxDateTime& stamp) = 0;
  // ERR_NX_NOT_IMPL.
  virtual int GetModifyStamp(u32& tid, u32& sid, NxDateTime& stamp);
  // ERR_NX_NOT_IMPL.
  virtual int SwitchBackup(NxString& first, NxString& second, u32& fileNumber);
  virtual int GetUserState(NxReplicatorDesc& desc, NxParameterSet* params);
  virtual int DisablePermanent();
  virtual int DisablePermanent(const NxReplicatorDesc* desc);
};

#endif  // NX_NXCORE_INC_NXREPLINTERFACE_H_

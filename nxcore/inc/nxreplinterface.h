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

class NxRestoreDesc;
class NxRestoreInlet;

// Init flags the kernel passes to agents.
#define NxRI_INIT_ENABLED 0x00000001u       // replication was just enabled
#define NxRI_INIT_ADD_MODE5 0x00000004u     // added in mode 5
#define NxRI_INIT_ADD_MODE6 0x00000002u     // added in mode 6
#define NxRI_INIT_REMOVE 0x40000000u        // initialised only to be removed

// Quality-of-service bits of a descriptor's qos word. Stored on disk with
// the replicator directory.
#define NxQOS_TOLERATE_MASK 0x0000FFFFu
#define NxQOS_TOLERATE_INIT 0x00000001u      // errors while being initialised
#define NxQOS_TOLERATE_SEQUENCE 0x00000002u  // ERR_NX_REPLICATION_SEQUENCE
#define NxQOS_TOLERATE_RESOURCE 0x00000004u  // a full disk, a lack of resources
#define NxQOS_TOLERATE_ANY 0x00000008u       // any other error
#define NxQOS_DEFAULT_STANDBY 0x00010000u    // the replica clients reconnect to
#define NxQOS_BUFFERING_ON 0x00020000u       // implicit buffering switched on
#define NxQOS_BUFFERING_REQUEST 0x00080000u  // implicit buffering requested
#define NxQOS_ASYNCHRONOUS 0x00100000u
#define NxQOS_CONFIRMED 0x00200000u
#define NxQOS_DISABLE_TEMPORARY 0x01000000u  // on an error that is not tolerated
#define NxQOS_DISABLE_PERMANENT 0x02000000u  // the same, not while initialising
#define NxQOS_DISABLE_IN_INIT 0x04000000u    // with 0x01000000, also while initialising
#define NxQOS_BUFFERED 0x08000000u           // an error starts implicit buffering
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

  // The quality-of-service policy. handleErrQos answers 0 when an agent's
  // error is tolerated by qos (outFlags then tells by which bit), else the
  // error; mask 1 judges an error of the agent's initialisation.
  // handleDisableQos judges an error that was not tolerated: 0 when the
  // agent is to be disabled instead (disableTemporary or disablePermanent
  // set, outFlags adds the qos bit that decided), else the error.
  static int handleErrQos(int error, u32 qos, u32 mask, u32& outFlags);
  static int handleDisableQos(int error, u32 qos, u32 mask, u32& outFlags, u16& disableTemporary,
                              u16& disablePermanent);
};

// The interface of agents that write backups; they also restore a
// database from their backup through an inlet.
class NX_EXPORT NxBackupInterface : public NxReplicatorInterface {
 public:
  NxBackupInterface* cast2NxBackupInterface() override;
  virtual int RestoreBackup(NxRestoreDesc& desc, NxRestoreInlet* inlet) = 0;
};

#endif  // NX_NXCORE_INC_NXREPLINTERFACE_H_

// The agent multiplexer of a database: one row per entry of the replicator
// directory, each with its descriptor and agent; every event goes to the
// active agents from the last row to the first. So far it makes no agents:
// agent modules are not loaded yet, so its Init leaves permanently disabled
// entries inactive and answers ERR_NX_NOT_IMPL for any other (a database
// with an enabled agent does not open yet). Rows come only through
// AddAgent, and an agent's error is returned as it is (the quality-of-
// service policy comes with the agents).
//
// Owned by the replicator switch; not thread-safe (runs under the switch's
// callers' locks).
#ifndef NX_NXCORE_INC_NXREPLMPX_H_
#define NX_NXCORE_INC_NXREPLMPX_H_

#include <vector>

#include "inc/nxexport.h"
#include "nxcore/inc/nxreplinterface.h"
#include "sys/nxplatform.h"

class NxReplicatorDirectory;

// Row flags.
#define NxRPMPX_ACTIVE 0x01u
#define NxRPMPX_NOTIFIED 0x02u
#define NxRPMPX_DELETED 0x04u
#define NxRPMPX_HALTED 0x08u
#define NxRPMPX_BUFFERING_REQUESTED 0x10u

// One row: the descriptor (owned) and the agent (released through
// CallDestructor).
class NX_EXPORT NxRpMpxTable {
 public:
  NxRpMpxTable() = default;
  ~NxRpMpxTable();
  NxRpMpxTable(const NxRpMpxTable&) = delete;
  NxRpMpxTable& operator=(const NxRpMpxTable&) = delete;

  // Releases the agent (after its DisablePermanent when permanently is
  // set) and deletes the descriptor: 0, or 1 when the row had no agent.
  int Deinit(u16 permanently);
  void Disable() { flags &= ~NxRPMPX_ACTIVE; }
  void SetDeleted() { flags = (flags | NxRPMPX_DELETED) & ~NxRPMPX_ACTIVE; }
  void Halt() { flags |= NxRPMPX_HALTED; }
  bool WasHalted() const { return (flags & NxRPMPX_HALTED) != 0; }
  bool IsActive() const { return (flags & NxRPMPX_ACTIVE) != 0; }
  bool IsDeleted() const { return (flags & NxRPMPX_DELETED) != 0; }

  NxReplicatorDesc* desc = nullptr;         // owned
  NxReplicatorInterface* agent = nullptr;  // owned, released by CallDestructor
  u32 flags = NxRPMPX_ACTIVE;
};

class NX_EXPORT NxReplAgentMultiplexer : public NxReplicatorInterface {
 public:
  // Both are borrowed and outlive the multiplexer; no rows.
  NxReplAgentMultiplexer(NxReplicatorSwitch* sw, NxReplicatorDirectory* directory);
  ~NxReplAgentMultiplexer() override;

  int Init(NxReplicatorSwitch* sw, NxReplicatorDesc* desc, u32 tid, u32 sid,
           const NxDateTime& creation, const NxDateTime& modification, u32 flags,
           u32 reserved) override;
  // Releases every row, last to first: 0.
  int Deinit() override;
  // ERR_NX_ILLEGAL_USAGE: the multiplexer is reinitialised row by row.
  int Reinit(NxReplicatorDesc* desc) override;
  int StartedTransaction(u32 tid, u32 sid) override;
  // ERR_NX_REPLICATION_HALTED once a halted row is met.
  int StartCommittingTransaction(u32 tid, u32 sid) override;
  int CommittedTransaction(u32 tid, u32 sid) override;
  int AbortedTransaction(u32 tid, u32 sid) override;
  int StoreBuffer(u32 tid, u32 sid, const NxRef& ref, MemFile& record, u32 length) override;
  int DeleteBuffer(u32 tid, u32 sid, const NxRef& ref, NxDepthMode depth) override;
  int IndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                  NxIndexDataStream* keys, NxIndexDataStream* reference) override;
  int UnIndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                    NxIndexDataStream* reference) override;
  int RepairUpdate(u32 tid, u32 sid, const NxRef& ref, MemFile& record, u32 length) override;
  int RepairDelete(u32 tid, u32 sid, const NxRef& ref) override;
  // Every active agent is called; their errors are ignored.
  int UpdateDBIdxDescList(u32 tid, u32 sid, NxDBIdxDescList& list, u32 flags) override;
  int SetFirstUserSurr(u32 tid, u32 sid, const NxObjId& id) override;
  int StoreInternalRecord(u32 tid, u32 sid, u16 kind, MemFile& record, u32 length) override;
  int SetModifyStamp(u32 tid, u32 sid, const NxDateTime& stamp) override;

  // Takes desc and agent into the highest deleted row, else a new row;
  // the row's index.
  int AddAgent(NxReplicatorDesc* desc, NxReplicatorInterface* agent);
  // Deinit of the row, which is then marked deleted: Deinit's answer.
  int DeleteAgent(int row, u16 permanently);
  // The last row, not deleted, with that agent id; -1 and
  // ERR_NX_ILLEGAL_PARAMETER when none.
  int FindAgent(u32 agentId, int& row) const;
  u32 GetNumRows() const { return static_cast<u32>(rows_.size()); }
  NxRpMpxTable* GetRow(int row);
  // Some row is active.
  bool IsActive() const;
  bool HasImplicitBufferingRequest() const { return (flags_ & NxRPMPX_BUFFERING_REQUESTED) != 0; }
  // Nothing requests implicit buffering before agents exist: 0.
  int HandleImplicitBufferingRequest();

 private:
  // Calls op on each active row from the last to the first; stops at the
  // first negative answer. The last active agent's answer, 0 with none.
  template <class Op>
  int FanOut(Op op);

  NxReplicatorSwitch* switch_;            // borrowed
  NxReplicatorDirectory* directory_;      // borrowed
  std::vector<NxRpMpxTable*> rows_;       // owned
  u32 flags_ = 0;
};

#endif  // NX_NXCORE_INC_NXREPLMPX_H_

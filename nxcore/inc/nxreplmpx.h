// The agent multiplexer of a database: one row per entry of the replicator
// directory, each with its descriptor and agent; every event goes to the
// active agents from the last row to the first. An agent's error first
// passes the quality-of-service policy of its descriptor: it is tolerated
// (and reported once), disables the agent temporarily or permanently,
// starts implicit buffering, or halts the row, whose next start-committing
// then fails.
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

  // Takes desc (owned from now on; null: the row stays without agent, 0)
  // and makes and initialises its agent. On success a default standby's
  // server becomes the owner's reconnect server; on failure the agent is
  // released and the error returned.
  int Init(NxReplicatorSwitch* sw, NxReplicatorDesc* desc, u32 tid, u32 sid,
           const NxDateTime& creation, const NxDateTime& modification, u32 initFlags);
  // Releases the agent (after its DisablePermanent when permanently is
  // set) and deletes the descriptor: 0, or 1 when the row had no agent.
  int Deinit(u16 permanently);
  // The agent's Reinit; the row takes desc on success. A failure of a
  // descriptor reported inactive releases the row's agent and disables it.
  // ERR_NX_ILLEGAL_USAGE without an agent.
  int Reinit(NxReplicatorDesc* desc);
  void Disable() { flags &= ~NxRPMPX_ACTIVE; }
  void SetDeleted() { flags = (flags | NxRPMPX_DELETED) & ~NxRPMPX_ACTIVE; }
  void Halt() { flags |= NxRPMPX_HALTED; }
  bool WasHalted() const { return (flags & NxRPMPX_HALTED) != 0; }
  bool IsActive() const { return (flags & NxRPMPX_ACTIVE) != 0; }
  bool IsDeleted() const { return (flags & NxRPMPX_DELETED) != 0; }
  bool IsNotified() const { return (flags & NxRPMPX_NOTIFIED) != 0; }
  void SetIsNotified() { flags |= NxRPMPX_NOTIFIED; }
  void ClearIsNotified() { flags &= ~NxRPMPX_NOTIFIED; }
  void SetImplicitBufferingRequested() { flags |= NxRPMPX_BUFFERING_REQUESTED; }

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

  // The first active backup agent from the last row switches to a new
  // backup file; the row's descriptor and directory entry take its number.
  // 0 without a backup agent.
  int SwitchBackup(NxString& first, NxString& second, u32& fileNumber) override;

  // Takes desc and agent into the highest deleted row, else a new row;
  // the row's index.
  int AddAgent(NxReplicatorDesc* desc, NxReplicatorInterface* agent);
  // Deinit of the row, which is then marked deleted: Deinit's answer.
  int DeleteAgent(int row, u16 permanently);
  // Deinit of the row, which then stays inactive: Deinit's answer.
  int DisableAgentTemporary(int row, u16 permanently);
  // Marks the row's agent permanently disabled in the directory (stored at
  // once) and releases it after its clean-up. 0 for a row without
  // descriptor or not active.
  int DisableAgentPermanent(int row);
  // The row's Reinit with desc; ERR_NX_ILLEGAL_USAGE for a row without
  // agent.
  int ModAgent(int row, NxReplicatorDesc* desc);
  // The last row, not deleted, with that agent id; -1 and
  // ERR_NX_ILLEGAL_PARAMETER when none.
  int FindAgent(u32 agentId, int& row) const;
  // The same by the replica's location and server name.
  int FindAgentByDBAndServerName(const NxString& location, const NxString& server,
                                 int& row) const;
  u32 GetNumRows() const { return static_cast<u32>(rows_.size()); }
  NxRpMpxTable* GetRow(int row);
  NxReplicatorDesc* GetRpDesc(int row);
  NxReplicatorInterface* GetAgent(int row);
  bool IsAgentActive(int row);
  void HaltAgent(int row);
  bool AgentWasHalted(int row);
  bool IsAgentNotified(int row);
  void SetAgentIsNotified(int row);
  // Some row is active.
  bool IsActive() const;
  bool HasImplicitBufferingRequest() const { return (flags_ & NxRPMPX_BUFFERING_REQUESTED) != 0; }
  // Applies the row's quality of service to an agent's error (mask 1: an
  // error of its initialisation): reports it to an interested listener
  // (a tolerated error once), disables, halts or starts implicit
  // buffering. 0 when the error no longer stands, else the error.
  int handleErr(u32 tid, u32 sid, int error, int row, u32 mask);
  // Switches implicit buffering on for every row that asked for it, at the
  // end of a storage transaction: 0.
  int HandleImplicitBufferingRequest();

 private:
  // Calls op on each active row from the last to the first; an agent's
  // error goes through handleErr and stops the loop when it still stands.
  // The last active agent's answer, 0 with none.
  template <class Op>
  int FanOut(u32 tid, u32 sid, Op op);

  NxReplicatorSwitch* switch_;            // borrowed
  NxReplicatorDirectory* directory_;      // borrowed
  std::vector<NxRpMpxTable*> rows_;       // owned
  u32 flags_ = 0;
};

#endif  // NX_NXCORE_INC_NXREPLMPX_H_

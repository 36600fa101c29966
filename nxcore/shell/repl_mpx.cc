// The agent interface's default bodies and its quality-of-service policy,
// and the agent multiplexer: rows, the fan-out of events from the last row
// to the first, and what happens to an agent whose event failed.
#include "nxcore/inc/nxreplmpx.h"

#include "inc/internal/nxdbevent.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxreplagent.h"
#include "nxcore/inc/nxrepswitch.h"

namespace {

// Passes database events to several agents and decides what the failure of one of them means. The
// multiplexer keeps one row per agent; the events sent through FanOut visit the rows from last to
// first and give a failure to handleErr, which uses the agent's quality-of-service bits to
// tolerate it, request buffering, disable the agent or halt the row. A row owns its descriptor and
// agent, and a deleted row is marked and reused, not erased, so row numbers stay valid. Buffering
// requested during an event is switched on only by a later call of HandleImplicitBufferingRequest.
bool IsLogManagerError(int error) {
  return error == ERR_NX_LOGMGR_WRITE || error == ERR_NX_LOGMGR_DIRECTORY ||
         error == ERR_NX_LOGMGR_ACCESS || error == ERR_NX_LOGMGR_NO_FILE ||
         error == ERR_NX_LOGMGR_FILESIZE;
}

NxDateTime Now() {
  NxDateTime now;
  now.Now();
  return now;
}

}  // namespace

NxReplicatorInterface::~NxReplicatorInterface() = default;

// With storage given, only the destructor runs and the memory stays with the caller. With null the
// object is deleted, which is the form used for agents that CreateAgent returned.
void NxReplicatorInterface::CallDestructor(void* storage) {
  if (storage != nullptr) {
    this->~NxReplicatorInterface();
  } else {
    delete this;
  }
}

// Null means that this is no backup agent; the override in NxBackupInterface returns the object
// itself. _CheckAgents and SwitchBackup rely on this answer.
NxBackupInterface* NxReplicatorInterface::cast2NxBackupInterface() { return nullptr; }

NxBackupInterface* NxBackupInterface::cast2NxBackupInterface() { return this; }

int NxReplicatorInterface::SetCommitedIds(u32, u32) { return 0; }

// Reports success without touching the two ids, so a caller sees the values it put there.
int NxReplicatorInterface::GetLastTidSid(u32&, u32&) { return 0; }

int NxReplicatorInterface::GetModifyStamp(u32&, u32&, NxDateTime&) { return ERR_NX_NOT_IMPL; }

int NxReplicatorInterface::SwitchBackup(NxString&, NxString&, u32&) { return ERR_NX_NOT_IMPL; }

int NxReplicatorInterface::GetUserState(NxReplicatorDesc&, NxParameterSet*) { return 0; }

int NxReplicatorInterface::DisablePermanent() { return 0; }

int NxReplicatorInterface::DisablePermanent(const NxReplicatorDesc*) { return 0; }

// Answers 0 when the error may be passed over, with outFlags naming the bit that allowed it, and
// otherwise returns the error. If any tolerate bit is set, the decision falls among those bits and
// buffering is not considered. With only NxQOS_BUFFERED set and mask 0, ERR_NX_DISK_FULL gives 0
// and outFlags NxQOS_BUFFERED, while ERR_NX_LOGMGR_WRITE is returned unchanged.
int NxReplicatorInterface::handleErrQos(int error, u32 qos, u32 mask, u32& outFlags) {
  if (error >= 0) return error;
  if ((qos & NxQOS_TOLERATE_MASK) != 0) {
    // A mask narrows the question to its own bits: during Init only NxQOS_TOLERATE_INIT counts,
    // and the checks by kind of error below are not reached.
    if (mask != 0) {
      if ((qos & mask) == 0) return error;
      outFlags = mask;
      return 0;
    }
    if (error == ERR_NX_REPLICATION_SEQUENCE && (qos & NxQOS_TOLERATE_SEQUENCE) != 0) {
      outFlags = NxQOS_TOLERATE_SEQUENCE;
      return 0;
    }
    if ((error == ERR_NX_DISK_FULL || error == ERR_NX_REPLICATION_RESOURCE) &&
        (qos & NxQOS_TOLERATE_RESOURCE) != 0) {
      outFlags = NxQOS_TOLERATE_RESOURCE;
      return 0;
    }
    // Tested last, so that outFlags names the specific bit where one applies.
    if ((qos & NxQOS_TOLERATE_ANY) != 0) {
      outFlags = NxQOS_TOLERATE_ANY;
      return 0;
    }
    return error;
  }
  // A buffered agent whose buffering is not on yet starts buffering.
  if ((qos & (NxQOS_BUFFERED | NxQOS_BUFFERING_ON)) != NxQOS_BUFFERED) return error;
  if (mask != 0) {
    if ((qos & mask) == 0) return error;
    outFlags = mask;
    return 0;
  }
  // The buffer itself failing cannot be buffered.
  if (IsLogManagerError(error)) return error;
  outFlags = NxQOS_BUFFERED;
  return 0;
}

// Second step, for errors that handleErrQos did not accept. It only sets the request flags and
// adds to outFlags; handleErr does the disabling. A result of 0 means that disabling the agent
// settles the error, so the event can go on to the other agents.
int NxReplicatorInterface::handleDisableQos(int error, u32 qos, u32 mask, u32& outFlags,
                                            u16& disableTemporary, u16& disablePermanent) {
  const bool initialising = (mask & NxQOS_TOLERATE_INIT) != 0;
  if ((qos & NxQOS_DISABLE_PERMANENT) != 0 && !initialising) {
    disablePermanent = 1;
    outFlags |= NxQOS_DISABLE_PERMANENT;
    return 0;
  }
  // A start-up failure also arrives here when only permanent disabling is set, and is then
  // returned as an error: starting never disables an agent permanently.
  if ((qos & NxQOS_DISABLE_TEMPORARY) == 0) return error;
  if (!initialising) {
    disableTemporary = 1;
    outFlags |= NxQOS_DISABLE_TEMPORARY;
    return 0;
  }
  // While starting, temporary disabling needs this second bit as well.
  if ((qos & NxQOS_DISABLE_IN_INIT) == 0) return error;
  disableTemporary = 1;
  outFlags |= NxQOS_DISABLE_TEMPORARY | NxQOS_DISABLE_IN_INIT;
  return 0;
}

NxRpMpxTable::~NxRpMpxTable() { (void)Deinit(0); }  // 1 only tells there was no agent

// Takes ownership of d, and keeps it even when the agent cannot be created or started, so that
// handleErr can still read its policy. The agent pointer is overwritten, so the row must not hold
// an agent when this is called. A null descriptor gives 0 and no agent.
int NxRpMpxTable::Init(NxReplicatorSwitch* sw, NxReplicatorDesc* d, u32 tid, u32 sid,
                       const NxDateTime& creation, const NxDateTime& modification,
                       u32 initFlags) {
  // The same pointer may be passed again; deleting it then would leave the row with freed memory.
  if (d != desc) {
    delete desc;
    desc = d;
  }
  if (desc == nullptr) return 0;
  int rc = 0;
  agent = NxReplicatorAgentFactory::CreateAgent(desc->agentName, rc);
  if (agent == nullptr) return rc;
  rc = agent->Init(sw, desc, tid, sid, creation, modification, initFlags, 0);
  if (rc < 0) {
    agent->CallDestructor(nullptr);
    agent = nullptr;
    return rc;
  }
  NxLocalAdmin* owner = sw != nullptr ? sw->GetAdmin() : nullptr;
  if ((desc->qos & NxQOS_DEFAULT_STANDBY) != 0 && owner != nullptr) {
    (void)owner->SetReconnectServer(desc->serverName, 0);  // only keeps the name
  }
  return rc;
}

// Destroys the agent and also the descriptor, so pointers obtained from GetRpDesc or GetAgent end
// here. The result is 0 if there was an agent and 1 if not; the caller sets the row's new state.
int NxRpMpxTable::Deinit(u16 permanently) {
  int rc = 1;
  if (agent != nullptr) {
    if (permanently) (void)agent->DisablePermanent();  // the row goes either way
    agent->CallDestructor(nullptr);
    agent = nullptr;
    rc = 0;
  }
  delete desc;
  desc = nullptr;
  return rc;
}

int NxRpMpxTable::Reinit(NxReplicatorDesc* d) {
  if (agent == nullptr) return ERR_NX_ILLEGAL_USAGE;
  const int rc = agent->Reinit(d);
  if (rc >= 0) {
    // The descriptor is overwritten in place, so its address stays the same, and only after the
    // agent has accepted the change.
    if (d != nullptr && desc != nullptr) *desc = *d;
  } else if (d != nullptr && (d->qos & NxQOS_REPORTED_INACTIVE) != 0) {
    (void)Deinit(0);  // 1 only tells there was no agent
    Disable();
  }
  return rc;
}

NxReplAgentMultiplexer::NxReplAgentMultiplexer(NxReplicatorSwitch* sw,
                                               NxReplicatorDirectory* directory)
    : switch_(sw), directory_(directory) {}

NxReplAgentMultiplexer::~NxReplAgentMultiplexer() { (void)Deinit(); }  // always 0

// Starts the agents listed in the directory, once: with rows present it returns 0 and does
// nothing. All rows are created before the loop, so a row has the same number as its directory
// entry.
int NxReplAgentMultiplexer::Init(NxReplicatorSwitch* sw, NxReplicatorDesc*, u32 tid, u32 sid,
                                 const NxDateTime& creation, const NxDateTime& modification,
                                 u32 flags, u32) {
  if (!rows_.empty() || directory_ == nullptr) return 0;
  const u32 count = directory_->Count();
  for (u32 i = 0; i < count; ++i) rows_.push_back(new NxRpMpxTable());
  int result = 0;
  u32 initialised = 0;
  u32 failedAt = count;  // the row whose failure ended the loop, if any
  for (u32 i = count; i-- > 0;) {
    auto* desc = new NxReplicatorDesc(0u);
    result = directory_->GetAgent(i, *desc);
    if (result < 0) {
      delete desc;
      failedAt = i;
      break;
    }
    NxRpMpxTable* row = rows_[i];
    if ((desc->qos & NxQOS_PERMANENTLY_DISABLED) != 0) {
      // The row becomes the owner although no agent is made.
      row->desc = desc;  // kept, so that the entry is found by its id
      row->Disable();
      continue;
    }
    // Remembered beforehand because the agent works on this same descriptor object and may change
    // its bits.
    const u32 qosBefore = desc->qos;
    result = row->Init(sw != nullptr ? sw : switch_, desc, tid, sid, creation, modification, flags);
    if (result < 0) {
      // A result of 0 means the policy accepts the failed start: the row is disabled and the
      // remaining agents are still started. Otherwise the loop ends.
      result = handleErr(tid, sid, result, static_cast<int>(i), NxQOS_TOLERATE_INIT);
      if (result < 0) {
        failedAt = i;
        break;
      }
      row->Disable();
      continue;
    }
    ++initialised;
    // An agent may settle its descriptor while it starts; the directory
    // learns it in memory.
    if (row->desc != nullptr && row->desc->qos != qosBefore) {
      (void)directory_->ModAgent(*row->desc, 0);  // kept in memory; stored with the next change
    }
  }
  if (failedAt < count) {
    // The loop runs downwards, so these lower rows are the ones it did not reach. With five rows
    // and a failure at 2, rows 4 and 3 stay as they are and rows 1 and 0 are disabled.
    for (u32 i = 0; i < failedAt; ++i) {
      (void)rows_[i]->Deinit(0);  // none of them was initialised yet
      rows_[i]->Disable();
    }
  }
  if (initialised == 0) (void)Deinit();  // always 0: no agents, no rows
  return result;
}

int NxReplAgentMultiplexer::Deinit() {
  for (size_t i = rows_.size(); i-- > 0;) {
    (void)rows_[i]->Deinit(0);  // 1 only tells there was no agent
    delete rows_[i];
  }
  rows_.clear();
  return 0;
}

// The multiplexer as a whole cannot be reinitialised; ModAgent does it for a single row.
int NxReplAgentMultiplexer::Reinit(NxReplicatorDesc*) { return ERR_NX_ILLEGAL_USAGE; }

// Calls op for each active row that has an agent. With rows 2, 1 and 0, an unaccepted failure in
// row 1 is returned at once and row 0 does not see the event, though row 2 already has. An
// accepted failure counts as 0. On success the result is that of the last agent called, so a
// positive answer from an earlier one is overwritten.
template <class Op>
int NxReplAgentMultiplexer::FanOut(u32 tid, u32 sid, Op op) {
  int result = 0;
  for (size_t i = rows_.size(); i-- > 0;) {
    NxRpMpxTable* row = rows_[i];
    if (!row->IsActive() || row->agent == nullptr) continue;
    result = op(row->agent);
    if (result < 0) result = handleErr(tid, sid, result, static_cast<int>(i), 0);
    if (result < 0) return result;
  }
  return result;
}

int NxReplAgentMultiplexer::StartedTransaction(u32 tid, u32 sid) {
  return FanOut(tid, sid, [&](NxReplicatorInterface* a) { return a->StartedTransaction(tid, sid); });
}

// Written out instead of using FanOut because the halt test has to cover rows whose agent is
// skipped too. One halted row is enough to refuse the commit.
int NxReplAgentMultiplexer::StartCommittingTransaction(u32 tid, u32 sid) {
  int result = 0;
  for (size_t i = rows_.size(); i-- > 0;) {
    NxRpMpxTable* row = rows_[i];
    if (row->IsActive() && row->agent != nullptr) {
      result = row->agent->StartCommittingTransaction(tid, sid);
      if (result < 0) result = handleErr(tid, sid, result, static_cast<int>(i), 0);
      if (result < 0) return result;
    }
    if (row->WasHalted()) return ERR_NX_REPLICATION_HALTED;
  }
  return result;
}

int NxReplAgentMultiplexer::CommittedTransaction(u32 tid, u32 sid) {
  return FanOut(tid, sid, [&](NxReplicatorInterface* a) { return a->CommittedTransaction(tid, sid); });
}

int NxReplAgentMultiplexer::AbortedTransaction(u32 tid, u32 sid) {
  return FanOut(tid, sid, [&](NxReplicatorInterface* a) { return a->AbortedTransaction(tid, sid); });
}

int NxReplAgentMultiplexer::StoreBuffer(u32 tid, u32 sid, const NxRef& ref, MemFile& record,
                                        u32 length) {
  return FanOut(tid, sid,
                [&](NxReplicatorInterface* a) { return a->StoreBuffer(tid, sid, ref, record, length); });
}

int NxReplAgentMultiplexer::DeleteBuffer(u32 tid, u32 sid, const NxRef& ref, NxDepthMode depth) {
  return FanOut(tid, sid, [&](NxReplicatorInterface* a) { return a->DeleteBuffer(tid, sid, ref, depth); });
}

int NxReplAgentMultiplexer::IndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                                        NxIndexDataStream* keys, NxIndexDataStream* reference) {
  return FanOut(tid, sid, [&](NxReplicatorInterface* a) {
    return a->IndexMember(tid, sid, ref, member, keys, reference);
  });
}

int NxReplAgentMultiplexer::UnIndexMember(u32 tid, u32 sid, const NxRef& ref,
                                          const NxString& member, NxIndexDataStream* reference) {
  return FanOut(tid, sid, [&](NxReplicatorInterface* a) {
    return a->UnIndexMember(tid, sid, ref, member, reference);
  });
}

int NxReplAgentMultiplexer::RepairUpdate(u32 tid, u32 sid, const NxRef& ref, MemFile& record,
                                         u32 length) {
  return FanOut(tid, sid,
                [&](NxReplicatorInterface* a) { return a->RepairUpdate(tid, sid, ref, record, length); });
}

int NxReplAgentMultiplexer::RepairDelete(u32 tid, u32 sid, const NxRef& ref) {
  return FanOut(tid, sid, [&](NxReplicatorInterface* a) { return a->RepairDelete(tid, sid, ref); });
}

// Failures bypass handleErr here, so they neither halt nor disable a row. The result comes from
// the last agent asked.
int NxReplAgentMultiplexer::UpdateDBIdxDescList(u32 tid, u32 sid, NxDBIdxDescList& list,
                                                u32 flags) {
  int result = 0;
  for (size_t i = rows_.size(); i-- > 0;) {
    NxRpMpxTable* row = rows_[i];
    if (!row->IsActive() || row->agent == nullptr) continue;
    const int rc = row->agent->UpdateDBIdxDescList(tid, sid, list, flags);
    result = rc < 0 ? 0 : rc;  // an agent's failure here does not stop the update
  }
  return result;
}

int NxReplAgentMultiplexer::SetFirstUserSurr(u32 tid, u32 sid, const NxObjId& id) {
  return FanOut(tid, sid, [&](NxReplicatorInterface* a) { return a->SetFirstUserSurr(tid, sid, id); });
}

int NxReplAgentMultiplexer::StoreInternalRecord(u32 tid, u32 sid, u16 kind, MemFile& record,
                                                u32 length) {
  return FanOut(tid, sid, [&](NxReplicatorInterface* a) {
    return a->StoreInternalRecord(tid, sid, kind, record, length);
  });
}

int NxReplAgentMultiplexer::SetModifyStamp(u32 tid, u32 sid, const NxDateTime& stamp) {
  return FanOut(tid, sid, [&](NxReplicatorInterface* a) { return a->SetModifyStamp(tid, sid, stamp); });
}

// Serves the first active backup agent found and returns; _CheckAgents admits only one to the
// directory. Without such an agent the answer is 0 and the arguments are untouched.
int NxReplAgentMultiplexer::SwitchBackup(NxString& first, NxString& second, u32& fileNumber) {
  for (size_t i = rows_.size(); i-- > 0;) {
    NxRpMpxTable* row = rows_[i];
    if (!row->IsActive() || row->agent == nullptr || row->agent->cast2NxBackupInterface() == nullptr) {
      continue;
    }
    const int index = static_cast<int>(i);
    int rc = row->agent->SwitchBackup(first, second, fileNumber);
    if (rc < 0) return handleErr(0, 0, rc, index, 0);
    if (row->desc != nullptr) {
      // The row's descriptor and the directory's entry are separate copies, so the new file number
      // is set here and then stored through ModAgent.
      row->desc->fileNumber = fileNumber;
      const int stored = directory_ != nullptr ? directory_->ModAgent(*row->desc, 1) : 0;
      if (stored < 0) return handleErr(0, 0, stored, index, 0);
    }
    return rc;
  }
  return 0;
}

// Takes ownership of both pointers and returns the row number. The agent is not started here. A
// deleted row is reused before the table grows.
int NxReplAgentMultiplexer::AddAgent(NxReplicatorDesc* desc, NxReplicatorInterface* agent) {
  for (size_t i = rows_.size(); i-- > 0;) {
    if (rows_[i]->IsDeleted()) {
      rows_[i]->desc = desc;
      rows_[i]->agent = agent;
      // Replaces the whole flag word, so marks left by the former agent do not pass to the new
      // one.
      rows_[i]->flags = NxRPMPX_ACTIVE;
      return static_cast<int>(i);
    }
  }
  auto* row = new NxRpMpxTable();
  row->desc = desc;
  row->agent = agent;
  rows_.push_back(row);
  return static_cast<int>(rows_.size() - 1);
}

// The row stays in the table because erasing it would shift the numbers of the rows after it.
// Being marked deleted, it is skipped by the searches and open to AddAgent. A result of 1 means
// there was no agent.
int NxReplAgentMultiplexer::DeleteAgent(int row, u16 permanently) {
  NxRpMpxTable* entry = GetRow(row);
  if (entry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int rc = entry->Deinit(permanently);
  entry->SetDeleted();
  return rc;
}

// Unlike DeleteAgent, this leaves the row unavailable for reuse by AddAgent.
int NxReplAgentMultiplexer::DisableAgentTemporary(int row, u16 permanently) {
  NxRpMpxTable* entry = GetRow(row);
  if (entry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int rc = entry->Deinit(permanently);
  entry->Disable();
  return rc;
}

// Does nothing, with result 0, for a row that is absent, inactive or without a descriptor.
int NxReplAgentMultiplexer::DisableAgentPermanent(int row) {
  NxRpMpxTable* entry = GetRow(row);
  if (entry == nullptr || entry->desc == nullptr || !entry->IsActive()) return 0;
  // The bit has to be set and stored before the next step, which deletes the descriptor. Init
  // finds it in the directory later and does not start the agent.
  entry->desc->qos |= NxQOS_PERMANENTLY_DISABLED;
  const int stored = directory_ != nullptr ? directory_->ModAgent(*entry->desc, 1) : 0;
  const int rc = DisableAgentTemporary(row, 1);
  // Any nonzero answer from the directory goes first, a warning included.
  return stored != 0 ? stored : rc;
}

int NxReplAgentMultiplexer::ModAgent(int row, NxReplicatorDesc* desc) {
  NxRpMpxTable* entry = GetRow(row);
  if (entry == nullptr) return ERR_NX_ILLEGAL_USAGE;
  return entry->Reinit(desc);
}

// A row that was disabled while running has lost its descriptor and is therefore not found. On a
// miss row becomes -1, which GetRow refuses.
int NxReplAgentMultiplexer::FindAgent(u32 agentId, int& row) const {
  for (size_t i = rows_.size(); i-- > 0;) {
    const NxRpMpxTable* entry = rows_[i];
    if (!entry->IsDeleted() && entry->desc != nullptr && entry->desc->agentId == agentId) {
      row = static_cast<int>(i);
      return 0;
    }
  }
  row = -1;
  return ERR_NX_ILLEGAL_PARAMETER;
}

// If several rows share the pair, the one with the highest number is returned.
int NxReplAgentMultiplexer::FindAgentByDBAndServerName(const NxString& location,
                                                       const NxString& server, int& row) const {
  for (size_t i = rows_.size(); i-- > 0;) {
    const NxRpMpxTable* entry = rows_[i];
    if (!entry->IsDeleted() && entry->desc != nullptr && entry->desc->location == location &&
        entry->desc->serverName == server) {
      row = static_cast<int>(i);
      return 0;
    }
  }
  row = -1;
  return ERR_NX_ILLEGAL_PARAMETER;
}

NxRpMpxTable* NxReplAgentMultiplexer::GetRow(int row) {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return nullptr;
  return rows_[static_cast<size_t>(row)];
}

// The row keeps ownership; the pointer must not be deleted or kept beyond the row's Deinit.
NxReplicatorDesc* NxReplAgentMultiplexer::GetRpDesc(int row) {
  NxRpMpxTable* entry = GetRow(row);
  return entry != nullptr ? entry->desc : nullptr;
}

NxReplicatorInterface* NxReplAgentMultiplexer::GetAgent(int row) {
  NxRpMpxTable* entry = GetRow(row);
  return entry != nullptr ? entry->agent : nullptr;
}

bool NxReplAgentMultiplexer::IsAgentActive(int row) {
  NxRpMpxTable* entry = GetRow(row);
  return entry != nullptr && entry->IsActive();
}

void NxReplAgentMultiplexer::HaltAgent(int row) {
  if (NxRpMpxTable* entry = GetRow(row)) entry->Halt();
}

bool NxReplAgentMultiplexer::AgentWasHalted(int row) {
  NxRpMpxTable* entry = GetRow(row);
  return entry != nullptr && entry->WasHalted();
}

// Tells whether a tolerated error of this row has been reported; handleErr then stays silent about
// further ones.
bool NxReplAgentMultiplexer::IsAgentNotified(int row) {
  NxRpMpxTable* entry = GetRow(row);
  return entry != nullptr && entry->IsNotified();
}

void NxReplAgentMultiplexer::SetAgentIsNotified(int row) {
  if (NxRpMpxTable* entry = GetRow(row)) entry->SetIsNotified();
}

bool NxReplAgentMultiplexer::IsActive() const {
  for (const NxRpMpxTable* row : rows_) {
    if (row->IsActive()) return true;
  }
  return false;
}

// Turns an agent's error into the answer for the caller: 0 to go on, or the error to stop. The
// policy is asked first, then listeners are told, then the row is changed. For an agent with only
// NxQOS_DISABLE_TEMPORARY set, a failed StoreBuffer is refused by handleErrQos, accepted by
// handleDisableQos, reported, and the agent is removed with result 0.
int NxReplAgentMultiplexer::handleErr(u32 tid, u32 sid, int error, int row, u32 mask) {
  NxRpMpxTable* entry = GetRow(row);
  if (entry == nullptr || entry->desc == nullptr) return error;
  if (error == 0) return 0;
  NxReplicatorDesc& desc = *entry->desc;
  u32 outFlags = 0;
  u16 disableTemporary = 0;
  u16 disablePermanent = 0;
  int result = handleErrQos(error, desc.qos, mask, outFlags);
  if (result != 0) {
    result = handleDisableQos(result, desc.qos, mask, outFlags, disableTemporary, disablePermanent);
  }
  NxLocalAdmin* owner = switch_ != nullptr ? switch_->GetAdmin() : nullptr;
  if (owner != nullptr && owner->InterestedListener(1, NX_EVENT_TYPE_REPLICATION) &&
      (result != 0 || !entry->IsNotified())) {
    // Built before the row is changed, because disabling deletes the descriptor that desc refers
    // to. Nothing after the disabling calls may use desc.
    const NxReplicationEvent event(NxString("NxReplAgentMultiplexer::handleErr"), desc.agentName,
                                   desc.agentId, tid, sid, error, outFlags, desc.serverName,
                                   desc.location, desc.qos, desc.state,
                                   scenario2string(desc.GetReplicationScenario()), desc.fileNumber,
                                   0, 0, Now());
    (void)owner->Dispatch(&event);  // the report does not change the answer
    if (result == 0) entry->SetIsNotified();  // a tolerated error is reported once
  }
  if (disablePermanent) {
    (void)DisableAgentPermanent(row);  // the agent is gone either way
  } else if (disableTemporary) {
    (void)DisableAgentTemporary(row, 0);  // 1 only tells there was no agent
  } else if (result < 0) {
    // The mark outlives this event, so that StartCommittingTransaction can refuse the commit
    // later.
    entry->Halt();
  } else if ((outFlags & NxQOS_BUFFERED) != 0) {
    entry->SetImplicitBufferingRequested();
    // Spares HandleImplicitBufferingRequest a walk over the rows when none has asked for
    // buffering.
    flags_ |= NxRPMPX_BUFFERING_REQUESTED;
    if (entry->agent != nullptr) {
      // The request bit goes into a copy, so it does not remain in the row's own descriptor.
      NxReplicatorDesc request(desc);
      request.qos |= NxQOS_BUFFERING_REQUEST;
      (void)entry->agent->Reinit(&request);  // buffering is switched on when the transaction ends
    }
  }
  return result;
}

// Completes what handleErr has requested. For each marked row the switch is asked to modify the
// agent with NxQOS_BUFFERING_ON set. Once a descriptor carries that bit, handleErrQos no longer
// answers an error with buffering. Failures of single rows are not passed on; the result is 0.
int NxReplAgentMultiplexer::HandleImplicitBufferingRequest() {
  if ((flags_ & NxRPMPX_BUFFERING_REQUESTED) == 0) return 0;
  // Cleared before the loop, so a request raised while the agents are being modified is kept for
  // the next call.
  flags_ &= ~NxRPMPX_BUFFERING_REQUESTED;
  NxLocalAdmin* owner = switch_ != nullptr ? switch_->GetAdmin() : nullptr;
  for (size_t i = rows_.size(); i-- > 0;) {
    NxRpMpxTable* row = rows_[i];
    if ((row->flags & NxRPMPX_BUFFERING_REQUESTED) == 0) continue;
    // The notified mark goes too, so the next tolerated error is reported again.
    row->flags &= ~(NxRPMPX_BUFFERING_REQUESTED | NxRPMPX_NOTIFIED);
    if (row->desc == nullptr || switch_ == nullptr) continue;
    // The switch gets a copy, leaving the row's descriptor unchanged until the modification is
    // applied.
    NxReplicatorDesc copy(*row->desc);
    copy.qos |= NxQOS_BUFFERING_ON;
    const int rc = switch_->ModReplicationAgent(copy, 4);
    if (rc == WRN_NX_DEFAULT_STANDBY_CHANGED && owner != nullptr) {
      const bool standby = (copy.qos & NxQOS_DEFAULT_STANDBY) != 0;
      (void)owner->SetReconnectServer(standby ? copy.serverName : NxString(""), 1);  // keeps the name
    }
  }
  return 0;
}

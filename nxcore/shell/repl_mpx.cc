// The agent interface's default bodies and the agent multiplexer: rows,
// the fan-out of events from the last row to the first.
#include "nxcore/inc/nxreplmpx.h"

#include "inc/nxerror.h"
#include "nxcore/inc/nxrepldir.h"

NxReplicatorInterface::~NxReplicatorInterface() = default;

void NxReplicatorInterface::CallDestructor(void* storage) {
  if (storage != nullptr) {
    this->~NxReplicatorInterface();
  } else {
    delete this;
  }
}

NxBackupInterface* NxReplicatorInterface::cast2NxBackupInterface() { return nullptr; }

int NxReplicatorInterface::SetCommitedIds(u32, u32) { return 0; }

int NxReplicatorInterface::GetLastTidSid(u32&, u32&) { return 0; }

int NxReplicatorInterface::GetModifyStamp(u32&, u32&, NxDateTime&) { return ERR_NX_NOT_IMPL; }

int NxReplicatorInterface::SwitchBackup(NxString&, NxString&, u32&) { return ERR_NX_NOT_IMPL; }

int NxReplicatorInterface::GetUserState(NxReplicatorDesc&, NxParameterSet*) { return 0; }

int NxReplicatorInterface::DisablePermanent() { return 0; }

int NxReplicatorInterface::DisablePermanent(const NxReplicatorDesc*) { return 0; }

NxRpMpxTable::~NxRpMpxTable() { (void)Deinit(0); }  // 1 only tells there was no agent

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

NxReplAgentMultiplexer::NxReplAgentMultiplexer(NxReplicatorSwitch* sw,
                                               NxReplicatorDirectory* directory)
    : switch_(sw), directory_(directory) {}

NxReplAgentMultiplexer::~NxReplAgentMultiplexer() { (void)Deinit(); }  // always 0

int NxReplAgentMultiplexer::Init(NxReplicatorSwitch*, NxReplicatorDesc*, u32, u32,
                                 const NxDateTime&, const NxDateTime&, u32, u32) {
  if (!rows_.empty() || directory_ == nullptr) return 0;
  // Agents are made from their modules once those load; until then only
  // an entry that is permanently disabled can stay (inactive, and so not
  // counted as an agent).
  for (u32 i = directory_->Count(); i-- > 0;) {
    NxReplicatorDesc desc;
    const int rc = directory_->GetAgent(i, desc);
    if (rc < 0) return rc;
    if ((desc.qos & NxQOS_PERMANENTLY_DISABLED) == 0) return ERR_NX_NOT_IMPL;
  }
  return 0;
}

int NxReplAgentMultiplexer::Deinit() {
  for (size_t i = rows_.size(); i-- > 0;) {
    (void)rows_[i]->Deinit(0);  // 1 only tells there was no agent
    delete rows_[i];
  }
  rows_.clear();
  return 0;
}

int NxReplAgentMultiplexer::Reinit(NxReplicatorDesc*) { return ERR_NX_ILLEGAL_USAGE; }

template <class Op>
int NxReplAgentMultiplexer::FanOut(Op op) {
  int result = 0;
  for (size_t i = rows_.size(); i-- > 0;) {
    NxRpMpxTable* row = rows_[i];
    if (!row->IsActive() || row->agent == nullptr) continue;
    result = op(row->agent);
    if (result < 0) return result;
  }
  return result;
}

int NxReplAgentMultiplexer::StartedTransaction(u32 tid, u32 sid) {
  return FanOut([&](NxReplicatorInterface* a) { return a->StartedTransaction(tid, sid); });
}

int NxReplAgentMultiplexer::StartCommittingTransaction(u32 tid, u32 sid) {
  int result = 0;
  for (size_t i = rows_.size(); i-- > 0;) {
    NxRpMpxTable* row = rows_[i];
    if (row->IsActive() && row->agent != nullptr) {
      result = row->agent->StartCommittingTransaction(tid, sid);
      if (result < 0) return result;
    }
    if (row->WasHalted()) return ERR_NX_REPLICATION_HALTED;
  }
  return result;
}

int NxReplAgentMultiplexer::CommittedTransaction(u32 tid, u32 sid) {
  return FanOut([&](NxReplicatorInterface* a) { return a->CommittedTransaction(tid, sid); });
}

int NxReplAgentMultiplexer::AbortedTransaction(u32 tid, u32 sid) {
  return FanOut([&](NxReplicatorInterface* a) { return a->AbortedTransaction(tid, sid); });
}

int NxReplAgentMultiplexer::StoreBuffer(u32 tid, u32 sid, const NxRef& ref, MemFile& record,
                                        u32 length) {
  return FanOut([&](NxReplicatorInterface* a) { return a->StoreBuffer(tid, sid, ref, record, length); });
}

int NxReplAgentMultiplexer::DeleteBuffer(u32 tid, u32 sid, const NxRef& ref, NxDepthMode depth) {
  return FanOut([&](NxReplicatorInterface* a) { return a->DeleteBuffer(tid, sid, ref, depth); });
}

int NxReplAgentMultiplexer::IndexMember(u32 tid, u32 sid, const NxRef& ref, const NxString& member,
                                        NxIndexDataStream* keys, NxIndexDataStream* reference) {
  return FanOut(
      [&](NxReplicatorInterface* a) { return a->IndexMember(tid, sid, ref, member, keys, reference); });
}

int NxReplAgentMultiplexer::UnIndexMember(u32 tid, u32 sid, const NxRef& ref,
                                          const NxString& member, NxIndexDataStream* reference) {
  return FanOut(
      [&](NxReplicatorInterface* a) { return a->UnIndexMember(tid, sid, ref, member, reference); });
}

int NxReplAgentMultiplexer::RepairUpdate(u32 tid, u32 sid, const NxRef& ref, MemFile& record,
                                         u32 length) {
  return FanOut([&](NxReplicatorInterface* a) { return a->RepairUpdate(tid, sid, ref, record, length); });
}

int NxReplAgentMultiplexer::RepairDelete(u32 tid, u32 sid, const NxRef& ref) {
  return FanOut([&](NxReplicatorInterface* a) { return a->RepairDelete(tid, sid, ref); });
}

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
  return FanOut([&](NxReplicatorInterface* a) { return a->SetFirstUserSurr(tid, sid, id); });
}

int NxReplAgentMultiplexer::StoreInternalRecord(u32 tid, u32 sid, u16 kind, MemFile& record,
                                                u32 length) {
  return FanOut(
      [&](NxReplicatorInterface* a) { return a->StoreInternalRecord(tid, sid, kind, record, length); });
}

int NxReplAgentMultiplexer::SetModifyStamp(u32 tid, u32 sid, const NxDateTime& stamp) {
  return FanOut([&](NxReplicatorInterface* a) { return a->SetModifyStamp(tid, sid, stamp); });
}

int NxReplAgentMultiplexer::AddAgent(NxReplicatorDesc* desc, NxReplicatorInterface* agent) {
  for (size_t i = rows_.size(); i-- > 0;) {
    if (rows_[i]->IsDeleted()) {
      rows_[i]->desc = desc;
      rows_[i]->agent = agent;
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

int NxReplAgentMultiplexer::DeleteAgent(int row, u16 permanently) {
  NxRpMpxTable* entry = GetRow(row);
  if (entry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const int rc = entry->Deinit(permanently);
  entry->SetDeleted();
  return rc;
}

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

NxRpMpxTable* NxReplAgentMultiplexer::GetRow(int row) {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return nullptr;
  return rows_[static_cast<size_t>(row)];
}

bool NxReplAgentMultiplexer::IsActive() const {
  for (const NxRpMpxTable* row : rows_) {
    if (row->IsActive()) return true;
  }
  return false;
}

int NxReplAgentMultiplexer::HandleImplicitBufferingRequest() {
  flags_ &= ~NxRPMPX_BUFFERING_REQUESTED;
  return 0;
}

// The replicator switch's restore: the backup agent reads its files back
// and feeds them through an inlet into the database, with replication off
// and the modification stamp frozen; the backup's directory entry then
// goes on from the file the restore reached.
#include <cstdio>
#include <memory>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxthreadmgr.h"
#include "nxcore/inc/nxinlet.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxreplagent.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"

namespace {

const char kBackupAgentName[] = "backupAgent";
constexpr u32 kUnsetFileNumber = 0xFFFFFFFFu;

// Releases an agent through its module.
struct AgentRelease {
  void operator()(NxReplicatorInterface* agent) const { agent->CallDestructor(nullptr); }
};
using AgentPtr = std::unique_ptr<NxReplicatorInterface, AgentRelease>;

// The agent made from desc's module answers as a backup agent.
bool MakesBackupAgent(const NxReplicatorDesc& desc) {
  int rc = 0;
  AgentPtr agent(NxReplicatorAgentFactory::CreateAgent(desc.agentName, rc));
  return agent != nullptr && agent->cast2NxBackupInterface() != nullptr;
}

// The directory entry of the backup agent: the first named "backupAgent",
// else the first whose module makes a backup agent. False when none.
bool FindBackupEntry(const NxReplicatorDirectory& directory, NxReplicatorDesc& entry) {
  const NxString name(kBackupAgentName);
  for (u32 i = 0; i < directory.Count(); ++i) {
    if (directory.GetAgent(i, entry) >= 0 && entry.agentName == name) return true;
  }
  for (u32 i = 0; i < directory.Count(); ++i) {
    if (directory.GetAgent(i, entry) >= 0 && MakesBackupAgent(entry)) return true;
  }
  return false;
}

NxString Counted(const char* format, u32 count) {
  char text[64];
  std::snprintf(text, sizeof text, format, count);
  return NxString(text);
}

}  // namespace

int NxReplicatorSwitch::RestoreBackup(NxRestoreDesc& restoreDesc) {
  const bool exclusive = base_ != nullptr && (base_->GetOpenMode() & NxOPEN_EXCLUSIVE) != 0;
  NxThreadMgr* threads = !exclusive && base_ != nullptr ? base_->GetThreadMgr() : nullptr;
  if (directory_ == nullptr || rootBlock_ == nullptr) return ERR_NX_DATABASE_VERSION;
  NxExcept* receiver = base_ != nullptr ? base_->GetExcept() : nullptr;
  if (receiver != nullptr) receiver->ResetPending(0);
  replicationEnabled_ = 0;

  NxReplicatorDesc entry;
  const bool hasEntry = FindBackupEntry(*directory_, entry);
  // The backup would read the files it is being written to.
  if (hasEntry && entry.location == restoreDesc.location) return ERR_NX_ILLEGAL_PARAMETER;
  if (restoreDesc.fileNumber == kUnsetFileNumber) restoreDesc.fileNumber = hasEntry ? entry.fileNumber : 0;

  const u32 tid = runtime_ != nullptr ? runtime_->tid : 0;
  const u32 sid = runtime_ != nullptr ? runtime_->sid : 0;
  const NxDateTime creation = rootBlock_->creationTime;
  const NxDateTime modification = rootBlock_->modificationTime;
  std::unique_ptr<NxRestoreInlet> inlet;
  if (exclusive) {
    inlet = std::make_unique<NxRestoreInlet>(this, restoreDesc.qos);
  } else {
    inlet = std::make_unique<NxReplicatorInlet>(this, restoreDesc.qos, 1);
  }
  NxReplicatorDesc inletDesc(restoreDesc);
  int result = inlet->Init(this, &inletDesc, tid, sid, creation, modification, 0, 0);

  int made = 0;
  AgentPtr agent(NxReplicatorAgentFactory::CreateAgent(NxString(kBackupAgentName), made));
  NxBackupInterface* backup = nullptr;
  if (result >= 0 && agent == nullptr) result = made < 0 ? made : ERR_NX_ILLEGAL_USAGE;
  if (result >= 0) {
    const int started = agent->Init(this, &inletDesc, tid, sid, creation, modification, 0, 0);
    if (started < 0) result = started;
  }
  if (result >= 0) {
    backup = agent->cast2NxBackupInterface();
    if (backup == nullptr) result = ERR_NX_ILLEGAL_USAGE;
  }
  u32 scanned = 0;
  u32 restored = 0;
  if (backup != nullptr) {
    _PreventTidSidModChange();
    const u32 fileNumberBefore = restoreDesc.fileNumber;
    // The inlet's transactions need the writer lock this caller holds.
    if (threads != nullptr) (void)threads->EndWriter("RestoreBackup", 0, nullptr);
    result = backup->RestoreBackup(restoreDesc, inlet.get());
    if (threads != nullptr) (void)threads->BeginWriter("RestoreBackup", 0, nullptr, nullptr);
    scanned = restoreDesc.fileNumber - fileNumberBefore;
    restored = (runtime_ != nullptr ? runtime_->tid : 0) - tid;
    if (result == 0 && (inlet->GetFlags() & NxINLET_SYNCHRONISED) == 0) {
      result = WRN_NX_REPLICATION_ALR_RESTORED;
    }
    const int ended = agent->Deinit();
    if (ended < 0 || result == 0) result = ended;
    if (result >= 0 && result != WRN_NX_REPLICATION_ALR_RESTORED && hasEntry &&
        entry.fileNumber != restoreDesc.fileNumber) {
      entry.fileNumber = restoreDesc.fileNumber;
      if (directory_->ModAgent(entry, 1) >= 0 &&
          (rootBlock_->dbProperties & NxADM_REPLICATION_ENABLED) != 0) {
        // The agent learns where its backup goes on.
        (void)agent->Init(this, &entry, tid, sid, creation, modification, NxRI_INIT_ENABLED, 0);
        (void)agent->Deinit();  // only the position mattered
      }
    }
  }
  agent.reset();
  const int deinit = inlet->Deinit();
  if (deinit < 0 || result == 0) result = deinit;
  _ForceNewModChange();
  inlet.reset();
  if (backup != nullptr && result >= 0) {
    if (receiver != nullptr) (void)receiver->ActionPending(100);  // progress only
    if (owner_ != nullptr) {
      if (result == WRN_NX_REPLICATION_ALR_RESTORED) {
        (void)owner_->Trace(NxString("Warning: no matching time stamp found"), result);
      }
      (void)owner_->Trace(Counted("Number of scanned Logfiles      : %u", scanned), result);
      (void)owner_->Trace(Counted("Number of restored Transactions : %u", restored), result);
    }
  }
  return result;
}

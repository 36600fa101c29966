// The replicator switch's agents: their start when the database opens or
// replication is enabled, adding, changing, listing and removing them, the
// force-disable of all agents, the backup's switch to new files, and their
// release.
#include <dirent.h>
#include <fnmatch.h>

#include <string>

#include "inc/internal/nxfilelog.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxroot.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxreplagent.h"
#include "nxcore/inc/nxreplmpx.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"

namespace {

// The oldest kernel that reads a database with replication enabled.
constexpr u32 kReplicationNeededBuild = 0x8002003E;

// A flag of the base's open parameters: set when one of them holds it
// non-zero.
bool OpenFlag(const NxBase* base, const char* name) {
  NxBaseImpl* impl = base != nullptr ? base->GetBaseImpl() : nullptr;
  if (impl == nullptr) return false;
  const NxParameterSet* sets[] = {impl->openParams, impl->baseParams};
  for (const NxParameterSet* params : sets) {
    u16 value = 0;
    if (params != nullptr && params->Find(name, value) >= 0) return value != 0;
  }
  return false;
}

}  // namespace

int NxReplicatorSwitch::InitAgents(u16 initial) {
  if (initial == 0 && replicationEnabled_ == 0) return 0;
  if (base_ == nullptr || rootBlock_ == nullptr) return ERR_NX_NOT_OPENED;
  const u16 mode = base_->GetRunningMode();
  const bool enabledAgent = directory_ != nullptr && directory_->HasEnabledAgent();
  if ((mode & NxRM_VERSIONING) != 0 || ((mode & NxRM_ADM) != 0 && (mode & NxRM_RESTORE) == 0)) {
    // Administration and versioning runs do not replicate; they must not
    // hide the agents' changes either, unless told to ignore the root block.
    replicationEnabled_ = 0;
    if (enabledAgent && !((mode & NxRM_REORG) != 0 && OpenFlag(base_, "ignoreCorruptedRootBlock"))) {
      return ERR_NX_REPLICATION_ENABLED;
    }
    return 0;
  }
  if ((base_->GetOpenMode() & NxOPEN_READ) != 0 || (mode & NxRM_RESTORE) != 0 ||
      mode == NxRM_FORCE_NO_RECOVERY) {
    replicationEnabled_ = 0;
    return 0;
  }
  if (enabledAgent && OpenFlag(base_, "isReplicaDb")) {
    // A replica may not replicate or back up itself.
    replicationEnabled_ = 0;
    return ERR_NX_REPLICATION_CASCADED;
  }
  if (runtime_ == nullptr) runtime_.reset(new NxRBRuntime(this));
  if (multiplexer_ == nullptr) multiplexer_.reset(new NxReplAgentMultiplexer(this, directory_.get()));
  const int rc = multiplexer_->Init(this, nullptr, runtime_->tid, runtime_->sid,
                                    rootBlock_->creationTime, rootBlock_->modificationTime,
                                    initial != 0 ? 1u : 0u, 0);
  if (rc < 0) replicationEnabled_ = 0;
  return rc;
}

int NxReplicatorSwitch::EnableReplication() {
  if (directory_ == nullptr || rootBlock_ == nullptr) return ERR_NX_DATABASE_VERSION;
  if (directory_->Count() == 0 && rootBlock_->neededBuild < kReplicationNeededBuild) {
    return ERR_NX_ILLEGAL_USAGE;
  }
  if (replicationEnabled_ != 0) return ERR_NX_REPLICATION_ENABLED;
  int rc = InitAgents(1);
  if (rc < 0) return rc;
  bool began = false;
  rc = BeginInternal(began);
  if (rc < 0) return rc;
  rootBlock_->dbProperties |= NxADM_REPLICATION_ENABLED;
  rootBlock_->MarkDirty();
  rc = EndInternal(began, 0);
  if (rc >= 0) replicationEnabled_ = 1;
  return rc;
}

int NxReplicatorSwitch::DeinitAgents() {
  if (multiplexer_ == nullptr) return 0;
  const int rc = multiplexer_->Deinit();
  multiplexer_.reset();
  return rc;
}

namespace {

// Agent-operation modes.
constexpr u32 kModeWhileOff = 1;       // up to here: only while replication is off
constexpr u32 kModeInactive = 3;       // up to here: also for an agent that is not active
constexpr u32 kModeStart = 4;          // from here: also for an active agent
constexpr u32 kInactiveMask = 0xF0000000u;  // qos bits that already tell an agent's state

u32 InitFlagsOfMode(u32 mode) {
  if (mode == 5) return NxRI_INIT_ADD_MODE5;
  if (mode == 6) return NxRI_INIT_ADD_MODE6;
  return 0;
}

}  // namespace

int NxReplicatorSwitch::ForceDisableAllAgents() {
  if (rootBlock_ == nullptr) return ERR_NX_REPLICATION_NOT_ENABLED;
  const u16 runningMode = base_ != nullptr ? base_->GetRunningMode() : 0;
  if ((replicationEnabled_ == 0 && (runningMode & NxRM_RESTORE) == 0) ||
      (rootBlock_->dbProperties & NxADM_REPLICATION_ENABLED) == 0) {
    return ERR_NX_REPLICATION_NOT_ENABLED;
  }
  if (directory_ != nullptr && directory_->Count() != 0 &&
      (base_ == nullptr || (base_->GetOpenMode() & NxOPEN_EXCLUSIVE) == 0)) {
    return ERR_NX_ILLEGAL_USAGE;
  }
  replicationEnabled_ = 0;
  (void)DeinitAgents();  // always 0
  const int rc = directory_ != nullptr ? directory_->ForceDisableAllAgents() : 0;
  if (rc >= 0) return rc;
  // The agents could not be marked: replication is switched off instead, so
  // that the next open does not start them.
  bool began = false;
  if (BeginInternal(began) >= 0) {
    rootBlock_->dbProperties &= ~NxADM_REPLICATION_ENABLED;
    rootBlock_->MarkDirty();
    (void)EndInternal(began, 0);  // the directory's error is the answer
  }
  return rc;
}

int NxReplicatorSwitch::AddReplicationAgent(NxReplicatorDesc& desc, u32 mode) {
  if (directory_ == nullptr || rootBlock_ == nullptr) return ERR_NX_DATABASE_VERSION;
  if (mode <= kModeInactive && replicationEnabled_ != 0) return ERR_NX_REPLICATION_ENABLED;
  // The agent is made first: an agent whose module does not load changes
  // nothing, not even replication's property.
  int rc = 0;
  NxReplicatorInterface* agent = NxReplicatorAgentFactory::CreateAgent(desc.agentName, rc);
  if (agent == nullptr) return rc;
  bool propertySetHere = false;
  if (mode >= kModeStart && replicationEnabled_ == 0) {
    // An error of the other agents' start does not stop the add.
    const int started = InitAgents(1);
    if (multiplexer_ == nullptr) {
      agent->CallDestructor(nullptr);
      return ERR_NX_ILLEGAL_USAGE;
    }
    if (started >= 0 && (rootBlock_->dbProperties & NxADM_REPLICATION_ENABLED) == 0) {
      rootBlock_->dbProperties |= NxADM_REPLICATION_ENABLED;
      rootBlock_->MarkDirty();
      propertySetHere = true;
    }
  }
  // A failed add leaves replication as it found it.
  auto undoEnable = [&](bool enabledHere) {
    if (enabledHere) replicationEnabled_ = 0;
    if (propertySetHere) {
      rootBlock_->dbProperties &= ~NxADM_REPLICATION_ENABLED;
      rootBlock_->MarkDirty();
    }
  };
  desc.agentId = directory_->NextAgentId();
  (void)RemovePossiblyAbortedAddAgent(desc.agentId - 1);  // always 0
  int warning = 0;
  bool enabledHere = false;
  NxReplicatorDesc* rowDesc = nullptr;
  if (mode >= kModeStart) {
    if (replicationEnabled_ == 0) {
      replicationEnabled_ = 1;
      enabledHere = true;
    }
    if (runtime_ == nullptr) runtime_.reset(new NxRBRuntime(this));
    rowDesc = new NxReplicatorDesc(desc);
    (void)multiplexer_->AddAgent(rowDesc, agent);  // the row's index is found by id when needed
    rc = agent->Init(this, rowDesc, runtime_->tid, runtime_->sid, rootBlock_->creationTime,
                     rootBlock_->modificationTime, InitFlagsOfMode(mode), 0);
    if (rc > 0) warning = rc;
    if (rc < 0) {
      int row = -1;
      if (multiplexer_->FindAgent(desc.agentId, row) >= 0) (void)multiplexer_->DeleteAgent(row, 0);
      undoEnable(enabledHere);
      return rc;
    }
  }
  desc.fileNumber = 0;
  rc = directory_->AddAgent(desc);
  if (rc < 0) {
    if (mode >= kModeStart) {
      int row = -1;
      if (multiplexer_->FindAgent(desc.agentId, row) >= 0) (void)multiplexer_->DeleteAgent(row, 1);
      undoEnable(enabledHere);
    } else {
      agent->CallDestructor(nullptr);
    }
    return rc;
  }
  if (warning == 0) warning = rc;
  if (mode >= kModeStart) {
    replicationEnabled_ = 1;
    *rowDesc = desc;  // the row knows the entry as stored
  } else {
    agent->CallDestructor(nullptr);  // it only showed that its module loads
  }
  _ForceNewModChange();  // the next change stamps the database again
  return warning;
}

int NxReplicatorSwitch::ModReplicationAgent(NxReplicatorDesc& desc, u32 mode) {
  if (directory_ == nullptr) return ERR_NX_DATABASE_VERSION;
  if (replicationEnabled_ != 0) {
    if (mode <= kModeWhileOff) return ERR_NX_REPLICATION_ENABLED;
    u32 index = 0;
    int rc = directory_->FindAgent(desc.agentId, index);
    if (rc < 0) return rc;
    int row = -1;
    const bool active = multiplexer_ != nullptr && multiplexer_->FindAgent(desc.agentId, row) >= 0 &&
                        multiplexer_->IsAgentActive(row);
    if (active) {
      if (mode <= kModeInactive) return ERR_NX_REPLICATION_ENABLED;
      rc = multiplexer_->ModAgent(row, &desc);
      if (rc < 0) return rc;
      const int stored = directory_->ModAgent(desc, 1);
      if (stored < 0 || rc == 0) return stored;
      return rc;
    }
  } else {
    int rc = 0;
    NxReplicatorInterface* agent = NxReplicatorAgentFactory::CreateAgent(desc.agentName, rc);
    if (agent == nullptr) return rc;
    agent->CallDestructor(nullptr);  // it only showed that its module loads
  }
  return directory_->ModAgent(desc, 1);
}

int NxReplicatorSwitch::DelReplicationAgent(u32 agentId, u32 mode) {
  if (directory_ == nullptr) return ERR_NX_DATABASE_VERSION;
  int rc = 0;
  if (replicationEnabled_ != 0) {
    if (mode <= kModeWhileOff) return ERR_NX_REPLICATION_ENABLED;
    u32 index = 0;
    rc = directory_->FindAgent(agentId, index);
    if (rc < 0) return rc;
    int row = -1;
    const bool found = multiplexer_ != nullptr && multiplexer_->FindAgent(agentId, row) >= 0;
    const bool active = found && multiplexer_->IsAgentActive(row);
    if (active && mode <= kModeInactive) return ERR_NX_REPLICATION_ENABLED;
    u16 permanently = 1;
    if (active) {
      // The agent cleans up as it goes; a row without agent object leaves
      // the clean-up to the directory.
      const int released = multiplexer_->DisableAgentTemporary(row, 1);
      permanently = released == 1 ? 1 : 0;
    }
    if (found) (void)multiplexer_->DeleteAgent(row, permanently);  // 1 only tells there was no agent
    rc = directory_->DelAgent(agentId, permanently);
  } else {
    rc = directory_->DelAgent(agentId, 1);
  }
  // Without agents every replicable transaction still numbers and stamps.
  if (rc >= 0 && directory_->Count() == 0) (void)SetTrackModify();  // always 0
  return rc;
}

int NxReplicatorSwitch::GetReplicationAgent(u32& index, NxReplicatorDesc& desc) {
  if (directory_ == nullptr) return ERR_NX_DATABASE_VERSION;
  const bool status = desc.GetType() == 6;
  int row = -1;
  bool fromRow = false;
  if (index == 0xFFFFFFFFu) {
    u32 found = 0;
    if (directory_->FindAgent(desc.agentId, found) >= 0) {
      index = found;
    } else if (status) {
      if (multiplexer_ == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
      const int rc = multiplexer_->FindAgentByDBAndServerName(desc.location, desc.serverName, row);
      if (rc < 0) return rc;
      fromRow = true;
    } else {
      return ERR_NX_ILLEGAL_PARAMETER;
    }
  }
  if (!fromRow) {
    const int rc = directory_->GetAgent(index, desc);
    if (rc < 0) return rc;
    if (!status) {
      ++index;
      return 0;
    }
    if (multiplexer_ == nullptr || multiplexer_->FindAgent(desc.agentId, row) < 0) row = -1;
  }
  NxParameterSet* params = desc.parameters;
  desc.parameters = nullptr;
  int rc = 0;
  if (multiplexer_ != nullptr && multiplexer_->IsAgentActive(row) && multiplexer_->GetAgent(row)) {
    rc = multiplexer_->GetAgent(row)->GetUserState(desc, params);
  } else if ((desc.qos & kInactiveMask) == 0) {
    desc.qos |= NxQOS_REPORTED_INACTIVE;
  }
  delete params;
  ++index;
  return rc;
}

int NxReplicatorSwitch::DelAgentPermanent(NxReplicatorDesc& desc) {
  int rc = 0;
  NxReplicatorInterface* agent = NxReplicatorAgentFactory::CreateAgent(desc.agentName, rc);
  if (agent == nullptr) return rc;
  const NxDateTime none(0, 0, 0, 0, 0, 0);
  (void)agent->Init(this, &desc, 0, 0, rootBlock_ != nullptr ? rootBlock_->creationTime : none,
                    rootBlock_ != nullptr ? rootBlock_->modificationTime : none, NxRI_INIT_REMOVE,
                    0);  // it is started only to clean up
  rc = agent->DisablePermanent();
  agent->CallDestructor(nullptr);
  return rc;
}

int NxReplicatorSwitch::RemovePossiblyAbortedAddAgent(u32 agentId) {
  int row = -1;
  if (multiplexer_ != nullptr && multiplexer_->FindAgent(agentId, row) >= 0) return 0;
  if (base_ == nullptr || pNIXO == nullptr || pNIXO->fileLogMgr == nullptr) return 0;
  const std::string directory = base_->GetPhysicalName().StrGet();
  const std::string pattern = "replication_*_" + std::to_string(agentId);
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return 0;
  std::string found;
  while (dirent* entry = readdir(dir)) {
    if (fnmatch(pattern.c_str(), entry->d_name, 0) == 0) {
      found = directory + "/" + entry->d_name;
      break;
    }
  }
  closedir(dir);
  if (!found.empty()) {
    // A log nobody uses any more; one still in use stays.
    (void)pNIXO->fileLogMgr->DeleteFileLog(NxString(found.c_str()), NxString(directory.c_str()), 0);
  }
  return 0;
}

int NxReplicatorSwitch::SwitchBackup(NxString& first, NxString& second) {
  if (replicationEnabled_ == 0) return ERR_NX_REPLICATION_NOT_ENABLED;
  u32 fileNumber = 0;
  return multiplexer_ != nullptr ? multiplexer_->SwitchBackup(first, second, fileNumber) : 0;
}

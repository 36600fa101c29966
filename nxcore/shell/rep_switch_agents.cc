// The replicator switch's agents: their start when the database opens or
// replication is enabled, and their release.
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxrbruntime.h"
#include "nxcore/inc/nxrepldir.h"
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

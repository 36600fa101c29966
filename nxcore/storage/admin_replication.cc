// The local administration's replication and backup operations: the
// replicator switch does the work; the administration reports each action
// as an event of the database and keeps the reconnect server in step with
// the default standby agent.
#include <cstdio>
#include <string>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxreplinterface.h"
#include "nxcore/inc/nxrepswitch.h"

namespace {

// Actions of the reorganisation events.
constexpr unsigned short kActionEnableReplication = 22;
constexpr unsigned short kActionForceDisableFinished = 24;

// The qos bits that keep an agent from becoming the reconnect server: the
// errors it tolerates and buffering while the primary is offline.
constexpr u32 kNotReconnectable = NxQOS_TOLERATE_MASK | NxQOS_BUFFERING_ON;

NxDateTime Now() {
  NxDateTime now;
  now.Now();
  return now;
}

// A warning of a changed default standby is handled here: its low half is
// dropped.
int WithoutStandbyWarning(int rc) { return static_cast<int>(static_cast<u32>(rc) & 0xFFFF0000u); }

}  // namespace

u16 NxLocalAdmin::IsReplicationEnabled() {
  NxReplicatorDirectory* directory = switch_ != nullptr ? switch_->GetDirectory() : nullptr;
  return directory != nullptr && directory->HasEnabledAgent() ? 1 : 0;
}

int NxLocalAdmin::EnableReplication() {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  const int rc = switch_->EnableReplication();
  if (rc >= 0) {
    const NxReorgActionEvent event(kActionEnableReplication);
    (void)Dispatch(&event);  // the report does not change the answer
  } else if (rc != ERR_NX_REPLICATION_ENABLED) {
    const NxTextMessageEvent event(NxString("Enable replication failed because"), rc);
    (void)Dispatch(&event);  // the report does not change the answer
  }
  return rc;
}

int NxLocalAdmin::DisableReplication() {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  const bool restoring = base_ != nullptr && (base_->GetRunningMode() & NxRM_RESTORE) != 0;
  const int rc = restoring ? switch_->ForceDisableAllAgents() : ERR_NX_DISCONTINUED;
  if (rc >= 0) {
    const NxReorgActionEvent event(kActionForceDisableFinished);
    (void)Dispatch(&event);  // the report does not change the answer
    return rc;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%sisable replication failed because",
                restoring ? "Force d" : "D");
  const NxTextMessageEvent event{NxString(text), rc};
  (void)Dispatch(&event);  // the report does not change the answer
  return rc;
}

int NxLocalAdmin::CheckReconnectServer(NxReplicatorDesc& desc) {
  const NxString current = GetReconnectServer();
  if ((desc.qos & NxQOS_DEFAULT_STANDBY) == 0) {
    if (current == desc.serverName) (void)SetReconnectServer(NxString(""), 1);  // always 0
    return 0;
  }
  const NxString logical(base_ != nullptr ? base_->GetLogicalName() : NxString());
  if (!(current == desc.serverName) && (desc.qos & kNotReconnectable) == 0 &&
      desc.location == logical) {
    (void)SetReconnectServer(desc.serverName, 1);  // always 0
  }
  return 0;
}

namespace {

// The event of an agent change, and the reconnect server moved with the
// default standby. qos is the descriptor's before the change.
int ReportAgentChange(NxLocalAdmin& admin, NxReplicatorSwitch& sw, const char* caller,
                      NxReplicatorDesc& desc, u32 qos, int rc) {
  NxDateTime stamp;
  u32 tid = 0;
  u32 sid = 0;
  (void)sw.GetModificationStamps(stamp, tid, sid);  // numbers 0 without a runtime record
  const NxReplicationEvent event(NxString(caller), desc.agentName, desc.agentId, tid, sid, rc,
                                 qos & NxQOS_TOLERATE_MASK, desc.serverName, desc.location, qos,
                                 desc.state, scenario2string(desc.GetReplicationScenario()),
                                 desc.fileNumber, 0, 0, Now());
  (void)admin.Dispatch(&event);  // the report does not change the answer
  if (rc == WRN_NX_DEFAULT_STANDBY_CHANGED) {
    const bool standby = (desc.qos & NxQOS_DEFAULT_STANDBY) != 0;
    (void)admin.SetReconnectServer(standby ? desc.serverName : NxString(""), 1);  // always 0
    return WithoutStandbyWarning(rc);
  }
  if (rc == WRN_NX_ONLINE_VERSIONING_STARTED) (void)admin.CheckReconnectServer(desc);  // always 0
  return rc;
}

}  // namespace

int NxLocalAdmin::AddReplicationAgent(NxReplicatorDesc& desc, u32 mode) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  const int rc = switch_->AddReplicationAgent(desc, mode);
  return ReportAgentChange(*this, *switch_, "NxLocalAdmin::AddReplicationAgent", desc, desc.qos, rc);
}

int NxLocalAdmin::ModReplicationAgent(NxReplicatorDesc& desc, u32 mode) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  const u32 qosBefore = desc.qos;
  const int rc = switch_->ModReplicationAgent(desc, mode);
  return ReportAgentChange(*this, *switch_, "NxLocalAdmin::ModReplicationAgent", desc, qosBefore,
                           rc);
}

int NxLocalAdmin::DelReplicationAgent(u32 agentId, u32 mode) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  const int rc = switch_->DelReplicationAgent(agentId, mode);
  NxDateTime stamp;
  u32 tid = 0;
  u32 sid = 0;
  (void)switch_->GetModificationStamps(stamp, tid, sid);  // numbers 0 without a runtime record
  const NxReplicationEvent event(NxString("NxLocalAdmin::DelReplicationAgent"), NxString(""),
                                 agentId, tid, sid, rc, 0, NxString(mode != 0 ? "force" : ""),
                                 NxString(""), 0, 0, "", 0, 0, 0, Now());
  (void)Dispatch(&event);  // the report does not change the answer
  if (rc != WRN_NX_DEFAULT_STANDBY_CHANGED) return rc;
  (void)SetReconnectServer(NxString(""), 1);  // always 0
  return WithoutStandbyWarning(rc);
}

int NxLocalAdmin::GetReplicationAgent(u32& index, NxReplicatorDesc& desc) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  const int rc = switch_->GetReplicationAgent(index, desc);
  if (rc < 0 || desc.GetType() != 6 || desc.serverName.IsEmpty()) return rc;
  NxCommMode mode = NxCM_LOCAL;
  NxString type, logical, physical, host, service, qualified;
  if (_NxBaseMapServerToPhysical(desc.serverName, mode, type, logical, physical, host, service,
                                 qualified) >= 0) {
    static_cast<NxReplicatorStatus&>(desc).physicalServerName = physical;
  }
  return rc;
}

int NxLocalAdmin::RestoreBackup(NxRestoreDesc& desc) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  const int rc = switch_->RestoreBackup(desc);
  if (rc >= 0 && rc != WRN_NX_REPLICATION_ALR_RESTORED) {
    const NxRestoreActionEvent event;
    (void)Dispatch(&event);  // the report does not change the answer
  } else {
    // Also a restore that found nothing to do is logged, with its warning.
    const NxTextMessageEvent event(NxString("Restore backup failed because"), rc);
    (void)Dispatch(&event);  // the report does not change the answer
  }
  return rc;
}

int NxLocalAdmin::SwitchBackup(NxString& first, NxString& second, u16) {
  if (switch_ == nullptr) return ERR_NX_NOT_OPENED;
  return switch_->SwitchBackup(first, second);
}

int NxLocalAdmin::GetReplicationInlet(NxInlet*& inlet, u16) {
  inlet = nullptr;
  return ERR_NX_NOT_IMPL;  // the switch makes no inlet buffers yet
}

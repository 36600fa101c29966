// The handle's calls that run a server-wide operation for a named database
// (its information, online user versioning) and those that read or replace
// the server's configuration.
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxcomfac.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxserverops.h"

namespace {

// The steps of online user versioning, as the server numbers them.
constexpr u32 kVersioningCheck = 0;
constexpr u32 kVersioningBegin = 1;
constexpr u32 kVersioningLastStep = 4;
constexpr u32 kVersioningEnd = 5;

}  // namespace

int NxBase::DatabaseInformation(const NxString& name, NxString& path, NxDateTime& created,
                                unsigned& tid, unsigned& sid, NxDateTime& modified,
                                NxDictVersInfo& versionInfo, NxString& schema,
                                unsigned& openCount) {
  if (state_ != NxCONNECTED) return ERR_NX_NOT_CONNECTED;
  NxBaseImpl* impl = GetBaseImpl();
  NxShellGetDBInfoOperation op(name, impl != nullptr ? impl->encryptionDesc : nullptr);
  const int rc = Execute(&op);
  path = op.path;
  created = op.created;
  tid = op.tid;
  sid = op.sid;
  modified = op.modified;
  versionInfo = op.versionInfo;
  schema = op.schema;
  openCount = op.openCount;
  return rc;
}

int NxBase::GetServerConfiguration(NxConfig* config) const {
  if (state_ == NxINITIALIZED || commMode_ != NxCM_CLIENT || connection_ == nullptr) {
    return ERR_NX_NOT_CONNECTED;
  }
  return connection_->GetServerConfiguration(config);
}

int NxBase::SetServerConfiguration(const NxConfig* config) const {
  if (state_ == NxINITIALIZED || commMode_ != NxCM_CLIENT || connection_ == nullptr) {
    return ERR_NX_NOT_CONNECTED;
  }
  return connection_->SetServerConfiguration(config);
}

int NxBase::UserVersioning(const NxString& name, const NxString& module,
                           unsigned short autoFix) {
  if (state_ != NxCONNECTED) return ERR_NX_NOT_CONNECTED;
  if (IsDictionary() != 0) return ERR_NX_ILLEGAL_PARAMETER;
  NxBaseImpl* impl = GetBaseImpl();
  NxEncryptionDesc* encryption = impl != nullptr ? impl->encryptionDesc : nullptr;
  u16 convert = 0;
  auto step = [&](u32 action) {
    NxShellUserVersioningOperation op(name, encryption, module);
    op.action = action;
    const int rc = Execute(&op);
    convert = op.convert;
    return rc;
  };

  int rc = step(kVersioningCheck);
  if (rc < 0) {
    if (autoFix == 0) return rc;
    // The repairs keep the database's transaction and sequence stamps, so
    // that the server sees the same database afterwards.
    NxParameterSet keepStamps;
    (void)keepStamps.Append("PreventTidSidModChange", "1", 0);
    auto convertThenUpdate = [&]() {
      const int converted = Convert(name, nullptr, 0, &keepStamps);
      return converted < 0 ? converted : Update(name, 0, nullptr);
    };
    int repaired = 0;
    switch (rc) {
      case ERR_NX_REINDEX_CANCELED_CALL_REINDEX:
        repaired = ReIndex(name, 0, &keepStamps);
        break;
      case ERR_NX_UPDATE_CANCELED_CALL_UPDATE:
        repaired = Update(name, 0, nullptr);
        break;
      case ERR_NX_CONVERT_CANCELED_CALL_CONVERT:
        repaired = convertThenUpdate();
        break;
      case ERR_NX_DATABASE_MISMATCH:
        if (convert != 0) {
          repaired = convertThenUpdate();
        } else {
          repaired = Update(name, 0, nullptr);
          if (repaired == ERR_NX_DATABASE_VERSION) repaired = convertThenUpdate();
        }
        break;
      default:
        return rc;
    }
    if (repaired < 0) return repaired;
    // A repair for a named module leaves the check to the steps; for the
    // whole schema the check runs again.
    rc = module.IsEmpty() ? step(kVersioningCheck) : 0;
    if (rc < 0) return rc;
  }

  rc = step(kVersioningBegin);
  if (rc < 0) return rc;
  for (u32 action = kVersioningBegin + 1; action <= kVersioningLastStep && rc >= 0; ++action) {
    rc = step(action);
  }
  const int ended = step(kVersioningEnd);
  return rc < 0 ? rc : ended;
}

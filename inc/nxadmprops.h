// The database properties of a data file's root block: one u16 of flags,
// stored in the root block and shown in the file information. Stored on
// disk: changing a value breaks every existing database.
#ifndef NX_INC_NXADMPROPS_H_
#define NX_INC_NXADMPROPS_H_

#include "sys/nxplatform.h"

// Set on every created file and whenever the base runs in conversion mode.
constexpr u16 NxADM_DBPROPS_MERGE_IXFILES = 0x0001;
// A login is required: the database holds users.
constexpr u16 NxADM_DBAUTHORISATION_ENABLED = 0x0002;
// The database is one file, not a directory.
constexpr u16 NxADM_DBPROPS_ONE_FILE = 0x0004;
constexpr u16 NxADM_DBPROPS_MASTERDICT = 0x0008;
// Set exactly when the parent base name is not empty.
constexpr u16 NxADM_DBPROPS_WORKSPACE = 0x0010;
constexpr u16 NxADM_DBPROPS_SUPPRESS_LOGIN = 0x0020;
// Also set on reading when the dictionary logical name is empty.
constexpr u16 NxADM_DBPROPS_DICTIONARY = 0x0040;
constexpr u16 NxADM_REPLICATION_ENABLED = 0x0100;
constexpr u16 NxADM_VERSIONING_STARTED = 0x0800;
constexpr u16 NxADM_RECOVERY_SUPRESSED = 0x1000;
// Started and not finished.
constexpr u16 NxADM_REORG_STARTED = 0x2000;
constexpr u16 NxADM_REINDEX_STARTED = 0x4000;
constexpr u16 NxADM_UPDATE_STARTED = 0x8000;

#endif  // NX_INC_NXADMPROPS_H_

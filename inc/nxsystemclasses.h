// The system classes of every database (users, groups, rights, storage
// clusters, properties, locks, workspaces): their class numbers (58 to 99,
// version 0) and the static description records from which a dictionary
// registers them as tool classes. Stored in every database: changing a
// number breaks every existing database.
#ifndef NX_INC_NXSYSTEMCLASSES_H_
#define NX_INC_NXSYSTEMCLASSES_H_

#include "inc/nxclassidentifier.h"
#include "inc/nxexport.h"
#include "inc/nxmetatype.h"

struct NxSystemClassId {
  const char* name;
  u16 classNumber;
};

// Every system class, from NxPersistentFootPrint (99) down to
// NxPersistentWorkspaceIndirectCSet (58), ending with a null name.
NX_EXPORT extern const NxSystemClassId NxSystemClassIds[];
// The identifier (version 0, no schema) of a system class number; the
// empty identifier for a number that is none.
NX_EXPORT const NxClassIdentifier& NxSystemClassIdentifier(u16 classNumber);

// The static records of the system classes, ending with a null entry.
NX_EXPORT extern const NxStaticSystemClass* const NxStaticToolClassDescs[];

#endif  // NX_INC_NXSYSTEMCLASSES_H_

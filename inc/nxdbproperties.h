// The database-properties requests a client handle sends its server, and
// the kernel's asking of one. On the wire: changing a code breaks every
// partner.
#ifndef NX_INC_NXDBPROPERTIES_H_
#define NX_INC_NXDBPROPERTIES_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBaseConnection;
class NxString;
class NxTypeMgr;

// The values come back unchanged.
constexpr u32 NxDBPROP_ECHO = 0x1071;
// Two strings, the class and the index name: whether the index is there.
constexpr u32 NxDBPROP_CHECK_INDEX = 0x1072;
// One string, the index service's name: whether the service holds indexes.
constexpr u32 NxDBPROP_CHECK_INDEX_SERVICE = 0x1073;

// Asks the server through the connection with `count` strings; the
// server's answer (the values it answers are dropped).
NX_EXPORT int NxAskServerProperty(NxBaseConnection* connection, NxTypeMgr* types, u32 code,
                                  const NxString* texts, u32 count);

#endif  // NX_INC_NXDBPROPERTIES_H_

// Calls of the in-process server shell for tests whose fixtures cannot
// see the shell headers.
#ifndef NX_NXCORE_TEST_DBAPI_SERVER_SHELL_PROBE_H_
#define NX_NXCORE_TEST_DBAPI_SERVER_SHELL_PROBE_H_

#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxstring.h"

class NxEncryptionDesc;

namespace nxtest {

// The in-process server shell's GetDatabaseInformation.
int LocalDatabaseInformation(const NxString& name, NxEncryptionDesc* encryption, NxString& path,
                             NxDateTime& created, u32& tid, u32& sid, NxDateTime& modified,
                             NxDictVersInfo& versionInfo, NxString& schema, u32& openCount);
// The database-information operation run on the in-process server shell.
int DatabaseInformationByOperation(const NxString& name, NxString& path, u32& tid,
                                   u32& openCount);

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_DBAPI_SERVER_SHELL_PROBE_H_

/*
 * Each probe builds an in-process shell of its own for a single information request and returns
 * the shell's code along with the results.
 */
#include "nxcore/test/dbapi/server_shell_probe.h"

#include "nxcore/inc/nxdbshell.h"
#include "nxcore/inc/nxserverops.h"

namespace nxtest {

int LocalDatabaseInformation(const NxString& name, NxEncryptionDesc* encryption, NxString& path,
                             NxDateTime& created, u32& tid, u32& sid, NxDateTime& modified,
                             NxDictVersInfo& versionInfo, NxString& schema, u32& openCount) {
  NxLocalServerAdminShell shell;
  return shell.GetDatabaseInformation(name, encryption, path, created, tid, sid, modified,
                                      versionInfo, schema, openCount);
}

int DatabaseInformationByOperation(const NxString& name, NxString& path, u32& tid,
                                   u32& openCount) {
  NxShellGetDBInfoOperation op(name, nullptr);
  NxLocalServerAdminShell shell;
  const int rc = shell.Execute(nullptr, &op);
  // The results are copied whatever rc is, so after an error the caller's variables hold what the
  // operation held then.
  path = op.path;
  tid = op.tid;
  openCount = op.openCount;
  return rc;
}

}  // namespace nxtest

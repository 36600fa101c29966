// The in-process database shell's seal verification, called from a file of
// its own: the shell's headers and the class descriptions' headers do not
// go into one file together.
#include "nxcore/test/query/seal_shell_call.h"

#include "nxcore/inc/nxdbshell.h"

namespace nxtest {

int VerifySealThroughShell(NxBase* base, NxAdmin* admin, NxSealVerifyDataList* list,
                           NxIntList* results) {
  NxLocalDatabaseShell shell(base, admin);
  return shell.VerifySeal(list, nullptr, nullptr, results);
}

}  // namespace nxtest

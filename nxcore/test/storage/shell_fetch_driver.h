// The in-process database shell's buffer reads for tests whose fixtures
// cannot see the shell's header (its NxEND clashes with the seek modes of
// the set header): a shell on the base and administration, driven from
// here.
#ifndef NX_NXCORE_TEST_STORAGE_SHELL_FETCH_DRIVER_H_
#define NX_NXCORE_TEST_STORAGE_SHELL_FETCH_DRIVER_H_

#include <memory>

#include "inc/nxexecoll.h"
#include "inc/nxlock.h"
#include "inc/nxwatch.h"

class NxAdmin;
class NxBase;
class NxLocalDatabaseShell;
class NxPCBufCollection;
class NxString;
class _NxIndexedExecutableCollection;

namespace nxtest {

class ShellFetchDriver {
 public:
  ShellFetchDriver(NxBase* base, NxAdmin* admin);
  ~ShellFetchDriver();
  // The shell's GetObjectBuffer with the mode's number.
  int GetObjectBuffer(_NxIndexedExecutableCollection* refs, const NxLockSpec* lock,
                      const NxWatchSpec* watch, NxErrorBehavior behaviour,
                      NxPCBufCollection* into, int mode);
  int PreLoad(_NxIndexedExecutableCollection* refs, NxPCBufCollection* into,
              const NxString* pattern, u16 force);
  int IndexMember(_NxIndexedExecutableCollection* refs, NxErrorBehavior behaviour,
                  const NxString& member);

 private:
  std::unique_ptr<NxLocalDatabaseShell> shell_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_STORAGE_SHELL_FETCH_DRIVER_H_

#include "nxcore/test/storage/shell_fetch_driver.h"

#include "nxcore/inc/nxdbshell.h"

namespace nxtest {

ShellFetchDriver::ShellFetchDriver(NxBase* base, NxAdmin* admin)
    : shell_(std::make_unique<NxLocalDatabaseShell>(base, admin)) {}

ShellFetchDriver::~ShellFetchDriver() = default;

int ShellFetchDriver::GetObjectBuffer(_NxIndexedExecutableCollection* refs,
                                      const NxLockSpec* lock, const NxWatchSpec* watch,
                                      NxErrorBehavior behaviour, NxPCBufCollection* into,
                                      int mode) {
  return shell_->GetObjectBuffer(refs, lock, watch, behaviour, into,
                                 static_cast<NxGetObjectBufferMode>(mode));
}

int ShellFetchDriver::PreLoad(_NxIndexedExecutableCollection* refs, NxPCBufCollection* into,
                              const NxString* pattern, u16 force) {
  return shell_->PreLoad(refs, nullptr, nullptr, NxGO_ON, into, pattern, force);
}

int ShellFetchDriver::IndexMember(_NxIndexedExecutableCollection* refs, NxErrorBehavior behaviour,
                                  const NxString& member) {
  return shell_->IndexMember(refs, behaviour, member);
}

}  // namespace nxtest

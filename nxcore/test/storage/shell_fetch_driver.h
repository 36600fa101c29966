// The in-process database shell's buffer reads for tests whose fixtures
// cannot see the shell's header (its NxEND clashes with the seek modes of
// the set header): a shell on the base and administration, driven from
// here.
#ifndef NX_NXCORE_TEST_STORAGE_SHELL_FETCH_DRIVER_H_
#define NX_NXCORE_TEST_STORAGE_SHELL_FETCH_DRIVER_H_

#include <memory>
#include <string>
#include <vector>

#include "inc/nxexecoll.h"
#include "inc/nxlock.h"
#include "inc/nxwatch.h"

class NxAdmin;
class NxBase;
class NxLocalDatabaseShell;
class NxPCBufCollection;
class NxTransactionResource;
class NxString;
class _NxIndexedExecutableCollection;

namespace nxtest {

// One operation run in process and as a client's request that the
// factory's direct run answers on a second shell.
struct ServerRun {
  int inProcess = 0;
  std::vector<int> inProcessCodes;
  int server = 0;            // the direct run's answer
  int clientRead = 0;        // the client's read of the reply
  int client = 0;            // the client's answer after its post-call
  std::vector<int> clientCodes;
  u32 recordsBack = 0;       // the records the client's buffers received
  std::vector<std::string> request;  // the fields the client wrote, by type code
                                     // (none when its pre-call refused)
};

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
  // The operation of opCode (pre-load, refresh or fail-over refresh) on
  // refs, in process and as a client's request the factory's direct run
  // answers, over an adapter whose reads give back what was written and
  // which, as the wire, carries only the entries not failed before; the
  // records move in the resource.
  ServerRun ThroughServer(u32 opCode, u16 flag, _NxIndexedExecutableCollection* refs,
                          NxTransactionResource* resource);

 private:
  std::unique_ptr<NxLocalDatabaseShell> shell_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_STORAGE_SHELL_FETCH_DRIVER_H_

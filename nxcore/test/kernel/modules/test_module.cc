// A test module for the kernel's module manager. The build makes several
// modules from this file; the definitions choose which entries each one
// exports:
//   NX_TEST_MODULE   the module's name
//   NX_TEST_CHECK    exports NxCheckDll, judged for build NX_TEST_BUILD
//   NX_TEST_INIT     exports NxInitDll
//   NX_TEST_BACKUP, NX_TEST_REPLICATOR, NX_TEST_REPLICA_MANAGER,
//   NX_TEST_GENERIC  the entries of those plug-ins
// Every call is reported to the test program's recorder, looked up in the
// program at run time.
#include <dlfcn.h>

#include "inc/nxmodule.h"

#ifndef NX_TEST_BUILD
#define NX_TEST_BUILD 229
#endif

namespace {

using Recorder = int (*)(const char* module, const char* entry, long a, long b);

int Report(const char* entry, long a, long b) {
  void* recorder = dlsym(RTLD_DEFAULT, "NxKernelTestRecord");
  if (recorder == nullptr) return 0;
  return reinterpret_cast<Recorder>(recorder)(NX_TEST_MODULE, entry, a, b);
}

}  // namespace

// Keeps the base library among the module's dependencies, so that a
// search of the module's scope also reaches the base library's entries.
extern "C" NX_EXPORT int NxKernelTestEntry() {
  Report("NxKernelTestEntry", 0, 0);
  return CheckNxVersionNumber(NX_VERSION_MAJOR, NX_VERSION_MINOR, NX_VERSION_IFC,
                              NX_VERSION_BUILD, NX_VERSION_HOTFIX, 1);
}

#ifdef NX_TEST_CHECK
extern "C" NX_EXPORT int NxCheckDll(int flags) {
  Report("NxCheckDll", flags, 0);
  return CheckNxVersionNumber(12, 0, 2, NX_TEST_BUILD, 0, flags | 3);
}
#endif

#ifdef NX_TEST_INIT
extern "C" NX_EXPORT int NxInitDll(int init, void* argument) {
  return Report("NxInitDll", init, reinterpret_cast<long>(argument));
}
#endif

#ifdef NX_TEST_REPLICATOR
extern "C" NX_EXPORT int CreatePersistentOperationQueue(void*& queue, void* encryption) {
  queue = encryption;
  return Report("CreatePersistentOperationQueue", reinterpret_cast<long>(encryption), 0);
}
#endif

#ifdef NX_TEST_BACKUP
extern "C" NX_EXPORT int CreateLogDumpRestorerInIncrBackupDll(void* destination, void*& iterator,
                                                              void* encryption) {
  iterator = destination;
  return Report("CreateLogDumpRestorerInIncrBackupDll", reinterpret_cast<long>(destination),
                reinterpret_cast<long>(encryption));
}
extern "C" NX_EXPORT int RestoreLogDumpInIncrBackupDll(void* destination, void* inlet,
                                                       void* description) {
  (void)description;
  return Report("RestoreLogDumpInIncrBackupDll", reinterpret_cast<long>(destination),
                reinterpret_cast<long>(inlet));
}
extern "C" NX_EXPORT void* CreateLogDumpInIncrBackupDll(void* destination, void* encryption) {
  Report("CreateLogDumpInIncrBackupDll", reinterpret_cast<long>(destination),
         reinterpret_cast<long>(encryption));
  return encryption;
}
#endif

#ifdef NX_TEST_REPLICA_MANAGER
#include "inc/nxreplicamgr.h"

namespace {
class TestReplicaManager : public NxReplicaManager {
 public:
  void CallDestructor(void*) override {
    Report("CallDestructor", 0, 0);
    delete this;
  }
};
int versioningObject;
}  // namespace

extern "C" NX_EXPORT NxReplicaManager* MakeReplicaManager() {
  Report("MakeReplicaManager", 0, 0);
  return new TestReplicaManager;
}
extern "C" NX_EXPORT void* OnlineVersioningFactory(int& error) {
  error = Report("OnlineVersioningFactory", 0, 0);
  return &versioningObject;
}
#endif

#if defined(NX_TEST_REPLICA_MANAGER) || defined(NX_TEST_GENERIC)
extern "C" NX_EXPORT int RegisterOperations(unsigned int value, void* shell) {
  return Report("RegisterOperations", static_cast<long>(value), reinterpret_cast<long>(shell));
}
#endif

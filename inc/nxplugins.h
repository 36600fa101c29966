// Brokers between plug-in modules that never link each other: the kernel
// loads the module that makes an object through its module manager, looks
// the entry up by name and calls it with the caller's arguments. Each call
// keeps the module loaded (one load more) until shut-down; objects a module
// makes go back to that module for destruction.
//
// Thread-safe: the module look-up and registration run in the root's
// section; the entries are called outside it.
#ifndef NX_INC_NXPLUGINS_H_
#define NX_INC_NXPLUGINS_H_

#include <string>

#include "inc/nxexport.h"

class NxEncryption;
class NxLoadableModule;
class NxLogDestination;
class NxOperationQueueIterator;
class NxPersistentOperationQueue;
class NxReplicatorInterface;
class NxRestoreDesc;
class NxRestoreInlet;
class NxServerAdminShell;

NX_EXPORT int CreatePersistentOperationQueueInKernelDll(NxPersistentOperationQueue*& queue,
                                                        NxEncryption* encryption);
NX_EXPORT int CreateLogDumpRestorerInKernelDll(NxLogDestination* destination,
                                               NxOperationQueueIterator*& iterator,
                                               NxEncryption* encryption);
NX_EXPORT int RestoreLogDumpInKernelDll(NxLogDestination* destination, NxRestoreInlet* inlet,
                                        NxRestoreDesc& description);
NX_EXPORT int CreateLogDumpInKernelDll(NxReplicatorInterface*& dump,
                                       NxLogDestination* destination, NxEncryption* encryption);
NX_EXPORT int RegisterOperations(const std::string& moduleName, unsigned int value,
                                 NxServerAdminShell* shell);
// The object an application's online-versioning module makes through its
// "OnlineVersioningFactory", or null with `module` null and the code in
// `error`. Give the module back with UngetModule.
NX_EXPORT void* GetOnlineVersioningInterface(const std::string& moduleName, int& error,
                                             NxLoadableModule*& module,
                                             unsigned short countUse);

#endif  // NX_INC_NXPLUGINS_H_

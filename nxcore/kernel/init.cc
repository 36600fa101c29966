// Starting and stopping the kernel.
#include "inc/nxinit.h"

#include <new>
#include <string>

#include "inc/internal/nxvio.h"
#include "inc/nxassoc.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxconfig.h"
#include "inc/nxconfiglistener.h"
#include "inc/nxdllmgr.h"
#include "inc/nxerror.h"
#include "inc/nxevent.h"
#include "inc/nxindexextractor.h"
#include "inc/nxlngcxt.h"
#include "inc/nxobjset.h"
#include "inc/nxrights.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/nxsynch.h"
#include "inc/nxthread.h"
#include "inc/nxthreadjob.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxdynloader.h"
#include "inc/tools/nxmemory.h"
#include "nxcore/inc/nxuserlookup.h"
#include "nxcore/kernel/console_device.h"
#include "nxcore/schema/dict_reader.h"

NxThreadMgr* globalThreadMgr = nullptr;
NxCallbackMgr* pWatchs = nullptr;
u32 processIsCMS = 0;
u16 listProcessesVersion0 = 0;
u16 disableNxMgrCSInConcurrentDelete = 0;
u16 destroyHandleItems = 0;
u16 usesOldNullValues = 0;
u16 NxRoot_batchTxnDeepDelete = 0;

namespace {

// Sections that become dummies that never block when their bit is set.
constexpr u32 kOnDemandSectionBit = 1u << 10;
constexpr u32 kNxMgrSectionBit = 1u << 11;
constexpr u32 kNxObjectSectionBit = 1u << 12;

constexpr int kDefaultClientConcurrency = 9;
constexpr int kDefaultFilesDimension = 512;

const char kClientConfigFile[] = "nixo.cfg";
const char kServerConfigFile[] = "nxserver.cfg";

const std::string kDebugPath[] = {"debug", ""};
const std::string kServerPath[] = {"servers", "nxserver", ""};

// A parameter of the set, or `value` unchanged when absent.
void ParamInt(const NxParameterSet& p, const char* name, int& value) {
  int v = 0;
  if (p.Find(std::string(name), v, nullptr) == 0) value = v;
}
void ParamU16(const NxParameterSet& p, const char* name, u16& value) {
  unsigned short v = 0;
  if (p.Find(std::string(name), v) == 0) value = v;
}
// A switch of the first start: the parameter, else 0. Every first start
// sets its switches afresh, so nothing of a start before a full stop
// remains.
u16 ParamSwitch(const NxParameterSet& p, const char* name) {
  u16 value = 0;
  ParamU16(p, name, value);
  return value;
}

// A configuration key, else `fallback`.
template <class T>
T KeyOr(NxConfig* config, const char* key, const std::string* path, T fallback) {
  T value{};
  if (config != nullptr && config->Get(std::string(key), value, path) == 0) return value;
  return fallback;
}
bool HasKey(NxConfig* config, const char* key, const std::string* path) {
  std::string value;
  return config != nullptr && config->Get(std::string(key), value, path) == 0;
}

// Reads the configuration file the start asks for. The code: 0,
// ERR_NX_CFG_CANT_OPEN or ERR_NX_CFG_SYNTAX; a missing default file is no
// error.
int ReadConfiguration(const std::string* configFile, u16 isServer, NxConfig*& config) {
  if (configFile != nullptr && !configFile->empty()) {
    config = new (std::nothrow) NxConfig(*configFile);
    if (config == nullptr) return ERR_NX_MEMORY;
    switch (config->GetState()) {
      case NxConfigSourceNotFound:
      case NxConfigSourceLoadFailed:
        return ERR_NX_CFG_CANT_OPEN;
      case NxConfigSourceSyntaxError:
        return ERR_NX_CFG_SYNTAX;
      default:
        return 0;
    }
  }
  const char* defaultName = isServer ? kServerConfigFile : kClientConfigFile;
  config = new (std::nothrow) NxConfig(std::string(defaultName));
  if (config == nullptr) return ERR_NX_MEMORY;
  switch (config->GetState()) {
    case NxConfigSourceLoadFailed:
      return ERR_NX_CFG_CANT_OPEN;
    case NxConfigSourceNotFound:
      // Only a file named through the environment must exist.
      return config->GetFileName() != defaultName ? ERR_NX_CFG_CANT_OPEN : 0;
    case NxConfigSourceSyntaxError:
      return ERR_NX_CFG_SYNTAX;
    default:
      return 0;
  }
}

// Folds a further code into a start's result: a negative code replaces a
// non-negative one, any code replaces 0.
void Fold(int& result, int rc) {
  if ((rc < 0 && result >= 0) || result == 0) result = rc;
}

void StartContexts() {
  ___NxBasicsContext(1);
  ___NxExtendedContext(1);
  (void)InitNIXOThread();
  ___NxTypemgrContext(1);
}

void StopContexts() {
  ___NxTypemgrContext(0);
  (void)DeinitNIXOThread();
  ___NxExtendedContext(0);
  ___NxBasicsContext(0);
}

// The console's output device becomes the kernel's, which converts strings
// to the console code set.
void InstallConsoleDevice() {
  smp_io* console = GetConsole();
  if (console == nullptr) return;
  _better_smp_io* device = new (std::nothrow) _better_smp_io;
  if (device == nullptr) return;  // the threads library's device stays
  delete console->SetSink(device);
}

// The storage library's virtual file table: its initial size, and above
// level 4 a light section of its own.
void SetUpFileTable(int files, u32 level) {
  (void)vioSetInitialFilesDimension(static_cast<u32>(files));
  NxCritSect* section =
      level > NxThreadMgr::GetOneCS() ? NxCritSect::MakeLight("vio cs") : nullptr;
  delete vioSetCritSect(section);
}

// The first start's steps after the configuration was read (steps in the
// order the parts of the process depend on each other).
int FirstStart(NxTransactionBehavior behaviour, const NxParameterSet& parameters,
               NxConfig* config, int deadlockParameter, u16 isServer, int result) {
  (void)NxInstallDefaultConfig(config);

  u16 deadlock = KeyOr<unsigned short>(
      config, "deadlockDetection", kDebugPath,
      KeyOr<unsigned short>(config, "deadlockDetection", nullptr,
                            static_cast<unsigned short>(deadlockParameter != 0)));
  *NxGetDeadLockDetectionEnabled() = deadlock != 0 ? 1 : 0;

  processIsCMS = ParamSwitch(parameters, "appCMS") != 0 ? 1 : 0;
  int rememberObjects = 0;
  ParamInt(parameters, "NxObjectSetNIXO5Compatible", rememberObjects);
  if (rememberObjects != 0) NxObjectSet::AlwaysRememberObjects();

  int level = static_cast<int>(NxThreadMgr::GetAllCS());
  listProcessesVersion0 = 0;  // the client's parameter only
  if (isServer) {
    level = KeyOr<int>(config, "concurrencyLevel", kServerPath,
                       static_cast<int>(NxThreadMgr::GetLessExclusiveCommit()));
    (void)config->Set(std::string("iAmNixoObjectServer"), static_cast<unsigned short>(isServer),
                      kDebugPath);
  } else {
    ParamInt(parameters, "concurrencyLevel", level);
    int v0 = 0;
    ParamInt(parameters, "useListProcessesVersion0", v0);
    listProcessesVersion0 = static_cast<u16>(v0);
  }
  // A level out of range falls to one section for all, also one above the
  // highest.
  if (level < static_cast<int>(NxThreadMgr::GetOneCS()) ||
      level > static_cast<int>(NxThreadMgr::GetLessExclusiveCommit())) {
    level = static_cast<int>(NxThreadMgr::GetOneCS());
  }

  u32 sectionFlags = 0;
  u16 onDemand = 0, nxObject = 0, nxMgr = 0;
  ParamU16(parameters, "enableOnDemandCS", onDemand);
  ParamU16(parameters, "enableNxObjectCS", nxObject);
  ParamU16(parameters, "enableNxMgrCS", nxMgr);
  if (KeyOr<unsigned short>(config, "enableOnDemandCS", nullptr, onDemand) == 0) {
    sectionFlags |= kOnDemandSectionBit;
  }
  if (KeyOr<unsigned short>(config, "enableNxObjectCS", nullptr, nxObject) == 0) {
    sectionFlags |= kNxObjectSectionBit;
  }
  if ((sectionFlags & kOnDemandSectionBit) &&
      KeyOr<unsigned short>(config, "enableNxMgrCS", nullptr, nxMgr) == 0) {
    sectionFlags |= kNxMgrSectionBit;
  }

  disableNxMgrCSInConcurrentDelete =
      ParamSwitch(parameters, "disableNxMgrCSInApplyOfConcurrentDeleteOP");
  globalThreadMgr =
      new (std::nothrow) NxThreadMgr(nullptr, static_cast<u32>(level), sectionFlags, nullptr);
  if (globalThreadMgr == nullptr) {
    NxCallMemoryHandler(sizeof(NxThreadMgr));
    return ERR_NX_MEMORY;
  }

  NxRoot* root = new (std::nothrow) NxRoot(config);
  if (root == nullptr || root->dllManager == nullptr) {
    NxCallMemoryHandler(sizeof(NxRoot));
    delete root;
    delete globalThreadMgr;
    globalThreadMgr = nullptr;
    return ERR_NX_MEMORY;
  }
  pNIXO = root;
  NxInstallDictionaryReaders();
  root->transactionBehavior = behaviour;
  if (behaviour == NxTransactionByBase) {
    root->clientConcurrencyLevel = static_cast<i32>(NxThreadMgr::GetOneCS());
  } else {
    int parameter = kDefaultClientConcurrency;
    ParamInt(parameters, "clientConcurrencyLevel", parameter);
    root->clientConcurrencyLevel = KeyOr<int>(config, "clientConcurrencyLevel", nullptr,
                                              parameter);
  }

  int files = kDefaultFilesDimension;
  if (HasKey(config, "initialFilesDimension", nullptr)) {
    files = KeyOr<int>(config, "initialFilesDimension", nullptr, files);
  } else if (isServer) {
    files = KeyOr<int>(config, "initialFilesDimension", kServerPath,
                       KeyOr<int>(config, "InitialFilesDimension", kServerPath, files));
  }
  SetUpFileTable(files, static_cast<u32>(level));

  destroyHandleItems = ParamSwitch(parameters, "destroyHandleItems");
  Fold(result, NxInitDefaultListener(config, &parameters));

  NxIndexKeyExtractor* generic = GenericIndexExtractor();
  if (generic != nullptr) (void)root->AppendIndexExtractor(*generic);
  if (ParamSwitch(parameters, "NxStringCastNIXO4Compatible") != 0) {
    *___NxTypeMgrOptions() |= 1u;
  } else {
    *___NxTypeMgrOptions() &= ~1u;
  }
  pWatchs = new (std::nothrow) NxCallbackMgr;
  if (pWatchs == nullptr) {
    // A kernel without its watch registry would fail every watch later:
    // the start fails now and is undone.
    NxCallMemoryHandler(sizeof(NxCallbackMgr));
    Fold(result, ERR_NX_MEMORY);
  }

  u16 oldNull = 0;
  ParamU16(parameters, "useOldNullValues", oldNull);
  usesOldNullValues = KeyOr<unsigned short>(config, "useOldNullValues", nullptr, oldNull);
  NxRoot_batchTxnDeepDelete = ParamSwitch(parameters, "batchTxnDeepDelete");
  std::string nullText;
  if (config->Get(std::string("nullValueString"), nullText, nullptr) == 0) {
    NxTypeMgr::SetNullPrintString(NxString(nullText.c_str()));
  }

  std::string modules;
  if (isServer && config->Get(std::string("loadModules"), modules, kServerPath) == 0) {
    Fold(result, _NxLoadAllModules(modules, root->dllManager));
  }
  if (config->Get(std::string("loadModules"), modules, nullptr) == 0) {
    Fold(result, _NxLoadAllModules(modules, root->dllManager));
  }
  return result;
}

}  // namespace

int _InitNIXO(NxTransactionBehavior behaviour, const NxParameterSet& parameters,
              unsigned short useAssociations, unsigned short forceConfig) {
  // Later starts are serialised by section 0; the first start runs before
  // there is a thread manager, and so without a lock.
  NxThreadMgr* entered = globalThreadMgr;
  if (entered != nullptr) (void)entered->BeginCriticalSection(NxCS_ROOT_OBJECT, "InitNIXO");
  NxAssoc* assoc = useAssociations ? NxAssoc::GetFirstAssoc() : nullptr;
  const bool firstStart = pNIXO == nullptr;
  int result = 0;
  bool undo = false;
  if (firstStart || forceConfig) {
    int deadlockParameter = 0;
    if (firstStart) {
      StartContexts();
      ParamInt(parameters, "DeadlockDetectionEnabled", deadlockParameter);
    }
    const std::string* configFile = nullptr;
    (void)parameters.Find(std::string("ConfigFile"), configFile, nullptr);  // absent: default
    if (firstStart) {
      int codeSet = 0;
      if (parameters.Find(std::string("consoleCodeSet"), codeSet, nullptr) == 0 &&
          (codeSet & 0xFF) != 0) {
        NxLanguageContext::SetConsoleCodeSet(static_cast<u8>(codeSet & 0xFF));
      }
      InstallConsoleDevice();
    }
    u16 isServer = 0;
    ParamU16(parameters, "iAmNixoObjectServer", isServer);
    NxConfig* config = nullptr;
    result = ReadConfiguration(configFile, isServer, config);
    if (!firstStart) {
      // A forced re-configuration: the running configuration changes only
      // when the new file was read; no start is counted.
      if (result < 0) {
        delete config;
      } else if (config != nullptr) {
        NxConfig* merged = pNIXO->MergeConfig(config);
        if (merged != config) {
          delete config;
          if (merged->GetState() == NxConfigSourceLoadFailed) result = ERR_NX_CFG_CANT_OPEN;
        }
      }
    } else if (config == nullptr) {
      StopContexts();
      return result;
    } else {
      // Logins find the users a database stores.
      NxInstallStoredUserLookup();
      // Attribute rights decide on objects through the object manager.
      NxInstallObjectConditionCompare();
      result = FirstStart(behaviour, parameters, config, deadlockParameter, isServer, result);
      if (pNIXO == nullptr) {
        // The root could not be made: nothing else was started.
        (void)NxInstallDefaultConfig(nullptr);
        delete config;
        StopContexts();
        return result;
      }
      undo = result < 0;
    }
  } else {
    ++pNIXO->initCount;
  }

  // Every call.
  if (assoc != nullptr) pNIXO->flags |= 1;
  const std::string* clientName = nullptr;
  if (parameters.Find(std::string("ClientName"), clientName, nullptr) == 0 &&
      !clientName->empty()) {
    pNIXO->defaultClientName = *clientName;
  }
  if (pNIXO->openBases.GetCount() == 0) {
    int parameter = 0;
    ParamInt(parameters, "EnableMultiThreading", parameter);
    u16 mode = KeyOr<unsigned short>(pNIXO->config, "enableMultiThreading", nullptr,
                                     static_cast<unsigned short>(parameter != 0));
    if (mode != 0) NxSetThreadingMode(1);
  }
  if (result >= 0) result = pNIXO->initCount;
  if (entered != nullptr) (void)entered->EndCriticalSection(NxCS_ROOT_OBJECT, "InitNIXO");
  if (undo) (void)DeinitNIXO();
  return result;
}

int InitNIXO(NxTransactionBehavior behaviour, const NxParameterSet& parameters,
             unsigned short useAssociations) {
  return _InitNIXO(behaviour, parameters, useAssociations, 0);
}

int InitNIXOforceConfig(NxTransactionBehavior behaviour, const NxParameterSet& parameters,
                        unsigned short useAssociations) {
  return _InitNIXO(behaviour, parameters, useAssociations, 1);
}

int InitNIXO(NxTransactionBehavior behaviour, const char* clientName,
             unsigned short useAssociations) {
  NxParameterSet parameters;
  if (clientName != nullptr) {
    (void)parameters.Append(std::string("ClientName"), std::string(clientName), 1);
  }
  return InitNIXO(behaviour, parameters, useAssociations);
}

int DeinitNIXO() {
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  NxThreadMgr* manager = globalThreadMgr;
  if (manager != nullptr) (void)manager->BeginCriticalSection(NxCS_ROOT_OBJECT, "DeinitNIXO");
  if (--pNIXO->initCount > 0) {
    int count = pNIXO->initCount;
    if (manager != nullptr) (void)manager->EndCriticalSection(NxCS_ROOT_OBJECT, "DeinitNIXO");
    return count;
  }
  delete pWatchs;
  pWatchs = nullptr;
  pNIXO->flags &= ~1u;
  // The module manager outlives the root (it goes last, below): the bases
  // the root closes give their services back through it.
  NxDllManager* modules = pNIXO->dllManager;
  NxIndexKeyExtractor* generic = pNIXO->GetIndexExtractor(std::string("generic"));
  if (generic != nullptr) {
    (void)pNIXO->RemoveIndexExtractor(*generic);
    delete generic;
  }
  NxRoot* root = pNIXO;
  delete root;
  pNIXO = nullptr;
  NxRemoveDictionaryReaders();
  // The debugger has no release of its own: the threads context destroys
  // it below. The dispatcher goes with its listeners, then the test hook.
  if (NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::SetDispatcher(nullptr)) {
    dispatcher->CallDestructor(nullptr);
  }
  delete NxQaSemaphore::SetSemaphore(nullptr);
  if (manager != nullptr) (void)manager->EndCriticalSection(NxCS_ROOT_OBJECT, "DeinitNIXO");

  DestructThreadJob();
  delete vioSetCritSect(nullptr);
  delete globalThreadMgr;
  globalThreadMgr = nullptr;
  delete modules;  // every module still loaded is unloaded once
  StopContexts();
  return 0;
}

int InitNIXOThread() {
  (void)NxThreadAttach();  // counts: nested calls are allowed
  return 0;
}

int DeinitNIXOThread() {
  DestructThreadJob();
  NxThreadDetach(nullptr);
  return 0;
}

NxThreadJob::~NxThreadJob() = default;

void DestructThreadJob() {
  NxTLS* tls = NxTLS::GetThreadLocalStorage();
  if (tls == nullptr || tls->threadJob == nullptr) return;
  NxThreadJob* job = static_cast<NxThreadJob*>(tls->threadJob);
  tls->threadJob = nullptr;
  job->CallDestructor(nullptr);  // made by the messaging layer: released inside it
}

NxCallbackMgr* GetWatches() { return pWatchs; }

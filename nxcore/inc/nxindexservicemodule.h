// The module of an index service: an NxLoadableModule registered with the
// root's module manager under its module name, which hands out and takes
// back service objects through the module's entries "GetService" and
// "UngetService". A service whose module cannot be loaded may be faked
// instead: the module then has the distinguished handle fakedModuleHandle
// and no code, and its services are stub services (the service name
// "stub" always; "verity" when configured to suppress its load error).
//
// Not thread-safe by itself: loading runs in the root's section
// (NxIndexServiceModule::Find); services are got and given back by the
// administration that uses them.
#ifndef NX_NXCORE_INC_NXINDEXSERVICEMODULE_H_
#define NX_NXCORE_INC_NXINDEXSERVICEMODULE_H_

#include "inc/nxdllmgr.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"

class NxIndexService;

// The handle of a faked module (the value 1, never a real handle).
NX_EXPORT extern NxModuleHandle* const fakedModuleHandle;

// The service names the loader knows by heart.
inline constexpr const char* NxSTUB_INDEX_SERVICE = "stub";

class NX_EXPORT NxIndexServiceModule : public NxLoadableModule {
 public:
  NxIndexServiceModule(const NxString& serviceName, const NxString& moduleName);
  ~NxIndexServiceModule() override;

  // A faked module stays faked: its loads answer 0 without a library.
  int Load(int mode) override;
  // 0 for a faked module; otherwise the base's unload.
  int Unload() override;
  // A faked module has no entries (ERR_NX_COULD_NOT_GET_ENTRY).
  int GetEntry(const char* name, void*& entry) override;
  // Loads the module; a failed load is faked for "stub", and for "verity"
  // when its "suppressLoadError" is set; otherwise the failure is kept as
  // the last load error and returned.
  virtual int Load();

  // A new service object (the caller gives it back through UngetService),
  // or null without a handle or without the module's "GetService".
  NxIndexService* GetService();
  // Takes a service back: the module's "UngetService" deletes it, or, when
  // the module lacks that entry, the kernel does; the result is the entry
  // look-up's. 0 and nothing done without a handle or without a service.
  int UngetService(NxIndexService* service);

  const NxString& GetServiceName() const { return serviceName_; }
  int GetLastLoadError() const { return lastLoadError_; }
  bool IsFaked() const { return GetHandle() == fakedModuleHandle; }

  // The module of a service: the one registered under moduleName, else a
  // new module, registered and loaded, all in the root's section. A module
  // that failed to load stays registered and unusable; asking again gives
  // its last load error without loading again. A module name that is not a
  // plain identifier (letters, digits, '_') is refused with
  // ERR_NX_COULD_NOT_LOAD_MODULE before anything is registered or loaded.
  static int Find(const NxString& serviceName, const NxString& moduleName,
                  NxIndexServiceModule*& module);

 private:
  NxString serviceName_;
  int lastLoadError_ = 0;
};

#endif  // NX_NXCORE_INC_NXINDEXSERVICEMODULE_H_

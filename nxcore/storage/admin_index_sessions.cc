// The index services of a local database: loading them from their modules
// by service name, their sessions on the database, the fan-out of session
// transactions and the session collect around bulk work.
#include <atomic>
#include <mutex>
#include <string>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxindexservice.h"
#include "inc/internal/nxziro.h"
#include "inc/nxadmprops.h"
#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxdynloader.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxindexservicemodule.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"

namespace {

// The two service names with a built-in module code. GetIndexServiceModuleName compares them
// exactly, including case, so "Verity" is handled as an ordinary configured name.
const char* const kDefaultService = "DOZ-Index-Service";
const char* const kVerityService = "verity";

// Whether session collect is enabled ("collectIndex", global, default 1):
// read once for the configuration in force, so once per process unless the
// kernel is started again with another configuration.
bool CollectEnabled() {
  // Every commit asks twice: the answer for the configuration it was read
  // from is taken without the lock, which only a change of configuration
  // takes. The answer is published before the configuration it belongs to.
  static std::mutex guard;
  static std::atomic<const NxConfig*> readFrom{nullptr};
  // Starts as true because readFrom starts as null: while there is no configuration, the fast path
  // matches at once and returns this default without reading anything.
  static std::atomic<bool> enabled{true};
  NxConfig* config = DefaultConfig();
  // The acquire load pairs with the release store below. A thread that sees this configuration's
  // address also sees the answer stored before it, which is why the relaxed load of enabled is
  // enough.
  if (readFrom.load(std::memory_order_acquire) == config) return enabled.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(guard);
  // Checked again under the lock, since another thread may have finished reading the same
  // configuration while this one waited.
  if (config != readFrom.load(std::memory_order_relaxed)) {
    // The result of Get is ignored, so 1 stands unless Get writes another value. Any value other
    // than 0 enables collecting.
    u16 value = 1;
    if (config != nullptr) {
      (void)config->Get(std::string("collectIndex"), value, static_cast<const std::string*>(nullptr));
    }
    enabled.store(value != 0, std::memory_order_relaxed);
    // Must stay after the store to enabled. In the reverse order another thread could match the
    // new configuration and return the answer of the previous one.
    readFrom.store(config, std::memory_order_release);
  }
  return enabled.load(std::memory_order_relaxed);
}

// A null string becomes an empty one, because building a std::string from a null pointer is
// undefined.
std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

// Service names come from stored descriptor lists: besides the built-in
// names only letters, digits, '_' and '-' select a configuration section.
bool IsPlainServiceName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Explicit ranges keep the test independent of the locale. "my-index_2" passes, while
    // "my.index" or a name with a slash or a space is refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Null when there is no base. Callers take null to mean that there is nothing to register with or
// deregister from.
NxTransactionResource* CurrentResource(NxBase* base) {
  return base != nullptr ? base->CurrentTransactionResource() : nullptr;
}

// Calls op on every listed service with an open session that takes part
// in transactions; a result other than 0 and ERR_NX_NOT_IMPL ends the walk.
template <class Op>
int ForEachTransactional(const NxIndexServiceList& list, Op op) {
  // ERR_NX_NOT_IMPL counts as success here: results 0, ERR_NX_NOT_IMPL, 0 give 0. With 0, -5 the
  // walk returns -5 and later services are not called. Nothing is undone for the services already
  // handled, so that is left to the caller.
  for (u32 i = 0; i < list.GetCount(); ++i) {
    NxIndexService* service = nullptr;
    const int got = list.GetIndexService(i, service);
    if (got != 0) return got;
    if (service == nullptr || service->IsSessionOpen() == 0 || service->HasTransactions() == 0) {
      continue;
    }
    const int rc = op(service);
    if (rc != 0 && rc != ERR_NX_NOT_IMPL) return rc;
  }
  return 0;
}

// Calls op on every listed service that can collect; the last result,
// stopping at one other than 0 and ERR_NX_NOT_IMPL.
template <class Op>
int ForEachCollecting(const NxIndexServiceList& list, Op op) {
  int rc = 0;
  for (u32 i = 0; i < list.GetCount(); ++i) {
    NxIndexService* service = nullptr;
    const int got = list.GetIndexService(i, service);
    if (got != 0) return got;
    // Unlike the transactional walk, this one asks only whether the service can collect, not
    // whether its session is open.
    if (service == nullptr || service->CanCollect() == 0) continue;
    rc = op(service);
    if (rc != 0 && rc != ERR_NX_NOT_IMPL) return rc;
  }
  return rc;
}

}  // namespace

int NxLocalAdmin::GetIndexService(short position, NxIndexService*& service) const {
  // The cast turns a negative position into a very large index, -1 into 4294967295, and the list's
  // own lookup decides what that yields.
  return indexServices_.GetIndexService(static_cast<u32>(position), service);
}

int NxLocalAdmin::GetIndexService(const NxString& name, NxIndexService*& service) {
  // A listed service is returned as it is. Otherwise it is loaded, given the base and appended, so
  // later calls with the same name find the same object instead of loading it again.
  if (indexServices_.FindIndexService(name, service) >= 0) return 0;
  int rc = LoadIndexService(name, service);
  if (rc < 0 || service == nullptr) return rc;
  service->SetBase(base_);
  const int appended = indexServices_.AppendIndexService(name, service);
  // A service that cannot be listed is given back to its module, and the caller's pointer is
  // cleared so that it does not refer to a service already returned.
  if (appended < 0) {
    (void)UnloadIndexService(name, service);
    service = nullptr;
    return appended;
  }
  // A service loaded during a collect missed the begin in BeginSessionCollect. It is begun here,
  // so that the commit or abort ending the collect finds a transaction started.
  if (collecting_ != 0) rc = service->BeginTransaction(nullptr);
  return rc == ERR_NX_NOT_IMPL ? 0 : rc;
}

int NxLocalAdmin::GetIndexServiceModuleName(const NxString& name, NxString& module) const {
  const std::string service = Text(name);
  std::string code = "unknown";
  int rc = 0;
  if (service == kDefaultService) {
    code = "Fix";
  } else if (service == kVerityService) {
    code = "Fvx";
  } else {
    // Provisional for names that are not built in: it stays the result unless the configuration
    // supplies loadModule or loadLibrary for the service.
    rc = ERR_NX_CFG_NOT_FOUND;
    // The name becomes part of the section path below, so it is checked before the configuration
    // is asked. A refused name yields an empty module name.
    if (!IsPlainServiceName(service)) {
      module = NxString();
      return rc;
    }
  }
  NxConfig* config = DefaultConfig();
  const std::string section[] = {"services", "3rdParty", "indexes", service, ""};
  std::string configured;
  const bool hasModule = config != nullptr && config->Get(std::string("loadModule"), configured, section) >= 0;
  if (hasModule) code = configured;
  // loadModule replaces only the middle part of the name. With no configuration, "verity" gives
  // "KV120Fvx44x64" followed by second_char; with loadModule set to "Abc" the middle becomes
  // "Abc".
  std::string whole = std::string("KV") + "120" + code + "44x64" + DllNameClass::second_char;
  // loadLibrary is read only when loadModule is absent, and replaces the whole name instead of the
  // middle part.
  if (!hasModule && config != nullptr && config->Get(std::string("loadLibrary"), configured, section) >= 0) {
    whole = configured;
    rc = 0;
  }
  if (hasModule) rc = 0;
  module = NxString(whole.c_str());
  return rc;
}

int NxLocalAdmin::LoadIndexService(const NxString& name, NxIndexService*& service) const {
  service = nullptr;
  NxString moduleName;
  const int rc = GetIndexServiceModuleName(name, moduleName);
  if (rc < 0) return rc;
  NxIndexServiceModule* module = nullptr;
  const int found = NxIndexServiceModule::Find(name, moduleName, module);
  if (found < 0) return found;
  service = module != nullptr ? module->GetService() : nullptr;
  // A module that was found but hands out no service is an error of its own, so a result of 0
  // guarantees a non-null service.
  return service != nullptr ? 0 : ERR_NX_INDEX_SERVICE_LOAD;
}

// Resolves the module again from the name, so the name must be the one the service was loaded
// under. A module that can no longer be resolved or found counts as nothing to unload and gives 0.
int NxLocalAdmin::UnloadIndexService(const NxString& name, NxIndexService* service) const {
  if (service == nullptr) return 0;
  NxString moduleName;
  if (GetIndexServiceModuleName(name, moduleName) < 0) return 0;
  NxIndexServiceModule* module = nullptr;
  if (NxIndexServiceModule::Find(name, moduleName, module) < 0 || module == nullptr) return 0;
  return module->UngetService(service) < 0 ? ERR_NX_INDEX_SERVICE_UNLOAD : 0;
}

int NxLocalAdmin::OpenIndexSession(const NxString& name, NxIndexService*& service, u16 mode) {
  int rc = GetIndexService(name, service);
  if (rc < 0) return rc;
  // Opening is idempotent: a session already open gives 0 without a second open or a second
  // registration.
  if (service == nullptr || service->IsSessionOpen() != 0) return 0;

  const u16 running = base_ != nullptr ? base_->GetRunningMode() : 0;
  ZIRO* dataFile = nullptr;
  // During a convert or reorg with a target root block, the index must go with the data file being
  // written, not with the one the switch still refers to.
  if ((running & (NxRM_CONVERT | NxRM_REORG)) != 0 && reorgRootBlock_ != nullptr) {
    dataFile = GetReorgTargetRootBlock()->GetDataFile();
  } else if (switch_ != nullptr) {
    dataFile = switch_->GetDataFile();
  }
  if (dataFile == nullptr) return ERR_NX_INTERNAL_ERROR;

  const bool oneFile = switch_ != nullptr && (switch_->GetDBProperties() & NxADM_DBPROPS_ONE_FILE) != 0;
  BlkStateParam status;
  BlkStateParam* state = &status;
  // The status is read between BeginSync and EndSync, and its result is looked at only after
  // EndSync, so the bracket is closed on failure too.
  dataFile->BeginSync();
  rc = dataFile->Status(nullptr, state);
  dataFile->EndSync();
  // Positive results are not failures. A negative one skips OpenSession and is returned by the
  // check after it.
  if (rc > 0) rc = 0;
  if (rc == 0 && (running & NxRM_CONVERT_TO_60) != 0) status.version = 5;

  NxParameterSet parameters;
  const NxRootBlock* rootBlock = GetRootBlock();
  const u16 dupTree = rootBlock != nullptr ? rootBlock->convert2DupTree : 0;
  (void)parameters.Append("indexConvert2DupTree", std::to_string(dupTree), 0);
  NxBaseLocation location;
  // The context points to locals of this method, namely status, parameters and location. They are
  // valid only while OpenSession runs, so a service must copy what it needs later.
  NxIndexSessionContext context;
  context.base = base_;
  // sharedDataFile and fileEncryption exclude each other: a one-file database passes its data file
  // and no encryption, any other passes the encryption and no data file.
  context.sharedDataFile = oneFile ? dataFile : nullptr;
  context.forCreation = mode;
  context.dataFileStatus = &status;
  context.parameters = &parameters;
  context.location = &location;
  context.ioCallback = router_.get();
  context.fileEncryption = oneFile ? nullptr : encryption_;
  if (rc == 0 && service->IsSessionOpen() == 0) rc = service->OpenSession(&context);
  if (rc < 0) return rc;

  // Registration comes last, so a service whose session failed to open is never registered.
  // Without a current resource the open alone is the success.
  NxTransactionResource* resource = CurrentResource(base_);
  return resource != nullptr ? resource->RegisterIndexService(service) : 0;
}

int NxLocalAdmin::CloseIndexSession(const NxString& name) {
  NxIndexService* service = nullptr;
  if (indexServices_.FindIndexService(name, service) < 0) return ERR_NX_INDEX_SERVICE_CLOSE;
  int rc = 0;
  // A failed close does not stop the deregistration below; if both fail, the close error is
  // returned.
  if (service->IsSessionOpen() != 0) rc = service->CloseSession(nullptr);
  NxTransactionResource* resource = CurrentResource(base_);
  const int deregistered = resource != nullptr ? resource->DeregisterIndexService(service) : 0;
  return rc < 0 ? rc : deregistered;
}

int NxLocalAdmin::IsIndexSessionOpen(const NxString& name) {
  NxIndexService* service = nullptr;
  if (indexServices_.FindIndexService(name, service) < 0) return 0;
  return service->IsSessionOpen() != 0 ? 1 : 0;
}

int NxLocalAdmin::CloseAllIndexSessions() {
  int first = 0;
  NxTransactionResource* resource = CurrentResource(base_);
  // Each pass takes entry 0 and deletes it, so the list shrinks until it is empty. A failed close
  // or unload does not end the loop, but a failed list access or delete does.
  while (indexServices_.GetCount() > 0) {
    NxIndexServiceListEntry* entry = nullptr;
    int rc = indexServices_.Get(0, entry);
    if (rc != 0 || entry == nullptr) return first < 0 ? first : rc;
    NxIndexService* service = entry->service;
    // Copied because the entry is deleted before UnloadIndexService needs the name.
    const NxString name = entry->name;
    int closed = 0;
    if (service != nullptr && service->IsSessionOpen() != 0) closed = service->CloseSession(nullptr);
    // A service whose close failed is not deregistered, yet it is still removed from the list and
    // unloaded.
    if (closed >= 0 && service != nullptr && resource != nullptr) {
      closed = resource->DeregisterIndexService(service);
      if (closed == ERR_NX_RANGE || closed == -502) closed = 0;  // it was not registered
    }
    rc = indexServices_.DeleteIndexService(0u);
    if (rc < 0) return first < 0 ? first : rc;
    const int unloaded = UnloadIndexService(name, service);
    // For one entry an unload error counts before a close error.
    const int own = unloaded < 0 ? unloaded : closed;
    // Only the first failing entry is kept: if one entry gives -10 and a later one -20, the result
    // is -10.
    if (first >= 0 && own < 0) first = own;
  }
  return first;
}

int NxLocalAdmin::FlushAllIndexSessions() {
  // Every open session is flushed, also after one failed; the first
  // failure is the answer.
  int first = 0;
  for (u32 i = 0; i < indexServices_.GetCount(); ++i) {
    NxIndexService* service = nullptr;
    const int got = indexServices_.GetIndexService(i, service);
    if (got != 0) return first < 0 ? first : got;
    if (service == nullptr || service->IsSessionOpen() == 0) continue;
    const int rc = service->Flush();
    if (rc < 0 && first >= 0) first = rc;
  }
  return first;
}

int NxLocalAdmin::BeginSessionTransaction(NxTransactionResource* resource) {
  // The resource is handed through unchanged. The collect methods pass null instead, which is how
  // a service can tell the two kinds of transaction apart.
  return ForEachTransactional(indexServices_,
                              [&](NxIndexService* s) { return s->BeginTransaction(resource); });
}

int NxLocalAdmin::PrepareSessionTransaction(NxTransactionResource* resource) {
  return ForEachTransactional(indexServices_,
                              [&](NxIndexService* s) { return s->PrepareTransaction(resource); });
}

int NxLocalAdmin::CommitSessionTransaction(NxTransactionResource* resource) {
  return ForEachTransactional(indexServices_,
                              [&](NxIndexService* s) { return s->CommitTransaction(resource); });
}

int NxLocalAdmin::AbortSessionTransaction(NxTransactionResource* resource) {
  return ForEachTransactional(indexServices_,
                              [&](NxIndexService* s) { return s->AbortTransaction(resource); });
}

int NxLocalAdmin::DeleteSessionTransaction(NxTransactionResource* resource) {
  return ForEachTransactional(indexServices_,
                              [&](NxIndexService* s) { return s->DeleteTransaction(resource); });
}

int NxLocalAdmin::BeginSessionCollect() {
  // With collecting disabled, begin, end and cancel all return 0 and leave collecting_ alone, so
  // callers need not ask first.
  if (!CollectEnabled()) return 0;
  // Collects do not nest: a second begin before the end or cancel gets ERR_NX_SEQUENCE and reaches
  // no service.
  if (collecting_ != 0) return ERR_NX_SEQUENCE;
  const int rc = ForEachCollecting(indexServices_,
                                   [](NxIndexService* s) { return s->BeginTransaction(nullptr); });
  collecting_ = 1;  // also after a failure, so that the end or cancel clears it
  return rc;
}

int NxLocalAdmin::EndSessionCollect() {
  if (!CollectEnabled()) return 0;
  if (collecting_ == 0) return ERR_NX_SEQUENCE;
  const int rc = ForEachCollecting(indexServices_,
                                   [](NxIndexService* s) { return s->CommitTransaction(nullptr); });
  // Cleared even when a commit failed, so a new collect can begin. A cancel after a failed end
  // therefore gets ERR_NX_SEQUENCE.
  collecting_ = 0;
  return rc;
}

int NxLocalAdmin::CancelSessionCollect() {
  if (!CollectEnabled()) return 0;
  if (collecting_ == 0) return ERR_NX_SEQUENCE;
  // Takes the place of EndSessionCollect for a begun collect: the same walk, but each service
  // aborts instead of committing.
  const int rc = ForEachCollecting(indexServices_,
                                   [](NxIndexService* s) { return s->AbortTransaction(nullptr); });
  collecting_ = 0;
  return rc;
}

// Recovery control of a database: the administration reports, configures,
// enables and disables the recovery file of its storage transactions and
// records each action as an event of the database.
#include <cstdio>
#include <string>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/storage/base_names.h"
#include "nxcore/storage/db_config.h"
#include "storage/file_transaction.h"

namespace {

// Actions of the reorganisation events.
constexpr unsigned short kActionEnableRecovery = 19;
constexpr unsigned short kActionDisableRecovery = 20;
constexpr unsigned short kActionForceNoRecovery = 21;

// What EnableRecovery passes when the configuration has no key.
constexpr int kDefaultInitSize = 16384;
constexpr int kDefaultMaxSize = 0;
constexpr int kDefaultTransactionThreshold = 0;
constexpr int kDefaultMemoryThreshold = 1024;

// The result is null when there is no base, when it has no transaction manager, or when that
// manager is not a file one; callers turn null into ERR_NX_INTERNAL_ERROR. A non-null result
// proves that the base is non-null, and the callers rely on this to use the base unchecked
// afterwards.
FileTransactionManager* FileManagerOf(NxBase* base) {
  TransactionManager* manager = base != nullptr ? base->InternalTransaction() : nullptr;
  return manager != nullptr ? manager->cast2FileTransactionManager() : nullptr;
}

// Any non-zero value reads as "true", not just 1.
const char* Flag(u16 on) { return on != 0 ? "true" : "false"; }

// A recovery key of the database's section, else of its dictionary's
// section, else global; the value stays when none has it.
template <class T>
void ReadRecoveryKey(NxBase* base, const char* key, T& value) {
  const std::string database = nx_storage::NameOf(base->GetLogicalName());
  // This look-up must stay limited to the database's own section. If it also fell back to the
  // global one, a global value would win over a key in the dictionary's section, which is only
  // asked next.
  if (nx_storage::ReadDatabaseKey(database, key, nx_storage::KeyScope::kDatabaseOnly, value) == 0) {
    return;
  }
  const std::string dictionary = nx_storage::NameOf(base->GetLogicalDictName());
  (void)nx_storage::ReadDatabaseKey(dictionary, key,
                                    dictionary.empty() ? nx_storage::KeyScope::kGlobalOnly
                                                       : nx_storage::KeyScope::kDatabaseThenGlobal,
                                    value);  // absent: the default stays
}

// The settings ConfigureRecovery passes on.
struct RecoverySettings {
  // The zeros matter when no manager is found or its state cannot be read: the event text of
  // ConfigureRecovery still prints these fields.
  u32 initSize = 0;
  u32 maxSize = 0;
  std::string path;
  u32 transactionThreshold = 0;
  u32 memoryThreshold = 0;
  u16 includeUser = 0;
};

// Find writes to a local, so a name that is absent or cannot be read leaves the caller's value
// alone.
void Override(const NxParameterSet& in, const char* name, u32& value) {
  int found = 0;
  if (in.Find(name, found, nullptr) >= 0) value = static_cast<u32>(found);
}

// The text is copied out of the set, so the setting does not depend on the set's own string.
void Override(const NxParameterSet& in, const char* name, std::string& value) {
  const std::string* found = nullptr;
  if (in.Find(name, found, nullptr) >= 0 && found != nullptr) value = *found;
}

}  // namespace

// Asks the file transaction manager for its recovery settings and appends them to the set as text.
// A null set is allowed and gives just the result code; on a failed query nothing is appended.
int NxLocalAdmin::RecoveryState(NxParameterSet* out) {
  FileTransactionManager* manager = FileManagerOf(base_);
  if (manager == nullptr) return ERR_NX_INTERNAL_ERROR;
  NxRecoveryConfiguration state;
  const int rc = manager->RecoveryState(state);
  if (rc >= 0 && out != nullptr) {
    const std::pair<const char*, std::string> values[] = {
        {"initSize", std::to_string(state.initial_kib)},
        {"maxSize", std::to_string(state.maximum_kib)},
        {"actSize", std::to_string(state.current_kib)},
        {"path", state.directory},
        {"logicalPath", state.redirected_parent},
        {"transactionThreshold", std::to_string(state.transaction_threshold)},
        {"memoryThreshold", std::to_string(state.memory_threshold_kib)},
        {"includeUserTransactions", Flag(state.include_user_transactions)},
    };
    for (const auto& value : values) {
      (void)out->Append(value.first, value.second, 0);  // a name given twice keeps the first
    }
  }
  // base_ needs no null check here, since a manager was found through it.
  return base_->MapOperationalErrorCodes(rc);
}

// Changes only the settings that are named: the current state is read first and the parameters are
// laid over it. With a current init size of 16384 and a maximum of 0, a set holding just maxSize
// 65536 passes on 16384 and 65536. The path is not preloaded from the state; it comes from the
// parameters alone.
int NxLocalAdmin::ConfigureRecovery(const NxParameterSet* in) {
  FileTransactionManager* manager = FileManagerOf(base_);
  RecoverySettings settings;
  int rc = ERR_NX_INTERNAL_ERROR;
  if (manager != nullptr) {
    NxRecoveryConfiguration state;
    rc = manager->RecoveryState(state);
    if (rc >= 0) {
      settings.initSize = state.initial_kib;
      settings.maxSize = state.maximum_kib;
      settings.transactionThreshold = state.transaction_threshold;
      settings.memoryThreshold = state.memory_threshold_kib;
      settings.includeUser = state.include_user_transactions;
      if (in != nullptr) {
        Override(*in, "initSize", settings.initSize);
        Override(*in, "maxSize", settings.maxSize);
        Override(*in, "path", settings.path);
        // Both names fill the same field, so the order decides: logicalPath wins when both are
        // given.
        Override(*in, "logicalPath", settings.path);
        Override(*in, "transactionThreshold", settings.transactionThreshold);
        Override(*in, "memoryThreshold", settings.memoryThreshold);
        // A separate flag keeps the current setting intact when the name is not found.
        u16 flag = 0;
        if (in->Find("includeUserTransactions", flag) >= 0) settings.includeUser = flag;
      }
      rc = manager->ConfigureRecovery(settings.initSize, settings.maxSize, settings.path.c_str(),
                                      settings.transactionThreshold, settings.memoryThreshold,
                                      settings.includeUser);
      // A call that changed nothing is plain success and leaves before the event is built, so none
      // is recorded.
      if (rc == WRN_NX_RECOVERY_NOOP) return 0;
    }
  }
  // Reached without a base too; the internal error then goes out unmapped.
  const int mapped = base_ != nullptr ? base_->MapOperationalErrorCodes(rc) : rc;
  char text[4400];
  // snprintf cuts the text to the buffer, so a very long path can cost the end of the message but
  // never overruns it.
  std::snprintf(text, sizeof text,
                "Configure recovery %s. Parameters: init %u max %u path %s txn threshold %u "
                "memory threshold %u user txn %s.",
                mapped >= 0 ? "succeeded" : "failed", settings.initSize, settings.maxSize,
                settings.path.c_str(), settings.transactionThreshold, settings.memoryThreshold,
                Flag(settings.includeUser));
  const NxTextMessageEvent event(NxString(text), mapped);
  (void)Dispatch(&event);  // the report does not change the answer
  return mapped;
}

// Takes its settings from the configuration instead of from parameters. If only recoveryMaxSize is
// configured, as 65536, the manager receives 16384, 65536, a transaction threshold of 0, a memory
// threshold of 1024 and no user transactions.
int NxLocalAdmin::EnableRecovery() {
  FileTransactionManager* manager = FileManagerOf(base_);
  int rc = ERR_NX_INTERNAL_ERROR;
  if (manager != nullptr) {
    // Each variable must hold its default before the look-ups, because ReadRecoveryKey leaves it
    // untouched when no section has the key.
    int initSize = kDefaultInitSize;
    int maxSize = kDefaultMaxSize;
    std::string path;
    int transactionThreshold = kDefaultTransactionThreshold;
    int memoryThreshold = kDefaultMemoryThreshold;
    u16 includeUser = 0;
    ReadRecoveryKey(base_, "recoveryInitSize", initSize);
    ReadRecoveryKey(base_, "recoveryMaxSize", maxSize);
    ReadRecoveryKey(base_, "recoveryFilePath", path);
    ReadRecoveryKey(base_, "recoveryTransactionThreshold", transactionThreshold);
    ReadRecoveryKey(base_, "recoveryMemoryThreshold", memoryThreshold);
    ReadRecoveryKey(base_, "recoveryIncludeUserTransactions", includeUser);
    rc = manager->EnableRecovery(static_cast<u32>(initSize), static_cast<u32>(maxSize),
                                 path.c_str(), static_cast<u32>(transactionThreshold),
                                 static_cast<u32>(memoryThreshold), includeUser, dbVersion_);
  }
  const int mapped = base_ != nullptr ? base_->MapOperationalErrorCodes(rc) : rc;
  // There are three outcomes: success records the action, recovery that is already enabled returns
  // its error without any event, and other failures record a text with the mapped code.
  if (mapped >= 0) {
    const NxReorgActionEvent event(kActionEnableRecovery);
    (void)Dispatch(&event);  // the report does not change the answer
  } else if (mapped != ERR_NX_RECOVERY_ALREADY_ENABLED) {
    const NxTextMessageEvent event(NxString("Enable recovery failed because"), mapped);
    (void)Dispatch(&event);  // the report does not change the answer
  }
  return mapped;
}

namespace {

// DisableRecovery and ForceNoRecovery: the manager's DisableRecovery(force)
// and its event.
int Disable(NxLocalAdmin& admin, NxBase* base, int force, unsigned short action,
            const char* failure) {
  FileTransactionManager* manager = FileManagerOf(base);
  // Without a manager the call still goes on to the event, so the failed attempt is recorded as
  // well.
  const int rc = manager != nullptr ? manager->DisableRecovery(force) : ERR_NX_INTERNAL_ERROR;
  const int mapped = base != nullptr ? base->MapOperationalErrorCodes(rc) : rc;
  // Unlike in EnableRecovery, no error code is exempt: each negative result is recorded.
  if (mapped >= 0) {
    const NxReorgActionEvent event(action);
    (void)admin.Dispatch(&event);  // the report does not change the answer
  } else {
    const NxTextMessageEvent event(NxString(failure), mapped);
    (void)admin.Dispatch(&event);  // the report does not change the answer
  }
  return mapped;
}

}  // namespace

int NxLocalAdmin::DisableRecovery() {
  return Disable(*this, base_, 0, kActionDisableRecovery, "Disable recovery failed because");
}

// Differs from DisableRecovery in passing force 1 and in recording its own action number and
// failure text, which keeps the two apart in the events.
int NxLocalAdmin::ForceNoRecovery() {
  return Disable(*this, base_, 1, kActionForceNoRecovery, "Force no recovery failed because");
}

// Fakes for the storage manager's tests: a database handle with settable
// names and modes, an administration that records what the root block
// asks of it, and a configuration installed for one test.
#ifndef NX_NXCORE_TEST_STORAGE_STORAGE_MANAGER_FAKES_H_
#define NX_NXCORE_TEST_STORAGE_STORAGE_MANAGER_FAKES_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxconfig.h"
#include "inc/internal/nxeventlog.h"
#include "inc/nxevent.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "storage/sec_settings.h"

namespace nxtest {

class FakeAdmin : public NxLocalAdmin {
 public:
  struct Event {
    int code;
    unsigned int type;
    std::string text;
  };
  int Dispatch(const NxEvent* event) override {
    // A logged event carries its result in its record.
    int code = event->GetCode();
    auto* logged = dynamic_cast<const NxLoggableEvent*>(event);
    if (logged != nullptr && logged->GetLoggable() != nullptr) {
      code = logged->GetLoggable()->GetErrorCode();
    }
    events.push_back({code, event->GetType(),
                      event->GetMessageText() != nullptr ? event->GetMessageText() : ""});
    return 0;
  }
  int InterestedListener(int, unsigned int) override { return 1; }
  int SaveInternalRecords(u32 mask) override {
    savedMasks.push_back(mask);
    return saveResult;
  }
  NxString GetDatabasePath() override { return NxString(databasePath.c_str()); }

  std::vector<Event> events;
  std::vector<u32> savedMasks;
  int saveResult = 0;
  std::string databasePath;
};

class FakeDb : public NxBase {
 public:
  explicit FakeDb(std::string physical, std::string logical = "")
      : impl_(this), physical_(physical.c_str()),
        logical_(logical.empty() ? physical.c_str() : logical.c_str()) {
    SetAdmin(&admin);
    SetOpenMode(NxOPEN_RW);
    // The storage and switch tests drive one thread without the base's
    // reader/writer lock.
    SetThreadMgr(nullptr);
  }
  ~FakeDb() override { SetAdmin(nullptr); }
  const NxString& GetLogicalName() const override { return logical_; }
  const NxString& GetPhysicalName() const override { return physical_; }
  NxCommMode GetCommMode() const override { return NxCM_LOCAL; }
  unsigned short IsDictionary() const override { return dictionary; }
  unsigned short IsMasterDict() const override { return 0; }
  NxString GetHostName() const override { return NxString(host.c_str()); }
  NxBaseImpl* GetBaseImpl() const override { return const_cast<NxBaseImpl*>(&impl_); }
  TransactionManager* InternalTransaction() const override { return manager; }
  NxTransactionResource* CurrentTransactionResource() const override { return resource; }

  FakeAdmin admin;
  unsigned short dictionary = 0;
  std::string host = "testhost";
  TransactionManager* manager = nullptr;  // not owned
  NxTransactionResource* resource = nullptr;  // not owned

 private:
  NxBaseImpl impl_;
  NxString physical_;
  NxString logical_;
};

// A kernel configuration for one test; keys set here answer, others are
// absent.
class ConfigScope {
 public:
  // The storage library caches its settings: it forgets them with every
  // change here.
  ConfigScope() : previous_(NxInstallDefaultConfig(&config_)) { sec::ResetSettingsForTest(); }
  ~ConfigScope() {
    NxInstallDefaultConfig(previous_);
    sec::ResetSettingsForTest();
  }
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;
  // A key of the database's section, or a global key for an empty name.
  void Set(const std::string& database, const std::string& key, const std::string& value) {
    if (database.empty()) {
      (void)config_.Set(key, value, static_cast<const std::string*>(nullptr));
    } else {
      const std::string path[] = {"databases", database, ""};
      (void)config_.Set(key, value, path);
    }
    sec::ResetSettingsForTest();
  }
  // A key of the section path of these names.
  void SetPath(std::vector<std::string> names, const std::string& key, const std::string& value) {
    names.push_back("");
    (void)config_.Set(key, value, names.data());
    sec::ResetSettingsForTest();
  }
  void SetSection(const std::string& section, const std::string& key, const std::string& value) {
    const std::string path[] = {section, ""};
    (void)config_.Set(key, value, path);
    sec::ResetSettingsForTest();
  }
  // The count-down-th commit from now kills the process (SIGKILL) at the
  // storage injection point of that name ("StopAfterLogging", …).
  void KillAt(const std::string& point, int countDown) {
    SetSection("debug", "CheckStopFlags", "1");
    SetSection("debug", point, "1");
    SetSection("debug", "StopCountDown", std::to_string(countDown));
    SetSection("debug", "KillProgram", "kill -9 $PPID");
  }
  void StopKilling(const std::string& point) {
    SetSection("debug", "CheckStopFlags", "0");
    SetSection("debug", point, "0");
  }

 private:
  NxConfig config_;
  NxConfig* previous_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_STORAGE_STORAGE_MANAGER_FAKES_H_

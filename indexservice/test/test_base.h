// A database handle, an administration and a transaction resource that
// answer what the index service reads, and a configuration of the test's
// own: what the service's tests and the test of its loaded module share.
#ifndef NX_INDEXSERVICE_TEST_TEST_BASE_H_
#define NX_INDEXSERVICE_TEST_TEST_BASE_H_

#include <memory>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxdatime.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/test/dbapi/fake_resource.h"

namespace service_test {

// The stamp every test data file is created with.
extern const NxDateTime kCreated;

// A configuration installed for the scope, without scope resolution (a
// key answers only in its own section); storage settings read once per
// process are read again from it.
class ConfigScope {
 public:
  ConfigScope();
  ~ConfigScope();
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;
  // Sets a key in the section path ("a\b"; empty: the global keys).
  void Set(const std::string& section, const std::string& key, const std::string& value);
  // The next commit kills the process right after its log was synced.
  void KillAfterLogging();
  void StopKilling();

  NxConfig config;

 private:
  NxConfig* previous_;
};

// The administration: the database's property word and format version.
class TestAdmin : public NxLocalAdmin {
 public:
  explicit TestAdmin(NxBase* base) : NxLocalAdmin(base, 2) {}
  u16 GetDBProperties() const override { return properties; }
  u16 properties = 0;
};

// A transaction resource whose level and form the test sets.
class TestResource : public nxtest::FakeResource {
 public:
  using FakeResource::FakeResource;
  void SetLevel(i32 level) { level_ = level; }
  // 1: the shadow form, whose changes above level 0 stay its own.
  void SetShadow(u16 shadow) { shadow_ = shadow; }
};

class TestBase : public NxBase {
 public:
  TestBase();
  ~TestBase() override;
  const NxString& GetLogicalName() const override { return logical; }
  const NxString& GetPhysicalName() const override { return physical; }
  const NxString& GetLogicalDictName() const override { return dictName; }
  unsigned short IsDictionary() const override { return dictionary; }
  NxTypeMgr* GetTypeMgr() const override { return types.get(); }
  TransactionManager* InternalTransaction() const override { return manager; }
  NxTransactionResource* CurrentTransactionResource() const override { return current; }
  NxClassDict* GetDictionary() const override {
    return dict != nullptr ? dict : NxBase::GetDictionary();
  }
  NxBaseState GetState() const override { return opened ? NxOPENED : NxBase::GetState(); }

  NxString logical = "db";
  NxString physical;
  NxString dictName = "dict";
  u16 dictionary = 0;
  std::unique_ptr<NxTypeMgr> types;
  TransactionManager* manager = nullptr;
  NxTransactionResource* current = nullptr;
  NxClassDict* dict = nullptr;  // not owned; null: the administration's
  bool opened = false;          // the state of a handle that opened the database
  std::unique_ptr<NxThreadMgr> threads;
  std::unique_ptr<TestAdmin> admin;
};

}  // namespace service_test

#endif  // NX_INDEXSERVICE_TEST_TEST_BASE_H_

// Local databases on real files, made by a dictionary's database creation
// in the database directory of a started kernel and opened, closed and
// deleted through their handles with the real local administration.
#ifndef NX_NXCORE_TEST_DBAPI_LOCAL_DB_FIXTURE_H_
#define NX_NXCORE_TEST_DBAPI_LOCAL_DB_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxroot.h"
#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "inc/internal/nxtxnmgr.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/test/config/config_test_util.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace nxtest {

inline const NxDateTime& LocalDictCreated() {
  static const NxDateTime created(2026, 5, 1, 10, 0, 0);
  return created;
}

// The administration of the test dictionary: its creation time and
// numbers, and every database's version record matches it.
class LocalDictAdmin : public NxAdmin {
 public:
  LocalDictAdmin() { SetDBVersion(NxDBVERSION, 0); }
  int ExamineRevLog(NxDictVersInfo&, u16) override { return 0; }
  u16 GetTypeMgrVersion() override { return 5; }
  int GetCreationTime(NxDateTime& time) override {
    time = LocalDictCreated();
    return 0;
  }
  int GetVersions(u16& a, u16& b, u16& c) override {
    a = 3;
    b = 2;
    c = 7;
    return 0;
  }
  int GetDictVersInfo(NxDictVersInfo& info) override {
    info.creationTime = LocalDictCreated();
    info.indexVersion = 3;
    info.layoutVersion = 2;
    info.revision = 7;
    return 0;
  }
};

// A persistent class with its handle and an extent.
class HandledClass : public NxMetaPersClass {
 public:
  HandledClass(const char* name, u16 number) {
    SetTypeName(NxString(name));
    SetDescId(NxClassId(number, 0));
    handle_ = NxMetaTypeHandle(this);
    handle_.SetClassDesc(this);
    SetHandle(&handle_);
    SetClassAttr(NxCREATEABLE);
  }

 private:
  NxMetaTypeHandle handle_;
};

// An open dictionary under a logical name that knows the two classes
// every database keeps a bucket of: the root class (the extent of all
// objects) and the users.
class LocalDict : public NxClassDict {
 public:
  explicit LocalDict(const char* name) {
    logicalName_ = NxString(name);
    SetAdmin(&admin_);
    root_.SetBase(this);
    users_.SetBase(this);
  }
  ~LocalDict() override { SetAdmin(nullptr); }
  NxBaseState GetState() const override { return NxOPENED; }

  using NxClassDict::Get;
  int Get(NxMetaType** desc, unsigned int number) override {
    *desc = number == 0 ? &root_ : number == 79 ? &users_ : nullptr;
    return *desc != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }

 private:
  LocalDictAdmin admin_;
  HandledClass root_{"NxObject", 0};
  HandledClass users_{"NxUser", 79};
};

// The in-memory index service in place of the default one: class extents
// live as long as their database is open.
inline const char* MemoryIndexServiceConfig() {
  return "[services\\3rdParty\\indexes\\DOZ-Index-Service]\nloadModule=Fzx\n";
}

// Stores the bytes in internal record `slot` of an open base in one
// committed storage transaction.
inline int StoreInternalBytes(NxBase& base, u16 slot, const std::string& bytes) {
  NxAdmin* admin = base.GetAdmin();
  const u32 header = admin->GetInternalRecordPayloadOffset();
  MemFile record(0, 256);
  record.SizeSet(static_cast<int>(header + bytes.size()));
  std::memcpy(record.GetPtr(static_cast<int>(header)), bytes.data(), bytes.size());
  TransactionManager* manager = base.InternalTransaction();
  NxTransactionResource* resource = base.CurrentTransactionResource();
  int result = manager->Begin(resource, 0, 1);
  if (result >= 0) result = admin->StoreInternalRecord(&record, slot);
  if (result < 0) {
    (void)manager->Abort(resource, 1, 1);  // the store's error is the answer
    return result;
  }
  return manager->Commit(resource, 0, 1);
}

// The bytes of internal record `slot` of an open base.
inline std::string InternalBytes(NxBase& base, u16 slot) {
  MemFile record(0, 256);
  if (base.GetAdmin()->LoadInternalRecord(&record, slot) < 0) return "<error>";
  const u32 header = base.GetAdmin()->GetInternalRecordPayloadOffset();
  if (static_cast<u32>(record.SizeGet()) <= header) return "";
  return std::string(reinterpret_cast<const char*>(record.GetPtr(static_cast<int>(header))),
                     static_cast<size_t>(record.SizeGet()) - header);
}

// Makes the next commit kill the process once its records are logged.
inline void KillAfterNextLogging() {
  const std::string debug[] = {"debug", ""};
  NxConfig* config = pNIXO->config;
  (void)config->Set(std::string("CheckStopFlags"), std::string("1"), debug);
  (void)config->Set(std::string("StopAfterLogging"), std::string("1"), debug);
  (void)config->Set(std::string("StopCountDown"), std::string("1"), debug);
  (void)config->Set(std::string("KillProgram"), std::string("kill -9 $PPID"), debug);
}

// A started kernel whose database directory is a fresh temporary folder,
// and a dictionary to create databases with.
class LocalDbTest : public ::testing::Test {
 protected:
  explicit LocalDbTest(const std::string& config = "")
      : kernel_(ModuleConfig("databaseDirectory=" + dir_.path() +
                             "\ncheckIndexServicesAvailability=0\n" + config +
                             MemoryIndexServiceConfig())) {}
  void SetUp() override { ASSERT_EQ(kernel_.result(), 1); }

  std::string Path(const std::string& relative) const { return dir_.path() + "/" + relative; }
  bool Exists(const std::string& relative) const {
    return std::filesystem::exists(Path(relative));
  }
  int Create(const std::string& name) {
    return dict_.CreateDatabase(NxString(name.c_str()), NxLOCAL, nullptr);
  }
  // Opens the database through a plain handle and closes it again: the
  // open's result.
  int OpenAndClose(const std::string& name, u16 mode = NxOPEN_EXCLUSIVE) {
    NxBase base;
    int rc = base.Connect("LOCAL");
    if (rc >= 0) rc = base.Open(NxString(name.c_str()), mode, &dict_, 0);
    if (rc >= 0) (void)base.Close();  // the open is what the caller asks about
    return rc;
  }

  TempDir dir_;
  StartedKernel kernel_;
  LocalDict dict_{"dict"};
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_DBAPI_LOCAL_DB_FIXTURE_H_

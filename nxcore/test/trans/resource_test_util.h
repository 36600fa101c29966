// The world of the transaction-resource tests: a base with its own
// administration, object manager and recording storage transaction
// manager, and a resource whose inner steps count what they do and run
// storage transactions as a shadow resource would.
#ifndef NX_NXCORE_TEST_TRANS_RESOURCE_TEST_UTIL_H_
#define NX_NXCORE_TEST_TRANS_RESOURCE_TEST_UTIL_H_

#include <string>
#include <vector>

#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxrecordheader.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxmgr.h"

namespace nxtest {

// Storage transactions as counts; one owner context at a time.
class RecordingTxnManager : public TransactionManager {
 public:
  int Begin(NxTransactionContext* context, int, int) override {
    if (level > 0 && context != owner_) return ERR_NX_TRANSACTION_DIFFERENT;
    owner_ = context;
    ++begins;
    return ++level;
  }
  int Commit(NxTransactionContext* context, int, int) override {
    if (level == 0 || context != owner_) return ERR_NX_TRANSACTION_DIFFERENT;
    ++commits;
    if (--level == 0) owner_ = nullptr;
    return level;
  }
  int Abort(NxTransactionContext* context, int, int) override {
    if (level == 0 || context != owner_) return ERR_NX_TRANSACTION_DIFFERENT;
    ++aborts;
    if (--level == 0) owner_ = nullptr;
    return level;
  }
  int MemoryInUse(u16, int) override { return 0; }

  int begins = 0;
  int commits = 0;
  int aborts = 0;

 private:
  NxTransactionContext* owner_ = nullptr;
};

// An administration that reads records made up by the test: the header
// of the next Get is `header`.
class RecordAdmin : public NxAdmin {
 public:
  int Get(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec*, const NxWatchSpec*,
          unsigned short, unsigned short, NxPCBufCollection*, short, NxRef*, int*,
          const NxLockSpec*, const NxWatchSpec*, unsigned, NxBucket*) override {
    ++gets;
    u16 registered = 0;
    u16 found = 0;
    if (buffer->Register(registered, ref.oid, found, -1, 4) < 0) return ERR_NX_MEMORY;
    (void)buffer->WriteHeader(header);
    return 0;
  }
  int ReallyForget(NxTransactionResource*, NxRef& ref, const NxLockSpec*, const NxWatchSpec*,
                   NxCollectList*) override {
    forgotten.push_back(ref.oid.L);
    return 0;
  }

  void EnableAuthorization() { flags_ |= NxADMIN_AUTHORIZATION_ENABLED; }

  NxRecordHeader header;
  int gets = 0;
  std::vector<u32> forgotten;
};

class TestBase : public NxBase {
 public:
  TestBase() : manager_(&admin, 0, this) {
    SetAdmin(&admin);
    SetNxMgr(&manager_);
  }
  NxCommMode GetCommMode() const override { return mode; }
  TransactionManager* InternalTransaction() const override {
    return const_cast<RecordingTxnManager*>(&storage);
  }
  const NxString& GetLogicalName() const override { return name; }
  NxClassDict* GetDictionary() const override { return dictionary; }
  NxMgr& manager() { return manager_; }

  RecordAdmin admin;
  RecordingTxnManager storage;
  NxCommMode mode = NxCM_LOCAL;
  NxString name = "sales";
  NxClassDict* dictionary = nullptr;

 private:
  NxMgr manager_;
};

// Inner steps as a shadow resource takes them: storage transactions at
// the outermost level, a check point committing and beginning again.
class TestResource : public NxTransactionResource {
 public:
  explicit TestResource(NxBase* base, NxObjectSpace* space = nullptr)
      : NxTransactionResource(base, space) {}
  ~TestResource() override = default;

  int Clean() override { return 0; }
  int _Begin() override {
    ++level_;
    if (level_ == 1 && Storage() != nullptr) {
      const int rc = Storage()->Begin(this, 0, 1);
      if (rc < 0) return rc;
    }
    return level_;
  }
  int _Prepare2Commit() override { return 0; }
  int _Commit() override {
    ++commits;
    if (level_ == 0) return ERR_NX_NO_TRANSACTION_RUNNING;
    if (--level_ == 0 && Storage() != nullptr) {
      const int rc = Storage()->Commit(this, 0, 1);
      if (rc < 0) return rc;
    }
    return level_;
  }
  int _Abort() override {
    ++aborts;
    if (level_ == 0) return ERR_NX_NO_TRANSACTION_RUNNING;
    if (--level_ == 0 && Storage() != nullptr) (void)Storage()->Abort(this, 0, 1);
    return level_;
  }
  int _CheckPoint() override {
    ++checkPoints;
    const int committed = _Commit();
    if (committed < 0) return committed;
    return _Begin();
  }

  using NxTransactionResource::AppendLevel;
  void SetLevel(i32 level) { level_ = level; }
  TransactionManager* Storage() { return InternalTransaction(); }
  NxObjectSpace* Space() const { return GetObjectSpace(); }

  int commits = 0;
  int aborts = 0;
  int checkPoints = 0;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_TRANS_RESOURCE_TEST_UTIL_H_
